// Scripted peers and the socket watch.
#include "peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// Takes an errno value or what SocketError returned; 0, meaning no error pending, counts as not
// gone.
bool Gone(int err) { return err == ECONNRESET || err == EPIPE || err == ECONNABORTED; }

// Reading SO_ERROR also clears it, so a second call for the same failure returns 0; keep the
// result if it is needed twice.
int SocketError(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

// With reset, a linger time of 0 makes close drop unsent data and send a reset. Without it the
// close is the ordinary one, though Linux still sends a reset if received bytes were left unread.
void CloseSocket(int fd, bool reset)
{
    if (reset) {
        linger l{};
        l.l_onoff = 1;
        l.l_linger = 0;
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    close(fd);
}

// Port in host byte order, of the far end when peer is true, else of this end; 0 when the socket
// has no such address, for instance once the connection is gone.
uint16_t PortOf(int fd, bool peer)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    int r = peer ? getpeername(fd, (sockaddr*)&a, &len) : getsockname(fd, (sockaddr*)&a, &len);
    return r == 0 ? ntohs(a.sin_port) : 0;
}

// Time-out for poll. The cast cuts fractions off, so 1 is added to avoid waking just too early and
// spinning: 2.6 ms ahead gives 3. A moment 5 ms past gives 0, and no moment at all gives -1, which
// waits without limit. The cap of 1000 only costs the caller an extra round.
int PollMs(Clock::time_point now, Clock::time_point wake)
{
    if (wake == Clock::time_point::max()) return -1;
    auto ms = std::chrono::duration_cast<Ms>(wake - now).count() + 1;
    return ms < 0 ? 0 : (int)std::min<long long>(ms, 1000);
}

// Bytes a rate allows by now, and when the next one is due otherwise.
size_t Allowed(size_t rate, size_t done, Clock::time_point since, Clock::time_point now, Clock::time_point* wake)
{
    if (rate == 0) return SIZE_MAX;
    // At 1000 bytes a second, half a second after since, 500 are due: with 300 done 200 are
    // allowed, with 500 done none.
    double due = std::chrono::duration<double>(now - since).count() * (double)rate;
    // The minimum of 1 covers a fraction: 300.4 due with 300 done would otherwise truncate to 0
    // and look like a refusal.
    if (due > (double)done) return std::max<size_t>(1, (size_t)due - done);
    *wake = std::min(*wake, now + Ms(2));
    return 0;
}

// Table addresses read like "0100007F:1F90", with the port in hexadecimal after the colon, here
// 8080.
uint16_t HexPort(const std::string& address)
{
    size_t colon = address.find(':');
    return colon == std::string::npos ? 0 : (uint16_t)std::stoul(address.substr(colon + 1), nullptr, 16);
}

// The queues' field, "tx:rx" in hexadecimal.
void HexQueues(const std::string& queues, size_t* tx, size_t* rx)
{
    size_t colon = queues.find(':');
    if (colon == std::string::npos) return;
    *tx = std::stoul(queues.substr(0, colon), nullptr, 16);
    *rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
}

size_t Unread(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? (size_t)n : 0;
}

}  // namespace

std::vector<TcpEntry> TcpTable()
{
    std::vector<TcpEntry> entries;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
        TcpEntry e{HexPort(local), HexPort(remote), state, inode};
        HexQueues(queues, &e.txQueue, &e.rxQueue);
        entries.push_back(e);
    }
    return entries;
}

// Counts sockets whose far end is remotePort. Listening ones (0A) are left out, and so are those
// with inode 0, which no descriptor holds any more, such as TIME_WAIT.
int HeldSocketsTo(uint16_t remotePort)
{
    int n = 0;
    for (const TcpEntry& e : TcpTable()) n += e.remote == remotePort && e.state != "0A" && e.inode != "0";
    return n;
}

