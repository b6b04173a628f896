// A SYN flood on [::1] from user mode: a listener of backlog 2 on
// [::1]:7200 is flooded by a raw socket with SYNs from 2001:db8:99::/64,
// whose SYN-ACKs leave by a route over lo to nobody, so the requests stay
// and the queue overflows; the later SYNs are answered with cookies. A real
// client of [::1] then connects: its SYN-ACK is a cookie, its ACK makes the
// child, which accept returns and which carries data both ways. The
// counters of /proc/net/netstat show the cookies sent and the one accepted.
// Anything wrong prints "syncookie6: FAILED ...".
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define AF_INET6 10
#define PORT 7200
#define FLOOD 8
#define SIOCADDRT 0x890B
#define RTF_UP 0x1
// A peer silent this long has stalled: the run fails at once, not by a time-out.
#define STALL_MS 5000

static int failures;

static void fail(const char *what, long v)
{
	printf("syncookie6: FAILED %s %ld\n", what, v);
	failures++;
}

static void wait_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000 * 1000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

static char buf[8192 + 1];

static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!strncmp(hay, needle, n))
			return hay;
	return 0;
}

// A TcpExt counter of /proc/net/netstat by name, or -1.
static long tcpext(const char *name)
{
	int fd = (int)syscall(5, "/proc/net/netstat", 0, 0);
	if (fd < 0)
		return -1;
	long n = 0, got;
	while (n < (long)sizeof(buf) - 1 && (got = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	// "TcpExt: names..." then "TcpExt: values..." in the same order.
	char *names = find(buf, "TcpExt:");
	if (!names)
		return -1;
	char *values = find(names + 7, "TcpExt:");
	if (!values)
		return -1;
	size_t len = strlen(name);
	char *p = names + 7, *v = values + 7;
	for (;;) {
		while (*p == ' ')
			p++;
		while (*v == ' ')
			v++;
		if (*p == '\n' || !*p || *v == '\n' || !*v)
			return -1;
		if (!strncmp(p, name, len) && (p[len] == ' ' || p[len] == '\n')) {
			long r = 0;
			while (*v >= '0' && *v <= '9')
				r = r * 10 + (*v++ - '0');
			return r;
		}
		while (*p && *p != ' ' && *p != '\n')
			p++;
		while (*v && *v != ' ' && *v != '\n')
			v++;
	}
}

struct in6_rtmsg {
	unsigned char dst[16], src[16], gateway[16];
	unsigned int type;
	unsigned short dst_len, src_len;
	unsigned int metric;
	unsigned long info;
	unsigned int flags;
	int ifindex;
};
_Static_assert(sizeof(struct in6_rtmsg) == 72, "in6_rtmsg");

static const unsigned char flood_net[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x99};

static unsigned short sum16(unsigned long sum, const unsigned char *p, unsigned int len)
{
	for (unsigned int i = 0; i + 1 < len; i += 2)
		sum += (unsigned long)p[i] << 8 | p[i + 1];
	if (len & 1)
		sum += (unsigned long)p[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)~sum;
}

// A SYN from [2001:db8:99::n]:(40000 + n) to [::1]:PORT, MSS 1440, as a whole packet.
static void flood_syn(int raw, int n)
{
	unsigned char p[64];
	memset(p, 0, sizeof(p));
	p[0] = 0x60;
	p[5] = 24;
	p[6] = IPPROTO_TCP;
	p[7] = 64;
	memcpy(p + 8, flood_net, 16);
	p[23] = (unsigned char)n;
	p[39] = 1;
	unsigned char *t = p + 40;
	t[0] = (unsigned char)((40000 + n) >> 8);
	t[1] = (unsigned char)(40000 + n);
	t[2] = PORT >> 8;
	t[3] = PORT & 0xff;
	t[4] = (unsigned char)n;
	t[12] = 6 << 4;
	t[13] = 0x02;
	t[14] = 0xff;
	t[15] = 0xff;
	t[20] = 2;
	t[21] = 4;
	t[22] = 1440 >> 8;
	t[23] = 1440 & 0xff;
	// The pseudo-header: both addresses, the length and the protocol.
	unsigned long sum = 24 + IPPROTO_TCP;
	for (int i = 8; i < 40; i += 2)
		sum += (unsigned long)p[i] << 8 | p[i + 1];
	unsigned short c = sum16(sum, t, 24);
	t[16] = (unsigned char)(c >> 8);
	t[17] = (unsigned char)c;

	struct sockaddr_in6 to;
	memset(&to, 0, sizeof(to));
	to.sin6_family = AF_INET6;
	to.sin6_addr.s6_addr[15] = 1;
	long sent = sendto(raw, p, sizeof(p), 0, (struct sockaddr *)&to, sizeof(to));
	if (sent != (long)sizeof(p))
		fail("flood send", sent);
}

static long read_all(int fd, char *out, long n)
{
	long got = 0;
	while (got < n) {
		struct pollfd pf = {fd, POLLIN, 0};
		if (poll(&pf, 1, STALL_MS) != 1)
			return -110;
		long r = read(fd, out + got, n - got);
		if (r <= 0)
			return r ? r : got;
		got += r;
	}
	return got;
}

int main(void)
{
	file_put("/sys/class/net/lo/flags", "0x1003");
	wait_ms(100);
	if (file_put("/proc/sys/net/ipv4/tcp_syncookies", "1") < 0)
		fail("tcp_syncookies", 0);

	// The flood's answers go out over lo and are dropped there: nobody has that prefix.
	int ctl = socket(AF_INET6, SOCK_DGRAM, 0);
	struct in6_rtmsg rt;
	memset(&rt, 0, sizeof(rt));
	memcpy(rt.dst, flood_net, 16);
	rt.dst_len = 64;
	rt.metric = 1;
	rt.flags = RTF_UP;
	rt.ifindex = 1;
	long r = ioctl(ctl, SIOCADDRT, &rt);
	if (r)
		fail("route", r);
	close(ctl);

	int lfd = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 loop;
	memset(&loop, 0, sizeof(loop));
	loop.sin6_family = AF_INET6;
	loop.sin6_port = htons(PORT);
	loop.sin6_addr.s6_addr[15] = 1;
	r = lfd < 0 ? lfd : bind(lfd, (struct sockaddr *)&loop, sizeof(loop));
	if (!r)
		r = listen(lfd, 2);
	if (r) {
		fail("listen", r);
		return 1;
	}

	long sent0 = tcpext("SyncookiesSent"), recv0 = tcpext("SyncookiesRecv"), failed0 = tcpext("SyncookiesFailed");
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
	if (raw < 0) {
		fail("raw socket", raw);
		return 1;
	}
	for (int n = 1; n <= FLOOD; n++)
		flood_syn(raw, n);
	wait_ms(200);
	close(raw);
	long flood_cookies = tcpext("SyncookiesSent") - sent0;
	// Three requests fill a queue of two; every later SYN gets a cookie.
	printf("syncookie6: flood answered by %ld cookies\n", flood_cookies);

	int c = socket(AF_INET6, SOCK_STREAM, 0);
	r = connect(c, (struct sockaddr *)&loop, sizeof(loop));
	if (r)
		fail("connect", r);
	struct pollfd pf = {lfd, POLLIN, 0};
	long s = poll(&pf, 1, STALL_MS) == 1 ? accept(lfd, 0, 0) : -110;
	if (s < 0) {
		fail("accept", s);
		return 1;
	}
	printf("syncookie6: client cookie sent %ld, accepted %ld, failed %ld\n",
	       tcpext("SyncookiesSent") - sent0 - flood_cookies, tcpext("SyncookiesRecv") - recv0,
	       tcpext("SyncookiesFailed") - failed0);
	char b[4];
	if (write(c, "ping", 4) != 4 || read_all((int)s, b, 4) != 4 || memcmp(b, "ping", 4))
		fail("ping", 0);
	else if (write((int)s, "pong", 4) != 4 || read_all(c, b, 4) != 4 || memcmp(b, "pong", 4))
		fail("pong", 0);
	else
		printf("syncookie6: ping pong ok\n");
	close((int)s);
	close(c);
	close(lfd);
	if (failures)
		return 1;
	printf("syncookie6: ok\n");
	return 0;
}
