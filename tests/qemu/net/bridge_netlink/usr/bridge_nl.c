// A bridge configured over routing netlink alone: "br0" of link kind
// "bridge" made with forward delay 200, STP on and VLAN filtering on; tp0
// and tp2 its ports; tp0's learning switched off and its path cost set by
// slave attributes; a static FDB entry added on tp0. Everything is then
// read back: the bridge's and tp0's attributes by get-link, the entry by
// an FDB dump, tp0's VLANs by a family-7 get-link with the compressed
// VLAN filter. Prints "bridge_nl: ok" when every step gave what it should.
#include <ulib/file.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define RTM_LINK_NEW 16
#define RTM_LINK_GET 18
#define RTM_NEWNEIGH 28
#define RTM_GETNEIGH 30
#define LA_ADDRESS 1
#define LA_IFNAME 3
#define LA_MASTER 10
#define LA_LINKINFO 18
#define LA_AF_SPEC 26
#define LA_EXT_MASK 29
#define LI_KIND 1
#define LI_DATA 2
#define LI_SLAVE_KIND 4
#define LI_SLAVE_DATA 5
#define NA_LLADDR 2
#define NUD_NOARP 0x40
#define NTF_MASTER 0x04
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_DUMP 0x300
#define FAMILY_BRIDGE 7

struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};
struct ndinfo {
	uint8_t family, pad1;
	uint16_t pad2;
	int32_t index;
	uint16_t state;
	uint8_t flags, type;
};

static unsigned char req_buf[512];
static uint32_t seq = 1;
static int failed;
static int nl;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("bridge_nl: FAILED %s\n", what);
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

static struct nlattr *find(void *head, int len, int type)
{
	struct nlattr *a;
	int rem;
	nla_for_each(a, head, len, rem)
		if (nla_type(a) == type)
			return a;
	return 0;
}

static struct nlattr *find_nested(struct nlattr *nest, int type)
{
	return nest ? find(nla_data(nest), nla_len(nest), type) : 0;
}

static int transact(struct nl_request *req, nl_reply_fn fn, void *arg)
{
	struct nl_reply reply;
	nl_reply_init(&reply, nl_request_header(req)->nlmsg_seq, fn, arg);
	int err = nl_transact(nl, req, &reply);
	if (err && reply.error_text[0])
		printf("bridge_nl: %s\n", reply.error_text);
	return err;
}

static void link_start(struct nl_request *req, uint16_t type, uint16_t flags, int family, int index)
{
	struct ifinfo ifi = {0};
	ifi.family = (uint8_t)family;
	ifi.index = index;
	nl_request_init(req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq++);
	nl_request_put(req, &ifi, sizeof(ifi));
}

static int set_master(int index, int master)
{
	struct nl_request req;
	link_start(&req, RTM_LINK_NEW, 0, 0, index);
	nl_attr_put_u32(&req, LA_MASTER, (uint32_t)master);
	return transact(&req, 0, 0);
}

// The first message's link information, copied out of the reply.
static unsigned char got[4096];
static int got_len;
static int keep_first(const struct nlmsghdr *m, void *arg)
{
	(void)arg;
	if (!got_len && m->nlmsg_len <= sizeof(got)) {
		memcpy(got, m, m->nlmsg_len);
		got_len = (int)m->nlmsg_len;
	}
	return 0;
}

static struct nlattr *linkinfo_of_got(void)
{
	struct nlmsghdr *m = (struct nlmsghdr *)got;
	return find((char *)nlmsg_data(m) + sizeof(struct ifinfo), nlmsg_payload_len(m) - (int)sizeof(struct ifinfo),
		    LA_LINKINFO);
}

static int get_link(const char *name)
{
	struct nl_request req;
	got_len = 0;
	link_start(&req, RTM_LINK_GET, 0, 0, 0);
	nl_attr_put_str(&req, LA_IFNAME, name);
	return transact(&req, keep_first, 0);
}

static const unsigned char station[6] = {0x02, 0, 0, 0, 0, 0x01};
static int fdb_printed;
static int tp0_index;

static int fdb_entry(const struct nlmsghdr *m, void *arg)
{
	(void)arg;
	struct ndinfo *nd = (struct ndinfo *)nlmsg_data(m);
	struct nlattr *ll = find((char *)nd + sizeof(*nd), nlmsg_payload_len(m) - (int)sizeof(*nd), NA_LLADDR);
	if (fdb_printed || !ll || nla_len(ll) != 6 || memcmp(nla_data(ll), station, 6))
		return 0;
	const unsigned char *a = (const unsigned char *)nla_data(ll);
	printf("fdb: %02x:%02x:%02x:%02x:%02x:%02x %s %s\n", a[0], a[1], a[2], a[3], a[4], a[5],
	       nd->index == tp0_index ? "tp0" : "other", (nd->state & NUD_NOARP) ? "static" : "dynamic");
	fdb_printed = 1;
	return 0;
}

