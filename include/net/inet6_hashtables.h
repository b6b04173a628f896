/*
 * Socket lookups of connection-oriented IPv6 sockets in the shared
 * connection tables (net/ipv6/inet6_hashtables.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>

struct net_namespace;
struct inet_hashinfo;
struct inet_tw_row;
struct inet_timewait_sock;
struct sock;
struct sk_buff;

/* The established hash of a 4-tuple; lport in host order. */
u32 inet6_ehashfn(const struct net_namespace *net, const struct in6_addr *laddr, u16 lport,
		  const struct in6_addr *faddr, __be16 fport);
/* Whether sk is the socket of a packet from (saddr, sport) to (daddr, dport) on dif (master sdif). */
bool inet6_match(const struct net_namespace *net, const struct sock *sk, const struct in6_addr *saddr,
		 const struct in6_addr *daddr, __be32 ports, int dif, int sdif);

/* The established (or TIME_WAIT) socket of a 4-tuple with a reference, or null; hnum in host order. */
struct sock *__inet6_lookup_established(const struct net_namespace *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
					u16 hnum, int dif, int sdif);
/* The best listener for the packet, without a reference, or null. */
struct sock *inet6_lookup_listener(const struct net_namespace *net, struct inet_hashinfo *hashinfo,
				   struct sk_buff *skb, int doff, const struct in6_addr *saddr, __be16 sport,
				   const struct in6_addr *daddr, u16 hnum, int dif, int sdif);
/* Established first, then a listener; always referenced, or null. dport in network order. */
struct sock *inet6_lookup(const struct net_namespace *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb,
			  int doff, const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
			  __be16 dport, int dif);

typedef u32 (*inet6_ehashfn_t)(const struct net_namespace *net, const struct in6_addr *laddr, u16 lport,
			       const struct in6_addr *faddr, __be16 fport);
/* The reuse-port group's choice for the packet, or null when sk is in no group. */
struct sock *inet6_lookup_reuseport(const struct net_namespace *net, struct sock *sk, struct sk_buff *skb, int doff,
				    const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
				    unsigned short hnum, inet6_ehashfn_t ehashfn);

/*
 * Runs the namespace's socket-lookup programs on an IPv6 packet's context:
 * false when none is attached. *sk: the selection, null, or
 * ERR_PTR(-ECONNREFUSED).
 */
bool inet6_sk_lookup_prog_run(const struct net_namespace *net, int protocol, const struct in6_addr *saddr,
			      __be16 sport, const struct in6_addr *daddr, u16 dport, int ifindex, struct sock **sk,
			      bool *no_reuseport);
/* What the programs chose, after reuse-port selection unless they skipped it; null when none chose. */
struct sock *inet6_lookup_run_sk_lookup(const struct net_namespace *net, int protocol, struct sk_buff *skb, int doff,
					const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
					u16 hnum, int dif, inet6_ehashfn_t ehashfn);

/* Inserts a socket not in CLOSE into the listener tables: 0 or the error. */
int inet6_hash(struct sock *sk);
/* Binds a connecting socket's local port and hashes its tuple: 0, -EADDRNOTAVAIL or -ENOMEM. */
int inet6_hash_connect(struct inet_tw_row *death_row, struct sock *sk);
/* The connect-time uniqueness check for one candidate port (TIME_WAIT tuples may be recycled). */
int inet6_ehash_insert_unique(struct inet_tw_row *death_row, struct sock *sk, u16 lport,
			      struct inet_timewait_sock **twp);
