/*
 * Switch offload (net/switchdev/): the bridge asks switch drivers to
 * offload port attributes and objects, and drivers tell the bridge about
 * addresses in hardware and about the bridge ports they offload. Two
 * notifier chains carry it: an atomic one (address events, any context)
 * and a blocking one under RTNL (attributes, objects, bridge-port offload).
 * Requests flagged deferred are copied into a queue that a work item
 * delivers later under RTNL.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/notifier.h>

struct net_device;
struct netlink_ext_ack;

/* Request flags (`switchdev_attr.flags`, `switchdev_obj.flags`). */
#define SWITCHDEV_F_DEFERRED 4

enum switchdev_attr_id {
	SWITCHDEV_ATTR_UNDEFINED = 0,
	SWITCHDEV_ATTR_PORT_STP_STATE = 1,
	SWITCHDEV_ATTR_PORT_MST_STATE = 2,
	SWITCHDEV_ATTR_PORT_BRIDGE_FLAGS = 3,
	/* Sent before the flags themselves: may the port take them? */
	SWITCHDEV_ATTR_PORT_BRIDGE_FLAGS_CHECK = 4,
	SWITCHDEV_ATTR_PORT_MCAST_ROUTER = 5,
	SWITCHDEV_ATTR_BRIDGE_AGEING_TIME = 6,
	SWITCHDEV_ATTR_BRIDGE_VLAN_AWARE = 7,
	SWITCHDEV_ATTR_BRIDGE_VLAN_PROTO = 8,
	SWITCHDEV_ATTR_BRIDGE_MCAST_DISABLED = 9,
	SWITCHDEV_ATTR_BRIDGE_MCAST_ROUTER = 10,
	SWITCHDEV_ATTR_BRIDGE_MST_ENABLED = 11,
	SWITCHDEV_ATTR_UNUSED_12 = 12,
	SWITCHDEV_ATTR_VLAN_MSTI = 13,
};

struct switchdev_mst_state {
	u16 msti;
	u8 state;
};

struct switchdev_brport_flags {
	u32 val;
	u32 mask;
};

struct switchdev_vlan_msti {
	u16 msti;
	u16 vid;
};

/* A port attribute. */
struct switchdev_attr {
	struct net_device *orig_dev;
	enum switchdev_attr_id id;
	u32 flags;
	void *complete_priv;
	void (*complete)(struct net_device *dev, int err, void *priv);
	union {
		u8 stp_state;
		struct switchdev_mst_state mst_state;
		struct switchdev_brport_flags brport_flags;
		/* Clock ticks. */
		u32 ageing_time;
		bool vlan_aware;
		u16 vlan_proto;
		bool mcast_disabled;
		bool mcast_router;
		bool mst_enabled;
		struct switchdev_vlan_msti vlan_msti;
	} u;
};

enum switchdev_obj_id {
	SWITCHDEV_OBJ_UNDEFINED = 0,
	SWITCHDEV_OBJ_PORT_VLAN = 1,
	SWITCHDEV_OBJ_PORT_MDB = 2,
	SWITCHDEV_OBJ_HOST_MDB = 3,
	SWITCHDEV_OBJ_MRP_INSTANCE = 4,
	SWITCHDEV_OBJ_UNUSED_5 = 5,
	SWITCHDEV_OBJ_MRP_RING_ROLE = 6,
	SWITCHDEV_OBJ_UNUSED_7 = 7,
	SWITCHDEV_OBJ_UNUSED_8 = 8,
};

/* The head of every port object. */
struct switchdev_obj {
	struct list_head list;
	struct net_device *orig_dev;
	enum switchdev_obj_id id;
	u32 flags;
	void *complete_priv;
	void (*complete)(struct net_device *dev, int err, void *priv);
};

/* Kind 1: a VLAN on a port. */
struct switchdev_obj_port_vlan {
	struct switchdev_obj obj;
	/* VLINFO_* flags of <uapi/if_bridge.h>. */
	u16 flags;
	u16 vid;
	/* The VLAN existed and only its flags changed. */
	bool changed;
};

/* Kinds 2 (port) and 3 (host): a multicast group entry. */
struct switchdev_obj_port_mdb {
	struct switchdev_obj obj;
	unsigned char addr[6];
	u16 vid;
};

/* Events (the number passed on a chain). */
enum switchdev_notifier_type {
	SWITCHDEV_FDB_ADD_TO_BRIDGE = 1,
	SWITCHDEV_FDB_DEL_TO_BRIDGE = 2,
	SWITCHDEV_FDB_ADD_TO_DEVICE = 3,
	SWITCHDEV_FDB_DEL_TO_DEVICE = 4,
	SWITCHDEV_FDB_OFFLOADED = 5,
	SWITCHDEV_FDB_FLUSH_TO_BRIDGE = 6,
	SWITCHDEV_PORT_OBJ_ADD = 7,
	SWITCHDEV_PORT_OBJ_DEL = 8,
	SWITCHDEV_PORT_ATTR_SET = 9,
	SWITCHDEV_BRPORT_OFFLOADED = 15,
	SWITCHDEV_BRPORT_UNOFFLOADED = 16,
	SWITCHDEV_BRPORT_REPLAY = 17,
};

/* The head of every event record. */
struct switchdev_notifier_info {
	struct net_device *dev;
	struct netlink_ext_ack *extack;
	const void *ctx;
};

struct switchdev_notifier_fdb_info {
	struct switchdev_notifier_info info;
	const unsigned char *addr;
	u16 vid;
	u8 added_by_user : 1, is_local : 1, locked : 1, offloaded : 1;
};

struct switchdev_notifier_port_obj_info {
	struct switchdev_notifier_info info;
	const struct switchdev_obj *obj;
	/* Set by a driver that dealt with the object. */
	bool handled;
};

