// The end-to-end harness: temporary directories, ports, fake servers, the
// program as a child process, and clients.
#include "harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

namespace fs = std::filesystem;

// Compared as a whole line. ExpectLine passes over it unless it is the line wanted, and
// ExpectQuiet does not count it as noise.
const char kIdleLine[] = "select() timed out.";
const char kErrorLine[] = "Error while communicating with the client.";
const char kDroppedLine[] = "Server 2 dropped.";

namespace {

// An unset variable and one set to nothing both read as "", so callers test for empty only.
std::string Env(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

// Never negative, because poll() takes a negative time as no limit at all. Fractions are cut off:
// with 0.9 ms left the answer is 0 and poll() only takes a look.
int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    return left < 0 ? 0 : (int)left;
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// In host byte order; 0 when the socket has no address to tell.
uint16_t LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, (sockaddr*)&a, &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// The flags are read first, so that the ones already set are kept.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// With a linger time of zero, close() drops what is unsent and sends a reset instead of an orderly
// end. It must be set before the close.
void SetLingerZero(int fd)
{
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// Errors that mean the connection itself is over. EAGAIN and EINTR are not among them, so callers
// go on after those.
bool IsGone(int err) { return err == ECONNRESET || err == EPIPE || err == ECONNABORTED; }

}  // namespace

bool UnderLauncher() { return !Env("GORVANE_LAUNCHER").empty(); }

// Only the file name of the first word counts: "/usr/bin/wine -x" is launched by "wine", while
// "wine64" is not.
bool LaunchedBy(const std::string& name)
{
    std::istringstream words(Env("GORVANE_LAUNCHER"));
    std::string first;
    words >> first;
    return !first.empty() && fs::path(first).filename() == name;
}

// Under wine only SIGINT counts as reaching the program; without it every signal does.
bool StopReaches(int sig) { return !LaunchedBy("wine") || sig == SIGINT; }

// A launcher makes the program slower, so time limits grow fourfold: 5000 ms becomes 20000 ms.
Ms Wait(Ms base) { return UnderLauncher() ? base * 4 : base; }

// The counterpart of Wait for amounts of data. The division drops the remainder, so a base below 4
// becomes 0 under a launcher.
size_t Bytes(size_t base) { return UnderLauncher() ? base / 4 : base; }

// The client's own port ties a line to one client, so clientPort must be the local port of the
// client's socket.
std::string AcceptedLine(uint16_t clientPort)
{
    return "Accepted connection from host 127.0.0.1 and port " + std::to_string(clientPort) + ".";
}

// The first byte is a zero, so the result has to be handled by its length and not as a C string.
std::string AllByteValues()
{
    std::string s;
    for (int i = 0; i < 256; i++) s += (char)i;
    return s;
}

// Three characters a byte, with a blank after the last one too: the bytes 0x4f 0x0a give "4f 0a ".
// The loop takes unsigned bytes, as a negative one would index outside digits.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
        text += ' ';
    }
    return text;
}

// The same seed gives the same bytes, so a test can build its expectation again. Each step is a
// 32-bit xorshift, mapped into lo to hi, both included; hi must not be below lo. Seed 1 first
// gives x = 270369, and with lo 0 and hi 255 that is byte 33.
std::string PatternBytes(size_t size, uint32_t seed, unsigned lo, unsigned hi)
{
    std::string s(size, '\0');
    // A state of zero would stay zero for ever, so seed 0 is taken as 1 and both give the same
    // bytes.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)(lo + x % (hi - lo + 1));
    }
    return s;
}

// ---- TempDir

TempDir::TempDir()
{
    // A writable array, since mkdtemp() puts the real name in place of the X's.
    char tmpl[] = "/tmp/gorvane-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // mkdtemp() makes the directory for its owner only; this lets other users enter and list it.
    chmod(path_.c_str(), 0755);
}

// The overload with an error code is used because a destructor must not throw when something
// cannot be removed.
TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Binary mode keeps line ends as given, which matters for texts built with another eol. An older
// file of that name is replaced.
void TempDir::Write(const std::string& name, const std::string& content) const
{
    std::ofstream f(File(name), std::ios::binary | std::ios::trunc);
    f << content;
}

// A file that does not exist reads as "", just like an empty one.
std::string TempDir::Read(const std::string& name) const
{
    std::ifstream f(File(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Sorted, because a directory is listed in no fixed order. An empty prefix matches every name, and
// a directory that cannot be read gives an empty list.
std::vector<std::string> TempDir::List(const std::string& prefix) const
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path_, ec)) {
        std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- ports

uint16_t FreePort()
{
    // Binding to port 0 lets the kernel choose one, on all addresses. The socket is closed again
    // before the return, so the port is not reserved: use it soon. 0 means that none was found.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof(a)) == 0) port = LocalPort(fd);
    if (fd >= 0) close(fd);
    return port;
}

// Counts rows of the kernel's IPv4 table whose local port and state match. The state is the
// table's two-digit hex code, "0A" for listening. Ports stand there as four upper-case hex digits:
// 8080 is looked for as ":1F90", at the end of "0100007F:1F90".
int CountTcpState(uint16_t port, const std::string& state)
{
    char want[8];
    snprintf(want, sizeof(want), ":%04X", port);
    int count = 0;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        fields >> slot >> local >> remote >> st;
        // The length is checked first, as size() - 5 would wrap round on a row without a local
        // address.
        if (st == state && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) count++;
    }
    return count;
}

// Looks in the kernel's table rather than connecting, since a trial connection would reach the
// program as a client and print lines of its own. It looks at least once, even with no time given.
bool WaitListening(uint16_t port, Ms timeout)
{
    auto deadline = Clock::now() + timeout;
    do {
        if (CountTcpState(port, "0A") > 0) return true;
        std::this_thread::sleep_for(Ms(10));
    } while (Clock::now() < deadline);
    return false;
}

// Makes sure the port is taken. held_ is true when this object listens on it, or when another
// socket already had it; any other failure leaves it false.
PortHolder::PortHolder(uint16_t port, bool reuse)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // With reuse, old connections still winding down on the port do not stop the bind; a socket
    // that listens there does.
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(fd_, (sockaddr*)&a, sizeof(a)) == 0 && listen(fd_, 1) == 0) {
        held_ = true;
    } else {
        // Somebody else has it: taken all the same.
        held_ = (errno == EADDRINUSE);
        // Only after errno has been read, since close() may change it.
        close(fd_);
        fd_ = -1;
    }
}

