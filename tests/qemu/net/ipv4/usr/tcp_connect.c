// Active opens from user mode over lo: a connect to 127.0.0.1:9, where
// nobody listens, is refused by the reset the SYN draws; one to the
// broadcast address has no route a connection may take. The Tcp line of
// /proc/net/snmp then shows one active open, one failed attempt and one
// reset sent. Prints "tcp: snmp ok" when the counters hold.
#include <ulib/byteorder.h>
#include <ulib/in.h>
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

static void lo_up(void)
{
	struct ifreq_flags ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		printf("tcp: lo up %ld\n", r);
	close(fd);
}

static char buf[8192 + 1];

static long file_read(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	if (fd < 0)
		return -1;
	long n = 0, got;
	while (n < (long)sizeof(buf) - 1 && (got = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	buf[n < 0 ? 0 : n] = 0;
	return n;
}

static long connect_to(unsigned int addr, int port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(addr);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return fd;
	long r = connect(fd, (struct sockaddr *)&sin, sizeof(sin));
	close(fd);
	return r;
}

static char *find(char *s, const char *what)
{
	size_t n = strlen(what);
	for (; *s; s++)
		if (!strncmp(s, what, n))
			return s;
	return NULL;
}

// The value of column name in the second "Tcp:" line, or -1.
static long tcp_counter(const char *name)
{
	char *head = find(buf, "Tcp:");
	if (!head)
		return -1;
	char *vals = find(head + 4, "Tcp:");
	if (!vals)
		return -1;
	char *h = head + 4, *v = vals + 4;
	size_t len = strlen(name);
	while (*h && *h != '\n') {
		while (*h == ' ')
			h++;
		while (*v == ' ')
			v++;
		int match = !strncmp(h, name, len) && (h[len] == ' ' || h[len] == '\n');
		long val = 0;
		int neg = 0;
		if (*v == '-') {
			neg = 1;
			v++;
		}
		while (*v >= '0' && *v <= '9')
			val = val * 10 + (*v++ - '0');
		if (match)
			return neg ? -val : val;
		while (*h && *h != ' ' && *h != '\n')
			h++;
	}
	return -1;
}

int main(void)
{
	lo_up();
	printf("tcp: connect refused %ld\n", connect_to(0x7f000001, 9));
	printf("tcp: connect broadcast %ld\n", connect_to(0xffffffff, 80));
	if (file_read("/proc/net/snmp") <= 0) {
		printf("tcp: FAILED /proc/net/snmp\n");
		return 1;
	}
	long opens = tcp_counter("ActiveOpens"), fails = tcp_counter("AttemptFails"), rsts = tcp_counter("OutRsts");
	printf("tcp: ActiveOpens %ld AttemptFails %ld OutRsts %ld\n", opens, fails, rsts);
	if (opens != 1 || fails != 1 || rsts != 1)
		return 1;
	printf("tcp: snmp ok\n");
	return 0;
}
