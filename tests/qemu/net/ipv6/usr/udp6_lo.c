// UDP, raw and ping sockets over IPv6 on lo from user mode: a datagram
// from ::1 read back with its packet info and hop limit, one from the
// IPv4 loopback read on a dual-stack socket, a connected socket told of
// a closed port, the /proc/net/udp6 header and the line of a bound
// socket, an echo through a ping socket with a raw ICMPv6 socket that
// lets only echo replies through, and two UDP-Lite sockets.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/inet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

// ICMP6_FILTER goes with level IPPROTO_ICMPV6; the option numbers from RECVPKTINFO to HOPLIMIT and
// the two flow label ones go with IPPROTO_IPV6.
#define RECVPKTINFO 49
#define PKTINFO 50
#define RECVHOPLIMIT 51
#define HOPLIMIT 52
#define ICMP6_FILTER 1
#define MSG_DONTWAIT 0x40
#define FLOWLABEL_MGR 32
#define SEND_FLOWINFO 33

// Passed to the kernel as raw bytes, so field order and sizes are fixed: 16 + 4 + 2 + 6 + 4 = 32
// bytes with no padding. The label is in network byte order.
struct flowlabel_req {
	struct in6_addr dst;
	unsigned int label;
	unsigned char action, share;
	unsigned short flags, expires, linger;
	unsigned int pad;
};

// Shared by the tests for datagrams and /proc text alike, so each read overwrites the last one.
// The extra byte leaves room for the terminator after 8192 bytes of text.
static char buf[8192 + 1];

// Whether needle occurs in s.
static int contains(const char *s, const char *needle)
{
	size_t n = strlen(needle);
	// strncmp stops at the terminator of s, so a needle longer than what is left of s simply does
	// not match.
	for (; *s; s++)
		if (!strncmp(s, needle, n))
			return 1;
	return 0;
}

// Only the first character of last picks the address: "m" gives the IPv4-mapped loopback, "1"
// gives ::1, and anything else, such as "any", leaves the unspecified address ::. The port is
// taken in host order.
static struct sockaddr_in6 addr6(const char *last, unsigned short port)
{
	struct sockaddr_in6 a;
	memset(&a, 0, sizeof(a));
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	if (last[0] == 'm') {
		// ::ffff:127.0.0.1
		a.sin6_addr.s6_addr[10] = 0xff;
		a.sin6_addr.s6_addr[11] = 0xff;
		a.sin6_addr.s6_addr[12] = 127;
		a.sin6_addr.s6_addr[15] = 1;
	} else if (last[0] == '1') {
		a.sin6_addr.s6_addr[15] = 1;
	}
	return a;
}

