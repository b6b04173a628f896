// TCP byte streams over lo, one mode a run (the first argument):
//   echo  a forked server echoes 1 MiB of a known pattern written in
//         4,000-byte pieces and the client checks its CRC-32; an urgent byte
//         reads back at the mark; poll reports the peer's shutdown; the
//         client that closed first is left in TIME-WAIT. The echo's cost is
//         printed as guest nanoseconds per byte (instructions under -icount).
//   cc    the congestion-control settings read back, then the echo with
//         CUBIC and with Reno chosen per socket.
//   info  options set and read back, the connection information of an
//         echo connection, and a zero-copy receive of 64 KiB.
//   fastopen  a first connection fetches a Fast Open cookie into the
//         metrics cache, a second carries its data in the SYN.
//   stall a server that never reads closes its window; the client's
//         zero-window probes are counted, and its user time-out ends it.
// Each check prints its own line; anything wrong prints "tcp: FAILED ...".
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/netlink.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include "../../../../../include/uapi/genetlink.h"
#include "../../../../../include/uapi/sockios.h"
#include "../../../../../include/uapi/tcp_metrics.h"

#define IFF_UP 0x1
#define POLLPRI 0x002
#define POLLERR 0x008
#define POLLRDHUP 0x2000
#define PORT 5000

// TCP's options (level 6) and the fields of its records this program reads.
#define TCP_NODELAY 1
#define TCP_KEEPIDLE 4
#define TCP_INFO 11
#define TCP_CONGESTION 13
#define TCP_USER_TIMEOUT 18
#define TCP_FASTOPEN 23
#define TCP_ZEROCOPY_RECEIVE 35

#define INFO_LEN 248
#define INFO_STATE 0
#define INFO_OPTIONS 5
#define INFO_BYTES_ACKED 120

#define ECHO_BYTES (1024 * 1024)
#define WRITE_PIECE 4000
// A peer silent this long has stalled: the run fails at once, not by a time-out.
#define STALL_MS 5000

static int failures;

static void fail(const char *what, long v)
{
	printf("tcp: FAILED %s %ld\n", what, v);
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

static struct sockaddr_in loopback(int port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sin;
}

static int listener(int port)
{
	struct sockaddr_in sin = loopback(port);
	int one = 1;
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	long r = bind(fd, (struct sockaddr *)&sin, sizeof(sin));
	if (!r)
		r = listen(fd, 8);
	if (r) {
		fail("listen", r);
		exit(1);
	}
	return fd;
}

// The next connection of the listener, or -110 when none comes in time.
static long accept_within(int lfd)
{
	struct pollfd p = {lfd, POLLIN, 0};
	if (poll(&p, 1, STALL_MS) != 1)
		return -110;
	return accept(lfd, NULL, NULL);
}

static int connect_to(int port, const char *cc)
{
	struct sockaddr_in sin = loopback(port);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	long r;
	if (cc && (r = setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, strlen(cc))))
		fail("TCP_CONGESTION", r);
	r = connect(fd, (struct sockaddr *)&sin, sizeof(sin));
	if (r) {
		fail("connect", r);
		exit(1);
	}
	return fd;
}

static int64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
}

static char file_buf[16384 + 1];

