/*
 * IPv4 state of a network device (net/ipv4/devinet.cpp): its addresses,
 * its 33 settings with the namespace's "all" and "default" records, the
 * address notifier chains and the address queries routing, ARP, ICMP and
 * sockets use.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/refcount.h>
#include <zelvo/notifier.h>
#include <zelvo/minmax.h>
#include <zelvo/netdevice.h>
#include <uapi/ifaddr.h>
#include <uapi/if.h>
#include <net/ip.h>

struct net_namespace;
struct neigh_parms;
struct ctl_table_header;
struct netlink_ext_ack;
struct nlmsghdr;
struct ip_mc_list;

/* The settings, by number; value n - 1 of a record is setting n. */
enum {
	IN4CONF_FORWARDING = 1,
	IN4CONF_MC_FORWARDING,
	IN4CONF_PROXY_ARP,
	IN4CONF_ACCEPT_REDIRECTS,
	IN4CONF_SECURE_REDIRECTS,
	IN4CONF_SEND_REDIRECTS,
	IN4CONF_SHARED_MEDIA,
	IN4CONF_RP_FILTER,
	IN4CONF_ACCEPT_SOURCE_ROUTE,
	IN4CONF_BOOTP_RELAY,
	IN4CONF_LOG_MARTIANS,
	IN4CONF_TAG,
	IN4CONF_ARPFILTER,
	IN4CONF_MEDIUM_ID,
	IN4CONF_NOXFRM,
	IN4CONF_NOPOLICY,
	IN4CONF_FORCE_IGMP_VERSION,
	IN4CONF_ARP_ANNOUNCE,
	IN4CONF_ARP_IGNORE,
	IN4CONF_PROMOTE_SECONDARIES,
	IN4CONF_ARP_ACCEPT,
	IN4CONF_ARP_NOTIFY,
	IN4CONF_ACCEPT_LOCAL,
	IN4CONF_SRC_VMARK,
	IN4CONF_PROXY_ARP_PVLAN,
	IN4CONF_ROUTE_LOCALNET,
	IN4CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
	IN4CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
	IN4CONF_IGNORE_ROUTES_WITH_LINKDOWN,
	IN4CONF_DROP_UNICAST_IN_L2_MULTICAST,
	IN4CONF_DROP_GRATUITOUS_ARP,
	IN4CONF_BC_FORWARDING,
	IN4CONF_ARP_EVICT_NOCARRIER,
	IN4CONF_COUNT_PLUS_ONE,
};
#define IN4CONF_MAX (IN4CONF_COUNT_PLUS_ONE - 1)
static_assert(IN4CONF_MAX == 33 && IN4CONF_PROMOTE_SECONDARIES == 20 && IN4CONF_ROUTE_LOCALNET == 26);

struct ipv4_devconf {
	/* The registered file table; none until registered. */
	struct ctl_table_header *sysctl;
	int data[IN4CONF_MAX];
	/* Bit n - 1: setting n was set on this record itself. */
	u32 explicit_set[2];
};
static_assert(sizeof(((struct ipv4_devconf *)nullptr)->data) == 33 * 4);
static_assert(sizeof(((struct ipv4_devconf *)nullptr)->explicit_set) == 8);

static inline int ipv4_devconf_get(const struct ipv4_devconf *cnf, int n) { return READ_ONCE(cnf->data[n - 1]); }
static inline void ipv4_devconf_mark(struct ipv4_devconf *cnf, int n)
{
	cnf->explicit_set[(n - 1) / 32] |= 1u << ((n - 1) % 32);
}
static inline bool ipv4_devconf_is_marked(const struct ipv4_devconf *cnf, int n)
{
	return cnf->explicit_set[(n - 1) / 32] & (1u << ((n - 1) % 32));
}
static inline void ipv4_devconf_set(struct ipv4_devconf *cnf, int n, int v)
{
	ipv4_devconf_mark(cnf, n);
	WRITE_ONCE(cnf->data[n - 1], v);
}
/* Every setting marked: the record no longer follows "default". */
static inline void ipv4_devconf_mark_all(struct ipv4_devconf *cnf)
{
	cnf->explicit_set[0] = 0xffffffffu;
	cnf->explicit_set[1] = 1u;
}

