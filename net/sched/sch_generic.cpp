// A device's queueing disciplines and its carrier. Until traffic control
// is built, devices transmit without a queueing discipline and have none
// to attach, start, stop or release.
#include <zelvo/netdevice.h>
#include <zelvo/atomic.h>
#include <zelvo/bitops.h>
#include <net/qdisc.h>

void dev_init_scheduler(struct net_device *dev) { (void)dev; }

void dev_activate(struct net_device *dev) { (void)dev; }

void dev_deactivate_many(struct list_head *head) { (void)head; }

void dev_deactivate(struct net_device *dev) { (void)dev; }

void dev_shutdown(struct net_device *dev) { (void)dev; }

// Carrier changes are counted and handed to the link watch.
void netif_carrier_on(struct net_device *dev)
{
	if (test_and_clear_bit(STATE_NOCARRIER, &dev->state_bits)) {
		if (dev->reg_state == REG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_up_count);
		linkwatch_fire_event(dev);
	}
}

void netif_carrier_off(struct net_device *dev)
{
	if (!test_and_set_bit(STATE_NOCARRIER, &dev->state_bits)) {
		if (dev->reg_state == REG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_down_count);
		linkwatch_fire_event(dev);
	}
}

// Until disciplines hold packets there is nothing to reset, resize or watch.
struct Qdisc noop_qdisc = {.flags = QF_BUILTIN};

void qdisc_reset(struct Qdisc *qdisc) { (void)qdisc; }

void dev_qdisc_resize_real_tx(struct net_device *dev, unsigned int new_real_tx) { (void)dev, (void)new_real_tx; }

void __netdev_watchdog_up(struct net_device *dev) { (void)dev; }
