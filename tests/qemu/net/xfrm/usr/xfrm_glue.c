// The IPv4 and IPv6 IPsec glue from user mode: both bundle thresholds
// with their defaults, and an ESP datagram to 127.0.0.1 while no ESP
// handler is loaded, which IPv4 answers with protocol unreachable.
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
#define IPPROTO_ESP 50

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
_Static_assert(sizeof(struct ifreq_flags) == 32, "ifreq");

static const char *line_of(const char *path)
{
	const char *l = file_first_line(path);
	return l ? l : "?";
}

static unsigned short ip_sum(const unsigned char *p, int n)
{
	unsigned int s = 0;
	for (int i = 0; i < n; i += 2)
		s += (unsigned int)(p[i] << 8 | p[i + 1]);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned short)~s;
}

// 0: ICMP protocol unreachable quoting our ESP datagram; otherwise what went wrong.
static int esp_to_loopback(void)
{
	unsigned char pkt[20 + 16], buf[256];
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	if (icmp < 0 || raw < 0)
		return -1;
	memset(pkt, 0, sizeof(pkt));
	pkt[0] = 0x45;
	pkt[3] = sizeof(pkt);
	pkt[8] = 64;
	pkt[9] = IPPROTO_ESP;
	pkt[12] = 127, pkt[15] = 1;
	pkt[16] = 127, pkt[19] = 1;
	pkt[20 + 3] = 0x42; // the SPI of nobody
	unsigned short s = ip_sum(pkt, 20);
	pkt[10] = (unsigned char)(s >> 8);
	pkt[11] = (unsigned char)s;
	struct sockaddr_in lo;
	memset(&lo, 0, sizeof(lo));
	lo.sin_family = AF_INET;
	lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (sendto(raw, pkt, sizeof(pkt), 0, (struct sockaddr *)&lo, sizeof(lo)) != (long)sizeof(pkt))
		return -2;
	for (int tries = 0; tries < 4; tries++) {
		struct pollfd p = {icmp, POLLIN, 0};
		if (poll(&p, 1, 2000) <= 0)
			return -11;
		long n = recv(icmp, buf, sizeof(buf), 0);
		if (n < 20 + 8 + 20)
			continue;
		int ihl = (buf[0] & 15) * 4;
		// Type 3 code 2 about a datagram of protocol 50.
		if (buf[ihl] == 3 && buf[ihl + 1] == 2 && buf[ihl + 8 + 9] == IPPROTO_ESP)
			return 0;
		if (buf[ihl] == 3)
			return 100 + buf[ihl + 1];
	}
	return -3;
}

int main(void)
{
	char v4[16];
	const char *l = line_of("/proc/sys/net/ipv4/xfrm4_gc_thresh");
	// The next read reuses the line buffer.
	size_t n = strlen(l) < sizeof(v4) - 1 ? strlen(l) : sizeof(v4) - 1;
	memcpy(v4, l, n);
	v4[n] = 0;
	printf("xfrm: gc %s %s\n", v4, line_of("/proc/sys/net/ipv6/xfrm6_gc_thresh"));

	int ctl = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq_flags ifr;
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(ctl, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(ctl, SIOCSIFFLAGS, &ifr)))
		printf("xfrm: lo up %ld\n", r);
	close(ctl);
	int e = esp_to_loopback();
	if (e)
		printf("xfrm: esp to 127.0.0.1: %d\n", e);
	else
		printf("xfrm: esp to 127.0.0.1 protocol unreachable\n");
	return 0;
}
