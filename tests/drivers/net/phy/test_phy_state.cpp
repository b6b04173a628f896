// The PHY state machine on the register model: its transitions, the
// once-a-second poll, PHYs whose controller reports the link, loopback,
// the link-down count, the interrupt fall-back, lowering and restoring
// the advertised speed, and the link messages.
#include "phy_test.h"
#include "sim/fake_pic.h"
#include "support/kwarn.h"

#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>

using namespace phytest;

namespace {

// A driver whose status read answers the model's link, or a set error.
struct state_driver {
	// The driver's operations are plain function pointers filled from lambdas that capture
	// nothing, so they can't reach a state_driver object. The counters and preset results are
	// therefore static and shared by the tests of this process.
	static inline int reads, status_result, aneg_configs, notifies, adjusts, config_intr_result;
	test_phy_driver t{"state-phy", 0x00228880};

	state_driver()
	{
		t.drv.read_status = [](struct phy_device *phydev) {
			reads++;
			// The read is counted before the preset error is returned, so a failing poll still
			// shows in reads. The -ENODEV and -EIO steps depend on that to tell a poll that failed
			// from a poll that did not run.
			if (status_result)
				return status_result;
			phydev->link = mdio_sim_bus::of(phydev->mdio.bus)->at(phydev->mdio.addr)->link();
			phydev->speed = 1000;
			phydev->duplex = DUPLEX_FULL;
			return 0;
		};
		t.drv.config_aneg = [](struct phy_device *) {
			aneg_configs++;
			return 0;
		};
		t.drv.link_change_notify = [](struct phy_device *phydev) {
			notifies++;
		};
		// The statics outlive the object, so a new fixture has to clear what the last test left,
		// above all a preset status_result, which would make the first status read fail.
		reads = status_result = aneg_configs = notifies = adjusts = config_intr_result = 0;
	}
};

class PhyState : public PhyTest {
protected:
	state_driver sd;
	std::unique_ptr<single_phy> p;
	struct phy_device *phydev = nullptr;
	struct net_device *dev = nullptr;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		// The state work runs on the system's workers.
		ktest_workers_boot();
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		ASSERT_EQ(phy_driver_register(&sd.t.drv, THIS_MODULE), 0);
		p = std::make_unique<single_phy>("state-0", 0x00228880);
		phydev = p->start();
		ASSERT_NE(phydev, nullptr);
		dev = alloc_etherdev(0);
		ASSERT_NE(dev, nullptr);
	}
	// The order matters: the PHY is detached while its driver and net device still exist, then the
	// net device goes, then the PHY and its bus, and the driver is unregistered last. A test that
	// has already disconnected leaves attached_dev null and skips the first step.
	void TearDown() override
	{
		if (phydev->attached_dev)
			phy_disconnect(phydev);
		// The device was never registered: a link-watch event it has goes here.
		rtnl_lock();
		linkwatch_flush_dev(dev);
		rtnl_unlock();
		free_netdev(dev);
		p.reset();
		phy_driver_unregister(&sd.t.drv);
		ktest_run_tasks();
	}
	void connect()
	{
		// The link handler counts its calls in adjusts, which is how the tests see how often the
		// state machine reported a change to the net device's user.
		ASSERT_EQ(phy_connect_direct(dev, phydev, [](struct net_device *) { state_driver::adjusts++; },
					     PHY_INTERFACE_MODE_GMII),
			  0);
		ASSERT_EQ(phydev->state, PHY_READY);
	}
	// Lets ticks pass and runs whatever work fell due.
	static void pass(unsigned long ticks)
	{
		ktest_tick(ticks);
		ktest_run_tasks();
	}
	// One poll period: the timer wheel may round a 100-tick timer up by a few ticks.
	static void next_poll() { pass(PHY_STATE_TIME + 12); }
	std::string state() const { return phy_state_to_str(phydev->state); }
};

