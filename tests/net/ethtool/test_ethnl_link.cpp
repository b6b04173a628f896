// The link messages of the ethtool family: link information and link
// modes read from the driver's link settings and changed by sets that
// call it only for a real change (with automatic advertisement and the
// master/slave and lanes rules), and link state with the driver's reason
// for a down link and its counter.
#include "ethnl_env.h"
#include <zelvo/bitops.h>
#include <zelvo/mutex.h>
#include <zelvo/phy.h>

namespace {

std::string nl_u8(u8 v) { return std::string((const char *)&v, 1); }
u8 nl_get_u8(const std::string &p) { return p.empty() ? 0xee : (u8)p[0]; }

/* A compact bit set of the 102 link modes: value, and the mask of the bits it sets (empty: the list form). */
std::string modes_bitset(const std::vector<int> &value, const std::vector<int> &mask)
{
	u32 v[4] = {}, m[4] = {};
	for (int b : value)
		v[b / 32] |= 1u << (b % 32);
	for (int b : mask)
		m[b / 32] |= 1u << (b % 32);
	std::string in = nl_attr(ETHTOOL_A_BITSET_SIZE, nl_u32(ETH_LINK_MODE_COUNT)) +
			 nl_attr(ETHTOOL_A_BITSET_VALUE, std::string((const char *)v, sizeof(v)));
	if (mask.empty())
		return nl_attr(ETHTOOL_A_BITSET_NOMASK, "") + in;
	return in + nl_attr(ETHTOOL_A_BITSET_MASK, std::string((const char *)m, sizeof(m)));
}

/* The bits a compact bit set of a reply holds (its value words). */
std::vector<int> bits_of(const std::string &bitset)
{
	auto a = nl_attr_map(bitset);
	std::vector<int> out;
	const std::string &v = a[ETHTOOL_A_BITSET_VALUE];
	for (size_t i = 0; i < v.size() * 8; i++)
		if ((u8)v[i / 8] & (1u << (i % 8)))
			out.push_back((int)i);
	return out;
}

std::vector<int> bits_of_map(const unsigned long *map)
{
	std::vector<int> out;
	for (int i = 0; i < ETH_LINK_MODE_COUNT; i++)
		if (test_bit(i, map))
			out.push_back(i);
	return out;
}

void set_modes(unsigned long *map, std::initializer_list<int> modes)
{
	for (int m : modes)
		__set_bit(m, map);
}

class ethnl_link : public ethnl_test {
protected:
	void SetUp() override
	{
		ethnl_test::SetUp();
		d = dev();
		s = sock();
		mon = sock(true);
	}
	ethnl_drv &drv() { return ethnl_drvs[d]; }
	ethnl_answer get(u8 cmd, u32 flags = ETHTOOL_FLAG_COMPACT_BITSETS)
	{
		return ask(s, cmd, ethnl_header(d->ifindex, nullptr, flags), 0);
	}
	ethnl_answer set(u8 cmd, const std::string &attrs) { return ask(s, cmd, ethnl_header(d->ifindex) + attrs); }
	/* The attribute numbers of a reply after its header, in order. */
	static std::vector<int> order(const std::string &msg)
	{
		std::vector<int> v;
		for (auto &[t, p] : nl_attrs(genl_payload(msg)))
			if (t != 1)
				v.push_back(t);
		return v;
	}
	struct net_device *d = nullptr;
	struct socket *s = nullptr, *mon = nullptr;
};

/* ---- Link information ---- */

TEST_F(ethnl_link, link_information_is_the_head_of_the_drivers_settings)
{
	auto &base = drv().ks.base;
	base.port = 3;
	base.phy_address = 5;
	base.eth_tp_mdix = 1;
	base.eth_tp_mdix_ctrl = 2;
	base.transceiver = 1;
	auto a = get(ETHNL_REQ_LINKINFO_GET, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(a.msgs[0]), ETHNL_KMSG_LINKINFO_REPLY);
	EXPECT_EQ(order(a.msgs[0]), (std::vector<int>{2, 3, 4, 5, 6}));
	auto attrs = ethnl_attrs(a.msgs[0]);
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKINFO_PORT]), 3);
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKINFO_PHYADDR]), 5);
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKINFO_TP_MDIX]), 1);
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKINFO_TP_MDIX_CTRL]), 2);
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKINFO_TRANSCEIVER]), 1);
	EXPECT_EQ(drv().begins, 1);
	EXPECT_EQ(drv().completes, 1);

	drv().get_ks_result = -EIO;
	a = get(ETHNL_REQ_LINKINFO_GET);
	EXPECT_EQ(a.err, -EIO);
	EXPECT_EQ(a.ext_msg, "failed to retrieve link settings");
	EXPECT_EQ(drv().completes, 2);
}

