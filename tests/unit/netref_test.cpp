// The socket-library references on Windows: each endpoint set-up takes one,
// its release gives it back, and a set-up that fails leaves none behind.
#include "loopback.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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

// Whether a connection to a loopback port is made; it is closed either way.
bool Connects(const std::string& port)
{
    conn c;
    if (connopen(&c, "127.0.0.1", port.c_str()) != 0) return false;
    bool decided = WaitReady(c.sock, WANTWRITE, monotonicms() + 5000) != 0;
    bool made = decided && connconnected(&c) == 0;
    connclose(&c, !made);
    return made;
}

// The accepted side of a client that is waiting.
bool Accept(SOCKET srv, conn* c)
{
    SOCKET cli = INVALID_SOCKET;
    char name[CLIENTNAMESIZE];
    if (WaitReady(srv, WANTREAD, monotonicms() + 5000) == 0 || acceptcli(srv, &cli, name) != 0) return false;
    connaccept(c, cli);
    return true;
}

// A session that holds its accepted client and a connection of its own to
// the listener, and asks for a stop as it starts.
struct Held {
    conn cli;
    conn out;
};

std::string loopport;

void* StartAndStop(SOCKET cli, void*)
{
    Held* h = new Held;
    connaccept(&h->cli, cli);
    connopen(&h->out, "127.0.0.1", loopport.c_str());
    raise(SIGTERM);
    return h;
}

int ServeDone(void*) { return SESSIONDONE; }
void WatchNothing(void*, void*) {}
int NoDescriptors(void*) { return 0; }
void StopNothing(void*) {}
size_t NothingBehind(void*) { return 0; }
int CutNothing(void*) { return 0; }

void ReleaseHeld(void* session)
{
    Held* h = (Held*)session;
    connclose(&h->cli, 0);
    connclose(&h->out, 1);
    delete h;
}

const clienthandler holder = {StartAndStop, ServeDone,     WatchNothing, NoDescriptors, StopNothing,
                              NothingBehind, CutNothing, ReleaseHeld,  nullptr};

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

    EXPECT_FALSE(Connects("0"));
    EXPECT_EQ(inittcpsrv(&s, "0.0.0.0", taken.c_str(), 1), 1);
    EXPECT_EQ(LaunchSingleCliTCPSrv(taken.c_str(), &holder, 1), 1);
    EXPECT_EQ(releasetcpsrv(srv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect() failed.\nbind() failed.\nbind() failed.\n");
    EXPECT_EQ(Leaked(), 0);
}

// A connection to the listener, accepted before its outgoing side could go.
bool Paired(SOCKET srv, conn* out, conn* in)
{
    if (connopen(out, "127.0.0.1", PortOf(srv).c_str()) != 0) return false;
    return Accept(srv, in) && WaitReady(out->sock, WANTWRITE, monotonicms() + 5000) != 0 && connconnected(out) == 0;
}

enum class Ending { Closed, Reset, EndedInOrder };

// Released in an order that leaves the listener last: a connection that
// gave back a reference too many would have closed it by then. The
// accepted sides hold none. What is printed is shown only on a failure.
TEST_F(LibraryReferenceTest, EachEndpointHoldsOneUntilReleased)
{
    SOCKET srv = INVALID_SOCKET;
    testing::internal::CaptureStdout();
    EXPECT_EQ(inittcpsrv(&srv, "127.0.0.1", "0", 1), 0);
    for (Ending ending : {Ending::Closed, Ending::Reset, Ending::EndedInOrder}) {
        conn out, in;
        if (!Paired(srv, &out, &in)) {
            ADD_FAILURE() << "no connection for ending " << (int)ending;
            continue;
        }
        if (ending == Ending::EndedInOrder) {
            EXPECT_EQ(connend(&out), 0);
            EXPECT_EQ(connend(&in), 0);
        }
        connclose(&in, 0);
        connclose(&out, ending == Ending::Reset);
    }
    EXPECT_EQ(releasetcpsrv(srv), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("failed"), std::string::npos);
    EXPECT_EQ(Leaked(), 0);
    if (HasFailure()) std::cout << printed;
}

// A blocking connect of a plain socket, as another program's client makes:
// one through the module's own calls would be taken for the loop's
// connection to itself, and a blocking one leaves the process's wait to
// the loop's thread. It needs the loop's library reference to be taken.
bool ClientConnects(const std::string& port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)std::stoi(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool made = connect(s, (sockaddr*)&a, sizeof(a)) == 0;
    netclose(s);
    return made;
}

// The loop ends on a stop, which is for good: in a process of its own.
int ServeOneClient(const std::string& port)
{
    if (setupsignals() != 0) return 10;
    loopport = port;
    std::thread client([&] {
        for (long long bound = monotonicms() + 5000; monotonicms() < bound;) {
            if (ClientConnects(port)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        raise(SIGTERM);  // the loop would wait on for good
    });
    testing::internal::CaptureStdout();
    int result = LaunchSingleCliTCPSrv(port.c_str(), &holder, 1);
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
