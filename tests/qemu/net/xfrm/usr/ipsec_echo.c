// UDP echoes that the test image's SAs protect: port 7000 over 127.0.0.1
// and ::1 in transport mode; ESP in UDP on a socket of encapsulation type
// 2, which never sees a keep-alive but gets an IKE datagram; and port
// 7001 through the tunnel SA.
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
#define SOL_UDP 17
#define UDP_ENCAP 100
#define UDP_ENCAP_ESPINUDP 2

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
_Static_assert(sizeof(struct ifreq_flags) == 32, "ifreq");

union addr {
	struct sockaddr sa;
	struct sockaddr_in v4;
	struct sockaddr_in6 v6;
};

// port is in host byte order. The result is the address length that bind and sendto need for the
// family.
static socklen_t loopback(union addr *a, int family, unsigned short port)
{
	memset(a, 0, sizeof(*a));
	if (family == AF_INET) {
		a->v4.sin_family = AF_INET;
		a->v4.sin_port = htons(port);
		a->v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return sizeof(a->v4);
	}
	a->v6.sin6_family = AF_INET6;
	a->v6.sin6_port = htons(port);
	a->v6.sin6_addr.s6_addr[15] = 1;
	return sizeof(a->v6);
}

// Waits at most 3 seconds, so a datagram dropped on the way gives -11 instead of a hang; a poll
// error gives -11 too.
static long wait_recv(int fd, void *buf, size_t len, union addr *from)
{
	struct pollfd p = {fd, POLLIN, 0};
	socklen_t alen = sizeof(*from);
	if (poll(&p, 1, 3000) <= 0)
		return -11;
	return recvfrom(fd, buf, len, 0, &from->sa, &alen);
}

// 0 when a message to port and its echo both arrive intact.
static int echo(int family, unsigned short port)
{
	union addr srv, peer;
	char buf[64];
	socklen_t len = loopback(&srv, family, port);
	int s = socket(family, SOCK_DGRAM, 0), c = socket(family, SOCK_DGRAM, 0);
	// Each step has its own negative result, which main prints: -4 means the request was lost or
	// altered, -6 the same for the reply.
	if (s < 0 || c < 0)
		return -1;
	if (bind(s, &srv.sa, len))
		return -2;
	// c is not bound, so the kernel gives it a source port on this send. The request therefore
	// matches the policies by destination port and the reply by source port.
	if (sendto(c, "ping esp", 8, 0, &srv.sa, len) != 8)
		return -3;
	long n = wait_recv(s, buf, sizeof(buf), &peer);
	if (n != 8 || memcmp(buf, "ping esp", 8))
		return -4;
	if (sendto(s, "pong esp", 8, 0, &peer.sa, family == AF_INET ? sizeof(peer.v4) : sizeof(peer.v6)) != 8)
		return -5;
	n = wait_recv(c, buf, sizeof(buf), &peer);
	if (n != 8 || memcmp(buf, "pong esp", 8))
		return -6;
	close(s);
	close(c);
	return 0;
}

// Returns 0 when the socket swallows the keep-alive and delivers the IKE datagram whole, else a
// negative number for the failing step.
static int encap(void)
{
	union addr a, from;
	char buf[64];
	socklen_t len = loopback(&a, AF_INET, 4500);
	int s = socket(AF_INET, SOCK_DGRAM, 0), c = socket(AF_INET, SOCK_DGRAM, 0);
	int type = UDP_ENCAP_ESPINUDP;
	// The option must be in place before the sends, or both datagrams would arrive as plain UDP.
	if (bind(s, &a.sa, len) || setsockopt(s, SOL_UDP, UDP_ENCAP, &type, sizeof(type)))
		return -1;
	const unsigned char keepalive = 0xff;
	// The four zero bytes stand where an ESP packet has its SPI, which is never zero on the wire,
	// and so mark the datagram as IKE.
	const char ike[12] = {0, 0, 0, 0, 'i', 'k', 'e', ' ', 'i', 'n', 'i', 't'};
	if (sendto(c, &keepalive, 1, 0, &a.sa, len) != 1 || sendto(c, ike, sizeof(ike), 0, &a.sa, len) != 12)
		return -2;
	long n = wait_recv(s, buf, sizeof(buf), &from);
	// The keep-alive was sent first, so had it got through it would be read here as one byte,
	// hence -3. A timeout's -11 ends as -4.
	if (n != (long)sizeof(ike) || memcmp(buf, ike, sizeof(ike)))
		return n == 1 ? -3 : -4;
	struct pollfd p = {s, POLLIN, 0};
	// Nothing more may be queued: poll returns 0 only after 200 ms of silence.
	if (poll(&p, 1, 200) != 0)
		return -5;
	close(s);
	close(c);
	return 0;
}

int main(void)
{
	int ctl = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq_flags ifr;
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	// The flags are read first so that IFF_UP is added to those lo already has.
	long r = ioctl(ctl, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(ctl, SIOCSIFFLAGS, &ifr)))
		printf("ipsec: lo up %ld\n", r);
	close(ctl);

	// IPv4's loopback skips IPsec unless told otherwise.
	if (file_put("/proc/sys/net/ipv4/conf/lo/disable_xfrm", "0") <= 0 ||
	    file_put("/proc/sys/net/ipv4/conf/lo/disable_policy", "0") <= 0)
		printf("ipsec: lo settings refused\n");

	int e4 = echo(AF_INET, 7000), e6 = echo(AF_INET6, 7000);
	if (!e4 && !e6)
		printf("ipsec: udp over esp ok\n");
	else
		printf("ipsec: udp over esp %d %d\n", e4, e6);
	// Reading the file runs the image's show, so the counts are those reached after the transport
	// echoes; the second read below follows the tunnel echo.
	const char *counts = file_first_line("/proc/ipsec_test");
	printf("ipsec: counts read %s\n", counts ? counts : "?");
	int en = encap();
	if (!en)
		printf("ipsec: encap ok\n");
	else
		printf("ipsec: encap %d\n", en);

	// A decapsulated packet has lost its output route: lo must route
	// 127.0.0.1 to itself and accept its own source address on input.
	if (file_put("/proc/sys/net/ipv4/conf/lo/route_localnet", "1") <= 0 ||
	    file_put("/proc/sys/net/ipv4/conf/lo/accept_local", "1") <= 0)
		printf("ipsec: lo routing settings refused\n");
	int et = echo(AF_INET, 7001);
	if (!et)
		printf("ipsec: tunnel ok\n");
	else
		printf("ipsec: tunnel %d\n", et);
	counts = file_first_line("/proc/ipsec_test");
	printf("ipsec: counts read %s\n", counts ? counts : "?");
	// The exit status is 0 even after failures; the printed lines carry the results.
	return 0;
}
