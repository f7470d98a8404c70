// Server 2 cut short: by a stop or by a 17th session ending, where a connect
// under way ends at once and was never reached, and a copy whose last bytes
// the kernel still holds unacknowledged is cut as surely as one the program
// holds; or by its own going, before bytes that then never reach it. Each
// such server 2 gets its "Server 2 dropped." line, once.
#include <signal.h>

#include <algorithm>

#include "peers.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

int Count(const std::vector<std::string>& lines, const std::string& line)
{
    return (int)std::count(lines.begin(), lines.end(), line);
}

// Every line up to the program's end.
std::vector<std::string> LinesToTheEnd(Program& program)
{
    std::vector<std::string> lines;
    while (auto line = program.NextLine(Wait(Ms(2000))))
        if (*line != kIdleLine) lines.push_back(*line);
    return lines;
}

struct ConnectCase {
    const char* name;
    std::string waiting;  // what the client sent, waiting for server 2
};

class StopDuringServer2sConnect : public Splitter, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(StopDuringServer2sConnect, EndsTheConnectAtOnceAndDropsServer2)
{
    FullListener full;
    ASSERT_NO_FATAL_FAILURE(LaunchWithServer2At(full));
    Client client = Connect();
    ASSERT_TRUE(full.WaitConnecting(Wait(Ms(5000)))) << "the program never connected to server 2";
    const std::string& waiting = GetParam().waiting;
    if (!waiting.empty()) {
        ASSERT_TRUE(client.Send(waiting));
        ASSERT_EQ(client.Recv(waiting.size()), waiting);
    }

    const auto stopped = Clock::now();
    ASSERT_EQ(kill(program.pid(), SIGINT), 0);
    const Ms atOnce = UnderLauncher() ? Ms(1500) : Ms(500);
    while (full.WaitConnecting(Ms(0)) && Clock::now() - stopped < Wait(Ms(5000))) std::this_thread::sleep_for(Ms(5));
    const auto gone = Clock::now();
    EXPECT_LE(std::chrono::duration_cast<Ms>(gone - stopped).count(), atOnce.count())
        << "the connect went on after the stop";
    EXPECT_TRUE(program.EndsByStop(SIGINT, Wait(Ms(3500))));
    std::vector<std::string> lines = LinesToTheEnd(program);
    EXPECT_EQ(Count(lines, kDroppedLine), 1) << program.Transcript();
    EXPECT_EQ(Count(lines, kErrorLine), 1) << program.Transcript();
    EXPECT_EQ(lines.size(), 2u) << program.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Copies, StopDuringServer2sConnect,
                         ::testing::Values(ConnectCase{"WithNothingSentYet", ""},
                                           ConnectCase{"WithBytesWaitingForIt", "waiting for server 2"}),
                         CaseName<ConnectCase>);

// Until all of sent is in the kernel, some of it not acknowledged: nothing
// of it is left in the program.
::testing::AssertionResult WaitAllInTheKernel(uint16_t port, size_t sent)
{
    auto deadline = Clock::now() + Wait(Ms(5000));
    KernelQueues k;
    do {
        k = QueuedTowards(port);
        if (k.unacknowledged + k.unread == sent && k.unacknowledged > 0) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(Ms(10));
    } while (Clock::now() < deadline);
    return ::testing::AssertionFailure() << "of " << sent << " bytes, " << k.unacknowledged
                                         << " unacknowledged and " << k.unread << " unread in the kernel";
}

enum class Cut { StopWhileLive, StopWhileEnding, StopAfterManyEndings };

struct UnacknowledgedCase {
    const char* name;
    Cut cut;
};

class UnacknowledgedCopy : public Splitter, public ::testing::WithParamInterface<UnacknowledgedCase> {
protected:
    // A short session whose server 2 reads all and never ends its side, so
    // that it stays among the endings.
    void ShortSession(int i)
    {
        Client client = Connect();
        ASSERT_TRUE(client.Send("session " + std::to_string(i)));
        client.EndSending();
        EXPECT_TRUE(client.ReadToEnd(Wait(Ms(5000))).orderly);
        ASSERT_TRUE(program.ExpectLine(kErrorLine));
    }
};

