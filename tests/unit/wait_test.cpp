// The one wait over every socket of the process: what each watch asks for,
// what it is found ready for, its deadline, interrupts and stop requests;
// and the timers.
#include "loopback.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

using namespace unit;

long long In(int ms) { return monotonicms() + ms; }

// A watch that leaves the wait when it goes, though its socket stays open:
// the wait is the process's, and outlives each test.
class Watched {
public:
    Watched() { watchinit(&w); }
    ~Watched() { waitdrop(&w); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    int Want(SOCKET s, int want) { return waitfor(&w, s, want, this); }
    watch w;
};

// One wait: its result and the watches it gave back.
struct Found {
    int result = 0;
    std::vector<watch*> ready;
    // What it found of w, 0 when it did not give w back.
    int Of(const Watched& w) const
    {
        return std::find(ready.begin(), ready.end(), &w.w) != ready.end() ? w.w.ready : 0;
    }
};

Found Wait(long long deadline, int stopends = 0, int max = WAITREADYMAX)
{
    watch* ready[WAITREADYMAX];
    Found found;
    found.result = waitrun(ready, max, deadline, stopends);
    for (int i = 0; i < found.result; i++) found.ready.push_back(ready[i]);
    return found;
}

// Waits until the deadline, again whenever a wait comes back before it: how
// many waits that took, and every watch they gave back. A wait that keeps
// coming back at once shows as many.
int Turns(long long deadline, std::vector<watch*>* seen)
{
    int turns = 0;
    while (monotonicms() < deadline && turns < 1000) {
        Found found = Wait(deadline);
        turns++;
        if (found.result < 0) break;
        seen->insert(seen->end(), found.ready.begin(), found.ready.end());
    }
    return turns;
}

using WaitTest = NetTest;

// Each watch is found ready only for what it asked, only when it is, and for
// as long as it is; the owner comes back with it.
TEST_F(WaitTest, ReadWantSeesDataWriteWantSeesRoom)
{
    SOCKET a, b, c;
    SOCKET peera = Pair(&a);
    SOCKET peerb = Pair(&b);
    SOCKET peerc = Pair(&c);
    (void)peerb;
    SendRaw(peera, "x");
    SendRaw(peerc, "y");
    ASSERT_TRUE(Readable(a, kGenerousMs));
    ASSERT_TRUE(Readable(c, kGenerousMs));

    Watched both, readonly, writeonly;
    ASSERT_EQ(both.Want(a, WANTREAD | WANTWRITE), 0);
    ASSERT_EQ(readonly.Want(b, WANTREAD), 0);
    ASSERT_EQ(writeonly.Want(c, WANTWRITE), 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first wait" : "again, nothing read");
        Found found = Wait(In(kGenerousMs));
        ASSERT_EQ(found.result, 2);
        EXPECT_EQ(found.Of(both), WANTREAD | WANTWRITE);
        EXPECT_EQ(found.Of(readonly), 0) << "nothing arrived for b";
        EXPECT_EQ(found.Of(writeonly), WANTWRITE) << "read readiness reported where only write was asked";
        for (watch* w : found.ready) EXPECT_TRUE(w->owner == &both || w->owner == &writeonly);
    }

    // Read, a's data no longer shows; asked for reading only, a is not ready.
    char byte;
    ASSERT_EQ(recvsome(a, &byte, 1), 1);
    ASSERT_EQ(both.Want(a, WANTREAD), 0);
    ASSERT_EQ(writeonly.Want(c, 0), 0);
    Found found = Wait(In(200));
    EXPECT_EQ(found.result, 0);
    EXPECT_EQ(found.Of(both), 0);
}

// A wait gives back at most max watches; the next gives the rest, so that
// none is starved by others that stay ready.
TEST_F(WaitTest, TheNextWaitGivesTheRest)
{
    SOCKET s[3];
    Watched w[3];
    for (int i = 0; i < 3; i++) {
        SOCKET peer = Pair(&s[i]);
        SendRaw(peer, "x");
        ASSERT_TRUE(Readable(s[i], kGenerousMs));
        ASSERT_EQ(w[i].Want(s[i], WANTREAD), 0);
    }
    std::vector<watch*> seen;
    for (int round = 0; round < 2; round++) {
        Found found = Wait(In(kGenerousMs), 0, 2);
        ASSERT_EQ(found.result, 2);
        seen.insert(seen.end(), found.ready.begin(), found.ready.end());
    }
    for (int i = 0; i < 3; i++) EXPECT_NE(std::find(seen.begin(), seen.end(), &w[i].w), seen.end()) << i;
}

// A socket whose peer reads nothing runs out of room: write want then
// waits for the deadline.
TEST_F(WaitTest, AFullSocketIsNotWritable)
{
    SOCKET s;
    SOCKET peer = Dialled(&s, true);
    (void)peer;
    Fill(s);

    Watched w;
    ASSERT_EQ(w.Want(s, WANTWRITE), 0);
    Found found = Wait(In(200));
    EXPECT_EQ(found.result, 0);
    EXPECT_EQ(found.Of(w), 0);
}

// A deadline that has come still lets the wait report what is ready.
TEST_F(WaitTest, APassedDeadlineAnswersAtOnce)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    Watched w;
    ASSERT_EQ(w.Want(a, WANTREAD), 0);
    EXPECT_EQ(Wait(monotonicms() - 1000).result, 0);

