// The route layer from user mode: lo comes up with 10.9.0.1/24 besides
// its 127.0.0.1/8, the local routes of 127.0.0.1 and 10.9.0.1 and the prefix
// route of 10.9.0.0/24 are added over routing netlink (one already there is
// fine), and route queries say how 127.0.0.1 and 10.9.0.7 would be sent
// (type, device, source); the prefix route's line in /proc/net/route and
// its alias in /proc/net/fib_trie; then the size of /proc/net/rt_cache, the first per-processor line of
// /proc/net/stat/rt_cache, and a write to /proc/sys/net/ipv4/route/flush.
// Prints "rtquery: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define RTM_NEWADDR 20
#define RTM_NEWROUTE 24
#define RTM_GETROUTE 26
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define RTA_DST 1
#define RTA_OIF 4
#define RTA_PREFSRC 7
#define RTA_TABLE 15
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define IFF_UP 0x1

struct ifaddrmsg {
	uint8_t family, prefixlen, flags, scope;
	uint32_t index;
};

struct rtmsg {
	uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
	uint32_t flags;
};
_Static_assert(sizeof(struct rtmsg) == 12, "rtmsg");

struct ifreq_small {
	char name[16];
	union {
		short flags;
		int index;
	};
	char pad[12];
};
_Static_assert(sizeof(struct ifreq_small) == 32, "ifreq");

static char buf[4096];

// The first place of needle in hay, or null.
static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);

	for (; *hay; hay++)
		if (!memcmp(hay, needle, n))
			return hay;
	return 0;
}
static unsigned char req_buf[256];
static uint32_t seq = 1;

static const char *type_name(int type)
{
	switch (type) {
	case 1:
		return "unicast";
	case 2:
		return "local";
	case 3:
		return "broadcast";
	case 5:
		return "multicast";
	default:
		return "other";
	}
}

// One answer: "<dst> <type> dev <name> src <address>".
struct answer {
	const unsigned char *dst;
	char line[96];
};

static int print_route(const struct nlmsghdr *m, void *arg)
{
	struct answer *ans = arg;
	const struct rtmsg *rtm = nlmsg_data(m);
	const unsigned char *src = 0;
	const struct nlattr *a;
	struct ifreq_small ifr;
	uint32_t oif = 0;
	int rem;

	if (m->nlmsg_type != RTM_NEWROUTE)
		return -74;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(*rtm), nlmsg_payload_len(m) - (int)sizeof(*rtm), rem) {
		if (nla_type(a) == RTA_OIF)
			oif = nla_get_u32(a);
		else if (nla_type(a) == RTA_PREFSRC)
			src = nla_data(a);
	}
	memset(&ifr, 0, sizeof(ifr));
	ifr.index = (int)oif;
	int sfd = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (ioctl(sfd, SIOCGIFNAME, &ifr))
		memcpy(ifr.name, "?", 2);
	close(sfd);
	if (!src)
		return -74;
	snprintf(ans->line, sizeof(ans->line), "%u.%u.%u.%u %s dev %s src %u.%u.%u.%u", ans->dst[0], ans->dst[1],
		 ans->dst[2], ans->dst[3], type_name(rtm->type), ifr.name, src[0], src[1], src[2], src[3]);
	return 0;
}

// How a packet to dst would be sent: 0 with the line printed, or the error.
static int query(int fd, const unsigned char *dst)
{
	struct nl_request req;
	struct nl_reply reply;
	struct rtmsg rtm = {2, 32, 0, 0, 0, 0, 0, 0, 0};
	struct answer ans = {dst, ""};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETROUTE, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, &rtm, sizeof(rtm));
	nl_attr_put(&req, RTA_DST, dst, 4);
	nl_reply_init(&reply, seq++, print_route, &ans);
	int err = nl_transact(fd, &req, &reply);
	if (!err && reply.messages != 1)
		err = -74;
	if (err)
		printf("rtquery: %u.%u.%u.%u %d %s\n", dst[0], dst[1], dst[2], dst[3], err, reply.error_text);
	else
		printf("rtquery: %s\n", ans.line);
	return err;
}

