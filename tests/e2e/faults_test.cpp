// Peer faults the relay must survive: each ends only its own client, with
// the right lines, and the next client is served as if nothing had happened.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

const char kSendFailed[] = "send() failed.";
const char kShutdownFailed[] = "shutdown() failed.";

class Faults : public Splitter {
protected:
    void LaunchWithFaults(const char* faults)
    {
        LaunchPreloading("libgorvane_acceptfault.so", "GORVANE_ACCEPT_FAULTS", faults);
    }

    // The program with library preloaded, and variable set to value for it.
    // Only the program sees them: they are gone again once it runs.
    void LaunchPreloading(const char* library, const char* variable, const char* value)
    {
        if (UnderLauncher()) GTEST_SKIP() << "needs the preloaded calls of Linux";
        std::string lib = std::filesystem::read_symlink("/proc/self/exe").parent_path() / library;
        ASSERT_TRUE(std::filesystem::exists(lib)) << lib;
        const char* asan = getenv("ASAN_OPTIONS");
        std::string saved = asan != nullptr ? asan : "";
        // A sanitized program accepts the preloaded library ahead of its runtime.
        setenv("ASAN_OPTIONS", (saved + ":verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", lib.c_str(), 1);
        setenv(variable, value, 1);
        Launch();
        unsetenv("LD_PRELOAD");
        unsetenv(variable);
        if (asan != nullptr) {
            setenv("ASAN_OPTIONS", saved.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
    }

    // The next line, leaving out the idle line and a failed shutdown, which
    // releasing a connection that the peer reset may print; "" when none came.
    std::string Next(Ms timeout = Wait(Ms(5000)))
    {
        for (;;) {
            auto line = program.NextLine(timeout);
            if (!line) return "";
            if (*line != kIdleLine && *line != kShutdownFailed) return *line;
        }
    }

    // Lines up to and including the end of the current client.
    std::vector<std::string> LinesToTheEnd(Ms timeout)
    {
        std::vector<std::string> lines;
        do {
            lines.push_back(Next(timeout));
        } while (lines.back() != kErrorLine && !lines.back().empty());
        return lines;
    }

    // The next client gets its own line and both directions work for it;
    // earlier is how many connections the program made to each server before.
    void ExpectNextClientServed(size_t earlier)
    {
        ASSERT_TRUE(program.Running()) << program.Transcript();
        // The servers may not have taken the earlier ones from their backlog yet.
        ASSERT_TRUE(server1->WaitConnections(earlier, Wait(Ms(5000))));
        size_t conn = earlier;
        Client next(srvport);
        ASSERT_TRUE(next.connected());
        ASSERT_EQ(Next(), AcceptedLine(next.localPort())) << program.Transcript();
        ASSERT_TRUE(next.Send("next"));
        ASSERT_TRUE(server1->WaitReceived(conn, 4, Wait(Ms(5000))));
        EXPECT_EQ(server1->Received(conn), "next");
        // A failed session's server 2 is reset once connected, and its system
        // may drop it before server 2 takes it: found by what it got.
        size_t conn2 = SIZE_MAX;
        const auto deadline = Clock::now() + Wait(Ms(5000));
        while (conn2 == SIZE_MAX && Clock::now() < deadline) {
            for (size_t i = 0; i < server2->Connections(); i++) {
                if (server2->Received(i) == "next") conn2 = i;
            }
            if (conn2 == SIZE_MAX) std::this_thread::sleep_for(Ms(10));
        }
        ASSERT_NE(conn2, SIZE_MAX) << "server 2 never got the next client's bytes";
        server1->Send(conn, "back");
        EXPECT_EQ(next.Recv(4), "back");
        next.Close();
        EXPECT_EQ(Next(), kErrorLine) << program.Transcript();
        EXPECT_TRUE(server1->WaitClosed(conn, Wait(Ms(5000))));
        EXPECT_TRUE(server2->WaitClosed(conn2, Wait(Ms(5000))));
    }
};

struct FaultCase {
    const char* name;
    bool server1NeverReads;
    // What the test does to the first client and its servers.
    void (*act)(Program& program, Client& client, FakeServer& server1);
    std::vector<std::string> lines;  // from the first client's line to its end
    Ms within;
};

class SurvivedFault : public Faults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SurvivedFault, EndsOnlyThisClientAndTheNextIsServed)
{
    const FaultCase& c = GetParam();
    Behaviour b1;
    if (c.server1NeverReads) {
        b1.fault = Behaviour::Fault::NeverRead;
        b1.faultyConnections = 1;
    }
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    {
        Client client = Connect();
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(server1->WaitConnections(1, Wait(Ms(5000))));
        ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
        c.act(program, client, *server1);
        EXPECT_EQ(LinesToTheEnd(Wait(c.within)), c.lines) << program.Transcript();
    }
    ExpectNextClientServed(1);
}

// The program's sends to server 1 back up, and 10 s after server 1 took its
// last byte the session ends; the client's sends stop being taken as soon.
void Server1StopsReading(Program&, Client& client, FakeServer&)
{
    Clock::time_point lastTaken;
    EXPECT_TRUE(client.SendUntilDropped(Wait(Ms(40000)), &lastTaken));
    EXPECT_TRUE(ByTheTenSecondBound(lastTaken, lastTaken, Clock::now()));
}

// The relay cannot hang on a client that stops reading: it fails 10 s after
// the client took its last byte.
void ClientStopsReadingWhileServer1Streams(Program&, Client&, FakeServer& server1)
{
    server1.Send(0, PatternBytes(32 << 20, 81));
}

// There is no idle time-out: the relay waits until the quiet peer goes.
void Server1NeverAnswers(Program& program, Client& client, FakeServer& server1)
{
    ASSERT_TRUE(client.Send("anybody there?"));
    ASSERT_TRUE(server1.WaitReceived(0, 14, Wait(Ms(5000))));
    EXPECT_TRUE(program.ExpectQuiet(Ms(500)));
    EXPECT_FALSE(client.WaitClosed(Ms(10)));
    server1.Hangup(0);
    EXPECT_TRUE(client.WaitClosed());
}

void ClientSendsNothing(Program& program, Client& client, FakeServer&)
{
    EXPECT_TRUE(program.ExpectQuiet(Ms(500)));
    client.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SurvivedFault,
    ::testing::Values(FaultCase{"Server1StopsReading", true, Server1StopsReading, {kSendFailed, kErrorLine}, Ms(30000)},
                      FaultCase{"ClientStopsReadingWhileServer1Streams", false, ClientStopsReadingWhileServer1Streams,
                                {kSendFailed, kErrorLine}, Ms(30000)},
                      FaultCase{"Server1NeverAnswers", false, Server1NeverAnswers, {kErrorLine}, Ms(5000)},
                      FaultCase{"ClientSendsNothing", false, ClientSendsNothing, {kErrorLine}, Ms(5000)}),
    CaseName<FaultCase>);

// Clients that connect and reset while another is served sit in the backlog
// and are gone before the program can accept them. Linux still hands them
// out (the relay then fails at once); other platforms fail the accept. Either
// way the program must go on and serve the next client.
TEST_F(Faults, ClientsResettingBeforeAcceptDoNotStopTheServer)
{
    StartServers();
    ASSERT_NO_FATAL_FAILURE(Launch());
    const int kRounds = 30;
    size_t served = 0;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Client busy(srvport);
        ASSERT_TRUE(busy.connected());
        ASSERT_EQ(Next(), AcceptedLine(busy.localPort())) << program.Transcript();
        served++;
        // The backlog of 1 holds two connections on Linux.
        std::vector<uint16_t> gone;
        for (int i = 0; i < 2; i++) {
            Client early(srvport);
            ASSERT_TRUE(early.connected());
            gone.push_back(early.localPort());
            early.Reset();
        }
        busy.Close();
        ASSERT_EQ(Next(), kErrorLine) << program.Transcript();

        for (uint16_t port : gone) {
            std::string line = Next();
            if (line == "accept() failed.") continue;
            ASSERT_EQ(line, AcceptedLine(port)) << program.Transcript();
            ASSERT_EQ(Next(), kErrorLine) << program.Transcript();
            served++;
        }
        ASSERT_TRUE(program.Running()) << program.Transcript();
    }
    ExpectNextClientServed(served);
}

// Transfers over 8 MiB: the default lane only (ctest -E Over8MiB leaves them out).
using Over8MiB = Splitter;

// A peer that takes a little at a time makes progress, however long the
// program holds a chunk for it: far more than the program's buffers hold
// (its send buffer grows to 4 MiB), to a server 1 reading 4 MiB a second,
// keeps a chunk waiting for it for about 13 s.
TEST_F(Over8MiB, APeerReadingALittleAtATimeForLongerThanTheBoundIsNeverCut)
{
    Behaviour b1;
    b1.readRate = 4 << 20;
    b1.receiveBuffer = 256 << 10;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string data = PatternBytes(56 << 20, 85);
    Client client = Connect();
    const auto start = Clock::now();
    ASSERT_TRUE(client.Send(data));
    EXPECT_TRUE(server2->WaitReceived(0, data.size(), Ms(30000)));
    printf("the program took the last chunk %.1f s after the first\n",
           std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_TRUE(server1->WaitReceived(0, data.size(), Ms(30000)));
    EXPECT_EQ(Fingerprint(server1->Received(0)), Fingerprint(data));
    EXPECT_EQ(Fingerprint(server2->Received(0)), Fingerprint(data));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
}

struct AcceptCase {
    const char* name;
    const char* faults;  // errors of the first accept() calls, in order
    const char* line;    // what each failure prints
    int failures;
    bool survives;
};

const char kPausedLine[] = "Out of descriptors; no client accepted until a session ends.";

class AcceptError : public Faults, public ::testing::WithParamInterface<AcceptCase> {};

// A connection that went away, or an interrupted call, costs that client
// only; no descriptor for it pauses accepting, which with no session to end
// looks again at the next idle line; any other failure ends the server loop.
TEST_P(AcceptError, EndsTheProgramOnlyWhenItIsNotAboutTheOneConnection)
{
    const AcceptCase& c = GetParam();
    StartServers();
    ASSERT_NO_FATAL_FAILURE(LaunchWithFaults(c.faults));
    if (IsSkipped()) return;

    // The connection stays queued while accept() fails, so the same client
    // is accepted as soon as the failures are used up.
    Client client(srvport);
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < c.failures; i++) ASSERT_EQ(Next(), c.line) << program.Transcript();
    if (!c.survives) {
        auto status = program.WaitExit(Wait(Ms(5000)));
        ASSERT_TRUE(status) << "still running\n" << program.Transcript();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << program.Transcript();
        EXPECT_EQ(server1->Connections(), 0u);
        return;
    }
    ASSERT_EQ(Next(Wait(Ms(15000))), AcceptedLine(client.localPort())) << program.Transcript();
    ASSERT_TRUE(client.Send("first"));
    EXPECT_TRUE(server1->WaitReceived(0, 5, Wait(Ms(5000))));
    client.Close();
    EXPECT_EQ(Next(), kErrorLine) << program.Transcript();
    ExpectNextClientServed(1);
}

// The wait refuses a client's socket, as while the user's epoll watches are
// used up: its session fails at once, rather than live on unwatched and
// unbounded, holding the one session's place, and the next client is served.
TEST_F(Faults, AClientTheWaitRefusesFailsOnlyItsSession)
{
    StartServers();
    config.srvport = std::to_string(FreePort());
    ASSERT_NO_FATAL_FAILURE(
        LaunchPreloading("libgorvane_watchfault.so", "GORVANE_WATCH_FAULT_PORT", config.srvport.c_str()));
    if (IsSkipped()) return;
    Client client = Connect();
    // The session may have failed, and reset the client, before this send.
    client.Send("never read");
    EXPECT_EQ(LinesToTheEnd(Wait(Ms(5000))), (std::vector<std::string>{"epoll_ctl() failed.", kErrorLine}))
        << program.Transcript();
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
    EXPECT_EQ(server1->Received(0), "");
    ExpectNextClientServed(1);
}

// With standard output a pipe that nobody reads, the failed accept's line
// fails too, and must not change what the failure was taken for.
TEST_F(Faults, AbortedAcceptsWithTheOutputGoneCostNoClientAndTheServerGoesOn)
{
    StartServers();
    ASSERT_NO_FATAL_FAILURE(LaunchWithFaults("ECONNABORTED,ECONNRESET,EINTR"));
    if (IsSkipped()) return;
    program.CloseOutput();
    for (size_t conn = 0; conn < 2; conn++) {
        Client client(srvport);
        ASSERT_TRUE(client.connected());
        const std::string message = "client " + std::to_string(conn);
        ASSERT_TRUE(client.Send(message));
        ASSERT_TRUE(server1->WaitReceived(conn, message.size(), Wait(Ms(5000))))
            << (program.Running() ? "not served" : "ended\n" + program.Transcript());
        EXPECT_TRUE(server2->WaitReceived(conn, message.size(), Wait(Ms(5000))));
        EXPECT_EQ(server1->Received(conn), message);
        client.Close();
        EXPECT_TRUE(server1->WaitClosed(conn, Wait(Ms(5000))));
    }
    EXPECT_TRUE(program.Running()) << "ended with its output gone";
}

// Without memory for a chunk a session cannot read its client: it fails
// once, with its line, instead of finding the client readable every turn.
TEST_F(Faults, ASessionWithoutMemoryForAChunkFailsOnceAndTheProgramIdles)
{
#ifdef GORVANE_E2E_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime takes the program's mmap() before a preloaded library";
#endif
    StartServers();
    const std::string chunk = std::to_string(256 << 10);
    ASSERT_NO_FATAL_FAILURE(LaunchPreloading("libgorvane_mmapfault.so", "GORVANE_MMAP_FAULT_SIZE", chunk.c_str()));
    if (IsSkipped()) return;
    for (int round = 0; round < 2; round++) {
        Client client = Connect();
        ASSERT_TRUE(client.Send("bytes"));
        EXPECT_EQ(Next(), "mmap() failed.") << program.Transcript();
        EXPECT_EQ(Next(), kErrorLine) << program.Transcript();
        EXPECT_TRUE(client.WaitClosed()) << "the client was left open";
    }
    const double before = CpuSeconds(program.pid());
    EXPECT_TRUE(program.ExpectQuiet(Ms(1000)));
    EXPECT_LT(CpuSeconds(program.pid()) - before, 0.3) << "the program spins";
}

INSTANTIATE_TEST_SUITE_P(
    Accept, AcceptError,
    ::testing::Values(AcceptCase{"AbortedResetInterrupted", "ECONNABORTED,ECONNRESET,EINTR", "accept() failed.", 3, true},
                      AcceptCase{"OutOfDescriptors", "EMFILE", kPausedLine, 1, true},
                      AcceptCase{"AnyOtherFailure", "EINVAL", "accept() failed.", 1, false}),
    CaseName<AcceptCase>);

}  // namespace
}  // namespace e2e
