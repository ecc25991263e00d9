/*
 * daxrt-vexa: the device-access library of the Vexa accelerators.
 *
 * This build is a software emulator with the C interface of the vendor's library:
 * the daemon and the boot tool link it as they would link the real one, and the
 * real one can replace it at link time. Emulated devices live in a sysfs-format
 * tree (daxrt/README.md gives the layout, the fault files and the graph format).
 *
 * Every call returns an int: DAX_OK (0) or one of the negative daxStatus_t codes.
 * Handles are opaque pointers; a handle must not be used after its destroy call,
 * and must not be destroyed while another thread is inside a call on it.
 * All calls may be made from any thread.
 */
#ifndef DAXRT_DAXRT_H
#define DAXRT_DAXRT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct daxDevice* daxDeviceHandle_t;
typedef struct daxGraph* daxGraphHandle_t;
typedef struct daxFifo* daxFifoHandle_t;

typedef enum {
    DAX_OK = 0,
    DAX_BUSY = -1,               /* device busy; a firmware load may be retried */
    DAX_ERROR = -2,              /* general or transfer failure; a firmware load may be retried */
    DAX_OUT_OF_MEMORY = -3,      /* device memory exhausted; the device itself is fine */
    DAX_DEVICE_NOT_FOUND = -4,   /* no such device, or not in the state the call needs */
    DAX_INVALID_PARAMETERS = -5, /* null or foreign handle, bad length, bad option value */
    DAX_TIMEOUT = -6,            /* the device did not answer in time */
    DAX_INVALID_DATA = -7,       /* malformed graph or firmware image, or another chip model's */
    DAX_NOT_ALLOCATED = -8,      /* graph or queue not allocated on a device yet */
    DAX_UNSUPPORTED_OPTION = -9, /* unknown option, or a read-only option written */
    DAX_DEVICE_IN_USE = -10,     /* the device is open (in this or another process) */
    DAX_DEVICE_GONE = -11,       /* the device was closed, reset, unplugged or vanished */
    DAX_HW_RESET_FAILED = -12,   /* platform init could not reset the devices */
    DAX_FILE_ERROR = -13         /* a file named in the call cannot be read */
} daxStatus_t;

/* Global options (daxGlobalSetOption; int values, length 4). */
typedef enum {
    DAX_RW_GLOBAL_LOG_LEVEL = 0,           /* 0 debug, 1 info, 2 warn, 3 error, 4 and above silent (default 4) */
    DAX_RW_GLOBAL_COMMON_TIMEOUT = 2,      /* seconds a queue read or write waits; 0 = no wait (default 1) */
    DAX_RW_GLOBAL_ALLOC_GRAPH_TIMEOUT = 4  /* seconds a graph allocation may take (default 12) */
} daxGlobalOption_t;

/* Graph options (daxGraphGetOption / daxGraphSetOption). The RO ones need an allocated graph. */
typedef enum {
    DAX_RO_GRAPH_TIME_TAKEN = 1001,               /* float array; its last two values are the start and
                                                     end (ms since open) of the latest inference */
    DAX_RO_GRAPH_INPUT_COUNT = 1002,              /* int */
    DAX_RO_GRAPH_OUTPUT_COUNT = 1003,             /* int */
    DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS = 1004, /* daxTensorDescriptor_t array */
    DAX_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS = 1005,
    DAX_RO_GRAPH_DEBUG_INFO = 1006,               /* bytes, up to the graph's debug-info size */
    DAX_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE = 1011,    /* uint32 bytes */
    DAX_RW_GRAPH_PIPELINE_DEPTH = 1110            /* int 1..8, before or after allocation (default 1) */
} daxGraphOption_t;

/* Device options (daxDeviceGetOption / daxDeviceSetOption). */
typedef enum {
    DAX_RO_DEVICE_THERMAL_STATS = 2000,           /* up to DAX_THERMAL_STATS_SIZE bytes of floats:
                                                     current, peak since open, level-1 and level-2 limits */
    DAX_RO_DEVICE_THERMAL_THROTTLING_LEVEL = 2001, /* int 0, 1 (>= 85 C) or 2 (>= 95 C) */
    DAX_RO_DEVICE_CURRENT_MEMORY_USED = 2003,     /* uint32 bytes: graphs plus queues */
    DAX_RO_DEVICE_MEMORY_SIZE = 2004,             /* uint32 bytes */
    DAX_RW_ENABLE_ASYNC_DMA = 2100                /* int 0 or 1 */
} daxDeviceOption_t;

