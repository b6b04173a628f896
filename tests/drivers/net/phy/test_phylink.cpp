// The link manager: creation from firmware nodes and its refusals, the
// capability word of an interface and MAC, link resolution reported to a
// recording MAC (fixed links with and without a link GPIO, rate matching,
// interface changes, failing MAC steps, stop with work pending), the PCS
// calls of in-band mode, and the in-band word decoders with the clause-22
// and clause-45 PCS helpers on the register model.
#include "drivers/of/of_test.h"
#include "phy_test.h"
#include "phylink_test.h"
#include "../../../../drivers/net/phy/phylink_internal.h"

#include "sim/fake_pic.h"
#include "support/kwarn.h"

#include <zelvo/etherdevice.h>
#include <zelvo/irqdesc.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/property.h>
#include <zelvo/rtnetlink.h>
#include <algorithm>
#include <set>

using namespace phytest;
using namespace phylinktest;

namespace {

// Both pause bits and the two duplexes of 10, 100 and 1000. It is the plain gigabit MAC that most
// tests start from, and rows that need a lesser MAC mask bits out of it.
constexpr unsigned long CAPS_GIGA = CAP_SYM_PAUSE | CAP_ASYM_PAUSE | CAP_10HD | CAP_10FD | CAP_100HD | CAP_100FD |
				    CAP_1000HD | CAP_1000FD;

class Phylink : public PhyTest {
protected:
	// The device tree and the platform device are made once and shared by the tests of the suite.
	// The live nodes come from this blob, so it has to stay for as long as the tests use them.
	static inline oftest::Blob *blob;
	static inline struct platform_device *pdev;
	// Before the chip: a chip with an interrupt side goes first.
	std::unique_ptr<fake_pic> pic;
	std::unique_ptr<fake_gpio> chip;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		// A second set-up in the same process finds the blob and returns, so neither the tree nor
		// the device is created twice.
		if (blob)
			return;
		ASSERT_EQ(gpio_core_start(), 0);
		blob = new oftest::Blob(oftest::load(DTB_PHYLINK));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		pdev = platform_device_register_simple("phylink-mac", 0, nullptr, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		chip = std::make_unique<fake_gpio>("phylink-link", 8);
		chip->gc.base = -1;
		// The chip takes the tree's GPIO node as its identity, so a link GPIO described in the
		// tree resolves to this fake. A base of -1 lets the GPIO core choose the numbers.
		chip->gc.fwnode = of_fwnode_handle(oftest::node_at("/gpio@2000"));
		ASSERT_EQ(gpiochip_add_data(&chip->gc, nullptr), 0);
	}
	void TearDown() override
	{
		// Work that is still queued runs before the chip is removed, so none of it can find the
		// GPIO gone.
		ktest_run_tasks();
		gpiochip_remove(&chip->gc);
	}

	// A null path gives a null node, which stands for a MAC without a firmware description.
	static const struct fwnode_handle *node(const char *path)
	{
		return path ? of_fwnode_handle(oftest::node_at(path)) : nullptr;
	}
	static struct device *plain() { return &pdev->dev; }
	// An instance stopped and destroyed with its MAC; failures come back as error pointers.
	static struct phylink *create(rec_mac &m, const char *path, enum phy_interface_t iface)
	{
		struct phylink *pl = phylink_create(&m.config, node(path), iface, &m.table);
		// The hook holds the instance by value and runs when the recording MAC goes. The MAC must
		// therefore not outlive anything the instance still uses, such as a PCS, which has to be
		// declared before it.
		if (!IS_ERR(pl))
			m.on_destroy = [pl] {
				// A test may have stopped the instance itself. The stopped bit tells that, and the
				// hook then goes straight to the destruction.
				if (!test_bit(PHYLINK_OFF_STOPPED, &pl->disable_bits))
					stop(pl);
				phylink_destroy(pl);
			};
		return pl;
	}
	// The start needs the RTNL lock and a task to take it in. The resolution is only queued by it,
	// so the tasks run before this returns and callers find the MAC's calls already recorded.
	static void start(struct phylink *pl)
	{
		run_as_task([&] {
			rtnl_lock();
			phylink_start(pl);
			rtnl_unlock();
		});
		ktest_run_tasks();
	}
	// Unlike start(), this does not run the tasks afterwards. What a test checks right after it
	// was therefore done by phylink_stop() itself.
	static void stop(struct phylink *pl)
	{
		run_as_task([&] {
			rtnl_lock();
			phylink_stop(pl);
			rtnl_unlock();
		});
	}
	// Lets ticks pass and runs whatever work fell due.
	static void pass(unsigned long ticks)
	{
		ktest_tick(ticks);
		ktest_run_tasks();
	}
	// What the PHY would report, then the kick its callback gives.
	static void phy_reports(struct phylink *pl, enum phy_interface_t iface, int speed, int duplex, int rate_match,
				bool link)
	{
		run_as_task([&] {
			// The report is written under state_mutex, so a resolution running meanwhile can't see
			// a half-written one. Pause is 0 here: the partner offers none, which is why links
			// reported this way come up without negotiated flow control.
			mutex_lock(&pl->state_mutex);
			pl->phy_report.interface = iface;
			pl->phy_report.speed = speed;
			pl->phy_report.duplex = duplex;
			pl->phy_report.rate_match = rate_match;
			pl->phy_report.link = link;
			pl->phy_report.pause = 0;
			mutex_unlock(&pl->state_mutex);
		});
		// Writing the report changes nothing by itself. This call queues the resolution that reads
		// it.
		phylink_mac_change(pl, link);
		ktest_run_tasks();
	}
};

TEST_F(Phylink, creation_refuses_bad_descriptions_and_leaves_nothing_behind)
{
	{
		rec_mac m(plain(), PHYLINK_DEV, {}, CAPS_GIGA);
		EXPECT_EQ(PTR_ERR(create(m, nullptr, PHY_INTERFACE_MODE_RGMII)), -EINVAL);
		EXPECT_TRUE(logged("phylink: error: empty supported_interfaces\n"));
	}
	{
		rec_mac m(plain(), 2, {PHY_INTERFACE_MODE_RGMII}, CAPS_GIGA);
		// The number of live slab objects is taken before the refused creation. An equal number
		// afterwards shows that the failure path gave back what it had allocated.
		unsigned long live = ktest_slab_live_objects();
		EXPECT_EQ(PTR_ERR(create(m, nullptr, PHY_INTERFACE_MODE_RGMII)), -EINVAL);
		EXPECT_EQ(ktest_slab_live_objects(), live);
	}

	// The property error of a fixed-link child without "speed", as the property layer gives it.
	u32 speed;
	struct fwnode_handle *child = fwnode_get_named_child_node(node("/mac-nospeed"), "fixed-link");
	// The expected error is taken from the property layer and not written out as a number, so the
	// case checks that creation passes the same error on.
	int speed_err = fwnode_property_read_u32(child, "speed", &speed);
	// Looking up the child took a reference to the node, which is given back here.
	fwnode_handle_put(child);
	ASSERT_LT(speed_err, 0);

	struct {
		const char *path;
		enum phy_interface_t iface;
		long err;
		const char *msg;
	} cases[] = {
		{"/mac-inband", PHY_INTERFACE_MODE_RMII, -EINVAL, "incorrect link mode rmii for in-band status\n"},
		{"/mac-nospeed", PHY_INTERFACE_MODE_RGMII, speed_err, nullptr},
		{"/mac-short", PHY_INTERFACE_MODE_RGMII, -EINVAL, "broken fixed-link?\n"},
		{"/mac-long", PHY_INTERFACE_MODE_RGMII, -EINVAL, "broken fixed-link?\n"},
		{"/mac-both", PHY_INTERFACE_MODE_SGMII, -EINVAL, "can't use both fixed-link and in-band-status\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		log.clear();
		rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_RMII, PHY_INTERFACE_MODE_SGMII},
			  CAPS_GIGA);
		EXPECT_EQ(PTR_ERR(create(m, c.path, c.iface)), c.err);
		if (c.msg)
			EXPECT_TRUE(logged(c.msg)) << log.joined();
		// A refused description must be turned down before any MAC operation is called.
		EXPECT_TRUE(m.calls.empty());
	}

