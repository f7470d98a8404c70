// The listening side: the listener's port, accepting a client, the budget of
// server 2's copies, and the server loop, driven here by sessions of a fake
// handler.
#include "loopback.h"
#include "support.h"

#ifndef _WIN32
#include <sys/resource.h>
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
    char name[CLIENTNAMESIZE] = {};
    testing::internal::CaptureStdout();
    int result = acceptcli(srv, &cli, name);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Accepted(LocalPort(client)));
    ASSERT_EQ(result, 0);
    ASSERT_NE(cli, INVALID_SOCKET);
    EXPECT_STREQ(name, ("127.0.0.1:" + std::to_string(LocalPort(client))).c_str());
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
    const char* line;  // nobody waiting is no failure, the end of a batch of accepts
};

void PrintTo(const AcceptFailureCase& k, std::ostream* os) { *os << k.name; }

class AcceptFailureTest : public NetTest, public testing::WithParamInterface<AcceptFailureCase> {};

// A client that went away between the wait and the accept costs only
// itself, and nobody waiting costs nothing; anything else is the listener's
// failure.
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
    char name[CLIENTNAMESIZE];
    testing::internal::CaptureStdout();
    int result = acceptcli(srv, &cli, name);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.line);
    EXPECT_EQ(result, k.result);
    EXPECT_EQ(cli, INVALID_SOCKET);
}

INSTANTIATE_TEST_SUITE_P(Failures, AcceptFailureTest,
                         testing::Values(AcceptFailureCase{"NobodyLeftToAccept", Gone::NobodyLeft, 2, ""},
                                         AcceptFailureCase{"ClientResetInTheQueue", Gone::ResetInTheQueue, 2, "accept() failed.\n"},
                                         AcceptFailureCase{"NotAListener", Gone::NotAListener, 1, "accept() failed.\n"}),
                         [](const testing::TestParamInfo<AcceptFailureCase>& info) { return info.param.name; });

#ifndef _WIN32
// The soft limit of descriptors lowered to limit while it lasts.
class SoftLimit {
public:
    explicit SoftLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    SoftLimit(const SoftLimit&) = delete;
    SoftLimit& operator=(const SoftLimit&) = delete;

private:
    struct rlimit saved_;
};

// A client that no descriptor can be had for is left waiting, with nothing
// printed: the loop pauses instead of failing, and takes it later.
TEST_F(ServerTest, AcceptWithoutADescriptorLeavesTheClientWaiting)
{
    if (UnderValgrind()) GTEST_SKIP() << "valgrind keeps a descriptor limit of its own";
    SOCKET srv = kGarbage;
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);
    Own(srv, true);
    SOCKET client = Connect(LocalPort(srv));
    ASSERT_TRUE(Readable(srv, kGenerousMs));

    SOCKET cli = kGarbage;
    char name[CLIENTNAMESIZE];
    testing::internal::CaptureStdout();
    int result;
    {
        SoftLimit none(0);
        result = acceptcli(srv, &cli, name);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, 3);
    EXPECT_EQ(cli, INVALID_SOCKET);
    EXPECT_EQ(netoutofdescriptors(), 0) << "the shortage was told twice";

    testing::internal::CaptureStdout();
    EXPECT_EQ(acceptcli(srv, &cli, name), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Accepted(LocalPort(client)));
    closetcp(cli, 0);
}
#endif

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
    char name[CLIENTNAMESIZE];
    testing::internal::CaptureStdout();
    EXPECT_EQ(acceptcli(srv, &cli, name), 0);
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
// with 'k' unless told: 'e' ends its live part, and it then ends once its
// client does; 'd' makes it done at once; 'p' asks only for the answer; 'l'
// prints "said"; 'n' answers how many times it was served, as '0' + count;
// 't' answers 'T' alone, once a timer 200 ms on has come; 'b' asks
// budgetroom for the next of Fake::asks, answered '1' or '0'; 'o' asks for a
// socket while no descriptor is left, as a session's connect may.
struct Fake {
    int refuse = 0;               // the start, counted from 1, that fails
    int descriptors = 1;          // what each session holds, and a new one may
    std::vector<size_t> mirrors;  // what each session holds for server 2, by start
    bool cutEnds = false;         // an ending session whose copy is cut is done, as one left with nothing else
    std::vector<size_t> asks;
    // What the loop did with the sessions, in order: "start 2", "stop 2",
    // "cut 2", "release 2", and budgetroom's answers, "room 1".
    std::vector<std::string> events;
    int started = 0;
    size_t asked = 0;
};

