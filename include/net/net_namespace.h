/* Network namespaces (net/core/net_namespace.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ns_common.h>

struct user_namespace;

struct net {
	struct namespace_common ns;
	struct user_namespace *user_ns;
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
