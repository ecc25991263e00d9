/*
 * Checks the parsers and formats the runtime relies on before any device work: device location
 * spellings, graph bytes read through daxGraphGetInfoSize, the reference output from
 * expectedOutput, and fault rule lines. Graph bytes come from the fixture's buildGraph over a
 * GraphSpec, so each test sets layout as fields rather than raw bytes. None of these tests needs
 * an emulated device.
 */
#include "EmuFixture.h"

#include "daxrt/src/DeviceLocation.h"

#include <cstring>

namespace daxemu {
namespace test {
namespace {

// "1-3" and "1.3-" name the same port. entryName gives the bus-dash-ports form with dots between
// later ports. deviceName gives the dotted form with a trailing dash. Text after that dash lands
// in model, and a missing trailing dash is accepted.
TEST(DeviceLocationTest, SpellingsOfOnePort)
{
    struct Case {
        const char* text;
        const char* entry;
        const char* name;
        const char* model;
    };
    const Case good[] = {
        {"1-3", "1-3", "1.3-", ""},
        {"1.3-", "1-3", "1.3-", ""},
        {"1.3", "1-3", "1.3-", ""},
        {"1.3-kr7310", "1-3", "1.3-", "kr7310"},
        {"2-10.4", "2-10.4", "2.10.4-", ""},
        {"2.10.4-kr7310", "2-10.4", "2.10.4-", "kr7310"},
    };
    for (const Case& c : good) {
        DeviceLocation loc;
        ASSERT_TRUE(DeviceLocation::parse(c.text, loc)) << c.text;
        EXPECT_EQ(loc.entryName(), c.entry) << c.text;
        EXPECT_EQ(loc.deviceName(), c.name) << c.text;
        EXPECT_EQ(loc.model, c.model) << c.text;
    }
    // Refused: empty text, a bus with no port, bus 0, a port with a leading zero, an empty port
    // between dots, letters, a space in the model, an interface suffix, path components, and port
    // 256.
    for (const char* bad : {"", "1", "1-", "0-3", "1-03", "1.3..2-", "1.-", "a.b-", "1.3-kr 7310", "1-3:1.0",
                            "../1-3", "1-3/..", "1-256"}) {
        DeviceLocation loc;
        EXPECT_FALSE(DeviceLocation::parse(bad, loc)) << bad;
    }
}

// The time-taken, thermal and debug sizes all differ, so each info kind below can be told apart.
// The added output descriptor gives a second output of 24 bytes. The two tests that follow share
// this graph.
std::vector<uint8_t> validGraph()
{
    GraphSpec spec = simpleGraph(100, 20, 7);
    spec.timeTakenSize = 32;
    spec.thermalSize = 104;
    spec.debugInfoSize = 120;
    spec.memoryBytes = 3u << 20;
    spec.outputs.push_back(daxTensorDescriptor_t{1, 2, 3, 4, 24});
    return buildGraph(spec);
}

TEST(GraphFormatTest, InfoSizesOfEveryKind)
{
    const std::vector<uint8_t> g = validGraph();
    struct Case {
        int kind;
        int size;
        int count;
    };
    // Output sizes add up: 20 + 24 = 44 over 2 tensors. Time-taken is counted in 4-byte floats, so
    // 32 bytes give a count of 8.
    const Case cases[] = {{DAX_DEBUG_INFO_SIZE, 120, 1},
                          {DAX_TIMETAKEN_SIZE, 32, 8},
                          {DAX_THERMAL_SIZE, 104, 1},
                          {DAX_NINTPUT_SIZE, 100, 1},
                          {DAX_NOUTPUT_SIZE, 44, 2}};
    for (const Case& c : cases) {
        int size = -1;
        int count = -1;
        ASSERT_EQ(daxGraphGetInfoSize(g.data(), static_cast<uint32_t>(g.size()), c.kind, &size, &count), DAX_OK);
        EXPECT_EQ(size, c.size) << c.kind;
        EXPECT_EQ(count, c.count) << c.kind;
    }
    // Kind 5 is refused. A null buffer or a zero length is a parameter error rather than bad data,
    // and count may be passed as null.
    int size = 0;
    EXPECT_EQ(daxGraphGetInfoSize(g.data(), static_cast<uint32_t>(g.size()), 5, &size, nullptr),
              DAX_INVALID_PARAMETERS);
    EXPECT_EQ(daxGraphGetInfoSize(nullptr, 10, DAX_NINTPUT_SIZE, &size, nullptr), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(daxGraphGetInfoSize(g.data(), 0, DAX_NINTPUT_SIZE, &size, nullptr), DAX_INVALID_PARAMETERS);
}

TEST(GraphFormatTest, MalformedBytesAreRefused)
{
    const std::vector<uint8_t> good = validGraph();
    struct Case {
        const char* what;
        size_t offset; // byte to change; SIZE_MAX: change the length instead
        int delta;
    };
    const size_t noByte = static_cast<size_t>(-1);
    // Offsets 0 to 44 fall in the header, and the 20-byte tensor descriptors start at 48. The
    // input's size field is the last in its descriptor, at 48 + 16 = 64, so -100 brings its 100
    // bytes to zero. 48 + 3 * 20 + 5 lands just past the three descriptors, in the body.
    const Case cases[] = {
        {"magic", 0, 1},
        {"version", 4, 1},
        {"input count", 8, 1},
        {"too many outputs", 13, 1},
        {"time-taken not whole floats", 16, 1},
        {"thermal size", 22, 1},
        {"latency above a minute", 35, 0x10},
        {"body size", 36, 1},
        {"checksum", 40, 1},
        {"reserved", 44, 1},
        {"zero tensor dimension", 48, -1},
        {"zero tensor size", 64, -100},
        {"body byte", 48 + 3 * 20 + 5, 1},
        {"one byte short", noByte, -1},
        {"one byte long", noByte, 1},
        {"header only", noByte, -static_cast<int>(good.size()) + 20},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        // The length goes through int so that a negative delta shrinks the copy. For "header
        // only", size + (-size + 20) leaves 20 bytes.
        if (c.offset == noByte)
            bad.resize(static_cast<size_t>(static_cast<int>(bad.size()) + c.delta), 0);
        else
            bad[c.offset] = static_cast<uint8_t>(bad[c.offset] + c.delta);
        // Every case must give DAX_INVALID_DATA, never DAX_OK or a parameter error.
        int size = 0;
        EXPECT_EQ(daxGraphGetInfoSize(bad.data(), static_cast<uint32_t>(bad.size()), DAX_NINTPUT_SIZE, &size,
                                      nullptr),
                  DAX_INVALID_DATA)
            << c.what;
    }
}

// A graph with no inputs parses and reports an input size and count of zero instead of failing.
TEST(GraphFormatTest, GraphWithoutInputsIsWellFormed)
{
    GraphSpec spec = simpleGraph(8, 8);
    spec.inputs.clear();
    const std::vector<uint8_t> g = buildGraph(spec);
    int size = -1;
    int count = -1;
    ASSERT_EQ(daxGraphGetInfoSize(g.data(), static_cast<uint32_t>(g.size()), DAX_NINTPUT_SIZE, &size, &count), DAX_OK);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(count, 0);
}

// expectedOutput must be repeatable and must change when one graph body byte changes. It must also
// change when the top bit flips at input byte 0, 7, 8 or 63: both ends, and both sides of an
// 8-byte boundary.
TEST(GraphFormatTest, OutputDependsOnGraphAndEveryInputByte)
{
    const std::vector<uint8_t> g1 = buildGraph(simpleGraph(64, 40));
    GraphSpec other = simpleGraph(64, 40);
    other.body[0] ^= 1;
    const std::vector<uint8_t> g2 = buildGraph(other);
    std::vector<uint8_t> in(64, 3);
    const auto a = expectedOutput(g1.data(), g1.size(), in.data(), in.size(), 40);
    ASSERT_EQ(a.size(), 40u);
    EXPECT_EQ(a, expectedOutput(g1.data(), g1.size(), in.data(), in.size(), 40));
    EXPECT_NE(a, expectedOutput(g2.data(), g2.size(), in.data(), in.size(), 40));
    for (size_t i : {size_t(0), size_t(7), size_t(8), size_t(63)}) {
        std::vector<uint8_t> changed = in;
        changed[i] ^= 0x80;
        EXPECT_NE(a, expectedOutput(g1.data(), g1.size(), changed.data(), changed.size(), 40)) << i;
    }
}

// Each accepted line formats back to the same text, so these are the canonical spellings.
TEST(FaultRuleTest, LinesParseAndFormatBack)
{
    const char* good[] = {"fail daxFifoReadElem -6", "fail daxGraphAllocate -3 count=2 after=1",
                          "stall daxFifoReadElem count=1 ms=20", "vanish after=3", "vanish count=1"};
    for (const char* line : good) {
        FaultRule r;
        ASSERT_TRUE(FaultRule::parse(line, r)) << line;
        EXPECT_EQ(r.format(), line);
    }
    // Refused: a missing kind, function or code; a non-numeric or zero code; stall without a
    // function; an unknown kind; a negative count; ms on a fail rule; a bare after; and an unknown
    // key.
    for (const char* line : {"", "fail", "fail daxFifoReadElem", "fail daxFifoReadElem x", "fail daxFifoReadElem 0",
                             "stall", "stall count=1", "boom x", "fail x -1 count=-1", "fail x -1 ms=3",
                             "vanish after", "fail x -1 colour=2"}) {
        FaultRule r;
        EXPECT_FALSE(FaultRule::parse(line, r)) << line;
    }
    std::vector<FaultRule> rules;
    // Whole-line and trailing # comments and blank lines are skipped. In the call below, one
    // unparseable line makes the whole text fail.
    ASSERT_TRUE(parseFaults("# armed by hand\nfail a -2 count=1\n\nvanish # later\n", rules));
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1].kind, FaultRule::Kind::Vanish);
    EXPECT_FALSE(parseFaults("fail a -2\nnonsense\n", rules));
}

} // namespace
} // namespace test
} // namespace daxemu
