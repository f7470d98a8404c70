// The platform layer for Winsock 2.2.
// select's write set holds this many sockets, not Winsock's 64: it takes the
// hung-up sockets asked for room, which may be most of a busy server's.
#define FD_SETSIZE 1024

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

int netstartup(void)
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) != 0;
}

int netcleanup(void) { return WSACleanup() != 0; }

static int setnonblocking(SOCKET sock)
{
    u_long on = 1;
    return ioctlsocket(sock, FIONBIO, &on);
}

SOCKET netsocket(void)
{
    SOCKET sock = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock != INVALID_SOCKET && setnonblocking(sock) != 0) {
        closesocket(sock);
        return INVALID_SOCKET;
    }
    return sock;
}

SOCKET netaccept(SOCKET srv, struct sockaddr* peer, socklen_t* length)
{
    SOCKET sock = accept(srv, peer, length);
    if (sock == INVALID_SOCKET) return sock;
    if (setnonblocking(sock) != 0 || !SetHandleInformation((HANDLE)sock, HANDLE_FLAG_INHERIT, 0)) {
        int error = WSAGetLastError();
        closesocket(sock);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return sock;
}

int netclose(SOCKET sock) { return closesocket(sock); }

void netreset(SOCKET sock)
{
    struct linger abort = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, (const char*)&abort, sizeof(abort));
    closesocket(sock);
}

// Winsock calls a listener not connected; Linux shuts it down without complaint.
int netshutdown(SOCKET sock)
{
    if (shutdown(sock, SD_BOTH) == 0) return 0;
    if (WSAGetLastError() != WSAENOTCONN) return -1;
    BOOL listening = FALSE;
    int length = sizeof(listening);
    if (getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, (char*)&listening, &length) != 0) return -1;
    return listening ? 0 : -1;
}

int netshutdownsend(SOCKET sock) { return shutdown(sock, SD_SEND); }

// SO_REUSEADDR would let any other socket take the port over here; this
// keeps them all off it instead. Whether a restart binds over connections
// of an earlier run is then up to Windows.
int netsetportuse(SOCKET sock)
{
    BOOL on = TRUE;
    return setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&on, sizeof(on));
}

int netconnect(SOCKET sock, const struct sockaddr* address, int length)
{
    if (connect(sock, address, length) == 0) return 0;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 1 : -1;
}

static int socketerror(SOCKET sock)
{
    int error = 0;
    int size = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, (char*)&error, &size) != 0) return WSAGetLastError();
    return error;
}

// Windows may clear the error once it was read, as a wait may have done:
// a connect that failed has no peer either.
int netconnecterror(SOCKET sock)
{
    int error = socketerror(sock);
    if (error != 0) return error;
    struct sockaddr_in peer;
    int length = sizeof(peer);
    return getpeername(sock, (struct sockaddr*)&peer, &length) == 0 ? 0 : WSAGetLastError();
}

int netreseterror(int error) { return error == WSAECONNRESET || error == WSAECONNABORTED; }

void* netpages(size_t size, int populate)
{
    (void)populate;
    void* pages = VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (pages == NULL) logline("VirtualAlloc() failed.\n");
    return pages;
}

void netfreepages(void* pages, size_t size)
{
    (void)size;
    VirtualFree(pages, 0, MEM_RELEASE);
}

// No pipe here moves socket bytes: every direction takes the copy path.
int netpipe(int fds[2], int size)
{
    (void)fds;
    (void)size;
    return 1;
}

void netpipeclose(const int fds[2]) { (void)fds; }

int netsplice(int from, int to, int n)
{
    (void)from;
    (void)to;
    (void)n;
    return NET_REFUSED;
}

int nettee(int from, int to, int n) { return netsplice(from, to, n); }

int netpiperead(int fd, char* buf, int n)
{
    (void)buf;
    return netsplice(fd, fd, n);
}

long netunacked(SOCKET sock)
{
    (void)sock;
    return -1;
}

// A reset stays the connection's state here: a receive still reports it
// once the error was read. Only an error that ends a connection counts.
int netfailed(SOCKET sock)
{
    int error = socketerror(sock);
    return netreseterror(error) || error == WSAETIMEDOUT;
}

