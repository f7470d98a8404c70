// The annotated example configuration that ships with Gorvane: it must load
// as exactly the built-in defaults, and each comment must describe the value
// that follows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Main/Main.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kExample = fs::path(__FILE__).parent_path() / ".." / ".." / "examples" / "Gorvane.txt";

struct Loaded {
    std::string printed;
    std::vector<std::string> values;  // the settings as text, in file order
};

// Loads `contents` as "Gorvane.txt" in a fresh working directory.
Loaded Load(const std::string& contents)
{
    unit::TempDir dir;
    unit::WriteFile(dir.path() / "Gorvane.txt", contents);
    Loaded loaded;
    {
        unit::WorkingDirectory here(dir.path());
        testing::internal::CaptureStdout();
        LoadConfig();
        loaded.printed = testing::internal::GetCapturedStdout();
    }
    for (int32_t n : {readonly, disablecli2, enablespy, charmode, timeout}) loaded.values.push_back(std::to_string(n));
    for (const char* text : {srvport, cli1address, cli1port, cli2address, cli2port}) loaded.values.push_back(text);
    loaded.values.push_back(std::to_string(maxclients));
    return loaded;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

const std::vector<std::string> kNames = {"readonly", "disablecli2", "enablespy", "charmode", "timeout",
                                         "srvport", "cli1address", "cli1port", "cli2address", "cli2port",
                                         "maxclients"};
const std::vector<std::string> kDefaults = {"0", "0", "0", "0", "0",
                                            "27254", "127.0.0.1", "27255", "127.0.0.1", "27256", "1"};

TEST(ExampleConfig, LoadsAsExactlyTheDefaultsWithoutAMessage)
{
    std::string example = unit::ReadFile(kExample);
    ASSERT_FALSE(example.empty()) << kExample;

    Loaded loaded = Load(example);
    EXPECT_EQ(loaded.printed, "");
    EXPECT_EQ(loaded.values, kDefaults);
}

// A comment "# name: what it is (default X)" stands right before each value;
// changing that value must change that setting and no other.
TEST(ExampleConfig, EachCommentNamesTheValueAfterItAndItsDefault)
{
    std::vector<std::string> lines = Lines(unit::ReadFile(kExample));
    std::vector<size_t> data;
    for (size_t i = 0; i < lines.size(); i++) {
        if (!lines[i].empty() && lines[i][0] != '#') data.push_back(i);
    }
    ASSERT_EQ(data.size(), kNames.size());

    for (size_t v = 0; v < data.size(); v++) {
        SCOPED_TRACE(kNames[v]);
        ASSERT_GT(data[v], 0u);
        const std::string& comment = lines[data[v] - 1];
        EXPECT_EQ(comment.rfind("# " + kNames[v] + ": ", 0), 0u) << comment;
        EXPECT_NE(comment.find("(default " + kDefaults[v] + ")"), std::string::npos) << comment;

        std::vector<std::string> changed = lines;
        std::string other = v < 5 || kNames[v] == "maxclients" ? "7" : "10.9.8.7";
        changed[data[v]] = other;
        std::vector<std::string> expected = kDefaults;
        expected[v] = other;
        Loaded loaded = Load(Join(changed));
        EXPECT_EQ(loaded.printed, "");
        EXPECT_EQ(loaded.values, expected);
    }
}

}  // namespace
