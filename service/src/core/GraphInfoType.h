#pragma once

namespace vexa {

// The information a graph's bytes declare, as the devices read it (getGraphInfo).
enum GraphInfoType : short {
    INFO_INPUT_SIZE = 0,
    INFO_OUTPUT_SIZE = 1,
    INFO_TIME_TAKEN_SIZE = 2,
    INFO_DEBUG_INFO_SIZE = 3,
    INFO_THERMAL_SIZE = 4,
};

} // namespace vexa
