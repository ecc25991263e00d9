#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace vexa {

// A SHA-1 over bytes fed in pieces of any size, so a file is hashed while it is read.
// Its text is the graph identity: 40 upper-case hex digits, each 32-bit state word
// least significant byte first (not the usual SHA-1 text).
// Owned by one thread at a time; no lock.
class Sha1Digest {
public:
    Sha1Digest();
    ~Sha1Digest();
    Sha1Digest(const Sha1Digest&) = delete;
    Sha1Digest& operator=(const Sha1Digest&) = delete;

    void update(const void* data, size_t length);
    // The text of everything fed so far; ends the digest (no update after it).
    std::string hex();

private:
    evp_md_ctx_st* m_context;
    bool m_ok;
};

} // namespace vexa
