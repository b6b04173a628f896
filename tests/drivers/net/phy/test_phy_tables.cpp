// The PHY library's tables: the settings table's lookups and resolution,
// the speed limit and the slowest common speed, pause resolution, port
// counts, the texts, and the feature sets start-up builds.
#include "phy_test.h"
#include "support/kwarn.h"

using namespace phytest;

namespace {

class PhyTables : public PhyTest {};

// The bitmap is a vector so that it can sit in a table of cases. It has its full length even for
// an empty list, so data() points at zeroed words and the lookups see an empty set, not a null
// pointer.
std::vector<unsigned long> modes(std::initializer_list<int> list)
{
	std::vector<unsigned long> m(ETHTOOL_LINK_MODE_WORDS, 0);
	for (int b : list)
		linkmode_set_bit((unsigned int)b, m.data());
	return m;
}

// The names come in the order of the bit numbers, not by speed, and the expected strings in these
// tests follow that order. A bitmap with no known bit gives an empty string.
std::string names(const unsigned long *m)
{
	std::string s;
	for (unsigned int i = 0; i < LINK_MODE_NBITS; i++)
		if (linkmode_test_bit(i, m))
			s += std::string(s.empty() ? "" : " ") + link_mode_names[i];
	return s;
}

TEST_F(PhyTables, lookups_pick_the_row_the_rule_says)
{
	using namespace std;
	struct {
		const char *what;
		int speed, duplex;
		vector<unsigned long> mask;
		bool exact;
		// The expected link mode bit, or -1 where the lookup must find no row.
		int want;
	} cases[] = {
		{"1000 half among 1000 full and 100 full", 1000, DUPLEX_HALF,
		 modes({ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_100baseT_Full}), false, ETH_LINK_MODE_1000baseT_Full},
		{"the same, exact", 1000, DUPLEX_HALF, modes({ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_100baseT_Full}),
		 true, -1},
		{"2500 full among 10/100", 2500, DUPLEX_FULL,
		 modes({ETH_LINK_MODE_10baseT_Half, ETH_LINK_MODE_10baseT_Full, ETH_LINK_MODE_100baseT_Half,
			ETH_LINK_MODE_100baseT_Full}),
		 false, ETH_LINK_MODE_100baseT_Full},
		{"an empty bitmap", 1000, DUPLEX_FULL, modes({}), false, -1},
		{"an empty bitmap, exact", 1000, DUPLEX_FULL, modes({}), true, -1},
		{"equal speed: the first row, whatever its duplex", 1000, DUPLEX_HALF,
		 modes({ETH_LINK_MODE_1000baseX_Full, ETH_LINK_MODE_1000baseT_Full}), false, ETH_LINK_MODE_1000baseT_Full},
		{"the pair asked for wins over an earlier row", 1000, DUPLEX_HALF,
		 modes({ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_1000baseT_Half}), false, ETH_LINK_MODE_1000baseT_Half},
		{"between speeds: the next slower", 200, DUPLEX_FULL,
		 modes({ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_100baseT_Half, ETH_LINK_MODE_10baseT_Full}), false,
		 ETH_LINK_MODE_100baseT_Half},
		{"slower than everything: the slowest", 10, DUPLEX_FULL,
		 modes({ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_100baseT_Full}), false, ETH_LINK_MODE_100baseT_Full},
		{"exact", 100, DUPLEX_HALF, modes({ETH_LINK_MODE_100baseT_Half, ETH_LINK_MODE_100baseT_Full}), true,
		 ETH_LINK_MODE_100baseT_Half},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// An inexact lookup first wants the very pair. Failing that it takes the first row at or
		// below the speed, and failing that the slowest row. For 200 full among 1000 full, 100
		// half and 10 full the answer is 100 half: the speed decides, and the duplex asked for no
		// longer counts.
		const struct phy_setting *p = phy_lookup_setting(c.speed, c.duplex, c.mask.data(), c.exact);
		if (c.want < 0) {
			EXPECT_EQ(p, nullptr);
			continue;
		}
		ASSERT_NE(p, nullptr);
		// The names are compared instead of the bit numbers, so a failure prints modes that can be
		// read.
		EXPECT_STREQ(link_mode_names[p->bit], link_mode_names[c.want]);
	}
	auto basic = modes({ETH_LINK_MODE_10baseT_Full});
	// The validity check is an exact one: 10 full in the set does not make 10 half valid.
	EXPECT_TRUE(phy_check_valid(10, DUPLEX_FULL, basic.data()));
	EXPECT_FALSE(phy_check_valid(10, DUPLEX_HALF, basic.data()));
}

TEST_F(PhyTables, resolution_takes_the_first_common_row_and_pause_only_at_full_duplex)
{
	auto phydev = std::make_unique<struct phy_device>();
	struct {
		std::vector<unsigned long> adv, lp;
		// In the second row 1000baseT half wins over 1000baseX full because it comes earlier in
		// the settings table. The link is then half duplex, so the partner's pause bit is not
		// taken over.
		int speed, duplex, pause;
	} cases[] = {
		{modes({ETH_LINK_MODE_1000baseX_Full, ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_1000baseT_Full}),
		 modes({ETH_LINK_MODE_1000baseX_Full, ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_1000baseT_Full,
			ETH_LINK_MODE_Pause}),
		 1000, DUPLEX_FULL, 1},
		{modes({ETH_LINK_MODE_1000baseX_Full, ETH_LINK_MODE_1000baseT_Half}),
		 modes({ETH_LINK_MODE_1000baseX_Full, ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_Pause}), 1000,
		 DUPLEX_HALF, 0},
		{modes({ETH_LINK_MODE_100baseT_Half, ETH_LINK_MODE_100baseT_Full}),
		 modes({ETH_LINK_MODE_100baseT_Half, ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_Asym_Pause}), 100,
		 DUPLEX_FULL, 0},
		// Nothing in common: speed and duplex stay.
		{modes({ETH_LINK_MODE_1000baseT_Full}), modes({ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_Pause}), 42, 7, 0},
	};
	for (auto &c : cases) {
		// 42 and 7 are no real speed and duplex. They show whether the resolution wrote the
		// fields: in the last row, with no mode in common, they must survive.
		phydev->speed = 42;
		phydev->duplex = 7;
		phydev->pause = phydev->asym_pause = 0;
		linkmode_copy(phydev->advertising, c.adv.data());
		linkmode_copy(phydev->lp_advertising, c.lp.data());
		phy_resolve_aneg_linkmode(phydev.get());
		EXPECT_EQ(phydev->speed, c.speed);
		EXPECT_EQ(phydev->duplex, c.duplex);
		EXPECT_EQ(phydev->pause, c.pause);
	}
	// The last row left the duplex at 7, which is not full, so no pause was taken although the
	// partner offers it. Once the duplex is full, the same partner word gives pause 1.
	EXPECT_EQ(phydev->asym_pause, 0);
	phydev->duplex = DUPLEX_FULL;
	phy_resolve_aneg_pause(phydev.get());
	EXPECT_EQ(phydev->pause, 1);
	EXPECT_EQ(phydev->asym_pause, 0);
}

TEST_F(PhyTables, a_speed_limit_of_100_keeps_100_half_and_drops_everything_faster)
{
	auto phydev = std::make_unique<struct phy_device>();
	// Every supported bit is set, but the advertisement holds Pause alone. That makes visible
	// below which bits are copied from the supported set and which are kept.
	linkmode_fill(phydev->supported);
	linkmode_set_bit(ETH_LINK_MODE_Pause, phydev->advertising);
	phy_set_max_speed(phydev.get(), 100);
	for (unsigned int i = 0; i < phy_settings_count; i++) {
		const struct phy_setting &p = phy_settings[i];
		// The whole settings table is walked: a row must stay exactly when its speed is at most
		// 100, so the limit itself is included.
		EXPECT_EQ(linkmode_test_bit(p.bit, phydev->supported), p.speed <= 100) << link_mode_names[p.bit];
	}
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_100baseT_Half, phydev->supported));
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Autoneg, phydev->supported)) << "not a speed";
	// The advertisement follows, its pause bits kept as they were.
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->advertising));
	// 100 half was not advertised before the call, so it can only have come from the limited
	// supported set.
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_100baseT_Half, phydev->advertising));
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Pause, phydev->advertising));
	// Asym_Pause is still supported but was not advertised, and the copy must not switch it on.
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, phydev->advertising));
}

