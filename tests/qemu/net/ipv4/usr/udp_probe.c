// UDP and UDP-Lite datagrams over lo from user mode: a plain send names
// its sender, three sends with MSG_MORE, MSG_MORE and none arrive as one
// datagram, a 100-byte datagram read into 10 bytes is cut with MSG_TRUNC,
// a UDP_SEGMENT send of 64000 bytes reaches a UDP_GRO receiver as one
// packet of 500-byte segments, 3500 bytes in 1000-byte segments reach a
// receiver without UDP_GRO as four datagrams, the receiver's /proc/net/udp line shows its
// address, and a UDP-Lite pair exchanges a datagram. Prints "udp: ok"
// when all held.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/inet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define IFF_UP 0x1
#define SOL_UDP 17
#define UDP_SEGMENT 103
#define UDP_GRO 104
#define IPPROTO_UDPLITE 136

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
_Static_assert(sizeof(struct ifreq_flags) == 32, "ifreq");

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("udp: FAILED %s\n", what);
		failures++;
	}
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

static int bound(int protocol, int port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, protocol);
	if (fd < 0)
		return fd;
	struct sockaddr_in sin = loopback(port);
	int r = bind(fd, (struct sockaddr *)&sin, sizeof(sin));
	if (r) {
		printf("udp: bind %d: %d\n", port, r);
		close(fd);
		return r;
	}
	return fd;
}

static long send_to(int fd, const void *buf, size_t len, int flags, int port)
{
	struct sockaddr_in to = loopback(port);
	return sendto(fd, buf, len, flags, (struct sockaddr *)&to, sizeof(to));
}

static char big[64000];
static char file_buf[2048 + 1];

// The text of path, NUL-terminated; a sequence file may hand out one line a read.
static const char *slurp(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	if (fd < 0)
		return "";
	long n = 0, got;
	while (n < (long)sizeof(file_buf) - 1 && (got = read(fd, file_buf + n, sizeof(file_buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	file_buf[n > 0 ? n : 0] = 0;
	return file_buf;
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
		printf("udp: lo up %ld\n", r);
	close(fd);
}

int main(void)
{
	lo_up();
	int rx = bound(0, 5000), tx = bound(0, 5001);
	check(rx >= 0 && tx >= 0, "sockets");
	if (rx < 0 || tx < 0)
		return 1;

	// A plain send, read back with the sender's address.
	char buf[128];
	struct sockaddr_in from;
	socklen_t alen = sizeof(from);
	check(send_to(tx, "hello", 5, 0, 5000) == 5, "send hello");
	memset(&from, 0, sizeof(from));
	long n = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
	char text[INET_ADDRSTRLEN];
	inet_format(AF_INET, &from.sin_addr, text, sizeof(text));
	printf("udp: %ld bytes from %s:%d\n", n, text, ntohs(from.sin_port));
	check(n == 5 && !memcmp(buf, "hello", 5), "hello's bytes");

	// Corked by MSG_MORE: three sends, one datagram.
	long s1 = send_to(tx, "abcd", 4, MSG_MORE, 5000);
	long s2 = send_to(tx, "efgh", 4, MSG_MORE, 5000);
	check(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == -11, "nothing sent while corked");
	long s3 = send_to(tx, "ijkl", 4, 0, 5000);
	check(s1 == 4 && s2 == 4 && s3 == 4, "corked sends");
	n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	if (n == 12 && !memcmp(buf, "abcdefghijkl", 12) && recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == -11)
		printf("udp: one datagram of %ld bytes\n", n);
	else
		printf("udp: corked read %ld\n", n);

	// A short buffer: the rest of the datagram is lost and MSG_TRUNC says so.
	check(send_to(tx, big, 100, 0, 5000) == 100, "send 100");
	struct iovec iov = {buf, 10};
	struct msghdr msg;
	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	n = recvmsg(rx, &msg, MSG_DONTWAIT);
	printf("udp: %ld%s\n", n, (msg.msg_flags & MSG_TRUNC) ? " MSG_TRUNC" : "");

	// UDP_SEGMENT: one packet of 128 segments; a GRO receiver takes it whole and is told the segment size.
	int one = 1, seg = 500;
	check(setsockopt(rx, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0, "UDP_GRO");
	check(setsockopt(tx, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)) == 0, "UDP_SEGMENT");
	for (int i = 0; i < (int)sizeof(big); i++)
		big[i] = (char)(i * 7);
	long sent = send_to(tx, big, sizeof(big), 0, 5000);
	// One segment's worth or less goes out as a plain datagram.
	check(send_to(tx, big, 1, 0, 5000) == 1, "one byte");
	static char rbig[65536];
	char ctl[64];
	iov.iov_base = rbig;
	iov.iov_len = sizeof(rbig);
	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	n = recvmsg(rx, &msg, MSG_DONTWAIT);
	int gso = -1;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
		if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
			memcpy(&gso, CMSG_DATA(c), sizeof(gso));
	printf("udp: segmented send %ld, read %ld segment %d\n", sent, n, gso);
	check(n == 64000 && !memcmp(rbig, big, sizeof(big)), "segmented bytes");
	check(recv(rx, rbig, sizeof(rbig), MSG_DONTWAIT) == 1, "one byte after it");

	// Without UDP_GRO the receiver gets the segments as datagrams: 3500 bytes in 1000s.
	int zero = 0;
	seg = 1000;
	check(setsockopt(rx, SOL_UDP, UDP_GRO, &zero, sizeof(zero)) == 0, "UDP_GRO off");
	check(setsockopt(tx, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)) == 0, "UDP_SEGMENT 1000");
	check(send_to(tx, big, 3500, 0, 5000) == 3500, "3500 bytes");
	long part[4];
	for (int i = 0; i < 4; i++)
		part[i] = recv(rx, rbig + i * 1000, 1000 + 1, MSG_DONTWAIT);
	printf("udp_gso: %ld %ld %ld %ld\n", part[0], part[1], part[2], part[3]);
	check(!memcmp(rbig, big, 3500), "segments in order");
	check(recv(rx, rbig, sizeof(rbig), MSG_DONTWAIT) < 0, "nothing after the segments");
	seg = 0;
	setsockopt(tx, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg));

	// The receiver's /proc/net/udp line: the local address after the slot.
	const char *p = slurp("/proc/net/udp"), *line = "";
	for (; *p; p++)
		if (!strncmp(p, ": 7F000001:1388", 15)) {
			line = p + 2;
			break;
		}
	char local[14] = {0};
	memcpy(local, line, *line ? 13 : 0);
	printf("udp: proc %s\n", local);
	close(tx);
	close(rx);

	// UDP-Lite: full coverage by default; the deprecation warning comes once for both sockets.
	int lrx = bound(IPPROTO_UDPLITE, 5000), ltx = bound(IPPROTO_UDPLITE, 5001);
	check(lrx >= 0 && ltx >= 0, "udplite sockets");
	if (lrx >= 0 && ltx >= 0) {
		check(send_to(ltx, "lite!", 5, 0, 5000) == 5, "udplite send");
		n = recv(lrx, buf, sizeof(buf), MSG_DONTWAIT);
		printf("udplite: %ld bytes\n", n);
		check(n == 5 && !memcmp(buf, "lite!", 5), "udplite bytes");
	}
	close(lrx);
	close(ltx);
	if (!failures)
		printf("udp: ok\n");
	return failures ? 1 : 0;
}
