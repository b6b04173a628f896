// Multicast snooping as a bridge without it sees it: no groups, no
// querier, nothing kept per port; every multicast frame is flooded.
#include <zelvo/br_private.h>
#include <net/br_admin.h>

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

// Without snooping state every bridge reads the settings snooping starts
// with, and nothing can be changed.
unsigned long br_multicast_setting(const struct net_bridge *, enum br_mcast_setting which)
{
	switch (which) {
	case BR_MCAST_HASH_MAX:
		return 4096;
	case BR_MCAST_LAST_MEMBER_COUNT:
	case BR_MCAST_STARTUP_QUERY_COUNT:
	case BR_MCAST_IGMP_VERSION:
		return 2;
	case BR_MCAST_LAST_MEMBER_INTERVAL:
		return 100;
	case BR_MCAST_MEMBERSHIP_INTERVAL:
		return 26000;
	case BR_MCAST_QUERIER_INTERVAL:
		return 25500;
	case BR_MCAST_QUERY_INTERVAL:
		return 12500;
	case BR_MCAST_QUERY_RESPONSE_INTERVAL:
		return 1000;
	case BR_MCAST_STARTUP_QUERY_INTERVAL:
		return 3125;
	case BR_MCAST_ROUTER:
	case BR_MCAST_MLD_VERSION:
		return 1;
	case BR_MCAST_QUERIER:
		return 0;
	}
	return 0;
}
int br_multicast_store_setting(struct net_bridge *, enum br_mcast_setting, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_router(struct net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_toggle(struct net_bridge *, unsigned long, struct netlink_ext_ack *) { return -EOPNOTSUPP; }
int br_multicast_set_querier(struct net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_query_intvl(struct net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_startup_query_intvl(struct net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_igmp_version(struct net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_mld_version(struct net_bridge *, unsigned long) { return -EOPNOTSUPP; }
u8 br_multicast_port_router(const struct net_bridge_port *) { return 1; }
int br_multicast_set_port_router(struct net_bridge_port *, unsigned long) { return -EOPNOTSUPP; }

/* ---- least form until snooping lands ---- */
#include <zelvo/errno.h>
#include <zelvo/rtnetlink.h>
// VLANs have no snooping contexts of their own yet: each reads the
// settings a new context starts with, has no router ports, no querier and
// no groups, and refuses values it could not keep.
u8 br_multicast_vlan_router(const struct net_bridge_vlan *) { return 1; }
int br_multicast_set_vlan_router(struct net_bridge_vlan *, u8) { return -EOPNOTSUPP; }
bool br_multicast_toggle_global_vlan(struct net_bridge_vlan *vlan, bool on)
{
	ASSERT_RTNL();
	if (!!(vlan->private_flags & VLPRIV_GLOBAL_MCAST_ENABLED) == on)
		return false;
	vlan->private_flags ^= VLPRIV_GLOBAL_MCAST_ENABLED;
	return true;
}
unsigned long br_multicast_vlan_setting(const struct net_bridge_vlan *v, enum br_mcast_setting which)
{
	return br_multicast_setting(v->owner.br, which);
}
int br_multicast_vlan_store_setting(struct net_bridge_vlan *, enum br_mcast_setting, unsigned long)
{
	return -EOPNOTSUPP;
}
bool br_multicast_vlan_has_rports(const struct net_bridge_vlan *) { return false; }
size_t br_rports_size(const struct net_bridge_vlan *) { return 0; }
int br_rports_fill_info(struct sk_buff *, const struct net_bridge_vlan *) { return 0; }
size_t br_multicast_querier_state_size(void) { return 0; }
int br_multicast_dump_querier_state(struct sk_buff *, const struct net_bridge_vlan *, int) { return 0; }
u32 br_multicast_vlan_ngroups(const struct net_bridge_vlan *) { return 0; }
u32 br_multicast_vlan_max_groups(const struct net_bridge_vlan *) { return 0; }
void br_multicast_vlan_set_max_groups(struct net_bridge_vlan *, u32) {}
