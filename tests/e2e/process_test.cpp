// The program as a process among others: its few arguments, the signals a
// service manager and a shell send it, a reader of its output that goes
// away, a restart on the same port, and calls cut short by a stop and resume.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

class Process : public Splitter {
protected:
    // Every line up to the program's end, which must come within timeout.
    std::vector<std::string> LinesToTheEnd(Ms timeout)
    {
        std::vector<std::string> lines;
        while (auto line = program.NextLine(timeout)) lines.push_back(*line);
        return lines;
    }
};

// ---- arguments

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    bool help;  // else the version
};

class Option : public Process, public ::testing::WithParamInterface<OptionCase> {};

// Exit status 0 only comes from here: the server loop always ends with 1.
// No "Configuration file not found." either: the settings are never read.
TEST_P(Option, AnswersAndEndsWithStatus0WithoutSettingsOrSockets)
{
    ASSERT_TRUE(program.Start(dir.path(), GetParam().args));
    auto status = program.WaitExit(Wait(Ms(5000)));
    std::vector<std::string> lines = LinesToTheEnd(Wait(Ms(5000)));
    ASSERT_TRUE(status) << program.Transcript();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.Transcript();
    if (GetParam().help) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Usage: Gorvane [-h | --help | --version]");
        auto says = [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        EXPECT_TRUE(says("takes no options")) << program.Transcript();
        EXPECT_TRUE(says("\"Gorvane.txt\" in the working directory")) << program.Transcript();
        EXPECT_TRUE(says("man Gorvane")) << program.Transcript();
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{"Gorvane " GORVANE_VERSION});
    }
    EXPECT_TRUE(dir.List().empty()) << "the program left files behind";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Option,
    ::testing::Values(OptionCase{"Help", {"--help"}, true}, OptionCase{"ShortHelp", {"-h"}, true},
                      OptionCase{"Version", {"--version"}, false},
                      OptionCase{"HelpAfterOtherArguments", {"--port", "1", "--help"}, true},
                      OptionCase{"FirstOfTwoWins", {"--version", "--help"}, false}),
    CaseName<OptionCase>);

TEST_F(Process, HelpAndShortHelpSayTheSame)
{
    Program shortHelp;
    ASSERT_TRUE(program.Start(dir.path(), {"--help"}));
    ASSERT_TRUE(shortHelp.Start(dir.path(), {"-h"}));
    ASSERT_TRUE(program.WaitExit(Wait(Ms(5000))));
    ASSERT_TRUE(shortHelp.WaitExit(Wait(Ms(5000))));
    std::vector<std::string> shortLines;
    while (auto line = shortHelp.NextLine(Wait(Ms(5000)))) shortLines.push_back(*line);
    EXPECT_EQ(LinesToTheEnd(Wait(Ms(5000))), shortLines);
}

// ---- signals

struct StopCase {
    const char* name;
    int sig;
};

class Stop : public Process, public ::testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override
    {
        if (!StopReaches(GetParam().sig)) GTEST_SKIP() << "this signal is no stop under wine";
    }
};

// Stopping an idle program is its normal end: no failure line, and the
// status a service manager counts as a clean stop.
TEST_P(Stop, WhileIdleEndsAtOnceByTheSameSignal)
{
    StartServers();
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitListening(srvport, Wait(Ms(5000))));

    ASSERT_EQ(kill(program.pid(), GetParam().sig), 0);
    EXPECT_TRUE(program.EndsByStop(GetParam().sig, Wait(Ms(5000))));
    EXPECT_EQ(LinesToTheEnd(Wait(Ms(5000))), std::vector<std::string>{}) << program.Transcript();
    EXPECT_EQ(CountTcpState(srvport, "0A"), 0) << "still listening";
}

// More than the program's buffers towards a paused server 1 can hold, so
// that the transfer stalls mid-way.
const size_t kBeyondBuffers = 6 << 20;