TEST_F(PhyState, transitions_follow_the_link_and_errors)
{
	ktest_expect_warning("drivers/net/phy/phy.cpp:");
	connect();
	// The model's link is set before the start because the first run of the machine reads it: down
	// gives NOLINK, up gives RUNNING.
	p->model.set_link(false);
	phy_start(phydev);
	// phy_start() itself only moves the state to UP and queues the work. Negotiation and the first
	// status read happen when the tasks run.
	EXPECT_EQ(state(), "UP");
	ktest_run_tasks();
	EXPECT_EQ(sd.aneg_configs, 1);
	EXPECT_EQ(state(), "NOLINK");
	EXPECT_FALSE(netif_carrier_ok(dev));

	p->model.set_link(true);
	next_poll();
	EXPECT_EQ(state(), "RUNNING");
	EXPECT_TRUE(netif_carrier_ok(dev));
	p->model.set_link(false);
	next_poll();
	EXPECT_EQ(state(), "NOLINK");
	// The first step from UP to NOLINK is reported too, although the link had not been up before,
	// so down, up, down makes three.
	EXPECT_EQ(sd.adjusts, 3) << "once per change";
	EXPECT_EQ(sd.notifies, 3) << "UP to NOLINK, to RUNNING, to NOLINK";

	// A removed device ends the run: no warning, no state change, nothing rescheduled.
	sd.status_result = -ENODEV;
	// The count is taken before the failing poll: one more read proves that the poll ran, and no
	// further read over three periods proves that it did not arm the next.
	int reads = sd.reads;
	next_poll();
	EXPECT_EQ(sd.reads, reads + 1);
	EXPECT_EQ(state(), "NOLINK");
	EXPECT_FALSE(logged("returned:"));
	pass(3 * PHY_STATE_TIME);
	EXPECT_EQ(sd.reads, reads + 1) << "not re-armed";

	// Another error: warned, and the PHY goes to ERROR.
	sd.status_result = -EIO;
	// After -ENODEV no run is pending, so waiting would do nothing. The machine has to be
	// triggered by hand to meet the next error.
	phy_trigger_machine(phydev);
	ktest_run_tasks();
	EXPECT_TRUE(logged(": returned: -5\n")) << log.joined();
	EXPECT_EQ(state(), "ERROR");
	int after = sd.reads;
	pass(3 * PHY_STATE_TIME);
	EXPECT_EQ(sd.reads, after) << "ERROR schedules nothing itself";

	// Stop from ERROR halts without a warning; start again from HALTED.
	log.clear();
	phy_stop(phydev);
	EXPECT_EQ(state(), "HALTED");
	EXPECT_FALSE(logged("called from state"));
	// The error is cleared before the restart, since the first run reads the status again and
	// would otherwise go straight back to ERROR.
	sd.status_result = 0;
	p->model.set_link(true);
	phy_start(phydev);
	ktest_run_tasks();
	EXPECT_EQ(state(), "RUNNING");
	log.clear();
	// Starting a PHY that already runs warns and leaves the state alone.
	phy_start(phydev);
	EXPECT_TRUE(logged("called from state RUNNING\n")) << log.joined();
	EXPECT_EQ(state(), "RUNNING");
}

TEST_F(PhyState, stop_from_down_halts_without_a_warning_and_from_halted_warns)
{
	ktest_expect_warning("drivers/net/phy/phy.cpp:");
	connect();
	// connect() leaves the PHY in READY, so the DOWN state is written directly. The first stop
	// then halts it, and the second finds it HALTED and warns.
	phydev->state = PHY_DOWN;
	phy_stop(phydev);
	EXPECT_EQ(state(), "HALTED");
	EXPECT_FALSE(logged("called from state"));
	phy_stop(phydev);
	EXPECT_TRUE(logged("called from state HALTED\n"));
}

TEST_F(PhyState, a_polled_phy_is_read_every_100_ticks_and_a_mac_reported_one_never)
{
	connect();
	p->model.set_link(true);
	phy_start(phydev);
	ktest_run_tasks();
	int reads = sd.reads;
	// The period is bracketed: after 99 ticks no read may have come, and 13 more make 112, by when
	// the rounded timer must have fired.
	pass(PHY_STATE_TIME - 1);
	EXPECT_EQ(sd.reads, reads);
	pass(13);
	EXPECT_EQ(sd.reads, reads + 1);
	next_poll();
	EXPECT_EQ(sd.reads, reads + 2);
	// A run asked for meanwhile moves the pending one: the next poll is a period after it.
	pass(50);
	// The trigger comes about 50 ticks into a period. If the old timer had stayed, it would fire
	// within the following 99 ticks. No read in that time shows that there is one pending run and
	// that it was moved.
	phy_trigger_machine(phydev);
	ktest_run_tasks();
	EXPECT_EQ(sd.reads, reads + 3);
	pass(PHY_STATE_TIME - 1);
	EXPECT_EQ(sd.reads, reads + 3);
	pass(13);
	EXPECT_EQ(sd.reads, reads + 4);
	// The PHY is stopped before irq changes, so no poll armed under the old setting is left to
	// disturb the count taken after the restart.
	phy_stop(phydev);

	phydev->irq = PHY_MAC_INTERRUPT;
	phy_start(phydev);
	ktest_run_tasks();
	reads = sd.reads;
	pass(5 * PHY_STATE_TIME);
	EXPECT_EQ(sd.reads, reads) << "never polled";
	p->model.set_link(false);
	// Without polling, the dropped link stays unnoticed until the MAC's driver reports it. The
	// call queues one run, and that run reads the status once.
	phy_mac_interrupt(phydev);
	ktest_run_tasks();
	EXPECT_EQ(sd.reads, reads + 1);
	EXPECT_EQ(state(), "NOLINK");
	phydev->irq = PHY_POLL;
}

