#pragma once

#include "utils/ConfigParser.h"
#include "utils/Singleton.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

// The daemon's configuration: one getter per key, each with its built-in default.
// Filled by the start-up thread before any component is built; afterwards only
// read, from any thread, without a lock. Nothing is cached: every call looks up anew.
class ServiceConfigParser : public ConfigParser, public Singleton<ServiceConfigParser> {
public:
    // Every key the daemon reads, with its kind, default and range.
    static const std::vector<ConfigKey>& keys();

    // The install directory's file (a missing one is reported), the per-user file,
    // then the --config-file files in command-line order.
    LayeredFiles appendServiceConfigFiles(const std::vector<std::string>& commandLineFiles);

    // service_settings
    int getAllocGraphTimeout() const;
    int getCommonTimeout() const;
    int getDaxrtLogLevel() const;
    int getSelvaneBootTimeoutSec() const;
    bool getRestartTerminatedSelvane() const;
    int getWaitSecondsBeforeExit() const;
    int getStopTimeoutSec() const;
    // How long a start or a group waits for its devices' opens.
    int getDeviceOpenTimeoutSec() const;
    int getClientMaxTaskNumber() const;
    int getServerMaxTaskNumber() const;
    int getMaxGraphNumber() const;
    int getMaxCachedGraphNumber() const;
    int getMaxInferenceNumber() const;
    std::string getTaskScheduler() const;
    int getUpdateThermalInterval() const;
    int getUpdateTimetakenInterval() const;
    bool getEnableAsyncDma() const;
    // Live clients in all and per connection, and status queries in flight per
    // connection; a value below 1 is read as 1.
    int getMaxClients() const;
    int getMaxClientsPerConnection() const;
    int getMaxStatusQueriesPerConnection() const;

    // device_settings: hexadecimal texts; 0 when the text holds no valid id.
    int getDeviceVid() const;
    int getDevicePid() const;

    // scheduler_config, per device class (the USB interface subclass).
    int getDeviceScheduleInterval(int subclass) const;
    int getMaxGraphPerDevice(int subclass) const;
    int getMaxTaskNumberSwitchOut(int subclass) const;
    int getMaxCycleSwitchOut(int subclass) const;
    int64_t getStreamDeviceNumber(int subclass) const;
    int64_t getBypassDeviceNumber(int subclass) const;
    int64_t getSgadDeviceNumber(int subclass) const;
    int64_t getVmDeviceReserved(int subclass) const;
    bool getUseSgadByDefault(int subclass) const;
    bool getGraphTagMap(int subclass, TagMap& map) const;

    // fake_device_settings
    bool getEnableFakeDevice() const;
    int getFakeDeviceNumber() const;
    int getFakeAllocGraphLatency() const;
    int getFakeLoadTensorLatency() const;
    int getFakeGetResultLatency() const;
    double getFakeLatencyDistributionStddev() const;
    int getFakeQueueCapacity() const;
    int getFakeWaitTimeout() const;

    // debug_settings
    bool getDebugService() const;
    bool getEnableTracer() const;
    std::string getGraphIdentity() const;
    std::string getTensorContainer() const;
    bool getDebugProcessClientManager() const;
    bool getDebugProcessDevice() const;
    bool getDebugProcessDeviceManager() const;
    bool getDebugProcessDeviceScheduler() const;
    bool getDebugProcessDeviceWorkThread() const;
    bool getDebugProcessChangeOperation() const;
    bool getDebugProcessGraphManager() const;
    bool getDebugProcessGraphMapper() const;
    bool getDebugProcessTaskManager() const;
    bool getDebugProcessTaskScheduler() const;
    bool getDebugProcessMessageDispatcher() const;
    bool getDebugProcessResultDispatcher() const;
    bool getDebugProcessInfoPrinter() const;
    int getPrintInterval() const;
    int getFpsBuffer() const;
    int getUtilizeBuffer() const;
    bool getPrintClientFps() const;
    bool getPrintDeviceFps() const;
    bool getPrintDeviceUtilization() const;
    bool getPrintGraphFps() const;
    bool getPrintServiceFps() const;
    bool getPrintMemoryUsage() const;
    std::string getClientSnapshotMode() const;
    std::string getGraphSnapshotMode() const;
    std::string getTaskSnapshotMode() const;
    std::string getDeviceSnapshotMode() const;
    std::string getDeviceSnapshotStyle() const;

    // security_settings, from the install directory's file alone.
    std::string getUserGroup() const;
    // security_settings, layered as the other keys: what the clients may make the daemon
    // hold at its sockets (MiB in all, MiB per peer user) and connections per peer user.
    int getMemoryBudgetMb() const;
    int getMemorySharePerUserMb() const;
    int getConnectionsPerUser() const;
    // Registered clients one peer user may hold (root's are not counted); 0 or below: no limit.
    int getClientsPerUser() const;

protected:
    // The daemon has exactly one, through getInstance(); tests derive to get their own.
    ServiceConfigParser();

private:
    friend class Singleton<ServiceConfigParser>;
};

} // namespace vexa
