// What the ethtool layer shares with the device core: the table of a
// device whose driver brought none.
#include <zelvo/ethtool.h>

const struct ethtool_ops default_ethtool_ops = {};