// The fake of the loop running, for the descriptors of a new session.
Fake* running = nullptr;

struct FakeSession {
    Fake* fake;
    int id;
    SOCKET cli;
    int state;
    int served;
    long long due;  // when its timer comes, -1 for none
    watch w;
    timer t;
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
    FakeSession* s = new FakeSession{fake, id, cli, SESSIONLIVE, 0, -1, {}, {}, {}};
    watchinit(&s->w);
    timerinit(&s->t);
    if ((size_t)id <= fake->mirrors.size()) Hold(&s->mirror, fake->mirrors[id - 1]);
    Note(s, "start");
    return s;
}

void Answer(FakeSession* s, char command)
{
    char answer = 'k';
    if (command == 'e') s->state = SESSIONENDING;
    if (command == 'd') s->state = SESSIONDONE;
    if (command == 'l') logline("said\n");
    if (command == 'n') answer = (char)('0' + std::min(s->served, 70));
    if (command == 't') {
        s->due = monotonicms() + 200;
        return;
    }
    if (command == 'b') {
        answer = budgetroom(s->fake->asks.at(s->fake->asked++)) ? '1' : '0';
        s->fake->events.push_back(std::string("room ") + answer);
    }
#ifndef _WIN32
    if (command == 'o') {
        SoftLimit none(0);
        SOCKET sock = netsocket();
        if (sock != INVALID_SOCKET) netclose(sock);
    }
#endif
    sendsome(s->cli, &answer, 1);
}

// Served when its client spoke or its timer came, and once at its start.
int FakeServe(void* session)
{
    FakeSession* s = (FakeSession*)session;
    s->served++;
    if (s->due >= 0 && monotonicms() >= s->due) {
        s->due = -1;
        sendsome(s->cli, "T", 1);
    }
    char commands[16];
    int n = recvsome(s->cli, commands, sizeof(commands));
    // Its client ended or failed.
    if (n == 0 || n == -1) s->state = SESSIONDONE;
    for (int i = 0; i < n; i++) Answer(s, commands[i]);
    return s->state;
}

void FakeWatch(void* session, void* owner)
{
    FakeSession* s = (FakeSession*)session;
    waitfor(&s->w, s->cli, WANTREAD, owner);
    timerset(&s->t, s->due, owner);
}

int FakeDescriptors(void* session)
{
    (void)session;
    return running->descriptors;
}

void FakeStop(void* session)
{
    FakeSession* s = (FakeSession*)session;
    Note(s, "stop");
    s->state = SESSIONDONE;
}

size_t FakeBehind(void* session) { return ((FakeSession*)session)->mirror.held; }

int FakeCutMirror(void* session)
{
    FakeSession* s = (FakeSession*)session;
    if (s->mirror.held == 0) return 0;
    backlogfree(&s->mirror);
    Note(s, "cut");
    if (s->fake->cutEnds && s->state == SESSIONENDING) s->state = SESSIONDONE;
    return 1;
}

void FakeRelease(void* session)
{
    FakeSession* s = (FakeSession*)session;
    Note(s, "release");
    waitdrop(&s->w);
    timerset(&s->t, -1, nullptr);
    backlogfree(&s->mirror);
    closetcp(s->cli, 0);
    delete s;
}

clienthandler FakeHandler(Fake* fake)
{
    return {FakeStart,  FakeServe,     FakeWatch,   FakeDescriptors, FakeStop,
            FakeBehind, FakeCutMirror, FakeRelease, fake};
}

