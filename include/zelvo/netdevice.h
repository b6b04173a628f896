/*
 * Network devices, NAPI contexts and the processor's packet-path state
 * (net/core/dev.cpp, net/core/dev_alloc.cpp, net/core/gro.cpp): the device
 * record with its queues and operation table, its hardware-address lists
 * (net/core/dev_addr_lists.cpp) and its log messages (net/core/netdev_log.cpp).
 * Records of later layers that the device points at are named here only.
 */
#pragma once

#include <stdarg.h>
#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/bitops.h>
#include <zelvo/refcount.h>
#include <zelvo/rcupdate.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timer.h>
#include <zelvo/kobject.h>
#include <zelvo/device.h>
#include <zelvo/dynamic_queue_limits.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/netdev_features.h>
#include <zelvo/skbuff.h>
#include <zelvo/printk.h>
#include <zelvo/notifier.h>
#include <zelvo/jump_label.h>
#include <net/xdp.h>
#include <uapi/if.h>

struct net_device;
struct net_device_ops;
struct task_struct;
struct softirq_action;
struct Qdisc;
struct net_namespace;
struct pernet_operations;
struct sock;
struct dst_entry;
struct flowi6;
struct ethtool_ops;
struct header_ops;
struct ndisc_ops;
struct xfrmdev_ops;
struct xdp_metadata_ops;
struct dev_name_entry;
struct dev_ifalias;
struct core_stats;
struct in_device;
struct inet6_dev;
struct vlan_info;
struct dsa_port;
struct bpf_prog;
struct xdp_link;
struct bpf_mprog_entry;
struct nf_hook_entries;
struct xdp_dev_bulk_queue;
struct netpoll_info;
struct rtnl_link_ops;
struct phy_device;
struct sfp_bus;
struct lock_class_key;
struct macsec_ops;
struct udp_tunnel_nic_info;
struct udp_tunnel_nic;
struct hw_stats64;
struct devlink_port;
struct kset;
struct attribute_group;
struct netlink_ext_ack;
struct ifreq;
struct ifmap;
struct if_settings;
struct ip_tunnel_parm;
struct neigh_parms;
struct neighbour;
struct rtnl_link_stats64;
struct ifla_vf_info;
struct ifla_vf_stats;
struct ifla_vf_guid;
struct nlattr;
struct nlmsghdr;
struct netlink_callback;
struct neigh_msghdr;
struct netdev_phys_item_id;
struct xdp_command;
struct xdp_frame;
struct xdp_buff;
struct net_device_path_ctx;
struct net_device_path;
struct skb_shared_hwtstamps;
struct kernel_hwtstamp_config;
struct ip_tunnel_parm_kern;

/* The longest hardware address. */
#define MAX_ADDR_LEN 32

/* Private flags (`priv_flags` bit numbers). */
/* An 802.1Q VLAN device (net/8021q). */
#define PRIV_802_1Q_VLAN (1ULL << 0)
#define PRIV_BRIDGE_MASTER (1ULL << 1)
/* A port of a bridge: its master keeps a forwarding database for it. */
#define PRIV_BRIDGE_PORT (1ULL << 9)
#define PRIV_BONDING (1ULL << 2)
#define PRIV_TEAM_PORT (1ULL << 13)
#define PRIV_TEAM (1ULL << 22)
#define PRIV_XMIT_DST_RELEASE (1ULL << 5)
#define PRIV_TX_SKB_SHARING (1ULL << 11)
#define PRIV_UNICAST_FLT (1ULL << 12)
#define PRIV_LIVE_ADDR_CHANGE (1ULL << 15)
#define PRIV_XMIT_DST_RELEASE_PERM (1ULL << 17)
#define PRIV_NO_QUEUE (1ULL << 19)
#define PRIV_NO_RX_HANDLER (1ULL << 26)
#define PRIV_CHANGE_PROTO_DOWN (1ULL << 32)
#define PRIV_SEE_ALL_HWTSTAMP (1ULL << 33)
/* The driver aligns received packets itself: no 2 bytes of IP alignment. */
#define PRIV_NO_IP_ALIGN (1ULL << 34)
/* The device may not become a bridge port. */
#define PRIV_NO_BRIDGING (1ULL << 27)
/* The needed headroom is only nominal: upper devices need not reserve it. */
#define PRIV_NOMINAL_HEADROOM (1ULL << 28)
#define PRIV_L3MDEV_MASTER (1ULL << 18)
#define PRIV_L3MDEV_SLAVE (1ULL << 21)
/* The user set the RSS indirection table: a change of the channel count keeps it. */
#define PRIV_RXFH_CONFIGURED (1ULL << 23)
static_assert(PRIV_L3MDEV_MASTER == 0x40000 && PRIV_L3MDEV_SLAVE == 0x200000 && PRIV_RXFH_CONFIGURED == 0x800000);

/* Link state (`state_bits`, bit numbers; changed only with atomic bit operations). */
enum netdev_state_bit {
	STATE_RUNNING = 0,
	STATE_PRESENT = 1,
	STATE_NOCARRIER = 2,
	STATE_LINKWATCH_PENDING = 3,
	STATE_DORMANT = 4,
	STATE_TESTING = 5,
};

/* How the name was chosen (`name_assign_type`). */
#define NAME_UNKNOWN 0
#define NAME_ENUM 1
#define NAME_PREDICTABLE 2
#define NAME_USER 3
#define NAME_RENAMED 4

/* Origin of the hardware address (`addr_assign_type`). */
#define ADDR_PERM 0
/* Chosen at random by the driver. */
#define ADDR_RANDOM 1
/* Taken over from a lower device (a VLAN device's real device). */
#define ADDR_STOLEN 2
#define ADDR_SET 3

/* Registration states (`reg_state`). */
enum netdev_reg_state {
	REG_UNINITIALIZED = 0,
	REG_REGISTERED = 1,
	REG_UNREGISTERING = 2,
	REG_UNREGISTERED = 3,
	REG_RELEASED = 4,
	REG_DUMMY = 5,
};

/* Per-processor statistics the core allocates at registration (`pcpu_stat_type`). */
#define STAT_NONE 0
#define STAT_LSTATS 1
#define STAT_TSTATS 2
#define STAT_DSTATS 3

/* Entry types of the hardware-address lists. */
#define HW_ADDR_T_LAN 1
#define HW_ADDR_T_UNICAST 3
#define HW_ADDR_T_MULTICAST 4

/* A driver's transmit result: taken when at most 14 (signed), busy at 16. */
enum netdev_tx : int {
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
};
typedef enum netdev_tx netdev_tx_t;

/* One hardware address of a list, reference counted; freed after a grace period. */
struct netdev_hw_addr {
	struct list_head list;
	struct rb_node node;
	u8 addr[MAX_ADDR_LEN];
	u8 type;
	bool global_ref;
	int sync_count;
	int refcount;
	int synced;
	struct callback_head rcu;
};

/* A list of hardware addresses: insertion order, and a tree by (address, type). */
struct hw_addr_list {
	struct list_head list;
	int count;
	struct rb_root tree;
};

/* The device's own 32-bit counters, in the order of the 64-bit link statistics. */
struct legacy_device_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
		multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
		rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
		tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(struct legacy_device_stats) == 23 * 4);

/* A transmit queue's state bits: stopped by the driver, stopped by the stack, frozen. */
#define QUEUE_STOPPED_BY_DRIVER 0
#define QUEUE_STOPPED_BY_STACK 1
#define QUEUE_FROZEN 2

/* One transmit queue. */
struct netdev_queue {
	struct net_device *dev;
	struct Qdisc *qdisc;
	struct Qdisc *qdisc_sleeping;
	struct kobject kobj;
	unsigned long tx_maxrate;
	atomic_long_t trans_timeout;
	/* The subordinate device that owns the queue for traffic-class offload. */
	struct net_device *sb_dev;
	/* The transmit lock takes no storage on one processor; its owner does (-1 = none). */
	spinlock_t xmit_lock;
	int xmit_lock_owner;
	unsigned long trans_start;
	unsigned long state;
	struct dql dql;
};

/* One receive queue; 32-byte aligned, the XDP registration first. */
struct alignas(32) dev_rx_queue {
	struct xdp_rxq_info xdp_rxq;
	struct kobject kobj;
	struct net_device *dev;
};
static_assert(offsetof(struct dev_rx_queue, xdp_rxq) == 0);

/* A file of a receive-queue directory, supplied by a driver's receive-queue group. */
struct rx_queue_attribute {
	struct attribute attr;
	ssize_t (*show)(struct dev_rx_queue *queue, const struct rx_queue_attribute *attr, char *buf);
	ssize_t (*store)(struct dev_rx_queue *queue, const struct rx_queue_attribute *attr, const char *buf,
			 size_t len);
};

