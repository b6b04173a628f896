// Switch offload of bridge state. No driver offloads FDB entries yet.
#include <zelvo/br_private.h>

void br_switchdev_fdb_notify(struct net_bridge *, const struct net_bridge_fdb_entry *, int) {}
