/*
 * IPsec transforms (net/xfrm/): the security association record and the
 * security path a received packet carries as its socket-buffer
 * extension. The records hold, in their order, the fields the buffer code
 * uses so far; the transform framework grows them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/skbuff.h>
#include <zelvo/ukptr.h>
#include <zelvo/list.h>
#include <zelvo/timer.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rbtree.h>
#include <zelvo/rhashtable.h>
#include <zelvo/seqlock.h>
#include <zelvo/hrtimer.h>
#include <zelvo/spinlock.h>
#include <zelvo/bug.h>
#include <uapi/in6.h>
#include <net/net_namespace.h>
#include <net/flow.h>

/* ---- Shared records: addresses and ports stay in network order ---- */

/* An IPv4 address in the first word, an IPv6 one in all four. */
union xfrm_address {
	__be32 a4;
	__be32 a6[4];
	struct in6_addr in6;
};
static_assert(sizeof(union xfrm_address) == 16);

/* The traffic a policy or SA covers. */
struct xfrm_selector {
	union xfrm_address daddr;
	union xfrm_address saddr;
	__be16 dport;
	__be16 dport_mask;
	__be16 sport;
	__be16 sport_mask;
	u16 family;
	u8 prefixlen_d;
	u8 prefixlen_s;
	u8 proto;
	int ifindex;
	u32 user;
};
static_assert(sizeof(struct xfrm_selector) == 56 && offsetof(struct xfrm_selector, family) == 40 &&
	      offsetof(struct xfrm_selector, ifindex) == 48);

/* A packet mark p matches when (p & m) == v. */
struct xfrm_mark {
	u32 v;
	u32 m;
};

struct xfrm_id {
	union xfrm_address daddr;
	__be32 spi;
	u8 proto;
};
static_assert(sizeof(struct xfrm_id) == 24);

/* Zero means no limit. */
struct xfrm_lifetime_cfg {
	alignas(8) u64 soft_byte_limit;
	alignas(8) u64 hard_byte_limit;
	alignas(8) u64 soft_packet_limit;
	alignas(8) u64 hard_packet_limit;
	alignas(8) u64 soft_add_expires_seconds;
	alignas(8) u64 hard_add_expires_seconds;
	alignas(8) u64 soft_use_expires_seconds;
	alignas(8) u64 hard_use_expires_seconds;
};
static_assert(sizeof(struct xfrm_lifetime_cfg) == 64);

struct xfrm_lifetime_cur {
	alignas(8) u64 bytes;
	alignas(8) u64 packets;
	alignas(8) u64 add_time;
	alignas(8) u64 use_time;
};
static_assert(sizeof(struct xfrm_lifetime_cur) == 32);

/* Template modes. */
#define XFRM_MODE_TRANSPORT 0
#define XFRM_MODE_TUNNEL 1
#define XFRM_MODE_ROUTEOPTIMIZATION 2
#define XFRM_MODE_IN_TRIGGER 3
#define XFRM_MODE_BEET 4
#define XFRM_MODE_MAX 5

/* One required transformation of a policy. */
struct xfrm_tmpl {
	struct xfrm_id id;
	union xfrm_address saddr;
	u16 encap_family;
	u32 reqid;
	u8 mode;
	u8 share;
	u8 optional;
	u8 allalgs;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
};
static_assert(sizeof(struct xfrm_tmpl) == 64 && offsetof(struct xfrm_tmpl, reqid) == 44 &&
	      offsetof(struct xfrm_tmpl, calgos) == 60);

/* Transforms applied to one packet at most. */
#define XFRM_MAX_DEPTH 6

/* Policy directions; socket policies use 3 + the direction. */
#define XFRM_POLICY_IN 0
#define XFRM_POLICY_OUT 1
#define XFRM_POLICY_FWD 2
#define XFRM_POLICY_MAX 3
#define XFRM_POLICY_TYPE_MAIN 0
#define XFRM_POLICY_TYPE_SUB 1
#define XFRM_POLICY_TYPE_ANY 255
#define XFRM_POLICY_ALLOW 0
#define XFRM_POLICY_BLOCK 1
/* The policy serves lookups made for ICMP errors. */
#define XFRM_POLICY_ICMP 2
/* Default policy values: every value but block lets traffic pass. */
#define XFRM_USERPOLICY_BLOCK 1
#define XFRM_USERPOLICY_ACCEPT 2
/* The largest exact or index table. */
#define XFRM_POLICY_HASH_MAX (1024 * 1024)

/* Offload record shared by SAs and policies; nothing is offloaded here. */
#define XFRM_DEV_OFFLOAD_PACKET 2
struct xfrm_dev_offload {
	struct net_device *dev;
	struct net_device *real_dev;
	unsigned long offload_handle;
	/* From the top: direction (2 bits), offload type (2), flags (2). */
	u8 bits;
};
static inline unsigned int xfrm_dev_offload_type(const struct xfrm_dev_offload *d) { return (d->bits >> 4) & 3; }

/* Packets waiting for SAs. */
struct xfrm_policy_queue {
	/* Walked as a buffer list, whose records are 8-aligned. */
	alignas(8) struct sk_buff_head hold_queue;
	struct timer_list hold_timer;
	unsigned long timeout;
};

/* The link in the list of all policies; walk entries carry dead = 1. */
struct xfrm_policy_walk_entry {
	struct list_head all;
	u8 dead;
};

struct xfrm_policy {
	struct net_namespace *net;
	struct hlist_node bydst;
	struct hlist_node byidx;
	refcount_t refcnt;
	u32 pos;
	struct timer_list timer;
	atomic_t genid;
	u32 priority;
	u32 index;
	u32 if_id;
	struct xfrm_mark mark;
	struct xfrm_selector selector;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_lifetime_cur curlft;
	struct xfrm_policy_walk_entry walk;
	struct xfrm_policy_queue holdq;
	bool reinsert;
	u8 type;
	u8 action;
	u8 flags;
	u8 xfrm_nr;
	u16 family;
	struct xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
	struct hlist_node inexact_link;
	struct rcu_head rcu;
	struct xfrm_dev_offload offload;
};

