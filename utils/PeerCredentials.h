#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace vexa {

// Who is at the other end of a local connection, as the system reported it when the
// connection was accepted. The daemon usually runs as root and serves a whole group:
// the files and shared-memory blocks a client names are used only as far as these
// credentials would reach them, so a client reaches nothing it could not reach itself.
// A value, taken once and never changed afterwards; any thread may read a copy.
struct PeerCredentials {
    // The rights asked of an object, as in the "other" bits of a file mode.
    enum Access : int { READ = 4, WRITE = 2 };

    bool known = false; // false: the system could not tell, and nothing is granted
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups

    // The peer of a connected local socket; not known when the system cannot tell.
    static PeerCredentials ofSocket(int fd);

    bool isRoot() const { return known && uid == 0; }
    // The user a share is counted under: a peer the system could not tell counts as
    // one user of its own.
    uid_t shareKey() const { return known ? uid : static_cast<uid_t>(-1); }
    // For log lines: "uid U pid P", or "an unknown peer".
    std::string describe() const;
    bool inGroup(gid_t group) const;
    // Whether the peer holds every right in wanted (Access bits) on an object of this
    // owner, group and mode, as the system would decide it; root holds them all.
    bool mayAccess(const struct stat& st, int wanted) const;
};

} // namespace vexa