TEST_F(PhyTables, the_slowest_common_full_duplex_speed_caps_the_advertisement)
{
	auto phydev = std::make_unique<struct phy_device>();
	auto adv = modes({ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_10baseT_Half,
			  ETH_LINK_MODE_Pause});
	linkmode_copy(phydev->advertising, adv.data());
	// The bitmap made by modes() is a temporary that lives until the end of the full statement, so
	// its data() stays valid for the copy. Keeping that pointer for a later statement would leave
	// it dangling.
	linkmode_copy(phydev->lp_advertising, modes({ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_10baseT_Half}).data());
	EXPECT_EQ(phy_advertise_slowest_common(phydev.get()), 0);
	EXPECT_TRUE(linkmode_equal(phydev->advertising, adv.data())) << "1000 full is the slowest full-duplex mode in common";
	linkmode_copy(phydev->lp_advertising, modes({ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_100baseT_Full,
						     ETH_LINK_MODE_10baseT_Half}).data());
	// 100 full is now the slowest full-duplex mode in common, so 1000 full goes. 10 half is slower
	// still and stays advertised, but it does not become the cap.
	EXPECT_EQ(phy_advertise_slowest_common(phydev.get()), 0);
	EXPECT_EQ(names(phydev->advertising), "10baseT/Half 100baseT/Full Pause")
		<< "half duplex does not count; faster modes go";

	linkmode_copy(phydev->advertising, adv.data());
	linkmode_copy(phydev->lp_advertising, modes({ETH_LINK_MODE_10baseT_Half}).data());
	// 10 half is common to both sides, yet without a full-duplex mode in common the call fails and
	// must not have changed the advertisement.
	EXPECT_EQ(phy_advertise_slowest_common(phydev.get()), -EINVAL);
	EXPECT_TRUE(linkmode_equal(phydev->advertising, adv.data()));
}