static long file_read(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	if (fd < 0)
		return -1;
	long n = 0, got;
	while (n < (long)sizeof(file_buf) - 1 && (got = read(fd, file_buf + n, sizeof(file_buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	file_buf[n < 0 ? 0 : n] = 0;
	return n;
}

static char *cut_line(char *p)
{
	while (*p && *p != '\n')
		p++;
	if (*p)
		*p++ = 0;
	return p;
}

// The byte at offset i of the echoed stream: no period a piece size shares.
static unsigned char pattern(unsigned long i)
{
	return (unsigned char)((i * 2654435761u) >> 24);
}

static uint32_t crc_table[256];

static void crc_init(void)
{
	for (uint32_t n = 0; n < 256; n++) {
		uint32_t c = n;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		crc_table[n] = c;
	}
}

// CRC-32 (the reflected 0xEDB88320 form) carried on over len more bytes; start and end with ~0.
static uint32_t crc_add(uint32_t crc, const unsigned char *p, unsigned long len)
{
	while (len--)
		crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return crc;
}

static unsigned char io_buf[65536];

// Sends all of len bytes (blocking); 0 or the error.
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

// The echo server (a child): echoes ECHO_BYTES, then waits for the peer's
// shutdown, which poll must report as readable with the read side hung up,
// and closes. Exit status 0 when all held.
static void echo_server(int lfd, int check_poll)
{
	long c = accept_within(lfd);
	if (c < 0) {
		fail("accept", c);
		exit(1);
	}
	long total = 0;
	while (total < ECHO_BYTES) {
		long n = recv((int)c, io_buf, sizeof(io_buf), 0);
		if (n <= 0) {
			fail("server recv", n);
			exit(1);
		}
		long r = send_all((int)c, io_buf, n);
		if (r) {
			fail("server send", r);
			exit(1);
		}
		total += n;
	}
	struct pollfd p = {(int)c, POLLIN | POLLRDHUP, 0};
	long r = poll(&p, 1, STALL_MS);
	if (check_poll) {
		if (r == 1 && (p.revents & (POLLIN | POLLRDHUP)) == (POLLIN | POLLRDHUP))
			printf("tcp: poll ok\n");
		else
			fail("poll revents", r == 1 ? p.revents : r);
	}
	long n = recv((int)c, io_buf, sizeof(io_buf), 0);
	if (n != 0)
		fail("server end of stream", n);
	close((int)c);
	exit(failures ? 1 : 0);
}

static unsigned char piece[WRITE_PIECE];

// The client's half of the echo on fd: writes the pattern in pieces and
// reads back what comes, never blocking in either. The CRC-32 of what came
// back against the pattern's; 0 when they agree. *ns gets the time taken.
static long echo_client(int fd, int64_t *ns)
{
	uint32_t want = ~0u, got_crc = ~0u;
	long sent = 0, got = 0;
	int64_t start = now_ns();
	while (got < ECHO_BYTES) {
		struct pollfd p = {fd, (short)(POLLIN | (sent < ECHO_BYTES ? POLLOUT : 0)), 0};
		long r = poll(&p, 1, STALL_MS);
		if (r != 1) {
			printf("tcp: FAILED echo stalled: sent %ld got %ld poll %ld\n", sent, got, r);
			return -1;
		}
		if (p.revents & POLLIN) {
			long n = recv(fd, io_buf, sizeof(io_buf), MSG_DONTWAIT);
			if (n == 0 || (n < 0 && n != -11)) {
				printf("tcp: FAILED echo recv %ld after %ld\n", n, got);
				return -1;
			}
			if (n > 0) {
				got_crc = crc_add(got_crc, io_buf, n);
				got += n;
			}
		}
		if ((p.revents & POLLOUT) && sent < ECHO_BYTES) {
			long len = ECHO_BYTES - sent < WRITE_PIECE ? ECHO_BYTES - sent : WRITE_PIECE;
			for (long i = 0; i < len; i++)
				piece[i] = pattern(sent + i);
			long n = send(fd, piece, len, MSG_DONTWAIT);
			if (n < 0 && n != -11) {
				printf("tcp: FAILED echo send %ld after %ld\n", n, sent);
				return -1;
			}
			if (n > 0) {
				want = crc_add(want, piece, n);
				sent += n;
			}
		}
	}
	*ns = now_ns() - start;
	if (got != ECHO_BYTES || want != got_crc) {
		printf("tcp: FAILED echo %ld bytes crc %08x want %08x\n", got, ~got_crc, ~want);
		return -1;
	}
	return 0;
}

static int child_status(long pid)
{
	int status = -1;
	waitpid((pid_t)pid, &status, 0);
	return status;
}

// The state column of the /proc/net/tcp line whose local port is port; -1 when none.
static long proc_state(int port)
{
	if (file_read("/proc/net/tcp") <= 0)
		return -1;
	char want[8];
	snprintf(want, sizeof(want), ":%04X", port);
	char *line = cut_line(file_buf);
	while (*line) {
		char *next = cut_line(line);
		// "   1: 7F000001:8000 7F000001:1388 06 ..."
		char *f = line;
		while (*f == ' ')
			f++;
		while (*f && *f != ' ')
			f++;
		while (*f == ' ')
			f++;
		char *local = f;
		while (*f && *f != ' ')
			f++;
		if (f - local >= 5 && !memcmp(f - 5, want, 5)) {
			while (*f == ' ')
				f++;
			while (*f && *f != ' ')
				f++;
			while (*f == ' ')
				f++;
			long st = 0;
			for (int i = 0; i < 2 && f[i]; i++)
				st = st * 16 + (f[i] <= '9' ? f[i] - '0' : f[i] - 'A' + 10);
			return st;
		}
		line = next;
	}
	return -1;
}

static int local_port(int fd)
{
	struct sockaddr_in sin;
	socklen_t len = sizeof(sin);
	if (getsockname(fd, (struct sockaddr *)&sin, &len))
		return -1;
	return ntohs(sin.sin_port);
}

static uint64_t be64_at(const unsigned char *p)
{
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v = v << 8 | p[i];
	return v;
}

// One echo connection with the congestion control cc (null: the default);
// "tcp: <label> ok" once the echo came back whole. The client shuts down its sending side once all came back, reads the
// server's end of stream and closes; with check_close the client's line
// must then be in TIME-WAIT (06). info, when given, gets the connection
// information read before the shutdown. 0 when all held.
static long echo_round(const char *label, const char *cc, int check_poll, int check_close, unsigned char *info, int64_t *ns)
{
	int lfd = listener(PORT);
	long pid = fork();
	if (pid == 0)
		echo_server(lfd, check_poll);
	int fd = connect_to(PORT, cc);
	long r = echo_client(fd, ns);
	if (r == 0 && cc) {
		char name[16] = {0};
		socklen_t len = sizeof(name);
		long e = getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len);
		if (e || strcmp(name, cc)) {
			printf("tcp: FAILED congestion control %ld '%s' for %s\n", e, name, cc);
			r = -1;
		}
	}
	if (r == 0)
		printf("tcp: %s ok\n", label);
	if (r == 0 && info) {
		socklen_t len = INFO_LEN;
		long e = getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len);
		if (e || len != INFO_LEN) {
			fail("TCP_INFO", e ? e : (long)len);
			r = -1;
		}
	}
	int port = local_port(fd);
	shutdown(fd, SHUT_WR);
	struct pollfd p = {fd, POLLIN, 0};
	long n = poll(&p, 1, STALL_MS) == 1 ? recv(fd, io_buf, sizeof(io_buf), 0) : -1;
	if (n != 0 && r == 0) {
		fail("client end of stream", n);
		r = -1;
	}
	close(fd);
	close(lfd);
	int status = child_status(pid);
	if (status != 0 && r == 0) {
		fail("echo server", status);
		r = -1;
	}
	if (check_close && r == 0) {
		long st = proc_state(port);
		if (st == 6)
			printf("tcp: time-wait ok\n");
		else
			fail("client state after close", st);
	}
	return r;
}

// An urgent byte after three ordinary ones: a read stops at the mark, the
// mark is then reported and the byte reads back out of band.
static void oob_round(void)
{
	int lfd = listener(PORT + 1);
	long pid = fork();
	if (pid == 0) {
		int fd = connect_to(PORT + 1, NULL);
		long a = send(fd, "abc", 3, 0), b = send(fd, "!", 1, MSG_OOB);
		if (a != 3 || b != 1)
			fail("oob send", a != 3 ? a : b);
		// The server closes first once it has the byte.
		recv(fd, io_buf, sizeof(io_buf), 0);
		close(fd);
		exit(failures ? 1 : 0);
	}
	long c = accept_within(lfd);
	if (c < 0) {
		fail("oob accept", c);
		return;
	}
	struct pollfd p = {(int)c, POLLPRI, 0};
	long r = poll(&p, 1, STALL_MS);
	long n = recv((int)c, io_buf, 16, 0);
	int mark = -1;
	long m = ioctl((int)c, SIOCATMARK, &mark);
	char urgent = 0;
	long u = recv((int)c, &urgent, 1, MSG_OOB);
	if (r == 1 && n == 3 && !memcmp(io_buf, "abc", 3) && m == 0 && mark == 1 && u == 1 && urgent == '!')
		printf("tcp: oob ok\n");
	else
		printf("tcp: FAILED oob poll %ld read %ld atmark %ld/%d urgent %ld '%c'\n", r, n, m, mark, u, urgent);
	close((int)c);
	close(lfd);
	if (child_status(pid) != 0)
		fail("oob client", 1);
}

static void mode_echo(void)
{
	int64_t ns = 0;
	oob_round();
	if (echo_round("echo 1048576", NULL, 1, 1, NULL, &ns) == 0)
		printf("bench tcp echo: %lld ns per byte\n", (long long)(ns / ECHO_BYTES));
}

// The namespace's choice and the list of what is built in, then an echo
// with each of the two chosen per socket.
static void mode_cc(void)
{
	int64_t ns = 0;
	if (file_read("/proc/sys/net/ipv4/tcp_congestion_control") > 0) {
		cut_line(file_buf);
		printf("tcp: congestion control %s\n", file_buf);
	}
	if (file_read("/proc/sys/net/ipv4/tcp_available_congestion_control") > 0) {
		cut_line(file_buf);
		printf("tcp: available %s\n", file_buf);
	}
	echo_round("cubic echo", "cubic", 0, 0, NULL, &ns);
	echo_round("reno echo", "reno", 0, 0, NULL, &ns);
}

static long get_int(int fd, int option, long *v)
{
	int value = -1;
	socklen_t len = sizeof(value);
	long r = getsockopt(fd, IPPROTO_TCP, option, &value, &len);
	*v = r ? r : len != sizeof(value) ? -1000 - (long)len : value;
	return r;
}

// Options set on a fresh socket read back as set.
static void options_round(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1, idle = 30;
	long a = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	long b = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
	long c = setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4);
	long nodelay, keepidle;
	get_int(fd, TCP_NODELAY, &nodelay);
	get_int(fd, TCP_KEEPIDLE, &keepidle);
	char name[16] = {0};
	socklen_t len = sizeof(name);
	long d = getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len);
	if (!a && !b && !c && !d && nodelay == 1 && keepidle == 30 && !strcmp(name, "reno"))
		printf("tcp: options ok\n");
	else
		printf("tcp: FAILED options set %ld %ld %ld, read nodelay %ld keepidle %ld cc %ld '%s'\n", a, b, c,
		       nodelay, keepidle, d, name);
	close(fd);
}

