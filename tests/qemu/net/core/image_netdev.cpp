// Test image: network device records on the running system. A platform
// driver bound to a platform device allocates "eth%d" with four queues
// each way under it, and a second device below it; the upper device's
// receive-mode callback syncs its multicast list into the lower one, as
// stacked devices do. Messages about the upper device carry the parent's
// driver and name; registered, the upper device logs as eth0, and a
// notifier says each event of it as it opens, is renamed, closes and is
// unregistered. While it is registered a usr/ program lists /sys/class/net
// and the device's uevent variables, then does the same in a network
// namespace of its own, where the device is not. Both devices are freed.
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/bitops.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(net_class_list);

struct netdev_image_priv {
	struct net_device *lower;
	int rx_mode_calls;
};

static int netdev_image_fail;

#define CHECK(cond)                                                          \
	do {                                                                 \
		if (!(cond)) {                                               \
			pr_info("netdev: FAILED: %s (line %d)\n", #cond, __LINE__); \
			netdev_image_fail++;                                 \
		}                                                            \
	} while (0)

// The upper device hands its multicast list down; its lock is held, bottom halves off.
static void upper_set_rx_mode(struct net_device *dev)
{
	struct netdev_image_priv *priv = (struct netdev_image_priv *)netdev_priv(dev);

	priv->rx_mode_calls++;
	if (priv->lower)
		CHECK(dev_mc_sync(priv->lower, dev) == 0);
}

static void lower_set_rx_mode(struct net_device *dev)
{
	struct netdev_image_priv *priv = (struct netdev_image_priv *)netdev_priv(dev);

	priv->rx_mode_calls++;
}

static const struct net_device_ops upper_ops = {.ndo_set_rx_mode = upper_set_rx_mode};
static const struct net_device_ops lower_ops = {.ndo_set_rx_mode = lower_set_rx_mode};

static void ether_setup_upper(struct net_device *dev)
{
	dev->addr_len = 6;
	dev->device_ops = &upper_ops;
}

static void ether_setup_lower(struct net_device *dev)
{
	dev->addr_len = 6;
	dev->device_ops = &lower_ops;
}

static struct net_device *netdev_image_watched;
static int netdev_image_events;

// Says each event of the watched device.
static int netdev_image_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;

	if (dev == netdev_image_watched) {
		pr_info("netdev-register: %s %s\n", netdev_cmd_to_name(event), dev->name);
		netdev_image_events++;
	}
	return NOTIFY_DONE;
}

static struct notifier_block netdev_image_nb = {.notifier_call = netdev_image_event};

static void netdev_image_up(struct net_device *dev)
{
	set_bit(STATE_PRESENT, &dev->state_bits);
	dev->flags |= IFFLAG_UP;
}

// The device model shows the registered device; a new namespace does not.
static void netdev_image_list_class(void)
{
	static const char *const argv[] = {"/bin/net_class_list", "unshare", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"net_class_list", IMAGE_USER_PROG_BYTES(net_class_list), argv,
						    envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("netdev: class listing %d, status %d\n", err, status);
	CHECK(err == 0 && status == 0);
}

static void netdev_image_run(struct platform_device *pdev)
{
	static const u8 groups[3][6] = {
		{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},
		{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb},
		{0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
	};
	static const u8 mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

	struct net_device *upper =
		alloc_netdev_mqs(sizeof(struct netdev_image_priv), "eth%d", NAME_ENUM, ether_setup_upper, 4, 4);
	struct net_device *lower = alloc_netdev(sizeof(struct netdev_image_priv), "low0", NAME_USER, ether_setup_lower);
	if (!upper || !lower) {
		pr_info("netdev: FAILED to allocate\n");
		return;
	}
	upper->dev.parent = &pdev->dev;
	CHECK(((unsigned long)upper & 31) == 0 && ((unsigned long)netdev_priv(upper) & 31) == 0);
	CHECK(upper->num_tx_queues == 4 && upper->num_rx_queues == 4 && upper->tx_queue_len == 1000);
	for (u32 i = 0; i < 4; i++)
		CHECK(xdp_rxq_info_is_reg(&upper->rx_queues[i].xdp_rxq) && upper->tx_queues[i].dev == upper);
	netdev_info(upper, "allocated with %u transmit and %u receive queues\n", upper->num_tx_queues,
		    upper->num_rx_queues);
	dev_addr_set(upper, mac);
	netdev_info(upper, "address %pM\n", upper->dev_addr);
	// Registered, it has a name and an index of its own.
	netdev_image_watched = upper;
	CHECK(register_netdevice_notifier(&netdev_image_nb) == 0);
	CHECK(register_netdev(upper) == 0);
	netdev_info(upper, "registered with index %d\n", upper->ifindex);
	netdev_image_list_class();

	struct netdev_image_priv *up = (struct netdev_image_priv *)netdev_priv(upper);
	struct netdev_image_priv *low = (struct netdev_image_priv *)netdev_priv(lower);
	up->lower = lower;
	netdev_image_up(lower);
	rtnl_lock();
	CHECK(dev_open(upper, nullptr) == 0);
	rtnl_unlock();
	for (auto &g : groups)
		CHECK(dev_mc_add(upper, g) == 0);
	CHECK(dev_mc_add(upper, groups[0]) == 0);
	pr_info("netdev: upper has %d multicast addresses, lower %d after %d syncs\n", netdev_mc_count(upper),
		netdev_mc_count(lower), up->rx_mode_calls);
	CHECK(netdev_mc_count(lower) == 3 && low->rx_mode_calls == 5);

	// The last user of one group leaves: the next sync takes it out below too.
	CHECK(dev_mc_del(upper, groups[1]) == 0);
	struct netdev_hw_addr *ha;
	int listed = 0;
	netdev_for_each_mc_addr(ha, lower) {
		netdev_info(lower, "multicast %pM\n", ha->addr);
		listed++;
	}
	CHECK(listed == 2 && netdev_mc_count(upper) == 2);

	rtnl_lock();
	CHECK(dev_change_name(upper, "wan0") == 0);
	dev_close(upper);
	rtnl_unlock();

	dev_mc_unsync(lower, upper);
	CHECK(netdev_mc_count(lower) == 0);
	dev_mc_flush(upper);
	unregister_netdev(upper);
	CHECK(upper->reg_state == REG_UNREGISTERED);
	CHECK(unregister_netdevice_notifier(&netdev_image_nb) == 0);
	pr_info("netdev-register: %s\n", netdev_image_events == 9 && !netdev_image_fail ? "ok" : "FAILED");
	free_netdev(lower);
	free_netdev(upper);
	pr_info("netdev: %s\n", netdev_image_fail ? "FAILED" : "ok");
}

static int netdev_image_probe(struct platform_device *pdev) { return 0; }

static struct platform_driver netdev_image_driver = {
	.probe = netdev_image_probe,
	.driver = {.name = "netdrv"},
};

static int netdev_image_init(void)
{
	if (platform_driver_register(&netdev_image_driver)) {
		pr_info("netdev: FAILED to register the driver\n");
		return 0;
	}
	struct platform_device *pdev = platform_device_register_simple("netdrv", 0, nullptr, 0);
	if (IS_ERR(pdev) || !pdev->dev.driver) {
		pr_info("netdev: FAILED to bind the device\n");
		return 0;
	}
	netdev_image_run(pdev);
	platform_device_unregister(pdev);
	platform_driver_unregister(&netdev_image_driver);
	return 0;
}
late_initcall(netdev_image_init);