TEST_F(PhyTables, pause_resolution_over_both_advertisements)
{
	struct {
		std::vector<unsigned long> local, partner;
		bool tx, rx;
	} cases[] = {
		{modes({ETH_LINK_MODE_Pause}), modes({ETH_LINK_MODE_Pause}), true, true},
		{modes({ETH_LINK_MODE_Asym_Pause}), modes({ETH_LINK_MODE_Pause, ETH_LINK_MODE_Asym_Pause}), true, false},
		{modes({ETH_LINK_MODE_Pause, ETH_LINK_MODE_Asym_Pause}), modes({ETH_LINK_MODE_Asym_Pause}), false, true},
		{modes({ETH_LINK_MODE_Pause}), modes({ETH_LINK_MODE_Asym_Pause}), false, false},
	};
	for (auto &c : cases) {
		// Both outputs start as the opposite of what is expected, so a resolution that leaves one
		// unwritten fails the check.
		bool tx = !c.tx, rx = !c.rx;
		linkmode_resolve_pause(c.local.data(), c.partner.data(), &tx, &rx);
		EXPECT_EQ(tx, c.tx);
		EXPECT_EQ(rx, c.rx);
	}

	struct {
		bool tx, rx;
		// The bits that stand for the two directions. Receive alone needs both bits and transmit
		// alone needs only Asym_Pause, so the pair does not map one bit to one direction.
		const char *bits;
	} set[] = {{true, true, "Pause"}, {false, true, "Pause Asym_Pause"}, {true, false, "Asym_Pause"}, {false, false, ""}};
	for (auto &s : set) {
		// Both pause bits are set beforehand, so the rows also prove that the call clears the bits
		// it does not want.
		auto m = modes({ETH_LINK_MODE_Pause, ETH_LINK_MODE_Asym_Pause});
		linkmode_set_pause(m.data(), s.tx, s.rx);
		EXPECT_EQ(names(m.data()), s.bits);
	}

	auto phydev = std::make_unique<struct phy_device>();
	linkmode_copy(phydev->advertising, modes({ETH_LINK_MODE_Pause}).data());
	linkmode_copy(phydev->lp_advertising, modes({ETH_LINK_MODE_Pause}).data());
	// Both start true, so the half-duplex call has to write false and not just return early.
	bool tx = true, rx = true;
	phydev->duplex = DUPLEX_HALF;
	phy_get_pause(phydev.get(), &tx, &rx);
	EXPECT_FALSE(tx || rx) << "no pause at half duplex";
	phydev->duplex = DUPLEX_FULL;
	phy_get_pause(phydev.get(), &tx, &rx);
	EXPECT_TRUE(tx && rx);
}

