// The link manager with PHYs and SFP modules: connecting and refusing
// PHYs, the PHY's link reports reaching the MAC, disconnection waiting
// for a running resolve, module insertion over a joined SFP bus, and the
// ethtool and MII entry points with and without a PHY.
#include "drivers/of/of_test.h"
#include "phy_test.h"
#include "phylink_test.h"
#include "support/kwarn.h"

#include <zelvo/delay.h>
#include <zelvo/of.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/property.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sfp.h>
#include <uapi/mdio.h>
#include <uapi/mii.h>
#include <uapi/if.h>
#include <uapi/sockios.h>

// Runs link manager instances built on nodes of one live device tree and compares their return
// codes, state fields, log lines and recorded MAC calls with what is expected. A test declares its
// PHY, then a rec_mac, then creates an instance tied to that MAC, and drives it through helpers
// that take RTNL inside a task. Deferred work moves only when tasks are run, so a link report or a
// start needs ktest_run_tasks() before its effect is checked. Destruction runs in reverse order of
// declaration: the MAC tears down its instance, which releases the PHY while the PHY still exists.
// The tree and the two platform devices are shared by the whole suite.
int phylink_init(void);

using namespace phytest;
using namespace phylinktest;

namespace {

// No rate above gigabit is included; tests that need 2.5G or 10G add the bit themselves, and the
// pause test builds its own set because it must lack asymmetric pause.
constexpr unsigned long CAPS_GIGA = CAP_SYM_PAUSE | CAP_ASYM_PAUSE | CAP_10HD | CAP_10FD | CAP_100HD | CAP_100FD |
				    CAP_1000HD | CAP_1000FD;

// Fixture that owns the shared tree and devices and offers the task and RTNL wrappers used by the
// tests. Its state is static, so it outlives single tests; anything a test attaches to the shared
// devices has to be undone by that test.
class PhylinkPhy : public PhyTest {
protected:
	// Doubles as the marker that the one-time setup has been done.
	static inline oftest::Blob *blob;
	// pdev stands behind the MACs, while cage is the device under which an SFP socket is
	// registered.
	static inline struct platform_device *pdev, *cage;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		// The base setup runs on every entry, but the part below runs once per process: a second
		// pass would initialise phylink again and register the same device names twice.
		if (blob)
			return;
		ASSERT_EQ(phylink_init(), 0);
		blob = new oftest::Blob(oftest::load(DTB_PHYLINK));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		pdev = platform_device_register_simple("phylink-mac", 0, nullptr, 0);
		cage = platform_device_register_simple("sfp-cage", 0, nullptr, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
		ASSERT_FALSE(IS_ERR_OR_NULL(cage));
		// Ties the cage to its tree node. That node is how a socket registered on this device ends
		// up on the same bus as the port of /mac-sfp, which the module tests assert.
		cage->dev.fwnode = of_fwnode_handle(oftest::node_at("/sfp-cage"));
	}
	// Lets work queued during the test or its teardown finish before the next test starts.
	void TearDown() override { ktest_run_tasks(); }

