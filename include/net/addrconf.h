/*
 * IPv6 address configuration (net/ipv6/addrconf.cpp): the namespace's
 * address table and its lookups, the device records that follow device
 * events, interface identifiers and stateless autoconfiguration, the routes
 * and groups that follow addresses, source address selection, and the
 * address-label policy table (net/ipv6/addrlabel.cpp) that selection reads.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <uapi/sockios.h>
#include <zelvo/jiffies.h>

struct net_namespace;
struct net_device;
struct sk_buff;
struct netlink_ext_ack;
struct workqueue_struct;

/* The request of the address ioctls: address, prefix length, interface index. */
struct in6_ifreq {
	struct in6_addr ifr6_addr;
	u32 ifr6_prefixlen;
	int ifr6_ifindex;
};
static_assert(sizeof(struct in6_ifreq) == 24);

#define SIOCDIFADDR 0x8936
#define SIOCADDTUNNEL 0x89F1

/* The prefix-information option as it arrives (network byte order). */
struct prefix_info {
	u8 type;
	u8 length;
	u8 prefix_len;
	u8 flags;
	__be32 valid;
	__be32 prefered;
	__be32 reserved2;
	struct in6_addr prefix;
};
static_assert(sizeof(struct prefix_info) == 32);
#define PREFIX_INFO_ONLINK 0x80
#define PREFIX_INFO_AUTOCONF 0x40

/* What a new address asks for. */
struct ifa6_config {
	const struct in6_addr *pfx;
	unsigned int plen;
	u8 ifa_proto;
	const struct in6_addr *peer_pfx;
	u32 rt_priority;
	u32 ifa_flags;
	u32 preferred_lft;
	u32 valid_lft;
	u16 scope;
};

/* Originators of addresses. */
#define IFAPROT_UNSPEC 0
#define IFAPROT_KERNEL_LO 1
#define IFAPROT_KERNEL_RA 2
#define IFAPROT_KERNEL_LL 3

/* Scope bits an address keeps in its scope field. */
#define IFA_HOST 0x10
#define IFA_LINK 0x20
#define IFA_SITE 0x40
#define IFA_GLOBAL 0x00

#ifndef INFINITY_LIFE_TIME
#define INFINITY_LIFE_TIME 0xFFFFFFFFu
#endif
#define ADDRCONF_TIMER_FUZZ_MAX (HZ)
/* The shortest valid lifetime a router advertisement can force on an address. */
#define MIN_VALID_LIFETIME (2 * 3600)
/* Metric of the routes the address code adds. */
#define IP6_RT_PRIO_ADDRCONF 256
#define IPV6_ADDR_HASH_BITS 8
#define IPV6_ADDR_HASH_SIZE (1 << IPV6_ADDR_HASH_BITS)
/* Address generation modes. */
#define IN6_ADDR_GEN_MODE_EUI64 0
#define IN6_ADDR_GEN_MODE_NONE 1
#define IN6_ADDR_GEN_MODE_STABLE_PRIVACY 2
#define IN6_ADDR_GEN_MODE_RANDOM 3

/* Scope numbers of __ipv6_addr_type. */
#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e

/* Source-selection preference bits. */
#define IPV6_PREFER_SRC_TMP 0x0001
#define IPV6_PREFER_SRC_PUBLIC 0x0002

/* The input block of stable-privacy identifiers. */
struct ipv6_stable_block {
	u8 secret[16];
	u8 prefix[8];
	u8 hwaddr[32];
	u8 dad_count;
	u8 zero[7];
};
static_assert(sizeof(struct ipv6_stable_block) == 64);

/* Decisions about a deleted address's prefix route. */
enum cleanup_prefix_rt_t {
	CLEANUP_PREFIX_RT_NOP = 0,
	CLEANUP_PREFIX_RT_DEL = 1,
	CLEANUP_PREFIX_RT_EXPIRE = 2,
};

/* Device private flags the address code reads. */
#define PRIV_ISATAP (1ULL << 3)
#define PRIV_NO_ADDRCONF (1ULL << 30)

