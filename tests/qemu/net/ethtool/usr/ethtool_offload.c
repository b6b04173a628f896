// Offloads, private flags and timestamping over the ethtool ioctl and
// the ethtool family from user mode. "ethtool_offload lo": the feature
// words of lo over the ioctl, its never-changeable features and a refused
// "tx-lockless" change over the family, and the names of its timestamping
// flags. "ethtool_offload tp0": with a second socket joined to "monitor",
// clears "rx-gro" through the features set and sets the first private
// flag through the ioctl, printing the notification each one sends.
// Prints "ethtool: offload ok" when all held.
#include <ulib/ethtool.h>
#include <ulib/if.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include "../../../../../include/uapi/sockios.h"
#include "../../../../../include/uapi/ethtool.h"
#include "ethnl_user.h"

#define SOL_NETLINK 270
#define NETLINK_JOIN_GROUP 1
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0x40
#endif

static int failures;
static unsigned char rsp_buf[8192];

static void expect(int ok)
{
	if (!ok)
		failures++;
}

static long ethtool(int fd, const char *dev, void *rec)
{
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, dev, strlen(dev));
	ifr.ifr_data = rec;
	return ioctl(fd, SIOCETHTOOL, &ifr);
}

/* The family's id and the number of its group "monitor". */
struct family {
	int id;
	int group;
};

static int on_family(const struct nlmsghdr *m, void *arg)
{
	struct family *f = arg;
	const struct nlattr *tb[NLCTRL_ATTR_HIGHEST + 1];
	const struct nlattr *pos;
	int rem;

	if (nla_index(tb, NLCTRL_ATTR_HIGHEST, ethnl_attrs_of(m), ethnl_attrs_len(m)) || !tb[NLCTRL_ATTR_FAMILY_ID])
		return -74;
	f->id = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	if (tb[NLCTRL_ATTR_MCAST_GROUPS]) {
		nla_for_each_nested(pos, tb[NLCTRL_ATTR_MCAST_GROUPS], rem) {
			const struct nlattr *g[3];
			if (!nla_index(g, 2, nla_data(pos), nla_len(pos)) && g[NLCTRL_NEST_GROUP_NAME] &&
			    g[NLCTRL_NEST_GROUP_NUMBER] &&
			    !strcmp(nla_data(g[NLCTRL_NEST_GROUP_NAME]), ETHTOOL_MCGRP_MONITOR_NAME))
				f->group = (int)nla_get_u32(g[NLCTRL_NEST_GROUP_NUMBER]);
		}
	}
	return 0;
}

static int resolve(int nl, struct family *f)
{
	struct nl_request req;
	struct nl_reply reply;

	f->id = 0;
	f->group = -1;
	ethnl_start(&req, GENL_CTRL_ID, NLCTRL_CMD_GETFAMILY);
	nl_attr_put_str(&req, NLCTRL_ATTR_FAMILY_NAME, ETHTOOL_GENL_NAME);
	nl_reply_init(&reply, ethnl_seq, on_family, f);
	int err = nl_transact(nl, &req, &reply);
	return err ? err : (f->group < 0 ? -74 : 0);
}

/* A request of the family naming the device, with header flags. */
static void start(struct nl_request *req, int family, uint8_t cmd, const char *dev, uint32_t flags)
{
	struct nlattr *hdr;

	ethnl_start(req, (uint16_t)family, cmd);
	hdr = nl_nest_start(req, 1);
	nl_attr_put_str(req, ETHTOOL_A_HEADER_DEV_NAME, dev);
	nl_attr_put_u32(req, ETHTOOL_A_HEADER_FLAGS, flags);
	nl_nest_end(req, hdr);
}

/* A verbose bit set of one named bit, on or off. */
static void put_one_bit(struct nl_request *req, uint16_t type, const char *name, int on)
{
	struct nlattr *set = nl_nest_start(req, type);
	struct nlattr *bits = nl_nest_start(req, ETHTOOL_A_BITSET_BITS);
	struct nlattr *bit = nl_nest_start(req, ETHTOOL_A_BITSET_BITS_BIT);

	nl_attr_put_str(req, ETHTOOL_A_BIT_NAME, name);
	if (on)
		nl_attr_put(req, ETHTOOL_A_BIT_VALUE, 0, 0);
	nl_nest_end(req, bit);
	nl_nest_end(req, bits);
	nl_nest_end(req, set);
}

