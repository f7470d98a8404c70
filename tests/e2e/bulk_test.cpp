// Streams large enough to move through the kernel's pipes where the build
// and platform have them (and copied through the program elsewhere): every
// peer gets its bytes whole and in order, urgent bytes included, whatever
// server 2 does, and nothing is left open once the sessions are over.
#include <sys/resource.h>

#include <cstring>

#include "harness.h"

namespace e2e {
namespace {

using Bulk = Splitter;

// Urgent bytes between megabytes, each way: a receive of the pipe path stops
// at the urgent mark, where the wait keeps saying readable; the byte must
// still arrive in place, and the relay must sleep once all is through.
TEST_F(Bulk, UrgentBytesAmidMegabytesArriveInPlaceBothWaysAndTheRelaySleepsAfter)
{
    StartServers();
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    const size_t part = Bytes(1 << 20);
    std::string up;
    for (int i = 0; i < 3; i++) {
        const std::string bytes = PatternBytes(part, 300 + i);
        ASSERT_TRUE(client.Send(bytes));
        up += bytes;
        if (i == 2) break;
        ASSERT_TRUE(client.SendUrgent((char)('U' + i)));
        up += (char)('U' + i);
    }
    for (FakeServer* server : {server1.get(), server2.get()}) {
        EXPECT_TRUE(server->WaitReceived(0, up.size(), Wait(Ms(30000))));
        EXPECT_TRUE(SameBytes(server->Received(0), up));
    }

    std::string down;
    for (int i = 0; i < 3; i++) {
        const std::string bytes = PatternBytes(part, 310 + i);
        server1->Send(0, bytes);
        down += bytes;
        // Sent once what came before is out, so that it cannot pass it.
        EXPECT_TRUE(SameBytes(client.Recv(bytes.size(), Wait(Ms(30000))), bytes));
        if (i == 2) break;
        server1->SendUrgent(0, (char)('X' + i));
        EXPECT_EQ(client.Recv(1), std::string(1, (char)('X' + i)));
    }

    const double cpu = CpuSeconds(program.pid());
    std::this_thread::sleep_for(Ms(500));
    EXPECT_LT(CpuSeconds(program.pid()) - cpu, 0.2) << "the relay spins after urgent bytes";
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
}

// What server 2 does to a 24 MiB upload with an answer as large coming back:
// the client and server 1 always get their streams whole; server 2 gets its
// copy whole unless it resets, and is dropped only then.
struct Server2Case {
    const char* name;
    Behaviour b2;
    bool stalls;    // reads nothing until the client and server 1 are through
    bool dropped;
};

Behaviour Lagging()
{
    Behaviour b;
    b.readRate = 20 << 20;
    return b;
}

Behaviour Stalling()
{
    Behaviour b;
    b.fault = Behaviour::Fault::PausedRead;
    return b;
}

Behaviour EndingAtOnce()
{
    Behaviour b;
    b.endSendingAfter = 0;
    return b;
}

Behaviour Resetting()
{
    Behaviour b;
    b.fault = Behaviour::Fault::ResetAfter;
    b.resetAfter = 3 << 20;
    return b;
}

class BulkServer2 : public Splitter, public ::testing::WithParamInterface<Server2Case> {};

TEST_P(BulkServer2, LeavesTheClientAndServer1WholeAndKeepsItsOwnCopyUnlessItResets)
{
    const Server2Case& c = GetParam();
    const std::string answer = PatternBytes(Bytes(24 << 20), 321);
    StartServers({}, c.b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    const std::string up = PatternBytes(Bytes(24 << 20), 320);
    ASSERT_TRUE(server1->WaitConnections(1, Wait(Ms(5000))));
    server1->Send(0, answer);
    EXPECT_EQ(Fingerprint(client.Exchange(up, answer.size(), Wait(Ms(60000)))), Fingerprint(answer));
    EXPECT_TRUE(server1->WaitReceived(0, up.size(), Wait(Ms(30000))));
    EXPECT_TRUE(SameBytes(server1->Received(0), up));
    if (c.stalls) server2->ResumeReading();
    client.EndSending();
    Client::Ending end = client.ReadToEnd(Wait(Ms(30000)));
    EXPECT_TRUE(end.orderly);
    EXPECT_EQ(end.bytes, "");
    if (c.dropped) {
        // Windows does not tell what a peer has not acknowledged: there a
        // reset that comes once the system holds the whole copy goes unseen.
        if (!LaunchedBy("wine")) {
            EXPECT_TRUE(program.WaitLine(kDroppedLine, Wait(Ms(10000))));
        }
        EXPECT_TRUE(SameBytes(server2->Received(0), up.substr(0, server2->Received(0).size())));
    } else {
        EXPECT_TRUE(server2->WaitReceived(0, up.size(), Wait(Ms(60000))));
        EXPECT_TRUE(SameBytes(server2->Received(0), up));
        EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(10000))));
        EXPECT_FALSE(server2->SawReset(0));
        EXPECT_TRUE(program.ExpectLine(kErrorLine));
        EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
    }
}

