// Slow readers: a peer that takes bytes steadily, however slowly, is making
// progress even while the program's send takes nothing, as Linux reports a
// full socket writable again only once a third of its buffer has drained
// (4 MiB on loopback). Only a peer that takes nothing at all for the bound is
// cut. And a client that ended its side and reads slowly still gets all of
// server 1's answer: server 1 is silent only while it could be read.
#include "peers.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

// Long enough past the bound that a reader whose progress went uncounted
// would have been cut; then the reader takes the rest as fast as it comes.
const Ms kSlowFor = kProgress + Ms(5000);
// More than the program's send buffer holds, so that its sends back up.
const size_t kLarge = 8 << 20;
// Small, so that the reader's pace shows at once in the program's buffers.
const size_t kSmallBuffer = 16 << 10;

const char kWhy[] = "Windows tells nothing of what leaves a socket's buffer";

// Each case is paced by its slow reader for 15 to 30 s: the default lane
// only (ctest -E Paced leaves them out).

struct RateCase {
    const char* name;
    size_t rate;  // bytes per second
};

const RateCase kRates[] = {
    {"At16KiBPerSecond", 16 << 10},
    {"At50KiBPerSecond", 50 << 10},
    {"At100KiBPerSecond", 100 << 10},
};

// Reads at rate for slowFor, then the rest as fast as it comes; an end or a
// reset during the slow part is the whole story.
Client::Ending ReadSlowlyThenTheRest(Client& client, size_t rate, Ms slowFor)
{
    const auto start = Clock::now();
    Client::Ending slow = client.ReadToEnd(slowFor, rate);
    if (Clock::now() < start + slowFor) return slow;
    Client::Ending rest = client.ReadToEnd(Wait(Ms(30000)));
    rest.bytes = slow.bytes + rest.bytes;
    return rest;
}

class Downloads : public Splitter {
protected:
    // The program against server 1 as given, and a client whose socket is
    // set up as given.
    Client Open(const Behaviour& b1, ClientSocket socket)
    {
        StartServers(b1);
        Launch();
        Client client(srvport, Wait(Ms(10000)), socket);
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(program.ExpectLine(AcceptedLine(client.localPort())));
        return client;
    }

    // A client with a small receive buffer asks for a download, and server 1
    // sends the whole answer at once and ends its side.
    Client Request(const std::string& answer)
    {
        Client client = Open({}, {kSmallBuffer, 0});
        const std::string request = "GET /large\n";
        EXPECT_TRUE(client.Send(request));
        EXPECT_TRUE(server1->WaitReceived(0, request.size(), Wait(Ms(5000))));
        server1->Send(0, answer);
        server1->EndSending(0);
        return client;
    }
};

class SlowClient : public Downloads, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SlowClient, ReadingSteadilyPastTheBoundGetsAllOfServer1sAnswerAndItsEnd)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << kWhy;
    const std::string answer = PatternBytes(kLarge, 220);
    Client client = Request(answer);
    Client::Ending end = ReadSlowlyThenTheRest(client, GetParam().rate, kSlowFor);
    EXPECT_TRUE(end.orderly);
    EXPECT_EQ(Fingerprint(end.bytes), Fingerprint(answer));
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    client.Close();
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

INSTANTIATE_TEST_SUITE_P(PacedReaders, SlowClient, ::testing::ValuesIn(kRates), CaseName<RateCase>);

// The bound still holds for a client that takes nothing, from the start or
// after reading for a while: it is cut 10 s after the last byte it took.
struct StallCase {
    const char* name;
    size_t rate;
    Ms readsFor;  // then takes nothing
};

class StalledClient : public Downloads, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledClient, IsCutByTheBoundCountedFromTheLastByteItTook)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << kWhy;
    Client client = Request(PatternBytes(kLarge, 221));
    if (GetParam().readsFor.count() > 0) client.ReadToEnd(GetParam().readsFor, GetParam().rate);
    const auto stopped = Clock::now();
    EXPECT_TRUE(program.ExpectLine("send() failed.", kProgress + Wait(Ms(10000))));
    EXPECT_TRUE(ByTheTenSecondBound(stopped, stopped, Clock::now()));
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(client.WaitReset(Wait(Ms(2000))));
}

INSTANTIATE_TEST_SUITE_P(
    PacedReaders, StalledClient,
    ::testing::Values(StallCase{"TakingNothing", 0, Ms(0)},
                      StallCase{"TakingNothingAfter5sAt100KiBPerSecond", 100 << 10, Ms(5000)}),
    CaseName<StallCase>);

// A server 2 that reads slowly for kSlowFor from its accept, then as fast
// as it can.
Behaviour ReadingSlowlyAt(size_t rate)
{
    Behaviour b;
    b.readRate = rate;
    b.readRateFor = kSlowFor;
    b.receiveBuffer = kSmallBuffer;
    return b;
}

