// Link kinds from user mode: creates an unnamed "zt" device (the test-only
// kind of the network test images), and with the link group joined sets
// its MTU and reads the notification; adds an alternative name and finds
// the device by it; reads its 64-bit counters alone; moves it into a group
// and deletes the group; asks for a kind no image has. Prints "link: ok"
// when all held.
#include <ulib/netlink.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Takes one test device from creation to deletion, with requests on one socket and link
// notifications on another. start or nl_request_init stamps a request in the shared req_buf with
// the current seq, and ask sends it and advances seq, so each request is asked before the next is
// built. The index found after creation addresses the later changes, while find also serves to
// check names and the final absence. Without sockets or a device the run stops at once; later
// failures are counted and decide the exit status.
#define RTM_LINK_NEW 16
#define RTM_LINK_DEL 17
#define RTM_LINK_GET 18
#define RTM_SETLINK 19
#define RTM_STATS_NEW 92
#define RTM_STATS_GET 94
#define RTM_LINKPROP_NEW 108
#define LA_IFNAME 3
#define LA_MTU 4
#define LA_LINKINFO 18
#define LA_GROUP 27
#define LA_PROP_LIST 52
#define LA_ALT_IFNAME 53
#define LI_KIND 1
#define SA_LINK_64 1
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11

struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};

// 12 bytes, already a multiple of 4, so the attributes follow it directly.
struct stats_hdr {
	uint8_t family, pad1;
	uint16_t pad2;
	uint32_t ifindex, filter_mask;
};

static unsigned char req_buf[512];
static unsigned char rx_buf[16384];
static int failures;
static uint32_t seq = 1;

static void fail(const char *what, long got)
{
	printf("link: %s: %ld\n", what, got);
	failures++;
}

// Searches the top level only, not inside nests, and gives the first match or null. hdrlen is the
// size of the family header before the attributes, 16 for ifinfo.
static const struct nlattr *attr_of(const struct nlmsghdr *m, int hdrlen, int type)
{
	const struct nlattr *a;
	int rem;

	nla_for_each(a, (const char *)nlmsg_data(m) + NLMSG_ALIGN(hdrlen), nlmsg_payload_len(m) - (int)NLMSG_ALIGN(hdrlen),
		     rem) {
		if (nla_type(a) == type)
			return a;
	}
	return 0;
}

// An index of 0 names no device; the caller then selects by an attribute such as name or group, or
// lets the kernel assign an index.
static void start(struct nl_request *req, uint16_t type, uint16_t flags, int index)
{
	struct ifinfo ifi = {0};

	ifi.index = index;
	nl_request_init(req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(req, &ifi, sizeof(ifi));
}

static int ask(int fd, struct nl_request *req, nl_reply_fn fn, void *arg, char *text)
{
	struct nl_reply reply;

	nl_reply_init(&reply, seq++, fn, arg);
	int err = nl_transact(fd, req, &reply);
	if (text)
		memcpy(text, reply.error_text, sizeof(reply.error_text));
	return err;
}

static int link_index(const struct nlmsghdr *m, void *arg)
{
	if (m->nlmsg_type != RTM_LINK_NEW)
		return -74;
	*(int *)arg = ((const struct ifinfo *)nlmsg_data(m))->index;
	return 0;
}

// The index of the device of that name (or alternative name), or the error.
static int find(int fd, uint16_t attr, const char *name)
{
	struct nl_request req;
	int index = 0;

	start(&req, RTM_LINK_GET, 0, 0);
	nl_attr_put_str(&req, attr, name);
	int err = ask(fd, &req, link_index, &index, 0);
	// Errors are negative and indexes positive, so one value carries both. A 0 means that no link
	// message arrived, and main rejects it as well.
	return err ? err : index;
}

// The next link notification about index within five seconds that carries an MTU: the MTU.
static long notified_mtu(int mon, int index)
{
	struct pollfd p = {mon, POLLIN, 0};

	// The five seconds start anew with each wait, so other link traffic can prolong the whole
	// search.
	while (poll(&p, 1, 5000) == 1) {
		long n = recv(mon, rx_buf, sizeof(rx_buf), 0);

		if (n < (long)sizeof(struct nlmsghdr))
			return n;
		for (long off = 0; off + (long)sizeof(struct nlmsghdr) <= n;) {
			const struct nlmsghdr *m = (const struct nlmsghdr *)(rx_buf + off);
			// A length below the header size would stop the walk from advancing, and one beyond n
			// would reach past the received bytes.
			if (m->nlmsg_len < sizeof(*m) || off + (long)m->nlmsg_len > n)
				break;
			// Messages start at multiples of 4: one of 50 bytes moves off by 52.
			off += NLMSG_ALIGN(m->nlmsg_len);
			const struct ifinfo *ifi = nlmsg_data(m);
			const struct nlattr *mtu = attr_of(m, sizeof(*ifi), LA_MTU);

			// Notifications with another MTU are passed over, such as one from the creation of the
			// device, which may still be queued.
			if (m->nlmsg_type == RTM_LINK_NEW && ifi->index == index && mtu && nla_get_u32(mtu) == 1400)
				return 1400;
		}
	}
	return -110;
}

// out[0] counts all attributes and out[1] takes the payload length of the 64-bit counters, so main
// can tell that nothing else was sent along.
static int stats_attrs(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *a;
	int rem, *out = arg;

	if (m->nlmsg_type != RTM_STATS_NEW)
		return -74;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(struct stats_hdr),
		     nlmsg_payload_len(m) - (int)sizeof(struct stats_hdr), rem) {
		out[0]++;
		if (nla_type(a) == SA_LINK_64)
			out[1] = nla_len(a);
	}
	return 0;
}

