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
        ASSERT_NE(WaitReady(s, WANTWRITE, monotonicms() + kGenerousMs), 0) << "the peer stopped reading";
        size_t before = backlogsize(b);
        int n = backlogsend(b, s);
        ASSERT_GE(n, 0);
        ASSERT_EQ(backlogsize(b), before - (size_t)n);
        if (backlogsize(b) == 0) {
            EXPECT_EQ(b->head, nullptr) << "memory kept once nothing was lacking";
            EXPECT_EQ(b->held, 0u);
        }
    }
}

// Pieces of every size come while the peer keeps taking some: the stream
// arrives whole and in order, and the memory held follows what is lacking,
// not what went through.
TEST_F(BacklogTest, KeepsOrderAcrossBlocksAndPartialSends)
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
        EXPECT_LE(b.held, 2 * peak + 4096) << "round " << round;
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

// All backlogs together: each one's memory counts until its blocks are sent
// or freed, and the blocks one sends leave the other's in the sum.
TEST_F(BacklogTest, TheTotalSumsEveryBacklogAndFallsAsBlocksAreSent)
{
    SOCKET s;
    SOCKET peer = Dialled(&s, true);
    Received got;
    std::thread reader = EndsAfterUs(peer, &got);
    const size_t base = backlogtotal();
    const std::string bytes = Pattern(3 << 20, 7);
    backlog sent{}, kept{};
    // In pieces, as the relay adds them: one large addition would be one block,
    // given back only once all of it was sent.
    for (size_t n = 0; n < bytes.size(); n += 256 << 10) EXPECT_EQ(backlogadd(&sent, bytes.data() + n, 256 << 10), 0);
    EXPECT_EQ(backlogadd(&kept, bytes.data(), 100000), 0);
    size_t last = backlogtotal();
    EXPECT_EQ(last, base + sent.held + kept.held);
    for (size_t keep : {(size_t)2 << 20, (size_t)1 << 20, (size_t)0}) {
        SCOPED_TRACE(keep);
        SendDownTo(&sent, s, keep);
        EXPECT_EQ(backlogtotal(), base + sent.held + kept.held);
        EXPECT_LT(backlogtotal(), last) << "nothing given back as its blocks were sent";
        last = backlogtotal();
    }
    EXPECT_EQ(backlogtotal(), base + kept.held);
    backlogfree(&kept);
    EXPECT_EQ(backlogtotal(), base);

    Forget(s);
    closetcp(s, 1);
    reader.join();
    EXPECT_EQ(got.bytes.size(), bytes.size());
}

// The largest addition that fits where the last one ended, as backlogneed sees it.
size_t Room(const backlog* b)
{
    size_t low = 0, high = 4 << 20;
    while (low < high) {
        size_t mid = (low + high + 1) / 2;
        if (backlogneed(b, mid) == 0) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

// What backlogneed says an addition takes is what it then takes: nothing
// while the last block has room, else one block that grows with the
// backlog up to the big ones. Besides fixed sizes, additions that fill the
// last block exactly and that pass it by one.
TEST(BacklogNeedTest, IsWhatTheNextAdditionTakes)
{
    const size_t kRoom = (size_t)-1, kPastRoom = (size_t)-2;
    const size_t sizes[] = {0, 1, 100, 4000, 96, 4096, 5000, kPastRoom, kRoom, 1, 65536, 1 << 20,
                            3, kPastRoom, (3 << 20) + 7, 12345, kRoom, 2 << 20, kPastRoom, 4 << 20};
    const std::string bytes = Pattern(4 << 20, 6);
    const size_t base = backlogtotal();
    backlog b{};
    int within = 0, big = 0;
    for (size_t size : sizes) {
        size_t n = size == kRoom ? Room(&b) : size == kPastRoom ? Room(&b) + 1 : size;
        SCOPED_TRACE(n);
        size_t need = backlogneed(&b, n), before = b.held;
        ASSERT_EQ(backlogadd(&b, bytes.data(), n), 0);
        EXPECT_EQ(b.held - before, need);
        EXPECT_EQ(backlogtotal(), base + b.held);
        within += n > 0 && need == 0;
        big += need >= (2 << 20);
    }
    backlogfree(&b);
    EXPECT_EQ(backlogtotal(), base);
    EXPECT_GT(within, 0) << "no addition fitted the last block";
    EXPECT_GT(big, 0) << "no addition took a big block";
}

TEST_F(BacklogTest, AnEmptyOneHoldsAndSendsNothing)
{
    SOCKET s;
    SOCKET peer = Dialled(&s);
    backlog b{};
    EXPECT_EQ(backlogadd(&b, "x", 0), 0);
    EXPECT_EQ(backlogsize(&b), 0u);
    EXPECT_EQ(b.head, nullptr);
    EXPECT_EQ(backlogsend(&b, s), 0);
    EXPECT_EQ(b.head, nullptr);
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
    SOCKET other;
    SOCKET otherpeer = Dialled(&other);
    EXPECT_EQ(backlogsend(&b, other), 7);
    Forget(other);
    closetcp(other, 1);
    EXPECT_EQ(ReceiveAll(otherpeer).bytes, "lacking");
    EXPECT_EQ(b.head, nullptr);
    backlogfree(&b);
    EXPECT_EQ(backlogsize(&b), 0u);
}

}  // namespace
