/*
 * Devlink's own records and calls across its files: the instance record
 * and the table of instances (core.cpp), the family with its request
 * steps, dump walk and message helpers (netlink.cpp), the instance
 * message, reload, the embedded switch and self-tests (dev.cpp), the
 * shared buffers (sb.cpp) and match-action tables (dpipe.cpp), and each
 * object kind's announcements in its own file (port.cpp, rate.cpp,
 * linecard.cpp, trap.cpp, region.cpp, param.cpp) with the reload's
 * neighbours (resource.cpp, param.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/refcount.h>
#include <zelvo/seqlock.h>
#include <zelvo/workqueue.h>
#include <zelvo/xarray.h>
#include <zelvo/netlink.h>
#include <net/devlink.h>
#include <net/genetlink.h>
#include <net/netlink.h>

struct devlink_dpipe_headers;
struct devlink_linecard;

/* The instance table's mark of an instance user space may see. */
#define DEVLINK_REGISTERED XA_MARK_1

/* A reload counter per (action, limit): element limit * 3 + action. */
#define DEVLINK_RELOAD_STATS_SIZE ((int)DL_RELOAD_LIMIT_COUNT * (int)DL_RELOAD_ACTION_COUNT)
static_assert(DEVLINK_RELOAD_STATS_SIZE == 6);

/* Every reply and notification of the family is built in a buffer of this size. */
#define DEVLINK_MSG_SIZE 3840

struct devlink_dev_stats {
	/* Reloads this instance asked for. */
	u32 reload_stats[DEVLINK_RELOAD_STATS_SIZE];
	/* Reloads the driver reports someone else caused. */
	u32 remote_reload_stats[DEVLINK_RELOAD_STATS_SIZE];
};

struct devlink {
	u32 index;
	struct xarray ports;
	struct list_head rate_list;
	struct list_head sb_list;
	/* Read under RCU. */
	struct list_head dpipe_table_list;
	struct list_head resource_list;
	struct xarray params;
	struct list_head region_list;
	struct list_head reporter_list;
	struct devlink_dpipe_headers *dpipe_headers;
	struct list_head trap_list;
	struct list_head trap_group_list;
	struct list_head trap_policer_list;
	struct list_head linecard_list;
	/* Never null once allocated. */
	const struct devlink_ops *ops;
	struct xarray snapshot_ids;
	struct devlink_dev_stats stats;
	/* Its bus name and device name are the instance's handle. */
	struct device *dev;
	/* Where the instance is visible; a passive reference keeps the record. */
	struct net_namespace *net;
	struct mutex lock;
	u8 reload_failed : 1;
	/* 1 for the owner, one more for every request and dump step holding it. */
	refcount_t refcount;
	/* Frees the record a grace period after the last reference. */
	struct rcu_work rwork;
	/* The driver's area follows, aligned to 32 bytes. */
};

/* Where the driver's area starts. */
#define DEVLINK_PRIV_OFFSET ALIGN(sizeof(struct devlink), 32u)

/* ---- The instance table (core.cpp) ---- */

/* Instances by index, from allocation to free; mark 1 while registered. */
extern struct xarray devlinks;
/* Where the next cyclic index search starts. */
extern u32 devlink_index_cursor;

/*
 * The first registered instance of the namespace whose index is at least
 * *indexp, referenced, with *indexp at its index; null when none is left.
 */
struct devlink *devlinks_find_get(struct net_namespace *net, unsigned long *indexp);
/* Whether user space may see it; read without the instance lock. */
bool devlink_test_registered(struct devlink *devlink);
/* The notifications that announce the instance with its objects, and their going. */
void devlink_replay_new(struct devlink *devlink);
void devlink_replay_del(struct devlink *devlink);
/* Start-up: the namespace hook, the family and the port notifier. */
int devlink_start(void);

/* ---- The family (netlink.cpp) ---- */

extern struct genl_family devlink_family;
/* Multicast group indexes of the family. */
enum { DEVLINK_MCGRP_CONFIG };

/* Internal flags of the compact operations, read by the family's pre-step. */
#define DEVLINK_NL_FLAG_NEED_PORT 0x1
#define DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT 0x2