// Waits 100 ms. The receives here use MSG_DONTWAIT, so a datagram or ICMP error has to be queued
// before they run; without the wait they could find nothing.
static void nap(void)
{
	struct timespec ts = {0, 100 * 1000 * 1000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

static void with_pktinfo(void)
{
	int rx = socket(AF_INET6, SOCK_DGRAM, 0), tx = socket(AF_INET6, SOCK_DGRAM, 0);
	struct sockaddr_in6 at = addr6("1", 7001);
	int on = 1;
	if (rx < 0 || tx < 0 || bind(rx, (struct sockaddr *)&at, sizeof(at))) {
		printf("udp6: sockets %d %d\n", rx, tx);
		return;
	}
	// Both options are switched on before the send, so the datagram is read with its control
	// messages. The results are printed, not acted on.
	printf("udp6: recvpktinfo %d\n", setsockopt(rx, IPPROTO_IPV6, RECVPKTINFO, &on, sizeof(on)));
	printf("udp6: recvhoplimit %d\n", setsockopt(rx, IPPROTO_IPV6, RECVHOPLIMIT, &on, sizeof(on)));
	long sent = sendto(tx, "hello", 5, 0, (struct sockaddr *)&at, sizeof(at));
	if (sent != 5)
		printf("udp6: send %ld\n", sent);
	nap();
	struct sockaddr_in6 from;
	unsigned char ctl[128];
	struct iovec iov = {buf, sizeof(buf)};
	// The initializers go by position: peer address and its size, the one iovec, the control
	// buffer and its size, then the flags.
	struct msghdr msg = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
	long n = recvmsg(rx, &msg, MSG_DONTWAIT);
	// The -1 values survive when a control message is absent, which makes its absence visible in
	// the printed line.
	int ifindex = -1, hops = -1;
	for (struct cmsghdr *c = cmsg_first(&msg); c; c = cmsg_next(&msg, c)) {
		if (c->cmsg_level != IPPROTO_IPV6)
			continue;
		// The packet info is a 16-byte destination address followed by the 4-byte interface index,
		// hence the offset of 16. memcpy avoids assuming that the control data is aligned.
		if (c->cmsg_type == PKTINFO)
			memcpy(&ifindex, CMSG_DATA(c) + 16, 4);
		else if (c->cmsg_type == HOPLIMIT)
			memcpy(&hops, CMSG_DATA(c), 4);
	}
	char text[INET6_ADDRSTRLEN];
	inet_format(AF_INET6, &from.sin6_addr, text, sizeof(text));
	printf("udp6: %ld bytes from %s ifindex %d hoplimit %d\n", n, text, ifindex, hops);

	// The /proc line of the bound socket: ::1 port 7001 (1B59), unconnected, state 07.
	int fd = (int)syscall(5, "/proc/net/udp6", 0, 0);
	long len = 0, got;
	// Reads until end of file or a full buffer, since one read of a /proc file may return only
	// part of it. A failed open skips the loop and leaves an empty string.
	while (fd >= 0 && len < (long)sizeof(buf) - 1 && (got = read(fd, buf + len, sizeof(buf) - 1 - len)) > 0)
		len += got;
	if (fd >= 0)
		close(fd);
	buf[len > 0 ? len : 0] = 0;
	char *nl = strchr(buf, '\n');
	if (nl)
		*nl = 0;
	printf("udp6 proc: %s\n", buf);
	// Starts at the line after the header. With no newline at all, p points at the terminator and
	// the loop does not run.
	for (char *p = nl ? nl + 1 : buf + len; *p;) {
		char *e = strchr(p, '\n');
		if (e)
			*e = 0;
		if (contains(p, "00000000000000000000000000000001:1B59"))
			printf("udp6 proc: bound %s\n", p);
		if (!e)
			break;
		p = e + 1;
	}
	close(rx);
	close(tx);
}

// Sends from an AF_INET socket to an AF_INET6 one bound to :: on port 7002. IPV6_V6ONLY is not
// touched, so the test relies on the default that lets IPv4 traffic in; the sender then shows up
// as a mapped address.
static void mapped(void)
{
	int rx = socket(AF_INET6, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in6 at = addr6("any", 7002);
	bind(rx, (struct sockaddr *)&at, sizeof(at));
	struct sockaddr_in to;
	memset(&to, 0, sizeof(to));
	to.sin_family = AF_INET;
	to.sin_port = htons(7002);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sendto(tx, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to));
	nap();
	struct sockaddr_in6 from;
	// Goes in as the room available and comes back as the size of the address written.
	socklen_t flen = sizeof(from);
	long n = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
	char text[INET6_ADDRSTRLEN];
	inet_format(AF_INET6, &from.sin6_addr, text, sizeof(text));
	printf("udp6 mapped: %ld bytes from %s\n", n, text);
	close(rx);
	close(tx);
}

/* A label reserved for ::1 (the kernel draws it), sent with by a connected socket and read back by a get. */
static void flowlabel(void)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	struct flowlabel_req r, g;
	memset(&r, 0, sizeof(r));
	r.dst = addr6("1", 0).sin6_addr;
	r.share = 1;
	r.flags = 1;
	r.linger = 6;
	// This option works in both directions: the label goes in as 0 and the kernel writes the one
	// it chose back into r, which is why r is read after the call.
	int rc = setsockopt(fd, IPPROTO_IPV6, FLOWLABEL_MGR, &r, sizeof(r));
	unsigned int label = ntohl(r.label);
	// A flow label has 20 bits, so a drawn one lies between 1 and 0xfffff.
	printf("udp6 flowlabel: take %d, label %s\n", rc, label && label <= 0xfffff ? "drawn" : "missing");
	int on = 1;
	setsockopt(fd, IPPROTO_IPV6, SEND_FLOWINFO, &on, sizeof(on));
	struct sockaddr_in6 to = addr6("1", 7002);
	// Copied without htonl because r.label is already in network byte order.
	to.sin6_flowinfo = r.label;
	rc = connect(fd, (struct sockaddr *)&to, sizeof(to));
	memset(&g, 0, sizeof(g));
	socklen_t gl = sizeof(g);
	int grc = getsockopt(fd, IPPROTO_IPV6, FLOWLABEL_MGR, &g, &gl);
	printf("udp6 flowlabel: connect %d, get %d, %s\n", rc, grc, g.label == r.label ? "same label" : "other label");
	close(fd);
}

// Connecting a UDP socket sends nothing and only fixes its peer, so it succeeds even though nobody
// listens on 7999. The send provokes an ICMPv6 port unreachable, which the kernel keeps as an
// error on the socket and hands to the next recv.
static void closed_port(void)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	struct sockaddr_in6 to = addr6("1", 7999);
	int rc = connect(fd, (struct sockaddr *)&to, sizeof(to));
	if (rc) {
		printf("udp6 closed port: connect %d\n", rc);
		close(fd);
		return;
	}
	send(fd, "x", 1, 0);
	nap();
	printf("udp6 closed port: %ld\n", (long)recv(fd, buf, sizeof(buf), MSG_DONTWAIT));
	close(fd);
}

