// The saturating decimal conversion behind the number settings and port texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "util/util.h"

namespace {

// Feeds scanint32 a table of texts and checks both what it returns and what it stores through the
// pointer. Each row becomes a test of its own, and its variable starts at this marker value. Rows
// expecting a return of 0 expect the marker back, so a scan that finds no number must store
// nothing. No row expects 4242 as a scanned number.
const int32_t kUntouched = 4242;

struct ScanCase {
    const char* name;
    std::string text;
    int found;
    int32_t value;
};

// googletest calls this to show a row; without it, a failure would dump the struct's raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// The large values tell saturating from wrapping: 4294967297 is 2^32 + 1, so keeping its low 32
// bits would give 1, not INT32_MAX. The 5000 nines overflow a 64-bit sum too.
const ScanCase kScanCases[] = {
    {"Zero", "0", 1, 0},
    {"Plain", "42", 1, 42},
    {"NegativeZero", "-0", 1, 0},
    {"Minus", "-17", 1, -17},
    {"Plus", "+17", 1, 17},
    {"EveryLeadingBlank", " \t\n\v\f\r17", 1, 17},
    {"BlanksThenSign", "  -5", 1, -5},
    {"StopsAtLetters", "12abc", 1, 12},
    {"StopsAtBlank", "7 8", 1, 7},
    {"StopsAtSecondSign", "3-4", 1, 3},
    {"LeadingZerosDoNotOverflow", "000000000000000000000000000000000000000005", 1, 5},
    {"Maximum", "2147483647", 1, INT32_MAX},
    {"JustAboveMaximum", "2147483648", 1, INT32_MAX},
    {"Minimum", "-2147483648", 1, INT32_MIN},
    {"JustBelowMinimum", "-2147483649", 1, INT32_MIN},
    {"ElevenNines", "99999999999", 1, INT32_MAX},
    {"MinusElevenNines", "-99999999999", 1, INT32_MIN},
    {"TwoToThe32WouldWrapToZero", "4294967296", 1, INT32_MAX},
    {"TwoToThe32PlusOneWouldWrapToOne", "4294967297", 1, INT32_MAX},
    {"TwoToThe63", "9223372036854775808", 1, INT32_MAX},
    {"MinusTwoToThe63MinusOne", "-9223372036854775809", 1, INT32_MIN},
    {"TwoToThe64WouldWrapToZero", "18446744073709551616", 1, INT32_MAX},
    {"VeryLongRun", std::string(5000, '9'), 1, INT32_MAX},
    {"VeryLongNegativeRun", "-" + std::string(5000, '9'), 1, INT32_MIN},
    {"LongRunThenLetters", std::string(40, '7') + "x", 1, INT32_MAX},
    {"Empty", "", 0, kUntouched},
    {"BlanksOnly", " \t\r\n", 0, kUntouched},
    {"Letters", "abc", 0, kUntouched},
    {"PlusAlone", "+", 0, kUntouched},
    {"MinusAlone", "-", 0, kUntouched},
    {"SignThenBlank", "- 5", 0, kUntouched},
    {"TwoSigns", "+-5", 0, kUntouched},
    {"DoubleMinus", "--5", 0, kUntouched},
    {"LetterBeforeDigits", "x12", 0, kUntouched},
};

class ScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, ReadsLikePercentDButSaturates)
{
    const ScanCase& c = GetParam();
    int32_t value = kUntouched;
    EXPECT_EQ(scanint32(c.text.c_str(), &value), c.found);
    EXPECT_EQ(value, c.value);
}

// googletest accepts only letters, digits and underscores in these names, and no duplicates.
INSTANTIATE_TEST_SUITE_P(Texts, ScanTest, testing::ValuesIn(kScanCases),
                         [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

}  // namespace