/* A traffic class's range of transmit queues. */
struct netdev_tc_txq {
	u16 count;
	u16 offset;
};

/* A virtual function's settings as its driver reports them. */
struct ifla_vf_info {
	u32 vf;
	u8 mac[32];
	u32 vlan;
	u32 qos;
	u32 spoofchk;
	u32 linkstate;
	u32 min_tx_rate;
	u32 max_tx_rate;
	u32 rss_query_en;
	u32 trusted;
	__be16 vlan_proto;
};

/* One XDP attachment mode: the program and the link that holds it. */
struct netdev_xdp_attachment {
	struct bpf_prog *prog;
	struct xdp_link *link;
};

/* A receive handler's verdict on a buffer (set by the receive core's handlers). */
typedef int rx_handler_func_t(struct sk_buff **pskb);

/* What a layer-3 master device (one that owns a routing table) does for its domain. */
struct l3mdev_master_ops {
	u32 (*fib_table)(const struct net_device *dev);
	struct sk_buff *(*l3_receive)(struct net_device *dev, struct sk_buff *skb, u16 proto);
	struct sk_buff *(*l3_output)(struct net_device *dev, struct sock *sk, struct sk_buff *skb, u16 proto);
	struct dst_entry *(*link_scope_lookup)(const struct net_device *dev, struct flowi6 *fl6);
};

struct net_device {
	char name[IFNAMSIZ];
	struct dev_name_entry *name_entry;
	struct dev_ifalias *ifalias;
	unsigned long io_mem_end;
	unsigned long io_mem_start;
	unsigned long io_base;
	unsigned long state_bits;
	/* In the namespace's dev_list. */
	struct list_head ns_link;
	struct list_head napi_contexts;
	struct list_head unreg_link;
	struct list_head close_link;
	struct list_head tap_list;
	struct list_head proto_list;
	/* adjacency records of the direct upper and lower devices; a master heads the upper list. */
	struct list_head upper_adjacent;
	struct list_head lower_adjacent;
	/* Interface flags, private flags and the driver's operations. */
	u32 flags;
	u32 xdp_feature_bits;
	u64 priv_flags;
	const struct net_device_ops *device_ops;
	const struct xdp_metadata_ops *xdp_meta_ops;
	/* In the namespace's index hash, beside the index the walk compares. */
	struct hlist_node index_link;
	int ifindex;
	u16 user_flags;
	u16 link_header_len;
	u32 mtu;
	u16 extra_headroom;
	u16 extra_tailroom;
	netdev_features_t features;
	netdev_features_t changeable_features;
	netdev_features_t requested_features;
	netdev_features_t vlan_inherit_features;
	netdev_features_t encap_features;
	netdev_features_t mpls_inherit_features;
	netdev_features_t partial_gso_features;
	u32 mtu_min;
	u32 mtu_max;
	u16 type;
	u8 link_header_min;
	u8 name_assign_type;
	int group;
	struct legacy_device_stats legacy_stats;
	struct core_stats *core_drop_counters;
	atomic_t carrier_up_count;
	atomic_t carrier_down_count;
	const struct ethtool_ops *ethtool_handlers;
	const struct l3mdev_master_ops *l3_master_ops;
	const struct ndisc_ops *nd_ops;
	const struct xfrmdev_ops *xfrm_offload_ops;
	void (*rx_mangle_hook)(struct net_device *dev, struct sk_buff *skb);
	struct sk_buff *(*tx_mangle_hook)(struct net_device *dev, struct sk_buff *skb);
	const struct header_ops *header_ops;
	u8 operstate;
	u8 link_mode;
	u8 port_type;
	u8 dma_channel;
	u8 perm_addr[MAX_ADDR_LEN];
	u8 addr_assign_type;
	u8 addr_len;
	u8 upper_depth;
	u8 lower_depth;
	u16 neigh_private_len;
	u16 dev_id;
	u16 dev_port;
	u16 alloc_pad;
	int irq;
	struct hw_addr_list unicast_addrs;
	struct hw_addr_list multicast_addrs;
	struct hw_addr_list own_addrs;
	/* Guards the unicast and multicast lists; taken with bottom halves off. */
	spinlock_t addr_list_lock;
	struct kset *queues_kset;
	u32 promiscuity;
	u32 allmulti;
	bool uc_promisc;
	struct in_device *ipv4_data;
	struct inet6_dev *ipv6_data;
	struct vlan_info *vlan_data;
	struct dsa_port *dsa_port_data;
	/* Per-device records of the other protocol families. */
	void *family_data[6];
	/* Written only through dev_addr_mod, which keeps the shadow copy in step. */
	const u8 *dev_addr;
	struct dev_rx_queue *rx_queues;
	u32 num_rx_queues;
	u32 real_num_rx_queues;
	struct bpf_prog *xdp_generic_prog;
	unsigned long gro_flush_timeout;
	int napi_defer_hard_irqs;
	u32 gro_max_size;
	u32 gro_ipv4_max_size;
	u32 xdp_zc_max_segs;
	rx_handler_func_t *rx_handler;
	void *rx_handler_data;
	struct bpf_mprog_entry *tc_ingress_entry;
	struct netdev_queue *ingress_queue;
	struct nf_hook_entries *nf_ingress_hooks;
	u8 broadcast[MAX_ADDR_LEN];
	struct netdev_queue *tx_queues;
	u32 num_tx_queues;
	u32 real_num_tx_queues;
	struct Qdisc *qdisc;
	u32 tx_queue_len;
	struct xdp_dev_bulk_queue *xdp_bulk_queues;
	struct bpf_mprog_entry *tc_egress_entry;
	struct nf_hook_entries *nf_egress_hooks;
	struct hlist_head qdisc_table[16];
	struct timer_list watchdog_timer;
	/* Jiffies a stopped transmit queue may wait before the watchdog reports it. */
	int watchdog_timeo;
	u32 proto_down_reason;
	struct list_head todo_link;
	refcount_t refcnt;
	struct list_head link_watch_link;
	u8 reg_state;
	bool dismantle;
	u16 link_init_state;
	bool needs_free;
	void (*priv_destructor)(struct net_device *dev);
	struct netpoll_info *netpoll_info;
	struct net_namespace *nd_net;
	void *ml_priv;
	u32 ml_priv_type;
	u8 pcpu_stat_type;
	void *pcpu_stats;
	struct device dev;
	const struct attribute_group *sysfs_groups[4];
	const struct attribute_group *sysfs_rx_queue_group;
	const struct rtnl_link_ops *rtnl_link_ops;
	/* Segmentation-offload limits. */
	u32 gso_max_size;
	u32 tso_max_size;
	u16 gso_max_segs;
	u16 tso_max_segs;
	u32 gso_ipv4_max_size;
	s16 num_tc;
	struct netdev_tc_txq tc_to_txq[16];
	u8 prio_tc_map[16];
	struct phy_device *phydev;
	struct sfp_bus *sfp_bus;
	struct lock_class_key *busylock_class;
	bool proto_down;
	unsigned int wol_enabled : 1;
	unsigned int threaded : 1;
	struct list_head net_notifiers;
	const struct macsec_ops *macsec_ops;
	const struct udp_tunnel_nic_info *udp_tunnel_info;
	struct udp_tunnel_nic *udp_tunnel_state;
	struct netdev_xdp_attachment xdp_state[3];
	u8 dev_addr_shadow[MAX_ADDR_LEN];
	struct hw_stats64 *offload_l3_stats;
	struct devlink_port *devlink_port;
};
static_assert(offsetof(struct net_device, name) == 0);
static_assert(offsetof(struct net_device, dev) % alignof(struct device) == 0);

/* The driver's private area: at the first 32-byte boundary after the record. */
#define NETDEV_ALIGN 32
static inline void *netdev_priv(const struct net_device *dev)
{
	return (char *)dev + ALIGN(sizeof(struct net_device), NETDEV_ALIGN);
}