	// The old five-cell form and the warnings are not fatal.
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_10GBASER},
		  CAPS_GIGA | CAP_10000FD);
	struct phylink *pl = create(m, "/mac-old", PHY_INTERFACE_MODE_RGMII);
	ASSERT_FALSE(IS_ERR(pl));
	// The node has the old form of the fixed link, and it must fill the same fields as the newer
	// child node: mode, speed, duplex and the partner's pause bits.
	EXPECT_EQ(pl->cfg_mode, PHYLINK_MODE_FIXED);
	EXPECT_EQ(pl->cfg_state.speed, 100);
	EXPECT_EQ(pl->cfg_state.duplex, DUPLEX_FULL);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Pause, pl->cfg_state.partner_adv));
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, pl->cfg_state.partner_adv)) << "cell 4 is clear";
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_100baseT_Full, pl->supported));
	// The counterpart to the node above: here Asym_Pause is set and Pause is not, so the two cells
	// can't be mixed up without one of the two checks failing.
	pl = create(m, "/mac-old-asym", PHY_INTERFACE_MODE_RGMII);
	ASSERT_FALSE(IS_ERR(pl));
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_Pause, pl->cfg_state.partner_adv));
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, pl->cfg_state.partner_adv));

	log.clear();
	pl = create(m, "/mac-fixed-10g-half", PHY_INTERFACE_MODE_10GBASER);
	ASSERT_FALSE(IS_ERR(pl));
	// Half duplex at 10000 is logged twice, once as an odd combination and once because no link
	// mode matches it. Creation still succeeds.
	EXPECT_TRUE(logged("fixed link specifies half duplex for 10000Mbps link?\n")) << log.joined();
	EXPECT_TRUE(logged("fixed link half duplex 10000Mbps not recognised\n")) << log.joined();
}

TEST_F(Phylink, the_capability_word_follows_interface_mac_and_rate_matching)
{
	ktest_expect_warning("drivers/net/phy/phylink.cpp:");
	constexpr unsigned long P = CAP_SYM_PAUSE | CAP_ASYM_PAUSE;
	struct {
		enum phy_interface_t iface;
		unsigned long mac;
		int rate_match;
		// What must remain of mac after the interface's own limits, plus the speeds that rate
		// matching adds. On SGMII, 0xbf is the gigabit word without CAP_1000HD. In the USXGMII row
		// with CAP_5000FD the MAC lacks the top speed of 10000, so pause matching adds nothing.
		unsigned long want;
	} cases[] = {
		{PHY_INTERFACE_MODE_SGMII, 0xbf, RATE_MATCH_NONE, P | CAP_10HD | CAP_10FD | CAP_100HD | CAP_100FD | CAP_1000FD},
		{PHY_INTERFACE_MODE_RMII, CAPS_GIGA, RATE_MATCH_NONE, P | CAP_10HD | CAP_10FD | CAP_100HD | CAP_100FD},
		{PHY_INTERFACE_MODE_TRGMII, CAPS_GIGA, RATE_MATCH_NONE, P | CAP_1000FD},
		{PHY_INTERFACE_MODE_NA, CAPS_GIGA, RATE_MATCH_NONE, P},
		{PHY_INTERFACE_MODE_INTERNAL, 0x7ffff, RATE_MATCH_NONE, 0x7ffff},
		{PHY_INTERFACE_MODE_MAX, 0x7ffff, RATE_MATCH_NONE, P},
		// Pause matching needs both pause bits and full duplex at the interface's top speed.
		{PHY_INTERFACE_MODE_USXGMII, P | CAP_10000FD, RATE_MATCH_PAUSE,
		 P | CAP_10FD | CAP_100FD | CAP_1000FD | CAP_2500FD | CAP_5000FD | CAP_10000FD},
		{PHY_INTERFACE_MODE_USXGMII, CAP_SYM_PAUSE | CAP_10000FD, RATE_MATCH_PAUSE, CAP_SYM_PAUSE | CAP_10000FD},
		{PHY_INTERFACE_MODE_USXGMII, CAP_ASYM_PAUSE | CAP_10000FD, RATE_MATCH_PAUSE, CAP_ASYM_PAUSE | CAP_10000FD},
		{PHY_INTERFACE_MODE_USXGMII, P | CAP_5000FD, RATE_MATCH_PAUSE, P | CAP_5000FD},
		{PHY_INTERFACE_MODE_10GBASER, P | CAP_10000FD, RATE_MATCH_PAUSE,
		 P | CAP_10FD | CAP_100FD | CAP_1000FD | CAP_2500FD | CAP_5000FD | CAP_10000FD},
		// CRS matching needs half duplex at the top speed, and adds only the MAC's own speeds.
		{PHY_INTERFACE_MODE_1000BASEX, CAP_1000HD | CAP_100FD | CAP_10HD, RATE_MATCH_CRS,
		 CAP_1000HD | CAP_100FD | CAP_10HD},
		{PHY_INTERFACE_MODE_1000BASEX, CAP_1000FD | CAP_100FD, RATE_MATCH_CRS, CAP_1000FD},
		{PHY_INTERFACE_MODE_1000BASEX, CAP_1000FD | CAP_100FD, RATE_MATCH_OPEN_LOOP, CAP_1000FD},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << phy_modes(c.iface) << " mac 0x" << std::hex << c.mac << " rate "
						<< c.rate_match);
		// For 1000BASE-X with CRS matching, 1000 half, 100 full and 10 half all stay when the MAC
		// has 1000 half. With 1000 full instead, 100 full is dropped, because the interface alone
		// carries just 1000.
		EXPECT_EQ(phylink_get_capabilities(c.iface, c.mac, c.rate_match), c.want);
	}

	struct phylink_mac_desc config = {};
	for (auto [limit, want] : {std::pair{1000u, 0xfful}, {100u, 0x3ful}, {400000u, 0x7fffful}}) {
		// The limit clears bits in place, so the word is refilled for each round. 1000 leaves
		// 0xff, 100 also takes away the two 1000 bits and leaves 0x3f, and 400000 removes nothing.
		config.mac_caps = 0x7ffff;
		phylink_limit_mac_speed(&config, limit);
		EXPECT_EQ(config.mac_caps, want) << limit;
	}

	// The link modes of the capabilities, with the port modes and autonegotiation validation keeps.
	DECLARE_LINK_MODES(supported);
	struct phylink_state st = {};
	// Both masks start full, because validation narrows them and adds nothing. What is left at the
	// end is exactly what the capabilities allow.
	linkmode_fill(supported);
	linkmode_fill(st.advertising);
	st.interface = PHY_INTERFACE_MODE_SGMII;
	phylink_validate_mask_caps(supported, &st, 0xbf);
	for (int mode : {ETH_LINK_MODE_10baseT_Half, ETH_LINK_MODE_100baseFX_Full, ETH_LINK_MODE_1000baseX_Full,
			 ETH_LINK_MODE_Pause, ETH_LINK_MODE_Autoneg, ETH_LINK_MODE_Backplane})
		EXPECT_TRUE(linkmode_test_bit(mode, supported)) << mode;
	// 1000baseT half is missing because 0xbf has no CAP_1000HD, and the faster modes because SGMII
	// ends at 1000.
	for (int mode : {ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_2500baseX_Full, ETH_LINK_MODE_10000baseT_Full})
		EXPECT_FALSE(linkmode_test_bit(mode, supported)) << mode;
	EXPECT_TRUE(linkmode_equal(supported, st.advertising));
}