	static const struct fwnode_handle *node(const char *path) { return of_fwnode_handle(oftest::node_at(path)); }
	// An instance stopped, its PHY disconnected and destroyed with its MAC.
	static struct phylink *create(rec_mac &m, const char *path, enum phy_interface_t iface)
	{
		// The instance is given the addresses of the MAC's config and table, so a test that
		// overrides a callback does so before calling create().
		struct phylink *pl = phylink_create(&m.config, node(path), iface, &m.table);
		EXPECT_FALSE(IS_ERR(pl));
		if (IS_ERR(pl))
			return nullptr;
		// The pointer is captured by value because the hook runs long after create() has returned.
		// It is set only for a valid instance, so a failed create leaves nothing to tear down.
		m.on_destroy = [pl] {
			rtnl([&] {
				// A test may end without having started the port, so the stop depends on the bit
				// and not on what the test did. The disconnect below is called with or without a
				// PHY attached.
				if (!test_bit(PHYLINK_OFF_STOPPED, &pl->disable_bits))
					phylink_stop(pl);
				phylink_disconnect_phy(pl);
			});
			// Comes after the RTNL section, once the port is stopped and its PHY is gone.
			phylink_destroy(pl);
		};
		return pl;
	}
	// body under RTNL in a task.
	static void rtnl(const std::function<void()> &body)
	{
		// body is used by reference and usually writes to the caller's locals, which works because
		// run_as_task() has run it to its end before returning.
		run_as_task([&] {
			rtnl_lock();
			body();
			rtnl_unlock();
		});
	}
	// Carries the result out of the task through a local; the value is complete once rtnl()
	// returns.
	static int rtnl_ret(const std::function<int()> &body)
	{
		int ret = 0;
		rtnl([&] { ret = body(); });
		return ret;
	}
	static void start(struct phylink *pl)
	{
		rtnl([&] { phylink_start(pl); });
		// Starting leaves work behind; running it here means callers see the port after its first
		// resolve.
		ktest_run_tasks();
	}
	static int connect(struct phylink *pl, struct phy_device *phy)
	{
		return rtnl_ret([&] { return phylink_connect_phy(pl, phy); });
	}
	// Issues one MII ioctl and hands back its return code, with the register value in *out. Pass a
	// null out for writes or when the value does not matter.
	static int mii(struct phylink *pl, int cmd, u16 id, u16 reg, u16 *out, u16 in = 0)
	{
		struct ifreq ifr = {};
		// The MII request is laid over the union inside ifreq, so the same bytes carry the
		// arguments in and the result out.
		auto *d = (struct mii_ioctl_data *)&ifr.ifr_ifindex;
		d->phy_id = id;
		d->reg_num = reg;
		d->val_in = in;
		int ret = rtnl_ret([&] { return phylink_mii_ioctl(pl, &ifr, cmd); });
		// Copied on failure too. The request starts zeroed, so a call that writes no value gives 0
		// here.
		if (out)
			*out = d->val_out;
		return ret;
	}
	static struct device *plain() { return &pdev->dev; }
};

TEST_F(PhylinkPhy, a_phy_is_connected_once_and_its_link_reaches_the_mac)
{
	// Before the MAC: the instance lets go of its PHY first.
	single_phy a("plink-a", 0x0badc0de), b("plink-b", 0x0badc0de);
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-phy", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	// Asked before any PHY is attached: the answer comes from the port's mode, not from the
	// current connection.
	EXPECT_TRUE(phylink_expects_phy(pl));
	ASSERT_NE(a.start(), nullptr);
	ASSERT_NE(b.start(), nullptr);

	// No test driver is registered for this id, hence the generic driver in the expected message.
	ASSERT_EQ(connect(pl, a.phydev), 0);
	EXPECT_TRUE(logged("PHY [" + std::string(dev_name(&a.phydev->mdio.dev)) + "] driver [Generic PHY] (irq=POLL)"))
		<< log.joined();
	EXPECT_EQ(pl->phydev, a.phydev);
	EXPECT_EQ(a.phydev->phylink, pl);
	// The MAC can do asymmetric pause, and connecting carries that into what the PHY advertises.
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, a.phydev->advertising));
	// The second PHY must be turned away without a trace, so its back pointer is checked as well
	// as the error.
	EXPECT_EQ(connect(pl, b.phydev), -EBUSY);
	EXPECT_EQ(b.phydev->phylink, nullptr);

	start(pl);
	// Drops what the start recorded, so the exact comparison of mac_up calls below covers the link
	// report alone.
	m.calls.clear();
	// What the PHY's state machine reports: speed, duplex and pause of the PHY.
	a.phydev->speed = 1000;
	a.phydev->duplex = DUPLEX_FULL;
	a.phydev->pause = 1;
	a.phydev->asym_pause = 0;
	// Symmetric pause from both ends resolves to both directions, which gives the "tx 1 rx 1"
	// expected below.
	linkmode_set_bit(ETH_LINK_MODE_Pause, a.phydev->lp_advertising);
	// Calls the hook that the connection installed on the PHY, in place of the state machine. It
	// only triggers the resolve; mac_up is reached when the queued work runs.
	run_as_task([&] { a.phydev->phy_link_change(a.phydev, true); });
	ktest_run_tasks();
	EXPECT_EQ(m.with("mac_up"), (std::vector<std::string>{"mac_up phy sgmii 1000 full tx 1 rx 1"}));
	EXPECT_TRUE(logged("Link is Up - 1Gbps/Full - flow control rx/tx"));
}

// A driver whose PHYs name their possible host interfaces at initialisation.
struct iface_driver {
	// Static because config_init is a plain function pointer and its lambda can capture nothing.
	// The list is read at each initialisation, so changing it affects the next one.
	static inline std::vector<enum phy_interface_t> ifaces;
	test_phy_driver t{"iface-phy", 0x00aa0010};
	iface_driver()
	{
		t.drv.config_init = [](struct phy_device *phydev) {
			for (enum phy_interface_t i : ifaces)
				__set_bit(i, phydev->possible_interfaces);
			return 0;
		};
		EXPECT_EQ(phy_driver_register(&t.drv, THIS_MODULE), 0);
	}
	~iface_driver() { phy_driver_unregister(&t.drv); }
};

TEST_F(PhylinkPhy, a_phy_sharing_no_interface_with_the_mac_is_refused_and_detached)
{
	// Declared first so that it is unregistered last, after the PHY bound to it has gone.
	iface_driver drv;
	single_phy a("plink-c", 0x00aa0010);
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-phy", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	ASSERT_NE(a.start(), nullptr);
	// Filled only after the PHY has started, so the refusal relies on connecting to initialise the
	// PHY again. Neither mode is in the MAC's set, which holds SGMII alone.
	iface_driver::ifaces = {PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_2500BASEX};
	EXPECT_EQ(connect(pl, a.phydev), -EINVAL);
	EXPECT_TRUE(logged("PHY has no common interfaces\n"));
	// The connect message must be missing too: the check comes before the PHY is announced.
	EXPECT_FALSE(logged("PHY [plink-c"));
	EXPECT_EQ(pl->phydev, nullptr);
	EXPECT_EQ(a.phydev->attached_dev, nullptr);
	EXPECT_EQ(a.phydev->phylink, nullptr);
	// Detached: the same PHY connects once the sets meet.
	iface_driver::ifaces = {PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_SGMII};
	// Only RGMII plus SGMII meets the MAC's set, in one mode, and one is enough.
	EXPECT_EQ(connect(pl, a.phydev), 0);
	EXPECT_EQ(pl->phydev, a.phydev);
}