// The connection information of an established echo connection.
static void info_round(void)
{
	unsigned char info[INFO_LEN];
	int64_t ns = 0;
	memset(info, 0xff, sizeof(info));
	if (echo_round("info echo", NULL, 0, 0, info, &ns))
		return;
	uint64_t acked = be64_at(info + INFO_BYTES_ACKED);
	if (info[INFO_STATE] == 1 && acked >= ECHO_BYTES)
		printf("tcp: info ok\n");
	else
		printf("tcp: FAILED info state %d bytes acked %lu\n", info[INFO_STATE], (unsigned long)acked);
}

// The zero-copy receive record (64 bytes, the machine's byte order).
struct zc_receive {
	uint64_t address;
	uint32_t length;
	uint32_t recv_skip_hint;
	uint32_t inq;
	int32_t err;
	uint64_t copybuf_address;
	int32_t copybuf_len;
	uint32_t flags;
	uint64_t msg_control;
	uint64_t msg_controllen;
	uint32_t msg_flags;
	uint32_t reserved;
};
_Static_assert(sizeof(struct zc_receive) == 64, "zero-copy record");
_Static_assert(offsetof(struct zc_receive, copybuf_len) == 32, "zero-copy record");

#define ZC_BYTES (64 * 1024)
#define PAGE 4096

