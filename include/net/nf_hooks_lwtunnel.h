/*
 * The switch that lets lightweight tunnels run netfilter hooks
 * (net.netfilter.nf_hooks_lwtunnel): once on it stays on.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/jump_label.h>

struct ctl_table;

extern struct static_key nf_hooks_lwtunnel_enabled;

int nf_hooks_lwtunnel_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				     loff_t *ppos);

/* Start-up (netfilter_init): the sysctl in every namespace. */
int netfilter_lwtunnel_init(void);
void netfilter_lwtunnel_fini(void);