KernelQueues QueuedTowards(uint16_t serverPort)
{
    KernelQueues k;
    for (const TcpEntry& e : TcpTable()) {
        if (e.remote == serverPort && e.inode != "0") k.unacknowledged += e.txQueue;
        if (e.local == serverPort && e.state != "0A") k.unread += e.rxQueue;
    }
    return k;
}

// ---- ScriptedServer

struct ScriptedServer::Conn {
    // -1 once closed; the Conn itself stays in conns_, so indexes and records remain valid.
    int fd = -1;
    ConnRecord rec;
    std::string queue;  // made, not yet taken by the kernel
    uint32_t seed = 0;
    Clock::time_point accepted;
    // Set by Read when the program ends its side; Loop queues the last words once this moment has
    // come.
    std::optional<Clock::time_point> lastWordsAt;
    bool closeWhenSent = false;
};

ScriptedServer::ScriptedServer()
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Hundreds of sessions connect at once; a full queue would delay them by seconds.
    if (bind(listener_, (sockaddr*)&a, sizeof(a)) != 0 || listen(listener_, SOMAXCONN) != 0)
        throw std::runtime_error("scripted server cannot listen");
    port_ = PortOf(listener_, false);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] { Loop(); });
}

ScriptedServer::~ScriptedServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    (void)!write(wake_[1], "", 1);
    // Loop may be inside a poll without time limit; the byte in the pipe ends it. Descriptors are
    // closed only after the join, since the thread still uses them until then.
    thread_.join();
    for (auto& c : conns_)
        if (c->fd >= 0) close(c->fd);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

// Accept takes plans in order, one per connection, so a plan must be queued before its connection
// is accepted. Connections beyond the plans get a default ServerPlan.
void ScriptedServer::Plan(ServerPlan plan)
{
    std::lock_guard<std::mutex> lock(mutex_);
    plans_.push_back(std::move(plan));
}

// Closed connections count too, as conns_ only grows.
size_t ScriptedServer::Connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.size();
}

std::optional<ConnRecord> ScriptedServer::Record(size_t conn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn >= conns_.size()) return std::nullopt;
    ConnRecord rec = conns_[conn]->rec;
    if (conns_[conn]->fd >= 0) rec.unread = Unread(conns_[conn]->fd);
    return rec;
}

size_t ScriptedServer::BytesIn(size_t conn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conn < conns_.size() ? conns_[conn]->rec.in.size() : 0;
}

// Settled means closed, or the program's end of stream was read. In the second case last words may
// still be waiting to go out. A connection that never comes runs into the time-out.
bool ScriptedServer::WaitSettled(size_t conn, Ms timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return conn < conns_.size() && (!conns_[conn]->rec.open || conns_[conn]->rec.sawEnd);
    });
}

// Each call steps the seed, so successive blocks differ yet can be reproduced from the first seed.
// Values are 128 to 255 while ScriptedClient sends 0 to 127, so a mixed recording can be split by
// direction.
std::string ScriptedServer::Output(Conn& c, size_t n)
{
    c.seed = c.seed * 1664525u + 1013904223u;
    return PatternBytes(n, c.seed, 128, 255);
}

bool ScriptedServer::WantsToRead(const Conn& c, Clock::time_point now, Clock::time_point* wake) const
{
    const ServerPlan& p = c.rec.plan;
    // After the end of stream poll would report the socket readable on every round, so it must not
    // be asked again.
    if (c.rec.sawEnd || c.rec.in.size() >= p.stallAfter) return false;
    // An answering server takes no new request until its previous answer has gone out.
    if (p.answer > 0 && !c.queue.empty()) return false;
    if (now < c.accepted + p.busy) {
        *wake = std::min(*wake, c.accepted + p.busy);
        return false;
    }
    // The rate counts from the end of the busy time, so no allowance builds up during it.
    return Allowed(p.readRate, c.rec.in.size(), c.accepted + p.busy, now, wake) > 0;
}

