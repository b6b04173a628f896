/*
 * IGMP and IPv4 multicast membership (net/ipv4/igmp.cpp): the message
 * formats, the groups joined on each device with their source filters,
 * the memberships of sockets, and the calls of the IPv4 device code,
 * the socket options and the receive paths.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/rcupdate.h>
#include <zelvo/byteorder.h>

struct in_device;
struct in_ifaddr;
struct net_namespace;
struct notifier_block;
struct pernet_operations;
struct sk_buff;
struct sock;
struct net_device;

/* ---- Messages ---- */

#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_HOST_MEMBERSHIP_REPORT 0x12
#define IGMP_PIM 0x14
#define IGMPV2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT 0x22

/* Group record types of version 3 reports. */
#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6

/* Filter modes. */
#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

struct igmphdr {
	u8 type;
	u8 code;
	__sum16 csum;
	__be32 group;
};
static_assert(sizeof(struct igmphdr) == 8);

struct igmpv3_query {
	u8 type;
	u8 code;
	__sum16 csum;
	__be32 group;
	/* Robustness (bits 0-2) and the suppress flag (bit 3). */
	u8 qrv_s;
	u8 qqic;
	__be16 nsrcs;
	__be32 srcs[];
};
static_assert(sizeof(struct igmpv3_query) == 12);
static inline u8 igmpv3_query_qrv(const struct igmpv3_query *q) { return q->qrv_s & 7; }

struct igmpv3_grec {
	u8 grec_type;
	u8 grec_auxwords;
	__be16 grec_nsrcs;
	__be32 grec_mca;
	__be32 grec_src[];
};
static_assert(sizeof(struct igmpv3_grec) == 8);

struct igmpv3_report {
	u8 type;
	u8 resv1;
	__sum16 csum;
	__be16 resv2;
	__be16 ngrec;
	struct igmpv3_grec grec[];
};
static_assert(sizeof(struct igmpv3_report) == 8);

/* The exponential form of version 3 response codes and query intervals. */
static inline unsigned long igmpv3_exp_decode(u8 v)
{
	if (v < 128)
		return v;
	return (unsigned long)((v & 0x0f) | 0x10) << (((v >> 4) & 7) + 3);
}

/* Well-known groups. */
#define IGMP_ALL_HOSTS htonl(0xE0000001u)
#define IGMP_ALL_ROUTER htonl(0xE0000002u)
#define IGMPV3_ALL_MCR htonl(0xE0000016u)
#define IGMP_LOCAL_GROUP htonl(0xE0000000u)
#define IGMP_LOCAL_GROUP_MASK htonl(0xFFFFFF00u)

/* ---- Groups on a device ---- */

struct ip_mc_source_rec {
	struct ip_mc_source_rec *next;
	unsigned long count[2];
	__be32 addr;
	u8 query_marked;
	u8 was_in;
	u8 change_left;
};

struct ip_mc_list {
	struct in_device *dev_in;
	__be32 group;
	int filter_mode;
	struct ip_mc_source_rec *sources;
	struct ip_mc_source_rec *pending_sources;
	unsigned long mode_count[2];
	struct ip_mc_list *next;
	struct ip_mc_list *hash_next;
	struct timer_list timer;
	int users;
	refcount_t refcnt;
	spinlock_t lock;
	u8 timer_running;
	u8 reporter;
	u8 unsolicited_left;
	u8 filter_loaded;
	u8 group_source_query;
	u8 change_left;
	struct callback_head rcu;
};

#define IP_MC_HASH_BITS 9
#define IP_MC_HASH_SIZE (1u << IP_MC_HASH_BITS)
/* The bucket of a group: the top 9 bits of its 32-bit value times the golden ratio. */
static inline u32 ip_mc_hash(__be32 group) { return ((u32)group * 0x61C88647u) >> (32 - IP_MC_HASH_BITS); }

/* ---- Socket memberships ---- */

struct ip_mreqn {
	__be32 imr_multiaddr;
	__be32 imr_address;
	int imr_ifindex;
};
static_assert(sizeof(struct ip_mreqn) == 12);

