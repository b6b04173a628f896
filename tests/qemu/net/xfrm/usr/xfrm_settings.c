// The IPsec settings of the boot namespace from user mode: the four files
// under /proc/sys/net/core with their defaults, a write that reads back,
// an echo over lo that still answers with the policy database up, and
// the per-socket policy option (the init process runs as root).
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

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
_Static_assert(sizeof(struct ifreq_flags) == 32, "ifreq");

static const char *setting(const char *name, char *out, size_t size)
{
	char path[64] = "/proc/sys/net/core/";
	size_t n = strlen(path), i = 0;
	while (name[i] && n + i < sizeof(path) - 1) {
		path[n + i] = name[i];
		i++;
	}
	path[n + i] = 0;
	const char *line = file_first_line(path);
	if (!line)
		return "?";
	for (i = 0; line[i] && i < size - 1; i++)
		out[i] = line[i];
	out[i] = 0;
	return out;
}

static int ping_lo(void)
{
	struct sockaddr_in lo;
	unsigned char msg[16] = {8, 0, 0, 0, 0, 0, 0, 1, 'x', 'f', 'r', 'm', 0, 0, 0, 0}, buf[64];

	memset(&lo, 0, sizeof(lo));
	lo.sin_family = AF_INET;
	lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (file_put("/proc/sys/net/ipv4/ping_group_range", "0 4294967294") <= 0)
		return -1;
	int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	if (fd < 0)
		return fd;
	// The kernel fills in identifier and checksum.
	if (sendto(fd, msg, sizeof(msg), 0, (struct sockaddr *)&lo, sizeof(lo)) != (long)sizeof(msg))
		return -2;
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 2000) <= 0)
		return -11;
	long n = recv(fd, buf, sizeof(buf), 0);
	close(fd);
	return n >= 8 && buf[0] == 0 && buf[7] == 1 ? 0 : -3;
}

// The per-socket policy option with no key manager: data is refused,
// an over-long request too, and clearing always works.
static void socket_option(void)
{
	static unsigned char data[4097];
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	long a = setsockopt(fd, 0, 17, data, 8);
	long b = setsockopt(fd, 0, 17, data, sizeof(data));
	long c = setsockopt(fd, 0, 17, 0, 0);
	printf("xfrm: sockopt %ld %ld %ld\n", a, b, c);
	close(fd);
}

int main(void)
{
	char a[16], b[16], c[16], d[16];

	printf("xfrm: %s %s %s %s\n", setting("xfrm_aevent_etime", a, sizeof(a)),
	       setting("xfrm_aevent_rseqth", b, sizeof(b)), setting("xfrm_larval_drop", c, sizeof(c)),
	       setting("xfrm_acq_expires", d, sizeof(d)));
	long w = file_put("/proc/sys/net/core/xfrm_larval_drop", "0");
	setting("xfrm_larval_drop", c, sizeof(c));
	if (w > 0 && !strcmp(c, "0"))
		printf("xfrm: settings ok\n");
	else
		printf("xfrm: larval_drop write %ld, reads %s\n", w, c);

	int ctl = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq_flags ifr;
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(ctl, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(ctl, SIOCSIFFLAGS, &ifr)))
		printf("xfrm: lo up %ld\n", r);
	close(ctl);
	int e = ping_lo();
	if (e)
		printf("xfrm: ping %d\n", e);
	else
		printf("xfrm: ping 127.0.0.1 answered\n");
	socket_option();
	return 0;
}
