// Recording chunks into a spy file that takes nothing: each chunk that
// cannot be written prints its one line, however large it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "Main/Main.h"

namespace {

struct FormCase {
    const char* name;
    int charmode;
    const char* line;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class SpyFullDeviceTest : public testing::TestWithParam<FormCase> {
protected:
    void SetUp() override
    {
        // Linux's device whose every write fails with "no space left".
        spy_.file = std::fopen("/dev/full", "wb");
        if (spy_.file == nullptr) GTEST_SKIP() << "no /dev/full here";
        std::setvbuf(spy_.file, nullptr, _IONBF, 0);
        charmode = GetParam().charmode;
    }
    void TearDown() override
    {
        if (spy_.file != nullptr) CloseSpyFile(&spy_);
        charmode = 0;
    }

    struct spyfile spy_ = {};
};

TEST_P(SpyFullDeviceTest, EachChunkPrintsOneLine)
{
    const std::string chunk(CHUNKSIZE, 'x');
    const int sizes[] = {1, 2, 1000, CHUNKSIZE - 1, CHUNKSIZE};
    testing::internal::CaptureStdout();
    for (int n : sizes) RecordChunk(&spy_, chunk.data(), n);
    std::string printed = testing::internal::GetCapturedStdout();

    std::string expected;
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) expected += std::string(GetParam().line) + "\n";
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(spy_.size, 0);
    EXPECT_EQ(spy_.cutsize, 0);

    // Nothing was cut, so the close has nothing left to report.
    testing::internal::CaptureStdout();
    CloseSpyFile(&spy_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Forms, SpyFullDeviceTest,
                         testing::Values(FormCase{"Hex", 0, "fprintf() failed."}, FormCase{"Raw", 1, "fputc() failed."}),
                         [](const testing::TestParamInfo<FormCase>& info) { return info.param.name; });

}  // namespace
