// What TCP over lo gives back: a load runs twice, with high-order page
// fragments and with "high_order_alloc_disable" set, each after a small
// round of the same that sets up what stays (tables, routes, the caches'
// first slabs). A load is:
//   conns  300 connections, IPv4 and IPv6 by turns, to a server that
//          writes "hi" and closes, the client reading to the end (as nc
//          does);
//   fetch  100 request-response exchanges: the client writes a request,
//          the server reads it, answers 1,500 bytes, shuts down its
//          sending side and reads to the end (as an HTTP fetch does);
//   write  8 MiB written in 4,000-byte pieces over 8 connections, IPv4
//          and IPv6 by turns, to a server reading to the end;
//   sendfile  1 MiB of a file sent by sendfile over 4 connections;
//   udp    200 datagrams of 1,000 bytes sent and read back.
// After it, with the caches dropped and the load's TIME-WAIT sockets still
// there, the free memory (MemFree and the per-CPU free lists) must be within
// 1 MiB and SUnreclaim within 512 KiB of where they were, and sockstat's
// sockets in use (all, and TCP's of both families), TCP's orphans and its
// allocated sockets back. Each load prints its figures; anything wrong
// prints "tcp_mem: FAILED ...".
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include "../../../../../include/uapi/sockios.h"

#define AF_INET6 10
#define IFF_UP 0x1
#define PORT_CONNS 7200
#define PORT_FETCH 7201
#define PORT_WRITE 7202
#define PORT_SENDFILE 7203
#define PORT_UDP 7204
#define NR_OPEN 5
#define NR_UNLINK 10
#define NR_SENDFILE 186
#define O_WRONLY 1
#define O_CREAT 0100
#define O_TRUNC 01000

#define CONNS 300
#define FETCHES 100
#define FETCH_ANSWER 1500
#define WRITE_CONNS 8
#define WRITE_BYTES (1024 * 1024)
#define WRITE_PIECE 4000
#define SENDFILE_CONNS 4
#define SENDFILE_BYTES (256 * 1024)
#define DATAGRAMS 200
#define DATAGRAM_BYTES 1000
#define MEMFREE_SLACK_KB 1024
#define SUNRECLAIM_SLACK_KB 512
// A peer silent this long has stalled: the run fails at once, not by a time-out.
#define STALL_MS 5000

static const char *const file_path = "/tmp/tcp_mem.dat";
static int failures;

static void fail(const char *what, long v)
{
	printf("tcp_mem: FAILED %s %ld\n", what, v);
	failures++;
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

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
}

static char text[16384];

// The number after the first "name" in the text, or the sum of the numbers
// after every one (0 when there is none).
static unsigned long field_of(const char *name, int every)
{
	size_t len = strlen(name);
	unsigned long sum = 0;
	for (const char *p = text; *p; p++) {
		if (!strncmp(p, name, len)) {
			p += len;
			sum += text_number(&p);
			if (!every)
				break;
		}
	}
	return sum;
}

static unsigned long field(const char *name) { return field_of(name, 0); }

// What the kernel holds, read after the caches are dropped. Pages on the
// per-CPU free lists are free pages MemFree does not count (up to some
// hundreds, as frees and allocations leave them): "free" counts them too.
struct mem {
	long memfree_kb, free_kb, sunreclaim_kb;
	long sockets, tcp_inuse, tcp6_inuse, tcp_orphan, tcp_tw, tcp_alloc;
};

static struct mem mem_now(void)
{
	struct mem m;
	memset(&m, 0, sizeof(m));
	// What the load left to RCU and the workers settles first.
	sleep_ms(300);
	long r = file_put("/proc/sys/vm/drop_caches", "3\n");
	if (r < 0)
		fail("drop_caches", r);
	if (file_read_text("/proc/meminfo", text, sizeof(text)) > 0) {
		m.memfree_kb = (long)field("MemFree:");
		m.sunreclaim_kb = (long)field("SUnreclaim:");
	}
	m.free_kb = m.memfree_kb;
	if (file_read_text("/proc/zoneinfo", text, sizeof(text)) > 0)
		m.free_kb += 4 * (long)field_of("count: ", 1);
	else
		fail("zoneinfo", 0);
	if (file_read_text("/proc/net/sockstat", text, sizeof(text)) > 0) {
		m.sockets = (long)field("sockets: used ");
		m.tcp_inuse = (long)field("TCP: inuse ");
		m.tcp_orphan = (long)field(" orphan ");
		m.tcp_tw = (long)field(" tw ");
		m.tcp_alloc = (long)field(" alloc ");
	}
	if (file_read_text("/proc/net/sockstat6", text, sizeof(text)) > 0)
		m.tcp6_inuse = (long)field("TCP6: inuse ");
	if (!m.memfree_kb || !m.sunreclaim_kb)
		fail("meminfo", 0);
	return m;
}