PortHolder::~PortHolder()
{
    if (fd_ >= 0) close(fd_);
}

// ---- Config

std::vector<std::string> Config::DataLines() const
{
    // The order is the file's format: Text pairs these values with its names by position, so both
    // lists must change together. maxclients is written only when above 0, giving ten lines or
    // eleven.
    std::vector<std::string> lines = {std::to_string(readonly), std::to_string(disablecli2),
                                      std::to_string(enablespy), std::to_string(charmode),
                                      std::to_string(timeout),   srvport,
                                      cli1address,               cli1port,
                                      cli2address,               cli2port};
    if (maxclients > 0) lines.push_back(std::to_string(maxclients));
    return lines;
}

std::string Config::Text(const std::string& eol) const
{
    // In the order of DataLines, with the optional maxclients last, so that leaving it out shifts
    // no other name.
    static const char* const names[] = {"readonly", "disablecli2", "enablespy", "charmode",
                                        "timeout",  "srvport",     "cli1address", "cli1port",
                                        "cli2address", "cli2port", "maxclients"};
    std::vector<std::string> data = DataLines();
    std::string text;
    // Each value follows a heading of its own: a timeout of 5 becomes the lines "# timeout" and
    // "5".
    for (size_t i = 0; i < data.size(); i++) text += std::string("# ") + names[i] + eol + data[i] + eol;
    return text;
}

// The last line gets its eol too, and an empty list gives "".
std::string JoinLines(const std::vector<std::string>& lines, const std::string& eol)
{
    std::string text;
    for (const auto& l : lines) text += l + eol;
    return text;
}

// ---- FakeServer

struct FakeServer::Conn {
    // Its place in conns_, which is the number tests use. Accept only appends, so it stays the
    // same after earlier connections have closed.
    size_t index = 0;
    // -1 once closed. The record stays, so that tests can still ask what was received and how it
    // ended.
    int fd = -1;
    uint16_t programPort = 0;
    // All bytes since the accept; nothing is taken out, because Due and the byte thresholds go by
    // its length.
    std::string in;
    // Bytes queued for the program. Writable removes them from the front as they are sent, and
    // Close drops the rest.
    std::string out;
    bool closed = false;      // by the peer, or by the fault
    bool hangup = false;      // to be closed by this side once out is sent
    bool endSending = false;  // to end this side's stream once out is sent
    bool sendEnded = false;   // this side's stream has ended
    bool peerEnded = false;   // the program's end of stream has been read
    bool reset = false;       // a receive or send failed with a reset
    size_t lines = 0;         // lines answered
    size_t waiting = 0;       // lines taken in that answerAfter has not answered yet
    // Set exactly while waiting is above 0: when the oldest of the waiting lines is to be
    // answered.
    std::optional<Clock::time_point> answerDue;
    // Set when the program has ended its stream and last words are configured; cleared once they
    // are queued.
    std::optional<Clock::time_point> lastWordsDue;
    // The read rate counts from here.
    Clock::time_point accepted;
};

// The listener is open and its port known before the thread starts, so a client may connect as
// soon as the constructor returns. Port 0 lets the kernel choose; port_ keeps the choice, so that
// listening again after a refusal uses the same one.
FakeServer::FakeServer(Behaviour behaviour, uint16_t port) : behaviour_(std::move(behaviour)), started_(Clock::now())
{
    listener_ = OpenListener(port);
    if (listener_ < 0) throw std::runtime_error("fake server cannot listen on port " + std::to_string(port));
    port_ = LocalPort(listener_);
    // Neither end blocks: Wake must not stall a test on a full pipe, and Loop's draining has to
    // stop when the pipe is empty.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    // Last, since Loop uses the listener, the pipe and the times set above.
    thread_ = std::thread([this] { Loop(); });
}

// The thread may be in a poll() without time limit, so it is woken after stop_ is set. Descriptors
// are closed only after the join, when nobody polls them any more and no lock is needed.
FakeServer::~FakeServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    Wake();
    thread_.join();
    for (auto& c : conns_)
        if (c->fd >= 0) close(c->fd);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

