// MPTCP data over lo: 1 MiB echoed through an MPTCP pair with DSS
// checksums off and on, a plain TCP client echoed through the MPTCP
// listener, 256 KiB echoed over ::1, a close with unread data answered by MP_FASTCLOSE, and a
// socket disconnected by connect(AF_UNSPEC) that connects again.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include "../../../../../include/uapi/sockios.h"

// Runs each scenario as a listener and a client on loopback, on a port of its own. echo() forks a
// child that sends the bytes back, while fastclose() and reconnect() hold both ends in one
// process. The helpers report through fail(), which raises failures, and main turns that into the
// exit status. Checksum mode and address family are set globally before the sockets that use them
// are opened. The counters are system-wide totals, so the order of the scenarios matters.
#define IPPROTO_MPTCP 262
#define IFF_UP 0x1
#define CHUNK 16384
#define TOTAL (1 << 20)

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
// 16 + 2 + 14 bytes; the ioctls in lo_up() exchange a record of this size.
_Static_assert(sizeof(struct ifreq_flags) == 32, "ifreq");

static int failures;

static void fail(const char *what, long v)
{
	printf("mptcp: FAILED %s %ld\n", what, v);
	failures++;
}

static void lo_up(void)
{
	struct ifreq_flags ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	// Added to the flags just read, so the interface keeps the rest.
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		fail("lo up", r);
	close(fd);
}

static void set_checksum(int on)
{
	int fd = (int)syscall(5, "/proc/sys/net/mptcp/checksum_enabled", 1, 0);
	if (fd < 0) {
		fail("checksum_enabled open", fd);
		return;
	}
	long r = write(fd, on ? "1\n" : "0\n", 2);
	if (r != 2)
		fail("checksum_enabled write", r);
	close(fd);
}

static struct sockaddr_in loopback(int port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sin;
}

// The family the next listener and client use: 127.0.0.1 or ::1.
static int g_family = AF_INET;

// Fills the address for g_family and returns the length that goes with it, which bind() and
// connect() need. Callers have a union of the same shape and pass it through a void pointer.
static socklen_t loopback_any(int port, union {
	struct sockaddr_in v4;
	struct sockaddr_in6 v6;
} *a)
{
	memset(a, 0, sizeof(*a));
	if (g_family == AF_INET) {
		a->v4 = loopback(port);
		return sizeof(a->v4);
	}
	a->v6.sin6_family = AF_INET6;
	a->v6.sin6_port = htons(port);
	// ::1 is fifteen zero bytes, left by the memset, and a final 1.
	a->v6.sin6_addr.s6_addr[15] = 1;
	return sizeof(a->v6);
}

// Returns a listening descriptor, or a negative value after reporting the error itself, so callers
// just stop.
static int listener(int port)
{
	union {
		struct sockaddr_in v4;
		struct sockaddr_in6 v6;
	} a;
	socklen_t alen = loopback_any(port, (void *)&a);
	int l = socket(g_family, SOCK_STREAM, IPPROTO_MPTCP);
	if (l < 0) {
		fail("listener socket", l);
		return l;
	}
	long r = bind(l, (struct sockaddr *)&a, alen);
	if (!r)
		r = listen(l, 4);
	if (r) {
		fail("bind/listen", r);
		close(l);
		return -1;
	}
	return l;
}

// protocol chooses the client's kind: IPPROTO_MPTCP, or 0 for plain TCP. Errors are reported here,
// as in listener().
static int client(int port, int protocol)
{
	union {
		struct sockaddr_in v4;
		struct sockaddr_in6 v6;
	} a;
	socklen_t alen = loopback_any(port, (void *)&a);
	int c = socket(g_family, SOCK_STREAM, protocol);
	if (c < 0) {
		fail("client socket", c);
		return c;
	}
	long r = connect(c, (struct sockaddr *)&a, alen);
	if (r) {
		fail("connect", r);
		close(c);
		return -1;
	}
	return c;
}

// Returns 0 only when all len bytes have arrived; an end of stream before that counts as -1.
static int read_full(int fd, char *buf, long len)
{
	long got = 0;
	while (got < len) {
		long n = read(fd, buf + got, len - got);
		if (n <= 0)
			return n < 0 ? (int)n : -1;
		got += n;
	}
	return 0;
}