TEST_F(ethnl_link, a_link_information_set_calls_the_driver_only_for_a_change)
{
	auto &base = drv().ks.base;
	base.port = PORT_TP;
	base.phy_address = 1;
	base.eth_tp_mdix_ctrl = 0;
	base.speed = 100;
	const std::string same = nl_attr(ETHTOOL_A_LINKINFO_PORT, nl_u8(PORT_TP)) +
				 nl_attr(ETHTOOL_A_LINKINFO_PHYADDR, nl_u8(1)) +
				 nl_attr(ETHTOOL_A_LINKINFO_TP_MDIX_CTRL, nl_u8(0));
	EXPECT_EQ(set(ETHNL_REQ_LINKINFO_SET, same).err, 0);
	EXPECT_EQ(drv().set_ks_calls, 0);
	EXPECT_TRUE(read_all(mon).msgs.empty());

	// Each attribute on its own is a change.
	const std::vector<std::pair<u16, u8>> changes = {
		{ETHTOOL_A_LINKINFO_PORT, PORT_OTHER}, {ETHTOOL_A_LINKINFO_PHYADDR, 7}, {ETHTOOL_A_LINKINFO_TP_MDIX_CTRL, 2}};
	for (auto &[attr, v] : changes) {
		SCOPED_TRACE(attr);
		int calls = drv().set_ks_calls;
		EXPECT_EQ(set(ETHNL_REQ_LINKINFO_SET, nl_attr(attr, nl_u8(v))).err, 0);
		ASSERT_EQ(drv().set_ks_calls, calls + 1);
		auto &got = drv().set_ks.base;
		EXPECT_EQ(got.port, attr == ETHTOOL_A_LINKINFO_PORT ? PORT_OTHER : PORT_TP);
		EXPECT_EQ(got.phy_address, attr == ETHTOOL_A_LINKINFO_PHYADDR ? 7 : 1);
		EXPECT_EQ(got.eth_tp_mdix_ctrl, attr == ETHTOOL_A_LINKINFO_TP_MDIX_CTRL ? 2 : 0);
		EXPECT_EQ(got.speed, 100u);
		auto n = read_all(mon);
		ASSERT_EQ(n.msgs.size(), 1u);
		EXPECT_EQ(ethnl_cmd(n.msgs[0]), ETHNL_KMSG_LINKINFO_NTF);
	}

	// The driver's refusal.
	drv().set_ks_result = -EBUSY;
	auto a = set(ETHNL_REQ_LINKINFO_SET, nl_attr(ETHTOOL_A_LINKINFO_PORT, nl_u8(PORT_OTHER)));
	EXPECT_EQ(a.err, -EBUSY);
	EXPECT_EQ(a.ext_msg, "link settings update failed");
	EXPECT_TRUE(read_all(mon).msgs.empty());
	drv().set_ks_result = 0;
	drv().get_ks_result = -EIO;
	a = set(ETHNL_REQ_LINKINFO_SET, nl_attr(ETHTOOL_A_LINKINFO_PORT, nl_u8(PORT_OTHER)));
	EXPECT_EQ(a.err, -EIO);
	EXPECT_EQ(a.ext_msg, "failed to retrieve link settings");
	drv().get_ks_result = 0;

	// The read-only attributes are refused before anything runs.
	int begins = drv().begins;
	EXPECT_EQ(set(ETHNL_REQ_LINKINFO_SET, nl_attr(ETHTOOL_A_LINKINFO_TP_MDIX, nl_u8(1))).err, -EINVAL);
	EXPECT_EQ(set(ETHNL_REQ_LINKINFO_SET, nl_attr(ETHTOOL_A_LINKINFO_TRANSCEIVER, nl_u8(1))).err, -EINVAL);
	// Without both link-settings operations: refused before begin.
	struct ethtool_ops half = ethnl_drv_ops;
	half.set_link_ksettings = nullptr;
	d->ethtool_handlers = &half;
	EXPECT_EQ(set(ETHNL_REQ_LINKINFO_SET, same).err, -EOPNOTSUPP);
	half = ethnl_drv_ops;
	half.get_link_ksettings = nullptr;
	EXPECT_EQ(set(ETHNL_REQ_LINKINFO_SET, same).err, -EOPNOTSUPP);
	d->ethtool_handlers = &ethnl_drv_ops;
	EXPECT_EQ(drv().begins, begins);
}

