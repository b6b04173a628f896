/*
 * IPv6 reassembly (net/ipv6/reassembly.cpp): the Fragment header, the key
 * that names one fragmented packet and the queue that gathers its pieces
 * in the fragment-queue engine's "ip6-frags" family.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>
#include <net/inet_frag.h>

struct sk_buff;
struct net_namespace;

/* The Fragment header on the wire (next header 44). */
struct frag6_hdr {
	u8 nexthdr;
	u8 reserved;
	/* Offset in 8-byte units (top 13 bits), two reserved bits, M in bit 0. */
	__be16 frag_off;
	__be32 identification;
};
static_assert(sizeof(struct frag6_hdr) == 8);
#define IP6_FRAG_OFFSET_MASK 0xfff8
#define IP6_FRAG_MORE 0x0001

/* One fragmented packet, hashed and compared as eleven raw words. */
struct frag6_key {
	struct in6_addr saddr;
	struct in6_addr daddr;
	u32 user;
	__be32 id;
	/* The receiving device, but only for multicast and link-local destinations. */
	u32 iif;
};
static_assert(sizeof(struct frag6_key) == 44);
static_assert(sizeof(struct frag6_key) <= INET_FRAG_KEY_LEN);

/* Reassembly on the local delivery path. */
#define IP6_DEFRAG_LOCAL_DELIVER 0

struct frag6_queue {
	struct inet_frag_queue q;
	/* The device of the latest fragment: statistics and the expiry message. */
	int iif;
	/* Offset of the next-header byte naming the Fragment header in the first fragment. */
	u16 nhoffset;
	/* Bit 1 << codepoint for each ECN codepoint seen. */
	u8 ecn;
};
static_assert(offsetof(struct frag6_queue, q) == 0);

/* The protocol-44 handler: 1 continue from nhoff, -115 queued, else dropped or answered. */
int ipv6_frag_receive(struct sk_buff *skb);
void ipv6_frag_expire(struct timer_list *t);

extern struct inet_frags ipv6_frags;

/* Start-up from the IPv6 family start-up: 0 or an error with nothing left registered. */
[[nodiscard]] int ipv6_frag_setup(void);
void ipv6_frag_teardown(void);

/* The global setting "ip6frag_secret_interval" (jiffies): stored, never read. */
extern int ip6frag_secret_interval;
