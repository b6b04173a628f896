/*
 * Driver-neutral offload records (net/core/flow_offload.cpp). Traffic
 * control hands a driver a flow rule (a match laid out as a flow-dissector
 * description says, and a list of action entries) and binds drivers'
 * setup callbacks to classifier blocks. Indirect offload lets a driver take
 * the blocks of devices it does not own; blocks bound before it came are
 * remembered and offered when it registers.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/gfp.h>
#include <net/flow_dissector.h>

struct net_device;
struct Qdisc;
struct netlink_ext_ack;
struct net_namespace;

/* The kinds of setup requests belong to the traffic-control layer, which defines the values. */
enum tc_setup_type : int;

/* ---- Rules and actions ---------------------------------------------------------------- */

struct flow_match {
	struct flow_dissector *dissector;
	void *mask;
	void *key;
};

/* Hardware-statistics kinds an action accepts; a new entry accepts any. */
enum flow_action_hw_stats : u8 {
	FLOW_ACTION_HW_STATS_IMMEDIATE = 1,
	FLOW_ACTION_HW_STATS_DELAYED = 2,
	FLOW_ACTION_HW_STATS_ANY = 3,
	FLOW_ACTION_HW_STATS_DONT_CARE = 7,
};

struct flow_action_cookie {
	u32 cookie_len;
	u8 cookie[];
};

struct flow_action_entry;
typedef void (*action_destr)(void *priv);

/* One action; its kind and parameters are the traffic-control layer's to fill. */
struct alignas(8) flow_action_entry {
	u32 id;
	u32 hw_index;
	unsigned long cookie;
	alignas(8) u64 miss_cookie;
	enum flow_action_hw_stats hw_stats;
	struct flow_action_cookie *user_cookie;
	action_destr destructor;
	void *destructor_priv;
	union {
		u64 raw[10];
	} params;
};
static_assert(sizeof(struct flow_action_entry) == 120 && alignof(struct flow_action_entry) == 8);
static_assert(offsetof(struct flow_action_entry, hw_stats) == 24);

/* Action kinds drivers offload, and their parameters as laid out in `params`. */
#define FLOW_ACTION_MIRRED 5
#define FLOW_ACTION_POLICE 23
struct flow_action_mirred {
	struct net_device *dev;
};
struct flow_action_police {
	u32 burst;
	u64 rate_bytes_ps;
};
static_assert(sizeof(struct flow_action_police) <= sizeof(((struct flow_action_entry *)nullptr)->params));
static inline struct flow_action_mirred *flow_action_entry_mirred(struct flow_action_entry *act)
{
	return (struct flow_action_mirred *)act->params.raw;
}
static inline struct flow_action_police *flow_action_entry_police(struct flow_action_entry *act)
{
	return (struct flow_action_police *)act->params.raw;
}

struct alignas(8) flow_action {
	unsigned int num_entries;
	struct flow_action_entry entries[];
};

struct flow_rule {
	struct flow_match match;
	struct flow_action action;
};
static_assert(offsetof(struct flow_rule, action) == 16 && offsetof(struct flow_rule, action.entries) == 24);
static_assert(sizeof(struct flow_rule) == 24);

/* What an action's hardware counted. */
struct alignas(8) flow_stats {
	u64 pkts;
	u64 bytes;
	u64 drops;
	u64 lastused;
	u32 used_hw_stats;
	bool used_hw_stats_valid;
};

/* An offload request of actions alone, outside any rule. */
struct flow_offload_action {
	struct netlink_ext_ack *extack;
	int command;
	u32 id;
	u32 index;
	u32 hw_index;
	unsigned long cookie;
	struct flow_stats stats;
	struct flow_action action;
};
static_assert(offsetof(struct flow_offload_action, stats) == 24);
static_assert(offsetof(struct flow_offload_action, action.num_entries) == 64 && sizeof(struct flow_offload_action) == 72);

/* A zeroed rule with num_actions entries, each accepting any statistics kind; null on failure. */
struct flow_rule *flow_rule_alloc(unsigned int num_actions);
struct flow_offload_action *offload_action_alloc(unsigned int num_actions);

/* ---- Match accessors: key and mask at the description's offset; callers test presence first ---- */

#define FLOW_MATCH_RECORD(name, keytype)                                                                \
	struct flow_match_##name {                                                                      \
		struct keytype *key, *mask;                                                             \
	};                                                                                              \
	void flow_rule_match_##name(const struct flow_rule *rule, struct flow_match_##name *out);

FLOW_MATCH_RECORD(meta, flow_dissector_key_meta)
FLOW_MATCH_RECORD(basic, flow_dissector_key_basic)
FLOW_MATCH_RECORD(control, flow_dissector_key_control)
FLOW_MATCH_RECORD(eth_addrs, flow_dissector_key_eth_addrs)
FLOW_MATCH_RECORD(vlan, flow_dissector_key_vlan)
FLOW_MATCH_RECORD(arp, flow_dissector_key_arp)
FLOW_MATCH_RECORD(ipv4_addrs, flow_dissector_key_ipv4_addrs)
FLOW_MATCH_RECORD(ipv6_addrs, flow_dissector_key_ipv6_addrs)
FLOW_MATCH_RECORD(ip, flow_dissector_key_ip)
FLOW_MATCH_RECORD(ports, flow_dissector_key_ports)
FLOW_MATCH_RECORD(ports_range, flow_dissector_key_ports_range)
FLOW_MATCH_RECORD(tcp, flow_dissector_key_tcp)
FLOW_MATCH_RECORD(ipsec, flow_dissector_key_ipsec)
FLOW_MATCH_RECORD(icmp, flow_dissector_key_icmp)
FLOW_MATCH_RECORD(mpls, flow_dissector_key_mpls)
FLOW_MATCH_RECORD(enc_keyid, flow_dissector_key_keyid)
FLOW_MATCH_RECORD(enc_opts, flow_dissector_key_enc_opts)
FLOW_MATCH_RECORD(ct, flow_dissector_key_ct)
FLOW_MATCH_RECORD(pppoe, flow_dissector_key_pppoe)
FLOW_MATCH_RECORD(l2tpv3, flow_dissector_key_l2tpv3)
#undef FLOW_MATCH_RECORD

