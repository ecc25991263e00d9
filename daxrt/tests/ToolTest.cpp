/*
 * Drives the command-line tool as a child process and checks its exit codes and output against the
 * emulated tree the fixture set up. One test walks through create, list, make-graph,
 * make-firmware, boot, infer, fault, set, reset and remove in order, each step depending on the
 * ones before. The other test checks which mistakes exit with 2 and which with 1.
 */
#include "EmuFixture.h"

#include <cstdio>

namespace daxemu {
namespace test {
namespace {

class ToolTest : public EmuTest {
protected:
    // Runs the tool with the arguments (shell words) and returns its exit code; output in m_out.
    int tool(const std::string& args)
    {
        // Sending stderr into the pipe puts the tool's messages into m_out as well. The shell
        // splits args, so one argument must not contain unquoted spaces.
        const std::string cmd = std::string(DAXEMU_TOOL) + " " + args + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr)
            return -1;
        m_out.clear();
        char buf[512];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;)
            m_out.append(buf, n);
        const int status = ::pclose(p);
        // A tool ended by a signal returns -1, the same as a failed popen.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_out;
};

TEST_F(ToolTest, DevicesGraphsFirmwareAndFaultsFromTheCommandLine)
{
    const std::string graph = m_dir + "/g.graph";
    const std::string fw = m_dir + "/fw.zlpak";
    ASSERT_EQ(tool("create 1.3- --subclass 255 --memory-mb 64 --latency-us 100"), 0) << m_out;
    ASSERT_EQ(tool("--root " + m_root + " create 2-1 --booted"), 0) << m_out;
    ASSERT_EQ(tool("list"), 0);
    // list prints one line per device with its entry, id, state and the options given at creation.
    // The booted device shows a different id.
    EXPECT_NE(m_out.find("1.3- entry=1-3 id=5a1d:7c42 state=unbooted subclass=255 memory_mb=64 latency_us=100"),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("2.1- entry=2-1 id=5a1d:9e06 state=booted"), std::string::npos) << m_out;

    ASSERT_EQ(tool("make-graph " + graph + " --input 300 --output 20 --latency-us 50"), 0) << m_out;
    ASSERT_EQ(tool("make-firmware " + fw), 0) << m_out;
    // Boot accepts the name with a model suffix. The infer run then reports how many of its 5
    // results were wrong.
    ASSERT_EQ(tool("boot 1.3-kr7310 " + fw), 0) << m_out;
    EXPECT_TRUE(entry("1.3-").booted());
    ASSERT_EQ(tool("infer 1.3- " + graph + " --count 5"), 0) << m_out;
    EXPECT_NE(m_out.find("infer: 5 results read, 0 wrong"), std::string::npos) << m_out;

    // An armed fault lists back in rule format. The next infer exits with 1 and prints the
    // injected code.
    ASSERT_EQ(tool("fault 1.3- fail daxFifoReadElem -6 count=1"), 0) << m_out;
    ASSERT_EQ(tool("faults 1.3-"), 0);
    EXPECT_EQ(m_out, "fail daxFifoReadElem -6 count=1\n");
    EXPECT_EQ(tool("infer 1.3- " + graph), 1);
    EXPECT_NE(m_out.find("rc=-6"), std::string::npos) << m_out;
    ASSERT_EQ(tool("fault --platform fail daxPlatformInit -12"), 0) << m_out;
    EXPECT_EQ(listFaults(m_root, "").size(), 1u);
    ASSERT_EQ(tool("clear-faults --platform"), 0) << m_out;
    EXPECT_TRUE(listFaults(m_root, "").empty());

    ASSERT_EQ(tool("set 1.3- temperature 90"), 0) << m_out;
    EXPECT_FLOAT_EQ(entry("1.3-").config.temperature, 90.0f);
    // reset with a name unboots only that device; reset with no name unboots the other one too.
    ASSERT_EQ(tool("reset 1.3-"), 0) << m_out;
    EXPECT_FALSE(entry("1.3-").booted());
    EXPECT_TRUE(entry("2.1-").booted());
    ASSERT_EQ(tool("reset"), 0) << m_out;
    EXPECT_FALSE(entry("2.1-").booted());
    ASSERT_EQ(tool("remove 1.3-"), 0) << m_out;
    EXPECT_EQ(listDevices(m_root).size(), 1u);
}

TEST_F(ToolTest, MistakesAreReportedWithTheirExitCodes)
{
    // Exit code 2 marks command lines the tool cannot use. Exit code 1 marks a command whose
    // operation failed, and the failing code is printed as rc=.
    EXPECT_EQ(tool(""), 2);
    EXPECT_NE(m_out.find("Usage: daxemu"), std::string::npos);
    EXPECT_EQ(tool("frobnicate"), 2);
    EXPECT_EQ(tool("create"), 2);
    EXPECT_EQ(tool("create 1.3- --memory-mb lots"), 2);
    EXPECT_EQ(tool("fault 1.3- explode now"), 2);
    EXPECT_EQ(tool("make-graph " + m_dir + "/x --inputs 65"), 2);
    EXPECT_EQ(tool("create 1.x-"), 1);
    EXPECT_EQ(tool("remove 1.3-"), 1);
    EXPECT_NE(m_out.find("rc=-4"), std::string::npos) << m_out;
    EXPECT_EQ(tool("boot 1.3- " + m_firmware), 1);
}

} // namespace
} // namespace test
} // namespace daxemu
