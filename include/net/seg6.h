/*
 * Segment routing over IPv6 (net/ipv6/seg6.cpp, seg6_iptunnel.cpp,
 * seg6_local.cpp): header checks and lookup, the namespace's tunnel source,
 * routes that push segment lists and local segment behaviours.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mutex.h>
#include <uapi/seg6.h>
#include <uapi/seg6_iptunnel.h>
#include <uapi/seg6_local.h>

struct sk_buff;
struct sock;
struct net_namespace;
struct net_device;
struct inet6_skb_parm;
struct genl_info;
struct dst_entry;
struct nlattr;
struct netlink_ext_ack;
struct lwtunnel_state;

/* Whether a header of len bytes is well formed; reduced admits segments left = last entry + 1. */
bool seg6_validate_srh(struct seg6_srh *srh, int len, bool reduced);
/* The same check for callers holding the routing-header view of the bytes. */
/* A valid header in the packet's linear data (flags of the header walk), or null. */
struct seg6_srh *seg6_find_srh(struct sk_buff *skb, int flags);
/* Marks the control block of an ICMPv6 error whose invoking packet carries a header. */
void seg6_icmp_note_srh(struct sk_buff *skb, struct inet6_skb_parm *opt);

/* Per-namespace state: the tunnel source (all zero: none), published under RCU. */
struct seg6_namespace_data {
	struct mutex lock;
	struct in6_addr *tun_src;
};
struct seg6_namespace_data *seg6_pernet(struct net_namespace *net);
int seg6_namespace_init(struct net_namespace *net);
void seg6_namespace_exit(struct net_namespace *net);
int seg6_set_tunsrc(struct sk_buff *skb, struct genl_info *info);
int seg6_get_tunsrc(struct sk_buff *skb, struct genl_info *info);

int seg6_init(void);
void seg6_exit(void);

/* ---- Encapsulating routes (type 5) ---- */

int seg6_iptunnel_init(void);
void seg6_iptunnel_exit(void);
int seg6_tunnel_build_state(struct net_namespace *net, struct nlattr *nla, unsigned int family, const void *cfg,
			    struct lwtunnel_state **ts, struct netlink_ext_ack *extack);
void seg6_tunnel_destroy_state(struct lwtunnel_state *lwt);
int seg6_tunnel_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int seg6_tunnel_input(struct sk_buff *skb);
int seg6_tunnel_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwt);
int seg6_tunnel_encap_size(struct lwtunnel_state *lwt);
int seg6_tunnel_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b);
/* The encapsulation information a type-5 state carries. */
struct seg6_encap_info *seg6_tunnel_info(struct lwtunnel_state *lwt);

int seg6_do_srh_encap(struct sk_buff *skb, struct seg6_srh *osrh, int proto);
int seg6_do_srh_inline(struct sk_buff *skb, struct seg6_srh *osrh);
int seg6_encap_outer(struct sk_buff *skb, struct seg6_srh *osrh, int proto, struct dst_entry *cache_dst);
int seg6_insert_inline(struct sk_buff *skb, struct seg6_srh *osrh, struct dst_entry *cache_dst);
int seg6_encap_reduced(struct sk_buff *skb, struct seg6_srh *osrh, int proto, struct dst_entry *cache_dst);
int seg6_encap_by_mode(struct sk_buff *skb, struct dst_entry *cache_dst);
void seg6_tunnel_source(struct net_namespace *net, const struct net_device *dev, const struct in6_addr *daddr,
			struct in6_addr *saddr);

/* ---- Local behaviours (type 7) ---- */

int seg6_local_init(void);
void seg6_local_exit(void);
int seg6_local_build_state(struct net_namespace *net, struct nlattr *nla, unsigned int family, const void *cfg,
			   struct lwtunnel_state **ts, struct netlink_ext_ack *extack);
void seg6_local_destroy_state(struct lwtunnel_state *lwt);
int seg6_local_input(struct sk_buff *skb);
int seg6_local_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwt);
int seg6_local_encap_size(struct lwtunnel_state *lwt);
int seg6_local_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b);

int seg6_lookup_nexthop(struct sk_buff *skb, struct in6_addr *nhaddr, u32 tbl_id);
int seg6_route_lookup(struct sk_buff *skb, struct in6_addr *nhaddr, u32 tbl_id, bool local_delivery);
bool seg6_decap_validate(struct sk_buff *skb, int proto);
bool seg6_bpf_srh_valid(struct sk_buff *skb);

/* What an End.BPF program and the BPF segment routing helpers share on this processor. */
struct seg6_bpf_srh_state {
	struct seg6_srh *srh;
	u16 hdrlen;
	bool valid;
};
struct seg6_bpf_srh_state *seg6_bpf_state_this_cpu(void);
