/*
 * Netfilter hook points (net/netfilter/core.cpp): packets on the IPv4,
 * IPv6, ARP, bridge and per-device paths pass points where registered
 * hooks run in priority order. A point is one array pointer: null means
 * no hook and the caller goes straight on. The connection-tracking gate
 * lives here too: buffers may carry a counted entry in `nfct`, whose last
 * reference goes to the tracker through nf_ct_hook (none is registered in
 * this system, so nothing creates entries).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>
#include <net/net_namespace.h>
#include <net/nf_netns.h>

struct net_device;
struct sock;

/* ---- Connection tracking gate ---- */

struct nf_conntrack {
	refcount_t use;
};

struct nf_conntrack_tuple;

/* The connection tracker's operations; null while none is registered. */
struct nf_ct_hook {
	int (*update)(struct net_namespace *net, struct sk_buff *skb);
	void (*destroy)(struct nf_conntrack *nfct);
	bool (*get_tuple_skb)(struct nf_conntrack_tuple *tuple, const struct sk_buff *skb);
	void (*attach)(struct sk_buff *nskb, const struct sk_buff *skb);
	void (*set_closing)(struct nf_conntrack *nfct);
};
extern const struct nf_ct_hook *nf_ct_hook;

/* Destroys an entry whose last reference was dropped (warns when no tracker exists). */
void nf_conntrack_destroy(struct nf_conntrack *nfct);
/* Gives nskb the tracking entry of skb, when skb carries one. */
void nf_ct_attach(struct sk_buff *nskb, const struct sk_buff *skb);
bool nf_ct_get_tuple_skb(struct nf_conntrack_tuple *tuple, const struct sk_buff *skb);
void nf_ct_set_closing(struct nf_conntrack *nfct);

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

/* ---- Families, hook numbers and verdicts ---- */

/* Protocol families: 11 numbers, of which 4, 6, 8 and 9 are none. */
enum {
	NFPROTO_UNSPEC = 0,
	NFPROTO_INET = 1,
	NFPROTO_IPV4 = 2,
	NFPROTO_ARP = 3,
	NFPROTO_NETDEV = 5,
	NFPROTO_BRIDGE = 7,
	NFPROTO_IPV6 = 10,
	NFPROTO_NUMPROTO = 11,
};

/* IPv4, IPv6 and bridge hooks; inet's ingress hook is 5. */
enum {
	NF_INET_PRE_ROUTING = 0,
	NF_INET_LOCAL_IN = 1,
	NF_INET_FORWARD = 2,
	NF_INET_LOCAL_OUT = 3,
	NF_INET_POST_ROUTING = 4,
	NF_INET_NUMHOOKS = 5,
	NF_INET_INGRESS = 5,
};
/* ARP's three hooks. */
#define NF_ARP_NUMHOOKS 3
/* The netdev family's two hooks. */
#define NF_NETDEV_INGRESS 0
#define NF_NETDEV_EGRESS 1

/* Verdict codes, in bits 0-7 of a verdict word. */
#define NF_VERDICT_DROP 0
#define NF_VERDICT_ACCEPT 1
#define NF_VERDICT_STOLEN 2
#define NF_VERDICT_QUEUE 3
#define NF_VERDICT_REPEAT 4
#define NF_VERDICT_STOP 5
#define NF_VERDICT_MASK 0x000000ffu
/* A queue verdict with this bit continues when no queue takes the packet. */
#define NF_VERDICT_BYPASS 0x00008000u
/* Bits 16-31: the queue number, or a drop's error number. */
#define NF_VERDICT_NUMBER_SHIFT 16
static inline unsigned int nf_queue_verdict(unsigned int queue) { return (queue << NF_VERDICT_NUMBER_SHIFT) | NF_VERDICT_QUEUE; }
static inline unsigned int nf_drop_verdict(int err) { return ((unsigned int)-err << NF_VERDICT_NUMBER_SHIFT) | NF_VERDICT_DROP; }

/* ---- Hooks ---- */

/* Where a packet meets a hook array, and what its hooks may use. */
struct nf_hook_state {
	u8 hook;
	u8 pf;
	struct net_device *in;
	struct net_device *out;
	struct sock *sk;
	struct net_namespace *net;
	/* Run by the caller after an accept. */
	int (*okfn)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
};