static int vlan_printed;
static int port_vlans(const struct nlmsghdr *m, void *arg)
{
	(void)arg;
	struct ifinfo *ifi = (struct ifinfo *)nlmsg_data(m);
	if (ifi->index != tp0_index || vlan_printed)
		return 0;
	struct nlattr *spec = find((char *)ifi + sizeof(*ifi), nlmsg_payload_len(m) - (int)sizeof(*ifi), LA_AF_SPEC);
	struct nlattr *a;
	int rem;
	if (!spec)
		return 0;
	nla_for_each_nested(a, spec, rem) {
		if (nla_type(a) != 2 || nla_len(a) != 4)
			continue;
		uint16_t flags = nla_get_u16(a), vid = ((uint16_t *)nla_data(a))[1];
		printf("vlan: %u%s%s\n", vid, (flags & 0x02) ? " pvid" : "", (flags & 0x04) ? " untagged" : "");
		vlan_printed = 1;
	}
	return 0;
}

int main(void)
{
	struct nl_request req;
	struct nlattr *info, *data;

	nl = nl_open(NETLINK_ROUTE, 0);
	check(nl >= 0, "routing socket");

	link_start(&req, RTM_LINK_NEW, NLM_F_CREATE | NLM_F_EXCL, 0, 0);
	nl_attr_put_str(&req, LA_IFNAME, "br0");
	info = nl_nest_start(&req, LA_LINKINFO);
	nl_attr_put_str(&req, LI_KIND, "bridge");
	data = nl_nest_start(&req, LI_DATA);
	nl_attr_put_u32(&req, 1, 200);
	nl_attr_put_u32(&req, 5, 1);
	nl_attr_put_u8(&req, 7, 1);
	nl_nest_end(&req, data);
	nl_nest_end(&req, info);
	check(transact(&req, 0, 0) == 0, "create br0");
	int br = ifindex("br0");
	tp0_index = ifindex("tp0");
	check(br > 0 && tp0_index > 0, "indexes");
	check(set_master(tp0_index, br) == 0, "tp0 master");
	check(set_master(ifindex("tp2"), br) == 0, "tp2 master");
	up("tp0");
	up("tp2");
	up("br0");

	link_start(&req, RTM_LINK_NEW, 0, 0, tp0_index);
	info = nl_nest_start(&req, LA_LINKINFO);
	nl_attr_put_str(&req, LI_SLAVE_KIND, "bridge");
	data = nl_nest_start(&req, LI_SLAVE_DATA);
	nl_attr_put_u8(&req, 8, 0);
	nl_attr_put_u32(&req, 3, 10);
	nl_nest_end(&req, data);
	nl_nest_end(&req, info);
	check(transact(&req, 0, 0) == 0, "tp0 slave attributes");

	struct ndinfo nd = {0};
	nd.family = FAMILY_BRIDGE;
	nd.index = tp0_index;
	nd.state = NUD_NOARP;
	nd.flags = NTF_MASTER;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWNEIGH, NLM_F_IS_REQUEST | NLM_F_CREATE, seq++);
	nl_request_put(&req, &nd, sizeof(nd));
	nl_attr_put(&req, NA_LLADDR, station, 6);
	check(transact(&req, 0, 0) == 0, "fdb add");

	check(get_link("br0") == 0 && got_len, "get br0");
	data = find_nested(linkinfo_of_got(), LI_DATA);
	struct nlattr *stp = find_nested(data, 5), *fd = find_nested(data, 1), *vf = find_nested(data, 7);
	check(stp && fd && vf, "br0 attributes");
	if (stp && fd && vf)
		printf("br0: stp %u fd %u vlan_filtering %u\n", nla_get_u32(stp), nla_get_u32(fd), nla_get_u8(vf));

	check(get_link("tp0") == 0 && got_len, "get tp0");
	data = find_nested(linkinfo_of_got(), LI_SLAVE_DATA);
	struct nlattr *cost = find_nested(data, 3), *learning = find_nested(data, 8);
	check(cost && learning, "tp0 attributes");
	if (cost && learning)
		printf("tp0: cost %u learning %u\n", nla_get_u32(cost), nla_get_u8(learning));

	memset(&nd, 0, sizeof(nd));
	nd.family = FAMILY_BRIDGE;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETNEIGH, NLM_F_IS_REQUEST | NLM_F_DUMP, seq++);
	nl_request_put(&req, &nd, sizeof(nd));
	check(transact(&req, fdb_entry, 0) == 0 && fdb_printed, "fdb dump");

	link_start(&req, RTM_LINK_GET, NLM_F_DUMP, FAMILY_BRIDGE, 0);
	nl_attr_put_u32(&req, LA_EXT_MASK, 0x04);
	check(transact(&req, port_vlans, 0) == 0 && vlan_printed, "vlan dump");

	printf(failed ? "bridge_nl: FAILED\n" : "bridge_nl: ok\n");
	return failed;
}
