#pragma once

#include <string>

// Small POSIX file helpers of the emulator (it cannot use the service's utilities).
namespace daxemu {

// Whole regular file at dirFd/name; false when missing or unreadable.
bool readFileAt(int dirFd, const std::string& name, std::string& content);
bool readFile(const std::string& path, std::string& content);

// Writes a temporary file beside the target and renames it over the target, so a
// reader in any process sees the old or the new content, never a part.
bool writeFileAtomicAt(int dirFd, const std::string& name, const std::string& content);
bool writeFileAtomic(const std::string& path, const std::string& content);

// Plain write (O_CREAT|O_TRUNC) for files inside a staging folder nobody else sees yet.
bool writeFileAt(int dirFd, const std::string& name, const std::string& content);

// rm -rf of dirFd/name without following symlinks; true when it is gone.
bool removeTreeAt(int dirFd, const std::string& name);

// mkdir -p; true when the directory exists afterwards.
bool makeDirs(const std::string& path);

std::string trim(const std::string& text);

} // namespace daxemu
