#include "service/src/core/ServiceConfigParser.h"

#include <algorithm>

namespace vexa {

namespace {
const char* const kSchedulerConfig = "scheduler_config";
} // namespace

std::vector<std::string> ServiceConfigParser::appendServiceConfigFiles(
    const std::vector<std::string>& commandLineFiles)
{
    return appendLayeredConfigFiles("/config/vexa_service.config", "/.vexa_service.config",
                             commandLineFiles);
}

// service_settings
int ServiceConfigParser::getAllocGraphTimeout() const { return get("service_settings.alloc_graph_timeout", 12); }
int ServiceConfigParser::getCommonTimeout() const { return get("service_settings.common_timeout", 1); }
int ServiceConfigParser::getDaxrtLogLevel() const { return get("service_settings.daxrt_log_level", 4); }
int ServiceConfigParser::getSelvaneBootTimeoutSec() const { return get("service_settings.selvane_boot_timeout_sec", 10); }
bool ServiceConfigParser::getRestartTerminatedSelvane() const { return get("service_settings.restart_terminated_selvane", true); }
int ServiceConfigParser::getWaitSecondsBeforeExit() const { return get("service_settings.wait_seconds_before_exit", -1); }
int ServiceConfigParser::getClientMaxTaskNumber() const { return get("service_settings.client_max_task_number", 0); }
int ServiceConfigParser::getServerMaxTaskNumber() const { return get("service_settings.server_max_task_number", 300); }
int ServiceConfigParser::getMaxGraphNumber() const { return get("service_settings.max_graph_number", 0); }
int ServiceConfigParser::getMaxCachedGraphNumber() const { return get("service_settings.max_cached_graph_number", 4); }
int ServiceConfigParser::getMaxInferenceNumber() const { return get("service_settings.max_inference_number", 4); }
std::string ServiceConfigParser::getTaskScheduler() const { return get("service_settings.task_scheduler", "polling"); }
int ServiceConfigParser::getUpdateThermalInterval() const { return get("service_settings.update_thermal_interval", 2000); }
int ServiceConfigParser::getUpdateTimetakenInterval() const { return get("service_settings.update_timetaken_interval", 1000); }
bool ServiceConfigParser::getEnableAsyncDma() const { return get("service_settings.enable_async_dma", true); }
int ServiceConfigParser::getMaxClients() const { return std::max(get("service_settings.max_clients", 1024), 1); }
int ServiceConfigParser::getMaxClientsPerConnection() const
{
    return std::max(get("service_settings.max_clients_per_connection", 64), 1);
}
int ServiceConfigParser::getMaxStatusQueriesPerConnection() const
{
    return std::max(get("service_settings.max_status_queries_per_connection", 8), 1);
}

// device_settings
int ServiceConfigParser::getDeviceVid() const { return parseHexId(get("device_settings.device_vid", "0x5a1d")); }
int ServiceConfigParser::getDevicePid() const { return parseHexId(get("device_settings.device_pid", "0x9e06")); }

// scheduler_config
int ServiceConfigParser::getDeviceScheduleInterval(int subclass) const
{
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "device_schedule_interval", subclass, 5000);
}
int ServiceConfigParser::getMaxGraphPerDevice(int subclass) const
{
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "max_graph_per_device", subclass, 1);
}
int ServiceConfigParser::getMaxTaskNumberSwitchOut(int subclass) const
{
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "max_task_number_switch_out", subclass, 20);
}
int ServiceConfigParser::getMaxCycleSwitchOut(int subclass) const
{
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "max_cycle_switch_out", subclass, 3);
}
int64_t ServiceConfigParser::getStreamDeviceNumber(int subclass) const
{
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "stream_device_number", subclass, 0);
}
int64_t ServiceConfigParser::getBypassDeviceNumber(int subclass) const
{
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "bypass_device_number", subclass, 0);
}
int64_t ServiceConfigParser::getSgadDeviceNumber(int subclass) const
{
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "sgad_device_number", subclass, 0);
}
int64_t ServiceConfigParser::getVmDeviceReserved(int subclass) const
{
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "vm_device_reserved", subclass, 0);
}
bool ServiceConfigParser::getUseSgadByDefault(int subclass) const
{
    return parseBooleanFromConfigListWithSubclass(kSchedulerConfig, "use_sgad_by_default", subclass, false);
}
bool ServiceConfigParser::getGraphTagMap(int subclass, TagMap& map) const
{
    return parseTagMapFromConfigListWithSubclass(kSchedulerConfig, "graph_tag_map", subclass, map);
}

