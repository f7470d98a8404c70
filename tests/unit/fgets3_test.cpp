// The commented-line reader: which lines are data, what the buffer keeps of
// a long line, and what it holds once no line comes back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"
#include "util/util.h"

namespace {

using namespace std::string_literals;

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
    // A line is read whole: the buffer keeps its first size - 1 characters.
    {"LongLineKeepsItsStartAndDropsTheRest", "abcdefghijklmnop\nX\n", 8, {Line("abcdefg"), Line("X\n"), NoLine("X\n")}},
    {"LineOfSizeMinusOneLosesOnlyItsLineFeed", "abcdefg\nX\n", 8, {Line("abcdefg"), Line("X\n")}},
    {"LineOfSizeMinusTwoIsWhole", "abcdef\nX\n", 8, {Line("abcdef\n"), Line("X\n")}},
    // Read as text, so on Windows without its carriage return: the same either way.
    {"LongCrLfLineDropsItsLineEnd", "abcdefg\r\nX", 8, {Line("abcdefg"), Line("X")}},
    {"LongLastLineWithoutLineFeed", "A\nabcdefghij", 8, {Line("A\n"), Line("abcdefg"), NoLine("abcdefg")}},
    {"RestStartingWithHashIsDropped", "abcdefg#tail\nX\n", 8, {Line("abcdefg"), Line("X\n")}},
    {"RestStartingWithDollarIsDropped", "abcdefg$\nX\n", 8, {Line("abcdefg"), Line("X\n")}},
    {"RestStartingWithDoubleSlashIsDropped", "abcdefg//\nX\n", 8, {Line("abcdefg"), Line("X\n")}},
    {"LongCommentIsSkippedWhole", "#abcdefXY\nZ\n", 8, {Line("Z\n"), NoLine("Z\n")}},
    {"LongCommentLastKeepsItsStart", "A\n%abcdefXY\n", 8, {Line("A\n"), NoLine("%abcdef")}},
    {"LongDollarLineIsOneMissingLine", "$abcdefXY\nZ\n", 8, {NoLine("$abcdef"), Line("Z\n")}},
    // A NUL byte is a character like any other: it does not end the line.
    {"NulBytesInALongLineAreCounted", "a\0cdefghij\nX\n"s, 8, {Line("a"), Line("X\n")}},
    {"SizeTwoKeepsOneCharacterOfEachLine", "AB\nC\n\nD", 2, {Line("A"), Line("C"), Line("\n"), Line("D"), NoLine("D")}},
    // One character cannot hold "//", but the line's second character still counts.
    {"SizeTwoSeesDoubleSlash", "//\nA\n", 2, {Line("A")}},
    {"SizeTwoSlashThenOtherIsData", "/x\nA\n", 2, {Line("/"), Line("A")}},
    {"SizeTwoSkipsCommentsWhole", "#%\n%#\nA\n", 2, {Line("A")}},
};

class ReaderTest : public testing::TestWithParam<ReaderCase> {
protected:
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

// Lines of the configuration's buffer size and longer, each followed by a
// short data line: a comment or a "$" line is one line whatever its length,
// and a data line keeps its first 255 characters.
enum { kConfigLineSize = 256 };

struct LongKind {
    const char* name;
    const char* start;
    enum { Comment, Dollar, Data } kind;
};

const LongKind kLongKinds[] = {
    {"Hash", "#", LongKind::Comment},   {"Percent", "%", LongKind::Comment}, {"Slashes", "//", LongKind::Comment},
    {"Dollar", "$", LongKind::Dollar}, {"Data", "x", LongKind::Data},       {"DataBlankFirst", " x", LongKind::Data},
};

void PrintTo(const LongKind& k, std::ostream* os) { *os << k.name; }

class ReaderLongLineTest : public testing::TestWithParam<std::tuple<LongKind, int>> {
protected:
    unit::TempDir dir_;
};

TEST_P(ReaderLongLineTest, IsOneLineAndTheNextLineFollows)
{
    const LongKind& kind = std::get<0>(GetParam());
    const size_t length = (size_t)std::get<1>(GetParam());
    std::string line = kind.start;
    for (size_t i = line.size(); i < length; i++) line += (char)('a' + i % 26);
    std::string kept = (line + "\n").substr(0, kConfigLineSize - 1);

    std::filesystem::path name = dir_.path() / "lines.txt";
    unit::WriteFile(name, line + "\nA\n");
    FILE* file = std::fopen(name.string().c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::vector<char> buf(kConfigLineSize + 16, '\0');
    std::strcpy(buf.data(), kUntouched);

    char* first = fgets3(file, buf.data(), kConfigLineSize);
    if (kind.kind == LongKind::Comment) {
        EXPECT_EQ(first, buf.data());
        EXPECT_EQ(std::string(buf.data()), "A\n");
    } else {
        EXPECT_EQ(first, kind.kind == LongKind::Data ? buf.data() : nullptr);
        EXPECT_EQ(std::string(buf.data()), kept);
        EXPECT_EQ(fgets3(file, buf.data(), kConfigLineSize), buf.data());
        EXPECT_EQ(std::string(buf.data()), "A\n");
    }
    EXPECT_EQ(fgets3(file, buf.data(), kConfigLineSize), nullptr);
    EXPECT_EQ(std::string(buf.data()), "A\n");
    std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReaderLongLineTest,
                         testing::Combine(testing::ValuesIn(kLongKinds), testing::Values(254, 255, 256, 300, 5000)),
                         [](const testing::TestParamInfo<std::tuple<LongKind, int>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::to_string(std::get<1>(info.param));
                         });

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
