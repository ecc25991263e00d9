/*
 * Starts the service through serviceMain, giving it a factory that builds the service components
 * from the dispatcher, the process-wide config parser and the dispatcher's memory budget.
 */
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/daemon/ServiceComponents.h"
#include "service/src/daemon/ServiceMain.h"
#include "service/src/front/MessageDispatcher.h"

#include <memory>

int main(int argc, char** argv)
{
    return vexa::serviceMain(argc, argv, [](vexa::MessageDispatcher& dispatcher) {
        return std::make_unique<vexa::ServiceComponents>(dispatcher, vexa::ServiceConfigParser::getInstance(),
                                                         nullptr, dispatcher.memoryBudget());
    });
}
