/*
 * The IPv4 layer: the control block a packet carries inside it, header
 * access, identification values, the header checksum and the option
 * operations (net/ipv4/ip_options.cpp, route.cpp, ip_output.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/skbuff.h>
#include <zelvo/byteorder.h>
#include <zelvo/ukptr.h>
#include <zelvo/uio.h>
#include <net/inet_sock.h>
#include <uapi/ip.h>

struct net_namespace;
struct net_device;
struct ipv4_route;
struct ip_options_record;

/* What the IPv4 layer keeps in a packet's control block while it holds the packet. */
struct ip_skb_cb {
	int iif;
	struct ip_options opt;
	u16 flags;
	u16 frag_max_size;
};
/* The packet's 48-byte control block holds it whole. */
static_assert(sizeof(struct ip_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static_assert(sizeof(struct ip_skb_cb) == 24);
static_assert(offsetof(struct ip_skb_cb, opt) == 4 && offsetof(struct ip_skb_cb, flags) == 20 &&
	      offsetof(struct ip_skb_cb, frag_max_size) == 22);

/* ip_skb_cb flags. */
#define IP_CB_FORWARDED 0x0001
#define IP_CB_XFRM_TUNNEL_SIZE 0x0002
#define IP_CB_XFRM_TRANSFORMED 0x0004
#define IP_CB_FRAG_COMPLETE 0x0008
#define IP_CB_REROUTED 0x0010
#define IP_CB_DOREDIRECT 0x0020
#define IP_CB_FRAG_PMTU 0x0040
#define IP_CB_L3SLAVE 0x0080
#define IP_CB_NOPOLICY 0x0100
#define IP_CB_MULTIPATH 0x0200

static inline struct ip_skb_cb *ip_cb(const struct sk_buff *skb) { return (struct ip_skb_cb *)skb->cb; }

static inline struct ipv4_header *ipv4_hdr(const struct sk_buff *skb)
{
	return (struct ipv4_header *)skb_network_header(skb);
}

/* Stores the header checksum over 4 * ihl bytes (net/ipv4/ip_output.cpp). */
void ip_send_check(struct ipv4_header *iph);
/* Sends a locally built packet with its route attached (net/ipv4/ip_output.cpp). */
int ip_local_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
/* SIOCGIFCONF: one size-byte record per IPv4 address of dev into buf (or only counted): the bytes, or -EFAULT. */
/* UDP over IPv4: the checksum left to the device (csum_start at the UDP header, offset 6). */
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst);
int inet_gifconf(struct net_device *dev, char __user *buf, int len, int size);

/*
 * Writes the header's identification: consecutive per (destination,
 * source, protocol) and hard to predict; a packet of segs segments
 * reserves segs values (net/ipv4/route.cpp).
 */
void __ip_select_ident(struct net_namespace *net, struct ipv4_header *iph, int segs);

/* Milliseconds since midnight UT of the wall clock, in network order (net/ipv4/af_inet.cpp). */
__be32 inet_current_timestamp(void);

/* Start-up of the IP layer, run by the IPv4 family's start-up (net/ipv4/route.cpp). */
void ip_layer_setup(void);

/* ---- Options (net/ipv4/ip_options.cpp) ---- */

/*
 * Checks and, with a packet, processes the options of opt: the packet's
 * header bytes when skb is given (its route, if any, receives record-route
 * and timestamp addresses), else opt's own bytes as a user gave them. 0,
 * or -EINVAL with (offset of the faulty byte from the header start) << 24
 * stored in *info when info is given.
 */
int __ip_options_compile(struct net_namespace *net, struct ip_options *opt, struct sk_buff *skb, __be32 *info);
/* The same; a received packet's failure is also answered with a parameter problem. */
int ip_options_compile(struct net_namespace *net, struct ip_options *opt, struct sk_buff *skb);

/*
 * Compiles optlen bytes of user options (0 to 40) into a new record that
 * replaces *optp (the old one is freed): 0, -ENOMEM, -EFAULT or -EINVAL.
 * Length 0 installs an empty record.
 */
int ip_options_get(struct net_namespace *net, struct ip_options_record **optp, struct ukptr data, int optlen);
/* Writes opt's bytes after the packet's 20-byte header, filling in destination, addresses and time. */
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr, struct ipv4_route *rt);
/*
 * The options of a reply to skb, whose compiled options are sopt: into
 * dopt, which has room for 40 bytes. 0, or -EINVAL when they would overflow.
 */