typedef unsigned int nf_hookfn(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);

/* Registration kinds: an ordinary hook, or one that runs a BPF program. */
#define NF_HOOK_KIND_ORDINARY 0
#define NF_HOOK_KIND_BPF 2

/* One registration; it must stay valid until it is unregistered. */
struct nf_hook_ops {
	nf_hookfn *hook;
	/* For the netdev family and inet ingress. */
	struct net_device *dev;
	void *priv;
	u8 pf;
	u8 kind;
	unsigned int hooknum;
	/* Lower runs earlier. */
	int priority;
};

struct nf_hook_entry {
	nf_hookfn *hook;
	void *priv;
};

/*
 * The array a point runs: one allocation holding the count, the
 * (hook, private) pairs the packet path walks, the ops pointers in the
 * same order, and the tail that frees it after a grace period. Sorted by
 * ascending priority, never empty, at most NF_MAX_HOOK_ENTRIES.
 */
struct nf_hook_entries {
	u16 num_hook_entries;
	struct nf_hook_entry hooks[];
};
#define NF_MAX_HOOK_ENTRIES 1024

static inline const struct nf_hook_ops **nf_hook_entries_ops(const struct nf_hook_entries *e)
{
	return (const struct nf_hook_ops **)(e->hooks + e->num_hook_entries);
}

/*
 * Runs entries i to the end: 1 when every hook accepted (or i is not
 * below the count), 0 when the packet was stolen or queued, a negative
 * error when a hook dropped it (freed here). Only 1 leaves the packet to
 * the caller.
 */
int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state, const struct nf_hook_entries *e, unsigned int i);
/* Runs every buffer of a list (linked through skb->list); the list keeps those that got 1, in order. */
void nf_hook_slow_list(struct list_head *head, struct nf_hook_state *state, const struct nf_hook_entries *e);

[[nodiscard]] int nf_register_net_hook(struct net_namespace *net, const struct nf_hook_ops *ops);
void nf_unregister_net_hook(struct net_namespace *net, const struct nf_hook_ops *ops);
/* All n in order, or none: the first error after undoing those registered before it. */
[[nodiscard]] int nf_register_net_hooks(struct net_namespace *net, const struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_net_hooks(struct net_namespace *net, const struct nf_hook_ops *reg, unsigned int n);
/* The same steps on an array pointer the caller owns and serialises itself. */
[[nodiscard]] int nf_hook_entries_insert_raw(struct nf_hook_entries **pp, const struct nf_hook_ops *reg);
void nf_hook_entries_delete_raw(struct nf_hook_entries **pp, const struct nf_hook_ops *reg);

/* The namespace's array of a family's hook (IPv4, IPv6, ARP, bridge), for the packet path. */
static inline struct nf_hook_entries *nf_hook_entries_of(const struct net_namespace *net, u8 pf, unsigned int hook)
{
	switch (pf) {
	case NFPROTO_IPV4:
		return rcu_dereference(net->nf.hooks_ipv4[hook]);
	case NFPROTO_IPV6:
		return rcu_dereference(net->nf.hooks_ipv6[hook]);
	case NFPROTO_ARP:
		return hook < NF_ARP_NUMHOOKS ? rcu_dereference(net->nf.hooks_arp[hook]) : nullptr;
	case NFPROTO_BRIDGE:
		return rcu_dereference(net->nf.hooks_bridge[hook]);
	default:
		return nullptr;
	}
}

/*
 * Runs a point: 1 when the caller goes on (directly when the array is
 * empty), else the packet is gone. The caller runs the continuation.
 */
static inline int nf_hook(u8 pf, unsigned int hook, struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
			  struct net_device *in, struct net_device *out,
			  int (*okfn)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	int ret = 1;

	rcu_read_lock();
	const struct nf_hook_entries *e = nf_hook_entries_of(net, pf, hook);
	if (e) {
		struct nf_hook_state state = {(u8)hook, pf, in, out, sk, net, okfn};

		ret = nf_hook_slow(skb, &state, e, 0);
	}
	rcu_read_unlock();
	return ret;
}

/* Starts the hook core with the socket layer: 0, or the error after undoing what was set up. */
int netfilter_init(void);