static inline bool xfrm_policy_is_packet_offload(const struct xfrm_policy *pol)
{
	return xfrm_dev_offload_type(&pol->offload) == XFRM_DEV_OFFLOAD_PACKET;
}
static inline int xfrm_policy_id2dir(u32 index) { return index & 7; }

/* A resumable walk over the list of all policies. */
struct xfrm_policy_walk {
	struct xfrm_policy_walk_entry walk;
	u8 type;
	u32 seq;
};

/* Summary of a namespace's policy database. */
struct xfrm_spd_info {
	u32 main_count[3];
	u32 sock_count[3];
	u32 index_mask;
	u32 hash_max;
};

/* ---- Inexact bins ---- */

struct xfrm_policy_bin_key {
	struct net_namespace *net;
	u32 if_id;
	u16 family;
	u8 dir;
	u8 type;
};
static_assert(sizeof(struct xfrm_policy_bin_key) == 12);

struct xfrm_policy_bin {
	struct xfrm_policy_bin_key key;
	struct rhash_head hash_link;
	/* Both addresses wildcard. */
	struct hlist_head any;
	/* Odd while a tree changes. */
	seqcount_t seq;
	/* Keyed by destination prefix; nodes hold source subtrees. */
	struct rb_root dst_tree;
	/* Wildcard destination, fixed source. */
	struct rb_root src_tree;
	struct list_head net_link;
	struct rcu_head rcu;
};

struct xfrm_policy_node {
	struct rb_node node;
	union {
		union xfrm_address addr;
		struct rcu_head rcu;
	};
	u8 prefixlen;
	struct rb_root subtree;
	struct hlist_head policies;
};

enum {
	XFRM_CAND_BOTH,
	XFRM_CAND_SRC,
	XFRM_CAND_DST,
	XFRM_CAND_ANY,
	XFRM_CAND_COUNT,
};
struct xfrm_policy_candidates {
	struct hlist_head *lists[XFRM_CAND_COUNT];
};


/* ---- Per-family policy operations ---- */

struct dst_entry;
struct dst_ops;
struct net_device;

/* Where a route lookup towards an SA endpoint goes. */
struct xfrm_dst_lookup_params {
	struct net_namespace *net;
	int tos;
	int oif;
	const union xfrm_address *saddr;
	const union xfrm_address *daddr;
	u32 mark;
	u8 ipproto;
	struct {
		__be16 dport;
		__be16 sport;
	} uli;
};

struct xfrm_dst;
struct xfrm_policy_afinfo {
	struct dst_ops *dst_ops;
	struct dst_entry *(*dst_lookup)(const struct xfrm_dst_lookup_params *params);
	int (*get_saddr)(union xfrm_address *saddr, const struct xfrm_dst_lookup_params *params);
	int (*fill_dst)(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl);
	struct dst_entry *(*make_blackhole)(struct net_namespace *net, struct dst_entry *dst_orig);
};

int xfrm_policy_register_afinfo(const struct xfrm_policy_afinfo *afinfo, int family);
void xfrm_policy_unregister_afinfo(const struct xfrm_policy_afinfo *afinfo);
struct dst_entry *__xfrm_dst_lookup(int family, const struct xfrm_dst_lookup_params *params);
/* The family's operations under RCU (null when none); the caller holds the read lock. */
const struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned short family);

/* A virtual IPsec interface driver's hook: true when the packet is its own. */
struct xfrm_if_decode_session_result {
	struct net_namespace *net;
	u32 if_id;
};
struct xfrm_if_cb {
	bool (*decode_session)(struct sk_buff *skb, unsigned short family, struct xfrm_if_decode_session_result *res);
};
void xfrm_if_register_cb(const struct xfrm_if_cb *ifcb);
void xfrm_if_unregister_cb(void);

/* ---- The policy database ---- */

struct xfrm_policy *xfrm_policy_alloc(struct net_namespace *net, gfp_t gfp);
void xfrm_policy_destroy(struct xfrm_policy *policy);
static inline void xfrm_pol_hold(struct xfrm_policy *policy) { refcount_inc(&policy->refcnt); }
static inline void xfrm_pol_put(struct xfrm_policy *policy)
{
	if (refcount_dec_and_test(&policy->refcnt))
		xfrm_policy_destroy(policy);
}
[[nodiscard]] int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl);
struct xfrm_policy *xfrm_policy_bysel_ctx(struct net_namespace *net, const struct xfrm_mark *mark, u32 if_id, u8 type,
					  int dir, const struct xfrm_selector *sel, const void *ctx, int delete_,
					  int *err);
struct xfrm_policy *xfrm_policy_byid(struct net_namespace *net, const struct xfrm_mark *mark, u32 if_id, u8 type,
				     int dir, u32 id, int delete_, int *err);
int xfrm_policy_flush(struct net_namespace *net, u8 type, bool task_valid);
int xfrm_dev_policy_flush(struct net_namespace *net, struct net_device *dev, bool task_valid);
void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type);
int xfrm_policy_walk(struct net_namespace *net, struct xfrm_policy_walk *walk,
		     int (*func)(struct xfrm_policy *, int, int, void *), void *data);
