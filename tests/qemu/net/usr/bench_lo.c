// Timing program of the socket paths over lo, run from a network test's
// RAM disk under -icount shift=0, where guest time counts instructions: at
// the 400 MHz time base one tick is 2.5 instructions. Each case stamps the
// time base around its rounds (warmed up first), so the figure is what one
// round costs the kernel from the system calls down, this program's few
// instructions around them included:
//   stream: 16 MiB written in 64 KiB pieces to a reading child, until the
//           child's one-byte answer is back (TCP over IPv4 and IPv6, and a
//           pipe and an AF_UNIX stream pair beside them);
//   connect: socket, connect, accept and both closes of one connection;
//   udp: one 1 KiB datagram sent from one socket and read by another;
//   ping: one 56-byte echo through a ping socket and its reply read back.
// A case named on the command line runs alone ("tcp4", "udp6", ...). Each
// timed span begins and ends with a getppid call, a mark a profile of the
// run can find (scripts/guest-profile.py); the figures are printed, never
// checked.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../include/uapi/sockios.h"

#define IFF_UP 0x1
#define SOL_SOCKET 1
#define SO_REUSEADDR 2
#define NR_PIPE2 317
#define STREAM_BYTES (16u << 20)
#define PIECE (64u << 10)
#define CONNECT_ROUNDS 200
#define DGRAM_ROUNDS 1000
#define DGRAM_BYTES 1024
#define PING_BYTES 56
#define PORT 7100

static unsigned char piece[PIECE];
static int failures;

static void fail(const char *what, long v)
{
	printf("bench lo: FAILED %s %ld\n", what, v);
	failures++;
}

static unsigned int tb_now(void)
{
	unsigned int tb;
	__asm__ volatile("mfspr %0, 268" : "=r"(tb));
	return tb;
}

// The start of a timed span: the mark, then the stamp.
static unsigned int span_open(void)
{
	getppid();
	return tb_now();
}

// Time-base ticks since the start, then the mark that closes the span.
static unsigned int span_close(unsigned int start)
{
	unsigned int ticks = tb_now() - start;
	getppid();
	return ticks;
}

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
_Static_assert(sizeof(struct ifreq_flags) == 32, "ifreq");

static void lo_up(void)
{
	struct ifreq_flags ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		fail("lo up", r);
	close(fd);
}

// The loopback address of a family with a port, and its length.
union lo_addr {
	struct sockaddr sa;
	struct sockaddr_in v4;
	struct sockaddr_in6 v6;
};

static socklen_t lo_addr(union lo_addr *a, int family, int port)
{
	memset(a, 0, sizeof(*a));
	if (family == AF_INET6) {
		a->v6.sin6_family = AF_INET6;
		a->v6.sin6_port = htons(port);
		a->v6.sin6_addr.s6_addr[15] = 1;
		return sizeof(a->v6);
	}
	a->v4.sin_family = AF_INET;
	a->v4.sin_port = htons(port);
	a->v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sizeof(a->v4);
}

// A listening TCP socket on the family's loopback address, or -1.
static int tcp_listener(int family, int port)
{
	union lo_addr a;
	socklen_t len = lo_addr(&a, family, port);
	int one = 1;
	int fd = socket(family, SOCK_STREAM, 0);
	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) || bind(fd, &a.sa, len) ||
	    listen(fd, 16)) {
		fail("listener", fd);
		return -1;
	}
	return fd;
}

// Instructions per unit of ticks over count units, with two decimals.
static void print_per(const char *what, unsigned int count, const char *unit, unsigned int ticks)
{
	// 32-bit arithmetic (the runtime has no 64-bit division): 250 hundredths a tick.
	unsigned int hundredths = ticks * 25 / (count / 10);
	printf("bench lo: %s: %u %ss, %u timebase ticks, %u.%02u instructions a %s\n", what, count, unit, ticks,
	       hundredths / 100, hundredths % 100, unit);
}

static void print_round(const char *what, unsigned int rounds, unsigned int ticks)
{
	printf("bench lo: %s: %u rounds, %u instructions a round\n", what, rounds,
	       ticks * 5 / 2 / rounds);
}

// Reads exactly len bytes, or fails.
static int read_all(int fd, unsigned char *buf, unsigned int len, unsigned int room)
{
	while (len) {
		long got = read(fd, buf, len < room ? len : room);
		if (got <= 0)
			return -1;
		len -= (unsigned int)got;
	}
	return 0;
}