TEST_F(Phylink, a_fixed_link_comes_up_once_on_the_workqueue_and_goes_down_at_stop)
{
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RGMII}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-fixed", PHY_INTERFACE_MODE_RGMII);
	ASSERT_FALSE(IS_ERR(pl));

	start(pl);
	EXPECT_TRUE(logged("configuring for fixed/rgmii link mode\n"));
	// The whole list is compared, so the order counts: prepare, configure, finish, and the link up
	// last. At configure time the link is not resolved yet, hence speed -1, duplex 255 and link 0.
	EXPECT_EQ(m.calls, (std::vector<std::string>{"mac_prepare fixed rgmii", "mac_configure fixed rgmii -1 255 link 0",
						     "mac_finish fixed rgmii", "mac_up fixed rgmii 1000 full tx 0 rx 0"}));
	EXPECT_TRUE(logged("Link is Up - 1Gbps/Full - flow control off\n")) << log.joined();

	// Neither GPIO nor callback: nothing polls, a kick changes nothing.
	EXPECT_FALSE(timer_pending(&pl->poll_timer));
	phylink_mac_change(pl, true);
	pass(3 * HZ);
	EXPECT_EQ(m.with("mac_up").size(), 1u);
	EXPECT_TRUE(m.with("mac_down").empty());

	// A loss the MAC reports is seen as one down, and the link comes back.
	phylink_mac_change(pl, false);
	// The false report is remembered until the resolution runs. A fixed link without a GPIO still
	// counts as up, so the loss shows as one mac_down, and the same chain of work then brings the
	// link up again.
	ktest_run_tasks();
	EXPECT_EQ(m.with("mac_down"), (std::vector<std::string>{"mac_down fixed rgmii"}));
	EXPECT_EQ(m.with("mac_up").size(), 2u);

	log.clear();
	stop(pl);
	// No tasks were run after the stop, so the down call must have been made before phylink_stop()
	// returned.
	EXPECT_EQ(m.calls.back(), "mac_down fixed rgmii");
	EXPECT_TRUE(logged("Link is Down\n"));
}

TEST_F(Phylink, a_fixed_link_resolves_pause_from_the_mac_and_the_firmware)
{
	struct {
		unsigned long caps;
		// The flow control expected in the log. The firmware node offers both pause bits, so the
		// MAC's capabilities decide: with asymmetric pause alone on the local side, transmit is
		// all that resolves.
		const char *flow;
	} cases[] = {
		{CAPS_GIGA, "rx/tx"},
		{CAPS_GIGA & ~CAP_ASYM_PAUSE, "rx/tx"},
		{CAPS_GIGA & ~CAP_SYM_PAUSE, "tx"},
		{CAPS_GIGA & ~(CAP_SYM_PAUSE | CAP_ASYM_PAUSE), "off"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.flow);
		log.clear();
		rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RGMII}, c.caps);
		struct phylink *pl = create(m, "/mac-fixed-pause", PHY_INTERFACE_MODE_RGMII);
		ASSERT_FALSE(IS_ERR(pl));
		start(pl);
		EXPECT_TRUE(logged(std::string("Link is Up - 1Gbps/Full - flow control ") + c.flow + "\n")) << log.joined();
		// Two more seconds must not make the resolved pause differ from the stored one, which
		// would take the link down and up again.
		pass(2 * HZ);
		EXPECT_EQ(m.with("mac_up").size(), 1u);
		EXPECT_TRUE(m.with("mac_down").empty());
	}
}

// The link GPIO's interrupt kicks resolution; a line without one is polled every second.
TEST_F(Phylink, the_link_gpio_is_followed_by_its_interrupt_or_polled)
{
	for (bool with_irq : {false, true}) {
		SCOPED_TRACE(with_irq);
		if (with_irq) {
			// The chip from SetUp is registered, so it has to be removed before the assignment
			// below destroys it. Its replacement uses the same node and is removed by TearDown.
			gpiochip_remove(&chip->gc);
			pic = std::make_unique<fake_pic>(0xf0310000, 8);
			pic->flow = handle_level_irq;
			chip = std::make_unique<fake_gpio>("phylink-link", 8);
			chip->gc.base = -1;
			chip->gc.fwnode = of_fwnode_handle(oftest::node_at("/gpio@2000"));
			// The interrupt side is attached before the chip is registered, so that the GPIO core
			// sees it when the chip is added.
			chip->add_irq(pic.get(), 1);
			ASSERT_EQ(gpiochip_add_data(&chip->gc, nullptr), 0);
		}
		rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RGMII}, CAPS_GIGA);
		struct phylink *pl = create(m, "/mac-fixed-gpio", PHY_INTERFACE_MODE_RGMII);
		ASSERT_FALSE(IS_ERR(pl));
		ASSERT_NE(pl->fixed_gpio, nullptr);

		// Bit 3 of the pad is the link line. It is raised before the start, so the first
		// resolution already finds the link up.
		chip->pad |= 1u << 3;
		start(pl);
		EXPECT_EQ(m.with("mac_up").size(), 1u);
		// The two ways exclude each other: the timer runs only for the line that has no interrupt.
		EXPECT_EQ(timer_pending(&pl->poll_timer), !with_irq);
		if (with_irq) {
			ASSERT_GT(pl->fixed_irq, 0u);
			struct irq_desc *desc = irq_data_to_desc(irq_get_irq_data(pl->fixed_irq));
			ASSERT_NE(desc->action, nullptr);
			EXPECT_STREQ(desc->action->name, "netdev link");
		} else {
			EXPECT_EQ(pl->fixed_irq, 0u);
		}

		log.clear();
		chip->pad &= ~(1u << 3);
		if (with_irq) {
			// The line changes first and the interrupt follows. The handler merely queues the
			// resolution, which then reads the level of the line.
			chip->raise(3);
			ktest_run_tasks();
		} else {
			// One poll period is HZ ticks, and the extra 12 cover a timer that the wheel rounds
			// up.
			pass(HZ + 12);
		}
		EXPECT_EQ(m.with("mac_down"), (std::vector<std::string>{"mac_down fixed rgmii"}));
		EXPECT_TRUE(logged("Link is Down\n"));

		chip->pad |= 1u << 3;
		if (with_irq) {
			chip->raise(3);
			ktest_run_tasks();
		} else {
			pass(HZ + 12);
		}
		EXPECT_EQ(m.with("mac_up").size(), 2u);

		stop(pl);
		EXPECT_FALSE(timer_pending(&pl->poll_timer));
		// The stop must also give up the interrupt. A zero here means that a later edge can't
		// queue a resolution on a stopped instance.
		EXPECT_EQ(pl->fixed_irq, 0u);
	}
}

