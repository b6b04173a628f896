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
	DSA_NOTIFIER_TAG_PROTO = 21,
	DSA_NOTIFIER_TAG_PROTO_CONNECT = 22,
	DSA_NOTIFIER_TAG_PROTO_DISCONNECT = 23,
	DSA_NOTIFIER_MASTER_STATE_CHANGE = 26,
};

struct dsa_notifier_tag_proto_info {
	const struct dsa_device_ops *tag_ops;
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
int dsa_switch_register_notifier(struct dsa_switch *ds);
void dsa_switch_unregister_notifier(struct dsa_switch *ds);

/* master.cpp: the conduit of a CPU port. */
int dsa_master_setup(struct net_device *dev, struct dsa_port *cpu_dp);
void dsa_master_teardown(struct net_device *dev);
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
int dsa_port_standalone_host_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_standalone_host_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid);
int dsa_port_standalone_host_mdb_add(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb);
int dsa_port_standalone_host_mdb_del(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb);
int dsa_port_vlan_add(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan, struct netlink_ext_ack *extack);
int dsa_port_vlan_del(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan);
int dsa_port_host_vlan_add(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan,
			   struct netlink_ext_ack *extack);
int dsa_port_host_vlan_del(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan);
int dsa_port_fdb_dump(struct dsa_port *dp, dsa_fdb_dump_cb_t *cb, void *data);
int dsa_port_set_host_flood(struct dsa_port *dp, bool uc, bool mc);
extern struct rtnl_link_ops dsa_link_ops;
int dsa_netlink_register(void);
void dsa_netlink_unregister(void);