void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net_namespace *net);
void xfrm_spd_getinfo(struct net_namespace *net, struct xfrm_spd_info *info);
void xfrm_policy_hash_rebuild(struct net_namespace *net);
void xfrm_policy_link(struct xfrm_policy *pol, int dir);
/* The policy when it was still linked, else null. */
struct xfrm_policy *xfrm_policy_unlink(struct xfrm_policy *pol, int dir);
void xfrm_policy_kill(struct xfrm_policy *policy);
void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *new_);
u32 xfrm_policy_gen_index(struct net_namespace *net, int dir, u32 index);
/* The exact chain for a selector, or null for an inexact one; the caller holds the policy lock. */
struct hlist_head *xfrm_policy_hash_bysel(struct net_namespace *net, const struct xfrm_selector *sel,
					  unsigned short family, int dir);

/* The best main-type policy for a flow, with a reference, or null; lock-free. */
struct xfrm_policy *xfrm_policy_lookup(struct net_namespace *net, const struct flowi *fl, u16 family, u8 dir,
				       u32 if_id);
bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family);

/* Inexact side (net/xfrm/xfrm_policy_inexact.cpp); the policy lock is held unless said otherwise. */
struct xfrm_policy *xfrm_policy_inexact_insert(struct xfrm_policy *policy, u8 dir, int excl);
struct xfrm_policy_bin *xfrm_policy_bin_lookup(struct net_namespace *net, u8 type, u16 family, u8 dir, u32 if_id);
bool xfrm_policy_find_candidates(struct xfrm_policy_candidates *cand, struct xfrm_policy_bin *bin,
				 const union xfrm_address *saddr, const union xfrm_address *daddr);
void xfrm_policy_bin_prune(struct xfrm_policy_bin *bin, bool net_exit);
void xfrm_policy_bins_flush(struct net_namespace *net);
void xfrm_policy_bins_prune_net(struct net_namespace *net, bool net_exit);
/* Takes the lock itself. */
void xfrm_policy_bin_prune_locked(struct xfrm_policy_bin *bin);
int xfrm_policy_bins_init(void);
void xfrm_policy_rebuild_work(struct work_struct *work);
/* Serialises the exact tables' resize with the threshold rebuild. */
extern struct mutex xfrm_policy_table_mutex;
/* Where a new policy goes in a chain: see the chain rule; replaced gets an identical policy. */
struct xfrm_policy *xfrm_policy_chain_insert(struct hlist_head *chain, struct xfrm_policy *policy, bool excl);
bool xfrm_policy_same(const struct xfrm_policy *a, const struct xfrm_policy *b);
/* A flow's addresses as selector addresses. */
void xfrm_flow_addrs(const struct flowi *fl, u16 family, union xfrm_address *saddr, union xfrm_address *daddr);
/* The lookup's test of one policy against a flow. */
bool xfrm_policy_match_flow(const struct xfrm_policy *pol, const struct flowi *fl, u16 family, u32 if_id);

/* Hash tables for the policy and SA databases (zeroed); kvmalloc'd above one page. */
struct hlist_head *xfrm_hash_table_alloc(unsigned int size);
void xfrm_hash_table_free(struct hlist_head *n, unsigned int size);

/* ---- Key managers ---- */

struct xfrm_state;
/* An event handed to key managers. */
struct km_event {
	u32 data;
	u32 seq;
	u32 portid;
	u32 event;
	struct net_namespace *net;
};
#define XFRM_MSG_EXPIRE 24
#define XFRM_MSG_POLEXPIRE 27

struct xfrm_mgr {
	struct list_head list;
	int (*notify)(struct xfrm_state *x, const struct km_event *c);
	int (*acquire)(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *xp);
	struct xfrm_policy *(*compile_policy)(struct sock *sk, int opt, u8 *data, int len, int *dir);
	int (*new_mapping)(struct xfrm_state *x, union xfrm_address *ipaddr, __be16 sport);
	int (*notify_policy)(struct xfrm_policy *x, int dir, const struct km_event *c);
	int (*report)(struct net_namespace *net, u8 proto, struct xfrm_selector *sel, union xfrm_address *addr);
	/* Not called in this system. */
	void *reserved;
	bool (*is_alive)(const struct km_event *c);
};

void xfrm_register_km(struct xfrm_mgr *km);
void xfrm_unregister_km(struct xfrm_mgr *km);
void km_state_notify(struct xfrm_state *x, const struct km_event *c);
void km_state_expired(struct xfrm_state *x, int hard, u32 portid);
void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c);
void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid);
int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol);
int km_report(struct net_namespace *net, u8 proto, struct xfrm_selector *sel, union xfrm_address *addr);
int km_new_mapping(struct xfrm_state *x, union xfrm_address *ipaddr, __be16 sport);
bool km_any_alive(const struct km_event *c);

/* ---- Settings and start-up ---- */
int xfrm_sysctl_init(struct net_namespace *net);
void xfrm_sysctl_fini(struct net_namespace *net);
void xfrm_init(void);
int xfrm_state_net_init(struct net_namespace *net);
void xfrm_state_net_exit(struct net_namespace *net);

/* ---- Security associations ---- */

/* SA states. */
enum {
	XFRM_STATE_VOID,
	XFRM_STATE_ACQ,
	XFRM_STATE_VALID,
	XFRM_STATE_ERROR,
	XFRM_STATE_EXPIRED,
	XFRM_STATE_DEAD,
};
/* No byte or packet limit. */
#define XFRM_INF (~(u64)0)
/* props.flags: no path-MTU discovery; never chosen for output. */
#define XFRM_STATE_NOECN 1
#define XFRM_STATE_DECAP_DSCP 2
#define XFRM_STATE_NOPMTUDISC 4
#define XFRM_STATE_WILDRECV 8
/* props.flags: ICMP errors about the packets it protects may come in outside the policies. */
#define XFRM_STATE_ICMP 16
#define XFRM_STATE_ESN 128
/* props.extra_flags: outer DSCP zero; output sequence numbers may wrap to 0. */
#define XFRM_SA_XFLAG_DONT_ENCAP_DSCP 1
#define XFRM_SA_XFLAG_OSEQ_MAY_WRAP 2
/* xfrm_type flags: the type's headers carry sequence numbers. */
#define XFRM_TYPE_REPLAY_PROT 2
/* internal_flags: replay notification deferred; soft add-expiry armed. */
#define XFRM_TIME_DEFER 1
#define XFRM_SOFT_EXPIRE 2
/* A protocol filter for any of AH, ESP and IPCOMP. */
#define IPSEC_PROTO_ANY 255
#define XFRM_STATE_HASH_MAX (1024 * 1024)