TEST_F(Phylink, a_rate_matched_link_reaches_the_mac_at_the_interface_speed)
{
	struct {
		int rate_match;
		// The two texts differ on purpose. mac_up gets the speed of the interface, while the log
		// gives the speed of the line.
		const char *mac_up, *logline;
	} cases[] = {
		{RATE_MATCH_CRS, "mac_up phy rgmii 1000 half tx 0 rx 0", "Link is Up - 100Mbps/Full - flow control off\n"},
		{RATE_MATCH_PAUSE, "mac_up phy rgmii 1000 full tx 0 rx 1", "Link is Up - 100Mbps/Full - flow control off\n"},
		{RATE_MATCH_NONE, "mac_up phy rgmii 100 full tx 0 rx 0", "Link is Up - 100Mbps/Full - flow control off\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mac_up);
		log.clear();
		rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RGMII}, CAPS_GIGA);
		struct phylink *pl = create(m, "/mac-phy", PHY_INTERFACE_MODE_RGMII);
		ASSERT_FALSE(IS_ERR(pl));
		start(pl);
		EXPECT_TRUE(logged("configuring for phy/rgmii link mode\n"));
		// In PHY mode there is no link until the PHY reports one, so the start configures the MAC
		// but does not bring it up.
		EXPECT_TRUE(m.with("mac_up").empty());
		// The PHY reports 100 full over RGMII. With CRS matching the MAC gets 1000 half, since
		// carrier sense can hold back only a half-duplex MAC. With pause matching it gets 1000
		// full with receive pause on, so that the PHY can slow it down. Without matching it gets
		// 100 full as reported.
		phy_reports(pl, PHY_INTERFACE_MODE_RGMII, 100, DUPLEX_FULL, c.rate_match, true);
		EXPECT_EQ(m.with("mac_up"), (std::vector<std::string>{c.mac_up}));
		EXPECT_TRUE(logged(c.logline)) << log.joined();
	}
}

TEST_F(Phylink, with_pause_negotiation_off_the_manual_setting_is_what_the_mac_gets)
{
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RGMII}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-phy", PHY_INTERFACE_MODE_RGMII);
	ASSERT_FALSE(IS_ERR(pl));
	run_as_task([&] {
		mutex_lock(&pl->state_mutex);
		// PAUSE_TX alone, without the bit for negotiated pause, makes the setting manual. It is
		// written before the start, so the first resolution already uses it.
		pl->cfg_state.pause = PAUSE_TX;
		mutex_unlock(&pl->state_mutex);
	});
	start(pl);
	phy_reports(pl, PHY_INTERFACE_MODE_RGMII, 1000, DUPLEX_FULL, RATE_MATCH_NONE, true);
	// The PHY's report has pause 0, so the transmit pause seen here can only come from the manual
	// setting.
	EXPECT_EQ(m.with("mac_up"), (std::vector<std::string>{"mac_up phy rgmii 1000 full tx 1 rx 0"}));
	EXPECT_TRUE(logged("Link is Up - 1Gbps/Full - flow control tx\n")) << log.joined();
}

TEST_F(Phylink, an_interface_change_while_up_reports_down_before_reconfiguring)
{
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	struct phylink *pl = create(m, nullptr, PHY_INTERFACE_MODE_RGMII);
	ASSERT_FALSE(IS_ERR(pl));
	start(pl);
	phy_reports(pl, PHY_INTERFACE_MODE_RGMII, 1000, DUPLEX_FULL, RATE_MATCH_NONE, true);
	ASSERT_EQ(m.with("mac_up").size(), 1u);

	// The record is emptied, so the comparison below covers the interface change and nothing from
	// the start.
	m.calls.clear();
	log.clear();
	phy_reports(pl, PHY_INTERFACE_MODE_SGMII, 1000, DUPLEX_FULL, RATE_MATCH_NONE, true);
	// The down call still names rgmii, the interface the link was running on. It has to come
	// first, or the MAC would be reconfigured with its link up.
	EXPECT_EQ(m.calls, (std::vector<std::string>{"mac_down phy rgmii", "mac_prepare phy sgmii",
						     "mac_configure phy sgmii -1 255 link 0", "mac_finish phy sgmii",
						     "mac_up phy sgmii 1000 full tx 0 rx 0"}));
	// If the down message were missing, find() would return npos, the largest value, and the
	// comparison would fail too.
	EXPECT_LT(log.joined().find("Link is Down\n"), log.joined().find("Link is Up"));
	EXPECT_EQ(pl->cfg_state.interface, PHY_INTERFACE_MODE_SGMII);

	// A failing preparation leaves the MAC on its old interface.
	m.calls.clear();
	log.clear();
	// The preparation error ends the sequence early: neither configure nor finish may be called
	// for an interface the MAC was not made ready for.
	m.prepare_result = -EIO;
	phy_reports(pl, PHY_INTERFACE_MODE_RGMII, 1000, DUPLEX_FULL, RATE_MATCH_NONE, true);
	EXPECT_TRUE(logged("mac_prepare failed: -EIO\n")) << log.joined();
	EXPECT_EQ(m.index_of("mac_configure"), -1);
	EXPECT_EQ(m.index_of("mac_finish"), -1);

	// A failing finish is only logged.
	m.prepare_result = 0;
	m.finish_result = -ETIMEDOUT;
	phy_reports(pl, PHY_INTERFACE_MODE_SGMII, 1000, DUPLEX_FULL, RATE_MATCH_NONE, true);
	EXPECT_TRUE(logged("mac_finish failed: -ETIMEDOUT\n")) << log.joined();
	// The finish error comes when the MAC has already been configured, so the configure call must
	// be in the record in spite of it.
	EXPECT_NE(m.index_of("mac_configure phy sgmii"), -1);
}

