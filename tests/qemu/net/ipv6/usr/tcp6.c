// TCP over IPv6 from user mode on lo: a listener on [::]:7000 accepts a
// client of [::1] and exchanges "ping"/"pong", then accepts an IPv4
// client of 127.0.0.1 as ::ffff:127.0.0.1; a connect to a closed port is
// refused; /proc/net/tcp6 lists the listener and the mapped child. Anything wrong prints
// "tcp6: FAILED ...".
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

#define AF_INET6 10
#define IFF_UP 0x1
#define PORT 7000
// A peer silent this long has stalled: the run fails at once, not by a time-out.
#define STALL_MS 5000

static int failures;

static void fail(const char *what, long v)
{
	printf("tcp6: FAILED %s %ld\n", what, v);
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

static struct sockaddr_in6 addr6(int last, int port)
{
	struct sockaddr_in6 sin6;
	memset(&sin6, 0, sizeof(sin6));
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(port);
	sin6.sin6_addr.s6_addr[15] = (unsigned char)last;
	return sin6;
}

// The next connection of the listener with its peer printed, or -110 when none comes in time.
static long accept_print(int lfd)
{
	struct pollfd p = {lfd, POLLIN, 0};
	if (poll(&p, 1, STALL_MS) != 1)
		return -110;
	struct sockaddr_in6 peer;
	socklen_t len = sizeof(peer);
	long fd = accept(lfd, (struct sockaddr *)&peer, &len);
	if (fd < 0)
		return fd;
	char text[64];
	if (len != sizeof(peer) || peer.sin6_family != AF_INET6 ||
	    inet_format(AF_INET6, &peer.sin6_addr, text, sizeof(text)) < 0) {
		fail("peer address", (long)len);
		return fd;
	}
	printf("tcp6: accepted %s\n", text);
	return fd;
}

// Reads exactly n bytes within the stall limit: n, or what went wrong.
static long read_all(int fd, char *buf, long n)
{
	long got = 0;
	while (got < n) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, STALL_MS) != 1)
			return -110;
		long r = read(fd, buf + got, n - got);
		if (r <= 0)
			return r ? r : got;
		got += r;
	}
	return got;
}

static void exchange(int client, int server)
{
	char buf[8];
	long r = write(client, "ping", 4);
	if (r != 4 || (r = read_all(server, buf, 4)) != 4 || memcmp(buf, "ping", 4))
		fail("ping", r);
	r = write(server, "pong", 4);
	if (r != 4 || (r = read_all(client, buf, 4)) != 4 || memcmp(buf, "pong", 4))
		fail("pong", r);
	else
		printf("tcp6: ping pong ok\n");
}

static char proc[8192];

// Prints the header of /proc/net/tcp6 (when asked) and the lines of sockets in state st
// bound to port; with mapped, only those whose local address is IPv4-mapped.
static void proc_lines(const char *st, int port, int header, int mapped)
{
	int fd = (int)syscall(5, "/proc/net/tcp6", 0, 0);
	if (fd < 0) {
		fail("open /proc/net/tcp6", fd);
		return;
	}
	long n = 0, got;
	while (n < (long)sizeof(proc) - 1 && (got = read(fd, proc + n, sizeof(proc) - 1 - n)) > 0)
		n += got;
	close(fd);
	proc[n > 0 ? n : 0] = 0;
	char want[8];
	snprintf(want, sizeof(want), ":%04X", port);
	int line = 0, found = 0;
	for (char *p = proc; *p; line++) {
		char *end = p;
		while (*end && *end != '\n')
			end++;
		char save = *end;
		*end = 0;
		// "%4d: " then the local address (32 hex digits, the port), the remote one, the state.
		if (line == 0) {
			if (header)
				printf("tcp6: %s\n", p);
		} else if (end - p > 84 && !strncmp(p + 38, want, 5) && !strncmp(p + 82, st, 2) &&
			   (!mapped || !strncmp(p + 22, "0000FFFF", 8))) {
			printf("tcp6: %s\n", p);
			found++;
		}
		*end = save;
		p = *end ? end + 1 : end;
	}
	if (!found)
		fail("no line in state", 0);
}

int main(int argc, char **argv)
{
	(void)argc, (void)argv;
	lo_up();

	int lfd = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 any = addr6(0, PORT);
	long r = lfd < 0 ? lfd : bind(lfd, (struct sockaddr *)&any, sizeof(any));
	if (!r)
		r = listen(lfd, 8);
	if (r) {
		fail("listen", r);
		return 1;
	}

	// Over IPv6 to ::1.
	int c6 = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 loop = addr6(1, PORT);
	r = connect(c6, (struct sockaddr *)&loop, sizeof(loop));
	if (r)
		fail("connect ::1", r);
	long s6 = accept_print(lfd);
	if (s6 < 0)
		fail("accept ::1", s6);
	else
		exchange(c6, (int)s6);

	// An IPv4 client reaches the same listener through a mapped address.
	int c4 = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(PORT);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	r = connect(c4, (struct sockaddr *)&sin, sizeof(sin));
	if (r)
		fail("connect 127.0.0.1", r);
	long s4 = accept_print(lfd);
	if (s4 < 0)
		fail("accept 127.0.0.1", s4);
	else
		exchange(c4, (int)s4);

	// Nobody listens on 7001: the reset refuses the connect.
	int cc = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 closed = addr6(1, PORT + 1);
	printf("tcp6 closed port: %d\n", connect(cc, (struct sockaddr *)&closed, sizeof(closed)));

	proc_lines("0A", PORT, 1, 0);
	// The IPv4 client's connection as the listener's child sees it.
	proc_lines("01", PORT, 0, 1);

	close(cc);
	close(c4);
	close(c6);
	if (s4 >= 0)
		close((int)s4);
	if (s6 >= 0)
		close((int)s6);
	close(lfd);
	if (failures)
		return 1;
	printf("tcp6: ok\n");
	return 0;
}
