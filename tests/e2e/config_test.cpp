// The configuration file as the program reads it: what it prints at start-up
// and how the values it took show in the relay.
#include <sys/stat.h>
#include <sys/wait.h>

#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

// Counting these lines tells what went wrong with a value: one for a line that is there but cannot
// be read, two for a value with no line at all.
const char kInvalidLine[] = "Invalid configuration file.";

// Indexes into config.DataLines(), so the order must stay that of the values in the file. As each
// is also the number of lines before it, insert() and resize() below take them as positions.
enum { READONLY, DISABLECLI2, ENABLESPY, CHARMODE, TIMEOUT, SRVPORT, CLI1ADDRESS, CLI1PORT, CLI2ADDRESS, CLI2PORT };

enum class Outcome {
    Relays,        // echo back, copy at server 2
    ReadOnly,      // both servers get the bytes, nothing comes back
    NoServer2,     // echo back, server 2 never contacted
    ConnectFails,  // server 1 cannot be reached
    EndsAtOnce,    // both servers connected, then the relay ends
};

// One edit of a working configuration and what must follow. The count in invalidLines is exact: a
// missing line fails the wait for it, an extra one fails Connect().
struct FileCase {
    const char* name;
    void (*edit)(std::vector<std::string>& lines);  // the ten data lines, pointing at live servers
    const char* eol;
    int invalidLines;
    Outcome outcome;
};

class ConfigFile : public Splitter, public ::testing::WithParamInterface<FileCase> {};

// Server 1 echoes in every case, so whether "ping" comes back depends on the settings under test
// alone. The edit is applied last, over lines that already hold the live ports.
TEST_P(ConfigFile, PrintsItsLinesAndTakesEffect)
{
    const FileCase& c = GetParam();
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    srvport = FreePort();
    // Must precede DataLines(), which gives the lines as text: a port set afterwards would not
    // reach the file.
    config.srvport = std::to_string(srvport);
    std::vector<std::string> lines = config.DataLines();
    c.edit(lines);
    dir.Write("Gorvane.txt", JoinLines(lines, c.eol));
    ASSERT_TRUE(program.Start(dir.path()));

    for (int i = 0; i < c.invalidLines; i++) ASSERT_TRUE(program.ExpectLine(kInvalidLine)) << "line " << i + 1;
    // Connect() fails on any further line before the accepted one.
    Client client = Connect();
    ASSERT_TRUE(client.connected());

    switch (c.outcome) {
    case Outcome::Relays:
    case Outcome::NoServer2:
        ASSERT_TRUE(client.Send("ping"));
        EXPECT_EQ(client.Recv(4), "ping");
        if (c.outcome == Outcome::Relays) {
            EXPECT_TRUE(server2->WaitReceived(0, 4, Wait(Ms(5000))));
            EXPECT_EQ(server2->Received(0), "ping");
        } else {
            // Checked once the echo is back, when the session has demonstrably been running
            // without server 2.
            EXPECT_EQ(server2->Connections(), 0u);
        }
        break;
    case Outcome::ReadOnly:
        ASSERT_TRUE(client.Send("ping"));
        EXPECT_TRUE(server1->WaitReceived(0, 4, Wait(Ms(5000))));
        EXPECT_TRUE(server2->WaitReceived(0, 4, Wait(Ms(5000))));
        // Both servers have the bytes by now and server 1 echoes them, so 300 ms of silence means
        // that the answer is withheld, not that it is still to be asked for.
        EXPECT_EQ(client.RecvFor(Ms(300)), "");
        break;
    case Outcome::ConnectFails:
        EXPECT_TRUE(program.ExpectLines({"connect() failed.", kErrorLine}));
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_EQ(server1->Connections(), 0u);
        EXPECT_EQ(server2->Connections(), 0u);
        // This case and the next return early: their session is over and its closing line already
        // read, so the common ending below would wait for a second one.
        return;
    case Outcome::EndsAtOnce:
        EXPECT_TRUE(program.ExpectLine(kErrorLine));
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_TRUE(server1->WaitConnections(1, Wait(Ms(5000))));
        EXPECT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
        return;
    }
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
}

// Adding a multiple of 65536 leaves the low 16 bits alone: 40000 becomes 105536, which is cut back
// to 40000.
std::string Plus(const std::string& port, long add) { return std::to_string(std::stol(port) + add); }

// A line of exactly length characters, start first: padding that would give
// other values wherever a piece of it were read as a line of its own.
std::string Padded(const std::string& start, size_t length)
{
    const std::string pattern = " 0.0.110.194 127";
    std::string line = start;
    for (size_t i = 0; line.size() < length; i++) line += pattern[i % pattern.size()];
    return line;
}

