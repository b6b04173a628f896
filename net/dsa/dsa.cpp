// Switch trees. No switch tree is set up yet, so no device is a conduit
// and none has a tagger.
#include <net/dsa.h>

bool dev_is_switch_conduit(const struct net_device *) { return false; }

const struct dsa_device_ops *dev_switch_tagger(const struct net_device *) { return nullptr; }
