/*
 * ICMPv6 (net/ipv6/icmp.cpp): the message header, errors about received
 * or forwarded packets with their two rate limits, reception with echo
 * answers and error notification, and the conversion of errors into
 * socket error numbers.
 */
#pragma once

#include <net/ipv6.h>
#include <net/flow.h>

struct flowi6;
struct ctl_table;

/* The 8-byte header; the last word's meaning depends on the type. */
struct icmp6hdr {
	u8 icmp6_type;
	u8 icmp6_code;
	__sum16 icmp6_cksum;
	union {
		__be32 un_data32[1];
		__be16 un_data16[2];
		u8 un_data8[4];
	} icmp6_dataun;
};
static_assert(sizeof(struct icmp6hdr) == 8);
#define icmp6_data32 icmp6_dataun.un_data32[0]
#define icmp6_pointer icmp6_dataun.un_data32[0]
#define icmp6_mtu icmp6_dataun.un_data32[0]
#define icmp6_identifier icmp6_dataun.un_data16[0]
#define icmp6_sequence icmp6_dataun.un_data16[1]

static inline struct icmp6hdr *icmp6_hdr(const struct sk_buff *skb)
{
	return (struct icmp6hdr *)skb_transport_header(skb);
}

/* Types with bit 0x80 clear are errors. */
#define ICMPV6_INFOMSG_MASK 0x80
#define ICMPV6_PKT_TOOBIG 2
#define ICMPV6_ECHO_REQUEST 128
#define ICMPV6_ECHO_REPLY 129
#define ICMPV6_MGM_QUERY 130
#define ICMPV6_MGM_REPORT 131
#define ICMPV6_MGM_REDUCTION 132
#define NDISC_ROUTER_SOLICITATION 133
#define NDISC_REDIRECT 137
#define ICMPV6_EXT_ECHO_REQUEST 160
#define ICMPV6_EXT_ECHO_REPLY 161
/* Destination unreachable codes beyond those of ipv6.h. */
#define ICMPV6_NOT_NEIGHBOUR 2
#define ICMPV6_PORT_UNREACH 4
#define ICMPV6_REJECT_ROUTE 6

/* The offending packet quoted into a message: from offset on, for a message of type. */
struct icmpv6_msg {
	struct sk_buff *skb;
	int offset;
	u8 type;
};
static_assert(sizeof(struct icmpv6_msg) == 12);

/* The default "ratemask": every error type (0 to 127) but packet too big, which path-MTU discovery needs. */
struct icmpv6_ratemask_words {
	unsigned long w[256 / (8 * sizeof(unsigned long))];
};
constexpr icmpv6_ratemask_words icmpv6_ratemask_default_make()
{
	icmpv6_ratemask_words m{};
	for (unsigned int t = 0; t < 128; t++)
		if (t != ICMPV6_PKT_TOOBIG)
			m.w[t / (8 * sizeof(unsigned long))] |= 1UL << (t % (8 * sizeof(unsigned long)));
	return m;
}
inline constexpr icmpv6_ratemask_words icmpv6_ratemask_default = icmpv6_ratemask_default_make();
static_assert(sizeof(unsigned long) != 4 ||
	      (icmpv6_ratemask_default.w[0] == 0xfffffffbUL && icmpv6_ratemask_default.w[3] == 0xffffffffUL &&
	       icmpv6_ratemask_default.w[4] == 0));

/* At most this much of the offending packet fits a 1280-byte message. */
#define ICMPV6_MAX_QUOTE (1280 - 40 - 8)

/* The flow key of a message neighbour discovery and MLD send. */
void icmpv6_flow_init(const struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif);
/* The ICMPv6 type and code a flow carries, where the ports are otherwise. */
#define fl6_icmp_type(fl6) (((u8 *)&(fl6)->dport)[0])
#define fl6_icmp_code(fl6) (((u8 *)&(fl6)->dport)[1])

bool icmpv6_global_allow(struct net_namespace *net, int type, bool *apply_ratelimit);
bool icmpv6_xrlim_allow(struct sock *sk, u8 type, struct flowi6 *fl6, bool apply_ratelimit);
struct dst_entry *icmpv6_route_lookup(struct net_namespace *net, struct sk_buff *skb, struct sock *sk,
				      struct flowi6 *fl6);
int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len);
/* An ICMPv4 error about a tunnelled IPv6 packet turned into ICMPv6 for the inner sender: 0 sent, 1 not. */
int ip6_err_gen_icmpv6_unreach(struct sk_buff *skb, int nhs, int type, unsigned int data_len);

int icmpv6_rcv(struct sk_buff *skb);
int icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
enum skb_drop_reason icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info);
enum skb_drop_reason icmpv6_echo_reply(struct sk_buff *skb);
/* The socket error of a received error in *err; true when it ends the connection. */
int icmpv6_err_convert(u8 type, u8 code, int *err);
bool xfrm6_policy_check_reverse(struct sk_buff *skb, int reverse);

/* The net/ipv6/icmp settings: a copy pointed at net's fields, or null; 7 entries with the terminator. */
struct ctl_table *ipv6_icmp_sysctl_init(struct net_namespace *net);
size_t ipv6_icmp_sysctl_table_size(void);

/* The processor's control socket (for tests and the message senders of neighbour discovery and MLD). */
struct sock *icmpv6_ctl_sock(void);

/* MLD's handlers of received queries and reports (net/ipv6/mcast.cpp): they consume the buffer. */
int igmp6_event_query(struct sk_buff *skb);
int igmp6_event_report(struct sk_buff *skb);
/* Neighbour discovery (net/ipv6/ndisc.cpp). */
enum skb_drop_reason ndisc_rcv(struct sk_buff *skb);
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target);

/* The inet-peer record of an IPv6 address. */
#include <net/inetpeer.h>
static inline struct inet_peer *inet_getpeer_v6(struct inet_peer_base *base, const struct in6_addr *v6daddr)
{
	struct inetpeer_addr daddr = {};

	daddr.a6 = *v6daddr;
	daddr.family = AF_INET6;
	return inet_getpeer(base, &daddr);
}
