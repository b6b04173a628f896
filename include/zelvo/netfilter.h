/*
 * Netfilter's connection-tracking gate (net/netfilter/core.cpp): buffers
 * carry a counted entry in `nfct`; its last reference is handed to the
 * connection tracker through nf_ct_hook. No tracker is registered in
 * this system, so nothing creates entries.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/skbuff.h>
#include <net/net_namespace.h>

struct nf_conntrack {
	refcount_t use;
};

struct nf_conntrack_tuple;

/* The connection tracker's operations; null while none is registered. */
struct nf_ct_hook {
	int (*update)(struct net *net, struct sk_buff *skb);
	void (*destroy)(struct nf_conntrack *nfct);
	bool (*get_tuple_skb)(struct nf_conntrack_tuple *tuple, const struct sk_buff *skb);
	void (*attach)(struct sk_buff *nskb, const struct sk_buff *skb);
	void (*set_closing)(struct nf_conntrack *nfct);
};
extern const struct nf_ct_hook *nf_ct_hook;

/* Destroys an entry whose last reference was dropped. */
void nf_conntrack_destroy(struct nf_conntrack *nfct);

static inline void nf_conntrack_put(struct nf_conntrack *nfct)
{
	if (nfct && refcount_dec_and_test(&nfct->use))
		nf_conntrack_destroy(nfct);
}
static inline void nf_conntrack_get(struct nf_conntrack *nfct)
{
	if (nfct)
		refcount_inc(&nfct->use);
}

/* The entry a buffer carries: the low 3 bits of the word are its state. */
#define NFCT_PTRMASK ~7UL
static inline struct nf_conntrack *skb_nfct(const struct sk_buff *skb)
{
	return (struct nf_conntrack *)(skb->nfct & NFCT_PTRMASK);
}

/* Starts the hook core at start-up (with the socket layer). */
void netfilter_init(void);

/* Where a packet meets a hook chain, and what the chain may use. */
struct nf_hook_entries;
struct nf_hook_state {
	u8 hook;
	u8 pf;
	struct net_device *in;
	struct net_device *out;
	struct sock *sk;
	struct net_namespace *net;
	int (*okfn)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
};
/* The netdev family and its two hooks. */
#define NFPROTO_NETDEV 5
#define NF_NETDEV_INGRESS 0
#define NF_NETDEV_EGRESS 1
/* Verdicts: 1 continues, 0 stolen or dropped (the packet is gone), negative: dropped. */
#define NF_VERDICT_DROP 0
#define NF_VERDICT_ACCEPT 1
/* Runs the chain from entry i on. */
int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state, const struct nf_hook_entries *e, unsigned int i);
