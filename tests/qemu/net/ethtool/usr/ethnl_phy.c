// PHY tests and standard counters over the ethtool family.
// "ethnl_phy lo": lo has no PHY, so a cable test is refused (-95) and a
// PSE get is refused with its message; its virtual clocks are answered
// with the header alone.
// "ethnl_phy tp0": 10 frames from tp0 and 12 from tp1 are counted by tp0's
// IEEE 802.3 MAC counters, read as the "eth-mac" group.
// Prints "ethnl: phy ok" when each answer was what the device should give.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/if.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#include "../../../../../include/uapi/sockios.h"
#include "ethnl_user.h"

#define IFF_UP 0x1
#define AF_PACKET 17
#define SOCK_RAW 3
#define PROTO 0x88b5
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11

static int failures;
static int fd;

static void expect(int ok)
{
	if (!ok)
		failures++;
}

static int ifr_of(const char *dev, unsigned long req, struct ifreq *ifr)
{
	memset(ifr, 0, sizeof(*ifr));
	memcpy(ifr->ifr_name, dev, strlen(dev));
	return (int)ioctl(fd, req, ifr);
}

/* Up, without IPv6, so the only frames on the wire are this program's. */
static int up_quiet(const char *dev)
{
	char path[64];
	struct ifreq ifr;

	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", dev);
	file_put(path, "1");
	if (ifr_of(dev, SIOCGIFFLAGS, &ifr))
		return -1;
	ifr.ifr_flags |= IFF_UP;
	return (int)ioctl(fd, SIOCSIFFLAGS, &ifr);
}

static void send_frames(const char *dev, int n)
{
	struct sockaddr_ll sll;
	struct ifreq ifr;
	unsigned char f[60];
	int s = socket(AF_PACKET, SOCK_RAW, htons(PROTO));

	expect(s >= 0 && ifr_of(dev, SIOCGIFINDEX, &ifr) == 0);
	memset(&sll, 0, sizeof(sll));
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(PROTO);
	sll.sll_index = ifr.ifr_ifindex;
	expect(bind(s, (struct sockaddr *)&sll, sizeof(sll)) == 0);
	memset(f, 0, sizeof(f));
	memset(f, 0xff, 6);
	f[12] = PROTO >> 8;
	f[13] = PROTO & 0xff;
	for (int i = 0; i < n; i++)
		expect(sendto(s, f, sizeof(f), 0, 0, 0) == (long)sizeof(f));
	close(s);
}

static struct ethnl_family fam;
static int nl = -1;

/* A request of cmd for dev with its header at hdr_attr; more attributes may follow. */
static void start(struct nl_request *req, uint8_t cmd, uint16_t hdr_attr, const char *dev)
{
	struct nlattr *hdr;

	ethnl_start(req, (uint16_t)fam.id, cmd);
	hdr = nl_nest_start(req, hdr_attr);
	nl_attr_put_str(req, ETHTOOL_A_HEADER_DEV_NAME, dev);
	nl_nest_end(req, hdr);
}

/* The attributes of a reply beside its header: how many there were. */
static int on_count(const struct nlmsghdr *m, void *arg)
{
	int *others = arg;
	const struct nlattr *a = ethnl_attrs_of(m);
	int rem = ethnl_attrs_len(m);

	for (; nla_ok(a, rem); a = nla_next(a, &rem))
		if (nla_type(a) != 1)
			(*others)++;
	return 0;
}

static void lo_checks(const char *dev)
{
	struct nl_request req;
	struct nl_reply reply;
	int others = 0, err;

	start(&req, ETHNL_REQ_CABLE_TEST_ACT, ETHTOOL_A_CABLE_TEST_HEADER, dev);
	nl_reply_init(&reply, ethnl_seq, 0, 0);
	err = nl_transact(nl, &req, &reply);
	printf("ethnl: %s cabletest %d\n", dev, err);
	expect(err == -95);

	start(&req, ETHNL_REQ_PSE_GET, ETHTOOL_A_PSE_HEADER, dev);
	nl_reply_init(&reply, ethnl_seq, 0, 0);
	err = nl_transact(nl, &req, &reply);
	printf("ethnl: %s pse %d %s\n", dev, err, reply.error_text);
	expect(err == -95 && !strcmp(reply.error_text, "No PHY is attached"));

	start(&req, ETHNL_REQ_PHC_VCLOCKS_GET, ETHTOOL_A_PHC_VCLOCKS_HEADER, dev);
	nl_reply_init(&reply, ethnl_seq, on_count, &others);
	err = nl_transact(nl, &req, &reply);
	if (err || reply.messages != 1 || others)
		printf("ethnl: %s phc-vclocks %d messages %d attributes %d\n", dev, err, reply.messages, others);
	else
		printf("ethnl: %s phc-vclocks header only\n", dev);
	expect(!err && reply.messages == 1 && !others);
}