TEST_F(PhyTables, pause_support_and_validation)
{
	auto phydev = std::make_unique<struct phy_device>();
	linkmode_copy(phydev->supported, modes({ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_Pause,
						ETH_LINK_MODE_Asym_Pause}).data());
	// Symmetric pause takes Asym_Pause out of the supported set. The advertisement, which was
	// empty, receives the pause bits but not 100baseT/Full.
	phy_support_sym_pause(phydev.get());
	EXPECT_EQ(names(phydev->supported), "100baseT/Full Pause");
	EXPECT_EQ(names(phydev->advertising), "Pause");

	struct ethtool_pauseparam pp = {};
	pp.rx_pause = 1;
	pp.tx_pause = 1;
	EXPECT_TRUE(phy_validate_pause(phydev.get(), &pp));
	// Receive without transmit is an uneven setting. It is refused while only Pause is supported
	// and accepted once Asym_Pause is added.
	pp.tx_pause = 0;
	EXPECT_FALSE(phy_validate_pause(phydev.get(), &pp)) << "one way needs Asym_Pause";
	linkmode_set_bit(ETH_LINK_MODE_Asym_Pause, phydev->supported);
	EXPECT_TRUE(phy_validate_pause(phydev.get(), &pp));
	linkmode_clear_bit(ETH_LINK_MODE_Pause, phydev->supported);
	EXPECT_FALSE(phy_validate_pause(phydev.get(), &pp)) << "receive needs Pause";

	// The arguments are receive, transmit and autoneg. Without autoneg the Pause bit is dropped
	// even with both directions on, and the advertisement then becomes a copy of the supported
	// set.
	phy_set_sym_pause(phydev.get(), true, true, false);
	EXPECT_EQ(names(phydev->supported), "100baseT/Full Asym_Pause") << "symmetric pause needs autoneg";
	EXPECT_EQ(names(phydev->advertising), names(phydev->supported));
	phy_set_sym_pause(phydev.get(), true, true, true);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Pause, phydev->supported));

	// Pause came back with the call before this one, so removing 100baseT/Full leaves the two
	// pause bits.
	phy_remove_link_mode(phydev.get(), ETH_LINK_MODE_100baseT_Full);
	EXPECT_EQ(names(phydev->supported), "Pause Asym_Pause");
}

TEST_F(PhyTables, port_counts_of_the_interface_modes)
{
	ktest_expect_warning("drivers/net/phy/phy_tables.cpp:");
	struct {
		int mode, ports;
	} cases[] = {
		{PHY_INTERFACE_MODE_NA, 0},	     {PHY_INTERFACE_MODE_INTERNAL, 1}, {PHY_INTERFACE_MODE_SGMII, 1},
		{PHY_INTERFACE_MODE_PSGMII, 5},	     {PHY_INTERFACE_MODE_QSGMII, 4},   {PHY_INTERFACE_MODE_QUSGMII, 4},
		{PHY_INTERFACE_MODE_1000BASEKX, 1}, {34, 0},
	};
	// The warning fires once per process, so a test that ran earlier could have used it up.
	// Re-arming makes the count below independent of the test order.
	rearm_warnings();
	for (auto &c : cases)
		EXPECT_EQ(phy_interface_num_ports((phy_interface_t)c.mode), c.ports) << c.mode;
	// The rows above, including the bare number 34 with its 0 ports, must not have produced the
	// message. It belongs to PHY_INTERFACE_MODE_MAX.
	EXPECT_FALSE(logged("PHY_INTERFACE_MODE_MAX isn't a valid interface mode"));
	EXPECT_EQ(phy_interface_num_ports(PHY_INTERFACE_MODE_MAX), 0);
	EXPECT_EQ(phy_interface_num_ports(PHY_INTERFACE_MODE_MAX), 0);
	std::string text = log.joined();
	// Two calls were made. The first match must exist, and the search from one character past it
	// must find nothing.
	size_t first = text.find("PHY_INTERFACE_MODE_MAX isn't a valid interface mode");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(text.find("PHY_INTERFACE_MODE_MAX isn't a valid interface mode", first + 1), std::string::npos)
		<< "warned once";
}

TEST_F(PhyTables, texts_of_speed_duplex_and_rate_matching)
{
	struct {
		int speed;
		const char *text;
	} speeds[] = {
		{10, "10Mbps"},	    {100, "100Mbps"},	  {1000, "1Gbps"},     {2500, "2.5Gbps"},   {5000, "5Gbps"},
		{10000, "10Gbps"},  {14000, "14Gbps"},	  {20000, "20Gbps"},   {25000, "25Gbps"},   {40000, "40Gbps"},
		{50000, "50Gbps"},  {56000, "56Gbps"},	  {100000, "100Gbps"}, {200000, "200Gbps"}, {400000, "400Gbps"},
		{800000, "800Gbps"}, {-1, "Unknown"},	  {0, "Unsupported (update phy-core.c)"},
		{12345, "Unsupported (update phy-core.c)"},
	};
	// -1 is the unknown speed and has its own text, while 0 counts as a number that is not in the
	// list, just like 12345.
	for (auto &s : speeds)
		EXPECT_STREQ(phy_speed_to_str(s.speed), s.text) << s.speed;
	EXPECT_STREQ(phy_duplex_to_str(DUPLEX_HALF), "Half");
	EXPECT_STREQ(phy_duplex_to_str(DUPLEX_FULL), "Full");
	EXPECT_STREQ(phy_duplex_to_str(DUPLEX_UNKNOWN), "Unknown");
	EXPECT_STREQ(phy_duplex_to_str(2), "Unsupported (update phy-core.c)");
	// The index is the rate matching value. Index 4 is the first value past the known ones and
	// gives the same text as -1.
	const char *rates[] = {"none", "pause", "crs", "open-loop", "Unsupported (update phy-core.c)"};
	for (int i = 0; i < 5; i++)
		EXPECT_STREQ(phy_rate_matching_to_str(i), rates[i]);
	EXPECT_STREQ(phy_rate_matching_to_str(-1), "Unsupported (update phy-core.c)");
}

