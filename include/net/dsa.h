/*
 * Switch trees (net/dsa/): managed switch chips reached through a conduit
 * device whose frames carry a switch tag. A tree gathers the switches of
 * one cabled group; every port of every switch is on the tree's port list.
 * The tagging protocols ("taggers") sit in a registry from which the tree
 * set-up picks one per tree.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/refcount.h>
#include <zelvo/phy.h>
#include <zelvo/phylink.h>
#include <zelvo/module_ref.h>
#include <net/devlink.h>
#include <net/switchdev.h>

struct sk_buff;
struct net_device;
struct dsa_switch;
struct dsa_port;
struct device;
struct device_node;
struct mii_bus;
struct phylink;
struct phylink_pcs_handle;
struct phylink_state;
struct netlink_ext_ack;
struct packet_type;
struct work_struct;
struct ethtool_ops;
struct ethtool_regs;
struct ethtool_eth_phy_stats;
struct ethtool_eth_mac_stats;
struct ethtool_eth_ctrl_stats;
struct ethtool_rmon_stats;
struct ethtool_rmon_hist_range;
struct ethtool_pause_stats;
struct ethtool_test;
struct ethtool_wolinfo;
struct ethtool_ts_info;
struct ethtool_mm_state;
struct ethtool_mm_cfg;
struct ethtool_mm_stats;
struct ethtool_eee;
struct ethtool_eeprom;
struct ethtool_rxnfc;
struct ifreq;

/* The pseudo protocol of frames received on a conduit, tag still in front. */
#define ETH_P_SWITCH_TAG 0x00f8

/* Tagging protocol numbers (what get_tag_protocol answers). */
#define DSA_TAG_PROTO_NONE 0
#define DSA_TAG_PROTO_QCA 10

/* A tagging protocol: adds the tag on transmit, removes it on receive. */
struct dsa_device_ops {
	struct sk_buff *(*xmit)(struct sk_buff *skb, struct net_device *dev);
	struct sk_buff *(*rcv)(struct sk_buff *skb, struct net_device *dev);
	/* Optional: the protocol behind the tag and the tag's length. */
	void (*flow_dissect)(const struct sk_buff *skb, __be16 *proto, int *offset);
	int (*connect)(struct dsa_switch *ds);
	void (*disconnect)(struct dsa_switch *ds);
	u32 needed_headroom;
	u32 needed_tailroom;
	const char *name;
	u32 proto;
	bool promisc_on_master;
};

/* What a conduit's MTU grows by to carry the tag. */
static inline u32 dsa_tag_protocol_overhead(const struct dsa_device_ops *ops)
{
	return ops->needed_headroom + ops->needed_tailroom;
}

/* An entry of the tagger registry. */
struct dsa_tag_driver {
	const struct dsa_device_ops *ops;
	struct list_head list;
	struct module *owner;
};

/* Whether dev is the conduit of a switch tree whose tagger receives frames. */
bool dev_is_switch_conduit(const struct net_device *dev);
/* The tagger of a conduit, or null for any other device. */
const struct dsa_device_ops *dev_switch_tagger(const struct net_device *dev);

#define DSA_MAX_PORTS 12

enum dsa_port_type {
	DSA_PORT_TYPE_UNUSED = 0,
	DSA_PORT_TYPE_CPU = 1,
	DSA_PORT_TYPE_DSA = 2,
	DSA_PORT_TYPE_USER = 3,
};

struct dsa_lag;

struct dsa_switch_tree {
	struct list_head list;
	struct list_head ports;
	struct raw_notifier_head event_chain;
	u32 index;
	refcount_t refcount;
	struct dsa_lag **lags;
	const struct dsa_device_ops *tag_ops;
	u32 default_proto;
	bool setup;
	struct list_head links;
	u32 lags_len;
	u32 last_switch;
};

/* One direction of a cable between two switches of a tree. */
struct dsa_link {
	struct dsa_port *dp;
	struct dsa_port *link_dp;
	struct list_head list;
};

/* A bridge offloaded by ports of a tree. */
struct dsa_bridge {
	struct net_device *dev;
	u32 num;
	bool tx_fwd_offload;
	refcount_t refcount;
};

