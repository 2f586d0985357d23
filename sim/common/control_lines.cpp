/*
 * Runs a program's main loop on two descriptors, standard input and a signal descriptor, and
 * writes whole output lines under a lock. block_stop_signals must come before run_control_lines: a
 * signal that is not blocked takes its usual action instead of reaching the descriptor.
 */
#include "control_lines.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

// Shared by the mask and the signal descriptor, so that both cover the same signals.
static sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void block_stop_signals()
{
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void run_control_lines(const std::function<bool(const std::string&)>& handle)
{
    const sigset_t set = stop_signals();
    const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
    std::string pending;
    bool input_open = true;
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // After the end of input only the signal is polled; a finished stdin would be ready at
        // once each time and keep the loop spinning.
        const int n = poll(fds, input_open ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (fds[0].revents & POLLIN))
            break;
        if (!input_open || !fds[1].revents)
            continue;
        char chunk[4096];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            input_open = false;
            continue;
        }
        // A read can end inside a line: "a\nb" hands over "a" and keeps "b" for the next chunk.
        pending.append(chunk, size_t(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!handle(line)) {
                close(signal_fd);
                return;
            }
        }
    }
    close(signal_fd);
}

void LineWriter::line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(text.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

bool option_value(int argc, char** argv, const char* name, std::string* value)
{
    // Stops one short, so a name in last place, with no value after it, is not found.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            *value = argv[i + 1];
            return true;
        }
    }
    return false;
}
