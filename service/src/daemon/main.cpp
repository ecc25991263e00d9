#include "service/src/MessageDispatcher.h"
#include "service/src/ServiceComponents.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/ServiceMain.h"

#include <memory>

int main(int argc, char** argv)
{
    return vexa::serviceMain(argc, argv, [](vexa::MessageDispatcher& dispatcher) {
        return std::make_unique<vexa::ServiceComponents>(dispatcher,
                                                         vexa::ServiceConfigParser::getInstance());
    });
}