/* An offloaded link aggregation. */
struct dsa_lag {
	struct net_device *dev;
	u32 id;
	struct mutex fdb_lock;
	struct list_head fdbs;
	refcount_t refcount;
};

enum dsa_db_type {
	DSA_DB_PORT = 0,
	DSA_DB_LAG = 1,
	DSA_DB_BRIDGE = 2,
};

/* The forwarding database an address belongs to. */
struct dsa_db {
	enum dsa_db_type type;
	union {
		const struct dsa_port *dp;
		struct dsa_lag lag;
		struct dsa_bridge bridge;
	};
};

/* A reference-counted address on a CPU port, DSA link port or LAG. */
struct dsa_mac_addr {
	u8 addr[6];
	u16 vid;
	refcount_t refcount;
	struct list_head list;
	struct dsa_db db;
};

struct dsa_vlan {
	u16 vid;
	refcount_t refcount;
	struct list_head list;
};

/* Platform data of a switch described without a device tree. */
struct dsa_chip_data {
	/* Per port: the device whose network device child is the conduit. */
	struct device *netdev[DSA_MAX_PORTS];
	/* Per port: "cpu", "dsa", a user port's name, or null to skip it. */
	char *port_names[DSA_MAX_PORTS];
	/* The switch's EEPROM length when the board knows it (0: ask the driver). */
	int eeprom_len;
};

struct dsa_port {
	/* A CPU port's conduit; a user port's own device. */
	union {
		struct net_device *master;
		struct net_device *slave;
	};
	/* Copies for the receive path (CPU ports). */
	const struct dsa_device_ops *tag_ops;
	struct dsa_switch_tree *dst;
	struct sk_buff *(*rcv)(struct sk_buff *skb, struct net_device *dev);
	struct dsa_switch *ds;
	unsigned int index;
	enum dsa_port_type type;
	const char *name;
	struct dsa_port *cpu_dp;
	u8 mac[6];
	u8 stp_state;
	/* One byte, vlan_filtering at 0x80 down to setup at 0x02. */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	u8 vlan_filtering : 1;
	u8 learning : 1;
	u8 lag_tx_enabled : 1;
	u8 master_admin_up : 1;
	u8 master_oper_up : 1;
	u8 cpu_port_in_lag : 1;
	u8 setup : 1;
	u8 : 1;
#else
	u8 : 1;
	u8 setup : 1;
	u8 cpu_port_in_lag : 1;
	u8 master_oper_up : 1;
	u8 master_admin_up : 1;
	u8 lag_tx_enabled : 1;
	u8 learning : 1;
	u8 vlan_filtering : 1;
#endif
	struct device_node *dn;
	unsigned int ageing_time;
	struct dsa_bridge *bridge;
	struct devlink_port devlink_port;
	struct phylink *pl;
	struct phylink_mac_desc pl_config;
	struct dsa_lag *lag;
	struct net_device *hsr_dev;
	struct list_head list;
	const struct ethtool_ops *orig_ethtool_ops;
	struct mutex addr_lists_lock;
	struct list_head fdbs;
	struct list_head mdbs;
	struct mutex vlans_lock;
	struct list_head vlans;
};

/* A slot of the driver's table that the switch code does not call yet. */
typedef void (*dsa_op_slot)(void);

/* One hardware forwarding entry, for a port's dump: 0 to go on. */
typedef int dsa_fdb_dump_cb_t(const unsigned char *addr, u16 vid, bool is_static, void *data);

struct switchdev_obj;
struct switchdev_obj_port_vlan;
struct switchdev_obj_port_mdb;
struct switchdev_mst_state;
struct switchdev_vlan_msti;
struct switchdev_brport_flags;
struct dev_notifier_upper_info;
struct netdev_lag_upper_info;
struct flow_cls_offload;

/* A matchall mirror of a port: where its frames are copied, and which direction. */
struct dsa_mall_mirror_tc_entry {
	u8 to_local_port;
	bool ingress;
};

/* A matchall policer of a port's ingress. */
struct dsa_mall_policer_tc_entry {
	u32 burst;
	u64 rate_bytes_per_sec;
};

struct dsa_switch_ops;
struct dsa_8021q_context;