// Returns the listening socket, or -1 with nothing left open. It does not block, which is what
// ends the loop in Accept.
int FakeServer::OpenListener(uint16_t port) const
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Listening again after a refusal must not wait for old connections to go.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Accepted sockets inherit it: with a small one the program's sends back up quickly.
    int size = (int)behaviour_.receiveBuffer;
    if (behaviour_.fault == Behaviour::Fault::SlowRead || behaviour_.fault == Behaviour::Fault::NeverRead ||
        behaviour_.fault == Behaviour::Fault::PausedRead)
        size = 4096;
    // Set on the listener, so it holds for all its connections and not just the faulty ones. The
    // reading faults take 4096 whatever receiveBuffer says; 0 leaves the system's size. Linux
    // doubles the value it is given.
    if (size > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a = Loopback(port);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, behaviour_.backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs on the server's own thread, so no descriptor is closed under its poll.
void FakeServer::ApplyHangupsAndRefusal(Ms* retry)
{
    // First step of each turn of Loop, with the mutex held. Carries out what tests asked for and
    // what has come due, and lowers *retry to the earliest time still ahead, so that poll() wakes
    // for it.
    for (auto& c : conns_) {
        if (c->fd >= 0 && c->lastWordsDue) {
            // Rounded up: with 0.4 ms left a cut-off value would be 0 and the words would go out
            // early.
            auto left = std::chrono::ceil<Ms>(*c->lastWordsDue - Clock::now());
            if (left.count() > 0) {
                *retry = std::min(*retry, left);
            } else {
                // Hanging up is only marked here; Writable closes once the words have been sent.
                c->out += behaviour_.lastWords;
                c->hangup = true;
                c->lastWordsDue.reset();
            }
        }
        if (c->fd >= 0) AnswerDue(*c, retry);
        // With nothing to send, no POLLOUT is asked for, so a hang-up or an end of sending is
        // carried out here. With bytes queued it waits until they are gone.
        if (c->fd >= 0 && c->out.empty()) Writable(*c);
    }
    // Without a listener the kernel refuses new connections, while accepted ones go on. If the
    // port cannot be opened again, listener_ stays -1 and the next turn tries once more.
    if (refusing_ && listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    } else if (!refusing_ && listener_ < 0) {
        listener_ = OpenListener(port_);
    }
}

// Answers one waiting line at a time, and the delay for the next starts only then. Three lines
// that arrive together with an answerAfter of 100 ms are answered after about 100, 200 and 300 ms.
void FakeServer::AnswerDue(Conn& c, Ms* retry)
{
    if (!c.answerDue) return;
    auto left = std::chrono::ceil<Ms>(*c.answerDue - Clock::now());
    if (left.count() > 0) {
        *retry = std::min(*retry, left);
        return;
    }
    c.out += behaviour_.answerPerLine;
    c.lines++;
    c.answerDue.reset();
    if (--c.waiting > 0) {
        c.answerDue = Clock::now() + behaviour_.answerAfter;
        *retry = std::min(*retry, behaviour_.answerAfter);
    }
}

// The thread sleeps in poll(), so a byte in a pipe wakes it where a condition variable could not.
// If the pipe is full the write fails without harm: the unread bytes already wake the thread.
void FakeServer::Wake()
{
    char b = 0;
    (void)!write(wake_[1], &b, 1);
}

// Only the first faultyConnections connections have the fault; with 1 that is index 0, and later
// ones are served normally.
bool FakeServer::Faulty(const Conn& c) const
{
    return behaviour_.fault != Behaviour::Fault::None && c.index < behaviour_.faultyConnections;
}

// Bytes the read rate allows by now: SIZE_MAX while none holds.
size_t FakeServer::Due(const Conn& c) const
{
    // The rate is an average since the accept, so time spent not reading is made up for later. At
    // 4194304 bytes a second, 0.5 s allows 2097152; with 2000000 received, 97152 are due now. Once
    // readRateFor has passed there is no limit.
    const auto since = Clock::now() - c.accepted;
    if (behaviour_.readRate == 0 || (behaviour_.readRateFor.count() > 0 && since >= behaviour_.readRateFor))
        return SIZE_MAX;
    double due = std::chrono::duration<double>(since).count() * (double)behaviour_.readRate;
    // Compared before subtracting, as the unsigned difference would wrap to a huge allowance.
    return due > (double)c.in.size() ? (size_t)due - c.in.size() : 0;
}

// Whether the connection is read now; *retry: when to ask again if not.
bool FakeServer::WantsToRead(const Conn& c, Ms* retry) const
{
    if (Faulty(c) && behaviour_.fault == Behaviour::Fault::NeverRead) return false;
    if (Faulty(c) && behaviour_.fault == Behaviour::Fault::PausedRead && !resumed_) return false;
    // After the end of stream the socket stays readable, and asking for it again would make Loop
    // spin.
    if (c.peerEnded || c.hangup) return false;
    // A service that writes each answer whole before reading on.
    bool answers = behaviour_.answerPerByte > 0 || !behaviour_.answerPerLine.empty();
    // Plain echo is not held back here: without answers or writesFirst such a server goes on
    // reading while its own output queues up.
    if ((answers || behaviour_.writesFirst) && !c.out.empty()) return false;
    if (Due(c) == 0) {
        *retry = std::min(*retry, Ms(2));
        return false;
    }
    return true;
}

// Runs on the server's thread and holds the mutex except while it polls or sleeps, so tests see a
// connection only between complete steps. Each turn applies requests, builds the poll set, waits,
// then accepts, writes and reads. Tests only set flags or queue bytes and call Wake; descriptors
// are opened and closed here.
void FakeServer::Loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // Stands for no time limit and is turned into -1 for poll(), since it would not fit in an
        // int.
        Ms retry = Ms::max();
        ApplyHangupsAndRefusal(&retry);
        // The step above may have closed connections or the listener, which WaitClosed and Refuse
        // wait for.
        changed_.notify_all();
        // Until then the listener is left out of the poll. The kernel still completes connections
        // into the backlog, so clients see themselves connected but unserved.
        const auto acceptsFrom = started_ + behaviour_.acceptAfter;
        const bool accepting = Clock::now() >= acceptsFrom;
        if (!accepting)
            retry = std::min(retry, std::chrono::duration_cast<Ms>(acceptsFrom - Clock::now()) + Ms(1));
        // Entry 0 is the wake pipe, 1 the listener, and connections start at 2. poll() skips a
        // negative descriptor, so the listener's place is kept even when it is not polled.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {accepting ? listener_ : -1, POLLIN, 0}};
        // Matches fds from entry 2 on. The pointers stay good while the lock is released, because
        // conns_ owns each record separately and only this thread adds to it.
        std::vector<Conn*> polled;
        bool slow = false;
        for (auto& c : conns_) {
            if (c->fd < 0) continue;
            short events = 0;
            if (WantsToRead(*c, &retry)) events |= POLLIN;
            if (Faulty(*c) && behaviour_.fault == Behaviour::Fault::SlowRead) slow = true;
            if (!c->out.empty()) events |= POLLOUT;
            // Added even with no events wanted: poll() reports a hang-up or an error all the same.
            fds.push_back({c->fd, events, 0});
            polled.push_back(c.get());
        }
        lock.unlock();
        poll(fds.data(), fds.size(), retry == Ms::max() ? -1 : (int)retry.count());
        // One pause a turn and at most 1024 bytes a read keep a slow connection below about 200
        // KiB a second. The pause holds up this server's other connections as well.
        if (slow) std::this_thread::sleep_for(Ms(5));
        lock.lock();

        if (fds[0].revents) {
            char buf[64];
            // Emptied completely, so that several wake-ups cost one turn.
            while (read(wake_[0], buf, sizeof(buf)) > 0) {
            }
        }
        if (fds[1].revents) Accept();
        for (size_t i = 0; i < polled.size(); i++) {
            Conn& c = *polled[i];
            short ev = fds[i + 2].revents;
            if (c.fd >= 0 && (ev & POLLOUT)) Writable(c);
            // Checked again, since Writable may just have closed it.
            if (c.fd < 0 || !(ev & (POLLIN | POLLHUP | POLLERR))) continue;
            // A connection that is not read now only learns of the end by a hang-up.
            if (!(fds[i + 2].events & POLLIN)) {
                // SO_ERROR hands over the pending error, which tells a reset from an orderly
                // hang-up.
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                c.reset = c.reset || IsGone(err);
                // It has to be closed now: poll() would report the same hang-up at once on every
                // turn.
                Close(c, false);
            } else {
                Readable(c);
            }
        }
        changed_.notify_all();
    }
}

