/*
 * Isolates the calling process step by step: unshare, loopback up, extra addresses, then a check
 * of what interfaces exist. A failing step ends the process through give_up(), so a return from
 * enter_private_network() means that all of them succeeded.
 */
#include "private_network.h"

#include <ifaddrs.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/wait.h>

namespace {

[[noreturn]] void give_up(const std::string& why)
{
    std::fprintf(stderr, "*** no private network namespace (%s): the Aravis tests run only inside one ***\n",
                 why.c_str());
    std::exit(1);
}

}  // namespace

int run_in_namespace(const std::string& command)
{
    const int status = std::system(command.c_str());
    // A command that exits with 3 gives 3; one ended by a signal gives -1, as does a failed fork.
    return status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

void enter_private_network(const std::vector<std::string>& extra_loopback_addresses)
{
    if (::unshare(CLONE_NEWNET) != 0)
        give_up(std::string("unshare: ") + std::strerror(errno));
    if (run_in_namespace("ip link set lo up") != 0)
        give_up("ip link set lo up failed");
    for (const std::string& a : extra_loopback_addresses)
        if (run_in_namespace("ip addr add " + a + "/8 dev lo") != 0)
            give_up("ip addr add " + a + " failed");
    // Nothing but loopback may be reachable from here.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        give_up("getifaddrs failed");
    std::set<std::string> names;
    // getifaddrs() lists an interface once per address, so lo appears repeatedly; the set folds
    // these into one name.
    for (ifaddrs* i = list; i; i = i->ifa_next)
        names.insert(i->ifa_name);
    freeifaddrs(list);
    if (names != std::set<std::string>{"lo"})
        give_up("interfaces other than loopback are present");
}
