// Multicast snooping as a bridge without it sees it: no groups, no
// querier, nothing kept per port; every multicast frame is flooded.
#include <zelvo/br_private.h>

void br_multicast_init(struct net_bridge *) {}
int br_multicast_init_stats(struct net_bridge *) { return 0; }
void br_multicast_uninit_stats(struct net_bridge *) {}
void br_multicast_dev_del(struct net_bridge *) {}
int br_mdb_hash_init(struct net_bridge *) { return 0; }
void br_mdb_hash_fini(struct net_bridge *) {}
void br_multicast_open(struct net_bridge *) {}
void br_multicast_stop(struct net_bridge *) {}
void br_multicast_join_snoopers(struct net_bridge *) {}
void br_multicast_leave_snoopers(struct net_bridge *) {}
int br_multicast_add_port(struct net_bridge_port *) { return 0; }
void br_multicast_del_port(struct net_bridge_port *) {}
void br_multicast_disable_port(struct net_bridge_port *) {}
void br_multicast_enable_port(struct net_bridge_port *) {}
int br_multicast_rcv(void **, void **, void *, struct sk_buff *, u16) { return 0; }
struct net_bridge_mdb_entry *br_mdb_entry_skb_get(void *, struct sk_buff *, u16) { return nullptr; }
bool br_multicast_querier_exists(void *, const struct ethhdr *, const struct net_bridge_mdb_entry *) { return false; }
bool br_multicast_is_router(void *, const struct sk_buff *) { return false; }
bool br_mdb_host_joined(const struct net_bridge_mdb_entry *) { return false; }
void br_multicast_count(struct net_bridge *, const struct net_bridge_port *, const struct sk_buff *, u8, bool) {}
// Per-VLAN snooping contexts do not exist yet: the option only records the wish.
int br_multicast_toggle_vlan_snooping(struct net_bridge *br, bool on, struct netlink_ext_ack *)
{
	br_opt_toggle(br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED, on);
	return 0;
}

// No group has members and no port is a router port: a group walk is empty.
void br_mdb_walk_start(struct br_mdb_walk *w, struct net_bridge_mdb_entry *, void *, const struct sk_buff *)
{
	w->pg = nullptr;
	w->rp = nullptr;
	w->filter_include = false;
}
bool br_mdb_walk_next(struct br_mdb_walk *, struct br_mdb_walk_step *) { return false; }