/* The driver's operations, 82 slots in this order; unimplemented slots stay null. */
struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	netdev_features_t (*ndo_features_check)(struct sk_buff *skb, struct net_device *dev,
						netdev_features_t features);
	u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
	void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
	void (*ndo_set_rx_mode)(struct net_device *dev);
	int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
	int (*ndo_validate_addr)(struct net_device *dev);
	int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_eth_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_siocbond)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_siocwandev)(struct net_device *dev, struct if_settings *ifs);
	int (*ndo_siocdevprivate)(struct net_device *dev, struct ifreq *ifr, void __user *data, int cmd);
	int (*ndo_set_config)(struct net_device *dev, struct ifmap *map);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
	int (*ndo_neigh_setup)(struct net_device *dev, struct neigh_parms *parms);
	void (*ndo_tx_timeout)(struct net_device *dev, unsigned int txqueue);
	void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
	bool (*ndo_offload_stats_supported)(const struct net_device *dev, int attr_id);
	int (*ndo_get_offload_stats)(int attr_id, const struct net_device *dev, void *attr_data);
	struct legacy_device_stats *(*ndo_get_stats)(struct net_device *dev);
	int (*ndo_vlan_add_vid)(struct net_device *dev, u16 proto, u16 vid);
	int (*ndo_vlan_del_vid)(struct net_device *dev, u16 proto, u16 vid);
	void (*ndo_netpoll_poll)(struct net_device *dev);
	int (*ndo_netpoll_setup)(struct net_device *dev, struct netpoll_info *info);
	void (*ndo_netpoll_cleanup)(struct net_device *dev);
	int (*ndo_set_vf_mac)(struct net_device *dev, int queue, u8 *mac);
	int (*ndo_set_vf_vlan)(struct net_device *dev, int queue, u16 vlan, u8 qos, u16 proto);
	int (*ndo_set_vf_rate)(struct net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
	int (*ndo_set_vf_spoof_check)(struct net_device *dev, int vf, bool setting);
	int (*ndo_set_vf_trust)(struct net_device *dev, int vf, bool setting);
	int (*ndo_get_vf_config)(struct net_device *dev, int vf, struct ifla_vf_info *ivf);
	int (*ndo_set_vf_link_state)(struct net_device *dev, int vf, int link_state);
	int (*ndo_get_vf_stats)(struct net_device *dev, int vf, struct ifla_vf_stats *vf_stats);
	int (*ndo_set_vf_port)(struct net_device *dev, int vf, struct nlattr *port[]);
	int (*ndo_get_vf_port)(struct net_device *dev, int vf, struct sk_buff *skb);
	int (*ndo_get_vf_guid)(struct net_device *dev, int vf, struct ifla_vf_guid *node_guid,
			       struct ifla_vf_guid *port_guid);
	int (*ndo_set_vf_guid)(struct net_device *dev, int vf, u64 guid, int guid_type);
	int (*ndo_set_vf_rss_query)(struct net_device *dev, int vf, bool setting);
	int (*ndo_setup_tc)(struct net_device *dev, int type, void *type_data);
	int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave_dev, struct netlink_ext_ack *extack);
	int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave_dev);
	struct net_device *(*ndo_get_xmit_slave)(struct net_device *dev, struct sk_buff *skb, bool all_slaves);
	struct net_device *(*ndo_sk_get_lower_dev)(struct net_device *dev, struct sock *sk);
	netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_neigh_construct)(struct net_device *dev, struct neighbour *n);
	void (*ndo_neigh_destroy)(struct net_device *dev, struct neighbour *n);
	int (*ndo_fdb_add)(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
			   u16 vid, u16 flags, struct netlink_ext_ack *extack);
	int (*ndo_fdb_del)(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
			   u16 vid, struct netlink_ext_ack *extack);
	int (*ndo_fdb_del_bulk)(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, u16 vid,
				struct netlink_ext_ack *extack);
	int (*ndo_fdb_dump)(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
			    struct net_device *filter_dev, int *idx);
	int (*ndo_fdb_get)(struct sk_buff *skb, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
			   u16 vid, u32 portid, u32 seq, struct netlink_ext_ack *extack);
	int (*ndo_mdb_add)(struct net_device *dev, struct nlattr *tb[], u16 nlmsg_flags,
			   struct netlink_ext_ack *extack);
	int (*ndo_mdb_del)(struct net_device *dev, struct nlattr *tb[], struct netlink_ext_ack *extack);
	int (*ndo_mdb_dump)(struct net_device *dev, struct sk_buff *skb, struct netlink_callback *cb);
	int (*ndo_bridge_setlink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags,
				  struct netlink_ext_ack *extack);
	int (*ndo_bridge_getlink)(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask,
				  int nlflags);
	int (*ndo_bridge_dellink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags);
	int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
	int (*ndo_get_phys_port_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);
	int (*ndo_get_port_parent_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);
	int (*ndo_get_phys_port_name)(struct net_device *dev, char *name, size_t len);
	void *(*ndo_fwd_station_add)(struct net_device *pdev, struct net_device *dev);
	void (*ndo_fwd_station_del)(struct net_device *pdev, void *priv);
	int (*ndo_set_tx_maxrate)(struct net_device *dev, int queue_index, u32 maxrate);
	int (*ndo_get_iflink)(const struct net_device *dev);
	int (*ndo_fill_metadata_dst)(struct net_device *dev, struct sk_buff *skb);
	void (*ndo_set_rx_headroom)(struct net_device *dev, int needed_headroom);
	int (*ndo_bpf)(struct net_device *dev, struct xdp_command *cmd);
	int (*ndo_xdp_xmit)(struct net_device *dev, int n, struct xdp_frame **xdp, u32 flags);
	struct net_device *(*ndo_xdp_get_xmit_slave)(struct net_device *dev, struct xdp_buff *xdp);
	int (*ndo_xsk_wakeup)(struct net_device *dev, u32 queue_id, u32 flags);
	int (*ndo_tunnel_ctl)(struct net_device *dev, struct ip_tunnel_parm_kern *p, int cmd);
	struct net_device *(*ndo_get_peer_dev)(struct net_device *dev);
	int (*ndo_fill_forward_path)(struct net_device_path_ctx *ctx, struct net_device_path *path);
	s64 (*ndo_get_tstamp)(struct net_device *dev, const struct skb_shared_hwtstamps *hwtstamps, bool cycles);
	int (*ndo_hwtstamp_get)(struct net_device *dev, struct kernel_hwtstamp_config *kernel_config);
	int (*ndo_hwtstamp_set)(struct net_device *dev, struct kernel_hwtstamp_config *kernel_config,
				struct netlink_ext_ack *extack);
};
static_assert(offsetof(struct net_device_ops, ndo_start_xmit) == 16);
static_assert(offsetof(struct net_device_ops, ndo_bpf) == 288);
static_assert(offsetof(struct net_device_ops, ndo_hwtstamp_set) == 324);
static_assert(sizeof(struct net_device_ops) == 328);

/*
 * A device's link-layer header operations, in this order: build a header
 * (its length, negative when the destination is still unknown), read the
 * source address, fill and update a neighbour's cached header, check a
 * sender's raw header, read the protocol.
 */
struct hh_cache;
struct header_ops {
	int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		      const void *saddr, unsigned int len);
	int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
	int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
	void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
	bool (*validate)(const char *ll_header, unsigned int len);
	__be16 (*parse_protocol)(const struct sk_buff *skb);
};
static_assert(offsetof(struct header_ops, cache) == 2 * sizeof(void *) &&
	      offsetof(struct header_ops, parse_protocol) == 5 * sizeof(void *));

/*
 * Allocation (net/core/dev_alloc.cpp). The set-up function runs once on the
 * zeroed record before its queues exist; null on any failure.
 */
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *dev), unsigned int txqs, unsigned int rxqs);
static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name, unsigned char name_assign_type,
					      void (*setup)(struct net_device *dev))
{
	return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
/* Frees an unregistered device now; an unregistering one when its unregistration ends. */
void free_netdev(struct net_device *dev);
/* A device that is never registered and only owns NAPI contexts: "dummy#", one queue each way. */
struct net_device *alloc_netdev_dummy(int sizeof_priv);
int init_dummy_netdev(struct net_device *dev);
int netdev_refcnt_read(const struct net_device *dev);
/* Installs a driver's table only while the shared default is in place. */
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);
int netif_get_num_default_rss_queues(void);
void netdev_sw_irq_coalesce_default_on(struct net_device *dev);

/*
 * Hardware-address lists (net/core/dev_addr_lists.cpp). The generic
 * operations leave the locking to their caller.
 */
void __hw_addr_init(struct hw_addr_list *list);
[[nodiscard]] int hw_addr_add_entry(struct hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global,
				    bool sync, int sync_count, bool exclusive);
int hw_addr_release_entry(struct hw_addr_list *list, struct netdev_hw_addr *ha, bool global, bool sync);
int hw_addr_remove(struct hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync);
void hw_addr_list_flush(struct hw_addr_list *list);
int __hw_addr_sync(struct hw_addr_list *to_list, struct hw_addr_list *from_list, int addr_len);
int hw_addr_sync_multiple(struct hw_addr_list *to_list, struct hw_addr_list *from_list, int addr_len);
void __hw_addr_unsync(struct hw_addr_list *to_list, struct hw_addr_list *from_list, int addr_len);
int __hw_addr_sync_dev(struct hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *dev, const unsigned char *addr),
		       int (*unsync)(struct net_device *dev, const unsigned char *addr));
