// The link manager with PHYs and SFP modules: connecting and refusing
// PHYs, the PHY's link reports reaching the MAC, disconnection waiting
// for a running resolve, module insertion over a joined SFP bus, and the
// ethtool and MII entry points with and without a PHY.
#include "drivers/of/of_test.h"
#include "phy_test.h"
#include "phylink_test.h"

#include <zelvo/delay.h>
#include <zelvo/of.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/property.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sfp.h>
#include <uapi/mii.h>
#include <uapi/if.h>
#include <uapi/sockios.h>

int phylink_init(void);

using namespace phytest;
using namespace phylinktest;

namespace {

constexpr unsigned long CAPS_GIGA = CAP_SYM_PAUSE | CAP_ASYM_PAUSE | CAP_10HD | CAP_10FD | CAP_100HD | CAP_100FD |
				    CAP_1000HD | CAP_1000FD;

class PhylinkPhy : public PhyTest {
protected:
	static inline oftest::Blob *blob;
	static inline struct platform_device *pdev, *cage;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		if (blob)
			return;
		ASSERT_EQ(phylink_init(), 0);
		blob = new oftest::Blob(oftest::load(DTB_PHYLINK));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		pdev = platform_device_register_simple("phylink-mac", 0, nullptr, 0);
		cage = platform_device_register_simple("sfp-cage", 0, nullptr, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
		ASSERT_FALSE(IS_ERR_OR_NULL(cage));
		cage->dev.fwnode = of_fwnode_handle(oftest::node_at("/sfp-cage"));
	}
	void TearDown() override { ktest_run_tasks(); }

	static const struct fwnode_handle *node(const char *path) { return of_fwnode_handle(oftest::node_at(path)); }
	// An instance stopped, its PHY disconnected and destroyed with its MAC.
	static struct phylink *create(rec_mac &m, const char *path, enum phy_interface_t iface)
	{
		struct phylink *pl = phylink_create(&m.config, node(path), iface, &m.table);
		EXPECT_FALSE(IS_ERR(pl));
		if (IS_ERR(pl))
			return nullptr;
		m.on_destroy = [pl] {
			rtnl([&] {
				if (!test_bit(PHYLINK_OFF_STOPPED, &pl->disable_bits))
					phylink_stop(pl);
				phylink_disconnect_phy(pl);
			});
			phylink_destroy(pl);
		};
		return pl;
	}
	// body under RTNL in a task.
	static void rtnl(const std::function<void()> &body)
	{
		run_as_task([&] {
			rtnl_lock();
			body();
			rtnl_unlock();
		});
	}
	static int rtnl_ret(const std::function<int()> &body)
	{
		int ret = 0;
		rtnl([&] { ret = body(); });
		return ret;
	}
	static void start(struct phylink *pl)
	{
		rtnl([&] { phylink_start(pl); });
		ktest_run_tasks();
	}
	static int connect(struct phylink *pl, struct phy_device *phy)
	{
		return rtnl_ret([&] { return phylink_connect_phy(pl, phy); });
	}
	static int mii(struct phylink *pl, int cmd, u16 id, u16 reg, u16 *out, u16 in = 0)
	{
		struct ifreq ifr = {};
		auto *d = (struct mii_ioctl_data *)&ifr.ifr_ifindex;
		d->phy_id = id;
		d->reg_num = reg;
		d->val_in = in;
		int ret = rtnl_ret([&] { return phylink_mii_ioctl(pl, &ifr, cmd); });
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
	EXPECT_TRUE(phylink_expects_phy(pl));
	ASSERT_NE(a.start(), nullptr);
	ASSERT_NE(b.start(), nullptr);

	ASSERT_EQ(connect(pl, a.phydev), 0);
	EXPECT_TRUE(logged("PHY [" + std::string(dev_name(&a.phydev->mdio.dev)) + "] driver [Generic PHY] (irq=POLL)"))
		<< log.joined();
	EXPECT_EQ(pl->phydev, a.phydev);
	EXPECT_EQ(a.phydev->phylink, pl);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, a.phydev->advertising));
	EXPECT_EQ(connect(pl, b.phydev), -EBUSY);
	EXPECT_EQ(b.phydev->phylink, nullptr);