struct dsa_switch {
	struct device *dev;
	struct dsa_switch_tree *dst;
	unsigned int index;
	/* One word, setup in the most significant bit. */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	u32 setup : 1;
	u32 vlan_filtering_is_global : 1;
	u32 needs_standalone_vlan_filtering : 1;
	u32 configure_vlan_while_not_filtering : 1;
	u32 untag_bridge_pvid : 1;
	u32 assisted_learning_on_cpu_port : 1;
	u32 vlan_filtering : 1;
	u32 mtu_enforcement_ingress : 1;
	u32 fdb_isolation : 1;
	u32 : 23;
#else
	u32 : 23;
	u32 fdb_isolation : 1;
	u32 mtu_enforcement_ingress : 1;
	u32 vlan_filtering : 1;
	u32 assisted_learning_on_cpu_port : 1;
	u32 untag_bridge_pvid : 1;
	u32 configure_vlan_while_not_filtering : 1;
	u32 needs_standalone_vlan_filtering : 1;
	u32 vlan_filtering_is_global : 1;
	u32 setup : 1;
#endif
	struct notifier_block event_nb;
	void *priv;
	void *tagger_data;
	struct dsa_chip_data *chip_data;
	const struct dsa_switch_ops *ops;
	const struct phylink_mac_table *phylink_mac_ops;
	u32 phys_mii_mask;
	struct mii_bus *user_mii_bus;
	unsigned int ageing_time_min;
	unsigned int ageing_time_max;
	struct dsa_8021q_context *tag_8021q_ctx;
	struct devlink *devlink;
	unsigned int num_tx_queues;
	unsigned int num_lag_ids;
	unsigned int max_num_bridges;
	unsigned int num_ports;
};

