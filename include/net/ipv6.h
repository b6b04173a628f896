/*
 * IPv6 address classification (net/ipv6/addrconf_core.cpp), the fixed
 * header and control block of received packets, the upper-protocol table
 * and the reception entry points.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>
#include <zelvo/byteorder.h>
#include <uapi/ipv6.h>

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

#define IPV6_HDR_LEN 40
#define NEXTHDR_HOP 0
#define NEXTHDR_TCP 6
#define NEXTHDR_UDP 17
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_ICMP 58
#define NEXTHDR_NONE 59
#define NEXTHDR_DEST 60

static inline struct ipv6_header *ipv6_hdr(const struct sk_buff *skb);
static inline u8 ipv6_header_version(const struct ipv6_header *h) { return (u8)(ntohl(h->vtc_flow) >> 28); }
static inline u8 ipv6_header_tclass(const struct ipv6_header *h) { return (u8)(ntohl(h->vtc_flow) >> 20); }

static inline bool ipv6_addr_is_multicast(const struct in6_addr *a) { return a->s6_addr[0] == 0xff; }
static inline unsigned int ipv6_addr_mc_scope(const struct in6_addr *a) { return a->s6_addr[1] & 0x0f; }
static inline bool ipv6_addr_is_loopback(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | (a->s6_addr32[3] ^ htonl(1)));
}

/*
 * The IPv6 control block at the start of a buffer's cb area: cleared when a
 * packet enters reception. Offsets count from the network header.
 */
struct inet6_skb_parm {
	int iif;
	__be16 ra;
	u16 dst0;
	u16 srcrt;
	u16 dst1;
	u16 lastopt;
	u16 nhoff;
	u16 flags;
	u16 frag_max_size;
	/* Offset of a segment routing header, 0 if none. */
	u16 srhoff;
};
#define IP6SKB_XFRM_TRANSFORMED 0x0001
#define IP6SKB_FORWARDED 0x0002
#define IP6SKB_REROUTED 0x0004
#define IP6SKB_ROUTERALERT 0x0008
#define IP6SKB_FRAGMENTED 0x0010
#define IP6SKB_HOPBYHOP 0x0020
#define IP6SKB_L3SLAVE 0x0040
#define IP6SKB_JUMBOGRAM 0x0080
#define IP6SKB_SEG6 0x0100
#define IP6SKB_FAKEJUMBO 0x0200
#define IP6SKB_MULTIPATH 0x0400
#define IP6CB(skb) ((struct inet6_skb_parm *)((skb)->cb))

/* An upper-layer protocol or extension header that local delivery hands packets to. */
struct inet6_protocol {
	/* 0 delivered, negative consumed, positive deliver again (see ip6_protocol_deliver_rcu). */
	int (*handler)(struct sk_buff *skb);
	int (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
	unsigned int flags;
};
/* Delivery skips the inbound IPsec policy check. */
#define INET6_PROTO_NOPOLICY 0x1
/* An upper-layer protocol, not an extension header. */
#define INET6_PROTO_FINAL 0x2

/* 256 slots by next-header number, read under RCU, changed by compare-and-exchange (net/ipv6/protocol.cpp). */
extern const struct inet6_protocol *inet6_protos[256];
/* 0, or -1 when the slot is taken. */
int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char protocol);
/* Empties the slot if it holds prot, then always waits for readers: 0, or -1. */
int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char protocol);

struct packet_type;
struct list_head;

/* Reception (net/ipv6/ip6_input.cpp). */
int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
void ipv6_list_rcv(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev);
struct sk_buff *ip6_rcv_core(struct sk_buff *skb, struct net_device *dev, struct net_namespace *net);
int ip6_rcv_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
void ip6_rcv_finish_core(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip6_input_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
void ip6_protocol_deliver_rcu(struct net_namespace *net, struct sk_buff *skb, int nexthdr, bool have_final);
/* The inbound IPsec policy test of a received packet. */
bool xfrm6_policy_check(struct sk_buff *skb);

/* Raw sockets' copy of each received header (net/ipv6/raw.cpp): whether any socket took one. */
bool raw6_local_deliver(struct sk_buff *skb, int nexthdr);
/* Whether the device has joined the group, with src (null: any) as a permitted source (net/ipv6/mcast.cpp). */
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src);
/* The hop-by-hop header at the transport offset: above 0 it was taken, below 0 the packet is gone (net/ipv6/exthdrs.cpp). */
int ipv6_hopopts_parse(struct sk_buff *skb);