/* ---- Link modes ---- */

TEST_F(ethnl_link, link_modes_report_what_is_set_in_their_order)
{
	auto &ks = drv().ks;
	ks.base.autoneg = AUTONEG_ENABLE;
	ks.base.speed = 1000;
	ks.base.duplex = DUPLEX_FULL;
	ks.lanes = 1;
	set_modes(ks.link_modes.supported, {ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_Autoneg, ETH_LINK_MODE_Pause});
	set_modes(ks.link_modes.advertising, {ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_Pause});

	KlogCapture log;
	auto a = get(ETHNL_REQ_LINKMODES_GET);
	ASSERT_EQ(a.msgs.size(), 1u);
	// No partner modes, no master/slave: left out; lanes are reported, rate matching always.
	EXPECT_EQ(order(a.msgs[0]), (std::vector<int>{2, 3, 5, 6, 9, 10}));
	auto attrs = ethnl_attrs(a.msgs[0]);
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKMODES_AUTONEG]), AUTONEG_ENABLE);
	EXPECT_EQ(bits_of(attrs[ETHTOOL_A_LINKMODES_OURS]), (std::vector<int>{5, 13}));
	auto ours = nl_attr_map(attrs[ETHTOOL_A_LINKMODES_OURS]);
	EXPECT_EQ(bits_of(nl_attr(ETHTOOL_A_BITSET_VALUE, ours[ETHTOOL_A_BITSET_MASK])), (std::vector<int>{5, 6, 13}));
	EXPECT_EQ(nl_get_u32(attrs[ETHTOOL_A_LINKMODES_SPEED]), 1000u);
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKMODES_DUPLEX]), DUPLEX_FULL);
	EXPECT_EQ(nl_get_u32(attrs[ETHTOOL_A_LINKMODES_LANES]), 1u);

	// The partner's modes and master/slave when there are any, in both bit-set forms.
	set_modes(ks.link_modes.lp_advertising, {ETH_LINK_MODE_1000baseT_Half});
	ks.base.master_slave_cfg = MASTER_SLAVE_CFG_MASTER_PREFERRED;
	ks.base.master_slave_state = MASTER_SLAVE_STATE_SLAVE;
	ks.base.rate_matching = 2;
	for (u32 flags : {0u, (u32)ETHTOOL_FLAG_COMPACT_BITSETS}) {
		SCOPED_TRACE(flags);
		a = get(ETHNL_REQ_LINKMODES_GET, flags);
		ASSERT_EQ(a.msgs.size(), 1u);
		EXPECT_EQ(order(a.msgs[0]), (std::vector<int>{2, 3, 4, 5, 6, 9, 7, 8, 10}));
		attrs = ethnl_attrs(a.msgs[0]);
		EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG]), MASTER_SLAVE_CFG_MASTER_PREFERRED);
		EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE]), MASTER_SLAVE_STATE_SLAVE);
		EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKMODES_RATE_MATCHING]), 2);
	}
	EXPECT_EQ(bits_of(attrs[ETHTOOL_A_LINKMODES_PEER]), (std::vector<int>{4}));
	EXPECT_TRUE(nl_attr_map(attrs[ETHTOOL_A_LINKMODES_PEER]).count(ETHTOOL_A_BITSET_NOMASK));

	// A driver that does not take lanes reports none.
	struct ethtool_ops no_lanes = ethnl_drv_ops;
	no_lanes.cap_link_lanes_supported = 0;
	d->ethtool_handlers = &no_lanes;
	a = get(ETHNL_REQ_LINKMODES_GET);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_FALSE(ethnl_attrs(a.msgs[0]).count(ETHTOOL_A_LINKMODES_LANES));
	d->ethtool_handlers = &ethnl_drv_ops;
	// Every estimate held.
	EXPECT_FALSE(log.contains("calculated")) << log.joined();
}

