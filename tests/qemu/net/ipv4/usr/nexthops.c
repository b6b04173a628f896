// Nexthop objects from user mode over routing netlink: switches lo up,
// creates nexthop 1 on lo and nexthop 2 as a blackhole, is refused a
// group of both, makes group 11 of nexthop 1 with weight 3 and routes
// 10.10.0.0/16 through it by id, prints a dump of the objects, deletes
// nexthop 1 and finds both the group and the route gone. Prints
// "nexthop: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define RTM_NEWROUTE 24
#define RTM_GETROUTE 26
#define RTM_NEWNEXTHOP 104
#define RTM_DELNEXTHOP 105
#define RTM_GETNEXTHOP 106
#define RTA_DST 1
#define RTA_NH_ID 30
#define NHA_ID 1
#define NHA_GROUP 2
#define NHA_BLACKHOLE 4
#define NHA_OIF 5
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define IFF_UP 0x1

struct nh_hdr {
	uint8_t family, scope, protocol, resvd;
	uint32_t flags;
};
_Static_assert(sizeof(struct nh_hdr) == 8, "nexthop header");

// The kernel keeps a member's weight less one: 0 here means 1, and the 2 main puts in group 11
// means 3.
struct nh_grp_rec {
	uint32_t id;
	uint8_t weight, resvd1;
	uint16_t resvd2;
};
_Static_assert(sizeof(struct nh_grp_rec) == 8, "group member");

struct rtmsg {
	uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
	uint32_t flags;
};

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

struct ifreq_index {
	char name[16];
	int index;
	char pad[12];
};
_Static_assert(sizeof(struct ifreq_index) == 32, "ifreq");

// One buffer serves every request, so each must be sent before the next is started; starting
// another overwrites it.
static unsigned char req_buf[256];
// Number of the next request. Building a message writes the current value into its header, and
// preparing the reply takes the same value and then steps it, so the two agree: the first request
// goes out as 1, its reply is awaited as 1, and seq is then 2. A reply must be prepared once for
// each message built, and after it.
static uint32_t seq = 1;
static int failures;
// Filled by find_route during a dump; route_present clears it before and returns it after.
static int routes_found;

// The name lives in a static record, so a result holds only until the next call. A failed lookup
// gives "?" instead of an error.
static const char *ifname(int index)
{
	static struct ifreq_index ifr;
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);

	memset(&ifr, 0, sizeof(ifr));
	ifr.index = index;
	long r = ioctl(fd, SIOCGIFNAME, &ifr);
	close(fd);
	return r ? "?" : ifr.name;
}

// Reply callback of dump, run on a message of the nexthop dump. It returns -74 (bad message) for
// another type, for attributes that do not parse, or for an object without an id.
static int print_nexthop(const struct nlmsghdr *m, void *arg)
{
	// Slots for types 0 to 12, matching the limit given to nla_index; a slot left null means the
	// attribute was absent.
	const struct nlattr *tb[13] = {0};

	(void)arg;
	if (m->nlmsg_type != RTM_NEWNEXTHOP)
		return -74;
	if (nla_index(tb, 12, (const char *)nlmsg_data(m) + sizeof(struct nh_hdr),
		      nlmsg_payload_len(m) - (int)sizeof(struct nh_hdr)))
		return -74;
	if (!tb[NHA_ID])
		return -74;
	uint32_t id = nla_get_u32(tb[NHA_ID]);
	// NHA_BLACKHOLE carries no payload, so its presence alone is the answer.
	if (tb[NHA_BLACKHOLE]) {
		printf("nexthop: %u blackhole\n", id);
	} else if (tb[NHA_GROUP]) {
		const struct nh_grp_rec *g = nla_data(tb[NHA_GROUP]);
		printf("nexthop: %u group", id);
		// The attribute's length gives the member count: 16 bytes are two records of 8. Group 11,
		// with one record {1, 2}, prints as "11 group 1/3".
		for (int i = 0; i < nla_len(tb[NHA_GROUP]) / (int)sizeof(*g); i++)
			printf("%s%u/%u", i ? "," : " ", g[i].id, g[i].weight + 1);
		printf("\n");
	} else if (tb[NHA_OIF]) {
		printf("nexthop: %u dev %s\n", id, ifname((int)nla_get_u32(tb[NHA_OIF])));
	} else {
		printf("nexthop: %u\n", id);
	}
	return 0;
}

// Sends what start and the attribute calls built, and leaves the outcome in reply for the caller
// to print.
static int request(int fd, struct nl_request *req, struct nl_reply *reply)
{
	nl_reply_init(reply, seq++, 0, 0);
	return nl_transact(fd, req, reply);
}

