// The TDR request (27) and the standard statistics request (32) of the
// ethtool family, from a user socket with the administration right. The
// first input byte picks the command (bit 0) and the acknowledgement
// options (bits 4 and 5); the rest is the request's attributes after a
// header the target puts first, naming the one device. The device has a
// test PHY that accepts every run, and a driver with a MAC merge layer that
// fills some counters of every group, RMON histograms included.
//
// Invariants: each acknowledgement's error is in range; a TDR run reaches
// the PHY only with pair at most 3, first at most last at most 15000 and a
// step from 1 to last minus first; a statistics reply names only the four
// groups, each once, in order; every reply fits its estimate; nothing is
// leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/klog.h"
#include "support/kphy_cable.h"
#include <zelvo/ethtool.h>
#include "../../net/ethtool/netlink.h"

namespace {

struct socket *user;
struct net_device *dev;
test_cable_phy *phy;

int fuzz_get_mm(struct net_device *, struct ethtool_mm_state *) { return 0; }
void fuzz_phy_stats(struct net_device *, struct ethtool_eth_phy_stats *s) { s->SymbolErrorDuringCarrier = 1; }
void fuzz_mac_stats(struct net_device *, struct ethtool_eth_mac_stats *s)
{
	for (int i = 0; i < 22; i += 2)
		s->stats[i] = (u64)i;
}
void fuzz_ctrl_stats(struct net_device *, struct ethtool_eth_ctrl_stats *s) { s->MACControlFramesReceived = 3; }
void fuzz_rmon_stats(struct net_device *, struct ethtool_rmon_stats *s, const struct ethtool_rmon_hist_range **r)
{
	static const struct ethtool_rmon_hist_range ranges[] = {
		{ 0, 64 },     { 65, 127 },   { 128, 255 },  { 256, 511 },   { 512, 1023 },
		{ 1024, 1518 }, { 1519, 2047 }, { 2048, 4095 }, { 4096, 8191 }, { 8192, 9216 },
	};
	for (int i = 0; i < 24; i++)
		s->stats[i] = (u64)i * 7;
	*r = ranges;
}

const struct ethtool_ops fuzz_ethtool = [] {
	struct ethtool_ops ops = {};
	ops.get_mm = fuzz_get_mm;
	ops.get_eth_phy_stats = fuzz_phy_stats;
	ops.get_eth_mac_stats = fuzz_mac_stats;
	ops.get_eth_ctrl_stats = fuzz_ctrl_stats;
	ops.get_rmon_stats = fuzz_rmon_stats;
	return ops;
}();
const struct net_device_ops fuzz_ops = {};

void fuzz_setup(struct net_device *d)
{
	d->device_ops = &fuzz_ops;
	d->ethtool_handlers = &fuzz_ethtool;
	d->mtu = 1500;
	d->addr_len = 6;
}

void check_stats_reply(const std::string &m)
{
	fuzz_check((u8)m[16] == ETHNL_KMSG_STATS_REPLY, "a reply of command %u", (u8)m[16]);
	int last = -1;
	for (auto &[t, p] : nl_attrs(genl_payload(m))) {
		if (t != ETHTOOL_A_STATS_GRP)
			continue;
		int id = (int)nl_get_u32(nl_attr_map(p)[ETHTOOL_A_STATS_GRP_ID]);
		fuzz_check(id > last && id < ETHTOOL_STATS_COUNT, "group %d after %d", id, last);
		last = id;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (ethnl_init())
		abort();
	dev = alloc_netdev(0, "fz0", NAME_USER, fuzz_setup);
	if (!dev || register_netdev(dev))
		abort();
	phy = new test_cable_phy;
	phy->attach(dev);
	user = nl_open(NETLINK_GENERIC);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 choice = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	bool tdr = !(choice & 1);
	u8 cmd = tdr ? ETHNL_REQ_CABLE_TEST_TDR_ACT : ETHNL_REQ_STATS_GET;
	u16 hdr = tdr ? (u16)ETHTOOL_A_CABLE_TEST_TDR_HEADER : (u16)ETHTOOL_A_STATS_HEADER;

	phy->tdr_starts = 0;
	std::string header = nl_attr(hdr | NLA_F_NESTED, nl_attr(ETHTOOL_A_HEADER_DEV_INDEX, nl_u32((u32)dev->ifindex)));
	std::string payload = genl_hdr(cmd) + header + std::string((const char *)rest, len);
	std::string bytes = nl_msg((u16)ethtool_genl_family.id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1, payload);
	KlogCapture log;
	{
		fuzz::NoLeaks no_leaks;
		genl_fuzz_send(user, bytes, choice >> 4);
		genl_fuzz_read(user, (u16)ethtool_genl_family.id, 8, [](int err) { return err <= 0 && err > -4096; },
			       [&](const std::string &m) {
				       fuzz_check(!tdr, "a reply to a TDR request");
				       check_stats_reply(m);
			       });
		// The report of an accepted run waits for results that never come.
		ethnl_cable_test_free(&phy->phydev);
	}
	if (phy->tdr_starts) {
		const struct phy_tdr_config &c = phy->tdr_cfg;
		fuzz_check(c.pair <= 3 && c.first <= c.last && c.last <= 15000 && c.step >= 1 && c.step <= c.last - c.first,
			   "a run of %u to %u step %u pair %d", c.first, c.last, c.step, c.pair);
	}
	fuzz_check(!log.contains("calculated"), "a size estimate fell short: %s", log.joined().c_str());
	return 0;
}