// What a run should print, and what the loop should do with the sessions.
// A line is "accepted N" for the Nth client's, "error" for the error line,
// "said", or "pause" for the line of a listener out of descriptors; "N: "
// before one starts it with the Nth client's name.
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

// The sessions released in one go are released in no order of note.
std::vector<std::string> ReleasesSorted(std::vector<std::string> events)
{
    auto release = [](const std::string& e) { return e.rfind("release ", 0) == 0; };
    for (auto it = events.begin(); it != events.end();) {
        auto end = std::find_if_not(it, events.end(), release);
        std::sort(it, end);
        it = end == it ? end + 1 : end;
    }
    return events;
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
        void Send(SOCKET s, char command) { Expect(send(s, &command, 1, 0) == 1, "a command was not sent"); }
        // The answer that came within kGenerousMs, 0 for none.
        char Reply(SOCKET s)
        {
            char got = 0;
            return Readable(s, kGenerousMs) && recv(s, &got, 1, 0) == 1 ? got : 0;
        }
        void Ask(SOCKET s, char command, char answer, const char* what)
        {
            Send(s, command);
            Expect(Reply(s) == answer, what);
        }
        void Ask(SOCKET s, char command, const char* what) { Ask(s, command, 'k', what); }
        // Whether the loop closed it, in order, within kGenerousMs.
        bool Ended(SOCKET s) { return ReceiveAll(s).end == End::Orderly; }
        bool Quiet(SOCKET s, int ms = 0) { return !Readable(s, ms); }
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
    static void AskBudgetRoom(Clients& c);
    static int Play(Fake* fake, uint16_t port, int maxlive, const std::function<void(Clients&)>& scenario,
                    const Expected& expected);
    // The loop with the fake while scenario plays its clients, then a stop:
    // in a process of its own, as a stop is for good.
    void ExpectRun(Fake* fake, int maxlive, const std::function<void(Clients&)>& scenario, const Expected& expected)
    {
        uint16_t port = FreePort();
        EXPECT_EXIT(std::exit(Play(fake, port, maxlive, scenario, expected)), testing::ExitedWithCode(0), "");
    }
};

std::string ServerLoopTest::Lines(const Expected& expected, const std::vector<uint16_t>& ports)
{
    auto name = [&ports](size_t n) { return "127.0.0.1:" + std::to_string(n <= ports.size() ? ports[n - 1] : 0); };
    std::string all;
    for (std::string line : expected.lines) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            all += name(std::stoul(line.substr(0, colon))) + ": ";
            line = line.substr(colon + 2);
        }
        if (line == "error") {
            all += "Error while communicating with the client.\n";
        } else if (line == "said") {
            all += "said\n";
        } else if (line == "pause") {
            all += "Out of descriptors; no client accepted until a session ends.\n";
        } else {
            size_t n = std::stoul(line.substr(line.find(' ') + 1));
            all += Accepted(n <= ports.size() ? ports[n - 1] : 0);
        }
    }
    return all;
}

// 0 once every check held, else what did not is printed to standard error.
int ServerLoopTest::Play(Fake* fake, uint16_t port, int maxlive, const std::function<void(Clients&)>& scenario,
                         const Expected& expected)
{
    if (setupsignals() != 0) return 10;
    running = fake;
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
    const clienthandler handler = FakeHandler(fake);
    testing::internal::CaptureStdout();
    int result = LaunchSingleCliTCPSrv(std::to_string(port).c_str(), &handler, maxlive);
    std::string printed = testing::internal::GetCapturedStdout();
    returned = true;
    driver.join();

    std::vector<std::string> wrong = clients.failures;
    if (result != 1) wrong.push_back("the loop returned " + std::to_string(result));
    std::string lines = Lines(expected, clients.ports);
    if (printed != lines) wrong.push_back("printed:\n" + printed + "instead of:\n" + lines);
    if (ReleasesSorted(fake->events) != ReleasesSorted(expected.events)) {
        wrong.push_back("it did: " + Joined(fake->events) + "\ninstead of: " + Joined(expected.events));
    }
    if (timernext() != -1) wrong.push_back("a timer was left set");
    for (const std::string& w : wrong) fprintf(stderr, "%s\n", w.c_str());
    return wrong.empty() ? 0 : 1;
}