#include <zelvo/skbuff.h>
static inline struct ipv6_header *ipv6_hdr(const struct sk_buff *skb) { return (struct ipv6_header *)skb_network_header(skb); }
static_assert(sizeof(struct inet6_skb_parm) <= sizeof(((struct sk_buff *)nullptr)->cb));
static_assert(sizeof(struct inet6_skb_parm) <= 48);

/* Walking the header chain (net/ipv6/exthdrs_core.cpp); results below 0 leave the packet untouched. */
#define NEXTHDR_IPV4 4
#define NEXTHDR_IPV6 41
#define NEXTHDR_AUTH 51
#define NEXTHDR_UDPLITE 136
/* ipv6_find_hdr flags: a Fragment header was met; stop at Authentication; skip spent Routing headers. */
#define IP6_FH_F_FRAG 0x1
#define IP6_FH_F_AUTH 0x2
#define IP6_FH_F_SKIP_RH 0x4
/* Whether nexthdr names an extension header the walkers step over. */
bool ipv6_ext_hdr(int nexthdr);
/* Offset of the first header that is not an extension header (or of a later fragment's Fragment header), or -1. */
int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp);
/* The type found with its offset in *offset, -ENOENT or -EBADMSG; target < 0 looks for the upper layer. */
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags);
/* Offset from the network header of the first option of type in the options header at offset, or -1. */
int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type);

/* Extension headers on reception (net/ipv6/exthdrs.cpp). */
#define IP6_DEFAULT_MAX_HBH_OPTS_CNT 8
#define IP6_DEFAULT_MAX_DST_OPTS_CNT 8
#define IP6_DEFAULT_MAX_OPTS_LEN 2147483647
/* Validates and acts on the option list at the transport header: false when the packet was freed or answered. */
bool ipv6_options_walk(bool hopbyhop, struct sk_buff *skb, int max_count);
/* An unknown option at optoff: true to skip it, false when the packet was freed or answered. */
bool ipv6_option_unknown(struct sk_buff *skb, int optoff, bool disallow_unknowns);
/* Handlers of next headers 60, 43 and 59: 1 to go on at nhoff, below 1 when the packet was consumed. */
int ipv6_destopt_receive(struct sk_buff *skb);
int ipv6_rthdr_receive(struct sk_buff *skb);
int ipv6_nodata_receive(struct sk_buff *skb);
/* Installs the handlers of 43, 60 and 59 (0, or -1 with none left installed); the exit removes 59, 60, 43. */
int ipv6_exthdr_handlers_init(void);
void ipv6_exthdr_handlers_exit(void);

/* ICMPv6 errors the extension headers send (net/ipv6/icmp.cpp). */
#define ICMPV6_TIME_EXCEED 3
#define ICMPV6_EXC_HOPLIMIT 0
#define ICMPV6_PARAMPROB 4
#define ICMPV6_HDR_FIELD 0
#define ICMPV6_UNK_NEXTHDR 1
#define ICMPV6_UNK_OPTION 2
/* An error about skb with an empty option record; the packet stays the caller's. */
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info);
/* Parameter Problem pointing at pos (from the network header); the packet is freed with reason. */
void icmpv6_param_prob_reason(struct sk_buff *skb, u8 code, int pos, enum skb_drop_reason reason);
/* An error from a device driver: a source NAT is undone in the copy answered (ip6 packets only). */
void icmpv6_ndo_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);

/* Whether any of nsegs addresses belongs to this host: a source route looping through it (net/ipv6/addrconf.cpp). */
int ipv6_chk_rpl_srh_loop(struct net_namespace *net, const struct in6_addr *segs, unsigned char nsegs);

