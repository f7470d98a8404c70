// Sessions in a row, each with peers drawn from a table of behaviours, and
// now and then a stop at a random moment; each session is checked against
// what must hold whatever its peers did. It runs for GORVANE_RANDOM_SECONDS
// (skipped without it) and prints its seed; GORVANE_SEED replays the draws.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <random>
#include <set>

#include "peers.h"

namespace e2e {
namespace {

const Ms kStop(2000);       // everything is over this long after a stop
const Ms kSlack(2000);      // a loaded machine's scheduling, the watch's sampling
const Ms kLook(1000);       // how often the program looks at what a peer took
const Ms kClientLimit(45000);
const char kDropped[] = "Server 2 dropped.";
const char kSendFailed[] = "send() failed.";

using Rng = std::mt19937;

// Both ends are included, and lo must not exceed hi. The standard fixes the generator's numbers
// but not how a distribution uses them, so a seed replays the same draws only with the same
// standard library.
size_t Between(Rng& rng, size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); }
// The bounds pass through size_t, so they must not be negative.
Ms MsBetween(Rng& rng, int lo, int hi) { return Ms(Between(rng, (size_t)lo, (size_t)hi)); }

// One line of a behaviour table. A weight counts relative to the table's total, and fill is a
// plain function pointer, so a lambda used here cannot capture anything.
template <typename Plan>
struct Row {
    const char* name;
    int weight;
    void (*fill)(Rng&, Plan&);
};

// Draws a row in proportion to its weight, then lets the row fill a default plan. Changing a
// table's order, its weights or the number of draws in a fill changes what an old seed replays.
template <typename Plan, size_t N>
Plan Pick(Rng& rng, const Row<Plan> (&rows)[N])
{
    int total = 0;
    for (const auto& r : rows) total += r.weight;
    // The top is total - 1, so the walk below ends inside the table. With kServer1s (total 33) a
    // draw of 13 loses 8 and then 4, leaving 1, which is below the third weight 6: "answers". The
    // weights must add up to at least 1, or the bound wraps round.
    int x = (int)Between(rng, 0, (size_t)total - 1);
    size_t i = 0;
    while (x >= rows[i].weight) x -= rows[i++].weight;
    Plan p;
    p.name = rows[i].name;
    rows[i].fill(rng, p);
    return p;
}

// One stream in ten is empty, one in ten has 256 KiB to 2 MiB, four in ten have at most 2 KiB and
// four in ten lie between 2 KiB and 256 KiB.
size_t StreamSize(Rng& rng)
{
    switch (Between(rng, 0, 9)) {
    case 0:
        return 0;
    case 1:
        return Between(rng, 256 << 10, 2 << 20);
    case 2:
    case 3:
    case 4:
    case 5:
        return Between(rng, 1, 2048);
    default:
        return Between(rng, 2048, 256 << 10);
    }
}

using End = ClientPlan::End;
const Row<ClientPlan> kClients[] = {
    {"half-closes", 12, [](Rng& rng, ClientPlan& p) { p.bytes = StreamSize(rng); }},
    {"sends slowly", 4,
     [](Rng& rng, ClientPlan& p) {
         p.bytes = Between(rng, 1, 64 << 10);
         p.piece = std::max<size_t>(1, p.bytes / Between(rng, 2, 20));
         p.gap = MsBetween(rng, 5, 50);
     }},
    {"reads slowly", 4,
     [](Rng& rng, ClientPlan& p) {
         p.bytes = StreamSize(rng);
         p.readRate = Between(rng, 64 << 10, 1 << 20);
     }},
    {"closes at once", 2, [](Rng&, ClientPlan& p) { p.end = End::Close; }},
    {"sends and closes", 4,
     [](Rng& rng, ClientPlan& p) {
         p.bytes = StreamSize(rng);
         p.end = End::Close;
     }},
    {"sends and resets", 4,
     [](Rng& rng, ClientPlan& p) {
         p.bytes = StreamSize(rng);
         p.end = End::Reset;
     }},
    {"stops reading", 1,
     [](Rng& rng, ClientPlan& p) {
         p.bytes = Between(rng, 0, 4096);
         p.end = End::StopsReading;
     }},
    // Its reset throws away what its kernel had not sent yet.
    {"resets mid-upload", 3,
     [](Rng& rng, ClientPlan& p) {
         p.bytes = Between(rng, 256 << 10, 4 << 20);
         p.end = End::Reset;
     }},
    {"resets mid-download", 2,
     [](Rng& rng, ClientPlan& p) {
         p.bytes = Between(rng, 0, 2048);
         p.readRate = Between(rng, 0, 1) ? Between(rng, 256 << 10, 2 << 20) : 0;
         p.resetAfterGot = Between(rng, 1, 512 << 10);
     }},
    // Takes a little at a time for longer than the bound.
    {"reads slowly and steadily", 1,
     [](Rng& rng, ClientPlan& p) {
         p.bytes = Between(rng, 0, 2048);
         p.readRate = Between(rng, 32 << 10, 64 << 10);
     }},
};

// Both servers' misbehaviours.
void ClosesEarly(Rng& rng, ServerPlan& p) { p.quitAfter = Between(rng, 0, 4096); }
void ResetsEarly(Rng& rng, ServerPlan& p)
{
    p.quitAfter = Between(rng, 0, 4096);
    p.quitByReset = true;
}
void Stalls(Rng& rng, ServerPlan& p) { p.stallAfter = Between(rng, 0, 64 << 10); }
void EndsAtOnce(Rng&, ServerPlan& p) { p.endsAtOnce = true; }
void KeepsOpen(Rng&, ServerPlan& p) { p.keepsOpen = true; }
void ReadsSlowly(Rng& rng, ServerPlan& p) { p.readRate = Between(rng, 1 << 20, 4 << 20); }
void ResetsMidUpload(Rng& rng, ServerPlan& p)
{
    p.quitAfter = Between(rng, 16 << 10, 1 << 20);
    p.quitByReset = true;
}
void Greets(Rng& rng, ServerPlan& p) { p.greeting = Between(rng, 1, 4096); }
void Nothing(Rng&, ServerPlan&) {}

const Row<ServerPlan> kServer1s[] = {
    {"sink", 8, Nothing},
    {"greets", 4, Greets},
    {"answers", 6, [](Rng& rng, ServerPlan& p) { p.answer = Between(rng, 1, 64); }},
    {"answers the end", 4,
     [](Rng& rng, ServerPlan& p) {
         p.lastWords = Between(rng, 1, 64 << 10);
         p.lastWordsAfter = MsBetween(rng, 0, 1500);
     }},
    {"busy at first", 2, [](Rng& rng, ServerPlan& p) { p.busy = MsBetween(rng, 200, 1500); }},
    {"reads slowly", 2, ReadsSlowly},
    {"keeps its side open", 1, KeepsOpen},
    {"closes early", 2, ClosesEarly},
    {"resets early", 2, ResetsEarly},
    {"stalls", 1, Stalls},
    {"ends its side at once", 1, EndsAtOnce},
    {"resets mid-upload", 2, ResetsMidUpload},
    {"resets mid-answer", 2,
     [](Rng& rng, ServerPlan& p) {
         p.greeting = Between(rng, 512 << 10, 4 << 20);
         p.quitAfterSent = Between(rng, 64 << 10, p.greeting);
         p.quitByReset = true;
     }},
};

const Row<ServerPlan> kServer2s[] = {
    {"sink", 8, Nothing},
    {"answers", 6, [](Rng& rng, ServerPlan& p) { p.answer = Between(rng, 1, 256); }},
    {"greets", 2, Greets},
    {"busy", 4, [](Rng& rng, ServerPlan& p) { p.busy = MsBetween(rng, 500, 3000); }},
    {"reads slowly", 2, ReadsSlowly},
    {"keeps its side open", 4, KeepsOpen},
    {"closes early", 2, ClosesEarly},
    {"resets early", 2, ResetsEarly},
    {"stalls", 1, Stalls},
    {"ends its side at once", 2, EndsAtOnce},
    {"resets mid-upload", 2, ResetsMidUpload},
    {"trickles", 2, [](Rng& rng, ServerPlan& p) { p.readRate = Between(rng, 64 << 10, 256 << 10); }},
};

// The first group is drawn before the session runs; the second is filled in by RunSession, and the
// spy text by RunEpoch.
struct Session {
    // Used in messages only; the checks go by the index within the current run of the program,
    // which starts again at 0.
    int number = 0;  // in the whole run
    uint32_t seed = 0;
    ClientPlan client;
    ServerPlan s1, s2;
    std::optional<Ms> stopAfter;