/* The driver's operations, in table order; slots a driver leaves empty are null. */
struct dsa_switch_ops {
	int (*get_tag_protocol)(struct dsa_switch *ds, int port, int mprot);
	int (*change_tag_protocol)(struct dsa_switch *ds, int proto);
	int (*connect_tag_protocol)(struct dsa_switch *ds, int proto);
	int (*port_change_master)(struct dsa_switch *ds, int port, struct net_device *master,
				  struct netlink_ext_ack *extack);
	int (*setup)(struct dsa_switch *ds);
	void (*teardown)(struct dsa_switch *ds);
	int (*port_setup)(struct dsa_switch *ds, int port);
	void (*port_teardown)(struct dsa_switch *ds, int port);
	u32 (*get_phy_flags)(struct dsa_switch *ds, int port);
	int (*phy_read)(struct dsa_switch *ds, int port, int regnum);
	int (*phy_write)(struct dsa_switch *ds, int port, int regnum, u16 val);
	void (*adjust_link)(struct dsa_switch *ds, int port, struct phy_device *phydev);
	dsa_op_slot reserved0;
	void (*phylink_get_caps)(struct dsa_switch *ds, int port, unsigned long *interfaces,
				 unsigned long *mac_caps);
	struct phylink_pcs_handle *(*phylink_mac_select_pcs)(struct dsa_switch *ds, int port,
							     enum phy_interface_t interface);
	int (*phylink_mac_prepare)(struct dsa_switch *ds, int port, unsigned int mode,
				   enum phy_interface_t interface);
	void (*phylink_mac_config)(struct dsa_switch *ds, int port, unsigned int mode,
				   const struct phylink_state *state);
	int (*phylink_mac_finish)(struct dsa_switch *ds, int port, unsigned int mode,
				  enum phy_interface_t interface);
	void (*phylink_mac_link_down)(struct dsa_switch *ds, int port, unsigned int mode,
				      enum phy_interface_t interface);
	void (*phylink_mac_link_up)(struct dsa_switch *ds, int port, unsigned int mode,
				    enum phy_interface_t interface, struct phy_device *phydev, int speed,
				    int duplex, bool tx_pause, bool rx_pause);
	void (*phylink_fixed_state)(struct dsa_switch *ds, int port, struct phylink_state *state);
	void (*get_strings)(struct dsa_switch *ds, int port, u32 stringset, u8 *data);
	void (*get_ethtool_stats)(struct dsa_switch *ds, int port, u64 *data);
	int (*get_sset_count)(struct dsa_switch *ds, int port, int sset);
	void (*get_ethtool_phy_stats)(struct dsa_switch *ds, int port, u64 *data);
	void (*get_eth_phy_stats)(struct dsa_switch *ds, int port, struct ethtool_eth_phy_stats *stats);
	void (*get_eth_mac_stats)(struct dsa_switch *ds, int port, struct ethtool_eth_mac_stats *stats);
	void (*get_eth_ctrl_stats)(struct dsa_switch *ds, int port, struct ethtool_eth_ctrl_stats *stats);
	void (*get_rmon_stats)(struct dsa_switch *ds, int port, struct ethtool_rmon_stats *stats,
			       const struct ethtool_rmon_hist_range **ranges);
	dsa_op_slot get_stats64;
	void (*get_pause_stats)(struct dsa_switch *ds, int port, struct ethtool_pause_stats *stats);
	void (*self_test)(struct dsa_switch *ds, int port, struct ethtool_test *etest, u64 *data);
	void (*get_wol)(struct dsa_switch *ds, int port, struct ethtool_wolinfo *w);
	int (*set_wol)(struct dsa_switch *ds, int port, struct ethtool_wolinfo *w);
	int (*get_ts_info)(struct dsa_switch *ds, int port, struct ethtool_ts_info *ts);
	int (*get_mm)(struct dsa_switch *ds, int port, struct ethtool_mm_state *state);
	int (*set_mm)(struct dsa_switch *ds, int port, struct ethtool_mm_cfg *cfg, struct netlink_ext_ack *extack);
	void (*get_mm_stats)(struct dsa_switch *ds, int port, struct ethtool_mm_stats *stats);
	dsa_op_slot reserved1;
	dsa_op_slot reserved2;
	dsa_op_slot reserved3;
	dsa_op_slot reserved4;
	dsa_op_slot reserved5;
	dsa_op_slot reserved6;
	dsa_op_slot reserved7;
	int (*port_enable)(struct dsa_switch *ds, int port, struct phy_device *phy);
	void (*port_disable)(struct dsa_switch *ds, int port);
	struct dsa_port *(*preferred_default_local_cpu_port)(struct dsa_switch *ds);
	int (*get_mac_eee)(struct dsa_switch *ds, int port, struct ethtool_eee *e);
	int (*set_mac_eee)(struct dsa_switch *ds, int port, struct ethtool_eee *e);
	int (*get_eeprom_len)(struct dsa_switch *ds);
	int (*get_eeprom)(struct dsa_switch *ds, struct ethtool_eeprom *eeprom, u8 *data);
	int (*set_eeprom)(struct dsa_switch *ds, struct ethtool_eeprom *eeprom, u8 *data);
	int (*get_regs_len)(struct dsa_switch *ds, int port);
	void (*get_regs)(struct dsa_switch *ds, int port, struct ethtool_regs *regs, void *p);
	int (*port_prechangeupper)(struct dsa_switch *ds, int port, struct dev_notifier_upper_info *info);
	int (*set_ageing_time)(struct dsa_switch *ds, unsigned int msecs);
	int (*port_bridge_join)(struct dsa_switch *ds, int port, struct dsa_bridge bridge, bool *tx_fwd_offload,
				struct netlink_ext_ack *extack);
	void (*port_bridge_leave)(struct dsa_switch *ds, int port, struct dsa_bridge bridge);
	void (*port_stp_state_set)(struct dsa_switch *ds, int port, u8 state);
	int (*port_mst_state_set)(struct dsa_switch *ds, int port, const struct switchdev_mst_state *state);
	void (*port_fast_age)(struct dsa_switch *ds, int port);
	int (*port_vlan_fast_age)(struct dsa_switch *ds, int port, u16 vid);
	int (*port_pre_bridge_flags)(struct dsa_switch *ds, int port, struct switchdev_brport_flags flags,
				     struct netlink_ext_ack *extack);
	int (*port_bridge_flags)(struct dsa_switch *ds, int port, struct switchdev_brport_flags flags,
				 struct netlink_ext_ack *extack);
	void (*port_set_host_flood)(struct dsa_switch *ds, int port, bool uc, bool mc);
	int (*port_vlan_filtering)(struct dsa_switch *ds, int port, bool vlan_filtering, struct netlink_ext_ack *extack);
	int (*port_vlan_add)(struct dsa_switch *ds, int port, const struct switchdev_obj_port_vlan *vlan,
			     struct netlink_ext_ack *extack);
	int (*port_vlan_del)(struct dsa_switch *ds, int port, const struct switchdev_obj_port_vlan *vlan);
	int (*vlan_msti_set)(struct dsa_switch *ds, struct dsa_bridge bridge, const struct switchdev_vlan_msti *msti);
	int (*port_fdb_add)(struct dsa_switch *ds, int port, const unsigned char *addr, u16 vid, struct dsa_db db);
	int (*port_fdb_del)(struct dsa_switch *ds, int port, const unsigned char *addr, u16 vid, struct dsa_db db);
	int (*port_fdb_dump)(struct dsa_switch *ds, int port, dsa_fdb_dump_cb_t *cb, void *data);
	int (*lag_fdb_add)(struct dsa_switch *ds, struct dsa_lag lag, const unsigned char *addr, u16 vid, struct dsa_db db);
	int (*lag_fdb_del)(struct dsa_switch *ds, struct dsa_lag lag, const unsigned char *addr, u16 vid, struct dsa_db db);
	int (*port_mdb_add)(struct dsa_switch *ds, int port, const struct switchdev_obj_port_mdb *mdb, struct dsa_db db);
	int (*port_mdb_del)(struct dsa_switch *ds, int port, const struct switchdev_obj_port_mdb *mdb, struct dsa_db db);
	int (*get_rxnfc)(struct dsa_switch *ds, int port, struct ethtool_rxnfc *nfc, u32 *rule_locs);
	int (*set_rxnfc)(struct dsa_switch *ds, int port, struct ethtool_rxnfc *nfc);
	int (*cls_flower_add)(struct dsa_switch *ds, int port, struct flow_cls_offload *cls, bool ingress);
	int (*cls_flower_del)(struct dsa_switch *ds, int port, struct flow_cls_offload *cls, bool ingress);
	int (*cls_flower_stats)(struct dsa_switch *ds, int port, struct flow_cls_offload *cls, bool ingress);
	int (*port_mirror_add)(struct dsa_switch *ds, int port, struct dsa_mall_mirror_tc_entry *mirror, bool ingress,
			       struct netlink_ext_ack *extack);
	void (*port_mirror_del)(struct dsa_switch *ds, int port, struct dsa_mall_mirror_tc_entry *mirror);
	int (*port_policer_add)(struct dsa_switch *ds, int port, struct dsa_mall_policer_tc_entry *policer);
	void (*port_policer_del)(struct dsa_switch *ds, int port);
	int (*port_setup_tc)(struct dsa_switch *ds, int port, int type, void *type_data);
	int (*crosschip_bridge_join)(struct dsa_switch *ds, int tree_index, int sw_index, int port,
				     struct dsa_bridge bridge, struct netlink_ext_ack *extack);
	void (*crosschip_bridge_leave)(struct dsa_switch *ds, int tree_index, int sw_index, int port,
				       struct dsa_bridge bridge);
	int (*crosschip_lag_change)(struct dsa_switch *ds, int sw_index, int port);
	int (*crosschip_lag_join)(struct dsa_switch *ds, int sw_index, int port, struct dsa_lag lag,
				  struct netdev_lag_upper_info *info, struct netlink_ext_ack *extack);
	int (*crosschip_lag_leave)(struct dsa_switch *ds, int sw_index, int port, struct dsa_lag lag);
	int (*port_hwtstamp_get)(struct dsa_switch *ds, int port, struct ifreq *ifr);
	int (*port_hwtstamp_set)(struct dsa_switch *ds, int port, struct ifreq *ifr);
	void (*port_txtstamp)(struct dsa_switch *ds, int port, struct sk_buff *skb);
	bool (*port_rxtstamp)(struct dsa_switch *ds, int port, struct sk_buff *skb, unsigned int type);
	int (*devlink_param_get)(struct dsa_switch *ds, u32 id, struct devlink_param_ctx *ctx);
	int (*devlink_param_set)(struct dsa_switch *ds, u32 id, struct devlink_param_ctx *ctx);
	int (*devlink_info_get)(struct dsa_switch *ds, struct devlink_info_request *req, struct netlink_ext_ack *extack);
	int (*devlink_sb_pool_get)(struct dsa_switch *ds, unsigned int sb_index, u16 pool_index,
				   struct devlink_sb_pool_info *pool_info);
	int (*devlink_sb_pool_set)(struct dsa_switch *ds, unsigned int sb_index, u16 pool_index, u32 size,
				   enum devlink_sb_threshold_type threshold_type, struct netlink_ext_ack *extack);
	int (*devlink_sb_port_pool_get)(struct dsa_switch *ds, int port, unsigned int sb_index, u16 pool_index,
					u32 *threshold);
	int (*devlink_sb_port_pool_set)(struct dsa_switch *ds, int port, unsigned int sb_index, u16 pool_index,
					u32 threshold, struct netlink_ext_ack *extack);
	int (*devlink_sb_tc_pool_bind_get)(struct dsa_switch *ds, int port, unsigned int sb_index, u16 tc_index,
					   enum devlink_sb_pool_type pool_type, u16 *pool_index, u32 *threshold);
	int (*devlink_sb_tc_pool_bind_set)(struct dsa_switch *ds, int port, unsigned int sb_index, u16 tc_index,
					   enum devlink_sb_pool_type pool_type, u16 pool_index, u32 threshold,
					   struct netlink_ext_ack *extack);
	int (*devlink_sb_occ_snapshot)(struct dsa_switch *ds, unsigned int sb_index);
	int (*devlink_sb_occ_max_clear)(struct dsa_switch *ds, unsigned int sb_index);
	int (*devlink_sb_occ_port_pool_get)(struct dsa_switch *ds, int port, unsigned int sb_index, u16 pool_index,
					    u32 *p_cur, u32 *p_max);
	int (*devlink_sb_occ_tc_port_bind_get)(struct dsa_switch *ds, int port, unsigned int sb_index, u16 tc_index,
					       enum devlink_sb_pool_type pool_type, u32 *p_cur, u32 *p_max);
	int (*port_change_mtu)(struct dsa_switch *ds, int port, int new_mtu);
	int (*port_max_mtu)(struct dsa_switch *ds, int port);
	int (*port_lag_change)(struct dsa_switch *ds, int port);
	int (*port_lag_join)(struct dsa_switch *ds, int port, struct dsa_lag lag, struct netdev_lag_upper_info *info,
			     struct netlink_ext_ack *extack);
	int (*port_lag_leave)(struct dsa_switch *ds, int port, struct dsa_lag lag);
	dsa_op_slot reserved8;
	dsa_op_slot reserved9;
	int (*port_mrp_add)(struct dsa_switch *ds, int port, const struct switchdev_obj *mrp);
	int (*port_mrp_del)(struct dsa_switch *ds, int port, const struct switchdev_obj *mrp);
	int (*port_mrp_add_ring_role)(struct dsa_switch *ds, int port, const struct switchdev_obj *mrp);
	int (*port_mrp_del_ring_role)(struct dsa_switch *ds, int port, const struct switchdev_obj *mrp);
	int (*tag_8021q_vlan_add)(struct dsa_switch *ds, int port, u16 vid, u16 flags);
	int (*tag_8021q_vlan_del)(struct dsa_switch *ds, int port, u16 vid);
	void (*master_state_change)(struct dsa_switch *ds, const struct net_device *master,
				    bool operational);
	/* Further slots follow that the switch code does not call. */
};
static_assert(offsetof(struct dsa_switch_ops, get_tag_protocol) == 0 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, setup) == 4 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, adjust_link) == 11 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, phylink_get_caps) == 13 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, get_mm_stats) == 37 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, port_enable) == 45 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, port_rxtstamp) == 95 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, port_change_mtu) == 109 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, port_lag_leave) == 113 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, port_mrp_add) == 116 * sizeof(void *));
static_assert(offsetof(struct dsa_switch_ops, master_state_change) == 122 * sizeof(void *));

