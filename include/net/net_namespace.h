/* Network namespaces (net/core/net_namespace.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ns_common.h>
#include <zelvo/list.h>

struct user_namespace;
struct proc_dir_entry;

struct net {
	struct namespace_common ns;
	struct user_namespace *user_ns;
	/* The namespace's /proc/net and /proc/net/stat. */
	struct proc_dir_entry *proc_dir;
	struct proc_dir_entry *proc_stat_dir;
};

extern struct net init_net;

/* The old namespace with a reference, or a new one with DUP_NEWNET: or an error pointer. */
struct net *copy_net_ns(u64 flags, struct user_namespace *user_ns, struct net *old_ns);
void put_net(struct net *ns);
/* A further reference on the namespace. */
static inline struct net *get_net(struct net *ns)
{
	atomic_inc(&ns->ns.count);
	return ns;
}

/* What a subsystem sets up in every namespace and tears down again. */
struct pernet_operations {
	struct list_head ops_link;
	int (*init)(struct net *net);
	void (*pre_exit)(struct net *net);
	void (*exit)(struct net *net);
};

/* Registers ops and runs its set-up in every live namespace: 0 or the first error (nothing stays set up). */
int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
