// The listening side: the listener's port, accepting a client, the budget of
// server 2's copies, and the server loop, driven here by sessions of a fake
// handler.
#include "loopback.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace unit;

std::string Accepted(uint16_t port)
{
    return "Accepted connection from host 127.0.0.1 and port " + std::to_string(port) + ".\n";
}

using ServerTest = NetTest;

// The client gets the relay's socket options and is named by its address.
TEST_F(ServerTest, AcceptTakesTheWaitingClientAndNamesIt)
{
    SOCKET srv = kGarbage;
    testing::internal::CaptureStdout();
    int listening = inittcpsrv(&srv, "127.0.0.1", "0", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(listening, 0);
    SOCKET client = Connect(LocalPort(srv));
    ASSERT_TRUE(Readable(srv, kGenerousMs));

    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    int result = acceptcli(srv, &cli);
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

enum class Gone { NobodyLeft, ResetInTheQueue, NotAListener };

struct AcceptFailureCase {
    const char* name;
    Gone how;
    int result;  // 2: only that client is lost, 1: the listener failed
};

void PrintTo(const AcceptFailureCase& k, std::ostream* os) { *os << k.name; }

class AcceptFailureTest : public NetTest, public testing::WithParamInterface<AcceptFailureCase> {};

// A client that went away between the wait and the accept costs only
// itself; anything else is the listener's failure.
TEST_P(AcceptFailureTest, SaysWhetherTheListenerStillWorks)
{
    const AcceptFailureCase& k = GetParam();
    uint16_t port = 0;
    SOCKET srv = kGarbage;
    if (k.how == Gone::NotAListener) {
        srv = Bound(&port);
    } else {
        ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);
        Own(srv, true);
    }
    if (k.how == Gone::ResetInTheQueue) {
#ifndef _WIN32
        GTEST_SKIP() << "Linux hands a client reset in the queue to accept, and its first read fails";
#endif
        SOCKET client = Connect(LocalPort(srv));
        ASSERT_TRUE(Readable(srv, kGenerousMs));
        Forget(client);
        Reset(client);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for the reset to arrive
    }
    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    int result = acceptcli(srv, &cli);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "accept() failed.\n");
    EXPECT_EQ(result, k.result);
    EXPECT_EQ(cli, INVALID_SOCKET);
}

INSTANTIATE_TEST_SUITE_P(Failures, AcceptFailureTest,
                         testing::Values(AcceptFailureCase{"NobodyLeftToAccept", Gone::NobodyLeft, 2},
                                         AcceptFailureCase{"ClientResetInTheQueue", Gone::ResetInTheQueue, 2},
                                         AcceptFailureCase{"NotAListener", Gone::NotAListener, 1}),
                         [](const testing::TestParamInfo<AcceptFailureCase>& info) { return info.param.name; });

