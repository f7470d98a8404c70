// The one wait over many sockets: what each entry is asked for, what it is
// found ready for, its deadline, interrupts, and stop requests.
#include "loopback.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace unit;

long long In(int ms) { return monotonicms() + ms; }

// Entries are plain numbers until a wait runs, so any value does here.
TEST(WaitSetTest, EntriesWantingNothingOrWithoutSocketGetNoIndex)
{
    waitset set;
    waitclear(&set);
    EXPECT_EQ(waitadd(&set, kGarbage, 0), -1);
    EXPECT_EQ(waitadd(&set, INVALID_SOCKET, WANTREAD), -1);
    EXPECT_EQ(set.count, 0);
    EXPECT_FALSE(waitready(&set, -1, WANTREAD | WANTWRITE));

    for (int i = 0; i < WAITMAX; i++) ASSERT_EQ(waitadd(&set, kGarbage, WANTREAD), i);
    EXPECT_EQ(waitadd(&set, kGarbage, WANTREAD), -1) << "a full set took one more";
    waitclear(&set);
    EXPECT_EQ(waitadd(&set, kGarbage, WANTWRITE), 0);
}

using WaitTest = NetTest;

// Each entry is found ready only for what it asked, and only when it is.
TEST_F(WaitTest, ReadInterestSeesDataWriteInterestSeesRoom)
{
    // Each socket once, as the relay asks: wine's WSAPoll answers only one
    // entry of a socket listed twice.
    SOCKET a, b, c;
    SOCKET peera = Pair(&a);
    SOCKET peerb = Pair(&b);
    SOCKET peerc = Pair(&c);
    (void)peerb;
    SendRaw(peera, "x");
    SendRaw(peerc, "y");
    ASSERT_TRUE(Readable(a, kGenerousMs));
    ASSERT_TRUE(Readable(c, kGenerousMs));

    waitset set;
    waitclear(&set);
    int both = waitadd(&set, a, WANTREAD | WANTWRITE);
    int readonly = waitadd(&set, b, WANTREAD);
    int writeonly = waitadd(&set, c, WANTWRITE);
    ASSERT_EQ(waitrun(&set, In(kGenerousMs), 0), 1);
    EXPECT_TRUE(waitready(&set, both, WANTREAD));
    EXPECT_TRUE(waitready(&set, both, WANTWRITE));
    EXPECT_FALSE(waitready(&set, readonly, WANTREAD | WANTWRITE)) << "nothing arrived for b";
    EXPECT_FALSE(waitready(&set, writeonly, WANTREAD)) << "read readiness reported where only write was asked";
    EXPECT_TRUE(waitready(&set, writeonly, WANTWRITE));
}

// A socket whose peer reads nothing runs out of room: write interest then
// waits for the deadline.
TEST_F(WaitTest, AFullSocketIsNotWritable)
{
    SOCKET s;
    SOCKET peer = Dialled(&s, true);
    (void)peer;
    Fill(s);

    waitset set;
    waitclear(&set);
    int entry = waitadd(&set, s, WANTWRITE);
    EXPECT_EQ(waitrun(&set, In(200), 0), 0);
    EXPECT_FALSE(waitready(&set, entry, WANTWRITE));
}

// What an earlier run found must not show in the next one.
TEST_F(WaitTest, AReusedSetForgetsEarlierResults)
{
    SOCKET a, b;
    SOCKET peera = Pair(&a);
    SOCKET peerb = Pair(&b);
    (void)peerb;
    SendRaw(peera, "x");

    waitset set;
    waitclear(&set);
    waitadd(&set, a, WANTREAD);
    ASSERT_EQ(waitrun(&set, In(kGenerousMs), 0), 1);
    ASSERT_TRUE(waitready(&set, 0, WANTREAD));

    waitclear(&set);
    int entry = waitadd(&set, b, WANTREAD);
    EXPECT_EQ(waitrun(&set, In(0), 0), 0);
    EXPECT_FALSE(waitready(&set, entry, WANTREAD));
}

// A deadline that has come still lets the wait report what is ready.
TEST_F(WaitTest, APassedDeadlineAnswersAtOnce)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    waitset set;
    waitclear(&set);
    int entry = waitadd(&set, a, WANTREAD);
    EXPECT_EQ(waitrun(&set, monotonicms() - 1000, 0), 0);

    SendRaw(peer, "x");
    ASSERT_TRUE(Readable(a, kGenerousMs));
    EXPECT_EQ(waitrun(&set, monotonicms() - 1000, 0), 1);
    EXPECT_TRUE(waitready(&set, entry, WANTREAD));
}

