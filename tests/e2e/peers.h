// Peers whose every connection follows a plan of its own, with a record of
// what moved and when, and a watch on the program's sockets in the kernel's
// table: enough to check a run of sessions that end beside each other.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// The program's bounds: a peer taking nothing of what it lacks, server 1's
// silence after the client's end, an ending after our end of stream.
const Ms kProgress(10000);

// One row of the kernel's table of IPv4 TCP sockets.
struct TcpEntry {
    uint16_t local = 0;
    uint16_t remote = 0;
    std::string state;  // "0A" listening, "06" TIME_WAIT, ...
    std::string inode;  // "0" once no process holds the socket
    size_t txQueue = 0;  // bytes queued to send, not yet acknowledged by the peer
    size_t rxQueue = 0;  // bytes received and not yet read
};
std::vector<TcpEntry> TcpTable();
// Sockets to that remote port that a process still holds.
int HeldSocketsTo(uint16_t remotePort);
// The bytes of all connections to a local server's port that the kernel
// holds: queued towards the server, and waiting unread at the server.
struct KernelQueues {
    size_t unacknowledged = 0;
    size_t unread = 0;
};
KernelQueues QueuedTowards(uint16_t serverPort);

// How a scripted server treats one connection. The bytes it sends are in
// 128..255, so that a raw spy file tells them from a client's 0..127.
struct ServerPlan {
    std::string name = "sink";
    int session = -1;             // whose connection it is meant to be
    size_t greeting = 0;          // sent at once
    size_t answer = 0;            // sent for every receive, each whole before reading on
    Ms busy{0};                   // reads nothing for this long after the accept
    size_t readRate = 0;          // bytes per second at most; 0: as they come
    size_t stallAfter = SIZE_MAX; // then never reads again, and keeps the connection
    size_t quitAfter = SIZE_MAX;  // then closes, or resets with quitByReset
    size_t quitAfterSent = SIZE_MAX;  // as quitAfter, once the kernel took this many of its bytes
    bool quitByReset = false;
    bool endsAtOnce = false;      // ends its sending side at once and reads on
    size_t endsAfter = SIZE_MAX;  // ends its sending side once it has read this many, and reads on
    int receiveBuffer = 0;        // as SO_RCVBUF sets it on the accept, so that it cannot grow; 0: the system's
    size_t lastWords = 0;         // sent after the program's end, then closes
    Ms lastWordsAfter{0};
    bool keepsOpen = false;       // after the program's end: neither ends nor closes
    bool countsOnly = false;      // keeps only the number of bytes it reads, for streams of gigabytes

    // Reads everything up to the program's end, and ends only after it.
    bool WellBehaved() const
    {
        return stallAfter == SIZE_MAX && quitAfter == SIZE_MAX && quitAfterSent == SIZE_MAX && !endsAtOnce &&
               endsAfter == SIZE_MAX;
    }
};

struct ConnRecord {
    ServerPlan plan;
    uint16_t programPort = 0;  // the program's end of the connection
    std::string in;            // every byte received
    size_t counted = 0;        // bytes received, with countsOnly
    std::string out;           // every byte the kernel took for the program
    bool sawEnd = false;       // the program's end of stream was read
    bool sawReset = false;     // the program reset the connection
    bool ended = false;        // this side ended its stream in order (a shutdown or a close)
    bool quit = false;         // closed or reset as its plan says, not by the program
    bool open = true;
    size_t unread = 0;         // bytes in its receive queue, never read, when it closed or now
    Clock::time_point lastActivity;  // a byte moved, or this side's own end

    // What the program saw taken: read, or waiting unread in the kernel.
    size_t Taken() const { return in.size() + unread; }
};

// Accepts on 127.0.0.1; each connection takes the next plan given, or the
// default plan once none is left.
class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return port_; }
    void Plan(ServerPlan plan);
    size_t Connections() const;
    std::optional<ConnRecord> Record(size_t conn) const;
    // How many bytes that connection has read so far, without copying them.
    size_t BytesIn(size_t conn) const;
    // Waits until that connection has been closed or has read the program's end.
    bool WaitSettled(size_t conn, Ms timeout) const;

private:
    struct Conn;
    void Loop();
    void Accept(Clock::time_point now);
    void Serve(Conn& c, short revents, bool reading, Clock::time_point now);
    void Read(Conn& c, Clock::time_point now);
    void Write(Conn& c, Clock::time_point now);
    void Quit(Conn& c, bool reset, Clock::time_point now);
    void Close(Conn& c, bool reset);
    bool WantsToRead(const Conn& c, Clock::time_point now, Clock::time_point* wake) const;
    std::string Output(Conn& c, size_t n);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    bool stop_ = false;
    std::deque<ServerPlan> plans_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::thread thread_;
};

// How a scripted client goes through its session. It sends bytes in 0..127.
struct ClientPlan {
    enum class End {
        HalfClose,     // ends its sending side and reads to the end
        Close,         // closes once everything is sent
        Reset,         // resets once everything is sent
        StopsReading,  // never reads, and waits for the program to give up
    };
    std::string name = "half-closes";
    size_t bytes = 0;
    size_t piece = 0;  // sent in pieces of this size, gap apart; 0: all at once
    Ms gap{0};
    size_t readRate = 0;  // bytes per second at most; 0: as they come
    End end = End::HalfClose;
    size_t resetAfterGot = SIZE_MAX;  // resets once it has read this many bytes
};

struct ClientRecord {
    std::string sent;          // what the kernel took for the program
    std::string got;
    bool orderlyEnd = false;   // the program ended the stream in order
    bool sawReset = false;
    bool timedOut = false;     // still going at the plan's time limit
    Clock::time_point lastActivity;  // a byte moved, or this side's own end
};

// Connects on construction; Start runs the plan on a thread of its own.
class ScriptedClient {
public:
    ScriptedClient(uint16_t port, ClientPlan plan, uint32_t seed, Ms limit);
    ~ScriptedClient();
    ScriptedClient(const ScriptedClient&) = delete;
    ScriptedClient& operator=(const ScriptedClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    uint16_t localPort() const { return localPort_; }
    void Start();
    ClientRecord Join();

private:
    void Run();

    int fd_ = -1;
    uint16_t localPort_ = 0;
    ClientPlan plan_;
    std::string stream_;
    Ms limit_;
    ClientRecord record_;
    std::thread thread_;
};

// Samples the kernel's table until destroyed, for the sockets a process
// holds with one of the ports on either end.
class SocketWatch {
public:
    explicit SocketWatch(std::vector<uint16_t> ports);
    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // When the socket from local to remote was last seen held, of those first
    // seen no later than by; nothing when it never was.
    std::optional<Clock::time_point> LastHeld(uint16_t local, uint16_t remote, Clock::time_point by) const;
    // When each socket to remote was first and last seen held.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> Spans(uint16_t remote) const;
    // The first look at the table after t, which found gone whatever was
    // last seen held before t; nothing when none came yet.
    std::optional<Clock::time_point> LookAfter(Clock::time_point t) const;
    static constexpr Ms kPeriod{50};

private:
    struct Seen {
        uint16_t local, remote;
        Clock::time_point first, last;
    };
    void Loop();

    std::vector<uint16_t> ports_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::map<std::string, Seen> seen_;  // by inode
    std::vector<Clock::time_point> looks_;
    std::thread thread_;
};

}  // namespace e2e