    SendRaw(peer, "x");
    ASSERT_TRUE(Readable(a, kGenerousMs));
    Found found = Wait(monotonicms() - 1000);
    EXPECT_EQ(found.result, 1);
    EXPECT_EQ(found.Of(w), WANTREAD);
}

// A platform may cut a wait into slices of about a second: a bounded wait
// still lasts its whole time, empty or not, and one without limit still
// takes data that comes after the first slice.
TEST_F(WaitTest, WaitsOutlastTheirSlices)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    long long start = monotonicms();
    EXPECT_EQ(Wait(In(1300)).result, 0);
    EXPECT_GE(monotonicms() - start, 1250) << "an empty wait";

    Watched w;
    ASSERT_EQ(w.Want(a, WANTREAD), 0);
    start = monotonicms();
    EXPECT_EQ(Wait(In(1300)).result, 0);
    EXPECT_GE(monotonicms() - start, 1250);

    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        SendRaw(peer, "x");
    });
    Found found = Wait(-1);
    late.join();
    EXPECT_EQ(found.result, 1);
    EXPECT_EQ(found.Of(w), WANTREAD);
}

// A connect that fails is ready for whatever was asked, and says why, well
// within the bound: asked for room alone too, as the relay asks, where
// older Windows polls never tell.
TEST_F(WaitTest, AFailedConnectIsSeen)
{
    uint16_t port = 0;
    Bound(&port);  // bound, never listening: its port refuses
    for (int want : {(int)WANTWRITE, WANTREAD | WANTWRITE}) {
        SCOPED_TRACE(want);
        SOCKET s = kGarbage;
        testing::internal::CaptureStdout();
        ASSERT_EQ(inittcpcli(&s, "127.0.0.1", std::to_string(port).c_str()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        Own(s, true);

        Watched w;
        ASSERT_EQ(w.Want(s, want), 0);
        Found found = Wait(In(PROGRESSMS / 2));
        ASSERT_EQ(found.result, 1);
        EXPECT_EQ(found.Of(w), want);
        testing::internal::CaptureStdout();
        EXPECT_EQ(connectedtcpcli(s), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect() failed.\n");
    }
}

// A peer that reset its connection has hung it up: that is ready for
// whatever was asked, and the receive or send tells. Watched for nothing,
// it is not reported, nor does it keep waits from waiting, though epoll
// reports hang-ups whatever it was asked.
TEST_F(WaitTest, AHangUpIsReadyForWhatWasAskedAndWatchedForNothingStaysQuiet)
{
    for (int want : {(int)WANTREAD, (int)WANTWRITE, WANTREAD | WANTWRITE}) {
        SCOPED_TRACE(want);
        SOCKET s;
        SOCKET peer = Pair(&s);
        Forget(peer);
        Reset(peer);
        ASSERT_TRUE(Readable(s, kGenerousMs)) << "the reset never came";

        Watched w;
        ASSERT_EQ(w.Want(s, want), 0);
        Found found = Wait(In(kGenerousMs));
        ASSERT_EQ(found.result, 1);
        EXPECT_EQ(found.Of(w), want);

        ASSERT_EQ(w.Want(s, 0), 0);
        std::vector<watch*> seen;
        EXPECT_LE(Turns(In(300), &seen), 3) << "the wait kept coming back";
        EXPECT_TRUE(seen.empty()) << "a watch for nothing was reported";
    }
}

// Once the peer has ended its side, room is still only room: a full socket
// is not writable until its peer reads, though Windows reports it hung up
// on every poll. Asked for reading it is readable, and the receive reads
// the end.
TEST_F(WaitTest, AfterThePeersEndAFullSocketWaitsForRoom)
{
    SOCKET s;
    SOCKET peer = Dialled(&s, true);
    Fill(s);
    ASSERT_EQ(netshutdownsend(peer), 0);
    ASSERT_TRUE(Readable(s, kGenerousMs)) << "the peer's end never came";

    Watched full;
    ASSERT_EQ(full.Want(s, WANTWRITE), 0);
    long long start = monotonicms();
    Found found = Wait(In(300));
    EXPECT_EQ(found.result, 0);
    EXPECT_EQ(found.Of(full), 0);
    EXPECT_GE(monotonicms() - start, 250) << "the wait came back before its deadline";

    ASSERT_EQ(full.Want(s, WANTREAD | WANTWRITE), 0);
    found = Wait(In(kGenerousMs));
    ASSERT_EQ(found.result, 1);
    EXPECT_EQ(found.Of(full), WANTREAD);

    // Room made during a wait is seen in it, beside a socket that stays quiet.
    SOCKET quiet;
    SOCKET quietpeer = Pair(&quiet);
    (void)quietpeer;
    Watched idle;
    ASSERT_EQ(idle.Want(quiet, WANTREAD), 0);
    ASSERT_EQ(full.Want(s, WANTWRITE), 0);
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ReceiveAll(peer, 500);
    });
    found = Wait(In(kGenerousMs));
    EXPECT_EQ(found.result, 1);
    EXPECT_EQ(found.Of(full), WANTWRITE);
    EXPECT_EQ(found.Of(idle), 0);
    reader.join();

    ASSERT_EQ(full.Want(s, WANTREAD), 0);
    found = Wait(In(kGenerousMs));
    ASSERT_EQ(found.result, 1);
    EXPECT_EQ(found.Of(full), WANTREAD);
    char byte;
    EXPECT_EQ(recvsome(s, &byte, 1), 0);
}

// The same want again changes nothing but the owner given back. A changed
// want reaches the system, and so does a socket that is not open, which
// cannot be watched: the watch stays as it was, and the wait goes on.
TEST_F(WaitTest, OnlyAChangedWantOrSocketReachesTheSystem)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    SendRaw(peer, "x");
    ASSERT_TRUE(Readable(a, kGenerousMs));
    Watched w;
    ASSERT_EQ(w.Want(a, WANTREAD), 0);
    int other = 0;
    ASSERT_EQ(waitfor(&w.w, a, WANTREAD, &other), 0);
    Found found = Wait(In(kGenerousMs));
    ASSERT_EQ(found.result, 1);
    EXPECT_EQ(found.ready[0]->owner, &other);
#ifndef _WIN32
    // With the socket closed behind the wait's back only a system call can
    // fail, so a failure shows that one was made. Captured first: the
    // capture's file would take the closed descriptor's number.
    testing::internal::CaptureStdout();
    Close(a);
    int same = waitfor(&w.w, a, WANTREAD, &w);
    int changed = waitfor(&w.w, a, WANTREAD | WANTWRITE, &w);
    int wantafter = w.w.want;
    int none = waitfor(&w.w, a, 0, &w);
    int again = waitfor(&w.w, a, WANTREAD, &w);
    int wantlast = w.w.want;
    found = Wait(In(200));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(same, 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(wantafter, WANTREAD) << "a failed change changed the watch";
    EXPECT_EQ(none, 0) << "taking out a socket that is gone failed";
    EXPECT_EQ(again, 1) << "a socket that is not open was watched";
    EXPECT_EQ(wantlast, 0);
    EXPECT_EQ(found.result, 0) << "the wait failed over a socket that could not be watched";
    EXPECT_EQ(printed, "epoll_ctl() failed.\nepoll_ctl() failed.\n");
#endif
}

// A watch moved to another socket, or dropped, is done with the first one,
// though it stays open: its data is no longer reported, it keeps no wait
// from waiting, and another watch can take it.
TEST_F(WaitTest, AMovedOrDroppedWatchLeavesItsSocketToOthers)
{
    SOCKET a, b;
    SOCKET peera = Pair(&a);
    SOCKET peerb = Pair(&b);
    (void)peerb;
    SendRaw(peera, "x");
    ASSERT_TRUE(Readable(a, kGenerousMs));
    Watched w;
    ASSERT_EQ(w.Want(a, WANTREAD), 0);
    ASSERT_EQ(Wait(In(kGenerousMs)).Of(w), WANTREAD);

    ASSERT_EQ(w.Want(b, WANTREAD), 0);
    Found found = Wait(In(200));
    EXPECT_EQ(found.result, 0) << "reported for the socket it no longer watches";

    waitdrop(&w.w);
    std::vector<watch*> seen;
    EXPECT_LE(Turns(In(300), &seen), 3) << "a socket dropped kept the wait coming back";
    EXPECT_TRUE(seen.empty());

    Watched other;
    ASSERT_EQ(other.Want(a, WANTREAD), 0);
    found = Wait(In(kGenerousMs));
    ASSERT_EQ(found.result, 1);
    EXPECT_EQ(found.Of(other), WANTREAD);
}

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

// An interrupt that is no stop only resumes the wait, which still ends at
// its deadline: after interrupts during most of 2 s, not 2 s later.
TEST_F(WaitTest, AnInterruptOnlyResumesTheWait)
{
#ifdef _WIN32
    GTEST_SKIP() << "Winsock's waits are not interrupted by signals";
#else
    SOCKET a;
    SOCKET peer = Pair(&a);
    Watched w;
    ASSERT_EQ(w.Want(a, WANTREAD), 0);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        SendRaw(peer, "x");
    });
    {
        Interrupter interrupter(std::chrono::milliseconds(50), std::chrono::milliseconds(400));
        Found found = Wait(-1, 1);
        EXPECT_EQ(found.result, 1);
        EXPECT_EQ(found.Of(w), WANTREAD);
        EXPECT_GT(interrupter.count(), 2);
    }
    late.join();

    char byte;
    ASSERT_EQ(recvsome(a, &byte, 1), 1);
    long long start = monotonicms();
    {
        Interrupter interrupter(std::chrono::milliseconds(50), std::chrono::milliseconds(1800));
        EXPECT_EQ(Wait(In(2000), 1).result, 0);
    }
    EXPECT_LT(monotonicms() - start, 3000) << "the wait started again after an interrupt";
