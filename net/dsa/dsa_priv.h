/*
 * What the files of the switch code share among themselves: the global
 * tree state, the cross-chip events, and the calls between the tree
 * set-up and the conduit, port and user-device code.
 */
#pragma once

#include <net/dsa.h>
#include <zelvo/mutex.h>
#include <zelvo/list.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>

struct workqueue_struct;
struct work_struct;
struct gro_cells;
struct kernel_hwtstamp_config;
struct device_attribute;

extern struct list_head dsa_tree_list;
extern struct mutex dsa_tree_lock;
extern u32 dsa_bridge_num_map;

/* Cross-chip events sent on a tree's event chain. */
enum {
	DSA_NOTIFIER_AGEING_TIME = 0,
	DSA_NOTIFIER_BRIDGE_JOIN = 1,
	DSA_NOTIFIER_BRIDGE_LEAVE = 2,
	DSA_NOTIFIER_FDB_ADD = 3,
	DSA_NOTIFIER_FDB_DEL = 4,
	DSA_NOTIFIER_HOST_FDB_ADD = 5,
	DSA_NOTIFIER_HOST_FDB_DEL = 6,
	DSA_NOTIFIER_LAG_FDB_ADD = 7,
	DSA_NOTIFIER_LAG_FDB_DEL = 8,
	DSA_NOTIFIER_LAG_CHANGE = 9,
	DSA_NOTIFIER_LAG_JOIN = 10,
	DSA_NOTIFIER_LAG_LEAVE = 11,
	DSA_NOTIFIER_MDB_ADD = 12,
	DSA_NOTIFIER_MDB_DEL = 13,
	DSA_NOTIFIER_HOST_MDB_ADD = 14,
	DSA_NOTIFIER_HOST_MDB_DEL = 15,
	DSA_NOTIFIER_VLAN_ADD = 16,
	DSA_NOTIFIER_VLAN_DEL = 17,
	DSA_NOTIFIER_HOST_VLAN_ADD = 18,
	DSA_NOTIFIER_HOST_VLAN_DEL = 19,
	DSA_NOTIFIER_MTU = 20,
	DSA_NOTIFIER_TAG_PROTO = 21,
	DSA_NOTIFIER_TAG_PROTO_CONNECT = 22,
	DSA_NOTIFIER_TAG_PROTO_DISCONNECT = 23,
	DSA_NOTIFIER_TAG_8021Q_VLAN_ADD = 24,
	DSA_NOTIFIER_TAG_8021Q_VLAN_DEL = 25,
	DSA_NOTIFIER_MASTER_STATE_CHANGE = 26,
};

/* Event 0. */
struct dsa_notifier_ageing_time_info {
	unsigned int ageing_time;
};

/* Events 1 and 2. */
struct dsa_notifier_bridge_info {
	const struct dsa_port *dp;
	struct dsa_bridge bridge;
	bool tx_fwd_offload;
	struct netlink_ext_ack *extack;
};

/* Events 3 to 6. */
struct dsa_notifier_fdb_info {
	const struct dsa_port *dp;
	const unsigned char *addr;
	u16 vid;
	struct dsa_db db;
};

/* Events 7 and 8. */
struct dsa_notifier_lag_fdb_info {
	struct dsa_lag *lag;
	const unsigned char *addr;
	u16 vid;
	struct dsa_db db;
};

/* Events 9 to 11. */
struct dsa_notifier_lag_info {
	const struct dsa_port *dp;
	struct dsa_lag lag;
	struct netdev_lag_upper_info *info;
	struct netlink_ext_ack *extack;
};

/* Events 12 to 15. */
struct dsa_notifier_mdb_info {
	const struct dsa_port *dp;
	const struct switchdev_obj_port_mdb *mdb;
	struct dsa_db db;
};

/* Events 16 to 19. */
struct dsa_notifier_vlan_info {
	const struct dsa_port *dp;
	const struct switchdev_obj_port_vlan *vlan;
	struct netlink_ext_ack *extack;
};

