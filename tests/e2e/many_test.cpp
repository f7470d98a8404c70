// Many sessions at once: crowds of clients exchanging data beside each other,
// a stalled or streaming session beside busy ones, clients beyond the limit
// or beyond the descriptors, ending sessions that give way to them, a stop
// amid a hundred sessions, a thousand idle ones, and the prefixes that tell
// the sessions' lines apart.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "peers.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

const char kPauseLine[] = "Out of descriptors; no client accepted until a session ends.";
const char kSendFailed[] = "send() failed.";

std::string Prefixed(uint16_t port, const std::string& line)
{
    return "127.0.0.1:" + std::to_string(port) + ": " + line;
}

// The session a line belongs to: the port of its prefix or of its Accepted
// line; 0 for the lines of none.
uint16_t SessionOf(const std::string& line, bool* accepted)
{
    static const std::string host = "127.0.0.1:";
    static const std::string accept = "Accepted connection from host 127.0.0.1 and port ";
    *accepted = false;
    if (line.compare(0, accept.size(), accept) == 0) {
        *accepted = true;
        return (uint16_t)atoi(line.c_str() + accept.size());
    }
    if (line.compare(0, host.size(), host) != 0) return 0;
    size_t end = line.find(": ", host.size());
    if (end == std::string::npos) return 0;
    return (uint16_t)atoi(line.substr(host.size(), end - host.size()).c_str());
}

size_t Between(std::mt19937& rng, size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); }

bool Gone(int err) { return err == ECONNRESET || err == EPIPE || err == ECONNABORTED; }

// The key a stream is found by among a server's connections.
std::string Key(const std::string& stream) { return stream.substr(0, 16); }

// A stop's bound: the program's 2 s (3 s on Windows) and a loaded machine's slack.
Ms StopBound() { return LaunchedBy("valgrind") ? Wait(Ms(5000)) : Ms(5000); }

// One of many clients that one thread drives together.
struct Member {
    int fd = -1;
    uint16_t port = 0;
    std::string stream;  // sent while reading
    size_t sent = 0;
    bool endsSending = true;  // ends its side once the stream is out
    bool reads = true;
    bool shut = false;
    bool connected = false;
    std::string got;
    bool orderly = false;  // the program ended the stream
    bool reset = false;
    bool failed = false;     // a connect or a call failed otherwise
    bool left = false;       // closed by the test
    bool cutByStop = false;  // a stop may leave the end of its stream untaken
    bool Over() const { return orderly || reset || failed || left; }
};

class Crowd {
public:
    // tick runs every few milliseconds while the crowd moves, to read the program's lines.
    Crowd(uint16_t port, std::function<void()> tick) : port_(port), tick_(std::move(tick)) {}
    ~Crowd()
    {
        for (auto& m : members)
            if (m.fd >= 0) close(m.fd);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Starts a connect; the stream goes out once Run moves the crowd.
    Member& Add(std::string stream, bool endsSending = true)
    {
        members.emplace_back();
        Member& m = members.back();
        m.stream = std::move(stream);
        m.endsSending = endsSending;
        m.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (connect(m.fd, (sockaddr*)&a, sizeof(a)) != 0 && errno != EINPROGRESS) m.failed = true;
        socklen_t len = sizeof(a);
        if (getsockname(m.fd, (sockaddr*)&a, &len) == 0) m.port = ntohs(a.sin_port);
        return m;
    }

    ::testing::AssertionResult WaitConnected(Ms timeout)
    {
        Run(timeout, [&] {
            return std::all_of(members.begin(), members.end(), [](const Member& m) { return m.connected || m.Over(); });
        });
        size_t connected = 0;
        for (const Member& m : members) connected += m.connected && !m.failed;
        if (connected == members.size()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << connected << " of " << members.size() << " clients connected in time";
    }

    // Moves every member's bytes until done() holds; false when timeout passed first.
    bool Run(Ms timeout, const std::function<bool()>& done)
    {
        const auto deadline = Clock::now() + timeout;
        std::vector<pollfd> fds;
        std::vector<Member*> polled;
        for (;;) {
            tick_();
            if (done()) return true;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            fds.clear();
            polled.clear();
            for (Member& m : members) {
                if (m.fd < 0 || m.Over()) continue;
                short events = m.reads ? POLLIN : 0;
                if (!m.connected || m.sent < m.stream.size() || (m.endsSending && !m.shut)) events |= POLLOUT;
                fds.push_back({m.fd, events, 0});
                polled.push_back(&m);
            }
            auto left = std::chrono::duration_cast<Ms>(deadline - now).count();
            poll(fds.data(), fds.size(), (int)std::min<long long>(left, 20));
            for (size_t i = 0; i < polled.size(); i++) Serve(*polled[i], fds[i].revents);
        }
    }
    bool RunToEnd(Ms timeout)
    {
        return Run(timeout, [&] {
            return std::all_of(members.begin(), members.end(), [](const Member& m) { return m.Over(); });
        });
    }
    // Moves the crowd for a while.
    void Pump(Ms window)
    {
        Run(window, [] { return false; });
    }
    // Closes a member's connection, as a client that is done.
    void Leave(Member& m)
    {
        if (m.fd >= 0) close(m.fd);
        m.fd = -1;
        m.left = true;
    }
    bool AllSent() const
    {
        return std::all_of(members.begin(), members.end(), [](const Member& m) { return m.sent == m.stream.size(); });
    }

    std::deque<Member> members;  // a deque: Add keeps the others where they are

private:
    void Serve(Member& m, short revents)
    {
        if (!m.connected) {
            if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                Finish(m, Gone(err), true);
                return;
            }
            m.connected = true;
        }
        if ((revents & POLLOUT) && m.sent < m.stream.size()) {
            ssize_t n = send(m.fd, m.stream.data() + m.sent, std::min<size_t>(m.stream.size() - m.sent, 65536),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) m.sent += (size_t)n;
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                Finish(m, Gone(errno), true);
                return;
            }
        }
        if (m.sent == m.stream.size() && m.endsSending && !m.shut) {
            shutdown(m.fd, SHUT_WR);
            m.shut = true;
        }
        if (!m.reads || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buf[65536];
        ssize_t r = recv(m.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) {
            m.got.append(buf, (size_t)r);
        } else if (r == 0) {
            m.orderly = true;
            Finish(m, false, false);
        } else if (errno != EAGAIN && errno != EINTR) {
            Finish(m, Gone(errno), true);
        }
    }
    // A client closes once the program has ended, as a real one does.
    void Finish(Member& m, bool reset, bool failed)
    {
        m.reset = m.reset || reset;
        m.failed = m.failed || (failed && !reset);
        close(m.fd);
        m.fd = -1;
    }

    uint16_t port_;
    std::function<void()> tick_;
};

class Many : public Splitter {
protected:
    // Thousands of sockets in this one process: the clients and both servers' ends.
    static void SetUpTestSuite()
    {
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
            r.rlim_cur = r.rlim_max;
            setrlimit(RLIMIT_NOFILE, &r);
        }
    }

