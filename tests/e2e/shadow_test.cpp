// Server 2 as real test instances fail: down, closing after a number of
// requests, resetting, ending, stopping to read, busy for a while, or slow.
// None of it may end, cut or slow the live session: server 2 is dropped with
// its lines, or catches up, and the client goes on with server 1.
#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

// Transfers over 8 MiB: the default lane only (ctest -E Over8MiB leaves them out).
using Over8MiB = Splitter;

class Shadow : public Splitter {
public:
    // Server 1 echoes, so every exchange shows the live session working; a
    // server 2 that is down leaves its port with nothing listening.
    void Start(const Behaviour& b2, bool down = false)
    {
        Behaviour b1;
        b1.echo = true;
        StartServers(b1, b2);
        if (down) {
            server2.reset();
            config.cli2port = std::to_string(FreePort());
        }
        ASSERT_NO_FATAL_FAILURE(Launch());
    }

    // The client gets its bytes back from server 1.
    void Echoed(Client& client, const std::string& bytes)
    {
        sent += bytes;
        EXPECT_EQ(Fingerprint(client.Exchange(bytes, bytes.size(), Wait(Ms(30000)))), Fingerprint(bytes));
    }

    // Reads lines until "Server 2 dropped." while the client keeps being
    // echoed; *before: the lines before it, *firstAt: when the first came.
    ::testing::AssertionResult WaitDropped(Client& client, std::vector<std::string>* before, Clock::time_point* firstAt)
    {
        auto deadline = Clock::now() + Wait(Ms(20000));
        for (int i = 0; Clock::now() < deadline; i++) {
            auto line = program.NextLine(Ms(200));
            if (line && *line != kIdleLine && before->empty()) *firstAt = Clock::now();
            if (line && *line == kDroppedLine) return ::testing::AssertionSuccess();
            if (line && *line != kIdleLine) before->push_back(*line);
            Echoed(client, "ping " + std::to_string(i) + "\n");
            if (HasFailure()) return ::testing::AssertionFailure() << "the live session failed\n" << program.Transcript();
        }
        return ::testing::AssertionFailure() << "server 2 was never dropped\n" << program.Transcript();
    }

protected:
    std::string sent;  // by the client, all echoed
    Clock::time_point uploadStart, uploadEnd;
};

struct FaultCase;
class Server2Fault : public Shadow, public ::testing::WithParamInterface<FaultCase> {
public:
    // Sends more than the buffers towards server 2 hold, at once (the
    // program's send buffer alone grows to 4 MiB on Linux).
    void Upload(Client& client)
    {
        uploadStart = Clock::now();
        Echoed(client, PatternBytes(6 << 20, 191));
        uploadEnd = Clock::now();
    }
};

enum class Server2End {
    OwnClose,  // it closed or reset the connection itself
    Reset,     // the program reset it
};

struct FaultCase {
    const char* name;
    Behaviour b2;
    bool down;  // nothing listens on server 2's port
    void (*act)(Server2Fault& test, Client& client);
    std::vector<std::string> before;  // the lines before "Server 2 dropped."
    bool sendMayFail;                 // "send() failed." may also come first
    bool progressBound;               // the drop comes by the 10-second bound
    Server2End end;
};

TEST_P(Server2Fault, DropsServer2WithItsLinesAndTheLiveSessionGoesOnWithoutSpinning)
{
    const FaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.b2, c.down));
    Client client = Connect();
    ASSERT_NO_FATAL_FAILURE(Echoed(client, "first\n"));
    c.act(*this, client);

    std::vector<std::string> before;
    Clock::time_point firstAt;
    ASSERT_TRUE(WaitDropped(client, &before, &firstAt));
    if (c.sendMayFail && before == std::vector<std::string>{"send() failed."}) before.clear();
    EXPECT_EQ(before, c.before) << program.Transcript();
    if (c.progressBound) {
        EXPECT_TRUE(ByTheTenSecondBound(uploadStart, uploadEnd, firstAt));
    }

    // A dropped server 2 left in the wait would wake it at once, again and again.
    double cpu = CpuSeconds(program.pid());
    std::this_thread::sleep_for(Ms(1000));
    EXPECT_LT(CpuSeconds(program.pid()) - cpu, 0.2) << "a relay without server 2 should sleep";
    Echoed(client, PatternBytes(1 << 20, 192));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(5000))));
    EXPECT_EQ(Fingerprint(server1->Received(0)), Fingerprint(sent));
    EXPECT_FALSE(server1->SawReset(0));
    if (c.down) return;

    // What server 2 got is the start of the stream, and it learns whether
    // that is all.
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(5000))));
    const std::string copy = server2->Received(0);
    EXPECT_TRUE(SameBytes(copy, sent.substr(0, copy.size())));
    if (c.end != Server2End::OwnClose) {
        EXPECT_EQ(server2->SawReset(0), c.end == Server2End::Reset);
    }
}

void Nothing(Server2Fault&, Client&) {}

