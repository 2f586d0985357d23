#pragma once
// A peer of the simulated plant as a separate process: started with pipes on
// its standard input and output, in a process group of its own (a Ctrl-C at
// the terminal reaches the launcher alone, which then ends the run through
// the monitor), and ended by its own pid. It dies with the launcher.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class PeerProcess {
public:
    enum class Output { piped, discarded };

    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Call from the thread that lives longest (the peer dies with it). False
    // with *error when the program could not be run.
    bool start(const std::string& name, const std::string& program, const std::vector<std::string>& args,
               Output output, std::string* error);

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }
    // The read end of its standard output, non-blocking; -1 when discarded
    // or once it has ended.
    int output_fd() const { return output_ended_ ? -1 : out_fd_; }

    // The next whole output line, waiting at most timeout_ms; nothing at the
    // time-out or when the output has ended.
    std::optional<std::string> read_line(int timeout_ms);
    // Takes what is there; false once the output has ended.
    bool read_available();
    // A whole line already read, if any.
    std::optional<std::string> next_line();

    bool send_line(const std::string& line);

    // Sends sig to its process group; false when it is not running.
    bool signal(int sig);

    // It has ended; it is left for stop() to reap, so any thread may ask.
    bool ended() const;

    // "quit" on its input when asked, then SIGTERM, then SIGKILL to its
    // process group, each given grace_ms. Returns the exit status, 128 + signal, or -1 if not started.
    int stop(bool say_quit, int grace_ms);

private:
    bool reap(int timeout_ms);
    void signal_group(int sig);

    std::string name_;
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string pending_;
    bool output_ended_ = false;
    int status_ = -1;
};
