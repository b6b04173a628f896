// The PHY's ethtool and MII faces on the register model: link settings
// checked before anything changes, applied at once to a stopped PHY; the
// MII register ioctls with their side effects on the PHY's own registers;
// cable tests refused while one runs; PLCA requests checked in order.
#include "phy_test.h"
#include "support/kgenl.h"

#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <uapi/sockios.h>

using namespace phytest;

// Declared here for the fixture below, which calls it once for the whole run.
int ethnl_init(void);

namespace {

// A driver whose operations count their calls and answer from static fields. The lambdas capture
// nothing, so the state is static, and the constructor resets it because a fixture, and with it
// this object, is built anew for each test.
struct ethtool_driver {
	static inline int inits, anegs, tests_started, plca_sets;
	static inline bool test_done;
	static inline struct phy_plca_cfg plca;
	test_phy_driver t{"ethtool-phy", 0x002288a0};

	ethtool_driver()
	{
		t.drv.config_init = [](struct phy_device *) {
			inits++;
			return 0;
		};
		t.drv.config_aneg = [](struct phy_device *) {
			anegs++;
			return 0;
		};
		t.drv.read_status = [](struct phy_device *phydev) {
			// The link is reported down each time, so a started PHY settles in PHY_NOLINK, a fixed
			// point the tests can wait for.
			phydev->link = 0;
			return 0;
		};
		t.drv.cable_test_start = [](struct phy_device *) {
			tests_started++;
			return 0;
		};
		t.drv.cable_test_get_status = [](struct phy_device *, bool *finished) {
			*finished = test_done;
			return 0;
		};
		t.drv.get_plca_cfg = [](struct phy_device *, struct phy_plca_cfg *cfg) {
			*cfg = plca;
			return 0;
		};
		t.drv.set_plca_cfg = [](struct phy_device *, const struct phy_plca_cfg *) {
			// Counts the request but stores nothing, so the configuration that get_plca_cfg
			// reports stays as the test set it.
			plca_sets++;
			return 0;
		};
		inits = anegs = tests_started = plca_sets = 0;
		test_done = false;
		// The third value is the node ID, where 255 means not set, and the fifth the TO timer. A
		// value of -1 would mark an attribute as unsupported.
		plca = {1, 0, 255, 8, 0x20, 0, 0x80};
	}
};

class PhyEthtool : public PhyTest {
protected:
	ethtool_driver ed;
	std::unique_ptr<mdio_sim_bus> sim;
	struct phy_device *phydev = nullptr;
	struct net_device *dev = nullptr;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		// The PHY state machine runs as queued work, which the tests carry out with
		// ktest_run_tasks().
		ktest_workers_boot();
		// Cable-test reports are ethtool netlink messages.
		static bool family;
		kgenl_boot();
		// The netlink family is set up once per process, even if the suite set-up runs again.
		if (!family) {
			family = true;
			ASSERT_EQ(ethnl_init(), 0);
		}
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		ASSERT_EQ(phy_driver_register(&ed.t.drv, THIS_MODULE), 0);
		sim = std::make_unique<mdio_sim_bus>("ethtool-0");
		mdio_phy_model &m = sim->add(3, 0x002288a0);
		m.regs[MII_BMSR] = 0x7949;
		m.regs[MII_ESTATUS] = 0x3000;
		sim->add(7, 0x11112222);
		// Scans address 3 only. The model at address 7 answers on the bus but gets no phy_device,
		// so it can show what a write to a foreign address does.
		sim->bus->phy_mask = ~(1u << 3);
		ASSERT_EQ(mdiobus_register(sim->bus), 0);
		phydev = mdiobus_get_phy(sim->bus, 3);
		ASSERT_NE(phydev, nullptr);
		dev = alloc_etherdev(0);
		ASSERT_NE(dev, nullptr);
		ASSERT_EQ(phy_connect_direct(dev, phydev, [](struct net_device *) {}, PHY_INTERFACE_MODE_GMII), 0);
		// Connecting initialises the PHY, so the counters start from zero after it and the tests
		// count only what they cause.
		ethtool_driver::inits = ethtool_driver::anegs = 0;
	}
	void TearDown() override
	{
		// The order matters: the PHY lets go of the network device first, then the pending event
		// is flushed, and only then is the device freed. The bus goes before the driver its PHY is
		// bound to.
		phy_disconnect(phydev);
		// The device was never registered: its link-watch event goes here.
		rtnl_lock();
		linkwatch_flush_dev(dev);
		rtnl_unlock();
		free_netdev(dev);
		sim.reset();
		phy_driver_unregister(&ed.t.drv);
		ktest_run_tasks();
	}
	// Returns the present settings of the PHY, so a test needs to change only the fields it is
	// about.
	struct ethtool_link_ksettings settings()
	{
		struct ethtool_link_ksettings cmd = {};
		phy_ethtool_ksettings_get(phydev, &cmd);
		return cmd;
	}
	int mii(int cmd, u16 phy_id, u16 reg, u16 val, u16 *out = nullptr)
	{
		struct ifreq ifr = {};
		// The MII request lies over the data area of the ifreq, so the values are written and read
		// back through the same memory.
		auto *data = (struct mii_ioctl_data *)&ifr.ifr_ifindex;
		data->phy_id = phy_id;
		data->reg_num = reg;
		data->val_in = val;
		int ret = phy_mii_ioctl(phydev, &ifr, cmd);
		if (out)
			*out = data->val_out;
		return ret;
	}
};

