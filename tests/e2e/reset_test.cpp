// A failure of the client or of server 1 reaches the session's other peers
// as a reset, once they have what was already on its way to them: a stream
// cut short must never look whole. A normal end and a stop stay orderly.
#include <signal.h>

#include <future>

#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

// The client's bytes are in 0..127 and server 1's in 128..255, so that a raw
// spy file tells the two directions apart.
std::string Upload(size_t n) { return PatternBytes(n, 61, 0, 127); }
std::string Answer(size_t n) { return PatternBytes(n, 62, 128, 255); }

enum class Failing { Nobody, Client, Server1 };

struct CutCase {
    const char* name;
    Failing failing;
    Behaviour b1;
    // Runs the client's session; how its stream ended, for a client that reads.
    Client::Ending (*act)(Client& client, Program& program, FakeServer& server1);
};

// Server 1 takes a little at a time, so that the program holds a chunk for it.
Behaviour ReadsSlowly()
{
    Behaviour b;
    b.readRate = 4 << 20;
    b.receiveBuffer = 64 << 10;
    return b;
}

Behaviour Streams(size_t bytes, Behaviour::Fault fault = Behaviour::Fault::None)
{
    Behaviour b;
    b.greeting = Answer(bytes);
    b.fault = fault;
    return b;
}

Behaviour ResetsAfter(size_t bytes)
{
    Behaviour b;
    b.fault = Behaviour::Fault::ResetAfter;
    b.resetAfter = bytes;
    return b;
}

Client::Ending ResetMidUpload(Client& client, Program&, FakeServer&)
{
    EXPECT_TRUE(client.Send(Upload(Bytes(1 << 20))));
    client.Reset();
    return {};
}

// A byte from the client makes server 1 reset while its answer streams.
Client::Ending ResetServer1MidAnswer(Client& client, Program&, FakeServer&)
{
    const std::string head = client.Recv(Bytes(256 << 10));
    EXPECT_EQ(head.size(), Bytes(256 << 10));
    EXPECT_TRUE(client.Send("x"));
    Client::Ending end = client.ReadToEnd(Wait(Ms(30000)), 4 << 20);
    end.bytes.insert(0, head);
    return end;
}

// The client sends until the program ends its side, which the client then ends too.
Client::Ending SendUntilEnded(Client& client)
{
    Client::SendEnding sent = client.SendUntilEnded(Upload(Bytes(4 << 20)), Wait(Ms(30000)));
    Client::Ending end;
    end.orderly = sent.ended;
    end.reset = sent.reset || client.WasReset();
    return end;
}

Client::Ending UploadUntilEnded(Client& client, Program&, FakeServer&) { return SendUntilEnded(client); }

Client::Ending HalfCloseAfterUpload(Client& client, Program&, FakeServer&)
{
    EXPECT_TRUE(client.Send(Upload(Bytes(1 << 20))));
    client.EndSending();
    return client.ReadToEnd(Wait(Ms(30000)));
}

Client::Ending Server1EndsItsAnswer(Client& client, Program&, FakeServer& server1)
{
    EXPECT_TRUE(server1.WaitConnections(1, Wait(Ms(5000))));
    server1.EndSending(0);
    return client.ReadToEnd(Wait(Ms(30000)), 4 << 20);
}

Client::Ending StopMidUpload(Client& client, Program& program, FakeServer&)
{
    auto stop = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(Ms(300));
        return kill(program.pid(), SIGINT);
    });
    Client::Ending end = SendUntilEnded(client);
    EXPECT_EQ(stop.get(), 0);
    EXPECT_TRUE(program.EndsByStop(SIGINT, Wait(Ms(3500))));
    return end;
}

class SessionCut : public Splitter, public ::testing::WithParamInterface<CutCase> {
protected:
    // The spy file, split by direction.
    void Recorded(std::string* fromClient, std::string* fromServer1)
    {
        std::vector<std::string> spies = dir.List("spy_");
        ASSERT_EQ(spies.size(), 1u);
        for (char c : dir.Read(spies[0])) ((unsigned char)c < 128 ? fromClient : fromServer1)->push_back(c);
    }

