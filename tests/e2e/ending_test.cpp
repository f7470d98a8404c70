// How a session ends: the client's end is passed on and server 1's answer
// still comes back, and every connection is ended in order, so nothing on
// its way is lost and no peer sees a reset.
#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

using SessionEnd = Splitter;

// server 1's answer comes only after the client's end, as from `wc` or a
// request that ends with the stream, at once or after some work.
struct HalfCloseCase {
    const char* name;
    int readonly;
    bool echo;               // server 1 also answers every byte at once
    std::string lastWords;   // server 1's answer to the client's end
    Ms after;                // how long after the end server 1 answers
    std::string back;        // what the client gets before its end
};

class HalfClose : public Splitter, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(HalfClose, TheClientGetsServer1sAnswerThenItsEnd)
{
    const HalfCloseCase& c = GetParam();
    Behaviour b1;
    b1.echo = c.echo;
    b1.lastWords = c.lastWords;
    b1.lastWordsAfter = c.after;
    StartServers(b1);
    config.readonly = c.readonly;
    config.enablespy = 1;
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string request = "hello\n";
    {
        Client client = Connect();
        ASSERT_TRUE(client.Send(request));
        client.EndSending();
        // Read-only never waits for server 1's answer: its end comes at once.
        Client::Ending end = client.ReadToEnd(Wait(Ms(2000)) + (c.readonly ? Ms(0) : c.after));
        EXPECT_TRUE(end.orderly);
        EXPECT_EQ(end.bytes, c.back);
    }
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
    for (FakeServer* server : {server1.get(), server2.get()}) {
        EXPECT_TRUE(server->WaitClosed(0, Wait(Ms(5000)) + c.after));
        EXPECT_EQ(server->Received(0), request);
        EXPECT_FALSE(server->SawReset(0));
    }
    std::vector<std::string> files = dir.List("spy_");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(dir.Read(files[0]), Hex(request + c.back));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HalfClose,
    ::testing::Values(
        HalfCloseCase{"Server1AnsweringTheEnd", 0, false, "you said hello\n", Ms(0), "you said hello\n"},
        HalfCloseCase{"Server1EchoingThenAnsweringTheEnd", 0, true, "bye\n", Ms(0), "hello\nbye\n"},
        HalfCloseCase{"Server1Answering1500msAfterTheEnd", 0, false, "you said hello\n", Ms(1500), "you said hello\n"},
        HalfCloseCase{"Server1Answering4sAfterTheEnd", 0, true, "bye\n", Ms(4000), "hello\nbye\n"},
        HalfCloseCase{"ReadOnlyEndsAtOnceWithoutTheLateAnswer", 1, false, "you said hello\n", Ms(4000), ""}),
    CaseName<HalfCloseCase>);

// A client that has ended its side and is still owed an answer is waited
// for, not polled, both while server 1 takes its time and while the client
// reads nothing of a long answer. Windows reports such a client hung up on
// every poll, which is no room to send.
struct OwedCase {
    const char* name;
    Ms after;           // how long after the end server 1 answers
    size_t answerSize;  // its answer, beyond the 4 MiB a Linux send buffer grows to
    int receiveBuffer;  // the client's; a small one the answer fills
};

class OwedAnswer : public Splitter, public ::testing::WithParamInterface<OwedCase> {};

