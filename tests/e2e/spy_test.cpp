// Spy recording through the program: file contents in both forms, large
// transfers, file names, and names already taken.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;
namespace fs = std::filesystem;

// Strict: two lowercase digits and a space per byte, nothing else.
::testing::AssertionResult DecodeHex(const std::string& text, std::string* bytes)
{
    if (text.size() % 3 != 0) return ::testing::AssertionFailure() << "length " << text.size() << " is no multiple of 3";
    bytes->clear();
    bytes->reserve(text.size() / 3);
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (size_t i = 0; i < text.size(); i += 3) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0 || text[i + 2] != ' ')
            return ::testing::AssertionFailure() << "bad pair at offset " << i << ": \"" << text.substr(i, 3) << "\"";
        *bytes += (char)(hi * 16 + lo);
    }
    return ::testing::AssertionSuccess();
}

std::string Stamp(time_t t)
{
    struct tm local;
    char text[64];
    localtime_r(&t, &local);
    strftime(text, sizeof(text), "%a_%b_%d_%Hh%Mmin%Ssec_%Y", &local);
    return text;
}

class Spy : public Splitter {
protected:
    void SetUp() override { config.enablespy = 1; }

    // Regular spy files only: links planted by a test are not the program's.
    std::vector<std::string> SpyFiles() const
    {
        std::vector<std::string> files;
        for (const auto& name : dir.List("spy_"))
            if (fs::is_regular_file(fs::symlink_status(dir.File(name)))) files.push_back(name);
        return files;
    }

    // One client: its bytes reach server 1, then server 1's reply reaches it.
    void Exchange(size_t conn, const std::string& request, const std::string& reply)
    {
        Client client = Connect();
        ASSERT_TRUE(client.Send(request));
        ASSERT_TRUE(server1->WaitReceived(conn, request.size(), Wait(Ms(5000))));
        if (!reply.empty()) {
            server1->Send(conn, reply);
            ASSERT_TRUE(SameBytes(client.Recv(reply.size()), reply));
        }
        client.Close();
        // The file is complete once the relay has ended.
        ASSERT_TRUE(program.ExpectLine(kErrorLine));
    }
};

struct ContentCase {
    const char* name;
    int charmode;
    std::string request;
    std::string reply;
    std::string file;
};

class SpyContent : public Spy, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(SpyContent, HoldsBothDirectionsInOrder)
{
    const ContentCase& c = GetParam();
    StartServers();
    config.charmode = c.charmode;
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_NO_FATAL_FAILURE(Exchange(0, c.request, c.reply));

    auto files = SpyFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(SameBytes(dir.Read(files[0]), c.file)) << files[0];
}

const std::string kAll = AllByteValues();
const std::string kAllReversed(kAll.rbegin(), kAll.rend());

INSTANTIATE_TEST_SUITE_P(
    Forms, SpyContent,
    ::testing::Values(
        ContentCase{"HexHelloOk", 0, "hello", "ok", "68 65 6c 6c 6f 6f 6b "},
        ContentCase{"HexEveryByteValue", 0, kAll, kAllReversed, Hex(kAll) + Hex(kAllReversed)},
        ContentCase{"RawLineEndsZeroAndFfUnchanged", 1, std::string("\x00\x0a\x0d\xff", 4) + "a\r\nb\n",
                    std::string("\n\r\0\xff", 4), std::string("\x00\x0a\x0d\xff", 4) + "a\r\nb\n" + std::string("\n\r\0\xff", 4)},
        ContentCase{"RawEveryByteValue", 1, kAll, kAllReversed, kAll + kAllReversed}),
    CaseName<ContentCase>);

struct FormCase {
    const char* name;
    int charmode;
};

class SpyLarge : public Spy, public ::testing::WithParamInterface<FormCase> {};

// The client's bytes and server 1's bytes come from disjoint ranges, so the
// file splits back into the two streams.
TEST_P(SpyLarge, MegabytesBothWaysDecodeBackToTheRelayedStreams)
{
    Behaviour b1;
    b1.greeting = PatternBytes(2 << 20, 77, 0x80, 0xff);
    StartServers(b1);
    config.charmode = GetParam().charmode;
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string data = PatternBytes(2 << 20, 78, 0x00, 0x7f);
    {
        Client client = Connect();
        ASSERT_TRUE(SameBytes(client.Exchange(data, b1.greeting.size(), Wait(Ms(60000))), b1.greeting));
        ASSERT_TRUE(server1->WaitReceived(0, data.size(), Wait(Ms(10000))));
    }
    ASSERT_TRUE(program.ExpectLine(kErrorLine));

    auto files = SpyFiles();
    ASSERT_EQ(files.size(), 1u);
    std::string recorded = dir.Read(files[0]);
    if (!GetParam().charmode) {
        std::string text;
        text.swap(recorded);
        ASSERT_TRUE(DecodeHex(text, &recorded));
    }
    std::string fromClient, fromServer1;
    for (char b : recorded) ((unsigned char)b < 0x80 ? fromClient : fromServer1) += b;
    EXPECT_TRUE(SameBytes(fromClient, data));
    EXPECT_TRUE(SameBytes(fromServer1, b1.greeting));
}

