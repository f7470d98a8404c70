// Outgoing connections: the connect and its failures, the socket's options,
// sends and receives that never wait, the end of our sending side, and
// closing with or without a reset.
#include "loopback.h"

#include <chrono>
#include <ostream>
#include <thread>

#include "support.h"

namespace {

using namespace unit;

using ConnectionTest = NetTest;

// Starting from kGarbage means the later calls work only if Dial has stored a real socket. The
// exchange and the close are captured apart from the connect, so a stray message in either stretch
// fails its own check.
TEST_F(ConnectionTest, ConnectsQuietlyAndCarriesBytesBothWays)
{
    uint16_t port = 0;
    SOCKET listener = Listener(&port);
    SOCKET s = kGarbage;
    testing::internal::CaptureStdout();
    int connected = Dial(&s, "127.0.0.1", std::to_string(port).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(connected, 0);
    SOCKET peer = Accept(listener);
    ASSERT_NE(peer, INVALID_SOCKET);

    testing::internal::CaptureStdout();
    EXPECT_EQ(sendsome(s, "ping", 4), 4);
    SendRaw(peer, "pong");
    // recvsome does not wait, so without this pause it could return RECV_NOTHING while "pong" is
    // still on its way.
    ASSERT_TRUE(Readable(s, kGenerousMs));
    // The zeros supply the terminator EXPECT_STREQ needs: four received bytes leave buf[4] at
    // zero.
    char buf[8] = {};
    EXPECT_EQ(recvsome(s, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "pong");
    EXPECT_EQ(closetcp(s, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The peer reads only after our close, so this also shows that closing does not take back
    // bytes already sent.
    Received got = ReceiveAll(peer);
    EXPECT_EQ(got.bytes, "ping");
    EXPECT_EQ(got.end, End::Orderly);
}

TEST_F(ConnectionTest, TheSocketHasTheRelaysOptions)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    (void)peer;
    ExpectRelayOptions(s);
}

// A byte sent with MSG_OOB normally stands outside the ordinary stream. Finding it between "ab"
// and "cd" shows that the dialled socket keeps urgent data inline.
TEST_F(ConnectionTest, UrgentBytesArriveInPlace)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    SendRaw(peer, "ab");
    ASSERT_EQ((int)send(peer, "!", 1, MSG_OOB), 1);
    SendRaw(peer, "cd");
    std::string got;
    char buf[16];
    // TCP may hand over the five bytes in several pieces, so they are gathered. A timeout or a
    // result of zero or less ends the loop, and a loss then shows as a shorter string instead of a
    // hang.
    while (got.size() < 5 && Readable(s, kGenerousMs)) {
        int n = recvsome(s, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, "ab!cd");
}

// 65536 + port is the same port, as 70000 is port 4464.
TEST_F(ConnectionTest, PortTextIsCutToItsLow16Bits)
{
    uint16_t port = 0;
    SOCKET listener = Listener(&port);
    SOCKET s = kGarbage;
    // port is promoted to int before the addition, so the sum does not wrap here and the text
    // really holds a number above 65535.
    ASSERT_EQ(Dial(&s, "127.0.0.1", std::to_string(port + 65536).c_str()), 0);
    Own(s, true);
    EXPECT_NE(Accept(listener), INVALID_SOCKET);
}

// What stands behind the port. With LiveListener a connect to the right address and port would
// succeed, so such a case can fail only through its address or port text.
enum class Target { RefusedPort, LiveListener };

struct ConnectCase {
    const char* name;
    const char* address;
    const char* port;  // nullptr: the port of the target
    Target target;
};

// googletest finds this by argument lookup and shows the case's name in its messages instead of
// raw bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailureTest : public NetTest, public testing::WithParamInterface<ConnectCase> {};

// Whether it fails at once or once the connect was decided, it says so once.
TEST_P(ConnectFailureTest, PrintsConnectFailedOnce)
{
    const ConnectCase& c = GetParam();
    uint16_t port = 0;
    // A bound socket that never listens keeps its port taken and refusing.
    if (c.target == Target::RefusedPort) {
        Bound(&port);
    } else {
        Listener(&port);
    }
    // This must follow Bound or Listener, which fill in port. A case with its own text, such as
    // "abc", ignores that number.
    std::string porttext = c.port ? c.port : std::to_string(port);

    SOCKET s = kGarbage;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Dial(&s, c.address, porttext.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect() failed.\n");
}

// A listener waits behind the names, so only a lookup could make them connect.
INSTANTIATE_TEST_SUITE_P(
    Targets, ConnectFailureTest,
    testing::Values(ConnectCase{"RefusedPort", "127.0.0.1", nullptr, Target::RefusedPort},
                    ConnectCase{"HostNameIsNotLookedUp", "localhost", nullptr, Target::LiveListener},
                    ConnectCase{"LettersAddress", "abc", nullptr, Target::LiveListener},
                    ConnectCase{"LettersPortIsPortZero", "127.0.0.1", "abc", Target::LiveListener}),
    [](const testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

// A peer that reads nothing: the socket takes what fits, then nothing, and
// neither is a failure; what it took arrives in order.
TEST_F(ConnectionTest, SendSomeTakesWhatFitsThenNothing)
{
    SOCKET s;
    SOCKET peer = Dialled(&s, true);
    const std::string bytes = Pattern(4 << 20, 1);
    testing::internal::CaptureStdout();
    int taken = sendsome(s, bytes.data(), (int)bytes.size());
    // The system may move bytes on to the peer after the first send and so make room again. Fill
    // uses up that room and returns what it added, so the next send must find none and return 0.
    std::string more = Fill(s);
    EXPECT_EQ(sendsome(s, bytes.data(), (int)bytes.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_GT(taken, 0);
    // Had all 4 MiB gone in, the partial send would not have been tested at all.
    ASSERT_LT(taken, (int)bytes.size());

    Forget(s);
    closetcp(s, 1);
    Received got = ReceiveAll(peer);
    EXPECT_EQ(got.end, End::Orderly);
    // The peer must get both parts in order: if the first send took 300000 bytes and Fill added
    // 50000, exactly 350000 arrive. Comparing inside EXPECT_TRUE keeps megabytes of data out of a
    // failure message.
    EXPECT_TRUE(got.bytes == bytes.substr(0, (size_t)taken) + more) << got.bytes.size() << " bytes arrived";
}

// Run twice: the second send meets the broken pipe, which must not end the process.
TEST_F(ConnectionTest, SendSomeToAResetPeerFailsWithoutSignal)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    Forget(peer);
    Reset(peer);
    // A reset arrives in its own time, and a send made before it could still succeed. Once it is
    // here the socket turns readable. On POSIX systems the first send then reports the reset, and
    // the next one meets the broken pipe that raises SIGPIPE unless suppressed.
    ASSERT_TRUE(Readable(s, kGenerousMs)) << "the reset never arrived";

    testing::internal::CaptureStdout();
    int first = sendsome(s, "x", 1);
    int second = sendsome(s, "y", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send() failed.\nsend() failed.\n");
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, -1);
}

TEST_F(ConnectionTest, RecvSomeTakesAtMostItsCountThenSeesTheEnd)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    char buf[64] = {};
    // An open connection with nothing waiting gives RECV_NOTHING, which callers must keep apart
    // from 0, the peer's end.
    EXPECT_EQ(recvsome(s, buf, sizeof(buf)), RECV_NOTHING);

    // The explicit length keeps the zero byte and what follows it; built from the literal alone,
    // the string would stop after "hello".
    SendRaw(peer, std::string("hello\0world", 11));
    ASSERT_TRUE(Readable(s, kGenerousMs));
    EXPECT_EQ(recvsome(s, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The five bytes taken before leave 11 - 5 = 6 in the socket, starting with the zero byte.
    EXPECT_EQ(recvsome(s, buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("\0world", 6));
    EXPECT_EQ(recvsome(s, buf, sizeof(buf)), RECV_NOTHING);

    Close(peer);
    ASSERT_TRUE(Readable(s, kGenerousMs));
    EXPECT_EQ(recvsome(s, buf, sizeof(buf)), 0);
}

struct ReceiveCase {
    const char* name;
    // One signature for both receivers: discardsome fits as it is, while recvsome needs a lambda
    // that brings a buffer.
    int (*receive)(SOCKET);
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ReceiveAfterResetTest : public NetTest, public testing::WithParamInterface<ReceiveCase> {};

// A reset is a failure, never "nothing yet" nor an orderly end.
TEST_P(ReceiveAfterResetTest, Fails)
{
    if (UnderWine()) GTEST_SKIP() << "wine reports a reset connection as closed";
    SOCKET s;
    SOCKET peer = Dialled(&s);
    Forget(peer);
    Reset(peer);
    ASSERT_TRUE(Readable(s, kGenerousMs));
    EXPECT_EQ(GetParam().receive(s), -1);
}

INSTANTIATE_TEST_SUITE_P(Receives, ReceiveAfterResetTest,
                         testing::Values(ReceiveCase{"RecvSome",
                                                     [](SOCKET s) {
                                                         char buf[8];
                                                         return recvsome(s, buf, sizeof(buf));
                                                     }},
                                         ReceiveCase{"DiscardSome", discardsome}),
                         [](const testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

// A peer answering far more than it is sent: each look takes a socket's
// queue, not a piece of it, until the end.
TEST_F(ConnectionTest, DiscardSomeTakesAQueueALookThenSeesTheEnd)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    EXPECT_EQ(discardsome(s), RECV_NOTHING);

    const int size = 1 << 20;
    Forget(peer);
    std::thread sender([&] {
        SendRaw(peer, std::string(size, 'z'));
        netclose(peer);
    });
    int looks = 0, r = 1;
    size_t discarded = 0;
    while (r != 0 && r != -1 && Readable(s, kGenerousMs)) {
        r = discardsome(s);
        if (r > 0) discarded += (size_t)r;
        looks++;
    }
    sender.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(discarded, (size_t)size);
    EXPECT_LT(looks, size / 256 / 16) << "looks for " << size << " bytes";
}

// A peer that keeps sending while it is read: one look takes one receive,
// what the queue held then, so the loop goes on to its other sockets.
TEST_F(ConnectionTest, DiscardSomeTakesOneReceiveFromAPeerThatNeverPauses)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    const int size = 4 << 20;
    Forget(peer);
    std::thread sender([&] {
        SendRaw(peer, std::string(size, 'z'));
        netclose(peer);
    });
    ASSERT_TRUE(Readable(s, kGenerousMs));
    // Lets the queues fill, so that more than one receive is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int queue = 0;
    socklen_t length = sizeof(queue);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, (char*)&queue, &length), 0);
    int first = discardsome(s);
    EXPECT_GT(first, 0);
    EXPECT_LE(first, queue);

    size_t rest = 0;
    char buf[65536];
    while (Readable(s, kGenerousMs)) {
        int n = recvsome(s, buf, sizeof(buf));
        if (n == 0 || n == -1) break;
        if (n > 0) rest += (size_t)n;
    }
    sender.join();
    EXPECT_EQ(rest, (size_t)(size - first));
}

TEST_F(ConnectionTest, EndSendingEndsOneDirectionOnly)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    ASSERT_EQ(sendsome(s, "last words", 10), 10);
    testing::internal::CaptureStdout();
    EXPECT_EQ(endsending(s), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Seeing the end here proves that our sending side is shut; the answer that follows proves
    // that the other direction still works.
    Received got = ReceiveAll(peer);
    EXPECT_EQ(got.bytes, "last words");
    EXPECT_EQ(got.end, End::Orderly);

    SendRaw(peer, "answer");
    ASSERT_TRUE(Readable(s, kGenerousMs));
    char buf[16] = {};
    EXPECT_EQ(recvsome(s, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "answer");
}

struct CloseCase {
    const char* name;
    void (*close)(SOCKET);
    // A function, not a value, because the end after a reset comes from calling ResetEnd, which
    // happens in the test body.
    End (*seen)();  // what the peer reads after the bytes
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseTest : public NetTest, public testing::WithParamInterface<CloseCase> {};

// A close hands the peer everything and then the end; a reset tells it its
// copy is cut.
TEST_P(CloseTest, ThePeerTellsThemApart)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    Forget(s);
    const std::string bytes = Pattern(100000, 2);
    // sendsome may take fewer than the 100000 bytes offered, so the expected copy is cut to what
    // it took.
    std::string taken = bytes.substr(0, (size_t)sendsome(s, bytes.data(), (int)bytes.size()));
    testing::internal::CaptureStdout();
    GetParam().close(s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Received got = ReceiveAll(peer);
    EXPECT_EQ(got.end, GetParam().seen());
    // A reset may discard bytes that are still on their way, so the amount received is only fixed
    // after an orderly end.
    if (got.end == End::Orderly) {
        EXPECT_TRUE(got.bytes == taken) << got.bytes.size() << " bytes arrived";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Closes, CloseTest,
    testing::Values(CloseCase{"Close", [](SOCKET s) { EXPECT_EQ(closetcp(s, 1), 0); }, [] { return End::Orderly; }},
                    CloseCase{"Reset", [](SOCKET s) { resettcp(s, 1); }, ResetEnd}),
    [](const testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

struct FailureCase {
    const char* name;
    int (*call)(SOCKET);
    const char* printed;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class InvalidSocketTest : public NetTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(InvalidSocketTest, PrintsEachFailure)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetParam().call(INVALID_SOCKET), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().printed);
}

// ReleaseListener expects two messages in this order: a failed shutdown must not keep the close
// from being tried, and the result is still 1.
INSTANTIATE_TEST_SUITE_P(
    Calls, InvalidSocketTest,
    testing::Values(FailureCase{"EndSending", endsending, "shutdown() failed.\n"},
                    FailureCase{"Close", [](SOCKET s) { return closetcp(s, 0); }, "closesocket() failed.\n"},
                    FailureCase{"ReleaseListener", releasetcpsrv, "shutdown() failed.\nclosesocket() failed.\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
