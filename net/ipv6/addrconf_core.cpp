// IPv6 address classification, the address notifier chains, the final
// release of device and address records, the shared constant addresses and
// the service record in force before IPv6 starts.
#include <net/ipv6.h>
#include <net/if_inet6.h>
#include <net/ipv6_service.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <zelvo/netlink.h>
#include <zelvo/skbuff.h>

// Turns an address into a word of type bits and scope, passes address events to two notifier
// chains, and supplies constants and starting values. Records are released in two stages: a
// finish_destroy function checks that the record is detached and gives back the reference it
// holds, then an RCU callback frees the memory once current readers are done. A record not marked
// dead stops after the first stage and stays allocated. The service record at the end lets callers
// go through ipv6_stub before the protocol is up, since its functions fail or give an empty
// answer.
#define IPV6_SCOPE_NODELOCAL 0x01
#define IPV6_SCOPE_LINKLOCAL 0x02
#define IPV6_SCOPE_SITELOCAL 0x05
#define IPV6_SCOPE_GLOBAL 0x0e

// Type bits fill the low 16 bits and the scope sits above them: scope 2 adds 0x20000. Callers pass
// scopes of at most 0x0f, so the sign bit stays clear.
static constexpr int ipv6_type(unsigned int type, unsigned int scope) { return (int)((scope << 16) | type); }