// Without it, each segment of a burst after the first would wait for the
// acknowledgement of the one before.
int netnodelay(SOCKET sock)
{
    BOOL on = TRUE;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, sizeof(on));
}

int netoobinline(SOCKET sock)
{
    BOOL on = TRUE;
    return setsockopt(sock, SOL_SOCKET, SO_OOBINLINE, (const char*)&on, sizeof(on));
}

// Winsock raises no signal on a closed connection.
int netsend(SOCKET sock, const char* data, int n)
{
    int r = send(sock, data, n, 0);
    if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? NET_AGAIN : -1;
    return r;
}

int netrecv(SOCKET sock, char* buf, int n)
{
    int r = recv(sock, buf, n, 0);
    if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? NET_AGAIN : -1;
    return r;
}

// Winsock has no receive that drops bytes: one large copy into scratch.
enum { SCRATCHSIZE = 1 << 20 };

int netdiscard(SOCKET sock, int max)
{
    static char scratch[SCRATCHSIZE];
    return netrecv(sock, scratch, max < SCRATCHSIZE ? max : SCRATCHSIZE);
}

// Set by the console's close when standard output was that console.
static volatile LONG outputgone;

// Standard output is written through at once, waiting as long as it takes,
// as it always was here: a wait of WSAPoll cannot watch a console or a pipe.
// The socket error is kept, as callers may still read it.
int netlogwrite(const char* data, int n)
{
    if (outputgone) return n;
    int error = WSAGetLastError();
    size_t written = fwrite(data, 1, (size_t)n, stdout);
    int flushed = fflush(stdout);
    WSASetLastError(error);
    return written == (size_t)n && flushed == 0 ? n : -1;
}

SOCKET netlogwaitable(void) { return INVALID_SOCKET; }

// Windows has no limit of descriptors that the process could run into.
void netraiselimit(void) {}

long netdescriptorlimit(void) { return -1; }

long netdescriptorsopen(void) { return 0; }

int netoutofdescriptors(void) { return 0; }

// wine fails the accept of a connection reset in the backlog as not connected,
// where Windows says reset; a client gone before the accept leaves nothing to take.
int neterr_connectiongone(void)
{
    int e = WSAGetLastError();
    return e == WSAECONNABORTED || e == WSAECONNRESET || e == WSAEINTR || e == WSAENOTCONN || e == WSAEWOULDBLOCK;
}

int neterr_wouldblock(void) { return WSAGetLastError() == WSAEWOULDBLOCK; }

long long monotonicms(void) { return (long long)GetTickCount64(); }

// Windows ends a closing console's process once its handler returns, or 5 s
// after the close in any case; the stop takes 3 s at most.
enum { CLOSEWAITMS = 5000 };

static void (*stophandler)(int);
// Set once the stop is done, for the console's close to return.
static HANDLE stopdone;

// The console's close is a stop that must be over before the handler
// returns. The lines after it are dropped: the console they were for is gone.
static BOOL WINAPI onconsoleevent(DWORD event)
{
    if (event != CTRL_CLOSE_EVENT) return FALSE;
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) outputgone = 1;
    stophandler(SIGTERM);
    WaitForSingleObject(stopdone, CLOSEWAITMS);
    return TRUE;
}

// The C library runs the handler on a thread of its own when Ctrl-C comes,
// and Windows the console's; a wait sees the request at the end of its
// slice. There is no SIGPIPE.
int netcatchsignals(void (*handler)(int))
{
    if (signal(SIGINT, handler) == SIG_ERR || signal(SIGTERM, handler) == SIG_ERR) {
        logline("signal() failed.\n");
        return 1;
    }
    // Without them a console's close ends the process at once, as Windows
    // does by default: there is no console left to tell it to.
    stophandler = handler;
    stopdone = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (stopdone != NULL) SetConsoleCtrlHandler(onconsoleevent, TRUE);
    return 0;
}

void netstopdone(void)
{
    if (stopdone != NULL) SetEvent(stopdone);
}

