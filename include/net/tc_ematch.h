/*
 * Extended matches (net/sched/ematch.cpp): a small boolean expression of
 * match kinds a classifier kind evaluates against a packet, kept as a
 * flat array whose containers point forward into it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <uapi/tc_filter.h>

struct sk_buff;
struct nlattr;
struct net_namespace;
struct module;
struct tcf_proto;

/* The deepest nesting of containers evaluation follows. */
#define NET_EMATCH_STACK 32

struct tcf_ematch_ops;

struct tcf_ematch {
	/* None for a container. */
	const struct tcf_ematch_ops *ops;
	/* A container's target index, a simple match's value, or a copy of the payload. */
	unsigned long data;
	unsigned int datalen;
	u16 matchid;
	u16 flags;
	struct net_namespace *net;
};

/* What the classifier kind hands down to each match. */
struct tcf_pkt_info {
	unsigned char *ptr;
	int nexthdr;
};

struct tcf_ematch_ops {
	int kind;
	int datalen;
	int (*change)(struct net_namespace *net, void *data, int len, struct tcf_ematch *m);
	int (*match)(struct sk_buff *skb, struct tcf_ematch *m, struct tcf_pkt_info *info);
	void (*destroy)(struct tcf_ematch *m);
	int (*dump)(struct sk_buff *skb, struct tcf_ematch *m);
	struct module *owner;
	struct list_head link;
};

struct tcf_ematch_tree {
	struct tcf_ematch_tree_hdr hdr;
	struct tcf_ematch *matches;
};

int tcf_em_register(struct tcf_ematch_ops *ops);
void tcf_em_unregister(struct tcf_ematch_ops *ops);
/* Builds tree from nla (none: an empty tree); -11 when a kind module was loaded meanwhile. */
int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree);
int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv);
void tcf_em_tree_destroy(struct tcf_ematch_tree *tree);
/* The result, or -1 when containers nest too deep. */
int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info);
/* An empty tree matches. */
static inline int tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
	return tree->hdr.nmatches ? __tcf_em_tree_match(skb, tree, info) : 1;
}
