// Endings judged by what the peer took: a peer whose socket failed is over
// at once, whatever its system still counts on its way; one that ended its
// side is closed only once it took all of ours, or cut 10 s after it last
// took a byte, with its lines, and never left to the system unowned.
#include "peers.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

const char kSendFailed[] = "send() failed.";

bool WaitUntil(const std::function<bool()>& done, Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Ms(10));
    }
    return true;
}

// The socket from local to remote in the kernel's table.
std::optional<TcpEntry> Entry(uint16_t local, uint16_t remote)
{
    for (const TcpEntry& e : TcpTable())
        if (e.local == local && e.remote == remote) return e;
    return std::nullopt;
}

// ---- A last word to a client that closed, as at the end of every TLS
// session: the client sends its last request and its own last record and
// closes; server 1 answers the request with a last record and closes. The
// client's closed socket answers those bytes with a reset, and the
// program's socket to it goes on counting them as on their way.

const size_t kRequest = 31;
const size_t kLastRecord = 24;

struct LastWordCase {
    const char* name;
    // Server 1 answers the request and closes with the client's last record
    // unread, so that its system resets too; else it reads all, answers the
    // program's end and closes in order.
    bool server1Resets;
    int disablecli2;
};

class LastWord : public Splitter, public ::testing::WithParamInterface<LastWordCase> {};

TEST_P(LastWord, ToAClientThatClosedEndsTheSessionAtOnceAndFreesItsDescriptors)
{
    const LastWordCase& c = GetParam();
    Behaviour b1;
    if (!c.server1Resets) b1.lastWords = PatternBytes(kLastRecord, 171, 128, 255);
    StartServers(b1);
    ScriptedServer resetting;
    if (c.server1Resets) {
        ServerPlan plan;
        plan.stallAfter = kRequest;
        plan.answer = kLastRecord;
        plan.quitAfterSent = kLastRecord;
        resetting.Plan(plan);
        config.cli1port = std::to_string(resetting.port());
    }
    config.disablecli2 = c.disablecli2;
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitListening(srvport, Wait(Ms(5000))));
    const int idle = CountFds(program.pid());
    {
        Client client = Connect();
        if (!c.disablecli2) {
            ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
        }
        ASSERT_TRUE(client.Send(PatternBytes(kRequest + kLastRecord, 172, 0, 127)));
        client.Close();
    }
    std::vector<std::string> lines;
    EXPECT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(2000)), &lines));
    EXPECT_EQ(lines, std::vector<std::string>{});
    // The session is over once its bound looks again, each second.
    EXPECT_TRUE(WaitUntil([&] { return CountFds(program.pid()) <= idle; }, Wait(Ms(2000))))
        << CountFds(program.pid()) << " descriptors open, " << idle << " before the session";
    EXPECT_TRUE(program.ExpectQuiet(Ms(200)));
    if (c.server1Resets) {
        ASSERT_TRUE(resetting.WaitSettled(0, Wait(Ms(2000))));
        EXPECT_EQ(resetting.Record(0)->out.size(), kLastRecord);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TlsEndings, LastWord,
    ::testing::Values(LastWordCase{"Server1ResettingOnTheClientsUnreadRecord", true, 1},
                      LastWordCase{"Server1ResettingWithServer2Mirrored", true, 0},
                      LastWordCase{"Server1AnsweringTheEndInOrder", false, 1}),
    CaseName<LastWordCase>);

// ---- A peer that ended its side and then stopped reading: the program
// passes it all it lacks and its end, which its system cannot take. Closed
// at that, the program's socket would sit unowned in the system's LAST-ACK,
// still sending, with no line.

// What the peer reads before it stops, and what goes to it: more than its
// receive buffer, held small so that it cannot grow to take it all, and
// little enough that the program's send buffer holds the rest.
const size_t kRead = 256 << 10;
const size_t kSent = 1 << 20;
const int kReceiveBuffer = 64 << 10;

enum class Stalled { Client, Server1, Server2 };

struct StalledCase {
    const char* name;
    Stalled who;
    std::vector<std::string> lines;  // after the accept, the last at the bound
};

