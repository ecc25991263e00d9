/*
 * Declares every key the daemon reads in one table: path, kind, default text and, for numbers, the
 * lowest and highest value. The table is built once by buildKeys and shared through keys(). The
 * constructor registers it before any getter can run, so every instance looks up the same keys.
 * Getters hold no state: each names its key and calls the base reader for that key's kind. For
 * fields of a scheduler_config element, chosen by subclass, the readers are listIntOf and
 * listBoolOf.
 */
#include "service/src/core/ServiceConfigParser.h"

#include <climits>

namespace vexa {

namespace {

// Name of the list key, shared by every per-subclass getter. The table declares the list under
// this same text and its fields under "scheduler_config[].", so a rename has to change both.
const char* const kSchedulerConfig = "scheduler_config";

// INT_MAX held as a double, so one constant bounds both the integer keys and the real key, whose
// range runs from -kMaxInt to kMaxInt. Integer keys that accept negatives use INT_MIN as their
// lower bound instead.
constexpr double kMaxInt = INT_MAX;

// Returns the whole table in declaration order, with the service's own sections first and the
// shared log-level keys last. It is called only from keys(), whose static keeps the result. Every
// default is written as text, the same form a value takes in a file.
std::vector<ConfigKey> buildKeys()
{
    using K = ConfigKey;
    // A key with INT_MIN as its lower bound accepts negatives, and where its comment gives them a
    // meaning, that is what they mean. max_graph_per_device runs from 1 to 2, the two slots a
    // DeviceItem holds. The hexId keys keep their ids as text, which only their getters parse. The
    // "scheduler_config[]." fields are read per subclass through the list key declared just before
    // them. The onOff keys are read by switchOf, the boolean keys by boolOf.
    std::vector<ConfigKey> keys = {
        K::integer("service_settings.alloc_graph_timeout", "12", 0, kMaxInt),
        // 0: no wait.
        K::integer("service_settings.common_timeout", "1", 0, kMaxInt),
        // 4 is silent.
        K::integer("service_settings.daxrt_log_level", "4", 0, 4),
        // Below 0: wait as long as it takes.
        K::integer("service_settings.selvane_boot_timeout_sec", "10", INT_MIN, kMaxInt),
        K::boolean("service_settings.restart_terminated_selvane", "true"),
        // Below 0: never leave for want of clients.
        K::integer("service_settings.wait_seconds_before_exit", "-1", INT_MIN, kMaxInt),
        // The stop's own wait for graphs to leave the devices (10 s), and 5 more.
        K::integer("service_settings.stop_timeout_sec", "15", 1, kMaxInt),
        // An open takes a second or two; a failing one is tried twice, 1 s apart.
        K::integer("service_settings.device_open_timeout_sec", "10", 1, kMaxInt),
        // 0 or below: no limit.
        K::integer("service_settings.client_max_task_number", "0", INT_MIN, kMaxInt),
        K::integer("service_settings.server_max_task_number", "300", INT_MIN, kMaxInt),
        K::integer("service_settings.max_graph_number", "0", INT_MIN, kMaxInt),
        K::integer("service_settings.max_cached_graph_number", "4", 1, kMaxInt),
        // 0 and 1: one task in flight.
        K::integer("service_settings.max_inference_number", "4", 0, kMaxInt),
        K::choiceAnyCase("service_settings.task_scheduler", "polling", "polling|fcfs"),
        // 0: no updates.
        K::integer("service_settings.update_thermal_interval", "2000", 0, kMaxInt),
        K::integer("service_settings.update_timetaken_interval", "1000", 0, kMaxInt),
        K::boolean("service_settings.enable_async_dma", "true"),
        K::integer("service_settings.max_clients", "1024", 1, kMaxInt),
        K::integer("service_settings.max_clients_per_connection", "64", 1, kMaxInt),
        K::integer("service_settings.max_status_queries_per_connection", "8", 1, kMaxInt),
        K::hexId("device_settings.device_vid", "0x5a1d"),
        K::hexId("device_settings.device_pid", "0x9e06"),
        K::list("scheduler_config"),
        K::integer("scheduler_config[].subclass", "0", INT_MIN, kMaxInt),
        K::integer("scheduler_config[].device_schedule_interval", "5000", 1, kMaxInt),
        K::integer("scheduler_config[].max_graph_per_device", "1", 1, 2),
        K::integer("scheduler_config[].max_task_number_switch_out", "20", 0, kMaxInt),
        K::integer("scheduler_config[].max_cycle_switch_out", "3", 0, kMaxInt),
        K::integer("scheduler_config[].stream_device_number", "0", 0, kMaxInt),
        K::integer("scheduler_config[].bypass_device_number", "0", 0, kMaxInt),
        K::integer("scheduler_config[].sgad_device_number", "0", 0, kMaxInt),
        K::integer("scheduler_config[].vm_device_reserved", "0", 0, kMaxInt),
        K::boolean("scheduler_config[].use_sgad_by_default", "false"),
        K::map("scheduler_config[].graph_tag_map"),
        K::boolean("fake_device_settings.enable_fake_device", "false"),
        K::integer("fake_device_settings.fake_device_number", "3", 0, kMaxInt),
        K::integer("fake_device_settings.alloc_graph_latency", "5", 0, kMaxInt),
        K::integer("fake_device_settings.load_tensor_latency", "5", 0, kMaxInt),
        K::integer("fake_device_settings.get_result_latency", "10", 0, kMaxInt),
        // 0 or less: every delay is the mean.
        K::real("fake_device_settings.latency_distribution_stddev", "1.0", -kMaxInt, kMaxInt),
        K::integer("fake_device_settings.queue_capacity", "10", 1, kMaxInt),
        K::integer("fake_device_settings.wait_timeout", "5000", 1, kMaxInt),
        K::boolean("debug_settings.debug_service", "true"),
        K::boolean("debug_settings.enable_tracer", "false"),
        K::choice("debug_settings.graph_identity", "hash", "hash|name"),
        K::choice("debug_settings.tensor_container", "default", "default|system"),
        K::onOff("debug_settings.debug_process.client_manager", "off"),
        K::onOff("debug_settings.debug_process.device", "off"),
        K::onOff("debug_settings.debug_process.device_manager", "off"),
        K::onOff("debug_settings.debug_process.device_scheduler", "off"),
        K::onOff("debug_settings.debug_process.device_work_thread", "off"),
        K::onOff("debug_settings.debug_process.change_operation", "off"),
        K::onOff("debug_settings.debug_process.graph_manager", "off"),
        K::onOff("debug_settings.debug_process.graph_mapper", "off"),
        K::onOff("debug_settings.debug_process.task_manager", "off"),
        K::onOff("debug_settings.debug_process.task_scheduler", "off"),
        K::onOff("debug_settings.debug_process.message_dispatcher", "off"),
        K::onOff("debug_settings.debug_process.result_dispatcher", "off"),
        K::onOff("debug_settings.debug_process.info_printer", "off"),
        K::integer("debug_settings.info_printer.print_interval", "5000", 1, kMaxInt),
        K::integer("debug_settings.info_printer.fps_buffer", "10000", 1, kMaxInt),
        K::integer("debug_settings.info_printer.utilize_buffer", "5000", 1, kMaxInt),
        K::onOff("debug_settings.info_printer.client_fps", "off"),
        K::onOff("debug_settings.info_printer.device_fps", "off"),
        K::onOff("debug_settings.info_printer.device_utilization", "off"),
        K::onOff("debug_settings.info_printer.graph_fps", "off"),
        K::onOff("debug_settings.info_printer.service_fps", "off"),
        K::onOff("debug_settings.info_printer.memory_usage", "off"),
        K::choice("debug_settings.info_printer.client_snapshot_mode", "none", "none|base"),
        K::choice("debug_settings.info_printer.graph_snapshot_mode", "none", "none|base"),
        K::choice("debug_settings.info_printer.task_snapshot_mode", "none", "none|base"),
        K::choiceAnyCase("debug_settings.info_printer.device_snapshot_mode", "none", "none|base|full"),
        // Any text but "table" is the list layout.
        K::text("debug_settings.info_printer.device_snapshot_style", "table"),
        K::text("security_settings.user_group", "users"),
        // 0 or below: no bound.
        K::integer("security_settings.memory_budget_mb", "1024", INT_MIN, kMaxInt),
        // 0 or below: the whole budget.
        K::integer("security_settings.memory_share_per_user_mb", "512", INT_MIN, kMaxInt),
        // 0 or below: no limit.
        K::integer("security_settings.connections_per_user", "256", INT_MIN, kMaxInt),
        // 0 or below: no limit.
        K::integer("security_settings.clients_per_user", "256", INT_MIN, kMaxInt),
    };
    // The log-level keys come from a shared helper and go after the service's own, so one table
    // serves both.
    keys.insert(keys.end(), logLevelKeys().begin(), logLevelKeys().end());
    return keys;
}

} // namespace

const std::vector<ConfigKey>& ServiceConfigParser::keys()
{
    // A function-local static is built on the first call, only once even when threads call at the
    // same time, and lives until the program ends. Every caller gets a reference to that one
    // vector.
    static const std::vector<ConfigKey> table = buildKeys();
    return table;
}

ServiceConfigParser::ServiceConfigParser()
{
    // Registers the address of the static table, which stays valid for every instance, including
    // instances that tests derive.
    setKeyTable(&keys());
}

ConfigParser::LayeredFiles ServiceConfigParser::appendServiceConfigFiles(
    const std::vector<std::string>& commandLineFiles)
{
    // Both file names are fixed here; rooting and layering them is left to the base's
    // appendLayeredConfigFiles.
    return appendLayeredConfigFiles("/config/vexa_service.config", "/.vexa_service.config",
                             commandLineFiles);
}

// service_settings
int ServiceConfigParser::getAllocGraphTimeout() const { return intOf("service_settings.alloc_graph_timeout"); }
// Table default 1, accepted from 0 up to INT_MAX.
int ServiceConfigParser::getCommonTimeout() const { return intOf("service_settings.common_timeout"); }
// Table default 4, range 0 to 4.
int ServiceConfigParser::getDaxrtLogLevel() const { return intOf("service_settings.daxrt_log_level"); }
// Table default 10; the INT_MIN lower bound lets negative values reach the caller.
int ServiceConfigParser::getSelvaneBootTimeoutSec() const { return intOf("service_settings.selvane_boot_timeout_sec"); }
bool ServiceConfigParser::getRestartTerminatedSelvane() const { return boolOf("service_settings.restart_terminated_selvane"); }
// Table default -1, so with no configured value the daemon does not leave for want of clients.
int ServiceConfigParser::getWaitSecondsBeforeExit() const { return intOf("service_settings.wait_seconds_before_exit"); }
// Table default 15, lowest 1.
int ServiceConfigParser::getStopTimeoutSec() const { return intOf("service_settings.stop_timeout_sec"); }
int ServiceConfigParser::getDeviceOpenTimeoutSec() const
{
    // Table default 10, lowest 1.
    return intOf("service_settings.device_open_timeout_sec");
}
// Table default 0, which by the table's rule sets no limit.
int ServiceConfigParser::getClientMaxTaskNumber() const { return intOf("service_settings.client_max_task_number"); }
// Table default 300, range from INT_MIN.
int ServiceConfigParser::getServerMaxTaskNumber() const { return intOf("service_settings.server_max_task_number"); }
// Table default 0, range from INT_MIN.
int ServiceConfigParser::getMaxGraphNumber() const { return intOf("service_settings.max_graph_number"); }
// Table default 4, lowest 1.
int ServiceConfigParser::getMaxCachedGraphNumber() const { return intOf("service_settings.max_cached_graph_number"); }
// Table default 4, lowest 0.
int ServiceConfigParser::getMaxInferenceNumber() const { return intOf("service_settings.max_inference_number"); }
// Text, either "polling" or "fcfs"; the default is "polling".
std::string ServiceConfigParser::getTaskScheduler() const { return textOf("service_settings.task_scheduler"); }
// Table default 2000, lowest 0.
int ServiceConfigParser::getUpdateThermalInterval() const { return intOf("service_settings.update_thermal_interval"); }
// Table default 1000, lowest 0.
int ServiceConfigParser::getUpdateTimetakenInterval() const { return intOf("service_settings.update_timetaken_interval"); }
// Table default true.
bool ServiceConfigParser::getEnableAsyncDma() const { return boolOf("service_settings.enable_async_dma"); }
// Table default 1024, lowest 1.
int ServiceConfigParser::getMaxClients() const { return intOf("service_settings.max_clients"); }
int ServiceConfigParser::getMaxClientsPerConnection() const
{
    // Table default 64, lowest 1.
    return intOf("service_settings.max_clients_per_connection");
}
int ServiceConfigParser::getMaxStatusQueriesPerConnection() const
{
    // Table default 8, lowest 1.
    return intOf("service_settings.max_status_queries_per_connection");
}

// device_settings
int ServiceConfigParser::getDeviceVid() const { return parseHexId(textOf("device_settings.device_vid")); }
// Both ids pass through parseHexId, defaults included, so a malformed configured text gives 0
// rather than the default.
int ServiceConfigParser::getDevicePid() const { return parseHexId(textOf("device_settings.device_pid")); }

// scheduler_config
int ServiceConfigParser::getDeviceScheduleInterval(int subclass) const
{
    // Reads the field from the scheduler_config list for the given subclass. Table default 5000,
    // lowest 1.
    return listIntOf(kSchedulerConfig, "device_schedule_interval", subclass);
}
int ServiceConfigParser::getMaxGraphPerDevice(int subclass) const
{
    // Table range 1 to 2, default 1.
    return listIntOf(kSchedulerConfig, "max_graph_per_device", subclass);
}
int ServiceConfigParser::getMaxTaskNumberSwitchOut(int subclass) const
{
    // Table default 20, lowest 0.
    return listIntOf(kSchedulerConfig, "max_task_number_switch_out", subclass);
}
int ServiceConfigParser::getMaxCycleSwitchOut(int subclass) const
{
    // Table default 3, lowest 0.
    return listIntOf(kSchedulerConfig, "max_cycle_switch_out", subclass);
}
int64_t ServiceConfigParser::getStreamDeviceNumber(int subclass) const
{
    // This field and the next three (bypass, sgad and vm reserved) default to 0 and accept 0 up to
    // INT_MAX.
    return listIntOf(kSchedulerConfig, "stream_device_number", subclass);
}
int64_t ServiceConfigParser::getBypassDeviceNumber(int subclass) const
{
    return listIntOf(kSchedulerConfig, "bypass_device_number", subclass);
}
int64_t ServiceConfigParser::getSgadDeviceNumber(int subclass) const
{
    return listIntOf(kSchedulerConfig, "sgad_device_number", subclass);
}
int64_t ServiceConfigParser::getVmDeviceReserved(int subclass) const
{
    return listIntOf(kSchedulerConfig, "vm_device_reserved", subclass);
}
bool ServiceConfigParser::getUseSgadByDefault(int subclass) const
{
    // Table default false.
    return listBoolOf(kSchedulerConfig, "use_sgad_by_default", subclass);
}
bool ServiceConfigParser::getGraphTagMap(int subclass, TagMap& map) const
{
    // map is filled only through the base's tag-map reader, for the same list and subclass, and
    // the returned bool is that reader's result.
    return parseTagMapFromConfigListWithSubclass(kSchedulerConfig, "graph_tag_map", subclass, map);
}

// fake_device_settings
bool ServiceConfigParser::getEnableFakeDevice() const { return boolOf("fake_device_settings.enable_fake_device"); }
// Table default 3, lowest 0.
int ServiceConfigParser::getFakeDeviceNumber() const { return intOf("fake_device_settings.fake_device_number"); }
// This latency and the next two default to 5, 5 and 10, each accepted from 0 up.
int ServiceConfigParser::getFakeAllocGraphLatency() const { return intOf("fake_device_settings.alloc_graph_latency"); }
int ServiceConfigParser::getFakeLoadTensorLatency() const { return intOf("fake_device_settings.load_tensor_latency"); }
int ServiceConfigParser::getFakeGetResultLatency() const { return intOf("fake_device_settings.get_result_latency"); }
// Read through doubleOf, the only real key; table default 1.0, range -INT_MAX to INT_MAX.
double ServiceConfigParser::getFakeLatencyDistributionStddev() const { return doubleOf("fake_device_settings.latency_distribution_stddev"); }
// Table default 10, lowest 1.
int ServiceConfigParser::getFakeQueueCapacity() const { return intOf("fake_device_settings.queue_capacity"); }
// Table default 5000, lowest 1.
int ServiceConfigParser::getFakeWaitTimeout() const { return intOf("fake_device_settings.wait_timeout"); }

// debug_settings
bool ServiceConfigParser::getDebugService() const { return boolOf("debug_settings.debug_service"); }
// Table default false, while debug_service just above it defaults to true.
bool ServiceConfigParser::getEnableTracer() const { return boolOf("debug_settings.enable_tracer"); }
// Text, either "hash" or "name"; the default is "hash".
std::string ServiceConfigParser::getGraphIdentity() const { return textOf("debug_settings.graph_identity"); }
// Text, either "default" or "system"; the default is "default".
std::string ServiceConfigParser::getTensorContainer() const { return textOf("debug_settings.tensor_container"); }
// Each debug_process key is an onOff key read by switchOf, and every one of them defaults to off.
bool ServiceConfigParser::getDebugProcessClientManager() const { return switchOf("debug_settings.debug_process.client_manager"); }
bool ServiceConfigParser::getDebugProcessDevice() const { return switchOf("debug_settings.debug_process.device"); }
bool ServiceConfigParser::getDebugProcessDeviceManager() const { return switchOf("debug_settings.debug_process.device_manager"); }
bool ServiceConfigParser::getDebugProcessDeviceScheduler() const { return switchOf("debug_settings.debug_process.device_scheduler"); }
bool ServiceConfigParser::getDebugProcessDeviceWorkThread() const { return switchOf("debug_settings.debug_process.device_work_thread"); }
bool ServiceConfigParser::getDebugProcessChangeOperation() const { return switchOf("debug_settings.debug_process.change_operation"); }
bool ServiceConfigParser::getDebugProcessGraphManager() const { return switchOf("debug_settings.debug_process.graph_manager"); }
bool ServiceConfigParser::getDebugProcessGraphMapper() const { return switchOf("debug_settings.debug_process.graph_mapper"); }
bool ServiceConfigParser::getDebugProcessTaskManager() const { return switchOf("debug_settings.debug_process.task_manager"); }
bool ServiceConfigParser::getDebugProcessTaskScheduler() const { return switchOf("debug_settings.debug_process.task_scheduler"); }
bool ServiceConfigParser::getDebugProcessMessageDispatcher() const { return switchOf("debug_settings.debug_process.message_dispatcher"); }
bool ServiceConfigParser::getDebugProcessResultDispatcher() const { return switchOf("debug_settings.debug_process.result_dispatcher"); }
bool ServiceConfigParser::getDebugProcessInfoPrinter() const { return switchOf("debug_settings.debug_process.info_printer"); }
// Table default 5000, lowest 1.
int ServiceConfigParser::getPrintInterval() const { return intOf("debug_settings.info_printer.print_interval"); }
// Table default 10000, lowest 1.
int ServiceConfigParser::getFpsBuffer() const { return intOf("debug_settings.info_printer.fps_buffer"); }
// Table default 5000, lowest 1.
int ServiceConfigParser::getUtilizeBuffer() const { return intOf("debug_settings.info_printer.utilize_buffer"); }
// This switch and the five print switches after it all default to off.
bool ServiceConfigParser::getPrintClientFps() const { return switchOf("debug_settings.info_printer.client_fps"); }
bool ServiceConfigParser::getPrintDeviceFps() const { return switchOf("debug_settings.info_printer.device_fps"); }
bool ServiceConfigParser::getPrintDeviceUtilization() const { return switchOf("debug_settings.info_printer.device_utilization"); }
bool ServiceConfigParser::getPrintGraphFps() const { return switchOf("debug_settings.info_printer.graph_fps"); }
bool ServiceConfigParser::getPrintServiceFps() const { return switchOf("debug_settings.info_printer.service_fps"); }
bool ServiceConfigParser::getPrintMemoryUsage() const { return switchOf("debug_settings.info_printer.memory_usage"); }
// This mode and the next two take "none" or "base"; each defaults to "none".
std::string ServiceConfigParser::getClientSnapshotMode() const { return textOf("debug_settings.info_printer.client_snapshot_mode"); }
std::string ServiceConfigParser::getGraphSnapshotMode() const { return textOf("debug_settings.info_printer.graph_snapshot_mode"); }
std::string ServiceConfigParser::getTaskSnapshotMode() const { return textOf("debug_settings.info_printer.task_snapshot_mode"); }
// Adds "full" to the choices the other modes take; the default is "none".
std::string ServiceConfigParser::getDeviceSnapshotMode() const { return textOf("debug_settings.info_printer.device_snapshot_mode"); }
// Any text is accepted; the default is "table".
std::string ServiceConfigParser::getDeviceSnapshotStyle() const { return textOf("debug_settings.info_printer.device_snapshot_style"); }

// security_settings
std::string ServiceConfigParser::getUserGroup() const { return getDefault("security_settings.user_group", keyOf("security_settings.user_group").defaultText); }
// Table default 1024, range from INT_MIN.
int ServiceConfigParser::getMemoryBudgetMb() const { return intOf("security_settings.memory_budget_mb"); }
// Table default 512, range from INT_MIN.
int ServiceConfigParser::getMemorySharePerUserMb() const { return intOf("security_settings.memory_share_per_user_mb"); }
// Table default 256, range from INT_MIN.
int ServiceConfigParser::getConnectionsPerUser() const { return intOf("security_settings.connections_per_user"); }
// Table default 256, range from INT_MIN.
int ServiceConfigParser::getClientsPerUser() const { return intOf("security_settings.clients_per_user"); }

} // namespace vexa