// A platform may cut a wait into slices of about a second: a bounded wait
// still lasts its whole time, empty or not, and one without limit still
// takes data that comes after the first slice.
TEST_F(WaitTest, WaitsOutlastTheirSlices)
{
    SOCKET a;
    SOCKET peer = Pair(&a);
    waitset set;
    waitclear(&set);
    long long start = monotonicms();
    EXPECT_EQ(waitrun(&set, In(1300), 0), 0);
    EXPECT_GE(monotonicms() - start, 1250) << "an empty wait";

    waitadd(&set, a, WANTREAD);
    start = monotonicms();
    EXPECT_EQ(waitrun(&set, In(1300), 0), 0);
    EXPECT_GE(monotonicms() - start, 1250);

    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        SendRaw(peer, "x");
    });
    EXPECT_EQ(waitrun(&set, -1, 0), 1);
    late.join();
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

        waitset set;
        waitclear(&set);
        int entry = waitadd(&set, s, want);
        ASSERT_EQ(waitrun(&set, In(PROGRESSMS / 2), 0), 1);
        EXPECT_TRUE(waitready(&set, entry, want));
        testing::internal::CaptureStdout();
        EXPECT_EQ(connectedtcpcli(s), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect() failed.\n");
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

    waitset set;
    waitclear(&set);
    int full = waitadd(&set, s, WANTWRITE);
    long long start = monotonicms();
    EXPECT_EQ(waitrun(&set, In(300), 0), 0);
    EXPECT_FALSE(waitready(&set, full, WANTWRITE));
    EXPECT_GE(monotonicms() - start, 250) << "the wait came back before its deadline";

    waitclear(&set);
    int both = waitadd(&set, s, WANTREAD | WANTWRITE);
    ASSERT_EQ(waitrun(&set, In(kGenerousMs), 0), 1);
    EXPECT_TRUE(waitready(&set, both, WANTREAD));
    EXPECT_FALSE(waitready(&set, both, WANTWRITE));

    // Room made during a wait is seen in it, beside a socket that stays quiet.
    SOCKET quiet;
    SOCKET quietpeer = Pair(&quiet);
    (void)quietpeer;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ReceiveAll(peer, 500);
    });
    waitclear(&set);
    int idle = waitadd(&set, quiet, WANTREAD);
    full = waitadd(&set, s, WANTWRITE);
    EXPECT_EQ(waitrun(&set, In(kGenerousMs), 0), 1);
    EXPECT_TRUE(waitready(&set, full, WANTWRITE));
    EXPECT_FALSE(waitready(&set, idle, WANTREAD));
    reader.join();

    waitclear(&set);
    int reading = waitadd(&set, s, WANTREAD);
    ASSERT_EQ(waitrun(&set, In(kGenerousMs), 0), 1);
    EXPECT_TRUE(waitready(&set, reading, WANTREAD));
    char byte;
    EXPECT_EQ(recvsome(s, &byte, 1), 0);
}

TEST_F(WaitTest, AClosedSocketFailsTheWait)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    netclose(s);
    waitset set;
    waitclear(&set);
    waitadd(&set, s, WANTREAD);
    EXPECT_EQ(waitrun(&set, In(200), 0), -1);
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
    waitset set;
    waitclear(&set);
    waitadd(&set, a, WANTREAD);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        SendRaw(peer, "x");
    });
    {
        Interrupter interrupter(std::chrono::milliseconds(50), std::chrono::milliseconds(400));
        EXPECT_EQ(waitrun(&set, -1, 1), 1);
        EXPECT_GT(interrupter.count(), 2);
    }
    late.join();

    char byte;
    ASSERT_EQ(recvsome(a, &byte, 1), 1);
    long long start = monotonicms();
    {
        Interrupter interrupter(std::chrono::milliseconds(50), std::chrono::milliseconds(1800));
        EXPECT_EQ(waitrun(&set, In(2000), 1), 0);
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
    waitset set;
    waitclear(&set);
    waitadd(&set, a, WANTREAD);

    long long before = monotonicms();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raise(SIGTERM);
    });
    int during = waitrun(&set, -1, 1);
    long long after = monotonicms();
    stopper.join();
    if (during != -1) return 12;
    if (!stoprequested() || stoptime() < before || stoptime() > after) return 13;

    // One that began after the stop ends at once; one that does not ask
    // for it runs its course.
    if (waitrun(&set, In(PROGRESSMS), 1) != -1 || monotonicms() - after > kGenerousMs) return 14;
    if (waitrun(&set, In(200), 0) != 0 || monotonicms() - after < 150) return 15;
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

}  // namespace
