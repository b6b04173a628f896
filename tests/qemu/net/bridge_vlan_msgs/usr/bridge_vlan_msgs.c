// Bridge VLANs over their own routing messages: "br0" over tp0 and tp2
// with VLAN filtering on; a new-VLAN request adds 10-20 to tp0, a get-VLAN
// dump lists tp0's VLANs in ranges, and an options-only request sets
// state 2 (learning) on 10-20, which the VLAN group (33) announces.
// Prints one line per dumped entry and per announcement, and
// "vlan msgs: ok" when every step gave what it should.
#include <ulib/file.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define RTM_LINK_NEW 16
#define RTM_NEWVLAN 112
#define RTM_GETVLAN 114
#define RTNLGRP_BRVLAN 33
#define LA_IFNAME 3
#define LA_MASTER 10
#define LA_LINKINFO 18
#define LI_KIND 1
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define MSG_DONTWAIT 0x40
#define SOL_NETLINK 270
#define NETLINK_JOIN_GROUP 1
// VLAN message attributes: an entry, and inside it the VLAN, the range end and the state.
#define VL_ENTRY 1
#define VLE_INFO 1
#define VLE_RANGE 2
#define VLE_STATE 3
#define VLINFO_PVID 0x02
#define VLINFO_UNTAGGED 0x04
#define VLINFO_ONLY_OPTS 0x40

struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};

struct vlan_hdr {
	uint8_t family, reserved1;
	uint16_t reserved2;
	uint32_t ifindex;
};

struct vid_info {
	uint16_t flags, vid;
};

static unsigned char req_buf[512];
static uint32_t seq = 1;
static int failed;
static int tp0;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("vlan: FAILED %s\n", what);
		failed = 1;
	}
}

static int number(const char *s)
{
	int v = 0;
	while (s && *s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static int ifindex(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", dev);
	return number(file_first_line(path));
}

static void up(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/flags", dev);
	file_put(path, "0x1003");
}

static int link_request(int fd, int index, const char *name, const char *kind, int master)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifinfo ifi = {0};

	ifi.index = index;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_NEW,
			NLM_F_IS_REQUEST | (kind ? NLM_F_CREATE | NLM_F_EXCL : 0), seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	if (name)
		nl_attr_put_str(&req, LA_IFNAME, name);
	if (kind) {
		struct nlattr *nest = nl_nest_start(&req, LA_LINKINFO);
		nl_attr_put_str(&req, LI_KIND, kind);
		nl_nest_end(&req, nest);
	}
	if (master)
		nl_attr_put_u32(&req, LA_MASTER, (uint32_t)master);
	nl_reply_init(&reply, seq++, 0, 0);
	return nl_transact(fd, &req, &reply);
}

// One VLAN entry request on a device: vid to last (0: one VLAN), a state when not negative.
static int vlan_request(int fd, int index, uint16_t flags, uint16_t vid, uint16_t last, int state)
{
	struct nl_request req;
	struct nl_reply reply;
	struct vlan_hdr h = {7, 0, 0, (uint32_t)index};
	struct vid_info vi = {flags, vid};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWVLAN, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, &h, sizeof(h));
	struct nlattr *entry = nl_nest_start(&req, VL_ENTRY);
	nl_attr_put(&req, VLE_INFO, &vi, sizeof(vi));
	if (last)
		nl_attr_put_u16(&req, VLE_RANGE, last);
	if (state >= 0)
		nl_attr_put_u8(&req, VLE_STATE, (uint8_t)state);
	nl_nest_end(&req, entry);
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		printf("vlan: request %d: %s\n", err, reply.error_text);
	return err;
}