struct in_device {
	struct net_device *dev;
	refcount_t refcnt;
	bool dead;
	struct in_ifaddr *ifa_list;
	/* Multicast groups and their IGMP state. */
	struct ip_mc_list *mc_list;
	struct ip_mc_list **mc_hash;
	int mc_count;
	/* ARP's neighbour parameters for the device. */
	struct neigh_parms *arp_parms;
	struct ipv4_devconf cnf;
	struct callback_head rcu_head;
};

struct in_ifaddr {
	struct hlist_node hash;
	struct in_ifaddr *ifa_next;
	struct in_device *ifa_dev;
	struct callback_head rcu_head;
	__be32 ifa_local;
	/* The peer on a point-to-point device, else the local address; the prefix comes from it. */
	__be32 ifa_address;
	__be32 ifa_mask;
	u32 ifa_rt_priority;
	__be32 ifa_broadcast;
	u8 ifa_scope;
	u8 ifa_prefixlen;
	u8 ifa_proto;
	u32 ifa_flags;
	char ifa_label[IFNAMSIZ];
	/* Seconds from ifa_tstamp; 0xFFFFFFFF infinite. */
	u32 ifa_valid_lft;
	u32 ifa_preferred_lft;
	/* Jiffies of creation and of the last update. */
	unsigned long ifa_cstamp;
	unsigned long ifa_tstamp;
};

#define INFINITY_LIFE_TIME 0xFFFFFFFFu
/* Finite lifetimes are kept below this many seconds, so that ticks never overflow. */
#define ADDR_LIFETIME_CLAMP 21474836u

/* The mask of a prefix length, in network order. */
static inline __be32 inet_make_mask(int logmask) { return logmask ? htonl(~((1u << (32 - logmask)) - 1)) : 0; }
static inline int inet_mask_len(__be32 mask)
{
	u32 hmask = ntohl(mask);
	return hmask ? 32 - __builtin_ctz(hmask) : 0;
}
/* A mask made of leading ones only. */
static inline bool bad_mask(__be32 mask, __be32 addr)
{
	u32 hmask;
	if (addr & (mask = ~mask))
		return true;
	hmask = ntohl(mask);
	return (hmask & (hmask + 1)) != 0;
}
static inline bool inet_ifa_match(__be32 addr, const struct in_ifaddr *ifa)
{
	return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
static inline bool inet_ifa_same_prefix(const struct in_ifaddr *a, const struct in_ifaddr *b)
{
	return a->ifa_mask == b->ifa_mask && inet_ifa_match(a->ifa_address, b);
}

/* The device's IPv4 state (RCU or RTNL). */
static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev) { return rcu_dereference(dev->ipv4_data); }
static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev) { return rcu_dereference_protected(dev->ipv4_data, 1); }
static inline struct in_device *in_dev_get(const struct net_device *dev)
{
	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (in_dev)
		refcount_inc(&in_dev->refcnt);
	rcu_read_unlock();
	return in_dev;
}
void in_dev_finish_destroy(struct in_device *idev);
static inline void in_dev_put(struct in_device *idev)
{
	if (refcount_dec_and_test(&idev->refcnt))
		in_dev_finish_destroy(idev);
}
static inline void in_dev_hold(struct in_device *idev) { refcount_inc(&idev->refcnt); }

#define in_dev_for_each_ifa_rcu(ifa, in_dev) \
	for (ifa = rcu_dereference((in_dev)->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next))
#define in_dev_for_each_ifa_rtnl(ifa, in_dev) \
	for (ifa = rcu_dereference_protected((in_dev)->ifa_list, 1); ifa; \
	     ifa = rcu_dereference_protected(ifa->ifa_next, 1))

