// The "net" class's side of a network device. Until /sys/class/net is
// built, registration only readies the embedded device-model record so
// that its last reference frees the device; nothing is added to sysfs.
#include <zelvo/netdevice.h>
#include <zelvo/device.h>

static void netdev_release(struct device *d)
{
	struct net_device *dev = container_of(d, struct net_device, dev);

	netdev_freemem(dev);
}

// Two references: the registration's, dropped when unregistration ends,
// and the one free_netdev drops.
int netdev_sysfs_register(struct net_device *dev)
{
	device_initialize(&dev->dev);
	dev->dev.release = netdev_release;
	get_device(&dev->dev);
	return 0;
}

void netdev_sysfs_unregister(struct net_device *dev) { (void)dev; }

// Nothing is in sysfs to rename yet.
int netdev_sysfs_rename(struct net_device *dev, const char *name)
{
	(void)dev, (void)name;
	return 0;
}

// No queue objects are in sysfs yet: changing their number cannot fail.
int netdev_tx_queue_kobjects_update(struct net_device *dev, unsigned int old_num, unsigned int new_num)
{
	(void)dev, (void)old_num, (void)new_num;
	return 0;
}

int netdev_rx_queue_kobjects_update(struct net_device *dev, unsigned int old_num, unsigned int new_num)
{
	(void)dev, (void)old_num, (void)new_num;
	return 0;
}