#endif
}

// Checked in a process of its own, as a stop stays requested for good; each
// check fails with a status of its own. The stop comes on another thread:
// only the wake-up the wait arranges for itself can end it.
int StopChild(SOCKET a)
{
    if (stoprequested() || stoptime() != 0) return 10;
    if (setupsignals() != 0) return 11;
    Watched w;
    if (w.Want(a, WANTREAD) != 0) return 11;

    long long before = monotonicms();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raise(SIGTERM);
    });
    int during = Wait(-1, 1).result;
    long long after = monotonicms();
    stopper.join();
    if (during != -1) return 12;
    if (!stoprequested() || stoptime() < before || stoptime() > after) return 13;

    // One that began after the stop ends at once.
    if (Wait(In(PROGRESSMS), 1).result != -1 || monotonicms() - after > kGenerousMs) return 14;
    // Ones that do not ask for it run their course: the stop, seen once,
    // does not bring them back again and again.
    long long start = monotonicms();
    std::vector<watch*> seen;
    if (Turns(In(300), &seen) > 3 || !seen.empty() || monotonicms() - start < 250) return 15;
    // Seen by those, it still ends at once the ones that ask for it.
    start = monotonicms();
    if (Wait(In(PROGRESSMS), 1).result != -1 || monotonicms() - start > kGenerousMs) return 16;
    return 0;
}

