// VLAN filtering as a bridge with filtering off sees it: no VLAN groups,
// every frame admitted untagged (VLAN 0), flow-offload paths unchanged.
#include <zelvo/br_private.h>
#include <net/br_admin.h>

int br_vlan_bridge_init(struct net_bridge *br)
{
	br->vlan_proto = htons(0x8100);
	br->default_pvid = 1;
	return 0;
}
void br_vlan_bridge_flush(struct net_bridge *) {}
int br_vlan_port_init(struct net_bridge_port *, struct netlink_ext_ack *) { return 0; }
void br_vlan_port_flush(struct net_bridge_port *) {}

bool br_vlan_ingress_check(const struct net_bridge *, struct net_bridge_vlan_group *, struct sk_buff *, u16 *vid,
			   u8 *, void **vlan)
{
	*vid = 0;
	*vlan = nullptr;
	return true;
}

int br_vlan_path_pvid(const struct net_bridge *, struct net_device_path_ctx *, struct net_device_path *path)
{
	br_path(path)->vlan_mode = BR_PATH_VLAN_KEEP;
	br_path(path)->vlan_id = 0;
	return 0;
}

int br_vlan_path_mode(const struct net_bridge *, const struct net_bridge_port *, struct net_device_path *)
{
	return 0;
}

bool br_vlan_port_has_vid(const struct net_bridge_port *, u16) { return false; }
bool br_vlan_bridge_vid_usable(const struct net_bridge *, u16) { return false; }

// Without filtering every frame leaves untagged as it came and every source may be learned on VLAN 0.
bool br_vlan_egress_allowed(const struct net_bridge_vlan_group *, const struct sk_buff *) { return true; }
struct sk_buff *br_vlan_egress_apply(const struct net_bridge *, struct net_bridge_vlan_group *, struct sk_buff *skb)
{
	return skb;
}
bool br_vlan_learn_allowed(const struct net_bridge *, struct net_bridge_vlan_group *, const struct sk_buff *,
			   u16 *vid)
{
	*vid = 0;
	return true;
}
int br_vlan_on_bridge_event(struct net_device *, unsigned long, void *) { return 0; }
void br_vlan_on_port_event(struct net_bridge_port *, unsigned long) {}
bool br_vlan_any_port_has_vlans(const struct net_bridge *) { return false; }
// No tunnel mapping exists: the frame keeps its tunnel id.
void br_vlan_tunnel_ingress(const struct net_bridge_port *, struct sk_buff *) {}

// Filtering cannot be switched on and the protocol, default VLAN and
// statistics cannot change until VLAN groups exist.
int br_vlan_filtering_set(struct net_bridge *, unsigned long, struct netlink_ext_ack *) { return -EOPNOTSUPP; }
int br_vlan_proto_store(struct net_bridge *, unsigned long, struct netlink_ext_ack *) { return -EOPNOTSUPP; }
int br_vlan_default_pvid_store(struct net_bridge *, unsigned long, struct netlink_ext_ack *) { return -EOPNOTSUPP; }
int br_vlan_stats_set(struct net_bridge *, unsigned long, struct netlink_ext_ack *) { return -EOPNOTSUPP; }
int br_vlan_stats_per_port_set(struct net_bridge *, unsigned long, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

// A provider bridge (filtering with a protocol other than 802.1Q) always
// forwards the customer link-local groups except its own group address.
void br_vlan_update_fwd_mask(struct net_bridge *br)
{
	if (!br_opt_get(br, BR_OPTION_VLAN_ENABLED) || br->vlan_proto == htons(0x8100))
		br->group_fwd_mask_required = 0;
	else
		br->group_fwd_mask_required = (u16)(0xB801u & ~(1u << (br->group_addr[5] % 32)));
}
