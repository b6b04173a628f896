/*
 * Why a socket buffer is freed (net/core/drop_reasons.cpp). Every free
 * takes one of these codes so that the path that throws a packet away
 * says why; the free paths accept the code and do not act on it.
 */
#pragma once

#include <zelvo/types.h>

/* The core codes in order: the names table is made from the same list. */
#define DROP_REASON_LIST(X)                                                                         \
	X(CONSUMED) X(NOT_SPECIFIED) X(NO_SOCKET) X(PKT_TOO_SMALL) X(TCP_CSUM) X(SOCKET_FILTER)     \
	X(UDP_CSUM) X(NETFILTER_DROP) X(OTHERHOST) X(IP_CSUM) X(IP_INHDR) X(IP_RPFILTER)            \
	X(UNICAST_IN_L2_MULTICAST) X(XFRM_POLICY) X(IP_NOPROTO) X(SOCKET_RCVBUFF) X(PROTO_MEM)     \
	X(TCP_MD5NOTFOUND) X(TCP_MD5UNEXPECTED) X(TCP_MD5FAILURE) X(SOCKET_BACKLOG) X(TCP_FLAGS)    \
	X(TCP_ZEROWINDOW) X(TCP_OLD_DATA) X(TCP_OVERWINDOW) X(TCP_OFOMERGE) X(TCP_RFC7323_PAWS)     \
	X(TCP_OLD_SEQUENCE) X(TCP_INVALID_SEQUENCE) X(TCP_RESET) X(TCP_INVALID_SYN) X(TCP_CLOSE)    \
	X(TCP_FASTOPEN) X(TCP_OLD_ACK) X(TCP_TOO_OLD_ACK) X(TCP_ACK_UNSENT_DATA)                    \
	X(TCP_OFO_QUEUE_PRUNE) X(TCP_OFO_DROP) X(IP_OUTNOROUTES) X(BPF_CGROUP_EGRESS)               \
	X(IPV6DISABLED) X(NEIGH_CREATEFAIL) X(NEIGH_FAILED) X(NEIGH_QUEUEFULL) X(NEIGH_DEAD)        \
	X(TC_EGRESS) X(QDISC_DROP) X(CPU_BACKLOG) X(XDP) X(TC_INGRESS) X(UNHANDLED_PROTO)           \
	X(SKB_CSUM) X(SKB_GSO_SEG) X(SKB_UCOPY_FAULT) X(DEV_HDR) X(DEV_READY) X(FULL_RING) X(NOMEM) \
	X(HDR_TRUNC) X(TAP_FILTER) X(TAP_TXFILTER) X(ICMP_CSUM) X(INVALID_PROTO)                    \
	X(IP_INADDRERRORS) X(IP_INNOROUTES) X(PKT_TOO_BIG) X(DUP_FRAG) X(FRAG_REASM_TIMEOUT)        \
	X(FRAG_TOO_FAR) X(TCP_MINTTL) X(IPV6_BAD_EXTHDR) X(IPV6_NDISC_FRAG)                         \
	X(IPV6_NDISC_HOP_LIMIT) X(IPV6_NDISC_BAD_CODE) X(IPV6_NDISC_BAD_OPTIONS)                    \
	X(IPV6_NDISC_NS_OTHERHOST) X(QUEUE_PURGE) X(MAX)

/* 0 means not dropped yet and has no name; MAX ends the core codes and names no cause. */
enum skb_drop_reason : u32 {
	DROP_REASON_NOT_DROPPED_YET = 0,
#define DROP_REASON_ENUM(name) DROP_REASON_##name,
	DROP_REASON_LIST(DROP_REASON_ENUM)
#undef DROP_REASON_ENUM
};
static_assert(DROP_REASON_CONSUMED == 1 && DROP_REASON_NOT_SPECIFIED == 2);
static_assert(DROP_REASON_SOCKET_RCVBUFF == 16 && DROP_REASON_QUEUE_PURGE == 77 && DROP_REASON_MAX == 78);

/* A subsystem's names, indexed by its codes. */
struct drop_reason_list {
	const char *const *names;
	u32 count;
};

/* Slot 0 is the core list; 1 to 3 are free for subsystems with codes of their own. */
enum {
	DROP_REASON_SUBSYS_CORE = 0,
	DROP_REASON_SUBSYS_COUNT = 4,
};

/* Read a slot under RCU. */
extern const struct drop_reason_list *drop_reasons_by_subsys[DROP_REASON_SUBSYS_COUNT];

void drop_reasons_register_subsys(unsigned int subsys, const struct drop_reason_list *list);
/* Returns once no reader can still see the list: the caller may free it then. */
void drop_reasons_unregister_subsys(unsigned int subsys);
