// The log's queue: lines wait for a standard output that takes nothing, in
// order and whole; those beyond the queue are dropped and counted, the count
// comes once the reader has taken what waited, and an output that fails is
// given up. Each case runs in a child process whose standard output is the
// output under test, which the child reads itself. Windows writes its lines
// through, so these run on POSIX systems only.
#include "net/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Table cases are named, and print, by their name.
template <typename Case>
std::string Named(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}
template <typename Case, typename = decltype(std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// A bound for anything that ends at once unless the log blocks.
const int kBoundMs = 10000;

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void WriteAll(int fd, const std::string& bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return;
        at += (size_t)n;
    }
}

// What fd gives until its end or the deadline.
std::string ReadToEnd(int fd, long long deadline)
{
    std::string got;
    char buf[4096];
    for (;;) {
        long long left = deadline - monotonicms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) return got;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) return got;
        if (n > 0) got.append(buf, (size_t)n);
    }
}

// Runs body in a child process group of its own and gives back what it
// returned; fails when the child did not end by itself within the bound (a
// log that blocks) or did not end by returning (a SIGPIPE, say).
::testing::AssertionResult InChild(const std::function<std::string()>& body, std::string* report)
{
    int back[2];
    if (pipe2(back, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "no pipe";
    pid_t pid = fork();
    if (pid < 0) {
        close(back[0]);
        close(back[1]);
        return ::testing::AssertionFailure() << "no child";
    }
    if (pid == 0) {
        setpgid(0, 0);
        close(back[0]);
        WriteAll(back[1], body());
        _exit(0);
    }
    setpgid(pid, pid);
    close(back[1]);
    long long deadline = monotonicms() + kBoundMs;
    *report = ReadToEnd(back[0], deadline);
    close(back[0]);
    bool ended = monotonicms() < deadline;
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ended) return ::testing::AssertionFailure() << "the child was still running, held up by the log";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "the child ended with status " << status;
    return ::testing::AssertionSuccess();
}

// ---- Outputs with little room, made standard output; each gives back the
// reader's end, non-blocking.

int PipeOutput()
{
    int p[2];
    if (pipe(p) != 0) return -1;
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    dup2(p[1], 1);
    close(p[1]);
    NonBlocking(p[0]);
    return p[0];
}

// Raw, so that line ends go through as they are.
int TerminalOutput()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios raw;
    if (slave < 0 || tcgetattr(slave, &raw) != 0) return -1;
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    dup2(slave, 1);
    close(slave);
    NonBlocking(master);
    return master;
}

int SocketOutput()
{
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return -1;
    int small = 4096;
    setsockopt(s[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    dup2(s[1], 1);
    close(s[1]);
    NonBlocking(s[0]);
    return s[0];
}

// Fills the pipe on standard output through a description of its own, so
// that it takes nothing more: the count.
size_t FillOutput()
{
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK);
    size_t filled = 0;
    while (fd >= 0 && write(fd, "f", 1) == 1) filled++;
    close(fd);
    return filled;
}

// ---- Reading it

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Reads piece by piece until what came ends with `until`, serving the log
// between pieces when serve; a reader that takes little at a time leaves
// little room.
std::string Read(int reader, const std::string& until, bool serve = true)
{
    std::string got;
    long long deadline = monotonicms() + kBoundMs / 2;
    struct watch in;
    watchinit(&in);
    waitfor(&in, reader, WANTREAD, &in);
    while (!EndsWith(got, until) && monotonicms() < deadline) {
        if (serve) logwait();
        struct watch* ready[2];
        int count = waitrun(ready, 2, deadline, 0);
        if (count < 0) break;
        bool readable = false;
        for (int i = 0; i < count; i++) {
            if (ready[i]->owner == nullptr && serve) logserve();
            readable = readable || ready[i] == &in;
        }
        if (!readable) continue;
        char piece[1000];
        ssize_t n = read(reader, piece, sizeof(piece));
        if (n == 0) break;
        if (n > 0) got.append(piece, (size_t)n);
    }
    waitdrop(&in);
    return got;
}

// What a wait that ends at once finds, once the log watched what it needs:
// standard output, with room, is ready if the log still waits for it.
int ReadyNow()
{
    logwait();
    struct watch* ready[2];
    return waitrun(ready, 2, monotonicms(), 0);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1)
        lines.push_back(text.substr(at, eol + 1 - at));
    if (at < text.size()) lines.push_back(text.substr(at));  // a cut line shows as one without its end
    return lines;
}

std::string Lost(size_t n) { return std::to_string(n) + " lines lost.\n"; }

// The report must hold the first lines made, whole and in order, then the
// count of the rest of total, then tail: how many were kept, or -1.
long Kept(const std::string& report, const std::function<std::string(int)>& made, int total,
          const std::vector<std::string>& tail)
{
    std::vector<std::string> lines = Lines(report);
    size_t kept = 0;
    while (kept < lines.size() && (int)kept < total && lines[kept] == made((int)kept)) kept++;
    std::vector<std::string> rest(lines.begin() + (long)kept, lines.end());
    std::vector<std::string> want = {Lost((size_t)total - kept)};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(rest, want) << "after " << kept << " lines kept";
    return rest == want ? (long)kept : -1;
}

// ---- A reader that stops reading

const int kLines = 3000;

// Of lengths that change from line to line, so that the queue's end falls
// inside lines.
std::string Numbered(int i) { return "line " + std::to_string(i) + " " + std::string(i * 37 % 151, 'x') + "\n"; }

struct OutputCase {
    const char* name;
    int (*make)();
};

class StalledOutput : public testing::TestWithParam<OutputCase> {};

