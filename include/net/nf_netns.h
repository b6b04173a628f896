/*
 * Netfilter's part of a network namespace: the hook arrays of the
 * families whose points are per namespace, the /proc/net/netfilter
 * directory, the logger chosen per family and the sysctl headers.
 */
#pragma once

struct nf_hook_entries;
struct nf_logger;
struct proc_dir_entry;
struct ctl_table_header;

struct netns_nf {
	struct proc_dir_entry *proc_netfilter;
	/* Indexed by protocol family (0-10). */
	const struct nf_logger *nf_loggers[11];
	struct ctl_table_header *nf_log_dir_header;
	struct ctl_table_header *nf_lwtnl_dir_header;
	struct nf_hook_entries *hooks_ipv4[5];
	struct nf_hook_entries *hooks_ipv6[5];
	struct nf_hook_entries *hooks_arp[3];
	struct nf_hook_entries *hooks_bridge[5];
};
