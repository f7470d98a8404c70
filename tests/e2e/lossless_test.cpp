// Nothing lost: the transfers most likely to drop a tail or a chunk boundary,
// checked by byte count and digest at every side and in the spy file.
#include <random>

#include "harness.h"

namespace e2e {
namespace {

using ::e2e::operator<<;

enum class Spy { Off, Hex, Raw };

struct SpyCase {
    const char* name;
    Spy spy;
};

const SpyCase kSpyCases[] = {{"SpyOff", Spy::Off}, {"SpyHex", Spy::Hex}, {"SpyRaw", Spy::Raw}};

class Lossless : public Splitter, public ::testing::WithParamInterface<SpyCase> {
protected:
    void Record()
    {
        config.enablespy = GetParam().spy != Spy::Off;
        config.charmode = GetParam().spy == Spy::Raw;
    }

    // The spy file must hold exactly this stream, in the form chosen.
    void ExpectRecorded(const std::string& stream)
    {
        std::vector<std::string> files = dir.List("spy_");
        if (GetParam().spy == Spy::Off) {
            EXPECT_TRUE(files.empty());
            return;
        }
        ASSERT_EQ(files.size(), 1u);
        std::string want = GetParam().spy == Spy::Hex ? Hex(stream) : stream;
        EXPECT_EQ(Fingerprint(dir.Read(files[0])), Fingerprint(want));
    }
};

// The close arrives right behind the last bytes: none of them may be dropped.
TEST_P(Lossless, ClientSendingMegabytesAndClosingAtOnceReachesBothServersWhole)
{
    StartServers();
    Record();
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string data = PatternBytes(4 << 20, 61);
    {
        Client client = Connect();
        ASSERT_TRUE(client.Send(data));
    }
    EXPECT_TRUE(program.ExpectLine(kErrorLine, Wait(Ms(60000))));

    // The relay has ended: what the servers did not get by now is lost.
    EXPECT_TRUE(server1->WaitClosed(0, Wait(Ms(10000))));
    EXPECT_TRUE(server2->WaitClosed(0, Wait(Ms(10000))));
    EXPECT_EQ(Fingerprint(server1->Received(0)), Fingerprint(data));
    EXPECT_EQ(Fingerprint(server2->Received(0)), Fingerprint(data));
    ExpectRecorded(data);
}

TEST_P(Lossless, Server1FinalReplyAndCloseReachTheClientWhole)
{
    StartServers();
    Record();
    ASSERT_NO_FATAL_FAILURE(Launch());
    Client client = Connect();
    const std::string request = "last request";
    const std::string reply = PatternBytes(2 << 20, 62);
    ASSERT_TRUE(client.Send(request));
    ASSERT_TRUE(server1->WaitReceived(0, request.size(), Wait(Ms(5000))));
    server1->Send(0, reply);
    server1->Hangup(0);

    EXPECT_EQ(Fingerprint(client.Recv(reply.size() + 1, Wait(Ms(30000)))), Fingerprint(reply));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    // Server 2's copy, held a moment, leaves at the live part's end: it arrives in its own time.
    EXPECT_TRUE(server2->WaitReceived(0, request.size(), Wait(Ms(5000))));
    EXPECT_EQ(Fingerprint(server2->Received(0)), Fingerprint(request));
    ExpectRecorded(request + reply);
}

INSTANTIATE_TEST_SUITE_P(Recording, Lossless, ::testing::ValuesIn(kSpyCases), CaseName<SpyCase>);

struct SizeCase {
    std::string name;
    size_t size;
};

// At and just past each receive unit the relay may take (64, 128 or 256 KiB).
std::vector<SizeCase> SizesAroundTheChunk()
{
    std::vector<SizeCase> cases;
    for (size_t size : {1, 65536, 65537, 131072, 131073, 262144, 262145})
        cases.push_back({"Bytes" + std::to_string(size), size});
    std::mt19937 random(256);  // fixed: the same "random" sizes on every run
    for (int i = 0; i < 3; i++) {
        size_t size = 1000 + random() % 200000;
        cases.push_back({"Random" + std::to_string(size), size});
    }
    return cases;
}

class MessageSize : public Splitter, public ::testing::WithParamInterface<SizeCase> {};

// Client bytes are all below 0x80 and server 1's all above, so the raw spy
// file, which interleaves both directions, can be split back into each.
TEST_P(MessageSize, TravelsBothWaysAtOnceWithoutLossOrReordering)
{
    const size_t size = GetParam().size;
    const std::string up = PatternBytes(size, 71 + (uint32_t)size, 0x00, 0x7f);
    const std::string down = PatternBytes(size, 72 + (uint32_t)size, 0x80, 0xff);
    Behaviour b1;
    b1.greeting = down;  // on its way while the client sends
    StartServers(b1);
    config.enablespy = 1;
    config.charmode = 1;
    ASSERT_NO_FATAL_FAILURE(Launch());
    {
        Client client = Connect();
        EXPECT_EQ(Fingerprint(client.Exchange(up, down.size(), Wait(Ms(30000)))), Fingerprint(down));
        EXPECT_TRUE(server1->WaitReceived(0, size, Wait(Ms(10000))));
        EXPECT_TRUE(server2->WaitReceived(0, size, Wait(Ms(10000))));
    }
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
    EXPECT_EQ(Fingerprint(server1->Received(0)), Fingerprint(up));
    EXPECT_EQ(Fingerprint(server2->Received(0)), Fingerprint(up));

    std::vector<std::string> files = dir.List("spy_");
    ASSERT_EQ(files.size(), 1u);
    std::string recordedUp, recordedDown;
    for (char c : dir.Read(files[0])) ((unsigned char)c < 0x80 ? recordedUp : recordedDown) += c;
    EXPECT_EQ(Fingerprint(recordedUp), Fingerprint(up));
    EXPECT_EQ(Fingerprint(recordedDown), Fingerprint(down));
}

INSTANTIATE_TEST_SUITE_P(AroundTheChunk, MessageSize, ::testing::ValuesIn(SizesAroundTheChunk()),
                         CaseName<SizeCase>);

}  // namespace
}  // namespace e2e
