// A long run of clients of every kind: the program's descriptors and resident
// memory must be the same at the end as after the first few clients.
// GORVANE_SOAK_CLIENTS sets the length (scripts/soak.sh runs thousands).
#include <stdlib.h>

#include "harness.h"

namespace e2e {
namespace {

enum class Kind { Quiet, SendsAndCloses, Resets, Server1Refuses, Count };

size_t SoakClients()
{
    const char* text = getenv("GORVANE_SOAK_CLIENTS");
    return text != nullptr && atoi(text) > 0 ? (size_t)atoi(text) : 1000;
}

class Soak : public Splitter {
protected:
    // Reads up to want; only a failed shutdown, which releasing a reset
    // client may print, can come before it.
    ::testing::AssertionResult Through(const std::string& want)
    {
        std::vector<std::string> skipped;
        auto r = program.WaitLine(want, Wait(Ms(5000)), &skipped);
        if (!r) return r;
        for (const auto& line : skipped) {
            if (line != "shutdown() failed.") return ::testing::AssertionFailure() << "unexpected \"" << line << "\"";
        }
        return r;
    }
};

TEST_F(Soak, MixedClientsLeaveDescriptorsAndMemoryAsTheyWere)
{
    const size_t clients = SoakClients();
    // Clients before the first measurement: the allocator settles its heap
    // over the first few dozen sessions.
    const size_t settled = 60;
    StartServers();
    ASSERT_NO_FATAL_FAILURE(Launch());

    size_t kinds[(int)Kind::Count] = {};
    size_t toServer1 = 0;
    int fdsBefore = -1;
    long kbBefore = -1;
    for (size_t i = 0; i < clients; i++) {
        Kind kind = (Kind)(i % (size_t)Kind::Count);
        kinds[(int)kind]++;
        if (kind == Kind::Server1Refuses) {
            ASSERT_TRUE(server1->Refuse(true));
        }
        {
            Client client(srvport);
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(Through(AcceptedLine(client.localPort()))) << "client " << i;
            const std::string message = PatternBytes(1000 + i % 300, (uint32_t)i);
            switch (kind) {
            case Kind::Quiet:
                break;
            case Kind::SendsAndCloses:
                ASSERT_TRUE(client.Send(message));
                break;
            case Kind::Resets:
                ASSERT_TRUE(server2->WaitConnections(toServer1 + 1, Wait(Ms(5000))));
                client.Reset();
                break;
            case Kind::Server1Refuses:
                ASSERT_TRUE(Through("connect() failed.")) << "client " << i;
                break;
            case Kind::Count:
                break;
            }
            client.Close();
            ASSERT_TRUE(Through(kErrorLine)) << "client " << i;
            if (kind == Kind::SendsAndCloses) {
                EXPECT_TRUE(server1->WaitReceived(toServer1, message.size(), Wait(Ms(5000))));
                EXPECT_TRUE(server2->WaitReceived(toServer1, message.size(), Wait(Ms(5000))));
                EXPECT_TRUE(SameBytes(server1->Received(toServer1), message)) << "client " << i;
                EXPECT_TRUE(SameBytes(server2->Received(toServer1), message)) << "client " << i;
            }
        }
        if (kind == Kind::Server1Refuses) {
            ASSERT_TRUE(server1->Refuse(false));
        } else {
            toServer1++;
        }

        // Under wine too: the launched process is the program's own.
        if (i + 1 == settled) {
            fdsBefore = SettledFds(program.pid());
            kbBefore = ResidentKb(program.pid());
        }
    }
    ASSERT_TRUE(program.Running()) << program.Transcript();
    EXPECT_EQ(server1->Connections(), toServer1);
    EXPECT_EQ(server2->Connections(), toServer1);

    int fdsAfter = SettledFds(program.pid());
    long kbAfter = ResidentKb(program.pid());
    printf("soak: %zu clients (%zu quiet, %zu sending and closing, %zu resetting, %zu refused by server 1); "
           "descriptors %d -> %d, VmRSS %ld kB -> %ld kB\n",
           clients, kinds[0], kinds[1], kinds[2], kinds[3], fdsBefore, fdsAfter, kbBefore, kbAfter);
    EXPECT_EQ(fdsAfter, fdsBefore);
    // Under valgrind the process's size is mostly valgrind's own, which grows
    // now and then as it translates code met late; a sanitizer holds what
    // each session freed. The allocator's heap, and wine's own tables, grow
    // once, by a few dozen pages, with the most sessions ending at once, and so do
    // the 256 KiB of one-page blocks kept for server 2's next copies; a leak
    // of a session's worth would pass that by far over a thousand sessions.
#ifndef GORVANE_E2E_SANITIZED
    if (!LaunchedBy("valgrind")) {
        EXPECT_LE(kbAfter, kbBefore + 128 + 256);
    }
#endif
}

// A shadow that pauses costs memory only while it lags: its backlog is given
// back to the system once it has caught up.
TEST_F(Soak, Server2sBacklogIsGivenBackOnceItHasCaughtUp)
{
#ifdef GORVANE_E2E_SANITIZED
    GTEST_SKIP() << "the sanitizer keeps memory of its own";
#endif
    if (LaunchedBy("valgrind")) GTEST_SKIP() << "the process's size is valgrind's own";
    Behaviour b2;
    b2.fault = Behaviour::Fault::PausedRead;
    StartServers({}, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_TRUE(client.connected());

    // The relay's own buffers are in use before the first measurement.
    const std::string warm = PatternBytes(1 << 20, 31);
    ASSERT_TRUE(client.Send(warm));
    ASSERT_TRUE(server1->WaitReceived(0, warm.size(), Wait(Ms(10000))));
    std::this_thread::sleep_for(Ms(100));
    long kbBefore = ResidentKb(program.pid());

    const std::string lagged = PatternBytes(Bytes(32 << 20), 32);
    ASSERT_TRUE(client.Send(lagged));
    ASSERT_TRUE(server1->WaitReceived(0, warm.size() + lagged.size(), Wait(Ms(30000))));
    long kbLagging = ResidentKb(program.pid());

    server2->ResumeReading();
    ASSERT_TRUE(server2->WaitReceived(0, warm.size() + lagged.size(), Wait(Ms(30000))));
    std::this_thread::sleep_for(Ms(100));
    long kbAfter = ResidentKb(program.pid());
    printf("backlog: VmRSS %ld kB, %ld kB while server 2 lagged, %ld kB once it caught up\n", kbBefore,
           kbLagging, kbAfter);
    EXPECT_GT(kbLagging, kbBefore + (long)(lagged.size() / 1024) / 2);
    EXPECT_LE(kbAfter, kbBefore + 64);
    EXPECT_TRUE(SameBytes(server2->Received(0), warm + lagged));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

}  // namespace
}  // namespace e2e
