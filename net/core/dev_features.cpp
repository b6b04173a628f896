// Feature negotiation. Until drivers' fix-ups and the stacking rules are
// built, the active features are what the driver and registration set.
#include <zelvo/netdevice.h>

int __netdev_update_features(struct net_device *dev)
{
	(void)dev;
	return 0;
}
