/*
 * Policy rules: ordered rules chosen before any route lookup, with goto,
 * no-op and invert, common selectors on devices (by name, following
 * renames and re-registration), mark, tunnel id and user ids, and a
 * registry of rule families per namespace that supply their own
 * selectors, actions and default rules (net/core/fib_rules.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/rcupdate.h>
#include <uapi/fib_rules.h>
#include <net/fib_notifier.h>

struct net_namespace;
struct sk_buff;
struct nlmsghdr;
struct nlattr;
struct netlink_ext_ack;
struct flowi_common;
struct module;

struct fib_rule {
	struct list_head rule_link;
	int iif_index;
	int oif_index;
	u32 fwmark;
	u32 fwmark_mask;
	u32 flags;
	u32 table;
	u8 action;
	u8 use_l3mdev;
	u8 origin_protocol;
	u8 ip_protocol;
	u32 goto_prio;
	/* Network order. */
	u64 tunnel_id;
	struct fib_rule *goto_rule;
	struct net_namespace *rule_net;
	refcount_t refcount;
	u32 prio;
	int suppress_group;
	int suppress_plen;
	char iif_name[16];
	char oif_name[16];
	struct fib_rule_uid_range uid_range;
	struct fib_rule_port_range sport_range;
	struct fib_rule_port_range dport_range;
	struct callback_head rcu;
};
static_assert(offsetof(struct fib_rule, tunnel_id) % 8 == 0);

/* What a lookup fills in; families keep more in their own records. */
struct rule_lookup_arg {
	void *result;
	struct fib_rule *rule;
	u32 table;
	/* FIB_LOOKUP_NOREF: take no reference on the matched rule. */
	int flags;
};
#define FIB_LOOKUP_NOREF 0x1

/*
 * The table a matched rule sends a lookup to: 0 with *tb_id set for a
 * to-table rule (the caller's table for an l3mdev rule), else the error
 * the rule's action answers with.
 */
static inline int fib_rule_table_of(const struct fib_rule *rule, const struct rule_lookup_arg *arg, u32 *tb_id)
{
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		*tb_id = rule->use_l3mdev ? arg->table : rule->table;
		return 0;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	default:
		return -EINVAL;
	}
}

struct fib_rules_ops {
	int family;
	struct list_head ops_link;
	int rule_size;
	int addr_size;
	int unresolved_count;
	int goto_count;
	unsigned int change_seq;
	int (*action)(struct fib_rule *rule, struct flowi_common *fl, int flags, struct rule_lookup_arg *arg);
	bool (*suppress)(struct fib_rule *rule, int flags, struct rule_lookup_arg *arg);
	int (*match)(struct fib_rule *rule, struct flowi_common *fl, int flags);
	int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb,
			 struct netlink_ext_ack *extack);
	int (*delete_rule)(struct fib_rule *rule);
	int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
	int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh);
	size_t (*nlmsg_payload)(struct fib_rule *rule);
	void (*flush_cache)(struct fib_rules_ops *ops);
	int notify_group;
	struct list_head rules;
	struct module *owner;
	struct net_namespace *ops_net;
	struct callback_head rcu;
};

/* Rule events to FIB notifiers: the common record, then the rule. */
struct fib_rule_notifier_info {
	struct fib_event_info info;
	struct fib_rule *rule;
};

/* A namespace's copy of the template: or ERR_PTR(-ENOMEM), ERR_PTR(-EINVAL), ERR_PTR(-EEXIST). */
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net_namespace *net);
void fib_rules_unregister(struct fib_rules_ops *ops);
/* Appends a kernel rule (origin 2) unsorted: 0 or -ENOMEM. */
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
/* The first applicable action's result, or -ESRCH. An RCU reader. */
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi_common *fl, int flags, struct rule_lookup_arg *arg);
bool fib_rule_matchall(const struct fib_rule *rule);
/* Every rule of the family to one listener as rule-added events: the first error, or -EAFNOSUPPORT. */
int fib_rules_dump(struct net_namespace *net, struct notifier_block *nb, int family, struct netlink_ext_ack *extack);
/* The family's change sequence, or 0 when it has none. RTNL held. */
unsigned int fib_rules_seq_read(struct net_namespace *net, int family);

static inline void fib_rule_get(struct fib_rule *rule) { refcount_inc(&rule->refcount); }
void fib_rule_put(struct fib_rule *rule);

/* Requests (rule messages of any family). */
int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* Start-up (subsystem level): the rule handlers, the per-namespace lists and the device listener. */
int fib_rules_init(void);

/* Port selectors of a rule, shared by the families: a range is set when both ends are. */
static inline bool fib_rule_port_range_set(const struct fib_rule_port_range *r) { return r->start && r->end; }
static inline bool fib_rule_port_in_range(const struct fib_rule_port_range *r, __be16 port)
{
	u16 p = ntohs(port);
	return p >= r->start && p <= r->end;
}
/* Selectors on protocol or ports need the flow's transport fields; loopback input never has them. */
static inline bool fib_rule_needs_transport(const struct fib_rule *rule)
{
	return rule->iif_index != 1 &&
	       (rule->ip_protocol || fib_rule_port_range_set(&rule->sport_range) ||
		fib_rule_port_range_set(&rule->dport_range));
}
