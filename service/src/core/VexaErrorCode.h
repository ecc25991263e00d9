#pragma once

#include <cstdint>

namespace vexa {

// What the daemon's operations return and what a client reads in every response's
// status. Failures are negative; the refused ungroup is the one positive code.
// Device operations may pass the device-access library's own negative results
// through, so a status is an int, not this enum.
enum VexaErrorCode : int {
    VEXA_OK = 0,
    VEXA_ERROR_GROUP_IN_USE = 2,
    VEXA_ERROR_OUT_OF_MEMORY = -3,
    VEXA_ERROR_DEVICE_NOT_FOUND = -4,
    VEXA_ERROR_NOT_AVAILABLE = -5,
    VEXA_ERROR_UNSUPPORTED_BUFFER = -11,
    VEXA_ERROR_INVALID_DATA_LENGTH = -105,
    VEXA_ERROR_INVALID_CLIENT_NAME = -107,
    VEXA_ERROR_INVALID_CLIENT_ID = -109,
    VEXA_ERROR_INVALID_GRAPH_PATH = -110,
    VEXA_ERROR_INVALID_GRAPH_ID = -111,
    VEXA_ERROR_INVALID_GRAPH_FORMAT = -112,
    VEXA_ERROR_INVALID_TASK_ID = -114,
    VEXA_ERROR_INVALID_INPUT_BUFFER = -115,
    VEXA_ERROR_INVALID_OUTPUT_BUFFER = -116,
    VEXA_ERROR_INVALID_AUX_BUFFER = -117,
    VEXA_ERROR_MAP_INPUT_BUFFER = -118,
    VEXA_ERROR_MAP_OUTPUT_BUFFER = -119,
    VEXA_ERROR_MAP_AUX_BUFFER = -120,
    VEXA_ERROR_INVALID_GRAPH = -121,
    VEXA_ERROR_SCHEDULE_GRAPH_FAILED = -122,
    VEXA_ERROR_TOO_MANY_TASK = -124,
    VEXA_ERROR_TOO_MANY_GRAPH = -125,
    VEXA_ERROR_DEVICE_BROKEN = -126,
    VEXA_ERROR_DEVICE_ALREADY_OPENED = -127,
    VEXA_ERROR_DEVICE_NOT_OPENED = -128,
    VEXA_ERROR_NO_GRAPH_LOADED = -129,
    VEXA_ERROR_ALLOC_FAILED = -130,
    VEXA_ERROR_NO_RIGHTS = -131,
    VEXA_ERROR_GROUP_NOT_FOUND = -134,
    VEXA_ERROR_NOT_ENOUGH_DEVICE = -135,
    // A register past the limit of live clients, in all or on the connection.
    VEXA_ERROR_TOO_MANY_CLIENT = -136,
    // The component that owns the request has no room for it now; nothing was done.
    VEXA_ERROR_SERVICE_BUSY = -137,
};

// The response envelope's status field is unsigned 32-bit: a negative code travels
// as its two's complement and reads back unchanged through statusFromField.
constexpr uint32_t statusToField(int status) { return static_cast<uint32_t>(status); }
constexpr int statusFromField(uint32_t field) { return static_cast<int>(field); }

} // namespace vexa