/* Output helpers (net/ipv6/output_core.cpp). */
struct dst_entry;
struct udphdr;
#define IPV6_DEFAULT_HOPLIMIT 64
/* Where a Fragment header goes, *nexthdr at the byte that will name it; -EINVAL past the data or 65535. */
int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr);
/* Sets the payload length and runs the local-output hook: 1 to go on to the route's output. */
int __ip6_local_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip6_local_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
/* A random fragment identification, never 0, in network order. */
__be32 ipv6_select_ident(struct net_namespace *net, const struct in6_addr *daddr, const struct in6_addr *saddr);
/* The same for a forwarded packet, or 0 when its addresses cannot be read. */
__be32 ipv6_proxy_select_ident(struct net_namespace *net, struct sk_buff *skb);
int ip6_dst_hoplimit(struct dst_entry *dst);
void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		   int len);
/* 0 to accept, non-zero to drop; proto 17 or 136. */
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto);

/*
 * A socket's transmit option block (net/ipv6/exthdrs.cpp): one allocation
 * holding the record and, behind it, the headers it points to in the order
 * hop-by-hop, leading destination options, routing header, trailing
 * destination options. Headers are in wire form.
 */
struct ipv6_txoptions {
	refcount_t refcnt;
	int tot_len;
	/* The trailing destination options, repeated in every fragment. */
	u16 opt_flen;
	/* Hop-by-hop, leading destination options and routing header. */
	u16 opt_nflen;
	struct ipv6_opt_hdr *hopopt;
	struct ipv6_opt_hdr *dst0opt;
	struct ipv6_rt_hdr *srcrt;
	struct ipv6_opt_hdr *dst1opt;
	struct callback_head rcu;
};
/* Selectors naming one header of a block. */
#define IPV6_HOPOPTS 54
#define IPV6_RTHDRDSTOPTS 55
#define IPV6_RTHDR 57
#define IPV6_DSTOPTS 59

struct flowi6;
/* A copy from the socket's option memory with every pointer moved into it, or null. */
struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt);
/* opt with the header of selector newtype replaced by newopt: null when empty, ERR_PTR(-ENOBUFS) on failure. */
struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					  struct ipv6_opt_hdr *newopt);
/* The block to send with: leading destination options without a Routing header are left out (in *opt_space). */
struct ipv6_txoptions *__ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt);
/* Points the flow at the Routing header's first hop, the final destination saved in orig: orig, or null. */
struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig);
/* Pushes the trailing destination options; *proto becomes their type. */
void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto);
/* Pushes the routing header with the leading destination options, then the hop-by-hop header; *daddr may become the first hop. */
void ipv6_push_unfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto, struct in6_addr **daddr,
			   struct in6_addr *saddr);

/* ---- least form until the IPv6 fragment builders land (net/ipv6/ip6_output.cpp) ---- */
/* The walk over a packet whose fragment list already holds the fragments. */
struct ip6_fraglist_iter {
	struct ipv6_header *tmp_hdr;
	struct sk_buff *frag;
	int offset;
	unsigned int hlen;
	__be32 frag_id;
	u8 nexthdr;
};
static_assert(sizeof(struct ip6_fraglist_iter) == 24);

/* The copy-out walk: each call cuts the next fragment into a new buffer. */
struct ip6_frag_state {
	u8 *prevhdr;
	unsigned int hlen;
	unsigned int mtu;
	unsigned int left;
	int offset;
	int ptr;
	int hroom;
	int troom;
	__be32 frag_id;
	u8 nexthdr;
};
static_assert(sizeof(struct ip6_frag_state) == 40);

typedef int (*ip6_output_fn)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip6_fragment(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, ip6_output_fn output);
int ip6_fraglist_init(struct sk_buff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, __be32 frag_id,
		      struct ip6_fraglist_iter *iter);
void ip6_fraglist_prepare(struct sk_buff *skb, struct ip6_fraglist_iter *iter);
void ip6_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom,
		   int hdr_room, u8 *prevhdr, u8 nexthdr, __be32 frag_id, struct ip6_frag_state *state);
struct sk_buff *ip6_frag_next(struct sk_buff *skb, struct ip6_frag_state *state);