// Requests one at a time, as a keep-alive client sends them: the shadow
// answers five and closes, as a server with a lower limit of requests.
void Requests(Server2Fault& test, Client& client)
{
    for (int i = 0; i < 20; i++) test.Echoed(client, "GET /" + std::to_string(i) + "\n");
}

void Uploads(Server2Fault& test, Client& client) { test.Upload(client); }

Behaviour ClosingAfterFiveRequests()
{
    Behaviour b;
    b.answerPerLine = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    b.closeAfterLines = 5;
    return b;
}

Behaviour Faulty(Behaviour::Fault fault)
{
    Behaviour b;
    b.fault = fault;
    b.resetAfter = 8192;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Shadows, Server2Fault,
    ::testing::Values(
        FaultCase{"Down", {}, true, Nothing, {"connect() failed."}, false, false, Server2End::OwnClose},
        FaultCase{"ClosingAfterFiveRequests", ClosingAfterFiveRequests(), false, Requests, {}, true, false,
                  Server2End::OwnClose},
        FaultCase{"ClosingAtOnce", Faulty(Behaviour::Fault::CloseOnAccept), false, Nothing, {}, true, false,
                  Server2End::OwnClose},
        FaultCase{"ResettingAfter8KiB", Faulty(Behaviour::Fault::ResetAfter), false, Uploads, {}, true, false,
                  Server2End::OwnClose},
        FaultCase{"StoppingToRead", Faulty(Behaviour::Fault::NeverRead), false, Uploads, {"send() failed."}, false,
                  true, Server2End::Reset}),
    CaseName<FaultCase>);

// Lines of a text protocol, as many as fill size bytes.
std::string Commands(size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; i++) text += "SET key:" + std::to_string(i) + " " + std::to_string(i * 7) + "\n";
    return text;
}

struct SlowCase {
    const char* name;
    Behaviour b2;
    size_t size;  // of the upload
    Ms busy;      // server 2 reads nothing for this long from the start
};

class SlowServer2 : public Shadow, public ::testing::WithParamInterface<SlowCase> {};

// The live session moves at server 1's pace while server 2 lags behind, and
// ends at the client's end; server 2 still gets every byte, in order, and is
// ended in order once it has caught up. What it answers is read meanwhile,
// or it would stop reading.
TEST_P(SlowServer2, NeverHoldsTheLiveSessionBackAndStillGetsEveryByte)
{
    const SlowCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.b2));
    const auto start = Clock::now();
    {
        Client client = Connect();
        Echoed(client, Commands(c.size));
        if (c.busy.count() > 0) {
            EXPECT_EQ(server2->Received(0), "") << "all of it came back while server 2 read nothing";
            std::this_thread::sleep_until(start + c.busy);
            server2->ResumeReading();
        }
        client.EndSending();
        Client::Ending end = client.ReadToEnd(Wait(Ms(10000)));
        EXPECT_TRUE(end.orderly);
        EXPECT_EQ(end.bytes, "");
    }
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(server2->WaitReceived(0, sent.size(), Wait(Ms(30000))));
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(10000))));
    EXPECT_EQ(Fingerprint(server2->Received(0)), Fingerprint(sent));
    EXPECT_FALSE(server2->SawReset(0));
    EXPECT_EQ(Fingerprint(server1->Received(0)), Fingerprint(sent));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

Behaviour BusyAnsweringEveryLine()
{
    Behaviour b;
    b.fault = Behaviour::Fault::PausedRead;
    b.answerPerLine = "+OK\r\n";
    return b;
}

Behaviour ReadingAt(size_t bytesPerSecond)
{
    Behaviour b;
    b.readRate = bytesPerSecond;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Shadows, SlowServer2,
    ::testing::Values(SlowCase{"Busy3sThenAnsweringEveryLine", BusyAnsweringEveryLine(), Bytes(2 << 20), Ms(3000)},
                      SlowCase{"ReadingAt4MiBPerSecond", ReadingAt(4 << 20), Bytes(16 << 20), Ms(0)}),
    CaseName<SlowCase>);

// More than server 2 may lag behind: it is dropped at once, and the upload
// goes on to server 1 at its own pace.
TEST_F(Over8MiB, Server2FallingMoreThan64MiBBehindIsDroppedAndTheUploadGoesOn)
{
    Behaviour b2;
    b2.fault = Behaviour::Fault::PausedRead;
    StartServers({}, b2);
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string data = PatternBytes(96 << 20, 193);
    {
        Client client = Connect();
        ASSERT_TRUE(client.Send(data));
        EXPECT_TRUE(program.ExpectLine(kDroppedLine, Wait(Ms(30000))));
        client.EndSending();
        Client::Ending end = client.ReadToEnd(Wait(Ms(30000)));
        EXPECT_TRUE(end.orderly);
    }
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(10000))));
    EXPECT_EQ(Fingerprint(server1->Received(0)), Fingerprint(data));
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(10000))));
    EXPECT_TRUE(server2->SawReset(0));
}

}  // namespace
}  // namespace e2e