TEST_F(PhylinkPhy, ports_whose_link_needs_no_phy_refuse_one_with_a_single_warning)
{
	// Announces the warning raised on purpose below, naming the source it comes from.
	ktest_expect_warning("drivers/net/phy/phylink_phy.cpp:");
	// Before the MAC: the instance lets go of its PHY first.
	single_phy a("plink-d", 0x0badc0de);
	rec_mac fixed(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	rec_mac basex(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_1000BASEX}, CAPS_GIGA);
	// Two different reasons to need no PHY: a fixed link, and in-band signalling over 1000BASE-X.
	struct phylink *f = create(fixed, "/mac-fixed", PHY_INTERFACE_MODE_SGMII);
	struct phylink *x = create(basex, "/mac-inband", PHY_INTERFACE_MODE_1000BASEX);
	ASSERT_TRUE(f && x);
	EXPECT_FALSE(phylink_expects_phy(f));
	EXPECT_FALSE(phylink_expects_phy(x));
	// In band, only the two BASE-X modes decide the link alone.
	struct {
		enum phy_interface_t iface;
		bool expects;
	} inband[] = {
		{PHY_INTERFACE_MODE_2500BASEX, false},
		{PHY_INTERFACE_MODE_SGMII, true},
	};
	for (auto &c : inband) {
		SCOPED_TRACE(phy_modes(c.iface));
		// The MAC supports just the mode under test. CAP_2500FD is added because the gigabit set
		// offers no speed for 2500BASE-X.
		rec_mac im(plain(), PHYLINK_DEV, {c.iface}, CAPS_GIGA | CAP_2500FD);
		struct phylink *ip = create(im, "/mac-inband", c.iface);
		ASSERT_NE(ip, nullptr);
		EXPECT_EQ(phylink_expects_phy(ip), c.expects);
	}
	ASSERT_NE(a.start(), nullptr);

	// The warning prints once, so one raised earlier in the process would make the count below 0
	// instead of 1.
	rearm_warnings();
	EXPECT_EQ(connect(f, a.phydev), -EINVAL);
	EXPECT_EQ(connect(x, a.phydev), -EINVAL);
	// Three refusals over two instances must give one warning, which shows that the limit is
	// shared and not kept per port.
	EXPECT_EQ(connect(f, a.phydev), -EINVAL);
	size_t warnings = 0;
	// Each matching line adds 1, so repeated warnings show up in the count, which a plain logged()
	// check would miss.
	for (const std::string &t : log.texts())
		warnings += t.find("takes no PHY") != std::string::npos;
	EXPECT_EQ(warnings, 1u) << log.joined();
	EXPECT_EQ(a.phydev->attached_dev, nullptr);
	EXPECT_EQ(f->phydev, nullptr);

	// Nor do they look for one in the firmware; a PHY-mode port without one is -ENODEV.
	EXPECT_EQ(rtnl_ret([&] { return phylink_fwnode_phy_connect(f, node("/mac-fixed"), 0); }), 0);
	rec_mac p(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	struct phylink *pp = create(p, "/mac-phy", PHY_INTERFACE_MODE_SGMII);
	// The /mac-phy port expects a PHY but its node leads to none, so the lookup fails where the
	// fixed port above had nothing to look for.
	EXPECT_EQ(rtnl_ret([&] { return phylink_fwnode_phy_connect(pp, node("/mac-phy"), 0); }), -ENODEV);
}

TEST_F(PhylinkPhy, disconnect_waits_for_a_running_resolve)
{
	// Before the MAC: the instance lets go of its PHY first.
	single_phy a("plink-e", 0x0badc0de);
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	// Replaces the recording callback with one that sleeps between two records, which holds the
	// resolve open long enough for the disconnect to run into it.
	m.table.mac_up = [](struct phylink_mac_desc *c, struct phy_device *, unsigned int, enum phy_interface_t, int,
			    int, bool, bool) {
		rec_mac::of(c)->calls.push_back("mac_up begins");
		msleep(50);
		rec_mac::of(c)->calls.push_back("mac_up ends");
	};
	struct phylink *pl = create(m, "/mac-phy", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	ASSERT_NE(a.start(), nullptr);
	ASSERT_EQ(connect(pl, a.phydev), 0);
	start(pl);
	a.phydev->speed = 100;
	a.phydev->duplex = DUPLEX_FULL;

	run_as_task([&] { a.phydev->phy_link_change(a.phydev, true); });
	// The resolve work now sleeps inside mac_up.
	ktest_run_tasks();
	ASSERT_GE(m.index_of("mac_up begins"), 0);
	// Confirms the window is open: index_of() is negative for a call not recorded, so mac_up has
	// begun and not returned.
	ASSERT_LT(m.index_of("mac_up ends"), 0);
	// The disconnect has to block, so it gets a task of its own that the test can drive to its end
	// while the resolve wakes and finishes.
	struct task_struct *disc = ktest_task_create("disconnect", [&] {
		rtnl_lock();
		// Called with RTNL held, as everywhere here. The wait inside it can end only if the
		// resolve finishes without needing RTNL.
		phylink_disconnect_phy(pl);
		m.calls.push_back("disconnected");
		rtnl_unlock();
	});
	ASSERT_TRUE(ktest_run_until_done(disc));
	ktest_task_put(disc);
	ASSERT_GE(m.index_of("mac_up ends"), 0);
	// Without the wait, "disconnected" would be recorded first and the PHY would be detached under
	// a callback still running.
	EXPECT_LT(m.index_of("mac_up ends"), m.index_of("disconnected"));
	EXPECT_EQ(pl->phydev, nullptr);
	EXPECT_EQ(a.phydev->attached_dev, nullptr);
	EXPECT_EQ(a.phydev->phylink, nullptr) << "the PHY is detached";
}

TEST_F(PhylinkPhy, a_fixed_link_keeps_its_settings_and_answers_mii_reads_from_its_state)
{
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-fixed", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	// A copy by value, compared after all requests to show that even the accepted ones change
	// nothing.
	struct phylink_state before = pl->cfg_state;

	// The fields are command, autoneg, rx and tx, so this asks for manual pause in both
	// directions.
	struct ethtool_pauseparam pp = {0, 0, 1, 1};
	EXPECT_EQ(rtnl_ret([&] { return phylink_ethtool_set_pauseparam(pl, &pp); }), -EOPNOTSUPP);

	// The link is fixed at 1000 full. A forced request passes only if it names exactly that, 1000
	// half fails on duplex alone, and 2 is neither of the two autoneg values.
	struct {
		u8 autoneg;
		u32 speed;
		u8 duplex;
		int want;
	} cases[] = {
		{AUTONEG_DISABLE, 100, DUPLEX_FULL, -EINVAL},
		{AUTONEG_DISABLE, 10000, DUPLEX_FULL, -EINVAL},
		{AUTONEG_DISABLE, 1000, DUPLEX_HALF, -EINVAL},
		{AUTONEG_DISABLE, 1000, DUPLEX_FULL, 0},
		{AUTONEG_ENABLE, 1000, DUPLEX_FULL, 0},
		{2, 1000, DUPLEX_FULL, -EINVAL},
	};
	for (auto &c : cases) {
		struct ethtool_link_ksettings k = {};
		k.base.autoneg = c.autoneg;
		k.base.speed = c.speed;
		k.base.duplex = c.duplex;
		// Starts from the current advertisement, so autoneg, speed and duplex are what sets the
		// cases apart.
		linkmode_copy(k.link_modes.advertising, pl->cfg_state.advertising);
		if (c.autoneg == AUTONEG_ENABLE)
			linkmode_set_bit(ETH_LINK_MODE_Autoneg, k.link_modes.advertising);
		EXPECT_EQ(rtnl_ret([&] { return phylink_ethtool_ksettings_set(pl, &k); }), c.want)
			<< (int)c.autoneg << " " << c.speed << " " << (int)c.duplex;
	}
	EXPECT_EQ(pl->cfg_state.speed, before.speed);
	EXPECT_EQ(pl->cfg_state.duplex, before.duplex);
	EXPECT_TRUE(linkmode_equal(pl->cfg_state.advertising, before.advertising));
	EXPECT_EQ(pl->cfg_state.interface, before.interface);

	struct ethtool_link_ksettings got = {};
	EXPECT_EQ(rtnl_ret([&] { return phylink_ethtool_ksettings_get(pl, &got); }), 0);
	// Taken from the fixed state; the port has not been started in this test.
	EXPECT_EQ(got.base.speed, 1000u);
	EXPECT_EQ(got.base.duplex, DUPLEX_FULL);
	EXPECT_EQ(got.base.port, PORT_MII);
	EXPECT_TRUE(linkmode_equal(got.link_modes.supported, pl->supported));

	// Id 0 is the emulated PHY of the fixed state; other ids read as absent.
	const struct fixed_phy_status fs = {1, 1000, DUPLEX_FULL, 0, 0};
	u16 v = 0;
	// An absent id is no error: the call returns 0 and the register reads as all ones.
	EXPECT_EQ(mii(pl, SIOCGMIIREG, 1, MII_BMCR, &v), 0);
	EXPECT_EQ(v, 0xffff);
	// Id 7 goes in on purpose. Were it used, the result would be 0xffff as for id 1.
	EXPECT_EQ(mii(pl, SIOCGMIIPHY, 7, MII_BMCR, &v), 0);
	EXPECT_EQ(v, (u16)swphy_read_reg(MII_BMCR, &fs)) << "SIOCGMIIPHY reads at id 0";
	EXPECT_EQ(mii(pl, SIOCGMIIREG, 0, MII_BMSR, &v), 0);
	EXPECT_EQ(v, (u16)swphy_read_reg(MII_BMSR, &fs)) << "a fixed link counts as negotiated";
	EXPECT_EQ(mii(pl, SIOCSMIIREG, 0, MII_BMCR, nullptr, 0x8000), 0) << "writes are ignored";
	// A register reading 0 gives its 0 back over whatever the caller left there.
	u16 zero_reg = 0;
	// Searches for a register that reads 0 instead of naming one; the assertion after it keeps the
	// index within the 32 registers.
	while (zero_reg < 32 && swphy_read_reg(zero_reg, &fs) != 0)
		zero_reg++;
	ASSERT_LT(zero_reg, 32);
	// Built by hand because mii() clears the request first, and a value never written would then
	// look like a correct 0.
	struct ifreq ifr = {};
	auto *md = (struct mii_ioctl_data *)&ifr.ifr_ifindex;
	md->reg_num = zero_reg;
	md->val_out = 0xdead;
	EXPECT_EQ(rtnl_ret([&] { return phylink_mii_ioctl(pl, &ifr, SIOCGMIIREG); }), 0);
	EXPECT_EQ(md->val_out, 0);
	EXPECT_EQ(mii(pl, SIOCDEVPRIVATE, 0, 0, nullptr), -EOPNOTSUPP);
}

TEST_F(PhylinkPhy, pause_without_asym_pause_needs_rx_equal_tx_and_a_manual_change_reresolves)
{
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAP_SYM_PAUSE | CAP_1000FD | CAP_100FD);
	struct phylink *pl = create(m, "/mac-inband", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	ASSERT_FALSE(linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, pl->supported));
	// Arguments are autoneg, rx and tx, in that order.
	auto set = [&](u32 an, u32 rx, u32 tx) {
		struct ethtool_pauseparam pp = {0, an, rx, tx};
		return rtnl_ret([&] { return phylink_ethtool_set_pauseparam(pl, &pp); });
	};
	EXPECT_EQ(set(0, 1, 0), -EINVAL);
	EXPECT_EQ(set(0, 0, 1), -EINVAL);
	// Also pins the starting point: autonegotiated pause, which the first accepted call leaves.
	EXPECT_EQ(pl->cfg_state.pause, PAUSE_AN) << "a refusal changes nothing";
	EXPECT_FALSE(pl->mac_drop_seen);

	EXPECT_EQ(set(0, 1, 1), 0);
	EXPECT_EQ(pl->cfg_state.pause, PAUSE_RX | PAUSE_TX);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Pause, pl->cfg_state.advertising));
	// mac_drop_seen is the visible sign that a new resolve was asked for; the test clears it by
	// hand before the later steps.
	EXPECT_TRUE(pl->mac_drop_seen) << "leaving autonegotiated pause is a manual change";
	struct ethtool_pauseparam got = {};
	rtnl([&] { phylink_ethtool_get_pauseparam(pl, &got); });
	EXPECT_EQ(got.autoneg, 0u);
	EXPECT_EQ(got.rx_pause, 1u);
	EXPECT_EQ(got.tx_pause, 1u);

	pl->mac_drop_seen = false;
	EXPECT_EQ(set(0, 1, 1), 0);
	EXPECT_FALSE(pl->mac_drop_seen) << "the same setting again";
	EXPECT_EQ(set(0, 0, 0), 0);
	EXPECT_TRUE(pl->mac_drop_seen) << "rx/tx changed with autoneg off";
	pl->mac_drop_seen = false;
	EXPECT_EQ(set(1, 1, 1), 0);
	EXPECT_TRUE(pl->mac_drop_seen) << "autoneg turned on";
	pl->mac_drop_seen = false;
	// Pause goes from 1/1 to 0/0 as in the manual step above, but autoneg stays on, so no
	// re-resolve is forced.
	EXPECT_EQ(set(1, 0, 0), 0);
	EXPECT_FALSE(pl->mac_drop_seen) << "rx/tx under autonegotiation are only advertised";

	// Neither pause mode supported at all.
	rec_mac bare(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAP_1000FD);
	struct phylink *b = create(bare, "/mac-inband", PHY_INTERFACE_MODE_SGMII);
	// Rx equals tx here, so the refusal comes from the missing pause support and not from the
	// equality rule.
	struct ethtool_pauseparam pp = {0, 0, 0, 0};
	EXPECT_EQ(rtnl_ret([&] { return phylink_ethtool_set_pauseparam(b, &pp); }), -EOPNOTSUPP);
}