struct ip_mreq_source {
	__be32 imr_multiaddr;
	__be32 imr_interface;
	__be32 imr_sourceaddr;
};
static_assert(sizeof(struct ip_mreq_source) == 12);

struct ip_msfilter {
	__be32 imsf_multiaddr;
	__be32 imsf_interface;
	u32 imsf_fmode;
	u32 imsf_numsrc;
	__be32 imsf_slist[];
};
static_assert(sizeof(struct ip_msfilter) == 16);
#define IP_MSFILTER_SIZE(n) (16u + 4u * (n))

/* A 128-byte socket address, as protocol-independent filters carry them. */
struct mc_sockaddr_storage {
	u16 ss_family;
	u8 ss_data[126];
};
static_assert(sizeof(struct mc_sockaddr_storage) == 128);

struct group_filter {
	u32 gf_interface;
	struct mc_sockaddr_storage gf_group;
	u32 gf_fmode;
	u32 gf_numsrc;
	struct mc_sockaddr_storage gf_slist[];
};
static_assert(sizeof(struct group_filter) == 140 && __builtin_offsetof(struct group_filter, gf_fmode) == 132);

struct ip_mc_sock_filter {
	u32 capacity;
	u32 count;
	struct callback_head rcu;
	__be32 addrs[];
};
static_assert(sizeof(struct ip_mc_sock_filter) == 16);
#define IP_SFLSIZE(capacity) (16u + 4u * (capacity))

struct ip_mc_sock_membership {
	struct ip_mc_sock_membership *next;
	struct ip_mreqn multi;
	int filter_mode;
	struct ip_mc_sock_filter *filter;
	struct callback_head rcu;
};
static_assert(sizeof(struct ip_mc_sock_membership) == 32);

/* ---- The IPv4 device code's calls (RTNL held) ---- */

void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
/* Joins (or leaves) the group of a multicast address through the namespace's auto-join socket. */
int ip_mc_autojoin_config(struct net_namespace *net, bool join, const struct in_ifaddr *ifa);

/* Per-namespace set-up and device events, registered by the IP layer's start-up. */
int igmp_pernet_init(struct net_namespace *net);
void igmp_pernet_exit(struct net_namespace *net);
int igmp_dev_event(struct notifier_block *nb, unsigned long event, void *ptr);
extern struct pernet_operations igmp_net_ops;
extern struct notifier_block igmp_notifier;

/* ---- Groups on a device ---- */

void __ip_mc_inc_group(struct in_device *in_dev, __be32 addr, gfp_t gfp);
void ip_mc_inc_group(struct in_device *in_dev, __be32 addr);
void __ip_mc_dec_group(struct in_device *in_dev, __be32 addr, gfp_t gfp);
static inline void ip_mc_dec_group(struct in_device *in_dev, __be32 addr);
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);
/* One filter of a mode more or less on a device group (delta: the sources only): 0 or an error. */
int ip_mc_add_sources(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta);
int ip_mc_del_sources(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta);

/* ---- Protocol ---- */

int igmp_receive(struct sk_buff *skb);
int ip_mc_check_igmp(struct sk_buff *skb);
void igmp_group_timer_stop(struct ip_mc_list *im);
void igmp_schedule_change_report(struct in_device *in_dev);
void igmpv3_take_pending_record(struct in_device *in_dev, struct ip_mc_list *im);
void igmpv3_drop_pending_records(struct in_device *in_dev);
int igmp_send_message(struct in_device *in_dev, struct ip_mc_list *pmc, int type);

/* ---- Sockets ---- */

/* The memberships a socket holds: the head of its list, kept with the socket's IPv4 state. */
struct ip_mc_sock_membership **ip_mc_sock_list(struct sock *sk);
/* Whether the socket receives multicast of groups it did not join. */
bool ip_mc_sock_all(const struct sock *sk);

int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_join_group_ssm(struct sock *sk, struct ip_mreqn *imr, unsigned int mode);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, void __user *optval, int __user *optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, void __user *optval, int ss_offset);
int ip_mc_sf_allow(const struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif);
void ip_mc_drop_socket(struct sock *sk);

static inline void ip_mc_dec_group(struct in_device *in_dev, __be32 addr) { __ip_mc_dec_group(in_dev, addr, 0xcc0); }
