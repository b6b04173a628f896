/*
 * MLD messages as snooping sees them (net/ipv6/mcast_snoop.cpp): the
 * message check and the length helpers that go with it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/skbuff.h>
#include <net/ipv6.h>

/* ICMPv6 types of MLD. */
#define ICMPV6_MGM_QUERY 130
#define ICMPV6_MGM_REPORT 131
#define ICMPV6_MGM_REDUCTION 132
#define ICMPV6_MLD2_REPORT 143
#define ICMPV6_MRDISC_ADV 151

/*
 * 0 for a valid MLD message (transport header set to it); -EINVAL broken;
 * -ENOMSG not ICMPv6 behind a hop-by-hop header; -ENODATA ICMPv6 but no
 * MLD message. The packet stays the caller's.
 */
int ipv6_mc_check_mld(struct sk_buff *skb);

/* Bytes from the transport header to the declared end of the IPv6 packet. */
static inline unsigned int ipv6_transport_len(const struct sk_buff *skb)
{
	return (unsigned int)(skb_network_offset(skb) + IPV6_HDR_LEN + ntohs(ipv6_hdr(skb)->payload_len) -
			      skb_transport_offset(skb));
}

/* Whether len bytes lie inside the declared packet and can be made linear. */
static inline bool ipv6_mc_may_pull(struct sk_buff *skb, unsigned int len)
{
	if ((unsigned int)skb_transport_offset(skb) + ipv6_transport_len(skb) < len)
		return false;
	return skb_may_pull(skb, len);
}

/* ---- Multicast listener state and messages of this host (net/ipv6/mcast.cpp) ---- */

#include <zelvo/igmp.h>
#include <net/flow.h>

struct inet6_dev;
struct net_device;
struct notifier_block;
struct dst_entry;
struct sock;

/* The 24-byte message of the first protocol version, also the head of every query. */
struct mld_v1_msg {
	u8 type;
	u8 code;
	__sum16 csum;
	__be16 maxdelay;
	__be16 reserved;
	struct in6_addr group;
};
static_assert(sizeof(struct mld_v1_msg) == 24);

/* A second-version query: byte 24 holds the suppress flag (0x08) and the robustness variable (low 3 bits). */
struct mld_v2_query {
	u8 type;
	u8 code;
	__sum16 csum;
	__be16 mrc;
	__be16 reserved;
	struct in6_addr group;
	u8 flags_qrv;
	u8 qqic;
	__be16 nsrcs;
	struct in6_addr srcs[];
};
static_assert(sizeof(struct mld_v2_query) == 28 && offsetof(struct mld_v2_query, flags_qrv) == 24);

struct mld_v2_report {
	u8 type;
	u8 reserved1;
	__sum16 csum;
	__be16 reserved2;
	__be16 nrecords;
};
static_assert(sizeof(struct mld_v2_report) == 8);

struct mld_v2_record {
	u8 type;
	u8 auxlen;
	__be16 nsrcs;
	struct in6_addr group;
	struct in6_addr srcs[];
};
static_assert(sizeof(struct mld_v2_record) == 20);

/* Group record types. */
#define MLD_REC_MODE_INCLUDE 1
#define MLD_REC_MODE_EXCLUDE 2
#define MLD_REC_TO_INCLUDE 3
#define MLD_REC_TO_EXCLUDE 4
#define MLD_REC_ALLOW 5
#define MLD_REC_BLOCK 6

/* Defaults of the querier state: jiffies, at 100 per second. */
#define MLD_QRV_DEFAULT 2
#define MLD_QI_DEFAULT 12500UL
#define MLD_QRI_DEFAULT 1000UL
/* Received buffers waiting per device and direction, and taken per work run. */
#define MLD_MAX_QUEUE 32
#define MLD_MAX_SKBS 8

/* One membership of a socket. */
struct ipv6_mc_sockfilter;
struct ipv6_mc_sockgroup {
	struct in6_addr addr;
	int ifindex;
	unsigned int sfmode;
	struct ipv6_mc_sockgroup *next;
	struct ipv6_mc_sockfilter *sflist;
	struct callback_head rcu;
};
static_assert(sizeof(struct ipv6_mc_sockgroup) == 40);

/* A socket's source list for one membership: 16 + 16 x max bytes. */
struct ipv6_mc_sockfilter {
	unsigned int max;
	unsigned int count;
	struct callback_head rcu;
	struct in6_addr addrs[];
};
static_assert(sizeof(struct ipv6_mc_sockfilter) == 16);
#define IP6_SFLSIZE(max) (sizeof(struct ipv6_mc_sockfilter) + (max) * sizeof(struct in6_addr))

/* One source of a socket filter option: interface, group and source as socket addresses. */
struct group_source_req {
	u32 gsr_interface;
	struct mc_sockaddr_storage gsr_group;
	struct mc_sockaddr_storage gsr_source;
};
static_assert(sizeof(struct group_source_req) == 260);

/* Namespace-independent settings (net/ipv6/sysctl_net_ipv6.cpp). */
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;

/* Device groups. */
int __ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr, unsigned int mode);
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr);
int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta);
void ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		    const struct in6_addr *psfsrc, int delta);

/* Socket memberships. */
int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_mc_join_mode(struct sock *sk, int ifindex, const struct in6_addr *addr, unsigned int mode);
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr);
int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf, struct mc_sockaddr_storage *list);
int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, void __user *optval, int ss_offset);
void ipv6_sock_mc_close(struct sock *sk);
void __ipv6_sock_mc_close(struct sock *sk);
bool inet6_mc_check(const struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr);

/* The protocol engine. */
void ipv6_mc_dad_complete(struct inet6_dev *idev);
/* Received queries (type 130) and reports (type 131): both take the buffer. */
int igmp6_event_query(struct sk_buff *skb);
int igmp6_event_report(struct sk_buff *skb);
int ipv6_mc_netdev_event(struct notifier_block *self, unsigned long event, void *ptr);

/* Start-up and clean-up. */
int igmp6_net_init(struct net_namespace *net);
void igmp6_net_exit(struct net_namespace *net);
void igmp6_cleanup(void);
void igmp6_late_cleanup(void);
/* The "mld" workqueue, while MLD is set up. */
extern struct workqueue_struct *mld_wq;