TEST_F(Phylink, stop_with_the_resolve_work_pending_leaves_no_run_behind)
{
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RGMII}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-fixed", PHY_INTERFACE_MODE_RGMII);
	ASSERT_FALSE(IS_ERR(pl));
	start(pl);
	ASSERT_EQ(m.with("mac_up").size(), 1u);

	// Whether the pending run comes before the stop's own or merges with it,
	// the link goes down once and nothing runs after.
	phylink_mac_change(pl, true);
	// No tasks ran since the kick, so the work is still queued. Without this check the test could
	// pass without ever stopping over pending work.
	ASSERT_TRUE(work_pending(&pl->resolve_work));
	stop(pl);
	EXPECT_FALSE(work_pending(&pl->resolve_work));
	EXPECT_EQ(m.with("mac_down").size(), 1u);
	EXPECT_EQ(m.calls.back(), "mac_down fixed rgmii");
	// The number of calls is kept, so that a late run after the stop would show whichever MAC
	// operation it made.
	size_t calls = m.calls.size();

	// Held off: kicks queue nothing, time changes nothing.
	phylink_mac_change(pl, true);
	// The stop set a bit that holds resolution off, and the kick sees it and queues nothing.
	EXPECT_FALSE(work_pending(&pl->resolve_work));
	pass(3 * HZ);
	EXPECT_EQ(m.calls.size(), calls);
	EXPECT_EQ(pl->pcs_phase, PCS_IDLE);
}

TEST_F(Phylink, a_net_device_user_drives_the_carrier)
{
	struct net_device *dev = alloc_etherdev(0);
	ASSERT_NE(dev, nullptr);
	{
		// The MAC uses the device embedded in dev, so it lives in an inner block and is gone
		// before dev is freed at the end.
		rec_mac m(&dev->dev, PHYLINK_NETDEV, {PHY_INTERFACE_MODE_RGMII}, CAPS_GIGA);
		struct phylink *pl = create(m, "/mac-fixed", PHY_INTERFACE_MODE_RGMII);
		ASSERT_FALSE(IS_ERR(pl));
		// The net device is found from the plain device in the configuration, as the
		// PHYLINK_NETDEV type promises.
		EXPECT_EQ(pl->netdev, dev);
		EXPECT_FALSE(netif_carrier_ok(dev));
		start(pl);
		EXPECT_TRUE(netif_carrier_ok(dev));
		EXPECT_EQ(m.with("mac_up").size(), 1u);

		// An unlocked entry point warns once for its call site, and goes on.
		rearm_warnings();
		log.clear();
		// phylink_stop() is called directly, because the stop() helper would take the RTNL lock
		// and there would be nothing to warn about.
		run_as_task([&] { phylink_stop(pl); });
		EXPECT_TRUE(logged("RTNL: assertion failed at drivers/net/phy/phylink (")) << log.joined();
		EXPECT_FALSE(netif_carrier_ok(dev));
		phylink_destroy(pl);
		// The instance was just destroyed by hand. The hook is cleared, or the end of the block
		// would destroy it a second time.
		m.on_destroy = nullptr;
	}
	rtnl_lock();
	// The carrier changes may have left a link-watch event for this device, which was never
	// registered. It is flushed under RTNL before the memory goes.
	linkwatch_flush_dev(dev);
	rtnl_unlock();
	free_netdev(dev);
}

// In-band mode: the PCS the MAC selects is configured with the mode or the
// negotiation word it asks for, started once, and its state decides the link.
TEST_F(Phylink, in_band_mode_configures_the_selected_pcs_and_follows_its_state)
{
	for (bool wants_word : {false, true}) {
		SCOPED_TRACE(wants_word);
		log.clear();
		// The PCS outlives the MAC, whose going stops the instance.
		rec_pcs p(nullptr);
		rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
		// The PCS records into the MAC's list, so the calls of both end up in one sequence and
		// their order can be compared. The list belongs to the MAC and does not exist when the PCS
		// is made, hence the null before.
		p.calls = &m.calls;
		p.pcs.wants_neg_word = wants_word;
		bool up = true;
		// The reader takes up by reference, so setting the variable changes what the next
		// resolution reads. A separate report is still needed to make that resolution run.
		p.read = [&](struct phylink_state *s) {
			s->link = up;
			s->speed = 1000;
			s->duplex = DUPLEX_FULL;
		};
		m.pcs = &p.pcs;
		struct phylink *pl = create(m, "/mac-inband", PHY_INTERFACE_MODE_SGMII);
		ASSERT_FALSE(IS_ERR(pl));
		EXPECT_EQ(pl->cfg_mode, PHYLINK_MODE_INBAND);
		EXPECT_TRUE(pl->uses_select_pcs);
		start(pl);
		// The number the PCS calls record first: 80 for a PCS that asks for the negotiation word,
		// 2 for one that takes the mode.
		std::string neg = wants_word ? "80" : "2";
		// The PCS calls enclose the MAC's: pcs_before_config precedes mac_configure and
		// pcs_after_config follows it. The PCS is started before it is configured, and its link
		// goes up before the MAC's.
		EXPECT_EQ(m.calls, (std::vector<std::string>{"mac_prepare inband sgmii", "pcs_before_config sgmii",
							     "mac_configure inband sgmii -1 255 link 0",
							     "pcs_after_config sgmii", "pcs_start",
							     "pcs_config " + neg + " sgmii pause 1", "mac_finish inband sgmii",
							     "pcs_up " + neg + " sgmii 1000 full",
							     "mac_up inband sgmii 1000 full tx 0 rx 0"}));
		// The link back from the PCS to its instance is what lets phylink_pcs_change() find out
		// whom to wake.
		EXPECT_EQ(p.pcs.phylink, pl);
		EXPECT_EQ(pl->pcs_phase, PCS_RUNNING);

		up = false;
		phylink_pcs_change(&p.pcs, false);
		ktest_run_tasks();
		EXPECT_EQ(m.with("mac_down"), (std::vector<std::string>{"mac_down inband sgmii"}));
		EXPECT_EQ(m.with("mac_up").size(), 1u);

		// A wake-on-LAN suspend holds the link off; resume reconfigures
		// without starting the running PCS again.
		up = true;
		m.calls.clear();
		run_as_task([&] {
			rtnl_lock();
			phylink_suspend(pl, true);
			rtnl_unlock();
		});
		// Suspending with wake-on-LAN sets its own bit instead of stopping the instance. The link
		// was already down, so no MAC or PCS call is needed, and the report that follows is held
		// off.
		EXPECT_TRUE(test_bit(PHYLINK_OFF_MAC_WOL, &pl->disable_bits));
		phylink_pcs_change(&p.pcs, true);
		ktest_run_tasks();
		EXPECT_TRUE(m.calls.empty());
		run_as_task([&] {
			rtnl_lock();
			phylink_resume(pl);
			rtnl_unlock();
		});
		ktest_run_tasks();
		// The PCS stayed in its running phase through the suspend, so the resume configures it
		// again but must not start it twice.
		EXPECT_EQ(m.index_of("pcs_start"), -1);
		EXPECT_NE(m.index_of("pcs_config"), -1);
		EXPECT_EQ(m.with("mac_up").size(), 1u);

		stop(pl);
		// The PCS is shut down last, after the MAC's link has been taken down.
		EXPECT_EQ(m.calls.back(), "pcs_shutdown");
	}
}