// Waits until that connection got bytes, or was closed or reset first.
bool WaitCopy(const FakeServer& server, size_t conn, size_t bytes, Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!server.WaitReceived(conn, bytes, Ms(200))) {
        if (server.WaitClosed(conn, Ms(0)) || Clock::now() >= deadline) return false;
    }
    return true;
}

// A request first, and once server 2 has it an upload: the program then
// sends server 2 as much as its socket takes, and holds the rest.
void RequestThenUpload(Client& client, const FakeServer& server2, size_t conn, const std::string& data)
{
    const size_t request = 64;
    ASSERT_TRUE(client.Send(data.substr(0, request)));
    ASSERT_TRUE(server2.WaitReceived(conn, request, Wait(Ms(5000))));
    ASSERT_TRUE(client.Send(data.substr(request)));
}

class SlowShadow : public Splitter, public ::testing::WithParamInterface<RateCase> {};

// The live session stays open while server 2 reads its backlog slowly.
TEST_P(SlowShadow, ReadingSteadilyPastTheBoundGetsItsWholeCopy)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << kWhy;
    StartServers({}, ReadingSlowlyAt(GetParam().rate));
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string data = PatternBytes(kLarge, 222);
    Client client = Connect();
    ASSERT_NO_FATAL_FAILURE(RequestThenUpload(client, *server2, 0, data));
    EXPECT_TRUE(WaitCopy(*server2, 0, data.size(), kSlowFor + Wait(Ms(30000))));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
    client.EndSending();
    Client::Ending end = client.ReadToEnd(Wait(Ms(5000)));
    EXPECT_TRUE(end.orderly);
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    EXPECT_EQ(Fingerprint(server2->Received(0)), Fingerprint(data));
    EXPECT_FALSE(server2->SawReset(0));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

INSTANTIATE_TEST_SUITE_P(PacedReaders, SlowShadow, ::testing::ValuesIn(kRates), CaseName<RateCase>);

using PacedBackground = Splitter;

// Sessions end one after another while each server 2 copy is still being
// read at 86 kB/s: every ending waits for its reader, none is reset.
TEST_F(PacedBackground, SessionsWhoseServer2CopiesAreReadSlowlyAllEndWhole)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << kWhy;
    StartServers({}, ReadingSlowlyAt(86000));
    ASSERT_NO_FATAL_FAILURE(Launch());
    std::vector<std::string> copies;
    for (uint32_t i = 0; i < 6; i++) {
        copies.push_back(PatternBytes(6 << 20, 230 + i));
        Client client = Connect();
        ASSERT_NO_FATAL_FAILURE(RequestThenUpload(client, *server2, i, copies.back()));
        client.EndSending();
        Client::Ending end = client.ReadToEnd(Wait(Ms(10000)));
        EXPECT_TRUE(end.orderly);
        ASSERT_TRUE(program.ExpectLine(kErrorLine));
    }
    for (size_t conn = 0; conn < copies.size(); conn++) {
        SCOPED_TRACE("session " + std::to_string(conn));
        EXPECT_TRUE(server2->WaitClosed(conn, kSlowFor + Wait(Ms(30000))));
        EXPECT_EQ(Fingerprint(server2->Received(conn)), Fingerprint(copies[conn]));
        EXPECT_FALSE(server2->SawReset(conn));
    }
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

// A client that sent its request and ended its side reads server 1's answer
// at about 20 KiB/s through small buffers, as over a network path: each
// chunk takes it longer than the bound, while server 1, not being read
// meanwhile, is not silent.
class SlowClientAfterItsEnd : public Downloads, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SlowClientAfterItsEnd, GetsAllOfServer1sAnswerThenTheEnd)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << kWhy;
    const std::string answer = PatternBytes(2 << 20, 223);
    Behaviour b1;
    b1.lastWords = answer;  // the answer to the client's end, then a close
    Client client = Open(b1, {4 << 10, 1460});
    ASSERT_TRUE(client.Send("count these\n"));
    client.EndSending();
    Client::Ending end = ReadSlowlyThenTheRest(client, GetParam().rate, kProgress + Ms(20000));
    EXPECT_TRUE(end.orderly);
    EXPECT_EQ(Fingerprint(end.bytes), Fingerprint(answer));
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

INSTANTIATE_TEST_SUITE_P(PacedReaders, SlowClientAfterItsEnd,
                         ::testing::Values(RateCase{"At16KiBPerSecond", 16 << 10}, RateCase{"At24KiBPerSecond", 24 << 10}),
                         CaseName<RateCase>);

}  // namespace
}  // namespace e2e