/* The key-manager entry of an SA, and a walk cursor (state dead) in the list of all SAs. */
struct xfrm_address_filter;
struct xfrm_state_walk {
	struct list_head all;
	u8 state;
	u8 dying;
	u8 proto;
	u32 seq;
	struct xfrm_address_filter *filter;
};

/* Restricts a walk: family 2 or 10 (others: any), prefixes of source and destination. */
struct xfrm_address_filter {
	union xfrm_address saddr;
	union xfrm_address daddr;
	u16 family;
	u8 splen;
	u8 dplen;
};

struct xfrm_sadinfo {
	u32 bucket_count;
	u32 bucket_max;
	u32 sa_count;
};
static_assert(sizeof(struct xfrm_sadinfo) == 12);

/* UDP encapsulation of an SA; copied whole. */
struct xfrm_encap_tmpl {
	u16 encap_type;
	__be16 encap_sport;
	__be16 encap_dport;
	union xfrm_address encap_oa;
};

/* Algorithm descriptions: owned by the SA, laid out by the transform type. */
struct xfrm_algo_desc;

/* The legacy replay window; the bitmap and ESN windows are variable records. */
struct xfrm_replay_state {
	u32 oseq;
	u32 seq;
	u32 bitmap;
};
/*
 * The bitmap and extended-sequence windows: bmp_len words of ring bits
 * follow the header; copies and comparisons cover exactly
 * xfrm_replay_state_esn_len bytes.
 */
struct xfrm_replay_state_esn {
	u32 bmp_len;
	u32 oseq;
	u32 seq;
	u32 oseq_hi;
	u32 seq_hi;
	u32 replay_window;
	u32 bmp[];
};
static_assert(sizeof(struct xfrm_replay_state_esn) == 24);
static inline unsigned int xfrm_replay_state_esn_len(const struct xfrm_replay_state_esn *esn)
{
	return (unsigned int)sizeof(*esn) + esn->bmp_len * (unsigned int)sizeof(u32);
}

/* replay_mode values. */
enum xfrm_replay_mode {
	XFRM_REPLAY_MODE_LEGACY,
	XFRM_REPLAY_MODE_BMP,
	XFRM_REPLAY_MODE_ESN,
};
/* Replay notification reasons, carried in km_event.data of a new-event message. */
#define XFRM_REPLAY_UPDATE 16
#define XFRM_REPLAY_TIMEOUT 32
#define XFRM_MSG_NEWAE 30
/* The multicast group of asynchronous SA events on the IPsec netlink socket. */
#define XFRMNLGRP_AEVENTS 5

/* A mode: its number, family and flags (1: a tunnel mode). */
struct xfrm_mode {
	u8 encap;
	u8 family;
	u8 flags;
};
static_assert(sizeof(struct xfrm_mode) == 3);
#define XFRM_MODE_FLAG_TUNNEL 1

struct module;
struct netlink_ext_ack;
/* A transform type (AH, ESP, IPCOMP, ...), registered by a loadable module. */
struct xfrm_type {
	struct module *owner;
	u8 proto;
	u8 flags;
	int (*init_state)(struct xfrm_state *x, struct netlink_ext_ack *extack);
	void (*destructor)(struct xfrm_state *x);
	int (*input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output)(struct xfrm_state *x, struct sk_buff *skb);
	int (*reject)(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl);
};

struct xfrm_type_offload {
	struct module *owner;
	u8 proto;
	void (*encap)(struct xfrm_state *x, struct sk_buff *skb);
	/* The receive side's last step after the device's cryptography: the next header or an error. */
	int (*input_tail)(struct xfrm_state *x, struct sk_buff *skb);
};

struct page;
/* A page fragment a transform may use; the page reference goes at release. */
struct xfrm_page_frag {
	struct page *page;
	u32 offset;
	u32 size;
};

/* A security association; freed when its last reference goes. */
struct xfrm_state {
	struct net_namespace *net;
	/* After deletion this node links the state into the garbage list. */
	struct hlist_node bydst;
	struct hlist_node bysrc;
	struct hlist_node byspi;
	struct hlist_node byseq;
	refcount_t refcnt;
	/* Serialises the SA's own fields: state, lifetimes, replay data, SPI. */
	spinlock_t lock;
	struct xfrm_id id;
	struct xfrm_selector sel;
	struct xfrm_mark mark;
	u32 if_id;
	u32 tfc_pad;
	u32 genid;
	struct xfrm_state_walk km;
	struct {
		u32 reqid;
		u8 mode;
		u8 replay_window;
		u8 aalgo, ealgo, calgo;
		u8 flags;
		u16 family;
		union xfrm_address saddr;
		int header_len;
		int trailer_len;
		u32 extra_flags;
		struct xfrm_mark smark;
	} props;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_algo_desc *aalg;
	struct xfrm_algo_desc *ealg;
	struct xfrm_algo_desc *calg;
	struct xfrm_algo_desc *aead;
	const char *geniv;
	/* Rate limit of NAT-traversal mapping reports: network-order port, uptime seconds, seconds. */
	__be16 mapping_sport;
	u32 mapping_time;
	u32 mapping_maxage;
	struct xfrm_encap_tmpl *encap;
	union xfrm_address *coaddr;
	struct xfrm_state *tunnel;
	atomic_t tunnel_users;
	struct xfrm_replay_state replay;
	struct xfrm_replay_state_esn *replay_esn;
	struct xfrm_replay_state preplay;
	struct xfrm_replay_state_esn *preplay_esn;
	u8 replay_mode;
	u32 internal_flags;
	u32 replay_maxage;
	u32 replay_maxdiff;
	struct timer_list replay_timer;
	struct {
		u32 replay_window;
		u32 replay;
		u32 integrity_failed;
	} stats;
	struct xfrm_lifetime_cur curlft;
	struct hrtimer lifetime_timer;
	struct xfrm_dev_offload offload;
	int soft_add_left;
	alignas(8) s64 lastused;
	struct xfrm_page_frag xfrag;
	const struct xfrm_type *type;
	struct xfrm_mode inner_mode;
	struct xfrm_mode inner_mode_other;
	struct xfrm_mode outer_mode;
	const struct xfrm_type_offload *type_offload;
	void *data;
};

