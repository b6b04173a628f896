/* IPv6 address classification (net/ipv6/addrconf_core.cpp). */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>
#include <zelvo/byteorder.h>

/* Type bits in the low 16 bits of __ipv6_addr_type, the scope number above them. */
#define IPV6_ADDR_ANY 0x0000U
#define IPV6_ADDR_UNICAST 0x0001U
#define IPV6_ADDR_MULTICAST 0x0002U
#define IPV6_ADDR_LOOPBACK 0x0010U
#define IPV6_ADDR_LINKLOCAL 0x0020U
#define IPV6_ADDR_SITELOCAL 0x0040U
#define IPV6_ADDR_COMPATv4 0x0080U
#define IPV6_ADDR_SCOPE_MASK 0x00f0U
#define IPV6_ADDR_MAPPED 0x1000U

int __ipv6_addr_type(const struct in6_addr *addr);
static inline int ipv6_addr_type(const struct in6_addr *addr) { return __ipv6_addr_type(addr) & 0xffff; }

/* Address comparisons; bits count from the most significant bit of byte 0. */
static inline bool ipv6_addr_same(const struct in6_addr *a1, const struct in6_addr *a2)
{
	return !((a1->s6_addr32[0] ^ a2->s6_addr32[0]) | (a1->s6_addr32[1] ^ a2->s6_addr32[1]) |
		 (a1->s6_addr32[2] ^ a2->s6_addr32[2]) | (a1->s6_addr32[3] ^ a2->s6_addr32[3]));
}

/* Whether the first plen bits agree: whole 32-bit words first, then the masked rest. */
static inline bool ipv6_addr_prefix_match(const struct in6_addr *a1, const struct in6_addr *a2, unsigned int plen)
{
	unsigned int words = plen >> 5, rest = plen & 31;

	for (unsigned int i = 0; i < words; i++)
		if (a1->s6_addr32[i] != a2->s6_addr32[i])
			return false;
	if (rest) {
		u32 mask = 0xffffffffU << (32 - rest);
		if ((ntohl(a1->s6_addr32[words]) ^ ntohl(a2->s6_addr32[words])) & mask)
			return false;
	}
	return true;
}

struct sk_buff;
struct sock;
struct net_namespace;
struct net_device;
struct inet6_skb_parm;

/* The packet path's entry points that route entries carry (net/ipv6/ip6_input.cpp, ip6_output.cpp). */
int ip6_input(struct sk_buff *skb);
int ip6_mc_input(struct sk_buff *skb);
int ip6_forward(struct sk_buff *skb);
int ip6_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);

/* ICMPv6 error messages about a packet (net/ipv6/icmp.cpp); the packet stays the caller's. */
void icmp6_send(struct sk_buff *skb, u8 type, u8 code, u32 info, const struct in6_addr *force_saddr,
		const struct inet6_skb_parm *parm);
#define ICMPV6_DEST_UNREACH 1
#define ICMPV6_NOROUTE 0
#define ICMPV6_ADM_PROHIBITED 1
#define ICMPV6_ADDR_UNREACH 3
#define ICMPV6_POLICY_FAIL 5

/* Whether an address belongs to this host (net/ipv6/addrconf.cpp). */
bool ipv6_chk_addr_and_flags(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev,
			     bool skip_dev_check, int strict, u32 banned_flags);
bool ipv6_chk_addr(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
