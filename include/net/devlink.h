/*
 * Devlink (net/devlink/): one instance per physical device as a whole,
 * which a driver allocates with its operations table, fills with objects
 * (ports, parameters, regions, ...), registers so that user space sees it
 * through the generic netlink family "devlink", and frees when the device
 * goes. Functions named devl_ expect the caller to hold the instance lock;
 * their devlink_ twins take it around the call.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <uapi/devlink.h>

struct sk_buff;
struct device;
struct net_namespace;
struct netlink_ext_ack;
struct devlink;
struct devlink_port;
struct devlink_port_ops;
struct devlink_port_new_attrs;
struct devlink_rate;
struct devlink_sb_pool_info;
struct devlink_info_req;
struct devlink_flash_update_params;
struct devlink_trap;
struct devlink_trap_group;
struct devlink_trap_policer;

/* Shared-buffer pool types and threshold types, eswitch encapsulation modes. */
enum devlink_sb_pool_type : u32 { DEVLINK_SB_POOL_INGRESS, DEVLINK_SB_POOL_EGRESS };
enum devlink_sb_threshold_type : u32 { DEVLINK_SB_THRESHOLD_STATIC, DEVLINK_SB_THRESHOLD_DYNAMIC };
enum devlink_eswitch_encap_mode : u32 { DEVLINK_ESWITCH_ENCAP_NONE, DEVLINK_ESWITCH_ENCAP_BASIC };
/* What a trap or a trap group does with the packets it catches. */
enum devlink_trap_action : u32 { DEVLINK_TRAP_ACTION_DROP, DEVLINK_TRAP_ACTION_TRAP, DEVLINK_TRAP_ACTION_MIRROR };

/*
 * What a driver can do, 49 slots in this order. Every function may be
 * null: the device then does not support that operation.
 */
