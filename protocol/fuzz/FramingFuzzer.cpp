// libFuzzer target for the request framing. Each input is everything one client sends;
// its first four bytes seed how the stream is cut into reads. The requests put
// together from those reads must be exactly the ones put together when every read
// takes all the room it is given: where the reads fall must never change a request,
// its graph bytes or the point where the stream is refused.

#include "protocol/src/RequestAssembler.h"
#include "protocol/src/vexa_protocol.h"
#include "utils/Log.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vexa;

// What came out of one stream: each request with its graph bytes, then how it ended.
std::vector<std::string> assemble(const uint8_t* data, size_t size, uint32_t seed)
{
    RequestAssembler assembler(1);
    std::vector<std::string> out;
    size_t at = 0;
    uint32_t state = seed;
    for (;;) {
        const RequestAssembler::Space space = assembler.space();
        size_t n = std::min(space.size, size - at);
        if (seed != 0) {
            // Cuts from one byte to past a whole read chunk, several frames per read
            // included.
            state = state * 1103515245u + 12345u;
            const size_t cap = (state >> 8) % 4 == 0 ? 1 + (state >> 12) % 8
                                                      : 1 + (state >> 12) % (3 * RequestAssembler::kReadChunk);
            n = std::min(n, cap);
        }
        std::memcpy(space.data, data + at, n);
        assembler.commit(n);
        at += n;
        std::unique_ptr<VexaMsgReqBase> request;
        int rc = 0;
        while ((rc = assembler.next(request)) == 1) {
            // The block's address differs from run to run; its bytes must not.
            void* block = takeGraphData(request.get());
            std::string entry = request->SerializeAsString();
            if (block != nullptr) {
                entry.append(static_cast<const char*>(block), request->create_graph().graph_data_size());
                std::free(block);
            }
            out.push_back(entry);
        }
        if (rc < 0) {
            out.push_back("refused");
            return out;
        }
        if (at == size) {
            out.push_back(assembler.inMessage() ? "cut short" : "whole");
            return out;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setLevelMask(0);
        return true;
    }();
    (void)quiet;
    if (size < 4)
        return 0;
    uint32_t seed = 0;
    std::memcpy(&seed, data, 4);
    seed |= 1u; // never the uncut run
    if (assemble(data + 4, size - 4, 0) != assemble(data + 4, size - 4, seed))
        std::abort();
    return 0;
}