    void StartScripted()
    {
        s1 = std::make_unique<ScriptedServer>();
        s2 = std::make_unique<ScriptedServer>();
        config.cli1port = std::to_string(s1->port());
        config.cli2port = std::to_string(s2->port());
    }

    void LaunchWith(int maxclients)
    {
        config.maxclients = maxclients;
        ASSERT_NO_FATAL_FAILURE(Launch());
        ASSERT_TRUE(WaitListening(srvport, Wait(Ms(5000))));
    }

    // Takes the program's lines that came (idle lines left out), waiting at most wait for the first.
    void Gather(Ms wait = Ms(0))
    {
        for (auto line = program.NextLine(wait); line; line = program.NextLine(Ms(0))) {
            if (*line != kIdleLine) lines.push_back(*line);
        }
    }
    std::function<void()> Ticker()
    {
        return [this] { Gather(); };
    }
    size_t Count(const std::string& line) const { return (size_t)std::count(lines.begin(), lines.end(), line); }

    // Waits until each of want has come, in any order.
    ::testing::AssertionResult AwaitLines(const std::vector<std::string>& want, Ms timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            std::set<std::string> seen(lines.begin(), lines.end());
            size_t missing = 0;
            const std::string* first = nullptr;
            for (const auto& w : want) {
                if (seen.count(w)) continue;
                if (!first) first = &w;
                missing++;
            }
            if (missing == 0) return ::testing::AssertionSuccess();
            if (Clock::now() >= deadline)
                return ::testing::AssertionFailure() << missing << " lines missing, the first \"" << *first << "\"\n"
                                                     << program.Transcript();
            Gather(Ms(50));
        }
    }
    static std::vector<std::string> AcceptedLines(const Crowd& crowd)
    {
        std::vector<std::string> want;
        for (const Member& m : crowd.members) want.push_back(AcceptedLine(m.port));
        return want;
    }
    static std::vector<std::string> EndLines(const Crowd& crowd)
    {
        std::vector<std::string> want;
        for (const Member& m : crowd.members) want.push_back(Prefixed(m.port, kErrorLine));
        return want;
    }

    // Each member's session said that it was accepted and that it ended, and
    // nothing else; no line belongs to no session unless others may.
    void ExpectPlainSessions(const Crowd& crowd, bool othersMay = false)
    {
        std::map<uint16_t, std::vector<std::string>> mine;
        for (const Member& m : crowd.members) mine[m.port];
        for (const std::string& line : lines) {
            bool accepted = false;
            uint16_t port = SessionOf(line, &accepted);
            auto it = mine.find(port);
            if (it != mine.end()) {
                it->second.push_back(line);
            } else {
                EXPECT_TRUE(othersMay) << "a line of no client here: \"" << line << "\"";
            }
        }
        for (const auto& [port, got] : mine) {
            EXPECT_EQ(got, (std::vector<std::string>{AcceptedLine(port), Prefixed(port, kErrorLine)}))
                << "the lines of the session of port " << port;
        }
    }

    // Every member's stream reached both servers whole (or, cut by a stop,
    // the same part of it), each ended in order, and the member got exactly
    // what server 1 sent on its connection. The servers' connections before
    // from are other sessions'.
    void ExpectExact(const Crowd& crowd, size_t from = 0)
    {
        std::map<std::string, size_t> byKey;
        for (size_t i = 0; i < crowd.members.size(); i++) byKey[Key(crowd.members[i].stream)] = i;
        ASSERT_EQ(byKey.size(), crowd.members.size()) << "two streams start alike";
        std::vector<std::string> cut[2];
        for (ScriptedServer* s : {s1.get(), s2.get()}) {
            const bool first = s == s1.get();
            SCOPED_TRACE(first ? "server 1" : "server 2");
            std::vector<int> found(crowd.members.size(), 0);
            cut[!first].resize(crowd.members.size());
            for (size_t c = from; c < s->Connections(); c++) {
                EXPECT_TRUE(s->WaitSettled(c, Wait(Ms(10000)))) << "connection " << c << " never ended";
                std::optional<ConnRecord> rec = s->Record(c);
                auto it = byKey.find(Key(rec->in));
                if (it == byKey.end()) continue;
                const Member& m = crowd.members[it->second];
                SCOPED_TRACE("client of port " + std::to_string(m.port));
                found[it->second]++;
                if (m.cutByStop) {
                    EXPECT_TRUE(SameBytes(rec->in, m.stream.substr(0, rec->in.size())));
                    cut[!first][it->second] = rec->in;
                } else {
                    EXPECT_TRUE(SameBytes(rec->in, m.stream));
                }
                EXPECT_TRUE(rec->sawEnd && !rec->sawReset) << "its connection did not end in order";
                if (first) {
                    EXPECT_TRUE(SameBytes(m.got, rec->out)) << "what the client got of server 1";
                }
            }
            // A stream cut by a stop may not have reached the servers at all,
            // its connects still under way, on a slow machine.
            for (size_t i = 0; i < found.size(); i++) {
                EXPECT_EQ(found[i], crowd.members[i].cutByStop && found[i] == 0 ? 0 : 1)
                    << "connections carrying the stream of the client of port " << crowd.members[i].port;
            }
        }
        for (size_t i = 0; i < crowd.members.size(); i++) {
            const Member& m = crowd.members[i];
            EXPECT_TRUE(m.orderly && !m.reset) << "the client of port " << m.port << " saw no orderly end";
            if (m.cutByStop) {
                EXPECT_TRUE(SameBytes(cut[0][i], cut[1][i]))
                    << "server 1 and server 2 of the client of port " << m.port << " got different parts of its stream";
            }
        }
    }

    std::unique_ptr<ScriptedServer> s1, s2;
    std::vector<std::string> lines;
};