// The first line goes out at once. Then nothing is read: the log keeps as
// many whole lines as it holds, drops the rest, and once the reader takes
// them the count comes before any later line.
TEST_P(StalledOutput, KeepsWholeLinesInOrderAndCountsTheRestBeforeLaterLines)
{
    std::string report;
    ASSERT_TRUE(InChild(
        [] {
            int reader = GetParam().make();
            logline("first\n");
            std::string got = Read(reader, "first\n", false);
            if (got != "first\n") return "the first line did not go out at once: \"" + got + "\"";
            for (int i = 0; i < kLines; i++) logline(Numbered(i).c_str());
            got = Read(reader, "lines lost.\n");
            logline("later\n");
            return got + Read(reader, "later\n");
        },
        &report));
    long kept = Kept(report, Numbered, kLines, {"later\n"});
    ASSERT_GE(kept, 0);
    size_t bytes = 0;
    for (int i = 0; i < kept; i++) bytes += Numbered(i).size();
    EXPECT_GE(bytes, (size_t)LOGQUEUESIZE - 200) << "the queue held less than it can";
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledOutput,
                         testing::Values(OutputCase{"Pipe", PipeOutput}, OutputCase{"Terminal", TerminalOutput},
                                         OutputCase{"Socket", SocketOutput}),
                         Named<OutputCase>);

// An output that takes nothing at all: the queue alone holds the lines.
struct SizeCase {
    const char* name;
    int size;   // of each line, its end included
    int lines;
    int kept;
};

class QueueSize : public testing::TestWithParam<SizeCase> {};

TEST_P(QueueSize, HoldsWholeLinesUpToItsSize)
{
    const SizeCase c = GetParam();
    auto made = [c](int i) { return std::string((size_t)c.size - 1, (char)('a' + i % 26)) + "\n"; };
    std::string report;
    ASSERT_TRUE(InChild(
        [&] {
            int reader = PipeOutput();
            size_t filled = FillOutput();
            for (int i = 0; i < c.lines; i++) logline(made(i).c_str());
            std::string got = Read(reader, "lines lost.\n");
            logline("later\n");
            got += Read(reader, "later\n");
            if (got.compare(0, filled, std::string(filled, 'f')) != 0) return std::string("the filler was not first");
            return got.substr(filled);
        },
        &report));
    EXPECT_EQ(Kept(report, made, c.lines, {"later\n"}), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Sizes, QueueSize,
                         testing::Values(SizeCase{"LinesThatFillItExactly", 1024, 80, 64},
                                         SizeCase{"LinesThatLeaveLessThanOneMore", 1000, 80, 65},
                                         SizeCase{"ALineAsLongAsTheQueue", LOGQUEUESIZE, 2, 1},
                                         SizeCase{"ALineLongerThanTheQueue", LOGQUEUESIZE + 1, 1, 0}),
                         Named<SizeCase>);

// ---- An output that fails

struct FailureCase {
    const char* name;
    void (*fail)();
};

void ReaderGone() { close(PipeOutput()); }

void ReaderGoneWhileLinesWait()
{
    int reader = PipeOutput();
    for (int i = 0; i < kLines; i++) logline(Numbered(i).c_str());
    close(reader);
}

void FullDevice() { dup2(open("/dev/full", O_WRONLY), 1); }

void Closed() { close(1); }

class FailedOutput : public testing::TestWithParam<FailureCase> {};

// The lines are dropped without a signal ending the process, and standard
// output leaves the wait, where it would be found ready forever.
TEST_P(FailedOutput, DropsTheLinesAndLeavesTheWait)
{
    std::string report;
    ASSERT_TRUE(InChild(
        [] {
            // As the program starts: a reader that has gone raises no signal.
            setupsignals();
            GetParam().fail();
            logline("one\n");
            logprintf("%s\n", "two");
            return "ready in the wait: " + std::to_string(ReadyNow());
        },
        &report));
    EXPECT_EQ(report, "ready in the wait: 0");
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedOutput,
                         testing::Values(FailureCase{"ReaderGone", ReaderGone},
                                         FailureCase{"ReaderGoneWhileLinesWait", ReaderGoneWhileLinesWait},
                                         FailureCase{"FullDevice", FullDevice}, FailureCase{"Closed", Closed}),
                         Named<FailureCase>);

// ---- The end of the process

// A reader that comes back while the log finishes gets all that waited,
// the count of the lines lost last.
TEST(LogFinish, GivesAReaderThatComesBackWhatWaited)
{
    std::string report;
    ASSERT_TRUE(InChild(
        [] {
            int reader = PipeOutput();
            for (int i = 0; i < kLines; i++) logline(Numbered(i).c_str());
            int back[2];
            if (pipe(back) != 0) return std::string("no pipe");
            pid_t late = fork();
            if (late == 0) {
                close(1);
                close(back[0]);
                usleep(100 * 1000);
                WriteAll(back[1], ReadToEnd(reader, monotonicms() + kBoundMs / 2));
                _exit(0);
            }
            close(reader);
            close(back[1]);
            logfinish();
            // The reader sees the end once standard output is closed.
            close(1);
            std::string got = ReadToEnd(back[0], monotonicms() + kBoundMs / 2);
            waitpid(late, nullptr, 0);
            return got;
        },
        &report));
    EXPECT_GE(Kept(report, Numbered, kLines, {}), 0);
}

// One that never comes back costs the bound, and what waited is dropped.
TEST(LogFinish, GivesUpOnAReaderThatNeverComesBack)
{
    std::string report;
    ASSERT_TRUE(InChild(
        [] {
            int reader = PipeOutput();
            for (int i = 0; i < kLines; i++) logline(Numbered(i).c_str());
            logfinish();
            int ready = ReadyNow();
            close(reader);
            return "ready in the wait: " + std::to_string(ready);
        },
        &report));
    EXPECT_EQ(report, "ready in the wait: 0");
}

}  // namespace
