/* The per-namespace /proc/sys/net tree (net/sysctl_net.cpp). */
#pragma once

#include <zelvo/types.h>

struct net_namespace;
struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;

/* The root of every namespace's set: a task sees its current namespace's. */
extern struct ctl_table_root netns_sysctl_root;

/* Start-up: the "net" directory and the namespaces' sets. */
int net_sysctl_init(void);
/*
 * Registers the first table_size entries, or those before the first
 * without a name, in net's tree under path: the header, or null.
 */
struct ctl_table_header *register_net_sysctl_sz(struct net_namespace *net, const char *path,
						struct ctl_table *table, size_t table_size);
void unregister_net_sysctl_table(struct ctl_table_header *header);
