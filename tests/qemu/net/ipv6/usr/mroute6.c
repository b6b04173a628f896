// An IPv6 multicast routing daemon's first steps, as root on lo: a raw
// ICMPv6 socket attaches itself (option 200) and reads the interface
// version, adds interface 0 on lo by its index and interface 1 as the
// register interface, and a route (::1, ff0e::1) arriving on 0 and leaving
// on 1. It prints the version, the lines of /proc/net/ip6_mr_vif and
// /proc/net/ip6_mr_cache, the refusal of a second register interface, and
// after option 201 how many interface lines remain. "mroute6: ok" when
// every step held.
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define SOL_IPV6 41
#define IPPROTO_ICMPV6 58
#define AF_INET6_FAMILY 10

struct if_request {
	uint16_t slot;
	uint8_t flags;
	uint8_t threshold;
	uint16_t ifindex;
	uint16_t pad;
	uint32_t rate_limit;
};
_Static_assert(sizeof(struct if_request) == 12, "interface request");

struct sin6 {
	uint16_t family;
	uint16_t port;
	uint32_t flowinfo;
	uint8_t addr[16];
	uint32_t scope;
};

struct route_request {
	struct sin6 origin;
	struct sin6 group;
	uint16_t parent;
	uint16_t pad;
	uint32_t ifset[8];
};
_Static_assert(sizeof(struct route_request) == 92, "route request");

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
		printf("mroute6: FAILED %s\n", what);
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
		printf("mroute6: %s %s\n", what, line);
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
	struct if_request v;
	struct route_request r;
	int one = 1, version = 0, n;
	socklen_t len = sizeof(version);

	check(lo_up() == 0, "lo up");
	int fd = socket(AF_INET6_FAMILY, SOCK_RAW, IPPROTO_ICMPV6);
	check(fd >= 0, "raw ICMPv6 socket");
	check(setsockopt(fd, SOL_IPV6, 200, &one, sizeof(one)) == 0, "option 200");
	check(getsockopt(fd, SOL_IPV6, 206, &version, &len) == 0 && len == 4, "option 206");
	printf("mroute6: version 0x%x\n", version);

	memset(&v, 0, sizeof(v));
	v.slot = 0;
	v.threshold = 1;
	v.ifindex = 1; // lo's interface index
	check(setsockopt(fd, SOL_IPV6, 202, &v, sizeof(v)) == 0, "interface 0 on lo");
	memset(&v, 0, sizeof(v));
	v.slot = 1;
	v.flags = 1;
	v.threshold = 1;
	check(setsockopt(fd, SOL_IPV6, 202, &v, sizeof(v)) == 0, "register interface 1");

	memset(&r, 0, sizeof(r));
	r.origin.family = r.group.family = AF_INET6_FAMILY;
	r.origin.addr[15] = 1;
	r.group.addr[0] = 0xff;
	r.group.addr[1] = 0x0e;
	r.group.addr[15] = 1;
	r.parent = 0;
	r.ifset[0] = 1u << 1;
	check(setsockopt(fd, SOL_IPV6, 204, &r, sizeof(r)) == 0, "route (::1, ff0e::1)");

	check(slurp("/proc/net/ip6_mr_vif") > 0, "/proc/net/ip6_mr_vif");
	check(print_lines("vif") == 2, "two interface lines");
	check(slurp("/proc/net/ip6_mr_cache") > 0, "/proc/net/ip6_mr_cache");
	check(print_lines("cache") == 1, "one route line");

	memset(&v, 0, sizeof(v));
	v.slot = 2;
	v.flags = 1;
	printf("mroute6: %d\n", setsockopt(fd, SOL_IPV6, 202, &v, sizeof(v)));

	check(setsockopt(fd, SOL_IPV6, 201, 0, 0) == 0, "option 201");
	n = slurp("/proc/net/ip6_mr_vif") > 0 ? print_lines("vif") : -1;
	printf("mroute6: after done %d interfaces\n", n);
	check(n == 0, "no interfaces after option 201");
	close(fd);
	if (!failures)
		printf("mroute6: ok\n");
	return failures ? 1 : 0;
}
