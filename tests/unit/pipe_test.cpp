// Pipes between connections: a batch moves from one socket into a
// connection's pipe, is copied into another's, and each goes out whole; an
// urgent mark stops a splice where a receive takes the byte; and a build or
// platform without them says so, so that its sessions copy.
#include "loopback.h"

#include <string>

namespace {

using namespace unit;

#if defined(_WIN32) || defined(GORVANE_COPY_ONLY)
const bool kPipes = false;
#else
const bool kPipes = true;
#endif

class PipeTest : public NetTest {
protected:
    void TearDown() override
    {
        for (struct conn* c : {&a, &b}) {
            connputpipe(c);
            c->sock = INVALID_SOCKET;
        }
        pipesdrop();
        NetTest::TearDown();
    }

    // What c's pipe holds, sent to its socket as its peer reads it.
    static std::string Drain(struct conn* c, SOCKET peer)
    {
        std::string got;
        while (connlacks(c)) {
            if (connsend(c) != 0) break;
            if (Readable(peer, 100)) {
                char buf[65536];
                int n = (int)recv(peer, buf, sizeof(buf), 0);
                if (n <= 0) break;
                got.append(buf, (size_t)n);
            }
        }
        for (;;) {
            if (!Readable(peer, 100)) break;
            char buf[65536];
            int n = (int)recv(peer, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return got;
    }

    struct conn a {};
    struct conn b {};
};

TEST_F(PipeTest, ABuildWithoutThemSaysSoAndOneWithThemKeepsAnEmptyPipeForTheNextBatch)
{
    conninit(&a);
    EXPECT_EQ(conntakepipe(&a, 0), kPipes ? 0 : 1);
    EXPECT_EQ(connpipedescriptors(&a), kPipes ? 2 : 0);
    EXPECT_FALSE(connlacks(&a));
    // Empty, it goes back to be kept, and comes back from there.
    connputpipe(&a);
    EXPECT_EQ(connpipedescriptors(&a), 0);
    EXPECT_EQ(pipeskeptdescriptors(), kPipes ? 2 : 0);
    EXPECT_EQ(conntakepipe(&a, 0), kPipes ? 0 : 1);
    EXPECT_EQ(pipeskeptdescriptors(), 0);
}

// Two destinations, one batch: spliced into a's pipe, teed into b's, each
// held as lacking until its peer took it, both byte for byte.
TEST_F(PipeTest, ABatchTeedIntoASecondPipeReachesBothDestinationsWhole)
{
    if (!kPipes) GTEST_SKIP() << "no pipes in this build";
    SOCKET source, toA, toB;
    SOCKET sourcePeer = Dialled(&source);
    SOCKET peerA = Dialled(&toA);
    SOCKET peerB = Dialled(&toB);
    connaccept(&a, toA);
    connaccept(&b, toB);
    ASSERT_EQ(conntakepipe(&a, 0), 0);
    ASSERT_EQ(conntakepipe(&b, 0), 0);

    const std::string bytes = Pattern(200 << 10, 5);
    SendRaw(sourcePeer, bytes);
    std::string toBoth;
    int moved = 0;
    while (moved < (int)bytes.size()) {
        ASSERT_TRUE(Readable(source, kGenerousMs));
        int n = connsplicefrom(&a, source, PIPESIZE);
        if (n == RECV_NOTHING) continue;
        ASSERT_GT(n, 0);
        EXPECT_EQ(conntee(&a, &b, n), n);
        EXPECT_TRUE(connlacks(&a));
        EXPECT_TRUE(connholds(&b));
        moved += n;
        EXPECT_EQ(b.piped, moved);
        EXPECT_EQ(backlogtotal(), (size_t)b.piped) << "a copy in a pipe is outside the budget";
        toBoth += Drain(&a, peerA);
        EXPECT_EQ(a.piped, 0);
        EXPECT_GT(b.piped, 0) << "a tee copies; it takes nothing from the first pipe";
    }
    EXPECT_EQ(toBoth, bytes);
    EXPECT_EQ(Drain(&b, peerB), bytes);
    EXPECT_FALSE(connlacks(&b));
    EXPECT_EQ(backlogtotal(), 0u);
}

// A copy that is thrown away with its pipe leaves the budget with it.
TEST_F(PipeTest, ACopyClosedWithItsPipeLeavesTheBudget)
{
    if (!kPipes) GTEST_SKIP() << "no pipes in this build";
    SOCKET source, toB;
    SOCKET sourcePeer = Dialled(&source);
    Dialled(&toB);
    conninit(&a);
    connaccept(&b, toB);
    ASSERT_EQ(conntakepipe(&a, 0), 0);
    ASSERT_EQ(conntakepipe(&b, 0), 0);
    SendRaw(sourcePeer, Pattern(4096, 6));
    int n = RECV_NOTHING;
    while (n == RECV_NOTHING && Readable(source, kGenerousMs)) n = connsplicefrom(&a, source, PIPESIZE);
    ASSERT_GT(n, 0);
    ASSERT_EQ(conntee(&a, &b, n), n);
    EXPECT_EQ(backlogtotal(), (size_t)n);
    connclose(&b, 1);
    EXPECT_EQ(backlogtotal(), 0u);
    std::string rest((size_t)n, '\0');
    EXPECT_EQ(connpiperead(&a, &rest[0], n), n);
}

// Bytes, an urgent byte, bytes: the splice stops at the mark and then moves
// nothing, while the socket stays readable; a receive takes the urgent byte
// and what follows, in place.
TEST_F(PipeTest, AnUrgentMarkStopsASpliceAndAReceiveTakesTheByteInPlace)
{
    if (!kPipes) GTEST_SKIP() << "no pipes in this build";
    SOCKET source, to;
    SOCKET sourcePeer = Dialled(&source);
    Dialled(&to);
    connaccept(&a, to);
    ASSERT_EQ(conntakepipe(&a, 0), 0);
    SendRaw(sourcePeer, "abc");
    ASSERT_EQ(send(sourcePeer, "X", 1, MSG_OOB), 1);
    SendRaw(sourcePeer, "def");
    ASSERT_TRUE(Readable(source, kGenerousMs));
    // The three bytes before the mark may come in one splice or more.
    int before = 0;
    long long deadline = monotonicms() + kGenerousMs;
    while (before < 3 && monotonicms() < deadline) {
        int n = connsplicefrom(&a, source, PIPESIZE);
        if (n > 0) before += n;
    }
    EXPECT_EQ(before, 3);
    int atMark = connsplicefrom(&a, source, PIPESIZE);
    EXPECT_TRUE(atMark == RECV_NOTHING || atMark == 0) << atMark;
    EXPECT_TRUE(Readable(source, 100));
    char buf[16];
    std::string rest;
    while (rest.size() < 4 && Readable(source, kGenerousMs)) {
        int n = recvsome(source, buf, sizeof(buf));
        if (n <= 0) break;
        rest.append(buf, (size_t)n);
    }
    EXPECT_EQ(rest, "Xdef");
    char pipedBytes[8];
    EXPECT_EQ(connpiperead(&a, pipedBytes, sizeof(pipedBytes)), 3);
    EXPECT_EQ(std::string(pipedBytes, 3), "abc");
    EXPECT_FALSE(connlacks(&a));
}

}  // namespace