/* Keys whose record type another accessor's record already is. */
void flow_rule_match_cvlan(const struct flow_rule *rule, struct flow_match_vlan *out);
void flow_rule_match_enc_control(const struct flow_rule *rule, struct flow_match_control *out);
void flow_rule_match_enc_ipv4_addrs(const struct flow_rule *rule, struct flow_match_ipv4_addrs *out);
void flow_rule_match_enc_ipv6_addrs(const struct flow_rule *rule, struct flow_match_ipv6_addrs *out);
void flow_rule_match_enc_ip(const struct flow_rule *rule, struct flow_match_ip *out);
void flow_rule_match_enc_ports(const struct flow_rule *rule, struct flow_match_ports *out);

/* ---- Action cookies -------------------------------------------------------------------- */

struct flow_action_cookie *flow_action_cookie_create(void *data, unsigned int len, gfp_t gfp);
void flow_action_cookie_destroy(struct flow_action_cookie *cookie);

/* ---- Block callbacks ------------------------------------------------------------------- */

enum flow_block_command : int {
	FLOW_BLOCK_BIND = 0,
	FLOW_BLOCK_UNBIND = 1,
};

enum flow_block_binder_type : int {
	FLOW_BLOCK_BINDER_TYPE_UNSPEC = 0,
	FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS = 1,
	FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS = 2,
};

/* A classifier block as drivers see it: its callbacks. */
struct flow_block {
	struct list_head cb_list;
};

/* A bind or unbind request of a block. */
struct flow_block_offload {
	enum flow_block_command command;
	enum flow_block_binder_type binder_type;
	bool block_shared;
	bool unlocked_driver_cb;
	struct net_namespace *net;
	struct flow_block *block;
	/* The callbacks the drivers hand back. */
	struct list_head cb_list;
	/* The answering driver's own list of bindings. */
	struct list_head *driver_block_list;
	struct netlink_ext_ack *extack;
	struct Qdisc *sch;
	/* Where the callbacks must end up. */
	struct list_head *cb_list_head;
};

typedef int flow_setup_cb_t(enum tc_setup_type type, void *type_data, void *cb_priv);

struct flow_block_cb;

/* The indirect side of a binding made for a device the driver does not own. */
struct flow_block_indr {
	struct list_head list;
	struct net_device *dev;
	struct Qdisc *sch;
	enum flow_block_binder_type binder_type;
	void *data;
	void *cb_priv;
	void (*cleanup)(struct flow_block_cb *block_cb);
};

struct flow_block_cb {
	struct list_head driver_list;
	struct list_head list;
	flow_setup_cb_t *cb;
	void *cb_ident;
	void *cb_priv;
	void (*release)(void *cb_priv);
	struct flow_block_indr indr;
	unsigned int refcnt;
};

/* A zeroed record, or the error pointer -ENOMEM. */
struct flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
					  void (*release)(void *cb_priv));
void flow_block_cb_free(struct flow_block_cb *block_cb);
struct flow_block_cb *flow_block_cb_lookup(struct flow_block *block, flow_setup_cb_t *cb, void *cb_ident);
void *flow_block_cb_priv(struct flow_block_cb *block_cb);
void flow_block_cb_incref(struct flow_block_cb *block_cb);
unsigned int flow_block_cb_decref(struct flow_block_cb *block_cb);
bool flow_block_cb_is_busy(flow_setup_cb_t *cb, void *cb_ident, struct list_head *driver_block_list);

/* A driver's usual answer to a block request: bind or unbind one callback. */
int flow_block_cb_setup_simple(struct flow_block_offload *f, struct list_head *driver_list, flow_setup_cb_t *cb,
			       void *cb_ident, void *cb_priv, bool ingress_only);

static inline void flow_block_cb_add(struct flow_block_cb *block_cb, struct flow_block_offload *offload)
{
	list_add_tail(&block_cb->list, &offload->cb_list);
}

static inline void flow_block_cb_remove(struct flow_block_cb *block_cb, struct flow_block_offload *offload)
{
	list_move(&block_cb->list, &offload->cb_list);
}

/* ---- Indirect offload ------------------------------------------------------------------ */

typedef int flow_indr_block_bind_cb_t(struct net_device *dev, struct Qdisc *sch, void *cb_priv,
				      enum tc_setup_type type, void *type_data, void *data,
				      void (*cleanup)(struct flow_block_cb *block_cb));

int flow_indr_dev_register(flow_indr_block_bind_cb_t *cb, void *cb_priv);
void flow_indr_dev_unregister(flow_indr_block_bind_cb_t *cb, void *cb_priv, void (*release)(void *cb_priv));
struct flow_block_cb *flow_indr_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
					       void (*release)(void *cb_priv), struct flow_block_offload *bo,
					       struct net_device *dev, struct Qdisc *sch, void *data,
					       void *indr_cb_priv, void (*cleanup)(struct flow_block_cb *block_cb));
/* Offers a block (or, with bo null, another request) to every indirect driver: how many accepted. */
int flow_indr_dev_setup_offload(struct net_device *dev, struct Qdisc *sch, enum tc_setup_type type, void *data,
				struct flow_block_offload *bo, void (*cleanup)(struct flow_block_cb *block_cb));
bool flow_indr_dev_exists(void);