// A stream write may take only part of the data, so the rest is offered again until it is all
// accepted.
static int write_full(int fd, const char *buf, long len)
{
	long done = 0;
	while (done < len) {
		long n = write(fd, buf + done, len - done);
		if (n <= 0)
			return n < 0 ? (int)n : -1;
		done += n;
	}
	return 0;
}

// The child: echoes everything back until the peer's end of stream.
static void echo_child(int l)
{
	static char buf[CHUNK];
	int a = accept(l, 0, 0);
	// System call 1 ends the child. The statuses 2 for accept and 3 for a failed write reach
	// echo() through waitpid().
	if (a < 0)
		syscall(1, 2);
	for (;;) {
		long n = read(a, buf, sizeof(buf));
		if (n <= 0)
			break;
		if (write_full(a, buf, n))
			syscall(1, 3);
	}
	close(a);
	syscall(1, 0);
}

// Shared by the scenarios: fastclose() sends whatever echo() last left in out.
static char out[CHUNK], in[CHUNK];

// total bytes of a position-dependent pattern sent in chunks, each read back before the next.
static int echo(int port, int protocol, long total)
{
	// Listening starts before the fork, so the child inherits the socket and the client can't
	// arrive too early.
	int l = listener(port);
	if (l < 0)
		return -1;
	int pid = fork();
	if (pid == 0)
		echo_child(l);
	int c = client(port, protocol);
	int bad = c < 0;
	// Full chunks are sent each time, so total should be a multiple of CHUNK: 65536 makes 4 rounds
	// and 1 MiB makes 64.
	for (long off = 0; !bad && off < total; off += CHUNK) {
		// The shifted term tells blocks apart: times 7 alone repeats every 256 bytes. Position 0
		// gives 0, while position 512 gives 3584 + 1, whose low byte is 1. A lost or misplaced
		// block therefore shows up in the memcmp.
		for (int i = 0; i < CHUNK; i++)
			out[i] = (char)((off + i) * 7 + ((off + i) >> 9));
		if (write_full(c, out, CHUNK) || read_full(c, in, CHUNK) || memcmp(in, out, CHUNK)) {
			fail("echo at", off);
			bad = 1;
		}
	}
	if (c >= 0) {
		// The DATA_FIN: the child sees the end of stream, closes, and so do we.
		shutdown(c, 1);
		long n = read(c, in, 1);
		if (n != 0 && !bad)
			fail("end of stream", n), bad = 1;
		close(c);
	}
	// Starts at -1, so a waitpid() that fails counts as a failed child.
	int status = -1;
	waitpid(pid, &status, 0);
	if (status != 0 && !bad)
		fail("echo child", status), bad = 1;
	close(l);
	return bad ? -1 : 0;
}

static char netstat[65536];

static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!memcmp(hay, needle, n))
			return hay;
	return 0;
}

// Reads the file anew on each call, then walks the names and values lines in step. Returns -1 if
// either line or the name is missing.
static long counter(const char *name)
{
	int fd = (int)syscall(5, "/proc/net/netstat", 0, 0);
	long got = 0, n = fd;
	while (fd >= 0 && got < (long)sizeof(netstat) - 1 && (n = read(fd, netstat + got, sizeof(netstat) - 1 - got)) > 0)
		got += n;
	netstat[got] = 0;
	if (fd >= 0)
		close(fd);
	char *hdr = find(netstat, "MPTcpExt:");
	if (!hdr)
		return -1;
	char *vals = find(hdr + 1, "MPTcpExt:");
	if (!vals)
		return -1;
	char *h = hdr + 9, *v = vals + 9;
	size_t len = strlen(name);
	while (*h && *h != '\n') {
		while (*h == ' ')
			h++;
		while (*v == ' ')
			v++;
		char *end = h;
		while (*end && *end != ' ' && *end != '\n')
			end++;
		long val = 0;
		while (*v >= '0' && *v <= '9')
			val = val * 10 + (*v++ - '0');
		if ((size_t)(end - h) == len && !memcmp(h, name, len))
			return val;
		h = end;
	}
	return -1;
}

static void pause_ms(long ms)
{
	// Split into seconds and a remainder, as the nanoseconds must stay under one second.
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	clock_nanosleep(1, 0, &ts, 0);
}

