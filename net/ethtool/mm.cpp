/*
 * The MAC merge layer of the ethtool family: for now the test whether a
 * device has one, which statistics requests for the express or the
 * preemptible MAC need.
 */
#include "netlink.h"

#include <zelvo/errno.h>

bool __ethtool_dev_mm_supported(struct net_device *dev)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_mm_state state = {};

	return ops && ops->get_mm && ops->get_mm(dev, &state) == 0;
}
