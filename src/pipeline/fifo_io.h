#pragma once
// Named-pipe plumbing for the classifier exchange. Every wait polls with a
// short period and gives up when `stop` is set, so the exchange thread can be
// ended promptly wherever it waits; nothing here raises SIGPIPE.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

enum class FifoCheck { ok, created, not_a_fifo, failed, foreign_owner, open_to_others };

// Creates a named pipe for its owner and group only (mode 0660, whatever the
// umask: a classifier under another account joins the group) where nothing
// exists; takes an existing named pipe when it belongs to this program's
// user or root and no other user may write it. Never follows a symbolic
// link. A refused pipe (foreign_owner, open_to_others) is said on the
// console with how to mend it: another user could feed it masks.
FifoCheck ensure_fifo(const std::string& path);

// The console line for a refused pipe; empty for the other results.
std::string fifo_refusal_line(const std::string& path, FifoCheck check, unsigned owner = 0);

// Opens the write end without blocking the caller's stop: returns -1 while no
// reader is there yet (errno ENXIO), the descriptor once one is.
int try_open_fifo_writer(const std::string& path);

// Opens the read end at once (the writer may come later).
int open_fifo_reader(const std::string& path);

// Reads out and drops what a pipe still holds, for a writer about to open it:
// a reader that went away mid-frame leaves the rest of that frame in the
// pipe for as long as any end stays open (its own end may be let go after the
// loss was seen), and the next reader would take it for the start of the
// stream. Only safe while this side holds no write end. Returns the bytes
// dropped.
size_t discard_left_bytes(const std::string& path);

enum class IoResult { done, peer_gone, stopped, timed_out, failed };

// Called between two polls while a transfer waits for its peer (every poll
// period at most), so the caller can do other work meanwhile.
using WaitHook = std::function<void()>;

// A timeout_ms below 0 waits as long as the peer is there: a slow peer is not
// a lost one. Every wait still ends promptly when `stop` is set.

// Writes all bytes; `peer_gone` when the reader closed its end.
IoResult write_fully(int fd, const void* data, size_t size, const std::atomic<bool>& stop, int timeout_ms,
                     const WaitHook& waiting = {});

// The same, but the pipe takes the pages by reference instead of copying them
// (vmsplice): the bytes must stay untouched until the reader has read them.
// Falls back to copying where the system refuses.
IoResult splice_fully(int fd, const void* data, size_t size, const std::atomic<bool>& stop, int timeout_ms,
                      const WaitHook& waiting = {});

// Writes `size` zero bytes, as write_fully() does.
IoResult write_zeros(int fd, size_t size, const std::atomic<bool>& stop, int timeout_ms,
                     const WaitHook& waiting = {});

// Reads until `size` bytes or the writer closes its end (after it had opened
// it, as a read after the hang-up confirms): `peer_gone`, `got` tells how many
// arrived. Also ends when `watch_fd`, a
// write end to the same peer, reports that the peer has gone (`peer_gone`),
// and on an error condition of the pipe itself (`failed`).
IoResult read_until(int fd, void* data, size_t size, size_t& got, const std::atomic<bool>& stop, int timeout_ms,
                    int watch_fd = -1, const WaitHook& waiting = {});

// Makes a pipe's buffer as large as the system allows up to `bytes`.
void grow_pipe(int fd, int bytes);

void ignore_sigpipe();
