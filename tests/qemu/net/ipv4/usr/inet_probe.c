// IPv4 datagram sockets from user mode: lo comes up, a UDP socket binds
// 127.0.0.1:5000 and getsockname names it, a second socket binding the
// same address is refused, and (told "connect") the first connects to
// 127.0.0.1:6000 and getpeername names the peer; the port range and /proc/net/sockstat are
// read back, and /proc/net/udp shows the socket; two bound UDP-Lite
// sockets are counted; a read with nothing queued, SIOCINQ and the
// memory pool's limits. Prints "inet: ok" when all held.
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
		printf("inet: FAILED %s\n", what);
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

static void show(const char *what, const struct sockaddr_in *sin)
{
	char text[INET_ADDRSTRLEN];
	inet_format(AF_INET, &sin->sin_addr, text, sizeof(text));
	printf("inet: %s %s:%d\n", what, text, ntohs(sin->sin_port));
}

static char file_buf[1024 + 1];

// The line of path that starts with prefix, without its newline.
static const char *file_line(const char *path, const char *prefix)
{
	int fd = (int)syscall(5, path, 0, 0);
	if (fd < 0)
		return "";
	// A sequence file may hand out one line a read.
	long n = 0, got;
	while (n < (long)sizeof(file_buf) - 1 && (got = read(fd, file_buf + n, sizeof(file_buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	if (n <= 0)
		return "";
	file_buf[n] = 0;
	size_t len = strlen(prefix);
	for (char *p = file_buf; *p;) {
		char *nl = p;
		while (*nl && *nl != '\n')
			nl++;
		char keep = *nl;
		*nl = 0;
		if (!strncmp(p, prefix, len))
			return p;
		if (!keep)
			break;
		p = nl + 1;
	}
	return "";
}

int main(int argc, char **argv)
{
	// "connect": also connect, which needs the loopback routes.
	int do_connect = argc >= 2 && !strcmp(argv[1], "connect");
	struct ifreq_flags ifr;
	int sfd = socket(AF_INET, SOCK_DGRAM, 0);
	check(sfd >= 0, "socket");
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(sfd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(sfd, SIOCSIFFLAGS, &ifr)))
		printf("inet: lo up %ld\n", r);

	struct sockaddr_in addr = loopback(5000), name;
	socklen_t len = sizeof(name);
	r = bind(sfd, (struct sockaddr *)&addr, sizeof(addr));
	check(r == 0, "bind");
	memset(&name, 0, sizeof(name));
	r = getsockname(sfd, (struct sockaddr *)&name, &len);
	check(r == 0 && len == sizeof(name), "getsockname");
	show("bound", &name);

	int other = socket(AF_INET, SOCK_DGRAM, 0);
	printf("inet: bind again %ld\n", (long)bind(other, (struct sockaddr *)&addr, sizeof(addr)));
	close(other);

	if (do_connect) {
		struct sockaddr_in peer = loopback(6000);
		r = connect(sfd, (struct sockaddr *)&peer, sizeof(peer));
		if (r)
			printf("inet: connect %ld\n", r);
		check(r == 0, "connect");
		len = sizeof(name);
		memset(&name, 0, sizeof(name));
		r = getpeername(sfd, (struct sockaddr *)&name, &len);
		check(r == 0, "getpeername");
		show("peer", &name);
	}

	// The socket's line, after the header: "  slot: 7F000001:1388 ...", the local address after the slot.
	// (The search cut the text into lines: the header's newline is now its end.)
	file_line("/proc/net/udp", "~");
	const char *line = file_buf + strlen(file_buf) + 1;
	const char *colon = line;
	while (*colon && *colon != ':')
		colon++;
	char local[14] = {0};
	if (*colon)
		memcpy(local, colon + 2, 13);
	printf("inet: udp %s\n", local);
	printf("inet: range %s\n", file_line("/proc/sys/net/ipv4/ip_local_port_range", ""));
	printf("inet: %s\n", file_line("/proc/net/sockstat", "UDP:"));

	// Nothing has arrived: a read without waiting answers -EAGAIN, SIOCINQ 0.
	char rbuf[16];
	printf("inet: recv %ld\n", (long)recvfrom(sfd, rbuf, sizeof(rbuf), 0x40, 0, 0));
	int inq = -1;
	r = ioctl(sfd, 0x4004667f, &inq);
	printf("inet: inq %ld %d\n", r, inq);
	// The pool's three limits: maximum twice the minimum, the minimum three quarters of the pressure limit.
	const char *mem = file_line("/proc/sys/net/ipv4/udp_mem", "");
	long v[3] = {0, 0, 0};
	for (int i = 0; i < 3 && *mem; i++) {
		while (*mem == ' ' || *mem == '\t')
			mem++;
		while (*mem >= '0' && *mem <= '9')
			v[i] = v[i] * 10 + (*mem++ - '0');
	}
	check(v[1] >= 128 && v[0] == v[1] / 4 * 3 && v[2] == 2 * v[0], "udp_mem");
	close(sfd);

	// UDP-Lite sockets: the kernel warns once that the protocol is deprecated.
	// They have a table of their own: port 5000 is free there.
	int lite1 = socket(AF_INET, SOCK_DGRAM, 136), lite2 = socket(AF_INET, SOCK_DGRAM, 136);
	check(lite1 >= 0 && lite2 >= 0, "udplite sockets");
	struct sockaddr_in lite_addr = loopback(5000);
	check(bind(lite1, (struct sockaddr *)&lite_addr, sizeof(lite_addr)) == 0, "udplite bind");
	lite_addr = loopback(0);
	check(bind(lite2, (struct sockaddr *)&lite_addr, sizeof(lite_addr)) == 0, "udplite bind 0");
	printf("inet: %s\n", file_line("/proc/net/sockstat", "UDPLITE:"));
	close(lite1);
	close(lite2);
	if (!failures)
		printf("inet: ok\n");
	return failures ? 1 : 0;
}