/* The first value word of a compact bit set attribute of a reply. */
struct word_seen {
	int attr;
	uint32_t value;
	int found;
};

static int on_word(const struct nlmsghdr *m, void *arg)
{
	struct word_seen *w = arg;
	const struct nlattr *tb[ETHTOOL_A_FEATURES_MAX + 1], *bs[ETHTOOL_A_BITSET_MAX + 1];

	if (nla_index(tb, ETHTOOL_A_FEATURES_MAX, ethnl_attrs_of(m), ethnl_attrs_len(m)) || !tb[w->attr])
		return -74;
	if (nla_index(bs, ETHTOOL_A_BITSET_MAX, nla_data(tb[w->attr]), nla_len(tb[w->attr])) ||
	    !bs[ETHTOOL_A_BITSET_VALUE] || nla_len(bs[ETHTOOL_A_BITSET_VALUE]) < 4)
		return -74;
	w->value = nla_get_u32(bs[ETHTOOL_A_BITSET_VALUE]);
	w->found = 1;
	return 0;
}

/* The names a verbose bit set lists, joined by spaces. */
struct names_seen {
	char text[160];
	size_t len;
};

static int on_names(const struct nlmsghdr *m, void *arg)
{
	struct names_seen *n = arg;
	const struct nlattr *tb[ETHTOOL_A_TSINFO_MAX + 1], *bs[ETHTOOL_A_BITSET_MAX + 1], *pos;
	int rem;

	if (nla_index(tb, ETHTOOL_A_TSINFO_MAX, ethnl_attrs_of(m), ethnl_attrs_len(m)) ||
	    !tb[ETHTOOL_A_TSINFO_TIMESTAMPING])
		return -74;
	if (nla_index(bs, ETHTOOL_A_BITSET_MAX, nla_data(tb[ETHTOOL_A_TSINFO_TIMESTAMPING]),
		      nla_len(tb[ETHTOOL_A_TSINFO_TIMESTAMPING])) ||
	    !bs[ETHTOOL_A_BITSET_BITS])
		return -74;
	nla_for_each_nested(pos, bs[ETHTOOL_A_BITSET_BITS], rem) {
		const struct nlattr *bit[ETHTOOL_A_BIT_MAX + 1];
		if (nla_index(bit, ETHTOOL_A_BIT_MAX, nla_data(pos), nla_len(pos)) || !bit[ETHTOOL_A_BIT_NAME])
			return -74;
		const char *name = nla_data(bit[ETHTOOL_A_BIT_NAME]);
		size_t l = strlen(name);
		if (n->len + l + 2 > sizeof(n->text))
			return -74;
		if (n->len)
			n->text[n->len++] = ' ';
		memcpy(n->text + n->len, name, l);
		n->len += l;
		n->text[n->len] = '\0';
	}
	return 0;
}

static int on_any(const struct nlmsghdr *m, void *arg)
{
	(void)m;
	(*(int *)arg)++;
	return 0;
}