void __hw_addr_unsync_dev(struct hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *dev, const unsigned char *addr));
int __hw_addr_ref_sync_dev(struct hw_addr_list *list, struct net_device *dev,
			   int (*sync)(struct net_device *dev, const unsigned char *addr, int count),
			   int (*unsync)(struct net_device *dev, const unsigned char *addr, int count));
void __hw_addr_ref_unsync_dev(struct hw_addr_list *list, struct net_device *dev,
			      int (*unsync)(struct net_device *dev, const unsigned char *addr, int count));

int dev_uc_add(struct net_device *dev, const u8 *addr);
int dev_uc_add_excl(struct net_device *dev, const u8 *addr);
int dev_uc_del(struct net_device *dev, const u8 *addr);
int dev_uc_sync(struct net_device *to, struct net_device *from);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
void dev_uc_flush(struct net_device *dev);
void dev_uc_init(struct net_device *dev);
int dev_mc_add(struct net_device *dev, const u8 *addr);
int dev_mc_add_global(struct net_device *dev, const u8 *addr);
int dev_mc_add_excl(struct net_device *dev, const u8 *addr);
int dev_mc_del(struct net_device *dev, const u8 *addr);
int dev_mc_del_global(struct net_device *dev, const u8 *addr);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);
void dev_mc_flush(struct net_device *dev);
void dev_mc_init(struct net_device *dev);

/* The device-address list; its first entry holds the primary address dev_addr points at. */
[[nodiscard]] int dev_addr_list_init(struct net_device *dev);
void dev_addr_list_flush(struct net_device *dev);
int dev_addr_add(struct net_device *dev, const u8 *addr, u8 type);
int dev_addr_del(struct net_device *dev, const u8 *addr, u8 type);
/* The only writer of the primary address bytes; refuses a change past the 32 bytes. */
void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, size_t len);
void dev_addr_verify(const struct net_device *dev);
static inline void dev_addr_set(struct net_device *dev, const u8 *addr) { dev_addr_mod(dev, 0, addr, dev->addr_len); }

#define netdev_hw_addr_list_count(l) ((l)->count)
#define netdev_hw_addr_list_empty(l) (netdev_hw_addr_list_count(l) == 0)
#define netdev_hw_addr_list_for_each(ha, l) list_for_each_entry(ha, &(l)->list, list)
#define netdev_uc_count(dev) netdev_hw_addr_list_count(&(dev)->unicast_addrs)
#define netdev_mc_count(dev) netdev_hw_addr_list_count(&(dev)->multicast_addrs)
#define netdev_for_each_uc_addr(ha, dev) netdev_hw_addr_list_for_each(ha, &(dev)->unicast_addrs)
#define netdev_for_each_mc_addr(ha, dev) netdev_hw_addr_list_for_each(ha, &(dev)->multicast_addrs)

/*
 * Device state changes and notifier chains (net/core/dev_state.cpp,
 * net/core/dev_notify.cpp).
 */
/* Notifier events (netdev_cmd_to_name gives their names). */
enum netdev_cmd {
	NETDEV_UP = 1,
	NETDEV_DOWN,
	NETDEV_REBOOT,
	NETDEV_CHANGE,
	NETDEV_REGISTER,
	NETDEV_UNREGISTER,
	NETDEV_CHANGEMTU,
	NETDEV_CHANGEADDR,
	NETDEV_PRE_CHANGEADDR,
	NETDEV_GOING_DOWN,
	NETDEV_CHANGENAME,
	NETDEV_FEAT_CHANGE,
	NETDEV_BONDING_FAILOVER,
	NETDEV_PRE_UP,
	NETDEV_PRE_TYPE_CHANGE,
	NETDEV_POST_TYPE_CHANGE,
	NETDEV_POST_INIT,
	NETDEV_PRE_UNINIT,
	NETDEV_RELEASE,
	NETDEV_NOTIFY_PEERS,
	NETDEV_JOIN,
	NETDEV_CHANGEUPPER,
	NETDEV_RESEND_IGMP,
	NETDEV_PRECHANGEMTU,
	NETDEV_CHANGEINFODATA,
	NETDEV_BONDING_INFO,
	NETDEV_PRECHANGEUPPER,
	NETDEV_CHANGELOWERSTATE,
	NETDEV_UDP_TUNNEL_PUSH_INFO,
	NETDEV_UDP_TUNNEL_DROP_INFO,
	NETDEV_CHANGE_TX_QUEUE_LEN,
	NETDEV_CVLAN_FILTER_PUSH_INFO,
	NETDEV_CVLAN_FILTER_DROP_INFO,
	NETDEV_SVLAN_FILTER_PUSH_INFO,
	NETDEV_SVLAN_FILTER_DROP_INFO,
	NETDEV_OFFLOAD_XSTATS_ENABLE,
	NETDEV_OFFLOAD_XSTATS_DISABLE,
	NETDEV_OFFLOAD_XSTATS_REPORT_USED,
	NETDEV_OFFLOAD_XSTATS_REPORT_DELTA,
	NETDEV_XDP_FEAT_CHANGE,
};
static_assert(NETDEV_CHANGEADDR == 8 && NETDEV_GOING_DOWN == 10 && NETDEV_XDP_FEAT_CHANGE == 40);

/* Every event's payload begins with this; the events with more data extend it. */
struct dev_notifier_info {
	struct net_device *dev;
	struct netlink_ext_ack *extack;
};
struct dev_notifier_change_info {
	struct dev_notifier_info info;
	unsigned int flags_changed;
};
struct dev_notifier_mtu_info {
	struct dev_notifier_info info;
	u32 other_mtu;
};
struct dev_notifier_addr_info {
	struct dev_notifier_info info;
	const unsigned char *dev_addr;
};
struct dev_notifier_upper_info {
	struct dev_notifier_info info;
	struct net_device *upper_dev;
	bool master;
	bool linking;
	void *upper_info;
};
struct dev_notifier_lower_state_info {
	struct dev_notifier_info info;
	void *lower_state_info;
};
/* How a link aggregation spreads frames over its lowers (the upper information of its link). */
enum netdev_lag_tx_type {
	NETDEV_LAG_TX_TYPE_UNKNOWN,
	NETDEV_LAG_TX_TYPE_RANDOM,
	NETDEV_LAG_TX_TYPE_BROADCAST,
	NETDEV_LAG_TX_TYPE_ROUNDROBIN,
	NETDEV_LAG_TX_TYPE_ACTIVEBACKUP,
	NETDEV_LAG_TX_TYPE_HASH,
};
/* The header fields a hashing aggregation spreads by. */
enum netdev_lag_hash {
	NETDEV_LAG_HASH_NONE,
	NETDEV_LAG_HASH_L2,
	NETDEV_LAG_HASH_L34,
	NETDEV_LAG_HASH_L23,
	NETDEV_LAG_HASH_E23,
	NETDEV_LAG_HASH_E34,
	NETDEV_LAG_HASH_VLAN_SRCMAC,
	NETDEV_LAG_HASH_UNKNOWN,
};
struct netdev_lag_upper_info {
	enum netdev_lag_tx_type tx_type;
	enum netdev_lag_hash hash_type;
};
/* A lower's state in its aggregation (the lower-state information of event 28). */
struct netdev_lag_lower_state_info {
	u8 link_up : 1, tx_enabled : 1;
};
/* Bonding and team devices aggregate their lowers. */
static inline bool netif_is_lag_master(const struct net_device *dev)
{
	return (dev->flags & IFFLAG_MASTER) && (dev->priv_flags & (PRIV_BONDING | PRIV_TEAM));
}
static inline bool netif_is_lag_port(const struct net_device *dev)
{
	return (dev->flags & IFFLAG_SLAVE) && (dev->priv_flags & (PRIV_BONDING | PRIV_TEAM_PORT));
}
/* The bonding driver's description of a port, carried as it is. */
struct netdev_bonding_info {
	u8 bytes[40];
};
struct dev_notifier_bonding_info {
	struct dev_notifier_info info;
	struct netdev_bonding_info bonding_info;
};

/* A registration on the device's namespace chain that follows the device between namespaces. */
struct dev_net_notifier {
	struct list_head list;
	struct notifier_block *nb;
};

/* Until the device core's start-up ends it: notifier registration replays nothing. */
extern bool boot_phase;