static int write_all(int fd, const unsigned char *buf, unsigned int len)
{
	while (len) {
		long put = write(fd, buf, len);
		if (put <= 0)
			return -1;
		buf += put;
		len -= (unsigned int)put;
	}
	return 0;
}

// 16 MiB from out to a child reading in, the child's byte back on back.
static void stream_over(const char *what, int out, int in, int back_in, int back_out)
{
	pid_t child = fork();
	if (child == 0) {
		static unsigned char sink[PIECE];
		unsigned char done = 1;
		int ok = !read_all(in, sink, STREAM_BYTES, PIECE) && write(back_out, &done, 1) == 1;
		exit(ok ? 0 : 1);
	}
	if (child < 0) {
		fail("fork", child);
		return;
	}
	unsigned char answer = 0;
	unsigned int start = span_open();
	int ok = 1;
	for (unsigned int sent = 0; ok && sent < STREAM_BYTES; sent += PIECE)
		ok = !write_all(out, piece, PIECE);
	ok = ok && read(back_in, &answer, 1) == 1;
	unsigned int ticks = span_close(start);
	int status = -1;
	waitpid(child, &status, 0);
	if (!ok || answer != 1 || status != 0)
		fail(what, status);
	else
		print_per(what, STREAM_BYTES, "byte", ticks);
}

// A connected TCP pair over the family's loopback: the client in fds[0], the accepted end in fds[1].
static int tcp_pair(int family, int port, int fds[2])
{
	union lo_addr a;
	socklen_t len = lo_addr(&a, family, port);
	int l = tcp_listener(family, port);
	if (l < 0)
		return -1;
	fds[0] = socket(family, SOCK_STREAM, 0);
	long r = connect(fds[0], &a.sa, len);
	fds[1] = r ? -1 : accept(l, 0, 0);
	close(l);
	if (fds[1] < 0) {
		fail("tcp pair", r ? r : fds[1]);
		return -1;
	}
	return 0;
}

static void bench_tcp_stream(const char *what, int family)
{
	int fds[2];
	if (tcp_pair(family, PORT, fds))
		return;
	stream_over(what, fds[0], fds[1], fds[0], fds[1]);
	close(fds[0]);
	close(fds[1]);
}

static void bench_pipe_stream(void)
{
	int data[2], back[2];
	if (syscall(NR_PIPE2, data, 0) || syscall(NR_PIPE2, back, 0)) {
		fail("pipe", 0);
		return;
	}
	stream_over("pipe stream", data[1], data[0], back[0], back[1]);
	close(data[0]), close(data[1]), close(back[0]), close(back[1]);
}

static void bench_unix_stream(void)
{
	int fds[2];
	long r = socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	if (r) {
		fail("socketpair", r);
		return;
	}
	stream_over("unix stream", fds[0], fds[1], fds[0], fds[1]);
	close(fds[0]);
	close(fds[1]);
}

// One connection made, accepted and closed from both ends; 0 or the failing step's result.
static long connect_round(int family, int l, const union lo_addr *a, socklen_t len)
{
	int c = socket(family, SOCK_STREAM, 0);
	if (c < 0)
		return c;
	long r = connect(c, &a->sa, len);
	int s = r ? -1 : accept(l, 0, 0);
	close(c);
	if (s < 0)
		return r ? r : s;
	close(s);
	return 0;
}

static void bench_connect(const char *what, int family)
{
	union lo_addr a;
	socklen_t len = lo_addr(&a, family, PORT + 1);
	int l = tcp_listener(family, PORT + 1);
	if (l < 0)
		return;
	long r = 0;
	for (int i = 0; !r && i < CONNECT_ROUNDS / 10; i++)
		r = connect_round(family, l, &a, len);
	unsigned int start = span_open();
	for (int i = 0; !r && i < CONNECT_ROUNDS; i++)
		r = connect_round(family, l, &a, len);
	unsigned int ticks = span_close(start);
	close(l);
	if (r)
		fail(what, r);
	else
		print_round(what, CONNECT_ROUNDS, ticks);
}

// A socket of type and protocol bound to the family's loopback address and port, or -1.
static int bound_socket(int family, int type, int protocol, int port)
{
	union lo_addr a;
	socklen_t len = lo_addr(&a, family, port);
	int fd = socket(family, type, protocol);
	if (fd < 0 || bind(fd, &a.sa, len)) {
		fail("bound socket", fd);
		return -1;
	}
	return fd;
}