// The refused start included: its client is closed and the line printed.
// With one session live at once, lines are not named.
TEST_F(ServerLoopTest, StartsASessionPerClientAndEndsEachLivePartWithOneErrorLine)
{
    Fake fake;
    fake.refuse = 3;
    ExpectRun(
        &fake, 1,
        [](Clients& c) {
            SOCKET first = c.Join();
            c.Ask(first, 'l', "the first session did not speak");
            c.Ask(first, 'e', "the first session did not end its live part");
            SOCKET done = c.Join();
            c.Ask(done, 'd', "the second session was not done");
            c.Expect(c.Ended(done), "a session done was not closed");
            c.Expect(c.Ended(c.Join()), "the client of a refused start was not closed");
        },
        {{"accepted 1", "said", "error", "accepted 2", "error", "accepted 3", "error"},
         {"start 1", "start 2", "release 2", "refuse 3", "stop 1", "release 1"}});
}

// Only the sessions that the wait or a timer found are served: the ending
// one is not served for the live one's traffic, and a timer alone serves
// the session it is for.
TEST_F(ServerLoopTest, ServesEndingSessionsBesideTheLiveOneUntilTheyAreDone)
{
    Fake fake;
    ExpectRun(
        &fake, 1,
        [](Clients& c) {
            SOCKET ending = c.Join();
            c.Ask(ending, 'e', "the first session did not end its live part");
            SOCKET live = c.Join();
            for (int i = 0; i < 5; i++) c.Ask(live, 'p', "the live session did not answer");
            c.Ask(ending, 'p', "the ending session was not served beside the live one");
            c.Send(ending, 'n');
            char served = c.Reply(ending);
            c.Expect(served >= '1' && served <= '4', std::string("the ending session was served ") +
                                                         std::to_string(served - '0') + " times for 4 reasons");
            c.Ask(live, 't', 'T', "the live session's timer did not serve it");
            shutdown(ending, kShutSend);
            c.Expect(c.Ended(ending), "the ending session was not closed once its client ended");
            c.Ask(live, 'p', "the live session did not answer after");
        },
        {{"accepted 1", "error", "accepted 2", "error"}, {"start 1", "start 2", "release 1", "stop 2", "release 2"}});
}

// Ending sessions have no cap of their own: each stays, and is served,
// until it is done.
TEST_F(ServerLoopTest, EndingSessionsStayUntilDoneHoweverMany)
{
    const int kEndings = 20;
    Fake fake;
    Expected expected;
    for (int i = 1; i <= kEndings; i++) {
        expected.lines.insert(expected.lines.end(), {"accepted " + std::to_string(i), "error"});
        expected.events.push_back("start " + std::to_string(i));
    }
    expected.events.push_back("release 2");
    for (const char* what : {"stop ", "release "}) {
        for (int i = 1; i <= kEndings; i++) {
            if (i != 2) expected.events.push_back(what + std::to_string(i));
        }
    }
    ExpectRun(
        &fake, 1,
        [](Clients& c) {
            std::vector<SOCKET> clients;
            for (int i = 0; i < kEndings; i++) {
                clients.push_back(c.Join());
                c.Ask(clients.back(), 'e', "a session did not end its live part");
            }
            for (SOCKET s : clients) c.Ask(s, 'p', "an ending session was not served");
            shutdown(clients[1], kShutSend);
            c.Expect(c.Ended(clients[1]), "an ending session was not closed once its client ended");
            for (SOCKET s : clients) c.Expect(s == clients[1] || c.Quiet(s), "another ending session was closed");
        },
        expected);
}

