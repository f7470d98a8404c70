// A connection of a session: its connect, what it is sent and in what
// order, the ends of its stream, the one bound that judges its peer, and
// what closing it would lose.
#include "loopback.h"
#include "support.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <deque>
#include <ostream>

namespace {

using namespace unit;

const char kUnseen[] = "Windows cannot tell what is on its way (netunacked() is -1 there)";

const char* BoundName(int bound)
{
    switch (bound) {
    case BOUNDNONE:
        return "none";
    case BOUNDCONNECT:
        return "its connect";
    case BOUNDTAKE:
        return "that it takes";
    case BOUNDHEAR:
        return "that it speaks";
    }
    return "unknown";
}

// States a connection can be in, as a session leaves it.
enum class State {
    Connecting,
    Idle,
    SentAndAcknowledged,
    LacksAChunk,
    LacksHeldBytes,
    UnackedBeforeOurEnd,
    UnackedAfterOurEnd,
    UnackedBeforeItsReset,
    AllTakenAfterOurEnd,
    BothEnded,
};

// Connections closed with a reset when the test ends, unless it closed them.
class ConnTest : public NetTest {
protected:
    void TearDown() override
    {
        for (conn& c : conns_) connclose(&c, 1);
        NetTest::TearDown();
    }

    // A connect to a loopback port, under way.
    conn* Opening(uint16_t port)
    {
        conns_.emplace_back();
        conn* c = &conns_.back();
        EXPECT_EQ(connopen(c, "127.0.0.1", std::to_string(port).c_str()), 0);
        return c;
    }

    // A connection made the module's way; *peer is its plain accepted side.
    // With small buffers, a peer that reads nothing soon leaves it no room.
    conn* Made(SOCKET* peer, int rcvbuf = 0, int sndbuf = 0)
    {
        uint16_t port = 0;
        SOCKET listener = WindowedListener(&port, rcvbuf);
        conn* c = Opening(port);
        EXPECT_TRUE(WaitFor(c, WANTWRITE, monotonicms() + kGenerousMs)) << "the connect was never decided";
        EXPECT_EQ(connconnected(c), 0);
        if (sndbuf > 0) setsockopt(c->sock, SOL_SOCKET, SO_SNDBUF, (const char*)&sndbuf, sizeof(sndbuf));
        *peer = Accept(listener);
        EXPECT_NE(*peer, INVALID_SOCKET);
        Close(listener);
        return c;
    }
    conn* Small(SOCKET* peer) { return Made(peer, 4096, 4096); }

    // Whether c turned ready for what by the deadline.
    static bool WaitFor(const conn* c, int what, long long deadline)
    {
        return WaitReady(c->sock, what, deadline) != 0;
    }

    // Sends until the socket takes nothing more: what it took.
    static std::string FillUp(conn* c)
    {
        const std::string chunk = Pattern(1 << 16, 5);
        std::string taken;
        for (int n; (n = connsendfrom(c, chunk.data(), (int)chunk.size())) > 0;) taken.append(chunk, 0, (size_t)n);
        return taken;
    }

