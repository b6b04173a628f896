// Switch offload of bridge state. No driver offloads FDB entries yet.
#include <zelvo/br_private.h>
#include <net/br_admin.h>

void br_switchdev_fdb_notify(struct net_bridge *, const struct net_bridge_fdb_entry *, int) {}

// No port is offloaded: every frame comes from and goes to software.
void br_switchdev_frame_mark_source(const struct net_bridge_port *, struct sk_buff *skb)
{
	BR_INPUT_SKB_CB(skb)->in_hw_domain = 0;
}
void br_switchdev_frame_unmark(struct sk_buff *skb) { skb->offload_fwd_mark = 0; }
bool br_switchdev_allowed_egress(const struct net_bridge_port *, const struct sk_buff *) { return true; }
void br_switchdev_mark_tx_fwd_offload(const struct net_bridge_port *, struct sk_buff *) {}
void br_switchdev_mark_tx_fwd_to_hwdom(const struct net_bridge_port *, struct sk_buff *) {}
void br_switchdev_set_fwd_mark(struct sk_buff *) {}

// No driver can offload a port until the offload records exist.
int br_switchdev_port_offload(struct net_bridge_port *, struct net_device *, const void *, struct notifier_block *,
			      struct notifier_block *, bool, struct netlink_ext_ack *)
{
	return -EOPNOTSUPP;
}
void br_switchdev_port_unoffload(struct net_bridge_port *, const void *, struct notifier_block *,
				 struct notifier_block *)
{
}
int br_switchdev_port_replay(struct net_bridge_port *, struct net_device *, const void *, struct notifier_block *,
			     struct notifier_block *, struct netlink_ext_ack *)
{
	return -EOPNOTSUPP;
}

// No driver offloads port flags yet: every change is the bridge's alone.
int br_switchdev_set_port_flag(struct net_bridge_port *, unsigned long, unsigned long, struct netlink_ext_ack *)
{
	return 0;
}

// No driver takes VLAN objects yet: every port filters through its 802.1Q receive filter.
int br_switchdev_port_vlan_add(struct net_device *, u16, u16, bool, struct netlink_ext_ack *) { return -EOPNOTSUPP; }
int br_switchdev_port_vlan_del(struct net_device *, u16) { return -EOPNOTSUPP; }
