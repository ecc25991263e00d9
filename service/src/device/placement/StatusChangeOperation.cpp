/*
 * Base behaviour of a scheduler step: execute runs the pre, main and post hooks in that order, and
 * the defaults do nothing, report 0 and match no request, so a subclass overrides only what it
 * needs.
 */
#include "service/src/device/placement/StatusChangeOperation.h"

#include "service/src/core/ServiceConfigParser.h"

namespace vexa {

StatusChangeOperation::StatusChangeOperation(const ServiceConfigParser& config)
    : m_logSwitch(config.getDebugProcessChangeOperation())
{
}

StatusChangeOperation::~StatusChangeOperation() = default;

void StatusChangeOperation::execute()
{
    preOperation();
    operation();
    postOperation();
}

void StatusChangeOperation::wait() {}

int StatusChangeOperation::getRetCode() const
{
    return m_retCode;
}

bool StatusChangeOperation::match(VexaGraph* /*graph*/, StatusChangeRequestType /*type*/) const
{
    return false;
}

void StatusChangeOperation::preOperation() {}

void StatusChangeOperation::postOperation() {}

} // namespace vexa
