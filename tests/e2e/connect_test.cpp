// Connects to the servers run inside the relay's wait: each is bounded by
// 10 s, a stop ends one at once, and server 2's never holds the live session
// up. A server that drops every SYN stands in for one that never answers.
// The program's own port is a server that cannot be reached.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>

#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;
using Connects = Splitter;

// The client is echoed by server 1.
void ExpectEchoed(Client& client, const std::string& message)
{
    ASSERT_TRUE(client.Send(message));
    EXPECT_EQ(client.Recv(message.size()), message);
}

TEST_F(Connects, ToAServer1ThatNeverAnswersFailsAfterTheBoundAndDropsTheClient)
{
    FullListener full;
    server2 = std::make_unique<FakeServer>();
    config.cli1port = full.portText();
    config.cli2port = server2->portText();
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    const auto start = Clock::now();
    ASSERT_TRUE(client.Send("never relayed"));

    EXPECT_TRUE(program.ExpectLine("connect() failed.", Ms(10000) + Wait(Ms(5000))));
    EXPECT_TRUE(ByTheTenSecondBound(start, start, Clock::now()));
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(server2->Connections(), 0u);
}

// Under wine a stop is Ctrl-C, which SIGINT stands for; without a bound of
// its own the connect would hold the stop up until it failed.
TEST_F(Connects, AStopDuringServer1sConnectEndsTheProgramAtOnce)
{
    FullListener full;
    server2 = std::make_unique<FakeServer>();
    config.cli1port = full.portText();
    config.cli2port = server2->portText();
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_TRUE(full.WaitConnecting(Wait(Ms(5000)))) << "the program never connected to server 1";

    const auto stopped = Clock::now();
    ASSERT_EQ(kill(program.pid(), SIGINT), 0);
    // The client gets its end, and ends its side in turn.
    EXPECT_TRUE(client.WaitClosed(Wait(Ms(1500))));
    client.Close();
    EXPECT_TRUE(program.EndsByStop(SIGINT, Wait(Ms(1500))));
    EXPECT_LE(Clock::now() - stopped, Wait(Ms(1500)));
    std::vector<std::string> lines;
    while (auto line = program.NextLine(Wait(Ms(1000)))) lines.push_back(*line);
    EXPECT_EQ(lines, std::vector<std::string>{kErrorLine}) << program.Transcript();
    EXPECT_EQ(server2->Connections(), 0u);
}

// The live session starts once server 1 is connected; what the client sends
// meanwhile waits for server 2, which gets it all once its connect is made.
TEST_F(Connects, ToAServer2SlowToAnswerHoldNeitherTheLiveSessionNorItsCopyBack)
{
    FullListener full;
    ASSERT_NO_FATAL_FAILURE(LaunchWithServer2At(full));
    Client client = Connect();
    ASSERT_TRUE(full.WaitConnecting(Wait(Ms(5000)))) << "the program never connected to server 2";
    ExpectEchoed(client, "early ");
    full.MakeRoom();
    ExpectEchoed(client, "and later");
    EXPECT_EQ(full.Receive(15, Wait(Ms(10000))), "early and later");
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
}

TEST_F(Connects, ToAServer2ThatNeverAnswersFailsAfterTheBoundAndTheLiveSessionGoesOn)
{
    FullListener full;
    ASSERT_NO_FATAL_FAILURE(LaunchWithServer2At(full));
    Client client = Connect();
    const auto start = Clock::now();
    ExpectEchoed(client, "before");

    EXPECT_TRUE(program.ExpectLine("connect() failed.", Ms(10000) + Wait(Ms(5000))));
    EXPECT_TRUE(ByTheTenSecondBound(start, start, Clock::now()));
    EXPECT_TRUE(program.ExpectLine(kDroppedLine));
    ExpectEchoed(client, "after");
    EXPECT_EQ(server1->Received(0), "beforeafter");
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
}

// A refused connect is seen when the refusal comes, long before the bound
// that a silent server runs into: older Windows polls never report it, and
// the wait must look for itself.
struct RefusedCase {
    const char* name;
    bool server1;  // else server 2
};

