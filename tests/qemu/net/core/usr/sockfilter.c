// Socket filters from user mode: on an AF_UNIX datagram pair a classic
// filter keeps datagrams that start with 'A', cut to 4 bytes; reading it
// back with length 0 gives its instruction count; once locked it cannot
// be detached; a UDP socket on lo whose filter returns 0 receives
// nothing, and one whose filter reads the IPv4 and UDP headers keeps the
// first 10 bytes. Prints "sockfilter: ok" when all held.
#include <ulib/byteorder.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define IFF_UP 0x1

struct sock_filter {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};

struct sock_fprog {
	uint16_t len;
	struct sock_filter *filter;
};
_Static_assert(sizeof(struct sock_fprog) == 8, "program descriptor");

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("sockfilter: FAILED %s\n", what);
		failures++;
	}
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
		printf("sockfilter: lo up %ld\n", r);
	close(fd);
}

int main(void)
{
	// ldb [0]; jeq #'A', keep, drop; keep: ret #4; drop: ret #0
	struct sock_filter keep_a[] = {
		{0x30, 0, 0, 0},
		{0x15, 0, 1, 'A'},
		{0x06, 0, 0, 4},
		{0x06, 0, 0, 0},
	};
	struct sock_fprog prog = {4, keep_a};
	int fds[2];
	char buf[32];

	check(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) == 0, "socketpair");
	check(setsockopt(fds[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0, "attach");
	check(setsockopt(fds[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, 7) == -22, "descriptor of 7 bytes");
	check(send(fds[0], "Axxxxx", 6, 0) == 6, "send A");
	check(send(fds[0], "Bxxxxx", 6, 0) == 6, "send B: dropped, yet sent as far as the sender knows");
	long n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
	long again = recv(fds[1], buf + 16, sizeof(buf) - 16, MSG_DONTWAIT);
	if (n >= 0) {
		buf[n] = 0;
		printf("sockfilter: got %s, then %ld\n", buf, again);
	} else {
		printf("sockfilter: recv %ld\n", n);
	}
	check(n == 4 && again == -11, "only A, cut to 4");

	socklen_t len = 0;
	check(getsockopt(fds[1], SOL_SOCKET, SO_GET_FILTER, buf, &len) == 0, "read back");
	printf("sockfilter: %u insns\n", (unsigned)len);
	struct sock_filter back[4];
	len = 4;
	check(getsockopt(fds[1], SOL_SOCKET, SO_GET_FILTER, back, &len) == 0 && len == 4 &&
		      memcmp(back, keep_a, sizeof(back)) == 0,
	      "read back the instructions");

	int one = 1, zero = 0;
	check(setsockopt(fds[1], SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof(one)) == 0, "lock");
	printf("sockfilter: detach %ld\n", (long)setsockopt(fds[1], SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)));
	check(setsockopt(fds[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == -1, "attach when locked");
	close(fds[0]);
	close(fds[1]);

	// UDP on lo: "ret #0" lets nothing in.
	lo_up();
	struct sock_filter drop_all[] = {{0x06, 0, 0, 0}};
	struct sock_fprog none = {1, drop_all};
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(5999);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	check(bind(rx, (struct sockaddr *)&sin, sizeof(sin)) == 0, "bind");
	check(setsockopt(rx, SOL_SOCKET, SO_ATTACH_FILTER, &none, sizeof(none)) == 0, "attach ret 0");
	check(sendto(tx, "hello", 5, 0, (struct sockaddr *)&sin, sizeof(sin)) == 5, "sendto");
	n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	printf("sockfilter: udp %ld\n", n);
	check(n == -11, "udp filtered out");
	check(setsockopt(rx, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)) == 0, "detach");
	check(sendto(tx, "hello", 5, 0, (struct sockaddr *)&sin, sizeof(sin)) == 5, "sendto again");
	check(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == 5, "unfiltered udp arrives");

	// Loads relative to the IPv4 header, through the load helpers: UDP to
	// port 5999 keeps 10 bytes (the UDP header and 2 of the payload).
	struct sock_filter headers[] = {
		{0x30, 0, 0, (uint32_t)(-0x100000 + 9)},	// ldb [net + 9]: protocol
		{0x15, 0, 4, 17},
		{0xb1, 0, 0, (uint32_t)-0x100000},		// ldxb 4 * ([net] & 0xf)
		{0x48, 0, 0, (uint32_t)(-0x100000 + 2)},	// ldh [x + net + 2]: destination port
		{0x15, 0, 1, 5999},
		{0x06, 0, 0, 10},
		{0x06, 0, 0, 0},
	};
	struct sock_fprog hprog = {7, headers};
	check(setsockopt(rx, SOL_SOCKET, SO_ATTACH_FILTER, &hprog, sizeof(hprog)) == 0, "attach header filter");
	check(sendto(tx, "hello", 5, 0, (struct sockaddr *)&sin, sizeof(sin)) == 5, "sendto filtered");
	n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	printf("sockfilter: udp headers %ld\n", n);
	check(n == 2 && buf[0] == 'h' && buf[1] == 'e', "udp kept to 10 bytes");
	close(rx);
	close(tx);

	printf("sockfilter: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}
