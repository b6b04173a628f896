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

/* ---- Output (net/ipv6/ip6_output.cpp) ---- */
struct flowi6;
struct ipv6_pinfo;
struct socket;
struct ip_tunnel_info;
/* Values of "auto_flowlabels". */
#define IP6_AUTO_FLOW_LABEL_OFF 0
#define IP6_AUTO_FLOW_LABEL_OPTOUT 1
#define IP6_AUTO_FLOW_LABEL_OPTIN 2
#define IP6_AUTO_FLOW_LABEL_FORCED 3
/* The label bit that marks an automatic (stateless) label under "flowlabel_state_ranges". */
#define IPV6_FLOWLABEL_STATELESS_FLAG 0x00080000U
/* The jumbo hop-by-hop header ip6_xmit inserts above 65535 bytes. */
struct hop_jumbo_hdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 tlv_type;
	u8 tlv_len;
	__be32 jumbo_payload_len;
};
static_assert(sizeof(struct hop_jumbo_hdr) == 8);
/* Sends a transport segment whose route is attached: the output result, -ENOBUFS or -EMSGSIZE. */
int ip6_xmit(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, u32 mark, struct ipv6_txoptions *opt,
	     int tclass, u32 priority);
int ip6_finish_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip6_finish_output2(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
/* The buffer's route's output (the local-out continuation). */
/* ---- Datagram building, fragmentation and forwarding (net/ipv6/ip6_output.cpp) ---- */
struct inet_cork_full;
struct inet6_cork;
struct ipv6_pinfo;
struct net_device;
struct sk_buff_head;
struct page_fragment;
struct rt6_info;

/* What one send asks for; -1 in hlimit, tclass or dontfrag: the socket's. */
struct ipcm6_cookie {
	u64 transmit_time;
	u32 mark;
	u32 tsflags;
	s16 hlimit;
	s16 tclass;
	u16 gso_size;
	s8 dontfrag;
	struct ipv6_txoptions *opt;
};
static inline void ipcm6_init(struct ipcm6_cookie *ipc6)
{
	*ipc6 = {};
	ipc6->hlimit = -1;
	ipc6->tclass = -1;
	ipc6->dontfrag = -1;
}

/* The copy routine a sender hands to the builder: 0, or below 0 when the data cannot be read. */
typedef int (*ip6_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

/* The largest packet a GSO send builds, and the linear part above which data goes to pages. */
#define IP6_GSO_MAX_MTU (65535 + 40)
#define IP6_APPEND_MAX_LINEAR 16128
/* Cork flag: every packet of the route carries a Fragment header. */
#define IPCORK_ALLFRAG 0x2
/* The route metric's feature bit that asks for it. */
#define RTAX_FEATURE_ALLFRAG 0x8

int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
		    struct ipcm6_cookie *ipc6, struct flowi6 *fl6, struct rt6_info *rt, unsigned int flags);
int __ip6_append_data(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork_full,
		      struct inet6_cork *v6_cork, struct page_fragment *pfrag, ip6_getfrag_t getfrag, void *from,
		      size_t length, int transhdrlen, unsigned int flags, struct ipcm6_cookie *ipc6);
int ip6_setup_cork(struct sock *sk, struct inet_cork_full *cork, struct inet6_cork *v6_cork,
		   struct ipcm6_cookie *ipc6, struct rt6_info *rt);
void ip6_cork_release(struct inet_cork_full *cork, struct inet6_cork *v6_cork);
struct sk_buff *__ip6_make_skb(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
			       struct inet6_cork *v6_cork);
void __ip6_flush_pending_frames(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
				struct inet6_cork *v6_cork);
int ip6_push_pending_frames(struct sock *sk);
void ip6_flush_pending_frames(struct sock *sk);
int ip6_send_skb(struct sk_buff *skb);
/* One packet without the socket's queue: the buffer, null for a probe, or an error pointer. */
struct sk_buff *ip6_make_skb(struct sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
			     struct ipcm6_cookie *ipc6, struct rt6_info *rt, unsigned int flags,
			     struct inet_cork_full *cork);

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

int ip6_forward_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);