    uint16_t clientPort = 0;
    Clock::time_point start;
    bool accepted = false;
    // The time at which the test read the line, so a little after the program wrote it. Empty when
    // a stop ended the program first.
    std::optional<Clock::time_point> liveEnd;  // its "Error while ..." line
    ClientRecord rec;
    std::string spy;

    std::string Describe() const
    {
        std::string d = "session " + std::to_string(number) + ": client " + client.name + " (" +
                        std::to_string(client.bytes) + " bytes), server 1 " + s1.name + ", server 2 " + s2.name;
        if (stopAfter) d += ", stop after " + std::to_string(stopAfter->count()) + " ms";
        return d;
    }
};

Session Draw(Rng& rng, int number)
{
    Session s;
    s.number = number;
    s.seed = (uint32_t)rng();
    s.client = Pick(rng, kClients);
    s.s1 = Pick(rng, kServer1s);
    s.s2 = Pick(rng, kServer2s);
    if (Between(rng, 0, 15) == 0) s.stopAfter = MsBetween(rng, 0, 1500);
    // A client that stops reading is given plenty to read; a stalling
    // server, more than the buffers on the way hold.
    if (s.client.end == End::StopsReading) s.s1.greeting = 8 << 20;
    // A client resetting mid-download, or reading slowly for longer than
    // the bound, gets that much to read; a server resetting mid-upload, more
    // than it reads first.
    if (s.client.resetAfterGot != SIZE_MAX)
        s.s1.greeting = std::max(s.s1.greeting, s.client.resetAfterGot + Between(rng, 256 << 10, 4 << 20));
    // A slow steady reader gets what it reads in 8 to 13 s, and no more, so
    // that it is done well within the client's time limit.
    if (s.client.name == std::string("reads slowly and steadily")) {
        s.s1.greeting = s.client.readRate * Between(rng, 8, 13);
        s.s1.quitAfterSent = std::min(s.s1.quitAfterSent, s.s1.greeting);
    }
    for (const ServerPlan* p : {&s.s1, &s.s2}) {
        if (p->name != std::string("resets mid-upload") || s.client.bytes > p->quitAfter) continue;
        s.client.bytes = p->quitAfter + Between(rng, 1, 1 << 20);
        s.client.piece = 0;
    }
    if (s.s1.stallAfter != SIZE_MAX || s.s2.stallAfter != SIZE_MAX) {
        s.client.bytes = std::max<size_t>(s.client.bytes, 8 << 20);
        s.client.piece = 0;
        s.client.readRate = 0;
    }
    return s;
}

// Byte values below 128 come from the client, the others from server 1.
void Split(const std::string& spy, std::string* fromClient, std::string* fromServer1)
{
    // Where char is signed, bytes from 128 up are negative and would all count as the client's
    // without the cast. Order within each direction is kept, while how the two interleaved is
    // lost.
    for (char c : spy) ((unsigned char)c < 128 ? fromClient : fromServer1)->push_back(c);
}

::testing::AssertionResult IsPrefix(const std::string& part, const std::string& whole)
{
    // An empty part is a prefix of anything, so a peer that got nothing passes.
    if (part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0)
        return ::testing::AssertionSuccess();
    // The whole is cut to the part's length so that the message shows the first difference, not
    // merely that the part is shorter.
    return ::testing::AssertionFailure() << "not a prefix: " << SameBytes(part, whole.substr(0, part.size())).message();
}

// Positive when b is the later one. A negative result passes the upper bounds it is compared with,
// so events in the other order do not fail them.
Ms Since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration_cast<Ms>(b - a); }

