#include "utils/Sha1Digest.h"

#include "utils/ErrorReport.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vexa {

namespace {

// The library set up once, without reading the system's configuration file: the digest
// needs none, and a set-up that reads it on a pool thread leaves that thread's error
// state behind for good.
bool cryptoReady()
{
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    return ready;
}

} // namespace

Sha1Digest::Sha1Digest() : m_context(cryptoReady() ? EVP_MD_CTX_new() : nullptr)
{
    m_ok = m_context != nullptr && EVP_DigestInit_ex(m_context, EVP_sha1(), nullptr) == 1;
}

Sha1Digest::~Sha1Digest()
{
    EVP_MD_CTX_free(m_context);
}

void Sha1Digest::update(const void* data, size_t length)
{
    if (m_ok && length > 0)
        m_ok = EVP_DigestUpdate(m_context, data, length) == 1;
}

std::string Sha1Digest::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Without a digest the library could not hash at all: nothing the daemon can go on without.
    if (!m_ok || EVP_DigestFinal_ex(m_context, digest, &length) != 1 || length != 20)
        CR_ERROR_REPORT_CODE(0, "SHA-1 digest unavailable from libcrypto");
    m_ok = false;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(40);
    // The library gives each word most significant byte first; the identity reverses each.
    for (int word = 0; word < 5; ++word) {
        for (int b = 3; b >= 0; --b) {
            const unsigned byte = digest[4 * word + b];
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

} // namespace vexa
