// Connects to the servers run inside the relay's wait: each is bounded by
// 10 s, a stop ends one at once, and server 2's never holds the live session
// up. A server that drops every SYN stands in for one that never answers.
#include <signal.h>

#include "harness.h"

namespace e2e {
namespace {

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

}  // namespace
}  // namespace e2e