/* The global chain, protected by RTNL. */
extern struct raw_notifier_head netdev_global_chain;
const char *netdev_cmd_to_name(unsigned long cmd);
/* The device's namespace chain, then (without a stop bit) the global chain: its result. */
int netdev_notify_info(unsigned long val, struct dev_notifier_info *info);
/* The same, and a refusal of val_up sends val_down to those already called. */
int netdev_notify_info_robust(unsigned long val_up, unsigned long val_down, struct dev_notifier_info *info);
int netdev_notify_extack(unsigned long val, struct net_device *dev, struct netlink_ext_ack *extack);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
/* A late block hears of every device it missed; a refusal undoes the replay and the registration. */
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int register_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb);
int unregister_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb);
int register_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
					struct dev_net_notifier *nn);
int unregister_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
					  struct dev_net_notifier *nn);
void netdev_state_change(struct net_device *dev);
void netdev_features_change(struct net_device *dev);
void __netdev_notify_peers(struct net_device *dev);
void netdev_notify_peers(struct net_device *dev);
void netdev_bonding_info_change(struct net_device *dev, const struct netdev_bonding_info *bonding_info);
void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info);
/* Asks whether the hardware address may change: 0 or the refusal's error. */
int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_ext_ack *extack);
/* Hands the address lists to the driver of an up, present device. */
void dev_rx_mode_update(struct net_device *dev);
/* The same with the address lists' lock held (bottom halves off). */
void __dev_rx_mode_update(struct net_device *dev);

/*
 * Log messages about a device (net/core/netdev_log.cpp): prefixed with the
 * parent's driver and name, the interface name and the registration state.
 */
const char *netdev_print_name(const struct net_device *dev);
const char *netdev_reg_state_suffix(const struct net_device *dev);
void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...) __printf(3, 4);
void netdev_emerg(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_alert(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_crit(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_err(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_warn(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_notice(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_info(const struct net_device *dev, const char *format, ...) __printf(2, 3);

/* The most levels a stack of devices may have. */
#define NEST_DEPTH_MAX 8

/* One direct neighbour of a device, in its upper or lower list. */
struct adjacency {
	struct net_device *adj_dev;
	bool is_master;
	bool ignored;
	u16 use_count;
	void *private_data;
	struct list_head adj_link;
	struct callback_head free_rcu;
};

static inline struct net_namespace *dev_net(const struct net_device *dev) { return dev->nd_net; }

static inline void netdev_ref_hold(struct net_device *dev) { refcount_inc(&dev->refcnt); }
static inline void netdev_ref_put(struct net_device *dev) { refcount_dec(&dev->refcnt); }

static inline bool netif_is_l3_master(const struct net_device *dev) { return dev->priv_flags & PRIV_L3MDEV_MASTER; }
static inline bool netif_is_l3_slave(const struct net_device *dev) { return dev->priv_flags & PRIV_L3MDEV_SLAVE; }

/* A device marked a received sum bad that software finds good (net/core/dev_rx.cpp). */
void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb);

/*
 * Names, indexes and lookups (net/core/dev_names.cpp). One entry per
 * primary and alternative name in the namespace's name hash; the primary
 * entry's alt_link heads the device's alternative names.
 */
struct dev_name_entry {
	struct hlist_node hash_link;
	struct list_head alt_link;
	struct net_device *dev;
	const char *name;
};

bool dev_valid_name(const char *name);
/* The unit used (>= 0), its name written into the device; -22, -12 or -23. */
int dev_alloc_name(struct net_device *dev, const char *pattern);
/* buf (16 bytes) gets the wanted name or the pattern's next: 0, -22, -17, -23 or -12. */
int name_prepare(struct net_namespace *net, const char *want, char *buf);
int name_assign(struct net_namespace *net, struct net_device *dev, const char *want);
bool netdev_name_in_use(struct net_namespace *net, const char *name);
/* The primary entry, unlinked, naming the device's own name field: 0 or -12. */
int netdev_name_entry_alloc(struct net_device *dev);
void netdev_name_entry_free(struct net_device *dev);
/* The entry owns the string (freed with kfree): 0, -17 or -12. */
int netdev_name_node_alt_create(struct net_device *dev, const char *name);
/* 0, -2, or -22 for the primary name or another device's. */
int netdev_name_node_alt_destroy(struct net_device *dev, const char *name);
/* 0 picks the next free index cyclically: the index, -22, -16 or the map's error. */
int ifindex_reserve(struct net_namespace *net, int ifindex);
void ifindex_release(struct net_namespace *net, int ifindex);
/* Adds the device to its namespace's list, hashes and index map, and removes it (RTNL held). */
void list_netdevice(struct net_device *dev);
void unlist_netdevice(struct net_device *dev, bool lock = true);

/* Lookups in a namespace: null when nothing matches. __ under RTNL, _rcu under RCU; others take a reference. */
struct net_device *__dev_get_by_name(struct net_namespace *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net_namespace *net, const char *name);
struct net_device *dev_get_by_name(struct net_namespace *net, const char *name);
struct net_device *netdev_get_by_name(struct net_namespace *net, const char *name, void *tracker, gfp_t gfp);
struct net_device *__dev_get_by_index(struct net_namespace *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net_namespace *net, int ifindex);
struct net_device *dev_get_by_index(struct net_namespace *net, int ifindex);
/* The device of a NAPI instance, under RCU; null while no instance has an id. */
struct net_device *dev_get_by_napi_id(unsigned int napi_id);
struct net_device *netdev_get_by_index(struct net_namespace *net, int ifindex, void *tracker, gfp_t gfp);
/* The first listed device of the type whose address starts with ha. */
struct net_device *dev_getbyhwaddr_rcu(struct net_namespace *net, unsigned short type, const char *ha);
struct net_device *dev_getbyhwaddr(struct net_namespace *net, unsigned short type, const char *ha);
struct net_device *dev_getfirstbyhwtype(struct net_namespace *net, unsigned short type);
struct net_device *__dev_get_by_flags(struct net_namespace *net, unsigned short flags, unsigned short mask);
struct sockaddr;
/* 0 or -19. */
int dev_get_mac_address(struct sockaddr *sa, struct net_namespace *net, char *dev_name);
int netdev_get_name(struct net_namespace *net, char *name, int ifindex);
int dev_get_iflink(const struct net_device *dev);
/*
 * Stacked devices (net/core/dev_adjacency.cpp). Links change under RTNL;
 * the _rcu readers need only an RCU read-side section.
 */
/* The device's master (the head of its upper list when marked so), or null. */
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
/* 0, -16 (itself or a loop), -31 (too deep), -17 (already above, or that master), -16 (another master). */
int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, struct netlink_ext_ack *extack);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
				 void *upper_info, struct netlink_ext_ack *extack);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
/* Replacing dev's lower device old_dev by new_dev: prepare, then commit or abort. */
int netdev_adjacent_change_prepare(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev,
				   struct netlink_ext_ack *extack);
void netdev_adjacent_change_commit(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev);
void netdev_adjacent_change_abort(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev);
/* Whether upper_dev is above dev at any level. */
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev_all_rcu(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_any_upper_dev(struct net_device *dev);
/* Iterators: *iter starts at the list head and keeps the entry last returned. */
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_next_lower_dev_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter);
/* Iterators: *iter starts at the first entry and keeps the entry to return next. */
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_first_private_rcu(struct net_device *dev);
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev);
void *netdev_adjacent_get_private(struct list_head *adj_list_pos);
/* Every device above or below, depth first; the first non-zero callback result ends the walk. */
int netdev_walk_all_upper_dev_rcu(struct net_device *dev, int (*fn)(struct net_device *dev, void *data), void *data);
int netdev_walk_all_lower_dev(struct net_device *dev, int (*fn)(struct net_device *dev, void *data), void *data);
int netdev_walk_all_lower_dev_rcu(struct net_device *dev, int (*fn)(struct net_device *dev, void *data), void *data);
struct net_device *netdev_get_xmit_slave(struct net_device *dev, struct sk_buff *skb, bool all_slaves);
struct net_device *netdev_sk_get_lowest_dev(struct net_device *dev, struct sock *sk);
/* Around a move between namespaces: the directory links to neighbours go, then come back. */
void adjacency_links_del(struct net_device *dev);
void adjacency_links_add(struct net_device *dev);

/* Waits for a grace period: readers of a table entry just unpublished are done with it. */
void synchronize_net(void);
/* The namespace's device tables. */
int netdev_ns_init(struct net_namespace *net);
void netdev_ns_exit(struct net_namespace *net);

/*
 * Registration and unregistration (net/core/dev_register.cpp). The
 * double-underscore-free forms take RTNL themselves.
 */
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
/* With a list, queues the device there; with null, unregisters it at once. */
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
static inline void unregister_netdevice(struct net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
/* Unregisters the devices queued on the list in one batch (RTNL held). */
void unregister_netdevice_many(struct list_head *head);
void unregister_netdevice_many_notify(struct list_head *head, u32 portid, const struct nlmsghdr *nlh);
void unregister_netdev(struct net_device *dev);
/* The device to-do step run when RTNL is released; it ends by releasing it. */
void netdev_run_todo(void);
/* Woken when a namespace's count of devices being unregistered drops to 0. */
extern struct wait_queue_head unreg_wait_queue;
/* Seconds between the reports of a device whose last reference is slow to go. */
extern unsigned int netdev_unregister_timeout_secs;
/* Frees the raw block the record lives in. */
void netdev_freemem(struct net_device *dev);
/* Closes the up devices on the list (linked through close_link). */
void dev_close_many(struct list_head *head, bool unlink);
/* State changes (net/core/dev_state.cpp), RTNL held. */
int dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
void dev_close(struct net_device *dev);
int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
/* The change without its announcements; then __dev_notify_flags with the flags from before. */
int __dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
/* The link message (for user_changes, echoed to portid when nlh asks) and the UP, DOWN and CHANGE events. */
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int user_changes, u32 portid,
			const struct nlmsghdr *nlh);
/* The flags user space sees: the volatile ones from the device's state. */
unsigned int dev_get_flags(const struct net_device *dev);
/* 0, or -75 when the count would wrap. */
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
int __dev_set_mtu(struct net_device *dev, int new_mtu);
/* 0, or -22 with its text when the MTU lies outside the device's limits. */
int dev_validate_mtu(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack);
int dev_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack);
int dev_set_mac_address_user(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack);
int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len);
/* The length, or -22 for 256 or more; 0 removes the alias. */
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
int dev_alias_read(const struct net_device *dev, char *name, size_t len);
void dev_set_group(struct net_device *dev, int new_group);
int dev_carrier_force(struct net_device *dev, bool new_carrier);
int dev_proto_down_set(struct net_device *dev, bool proto_down);
/* Mask 0 replaces the reasons; otherwise each masked bit takes the value's. */
void dev_proto_down_reason_set(struct net_device *dev, u32 mask, u32 value);
/* A switch or port identity, at most 32 bytes. */
struct netdev_phys_item_id {
	unsigned char id[32];
	unsigned char id_len;
};
int dev_phys_port_id_read(struct net_device *dev, struct netdev_phys_item_id *ppid);
int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len);
/* With recurse, the one parent id all lower devices share, else -95. */
int dev_get_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid, bool recurse);
bool netdev_port_same_parent_id(struct net_device *a, struct net_device *b);
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev);
/* The carrier (net/sched/sch_generic.cpp): changes are counted and reach the link watch. */
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
static inline bool netif_carrier_ok(const struct net_device *dev) { return !test_bit(STATE_NOCARRIER, &dev->state_bits); }
void linkwatch_fire_event(struct net_device *dev);
/* Renames (a pattern is numbered); a refused CHANGENAME puts the old name back everywhere. */
int dev_change_name(struct net_device *dev, const char *newname);
/* Renames the device's sysfs object and the adjacency links that name it. */
int netdev_sysfs_rename(struct net_device *dev, const char *name);
void adjacency_rename_links(struct net_device *dev, const char *oldname);
/* Puts the primary name entry back into the name hash under the current name. */
void netdev_name_entry_rehash(struct net_device *dev);

