// The socket-library references on Windows: each endpoint set-up takes one,
// its release gives it back, and a set-up that fails leaves none behind.

// The module's headers first: winsock2.h before anything else on Windows.
#include "net/net.h"
#include "net/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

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

    // Only called with no endpoint open: giving the last reference back
    // closes every socket of the process.
    static int Leaked()
    {
        int count = 0;
        while (netcleanup() == 0) count++;
        return count;
    }

    static std::string PortOf(SOCKET s)
    {
        sockaddr_in a{};
        socklen_t length = sizeof(a);
        getsockname(s, (sockaddr*)&a, &length);
        return std::to_string(ntohs(a.sin_port));
    }
};

TEST_F(LibraryReferenceTest, FailedSetUpsGiveTheirReferenceBack)
{
    SOCKET srv = INVALID_SOCKET, s = INVALID_SOCKET;
    testing::internal::CaptureStdout();
    ASSERT_EQ(inittcpsrv(&srv, "0.0.0.0", "0", 1, 10000), 0);
    std::string taken = PortOf(srv);

    EXPECT_EQ(inittcpcli(&s, "127.0.0.1", "0"), 1);
    EXPECT_EQ(inittcpsrv(&s, "0.0.0.0", taken.c_str(), 1, 10000), 1);
    EXPECT_EQ(LaunchSingleCliTCPSrv(taken.c_str(), [](SOCKET, void*) { return 0; }, nullptr), 1);
    EXPECT_EQ(releasetcpsrv(srv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect() failed.\nbind() failed.\nbind() failed.\n");
    EXPECT_EQ(Leaked(), 0);
}

TEST_F(LibraryReferenceTest, EachEndpointHoldsOneUntilReleased)
{
    SOCKET srv = INVALID_SOCKET, s = INVALID_SOCKET, cli = INVALID_SOCKET;
    testing::internal::CaptureStdout();
    ASSERT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1, 10000), 0);
    ASSERT_EQ(inittcpcli(&s, "127.0.0.1", PortOf(srv).c_str()), 0);
    ASSERT_EQ(waitforcli(srv, &cli, 5000), 0);

    // Released in an order that leaves the listener last: a client side that
    // gave back a reference too many would have closed it by then.
    EXPECT_EQ(disconnectcli(cli), 0);
    EXPECT_EQ(releasetcpcli(s), 0);
    EXPECT_EQ(releasetcpsrv(srv), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
    EXPECT_EQ(Leaked(), 0);
}

// The handler closes the client itself, so the disconnect fails and the loop
// ends, releasing its listener.
TEST_F(LibraryReferenceTest, ServerLoopGivesItsReferenceBackWhenItEnds)
{
    SOCKET probe = INVALID_SOCKET;
    testing::internal::CaptureStdout();
    ASSERT_EQ(inittcpsrv(&probe, "127.0.0.1", "0", 1, 10000), 0);
    std::string port = PortOf(probe);
    releasetcpsrv(probe);  // free again; another process taking it now is very unlikely

    std::thread client([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        SOCKET s = INVALID_SOCKET;
        while (std::chrono::steady_clock::now() < deadline) {
            if (inittcpcli(&s, "127.0.0.1", port.c_str()) == 0) {
                releasetcpcli(s);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    clienthandler handler = [](SOCKET cli, void*) { return netclose(cli); };
    EXPECT_EQ(LaunchSingleCliTCPSrv(port.c_str(), handler, nullptr), 1);
    client.join();
    std::string printed = testing::internal::GetCapturedStdout();

    // Before it, only the client's attempts while the loop was starting.
    const std::string end = "shutdown() failed.\nclosesocket() failed.\n";
    ASSERT_GE(printed.size(), end.size()) << printed;
    EXPECT_EQ(printed.substr(printed.size() - end.size()), end) << printed;
    EXPECT_EQ(Leaked(), 0);
}

}  // namespace
