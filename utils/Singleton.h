#pragma once

namespace vexa {

// One lazily built, process-wide instance of T, destroyed at normal exit in
// reverse order of construction. Construction is thread-safe (function-local
// static); a throwing constructor leaves it unbuilt so the next call retries.
template <typename T>
class Singleton {
public:
    static T& getInstance()
    {
        static T instance;
        return instance;
    }

protected:
    Singleton() = default;
    ~Singleton() = default;

public:
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;
};

} // namespace vexa