/* The router-alert sockets, each with the value it asked for. */
struct ip6_ra_chain {
	struct ip6_ra_chain *next;
	struct sock *sk;
	int sel;
};
extern struct ip6_ra_chain *ip6_ra_chain;

/* The output path's helpers (out6's part of the file). */
int ip6_finish_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip6_finish_output2(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int dst_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
bool ip6_autoflowlabel(struct net_namespace *net, const struct ipv6_pinfo *np);
__be32 ip6_make_flowlabel(struct net_namespace *net, struct sk_buff *skb, __be32 flowlabel, bool autolabel,
			  struct flowi6 *fl6);
/* Cuts the packet for output: each piece goes to output (net/ipv6/ip6_output.cpp). */
int ip6_fragment(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
		 int (*output)(struct net_namespace *, struct sock *, struct sk_buff *));
/* Sender route lookups: the flow's unspecified source is filled in. */
int ip6_dst_lookup_tail(struct net_namespace *net, const struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
/* Sender route lookups: 0 or the error, the route (or null) in *dst. */
int ip6_dst_lookup(struct net_namespace *net, struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
struct dst_entry *ip6_dst_lookup_flow(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
				      const struct in6_addr *final_dst);
struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst,
					 bool connected);
struct dst_entry *ip6_dst_lookup_tunnel(struct sk_buff *skb, struct net_device *dev, struct net_namespace *net,
					struct socket *sock, struct in6_addr *saddr,
					const struct ip_tunnel_info *info, u8 protocol, bool use_cache);
/* Queues a local error (errno, the flow, info) on the socket's error queue (net/ipv6/datagram.cpp). */
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info);

/* ICMPv6 flow keys and notification (net/ipv6/icmp.cpp). */
void icmpv6_flow_init(const struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif);
/* The ICMPv6 type and code a flow carries, where the ports are otherwise. */
#define fl6_icmp_type(fl6) (((u8 *)&(fl6)->dport)[0])
#define fl6_icmp_code(fl6) (((u8 *)&(fl6)->dport)[1])
/* Hands a received error quoting skb's inner header to the protocol that sent it: a drop reason. */
enum skb_drop_reason icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info);

/* A send's error told to the socket (net/ipv6/datagram.cpp): the error queue, and the path MTU it learnt. */
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu);

/* Whether addr is an anycast address of dev this host may send from (net/ipv6/anycast.cpp). */
bool ipv6_chk_acast_addr_src(struct net_namespace *net, struct net_device *dev, const struct in6_addr *addr);
/* Raw sockets' part of received errors and forwarded router alerts (net/ipv6/raw.cpp). */
void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info);
int rawv6_rcv(struct sock *sk, struct sk_buff *skb);

/* ---- IPv6 socket options (net/ipv6/ipv6_sockglue.cpp) ---- */
#include <zelvo/ukptr.h>
struct msghdr;
struct sockaddr;
struct seq_file;
struct seg6_srh;