TEST_F(PhylinkPhy, in_band_advertisement_changes_reach_the_pcs_and_mii_shows_negotiation)
{
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	// Records into the MAC's own list, so PCS and MAC calls can be checked together.
	rec_pcs pcs(&m.calls);
	m.pcs = &pcs.pcs;
	bool neg_done = false;
	// Captures neg_done by reference; flipping the local later changes what the next state read
	// reports, with the link up throughout.
	pcs.read = [&](struct phylink_state *st) {
		st->link = 1;
		st->speed = 1000;
		st->duplex = DUPLEX_FULL;
		st->neg_done = neg_done;
	};
	struct phylink *pl = create(m, "/mac-inband", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	start(pl);

	u16 v = 0;
	EXPECT_EQ(mii(pl, SIOCGMIIREG, 0, MII_BMSR, &v), 0);
	EXPECT_TRUE(v & BMSR_LINK);
	EXPECT_FALSE(v & BMSR_AN_DONE) << "negotiation not done yet";
	neg_done = true;
	EXPECT_EQ(mii(pl, SIOCGMIIREG, 0, MII_BMSR, &v), 0);
	EXPECT_TRUE(v & BMSR_AN_DONE);
	EXPECT_EQ(mii(pl, SIOCGMIIREG, 3, MII_BMSR, &v), 0);
	EXPECT_EQ(v, 0xffff);

	m.calls.clear();
	struct ethtool_link_ksettings k = {};
	k.base.autoneg = AUTONEG_ENABLE;
	linkmode_copy(k.link_modes.advertising, pl->supported);
	// One mode fewer than supported is enough to count as a change of advertisement.
	linkmode_clear_bit(ETH_LINK_MODE_10baseT_Half, k.link_modes.advertising);
	EXPECT_EQ(rtnl_ret([&] { return phylink_ethtool_ksettings_set(pl, &k); }), 0);
	EXPECT_EQ(m.with("pcs_config").size(), 1u);
	EXPECT_TRUE(m.with("mac_prepare").empty()) << "no major reconfiguration for an advertisement";
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_10baseT_Half, pl->cfg_state.advertising));

	// The same advertisement again: nothing to tell the PCS.
	m.calls.clear();
	EXPECT_EQ(rtnl_ret([&] { return phylink_ethtool_ksettings_set(pl, &k); }), 0);
	EXPECT_TRUE(m.with("pcs_config").empty());

	// Autonegotiation with no speed left to offer.
	struct ethtool_link_ksettings none = {};
	none.base.autoneg = AUTONEG_ENABLE;
	// Two modes without a speed keep the mask from being empty, so the refusal is about missing
	// speeds and not about an empty request.
	linkmode_set_bit(ETH_LINK_MODE_Pause, none.link_modes.advertising);
	linkmode_set_bit(ETH_LINK_MODE_MII, none.link_modes.advertising);
	EXPECT_EQ(rtnl_ret([&] { return phylink_ethtool_ksettings_set(pl, &none); }), -EINVAL);
}