// Takes all that are queued; the socket does not block, so accept4() fails when none is left.
void FakeServer::Accept()
{
    for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto c = std::make_unique<Conn>();
        c->index = conns_.size();
        c->fd = fd;
        // Only queued; it is sent when the socket is first found writable. With endSendingAfter at
        // 0 this side's stream ends right after it.
        c->out = behaviour_.greeting;
        c->endSending = behaviour_.endSendingAfter == 0;
        c->accepted = Clock::now();
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (getpeername(fd, (sockaddr*)&peer, &length) == 0) c->programPort = ntohs(peer.sin_port);
        // Decided before the move, which empties c. The record is stored before the close, so that
        // the connection is counted and WaitClosed finds it.
        bool closeNow = Faulty(*c) && behaviour_.fault == Behaviour::Fault::CloseOnAccept;
        conns_.push_back(std::move(c));
        if (closeNow) Close(*conns_.back(), false);
    }
}

void FakeServer::Readable(Conn& c)
{
    // The recv() below asks for at least one byte, because asking for none returns 0, which would
    // pass for the program's end of stream.
    bool slow = Faulty(c) && behaviour_.fault == Behaviour::Fault::SlowRead;
    char buf[65536];
    // Each read takes only what the rate allows, so that a slow reader is steady.
    ssize_t n = recv(c.fd, buf, std::max<size_t>(1, std::min(Due(c), slow ? 1024 : sizeof(buf))), 0);
    // Nothing to read after all; the connection goes on and the next poll() tells when there is.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) c.reset = IsGone(errno);
    if (n == 0) {
        PeerEnded(c);
        return;
    }
    if (n < 0) {
        Close(c, false);
        return;
    }
    const size_t before = c.in.size();
    c.in.append(buf, (size_t)n);
    // Set only by the read that crosses the threshold: with endSendingAfter at 10, going from 8 to
    // 13 bytes sets it, and the next read starts at 13 and does not. Otherwise it would be set
    // anew after Writable has cleared it.
    if (before < behaviour_.endSendingAfter && c.in.size() >= behaviour_.endSendingAfter) c.endSending = true;
    // Once its side has ended it answers nothing more.
    if (c.sendEnded) return;
    if (behaviour_.echo) c.out.append(buf, (size_t)n);
    for (ssize_t i = 0; i < n; i++) {
        // That many copies of each byte, so 3 turns "ab" into "aaabbb".
        c.out.append(behaviour_.answerPerByte, buf[i]);
        // Once a hang-up or an end of sending is marked, further lines of the same read get no
        // answer.
        if (buf[i] != '\n' || behaviour_.answerPerLine.empty() || c.hangup || c.endSending) continue;
        if (behaviour_.answerAfter.count() > 0) {
            // Only the first waiting line starts the clock; for the others AnswerDue starts it
            // again after each answer.
            if (c.waiting++ == 0) c.answerDue = Clock::now() + behaviour_.answerAfter;
            continue;
        }
        c.out += behaviour_.answerPerLine;
        // With closeAfterLines at 2, the second answer marks the hang-up, and Writable closes once
        // that answer has been sent.
        c.hangup = ++c.lines == behaviour_.closeAfterLines;
        c.endSending = c.lines == behaviour_.endSendingAfterLines;
    }
    // Checked after the answers were queued, but Close drops them: what this read added to out is
    // not sent.
    if (Faulty(c) && behaviour_.fault == Behaviour::Fault::ResetAfter && c.in.size() >= behaviour_.resetAfter)
        Close(c, true);
}

// Last words come before atPeerEnd, and the hang-up that goes with them closes the connection. If
// no branch applies it stays open, no longer read, until Hangup or EndSending.
void FakeServer::PeerEnded(Conn& c)
{
    c.peerEnded = true;
    if (!behaviour_.lastWords.empty()) {
        c.lastWordsDue = Clock::now() + behaviour_.lastWordsAfter;
    } else if (behaviour_.atPeerEnd == Behaviour::AtPeerEnd::Close) {
        Close(c, false);
    } else if (behaviour_.atPeerEnd == Behaviour::AtPeerEnd::AbortWhenBusy) {
        // Reset if a line still waits for its answer or an answer is unsent; otherwise closed in
        // order.
        Close(c, c.waiting > 0 || !c.out.empty());
    }
}

// Also runs with nothing left to send, to carry out a hang-up or an end.
void FakeServer::Writable(Conn& c)
{
    // MSG_NOSIGNAL, because a SIGPIPE would end the whole test process when the program has gone.
    ssize_t n = c.out.empty() ? 0 : send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
        if (IsGone(errno)) {
            c.reset = true;
            Close(c, false);
        }
        // Any other error, such as a full send buffer, leaves out as it was for the next POLLOUT.
        return;
    }
    // send() may take only a part; the rest stays at the front of the queue.
    c.out.erase(0, (size_t)n);
    if (!c.out.empty()) return;
    if (c.hangup) {
        Close(c, false);
    } else if (c.endSending) {
        shutdown(c.fd, SHUT_WR);
        // Cleared so that the shutdown happens once; sendEnded then keeps Readable from queueing
        // anything more.
        c.endSending = false;
        c.sendEnded = true;
        // Its reading goes on until the program ends too.
        if (c.peerEnded) Close(c, false);
    }
}

// For the server's thread with the mutex held, on an open connection. Keeps the record and what it
// received. A reset made here does not set c.reset, which tells only of resets that came from the
// program.
void FakeServer::Close(Conn& c, bool reset)
{
    if (reset) SetLingerZero(c.fd);
    close(c.fd);
    c.fd = -1;
    c.closed = true;
    c.out.clear();
}

// Counts every connection accepted so far, including those closed since.
size_t FakeServer::Connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.size();
}

// The condition is tested first, so it returns at once when already met; n is the total since the
// start.
bool FakeServer::WaitConnections(size_t n, Ms timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

size_t FakeServer::Answered(size_t conn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conn < conns_.size() ? conns_[conn]->lines : 0;
}

// A copy made under the lock, so the caller can use it while the thread goes on receiving. "" for
// a connection that does not exist yet.
std::string FakeServer::Received(size_t conn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conn < conns_.size() ? conns_[conn]->in : std::string();
}

// Counts all bytes since the accept, not those since the last call. It also waits for the
// connection itself to appear.
bool FakeServer::WaitReceived(size_t conn, size_t bytes, Ms timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return conn < conns_.size() && conns_[conn]->in.size() >= bytes; });
}

