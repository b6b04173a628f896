// Bridge link messages. Until the bridge family's link messages exist,
// port changes announce nothing.
#include <zelvo/br_private.h>

void br_link_notify(int, struct net_bridge *, struct net_bridge_port *) {}
