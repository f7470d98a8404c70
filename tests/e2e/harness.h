// End-to-end harness: runs the real Gorvane in a temporary directory on free
// loopback ports, against fake servers that record every byte they get.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// GORVANE_LAUNCHER (for instance "wine") runs another build of the program.
bool UnderLauncher();
// The launcher's command is name, for instance "valgrind".
bool LaunchedBy(const std::string& name);
// Whether a stop by sig reaches the program: under wine only SIGINT does,
// as the console's Ctrl-C.
bool StopReaches(int sig);
// A bounded wait, stretched when a launcher makes the program slow to start.
Ms Wait(Ms base);
// A transfer's size, a quarter of it when a launcher makes the relay slow
// (wine moves a few hundred kilobytes a second).
size_t Bytes(size_t base);

extern const char kIdleLine[];
extern const char kErrorLine[];
extern const char kDroppedLine[];
std::string AcceptedLine(uint16_t clientPort);

// Names table cases by their name field, so a failure reads as a sentence.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}
// Prints a case by its name too (bring it in with a using-declaration).
template <typename Case, typename = decltype(std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// The 256 byte values in ascending order.
std::string AllByteValues();
// A hexadecimal spy file's text for bytes: two lowercase digits and a space each.
std::string Hex(const std::string& bytes);
// Reproducible pseudo-random bytes in [lo, hi].
std::string PatternBytes(size_t size, uint32_t seed, unsigned lo = 0, unsigned hi = 255);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& content) const;
    std::string Read(const std::string& name) const;
    // Names of the entries starting with prefix, sorted.
    std::vector<std::string> List(const std::string& prefix = "") const;

private:
    std::string path_;
};

// A port that nothing listens on right now.
uint16_t FreePort();
// Whether something listens on port, from the kernel's table (no probe connection).
bool WaitListening(uint16_t port, Ms timeout);
// How many IPv4 TCP sockets on this local port are in state, from the
// kernel's table: "0A" listening, "06" TIME_WAIT, "05" FIN_WAIT2.
int CountTcpState(uint16_t port, const std::string& state);

// Keeps a port bound and listening on all interfaces while it lives, with
// SO_REUSEADDR when reuse. held(): taken, by this process or another;
// ours(): by this one, so it was free.
class PortHolder {
public:
    explicit PortHolder(uint16_t port, bool reuse = false);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool held() const { return held_; }
    bool ours() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// The settings, written as a configuration file with comment lines.
struct Config {
    int readonly = 0;
    int disablecli2 = 0;
    int enablespy = 0;
    int charmode = 0;
    int timeout = 0;
    std::string srvport;
    std::string cli1address = "127.0.0.1";
    std::string cli1port;
    std::string cli2address = "127.0.0.1";
    std::string cli2port;
    int maxclients = 0;  // sessions live at once, written as an 11th line when above 0

