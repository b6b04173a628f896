// String sets over the ethtool family (the built-in tables without a
// device, a device's own sets from its driver or its PHY library, the
// refusals), the link-mode parameters against the names they come from,
// and the PHY library's table.
#include <regex>

#include "ethnl_env.h"
#include "../../../net/ethtool/common.h"
#include <zelvo/netdev_features.h>

namespace {

class ethnl_strset : public ethnl_test {
protected:
	/* A string-set request: the sets asked for (empty: none named), counts only. */
	static std::string request(const std::string &header, const std::vector<u32> &ids, bool counts_only = false,
				   bool with_list = true)
	{
		std::string list;
		for (u32 id : ids)
			list += nest(ETHTOOL_A_STRINGSETS_STRINGSET, nl_attr(ETHTOOL_A_STRINGSET_ID, nl_u32(id)));
		std::string m = header;
		if (with_list && !ids.empty())
			m += nest(ETHTOOL_A_STRSET_STRINGSETS, list);
		if (counts_only)
			m += nl_attr(ETHTOOL_A_STRSET_COUNTS_ONLY, "");
		return m;
	}
	struct set {
		u32 count = 0;
		bool has_strings = false;
		std::vector<std::string> names;
	};
	/* The sets of a reply by id. */
	static std::map<u32, set> sets_of(const std::string &msg)
	{
		std::map<u32, set> out;
		auto top = ethnl_attrs(msg);
		for (auto &[t, p] : nl_attrs(top[ETHTOOL_A_STRSET_STRINGSETS])) {
			EXPECT_EQ(t, ETHTOOL_A_STRINGSETS_STRINGSET);
			auto a = nl_attr_map(p);
			set s;
			s.count = nl_get_u32(a[ETHTOOL_A_STRINGSET_COUNT]);
			s.has_strings = a.count(ETHTOOL_A_STRINGSET_STRINGS);
			u32 i = 0;
			for (auto &[st, sp] : nl_attrs(a[ETHTOOL_A_STRINGSET_STRINGS])) {
				auto str = nl_attr_map(sp);
				EXPECT_EQ(st, ETHTOOL_A_STRINGS_STRING);
				EXPECT_EQ(nl_get_u32(str[ETHTOOL_A_STRING_INDEX]), i++);
				s.names.push_back(str[ETHTOOL_A_STRING_VALUE].c_str());
			}
			out[nl_get_u32(a[ETHTOOL_A_STRINGSET_ID])] = s;
		}
		return out;
	}
	static std::vector<std::string> table(const char (*names)[ETH_GSTRING_LEN], unsigned int n)
	{
		std::vector<std::string> v;
		for (unsigned int i = 0; i < n; i++)
			v.push_back(std::string(names[i], strnlen(names[i], ETH_GSTRING_LEN)));
		return v;
	}
};

TEST_F(ethnl_strset, without_a_device_every_built_in_set_comes_with_its_names)
{
	struct socket *s = sock();
	auto a = ask(s, ETHNL_REQ_STRSET_GET, ethnl_header(0), 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	// No device: no header nest in the reply.
	EXPECT_FALSE(ethnl_attrs(a.msgs[0]).count(ETHTOOL_A_STRSET_HEADER));
	auto sets = sets_of(a.msgs[0]);
	const std::map<u32, u32> counts = {{4, 64}, {5, 3}, {6, 5}, {8, 4}, {9, 102}, {10, 15}, {11, 8}, {12, 17},
					   {13, 4}, {14, 16}, {15, 3}, {16, 4}, {17, 1}, {18, 22}, {19, 3}, {20, 4}};
	ASSERT_EQ(sets.size(), counts.size());
	for (auto &[id, n] : counts) {
		SCOPED_TRACE(id);
		ASSERT_TRUE(sets.count(id));
		EXPECT_EQ(sets[id].count, n);
		EXPECT_EQ(sets[id].names.size(), n);
	}
	EXPECT_EQ(sets[ETH_SS_FEATURES].names, table(netdev_feature_names, 64));
	EXPECT_EQ(sets[ETH_SS_FEATURES].names[2], "");
	EXPECT_EQ(sets[ETH_SS_FEATURES].names[32], "");
	EXPECT_EQ(sets[ETH_SS_FEATURES].names[63], "hsr-dup-offload");
	EXPECT_EQ(sets[ETH_SS_LINK_MODES].names, table(link_mode_names, 102));
	EXPECT_EQ(sets[ETH_SS_LINK_MODES].names[101], "10baseT1S_P2MP/Half");
	EXPECT_EQ(sets[ETH_SS_MSG_CLASSES].names[0], "drv");
	EXPECT_EQ(sets[ETH_SS_MSG_CLASSES].names[14], "wol");
	EXPECT_EQ(sets[ETH_SS_RSS_HASH_FUNCS].names, (std::vector<std::string>{"toeplitz", "xor", "crc32"}));
	EXPECT_EQ(sets[ETH_SS_SOF_TIMESTAMPING].names[16], "option-id-tcp");
	EXPECT_EQ(sets[ETH_SS_TS_RX_FILTERS].names[15], "ntp-all");
	EXPECT_EQ(sets[ETH_SS_STATS_ETH_MAC].names[21], "FrameTooLongErrors");
	EXPECT_EQ(sets[ETH_SS_STATS_ETH_PHY].names, (std::vector<std::string>{"SymbolErrorDuringCarrier"}));
	EXPECT_EQ(sets[ETH_SS_STATS_RMON].names[3], "etherStatsJabbers");

	// Counts only: ids and counts, no names.
	a = ask(s, ETHNL_REQ_STRSET_GET, request(ethnl_header(0), {}, true), 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	sets = sets_of(a.msgs[0]);
	EXPECT_EQ(sets.size(), counts.size());
	EXPECT_EQ(sets[ETH_SS_LINK_MODES].count, 102u);
	EXPECT_FALSE(sets[ETH_SS_LINK_MODES].has_strings);
}

TEST_F(ethnl_strset, with_a_device_its_own_sets_come_from_its_driver_or_its_phy)
{
	struct net_device *d = dev();
	struct socket *s = sock();
	auto &drv = ethnl_drvs[d];
	drv.counts = {{ETH_SS_TEST, 2}, {ETH_SS_STATS, 3}, {ETH_SS_PRIV_FLAGS, 0}};

	auto a = ask(s, ETHNL_REQ_STRSET_GET, ethnl_header(d->ifindex), 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	auto hdr = nl_attr_map(ethnl_attrs(a.msgs[0])[ETHTOOL_A_STRSET_HEADER]);
	EXPECT_EQ(nl_get_u32(hdr[ETHTOOL_A_HEADER_DEV_INDEX]), (u32)d->ifindex);
	auto sets = sets_of(a.msgs[0]);
	ASSERT_EQ(sets.size(), 2u);
	EXPECT_EQ(sets[ETH_SS_TEST].names, (std::vector<std::string>{"drv0-0", "drv0-1"}));
	EXPECT_EQ(sets[ETH_SS_STATS].names, (std::vector<std::string>{"drv1-0", "drv1-1", "drv1-2"}));
	EXPECT_EQ(drv.begins, 1);
	EXPECT_EQ(drv.completes, 1);

	// PHY statistics: the PHY library's names when the driver keeps none of its own.
	static int phy_count_calls;
	static const struct ethtool_phy_ops phy_ops = {
		.get_sset_count = [](struct phy_device *) { return phy_count_calls++, 2; },
		.get_strings = [](struct phy_device *, u8 *data) {
			strscpy((char *)data, "phy_idle_errors", ETH_GSTRING_LEN);
			strscpy((char *)data + ETH_GSTRING_LEN, "phy_receive_errors", ETH_GSTRING_LEN);
			return 0;
		},
	};
	alignas(8) static char phy_stand_in[64];
	drv.counts[ETH_SS_PHY_STATS] = 1;
	rtnl_lock();
	ethtool_set_ethtool_phy_ops(&phy_ops);
	rtnl_unlock();
	d->phydev = (struct phy_device *)phy_stand_in;
	a = ask(s, ETHNL_REQ_STRSET_GET, request(ethnl_header(d->ifindex), {ETH_SS_PHY_STATS}), 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	sets = sets_of(a.msgs[0]);
	EXPECT_EQ(sets[ETH_SS_PHY_STATS].names, (std::vector<std::string>{"phy_idle_errors", "phy_receive_errors"}));
	EXPECT_EQ(phy_count_calls, 1);

	// A driver keeping PHY statistics answers for them itself; so does it without a PHY.
	d->ethtool_handlers = &ethnl_drv_phy_stats_ops;
	a = ask(s, ETHNL_REQ_STRSET_GET, request(ethnl_header(d->ifindex), {ETH_SS_PHY_STATS}), 0);
	EXPECT_EQ(sets_of(a.msgs.at(0))[ETH_SS_PHY_STATS].names, (std::vector<std::string>{"drv7-0"}));
	d->ethtool_handlers = &ethnl_drv_ops;
	d->phydev = nullptr;
	a = ask(s, ETHNL_REQ_STRSET_GET, request(ethnl_header(d->ifindex), {ETH_SS_PHY_STATS}), 0);
	EXPECT_EQ(sets_of(a.msgs.at(0))[ETH_SS_PHY_STATS].names, (std::vector<std::string>{"drv7-0"}));
	EXPECT_EQ(phy_count_calls, 1);
	rtnl_lock();
	ethtool_set_ethtool_phy_ops(nullptr);
	rtnl_unlock();

	// A built-in set asked for by number comes with a device too; a set with no names is left out.
	a = ask(s, ETHNL_REQ_STRSET_GET, request(ethnl_header(d->ifindex), {ETH_SS_PRIV_FLAGS, ETH_SS_WOL_MODES}), 0);
	sets = sets_of(a.msgs.at(0));
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_EQ(sets[ETH_SS_WOL_MODES].names[6], "magicsecure");

	// The driver's begin refusing ends the request.
	drv.begin_result = -EAGAIN;
	EXPECT_EQ(ask(s, ETHNL_REQ_STRSET_GET, ethnl_header(d->ifindex)).err, -EAGAIN);
}

TEST_F(ethnl_strset, sets_that_cannot_be_had_are_refused)
{
	struct net_device *d = dev();
	struct socket *s = sock();

	auto a = ask(s, ETHNL_REQ_STRSET_GET, request(ethnl_header(0), {ETH_SS_TEST}));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "requested per device strings without dev");
	a = ask(s, ETHNL_REQ_STRSET_GET, request(ethnl_header(0), {ETH_SS_STATS_RMON, ETH_SS_COUNT}));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "unknown string set id");
	EXPECT_EQ(ask(s, ETHNL_REQ_STRSET_GET, request(ethnl_header(0), {ETH_SS_NTUPLE_FILTERS})).err, -EOPNOTSUPP);
	EXPECT_EQ(ask(s, ETHNL_REQ_STRSET_GET, request(ethnl_header(d->ifindex), {ETH_SS_NTUPLE_FILTERS})).err,
		  -EOPNOTSUPP);

	// An entry without its id is named; an entry of another type is refused before the loop.
	std::string no_id = ethnl_header(0) + nest(ETHTOOL_A_STRSET_STRINGSETS, nest(ETHTOOL_A_STRINGSETS_STRINGSET, ""));
	a = ask(s, ETHNL_REQ_STRSET_GET, no_id);
	EXPECT_EQ(a.err, -EINVAL);
	ASSERT_TRUE(a.ack.count(NLERR_ATTR_MISSING_TYPE));
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)ETHTOOL_A_STRINGSET_ID);
	EXPECT_TRUE(a.ack.count(NLERR_ATTR_MISSING_NEST));
	std::string other = ethnl_header(0) + nest(ETHTOOL_A_STRSET_STRINGSETS, nest(2, nl_attr(1, nl_u32(4))));
	a = ask(s, ETHNL_REQ_STRSET_GET, other);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "Unknown attribute type");
	std::string flat = ethnl_header(0) + nest(ETHTOOL_A_STRSET_STRINGSETS, nl_attr(ETHTOOL_A_STRINGSETS_STRINGSET, ""));
	a = ask(s, ETHNL_REQ_STRSET_GET, flat);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "NLA_F_NESTED is missing");
}