TEST_F(ethnl_link, a_speed_alone_advertises_exactly_the_supported_modes_of_that_speed)
{
	auto &ks = drv().ks;
	ks.base.autoneg = AUTONEG_ENABLE;
	ks.base.speed = 100;
	ks.base.duplex = DUPLEX_FULL;
	set_modes(ks.link_modes.supported,
		  {ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_1000baseT_Full,
		   ETH_LINK_MODE_1000baseKX_Full, ETH_LINK_MODE_1000baseX_Full, ETH_LINK_MODE_10000baseT_Full,
		   ETH_LINK_MODE_TP, ETH_LINK_MODE_Pause, ETH_LINK_MODE_Asym_Pause});
	// Port, pause and FEC bits are not speeds: they stay as they are, supported or not.
	set_modes(ks.link_modes.advertising, {ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_10000baseT_Full,
					      ETH_LINK_MODE_TP, ETH_LINK_MODE_Pause, ETH_LINK_MODE_RS});

	ASSERT_EQ(set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_SPEED, nl_u32(1000))).err, 0);
	ASSERT_EQ(drv().set_ks_calls, 1);
	EXPECT_EQ(drv().set_ks.base.speed, 1000u);
	EXPECT_EQ(bits_of_map(drv().set_ks.link_modes.advertising),
		  (std::vector<int>{ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_TP,
				    ETH_LINK_MODE_Pause, ETH_LINK_MODE_1000baseKX_Full, ETH_LINK_MODE_1000baseX_Full,
				    ETH_LINK_MODE_RS}));
	auto n = read_all(mon);
	ASSERT_EQ(n.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(n.msgs[0]), ETHNL_KMSG_LINKMODES_NTF);

	// Speed and duplex together: the half-duplex one only.
	ASSERT_EQ(set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_SPEED, nl_u32(1000)) +
						       nl_attr(ETHTOOL_A_LINKMODES_DUPLEX, nl_u8(DUPLEX_HALF)))
			  .err,
		  0);
	EXPECT_EQ(bits_of_map(drv().set_ks.link_modes.advertising),
		  (std::vector<int>{ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_TP, ETH_LINK_MODE_Pause,
				    ETH_LINK_MODE_RS}));

	// With our modes in the request they are taken as given, and nothing is rebuilt.
	ASSERT_EQ(set(ETHNL_REQ_LINKMODES_SET,
		      nl_attr(ETHTOOL_A_LINKMODES_SPEED, nl_u32(1000)) +
			      nest(ETHTOOL_A_LINKMODES_OURS, modes_bitset({ETH_LINK_MODE_Asym_Pause},
									  {ETH_LINK_MODE_Asym_Pause})))
			  .err,
		  0);
	EXPECT_EQ(bits_of_map(drv().set_ks.link_modes.advertising),
		  (std::vector<int>{ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_TP, ETH_LINK_MODE_10000baseT_Full,
				    ETH_LINK_MODE_Pause, ETH_LINK_MODE_Asym_Pause, ETH_LINK_MODE_RS}));

	// Autonegotiation off: a speed is a speed, the modes stay.
	ks.base.autoneg = AUTONEG_DISABLE;
	ASSERT_EQ(set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_SPEED, nl_u32(1000))).err, 0);
	EXPECT_EQ(bits_of_map(drv().set_ks.link_modes.advertising), bits_of_map(ks.link_modes.advertising));

	// Asking for what is there already changes nothing: no driver call, no notification.
	read_all(mon);
	int calls = drv().set_ks_calls;
	ASSERT_EQ(set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_SPEED, nl_u32(100)) +
						       nl_attr(ETHTOOL_A_LINKMODES_AUTONEG, nl_u8(AUTONEG_DISABLE)))
			  .err,
		  0);
	EXPECT_EQ(drv().set_ks_calls, calls);
	EXPECT_TRUE(read_all(mon).msgs.empty());
	// A bit set naming no mode ends the request before the driver.
	std::string bad = nest(ETHTOOL_A_BITSET_BITS, nest(ETHTOOL_A_BITSET_BITS_BIT,
							  nl_attr(ETHTOOL_A_BIT_NAME, nl_str("20000baseNone/Full"))));
	auto a = set(ETHNL_REQ_LINKMODES_SET, nest(ETHTOOL_A_LINKMODES_OURS, bad));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "bit name not found");
	EXPECT_EQ(drv().set_ks_calls, calls);
}