struct switchdev_notifier_port_attr_info {
	struct switchdev_notifier_info info;
	const struct switchdev_attr *attr;
	bool handled;
};

/* What a driver tells the bridge about a bridge port it offloads. */
struct switchdev_brport {
	struct net_device *dev;
	const void *ctx;
	/* The driver's chain entries, through which the bridge replays its state. */
	struct notifier_block *atomic_nb;
	struct notifier_block *blocking_nb;
	bool tx_fwd_offload;
};

struct switchdev_notifier_brport_info {
	struct switchdev_notifier_info info;
	struct switchdev_brport brport;
};

static inline struct net_device *switchdev_notifier_info_to_dev(const struct switchdev_notifier_info *info)
{
	return info->dev;
}
static inline struct netlink_ext_ack *switchdev_notifier_info_to_extack(const struct switchdev_notifier_info *info)
{
	return info->extack;
}

/* The chains. The blocking one changes and is called only under RTNL. */
int register_switchdev_notifier(struct notifier_block *nb);
int unregister_switchdev_notifier(struct notifier_block *nb);
int call_switchdev_notifiers(unsigned long val, struct net_device *dev, struct switchdev_notifier_info *info,
			     struct netlink_ext_ack *extack);
int register_switchdev_blocking_notifier(struct notifier_block *nb);
int unregister_switchdev_blocking_notifier(struct notifier_block *nb);
int call_switchdev_blocking_notifiers(unsigned long val, struct net_device *dev, struct switchdev_notifier_info *info,
				      struct netlink_ext_ack *extack);

/*
 * Requests of the bridge: 0 when a driver took it, -95 when none offloads
 * it, or the driver's error. A deferred request is queued (0 or -12); its
 * outcome reaches only `complete`.
 */
int switchdev_port_attr_set(struct net_device *dev, const struct switchdev_attr *attr,
			    struct netlink_ext_ack *extack);
int switchdev_port_obj_add(struct net_device *dev, const struct switchdev_obj *obj, struct netlink_ext_ack *extack);
int switchdev_port_obj_del(struct net_device *dev, const struct switchdev_obj *obj);
/* Whether an equal object waits in the queue for the device, to be added (7) or deleted (8). */
bool switchdev_port_obj_act_is_deferred(struct net_device *dev, enum switchdev_notifier_type nt,
					const struct switchdev_obj *obj);
/* Delivers every queued request now; under RTNL. */
void switchdev_deferred_process(void);

/* Bridge-port offload, from drivers. */
int switchdev_bridge_port_offload(struct net_device *brport_dev, struct net_device *dev, const void *ctx,
				  struct notifier_block *atomic_nb, struct notifier_block *blocking_nb,
				  bool tx_fwd_offload, struct netlink_ext_ack *extack);
void switchdev_bridge_port_unoffload(struct net_device *brport_dev, const void *ctx, struct notifier_block *atomic_nb,
				     struct notifier_block *blocking_nb);
int switchdev_bridge_port_replay(struct net_device *brport_dev, struct net_device *dev, const void *ctx,
				 struct notifier_block *atomic_nb, struct notifier_block *blocking_nb,
				 struct netlink_ext_ack *extack);

/*
 * Walks for drivers' notifier handlers: find the driver's own ports at or
 * below the device the event is for (through LAGs and other uppers, never
 * into another bridge). check tells a driver port; foreign_dev_check tells
 * whether another device is foreign to a driver port (not offloaded by the
 * same hardware).
 */
typedef bool (*switchdev_check_fn)(const struct net_device *dev);
typedef bool (*switchdev_foreign_check_fn)(const struct net_device *dev, const struct net_device *foreign_dev);
typedef int (*switchdev_attr_set_fn)(struct net_device *dev, const void *ctx, const struct switchdev_attr *attr,
				     struct netlink_ext_ack *extack);
typedef int (*switchdev_obj_fn)(struct net_device *dev, const void *ctx, const struct switchdev_obj *obj,
				struct netlink_ext_ack *extack);
typedef int (*switchdev_fdb_fn)(struct net_device *dev, struct net_device *orig_dev, unsigned long event,
				const void *ctx, const struct switchdev_notifier_fdb_info *fdb_info);

int switchdev_handle_port_attr_set(struct net_device *dev, struct switchdev_notifier_port_attr_info *port_attr_info,
				   switchdev_check_fn check, switchdev_attr_set_fn set_cb);
int switchdev_handle_port_obj_add(struct net_device *dev, struct switchdev_notifier_port_obj_info *port_obj_info,
				  switchdev_check_fn check, switchdev_obj_fn add_cb);
int switchdev_handle_port_obj_add_foreign(struct net_device *dev,
					  struct switchdev_notifier_port_obj_info *port_obj_info,
					  switchdev_check_fn check, switchdev_foreign_check_fn foreign_dev_check,
					  switchdev_obj_fn add_cb);
int switchdev_handle_port_obj_del(struct net_device *dev, struct switchdev_notifier_port_obj_info *port_obj_info,
				  switchdev_check_fn check, switchdev_obj_fn del_cb);
int switchdev_handle_port_obj_del_foreign(struct net_device *dev,
					  struct switchdev_notifier_port_obj_info *port_obj_info,
					  switchdev_check_fn check, switchdev_foreign_check_fn foreign_dev_check,
					  switchdev_obj_fn del_cb);
int switchdev_handle_fdb_event_to_device(struct net_device *dev, unsigned long event,
					 const struct switchdev_notifier_fdb_info *fdb_info, switchdev_check_fn check,
					 switchdev_foreign_check_fn foreign_dev_check, switchdev_fdb_fn mod_cb);
