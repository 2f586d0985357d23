#include "peer_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void become_peer(const char* program, char* const* argv, int in, int out, int report, pid_t parent)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no death signal would ever come;
    // a changed parent pid shows that.
    if (::getppid() != parent)
        ::_exit(127);
    // The signal mask and ignored signals survive exec. With SIGTERM still blocked, the peer would
    // not react to the one stop() sends.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Nothing of the program's (sockets, pipes, the PLC's terminal) leaks
    // into the peer; the report pipe closes when exec succeeds.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0)
        ::_exit(127);
    ::close_range(4, ~0u, 0);
    ::execv(program, argv);
    const int e = errno;
    ssize_t ignored = ::write(3, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

PeerProcess::~PeerProcess()
{
    stop(false, 1000);
}

bool PeerProcess::start(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                        Output output, std::string* error)
{
    name_ = name;
    // A peer started again: nothing of the process before.
    pending_.clear();
    output_ended_ = false;
    status_ = -1;
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, report[2] = {-1, -1};
    const bool piped = ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(report, O_CLOEXEC) == 0 &&
                       (output == Output::piped ? ::pipe2(out, O_CLOEXEC) == 0
                                                : (out[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) >= 0);
    if (!piped) {
        *error = name + ": " + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], report[0], report[1]})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        become_peer(program.c_str(), argv.data(), in[0], out[1], report[1], parent);
    ::close(in[0]);
    ::close(out[1]);
    ::close(report[1]);
    if (pid < 0) {
        *error = name + ": fork: " + std::strerror(errno);
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(report[0]);
        return false;
    }
    pid_ = pid;
    in_fd_ = in[1];
    out_fd_ = out[0];
    if (out_fd_ >= 0)
        ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    // The report pipe closes on a successful exec; an errno arrives otherwise.
    int exec_errno = 0;
    ssize_t n;
    do
        n = ::read(report[0], &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        *error = name + ": cannot run " + program + ": " + std::strerror(exec_errno);
        reap(1000);
        pid_ = -1;
        close_fd(in_fd_);
        close_fd(out_fd_);
        return false;
    }
    return true;
}

bool PeerProcess::read_available()
{
    if (out_fd_ < 0 || output_ended_)
        return false;
    char bytes[4096];
    for (;;) {
        const ssize_t n = ::read(out_fd_, bytes, sizeof bytes);
        if (n > 0) {
            pending_.append(bytes, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The pipe is empty for now but still open.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // Zero bytes means every write end is closed; other read errors are treated as the end
        // too.
        output_ended_ = true;
        return false;
    }
}

std::optional<std::string> PeerProcess::next_line()
{
    const size_t end = pending_.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
}

std::optional<std::string> PeerProcess::read_line(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Reading comes first and the end is judged last, so lines still buffered when the peer
        // exits are handed out before nullopt. A last line without a newline stays in pending_.
        const bool open = read_available();
        if (auto line = next_line())
            return line;
        if (!open)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        ::poll(&p, 1, int(left.count()));
    }
}

bool PeerProcess::send_line(const std::string& line)
{
    if (in_fd_ < 0)
        return false;
    const std::string text = line + "\n";
    size_t done = 0;
    // A pipe may take only part of the text, so writing resumes at the first byte not yet taken.
    while (done < text.size()) {
        const ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool PeerProcess::ended() const
{
    if (pid_ <= 0)
        return false;
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

bool PeerProcess::reap(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137, as in a shell.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // waitpid has no such child to wait for, so more polling is pointless; status_ keeps its
        // value.
        if (r < 0 && errno != EINTR)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool PeerProcess::signal(int sig)
{
    if (pid_ <= 0 || ended())
        return false;
    signal_group(sig);
    return true;
}

void PeerProcess::signal_group(int sig)
{
    // The peer leads a group of its own: a shell's children end with it.
    if (::kill(-pid_, sig) != 0)
        ::kill(pid_, sig);
}

int PeerProcess::stop(bool say_quit, int grace_ms)
{
    if (pid_ < 0)
        return status_;
    if (say_quit)
        send_line("quit");
    close_fd(in_fd_);
    if (!(say_quit && reap(grace_ms))) {
        signal_group(SIGTERM);
        signal_group(SIGCONT);   // a peer held with SIGSTOP takes SIGTERM only once it runs
        if (!reap(grace_ms)) {
            signal_group(SIGKILL);
            reap(grace_ms);
        }
    }
    pid_ = -1;
    close_fd(out_fd_);
    return status_;
}
