/*
 * The IPv6 part of every AF_INET6 socket (set up by net/ipv6/af_inet6.cpp)
 * and the raw IPv6 socket record (net/ipv6/raw.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>
#include <net/raw.h>

struct sk_buff;
struct sock;
struct socket;
struct sockaddr;
struct ipv6_mc_sockgroup;
struct ipv6_ac_socklist;
struct ipv6_fl_socklist;
struct sock_flow_label;
struct ipv6_txoptions;

/* The sticky source and interface of IPV6_PKTINFO. */
struct ipv6_sticky_info {
	struct in6_addr addr;
	int ifindex;
};

/* What a corked send fixes at its first piece beside the shared cork: the copied headers, hop limit, class. */
struct inet6_cork {
	struct ipv6_txoptions *opt;
	u8 hop_limit;
	u8 tclass;
};

struct ipv6_pinfo {
	/* The source of sent packets; all zero: chosen per route. */
	struct in6_addr src_addr;
	struct ipv6_sticky_info sticky_info;
	/* The addresses the cached route was stored against. */
	const struct in6_addr *route_daddr;
	const struct in6_addr *route_saddr;
	/* Flow label (low 20 bits) and, from a connect address, the traffic class above it. */
	__be32 flowinfo_out;
	/* 0: fragment to the path MTU. */
	u32 frag_mtu;
	/* -1: the route's or the namespace's hop limit. */
	s16 uc_hops : 9;
	u16 : 7;
	s16 mc_hops : 9;
	u16 : 6;
	u16 mc_loopback : 1;
	int uc_oif;
	int mc_oif;
	/* Which ancillary data a receive returns (IPV6_RX_*). */
	u16 rx_opts;
	u16 err_queue_on : 1;
	u16 send_flowinfo : 1;
	u16 reflect_label : 1;
	u16 pmtu_mode : 3;
	u16 : 1;
	u16 src_prefs : 3;
	u16 no_frag : 1;
	u16 auto_label : 1;
	u16 auto_label_set : 1;
	u16 mc_all_groups : 1;
	u16 err_queue_ext : 1;
	u16 ra_isolate : 1;
	/* 0: no check of received hop limits. */
	u8 min_hops;
	u8 traffic_class;
	__be32 flowinfo_in;
	u32 route_cookie;
	struct ipv6_mc_sockgroup *mc_memberships;
	struct ipv6_ac_socklist *ac_memberships;
	struct sock_flow_label *flow_labels;
	struct ipv6_txoptions *sticky_opts;
	struct sk_buff *saved_pkt;
	struct sk_buff *pmtu_notice;
	struct inet6_cork send_cork;
};

/* rx_opts bits. */
#define IPV6_RX_RTHDR 0x8000
#define IPV6_RX_RTHDR_2292 0x4000
#define IPV6_RX_PKTINFO 0x2000
#define IPV6_RX_PKTINFO_2292 0x1000
#define IPV6_RX_HOPLIMIT 0x0800
#define IPV6_RX_HOPLIMIT_2292 0x0400
#define IPV6_RX_HOPOPTS 0x0200
#define IPV6_RX_HOPOPTS_2292 0x0100
#define IPV6_RX_DSTOPTS 0x0080
#define IPV6_RX_DSTOPTS_2292 0x0040
#define IPV6_RX_FLOWINFO 0x0020
#define IPV6_RX_TCLASS 0x0010
#define IPV6_RX_PMTU 0x0008
#define IPV6_RX_ORIGDST 0x0004
#define IPV6_RX_FRAGSIZE 0x0002

/* Path-MTU discovery mode "want". */
#define IPV6_PMTUDISC_WANT 1

static inline struct ipv6_pinfo *inet6_sk(const struct sock *sk);

/* The IPv4 words of a socket bound to a native IPv6 address: 127.0.0.6, which no IPv4 packet carries. */
#define IPV6_BOUND_V4_MARKER 0x7f000006U

/* Socket calls of the family (net/ipv6/af_inet6.cpp). */
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet6_bind_sk(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int inet6_bind_address(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags);
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int peer);
int inet6_release(struct socket *sock);
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
void inet6_cleanup_sock(struct sock *sk);
void inet6_sock_destruct(struct sock *sk);
extern const struct proto_ops inet6_dgram_ops;
extern const struct proto_ops inet6_sockraw_ops;

/* ---- Raw IPv6 sockets (net/ipv6/raw.cpp) ---- */

struct icmp6_filter {
	u32 data[8];
};

struct raw6_socket {
	struct raw_sock raw;
	/* Compute and verify a checksum at csum_offset of the data. */
	u32 csum_on;
	u32 csum_offset;
	/* Bit t set: ICMPv6 type t is not delivered. */
	struct icmp6_filter type_filter;
	/* The multicast-routing table of the routing ioctls; 0: table 254. */
	u32 ip6mr_table;
	struct ipv6_pinfo inet6;
};

extern struct proto rawv6_prot;
extern struct raw_hashinfo raw_v6_hashinfo;
int raw6_sock_init(struct sock *sk);
/* The raw socket-type entry: 0 or the registry's error. */
int rawv6_init(void);
void rawv6_exit(void);
/* /proc/net/raw6 per namespace. */
int raw6_proc_init(void);
void raw6_proc_exit(void);

#include <net/sock.h>
static inline struct ipv6_pinfo *inet6_sk(const struct sock *sk)
{
	return sk->skc_family == AF_INET6 ? ((const struct inet_sock *)sk)->pinet6 : nullptr;
}