// Each row of the link-mode parameters follows from its name.
TEST(ethnl_link_modes, each_parameter_row_is_what_its_name_says)
{
	const std::regex speed_re("^([0-9]+)base([^/]*)(/(Half|Full))?$");
	for (unsigned int i = 0; i < ETH_LINK_MODE_COUNT; i++) {
		std::string name = link_mode_names[i];
		SCOPED_TRACE(name);
		std::smatch m;
		const struct link_mode_info &p = link_mode_params[i];
		if (!std::regex_match(name, m, speed_re)) {
			EXPECT_EQ(p.speed, SPEED_UNKNOWN);
			EXPECT_EQ(p.lanes, 0);
			EXPECT_EQ(p.duplex, DUPLEX_UNKNOWN);
			continue;
		}
		std::string medium = m[2].str().substr(0, m[2].str().find('_'));
		std::smatch num;
		unsigned int lanes = 1;
		bool twisted_pair = medium.size() > 1 && medium[0] == 'T' && medium[1] >= '0' && medium[1] <= '9';
		if (!twisted_pair && std::regex_search(medium, num, std::regex("([0-9]+)$")))
			lanes = (unsigned int)std::stoul(num[1]);
		EXPECT_EQ(p.speed, std::stoul(m[1]));
		EXPECT_EQ(p.lanes, lanes);
		EXPECT_EQ(p.duplex, m[4] == "Half" ? DUPLEX_HALF : DUPLEX_FULL);
	}
	// The ones that tell the rule apart.
	EXPECT_EQ(link_mode_params[20].speed, 10000u);
	EXPECT_EQ(link_mode_params[96].lanes, 8);
	EXPECT_EQ(link_mode_params[101].duplex, DUPLEX_HALF);
}