// The live session is stopped first, then the ending ones, oldest first;
// each is released once done, and the loop is over.
TEST_F(ServerLoopTest, AStopEndsTheLiveSessionAndEveryEndingOne)
{
    Fake fake;
    ExpectRun(
        &fake, 1,
        [](Clients& c) {
            c.Ask(c.Join(), 'e', "the first session did not end its live part");
            c.Ask(c.Join(), 'e', "the second session did not end its live part");
            c.Ask(c.Join(), 'p', "the live session did not answer");
        },
        {{"accepted 1", "error", "accepted 2", "error", "accepted 3", "error"},
         {"start 1", "start 2", "start 3", "stop 3", "stop 1", "stop 2", "release 1", "release 2", "release 3"}});
}

// Two ending sessions hold 0 and 24 MiB for their server 2s, two live ones
// 8 and 16. Room for 20 MiB more cuts the oldest ending one that holds
// some; for 50 then, the live one furthest behind, not the older; for 100
// the other too, the one asking, and it is still not there.
void ServerLoopTest::AskBudgetRoom(Clients& c)
{
    for (int i = 0; i < 2; i++) c.Ask(c.Join(), 'e', "a session did not end its live part");
    SOCKET older = c.Join();
    SOCKET newer = c.Join();
    c.Ask(newer, 'p', "the newer live session did not answer");
    c.Ask(older, 'b', '1', "no room for 20 MiB");
    c.Ask(older, 'b', '1', "no room for 50 MiB");
    c.Ask(older, 'b', '0', "room for 100 MiB");
    c.Ask(older, 'e', "a session did not end its live part");
    c.Ask(newer, 'e', "a session did not end its live part");
}

TEST_F(ServerLoopTest, BudgetRoomCutsTheOldestEndingMirrorsFirstThenTheLiveFurthestBehind)
{
    Fake fake;
    fake.mirrors = {0, 24 << 20, 8 << 20, 16 << 20};
    fake.asks = {20 << 20, 50 << 20, 100 << 20};
    ExpectRun(&fake, 2, AskBudgetRoom,
              {{"accepted 1", "1: error", "accepted 2", "2: error", "accepted 3", "accepted 4", "3: error", "4: error"},
               {"start 1", "start 2", "start 3", "start 4", "cut 2", "room 1", "cut 4", "room 1", "cut 3", "room 0",
                "stop 1", "stop 2", "stop 3", "stop 4", "release 1", "release 2", "release 3", "release 4"}});
}

// The same, where an ending session's copy is all it has left: the cut
// one is served in the same turn, once the session asking is, and
// released, with nothing of it waiting for the stop.
TEST_F(ServerLoopTest, AnEndingSessionThatTheBudgetCutsToNothingIsReleasedInTheSameTurn)
{
    Fake fake;
    fake.mirrors = {0, 24 << 20, 8 << 20, 16 << 20};
    fake.asks = {20 << 20, 50 << 20, 100 << 20};
    fake.cutEnds = true;
    ExpectRun(&fake, 2, AskBudgetRoom,
              {{"accepted 1", "1: error", "accepted 2", "2: error", "accepted 3", "accepted 4", "3: error", "4: error"},
               {"start 1", "start 2", "start 3", "start 4", "cut 2", "room 1", "release 2", "cut 4", "room 1", "cut 3",
                "room 0", "stop 1", "stop 3", "stop 4", "release 1", "release 3", "release 4"}});
}

