// Sessions ending in the background, beside the next client: a shadow that
// is busy when a session ends still gets all of it, one that never ends its
// side costs a bounded number of sockets, and a stop ends every ending too.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <set>

#include "peers.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

const Ms kBusy(3000);

using Background = Splitter;

// What a client of a key-value store sends: one command per line.
std::string Commands(size_t bytes, int client)
{
    std::string text;
    for (int i = 0; text.size() < bytes; i++)
        text += "SET c" + std::to_string(client) + ":k" + std::to_string(i) + " v" + std::to_string(i * 7) + "\r\n";
    return text;
}

// The client exchanges data with an echoing server 1 and ends in order.
void EchoAndEnd(Client& client, const std::string& data)
{
    EXPECT_EQ(Fingerprint(client.Exchange(data, data.size(), Wait(Ms(30000)))), Fingerprint(data));
    client.EndSending();
    Client::Ending end = client.ReadToEnd(Wait(Ms(5000)));
    EXPECT_TRUE(end.orderly);
    EXPECT_EQ(end.bytes, "");
}

bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline)
{
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Ms(20));
    }
    return true;
}

// Server 2 busy for 3 s, as a store running a slow script or a database
// waiting for a lock, and answering every command once free. The first
// client's end must not wait for it, and its copy must not be cut.
TEST_F(Background, AShadowBusyFor3sHoldsUpNoClientAndGetsEverySessionWhole)
{
    Behaviour b1;
    b1.echo = true;
    Behaviour b2;
    b2.fault = Behaviour::Fault::PausedRead;
    b2.answerPerByte = 4;
    StartServers(b1, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    const auto busyUntil = Clock::now() + kBusy;
    // Beyond what the program's send buffer takes, on Linux; a launcher's
    // slow relay moves less within the 3 s.
    const size_t size = UnderLauncher() ? 128 << 10 : 8 << 20;
    const std::string first = Commands(size, 1);
    const std::string second = Commands(size, 2);

    Client a = Connect();
    EXPECT_EQ(Fingerprint(a.Exchange(first, first.size(), Wait(Ms(30000)))), Fingerprint(first));
    Client b(srvport);
    ASSERT_TRUE(b.connected());
    a.EndSending();
    Client::Ending end = a.ReadToEnd(Wait(Ms(5000)));
    EXPECT_TRUE(end.orderly);
    // The next client is taken as soon as the first one's live session is over.
    EXPECT_TRUE(program.ExpectLine(kErrorLine, Wait(Ms(1000))));
    EXPECT_TRUE(program.ExpectLine(AcceptedLine(b.localPort()), Wait(Ms(1000))));
    ASSERT_LT(Clock::now(), busyUntil) << "too slow to see the shadow busy";
    EchoAndEnd(b, second);
    EXPECT_TRUE(program.ExpectLine(kErrorLine, Wait(Ms(5000))));

    std::this_thread::sleep_until(busyUntil);
    server2->ResumeReading();
    const std::string* copies[] = {&first, &second};
    for (size_t conn = 0; conn < 2; conn++) {
        EXPECT_TRUE(server2->WaitClosed(conn, Wait(Ms(10000)))) << "session " << conn;
        EXPECT_EQ(Fingerprint(server2->Received(conn)), Fingerprint(*copies[conn])) << "session " << conn;
        EXPECT_FALSE(server2->SawReset(conn)) << "session " << conn;
        EXPECT_EQ(Fingerprint(server1->Received(conn)), Fingerprint(*copies[conn])) << "session " << conn;
    }
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

// Short clients in a row against a server 2 that never ends its side: each
// is served at once, at most 16 sessions end at once, and each ending is
// closed 10 s after our end at the latest, so that the program's
// descriptors stay bounded and no accept ever fails.
TEST_F(Background, ManyShortClientsAgainstAShadowThatNeverEndsCostBoundedSockets)
{
    Behaviour b1;
    b1.echo = true;
    Behaviour b2;
    b2.atPeerEnd = Behaviour::AtPeerEnd::KeepOpen;
    StartServers(b1, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitListening(srvport, Wait(Ms(5000))));
    SocketWatch watch({server2->port()});
    const int fdsBefore = CountFds(program.pid());
    const int kClients = 64;
    int mostHeld = 0, mostFds = 0;
    for (int i = 0; i < kClients; i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        Client client(srvport);
        ASSERT_TRUE(client.connected());
        // Never held up by the endings.
        ASSERT_TRUE(program.ExpectLine(AcceptedLine(client.localPort()), Wait(Ms(1000))));
        EchoAndEnd(client, "request " + std::to_string(i));
        ASSERT_TRUE(program.ExpectLine(kErrorLine));
        mostHeld = std::max(mostHeld, HeldSocketsTo(server2->port()));
        mostFds = std::max(mostFds, CountFds(program.pid()));
    }
    const auto lastEnd = Clock::now();
    // An ending holds only its server 2, beside the live session's three.
    EXPECT_LE(mostFds - fdsBefore, mostHeld + 3);
    for (int i = 0; i < kClients; i++) {
        const std::string request = "request " + std::to_string(i);
        EXPECT_TRUE(server2->WaitReceived((size_t)i, request.size(), Wait(Ms(5000))));
        EXPECT_EQ(server2->Received((size_t)i), request);
        EXPECT_EQ(server1->Received((size_t)i), request);
    }

    const Ms bound = kProgress + Wait(Ms(3000));
    EXPECT_TRUE(WaitUntil([&] { return HeldSocketsTo(server2->port()) == 0; }, lastEnd + bound))
        << HeldSocketsTo(server2->port()) << " sockets to server 2 still held";
    for (const auto& span : watch.Spans(server2->port()))
        EXPECT_LE(std::chrono::duration_cast<Ms>(span.second - span.first).count(), bound.count())
            << "a socket to server 2 held too long";
    EXPECT_TRUE(WaitUntil([&] { return CountFds(program.pid()) <= fdsBefore; }, Clock::now() + Wait(Ms(2000))));
    EXPECT_EQ(CountFds(program.pid()), fdsBefore);
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

// A stop while sessions end behind a busy shadow and one is live: the
// process ends by the signal within the stop's deadline, and every peer has
// either its whole copy or a reset. A closed terminal's SIGHUP is such a stop.
struct StopCase {
    const char* name;
    int sig;
    bool shadowCatchesUp;  // reads again right after the stop
};

class StopWhileEnding : public Splitter, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileEnding, EndsByTheSignalWithinTheDeadlineLeavingWholeCopiesOrResets)
{
    if (UnderLauncher()) GTEST_SKIP() << "POSIX signals reach the Linux program only";
    Behaviour b1;
    b1.echo = true;
    Behaviour b2;
    b2.fault = Behaviour::Fault::PausedRead;
    StartServers(b1, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    // More than the program's send buffer to server 2 holds (4 MiB at most).
    std::vector<std::string> copies;
    for (uint32_t i = 0; i < 3; i++) {
        copies.push_back(PatternBytes(6 << 20, 190 + i));
        Client client = Connect();
        EchoAndEnd(client, copies.back());
        ASSERT_TRUE(program.ExpectLine(kErrorLine));
    }
    Client live = Connect();
    copies.push_back("live");
    ASSERT_TRUE(live.Send(copies.back()));
    ASSERT_EQ(live.Recv(4), "live");
    ASSERT_TRUE(server2->WaitConnections(copies.size(), Wait(Ms(5000))));

    ASSERT_EQ(kill(program.pid(), GetParam().sig), 0);
    const auto stop = Clock::now();
    if (GetParam().shadowCatchesUp) server2->ResumeReading();
    auto status = program.WaitExit(Wait(Ms(10000)));
    const Ms took = std::chrono::duration_cast<Ms>(Clock::now() - stop);
    ASSERT_TRUE(status) << "still running\n" << program.Transcript();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam().sig) << program.Transcript();
    EXPECT_LE(took.count(), 3500) << "the stop's deadline is 2 s";

    Client::Ending end = live.ReadToEnd(Wait(Ms(5000)));
    EXPECT_TRUE((end.orderly && end.bytes.empty()) || live.WasReset()) << "the live client";
    // What a busy shadow holds in its buffers comes out once it reads again.
    server2->ResumeReading();
    for (size_t conn = 0; conn < copies.size(); conn++) {
        SCOPED_TRACE("session " + std::to_string(conn));
        EXPECT_TRUE(server1->WaitClosed(conn, Wait(Ms(5000))));
        EXPECT_EQ(Fingerprint(server1->Received(conn)), Fingerprint(copies[conn]));
        EXPECT_TRUE(server2->WaitClosed(conn, Wait(Ms(5000))));
        const std::string got = server2->Received(conn);
        const bool whole = got == copies[conn] && !server2->SawReset(conn);
        EXPECT_TRUE(whole || (server2->SawReset(conn) && copies[conn].compare(0, got.size(), got) == 0))
            << "server 2 has " << Fingerprint(got) << " of " << Fingerprint(copies[conn]) << " and no reset";
        // Caught up, it gets them all; still busy, it cannot have taken the ended sessions'.
        if (GetParam().shadowCatchesUp) {
            EXPECT_TRUE(whole);
        } else if (conn + 1 < copies.size()) {
            EXPECT_TRUE(server2->SawReset(conn));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shadows, StopWhileEnding,
                         ::testing::Values(StopCase{"ShadowStillBusy", SIGTERM, false},
                                           StopCase{"ShadowCatchingUp", SIGTERM, true},
                                           StopCase{"ShadowStillBusyAtAHangup", SIGHUP, false},
                                           StopCase{"ShadowCatchingUpAtAHangup", SIGHUP, true}),
                         CaseName<StopCase>);

// A shadow that pauses 3 s, accepting nothing, while thousands of short
// sessions end: each ending keeps its copy, its connect waiting for room in
// the shadow's backlog, until the shadow takes it; none is cut to make room
// for others.
TEST_F(Background, CrowdOfShortSessionsBesideAShadowPausing3sLosesNoCopy)
{
    if (UnderLauncher()) GTEST_SKIP() << "thousands of sessions take minutes under a launcher";
    const int kSessions = 3000;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < (rlim_t)kSessions + 500) GTEST_SKIP() << "too few descriptors for the shadow's connections";

    // A backlog that holds every connect made meanwhile, as a store's of a
    // few thousand.
    Behaviour b2;
    b2.acceptAfter = kBusy;
    b2.backlog = 4096;
    StartServers({}, b2);
    // A listening backlog of one drops connects that come fast one after
    // another, and the client's system sends them again only a second later.
    config.maxclients = 64;
    ASSERT_NO_FATAL_FAILURE(Launch());
    const size_t size = 1000;
    std::multiset<std::string> sent;
    std::vector<std::string> lines;
    for (int i = 0; i < kSessions; i++) {
        Client client(srvport);
        ASSERT_TRUE(client.connected()) << "client " << i;
        const std::string data = PatternBytes(size, (uint32_t)i);
        ASSERT_TRUE(client.Send(data)) << "client " << i;
        sent.insert(Fingerprint(data));
        client.Close();
        while (auto line = program.NextLine(Ms(0))) lines.push_back(*line);
    }

    ASSERT_TRUE(server2->WaitConnections(kSessions, Wait(Ms(20000)))) << server2->Connections() << " connections";
    std::multiset<std::string> copies;
    for (size_t conn = 0; conn < (size_t)kSessions; conn++) {
        EXPECT_TRUE(server2->WaitReceived(conn, size, Wait(Ms(20000)))) << "copy " << conn;
        copies.insert(Fingerprint(server2->Received(conn)));
    }
    EXPECT_TRUE(copies == sent) << "the shadow's copies differ from the clients' streams";
    while (auto line = program.NextLine(Ms(500))) lines.push_back(*line);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kDroppedLine)), 0) << program.Transcript();
}

}  // namespace
}  // namespace e2e