INSTANTIATE_TEST_SUITE_P(Forms, SpyLarge, ::testing::Values(FormCase{"Hex", 0}, FormCase{"Raw", 1}),
                         CaseName<FormCase>);

TEST_F(Spy, FileIsNamedAfterTheAcceptTimeAndReadableByItsOwnerOnly)
{
    StartServers();
    ASSERT_NO_FATAL_FAILURE(Launch());
    time_t before = time(nullptr);
    ASSERT_NO_FATAL_FAILURE(Exchange(0, "x", ""));
    time_t after = time(nullptr);

    auto files = SpyFiles();
    ASSERT_EQ(files.size(), 1u);
    bool matches = false;
    for (time_t t = before - 1; t <= after + 1; t++) matches = matches || files[0] == "spy_" + Stamp(t) + ".txt";
    EXPECT_TRUE(matches) << files[0] << " is not named after " << Stamp(before);
    if (UnderLauncher()) GTEST_SKIP() << "name checked; a Windows program's files have no POSIX mode to check";
    struct stat st;
    ASSERT_EQ(stat(dir.File(files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Spy, TwoClientsInOneSecondKeepTwoCompleteFiles)
{
    StartServers();
    ASSERT_NO_FATAL_FAILURE(Launch());
    // Two clients in a row nearly always share a second; try again when not.
    for (size_t attempt = 0; attempt < 5; attempt++) {
        size_t conn = server1->Connections();
        auto known = SpyFiles();
        ASSERT_NO_FATAL_FAILURE(Exchange(conn, "first", ""));
        ASSERT_NO_FATAL_FAILURE(Exchange(conn + 1, "second", ""));
        std::vector<std::string> added;
        for (const auto& f : SpyFiles())
            if (std::find(known.begin(), known.end(), f) == known.end()) added.push_back(f);
        ASSERT_EQ(added.size(), 2u);
        // Sorted: "spy_<stamp>.txt" before "spy_<stamp>_2.txt" of the same stamp.
        std::string first = added[0], second = added[1];
        if (second != first.substr(0, first.size() - 4) + "_2.txt") continue;
        EXPECT_EQ(dir.Read(first), Hex("first"));
        EXPECT_EQ(dir.Read(second), Hex("second"));
        return;
    }
    GTEST_SKIP() << "no two clients fell into the same second";
}

struct TakenCase {
    const char* name;
    enum Kind { RegularFile, LinkToFile, DanglingLink } kind;
    int taken;  // names per second: the plain one, then _2, _3 ...
};

class SpyNameTaken : public Spy, public ::testing::WithParamInterface<TakenCase> {};

// Whatever stands at the name is left alone, and the next free name is used.
TEST_P(SpyNameTaken, IsLeftUntouchedAndTheNextNameUsed)
{
    const auto kind = GetParam().kind;
    StartServers();
    ASSERT_NO_FATAL_FAILURE(Launch());
    dir.Write("target.txt", "keep me");
    // Every name the next few seconds could give.
    time_t now = time(nullptr);
    std::vector<std::string> planted;
    for (time_t t = now - 1; t <= now + 10; t++) {
        for (int n = 1; n <= GetParam().taken; n++) {
            std::string name = "spy_" + Stamp(t) + (n == 1 ? "" : "_" + std::to_string(n)) + ".txt";
            std::error_code ec;
            if (kind == TakenCase::RegularFile) dir.Write(name, "keep me");
            if (kind == TakenCase::LinkToFile) fs::create_symlink("target.txt", dir.File(name), ec);
            if (kind == TakenCase::DanglingLink) fs::create_symlink("missing.txt", dir.File(name), ec);
            ASSERT_FALSE(ec) << ec.message();
            planted.push_back(name);
        }
    }
    ASSERT_NO_FATAL_FAILURE(Exchange(0, "data", ""));

    std::vector<std::string> made;
    for (const auto& f : dir.List("spy_"))
        if (std::find(planted.begin(), planted.end(), f) == planted.end()) made.push_back(f);
    ASSERT_EQ(made.size(), 1u);
    const std::string& file = made[0];
    const std::string suffix = "_" + std::to_string(GetParam().taken + 1) + ".txt";
    ASSERT_GT(file.size(), suffix.size());
    EXPECT_EQ(file.substr(file.size() - suffix.size()), suffix);
    std::string base = file.substr(0, file.size() - suffix.size()) + ".txt";
    EXPECT_NE(std::find(planted.begin(), planted.end(), base), planted.end()) << file;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.File(file))));
    EXPECT_EQ(dir.Read(file), Hex("data"));

    for (const auto& name : planted) {
        if (kind == TakenCase::RegularFile) {
            EXPECT_EQ(dir.Read(name), "keep me") << name;
        } else {
            ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dir.File(name)))) << name;
            EXPECT_EQ(fs::read_symlink(dir.File(name)).string(),
                      kind == TakenCase::LinkToFile ? "target.txt" : "missing.txt");
        }
    }
    EXPECT_EQ(dir.Read("target.txt"), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.File("missing.txt"))));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpyNameTaken,
                         ::testing::Values(TakenCase{"ByRegularFilesUpTo3", TakenCase::RegularFile, 3},
                                           TakenCase{"ByALinkToAFile", TakenCase::LinkToFile, 1},
                                           TakenCase{"ByADanglingLink", TakenCase::DanglingLink, 1}),
                         CaseName<TakenCase>);