/* Where a dump of the family stands, in the callback's context area. */
struct devlink_nl_dump_state {
	/* The instance to go on with. */
	unsigned long instance;
	/* The next object within it. */
	int idx;
	/* The rest belongs to the object kinds. */
};
static_assert(sizeof(struct devlink_nl_dump_state) <= sizeof(((struct netlink_callback *)nullptr)->ctx));
static inline struct devlink_nl_dump_state *devlink_dump_state(struct netlink_callback *cb)
{
	return (struct devlink_nl_dump_state *)cb->ctx;
}

/* What an object's notification carries after the handle: 0 or -EMSGSIZE. */
typedef int (*devlink_nl_obj_fill_t)(struct sk_buff *msg, const void *obj);
/* An object's notification: sent only while the instance is registered; failures send nothing. */
void devlink_nl_obj_notify(struct devlink *devlink, u8 cmd, devlink_nl_obj_fill_t fill, const void *obj);
/* A buffer for one reply or notification: null without memory. */
struct sk_buff *devlink_nl_msg_alloc(void);
/* The handle attributes: 0 or -EMSGSIZE. */
int devlink_nl_handle_put(struct sk_buff *msg, struct devlink *devlink);
/* Sends a finished notification to "config" in the instance's namespace. */
void devlink_nl_multicast(struct devlink *devlink, struct sk_buff *msg);
/* An object's notification for each of a list's objects, in list order or last first. */
void devlink_nl_list_notify(struct devlink *devlink, struct list_head *head, size_t link_offset, u8 cmd, bool reverse,
			    devlink_nl_obj_fill_t fill);
/* Builds one object's whole message (header, handle and the rest): 0 or a negative error, nothing left behind. */
typedef int (*devlink_nl_msg_fill_t)(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				     struct netlink_ext_ack *extack);
/* Answers the requester with one object's message: 0, -ENOMEM, the fill's or the send's error. */
int devlink_nl_reply_obj(struct genl_info *info, devlink_nl_msg_fill_t fill, void *obj, u8 cmd,
			 struct netlink_ext_ack *extack);
/* Multicasts one object's message while the instance is registered; failures send nothing. */
void devlink_nl_notify_obj(struct devlink *devlink, devlink_nl_msg_fill_t fill, void *obj, u8 cmd);
/* One instance's part of a dump over a list of objects, from the saved object index on. */
int devlink_nl_list_dump_one(struct sk_buff *msg, struct netlink_callback *cb, struct list_head *head,
			     size_t link_offset, devlink_nl_msg_fill_t fill, u8 cmd, int flags);
/*
 * The same over the instance's list at devlink_head and then, for every
 * port in index order, the port's list at port_head, all counted by one
 * running index.
 */
int devlink_nl_lists_dump_one(struct sk_buff *msg, struct netlink_callback *cb, struct devlink *devlink,
			      size_t devlink_head, size_t port_head, size_t link_offset, devlink_nl_msg_fill_t fill,
			      u8 cmd, int flags);
/* Sends what *msg holds to the requester and starts a new message there: 0, -ENOMEM or the send's error. */
int devlink_nl_reply_continue(struct sk_buff **msg, struct genl_info *info);
/*
 * Ends a multi-part answer: appends the end-of-dump message, in a new
 * message when *msg has no room, and sends the last one. 0, or the error
 * with *msg freed.
 */
int devlink_nl_reply_done(struct sk_buff **msg, struct genl_info *info);
/* The registered instance the request's handle names, locked and referenced, or an error pointer. */
struct devlink *devlink_lookup_locked(struct net_namespace *net, struct nlattr **attrs);
/* The port at that index, or null. */
struct devlink_port *devlink_port_lookup(struct devlink *devlink, u32 port_index);

/* One instance's part of a dump: 0 when the instance is done, else the error with the state at its object. */
typedef int (*devlink_nl_dump_one_t)(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				      int flags);
int devlink_nl_dump_walk(struct sk_buff *msg, struct netlink_callback *cb, devlink_nl_dump_one_t dump_one);


/* ---- Instance messages and reload (dev.cpp) ---- */

/* Whether a driver's reload actions and limits make sense; a wrong one is warned of. */
bool devlink_reload_config_valid(const struct devlink_ops *ops);
/* The driver can reload at all. */
static inline bool devlink_reload_supported(const struct devlink_ops *ops)
{
	return ops->reload_down && ops->reload_up;
}
/* Announces the instance (command 3 or 4); warns, and still sends, while it is not registered. */
void devlink_instance_announce(struct devlink *devlink, u8 cmd);
/* Takes the device down and up again, into dest_net when given; the instance lock held. */
int devlink_reload_run(struct devlink *devlink, struct net_namespace *dest_net, u8 action, u8 limit,
		       u32 *actions_performed, struct netlink_ext_ack *extack);
