/*
 * Builds and checks the binary graph format and computes inference output as a pure function of
 * the graph and the input. An image is a magic tag, 32-bit little-endian header fields, one
 * 20-byte descriptor per tensor and a body covered by a checksum. parseGraph checks limits and the
 * exact total size before reading descriptors, then returns a digest of the whole image that
 * computeOutput uses as its seed, so one graph and one input always give the same output bytes.
 */
#include "daxrt/src/GraphFormat.h"

#include <cstring>

namespace daxemu {

namespace {

constexpr char kMagic[4] = {'D', 'X', 'G', 'R'};

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    // Least significant byte first on any host, matching get32.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t mix(uint64_t z)
{
    // Three xor-shift and multiply rounds; the last step of every hash and output word in this
    // file.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t checksum(const uint8_t* data, size_t size)
{
    // The low 32 bits of hashBytes with a seed of its own.
    return static_cast<uint32_t>(hashBytes(data, size, 0x6772617068ull));
}

bool validTensor(const daxTensorDescriptor_t& t)
{
    // All four dimensions and totalSize must be positive, with totalSize at most kMaxTensorBytes;
    // it is not checked against their product.
    return t.n > 0 && t.c > 0 && t.w > 0 && t.h > 0 && t.totalSize > 0 && t.totalSize <= kMaxTensorBytes;
}

} // namespace

uint64_t hashBytes(const void* data, size_t size, uint64_t seed)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Folding in the size makes inputs that differ only by trailing zero bytes hash differently.
    uint64_t h = seed ^ (size * 0x9E3779B97F4A7C15ull);
    size_t i = 0;
    // Whole 8-byte words are read with memcpy, at any alignment, in host byte order.
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    // The 0 to 7 leftover bytes are packed into one word; a size of 11 gives one full word and a
    // 3-byte tail.
    for (size_t k = 0; i < size; ++i, ++k)
        tail |= static_cast<uint64_t>(p[i]) << (8 * k);
    return mix(h ^ tail ^ 0xA5A5A5A5ull);
}

void computeOutput(uint64_t graphDigest, const void* input, size_t inputSize, void* output, size_t outputSize)
{
    uint64_t x = hashBytes(input, inputSize, graphDigest);
    uint8_t* out = static_cast<uint8_t*>(output);
    size_t i = 0;
    // Each 8 output bytes come from a counter stepped by a fixed constant and then mixed;
    // outputSize 20 gives two full words and the first 4 bytes of a third.
    for (; i + 8 <= outputSize; i += 8) {
        x += 0x9E3779B97F4A7C15ull;
        const uint64_t z = mix(x);
        std::memcpy(out + i, &z, 8);
    }
    if (i < outputSize) {
        x += 0x9E3779B97F4A7C15ull;
        const uint64_t z = mix(x);
        std::memcpy(out + i, &z, outputSize - i);
    }
}

std::vector<uint8_t> buildGraph(const GraphSpec& spec)
{
    std::vector<uint8_t> out;
    // Each tensor descriptor takes 20 bytes: five 32-bit fields.
    out.reserve(kGraphHeaderSize + 20 * (spec.inputs.size() + spec.outputs.size()) + spec.body.size());
    for (char ch : kMagic)
        out.push_back(static_cast<uint8_t>(ch));
    put32(out, kGraphVersion);
    put32(out, static_cast<uint32_t>(spec.inputs.size()));
    put32(out, static_cast<uint32_t>(spec.outputs.size()));
    put32(out, spec.timeTakenSize);
    put32(out, spec.thermalSize);
    put32(out, spec.debugInfoSize);
    put32(out, spec.memoryBytes);
    put32(out, spec.latencyUs);
    put32(out, static_cast<uint32_t>(spec.body.size()));
    put32(out, checksum(spec.body.data(), spec.body.size()));
    // The last header word is always written as zero, and parseGraph refuses any other value; the
    // header written is the magic plus eleven words, 48 bytes.
    put32(out, 0);
    // Inputs come first, then outputs; parseGraph splits them again by the input count.
    for (const auto* list : {&spec.inputs, &spec.outputs}) {
        for (const daxTensorDescriptor_t& t : *list) {
            put32(out, t.n);
            put32(out, t.c);
            put32(out, t.w);
            put32(out, t.h);
            put32(out, t.totalSize);
        }
    }
    out.insert(out.end(), spec.body.begin(), spec.body.end());
    return out;
}

int parseGraph(const void* data, size_t size, GraphInfo& out)
{
    // Null or empty data is a parameter error; every later failure is DAX_INVALID_DATA.
    if (data == nullptr || size == 0)
        return DAX_INVALID_PARAMETERS;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (size < kGraphHeaderSize || std::memcmp(p, kMagic, 4) != 0 || get32(p + 4) != kGraphVersion ||
        get32(p + 44) != 0)
        return DAX_INVALID_DATA;
    const uint32_t inputs = get32(p + 8);
    const uint32_t outputs = get32(p + 12);
    GraphSpec spec;
    spec.timeTakenSize = get32(p + 16);
    spec.thermalSize = get32(p + 20);
    spec.debugInfoSize = get32(p + 24);
    spec.memoryBytes = get32(p + 28);
    spec.latencyUs = get32(p + 32);
    const uint32_t bodySize = get32(p + 36);
    // timeTakenSize must be a multiple of 4; memoryBytes has no upper limit here.
    if (inputs > kMaxTensors || outputs > kMaxTensors || spec.timeTakenSize % 4 != 0 ||
        spec.timeTakenSize > kMaxTimeTakenBytes || spec.thermalSize > kMaxThermalBytes ||
        spec.debugInfoSize > kMaxDebugInfoBytes || spec.latencyUs > kMaxLatencyUs)
        return DAX_INVALID_DATA;
    // Summed in 64 bits, so a large bodySize cannot wrap, and an exact match means every
    // descriptor and the body lie inside the data; one input, one output and a 100-byte body need
    // kGraphHeaderSize + 140 bytes.
    const uint64_t expected = kGraphHeaderSize + 20ull * (inputs + outputs) + bodySize;
    if (expected != size)
        return DAX_INVALID_DATA;
    const uint8_t* d = p + kGraphHeaderSize;
    for (uint32_t i = 0; i < inputs + outputs; ++i, d += 20) {
        const daxTensorDescriptor_t t{get32(d), get32(d + 4), get32(d + 8), get32(d + 12), get32(d + 16)};
        if (!validTensor(t))
            return DAX_INVALID_DATA;
        (i < inputs ? spec.inputs : spec.outputs).push_back(t);
    }
    // After the loop d points at the body, whose checksum must equal the header's.
    if (checksum(d, bodySize) != get32(p + 40))
        return DAX_INVALID_DATA;
    // out is changed only when every check passed.
    out.spec = std::move(spec);
    out.bodySize = bodySize;
    // The digest covers the whole image, header included, with a seed other than the checksum's.
    out.digest = hashBytes(p, size, 0x7665786161ull);
    return DAX_OK;
}

} // namespace daxemu