/* Per-family state operations, registered by the IPv4 and IPv6 glue; type slots by protocol. */
struct net_namespace;
struct xfrm_state_afinfo {
	u8 family;
	u8 proto;
	const struct xfrm_type_offload *offload_esp;
	const struct xfrm_type *esp;
	const struct xfrm_type *ipip;
	const struct xfrm_type *ipv6_in_ip;
	const struct xfrm_type *comp;
	const struct xfrm_type *ah;
	const struct xfrm_type *routing;
	const struct xfrm_type *dstopts;
	int (*output)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
	int (*transport_finish)(struct sk_buff *skb, int async);
	void (*local_error)(struct sk_buff *skb, u32 mtu);
};

int xfrm_state_register_afinfo(const struct xfrm_state_afinfo *afinfo);
int xfrm_state_unregister_afinfo(const struct xfrm_state_afinfo *afinfo);
/* For RCU readers; null for an empty slot or a family above 45. */
const struct xfrm_state_afinfo *xfrm_state_afinfo_get_rcu(unsigned int family);
int xfrm_register_type(const struct xfrm_type *type, unsigned short family);
void xfrm_unregister_type(const struct xfrm_type *type, unsigned short family);
int xfrm_register_type_offload(const struct xfrm_type_offload *type, unsigned short family);
void xfrm_unregister_type_offload(const struct xfrm_type_offload *type, unsigned short family);
/* Binds modes and type and runs the type's initialiser: 0 or an error, the message in extack. */
int __xfrm_init_state(struct xfrm_state *x, bool init_replay, bool offload, struct netlink_ext_ack *extack);
/* The same with the replay state; on success the SA becomes valid. */
int xfrm_init_state(struct xfrm_state *x);
/* The SA's replay windows (net/xfrm/xfrm_replay.cpp); all but init and seqhi under the SA's lock. */
int xfrm_init_replay(struct xfrm_state *x, struct netlink_ext_ack *extack);
u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq);
int xfrm_replay_check(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
int xfrm_replay_recheck(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
void xfrm_replay_advance(struct xfrm_state *x, __be32 net_seq);
int xfrm_replay_overflow(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_replay_notify(struct xfrm_state *x, int event);
/* True when the namespace's IPsec netlink socket has listeners for SA events. */
bool xfrm_aevent_is_on(struct net_namespace *net);

/* Destroys a state whose last reference was dropped; with sync the caller may sleep. */
void __xfrm_state_destroy(struct xfrm_state *x, bool sync);

static inline void xfrm_state_ref_get(struct xfrm_state *x) { refcount_inc(&x->refcnt); }
[[nodiscard]] static inline bool xfrm_state_ref_get_unless_zero(struct xfrm_state *x)
{
	return refcount_inc_not_zero(&x->refcnt);
}
static inline void xfrm_state_ref_put(struct xfrm_state *x)
{
	if (refcount_dec_and_test(&x->refcnt))
		__xfrm_state_destroy(x, false);
}
static inline void xfrm_state_ref_put_sync(struct xfrm_state *x)
{
	if (refcount_dec_and_test(&x->refcnt))
		__xfrm_state_destroy(x, true);
}
/* A drop that must not be the last one. */
static inline void xfrm_state_ref_drop(struct xfrm_state *x) { WARN_ON(refcount_dec_and_test(&x->refcnt)); }

struct xfrm_state *xfrm_state_alloc(struct net_namespace *net);
void xfrm_state_free(struct xfrm_state *x);
void xfrm_flush_gc(void);
void xfrm_sad_getinfo(struct net_namespace *net, struct xfrm_sadinfo *si);
void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto, struct xfrm_address_filter *filter);
int xfrm_state_walk(struct net_namespace *net, struct xfrm_state_walk *walk,
		    int (*func)(struct xfrm_state *, int, void *), void *data);
void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net_namespace *net);
struct xfrm_state *xfrm_state_lookup_byspi(struct net_namespace *net, __be32 spi, unsigned short family);
/* The caller holds the namespace state lock. */
void xfrm_state_link(struct xfrm_state *x);
void xfrm_state_grow_check(struct net_namespace *net, bool collided);
void xfrm_state_bump_peers_genid(struct xfrm_state *xnew);
unsigned int xfrm_dst_bucket(struct net_namespace *net, const union xfrm_address *daddr,
			     const union xfrm_address *saddr, u32 reqid, u16 family);
unsigned int xfrm_src_bucket(struct net_namespace *net, const union xfrm_address *daddr,
			     const union xfrm_address *saddr, u16 family);
unsigned int xfrm_spi_bucket(struct net_namespace *net, const union xfrm_address *daddr, __be32 spi, u8 proto,
			     u16 family);
unsigned int xfrm_seq_bucket(struct net_namespace *net, u32 seq);

/* Lookups: an SA with a reference, or null. */
struct xfrm_state *xfrm_state_resolve(const union xfrm_address *daddr, const union xfrm_address *saddr,
				      const struct flowi *fl, struct xfrm_tmpl *tmpl, struct xfrm_policy *pol, int *err,
				      unsigned short family, u32 if_id);
struct xfrm_state *xfrm_state_lookup(struct net_namespace *net, u32 mark, const union xfrm_address *daddr, __be32 spi,
				     u8 proto, unsigned short family);
struct xfrm_state *xfrm_state_lookup_byaddr(struct net_namespace *net, u32 mark, const union xfrm_address *daddr,
					    const union xfrm_address *saddr, u8 proto, unsigned short family);
struct xfrm_state *xfrm_stateonly_find(struct net_namespace *net, u32 mark, u32 if_id, const union xfrm_address *daddr,
				       const union xfrm_address *saddr, unsigned short family, u8 mode, u8 proto,
				       u32 reqid);
struct xfrm_state *xfrm_find_acq(struct net_namespace *net, const struct xfrm_mark *mark, u8 mode, u32 reqid,
				 u32 if_id, u8 proto, const union xfrm_address *daddr, const union xfrm_address *saddr,
				 int create, unsigned short family);
struct xfrm_state *xfrm_find_acq_byseq(struct net_namespace *net, u32 mark, u32 seq);
u32 xfrm_get_acqseq(void);

/* Lifetimes (net/xfrm/xfrm_state_lifetime.cpp). */
int xfrm_state_check_expire(struct xfrm_state *x);
enum hrtimer_restart xfrm_state_lifetime_timer(struct hrtimer *me);
void xfrm_state_replay_timer(struct timer_list *t);
u32 xfrm_state_mtu(struct xfrm_state *x, int mtu);

/* SPI allocation and changes. */
int verify_spi_info(u8 proto, u32 min, u32 max, struct netlink_ext_ack *extack);
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high, struct netlink_ext_ack *extack);
void xfrm_state_insert(struct xfrm_state *x);
int xfrm_state_add(struct xfrm_state *x);
int xfrm_state_update(struct xfrm_state *x);
int __xfrm_state_delete(struct xfrm_state *x);
int xfrm_state_delete(struct xfrm_state *x);
int xfrm_state_flush(struct net_namespace *net, u8 proto, bool task_valid, bool sync);
int xfrm_dev_state_flush(struct net_namespace *net, struct net_device *dev, bool task_valid);
void xfrm_state_delete_tunnel(struct xfrm_state *x);