// The bytes the program took from the client so far, as its raw spy file
// holds them.
size_t Taken(const TempDir& dir)
{
    std::vector<std::string> spies = dir.List("spy_");
    std::error_code ec;
    return spies.empty() ? 0 : (size_t)std::filesystem::file_size(dir.File(spies[0]), ec);
}

// The relay records what it takes from the client at once; a record that no
// longer grows is a transfer that waits for server 1.
::testing::AssertionResult WaitStalled(const TempDir& dir)
{
    if (WaitSettled([&] { return Taken(dir); }, Wait(Ms(500)), Wait(Ms(10000))))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the transfer never stalled (" << Taken(dir) << " bytes taken)";
}

// The bound on a stop: the program's own 2 s (3 s on Windows), and a
// margin; valgrind makes the program slow to end.
Ms StopBound() { return LaunchedBy("valgrind") ? Wait(Ms(3500)) : Ms(3500); }

struct StallCase {
    const char* name;
    int sig;
    bool resumes;  // server 1 reads again right after the stop
};

class StopMidTransfer : public Process, public ::testing::WithParamInterface<StallCase> {
protected:
    void SetUp() override
    {
        if (!StopReaches(GetParam().sig)) GTEST_SKIP() << "this signal is no stop under wine";
    }
};

// A client is mid-transfer, the program waits for server 1 to take a chunk,
// another client waits in the backlog. The stop ends the first session at
// once and never takes the second: everything the program took from the
// client (its spy file holds exactly that) reaches server 2, and server 1
// too if it reads in time; a server 1 that does not is reset, and nobody else
// sees a reset.
TEST_P(StopMidTransfer, EndsTheSessionWithinItsBoundAndTakesNoMoreClients)
{
    const StallCase& c = GetParam();
    Behaviour b1;
    b1.fault = Behaviour::Fault::PausedRead;
    StartServers(b1);
    config.enablespy = 1;
    config.charmode = 1;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_TRUE(client.connected());

    const std::string data = PatternBytes(kBeyondBuffers, 17);
    auto transfer = std::async(std::launch::async, [&] { return client.SendUntilEnded(data, Wait(Ms(60000))); });
    ASSERT_TRUE(WaitStalled(dir));
    Client waiting(srvport);
    ASSERT_TRUE(waiting.connected());

    const auto stopped = Clock::now();
    ASSERT_EQ(kill(program.pid(), c.sig), 0);
    if (c.resumes) server1->ResumeReading();
    EXPECT_TRUE(program.EndsByStop(c.sig, StopBound()));
    EXPECT_LE(Clock::now() - stopped, StopBound());
    Client::SendEnding ending = transfer.get();
    std::vector<std::string> lines = LinesToTheEnd(Wait(Ms(5000)));

    EXPECT_TRUE(ending.ended) << "the client's connection was not ended in order";
    EXPECT_FALSE(ending.reset || client.WasReset()) << "the client saw a reset";
    ASSERT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
    ASSERT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    EXPECT_EQ(server1->WasReset(0), !c.resumes);
    EXPECT_FALSE(server2->WasReset(0));

    std::vector<std::string> spies = dir.List("spy_");
    ASSERT_EQ(spies.size(), 1u);
    const std::string taken = dir.Read(spies[0]);
    EXPECT_LT(taken.size(), data.size()) << "not mid-transfer: the program took everything";
    EXPECT_TRUE(SameBytes(taken, data.substr(0, taken.size())));
    EXPECT_TRUE(SameBytes(server2->Received(0), taken));
    if (c.resumes) {
        EXPECT_TRUE(SameBytes(server1->Received(0), taken));
    }

    EXPECT_EQ(server1->Connections(), 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), AcceptedLine(waiting.localPort())), 0) << program.Transcript();
    for (const auto& line : lines) {
        EXPECT_TRUE(line == kErrorLine) << "unexpected line \"" << line << "\"\n" << program.Transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopMidTransfer,
                         ::testing::Values(StallCase{"Sigterm", SIGTERM, true}, StallCase{"Sigint", SIGINT, true},
                                           StallCase{"SighupOfAClosedTerminal", SIGHUP, true},
                                           StallCase{"SigintWithServer1NeverReadingAgain", SIGINT, false}),
                         CaseName<StallCase>);

