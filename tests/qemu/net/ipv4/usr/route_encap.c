// A route with tunnel metadata from user mode: switches lo up, adds
// 10.11.0.0/16 through lo with an encapsulation of type 2 (tunnel id 5,
// destination 192.0.2.1), finds it in a route dump and prints its
// encapsulation as read back, then deletes it. Prints "route_encap: ok"
// when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTA_DST 1
#define RTA_OIF 4
#define RTA_ENCAP_TYPE 21
#define RTA_ENCAP 22
#define ENCAP_IP 2
#define ENCAP_IP_ID 1
#define ENCAP_IP_DST 2
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define IFF_UP 0x1

struct rtmsg {
	uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
	uint32_t flags;
};

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

static unsigned char req_buf[256];
// Goes into the request's header and then, stepped afterwards, into the reply expected for it, so
// the reply must be prepared after the message is built.
static uint32_t seq = 1;
// Matching routes seen in the current dump: cleared by dump, raised by print_route.
static int found;

// Reply callback of dump. Routes to other destinations return 0, so that they are passed over and
// not taken for errors.
static int print_route(const struct nlmsghdr *m, void *arg)
{
	const struct rtmsg *rt = nlmsg_data(m);
	const struct nlattr *a, *e;
	const unsigned char *dst = 0;
	const struct nlattr *encap = 0;
	int encap_type = -1, rem, rem2;

	(void)arg;
	if (m->nlmsg_type != RTM_NEWROUTE)
		return -74;
	// Attributes are gathered first and judged after the loop, so the order in which the
	// encapsulation and its type arrive does not matter.
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(*rt), nlmsg_payload_len(m) - (int)sizeof(*rt), rem) {
		if (nla_type(a) == RTA_DST)
			dst = nla_data(a);
		else if (nla_type(a) == RTA_ENCAP)
			encap = a;
		else if (nla_type(a) == RTA_ENCAP_TYPE)
			encap_type = *(const uint16_t *)nla_data(a);
	}
	if (!dst || dst[0] != 10 || dst[1] != 11)
		return 0;
	// Counted before the encapsulation is looked at: found tells only that the route is there, and
	// what it carries shows in the printed line.
	found++;
	if (!encap || encap_type != ENCAP_IP) {
		printf("route: 10.11.0.0/%u without encap (type %d)\n", rt->dst_len, encap_type);
		return 0;
	}
	unsigned long long id = 0;
	const unsigned char *tdst = 0;
	nla_for_each_nested(e, encap, rem2) {
		// The length is checked before the payload is read as eight bytes. The bytes 0 0 0 0 0 0 0
		// 5 shift together into 5.
		if (nla_type(e) == ENCAP_IP_ID && nla_len(e) == 8) {
			const unsigned char *b = nla_data(e);
			for (int i = 0; i < 8; i++)
				id = id << 8 | b[i]; // sent big-endian
		} else if (nla_type(e) == ENCAP_IP_DST && nla_len(e) == 4) {
			tdst = nla_data(e);
		}
	}
	if (tdst)
		printf("route: encap ip id %u dst %u.%u.%u.%u\n", (unsigned)id, tdst[0], tdst[1], tdst[2], tdst[3]);
	else
		printf("route: encap ip id %u without destination\n", (unsigned)id);
	return 0;
}

// Returns the number of matching routes, or the negative error of a failed dump. As main compares
// it with exactly 1 and then 0, an error fails either test.
static int dump(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	struct rtmsg rt = {2, 0, 0, 0, 0, 0, 0, 0, 0};

	found = 0;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq);
	nl_request_put(&req, &rt, sizeof(rt));
	nl_reply_init(&reply, seq++, print_route, 0);
	int err = nl_transact(fd, &req, &reply);
	return err ? err : found;
}

// Builds both the add and the delete, so that the two name the same prefix, table and device; the
// delete leaves the encapsulation out.
static int route(int fd, uint16_t type, uint16_t flags, int with_encap, struct nl_reply *reply)
{
	struct nl_request req;
	// Scope 253 (link) suits a destination reached directly on the device, as no gateway is given.
	struct rtmsg rt = {2, 16, 0, 0, 254, 4, 253, 1, 0};
	unsigned char dst[4] = {10, 11, 0, 0};
	unsigned char tdst[4] = {192, 0, 2, 1};
	// Tunnel id 5 as a 64-bit number in network order, so the 5 stands in the last byte.
	unsigned char id[8] = {0, 0, 0, 0, 0, 0, 0, 5};
	uint16_t etype = ENCAP_IP;

	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(&req, &rt, sizeof(rt));
	nl_attr_put(&req, RTA_DST, dst, 4);
	nl_attr_put_u32(&req, RTA_OIF, 1);
	if (with_encap) {
		nl_attr_put(&req, RTA_ENCAP_TYPE, &etype, 2);
		// Attributes put before nl_nest_end become children of RTA_ENCAP and are numbered by the
		// encapsulation type: 1 here is the tunnel id, not RTA_DST.
		struct nlattr *nest = nl_nest_start(&req, RTA_ENCAP);
		nl_attr_put(&req, ENCAP_IP_ID, id, 8);
		nl_attr_put(&req, ENCAP_IP_DST, tdst, 4);
		nl_nest_end(&req, nest);
	}
	nl_reply_init(reply, seq++, 0, 0);
	return nl_transact(fd, &req, reply);
}

int main(void)
{
	struct ifreq_flags ifr;
	struct nl_reply reply;
	int one = 1, failures = 0;

	int sfd = socket(AF_UNIX, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(sfd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(sfd, SIOCSIFFLAGS, &ifr))) {
		printf("route_encap: lo up %ld\n", r);
		return 1;
	}
	close(sfd);

	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("route_encap: socket %d\n", fd);
		return 1;
	}
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));
	// With NLM_F_EXCL an existing route makes the add fail, so the dump below cannot count one
	// that was there before.
	int err = route(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 1, &reply);
	// Without the route there is nothing to dump or delete, so the run ends here; a failed delete
	// is only counted, and the last dump still runs.
	if (err) {
		printf("route_encap: add %d %s\n", err, reply.error_text);
		return 1;
	}
	failures += dump(fd) != 1;
	err = route(fd, RTM_DELROUTE, 0, 0, &reply);
	if (err) {
		printf("route_encap: delete %d %s\n", err, reply.error_text);
		failures++;
	}
	failures += dump(fd) != 0;
	close(fd);
	if (!failures)
		printf("route_encap: ok\n");
	return failures ? 1 : 0;
}