    std::vector<std::string> DataLines() const;
    // Each data line preceded by a comment; eol ends every line.
    std::string Text(const std::string& eol = "\n") const;
};
std::string JoinLines(const std::vector<std::string>& lines, const std::string& eol = "\n");

// How a fake server treats its connections.
struct Behaviour {
    enum class Fault {
        None,
        CloseOnAccept,  // accepts and closes at once
        ResetAfter,     // resets (SO_LINGER 0) once resetAfter bytes arrived
        NeverRead,      // accepts and never reads
        SlowRead,       // small receive buffer, drained a little at a time
        PausedRead,     // small receive buffer, nothing read until ResumeReading()
    };
    enum class AtPeerEnd {
        Close,     // closes at once, as most services do
        KeepOpen,  // never ends its side nor closes
        // Closes, but resets when a request waits unanswered or an answer is
        // on its way, as HTTP servers take an early end for an abort.
        AbortWhenBusy,
    };
    bool echo = false;      // sends every byte back
    // Answers every byte received with this many copies of it, and reads on
    // only once its answers have gone out, as a service that writes each
    // answer before it reads the next request.
    size_t answerPerByte = 0;
    // Answers every line received with this, reading on as above.
    std::string answerPerLine;
    // Answers each line that long after taking it up, one at a time, reading
    // on meanwhile, as a slower service; 0: at once.
    Ms answerAfter{0};
    size_t closeAfterLines = 0;  // closes once it has answered this many lines; 0: never
    // Ends its sending side once it has answered this many lines, and reads
    // on, as a service that says goodbye; 0: never.
    size_t endSendingAfterLines = 0;
    // Ends its sending side once this many bytes arrived (0: on accept), and
    // reads on, as a receive-only collector; SIZE_MAX: never.
    size_t endSendingAfter = SIZE_MAX;
    std::string greeting;   // sent as soon as a connection is accepted
    bool writesFirst = false;  // reads only while nothing it sends waits to go out
    size_t readRate = 0;    // bytes per second taken at most; 0: as they come
    Ms readRateFor{0};      // readRate holds this long after the accept, then none; 0: always
    size_t receiveBuffer = 0;  // of each connection, as SO_RCVBUF sets it; 0: the system's
    std::string lastWords;  // sent once the peer has ended its side, then closes
    Ms lastWordsAfter{0};   // how long after the peer's end they are sent
    AtPeerEnd atPeerEnd = AtPeerEnd::Close;
    // Accepts nothing for this long after it starts, as a service busy with
    // one request; connects beyond its listening backlog wait meanwhile.
    Ms acceptAfter{0};
    int backlog = 16;
    Fault fault = Fault::None;
    size_t resetAfter = 1;
    size_t faultyConnections = SIZE_MAX;  // only the first ones misbehave
};

// Accepts on 127.0.0.1 and records every byte of every connection.
class FakeServer {
public:
    // Listens on the given port, or on one the kernel picks; throws when it cannot.
    explicit FakeServer(Behaviour behaviour = {}, uint16_t port = 0);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

    size_t Connections() const;
    bool WaitConnections(size_t n, Ms timeout) const;
    std::string Received(size_t conn) const;
    bool WaitReceived(size_t conn, size_t bytes, Ms timeout) const;
    // Lines that connection has answered.
    size_t Answered(size_t conn) const;
    // Waits until the program closed or reset that connection.
    bool WaitClosed(size_t conn, Ms timeout) const;
    // Whether the program reset that connection (a receive or send said so).
    bool WasReset(size_t conn) const;
    // Ends a PausedRead pause: from now on every connection is read.
    void ResumeReading();
    // Sends bytes on an open connection.
    void Send(size_t conn, const std::string& bytes);
    // Sends one urgent (out-of-band) byte at once, ahead of anything queued.
    void SendUrgent(size_t conn, char byte);
    // Closes that connection once everything queued for it has gone out, as a
    // peer that gives up or has said its last word.
    void Hangup(size_t conn);
    // Ends its sending side once everything queued has gone out, and reads on
    // until the program ends too.
    void EndSending(size_t conn);
    // Whether that connection was reset by the program (a receive or send
    // failed with a reset), rather than ended in order.
    bool SawReset(size_t conn) const;
    // The program's end of that connection, to find it in the kernel's table.
    uint16_t ProgramPort(size_t conn) const;
    // Stops listening, so that connections are refused, or listens again on
    // the same port; false when that did not happen in time.
    bool Refuse(bool refusing);

private:
    struct Conn;
    void Loop();
    void Accept();
    void Readable(Conn& c);
    void Writable(Conn& c);
    void Close(Conn& c, bool reset);
    void PeerEnded(Conn& c);
    bool Faulty(const Conn& c) const;
    bool WantsToRead(const Conn& c, Ms* retry) const;
    size_t Due(const Conn& c) const;
    void Wake();
    int OpenListener(uint16_t port) const;
    // Also sends the last words and the answers that are due; *retry: when
    // the next one is.
    void ApplyHangupsAndRefusal(Ms* retry);
    void AnswerDue(Conn& c, Ms* retry);