// Two sessions live at once, each speaking under its client's name; a
// third client waits until one of them ends its live part.
TEST_F(ServerLoopTest, UpToMaxliveSessionsLiveAtOnceEachNamed)
{
    Fake fake;
    ExpectRun(
        &fake, 2,
        [](Clients& c) {
            SOCKET one = c.Join();
            c.Ask(one, 'p', "the first session did not answer");
            SOCKET two = c.Join();
            c.Ask(two, 'p', "the second session did not answer");
            c.Ask(one, 'l', "the first session did not speak");
            c.Ask(two, 'l', "the second session did not speak");
            SOCKET three = c.Join();
            c.Send(three, 'p');
            c.Expect(c.Quiet(three, 300), "a third session was live beside two");
            c.Ask(one, 'e', "the first session did not end its live part");
            c.Expect(c.Reply(three) == 'k', "the third client was not taken once a session ended");
            c.Ask(three, 'l', "the third session did not speak");
            c.Ask(two, 'e', "the second session did not end its live part");
            c.Ask(three, 'e', "the third session did not end its live part");
        },
        {{"accepted 1", "accepted 2", "1: said", "2: said", "1: error", "accepted 3", "3: said", "2: error",
          "3: error"},
         {"start 1", "start 2", "start 3", "stop 1", "stop 2", "stop 3", "release 1", "release 2", "release 3"}});
}

#ifndef _WIN32
double CpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// Sessions of 10 descriptors each, with room under the limit for two and
// some: a third client is not accepted, said once, and the loop waits on
// without turning; once the first session ends its live part, the oldest
// ending gives way and the client is taken. The limit is lowered only once
// the loop runs, which raises it at its start.
TEST_F(ServerLoopTest, OutOfDescriptorsAcceptingPausesUntilASessionEnds)
{
    Fake fake;
    fake.descriptors = 10;
    ExpectRun(
        &fake, 3,
        [](Clients& c) {
            SOCKET one = c.Join();
            c.Ask(one, 'p', "the first session did not answer");
            SOCKET two = c.Join();
            c.Ask(two, 'p', "the second session did not answer");
            {
                // Less what the two sessions and their clients hold: what the loop began with.
                long baseline = netdescriptorsopen() - 4;
                SoftLimit lowered((rlim_t)baseline + 25);
                SOCKET three = c.Join();
                c.Send(three, 'p');
                double cpu = CpuSeconds();
                c.Expect(c.Quiet(three, 500), "a client was accepted without the descriptors for it");
                c.Expect(CpuSeconds() - cpu < 0.25, "the paused loop kept turning");
                c.Ask(one, 'e', "the first session did not end its live part");
                c.Expect(c.Ended(one), "the oldest ending session did not give way");
                c.Expect(c.Reply(three) == 'k', "the client was not taken once a session ended");
            }
            c.Ask(two, 'e', "the second session did not end its live part");
        },
        {{"accepted 1", "accepted 2", "pause", "1: error", "accepted 3", "2: error", "3: error"},
         {"start 1", "start 2", "release 1", "start 3", "stop 3", "stop 2", "release 2", "release 3"}});
}
#endif

#ifndef _WIN32
// A shortage that a session met, and that passed, does not pause the
// accepts after it: the next two clients are taken at once.
TEST_F(ServerLoopTest, AShortageThatPassedDoesNotPauseTheNextAccepts)
{
    if (UnderValgrind()) GTEST_SKIP() << "valgrind keeps a descriptor limit of its own";
    Fake fake;
    ExpectRun(
        &fake, 3,
        [](Clients& c) {
            SOCKET one = c.Join();
            c.Ask(one, 'p', "the first session did not answer");
            c.Ask(one, 'o', "the first session did not answer after its shortage");
            c.Ask(c.Join(), 'p', "the second client was not taken");
            c.Ask(c.Join(), 'p', "the third client was not taken");
        },
        {{"accepted 1", "accepted 2", "accepted 3", "1: error", "2: error", "3: error"},
         {"start 1", "start 2", "start 3", "stop 1", "stop 2", "stop 3", "release 1", "release 2", "release 3"}});
}
#endif

TEST_F(ServerLoopTest, OnATakenPortReturnsAtOnce)
{
    uint16_t port = 0;
    Listener(&port, "0.0.0.0");
    Fake fake;
    running = &fake;
    const clienthandler handler = FakeHandler(&fake);
    testing::internal::CaptureStdout();
    EXPECT_EQ(LaunchSingleCliTCPSrv(std::to_string(port).c_str(), &handler, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind() failed.\n");
    EXPECT_EQ(fake.started, 0);
    running = nullptr;
}

}  // namespace
