/*
 * Builds a CreateGraphParam from a request's create_graph body, taking over its graph data block
 * and charge. dropGraphData later releases both together.
 */
#include "service/src/core/CreateGraphParam.h"

#include "protocol/src/vexa_protocol.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

CreateGraphParam CreateGraphParam::fromRequest(VexaMsgReqBase& request)
{
    CreateGraphParam param;
    // A request without a create_graph body yields a default-constructed param.
    if (!request.has_create_graph())
        return param;
    // The data block and its charge are taken before the body's fields are copied.
    param.graphData.reset(takeGraphData(&request, &param.graphDataCharge));
    const VexaMsgReqCreateGraph& body = request.create_graph();
    param.graphPath = body.graph_path();
    param.graphName = body.graph_name();
    // Without a block the size announces nothing we hold.
    param.graphDataSize = param.graphData ? body.graph_data_size() : 0;
    param.groupTag = body.group_tag();
    param.graphTag = body.graph_tag();
    param.streamId = body.stream_id();
    param.deviceTag = body.device_tag();
    param.matchDeviceTag = body.match_device_tag();
    param.runtimePriority = body.runtime_priority();
    param.updateRuntimePriority = body.update_runtime_priority();
    param.sgad = body.use_sgad();
    param.subclass = static_cast<int32_t>(body.subclass());
    param.expectDevices = static_cast<int32_t>(body.expect_devices());
    return param;
}

// Block and charge go together, so no charge outlives its data.
void CreateGraphParam::dropGraphData()
{
    graphData.reset();
    graphDataCharge.reset();
}

} // namespace vexa