static struct sockaddr_storage peer(int family, int port, socklen_t *len)
{
	struct sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	if (family == AF_INET6) {
		struct sockaddr_in6 *s6 = (struct sockaddr_in6 *)&ss;
		s6->sin6_family = AF_INET6;
		s6->sin6_port = htons(port);
		s6->sin6_addr.s6_addr[15] = 1;
		*len = sizeof(*s6);
	} else {
		struct sockaddr_in *s4 = (struct sockaddr_in *)&ss;
		s4->sin_family = AF_INET;
		s4->sin_port = htons(port);
		s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		*len = sizeof(*s4);
	}
	return ss;
}

// A listener on [::]:port, which IPv4 clients reach too.
static int listener(int port)
{
	socklen_t len;
	struct sockaddr_storage ss = peer(AF_INET6, port, &len);
	((struct sockaddr_in6 *)&ss)->sin6_addr.s6_addr[15] = 0;
	int one = 1;
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	long r = bind(fd, (struct sockaddr *)&ss, len);
	if (!r)
		r = listen(fd, 64);
	if (r) {
		fail("listen", r);
		exit(1);
	}
	return fd;
}

static long accept_within(int lfd)
{
	struct pollfd p = {lfd, POLLIN, 0};
	if (poll(&p, 1, STALL_MS) != 1)
		return -110;
	return accept(lfd, NULL, NULL);
}

static long connect_to(int family, int port)
{
	socklen_t len;
	struct sockaddr_storage ss = peer(family, port, &len);
	int fd = socket(family, SOCK_STREAM, 0);
	if (fd < 0)
		return fd;
	long r = connect(fd, (struct sockaddr *)&ss, len);
	if (r) {
		close(fd);
		return r;
	}
	return fd;
}

static unsigned char buf[65536];

// Reads fd to its end: the bytes read, or the error.
static long drain(int fd)
{
	long total = 0;
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, STALL_MS) != 1)
			return -110;
		long n = recv(fd, buf, sizeof(buf), 0);
		if (n < 0)
			return n;
		if (n == 0)
			return total;
		total += n;
	}
}

static long send_all(int fd, const unsigned char *p, long len)
{
	while (len > 0) {
		long n = send(fd, p, len, 0);
		if (n <= 0)
			return n ? n : -1;
		p += n;
		len -= n;
	}
	return 0;
}

static int child_status(long pid)
{
	int status = -1;
	waitpid((pid_t)pid, &status, 0);
	return status;
}

// Forks a server that serves n connections of the listener with serve;
// the parent closes its copy of the listener.
static long server(int port, int n, long (*serve)(int fd))
{
	int lfd = listener(port);
	long pid = fork();
	if (pid == 0) {
		// The server's own verdict: what the parent found before is not its failure.
		failures = 0;
		for (int i = 0; i < n; i++) {
			long c = accept_within(lfd);
			if (c < 0) {
				fail("accept", c);
				exit(1);
			}
			long r = serve((int)c);
			close((int)c);
			if (r < 0) {
				fail("serve", r);
				exit(1);
			}
		}
		exit(failures ? 1 : 0);
	}
	close(lfd);
	return pid;
}

static long serve_hi(int fd) { return send_all(fd, (const unsigned char *)"hi\n", 3); }

static long serve_fetch(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, STALL_MS) != 1)
		return -110;
	long n = recv(fd, buf, sizeof(buf), 0);
	if (n <= 0)
		return n ? n : -1;
	memset(buf, 'a', FETCH_ANSWER);
	long r = send_all(fd, buf, FETCH_ANSWER);
	if (r)
		return r;
	shutdown(fd, SHUT_WR);
	return drain(fd) < 0 ? -1 : 0;
}

static long serve_drain(int fd)
{
	long n = drain(fd);
	return n < 0 ? n : 0;
}

static void round_conns(int n)
{
	long pid = server(PORT_CONNS, n, serve_hi);
	for (int i = 0; i < n; i++) {
		long fd = connect_to(i & 1 ? AF_INET6 : AF_INET, PORT_CONNS);
		if (fd < 0) {
			fail("conns connect", fd);
			break;
		}
		long got = drain((int)fd);
		close((int)fd);
		if (got != 3) {
			fail("conns read", got);
			break;
		}
	}
	if (child_status(pid))
		fail("conns server", pid);
}