// A client that reads to the program's end.
bool Reads(const ClientPlan& p) { return p.end == End::HalfClose && p.resetAfterGot == SIZE_MAX; }

// Whether the client or server 1 may fail, which resets the session's other peers.
bool MayFail(const Session& s)
{
    return !s.s1.WellBehaved() || !Reads(s.client) || s.rec.timedOut;
}

// Server 1's own end ends the live session, and what the client sends after it is thrown away.
bool Server1EndsFirst(const ServerPlan& p)
{
    return p.endsAtOnce || (!p.quitByReset && (p.quitAfter != SIZE_MAX || p.quitAfterSent != SIZE_MAX));
}

// What a session left behind, as the checks need it.
struct Outcome {
    // Empty when the program made no such connection, which Check accepts for the last session of
    // a run only.
    std::optional<ConnRecord> r1, r2;
    std::string fromClient, fromServer1;    // the spy file, split by direction
    Clock::time_point active;               // its last sign of life
    std::optional<Clock::time_point> held;  // the last time the program held one of its sockets
    // Comes from a sample of the watch, so it may be later than the real release. Without a live
    // end, or without a later sample, it stays empty and the session counts as cut.
    std::optional<Clock::time_point> gone;  // by then it held none
    bool cut = false;                       // by the stop, or by the cap on sessions ending at once
};

class RandomSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* seconds = getenv("GORVANE_RANDOM_SECONDS");
        // atoi gives 0 for text that is not a number, so such a value skips the test like a
        // missing one.
        if (seconds == nullptr || atoi(seconds) <= 0) GTEST_SKIP() << "runs only with GORVANE_RANDOM_SECONDS set";
        if (UnderLauncher()) GTEST_SKIP() << "its stops are POSIX signals, which reach the Linux program only";
        budget_ = std::chrono::seconds(atoi(seconds));
        const char* seed = getenv("GORVANE_SEED");
        seed_ = seed != nullptr ? (uint32_t)strtoul(seed, nullptr, 10) : std::random_device{}();
        printf("random sessions: seed %u (GORVANE_SEED=%u replays the draws)\n", seed_, seed_);
        // Flushed before anything runs, so the seed is seen even if the test process dies.
        fflush(stdout);
    }

    // One program and its two servers, up to a stop; false once a failure
    // makes going on pointless.
    bool RunEpoch(Rng& rng, Clock::time_point until);
    bool RunSession(Session& s, Program& program, uint16_t srvport);
    std::vector<Outcome> Outcomes(const ScriptedServer& s1, const ScriptedServer& s2, const SocketWatch& watch,
                                  uint16_t srvport);
    void Check(const Session& s, const Outcome& o, size_t k);
    void CheckCleanEnds(const Session& s, const Outcome& o);
    void CheckLines(const std::vector<Outcome>& outcomes);

    std::chrono::seconds budget_{0};
    uint32_t seed_ = 0;
    int sessions_ = 0;
    int epochs_ = 0;
    int cut_ = 0;
    // The current program's.
    std::vector<Session> sessions;
    std::vector<std::string> lines;
    std::optional<Clock::time_point> stopped;
    std::optional<Clock::time_point> exited;  // the program's end after the stop, as first seen
};

bool RandomSessions::RunSession(Session& s, Program& program, uint16_t srvport)
{
    ScriptedClient client(srvport, s.client, s.seed, kClientLimit);
    EXPECT_TRUE(client.connected()) << s.Describe() << "\n" << program.Transcript();
    if (!client.connected()) return false;
    s.clientPort = client.localPort();
    s.start = Clock::now();
    client.Start();
    std::optional<Clock::time_point> stopAt;
    if (s.stopAfter) stopAt = s.start + *s.stopAfter;
    const auto deadline = s.start + kClientLimit + kProgress;
    // Its lines up to its live end, and up to its stop.
    for (;;) {
        auto now = Clock::now();
        if (stopAt && !stopped && now >= *stopAt) {
            kill(program.pid(), SIGTERM);
            stopped = now;
        }
        if (s.liveEnd && (!stopAt || stopped)) break;
        if (now >= deadline) {
            ADD_FAILURE() << s.Describe() << ": no end of the live session after "
                          << Since(s.start, now).count() << " ms\n" << program.Transcript();
            return false;
        }
        auto wait = stopAt && !stopped ? std::min(*stopAt, deadline) : deadline;
        auto line = program.NextLine(std::max(Ms(1), Since(now, wait)));
        if (!line) {
            if (stopped && !program.Running()) break;
            continue;
        }
        lines.push_back(*line);
        if (*line == AcceptedLine(s.clientPort)) s.accepted = true;
        if (*line == kErrorLine && s.accepted && !s.liveEnd) s.liveEnd = Clock::now();
    }
    // Before the client is joined, which may read on slowly for a while.
    if (stopped) {
        program.WaitExit(Wait(Ms(10000)));
        exited = Clock::now();
    }
    s.rec = client.Join();
    return true;
}

