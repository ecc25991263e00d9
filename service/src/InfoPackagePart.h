#pragma once

#include "service/src/StatusQueryPart.h"

namespace vexa {

class InfoPackage;

// A manager that fills a part of both a status record and a snapshot package: its
// entries of the package on its own pool, then StatusPartPort::enqueueUpdateInfoPackageDone.
// The package stays alive and untouched by others' fields until that report.
class InfoPackagePart : public StatusQueryPart {
public:
    virtual void enqueueUpdateInfoPackage(InfoPackage* package) = 0;
};

} // namespace vexa