// With no server running there are no endings to cut: it only weighs.
TEST(BudgetRoomTest, WithoutAServerOnlyWeighs)
{
    size_t left = BACKLOGMAX - backlogtotal();
    EXPECT_TRUE(budgetroom(left));
    EXPECT_FALSE(budgetroom(left + 1));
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

// No other socket can take the listener's port over, not even one that asks
// for reuse (which Windows grants unless the listener holds the port for its
// exclusive use). On Linux a listener made again binds at once over the last
// session's connection, which waits out its TIME_WAIT on that port.
TEST_F(ServerTest, ListenerKeepsItsPortFromOthersAndBindsAgainOverAClosedSession)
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
    EXPECT_EQ(ReceiveAll(client).end, End::Orderly);
    Close(client);
    EXPECT_EQ(releasetcpsrv(srv), 0);
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", std::to_string(port).c_str(), 1), 0) << "not bound again at once";
#endif
    EXPECT_EQ(releasetcpsrv(srv), 0);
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
    ASSERT_TRUE(Readable(srv, kGenerousMs));
    SOCKET cli = kGarbage;
    testing::internal::CaptureStdout();
    EXPECT_EQ(acceptcli(srv, &cli), 0);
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

// A fake session steered by its client, one byte a command, each answered
// with one byte: 'e' ends its live part, and it then ends once its client
// does; 'd' makes it done at once; 'p' asks only for the answer; 'b' asks
// budgetroom for the next of Fake::asks, answered '1' or '0'.
struct Fake {
    int refuse = 0;               // the start, counted from 1, that fails
    std::vector<size_t> mirrors;  // what each session holds for server 2, by start
    std::vector<size_t> asks;
    // What the loop did with the sessions, in order: "start 2", "stop 2",
    // "cut 2", "release 2", and budgetroom's answers, "room 1".
    std::vector<std::string> events;
    int started = 0;
    size_t asked = 0;
};

struct FakeSession {
    Fake* fake;
    int id;
    SOCKET cli;
    int state;
    int entry;
    backlog mirror;
};

void Note(FakeSession* s, const char* what) { s->fake->events.push_back(what + (" " + std::to_string(s->id))); }

void Hold(backlog* b, size_t size)
{
    static const std::string piece = Pattern(1 << 20, 9);
    for (size_t n = 0; n < size; n += piece.size()) {
        ASSERT_EQ(backlogadd(b, piece.data(), std::min(piece.size(), size - n)), 0);
    }
}

void* FakeStart(SOCKET cli, void* user)
{
    Fake* fake = (Fake*)user;
    int id = ++fake->started;
    if (id == fake->refuse) {
        fake->events.push_back("refuse " + std::to_string(id));
        closetcp(cli, 0);
        return nullptr;
    }
    FakeSession* s = new FakeSession{fake, id, cli, SESSIONLIVE, -1, {}};
    if ((size_t)id <= fake->mirrors.size()) Hold(&s->mirror, fake->mirrors[id - 1]);
    Note(s, "start");
    return s;
}

long long FakeWait(void* session, waitset* set)
{
    FakeSession* s = (FakeSession*)session;
    s->entry = waitadd(set, s->cli, WANTREAD);
    return -1;
}

void Answer(FakeSession* s, char command)
{
    char answer = 'k';
    if (command == 'e') s->state = SESSIONENDING;
    if (command == 'd') s->state = SESSIONDONE;
    if (command == 'b') {
        answer = budgetroom(s->fake->asks.at(s->fake->asked++)) ? '1' : '0';
        s->fake->events.push_back(std::string("room ") + answer);
    }
    sendsome(s->cli, &answer, 1);
}

int FakeServe(void* session, const waitset* set)
{
    FakeSession* s = (FakeSession*)session;
    if (set == nullptr || !waitready(set, s->entry, WANTREAD)) return s->state;
    char commands[16];
    int n = recvsome(s->cli, commands, sizeof(commands));
    // Its client ended or failed.
    if (n == 0 || n == -1) s->state = SESSIONDONE;
    for (int i = 0; i < n; i++) Answer(s, commands[i]);
    return s->state;
}

void FakeStop(void* session)
{
    FakeSession* s = (FakeSession*)session;
    Note(s, "stop");
    s->state = SESSIONDONE;
}

int FakeCutMirror(void* session)
{
    FakeSession* s = (FakeSession*)session;
    if (s->mirror.held == 0) return 0;
    backlogfree(&s->mirror);
    Note(s, "cut");
    return 1;
}

void FakeRelease(void* session)
{
    FakeSession* s = (FakeSession*)session;
    Note(s, "release");
    backlogfree(&s->mirror);
    closetcp(s->cli, 0);
    delete s;
}

// What a run should print, "accepted N" for the Nth client's line and
// "error" for the error line, and what the loop should do with the sessions.
struct Expected {
    std::vector<std::string> lines;
    std::vector<std::string> events;
};

std::string Joined(const std::vector<std::string>& words)
{
    std::string all;
    for (const std::string& w : words) all += w + "; ";
    return all;
}

class ServerLoopTest : public NetTest {
protected:
    // The clients of one run, on a thread of their own: every step is
    // bounded, and what went wrong is kept for the verdict.
    class Clients {
    public:
        explicit Clients(uint16_t port) : port_(port) {}
        ~Clients()
        {
            for (SOCKET s : socks_) netclose(s);
        }

        // A client connected to the loop, which may not listen yet at first.
        SOCKET Join()
        {
            for (long long bound = monotonicms() + kGenerousMs; monotonicms() < bound;) {
                SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                sockaddr_in a = Loopback(port_);
                if (connect(s, (sockaddr*)&a, sizeof(a)) == 0) {
                    socks_.push_back(s);
                    ports.push_back(LocalPort(s));
                    return s;
                }
                netclose(s);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            Expect(false, "a client could not connect");
            return INVALID_SOCKET;
        }
        void Ask(SOCKET s, char command, char answer, const char* what)
        {
            char got = 0;
            bool answered = send(s, &command, 1, 0) == 1 && Readable(s, kGenerousMs) && recv(s, &got, 1, 0) == 1;
            Expect(answered && got == answer, what);
        }
        void Ask(SOCKET s, char command, const char* what) { Ask(s, command, 'k', what); }
        // Whether the loop closed it, in order, within kGenerousMs.
        bool Ended(SOCKET s) { return ReceiveAll(s).end == End::Orderly; }
        bool Quiet(SOCKET s) { return !Readable(s, 0); }
        void Expect(bool ok, const std::string& what)
        {
            if (!ok) failures.push_back(what);
        }

        std::vector<uint16_t> ports;  // each client's own, in the order they came
        std::vector<std::string> failures;

    private:
        uint16_t port_;
        std::vector<SOCKET> socks_;
    };

    // A port free again; another process taking it now is very unlikely.
    uint16_t FreePort()
    {
        uint16_t port = 0;
        Close(Bound(&port, "0.0.0.0"));
        return port;
    }

    static std::string Lines(const Expected& expected, const std::vector<uint16_t>& ports);
    static int Play(Fake* fake, uint16_t port, const std::function<void(Clients&)>& scenario,
                    const Expected& expected);
    // The loop with the fake while scenario plays its clients, then a stop:
    // in a process of its own, as a stop is for good.
    void ExpectRun(Fake* fake, const std::function<void(Clients&)>& scenario, const Expected& expected)
    {
        uint16_t port = FreePort();
        EXPECT_EXIT(std::exit(Play(fake, port, scenario, expected)), testing::ExitedWithCode(0), "");
    }
};

std::string ServerLoopTest::Lines(const Expected& expected, const std::vector<uint16_t>& ports)
{
    std::string all;
    for (const std::string& line : expected.lines) {
        if (line == "error") {
            all += "Error while communicating with the client.\n";
            continue;
        }
        size_t n = std::stoul(line.substr(line.find(' ') + 1));
        all += Accepted(n <= ports.size() ? ports[n - 1] : 0);
    }
    return all;
}

// 0 once every check held, else what did not is printed to standard error.
int ServerLoopTest::Play(Fake* fake, uint16_t port, const std::function<void(Clients&)>& scenario,
                         const Expected& expected)
{
    if (setupsignals() != 0) return 10;
    Clients clients(port);
    std::atomic<bool> returned{false};
    std::thread driver([&] {
        scenario(clients);
        raise(SIGTERM);
        for (long long bound = monotonicms() + STOPMS + kGenerousMs; !returned;) {
            if (monotonicms() > bound) {
                fputs("the loop did not end on the stop\n", stderr);
                std::_Exit(20);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const clienthandler handler = {FakeStart, FakeWait, FakeServe, FakeStop, FakeCutMirror, FakeRelease, fake};
    testing::internal::CaptureStdout();
    int result = LaunchSingleCliTCPSrv(std::to_string(port).c_str(), &handler);
    std::string printed = testing::internal::GetCapturedStdout();
    returned = true;
    driver.join();

    std::vector<std::string> wrong = clients.failures;
    if (result != 1) wrong.push_back("the loop returned " + std::to_string(result));
    std::string lines = Lines(expected, clients.ports);
    if (printed != lines) wrong.push_back("printed:\n" + printed + "instead of:\n" + lines);
    if (fake->events != expected.events) {
        wrong.push_back("it did: " + Joined(fake->events) + "\ninstead of: " + Joined(expected.events));
    }
    for (const std::string& w : wrong) fprintf(stderr, "%s\n", w.c_str());
    return wrong.empty() ? 0 : 1;
}

// The refused start included: its client is closed and the line printed.
TEST_F(ServerLoopTest, StartsASessionPerClientAndEndsEachLivePartWithOneErrorLine)
{
    Fake fake;
    fake.refuse = 3;
    ExpectRun(
        &fake,
        [](Clients& c) {
            c.Ask(c.Join(), 'e', "the first session did not end its live part");
            SOCKET done = c.Join();
            c.Ask(done, 'd', "the second session was not done");
            c.Expect(c.Ended(done), "a session done was not closed");
            c.Expect(c.Ended(c.Join()), "the client of a refused start was not closed");
        },
        {{"accepted 1", "error", "accepted 2", "error", "accepted 3", "error"},
         {"start 1", "start 2", "release 2", "refuse 3", "stop 1", "release 1"}});
}

TEST_F(ServerLoopTest, ServesEndingSessionsBesideTheLiveOneUntilTheyAreDone)
{
    Fake fake;
    ExpectRun(
        &fake,
        [](Clients& c) {
            SOCKET ending = c.Join();
            c.Ask(ending, 'e', "the first session did not end its live part");
            SOCKET live = c.Join();
            c.Ask(live, 'p', "the live session did not answer");
            c.Ask(ending, 'p', "the ending session was not served beside the live one");
            shutdown(ending, kShutSend);
            c.Expect(c.Ended(ending), "the ending session was not closed once its client ended");
            c.Ask(live, 'p', "the live session did not answer after");
        },
        {{"accepted 1", "error", "accepted 2", "error"}, {"start 1", "start 2", "release 1", "stop 2", "release 2"}});
}

TEST_F(ServerLoopTest, TheSeventeenthEndingSessionReleasesTheOldest)
{
    Fake fake;
    Expected expected;
    for (int i = 1; i <= ENDINGSMAX + 1; i++) {
        expected.lines.insert(expected.lines.end(), {"accepted " + std::to_string(i), "error"});
        expected.events.push_back("start " + std::to_string(i));
    }
    expected.events.push_back("release 1");
    for (const char* what : {"stop ", "release "}) {
        for (int i = 2; i <= ENDINGSMAX + 1; i++) expected.events.push_back(what + std::to_string(i));
    }
    ExpectRun(
        &fake,
        [](Clients& c) {
            std::vector<SOCKET> clients;
            for (int i = 0; i <= ENDINGSMAX; i++) {
                clients.push_back(c.Join());
                c.Ask(clients.back(), 'e', "a session did not end its live part");
            }
            c.Expect(c.Ended(clients[0]), "the oldest was not closed");
            c.Expect(c.Quiet(clients[1]), "the second oldest was closed too");
        },
        expected);
}

// The live session is stopped first, then the ending ones, oldest first; it
// then ends as the newest of them, each is released once done, and the loop
// is over.
TEST_F(ServerLoopTest, AStopEndsTheLiveSessionAndEveryEndingOne)
{
    Fake fake;
    ExpectRun(
        &fake,
        [](Clients& c) {
            c.Ask(c.Join(), 'e', "the first session did not end its live part");
            c.Ask(c.Join(), 'e', "the second session did not end its live part");
            c.Ask(c.Join(), 'p', "the live session did not answer");
        },
        {{"accepted 1", "error", "accepted 2", "error", "accepted 3", "error"},
         {"start 1", "start 2", "start 3", "stop 3", "stop 1", "stop 2", "release 1", "release 2", "release 3"}});
}

// Three ending sessions hold 0, 24 and 24 MiB for their server 2s. Room for
// 20 MiB more cuts the oldest that holds some, and no more; room for 100 MiB
// cuts them all and is still not there.
TEST_F(ServerLoopTest, BudgetRoomCutsTheOldestEndingMirrorsFirst)
{
    Fake fake;
    fake.mirrors = {0, 24 << 20, 24 << 20};
    fake.asks = {20 << 20, 100 << 20};
    ExpectRun(
        &fake,
        [](Clients& c) {
            for (int i = 0; i < 3; i++) c.Ask(c.Join(), 'e', "a session did not end its live part");
            SOCKET live = c.Join();
            c.Ask(live, 'b', '1', "no room for 20 MiB");
            c.Ask(live, 'b', '0', "room for 100 MiB");
        },
        {{"accepted 1", "error", "accepted 2", "error", "accepted 3", "error", "accepted 4", "error"},
         {"start 1", "start 2", "start 3", "start 4", "cut 2", "room 1", "cut 3", "room 0", "stop 4", "stop 1",
          "stop 2", "stop 3", "release 1", "release 2", "release 3", "release 4"}});
}

TEST_F(ServerLoopTest, OnATakenPortReturnsAtOnce)
{
    uint16_t port = 0;
    Listener(&port, "0.0.0.0");
    Fake fake;
    const clienthandler handler = {FakeStart, FakeWait, FakeServe, FakeStop, FakeCutMirror, FakeRelease, &fake};
    testing::internal::CaptureStdout();
    EXPECT_EQ(LaunchSingleCliTCPSrv(std::to_string(port).c_str(), &handler), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind() failed.\n");
    EXPECT_EQ(fake.started, 0);
}

}  // namespace