TEST_F(PhylinkPhy, mii_requests_in_phy_mode_go_to_the_phy_or_are_refused_without_one)
{
	single_phy a("plink-f", 0x0badc0de);
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-phy", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	u16 v = 0;
	EXPECT_EQ(mii(pl, SIOCSMIIREG, 0, MII_BMCR, nullptr, 0), -EOPNOTSUPP);
	EXPECT_EQ(mii(pl, SIOCGMIIREG, 0, MII_BMCR, &v), -EOPNOTSUPP);
	// Filled with 5 in both fields so that the zeros checked next prove the call wrote them.
	struct ethtool_wolinfo wol = {0, 5, 5, {}};
	rtnl([&] { phylink_ethtool_get_wol(pl, &wol); });
	EXPECT_EQ(wol.supported, 0u);
	EXPECT_EQ(wol.wolopts, 0u);
	EXPECT_EQ(rtnl_ret([&] { return phylink_ethtool_set_wol(pl, &wol); }), -EOPNOTSUPP);

	ASSERT_NE(a.start(), nullptr);
	ASSERT_EQ(connect(pl, a.phydev), 0);
	EXPECT_EQ(mii(pl, SIOCGMIIPHY, 0, MII_PHYSID2, &v), 0);
	// The low half of the PHY's id 0x0badc0de.
	EXPECT_EQ(v, 0xc0de);
	// Register 0x10 is written and read back at the PHY's own address, which shows both directions
	// reach the same device.
	EXPECT_EQ(mii(pl, SIOCSMIIREG, (u16)a.phydev->mdio.addr, 0x10, nullptr, 0x1234), 0);
	EXPECT_EQ(mii(pl, SIOCGMIIREG, (u16)a.phydev->mdio.addr, 0x10, &v), 0);
	EXPECT_EQ(v, 0x1234);
}