// True whichever side closed. Data received before stays available through Received.
bool FakeServer::WaitClosed(size_t conn, Ms timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return conn < conns_.size() && conns_[conn]->closed; });
}

bool FakeServer::WasReset(size_t conn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conn < conns_.size() && conns_[conn]->reset;
}

// Lifts the PausedRead fault for all connections, later ones too. The wake-up is needed because
// the thread does not poll for reading while paused.
void FakeServer::ResumeReading()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resumed_ = true;
    }
    Wake();
}

// Only queues the bytes, behind any answers already in line, and returns without waiting. They are
// dropped if the connection is closed or does not exist yet.
void FakeServer::Send(size_t conn, const std::string& bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn < conns_.size() && conns_[conn]->fd >= 0) conns_[conn]->out += bytes;
    }
    Wake();
}

// Sent straight from the caller's thread, so it can overtake bytes still queued in out. Holding
// the lock keeps the server's thread from closing the descriptor meanwhile.
void FakeServer::SendUrgent(size_t conn, char byte)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn < conns_.size() && conns_[conn]->fd >= 0)
        (void)!send(conns_[conn]->fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Takes effect once the queued bytes have been sent, so a Send just before it still arrives.
void FakeServer::Hangup(size_t conn)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn < conns_.size()) conns_[conn]->hangup = true;
    }
    Wake();
}

// Ends only this side's stream, after the queued bytes; the server still reads what the program
// sends.
void FakeServer::EndSending(size_t conn)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn < conns_.size()) conns_[conn]->endSending = true;
    }
    Wake();
}

// The program's port for this connection, in host byte order; 0 if it is not known.
uint16_t FakeServer::ProgramPort(size_t conn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conn < conns_.size() ? conns_[conn]->programPort : 0;
}

bool FakeServer::SawReset(size_t conn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conn < conns_.size() && conns_[conn]->reset;
}

// Returns only when the thread has closed or reopened the listener, so the next connect meets the
// new state; false if that took over 5 s. Waking with the lock held is fine: the wait releases it
// and lets the thread go on.
bool FakeServer::Refuse(bool refusing)
{
    std::unique_lock<std::mutex> lock(mutex_);
    refusing_ = refusing;
    Wake();
    return changed_.wait_for(lock, Ms(5000), [&] { return (listener_ < 0) == refusing; });
}

// ---- Program

::testing::AssertionResult Program::Start(const std::string& dir, const std::vector<std::string>& args)
{
    std::string exe = Env("GORVANE_EXE");
    if (exe.empty()) return ::testing::AssertionFailure() << "GORVANE_EXE is not set";
    // Made absolute here, because the child changes its directory before it runs the program.
    exe = fs::absolute(exe).string();

    std::vector<std::string> words;
    std::istringstream launcher(Env("GORVANE_LAUNCHER"));
    // The launcher is split at blanks, so none of its words can contain one.
    for (std::string w; launcher >> w;) words.push_back(w);
    words.push_back(exe);
    words.insert(words.end(), args.begin(), args.end());
    // Points into words, which must not change from here on. It is built before the fork because
    // the child of a process with threads must not allocate memory.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec, so that neither end leaks into other programs; the copy that dup2() makes as
    // standard output does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe2 failed";
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Set either way: a test run under nohup would pass its SIGHUP on ignored.
    struct sigaction hangup = {};
    // An ignored signal stays ignored across exec, which is how the choice reaches the program.
    hangup.sa_handler = ignoreHangup_ ? SIG_IGN : SIG_DFL;
    sigemptyset(&hangup.sa_mask);

    pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        setpgid(0, 0);
        // The exit codes tell the failed step apart: 126 for the directory, 125 for the descriptor
        // limit, 127 for running the program.
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(devnull, 0);
        dup2(fds[1], 1);
        // Closes everything from 3 up, so that the program holds none of the test's sockets or
        // pipes open.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        // After the dup2() calls, so that even standard input or output can be closed for the
        // program.
        for (int fd : closeAtStart_) close(fd);
        if (descriptors_ && setrlimit(RLIMIT_NOFILE, &*descriptors_) != 0) _exit(125);
        sigaction(SIGHUP, &hangup, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // Done in parent and child alike: whichever runs first, the group exists before Stop signals
    // it.
    setpgid(pid, pid);
    // The parent's copy of the writing end has to go, or reading would never meet the end of the
    // output.
    close(fds[1]);
    close(devnull);
    pid_ = pid;
    out_ = fds[0];
    SetNonBlocking(out_);
    return ::testing::AssertionSuccess();
}

// wine's server has failed on a program killed in the midst of its wait,
// taking the programs beside it down too: under wine the program is stopped
// as by Ctrl-C, and killed only when it has not ended by then. Its output
// goes first, so that a full pipe cannot hold its last lines up.
void Program::Stop()
{
    if (pid_ > 0 && !status_ && LaunchedBy("wine")) {
        CloseOutput();
        kill(pid_, SIGINT);
        WaitExit(Ms(5000));
    }
    if (pid_ > 0) {
        // Once the program has been waited for, its pid may belong to another process, so nothing
        // is signalled then.
        if (!status_) {
            // The whole group first, to take along what a launcher started, then the program
            // itself in case it is in no group of its own.
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            int st = 0;
            // Waits without a limit, which is fine after SIGKILL, and leaves no zombie. The status
            // is kept for Transcript.
            waitpid(pid_, &st, 0);
            status_ = st;
        }
        pid_ = -1;
    }
    CloseOutput();
}

// May be called again. Lines already read into pending_ can still be taken, while the program's
// later writes find no reader.
void Program::CloseOutput()
{
    if (out_ >= 0) close(out_);
    out_ = -1;
}

// With room for only 4096 bytes, a program whose output is not read soon blocks in its writes.
bool Program::ShrinkOutput() { return out_ >= 0 && fcntl(out_, F_SETPIPE_SZ, 4096) >= 0; }

// Returns complete lines only; an unfinished one waits in pending_ and is not returned even at the
// end of the output. Lines already read come first, even with a timeout of 0. No line means
// time-out, end of output or closed output.
std::optional<std::string> Program::NextLine(Ms timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        size_t eol = pending_.find('\n');
        if (eol != std::string::npos) {
            std::string line = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            // Accepts both line ends, so that "text\r\n" and "text\n" compare equal.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Transcript shows these, so it holds only lines a test has taken.
            lines_.push_back(line);
            return line;
        }
        if (out_ < 0 || eof_) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int r = poll(&p, 1, RemainingMs(deadline));
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return std::nullopt;
        }
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n > 0) {
            pending_.append(buf, (size_t)n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            eof_ = true;
        }
    }
}