/* The /proc/net device files of every namespace (net/core/net_procfs.cpp). */
int dev_proc_init(void);
/* The "net" class's side of a device (net/core/net_sysfs.cpp). */
/* Start-up: the network namespace type of sysfs, then the class "net". */
int netdev_class_init(void);
int netdev_sysfs_register(struct net_device *dev);
void netdev_sysfs_unregister(struct net_device *dev);
/* Hands the device's files to the new namespace's owner when that differs. */
int netdev_sysfs_change_owner(struct net_device *dev, struct net_namespace *net_old, struct net_namespace *net_new);
/* The device of that device-tree node or of a node above it, its device held; or null. */
struct net_device *of_find_net_device_by_node(struct device_node *np);
struct class_attr;
int netdev_class_create_file_ns(const struct class_attr *attr, const void *ns);
void netdev_class_remove_file_ns(const struct class_attr *attr, const void *ns);
/* The link watch (net/core/link_watch.cpp). link_mode: what an up link reports. */
#define LINK_MODE_DEFAULT 0
#define LINK_MODE_DORMANT 1
#define LINK_MODE_TESTING 2
void linkwatch_init_operstate(struct net_device *dev);
void linkwatch_flush_dev(struct net_device *dev);
void linkwatch_drain(void);
/* Feature negotiation (net/core/dev_features.cpp). */
int __netdev_update_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
void dev_disable_lro(struct net_device *dev);
void hw_gro_disable(struct net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
/* Device statistics (net/core/dev_stats.cpp; the rest in zelvo/netdev_stats.h). */
int netdev_offload_xstats_disable(struct net_device *dev, int type);
/* The per-queue objects in sysfs follow the counts in use: 0 or an error. */
int netdev_tx_queue_kobjects_update(struct net_device *dev, unsigned int old_num, unsigned int new_num);
int netdev_rx_queue_kobjects_update(struct net_device *dev, unsigned int old_num, unsigned int new_num);
/* Queue counts, traffic classes and limits (net/core/dev_queues.cpp); the setters assert RTNL once registered. */
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
/* Both counts or neither. */
int netif_set_real_num_queues(struct net_device *dev, unsigned int txq, unsigned int rxq);
int netdev_set_num_tc(struct net_device *dev, u8 num_tc);
void netdev_reset_tc(struct net_device *dev);
int netdev_set_tc_queue(struct net_device *dev, u8 tc, u16 count, u16 offset);
int netdev_set_sb_channel(struct net_device *dev, u16 channel);
int netdev_bind_sb_channel_queue(struct net_device *dev, struct net_device *sb_dev, u8 tc, u16 count, u16 offset);
void netdev_unbind_sb_channel(struct net_device *dev, struct net_device *sb_dev);
void netif_set_tso_max_size(struct net_device *dev, unsigned int size);
void netif_set_tso_max_segs(struct net_device *dev, unsigned int segs);
void netif_inherit_tso_max(struct net_device *to, const struct net_device *from);
void netif_tx_stop_all_queues(struct net_device *dev);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);
struct netdev_queue *ingress_queue_create(struct net_device *dev);
static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index)
{
	return &dev->tx_queues[index];
}
static inline bool netif_running(const struct net_device *dev) { return test_bit(STATE_RUNNING, &dev->state_bits); }
static inline bool netif_device_present(const struct net_device *dev)
{
	return test_bit(STATE_PRESENT, &dev->state_bits);
}
/* Stopped by the driver or by the stack. */
static inline bool netif_xmit_stopped(const struct netdev_queue *txq)
{
	return READ_ONCE(txq->state) & ((1UL << QUEUE_STOPPED_BY_DRIVER) | (1UL << QUEUE_STOPPED_BY_STACK));
}
static inline bool netif_xmit_frozen_or_stopped(const struct netdev_queue *txq)
{
	return READ_ONCE(txq->state) &
	       ((1UL << QUEUE_STOPPED_BY_DRIVER) | (1UL << QUEUE_STOPPED_BY_STACK) | (1UL << QUEUE_FROZEN));
}
/*
 * The transmit path (net/core/dev_xmit.cpp) as the queueing disciplines
 * call it. dev_hard_start_xmit hands the chain to the driver and returns
 * what it did not send, the last driver code in *ret.
 */
struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq,
				    int *ret);
/* Segments, checksums and tags what the device cannot; failed packets are freed and left out. */
struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev, bool *again);
/* Puts the qdisc on the transmit softirq's list once (QS_SCHED). */
void __netif_schedule(struct Qdisc *q);
/* Schedules the queue's active qdisc unless the queue is stopped. */
void netif_schedule_queue(struct netdev_queue *txq);
/* Packets one qdisc run may send: "dev_weight" x "dev_weight_tx_bias". */
extern int tx_run_quota;
/* Queueing disciplines of a device (net/sched/sch_generic.cpp). */
void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_deactivate(struct net_device *dev);
void dev_shutdown(struct net_device *dev);

/*
 * What an offload handler does for one protocol, in this order: software
 * segmentation (a segment list or an error pointer), receive merging
 * against the packets held in a bucket, and finishing a merged packet at
 * its network header offset (0 or an error). Any may be null.
 */
