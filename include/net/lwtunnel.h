/*
 * Lightweight tunnel state a route carries for the packets it sends: its
 * kind, redirection flags, headroom, references and the kind's own data.
 * So far the record and its freeing (net/core/lwtunnel.cpp); the
 * encapsulation kinds grow the rest.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/rcupdate.h>

struct sk_buff;
struct sock;
struct net_namespace;

/* Encapsulation kinds. */
enum lwtunnel_encap_type {
	LWTUNNEL_ENCAP_NONE = 0,
	LWTUNNEL_ENCAP_MPLS = 1,
	LWTUNNEL_ENCAP_IP = 2,
	LWTUNNEL_ENCAP_ILA = 3,
	LWTUNNEL_ENCAP_IP6 = 4,
};

struct lwtunnel_state {
	u16 type;
	u16 flags;
	u16 headroom;
	/* The holder of the last reference calls lwtstate_free. */
	atomic_t refcnt;
	int (*saved_output)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
	int (*saved_input)(struct sk_buff *skb);
	struct callback_head rcu;
	/* The kind's data: for IP and IPv6 tunnels an ip_tunnel_info. */
	alignas(8) u8 data[];
};

void lwtstate_free(struct lwtunnel_state *lws);

/* Drops a reference; the last frees the state. */
static inline void lwtstate_put(struct lwtunnel_state *lws)
{
	if (lws && atomic_dec_and_test(&lws->refcnt))
		lwtstate_free(lws);
}