// ---- The wait. Winsock keeps no set of its own between waits: the watches
// are kept in a table here (w->index is each one's place) and the arrays
// for WSAPoll are built from it at each wait.
static struct {
    struct watch** watches;
    int count;
    int capacity;
    int room;            // of them, how many are asked for room
    WSAPOLLFD* fds;      // these, for each wait, as big as the table
    int* entry;          // the table's place of each of fds
    int* found;          // what a slice found of each watch's want
    int* aside;          // set aside for the rest of the wait
    int* asidelist;      // the places of those set aside, for select
    int asides;
    int cursor;          // where the next wait starts giving back, so none is passed over for long
} table;

// Room for one more watch; 0, or 1 with the failure printed.
static int Grow(void)
{
    if (table.count < table.capacity) return 0;
    int capacity = table.capacity > 0 ? 2 * table.capacity : 64;
    size_t n = (size_t)capacity;
    void* p;
    if ((p = realloc(table.watches, n * sizeof(*table.watches))) != NULL) table.watches = (struct watch**)p;
    if (p != NULL && (p = realloc(table.fds, n * sizeof(*table.fds))) != NULL) table.fds = (WSAPOLLFD*)p;
    if (p != NULL && (p = realloc(table.entry, n * sizeof(int))) != NULL) table.entry = (int*)p;
    if (p != NULL && (p = realloc(table.found, n * sizeof(int))) != NULL) table.found = (int*)p;
    if (p != NULL && (p = realloc(table.aside, n * sizeof(int))) != NULL) table.aside = (int*)p;
    if (p != NULL && (p = realloc(table.asidelist, n * sizeof(int))) != NULL) table.asidelist = (int*)p;
    if (p == NULL) {
        logline("realloc() failed.\n");
        return 1;
    }
    table.capacity = capacity;
    return 0;
}

// The socket and want are read from the watch at each wait: only its place
// and whether it asks for room are kept here.
int netwatch(struct watch* w, SOCKET sock, int want)
{
    if (want == 0) {
        netunwatch(w);
        return 0;
    }
    // Nothing to wait for: standard output, which is written through.
    if (sock == INVALID_SOCKET) return 0;
    if (w->index < 0) {
        if (Grow() != 0) return 1;
        w->index = table.count++;
        table.watches[w->index] = w;
    } else {
        table.room -= (w->want & WANTWRITE) != 0;
    }
    table.room += (want & WANTWRITE) != 0;
    return 0;
}

// The last watch takes its place.
void netunwatch(struct watch* w)
{
    int i = w->index;
    if (i < 0) return;
    table.room -= (w->want & WANTWRITE) != 0;
    struct watch* last = table.watches[--table.count];
    table.watches[i] = last;
    last->index = i;
    w->index = -1;
}

// Entries asked for room are looked at each slice of this, else of the
// longer one: a wait cannot tell a connect under way from a send waiting
// for room, and either may have news that WSAPoll does not report.
enum { WAITSLICEMS = 1000, ROOMSLICEMS = 100 };

// WSAPoll, not select: select lists a socket once per set it is in, and
// wine's server fails on a socket listed twice. A hang-up is readable (the
// receive reads the end) but no room: an entry asked only for room that
// WSAPoll reports hung up, as it then does at once whatever it was asked, is
// set aside for the rest of the wait. 1 ready, 0 not, -1 failed.
static int pollonce(int ms)
{
    ULONG count = 0;
    for (int i = 0; i < table.count; i++) {
        if (table.aside[i]) continue;
        const struct watch* w = table.watches[i];
        table.fds[count].fd = w->sock;
        table.fds[count].events = (SHORT)(((w->want & WANTREAD) ? POLLRDNORM : 0) | ((w->want & WANTWRITE) ? POLLWRNORM : 0));
        table.fds[count].revents = 0;
        table.entry[count++] = i;
    }
    if (WSAPoll(table.fds, count, ms) == SOCKET_ERROR) return -1;

    int any = 0;
    for (ULONG k = 0; k < count; k++) {
        int i = table.entry[k];
        SHORT got = table.fds[k].revents;
        if (got & POLLNVAL) return -1;
        int ready = 0;
        if (got & (POLLRDNORM | POLLHUP | POLLERR)) ready |= WANTREAD;
        if (got & (POLLWRNORM | POLLERR)) ready |= WANTWRITE;
        table.found[i] = ready & table.watches[i]->want;
        if ((got & POLLHUP) && table.found[i] == 0) {
            table.aside[i] = 1;
            table.asidelist[table.asides++] = i;
        }
        any |= table.found[i] != 0;
    }
    return any;
}