::testing::AssertionResult Program::ExpectLine(const std::string& want, Ms timeout)
{
    // One deadline for the whole call, so that idle lines passed over do not prolong it.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto line = NextLine(Ms(RemainingMs(deadline)));
        if (!line)
            return ::testing::AssertionFailure() << "no line \"" << want << "\" in time\n" << Transcript();
        if (*line == kIdleLine && want != kIdleLine) continue;
        if (*line == want) return ::testing::AssertionSuccess();
        // Strict on order: the first other line fails the check and is used up. WaitLine is the
        // one that reads past other lines.
        return ::testing::AssertionFailure() << "expected \"" << want << "\", got \"" << *line << "\"\n"
                                             << Transcript();
    }
}

::testing::AssertionResult Program::ExpectLines(const std::vector<std::string>& want)
{
    // Every line gets ExpectLine's default time of its own, and the first failure ends the check.
    for (const auto& w : want) {
        auto r = ExpectLine(w);
        if (!r) return r;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Program::WaitLine(const std::string& want, Ms timeout, std::vector<std::string>* skipped)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto line = NextLine(Ms(RemainingMs(deadline)));
        if (!line)
            return ::testing::AssertionFailure() << "no line \"" << want << "\" in time\n" << Transcript();
        if (*line == want) return ::testing::AssertionSuccess();
        // Lines passed over are handed to the caller, idle lines excepted; skipped may be null.
        if (skipped && *line != kIdleLine) skipped->push_back(*line);
    }
}

::testing::AssertionResult Program::ExpectQuiet(Ms window)
{
    auto deadline = Clock::now() + window;
    for (;;) {
        auto line = NextLine(Ms(RemainingMs(deadline)));
        // No line means the window passed quietly. The end of the output counts as quiet too, and
        // returns before the window is over.
        if (!line) return ::testing::AssertionSuccess();
        if (*line != kIdleLine)
            return ::testing::AssertionFailure() << "unexpected line \"" << *line << "\"\n" << Transcript();
    }
}

// Returns the raw status of waitpid(), to be read with WIFEXITED and the like, or nothing while
// the program runs. The status is kept, since a process can be waited for only once. A timeout of
// 0 takes one look.
std::optional<int> Program::WaitExit(Ms timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!status_ && pid_ > 0) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            break;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(Ms(10));
    }
    return status_;
}

::testing::AssertionResult Program::EndsByStop(int sig, Ms timeout)
{
    auto status = WaitExit(timeout);
    if (!status) return ::testing::AssertionFailure() << "still running\n" << Transcript();
    // Under wine a stopped program shows as an exit with status 3; otherwise the signal itself
    // must have ended it.
    bool byStop = LaunchedBy("wine") ? WIFEXITED(*status) && WEXITSTATUS(*status) == 3
                                     : WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
    if (byStop) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "did not end as signal " << sig << " ends it\n" << Transcript();
}

// Not a mere query: if the program has ended, this collects its status.
bool Program::Running() { return pid_ > 0 && !WaitExit(Ms(0)); }

std::string Program::Transcript() const
{
    std::string t = "program output so far:\n";
    for (const auto& l : lines_) t += "  | " + l + "\n";
    if (status_) {
        if (WIFEXITED(*status_)) t += "  exited with status " + std::to_string(WEXITSTATUS(*status_)) + "\n";
        if (WIFSIGNALED(*status_)) t += "  killed by signal " + std::to_string(WTERMSIG(*status_)) + "\n";
    }
    return t;
}

// ---- Client

Client::Client(uint16_t port, Ms timeout) : Client(port, timeout, ClientSocket{}) {}

// Tries until the deadline, because the program may not listen yet, with a new socket each time.
// The options are set before connect(), as the buffer size and segment size play a part in the
// handshake.
Client::Client(uint16_t port, Ms timeout, ClientSocket socketSetUp)
{
    auto deadline = Clock::now() + timeout;
    do {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int size = (int)socketSetUp.receiveBuffer;
        if (size > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        if (socketSetUp.segment > 0)
            setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &socketSetUp.segment, sizeof(socketSetUp.segment));
        sockaddr_in a = Loopback(port);
        if (connect(fd, (sockaddr*)&a, sizeof(a)) == 0) {
            uint16_t local = LocalPort(fd);
            // A loopback connect to a port nobody listens on can meet itself.
            if (local != port) {
                fd_ = fd;
                localPort_ = local;
                return;
            }
        }
        close(fd);
        std::this_thread::sleep_for(Ms(20));
    } while (Clock::now() < deadline);
}

// True means the kernel took all the bytes, not that the program has read them. The socket blocks,
// so this waits while the program does not read.
bool Client::Send(const std::string& bytes)
{
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return fd_ >= 0;
}

bool Client::SendUrgent(char byte)
{
    return fd_ >= 0 && send(fd_, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1;
}

// Returns at most n bytes and leaves later ones in the socket. A shorter result means time-out,
// end or error, so callers compare the content.
std::string Client::Recv(size_t n, Ms timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string got;
    while (fd_ >= 0 && got.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0) break;
        char buf[65536];
        ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    return got;
}

// Collects for the whole window, whatever arrives, and returns early only at the end of the stream
// or an error.
std::string Client::RecvFor(Ms window)
{
    auto deadline = Clock::now() + window;
    std::string got;
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0) break;
        char buf[65536];
        ssize_t r = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    return got;
}

