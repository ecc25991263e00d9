// libFuzzer target for what the daemon does with parsed requests. Each input is a
// sequence of requests from one to three connections (see RequestScript); they reach
// the daemon's components on simulated devices through the message dispatcher, every
// request owed an answer must get exactly one, and once the input's clients have gone
// nothing of theirs may be left. The components are built once per process.

#include "service/fuzz/RequestScript.h"
#include "service/fuzz/RequestWorld.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

vexa::RequestWorld* g_world = nullptr; // lives until the process exits

void stopWorld()
{
    delete g_world;
    g_world = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_world = new vexa::RequestWorld();
    std::atexit(stopWorld);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_world->run(vexa::RequestScript::decode(data, size));
    return 0;
}