bool RandomSessions::RunEpoch(Rng& rng, Clock::time_point until)
{
    epochs_++;
    sessions.clear();
    lines.clear();
    stopped.reset();
    exited.reset();
    ScriptedServer s1, s2;
    TempDir dir;
    Config config;
    config.enablespy = 1;
    config.charmode = 1;
    config.srvport = std::to_string(FreePort());
    config.cli1port = std::to_string(s1.port());
    config.cli2port = std::to_string(s2.port());
    const uint16_t srvport = (uint16_t)std::stoi(config.srvport);
    dir.Write("Gorvane.txt", config.Text());
    Program program;
    if (!program.Start(dir.path()) || !WaitListening(srvport, Ms(5000))) {
        ADD_FAILURE() << "the program did not start listening\n" << program.Transcript();
        return false;
    }
    SocketWatch watch({srvport, s1.port(), s2.port()});

    std::set<std::string> spies;
    auto newSpyFile = [&](Session& s) {
        for (const std::string& name : dir.List("spy_")) {
            if (spies.insert(name).second) s.spy = dir.Read(name);
        }
    };
    while (!stopped) {
        Session s = Draw(rng, sessions_++);
        // The run ends with a stop too.
        if (Clock::now() >= until && !s.stopAfter) s.stopAfter = MsBetween(rng, 0, 1500);
        s.s1.session = s.s2.session = (int)sessions.size();
        s1.Plan(s.s1);
        s2.Plan(s.s2);
        bool going = RunSession(s, program, srvport);
        newSpyFile(s);
        sessions.push_back(std::move(s));
        if (!going) return false;
    }

    auto status = program.WaitExit(Wait(Ms(10000)));
    while (auto line = program.NextLine(Ms(1000))) lines.push_back(*line);
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
        << "not ended by the stop\n" << program.Transcript();
    EXPECT_LE(Since(*stopped, *exited).count(), (kStop + Ms(1500)).count())
        << sessions.back().Describe() << ": the stop took too long\n" << program.Transcript();
    newSpyFile(sessions.back());

    // Well-behaved servers read on to the end of what reached them.
    for (size_t k = 0; k < sessions.size(); k++) {
        if (sessions[k].s1.WellBehaved()) s1.WaitSettled(k, Wait(Ms(5000)));
        if (sessions[k].s2.WellBehaved()) s2.WaitSettled(k, Wait(Ms(5000)));
    }
    std::vector<Outcome> outcomes = Outcomes(s1, s2, watch, srvport);
    for (size_t k = 0; k < sessions.size(); k++) {
        Check(sessions[k], outcomes[k], k);
        cut_ += outcomes[k].cut;
    }
    CheckLines(outcomes);
    if (HasFailure()) printf("random sessions: failed in a run of the program with seed %u\n%s", seed_,
                             program.Transcript().c_str());
    return !HasFailure();
}