TEST_F(ethnl_link, lanes_must_be_a_power_of_two_from_1_to_8)
{
	auto &ks = drv().ks;
	ks.base.autoneg = AUTONEG_DISABLE;
	ks.lanes = 4;
	struct case_ {
		u32 lanes;
		int err;
		const char *msg;
	};
	const case_ cases[] = {
		{0, -ERANGE, nullptr}, {9, -ERANGE, nullptr}, {3, -EINVAL, "lanes value is invalid"},
		{1, 0, nullptr},       {8, 0, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.lanes);
		int calls = drv().set_ks_calls;
		auto a = set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_LANES, nl_u32(c.lanes)));
		EXPECT_EQ(a.err, c.err);
		if (c.msg) {
			EXPECT_EQ(a.ext_msg, c.msg);
			EXPECT_TRUE(a.ack.count(NLERR_ATTR_OFFSET));
		}
		EXPECT_EQ(drv().set_ks_calls, calls + (c.err ? 0 : 1));
		if (!c.err)
			EXPECT_EQ(drv().set_ks.lanes, c.lanes);
	}
}

TEST_F(ethnl_link, lanes_on_a_fixed_link_need_a_driver_that_takes_them)
{
	auto &ks = drv().ks;
	struct ethtool_ops no_lanes = ethnl_drv_ops;
	no_lanes.cap_link_lanes_supported = ~ETHTOOL_CAP_LINK_LANES;
	d->ethtool_handlers = &no_lanes;
	ks.base.autoneg = AUTONEG_DISABLE;
	auto a = set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_LANES, nl_u32(2)));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "lanes configuration not supported by device");
	EXPECT_TRUE(a.ack.count(NLERR_ATTR_OFFSET));
	// Turned off by the same request.
	ks.base.autoneg = AUTONEG_ENABLE;
	a = set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_AUTONEG, nl_u8(AUTONEG_DISABLE)) +
						 nl_attr(ETHTOOL_A_LINKMODES_LANES, nl_u32(2)));
	EXPECT_EQ(a.ext_msg, "lanes configuration not supported by device");
	EXPECT_EQ(drv().set_ks_calls, 0);
	// With autonegotiation on the lanes only narrow what it may choose.
	a = set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_LANES, nl_u32(2)));
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(drv().set_ks.lanes, 2u);
	d->ethtool_handlers = &ethnl_drv_ops;
}

TEST_F(ethnl_link, a_fixed_link_without_a_lanes_request_gives_up_its_lanes)
{
	auto &ks = drv().ks;
	ks.base.autoneg = AUTONEG_DISABLE;
	ks.base.speed = 1000;
	ks.lanes = 4;
	EXPECT_EQ(set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_SPEED, nl_u32(1000))).err, 0);
	ASSERT_EQ(drv().set_ks_calls, 1);
	EXPECT_EQ(drv().set_ks.lanes, 0u);
	EXPECT_EQ(read_all(mon).msgs.size(), 1u);
	// With lanes 0 already there is nothing to give up.
	ks.lanes = 0;
	EXPECT_EQ(set(ETHNL_REQ_LINKMODES_SET, nl_attr(ETHTOOL_A_LINKMODES_SPEED, nl_u32(1000))).err, 0);
	EXPECT_EQ(drv().set_ks_calls, 1);
}