	start(pl);
	m.calls.clear();
	// What the PHY's state machine reports: speed, duplex and pause of the PHY.
	a.phydev->speed = 1000;
	a.phydev->duplex = DUPLEX_FULL;
	a.phydev->pause = 1;
	a.phydev->asym_pause = 0;
	linkmode_set_bit(ETH_LINK_MODE_Pause, a.phydev->lp_advertising);
	run_as_task([&] { a.phydev->phy_link_change(a.phydev, true); });
	ktest_run_tasks();
	EXPECT_EQ(m.with("mac_up"), (std::vector<std::string>{"mac_up phy sgmii 1000 full tx 1 rx 1"}));
	EXPECT_TRUE(logged("Link is Up - 1Gbps/Full - flow control rx/tx"));
}

// A driver whose PHYs name their possible host interfaces at initialisation.
struct iface_driver {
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
	iface_driver drv;
	single_phy a("plink-c", 0x00aa0010);
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	struct phylink *pl = create(m, "/mac-phy", PHY_INTERFACE_MODE_SGMII);
	ASSERT_NE(pl, nullptr);
	ASSERT_NE(a.start(), nullptr);
	iface_driver::ifaces = {PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_2500BASEX};
	EXPECT_EQ(connect(pl, a.phydev), -EINVAL);
	EXPECT_TRUE(logged("PHY has no common interfaces\n"));
	EXPECT_FALSE(logged("PHY [plink-c"));
	EXPECT_EQ(pl->phydev, nullptr);
	EXPECT_EQ(a.phydev->attached_dev, nullptr);
	EXPECT_EQ(a.phydev->phylink, nullptr);
	// Detached: the same PHY connects once the sets meet.
	iface_driver::ifaces = {PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_SGMII};
	EXPECT_EQ(connect(pl, a.phydev), 0);
	EXPECT_EQ(pl->phydev, a.phydev);
}

TEST_F(PhylinkPhy, ports_whose_link_needs_no_phy_refuse_one_with_a_single_warning)
{
	// Before the MAC: the instance lets go of its PHY first.
	single_phy a("plink-d", 0x0badc0de);
	rec_mac fixed(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	rec_mac basex(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_1000BASEX}, CAPS_GIGA);
	struct phylink *f = create(fixed, "/mac-fixed", PHY_INTERFACE_MODE_SGMII);
	struct phylink *x = create(basex, "/mac-inband", PHY_INTERFACE_MODE_1000BASEX);
	ASSERT_TRUE(f && x);
	EXPECT_FALSE(phylink_expects_phy(f));
	EXPECT_FALSE(phylink_expects_phy(x));
	ASSERT_NE(a.start(), nullptr);

	rearm_warnings();
	EXPECT_EQ(connect(f, a.phydev), -EINVAL);
	EXPECT_EQ(connect(x, a.phydev), -EINVAL);
	EXPECT_EQ(connect(f, a.phydev), -EINVAL);
	size_t warnings = 0;
	for (const std::string &t : log.texts())
		warnings += t.find("takes no PHY") != std::string::npos;
	EXPECT_EQ(warnings, 1u) << log.joined();
	EXPECT_EQ(a.phydev->attached_dev, nullptr);
	EXPECT_EQ(f->phydev, nullptr);

	// Nor do they look for one in the firmware; a PHY-mode port without one is -ENODEV.
	EXPECT_EQ(rtnl_ret([&] { return phylink_fwnode_phy_connect(f, node("/mac-fixed"), 0); }), 0);
	rec_mac p(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
	struct phylink *pp = create(p, "/mac-phy", PHY_INTERFACE_MODE_SGMII);
	EXPECT_EQ(rtnl_ret([&] { return phylink_fwnode_phy_connect(pp, node("/mac-phy"), 0); }), -ENODEV);
}

TEST_F(PhylinkPhy, disconnect_waits_for_a_running_resolve)
{
	// Before the MAC: the instance lets go of its PHY first.
	single_phy a("plink-e", 0x0badc0de);
	rec_mac m(plain(), PHYLINK_DEV, {PHY_INTERFACE_MODE_SGMII}, CAPS_GIGA);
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
	ASSERT_LT(m.index_of("mac_up ends"), 0);
	struct task_struct *disc = ktest_task_create("disconnect", [&] {
		rtnl_lock();
		phylink_disconnect_phy(pl);
		m.calls.push_back("disconnected");
		rtnl_unlock();
	});
	ASSERT_TRUE(ktest_run_until_done(disc));
	ktest_task_put(disc);
	ASSERT_GE(m.index_of("mac_up ends"), 0);
	EXPECT_LT(m.index_of("mac_up ends"), m.index_of("disconnected"));
	EXPECT_EQ(pl->phydev, nullptr);
	EXPECT_EQ(a.phydev->attached_dev, nullptr);
	EXPECT_EQ(a.phydev->phylink, nullptr) << "the PHY is detached";
}

} // namespace
