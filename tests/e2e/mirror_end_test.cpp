// Server 2 ending its own side loses it nothing: a collector that only
// receives, a service that answers and says goodbye, one that ends its side
// early and reads on, each still reads its whole copy and the program's end.
// Only a server 2 that is gone, which a send to it tells, is dropped.
#include <algorithm>

#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

// A collector that only receives: it ends its sending side on accept and
// reads everything.
Behaviour ReceivingOnly()
{
    Behaviour b;
    b.endSendingAfter = 0;
    return b;
}

// The client uploads data, in pieces gap apart, and ends its stream; server
// 2, which ended its side at once, gets every byte, then the program's end
// in order. Server 1 is a collector too when read-only, as in a tap, or
// else a sink.
void UploadToACollector(int readonly, const std::string& data, size_t piece = SIZE_MAX, Ms gap = Ms(0))
{
    Config config;
    FakeServer server1(readonly ? ReceivingOnly() : Behaviour{});
    FakeServer server2(ReceivingOnly());
    config.readonly = readonly;
    config.srvport = std::to_string(FreePort());
    config.cli1port = server1.portText();
    config.cli2port = server2.portText();
    TempDir dir;
    dir.Write("Gorvane.txt", config.Text());
    Program program;
    ASSERT_TRUE(program.Start(dir.path()));
    {
        Client client((uint16_t)std::stoi(config.srvport), Wait(Ms(10000)));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(program.ExpectLine(AcceptedLine(client.localPort())));
        for (size_t at = 0; at < data.size(); at += piece) {
            ASSERT_TRUE(client.Send(data.substr(at, piece)));
            std::this_thread::sleep_for(gap);
        }
        client.EndSending();
        Client::Ending end = client.ReadToEnd(Wait(Ms(30000)));
        EXPECT_TRUE(end.orderly);
        EXPECT_EQ(end.bytes, "");
    }
    EXPECT_TRUE(program.ExpectLine(kErrorLine, Wait(Ms(30000))));
    for (FakeServer* server : {&server1, &server2}) {
        EXPECT_TRUE(server->WaitClosed(0, Wait(Ms(30000))));
        EXPECT_EQ(Fingerprint(server->Received(0)), Fingerprint(data));
        EXPECT_FALSE(server->SawReset(0));
    }
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

struct CollectorCase {
    const char* name;
    int readonly;
    std::string (*data)();
    size_t piece;  // sent gap apart
    Ms gap;
};

// A sensor's readings, one line each.
std::string Readings()
{
    std::string lines;
    for (int i = 0; i < 20; i++) lines += "temp=" + std::to_string(21 + i % 3) + "\n";
    return lines;
}

class ReceiveOnlyShadow : public ::testing::TestWithParam<CollectorCase> {};

TEST_P(ReceiveOnlyShadow, GetsItsWholeCopyAndAnOrderlyEnd)
{
    const CollectorCase& c = GetParam();
    UploadToACollector(c.readonly, c.data(), c.piece, c.gap);
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, ReceiveOnlyShadow,
    ::testing::Values(CollectorCase{"TapOfReadings10msApart", 1, Readings, 8, Ms(10)},
                      CollectorCase{"TapOf8MiB", 1, [] { return PatternBytes(Bytes(8 << 20), 240); }, SIZE_MAX, Ms(0)},
                      CollectorCase{"MirrorOf8MiB", 0, [] { return PatternBytes(Bytes(8 << 20), 241); }, SIZE_MAX, Ms(0)}),
    CaseName<CollectorCase>);

// Transfers over 8 MiB: the default lane only (ctest -E Over8MiB leaves them out).
using Over8MiB = Splitter;

TEST_F(Over8MiB, AReceiveOnlyShadowGetsAll48MiBOfAnUpload) { UploadToACollector(0, PatternBytes(48 << 20, 242)); }

// Services in sessions one after another: each answers the client's
// requests and some end their side along the way. Server 1, the live
// service, answers every request with a page; server 2, a test instance,
// answers sooner, as it has not got the page. Each session's lines are told
// apart by the accepts. A launcher's slow relay gets fewer.
int Sessions() { return UnderLauncher() ? 10 : 50; }

std::string Page()
{
    const std::string body = PatternBytes(Bytes(512 << 10), 243, 'a', 'z');
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers every request line, and ends its side after the given one.
Behaviour Serving(const std::string& answer, size_t endsAfterLines)
{
    Behaviour b;
    b.answerPerLine = answer;
    b.endSendingAfterLines = endsAfterLines;
    return b;
}

Behaviour Answering(size_t endsAfterLines = 0) { return Serving(Page(), endsAfterLines); }

Behaviour Missing(size_t endsAfterLines = 0)
{
    return Serving("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", endsAfterLines);
}

Behaviour EndingAfterBytes(size_t n)
{
    Behaviour b;
    b.endSendingAfter = n;
    return b;
}

Behaviour ClosingAfterAnswers(size_t n)
{
    Behaviour b = Missing();
    b.closeAfterLines = n;
    return b;
}

struct GoodbyeCase {
    const char* name;
    Behaviour b1, b2;
    int requests;     // a session's, each sent once the last was answered
    bool clientEnds;  // after its requests; else server 1 ends the session
    bool dropped;     // server 2 is gone while requests still come
};

class EndingShadow : public Splitter, public ::testing::WithParamInterface<GoodbyeCase> {
protected:
    // wine reports a reset connection as closed: when the requests after the
    // close went out together in one send that the system took, nothing shows
    // the loss there.
    static bool DropSeen() { return !LaunchedBy("wine"); }

    // One session: the client's requests, each answered by server 1, then
    // the end. Returns what the client sent.
    std::string Session(int session)
    {
        const GoodbyeCase& c = GetParam();
        Client client(srvport, Wait(Ms(10000)));
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(program.WaitLine(AcceptedLine(client.localPort()), Wait(Ms(10000)), &lines.back()));
        lines.emplace_back();
        std::string sent;
        for (int i = 0; i < c.requests; i++) {
            const std::string request = "GET /" + std::to_string(session) + "/" + std::to_string(i) + "\n";
            sent += request;
            const std::string& answer = c.b1.answerPerLine;
            EXPECT_EQ(Fingerprint(client.Exchange(request, answer.size(), Wait(Ms(5000)))), Fingerprint(answer));
            // Gone before the next request comes: a shadow that closes with
            // requests unread resets, and what its system took is lost
            // unseen.
            if (c.dropped && i == 0) {
                EXPECT_TRUE(server2->WaitClosed((size_t)session, Wait(Ms(5000))));
            }
        }
        if (c.clientEnds) client.EndSending();
        Client::Ending end = client.ReadToEnd(Wait(Ms(5000)));
        EXPECT_TRUE(end.orderly);
        EXPECT_EQ(end.bytes, "");
        EXPECT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(5000)), &lines.back()));
        // A drop may come once the live session is over: it is this one's.
        const auto& mine = lines.back();
        if (c.dropped && DropSeen() && std::count(mine.begin(), mine.end(), kDroppedLine) == 0) {
            EXPECT_TRUE(program.WaitLine(kDroppedLine, Wait(Ms(5000)), &lines.back()));
            lines.back().push_back(kDroppedLine);
        }
        return sent;
    }

    // Lines other than a session's accept and end, from its accept to the
    // next one's; the first holds what came before any.
    std::vector<std::vector<std::string>> lines{1};
};

