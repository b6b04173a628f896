/*
 * IPv6 state of a network device and of each of its addresses, with the
 * per-device settings record whose fields are the net/ipv6/conf/<dev>/
 * entries (net/ipv6/addrconf_core.cpp keeps their final release).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>
#include <zelvo/notifier.h>
#include <zelvo/mutex.h>
#include <zelvo/skbuff.h>
#include <uapi/in6.h>

struct net_device;
struct neigh_parms;
struct ctl_table_header;
struct fib6_info;
struct ifmcaddr6;
struct ifacaddr6;
struct netlink_ext_ack;
struct proc_dir_entry;

/* Address flags, shared with the address messages of routing netlink. */
#define IFA_F_TEMPORARY 0x01
#define IFA_F_NODAD 0x02
#define IFA_F_OPTIMISTIC 0x04
#define IFA_F_DADFAILED 0x08
#define IFA_F_HOMEADDRESS 0x10
#define IFA_F_DEPRECATED 0x20
#define IFA_F_TENTATIVE 0x40
#define IFA_F_PERMANENT 0x80
#define IFA_F_MANAGETEMPADDR 0x100
#define IFA_F_NOPREFIXROUTE 0x200
#define IFA_F_MCAUTOJOIN 0x400
#define IFA_F_STABLE_PRIVACY 0x800

/* Where an address stands in duplicate address detection. */
enum {
	INET6_IFADDR_STATE_PREDAD = 0,
	INET6_IFADDR_STATE_DAD = 1,
	INET6_IFADDR_STATE_POSTDAD = 2,
	INET6_IFADDR_STATE_ERRDAD = 3,
	INET6_IFADDR_STATE_DEAD = 4,
};

/* Device flags (if_flags). */
#define IF_RS_SENT 0x10
#define IF_RA_RCVD 0x20
#define IF_RA_MANAGED 0x40
#define IF_RA_OTHERCONF 0x80
#define IF_READY 0x80000000U

/* The secret of stable-privacy interface identifiers. */
struct ipv6_stable_secret {
	bool initialized;
	struct in6_addr secret;
};

/* Per-device settings: "all", "default" and each device's own copy. */
struct ipv6_devconf {
	s32 forwarding;
	s32 hop_limit;
	s32 mtu;
	s32 accept_ra;
	s32 accept_redirects;
	s32 autoconf;
	s32 dad_transmits;
	s32 router_solicitations;
	s32 router_solicitation_interval;
	s32 router_solicitation_max_interval;
	s32 router_solicitation_delay;
	s32 force_mld_version;
	s32 mldv1_unsolicited_report_interval;
	s32 mldv2_unsolicited_report_interval;
	s32 use_tempaddr;
	s32 temp_valid_lft;
	s32 temp_prefered_lft;
	s32 regen_max_retry;
	s32 max_desync_factor;
	s32 max_addresses;
	s32 accept_ra_defrtr;
	u32 ra_defrtr_metric;
	s32 accept_ra_min_hop_limit;
	s32 accept_ra_min_lft;
	s32 accept_ra_pinfo;
	s32 ignore_routes_with_linkdown;
	s32 proxy_ndp;
	s32 accept_source_route;
	s32 accept_ra_from_local;
	s32 mc_forwarding;
	s32 disable_ipv6;
	s32 drop_unicast_in_l2_multicast;
	s32 accept_dad;
	s32 force_tllao;
	s32 ndisc_notify;
	s32 suppress_frag_ndisc;
	s32 accept_ra_mtu;
	s32 drop_unsolicited_na;
	s32 accept_untracked_na;
	struct ipv6_stable_secret stable_secret;
	s32 use_oif_addrs_only;
	s32 keep_addr_on_down;
	s32 seg6_enabled;
	u32 enhanced_dad;
	u32 addr_gen_mode;
	s32 disable_policy;
	s32 ndisc_tclass;
	s32 rpl_seg_enabled;
	u32 ioam6_id;
	u32 ioam6_id_wide;
	u8 ioam6_enabled;
	u8 ndisc_evict_nocarrier;
	struct ctl_table_header *sysctl_header;
};

/*
 * One setting's compiled values in "all" and "default", in the order the
 * sysctl directory lists them; `offset` and `size` find the field in any
 * ipv6_devconf. stable_secret has none (it starts unset in both).
 */
struct ipv6_devconf_setting {
	const char *procname;
	u16 offset;
	u8 size;
	s32 all;
	s32 dflt;
};
#define IPV6_DEVCONF_SETTINGS 52
extern const struct ipv6_devconf_setting ipv6_devconf_settings[IPV6_DEVCONF_SETTINGS];

