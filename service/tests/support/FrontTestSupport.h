#pragma once

#include "service/src/core/ServiceConfigParser.h"
#include "utils/GlobalMutex.h"
#include "utils/tests/TestSupport.h"

#include <stdexcept>
#include <string>
#include <thread>

namespace vexa {
namespace test {

// A daemon's world for one test: install directory (with its config folder), runtime
// directory for sockets and lock files, and a configuration of the test's own read
// from the install directory's file.
class FrontWorld {
public:
    FrontWorld()
        : m_envInstall("VEXA_INSTALL_DIR", m_dir.path() + "/install"),
          m_envRuntime("VEXA_RUNTIME_DIR", m_dir.path() + "/run"),
          m_envHome("HOMEPATH", m_dir.path() + "/home")
    {
        for (const char* sub : {"/install", "/install/config", "/install/bin", "/run", "/home"})
            boost::filesystem::create_directories(m_dir.path() + sub);
    }

    std::string installDir() const { return m_dir.path() + "/install"; }
    std::string runtimeDir() const { return m_dir.path() + "/run"; }
    std::string path(const std::string& name) const { return m_dir.file(name); }
    std::string write(const std::string& name, const std::string& text) const
    {
        return m_dir.write(name, text);
    }
    std::string writeServiceConfig(const std::string& json) const
    {
        return write("install/config/vexa_service.config", json);
    }

private:
    TempDir m_dir;
    ScopedEnv m_envInstall;
    ScopedEnv m_envRuntime;
    ScopedEnv m_envHome;
};

// A daemon configuration of the test's own; the daemon's is the singleton.
class FrontConfig : public ServiceConfigParser {
public:
    FrontConfig() = default;
    explicit FrontConfig(const std::string& path)
    {
        if (!appendConfigFile(path, true))
            throw std::runtime_error("bad test configuration " + path);
    }
};

// Whether another thread could take the named mutex at once (named mutexes belong to
// threads, so this thread's own holds count as taken).
inline bool freeElsewhere(const char* name)
{
    bool free = false;
    std::thread([&] {
        GlobalMutex m(name);
        free = m.tryLock();
        if (free)
            m.unlock();
    }).join();
    return free;
}

} // namespace test
} // namespace vexa