TEST_F(PhyEthtool, link_settings_are_checked_before_anything_changes)
{
	ASSERT_TRUE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->supported));
	DECLARE_LINK_MODES(before);
	linkmode_copy(before, phydev->advertising);
	const int autoneg = phydev->autoneg;
	struct {
		const char *what;
		std::function<void(struct ethtool_link_ksettings &)> edit;
	} refused[] = {
		{"another address", [](struct ethtool_link_ksettings &c) { c.base.phy_address = 4; }},
		{"autoneg 2", [](struct ethtool_link_ksettings &c) { c.base.autoneg = 2; }},
		{"nothing in common",
		 [](struct ethtool_link_ksettings &c) {
			 linkmode_zero(c.link_modes.advertising);
			 linkmode_set_bit(ETH_LINK_MODE_10000baseT_Full, c.link_modes.advertising);
		 }},
		{"forced 2500",
		 [](struct ethtool_link_ksettings &c) {
			 c.base.autoneg = AUTONEG_DISABLE;
			 c.base.speed = 2500;
		 }},
		{"forced duplex unknown",
		 [](struct ethtool_link_ksettings &c) {
			 c.base.autoneg = AUTONEG_DISABLE;
			 c.base.speed = 100;
			 c.base.duplex = DUPLEX_UNKNOWN;
		 }},
	};
	for (const auto &r : refused) {
		SCOPED_TRACE(r.what);
		// Starts from the present settings with three valid values filled in, so the edit is the
		// only thing that can get the request refused.
		struct ethtool_link_ksettings cmd = settings();
		cmd.base.autoneg = AUTONEG_ENABLE;
		cmd.base.speed = 1000;
		cmd.base.duplex = DUPLEX_FULL;
		r.edit(cmd);
		EXPECT_EQ(phy_ethtool_ksettings_set(phydev, &cmd), -EINVAL);
		EXPECT_TRUE(linkmode_equal(phydev->advertising, before));
		EXPECT_EQ(phydev->autoneg, autoneg);
		// The old values still being there is not enough: negotiation must not have been started
		// either.
		EXPECT_EQ(ethtool_driver::anegs, 0);
	}
}

TEST_F(PhyEthtool, settings_reconfigure_a_stopped_phy_at_once_and_restart_a_started_one)
{
	struct ethtool_link_ksettings cmd = settings();
	// 100/full is within the abilities of the PHY, so forcing it is accepted. The Autoneg bit must
	// leave the advertised modes together with the setting.
	cmd.base.autoneg = AUTONEG_DISABLE;
	cmd.base.speed = 100;
	cmd.base.duplex = DUPLEX_FULL;
	ASSERT_EQ(phy_ethtool_ksettings_set(phydev, &cmd), 0);
	EXPECT_EQ(ethtool_driver::anegs, 1) << "at once";
	EXPECT_EQ(phydev->state, PHY_READY) << "state kept";
	EXPECT_EQ(phydev->speed, 100);
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_Autoneg, phydev->advertising));

	phy_start(phydev);
	ktest_run_tasks();
	ASSERT_EQ(phydev->state, PHY_NOLINK);
	// Starting the PHY has negotiated as well, so the next step is measured from here.
	int anegs = ethtool_driver::anegs;
	cmd.base.autoneg = AUTONEG_ENABLE;
	ASSERT_EQ(phy_ethtool_ksettings_set(phydev, &cmd), 0);
	// Read before the queued work runs: the call itself only sets the state, and the negotiation
	// follows in the machine.
	EXPECT_EQ(phydev->state, PHY_UP);
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_Autoneg, phydev->advertising));
	ktest_run_tasks();
	EXPECT_EQ(ethtool_driver::anegs, anegs + 1) << "through the machine";
	EXPECT_EQ(phydev->state, PHY_NOLINK);
}