int devlink_nl_instance_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_instance_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_reload(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_info_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_info_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_flash_update(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_eswitch_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_eswitch_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_selftests_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_selftests_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_selftests_run(struct sk_buff *skb, struct genl_info *info);

/* ---- Shared buffers (sb.cpp) ---- */

struct devlink_sb {
	struct list_head list;
	unsigned int index;
	u32 size;
	u16 ingress_pools_count;
	u16 egress_pools_count;
	u16 ingress_tc_count;
	u16 egress_tc_count;
};

int devlink_nl_sb_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_sb_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_sb_pool_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_sb_pool_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_sb_pool_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_sb_port_pool_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_sb_port_pool_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_sb_port_pool_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_sb_tc_bind_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_sb_tc_bind_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_sb_tc_bind_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_sb_occ_snapshot(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_sb_occ_max_clear(struct sk_buff *skb, struct genl_info *info);

/* ---- Match-action tables (dpipe.cpp) ---- */

struct devlink_dpipe_table {
	void *priv;
	/* In the instance's list, by registration; read under RCU. */
	struct list_head list;
	const char *name;
	bool counters_enabled;
	/* The driver switches the counters itself: user space may not. */
	bool counter_control_extern;
	bool resource_valid;
	u64 resource_id;
	u64 resource_units;
	const struct devlink_dpipe_table_ops *table_ops;
	struct rcu_head rcu;
};

int devlink_nl_dpipe_tables_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_dpipe_entries_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_dpipe_headers_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_dpipe_table_counters_set(struct sk_buff *skb, struct genl_info *info);

/* ---- Objects and their announcements ---- */

/*
 * Each kind announces all its objects when the instance is registered
 * (added) and when it goes; the walks read lists that stay empty until
 * the kind can be registered.
 */
void devlink_ports_announce_all(struct devlink *devlink, bool added);
void devlink_port_announce(struct devlink_port *port, u8 cmd);
void devlink_linecards_announce_all(struct devlink *devlink, bool added);
void devlink_trap_policers_announce_all(struct devlink *devlink, bool added);
void devlink_trap_groups_announce_all(struct devlink *devlink, bool added);
void devlink_traps_announce_all(struct devlink *devlink, bool added);
void devlink_rates_announce_all(struct devlink *devlink, bool added);
void devlink_regions_announce_all(struct devlink *devlink, bool added);
void devlink_params_announce_all(struct devlink *devlink, bool added);
/* The port commands (port.cpp). */
int devlink_nl_port_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_port_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_port_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_port_new(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_port_del(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_port_split(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_port_unsplit(struct sk_buff *skb, struct genl_info *info);
/* The rate commands (rate.cpp). */
int devlink_nl_rate_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_rate_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_rate_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_rate_new(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_rate_del(struct sk_buff *skb, struct genl_info *info);
/* Refuses (-EBUSY, "Rate node(s) exists.") while the instance has rate nodes; else 0. */
int devlink_rate_nodes_check(struct devlink *devlink, struct netlink_ext_ack *extack);
/* The line-card commands (linecard.cpp). */
int devlink_nl_linecard_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_linecard_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_linecard_set(struct sk_buff *skb, struct genl_info *info);
/* Network-device events of devices that carry a devlink port. */
extern struct notifier_block devlink_port_netdevice_nb;

/* Received packets and bytes of a trap or a group: one copy per CPU, each under its own count. */
struct devlink_stats {
	u64 rx_bytes;
	u64 rx_packets;
	seqcount_t syncp;
};

/* The core's records of a trap, a trap group and a trap policer (trap.cpp). */
struct devlink_trap_group_item;
struct devlink_trap_policer_item;
struct devlink_trap_item {
	const struct devlink_trap *trap;
	struct devlink_trap_group_item *group_item;
	struct list_head list;
	enum devlink_trap_action action;
	struct devlink_stats *stats;
	/* The driver context given at registration. */
	void *priv;
	/* The owner, for the messages. */
	struct devlink *devlink;
};
struct devlink_trap_group_item {
	const struct devlink_trap_group *group;
	/* Null while no policer is bound. */
	struct devlink_trap_policer_item *policer_item;
	struct list_head list;
	struct devlink_stats *stats;
	struct devlink *devlink;
};
struct devlink_trap_policer_item {
	const struct devlink_trap_policer *policer;
	u64 rate;
	u64 burst;
	struct list_head list;
	struct devlink *devlink;
};

/* A generic trap's name and type, a generic group's name; null above the highest generic id. */
const char *devlink_trap_generic_name(unsigned int id, enum devlink_trap_type *type);
const char *devlink_trap_group_generic_name(unsigned int id);
/* The sum of all CPUs' copies, each read again while a report was inside it. */
void devlink_trap_stats_read(const struct devlink_stats *stats, struct devlink_stats *sum);
/* The trap requests (trap.cpp). */
int devlink_nl_trap_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_trap_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_trap_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_trap_group_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_trap_group_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_trap_group_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_trap_policer_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_trap_policer_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_trap_policer_set(struct sk_buff *skb, struct genl_info *info);

/* A region of an instance or a port (region.cpp). */
struct devlink_region {
	struct devlink *devlink;
	/* Null for an instance region. */
	struct devlink_port *port;
	/* In the instance's or the port's list, by creation. */
	struct list_head list;
	union {
		const struct devlink_region_ops *ops;
		const struct devlink_port_region_ops *port_ops;
	};
	/* Guards the snapshot list. */
	struct mutex snapshot_lock;
	struct list_head snapshot_list;
	u32 max_snapshots;
	u32 cur_snapshots;
	u64 size;
};

/* One captured copy of a region; the region owns the buffer. */
struct devlink_snapshot {
	struct list_head list;
	struct devlink_region *region;
	u8 *data;
	u32 id;
};

/* The region commands (region.cpp). */
int devlink_nl_region_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_region_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_region_new(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_region_del(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_region_read(struct sk_buff *msg, struct netlink_callback *cb);

/* A formatted message: its items in the order added (health.cpp). */
struct devlink_fmsg {
	struct list_head item_list;
	/* A binary pair is open: only binary values may be put. */
	bool putting_binary;
};

struct devlink_fmsg_item {
	struct list_head list;
	/* The attribute number it goes out as. */
	int attrtype;
	/* A netlink attribute type code. */
	u8 nla_type;
	u16 len;
	u8 value[];
};

struct devlink_health_reporter {
	struct list_head list;
	void *priv;
	const struct devlink_health_reporter_ops *ops;
	struct devlink *devlink;
	/* Null for an instance reporter. */
	struct devlink_port *devlink_port;
	/* The first dump since the last clear, or null. */
	struct devlink_fmsg *dump_fmsg;
	/* Milliseconds after a recovery in which no automatic one runs. */
	u64 graceful_period;
	bool auto_recover;
	bool auto_dump;
	u8 health_state;
	/* Jiffies and wall-clock nanoseconds of the stored dump. */
	u64 dump_ts;
	u64 dump_real_ts;
	u64 error_count;
	u64 recovery_count;
	/* Jiffies of the last successful recovery, 0 before the first. */
	u64 last_recovery_ts;
};

/* Encodes items from *pos on as one attribute 106: 0 when all went, -EMSGSIZE with *pos at the first left out. */
int devlink_fmsg_prepare_skb(struct devlink_fmsg *fmsg, struct sk_buff *skb, int *pos);
/* The reporter commands (health.cpp). */
int devlink_nl_health_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_health_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_health_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_health_recover(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_health_diagnose(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_health_dump_get(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_health_dump_clear(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_health_test(struct sk_buff *skb, struct genl_info *info);

/* A u64 attribute the policy checked. */
static inline u64 devlink_nla_u64(const struct nlattr *attr)
{
	u64 v;

	__builtin_memcpy(&v, nla_data(attr), sizeof(v));
	return v;
}

/* ---- Reload's neighbours ---- */

/* Every resource's children fit its new size: 0, else -EINVAL. */
int devlink_resource_tree_validate(struct devlink *devlink);
/* Pending driver-initialisation parameter values become current. */
void devlink_params_apply_pending(struct devlink *devlink);
/* The resource commands (resource.cpp). */
int devlink_nl_resource_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_resource_dump(struct sk_buff *skb, struct genl_info *info);
/* The parameter commands (param.cpp). */
int devlink_nl_param_get(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_param_dump(struct sk_buff *msg, struct netlink_callback *cb);
int devlink_nl_param_set(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_port_param_refuse(struct sk_buff *skb, struct genl_info *info);
int devlink_nl_port_param_dump(struct sk_buff *msg, struct netlink_callback *cb);