int ip_options_echo(struct net_namespace *net, struct ip_options *dopt, struct sk_buff *skb,
		    const struct ip_options *sopt);
/* Stored options back in the form the user gave them. */
void ip_options_undo(struct ip_options *opt);
/* The first fragment's options reduced to what every later fragment carries. */
void ip_options_fragment(struct sk_buff *skb);
/* Record route, source route and timestamp of a forwarded packet updated; checksum redone if changed. */
void ip_forward_options(struct sk_buff *skb);
/* Source-route processing of a received packet on dev: 0 or -EINVAL. */
int ip_options_rcv_srr(struct sk_buff *skb, struct net_device *dev);

/* ---- The packet road: receive, delivery, forwarding and output ---- */

struct packet_type;
struct list_head;
struct sock;
struct flowi4;
struct net_protocol;

/* Header bits of frag_off (host order). */
#define IP_FRAG_CE 0x8000
#define IP_FRAG_DF 0x4000
#define IP_FRAG_MF 0x2000
#define IP_FRAG_OFFSET 0x1FFF

static inline bool ip_is_fragment(const struct ipv4_header *iph) { return (iph->frag_off & htons(0x3FFF)) != 0; }

/* Path-MTU discovery modes of a socket. */
enum {
	IP_PMTUDISC_DONT = 0,
	IP_PMTUDISC_WANT = 1,
	IP_PMTUDISC_DO = 2,
	IP_PMTUDISC_PROBE = 3,
	IP_PMTUDISC_INTERFACE = 4,
	IP_PMTUDISC_OMIT = 5,
};

/* Priority by TOS bits, indexed by (tos >> 1) & 0xF. */
extern const u8 ip_tos2prio[16];
static inline u8 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos >> 1) & 0x0F]; }

/* A raw socket that asked for router-alert packets; the namespace's list is read under RCU. */
struct ip_ra_chain {
	struct ip_ra_chain *next;
	struct sock *sk;
	/* Called when the socket leaves the chain. */
	void (*destructor)(struct sock *sk);
	struct callback_head rcu;
};

/* IP-level socket options, control messages and the error queue (net/ipv4/ip_sockopt.cpp). */
struct msghdr;
int ip_setsockopt(struct sock *sk, int level, int optname, struct ukptr optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
/* Parses a send's control messages into ipc: 0 or -EINVAL (or the socket level's error). */
int ip_cmsg_send(struct sock *sk, struct msghdr *msg, struct ipcm_params *ipc, bool allow_ipv6);
/* Puts sk on (on != 0) or takes it off the router-alert chain. */
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
/*
 * The receive control messages sk asked for, for skb: tlen is the
 * transport header's length, offset where the copied data started.
 */
void ip_cmsg_recv_offset(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, int tlen, int offset);
/* Records skb's arrival interface and specific destination for the packet-info message. */
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb, bool drop_dst);
/*
 * Where a queued packet keeps its packet info: over the arrival index and
 * the two source-route addresses of the IP block, which nothing reads
 * once the packet is queued to a socket; the option bytes' length after
 * them stays for the options messages.
 */
