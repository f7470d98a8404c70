// Sessions ending in the background: what each connection still gets, when
// it is closed and when cut, the bound on their number, server 2's copies,
// and the last deadline.
#include "loopback.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <ostream>
#include <vector>

#include "support.h"

namespace {

using namespace unit;

#ifdef _WIN32
const int kShutSend = SD_SEND;
const int kNoSignal = 0;
#else
const int kShutSend = SHUT_WR;
const int kNoSignal = MSG_NOSIGNAL;
#endif

bool IsPrefix(const std::string& part, const std::string& whole)
{
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

TEST_F(EndingsTest, EachConnectionGetsWhatItLacksThenOurEnd)
{
    SOCKET cli, s1, s2 = kGarbage;
    SOCKET clipeer = Dialled(&cli);
    SOCKET s1peer = Dialled(&s1);
    uint16_t port = 0;
    SOCKET listener = Listener(&port);
    ASSERT_EQ(inittcpcli(&s2, "127.0.0.1", std::to_string(port).c_str()), 0);
    Own(s2, true);
    // What the peers answer is thrown away.
    SendRaw(clipeer, Pattern(20000, 1));
    SendRaw(s1peer, "answer");

    const std::string tocli = Pattern(1 << 20, 2), tos2 = Pattern(3 << 20, 3);
    long long before = monotonicms();
    endconn mirror = Conn(s2, true, tos2);
    mirror.connecting = 1;  // its connect still under way
    testing::internal::CaptureStdout();
    Hand({Conn(cli, false, tocli), Conn(s1, false), mirror});
    long long after = monotonicms();
    EXPECT_EQ(e_.count, 1);
    EXPECT_EQ(endingsbacklog(&e_), tos2.size()) << "only server 2's backlog counts";
    waitset set;
    waitclear(&set);
    long long nearest = endingswait(&e_, &set);
    EXPECT_GE(nearest, before + PROGRESSMS);
    EXPECT_LE(nearest, after + PROGRESSMS);

    Received got[3];
    std::thread peers[3] = {EndsAfterUs(clipeer, &got[0]), EndsAfterUs(s1peer, &got[1]),
                            EndsAfterUs(Accept(listener), &got[2])};
    EXPECT_TRUE(Run());
    for (auto& p : peers) p.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(endingsbacklog(&e_), 0u);

    const std::string* expected[3] = {&tocli, nullptr, &tos2};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].end, End::Orderly);
        EXPECT_EQ(got[i].bytes.size(), expected[i] ? expected[i]->size() : 0);
        EXPECT_TRUE(!expected[i] || got[i].bytes == *expected[i]) << "the bytes differ";
    }
}

// Closed connections are left out; one whose both sides have ended is
// closed at once.
TEST_F(EndingsTest, ConnectionsThatAreDoneTakeNoPlace)
{
    SOCKET done, live;
    SOCKET donepeer = Dialled(&done);
    SOCKET livepeer = Dialled(&live);
    shutdown(donepeer, kShutSend);
    ASSERT_TRUE(Readable(done, kGenerousMs));
    char byte;
    ASSERT_EQ(recvsome(done, &byte, 1), 0);
    endconn ended = Conn(done, false);
    ended.peerended = 1;
    endconn gone{};
    gone.sock = INVALID_SOCKET;

    testing::internal::CaptureStdout();
    Hand({gone});
    EXPECT_EQ(e_.count, 0);
    Hand({gone, ended, Conn(live, false)});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(e_.count, 1);
    EXPECT_EQ(ReceiveAll(donepeer).end, End::Orderly) << "not closed at once";
    ASSERT_TRUE(Readable(livepeer, kGenerousMs)) << "our end did not come";
    EXPECT_EQ(recv(livepeer, &byte, 1, 0), 0);
}

enum class Peer { EndsUnread, EndsAndReads, Resets, Refuses };