static unsigned char zc_send_buf[ZC_BYTES] __attribute__((aligned(PAGE)));

// 64 KiB sent as page-aligned 4 KiB pieces, received through a read-only
// mapping of the socket: whole pages are mapped in, whatever the receive
// cannot map (its skip hint) is read by copying. Every byte is checked.
static void zerocopy_round(void)
{
	int lfd = listener(PORT + 2);
	long pid = fork();
	if (pid == 0) {
		long c = accept_within(lfd);
		for (long i = 0; i < ZC_BYTES; i++)
			zc_send_buf[i] = pattern(i);
		for (long i = 0; c >= 0 && i < ZC_BYTES; i += PAGE)
			if (send_all((int)c, zc_send_buf + i, PAGE))
				exit(1);
		// The client closes once it has read all.
		recv((int)c, io_buf, 1, 0);
		exit(c < 0);
	}
	int fd = connect_to(PORT + 2, NULL);
	long map = syscall(90, 0, ZC_BYTES, 1 /* read */, 1 /* shared */, fd, 0);
	if (map < 0 && map > -4096) {
		fail("mmap of the socket", map);
		map = 0;
	}
	long mapped = 0, copied = 0, idle = 0;
	while (map && mapped + copied < ZC_BYTES) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, STALL_MS) != 1) {
			fail("zerocopy stalled at", mapped + copied);
			break;
		}
		struct zc_receive zc;
		memset(&zc, 0, sizeof(zc));
		zc.address = (unsigned long)map;
		zc.length = ZC_BYTES;
		socklen_t len = sizeof(zc);
		long r = getsockopt(fd, IPPROTO_TCP, TCP_ZEROCOPY_RECEIVE, &zc, &len);
		if (r) {
			fail("TCP_ZEROCOPY_RECEIVE", r);
			break;
		}
		long at = mapped + copied;
		const unsigned char *m = (const unsigned char *)map;
		for (uint32_t i = 0; i < zc.length; i++)
			if (m[i] != pattern(at + i)) {
				fail("mapped byte wrong at", at + i);
				zc.length = 0;
				break;
			}
		mapped += zc.length;
		at += zc.length;
		long n = 0;
		if (zc.recv_skip_hint) {
			n = recv(fd, io_buf, zc.recv_skip_hint, MSG_DONTWAIT);
			for (long i = 0; i < n; i++)
				if (io_buf[i] != pattern(at + i)) {
					fail("copied byte wrong at", at + i);
					n = -1;
					break;
				}
			if (n < 0)
				break;
			copied += n;
		}
		// Readable but neither mapped nor copied, again and again: the receive is stuck.
		idle = zc.length || n > 0 ? 0 : idle + 1;
		if (idle == 100) {
			fail("zerocopy no progress at", mapped + copied);
			break;
		}
	}
	// The mapping holds the socket open: the close sends the FIN only without it.
	if (map)
		syscall(91, map, ZC_BYTES);
	close(fd);
	close(lfd);
	if (child_status(pid) != 0)
		fail("zerocopy sender", 1);
	if (mapped + copied == ZC_BYTES) {
		if (mapped)
			printf("tcp: zerocopy mapped %ld\n", mapped);
		else
			printf("tcp: zerocopy copied %ld\n", copied);
	}
}

