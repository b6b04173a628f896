/* BPF programs on netfilter hooks through links (net/netfilter/nf_bpf_link.cpp). */
#pragma once

#include <zelvo/types.h>

struct bpf_prog;
struct sk_buff;
struct nf_hook_state;
struct net_namespace;
struct module;
union bpf_attr;

#define BPF_LINK_TYPE_NETFILTER 10
/* Link flag: enable IP defragmentation for the family first. */
#define BPF_F_NETFILTER_IP_DEFRAG 0x1U

/* What a defragmentation module registers for its family. */
struct nf_defrag_hook {
	struct module *owner;
	int (*enable)(struct net_namespace *net);
	void (*disable)(struct net_namespace *net);
};
extern const struct nf_defrag_hook *nf_defrag_v4_hook;
extern const struct nf_defrag_hook *nf_defrag_v6_hook;

/* The program's context: read-only. */
struct bpf_nf_ctx {
	const struct nf_hook_state *state;
	struct sk_buff *skb;
};
static_assert(sizeof(void *) != 4 || sizeof(struct bpf_nf_ctx) == 8);

/* The link-create command for netfilter programs: the link descriptor or an error. */
int bpf_nf_link_attach(const union bpf_attr *attr, struct bpf_prog *prog);
unsigned int nf_hook_run_bpf(void *bpf_prog, struct sk_buff *skb, const struct nf_hook_state *s);