// The single thread that serves every connection. It holds the mutex except while in poll, and
// only it changes conns_, so the accessors can run during the wait.
void ScriptedServer::Loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        auto now = Clock::now();
        auto wake = Clock::time_point::max();
        // Slot 0 is the wake pipe and slot 1 the listener; polled[i] belongs to slot i + 2.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<Conn*> polled;
        for (auto& c : conns_) {
            if (c->fd < 0) continue;
            if (c->lastWordsAt) {
                if (now >= *c->lastWordsAt) {
                    c->queue += Output(*c, c->rec.plan.lastWords);
                    c->closeWhenSent = true;
                    c->lastWordsAt.reset();
                } else {
                    wake = std::min(wake, *c->lastWordsAt);
                }
            }
            // POLLOUT is asked for only with something queued, otherwise an idle socket would end
            // each poll at once.
            short events = c->queue.empty() ? 0 : POLLOUT;
            // Even unread, a reset shows as an error.
            if (WantsToRead(*c, now, &wake)) events |= POLLIN;
            fds.push_back({c->fd, events, 0});
            polled.push_back(c.get());
        }
        lock.unlock();
        poll(fds.data(), fds.size(), PollMs(now, wake));
        lock.lock();
        now = Clock::now();
        if (fds[0].revents) {
            char buf[64];
            while (read(wake_[0], buf, sizeof(buf)) > 0) {
            }
        }
        // May grow conns_, but the pointers in polled stay good because each Conn is allocated on
        // its own. New connections are first polled in the next round.
        if (fds[1].revents) Accept(now);
        for (size_t i = 0; i < polled.size(); i++) {
            // Passes whether reading was asked for, not whether bytes came, so Serve can tell a
            // hang-up on a connection whose reading is held back.
            Serve(*polled[i], fds[i + 2].revents, fds[i + 2].events & POLLIN, now);
        }
        changed_.notify_all();
    }
}

void ScriptedServer::Accept(Clock::time_point now)
{
    for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->accepted = now;
        c->seed = (uint32_t)conns_.size() * 2654435761u + port_;
        c->rec.programPort = PortOf(fd, true);
        c->rec.lastActivity = now;
        if (!plans_.empty()) {
            c->rec.plan = plans_.front();
            plans_.pop_front();
        }
        const ServerPlan& p = c->rec.plan;
        if (p.receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &p.receiveBuffer, sizeof(p.receiveBuffer));
        c->queue = Output(*c, p.greeting);
        if (p.endsAtOnce) shutdown(fd, SHUT_WR);
        c->rec.ended = p.endsAtOnce;
        if (p.quitAfter == 0) Quit(*c, p.quitByReset, now);
        conns_.push_back(std::move(c));
    }
}

