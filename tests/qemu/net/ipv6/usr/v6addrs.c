// IPv6 addresses and routes from user mode: lo comes up and holds ::1,
// whose host route /proc/net/ipv6_route shows; a blackhole route of
// 2001:db8::/32 is added over routing netlink, found in a route dump,
// answers a route query with its error, is deleted (and a second delete
// finds nothing); then the rt6_stats line and the label of ::1 from an
// address-label query. Prints "v6addrs: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTM_GETADDRLABEL 74
#define RTM_NEWADDRLABEL 72
#define RTA_DST 1
#define RTA_TABLE 15
#define IFAL_ADDRESS 1
#define IFAL_LABEL 2
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define IFF_UP 0x1
#define AF6 10

// Header of a route message, sent as raw bytes. table has only 8 bits; a larger table number
// travels in RTA_TABLE.
struct rtmsg {
	uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
	uint32_t flags;
};
_Static_assert(sizeof(struct rtmsg) == 12, "rtmsg");

// Header of an address-label message; the attributes follow its 12 bytes.
struct ifaddrlblmsg {
	uint8_t family, reserved, prefixlen, flags;
	uint32_t index, seq;
};
_Static_assert(sizeof(struct ifaddrlblmsg) == 12, "ifaddrlblmsg");

struct ifreq_small {
	char name[16];
	union {
		short flags;
		int index;
	};
	char pad[12];
};

// Holds the last /proc file read. Each slurp overwrites it, so pointers into an earlier file's
// text are stale afterwards.
static char buf[8192];
static unsigned char req_buf[256];
static uint32_t seq = 1;
// 2001:db8:: in network byte order; the 12 bytes not listed are zero.
static const unsigned char doc_prefix[16] = {0x20, 0x01, 0x0d, 0xb8};

static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);

	for (; *hay; hay++)
		if (!memcmp(hay, needle, n))
			return hay;
	return 0;
}

// Returns a negative error only when the open fails. A failing read just ends the loop, so an
// error on the first read gives 0, and main treats 0 as a failure too.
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

static int lo_up(void)
{
	struct ifreq_small ifr;
	int sfd = socket(AF_UNIX, SOCK_DGRAM, 0);

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(sfd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (!r)
		r = ioctl(sfd, SIOCSIFFLAGS, &ifr);
	close(sfd);
	return (int)r;
}

// Adds or deletes the same route depending on type. Returns 0 or the kernel's negative error,
// which main compares with the value expected at that step; a null what suppresses the printout.
static int route_change(int fd, uint16_t type, uint16_t flags, const char *what)
{
	struct nl_request req;
	struct nl_reply reply;
	// Prefix length 32, table 254 (main), protocol 4, type 6 (blackhole). Add and delete share
	// this header, so the delete describes exactly the route that was added.
	struct rtmsg rtm = {AF6, 32, 0, 0, 254, 4, 0, 6, 0};

	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(&req, &rtm, sizeof(rtm));
	nl_attr_put(&req, RTA_DST, doc_prefix, 16);
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	if (what)
		printf("v6addrs: %s: %d\n", what, err);
	return err;
}

// Counts matches across the messages of a dump. It is not reset, so dump_routes has to run only
// once for its check of exactly one to hold.
static int dumped;

static int dump_line(const struct nlmsghdr *m, void *arg)
{
	const struct rtmsg *rtm = nlmsg_data(m);
	const struct nlattr *a;
	const unsigned char *dst = 0;
	// Starts from the 8-bit header field and gives way to RTA_TABLE when the message has it.
	uint32_t table = rtm->table;
	int rem;

	(void)arg;
	if (m->nlmsg_type != RTM_NEWROUTE)
		return 0;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(*rtm), nlmsg_payload_len(m) - (int)sizeof(*rtm), rem) {
		if (nla_type(a) == RTA_DST)
			dst = nla_data(a);
		else if (nla_type(a) == RTA_TABLE)
			table = nla_get_u32(a);
	}
	// The length is compared as well as the bytes, since 2001:db8::/64 would carry the same 16
	// bytes. Routes without a destination attribute, such as a default route, leave dst null.
	if (rtm->dst_len == 32 && dst && !memcmp(dst, doc_prefix, 16)) {
		printf("v6addrs: route 2001:db8::/32 type %u table %u\n", rtm->type, table);
		dumped++;
	}
	return 0;
}

static int dump_routes(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	struct rtmsg rtm = {AF6, 0, 0, 0, 0, 0, 0, 0, 0};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq);
	nl_request_put(&req, &rtm, sizeof(rtm));
	nl_reply_init(&reply, seq++, dump_line, 0);
	int err = nl_transact(fd, &req, &reply);
	// A netlink error is passed on. Otherwise exactly one match gives 0, while none or several
	// give -74.
	return err ? err : dumped == 1 ? 0 : -74;
}