class EndedThenStalled : public Splitter, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(EndedThenStalled, IsCutByTheBoundWithItsLinesAndNotLeftToTheSystem)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << "Windows does not tell what a peer has not acknowledged";
    const StalledCase& c = GetParam();
    ScriptedServer stalled;
    ServerPlan plan;
    plan.stallAfter = kRead;
    plan.receiveBuffer = kReceiveBuffer;
    plan.endsAtOnce = c.who == Stalled::Server2;
    // Server 1's end ends the live session, and what the client has not sent
    // by then is thrown away: it reads nothing until the upload is all on its
    // way to it, and ends once it has read.
    if (c.who == Stalled::Server1) {
        plan.busy = Wait(Ms(1000));
        plan.endsAfter = kRead;
    }
    stalled.Plan(plan);
    Behaviour b1;
    if (c.who == Stalled::Client) {
        b1.greeting = PatternBytes(kSent, 181, 128, 255);
        b1.endSendingAfter = 0;
        b1.atPeerEnd = Behaviour::AtPeerEnd::KeepOpen;
    }
    StartServers(b1);
    if (c.who == Stalled::Server1) config.cli1port = std::to_string(stalled.port());
    if (c.who == Stalled::Server2) config.cli2port = std::to_string(stalled.port());
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client(srvport, Wait(Ms(10000)), ClientSocket{kReceiveBuffer, 0});
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(program.ExpectLine(AcceptedLine(client.localPort())));
    uint16_t local = srvport, remote = client.localPort();
    if (c.who == Stalled::Client) {
        ASSERT_EQ(client.Recv(kRead).size(), kRead);
        client.EndSending();
    } else {
        ASSERT_TRUE(client.Send(PatternBytes(kSent, 182, 0, 127))) << program.Transcript();
        client.EndSending();
        ASSERT_TRUE(WaitUntil([&] { return stalled.BytesIn(0) >= kRead; }, Wait(Ms(5000))))
            << stalled.BytesIn(0) << " bytes read\n"
            << program.Transcript();
        local = stalled.Record(0)->programPort;
        remote = stalled.port();
    }
    const auto from = Clock::now();
    // The program's queue to it stops moving once its buffers are full: its last progress.
    EXPECT_TRUE(WaitSettled([&] { return Entry(local, remote) ? Entry(local, remote)->txQueue : 0; }, Ms(300),
                            Wait(Ms(5000))));
    const auto to = Clock::now();
    const auto mine = Entry(local, remote), theirs = Entry(remote, local);
    ASSERT_TRUE(mine && theirs) << program.Transcript();
    ASSERT_GE(mine->txQueue + theirs->rxQueue + kRead, kSent) << "the program holds some: the buffers are too small here";

    std::this_thread::sleep_for(Ms(2000));
    const auto held = Entry(local, remote);
    EXPECT_TRUE(held && held->inode != "0") << "the program left its socket to the system, in state "
                                            << (held ? held->state : "none");
    std::vector<std::string> lines;
    EXPECT_TRUE(program.WaitLine(c.lines.back(), kProgress + Wait(Ms(6000)), &lines)) << program.Transcript();
    EXPECT_TRUE(ByTheTenSecondBound(from, to, Clock::now()));
    lines.push_back(c.lines.back());
    EXPECT_EQ(lines, c.lines);

    // Reset, and gone from the system's table.
    if (c.who == Stalled::Client) {
        EXPECT_TRUE(client.WaitReset(Wait(Ms(2000))));
    } else {
        ASSERT_TRUE(stalled.WaitSettled(0, Wait(Ms(2000))));
        EXPECT_TRUE(stalled.Record(0)->sawReset);
    }
    const auto after = Entry(local, remote);
    EXPECT_FALSE(after) << "still in state " << after->state << " with " << after->txQueue << " bytes queued";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndedThenStalled,
    ::testing::Values(
        StalledCase{"ClientHalfClosedAfterReading256KiBOf1MiB", Stalled::Client, {kErrorLine, kSendFailed}},
        StalledCase{"Server1EndingAfterReading256KiBOf1MiB", Stalled::Server1, {kErrorLine, kSendFailed}},
        StalledCase{"Server2EndedAtOnceReading256KiBOf1MiB", Stalled::Server2, {kErrorLine, kSendFailed, kDroppedLine}}),
    CaseName<StalledCase>);

}  // namespace
}  // namespace e2e