// A PCS without an interrupt is polled in in-band mode: a drop it never
// reported is found within a second.
TEST_F(Phylink, a_pcs_that_needs_polling_is_polled_in_band)
{
	rec_pcs p(nullptr);
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_1000BASEX}, CAPS_GIGA);
	p.calls = &m.calls;
	p.pcs.needs_poll = true;
	bool up = true;
	p.read = [&](struct phylink_state *s) {
		s->link = up;
		s->speed = 1000;
		s->duplex = DUPLEX_FULL;
	};
	m.pcs = &p.pcs;
	struct phylink *pl = create(m, "/mac-inband", PHY_INTERFACE_MODE_1000BASEX);
	ASSERT_FALSE(IS_ERR(pl));
	start(pl);
	// needs_poll on the PCS is enough to arm the timer, though there is no link GPIO here.
	EXPECT_TRUE(timer_pending(&pl->poll_timer));
	// 1000BASE-X with negotiation advertised: the forced restart reaches the PCS.
	EXPECT_NE(m.index_of("pcs_restart_an"), -1);
	EXPECT_EQ(m.with("mac_up").size(), 1u);
	// Only the value that will be read changes, and no report is sent. The timer alone has to find
	// the drop.
	up = false;
	pass(HZ + 12);
	EXPECT_EQ(m.with("mac_down"), (std::vector<std::string>{"mac_down inband 1000base-x"}));
}

// In band behind a PHY: a PHY link on another interface than the MAC's is
// held down for that round, and the next round brings it up on the PHY's.
TEST_F(Phylink, an_in_band_link_on_the_phys_other_interface_waits_one_round)
{
	// The stand-in PHY was never made ready: phylink's start of it warns.
	ktest_allow_warning("drivers/net/phy/phy.cpp:");
	rec_pcs p(nullptr);
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX}, CAPS_GIGA);
	p.calls = &m.calls;
	p.read = [&](struct phylink_state *s) {
		// Each read of the PCS is recorded, so the number of resolution rounds and their place
		// among the other calls can be seen.
		m.calls.push_back("pcs_read");
		s->link = 1;
		s->speed = 1000;
		s->duplex = DUPLEX_FULL;
	};
	m.pcs = &p.pcs;
	struct phylink *pl = create(m, "/mac-inband", PHY_INTERFACE_MODE_SGMII);
	ASSERT_FALSE(IS_ERR(pl));
	// Only whether a PHY is there matters to the resolution.
	static struct phy_device stand_in;
	run_as_task([&] {
		mutex_lock(&pl->state_mutex);
		pl->phydev = &stand_in;
		mutex_unlock(&pl->state_mutex);
	});
	start(pl);
	phy_reports(pl, PHY_INTERFACE_MODE_SGMII, 1000, DUPLEX_FULL, RATE_MATCH_NONE, true);
	ASSERT_EQ(m.with("mac_up"), (std::vector<std::string>{"mac_up inband sgmii 1000 full tx 0 rx 0"}));

	m.calls.clear();
	phy_reports(pl, PHY_INTERFACE_MODE_1000BASEX, 1000, DUPLEX_FULL, RATE_MATCH_NONE, true);
	EXPECT_EQ(m.with("mac_down"), (std::vector<std::string>{"mac_down inband sgmii"}));
	EXPECT_EQ(m.with("mac_up"), (std::vector<std::string>{"mac_up inband 1000base-x 1000 full tx 0 rx 0"}));
	int finish = m.index_of("mac_finish"), up = m.index_of("mac_up");
	ASSERT_NE(finish, -1);
	// A read of the PCS after mac_finish belongs to a new round. If there is none, find() gives
	// the end of the list, which lies behind mac_up, so the comparison fails.
	auto reread = std::find(m.calls.begin() + finish, m.calls.end(), "pcs_read");
	EXPECT_LT(reread - m.calls.begin(), up) << "the link came up without a second round";
	run_as_task([&] {
		mutex_lock(&pl->state_mutex);
		pl->phydev = nullptr;
		mutex_unlock(&pl->state_mutex);
	});
}

// Interface 0 validates over every interface of the MAC: the union of their modes.
TEST_F(Phylink, validation_of_interface_0_unions_the_mac_interfaces)
{
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RMII, PHY_INTERFACE_MODE_1000BASEX}, CAPS_GIGA);
	// The operation is removed before creation, because the instance decides then whether it asks
	// the MAC for a PCS.
	m.table.mac_select_pcs = nullptr;
	struct phylink *pl = create(m, nullptr, PHY_INTERFACE_MODE_NA);
	ASSERT_FALSE(IS_ERR(pl));
	EXPECT_FALSE(pl->uses_select_pcs);
	// No single interface gives all three: 10 half and 100 full come from RMII, 1000baseX from the
	// other one.
	for (int mode : {ETH_LINK_MODE_10baseT_Half, ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_1000baseX_Full})
		EXPECT_TRUE(linkmode_test_bit(mode, pl->supported)) << mode;
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_2500baseX_Full, pl->supported));

	// One interface alone keeps only its own.
	rec_mac one(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_RMII, PHY_INTERFACE_MODE_1000BASEX}, CAPS_GIGA);
	pl = create(one, nullptr, PHY_INTERFACE_MODE_RMII);
	ASSERT_FALSE(IS_ERR(pl));
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_100baseT_Full, pl->supported));
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseX_Full, pl->supported));

	// An interface the MAC does not list is refused, whatever the modes.
	DECLARE_LINK_MODES(all);
	linkmode_fill(all);
	struct phylink_state st = {};
	st.interface = PHY_INTERFACE_MODE_SGMII;
	linkmode_fill(st.advertising);
	EXPECT_EQ(phylink_validate_state(pl, all, &st), -EINVAL);
	st.interface = PHY_INTERFACE_MODE_1000BASEX;
	// The instance was created for RMII, yet 1000BASE-X validates, because the check goes by the
	// list of the MAC and not by the current interface.
	EXPECT_EQ(phylink_validate_state(pl, all, &st), 0);
}

struct PhylinkWords : PhyTest {
	// The local side of a link in in-band mode before any word is decoded: speed and duplex
	// unknown, autonegotiation on and both base-X modes advertised. Without the Autoneg bit the
	// decoder ignores the partner's word, and without a base-X mode there would be nothing in
	// common with it.
	static struct phylink_state inband(enum phy_interface_t iface)
	{
		struct phylink_state s = {};
		s.interface = iface;
		s.speed = PHY_SPEED_UNKNOWN;
		s.duplex = DUPLEX_UNKNOWN;
		linkmode_set_bit(ETH_LINK_MODE_Autoneg, s.advertising);
		linkmode_set_bit(ETH_LINK_MODE_1000baseX_Full, s.advertising);
		linkmode_set_bit(ETH_LINK_MODE_2500baseX_Full, s.advertising);
		return s;
	}
	static struct phylink_state decode(enum phy_interface_t iface, u16 word)
	{
		struct phylink_state s = inband(iface);
		// The status word has link and negotiation done both set, so a link that ends up down was
		// taken down by the partner's word.
		phylink_mii_c22_pcs_decode_state(&s, BMSR_LINK | BMSR_AN_DONE, word);
		return s;
	}
};

