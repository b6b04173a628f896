// Ethernet devices that belong to a driver's device: unregistered and
// freed with the driver's other resources when it detaches.
#include <zelvo/of_net.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>

// Ties the allocation and the registration of an Ethernet device to a driver's device, with one
// devres record for each: releasing one calls free_netdev, releasing the other unregister_netdev.
// devm_alloc_etherdev_mqs has to come first, because devm_register_netdev looks for its record,
// matched by release function and device pointer, and refuses a device without one.
struct net_device_devres {
	struct net_device *ndev;
};

static void devm_free_netdev(struct device *, void *res)
{
	free_netdev(((struct net_device_devres *)res)->ndev);
}

static void devm_unregister_netdev(struct device *, void *res)
{
	unregister_netdev(((struct net_device_devres *)res)->ndev);
}

struct net_device *devm_alloc_etherdev_mqs(struct device *dev, int sizeof_priv, unsigned int txqs,
					   unsigned int rxqs)
{
	struct net_device_devres *dr;
	struct net_device *ndev;

	// The record comes first: if the device allocation then fails, devres_free drops it without
	// running devm_free_netdev, which would read an unset ndev.
	dr = (struct net_device_devres *)devres_alloc(devm_free_netdev, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return nullptr;
	ndev = alloc_etherdev_mqs(sizeof_priv, txqs, rxqs);
	if (!ndev) {
		devres_free(dr);
		return nullptr;
	}
	dr->ndev = ndev;
	devres_add(dev, dr);
	return ndev;
}

static int netdev_devres_match(struct device *, void *res, void *data)
{
	return ((struct net_device_devres *)res)->ndev == data;
}

int devm_register_netdev(struct device *dev, struct net_device *ndev)
{
	struct net_device_devres *dr;
	int ret;

	// A device not allocated managed would be unregistered after its free.
	if (WARN_ON(!devres_find(dev, devm_free_netdev, netdev_devres_match, ndev)))
		return -EINVAL;
	// Allocated before register_netdev, so that running out of memory cannot leave a registered
	// device without a release record.
	dr = (struct net_device_devres *)devres_alloc(devm_unregister_netdev, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	ret = register_netdev(ndev);
	if (ret) {
		devres_free(dr);
		return ret;
	}
	dr->ndev = ndev;
	devres_add(ndev->dev.parent ? ndev->dev.parent : dev, dr);
	return 0;
}