// A clause-45 PHY (PMA/PMD, PCS and AN devices) with a gigabit copper
// driver and no rate matching.
struct c45_driver {
	// The id matches the PMA/PMD entry of the package below, which is what binds the two.
	test_phy_driver t{"c45-gbit", 0x31310001};
	c45_driver()
	{
		t.drv.features = phy_gbit_features;
		EXPECT_EQ(phy_driver_register(&t.drv, THIS_MODULE), 0);
	}
	~c45_driver() { phy_driver_unregister(&t.drv); }
};
struct c45_phy {
	single_phy p;
	c45_phy(const char *id) : p(id, 0, 1, true)
	{
		p.model.c22 = false;
		// 0x8a has bits 1, 3 and 7 set, one for each MMD listed with its id. Clause 22 access is
		// switched off above, leaving the MMDs as the only way in.
		p.model.c45_package(0x8a, {{1, 0x31310001}, {3, 0x31310003}, {7, 0x31310007}});
	}
};

TEST_F(PhylinkPhy, a_clause_45_phy_validates_over_any_interface_and_maps_mii_registers_to_its_mmds)
{
	c45_driver drv;
	c45_phy a("plink-c45a"), b("plink-c45b");
	// Both MACs can do 10G and SGMII; they differ in the second interface, 10GBASE-R or XAUI,
	// which decides whether gigabit survives validation.
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_10GBASER},
		  CAPS_GIGA | CAP_10000FD);
	rec_mac x(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_XAUI}, CAPS_GIGA | CAP_10000FD);
	struct phylink *pl = create(m, "/mac-phy", PHY_INTERFACE_MODE_10GBASER);
	struct phylink *px = create(x, "/mac-phy", PHY_INTERFACE_MODE_XAUI);
	ASSERT_TRUE(pl && px);
	ASSERT_NE(a.p.start(), nullptr);
	ASSERT_NE(b.p.start(), nullptr);
	ASSERT_TRUE(a.p.phydev->is_c45);

	// On 10gbase-r the PHY may move its host side to sgmii for gigabit.
	ASSERT_EQ(connect(pl, a.p.phydev), 0) << log.joined();
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, pl->supported));
	// XAUI is a fixed lane set: validated on it alone, gigabit has no place.
	ASSERT_EQ(connect(px, b.p.phydev), 0);
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, px->supported));

	u16 v = 0, addr = (u16)a.p.phydev->mdio.addr;
	// Distinct values are planted so that each read shows which MMD and register it reached:
	// advertisement at AN 16, link partner at AN 19.
	a.p.model.mmd_reg(MDIO_MMD_AN, 16) = 0x0de1;
	a.p.model.mmd_reg(MDIO_MMD_AN, 19) = 0x45e1;
	a.p.model.mmd_reg(MDIO_MMD_PCS, 0x20) = 0x1234;
	a.p.model.mmd_reg(0, 0x20) = 0x5678;
	// Plain ids use the clause 22 numbering and are translated; register 6 has no counterpart here
	// and is refused. Ids with the clause 45 flag carry the address shifted left by 5 and the MMD
	// in the low bits, so address 1 with MMD 3 gives 0x23 plus the flag, and the register is taken
	// as it stands.
	struct {
		u16 id, reg;
		int ret;
		u16 want;
	} reads[] = {
		{addr, MII_PHYSID1, 0, 0x3131},
		{addr, MII_PHYSID2, 0, 0x0001}, // the lowest MMD, PMA/PMD
		{addr, MII_ADVERTISE, 0, 0x0de1},
		{addr, MII_LPA, 0, 0x45e1},
		{addr, 6, -EINVAL, 0},
		{(u16)(MII_PHY_ID_C45 | addr << 5 | MDIO_MMD_PCS), 0x20, 0, 0x1234},
		{(u16)(MII_PHY_ID_C45 | addr << 5 | 0), 0x20, 0, 0x5678}, // MMD 0 is an MMD
	};
	for (auto &r : reads) {
		v = 0;
		EXPECT_EQ(mii(pl, SIOCGMIIREG, r.id, r.reg, &v), r.ret) << r.reg;
		if (!r.ret)
			EXPECT_EQ(v, r.want) << std::hex << r.id << " " << r.reg;
	}
	// The write takes the same translation as the read, replacing the 0x0de1 planted at AN 16.
	EXPECT_EQ(mii(pl, SIOCSMIIREG, addr, MII_ADVERTISE, nullptr, 0x0101), 0);
	EXPECT_EQ(a.p.model.mmd_value(MDIO_MMD_AN, 16), 0x0101);
}