/* What the "qca" tagger hands management frames from the switch to. */
struct qca_tagger_data {
	void (*register_ack_handler)(struct dsa_switch *ds, struct sk_buff *skb);
	void (*mib_handler)(struct dsa_switch *ds, struct sk_buff *skb);
};

/* The driver's report of a MAC link change on a port. */
void dsa_port_phylink_mac_change(struct dsa_switch *ds, int port, bool up);

/* Port p of ds, from the tree's port list; null when there is none. */
struct dsa_port *dsa_to_port(struct dsa_switch *ds, int p);
static inline bool dsa_port_is_cpu(const struct dsa_port *dp) { return dp->type == DSA_PORT_TYPE_CPU; }
static inline bool dsa_port_is_dsa(const struct dsa_port *dp) { return dp->type == DSA_PORT_TYPE_DSA; }
static inline bool dsa_port_is_user(const struct dsa_port *dp) { return dp->type == DSA_PORT_TYPE_USER; }
static inline bool dsa_port_is_unused(const struct dsa_port *dp) { return dp->type == DSA_PORT_TYPE_UNUSED; }
static inline bool dsa_is_cpu_port(struct dsa_switch *ds, int p)
{
	struct dsa_port *dp = dsa_to_port(ds, p);
	return dp && dsa_port_is_cpu(dp);
}
static inline bool dsa_is_user_port(struct dsa_switch *ds, int p)
{
	struct dsa_port *dp = dsa_to_port(ds, p);
	return dp && dsa_port_is_user(dp);
}
static inline bool dsa_is_unused_port(struct dsa_switch *ds, int p)
{
	struct dsa_port *dp = dsa_to_port(ds, p);
	return dp && dsa_port_is_unused(dp);
}
/* Bit p set for each CPU port, respectively each user port. */
u32 dsa_cpu_ports(struct dsa_switch *ds);
u32 dsa_user_ports(struct dsa_switch *ds);