int main(void)
{
	// The second socket joins the link group before anything is changed, so the notification is
	// queued even though it is read only after the request has been answered.
	int fd = nl_open(NETLINK_ROUTE, 0), mon = nl_open(NETLINK_ROUTE, 1u << 0), one = 1, err;
	struct nl_request req;
	struct nlattr *nest;
	static char text[80];

	if (fd < 0 || mon < 0) {
		fail("socket", fd < 0 ? fd : mon);
		return 1;
	}
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));

	start(&req, RTM_LINK_NEW, NLM_F_CREATE | NLM_F_EXCL, 0);
	nest = nl_nest_start(&req, LA_LINKINFO);
	nl_attr_put_str(&req, LI_KIND, "zt");
	nl_nest_end(&req, nest);
	err = ask(fd, &req, 0, 0, 0);
	int index = find(fd, LA_IFNAME, "zt0");
	if (err || index <= 0) {
		fail("create", err ? err : index);
		return 1;
	}
	printf("link: created zt0\n");

	start(&req, RTM_SETLINK, 0, index);
	nl_attr_put_u32(&req, LA_MTU, 1400);
	err = ask(fd, &req, 0, 0, 0);
	if (err)
		fail("set mtu", err);
	else if (notified_mtu(mon, index) == 1400)
		printf("link: zt0 mtu 1400 notified\n");
	else
		fail("mtu notification", 0);

	start(&req, RTM_LINKPROP_NEW, 0, index);
	nest = nl_nest_start(&req, LA_PROP_LIST);
	// At 20 characters this is longer than an ordinary interface name may be, so it has to go in
	// as an alternative name.
	nl_attr_put_str(&req, LA_ALT_IFNAME, "zt-probe-alternative");
	nl_nest_end(&req, nest);
	err = ask(fd, &req, 0, 0, 0);
	if (!err && find(fd, LA_ALT_IFNAME, "zt-probe-alternative") == index)
		printf("link: zt0 also named zt-probe-alternative\n");
	else
		fail("alternative name", err);

	// The filter has one bit per attribute type, counted from type 1: SA_LINK_64 is 1, which gives
	// 1 << 0 = 1.
	struct stats_hdr sh = {0, 0, 0, (uint32_t)index, 1u << (SA_LINK_64 - 1)};
	int seen[2] = {0, 0};
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_STATS_GET, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, &sh, sizeof(sh));
	err = ask(fd, &req, stats_attrs, seen, 0);
	// 200 bytes are 25 counters of 8 bytes.
	if (!err && seen[0] == 1 && seen[1] == 200)
		printf("link: zt0 statistics mask 1: 1 attribute of 200 bytes\n");
	else
		fail("statistics", err ? err : seen[0]);

	start(&req, RTM_SETLINK, 0, index);
	nl_attr_put_u32(&req, LA_GROUP, 9);
	err = ask(fd, &req, 0, 0, 0);
	// With index 0 the group attribute alone selects what is deleted, so the request is sent only
	// if zt0 really was put into group 9.
	start(&req, RTM_LINK_DEL, 0, 0);
	nl_attr_put_u32(&req, LA_GROUP, 9);
	if (!err)
		err = ask(fd, &req, 0, 0, 0);
	int gone = find(fd, LA_IFNAME, "zt0");
	// -19 is the "no such device" error, here the wanted result of the lookup.
	if (!err && gone == -19)
		printf("link: group 9 deleted, zt0 %d\n", gone);
	else
		fail("group delete", err ? err : gone);

	start(&req, RTM_LINK_NEW, NLM_F_CREATE | NLM_F_EXCL, 0);
	nest = nl_nest_start(&req, LA_LINKINFO);
	nl_attr_put_str(&req, LI_KIND, "dummy");
	nl_nest_end(&req, nest);
	err = ask(fd, &req, 0, 0, text);
	printf("link: kind dummy %d %s\n", err, text);
	// Only the error code decides; the text is printed but not compared.
	if (err != -95)
		failures++;

	close(fd);
	close(mon);
	if (failures)
		return 1;
	printf("link: ok\n");
	return 0;
}