/* The two frame counters of an "eth-mac" reply (all ones: not reported). */
struct mac_answer {
	uint64_t tx_ok, rx_ok;
	int groups;
};

static int on_stats(const struct nlmsghdr *m, void *arg)
{
	struct mac_answer *a = arg;
	const struct nlattr *tb[ETHTOOL_A_STATS_MAX + 1];
	const struct nlattr *g, *c;
	int rem, crem;

	if (nla_index(tb, ETHTOOL_A_STATS_MAX, ethnl_attrs_of(m), ethnl_attrs_len(m)) || !tb[ETHTOOL_A_STATS_GRP])
		return -74;
	g = (const struct nlattr *)nla_data(tb[ETHTOOL_A_STATS_GRP]);
	rem = nla_len(tb[ETHTOOL_A_STATS_GRP]);
	a->groups++;
	for (; nla_ok(g, rem); g = nla_next(g, &rem)) {
		if (nla_type(g) != ETHTOOL_A_STATS_GRP_STAT)
			continue;
		c = (const struct nlattr *)nla_data(g);
		crem = nla_len(g);
		if (!nla_ok(c, crem) || nla_len(c) != 8)
			return -74;
		if (nla_type(c) == 0)
			a->tx_ok = nla_get_u64(c);
		else if (nla_type(c) == 3)
			a->rx_ok = nla_get_u64(c);
	}
	return 0;
}

static int read_mac(const char *dev, struct mac_answer *a)
{
	struct nl_request req;
	struct nl_reply reply;
	struct nlattr *groups, *bits, *bit;

	memset(a, 0xff, sizeof(*a));
	a->groups = 0;
	start(&req, ETHNL_REQ_STATS_GET, ETHTOOL_A_STATS_HEADER, dev);
	groups = nl_nest_start(&req, ETHTOOL_A_STATS_GROUPS);
	nl_attr_put(&req, ETHTOOL_A_BITSET_NOMASK, 0, 0);
	bits = nl_nest_start(&req, ETHTOOL_A_BITSET_BITS);
	bit = nl_nest_start(&req, ETHTOOL_A_BITSET_BITS_BIT);
	nl_attr_put_str(&req, ETHTOOL_A_BIT_NAME, "eth-mac");
	nl_nest_end(&req, bit);
	nl_nest_end(&req, bits);
	nl_nest_end(&req, groups);
	nl_reply_init(&reply, ethnl_seq, on_stats, a);
	return nl_transact(nl, &req, &reply);
}

static void tp_checks(const char *dev)
{
	struct mac_answer a;
	int err;

	expect(up_quiet("tp0") == 0 && up_quiet("tp1") == 0);
	send_frames("tp0", 10);
	send_frames("tp1", 12);
	// The frames cross the wire in the receiver's NAPI context: wait up to a second.
	for (int tries = 0; tries < 100; tries++) {
		err = read_mac(dev, &a);
		if (err || (a.tx_ok >= 10 && a.rx_ok >= 12 && a.tx_ok != ~0ull && a.rx_ok != ~0ull))
			break;
		struct timespec ts = {0, 10000000};
		clock_nanosleep(1, 0, &ts, 0);
	}
	if (err)
		printf("ethnl: %s eth-mac %d\n", dev, err);
	else
		printf("ethnl: %s eth-mac FramesTransmittedOK %llu FramesReceivedOK %llu\n", dev,
		       (unsigned long long)a.tx_ok, (unsigned long long)a.rx_ok);
	expect(!err && a.groups == 1 && a.tx_ok == 10 && a.rx_ok == 12);
}

int main(int argc, char **argv)
{
	const char *dev = argc > 1 ? argv[1] : "lo";
	int one = 1, err;

	fd = socket(AF_INET, SOCK_DGRAM, 0);
	nl = nl_open(NETLINK_GENERIC, 0);
	err = fd < 0 ? fd : nl < 0 ? nl : ethnl_resolve(nl, &fam);
	if (err) {
		printf("ethnl: phy setup %d\n", err);
		return 1;
	}
	expect(setsockopt(nl, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one)) == 0);
	if (!strcmp(dev, "lo"))
		lo_checks(dev);
	else
		tp_checks(dev);
	close(nl);
	close(fd);
	if (failures)
		return 1;
	printf("ethnl: phy ok\n");
	return 0;
}
