/*
 * Tests DeviceMonitor, a front that forwards filters, launch, stop and device listing to a
 * DeviceMonitorImpl and fans plug events out to registered callbacks. StubImpl records each
 * forwarded call in a Calls struct owned by the fixture, so the counts can still be read after the
 * monitor replaces or drops the stub. The tests check the launch-state rules, a stop that lets a
 * final delivery finish, callback ordering and ids, isolation from a throwing callback, and the
 * simulated devices from useFakeImpl.
 */
#include "utils/DeviceMonitor.h"
#include "utils/DeviceMonitorFakeImpl.h"
#include "utils/Log.h"
#include "utils/tests/UsbTestTree.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace vexa {
namespace {

using test::captureStdout;
using test::countOccurrences;
using test::PlugRecorder;

// Records what the front forwards; launch succeeds as told.
class StubImpl : public DeviceMonitorImpl {
public:
    // Kept in the fixture and held by reference in the stub, so it outlives a stub that
    // useFakeImpl replaces.
    struct Calls {
        DeviceMonitor* monitor = nullptr;
        std::vector<std::pair<uint32_t, uint32_t>> filters;
        int launches = 0;
        int stops = 0;
        bool launchResult = true;
        bool deliverOnStop = false;
    };
    explicit StubImpl(Calls& calls) : m_calls(calls) {}
    // The monitor's constructor hands itself to the stub here; the first test checks this.
    void setMonitor(DeviceMonitor* monitor) override { m_calls.monitor = monitor; }
    void addDeviceFilter(uint32_t vid, uint32_t pid) override { m_calls.filters.emplace_back(vid, pid); }
    bool launch() override
    {
        ++m_calls.launches;
        return m_calls.launchResult;
    }
    void stop() override
    {
        ++m_calls.stops;
        // Like a notification thread that still delivers one event before it ends.
        if (m_calls.deliverOnStop) {
            // The event is sent from a separate thread that stop joins. If stop held the monitor's
            // lock while calling the stub, notifyPlugOut would wait on that lock forever.
            std::thread last([this] { m_calls.monitor->notifyPlugOut(DeviceDesc("1.3-", 1, 2, 3)); });
            last.join();
        }
    }
    std::vector<DeviceDesc> getDeviceList(uint32_t vid, uint32_t pid) override
    {
        // Echoes the given vid and pid with a fixed 7, so the test can tell a forwarded call from
        // the fake implementation's list.
        return {DeviceDesc("stub", vid, pid, 7)};
    }

private:
    Calls& m_calls;
};

class DeviceMonitorTest : public ::testing::Test {
protected:
    // Resets the log mask so the error lines the tests capture from stdout are printed.
    void SetUp() override { Log::setLevelMask(kDefaultLogMask); }
    StubImpl::Calls calls;
};

TEST_F(DeviceMonitorTest, FiltersOnlyBeforeLaunchAndLaunchOnce)
{
    DeviceMonitor monitor(std::make_unique<StubImpl>(calls));
    EXPECT_EQ(calls.monitor, &monitor);

    // Nothing was launched, so stop does not reach the stub.
    monitor.stop(); // unlaunched: nothing to stop
    EXPECT_EQ(calls.stops, 0);

    EXPECT_TRUE(monitor.addDeviceFilter(0x5A1D, 0x9E06));
    // A failed launch leaves the monitor unlaunched and still counts as a stub call, so launches
    // reaches 2 after the retry.
    calls.launchResult = false;
    EXPECT_FALSE(monitor.launch());
    EXPECT_FALSE(monitor.isLaunched());
    calls.launchResult = true;
    EXPECT_TRUE(monitor.launch()); // a failed launch may be retried
    EXPECT_TRUE(monitor.isLaunched());

    std::string out = captureStdout([&] {
        // While launched, both calls are refused and logged, and neither reaches the stub.
        EXPECT_FALSE(monitor.addDeviceFilter(0x5A1D, 0x7C42));
        EXPECT_FALSE(monitor.launch());
    });
    EXPECT_EQ(calls.filters, (std::vector<std::pair<uint32_t, uint32_t>>{{0x5A1D, 0x9E06}}));
    EXPECT_EQ(calls.launches, 2);
    EXPECT_TRUE(monitor.isLaunched());
    EXPECT_EQ(countOccurrences(out, "Error: device monitor is already launched"), 2u) << out;

    monitor.stop();
    EXPECT_EQ(calls.stops, 1);
    EXPECT_FALSE(monitor.isLaunched());
    // A second stop is a no-op, so stops stays at 1.
    monitor.stop();
    EXPECT_EQ(calls.stops, 1);
    EXPECT_TRUE(monitor.addDeviceFilter(0x5A1D, 0x7C42)); // unlaunched again
    EXPECT_TRUE(monitor.launch());
    EXPECT_EQ(monitor.getDeviceList(1, 2), std::vector<DeviceDesc>{DeviceDesc("stub", 1, 2, 7)});
}

// stop() waits for the implementation's threads; a delivery they are still making
// needs the monitor's lock, so stop must not hold it meanwhile.
TEST_F(DeviceMonitorTest, StopLetsALastDeliveryThrough)
{
    DeviceMonitor monitor(std::make_unique<StubImpl>(calls));
    PlugRecorder rec;
    monitor.registerCallback(rec.callback(0));
    calls.deliverOnStop = true;
    ASSERT_TRUE(monitor.addDeviceFilter(1, 2));
    ASSERT_TRUE(monitor.launch());
    // stop runs on its own thread with a 10-second limit, so a deadlock fails the test instead of
    // hanging it.
    auto stopped = std::async(std::launch::async, [&] { monitor.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(rec.events().size(), 1u);
    EXPECT_FALSE(monitor.isLaunched());
}

TEST_F(DeviceMonitorTest, CallbacksRunInIdOrderAndIdsAreNeverReused)
{
    DeviceMonitor monitor(std::make_unique<StubImpl>(calls));
    PlugRecorder rec;
    // Ids start at 0 and rise by one per registration.
    EXPECT_EQ(monitor.registerCallback(rec.callback(0)), 0u);
    EXPECT_EQ(monitor.registerCallback(rec.callback(1)), 1u);
    EXPECT_EQ(monitor.registerCallback(rec.callback(2)), 2u);
    monitor.removeCallback(1);
    monitor.removeCallback(42); // unknown: nothing
    // Removing id 1 does not free it for reuse, so the next id is 3.
    EXPECT_EQ(monitor.registerCallback(rec.callback(3)), 3u);

    const DeviceDesc device("1.3-", 0x5A1D, 0x9E06, 2);
    monitor.notifyPlugIn(device);
    monitor.notifyPlugOut(device);
    const auto events = rec.events();
    ASSERT_EQ(events.size(), 6u);
    // Callbacks 0, 2 and 3 run in ascending id, first for the plug-in and then for the plug-out:
    // six events.
    const uint64_t order[] = {0, 2, 3, 0, 2, 3};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].callback, order[i]);
        EXPECT_EQ(events[i].device, device);
        EXPECT_EQ(events[i].type, i < 3 ? DeviceMonitor::PLUG_IN : DeviceMonitor::PLUG_OUT);
    }
}