static void mode_info(void)
{
	options_round();
	info_round();
	zerocopy_round();
}

// The value of a /proc/net/netstat counter ("TcpExt: <names>" then
// "TcpExt: <values>"); -1 when it is not listed.
static long netstat_value(const char *name)
{
	if (file_read("/proc/net/netstat") <= 0)
		return -1;
	size_t want = strlen(name);
	char *line = file_buf;
	while (*line) {
		char *values = cut_line(line);
		char *next = cut_line(values);
		// Names and values share their prefix; the column is the name's.
		char *n = strchr(line, ' '), *v = strchr(values, ' ');
		while (n && v) {
			n++;
			v++;
			char *n_end = strchr(n, ' '), *v_end = strchr(v, ' ');
			size_t len = n_end ? (size_t)(n_end - n) : strlen(n);
			if (len == want && !strncmp(n, name, want)) {
				long x = 0;
				for (; *v >= '0' && *v <= '9'; v++)
					x = x * 10 + (*v - '0');
				return x;
			}
			n = n_end;
			v = v_end;
		}
		line = next;
	}
	return -1;
}

static unsigned char nl_req_buf[256];

static void genl_start(struct nl_request *req, uint16_t family, uint8_t cmd)
{
	struct genlmsghdr g = {cmd, 1, 0};
	nl_request_init(req, nl_req_buf, sizeof(nl_req_buf), family, NLM_F_IS_REQUEST, 1);
	nl_request_put(req, &g, sizeof(g));
}

