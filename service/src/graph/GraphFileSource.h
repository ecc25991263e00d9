#pragma once

#include "service/src/core/CreateGraphParam.h"

#include <functional>

namespace vexa {

class Sha1Digest;

// Where the graph manager gets the bytes of a graph that a create-graph request names
// by path. The one place a graph file is read; tests put their own in its place.
// Called on the graph manager's reading threads, several at a time.
class GraphFileSource {
public:
    virtual ~GraphFileSource() = default;

    // The whole file, with its size in size, every byte fed to digest as it is read;
    // null when it cannot be read. The request's other members say who asks for what.
    // admit is asked with the size of a file the client may read before any of it is
    // held; when it says no, null.
    virtual CreateGraphParam::GraphBytes readGraphFile(const CreateGraphParam& param, uint64_t& size,
                                                       Sha1Digest& digest,
                                                       const std::function<bool(uint64_t)>& admit) = 0;

    // The files of this host.
    static GraphFileSource& system();
};

} // namespace vexa