TEST(ethnl_link_modes, params_from_a_link_mode_fill_the_settings)
{
	const struct {
		unsigned int mode;
		u32 speed;
		u32 lanes;
		u8 duplex;
	} rows[] = {
		{20, 10000, 1, DUPLEX_FULL},
		{21, 20000, 2, DUPLEX_FULL},
		{96, 800000, 8, DUPLEX_FULL},
		{101, 10, 1, DUPLEX_HALF},
		{ETH_LINK_MODE_Autoneg, SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.mode);
		struct ethtool_link_ksettings ks = {};
		ethtool_params_from_link_mode(&ks, r.mode);
		EXPECT_EQ(ks.base.speed, r.speed);
		EXPECT_EQ(ks.lanes, r.lanes);
		EXPECT_EQ(ks.base.duplex, r.duplex);
	}
	// Past the last mode: a warning, and the settings as they were.
	KlogCapture log;
	struct ethtool_link_ksettings ks = {};
	ks.base.speed = 1000;
	ks.lanes = 3;
	ks.base.duplex = DUPLEX_HALF;
	ethtool_params_from_link_mode(&ks, ETH_LINK_MODE_COUNT);
	EXPECT_TRUE(log.contains("WARNING"));
	EXPECT_EQ(ks.base.speed, 1000u);
	EXPECT_EQ(ks.lanes, 3u);
	EXPECT_EQ(ks.base.duplex, DUPLEX_HALF);
}

TEST(ethnl_phy_ops, installing_the_table_needs_rtnl_and_happens_anyway)
{
	ethnl_boot();
	static const struct ethtool_phy_ops ops = {};
	clear_once_marks();
	KlogCapture log;
	rtnl_lock();
	ethtool_set_ethtool_phy_ops(&ops);
	rtnl_unlock();
	EXPECT_FALSE(log.contains("RTNL: assertion failed"));
	EXPECT_EQ(ethtool_phylib_ops, &ops);
	ethtool_set_ethtool_phy_ops(nullptr);
	EXPECT_TRUE(log.contains("RTNL: assertion failed at"));
	EXPECT_EQ(ethtool_phylib_ops, nullptr);
}

} // namespace