// Room at the entries set aside, by select's write set alone, so that each
// socket is listed once; FD_SETSIZE of them a select, the later ones looked
// at first at once, the first waiting ms only when those had none. 1 some,
// 0 none, -1 failed.
static int roomaside(int ms)
{
    static fd_set writable;
    int any = 0;
    if (table.asides == 0) return 0;
    for (int from = (table.asides - 1) / FD_SETSIZE * FD_SETSIZE; from >= 0; from -= FD_SETSIZE) {
        int to = from + FD_SETSIZE < table.asides ? from + FD_SETSIZE : table.asides;
        FD_ZERO(&writable);
        for (int k = from; k < to; k++) FD_SET(table.watches[table.asidelist[k]]->sock, &writable);
        int wait = from == 0 && !any ? ms : 0;
        struct timeval tv = {wait / 1000, (wait % 1000) * 1000};
        if (select(0, NULL, &writable, NULL, &tv) == SOCKET_ERROR) return -1;
        for (int k = from; k < to; k++) {
            int i = table.asidelist[k];
            if (FD_ISSET(table.watches[i]->sock, &writable)) {
                table.found[i] = WANTWRITE;
                any = 1;
            }
        }
    }
    return any;
}

// One slice: WSAPoll for the entries it can wait for, then a look at the
// room of those set aside; select alone when all are. 1, 0 or -1 as above.
static int waitslice(int ms)
{
    for (int i = 0; i < table.count; i++) table.found[i] = 0;
    if (table.count == 0) {
        // An empty set makes the poll fail: the slice is slept instead.
        Sleep((DWORD)ms);
        return 0;
    }
    if (table.asides == table.count) return roomaside(ms);
    int ready = pollonce(ms);
    if (ready < 0 || table.asides == 0) return ready;
    int room = roomaside(0);
    return room < 0 ? -1 : (ready | room);
}

// WSAPoll before Windows 10 2004 never reports a failed connect, and select
// would report it in a set of its own: an entry asked for room whose socket
// holds an error is ready for all it was asked, as a failed socket is.
// Looked at after every slice, whatever else was ready: a busy server's
// slices always find something, and a failed connect would wait for its
// bound. A look per entry asked for room, as the poll itself makes.
static int failedaskingroom(void)
{
    if (table.room == 0) return 0;
    int any = 0;
    for (int i = 0; i < table.count; i++) {
        const struct watch* w = table.watches[i];
        if ((w->want & WANTWRITE) && socketerror(w->sock) != 0) {
            table.found[i] = w->want;
            any = 1;
        }
    }
    return any;
}

// Up to max of the watches found ready, from where the last wait stopped,
// so that those beyond max come first at the next.
static int giveback(struct watch** ready, int max)
{
    int n = 0;
    int start = table.cursor < table.count ? table.cursor : 0;
    for (int k = 0; k < table.count && n < max; k++) {
        int i = (start + k) % table.count;
        if (table.found[i] == 0) continue;
        struct watch* w = table.watches[i];
        w->ready = table.found[i];
        ready[n++] = w;
        table.cursor = i + 1;
    }
    return n;
}

// A wait is made of slices, each of which looks at the sockets afresh: a
// wake-up the socket layer lost (wine's, say) then costs a slice, not a
// relay that never wakes. A stop request that came during a slice is seen
// at its end.
int netwait(struct watch** ready, int max, int ms, int stopends)
{
    for (int i = 0; i < table.count; i++) table.aside[i] = 0;
    table.asides = 0;
    long long start = monotonicms();
    int most = table.room > 0 ? ROOMSLICEMS : WAITSLICEMS;
    for (;;) {
        if (stopends && stoprequested()) return -1;
        long long slice = most;
        if (ms >= 0) {
            long long left = ms - (monotonicms() - start);
            if (left < slice) slice = left > 0 ? left : 0;
        }
        int r = waitslice((int)slice);
        if (r < 0) return -1;
        r |= failedaskingroom();
        if (r > 0) return giveback(ready, max);
        if (ms >= 0 && monotonicms() - start >= ms) return 0;
    }
}
