/*
 * Checks that a status-change request owns its load-graph parameters, so editing the map returned
 * by getParams leaves the stored one untouched, and that a request built without parameters
 * reports an empty map.
 */
#include "service/src/device/placement/StatusChangeRequest.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(StatusChangeRequestTest, GraphRequestOwnsItsParametersAndHandsOutCopies)
{
    int graph = 0;
    LoadGraphParams params{{"DeviceTag", "cam0"}};
    StatusChangeRequest request(LOAD_GRAPH, &graph, std::move(params));

    LoadGraphParams copy = request.getParams();
    copy["DeviceTag"] = "changed";
    EXPECT_EQ(request.params.at("DeviceTag"), "cam0");
    EXPECT_EQ(request.target, &graph);

    StatusChangeRequest worker(REMOVE_WORKER, &graph);
    EXPECT_TRUE(worker.getParams().empty());
    // The numeric value of REMOVE_WORKER is pinned at 3.
    EXPECT_EQ(static_cast<int>(worker.type), 3);
}

} // namespace
} // namespace vexa
