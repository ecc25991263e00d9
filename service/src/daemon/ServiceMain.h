#pragma once

#include "service/src/front/MessageDispatcher.h"

#include <atomic>
#include <string>
#include <vector>

namespace vexa {

class ServiceConfigParser;

// What the daemon's main loop waits on and asks. The daemon's own is the message
// dispatcher with the daemon mutexes; tests put their own in its place.
class MainLoopHost {
public:
    virtual ~MainLoopHost() = default;

    virtual void waitEvent() = 0;
    virtual bool hasClients() = 0;
    virtual bool lockStartExit() = 0;
    virtual void unlockStartExit() = 0;
    // The wait after the last client has gone; it ends early once a stop is asked for.
    virtual void waitBeforeExit(int seconds) = 0;
};

// Sleeps until the exit flag is set or, with waitSecondsBeforeExit of 0 or more,
// until no client is left that many seconds after a wake-up. Leaving for the second
// reason keeps start_exit held.
void runMainLoop(const std::atomic<bool>& exitFlag, int waitSecondsBeforeExit, MainLoopHost& host);

// Loads the install directory's, the user's and the command line's configuration
// files and sets the log mask; false when VEXA_INSTALL_DIR is unset or empty.
bool loadServiceConfigFiles(ServiceConfigParser& config, const std::vector<std::string>& configFiles);

// The daemon program; components builds what the message dispatcher initialises.
int serviceMain(int argc, char** argv, const MessageDispatcher::ComponentsFactory& components);

} // namespace vexa
