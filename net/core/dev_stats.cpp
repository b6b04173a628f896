// Device statistics. No device enables offload statistics yet, so there
// is nothing to disable.
#include <zelvo/netdevice.h>

void netdev_offload_xstats_disable(struct net_device *dev, int type) { (void)dev, (void)type; }