#define dsa_tree_for_each_port(_dp, _dst) list_for_each_entry (_dp, &(_dst)->ports, list)
#define dsa_switch_for_each_port(_dp, _ds) \
	dsa_tree_for_each_port (_dp, (_ds)->dst) \
		if ((_dp)->ds == (_ds))

/* The conduit a user port's frames leave through: its CPU port's, or the
 * CPU port's LAG when the port was given the LAG (none while the CPU port
 * is in no LAG). */
static inline struct net_device *dsa_port_to_master(const struct dsa_port *dp)
{
	const struct dsa_port *cpu_dp = dp->cpu_dp;
	if (dp->cpu_port_in_lag)
		return cpu_dp->lag ? cpu_dp->lag->dev : nullptr;
	return cpu_dp->master;
}

/* Routing through the tree: the local port towards switch device (num_ports when none). */
unsigned int dsa_routing_port(struct dsa_switch *ds, int device);
/* The port itself on its own switch, else the local port towards it. */
unsigned int dsa_towards_port(struct dsa_switch *ds, int device, int port);
/* The local port towards the CPU port of port (the port itself when it has none). */
unsigned int dsa_upstream_port(struct dsa_switch *ds, int port);
bool dsa_is_upstream_port(struct dsa_switch *ds, int port);
/* Whether downstream_ds reaches the CPU through upstream_ds. */
bool dsa_switch_is_upstream_of(struct dsa_switch *upstream_ds, struct dsa_switch *downstream_ds);

