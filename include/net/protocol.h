/*
 * The IPv4 protocol and offload tables (net/ipv4/protocol.cpp): one slot
 * per protocol number of the IPv4 header, shared by every namespace. A
 * slot is read once under RCU; it changes only by compare-and-exchange, so
 * two registrations for one number race safely and exactly one wins.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/netdevice.h>

struct sk_buff;

/* What an upper-layer protocol does with its packets; read only once registered. */
struct net_protocol {
	/* 0 or more: the packet was taken; -p: deliver it again as protocol p. */
	int (*handler)(struct sk_buff *skb);
	/* Called by ICMP with the quoted packet; may be null. */
	int (*err_handler)(struct sk_buff *skb, u32 info);
	u32 flags;
};
/* Receive skips the inbound IPsec policy check and the connection-tracking release. */
#define NET_PROTO_NO_POLICY (1u << 31)
/* ICMP validates the error's tag strictly. */
#define NET_PROTO_STRICT_ICMP (1u << 30)

/* Who segments and merges a protocol's packets; flags are 0 for every IPv4 entry here. */
struct net_offload {
	struct offload_handlers callbacks;
	u32 flags;
};
static_assert(sizeof(struct net_offload) == 4 * sizeof(void *));

#define MAX_INET_PROTOS 256

extern struct net_protocol *inet_protos[MAX_INET_PROTOS];
extern const struct net_offload *inet_offloads[MAX_INET_PROTOS];

/*
 * Installs the entry if the slot is free: 0, or -1 (not an error number)
 * when it is taken.
 */
int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol);
/*
 * Empties the slot if it holds this entry, then always waits for a grace
 * period, after which the caller may free the entry: 0, or -1 when the
 * slot held something else.
 */
int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol);
int inet_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet_del_offload(const struct net_offload *prot, unsigned char protocol);

/* The IPv4 layer's offload handlers (net/ipv4/af_inet.cpp) and TCP's registration (net/ipv4/tcp_offload.cpp). */
struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *inet_gro_receive(struct list_head *head, struct sk_buff *skb);
int inet_gro_complete(struct sk_buff *skb, int nhoff);
int tcpv4_offload_init(void);
/* The start-up call registering the IPv4 packet offload and its transports' (fs level). */
int ipv4_offload_init(void);

/* The IPv6 offload table (net/ipv6/protocol.cpp), the same rules as the IPv4 one. */
extern const struct net_offload *inet6_offloads[MAX_INET_PROTOS];
int inet6_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet6_del_offload(const struct net_offload *prot, unsigned char protocol);

/* ---- The AF_INET socket-type registry (net/ipv4/af_inet.cpp) ---- */

#include <zelvo/list.h>

struct proto;
struct proto_ops;

struct inet_protosw {
	struct list_head list;
	u16 type;
	/* 0 matches any requested protocol. */
	u16 protocol;
	struct proto *prot;
	const struct proto_ops *ops;
	u8 flags;
};
/* A family's search of its socket-type lists: the entry, or null with the search's error. */
typedef struct inet_protosw *(*inet_protosw_finder)(int type, int *protocol, int *err);
/* find, retried after asking for the module of the type and protocol, then of the protocol (net/ipv4/af_inet.cpp). */
struct inet_protosw *inet_protosw_find_loading(int family, int type, int *protocol, inet_protosw_finder find,
					       int *err);
#define INET_PROTOSW_REUSE 0x01
#define INET_PROTOSW_PERMANENT 0x02
#define INET_PROTOSW_ICSK 0x04

void inet_register_protosw(struct inet_protosw *p);

struct sock;
struct net_namespace;
/* A kernel socket for a protocol's own sends, found by no lookup: 0 or the socket layer's error. */
int inet_ctl_sock_create(struct sock **skp, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net_namespace *net);
/* ICMP's steps of the family's start-up: the protocol handler, then the control socket (panics). */
void inet_icmp_protocol_setup(void);
void inet_icmp_setup(void);
void inet_unregister_protosw(struct inet_protosw *p);
