/*
 * Lightweight tunnels (net/core/lwtunnel.cpp): the state a route carries
 * for the packets it sends (kind, redirection flags, headroom, references
 * and the kind's own data), the registry of encapsulation kinds, and the
 * redirections of a route's input, output and transmit to its kind.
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
	LWTUNNEL_ENCAP_SEG6 = 5,
	LWTUNNEL_ENCAP_BPF = 6,
	LWTUNNEL_ENCAP_SEG6_LOCAL = 7,
	LWTUNNEL_ENCAP_RPL = 8,
	LWTUNNEL_ENCAP_IOAM6 = 9,
	LWTUNNEL_ENCAP_XFRM = 10,
	LWTUNNEL_ENCAP_MAX = 10,
};

/* Redirection flags a kind's build_state sets. */
#define LWTUNNEL_STATE_OUTPUT_REDIRECT 0x1
#define LWTUNNEL_STATE_INPUT_REDIRECT 0x2
#define LWTUNNEL_STATE_XMIT_REDIRECT 0x4

/* A transmit redirection's answer: the caller goes on with its own neighbour output. */
#define LWTUNNEL_XMIT_CONTINUE 0x100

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

struct nlattr;
struct netlink_ext_ack;
struct module;

struct lwtunnel_encap_ops {
	int (*build_state)(struct net_namespace *net, struct nlattr *encap, unsigned int family, const void *cfg,
			   struct lwtunnel_state **ts, struct netlink_ext_ack *extack);
	void (*destroy_state)(struct lwtunnel_state *lws);
	int (*output)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
	int (*input)(struct sk_buff *skb);
	int (*fill_encap)(struct sk_buff *skb, struct lwtunnel_state *lwtstate);
	int (*get_encap_size)(struct lwtunnel_state *lwtstate);
	int (*cmp_encap)(struct lwtunnel_state *a, struct lwtunnel_state *b);
	int (*xmit)(struct sk_buff *skb);
	struct module *owner;
};

/* 0; -1 when the kind has a provider already; -ERANGE for a kind above 10. */
int lwtunnel_encap_add_ops(const struct lwtunnel_encap_ops *op, unsigned int num);
int lwtunnel_encap_del_ops(const struct lwtunnel_encap_ops *op, unsigned int num);
/* Called with RTNL, which it drops around a module request. */
int lwtunnel_valid_encap_type(u16 encap_type, struct netlink_ext_ack *extack);
int lwtunnel_valid_encap_type_attr(struct nlattr *attr, int remaining, struct netlink_ext_ack *extack);
int lwtunnel_build_state(struct net_namespace *net, u16 encap_type, struct nlattr *encap, unsigned int family,
			 const void *cfg, struct lwtunnel_state **lws, struct netlink_ext_ack *extack);
/* A zero-filled state with encap_len bytes of the kind's data, or null. */
struct lwtunnel_state *lwtunnel_state_alloc(int encap_len);
int lwtunnel_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwtstate, int encap_attr, int encap_type_attr);
int lwtunnel_get_encap_size(struct lwtunnel_state *lwtstate);
int lwtunnel_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b);
/* Each consumes the packet, but for the transmit's LWTUNNEL_XMIT_CONTINUE. */
int lwtunnel_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int lwtunnel_input(struct sk_buff *skb);
int lwtunnel_xmit(struct sk_buff *skb);

void lwtstate_free(struct lwtunnel_state *lws);

/* Drops a reference; the last frees the state. */
static inline void lwtstate_put(struct lwtunnel_state *lws)
{
	if (lws && atomic_dec_and_test(&lws->refcnt))
		lwtstate_free(lws);
}
