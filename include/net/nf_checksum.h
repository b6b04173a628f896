/*
 * Transport checksums as hooks validate them, route helpers for hooks
 * that change a packet's addresses, and the IPv6 hop-by-hop length check
 * (net/netfilter/nf_checksum.cpp, net/ipv4/nf_reroute.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/skbuff.h>

struct net_namespace;
struct sock;
struct dst_entry;
struct flowi4;

/* 0 when valid or not examined here, else the folded checksum. */
__sum16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
__sum16 nf_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
__sum16 nf_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol, unsigned short family);
/* The same over the first len transport bytes, with the whole transport length in the pseudo-header. */
__sum16 nf_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
			    u8 protocol, unsigned short family);
/* Checks the hop-by-hop header after the IPv6 header: 0 (a jumbo length in *plen), -ENOMEM or -EBADMSG. */
int nf_ip6_check_hbh_len(struct sk_buff *skb, u32 *plen);