/* Event 20. */
struct dsa_notifier_mtu_info {
	const struct dsa_port *dp;
	int mtu;
};

struct dsa_notifier_tag_proto_info {
	const struct dsa_device_ops *tag_ops;
};

/* Events 24 and 25. */
struct dsa_notifier_tag_8021q_vlan_info {
	const struct dsa_port *dp;
	u16 vid;
};

struct dsa_notifier_master_state_info {
	const struct net_device *master;
	bool operational;
};

/* The standard Ethernet payload a conduit carries before the tag is added. */
#define DSA_CONDUIT_BASE_MTU 1500

/* dsa.cpp */
/* Start-up of the switch code, then of the built-in "qca" tagger (device level). */
int dsa_init(void);
int qca_tag_driver_init(void);
bool dsa_schedule_work(struct work_struct *work);
int dsa_tree_change_tag_proto(struct dsa_switch_tree *dst, const struct dsa_device_ops *tag_ops,
			      const struct dsa_device_ops *old_tag_ops);
void dsa_tree_master_admin_state_change(struct dsa_switch_tree *dst, struct net_device *master, bool up);
void dsa_tree_master_oper_state_change(struct dsa_switch_tree *dst, struct net_device *master, bool up);
struct net_device *dsa_tree_find_first_master(struct dsa_switch_tree *dst);
struct dsa_bridge *dsa_tree_bridge_find(struct dsa_switch_tree *dst, const struct net_device *br);
unsigned int dsa_bridge_num_get(const struct net_device *bridge_dev, int max);
void dsa_bridge_num_put(const struct net_device *bridge_dev, unsigned int bridge_num);
struct dsa_lag *dsa_tree_lag_find(struct dsa_switch_tree *dst, const struct net_device *lag_dev);
void dsa_lag_map(struct dsa_switch_tree *dst, struct dsa_lag *lag);
void dsa_lag_unmap(struct dsa_switch_tree *dst, struct dsa_lag *lag);
bool dsa_db_equal(const struct dsa_db *a, const struct dsa_db *b);
int dsa_port_setup(struct dsa_port *dp);
void dsa_port_teardown(struct dsa_port *dp);
int dsa_port_parse_cpu(struct dsa_port *dp, struct net_device *master, const char *user_protocol);

/* tag.cpp */
int dsa_tag_init(void);
void dsa_tag_exit(void);

/* switch.cpp: the cross-chip events. */
int dsa_tree_notify(struct dsa_switch_tree *dst, unsigned long e, void *v);
/* The event to every tree: the first error. */
int dsa_broadcast(unsigned long e, void *v);
int dsa_switch_event(struct notifier_block *nb, unsigned long event, void *info);

/* tag_8021q.cpp: the handlers of events 24 and 25. */
int dsa_switch_tag_8021q_vlan_add(struct dsa_switch *ds, struct dsa_notifier_tag_8021q_vlan_info *info);
int dsa_switch_tag_8021q_vlan_del(struct dsa_switch *ds, struct dsa_notifier_tag_8021q_vlan_info *info);
int dsa_switch_register_notifier(struct dsa_switch *ds);
void dsa_switch_unregister_notifier(struct dsa_switch *ds);

/* master.cpp: the conduit of a CPU port. */
int dsa_master_setup(struct net_device *dev, struct dsa_port *cpu_dp);
void dsa_master_teardown(struct net_device *dev);
/* A LAG of conduits as the conduit of one more of its CPU ports. */
int dsa_master_lag_setup(struct net_device *lag_dev, struct dsa_port *cpu_dp, struct netdev_lag_upper_info *uinfo,
			 struct netlink_ext_ack *extack);
void dsa_master_lag_teardown(struct net_device *lag_dev, struct dsa_port *cpu_dp);
/* A device that some CPU port of a tree uses as its conduit. */
static inline bool dsa_master_in_use(const struct net_device *dev)
{
	const struct dsa_port *cpu_dp = dev->dsa_port_data;
	return cpu_dp && cpu_dp->rcv;
}
/* The conduit's "dsa/tagging" file. */
extern struct device_attribute dsa_master_tagging_attr;
int __dsa_master_hwtstamp_validate(struct net_device *dev, const struct kernel_hwtstamp_config *config,
				   struct netlink_ext_ack *extack);