void ScriptedServer::Serve(Conn& c, short revents, bool reading, Clock::time_point now)
{
    if (c.fd >= 0 && (revents & POLLOUT)) Write(c, now);
    if (c.fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (reading) {
        Read(c, now);
        return;
    }
    // Not reading now: only a reset, or both sides ended, can be seen.
    c.rec.sawReset = Gone(SocketError(c.fd));
    Close(c, false);
}

void ScriptedServer::Read(Conn& c, Clock::time_point now)
{
    const ServerPlan& p = c.rec.plan;
    auto unused = Clock::time_point::max();
    size_t n = std::min<size_t>(65536, Allowed(p.readRate, c.rec.in.size(), c.accepted + p.busy, now, &unused));
    n = std::min(n, std::min(p.stallAfter, p.quitAfter) - c.rec.in.size());
    char buf[65536];
    ssize_t r = recv(c.fd, buf, n, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r > 0) {
        if (p.countsOnly) {
            c.rec.counted += (size_t)r;
        } else {
            c.rec.in.append(buf, (size_t)r);
        }
        c.rec.lastActivity = now;
        if (!c.rec.ended && c.rec.in.size() >= p.endsAfter) {
            shutdown(c.fd, SHUT_WR);
            c.rec.ended = true;
        }
        if (p.answer > 0) c.queue += Output(c, p.answer);
        if (c.rec.in.size() >= p.quitAfter) Quit(c, p.quitByReset, now);
        return;
    }
    if (r == 0) {
        c.rec.sawEnd = true;
        if (p.lastWords > 0) {
            c.lastWordsAt = now + p.lastWordsAfter;
            return;
        }
        if (p.keepsOpen) return;
    }
    c.rec.sawReset = r < 0 && Gone(errno);
    c.rec.ended = r == 0;
    Close(c, false);
}

void ScriptedServer::Write(Conn& c, Clock::time_point now)
{
    ssize_t n = send(c.fd, c.queue.data(), c.queue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        c.rec.sawReset = Gone(errno);
        Close(c, false);
        return;
    }
    c.rec.out.append(c.queue, 0, (size_t)n);
    c.queue.erase(0, (size_t)n);
    c.rec.lastActivity = now;
    if (c.rec.out.size() >= c.rec.plan.quitAfterSent) {
        Quit(c, c.rec.plan.quitByReset, now);
    } else if (c.queue.empty() && c.closeWhenSent) {
        c.rec.ended = true;
        Close(c, false);
    }
}

void ScriptedServer::Quit(Conn& c, bool reset, Clock::time_point now)
{
    c.rec.ended = c.rec.ended || !reset;
    c.rec.quit = true;
    Close(c, reset);
    c.rec.lastActivity = now;
}

// What it never read is kept count of: the program saw it taken.
void ScriptedServer::Close(Conn& c, bool reset)
{
    c.rec.unread = Unread(c.fd);
    CloseSocket(c.fd, reset);
    c.fd = -1;
    c.rec.open = false;
}

// ---- ScriptedClient

ScriptedClient::ScriptedClient(uint16_t port, ClientPlan plan, uint32_t seed, Ms limit)
    : plan_(std::move(plan)), stream_(PatternBytes(plan_.bytes, seed, 0, 127)), limit_(limit)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return;
    }
    // Only now, so that the connect above blocks until it has succeeded or failed. After a failure
    // fd_ stays -1 and Run has nothing to do.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    localPort_ = PortOf(fd, false);
}

ScriptedClient::~ScriptedClient()
{
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void ScriptedClient::Start()
{
    thread_ = std::thread([this] { Run(); });
}

// The thread fills record_ without a lock, so it may be read only after the join.
ClientRecord ScriptedClient::Join()
{
    if (thread_.joinable()) thread_.join();
    return record_;
}

void ScriptedClient::Run()
{
    using End = ClientPlan::End;
    const auto start = Clock::now();
    const auto deadline = start + limit_;
    record_.lastActivity = start;
    auto nextPiece = start;
    size_t pieceLeft = plan_.piece ? plan_.piece : SIZE_MAX;
    bool ended = false;
    while (fd_ >= 0) {
        auto now = Clock::now();
        if (now >= deadline) {
            record_.timedOut = true;
            CloseSocket(fd_, true);
            fd_ = -1;
            break;
        }
        if (record_.sent.size() == stream_.size() && !ended) {
            ended = true;
            record_.lastActivity = now;
            if (plan_.end == End::HalfClose) shutdown(fd_, SHUT_WR);
            if (plan_.end == End::Close || plan_.end == End::Reset) {
                CloseSocket(fd_, plan_.end == End::Reset);
                fd_ = -1;
                break;
            }
        }
        auto wake = deadline;
        short events = 0;
        if (record_.sent.size() < stream_.size()) {
            if (now >= nextPiece) {
                events |= POLLOUT;
            } else {
                wake = std::min(wake, nextPiece);
            }
        }
        size_t allowed = 0;
        if (plan_.end == End::StopsReading) {
            events |= POLLRDHUP;
        } else {
            allowed = Allowed(plan_.readRate, record_.got.size(), start, now, &wake);
            if (allowed > 0) events |= POLLIN;
        }
        pollfd p{fd_, events, 0};
        if (poll(&p, 1, PollMs(now, wake)) <= 0) continue;
        now = Clock::now();
        if (p.revents & POLLOUT) {
            size_t n = std::min(stream_.size() - record_.sent.size(), pieceLeft);
            ssize_t r = send(fd_, stream_.data() + record_.sent.size(), std::min<size_t>(n, 65536),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                record_.sent.append(stream_, record_.sent.size(), (size_t)r);
                record_.lastActivity = now;
                if (plan_.piece && (pieceLeft -= (size_t)r) == 0) {
                    pieceLeft = plan_.piece;
                    nextPiece = now + plan_.gap;
                }
            } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
                record_.sawReset = Gone(errno);
                break;
            }
        }
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP))) continue;
        if (plan_.end == End::StopsReading) {
            record_.sawReset = Gone(SocketError(fd_));
            record_.orderlyEnd = !record_.sawReset;
            break;
        }
        // A hang-up shows even while the rate holds reading back.
        if (allowed == 0) {
            std::this_thread::sleep_for(Ms(2));
            continue;
        }
        char buf[65536];
        ssize_t r = recv(fd_, buf, std::min(sizeof(buf), allowed), MSG_DONTWAIT);
        if (r > 0) {
            record_.got.append(buf, (size_t)r);
            record_.lastActivity = now;
            if (record_.got.size() >= plan_.resetAfterGot) {
                CloseSocket(fd_, true);
                fd_ = -1;
                break;
            }
        } else if (r == 0) {
            record_.orderlyEnd = true;
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            record_.sawReset = Gone(errno);
            break;
        }
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// ---- SocketWatch

