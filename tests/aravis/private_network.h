#pragma once
// Puts the calling process into a network namespace of its own with only
// loopback, up, and the extra loopback addresses given. Called first thing
// in main, before any thread exists: a namespace belongs to a thread and is
// inherited by the threads and processes it starts. Exits with a clear
// message when the namespace cannot be made: GigE Vision discovery
// broadcasts on every interface, so these tests never fall back to the
// host's network.

#include <string>
#include <vector>

void enter_private_network(const std::vector<std::string>& extra_loopback_addresses);

// Runs a command in the namespace; its exit status, -1 when it did not run.
int run_in_namespace(const std::string& command);