// Prints the entries of one VLAN message; returns how many it held.
static int print_entries(const struct nlmsghdr *msg, const char *prefix)
{
	const struct vlan_hdr *h = (const struct vlan_hdr *)nlmsg_data(msg);
	const struct nlattr *a, *in;
	int rem, rem2, n = 0;

	if (msg->nlmsg_type != RTM_NEWVLAN || nlmsg_payload_len(msg) < (int)sizeof(*h) || (int)h->ifindex != tp0)
		return 0;
	nla_for_each(a, (const char *)h + sizeof(*h), nlmsg_payload_len(msg) - (int)sizeof(*h), rem) {
		if (nla_type(a) != VL_ENTRY)
			continue;
		struct vid_info vi = {0, 0};
		int last = 0, state = -1;
		nla_for_each_nested(in, a, rem2) {
			if (nla_type(in) == VLE_INFO && nla_len(in) == (int)sizeof(vi))
				memcpy(&vi, nla_data(in), sizeof(vi));
			else if (nla_type(in) == VLE_RANGE)
				last = nla_get_u16(in);
			else if (nla_type(in) == VLE_STATE)
				state = nla_get_u8(in);
		}
		char line[96];
		int len = snprintf(line, sizeof(line), "vlan: %stp0 %u", prefix, vi.vid);
		if (last)
			len += snprintf(line + len, sizeof(line) - (size_t)len, "-%d", last);
		if (vi.flags & VLINFO_PVID)
			len += snprintf(line + len, sizeof(line) - (size_t)len, " pvid");
		if (vi.flags & VLINFO_UNTAGGED)
			len += snprintf(line + len, sizeof(line) - (size_t)len, " untagged");
		if (*prefix && state >= 0)
			snprintf(line + len, sizeof(line) - (size_t)len, " state %d", state);
		printf("%s\n", line);
		n++;
	}
	return n;
}

static int dumped;
static int on_dump(const struct nlmsghdr *msg, void *arg)
{
	(void)arg;
	dumped += print_entries(msg, "");
	return 0;
}

int main(void)
{
	int nl = nl_open(NETLINK_ROUTE, 0);
	check(nl >= 0, "routing socket");
	check(link_request(nl, 0, "br0", "bridge", 0) == 0, "create br0");
	int br = ifindex("br0");
	tp0 = ifindex("tp0");
	check(br > 0 && tp0 > 0, "indexes");
	check(link_request(nl, tp0, 0, 0, br) == 0, "tp0 master");
	check(link_request(nl, ifindex("tp2"), 0, 0, br) == 0, "tp2 master");
	check(file_put("/sys/class/net/br0/bridge/vlan_filtering", "1") > 0, "vlan_filtering");
	up("tp0");
	up("tp2");
	up("br0");

	check(vlan_request(nl, tp0, 0, 10, 20, -1) == 0, "new-VLAN 10-20");

	struct nl_request req;
	struct nl_reply reply;
	struct vlan_hdr h = {7, 0, 0, (uint32_t)tp0};
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETVLAN, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq);
	nl_request_put(&req, &h, sizeof(h));
	nl_reply_init(&reply, seq++, on_dump, 0);
	check(nl_transact(nl, &req, &reply) == 0, "get-VLAN dump");
	check(dumped == 2, "two dumped entries");

	// The announcement of the options change, on a socket that joined the VLAN group.
	int listen = nl_open(NETLINK_ROUTE, 0);
	int group = RTNLGRP_BRVLAN;
	check(listen >= 0 && setsockopt(listen, SOL_NETLINK, NETLINK_JOIN_GROUP, &group, sizeof(group)) == 0,
	      "join group 33");
	check(vlan_request(nl, tp0, VLINFO_ONLY_OPTS, 10, 20, 2) == 0, "options-only state 2");
	static unsigned char buf[4096];
	int notes = 0;
	for (int tries = 0; tries < 100 && !notes; tries++) {
		long n = recv(listen, buf, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0) {
			struct timespec ts = {0, 10000000};
			clock_nanosleep(1, 0, &ts, 0);
			continue;
		}
		for (const struct nlmsghdr *m = (const struct nlmsghdr *)buf;
		     n >= (long)sizeof(*m) && m->nlmsg_len >= sizeof(*m) && (long)m->nlmsg_len <= n;) {
			notes += print_entries(m, "notify ");
			long step = (long)NLMSG_ALIGN(m->nlmsg_len);
			n -= step;
			m = (const struct nlmsghdr *)((const char *)m + step);
		}
	}
	check(notes == 1, "one announcement");
	if (!failed)
		printf("vlan msgs: ok\n");
	return failed;
}