/* A forward-path step through a switch: the frame leaves on the conduit
 * with the tag of this protocol for this port. */
#define DEV_PATH_DSA 4
struct dsa_path_data {
	int proto;
	int port;
};
static_assert(sizeof(struct dsa_path_data) <= sizeof(((struct net_device_path *)nullptr)->data));
static inline struct dsa_path_data *dsa_path(struct net_device_path *path)
{
	return (struct dsa_path_data *)path->data;
}

/* slave.cpp: the user devices. */
int dsa_slave_create(struct dsa_port *port);
void dsa_slave_destroy(struct net_device *slave_dev);
bool dsa_slave_dev_check(const struct net_device *dev);
int dsa_slave_register_notifier(void);
void dsa_slave_unregister_notifier(void);
/* The user ports' entries on the two switchdev chains, handed to the bridge with each offloaded port. */
extern struct notifier_block dsa_slave_switchdev_notifier;
extern struct notifier_block dsa_slave_switchdev_blocking_notifier;
int dsa_slave_change_master(struct net_device *dev, struct net_device *master, struct netlink_ext_ack *extack);
int dsa_slave_setup_tc(struct net_device *dev, int type, void *type_data);
/* The port of a user device. */
struct dsa_port *dsa_slave_to_port(const struct net_device *dev);
struct gro_cells *dsa_slave_gro_cells(struct net_device *dev);
/* One more frame of len bytes received. */
void dsa_slave_count_rx(struct net_device *dev, unsigned int len);
int dsa_slave_change_mtu(struct net_device *dev, int new_mtu);
void dsa_slave_setup_tagger(struct net_device *slave);
void dsa_bridge_mtu_normalization(struct dsa_port *dp);
void dsa_slave_sync_ha(struct net_device *dev);
void dsa_slave_unsync_ha(struct net_device *dev);
/* Switches the device's VLAN filtering on or off, with its VLAN uppers. */
int dsa_slave_manage_vlan_filtering(struct net_device *slave, bool vlan_filtering);

/* port.cpp: enabling ports, their links and devlink records. */
int dsa_port_enable_rt(struct dsa_port *dp, struct phy_device *phy);
void dsa_port_disable_rt(struct dsa_port *dp);
int dsa_port_enable(struct dsa_port *dp, struct phy_device *phy);
void dsa_port_disable(struct dsa_port *dp);
int dsa_port_phylink_create(struct dsa_port *dp);
void dsa_port_phylink_destroy(struct dsa_port *dp);
int dsa_port_setup_phy_of(struct dsa_port *dp, bool enable);
int dsa_shared_port_link_register_of(struct dsa_port *dp);
void dsa_shared_port_link_unregister_of(struct dsa_port *dp);
int dsa_port_devlink_setup(struct dsa_port *dp);
void dsa_port_devlink_teardown(struct dsa_port *dp);
int dsa_switch_devlink_alloc(struct dsa_switch *ds);
void dsa_switch_devlink_free(struct dsa_switch *ds);
void dsa_switch_devlink_register(struct dsa_switch *ds);
void dsa_switch_devlink_unregister(struct dsa_switch *ds);
bool dsa_port_supports_hwtstamp(struct dsa_port *dp);
void dsa_port_set_tag_protocol(struct dsa_port *cpu_dp, const struct dsa_device_ops *tag_ops);
int dsa_port_set_state(struct dsa_port *dp, u8 state, bool do_fast_age);
int dsa_port_set_mst_state(struct dsa_port *dp, const struct switchdev_mst_state *state,
			   struct netlink_ext_ack *extack);
int dsa_port_pre_bridge_flags(const struct dsa_port *dp, struct switchdev_brport_flags flags,
			      struct netlink_ext_ack *extack);
