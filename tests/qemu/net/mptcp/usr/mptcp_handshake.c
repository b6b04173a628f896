// MPTCP connection set-up over lo: an MPTCP listener on 127.0.0.1 accepts
// an MPTCP client, whose first subflow carries MP_CAPABLE, and a plain TCP
// client, which falls back. The two accepted sockets report protocols 262
// and 6, and the MP_CAPABLE counters of /proc/net/netstat show one SYN
// sent, one received, one SYN-ACK received and one third ACK received.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define IPPROTO_MPTCP 262
#define SOL_SOCKET_LEVEL 1
#define SO_PROTOCOL_OPT 38
#define IFF_UP 0x1
#define PORT 6262

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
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
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		fail("lo up", r);
	close(fd);
}

static int protocol_of(int fd)
{
	int v = -1;
	socklen_t len = sizeof(v);
	if (getsockopt(fd, SOL_SOCKET_LEVEL, SO_PROTOCOL_OPT, &v, &len) < 0)
		return -1;
	return v;
}

static struct sockaddr_in loopback(void)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(PORT);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sin;
}

// A client of the protocol connected to the listener, and the socket accept gives for it.
static int connect_and_accept(int listener, int protocol, int *accepted)
{
	struct sockaddr_in sin = loopback();
	int c = socket(AF_INET, SOCK_STREAM, protocol);
	if (c < 0) {
		fail("client socket", c);
		return c;
	}
	long r = connect(c, (struct sockaddr *)&sin, sizeof(sin));
	if (r) {
		fail("connect", r);
		close(c);
		return -1;
	}
	*accepted = accept(listener, 0, 0);
	if (*accepted < 0)
		fail("accept", *accepted);
	return c;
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

// The value of an MPTcpExt counter: the header line names them, the next line holds the values.
static long counter(const char *name)
{
	char *hdr = find(netstat, "MPTcpExt:");
	if (!hdr)
		return -1;
	char *vals = find(hdr + 1, "MPTcpExt:");
	if (!vals)
		return -1;
	char *h = hdr + 9, *v = vals + 9;
	size_t n = strlen(name);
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
		if ((size_t)(end - h) == n && !memcmp(h, name, n))
			return val;
		h = end;
	}
	return -1;
}

int main(void)
{
	lo_up();
	struct sockaddr_in sin = loopback();
	int l = socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
	if (l < 0) {
		fail("listener socket", l);
		return 1;
	}
	long r = bind(l, (struct sockaddr *)&sin, sizeof(sin));
	if (r)
		fail("bind", r);
	r = listen(l, 4);
	if (r)
		fail("listen", r);

	int a_mptcp = -1, a_tcp = -1;
	int c_mptcp = connect_and_accept(l, IPPROTO_MPTCP, &a_mptcp);
	int c_tcp = connect_and_accept(l, 0, &a_tcp);
	int p_mptcp = a_mptcp >= 0 ? protocol_of(a_mptcp) : -1;
	int p_tcp = a_tcp >= 0 ? protocol_of(a_tcp) : -1;

	int fd = (int)syscall(5, "/proc/net/netstat", 0, 0);
	long got = 0, n = fd;
	while (fd >= 0 && got < (long)sizeof(netstat) - 1 && (n = read(fd, netstat + got, sizeof(netstat) - 1 - got)) > 0)
		got += n;
	if (n < 0)
		fail("netstat", n);
	netstat[got] = 0;
	if (fd >= 0)
		close(fd);
	const char *names[] = {"MPCapableSYNTX", "MPCapableSYNRX", "MPCapableSYNACKRX", "MPCapableACKRX"};
	for (int i = 0; i < 4; i++) {
		long v = counter(names[i]);
		if (v != 1)
			printf("mptcp: FAILED %s %ld\n", names[i], v), failures++;
	}
	if (!failures && p_mptcp == IPPROTO_MPTCP && p_tcp == 6)
		printf("mptcp: handshake ok %d %d\n", p_mptcp, p_tcp);
	else
		printf("mptcp: FAILED handshake %d %d\n", p_mptcp, p_tcp), failures++;
	close(c_mptcp);
	close(c_tcp);
	close(a_mptcp);
	close(a_tcp);
	close(l);
	return failures != 0;
}