TEST_F(PhyTables, a_downshift_is_reported_with_both_speeds)
{
	auto phydev = std::make_unique<struct phy_device>();
	// The device is never registered, so it gets its name here for the log message to print.
	phydev->mdio.dev.init_name = "shift:01";
	auto both = modes({ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_100baseT_Full});
	linkmode_copy(phydev->advertising, both.data());
	linkmode_copy(phydev->lp_advertising, both.data());
	phydev->autoneg = 1;
	phydev->speed = 100;
	// Both sides advertise 1000 and 100 full, so 1000 is the speed that negotiation should give.
	// The link runs at 100, which is slower, so the flag is set and both speeds are logged.
	phy_check_downshift(phydev.get());
	EXPECT_TRUE(phydev->downshifted_rate);
	EXPECT_TRUE(logged("Downshift occurred from negotiated speed 1Gbps to actual speed 100Mbps, check cabling!"));

	log.clear();
	phydev->speed = 1000;
	// At 1000 the actual speed equals the negotiated one, and the flag left by the first call must
	// be cleared again.
	phy_check_downshift(phydev.get());
	EXPECT_FALSE(phydev->downshifted_rate);
	phydev->autoneg = 0;
	phydev->speed = 10;
	phy_check_downshift(phydev.get());
	EXPECT_FALSE(phydev->downshifted_rate) << "forced links never downshift";
	EXPECT_FALSE(logged("Downshift"));
}

TEST_F(PhyTables, feature_sets_hold_their_modes)
{
	// These sets are built at start-up, so the test depends on the suite set-up having run. The
	// order in the strings is the order of the bits, as names() prints them.
	EXPECT_EQ(names(phy_basic_features), "10baseT/Half 10baseT/Full 100baseT/Half 100baseT/Full Autoneg TP MII");
	EXPECT_EQ(names(phy_basic_t1_features), "TP 100baseT1/Full 10baseT1L/Full");
	EXPECT_EQ(names(phy_basic_t1s_p2mp_features), "TP 10baseT1S_P2MP/Half");
	EXPECT_EQ(names(phy_gbit_fibre_features), "10baseT/Half 10baseT/Full 100baseT/Half 100baseT/Full "
						  "1000baseT/Half 1000baseT/Full Autoneg TP MII FIBRE");
	EXPECT_EQ(names(phy_gbit_all_ports_features), "10baseT/Half 10baseT/Full 100baseT/Half 100baseT/Full "
						      "1000baseT/Half 1000baseT/Full Autoneg TP AUI MII FIBRE BNC "
						      "Backplane");
	// The 10 gigabit set is checked by its make-up: all gigabit ports plus 10000baseT full and
	// nothing else, so both sets have to change together.
	DECLARE_LINK_MODES(tengig);
	linkmode_copy(tengig, phy_gbit_all_ports_features);
	linkmode_set_bit(ETH_LINK_MODE_10000baseT_Full, tengig);
	EXPECT_TRUE(linkmode_equal(tengig, phy_10gbit_features));
	EXPECT_EQ(names(phy_10gbit_fec_features), "10000baseR_FEC");
	EXPECT_EQ(names(phy_10gbit_full_features), "10baseT/Full 100baseT/Full 1000baseT/Full Autoneg TP AUI MII FIBRE "
						   "BNC 10000baseT/Full Backplane");
	EXPECT_EQ(names(phy_eee_cap1_features), "100baseT/Full 1000baseT/Full 10000baseT/Full 1000baseKX/Full "
						"10000baseKX4/Full 10000baseKR/Full");
}

} // namespace