// The accepted side closes with the client's bytes unread: both ends count the fast close.
static int fastclose(int port)
{
	int l = listener(port);
	if (l < 0)
		return -1;
	int c = client(port, IPPROTO_MPTCP);
	int a = accept(l, 0, 0);
	int bad = c < 0 || a < 0;
	if (!bad && write_full(c, out, 1000))
		fail("fastclose write", 0), bad = 1;
	// The bytes reach the accepted connection before it closes.
	for (int i = 0; !bad && i < 50; i++) {
		int q = -1;
		// Polled until all 1000 bytes are waiting unread, for at most 50 pauses of 10 ms.
		ioctl(a, 0x4004667f, &q);
		if (q == 1000)
			break;
		pause_ms(10);
	}
	if (a >= 0)
		close(a);
	// Gives the fast close time to reach the client before the counters are read.
	pause_ms(100);
	long tx = counter("MPFastcloseTx"), rx = counter("MPFastcloseRx");
	// Exactly 1 each, counted since boot: a fast close in an earlier scenario would break this.
	if (tx != 1 || rx != 1)
		printf("mptcp: FAILED fastclose tx %ld rx %ld\n", tx, rx), bad = 1, failures++;
	long n = c >= 0 ? read(c, in, 1) : 0;
	// -104 is ECONNRESET: the client sees a reset, not an orderly end of stream.
	if (!bad && n != -104)
		fail("fastclose read", n), bad = 1;
	if (c >= 0)
		close(c);
	close(l);
	return bad ? -1 : 0;
}

// connect(AF_UNSPEC) ends the connection; the same socket then connects again and carries data.
static int reconnect(int port)
{
	int l = listener(port);
	if (l < 0)
		return -1;
	int c = client(port, IPPROTO_MPTCP);
	int a1 = accept(l, 0, 0);
	int bad = c < 0 || a1 < 0;
	struct sockaddr unspec;
	// AF_UNSPEC is 0, so the zeroed address already carries it.
	memset(&unspec, 0, sizeof(unspec));
	long r = bad ? 0 : connect(c, &unspec, sizeof(unspec));
	if (r)
		fail("disconnect", r), bad = 1;
	// This address is IPv4 whatever g_family says, so main sets the family back to AF_INET before
	// calling.
	struct sockaddr_in sin = loopback(port);
	r = bad ? 0 : connect(c, (struct sockaddr *)&sin, sizeof(sin));
	if (r)
		fail("second connect", r), bad = 1;
	// The first accepted socket is still open; the second connection arrives as a new one on the
	// same listener.
	int a2 = bad ? -1 : accept(l, 0, 0);
	if (!bad && a2 < 0)
		fail("second accept", a2), bad = 1;
	if (!bad && (write_full(c, "again", 5) || read_full(a2, in, 5) || memcmp(in, "again", 5)))
		fail("second data", 0), bad = 1;
	if (c >= 0)
		close(c);
	if (a1 >= 0)
		close(a1);
	if (a2 >= 0)
		close(a2);
	close(l);
	return bad ? -1 : 0;
}

int main(void)
{
	lo_up();
	int ok = 1;
	// Ports 6300 and 6301, one for each checksum mode.
	for (int csum = 0; csum < 2; csum++) {
		set_checksum(csum);
		if (echo(6300 + csum, IPPROTO_MPTCP, TOTAL))
			ok = 0;
		else
			printf("mptcp: checksum_enabled %d echo ok\n", csum);
	}
	set_checksum(0);
	// The stream went through mappings all along: nothing fell back or failed its checksum.
	const char *quiet[] = {"DataCsumErr", "DSSCorruptionFallback", "DSSCorruptionReset", "InfiniteMapRx",
			       "DSSNoMatchTCP", "DSSNotMatching", "MPCapableFallbackACK"};
	for (unsigned i = 0; i < sizeof(quiet) / sizeof(quiet[0]); i++) {
		// A missing counter gives -1 and fails here too, so a misspelt name can't pass as quiet.
		long v = counter(quiet[i]);
		if (v != 0)
			printf("mptcp: FAILED %s %ld\n", quiet[i], v), ok = 0, failures++;
	}
	if (ok)
		printf("mptcp: echo %d ok\n", TOTAL);
	if (!echo(6310, 0, 65536))
		printf("mptcp: fallback echo ok\n");
	g_family = AF_INET6;
	if (!echo(6340, IPPROTO_MPTCP, 262144))
		printf("mptcp: ipv6 echo ok\n");
	g_family = AF_INET;
	if (!fastclose(6320))
		printf("mptcp: fastclose ok\n");
	if (!reconnect(6330))
		printf("mptcp: reconnect ok\n");
	return failures != 0;
}