/* The IPv6 record of a device. */
struct inet6_dev {
	struct net_device *dev;
	struct list_head addr_list;
	/* MLD state (net/ipv6/mcast.cpp): joined groups, newest first, and their querier state. */
	struct ifmcaddr6 *mc_list;
	struct ifmcaddr6 *mc_tomb;
	u8 mc_qrv;
	u8 mc_gq_running;
	u8 mc_ifc_count;
	u8 mc_dad_count;
	unsigned long mc_v1_seen;
	unsigned long mc_qi;
	unsigned long mc_qri;
	unsigned long mc_maxdelay;
	struct delayed_work mc_gq_work;
	struct delayed_work mc_ifc_work;
	struct delayed_work mc_dad_work;
	struct delayed_work mc_query_work;
	struct delayed_work mc_report_work;
	struct sk_buff_head mc_query_queue __attribute__((aligned(8)));
	struct sk_buff_head mc_report_queue __attribute__((aligned(8)));
	spinlock_t mc_query_lock;
	spinlock_t mc_report_lock;
	struct mutex mc_lock;
	struct ifacaddr6 *ac_list;
	rwlock_t lock;
	refcount_t refcnt;
	u32 if_flags;
	int dead;
	u32 desync_factor;
	struct list_head tempaddr_list;
	struct in6_addr token;
	struct neigh_parms *nd_parms;
	struct ipv6_devconf cnf;
	/* Per-CPU IPv6 counters, ICMPv6 device counters, ICMPv6 per-type counters. */
	struct {
		void *ipv6;
		void *icmpv6dev;
		void *icmpv6msgdev;
	} stats;
	struct timer_list rs_timer;
	s32 rs_interval;
	u8 rs_probes;
	unsigned long tstamp;
	struct callback_head rcu;
	u32 ra_mtu;
	/* The device's file in /proc/net/dev_snmp6, while it exists. */
	struct proc_dir_entry *snmp_proc;
};

/* One IPv6 address of a device. */
struct inet6_ifaddr {
	struct in6_addr addr;
	u32 prefix_len;
	u32 rt_priority;
	u32 valid_lft;
	u32 prefered_lft;
	refcount_t refcnt;
	spinlock_t lock;
	int state;
	u32 flags;
	u8 dad_probes;
	u8 stable_privacy_retry;
	u16 scope;
	u64 dad_nonce;
	unsigned long cstamp;
	unsigned long tstamp;
	struct delayed_work dad_work;
	struct inet6_dev *idev;
	struct fib6_info *rt;
	struct hlist_node addr_lst;
	struct list_head if_list;
	struct list_head if_list_aux;
	struct list_head tmp_list;
	struct inet6_ifaddr *ifpub;
	int regen_count;
	bool tokenized;
	u8 ifa_proto;
	struct callback_head rcu;
	struct in6_addr peer_addr;
};

struct ifmcsrc6;

/* One multicast group joined on a device, or a tombstone of a left one. */
struct ifmcaddr6 {
	struct in6_addr addr;
	struct inet6_dev *idev;
	struct ifmcaddr6 *next;
	struct ifmcsrc6 *sources;
	struct ifmcsrc6 *tomb;
	unsigned int sfmode;
	u8 crcount;
	unsigned long sfcount[2];
	struct delayed_work work;
	unsigned int flags;
	int users;
	refcount_t refcnt;
	unsigned long cstamp;
	unsigned long tstamp;
	struct callback_head rcu;
};
static_assert(sizeof(struct ifmcaddr6) == 120);

/* Group flags. */
#define MLD_GRP_TIMER_RUNNING 0x01
#define MLD_GRP_LAST_REPORTER 0x02
#define MLD_GRP_LOADED 0x04
#define MLD_GRP_NOREPORT 0x08
#define MLD_GRP_GSQUERY 0x10

/* One source of a device group; counts indexed by filter mode. */
struct ifmcsrc6 {
	struct ifmcsrc6 *next;
	struct in6_addr addr;
	unsigned long count[2];
	u8 gsresp;
	u8 oldin;
	u8 crcount;
	struct callback_head rcu;
};
static_assert(sizeof(struct ifmcsrc6) == 40);

/* What the address validators are told before an address is added. */
struct in6_validator_info {
	struct in6_addr i6vi_addr;
	struct inet6_dev *i6vi_dev;
	struct netlink_ext_ack *extack;
};

/* Under RCU or the routing-netlink lock. */
static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev);
void in6_dev_finish_destroy(struct inet6_dev *idev);
static inline void in6_dev_hold(struct inet6_dev *idev) { refcount_inc(&idev->refcnt); }
static inline void in6_dev_put(struct inet6_dev *idev)
{
	if (refcount_dec_and_test(&idev->refcnt))
		in6_dev_finish_destroy(idev);
}

void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp);
static inline void in6_ifa_hold(struct inet6_ifaddr *ifp) { refcount_inc(&ifp->refcnt); }
static inline void in6_ifa_put(struct inet6_ifaddr *ifp)
{
	if (refcount_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
}

/* Address events (an atomic chain) and address validators (a blocking chain). */
int register_inet6addr_notifier(struct notifier_block *nb);
int unregister_inet6addr_notifier(struct notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long val, void *v);
int register_inet6addr_validator_notifier(struct notifier_block *nb);
int unregister_inet6addr_validator_notifier(struct notifier_block *nb);
int inet6addr_validator_notifier_call_chain(unsigned long val, void *v);

/* The shared constant addresses. */
extern const struct in6_addr in6addr_any;
extern const struct in6_addr in6addr_loopback;
extern const struct in6_addr in6addr_linklocal_allnodes;
extern const struct in6_addr in6addr_linklocal_allrouters;
extern const struct in6_addr in6addr_interfacelocal_allnodes;
extern const struct in6_addr in6addr_interfacelocal_allrouters;
extern const struct in6_addr in6addr_sitelocal_allrouters;

#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>

static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
	return rcu_dereference_raw(dev->ipv6_data);
}
