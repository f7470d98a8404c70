// The relay through the real program: bytes both ways, large transfers, the
// read-only and single-server settings, servers that refuse.
#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

using Relay = Splitter;

// Shared by two suites: EveryByteValue runs with 0 and 50, values at which the relay must work,
// and NegativeTimeout with -1 and -2500, at which each session must end by itself.
struct TimeoutCase {
    const char* name;
    int timeout;
};

class EveryByteValue : public Splitter, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(EveryByteValue, PassesUnchangedInBothDirections)
{
    const std::string data = AllByteValues();
    // The greeting is the same bytes backwards, so the client can tell it from the echo: were both
    // alike, a swap of the two in the stream would go unnoticed.
    const std::string reversed(data.rbegin(), data.rend());
    Behaviour b1;
    b1.echo = true;
    b1.greeting = reversed;
    StartServers(b1);
    config.timeout = GetParam().timeout;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();

    ASSERT_TRUE(client.Send(data));
    // Server 1's stream: its greeting, then the echo.
    EXPECT_TRUE(SameBytes(client.Recv(512), reversed + data));
    // The client's read proves only that server 1 has echoed. Server 2 sends nothing back, so its
    // copy may still be on the way and has to be waited for before it is compared.
    EXPECT_TRUE(server1->WaitReceived(0, data.size(), Wait(Ms(5000))));
    EXPECT_TRUE(server2->WaitReceived(0, data.size(), Wait(Ms(5000))));
    EXPECT_TRUE(SameBytes(server1->Received(0), data));
    EXPECT_TRUE(SameBytes(server2->Received(0), data));

    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, EveryByteValue,
                         ::testing::Values(TimeoutCase{"PollingAtTimeout0", 0}, TimeoutCase{"Waiting50ms", 50}),
                         CaseName<TimeoutCase>);

TEST_F(Relay, MegabytesArriveIntactAtBothServersAndBackAtTheClient)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();

    const std::string data = PatternBytes(3 << 20, 2024);
    // Server 1 echoes while the client is still sending. A client that sent all 3,145,728 bytes
    // before reading any could leave the echo to fill the buffers and block both directions, hence
    // one call for both.
    EXPECT_TRUE(SameBytes(client.Exchange(data, data.size(), Wait(Ms(60000))), data));
    EXPECT_TRUE(server1->WaitReceived(0, data.size(), Wait(Ms(10000))));
    EXPECT_TRUE(server2->WaitReceived(0, data.size(), Wait(Ms(10000))));
    EXPECT_TRUE(SameBytes(server1->Received(0), data));
    EXPECT_TRUE(SameBytes(server2->Received(0), data));
}

struct BurstCase {
    const char* name;
    // Bytes in one message; each of the 100 rounds sends it once and reads it back once.
    size_t size;
};

class Exchanges : public Splitter, public ::testing::WithParamInterface<BurstCase> {};

// Nothing of an exchange may be held back when the relay waits: a partial
// segment left unsent stalls each exchange for the platform's own time-out
// (a fifth of a second on Linux) or for a delayed acknowledgement. Server
// 2's copies may wait a moment to go out together, never longer.
TEST_P(Exchanges, OfWholeChunksAndBurstsAreNotHeldBack)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();

    const int rounds = 100;
    const Ms bound = Wait(Ms(1500));
    const std::string message = PatternBytes(GetParam().size, 256);
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + bound;
    int done = 0;
    for (; done < rounds && std::chrono::steady_clock::now() < deadline; done++) {
        ASSERT_TRUE(client.Send(message));
        ASSERT_TRUE(SameBytes(client.Recv(message.size()), message)) << "exchange " << done;
    }
    EXPECT_EQ(done, rounds) << "exchanges within " << bound.count() << " ms; each held back costs 20 ms or more";
    // The last copy waits its moment at most: a fifth of a second is the stall above.
    EXPECT_TRUE(server2->WaitReceived(0, done * message.size(), Wait(Ms(200))));
    std::string copies;
    for (int i = 0; i < done; i++) copies += message;
    EXPECT_TRUE(SameBytes(server2->Received(0), copies));
}