static void probe_lo(int fd, int nl, const struct family *fam)
{
	struct nl_request req;
	struct nl_reply reply;
	struct {
		uint32_t cmd, size;
		uint32_t block[2][4];
	} gf;
	int err, replies = 0;

	memset(&gf, 0, sizeof(gf));
	gf.cmd = ETHTOOL_GET_FEATURES;
	gf.size = 2;
	long r = ethtool(fd, "lo", &gf);
	printf("ethtool: lo gfeatures size %u never 0x%x\n", r ? 0 : gf.size, r ? 0 : gf.block[0][3]);
	expect(r == 0 && gf.size == 2 && gf.block[0][3] == 0x3400 && gf.block[1][3] == 0);

	struct word_seen w = {ETHTOOL_A_FEATURES_NOCHANGE, 0, 0};
	start(&req, fam->id, ETHNL_REQ_FEATURES_GET, "lo", ETHTOOL_FLAG_COMPACT_BITSETS);
	nl_reply_init(&reply, ethnl_seq, on_word, &w);
	err = nl_transact(nl, &req, &reply);
	printf("ethnl: lo features nochange 0x%x\n", err ? 0 : w.value);
	expect(!err && w.found && w.value == 0x3400);

	start(&req, fam->id, ETHNL_REQ_FEATURES_SET, "lo", 0);
	put_one_bit(&req, ETHTOOL_A_FEATURES_WANTED, "tx-lockless", 0);
	nl_reply_init(&reply, ethnl_seq, on_any, &replies);
	err = nl_transact(nl, &req, &reply);
	printf("ethnl: lo features set tx-lockless %d\n", err);
	expect(err == -22 && !replies);

	struct names_seen n;
	memset(&n, 0, sizeof(n));
	start(&req, fam->id, ETHNL_REQ_TSINFO_GET, "lo", 0);
	nl_reply_init(&reply, ethnl_seq, on_names, &n);
	err = nl_transact(nl, &req, &reply);
	printf("ethnl: lo tsinfo %s\n", err ? "?" : n.text);
	expect(!err && !strcmp(n.text, "software-transmit software-receive software-system-clock"));
}

/* The next notification on the monitor socket: its command, or a negative error. */
static int next_notification(int mon, int family)
{
	for (int tries = 0; tries < 8; tries++) {
		ssize_t n = recv(mon, rsp_buf, sizeof(rsp_buf), MSG_DONTWAIT);
		if (n < 20)
			return n < 0 ? (int)n : -74;
		const struct nlmsghdr *m = (const struct nlmsghdr *)rsp_buf;
		if (m->nlmsg_type == family)
			return ((const struct genlmsghdr *)nlmsg_data(m))->cmd;
	}
	return -74;
}

static void probe_pair(int fd, int nl, const struct family *fam, const char *dev)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ethtool_value v;
	int replies = 0, err, cmd;
	int mon = nl_open(NETLINK_GENERIC, 0);

	expect(mon >= 0 && setsockopt(mon, SOL_NETLINK, NETLINK_JOIN_GROUP, &fam->group, sizeof(fam->group)) == 0);

	// Generic receive offload is changeable on every device: clearing it changes the active set.
	start(&req, fam->id, ETHNL_REQ_FEATURES_SET, dev, ETHTOOL_FLAG_OMIT_REPLY);
	put_one_bit(&req, ETHTOOL_A_FEATURES_WANTED, "rx-gro", 0);
	nl_reply_init(&reply, ethnl_seq, on_any, &replies);
	err = nl_transact(nl, &req, &reply);
	expect(!err && !replies);
	cmd = next_notification(mon, fam->id);
	printf("ethnl: monitor cmd %d %s\n", cmd, dev);
	expect(cmd == ETHNL_KMSG_FEATURES_NTF && next_notification(mon, fam->id) < 0);

	v.cmd = ETHTOOL_SET_PRIV_FLAGS;
	v.data = 1;
	long r = ethtool(fd, dev, &v);
	expect(r == 0);
	cmd = next_notification(mon, fam->id);
	printf("ethnl: monitor cmd %d %s\n", cmd, dev);
	expect(cmd == ETHNL_KMSG_PRIVFLAGS_NTF);

	v.cmd = ETHTOOL_GET_PRIV_FLAGS;
	v.data = 0;
	expect(ethtool(fd, dev, &v) == 0 && v.data == 1);
	close(mon);
}

int main(int argc, char **argv)
{
	const char *dev = argc > 1 ? argv[1] : "lo";
	struct family fam;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int nl = nl_open(NETLINK_GENERIC, 0);

	if (fd < 0 || nl < 0) {
		printf("ethtool: socket %d %d\n", fd, nl);
		return 1;
	}
	int err = resolve(nl, &fam);
	if (err) {
		printf("ethnl: resolve %d\n", err);
		return 1;
	}
	if (!strcmp(dev, "lo"))
		probe_lo(fd, nl, &fam);
	else
		probe_pair(fd, nl, &fam, dev);
	close(nl);
	close(fd);
	if (failures)
		return 1;
	printf("ethtool: offload ok\n");
	return 0;
}