TEST_P(OwedAnswer, CostsAlmostNoProcessorWhileItWaits)
{
    const OwedCase& c = GetParam();
    const std::string answer = PatternBytes(c.answerSize, 31);
    Behaviour b1;
    b1.lastWords = answer;
    b1.lastWordsAfter = c.after;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    ClientSocket socket;
    socket.receiveBuffer = (size_t)c.receiveBuffer;
    Client client(srvport, Wait(Ms(10000)), socket);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(program.ExpectLine(AcceptedLine(client.localPort())));
    ASSERT_TRUE(client.Send("request\n"));
    client.EndSending();
    ASSERT_TRUE(server1->WaitReceived(0, 8, Wait(Ms(5000))));
    std::this_thread::sleep_for(Ms(500));  // a long answer fills what it can meanwhile

    // Well within the 10-second bounds of a silent server 1 and of a client
    // that takes nothing.
    const double before = CpuSeconds(program.pid());
    std::this_thread::sleep_for(Ms(5000));
    EXPECT_LT(CpuSeconds(program.pid()) - before, 0.5) << "the program spun while the client was owed its answer";

    Client::Ending end = client.ReadToEnd(Wait(Ms(10000)));
    EXPECT_TRUE(end.orderly);
    EXPECT_EQ(Fingerprint(end.bytes), Fingerprint(answer));
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OwedAnswer,
    ::testing::Values(OwedCase{"Server1Answering6sAfterTheEnd", Ms(6000), 16, 0},
                      OwedCase{"ClientReadingNothingOfALongAnswerForAWhile", Ms(0), 6 << 20, 4096}),
    CaseName<OwedCase>);

// Bytes still on their way when the client ends: what the relay has not
// read from a server must not make its close a reset, which would throw away
// what that server had not read yet.
struct OnItsWayCase {
    const char* name;
    int readonly;
    Behaviour b1, b2;
};

Behaviour GreetsThenReadsAt(size_t rate, size_t greeting)
{
    Behaviour b;
    b.greeting = PatternBytes(greeting, 151);
    b.readRate = rate;
    return b;
}

class OnItsWay : public Splitter, public ::testing::WithParamInterface<OnItsWayCase> {};