struct xfrm_offload {
	struct {
		u32 low;
		u32 hi;
	} seq;
	u32 flags;
	u32 status;
	u32 orig_mac_len;
	u8 proto;
	u8 inner_ipproto;
};

/* The states a received packet passed, each with a reference (extension SKB_EXT_SEC_PATH). */
struct sec_path {
	int len;
	int olen;
	int verified_cnt;
	struct xfrm_state *xvec[XFRM_MAX_DEPTH];
	struct xfrm_offload ovec[1];
};
static_assert(sizeof(struct sec_path) <= SKB_EXT_SEC_PATH_CHUNKS * SKB_EXT_CHUNK);

static inline struct sec_path *skb_sec_path(const struct sk_buff *skb)
{
	return (struct sec_path *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
}

/* xfrm_offload flags and status bits. */
#define XFRM_GSO_SEGMENT 16
#define XFRM_GRO 32
#define CRYPTO_DONE 2
#define CRYPTO_SUCCESS 1
#define CRYPTO_GENERIC_ERROR 2
#define CRYPTO_TRANSPORT_AH_AUTH_FAILED 4
#define CRYPTO_TRANSPORT_ESP_AUTH_FAILED 8
#define CRYPTO_TUNNEL_AH_AUTH_FAILED 16
#define CRYPTO_TUNNEL_ESP_AUTH_FAILED 32
#define CRYPTO_INVALID_PACKET_SYNTAX 64

/* The offload record of the packet's last SA, or null. */
static inline struct xfrm_offload *xfrm_offload(struct sk_buff *skb)
{
	struct sec_path *sp = skb_sec_path(skb);

	if (!sp || !sp->olen || sp->len != sp->olen)
		return nullptr;
	return &sp->ovec[sp->olen - 1];
}

/* A writable security path for the packet, or null (net/xfrm/xfrm_input.cpp). */
struct sec_path *secpath_set(struct sk_buff *skb);
static inline void secpath_reset(struct sk_buff *skb) { skb_ext_del(skb, SKB_EXT_SEC_PATH); }

/*
 * The IPsec views of the 48-byte control block. Each starts with the
 * family's 24-byte input block and the tunnel pointer; the rest overlays,
 * so the receive loop reads family and daddroff before it writes the
 * sequence view.
 */
struct ip_tunnel;
struct ip6_tnl;
struct xfrm_tunnel_skb_cb {
	/* ip_skb_cb or inet6_skb_parm, untouched here. */
	u8 header[24] __attribute__((aligned(4)));
	union {
		struct ip_tunnel *ip4;
		struct ip6_tnl *ip6;
	} tunnel;
};
#define XFRM_TUNNEL_SKB_CB(skb) ((struct xfrm_tunnel_skb_cb *)&((skb)->cb[0]))

struct xfrm_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	union {
		struct {
			u32 low;
			u32 hi;
		} output;
		struct {
			__be32 low;
			__be32 hi;
		} input;
	} seq;
};
#define XFRM_SKB_CB(skb) ((struct xfrm_skb_cb *)&((skb)->cb[0]))