struct devlink_ops {
	/* Bit 0: a flash update may carry an overwrite mask. */
	u32 supported_flash_update_params;
	/* Bit sets of the reload actions and limits the driver supports. */
	unsigned long reload_actions;
	unsigned long reload_limits;
	int (*reload_down)(struct devlink *devlink, bool netns_change, u8 action, u8 limit,
			   struct netlink_ext_ack *extack);
	/* Stores the actions it carried out as a bit set in *actions_performed. */
	int (*reload_up)(struct devlink *devlink, u8 action, u8 limit, u32 *actions_performed,
			 struct netlink_ext_ack *extack);
	int (*sb_pool_get)(struct devlink *devlink, unsigned int sb_index, u16 pool_index,
			   struct devlink_sb_pool_info *pool_info);
	int (*sb_pool_set)(struct devlink *devlink, unsigned int sb_index, u16 pool_index, u32 size,
			   enum devlink_sb_threshold_type threshold_type, struct netlink_ext_ack *extack);
	int (*sb_port_pool_get)(struct devlink_port *port, unsigned int sb_index, u16 pool_index, u32 *threshold);
	int (*sb_port_pool_set)(struct devlink_port *port, unsigned int sb_index, u16 pool_index, u32 threshold,
				struct netlink_ext_ack *extack);
	int (*sb_tc_pool_bind_get)(struct devlink_port *port, unsigned int sb_index, u16 tc_index,
				   enum devlink_sb_pool_type pool_type, u16 *pool_index, u32 *threshold);
	int (*sb_tc_pool_bind_set)(struct devlink_port *port, unsigned int sb_index, u16 tc_index,
				   enum devlink_sb_pool_type pool_type, u16 pool_index, u32 threshold,
				   struct netlink_ext_ack *extack);
	int (*sb_occ_snapshot)(struct devlink *devlink, unsigned int sb_index);
	int (*sb_occ_max_clear)(struct devlink *devlink, unsigned int sb_index);
	int (*sb_occ_port_pool_get)(struct devlink_port *port, unsigned int sb_index, u16 pool_index, u32 *cur,
				    u32 *max);
	int (*sb_occ_tc_port_bind_get)(struct devlink_port *port, unsigned int sb_index, u16 tc_index,
				       enum devlink_sb_pool_type pool_type, u32 *cur, u32 *max);
	int (*eswitch_mode_get)(struct devlink *devlink, u16 *mode);
	int (*eswitch_mode_set)(struct devlink *devlink, u16 mode, struct netlink_ext_ack *extack);
	int (*eswitch_inline_mode_get)(struct devlink *devlink, u8 *inline_mode);
	int (*eswitch_inline_mode_set)(struct devlink *devlink, u8 inline_mode, struct netlink_ext_ack *extack);
	int (*eswitch_encap_mode_get)(struct devlink *devlink, enum devlink_eswitch_encap_mode *encap_mode);
	int (*eswitch_encap_mode_set)(struct devlink *devlink, enum devlink_eswitch_encap_mode encap_mode,
				      struct netlink_ext_ack *extack);
	int (*info_get)(struct devlink *devlink, struct devlink_info_req *req, struct netlink_ext_ack *extack);
	int (*flash_update)(struct devlink *devlink, struct devlink_flash_update_params *params,
			    struct netlink_ext_ack *extack);
	/* Traps, their groups and policers; the item is the core's record of the trap. */
	int (*trap_init)(struct devlink *devlink, const struct devlink_trap *trap, void *trap_item);
	void (*trap_fini)(struct devlink *devlink, const struct devlink_trap *trap, void *trap_item);
	int (*trap_action_set)(struct devlink *devlink, const struct devlink_trap *trap,
			       enum devlink_trap_action action, struct netlink_ext_ack *extack);
	int (*trap_group_init)(struct devlink *devlink, const struct devlink_trap_group *group);
	int (*trap_group_set)(struct devlink *devlink, const struct devlink_trap_group *group,
			      const struct devlink_trap_policer *policer, struct netlink_ext_ack *extack);
	int (*trap_group_action_set)(struct devlink *devlink, const struct devlink_trap_group *group,
				     enum devlink_trap_action action, struct netlink_ext_ack *extack);
	int (*trap_drop_counter_get)(struct devlink *devlink, const struct devlink_trap *trap, u64 *p_drops);
	int (*trap_policer_init)(struct devlink *devlink, const struct devlink_trap_policer *policer);
	void (*trap_policer_fini)(struct devlink *devlink, const struct devlink_trap_policer *policer);
	int (*trap_policer_set)(struct devlink *devlink, const struct devlink_trap_policer *policer, u64 rate,
				u64 burst, struct netlink_ext_ack *extack);
	int (*trap_policer_counter_get)(struct devlink *devlink, const struct devlink_trap_policer *policer,
					u64 *p_drops);
	int (*port_new)(struct devlink *devlink, const struct devlink_port_new_attrs *attrs,
			struct netlink_ext_ack *extack, struct devlink_port **devlink_port);
	/* Rate objects: leaves (one per port) and named nodes. */
	int (*rate_leaf_tx_share_set)(struct devlink_rate *leaf, void *priv, u64 tx_share,
				      struct netlink_ext_ack *extack);
	int (*rate_leaf_tx_max_set)(struct devlink_rate *leaf, void *priv, u64 tx_max, struct netlink_ext_ack *extack);
	int (*rate_leaf_tx_priority_set)(struct devlink_rate *leaf, void *priv, u32 tx_priority,
					 struct netlink_ext_ack *extack);
	int (*rate_leaf_tx_weight_set)(struct devlink_rate *leaf, void *priv, u32 tx_weight,
				       struct netlink_ext_ack *extack);
	int (*rate_node_tx_share_set)(struct devlink_rate *node, void *priv, u64 tx_share,
				      struct netlink_ext_ack *extack);
	int (*rate_node_tx_max_set)(struct devlink_rate *node, void *priv, u64 tx_max, struct netlink_ext_ack *extack);
	int (*rate_node_tx_priority_set)(struct devlink_rate *node, void *priv, u32 tx_priority,
					 struct netlink_ext_ack *extack);
	int (*rate_node_tx_weight_set)(struct devlink_rate *node, void *priv, u32 tx_weight,
				       struct netlink_ext_ack *extack);
	int (*rate_node_new)(struct devlink_rate *node, void **priv, struct netlink_ext_ack *extack);
	int (*rate_node_del)(struct devlink_rate *node, void *priv, struct netlink_ext_ack *extack);
	int (*rate_leaf_parent_set)(struct devlink_rate *child, struct devlink_rate *parent, void *priv_child,
				    void *priv_parent, struct netlink_ext_ack *extack);
	int (*rate_node_parent_set)(struct devlink_rate *child, struct devlink_rate *parent, void *priv_child,
				    void *priv_parent, struct netlink_ext_ack *extack);
	bool (*selftest_check)(struct devlink *devlink, unsigned int id, struct netlink_ext_ack *extack);
	/* The test's status, sent as a u8. */
	int (*selftest_run)(struct devlink *devlink, unsigned int id, struct netlink_ext_ack *extack);
};
static_assert(offsetof(struct devlink_ops, reload_up) == 16);
static_assert(offsetof(struct devlink_ops, selftest_run) == 48 * sizeof(void *));
static_assert(sizeof(struct devlink_ops) == 49 * sizeof(void *));