TEST_P(EndingShadow, IsDroppedOnlyWhenGoneAndElseGetsEveryCopyWhole)
{
    const GoodbyeCase& c = GetParam();
    StartServers(c.b1, c.b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    std::vector<std::string> sent;
    for (int session = 0; session < Sessions() && !HasFailure(); session++) sent.push_back(Session(session));
    for (size_t conn = 0; conn < sent.size(); conn++) EXPECT_TRUE(server2->WaitClosed(conn, Wait(Ms(10000))));
    while (auto line = program.NextLine(Ms(200)))
        if (*line != kIdleLine) lines.back().push_back(*line);

    EXPECT_EQ(lines.front(), std::vector<std::string>{});
    for (size_t conn = 0; conn < sent.size(); conn++) {
        SCOPED_TRACE("session " + std::to_string(conn));
        const std::vector<std::string>& session = lines[conn + 1];
        const std::string copy = server2->Received(conn);
        EXPECT_EQ(server1->Received(conn), sent[conn]);
        if (c.dropped) {
            // Once, perhaps right after the failed send, or the end of
            // stream passed on, that found it gone.
            const std::vector<std::string> drop{kDroppedLine}, failedSend{"send() failed.", kDroppedLine},
                failedEnd{"shutdown() failed.", kDroppedLine};
            const bool unseen = !DropSeen() && session.empty();
            EXPECT_TRUE(session == drop || session == failedSend || session == failedEnd || unseen)
                << ::testing::PrintToString(session);
            EXPECT_TRUE(SameBytes(copy, sent[conn].substr(0, copy.size())));
        } else {
            EXPECT_EQ(session, std::vector<std::string>{});
            EXPECT_TRUE(SameBytes(copy, sent[conn]));
            EXPECT_FALSE(server2->SawReset(conn));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Services, EndingShadow,
    ::testing::Values(
        // As an HTTP/1.0 server: the answer, then the end of its side.
        GoodbyeCase{"AnsweringOneRequestThenEndingItsSide", Answering(1), Missing(1), 1, false, false},
        // As a database session answering a goodbye.
        GoodbyeCase{"SayingGoodbyeAfterTheThirdRequest", Answering(3), Missing(3), 3, false, false},
        GoodbyeCase{"EndingItsSideAfterThreeBytes", Answering(), EndingAfterBytes(3), 3, true, false},
        // Closed, not ended: the next request finds it gone.
        GoodbyeCase{"ClosingAfterItsFirstAnswer", Answering(), ClosingAfterAnswers(1), 3, true, true}),
    CaseName<GoodbyeCase>);

// A keep-alive HTTP-like session: each request sent once its answer came,
// then the client closes. Server 2 answers 20 ms a request, slower than
// server 1, and takes an end seen while a request waits or an answer is on
// its way for an abort, as HTTP servers do: it must get the end only once it
// has caught up, having answered every request, with no drop.
TEST_F(Splitter, SlowShadowTakingAnEarlyEndForAnAbortAnswersEveryRequest)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    Behaviour b1, b2;
    b1.answerPerLine = b2.answerPerLine = answer;
    b2.answerAfter = Ms(20);
    b2.atPeerEnd = Behaviour::AtPeerEnd::AbortWhenBusy;
    StartServers(b1, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    const int requests = 100;
    std::string sent;
    {
        Client client = Connect();
        for (int i = 0; i < requests && !HasFailure(); i++) {
            const std::string request = "GET /" + std::to_string(i) + "\n";
            sent += request;
            EXPECT_EQ(client.Exchange(request, answer.size(), Wait(Ms(5000))), answer);
        }
    }
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(15000))));
    std::vector<std::string> lines;
    EXPECT_TRUE(program.WaitLine(kErrorLine, Wait(Ms(5000)), &lines));
    EXPECT_TRUE(program.ExpectQuiet(Ms(500)));
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_TRUE(SameBytes(server2->Received(0), sent));
    EXPECT_EQ(server2->Answered(0), (size_t)requests);
    EXPECT_EQ(server1->Received(0), sent);
}

}  // namespace
}  // namespace e2e