// Within one segment, over a few, and ending in a short one.
INSTANTIATE_TEST_SUITE_P(Sizes, Exchanges,
                         ::testing::Values(BurstCase{"Bytes256", 256}, BurstCase{"Bytes1546", 1546},
                                           BurstCase{"Bytes2048", 2048}, BurstCase{"Bytes10240", 10240}),
                         CaseName<BurstCase>);

struct ModeCase {
    const char* name;
    int readonly;
};

class SixHundredBytes : public Splitter, public ::testing::WithParamInterface<ModeCase> {};

// More than two chunks in one go; server 1 speaks first and echoes.
TEST_P(SixHundredBytes, ReachBothServersAndComeBackOnlyWhenNotReadOnly)
{
    Behaviour b1;
    b1.echo = true;
    b1.greeting = "server 1 speaks first";
    StartServers(b1);
    config.readonly = GetParam().readonly;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();

    const std::string data = PatternBytes(600, 600);
    ASSERT_TRUE(client.Send(data));
    EXPECT_TRUE(server1->WaitReceived(0, data.size(), Wait(Ms(5000))));
    EXPECT_TRUE(server2->WaitReceived(0, data.size(), Wait(Ms(5000))));
    EXPECT_TRUE(SameBytes(server1->Received(0), data));
    EXPECT_TRUE(SameBytes(server2->Received(0), data));

    // Server 1 has all 600 bytes by now, so its greeting and echo would be due at the client.
    // Silence can only be watched for a while: a shorter window would make this check weaker, not
    // faster to fail.
    if (GetParam().readonly) {
        EXPECT_EQ(client.RecvFor(Ms(300)), "");
    } else {
        // 21 bytes of greeting and 600 of echo, in that order, since server 1 speaks before it has
        // read anything.
        EXPECT_TRUE(SameBytes(client.Recv(b1.greeting.size() + data.size()), b1.greeting + data));
    }
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
}

INSTANTIATE_TEST_SUITE_P(Modes, SixHundredBytes,
                         ::testing::Values(ModeCase{"ReadWrite", 0}, ModeCase{"ReadOnly", 1}), CaseName<ModeCase>);

struct Server2Case {
    const char* name;
    // When this is null, port is not looked at either, and the settings stay as StartServers left
    // them.
    const char* address;  // nullptr: point at the live server 2
    const char* port;
};

class Server2Disabled : public Splitter, public ::testing::WithParamInterface<Server2Case> {};

TEST_P(Server2Disabled, IsNeverContactedWhateverItsSettings)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    config.disablecli2 = 1;
    // Done after StartServers, so that nothing it sets can replace the case's own address and
    // port.
    if (GetParam().address) {
        config.cli2address = GetParam().address;
        config.cli2port = GetParam().port;
    }
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();

    ASSERT_TRUE(client.Send("only to server 1"));
    EXPECT_EQ(client.Recv(16), "only to server 1");
    // No wait is needed: server 1 can only have echoed these bytes after reading them.
    EXPECT_EQ(server1->Received(0), "only to server 1");
    client.Close();
    // No "connect() failed." before it.
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
    // Counted once the session is over, so that a late connect would still show.
    EXPECT_EQ(server2->Connections(), 0u);
}

// Each case catches a contact in its own way: a live server would count the connection, while an
// unusable address would make the attempt fail and print a line ahead of the expected one.
INSTANTIATE_TEST_SUITE_P(Settings, Server2Disabled,
                         ::testing::Values(Server2Case{"PointingAtALiveServer", nullptr, nullptr},
                                           Server2Case{"WithAnInvalidAddressAndPort", "not.an.address", "none"}),
                         CaseName<Server2Case>);

TEST_F(Relay, Server1RefusingDropsTheClientWithoutTryingServer2)
{
    // StartServers is left out because server 1 must be missing: its port is a free one where
    // nobody listens. Server 2 is live, so that an attempt to reach it would be counted.
    server2 = std::make_unique<FakeServer>();
    config.cli1port = std::to_string(FreePort());
    config.cli2port = server2->portText();
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    // The result is ignored on purpose: the program may drop the client before or after these
    // bytes are sent, and both are fine.
    client.Send("never relayed");

    EXPECT_TRUE(program.ExpectLines({"connect() failed.", kErrorLine}));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(server2->Connections(), 0u);
}