TEST_F(ethnl_link, master_slave_takes_the_four_settable_values_on_a_device_that_has_it)
{
	auto &ks = drv().ks;
	auto ms = [](u8 v) { return nl_attr(ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, nl_u8(v)); };
	ks.base.master_slave_cfg = MASTER_SLAVE_CFG_UNKNOWN;
	for (u8 v : {(u8)MASTER_SLAVE_CFG_UNSUPPORTED, (u8)MASTER_SLAVE_CFG_UNKNOWN, (u8)6}) {
		SCOPED_TRACE(v);
		auto a = set(ETHNL_REQ_LINKMODES_SET, ms(v));
		EXPECT_EQ(a.err, -EOPNOTSUPP);
		EXPECT_EQ(a.ext_msg, "master/slave value is invalid");
		EXPECT_TRUE(a.ack.count(NLERR_ATTR_OFFSET));
	}
	EXPECT_EQ(drv().begins, 0);
	for (u8 v : {(u8)MASTER_SLAVE_CFG_MASTER_PREFERRED, (u8)MASTER_SLAVE_CFG_SLAVE_FORCE}) {
		SCOPED_TRACE(v);
		EXPECT_EQ(set(ETHNL_REQ_LINKMODES_SET, ms(v)).err, 0);
		EXPECT_EQ(drv().set_ks.base.master_slave_cfg, v);
	}
	// A device without master/slave.
	ks.base.master_slave_cfg = MASTER_SLAVE_CFG_UNSUPPORTED;
	auto a = set(ETHNL_REQ_LINKMODES_SET, ms(MASTER_SLAVE_CFG_MASTER_FORCE));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "master/slave configuration not supported by device");
	EXPECT_TRUE(a.ack.count(NLERR_ATTR_OFFSET));
	EXPECT_EQ(drv().set_ks_calls, 2);
	// The state, the partner's modes and rate matching cannot be set.
	for (u16 attr : {(u16)ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE, (u16)ETHTOOL_A_LINKMODES_RATE_MATCHING}) {
		SCOPED_TRACE(attr);
		EXPECT_EQ(set(ETHNL_REQ_LINKMODES_SET, nl_attr(attr, nl_u8(1))).err, -EINVAL);
	}
	EXPECT_EQ(set(ETHNL_REQ_LINKMODES_SET, nest(ETHTOOL_A_LINKMODES_PEER, modes_bitset({1}, {}))).err, -EINVAL);
}

/* ---- Link state ---- */

TEST_F(ethnl_link, link_state_tells_the_link_and_why_it_is_down)
{
	auto attrs_of = [this](u32 flags = 0) {
		auto a = get(ETHNL_REQ_LINKSTATE_GET, flags);
		EXPECT_EQ(a.msgs.size(), 1u);
		return a.msgs.empty() ? std::map<int, std::string>() : ethnl_attrs(a.msgs[0]);
	};
	// Down and not asked why: the link only, and no signal quality without a PHY.
	auto attrs = attrs_of();
	EXPECT_EQ(attrs.size(), 2u);
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKSTATE_LINK]), 0);
	EXPECT_FALSE(attrs.count(ETHTOOL_A_LINKSTATE_SQI));

	rtnl_lock();
	ASSERT_EQ(dev_open(d, nullptr), 0);
	rtnl_unlock();
	drv().link = 3;
	attrs = attrs_of();
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKSTATE_LINK]), 1);
	EXPECT_FALSE(attrs.count(ETHTOOL_A_LINKSTATE_EXT_STATE));

	// The driver's reason: the substate only when there is one.
	drv().ext_state_result = 0;
	drv().ext_state = {5, 0};
	attrs = attrs_of();
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKSTATE_EXT_STATE]), 5);
	EXPECT_FALSE(attrs.count(ETHTOOL_A_LINKSTATE_EXT_SUBSTATE));
	drv().ext_state = {2, 3};
	attrs = attrs_of();
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKSTATE_EXT_STATE]), 2);
	EXPECT_EQ(nl_get_u8(attrs[ETHTOOL_A_LINKSTATE_EXT_SUBSTATE]), 3);
	drv().ext_state_result = -EOPNOTSUPP;
	EXPECT_FALSE(attrs_of().count(ETHTOOL_A_LINKSTATE_EXT_STATE));
	drv().ext_state_result = -EIO;
	auto a = get(ETHNL_REQ_LINKSTATE_GET);
	EXPECT_EQ(a.err, -EIO);
	EXPECT_EQ(drv().completes, drv().begins);

	// The counter only with statistics asked for, and only when the driver has one.
	drv().ext_state_result = -ENODATA;
	drv().link_down_events = 0x100000007ULL;
	EXPECT_FALSE(attrs_of().count(ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT));
	attrs = attrs_of(ETHTOOL_FLAG_STATS);
	EXPECT_EQ(nl_get_u32(attrs[ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT]), 7u);
	drv().link_down_events = ETHTOOL_STAT_NOT_SET;
	EXPECT_FALSE(attrs_of(ETHTOOL_FLAG_STATS).count(ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT));

	// A device that is not up is not asked why.
	rtnl_lock();
	dev_close(d);
	rtnl_unlock();
	drv().ext_state_result = -EIO;
	EXPECT_EQ(get(ETHNL_REQ_LINKSTATE_GET).msgs.size(), 1u);
	// Without get_link there is no link to tell.
	struct ethtool_ops no_link = ethnl_drv_ops;
	no_link.get_link = nullptr;
	d->ethtool_handlers = &no_link;
	EXPECT_FALSE(attrs_of().count(ETHTOOL_A_LINKSTATE_LINK));
	d->ethtool_handlers = &ethnl_drv_ops;
}

