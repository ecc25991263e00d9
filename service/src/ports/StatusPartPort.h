#pragma once

#include "service/src/ports/InfoPrinterPort.h"

#include <memory>
#include <string>

namespace vexa {

class InfoPackage;
class VexaStatusExtend;

// The status printer as the parts of a status query and of a snapshot package report
// back, and as those parts register to print their status. The status printer
// implements it; tests put their own in its place. The reports return at once.
class StatusPartPort : public InfoPrinterPort {
public:
    // The part has filled its members of the record.
    virtual void enqueueQueryStatusDone(const std::shared_ptr<VexaStatusExtend>& status,
                                        const std::string& partName) = 0;
    // The part has filled its entries of this snapshot package.
    virtual void enqueueUpdateInfoPackageDone(const std::shared_ptr<InfoPackage>& package,
                                              const std::string& partName) = 0;
};

} // namespace vexa
