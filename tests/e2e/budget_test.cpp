// Server 2's budget of 64 MiB, for the copies of all sessions together, bounds
// the memory the program holds for them, not only the bytes they are owed:
// a copy's blocks hold more than it lacks.
#include <algorithm>
#include <atomic>

#include "peers.h"

namespace e2e {
namespace {

const long kBudgetKb = 64 << 10;
// The live session's chunks, the program's own growth, the last block of a
// copy being filled.
const long kAllowanceKb = 12 << 10;

// The most the program held while it lived, looked at every few milliseconds.
class ResidentPeak {
public:
    explicit ResidentPeak(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), ResidentKb(pid));
                  std::this_thread::sleep_for(Ms(5));
              }
          })
    {
    }
    ~ResidentPeak() { Stop(); }
    long Stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

using Server2Budget = Splitter;

// 20 sessions of 8 MiB behind a server 2 that never reads: the oldest
// copies give way, each with its line and a reset, so that the memory held
// stays within the budget.
TEST_F(Server2Budget, TwentySessionsOf8MiBBehindAServer2ThatNeverReadsHoldNoMoreThanTheBudget)
{
#ifdef GORVANE_E2E_SANITIZED
    GTEST_SKIP() << "the sanitizer keeps memory of its own";
#endif
    if (UnderLauncher()) GTEST_SKIP() << "the process's size is the launcher's too";
    Behaviour b2;
    b2.fault = Behaviour::Fault::NeverRead;
    StartServers({}, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitListening(srvport, Wait(Ms(5000))));
    const long idleKb = ResidentKb(program.pid());
    ResidentPeak peak(program.pid());

    const size_t kSessions = 20;
    const std::string upload = PatternBytes(8 << 20, 71);
    std::vector<std::string> lines;
    const auto start = Clock::now();
    for (size_t i = 0; i < kSessions; i++) {
        SCOPED_TRACE("session " + std::to_string(i));
        Client client(srvport);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(program.WaitLine(AcceptedLine(client.localPort()), Wait(Ms(5000)), &lines));
        ASSERT_TRUE(client.Send(upload));
        client.EndSending();
        EXPECT_TRUE(client.ReadToEnd(Wait(Ms(10000))).orderly);
        ASSERT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(5000)), &lines));
    }
    while (auto line = program.NextLine(Ms(500))) lines.push_back(*line);
    const long peakKb = peak.Stop();
    // Before the 10-second bound of the first copy kept, no other cut.
    ASSERT_LT(Clock::now() - start, Ms(9000)) << "too slow to tell the budget's drops from the bound's";

    const size_t drops = (size_t)std::count(lines.begin(), lines.end(), kDroppedLine);
    printf("VmRSS %ld kB idle, at most %ld kB with %zu of %zu copies given way\n", idleKb, peakKb, drops, kSessions);
    EXPECT_LE(peakKb, idleKb + kBudgetKb + kAllowanceKb) << "the copies held more memory than the budget";
    ASSERT_LT(drops, kSessions);
    // What the copies kept still lack beyond the kernel's buffers fits the budget too.
    const KernelQueues k = QueuedTowards(server2->port());
    EXPECT_LE((kSessions - drops) * upload.size() - k.unacknowledged - k.unread, (size_t)kBudgetKb << 10);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line == kDroppedLine || line == kIdleLine) << "unexpected \"" << line << "\"";
    }
    // The oldest gave way first, each reset so that it can tell its copy is cut.
    for (size_t i = 0; i < kSessions; i++) {
        if (i < drops) {
            EXPECT_TRUE(server2->WaitClosed(i, Wait(Ms(2000))) && server2->WasReset(i)) << "session " << i;
        } else {
            EXPECT_FALSE(server2->WaitClosed(i, Ms(0))) << "session " << i << " gave way out of turn";
        }
    }
}

// An ending session whose copy the budget cuts may have nothing else left
// open: it is released all the same, so that once the last session ends the
// program holds what it held before any, the pipes kept for sessions too.
TEST_F(Server2Budget, AnEndingSessionWhoseCopyTheBudgetCutsIsReleased)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << "wine moves too little to pass the budget, and holds descriptors of its own";
    Behaviour b2;
    b2.fault = Behaviour::Fault::NeverRead;
    b2.receiveBuffer = 64 << 10;
    StartServers({}, b2);
    config.maxclients = 4;
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(WaitListening(srvport, Wait(Ms(5000))));
    const int fdsBefore = CountFds(program.pid());

    // Together beyond the budget, whatever a launcher's pace: no part of them can be left out.
    const std::string upload = PatternBytes(40 << 20, 72);
    std::vector<std::string> lines;
    std::vector<uint16_t> ports;
    for (int i = 0; i < 2; i++) {
        Client client(srvport);
        ASSERT_TRUE(client.connected());
        ports.push_back(client.localPort());
        ASSERT_TRUE(program.WaitLine(AcceptedLine(client.localPort()), Wait(Ms(5000)), &lines));
        ASSERT_TRUE(client.Send(upload));
        client.EndSending();
        EXPECT_TRUE(client.ReadToEnd(Wait(Ms(10000))).orderly);
    }
    const std::string first = "127.0.0.1:" + std::to_string(ports[0]) + ": ";
    const std::string second = "127.0.0.1:" + std::to_string(ports[1]) + ": ";
    // The first copy gave way to the second, which its bound cuts in turn.
    ASSERT_TRUE(program.WaitLine(first + kDroppedLine, Wait(Ms(5000)), &lines)) << program.Transcript();
    ASSERT_TRUE(program.WaitLine(second + "send() failed.", Ms(10000) + Wait(Ms(5000)), &lines));
    ASSERT_TRUE(program.WaitLine(second + kDroppedLine, Wait(Ms(2000)), &lines));
    const auto deadline = Clock::now() + Wait(Ms(2000));
    while (CountFds(program.pid()) > fdsBefore && Clock::now() < deadline) std::this_thread::sleep_for(Ms(20));
    EXPECT_EQ(CountFds(program.pid()), fdsBefore) << "descriptors still held with no session left";
    // The fake server sees the closes in its own time.
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(2000))) && server2->WasReset(0));
    EXPECT_TRUE(server2->WaitClosed(1, Wait(Ms(2000))));
}

}  // namespace
}  // namespace e2e
