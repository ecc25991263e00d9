/*
 * Pins the numbers of the VEXA error codes that clients compare, and the conversion between a
 * signed status and a message's unsigned status field. statusToField stores a negative code as its
 * 32-bit two's-complement pattern, and statusFromField reads it back. Codes outside the enum, such
 * as -1, therefore pass through unchanged.
 */
#include "service/src/core/VexaErrorCode.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Clients compare these numbers; a slip in one value is a wire incompatibility.
TEST(VexaErrorCodeTest, ValuesAreTheProtocolOnes)
{
    // Each pair is the enumerator and the number a client expects; nothing else ties this table to
    // the header, so a code left out here is never checked.
    const std::pair<int, int> cases[] = {
        {VEXA_OK, 0},
        {VEXA_ERROR_GROUP_IN_USE, 2},
        {VEXA_ERROR_OUT_OF_MEMORY, -3},
        {VEXA_ERROR_DEVICE_NOT_FOUND, -4},
        {VEXA_ERROR_NOT_AVAILABLE, -5},
        {VEXA_ERROR_UNSUPPORTED_BUFFER, -11},
        {VEXA_ERROR_INVALID_DATA_LENGTH, -105},
        {VEXA_ERROR_INVALID_CLIENT_NAME, -107},
        {VEXA_ERROR_INVALID_CLIENT_ID, -109},
        {VEXA_ERROR_INVALID_GRAPH_PATH, -110},
        {VEXA_ERROR_INVALID_GRAPH_ID, -111},
        {VEXA_ERROR_INVALID_GRAPH_FORMAT, -112},
        {VEXA_ERROR_INVALID_TASK_ID, -114},
        {VEXA_ERROR_INVALID_INPUT_BUFFER, -115},
        {VEXA_ERROR_INVALID_OUTPUT_BUFFER, -116},
        {VEXA_ERROR_INVALID_AUX_BUFFER, -117},
        {VEXA_ERROR_MAP_INPUT_BUFFER, -118},
        {VEXA_ERROR_MAP_OUTPUT_BUFFER, -119},
        {VEXA_ERROR_MAP_AUX_BUFFER, -120},
        {VEXA_ERROR_INVALID_GRAPH, -121},
        {VEXA_ERROR_SCHEDULE_GRAPH_FAILED, -122},
        {VEXA_ERROR_TOO_MANY_TASK, -124},
        {VEXA_ERROR_TOO_MANY_GRAPH, -125},
        {VEXA_ERROR_DEVICE_BROKEN, -126},
        {VEXA_ERROR_DEVICE_ALREADY_OPENED, -127},
        {VEXA_ERROR_DEVICE_NOT_OPENED, -128},
        {VEXA_ERROR_NO_GRAPH_LOADED, -129},
        {VEXA_ERROR_ALLOC_FAILED, -130},
        {VEXA_ERROR_NO_RIGHTS, -131},
        {VEXA_ERROR_GROUP_NOT_FOUND, -134},
        {VEXA_ERROR_NOT_ENOUGH_DEVICE, -135},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.first, c.second);
}

TEST(VexaErrorCodeTest, StatusFieldCarriesTwosComplement)
{
    // -107 becomes 4294967296 − 107 = 4294967189, while zero and positive codes keep their value.
    EXPECT_EQ(statusToField(VEXA_ERROR_INVALID_CLIENT_NAME), 4294967189u);
    EXPECT_EQ(statusToField(VEXA_ERROR_GROUP_IN_USE), 2u);
    EXPECT_EQ(statusToField(VEXA_OK), 0u);
    // A library code passed through comes back as it went out.
    EXPECT_EQ(statusFromField(statusToField(-1)), -1);
    EXPECT_EQ(statusFromField(statusToField(VEXA_ERROR_NOT_ENOUGH_DEVICE)), -135);
}

} // namespace
} // namespace vexa
