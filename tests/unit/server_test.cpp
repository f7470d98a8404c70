// The listening side: the listener's port, waiting for and accepting a
// client while earlier sessions end, and the server loop.
#include "loopback.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace unit;

std::string Accepted(uint16_t port)
{
    return "Accepted connection from host 127.0.0.1 and port " + std::to_string(port) + ".\n";
}

using ServerTest = EndingsTest;

TEST_F(ServerTest, WaitForClientTimesOutWhenNobodyComes)
{
    SOCKET srv = kGarbage;
    testing::internal::CaptureStdout();
    int listening = inittcpsrv(&srv, "127.0.0.1", "0", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(listening, 0);

    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    long long start = monotonicms();
    int result = waitforcli(srv, &cli, 200, &e_);
    long long took = monotonicms() - start;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "select() timed out.\n");
    EXPECT_EQ(result, 2);
    EXPECT_EQ(cli, INVALID_SOCKET);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, kGenerousMs);
    EXPECT_EQ(releasetcpsrv(srv), 0);
}

// The client gets the relay's socket options and is named by its address.
TEST_F(ServerTest, WaitForClientAcceptsAndNamesThePeer)
{
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);
    SOCKET client = Connect(LocalPort(srv));

    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    int result = waitforcli(srv, &cli, kGenerousMs, &e_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Accepted(LocalPort(client)));
    ASSERT_EQ(result, 0);
    ASSERT_NE(cli, INVALID_SOCKET);
    ExpectRelayOptions(cli);

    SendRaw(client, "hi");
    ASSERT_TRUE(Readable(cli, kGenerousMs));
    char buf[8] = {};
    EXPECT_EQ(recvsome(cli, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(closetcp(cli, 0), 0);

    // Winsock calls a listener not connected; the release hides that, as Linux does.
    testing::internal::CaptureStdout();
    EXPECT_EQ(releasetcpsrv(srv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The client comes only after the wait began.
TEST_F(ServerTest, WaitForClientWithoutLimitWaitsForALateClient)
{
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);
    uint16_t port = LocalPort(srv);
    SOCKET client = Own(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sockaddr_in a = Loopback(port);
        connect(client, (sockaddr*)&a, sizeof(a));
    });

    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    int result = waitforcli(srv, &cli, -1, &e_);
    std::string printed = testing::internal::GetCapturedStdout();
    late.join();
    EXPECT_EQ(printed, Accepted(LocalPort(client)));
    EXPECT_EQ(result, 0);
    if (result == 0) closetcp(cli, 0);
    releasetcpsrv(srv);
}

TEST_F(ServerTest, WaitForClientOnAClosedListenerFails)
{
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);

    // Capturing opens files: do it first, so none of them takes the closed number.
    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    netclose(srv);
    int result = waitforcli(srv, &cli, 200, &e_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "select() failed.\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(cli, INVALID_SOCKET);
    netcleanup();  // the reference inittcpsrv took
}

// While nobody comes, earlier sessions go on ending, their bounds included,
// and the listener's own bound still ends the wait.
TEST_F(ServerTest, WaitForClientServesTheEndingsMeanwhile)
{
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);
    SOCKET good, stuck;
    SOCKET goodpeer = Dialled(&good);
    SOCKET stuckpeer = Dialled(&stuck, true);
    (void)stuckpeer;
    Fill(stuck);
    const std::string tail = Pattern(1 << 20, 8);
    Received got;
    std::thread reader = EndsAfterUs(goodpeer, &got);
    // The stuck one last took something almost a bound ago.
    endconn late = Conn(stuck, false, "lacking");
    late.since -= PROGRESSMS - 300;
    Hand({Conn(good, false, tail), late});

    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    long long start = monotonicms();
    int result = waitforcli(srv, &cli, 1000, &e_);
    long long took = monotonicms() - start;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send() failed.\nselect() timed out.\n");
    reader.join();
    EXPECT_EQ(result, 2);
    EXPECT_GE(took, 990) << "an ending's bound ended the listener's wait";
    EXPECT_EQ(e_.count, 0);
    EXPECT_EQ(got.end, End::Orderly);
    EXPECT_TRUE(got.bytes == tail) << got.bytes.size() << " bytes arrived";
    releasetcpsrv(srv);
}

// A stop is no failure: the wait ends quietly. In a process of its own, as
// a stop is for good.
int WaitThroughAStop(SOCKET srv, endings* e)
{
    if (setupsignals() != 0) return 10;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raise(SIGTERM);
    });
    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    int result = waitforcli(srv, &cli, -1, e);
    std::string printed = testing::internal::GetCapturedStdout();
    stopper.join();
    if (result != 1 || cli != INVALID_SOCKET) return 11;
    if (!printed.empty()) fprintf(stderr, "printed: %s", printed.c_str());
    return printed.empty() ? 0 : 12;
}

