/*
 * Socket lookups of TCP over IPv6 in the shared connection tables
 * (net/ipv6/inet6_hashtables.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>

struct net_namespace;
struct inet_hashinfo;
struct sock;

/* The established (or TIME_WAIT) socket of a 4-tuple with a reference, or null; hnum in host order. */
struct sock *__inet6_lookup_established(const struct net_namespace *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
					u16 hnum, int dif, int sdif);