std::vector<Outcome> RandomSessions::Outcomes(const ScriptedServer& s1, const ScriptedServer& s2,
                                              const SocketWatch& watch, uint16_t srvport)
{
    std::vector<Outcome> outcomes(sessions.size());
    for (size_t k = 0; k < sessions.size(); k++) {
        const Session& s = sessions[k];
        Outcome& o = outcomes[k];
        o.r1 = s1.Record(k);
        o.r2 = s2.Record(k);
        Split(s.spy, &o.fromClient, &o.fromServer1);
        o.active = std::max(s.start, s.rec.lastActivity);
        // Its sockets were all made by its live end; a later session's may reuse their ports.
        Clock::time_point seenBy = Clock::now();
        if (s.liveEnd) seenBy = watch.LookAfter(*s.liveEnd).value_or(seenBy);
        std::vector<std::pair<uint16_t, uint16_t>> sockets{{srvport, s.clientPort}};
        for (auto r : {std::make_pair(&o.r1, s1.port()), std::make_pair(&o.r2, s2.port())}) {
            if (!*r.first) continue;
            o.active = std::max(o.active, (*r.first)->lastActivity);
            sockets.push_back({(*r.first)->programPort, r.second});
        }
        for (auto socket : sockets) {
            auto last = watch.LastHeld(socket.first, socket.second, seenBy);
            if (last && (!o.held || *last > *o.held)) o.held = last;
        }
        if (s.liveEnd) o.gone = watch.LookAfter(std::max(*s.liveEnd, o.held.value_or(*s.liveEnd)));
        o.cut = stopped && !(o.gone && *o.gone < *stopped);
    }
    return outcomes;
}

void RandomSessions::Check(const Session& s, const Outcome& o, size_t k)
{
    SCOPED_TRACE(s.Describe());
    EXPECT_FALSE(s.rec.timedOut) << "the client was still going after " << kClientLimit.count() << " ms";
    const bool last = k + 1 == sessions.size();
    if (!s.accepted) {
        // Only a stop may keep a client from being accepted, and it then reaches no server.
        EXPECT_TRUE(last) << "never accepted";
        EXPECT_FALSE(o.r1) << "a server 1 connection for a client never accepted";
        return;
    }
    ASSERT_TRUE(o.r1) << "server 1 has no connection for it";
    EXPECT_EQ(o.r1->plan.session, (int)k) << "server 1's connections out of order";
    if (o.r2) {
        EXPECT_EQ(o.r2->plan.session, (int)k) << "server 2's connections out of order";
    } else {
        EXPECT_TRUE(last) << "server 2 has no connection for it";
    }
    const ConnRecord& r1 = *o.r1;
    const ConnRecord& r2 = o.r2 ? *o.r2 : ConnRecord{};

    // Each chunk is recorded as received, then goes on: whatever happened,
    // every side has a prefix of what it should have.
    EXPECT_TRUE(IsPrefix(o.fromClient, s.rec.sent)) << "spy file against what the client sent";
    EXPECT_TRUE(IsPrefix(r1.in, o.fromClient)) << "server 1 against the spy file";
    EXPECT_TRUE(IsPrefix(r2.in, o.fromClient)) << "server 2 against the spy file";
    EXPECT_TRUE(IsPrefix(o.fromServer1, r1.out)) << "spy file against what server 1 sent";
    EXPECT_TRUE(IsPrefix(s.rec.got, o.fromServer1)) << "client against the spy file";

    // The bounds: a live session ends within 10 s of its last sign of life,
    // and each of its connections at most 10 s after that end.
    if (s.liveEnd && !(stopped && *stopped < *s.liveEnd)) {
        EXPECT_LE(Since(o.active, *s.liveEnd).count(), (kProgress + kLook + kSlack).count())
            << "the live session outlived its last sign of life";
    }
    if (o.held && s.liveEnd) {
        EXPECT_LE(Since(std::max(o.active, *s.liveEnd), *o.held).count(), (kProgress + kLook + kSlack).count())
            << "a connection outlived the end of its session";
    }

    const bool clientReads = Reads(s.client);
    if (o.cut) {
        // Each peer has all that was meant for it, or a reset.
        EXPECT_TRUE(!s.s1.WellBehaved() || r1.in == o.fromClient || r1.sawReset) << "server 1 cut without a reset";
        EXPECT_TRUE(!s.s2.WellBehaved() || !o.r2 || r2.in == o.fromClient || r2.sawReset)
            << "server 2 cut without a reset";
        EXPECT_TRUE(!clientReads || (s.rec.got == o.fromServer1 && s.rec.orderlyEnd) || s.rec.sawReset)
            << "client cut without a reset";
        return;
    }
    CheckCleanEnds(s, o);
    // A server reset while it was not reading keeps the rest unread.
    if (s.s1.WellBehaved()) {
        EXPECT_EQ(r1.Taken(), o.fromClient.size()) << "server 1 lacks bytes";
    }
    if (s.s2.WellBehaved()) {
        EXPECT_EQ(r2.Taken(), o.fromClient.size()) << "server 2 lacks bytes";
        EXPECT_TRUE(!r2.sawReset || MayFail(s)) << "server 2 was reset";
    }
    if (clientReads) {
        EXPECT_TRUE(SameBytes(s.rec.got, o.fromServer1)) << "the client lacks bytes";
    }
    if (clientReads && s.s1.WellBehaved()) {
        EXPECT_TRUE(SameBytes(o.fromClient, s.rec.sent)) << "the client's stream was not all relayed";
        EXPECT_TRUE(SameBytes(o.fromServer1, r1.out)) << "server 1's stream was not all relayed";
        EXPECT_TRUE(s.rec.orderlyEnd) << "the client's end was not orderly";
    }
}