// Looks up 2001:db8::1, a host inside the blackholed /32, so the answer should be that route's
// error and not a route. It must run between the add and the delete.
static int query(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	struct rtmsg rtm = {AF6, 128, 0, 0, 0, 0, 0, 0, 0};
	unsigned char dst[16] = {0x20, 0x01, 0x0d, 0xb8};

	dst[15] = 1;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETROUTE, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, &rtm, sizeof(rtm));
	nl_attr_put(&req, RTA_DST, dst, 16);
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	printf("v6addrs: get 2001:db8::1: %d\n", err);
	return err;
}

// A start value that is no expected label, so a reply without IFAL_LABEL makes label_query fail.
static uint32_t label_got = 0xffffffffu;

// Takes the label out of the reply. A message of another type is answered with -74 so that it does
// not pass for a result.
static int label_of(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *a;
	int rem;

	(void)arg;
	if (m->nlmsg_type != RTM_NEWADDRLABEL)
		return -74;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(struct ifaddrlblmsg),
		     nlmsg_payload_len(m) - (int)sizeof(struct ifaddrlblmsg), rem) {
		if (nla_type(a) == IFAL_LABEL)
			label_got = nla_get_u32(a);
	}
	return 0;
}

// Asks which label applies to ::1 as a full 128-bit address. The default policy table gives ::1
// label 0, so any other label counts as a failure, as an error does.
static int label_query(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifaddrlblmsg ifal = {AF6, 0, 128, 0, 0, 0};
	unsigned char one[16] = {0};

	one[15] = 1;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETADDRLABEL, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, &ifal, sizeof(ifal));
	nl_attr_put(&req, IFAL_ADDRESS, one, 16);
	nl_reply_init(&reply, seq++, label_of, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		printf("v6addrs: label ::1 error %d %s\n", err, reply.error_text);
	else
		printf("v6addrs: label ::1: %u\n", label_got);
	return err || label_got;
}

int main(void)
{
	int failures = 0, one = 1;

	if (lo_up()) {
		printf("v6addrs: lo does not come up\n");
		return 1;
	}
	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);

	// The host route of ::1: its flags and device from /proc/net/ipv6_route.
	long n = slurp("/proc/net/ipv6_route");
	// The prefix length is printed in hex: 80 is 128. The destination is the first column, so the
	// match is also the start of the line.
	char *line = n > 0 ? find(buf, "00000000000000000000000000000001 80 ") : 0;
	if (line) {
		// Two slots more than the 10 columns expected, so that a longer line is noticed by its
		// count instead of being cut to 10.
		char *end = strchr(line, '\n'), *field[12];
		int k = 0;
		if (end)
			*end = 0;
		for (char *c = line; *c && k < 12;) {
			// Overwriting the blanks with zeros ends the field before them, so each field becomes
			// a string of its own inside buf.
			while (*c == ' ')
				*c++ = 0;
			// Blanks at the end of the line must not start an empty field.
			if (!*c)
				break;
			field[k++] = c;
			while (*c && *c != ' ')
				c++;
		}
		// Counting from 0, column 8 holds the flags and column 9 the device.
		if (k == 10)
			printf("v6addrs: ::1/128 flags %s dev %s\n", field[8], field[9]);
		else
			printf("v6addrs: ::1 line has %d fields\n", k), failures++;
	} else {
		printf("v6addrs: ipv6_route %ld bytes, no ::1 line\n", n), failures++;
	}

	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("v6addrs: netlink %d\n", fd);
		return 1;
	}
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));
	// With NLM_F_EXCL a route that already exists makes the add fail, so 0 means this call created
	// it.
	failures += route_change(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "add blackhole 2001:db8::/32") != 0;
	failures += dump_routes(fd) != 0;
	// -22 is EINVAL, the error a blackhole route gives to a lookup.
	failures += query(fd) != -22;
	failures += route_change(fd, RTM_DELROUTE, 0, "del") != 0;
	// -3 is ESRCH: no such route is left, which also proves that the first delete took effect.
	failures += route_change(fd, RTM_DELROUTE, 0, "del again") != -3;

	n = slurp("/proc/net/rt6_stats");
	if (n > 0) {
		char *end = strchr(buf, '\n');
		if (end)
			*end = 0;
		printf("v6addrs: rt6_stats %s\n", buf);
	} else {
		printf("v6addrs: rt6_stats %ld\n", n), failures++;
	}
	failures += label_query(fd) != 0;
	close(fd);
	if (failures)
		printf("v6addrs: %d failures\n", failures);
	else
		printf("v6addrs: ok\n");
	// Exit status 1 for one failure or several; the number itself is only printed.
	return failures != 0;
}
