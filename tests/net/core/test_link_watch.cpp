// The link watch on the test clock: batching to one run a second, urgent
// stacked devices, the operational states, and queued devices that are
// down, absent or going away.
#include <algorithm>

#include "stack_env.h"
#include <zelvo/bitops.h>
#include <uapi/if.h>

namespace {

int lower_ifindex;
int get_iflink(const struct net_device *) { return lower_ifindex; }
const struct net_device_ops stacked_ops = {.ndo_get_iflink = get_iflink};

class link_watch_test : public stack_test {
protected:
	void SetUp() override
	{
		stack_test::SetUp();
		eth0 = add("eth0");
		rtnl_lock();
		ASSERT_EQ(dev_open(eth0, nullptr), 0);
		rtnl_unlock();
		settle();
		// No rate limit left over from an earlier run.
		ktest_tick(2 * HZ);
		stack_ev.seen.clear();
	}
	void TearDown() override
	{
		settle();
		stack_test::TearDown();
	}
	// Lets the rate limit lapse (the timer wheel may round a second up) and runs what is queued.
	static void settle()
	{
		ktest_tick(2 * HZ);
		ktest_run_work();
	}
	int changes(const char *name)
	{
		return (int)std::count(stack_ev.seen.begin(), stack_ev.seen.end(), std::string("NETDEV_CHANGE ") + name);
	}
	struct net_device *eth0;
};

} // namespace

TEST_F(link_watch_test, changes_within_a_second_make_one_run)
{
	netif_carrier_off(eth0);
	netif_carrier_on(eth0);
	netif_carrier_off(eth0);
	ktest_run_work();
	EXPECT_EQ(eth0->operstate, OPER_DOWN);
	EXPECT_EQ(changes("eth0"), 1);

	// Carrier back on a device whose queues were deactivated is urgent: its traffic waits for it.
	netif_carrier_on(eth0);
	ktest_run_work();
	EXPECT_EQ(eth0->operstate, OPER_UP);
	EXPECT_EQ(changes("eth0"), 2);

	// An ordinary report waits out the second that run started.
	netif_carrier_off(eth0);
	ktest_run_work();
	EXPECT_EQ(eth0->operstate, OPER_UP);
	EXPECT_EQ(changes("eth0"), 2);
	settle();
	EXPECT_EQ(eth0->operstate, OPER_DOWN);
	EXPECT_EQ(changes("eth0"), 3);
}

TEST_F(link_watch_test, a_running_stacked_device_is_urgent_a_stopped_one_never)
{
	struct net_device *vlan = add("vlan0", &stacked_ops);
	lower_ifindex = eth0->ifindex;
	rtnl_lock();
	ASSERT_EQ(dev_open(vlan, nullptr), 0);
	rtnl_unlock();
	settle();

	// Start a second of rate limit with an ordinary run.
	netif_carrier_off(eth0);
	ktest_run_work();
	ASSERT_EQ(eth0->operstate, OPER_DOWN);

	netif_carrier_off(vlan);
	ktest_run_work();
	EXPECT_EQ(vlan->operstate, OPER_LOWERLAYERDOWN) << "urgent: at once, and its lower device has no carrier";

	netif_carrier_on(eth0);
	settle();
	rtnl_lock();
	dev_close(vlan);
	rtnl_unlock();
	netif_carrier_on(vlan);
	ktest_run_work();
	EXPECT_EQ(vlan->operstate, OPER_LOWERLAYERDOWN) << "stopped: waits for the ordinary run";
	netif_carrier_off(vlan);
	settle();
	EXPECT_EQ(vlan->operstate, OPER_DOWN) << "its lower device has carrier";
	EXPECT_EQ(changes("vlan0"), 1) << "a down device gets no announcement";
}

TEST_F(link_watch_test, link_mode_and_the_state_bits)
{
	struct {
		u8 link_mode;
		int bit;
		u8 state;
	} cases[] = {
		{LINK_MODE_DORMANT, -1, OPER_DORMANT},
		{LINK_MODE_TESTING, -1, OPER_TESTING},
		{LINK_MODE_DEFAULT, STATE_DORMANT, OPER_DORMANT},
		{LINK_MODE_DEFAULT, STATE_TESTING, OPER_TESTING},
		{LINK_MODE_DEFAULT, -1, OPER_UP},
	};
	for (auto &c : cases) {
		eth0->link_mode = c.link_mode;
		if (c.bit >= 0)
			set_bit(c.bit, &eth0->state_bits);
		linkwatch_fire_event(eth0);
		settle();
		EXPECT_EQ(eth0->operstate, c.state) << int(c.link_mode) << " " << c.bit;
		if (c.bit >= 0)
			clear_bit(c.bit, &eth0->state_bits);
	}
}

TEST_F(link_watch_test, an_absent_device_stays_queued_until_present)
{
	u8 before = eth0->operstate;

	netif_device_detach(eth0);
	netif_carrier_off(eth0);
	settle();
	EXPECT_EQ(eth0->operstate, before);
	EXPECT_FALSE(list_empty(&eth0->link_watch_link));

	netif_device_attach(eth0);
	settle();
	EXPECT_EQ(eth0->operstate, OPER_DOWN);
	EXPECT_TRUE(list_empty(&eth0->link_watch_link));
}

TEST_F(link_watch_test, flushing_a_queued_device_processes_it_and_drops_the_queues_reference)
{
	int refs = netdev_refcnt_read(eth0);

	netif_carrier_off(eth0);
	netif_carrier_on(eth0);
	netif_carrier_off(eth0);
	EXPECT_EQ(netdev_refcnt_read(eth0), refs + 1);
	rtnl_lock();
	linkwatch_flush_dev(eth0);
	rtnl_unlock();
	EXPECT_EQ(eth0->operstate, OPER_DOWN);
	EXPECT_EQ(netdev_refcnt_read(eth0), refs);
	EXPECT_FALSE(test_bit(STATE_LINKWATCH_PENDING, &eth0->state_bits));
	EXPECT_EQ(changes("eth0"), 1);
}