// A stream cut short by a failure must never look whole: a peer that read
// the program's orderly end has all that its source sent, and its source
// ended that stream, unless the live session's normal end came first.
void RandomSessions::CheckCleanEnds(const Session& s, const Outcome& o)
{
    const bool clientEnded = (s.client.end == End::HalfClose || s.client.end == End::Close) && !s.rec.timedOut &&
                             s.rec.sent.size() == s.client.bytes;
    const std::pair<const char*, const std::optional<ConnRecord>*> servers[] = {{"server 1", &o.r1},
                                                                                {"server 2", &o.r2}};
    for (const auto& server : servers) {
        const std::optional<ConnRecord>& r = *server.second;
        if (!r || !r->sawEnd || Server1EndsFirst(s.s1)) continue;
        EXPECT_TRUE(clientEnded && r->Taken() == s.rec.sent.size())
            << server.first << " read an orderly end after " << r->Taken() << " of the " << s.rec.sent.size()
            << " bytes the client sent" << (clientEnded ? "" : ", a stream the client never ended");
    }
    // A server 1 silent after the client's end has its stream ended by the bound.
    const ConnRecord& r1 = *o.r1;
    if (s.rec.orderlyEnd && !(s.s1.keepsOpen && Reads(s.client))) {
        EXPECT_TRUE(r1.ended && s.rec.got.size() == r1.out.size())
            << "the client read an orderly end after " << s.rec.got.size() << " of the " << r1.out.size()
            << " bytes server 1 sent" << (r1.ended ? "" : ", a stream server 1 never ended");
    }
}

// Whether the program must say that the session's server 2 was dropped:
// never reached, or short of what the client sent. *may: whether it may say
// so when the program cannot tell, for a connect it may not have seen made
// or a server 2 that threw its own queue away.
bool MustDrop(const Session& s, const Outcome& o, bool* may)
{
    *may = false;
    if (!s.accepted) return false;
    if (!o.r2) {
        *may = true;
        return false;
    }
    if (o.r2->Taken() < o.fromClient.size()) return true;
    // The program cannot tell whether a server 2 that reset the connection
    // itself, or closed it unread, had taken all: its kernel's queue is lost.
    const bool quitUnread = o.r2->quit && (!o.r2->ended || o.r2->unread > 0);
    *may = quitUnread || (o.cut && o.fromClient.empty() && o.r2->in.empty() && o.r2->sawReset);
    return false;
}