TEST_F(WaitTest, AStopEndsTheWaitsThatAskForIt)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    (void)peer;
    EXPECT_EXIT(std::exit(StopChild(a)), testing::ExitedWithCode(0), "");
}

#ifndef _WIN32
TEST(StopSignalTest, TheProcessEndsByTheStopSignalOnlyOnceAsked)
{
    endbystopsignal();  // none asked in this process: returns
    EXPECT_EXIT(
        {
            setupsignals();
            raise(SIGTERM);
            endbystopsignal();
            std::exit(1);
        },
        testing::KilledBySignal(SIGTERM), "");
}
#endif

// ---- Timers.

// Unsets the timers when it goes, so that none is left in the process's
// heap once its test is over, however it ended.
struct Unsetting {
    timer* t;
    size_t n;
    ~Unsetting()
    {
        for (size_t i = 0; i < n; i++) timerset(&t[i], -1, nullptr);
    }
};

// Each case sets and unsets timers 0 to 7 in turn, at times of its own;
// they then come in the order given, each at its time and not before, with
// its owner, and once only.
struct TimerStep {
    int timer;
    long long at;  // -1 unsets
};

struct TimerCase {
    const char* name;
    std::vector<TimerStep> steps;
    std::vector<int> order;
};

void PrintTo(const TimerCase& k, std::ostream* os) { *os << k.name; }

