// ICMP from user mode over lo: the ping group range opened to everyone, an
// echo through a ping socket, an echo and a timestamp request through a raw
// ICMP socket that filters out requests, a connected UDP socket told its
// peer's port is closed, and the IcmpMsg lines of /proc/net/snmp. Prints
// "icmp: ok" when all held.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/inet.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define IFF_UP 0x1
#define SOCK_RAW 3
#define SOL_RAW 255
#define ICMP_FILTER 1
#define MSG_DONTWAIT 0x40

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
		printf("icmp: FAILED %s\n", what);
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

static unsigned short csum(const unsigned char *p, int len)
{
	unsigned long sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += (unsigned long)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += (unsigned long)(p[len - 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)~sum;
}

// An ICMP message of type with identifier, sequence and len bytes of body, summed.
static int icmp_build(unsigned char *m, int type, int id, int seq, int len)
{
	memset(m, 0, (size_t)(8 + len));
	m[0] = (unsigned char)type;
	m[4] = (unsigned char)(id >> 8), m[5] = (unsigned char)id;
	m[6] = (unsigned char)(seq >> 8), m[7] = (unsigned char)seq;
	for (int i = 0; i < len; i++)
		m[8 + i] = (unsigned char)('a' + i);
	unsigned short c = csum(m, 8 + len);
	m[2] = (unsigned char)(c >> 8), m[3] = (unsigned char)c;
	return 8 + len;
}

// One datagram within two seconds: its length, or the error (-11 when none came).
static long recv_wait(int fd, unsigned char *buf, int size, struct sockaddr_in *from)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 2000) <= 0)
		return -11;
	socklen_t alen = sizeof(*from);
	return recvfrom(fd, buf, (size_t)size, 0, (struct sockaddr *)from, &alen);
}

static char file_buf[4096 + 1];

static void print_lines(const char *path, const char *prefix, const char *tag)
{
	int fd = (int)syscall(5, path, 0, 0);
	if (fd < 0) {
		check(0, path);
		return;
	}
	long n = 0, got;
	while (n < (long)sizeof(file_buf) - 1 && (got = read(fd, file_buf + n, sizeof(file_buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	file_buf[n > 0 ? n : 0] = 0;
	size_t len = strlen(prefix);
	for (char *p = file_buf; *p;) {
		char *nl = p;
		while (*nl && *nl != '\n')
			nl++;
		char keep = *nl;
		*nl = 0;
		if (!strncmp(p, prefix, len))
			printf("%s: %s\n", tag, p);
		if (!keep)
			break;
		p = nl + 1;
	}
}

int main(void)
{
	unsigned char msg[128], buf[256];
	struct sockaddr_in lo = loopback(0), from;
	char text[INET_ADDRSTRLEN];

	int ctl = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq_flags ifr;
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(ctl, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(ctl, SIOCSIFFLAGS, &ifr)))
		printf("icmp: lo up %ld\n", r);
	close(ctl);

	// Ping sockets: closed to every group until the range opens.
	long refused = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	printf("ping: default range %ld\n", refused);
	if (refused >= 0)
		close((int)refused);
	r = file_put("/proc/sys/net/ipv4/ping_group_range", "0 4294967294");
	check(r > 0, "ping_group_range");
	printf("ping: range %s\n", file_first_line("/proc/sys/net/ipv4/ping_group_range"));
	int ping = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	check(ping >= 0, "ping socket");
	// The kernel writes identifier and checksum: both left wrong here.
	int n = icmp_build(msg, 8, 0x4242, 1, 16);
	msg[2] ^= 0xff;
	r = sendto(ping, msg, (size_t)n, 0, (struct sockaddr *)&lo, sizeof(lo));
	check(r == n, "ping send");
	r = recv_wait(ping, buf, sizeof(buf), &from);
	if (r >= 8 && buf[0] == 0) {
		inet_format(AF_INET, &from.sin_addr, text, sizeof(text));
		printf("ping: reply seq %d from %s\n", buf[6] << 8 | buf[7], text);
		check(r == n && !memcmp(buf + 8, msg + 8, 16), "ping reply data");
		check(csum(buf, (int)r) == 0, "ping reply checksum");
	} else {
		printf("ping: recv %ld\n", r);
	}
	close(ping);

	// A raw ICMP socket that hides requests: its own echo request and the
	// timestamp request are filtered, only the replies arrive.
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	check(raw >= 0, "raw socket");
	unsigned int filter = 1u << 8 | 1u << 13;
	check(setsockopt(raw, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) == 0, "ICMP_FILTER");
	n = icmp_build(msg, 8, 0x99, 2, 8);
	check(sendto(raw, msg, (size_t)n, 0, (struct sockaddr *)&lo, sizeof(lo)) == n, "raw send");
	r = recv_wait(raw, buf, sizeof(buf), &from);
	int ihl = r > 0 ? (buf[0] & 15) * 4 : 0;
	long more = recvfrom(raw, buf + 128, 64, MSG_DONTWAIT, 0, 0);
	if (r > ihl && buf[ihl] == 0 && more == -11)
		printf("raw: echo reply only\n");
	else
		printf("raw: got %ld type %d, then %ld\n", r, r > ihl ? buf[ihl] : -1, more);

	n = icmp_build(msg, 13, 0x77, 3, 12);
	check(sendto(raw, msg, (size_t)n, 0, (struct sockaddr *)&lo, sizeof(lo)) == n, "timestamp send");
	r = recv_wait(raw, buf, sizeof(buf), &from);
	ihl = r > 0 ? (buf[0] & 15) * 4 : 0;
	if (r > ihl && buf[ihl] == 14)
		printf("raw: timestamp reply %ld bytes\n", r - ihl);
	else
		printf("raw: timestamp got %ld type %d\n", r, r > ihl ? buf[ihl] : -1);
	close(raw);

	// A connected UDP socket to a closed port learns it from the port unreachable.
	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in closed = loopback(9);
	check(connect(udp, (struct sockaddr *)&closed, sizeof(closed)) == 0, "udp connect");
	r = send(udp, "x", 1, 0);
	if (r != 1)
		printf("udp: send %ld\n", r);
	check(r == 1, "udp send");
	struct pollfd p = {udp, POLLIN, 0};
	poll(&p, 1, 2000);
	printf("udp: %ld\n", (long)recvfrom(udp, buf, sizeof(buf), MSG_DONTWAIT, 0, 0));
	close(udp);

	print_lines("/proc/net/snmp", "IcmpMsg:", "snmp");
	if (!failures)
		printf("icmp: ok\n");
	return failures ? 1 : 0;
}