/* A device setting read together with "all". */
int ipv4_devconf_all_get(const struct net_namespace *net, int n);
#define IN_DEV_CONF_GET(in_dev, n) ipv4_devconf_get(&(in_dev)->cnf, n)
#define IN_DEV_OR_ALL(in_dev, n) (ipv4_devconf_all_get(dev_net((in_dev)->dev), n) || IN_DEV_CONF_GET(in_dev, n))
#define IN_DEV_AND_ALL(in_dev, n) (ipv4_devconf_all_get(dev_net((in_dev)->dev), n) && IN_DEV_CONF_GET(in_dev, n))
#define IN_DEV_MAX_ALL(in_dev, n) \
	max_t(int, ipv4_devconf_all_get(dev_net((in_dev)->dev), n), IN_DEV_CONF_GET(in_dev, n))

/* ---- Notifier chains ---- */

/* What the validator chain is asked about before an address goes in. */
struct in_validator_info {
	__be32 ivi_addr;
	struct in_device *ivi_dev;
	struct netlink_ext_ack *extack;
};

int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
int register_inetaddr_validator_notifier(struct notifier_block *nb);
int unregister_inetaddr_validator_notifier(struct notifier_block *nb);

/* ---- Queries ---- */

struct in_device *inetdev_by_index(struct net_namespace *net, int ifindex);
/* A device's new IPv4 record (RTNL): the record or an error pointer. */
struct in_device *inetdev_init(struct net_device *dev);
struct net_device *__ip_dev_find(struct net_namespace *net, __be32 addr, bool devref);
static inline struct net_device *ip_dev_find(struct net_namespace *net, __be32 addr) { return __ip_dev_find(net, addr, true); }
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
__be32 inet_confirm_addr(struct net_namespace *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope);
/* The first address with that mask whose prefix matches (RTNL). */
struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask);
/* 1 when one address of the device matches a, and b too unless b is 0. */
int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b);
/* The address from the namespace hash (RCU). */
struct in_ifaddr *inet_lookup_ifaddr_rcu(struct net_namespace *net, __be32 addr);

/* ---- Changes (RTNL held) ---- */

/* Inserts ifa (consumed either way): 0 or an error. */
int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid, struct netlink_ext_ack *extack);
/* Deletes the address at *ifap; destroy frees it afterwards. */
void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh,
		    u32 portid);
struct in_ifaddr *inet_alloc_ifa(struct in_device *in_dev);
void inet_free_ifa(struct in_ifaddr *ifa);
void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft);
/* The netlink notification of an address change (RTM_NEWADDR or RTM_DELADDR). */
void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);

/* ---- Settings ---- */

void inet_netconf_notify_devconf(struct net_namespace *net, int event, int type, int ifindex,
				 struct ipv4_devconf *devconf);
/* Link-message part of the settings (the AF_INET part of LA_AF_SPEC). */
int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask);
size_t inet_get_link_af_size(const struct net_device *dev, u32 ext_filter_mask);
int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla, struct netlink_ext_ack *extack);
int inet_set_link_af(struct net_device *dev, const struct nlattr *nla, struct netlink_ext_ack *extack);

/* ---- Ioctls ---- */

struct ifreq;
int devinet_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq *ifr);

/* Start-up: the hash, the notifier, the handlers and the namespace records. */
void devinet_init(void);

/* The AF_INET part of a link message: one nested attribute of the 33 settings. */
#define INET_LINK_CONF 1
#define INET_LINK_MAX 1

/* Address classes, in network order. */
static inline bool ipv4_is_multicast(__be32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }
static inline bool ipv4_is_loopback(__be32 addr) { return (addr & htonl(0xff000000)) == htonl(0x7f000000); }
static inline bool ipv4_is_lbcast(__be32 addr) { return addr == htonl(0xffffffff); }
static inline bool ipv4_is_zeronet(__be32 addr) { return (addr & htonl(0xff000000)) == 0; }