// A route on lo (index 1): 0, or the error other than "already there".
static int add_route(int fd, const unsigned char *dst, uint8_t len, uint8_t table, uint8_t scope, uint8_t type,
		     const unsigned char *src)
{
	struct nl_request req;
	struct nl_reply reply;
	struct rtmsg rtm = {2, len, 0, 0, table, 4, scope, type, 0};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWROUTE, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &rtm, sizeof(rtm));
	nl_attr_put(&req, RTA_DST, dst, 4);
	nl_attr_put_u32(&req, RTA_OIF, 1);
	nl_attr_put(&req, RTA_PREFSRC, src, 4);
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err == -17)
		err = 0;
	if (err)
		printf("rtquery: route %u.%u.%u.%u/%u %d %s\n", dst[0], dst[1], dst[2], dst[3], len, err, reply.error_text);
	return err;
}

static int lo_up_with_prefix(void)
{
	struct ifreq_small ifr;
	struct nl_request req;
	struct nl_reply reply;
	struct ifaddrmsg ifa = {2, 24, 0, 0, 1};
	unsigned char addr[4] = {10, 9, 0, 1};
	int one = 1;

	int sfd = socket(AF_UNIX, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(sfd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(sfd, SIOCSIFFLAGS, &ifr)))
		return (int)r;
	close(sfd);

	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0)
		return fd;
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWADDR, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_attr_put(&req, IFA_LOCAL, addr, 4);
	nl_attr_put(&req, IFA_ADDRESS, addr, 4);
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		printf("rtquery: add 10.9.0.1/24 %d %s\n", err, reply.error_text);
	return err ? err : fd;
}

// The whole file into buf (NUL-terminated): its length, or -errno.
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

int main(void)
{
	int failures = 0;
	const unsigned char loopback[4] = {127, 0, 0, 1}, on_lo[4] = {10, 9, 0, 7};

	int fd = lo_up_with_prefix();
	if (fd < 0) {
		printf("rtquery: lo %d\n", fd);
		return 1;
	}
	const unsigned char prefix[4] = {10, 9, 0, 0}, prefix_src[4] = {10, 9, 0, 1};
	// Local routes first: a preferred source must be an address of the host.
	failures += add_route(fd, loopback, 32, 255, 254, 2, loopback) != 0;
	failures += add_route(fd, prefix_src, 32, 255, 254, 2, prefix_src) != 0;
	failures += add_route(fd, prefix, 24, 254, 253, 1, prefix_src) != 0;
	failures += query(fd, loopback) != 0;
	failures += query(fd, on_lo) != 0;
	close(fd);

	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);

	// The prefix route in the FIB's files: its /proc/net/route line (tabs as spaces, padding cut) and its
	// /proc/net/fib_trie alias.
	long n = slurp("/proc/net/route");
	char *rl = n > 0 ? find(buf, "\nlo\t0A090000\t") : 0;
	if (rl) {
		char *end = strchr(rl + 1, '\n');
		if (end)
			*end = 0;
		for (char *c = rl + 1; *c; c++)
			if (*c == '\t')
				*c = ' ';
		for (char *c = rl + strlen(rl) - 1; c > rl && *c == ' '; c--)
			*c = 0;
		printf("rtquery: route %s\n", rl + 1);
	} else {
		printf("rtquery: route %ld bytes, no 10.9.0.0 line\n", n), failures++;
	}
	n = slurp("/proc/net/fib_trie");
	char *leaf = n > 0 ? find(buf, "|-- 10.9.0.0\n") : 0;
	char *alias = leaf ? strchr(leaf, '/') : 0;
	if (alias) {
		char *end = strchr(alias, '\n');
		if (end)
			*end = 0;
		printf("rtquery: fib_trie 10.9.0.0 %s\n", alias);
	} else {
		printf("rtquery: fib_trie %ld bytes, no 10.9.0.0 leaf\n", n), failures++;
	}

	n = slurp("/proc/net/rt_cache");
	printf("rtquery: rt_cache %ld bytes\n", n);
	failures += n != 128;

	n = slurp("/proc/net/stat/rt_cache");
	char *line = n > 0 ? strchr(buf, '\n') : 0;
	if (line) {
		char *end = strchr(line + 1, '\n');
		if (end)
			*end = 0;
		printf("rtquery: %s\n", line + 1);
	} else {
		printf("rtquery: stat/rt_cache %ld\n", n);
		failures++;
	}

	int ffd = (int)syscall(5, "/proc/sys/net/ipv4/route/flush", 1, 0);
	long w = ffd >= 0 ? write(ffd, "1\n", 2) : ffd;
	if (ffd >= 0)
		close(ffd);
	if (w == 2)
		printf("rtquery: flush ok\n");
	else
		printf("rtquery: flush %ld\n", w), failures++;
	if (!failures)
		printf("rtquery: ok\n");
	return failures ? 1 : 0;
}
