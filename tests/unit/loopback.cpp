// Loopback sockets and peers for the network module's tests.
#include "loopback.h"

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/tcp.h>
#endif

#include <algorithm>
#include <ostream>

#include "support.h"

namespace unit {

void PrintTo(End end, std::ostream* os)
{
    *os << (end == End::Orderly ? "orderly end" : end == End::Reset ? "reset" : "still open");
}

End ResetEnd() { return UnderWine() ? End::Orderly : End::Reset; }

std::string Pattern(size_t size, int seed)
{
    std::string bytes(size, '\0');
    // The first term repeats every 256 bytes, so i / 4093 shifts the values to tell later
    // stretches apart. With seed 3, bytes 0 and 256 are both 21, but byte 4096 is 22.
    for (size_t i = 0; i < size; i++) bytes[i] = (char)(i * 31 + i / 4093 + (size_t)seed * 7);
    return bytes;
}

void Reset(SOCKET s)
{
    linger l{};
    // Lingering switched on with a time of zero makes the close drop unsent data and send a reset.
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, (const char*)&l, sizeof(l));
    netclose(s);
}

int WaitReady(SOCKET s, int want, long long deadline)
{
    struct watch w;
    watchinit(&w);
    int ready = 0;
    if (waitfor(&w, s, want, &w) == 0) {
        // A round may end without this watch among those found, so the wait resumes until the same
        // absolute deadline. A deadline already past gives 0 without a look.
        while (ready == 0 && monotonicms() < deadline) {
            struct watch* found[4];
            int n = waitrun(found, 4, deadline, 0);
            if (n < 0) break;
            for (int i = 0; i < n; i++) {
                if (found[i] == &w) ready = w.ready;
            }
        }
    }
    // The watch lives in this stack frame, so it must be dropped before returning.
    waitdrop(&w);
    return ready;
}

int Dial(SOCKET* s, const char* address, const char* port)
{
    if (inittcpcli(s, address, port) != 0) return 1;
    // Write readiness only says that the connect attempt is over; connectedtcpcli then tells
    // whether it succeeded, and is asked only after that.
    if (WaitReady(*s, WANTWRITE, monotonicms() + PROGRESSMS) == 0 || connectedtcpcli(*s) != 0) {
        closetcp(*s, 1);
        return 1;
    }
    return 0;
}

void NetTest::SetUp() { ASSERT_EQ(netstartup(), 0); }

void NetTest::TearDown()
{
    for (auto& [s, reference] : owned_) {
        if (reference) {
            closetcp(s, 1);
        } else {
            netclose(s);
        }
    }
    netcleanup();
}

SOCKET NetTest::Own(SOCKET s, bool reference)
{
    owned_.emplace_back(s, reference);
    return s;
}

void NetTest::Forget(SOCKET s)
{
    auto it = std::find_if(owned_.begin(), owned_.end(), [s](const auto& o) { return o.first == s; });
    if (it != owned_.end()) owned_.erase(it);
}

void NetTest::Close(SOCKET s)
{
    // Forgetting comes with the close because the system may reuse the number, and TearDown would
    // then close a stranger's socket.
    Forget(s);
    netclose(s);
}

sockaddr_in NetTest::Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t NetTest::LocalPort(SOCKET s)
{
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    if (getsockname(s, (sockaddr*)&a, &length) != 0) return 0;
    return ntohs(a.sin_port);
}

bool NetTest::Readable(SOCKET s, int ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Splits milliseconds into seconds and microseconds: 1300 becomes 1 and 300000.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // A time-out and a failed select both give false; a waiting connection or an ended stream
    // counts as readable.
    return select((int)(s + 1), &set, nullptr, nullptr, &tv) == 1;
}

