#pragma once

#include <string>

namespace vexa {
namespace test {

// The stub program built beside the process tests (stubs/ProcessStub.cpp).
inline const std::string& stubPath()
{
    static const std::string path = VEXA_PROCESS_STUB;
    return path;
}

} // namespace test
} // namespace vexa
