/*
 * Builds the identity of the process at the other end of a Unix socket: its pid, uid and gid from
 * SO_PEERCRED, plus its supplementary groups. The groups come from the socket, then from /proc,
 * then from the user database, using the first source that succeeds. inGroup and mayAccess then
 * check file permissions for that peer the way the owner, group and other classes apply.
 */
#include "utils/PeerCredentials.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace vexa {

namespace {

// The supplementary groups the kernel recorded when the peer connected.
bool groupsOfSocket(int fd, std::vector<gid_t>& groups)
{
    std::vector<gid_t> list(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t length = static_cast<socklen_t>(list.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, list.data(), &length) == 0) {
            list.resize(length / sizeof(gid_t));
            groups.swap(list);
            return true;
        }
        if (errno != ERANGE)
            return false;
        // On ERANGE the kernel reports the needed length. With 100 groups, the 64-entry buffer
        // fails and reports 400 bytes, so it grows to max(100, 128) = 128, and the retry succeeds
        // and trims to 100.
        list.resize(std::max<size_t>(length / sizeof(gid_t), list.size() * 2));
    }
    return false;
}

// The groups of the process now, from /proc; only when it still has the effective
// ids it connected with, so a pid taken over by another process tells nothing.
bool groupsOfProcess(const PeerCredentials& peer, std::vector<gid_t>& groups)
{
    std::ifstream status("/proc/" + std::to_string(peer.pid) + "/status");
    std::string line;
    bool uidMatches = false;
    bool gidMatches = false;
    bool found = false;
    std::vector<gid_t> list;
    while (std::getline(status, line)) {
        unsigned long real = 0;
        unsigned long effective = 0;
        // The Uid: and Gid: lines list the real id first, then the effective one; only the
        // effective id is compared.
        if (line.compare(0, 4, "Uid:") == 0 && std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) == 2)
            uidMatches = effective == peer.uid;
        else if (line.compare(0, 4, "Gid:") == 0 &&
                 std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) == 2)
            gidMatches = effective == peer.gid;
        else if (line.compare(0, 7, "Groups:") == 0) {
            std::istringstream in(line.substr(7));
            unsigned long g = 0;
            while (in >> g)
                list.push_back(static_cast<gid_t>(g));
            // A Groups: line with no numbers still counts as found, and gives an empty list.
            found = true;
        }
    }
    if (!found || !uidMatches || !gidMatches)
        return false;
    groups.swap(list);
    return true;
}

// The groups the user database gives the peer's user.
void groupsOfUser(const PeerCredentials& peer, std::vector<gid_t>& groups)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return;
    int count = 64;
    std::vector<gid_t> list(static_cast<size_t>(count));
    // On a too-small buffer, getgrouplist sets count to the size needed, so one retry with that
    // size is enough. The peer's gid is passed in, so it appears in the list.
    if (::getgrouplist(entry.pw_name, peer.gid, list.data(), &count) < 0) {
        list.resize(static_cast<size_t>(count));
        if (::getgrouplist(entry.pw_name, peer.gid, list.data(), &count) < 0)
            return;
    }
    list.resize(static_cast<size_t>(count));
    groups.swap(list);
}

} // namespace

PeerCredentials PeerCredentials::ofSocket(int fd)
{
    PeerCredentials peer;
    struct ucred cred;
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return peer;
    peer.known = true;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    if (!groupsOfSocket(fd, peer.groups) && !groupsOfProcess(peer, peer.groups))
        groupsOfUser(peer, peer.groups);
    return peer;
}

bool PeerCredentials::inGroup(gid_t group) const
{
    return known && (group == gid || std::find(groups.begin(), groups.end(), group) != groups.end());
}

bool PeerCredentials::mayAccess(const struct stat& st, int wanted) const
{
    if (!known)
        return false;
    if (uid == 0)
        return true;
    // Only the first class that fits counts, as the system decides: an owner denied
    // what the group or the others may do is still denied.
    unsigned bits = st.st_mode & 07;
    if (st.st_uid == uid)
        bits = (st.st_mode >> 6) & 07;
    else if (inGroup(st.st_gid))
        bits = (st.st_mode >> 3) & 07;
    // wanted uses the rwx bit values. With mode 0604 and the peer as owner, bits are 6, so asking
    // 4 succeeds. With mode 0064 the owner gets 0 and is denied.
    return (bits & static_cast<unsigned>(wanted)) == static_cast<unsigned>(wanted);
}

std::string PeerCredentials::describe() const
{
    if (!known)
        return "an unknown peer";
    return "uid " + std::to_string(uid) + " pid " + std::to_string(pid);
}

} // namespace vexa