INSTANTIATE_TEST_SUITE_P(Signals, Stop,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT}),
                         CaseName<StopCase>);

// Started under nohup, or by a service manager that ignores SIGHUP: the
// terminal's hang-up is no stop, and the sessions go on.
TEST_F(Process, AHangupIgnoredAtStartChangesNothing)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << "SIGHUP reaches the Linux program only";
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    config.maxclients = 2;
    program.IgnoreHangup();
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_EQ(client.Exchange("before", 6, Wait(Ms(5000))), "before");

    ASSERT_EQ(kill(program.pid(), SIGHUP), 0);
    EXPECT_TRUE(program.ExpectQuiet(Ms(500)));
    ASSERT_TRUE(program.Running()) << program.Transcript();
    EXPECT_EQ(client.Exchange("after", 5, Wait(Ms(5000))), "after");
    Client next(srvport);
    ASSERT_TRUE(next.connected());
    EXPECT_TRUE(program.ExpectLine(AcceptedLine(next.localPort())));
    EXPECT_TRUE(server2->WaitReceived(0, 11, Wait(Ms(5000))));
    EXPECT_EQ(server2->Received(0), "beforeafter");
}

// As when the reader of a pipe (a logger, head) exits: the program's next
// lines fail to be written, and it serves on.
TEST_F(Process, AReaderOfItsOutputThatExitsDoesNotStopTheRelay)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    {
        Client first = Connect();
        ASSERT_TRUE(first.Send("one"));
        ASSERT_EQ(first.Recv(3), "one");
        program.CloseOutput();
        ASSERT_TRUE(first.Send("two"));
        EXPECT_EQ(first.Recv(3), "two");
    }
    // The end of the first client and the accept of this one are written to nobody.
    Client next(srvport);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.Send("three"));
    EXPECT_EQ(next.Recv(5), "three");
    EXPECT_TRUE(server2->WaitReceived(1, 5, Wait(Ms(5000))));
    EXPECT_EQ(server2->Received(1), "three");
    EXPECT_TRUE(program.Running()) << program.Transcript();
}

// As when the reader of a pipe stops reading (a logger that hangs): every
// client is still served. Once it reads again it finds the lines that
// waited, whole and in order, then how many were lost, before any later line.
TEST_F(Process, AReaderOfItsOutputThatStopsReadingDoesNotHoldUpTheClients)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << "Windows writes its lines through, waiting for the reader";
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    config.disablecli2 = 1;
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(program.ShrinkOutput());
    // The lines of the first few hundred fill the pipe and the program's queue.
    const int kClients = 1000;
    std::vector<std::string> want;
    for (int i = 0; i < kClients; i++) {
        Client client(srvport);
        ASSERT_TRUE(client.connected()) << "client " << i;
        const std::string message = "client " + std::to_string(i);
        ASSERT_TRUE(client.Send(message));
        ASSERT_EQ(client.Recv(message.size()), message) << "client " << i << " was not served";
        want.push_back(AcceptedLine(client.localPort()));
        want.push_back(kErrorLine);
    }

    // The last session's line is made once server 1's end has come back,
    // after the close server 1 sees: its descriptors settle only after it.
    ASSERT_TRUE(server1->WaitClosed(kClients - 1, Wait(Ms(5000))));
    SettledFds(program.pid());

    // Read again: the first lines, then the count of the rest.
    std::vector<std::string> lines;
    const std::string lost = " lines lost.";
    while (auto line = program.NextLine(Wait(Ms(10000)))) {
        if (*line == kIdleLine) continue;
        lines.push_back(*line);
        if (line->size() > lost.size() && line->compare(line->size() - lost.size(), lost.size(), lost) == 0) break;
    }
    size_t kept = 0, bytes = 0;
    for (; kept < lines.size() && kept < want.size() && lines[kept] == want[kept]; kept++)
        bytes += want[kept].size() + 1;
    ASSERT_EQ(lines.size(), kept + 1) << "not the first lines, then the count\n" << program.Transcript();
    EXPECT_EQ(lines.back(), std::to_string(want.size() - kept) + lost);
    EXPECT_GE(bytes, (size_t)(64 << 10) - 100) << "fewer lines waited than the program's queue holds";
    // Nothing is lost any more.
    Client later = Connect();
}