// Sends and receives by turns. Sending all of a large text first could lock up with a relay that
// echoes: both sides' buffers fill and neither reads. May return more than expectBack if more
// arrives together.
std::string Client::Exchange(const std::string& out, size_t expectBack, Ms timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string got;
    size_t sent = 0;
    while (fd_ >= 0 && (sent < out.size() || got.size() < expectBack)) {
        // POLLOUT only while something is left to send; a writable socket would otherwise make
        // poll() return at once every time.
        pollfd p{fd_, (short)(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0) break;
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd_, out.data() + sent, std::min<size_t>(out.size() - sent, 65536),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += (size_t)n;
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t r = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (r > 0) got.append(buf, (size_t)r);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
    }
    return got;
}

// True once the program has dropped the connection, false on time-out. What arrives is read and
// thrown away, so that the end behind it can be seen.
bool Client::SendUntilDropped(Ms timeout, Clock::time_point* lastTaken)
{
    auto deadline = Clock::now() + timeout;
    const std::string chunk(65536, 'x');
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t r = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && IsGone(errno))) return true;
        }
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && IsGone(errno)) return true;
            // When the kernel last took bytes from this client. Left untouched if it never did.
            if (n > 0 && lastTaken) *lastTaken = Clock::now();
        }
    }
    return false;
}

void Client::EndSending()
{
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// Reads until the end, at most bytesPerSecond if that is above 0, and sends a byte every so often
// if every is above 0. On time-out neither orderly nor reset is set in the result.
Client::Ending Client::ReadToEnd(Ms timeout, size_t bytesPerSecond, Ms every)
{
    Ending e;
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    auto nextSend = start;
    while (fd_ >= 0 && Clock::now() < deadline) {
        auto now = Clock::now();
        if (every.count() > 0 && now >= nextSend) {
            char byte = (char)('a' + e.sent.size() % 26);
            if (send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) e.sent += byte;
            // Counted from the planned time and not from now, so that delays do not add up.
            nextSend += every;
        }
        size_t allowed = 65536;
        if (bytesPerSecond > 0) {
            double due = std::chrono::duration<double>(now - start).count() * (double)bytesPerSecond;
            // The allowance is an average since the start: at 1000 bytes a second, 1.5 s allow
            // 1500, so with 1200 read there are 300 left.
            allowed = due > (double)e.bytes.size() ? std::min<size_t>(allowed, (size_t)due - e.bytes.size()) : 0;
        }
        // Wakes for the next byte to send and, when reading is held back, soon after.
        int ms = RemainingMs(deadline);
        if (every.count() > 0) ms = std::min(ms, RemainingMs(nextSend));
        if (allowed == 0) ms = std::min(ms, 2);
        pollfd p{fd_, (short)(allowed > 0 ? POLLIN : 0), 0};
        // While reading is held back even a hang-up is not looked at; the end shows only when
        // reading is allowed again.
        if (poll(&p, 1, ms) <= 0 || allowed == 0) continue;
        char buf[65536];
        ssize_t r = recv(fd_, buf, allowed, MSG_DONTWAIT);
        if (r > 0) e.bytes.append(buf, (size_t)r);
        if (r == 0) e.orderly = true;
        e.reset = r < 0 && IsGone(errno);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    return e;
}

// Bytes still arriving are read and dropped, since the end comes after them. False on time-out,
// and also if this side has closed already.
bool Client::WaitClosed(Ms timeout)
{
    auto deadline = Clock::now() + timeout;
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
        char buf[65536];
        ssize_t r = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && IsGone(errno))) return true;
    }
    return false;
}

// Reading comes before sending, so an end from the program is noticed before more is sent. sent
// counts what the kernel took, which may be more than the program read.
Client::SendEnding Client::SendUntilEnded(const std::string& data, Ms timeout)
{
    auto deadline = Clock::now() + timeout;
    SendEnding e;
    while (fd_ >= 0 && !e.ended && !e.reset) {
        short events = POLLIN | (e.sent < data.size() ? POLLOUT : 0);
        pollfd p{fd_, events, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t r = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            e.ended = r == 0;
            e.reset = r < 0 && IsGone(errno);
        } else if (p.revents & POLLOUT) {
            size_t n = std::min<size_t>(data.size() - e.sent, 65536);
            ssize_t r = send(fd_, data.data() + e.sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) e.sent += (size_t)r;
            e.reset = r < 0 && IsGone(errno);
        }
    }
    // Ends its side in order, as the program did; a reset may still follow.
    if (e.ended) shutdown(fd_, SHUT_WR);
    return e;
}

// Asking clears the socket's pending error: a reset is reported once, and not at all if a send or
// receive has already returned it.
bool Client::WasReset()
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return IsGone(error);
}

// Asks every 20 ms, and at least once. It reads no data, so bytes still waiting in the socket stay
// there.
bool Client::WaitReset(Ms timeout)
{
    const auto until = Clock::now() + timeout;
    bool reset = WasReset();
    while (!reset && Clock::now() < until) {
        std::this_thread::sleep_for(Ms(20));
        reset = WasReset();
    }
    return reset;
}

// May be called again. On Linux, closing with received bytes unread sends a reset instead of an
// orderly end.
void Client::Close()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void Client::Reset()
{
    if (fd_ >= 0) SetLingerZero(fd_);
    Close();
}

// ---- /proc

