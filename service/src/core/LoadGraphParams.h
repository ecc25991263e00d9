#pragma once

#include <map>
#include <string>

namespace vexa {

// Load parameters of one graph request, by name; travels by value from the graph
// manager through the device managers to the device schedulers.
using LoadGraphParams = std::map<std::string, std::string>;

} // namespace vexa
