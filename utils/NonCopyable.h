#pragma once

namespace vexa {

// Base of classes whose objects have an identity (a table slot, a descriptor).
class NonCopyable {
public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;

protected:
    NonCopyable() = default;
    ~NonCopyable() = default;
};

} // namespace vexa