/* A PHY driver's signal-quality reads: what they give, how often they ran and how often under the PHY's lock. */
int sqi_value, sqi_max_value, sqi_reads, sqi_locked_reads;
int phy_sqi_read(struct phy_device *phy, int value)
{
	sqi_reads++;
	sqi_locked_reads += mutex_is_locked(&phy->lock);
	return value;
}

TEST_F(ethnl_link, link_state_reads_signal_quality_and_the_down_count_from_an_attached_phy)
{
	sqi_value = 5;
	sqi_max_value = 7;
	sqi_reads = sqi_locked_reads = 0;
	struct phy_driver pdrv = {};
	pdrv.get_sqi = [](struct phy_device *phy) { return phy_sqi_read(phy, sqi_value); };
	pdrv.get_sqi_max = [](struct phy_device *phy) { return phy_sqi_read(phy, sqi_max_value); };
	struct phy_device phy = {};
	mutex_init(&phy.lock);
	phy.link_down_events = 9;
	d->phydev = &phy;
	struct restore_phy {
		struct net_device *d;
		~restore_phy() { d->phydev = nullptr; }
	} restore{d};
	auto attrs_of = [this](u32 flags = 0) {
		auto a = get(ETHNL_REQ_LINKSTATE_GET, flags);
		// A reply and no error.
		EXPECT_EQ(a.err, 1);
		EXPECT_EQ(a.msgs.size(), 1u);
		return a.msgs.empty() ? std::map<int, std::string>() : ethnl_attrs(a.msgs[0]);
	};

	// A PHY without a driver, then one whose driver cannot read it: no quality, no failure.
	EXPECT_FALSE(attrs_of().count(ETHTOOL_A_LINKSTATE_SQI));
	struct phy_driver bare = {};
	phy.drv = &bare;
	EXPECT_FALSE(attrs_of().count(ETHTOOL_A_LINKSTATE_SQI));
	// Its link down: not read, nothing told, and the request still succeeds.
	phy.drv = &pdrv;
	EXPECT_FALSE(attrs_of().count(ETHTOOL_A_LINKSTATE_SQI));
	EXPECT_FALSE(attrs_of().count(ETHTOOL_A_LINKSTATE_SQI_MAX));
	EXPECT_EQ(sqi_reads, 0);
	// Link up: both values, read under the PHY's lock.
	phy.link = 1;
	auto attrs = attrs_of();
	EXPECT_EQ(nl_get_u32(attrs[ETHTOOL_A_LINKSTATE_SQI]), 5u);
	EXPECT_EQ(nl_get_u32(attrs[ETHTOOL_A_LINKSTATE_SQI_MAX]), 7u);
	EXPECT_EQ(sqi_reads, 2);
	EXPECT_EQ(sqi_locked_reads, 2);
	EXPECT_FALSE(mutex_is_locked(&phy.lock));
	// A reading above its maximum is no reading.
	sqi_value = 8;
	EXPECT_FALSE(attrs_of().count(ETHTOOL_A_LINKSTATE_SQI));
	// Any other failure of a read ends the request, its complete run.
	sqi_max_value = -EIO;
	EXPECT_EQ(get(ETHNL_REQ_LINKSTATE_GET).err, -EIO);
	EXPECT_EQ(drv().completes, drv().begins);
	sqi_max_value = 7;

	// The PHY's down count with statistics only; the driver's own statistics win.
	EXPECT_FALSE(attrs_of().count(ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT));
	EXPECT_EQ(nl_get_u32(attrs_of(ETHTOOL_FLAG_STATS)[ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT]), 9u);
	drv().link_down_events = 4;
	EXPECT_EQ(nl_get_u32(attrs_of(ETHTOOL_FLAG_STATS)[ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT]), 4u);
}

} // namespace