struct FailureCase {
    const char* name;
    Peer peer;
    bool mirror;
    bool lacking;
    const char* printed;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PeerEndTest : public EndingsTest, public testing::WithParamInterface<FailureCase> {};

// Server 2 ending its side or failing before its copy is whole has a cut
// copy; any other connection ends or fails as it would anyway.
TEST_P(PeerEndTest, ConnectionEndsAsItsPeerDid)
{
    const FailureCase& c = GetParam();
    const std::string lacking = c.lacking ? Pattern(1 << 20, 4) : "";
    SOCKET s = kGarbage, peer = INVALID_SOCKET;
    if (c.peer == Peer::Refuses) {
        uint16_t port = 0;
        Bound(&port);
        ASSERT_EQ(inittcpcli(&s, "127.0.0.1", std::to_string(port).c_str()), 0);
    } else {
        peer = Dialled(&s, true);
    }
    if (c.peer == Peer::EndsUnread || c.peer == Peer::EndsAndReads) shutdown(peer, kShutSend);
    endconn conn = Conn(s, c.mirror, lacking);
    conn.connecting = c.peer == Peer::Refuses;

    testing::internal::CaptureStdout();
    Hand({conn});
    Received got;
    std::thread reader;
    if (c.peer == Peer::EndsAndReads) reader = EndsAfterUs(peer, &got);
    if (c.peer == Peer::Resets) {
        Forget(peer);
        Reset(peer);
    }
    EXPECT_TRUE(Run());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    if (reader.joinable()) reader.join();
    if (c.peer == Peer::EndsUnread) got = ReceiveAll(peer);

    if (c.peer == Peer::EndsAndReads) {
        EXPECT_EQ(got.end, End::Orderly);
        EXPECT_TRUE(got.bytes == lacking) << got.bytes.size() << " bytes arrived";
    } else if (c.peer == Peer::EndsUnread) {
        EXPECT_EQ(got.end, End::Orderly);
        EXPECT_TRUE(IsPrefix(got.bytes, lacking)) << got.bytes.size() << " bytes arrived, not a prefix";
        EXPECT_LT(got.bytes.size(), lacking.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerEndTest,
    testing::Values(
        FailureCase{"Server2EndingBeforeItsCopyIsWholeIsDropped", Peer::EndsUnread, true, true, "Server 2 dropped.\n"},
        FailureCase{"Server2EndingWithItsWholeCopyIsClosed", Peer::EndsAndReads, true, false, ""},
        FailureCase{"AHalfClosedPeerStillGetsWhatItLacks", Peer::EndsAndReads, false, true, ""},
        FailureCase{"AResetPeerThatLacksBytesFailsItsSend", Peer::Resets, false, true, "send() failed.\n"},
        FailureCase{"AResetServer2ThatLacksBytesIsDropped", Peer::Resets, true, true,
                    "send() failed.\nServer 2 dropped.\n"},
        FailureCase{"AResetServer2WithItsWholeCopyGoesQuietly", Peer::Resets, true, false, ""},
        FailureCase{"AServer2WhoseConnectIsRefusedIsDropped", Peer::Refuses, true, true,
                    "connect() failed.\nServer 2 dropped.\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A listener whose queue is full drops the next connect's handshake, which
// stays under way: server 2's copy is cut once its bound has run out.
TEST_F(EndingsTest, AConnectNotMadeWithinItsBoundIsCut)
{
    uint16_t port = 0;
    SOCKET listener = Bound(&port);
    ASSERT_EQ(listen(listener, 0), 0);
    Connect(port);
    SOCKET s = kGarbage;
    ASSERT_EQ(inittcpcli(&s, "127.0.0.1", std::to_string(port).c_str()), 0);
    endconn mirror = Conn(s, true, "lacking");
    mirror.connecting = 1;
    mirror.since -= PROGRESSMS - 200;

    testing::internal::CaptureStdout();
    Hand({mirror});
    EXPECT_TRUE(Run());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect() failed.\nServer 2 dropped.\n");
}

// The one test that waits a bound out, both kinds at once. A peer that never
// ends its side is closed PROGRESSMS after our end; one that takes nothing of
// what it lacks is cut PROGRESSMS after it last took some. Their answers are
// thrown away and are no progress: the stuck one's go on until shortly before
// its cut, which would come a bound later if they counted, and stop then, so
// that none of its sends takes the reset its reader is to see.
TEST_F(EndingsTest, BoundsRunFromOurEndAndFromTheLastProgress)
{
    SOCKET open, stuck;
    SOCKET openpeer = Dialled(&open);
    SOCKET stuckpeer = Dialled(&stuck, true);
    std::atomic<bool> over{false};
    std::atomic<long long> took{0};
    std::thread chatter([&] {
        for (bool a = true, b = true; !over && (a || b);) {
            a = a && send(openpeer, "c", 1, kNoSignal) == 1;
            b = b && (took == 0 || monotonicms() < took + PROGRESSMS - 500) && send(stuckpeer, "c", 1, kNoSignal) == 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Takes a little, a second in: the last progress comes then.
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        took = monotonicms();
        char buf[4096];
        for (int i = 0; i < 4 && Readable(stuckpeer, 50); i++) recv(stuckpeer, buf, sizeof(buf), 0);
    });

    const std::string lacking = Pattern(1 << 20, 5);
    long long handed = monotonicms();
    testing::internal::CaptureStdout();
    Hand({Conn(open, false), Conn(stuck, true, lacking)});
    long long closed[2] = {0, 0};
    bool done = Run(1000 + PROGRESSMS + kGenerousMs, [&] {
        for (int j = 0; j < 2; j++) {
            if (closed[j] == 0 && (e_.count == 0 || e_.sessions[0].conns[j].sock == INVALID_SOCKET)) {
                closed[j] = monotonicms();
            }
        }
    });
    std::string printed = testing::internal::GetCapturedStdout();
    over = true;
    chatter.join();
    taker.join();

    EXPECT_EQ(printed, "send() failed.\nServer 2 dropped.\n");
    ASSERT_TRUE(done);
    EXPECT_GE(closed[0] - handed, PROGRESSMS - 50) << "closed before its bound";
    EXPECT_LT(closed[0] - handed, PROGRESSMS + kGenerousMs);
    EXPECT_GE(closed[1] - took, PROGRESSMS - 50) << "cut before its bound";
    EXPECT_LT(closed[1] - took, PROGRESSMS + kGenerousMs);
    EXPECT_EQ(ReceiveAll(stuckpeer).end, ResetEnd());
}

// Sessions ending with server 2s that lack distinct amounts, the oldest
// lacking least.
class FullEndingsTest : public EndingsTest {
protected:
    void SetUp() override
    {
        EndingsTest::SetUp();
        for (int i = 0; i < ENDINGSMAX; i++) {
            SOCKET s;
            peers_.push_back(Dialled(&s));
            Hand({Conn(s, true, Pattern(1000 * (i + 1), i))});
        }
        ASSERT_EQ(e_.count, ENDINGSMAX);
    }

    std::vector<SOCKET> peers_;
};

// Its server 2's copy is cut: the only one, and the oldest's.
TEST_F(FullEndingsTest, TheSeventeenthResetsTheOldest)
{
    size_t before = endingsbacklog(&e_);
    SOCKET s;
    SOCKET newest = Dialled(&s);
    (void)newest;
    testing::internal::CaptureStdout();
    Hand({Conn(s, true, Pattern(17000, 17))});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Server 2 dropped.\n");
    EXPECT_EQ(e_.count, ENDINGSMAX);
    EXPECT_EQ(endingsbacklog(&e_), before - 1000 + 17000);
    EXPECT_EQ(ReceiveAll(peers_[0]).end, ResetEnd());
    EXPECT_FALSE(Readable(peers_[1], 0)) << "the second oldest was cut too";
}

// A session whose connections are all done at once never needs a place, so
// it takes none from the oldest.
TEST_F(FullEndingsTest, ASessionDoneAtOnceCutsNone)
{
    size_t before = endingsbacklog(&e_);
    SOCKET s;
    SOCKET peer = Dialled(&s);
    shutdown(peer, kShutSend);
    ASSERT_TRUE(Readable(s, kGenerousMs));
    char byte;
    ASSERT_EQ(recvsome(s, &byte, 1), 0);
    endconn done = Conn(s, false);
    done.peerended = 1;
    endconn gone{};
    gone.sock = INVALID_SOCKET;

    testing::internal::CaptureStdout();
    Hand({done});
    Hand({gone, gone});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(e_.count, ENDINGSMAX);
    EXPECT_EQ(endingsbacklog(&e_), before);
    EXPECT_FALSE(Readable(peers_[0], 0)) << "the oldest was cut";
    EXPECT_EQ(ReceiveAll(peer).end, End::Orderly);
}

// Only server 2s' backlogs count and go, the oldest first; a server 2 that
// lacks nothing stays.
TEST_F(EndingsTest, DropMirrorCutsTheOldestBacklogFirst)
{
    SOCKET c, whole, older, newer;
    SOCKET cpeer = Dialled(&c);
    Dialled(&whole);
    SOCKET olderpeer = Dialled(&older);
    SOCKET newerpeer = Dialled(&newer);
    Hand({Conn(c, false, Pattern(5000, 1))});
    Hand({Conn(whole, true)});
    Hand({Conn(older, true, Pattern(300, 2))});
    Hand({Conn(newer, true, Pattern(500, 3))});
    EXPECT_EQ(endingsbacklog(&e_), 800u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(endingsdropmirror(&e_), 1);
    size_t first = endingsbacklog(&e_);
    bool newerkept = !Readable(newerpeer, 0);
    EXPECT_EQ(endingsdropmirror(&e_), 1);
    size_t second = endingsbacklog(&e_);
    EXPECT_EQ(endingsdropmirror(&e_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Server 2 dropped.\nServer 2 dropped.\n");
    EXPECT_EQ(first, 500u);
    EXPECT_TRUE(newerkept) << "the newer one went first";
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(e_.count, 2);
    EXPECT_EQ(ReceiveAll(olderpeer).end, ResetEnd());
    EXPECT_FALSE(Readable(cpeer, 0)) << "a connection that is no server 2 was cut";
}

// What can end by the deadline does; then what lacks nothing is closed and
// what still lacks bytes is cut.
TEST_F(EndingsTest, FinishEndsEverythingByItsDeadline)
{
    SOCKET good, idle, stuck;
    SOCKET goodpeer = Dialled(&good);
    SOCKET idlepeer = Dialled(&idle);
    SOCKET stuckpeer = Dialled(&stuck, true);
    const std::string tail = Pattern(1 << 20, 6), lacking = Pattern(1 << 20, 7);
    Received got;
    std::thread reader = EndsAfterUs(goodpeer, &got);
    Hand({Conn(good, false, tail), Conn(idle, false), Conn(stuck, true, lacking)});

    long long deadline = monotonicms() + 1000;
    testing::internal::CaptureStdout();
    endingsfinish(&e_, deadline);
    long long end = monotonicms();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Server 2 dropped.\n");
    reader.join();
    EXPECT_EQ(e_.count, 0);
    EXPECT_GE(end, deadline) << "gave up before the deadline";
    EXPECT_LT(end, deadline + kGenerousMs);

    EXPECT_EQ(got.end, End::Orderly);
    EXPECT_TRUE(got.bytes == tail) << got.bytes.size() << " bytes arrived";
    Received cut = ReceiveAll(stuckpeer);
    EXPECT_EQ(cut.end, ResetEnd());
    EXPECT_TRUE(IsPrefix(cut.bytes, lacking)) << "not a prefix";
    EXPECT_EQ(ReceiveAll(idlepeer).end, End::Orderly);
    if (!UnderWine()) {
        int error = -1;
        socklen_t length = sizeof(error);
        getsockopt(idlepeer, SOL_SOCKET, SO_ERROR, (char*)&error, &length);
        EXPECT_EQ(error, 0) << "the idle connection was reset, not closed";
    }
}

}  // namespace