// Comment lines of 255 characters and more among the values, and values
// followed by remarks up to such lengths: each is one line.
void LongLines(std::vector<std::string>& l)
{
    l[READONLY] = Padded(l[READONLY], 5000);
    l[SRVPORT] = Padded(l[SRVPORT], 255);
    l[CLI1ADDRESS] = Padded(l[CLI1ADDRESS], 256);
    l[CLI1PORT] = Padded(l[CLI1PORT], 300);
    l[CLI2PORT] = Padded(l[CLI2PORT], 5000);
    l.insert(l.begin() + CLI2ADDRESS, Padded("#", 5000));
    l.insert(l.begin() + CLI1ADDRESS, Padded("//", 300));
    l.insert(l.begin() + SRVPORT, Padded("%", 256));
    l.insert(l.begin() + TIMEOUT, Padded("#", 255));
    l.insert(l.begin(), Padded("# Gorvane settings", 300));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFile,
    ::testing::Values(
        FileCase{"CommentsOfEveryKindBetweenValues",
                 [](std::vector<std::string>& l) {
                     l.insert(l.begin() + CLI2PORT, "// server 2 port");
                     l.insert(l.begin() + SRVPORT, "% ports and addresses");
                     l.insert(l.begin() + DISABLECLI2, "# flags");
                     l.insert(l.begin(), "# Gorvane settings");
                     l.push_back("# trailing remark");
                 },
                 "\n", 0, Outcome::Relays},
        FileCase{"CommentLineOf300CharactersBeforeTheValues",
                 [](std::vector<std::string>& l) { l.insert(l.begin(), Padded("#", 300)); }, "\n", 0,
                 Outcome::Relays},
        FileCase{"LinesOfAnyLengthAreOneLineEach",
                 [](std::vector<std::string>& l) {
                     l[READONLY] = "1";
                     LongLines(l);
                 },
                 "\n", 0, Outcome::ReadOnly},
        FileCase{"LinesOfAnyLengthAreOneLineEachWithCrLf", LongLines, "\r\n", 0, Outcome::Relays},
        FileCase{"CrLfLineEndsAndRemarksAfterValues",
                 [](std::vector<std::string>& l) {
                     l[READONLY] = "1 read-only please";
                     l[CLI1PORT] += "\tserver 1";
                     l[CLI2ADDRESS] = "  " + l[CLI2ADDRESS] + " server 2";
                 },
                 "\r\n", 0, Outcome::ReadOnly},
        FileCase{"BlankLineKeepsTheDefaultWithOneMessage", [](std::vector<std::string>& l) { l[READONLY] = ""; },
                 "\n", 1, Outcome::Relays},
        FileCase{"LettersWhereANumberBelongsKeepTheDefault",
                 [](std::vector<std::string>& l) { l[DISABLECLI2] = "yes"; }, "\n", 1, Outcome::Relays},
        FileCase{"NumberFollowedByLettersIsTaken", [](std::vector<std::string>& l) { l[DISABLECLI2] = "1st"; },
                 "\n", 0, Outcome::NoServer2},
        FileCase{"HugeNumberSaturatesInsteadOfWrapping",
                 [](std::vector<std::string>& l) { l[READONLY] = "4294967296"; }, "\n", 0, Outcome::ReadOnly},
        FileCase{"HugeNegativeTimeoutSaturatesInsteadOfWrapping",
                 [](std::vector<std::string>& l) { l[TIMEOUT] = "-4294967295"; }, "\n", 0, Outcome::EndsAtOnce},
        FileCase{"OutgoingPortsAreCutToTheirLow16Bits",
                 [](std::vector<std::string>& l) {
                     l[CLI1PORT] = Plus(l[CLI1PORT], 65536);
                     l[CLI2PORT] = "+" + Plus(l[CLI2PORT], 3 * 65536);
                 },
                 "\n", 0, Outcome::Relays},
        FileCase{"OutgoingPortOfLettersFailsToConnect", [](std::vector<std::string>& l) { l[CLI1PORT] = "http"; },
                 "\n", 0, Outcome::ConnectFails},
        FileCase{"HostNameIsNotLookedUp", [](std::vector<std::string>& l) { l[CLI1ADDRESS] = "localhost"; }, "\n",
                 0, Outcome::ConnectFails},
        FileCase{"EndMarkerLineIsOneMissingValue",
                 // cli2address keeps 127.0.0.1; the marker does not stick.
                 [](std::vector<std::string>& l) { l[CLI2ADDRESS] = "$ no address here"; }, "\n", 2,
                 Outcome::Relays},
        FileCase{"FileEndingEarlyPrintsTwoLinesPerMissingValue",
                 [](std::vector<std::string>& l) {
                     l[DISABLECLI2] = "1";
                     l.resize(CLI2ADDRESS);
                 },
                 "\n", 4, Outcome::NoServer2},
        FileCase{"LinesAfterTheTenthAreIgnored",
                 [](std::vector<std::string>& l) {
                     l.push_back("1");
                     l.push_back("garbage");
                 },
                 "\n", 0, Outcome::Relays}),
    CaseName<FileCase>);

struct DefaultCase {
    const char* name;
    // Returns void, as the ASSERT macros used in some of these lambdas require.
    void (*make)(const TempDir& dir);  // puts what stands at Gorvane.txt
    std::vector<std::string> lines;
};