int __ipv6_addr_type(const struct in6_addr *addr)
{
	// Host order puts the leading address byte at the top of w0, so prefixes can be tested with
	// plain masks and comparisons.
	u32 w0 = ntohl(addr->s6_addr32[0]);
	u32 w1 = ntohl(addr->s6_addr32[1]);
	u32 w2 = ntohl(addr->s6_addr32[2]);
	u32 w3 = ntohl(addr->s6_addr32[3]);

	// The first three bits 000: unspecified, loopback, IPv4-compatible and -mapped forms.
	if (w0 < 0x20000000) {
		// A bit set in the upper half rules out all the special forms, which need 64 leading zero
		// bits.
		if (w0 || w1)
			return ipv6_type(IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
		// ::ffff:0:1 has w2 equal to 0x0000ffff and is mapped; that result carries no unicast bit,
		// unlike the neighbouring ones.
		if (w2)
			return w2 == 0x0000ffff ? ipv6_type(IPV6_ADDR_MAPPED, IPV6_SCOPE_GLOBAL)
						: ipv6_type(IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
		if (!w3)
			return IPV6_ADDR_ANY;
		// Must come before the IPv4-compatible case, which would otherwise claim ::1 too; ::2 does
		// fall through to it.
		if (w3 == 1)
			return ipv6_type(IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST, IPV6_SCOPE_LINKLOCAL);
		return ipv6_type(IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
	}
	// Leading bits other than 000 and 111 need no further tests: 2002:: gives 0x20000000 under the
	// mask and is global unicast.
	if ((w0 & 0xe0000000) != 0xe0000000)
		return ipv6_type(IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
	if ((w0 & 0xff000000) == 0xff000000) {
		// The scope is the low half of the second byte; the flag bits above it are dropped, so
		// ff12:: and ff02:: both give 2.
		unsigned int scope = (w0 >> 16) & 0x0f;

		switch (scope) {
		// Node-local multicast carries the loopback bit as well, so that bit alone does not prove
		// the address is ::1.
		case IPV6_SCOPE_NODELOCAL:
			return ipv6_type(IPV6_ADDR_LOOPBACK | IPV6_ADDR_MULTICAST, scope);
		case IPV6_SCOPE_LINKLOCAL:
			return ipv6_type(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_MULTICAST, scope);
		case IPV6_SCOPE_SITELOCAL:
			return ipv6_type(IPV6_ADDR_SITELOCAL | IPV6_ADDR_MULTICAST, scope);
		// Remaining scopes, global included, have no type bit of their own and are told apart only
		// by the scope number.
		default:
			return ipv6_type(IPV6_ADDR_MULTICAST, scope);
		}
	}
	// A 10-bit prefix covers fe80 through febf: 0xfebf0000 masked with 0xffc00000 is still
	// 0xfe800000.
	if ((w0 & 0xffc00000) == 0xfe800000)
		return ipv6_type(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST, IPV6_SCOPE_LINKLOCAL);
	if ((w0 & 0xffc00000) == 0xfec00000)
		return ipv6_type(IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST, IPV6_SCOPE_SITELOCAL);
	// What is left starts with 111 but has no special meaning here, so fc00::/7 counts as global
	// unicast.
	return ipv6_type(IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
}

/* ---- Shared constant addresses ---- */

static constexpr struct in6_addr in6_const(u8 b0, u8 b1, u8 last)
{
	// Bytes are stored in network order, so no swapping is needed; bytes 2 to 14 stay zero.
	struct in6_addr a = {};
	a.in6_u.u6_addr8[0] = b0;
	a.in6_u.u6_addr8[1] = b1;
	a.in6_u.u6_addr8[15] = last;
	return a;
}

const struct in6_addr in6addr_any = {};
const struct in6_addr in6addr_loopback = in6_const(0, 0, 1);
// For multicast the second argument is the scope that __ipv6_addr_type reads back: 0xff, 0x02, 1
// makes ff02::1.
const struct in6_addr in6addr_linklocal_allnodes = in6_const(0xff, 0x02, 1);
const struct in6_addr in6addr_linklocal_allrouters = in6_const(0xff, 0x02, 2);
const struct in6_addr in6addr_interfacelocal_allnodes = in6_const(0xff, 0x01, 1);
const struct in6_addr in6addr_interfacelocal_allrouters = in6_const(0xff, 0x01, 2);
const struct in6_addr in6addr_sitelocal_allrouters = in6_const(0xff, 0x05, 2);

/* ---- Compiled settings of "all" and "default", in the directory's order ---- */

#define DEVCONF(name, all, dflt) \
	{#name, (u16)offsetof(struct ipv6_devconf, name), (u8)sizeof(((struct ipv6_devconf *)nullptr)->name), (s32)(all), (s32)(dflt)}

// Jiffies at 100 per second.
const struct ipv6_devconf_setting ipv6_devconf_settings[IPV6_DEVCONF_SETTINGS] = {
	DEVCONF(forwarding, 0, 0),
	DEVCONF(hop_limit, 64, 64),
	DEVCONF(mtu, 1280, 1280),
	DEVCONF(accept_ra, 1, 1),
	DEVCONF(accept_redirects, 1, 1),
	DEVCONF(autoconf, 1, 1),
	DEVCONF(dad_transmits, 1, 1),
	DEVCONF(router_solicitations, -1, -1),
	DEVCONF(router_solicitation_interval, 400, 400),
	DEVCONF(router_solicitation_max_interval, 360000, 360000),
	DEVCONF(router_solicitation_delay, 100, 100),
	DEVCONF(force_mld_version, 0, 0),
	DEVCONF(mldv1_unsolicited_report_interval, 1000, 1000),
	DEVCONF(mldv2_unsolicited_report_interval, 100, 100),
	DEVCONF(use_tempaddr, 0, 0),
	DEVCONF(temp_valid_lft, 604800, 604800),
	DEVCONF(temp_prefered_lft, 86400, 86400),
	DEVCONF(regen_max_retry, 3, 3),
	DEVCONF(max_desync_factor, 600, 600),
	DEVCONF(max_addresses, 16, 16),
	DEVCONF(accept_ra_defrtr, 1, 1),
	DEVCONF(ra_defrtr_metric, 1024, 1024),
	DEVCONF(accept_ra_min_hop_limit, 1, 1),
	DEVCONF(accept_ra_min_lft, 0, 0),
	DEVCONF(accept_ra_pinfo, 1, 1),
	DEVCONF(proxy_ndp, 0, 0),
	DEVCONF(accept_source_route, 0, 0),
	DEVCONF(mc_forwarding, 0, 0),
	DEVCONF(disable_ipv6, 0, 0),
	DEVCONF(accept_dad, 0, 1),
	DEVCONF(force_tllao, 0, 0),
	DEVCONF(ndisc_notify, 0, 0),
	DEVCONF(suppress_frag_ndisc, 1, 1),
	DEVCONF(accept_ra_from_local, 0, 0),
	DEVCONF(accept_ra_mtu, 1, 1),
	{"stable_secret", (u16)offsetof(struct ipv6_devconf, stable_secret), (u8)sizeof(struct ipv6_stable_secret), 0, 0},
	DEVCONF(use_oif_addrs_only, 0, 0),
	DEVCONF(ignore_routes_with_linkdown, 0, 0),
	DEVCONF(drop_unicast_in_l2_multicast, 0, 0),
	DEVCONF(drop_unsolicited_na, 0, 0),
	DEVCONF(keep_addr_on_down, 0, 0),
	DEVCONF(seg6_enabled, 0, 0),
	DEVCONF(enhanced_dad, 1, 1),
	DEVCONF(addr_gen_mode, 0, 0),
	DEVCONF(disable_policy, 0, 0),
	DEVCONF(ndisc_tclass, 0, 0),
	DEVCONF(rpl_seg_enabled, 0, 0),
	DEVCONF(ioam6_enabled, 0, 0),
	DEVCONF(ioam6_id, 65535, 65535),
	DEVCONF(ioam6_id_wide, 0xffffffff, 0xffffffff),
	DEVCONF(ndisc_evict_nocarrier, 1, 1),
	DEVCONF(accept_untracked_na, 0, 0),
};

/* ---- Address notifier chains ---- */

static ATOMIC_NOTIFIER_HEAD(inet6addr_chain);
// Callbacks on this chain may sleep, so it must be called from a context that allows sleeping;
// those on the atomic chain above must not sleep.
static BLOCKING_NOTIFIER_HEAD(inet6addr_validator_chain);

int register_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&inet6addr_chain, nb);
}

int unregister_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}

int inet6addr_notifier_call_chain(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}

int register_inet6addr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inet6addr_validator_chain, nb);
}

int unregister_inet6addr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inet6addr_validator_chain, nb);
}