struct in_pktinfo;
static inline struct in_pktinfo *ip_skb_pktinfo(const struct sk_buff *skb) { return (struct in_pktinfo *)skb->cb; }
static_assert(offsetof(struct ip_skb_cb, opt) + offsetof(struct ip_options, optlen) >= 12);
/* Queues a copy of skb, an ICMP error for sk, pulled to payload. */
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
/* Queues a local error when sk receives errors. */
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info);
/* The first queued error into msg: bytes copied, or -EAGAIN when none is queued. */
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
/* The error queue read by the reader of the socket's family (IPv4 or IPv6); -EINVAL for others. */
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
/* The multicast router's options 200 to 212 (net/ipv4/ipmr.cpp): 0 or an error. */
int ip_mroute_setsockopt(struct sock *sk, int optname, struct ukptr optval, unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
void __ip_sock_set_tos(struct sock *sk, int val);
void ip_sock_set_tos(struct sock *sk, int val);
void ip_sock_set_freebind(struct sock *sk);
void ip_sock_set_recverr(struct sock *sk);
void ip_sock_set_pktinfo(struct sock *sk);
int ip_sock_set_mtu_discover(struct sock *sk, int val);

/* Receive (net/ipv4/ip_input.cpp). */
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
void ip_list_rcv(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev);
int ip_rcv_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip_local_deliver(struct sk_buff *skb);
void ip_protocol_deliver_rcu(struct net_namespace *net, struct sk_buff *skb, int protocol);
bool ip_call_ra_chain(struct sk_buff *skb);
/* ip_rcv and ip_list_rcv as the receive core's handler of type 0x0800. */
extern struct packet_type ip_packet_type;
/* The inbound IPsec policy check (direction 0 in, 2 forward): true to allow. */
bool ip_xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb);

/* Who a reassembly is for: local delivery, the router-alert chain. */
enum ip_defrag_users {
	IP_DEFRAG_LOCAL_DELIVER = 0,
	IP_DEFRAG_CALL_RA_CHAIN = 1,
};
/*
 * Feeds one fragment: 0 when skb is now the whole datagram, -EINPROGRESS
 * when it was queued, another negative error when it was dropped.
 */
int ip_defrag(struct net_namespace *net, struct sk_buff *skb, u32 user);

/* Forwarding (net/ipv4/ip_forward.cpp). */
int ip_forward(struct sk_buff *skb);
/* An ICMP host redirect about a forwarded packet, rate limited per sender (net/ipv4/route.cpp). */
void ip_rt_send_redirect(struct sk_buff *skb);

/* Output (net/ipv4/ip_output.cpp). */
int ip_local_out_hook(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip_local_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip_dst_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip_finish_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
unsigned int ip_skb_path_mtu(const struct sock *sk, const struct sk_buff *skb);
int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_record *opt, u8 tos);
/*
 * Cuts skb into fragments for its path and hands each to output; the
 * packet is always consumed: 0 or the first error (net/ipv4/ip_output.cpp).
 */
int ip_do_fragment(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
		   int (*output)(struct net_namespace *, struct sock *, struct sk_buff *));

/* Connected sockets: the header built on a transport segment, routed by the socket (net/ipv4/ip_output.cpp). */
struct flowi;
int __ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl, u8 tos);
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);

/*
 * Datagrams built from pieces (net/ipv4/ip_output.cpp). A copy function
 * takes (source, destination, offset into the source, length, offset of
 * the destination in the packet's data, packet): negative on failure.
 */
typedef int (*ip_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
struct inet_cork;
struct sk_buff_head;
struct page_fragment;
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
/* Appends to the socket's corked datagram, setting its cork up when none is queued; takes *rtp. */
int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
		   int transhdrlen, struct ipcm_params *ipc, struct ipv4_route **rtp, unsigned int flags);
int ip_append_queue(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork,
		    struct page_fragment *pfrag, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		    unsigned int flags);
/* The queued packets joined into one with its header, the cork released; null when none is queued. */
struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork);
/* A positive transmit result becomes 0 (congestion) or -ENOBUFS. */
int ip_send_skb(struct net_namespace *net, struct sk_buff *skb);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
/* One datagram on a private queue and cork: the packet, null for a probe, or an error pointer. */
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
			    int transhdrlen, struct ipcm_params *ipc, struct ipv4_route **rtp, struct inet_cork *cork,
			    unsigned int flags);
static inline struct sk_buff *ip_finish_skb(struct sock *sk, struct flowi4 *fl4)
{
	return __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}