// ---- crowds

struct CrowdCase {
    const char* name;
    int sessions;
};

class Exchange : public Many, public ::testing::WithParamInterface<CrowdCase> {};

// Every client sends its own random stream while server 1 sends its
// greeting and answers; none ends its side before all are accepted, so all
// are live at once. Then they end, and each connection carried exactly its
// own bytes.
TEST_P(Exchange, AllLiveAtOnceEachSessionCarriesExactlyItsOwnBytes)
{
    const CrowdCase& c = GetParam();
    std::mt19937 rng((uint32_t)c.sessions);
    StartScripted();
    for (int i = 0; i < c.sessions; i++) {
        ServerPlan p;
        p.name = "greets and answers";
        p.greeting = Between(rng, 1, Bytes(64 << 10));
        p.answer = Between(rng, 1, 512);
        s1->Plan(p);
    }
    ASSERT_NO_FATAL_FAILURE(LaunchWith(c.sessions));

    Crowd crowd(srvport, Ticker());
    for (int i = 0; i < c.sessions; i++)
        crowd.Add(PatternBytes(Between(rng, Bytes(16 << 10), Bytes(128 << 10)), 1000u + (uint32_t)i, 0, 127), false);
    ASSERT_TRUE(crowd.WaitConnected(Wait(Ms(10000))));
    const std::vector<std::string> accepted = AcceptedLines(crowd);
    auto allLive = [&] {
        return crowd.AllSent() &&
               std::all_of(accepted.begin(), accepted.end(), [&](const std::string& l) { return Count(l) > 0; });
    };
    ASSERT_TRUE(crowd.Run(Wait(Ms(30000)), allLive)) << "not all sessions were live at once\n" << program.Transcript();
    for (Member& m : crowd.members) m.endsSending = true;
    ASSERT_TRUE(crowd.RunToEnd(Wait(Ms(30000)))) << program.Transcript();

    ExpectExact(crowd);
    EXPECT_TRUE(AwaitLines(EndLines(crowd), Wait(Ms(5000))));
    Gather(Ms(200));
    ExpectPlainSessions(crowd);
}

// 32 sessions run in every lane, wine's too; 200 where the program runs at full speed.
INSTANTIATE_TEST_SUITE_P(Many, Exchange,
                         ::testing::Values(CrowdCase{"ThirtyTwo", 32}, CrowdCase{"TwoHundredCrowd", 200}),
                         CaseName<CrowdCase>);

// ---- a stalled or streaming session beside busy ones