int inet6addr_validator_notifier_call_chain(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&inet6addr_validator_chain, val, v);
}

/* ---- Final release of the records ---- */

static void in6_dev_free_rcu(struct callback_head *head)
{
	struct inet6_dev *idev = container_of(head, struct inet6_dev, rcu);

	// The counters are reached through the record, so they go first and the record last.
	kfree(idev->stats.icmpv6msgdev);
	kfree(idev->stats.icmpv6dev);
	free_percpu(idev->stats.ipv6);
	kfree(idev);
}

void in6_dev_finish_destroy(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;

	// These checks only report. A list entry or a pending timer left behind would later point into
	// freed memory.
	WARN_ON(!list_empty(&idev->addr_list));
	WARN_ON(idev->mc_list);
	WARN_ON(timer_pending(&idev->rs_timer));
	// Comes before the dead test, so the device reference is given back whether or not the record
	// is freed.
	netdev_ref_put(dev);
	if (!idev->dead) {
		// A live user may still reach the record: leave it allocated.
		pr_warn("Freeing alive inet6 device %p\n", idev);
		return;
	}
	// Readers may still hold the pointer under RCU, so the memory goes only after a grace period.
	call_rcu(&idev->rcu, in6_dev_free_rcu);
}

static void inet6_ifa_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct inet6_ifaddr, rcu));
}

void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp)
{
	WARN_ON(!hlist_unhashed(&ifp->addr_lst));
	// This may be the last reference to the device record, so ifp->idev must not be followed after
	// this line.
	in6_dev_put(ifp->idev);
	// A true result means the work was still queued and has now been removed; a handler already
	// running is not waited for.
	if (cancel_delayed_work(&ifp->dad_work))
		pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", ifp);
	if (ifp->state != INET6_IFADDR_STATE_DEAD) {
		pr_warn("IPv6: Freeing alive inet6 address %p\n", ifp);
		// Keeps the memory, because an address not in the dead state may still be in use.
		return;
	}
	call_rcu(&ifp->rcu, inet6_ifa_free_rcu);
}

