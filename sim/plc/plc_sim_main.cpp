// The simulated plant's PLC: a Modbus RTU slave 16 on a fresh pseudo-terminal.
//
//   plc_sim [--log FILE]
//
// First stdout line: the device path the program must open. Then one line per
// coil write, "coil <address> <value> <monotonic seconds>" (to FILE with
// --log), and "mode <name>" after each mode change. Stdin lines "normal",
// "silent", "corrupt" switch the mode, "quit" ends; so do SIGTERM and SIGINT.

#include "plc_sim_text.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

static void print_line(FILE* out, const std::string& line)
{
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

// Returns false once "quit" has been read.
static bool run_command(const std::string& line, PlcSlave& slave)
{
    if (line == "quit")
        return false;
    PlcSlave::Mode mode;
    if (plc_mode_from_text(line, &mode)) {
        slave.set_mode(mode);
        print_line(stdout, std::string("mode ") + plc_mode_text(mode));
    } else if (!line.empty()) {
        print_line(stderr, "unknown command: " + line);
    }
    return true;
}

int main(int argc, char** argv)
{
    FILE* log = stdout;
    if (argc == 3 && std::strcmp(argv[1], "--log") == 0) {
        log = std::fopen(argv[2], "a");
        if (log == nullptr) {
            std::fprintf(stderr, "cannot open %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--log FILE]\n", argv[0]);
        return 2;
    }

    // Blocked before the serving thread exists, so only signalfd sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signal_fd == -1) {
        std::fprintf(stderr, "signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    PlcSlave slave;
    slave.set_write_observer([log](const PlcSlave::CoilWrite& write) {
        print_line(log, coil_write_line(write));
    });
    if (slave.start() != 0) {
        std::fprintf(stderr, "cannot create the pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    print_line(stdout, slave.device_path());

    // A launcher that gives no stdin (EOF at once) still gets a running PLC
    // until it sends a signal.
    bool stdin_open = true;
    std::string pending;
    for (bool running = true; running;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents == 0)
            continue;
        char bytes[256];
        const ssize_t n = read(0, bytes, sizeof bytes);
        if (n <= 0) {
            if (n == -1 && errno == EINTR)
                continue;
            stdin_open = false;
            if (!pending.empty())
                running = run_command(pending, slave);
            pending.clear();
            continue;
        }
        pending.append(bytes, n);
        for (size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            running = run_command(line, slave);
        }
    }
    slave.stop();
    if (log != stdout)
        std::fclose(log);
    close(signal_fd);
    return 0;
}