static void bench_udp(const char *what, int family)
{
	union lo_addr to;
	socklen_t len = lo_addr(&to, family, PORT + 2);
	int rx = bound_socket(family, SOCK_DGRAM, 0, PORT + 2);
	int tx = bound_socket(family, SOCK_DGRAM, 0, PORT + 3);
	if (rx < 0 || tx < 0)
		return;
	static unsigned char got[DGRAM_BYTES];
	long r = DGRAM_BYTES;
	unsigned int start = 0;
	for (int i = 0; r == DGRAM_BYTES && i < DGRAM_ROUNDS + DGRAM_ROUNDS / 10; i++) {
		if (i == DGRAM_ROUNDS / 10)
			start = span_open();
		r = sendto(tx, piece, DGRAM_BYTES, 0, &to.sa, len);
		if (r == DGRAM_BYTES)
			r = recv(rx, got, sizeof(got), 0);
	}
	unsigned int ticks = span_close(start);
	close(rx);
	close(tx);
	if (r != DGRAM_BYTES)
		fail(what, r);
	else
		print_round(what, DGRAM_ROUNDS, ticks);
}

static void bench_ping(const char *what, int family)
{
	union lo_addr to;
	socklen_t len = lo_addr(&to, family, 0);
	int fd = socket(family, SOCK_DGRAM, family == AF_INET6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
	if (fd < 0) {
		fail(what, fd);
		return;
	}
	// An echo request: the kernel fills in the identifier and the sum.
	unsigned char echo[8 + PING_BYTES], reply[8 + PING_BYTES + 64];
	memset(echo, 0x5a, sizeof(echo));
	echo[0] = family == AF_INET6 ? 128 : 8;
	echo[1] = 0;
	long r = sizeof(echo);
	unsigned int start = 0;
	for (int i = 0; r == (long)sizeof(echo) && i < DGRAM_ROUNDS + DGRAM_ROUNDS / 10; i++) {
		if (i == DGRAM_ROUNDS / 10)
			start = span_open();
		echo[6] = (unsigned char)(i >> 8), echo[7] = (unsigned char)i;
		r = sendto(fd, echo, sizeof(echo), 0, &to.sa, len);
		if (r == (long)sizeof(echo))
			r = recv(fd, reply, sizeof(reply), 0);
	}
	unsigned int ticks = span_close(start);
	close(fd);
	if (r != (long)sizeof(echo))
		fail(what, r);
	else
		print_round(what, DGRAM_ROUNDS, ticks);
}

static const struct {
	const char *name;
	const char *what;
	void (*run)(const char *what, int family);
	int family;
} cases[] = {
	{"tcp4", "tcp stream ipv4", bench_tcp_stream, AF_INET},
	{"tcp6", "tcp stream ipv6", bench_tcp_stream, AF_INET6},
	{"connect4", "tcp connect+accept+close ipv4", bench_connect, AF_INET},
	{"connect6", "tcp connect+accept+close ipv6", bench_connect, AF_INET6},
	{"udp4", "udp 1024-byte datagram ipv4", bench_udp, AF_INET},
	{"udp6", "udp 1024-byte datagram ipv6", bench_udp, AF_INET6},
	{"ping4", "ping ipv4", bench_ping, AF_INET},
	{"ping6", "ping ipv6", bench_ping, AF_INET6},
};

int main(int argc, char **argv)
{
	lo_up();
	long r = file_put("/proc/sys/net/ipv4/ping_group_range", "0 4294967294");
	if (r <= 0)
		fail("ping_group_range", r);
	for (unsigned int i = 0; i < sizeof(piece); i++)
		piece[i] = (unsigned char)i;
	int ran = 0;
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		if (argc < 2 || !strcmp(argv[1], cases[i].name)) {
			cases[i].run(cases[i].what, cases[i].family);
			ran++;
		}
	if (argc < 2 || !strcmp(argv[1], "pipe")) {
		bench_pipe_stream();
		ran++;
	}
	if (argc < 2 || !strcmp(argv[1], "unix")) {
		bench_unix_stream();
		ran++;
	}
	if (!ran)
		fail("no such case", 0);
	if (!failures)
		printf("bench lo: done\n");
	return failures ? 1 : 0;
}