static void ping(void)
{
	// Ping sockets are open only to groups in this range, and the IPv4 setting governs the IPv6
	// ones too. It must be written before the ping socket is created.
	file_put("/proc/sys/net/ipv4/ping_group_range", "0 0");
	// Opened and filtered before the echo is sent, so that it sees the whole exchange.
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	unsigned int filter[8];
	// Everything blocked but type 129, the echo reply (bit 129 of the filter words).
	memset(filter, 0xff, sizeof(filter));
	// A set bit blocks its type. For 129 the word is 129 / 32 = 4 and the bit 129 % 32 = 1, so
	// filter[4] becomes 0xfffffffd.
	filter[129 / 32] &= ~(1u << (129 % 32));
	printf("raw6: filter %d\n", setsockopt(raw, IPPROTO_ICMPV6, ICMP6_FILTER, filter, sizeof(filter)));
	int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	// Type 128 (echo request), code 0, a zero checksum and identifier that the kernel fills in,
	// sequence number 1, then four bytes of payload.
	unsigned char echo[12] = {128, 0, 0, 0, 0, 0, 0, 1, 'p', 'i', 'n', 'g'};
	struct sockaddr_in6 to = addr6("1", 0);
	long sent = sendto(fd, echo, sizeof(echo), 0, (struct sockaddr *)&to, sizeof(to));
	if (sent != (long)sizeof(echo))
		printf("ping6: send %ld (socket %d)\n", sent, fd);
	nap();
	struct sockaddr_in6 from;
	socklen_t flen = sizeof(from);
	long n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
	char text[INET6_ADDRSTRLEN];
	inet_format(AF_INET6, &from.sin6_addr, text, sizeof(text));
	// Eight bytes make a full ICMPv6 header, so the sequence number in bytes 6 and 7 is there to
	// read: 0 << 8 | 1 gives 1.
	if (n >= 8 && (unsigned char)buf[0] == 129)
		printf("ping6: reply seq %d from %s\n", (unsigned char)buf[6] << 8 | (unsigned char)buf[7], text);
	else
		printf("ping6: read %ld\n", n);
	// The echo request was filtered out; the reply came through.
	for (;;) {
		// Drains the queue until recv reports an error, normally that nothing is left. A type that
		// slipped past the filter would show as an additional line.
		n = recv(raw, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 0)
			break;
		printf("raw6: type %d\n", (unsigned char)buf[0]);
	}
	close(fd);
	close(raw);
}

// Protocol 136 is UDP-Lite. Only the creation of the sockets is tried; no data is sent.
static void lite(void)
{
	int a = socket(AF_INET6, SOCK_DGRAM, 136), b = socket(AF_INET6, SOCK_DGRAM, 136);
	printf("udplite6: sockets %s\n", a >= 0 && b >= 0 ? "2" : "failed");
	close(a);
	close(b);
}

// Returns 0 whatever the tests found, so a failure shows only in the printed lines.
int main(void)
{
	file_put("/sys/class/net/lo/flags", "0x1003");
	nap();
	with_pktinfo();
	mapped();
	flowlabel();
	closed_port();
	ping();
	lite();
	printf("udp6_lo: done\n");
	return 0;
}
