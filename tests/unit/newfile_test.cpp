// Exclusive creation of a new file: nothing standing at the name is ever
// opened, truncated or followed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support.h"
#include "util/util.h"

namespace fs = std::filesystem;

namespace {

// Neither 0 nor 1, the values the tests expect in exists, so a call that returns without setting
// it fails the check.
const int kUnset = 7;

class NewFileTest : public testing::Test {
protected:
    fs::path At(const char* name) const { return dir_.path() / name; }
    unit::TempDir dir_;
};

TEST_F(NewFileTest, PositionIsTheCountWrittenSoFar)
{
    int exists = kUnset;
    FILE* file = createnewfile(At("counted.bin").string().c_str(), &exists);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fileposition(file), 0);
    // Newlines show up text mode: a Windows text stream would write each as two bytes, putting the
    // position at 10000 instead of 5000.
    const std::string bytes(5000, '\n');
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    // Once flushed, the stream and the file beneath it agree on the position.
    ASSERT_EQ(std::fflush(file), 0);
    EXPECT_EQ(fileposition(file), 5000);
    EXPECT_EQ(std::fclose(file), 0);
}

TEST_F(NewFileTest, CreatesTheFileAndWritesBytesUnchanged)
{
    static const char raw[] = "line\nreturn\r\nzero\0ctrlz\x1a" "high\xff\n";
    // The explicit length keeps the zero byte inside the text, where a plain C string would end,
    // and the minus one drops the literal's own terminator.
    const std::string bytes(raw, sizeof(raw) - 1);
    int exists = kUnset;
    FILE* file = createnewfile(At("new.bin").string().c_str(), &exists);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(unit::ReadFile(At("new.bin")), bytes);
}

TEST_F(NewFileTest, MissingDirectoryFailsWithoutExists)
{
    int exists = kUnset;
    EXPECT_EQ(createnewfile(At("missing/sub/new.txt").string().c_str(), &exists), nullptr);
    // A null result with exists at 0 tells this failure apart from a name that is taken, which
    // gives 1.
    EXPECT_EQ(exists, 0);
    EXPECT_FALSE(fs::exists(At("missing")));
}

TEST_F(NewFileTest, IsReadableByTheOwnerOnly)
{
#ifdef _WIN32
    GTEST_SKIP() << "no POSIX file modes";
#else
    // Without a mask the mode shows exactly what was asked for.
    mode_t previous = umask(0);
    int exists = kUnset;
    FILE* file = createnewfile(At("private.txt").string().c_str(), &exists);
    // The mask belongs to the whole process, so it is put back before an assertion can leave the
    // test early.
    umask(previous);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    struct stat info;
    ASSERT_EQ(stat(At("private.txt").string().c_str(), &info), 0);
    // 07777 strips the file type and keeps the permission, set-id and sticky bits, so any extra
    // one fails the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
#endif
}

enum class Occupant { RegularFile, Directory, DanglingLink, LinkToFile };

struct TakenCase {
    const char* name;
    Occupant occupant;
};

// GoogleTest finds this by argument type and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class NameTakenTest : public testing::TestWithParam<TakenCase> {
protected:
    unit::TempDir dir_;
};

TEST_P(NameTakenTest, FailsWithExistsAndLeavesItAlone)
{
    const fs::path name = dir_.path() / "taken";
    const fs::path target = dir_.path() / "target";
    switch (GetParam().occupant) {
    case Occupant::RegularFile:
        unit::WriteFile(name, "keep me");
        break;
    case Occupant::Directory:
        fs::create_directory(name);
        break;
    case Occupant::DanglingLink:
    case Occupant::LinkToFile:
#ifdef _WIN32
        GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
        // A dangling link gets the same target path, but nothing is written there.
        if (GetParam().occupant == Occupant::LinkToFile) unit::WriteFile(target, "keep me");
        fs::create_symlink(target, name);
#endif
        break;
    }

    int exists = kUnset;
    FILE* file = createnewfile(name.string().c_str(), &exists);
    EXPECT_EQ(file, nullptr);
    if (file != nullptr) std::fclose(file);
    EXPECT_EQ(exists, 1);

    switch (GetParam().occupant) {
    case Occupant::RegularFile:
        EXPECT_EQ(unit::ReadFile(name), "keep me");
        break;
    case Occupant::Directory:
        EXPECT_TRUE(fs::is_directory(name));
        EXPECT_TRUE(fs::is_empty(name));
        break;
    case Occupant::DanglingLink:
        EXPECT_TRUE(fs::is_symlink(name));
        // Creation that followed the link would have made the target, so its absence is checked
        // directly.
        EXPECT_FALSE(fs::exists(target));
        break;
    case Occupant::LinkToFile:
        EXPECT_TRUE(fs::is_symlink(name));
        EXPECT_EQ(unit::ReadFile(target), "keep me");
        break;
    }
}

// The last argument turns each case's name into the test's suffix, such as
// FailsWithExistsAndLeavesItAlone/DanglingLink, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Occupants, NameTakenTest,
                         testing::Values(TakenCase{"RegularFile", Occupant::RegularFile},
                                         TakenCase{"Directory", Occupant::Directory},
                                         TakenCase{"DanglingLink", Occupant::DanglingLink},
                                         TakenCase{"LinkToFile", Occupant::LinkToFile}),
                         [](const testing::TestParamInfo<TakenCase>& info) { return info.param.name; });

}  // namespace