// Lines cannot be told apart by session, ending sessions' among the live
// one's: their order and their counts are checked.
void RandomSessions::CheckLines(const std::vector<Outcome>& outcomes)
{
    size_t next = 0, drops = 0, failures = 0, mustDrop = 0, mayDrop = 0, mayFail = 0;
    // Sessions whose server 2 misbehaved or was cut, and what it took.
    std::string short2, whole2;
    for (size_t k = 0; k < sessions.size(); k++) {
        const Session& s = sessions[k];
        bool may = false;
        const bool must = MustDrop(s, outcomes[k], &may);
        const std::string took = "\n  " + s.Describe() + ": server 2 took " +
                                 std::to_string(outcomes[k].r2 ? outcomes[k].r2->Taken() : 0) + " of " +
                                 std::to_string(outcomes[k].fromClient.size()) + " bytes";
        if (must) {
            short2 += took;
        } else if (!s.s2.WellBehaved() || outcomes[k].cut) {
            whole2 += took;
        }
        mustDrop += must;
        mayDrop += may;
        // Each peer that may fail prints its own line.
        const bool cut = outcomes[k].cut;
        mayFail += (size_t)(!s.s1.WellBehaved() || cut) + (size_t)(!Reads(s.client) || s.rec.timedOut || cut) +
                   (size_t)(!s.s2.WellBehaved() || cut);
    }
    bool live = false;
    for (const std::string& line : lines) {
        if (next < sessions.size() && line == AcceptedLine(sessions[next].clientPort)) {
            EXPECT_FALSE(live) << "accepted while session " << sessions[next - 1].number << " was live";
            live = true;
            next++;
        } else if (line == kErrorLine) {
            EXPECT_TRUE(live) << "an end with no live session";
            live = false;
        } else if (line == kDropped) {
            drops++;
        } else if (line == kSendFailed) {
            failures++;
        } else if (line != kIdleLine && line != "shutdown() failed.") {
            ADD_FAILURE() << "unexpected line \"" << line << "\"";
        }
    }
    size_t accepted = 0;
    for (const Session& s : sessions) accepted += s.accepted;
    EXPECT_EQ(next, accepted) << "accepted lines out of order";
    EXPECT_GE(drops, mustDrop) << drops << " lines \"" << kDropped << "\", fewer than server 2s left short:" << short2;
    EXPECT_LE(drops, mustDrop + mayDrop) << drops << " lines \"" << kDropped << "\", more than server 2s left short ("
                                         << mustDrop << ", " << mayDrop << " more maybe):" << short2
                                         << "\nand whole:" << whole2;
    EXPECT_LE(failures, mayFail) << "more failed sends than failing peers";
}

// Found by the sessions above, pinned down: server 1 resetting during an
// upload fails the send of a chunk already recorded, which server 2 must
// still get. Several rounds, as the failure may also be seen by a receive.
using SessionFault = Splitter;

// The spy file is the yardstick: server 2 must hold exactly what was recorded, however much of the
// upload that was.
TEST_F(SessionFault, Server1ResettingMidUploadLeavesServer2WithEveryRecordedByte)
{
    Behaviour b1;
    b1.fault = Behaviour::Fault::ResetAfter;
    StartServers(b1);
    config.enablespy = 1;
    config.charmode = 1;
    ASSERT_NO_FATAL_FAILURE(Launch());
    std::set<std::string> spies;
    for (uint32_t round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Client client = Connect();
        // Each round has its own pattern, so bytes left over from an earlier round would show as a
        // difference.
        client.SendUntilEnded(PatternBytes(Bytes(4 << 20), 210 + round, 0, 127), Wait(Ms(30000)));
        client.Close();
        ASSERT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(10000))));
        // Waiting for server 2's connection to close ensures that its record is complete before it
        // is compared.
        ASSERT_TRUE(server2->WaitClosed(round, Wait(Ms(10000))));
        std::string recorded;
        for (const std::string& name : dir.List("spy_")) {
            if (spies.insert(name).second) recorded = dir.Read(name);
        }
        EXPECT_TRUE(SameBytes(server2->Received(round), recorded));
    }
}

TEST_F(RandomSessions, EachSessionGetsWhatItsPeersAllowWithinItsBounds)
{
    Rng rng(seed_);
    const auto until = Clock::now() + budget_;
    // The time is looked at between runs, so the last one may finish somewhat after the budget. A
    // failed run ends the loop but still reaches the summary with the seed.
    while (Clock::now() < until) {
        if (!RunEpoch(rng, until)) break;
    }
    printf("random sessions: %d sessions (%d cut by a stop or the bound on endings) in %d runs of the program, seed %u\n",
           sessions_, cut_, epochs_, seed_);
}

}  // namespace
}  // namespace e2e