    // The session's lines after its accept, up to the program's quiet or its end.
    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        while (auto line = program.NextLine(Ms(500)))
            if (*line != kIdleLine) lines.push_back(*line);
        return lines;
    }

    // The peer got what the program received for it, then a reset exactly when a peer failed.
    void ExpectEnded(const char* peer, const std::string& got, const std::string& received, bool reset, bool orderly)
    {
        EXPECT_TRUE(SameBytes(got, received)) << peer << " against the spy file";
        if (GetParam().failing != Failing::Nobody) {
            EXPECT_TRUE(reset && !orderly) << peer << ": a stream cut by a failure ended in order";
        } else {
            EXPECT_TRUE(orderly && !reset) << peer << ": a normal end was " << (reset ? "a reset" : "not seen");
        }
    }
};

TEST_P(SessionCut, LeavesEveryOtherPeerAllThatWasReceivedThenAResetOnlyAfterAFailure)
{
    const CutCase& c = GetParam();
    if (UnderLauncher() && c.failing != Failing::Nobody) GTEST_SKIP() << "a failure is a reset on Linux";
    server1 = std::make_unique<FakeServer>(c.b1);
    server2 = std::make_unique<FakeServer>();
    config.cli1port = server1->portText();
    config.cli2port = server2->portText();
    config.enablespy = 1;
    config.charmode = 1;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
    Client::Ending end = c.act(client, program, *server1);
    client.Close();
    std::vector<std::string> lines;
    ASSERT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(15000)), &lines));
    ASSERT_TRUE(server1->WaitClosed(0, Wait(Ms(15000))));
    ASSERT_TRUE(server2->WaitClosed(0, Wait(Ms(15000))));
    for (const std::string& line : Lines()) lines.push_back(line);

    std::string fromClient, fromServer1;
    ASSERT_NO_FATAL_FAILURE(Recorded(&fromClient, &fromServer1));
    printf("the program received %zu bytes from the client, %zu from server 1\n", fromClient.size(),
           fromServer1.size());
    if (c.failing != Failing::Server1) {
        ExpectEnded("server 1", server1->Received(0), fromClient, server1->SawReset(0), !server1->SawReset(0));
    }
    ExpectEnded("server 2", server2->Received(0), fromClient, server2->SawReset(0), !server2->SawReset(0));
    if (c.failing != Failing::Client) {
        ExpectEnded("the client", end.bytes, fromServer1, end.reset, end.orderly);
    }
    // Server 2 took all of its copy: no cut, whatever the session's end. A
    // send to the peer that failed may see its failure first.
    int sendFailures = 0;
    for (const std::string& line : lines) {
        EXPECT_NE(line, kDroppedLine) << program.Transcript();
        if (line == "send() failed.") sendFailures++;
    }
    EXPECT_LE(sendFailures, c.failing == Failing::Nobody ? 0 : 1) << program.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SessionCut,
    ::testing::Values(CutCase{"ClientResettingMidUpload", Failing::Client, ReadsSlowly(), ResetMidUpload},
                      CutCase{"Server1ResettingMidAnswer", Failing::Server1,
                              Streams(Bytes(8 << 20), Behaviour::Fault::ResetAfter), ResetServer1MidAnswer},
                      CutCase{"Server1ResettingWhileTheClientUploads", Failing::Server1, ResetsAfter(512 << 10),
                              UploadUntilEnded},
                      CutCase{"ClientHalfClosingAfterItsUpload", Failing::Nobody, ReadsSlowly(), HalfCloseAfterUpload},
                      CutCase{"Server1EndingItsAnswer", Failing::Nobody, Streams(Bytes(8 << 20)), Server1EndsItsAnswer},
                      CutCase{"StopMidUpload", Failing::Nobody, ReadsSlowly(), StopMidUpload}),
    CaseName<CutCase>);

}  // namespace
}  // namespace e2e
