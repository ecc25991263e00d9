#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vexa {

// Starts args[0] with args as its argument vector and the caller's environment. The
// child gets default signal dispositions, an empty signal mask and only descriptors
// 0 to 2 of ours; with ownSession it leads a session of its own, out of reach of the
// terminal's signals. Returns 0 and the child's pid, or the error number.
int spawnChild(const std::vector<std::string>& args, bool ownSession, pid_t& pid);

} // namespace vexa
