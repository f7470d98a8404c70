// The server loop and its faults: one client at a time, the port already
// taken, peers that reset, close or stop reading, many clients in a row.
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

using Server = Splitter;

TEST_F(Server, SecondClientIsServedOnlyAfterTheFirstIsDisconnected)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client first = Connect();
    ASSERT_TRUE(first.Send("a1"));
    ASSERT_EQ(first.Recv(2), "a1");

    // Waits in the backlog meanwhile.
    Client second(srvport);
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(second.Send("b1"));
    EXPECT_TRUE(program.ExpectQuiet(Ms(300)));
    EXPECT_EQ(second.RecvFor(Ms(10)), "");
    EXPECT_EQ(server1->Connections(), 1u);
    ASSERT_TRUE(first.Send("a2"));
    EXPECT_EQ(first.Recv(2), "a2");

    first.Close();
    EXPECT_TRUE(program.ExpectLines({kErrorLine, AcceptedLine(second.localPort())}));
    EXPECT_EQ(second.Recv(2), "b1");
    EXPECT_TRUE(server2->WaitReceived(1, 2, Wait(Ms(5000))));
    EXPECT_EQ(server1->Received(0), "a1a2");
    EXPECT_EQ(server1->Received(1), "b1");
    EXPECT_EQ(server2->Received(1), "b1");
}

struct TakenCase {
    const char* name;
    bool reuse;  // the other listener set SO_REUSEADDR too
};

class TakenPort : public Splitter, public ::testing::WithParamInterface<TakenCase> {};

// Passing over connections in TIME_WAIT must never let two listeners share
// a port, whatever options the other one set.
TEST_P(TakenPort, StillFailsToBindAndEndsWithStatus1)
{
    StartServers();
    uint16_t port = FreePort();
    PortHolder holder(port, GetParam().reuse);
    ASSERT_TRUE(holder.ours());
    config.srvport = std::to_string(port);
    ASSERT_NO_FATAL_FAILURE(Launch());

    EXPECT_TRUE(program.ExpectLine("bind() failed."));
    auto status = program.WaitExit(Wait(Ms(5000)));
    ASSERT_TRUE(status) << "still running\n" << program.Transcript();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << program.Transcript();
    EXPECT_EQ(server1->Connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Listeners, TakenPort,
                         ::testing::Values(TakenCase{"ByAPlainListener", false},
                                           TakenCase{"ByAListenerThatAlsoReuses", true}),
                         CaseName<TakenCase>);

TEST_F(Server, ArgumentsAreIgnored)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch({"--port", "1", "-v", "Gorvane.txt"}));
    // Connect() also checks that nothing was printed before the client came.
    Client client = Connect();
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Recv(4), "ping");
    EXPECT_TRUE(server2->WaitReceived(0, 4, Wait(Ms(5000))));
    EXPECT_EQ(server2->Received(0), "ping");
}

struct ClosedCase {
    const char* name;
    std::vector<int> closed;
};

class StandardStreamsClosed : public Splitter, public ::testing::WithParamInterface<ClosedCase> {};

// A closed standard stream's number must not go to the listener (the first
// message would then be written into it) nor to a client (which would get the
// messages as data): the program takes the null device for it and serves as
// usual, its lines going nowhere.
TEST_P(StandardStreamsClosed, AreTheNullDeviceAndTheClientGetsOnlyItsData)
{
    // Under wine the descriptors closed are wine's, handled before the
    // program starts (with standard input closed nothing is relayed there);
    // a Windows process never starts with its streams closed that way.
    if (LaunchedBy("wine")) GTEST_SKIP() << "closes wine's descriptors, not the program's";
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    program.CloseAtStart(GetParam().closed);
    ASSERT_NO_FATAL_FAILURE(Launch());

    for (int round = 0; round < 2; round++) {
        Client client(srvport, Wait(Ms(10000)));
        ASSERT_TRUE(client.connected()) << "round " << round;
        const std::string message = "ping " + std::to_string(round);
        ASSERT_TRUE(client.Send(message));
        EXPECT_EQ(client.Recv(message.size()), message) << "round " << round;
        EXPECT_EQ(client.RecvFor(Ms(100)), "") << "round " << round;
        EXPECT_TRUE(server2->WaitReceived(round, message.size(), Wait(Ms(5000))));
        EXPECT_EQ(server2->Received(round), message);
        client.Close();
        ASSERT_TRUE(server1->WaitClosed(round, Wait(Ms(5000))));
    }
    ASSERT_TRUE(program.Running()) << program.Transcript();

    // A launcher such as valgrind keeps its own file on a closed number.
    if (UnderLauncher()) return;
    std::error_code ec;
    for (int fd : GetParam().closed) {
        auto target = std::filesystem::read_symlink("/proc/" + std::to_string(program.pid()) + "/fd/" +
                                                        std::to_string(fd), ec);
        EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, StandardStreamsClosed,
                         ::testing::Values(ClosedCase{"Output", {1}}, ClosedCase{"InputAndOutput", {0, 1}},
                                           ClosedCase{"AllThree", {0, 1, 2}}),
                         CaseName<ClosedCase>);

TEST_F(Server, IdleServerSaysSoEveryTenSecondsAndKeepsWaiting)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    EXPECT_TRUE(program.ExpectLine(kIdleLine, Wait(Ms(15000))));

    Client client = Connect();
    ASSERT_TRUE(client.Send("still here"));
    EXPECT_EQ(client.Recv(10), "still here");
}

enum class Culprit { Server1, Client };

struct FaultCase {
    const char* name;
    Culprit culprit;
    Behaviour::Fault fault;
};

class PeerFault : public Splitter, public ::testing::WithParamInterface<FaultCase> {};

