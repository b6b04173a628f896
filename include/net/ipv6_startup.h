/*
 * IPv6's start-up (net/ipv6/af_inet6.cpp, inet6_init): the calls it makes
 * in order, each undone in reverse when a later one fails, and the
 * namespace settings and statistics files it brings up.
 */
#pragma once

#include <zelvo/types.h>

struct sk_buff;

/* The numbered calls of the start-up, in their order. */
enum inet6_init_call {
	INET6_CALL_PROTO_RAW = 1,
	INET6_CALL_RAW_PROTOSW,
	INET6_CALL_FAMILY,
	INET6_CALL_NET_OPS,
	INET6_CALL_MROUTE,
	INET6_CALL_ICMP,
	INET6_CALL_NDISC,
	INET6_CALL_MLD,
	INET6_CALL_NF,
	INET6_CALL_PROC_RAW,
	INET6_CALL_PROC_UDPLITE,
	INET6_CALL_PROC_MISC,
	INET6_CALL_PROC_IFADDR,
	INET6_CALL_ROUTE,
	INET6_CALL_NDISC_LATE,
	INET6_CALL_FLOWLABEL,
	INET6_CALL_ANYCAST,
	INET6_CALL_ADDRCONF,
	INET6_CALL_EXTHDRS,
	INET6_CALL_FRAG,
	INET6_CALL_UDP,
	INET6_CALL_UDPLITE,
	INET6_CALL_UDP_OFFLOAD,
	INET6_CALL_TCP,
	INET6_CALL_PING,
	INET6_CALL_SEG6,
	INET6_CALL_IOAM6,
	INET6_CALL_MLD_LATE,
	INET6_CALL_SYSCTL,
	INET6_CALL_COUNT
};

/* Test-only fault injection: non-zero from it fails that call with the value. */
extern int (*inet6_init_fault)(int call);

/* The callees and their teardowns. */
int ip6_mr_init(void);
void ip6_mr_cleanup(void);
int icmpv6_setup(void);
void icmpv6_cleanup(void);
int ndisc_init(void);
void ndisc_cleanup(void);
int mld_setup(void);
void mld_cleanup(void);
int ipv6_nf_ops_publish(void);
void ipv6_nf_ops_withdraw(void);
int udplite6_proc_init(void);
void udplite6_proc_exit(void);
int ipv6_misc_proc_setup(void);
void ipv6_misc_proc_exit(void);
int if6_proc_init(void);
void if6_proc_exit(void);
int ipv6_route_setup(void);
void rt6_shutdown(void);
int ndisc_late_init(void);
void ndisc_late_cleanup(void);
int ip6_flowlabel_init(void);
void ip6_flowlabel_cleanup(void);
int ipv6_anycast_init(void);
void ipv6_anycast_cleanup(void);
int addrconf_init(void);
void addrconf_cleanup(void);
int ipv6_exthdr_handlers_init(void);
void ipv6_exthdr_handlers_exit(void);
int ipv6_frag_setup(void);
void ipv6_frag_teardown(void);
int udpv6_init(void);
void udpv6_exit(void);
int udplitev6_init(void);
void udplitev6_exit(void);
int udp6_offload_init(void);
void udp6_offload_exit(void);
int tcpv6_init(void);
void tcpv6_exit(void);
int pingv6_init(void);
void pingv6_exit(void);
int seg6_init(void);
void seg6_exit(void);
int ioam6_setup(void);
void ioam6_teardown(void);
int mld_late_setup(void);
void mld_late_cleanup(void);
/* The global net/ipv6 entries and the per-namespace directories (net/ipv6/sysctl_net_ipv6.cpp). */
int ipv6_sysctl_register(void);
void ipv6_sysctl_unregister(void);
/* The input route of a packet: 0 when it is usable, else the route's error. */
int ipv6_route_input(struct sk_buff *skb);
