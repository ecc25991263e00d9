/*
 * Converts byte strings to and from blank-separated lower-case hex for test comparisons, and
 * serialises a protobuf message with deterministic output so byte-for-byte checks give the same
 * result on every run.
 */
#include "WireHex.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cctype>
#include <stdexcept>

namespace vexa {
namespace test {

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two digits, high nibble first, with a blank before every pair but the
    // first, so the bytes 0x0a 0x04 give "0a 04".
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

std::string fromHex(const std::string& hex)
{
    std::string out;
    // Holds the first digit of a pair until its second arrives; -1 means none is pending, so a
    // digit still held at the end means the count was odd.
    int high = -1;
    for (char c : hex) {
        if (c == ' ')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("not a hex digit in: " + hex);
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            // Two digits combine as high * 16 + v, so "4f" gives 4 * 16 + 15 = 0x4f.
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in: " + hex);
    return out;
}

std::string serializeDeterministic(const google::protobuf::MessageLite& message)
{
    std::string out;
    {
        // The streams are scoped so the coded stream is destroyed, leaving out trimmed to the
        // bytes actually written, before out is returned.
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::CodedOutputStream coded(&raw);
        coded.SetSerializationDeterministic(true);
        if (!message.SerializeToCodedStream(&coded))
            throw std::runtime_error("serialisation failed");
    }
    return out;
}

} // namespace test
} // namespace vexa