TEST_P(OnItsWay, EveryByteOfAnUploadArrivesAndNoPeerSeesAReset)
{
    const OnItsWayCase& c = GetParam();
    StartServers(c.b1, c.b2);
    config.readonly = c.readonly;
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string data = PatternBytes(Bytes(8 << 20), 152);
    {
        Client client = Connect();
        ASSERT_TRUE(server1->WaitConnections(1, Wait(Ms(5000))));
        ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
        ASSERT_TRUE(client.Send(data));
        client.EndSending();
        Client::Ending end = client.ReadToEnd(Wait(Ms(60000)));
        EXPECT_TRUE(end.orderly);
        EXPECT_EQ(Fingerprint(end.bytes), Fingerprint(c.readonly ? "" : c.b1.greeting));
    }
    EXPECT_TRUE(program.ExpectLine(kErrorLine, Wait(Ms(30000))));
    for (FakeServer* server : {server1.get(), server2.get()}) {
        EXPECT_TRUE(server->WaitClosed(0, Wait(Ms(30000))));
        EXPECT_EQ(Fingerprint(server->Received(0)), Fingerprint(data));
        EXPECT_FALSE(server->SawReset(0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, OnItsWay,
    ::testing::Values(OnItsWayCase{"GreetingServer2ReadingSlowly", 0, {}, GreetsThenReadsAt(10 << 20, 20)},
                      OnItsWayCase{"ReadOnlyServer1WithAnUnreadReplyReadingSlowly", 1, GreetsThenReadsAt(10 << 20, 64 << 10), {}}),
    CaseName<OnItsWayCase>);

// Server 1 says its last word and ends while the client is still sending and
// reading slowly: the client's unread bytes must not make its close a reset.
TEST_F(SessionEnd, Server1EndingAfter4MiBWhileTheClientReadsSlowlyAndKeepsSendingGivesTheClientAll)
{
    StartServers();
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string reply = PatternBytes(Bytes(4 << 20), 153);
    Client client = Connect();
    ASSERT_TRUE(server1->WaitConnections(1, Wait(Ms(5000))));
    server1->Send(0, reply);
    server1->EndSending(0);

    Client::Ending end = client.ReadToEnd(Wait(Ms(60000)), 8 << 20, Ms(1));
    EXPECT_TRUE(end.orderly);
    EXPECT_EQ(Fingerprint(end.bytes), Fingerprint(reply));
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    // The servers got the start of what the client sent: the rest came after
    // server 1's end and was thrown away.
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    const std::string relayed = server1->Received(0);
    EXPECT_EQ(relayed, end.sent.substr(0, relayed.size()));
    EXPECT_EQ(server2->Received(0), relayed);
    EXPECT_FALSE(server1->SawReset(0));
    EXPECT_FALSE(server2->SawReset(0));
}

// A client that never reads holds server 1's last bytes in the buffers on
// the way and can take no end of stream after them. Its connection is reset
// once the bytes have stopped moving for the bound; closed in order, it
// would go on trying for minutes, and the client would see nothing.
TEST_F(SessionEnd, AClientThatNeverReadsIsResetOnceServer1sLastBytesStopMoving)
{
    if (UnderLauncher()) GTEST_SKIP() << "Windows does not tell what a peer has not acknowledged";
    Behaviour b1;
    b1.greeting = PatternBytes(512 << 10, 9);
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_TRUE(server1->WaitConnections(1, Wait(Ms(5000))));
    server1->Hangup(0);
    ASSERT_TRUE(program.ExpectLine(kErrorLine, Wait(Ms(5000))));
    const auto ended = Clock::now();
    EXPECT_TRUE(program.ExpectLine("send() failed.", Wait(Ms(15000))));
    EXPECT_GE(Clock::now() - ended, Ms(9000)) << "cut before its bound";
    // The reset follows the line on its way to the client.
    EXPECT_TRUE(client.WaitReset(Wait(Ms(2000))));
}

// A peer that never ends its side after ours: server 1 silent after the
// client's end ends the live session 10 s later, as a peer that takes nothing
// would; server 2 holds nothing up. Either way the next client is served at
// once, and neither peer sees a reset.
struct NeverEndingCase {
    const char* name;
    bool server1KeepsOpen;  // else server 2
};

class NeverEnding : public Splitter, public ::testing::WithParamInterface<NeverEndingCase> {};

TEST_P(NeverEnding, HoldsTheLiveSessionOnlyWhenServer1IsSilentAndThenForTenSeconds)
{
    Behaviour keepsOpen;
    keepsOpen.atPeerEnd = Behaviour::AtPeerEnd::KeepOpen;
    if (GetParam().server1KeepsOpen) {
        StartServers(keepsOpen, {});
    } else {
        StartServers({}, keepsOpen);
    }
    ASSERT_NO_FATAL_FAILURE(Launch());
    {
        Client client = Connect();
        ASSERT_TRUE(client.Send("x"));
        ASSERT_TRUE(server1->WaitReceived(0, 1, Wait(Ms(5000))));
        const auto ended = Clock::now();
        client.EndSending();
        Client::Ending end = client.ReadToEnd(Ms(10000) + Wait(Ms(5000)));
        EXPECT_TRUE(end.orderly);
        EXPECT_EQ(end.bytes, "");
        if (GetParam().server1KeepsOpen) {
            EXPECT_TRUE(ByTheTenSecondBound(ended, ended, Clock::now()));
        } else {
            EXPECT_LE(Clock::now() - ended, Wait(Ms(2000))) << "server 2 held the live session";
        }
    }
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    Client next(srvport);
    ASSERT_TRUE(next.connected());
    EXPECT_TRUE(program.ExpectLine(AcceptedLine(next.localPort()), Wait(Ms(1000))));
    ASSERT_TRUE(next.Send("next"));
    EXPECT_TRUE(server1->WaitReceived(1, 4, Wait(Ms(5000))));
    EXPECT_TRUE(server2->WaitReceived(1, 4, Wait(Ms(5000))));
    for (FakeServer* server : {server1.get(), server2.get()}) {
        EXPECT_EQ(server->Received(0), "x");
        EXPECT_FALSE(server->SawReset(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, NeverEnding,
                         ::testing::Values(NeverEndingCase{"Server1", true}, NeverEndingCase{"Server2", false}),
                         CaseName<NeverEndingCase>);

}  // namespace
}  // namespace e2e