// Begins a nexthop message in req_buf; the caller appends its attributes and then sends it.
static void start(struct nl_request *req, uint16_t type, uint16_t flags, uint8_t family)
{
	// Requests that make objects name their maker (static); the others leave it 0.
	struct nh_hdr h = {family, 0, type == RTM_NEWNEXTHOP ? 4 : 0, 0, 0};

	nl_request_init(req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(req, &h, sizeof(h));
}

// Returns the error rather than counting it, since main expects one group to be refused and the
// other accepted.
static int add_group(int fd, uint32_t id, const struct nh_grp_rec *recs, int n, struct nl_reply *reply)
{
	struct nl_request req;

	start(&req, RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_EXCL, 0);
	nl_attr_put_u32(&req, NHA_ID, id);
	nl_attr_put(&req, NHA_GROUP, recs, (size_t)n * sizeof(*recs));
	return request(fd, &req, reply);
}

// Reply callback of route_present: counts routes whose destination starts with 10.10. The prefix
// length is not compared.
static int find_route(const struct nlmsghdr *m, void *arg)
{
	const struct rtmsg *rt = nlmsg_data(m);
	const struct nlattr *a;
	int rem;

	(void)arg;
	if (m->nlmsg_type != RTM_NEWROUTE)
		return -74;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(*rt), nlmsg_payload_len(m) - (int)sizeof(*rt), rem) {
		const unsigned char *dst = nla_data(a);
		if (nla_type(a) == RTA_DST && dst[0] == 10 && dst[1] == 10)
			routes_found++;
	}
	return 0;
}

// Returns how many matching routes the dump held, not just yes or no, so main's test against 1
// also catches a duplicate. A failed dump is counted as a failure here, and the routes seen until
// then are still returned.
static int route_present(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	// Family 2 asks for IPv4 routes.
	struct rtmsg rt = {2, 0, 0, 0, 0, 0, 0, 0, 0};

	routes_found = 0;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq);
	nl_request_put(&req, &rt, sizeof(rt));
	nl_reply_init(&reply, seq++, find_route, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err) {
		printf("nexthop: route dump %d\n", err);
		failures++;
	}
	return routes_found;
}

// Prints each object and returns the number of messages, which main compares with the number of
// objects that should exist.
static int dump(int fd)
{
	struct nl_request req;
	struct nl_reply reply;

	start(&req, RTM_GETNEXTHOP, NLM_F_DUMP_REQ, 0);
	nl_reply_init(&reply, seq++, print_nexthop, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err) {
		printf("nexthop: dump %d %s\n", err, reply.error_text);
		failures++;
	}
	return reply.messages;
}

// The call that fills reply is often an argument beside it. That works because only the pointer is
// passed, and error_text is read here, after all arguments have been evaluated.
static void check(const char *what, int err, struct nl_reply *reply)
{
	if (err) {
		printf("nexthop: %s %d %s\n", what, err, reply->error_text);
		failures++;
	}
}

int main(void)
{
	struct ifreq_flags ifr;
	struct nl_request req;
	struct nl_reply reply;
	int one = 1;

	int sfd = socket(AF_UNIX, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	// The flags are read first so that setting IFF_UP keeps the others as they were.
	long r = ioctl(sfd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	// The second ioctl runs only when the first succeeded, and r holds the error of whichever
	// failed.
	if (r || (r = ioctl(sfd, SIOCSIFFLAGS, &ifr))) {
		printf("nexthop: lo up %ld\n", r);
		return 1;
	}
	close(sfd);

	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("nexthop: socket %d\n", fd);
		return 1;
	}
	// Asks for the kernel's error text, which the messages below print. The result is ignored
	// because no check depends on the text.
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));

	start(&req, RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_EXCL, 2);
	nl_attr_put_u32(&req, NHA_ID, 1);
	nl_attr_put_u32(&req, NHA_OIF, 1);
	check("add 1", request(fd, &req, &reply), &reply);

	start(&req, RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_EXCL, 2);
	nl_attr_put_u32(&req, NHA_ID, 2);
	nl_attr_put(&req, NHA_BLACKHOLE, 0, 0);
	check("add 2", request(fd, &req, &reply), &reply);

	// A blackhole may not share a group with other nexthops, so -22 (invalid argument) is the one
	// result accepted; success would count as a failure too.
	struct nh_grp_rec both[2] = {{1, 0, 0, 0}, {2, 0, 0, 0}};
	int err = add_group(fd, 10, both, 2, &reply);
	printf("nexthop: group 10 %d %s\n", err, reply.error_text);
	failures += err != -22;

	struct nh_grp_rec heavy[1] = {{1, 2, 0, 0}};
	check("add 11", add_group(fd, 11, heavy, 1, &reply), &reply);

	// No RTA_OIF is sent for this route: the device comes from nexthop 1 by way of group 11.
	struct rtmsg rt = {2, 16, 0, 0, 254, 4, 0, 1, 0};
	unsigned char dst[4] = {10, 10, 0, 0};
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWROUTE, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL,
			seq);
	nl_request_put(&req, &rt, sizeof(rt));
	nl_attr_put(&req, RTA_DST, dst, 4);
	nl_attr_put_u32(&req, RTA_NH_ID, 11);
	check("route", request(fd, &req, &reply), &reply);
	if (route_present(fd) != 1) {
		printf("nexthop: route missing\n");
		failures++;
	}

	// Nexthops 1 and 2 and group 11; the refused group 10 must not appear.
	failures += dump(fd) != 3;

	// Only nexthop 1 is deleted by request. Group 11 loses its sole member and goes with it, and
	// so does the route that used the group.
	start(&req, RTM_DELNEXTHOP, 0, 0);
	nl_attr_put_u32(&req, NHA_ID, 1);
	check("delete 1", request(fd, &req, &reply), &reply);
	if (route_present(fd)) {
		printf("nexthop: route still there\n");
		failures++;
	} else {
		printf("nexthop: route gone\n");
	}
	// Only the blackhole is left.
	failures += dump(fd) != 1;
	close(fd);
	if (!failures)
		printf("nexthop: ok\n");
	return failures ? 1 : 0;
}
