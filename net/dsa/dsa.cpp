// Switch trees. No switch tree is set up yet, so no device is a conduit
// and none has a tagger.
#include <net/dsa.h>
#include <net/dsa_stubs.h>

bool dev_is_switch_conduit(const struct net_device *) { return false; }

const struct dsa_device_ops *dev_switch_tagger(const struct net_device *) { return nullptr; }

// Filled in by the switch layer when it is built.
const struct dsa_stubs *dsa_stubs;