// A client that sends as fast as the program takes, on a thread of its own,
// until told to stop; then it ends its side and reads to the end.
class Streamer {
public:
    explicit Streamer(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        socklen_t len = sizeof(a);
        if (connect(fd_, (sockaddr*)&a, sizeof(a)) != 0 || getsockname(fd_, (sockaddr*)&a, &len) != 0) return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Streamer()
    {
        Stop();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    size_t sent() const { return sent_; }
    // Whether the program then ended the stream in order.
    bool Stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return orderly_;
    }

private:
    void Run()
    {
        const std::string chunk = PatternBytes(1 << 20, 13, 0, 127);
        while (!stop_) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent_ += (size_t)n;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        }
        shutdown(fd_, SHUT_WR);
        const auto deadline = Clock::now() + Wait(Ms(10000));
        char buf[65536];
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t r = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (r == 0) orderly_ = true;
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    bool orderly_ = false;
    std::thread thread_;
};

enum class Neighbour { StopsReading, Server1NeverReads, Streams };

struct BesideCase {
    const char* name;
    Neighbour neighbour;
};

class Beside : public Many, public ::testing::WithParamInterface<BesideCase> {};

int BusySessions() { return UnderLauncher() ? 16 : 100; }

// One session stalls with every buffer on its way full, or streams as fast
// as it can; meanwhile the busy sessions all complete with exact bytes, and
// a client's 200 round trips take nowhere near the stalled one's 10-second
// bound.
TEST_P(Beside, AStalledOrStreamingSessionBusySessionsAndRoundTripsGoOn)
{
    const Neighbour neighbour = GetParam().neighbour;
    std::mt19937 rng((uint32_t)neighbour + 7);
    StartScripted();
    ServerPlan first;
    if (neighbour == Neighbour::StopsReading) {
        first.name = "floods";
        first.greeting = 64 << 20;  // beyond every buffer on its way
    } else if (neighbour == Neighbour::Server1NeverReads) {
        first.name = "never reads";
        first.stallAfter = 0;
    } else {
        first.name = "takes a stream";
        first.countsOnly = true;
        s2->Plan(first);
    }
    s1->Plan(first);
    ServerPlan busy;
    busy.name = "greets and answers";
    busy.greeting = 4096;
    busy.answer = 64;
    for (int i = 0; i <= BusySessions(); i++) s1->Plan(busy);
    ASSERT_NO_FATAL_FAILURE(LaunchWith(BusySessions() + 2));

    Crowd stalled(srvport, Ticker());
    std::unique_ptr<Streamer> streamer;
    uint16_t port = 0;
    if (neighbour == Neighbour::Streams) {
        streamer = std::make_unique<Streamer>(srvport);
        port = streamer->port();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(AwaitLines({AcceptedLine(port)}, Wait(Ms(5000))));
        const auto deadline = Clock::now() + Wait(Ms(10000));
        while (streamer->sent() < Bytes(64 << 20) && Clock::now() < deadline) Gather(Ms(20));
        ASSERT_GE(streamer->sent(), Bytes(64 << 20)) << "the stream never got going";
        printf("streamed %zu MiB before the busy sessions\n", streamer->sent() >> 20);
    } else {
        const bool stops = neighbour == Neighbour::StopsReading;
        Member& s = stalled.Add(stops ? "hello" : PatternBytes(64 << 20, 5, 0, 127), false);
        s.reads = !stops;
        port = s.port;
        ASSERT_TRUE(stalled.WaitConnected(Wait(Ms(5000))));
        ASSERT_TRUE(AwaitLines({AcceptedLine(port)}, Wait(Ms(5000))));
        // Stuck once nothing moves on its way for a while.
        const bool settled = WaitSettled(
            [&] {
                stalled.Pump(Ms(10));
                if (!stops) return s.sent;
                // What waits unread at the client.
                size_t unread = 0;
                for (const TcpEntry& e : TcpTable()) unread += e.local == s.port ? e.rxQueue : 0;
                return unread;
            },
            Wait(Ms(500)), Wait(Ms(8000)));
        ASSERT_TRUE(settled) << "the stalled session never filled its buffers";
        printf("stalled: the client sent %zu bytes, server 1 %zu\n", s.sent, s1->Record(0)->out.size());
    }
    const auto besideFrom = Clock::now();

    Crowd crowd(srvport, Ticker());
    for (int i = 0; i < BusySessions(); i++)
        crowd.Add(PatternBytes(Between(rng, 4 << 10, Bytes(64 << 10)), 2000u + (uint32_t)i, 0, 127));
    ASSERT_TRUE(crowd.WaitConnected(Wait(Ms(5000))));
    ASSERT_TRUE(crowd.RunToEnd(Wait(Ms(30000)))) << program.Transcript();
    ExpectExact(crowd, 1);
    EXPECT_TRUE(AwaitLines(EndLines(crowd), Wait(Ms(5000))));
    ExpectPlainSessions(crowd, true);

    Client trips(srvport);
    ASSERT_TRUE(trips.connected());
    ASSERT_TRUE(AwaitLines({AcceptedLine(trips.localPort())}, Wait(Ms(5000))));
    std::string got = trips.Recv(busy.greeting);
    ASSERT_EQ(got.size(), busy.greeting);
    const std::string requests = PatternBytes(200, 9, 0, 127);
    const size_t streamedBefore = streamer ? streamer->sent() : 0;
    const auto start = Clock::now();
    for (char request : requests) {
        ASSERT_TRUE(trips.Send(std::string(1, request)));
        std::string answer = trips.Recv(busy.answer);
        ASSERT_EQ(answer.size(), busy.answer) << "a round trip went unanswered";
        got += answer;
    }
    const auto took = Clock::now() - start;
    EXPECT_LT(took, Wait(Ms(10000))) << "200 round trips took " << std::chrono::duration_cast<Ms>(took).count()
                                     << " ms";
    // Beside it indeed: the stalled session has not reached its bound yet,
    // the stream went on meanwhile.
    Gather();
    for (const std::string& line : lines) {
        bool accepted = false;
        EXPECT_FALSE(SessionOf(line, &accepted) == port && !accepted && line != Prefixed(port, kDroppedLine))
            << "the neighbour's session ended before the round trips did: \"" << line << "\"";
    }
    if (streamer) {
        EXPECT_GT(streamer->sent(), streamedBefore) << "the stream stood still during the round trips";
    } else {
        EXPECT_LT(Clock::now() - besideFrom, kProgress);
    }

    trips.EndSending();
    Client::Ending end = trips.ReadToEnd(Wait(Ms(5000)));
    EXPECT_TRUE(end.orderly);
    got += end.bytes;
    const size_t last = s1->Connections() - 1;
    ASSERT_TRUE(s1->WaitSettled(last, Wait(Ms(5000))));
    EXPECT_TRUE(SameBytes(s1->Record(last)->in, requests));
    EXPECT_TRUE(SameBytes(got, s1->Record(last)->out));

    if (streamer) {
        EXPECT_TRUE(streamer->Stop()) << "the stream was not ended in order";
        ASSERT_TRUE(s1->WaitSettled(0, Wait(Ms(10000))));
        EXPECT_EQ(s1->Record(0)->counted, streamer->sent()) << "server 1 did not get the whole stream";
        Gather(Ms(200));
        if (Count(Prefixed(port, kDroppedLine)) == 0) {
            ASSERT_TRUE(s2->WaitSettled(0, Wait(Ms(10000))));
            EXPECT_EQ(s2->Record(0)->counted, streamer->sent()) << "server 2 kept but did not get the whole stream";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Many, Beside,
                         ::testing::Values(BesideCase{"ClientThatStopsReading", Neighbour::StopsReading},
                                           BesideCase{"Server1ThatNeverReads", Neighbour::Server1NeverReads},
                                           BesideCase{"ClientStreamingAtFullSpeed", Neighbour::Streams}),
                         CaseName<BesideCase>);

// ---- the limit

// A third client waits in the backlog, unanswered, while two are live; the
// end of one lets it in, and it is served like any other.
TEST_F(Many, ClientBeyondTheLimitWaitsUntilASessionEnds)
{
    Behaviour echo;
    echo.echo = true;
    StartServers(echo);
    config.maxclients = 2;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client a = Connect();
    Client b = Connect();
    ASSERT_TRUE(a.Send("a1"));
    ASSERT_TRUE(b.Send("b1"));
    EXPECT_EQ(a.Recv(2), "a1");
    EXPECT_EQ(b.Recv(2), "b1");

    Client third(srvport);
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.Send("c1"));
    EXPECT_TRUE(program.ExpectQuiet(Ms(500)));
    EXPECT_EQ(third.RecvFor(Ms(10)), "");
    EXPECT_EQ(server1->Connections(), 2u);
    // The two live ones go on meanwhile.
    ASSERT_TRUE(b.Send("b2"));
    EXPECT_EQ(b.Recv(2), "b2");

    a.Close();
    EXPECT_TRUE(program.ExpectLines({Prefixed(a.localPort(), kErrorLine), AcceptedLine(third.localPort())}));
    EXPECT_EQ(third.Recv(2), "c1");
    ASSERT_TRUE(third.Send("c2"));
    EXPECT_EQ(third.Recv(2), "c2");
    third.EndSending();
    EXPECT_TRUE(third.ReadToEnd(Wait(Ms(5000))).orderly);
    EXPECT_TRUE(program.ExpectLine(Prefixed(third.localPort(), kErrorLine)));
    b.Close();
    EXPECT_TRUE(program.ExpectLine(Prefixed(b.localPort(), kErrorLine)));

    ASSERT_TRUE(server2->WaitReceived(2, 4, Wait(Ms(5000))));
    EXPECT_EQ(server1->Received(0), "a1");
    EXPECT_EQ(server1->Received(1), "b1b2");
    EXPECT_EQ(server1->Received(2), "c1c2");
    EXPECT_EQ(server2->Received(2), "c1c2");
}

// The limit written as 1 is the default's behaviour: one client at a time,
// lines without prefixes.
TEST_F(Many, LimitOf1ServesOneClientAtATimeWithPlainLines)
{
    Behaviour echo;
    echo.echo = true;
    StartServers(echo);
    config.maxclients = 1;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client first = Connect();
    ASSERT_TRUE(first.Send("a1"));
    EXPECT_EQ(first.Recv(2), "a1");
    Client second(srvport);
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(second.Send("b1"));
    EXPECT_TRUE(program.ExpectQuiet(Ms(300)));
    EXPECT_EQ(server1->Connections(), 1u);
    first.Close();
    EXPECT_TRUE(program.ExpectLines({kErrorLine, AcceptedLine(second.localPort())}));
    EXPECT_EQ(second.Recv(2), "b1");
    second.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
}

// ---- prefixes

// Two sessions whose events interleave: the first's server 2 goes away, the
// second ends, then the first. Each line names its own session.
TEST_F(Many, EachSessionsLinesCarryItsOwnPrefixWhenTheyInterleave)
{
    Behaviour echo;
    echo.echo = true;
    Behaviour resets;
    resets.fault = Behaviour::Fault::ResetAfter;
    resets.resetAfter = 1;
    resets.faultyConnections = 1;
    StartServers(echo, resets);
    config.maxclients = 2;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client a = Connect();
    Client b = Connect();
    ASSERT_TRUE(server2->WaitConnections(2, Wait(Ms(5000))));

    ASSERT_TRUE(a.Send("x"));
    EXPECT_EQ(a.Recv(1), "x");
    ASSERT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    // The next bytes can never reach that server 2.
    ASSERT_TRUE(a.Send("yz"));
    EXPECT_EQ(a.Recv(2), "yz");
    std::vector<std::string> before;
    EXPECT_TRUE(program.WaitLine(Prefixed(a.localPort(), kDroppedLine), Wait(Ms(5000)), &before));
    for (const std::string& line : before) {
        EXPECT_EQ(line, Prefixed(a.localPort(), kSendFailed)) << "before the drop of the first session's server 2";
    }

    ASSERT_TRUE(b.Send("b"));
    EXPECT_EQ(b.Recv(1), "b");
    b.Close();
    EXPECT_TRUE(program.ExpectLine(Prefixed(b.localPort(), kErrorLine)));
    ASSERT_TRUE(a.Send("w"));
    EXPECT_EQ(a.Recv(1), "w");
    a.Close();
    EXPECT_TRUE(program.ExpectLine(Prefixed(a.localPort(), kErrorLine)));
    EXPECT_TRUE(program.ExpectQuiet(Ms(300)));
    ASSERT_TRUE(server2->WaitClosed(1, Wait(Ms(5000))));
    EXPECT_EQ(server2->Received(1), "b");
    EXPECT_EQ(server1->Received(0), "xyzw");
}

// ---- descriptors

struct ShortCase {
    const char* name;
    bool atStart;  // else lowered from outside while the program runs
    bool spy;      // each session needs its spy file too
};

class OutOfDescriptors : public Many, public ::testing::WithParamInterface<ShortCase> {
protected:
    void SetUp() override
    {
        if (UnderLauncher()) GTEST_SKIP() << "the limit would be the launcher's";
    }
};

// Only a few sessions fit: the others wait in the backlog, the program says
// so once and spends no processor time on them, and each is served in its
// turn as an earlier session ends, none accepted only to be dropped.
TEST_P(OutOfDescriptors, ClientsBeyondWaitWithOneLineAndAreServedInTurn)
{
    const ShortCase& c = GetParam();
    Behaviour echo;
    echo.echo = true;
    // Each ended session lingers in the background with its server 2, whose
    // descriptor a new client may need.
    Behaviour keeps;
    keeps.atPeerEnd = Behaviour::AtPeerEnd::KeepOpen;
    StartServers(echo, keeps);
    config.enablespy = c.spy;
    config.charmode = 1;
    // A soft limit that fits no session: the program raises it to the hard one.
    if (c.atStart) program.LimitDescriptors(8, 24);
    ASSERT_NO_FATAL_FAILURE(LaunchWith(64));
    if (!c.atStart) {
        // One session first, so that the limit in force is read again, not kept from then.
        const int idle = CountFds(program.pid());
        Client early = Connect();
        ASSERT_TRUE(early.Send("x"));
        EXPECT_EQ(early.Recv(1), "x");
        early.Close();
        ASSERT_TRUE(program.ExpectLine(Prefixed(early.localPort(), kErrorLine)));
        ASSERT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
        ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
        const rlim_t limit = (rlim_t)idle + 13 + 1;  // the early session's server 2 may linger
        const rlimit lowered{limit, limit};
        ASSERT_EQ(prlimit(program.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << strerror(errno);
    }

    const size_t kClients = 10;
    auto hello = [](size_t i) { return "c" + std::to_string(i) + ";"; };
    Crowd crowd(srvport, Ticker());
    for (size_t i = 0; i < kClients; i++) crowd.Add(hello(i), false);
    ASSERT_TRUE(crowd.WaitConnected(Wait(Ms(5000))));
    ASSERT_TRUE(crowd.Run(Wait(Ms(5000)), [&] { return crowd.AllSent(); }));
    ASSERT_TRUE(AwaitLines({kPauseLine}, Wait(Ms(5000))));
    // Paused: no spin, no more accepts, no repeat of the line.
    const double cpu = CpuSeconds(program.pid());
    crowd.Pump(Ms(2000));
    EXPECT_LT(CpuSeconds(program.pid()) - cpu, 0.3) << "the program spun while out of descriptors";
    ASSERT_TRUE(program.Running()) << program.Transcript();
    size_t live = 0;
    while (live < kClients && Count(AcceptedLine(crowd.members[live].port)) == 1) live++;
    printf("%zu sessions fit, %d descriptors open\n", live, CountFds(program.pid()));
    ASSERT_GE(live, 1u) << "no session fit\n" << program.Transcript();
    ASSERT_LT(live, kClients) << "every client fit: the limit did not bind\n" << program.Transcript();
    EXPECT_EQ(lines.size(), live + 1) << "only the fitting clients' Accepted lines and the pause line\n"
                                      << program.Transcript();
    EXPECT_EQ(Count(kPauseLine), 1u);
    auto echoed = [&](size_t i, const std::string& want) {
        const Member& m = crowd.members[i];
        return crowd.Run(Wait(Ms(5000)), [&] { return m.got.size() >= want.size() || m.Over(); }) && m.got == want;
    };
    for (size_t i = 0; i < live; i++) EXPECT_TRUE(echoed(i, hello(i))) << "client " << i;
    for (size_t i = live; i < kClients; i++) {
        EXPECT_TRUE(crowd.members[i].got.empty() && !crowd.members[i].Over()) << "waiting client " << i;
    }

    // Each end lets the next one in at once: a session whose server 2 still
    // ends in the background gives way rather than hold it up.
    for (size_t next = live; next < kClients; next++) {
        SCOPED_TRACE("client " + std::to_string(next));
        Member& ending = crowd.members[next - live];
        Member& let = crowd.members[next];
        lines.clear();
        crowd.Leave(ending);
        const auto ended = Clock::now();
        ASSERT_TRUE(AwaitLines({Prefixed(ending.port, kErrorLine), AcceptedLine(let.port)}, Wait(Ms(5000))));
        EXPECT_LT(Clock::now() - ended, Wait(Ms(3000))) << "waited for a background end";
        EXPECT_TRUE(echoed(next, hello(next)));
        let.stream += "more";
        EXPECT_TRUE(echoed(next, hello(next) + "more"));
        crowd.Pump(Ms(100));
        EXPECT_LE(Count(kPauseLine), 1u);
        for (const std::string& line : lines) {
            bool accepted = false;
            uint16_t port = SessionOf(line, &accepted);
            // The ended session's server 2 may have given way: its drop line, and nothing else.
            bool allowed =
                line == kPauseLine || port == let.port ||
                (port == ending.port && (line == Prefixed(port, kErrorLine) || line == Prefixed(port, kDroppedLine)));
            EXPECT_TRUE(allowed) << "unexpected \"" << line << "\"";
        }
    }
    for (size_t i = kClients - live; i < kClients; i++) crowd.members[i].endsSending = true;
    ASSERT_TRUE(crowd.RunToEnd(Wait(Ms(5000))));
    for (size_t i = kClients - live; i < kClients; i++) {
        EXPECT_TRUE(crowd.members[i].orderly) << "client " << i;
    }
    const size_t early = c.atStart ? 0 : 1;
    ASSERT_TRUE(server1->WaitConnections(early + kClients, Wait(Ms(5000))));
    for (size_t i = 0; i < kClients; i++) {
        EXPECT_EQ(server1->Received(early + i).substr(0, hello(i).size()), hello(i)) << "client " << i;
    }
    if (c.spy) {
        EXPECT_EQ(dir.List("spy_").size(), early + kClients);
    }
}

INSTANTIATE_TEST_SUITE_P(Many, OutOfDescriptors,
                         ::testing::Values(ShortCase{"HardLimitAtStart", true, false},
                                           ShortCase{"HardLimitAtStartWithSpyFiles", true, true},
                                           ShortCase{"LimitLoweredWhileRunning", false, false}),
                         CaseName<ShortCase>);

// Whether the program holds the socket from local to remote, from the kernel's table.
bool ProgramHolds(uint16_t local, uint16_t remote)
{
    for (const TcpEntry& e : TcpTable()) {
        if (e.local == local && e.remote == remote && e.inode != "0") return true;
    }
    return false;
}

// Room for three live sessions and one ending session's server 2, which
// keeps its side open: of two ending sessions, the older gives way to a new
// client, the younger keeps its server 2.
TEST_F(Many, EndingSessionsGiveWayToANewClientOldestFirst)
{
    if (UnderLauncher()) GTEST_SKIP() << "the limit would be the launcher's";
    Behaviour echo;
    echo.echo = true;
    Behaviour keeps;
    keeps.atPeerEnd = Behaviour::AtPeerEnd::KeepOpen;
    StartServers(echo, keeps);
    ASSERT_NO_FATAL_FAILURE(LaunchWith(3));
    const rlim_t limit = (rlim_t)CountFds(program.pid()) + 3 * 3 + 1;
    const rlimit lowered{limit, limit};
    ASSERT_EQ(prlimit(program.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << strerror(errno);

    Crowd crowd(srvport, Ticker());
    auto join = [&](size_t i) {
        Member& m = crowd.Add("c" + std::to_string(i) + ";", false);
        ASSERT_TRUE(AwaitLines({AcceptedLine(m.port)}, Wait(Ms(5000)))) << "client " << i;
        EXPECT_TRUE(crowd.Run(Wait(Ms(5000)), [&] { return m.got == m.stream; })) << "client " << i;
    };
    // Ends a session and waits until it holds nothing but its server 2.
    auto leave = [&](size_t i) {
        Member& m = crowd.members[i];
        crowd.Leave(m);
        ASSERT_TRUE(AwaitLines({Prefixed(m.port, kErrorLine)}, Wait(Ms(5000)))) << "client " << i;
        const auto deadline = Clock::now() + Wait(Ms(5000));
        while ((ProgramHolds(srvport, m.port) || ProgramHolds(server1->ProgramPort(i), server1->port())) &&
               Clock::now() < deadline)
            crowd.Pump(Ms(20));
        ASSERT_FALSE(ProgramHolds(srvport, m.port)) << "client " << i;
        ASSERT_FALSE(ProgramHolds(server1->ProgramPort(i), server1->port())) << "client " << i;
        ASSERT_TRUE(ProgramHolds(server2->ProgramPort(i), server2->port())) << "client " << i;
    };
    for (size_t i = 0; i < 3; i++) ASSERT_NO_FATAL_FAILURE(join(i));
    ASSERT_NO_FATAL_FAILURE(leave(0));
    ASSERT_NO_FATAL_FAILURE(join(3));
    ASSERT_NO_FATAL_FAILURE(leave(1));
    ASSERT_NO_FATAL_FAILURE(join(4));
    EXPECT_FALSE(ProgramHolds(server2->ProgramPort(0), server2->port()))
        << "the oldest ending session kept its server 2";
    EXPECT_TRUE(ProgramHolds(server2->ProgramPort(1), server2->port())) << "a younger ending session gave way first";
    EXPECT_EQ(Count(kPauseLine), 0u) << program.Transcript();
}

// ---- a stop

int StoppedSessions() { return UnderLauncher() ? 16 : 100; }

// Every session is live when the stop comes, its stream on its way to a
// server 1 that reads only after a while; two are mid-transfer, more than
// the buffers on their way hold. Each server 1 gets all that server 2 got,
// every client sees its stream ended in order, and the program ends by the
// signal within its bound, holding no socket.
TEST_F(Many, StopEndsAHundredLiveSessionsInOrder)
{
    const int sig = StopReaches(SIGTERM) ? SIGTERM : SIGINT;
    StartScripted();
    ServerPlan p;
    p.name = "greets, then busy for a while";
    p.greeting = 2048;
    p.busy = Ms(1000);
    for (int i = 0; i < StoppedSessions(); i++) s1->Plan(p);
    ASSERT_NO_FATAL_FAILURE(LaunchWith(StoppedSessions()));

    const int kMidTransfer = 2;
    Crowd crowd(srvport, Ticker());
    size_t total = 0;  // of the sessions whose streams are taken whole
    for (int i = 0; i < StoppedSessions(); i++) {
        const size_t size = i < kMidTransfer ? Bytes(32 << 20) : 32 << 10;
        Member& m = crowd.Add(PatternBytes(size, 3000u + (uint32_t)i, 0, 127), false);
        m.cutByStop = i < kMidTransfer;
        if (!m.cutByStop) total += size;
    }
    ASSERT_TRUE(crowd.WaitConnected(Wait(Ms(5000))));
    auto held = [&](ScriptedServer& s) {
        size_t n = 0;
        for (size_t i = 0; i < s.Connections(); i++) n += s.BytesIn(i);
        return n;
    };
    // Server 2 holding every whole stream: the program took them, and no
    // such client's byte waits unread when it closes.
    auto ready = [&] {
        for (size_t i = kMidTransfer; i < crowd.members.size(); i++) {
            const Member& m = crowd.members[i];
            if (m.sent < m.stream.size() || m.got.size() < p.greeting) return false;
        }
        return held(*s2) >= total;
    };
    ASSERT_TRUE(crowd.Run(Wait(Ms(20000)), ready)) << program.Transcript();
    ASSERT_TRUE(AwaitLines(AcceptedLines(crowd), Wait(Ms(5000))));
    if (!UnderLauncher()) {
        ASSERT_LT(held(*s1), total) << "too slow: server 1 read everything before the stop";
    }

    for (int i = 0; i < kMidTransfer; i++) {
        EXPECT_LT(crowd.members[i].sent, crowd.members[i].stream.size()) << "not mid-transfer at the stop";
    }
    const auto stopped = Clock::now();
    ASSERT_EQ(kill(program.pid(), sig), 0);
    EXPECT_TRUE(crowd.RunToEnd(StopBound()));
    EXPECT_TRUE(program.EndsByStop(sig, StopBound()));
    EXPECT_LE(Clock::now() - stopped, StopBound());
    ExpectExact(crowd);
    const auto deadline = Clock::now() + Wait(Ms(2000));
    while ((HeldSocketsTo(s1->port()) > 0 || HeldSocketsTo(s2->port()) > 0) && Clock::now() < deadline)
        std::this_thread::sleep_for(Ms(20));
    EXPECT_EQ(HeldSocketsTo(s1->port()), 0) << "sockets to server 1 outlived the program";
    EXPECT_EQ(HeldSocketsTo(s2->port()), 0) << "sockets to server 2 outlived the program";
    EXPECT_EQ(CountTcpState(srvport, "0A"), 0) << "still listening";
}

// ---- idle sessions

// A thousand clients connected that send nothing cost little memory and no
// processor time, and a client beside them is answered at once.
TEST_F(Many, CrowdOfAThousandIdleSessionsHoldsLittleAndSlowsNoOther)
{
    const size_t kIdle = 1000;
    StartScripted();
    ServerPlan p;
    p.name = "answers";
    p.answer = 64;
    for (size_t i = 0; i <= kIdle; i++) s1->Plan(p);
    ASSERT_NO_FATAL_FAILURE(LaunchWith(1024));

    Crowd crowd(srvport, Ticker());
    for (size_t i = 0; i < kIdle; i++) crowd.Add("", false);
    ASSERT_TRUE(crowd.WaitConnected(Wait(Ms(10000))));
    ASSERT_TRUE(AwaitLines(AcceptedLines(crowd), Wait(Ms(20000))));
    ASSERT_TRUE(crowd.Run(Wait(Ms(20000)), [&] { return s1->Connections() == kIdle && s2->Connections() == kIdle; }))
        << s1->Connections() << " and " << s2->Connections() << " connections to the servers";
    crowd.Pump(Ms(500));

    const double cpu = CpuSeconds(program.pid());
    crowd.Pump(Ms(3000));
    EXPECT_LT(CpuSeconds(program.pid()) - cpu, 0.3) << "idle sessions used processor time";
#ifndef GORVANE_E2E_SANITIZED
    if (!UnderLauncher()) {
        const long kb = ResidentKb(program.pid());
        printf("VmRSS %ld kB with %zu idle sessions\n", kb, kIdle);
        EXPECT_LT(kb, 48L << 10) << "resident size with " << kIdle << " idle sessions";
    }
#endif

    Client trips(srvport);
    ASSERT_TRUE(trips.connected());
    ASSERT_TRUE(AwaitLines({AcceptedLine(trips.localPort())}, Wait(Ms(5000))));
    const std::string requests = PatternBytes(20, 11, 0, 127);
    std::string got;
    const auto start = Clock::now();
    for (char request : requests) {
        ASSERT_TRUE(trips.Send(std::string(1, request)));
        std::string answer = trips.Recv(p.answer, Wait(Ms(2000)));
        ASSERT_EQ(answer.size(), p.answer) << "a round trip went unanswered";
        got += answer;
    }
    EXPECT_LT(Clock::now() - start, Wait(Ms(5000)));
    EXPECT_TRUE(SameBytes(s1->Record(kIdle)->in, requests));
    EXPECT_TRUE(SameBytes(got, s1->Record(kIdle)->out));

    crowd.Pump(Ms(100));
    size_t lost = 0;
    for (const Member& m : crowd.members) lost += m.Over() || !m.got.empty();
    EXPECT_EQ(lost, 0u) << "idle clients that got bytes or lost their connection";
    EXPECT_EQ(lines.size(), kIdle + 1) << "lines beyond the Accepted ones";
}

}  // namespace
}  // namespace e2e
