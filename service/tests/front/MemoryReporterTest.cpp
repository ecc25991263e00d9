/*
 * Checks the memory figures behind the service's memory report: the parsers of the kernel's status
 * and meminfo text, the live source for this process, and MemoryReporter, which logs kilobytes and
 * fills an InfoPackage with megabytes. The reporter registers with the printer as a listener only
 * when the memory_usage setting is on. It unregisters on destruction, and it reads its source
 * afresh on every call.
 */
#include "protocol/vexa_message.pb.h"
#include "service/src/front/MemoryReporter.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/TaskTestSupport.h"
#include "utils/ProcessMemory.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Returns whatever the test put in its fields, read at each call, so changing them between calls
// changes the next result.
class FixedMemorySource : public ProcessMemorySource {
public:
    ProcessMemory figures;
    uint64_t total = 0;
    ProcessMemory processMemory() const override { return figures; }
    uint64_t totalMemory() const override { return total; }
};

constexpr uint64_t kGiB = 1ull << 30;

TEST(ProcessMemoryTest, ParsesStatusAndMemInfoTexts)
{
    // VmPeak comes before VmSize but is ignored: 2048 kB becomes 2097152 bytes and 3145728 kB
    // becomes 3 GiB, while the absent shared line leaves sharedBytes at 0.
    const ProcessMemory m = parseProcessStatus("Name:\tvexad\nVmPeak:\t  9999 kB\n"
                                               "VmSize:\t  2048 kB\nVmRSS:\t 3145728 kB\n");
    EXPECT_EQ(2048u * 1024, m.virtualBytes);
    EXPECT_EQ(3 * kGiB, m.residentBytes);
    EXPECT_EQ(0u, m.sharedBytes);
    // MemTotal is found even after another line: 16777216 kB × 1024 = 16 GiB.
    EXPECT_EQ(16 * kGiB, parseMemTotal("MemFree: 1 kB\nMemTotal:  16777216 kB\n"));
    // A kernel without the lines (or an unreadable file) reports nothing, not garbage.
    const ProcessMemory none = parseProcessStatus("VmSize: nonsense\n");
    EXPECT_EQ(0u, none.virtualBytes);
    EXPECT_EQ(0u, none.residentBytes);
    EXPECT_EQ(0u, parseMemTotal(""));
}

TEST(ProcessMemoryTest, SystemSourceSeesThisProcess)
{
    const ProcessMemory m = ProcessMemorySource::system().processMemory();
    EXPECT_GT(m.residentBytes, 0u);
    EXPECT_GE(m.virtualBytes, m.residentBytes);
    EXPECT_GT(ProcessMemorySource::system().totalMemory(), m.residentBytes);
}

struct MemoryReporterCase {
    const char* config;
    bool registered;
};

TEST(MemoryReporterTest, LogsKilobytesAndFillsMegabytesWhetherOrNotItPrints)
{
    FixedMemorySource source;
    source.figures.virtualBytes = 5 * kGiB;
    source.figures.residentBytes = 3 * kGiB;
    source.total = 16 * kGiB;

    // With an empty config the reporter stays off the printer's listener list, and with "on" it
    // joins; both cases still print and fill the package.
    for (const MemoryReporterCase& c :
         {MemoryReporterCase{"", false},
          MemoryReporterCase{R"({"debug_settings": {"info_printer": {"memory_usage": "on"}}})",
                              true}}) {
        SCOPED_TRACE(c.config);
        test::DeviceConfig config(c.config);
        test::FakeStatusPrinter printer;
        {
            MemoryReporter reporter(config, &printer, source);
            EXPECT_EQ(c.registered ? 1u : 0u, printer.listeners().size());

            testing::internal::CaptureStdout();
            reporter.onPrintInfo();
            const std::string out = testing::internal::GetCapturedStdout();
            // The log is in kilobytes: 5 GiB / 1024 = 5242880 and 16 GiB / 1024 = 16777216.
            EXPECT_NE(std::string::npos,
                      out.find("Service Memory Status (KB): VIRT = 5242880, RES = 3145728, "
                               "SHR = 0, TOTAL = 16777216"))
                << out;

            InfoPackage package;
            reporter.updateInfoPackage(&package);
            ASSERT_TRUE(package.has_memory());
            EXPECT_FALSE(package.memory().has_reserved_value());
            // The package is in megabytes: 5 GiB → 5120, 3 GiB → 3072, 16 GiB → 16384.
            EXPECT_EQ(5120u, package.memory().virt());
            EXPECT_EQ(3072u, package.memory().res());
            EXPECT_EQ(0u, package.memory().shr());
            EXPECT_EQ(16384u, package.memory().total());
        }
        // A destroyed reporter is never called again.
        EXPECT_TRUE(printer.listeners().empty());
    }
}

TEST(MemoryReporterTest, FiguresAreReadAnewEachTime)
{
    FixedMemorySource source;
    test::DeviceConfig config;
    // A null printer is accepted; the reporter is used here only through updateInfoPackage.
    MemoryReporter reporter(config, nullptr, source);
    InfoPackage package;
    source.figures.residentBytes = 1 * kGiB;
    reporter.updateInfoPackage(&package);
    EXPECT_EQ(1024u, package.memory().res());
    source.figures.residentBytes = 2 * kGiB;
    reporter.updateInfoPackage(&package);
    EXPECT_EQ(2048u, package.memory().res());
}

} // namespace
} // namespace vexa
