#include "tools/selvane/SelvaneMain.h"
#include "utils/Log.h"

#include <exception>

int main(int argc, char** argv)
{
    // Such as a temporary directory that does not exist: a failure like any other,
    // with its exit code, not an abort.
    try {
        return vexa::selvaneMain(argc, argv);
    } catch (const std::exception& e) {
        LOG_ERROR("Error: %s", e.what());
        return 2;
    }
}