/* Level 41 (and level 0 on dual-stack sockets); other levels -ENOPROTOOPT. */
int ipv6_setsockopt(struct sock *sk, int level, int optname, struct ukptr optval, unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
/* An integer-valued IPv6 option read into kernel memory: 0 or a negative error. */
int ipv6_getsockopt_int(struct sock *sk, int optname, int *val);
/* Installs a sticky option block (may be null) and returns the one it replaces, which the caller releases. */
struct ipv6_txoptions *ipv6_swap_options(struct sock *sk, struct ipv6_txoptions *opt);
/* Uncharges the block from the socket's option memory and drops one reference (freed after a grace period). */
void ipv6_txopt_release(struct sock *sk, struct ipv6_txoptions *opt);
/* Joins (sel >= 0) or leaves (sel < 0) the router-alert chain: raw protocol-255 sockets only. */
int ipv6_ra_chain_control(struct sock *sk, int sel);
/* Whether any socket ever asked for a minimum hop count (receive paths compare hop limits only then). */
bool ipv6_min_hops_enabled(void);

/* A segment routing header of len bytes is well formed (net/ipv6/seg6.cpp). */
bool seg6_validate_srh(struct seg6_srh *srh, int len, bool reduced);

/* ---- Common routines of IPv6 datagram sockets (net/ipv6/datagram.cpp) ---- */
int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* -EAFNOSUPPORT for any family but AF_INET6. */
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* Called with the socket lock held. */
int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* Routes the connected socket and stores the route; fix_source fills unset source addresses from the flow. */
int ip6_datagram_dst_update(struct sock *sk, bool fix_source);
/* The flow key of a connected socket (flow label, ports, interface), as the route update builds it. */
void ip6_datagram_flow_init(struct sock *sk, struct flowi6 *fl6);
void ip6_datagram_release_cb(struct sock *sk);
/* Parses the send's control messages into the flow and the send parameters; header pointers point into msg. */
int ip6_datagram_send_ctl(struct net_namespace *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			  struct ipcm6_cookie *ipc6);
/* Every ancillary item the socket asked for: the packet info, then (IPv6 packets) the header items. */
void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_pktinfo(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_header_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
/* Queues a received ICMPv6 error (err positive) when the socket asked for its error queue. */
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
/* One queued error read back (MSG_ERRQUEUE): bytes copied, or -EAGAIN when none. */
int ipv6_recv_error_queue(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
/* The pending path-MTU notice read back: bytes copied, or -EAGAIN when none. */
int ipv6_recv_pmtu_notice(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
/* One socket line of /proc/net/udp6, raw6 or icmp6. */
void ip6_dgram_sock_seq_line(struct seq_file *seq, struct sock *sp, u16 srcp, u16 destp, int rqueue, int bucket);

/* ---- Flow labels (net/ipv6/ip6_flowlabel.cpp) ---- */
struct pid;
/* One reserved label of the global table. */
struct flow_label_entry {
	struct flow_label_entry *next;
	/* Network order, 20 bits. */
	__be32 label;
	/* 0: lingering, waiting to be reaped. */
	atomic_t users;
	struct in6_addr dst;
	struct ipv6_txoptions *options;
	unsigned long linger;
	struct callback_head rcu;
	u8 share;
	union {
		struct pid *pid;
		u32 uid;
	} owner;
	unsigned long last_used;
	unsigned long expires;
	struct net_namespace *netns;
};
/* A socket's hold on a label; newest first from ipv6_pinfo.flow_labels. */
struct sock_flow_label {
	struct sock_flow_label *next;
	struct flow_label_entry *fl;
	struct callback_head rcu;
};
/* Labels shared by mode or carrying options, over all namespaces. */
extern atomic_t fl6_exclusive_count;
/* Whether a send must find its label among the socket's own (else it uses no label object). */
bool fl6_exclusive_in_use(const struct net_namespace *net);
/* The socket's label equal to label & 0xfffff with one more user, or null. */
struct flow_label_entry *__fl6_sock_lookup(struct sock *sk, __be32 label);
/* Drops the user a lookup took. */
void fl6_sock_release(struct flow_label_entry *fl);
/* The option block one send uses: the label's headers with the send's trailing ones (in opt_space). */
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct flow_label_entry *fl,
					 struct ipv6_txoptions *fopt);
/* Option 32 set (request plus optional ancillary data) and get. */
int fl6_manager_set(struct sock *sk, struct ukptr optval, int optlen);
int fl6_manager_get(struct sock *sk, struct ipv6_flowlabel_request *freq, int flags);
/* Lets go of every label the socket holds (socket destruction). */
void fl6_release_all(struct sock *sk);
int ip6_flowlabel_init(void);
void ip6_flowlabel_cleanup(void);

/* TCP over IPv6 (net/ipv6/tcp_ipv6.cpp). */
struct proto_ops;
extern const struct proto_ops inet6_stream_ops;
int inet6_sk_rebuild_header(struct sock *sk);
bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb, const struct inet6_skb_parm *opt);

/* SYN cookies over IPv6 (net/ipv6/syncookies.cpp). */
struct tcp_header;
struct sock *cookie_v6_accept(struct sock *sk, struct sk_buff *skb);
u32 cookie_v6_isn(const struct sk_buff *skb, u16 *mssp);
u32 __cookie_v6_init_sequence(const struct ipv6_header *iph, const struct tcp_header *th, u16 *mssp);
int __cookie_v6_check(const struct ipv6_header *iph, const struct tcp_header *th, u32 cookie);
