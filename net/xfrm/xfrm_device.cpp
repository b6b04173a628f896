// IPsec runs in software only: no SA or policy is ever handed to a device.
// What is left of device offload is refusing devices that claim hardware
// ESP, and cleaning up what was bound to such a device when it goes away.
#include <net/xfrm.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdev_features.h>
#include <zelvo/notifier.h>

#define XFRM_DEV_ESP_FEATURES (NETDEV_FEAT(ESP_HW_OFFLOAD) | NETDEV_FEAT(ESP_TX_CSUM_HW_OFFLOAD))

int xfrm_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;

	switch (event) {
	case NETDEV_REGISTER:
	case NETDEV_FEAT_CHANGE:
		// Nothing here could drive the device's ESP engine.
		if (dev->features & XFRM_DEV_ESP_FEATURES)
			return NOTIFY_BAD;
		return NOTIFY_DONE;
	case NETDEV_DOWN:
	case NETDEV_UNREGISTER:
		if (dev->features & NETDEV_FEAT(ESP_HW_OFFLOAD)) {
			// SAs first: a policy's bundles may still hold them.
			xfrm_dev_state_flush(dev_net(dev), dev, true);
			xfrm_dev_policy_flush(dev_net(dev), dev, true);
		}
		return NOTIFY_DONE;
	}
	return NOTIFY_DONE;
}

struct notifier_block xfrm_dev_notifier = {
	.notifier_call = xfrm_dev_event,
	.next = nullptr,
	.priority = 0,
};

void xfrm_dev_init(void)
{
	// Start-up goes on without it: nothing here depends on the result.
	(void)register_netdevice_notifier(&xfrm_dev_notifier);
}