TEST_F(ServerTest, WaitForClientEndsQuietlyOnAStop)
{
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);
    EXPECT_EXIT(std::exit(WaitThroughAStop(srv, &e_)), testing::ExitedWithCode(0), "");
    releasetcpsrv(srv);
}

TEST_F(ServerTest, ListenerOnATakenPortFailsToBind)
{
    uint16_t port = 0;
    Listener(&port);
    SOCKET srv = kGarbage;
    testing::internal::CaptureStdout();
    EXPECT_EQ(inittcpsrv(&srv, "127.0.0.1", std::to_string(port).c_str(), 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind() failed.\n");
}

TEST_F(ServerTest, ListenerOnLettersGetsAPickedPort)
{
    SOCKET srv = kGarbage;
    testing::internal::CaptureStdout();
    int listening = inittcpsrv(&srv, "127.0.0.1", "letters", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(listening, 0);
    uint16_t port = LocalPort(srv);
    ASSERT_NE(port, 0);

    SOCKET client = Connect(port);
    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    EXPECT_EQ(waitforcli(srv, &cli, kGenerousMs, &e_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Accepted(LocalPort(client)));
    closetcp(cli, 0);
    releasetcpsrv(srv);
}

TEST_F(ServerTest, ListenerPortTextIsCutToItsLow16Bits)
{
    uint16_t port = 0;
    SOCKET probe = Bound(&port);
    Close(probe);  // free again; another process taking it now is very unlikely

    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", std::to_string(port + 65536).c_str(), 1), 0);
    EXPECT_EQ(LocalPort(srv), port);
    releasetcpsrv(srv);
}

// Out-of-range port texts saturate to the 32-bit range before the cut, so
// each of these is port 65535, on the listening and on the connecting side.
TEST_F(ServerTest, OutOfRangePortTextsSaturateToPort65535)
{
    for (const char* text : {"-1", "99999999999", "-65537"}) {
        SCOPED_TRACE(text);
        SOCKET srv = kGarbage;
        testing::internal::CaptureStdout();
        int listening = inittcpsrv(&srv, "127.0.0.1", text, 1);
        std::string printed = testing::internal::GetCapturedStdout();
        if (listening != 0 && printed == "bind() failed.\n") GTEST_SKIP() << "port 65535 is taken here";
        ASSERT_EQ(listening, 0) << printed;
        EXPECT_EQ(LocalPort(srv), 65535);

        SOCKET cli = kGarbage;
        ASSERT_EQ(Dial(&cli, "127.0.0.1", text), 0);
        SOCKET accepted = Accept(srv);
        ASSERT_NE(accepted, INVALID_SOCKET);
        // The connecting side ends first, so no TIME_WAIT keeps port 65535
        // from the next round's bind.
        Received got;
        std::thread peer = EndsAfterUs(accepted, &got);
        closetcp(cli, 1);
        peer.join();
        EXPECT_EQ(got.bytes, "");
        EXPECT_EQ(got.end, End::Orderly);
        releasetcpsrv(srv);
    }
}

TEST_F(ServerTest, ServerLoopOnATakenPortReturnsAtOnce)
{
    uint16_t port = 0;
    Listener(&port, "0.0.0.0");

    static int calls;
    calls = 0;
    clienthandler handler = [](SOCKET, endings*, endsession*, void*) -> int { return ++calls; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(LaunchSingleCliTCPSrv(std::to_string(port).c_str(), handler, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind() failed.\n");
    EXPECT_EQ(calls, 0);
}

// Each client sends a word and is handed back with "reply <word>" still to
// get; the first session ends in error, the second asks for a stop.
int Replier(SOCKET cli, endings* e, endsession* handback, void* user)
{
    int* calls = (int*)user;
    ++*calls;
    char word[16];
    int n = RECV_NOTHING;
    for (long long bound = monotonicms() + kGenerousMs; n == RECV_NOTHING && monotonicms() < bound;) {
        waitset set;
        waitclear(&set);
        waitadd(&set, cli, WANTREAD);
        endingswait(e, &set);
        waitrun(&set, bound, 0);
        endingsserve(e, &set);
        n = recvsome(cli, word, sizeof(word));
    }
    std::string reply = "reply " + std::string(word, n > 0 ? (size_t)n : 0);
    endconn c{};
    c.sock = cli;
    c.since = monotonicms();
    backlogadd(&c.pending, reply.data(), reply.size());
    handback->count = 1;
    handback->conns[0] = c;
    if (*calls == 2) raise(SIGTERM);
    return *calls == 1;
}

class ServerLoopTest : public EndingsTest {
protected:
    int ServeTwoClients(uint16_t port);
};

// Checked in a process of its own, as a stop is for good; each check fails
// with a status of its own. Each client connects once the one before has had
// its reply and our end.
int ServerLoopTest::ServeTwoClients(uint16_t port)
{
    if (setupsignals() != 0) return 10;
    Received got[2];
    uint16_t ports[2] = {0, 0};
    std::thread clients([&] {
        const char* words[2] = {"one", "two"};
        for (int i = 0; i < 2; i++) {
            SOCKET s = INVALID_SOCKET;
            for (long long bound = monotonicms() + kGenerousMs; monotonicms() < bound;) {
                s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                sockaddr_in a = Loopback(port);
                if (connect(s, (sockaddr*)&a, sizeof(a)) == 0) break;
                netclose(s);
                s = INVALID_SOCKET;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (s == INVALID_SOCKET) {
                raise(SIGTERM);  // the loop would wait on for good
                return;
            }
            ports[i] = LocalPort(s);
            send(s, words[i], 3, 0);
            got[i] = ReceiveAll(s);
            netclose(s);
        }
    });
    int calls = 0;
    testing::internal::CaptureStdout();
    int result = LaunchSingleCliTCPSrv(std::to_string(port).c_str(), Replier, &calls);
    std::string printed = testing::internal::GetCapturedStdout();
    clients.join();

    if (result != 1 || calls != 2) return 11;
    if (printed != Accepted(ports[0]) + "Error while communicating with the client.\n" + Accepted(ports[1])) {
        fprintf(stderr, "printed: %s", printed.c_str());
        return 12;
    }
    for (int i = 0; i < 2; i++) {
        if (got[i].end != End::Orderly || got[i].bytes != (i == 0 ? "reply one" : "reply two")) return 13 + i;
    }
    return 0;
}

TEST_F(ServerLoopTest, HandsEachSessionToTheEndingsAndEndsOnAStop)
{
    uint16_t port = 0;
    Close(Bound(&port, "0.0.0.0"));  // free again; another process taking it now is very unlikely
    EXPECT_EXIT(std::exit(ServeTwoClients(port)), testing::ExitedWithCode(0), "");
}

// --- accept errors ---

// Only these errors let the server loop go on after a failed accept; any
// other one (out of descriptors, a broken listener) must still end it.
// wine says not connected where Windows says reset.
TEST(ConnectionGoneTest, OnlyTheOneConnectionsErrorsMeanItWentAway)
{
#ifdef _WIN32
    for (int gone : {WSAECONNABORTED, WSAECONNRESET, WSAEINTR, WSAENOTCONN}) {
        WSASetLastError(gone);
        EXPECT_TRUE(neterr_connectiongone()) << gone;
    }
    for (int fatal : {WSAENOTSOCK, WSAEINVAL, WSAEMFILE, WSAENOBUFS, WSAENETDOWN, WSANOTINITIALISED, 0}) {
        WSASetLastError(fatal);
        EXPECT_FALSE(neterr_connectiongone()) << fatal;
    }
#else
    for (int gone : {ECONNABORTED, ECONNRESET, EINTR}) {
        errno = gone;
        EXPECT_TRUE(neterr_connectiongone()) << gone;
    }
    for (int fatal : {EBADF, EINVAL, EMFILE, ENFILE, ENOBUFS, ENOTSOCK, 0}) {
        errno = fatal;
        EXPECT_FALSE(neterr_connectiongone()) << fatal;
    }
#endif
}

}  // namespace
