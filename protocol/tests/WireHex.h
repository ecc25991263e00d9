#pragma once

#include <google/protobuf/message_lite.h>

#include <string>

namespace vexa {
namespace test {

// Bytes as lower-case hex pairs separated by blanks ("0a 04 08 01"), so a wrong
// byte shows up plainly in a failed comparison.
std::string toHex(const std::string& bytes);

// The inverse of toHex; blanks are optional.
std::string fromHex(const std::string& hex);

// Serialises with map entries in key order, as an outside reader may ask for.
std::string serializeDeterministic(const google::protobuf::MessageLite& message);

} // namespace test
} // namespace vexa
