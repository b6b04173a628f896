/*
 * Bridge administration from user space: the sysfs files of bridges and
 * ports and the old ioctls, with the setters of the VLAN, multicast and
 * switchdev parts that those files and ioctls call. Include after
 * <zelvo/br_private.h>.
 */
#pragma once

#include <zelvo/br_private.h>
#include <zelvo/sysfs.h>

struct ifreq;

/* br_sysfs_br.cpp */
ssize_t br_sysfs_store_parm(struct device *d, const char *buf, size_t len,
			    int (*set)(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack));

/* br_sysfs_port.cpp: one file of a port's "brport" directory. */
struct br_port_attribute {
	struct attribute attr;
	ssize_t (*show)(struct net_bridge_port *p, char *buf);
	int (*store)(struct net_bridge_port *p, unsigned long val);
	int (*store_raw)(struct net_bridge_port *p, char *s);
};
ssize_t br_port_attr_show(struct kobject *kobj, struct attribute *attr, char *buf);
ssize_t br_port_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
extern const struct sysfs_ops brport_sysfs_ops;
/* The port files, in directory order, ending with null. */
extern const struct br_port_attribute *const br_port_attrs[];

/* br_ioctl.cpp */
int br_dev_private_ioctl(struct net_device *dev, struct ifreq *rq, void __user *data, int cmd);
int br_port_add_del(struct net_bridge *br, int ifindex, bool add);

/* br_switchdev.cpp: 0 when the port's device takes the new flags. */
int br_switchdev_set_port_flag(struct net_bridge_port *p, unsigned long flags, unsigned long mask,
			       struct netlink_ext_ack *extack);

/* br_vlan.cpp: the VLAN filtering settings sysfs offers. */
int br_vlan_filtering_set(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack);
int br_vlan_proto_store(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack);
int br_vlan_default_pvid_store(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack);
int br_vlan_stats_set(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack);
int br_vlan_stats_per_port_set(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack);
void br_vlan_update_fwd_mask(struct net_bridge *br);

/* br_multicast.cpp: the snooping settings sysfs offers. */
enum br_mcast_setting {
	BR_MCAST_HASH_MAX,
	BR_MCAST_LAST_MEMBER_COUNT,
	BR_MCAST_STARTUP_QUERY_COUNT,
	BR_MCAST_LAST_MEMBER_INTERVAL,
	BR_MCAST_MEMBERSHIP_INTERVAL,
	BR_MCAST_QUERIER_INTERVAL,
	BR_MCAST_QUERY_INTERVAL,
	BR_MCAST_QUERY_RESPONSE_INTERVAL,
	BR_MCAST_STARTUP_QUERY_INTERVAL,
	BR_MCAST_ROUTER,
	BR_MCAST_QUERIER,
	BR_MCAST_IGMP_VERSION,
	BR_MCAST_MLD_VERSION,
};
/* A bridge's snooping value (intervals in ticks). */
unsigned long br_multicast_setting(const struct net_bridge *br, enum br_mcast_setting which);
/* Stores a value the snooping code keeps unchecked (counts, intervals in ticks, hash_max). */
int br_multicast_store_setting(struct net_bridge *br, enum br_mcast_setting which, unsigned long val);
int br_multicast_set_router(struct net_bridge *br, unsigned long val);
int br_multicast_toggle(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack);
int br_multicast_set_querier(struct net_bridge *br, unsigned long val);
int br_multicast_set_query_intvl(struct net_bridge *br, unsigned long centisecs);
int br_multicast_set_startup_query_intvl(struct net_bridge *br, unsigned long centisecs);
int br_multicast_set_igmp_version(struct net_bridge *br, unsigned long val);
int br_multicast_set_mld_version(struct net_bridge *br, unsigned long val);
/* The router type of a port's own snooping context. */
u8 br_multicast_port_router(const struct net_bridge_port *p);
int br_multicast_set_port_router(struct net_bridge_port *p, unsigned long val);

/* br_multicast.cpp: what a VLAN's own snooping context holds (bridge VLANs: a bridge context). */
u8 br_multicast_vlan_router(const struct net_bridge_vlan *v);
int br_multicast_set_vlan_router(struct net_bridge_vlan *v, u8 mcast_router);
bool br_multicast_toggle_global_vlan(struct net_bridge_vlan *vlan, bool on);
unsigned long br_multicast_vlan_setting(const struct net_bridge_vlan *v, enum br_mcast_setting which);
int br_multicast_vlan_store_setting(struct net_bridge_vlan *v, enum br_mcast_setting which, unsigned long val);
bool br_multicast_vlan_has_rports(const struct net_bridge_vlan *v);
/* br_mdb.cpp: the router-port nest of a bridge-side context. */
struct net_bridge_mcast;
size_t br_rports_size(const struct net_bridge_mcast *brmctx);
int br_rports_fill_info(struct sk_buff *skb, const struct net_bridge_mcast *brmctx);
size_t br_multicast_querier_state_size(void);
int br_multicast_dump_querier_state(struct sk_buff *skb, const struct net_bridge_mcast *brmctx, int nest_attr);
u32 br_multicast_vlan_ngroups(const struct net_bridge_vlan *v);
u32 br_multicast_vlan_max_groups(const struct net_bridge_vlan *v);
void br_multicast_vlan_set_max_groups(struct net_bridge_vlan *v, u32 max);
