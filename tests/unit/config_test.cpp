// Loading the settings: defaults, then "Gorvane.txt" in the working
// directory, with the exact lines printed for each kind of file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Main/Main.h"
#include "support.h"

namespace {

using namespace std::string_literals;

struct Settings {
    int32_t readonly, disablecli2, enablespy, charmode, timeout;
    std::string srvport, cli1address, cli1port, cli2address, cli2port;
    int32_t maxclients = 1;
};

Settings WithMaxClients(Settings s, int32_t maxclients)
{
    s.maxclients = maxclients;
    return s;
}

// What LoadConfig must leave when a data line is missing or holds no usable value. It has to stand
// above kConfigCases, which copies it while the globals of this file are initialized in order of
// definition.
const Settings kDefaults{0, 0, 0, 0, 0, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"};

// Every value differs from its default, so each one shows whether it was taken.
const char* const kTenValues =
    "1\n1\n1\n1\n250\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n";
// The ten lines of kTenValues in the same order, so both must change together. The comment, CRLF
// and missing line feed rows expect it too.
const Settings kTenTaken{1, 1, 1, 1, 250, "4000", "10.0.0.1", "4001", "10.0.0.2", "4002"};

// A data line that was read but gives no usable value accounts for one message, a missing data
// line for two. Five lines of ten thus give Invalid(10), an empty file Invalid(20), and 0 gives
// the empty string.
std::string Invalid(int times)
{
    std::string lines;
    for (int i = 0; i < times; i++) lines += "Invalid configuration file.\n";
    return lines;
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text. With "\n" replaced by "\r\n" it would otherwise
    // find the line feed it has just put in and never end. For the same reason from must not be
    // empty, since an empty text matches at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct ConfigCase {
    std::string name;
    // An absent file and an empty one differ: the first prints one "not found" line, the second
    // twenty invalid lines.
    std::optional<std::string> file;  // none: no configuration file at all
    Settings settings;
    std::string printed;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ConfigCase.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// The most one read into a 256 byte buffer can take beside the terminator. A line of 254 still
// fits with its line feed, while one of 255 leaves the line feed to be read as the next data line.
const std::string kLong255(255, 'a');

const ConfigCase kConfigCases[] = {
    {"NoFileKeepsDefaults", std::nullopt, kDefaults, "Configuration file not found.\n"},
    {"TenValuesBetweenCommentsPrintNothing",
     "# settings\n1\n%x\n1\n//y\n1\n1\n#\n250\n4000\n% server 1\n10.0.0.1\n4001\n//\n10.0.0.2\n4002\n# end\n",
     kTenTaken, ""},
    {"BlankLineForNumberKeepsDefault", "1\n1\n\n1\n250\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {1, 1, 0, 1, 250, "4000", "10.0.0.1", "4001", "10.0.0.2", "4002"}, Invalid(1)},
    {"BlanksOnlyLineForTextKeepsDefault", "1\n1\n1\n1\n250\n  \t \n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {1, 1, 1, 1, 250, "27254", "10.0.0.1", "4001", "10.0.0.2", "4002"}, Invalid(1)},
    {"RemarksAfterValuesAreIgnored",
     "0\n0\n1 spy on\n0\n100 ms\n  4000 listen here\n10.0.0.1\tserver one\n4001\n10.0.0.2\n4002 # last\n",
     {0, 0, 1, 0, 100, "4000", "10.0.0.1", "4001", "10.0.0.2", "4002"}, ""},
    {"DigitsThenLettersTakeTheDigits", "0\n0\n0\n0\n12abc\n",
     {0, 0, 0, 0, 12, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"}, Invalid(10)},
    {"LettersForNumberKeepDefault", "1\n1\n1\n1\nabc\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {1, 1, 1, 1, 0, "4000", "10.0.0.1", "4001", "10.0.0.2", "4002"}, Invalid(1)},
    // The 11th line is silent either way: files of ten values have none.
    {"EleventhLineSetsTheSessionsLiveAtOnce", std::string(kTenValues) + "64 sessions\n", WithMaxClients(kTenTaken, 64), ""},
    {"EleventhLineAfterAComment", std::string(kTenValues) + "# limit\n200\n", WithMaxClients(kTenTaken, 200), ""},
    {"EleventhLineWithoutANumberKeepsOne", std::string(kTenValues) + "many\n", kTenTaken, ""},
    {"EleventhLineBlankKeepsOne", std::string(kTenValues) + "\n", kTenTaken, ""},
    {"EleventhLineOfZeroIsOne", std::string(kTenValues) + "0\n", kTenTaken, ""},
    {"EleventhLineNegativeIsOne", std::string(kTenValues) + "-5\n", kTenTaken, ""},
    {"LinesAfterTheEleventhAreIgnored", std::string(kTenValues) + "5\n6\nnot a number\n", WithMaxClients(kTenTaken, 5), ""},
    {"DollarLineForNumberIsMissingValue", "1\n1\n$\n1\n250\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {1, 1, 0, 1, 250, "4000", "10.0.0.1", "4001", "10.0.0.2", "4002"}, Invalid(2)},
    // The "$" line itself must never become the value.
    {"DollarLineForTextKeepsDefault", "1\n1\n1\n1\n250\n$9000\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {1, 1, 1, 1, 250, "27254", "10.0.0.1", "4001", "10.0.0.2", "4002"}, Invalid(2)},
    {"Line254IsWhole", "1\n1\n1\n1\n250\n" + std::string(254, 'a') + "\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {1, 1, 1, 1, 250, std::string(254, 'a'), "10.0.0.1", "4001", "10.0.0.2", "4002"}, ""},
    {"Line255IsWhole", "1\n1\n1\n1\n250\n" + kLong255 + "\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {1, 1, 1, 1, 250, kLong255, "10.0.0.1", "4001", "10.0.0.2", "4002"}, ""},
    {"LongerLineKeepsIts255FirstCharacters", "1\n1\n1\n1\n250\n" + kLong255 + "bbb\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {1, 1, 1, 1, 250, kLong255, "10.0.0.1", "4001", "10.0.0.2", "4002"}, ""},
    {"LongNumberLineSaturates", std::string(255, '1') + "\n1\n1\n1\n250\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {INT32_MAX, 1, 1, 1, 250, "4000", "10.0.0.1", "4001", "10.0.0.2", "4002"}, ""},
    // The example of the old reader's fault: the rest of a 300-character
    // comment was a data line, so every value moved down one setting.
    {"Comment300BeforeTheValues", "# " + std::string(298, '-') + "\n" + kTenValues, kTenTaken, ""},
    {"CrLfLineEnds", Replace(kTenValues, "\n", "\r\n"), kTenTaken, ""},
    {"CrLfWithComments", "# c\r\n" + Replace(kTenValues, "\n", "\r\n% c\r\n"), kTenTaken, ""},
    {"EmptyFilePrintsTwentyLines", "", kDefaults, Invalid(20)},
    {"CommentsOnlyKeepDefaults", "# first comment\n% second comment\n// third comment\n", kDefaults, Invalid(20)},
    {"FiveLinesKeepTextDefaults", "1\n1\n1\n1\n250\n",
     {1, 1, 1, 1, 250, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"}, Invalid(10)},
    {"FiveLinesAndACommentKeepTextDefaults", "1\n1\n1\n1\n250\n# srvport 9\n",
     {1, 1, 1, 1, 250, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"}, Invalid(10)},
    {"LastLineWithoutLineFeed", "1\n1\n1\n1\n250\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002", kTenTaken, ""},
    {"OutOfRangeNumbersSaturateSilently",
     "99999999999\n-99999999999\n2147483648\n-2147483649\n" + std::string(60, '9') + "\n",
     {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"},
     Invalid(10)},
    {"NumbersAtTheLimits", "2147483647\n-2147483648\n0\n0\n-2147483648\n",
     {INT32_MAX, INT32_MIN, 0, 0, INT32_MIN, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"}, Invalid(10)},
    {"NegativeTimeoutTakenUnchanged", "0\n0\n0\n0\n-1500\n",
     {0, 0, 0, 0, -1500, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"}, Invalid(10)},
    {"LeadingBlanksAndSigns", "  -5\n+7\n\t 3\n-0\n \t+250\n",
     {-5, 7, 3, 0, 250, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"}, Invalid(10)},
    {"SignAloneIsNotANumber", "+\n-\n- 5\n+x\n250\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {0, 0, 0, 0, 250, "4000", "10.0.0.1", "4001", "10.0.0.2", "4002"}, Invalid(4)},
    {"TextValuesAreNotValidated", "0\n0\n0\n0\n0\nport\nlocalhost\n-1\n999.1.1.1\n+x\n",
     {0, 0, 0, 0, 0, "port", "localhost", "-1", "999.1.1.1", "+x"}, ""},
    // Bad input: the file is read as bytes, never trusted to be text.
    {"NulByteEndsTheValue", "1\0 9\n\0#not a comment\n1\n1\n25\0 0\n40\0 00\n10.0.0.1\n4001\n10.0.0.2\n4002\n"s,
     {1, 0, 1, 1, 25, "40", "10.0.0.1", "4001", "10.0.0.2", "4002"}, Invalid(1)},
    {"MegabyteLineIsOneValue", std::string(1 << 20, '7') + "\n1\n1\n1\n250\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
     {INT32_MAX, 1, 1, 1, 250, "4000", "10.0.0.1", "4001", "10.0.0.2", "4002"}, ""},
    {"MegabyteLineAloneLeavesNineMissing", std::string(1 << 20, '7') + "\n",
     {INT32_MAX, 0, 0, 0, 0, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"}, Invalid(18)},
    {"MegabyteCommentIsSkipped", "#" + std::string(1 << 20, '7') + "\n" + kTenValues, kTenTaken, ""},
    {"OnlyDollarLinesKeepDefaults", "$\n$\n$ 5\n$\n", kDefaults, Invalid(20)},
    {"MinusOneAsEveryNumber", "-1\n-1\n-1\n-1\n-1\n", {-1, -1, -1, -1, -1, "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"},
     Invalid(10)},
    // Port texts are kept as written; they are converted only when a socket is set up.
    {"OutOfRangePortTextsAreKept", "0\n0\n0\n0\n0\n-1\n10.0.0.1\n99999999999\n10.0.0.2\n" + std::string(254, '9') + "\n",
     {0, 0, 0, 0, 0, "-1", "10.0.0.1", "99999999999", "10.0.0.2", std::string(254, '9')}, ""},
    {"LongAddressTextsAreKept",
     "0\n0\n0\n0\n0\n4000\n" + std::string(254, '1') + "\n4001\n" + std::string(254, '.') + "\n4002\n",
     {0, 0, 0, 0, 0, "4000", std::string(254, '1'), "4001", std::string(254, '.'), "4002"}, ""},
};

// Lines of 255 characters and more among the ten values: each is one line,
// whatever its length. The padding would give other values wherever a piece
// of it were taken for a data line.
std::string Padded(const std::string& start, size_t length)
{
    const std::string pattern = " 9 8.8.8.8 77";
    std::string line = start;
    for (size_t i = 0; line.size() < length; i++) line += pattern[i % pattern.size()];
    return line;
}

const std::vector<std::string> kTenLines{"1", "1", "1", "1", "250", "4000", "10.0.0.1", "4001", "10.0.0.2", "4002"};

std::string Join(const std::vector<std::string>& lines, const std::string& eol)
{
    std::string text;
    for (const auto& line : lines) text += line + eol;
    return text;
}

std::vector<ConfigCase> LongLineCases()
{
    std::vector<ConfigCase> cases;
    for (size_t n : {255, 256, 300, 5000}) {
        const std::string size = std::to_string(n);
        struct Sign {
            const char* name;
            const char* start;
        };
        for (Sign sign : {Sign{"Hash", "#"}, Sign{"Percent", "%"}, Sign{"Slashes", "//"}}) {
            for (const char* eol : {"\n", "\r\n"}) {
                std::vector<std::string> lines;
                for (const auto& value : kTenLines) {
                    lines.push_back(Padded(sign.start, n));
                    lines.push_back(value);
                }
                lines.push_back(Padded(sign.start, n));
                cases.push_back({std::string("CommentsOf") + size + sign.name + (eol[0] == '\r' ? "CrLf" : ""),
                                 Join(lines, eol), kTenTaken, ""});
            }
        }
        for (const char* eol : {"\n", "\r\n"}) {
            std::vector<std::string> lines;
            for (const auto& value : kTenLines) lines.push_back(Padded(value, n));
            cases.push_back({"RemarksTo" + size + (eol[0] == '\r' ? "CrLf" : ""), Join(lines, eol), kTenTaken, ""});
            // Without a line end after the last one.
            std::string text = Join(lines, eol);
            cases.push_back({"RemarksTo" + size + (eol[0] == '\r' ? "CrLf" : "") + "LastUnended",
                             text.substr(0, text.size() - std::strlen(eol)), kTenTaken, ""});
        }
        {
            std::vector<std::string> lines = kTenLines;
            lines[5] = std::string(n, 'p');
            lines[9] = std::string(n, '9');
            Settings taken = kTenTaken;
            taken.srvport = std::string(255, 'p');
            taken.cli2port = std::string(255, '9');
            cases.push_back({"TextValuesOf" + size + "KeepTheFirst255", Join(lines, "\n"), taken, ""});
        }
        {
            std::vector<std::string> lines = kTenLines;
            lines[0] = std::string(n, '1');
            Settings taken = kTenTaken;
            taken.readonly = INT32_MAX;
            cases.push_back({"NumberOf" + size + "Digits", Join(lines, "\n"), taken, ""});
        }
        {
            std::vector<std::string> lines = kTenLines;
            lines[4] = Padded("$", n);
            Settings taken = kTenTaken;
            taken.timeout = 0;
            cases.push_back({"DollarLineOf" + size, Join(lines, "\n"), taken, Invalid(2)});
        }
        {
            // Data lines that hold no value, each one missing value and no more.
            std::vector<std::string> lines = kTenLines;
            lines[1] = std::string(n, ' ');
            lines[6] = std::string(n, '\t');
            Settings taken = kTenTaken;
            taken.disablecli2 = 0;
            taken.cli1address = "127.0.0.1";
            cases.push_back({"BlankLinesOf" + size, Join(lines, "\n"), taken, Invalid(2)});
        }
    }
    return cases;
}

class LoadConfigTest : public testing::TestWithParam<ConfigCase> {
protected:
    // Values no file and no default would give, to show that defaults are reset.
    static void Scramble()
    {
        readonly = disablecli2 = enablespy = charmode = timeout = maxclients = -77;
        for (char* text : {srvport, cli1address, cli1port, cli2address, cli2port}) {
            std::memset(text, 'Z', TEXTSETTINGSIZE - 1);
            text[TEXTSETTINGSIZE - 1] = '\0';
        }
    }

    // GoogleTest builds a new fixture for each case, so every row works with a TempDir object of
    // its own.
    unit::TempDir dir_;
};

TEST_P(LoadConfigTest, GivesTheSettingsAndLines)
{
    const ConfigCase& c = GetParam();
    if (c.file) unit::WriteFile(dir_.path() / "Gorvane.txt", *c.file);
    Scramble();

    int result;
    std::string printed;
    {
        unit::WorkingDirectory here(dir_.path());
        testing::internal::CaptureStdout();
        result = LoadConfig();
        printed = testing::internal::GetCapturedStdout();
    }

    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(readonly, c.settings.readonly);
    EXPECT_EQ(disablecli2, c.settings.disablecli2);
    EXPECT_EQ(enablespy, c.settings.enablespy);
    EXPECT_EQ(charmode, c.settings.charmode);
    EXPECT_EQ(timeout, c.settings.timeout);
    EXPECT_EQ(std::string(srvport), c.settings.srvport);
    EXPECT_EQ(std::string(cli1address), c.settings.cli1address);
    EXPECT_EQ(std::string(cli1port), c.settings.cli1port);
    EXPECT_EQ(std::string(cli2address), c.settings.cli2address);
    EXPECT_EQ(std::string(cli2port), c.settings.cli2port);
    EXPECT_EQ(maxclients, c.settings.maxclients);

    // All 256 bytes were cleared before the default went in, so nothing of the
    // scrambled contents survives past the default or the value read.
    const char* texts[] = {srvport, cli1address, cli1port, cli2address, cli2port};
    const std::string defaults[] = {kDefaults.srvport, kDefaults.cli1address, kDefaults.cli1port,
                                    kDefaults.cli2address, kDefaults.cli2port};
    for (int t = 0; t < 5; t++) {
        size_t end = std::max(std::strlen(texts[t]), defaults[t].size());
        for (size_t i = end; i < TEXTSETTINGSIZE; i++) {
            ASSERT_EQ(texts[t][i], '\0') << "byte " << i << " of \"" << texts[t] << "\"";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LoadConfigTest, testing::ValuesIn(kConfigCases),
                         [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(LongLines, LoadConfigTest, testing::ValuesIn(LongLineCases()),
                         [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// A directory at the name cannot be read as a file: it counts as none.
TEST(LoadConfigDirectoryTest, IsNoFileAndKeepsTheDefaults)
{
    unit::TempDir dir;
    // On Linux fopen can open a directory for reading and only the read fails. Treated like an
    // empty file, it would print twenty invalid lines instead of the one expected here.
    std::filesystem::create_directory(dir.path() / "Gorvane.txt");
    readonly = timeout = -77;
    std::strcpy(srvport, "ZZZ");

    std::string printed;
    {
        unit::WorkingDirectory here(dir.path());
        testing::internal::CaptureStdout();
        EXPECT_EQ(LoadConfig(), 0);
        printed = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(printed, "Configuration file not found.\n");
    EXPECT_EQ(readonly, kDefaults.readonly);
    EXPECT_EQ(timeout, kDefaults.timeout);
    EXPECT_EQ(std::string(srvport), kDefaults.srvport);
}

// Noise from a fixed generator: whatever the bytes, only the documented line
// is printed, at most twice per setting, and every text setting stays a
// terminated word of at most 255 characters.
TEST(LoadConfigNoiseTest, BinaryFilesPrintOnlyTheDocumentedLine)
{
    for (uint32_t seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The standard fixes the output of mt19937, so a seed named in a failure gives the same
        // bytes again on any platform.
        std::mt19937 random(seed);
        // Between 64 and 4159 bytes. The length is drawn before the contents, so changing this
        // line changes the noise of every seed.
        std::string noise(64 + random() % 4096, '\0');
        for (char& c : noise) c = (char)(random() % 256);

        unit::TempDir dir;
        unit::WriteFile(dir.path() / "Gorvane.txt", noise);
        std::string printed;
        {
            unit::WorkingDirectory here(dir.path());
            testing::internal::CaptureStdout();
            LoadConfig();
            printed = testing::internal::GetCapturedStdout();
        }

        std::string rest = printed;
        int lines = 0;
        // rfind from position 0 can match only at the start, so this strips whole messages from
        // the front. Whatever differs from the documented line stops the loop and stays in rest.
        for (; rest.rfind(Invalid(1), 0) == 0; lines++) rest.erase(0, Invalid(1).size());
        EXPECT_EQ(rest, "") << "unexpected output: " << printed;
        // Ten settings with at most two messages each.
        EXPECT_LE(lines, 20);
        for (const char* text : {srvport, cli1address, cli1port, cli2address, cli2port}) {
            // Must come before strlen, which would run past the array if no terminator were there.
            // A NUL within the 256 bytes also proves the limit of 255 characters.
            ASSERT_NE(std::memchr(text, '\0', TEXTSETTINGSIZE), nullptr);
            // Even noise leaves no text empty: a line without a word keeps the default.
            EXPECT_GT(std::strlen(text), 0u);
        }
    }
}

}  // namespace
