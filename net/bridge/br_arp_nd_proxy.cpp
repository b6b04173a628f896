// Neighbour suppression. No port suppresses yet: the bridge-wide option
// stays clear and a frame passes on unchanged.
#include <zelvo/br_private.h>

void br_arp_proxy_suppress(struct sk_buff *, struct net_bridge *, u16, struct net_bridge_port *) {}
void br_nd_suppress(struct sk_buff *, struct net_bridge *, u16, struct net_bridge_port *, void *) {}
void *br_nd_message(struct sk_buff *, u8 *) { return nullptr; }

void br_neigh_suppress_recompute(struct net_bridge *br)
{
	bool on = false;
	struct net_bridge_port *p;

	list_for_each_entry(p, &br->port_list, list)
		if (p->flags & (BR_NEIGH_SUPPRESS | BR_PORT_NEIGH_VLAN_SUPPRESS))
			on = true;
	br_opt_toggle(br, BR_OPTION_NEIGH_SUPPRESS_ENABLED, on);
}

// Per-VLAN suppression needs VLAN filtering; until then the port flag alone decides.
bool br_neigh_suppress_on(const struct net_bridge_port *p, u16) { return p->flags & BR_NEIGH_SUPPRESS; }
