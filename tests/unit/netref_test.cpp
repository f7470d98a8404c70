// The socket-library references on Windows: each endpoint set-up takes one,
// its release gives it back, and a set-up that fails leaves none behind.
#include "loopback.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace unit;

// Only called with no endpoint open: giving the last reference back closes
// every socket of the process.
int Leaked()
{
    int count = 0;
    while (netcleanup() == 0) count++;
    return count;
}

std::string PortOf(SOCKET s)
{
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    getsockname(s, (sockaddr*)&a, &length);
    return std::to_string(ntohs(a.sin_port));
}

// A connection to a loopback port, INVALID_SOCKET if it failed.
SOCKET Dialled(const std::string& port)
{
    SOCKET s = INVALID_SOCKET;
    return Dial(&s, "127.0.0.1", port.c_str()) == 0 ? s : INVALID_SOCKET;
}

// The tests hold no reference of their own, so a release that gave back one
// it never took fails, and a reference left behind shows in Leaked().
class LibraryReferenceTest : public testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        GTEST_SKIP() << "BSD sockets have no start-up references";
#endif
        ASSERT_EQ(Leaked(), 0) << "an earlier test left references behind";
    }
};

TEST_F(LibraryReferenceTest, FailedSetUpsGiveTheirReferenceBack)
{
    SOCKET srv = INVALID_SOCKET, s = INVALID_SOCKET;
    testing::internal::CaptureStdout();
    ASSERT_EQ(inittcpsrv(&srv, "0.0.0.0", "0", 1), 0);
    std::string taken = PortOf(srv);

    EXPECT_EQ(Dialled("0"), INVALID_SOCKET);
    EXPECT_EQ(inittcpsrv(&s, "0.0.0.0", taken.c_str(), 1), 1);
    clienthandler never = [](SOCKET, endings*, endsession*, void*) { return 0; };
    EXPECT_EQ(LaunchSingleCliTCPSrv(taken.c_str(), never, nullptr), 1);
    EXPECT_EQ(releasetcpsrv(srv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect() failed.\nbind() failed.\nbind() failed.\n");
    EXPECT_EQ(Leaked(), 0);
}

// Released in an order that leaves the listener last: a connection that
// gave back a reference too many would have closed it by then.
TEST_F(LibraryReferenceTest, EachEndpointHoldsOneUntilReleased)
{
    SOCKET srv = INVALID_SOCKET, cli = INVALID_SOCKET;
    endings e{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);
    SOCKET closed = Dialled(PortOf(srv));
    ASSERT_EQ(waitforcli(srv, &cli, 5000, &e), 0);
    EXPECT_EQ(closetcp(cli, 0), 0);
    EXPECT_EQ(closetcp(closed, 1), 0);

    SOCKET reset = Dialled(PortOf(srv));
    ASSERT_EQ(waitforcli(srv, &cli, 5000, &e), 0);
    EXPECT_EQ(closetcp(cli, 0), 0);
    resettcp(reset, 1);

    SOCKET ended = Dialled(PortOf(srv));
    ASSERT_EQ(waitforcli(srv, &cli, 5000, &e), 0);
    endsession handback{};
    handback.count = 2;
    handback.conns[0].sock = cli;
    handback.conns[1].sock = ended;
    handback.conns[1].holdsreference = 1;
    for (endconn& c : handback.conns) c.since = monotonicms();
    endingsadd(&e, &handback);
    endingsfinish(&e, monotonicms() + 5000);

    EXPECT_EQ(releasetcpsrv(srv), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
    EXPECT_EQ(Leaked(), 0);
}

// The loop ends on a stop, which is for good: in a process of its own.
int ServeOneClient(const std::string& port)
{
    if (setupsignals() != 0) return 10;
    std::thread client([&] {
        for (long long bound = monotonicms() + 5000; monotonicms() < bound;) {
            SOCKET s = Dialled(port);
            if (s != INVALID_SOCKET) {
                closetcp(s, 1);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        raise(SIGTERM);  // the loop would wait on for good
    });
    clienthandler stopper = [](SOCKET cli, endings*, endsession* handback, void*) {
        handback->count = 1;
        handback->conns[0] = endconn{};
        handback->conns[0].sock = cli;
        handback->conns[0].since = monotonicms();
        raise(SIGTERM);
        return 0;
    };
    testing::internal::CaptureStdout();
    int result = LaunchSingleCliTCPSrv(port.c_str(), stopper, nullptr);
    testing::internal::GetCapturedStdout();
    client.join();
    if (result != 1) return 11;
    int leaked = Leaked();
    if (leaked != 0) fprintf(stderr, "%d references left\n", leaked);
    return leaked == 0 ? 0 : 12;
}

TEST_F(LibraryReferenceTest, ServerLoopGivesItsReferenceBackWhenItEnds)
{
    SOCKET probe = INVALID_SOCKET;
    testing::internal::CaptureStdout();
    ASSERT_EQ(inittcpsrv(&probe, "127.0.0.1", "0", 1), 0);
    std::string port = PortOf(probe);
    releasetcpsrv(probe);  // free again; another process taking it now is very unlikely
    testing::internal::GetCapturedStdout();
    EXPECT_EXIT(std::exit(ServeOneClient(port)), testing::ExitedWithCode(0), "");
}

}  // namespace