// A small file system mounted over the test's directory, so the program's
// spy file can run out of space and get it back.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir) : dir_(dir)
    {
        if (geteuid() != 0) {
            why_ = "mounting a small tmpfs needs root";
        } else if (mount("gorvane-e2e", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
            why_ = std::string("no tmpfs can be mounted here: ") + strerror(errno);
        }
    }
    ~SmallDisk()
    {
        if (why_.empty()) umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when mounted, else why not.
    const std::string& why() const { return why_; }

    // Takes every block left, in a file of its own.
    void Fill() const
    {
        int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        if (fd >= 0) close(fd);
    }
    void Free() const { unlink((dir_ + "/filler").c_str()); }

private:
    std::string dir_;
    std::string why_;
};

struct FullCase {
    const char* name;
    int charmode;
    bool resumes;   // space comes back before the client ends
    size_t before;  // bytes recorded first: their text ends just short of a 4 KiB page
};

class SpyOnSmallDisk : public Spy {
protected:
    // Sends bytes and waits until server 1 has them: each chunk is recorded
    // before it is sent on, and a send that waits for the one before is one
    // chunk of its own.
    void Relay(Client& client, const std::string& bytes, size_t* total)
    {
        ASSERT_TRUE(client.Send(bytes));
        *total += bytes.size();
        ASSERT_TRUE(server1->WaitReceived(0, *total, Wait(Ms(10000))));
    }
};

class SpyDiskFull : public SpyOnSmallDisk, public ::testing::WithParamInterface<FullCase> {};

// A write that fails may cut a byte's text; the file goes on at the start of
// a byte's text all the same, so it stays decodable. The chunk that failed
// prints one line and lacks the rest of its bytes from the first one whose
// text was not started; a cut text never completed loses its byte, with one
// more line at the end.
TEST_P(SpyDiskFull, FileGoesOnAtAByteAndLacksOnlyTheBytesReported)
{
    const FullCase& c = GetParam();
    SmallDisk disk(dir.path());
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    StartServers();
    config.charmode = c.charmode;
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string before = PatternBytes(c.before, 171), during = PatternBytes(1000, 172),
                      after = PatternBytes(1000, 173);
    std::string stream = before + during;
    size_t full = 0;  // the file's size once the disk was full
    {
        size_t total = 0;
        Client client = Connect();
        ASSERT_NO_FATAL_FAILURE(Relay(client, before, &total));
        disk.Fill();
        ASSERT_NO_FATAL_FAILURE(Relay(client, during, &total));
        std::vector<std::string> files = SpyFiles();
        ASSERT_EQ(files.size(), 1u);
        // The page's last bytes were written, the rest of that write failed.
        full = dir.Read(files[0]).size();
        if (!c.charmode) {
            ASSERT_NE(full % 3, 0u) << "no byte's text was cut";
        }
        if (c.resumes) {
            disk.Free();
            ASSERT_NO_FATAL_FAILURE(Relay(client, after, &total));
            stream += after;
        }
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(10000)), &lines));
    const std::string failed = c.charmode ? "fputc() failed." : "fprintf() failed.";
    const bool cutLost = !c.charmode && !c.resumes;
    EXPECT_EQ(lines, std::vector<std::string>(cutLost ? 2 : 1, failed));

    // The bytes kept: all up to the first one not started, then all after the
    // chunk that failed.
    const size_t kept = c.charmode ? full : cutLost ? full / 3 : (full + 2) / 3;
    ASSERT_GE(kept, before.size()) << "bytes recorded before the disk filled are missing";
    ASSERT_LT(kept, before.size() + during.size()) << "no byte of the chunk that failed is missing";
    const std::string expected = stream.substr(0, kept) + stream.substr(before.size() + during.size());

    auto files = SpyFiles();
    ASSERT_EQ(files.size(), 1u);
    std::string recorded = dir.Read(files[0]);
    if (!c.charmode) {
        std::string text;
        text.swap(recorded);
        // Without space back, the cut text stays cut at the very end, where
        // a reader such as xxd -r -p leaves it out.
        if (!c.resumes) text.resize(text.size() - text.size() % 3);
        ASSERT_TRUE(DecodeHex(text, &recorded));
    }
    EXPECT_EQ(recorded.size(), expected.size());
    EXPECT_EQ(Fingerprint(recorded), Fingerprint(expected));
}