TEST_F(PhylinkWords, in_band_words_decode_to_speed_and_duplex_or_take_the_link_down)
{
	struct {
		enum phy_interface_t iface;
		u16 word;
		bool link;
		// For SGMII, 0x8000 is the link, 0x1000 full duplex and 0x0c00 the speed. So 0x9800 is
		// link, full and speed code 2, which is 1000. 0x8c00 has code 3, which stands for no
		// speed, and 0x1800 lacks the link bit, so both take the link down.
		int speed, duplex;
	} cases[] = {
		{PHY_INTERFACE_MODE_SGMII, 0x8C00, false, 0, 0},
		{PHY_INTERFACE_MODE_SGMII, 0x9C00, false, 0, 0},
		{PHY_INTERFACE_MODE_SGMII, 0x1800, false, 0, 0},
		{PHY_INTERFACE_MODE_SGMII, 0x9800, true, 1000, DUPLEX_FULL},
		{PHY_INTERFACE_MODE_QSGMII, 0x8400, true, 100, DUPLEX_HALF},
		{PHY_INTERFACE_MODE_1000BASEX, 0x4000, false, 0, 0},
		{PHY_INTERFACE_MODE_1000BASEX, 0x4020, true, 1000, DUPLEX_FULL},
		{PHY_INTERFACE_MODE_2500BASEX, 0x0020, true, 2500, DUPLEX_FULL},
		{PHY_INTERFACE_MODE_QUSGMII, 0x0600, false, 0, 0},
		{PHY_INTERFACE_MODE_QUSGMII, 0x1400, true, 1000, DUPLEX_FULL},
		{PHY_INTERFACE_MODE_RGMII, 0x9800, false, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << phy_modes(c.iface) << " 0x" << std::hex << c.word);
		// QUSGMII has a wider speed field, 0x0e00, and the link bit is not needed: 0x1400 is full
		// duplex with code 2, or 1000. 0x0600 is code 3, the 10000 of USXGMII, which this
		// interface can't carry.
		struct phylink_state s = decode(c.iface, c.word);
		EXPECT_EQ(s.link, c.link);
		if (c.link) {
			EXPECT_EQ(s.speed, c.speed);
			EXPECT_EQ(s.duplex, c.duplex);
		}
	}
	struct phylink_state u = inband(PHY_INTERFACE_MODE_USXGMII);
	// The word decoder does not raise the link itself. The caller sets it from the status, and the
	// decoder may only take it down. 0x1600 is full duplex with speed code 3, which gives 10000.
	u.link = 1;
	phylink_decode_usxgmii_word(&u, 0x1600);
	EXPECT_TRUE(u.link);
	EXPECT_EQ(u.speed, 10000);
	EXPECT_EQ(u.duplex, DUPLEX_FULL);

	// The status word decides first: link down or no negotiation ignores the partner.
	struct phylink_state s = inband(PHY_INTERFACE_MODE_SGMII);
	phylink_mii_c22_pcs_decode_state(&s, BMSR_AN_DONE, 0x9800);
	EXPECT_FALSE(s.link);
	EXPECT_EQ(s.speed, PHY_SPEED_UNKNOWN);
	linkmode_clear_bit(ETH_LINK_MODE_Autoneg, s.advertising);
	// 0x8c00 would take an SGMII link down, as the table shows. With Autoneg no longer advertised
	// the word is not looked at, and the status bit alone keeps the link up.
	phylink_mii_c22_pcs_decode_state(&s, BMSR_LINK, 0x8C00);
	EXPECT_TRUE(s.link);
	EXPECT_FALSE(s.neg_done);

	// A 1000BASE-X partner's pause bits resolve with the local advertisement.
	s = inband(PHY_INTERFACE_MODE_1000BASEX);
	linkmode_set_bit(ETH_LINK_MODE_Pause, s.advertising);
	// 0x40a0 is the acknowledge bit 0x4000, pause 0x0080 and full duplex 0x0020. Both sides offer
	// symmetric pause, so receive and transmit are both on.
	phylink_mii_c22_pcs_decode_state(&s, BMSR_LINK, 0x40a0);
	EXPECT_EQ(s.pause, PAUSE_RX | PAUSE_TX);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Autoneg, s.partner_adv));
}

