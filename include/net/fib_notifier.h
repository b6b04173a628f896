/*
 * FIB notifiers: in-kernel listeners (offloading drivers) follow a
 * namespace's routes and rules through a per-namespace atomic chain. A
 * listener registering late gets the existing state replayed first; the
 * families' change sequences tell whether something changed meanwhile.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/notifier.h>
#include <zelvo/rcupdate.h>

struct net_namespace;
struct netlink_ext_ack;
struct module;

/* Events of the route and rule families. */
enum fib_event_type {
	FIB_EVENT_ENTRY_REPLACE = 0,
	FIB_EVENT_ENTRY_APPEND = 1,
	FIB_EVENT_ENTRY_ADD = 2,
	FIB_EVENT_ENTRY_DEL = 3,
	FIB_EVENT_RULE_ADD = 4,
	FIB_EVENT_RULE_DEL = 5,
	FIB_EVENT_NH_ADD = 6,
	FIB_EVENT_NH_DEL = 7,
	FIB_EVENT_VIF_ADD = 8,
	FIB_EVENT_VIF_DEL = 9,
};

/* What every event's record begins with. */
struct fib_event_info {
	int family;
	struct netlink_ext_ack *extack;
};

/* One family's replay operations in one namespace. */
struct fib_notifier_ops {
	int family;
	struct list_head ops_link;
	unsigned int (*read_change_seq)(struct net_namespace *net);
	int (*replay_state)(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
	struct module *owner;
	struct callback_head rcu;
};

/* A namespace's families and listeners (its generic-id area). */
struct fib_notify_state {
	struct list_head notifier_ops_list;
	struct atomic_notifier_head listener_chain;
};

/* 0, or the error the listener's return value encodes. */
int call_fib_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_event_info *info);
/* 0, or the error the chain's result encodes. */
int call_fib_notifiers(struct net_namespace *net, enum fib_event_type event_type, struct fib_event_info *info);
/*
 * Replays the state, registers the listener and checks that nothing
 * changed meanwhile: at most 5 attempts, the callback after each failed
 * one, then -EBUSY. The first replay error ends it. Takes RTNL itself.
 */
int register_fib_notifier(struct net_namespace *net, struct notifier_block *nb,
			  void (*cb)(struct notifier_block *nb), struct netlink_ext_ack *extack);
/* 0 or -ENOENT; returns after a grace period. */
int unregister_fib_notifier(struct net_namespace *net, struct notifier_block *nb);
/* A namespace's copy of the template: or ERR_PTR(-ENOMEM) / ERR_PTR(-EEXIST) for a second of a family. */
struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl, struct net_namespace *net);
void fib_notifier_ops_unregister(struct fib_notifier_ops *ops);
/* Start-up (core level, before the families): the per-namespace state. */
int fib_notifier_init(void);