class TimerTest : public testing::TestWithParam<TimerCase> {};

TEST_P(TimerTest, ComeNearestFirst)
{
    const TimerCase& k = GetParam();
    timer t[8];
    int owner[8];
    for (timer& each : t) timerinit(&each);
    Unsetting unset{t, 8};
    for (const TimerStep& step : k.steps) timerset(&t[step.timer], step.at, &owner[step.timer]);

    std::vector<int> order;
    for (long long next = timernext(); next >= 0 && order.size() < 16; next = timernext()) {
        EXPECT_EQ(timerdue(next - 1), nullptr) << "a timer came before its time";
        void* due = timerdue(next);
        ASSERT_NE(due, nullptr);
        int i = (int)((int*)due - owner);
        ASSERT_TRUE(i >= 0 && i < 8);
        EXPECT_EQ(t[i].at, -1) << "a timer that came is still set";
        order.push_back(i);
    }
    EXPECT_EQ(order, k.order);
    EXPECT_EQ(timernext(), -1);
    EXPECT_EQ(timerdue(LLONG_MAX), nullptr);
}

// The heap [3, 22, 15, 36, 28, 23, 16]: unsetting 36 puts 16 under 22,
// where it must move up.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerTest,
    testing::Values(TimerCase{"InOrderOfTime", {{0, 300}, {1, 100}, {2, 200}, {3, 400}}, {1, 2, 0, 3}},
                    TimerCase{"ResetLater", {{0, 100}, {1, 200}, {2, 300}, {0, 400}}, {1, 2, 0}},
                    TimerCase{"ResetEarlier", {{0, 300}, {1, 200}, {2, 100}, {0, 50}}, {0, 2, 1}},
                    TimerCase{"ResetToTheSameTime", {{0, 100}, {1, 50}, {0, 100}}, {1, 0}},
                    TimerCase{"UnsetTheNearest", {{0, 100}, {1, 200}, {2, 300}, {0, -1}}, {1, 2}},
                    TimerCase{"UnsetTheLast", {{0, 100}, {1, 200}, {2, 300}, {2, -1}}, {0, 1}},
                    TimerCase{"UnsetOneNeverSet", {{0, 100}, {1, -1}, {2, 50}}, {2, 0}},
                    TimerCase{"SetAgainOnceUnset", {{0, 100}, {0, -1}, {1, 200}, {0, 250}}, {1, 0}},
                    TimerCase{"UnsetMovesTheLastUp",
                              {{0, 23}, {1, 36}, {2, 16}, {3, 22}, {4, 28}, {5, 15}, {6, 3}, {1, -1}},
                              {6, 5, 2, 3, 0, 4}}),
    [](const testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

// Many more than the heap first has room for, reset and unset at random:
// due in order of time, only those due by now, each once, the unset never.
TEST(ManyTimersTest, ComeInOrderEachOnce)
{
    const int kCount = 1000;
    std::vector<timer> t(kCount);
    unsigned seed = 12345;
    auto next = [&seed] { return (long long)((seed = seed * 1103515245u + 12345u) >> 8) % 100000; };
    std::map<const void*, long long> expected;
    for (timer& each : t) timerinit(&each);
    Unsetting unset{t.data(), t.size()};
    for (int i = 0; i < kCount; i++) timerset(&t[i], next(), &t[i]);
    for (int i = 0; i < kCount; i++) {
        if (i % 5 == 0) {
            timerset(&t[i], -1, &t[i]);
        } else {
            if (i % 3 == 0) timerset(&t[i], next(), &t[i]);
            expected[&t[i]] = t[i].at;
        }
    }

    std::map<const void*, long long> came;
    long long last = -1;
    for (long long now : {50000LL, LLONG_MAX}) {
        for (void* due = timerdue(now); due != nullptr; due = timerdue(now)) {
            ASSERT_TRUE(expected.count(due)) << "an unset timer came";
            long long at = expected[due];
            EXPECT_LE(at, now);
            EXPECT_GE(at, last) << "out of order";
            last = at;
            EXPECT_TRUE(came.emplace(due, at).second) << "a timer came twice";
        }
        EXPECT_TRUE(timernext() == -1 || timernext() > now);
    }
    EXPECT_EQ(came, expected);
}

}  // namespace
