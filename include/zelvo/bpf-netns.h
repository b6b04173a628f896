/*
 * Programs attached to a whole network namespace: the flow dissector and
 * socket lookup (kernel/bpf/net_namespace.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/jump_label.h>

struct bpf_prog;
union bpf_attr;

/* The bpf() attach types and the link type of namespace programs. */
#define BPF_FLOW_DISSECTOR 17
#define BPF_SK_LOOKUP 36
#define BPF_LINK_TYPE_NETNS 5

/* Socket-lookup links in all namespaces: the lookup runs programs only while above 0. */
extern struct static_key bpf_sk_lookup_enabled;

int netns_bpf_prog_attach(const union bpf_attr *attr, struct bpf_prog *prog);
int netns_bpf_prog_detach(const union bpf_attr *attr, u32 ptype);
int netns_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr);
int netns_bpf_link_create(const union bpf_attr *attr, struct bpf_prog *prog);
/* Start-up: the per-namespace state operations (subsys level). */
int netns_bpf_init(void);