struct xfrm_mode_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	__be16 id;
	__be16 frag_off;
	u8 ihl;
	u8 tos;
	u8 ttl;
	u8 protocol;
	u8 optlen;
	u8 flow_lbl[3];
};
#define XFRM_MODE_SKB_CB(skb) ((struct xfrm_mode_skb_cb *)&((skb)->cb[0]))

struct xfrm_spi_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	unsigned int daddroff;
	unsigned int family;
	__be32 seq;
};
#define XFRM_SPI_SKB_CB(skb) ((struct xfrm_spi_skb_cb *)&((skb)->cb[0]))

struct xfrm_trans_cb {
	u8 header[24] __attribute__((aligned(4)));
	int (*finish)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
	struct net_namespace *net;
};
#define XFRM_TRANS_SKB_CB(skb) ((struct xfrm_trans_cb *)&((skb)->cb[0]))

static_assert(offsetof(struct xfrm_tunnel_skb_cb, tunnel) == 24 && sizeof(struct xfrm_tunnel_skb_cb) == 28);
static_assert(offsetof(struct xfrm_skb_cb, seq) == 28 && sizeof(struct xfrm_skb_cb) <= 48);
static_assert(offsetof(struct xfrm_mode_skb_cb, id) == 28 && offsetof(struct xfrm_mode_skb_cb, ihl) == 32 &&
	      offsetof(struct xfrm_mode_skb_cb, protocol) == 35 && sizeof(struct xfrm_mode_skb_cb) <= 48);
static_assert(offsetof(struct xfrm_spi_skb_cb, daddroff) == 28 && offsetof(struct xfrm_spi_skb_cb, family) == 32 &&
	      sizeof(struct xfrm_spi_skb_cb) <= 48);
static_assert(offsetof(struct xfrm_trans_cb, finish) == 24 && offsetof(struct xfrm_trans_cb, net) == 28 &&
	      sizeof(struct xfrm_trans_cb) <= 48);

/* Per-socket policies: a clone gets copies with the same index. */
struct xfrm_policy;
struct sock;
/* The direction of a sock's policy slot 0 (input) or 1 (output). */
#define XFRM_SK_POLICY_DIR(slot) (3 + (slot))
int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk);
int xfrm_policy_delete(struct xfrm_policy *pol, int dir);

struct sock;
/*
 * The inbound policy check of a received or forwarded packet: direction 0
 * in or 2 forward, plus 4 for a reversed flow. 1 accepts, 0 drops.
 */
int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family);
/*
 * The callers' short cut: nothing to check when the packet passed no
 * transform and its namespace has no policy for the direction and does
 * not block by default (every value but block lets traffic pass).
 */
static inline bool xfrm_policy_check_unneeded(const struct net_namespace *net, int dir, const struct sk_buff *skb)
{
	dir &= 3;
	return !READ_ONCE(net->xfrm.policy_count[dir]) && !skb_sec_path(skb) &&
	       READ_ONCE(net->xfrm.policy_default[dir]) != XFRM_USERPOLICY_BLOCK;
}
/* A socket's policy for direction 0 or 1 when it applies to the flow, with a reference. */
struct xfrm_policy *xfrm_sk_policy_lookup(const struct sock *sk, int dir, const struct flowi *fl, u16 family,
					  u32 if_id);
/* Installs a socket's policy for direction 0 or 1 (null clears it); the old one is killed. */
int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol);

struct sock;
/*
 * A socket's own IPsec policy from a key manager's request (the IPv4 and
 * IPv6 option), or (null, 0) to clear it: 0 or an error.
 */
#define XFRM_USER_POLICY_MAX 4096
int xfrm_user_policy(struct sock *sk, int optname, struct ukptr optval, int optlen);

/*
 * The IPsec output lookup of a flow. Options: an ICMP error's lookup, the
 * packet may wait on a hold queue, the given route's reference is kept on
 * an error. The given route's reference passes to the result: the given
 * route when the flow passes untransformed, a bundle of SA entries, or an
 * error pointer (the given route released unless its reference is kept).
 */
#define XFRM_LOOKUP_ICMP 0x1
#define XFRM_LOOKUP_QUEUE 0x2
#define XFRM_LOOKUP_KEEP_DST_REF 0x4

struct net_namespace;
struct dst_entry;
struct flowi;
struct dst_entry *xfrm_lookup_with_ifid(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
					const struct sock *sk, int flags, u32 if_id);
struct dst_entry *xfrm_lookup(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      const struct sock *sk, int flags);
/* The route code's form: may queue, and a larval drop gives the family's blackhole route. */
struct dst_entry *xfrm_lookup_route(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
				    const struct sock *sk, int flags);
/* Forwarding: the packet's route replaced by the lookup's result; false drops the packet. */
bool __xfrm_route_forward(struct sk_buff *skb, unsigned short family);

struct sk_buff;
/* Fills the flow from the packet for the IPsec lookup (reverse: as for the reply): 0 on success. */
int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse);

/* ---- Transmit path (net/xfrm/xfrm_output.cpp) ---- */

