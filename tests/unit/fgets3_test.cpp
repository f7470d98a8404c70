// The commented-line reader: which lines are data, how long lines split, and
// what the buffer holds once no line comes back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"
#include "util/util.h"

namespace {

// Put in the buffer before the first call, so finding it afterwards shows that the reader wrote
// nothing there.
const char* const kUntouched = "untouched";

// The buffer is checked even when NULL comes back, because skipped comments and "$" lines pass
// through it and stay there.
struct Call {
    bool line;           // a data line comes back (else NULL)
    std::string buffer;  // what the buffer holds after the call
};

struct ReaderCase {
    const char* name;
    std::string file;
    // The size passed to fgets3, terminator included: 8 leaves room for seven characters.
    int size;
    std::vector<Call> calls;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

Call Line(const std::string& text) { return {true, text}; }
Call NoLine(const std::string& buffer) { return {false, buffer}; }

// Only the start of each piece read decides what it is, not the start of the line. With size 8,
// "#abcdefXY" is read as "#abcdef", which is skipped, and then "XY" with its line feed, which
// counts as data. A file that ends leaves the last piece read in the buffer, whether data or
// comment.
const ReaderCase kReaderCases[] = {
    {"HashLineIsSkipped", "#c\nA\n", 256, {Line("A\n"), NoLine("A\n")}},
    {"PercentLineIsSkipped", "%c\nA\n", 256, {Line("A\n")}},
    {"DoubleSlashLineIsSkipped", "//c\nA\n", 256, {Line("A\n")}},
    {"CommentSignsAnywhereButFirstAreData", "A#b\n", 256, {Line("A#b\n")}},
    {"BlanksBeforeHashAreData", "  #x\n", 256, {Line("  #x\n")}},
    {"TabBeforePercentIsData", "\t%x\n", 256, {Line("\t%x\n")}},
    {"LoneSlashIsData", "/\n", 256, {Line("/\n"), NoLine("/\n")}},
    {"SlashThenOtherIsData", "/x//\n", 256, {Line("/x//\n")}},
    {"BlankLineIsData", "\nA\n", 256, {Line("\n"), Line("A\n")}},
    {"CommentsBetweenDataLines", "A\n#1\n%2\n//3\nB\n", 256, {Line("A\n"), Line("B\n"), NoLine("B\n")}},
    {"DollarLineGivesNoLineThenReadingGoesOn", "A\n$\nB\n", 256,
     {Line("A\n"), NoLine("$\n"), Line("B\n"), NoLine("B\n")}},
    {"DollarLineAfterComments", "#c\n$end\n#d\nB\n", 256, {NoLine("$end\n"), Line("B\n")}},
    {"DollarAfterBlankIsData", " $\n", 256, {Line(" $\n")}},
    {"DollarLastStaysInBuffer", "A\n$", 256, {Line("A\n"), NoLine("$"), NoLine("$")}},
    {"CommentsOnlyFile", "#a\n%b\n//c\n", 256, {NoLine("//c\n"), NoLine("//c\n")}},
    {"EmptyFileLeavesBufferAlone", "", 256, {NoLine(kUntouched)}},
    {"AfterEndBufferKeepsLastDataLine", "A\nB", 256, {Line("A\n"), Line("B"), NoLine("B")}},
    {"AfterEndBufferKeepsLastComment", "A\n#tail\n", 256, {Line("A\n"), NoLine("#tail\n")}},
    {"LongLineComesBackInPieces", "abcdefghijklmnop\nX\n", 8,
     {Line("abcdefg"), Line("hijklmn"), Line("op\n"), Line("X\n")}},
    {"LineOfSizeMinusOneIsFollowedByItsLineFeed", "abcdefg\nX\n", 8,
     {Line("abcdefg"), Line("\n"), Line("X\n")}},
    {"LineOfSizeMinusTwoIsWhole", "abcdef\nX\n", 8, {Line("abcdef\n"), Line("X\n")}},
    {"ContinuationStartingWithHashIsSkipped", "abcdefg#tail\nX\n", 8, {Line("abcdefg"), Line("X\n")}},
    {"ContinuationStartingWithDollarGivesNoLine", "abcdefg$\nX\n", 8,
     {Line("abcdefg"), NoLine("$\n"), Line("X\n")}},
    {"LongCommentContinuesAsData", "#abcdefXY\n", 8, {Line("XY\n")}},
    {"SizeTwoReadsOneCharacterAtATime", "AB\n", 2, {Line("A"), Line("B"), Line("\n"), NoLine("\n")}},
    // One character cannot hold "//", so each slash alone is data.
    {"SizeTwoSplitsDoubleSlash", "//\n", 2, {Line("/"), Line("/"), Line("\n")}},
    {"SizeTwoSkipsSingleCharacterComments", "#%\nA\n", 2, {Line("\n"), Line("A")}},
};

class ReaderTest : public testing::TestWithParam<ReaderCase> {
protected:
    // googletest builds a new fixture object for each test, so each case writes its lines.txt in a
    // directory of its own.
    unit::TempDir dir_;
};

TEST_P(ReaderTest, ReturnsDataLinesInOrder)
{
    const ReaderCase& c = GetParam();
    std::filesystem::path name = dir_.path() / "lines.txt";
    unit::WriteFile(name, c.file);
    FILE* file = std::fopen(name.string().c_str(), "r");
    ASSERT_NE(file, nullptr);

    // The 16 extra bytes let kUntouched fit even when the size is 2: it needs ten bytes with its
    // terminator, and 18 are there.
    std::vector<char> buf(c.size + 16, '\0');
    std::strcpy(buf.data(), kUntouched);
    // The calls share one stream and one buffer, so their order matters: each expectation builds
    // on what the earlier calls consumed and left behind.
    for (size_t i = 0; i < c.calls.size(); i++) {
        char* got = fgets3(file, buf.data(), c.size);
        if (c.calls[i].line) {
            EXPECT_EQ(got, buf.data()) << "call " << i + 1;
        } else {
            EXPECT_EQ(got, nullptr) << "call " << i + 1;
        }
        EXPECT_EQ(std::string(buf.data()), c.calls[i].buffer) << "call " << i + 1;
    }
    std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReaderTest, testing::ValuesIn(kReaderCases),
                         [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// Sizes that leave no room for even one character. Size 1 would hold just the terminator, while 0
// and -1 hold nothing.
class ReaderSizeTest : public testing::TestWithParam<int> {
protected:
    unit::TempDir dir_;
};

// Too small for a character and its terminator: the stream must stay where it was.
TEST_P(ReaderSizeTest, TooSmallReadsNothing)
{
    std::filesystem::path name = dir_.path() / "lines.txt";
    unit::WriteFile(name, "A\nB\n");
    FILE* file = std::fopen(name.string().c_str(), "r");
    ASSERT_NE(file, nullptr);

    char buf[16];
    std::strcpy(buf, kUntouched);
    EXPECT_EQ(fgets3(file, buf, GetParam()), nullptr);
    EXPECT_STREQ(buf, kUntouched);
    // The same stream with a usable size must still give the first line; getting "B" here would
    // mean that the refused call had consumed "A".
    EXPECT_EQ(fgets3(file, buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "A\n");
    std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReaderSizeTest, testing::Values(1, 0, -1),
                         [](const testing::TestParamInfo<int>& info) {
                             // Test names may hold only letters, digits and underscores, so -1
                             // cannot be written as a number: 1 and 0 become Size1 and Size0, and
                             // -1 becomes Negative.
                             return info.param < 0 ? "Negative" : "Size" + std::to_string(info.param);
                         });

}  // namespace
