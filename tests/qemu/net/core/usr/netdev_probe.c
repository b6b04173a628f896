// The "netdev" family from user mode: resolves it through "nlctrl" with
// its version and group, gets interface 1 and names it through routing
// netlink with its XDP capability bits, sends a get of index 0 that the
// policy refuses and dumps every device. Prints "netdev: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include "../../../../../include/uapi/genetlink.h"
#include "../../../../../include/uapi/netdev.h"

#define RTM_LINK_GET 18
#define LA_IFNAME 3

static unsigned char req_buf[512];
static int failures;

// A bounded copy of an attribute's string.
static void copy_name(char *dst, const char *src, size_t size)
{
	size_t n = strlen(src);

	if (n >= size)
		n = size - 1;
	memcpy(dst, src, n);
	dst[n] = '\0';
}

static void fail(const char *what, long got)
{
	printf("netdev: %s: %ld\n", what, got);
	failures++;
}

static const struct nlattr *attrs_of(const struct nlmsghdr *m, int hdr)
{
	return (const struct nlattr *)((const char *)m + NLMSG_HDRLEN + NLMSG_ALIGN(hdr));
}
static int attrs_len(const struct nlmsghdr *m, int hdr) { return (int)m->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(hdr); }

struct family {
	int id;
	int version;
	char group[16];
};

static int on_family(const struct nlmsghdr *m, void *arg)
{
	struct family *f = arg;
	const struct nlattr *tb[NLCTRL_ATTR_HIGHEST + 1];
	const struct nlattr *pos;
	int rem;

	if (nla_index(tb, NLCTRL_ATTR_HIGHEST, attrs_of(m, 4), attrs_len(m, 4)))
		return -1;
	if (tb[NLCTRL_ATTR_FAMILY_ID])
		f->id = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	if (tb[NLCTRL_ATTR_VERSION])
		f->version = (int)nla_get_u32(tb[NLCTRL_ATTR_VERSION]);
	if (tb[NLCTRL_ATTR_MCAST_GROUPS]) {
		nla_for_each_nested(pos, tb[NLCTRL_ATTR_MCAST_GROUPS], rem) {
			const struct nlattr *g[3];
			if (!nla_index(g, 2, nla_data(pos), nla_len(pos)) && g[NLCTRL_NEST_GROUP_NAME])
				copy_name(f->group, nla_data(g[NLCTRL_NEST_GROUP_NAME]), sizeof(f->group));
		}
	}
	return 0;
}

static void genl_start(struct nl_request *req, uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd)
{
	struct genlmsghdr g = {cmd, 1, 0};

	nl_request_init(req, req_buf, sizeof(req_buf), type, flags, seq);
	nl_request_put(req, &g, sizeof(g));
}

struct dev_answer {
	int count;
	uint32_t index;
	uint64_t features;
	int saw_index_1;
};

static int on_dev(const struct nlmsghdr *m, void *arg)
{
	struct dev_answer *d = arg;
	const struct nlattr *tb[NETDEV_GENL_A_MAX + 1];

	if (nla_index(tb, NETDEV_GENL_A_MAX, attrs_of(m, 4), attrs_len(m, 4)) || !tb[NETDEV_GENL_A_IFINDEX] ||
	    !tb[NETDEV_GENL_A_XDP_FEATURES])
		return -74;
	d->count++;
	d->index = nla_get_u32(tb[NETDEV_GENL_A_IFINDEX]);
	d->features = nla_get_u64(tb[NETDEV_GENL_A_XDP_FEATURES]);
	if (d->index == 1)
		d->saw_index_1 = 1;
	// Without zero-copy sockets the segment limit is left out.
	if (!(d->features & 0x08) && tb[NETDEV_GENL_A_XDP_ZC_MAX_SEGS])
		return -74;
	return 0;
}

static int on_link(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[LA_IFNAME + 1];

	if (nla_index(tb, LA_IFNAME, attrs_of(m, 16), attrs_len(m, 16)) || !tb[LA_IFNAME])
		return -74;
	copy_name(arg, nla_data(tb[LA_IFNAME]), 16);
	return 0;
}

// The name routing netlink gives interface index.
static int link_name(uint32_t index, char *name)
{
	struct {
		uint8_t family, pad;
		uint16_t type;
		int32_t index;
		uint32_t flags, change;
	} ifi = {0, 0, 0, (int32_t)index, 0, 0};
	struct nl_request req;
	struct nl_reply reply;
	int fd = nl_open(NETLINK_ROUTE, 0), err;

	if (fd < 0)
		return fd;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_GET, NLM_F_IS_REQUEST, 9);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_reply_init(&reply, 9, on_link, name);
	err = nl_transact(fd, &req, &reply);
	close(fd);
	return err;
}

static int dev_get(int fd, int id, uint32_t seq, uint32_t index, struct dev_answer *d)
{
	struct nl_request req;
	struct nl_reply reply;

	genl_start(&req, (uint16_t)id, NLM_F_IS_REQUEST, seq, NETDEV_GENL_CMD_DEV_GET);
	nl_attr_put_u32(&req, NETDEV_GENL_A_IFINDEX, index);
	nl_reply_init(&reply, seq, on_dev, d);
	return nl_transact(fd, &req, &reply);
}

int main(void)
{
	struct family fam = {0, 0, ""};
	struct dev_answer d = {0, 0, 0, 0};
	struct nl_request req;
	struct nl_reply reply;
	char name[16] = "";
	int fd = nl_open(NETLINK_GENERIC, 0), err;

	if (fd < 0) {
		fail("socket", fd);
		return 1;
	}
	genl_start(&req, GENL_CTRL_ID, NLM_F_IS_REQUEST, 1, NLCTRL_CMD_GETFAMILY);
	nl_attr_put_str(&req, NLCTRL_ATTR_FAMILY_NAME, NETDEV_FAMILY_NAME);
	nl_reply_init(&reply, 1, on_family, &fam);
	err = nl_transact(fd, &req, &reply);
	if (err || fam.id < GENL_FIRST_FREE_ID)
		fail("resolve", err ? err : fam.id);
	printf("netdev: family netdev version %d, group %s\n", fam.version, fam.group);

	err = dev_get(fd, fam.id, 2, 1, &d);
	if (err || d.count != 1 || d.index != 1)
		fail("get 1", err ? err : (long)d.index);
	err = link_name(d.index, name);
	if (err)
		fail("link name", err);
	printf("netdev: %s xdp-features 0x%llx\n", name, (unsigned long long)d.features);

	d.count = 0;
	printf("netdev: index 0 %d\n", dev_get(fd, fam.id, 3, 0, &d));
	if (d.count)
		fail("index 0 answered", d.count);

	genl_start(&req, (uint16_t)fam.id, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 4, NETDEV_GENL_CMD_DEV_GET);
	nl_reply_init(&reply, 4, on_dev, &d);
	err = nl_transact(fd, &req, &reply);
	if (err || !d.count)
		fail("dump", err ? err : d.count);
	if (d.saw_index_1)
		printf("netdev: dump has index 1\n");
	close(fd);
	if (failures)
		return 1;
	printf("netdev: ok\n");
	return 0;
}