static const struct nlattr *genl_attrs(const struct nlmsghdr *m) { return (const struct nlattr *)((const char *)m + 20); }
static int genl_attrs_len(const struct nlmsghdr *m) { return (int)m->nlmsg_len - 20; }

static int on_family(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[NLCTRL_ATTR_FAMILY_NAME + 1];
	if (!nla_index(tb, NLCTRL_ATTR_FAMILY_NAME, genl_attrs(m), genl_attrs_len(m)) && tb[NLCTRL_ATTR_FAMILY_ID])
		*(int *)arg = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	return 0;
}

static int on_metrics(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[TCPM_A_MAX + 1];
	if (!nla_index(tb, TCPM_A_MAX, genl_attrs(m), genl_attrs_len(m)) && tb[TCPM_A_FO_COOKIE])
		*(long *)arg = nla_len(tb[TCPM_A_FO_COOKIE]);
	return 0;
}

// The length of the Fast Open cookie the metrics cache holds for
// 127.0.0.1 ("tcp_metrics" over generic netlink): 0 for none, or the error.
static long cached_cookie_len(void)
{
	struct nl_request req;
	struct nl_reply reply;
	int family = -1;
	long len = 0;
	int fd = nl_open(NETLINK_GENERIC, 0);
	if (fd < 0)
		return fd;
	genl_start(&req, GENL_CTRL_ID, NLCTRL_CMD_GETFAMILY);
	nl_attr_put_str(&req, NLCTRL_ATTR_FAMILY_NAME, TCP_METRICS_GENL_NAME);
	nl_reply_init(&reply, 1, on_family, &family);
	long r = nl_transact(fd, &req, &reply);
	if (!r && family > 0) {
		genl_start(&req, (uint16_t)family, TCPM_CMD_GET);
		nl_attr_put_u32(&req, TCPM_A_DST4, htonl(INADDR_LOOPBACK));
		nl_reply_init(&reply, 1, on_metrics, &len);
		r = nl_transact(fd, &req, &reply);
	}
	close(fd);
	return r ? r : family > 0 ? len : -1;
}

// A client that sends data with MSG_FASTOPEN and waits for the server's
// end of stream; its connection information lands in info. 0 when all held.
static long fastopen_client(const char *data, unsigned char *info)
{
	struct sockaddr_in sin = loopback(PORT + 3);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	long len = (long)strlen(data);
	long n = sendto(fd, data, len, MSG_FASTOPEN, (struct sockaddr *)&sin, sizeof(sin));
	if (n != len) {
		fail("fastopen send", n);
		close(fd);
		return -1;
	}
	struct pollfd p = {fd, POLLIN, 0};
	long end = poll(&p, 1, STALL_MS) == 1 ? recv(fd, io_buf, sizeof(io_buf), 0) : -1;
	socklen_t ilen = INFO_LEN;
	long e = getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &ilen);
	close(fd);
	if (end != 0 || e) {
		fail("fastopen end of stream, info", end ? end : e);
		return -1;
	}
	return 0;
}