/* Applies the bundle's SAs; the packet is always consumed: 0 or the first error. */
int xfrm_output(struct sock *sk, struct sk_buff *skb);
/* Continues at the SA of the packet's route: err 1 starts it, 0 goes on behind it, negative frees. */
int xfrm_output_resume(struct sock *sk, struct sk_buff *skb, int err);
/* xfrm_output_resume(sk, skb, 1): the continuation of the post-routing hook and of IPv6 fragmentation. */
int xfrm_output2(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
/* The outer-mode step alone, for packet generators. */
int pktgen_xfrm_outer_mode_output(struct xfrm_state *x, struct sk_buff *skb);
/* Tells the local sender its packet was too big for mtu. */
void xfrm_local_error(struct sk_buff *skb, u32 mtu);

/* ---- Receive path (net/xfrm/xfrm_input.cpp) ---- */

/* encap_type: 0 or a UDP encapsulation type for a new packet, -1 to resume; always consumes the packet. */
int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm_input_resume(struct sk_buff *skb, int nexthdr);
/* 0 with SPI and sequence number, 1 for a protocol other than AH, ESP and IPComp, -22 when unreadable. */
int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq);
/* Reinjects the packet through finish from process context: 0, or -105 with the packet left to the caller. */
int xfrm_trans_queue_net(struct net_namespace *net, struct sk_buff *skb,
			 int (*finish)(struct net_namespace *, struct sock *, struct sk_buff *));
int xfrm_trans_queue(struct sk_buff *skb, int (*finish)(struct net_namespace *, struct sock *, struct sk_buff *));

/* Told about every packet that leaves the receive loop (err 0 or -1); one per family and kind. */
struct xfrm_input_afinfo {
	u8 family;
	bool is_ipip;
	int (*callback)(struct sk_buff *skb, u8 protocol, int err);
};
int xfrm_input_register_afinfo(const struct xfrm_input_afinfo *afinfo);
int xfrm_input_unregister_afinfo(const struct xfrm_input_afinfo *afinfo);
/* The mode view from the IPv4 or IPv6 header at the network header (all but protocol). */
void xfrm_mode_cb_from_ipv4(struct sk_buff *skb);
void xfrm_mode_cb_from_ipv6(struct sk_buff *skb);
/* Start-up of the receive path's GRO cells and transport-finish queue (xfrm_init's step). */
void xfrm_input_init(void);

/* The IPsec protocols and the IP-in-IP ones the tables name. */
#define IPPROTO_IPIP 4
#define IPPROTO_IPV6 41
#define IPPROTO_ESP 50
#define IPPROTO_AH 51
#define IPPROTO_COMP 108

/* ---- Per-protocol handler chains of the families (net/ipv4/xfrm4_protocol.cpp, net/ipv6/xfrm6_protocol.cpp) ---- */

/* One loadable ESP, AH or IPComp receiver; chains run by descending priority. */
struct xfrm4_protocol {
	int (*handler)(struct sk_buff *skb);
	int (*input_handler)(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
	int (*cb_handler)(struct sk_buff *skb, int err);
	int (*err_handler)(struct sk_buff *skb, u32 info);
	struct xfrm4_protocol *next;
	int priority;
};

struct inet6_skb_parm;
struct xfrm6_protocol {
	int (*handler)(struct sk_buff *skb);
	int (*input_handler)(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
	int (*cb_handler)(struct sk_buff *skb, int err);
	int (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
	struct xfrm6_protocol *next;
	int priority;
};

int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol);

/* ---- The IPv4 glue (net/ipv4/xfrm4_*.cpp) ---- */

int xfrm4_rcv(struct sk_buff *skb);
int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err);
int xfrm4_esp_rcv(struct sk_buff *skb);
int xfrm4_ah_rcv(struct sk_buff *skb);
int xfrm4_ipcomp_rcv(struct sk_buff *skb);
int xfrm4_esp_err(struct sk_buff *skb, u32 info);
int xfrm4_ah_err(struct sk_buff *skb, u32 info);
int xfrm4_ipcomp_err(struct sk_buff *skb, u32 info);
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);
int xfrm4_transport_finish(struct sk_buff *skb, int async);
int xfrm4_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
void xfrm4_local_error(struct sk_buff *skb, u32 mtu);
void xfrm4_init(void);
/* The namespace's own copy of the bundle route operations, null before its set-up. */
struct dst_ops *xfrm4_net_dst_ops(const struct net_namespace *net);
/* The layer-3 master index of an output interface (0: none given or none). */
int xfrm_l3mdev_of(struct net_namespace *net, int oif);
/* Part of xfrm4_init, in its order. */
void xfrm4_state_init(void);
void xfrm4_protocol_init(void);

/* ---- The IPv6 glue (net/ipv6/xfrm6_*.cpp) ---- */

int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi, struct ip6_tnl *t);
int xfrm6_rcv_tnl(struct sk_buff *skb, struct ip6_tnl *t);
int xfrm6_rcv(struct sk_buff *skb);
int xfrm6_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm6_input_addr(struct sk_buff *skb, union xfrm_address *daddr, union xfrm_address *saddr, u8 proto);
int xfrm6_rcv_cb(struct sk_buff *skb, u8 protocol, int err);
int xfrm6_esp_rcv(struct sk_buff *skb);
int xfrm6_ah_rcv(struct sk_buff *skb);
int xfrm6_ipcomp_rcv(struct sk_buff *skb);
int xfrm6_esp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
int xfrm6_ah_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
int xfrm6_ipcomp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
int xfrm6_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);
int xfrm6_transport_finish(struct sk_buff *skb, int async);
int xfrm6_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
void xfrm6_local_error(struct sk_buff *skb, u32 mtu);
void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu);
/* 0 or the first failing registration's error, everything before it undone. */
int xfrm6_setup(void);
struct dst_ops *xfrm6_net_dst_ops(const struct net_namespace *net);
void xfrm6_fini(void);
int xfrm6_state_init(void);
void xfrm6_state_fini(void);
int xfrm6_protocol_init(void);
void xfrm6_protocol_fini(void);

/* ---- Device events (net/xfrm/xfrm_device.cpp) ---- */

struct notifier_block;
/* Refuses hardware-ESP devices; flushes what such a device held when it goes. */
int xfrm_dev_event(struct notifier_block *nb, unsigned long event, void *ptr);
extern struct notifier_block xfrm_dev_notifier;
void xfrm_dev_init(void);