TEST_F(PhyEthtool, mii_writes_to_the_phys_own_registers_update_it)
{
	u16 out = 0;
	EXPECT_EQ(mii(SIOCGMIIPHY, 0, MII_PHYSID1, 0, &out), 0);
	// The request named address 0, but this command fills in the PHY's own address, so the upper
	// half of 0x002288a0 comes back.
	EXPECT_EQ(out, 0x0022);

	// A reset at another address only writes.
	EXPECT_EQ(mii(SIOCSMIIREG, 7, MII_BMCR, BMCR_RESET), 0);
	EXPECT_EQ(ethtool_driver::inits, 0);
	// The write did reach the bus; it is only the PHY's own state that it must leave alone.
	EXPECT_TRUE(sim->at(7)->wrote22(MII_BMCR));
	// At the PHY's own address it re-runs the initialisation.
	EXPECT_EQ(mii(SIOCSMIIREG, 3, MII_BMCR, BMCR_RESET), 0);
	EXPECT_EQ(ethtool_driver::inits, 1);
	EXPECT_EQ(ethtool_driver::anegs, 0);

	// Forcing 1000/full through the control register: the PHY's view first, then negotiation.
	EXPECT_EQ(mii(SIOCSMIIREG, 3, MII_BMCR, BMCR_SPEED1000 | BMCR_FULL_DUPLEX), 0);
	// The bits sent lack the auto-negotiation enable, so autoneg becomes 0, and speed and duplex
	// are taken from the two bits that are set.
	EXPECT_EQ(phydev->autoneg, 0);
	EXPECT_EQ(phydev->speed, 1000);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
	EXPECT_EQ(ethtool_driver::anegs, 1);
	// The same at another address changes nothing of the PHY.
	EXPECT_EQ(mii(SIOCSMIIREG, 7, MII_BMCR, BMCR_AN_ENABLE), 0);
	EXPECT_EQ(phydev->autoneg, 0);
	EXPECT_EQ(ethtool_driver::anegs, 1);

	// The advertisement register.
	EXPECT_EQ(mii(SIOCSMIIREG, 3, MII_ADVERTISE, ADV_10_HALF), 0);
	// The register value replaces the 10 and 100 modes as a whole: 10baseT/Half is the only bit
	// sent, so 100baseT/Full has to go.
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_10baseT_Half, phydev->advertising));
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_100baseT_Full, phydev->advertising));
	EXPECT_EQ(ethtool_driver::anegs, 2);
	EXPECT_EQ(mii(SIOCSMIIREG, 3, MII_CTRL1000, 0), 0);
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->advertising));
	// The value is also written to the chip, in addition to the change in the advertised modes.
	EXPECT_EQ(sim->at(3)->writes22(MII_CTRL1000).back(), 0);
}

TEST_F(PhyEthtool, a_failed_mii_read_answers_the_errors_low_bits)
{
	// The bus speaks no clause 45.
	int err = mdiobus_c45_read(sim->bus, 3, 1, 2);
	ASSERT_LT(err, 0);
	u16 out = 0;
	// The address packs port 3 and MMD 1 as 3 << 5 | 1 and the register is 2, the same access as
	// the direct read above. The ioctl itself succeeds, and the error shows up in the 16-bit
	// value: -95, for example, would come out as 0xffa1.
	EXPECT_EQ(mii(0x8948, MII_PHY_ID_C45 | 3 << 5 | 1, 2, 0, &out), 0);
	EXPECT_EQ(out, (u16)err);
	EXPECT_EQ(mii(0x1234, 3, 0, 0), -EOPNOTSUPP);
}

