// Queue and MAC parameters of a test pair's device over the ethtool ioctl
// and the ethtool family: reads its rings, sets the receive ring by
// message (with a second socket joined to "monitor", which prints the
// notification) and reads it back by ioctl; asks for fewer combined
// channels than its classification rule needs; sets coalescing and flow
// control by ioctl and reads them back. Prints "ethtool: queues ok" when
// all held.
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
// Shared by every call of next_notification, which overwrites it; only the command number is
// handed out, no pointer into it.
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

struct family {
	int id;
	int group;
};

// Handler for the "nlctrl" reply: takes the id, then walks the nested groups for the one named
// "monitor". An entry that doesn't parse or has another name is passed over, leaving group as
// resolve set it.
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
			// Indexed by attribute type up to 2, so it needs three slots, with 0 included.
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
	// A reply without the "monitor" group leaves group at -1 and counts as an error, even though
	// the exchange itself worked.
	return err ? err : (f->group < 0 ? -74 : 0);
}

// Closes the header nest but leaves the message open, so the caller can append its own attributes
// before sending.
static void start(struct nl_request *req, int family, uint8_t cmd, const char *dev)
{
	struct nlattr *hdr;

	ethnl_start(req, (uint16_t)family, cmd);
	hdr = nl_nest_start(req, 1);
	nl_attr_put_str(req, ETHTOOL_A_HEADER_DEV_NAME, dev);
	nl_nest_end(req, hdr);
}

static int on_any(const struct nlmsghdr *m, void *arg)
{
	(void)m;
	(*(int *)arg)++;
	return 0;
}

/* A set of one u32 attribute: the acknowledgement's error. */
static int set_u32(int nl, const struct family *fam, uint8_t cmd, const char *dev, uint16_t attr, uint32_t value)
{
	struct nl_request req;
	struct nl_reply reply;
	int replies = 0;

	start(&req, fam->id, cmd, dev);
	nl_attr_put_u32(&req, attr, value);
	nl_reply_init(&reply, ethnl_seq, on_any, &replies);
	return nl_transact(nl, &req, &reply);
}

// Never waits: with nothing queued, recv's negative error is returned at once. A caller must
// therefore have finished the change that sends the notification. Messages of other types are
// skipped, eight reads at most.
static int next_notification(int mon, int family)
{
	for (int tries = 0; tries < 8; tries++) {
		ssize_t n = recv(mon, rsp_buf, sizeof(rsp_buf), MSG_DONTWAIT);
		// 20 bytes are the 16 of the netlink header and the 4 of the generic one; with fewer there
		// is no command to read.
		if (n < 20)
			return n < 0 ? (int)n : -74;
		const struct nlmsghdr *m = (const struct nlmsghdr *)rsp_buf;
		if (m->nlmsg_type == family)
			return ((const struct genlmsghdr *)nlmsg_data(m))->cmd;
	}
	return -74;
}

int main(int argc, char **argv)
{
	const char *dev = argc > 1 ? argv[1] : "tp0";
	struct ethtool_ringparam ring;
	struct ethtool_coalesce coal;
	struct ethtool_pauseparam pause;
	struct family fam;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int nl = nl_open(NETLINK_GENERIC, 0);
	// A socket of its own for the group, so notifications don't mix with the replies read on nl.
	int mon = nl_open(NETLINK_GENERIC, 0);
	int err, cmd;

	// The tests run left to right, so resolve is reached only with all three sockets open.
	if (fd < 0 || nl < 0 || mon < 0 || resolve(nl, &fam)) {
		printf("ethtool: setup failed\n");
		return 1;
	}
	// Joined before the first change, because a group's messages reach only sockets that are
	// already members.
	expect(setsockopt(mon, SOL_NETLINK, NETLINK_JOIN_GROUP, &fam.group, sizeof(fam.group)) == 0);

	memset(&ring, 0, sizeof(ring));
	ring.cmd = ETHTOOL_GET_RINGS;
	expect(ethtool(fd, dev, &ring) == 0);
	printf("ethtool: %s rings %u max %u\n", dev, ring.rx_pending, ring.rx_max_pending);

	err = set_u32(nl, &fam, ETHNL_REQ_RINGS_SET, dev, ETHTOOL_A_RINGS_RX, 512);
	expect(err == 0);
	cmd = next_notification(mon, fam.id);
	printf("ethnl: monitor cmd %d %s\n", cmd, dev);
	expect(cmd == ETHNL_KMSG_RINGS_NTF);
	// Cleared again, so that the 512 checked below can only come from the device and not from the
	// earlier read.
	memset(&ring, 0, sizeof(ring));
	ring.cmd = ETHTOOL_GET_RINGS;
	expect(ethtool(fd, dev, &ring) == 0 && ring.rx_pending == 512);
	printf("ethtool: %s rings %u\n", dev, ring.rx_pending);

	// The rule on queue 3 needs four queues.
	err = set_u32(nl, &fam, ETHNL_REQ_CHANNELS_SET, dev, ETHTOOL_A_CHANNELS_COMBINED_COUNT, 3);
	printf("ethnl: channels %d\n", err);
	// -22 is EINVAL. Three channels would be numbered 0 to 2, leaving the rule's queue 3 without a
	// queue.
	expect(err == -22);

	// The set passes the whole record, so every field other than the receive delay goes in as
	// zero.
	memset(&coal, 0, sizeof(coal));
	coal.cmd = ETHTOOL_SET_COALESCE;
	coal.rx_coalesce_usecs = 50;
	expect(ethtool(fd, dev, &coal) == 0);
	memset(&coal, 0, sizeof(coal));
	coal.cmd = ETHTOOL_GET_COALESCE;
	// The check covers the call itself; the value read back shows in the printed line.
	expect(ethtool(fd, dev, &coal) == 0);
	printf("ethtool: %s coalesce rx-usecs %u\n", dev, coal.rx_coalesce_usecs);

	pause.cmd = ETHTOOL_SET_PAUSE;
	pause.autoneg = pause.rx_pause = pause.tx_pause = 1;
	expect(ethtool(fd, dev, &pause) == 0);
	// Wipes the ones just written, so the flags printed below are the device's answer.
	memset(&pause, 0, sizeof(pause));
	pause.cmd = ETHTOOL_GET_PAUSE;
	expect(ethtool(fd, dev, &pause) == 0);
	printf("ethtool: %s pause autoneg %u rx %u tx %u\n", dev, pause.autoneg, pause.rx_pause, pause.tx_pause);

	close(mon);
	close(nl);
	close(fd);
	if (failures)
		return 1;
	printf("ethtool: queues ok\n");
	return 0;
}
