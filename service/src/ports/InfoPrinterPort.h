#pragma once

namespace vexa {

class PrintInfoListener;

// The status printer as components reach it to print their status periodically.
// The status printer implements it; tests put their own in its place.
class InfoPrinterPort {
public:
    virtual ~InfoPrinterPort() = default;

    // False for null or a listener already registered.
    virtual bool registerListener(PrintInfoListener* listener) = 0;
    virtual void unregisterListener(PrintInfoListener* listener) = 0;
};

} // namespace vexa
