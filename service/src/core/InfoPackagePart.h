#pragma once

#include "service/src/core/StatusQueryPart.h"

#include <memory>

namespace vexa {

class InfoPackage;

// A manager that fills a part of both a status record and a snapshot package: its
// entries of the package on its own pool, then StatusPartPort::enqueueUpdateInfoPackageDone
// with the same package. The job holds the package until it has reported: a printer that
// gave up waiting may be gone or collecting anew by then.
class InfoPackagePart : public StatusQueryPart {
public:
    virtual void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package) = 0;
};

} // namespace vexa
