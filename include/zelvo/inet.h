/*
 * Small shared functions of the network core (net/core/utils.cpp):
 * address text to binary, the unspecified-address test, incremental
 * transport-checksum updates and the rate limiter of network messages.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/socket.h>

struct net_namespace;
struct sk_buff;

#define INET_ADDRSTRLEN 16
#define INET6_ADDRSTRLEN 48

/* Lenient dotted quad for trusted text: components are not range-checked. Network order. */
__be32 in_aton(const char *str);
/*
 * 1 when src (srclen bytes, or up to its NUL when srclen is negative)
 * holds an address ending at delim, NUL or the end, written to dst; 0
 * otherwise. With delim -1 any character that cannot continue the address
 * ends it. *end (when given) is where parsing stopped.
 */
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
/*
 * An address of family af (0: IPv4, else IPv6) with an optional port
 * text and, for a link-local IPv6 address, a "%scope" (a device of net or
 * a number) into addr: 0 or -EINVAL.
 */
int inet_pton_with_scope(struct net_namespace *net, unsigned short af, const char *src, const char *port,
			 struct sockaddr_storage *addr);
bool inet_addr_is_any(struct sockaddr *addr);

/*
 * A transport checksum at sum, over data of skb in which from became to,
 * updated in place; pseudohdr: the changed field is also part of the
 * pseudo-header.
 */
void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr);
void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
			       bool pseudohdr);
void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr, bool ipv6);

/* Non-zero when a network message may be printed now (10 per 5 seconds). */
struct ratelimit_state;
extern struct ratelimit_state net_ratelimit_state;
int net_ratelimit(void);