/* The device the bridge sees for a bridged port: its LAG, its HSR device or its user device. */
static inline struct net_device *dsa_port_to_bridge_port(const struct dsa_port *dp)
{
	if (!dp->bridge)
		return nullptr;
	if (dp->lag)
		return dp->lag->dev;
	if (dp->hsr_dev)
		return dp->hsr_dev;
	return dp->slave;
}
static inline struct net_device *dsa_port_bridge_dev_get(const struct dsa_port *dp)
{
	return dp->bridge ? dp->bridge->dev : nullptr;
}
static inline unsigned int dsa_port_bridge_num_get(const struct dsa_port *dp)
{
	return dp->bridge ? dp->bridge->num : 0;
}
static inline bool dsa_port_bridge_same(const struct dsa_port *a, const struct dsa_port *b)
{
	struct net_device *br = dsa_port_bridge_dev_get(a);
	return br && br == dsa_port_bridge_dev_get(b);
}
static inline bool dsa_port_offloads_bridge_port(const struct dsa_port *dp, const struct net_device *dev)
{
	return dev && dsa_port_to_bridge_port(dp) == dev;
}
static inline bool dsa_port_offloads_bridge_dev(const struct dsa_port *dp, const struct net_device *bridge_dev)
{
	return bridge_dev && dsa_port_bridge_dev_get(dp) == bridge_dev;
}