int dsa_port_bridge_flags(struct dsa_port *dp, struct switchdev_brport_flags flags, struct netlink_ext_ack *extack);
/* The bridge's ageing time, in clock ticks. */
int dsa_port_ageing_time(struct dsa_port *dp, unsigned long ageing_clock);
int dsa_port_mst_enable(struct dsa_port *dp, bool on, struct netlink_ext_ack *extack);
int dsa_port_vlan_msti(struct dsa_port *dp, const struct switchdev_vlan_msti *msti);
bool dsa_port_supports_mst(struct dsa_port *dp);
int dsa_port_vlan_filtering(struct dsa_port *dp, bool vlan_filtering, struct netlink_ext_ack *extack);
bool dsa_port_skip_vlan_configuration(struct dsa_port *dp);
int dsa_port_bridge_join(struct dsa_port *dp, struct net_device *br, struct netlink_ext_ack *extack);
void dsa_port_pre_bridge_leave(struct dsa_port *dp, struct net_device *br);
void dsa_port_bridge_leave(struct dsa_port *dp, struct net_device *br);
int dsa_port_lag_change(struct dsa_port *dp, struct netdev_lag_lower_state_info *linfo);
int dsa_port_lag_join(struct dsa_port *dp, struct net_device *lag_dev, struct netdev_lag_upper_info *uinfo,
		      struct netlink_ext_ack *extack);
void dsa_port_pre_lag_leave(struct dsa_port *dp, struct net_device *lag_dev);
void dsa_port_lag_leave(struct dsa_port *dp, struct net_device *lag_dev);
int dsa_port_mtu_change(struct dsa_port *dp, int new_mtu);
int dsa_port_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_standalone_host_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_standalone_host_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_bridge_host_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_bridge_host_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_lag_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_lag_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_mdb_add(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb);
int dsa_port_mdb_del(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb);
int dsa_port_standalone_host_mdb_add(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb);
int dsa_port_standalone_host_mdb_del(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb);
int dsa_port_bridge_host_mdb_add(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb);
int dsa_port_bridge_host_mdb_del(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb);
int dsa_port_vlan_add(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan, struct netlink_ext_ack *extack);
int dsa_port_vlan_del(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan);
int dsa_port_host_vlan_add(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan,
			   struct netlink_ext_ack *extack);
int dsa_port_host_vlan_del(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan);
int dsa_port_mrp_add(const struct dsa_port *dp, const struct switchdev_obj *mrp);
int dsa_port_mrp_del(const struct dsa_port *dp, const struct switchdev_obj *mrp);
int dsa_port_mrp_add_ring_role(const struct dsa_port *dp, const struct switchdev_obj *mrp);
int dsa_port_mrp_del_ring_role(const struct dsa_port *dp, const struct switchdev_obj *mrp);
int dsa_port_fdb_dump(struct dsa_port *dp, dsa_fdb_dump_cb_t *cb, void *data);
int dsa_port_set_host_flood(struct dsa_port *dp, bool uc, bool mc);
int dsa_port_tag_8021q_vlan_add(struct dsa_port *dp, u16 vid, bool broadcast);
void dsa_port_tag_8021q_vlan_del(struct dsa_port *dp, u16 vid, bool broadcast);
int dsa_port_assign_master(struct dsa_port *dp, struct net_device *master, struct netlink_ext_ack *extack,
			   bool fail_on_err);
int dsa_port_change_master(struct dsa_port *dp, struct net_device *master, struct netlink_ext_ack *extack);

/* An event for the port's own tree. */
static inline int dsa_port_notify(const struct dsa_port *dp, unsigned long e, void *v)
{
	return dsa_tree_notify(dp->ds->dst, e, v);
}


/* A message that does not replace one already given. */
static inline void dsa_set_err_msg_weak(struct netlink_ext_ack *extack, const char *msg)
{
	if (extack && !extack->_msg)
		extack->_msg = msg;
}

extern struct rtnl_link_ops dsa_link_ops;
int dsa_netlink_register(void);
void dsa_netlink_unregister(void);