TEST_P(UnacknowledgedCopy, OfAServer2ThatStoppedReadingIsReportedDroppedOnceWhenCut)
{
    if (UnderLauncher()) GTEST_SKIP() << "Windows does not tell what a peer has not acknowledged";
    // Only the first session's server 2 stops reading; a small receive
    // buffer, so that its window is full at once.
    Behaviour b2;
    b2.fault = Behaviour::Fault::PausedRead;
    b2.faultyConnections = 1;
    b2.atPeerEnd = Behaviour::AtPeerEnd::KeepOpen;
    StartServers({}, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_TRUE(server2->WaitConnections(1, Wait(Ms(5000))));
    const std::string copy = PatternBytes(64 << 10, 73);
    ASSERT_TRUE(client.Send(copy));
    ASSERT_TRUE(server1->WaitReceived(0, copy.size(), Wait(Ms(5000))));
    ASSERT_TRUE(WaitAllInTheKernel(server2->port(), copy.size()));

    const Cut cut = GetParam().cut;
    if (cut != Cut::StopWhileLive) {
        client.EndSending();
        EXPECT_TRUE(client.ReadToEnd(Wait(Ms(5000))).orderly);
        ASSERT_TRUE(program.ExpectLine(kErrorLine));
    }
    const auto ended = Clock::now();
    std::vector<std::string> lines;
    if (cut == Cut::StopAfterManyEndings) {
        // Any number of endings beside it leave it be.
        for (int i = 1; i <= 17; i++) ASSERT_NO_FATAL_FAILURE(ShortSession(i));
        ASSERT_LT(Clock::now() - ended, Ms(8000)) << "too slow to tell the endings from the bound";
        EXPECT_TRUE(program.ExpectQuiet(Ms(500)));
        EXPECT_FALSE(server2->WaitClosed(0, Ms(0))) << "cut by the endings after it";
    }
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    EXPECT_TRUE(program.EndsByStop(SIGTERM, Ms(3500)));
    lines = LinesToTheEnd(program);
    EXPECT_EQ(Count(lines, kDroppedLine), 1) << program.Transcript();
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(2000))) && server2->WasReset(0)) << "server 2 was not reset";
}

INSTANTIATE_TEST_SUITE_P(Cuts, UnacknowledgedCopy,
                         ::testing::Values(UnacknowledgedCase{"ByTheStopsDeadlineWhileLive", Cut::StopWhileLive},
                                           UnacknowledgedCase{"ByTheStopsDeadlineWhileEnding", Cut::StopWhileEnding},
                                           UnacknowledgedCase{"ByTheStopsDeadlineAfterManyEndings", Cut::StopAfterManyEndings}),
                         CaseName<UnacknowledgedCase>);

// A server 2 gone after taking all it was sent, with the client going on:
// the bytes that follow never reach it, and the line says so, once.
struct GoneCase {
    const char* name;
    bool hangsUp;  // else it resets once it has the first bytes
};

class Server2GoneBeforeMore : public Splitter, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(Server2GoneBeforeMore, IsReportedDroppedOnceWhenTheClientSendsMore)
{
    const std::string first = "first";
    Behaviour b1;
    b1.echo = true;
    Behaviour b2;
    if (!GetParam().hangsUp) {
        b2.fault = Behaviour::Fault::ResetAfter;
        b2.resetAfter = first.size();
    }
    StartServers(b1, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_EQ(client.Exchange(first, first.size(), Wait(Ms(5000))), first);
    ASSERT_TRUE(server2->WaitReceived(0, first.size(), Wait(Ms(5000))));
    if (GetParam().hangsUp) server2->Hangup(0);
    ASSERT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    // Its going is seen before the next bytes come.
    std::this_thread::sleep_for(Ms(200));
    for (int i = 0; i < 3; i++) {
        const std::string more = "more " + std::to_string(i);
        EXPECT_EQ(client.Exchange(more, more.size(), Wait(Ms(5000))), more);
    }
    client.EndSending();
    EXPECT_TRUE(client.ReadToEnd(Wait(Ms(5000))).orderly);
    std::vector<std::string> lines;
    ASSERT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(5000)), &lines));
    while (auto line = program.NextLine(Ms(500)))
        if (*line != kIdleLine) lines.push_back(*line);
    EXPECT_EQ(Count(lines, kDroppedLine), 1) << program.Transcript();
    EXPECT_EQ(server2->Received(0), first);
}

INSTANTIATE_TEST_SUITE_P(Copies, Server2GoneBeforeMore,
                         ::testing::Values(GoneCase{"Resetting", false}, GoneCase{"HangingUp", true}),
                         CaseName<GoneCase>);

// A server 2 that resets once it has read its whole copy, with nothing more
// to come: its system may have thrown away bytes it held unread, which no
// system tells apart, so the drop is said, once.
TEST_F(Splitter, Server2ResettingAfterItsWholeCopyIsReportedDroppedOnce)
{
    if (LaunchedBy("wine")) GTEST_SKIP() << "wine reports a reset connection as closed";
    const std::string request = "the whole copy";
    Behaviour b1, b2;
    b1.echo = true;
    b2.fault = Behaviour::Fault::ResetAfter;
    b2.resetAfter = request.size();
    StartServers(b1, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    ASSERT_EQ(client.Exchange(request, request.size(), Wait(Ms(5000))), request);
    ASSERT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    std::vector<std::string> lines;
    EXPECT_TRUE(program.WaitLine(kDroppedLine, Wait(Ms(5000)), &lines));
    client.EndSending();
    EXPECT_TRUE(client.ReadToEnd(Wait(Ms(5000))).orderly);
    EXPECT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(5000)), &lines));
    while (auto line = program.NextLine(Ms(500)))
        if (*line != kIdleLine) lines.push_back(*line);
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(server2->Received(0), request);
}

}  // namespace
}  // namespace e2e
