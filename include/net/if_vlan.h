/*
 * 802.1Q VLANs (net/8021q): the per-device VLAN information that maps a
 * (protocol, VLAN id) to its VLAN device, the VLAN id references a
 * device's receive filter must accept, and the VLAN devices' own records.
 */
#pragma once

#include <zelvo/if_vlan.h>
#include <zelvo/netdevice.h>
#include <zelvo/seqlock.h>
#include <zelvo/percpu.h>
#include <zelvo/unaligned.h>
#include <zelvo/ethertype.h>
#include <uapi/if_vlan.h>

#define VLAN_PRIO_MASK 0xe000
#define VLAN_PRIO_SHIFT 13
#define VLAN_CFI_MASK 0x1000
#define VLAN_N_VID 4096
#define VLAN_MAX_VID 4094

/* The two tag protocols the tables are indexed by. */
enum vlan_protos {
	VLAN_PROTO_8021Q = 0,
	VLAN_PROTO_8021AD,
	VLAN_PROTO_NUM,
};

#define VLAN_GROUP_ARRAY_SPLIT_PARTS 8
#define VLAN_GROUP_ARRAY_PART_LEN (VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS)

struct vlan_group {
	u32 nr_vlan_devs;
	struct net_device **vlan_devices_arrays[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

struct vlan_info {
	struct net_device *real_dev;
	struct vlan_group grp;
	struct list_head vid_list;
	u32 nr_vids;
	bool auto_vid0;
	struct callback_head rcu;
};

struct vlan_vid_info {
	struct list_head list;
	__be16 proto;
	u16 vid;
	int refcount;
};

struct vlan_priority_tci_mapping {
	u32 priority;
	u16 vlan_qos;
	struct vlan_priority_tci_mapping *next;
};

struct alignas(8) vlan_pcpu_stats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 rx_multicast;
	u64 tx_packets;
	u64 tx_bytes;
	seqcount_t syncp;
	u32 rx_errors;
	u32 tx_dropped;
};

struct proc_dir_entry;
struct netpoll;

struct vlan_dev_priv {
	u32 nr_ingress_mappings;
	u32 ingress_priority_map[8];
	u32 nr_egress_mappings;
	struct vlan_priority_tci_mapping *egress_priority_map[16];
	__be16 vlan_proto;
	u16 vlan_id;
	u16 flags;
	struct net_device *real_dev;
	u8 real_dev_addr[ETH_ADDR_LEN];
	struct proc_dir_entry *dent;
	struct vlan_pcpu_stats *vlan_pcpu_stats;
	struct netpoll *netpoll;
};

static inline struct vlan_dev_priv *vlan_dev_priv(const struct net_device *dev)
{
	return (struct vlan_dev_priv *)netdev_priv(dev);
}

static inline bool is_vlan_dev(const struct net_device *dev) { return dev->priv_flags & PRIV_802_1Q_VLAN; }

/* The index of a tag protocol in the tables, or -1 (with a warning) for any other. */
int vlan_proto_idx(__be16 proto);

static inline struct net_device *__vlan_group_get_device(const struct vlan_group *vg, unsigned int pidx, u16 vid)
{
	struct net_device **array = READ_ONCE(vg->vlan_devices_arrays[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN]);

	return array ? READ_ONCE(array[vid % VLAN_GROUP_ARRAY_PART_LEN]) : nullptr;
}

static inline struct net_device *vlan_group_get_device(const struct vlan_group *vg, __be16 proto, u16 vid)
{
	int pidx = vlan_proto_idx(proto);

	return pidx < 0 ? nullptr : __vlan_group_get_device(vg, (unsigned int)pidx, vid);
}

static inline struct net_device *vlan_find_dev(struct net_device *real_dev, __be16 proto, u16 vid)
{
	struct vlan_info *vi = rcu_dereference_raw(real_dev->vlan_data);

	return vi ? vlan_group_get_device(&vi->grp, proto, vid) : nullptr;
}

/* Receive core and VLAN id references (net/8021q/vlan_core.cpp). */
struct net_device *vlan_dev_real_dev(const struct net_device *dev);
u16 vlan_dev_vlan_id(const struct net_device *dev);
__be16 vlan_dev_vlan_proto(const struct net_device *dev);
bool vlan_uses_dev(const struct net_device *dev);
[[nodiscard]] int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid);
void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid);
[[nodiscard]] int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev);
void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev);
int vlan_for_each(struct net_device *dev, int (*action)(struct net_device *dev, int vid, void *arg), void *arg);
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 proto, u16 vid);
int vlan_filter_push_vids(struct vlan_info *vlan_info, __be16 proto);
void vlan_filter_drop_vids(struct vlan_info *vlan_info, __be16 proto);
struct sk_buff *vlan_gro_receive(struct list_head *head, struct sk_buff *skb);
int vlan_gro_complete(struct sk_buff *skb, int nhoff);

/* Devices: registration, ioctl and events (net/8021q/vlan.cpp). */
struct vlan_net {
	struct proc_dir_entry *proc_vlan_dir;
	struct proc_dir_entry *proc_vlan_conf;
	u16 name_type;
};
struct vlan_net *vlan_net_of(const struct net_namespace *net);
[[nodiscard]] int register_vlan_dev(struct net_device *dev, struct netlink_ext_ack *extack);
void unregister_vlan_dev(struct net_device *dev, struct list_head *head);
[[nodiscard]] int vlan_check_real_dev(struct net_device *real_dev, __be16 protocol, u16 vlan_id,
				      struct netlink_ext_ack *extack);
int vlan_ioctl_handler(struct net_namespace *net, void __user *arg);
int vlan_device_event(struct notifier_block *unused, unsigned long event, void *ptr);
/* The start-up: per-namespace state, the notifier, the link kind and the ioctl hook. */
int vlan_proto_init(void);

/* The device itself (net/8021q/vlan_dev.cpp). */
void vlan_setup(struct net_device *dev);
void vlan_dev_set_ingress_priority(const struct net_device *dev, u32 skb_prio, u16 vlan_prio);
[[nodiscard]] int vlan_dev_set_egress_priority(const struct net_device *dev, u32 skb_prio, u16 vlan_prio);
void vlan_dev_free_egress_priority(const struct net_device *dev);
[[nodiscard]] int vlan_dev_change_flags(const struct net_device *dev, u32 flags, u32 mask);
void vlan_dev_get_realdev_name(const struct net_device *dev, char *result, size_t size);
bool vlan_dev_inherit_address(struct net_device *dev, struct net_device *real_dev);
u16 vlan_dev_get_egress_qos_mask(struct net_device *dev, u32 skprio);
/* The hard header length and header operations that suit the real device's tag insertion. */
void vlan_dev_set_header(struct net_device *dev, struct net_device *real_dev);
extern const struct ethtool_ops vlan_ethtool_ops;
/* Offload requests forwarded to the real device's table. */
extern const struct macsec_ops vlan_macsec_ops;

/* Link kind "vlan" and /proc/net/vlan (net/8021q/vlan_netlink.cpp, vlanproc.cpp). */
extern struct rtnl_link_ops vlan_link_ops;
[[nodiscard]] int vlan_netlink_init(void);
void vlan_netlink_fini(void);
[[nodiscard]] int vlan_proc_init(struct net_namespace *net);
void vlan_proc_cleanup(struct net_namespace *net);
[[nodiscard]] int vlan_proc_add_dev(struct net_device *vlandev);
void vlan_proc_rem_dev(struct net_device *vlandev);
