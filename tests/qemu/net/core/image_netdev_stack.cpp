// Test image: stacked devices on the running system. Two test devices,
// the second the master of the first; the master does not want LRO, so
// the port loses it. The port's carrier changes are batched by the link
// watch: the operational state becomes "up", and "down" one run later,
// each run announced once.
#include <zelvo/init.h>
#include <zelvo/delay.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <uapi/if.h>

static int stack_image_fail;

#define CHECK(cond)                                                                   \
	do {                                                                          \
		if (!(cond)) {                                                        \
			pr_info("netdev-stack: FAILED: %s (line %d)\n", #cond, __LINE__); \
			stack_image_fail++;                                           \
		}                                                                     \
	} while (0)

static struct net_device *stack_image_port;
static int stack_image_changes;

static int stack_image_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;

	(void)nb;
	if (dev == stack_image_port && event == NETDEV_CHANGE)
		stack_image_changes++;
	if (dev == stack_image_port && event == NETDEV_FEAT_CHANGE)
		pr_info("netdev-stack: %s NETDEV_FEAT_CHANGE\n", dev->name);
	return NOTIFY_DONE;
}
static struct notifier_block stack_image_nb = {.notifier_call = stack_image_event};

static void stack_image_setup(struct net_device *dev)
{
	dev->addr_len = 6;
	dev->mtu = 1500;
}

// Waits up to three seconds for the link watch to give the port this state.
static unsigned long wait_operstate(struct net_device *dev, u8 state)
{
	unsigned long start = jiffies;

	while (READ_ONCE(dev->operstate) != state && time_before(jiffies, start + 3 * HZ))
		msleep(10);
	return jiffies - start;
}

static int __init stack_image_init(void)
{
	struct net_device *port = alloc_netdev(0, "port%d", NAME_ENUM, stack_image_setup);
	struct net_device *br = alloc_netdev(0, "br%d", NAME_ENUM, stack_image_setup);
	netdev_features_t lro = NETDEV_FEAT(RX_LRO);

	if (!port || !br) {
		pr_info("netdev-stack: FAILED: allocation\n");
		return 0;
	}
	stack_image_port = port;
	CHECK(register_netdevice_notifier(&stack_image_nb) == 0);
	CHECK(register_netdev(port) == 0);
	CHECK(register_netdev(br) == 0);

	rtnl_lock();
	CHECK(dev_open(port, nullptr) == 0);
	CHECK(dev_open(br, nullptr) == 0);
	port->changeable_features |= lro;
	port->requested_features |= lro;
	__netdev_update_features(port);
	CHECK(port->features & lro);
	CHECK(netdev_master_upper_dev_link(port, br, nullptr, nullptr, nullptr) == 0);
	CHECK(netdev_master_upper_dev_get(port) == br);
	pr_info("netdev-stack: %s master %s, depths %u and %u\n", port->name, br->name, port->upper_depth,
		br->lower_depth);
	br->changeable_features |= lro;
	br->requested_features &= ~lro;
	netdev_update_features(br);
	CHECK(!(port->features & lro));
	pr_info("netdev-stack: rx-lro below %s %s\n", br->name, port->features & lro ? "on" : "off");
	rtnl_unlock();

	// Two changes in a row: one run, one announcement.
	netif_carrier_off(port);
	netif_carrier_on(port);
	wait_operstate(port, OPER_UP);
	pr_info("netdev-stack: %s operstate \"%s\" after %d run\n", port->name, operstate_names[port->operstate],
		stack_image_changes);
	netif_carrier_off(port);
	unsigned long waited = wait_operstate(port, OPER_DOWN);
	pr_info("netdev-stack: %s operstate \"%s\" after %d runs, %s\n", port->name,
		operstate_names[port->operstate], stack_image_changes,
		waited >= HZ / 2 ? "held to the next second" : "at once");
	pr_info("netdev-stack: no /sys/class/net attributes; operstate read from the device\n");

	rtnl_lock();
	netdev_upper_dev_unlink(port, br);
	CHECK(!netdev_has_any_upper_dev(port));
	rtnl_unlock();
	unregister_netdev(br);
	unregister_netdev(port);
	CHECK(unregister_netdevice_notifier(&stack_image_nb) == 0);
	free_netdev(br);
	free_netdev(port);
	if (!stack_image_fail)
		pr_info("netdev-stack: ok\n");
	return 0;
}
late_initcall(stack_image_init);
