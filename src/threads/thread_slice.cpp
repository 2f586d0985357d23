#include "threads/thread_slice.h"

#include "threads/console.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's struct sched_attr (its first version); the kernel's own
// header cannot be included beside glibc's <sched.h>.
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;   // for SCHED_OTHER: the slice asked for
    uint64_t sched_deadline;
    uint64_t sched_period;
};

std::atomic<bool> refusal_told{false};

}  // namespace

bool ask_short_slice(const char* who)
{
#if defined(SYS_sched_setattr)
    // A thread an operator moved to another policy is left alone.
    if (::sched_getscheduler(0) != SCHED_OTHER)
        return true;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);  // the calling thread's
    if (errno != 0)
        return false;
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.sched_policy = SCHED_OTHER;
    attr.sched_nice = nice;
    attr.sched_runtime = short_slice_ns;
    if (::syscall(SYS_sched_setattr, 0, &attr, 0) == 0)
        return true;
    if (!refusal_told.exchange(true))
        console_line(std::string("*** ") + who + ": short scheduler slices refused (" + std::strerror(errno) +
                     "); it runs in the default ones ***");
#else
    (void)who;
#endif
    return false;
}

int64_t current_slice_ns()
{
#if defined(SYS_sched_getattr)
    SchedAttr attr{};
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0)
        return -1;
    return int64_t(attr.sched_runtime);
#else
    return -1;
#endif
}