/* Registration: 0 (also while the tree is incomplete) or an error; -517 asks for a later retry. */
int dsa_register_switch(struct dsa_switch *ds);
/* Fills the switch's allocated user MDIO bus (ds->user_mii_bus) before it is registered. */
void dsa_slave_mii_bus_init(struct dsa_switch *ds);
void dsa_unregister_switch(struct dsa_switch *ds);
/* Unlinks the user devices and CPU ports from their conduits at shutdown. */
void dsa_switch_shutdown(struct dsa_switch *ds);
struct dsa_switch *dsa_switch_find(int tree_index, int sw_index);
/* The port of a user device, or the error pointer for -19. */
struct dsa_port *dsa_port_from_netdev(struct net_device *netdev);
void dsa_flush_workqueue(void);
/* Whether the port holds the address and VID for another database than db. */
bool dsa_fdb_present_in_other_db(struct dsa_switch *ds, int port, const unsigned char *addr, u16 vid,
				 struct dsa_db db);
struct switchdev_obj_port_mdb;
bool dsa_mdb_present_in_other_db(struct dsa_switch *ds, int port, const struct switchdev_obj_port_mdb *mdb,
				 struct dsa_db db);

/* The tagger registry. */
void dsa_tag_drivers_register(struct dsa_tag_driver *drivers[], unsigned int count, struct module *owner);
void dsa_tag_drivers_unregister(struct dsa_tag_driver *drivers[], unsigned int count);
const struct dsa_device_ops *dsa_tag_driver_get_by_name(const char *name);
const struct dsa_device_ops *dsa_tag_driver_get_by_id(int proto);
void dsa_tag_driver_put(const struct dsa_device_ops *ops);
const char *dsa_tag_protocol_to_str(const struct dsa_device_ops *ops);

/* A tagged frame handed to the conduit, for taggers that send later. */
int dsa_enqueue_skb(struct sk_buff *skb, struct net_device *dev);

/* Devlink for switch drivers: each passes on to the switch's instance. */
int dsa_devlink_param_get(struct devlink *dl, u32 id, struct devlink_param_ctx *ctx);
int dsa_devlink_param_set(struct devlink *dl, u32 id, struct devlink_param_ctx *ctx);
int dsa_devlink_params_register(struct dsa_switch *ds, const struct devlink_param *params, size_t params_count);
void dsa_devlink_params_unregister(struct dsa_switch *ds, const struct devlink_param *params, size_t params_count);
int dsa_devlink_resource_register(struct dsa_switch *ds, const char *resource_name, u64 resource_size,
				  u64 resource_id, u64 parent_resource_id,
				  const struct devlink_resource_size_params *size_params);
void dsa_devlink_resources_unregister(struct dsa_switch *ds);
void dsa_devlink_resource_occ_get_register(struct dsa_switch *ds, u64 resource_id,
					   devlink_resource_occ_get_t *occ_get, void *occ_get_priv);
void dsa_devlink_resource_occ_get_unregister(struct dsa_switch *ds, u64 resource_id);
struct devlink_region *dsa_devlink_region_create(struct dsa_switch *ds, const struct devlink_region_ops *ops,
						 u32 region_max_snapshots, u64 region_size);
struct devlink_region *dsa_devlink_port_region_create(struct dsa_switch *ds, int port,
						      const struct devlink_port_region_ops *ops,
						      u32 region_max_snapshots, u64 region_size);
void dsa_devlink_region_destroy(struct devlink_region *region);
struct net_device *dsa_master_find_slave(struct net_device *dev, int device, int port);
void dsa_default_offload_fwd_mark(struct sk_buff *skb);
void dsa_strip_etype_header(struct sk_buff *skb, int len);
int dsa_switch_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		   struct net_device *unused);