struct offload_handlers {
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
	struct sk_buff *(*gro_receive)(struct list_head *head, struct sk_buff *skb);
	int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

/* GRO holds received packets per bucket, newest first. */
#define GRO_BUCKETS 8
struct gro_bucket {
	struct list_head list;
	int count;
};

/* A NAPI context: a driver's poll function and its receive state. */
struct napi_struct {
	struct list_head sched_link;
	unsigned long state;
	int weight;
	int defer_irq_count;
	u32 gro_mask;
	int (*poll)(struct napi_struct *napi, int budget);
	int netpoll_owner;
	/* The processor that owns the context's list: -1 when not scheduled. */
	int sched_cpu;
	struct net_device *dev;
	struct gro_bucket gro_buckets[GRO_BUCKETS];
	/* The buffer that fragment-based receive fills and reuses. */
	struct sk_buff *frag_skb;
	struct list_head rx_batch;
	int rx_batch_len;
	u32 napi_id;
	struct hrtimer defer_timer;
	struct task_struct *poll_thread;
	struct list_head dev_link;
	struct hlist_node id_link;
};

/* NAPI state bits (`state`). */
enum napi_state_bit {
	NAPI_BIT_SCHED = 0,
	NAPI_BIT_MISSED = 1,
	NAPI_BIT_DISABLE_PENDING = 2,
	NAPI_BIT_NETPOLL = 3,
	NAPI_BIT_LISTED = 4,
	NAPI_BIT_NO_BUSY_POLL = 5,
	NAPI_BIT_IN_BUSY_POLL = 6,
	NAPI_BIT_PREFER_BUSY_POLL = 7,
	NAPI_BIT_THREADED = 8,
	NAPI_BIT_SCHED_THREADED = 9,
};
#define NAPIF(bit) (1UL << NAPI_BIT_##bit)
static_assert(offsetof(struct napi_struct, state) == 8 && offsetof(struct napi_struct, poll) == 24 &&
	      offsetof(struct napi_struct, dev) == 36 && offsetof(struct napi_struct, gro_buckets) == 40 &&
	      offsetof(struct napi_struct, frag_skb) == 136 && offsetof(struct napi_struct, napi_id) == 152 &&
	      offsetof(struct napi_struct, defer_timer) == ALIGN(156, alignof(struct hrtimer)));

/* The processor's packet-path state (one processor: one record). */
struct softnet_data {
	struct list_head pending_polls;
	struct sk_buff_head rx_process_queue;
	u32 processed_count;
	u32 squeeze_count;
	bool in_rx_softirq;
	struct Qdisc *tx_sched_head;
	struct Qdisc **tx_sched_tail;
	/* Buffers freed in interrupt context, linked through next, for the transmit softirq. */
	struct sk_buff *tx_free_list;
	u16 xmit_depth;
	bool xmit_more;
	bool xmit_skip_txq;
	u32 steered_count;
	u32 dropped_count;
	struct sk_buff_head rx_input_queue;
	struct napi_struct backlog_napi;
};
extern struct softnet_data softnet_data;
static_assert(offsetof(struct softnet_data, rx_process_queue) == 8 && offsetof(struct softnet_data, processed_count) == 20 &&
	      offsetof(struct softnet_data, in_rx_softirq) == 28 && offsetof(struct softnet_data, tx_sched_head) == 32 &&
	      offsetof(struct softnet_data, tx_free_list) == 40 && offsetof(struct softnet_data, xmit_depth) == 44 &&
	      offsetof(struct softnet_data, steered_count) == 48 && offsetof(struct softnet_data, rx_input_queue) == 56 &&
	      offsetof(struct softnet_data, backlog_napi) == ALIGN(68, alignof(struct napi_struct)));

/*
 * A protocol handler or packet tap (type 0x0003, in network order, sees
 * every protocol). Bound to dev, it sees only that device's packets.
 * handler owns the reference it is given.
 */
struct packet_type {
	__be16 type;
	bool skip_outgoing;
	struct net_device *dev;
	int (*handler)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		       struct net_device *orig_dev);
	void (*list_handler)(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev);
	bool (*owner_match)(struct packet_type *pt, struct sock *sk);
	struct net_namespace *owner_net;
	void *owner_priv;
	struct list_head link;
};
static_assert(offsetof(struct packet_type, dev) == 4 && offsetof(struct packet_type, handler) == 8 &&
	      offsetof(struct packet_type, owner_priv) == 24 && offsetof(struct packet_type, link) == 28);

/* Every protocol: the type of taps. */
#define PACKET_TYPE_ALL 0x0003
/* Buckets of the per-type registry: the type as stored, AND this mask. */
#define PTYPE_HASH_MASK 15

/* The registries (net/core/dev.cpp): global taps, per-type buckets. */
extern struct list_head ptype_all;
extern struct list_head ptype_base[PTYPE_HASH_MASK + 1];
void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
/* Removes and waits for a grace period: the caller may free pt afterwards. */
void dev_remove_pack(struct packet_type *pt);

/* A receive handler's verdicts. */
enum rx_handler_result {
	RX_HANDLER_CONSUMED = 0,
	RX_HANDLER_ANOTHER = 1,
	RX_HANDLER_EXACT = 2,
	RX_HANDLER_PASS = 3,
};
/* RTNL held: 0, -16 when the device has one, -22 when it takes none. */
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
bool netdev_is_rx_handler_busy(struct net_device *dev);

/* Whether any tap would see dev's packets. */
bool dev_nit_active(struct net_device *dev);
/* Hands a packet being sent to the taps. */
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev);

/* Usage counters of the optional hooks: a hook runs while its counter is above 0. */
extern struct static_key ingress_needed_key;
extern struct static_key egress_needed_key;
extern struct static_key tcx_needed_key;
extern struct static_key generic_xdp_needed_key;
extern struct static_key backlog_threads_key;
void net_inc_ingress_queue(void);
void net_dec_ingress_queue(void);
void net_inc_egress_queue(void);
void net_dec_egress_queue(void);
void tcx_inc(void);
void tcx_dec(void);
/* Processor tear-down: hands the departed processor's work to this one (never on one processor). */
int softnet_cpu_dead(unsigned int oldcpu);

/*
 * The receive path (net/core/dev_rx.cpp). Entry points take the buffer:
 * 0 accepted, 1 dropped, or a handler's negative error.
 */
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1
extern int netdev_max_backlog;
/* The receive-hash key drivers share ("net.core.netdev_rss_key"). */
#define NETDEV_RSS_KEY_LEN 52
extern u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
extern int netdev_tstamp_prequeue;
extern int dev_weight;
extern int dev_weight_rx_bias;
extern int dev_rx_weight;
extern int dev_weight_tx_bias;
int netif_rx(struct sk_buff *skb);
/* The same with bottom halves already off. */
int __netif_rx(struct sk_buff *skb);
int netif_receive_skb(struct sk_buff *skb);
int netif_receive_skb_core(struct sk_buff *skb);
void netif_receive_skb_list(struct list_head *head);
void receive_list_internal(struct list_head *head);
int receive_one(struct sk_buff *skb, bool pfmemalloc);
/* Classifies *pskb; the last interested handler comes back in *handler_out for the caller to call. */
int receive_core(struct sk_buff **pskb, bool pfmemalloc, struct packet_type **handler_out);
int backlog_enqueue(struct sk_buff *skb);
int backlog_poll(struct napi_struct *napi, int quota);
/* Drops the packets of devices being unregistered from both backlog queues. */
void backlog_flush_work(void);
int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int dev_forward_skb_unchecked(struct net_device *dev, struct sk_buff *skb);
bool is_skb_forwardable(const struct net_device *dev, const struct sk_buff *skb);
int dev_loopback_xmit(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
struct bpf_mprog_entry;
/* The attached hook programs in order until one answers other than TC_VERDICT_NEXT. */
int tc_progs_run(struct bpf_mprog_entry *entry, struct sk_buff *skb);
/* Counts the packet on the entry's classifier and runs its filters: the verdict, -1 without one. */
int tc_chain_run(struct bpf_mprog_entry *entry, struct sk_buff *skb);

/*
 * NAPI (net/core/napi.cpp). A context is added disabled; drivers claim it
 * with napi_schedule_prep and schedule it with __napi_schedule.
 */
#define NAPI_POLL_WEIGHT 64
extern int netdev_budget;
extern unsigned int netdev_budget_usecs;
void netif_napi_add_weight(struct net_device *dev, struct napi_struct *napi,
			   int (*poll)(struct napi_struct *, int), int weight);
static inline void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
				  int (*poll)(struct napi_struct *, int))
{
	netif_napi_add_weight(dev, napi, poll, NAPI_POLL_WEIGHT);
}
void __netif_napi_del(struct napi_struct *napi);
void netif_napi_del(struct napi_struct *napi);
void napi_enable(struct napi_struct *napi);
void napi_disable(struct napi_struct *napi);
bool napi_schedule_prep(struct napi_struct *napi);
void __napi_schedule(struct napi_struct *napi);
void __napi_schedule_irqoff(struct napi_struct *napi);
static inline bool napi_schedule(struct napi_struct *napi)
{
	if (napi_schedule_prep(napi)) {
		__napi_schedule(napi);
		return true;
	}
	return false;
}
/* False: the context is still (or again) scheduled and the device interrupt must stay off. */
bool napi_complete_done(struct napi_struct *napi, int work_done);
static inline bool napi_complete(struct napi_struct *napi) { return napi_complete_done(napi, 0); }
void napi_sched_locked(struct softnet_data *sd, struct napi_struct *napi);
int napi_poll_one(struct napi_struct *napi, bool *repoll);
void napi_thread_loop(struct napi_struct *napi);
int napi_thread_create(struct napi_struct *napi);
int dev_set_threaded(struct net_device *dev, bool threaded);
void net_rx_softirq(struct softirq_action *h);
/* Registers the backlog threads "backlog_napi/%u". */
int backlog_threads_register(void);
/* Hands the context's finished GRO packets to list receive. */
void gro_batch_flush(struct napi_struct *napi);

