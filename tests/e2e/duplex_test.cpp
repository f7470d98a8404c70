// Both directions at once, and urgent bytes: each direction moves as its
// peers take it, and urgent bytes stay in the stream where they were sent.
#include "harness.h"

namespace e2e {
namespace {

using Duplex = Splitter;

// Server 1 writes its whole answer before it reads, while the client sends
// its whole request and reads at the same time: a relay that waits in a send
// to server 1 never reads server 1's answer, and all three stall.
TEST_F(Duplex, Server1WritingBeforeItReadsAndAClientSendingMeanwhileBothGetTheirStreamsWhole)
{
    Behaviour b1;
    b1.greeting = PatternBytes(Bytes(16 << 20), 181);
    b1.writesFirst = true;
    StartServers(b1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string up = PatternBytes(Bytes(16 << 20), 182);
    Client client = Connect();
    EXPECT_EQ(Fingerprint(client.Exchange(up, b1.greeting.size(), Wait(Ms(60000)))), Fingerprint(b1.greeting));
    EXPECT_TRUE(server1->WaitReceived(0, up.size(), Wait(Ms(30000))));
    EXPECT_TRUE(server2->WaitReceived(0, up.size(), Wait(Ms(30000))));
    EXPECT_EQ(Fingerprint(server1->Received(0)), Fingerprint(up));
    EXPECT_EQ(Fingerprint(server2->Received(0)), Fingerprint(up));
    EXPECT_TRUE(program.ExpectQuiet(Ms(10)));
}

// An urgent byte alone, and one between ordinary bytes, from either side:
// each reaches the other side in place as an ordinary byte, and the spy file.
TEST_F(Duplex, UrgentBytesArriveInPlaceAsOrdinaryBytesBothWays)
{
    StartServers();
    config.enablespy = 1;
    config.charmode = 1;
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();

    ASSERT_TRUE(client.SendUrgent('!'));
    for (FakeServer* server : {server1.get(), server2.get()}) {
        EXPECT_TRUE(server->WaitReceived(0, 1, Wait(Ms(5000))));
        EXPECT_EQ(server->Received(0), "!");
    }
    ASSERT_TRUE(client.Send("abc"));
    ASSERT_TRUE(client.SendUrgent('X'));
    ASSERT_TRUE(client.Send("def"));
    for (FakeServer* server : {server1.get(), server2.get()}) {
        EXPECT_TRUE(server->WaitReceived(0, 8, Wait(Ms(5000))));
        EXPECT_EQ(server->Received(0), "!abcXdef");
    }

    server1->SendUrgent(0, '?');
    EXPECT_EQ(client.Recv(1), "?");
    server1->Send(0, "ghi");
    ASSERT_EQ(client.Recv(3), "ghi");
    // Sent once "ghi" is out, so that it cannot pass it.
    server1->SendUrgent(0, 'Y');
    server1->Send(0, "jkl");
    EXPECT_EQ(client.Recv(4), "Yjkl");

    client.Close();
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    std::vector<std::string> files = dir.List("spy_");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(dir.Read(files[0]), "!abcXdef?ghiYjkl");
}

}  // namespace
}  // namespace e2e