// ---- the listening port

// A session's connection that the program closed first stays in TIME_WAIT
// on the listening port for a minute; the next run must listen at once.
TEST_F(Process, RestartedAtOnceListensOverTheLastSessionsConnection)
{
    if (UnderLauncher()) GTEST_SKIP() << "restart at once is claimed for Linux only";
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    {
        Client client = Connect();
        ASSERT_TRUE(client.Send("first run"));
        ASSERT_EQ(client.Recv(9), "first run");
        ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        ASSERT_TRUE(program.WaitExit(Wait(Ms(10000))));
        EXPECT_TRUE(client.WaitClosed());
    }
    // The program's side of the session, waiting out its time.
    ASSERT_GT(CountTcpState(srvport, "06") + CountTcpState(srvport, "05"), 0) << "nothing left in TIME_WAIT";

    Program again;
    ASSERT_TRUE(again.Start(dir.path()));
    Client client(srvport, Wait(Ms(5000)));
    ASSERT_TRUE(client.connected()) << again.Transcript();
    EXPECT_TRUE(again.ExpectLine(AcceptedLine(client.localPort())));
    ASSERT_TRUE(client.Send("second run"));
    EXPECT_EQ(client.Recv(10), "second run");
}

// ---- stopped and resumed

void StopAndResume(pid_t pid, int times)
{
    for (int i = 0; i < times; i++) {
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(Ms(100));
        kill(pid, SIGCONT);
        std::this_thread::sleep_for(Ms(150));
    }
}

// Ctrl-Z and fg, or a container pause, while a chunk waits for room at
// server 1: the relay goes on, within its 10-second bound, and nothing is lost.
TEST_F(Process, StoppedAndResumedWhileASendWaitsLosesNothing)
{
    if (UnderLauncher()) GTEST_SKIP() << "the interrupted wait is Linux's";
    Behaviour b1;
    b1.fault = Behaviour::Fault::PausedRead;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_TRUE(client.connected());

    const std::string data = PatternBytes(kBeyondBuffers, 23);
    auto sending = std::async(std::launch::async, [&] { return client.Send(data); });
    // Server 2 gets each chunk as it is taken, so its copy stops growing too.
    ASSERT_TRUE(WaitSettled([&] { return server2->Received(0).size(); }, Wait(Ms(500)), Wait(Ms(10000))))
        << "the transfer never stalled";
    StopAndResume(program.pid(), 8);
    server1->ResumeReading();

    EXPECT_TRUE(sending.get());
    EXPECT_TRUE(server1->WaitReceived(0, data.size(), Wait(Ms(30000))));
    EXPECT_TRUE(server2->WaitReceived(0, data.size(), Wait(Ms(30000))));
    EXPECT_TRUE(SameBytes(server1->Received(0), data));
    EXPECT_TRUE(SameBytes(server2->Received(0), data));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

// Stopped and resumed while server 1's connect is under way: the connection
// it started is taken once it is made.
TEST_F(Process, StoppedAndResumedWhileConnectingStillConnects)
{
    if (UnderLauncher()) GTEST_SKIP() << "the interrupted wait is Linux's";
    FullListener full;
    StartServers();
    config.cli1port = full.portText();
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(full.WaitConnecting(Wait(Ms(5000)))) << "the program never connected to server 1";

    StopAndResume(program.pid(), 3);
    full.MakeRoom();
    ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(10000)))) << program.Transcript();
    ASSERT_TRUE(client.Send("hello"));
    EXPECT_EQ(full.Receive(5, Wait(Ms(10000))), "hello");
    EXPECT_TRUE(server2->WaitReceived(0, 5, Wait(Ms(5000))));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

}  // namespace
}  // namespace e2e
