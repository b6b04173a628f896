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
#include <zelvo/mutex.h>
#include <zelvo/refcount.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>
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
struct devlink_info_request;
struct devlink_flash_params;
struct firmware;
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
	int (*info_get)(struct devlink *devlink, struct devlink_info_request *req, struct netlink_ext_ack *extack);
	int (*flash_update)(struct devlink *devlink, struct devlink_flash_params *params,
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

/* A port's type: what represents it on the host. */
enum devlink_port_type : u32 {
	DEVLINK_PORT_TYPE_NOTSET,
	DEVLINK_PORT_TYPE_AUTO,
	DEVLINK_PORT_TYPE_ETH,
	DEVLINK_PORT_TYPE_IB,
};

/* What a port is. */
enum devlink_port_flavour : u32 {
	DEVLINK_PORT_FLAVOUR_PHYSICAL,	/* a front-panel port */
	DEVLINK_PORT_FLAVOUR_CPU,	/* towards the host's processor */
	DEVLINK_PORT_FLAVOUR_DSA,	/* towards another switch */
	DEVLINK_PORT_FLAVOUR_PCI_PF,
	DEVLINK_PORT_FLAVOUR_PCI_VF,
	DEVLINK_PORT_FLAVOUR_VIRTUAL,
	DEVLINK_PORT_FLAVOUR_UNUSED,
	DEVLINK_PORT_FLAVOUR_PCI_SF,
};

/* A port function's administrative state and what the hardware says of it. */
enum { DEVLINK_PORT_FN_STATE_INACTIVE, DEVLINK_PORT_FN_STATE_ACTIVE };
enum { DEVLINK_PORT_FN_OPSTATE_DETACHED, DEVLINK_PORT_FN_OPSTATE_ATTACHED };
/* Capability bits of a port function. */
enum {
	DEVLINK_PORT_FN_CAP_ROCE = 1u << 0,
	DEVLINK_PORT_FN_CAP_MIGRATABLE = 1u << 1,
	DEVLINK_PORT_FN_CAP_IPSEC_CRYPTO = 1u << 2,
	DEVLINK_PORT_FN_CAP_IPSEC_PACKET = 1u << 3,
};
/* The longest hardware address a port function may carry. */
#define DEVLINK_PORT_FN_HW_ADDR_MAX 32

/* The switch a port belongs to: 32 bytes of id and their length (as the network core keeps it). */
struct devlink_switch_id {
	u8 id[32];
	u8 id_len;
};

struct devlink_port_phys_attrs {
	u32 port_number;
	/* Which part of a split port this one is. */
	u32 split_subport_number;
};
struct devlink_port_pci_pf_attrs {
	u32 controller;
	u16 pf;
	/* The function belongs to another host's controller. */
	u8 external : 1;
};
struct devlink_port_pci_vf_attrs {
	u32 controller;
	u16 pf;
	u16 vf;
	u8 external : 1;
};
struct devlink_port_pci_sf_attrs {
	u32 controller;
	u32 sf;
	u16 pf;
	u8 external : 1;
};

/* How a driver describes a port. */
struct devlink_port_attrs {
	u8 split : 1, splittable : 1;
	/* How many lanes the port has; 0 when not known. */
	u32 lanes;
	enum devlink_port_flavour flavour;
	struct devlink_switch_id switch_id;
	union {
		struct devlink_port_phys_attrs phys;	/* physical, CPU, DSA */
		struct devlink_port_pci_pf_attrs pci_pf;
		struct devlink_port_pci_vf_attrs pci_vf;
		struct devlink_port_pci_sf_attrs pci_sf;
	};
};

/*
 * What a port's driver can do, 16 slots in this order; a null slot means
 * not supported. The last six capability slots take the RoCE pair's
 * arguments.
 */
struct devlink_port_ops {
	int (*port_split)(struct devlink *devlink, struct devlink_port *port, unsigned int count,
			  struct netlink_ext_ack *extack);
	int (*port_unsplit)(struct devlink *devlink, struct devlink_port *port, struct netlink_ext_ack *extack);
	int (*port_type_set)(struct devlink_port *port, enum devlink_port_type type);
	int (*port_del)(struct devlink *devlink, struct devlink_port *port, struct netlink_ext_ack *extack);
	int (*port_fn_hw_addr_get)(struct devlink_port *port, u8 *hw_addr, int *hw_addr_len,
				   struct netlink_ext_ack *extack);
	int (*port_fn_hw_addr_set)(struct devlink_port *port, const u8 *hw_addr, int hw_addr_len,
				   struct netlink_ext_ack *extack);
	int (*port_fn_roce_get)(struct devlink_port *port, bool *is_enable, struct netlink_ext_ack *extack);
	int (*port_fn_roce_set)(struct devlink_port *port, bool enable, struct netlink_ext_ack *extack);
	int (*port_fn_migratable_get)(struct devlink_port *port, bool *is_enable, struct netlink_ext_ack *extack);
	int (*port_fn_migratable_set)(struct devlink_port *port, bool enable, struct netlink_ext_ack *extack);
	int (*port_fn_state_get)(struct devlink_port *port, u8 *state, u8 *opstate, struct netlink_ext_ack *extack);
	int (*port_fn_state_set)(struct devlink_port *port, u8 state, struct netlink_ext_ack *extack);
	int (*port_fn_ipsec_crypto_get)(struct devlink_port *port, bool *is_enable, struct netlink_ext_ack *extack);
	int (*port_fn_ipsec_crypto_set)(struct devlink_port *port, bool enable, struct netlink_ext_ack *extack);
	int (*port_fn_ipsec_packet_get)(struct devlink_port *port, bool *is_enable, struct netlink_ext_ack *extack);
	int (*port_fn_ipsec_packet_set)(struct devlink_port *port, bool enable, struct netlink_ext_ack *extack);
};
static_assert(sizeof(struct devlink_port_ops) == 16 * sizeof(void *));

struct net_device;
struct ib_device;
struct devlink_linecard;

/* A port of an instance. */
struct devlink_port {
	/* Not used by the core: the driver's. */
	struct list_head list;
	/* The port's regions. */
	struct list_head region_list;
	/* The owning instance. */
	struct devlink *devlink;
	/* Never null once registered. */
	const struct devlink_port_ops *ops;
	/* Its key in the instance's port table. */
	u32 index;
	/* Taken with bottom halves off: guards the type and what goes with it. */
	spinlock_t type_lock;
	enum devlink_port_type type;
	/* What user space last asked for; 0 when never. */
	enum devlink_port_type desired_type;
	union {
		struct {
			struct net_device *netdev;
			int ifindex;
			char ifname[16];
		} type_eth;
		struct {
			struct ib_device *ibdev;
		} type_ib;
	};
	struct devlink_port_attrs attrs;
	u8 attrs_set : 1, switch_port : 1, registered : 1, initialized : 1;
	/* Tells of a driver that never gave the port a type. */
	struct delayed_work type_warn_dw;
	/* Its health reporters. */
	struct list_head reporter_list;
	struct devlink_rate *devlink_rate;
	struct devlink_linecard *linecard;
};

/* What user space asks a driver's port_new for. */
struct devlink_port_new_attrs {
	enum devlink_port_flavour flavour;
	u32 port_index;
	u32 controller;
	u32 sfnum;
	u16 pfnum;
	u8 port_index_valid : 1, controller_valid : 1, sfnum_valid : 1;
};

/* A rate object: a port's leaf or a named node grouping others. */
enum { DEVLINK_RATE_TYPE_LEAF, DEVLINK_RATE_TYPE_NODE };
struct devlink_rate {
	/* Its place in the instance's rate list: leaves at the tail, nodes at the head. */
	struct list_head list;
	u32 type;
	struct devlink *devlink;
	/* The driver's. */
	void *priv;
	u64 tx_share;
	u64 tx_max;
	struct devlink_rate *parent;
	union {
		struct devlink_port *devlink_port;
		struct {
			char *name;
			/* 1 for the node, one more per child. */
			refcount_t refcnt;
		};
	};
	u32 tx_priority;
	u32 tx_weight;
};

/* A line card slot of a modular device. */
enum devlink_linecard_state : u32 {
	DEVLINK_LINECARD_STATE_UNSPEC,
	DEVLINK_LINECARD_STATE_UNPROVISIONED,
	DEVLINK_LINECARD_STATE_UNPROVISIONING,
	DEVLINK_LINECARD_STATE_PROVISIONING,
	DEVLINK_LINECARD_STATE_PROVISIONING_FAILED,
	DEVLINK_LINECARD_STATE_PROVISIONED,
	DEVLINK_LINECARD_STATE_ACTIVE,
};

struct devlink_linecard_ops {
	int (*provision)(struct devlink_linecard *linecard, void *priv, const char *type, const void *type_priv,
			 struct netlink_ext_ack *extack);
	int (*unprovision)(struct devlink_linecard *linecard, void *priv, struct netlink_ext_ack *extack);
	/* Optional: whether the card is already provisioned with that type. */
	bool (*same_provision)(struct devlink_linecard *linecard, void *priv, const char *type, const void *type_priv);
	unsigned int (*types_count)(struct devlink_linecard *linecard, void *priv);
	void (*types_get)(struct devlink_linecard *linecard, void *priv, unsigned int index, const char **type,
			  const void **type_priv);
};

/* A card type the driver supports. */
struct devlink_linecard_type {
	const char *type;
	const void *priv;
};

struct devlink_linecard {
	/* Creation order in the instance's list. */
	struct list_head list;
	struct devlink *devlink;
	u32 index;
	const struct devlink_linecard_ops *ops;
	void *priv;
	enum devlink_linecard_state state;
	/* Guards the state, the type and the nested instance; taken inside the instance lock. */
	struct mutex state_lock;
	/* The driver's string, or null. */
	const char *type;
	struct devlink_linecard_type *types;
	unsigned int types_count;
	struct devlink *nested_devlink;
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

/* ---- Device information and flash updates (net/devlink/dev.cpp) ---- */

/* Type 1 names a part of the device that can be flashed on its own. */
enum devlink_info_version_type : u32 {
	DEVLINK_INFO_VERSION_TYPE_NONE,
	DEVLINK_INFO_VERSION_TYPE_COMPONENT,
};

/* What info_get fills: the message being built (null when only the callback is wanted) and the callback. */
struct devlink_info_request {
	struct sk_buff *msg;
	void (*version_cb)(const char *version_name, enum devlink_info_version_type version_type, void *version_cb_priv);
	void *version_cb_priv;
};

/* The overwrite mask's bits. */
#define DEVLINK_FLASH_OVERWRITE_SETTINGS BIT(0)
#define DEVLINK_FLASH_OVERWRITE_IDENTIFIERS BIT(1)
/* Bit 0 of supported_flash_update_params: the overwrite mask is understood. */
#define DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK BIT(0)

struct devlink_flash_params {
	const struct firmware *fw;
	/* Null for the whole image. */
	const char *component;
	u32 overwrite_mask;
};

struct devlink_flash_progress {
	const char *status_msg;
	const char *component;
	unsigned long done;
	unsigned long total;
	/* In the driver's unit; copied as it is. */
	unsigned long timeout;
};

/* Called from info_get: 0, or -EMSGSIZE when the message is full. */
int devlink_info_serial_number_put(struct devlink_info_request *req, const char *sn);
int devlink_info_board_serial_number_put(struct devlink_info_request *req, const char *bsn);
int devlink_info_version_fixed_put(struct devlink_info_request *req, const char *version_name,
				   const char *version_value);
int devlink_info_version_running_put(struct devlink_info_request *req, const char *version_name,
				     const char *version_value);
int devlink_info_version_running_put_ext(struct devlink_info_request *req, const char *version_name,
					 const char *version_value, enum devlink_info_version_type version_type);
int devlink_info_version_stored_put(struct devlink_info_request *req, const char *version_name,
				    const char *version_value);
int devlink_info_version_stored_put_ext(struct devlink_info_request *req, const char *version_name,
					const char *version_value, enum devlink_info_version_type version_type);
/* Progress of a flash update, from the driver's flash_update. */
void devlink_flash_update_status_notify(struct devlink *devlink, const char *status_msg, const char *component,
					unsigned long done, unsigned long total);
void devlink_flash_update_timeout_notify(struct devlink *devlink, const char *status_msg, const char *component,
					 unsigned long timeout);

/* ---- Configuration parameters (net/devlink/param.cpp) ---- */

enum devlink_param_type : u32 {
	DEVLINK_PARAM_TYPE_U8,
	DEVLINK_PARAM_TYPE_U16,
	DEVLINK_PARAM_TYPE_U32,
	DEVLINK_PARAM_TYPE_STRING,
	DEVLINK_PARAM_TYPE_BOOL,
};

/* Where a value lives: the driver (run-time, permanent) or the core until reload (driver-initialisation). */
enum devlink_param_cmode : u32 {
	DEVLINK_PARAM_CMODE_RUNTIME,
	DEVLINK_PARAM_CMODE_DRIVERINIT,
	DEVLINK_PARAM_CMODE_PERMANENT,
	DEVLINK_PARAM_CMODE_COUNT,
};
#define DEVLINK_PARAM_CMODE_MAX (DEVLINK_PARAM_CMODE_COUNT - 1)

/* A string value: at most 31 characters and the NUL. */
#define DEVLINK_PARAM_MAX_STRING_VALUE 32
union devlink_param_value {
	u8 vu8;
	u16 vu16;
	u32 vu32;
	char vstr[DEVLINK_PARAM_MAX_STRING_VALUE];
	bool vbool;
};
static_assert(sizeof(union devlink_param_value) == 32);

struct devlink_param_ctx {
	union devlink_param_value val;
	enum devlink_param_cmode cmode;
};

/* A driver's parameter, usually in a constant array; ids above the generic range are the driver's own. */
struct devlink_param {
	u32 id;
	const char *name;
	bool generic;
	enum devlink_param_type type;
	/* Bit n for mode n. */
	unsigned long supported_cmodes;
	int (*get)(struct devlink *devlink, u32 id, struct devlink_param_ctx *ctx);
	int (*set)(struct devlink *devlink, u32 id, struct devlink_param_ctx *ctx);
	int (*validate)(struct devlink *devlink, u32 id, union devlink_param_value val, struct netlink_ext_ack *extack);
};

/* The core's record of a registered parameter, in the instance's table by id. */
struct devlink_param_item {
	const struct devlink_param *param;
	union devlink_param_value driverinit_value;
	bool driverinit_value_valid;
	/* Set by user space, current at the next re-initialising reload. */
	union devlink_param_value driverinit_value_new;
	bool driverinit_value_new_valid;
};

/* The generic parameters: one name and one type for every driver. */
enum devlink_param_generic_id : u32 {
	DEVLINK_PARAM_GENERIC_ID_INT_ERR_RESET,
	DEVLINK_PARAM_GENERIC_ID_MAX_MACS,
	DEVLINK_PARAM_GENERIC_ID_ENABLE_SRIOV,
	DEVLINK_PARAM_GENERIC_ID_REGION_SNAPSHOT,
	DEVLINK_PARAM_GENERIC_ID_IGNORE_ARI,
	DEVLINK_PARAM_GENERIC_ID_MSIX_VEC_PER_PF_MAX,
	DEVLINK_PARAM_GENERIC_ID_MSIX_VEC_PER_PF_MIN,
	DEVLINK_PARAM_GENERIC_ID_FW_LOAD_POLICY,
	DEVLINK_PARAM_GENERIC_ID_RESET_DEV_ON_DRV_PROBE,
	DEVLINK_PARAM_GENERIC_ID_ENABLE_ROCE,
	DEVLINK_PARAM_GENERIC_ID_ENABLE_REMOTE_DEV_RESET,
	DEVLINK_PARAM_GENERIC_ID_ENABLE_ETH,
	DEVLINK_PARAM_GENERIC_ID_ENABLE_RDMA,
	DEVLINK_PARAM_GENERIC_ID_ENABLE_VNET,
	DEVLINK_PARAM_GENERIC_ID_ENABLE_IWARP,
	DEVLINK_PARAM_GENERIC_ID_IO_EQ_SIZE,
	DEVLINK_PARAM_GENERIC_ID_EVENT_EQ_SIZE,
	DEVLINK_PARAM_GENERIC_ID_MAX = DEVLINK_PARAM_GENERIC_ID_EVENT_EQ_SIZE,
};

/* 0, -ENOMEM or -EBUSY (an id taken); a failure takes back what this array registered. */
int devl_params_register(struct devlink *devlink, const struct devlink_param *params, size_t params_count);
int devlink_params_register(struct devlink *devlink, const struct devlink_param *params, size_t params_count);
void devl_params_unregister(struct devlink *devlink, const struct devlink_param *params, size_t params_count);
void devlink_params_unregister(struct devlink *devlink, const struct devlink_param *params, size_t params_count);
/* The current driver-initialisation value: 0, -EINVAL (unknown id) or -EOPNOTSUPP. */
int devl_param_driverinit_value_get(struct devlink *devlink, u32 param_id, union devlink_param_value *val);
void devl_param_driverinit_value_set(struct devlink *devlink, u32 param_id, union devlink_param_value init_val);
/* The driver changed a run-time or permanent value on its own. */
void devl_param_value_changed(struct devlink *devlink, u32 param_id);

/* ---- Resources (net/devlink/resource.cpp) ---- */

/* Copied at registration; the granularity must not be 0. */
struct devlink_resource_size_params {
	u64 size_min;
	u64 size_max;
	u64 size_granularity;
	/* The driver's code, sent as one byte. */
	u32 unit;
};

typedef u64 devlink_resource_occ_get_t(void *priv);

/* A partitionable hardware table; its children share its capacity. */
struct devlink_resource {
	/* The driver's string, not copied. */
	const char *name;
	/* Unique in the whole tree of the instance; 0 never names a parent. */
	u64 id;
	u64 size;
	/* Requested by user space; in effect once the driver reads it back. */
	u64 size_new;
	/* The children's new sizes fit this one's. */
	bool size_valid;
	struct devlink_resource *parent;
	struct devlink_resource_size_params size_params;
	/* In the parent's children, or in the instance's top-level list. */
	struct list_head list;
	struct list_head resource_list;
	devlink_resource_occ_get_t *occ_get;
	void *occ_get_priv;
};

/* 0, -EINVAL (id taken, unknown parent, zero granularity) or -ENOMEM; parent_id 0 for the top level. */
int devl_resource_register(struct devlink *devlink, const char *resource_name, u64 resource_size, u64 resource_id,
			   u64 parent_resource_id, const struct devlink_resource_size_params *size_params);
int devlink_resource_register(struct devlink *devlink, const char *resource_name, u64 resource_size, u64 resource_id,
			      u64 parent_resource_id, const struct devlink_resource_size_params *size_params);
void devl_resources_unregister(struct devlink *devlink);
void devlink_resources_unregister(struct devlink *devlink);
/* The requested size, which takes effect now: 0 or -EINVAL. */
int devl_resource_size_get(struct devlink *devlink, u64 resource_id, u64 *p_resource_size);
void devl_resource_occ_get_register(struct devlink *devlink, u64 resource_id, devlink_resource_occ_get_t *occ_get,
				    void *occ_get_priv);
void devlink_resource_occ_get_register(struct devlink *devlink, u64 resource_id,
				       devlink_resource_occ_get_t *occ_get, void *occ_get_priv);
void devl_resource_occ_get_unregister(struct devlink *devlink, u64 resource_id);
void devlink_resource_occ_get_unregister(struct devlink *devlink, u64 resource_id);

/* ---- Through ethtool's ioctl (net/devlink/dev.cpp) ---- */

/* Appends the instance's running firmware versions, each followed by a space, within len bytes of buf. */
void devlink_compat_running_version(struct devlink *devlink, char *buf, size_t len);
/* Writes the named firmware file into the instance's device: 0 or a negative error. */
int devlink_compat_flash_update(struct devlink *devlink, const char *file_name);

/* ---- Ports (net/devlink/port.cpp) ---- */

/* Binds the port to the instance; a second call does nothing. */
void devlink_port_init(struct devlink *devlink, struct devlink_port *port);
void devlink_port_fini(struct devlink_port *port);
/* The attribute setters and the line card expect a port not yet registered. */
void devlink_port_attrs_set(struct devlink_port *port, const struct devlink_port_attrs *attrs);
void devlink_port_attrs_pci_pf_set(struct devlink_port *port, u32 controller, u16 pf, bool external);
void devlink_port_attrs_pci_vf_set(struct devlink_port *port, u32 controller, u16 pf, u16 vf, bool external);
void devlink_port_attrs_pci_sf_set(struct devlink_port *port, u32 controller, u16 pf, u32 sf, bool external);
void devlink_port_linecard_set(struct devlink_port *port, struct devlink_linecard *linecard);
/* 0, -EBUSY for a taken index or -ENOMEM; ops may be null. */
int devl_port_register_with_ops(struct devlink *devlink, struct devlink_port *port, unsigned int index,
				const struct devlink_port_ops *ops);
int devlink_port_register_with_ops(struct devlink *devlink, struct devlink_port *port, unsigned int index,
				   const struct devlink_port_ops *ops);
void devl_port_unregister(struct devlink_port *port);
void devlink_port_unregister(struct devlink_port *port);
/* Types for drivers without a network device to name. */
void devlink_port_type_eth_set(struct devlink_port *port);
void devlink_port_type_ib_set(struct devlink_port *port, struct ib_device *ibdev);
void devlink_port_type_clear(struct devlink_port *port);

/* ---- Ports as the network core sees them (net/devlink/port.cpp) ---- */

/* The switch id of the device's devlink port: 0, or -EOPNOTSUPP without one. */
int devlink_netdev_switch_id_get(struct net_device *dev, struct devlink_switch_id *id);
/* The physical port name of the device's devlink port: 0, -EOPNOTSUPP or -EINVAL; RTNL held. */
int devlink_netdev_phys_port_name_get(struct net_device *dev, char *name, size_t len);
/* Writes the port's handle attributes into an open nest: 0 or -EMSGSIZE. */
int devlink_port_handle_fill(struct sk_buff *skb, struct devlink_port *port);
/* The bytes devlink_port_handle_fill may write. */
size_t devlink_port_handle_size(struct devlink_port *port);

/* ---- Rate objects (net/devlink/rate.cpp), the instance lock held ---- */

/* 0, -EBUSY when the port has a leaf, -ENOMEM. */
int devl_rate_leaf_create(struct devlink_port *port, void *priv, struct devlink_rate *parent);
void devl_rate_leaf_destroy(struct devlink_port *port);
/* The new node, or an error pointer (-EEXIST, -ENOMEM). */
struct devlink_rate *devl_rate_node_create(struct devlink *devlink, void *priv, const char *node_name,
					   struct devlink_rate *parent);
/* Deletes every node and detaches every object from its parent, silently. */
void devl_rate_nodes_destroy(struct devlink *devlink);

/* ---- Line cards (net/devlink/linecard.cpp) ---- */

/* The new card, or an error pointer (-EINVAL, -EEXIST, -ENOMEM); the instance lock held. */
struct devlink_linecard *devl_linecard_create(struct devlink *devlink, unsigned int linecard_index,
					      const struct devlink_linecard_ops *ops, void *priv);
void devl_linecard_destroy(struct devlink_linecard *linecard);
/* The driver's reports, from any context. */
void devlink_linecard_provision_set(struct devlink_linecard *linecard, const char *type);
void devlink_linecard_provision_clear(struct devlink_linecard *linecard);
void devlink_linecard_provision_fail(struct devlink_linecard *linecard);
void devlink_linecard_activate(struct devlink_linecard *linecard);
void devlink_linecard_deactivate(struct devlink_linecard *linecard);
void devlink_linecard_nested_dl_set(struct devlink_linecard *linecard, struct devlink *nested_devlink);

/* ---- Regions and their snapshots (net/devlink/region.cpp) ---- */

struct devlink_region;
struct devlink_health_reporter;
struct devlink_fmsg;

/* An instance region's operations; the snapshot and read slots may be null. */
struct devlink_region_ops {
	/* Unique among the regions of the instance. */
	const char *name;
	/* Frees a snapshot's buffer. */
	void (*destructor)(const void *data);
	/* A new buffer of the region's size in *data: 0 or a negative error. */
	int (*snapshot)(struct devlink *devlink, const struct devlink_region_ops *ops, struct netlink_ext_ack *extack,
			u8 **data);
	/* The region's bytes at offset, live: 0 or a negative error. */
	int (*read)(struct devlink *devlink, const struct devlink_region_ops *ops, struct netlink_ext_ack *extack,
		    u64 offset, u32 size, u8 *data);
};

/* The same for a port's region: the slots are given the port. */
struct devlink_port_region_ops {
	const char *name;
	void (*destructor)(const void *data);
	int (*snapshot)(struct devlink_port *port, const struct devlink_port_region_ops *ops,
			struct netlink_ext_ack *extack, u8 **data);
	int (*read)(struct devlink_port *port, const struct devlink_port_region_ops *ops, struct netlink_ext_ack *extack,
		    u64 offset, u32 size, u8 *data);
};

/* The new region or an error pointer (-EINVAL, -EEXIST, -ENOMEM). */
struct devlink_region *devl_region_create(struct devlink *devlink, const struct devlink_region_ops *ops,
					  u32 region_max_snapshots, u64 region_size);
struct devlink_region *devlink_region_create(struct devlink *devlink, const struct devlink_region_ops *ops,
					     u32 region_max_snapshots, u64 region_size);
struct devlink_region *devlink_port_region_create(struct devlink_port *port, const struct devlink_port_region_ops *ops,
						  u32 region_max_snapshots, u64 region_size);
/* Deletes the region's snapshots, then the region. */
void devl_region_destroy(struct devlink_region *region);
void devlink_region_destroy(struct devlink_region *region);
/* A new id for snapshots of one event, held until put back: 0, -EBUSY or -ENOMEM. */
int devlink_region_snapshot_id_get(struct devlink *devlink, u32 *id);
void devlink_region_snapshot_id_put(struct devlink *devlink, u32 id);
/* The region takes the buffer on success (0); on failure the caller keeps it. */
int devlink_region_snapshot_create(struct devlink_region *region, u8 *data, u32 snapshot_id);

/* ---- Formatted messages (net/devlink/health.cpp) ---- */

/* The longest value or name one item carries. */
#define DEVLINK_FMSG_MAX_SIZE 3812

/* Each 0, -ENOMEM, -EMSGSIZE (too long) or -EINVAL (called inside a binary pair). */
int devlink_fmsg_obj_nest_start(struct devlink_fmsg *fmsg);
int devlink_fmsg_obj_nest_end(struct devlink_fmsg *fmsg);
int devlink_fmsg_pair_nest_start(struct devlink_fmsg *fmsg, const char *name);
int devlink_fmsg_pair_nest_end(struct devlink_fmsg *fmsg);
int devlink_fmsg_arr_pair_nest_start(struct devlink_fmsg *fmsg, const char *name);
int devlink_fmsg_arr_pair_nest_end(struct devlink_fmsg *fmsg);
int devlink_fmsg_binary_pair_nest_start(struct devlink_fmsg *fmsg, const char *name);
int devlink_fmsg_binary_pair_nest_end(struct devlink_fmsg *fmsg);
int devlink_fmsg_u32_put(struct devlink_fmsg *fmsg, u32 value);
int devlink_fmsg_string_put(struct devlink_fmsg *fmsg, const char *value);
int devlink_fmsg_binary_put(struct devlink_fmsg *fmsg, const void *value, u32 value_len);
int devlink_fmsg_u8_pair_put(struct devlink_fmsg *fmsg, const char *name, u8 value);
int devlink_fmsg_bool_pair_put(struct devlink_fmsg *fmsg, const char *name, bool value);
int devlink_fmsg_u32_pair_put(struct devlink_fmsg *fmsg, const char *name, u32 value);
int devlink_fmsg_u64_pair_put(struct devlink_fmsg *fmsg, const char *name, u64 value);
int devlink_fmsg_string_pair_put(struct devlink_fmsg *fmsg, const char *name, const char *value);
int devlink_fmsg_binary_pair_put(struct devlink_fmsg *fmsg, const char *name, const void *value, u32 value_len);

/* ---- Health reporters (net/devlink/health.cpp) ---- */

enum devlink_health_reporter_state : u8 {
	DEVLINK_HEALTH_REPORTER_STATE_HEALTHY,
	DEVLINK_HEALTH_REPORTER_STATE_ERROR,
};

/* A reporter's operations; every slot may be null. They run under the instance lock. */
struct devlink_health_reporter_ops {
	/* Unique among the reporters of its owner. */
	const char *name;
	int (*recover)(struct devlink_health_reporter *reporter, void *priv_ctx, struct netlink_ext_ack *extack);
	int (*dump)(struct devlink_health_reporter *reporter, struct devlink_fmsg *fmsg, void *priv_ctx,
		    struct netlink_ext_ack *extack);
	int (*diagnose)(struct devlink_health_reporter *reporter, struct devlink_fmsg *fmsg,
			struct netlink_ext_ack *extack);
	int (*test)(struct devlink_health_reporter *reporter, struct netlink_ext_ack *extack);
};

/* The new reporter or an error pointer (-EEXIST, -EINVAL, -ENOMEM); the grace period in milliseconds. */
struct devlink_health_reporter *devl_health_reporter_create(struct devlink *devlink,
							    const struct devlink_health_reporter_ops *ops,
							    u64 graceful_period, void *priv);
struct devlink_health_reporter *devlink_health_reporter_create(struct devlink *devlink,
							       const struct devlink_health_reporter_ops *ops,
							       u64 graceful_period, void *priv);
struct devlink_health_reporter *devl_port_health_reporter_create(struct devlink_port *port,
								 const struct devlink_health_reporter_ops *ops,
								 u64 graceful_period, void *priv);
struct devlink_health_reporter *devlink_port_health_reporter_create(struct devlink_port *port,
								    const struct devlink_health_reporter_ops *ops,
								    u64 graceful_period, void *priv);
void devl_health_reporter_destroy(struct devlink_health_reporter *reporter);
void devlink_health_reporter_destroy(struct devlink_health_reporter *reporter);
void *devlink_health_reporter_priv(struct devlink_health_reporter *reporter);
/* A fault: counted, dumped and recovered as the policy says; -ECANCELED when recovery is refused. Unlocked. */
int devlink_health_report(struct devlink_health_reporter *reporter, const char *msg, void *priv_ctx);
/* The driver recovered on its own. */
void devlink_health_reporter_recovery_done(struct devlink_health_reporter *reporter);
void devlink_health_reporter_state_update(struct devlink_health_reporter *reporter,
					  enum devlink_health_reporter_state state);

/* ---- Shared buffers (net/devlink/sb.cpp) ---- */

/* What sb_pool_get tells of a pool. */
struct devlink_sb_pool_info {
	enum devlink_sb_pool_type pool_type;
	u32 size;
	enum devlink_sb_threshold_type threshold_type;
	/* The buffer's unit of allocation, in bytes. */
	u32 cell_size;
};

/* 0, -EEXIST for an index already registered, or -ENOMEM. */
int devl_sb_register(struct devlink *devlink, unsigned int sb_index, u32 size, u16 ingress_pools_count,
		     u16 egress_pools_count, u16 ingress_tc_count, u16 egress_tc_count);
int devlink_sb_register(struct devlink *devlink, unsigned int sb_index, u32 size, u16 ingress_pools_count,
			u16 egress_pools_count, u16 ingress_tc_count, u16 egress_tc_count);
/* An index never registered is warned of. */
void devl_sb_unregister(struct devlink *devlink, unsigned int sb_index);
void devlink_sb_unregister(struct devlink *devlink, unsigned int sb_index);

/* ---- Match-action tables (net/devlink/dpipe.cpp) ---- */

struct genl_info;
struct nlattr;

/* A field's value may stand for something else; 0: it is what it is. */
enum devlink_dpipe_field_mapping_type : u32 { DEVLINK_DPIPE_FIELD_MAPPING_TYPE_NONE };

struct devlink_dpipe_field {
	const char *name;
	u32 id;
	u32 bitwidth;
	enum devlink_dpipe_field_mapping_type mapping_type;
};

struct devlink_dpipe_header {
	const char *name;
	u32 id;
	struct devlink_dpipe_field *fields;
	u32 fields_count;
	/* The id is one every driver shares, not the driver's own. */
	bool global;
};

/* The packet headers a driver's tables match on; the driver's, valid while registered. */
struct devlink_dpipe_headers {
	struct devlink_dpipe_header **headers;
	u32 headers_count;
};

/* A field of a header that a table matches on or acts upon; type is the driver's code. */
struct devlink_dpipe_match {
	u32 type;
	u32 header_index;
	struct devlink_dpipe_header *header;
	u32 field_id;
};

struct devlink_dpipe_action {
	u32 type;
	u32 header_index;
	struct devlink_dpipe_header *header;
	u32 field_id;
};

/* One value of an entry, for the match or action it belongs to. */
struct devlink_dpipe_value {
	union {
		struct devlink_dpipe_match *match;
		struct devlink_dpipe_action *action;
	};
	u32 mapping_value;
	bool mapping_valid;
	/* Bytes of value and of mask. */
	u32 value_size;
	void *value;
	/* Null when the whole value counts. */
	void *mask;
};

struct devlink_dpipe_entry {
	u64 index;
	struct devlink_dpipe_value *match_values;
	u32 match_values_count;
	struct devlink_dpipe_value *action_values;
	u32 action_values_count;
	u64 counter;
	bool counter_valid;
};

/* Where an entry listing stands: the request, the message being filled and its open parts. */
struct devlink_dpipe_dump_ctx {
	struct genl_info *info;
	int cmd;
	struct sk_buff *skb;
	struct nlattr *nest;
	void *hdr;
};

/* A table's slots; size_get is required. */
struct devlink_dpipe_table_ops {
	int (*actions_dump)(void *priv, struct sk_buff *skb);
	int (*matches_dump)(void *priv, struct sk_buff *skb);
	/* Lists the entries through the entry-context calls below. */
	int (*entries_dump)(void *priv, bool counters_enabled, struct devlink_dpipe_dump_ctx *dump_ctx);
	void (*counters_set_update)(void *priv, bool enable);
	u64 (*size_get)(void *priv);
};

extern struct devlink_dpipe_header devlink_dpipe_header_ethernet;
extern struct devlink_dpipe_header devlink_dpipe_header_ipv4;
extern struct devlink_dpipe_header devlink_dpipe_header_ipv6;

/* The instance lock held by all but devlink_dpipe_table_counter_enabled. */
void devl_dpipe_headers_register(struct devlink *devlink, struct devlink_dpipe_headers *dpipe_headers);
void devl_dpipe_headers_unregister(struct devlink *devlink);
/* 0, -EINVAL without size_get, -EEXIST for a name in use, or -ENOMEM; the name is kept, not copied. */
int devl_dpipe_table_register(struct devlink *devlink, const char *table_name,
			      const struct devlink_dpipe_table_ops *dpipe_table_ops, void *priv,
			      bool counter_control_extern);
void devl_dpipe_table_unregister(struct devlink *devlink, const char *table_name);
/* 0, or -EINVAL when there is no such table. */
int devl_dpipe_table_resource_set(struct devlink *devlink, const char *table_name, u64 resource_id,
				  u64 resource_units);
/* Whether the table counts its entries' packets; false without such a table. Needs no lock. */
bool devlink_dpipe_table_counter_enabled(struct devlink *devlink, const char *table_name);
/* A table's match and action descriptions, from matches_dump and actions_dump: 0 or -EMSGSIZE. */
int devlink_dpipe_match_put(struct sk_buff *skb, struct devlink_dpipe_match *match);
int devlink_dpipe_action_put(struct sk_buff *skb, struct devlink_dpipe_action *action);
/* From entries_dump: sends what the context holds and opens a new message part. */
int devlink_dpipe_entry_ctx_prepare(struct devlink_dpipe_dump_ctx *dump_ctx);
/* 0, -EINVAL for a value without its description, -EMSGSIZE when full; a failed entry leaves nothing. */
int devlink_dpipe_entry_ctx_append(struct devlink_dpipe_dump_ctx *dump_ctx, struct devlink_dpipe_entry *entry);
int devlink_dpipe_entry_ctx_close(struct devlink_dpipe_dump_ctx *dump_ctx);
/* Frees the value and mask buffers of the entry's values; the arrays stay the caller's. */
void devlink_dpipe_entry_clear(struct devlink_dpipe_entry *entry);
/* ---- Packet traps, trap groups and trap policers ---- */

/* What made a packet reach the CPU. */
enum devlink_trap_type : u32 { DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_TYPE_EXCEPTION, DEVLINK_TRAP_TYPE_CONTROL };

/* The highest ids of the generic traps and groups; a driver's own ids lie above. */
#define DEVLINK_TRAP_GENERIC_ID_MAX 93
#define DEVLINK_TRAP_GROUP_GENERIC_ID_MAX 26

/* What a trap's reports may come with: bit numbers of its metadata capabilities. */
#define DEVLINK_TRAP_METADATA_IN_PORT (1u << 0)
#define DEVLINK_TRAP_METADATA_FA_COOKIE (1u << 1)

/* A trap the device has; the driver's array entry. */
struct devlink_trap {
	enum devlink_trap_type type;
	enum devlink_trap_action init_action;
	bool generic;
	u16 id;
	const char *name;
	u16 init_group_id;
	u32 metadata_cap;
};

/* A group of traps; 0 as the policer id means none is bound at first. */
struct devlink_trap_group {
	const char *name;
	u16 id;
	bool generic;
	u32 init_policer_id;
};

/* A rate limiter of trapped packets, in the driver's units. */
struct devlink_trap_policer {
	u32 id;
	u64 init_rate;
	u64 init_burst;
	u64 max_rate;
	u64 min_rate;
	u64 max_burst;
	u64 min_burst;
};

/* The traps in array order, or none (an error); priv comes back from devlink_trap_ctx_priv. */
int devl_traps_register(struct devlink *devlink, const struct devlink_trap *traps, size_t count, void *priv);
int devlink_traps_register(struct devlink *devlink, const struct devlink_trap *traps, size_t count, void *priv);
/* Every trap set to drop, a grace period for reports in flight, then last to first removed. */
void devl_traps_unregister(struct devlink *devlink, const struct devlink_trap *traps, size_t count);
void devlink_traps_unregister(struct devlink *devlink, const struct devlink_trap *traps, size_t count);
int devl_trap_groups_register(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count);
int devlink_trap_groups_register(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count);
void devl_trap_groups_unregister(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count);
void devlink_trap_groups_unregister(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count);
int devl_trap_policers_register(struct devlink *devlink, const struct devlink_trap_policer *policers, size_t count);
void devl_trap_policers_unregister(struct devlink *devlink, const struct devlink_trap_policer *policers,
				   size_t count);
/*
 * Counts one trapped packet on its trap and the trap's group, from the
 * receive path: no lock, no allocation, no lookup. trap_ctx is the item
 * trap_init was given; in_port and fa_cookie are accepted and not used.
 */
void devlink_trap_report(struct devlink *devlink, struct sk_buff *skb, void *trap_ctx,
			 struct devlink_port *in_port, const void *fa_cookie);
/* The driver context given at registration. */
void *devlink_trap_ctx_priv(void *trap_ctx);