#define DAX_THERMAL_STATS_SIZE 100

/* Kinds of daxGraphGetInfoSize. */
typedef enum {
    DAX_DEBUG_INFO_SIZE = 0,
    DAX_TIMETAKEN_SIZE = 1,
    DAX_THERMAL_SIZE = 2,
    DAX_NINTPUT_SIZE = 3, /* sum of the input tensors' sizes; count = number of inputs */
    DAX_NOUTPUT_SIZE = 4  /* sum of the output tensors' sizes; count = number of outputs */
} daxGraphInfoKind_t;

/* Host access of a queue (daxFifoCreate). */
typedef enum {
    DAX_FIFO_HOST_RO = 0, /* the device writes, the host reads: an output queue */
    DAX_FIFO_HOST_WO = 1  /* the host writes, the device reads: an input queue */
} daxFifoType_t;

typedef struct {
    uint32_t n;
    uint32_t c;
    uint32_t w;
    uint32_t h;
    uint32_t totalSize; /* bytes of one tensor: the element size of a queue built on it */
} daxTensorDescriptor_t;

/* Platform. */
int daxGlobalSetOption(int option, const void* data, unsigned int dataLength);
/* resetDevices 1: every booted device is reset to its unbooted state first. */
int daxPlatformInit(int resetDevices);
/* deviceName: "1.3-" or a boot name "1.3-kr7310" (bus, ".", port path, "-", chip model).
 * Checks the image, then the device leaves the bus and comes back booted at the same port. */
int daxDeviceLoadFirmwareWithPath(const char* deviceName, const char* firmwarePath);
/* Resets every booted device to its unbooted state. */
int daxDeviceResetAll(void);
int daxDeviceHWResetbyDeviceID(uint32_t deviceId);

/* Devices. */
int daxDeviceOpenBooted(daxDeviceHandle_t* device, const char* deviceName);
int daxDeviceGetId(daxDeviceHandle_t device, uint32_t* deviceId);
int daxDeviceGetOption(daxDeviceHandle_t device, int option, void* data, unsigned int* dataLength);
int daxDeviceSetOption(daxDeviceHandle_t device, int option, const void* data, unsigned int dataLength);
/* Resets the device to its unbooted state; the handle is gone afterwards (only close and destroy). */
int daxDeviceHWReset(daxDeviceHandle_t device);
/* Tells the library that the device left the bus; calls on it fail with DAX_DEVICE_GONE. */
int daxDeviceUnplugged(daxDeviceHandle_t device);
int daxDeviceClose(daxDeviceHandle_t device);
int daxDeviceDestroy(daxDeviceHandle_t* device);

/* Graphs. */
int daxGraphGetInfoSize(const void* graphData, uint32_t graphSize, int kind, int* size, int* count);
int daxGraphCreate(const char* name, daxGraphHandle_t* graph);
int daxGraphSetOption(daxGraphHandle_t graph, int option, const void* data, unsigned int dataLength);
/* *dataLength in: buffer size; out: bytes written (a short buffer gets the first part). */
int daxGraphGetOption(daxGraphHandle_t graph, int option, void* data, unsigned int* dataLength);
int daxGraphAllocate(daxDeviceHandle_t device, daxGraphHandle_t graph, const void* graphData,
                     uint32_t graphSize);
/* Takes the oldest written element of inFifos[0] and puts the result into outFifos[0]. */
int daxGraphQueueInference(daxGraphHandle_t graph, daxFifoHandle_t* inFifos, unsigned int inCount,
                           daxFifoHandle_t* outFifos, unsigned int outCount);
int daxGraphDestroy(daxGraphHandle_t* graph);

/* Queues. */
int daxFifoCreate(const char* name, int hostAccess, daxFifoHandle_t* fifo);
int daxFifoAllocate(daxFifoHandle_t fifo, daxDeviceHandle_t device, const daxTensorDescriptor_t* tensor,
                    unsigned int numElements);
/* *dataLength must be the element size; waits up to the common time-out for room. */
int daxFifoWriteElem(daxFifoHandle_t fifo, const void* data, unsigned int* dataLength, uint64_t userValue);
/* Waits up to the common time-out for an element; *dataLength in: buffer size (at least the element
 * size), out: the element size. *userValue is the value given when the input was written. */
int daxFifoReadElem(daxFifoHandle_t fifo, void* data, unsigned int* dataLength, uint64_t* userValue);
int daxFifoDestroy(daxFifoHandle_t* fifo);

#ifdef __cplusplus
}
#endif

#endif
