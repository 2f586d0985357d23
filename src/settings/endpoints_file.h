#pragma once
// The optional endpoints file (./endpoints; an installed machine's unit names
// its root-owned /etc/sorter/endpoints): the facts of the machine the program is
// installed on (camera addresses, the monitor, the serial port, the lower
// machine's addresses), as "key = value" lines, so a second machine needs
// no rebuild. Absent file or key: the built-in value. A bad line gives one
// console line and leaves its key at the built-in value.

#include "settings/plant.h"

#include <string>
#include <vector>

extern const char* const endpoints_path;   // "./endpoints"

// Applies every good line of `text` to `endpoints`; returns one complaint per
// bad line (named as a line of `source`), each ready for "*** ... ***".
std::vector<std::string> apply_endpoint_text(const std::string& text, PlantEndpoints& endpoints,
                                             const std::string& source = endpoints_path);

// Reads `path` into `plant` and prints each complaint; an absent file is no
// complaint. A symbolic link on its way that belongs neither to this
// program's user nor to root is not followed (said; built-in values kept).
// Returns the number of complaints.
int load_endpoints_file(const std::string& path, PlantEndpoints& endpoints);
