// What the ethtool layer shares with the device core: the table of a
// device whose driver brought none.
#include <zelvo/ethtool.h>

const struct ethtool_ops default_ethtool_ops = {};

// No driver here offers virtual hardware clocks yet.
int ethtool_get_phc_vclocks(struct net_device *, int **index)
{
	*index = nullptr;
	return 0;
}
