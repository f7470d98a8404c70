// Loopback connections for the network module's tests: plain sockets as
// peers, so that each test exercises the module's own functions only, and
// connections made the module's way where the module needs its own sockets.
#pragma once

// The module's headers first: on Windows they must bring in winsock2.h before
// anything else can pull in the older windows.h socket declarations.
#include "net/net.h"
#include "net/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace unit {

using Clock = std::chrono::steady_clock;
// A bound for waits that end at once unless something is wrong.
const int kGenerousMs = 5000;
const SOCKET kGarbage = (SOCKET)12345;
// shutdown()'s sending direction.
#ifdef _WIN32
const int kShutSend = SD_SEND;
#else
const int kShutSend = SHUT_WR;
#endif

// How a peer saw its stream end.
enum class End { Orderly, Reset, Open };
struct Received {
    std::string bytes;
    End end = End::Open;
};
void PrintTo(End end, std::ostream* os);

// The end a reset shows here: wine reports a reset connection as closed.
End ResetEnd();

// Distinct bytes, so that a lost, doubled or moved stretch shows.
std::string Pattern(size_t size, int seed);

// Closes a connected socket with a reset instead of an orderly end.
void Reset(SOCKET s);

// What of want the socket turned ready for by the deadline (monotonicms),
// 0 for nothing; waited for alone.
int WaitReady(SOCKET s, int want, long long deadline);

// inittcpcli, the wait for its connect and connectedtcpcli: 0 connected,
// 1 failed (printed) with nothing left open.
int Dial(SOCKET* s, const char* address, const char* port);

class NetTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Closed when the test ends; one with a library reference by closetcp.
    SOCKET Own(SOCKET s, bool reference = false);
    // Closed, or handed over, by the test itself.
    void Forget(SOCKET s);
    void Close(SOCKET s);

    static sockaddr_in Loopback(uint16_t port);
    static uint16_t LocalPort(SOCKET s);
    static bool Readable(SOCKET s, int ms);

    // A socket bound to a platform-picked port of address.
    SOCKET Bound(uint16_t* port, const char* address = "127.0.0.1");
    SOCKET Listener(uint16_t* port, const char* address = "127.0.0.1");
    // A loopback listener whose accepted sockets offer a receive buffer of
    // rcvbuf bytes from the start (0: the platform's own).
    SOCKET WindowedListener(uint16_t* port, int rcvbuf);
    // A blocking connect to a loopback port.
    SOCKET Connect(uint16_t port);
    SOCKET Accept(SOCKET listener);
    // A plain connected pair: *client is the connecting side, the result the
    // accepted one.
    SOCKET Pair(SOCKET* client);

    // A connection made by Dial into *s, owned; the result is the peer's
    // plain side. With small buffers a peer that reads nothing soon leaves
    // *s no room.
    SOCKET Dialled(SOCKET* s, bool small = false);

    // Never waits, sends short segments at once, keeps urgent bytes in the
    // stream, and no child process inherits it.
    static void ExpectRelayOptions(SOCKET s);

    static void SendRaw(SOCKET s, const std::string& bytes);
    // Sends on s until it has no room: what it took.
    static std::string Fill(SOCKET s);
    // What the peer sends, until its end or ms without a byte.
    static Received ReceiveAll(SOCKET s, int ms = kGenerousMs);
    // A peer as real ones are: reads until our end, then closes.
    std::thread EndsAfterUs(SOCKET peer, Received* got, int ms = kGenerousMs);

private:
    std::vector<std::pair<SOCKET, bool>> owned_;
};

}  // namespace unit