/* ---- The service record before IPv6 starts ---- */

static struct dst_entry *ipv6_off_ipv6_dst_lookup_flow(struct net_namespace *, const struct sock *,
							   struct flowi6 *, const struct in6_addr *)
{
	// The failure is encoded in the pointer, so callers must test with IS_ERR and not for null.
	return (struct dst_entry *)ERR_PTR(-EAFNOSUPPORT);
}

static int ipv6_off_ipv6_route_input(struct sk_buff *) { return -EAFNOSUPPORT; }

// Unlike the lookups that return an error pointer, a missing table is reported as null.
static struct fib6_table *ipv6_off_fib6_get_table(struct net_namespace *, u32) { return nullptr; }

static int ipv6_off_fib6_lookup(struct net_namespace *, int, struct flowi6 *, struct fib6_lookup_result *, int)
{
	return -EAFNOSUPPORT;
}

static int ipv6_off_fib6_table_lookup(struct net_namespace *, struct fib6_table *, int, struct flowi6 *,
					  struct fib6_lookup_result *, int)
{
	return -EAFNOSUPPORT;
}

static void ipv6_off_fib6_select_path(const struct net_namespace *, struct fib6_lookup_result *,
					  struct flowi6 *, int, bool, const struct sk_buff *, int)
{
}

static u32 ipv6_off_ip6_mtu_from_fib6(const struct fib6_lookup_result *, const struct in6_addr *,
					  const struct in6_addr *)
{
	// The return type is unsigned, so no error code can be passed; zero stands for no MTU.
	return 0;
}

static int ipv6_off_fib6_nh_init(struct net_namespace *, struct fib6_nh *, struct fib6_route_request *, gfp_t,
				     struct netlink_ext_ack *extack)
{
	// Also leaves a text for the netlink requester, since the error code alone would not say why
	// the nexthop was refused.
	nl_set_err_msg(extack, "IPv6 support not enabled in kernel");
	return -EAFNOSUPPORT;
}

static int ipv6_off_ip6_del_rt(struct net_namespace *, struct fib6_info *, bool) { return -EAFNOSUPPORT; }

static int ipv6_off_ipv6_fragment(struct net_namespace *, struct sock *, struct sk_buff *skb,
				      int (*)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	// The packet is consumed even on failure, so the caller must not free it again; the output
	// callback is not called.
	kfree_skb(skb);
	return -EAFNOSUPPORT;
}

static struct net_device *ipv6_off_ipv6_dev_find(struct net_namespace *, const struct in6_addr *,
						     struct net_device *)
{
	return (struct net_device *)ERR_PTR(-EAFNOSUPPORT);
}

const struct ipv6_stub ipv6_stub_default = {
	.ipv6_dst_lookup_flow = ipv6_off_ipv6_dst_lookup_flow,
	.ipv6_route_input = ipv6_off_ipv6_route_input,
	.fib6_get_table = ipv6_off_fib6_get_table,
	.fib6_lookup = ipv6_off_fib6_lookup,
	.fib6_table_lookup = ipv6_off_fib6_table_lookup,
	.fib6_select_path = ipv6_off_fib6_select_path,
	.ip6_mtu_from_fib6 = ipv6_off_ip6_mtu_from_fib6,
	.fib6_nh_init = ipv6_off_fib6_nh_init,
	.ip6_del_rt = ipv6_off_ip6_del_rt,
	.ipv6_fragment = ipv6_off_ipv6_fragment,
	.ipv6_dev_find = ipv6_off_ipv6_dev_find,
};

// The record is const but the pointer is not: services are switched by pointing it at another
// record.
const struct ipv6_stub *ipv6_stub = &ipv6_stub_default;