// A peer going away mid-stream ends that client only: no death by signal.
TEST_P(PeerFault, EndsTheRelayAndTheNextClientIsServed)
{
    const FaultCase& c = GetParam();
    Behaviour b1;
    b1.echo = true;
    if (c.culprit == Culprit::Server1) {
        b1.fault = c.fault;
        b1.resetAfter = 8192;
        b1.faultyConnections = 1;
    }
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    {
        Client client = Connect();
        if (c.culprit == Culprit::Client) {
            const std::string data = PatternBytes(128 << 10, 3);
            ASSERT_TRUE(SameBytes(client.Exchange(data, data.size(), Wait(Ms(10000))), data));
            // Echoes still on their way back when the reset comes.
            ASSERT_TRUE(client.Send(PatternBytes(64 << 10, 4)));
            client.Reset();
        } else {
            EXPECT_TRUE(client.SendUntilDropped(Wait(Ms(10000))));
        }
    }

    // Up to the next client's line: the relay's end, at most one failed send
    // before it, and at most the release lines of a connection already reset.
    Client next(srvport);
    ASSERT_TRUE(next.connected());
    std::vector<std::string> lines;
    ASSERT_TRUE(program.WaitLine(AcceptedLine(next.localPort()), Wait(Ms(5000)), &lines));
    auto end = std::find(lines.begin(), lines.end(), kErrorLine);
    ASSERT_NE(end, lines.end()) << program.Transcript();
    auto sendFailures = std::count(lines.begin(), end, "send() failed.");
    EXPECT_LE(sendFailures, 1) << program.Transcript();
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (it == end) continue;
        EXPECT_TRUE(*it == "shutdown() failed." || (it < end && *it == "send() failed.")) << program.Transcript();
    }
    ASSERT_TRUE(program.Running()) << program.Transcript();

    ASSERT_TRUE(next.Send("next"));
    EXPECT_EQ(next.Recv(4), "next");
    EXPECT_TRUE(server2->WaitReceived(1, 4, Wait(Ms(5000))));
    EXPECT_EQ(server2->Received(1), "next");
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerFault,
    ::testing::Values(FaultCase{"Server1Resetting", Culprit::Server1, Behaviour::Fault::ResetAfter},
                      FaultCase{"ClientResetting", Culprit::Client, Behaviour::Fault::None}),
    CaseName<FaultCase>);

struct ModeCase {
    const char* name;
    int readonly;
};

class Server1ClosingAtOnce : public Splitter, public ::testing::WithParamInterface<ModeCase> {};

// Read-only never reads server 1, so only a failed send shows it has gone.
TEST_P(Server1ClosingAtOnce, IsNoticedByTheReadOrOnlyByTheNextSendWhenReadOnly)
{
    Behaviour b1;
    b1.fault = Behaviour::Fault::CloseOnAccept;
    StartServers(b1);
    config.readonly = GetParam().readonly;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();

    if (GetParam().readonly) {
        EXPECT_TRUE(program.ExpectQuiet(Ms(300)));
        EXPECT_FALSE(client.WaitClosed(Ms(10)));
        EXPECT_TRUE(client.SendUntilDropped(Wait(Ms(5000))));
        EXPECT_TRUE(program.ExpectLine("send() failed."));
        // Releasing a connection that the peer has reset may fail its shutdown.
        std::vector<std::string> skipped;
        EXPECT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(5000)), &skipped));
        EXPECT_TRUE(skipped.empty() || skipped == std::vector<std::string>{"shutdown() failed."});
    } else {
        EXPECT_TRUE(program.ExpectLine(kErrorLine));
        EXPECT_TRUE(client.WaitClosed());
    }
    ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    EXPECT_TRUE(program.Running());
}

INSTANTIATE_TEST_SUITE_P(Modes, Server1ClosingAtOnce,
                         ::testing::Values(ModeCase{"ReadWrite", 0}, ModeCase{"ReadOnly", 1}), CaseName<ModeCase>);

TEST_F(Server, SlowReadingServer2StillGetsEveryByteInOrder)
{
    Behaviour b2;
    b2.fault = Behaviour::Fault::SlowRead;
    StartServers({}, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();

    const std::string data = PatternBytes(256 << 10, 9);
    client.Exchange(data, 0, Wait(Ms(30000)));
    EXPECT_TRUE(server1->WaitReceived(0, data.size(), Wait(Ms(30000))));
    EXPECT_TRUE(server2->WaitReceived(0, data.size(), Wait(Ms(30000))));
    EXPECT_TRUE(SameBytes(server1->Received(0), data));
    EXPECT_TRUE(SameBytes(server2->Received(0), data));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

TEST_F(Server, HundredsOfClientsInARowLeaveNoDescriptorBehind)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());

    // Under wine too: the program runs in the launched process, which keeps
    // the descriptors of the sockets and files it uses.
    const size_t kClients = 300;
    int baseline = -1;
    for (size_t i = 0; i < kClients; i++) {
        Client client = Connect();
        ASSERT_TRUE(client.connected());
        const std::string message = "client " + std::to_string(i);
        ASSERT_TRUE(client.Send(message));
        ASSERT_EQ(client.Recv(message.size()), message);
        client.Close();
        ASSERT_TRUE(program.ExpectLine(kErrorLine));
        if (i == 4) baseline = SettledFds(program.pid());
    }
    // Server 1 echoed every client; server 2 may take the last one a moment later.
    EXPECT_EQ(server1->Connections(), kClients);
    EXPECT_TRUE(server2->WaitConnections(kClients, Wait(Ms(5000))));
    EXPECT_EQ(server2->Connections(), kClients);
    EXPECT_EQ(SettledFds(program.pid()), baseline);
}

}  // namespace
}  // namespace e2e