/*
 * A port of an instance: the record's leading fields, in its order (the
 * rest comes with the ports' own operations).
 */
struct devlink_port {
	struct list_head list;
	/* The port's regions. */
	struct list_head region_list;
	/* The owning instance. */
	struct devlink *devlink;
	const struct devlink_port_ops *ops;
	/* Its key in the instance's port table. */
	u32 index;
};

/* A transmit rate object: the record's leading fields, in its order. */
struct devlink_rate {
	/* Its place in the instance's rate list. */
	struct list_head list;
	/* 0 a port's leaf, 1 a named node. */
	u32 type;
	struct devlink *devlink;
};

/* ---- Instances (net/devlink/core.cpp) ---- */

/* A new unregistered instance with priv_size bytes for the driver, or null. */
struct devlink *devlink_alloc_ns(const struct devlink_ops *ops, size_t priv_size, struct net_namespace *net,
				 struct device *dev);
void devlink_free(struct devlink *devlink);
/* Makes the instance visible and announces it and its objects; always 0. */
int devl_register(struct devlink *devlink);
int devlink_register(struct devlink *devlink);
/* Announces its objects and itself going, then hides it. */
void devl_unregister(struct devlink *devlink);
void devlink_unregister(struct devlink *devlink);
void devl_lock(struct devlink *devlink);
/* 1 when the lock was taken, 0 when someone holds it; never sleeps. */
int devl_trylock(struct devlink *devlink);
void devl_unlock(struct devlink *devlink);
/* States that the caller holds the lock; checks nothing here. */
static inline void devl_assert_locked(struct devlink *devlink) { (void)devlink; }
void *devlink_priv(struct devlink *devlink);
struct devlink *priv_to_devlink(void *priv);
struct device *devlink_to_dev(const struct devlink *devlink);
struct net_namespace *devlink_net(const struct devlink *devlink);

/* A reference on the instance unless it is going away (then null); dropped with devlink_put. */
struct devlink *devlink_get_unless_zero(struct devlink *devlink);
void devlink_put(struct devlink *devlink);

/* ---- Reload (net/devlink/dev.cpp) ---- */

/* Whether the last reload's bring-up failed. */
bool devlink_is_reload_failed(const struct devlink *devlink);
/* The driver tells of a reload it did not ask for (another function of the device did). */
void devlink_remote_reload_actions_performed(struct devlink *devlink, u8 limit, u32 actions_performed);

/* ---- Through ethtool's ioctl (net/devlink/dev.cpp) ---- */

/* Appends the instance's running firmware versions, each followed by a space, within len bytes of buf. */
void devlink_compat_running_version(struct devlink *devlink, char *buf, size_t len);
/* Writes the named firmware file into the instance's device: 0 or a negative error. */
int devlink_compat_flash_update(struct devlink *devlink, const char *file_name);

/* ---- Ports as the network core sees them (net/devlink/port.cpp) ---- */

/* Writes the port's handle attributes into an open nest: 0 or -EMSGSIZE. */
int devlink_port_handle_fill(struct sk_buff *skb, struct devlink_port *port);
/* The bytes devlink_port_handle_fill may write. */
size_t devlink_port_handle_size(struct devlink_port *port);