/* Link types that have addresses of their own making. */
#define ARPHRD_ETHER 1
#define ARPHRD_ARCNET 7
#define ARPHRD_IEEE1394 24
#define ARPHRD_RAWIP 519
#define ARPHRD_TUNNEL 768
#define ARPHRD_TUNNEL6 769
#define ARPHRD_LOOPBACK 772
#define ARPHRD_FDDI 774
#define ARPHRD_SIT 776
#define ARPHRD_IPGRE 778
#define ARPHRD_IP6GRE 823
#define ARPHRD_6LOWPAN 825
#define ARPHRD_NONE 0xFFFE

/* The address-configuration workqueue ("ipv6_addrconf"). */
extern struct workqueue_struct *addrconf_wq;

/* Source scope of a type: -1 for ::, else its scope number. */
static inline int ipv6_addr_src_scope(int type) { return type == 0 ? -1 : type >> 16; }
int ipv6_addr_scope(const struct in6_addr *addr);

/* ---- The address table ---- */
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, struct ifa6_config *cfg, bool can_block,
				   struct netlink_ext_ack *extack);
void ipv6_del_addr(struct inet6_ifaddr *ifp);
void addrconf_add_perm_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope, u8 proto);
bool ipv6_chk_addr_and_flags(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev,
			     bool skip_dev_check, int strict, u32 banned_flags);
struct net_device *ipv6_dev_find(struct net_namespace *net, const struct in6_addr *addr, struct net_device *dev);
struct inet6_ifaddr *ipv6_get_ifaddr(struct net_namespace *net, const struct in6_addr *addr, struct net_device *dev,
				     int strict);
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags);
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev);
bool ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev);
int ipv6_chk_rpl_srh_loop(struct net_namespace *net, const struct in6_addr *segs, unsigned char nsegs);
int ipv6_count_addresses(const struct inet6_dev *idev);
u32 inet6_addr_hash(const struct net_namespace *net, const struct in6_addr *addr);
/* The namespace's hash bucket (for dumps and tests). */
struct hlist_head *inet6_addr_bucket(const struct net_namespace *net, u32 hash);
int addrconf_add_ifaddr(struct net_namespace *net, void __user *arg);
int addrconf_del_ifaddr(struct net_namespace *net, void __user *arg);
int addrconf_set_dstaddr(struct net_namespace *net, void __user *arg);
struct sock;
/* Joins (or leaves) addr on ifindex through socket sk, the namespace's automatic-join socket: 0 or an error. */
int ipv6_mc_config(struct sock *sk, bool join, const struct in6_addr *addr, int ifindex);
int inet6_addr_add(struct net_namespace *net, int ifindex, struct ifa6_config *cfg, struct netlink_ext_ack *extack);
int inet6_addr_del(struct net_namespace *net, int ifindex, const struct in6_addr *pfx, unsigned int plen,
		   struct netlink_ext_ack *extack);

/* ---- Identifiers and autoconfiguration ---- */
int ipv6_generate_eui64(u8 *eui, struct net_device *dev);
int ipv6_generate_stable_address(struct in6_addr *addr, u8 dad_count, const struct inet6_dev *idev);
int ipv6_isatap_eui64(u8 *eui, __be32 addr);
void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr, u32 flags);
void addrconf_addr_gen(struct inet6_dev *idev, bool prefix_route);
void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao);
int addrconf_prefix_rcv_add_addr(struct net_namespace *net, struct net_device *dev, const struct prefix_info *pinfo,
				 struct inet6_dev *in6_dev, const struct in6_addr *addr, int addr_type, u32 addr_flags,
				 bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft);
void addrconf_dad_start(struct inet6_ifaddr *ifp);
void addrconf_verify(struct net_namespace *net);

/* ---- Device records and events ---- */
struct inet6_dev *ipv6_add_dev(struct net_device *dev);
struct inet6_dev *ipv6_find_idev(struct net_device *dev);
struct inet6_dev *addrconf_add_dev(struct net_device *dev);
int addrconf_ifdown(struct net_device *dev, bool unregister);
int addrconf_init(void);
void addrconf_cleanup(void);
/* The namespace's "default" settings (the "all" ones are net->ipv6.devconf_all). */
struct ipv6_devconf *addrconf_devconf_dflt(const struct net_namespace *net);

/* ---- Routes and groups that follow addresses ---- */
void addrconf_prefix_route(const struct in6_addr *pfx, int plen, u32 metric, struct net_device *dev,
			   unsigned long expires, u32 flags, gfp_t gfp_flags);
