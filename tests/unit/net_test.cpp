// The TCP endpoints on the loopback interface: whole sends, time-outs,
// connecting, listening, accepting, and the relay's two primitives. Peers are
// plain sockets so that each test exercises one function of the module.

// The module's headers first: on Windows they must bring in winsock2.h before
// anything else can pull in the older windows.h socket declarations.
#include "net/net.h"
#include "net/platform.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
const auto kGenerous = std::chrono::seconds(5);
const SOCKET kGarbage = (SOCKET)12345;

// Sets every bit of a stretch of stack below the caller's frame, where the
// locals of the caller's next call will lie: a wait that reads an entry it
// never set then sees every event there, an invalid socket among them.
[[gnu::noinline]] void DirtyStack()
{
    volatile unsigned char junk[16384];
    for (size_t i = 0; i < sizeof(junk); i++) junk[i] = 0xFF;
}

std::string Accepted(uint16_t port)
{
    return "Accepted connection from host 127.0.0.1 and port " + std::to_string(port) + ".\n";
}

class NetTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(netstartup(), 0); }

    void TearDown() override
    {
        for (SOCKET s : owned_) netclose(s);
        netcleanup();
    }

    SOCKET Own(SOCKET s)
    {
        owned_.push_back(s);
        return s;
    }

    // Closed by the test itself, so TearDown must not close the number again.
    void Forget(SOCKET s)
    {
        for (auto it = owned_.begin(); it != owned_.end(); ++it) {
            if (*it == s) {
                owned_.erase(it);
                return;
            }
        }
    }

    void Close(SOCKET s)
    {
        Forget(s);
        netclose(s);
    }

    static sockaddr_in Loopback(uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    static uint16_t LocalPort(SOCKET s)
    {
        sockaddr_in a{};
        socklen_t length = sizeof(a);
        if (getsockname(s, (sockaddr*)&a, &length) != 0) return 0;
        return ntohs(a.sin_port);
    }

    static bool Readable(SOCKET s, int ms)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        return select((int)(s + 1), &set, nullptr, nullptr, &tv) == 1;
    }

    // A socket bound to a platform-picked loopback port.
    SOCKET Bound(uint16_t* port, const char* address = "127.0.0.1")
    {
        SOCKET s = Own(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        EXPECT_NE(s, INVALID_SOCKET);
        sockaddr_in a = Loopback(0);
        a.sin_addr.s_addr = inet_addr(address);
        EXPECT_EQ(bind(s, (sockaddr*)&a, sizeof(a)), 0);
        *port = LocalPort(s);
        return s;
    }

    SOCKET Listener(uint16_t* port, const char* address = "127.0.0.1")
    {
        SOCKET s = Bound(port, address);
        EXPECT_EQ(listen(s, 4), 0);
        return s;
    }

    SOCKET Connect(uint16_t port)
    {
        SOCKET s = Own(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in a = Loopback(port);
        EXPECT_EQ(connect(s, (sockaddr*)&a, sizeof(a)), 0);
        return s;
    }

    SOCKET Accept(SOCKET listener)
    {
        if (!Readable(listener, 5000)) return INVALID_SOCKET;
        return Own(accept(listener, nullptr, nullptr));
    }

    // A connected pair: *client is the connecting side, the result the accepted one.
    SOCKET Pair(SOCKET* client)
    {
        uint16_t port = 0;
        SOCKET listener = Listener(&port);
        *client = Connect(port);
        SOCKET accepted = Accept(listener);
        EXPECT_NE(accepted, INVALID_SOCKET);
        Close(listener);
        return accepted;
    }

    // A connection set up by inittcpcli into *s; the result is the server's side.
    SOCKET ServerConnection(SOCKET* s)
    {
        uint16_t port = 0;
        SOCKET listener = Listener(&port);
        *s = kGarbage;
        EXPECT_EQ(inittcpcli(s, "127.0.0.1", std::to_string(port).c_str()), 0);
        SOCKET accepted = Accept(listener);
        EXPECT_NE(accepted, INVALID_SOCKET);
        Close(listener);
        return accepted;
    }

    // Everything the peer sends until it closes, each wait bounded.
    static std::string ReceiveUntilClosed(SOCKET s)
    {
        std::string got;
        char buf[4096];
        while (Readable(s, 5000)) {
            int n = (int)recv(s, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, n);
        }
        return got;
    }

    // Closing with a zero linger time sends a reset instead of an orderly end.
    void Reset(SOCKET s)
    {
        linger l{};
        l.l_onoff = 1;
        l.l_linger = 0;
        setsockopt(s, SOL_SOCKET, SO_LINGER, (const char*)&l, sizeof(l));
        Close(s);
    }

    static void SendRaw(SOCKET s, const std::string& bytes)
    {
        ASSERT_EQ((int)send(s, bytes.data(), (int)bytes.size(), 0), (int)bytes.size());
    }

    // A peer as real ones are: reads until our end arrives, then closes, which
    // ends the drain of an orderly release. *got: what it read.
    std::thread EndsAfterUs(SOCKET peer, std::string* got)
    {
        Forget(peer);
        return std::thread([peer, got] {
            *got = ReceiveUntilClosed(peer);
            netclose(peer);
        });
    }

private:
    std::vector<SOCKET> owned_;
};

// --- sendall ---

TEST_F(NetTest, SendallOfNothingOrLessSendsNothing)
{
    SOCKET client;
    SOCKET server = Pair(&client);

    testing::internal::CaptureStdout();
    EXPECT_EQ(sendall(client, "abc", 0), 0);
    EXPECT_EQ(sendall(client, "abc", -1), 0);
    EXPECT_EQ(sendall(client, "abc", INT_MIN), 0);
    EXPECT_EQ(sendall(client, "Z", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    Close(client);
    std::string got = ReceiveUntilClosed(server);
    EXPECT_TRUE(got == "Z") << got.size() << " bytes arrived";
}

TEST_F(NetTest, SendallSendsALargeBufferWhole)
{
    SOCKET client;
    SOCKET server = Pair(&client);

    std::string bytes(4 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 31 + i / 4096);
    std::string got;
    std::thread reader([&] { got = ReceiveUntilClosed(server); });

    testing::internal::CaptureStdout();
    int result = sendall(client, bytes.data(), (int)bytes.size());
    std::string printed = testing::internal::GetCapturedStdout();
    Close(client);
    reader.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "the bytes differ";
}

// Run twice: the second send meets the broken pipe, which must not kill the process.
TEST_F(NetTest, SendallToAResetPeerFailsWithoutSignal)
{
    SOCKET client;
    SOCKET server = Pair(&client);
    Reset(server);
    ASSERT_TRUE(Readable(client, 5000)) << "the reset never arrived";

    testing::internal::CaptureStdout();
    int first = sendall(client, "x", 1);
    int second = sendall(client, "y", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send() failed.\nsend() failed.\n");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(NetTest, SendallToAPeerThatStopsReadingFailsOnItsSendTimeout)
{
    SOCKET client;
    SOCKET server = Pair(&client);
    (void)server;
    ASSERT_EQ(setsockettimeouts(client, 200), 0);

    // Far more than both loopback socket buffers hold.
    std::string bytes(64 << 20, 'q');
    testing::internal::CaptureStdout();
    int result = sendall(client, bytes.data(), (int)bytes.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send() failed.\n");
    EXPECT_EQ(result, 1);
}

// Linux holds a segment sent as followed by more for up to a fifth of a
// second when nothing follows; pushing must send it at once on a connection
// of inittcpcli().
TEST_F(NetTest, SendallmoreThenPushsendsDeliversAtOnce)
{
    uint16_t port = 0;
    SOCKET listener = Listener(&port);
    SOCKET client = INVALID_SOCKET;
    ASSERT_EQ(inittcpcli(&client, "127.0.0.1", std::to_string(port).c_str()), 0);
    Own(client);
    SOCKET server = Accept(listener);
    ASSERT_NE(server, INVALID_SOCKET);

    const int rounds = 50;
    const std::string chunk(256, 'm');
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    int done = 0;
    testing::internal::CaptureStdout();
    for (; done < rounds && Clock::now() < deadline; done++) {
        ASSERT_EQ(sendallmore(client, chunk.data(), (int)chunk.size()), 0);
        ASSERT_EQ(pushsends(client), 0);
        std::string got;
        char buf[256];
        while (got.size() < chunk.size() && Readable(server, 5000)) {
            int n = (int)recv(server, buf, (int)(chunk.size() - got.size()), 0);
            if (n <= 0) break;
            got.append(buf, n);
        }
        ASSERT_EQ(got, chunk) << "round " << done;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(done, rounds) << "rounds within 2 s";
}

struct HoldCase {
    const char* name;
    int hold;   // holdsends() before the sends
    int bytes;  // sent in 256-byte pieces, the full ones as followed by more
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class HoldTest : public NetTest, public testing::WithParamInterface<HoldCase> {};

// On a connection of inittcpcli(), what is held stays held until the push,
// short sends too, and then leaves at once.
TEST_P(HoldTest, PushsendsDeliversEverythingHeldAtOnce)
{
    const HoldCase& c = GetParam();
    uint16_t port = 0;
    SOCKET listener = Listener(&port);
    SOCKET client = INVALID_SOCKET;
    testing::internal::CaptureStdout();
    ASSERT_EQ(inittcpcli(&client, "127.0.0.1", std::to_string(port).c_str()), 0);
    Own(client);
    SOCKET server = Accept(listener);
    ASSERT_NE(server, INVALID_SOCKET);

    const int rounds = 20;
    const std::string message(c.bytes, 'h');
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    int done = 0;
    for (; done < rounds && Clock::now() < deadline; done++) {
        if (c.hold) {
            ASSERT_EQ(holdsends(client), 0);
        }
        for (int at = 0; at < c.bytes; at += 256) {
            int n = std::min(256, c.bytes - at);
            const char* piece = message.data() + at;
            ASSERT_EQ(n == 256 ? sendallmore(client, piece, n) : sendall(client, piece, n), 0);
        }
#ifdef __linux__
        if (c.hold) {
            EXPECT_FALSE(Readable(server, 20)) << "round " << done << ": sent before the push";
        }
#endif
        ASSERT_EQ(pushsends(client), 0);
        std::string got;
        char buf[4096];
        while (got.size() < message.size() && Readable(server, 5000)) {
            int n = (int)recv(server, buf, (int)std::min(sizeof(buf), message.size() - got.size()), 0);
            if (n <= 0) break;
            got.append(buf, n);
        }
        ASSERT_EQ(got, message) << "round " << done;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(done, rounds) << "rounds within 2 s";
}

INSTANTIATE_TEST_SUITE_P(Sends, HoldTest,
                         testing::Values(HoldCase{"HeldFullChunks", 1, 4 * 256},
                                         HoldCase{"HeldShortSendAfterFullChunks", 1, 3 * 256 + 100},
                                         HoldCase{"HeldShortSendAlone", 1, 100}),
                         [](const testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

// --- setsockettimeouts ---

TEST_F(NetTest, ReceiveTimeoutEndsAnIdleReceive)
{
    SOCKET client;
    SOCKET server = Pair(&client);
    (void)server;

    testing::internal::CaptureStdout();
    EXPECT_EQ(setsockettimeouts(client, 200), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    char byte;
    Clock::time_point start = Clock::now();
    int n = (int)recv(client, &byte, 1, 0);
    EXPECT_LT(Clock::now() - start, kGenerous);
    EXPECT_EQ(n, -1);
}

TEST_F(NetTest, TimeoutsOnAnInvalidSocketFailOnce)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(setsockettimeouts(INVALID_SOCKET, 200), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "setsockopt() failed.\n");
}

// --- inittcpcli, releasetcpcli ---

TEST_F(NetTest, ClientConnectsSendsAndReleases)
{
    uint16_t port = 0;
    SOCKET listener = Listener(&port);

    SOCKET s = kGarbage;
    testing::internal::CaptureStdout();
    int connected = inittcpcli(&s, "127.0.0.1", std::to_string(port).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(connected, 0);
    SOCKET accepted = Accept(listener);
    ASSERT_NE(accepted, INVALID_SOCKET);

    std::string got;
    std::thread peer = EndsAfterUs(accepted, &got);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendall(s, "ping", 4), 0);
    EXPECT_EQ(releasetcpcli(s), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    peer.join();
    EXPECT_EQ(got, "ping");
}

// 65536 + port is the same port, as 70000 is port 4464.
TEST_F(NetTest, ClientPortTextIsCutToItsLow16Bits)
{
    uint16_t port = 0;
    SOCKET listener = Listener(&port);

    SOCKET s = kGarbage;
    testing::internal::CaptureStdout();
    int connected = inittcpcli(&s, "127.0.0.1", std::to_string(port + 65536).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(connected, 0);
    SOCKET accepted = Accept(listener);
    ASSERT_NE(accepted, INVALID_SOCKET);
    Close(accepted);
    releasetcpcli(s);
}

enum class Target { RefusedPort, LiveListener };

struct ConnectCase {
    const char* name;
    const char* address;
    const char* port;  // nullptr: the port of the target
    Target target;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailureTest : public NetTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectFailureTest, PrintsConnectFailed)
{
    const ConnectCase& c = GetParam();
    uint16_t port = 0;
    // A bound socket that never listens keeps its port taken and refusing.
    if (c.target == Target::RefusedPort) {
        Bound(&port);
    } else {
        Listener(&port);
    }
    std::string porttext = c.port ? c.port : std::to_string(port);

    SOCKET s = kGarbage;
    testing::internal::CaptureStdout();
    EXPECT_EQ(inittcpcli(&s, c.address, porttext.c_str()), 1);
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

// --- inittcpsrv, waitforcli, disconnectcli, releasetcpsrv ---

TEST_F(NetTest, WaitForClientTimesOutWhenNobodyComes)
{
    SOCKET srv = kGarbage;
    testing::internal::CaptureStdout();
    int listening = inittcpsrv(&srv, "127.0.0.1", "0", 1, 10000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(listening, 0);

    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    Clock::time_point start = Clock::now();
    int result = waitforcli(srv, &cli, 200);
    EXPECT_LT(Clock::now() - start, kGenerous);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "select() timed out.\n");
    EXPECT_EQ(result, 2);
    EXPECT_EQ(cli, INVALID_SOCKET);
    EXPECT_EQ(releasetcpsrv(srv), 0);
}

TEST_F(NetTest, WaitForClientAcceptsAndNamesThePeer)
{
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1, 10000), 0);
    SOCKET client = Connect(LocalPort(srv));

    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    int result = waitforcli(srv, &cli, 5000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Accepted(LocalPort(client)));
    ASSERT_EQ(result, 0);
    ASSERT_NE(cli, INVALID_SOCKET);

    SendRaw(client, "hi");
    ASSERT_TRUE(Readable(cli, 5000));
    char buf[8] = {};
    EXPECT_EQ(recvsome(cli, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "hi");

    std::string got = "unset";
    std::thread peer = EndsAfterUs(client, &got);
    testing::internal::CaptureStdout();
    EXPECT_EQ(disconnectcli(cli), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    peer.join();
    EXPECT_EQ(got, "");

    // Winsock calls a listener not connected; the release hides that, as Linux does.
    testing::internal::CaptureStdout();
    EXPECT_EQ(releasetcpsrv(srv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The client comes only after the wait began: 0 means no limit, not a poll.
TEST_F(NetTest, WaitForClientWithZeroWaitsForALateClient)
{
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1, 10000), 0);
    uint16_t port = LocalPort(srv);
    SOCKET client = Own(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sockaddr_in a = Loopback(port);
        connect(client, (sockaddr*)&a, sizeof(a));
    });

    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    int result = waitforcli(srv, &cli, 0);
    std::string printed = testing::internal::GetCapturedStdout();
    late.join();
    EXPECT_EQ(printed, Accepted(LocalPort(client)));
    EXPECT_EQ(result, 0);
    Close(client);
    if (result == 0) disconnectcli(cli);
    releasetcpsrv(srv);
}

TEST_F(NetTest, WaitForClientOnAClosedListenerFails)
{
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1, 10000), 0);

    // Capturing opens files: do it first, so none of them takes the closed number.
    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    netclose(srv);
    int result = waitforcli(srv, &cli, 200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "select() failed.\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(cli, INVALID_SOCKET);
    netcleanup();  // the reference inittcpsrv took
}

TEST_F(NetTest, ListenerOnATakenPortFailsToBind)
{
    uint16_t port = 0;
    Listener(&port);

    SOCKET srv = kGarbage;
    testing::internal::CaptureStdout();
    EXPECT_EQ(inittcpsrv(&srv, "127.0.0.1", std::to_string(port).c_str(), 1, 10000), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind() failed.\n");
}

// POSIX systems pass over connections in TIME_WAIT; Windows' SO_REUSEADDR
// would let any other socket take the port, so there it is kept exclusive.
// No other socket can take the listener's port over, not even one that asks
// for reuse (which Windows grants unless the listener holds the port for its
// exclusive use). On Linux a listener made again binds at once over the last
// session's connection, which waits out its TIME_WAIT on that port.
TEST_F(NetTest, ListenerKeepsItsPortFromOthersAndBindsAgainOverAClosedSession)
{
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);
    const uint16_t port = LocalPort(srv);
    SOCKET other = Own(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    int one = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, (const char*)&one, sizeof(one));
    sockaddr_in a = Loopback(port);
    EXPECT_NE(bind(other, (sockaddr*)&a, sizeof(a)), 0) << "another socket took the listener's port";
#ifndef _WIN32
    SOCKET client = Connect(port);
    SOCKET accepted = Accept(srv);
    ASSERT_NE(accepted, INVALID_SOCKET);
    Close(accepted);
    EXPECT_EQ(ReceiveUntilClosed(client), "");
    Close(client);
    EXPECT_EQ(releasetcpsrv(srv), 0);
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", std::to_string(port).c_str(), 1), 0) << "not bound again at once";
#endif
    EXPECT_EQ(releasetcpsrv(srv), 0);
}

TEST_F(NetTest, ListenerOnLettersGetsAPickedPort)
{
    SOCKET srv = kGarbage;
    testing::internal::CaptureStdout();
    int listening = inittcpsrv(&srv, "127.0.0.1", "letters", 1, 10000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(listening, 0);
    uint16_t port = LocalPort(srv);
    ASSERT_NE(port, 0);

    SOCKET client = Connect(port);
    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    EXPECT_EQ(waitforcli(srv, &cli, 5000), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Accepted(LocalPort(client)));
    Close(client);
    disconnectcli(cli);
    releasetcpsrv(srv);
}

TEST_F(NetTest, ListenerPortTextIsCutToItsLow16Bits)
{
    uint16_t port = 0;
    SOCKET probe = Bound(&port);
    Close(probe);  // free again; another process taking it now is very unlikely

    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", std::to_string(port + 65536).c_str(), 1, 10000), 0);
    EXPECT_EQ(LocalPort(srv), port);
    releasetcpsrv(srv);
}

// Out-of-range port texts saturate to the 32-bit range before the cut, so
// each of these is port 65535, on the listening and on the connecting side.
TEST_F(NetTest, OutOfRangePortTextsSaturateToPort65535)
{
    for (const char* text : {"-1", "99999999999", "-65537"}) {
        SCOPED_TRACE(text);
        SOCKET srv = kGarbage;
        testing::internal::CaptureStdout();
        int listening = inittcpsrv(&srv, "127.0.0.1", text, 1, 10000);
        std::string printed = testing::internal::GetCapturedStdout();
        if (listening != 0 && printed == "bind() failed.\n") GTEST_SKIP() << "port 65535 is taken here";
        ASSERT_EQ(listening, 0) << printed;
        EXPECT_EQ(LocalPort(srv), 65535);

        SOCKET cli = kGarbage;
        EXPECT_EQ(inittcpcli(&cli, "127.0.0.1", text), 0);
        SOCKET accepted = Accept(srv);
        ASSERT_NE(accepted, INVALID_SOCKET);
        // The connecting side ends first, so no TIME_WAIT keeps port 65535
        // from the next round's bind.
        std::string got = "unset";
        std::thread peer = EndsAfterUs(accepted, &got);
        releasetcpcli(cli);
        peer.join();
        EXPECT_EQ(got, "");
        releasetcpsrv(srv);
    }
}

TEST_F(NetTest, ServerLoopOnATakenPortReturnsAtOnce)
{
    uint16_t port = 0;
    Listener(&port, "0.0.0.0");

    static int calls;
    calls = 0;
    clienthandler handler = [](SOCKET, void*) -> int { return ++calls; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(LaunchSingleCliTCPSrv(std::to_string(port).c_str(), handler, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind() failed.\n");
    EXPECT_EQ(calls, 0);
}

struct ReleaseCase {
    const char* name;
    int (*release)(SOCKET);
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ReleaseFailureTest : public NetTest, public testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseFailureTest, InvalidSocketPrintsBothFailures)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetParam().release(INVALID_SOCKET), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shutdown() failed.\nclosesocket() failed.\n");
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseFailureTest,
                         testing::Values(ReleaseCase{"Client", releasetcpcli}, ReleaseCase{"Server", releasetcpsrv},
                                         ReleaseCase{"Accepted", disconnectcli}),
                         [](const testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

// --- waitreadable, recvsome, recvnow ---

TEST_F(NetTest, WaitReadableMasksTheSocketsWithData)
{
    SOCKET a, b;
    SOCKET peera = Pair(&a);
    SOCKET peerb = Pair(&b);

    SendRaw(peera, "abc");
    ASSERT_EQ(waitreadable(a, INVALID_SOCKET, 5000), READABLE_A);
    EXPECT_EQ(waitreadable(a, b, 0), READABLE_A);
    EXPECT_EQ(waitreadable(b, a, 0), READABLE_B);
    EXPECT_EQ(waitreadable(b, INVALID_SOCKET, 0), 0);
    EXPECT_EQ(waitreadable(a, b, -1), READABLE_A);  // no limit, but data is there

    SendRaw(peerb, "d");
    ASSERT_EQ(waitreadable(b, INVALID_SOCKET, 5000), READABLE_A);
    EXPECT_EQ(waitreadable(a, b, 0), READABLE_A | READABLE_B);
    EXPECT_EQ(waitreadable(a, b, -1000), READABLE_A | READABLE_B);
}

// Each entry has its own bit; left-out entries never show, wherever they stand.
TEST_F(NetTest, WaitSocketsMasksEachEntryAndLeavesOutInvalidOnes)
{
    SOCKET a, b, c;
    SOCKET peera = Pair(&a);
    SOCKET peerb = Pair(&b);
    SOCKET peerc = Pair(&c);
    (void)peera;

    SendRaw(peerc, "c");
    const SOCKET all[3] = {a, b, c};
    ASSERT_EQ(waitsockets(all, 3, 5000), 4);
    SendRaw(peerb, "b");
    ASSERT_EQ(waitreadable(b, INVALID_SOCKET, 5000), READABLE_A);
    EXPECT_EQ(waitsockets(all, 3, 0), 2 | 4);
    const SOCKET gaps[3] = {INVALID_SOCKET, b, INVALID_SOCKET};
    EXPECT_EQ(waitsockets(gaps, 3, -1), 2);
    const SOCKET first[3] = {a, INVALID_SOCKET, INVALID_SOCKET};
    EXPECT_EQ(waitsockets(first, 3, 0), 0);
}

TEST_F(NetTest, WaitReadableTimesOutWithNothingToRead)
{
    SOCKET a, b;
    SOCKET peera = Pair(&a);
    SOCKET peerb = Pair(&b);
    (void)peera;
    (void)peerb;

    Clock::time_point start = Clock::now();
    EXPECT_EQ(waitreadable(a, b, 200), 0);
    EXPECT_LT(Clock::now() - start, kGenerous);
}

// A platform may cut a wait into slices of about a second: a bounded wait
// still lasts its whole time, and one without limit still takes data that
// comes after the first slice.
TEST_F(NetTest, WaitsOutlastTheirSlices)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(waitreadable(a, INVALID_SOCKET, 1300), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1250));

    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        SendRaw(peer, "x");
    });
    EXPECT_EQ(waitreadable(a, INVALID_SOCKET, -1), READABLE_A);
    late.join();
}

// The listener's wait and a receive that asks one side wait on one socket:
// whatever the stack held where the second entry would be must not count.
TEST_F(NetTest, WaitOnOneSocketIgnoresWhatTheStackHeld)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    DirtyStack();
    EXPECT_EQ(waitreadable(a, INVALID_SOCKET, 0), 0);
    SendRaw(peer, "x");
    DirtyStack();
    EXPECT_EQ(waitreadable(a, INVALID_SOCKET, 5000), READABLE_A);
    char byte;
    DirtyStack();
    EXPECT_EQ(recvnow(a, &byte, 1), 1);
    DirtyStack();
    EXPECT_EQ(recvnow(a, &byte, 1), RECV_NOTHING);

    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1, 10000), 0);
    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    DirtyStack();
    int result = waitforcli(srv, &cli, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "select() timed out.\n");
    EXPECT_EQ(result, 2);
    releasetcpsrv(srv);
}

TEST_F(NetTest, WaitReadableOnAClosedSocketFails)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    netclose(s);
    EXPECT_EQ(waitreadable(s, INVALID_SOCKET, 200), -1);
}

TEST_F(NetTest, RecvSomeTakesAtMostItsCountThenSeesTheClose)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    SendRaw(peer, std::string("hello\0world", 11));
    ASSERT_EQ(waitreadable(a, INVALID_SOCKET, 5000), READABLE_A);

    char buf[64] = {};
    EXPECT_EQ(recvsome(a, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(recvsome(a, buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("\0world", 6));

    Close(peer);
    EXPECT_EQ(waitreadable(a, INVALID_SOCKET, 5000), READABLE_A);  // a close reads as readable
    EXPECT_EQ(recvsome(a, buf, sizeof(buf)), 0);
}

// The time-out turns a receive that waited by mistake into a failure, not a hang.
TEST_F(NetTest, RecvNowAnswersAtOnceThenTakesAtMostItsCountThenSeesTheClose)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    ASSERT_EQ(setsockettimeouts(a, 2000), 0);
    char buf[64] = {};

    Clock::time_point start = Clock::now();
    EXPECT_EQ(recvnow(a, buf, sizeof(buf)), RECV_NOTHING);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));

    SendRaw(peer, std::string("hel\0o", 5));
    ASSERT_EQ(waitreadable(a, INVALID_SOCKET, 5000), READABLE_A);
    EXPECT_EQ(recvnow(a, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_EQ(recvnow(a, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), std::string("\0o", 2));
    EXPECT_EQ(recvnow(a, buf, sizeof(buf)), RECV_NOTHING);

    Close(peer);
    ASSERT_EQ(waitreadable(a, INVALID_SOCKET, 5000), READABLE_A);
    EXPECT_EQ(recvnow(a, buf, sizeof(buf)), 0);
}

TEST_F(NetTest, RecvNowLeavesTheSocketBlocking)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    ASSERT_EQ(setsockettimeouts(a, 5000), 0);
    char buf[8];
    ASSERT_EQ(recvnow(a, buf, sizeof(buf)), RECV_NOTHING);

    // A socket left non-blocking would fail this receive at once.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SendRaw(peer, "x");
    });
    EXPECT_EQ(recvsome(a, buf, sizeof(buf)), 1);
    late.join();
}

struct ReceiveCase {
    const char* name;
    int (*receive)(SOCKET, char*, int);
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ReceiveAfterResetTest : public NetTest, public testing::WithParamInterface<ReceiveCase> {};

// A reset is a failure, never "nothing yet" nor an orderly close.
TEST_P(ReceiveAfterResetTest, Fails)
{
    if (unit::UnderWine()) GTEST_SKIP() << "wine reports a reset connection as closed: recv gives 0";
    SOCKET a;
    SOCKET peer = Pair(&a);
    Reset(peer);
    EXPECT_EQ(waitreadable(a, INVALID_SOCKET, 5000), READABLE_A);
    char buf[8];
    EXPECT_EQ(GetParam().receive(a, buf, sizeof(buf)), -1);
}

INSTANTIATE_TEST_SUITE_P(Receives, ReceiveAfterResetTest,
                         testing::Values(ReceiveCase{"RecvSome", recvsome}, ReceiveCase{"RecvNow", recvnow}),
                         [](const testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

// A peer answering far more than it is sent: each look takes all that has
// arrived, not a chunk of it, until the end.
TEST_F(NetTest, DiscardNowTakesEverythingWaitingThenSeesTheEnd)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    ASSERT_EQ(setsockettimeouts(a, 2000), 0);
    EXPECT_EQ(discardnow(a), 0);

    const int size = 1 << 20;
    std::thread sender([&] {
        SendRaw(peer, std::string(size, 'z'));
        Close(peer);
    });
    int looks = 0, ended = 0;
    while (!ended && Readable(a, 5000)) {
        ended = discardnow(a);
        looks++;
    }
    sender.join();
    EXPECT_EQ(ended, 1);
    EXPECT_LT(looks, size / 256 / 16) << "looks for " << size << " bytes";
}

TEST_F(NetTest, DiscardNowSeesAResetAsAnEnd)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    Reset(peer);
    ASSERT_TRUE(Readable(a, 5000));
    EXPECT_EQ(discardnow(a), 1);
}

// --- the orderly end: endsending, releasetcpcli, handovertcpcli, disconnectcli ---

TEST_F(NetTest, EndSendingEndsOneDirectionOnly)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    SendRaw(a, "last words");
    testing::internal::CaptureStdout();
    EXPECT_EQ(endsending(a), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ReceiveUntilClosed(peer), "last words");

    // The other direction still works.
    SendRaw(peer, "answer");
    ASSERT_TRUE(Readable(a, 5000));
    char buf[16] = {};
    EXPECT_EQ(recvsome(a, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "answer");
}

// What the peer sent and we never read must not turn the close into a reset,
// which would throw away what the peer has not read yet.
TEST_F(NetTest, ReleaseWithUnreadBytesStillDeliversEverythingAndTheEnd)
{
    SOCKET s;
    SOCKET accepted = ServerConnection(&s);
    ASSERT_NE(accepted, INVALID_SOCKET);

    SendRaw(accepted, "never read by the releasing side");
    ASSERT_TRUE(Readable(s, 5000));
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 7 + i / 999);
    testing::internal::CaptureStdout();
    ASSERT_EQ(sendall(s, bytes.data(), (int)bytes.size()), 0);

    // The peer reads only now, after the release has begun.
    std::string got;
    std::thread peer = EndsAfterUs(accepted, &got);
    EXPECT_EQ(releasetcpcli(s), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    peer.join();
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "the bytes differ";
}

// A peer that never ends its side, however much it trickles, is closed once
// the deadline has passed.
TEST_F(NetTest, ReleaseOfAPeerThatNeverEndsTakesItsDeadline)
{
    SOCKET s;
    SOCKET accepted = ServerConnection(&s);
    ASSERT_NE(accepted, INVALID_SOCKET);

    std::atomic<bool> released{false};
    std::thread trickle([&] {
        while (!released) {
            if (send(accepted, "t", 1, 0) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Clock::time_point start = Clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(releasetcpcli(s), 0);
    Clock::duration took = Clock::now() - start;
    released = true;
    trickle.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(took, std::chrono::milliseconds(RELEASEMS - 100)) << "gave up before the deadline";
    EXPECT_LT(took, std::chrono::milliseconds(RELEASEMS) + kGenerous);
}

// The client and the servers handed over end together: each peer reads all
// that was sent to it and then the end, and nothing is printed.
TEST_F(NetTest, DisconnectEndsTheClientAndTheConnectionsHandedOver)
{
    uint16_t port = 0;
    SOCKET listener = Listener(&port);
    SOCKET servers[2] = {kGarbage, kGarbage};
    SOCKET serverpeers[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(inittcpcli(&servers[i], "127.0.0.1", std::to_string(port).c_str()), 0);
        serverpeers[i] = Accept(listener);
        ASSERT_NE(serverpeers[i], INVALID_SOCKET);
    }
    SOCKET clientpeer;
    SOCKET cli = Pair(&clientpeer);
    Forget(cli);

    std::string got[3];
    std::thread peers[3] = {EndsAfterUs(clientpeer, &got[0]), EndsAfterUs(serverpeers[0], &got[1]),
                            EndsAfterUs(serverpeers[1], &got[2])};
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendall(cli, "to the client", 13), 0);
    EXPECT_EQ(sendall(servers[0], "to server 1", 11), 0);
    EXPECT_EQ(sendall(servers[1], "to server 2", 11), 0);
    handovertcpcli(servers[0], 0);
    handovertcpcli(servers[1], 0);
    EXPECT_EQ(disconnectcli(cli), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (auto& p : peers) p.join();
    EXPECT_EQ(got[0], "to the client");
    EXPECT_EQ(got[1], "to server 1");
    EXPECT_EQ(got[2], "to server 2");
}

// Shutting down a connection that both sides have ended fails: one whose end
// was already sent is not shut down again.
TEST_F(NetTest, AConnectionHandedOverWithItsEndSentIsNotShutDownAgain)
{
    SOCKET s;
    SOCKET accepted = ServerConnection(&s);
    ASSERT_NE(accepted, INVALID_SOCKET);
    SOCKET clientpeer;
    SOCKET cli = Pair(&clientpeer);
    Forget(cli);
    Close(clientpeer);

    testing::internal::CaptureStdout();
    ASSERT_EQ(endsending(s), 0);
    EXPECT_EQ(ReceiveUntilClosed(accepted), "");
    Close(accepted);
    ASSERT_TRUE(Readable(s, 5000));
    char byte;
    ASSERT_EQ(recvsome(s, &byte, 1), 0);
    handovertcpcli(s, 1);
    EXPECT_EQ(disconnectcli(cli), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Only so many are kept for the session's end; one more ends at once.
TEST_F(NetTest, AConnectionHandedOverBeyondTheLastPlaceIsReleasedAtOnce)
{
    uint16_t port = 0;
    SOCKET listener = Listener(&port);
    SOCKET servers[HANDOVERMAX + 1];
    SOCKET peers[HANDOVERMAX + 1];
    for (int i = 0; i <= HANDOVERMAX; i++) {
        ASSERT_EQ(inittcpcli(&servers[i], "127.0.0.1", std::to_string(port).c_str()), 0);
        peers[i] = Accept(listener);
        ASSERT_NE(peers[i], INVALID_SOCKET);
    }
    std::string last;
    std::thread lastpeer = EndsAfterUs(peers[HANDOVERMAX], &last);
    for (int i = 0; i <= HANDOVERMAX; i++) handovertcpcli(servers[i], 0);
    lastpeer.join();  // ended before any disconnect

    SOCKET clientpeer;
    SOCKET cli = Pair(&clientpeer);
    Forget(cli);
    for (int i = 0; i < HANDOVERMAX; i++) Close(peers[i]);
    Close(clientpeer);
    testing::internal::CaptureStdout();
    EXPECT_EQ(disconnectcli(cli), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// --- interrupted calls ---

#ifndef _WIN32
// Interrupts the thread that made it, every period, for a while, with a
// signal whose handler does nothing and restarts nothing.
class Interrupter {
public:
    Interrupter(std::chrono::milliseconds period, std::chrono::milliseconds during) : target_(pthread_self())
    {
        struct sigaction nothing = {};
        nothing.sa_handler = [](int) {};
        sigemptyset(&nothing.sa_mask);
        sigaction(SIGUSR1, &nothing, &saved_);
        thread_ = std::thread([this, period, during] {
            for (Clock::time_point end = Clock::now() + during; !done_ && Clock::now() < end; count_++) {
                std::this_thread::sleep_for(period);
                pthread_kill(target_, SIGUSR1);
            }
        });
    }
    ~Interrupter()
    {
        done_ = true;
        thread_.join();
        sigaction(SIGUSR1, &saved_, nullptr);
    }
    int count() const { return count_; }

private:
    pthread_t target_;
    struct sigaction saved_;
    std::atomic<bool> done_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};
#endif

struct InterruptCase {
    const char* name;
    bool send;          // else a receive
    bool peerDelivers;  // the peer reads or sends after a while; else it stays silent
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptedTest : public NetTest, public testing::WithParamInterface<InterruptCase> {};

// A signal while a send or receive waits is no failure: the call goes on.
// The time-out still counts from its start: after interrupts during most of
// a 2-second time-out, the call must not wait 2 s more.
TEST_P(InterruptedTest, CallGoesOnWithinWhatIsLeftOfItsTimeOut)
{
#ifdef _WIN32
    GTEST_SKIP() << "Winsock's calls are not interrupted by signals";
#else
    const InterruptCase& c = GetParam();
    SOCKET a;
    SOCKET peer = Pair(&a);
    ASSERT_EQ(setsockettimeouts(a, c.peerDelivers ? 5000 : 2000), 0);
    // Small buffers: the send waits for room after a few kilobytes.
    int small = 4096;
    setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

    const std::string bytes(64 << 10, 's');
    std::string got;
    std::thread late([&] {
        if (!c.peerDelivers) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (c.send) {
            got = ReceiveUntilClosed(peer);
        } else {
            SendRaw(peer, "late");
        }
    });
    char buf[16];
    int result;
    std::string printed;
    Clock::time_point start = Clock::now();
    {
        Interrupter interrupter(std::chrono::milliseconds(50), std::chrono::milliseconds(1800));
        testing::internal::CaptureStdout();
        result = c.send ? sendall(a, bytes.data(), (int)bytes.size()) : recvsome(a, buf, sizeof(buf));
        printed = testing::internal::GetCapturedStdout();
        EXPECT_GT(interrupter.count(), 2);
    }
    Clock::duration took = Clock::now() - start;
    if (c.send) Close(a);
    late.join();

    if (c.peerDelivers && c.send) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(got.size(), bytes.size());
    } else if (c.peerDelivers) {
        EXPECT_EQ(result, 4);
        EXPECT_EQ(std::string(buf, 4), "late");
    } else {
        EXPECT_EQ(result, c.send ? 1 : -1);
        EXPECT_EQ(printed, c.send ? "send() failed.\n" : "");
        EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the time-out started again after an interrupt";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedTest,
                         testing::Values(InterruptCase{"SendThatGetsRoom", true, true},
                                         InterruptCase{"SendToAPeerThatNeverReads", true, false},
                                         InterruptCase{"ReceiveThatGetsData", false, true},
                                         InterruptCase{"ReceiveFromASilentPeer", false, false}),
                         [](const testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// The wait goes on after an interrupt, up to its data or the time left.
TEST_F(NetTest, WaitReadableGoesOnAfterAnInterrupt)
{
#ifdef _WIN32
    GTEST_SKIP() << "Winsock's waits are not interrupted by signals";
#else
    SOCKET a;
    SOCKET peer = Pair(&a);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        SendRaw(peer, "x");
    });
    {
        Interrupter interrupter(std::chrono::milliseconds(50), std::chrono::milliseconds(400));
        EXPECT_EQ(waitreadable(a, INVALID_SOCKET, -1), READABLE_A);
        EXPECT_GT(interrupter.count(), 2);
    }
    late.join();

    char byte;
    ASSERT_EQ(recvsome(a, &byte, 1), 1);
    Clock::time_point start = Clock::now();
    {
        Interrupter interrupter(std::chrono::milliseconds(50), std::chrono::milliseconds(1800));
        EXPECT_EQ(waitreadable(a, INVALID_SOCKET, 2000), 0);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000)) << "the wait started again after an interrupt";
#endif
}

}  // namespace