TEST_F(PhylinkPhy, a_phy_named_by_the_firmware_runs_the_macs_sfp_modes_towards_it)
{
	// An SFP mode from the MAC replaces the PHY's host interfaces; any
	// other keeps them and adds the MAC's SFP modes.
	struct {
		enum phy_interface_t fw;
		std::vector<int> want;
	} cases[] = {
		{PHY_INTERFACE_MODE_SGMII, {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX}},
		{PHY_INTERFACE_MODE_RGMII,
		 {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_10GBASER}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(phy_modes(c.fw));
		single_phy a("plink-fw", 0x0badc0de);
		rec_mac m(plain(), PHYLINK_DEV,
			  {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_RGMII}, CAPS_GIGA);
		struct phylink *pl = create(m, "/mac-phy-handle", c.fw);
		ASSERT_NE(pl, nullptr);
		ASSERT_NE(a.start(), nullptr);
		a.phydev->mdio.dev.fwnode = const_cast<struct fwnode_handle *>(node("/ext-phy"));
		bitmap_zero(a.phydev->host_interfaces, PHY_INTERFACE_MODE_MAX);
		__set_bit(PHY_INTERFACE_MODE_10GBASER, a.phydev->host_interfaces);

		ASSERT_EQ(rtnl_ret([&] { return phylink_fwnode_phy_connect(pl, node("/mac-phy-handle"), 0); }), 0)
			<< log.joined();
		EXPECT_EQ(pl->phydev, a.phydev);
		EXPECT_EQ(a.phydev->interface, c.fw);
		std::vector<int> got;
		for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++)
			if (test_bit(i, a.phydev->host_interfaces))
				got.push_back(i);
		std::sort(c.want.begin(), c.want.end());
		EXPECT_EQ(got, c.want);
		rtnl([&] { phylink_disconnect_phy(pl); });
		a.phydev->mdio.dev.fwnode = nullptr;
	}
}

// A cage driver that does nothing but be there.
struct quiet_cage {
	struct sfp_socket_table table = {};
	quiet_cage()
	{
		table.attach = [](void *) {};
		table.detach = [](void *) {};
		table.start = [](void *) {};
		table.stop = [](void *) {};
		table.set_signal_rate = [](void *, unsigned int) {};
	}
};