INSTANTIATE_TEST_SUITE_P(Forms, SpyDiskFull,
                         ::testing::Values(FullCase{"HexResuming", 0, true, 1364},
                                           FullCase{"RawResuming", 1, true, 4090},
                                           FullCase{"HexNeverResuming", 0, false, 1364}),
                         CaseName<FullCase>);

class SpyChunksFailing : public SpyOnSmallDisk, public ::testing::WithParamInterface<FormCase> {};

// However many of its bytes are lost, a chunk that cannot be written prints
// one line: a full disk costs a line a chunk, not a line a byte.
TEST_P(SpyChunksFailing, EachChunkThatCannotBeWrittenPrintsOneLine)
{
    SmallDisk disk(dir.path());
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    StartServers();
    config.charmode = GetParam().charmode;
    ASSERT_NO_FATAL_FAILURE(Launch());
    // Full before the spy file is made: no write takes any byte.
    disk.Fill();
    const std::vector<size_t> sizes{1, 100, 1000, 2000};
    const std::string after = PatternBytes(500, 175);
    {
        size_t total = 0;
        Client client = Connect();
        for (size_t i = 0; i < sizes.size(); i++) {
            ASSERT_NO_FATAL_FAILURE(Relay(client, PatternBytes(sizes[i], 180 + (uint32_t)i), &total));
        }
        disk.Free();
        ASSERT_NO_FATAL_FAILURE(Relay(client, after, &total));
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(10000)), &lines));
    const std::string failed = GetParam().charmode ? "fputc() failed." : "fprintf() failed.";
    EXPECT_EQ(lines, std::vector<std::string>(sizes.size(), failed));

    // Recording went on once there was space again.
    auto files = SpyFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(SameBytes(dir.Read(files[0]), GetParam().charmode ? after : Hex(after)));
}

INSTANTIATE_TEST_SUITE_P(Forms, SpyChunksFailing, ::testing::Values(FormCase{"Hex", 0}, FormCase{"Raw", 1}),
                         CaseName<FormCase>);

// Root ignores directory permissions, so the working directory is taken away.
TEST_F(Spy, NoFileCanBeCreatedDropsTheClientWithoutContactingTheServers)
{
    StartServers();
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitListening(srvport, Wait(Ms(10000))));
    std::error_code ec;
    fs::remove_all(dir.path(), ec);
    ASSERT_FALSE(ec) << ec.message();

    Client client = Connect();
    EXPECT_TRUE(program.ExpectLines({"Unable to create spy file.", kErrorLine}));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(server1->Connections(), 0u);
    EXPECT_EQ(server2->Connections(), 0u);
}

TEST_F(Spy, Server1RefusingLeavesAnEmptyFile)
{
    server2 = std::make_unique<FakeServer>();
    config.cli1port = std::to_string(FreePort());
    config.cli2port = server2->portText();
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    client.Send("never relayed");
    EXPECT_TRUE(program.ExpectLines({"connect() failed.", kErrorLine}));

    auto files = SpyFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(dir.Read(files[0]), "");
}

}  // namespace
}  // namespace e2e