int CountFds(pid_t pid)
{
    // One entry a descriptor. The error code keeps a process that has gone from throwing; it then
    // counts as 0.
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

long ResidentKb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        // The line reads like "VmRSS:   1234 kB"; stol() skips the blanks and stops at the unit.
        // Without such a line the result is -1.
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// User and system time since the process began, so a test takes the difference of two calls. -1 if
// there is nothing to read.
double CpuSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may itself hold blanks.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the bracket and the blank, so the first field read is number 3; 14 and 15 are user and
    // system time in clock ticks. At 100 ticks a second, 150 and 50 make 2.0 s.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

std::vector<uint16_t> ListeningPorts(pid_t pid)
{
    // Socket inodes of the process, matched against the kernel's listening entries.
    std::vector<std::string> inodes;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string target = fs::read_symlink(it->path(), ec).string();
        // Cuts the number out of the link's text: "socket:[12345]" has 14 characters, so 5 are
        // taken from offset 8.
        if (!ec && target.compare(0, 8, "socket:[") == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::vector<uint16_t> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
        // The inode ties a row to this process, so listeners of other programs are left out. The
        // port is the hex number after the colon: "0100007F:1F90" gives 8080.
        if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
            ports.push_back((uint16_t)std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

::testing::AssertionResult SameBytes(const std::string& got, const std::string& want)
{
    if (got == want) return ::testing::AssertionSuccess();
    // Where one text is the start of the other, this ends at the shorter length, and no differing
    // bytes are printed.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    auto r = ::testing::AssertionFailure();
    r << "got " << got.size() << " bytes, want " << want.size() << "; first difference at offset " << i;
    // Each value is streamed on its own, so a manipulator would not last.
    if (i < got.size() && i < want.size()) {
        char bytes[32];
        snprintf(bytes, sizeof(bytes), " (got 0x%02x, want 0x%02x)", (unsigned char)got[i], (unsigned char)want[i]);
        r << bytes;
    }
    return r;
}

::testing::AssertionResult ByTheTenSecondBound(Clock::time_point from, Clock::time_point to, Clock::time_point at)
{
    // The last progress lies somewhere between from and to, so the lower limit is measured from
    // the later time and the upper from the earlier. Accepted are 8 s up to 14 s, or up to 26 s
    // under a launcher.
    auto early = std::chrono::duration_cast<Ms>(at - to);
    auto late = std::chrono::duration_cast<Ms>(at - from);
    if (early >= Ms(8000) && late <= Ms(10000) + Wait(Ms(4000))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "came " << early.count() << " to " << late.count()
                                         << " ms after the last progress, not about 10 s";
}

// True once size() has stayed the same for quiet. A size of 0 never counts as settled, so it also
// waits for the first byte or descriptor to show up.
bool WaitSettled(const std::function<size_t()>& size, Ms quiet, Ms timeout)
{
    auto deadline = Clock::now() + timeout;
    size_t last = 0;
    auto since = Clock::now();
    for (;;) {
        size_t now = size();
        if (now != last) {
            last = now;
            since = Clock::now();
        } else if (now > 0 && Clock::now() - since >= quiet) {
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Ms(10));
    }
}

int SettledFds(pid_t pid)
{
    // The outcome is not needed: if the count never settles, the latest one is returned.
    WaitSettled([pid] { return (size_t)CountFds(pid); }, Ms(500), Wait(Ms(5000)));
    return CountFds(pid);
}

// ---- FullListener

FullListener::FullListener()
{
    // Listens on a port of the kernel's choice and fills the backlog with a connection of its own,
    // so that the next one to connect is left waiting.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof(a);
    bind(listener_, (sockaddr*)&a, sizeof(a));
    listen(listener_, 0);
    getsockname(listener_, (sockaddr*)&a, &length);
    port_ = ntohs(a.sin_port);
    // A backlog of 0 holds one connection.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(filler_, (sockaddr*)&a, sizeof(a));
}

FullListener::~FullListener()
{
    for (int fd : {listener_, filler_, taken_, accepted_})
        if (fd >= 0) close(fd);
}

bool FullListener::WaitConnecting(Ms timeout) const
{
    char want[16];
    snprintf(want, sizeof(want), "0100007F:%04X", port_);
    auto deadline = Clock::now() + timeout;
    do {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (remote == want && state == "02") return true;
        }
        std::this_thread::sleep_for(Ms(10));
    } while (Clock::now() < deadline);
    return false;
}

// Accepts the filler, which is first in the queue. The waiting connect gets in when its request is
// sent again.
void FullListener::MakeRoom() { taken_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

// Call MakeRoom first, or the filler would be the one accepted here. One deadline covers both the
// accept and the bytes; "" if no connection came.
std::string FullListener::Receive(size_t n, Ms timeout)
{
    auto deadline = Clock::now() + timeout;
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) != 1) return "";
    accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    while (got.size() < n) {
        pollfd q{accepted_, POLLIN, 0};
        char buf[4096];
        if (poll(&q, 1, RemainingMs(deadline)) != 1) break;
        ssize_t r = recv(accepted_, buf, std::min(sizeof(buf), n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    return got;
}

// ---- Splitter fixture

void Splitter::StartServers(Behaviour b1, Behaviour b2)
{
    // Comes before Launch, which writes these ports into the file the program reads.
    server1 = std::make_unique<FakeServer>(std::move(b1));
    server2 = std::make_unique<FakeServer>(std::move(b2));
    config.cli1port = server1->portText();
    config.cli2port = server2->portText();
}

void Splitter::Launch(const std::vector<std::string>& args)
{
    // A port the test has set is kept; only an empty one is chosen here.
    if (config.srvport.empty()) config.srvport = std::to_string(FreePort());
    srvport = (uint16_t)std::stoi(config.srvport);
    // Written before the start, into the directory the program is started in.
    dir.Write("Gorvane.txt", config.Text());
    ASSERT_TRUE(program.Start(dir.path(), args));
}

// Only server 1 is created; server 2's port is that of the full listener, so connecting there
// hangs until it makes room.
void Splitter::LaunchWithServer2At(const FullListener& full)
{
    Behaviour b1;
    b1.echo = true;
    server1 = std::make_unique<FakeServer>(b1);
    config.cli1port = server1->portText();
    config.cli2port = full.portText();
    Launch();
}

// Also takes the client's accepted line, so the next line a test reads comes after it. The checks
// do not stop the test, so callers still look at connected().
Client Splitter::Connect()
{
    Client client(srvport, Wait(Ms(10000)));
    EXPECT_TRUE(client.connected()) << "cannot connect to port " << srvport << "\n" << program.Transcript();
    if (client.connected()) {
        EXPECT_TRUE(program.ExpectLine(AcceptedLine(client.localPort())));
    }
    return client;
}

// Checks both signs of an ended session, the closed connection first and then the line.
void Splitter::ExpectEnded(Client& client)
{
    EXPECT_TRUE(client.WaitClosed()) << "the program kept the client connected";
    EXPECT_TRUE(program.ExpectLine(kErrorLine));
}

// Stands in for large contents in comparisons, so that a failure prints one short line instead of
// megabytes. The hash is 64-bit FNV-1a, whose products wrap on purpose; "" gives "0 bytes, fnv1a64
// cbf29ce484222325".
std::string Fingerprint(const std::string& bytes)
{
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
    char digest[17];
    snprintf(digest, sizeof(digest), "%016llx", (unsigned long long)h);
    return std::to_string(bytes.size()) + " bytes, fnv1a64 " + digest;
}

}  // namespace e2e
