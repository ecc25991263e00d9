#include "service/src/device/worker/FakeDeviceLatency.h"

#include <cmath>

namespace vexa {

namespace {

constexpr int kDefaultMeanMs[3] = {5, 5, 10};
// A day: far beyond any sensible latency, and safely inside the integer range.
constexpr double kMaxSampleMs = 86400000.0;

} // namespace

FakeDeviceLatency::FakeDeviceLatency(int allocMeanMs, int loadMeanMs, int resultMeanMs,
                                     double stddevMs)
    : m_engine(std::random_device{}()),
      m_stddev(std::isfinite(stddevMs) && stddevMs > 0.0 ? stddevMs : 0.0)
{
    const int configured[3] = {allocMeanMs, loadMeanMs, resultMeanMs};
    for (int kind = 0; kind < 3; ++kind) {
        m_mean[kind] = configured[kind] < 0 ? kDefaultMeanMs[kind] : configured[kind];
        // The distribution needs a positive spread; without one the mean is used as it is.
        m_distribution[kind] =
            std::normal_distribution<double>(m_mean[kind], m_stddev > 0.0 ? m_stddev : 1.0);
    }
}

long long FakeDeviceLatency::sampleMs(Kind kind)
{
    const double value = m_stddev > 0.0 ? m_distribution[kind](m_engine) : m_mean[kind];
    const double rounded = std::round(value);
    if (!(rounded > 0.0))
        return 0;
    return static_cast<long long>(std::fmin(rounded, kMaxSampleMs));
}

} // namespace vexa