TEST_F(PhyState, loopback_skips_the_status_read_and_keeps_the_state)
{
	connect();
	p->model.set_link(true);
	phy_start(phydev);
	ktest_run_tasks();
	ASSERT_EQ(state(), "RUNNING");
	// The model's link is dropped while loopback is on, so a status read would change both the
	// count and the state. Neither moves for two periods.
	phydev->loopback_enabled = 1;
	p->model.set_link(false);
	int reads = sd.reads;
	pass(2 * PHY_STATE_TIME);
	EXPECT_EQ(sd.reads, reads);
	EXPECT_EQ(state(), "RUNNING");
	phydev->loopback_enabled = 0;
	// Nothing triggers the machine here, so reaching NOLINK shows that the poll kept re-arming
	// itself during loopback and merely skipped the read.
	next_poll();
	EXPECT_EQ(state(), "NOLINK");
}

TEST_F(PhyState, each_link_drop_counts_once_and_stop_reports_the_last)
{
	connect();
	p->model.set_link(true);
	phy_start(phydev);
	ktest_run_tasks();
	p->model.set_link(false);
	next_poll();
	p->model.set_link(true);
	next_poll();
	EXPECT_EQ(phydev->link_down_events, 1u);
	ASSERT_TRUE(netif_carrier_ok(dev));
	// No tasks run between the stop and the checks below, so the count, the carrier and the link
	// field must be updated inside phy_stop(). The link was up, so the stop counts as a second
	// drop after the one that was polled.
	phy_stop(phydev);
	EXPECT_EQ(phydev->link_down_events, 2u);
	EXPECT_FALSE(netif_carrier_ok(dev)) << "reported down at once";
	EXPECT_EQ(phydev->link, 0);
	int reads = sd.reads;
	pass(3 * PHY_STATE_TIME);
	EXPECT_EQ(sd.reads, reads) << "halted: nothing scheduled";
}

TEST_F(PhyState, an_interrupt_that_cannot_be_enabled_falls_back_to_polling)
{
	fake_pic pic(0xf0310000, 8);
	sd.t.drv.config_intr = [](struct phy_device *phydev) {
		// Only enabling fails. With interrupts cleared the operation returns 0, so the steps that
		// switch the interrupt off still succeed.
		return phydev->interrupts ? state_driver::config_intr_result : 0;
	};
	sd.t.drv.handle_interrupt = [](struct phy_device *) { return (irqreturn_t)IRQ_RET_HANDLED; };
	state_driver::config_intr_result = -EIO;
	// The mapping gives the PHY a real interrupt number, so the connect tries to enable it and
	// then has to replace it with PHY_POLL.
	phydev->irq = (int)irq_create_mapping(pic.domain, 3);
	connect();
	EXPECT_TRUE(logged("Can't enable interrupt, falling back to polling\n")) << log.joined();
	EXPECT_EQ(phydev->irq, PHY_POLL);
	phy_start(phydev);
	ktest_run_tasks();
	int reads = sd.reads;
	next_poll();
	EXPECT_EQ(sd.reads, reads + 1) << "polled";
	// The interrupt controller is a local and is gone before TearDown runs, so the PHY is
	// disconnected while it still exists.
	phy_disconnect(phydev);
	sd.t.drv.config_intr = nullptr;
	sd.t.drv.handle_interrupt = nullptr;
}