TEST_F(DeviceMonitorTest, ThrowingCallbackDoesNotSilenceTheOthers)
{
    DeviceMonitor monitor(std::make_unique<StubImpl>(calls));
    PlugRecorder rec;
    // Registered first, so it throws before the recording callback runs; its message "boom" must
    // show up in the log.
    monitor.registerCallback([](DeviceDesc, DeviceMonitor::PlugType) { throw std::runtime_error("boom"); });
    monitor.registerCallback(rec.callback(1));
    const std::string out = captureStdout([&] { monitor.notifyPlugIn(DeviceDesc("1.3-", 1, 2, 0)); });
    EXPECT_EQ(rec.events().size(), 1u);
    EXPECT_NE(out.find("boom"), std::string::npos) << out;
}

TEST_F(DeviceMonitorTest, SimulatedDevices)
{
    struct Case {
        int count;
        int expected;
    };
    // A count of zero or below falls back to 3 simulated devices; a positive count is used as
    // given.
    for (const Case c : {Case{0, 3}, Case{-5, 3}, Case{5, 5}}) {
        DeviceMonitor monitor(std::make_unique<StubImpl>(calls));
        monitor.useFakeImpl(c.count);
        // Listed without a launch.
        const auto devices = monitor.getDeviceList(0x5A1D, 0x9E06);
        ASSERT_EQ(devices.size(), static_cast<size_t>(c.expected)) << c.count;
        for (int i = 0; i < c.expected; ++i)
            EXPECT_EQ(devices[i], DeviceDesc("Fake" + std::to_string(i), 0x5A1D, 0x9E06, 0));
    }

    DeviceMonitor monitor(std::make_unique<StubImpl>(calls));
    monitor.useFakeImpl(2);
    EXPECT_TRUE(monitor.addDeviceFilter(0x5A1D, 0x9E06));
    // Launching again after a stop must not trip over the first launch's thread.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(monitor.launch());
        monitor.stop();
    }
    // useFakeImpl replaced the stub, so none of the three launches reached it.
    EXPECT_EQ(calls.launches, 0); // the stub is gone
}

} // namespace
} // namespace vexa