    // Whether all that went to the peer was acknowledged within kGenerousMs.
    static bool Acknowledged(conn* c)
    {
        for (long long bound = monotonicms() + kGenerousMs; connunacked(c) != 0;) {
            if (monotonicms() >= bound) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Reads and throws away what the peer sends until its end: whether it came.
    static bool DiscardToTheEnd(conn* c)
    {
        int r = 0;
        while (r == 0 && Readable(c->sock, kGenerousMs)) r = conndiscard(c);
        return r == 1;
    }

    conn* In(State state);

private:
    std::deque<conn> conns_;
};

conn* ConnTest::In(State state)
{
    uint16_t port = 0;
    if (state == State::Connecting) {
        Listener(&port);
        return Opening(port);
    }
    SOCKET peer;
    conn* c = Small(&peer);
    switch (state) {
    case State::SentAndAcknowledged:
        EXPECT_EQ(connsendfrom(c, "hello", 5), 5);
        EXPECT_TRUE(Acknowledged(c));
        break;
    case State::LacksAChunk:
        c->out = "chunk";
        c->outsize = 5;
        break;
    case State::LacksHeldBytes:
        EXPECT_EQ(backlogadd(&c->queue, "held", 4), 0);
        break;
    case State::UnackedBeforeOurEnd:
        FillUp(c);
        break;
    case State::UnackedAfterOurEnd:
        FillUp(c);
        EXPECT_EQ(connend(c), 0);
        break;
    case State::UnackedBeforeItsReset:
        FillUp(c);
        c->resetdue = 1;
        break;
    case State::AllTakenAfterOurEnd:
        EXPECT_EQ(connend(c), 0);
        EXPECT_TRUE(Acknowledged(c));
        break;
    case State::BothEnded:
        EXPECT_EQ(connend(c), 0);
        shutdown(peer, kShutSend);
        EXPECT_TRUE(DiscardToTheEnd(c));
        break;
    default:
        break;
    }
    return c;
}

enum class Target { Listening, Refusing, Unanswered, ResettingAtOnce };

struct ConnectCase {
    const char* name;
    Target target;
    bool decided;   // it turned writable within its bound
    int connected;  // connconnected's answer then
    const char* printed;
};

void PrintTo(const ConnectCase& k, std::ostream* os) { *os << k.name; }

class ConnConnectTest : public ConnTest, public testing::WithParamInterface<ConnectCase> {};

// Under way at first and quiet whatever comes of it; closing it before it is
// made loses what it was to carry. Its bound is left half a second to run.
TEST_P(ConnConnectTest, IsMadeFailsOrRunsOutOfItsBound)
{
    const ConnectCase& k = GetParam();
    uint16_t port = 0;
    SOCKET listener = INVALID_SOCKET;
    if (k.target == Target::ResettingAtOnce && UnderWine()) GTEST_SKIP() << "wine tells no reset of a connect";
    if (k.target == Target::Listening || k.target == Target::ResettingAtOnce) {
        listener = Listener(&port);
    } else if (k.target == Target::Refusing) {
        Bound(&port);  // bound, never listening: its port refuses
    } else {
        // A full queue: the next handshake is dropped and the connect stays under way.
        SOCKET listener = Bound(&port);
        ASSERT_EQ(listen(listener, 0), 0);
        Connect(port);
    }
    testing::internal::CaptureStdout();
    conn* c = Opening(port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(c->connecting);
    EXPECT_TRUE(connlost(c)) << "closing a connect under way lost nothing";
    connarm(c, 1);
    EXPECT_STREQ(BoundName(c->bound), BoundName(BOUNDCONNECT));

    c->since = monotonicms() - (PROGRESSMS - 500);
    bool decided = WaitFor(c, WANTWRITE, conndeadline(c));
    EXPECT_EQ(decided, k.decided);
    EXPECT_EQ(connexpired(c) != 0, !k.decided);
    if (!decided) return;
    if (k.target == Target::ResettingAtOnce) {
        // Accepted and reset before the connect is looked at.
        SOCKET in = accept(listener, nullptr, nullptr);
        ASSERT_NE(in, INVALID_SOCKET);
        Reset(in);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(connconnected(c), k.connected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.printed);
    if (k.connected != 0) return;
    EXPECT_FALSE(c->connecting);
    connarm(c, 1);
    EXPECT_STREQ(BoundName(c->bound), BoundName(BOUNDNONE));
    EXPECT_FALSE(connlost(c));
}

INSTANTIATE_TEST_SUITE_P(Targets, ConnConnectTest,
                         testing::Values(ConnectCase{"Listening", Target::Listening, true, 0, ""},
                                         ConnectCase{"Refusing", Target::Refusing, true, 1, "connect() failed.\n"},
                                         ConnectCase{"NeverAnswering", Target::Unanswered, false, 0, ""},
                                         // Reached: no connect failed, the peer did.
                                         ConnectCase{"ResettingAtOnce", Target::ResettingAtOnce, true, 2, ""}),
                         [](const testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

// A slow reader takes a piece at a time: the chunk whole, then what is held
// for it, and every piece taken is progress.
TEST_F(ConnTest, SendsItsChunkThenWhatIsHeldForItInOrder)
{
    SOCKET peer;
    conn* c = Small(&peer);
    const std::string chunk = Pattern(100000, 1), held = Pattern(1 << 20, 2);
    c->out = chunk.data();
    c->outsize = (int)chunk.size();
    ASSERT_EQ(backlogadd(&c->queue, held.data(), held.size()), 0);

    Received got;
    std::thread reader = EndsAfterUs(peer, &got);
    testing::internal::CaptureStdout();
    int sends = 0;
    while (connlacks(c) && WaitFor(c, WANTWRITE, monotonicms() + kGenerousMs)) {
        size_t before = (size_t)c->outsize + backlogsize(&c->queue);
        c->since = 0;
        if (connsend(c) != 0) break;
        bool took = (size_t)c->outsize + backlogsize(&c->queue) < before;
        EXPECT_EQ(c->since != 0, took) << "progress is not what it took, send " << sends;
        EXPECT_EQ(c->out, chunk.data() + chunk.size() - (size_t)c->outsize);
        sends++;
    }
    EXPECT_FALSE(connlacks(c)) << "the reader stopped";
    EXPECT_EQ(connend(c), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    reader.join();
    EXPECT_EQ(printed, "");
    EXPECT_GT(sends, 2) << "no piece at a time";
    EXPECT_EQ(got.end, End::Orderly);
    EXPECT_EQ(got.bytes.size(), chunk.size() + held.size());
    EXPECT_TRUE(got.bytes == chunk + held) << "the bytes differ";
}

// The failure is the session's to act on: what the peer lacks stays lacking,
// and no failure counts as progress.
TEST_F(ConnTest, AFailedSendKeepsWhatItLacks)
{
    for (bool chunk : {true, false}) {
        SCOPED_TRACE(chunk ? "its chunk" : "what is held for it");
        SOCKET peer;
        conn* c = Made(&peer);
        Forget(peer);
        Reset(peer);
        ASSERT_TRUE(Readable(c->sock, kGenerousMs)) << "the reset never arrived";
        if (chunk) {
            c->out = "lacking";
            c->outsize = 7;
        } else {
            ASSERT_EQ(backlogadd(&c->queue, "lacking", 7), 0);
        }
        c->since = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(connsend(c), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "send() failed.\n");
        EXPECT_EQ((size_t)c->outsize + backlogsize(&c->queue), 7u);
        EXPECT_EQ(c->since, 0);
        EXPECT_TRUE(connlost(c));
    }
}

// A peer that resets: its system keeps counting what was on its way, which
// it will never send. The connection is over at once, with those bytes
// lost, or nothing where all was acknowledged; it takes no end of stream,
// and nothing is printed.
TEST_F(ConnTest, APeerThatResetIsOverAtOnceWithWhatWasOnItsWayLost)
{
#ifdef _WIN32
    GTEST_SKIP() << kUnseen;
#endif
    for (bool unacked : {true, false}) {
        SCOPED_TRACE(unacked ? "with bytes on their way" : "with all acknowledged");
        SOCKET peer;
        conn* c = Small(&peer);
        if (unacked) {
            ASSERT_FALSE(FillUp(c).empty());
            EXPECT_EQ(conntaken(c), 0);
        } else {
            ASSERT_EQ(connsendfrom(c, "hello", 5), 5);
            ASSERT_TRUE(Acknowledged(c));
        }
        Forget(peer);
        Reset(peer);
        ASSERT_TRUE(Readable(c->sock, kGenerousMs)) << "the reset never arrived";
        testing::internal::CaptureStdout();
        EXPECT_EQ(conntaken(c), unacked ? -1 : 1);
        EXPECT_TRUE(c->failed);
        EXPECT_EQ(connlost(c) != 0, unacked);
        EXPECT_EQ(connend(c), 1);
        EXPECT_FALSE(c->passed);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// Our end goes after what it was sent; what the peer still says is thrown
// away, and is awaited, until its own end; the close then is quiet and
// loses nothing.
TEST_F(ConnTest, OurEndThenThePeersEndThenAQuietClose)
{
    SOCKET peer;
    conn* c = Made(&peer);
    testing::internal::CaptureStdout();
    c->out = "last words";
    c->outsize = 10;
    EXPECT_EQ(connsend(c), 0);
    EXPECT_EQ(connend(c), 0);
    EXPECT_TRUE(c->passed);
    Received got = ReceiveAll(peer);
    EXPECT_EQ(got.bytes, "last words");
    EXPECT_EQ(got.end, End::Orderly);
    EXPECT_TRUE(Acknowledged(c));
    connarm(c, 1);
    EXPECT_STREQ(BoundName(c->bound), BoundName(BOUNDHEAR));

    SendRaw(peer, Pattern(20000, 3));
    shutdown(peer, kShutSend);
    EXPECT_TRUE(DiscardToTheEnd(c));
    EXPECT_TRUE(c->ended);
    connarm(c, 1);
    EXPECT_STREQ(BoundName(c->bound), BoundName(BOUNDNONE));
    EXPECT_FALSE(connlost(c));
    connclose(c, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(c->sock, INVALID_SOCKET);
    EXPECT_EQ(ReceiveAll(peer).end, End::Orderly) << "the peer was reset";
}

struct CloseCase {
    const char* name;
    int reset;
    End (*seen)();
};

void PrintTo(const CloseCase& k, std::ostream* os) { *os << k.name; }

class ConnCloseTest : public ConnTest, public testing::WithParamInterface<CloseCase> {};

// Whatever it still lacked is given back, and nothing of it is waited for
// any more; the peer tells a close from a reset.
TEST_P(ConnCloseTest, FreesWhatItHeldAndThePeerSeesHowItEnded)
{
    SOCKET peer;
    conn* c = Made(&peer);
    size_t before = backlogtotal();
    c->out = "chunk";
    c->outsize = 5;
    const std::string held = Pattern(100000, 4);
    ASSERT_EQ(backlogadd(&c->queue, held.data(), held.size()), 0);
    connarm(c, 1);
    EXPECT_GT(backlogtotal(), before);

    testing::internal::CaptureStdout();
    connclose(c, GetParam().reset);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(backlogtotal(), before);
    EXPECT_EQ(c->sock, INVALID_SOCKET);
    EXPECT_FALSE(connlacks(c));
    EXPECT_EQ(conndeadline(c), -1);
    EXPECT_FALSE(connexpired(c));
    EXPECT_EQ(ReceiveAll(peer).end, GetParam().seen());
}

INSTANTIATE_TEST_SUITE_P(Closes, ConnCloseTest,
                         testing::Values(CloseCase{"Close", 0, [] { return End::Orderly; }},
                                         CloseCase{"Reset", 1, ResetEnd}),
                         [](const testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

struct StateCase {
    const char* name;
    State state;
    int quiet;    // its bound while its session does not read it
    int heard;    // while it does
    bool lost;    // closing it now loses bytes of ours
    bool unseen;  // only the kernel's queue tells
};

void PrintTo(const StateCase& k, std::ostream* os) { *os << k.name; }

class ConnStateTest : public ConnTest, public testing::WithParamInterface<StateCase> {};

// Bytes on their way count only once nothing more goes after them: after
// our end, or before the reset of a failed session.
TEST_P(ConnStateTest, HasTheBoundAndTheLossOfItsState)
{
    const StateCase& k = GetParam();
#ifdef _WIN32
    if (k.unseen) GTEST_SKIP() << kUnseen;
#endif
    conn* c = In(k.state);
    long long armed = monotonicms();
    connarm(c, 0);
    EXPECT_STREQ(BoundName(c->bound), BoundName(k.quiet)) << "not read by its session";
    connarm(c, 1);
    EXPECT_STREQ(BoundName(c->bound), BoundName(k.heard)) << "read by its session";
    long long deadline = conndeadline(c);
    if (k.heard == BOUNDNONE) {
        EXPECT_EQ(deadline, -1);
    } else {
        EXPECT_GE(deadline, armed);
        EXPECT_LE(deadline, monotonicms() + PROGRESSMS);
    }
    EXPECT_FALSE(connexpired(c)) << "its bound ran out as it began";
    EXPECT_EQ(connlost(c) != 0, k.lost);
}

INSTANTIATE_TEST_SUITE_P(
    States, ConnStateTest,
    testing::Values(
        StateCase{"Connecting", State::Connecting, BOUNDCONNECT, BOUNDCONNECT, true, false},
        StateCase{"Idle", State::Idle, BOUNDNONE, BOUNDNONE, false, false},
        StateCase{"SentAndAcknowledged", State::SentAndAcknowledged, BOUNDNONE, BOUNDNONE, false, false},
        StateCase{"LacksAChunk", State::LacksAChunk, BOUNDTAKE, BOUNDTAKE, true, false},
        StateCase{"LacksHeldBytes", State::LacksHeldBytes, BOUNDTAKE, BOUNDTAKE, true, false},
        StateCase{"UnacknowledgedBeforeOurEnd", State::UnackedBeforeOurEnd, BOUNDNONE, BOUNDNONE, true, true},
        StateCase{"UnacknowledgedAfterOurEnd", State::UnackedAfterOurEnd, BOUNDTAKE, BOUNDTAKE, true, true},
        StateCase{"UnacknowledgedBeforeItsReset", State::UnackedBeforeItsReset, BOUNDTAKE, BOUNDTAKE, true, true},
        StateCase{"AllTakenAfterOurEnd", State::AllTakenAfterOurEnd, BOUNDNONE, BOUNDHEAR, false, false},
        StateCase{"BothEnded", State::BothEnded, BOUNDNONE, BOUNDNONE, false, false}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// A peer's silence after our end counts only once its session reads it: a
// new wait counts from its start, not from a last progress long before it;
// armed again every turn, the same wait goes on counting.
TEST_F(ConnTest, ABoundCountsFromTheStartOfItsWait)
{
    SOCKET peer;
    conn* c = Made(&peer);
    ASSERT_EQ(connend(c), 0);
    ASSERT_TRUE(Acknowledged(c));
    connarm(c, 0);
    c->since -= 2 * PROGRESSMS;
    EXPECT_FALSE(connexpired(c)) << "nothing is waited for";

    connarm(c, 1);
    ASSERT_STREQ(BoundName(c->bound), BoundName(BOUNDHEAR));
    EXPECT_FALSE(connexpired(c)) << "a new wait counted from before it began";
    c->since -= PROGRESSMS;
    connarm(c, 1);
    EXPECT_TRUE(connexpired(c)) << "the same wait armed again started over";
}

// What the peer says is progress only while it is waited for to speak.
TEST_F(ConnTest, WhatThePeerSaysIsProgressOnlyWhileItIsAwaited)
{
    for (bool awaited : {true, false}) {
        SCOPED_TRACE(awaited ? "awaited to speak" : "awaited to take");
        SOCKET peer;
        conn* c = Made(&peer);
        ASSERT_EQ(connend(c), 0);
        ASSERT_TRUE(Acknowledged(c));
        if (!awaited) {
            c->out = "more";
            c->outsize = 4;
        }
        connarm(c, 1);
        EXPECT_STREQ(BoundName(c->bound), BoundName(awaited ? BOUNDHEAR : BOUNDTAKE));
        c->since -= PROGRESSMS;
        connheard(c);
        EXPECT_EQ(connexpired(c) != 0, !awaited);
    }
}

// The one test that waits a bound out. Neither peer is sent anything more:
// one drains what is on its way a little every second, which keeps its
// bound going although no send takes a byte; the other reads nothing and
// has failed PROGRESSMS after its wait began.
TEST_F(ConnTest, APeerDrainingItsQueueSlowlyKeepsItsBoundOneThatReadsNothingLosesIt)
{
#ifdef _WIN32
    GTEST_SKIP() << kUnseen << ": there only a send that takes bytes is progress";
#endif
    SOCKET peers[2];
    conn* conns[2] = {Made(&peers[0], 4096, 65536), Made(&peers[1], 4096, 65536)};
    for (conn* c : conns) {
        FillUp(c);
        ASSERT_EQ(backlogadd(&c->queue, "more", 4), 0);
        connarm(c, 0);
        ASSERT_STREQ(BoundName(c->bound), BoundName(BOUNDTAKE));
    }
    const long long armed = monotonicms(), end = armed + PROGRESSMS + 1500;

    std::atomic<bool> over{false};
    std::atomic<long> drained{0};
    std::thread drainer([&] {
        for (long long next = armed + 1000; !over; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            if (monotonicms() < next || !Readable(peers[0], 0)) continue;
            char buf[2048];
            int n = (int)recv(peers[0], buf, sizeof(buf), 0);
            if (n > 0) drained += n;
            next += 1000;
        }
    });
    long long expired[2] = {-1, -1};
    while (monotonicms() < end) {
        long long deadline = end;
        for (int i = 0; i < 2; i++) {
            long long d = conndeadline(conns[i]);
            if (expired[i] < 0 && d >= 0 && d < deadline) deadline = d;
        }
        struct watch* none[1];
        waitrun(none, 1, deadline, 0);
        for (int i = 0; i < 2; i++) {
            if (expired[i] < 0 && connexpired(conns[i])) expired[i] = monotonicms();
        }
    }
    over = true;
    drainer.join();

    EXPECT_EQ(expired[0], -1) << "the slow reader failed " << expired[0] - armed << " ms in";
    ASSERT_NE(expired[1], -1) << "the reader of nothing never failed";
    EXPECT_GE(expired[1] - armed, PROGRESSMS) << "failed before its bound";
    EXPECT_GT(drained, 0);
    EXPECT_GT(connunacked(conns[0]), 0) << "the slow reader drained everything: the test shows nothing";
}

}  // namespace
