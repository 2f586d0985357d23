/*
 * Forks a child that enters its own mount namespace, mounts the tmpfs and runs the callbacks
 * there, while the parent waits and turns the exit status into the result.
 */
#include "private_mount.h"

#include <cstdio>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

int run_with_tmpfs(const QString& dir, size_t bytes, MountKind kind,
                   const std::function<void()>& prepare,
                   const std::function<int()>& body)
{
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::string path = dir.toStdString();
        std::string options = "size=" + std::to_string(bytes);
        if (::unshare(CLONE_NEWNS) != 0)
            ::_exit(111);
        // Without private propagation, a shared root would pass the tmpfs mount on to the parent's
        // namespace.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(112);
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
            ::_exit(113);
        if (prepare)
            prepare();
        if (kind == MountKind::ReadOnly &&
            ::mount("tmpfs", path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options.c_str()) != 0)
            ::_exit(114);
        int status = body();
        // _exit() does not flush stdio, so the body's output would be lost.
        std::fflush(stdout);
        ::_exit(status);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    int code = WEXITSTATUS(status);
    // Codes 111 to 114 stand for failed setup steps, so body must not return them: a 112 of its
    // own would arrive as -1.
    return (code >= 111 && code <= 114) ? -1 : code;
}

bool private_mounts_available()
{
    return run_with_tmpfs("/tmp", 4096, MountKind::ReadWrite, {}, [] { return 0; }) == 0;
}