SOCKET NetTest::Bound(uint16_t* port, const char* address)
{
    SOCKET s = Own(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in a = Loopback(0);
    a.sin_addr.s_addr = inet_addr(address);
    EXPECT_EQ(bind(s, (sockaddr*)&a, sizeof(a)), 0);
    *port = LocalPort(s);
    return s;
}

SOCKET NetTest::Listener(uint16_t* port, const char* address)
{
    SOCKET s = Bound(port, address);
    EXPECT_EQ(listen(s, 4), 0);
    return s;
}

SOCKET NetTest::Connect(uint16_t port)
{
    SOCKET s = Own(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(connect(s, (sockaddr*)&a, sizeof(a)), 0);
    return s;
}

SOCKET NetTest::Accept(SOCKET listener)
{
    if (!Readable(listener, kGenerousMs)) return INVALID_SOCKET;
    return Own(accept(listener, nullptr, nullptr));
}

SOCKET NetTest::Pair(SOCKET* client)
{
    uint16_t port = 0;
    SOCKET listener = Listener(&port);
    *client = Connect(port);
    // One thread suffices, since the system completes the connect from the listener's queue before
    // accept is called.
    SOCKET accepted = Accept(listener);
    EXPECT_NE(accepted, INVALID_SOCKET);
    Close(listener);
    return accepted;
}

// Set on the listener, so that the accepted socket offers that window from the start.
SOCKET NetTest::WindowedListener(uint16_t* port, int rcvbuf)
{
    SOCKET s = Bound(port);
    if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char*)&rcvbuf, sizeof(rcvbuf));
    EXPECT_EQ(listen(s, 4), 0);
    return s;
}

SOCKET NetTest::Dialled(SOCKET* s, bool small)
{
    uint16_t port = 0;
    int size = 4096;
    SOCKET listener = WindowedListener(&port, small ? size : 0);
    *s = kGarbage;
    EXPECT_EQ(Dial(s, "127.0.0.1", std::to_string(port).c_str()), 0);
    Own(*s, true);
    if (small) setsockopt(*s, SOL_SOCKET, SO_SNDBUF, (const char*)&size, sizeof(size));
    SOCKET accepted = Accept(listener);
    EXPECT_NE(accepted, INVALID_SOCKET);
    Close(listener);
    return accepted;
}

void NetTest::ExpectRelayOptions(SOCKET s)
{
    auto option = [&](int level, int name) {
        int value = 0;
        socklen_t length = sizeof(value);
        EXPECT_EQ(getsockopt(s, level, name, (char*)&value, &length), 0) << name;
        return value;
    };
    EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(SOL_SOCKET, SO_OOBINLINE), 0);
#ifndef _WIN32
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
#endif
    char byte;
    // Holds only while the peer has sent nothing and is still open.
    EXPECT_EQ(recvsome(s, &byte, 1), RECV_NOTHING) << "a receive waited";
}

void NetTest::SendRaw(SOCKET s, const std::string& bytes)
{
    ASSERT_EQ((int)send(s, bytes.data(), (int)bytes.size(), 0), (int)bytes.size());
}

std::string NetTest::Fill(SOCKET s)
{
    const std::string chunk = Pattern(1 << 16, 3);
    std::string taken;
    // Each send starts again at the chunk's first byte, so after partial sends the result is not
    // one continuous pattern; compare with what is returned.
    for (;;) {
        int n = sendsome(s, chunk.data(), (int)chunk.size());
        if (n <= 0) break;
        taken.append(chunk, 0, (size_t)n);
    }
    return taken;
}

Received NetTest::ReceiveAll(SOCKET s, int ms)
{
    Received got;
    char buf[65536];
    // The limit applies to each wait, not to the whole transfer; if it runs out, end stays Open.
    while (Readable(s, ms)) {
        int n = (int)recv(s, buf, sizeof(buf), 0);
        if (n <= 0) {
            got.end = n == 0 ? End::Orderly : End::Reset;
            break;
        }
        got.bytes.append(buf, (size_t)n);
    }
    return got;
}

std::thread NetTest::EndsAfterUs(SOCKET peer, Received* got, int ms)
{
    // Done before the thread starts, as owned_ has no lock and the thread closes the peer itself.
    // The caller must keep got alive and read it only after joining.
    Forget(peer);
    return std::thread([peer, got, ms] {
        *got = ReceiveAll(peer, ms);
        netclose(peer);
    });
}

}  // namespace unit
