/*
 * Unpredictable initial sequence numbers, timestamp offsets and ephemeral
 * port offsets (net/core/secure_seq.cpp): keyed hashes of the connection's
 * addresses and ports, in network byte order as they are stored.
 */
#pragma once

#include <zelvo/types.h>

struct net_namespace;

u32 secure_tcp_seq(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u32 secure_tcpv6_seq(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport);
u32 secure_tcp_ts_off(const struct net_namespace *net, __be32 saddr, __be32 daddr);
u32 secure_tcpv6_ts_off(const struct net_namespace *net, const __be32 *saddr, const __be32 *daddr);
u64 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u64 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport);