TEST_F(PhyEthtool, a_second_cable_test_is_refused_while_one_runs)
{
	struct netlink_ext_ack extack = {};
	// Connected but not started, the PHY is not in a state that allows a test. The driver must not
	// be asked.
	EXPECT_EQ(phy_start_cable_test(phydev, &extack), -EBUSY);
	EXPECT_STREQ(extack._msg, "PHY not configured. Try setting interface up");

	phy_start(phydev);
	ktest_run_tasks();
	unsigned int drops = phydev->link_down_events;
	// Cleared so that a message checked later comes from the call before it and not from an
	// earlier refusal.
	extack = {};
	ASSERT_EQ(phy_start_cable_test(phydev, &extack), 0);
	EXPECT_EQ(phydev->state, PHY_CABLETEST);
	EXPECT_EQ(phydev->link_down_events, drops + 1) << "the test takes the link down";
	EXPECT_TRUE(test_bit(STATE_TESTING, &dev->state_bits));
	EXPECT_EQ(phy_start_cable_test(phydev, &extack), -EBUSY);
	EXPECT_STREQ(extack._msg, "PHY already performing a test");
	EXPECT_EQ(ethtool_driver::tests_started, 1);

	extack = {};
	// A test is still running, yet the answer is "not supported" and not "busy": the missing
	// driver operation is noticed first.
	EXPECT_EQ(phy_start_cable_test_tdr(phydev, &extack, nullptr), -EOPNOTSUPP);
	EXPECT_STREQ(extack._msg, "PHY driver does not support cable test TDR");

	// Stopping abandons the test.
	phy_stop(phydev);
	EXPECT_EQ(phydev->state, PHY_HALTED);
	EXPECT_FALSE(test_bit(STATE_TESTING, &dev->state_bits));
	// The report message being built for the test must be dropped too, or it would outlive the
	// test it belongs to.
	EXPECT_EQ(phydev->skb, nullptr);
}

TEST_F(PhyEthtool, a_finished_cable_test_clears_the_testing_bit_and_queues_a_link_watch_event)
{
	phy_start(phydev);
	ktest_run_tasks();
	struct netlink_ext_ack extack = {};
	ASSERT_EQ(phy_start_cable_test(phydev, &extack), 0);
	ASSERT_TRUE(test_bit(STATE_TESTING, &dev->state_bits));
	rtnl_lock();
	// Clears the event that is already pending, so the bit checked at the end can only come from
	// the finished test.
	linkwatch_flush_dev(dev);
	rtnl_unlock();
	ASSERT_FALSE(test_bit(STATE_LINKWATCH_PENDING, &dev->state_bits));

	// The driver reports the end of the test the next time it is asked, and triggering the machine
	// makes it ask.
	ethtool_driver::test_done = true;
	phy_trigger_machine(phydev);
	ktest_run_tasks();
	EXPECT_NE(phydev->state, PHY_CABLETEST);
	EXPECT_FALSE(test_bit(STATE_TESTING, &dev->state_bits));
	EXPECT_TRUE(test_bit(STATE_LINKWATCH_PENDING, &dev->state_bits));
	phy_stop(phydev);
}

TEST_F(PhyEthtool, plca_requests_are_checked_in_order)
{
	// In a request -1 means "leave as it is"; in the present configuration it means "not
	// supported". So asking for timer 5 fails in the first row, where the present timer is -1.
	// Enabling with node ID 255 and no new ID fails, while giving ID 4 in the same request passes.
	struct {
		const char *what;
		struct phy_plca_cfg present, request;
		bool multidrop;
		int result;
		const char *message;
	} cases[] = {
		{"unsupported timer asked for", {1, 0, 3, 8, -1, 0, 0}, {-1, -1, -1, -1, 5, -1, -1}, true, -EINVAL,
		 "PHY does not support changing the PLCA 'TO timer' attribute"},
		{"no multidrop mode", {1, 0, 255, 8, 0x20, 0, 0}, {-1, 1, -1, -1, -1, -1, -1}, false, -EOPNOTSUPP,
		 "Point to Multi-Point mode is not enabled"},
		{"node ID not set", {1, 0, 255, 8, 0x20, 0, 0}, {-1, 1, -1, -1, -1, -1, -1}, true, -EINVAL,
		 "PLCA node ID is not set"},
		{"node ID given", {1, 0, 255, 8, 0x20, 0, 0}, {-1, 1, 4, -1, -1, -1, -1}, true, 0, nullptr},
		{"disable needs no node", {1, 1, 255, 8, 0x20, 0, 0}, {-1, 0, -1, -1, -1, -1, -1}, false, 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ethtool_driver::plca = c.present;
		ethtool_driver::plca_sets = 0;
		// Multidrop mode counts as enabled when this bit is advertised, so it is set or cleared
		// for each row.
		linkmode_mod_bit(ETH_LINK_MODE_10baseT1S_P2MP_Half, phydev->advertising, c.multidrop);
		struct netlink_ext_ack extack = {};
		EXPECT_EQ(phy_ethtool_set_plca_cfg(phydev, &c.request, &extack), c.result);
		if (c.message)
			EXPECT_STREQ(extack._msg, c.message);
		// A refused request must not reach the driver, an accepted one exactly once.
		EXPECT_EQ(ethtool_driver::plca_sets, c.result ? 0 : 1);
	}
	linkmode_clear_bit(ETH_LINK_MODE_10baseT1S_P2MP_Half, phydev->advertising);
}

} // namespace
