// A multicast routing daemon's first steps, as root on lo: a raw IGMP
// socket becomes the control socket (option 200) and reads the interface
// version, adds interface 0 on lo by its index and interface 1 as the
// register interface, and an entry (127.0.0.1, 239.1.1.1) arriving on 0
// and leaving on 1 with threshold 1. It prints the version, the lines of
// /proc/net/ip_mr_vif and /proc/net/ip_mr_cache, the refusal of a second
// register interface, and after option 201 how many interface and entry
// lines remain. "mroute: ok" when every step held.
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define SOL_IP 0
#define IPPROTO_IGMP 2

struct vif_ctl {
	uint16_t slot;
	uint8_t flags;
	uint8_t threshold;
	uint32_t rate_limit;
	uint32_t local;
	uint32_t remote;
};
_Static_assert(sizeof(struct vif_ctl) == 16, "interface control record");

struct entry_ctl {
	uint32_t origin;
	uint32_t group;
	uint16_t parent;
	uint8_t ttls[32];
	uint32_t counters[3];
	int expire;
};
_Static_assert(sizeof(struct entry_ctl) == 60, "entry control record");

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

static char buf[4096];
static int failures;

static long slurp(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	long total = 0, n;

	if (fd < 0)
		return fd;
	while (total < (long)sizeof(buf) - 1 && (n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
		total += n;
	close(fd);
	buf[total] = 0;
	return total;
}

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("mroute: FAILED %s\n", what);
		failures++;
	}
}

// Prints each line of buf after the header, prefixed; returns how many.
static int print_lines(const char *what)
{
	char *line = buf, *nl;
	int count = 0;

	nl = strchr(line, '\n');
	if (!nl)
		return -1;
	for (line = nl + 1; *line && (nl = strchr(line, '\n')); line = nl + 1) {
		*nl = 0;
		printf("mroute: %s %s\n", what, line);
		count++;
	}
	return count;
}

static long lo_up(void)
{
	struct ifreq_flags ifr;
	int sfd = socket(AF_UNIX, SOCK_DGRAM, 0);

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(sfd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= 1;
	if (!r)
		r = ioctl(sfd, SIOCSIFFLAGS, &ifr);
	close(sfd);
	return r;
}

int main(void)
{
	struct vif_ctl v;
	struct entry_ctl e;
	int one = 1, version = 0, n;
	socklen_t len = sizeof(version);

	check(lo_up() == 0, "lo up");
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
	check(fd >= 0, "raw IGMP socket");
	check(setsockopt(fd, SOL_IP, 200, &one, sizeof(one)) == 0, "option 200");
	check(getsockopt(fd, SOL_IP, 206, &version, &len) == 0 && len == 4, "option 206");
	printf("mroute: version 0x%04x\n", version);

	memset(&v, 0, sizeof(v));
	v.slot = 0;
	v.flags = 0x8;
	v.threshold = 1;
	v.local = 1; // lo's interface index
	check(setsockopt(fd, SOL_IP, 202, &v, sizeof(v)) == 0, "interface 0 on lo");
	memset(&v, 0, sizeof(v));
	v.slot = 1;
	v.flags = 0x4;
	v.threshold = 1;
	check(setsockopt(fd, SOL_IP, 202, &v, sizeof(v)) == 0, "register interface 1");

	memset(&e, 0, sizeof(e));
	e.origin = 0x7f000001;
	e.group = 0xef010101;
	e.parent = 0;
	e.ttls[1] = 1;
	check(setsockopt(fd, SOL_IP, 204, &e, sizeof(e)) == 0, "entry (127.0.0.1, 239.1.1.1)");

	check(slurp("/proc/net/ip_mr_vif") > 0, "/proc/net/ip_mr_vif");
	check(print_lines("vif") == 2, "two interface lines");
	check(slurp("/proc/net/ip_mr_cache") > 0, "/proc/net/ip_mr_cache");
	check(print_lines("cache") == 1, "one entry line");

	memset(&v, 0, sizeof(v));
	v.slot = 2;
	v.flags = 0x4;
	printf("mroute: %d\n", setsockopt(fd, SOL_IP, 202, &v, sizeof(v)));

	check(setsockopt(fd, SOL_IP, 201, 0, 0) == 0, "option 201");
	n = slurp("/proc/net/ip_mr_vif") > 0 ? print_lines("vif") : -1;
	int m = slurp("/proc/net/ip_mr_cache") > 0 ? print_lines("cache") : -1;
	printf("mroute: after done %d interfaces %d entries\n", n, m);
	check(n == 0 && m == 0, "nothing left after option 201");
	close(fd);
	if (!failures)
		printf("mroute: ok\n");
	return failures ? 1 : 0;
}