class Refused : public Splitter, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, IsSeenAtOnceNotByTheBound)
{
    Behaviour echo;
    echo.echo = true;
    server1 = std::make_unique<FakeServer>(echo);
    server2 = std::make_unique<FakeServer>();
    config.cli1port = GetParam().server1 ? std::to_string(FreePort()) : server1->portText();
    config.cli2port = GetParam().server1 ? server2->portText() : std::to_string(FreePort());
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    const auto start = Clock::now();
    EXPECT_TRUE(program.ExpectLine("connect() failed.", Ms(8000)));
    EXPECT_LT(Clock::now() - start, Ms(5000)) << "seen by the 10-second bound, not the refusal";
    if (GetParam().server1) {
        EXPECT_TRUE(program.ExpectLine(kErrorLine));
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_EQ(server2->Connections(), 0u);
    } else {
        EXPECT_TRUE(program.ExpectLine(kDroppedLine));
        ExpectEchoed(client, "on with server 1");
    }
}

INSTANTIATE_TEST_SUITE_P(Connects, Refused,
                         ::testing::Values(RefusedCase{"Server1", true}, RefusedCase{"Server2", false}),
                         CaseName<RefusedCase>);

// A server address that is the program's own port reaches no server: the
// connection to itself is refused as a connect is, and its twin in the
// listener's queue is turned away without a session and without a line, or
// each session's connection would be the next session's client. With one
// session at a time the twin waits until the client's session ends, however
// long that takes.
struct OwnPortCase {
    const char* name;
    bool server1;         // else server 2
    int maxclients;
    const char* address;  // where the program finds its port; "" for this machine's address beside loopback
    Ms session{0};        // how long the client keeps its session once served
};

// An address of this machine's that is not loopback, "" when it has none.
std::string NonLoopbackAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &((sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof(text))) found = text;
    }
    freeifaddrs(list);
    return found;
}

class OwnPort : public Splitter, public ::testing::WithParamInterface<OwnPortCase> {};

TEST_P(OwnPort, ReachesNoServerAndMakesNoSessionOfItself)
{
    const OwnPortCase& c = GetParam();
    std::string address = *c.address ? c.address : NonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "this machine has no address beside loopback";
    Behaviour echo;
    echo.echo = true;
    StartServers(echo, {});
    config.srvport = std::to_string(FreePort());
    config.maxclients = c.maxclients;
    (c.server1 ? config.cli1address : config.cli2address) = address;
    (c.server1 ? config.cli1port : config.cli2port) = config.srvport;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    const double cpu = CpuSeconds(program.pid());
    const std::string prefix = c.maxclients > 1 ? "127.0.0.1:" + std::to_string(client.localPort()) + ": " : "";

    EXPECT_TRUE(program.ExpectLine(prefix + "connect() failed."));
    if (c.server1) {
        EXPECT_TRUE(program.ExpectLine(prefix + kErrorLine));
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_EQ(server2->Connections(), 0u);
    } else {
        EXPECT_TRUE(program.ExpectLine(prefix + kDroppedLine));
        ExpectEchoed(client, "served by server 1");
        EXPECT_EQ(server1->Received(0), "served by server 1");
        std::this_thread::sleep_for(c.session);
        client.Close();
        EXPECT_TRUE(program.ExpectLine(prefix + kErrorLine));
    }
    EXPECT_TRUE(program.ExpectQuiet(Ms(3000)));
    // A bound on a fault, sessions chaining: not a measure of speed.
    EXPECT_LT(CpuSeconds(program.pid()) - cpu, 0.5) << "the program kept busy";
    EXPECT_EQ(server1->Connections(), c.server1 ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Connects, OwnPort,
    ::testing::Values(OwnPortCase{"Server2OneSessionAtATime", false, 0, "127.0.0.1"},
                      OwnPortCase{"Server2OneSessionAtATimeLongerThanATwinIsKept", false, 1, "127.0.0.1", Ms(6000)},
                      OwnPortCase{"Server2ManySessions", false, 4, "127.0.0.1"},
                      OwnPortCase{"Server2AtAnyAddress", false, 4, "0.0.0.0"},
                      OwnPortCase{"Server2AtThisMachinesAddress", false, 1, ""},
                      OwnPortCase{"Server1OneSessionAtATime", true, 1, "127.0.0.1"},
                      OwnPortCase{"Server1ManySessions", true, 4, "127.0.0.1"},
                      OwnPortCase{"Server1AtAnotherLoopbackAddress", true, 0, "127.0.0.2"},
                      OwnPortCase{"Server1AtThisMachinesAddress", true, 4, ""}),
    CaseName<OwnPortCase>);

}  // namespace
}  // namespace e2e