struct fib6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen, const struct net_device *dev,
					    u32 flags, u32 noflags, bool no_gw);
enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires);
void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);
void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr);
void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr);
static inline void addrconf_addr_solict_mult(const struct in6_addr *addr, struct in6_addr *solicited)
{
	solicited->s6_addr32[0] = htonl(0xFF020000);
	solicited->s6_addr32[1] = 0;
	solicited->s6_addr32[2] = htonl(0x1);
	solicited->s6_addr32[3] = htonl(0xFF000000) | (addr->s6_addr32[3] & htonl(0x00FFFFFF));
}

/* ---- Source address selection ---- */
int ipv6_dev_get_saddr(struct net_namespace *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr);

/* ---- Address labels ---- */
u32 ipv6_addr_label(struct net_namespace *net, const struct in6_addr *addr, int type, int ifindex);
int ipv6_addr_label_init(void);
void ipv6_addr_label_cleanup(void);
int ipv6_addr_label_rtnl_register(void);
void ipv6_addr_label_rtnl_unregister(void);
#define IPV6_ADDR_LABEL_DEFAULT 0xffffffffU
/* The table's sequence number: raised by every addition or replacement. */
u32 ip6addrlbl_table_seq(struct net_namespace *net);

/* ---- Device-level multicast groups (net/ipv6/mcast.cpp) ---- */
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr);
void ipv6_mc_init_dev(struct inet6_dev *idev);
void ipv6_mc_up(struct inet6_dev *idev);
void ipv6_mc_down(struct inet6_dev *idev);
void ipv6_mc_unmap(struct inet6_dev *idev);
void ipv6_mc_remap(struct inet6_dev *idev);
void ipv6_mc_destroy_dev(struct inet6_dev *idev);
/* Users of a group on a device; 0 when not joined. */
int ipv6_dev_mc_users(const struct inet6_dev *idev, const struct in6_addr *addr);

/* Duplicate address detection failed for the address; the caller's reference is dropped. */
void addrconf_dad_failure(struct sk_buff *skb, struct inet6_ifaddr *ifp);
/* ---- Routing-netlink messages, settings directories and link attributes ---- */
struct ipv6_devconf;
/* Netconf notice of one record: kind -1 (every value), 2, 4, 5, 6 (that value) or other (index only). */
void inet6_netconf_notify_devconf(struct net_namespace *net, int event, int type, int ifindex,
				  struct ipv6_devconf *devconf);
/* The IPv6 link message of the device record to RTNL_GROUP_IPV6_IFINFO. */
void inet6_ifinfo_notify(int event, struct inet6_dev *idev);
int addrconf_sysctl_register(struct inet6_dev *idev);
void addrconf_sysctl_unregister(struct inet6_dev *idev);

/* ---- Anycast addresses (net/ipv6/anycast.cpp) ---- */
struct fib6_info;
struct sock;

/* One anycast address held on a device; the device's list is newest first. */
struct ipv6_acaddr {
	struct in6_addr addr;
	struct fib6_info *f6i;
	struct ipv6_acaddr *next;
	struct hlist_node hash_node;
	int users;
	refcount_t refcnt;
	u32 cstamp;
	u32 tstamp;
	struct callback_head rcu;
};

/* One socket membership; the socket's list is newest first. */
struct ipv6_ac_membership {
	struct in6_addr addr;
	int ifindex;
	struct ipv6_ac_membership *next;
};

#define IPV6_ACADDR_HASH_SIZE 256
int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void __ipv6_sock_ac_close(struct sock *sk);
void ipv6_sock_ac_close(struct sock *sk);
int __ipv6_dev_ac_inc(struct inet6_dev *idev, const struct in6_addr *addr);
int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr);
void ipv6_ac_destroy_dev(struct inet6_dev *idev);
bool ipv6_chk_acast_addr(struct net_namespace *net, struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_acast_addr_src(struct net_namespace *net, struct net_device *dev, const struct in6_addr *addr);
int ac6_proc_init(struct net_namespace *net);
void ac6_proc_exit(struct net_namespace *net);
/* The device's anycast list (newest first) under the device record's lock. */
static inline struct ipv6_acaddr *inet6_dev_ac_list(const struct inet6_dev *idev)
{
	return (struct ipv6_acaddr *)idev->ac_list;
}
