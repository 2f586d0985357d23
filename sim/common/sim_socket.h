#pragma once
// Plain POSIX socket helpers for the simulated peers. Every address is
// checked to be loopback before a socket is made.

#include <QByteArray>

#include <cstdint>
#include <string>

// Results of simulator requests.
constexpr int sim_ok = 0;
constexpr int sim_not_connected = -1;
constexpr int sim_write_failed = -2;
constexpr int sim_timed_out = -3;
constexpr int sim_stopped = -4;
constexpr int sim_bad_request = -5;

// "ok", "failed: not connected", ... for the programs' control replies.
const char* sim_result_text(int result);

// CLOCK_MONOTONIC, the same clock in every process of the machine.
int64_t monotonic_ns();
std::string format_seconds(int64_t ns);

// "127.x.y.z", "::1" or "localhost".
bool is_loopback_host(const std::string& host);

// Both return a non-blocking, close-on-exec descriptor, or -1 with *error set.
int loopback_listen(const std::string& host, uint16_t port, uint16_t* bound_port, std::string* error);
// receive_buffer_bytes > 0 sets SO_RCVBUF before connecting, so a stalled
// reader fills up after little data.
int loopback_connect(const std::string& host, uint16_t port, int receive_buffer_bytes, std::string* error);
int accept_connection(int listen_fd, std::string* error);

// Writes everything on a non-blocking descriptor, waiting at most timeout_ms
// for room. sim_ok, sim_write_failed or sim_timed_out; *written tells how far
// it got.
int write_all(int fd, const char* data, size_t size, int timeout_ms, size_t* written = nullptr);

// Reads what is there without blocking, at most max_bytes (and at most one
// chunk) at a time. Returns the byte count, 0 when the peer has closed, -1 on
// an error other than "nothing there" (then *error). Nothing there yet:
// returns -2.
constexpr int64_t read_chunk_bytes = 65536;
int read_available(int fd, QByteArray* out, std::string* error, int64_t max_bytes = read_chunk_bytes);

// "aa31bb", "AA 31 BB": pairs of hex digits, blanks ignored.
bool parse_hex(const std::string& text, QByteArray* out);
std::string to_hex(const QByteArray& bytes, int max_bytes = 64);