/* GRO results and entry points (net/core/gro.cpp). */
enum gro_result {
	GRO_MERGED = 0,
	GRO_MERGED_FREE = 1,
	GRO_HELD = 2,
	GRO_NORMAL = 3,
	GRO_CONSUMED = 4,
};
enum gro_result napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
void napi_gro_flush(struct napi_struct *napi, bool flush_old);

/*
 * The transmit path (net/core/dev_xmit.cpp): 0 or the discipline's low 4
 * bits, 1 from a hook's drop, -12 when validation dropped the packet,
 * -100 on a device that is down or looping.
 */
#define XMIT_RECURSION_LIMIT 8
int __dev_queue_xmit(struct sk_buff *skb, struct net_device *sb_dev);
static inline int dev_queue_xmit(struct sk_buff *skb) { return __dev_queue_xmit(skb, nullptr); }
static inline int dev_queue_xmit_accel(struct sk_buff *skb, struct net_device *sb_dev)
{
	return __dev_queue_xmit(skb, sb_dev);
}
/* Taken: at most 14, signed. */
static inline bool dev_xmit_complete(int rc) { return rc <= 14; }
void qdisc_len_init(struct sk_buff *skb);
struct netdev_queue *pick_tx_queue(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
u16 netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
int netdev_txq_to_tc(struct net_device *dev, unsigned int txq);
u16 dev_pick_tx_zero(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
u16 dev_pick_tx_cpu_id(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features);
void netdev_xmit_skip_txqueue(bool skip);
int __dev_direct_xmit(struct sk_buff *skb, u16 queue_id);
void net_tx_softirq(struct softirq_action *h);
void netif_tx_wake_queue(struct netdev_queue *txq);
int dev_fill_metadata_dst(struct net_device *dev, struct sk_buff *skb);
/* Where a frame for daddr would leave: at most 5 entries. */
#define NET_DEVICE_PATH_STACK_MAX 5
enum net_device_path_type {
	DEV_PATH_ETHERNET = 0,
	DEV_PATH_VLAN = 1,
	DEV_PATH_BRIDGE = 2,
};
struct net_device_path {
	u32 type;
	const struct net_device *dev;
	u8 data[12];
};
struct net_device_path_stack {
	int num_paths;
	struct net_device_path path[NET_DEVICE_PATH_STACK_MAX];
};
/* A tag a path step adds: VLAN id and tag protocol. */
struct net_device_path_vlan {
	u16 id;
	__be16 proto;
};
#define NET_DEVICE_PATH_VLANS_MAX 2
struct net_device_path_ctx {
	const struct net_device *dev;
	u8 daddr[6];
	u8 num_vlans;
	u8 pad;
	struct net_device_path_vlan vlan[NET_DEVICE_PATH_VLANS_MAX];
	u8 hop_data[8];
};
static_assert(sizeof(struct net_device_path_ctx) == 28);
int dev_fill_forward_path(const struct net_device *dev, const u8 *daddr, struct net_device_path_stack *stack);

/* Checks before a packet meets the driver (net/core/dev_xmit_check.cpp): the packet, or null when dropped. */
struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev, bool *again);

/* Generic XDP on receive (net/core/xdp_generic.cpp): 2 (pass) or a verdict after which the buffer is gone. */
#define XDP_PASS_VERDICT 2
/* Attaches, replaces or detaches the program of descriptor fd (-1: none) in the mode the flags name. RTNL held. */
int dev_change_xdp_fd(struct net_device *dev, struct netlink_ext_ack *extack, int fd, int expected_fd, u32 flags);
int do_xdp_generic(struct bpf_prog *xdp_prog, struct sk_buff **pskb);

static inline bool netif_xmit_frozen_or_drv_stopped(const struct netdev_queue *txq)
{
	return txq->state & ((1UL << QUEUE_STOPPED_BY_DRIVER) | (1UL << QUEUE_FROZEN));
}
static inline void netif_tx_stop_queue(struct netdev_queue *txq) { set_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state); }
static inline bool netif_tx_queue_stopped(const struct netdev_queue *txq)
{
	return test_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
}

/*
 * Frees a buffer from hard-interrupt context or with interrupts disabled:
 * the last reference queues it for the transmit softirq, which frees it
 * with reason.
 */
void dev_kfree_skb_irq_reason(struct sk_buff *skb, enum skb_drop_reason reason);
/* The same in those contexts; elsewhere the buffer is freed at once. */
void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason);
/* The start-up call of the device core (subsys level). */
int netdev_core_init(void);
/* A dying namespace's devices are unregistered in one batch (net/core/dev_netns.cpp). */
void default_device_exit_list(struct list_head *net_exit_list);
/* Moves a registered device to net (RTNL held): 0, or -22, -17, -16 and the like before anything changed. */
int __dev_change_net_namespace(struct net_device *dev, struct net_namespace *net, const char *pat, int new_ifindex);
/* A dying namespace's devices that may go home move to the initial namespace (RTNL held). */
void default_device_exit_net(struct net_namespace *net);
/* The registrations that follow dev leave its namespace's chain for net's. */
void move_netdevice_notifiers_dev_net(struct net_device *dev, struct net_namespace *net);
/* Makes and registers each namespace's "lo" (drivers/net/loopback.cpp). */
extern struct pernet_operations loopback_namespace_ops;
/* Where routes and neighbours whose device went away send: it drops everything. */
extern struct net_device *blackhole_netdev;
/* Start-up (device level): the blackhole device, up and running, never registered. */
int blackhole_netdev_init(void);

/* The context's fragment-receive buffer, allocated when missing; null on failure (net/core/gro.cpp). */
struct sk_buff *napi_get_frags(struct napi_struct *napi);

/* Receive buffers (net/core/skbuff.cpp). */
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp);
struct sk_buff *__netdev_alloc_skb_ip_align(struct net_device *dev, unsigned int len, gfp_t gfp);
struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int len, gfp_t gfp);
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int len)
{
	return __netdev_alloc_skb(dev, len, GFP_ATOMIC);
}
static inline struct sk_buff *napi_alloc_skb(struct napi_struct *napi, unsigned int len)
{
	return __napi_alloc_skb(napi, len, GFP_ATOMIC);
}
/* Checks a NAPI context being registered: its fragment buffer can be made and freed. */
void napi_frags_check(struct napi_struct *napi);

/* Interface ioctls (net/core/dev_ioctl.cpp): the command's result; *need_copyout asks for ifr back. */
struct ifreq;
struct ifconf;
int dev_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq *ifr, void __user *data,
	      bool *need_copyout);
/* SIOCGIFCONF: the interfaces' addresses into the user's buffer. */
int dev_ifconf(struct net_namespace *net, struct ifconf __user *ifc);
/* Asks for the module of a device not there yet ("netdev-NAME", then "NAME"). */
void dev_load(struct net_namespace *net, const char *name);
/* The driver's MII and time-stamping ioctl: -EOPNOTSUPP without one, -ENODEV while the device is away. */
int dev_eth_ioctl(struct net_device *dev, struct ifreq *ifr, unsigned int cmd);
/* An upper device's time-stamping request passed to the device below it. */
int generic_hwtstamp_get_lower(struct net_device *dev, struct kernel_hwtstamp_config *kernel_cfg);
int generic_hwtstamp_set_lower(struct net_device *dev, struct kernel_hwtstamp_config *kernel_cfg,
			       struct netlink_ext_ack *extack);