    Behaviour behaviour_;
    Clock::time_point started_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    bool stop_ = false;
    bool refusing_ = false;
    bool resumed_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::thread thread_;
};

// The program under test: started with fork/exec in a directory, its standard
// output read line by line, always ended and reaped at the end: killed, or
// under wine stopped as by Ctrl-C first.
class Program {
public:
    Program() = default;
    ~Program() { Stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    ::testing::AssertionResult Start(const std::string& dir, const std::vector<std::string>& args = {});
    // Descriptors (of 0, 1 and 2) that the next Start leaves closed in the program.
    void CloseAtStart(std::vector<int> fds) { closeAtStart_ = std::move(fds); }
    // The descriptor limit (RLIMIT_NOFILE) that the next Start gives the program.
    void LimitDescriptors(rlim_t soft, rlim_t hard) { descriptors_ = rlimit{soft, hard}; }
    // The next Start leaves SIGHUP ignored in the program, as nohup does.
    void IgnoreHangup() { ignoreHangup_ = true; }
    void Stop();
    pid_t pid() const { return pid_; }
    // The reader of the program's standard output goes away: its later
    // lines go nowhere, and no more are read.
    void CloseOutput();
    // The pipe of its standard output holds one page from now on, which a
    // test that stops reading fills with a few dozen lines.
    bool ShrinkOutput();

    // The next line without its line end, or nothing when none came in time.
    std::optional<std::string> NextLine(Ms timeout);
    // The next line that is not the idle line must be want.
    ::testing::AssertionResult ExpectLine(const std::string& want, Ms timeout = Wait(Ms(5000)));
    ::testing::AssertionResult ExpectLines(const std::vector<std::string>& want);
    // Reads until want, putting the other lines (idle lines left out) in *skipped.
    ::testing::AssertionResult WaitLine(const std::string& want, Ms timeout,
                                        std::vector<std::string>* skipped = nullptr);
    // No line but the idle line within window.
    ::testing::AssertionResult ExpectQuiet(Ms window);

    // The wait status once the program ended within timeout.
    std::optional<int> WaitExit(Ms timeout);
    // Ended within timeout as a stop by sig ends it: by that same signal, or
    // under wine with status 3, as a Windows program that Ctrl-C ended.
    ::testing::AssertionResult EndsByStop(int sig, Ms timeout);
    bool Running();
    std::string Transcript() const;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool eof_ = false;
    std::optional<int> status_;
    std::string pending_;
    std::vector<std::string> lines_;
    std::vector<int> closeAtStart_;
    std::optional<rlimit> descriptors_;
    bool ignoreHangup_ = false;
};

// How a client's socket is set up before it connects.
struct ClientSocket {
    size_t receiveBuffer = 0;  // as SO_RCVBUF sets it; 0: the system's
    // The largest segment it takes (TCP_MAXSEG), as a network path's instead
    // of loopback's 64 KiB; the program's send buffer to it is sized from
    // it. 0: loopback's.
    int segment = 0;
};

// A client of the program on 127.0.0.1.
class Client {
public:
    // Connects, retrying until the program listens or timeout passes.
    explicit Client(uint16_t port, Ms timeout = Wait(Ms(5000)));
    Client(uint16_t port, Ms timeout, ClientSocket socket);
    ~Client() { Close(); }
    Client(Client&& other) noexcept : fd_(other.fd_), localPort_(other.localPort_) { other.fd_ = -1; }
    Client& operator=(Client&&) = delete;
    Client(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    uint16_t localPort() const { return localPort_; }

    bool Send(const std::string& bytes);
    // One urgent (out-of-band) byte.
    bool SendUrgent(char byte);
    // Up to n bytes, fewer when the time ran out or the connection closed.
    std::string Recv(size_t n, Ms timeout = Wait(Ms(5000)));
    // Whatever arrives within window.
    std::string RecvFor(Ms window);
    // Sends out while reading; returns what came back once expectBack bytes did.
    std::string Exchange(const std::string& out, size_t expectBack, Ms timeout);
    // Keeps sending until the program drops the connection; false on time-out.
    // *lastTaken: when a send last took some of it.
    bool SendUntilDropped(Ms timeout, Clock::time_point* lastTaken = nullptr);
    // Ends the sending side only: the program reads the end of stream, and
    // this client can still read.
    void EndSending();
    // How reading to the end went.
    struct Ending {
        std::string bytes;     // what arrived
        bool orderly = false;  // the program ended the stream: neither a reset nor the time limit
        bool reset = false;    // the program reset the stream
        std::string sent;      // what was sent meanwhile
    };
    // Reads until the program ends the stream or timeout passes, taking at
    // most bytesPerSecond (0: as it comes), and sending one byte of
    // PatternBytes every `every` meanwhile (0: nothing).
    Ending ReadToEnd(Ms timeout, size_t bytesPerSecond = 0, Ms every = Ms(0));
    // True once the program closed or reset the connection.
    bool WaitClosed(Ms timeout = Wait(Ms(5000)));
    void Close();
    // Closes with SO_LINGER 0, so the program sees a reset.
    void Reset();

    // How a transfer that the program ended went for this side.
    struct SendEnding {
        size_t sent = 0;     // bytes that the kernel took from this client
        bool ended = false;  // the program ended its side in order
        bool reset = false;  // a receive or send met a reset or a broken pipe
    };
    // Sends data while reading, as a client that stops sending and ends its
    // own side once the program has ended the connection.
    SendEnding SendUntilEnded(const std::string& data, Ms timeout);
    // Whether a reset has reached the connection since (the socket's error).
    bool WasReset();
    // Waits until a reset has reached the connection, as WasReset tells.
    bool WaitReset(Ms timeout = Wait(Ms(2000)));

private:
    int fd_ = -1;
    uint16_t localPort_ = 0;
};

// Descriptors open in a process, its processor time in seconds, and the
// ports its sockets listen on.
int CountFds(pid_t pid);
// Resident memory of a process in kilobytes (VmRSS), -1 when unknown.
long ResidentKb(pid_t pid);
double CpuSeconds(pid_t pid);
std::vector<uint16_t> ListeningPorts(pid_t pid);

// Equal byte strings; a mismatch names sizes and the first differing offset
// instead of printing megabytes.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want);
// Byte count and a 64-bit FNV-1a digest, so that comparing two sides names
// both without printing megabytes.
std::string Fingerprint(const std::string& bytes);

// Whether at came by the program's 10-second bound (of progress, or of a
// connect) counted from a moment in [from, to]: at least 8 s after to, at
// most 14 s after from (more under a launcher).
::testing::AssertionResult ByTheTenSecondBound(Clock::time_point from, Clock::time_point to, Clock::time_point at);

// Waits until size() is above 0 and has not changed for quiet, as a file or
// a count that a stalled transfer no longer grows.
bool WaitSettled(const std::function<size_t()>& size, Ms quiet, Ms timeout);
// The descriptors of a program whose sessions have all ended: a session's
// server 2 gets our end only once it has been quiet a while, so the count
// falls some time after the session's last line. Settled: unchanged for
// half a second, within a few seconds.
int SettledFds(pid_t pid);

// A listener on 127.0.0.1 whose accept queue is full and that accepts
// nothing: Linux drops the SYNs that come meanwhile, so a connect to it waits
// until room is made and a SYN is sent again (after 1 s, then 3 s).
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::string portText() const { return std::to_string(port_); }
    // Whether a connect to it is under way (a socket in SYN_SENT towards it).
    bool WaitConnecting(Ms timeout) const;
    // Takes the filler off the queue, so the next SYN gets in.
    void MakeRoom();
    // The next connection's first n bytes, once it is there.
    std::string Receive(size_t n, Ms timeout);

private:
    int listener_ = -1;
    int filler_ = -1;
    int taken_ = -1;
    int accepted_ = -1;
    uint16_t port_ = 0;
};

// The usual set-up: two fake servers, a configuration pointing at them, the
// program, and clients that must be accepted.
class Splitter : public ::testing::Test {
protected:
    // Starts the two servers and points the configuration at them.
    void StartServers(Behaviour b1 = {}, Behaviour b2 = {});
    // Writes the configuration (a free listening port if none is set) and starts the program.
    void Launch(const std::vector<std::string>& args = {});
    // Launches with an echoing server 1 and server 2 at full, where a connect waits.
    void LaunchWithServer2At(const FullListener& full);
    // Connects and expects the program's line accepting this client.
    Client Connect();
    // The connection ended and the program said so.
    void ExpectEnded(Client& client);

    TempDir dir;
    Config config;
    std::unique_ptr<FakeServer> server1;
    std::unique_ptr<FakeServer> server2;
    Program program;
    uint16_t srvport = 0;
};

}  // namespace e2e