static void round_fetch(int n)
{
	static const char request[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
	long pid = server(PORT_FETCH, n, serve_fetch);
	for (int i = 0; i < n; i++) {
		long fd = connect_to(AF_INET, PORT_FETCH);
		if (fd < 0) {
			fail("fetch connect", fd);
			break;
		}
		long r = send_all((int)fd, (const unsigned char *)request, sizeof(request) - 1);
		long got = r ? r : drain((int)fd);
		close((int)fd);
		if (got != FETCH_ANSWER) {
			fail("fetch read", got);
			break;
		}
	}
	if (child_status(pid))
		fail("fetch server", pid);
}

static unsigned char piece[WRITE_PIECE];

static void round_write(int conns, long bytes)
{
	long pid = server(PORT_WRITE, conns, serve_drain);
	for (int i = 0; i < conns; i++) {
		long fd = connect_to(i & 1 ? AF_INET6 : AF_INET, PORT_WRITE);
		if (fd < 0) {
			fail("write connect", fd);
			break;
		}
		long r = 0;
		for (long sent = 0; sent < bytes && !r; sent += WRITE_PIECE) {
			long len = bytes - sent < WRITE_PIECE ? bytes - sent : WRITE_PIECE;
			memset(piece, (int)(sent >> 12), len);
			r = send_all((int)fd, piece, len);
		}
		close((int)fd);
		if (r) {
			fail("write send", r);
			break;
		}
	}
	if (child_status(pid))
		fail("write server", pid);
}

static void round_sendfile(int conns, long bytes)
{
	int f = (int)syscall(NR_OPEN, file_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (f < 0) {
		fail("sendfile file", f);
		return;
	}
	memset(buf, 's', sizeof(buf));
	for (long done = 0; done < bytes; done += (long)sizeof(buf))
		write(f, buf, sizeof(buf));
	close(f);
	long pid = server(PORT_SENDFILE, conns, serve_drain);
	for (int i = 0; i < conns; i++) {
		long fd = connect_to(AF_INET, PORT_SENDFILE);
		f = (int)syscall(NR_OPEN, file_path, 0, 0);
		if (fd < 0 || f < 0) {
			fail("sendfile open", fd < 0 ? fd : f);
			if (fd >= 0)
				close((int)fd);
			if (f >= 0)
				close(f);
			break;
		}
		long off = 0, r = 0;
		while (off < bytes && (r = syscall(NR_SENDFILE, fd, f, &off, bytes - off)) > 0)
			;
		close(f);
		close((int)fd);
		if (r < 0) {
			fail("sendfile", r);
			break;
		}
	}
	if (child_status(pid))
		fail("sendfile server", pid);
	syscall(NR_UNLINK, file_path);
}

static void round_udp(int n)
{
	socklen_t len;
	struct sockaddr_storage to = peer(AF_INET, PORT_UDP, &len);
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	long r = bind(rx, (struct sockaddr *)&to, len);
	if (r)
		fail("udp bind", r);
	memset(buf, 'u', DATAGRAM_BYTES);
	for (int i = 0; i < n && !r; i++) {
		r = sendto(tx, buf, DATAGRAM_BYTES, 0, (struct sockaddr *)&to, len);
		if (r == DATAGRAM_BYTES)
			r = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
		if (r != DATAGRAM_BYTES)
			fail("udp", r);
		else
			r = 0;
	}
	close(rx);
	close(tx);
}

static void load(int scale)
{
	round_conns(scale * CONNS / 10);
	round_fetch(scale * FETCHES / 10);
	round_write(WRITE_CONNS, scale * (long)WRITE_BYTES / 10);
	round_sendfile(SENDFILE_CONNS, scale * (long)SENDFILE_BYTES / 10);
	round_udp(scale * DATAGRAMS / 10);
}

static void same(const char *what, long before, long after)
{
	if (after != before)
		fail(what, after - before);
}

static void measured(const char *name)
{
	// A small round first: what the first connections set up once (tables,
	// routes, caches' first slabs) is not what the load leaves.
	load(1);
	struct mem before = mem_now();
	load(10);
	struct mem after = mem_now();
	long freed = after.free_kb - before.free_kb;
	long slab = after.sunreclaim_kb - before.sunreclaim_kb;
	printf("tcp_mem: %s: MemFree %ld -> %ld kB, with the per-CPU lists %ld -> %ld kB (%ld), "
	       "SUnreclaim %ld -> %ld kB (%ld), TIME-WAIT %ld -> %ld\n",
	       name, before.memfree_kb, after.memfree_kb, before.free_kb, after.free_kb, freed, before.sunreclaim_kb,
	       after.sunreclaim_kb, slab, before.tcp_tw, after.tcp_tw);
	if (freed < -MEMFREE_SLACK_KB)
		fail("free kB lost", -freed);
	if (slab > SUNRECLAIM_SLACK_KB)
		fail("SUnreclaim kB grown", slab);
	same("sockets used", before.sockets, after.sockets);
	same("TCP inuse", before.tcp_inuse, after.tcp_inuse);
	same("TCP6 inuse", before.tcp6_inuse, after.tcp6_inuse);
	same("TCP orphan", before.tcp_orphan, after.tcp_orphan);
	same("TCP alloc", before.tcp_alloc, after.tcp_alloc);
	if (!failures)
		printf("tcp_mem: %s ok\n", name);
}

int main(int argc, char **argv)
{
	(void)argc, (void)argv;
	lo_up();
	measured("high-order fragments");
	long r = file_put("/proc/sys/net/core/high_order_alloc_disable", "1\n");
	if (r < 0)
		fail("high_order_alloc_disable", r);
	measured("page fragments");
	file_put("/proc/sys/net/core/high_order_alloc_disable", "0\n");
	return failures ? 1 : 0;
}