TEST_F(PhylinkPhy, an_optical_module_switches_the_port_or_is_refused_without_a_common_interface)
{
	quiet_cage qc;
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-sfp", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	ASSERT_NE(pl->sfp_bus, nullptr);
	struct sfp_bus *bus = nullptr;
	run_as_task([&] { bus = sfp_register_socket(&cage->dev, &qc, &qc.table); });
	ASSERT_EQ(bus, pl->sfp_bus);
	EXPECT_TRUE(test_bit(PHYLINK_OFF_SFP_LINK, &pl->disable_bits)) << "joined with the module's link down";

	struct sfp_eeprom_id sr10 = {};
	sr10.bytes[SFP_CONNECTOR] = 0x07;
	sr10.bytes[SFP_10GE_COMPLIANCE] = SFP_10GE_SR;
	EXPECT_EQ(rtnl_ret([&] { return sfp_module_insert(bus, &sr10, nullptr); }), -EINVAL);
	EXPECT_TRUE(logged("unsupported SFP module: no common interface modes\n"));
	EXPECT_EQ(pl->cfg_state.interface, PHY_INTERFACE_MODE_SGMII);

	struct sfp_eeprom_id sx = {};
	sx.bytes[SFP_CONNECTOR] = 0x07;
	sx.bytes[SFP_ETH_COMPLIANCE] = SFP_ETH_1000BASE_SX;
	sx.bytes[SFP_BR_NOMINAL] = 13;
	EXPECT_EQ(rtnl_ret([&] { return sfp_module_insert(bus, &sx, nullptr); }), 0);
	EXPECT_TRUE(logged("switched to inband/1000base-x link mode\n")) << log.joined();
	EXPECT_EQ(pl->cfg_state.interface, PHY_INTERFACE_MODE_1000BASEX);
	EXPECT_EQ(pl->port_kind, PORT_FIBRE);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_1000baseX_Full, pl->supported));
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, pl->supported));

	rtnl([&] { sfp_link_up(bus); });
	EXPECT_FALSE(test_bit(PHYLINK_OFF_SFP_LINK, &pl->disable_bits));
	run_as_task([&] { sfp_unregister_socket(bus); });
}

// A driver for the module PHYs, gigabit copper.
struct module_c45_driver {
	test_phy_driver t{"module-c45", 0xae025100, 0xffffff00};
	module_c45_driver()
	{
		t.drv.features = phy_gbit_features;
		EXPECT_EQ(phy_driver_register(&t.drv, THIS_MODULE), 0);
	}
	~module_c45_driver() { phy_driver_unregister(&t.drv); }
};

TEST_F(PhylinkPhy, a_module_phy_is_connected_in_band_unless_its_package_id_says_it_reports_alone)
{
	quiet_cage qc;
	module_c45_driver drv;
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-sfp", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	struct sfp_bus *bus = nullptr;
	run_as_task([&] { bus = sfp_register_socket(&cage->dev, &qc, &qc.table); });
	ASSERT_EQ(bus, pl->sfp_bus);

	// A copper module: its PHY is waited for, nothing is reconfigured yet.
	struct sfp_eeprom_id copper = {};
	copper.bytes[SFP_CONNECTOR] = 0x22;
	copper.bytes[SFP_ETH_COMPLIANCE] = SFP_ETH_1000BASE_T;
	EXPECT_EQ(rtnl_ret([&] { return sfp_module_insert(bus, &copper, nullptr); }), 0);
	EXPECT_TRUE(pl->module_may_have_phy);
	EXPECT_FALSE(logged("switched to"));

	// The identifier that counts is the one at package index 1, under 0xfffffff0.
	struct {
		const char *what;
		bool c45;
		u32 id1, id3;
		unsigned int mode;
	} cases[] = {
		{"clause 22 with the id", false, 0xae025150, 0, PHYLINK_MODE_INBAND},
		{"last id under the mask", true, 0xae02515f, 0xae025101, PHYLINK_MODE_PHY},
		{"first id past the mask", true, 0xae025160, 0xae025101, PHYLINK_MODE_INBAND},
		{"the id on another MMD", true, 0xae025101, 0xae025150, PHYLINK_MODE_INBAND},
		{"first id of the mask", true, 0xae025150, 0xae025101, PHYLINK_MODE_PHY},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Bound to its driver on its bus, as a module's PHY is before it is added.
		single_phy p("plink-mod", c.c45 ? 0 : c.id1, 1, c.c45);
		if (c.c45) {
			p.model.c22 = false;
			p.model.c45_package(0x8a, {{1, c.id1}, {3, c.id3}, {7, c.id1}});
		}
		ASSERT_NE(p.start(), nullptr);
		ASSERT_EQ(p.phydev->is_c45, c.c45);
		log.clear();
		ASSERT_EQ(rtnl_ret([&] { return sfp_add_phy(bus, p.phydev); }), 0) << log.joined();
		EXPECT_EQ(pl->phydev, p.phydev);
		EXPECT_EQ(pl->cur_mode, c.mode);
		EXPECT_EQ(pl->cfg_state.interface, PHY_INTERFACE_MODE_SGMII) << "the modes select sgmii";
		EXPECT_EQ(pl->port_kind, PORT_TP);
		// What the PHY may run towards the MAC: the MAC's SFP modes.
		EXPECT_TRUE(test_bit(PHY_INTERFACE_MODE_SGMII, p.phydev->host_interfaces));
		EXPECT_TRUE(test_bit(PHY_INTERFACE_MODE_1000BASEX, p.phydev->host_interfaces));
		EXPECT_FALSE(test_bit(PHY_INTERFACE_MODE_10GBASER, p.phydev->host_interfaces));
		rtnl([&] { sfp_remove_phy(bus); });
		EXPECT_EQ(pl->phydev, nullptr);
		EXPECT_EQ(p.phydev->attached_dev, nullptr);
	}
	EXPECT_TRUE(logged("switched to phy/sgmii link mode\n")) << log.joined();
	run_as_task([&] { sfp_unregister_socket(bus); });
}

} // namespace
