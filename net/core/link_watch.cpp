// The link watch: carrier, dormant and testing reports from any context
// become operational states later, in process context under RTNL, with
// the queueing disciplines started or stopped and the change announced.
// Ordinary reports are batched to one run a second; urgent ones run at once.
#include <zelvo/netdevice.h>
#include <zelvo/bitops.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/workqueue.h>
#include <uapi/if.h>

#define LINKWATCH_URGENT 0
#define LINKWATCH_BUDGET 100
#define LINKWATCH_URGENT_BUDGET 200

static void linkwatch_work_fn(struct work_struct *work);

static LIST_HEAD(linkwatch_list);
static unsigned long linkwatch_next_event;
static unsigned long linkwatch_flags;
static struct delayed_work linkwatch_work = {
	.work = __WORK_INITIALIZER(linkwatch_work.work, linkwatch_work_fn),
	.timer = {.entry = {}, .expires = 0, .function = delayed_work_timer_fn, .flags = 0},
	.wq = nullptr,
	.cpu = WORK_CPU_UNBOUND,
};

static bool linkwatch_is_urgent(const struct net_device *dev)
{
	if (!test_bit(STATE_RUNNING, &dev->state_bits))
		return false;
	if (dev->ifindex != dev_get_iflink(dev))
		return true;
	if ((dev->flags & IFFLAG_SLAVE) && (dev->priv_flags & PRIV_BONDING))
		return true;
	if (dev->priv_flags & PRIV_TEAM_PORT)
		return true;
	if ((dev->flags & IFFLAG_MASTER) && (dev->priv_flags & PRIV_BONDING))
		return true;
	if (dev->priv_flags & PRIV_TEAM)
		return true;
	if (netif_carrier_ok(dev))
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			if (dev->tx_queues[i].qdisc != dev->tx_queues[i].qdisc_sleeping)
				return true;
	return false;
}

static void linkwatch_schedule(bool urgent)
{
	unsigned long delay = linkwatch_next_event - jiffies;

	if (test_bit(LINKWATCH_URGENT, &linkwatch_flags))
		return;
	if (urgent) {
		if (test_and_set_bit(LINKWATCH_URGENT, &linkwatch_flags))
			return;
		delay = 0;
	}
	// Above one second includes a time already past.
	if (delay > HZ)
		delay = 0;
	if (test_bit(LINKWATCH_URGENT, &linkwatch_flags))
		mod_delayed_work(system_unbound_wq, &linkwatch_work, 0);
	else
		queue_delayed_work(system_unbound_wq, &linkwatch_work, delay);
}

void linkwatch_fire_event(struct net_device *dev)
{
	bool urgent = linkwatch_is_urgent(dev);

	if (!test_and_set_bit(STATE_LINKWATCH_PENDING, &dev->state_bits)) {
		unsigned long flags;

		local_irq_save(flags);
		if (list_empty(&dev->link_watch_link)) {
			list_add_tail(&dev->link_watch_link, &linkwatch_list);
			netdev_ref_hold(dev);
		}
		local_irq_restore(flags);
	} else if (!urgent) {
		return;
	}
	linkwatch_schedule(urgent);
}

static u8 linkwatch_compute_operstate(const struct net_device *dev)
{
	if (test_bit(STATE_TESTING, &dev->state_bits))
		return OPER_TESTING;
	if (!netif_carrier_ok(dev)) {
		int iflink = dev_get_iflink(dev);

		if (dev->reg_state < REG_UNREGISTERING && iflink != dev->ifindex) {
			struct net_device *peer;

			ASSERT_RTNL();
			peer = __dev_get_by_index(dev_net(dev), iflink);
			if (peer && !netif_carrier_ok(peer))
				return OPER_LOWERLAYERDOWN;
		}
		return OPER_DOWN;
	}
	if (test_bit(STATE_DORMANT, &dev->state_bits))
		return OPER_DORMANT;
	if (dev->link_mode == LINK_MODE_DORMANT)
		return OPER_DORMANT;
	if (dev->link_mode == LINK_MODE_TESTING)
		return OPER_TESTING;
	return OPER_UP;
}

static void linkwatch_set_operstate(struct net_device *dev)
{
	u8 state = linkwatch_compute_operstate(dev);

	if (dev->operstate != state)
		WRITE_ONCE(dev->operstate, state);
}

void linkwatch_init_operstate(struct net_device *dev)
{
	if (!netif_carrier_ok(dev) || test_bit(STATE_DORMANT, &dev->state_bits) ||
	    test_bit(STATE_TESTING, &dev->state_bits))
		linkwatch_set_operstate(dev);
}

static void linkwatch_process_dev(struct net_device *dev)
{
	// Reports from here on queue the device again.
	clear_bit(STATE_LINKWATCH_PENDING, &dev->state_bits);
	linkwatch_set_operstate(dev);
	if (dev->flags & IFFLAG_UP) {
		if (netif_carrier_ok(dev))
			dev_activate(dev);
		else
			dev_deactivate(dev);
		netdev_state_change(dev);
	}
	netdev_ref_put(dev);
}

static void linkwatch_process_queue(bool urgent_only)
{
	int budget = urgent_only ? LINKWATCH_URGENT_BUDGET : LINKWATCH_BUDGET;
	LIST_HEAD(wrk);
	unsigned long flags;

	if (!urgent_only)
		linkwatch_next_event = jiffies + HZ;
	else if (time_after(linkwatch_next_event, jiffies + HZ))
		// A wrapped or stale time must not hold ordinary runs back for long.
		linkwatch_next_event = jiffies;
	clear_bit(LINKWATCH_URGENT, &linkwatch_flags);

	local_irq_save(flags);
	list_splice_init(&linkwatch_list, &wrk);
	while (!list_empty(&wrk) && budget > 0) {
		struct net_device *dev = list_first_entry(&wrk, struct net_device, link_watch_link);

		list_del_init(&dev->link_watch_link);
		if (!test_bit(STATE_PRESENT, &dev->state_bits) || (urgent_only && !linkwatch_is_urgent(dev))) {
			list_add_tail(&dev->link_watch_link, &linkwatch_list);
			continue;
		}
		local_irq_restore(flags);
		linkwatch_process_dev(dev);
		local_irq_save(flags);
		budget--;
	}
	// What the budget left goes ahead of what came in meanwhile.
	list_splice_init(&wrk, &linkwatch_list);
	if (!list_empty(&linkwatch_list))
		linkwatch_schedule(false);
	local_irq_restore(flags);
}

static void linkwatch_work_fn(struct work_struct *work)
{
	(void)work;
	rtnl_lock();
	linkwatch_process_queue(time_after(linkwatch_next_event, jiffies));
	rtnl_unlock();
}

void linkwatch_drain(void) { linkwatch_process_queue(false); }

void linkwatch_flush_dev(struct net_device *dev)
{
	unsigned long flags;
	bool queued = false;

	local_irq_save(flags);
	if (!list_empty(&dev->link_watch_link)) {
		list_del_init(&dev->link_watch_link);
		queued = true;
	}
	local_irq_restore(flags);
	if (queued)
		linkwatch_process_dev(dev);
}
