// The bytes a connection still lacks: in order however they come and go,
// and memory only while some are lacking.
#include "loopback.h"

#include <algorithm>

namespace {

using namespace unit;

using BacklogTest = NetTest;

// Sends until at most keep bytes are left: a socket with little room takes
// a piece each time, so that taken bytes lie before the rest.
void SendDownTo(backlog* b, SOCKET s, size_t keep)
{
    while (backlogsize(b) > keep) {
        waitset set;
        waitclear(&set);
        waitadd(&set, s, WANTWRITE);
        ASSERT_EQ(waitrun(&set, monotonicms() + kGenerousMs, 0), 1) << "the peer stopped reading";
        size_t before = backlogsize(b);
        int n = backlogsend(b, s);
        ASSERT_GE(n, 0);
        ASSERT_EQ(backlogsize(b), before - (size_t)n);
        if (backlogsize(b) == 0) {
            EXPECT_EQ(b->data, nullptr) << "memory kept once nothing was lacking";
            EXPECT_EQ(b->capacity, 0u);
        }
    }
}

// Pieces of every size come while the peer keeps taking some: the stream
// arrives whole and in order, and the memory held follows what is lacking,
// not what went through.
TEST_F(BacklogTest, KeepsOrderAcrossGrowthCompactionAndPartialSends)
{
    SOCKET s;
    SOCKET peer = Dialled(&s, true);
    Received got;
    std::thread reader = EndsAfterUs(peer, &got);

    const size_t sizes[] = {1, 7, 100, 4096, 65536, 200000, 3, 12345};
    const size_t keep = 5000;
    const std::string bytes = Pattern(1 << 20, 4);
    backlog b{};
    size_t added = 0, peak = 0;
    testing::internal::CaptureStdout();
    for (int round = 0; added < bytes.size(); round++) {
        size_t n = std::min(sizes[round % 8], bytes.size() - added);
        ASSERT_EQ(backlogadd(&b, bytes.data() + added, n), 0);
        added += n;
        peak = std::max(peak, backlogsize(&b));
        EXPECT_LE(b.capacity, 2 * peak) << "round " << round;
        SendDownTo(&b, s, keep);
    }
    SendDownTo(&b, s, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_LT(2 * peak, bytes.size()) << "the test lets too much pile up to tell";

    Forget(s);
    closetcp(s, 1);
    reader.join();
    EXPECT_EQ(got.end, End::Orderly);
    EXPECT_EQ(got.bytes.size(), bytes.size());
    EXPECT_TRUE(got.bytes == bytes) << "the bytes differ";
}

TEST_F(BacklogTest, AnEmptyOneHoldsAndSendsNothing)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    backlog b{};
    EXPECT_EQ(backlogadd(&b, "x", 0), 0);
    EXPECT_EQ(backlogsize(&b), 0u);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(backlogsend(&b, s), 0);
    EXPECT_EQ(b.data, nullptr);
    backlogfree(&b);

    Forget(s);
    closetcp(s, 1);
    EXPECT_EQ(ReceiveAll(peer).bytes, "");
}

// The failure is the caller's to act on: nothing lacking is lost by it.
TEST_F(BacklogTest, AFailedSendKeepsWhatIsLacking)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    Forget(peer);
    Reset(peer);
    ASSERT_TRUE(Readable(s, kGenerousMs));

    backlog b{};
    ASSERT_EQ(backlogadd(&b, "lacking", 7), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(backlogsend(&b, s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send() failed.\n");
    EXPECT_EQ(backlogsize(&b), 7u);
    EXPECT_EQ(std::string(b.data + b.start, 7), "lacking");
    backlogfree(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(backlogsize(&b), 0u);
}

}  // namespace