TEST_F(PhyState, speed_down_and_up)
{
	connect();
	phydev->autoneg = 0;
	EXPECT_EQ(phy_speed_down(phydev, false), 0) << "nothing to lower without negotiation";
	EXPECT_EQ(sd.aneg_configs, 0);
	phydev->autoneg = 1;
	linkmode_zero(phydev->advertising);
	// The set mixes a half-duplex mode, two full-duplex speeds and two bits that are not speeds,
	// so the comparison after speed-up shows that each kind is restored.
	for (int m : {ETH_LINK_MODE_10baseT_Half, ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_1000baseT_Full,
		      ETH_LINK_MODE_Autoneg, ETH_LINK_MODE_Pause})
		linkmode_set_bit(m, phydev->advertising);
	DECLARE_LINK_MODES(before);
	linkmode_copy(before, phydev->advertising);

	// Nothing full-duplex in common: refused, untouched.
	linkmode_zero(phydev->lp_advertising);
	linkmode_set_bit(ETH_LINK_MODE_10baseT_Half, phydev->lp_advertising);
	EXPECT_EQ(phy_speed_down(phydev, false), -EINVAL);
	EXPECT_TRUE(linkmode_equal(phydev->advertising, before));

	// With 100 and 1000 full now in common, the slowest full-duplex speed is 100. 1000 full is
	// dropped from the advertisement, 100 full stays, and one negotiation is configured.
	linkmode_set_bit(ETH_LINK_MODE_100baseT_Full, phydev->lp_advertising);
	linkmode_set_bit(ETH_LINK_MODE_1000baseT_Full, phydev->lp_advertising);
	int configs = sd.aneg_configs;
	EXPECT_EQ(phy_speed_down(phydev, false), 0);
	EXPECT_EQ(sd.aneg_configs, configs + 1);
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->advertising));
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_100baseT_Full, phydev->advertising));
	EXPECT_EQ(phy_speed_up(phydev), 0);
	EXPECT_TRUE(linkmode_equal(phydev->advertising, before)) << "bit for bit";
	// adv_old holds the advertisement saved by speed-down. It must be empty after the restore, or
	// a later speed-up would have something to put back.
	EXPECT_TRUE(linkmode_empty(phydev->adv_old));

	// Waiting for a negotiation that never completes: 100 polls, then -110.
	static int polls;
	polls = 0;
	sd.t.drv.aneg_done = [](struct phy_device *) {
		polls++;
		return 0;
	};
	int ret = 0;
	long long us = elapsed_us([&] { ret = phy_speed_down(phydev, true); });
	EXPECT_EQ(ret, -ETIMEDOUT);
	EXPECT_EQ(polls, 100);
	// 100 polls at 100000 microseconds each make at least 10 seconds, so the wait sleeps about a
	// tenth of a second per poll instead of spinning.
	EXPECT_GE(us, 100 * 100000LL);
	// The timeout does not undo the lowering, so the saved advertisement is still there and
	// speed-up restores it.
	EXPECT_EQ(phy_speed_up(phydev), 0);
	sd.t.drv.aneg_done = nullptr;
}

TEST_F(PhyState, the_link_messages)
{
	connect();
	struct {
		// pause and asym_pause are what the partner offers, while adv_pause and adv_asym are the
		// local side. In the third row both local bits meet a partner with asymmetric pause alone,
		// which leaves receive only. The last row has the bits for rx/tx but no negotiation, so it
		// prints off.
		int link, speed, duplex, autoneg, pause, asym_pause, downshifted;
		bool adv_pause, adv_asym;
		const char *line;
	} cases[] = {
		{0, 1000, DUPLEX_FULL, 1, 1, 0, 0, true, false, "Link is Down\n"},
		{1, 1000, DUPLEX_FULL, 1, 1, 0, 0, true, false, "Link is Up - 1Gbps/Full - flow control rx/tx\n"},
		{1, 100, DUPLEX_HALF, 1, 0, 1, 0, true, true, "Link is Up - 100Mbps/Half - flow control rx\n"},
		{1, 100, DUPLEX_FULL, 1, 1, 1, 0, false, true, "Link is Up - 100Mbps/Full - flow control tx\n"},
		{1, 100, DUPLEX_FULL, 1, 0, 0, 1, true, true,
		 "Link is Up - 100Mbps/Full (downshifted) - flow control off\n"},
		{1, 1000, DUPLEX_FULL, 0, 1, 1, 0, true, true, "Link is Up - 1Gbps/Full - flow control off\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		log.clear();
		phydev->link = c.link;
		phydev->speed = c.speed;
		phydev->duplex = c.duplex;
		phydev->autoneg = c.autoneg;
		phydev->pause = c.pause;
		phydev->asym_pause = c.asym_pause;
		phydev->downshifted_rate = c.downshifted;
		linkmode_mod_bit(ETH_LINK_MODE_Pause, phydev->advertising, c.adv_pause);
		linkmode_mod_bit(ETH_LINK_MODE_Asym_Pause, phydev->advertising, c.adv_asym);
		phy_print_status(phydev);
		EXPECT_TRUE(logged(c.line)) << log.joined();
	}
	// The loop wrote the fields without any link change behind them. They go back to a link that
	// is down before TearDown disconnects the PHY.
	phydev->link = 0;
	phydev->autoneg = 1;
	phydev->downshifted_rate = 0;
}

} // namespace
