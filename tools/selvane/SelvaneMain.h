#pragma once

namespace vexa {

// The boot tool from its command line to its exit code: 0 for a normal stop and for
// --daemon, 2 for --help and every failure.
int selvaneMain(int argc, char** argv);

} // namespace vexa