// Server Fast Open on a listener of queue 16 with "tcp_fastopen" 3: the
// first connection asks for a cookie and gets one in the SYN-ACK, which
// the client caches; the second carries "hello" in its SYN, the server
// makes the child at once and reads it, and the client's information marks
// its SYN data as acknowledged.
static void mode_fastopen(void)
{
	long r = file_put("/proc/sys/net/ipv4/tcp_fastopen", "3");
	if (r < 0)
		fail("tcp_fastopen", r);
	struct sockaddr_in sin = loopback(PORT + 3);
	int lfd = socket(AF_INET, SOCK_STREAM, 0), qlen = 16;
	if ((r = bind(lfd, (struct sockaddr *)&sin, sizeof(sin))) ||
	    (r = setsockopt(lfd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen))) || (r = listen(lfd, 8))) {
		fail("fastopen listener", r);
		return;
	}
	long pid = fork();
	if (pid == 0) {
		static const char *const want[2] = {"hi", "hello"};
		for (int i = 0; i < 2; i++) {
			long c = accept_within(lfd);
			long n = c < 0 ? c : recv((int)c, io_buf, 16, 0);
			if (n != (long)strlen(want[i]) || memcmp(io_buf, want[i], n)) {
				printf("tcp: FAILED fastopen server read %ld for '%s'\n", n, want[i]);
				exit(1);
			}
			close((int)c);
		}
		exit(0);
	}
	unsigned char info[INFO_LEN];
	if (fastopen_client("hi", info) == 0) {
		long len = cached_cookie_len();
		if (len == 8)
			printf("tcp: fastopen cookie\n");
		else
			fail("fastopen cookie length", len);
	}
	if (fastopen_client("hello", info) == 0) {
		int status = child_status(pid);
		long passive = netstat_value("TCPFastOpenPassive");
		if (status == 0 && (info[INFO_OPTIONS] & 0x20) && passive == 1)
			printf("tcp: fastopen ok\n");
		else
			printf("tcp: FAILED fastopen server %d options 0x%x TCPFastOpenPassive %ld\n", status,
			       info[INFO_OPTIONS], passive);
	} else {
		kill((pid_t)pid, 9);
		child_status(pid);
	}
	close(lfd);
}

// The server takes a small receive buffer and never reads: its window
// closes. The client (TCP_USER_TIMEOUT 300 ms) writes without blocking
// until the send buffer is full too, sees "TCPWinProbe" grow while it
// probes the closed window, and then its socket fails with ETIMEDOUT.
static void mode_stall(void)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0), small = 1024;
	struct sockaddr_in sin = loopback(PORT + 4);
	long r;
	if ((r = setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small))) ||
	    (r = bind(lfd, (struct sockaddr *)&sin, sizeof(sin))) || (r = listen(lfd, 8))) {
		fail("stall listener", r);
		return;
	}
	long pid = fork();
	if (pid == 0) {
		long c = accept_within(lfd);
		// Holds the connection without reading until the client is done.
		for (;;)
			sleep_ms(1000);
		exit(c < 0);
	}
	int fd = connect_to(PORT + 4, NULL);
	int timeout_ms = 300;
	if ((r = setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof(timeout_ms))))
		fail("TCP_USER_TIMEOUT", r);
	long sent = 0, n;
	memset(io_buf, 'z', sizeof(io_buf));
	while ((n = send(fd, io_buf, WRITE_PIECE, MSG_DONTWAIT)) > 0)
		sent += n;
	if (n != -11)
		fail("stall send", n);
	long probes = netstat_value("TCPWinProbe");
	int64_t start = now_ns();
	int grew = 0;
	short revents = 0;
	// Short waits: the counter is looked at between them until the socket fails.
	while (!revents && now_ns() - start < (int64_t)STALL_MS * 1000000) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 20) == 1)
			revents = p.revents;
		if (!grew && netstat_value("TCPWinProbe") > probes) {
			grew = 1;
			printf("tcp: zero window probes ok\n");
		}
	}
	if (!grew)
		printf("tcp: FAILED no zero window probe: TCPWinProbe %ld after %ld bytes\n", probes, sent);
	int err = 0;
	socklen_t len = sizeof(err);
	r = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
	if (!(revents & POLLERR) || r)
		printf("tcp: FAILED stall poll 0x%x SO_ERROR %ld\n", revents, r);
	else
		printf("tcp: user timeout %d\n", -err);
	close(fd);
	kill((pid_t)pid, 9);
	child_status(pid);
	close(lfd);
}

int main(int argc, char **argv)
{
	lo_up();
	crc_init();
	const char *mode = argc > 1 ? argv[1] : "echo";
	if (!strcmp(mode, "echo"))
		mode_echo();
	else if (!strcmp(mode, "cc"))
		mode_cc();
	else if (!strcmp(mode, "info"))
		mode_info();
	else if (!strcmp(mode, "fastopen"))
		mode_fastopen();
	else if (!strcmp(mode, "stall"))
		mode_stall();
	else
		fail("unknown mode", 0);
	return failures ? 1 : 0;
}
