#pragma once

namespace vexa {

class DeviceManagerCreatorPort;
class ResultDispatcherPort;
class TaskManagerPort;

// Where a work thread, its slave workers and the operations run on it report to.
// The daemon hands in its singletons; tests their own. None is owned; each must
// outlive the work thread.
struct WorkerPorts {
    TaskManagerPort* taskManager = nullptr;
    ResultDispatcherPort* resultDispatcher = nullptr;
    DeviceManagerCreatorPort* deviceManagerCreator = nullptr;
};

} // namespace vexa