const Server2Case kServer2Cases[] = {
    {"Keeping", {}, false, false},
    {"LaggingAt20MiBPerSecond", Lagging(), false, false},
    {"StallingUntilTheOthersAreThrough", Stalling(), true, false},
    {"EndingItsSideAtOnce", EndingAtOnce(), false, false},
    {"ResettingAfter3MiB", Resetting(), false, true},
};
using e2e::operator<<;
INSTANTIATE_TEST_SUITE_P(Server2, BulkServer2, ::testing::ValuesIn(kServer2Cases), CaseName<Server2Case>);

// A session whose descriptors leave no room for pipes copies instead, and
// says nothing of it.
TEST_F(Bulk, ASessionWithoutRoomForPipesCopiesItsStreamsWhole)
{
    if (UnderLauncher()) GTEST_SKIP() << "the limit would be the launcher's, which needs descriptors of its own";
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitListening(srvport, Wait(Ms(5000))));
    // Room for the session's three sockets and no more.
    const rlim_t limit = (rlim_t)CountFds(program.pid()) + 4;
    const rlimit lowered{limit, limit};
    ASSERT_EQ(prlimit(program.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << strerror(errno);
    Client client = Connect();
    const std::string up = PatternBytes(Bytes(8 << 20), 330);
    EXPECT_EQ(Fingerprint(client.Exchange(up, up.size(), Wait(Ms(60000)))), Fingerprint(up));
    EXPECT_TRUE(server2->WaitReceived(0, up.size(), Wait(Ms(30000))));
    EXPECT_TRUE(SameBytes(server2->Received(0), up));
    EXPECT_LE(CountFds(program.pid()), (int)limit);
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

// A thousand sessions one after another, each moving a batch large enough
// for pipes each way: every descriptor they took is given back.
TEST_F(Bulk, AThousandSessionsLeaveNoDescriptorBehind)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitListening(srvport, Wait(Ms(5000))));
    const int fdsBefore = CountFds(program.pid());
    const int kSessions = UnderLauncher() ? 20 : 1000;
    const std::string bytes = PatternBytes(Bytes(512 << 10), 340);
    for (int i = 0; i < kSessions; i++) {
        SCOPED_TRACE("session " + std::to_string(i));
        Client client(srvport);
        ASSERT_TRUE(client.connected());
        ASSERT_EQ(Fingerprint(client.Exchange(bytes, bytes.size(), Wait(Ms(10000)))), Fingerprint(bytes));
        client.Close();
    }
    const auto deadline = Clock::now() + Wait(Ms(10000));
    while (CountFds(program.pid()) > fdsBefore && Clock::now() < deadline) std::this_thread::sleep_for(Ms(20));
    EXPECT_EQ(CountFds(program.pid()), fdsBefore);
    EXPECT_TRUE(server2->WaitReceived((size_t)kSessions - 1, bytes.size(), Wait(Ms(10000))));
    EXPECT_TRUE(SameBytes(server2->Received((size_t)kSessions - 1), bytes));
}

}  // namespace
}  // namespace e2e
