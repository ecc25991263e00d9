#pragma once

#include "utils/PeerCredentials.h"

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>

namespace vexa {

class Sha1Digest;

namespace IPC {
// The access request in the form a listening socket takes it.
struct AccessAttribute {
    int mode = 0660;
    std::string owner;
    std::string group;
};
} // namespace IPC

// Value of VEXA_INSTALL_DIR, or "" when unset.
std::string installDir();
// Value of HOMEPATH, else HOME; null when neither is set.
const char* homeDir();
// Where sockets and lock files live: VEXA_RUNTIME_DIR when set and not empty, else "/var/tmp".
std::string runtimeDir();
// Whether runtimeDir() is a directory this process can write; logs, naming it, why
// not. Without it no lock could be taken and a start would blame another process.
bool runtimeDirUsable();
// The system's temporary directory, canonical; throws the filesystem error when it has none.
std::string tempDir();

// False for ""; a directory counts as existing.
bool fileExists(const std::string& path);
// A path from the root ("/..."); anything else is relative to some directory.
bool isAbsolutePath(const std::string& path);

// Whole file in a malloc'd block the caller frees; null on failure (size untouched).
// Opens without blocking and refuses anything but a regular file, so a client-named
// path cannot hang the caller on a FIFO or a device node. Files of 2 GiB or more
// are refused. A digest given is fed the bytes as they are read (one pass).
void* readFile(const std::string& path, uint64_t& size, Sha1Digest* digest = nullptr);
void* readFile(const char* path, uint64_t& size, Sha1Digest* digest = nullptr);

// The same guarded read into a string, without log lines; false when the path is
// not a readable regular file (errno tells why).
bool readRegularFile(const std::string& path, std::string& contents);
// The same read of a regular file the caller opened (and checked) itself.
bool readOpenFile(int fd, std::string& contents);
// The whole of a regular file the caller opened, in a malloc'd block the caller
// frees; null on failure (size untouched). A digest given is fed the bytes as they
// are read. An admit given is asked with the file's size before anything is allocated
// or read; when it says no, null.
void* readOpenFile(int fd, uint64_t& size, Sha1Digest* digest = nullptr,
                   const std::function<bool(uint64_t)>& admit = nullptr);

// A descriptor of the regular file at path, opened with the access of flags (O_RDONLY
// or O_RDWR; with O_NOFOLLOW a final symbolic link is refused) only if the peer could
// open it so itself: the open runs under the peer's identity, so every directory on
// the way and access lists count. Root may open anything; no peer means this process's
// own rights. -1 with errno set otherwise, whatever the reason, so a path the peer may
// not reach is refused as a missing one is. It never waits: nothing but a regular
// file is opened for real (a named FIFO or device node has no effect), and a file
// under a lease is refused at once.
int openFileForPeer(const std::string& path, const PeerCredentials* peer, int flags = O_RDONLY);
// Writes until done or an error; the number of bytes written.
size_t writeFully(int fd, const void* data, size_t length);

// Requests owner, group and mode for the object behind an open descriptor. Applied
// to the descriptor, never by path: a path under /var/tmp can be a planted symlink.
// pathForLog only names the object in the log lines. Empty owner or group = no change.
// An O_PATH descriptor works too (how a bound socket's file is reached).
// A user or group that does not exist, or cannot be set, is logged and nothing changes.
bool updateAccessAttribute(int fd, const char* pathForLog, const std::string& group,
                           const std::string& owner, int mode);

// False only when the system's group database says there is no such group (a
// lookup that fails for another reason is no proof of absence).
bool groupExists(const std::string& name);

// The access the system requests for the files and named objects it creates.
// One process-wide instance (instance()): set once by the start-up thread before
// any other thread runs, only read afterwards, so it has no lock.
class FileAttribute {
public:
    FileAttribute() = default;

    static FileAttribute& instance();

    IPC::AccessAttribute get() const;
    void set(const std::string& owner, const std::string& group, int mode);
    bool apply(int fd, const char* pathForLog) const;

private:
    std::string m_owner;
    std::string m_group = "users";
    int m_mode = 0660;
};

// SHA-1 of the bytes as 40 upper-case hex digits, each state word least significant
// byte first (the identity of a graph, not the usual SHA-1 text).
std::string sha1Hex(const void* data, uint64_t length);
// sha1Hex of a whole file; "" when it cannot be read.
std::string sha1OfFile(const char* path);

} // namespace vexa