/* What a reply from the namespace's control socket carries. */
struct ip_reply_arg {
	struct kvec iov[1];
	int flags;
	/* A partial sum of the data, folded into the header at csumoffset (in 16-bit words; -1: none). */
	__wsum csum;
	int csumoffset;
	int bound_dev_if;
	u8 tos;
	u32 uid;
};
/* ip_reply_arg flags: the source need not be a local address. */
#define IP_REPLY_ARG_NOSRCCHECK 1
void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt, __be32 daddr,
			   __be32 saddr, const struct ip_reply_arg *arg, unsigned int len, u64 transmit_time,
			   u32 txhash);

/* The fast path: members of a packet's fragment list sent as fragments as they are. */
struct ip_fraglist_iter {
	struct sk_buff *frag;
	struct ipv4_header *iph;
	int offset;
	unsigned int hlen;
};
void ip_fraglist_init(struct sk_buff *skb, struct ipv4_header *iph, unsigned int hlen, struct ip_fraglist_iter *iter);
void ip_fraglist_prepare(struct sk_buff *skb, struct ip_fraglist_iter *iter);

/* The copying path: fresh fragments of at most mtu data bytes each. */
struct ip_frag_state {
	bool DF;
	unsigned int hlen;
	unsigned int ll_rs;
	unsigned int mtu;
	unsigned int left;
	int offset;
	int ptr;
	__be16 not_last_frag;
};
void ip_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
		  struct ip_frag_state *state);
/* The next fragment, or ERR_PTR(-ENOMEM). */
struct sk_buff *ip_frag_next(struct sk_buff *skb, struct ip_frag_state *state);

/* Reassembly (net/ipv4/ip_reassembly.cpp): for callers that see whole frames, skb unchanged, the whole datagram, or null. */
struct sk_buff *ip_check_defrag(struct net_namespace *net, struct sk_buff *skb, u32 user);
/* The IPv4 queue family "ip4-frags" and the per-namespace queues and settings. */
void ipv4_frags_init(void);

/* Runs a netfilter point of IPv4 and, when the packet may go on, the continuation. */
int ip_nf_hook(unsigned int hook, struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
	       struct net_device *in, struct net_device *out,
	       int (*okfn)(struct net_namespace *, struct sock *, struct sk_buff *));

/* Early socket lookups of received segments and datagrams (net/ipv4/tcp.cpp, udp.cpp). */
int tcp_v4_early_demux(struct sk_buff *skb);
int udp_v4_early_demux(struct sk_buff *skb);

/* Raw sockets (net/ipv4/raw.cpp): whether one took a copy of the received packet. */
int raw_v4_input(struct net_namespace *net, struct sk_buff *skb, const struct ipv4_header *iph, int hash);
/* Gives skb to the raw socket sk: 0 or a drop. */
int raw_rcv(struct sock *sk, struct sk_buff *skb);

/* Link-layer room a device's frames need in front of the IPv4 header: whole 16-byte blocks plus one. */
#define LL_RESERVED_SPACE(dev) ((((dev)->link_header_len + (dev)->extra_headroom) & ~15u) + 16u)

/* The route MTU for a packet that is forwarded or not (net/ipv4/ip_output.cpp). */
unsigned int ip_dst_mtu_maybe_forward(const struct ipv4_route *rt, bool forwarding);

/* The IP-level settings of a socket the output road reads; with no full socket, the defaults. */
static inline int ip_sk_pmtudisc(const struct sock *sk)
{
	return sk && sk_fullsock(sk) ? (int)inet_sk(sk)->pmtudisc : (int)IP_PMTUDISC_WANT;
}
/* -1: the route's hop limit. */
static inline int ip_sk_ttl(const struct sock *sk)
{
	return sk && sk_fullsock(sk) ? inet_sk(sk)->uc_ttl : -1;
}
/* Packets with no full socket behind them loop back. */
static inline bool ip_sk_mc_loop(const struct sock *sk)
{
	return !sk || !sk_fullsock(sk) || inet_test_bit(INET_FLAGS_MC_LOOP, sk);
}