// The default listening port is held here, so reaching for it ends the
// program: proof that the default was used, without serving on it. Only a
// regular file is read: a directory cannot be, and a FIFO would hold the
// start until somebody wrote to it.
TEST(ConfigDefaults, MissingEmptyOrOtherThanFilesFallBackToTheDefaultListeningPort)
{
    // Ten values without a line, two messages for each. Comments are skipped and "$" yields no
    // value, so those files come out like the empty one.
    const std::vector<std::string> twenty(20, kInvalidLine);
    const std::vector<std::string> notFound{"Configuration file not found."};
    const DefaultCase cases[] = {
        {"no file", [](const TempDir&) {}, notFound},
        {"empty file", [](const TempDir& d) { d.Write("Gorvane.txt", ""); }, twenty},
        {"comment lines only", [](const TempDir& d) { d.Write("Gorvane.txt", "# one\n% two\n// three\n"); }, twenty},
        {"end marker only", [](const TempDir& d) { d.Write("Gorvane.txt", "$\n"); }, twenty},
        {"directory", [](const TempDir& d) { ASSERT_EQ(mkdir(d.File("Gorvane.txt").c_str(), 0755), 0); }, notFound},
        {"FIFO", [](const TempDir& d) { ASSERT_EQ(mkfifo(d.File("Gorvane.txt").c_str(), 0644), 0); }, notFound},
    };
    PortHolder holder(27254);
    if (!holder.held()) GTEST_SKIP() << "port 27254 cannot be taken here";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        // Declared after the directory and so destroyed before it: the program never outlives the
        // directory it was started in.
        Program program;
        ASSERT_TRUE(program.Start(dir.path()));
        EXPECT_TRUE(program.ExpectLines(c.lines));
        EXPECT_TRUE(program.ExpectLine("bind() failed."));
        auto status = program.WaitExit(Wait(Ms(5000)));
        ASSERT_TRUE(status) << program.Transcript();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << program.Transcript();
    }
}

// A missing last line must not take the line before it (an address) as a port.
TEST(ConfigDefaults, MissingLastValueKeepsTheDefaultServer2Port)
{
    // Declared outside the try block so that the server lives through the whole test. It has to
    // stand on the fixed port 27256, the default under test; when it cannot be set up, the test is
    // skipped.
    std::unique_ptr<FakeServer> server2;
    try {
        server2 = std::make_unique<FakeServer>(Behaviour{}, 27256);
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    Behaviour b1;
    b1.echo = true;
    FakeServer server1(b1);
    Config config;
    config.srvport = std::to_string(FreePort());
    config.cli1port = server1.portText();
    std::vector<std::string> lines = config.DataLines();
    // Drops cli2port, leaving the server 2 address as the last line of the file.
    lines.pop_back();
    TempDir dir;
    dir.Write("Gorvane.txt", JoinLines(lines));
    Program program;
    ASSERT_TRUE(program.Start(dir.path()));

    EXPECT_TRUE(program.ExpectLines({kInvalidLine, kInvalidLine}));
    Client client((uint16_t)std::stoi(config.srvport), Wait(Ms(10000)));
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(program.ExpectLine(AcceptedLine(client.localPort())));
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Recv(4), "ping");
    // Only the default port leads to this server, as 27256 was never written to the file.
    EXPECT_TRUE(server2->WaitReceived(0, 4, Wait(Ms(5000))));
    EXPECT_EQ(server2->Received(0), "ping");
}

using ListeningPort = Splitter;

// The port is known only to the platform, so the test finds it by asking which ports the process
// listens on, then points srvport at it for Connect().
TEST_F(ListeningPort, OfLettersLetsThePlatformPickOne)
{
    if (UnderLauncher()) GTEST_SKIP() << "a launched program's sockets may belong to another process";
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    config.srvport = "any";
    dir.Write("Gorvane.txt", config.Text());
    ASSERT_TRUE(program.Start(dir.path()));

    std::vector<uint16_t> ports;
    // Polls every 10 ms, for about 5 s at most, since the program needs a moment to start
    // listening. Running out leaves the list empty, which the size check below reports with the
    // transcript.
    for (int i = 0; i < 500 && ports.empty(); i++) {
        std::this_thread::sleep_for(Ms(10));
        ports = ListeningPorts(program.pid());
    }
    ASSERT_EQ(ports.size(), 1u) << program.Transcript();
    EXPECT_NE(ports[0], 0);
    srvport = ports[0];
    Client client = Connect();
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Recv(4), "ping");
}

// A free port of the system's own range, written 65536 higher: a fixed port
// such as 70000's 4464 could meet another program's connections.
TEST_F(ListeningPort, Above65535IsCutToItsLow16Bits)
{
    const uint16_t port = FreePort();
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    config.srvport = std::to_string(port + 65536);
    ASSERT_NO_FATAL_FAILURE(Launch());
    srvport = port;
    Client client = Connect();
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Recv(4), "ping");
}

}  // namespace
}  // namespace e2e
