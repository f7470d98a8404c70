// Server 2 as real test instances are: it answers what it is sent, often more
// than it receives. None of it may reach the client or cut the live client off.
#include "harness.h"

namespace e2e {
namespace {

using Mirror = Splitter;
// Transfers over 8 MiB: the default lane only (ctest -E Over8MiB leaves them out).
using Over8MiB = Splitter;

// Server 2 answers every byte it gets, and reads on only once its answers
// have gone out; unread answers would fill the buffers until it stops reading.
Behaviour Answering(size_t perByte)
{
    Behaviour b;
    b.answerPerByte = perByte;
    return b;
}

// The client ends its stream and gets nothing back, only the end.
void EndAndExpectNothingBack(Client& client)
{
    client.EndSending();
    Client::Ending end = client.ReadToEnd(Wait(Ms(60000)));
    EXPECT_TRUE(end.orderly);
    EXPECT_EQ(end.bytes, "");
}

// The client's line and nothing else; both servers got all of data, and
// neither saw a reset.
void ExpectEverythingMirrored(Program& program, FakeServer& server1, FakeServer& server2, const std::string& data)
{
    EXPECT_TRUE(program.ExpectLine(kErrorLine, Wait(Ms(30000))));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
    EXPECT_TRUE(server2.WaitClosed(0, Wait(Ms(10000))));
    EXPECT_EQ(Fingerprint(server1.Received(0)), Fingerprint(data));
    EXPECT_EQ(Fingerprint(server2.Received(0)), Fingerprint(data));
    EXPECT_FALSE(server1.SawReset(0));
    EXPECT_FALSE(server2.SawReset(0));
}

TEST_F(Over8MiB, Server2AnsweringEveryRequestInA50MBSessionNeverCutsTheClientOff)
{
    Behaviour b1;
    b1.echo = true;
    StartServers(b1, Answering(5));
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string data = PatternBytes(50 << 20, 141);
    {
        Client client = Connect();
        EXPECT_EQ(Fingerprint(client.Exchange(data, data.size(), Wait(Ms(120000)))), Fingerprint(data));
        EndAndExpectNothingBack(client);
    }
    ExpectEverythingMirrored(program, *server1, *server2, data);
}

// A long upload of full chunks skips the relay's wait: server 2 must still be
// read meanwhile.
TEST_F(Mirror, Server2AnsweringFiveBytesPerByteOfAnUploadNeverCutsTheClientOff)
{
    StartServers({}, Answering(5));
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string data = PatternBytes(Bytes(8 << 20), 142);
    {
        Client client = Connect();
        ASSERT_TRUE(client.Send(data));
        EndAndExpectNothingBack(client);
    }
    ExpectEverythingMirrored(program, *server1, *server2, data);
}

}  // namespace
}  // namespace e2e
