#include "utils/ShareMemory.h"

#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace vexa {
namespace {

using test::ClientBlock;

TEST(ShareMemoryTest, DataTravelsBothWays)
{
    ClientBlock block(4096);
    std::strcpy(block.view(), "from the client");
    block.view()[4095] = 'z';

    for (const std::string& name : {block.name(), "/" + block.name()}) {
        SCOPED_TRACE(name);
        ShareMemory memory;
        char* view = static_cast<char*>(memory.open(name.c_str(), 100));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(memory.base(), view);
        EXPECT_EQ(memory.name(), name);
        EXPECT_EQ(memory.size(), 100u);
        EXPECT_EQ(memory.mappedLength(), 4096u); // the whole block, whatever was claimed
        EXPECT_STREQ(view, "from the client");
        EXPECT_EQ(view[4095], 'z');
        std::strcpy(view + 2048, "from the daemon");
        EXPECT_STREQ(block.view() + 2048, "from the daemon");

        memory.reset();
        EXPECT_EQ(memory.base(), nullptr);
        EXPECT_EQ(memory.name(), "");
        EXPECT_EQ(memory.size(), 0u);
        testing::internal::CaptureStdout();
        memory.reset();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(ShareMemoryTest, RefusedOpensLeaveTheObjectEmpty)
{
    ClientBlock block(4096);
    const std::string longName(300, 'a');
    struct Case {
        std::string name;
        uint64_t size;
        const char* line;
    };
    const Case cases[] = {
        {"vexa_test_shm_missing_" + std::to_string(::getpid()), 16, "Error: open share memory fail\n"},
        {block.name(), 4097, "Error: share memory /" },           // shorter than claimed
        {"../" + block.name(), 16, "Error: invalid share memory name ../"},
        {"//" + block.name(), 16, "Error: invalid share memory name //"},
        {"dir/" + block.name(), 16, "Error: invalid share memory name dir/"},
        {"", 16, "Error: invalid share memory name"},
        {"/", 16, "Error: invalid share memory name /"},
        {".", 16, "Error: invalid share memory name ."},
        {"/..", 16, "Error: invalid share memory name /.."},
        {longName, 16, "Error: invalid share memory name aaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareMemory memory;
        testing::internal::CaptureStdout();
        EXPECT_EQ(memory.open(c.name.c_str(), c.size), nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(memory.base(), nullptr);
        EXPECT_EQ(memory.name(), "");
        EXPECT_EQ(memory.size(), 0u);
    }
    ShareMemory nullName;
    EXPECT_EQ(nullName.open(nullptr, 16), nullptr);
}

} // namespace
} // namespace vexa
