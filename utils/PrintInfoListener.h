#pragma once

namespace vexa {

// Asked by the status printer, once per print interval, to print a component's status.
class PrintInfoListener {
public:
    virtual void onPrintInfo() = 0;
    virtual ~PrintInfoListener() = default;
};

} // namespace vexa
