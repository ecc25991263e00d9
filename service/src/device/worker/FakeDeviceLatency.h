#pragma once

#include <random>

namespace vexa {

// The simulated device's latencies: three normal distributions in milliseconds
// (graph allocation, input load, result read) over one Mersenne Twister. A copy
// carries the engine's state, so it draws the same sequence as the original from
// then on. Not locked: the owning device draws under its own mutex.
class FakeDeviceLatency {
public:
    enum Kind { ALLOCATE = 0, LOAD_TENSOR = 1, GET_RESULT = 2 };

    // Seeds the engine from a non-deterministic source. A negative mean takes the
    // kind's default; a standard deviation that is not above 0 means no spread.
    FakeDeviceLatency(int allocMeanMs, int loadMeanMs, int resultMeanMs, double stddevMs);

    double getMean(Kind kind) const { return m_mean[kind]; }
    double getStddev() const { return m_stddev; }

    // The next sample rounded to whole milliseconds; 0 and below mean no wait.
    long long sampleMs(Kind kind);

private:
    std::mt19937 m_engine;
    double m_mean[3];
    double m_stddev;
    std::normal_distribution<double> m_distribution[3];
};

} // namespace vexa