// fake_device_settings
bool ServiceConfigParser::getEnableFakeDevice() const { return get("fake_device_settings.enable_fake_device", false); }
int ServiceConfigParser::getFakeDeviceNumber() const { return get("fake_device_settings.fake_device_number", 3); }
int ServiceConfigParser::getFakeAllocGraphLatency() const { return get("fake_device_settings.alloc_graph_latency", 5); }
int ServiceConfigParser::getFakeLoadTensorLatency() const { return get("fake_device_settings.load_tensor_latency", 5); }
int ServiceConfigParser::getFakeGetResultLatency() const { return get("fake_device_settings.get_result_latency", 10); }
double ServiceConfigParser::getFakeLatencyDistributionStddev() const { return get("fake_device_settings.latency_distribution_stddev", 1.0); }
int ServiceConfigParser::getFakeQueueCapacity() const { return get("fake_device_settings.queue_capacity", 10); }
int ServiceConfigParser::getFakeWaitTimeout() const { return get("fake_device_settings.wait_timeout", 5000); }

// debug_settings
bool ServiceConfigParser::getDebugService() const { return get("debug_settings.debug_service", true); }
bool ServiceConfigParser::getEnableTracer() const { return get("debug_settings.enable_tracer", false); }
std::string ServiceConfigParser::getGraphIdentity() const { return get("debug_settings.graph_identity", "hash"); }
std::string ServiceConfigParser::getTensorContainer() const { return get("debug_settings.tensor_container", "default"); }
bool ServiceConfigParser::getDebugProcessClientManager() const { return isOn("debug_settings.debug_process.client_manager", "off"); }
bool ServiceConfigParser::getDebugProcessDevice() const { return isOn("debug_settings.debug_process.device", "off"); }
bool ServiceConfigParser::getDebugProcessDeviceManager() const { return isOn("debug_settings.debug_process.device_manager", "off"); }
bool ServiceConfigParser::getDebugProcessDeviceScheduler() const { return isOn("debug_settings.debug_process.device_scheduler", "off"); }
bool ServiceConfigParser::getDebugProcessDeviceWorkThread() const { return isOn("debug_settings.debug_process.device_work_thread", "off"); }
bool ServiceConfigParser::getDebugProcessChangeOperation() const { return isOn("debug_settings.debug_process.change_operation", "off"); }
bool ServiceConfigParser::getDebugProcessGraphManager() const { return isOn("debug_settings.debug_process.graph_manager", "off"); }
bool ServiceConfigParser::getDebugProcessGraphMapper() const { return isOn("debug_settings.debug_process.graph_mapper", "off"); }
bool ServiceConfigParser::getDebugProcessTaskManager() const { return isOn("debug_settings.debug_process.task_manager", "off"); }
bool ServiceConfigParser::getDebugProcessTaskScheduler() const { return isOn("debug_settings.debug_process.task_scheduler", "off"); }
bool ServiceConfigParser::getDebugProcessMessageDispatcher() const { return isOn("debug_settings.debug_process.message_dispatcher", "off"); }
bool ServiceConfigParser::getDebugProcessResultDispatcher() const { return isOn("debug_settings.debug_process.result_dispatcher", "off"); }
bool ServiceConfigParser::getDebugProcessInfoPrinter() const { return isOn("debug_settings.debug_process.info_printer", "off"); }
int ServiceConfigParser::getPrintInterval() const { return get("debug_settings.info_printer.print_interval", 5000); }
int ServiceConfigParser::getFpsBuffer() const { return get("debug_settings.info_printer.fps_buffer", 10000); }
int ServiceConfigParser::getUtilizeBuffer() const { return get("debug_settings.info_printer.utilize_buffer", 5000); }
bool ServiceConfigParser::getPrintClientFps() const { return isOn("debug_settings.info_printer.client_fps", "off"); }
bool ServiceConfigParser::getPrintDeviceFps() const { return isOn("debug_settings.info_printer.device_fps", "off"); }
bool ServiceConfigParser::getPrintDeviceUtilization() const { return isOn("debug_settings.info_printer.device_utilization", "off"); }
bool ServiceConfigParser::getPrintGraphFps() const { return isOn("debug_settings.info_printer.graph_fps", "off"); }
bool ServiceConfigParser::getPrintServiceFps() const { return isOn("debug_settings.info_printer.service_fps", "off"); }
bool ServiceConfigParser::getPrintMemoryUsage() const { return isOn("debug_settings.info_printer.memory_usage", "off"); }
std::string ServiceConfigParser::getClientSnapshotMode() const { return get("debug_settings.info_printer.client_snapshot_mode", "none"); }
std::string ServiceConfigParser::getGraphSnapshotMode() const { return get("debug_settings.info_printer.graph_snapshot_mode", "none"); }
std::string ServiceConfigParser::getTaskSnapshotMode() const { return get("debug_settings.info_printer.task_snapshot_mode", "none"); }
std::string ServiceConfigParser::getDeviceSnapshotMode() const { return get("debug_settings.info_printer.device_snapshot_mode", "none"); }
std::string ServiceConfigParser::getDeviceSnapshotStyle() const { return get("debug_settings.info_printer.device_snapshot_style", "table"); }

// security_settings
std::string ServiceConfigParser::getUserGroup() const { return getDefault("security_settings.user_group", "users"); }

} // namespace vexa