SocketWatch::SocketWatch(std::vector<uint16_t> ports) : ports_(std::move(ports))
{
    thread_ = std::thread([this] { Loop(); });
}

SocketWatch::~SocketWatch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Cuts the wait between two looks short.
    stopped_.notify_all();
    thread_.join();
}

void SocketWatch::Loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        lock.unlock();
        // A look counts from its start: a socket made while a long table is
        // read may be missing from it.
        auto now = Clock::now();
        std::vector<TcpEntry> table = TcpTable();
        lock.lock();
        looks_.push_back(now);
        for (const TcpEntry& e : table) {
            if (e.inode == "0" || e.state == "0A") continue;
            bool ours = std::find(ports_.begin(), ports_.end(), e.local) != ports_.end() ||
                        std::find(ports_.begin(), ports_.end(), e.remote) != ports_.end();
            if (!ours) continue;
            auto it = seen_.find(e.inode);
            if (it == seen_.end()) {
                seen_[e.inode] = Seen{e.local, e.remote, now, now};
            } else {
                it->second.last = now;
            }
        }
        stopped_.wait_for(lock, kPeriod, [&] { return stop_; });
    }
}

// The last look that found a socket with these ports open. Sockets first seen after by are
// ignored, so a later connection reusing the ports does not count. Nothing is returned for a
// socket that came and went between two looks.
std::optional<Clock::time_point> SocketWatch::LastHeld(uint16_t local, uint16_t remote, Clock::time_point by) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Clock::time_point> last;
    for (const auto& entry : seen_) {
        const Seen& s = entry.second;
        if (s.local == local && s.remote == remote && s.first <= by && (!last || s.last > *last)) last = s.last;
    }
    return last;
}

// The first look strictly later than t: with looks at 10, 20 and 30, 20 gives 30 and 30 gives
// nothing. After LastHeld it bounds the moment a socket went away.
std::optional<Clock::time_point> SocketWatch::LookAfter(Clock::time_point t) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::upper_bound(looks_.begin(), looks_.end(), t);
    if (it == looks_.end()) return std::nullopt;
    return *it;
}

// First and last sighting of each socket towards remote, not sorted by time; a socket seen in one
// look only has both equal.
std::vector<std::pair<Clock::time_point, Clock::time_point>> SocketWatch::Spans(uint16_t remote) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    for (const auto& entry : seen_) {
        if (entry.second.remote == remote) spans.push_back({entry.second.first, entry.second.last});
    }
    return spans;
}

}  // namespace e2e