// Server 2 is read, but what it says goes nowhere.
TEST_F(Relay, Server2DataReachesNeitherTheClientNorTheSpyFile)
{
    Behaviour b1, b2;
    b1.echo = true;
    b2.echo = true;
    b2.greeting = "from server 2";
    StartServers(b1, b2);
    config.enablespy = 1;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();

    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Recv(4), "ping");
    EXPECT_TRUE(server2->WaitReceived(0, 4, Wait(Ms(5000))));
    // Server 2 has read "ping" by now and echoes it, so a leak of that echo or of its greeting
    // would turn up here.
    EXPECT_EQ(client.RecvFor(Ms(300)), "");
    EXPECT_EQ(server2->Received(0), "ping");
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    std::vector<std::string> files = dir.List("spy_");
    ASSERT_EQ(files.size(), 1u);
    // One "ping" from the client and one from server 1's echo. Anything recorded from server 2
    // would add its greeting or a third "ping".
    EXPECT_EQ(dir.Read(files[0]), Hex("pingping"));
}

struct CloseCase {
    const char* name;
    int disablecli2;
};

class ClientClosingAtOnce : public Splitter, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClientClosingAtOnce, ReleasesTheServersAndTheNextClientIsServed)
{
    StartServers();
    config.disablecli2 = GetParam().disablecli2;
    ASSERT_NO_FATAL_FAILURE(Launch());
    {
        Client client = Connect();
        client.Close();
        EXPECT_TRUE(program.ExpectLine(kErrorLine));
    }
    // Connection 0 has to exist before its closing can be waited for and judged.
    ASSERT_TRUE(server1->WaitConnections(1, Wait(Ms(5000))));
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
    if (GetParam().disablecli2) {
        EXPECT_EQ(server2->Connections(), 0u);
    } else {
        ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
        EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    }

    Client next = Connect();
    ASSERT_TRUE(next.Send("next"));
    // Connections are numbered from 0 in order of arrival, so the next client's session is number
    // 1 at server 1.
    EXPECT_TRUE(server1->WaitReceived(1, 4, Wait(Ms(5000))));
    EXPECT_EQ(server1->Received(1), "next");
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientClosingAtOnce,
                         ::testing::Values(CloseCase{"WithServer2", 0}, CloseCase{"WithoutServer2", 1}),
                         CaseName<CloseCase>);

class NegativeTimeout : public Splitter, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(NegativeTimeout, EndsEachRelayOnceBothServersAreConnected)
{
    StartServers();
    config.timeout = GetParam().timeout;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    // Whether this succeeds does not matter, as the relay may end first; what counts is that
    // server 1 never gets it.
    client.Send("dropped");

    // No line of its own before the usual one.
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(server1->WaitConnections(1, Wait(Ms(5000))));
    ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    // Checked after the connection has closed, when no more bytes can arrive to make an empty
    // result premature.
    EXPECT_EQ(server1->Received(0), "");
}

INSTANTIATE_TEST_SUITE_P(Timeouts, NegativeTimeout,
                         ::testing::Values(TimeoutCase{"Minus1ms", -1}, TimeoutCase{"Minus2500ms", -2500}),
                         CaseName<TimeoutCase>);

TEST_F(Relay, IdleClientCostsAlmostNoProcessorAtTimeout0)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_TRUE(client.Send("a"));
    ASSERT_EQ(client.Recv(1), "a");

    // Taken after a first exchange, so that start-up and connecting are not charged to the idle
    // spell. Over 2 s asleep, the limit of 0.2 s is a tenth of one processor; a spinning loop
    // would use close to 2 s.
    double before = CpuSeconds(program.pid());
    std::this_thread::sleep_for(Ms(2000));
    double used = CpuSeconds(program.pid()) - before;
    EXPECT_LT(used, 0.2) << "an idle relay should sleep, not spin";

    // Still relaying after the idle spell.
    ASSERT_TRUE(client.Send("b"));
    EXPECT_EQ(client.Recv(1), "b");
}

}  // namespace
}  // namespace e2e