TEST_F(PhylinkWords, every_word_yields_a_valid_pair_or_link_down)
{
	const std::set<std::pair<int, int>> gigabit = {{10, 0}, {10, 1}, {100, 0}, {100, 1}, {1000, 0}, {1000, 1}};
	struct {
		enum phy_interface_t iface;
		std::set<std::pair<int, int>> allowed;
	} cases[] = {
		{PHY_INTERFACE_MODE_SGMII, gigabit},
		{PHY_INTERFACE_MODE_QSGMII, gigabit},
		{PHY_INTERFACE_MODE_QUSGMII, gigabit},
		{PHY_INTERFACE_MODE_1000BASEX, {{1000, 1}}},
		{PHY_INTERFACE_MODE_2500BASEX, {{2500, 1}}},
		{PHY_INTERFACE_MODE_USXGMII,
		 {{10, 0}, {10, 1}, {100, 0}, {100, 1}, {1000, 0}, {1000, 1}, {2500, 0}, {2500, 1}, {5000, 0},
		  {5000, 1}, {10000, 0}, {10000, 1}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(phy_modes(c.iface));
		unsigned int up = 0, bad = 0;
		// Every one of the 65536 possible words is tried, so a reserved speed code can't get
		// through with a made-up speed.
		for (unsigned int w = 0; w < 0x10000; w++) {
			struct phylink_state s;
			if (c.iface == PHY_INTERFACE_MODE_USXGMII) {
				s = inband(c.iface);
				s.link = 1;
				phylink_decode_usxgmii_word(&s, (u16)w);
			} else {
				s = decode(c.iface, (u16)w);
			}
			if (!s.link)
				continue;
			up++;
			// Wrong pairs are counted and checked once per interface, since a check for each word
			// could print thousands of failures.
			bad += !c.allowed.count({s.speed, s.duplex});
		}
		EXPECT_EQ(bad, 0u);
		// Without this check a decoder that took the link down for every word would pass.
		EXPECT_GT(up, 0u);
	}
}

TEST_F(PhylinkWords, clause_73_takes_the_first_common_row)
{
	struct phylink_state s = {};
	for (int m : {ETH_LINK_MODE_1000baseKX_Full, ETH_LINK_MODE_10000baseKR_Full, ETH_LINK_MODE_40000baseKR4_Full,
		      ETH_LINK_MODE_Pause})
		linkmode_set_bit(m, s.advertising);
	for (int m : {ETH_LINK_MODE_1000baseKX_Full, ETH_LINK_MODE_10000baseKR_Full, ETH_LINK_MODE_100000baseCR4_Full,
		      ETH_LINK_MODE_Pause})
		linkmode_set_bit(m, s.partner_adv);
	s.link = 1;
	// Common to both sides are 1000baseKX and 10000baseKR. The 40000 mode is offered only locally
	// and the 100000 mode only by the partner, so 10000 is the fastest that both can do.
	phylink_resolve_c73(&s);
	EXPECT_TRUE(s.link);
	EXPECT_EQ(s.speed, 10000);
	EXPECT_EQ(s.duplex, DUPLEX_FULL);
	EXPECT_EQ(s.pause, PAUSE_RX | PAUSE_TX);

	linkmode_clear_bit(ETH_LINK_MODE_10000baseKR_Full, s.partner_adv);
	linkmode_clear_bit(ETH_LINK_MODE_1000baseKX_Full, s.partner_adv);
	s.link = 1;
	// Pause is still in common but is no link mode, so with no speed shared the link must go down.
	phylink_resolve_c73(&s);
	EXPECT_FALSE(s.link);
}

// The clause-22 and clause-45 helpers against a PCS on the register model.
TEST_F(PhylinkWords, the_pcs_register_helpers_program_and_read_the_model)
{
	mdio_sim_bus sim("pcs-0", true, true);
	mdio_phy_model &m = sim.add(2);
	m.c45 = true;
	// Every address is masked from the scan, so registering the bus does not create a PHY device
	// for the model at address 2, which is used here as a PCS.
	sim.bus->phy_mask = ~0u;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	struct mdio_device pcs{};
	pcs.bus = sim.bus;
	pcs.addr = 2;

	DECLARE_LINK_MODES(adv) = {};
	linkmode_set_bit(ETH_LINK_MODE_Pause, adv);
	// 0x0020 is full duplex and 0x0080 symmetric pause. Adding Asym_Pause sets 0x0100 as well and
	// gives 0x01a0. SGMII has a fixed word, whatever the modes are, and RGMII has none.
	EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(PHY_INTERFACE_MODE_1000BASEX, adv), 0x00a0);
	linkmode_set_bit(ETH_LINK_MODE_Asym_Pause, adv);
	EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(PHY_INTERFACE_MODE_2500BASEX, adv), 0x01a0);
	EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(PHY_INTERFACE_MODE_SGMII, adv), 0x0001);
	EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(PHY_INTERFACE_MODE_RGMII, adv), -EINVAL);

	// The isolate bit is set beforehand to show that the configuration clears it, while the speed
	// bit next to it must survive.
	m.regs[MII_BMCR] = BMCR_ISOLATE | BMCR_SPEED1000;
	// The result 1 says that the advertisement register changed, so a caller can tell that a
	// restart is due. The second call writes the same advertisement and returns 0, even though it
	// turns negotiation off in the control register.
	EXPECT_EQ(phylink_mii_c22_pcs_config(&pcs, PHY_INTERFACE_MODE_1000BASEX, adv, NEG_INBAND_AN_ON), 1);
	EXPECT_EQ(m.regs[MII_ADVERTISE], 0x01a0);
	EXPECT_EQ(m.regs[MII_BMCR], BMCR_AN_ENABLE | BMCR_SPEED1000);
	EXPECT_EQ(phylink_mii_c22_pcs_config(&pcs, PHY_INTERFACE_MODE_1000BASEX, adv, NEG_INBAND_AN_OFF), 0);
	EXPECT_EQ(m.regs[MII_BMCR], BMCR_SPEED1000);
	// No advertisement for the mode: register 4 is left alone.
	m.clear_log();
	EXPECT_EQ(phylink_mii_c22_pcs_config(&pcs, PHY_INTERFACE_MODE_RGMII, adv, NEG_OUT_OF_BAND), 0);
	EXPECT_FALSE(m.wrote22(MII_ADVERTISE));
	// Only writes to the control register fail. The reads and the advertisement go through, so the
	// error must come from the last step of the configuration.
	m.fault = [](bool write, int, u32 reg) { return write && reg == MII_BMCR ? -EIO : 0; };
	EXPECT_EQ(phylink_mii_c22_pcs_config(&pcs, PHY_INTERFACE_MODE_SGMII, adv, NEG_INBAND_AN_ON), -EIO);
	m.fault = nullptr;

	phylink_mii_c22_pcs_an_restart(&pcs);
	// The restart keeps the bits it found: the speed bit is still there from the configuration
	// before, and only the restart bit is added.
	EXPECT_EQ(m.writes22(MII_BMCR).back(), BMCR_SPEED1000 | BMCR_AN_RESTART);

	m.set_link(true);
	m.regs[MII_BMSR] |= BMSR_AN_DONE;
	m.regs[MII_LPA] = 0x9800;
	struct phylink_state s = {};
	s.interface = PHY_INTERFACE_MODE_SGMII;
	linkmode_set_bit(ETH_LINK_MODE_Autoneg, s.advertising);
	phylink_mii_c22_pcs_get_state(&pcs, &s);
	EXPECT_TRUE(s.link);
	EXPECT_TRUE(s.neg_done);
	EXPECT_EQ(s.speed, 1000);
	// If the partner's word can't be read, the status word alone is not enough. The link that was
	// up a moment ago must be reported down.
	m.fault = [](bool write, int, u32 reg) { return !write && reg == MII_LPA ? -EIO : 0; };
	phylink_mii_c22_pcs_get_state(&pcs, &s);
	EXPECT_FALSE(s.link);
	m.fault = nullptr;

	s = {};
	s.interface = PHY_INTERFACE_MODE_10GBASER;
	// 0x0004 is the link bit of the clause-45 status register. The register holds no speed, so the
	// 10000 full below follows from the 10GBASE-R interface.
	m.mmd_reg(MDIO_MMD_PCS, MDIO_STAT1) = 0x0004;
	phylink_mii_c45_pcs_get_state(&pcs, &s);
	EXPECT_TRUE(s.link);
	EXPECT_EQ(s.speed, 10000);
	EXPECT_EQ(s.duplex, DUPLEX_FULL);
	// Down, the PCS tells no speed.
	s = {};
	s.interface = PHY_INTERFACE_MODE_10GBASER;
	// The speed is set to unknown beforehand, so the check shows that a link that is down leaves
	// the field alone.
	s.speed = (int)SPEED_UNKNOWN;
	m.mmd_reg(MDIO_MMD_PCS, MDIO_STAT1) = 0;
	phylink_mii_c45_pcs_get_state(&pcs, &s);
	EXPECT_FALSE(s.link);
	EXPECT_EQ(s.speed, (int)SPEED_UNKNOWN);
	// Every access to the PCS device fails here. A read error must come out as a link that is
	// down, not as the negative number taken for status bits.
	m.fault = [](bool, int devad, u32) { return devad == MDIO_MMD_PCS ? -EIO : 0; };
	phylink_mii_c45_pcs_get_state(&pcs, &s);
	EXPECT_FALSE(s.link);
	m.fault = nullptr;
}

} // namespace
