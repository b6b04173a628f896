// IPv4 state of network devices: the per-device record with its address
// list and settings, the namespace hash of local addresses, address
// lifetimes, the device events that create and destroy the record, the
// settings files and netconf messages, the address messages of routing
// netlink and the interface-address ioctls.
#include <net/in_device.h>
#include <net/ip.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/fib_rules.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <net/l3mdev.h>
#include <zelvo/igmp.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/nsproxy.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/timer.h>
#include <zelvo/uaccess.h>
#include <zelvo/user_namespace.h>
#include <zelvo/workqueue.h>
#include <uapi/in.h>
#include <uapi/netconf.h>
#include <uapi/sockios.h>

#ifndef AF_INET
#define AF_INET 2
#endif
// New-address requests: with replace, the existing address must not be asked to be new.
#define NLM_F_EXCL_NEW 0x200

/* ---- Compiled settings ---- */

// The values of "all" and "default" (they differ only in accept_source_route).
static constexpr int devconf_compiled(int n, bool dflt)
{
	// These are the values a namespace starts from when it does not inherit another's. A setting
	// without a case here starts at 0.
	switch (n) {
	case IN4CONF_ACCEPT_REDIRECTS:
	case IN4CONF_SECURE_REDIRECTS:
	case IN4CONF_SEND_REDIRECTS:
	case IN4CONF_SHARED_MEDIA:
	case IN4CONF_ARP_EVICT_NOCARRIER:
		return 1;
	case IN4CONF_ACCEPT_SOURCE_ROUTE:
		return dflt ? 1 : 0;
	case IN4CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL:
		return 10000;
	case IN4CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL:
		return 1000;
	default:
		return 0;
	}
}

static void devconf_fill_compiled(struct ipv4_devconf *cnf, bool dflt)
{
	memset(cnf, 0, sizeof(*cnf));
	// Settings are numbered from 1 while the array starts at 0, so setting n lives in data[n - 1]
	// throughout.
	for (int n = 1; n <= IN4CONF_MAX; n++)
		cnf->data[n - 1] = devconf_compiled(n, dflt);
}

// A device configured by hand keeps its settings and ARP parameters when "default" changes.
static void in_dev_mark_all_set(struct in_device *in_dev)
{
	ipv4_devconf_mark_all(&in_dev->cnf);
	if (in_dev->arp_parms)
		neigh_parms_mark_all_set(in_dev->arp_parms);
}

int ipv4_devconf_all_get(const struct net_namespace *net, int n)
{
	// Until the namespace has its "all" record, the compiled value stands in for it.
	return net->ipv4.devconf_all ? ipv4_devconf_get(net->ipv4.devconf_all, n) : devconf_compiled(n, false);
}

/* ---- The namespace hash of local addresses ---- */

#define IN4_ADDR_HSIZE_SHIFT 8
#define IN4_ADDR_HSIZE (1u << IN4_ADDR_HSIZE_SHIFT)
// One table serves every namespace, so a lookup has to compare the namespace as well as the
// address. Writers hold RTNL; readers need RCU.
static struct hlist_head inet_addr_lst[IN4_ADDR_HSIZE];

static u32 inet_addr_hash(const struct net_namespace *net, __be32 addr)
{
	u32 val = (u32)addr ^ net->hash_salt;
	// The multiplication spreads the bits and the shift keeps the top 8, which gives a bucket from
	// 0 to 255. If the salted address is 1, the product is 0x61C88647 and the bucket is 0x61, or
	// 97.
	return (val * 0x61C88647u) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

static void inet_hash_insert(struct net_namespace *net, struct in_ifaddr *ifa)
{
	// The bucket comes from ifa_local, so that field must not change while the address is hashed:
	// lookups would search another bucket. The ioctls therefore unlink an address before they edit
	// it.
	hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[inet_addr_hash(net, ifa->ifa_local)]);
}

static void inet_hash_remove(struct in_ifaddr *ifa)
{
	// The node is left initialised, so the same address can be hashed again later, as the ioctls
	// do after an edit.
	hlist_del_init_rcu(&ifa->hash);
}

// The caller must be inside an RCU section, and the result is good only until that section ends.
// New entries go to the head of a bucket, so if several devices carry the address, the one
// inserted last is found.
struct in_ifaddr *inet_lookup_ifaddr_rcu(struct net_namespace *net, __be32 addr)
{
	struct in_ifaddr *ifa;

	hlist_for_each_entry_rcu(ifa, &inet_addr_lst[inet_addr_hash(net, addr)], hash)
		if (ifa->ifa_local == addr && net_eq(dev_net(ifa->ifa_dev->dev), net))
			return ifa;
	return nullptr;
}

// Every address of a local route is this host's, a prefix's as much as an
// interface address's: the local table says so, or with rules of its own
// the table they choose for the address.
static struct net_device *ip_dev_of_local_route(struct net_namespace *net, __be32 addr)
{
	struct fib_table *local = fib_table_get(net, RT_TABLE_LOCAL);
	struct flowi4 fl4 = {};
	struct fib_result res = {};

	fl4.daddr = addr;
	fl4.flowi4_iif = 1; // the loopback device
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	// The local table is asked directly first, without the rules. The rules are consulted only
	// when the namespace has custom ones and the first lookup found no local route with a next
	// hop.
	if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL && res.nhc)
		return res.nhc->nhc_dev;
	if (net->ipv4.fib.fib_has_custom_rules && !fib_lookup(net, &fl4, &res, 0) && res.type == RTN_LOCAL && res.nhc)
		return res.nhc->nhc_dev;
	return nullptr;
}

// Interface addresses are tried first through the hash, then local routes. With devref the caller
// owns a reference on the device and must drop it; without it the caller needs its own protection
// for the pointer.
struct net_device *__ip_dev_find(struct net_namespace *net, __be32 addr, bool devref)
{
	struct net_device *result = nullptr;

	rcu_read_lock();
	struct in_ifaddr *ifa = inet_lookup_ifaddr_rcu(net, addr);
	if (ifa)
		result = ifa->ifa_dev->dev;
	else
		result = ip_dev_of_local_route(net, addr);
	// The reference is taken before the RCU section ends, because after that the device could go
	// away.
	if (result && devref)
		netdev_ref_hold(result);
	rcu_read_unlock();
	return result;
}

/* ---- Notifier chains ---- */

static BLOCKING_NOTIFIER_HEAD(inetaddr_chain);
// This chain is called before an address is linked, and an error from a callback refuses the
// address. inetaddr_chain is called afterwards, once an address is in place or has been taken off
// the list, and its result is ignored.
static BLOCKING_NOTIFIER_HEAD(inetaddr_validator_chain);

int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_chain, nb);
}

int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

int register_inetaddr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_validator_chain, nb);
}

int unregister_inetaddr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_validator_chain, nb);
}

/* ---- Records ---- */

static void in_dev_free_rcu(struct callback_head *head)
{
	// This runs after a grace period, when no RCU reader can still be looking at the record or its
	// multicast hash.
	struct in_device *idev = container_of(head, struct in_device, rcu_head);

	kfree(idev->mc_hash);
	kfree(idev);
}

void in_dev_finish_destroy(struct in_device *idev)
{
	struct net_device *dev = idev->dev;

	// Both lists should be empty by now: each address holds a reference on the record, so it
	// cannot outlive its addresses.
	WARN_ON(idev->ifa_list);
	WARN_ON(idev->mc_list);
	// This gives back the device reference that inetdev_init took.
	netdev_ref_put(dev);
	// A record that was not marked dead may still be reachable through dev->ipv4_data, so it is
	// reported and left in memory.
	if (!idev->dead)
		pr_err("Freeing alive in_device %p\n", idev);
	else
		call_rcu(&idev->rcu_head, in_dev_free_rcu);
}

// The new address is zeroed, unlinked and owned by the caller, who must pass it to
// __inet_insert_ifa or inet_free_ifa. It holds a reference on the record until inet_rcu_free_ifa
// runs.
struct in_ifaddr *inet_alloc_ifa(struct in_device *in_dev)
{
	auto *ifa = (struct in_ifaddr *)kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL);

	if (!ifa)
		return nullptr;
	in_dev_hold(in_dev);
	ifa->ifa_dev = in_dev;
	INIT_HLIST_NODE(&ifa->hash);
	return ifa;
}

static void inet_rcu_free_ifa(struct callback_head *head)
{
	struct in_ifaddr *ifa = container_of(head, struct in_ifaddr, rcu_head);

	// The record is released first, since its pointer is read from the address that is freed next.
	in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

void inet_free_ifa(struct in_ifaddr *ifa)
{
	// Readers walk the address list and the hash without a lock, so the memory has to last until
	// they have left. An address that was never linked may be freed this way too.
	call_rcu(&ifa->rcu_head, inet_rcu_free_ifa);
}

// No reference is taken on the result. The caller needs RTNL or an RCU section of its own for the
// pointer to stay valid after the return.
struct in_device *inetdev_by_index(struct net_namespace *net, int ifindex)
{
	struct in_device *in_dev = nullptr;

	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		in_dev = rcu_dereference(dev->ipv4_data);
	rcu_read_unlock();
	return in_dev;
}

struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask)
{
	struct in_ifaddr *ifa;

	ASSERT_RTNL();
	// The mask must be equal, not merely cover the prefix: asked for a /24, the search passes over
	// a /16 that contains it. The first match in list order is returned.
	in_dev_for_each_ifa_rtnl(ifa, in_dev)
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	return nullptr;
}

int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b)
{
	struct in_ifaddr *ifa;

	rcu_read_lock();
	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		// Both addresses must lie in the subnet of the same interface address; two addresses in
		// two different subnets of the device do not count. A b of 0 leaves just a to be checked.
		if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) {
			rcu_read_unlock();
			return 1;
		}
	}
	rcu_read_unlock();
	return 0;
}

/* ---- Lifetimes ---- */

static void check_lifetime(struct work_struct *work);
static struct delayed_work check_lifetime_work;

#define ADDR_CHECK_FREQUENCY (120 * HZ)
// An address is aged two ticks early, so that a work run a little early still sees it due.
#define ADDR_AGE_FUZZ 2
// Rounding the next run up to a whole second is worth at most this many ticks.
#define ADDR_ROUND_FUZZ 25

// Lifetimes are in seconds and count from ifa_tstamp, which is set here. A valid time of 600 with
// a preferred time of 0 gives an address that is deprecated at once and expires after 600 seconds.
// The caller starts the lifetime work, or leaves that to __inet_insert_ifa.
void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
	// Both flags follow from the lifetimes, so whatever a request put in them is dropped.
	ifa->ifa_flags &= ~(IFADDR_PERMANENT | IFADDR_DEPRECATED);
	if (valid_lft == INFINITY_LIFE_TIME)
		ifa->ifa_flags |= IFADDR_PERMANENT;
	else
		ifa->ifa_valid_lft = min_t(u32, valid_lft, ADDR_LIFETIME_CLAMP);
	if (prefered_lft != INFINITY_LIFE_TIME) {
		if (prefered_lft == 0)
			ifa->ifa_flags |= IFADDR_DEPRECATED;
		// The clamp also bounds the product with HZ that check_lifetime forms from this value.
		ifa->ifa_preferred_lft = min_t(u32, prefered_lft, ADDR_LIFETIME_CLAMP);
	} else if (valid_lft == INFINITY_LIFE_TIME) {
		ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
	}
	if (valid_lft == INFINITY_LIFE_TIME)
		ifa->ifa_valid_lft = INFINITY_LIFE_TIME;
	ifa->ifa_tstamp = jiffies;
	// The creation stamp is set once. A later replace renews ifa_tstamp but leaves this one alone.
	if (!ifa->ifa_cstamp)
		ifa->ifa_cstamp = ifa->ifa_tstamp;
}

static void lifetime_work_kick(void)
{
	// Whatever was planned, run now.
	mod_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

static unsigned long ifa_age(const struct in_ifaddr *ifa, unsigned long now)
{
	// Unsigned subtraction keeps the age right when jiffies wrap. If HZ is 100, an address set 998
	// ticks ago has age (998 + 2) / 100 = 10 seconds, so a lifetime of 10 is already over.
	return (now - READ_ONCE(ifa->ifa_tstamp) + ADDR_AGE_FUZZ) / HZ;
}

static bool ifa_expired(const struct in_ifaddr *ifa, unsigned long now)
{
	u32 valid = READ_ONCE(ifa->ifa_valid_lft);
	return valid != INFINITY_LIFE_TIME && ifa_age(ifa, now) >= valid;
}

static bool ifa_past_preferred(const struct in_ifaddr *ifa, unsigned long now)
{
	u32 pref = READ_ONCE(ifa->ifa_preferred_lft);
	return pref != INFINITY_LIFE_TIME && ifa_age(ifa, now) >= pref;
}

static struct in_ifaddr **ifa_slot(struct in_ifaddr *ifa)
{
	// This finds the link that points at the address, the list head or the ifa_next of the entry
	// before it, because __inet_del_ifa unlinks through that. An address that is not on the list
	// gives null. The caller holds RTNL.
	struct in_ifaddr **ifap = &ifa->ifa_dev->ifa_list;

	while (*ifap && *ifap != ifa)
		ifap = &(*ifap)->ifa_next;
	return *ifap ? ifap : nullptr;
}

static void check_lifetime(struct work_struct *)
{
	// Every bucket is first scanned under RCU, which finds out whether something is due and when
	// the next change falls. Only a bucket with work to do is walked again under RTNL, so an idle
	// run never takes that lock.
	unsigned long now = jiffies;
	// With nothing due sooner, the next run is about 120 seconds away.
	unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);

	for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++) {
		struct in_ifaddr *ifa;
		bool change_needed = false;

		rcu_read_lock();
		hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash) {
			u32 flags = READ_ONCE(ifa->ifa_flags);
			unsigned long tstamp = READ_ONCE(ifa->ifa_tstamp);

			if (flags & IFADDR_PERMANENT)
				continue;
			if (ifa_expired(ifa, now)) {
				change_needed = true;
			} else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
				continue;
			} else if (ifa_past_preferred(ifa, now)) {
				// Past its preferred time, the next thing to happen to an address is its expiry.
				// With preferred 30 and valid 60, a scan at 10 seconds asks for a run at 30, and
				// the scan at 30 asks for one at 60.
				if (time_before(tstamp + ifa->ifa_valid_lft * HZ, next))
					next = tstamp + ifa->ifa_valid_lft * HZ;
				if (!(flags & IFADDR_DEPRECATED))
					change_needed = true;
			} else if (time_before(tstamp + ifa->ifa_preferred_lft * HZ, next)) {
				next = tstamp + ifa->ifa_preferred_lft * HZ;
			}
		}
		rcu_read_unlock();
		if (!change_needed)
			continue;

		rtnl_lock();
		// A deletion can take secondaries of the same bucket with it: walk again after each.
	again:
		// The tests are repeated because the address may have been deleted, renewed or made
		// permanent before RTNL was taken.
		hlist_for_each_entry(ifa, &inet_addr_lst[i], hash) {
			if (ifa->ifa_flags & IFADDR_PERMANENT)
				continue;
			if (ifa_expired(ifa, now)) {
				struct in_ifaddr **ifap = ifa_slot(ifa);
				if (ifap) {
					// The deletion may also promote a secondary, so the link is looked up afresh
					// for each expired address.
					__inet_del_ifa(ifa->ifa_dev, ifap, 1, nullptr, 0);
					goto again;
				}
			} else if (ifa_past_preferred(ifa, now) && !(ifa->ifa_flags & IFADDR_DEPRECATED)) {
				// The flag keeps this from being repeated: listeners hear of the deprecation once,
				// until the lifetimes are set anew.
				ifa->ifa_flags |= IFADDR_DEPRECATED;
				rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
			}
		}
		rtnl_unlock();
	}

	unsigned long next_sec = round_jiffies_up(next);
	unsigned long next_sched = next;
	// Runs on whole seconds can share a wakeup with other timers. A time 20 ticks before the
	// second waits for it, while one 40 ticks before it is kept exactly.
	if (time_before(next_sec, next + ADDR_ROUND_FUZZ))
		next_sched = next_sec;
	// The clock is read again because the walk may have taken a while. The minimum of one second
	// keeps the work from running back to back and next_sched - now from going below zero.
	now = jiffies;
	if (time_before(next_sched, now + HZ))
		next_sched = now + HZ;
	mod_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

/* ---- Insertion and deletion ---- */

int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid, struct netlink_ext_ack *extack)
{
	// This takes over ifa: a path that does not link it frees it, and that includes the zero
	// address, for which 0 is returned. After an error the caller must not touch it. RTNL is
	// required.
	struct in_device *in_dev = ifa->ifa_dev;
	struct in_ifaddr **last_primary = &in_dev->ifa_list;
	struct in_ifaddr **ifap, *ifa1;

	ASSERT_RTNL();
	if (!ifa->ifa_local) {
		inet_free_ifa(ifa);
		return 0;
	}
	// Whether the address is secondary is decided below from the list, not by the request.
	ifa->ifa_flags &= ~(IFADDR_SECONDARY | IFADDR_IPV6_ONLY_MASK);

	// The loop does two jobs. It remembers the place after the last primary whose ifa_scope is at
	// least the new one's, and it looks for an address in the same subnet. When it ends, ifap is
	// the link at the tail of the list.
	for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
		if (!(ifa1->ifa_flags & IFADDR_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		// A subnet is the same only if the masks are equal. Next to a /24 primary, another address
		// in that /24 becomes secondary, while one from the same range entered as a /25 is a
		// primary of its own.
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			// Secondaries can be promoted into the place of their primary, so the addresses of a
			// subnet must share one scope.
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				nl_set_err_msg(extack, "ipv4: Invalid scope value");
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFADDR_SECONDARY;
		}
	}

	// The validators run before the address can be seen by others, so a refusal needs no more than
	// freeing it.
	struct in_validator_info ivi = {.ivi_addr = ifa->ifa_address, .ivi_dev = in_dev, .extack = extack};
	int ret = notifier_to_errno(blocking_notifier_call_chain(&inetaddr_validator_chain, NETDEV_UP, &ivi));
	if (ret) {
		inet_free_ifa(ifa);
		return ret;
	}

	// Primaries go in after last_primary, which keeps them ordered by falling scope number.
	// Secondaries stay at the tail, behind the primaries.
	if (!(ifa->ifa_flags & IFADDR_SECONDARY))
		ifap = last_primary;
	// The new entry points onward before it is published, so a reader that meets it can walk on to
	// the rest of the list.
	ifa->ifa_next = *ifap;
	rcu_assign_pointer(*ifap, ifa);
	inet_hash_insert(dev_net(in_dev->dev), ifa);

	// The new address may expire sooner than the planned run, so the work runs now and plans
	// again.
	lifetime_work_kick();
	// The address message goes out before the callbacks run, so messages they cause, such as those
	// for routes, follow it.
	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
	return 0;
}

static bool same_prefix_as(const struct in_ifaddr *deleted, const struct in_ifaddr *ifa)
{
	// This is the same test of a shared subnet that __inet_insert_ifa uses to mark secondaries.
	return deleted->ifa_mask == ifa->ifa_mask && inet_ifa_match(deleted->ifa_address, ifa);
}

// This removes the address that ifap points at. Removing a primary also removes the secondaries of
// its subnet, or promotes the first of them to primary. With destroy 0 the address is unlinked but
// stays the caller's, who may insert it again or free it. RTNL is required.
void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh, u32 portid)
{
	struct in_ifaddr *ifa1 = *ifap, *ifa, *promote = nullptr;
	// Where a promoted address goes: after the last primary of at least its scope.
	struct in_ifaddr **last_prim = ifap;
	// The link that points at the promoted address.
	struct in_ifaddr **prom_slot = nullptr;
	bool do_promote = IN_DEV_CONF_GET(in_dev, IN4CONF_PROMOTE_SECONDARIES) ||
			  ipv4_devconf_all_get(dev_net(in_dev->dev), IN4CONF_PROMOTE_SECONDARIES);

	ASSERT_RTNL();
	// On a dead record every address is about to be deleted, so there is no point in promoting
	// one.
	if (!in_dev->dead && !(ifa1->ifa_flags & IFADDR_SECONDARY)) {
		struct in_ifaddr **ifap1 = &ifa1->ifa_next;

		while ((ifa = *ifap1) != nullptr) {
			// Tracking the later primaries lets a promoted address land among them, where
			// __inet_insert_ifa would have put it.
			if (!(ifa->ifa_flags & IFADDR_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = &ifa->ifa_next;
			if (!(ifa->ifa_flags & IFADDR_SECONDARY) || !same_prefix_as(ifa1, ifa)) {
				ifap1 = &ifa->ifa_next;
				continue;
			}
			if (!do_promote) {
				inet_hash_remove(ifa);
				// ifap1 is left where it is, since the link it names now points at the next entry
				// to look at.
				rcu_assign_pointer(*ifap1, ifa->ifa_next);
				rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
				blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
				inet_free_ifa(ifa);
			} else {
				promote = ifa;
				prom_slot = ifap1;
				// One promotion is enough. The later secondaries of the subnet stay secondary, now
				// to the promoted address.
				break;
			}
		}
	}

	// The promoted address and its siblings lose their routes without a word; they get them back below.
	for (ifa = promote; ifa; ifa = ifa->ifa_next)
		if (same_prefix_as(ifa1, ifa))
			fib_del_ifaddr(ifa, ifa1);

	// From here the old primary is off the list and out of the hash, while its own ifa_next still
	// leads to the rest.
	rcu_assign_pointer(*ifap, ifa1->ifa_next);
	inet_hash_remove(ifa1);
	rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa1);

	if (promote) {
		// This is saved before the move changes promote->ifa_next. The remaining siblings lie
		// after this point.
		struct in_ifaddr *next_sec = promote->ifa_next;

		// If the promoted address directly followed the deleted one, it already stands in its
		// place. Otherwise it moves: from A1, B1, B2, A2, A3, where A1 and B1 are primaries,
		// deleting A1 leaves B1, A2, B2, A3.
		if (prom_slot != &ifa1->ifa_next) {
			rcu_assign_pointer(*prom_slot, next_sec);
			promote->ifa_next = *last_prim;
			rcu_assign_pointer(*last_prim, promote);
		}
		promote->ifa_flags &= ~IFADDR_SECONDARY;
		// For listeners a promotion looks like a new address: a message and then the NETDEV_UP
		// call. The siblings did not change, so just their routes are put back.
		rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
		blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
		for (ifa = next_sec; ifa; ifa = ifa->ifa_next)
			if (same_prefix_as(ifa1, ifa))
				fib_add_ifaddr(ifa);
	}
	if (destroy)
		inet_free_ifa(ifa1);
}

/* ---- Source selection and confirmation ---- */

static int localnet_scope(const struct in_device *in_dev)
{
	// Callers take the lower of an address's scope and this limit. With route_localnet on, a
	// host-scope address (254) is lowered to link scope (253) and passes where link scope is asked
	// for. Otherwise the limit changes nothing for scopes up to host.
	if (IN_DEV_CONF_GET(in_dev, IN4CONF_ROUTE_LOCALNET) ||
	    ipv4_devconf_all_get(dev_net(in_dev->dev), IN4CONF_ROUTE_LOCALNET))
		return RT_SCOPE_LINK;
	return RT_SCOPE_HOST;
}

// The first primary of a device usable for any destination: not link scope, within the scope asked.
static __be32 in_dev_select_addr(const struct in_device *in_dev, int scope)
{
	struct in_ifaddr *ifa;

	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		if (ifa->ifa_flags & IFADDR_SECONDARY)
			continue;
		if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
			return ifa->ifa_local;
	}
	return 0;
}

// This picks a source address in steps, the first hit winning: the device itself, its layer-3
// master, then the devices with the same master. Secondaries are passed over. The result is 0 if
// no address fits the scope.
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
	struct net_namespace *net = dev_net(dev);
	struct in_device *in_dev;
	struct in_ifaddr *ifa;
	__be32 addr = 0;
	int master_idx;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (in_dev) {
		int limit = localnet_scope(in_dev);

		in_dev_for_each_ifa_rcu(ifa, in_dev) {
			if (ifa->ifa_flags & IFADDR_SECONDARY)
				continue;
			if (min_t(int, ifa->ifa_scope, limit) > scope)
				continue;
			// An address in the destination's subnet ends the search at once. Without a
			// destination the first eligible primary does.
			if (!dst || inet_ifa_match(dst, ifa)) {
				addr = ifa->ifa_local;
				break;
			}
			// The first eligible primary is kept as the answer in case no subnet holds the
			// destination.
			if (!addr)
				addr = ifa->ifa_local;
		}
		if (addr)
			goto out;
	}

	// A device enslaved to a layer-3 master borrows the master's addresses, then those of its domain.
	master_idx = l3mdev_master_ifindex_rcu(dev);
	// For a device without a master the index is 0. The borrowing then skips this step, and the
	// loop below looks at devices that have no master either.
	if (master_idx) {
		struct net_device *master = dev_get_by_index_rcu(net, master_idx);
		if (master && (in_dev = __in_dev_get_rcu(master)) != nullptr) {
			addr = in_dev_select_addr(in_dev, scope);
			if (addr)
				goto out;
		}
	}
	{
		struct net_device *d;
		list_for_each_entry_rcu(d, &net->dev_list, ns_link) {
			if (l3mdev_master_ifindex_rcu(d) != master_idx)
				continue;
			in_dev = __in_dev_get_rcu(d);
			if (!in_dev)
				continue;
			addr = in_dev_select_addr(in_dev, scope);
			if (addr)
				goto out;
		}
	}
out:
	rcu_read_unlock();
	return addr;
}

// Two findings are collected in one walk: addr, an address that equals local (or any, if local is
// 0) and fits the scope, and same, whether one subnet holds both local and dst. A zero argument
// matches everything. The result is addr if both were found, otherwise 0. The caller holds RCU or
// RTNL.
static __be32 confirm_addr_indev(struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	int limit = localnet_scope(in_dev);
	struct in_ifaddr *ifa;
	__be32 addr = 0;
	bool same = false;

	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		int min_scope = min_t(int, ifa->ifa_scope, limit);

		// The first address that qualifies is kept, even if its subnet has nothing to do with dst.
		// If the subnet was settled earlier, the search is over.
		if (!addr && (local == ifa->ifa_local || !local) && min_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				// With local given, the candidate is local itself and the subnet test has covered
				// it. Without dst there is nothing further to compare.
				if (local || !dst)
					break;
				// The candidate lies in the destination's subnet.
				if (inet_ifa_match(addr, ifa))
					break;
				// The candidate is elsewhere, but this address lies in the destination's subnet
				// and fits the scope, so it takes over.
				if (min_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				// Look on for a wider subnet that holds the candidate.
				same = false;
			}
		}
	}
	return same ? addr : 0;
}

__be32 inet_confirm_addr(struct net_namespace *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	__be32 addr = 0;

	// With a device given just that device is asked, and the caller must hold RCU or RTNL. Without
	// one the devices of the namespace are tried in order until one confirms an address.
	if (in_dev)
		return confirm_addr_indev(in_dev, dst, local, scope);

	rcu_read_lock();
	struct net_device *dev;
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
		in_dev = __in_dev_get_rcu(dev);
		if (in_dev) {
			addr = confirm_addr_indev(in_dev, dst, local, scope);
			if (addr)
				break;
		}
	}
	rcu_read_unlock();
	return addr;
}

/* ---- Address messages ---- */

static size_t inet_nlmsg_size(void)
{
	// This must cover what inet_fill_ifaddr can write for a notification, or rtmsg_ifa warns. The
	// sum is 96 bytes: 8 for the header struct, 40 for the five 4-byte attributes, 20 for the
	// label, 8 for the protocol and 20 for the cache info. The namespace id is left out because
	// notifications do not carry it.
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) /* IFA_ADDRESS */
	       + nla_total_size(4)					   /* IFA_LOCAL */
	       + nla_total_size(4)					   /* IFA_BROADCAST */
	       + nla_total_size(IFNAMSIZ)				   /* IFA_LABEL */
	       + nla_total_size(4)					   /* IFA_FLAGS */
	       + nla_total_size(1)					   /* IFA_PROTO */
	       + nla_total_size(4)					   /* IFA_RT_PRIORITY */
	       + nla_total_size(sizeof(struct ifa_cacheinfo));
}

// Ticks since boot: jiffies start 30000 ticks before their wrap.
static u32 cstamp_delta(unsigned long stamp) { return (u32)(stamp - INITIAL_JIFFIES); }

static int inet_fill_ifaddr(struct sk_buff *skb, const struct in_ifaddr *ifa, u32 portid, u32 seq, int event,
			    unsigned int flags, int netnsid)
{
	// The callers are rtmsg_ifa, which passes a netnsid of -1 to leave that attribute out, and the
	// dump. If space runs out, the partial message is cancelled, so the buffer ends after the last
	// complete one.
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
	u32 preferred, valid;

	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	ifm->ifa_family = AF_INET;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	// The header has room for the low 8 flag bits. IFA_FLAGS further down carries the full 32.
	ifm->ifa_flags = (u8)READ_ONCE(ifa->ifa_flags);
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;

	if (netnsid >= 0 && nla_put_u32(skb, IFA_TARGET_NETNSID, (u32)netnsid))
		goto fail;

	if (!(READ_ONCE(ifa->ifa_flags) & IFADDR_PERMANENT)) {
		preferred = READ_ONCE(ifa->ifa_preferred_lft);
		valid = READ_ONCE(ifa->ifa_valid_lft);
		if (preferred != INFINITY_LIFE_TIME) {
			unsigned long tval = (jiffies - READ_ONCE(ifa->ifa_tstamp)) / HZ;

			// What is sent is the time left, not the time configured. With preferred 30 and valid
			// 60, a message after 45 seconds says 0 and 15.
			preferred = preferred > tval ? preferred - (u32)tval : 0;
			if (valid != INFINITY_LIFE_TIME)
				valid = valid > tval ? valid - (u32)tval : 0;
		}
	} else {
		preferred = INFINITY_LIFE_TIME;
		valid = INFINITY_LIFE_TIME;
	}
	// Fields that are zero or empty are left out, so their absence tells the reader that they are
	// not set.
	if (ifa->ifa_address && nla_put(skb, IFA_ADDRESS, 4, &ifa->ifa_address))
		goto fail;
	if (ifa->ifa_local && nla_put(skb, IFA_LOCAL, 4, &ifa->ifa_local))
		goto fail;
	if (ifa->ifa_broadcast && nla_put(skb, IFA_BROADCAST, 4, &ifa->ifa_broadcast))
		goto fail;
	if (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label))
		goto fail;
	if (ifa->ifa_proto && nla_put_u8(skb, IFA_PROTO, ifa->ifa_proto))
		goto fail;
	if (nla_put_u32(skb, IFA_FLAGS, READ_ONCE(ifa->ifa_flags)))
		goto fail;
	if (ifa->ifa_rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->ifa_rt_priority))
		goto fail;
	{
		struct ifa_cacheinfo ci = {
			.ifa_prefered = preferred,
			.ifa_valid = valid,
			.cstamp = cstamp_delta(READ_ONCE(ifa->ifa_cstamp)),
			.tstamp = cstamp_delta(READ_ONCE(ifa->ifa_tstamp)),
		};
		if (nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci))
			goto fail;
	}
	nlmsg_end(skb, nlh);
	return 0;
fail:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	struct net_namespace *net = dev_net(ifa->ifa_dev->dev);
	u32 seq = nlh ? nlh->nlmsg_seq : 0;
	int err = -ENOBUFS;

	// Dumps build their sequence from this counter, so they can notice that addresses changed
	// between two parts. It is raised before the allocation and so counts the change even if no
	// message can be sent.
	atomic_inc(&net->ipv4.dev_addr_genid);
	struct sk_buff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0, -1);
	if (err < 0) {
		// The size above covers every attribute.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, portid, RTNL_GROUP_IPV4_IFADDR, nlh, GFP_KERNEL);
	return;
errout:
	// A lost message is reported to the group's listeners as a socket error, which tells them to
	// read the addresses again.
	rtnl_set_sk_err(net, RTNL_GROUP_IPV4_IFADDR, err);
}

// The types set the minimum lengths on which the readers below rely: nla_addr copies 4 bytes and
// rtm_to_ifaddr a whole ifa_cacheinfo, neither checking again.
static const struct nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
	[IFA_UNSPEC] = {},
	[IFA_ADDRESS] = {.type = NLA_U32},
	[IFA_LOCAL] = {.type = NLA_U32},
	[IFA_LABEL] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
	[IFA_BROADCAST] = {.type = NLA_U32},
	[IFA_ANYCAST] = {},
	[IFA_CACHEINFO] = {.type = NLA_UNSPEC, .len = sizeof(struct ifa_cacheinfo)},
	[IFA_MULTICAST] = {},
	[IFA_FLAGS] = {.type = NLA_U32},
	[IFA_RT_PRIORITY] = {.type = NLA_U32},
	[IFA_TARGET_NETNSID] = {.type = NLA_S32},
	[IFA_PROTO] = {.type = NLA_U8},
};

// The attribute must hold at least 4 bytes, as ifa_ipv4_policy ensures for the attributes passed
// in here.
static __be32 nla_addr(const struct nlattr *nla)
{
	__be32 a;
	memcpy(&a, nla_data(nla), 4);
	return a;
}

static int ifa_parse(struct nlattr **tb, const struct nlmsghdr *nlh, unsigned int validate,
		     struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(struct ifaddrmsg)),
			   nlmsg_attrlen(nlh, sizeof(struct ifaddrmsg)), ifa_ipv4_policy, validate, extack);
}

// This turns a request into an unlinked address, which the caller then owns, or into an error
// pointer. The lifetimes come back separately because set_ifa_lifetime has to apply them.
static struct in_ifaddr *rtm_to_ifaddr(struct net_namespace *net, struct nlmsghdr *nlh, u32 *pvalid_lft,
				       u32 *pprefered_lft, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[IFA_MAX + 1];
	int err;

	// The length is checked first, since the header and the attributes behind it are read next.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		nl_set_err_msg(extack, "Invalid header length");
		return (struct in_ifaddr *)ERR_PTR(-EINVAL);
	}
	err = ifa_parse(tb, nlh, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return (struct in_ifaddr *)ERR_PTR(err);

	auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	// The mask is built from this value below, and an IPv4 prefix has at most 32 bits.
	if (ifm->ifa_prefixlen > 32) {
		nl_set_err_msg(extack, "ipv4: Invalid prefix length");
		return (struct in_ifaddr *)ERR_PTR(-EINVAL);
	}
	if (!tb[IFA_LOCAL]) {
		nl_set_err_msg(extack, "ipv4: Local address is not supplied");
		return (struct in_ifaddr *)ERR_PTR(-EINVAL);
	}
	struct net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	if (!dev) {
		nl_set_err_msg(extack, "ipv4: Device not found");
		return (struct in_ifaddr *)ERR_PTR(-ENODEV);
	}
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return (struct in_ifaddr *)ERR_PTR(-ENOBUFS);
	struct in_ifaddr *ifa = inet_alloc_ifa(in_dev);
	if (!ifa)
		return (struct in_ifaddr *)ERR_PTR(-ENOBUFS);

	// A device configured by hand no longer follows "default".
	in_dev_mark_all_set(in_dev);

	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	// The attribute wins over the header, whose flags field is just 8 bits wide.
	ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	ifa->ifa_local = nla_addr(tb[IFA_LOCAL]);
	// On a point-to-point link ifa_address is the peer's address. Without the attribute it equals
	// the local one.
	ifa->ifa_address = tb[IFA_ADDRESS] ? nla_addr(tb[IFA_ADDRESS]) : ifa->ifa_local;
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_addr(tb[IFA_BROADCAST]);
	if (tb[IFA_RT_PRIORITY])
		ifa->ifa_rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
	if (tb[IFA_PROTO])
		ifa->ifa_proto = *(const u8 *)nla_data(tb[IFA_PROTO]);
	if (tb[IFA_LABEL])
		nla_strscpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);

	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;

		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		// A valid time of 0 would be an address that is dead on arrival, and an address cannot be
		// preferred for longer than it is valid: preferred 60 with valid 30 is refused.
		if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
			nl_set_err_msg(extack, "ipv4: address lifetime invalid");
			inet_free_ifa(ifa);
			return (struct in_ifaddr *)ERR_PTR(-EINVAL);
		}
		*pvalid_lft = ci.ifa_valid;
		*pprefered_lft = ci.ifa_prefered;
	} else {
		*pvalid_lft = INFINITY_LIFE_TIME;
		*pprefered_lft = INFINITY_LIFE_TIME;
	}
	return ifa;
}

// The test is the one for which __inet_insert_ifa returns -EEXIST: same mask, same subnet, same
// local address. Finding the address beforehand lets a request with replace change it.
static struct in_ifaddr *find_matching_ifa(struct in_ifaddr *ifa)
{
	struct in_ifaddr *ifa1;

	if (!ifa->ifa_local)
		return nullptr;
	in_dev_for_each_ifa_rtnl(ifa1, ifa->ifa_dev)
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
		    ifa1->ifa_local == ifa->ifa_local)
			return ifa1;
	return nullptr;
}

static int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;

	ASSERT_RTNL();
	struct in_ifaddr *ifa = rtm_to_ifaddr(net, nlh, &valid_lft, &prefered_lft, extack);
	if (IS_ERR(ifa))
		return (int)PTR_ERR(ifa);

	struct in_ifaddr *existing = find_matching_ifa(ifa);
	if (!existing) {
		set_ifa_lifetime(ifa, valid_lft, prefered_lft);
		// The group is joined before the insertion, because from then on ifa belongs to
		// __inet_insert_ifa, which may free it.
		if (ifa->ifa_flags & IFADDR_MCAUTOJOIN) {
			int err = ip_mc_autojoin_config(net, true, ifa);
			if (err < 0) {
				nl_set_err_msg(extack, "ipv4: Multicast auto join failed");
				inet_free_ifa(ifa);
				return err;
			}
		}
		return __inet_insert_ifa(ifa, nlh, NL_CB(skb).portid, extack);
	}

	// The address built from the request has served its purpose once these two values are saved.
	// The existing one keeps its flags apart from the lifetime ones, and also its label, scope and
	// broadcast address.
	u32 new_metric = ifa->ifa_rt_priority;
	u8 new_proto = ifa->ifa_proto;
	inet_free_ifa(ifa);
	if (!(nlh->nlmsg_flags & NLM_F_REPLACE) || (nlh->nlmsg_flags & NLM_F_EXCL_NEW)) {
		nl_set_err_msg(extack, "ipv4: Address already assigned");
		return -EEXIST;
	}
	ifa = existing;
	if (ifa->ifa_rt_priority != new_metric) {
		// The routes are changed while ifa_rt_priority still holds the old metric.
		fib_prefix_metric_change(ifa, new_metric);
		ifa->ifa_rt_priority = new_metric;
	}
	ifa->ifa_proto = new_proto;
	set_ifa_lifetime(ifa, valid_lft, prefered_lft);
	// The new lifetimes may end sooner than the planned run of the lifetime work.
	lifetime_work_kick();
	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, NL_CB(skb).portid);
	return 0;
}

static int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	struct in_ifaddr **ifap, *ifa;

	ASSERT_RTNL();
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = ifa_parse(tb, nlh, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	struct net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
	if (!in_dev) {
		nl_set_err_msg(extack, "ipv4: Device not found");
		return -ENODEV;
	}
	// An attribute that is present must match; one that is absent is not looked at. The first
	// address to pass is deleted and the search stops, so a request without attributes removes the
	// first address of the device.
	for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_addr(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		// The subnet is compared together with its length: a /25 request does not remove a /24
		// address.
		if (tb[IFA_ADDRESS] &&
		    (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_addr(tb[IFA_ADDRESS]), ifa)))
			continue;
		// The group is left before the deletion, which gives the address up for freeing.
		if (ipv4_is_multicast(ifa->ifa_address))
			ip_mc_autojoin_config(net, false, ifa);
		__inet_del_ifa(in_dev, ifap, 1, nlh, NL_CB(skb).portid);
		return 0;
	}
	nl_set_err_msg(extack, "ipv4: Address not found");
	return -EADDRNOTAVAIL;
}

#define DEVINET_DEV_BUCKETS 256

// Dump positions: words 0-2 are the bucket, the device in it and the address on it.
static int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct netlink_ext_ack *extack = cb->extack;
	struct net_namespace *net = sock_net(skb->sk);
	struct net_namespace *tgt_net = net;
	struct nlattr *tb[IFA_MAX + 1];
	unsigned int flags = NLM_F_MULTI_MSG;
	int netnsid = -1, ifindex = 0, err = 0;

	// A strict request may name a device and a target namespace and must leave everything else in
	// the header zero. Without strict checking the header's device index is not looked at.
	if (cb->strict_check) {
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
			nl_set_err_msg(extack, "ipv4: Invalid header for address dump request");
			return -EINVAL;
		}
		auto *ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
		if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
			nl_set_err_msg(extack, "ipv4: Invalid values in header for address dump request");
			return -EINVAL;
		}
		ifindex = (int)ifm->ifa_index;
		// The flag in the replies tells the reader that this is not the full list.
		if (ifindex)
			flags |= NLM_F_DUMP_FILTERED;
		err = ifa_parse(tb, nlh, NL_VALIDATE_STRICT, extack);
		if (err < 0)
			return err;
		for (int i = 0; i <= IFA_MAX; i++) {
			if (tb[i] && i != IFA_TARGET_NETNSID) {
				nl_set_err_msg(extack, "ipv4: Unsupported attribute in dump request");
				return -EINVAL;
			}
		}
	} else if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg)) ||
		   ifa_parse(tb, nlh, NL_VALIDATE_LIBERAL, nullptr) < 0) {
		// Old programs send a bare family byte: that is a dump of everything.
		memset(tb, 0, sizeof(tb));
	}
	if (tb[IFA_TARGET_NETNSID]) {
		netnsid = (int)nla_get_u32(tb[IFA_TARGET_NETNSID]);
		// On success this holds a reference on the target namespace, so the later exits go through
		// out, where it is released.
		tgt_net = rtnl_get_net_ns_capable(NL_CB(cb->request).sk, netnsid);
		if (IS_ERR(tgt_net)) {
			nl_set_err_msg(extack, "ipv4: Invalid target network namespace id");
			return (int)PTR_ERR(tgt_net);
		}
	}

	long s_h = cb->words[0], s_idx = cb->words[1], s_ip_idx = cb->words[2];
	long h = s_h, idx = 0, ip_idx = 0;
	// The sum changes when an address or a device does, by which nl_dump_mark_changed can flag a
	// dump whose parts do not belong together. A sum of 0 is replaced, so cb->seq is never 0.
	u32 seq = (u32)atomic_read(&tgt_net->ipv4.dev_addr_genid) + tgt_net->dev_list_seq;
	cb->seq = seq ? seq : 0x80000000u;

	if (ifindex) {
		struct net_device *dev = __dev_get_by_index(tgt_net, ifindex);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
		// Word 0 marks the device's addresses as all written.
		if (s_h) {
			err = 0;
			goto done;
		}
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		if (in_dev) {
			struct in_ifaddr *ifa;
			ip_idx = 0;
			in_dev_for_each_ifa_rtnl(ifa, in_dev) {
				if (ip_idx < s_ip_idx) {
					ip_idx++;
					continue;
				}
				// The tail before the write is where the next message's header will be, which is
				// what has to be marked.
				struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
				err = inet_fill_ifaddr(skb, ifa, NL_CB(cb->request).portid, nlh->nlmsg_seq, RTM_NEWADDR,
						       flags, netnsid);
				if (err < 0)
					break;
				nl_dump_mark_changed(cb, mark);
				ip_idx++;
			}
			// When the buffer is full, the index of the address that did not fit is kept, and the
			// next call starts with it.
			cb->words[2] = err < 0 ? ip_idx : 0;
			if (err < 0)
				goto done;
			err = 0;
		}
		cb->words[0] = 1;
		goto done;
	}

	// The saved device position belongs to the bucket where the last call stopped, so it is
	// cleared for the following ones. After a stop at words 5, 2, 3, the next call goes to bucket
	// 5, skips two devices, skips three addresses on the third and continues with its fourth.
	for (; h < DEVINET_DEV_BUCKETS; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		hlist_for_each_entry(dev, &tgt_net->dev_index_hash[h], index_link) {
			if (idx < s_idx) {
				idx++;
				continue;
			}
			// The saved address position belongs to one device. If that one has been passed,
			// counting starts at 0.
			if (idx > s_idx)
				s_ip_idx = 0;
			struct in_device *in_dev = __in_dev_get_rtnl(dev);
			if (in_dev) {
				struct in_ifaddr *ifa;
				ip_idx = 0;
				in_dev_for_each_ifa_rtnl(ifa, in_dev) {
					if (ip_idx < s_ip_idx) {
						ip_idx++;
						continue;
					}
					struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
					err = inet_fill_ifaddr(skb, ifa, NL_CB(cb->request).portid, nlh->nlmsg_seq,
							       RTM_NEWADDR, flags, netnsid);
					if (err < 0)
						goto save;
					nl_dump_mark_changed(cb, mark);
					ip_idx++;
				}
			}
			s_ip_idx = 0;
			idx++;
		}
	}
	// A finished walk saves bucket 256. The next call then writes nothing and returns 0, which
	// ends the dump.
	err = 0;
	ip_idx = 0;
save:
	cb->words[0] = h;
	cb->words[1] = idx;
	cb->words[2] = ip_idx;
done:
	// A full buffer is normal when it holds something: its length is returned and the dump goes
	// on. The error is returned if not even one message fitted, since 0 would look like the end.
	if (err < 0 && skb->len)
		err = (int)skb->len;
	else if (err >= 0)
		err = (int)skb->len;
out:
	if (netnsid >= 0)
		net_release(tgt_net);
	return err;
}

/* ---- Netconf messages ---- */

static int inet_netconf_msgsize_devconf(int type)
{
	int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); /* NETCONFA_IFINDEX */
	bool all = type == NETCONFA_ALL;

	if (all || type == NETCONFA_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_RP_FILTER)
		size += nla_total_size(4);
	if (all || type == NETCONFA_MC_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_BC_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_PROXY_NEIGH)
		size += nla_total_size(4);
	if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
		size += nla_total_size(4);
	return size;
}

static int nla_put_s32v(struct sk_buff *skb, int type, int v) { return nla_put(skb, type, 4, &v); }

static int inet_netconf_fill_devconf(struct sk_buff *skb, int ifindex, struct ipv4_devconf *devconf, u32 portid,
				     u32 seq, int event, unsigned int flags, int type)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), (int)flags);
	bool all = type == NETCONFA_ALL;

	if (!nlh)
		return -EMSGSIZE;
	auto *ncm = (struct netconfmsg *)nlmsg_data(nlh);
	ncm->ncm_family = AF_INET;
	if (nla_put_s32v(skb, NETCONFA_IFINDEX, ifindex))
		goto fail;
	// A message about a record that is going away carries just the index.
	if (!devconf)
		goto out;
	if ((all || type == NETCONFA_FORWARDING) &&
	    nla_put_s32v(skb, NETCONFA_FORWARDING, ipv4_devconf_get(devconf, IN4CONF_FORWARDING)))
		goto fail;
	if ((all || type == NETCONFA_RP_FILTER) &&
	    nla_put_s32v(skb, NETCONFA_RP_FILTER, ipv4_devconf_get(devconf, IN4CONF_RP_FILTER)))
		goto fail;
	if ((all || type == NETCONFA_MC_FORWARDING) &&
	    nla_put_s32v(skb, NETCONFA_MC_FORWARDING, ipv4_devconf_get(devconf, IN4CONF_MC_FORWARDING)))
		goto fail;
	if ((all || type == NETCONFA_BC_FORWARDING) &&
	    nla_put_s32v(skb, NETCONFA_BC_FORWARDING, ipv4_devconf_get(devconf, IN4CONF_BC_FORWARDING)))
		goto fail;
	if ((all || type == NETCONFA_PROXY_NEIGH) &&
	    nla_put_s32v(skb, NETCONFA_PROXY_NEIGH, ipv4_devconf_get(devconf, IN4CONF_PROXY_ARP)))
		goto fail;
	if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
	    nla_put_s32v(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
			 ipv4_devconf_get(devconf, IN4CONF_IGNORE_ROUTES_WITH_LINKDOWN)))
		goto fail;
out:
	nlmsg_end(skb, nlh);
	return 0;
fail:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// This sends one record's settings, or the single one that type names, to the netconf listeners.
// Nothing is returned; a failure is put on the listeners' sockets as an error.
void inet_netconf_notify_devconf(struct net_namespace *net, int event, int type, int ifindex,
				 struct ipv4_devconf *devconf)
{
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new((size_t)inet_netconf_msgsize_devconf(devconf ? type : -2) - NLMSG_HDRLEN,
					GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, event, 0, type);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_IPV4_NETCONF, nullptr, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_IPV4_NETCONF, err);
}

static const struct nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
	[NETCONFA_UNSPEC] = {},
	[NETCONFA_IFINDEX] = {.type = NLA_S32},
	[NETCONFA_FORWARDING] = {.type = NLA_S32},
	[NETCONFA_RP_FILTER] = {.type = NLA_S32},
	[NETCONFA_MC_FORWARDING] = {},
	[NETCONFA_PROXY_NEIGH] = {.type = NLA_S32},
	[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = {.type = NLA_S32},
	[NETCONFA_INPUT] = {},
	[NETCONFA_BC_FORWARDING] = {},
};

static int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct nlattr *tb[NETCONFA_MAX + 1];
	struct ipv4_devconf *devconf;
	bool strict = netlink_strict_get_check(in_skb);
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
		nl_set_err_msg(extack, "ipv4: Invalid header for netconf get request");
		return -EINVAL;
	}
	err = __nla_parse(tb, NETCONFA_MAX, nlmsg_attrdata(nlh, sizeof(struct netconfmsg)),
			  nlmsg_attrlen(nlh, sizeof(struct netconfmsg)), devconf_ipv4_policy,
			  strict ? NL_VALIDATE_STRICT : NL_VALIDATE_LIBERAL, extack);
	if (err)
		return err;
	// A strict request may carry the index and nothing else.
	if (strict) {
		for (int i = 0; i <= NETCONFA_MAX; i++) {
			if (tb[i] && i != NETCONFA_IFINDEX) {
				nl_set_err_msg(extack, "ipv4: Unsupported attribute in netconf get request");
				return -EINVAL;
			}
		}
	}
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;

	int ifindex = (int)nla_get_u32(tb[NETCONFA_IFINDEX]);
	// The two special indices name the namespace's own records. Other values must belong to a
	// device that has IPv4 state.
	switch (ifindex) {
	case NETCONFA_IFINDEX_ALL:
		devconf = net->ipv4.devconf_all;
		break;
	case NETCONFA_IFINDEX_DEFAULT:
		devconf = net->ipv4.devconf_dflt;
		break;
	default: {
		struct net_device *dev = __dev_get_by_index(net, ifindex);
		struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
		if (!in_dev)
			return -EINVAL;
		devconf = &in_dev->cnf;
	}
	}

	// The reply carries every setting that netconf knows, whatever the request contained.
	struct sk_buff *skb = nlmsg_new((size_t)inet_netconf_msgsize_devconf(NETCONFA_ALL) - NLMSG_HDRLEN, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	err = inet_netconf_fill_devconf(skb, ifindex, devconf, NL_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF,
					0, NETCONFA_ALL);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);
}

// Dump positions: word 0 the bucket (256 then "all", 257 "default"), word 1 the device in it.
static int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	long h, s_h = cb->words[0], idx = 0, s_idx = cb->words[1];

	if (cb->strict_check) {
		struct netlink_ext_ack *extack = cb->extack;

		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
			nl_set_err_msg(extack, "ipv4: Invalid header for netconf dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(struct netconfmsg))) {
			nl_set_err_msg(extack, "ipv4: Invalid data after header in netconf dump request");
			return -EINVAL;
		}
	}

	u32 seq = (u32)atomic_read(&net->ipv4.dev_addr_genid) + net->dev_list_seq;
	cb->seq = seq ? seq : 0x80000000u;
	for (h = s_h; h < DEVINET_DEV_BUCKETS; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		rcu_read_lock();
		hlist_for_each_entry_rcu(dev, &net->dev_index_hash[h], index_link) {
			if (idx < s_idx) {
				idx++;
				continue;
			}
			struct in_device *in_dev = __in_dev_get_rcu(dev);
			// A device without IPv4 state still counts, so that the saved position means the same
			// device when the walk resumes.
			if (!in_dev) {
				idx++;
				continue;
			}
			struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
			if (inet_netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf, NL_CB(cb->request).portid,
						      nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI_MSG, NETCONFA_ALL) < 0) {
				// The position of the device that did not fit is saved at done, and the next call
				// begins with it.
				rcu_read_unlock();
				goto done;
			}
			nl_dump_mark_changed(cb, mark);
			idx++;
		}
		rcu_read_unlock();
	}
	// The two namespace records follow the devices as if they were buckets 256 and 257. If "all"
	// fits but "default" does not, 257 is saved and the next call writes "default" alone. At 258
	// there is nothing left and the dump ends.
	if (h == DEVINET_DEV_BUCKETS) {
		if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all,
					      NL_CB(cb->request).portid, nlh->nlmsg_seq, RTM_NEWNETCONF,
					      NLM_F_MULTI_MSG, NETCONFA_ALL) < 0)
			goto done;
		h++;
	}
	if (h == DEVINET_DEV_BUCKETS + 1) {
		if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt,
					      NL_CB(cb->request).portid, nlh->nlmsg_seq, RTM_NEWNETCONF,
					      NLM_F_MULTI_MSG, NETCONFA_ALL) < 0)
			goto done;
		h++;
	}
	idx = 0;
done:
	cb->words[0] = h;
	cb->words[1] = idx;
	return (int)skb->len;
}

/* ---- Settings files ---- */

static int devconf_index(const struct ctl_table *ctl)
{
	auto *cnf = (struct ipv4_devconf *)ctl->extra1;
	// The setting's number follows from where the file's data lies in the record: an entry that
	// points at data[0] is setting 1.
	return (int)((int *)ctl->data - cnf->data) + 1;
}

static int devinet_conf_ifindex(struct net_namespace *net, struct ipv4_devconf *cnf)
{
	// The two namespace records must be ruled out first. They are allocated on their own and not
	// inside an in_device, so container_of would give a wrong pointer for them.
	if (cnf == net->ipv4.devconf_dflt)
		return NETCONFA_IFINDEX_DEFAULT;
	if (cnf == net->ipv4.devconf_all)
		return NETCONFA_IFINDEX_ALL;
	return container_of(cnf, struct in_device, cnf)->dev->ifindex;
}

// "default" changed setting n: devices that never set it themselves follow.
static void devinet_copy_dflt_conf(struct net_namespace *net, int n)
{
	struct net_device *dev;

	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		// A marked setting was chosen for this device and is left alone. Copying does not mark it,
		// so the device follows the next change as well.
		if (in_dev && !ipv4_devconf_is_marked(&in_dev->cnf, n))
			WRITE_ONCE(in_dev->cnf.data[n - 1], ipv4_devconf_get(net->ipv4.devconf_dflt, n));
	}
	rcu_read_unlock();
}

static int devinet_conf_proc(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The old value is read before the write, because proc_dointvec stores straight into the
	// record.
	int old = *(int *)ctl->data;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	int new_value = *(int *)ctl->data;

	if (write && !ret) {
		auto *cnf = (struct ipv4_devconf *)ctl->extra1;
		auto *net = (struct net_namespace *)ctl->extra2;
		int i = devconf_index(ctl);

		// A write marks the setting even if the value stays the same: writing the current value is
		// the way to pin it against later changes of "default".
		ipv4_devconf_mark(cnf, i);
		if (cnf == net->ipv4.devconf_dflt)
			devinet_copy_dflt_conf(net, i);
		// Cached routes may rest on these two settings. For accept_local just the step from on to
		// off matters; for bc_forwarding a change in either direction does.
		if ((i == IN4CONF_ACCEPT_LOCAL && old && !new_value) ||
		    (i == IN4CONF_BC_FORWARDING && new_value != old))
			rt_cache_flush(net);
		if (new_value != old) {
			// Three settings are announced from here. The others give 0 and no message. Forwarding
			// has a handler of its own.
			int type = i == IN4CONF_RP_FILTER	  ? NETCONFA_RP_FILTER
				   : i == IN4CONF_PROXY_ARP ? NETCONFA_PROXY_NEIGH
				   : i == IN4CONF_IGNORE_ROUTES_WITH_LINKDOWN
				       ? NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN
				       : 0;
			if (type)
				inet_netconf_notify_devconf(net, RTM_NEWNETCONF, type, devinet_conf_ifindex(net, cnf),
							    cnf);
		}
	}
	return ret;
}

static int ipv4_doint_and_flush(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old = *(int *)ctl->data;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	// The settings with this handler play a part in route decisions, so a changed value drops the
	// cached routes. Writing the same value again costs nothing.
	if (write && *(int *)ctl->data != old)
		rt_cache_flush((struct net_namespace *)ctl->extra2);
	return ret;
}

// "all" has been written already when this runs; its value is carried to "default" and to the
// devices, with a message for each. The caller holds RTNL, which keeps the device list still.
static void inet_forward_change(struct net_namespace *net)
{
	struct ipv4_devconf *all = net->ipv4.devconf_all, *dflt = net->ipv4.devconf_dflt;
	int on = ipv4_devconf_get(all, IN4CONF_FORWARDING);
	struct net_device *dev;

	// A router does not take redirects, so accept_redirects of "all" becomes the opposite of
	// forwarding: 0 when it is switched on, 1 when it is switched off.
	WRITE_ONCE(all->data[IN4CONF_ACCEPT_REDIRECTS - 1], !on);
	WRITE_ONCE(dflt->data[IN4CONF_FORWARDING - 1], on);
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, all);
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, dflt);

	list_for_each_entry(dev, &net->dev_list, ns_link) {
		// Packets merged by LRO must not be forwarded. Switching forwarding off does not turn LRO
		// back on.
		if (on)
			dev_disable_lro(dev);
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		if (in_dev) {
			ipv4_devconf_set(&in_dev->cnf, IN4CONF_FORWARDING, on);
			inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex,
						    &in_dev->cnf);
		}
	}
}

// The write is retried from the start once the lock holder is done.
static int devinet_restart_write(void)
{
	// The pending-signal flag sends the task through signal handling on its way out, and that is
	// where the restart code takes effect.
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

static int devinet_sysctl_forward(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	auto *net = (struct net_namespace *)ctl->extra2;
	int *valp = (int *)ctl->data;
	// The value and the file position are kept so that the write can be undone if RTNL is busy.
	int val = *valp;
	loff_t pos = *ppos;

	// Beyond the file mode, a writer needs the right over networks in the user namespace that owns
	// this one.
	if (write && !ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (write && *valp != val) {
		if (valp != &net->ipv4.devconf_dflt->data[IN4CONF_FORWARDING - 1]) {
			// Waiting here could deadlock: these files are unregistered under RTNL, and that may
			// have to wait for a running handler. So the write is undone and started again.
			if (!rtnl_trylock()) {
				*valp = val;
				*ppos = pos;
				return devinet_restart_write();
			}
			// The file ip_forward points at this same value, so writing it has the same effect as
			// writing "all".
			if (valp == &net->ipv4.devconf_all->data[IN4CONF_FORWARDING - 1]) {
				inet_forward_change(net);
			} else {
				auto *cnf = (struct ipv4_devconf *)ctl->extra1;
				struct in_device *idev = container_of(cnf, struct in_device, cnf);
				// One device was changed, so just that device gives up LRO and is announced.
				if (*valp)
					dev_disable_lro(idev->dev);
				inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, idev->dev->ifindex,
							    cnf);
			}
			rtnl_unlock();
			rt_cache_flush(net);
		} else {
			// "default" matters to devices created later. No existing device changes, so neither
			// RTNL nor a route flush is needed.
			inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
						    net->ipv4.devconf_dflt);
		}
	}
	return ret;
}

struct devconf_entry {
	const char *name;
	// The setting's number, counted from 1; its value is at data[n - 1].
	int n;
	umode_t mode;
	proc_handler_t *handler;
};

// The directory's order.
static constexpr struct devconf_entry devconf_entries[] = {
	{"forwarding", IN4CONF_FORWARDING, 0644, devinet_sysctl_forward},
	{"mc_forwarding", IN4CONF_MC_FORWARDING, 0444, devinet_conf_proc},
	{"bc_forwarding", IN4CONF_BC_FORWARDING, 0644, devinet_conf_proc},
	{"accept_redirects", IN4CONF_ACCEPT_REDIRECTS, 0644, devinet_conf_proc},
	{"secure_redirects", IN4CONF_SECURE_REDIRECTS, 0644, devinet_conf_proc},
	{"shared_media", IN4CONF_SHARED_MEDIA, 0644, devinet_conf_proc},
	{"rp_filter", IN4CONF_RP_FILTER, 0644, devinet_conf_proc},
	{"send_redirects", IN4CONF_SEND_REDIRECTS, 0644, devinet_conf_proc},
	{"accept_source_route", IN4CONF_ACCEPT_SOURCE_ROUTE, 0644, devinet_conf_proc},
	{"accept_local", IN4CONF_ACCEPT_LOCAL, 0644, devinet_conf_proc},
	{"src_valid_mark", IN4CONF_SRC_VMARK, 0644, devinet_conf_proc},
	{"proxy_arp", IN4CONF_PROXY_ARP, 0644, devinet_conf_proc},
	{"medium_id", IN4CONF_MEDIUM_ID, 0644, devinet_conf_proc},
	{"bootp_relay", IN4CONF_BOOTP_RELAY, 0644, devinet_conf_proc},
	{"log_martians", IN4CONF_LOG_MARTIANS, 0644, devinet_conf_proc},
	{"tag", IN4CONF_TAG, 0644, devinet_conf_proc},
	{"arp_filter", IN4CONF_ARPFILTER, 0644, devinet_conf_proc},
	{"arp_announce", IN4CONF_ARP_ANNOUNCE, 0644, devinet_conf_proc},
	{"arp_ignore", IN4CONF_ARP_IGNORE, 0644, devinet_conf_proc},
	{"arp_accept", IN4CONF_ARP_ACCEPT, 0644, devinet_conf_proc},
	{"arp_notify", IN4CONF_ARP_NOTIFY, 0644, devinet_conf_proc},
	{"arp_evict_nocarrier", IN4CONF_ARP_EVICT_NOCARRIER, 0644, devinet_conf_proc},
	{"proxy_arp_pvlan", IN4CONF_PROXY_ARP_PVLAN, 0644, devinet_conf_proc},
	{"force_igmp_version", IN4CONF_FORCE_IGMP_VERSION, 0644, devinet_conf_proc},
	{"igmpv2_unsolicited_report_interval", IN4CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 0644, devinet_conf_proc},
	{"igmpv3_unsolicited_report_interval", IN4CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, 0644, devinet_conf_proc},
	{"ignore_routes_with_linkdown", IN4CONF_IGNORE_ROUTES_WITH_LINKDOWN, 0644, devinet_conf_proc},
	{"drop_gratuitous_arp", IN4CONF_DROP_GRATUITOUS_ARP, 0644, devinet_conf_proc},
	{"disable_xfrm", IN4CONF_NOXFRM, 0644, ipv4_doint_and_flush},
	{"disable_policy", IN4CONF_NOPOLICY, 0644, ipv4_doint_and_flush},
	{"promote_secondaries", IN4CONF_PROMOTE_SECONDARIES, 0644, ipv4_doint_and_flush},
	{"route_localnet", IN4CONF_ROUTE_LOCALNET, 0644, ipv4_doint_and_flush},
	{"drop_unicast_in_l2_multicast", IN4CONF_DROP_UNICAST_IN_L2_MULTICAST, 0644, ipv4_doint_and_flush},
};
// The registration below loops up to IN4CONF_MAX, so the table must have exactly that many
// entries. The check catches a setting that was added without its file.
static_assert(sizeof(devconf_entries) / sizeof(devconf_entries[0]) == IN4CONF_MAX);

// This creates the directory of one record and announces the record. The table is allocated per
// record because its entries point into that record; __devinet_sysctl_unregister frees it.
static int __devinet_sysctl_register(struct net_namespace *net, const char *dev_name, int ifindex,
				     struct ipv4_devconf *p)
{
	// The space is enough for the longest name: 14 characters of path, 15 of name and the final
	// zero make 30, and the array has 31.
	char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
	auto *t = (struct ctl_table *)kcalloc(IN4CONF_MAX, sizeof(struct ctl_table), GFP_KERNEL);

	if (!t)
		return -ENOMEM;
	for (int i = 0; i < IN4CONF_MAX; i++) {
		t[i].procname = devconf_entries[i].name;
		// The files read and write the record itself, so it must not be freed before they are
		// unregistered.
		t[i].data = &p->data[devconf_entries[i].n - 1];
		t[i].maxlen = sizeof(int);
		t[i].mode = devconf_entries[i].mode;
		t[i].proc_handler = devconf_entries[i].handler;
		t[i].extra1 = p;
		t[i].extra2 = net;
	}
	snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
	p->sysctl = register_net_sysctl_sz(net, path, t, IN4CONF_MAX);
	if (!p->sysctl) {
		kfree(t);
		return -ENOMEM;
	}
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
	return 0;
}

static void __devinet_sysctl_unregister(struct net_namespace *net, struct ipv4_devconf *cnf, int ifindex)
{
	struct ctl_table_header *hdr = cnf->sysctl;

	// Without a header no files were registered, and just the message below is sent.
	if (hdr) {
		// The table is fetched first, because the header must not be used after it is
		// unregistered. The table itself has to last until then, so it is freed at the end.
		struct ctl_table *t = hdr->ctl_table_arg;
		cnf->sysctl = nullptr;
		unregister_net_sysctl_table(hdr);
		kfree(t);
	}
	inet_netconf_notify_devconf(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

static int devinet_sysctl_register(struct in_device *idev)
{
	const char *name = idev->dev->name;

	// Those names belong to the namespace's own records.
	if (!strcmp(name, "default") || !strcmp(name, "all"))
		return -EINVAL;
	// The device's ARP files first (net/ipv4/neigh/<dev>), then its settings.
	int err = neigh_sysctl_register(idev->dev, idev->arp_parms, nullptr);
	if (err)
		return err;
	err = __devinet_sysctl_register(dev_net(idev->dev), name, idev->dev->ifindex, &idev->cnf);
	// On failure the ARP files go again, so the caller finds either both directories or neither.
	if (err)
		neigh_sysctl_unregister(idev->arp_parms);
	return err;
}

static void devinet_sysctl_unregister(struct in_device *idev)
{
	__devinet_sysctl_unregister(dev_net(idev->dev), &idev->cnf, idev->dev->ifindex);
	neigh_sysctl_unregister(idev->arp_parms);
}

/* ---- Device events ---- */

static bool inetdev_valid_mtu(unsigned int mtu) { return mtu >= 68; }

// This builds a device's IPv4 record and publishes it. The record starts with one reference, which
// inetdev_destroy drops. The result is an error pointer on failure, with nothing left behind on
// the device. RTNL is required.
struct in_device *inetdev_init(struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);
	int err;

	ASSERT_RTNL();
	auto *in_dev = (struct in_device *)kzalloc(sizeof(struct in_device), GFP_KERNEL);
	if (!in_dev)
		return (struct in_device *)ERR_PTR(-ENOMEM);
	// The copy brings along the marks and the values of "default". Its sysctl pointer belongs to
	// the files of "default" and has to be cleared.
	memcpy(&in_dev->cnf, net->ipv4.devconf_dflt, sizeof(in_dev->cnf));
	in_dev->cnf.sysctl = nullptr;
	in_dev->dev = dev;
	in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
	if (!in_dev->arp_parms) {
		// Nothing refers to the record yet, so a plain free is enough here. After the references
		// are taken below, it has to go through in_dev_put.
		kfree(in_dev);
		return (struct in_device *)ERR_PTR(-ENOMEM);
	}
	// A device that starts out forwarding must not merge packets, the same rule as when forwarding
	// is switched on later.
	if (IN_DEV_CONF_GET(in_dev, IN4CONF_FORWARDING))
		dev_disable_lro(dev);
	netdev_ref_hold(dev);
	refcount_set(&in_dev->refcnt, 1);

	// The blackhole device gets a record but no files and no multicast state.
	if (dev != blackhole_netdev) {
		err = devinet_sysctl_register(in_dev);
		if (err) {
			// Without the mark in_dev_finish_destroy would complain about a live record and keep
			// it.
			in_dev->dead = true;
			neigh_parms_release(&arp_tbl, in_dev->arp_parms);
			in_dev_put(in_dev);
			return (struct in_device *)ERR_PTR(err);
		}
		ip_mc_init_dev(in_dev);
		if (dev->flags & IFFLAG_UP)
			ip_mc_up(in_dev);
	}
	// Last, so that receiving starts only on a complete record.
	rcu_assign_pointer(dev->ipv4_data, in_dev);
	return in_dev;
}

static void inetdev_destroy(struct in_device *in_dev)
{
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *ifa;

	ASSERT_RTNL();
	// The mark comes first: with it __inet_del_ifa neither promotes secondaries nor looks for
	// them, and the loop below takes the addresses off one by one.
	in_dev->dead = true;
	ip_mc_destroy_dev(in_dev);
	while ((ifa = in_dev->ifa_list) != nullptr) {
		__inet_del_ifa(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
		inet_free_ifa(ifa);
	}
	// New readers no longer find the record from here on, while those already in an RCU section
	// may still use it.
	RCU_INIT_POINTER(dev->ipv4_data, nullptr);
	// The files go before the ARP parameters they belong to are released.
	devinet_sysctl_unregister(in_dev);
	neigh_parms_release(&arp_tbl, in_dev->arp_parms);
	arp_ifdown(dev);
	// This drops the first reference. Deleted addresses hold theirs until their grace period ends,
	// so the last one may be dropped by inet_rcu_free_ifa.
	in_dev_put(in_dev);
}

static void inetdev_changename(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa;
	int named = 0;

	// The first address takes the plain device name. The others keep their suffix, or get one from
	// their position if they had none: after a rename to lan0, the labels eth0, eth0:1 and eth0
	// become lan0, lan0:1 and lan0:3.
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		char old[IFNAMSIZ];
		const char *dot;

		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		if (named++ == 0)
			goto skip;
		dot = strchr(old, ':');
		if (!dot) {
			snprintf(old, sizeof(old), ":%d", named);
			dot = old;
		}
		{
			size_t dlen = strlen(dot), nlen = strlen(dev->name);
			// The suffix stays whole: it overwrites the end of a long name.
			size_t at = dlen + nlen < IFNAMSIZ ? nlen : IFNAMSIZ - 1 - dlen;
			// The copy includes the final zero. With a name of 15 characters and the suffix ":1",
			// it starts at 16 - 1 - 2 = 13 and replaces the name's last two characters.
			memmove(ifa->ifa_label + at, dot, dlen + 1);
		}
	skip:
		rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
	}
}

static void inetdev_send_gratuitous_arp(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa;

	// Sender and target are the same address, which makes neighbours update their entry for it
	// without an answer being expected.
	in_dev_for_each_ifa_rtnl(ifa, in_dev)
		arp_send(ARP_OP_REQUEST, ETH_P_ARP_FRAME, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr,
			 nullptr);
}

// This gives a loopback device its standard /8 host address when it comes up. If it is already
// there, __inet_insert_ifa refuses the second one and frees it, so repeated calls do no harm.
static void inetdev_add_loopback_addr(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa = inet_alloc_ifa(in_dev);

	if (!ifa)
		return;
	ifa->ifa_local = ifa->ifa_address = htonl(0x7f000001);
	ifa->ifa_prefixlen = 8;
	ifa->ifa_mask = inet_make_mask(8);
	ifa->ifa_scope = RT_SCOPE_HOST;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	// Both lifetimes are infinite, so the address is permanent and the lifetime work passes over
	// it.
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	in_dev_mark_all_set(in_dev);
	__inet_insert_ifa(ifa, nullptr, 0, nullptr);
}

static int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	ASSERT_RTNL();
	// Without a record two events matter, both of which can create one. The rest mean nothing to
	// IPv4 on this device.
	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = inetdev_init(dev);
			// The error goes back through the notifier chain, so that the registration of the
			// device can fail with it.
			if (IS_ERR(in_dev))
				return notifier_from_errno((int)PTR_ERR(in_dev));
			if (dev->flags & IFFLAG_LOOPBACK) {
				// Traffic that stays on the host needs no IPsec transforms or policy checks.
				ipv4_devconf_set(&in_dev->cnf, IN4CONF_NOXFRM, 1);
				ipv4_devconf_set(&in_dev->cnf, IN4CONF_NOPOLICY, 1);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			// Back above the IPv4 minimum: a fresh, empty record.
			if (inetdev_valid_mtu(dev->mtu))
				inetdev_init(dev);
		}
		return NOTIFY_DONE;
	}

	switch (event) {
	case NETDEV_REGISTER:
		// A record left over from elsewhere is not this device's.
		RCU_INIT_POINTER(dev->ipv4_data, nullptr);
		break;
	case NETDEV_UP:
		// A device with too small an MTU for IPv4 gets neither addresses nor multicast when it
		// comes up.
		if (!inetdev_valid_mtu(dev->mtu))
			break;
		if (dev->flags & IFFLAG_LOOPBACK)
			inetdev_add_loopback_addr(dev, in_dev);
		ip_mc_up(in_dev);
		fallthrough;
	case NETDEV_CHANGEADDR:
		// Coming up and a new hardware address are announced by ARP if arp_notify asks for it.
		// NETDEV_NOTIFY_PEERS enters below this test and so announces the addresses regardless.
		if (!IN_DEV_MAX_ALL(in_dev, IN4CONF_ARP_NOTIFY))
			break;
		fallthrough;
	case NETDEV_NOTIFY_PEERS:
		inetdev_send_gratuitous_arp(dev, in_dev);
		break;
	case NETDEV_DOWN:
		ip_mc_down(in_dev);
		break;
	case NETDEV_PRE_TYPE_CHANGE:
		ip_mc_unmap(in_dev);
		break;
	case NETDEV_POST_TYPE_CHANGE:
		ip_mc_remap(in_dev);
		break;
	case NETDEV_CHANGEMTU:
		if (inetdev_valid_mtu(dev->mtu))
			break;
		// Below the IPv4 minimum the device loses its IPv4 state.
		fallthrough;
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, in_dev);
		// The directories carry the device's name, so the old ones are removed and new ones made.
		// The settings themselves stay in the record.
		devinet_sysctl_unregister(in_dev);
		devinet_sysctl_register(in_dev);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ip_netdev_notifier = {.notifier_call = inetdev_event};

/* ---- Link-message settings ---- */

int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32)
{
	struct in_device *in_dev = rcu_dereference_protected(dev->ipv4_data, 1);

	// Without IPv4 state there is nothing to report, which is told apart from a buffer that is too
	// small.
	if (!in_dev)
		return -ENODATA;
	// The settings go out as a plain array of 32-bit values in which setting n is at position n -
	// 1. inet_set_link_af reads another form: one attribute for each setting, with the number as
	// its type.
	struct nlattr *nla = nla_reserve(skb, INET_LINK_CONF, IN4CONF_MAX * 4);
	if (!nla)
		return -EMSGSIZE;
	for (int i = 0; i < IN4CONF_MAX; i++) {
		u32 v = (u32)READ_ONCE(in_dev->cnf.data[i]);
		memcpy((u8 *)nla_data(nla) + i * 4, &v, 4);
	}
	return 0;
}

size_t inet_get_link_af_size(const struct net_device *dev, u32)
{
	if (!rcu_dereference_protected(dev->ipv4_data, 1))
		return 0;
	return (size_t)nla_total_size(IN4CONF_MAX * 4);
}

static const struct nla_policy inet_af_policy[INET_LINK_MAX + 1] = {
	[0] = {},
	[INET_LINK_CONF] = {.type = NLA_NESTED},
};

static int inet_parse_link_af(struct nlattr **tb, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, INET_LINK_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), inet_af_policy,
			   NL_VALIDATE_LIBERAL, extack);
}

// This check runs over the whole request before anything is changed. A null dev stands for a
// device that is not there yet, and then just the contents are checked.
int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[INET_LINK_MAX + 1];

	if (dev && !rcu_dereference_protected(dev->ipv4_data, 1))
		return -EAFNOSUPPORT;
	int err = inet_parse_link_af(tb, nla, extack);
	if (err < 0)
		return err;
	if (tb[INET_LINK_CONF]) {
		const struct nlattr *a;
		int rem;

		for (a = (const struct nlattr *)nla_data(tb[INET_LINK_CONF]), rem = nla_len(tb[INET_LINK_CONF]);
		     nla_ok(a, rem); a = nla_next(a, &rem)) {
			int cfgid = nla_type(a);
			// inet_set_link_af reads 4 bytes from each attribute and uses its type as the number
			// of a setting without testing either, so both are settled here.
			if (nla_len(a) < 4)
				return -EINVAL;
			if (cfgid <= 0 || cfgid > IN4CONF_MAX)
				return -EINVAL;
		}
	}
	return 0;
}

// The contents must have passed inet_validate_link_af. Only the settings named in the request are
// changed.
int inet_set_link_af(struct net_device *dev, const struct nlattr *nla, struct netlink_ext_ack *)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct nlattr *tb[INET_LINK_MAX + 1];

	if (!in_dev)
		return -EAFNOSUPPORT;
	if (inet_parse_link_af(tb, nla, nullptr) < 0)
		return -EINVAL;
	if (tb[INET_LINK_CONF]) {
		const struct nlattr *a;
		int rem;

		for (a = (const struct nlattr *)nla_data(tb[INET_LINK_CONF]), rem = nla_len(tb[INET_LINK_CONF]);
		     nla_ok(a, rem); a = nla_next(a, &rem))
			ipv4_devconf_set(&in_dev->cnf, nla_type(a), (int)nla_get_u32(a));
	}
	return 0;
}

static struct rtnl_af_ops inet_af_ops = {
	.list = LIST_HEAD_INIT(inet_af_ops.list),
	.family = AF_INET,
	.fill_link_af = inet_fill_link_af,
	.get_link_af_size = inet_get_link_af_size,
	.validate_link_af = inet_validate_link_af,
	.set_link_af = inet_set_link_af,
	.fill_stats_af = nullptr,
	.get_stats_af_size = nullptr,
};

/* ---- Interface-address ioctls ---- */

// The prefix length of an address's class: -1 for class D, which is no interface address.
static int inet_abc_len(__be32 addr)
{
	// The class shows in the leading bits of the first byte: 10 gives 8, 172 gives 16, 192 gives
	// 24, 224 gives -1 and 240 gives 32. The all-zero and all-ones addresses have no class and
	// give 0.
	u32 haddr = ntohl(addr);

	if (haddr == 0 || haddr == 0xffffffffu)
		return 0;
	if ((haddr & 0x80000000u) == 0)
		return 8;
	if ((haddr & 0xc0000000u) == 0x80000000u)
		return 16;
	if ((haddr & 0xe0000000u) == 0xc0000000u)
		return 24;
	if ((haddr & 0xf0000000u) == 0xe0000000u)
		return -1;
	return 32;
}

static int devinet_insert_ifa_by_ioctl(struct in_ifaddr *ifa)
{
	return __inet_insert_ifa(ifa, nullptr, 0, nullptr);
}

// The address is unlinked but not freed, so that the ioctls can edit it and insert it again. To
// the rest of the system this is a real deletion: messages are sent, and the secondaries of a
// primary are promoted or removed.
static void devinet_unlink_ifa(struct in_device *in_dev, struct in_ifaddr *ifa)
{
	struct in_ifaddr **ifap = ifa_slot(ifa);

	if (ifap)
		__inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
}

int devinet_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq *ifr)
{
	struct sockaddr_in sin_orig;
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr->ifr_addr;
	struct in_device *in_dev;
	struct in_ifaddr *ifa = nullptr, **ifap = nullptr;
	struct net_device *dev;
	bool tryaddrmatch = false;
	char *colon;
	int ret;

	// The name comes from the caller and may lack its final zero, which the string functions below
	// need.
	ifr->ifr_name[IFNAMSIZ - 1] = 0;
	// The get commands clear this field for their answer, so the address that was passed in is
	// kept aside for the search.
	memcpy(&sin_orig, sin, sizeof(*sin));
	// A name such as eth0:1 means an alias: the part before the colon names the device and the
	// whole is the address's label. The colon is cut out for the device lookups and put back for
	// the label comparison.
	colon = strchr(ifr->ifr_name, ':');
	if (colon)
		*colon = 0;
	dev_load(net, ifr->ifr_name);

	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		// An address given with the family narrows the alias looked at.
		tryaddrmatch = sin_orig.sin_family == AF_INET;
		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
		break;
	// Commands that change something need the right over networks in the user namespace that owns
	// this one. The get commands do not.
	case SIOCSIFFLAGS:
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			return -EPERM;
		break;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFNETMASK:
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (sin->sin_family != AF_INET)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	rtnl_lock();
	ret = -ENODEV;
	dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		goto done;
	if (colon)
		*colon = ':';

	in_dev = __in_dev_get_rtnl(dev);
	if (in_dev) {
		// Several addresses can share a label. An address given by the caller picks one of them;
		// if none matches, the first with the label is taken, as it would be without an address.
		if (tryaddrmatch) {
			for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
				if (!strcmp(ifr->ifr_name, ifa->ifa_label) &&
				    sin_orig.sin_addr.s_addr == ifa->ifa_local)
					break;
		}
		if (!ifa) {
			for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
				if (!strcmp(ifr->ifr_name, ifa->ifa_label))
					break;
		}
	}
	ret = -EADDRNOTAVAIL;
	// Setting an address can create one and flags can apply to the device as a whole, so those two
	// commands go on without an address. In the other cases below ifa is not null.
	if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
		goto done;

	switch (cmd) {
	case SIOCGIFADDR:
		ret = 0;
		sin->sin_addr.s_addr = ifa->ifa_local;
		break;
	case SIOCGIFBRDADDR:
		ret = 0;
		sin->sin_addr.s_addr = ifa->ifa_broadcast;
		break;
	case SIOCGIFDSTADDR:
		ret = 0;
		sin->sin_addr.s_addr = ifa->ifa_address;
		break;
	case SIOCGIFNETMASK:
		ret = 0;
		sin->sin_addr.s_addr = ifa->ifa_mask;
		break;
	case SIOCSIFFLAGS:
		// For an alias, clearing the up flag deletes its address, and ifap from the search is the
		// link to remove it by. With the up flag set nothing needs doing.
		if (colon) {
			ret = -EADDRNOTAVAIL;
			if (!ifa)
				break;
			ret = 0;
			if (!(ifr->ifr_flags & IFFLAG_UP))
				__inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
			break;
		}
		// The flags field is a signed 16-bit value. Going through u16 keeps its top bit from
		// spreading into the upper half.
		ret = dev_change_flags(dev, (unsigned int)(u16)ifr->ifr_flags, nullptr);
		break;
	case SIOCSIFADDR: {
		ret = -EINVAL;
		// Multicast addresses are refused before anything is unlinked, so the old address stays as
		// it was.
		if (inet_abc_len(sin->sin_addr.s_addr) < 0)
			break;
		if (!ifa) {
			ret = -ENOBUFS;
			if (!in_dev)
				break;
			ifa = inet_alloc_ifa(in_dev);
			if (!ifa)
				break;
			memcpy(ifa->ifa_label, colon ? ifr->ifr_name : dev->name, IFNAMSIZ);
		} else {
			ret = 0;
			if (ifa->ifa_local == sin->sin_addr.s_addr)
				break;
			// The old address must leave the hash and the list before its fields change, because
			// both places depend on them.
			devinet_unlink_ifa(in_dev, ifa);
			ifa->ifa_broadcast = 0;
			ifa->ifa_scope = 0;
		}
		ifa->ifa_address = ifa->ifa_local = sin->sin_addr.s_addr;
		// This command carries no mask, so the address's class decides it: a first byte of 10
		// gives a /8. On a point-to-point link the address stands alone as a /32.
		if (!(dev->flags & IFFLAG_POINTOPOINT)) {
			ifa->ifa_prefixlen = (u8)inet_abc_len(ifa->ifa_address);
			ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
			// A /31 or /32 has no room for a broadcast address. In other cases it is the address
			// with all its host bits set.
			if ((dev->flags & IFFLAG_BROADCAST) && ifa->ifa_prefixlen < 31)
				ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
		} else {
			ifa->ifa_prefixlen = 32;
			ifa->ifa_mask = inet_make_mask(32);
		}
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		in_dev_mark_all_set(in_dev);
		if (ipv4_is_loopback(ifa->ifa_local))
			ifa->ifa_scope = RT_SCOPE_HOST;
		// The insertion takes over ifa, so it must not be touched afterwards. An address of zero
		// got past the tests above: the old one is unlinked by now, and __inet_insert_ifa frees it
		// and returns 0, so setting zero amounts to deleting.
		ret = devinet_insert_ifa_by_ioctl(ifa);
		break;
	}
	case SIOCSIFBRDADDR:
		ret = 0;
		// Setting the value that is already there does nothing, which spares listeners a deletion
		// and a new address.
		if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
			devinet_unlink_ifa(in_dev, ifa);
			ifa->ifa_broadcast = sin->sin_addr.s_addr;
			ret = devinet_insert_ifa_by_ioctl(ifa);
		}
		break;
	case SIOCSIFDSTADDR:
		ret = 0;
		if (ifa->ifa_address == sin->sin_addr.s_addr)
			break;
		ret = -EINVAL;
		if (inet_abc_len(sin->sin_addr.s_addr) < 0)
			break;
		// The peer's address decides the subnet, and with it whether the address is secondary.
		// Unlinking and inserting works that out again.
		devinet_unlink_ifa(in_dev, ifa);
		ifa->ifa_address = sin->sin_addr.s_addr;
		ret = devinet_insert_ifa_by_ioctl(ifa);
		break;
	case SIOCSIFNETMASK:
		ret = -EINVAL;
		// The mask must be a run of ones from the top, or it would have no prefix length.
		if (bad_mask(sin->sin_addr.s_addr, 0))
			break;
		ret = 0;
		if (ifa->ifa_mask != sin->sin_addr.s_addr) {
			// The old mask is needed after the change to tell whether the broadcast address was
			// derived from it. With a last byte of 5, going from /24 to /25 moves a broadcast byte
			// of 255 to 127.
			__be32 old_mask = ifa->ifa_mask;

			devinet_unlink_ifa(in_dev, ifa);
			ifa->ifa_mask = sin->sin_addr.s_addr;
			ifa->ifa_prefixlen = (u8)inet_mask_len(ifa->ifa_mask);
			// A broadcast that followed the old mask follows the new one.
			if ((dev->flags & IFFLAG_BROADCAST) && ifa->ifa_prefixlen < 31 &&
			    ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
				ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr.s_addr;
			ret = devinet_insert_ifa_by_ioctl(ifa);
		}
		break;
	}
done:
	rtnl_unlock();
	return ret;
}

// This writes one entry per address and returns the bytes used. With a null buffer it returns the
// bytes needed instead, so that the caller can size its buffer.
int inet_gifconf(struct net_device *dev, char __user *buf, int len, int size)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa;
	struct ifreq ifr;
	int done = 0;

	if (WARN_ON(size > (int)sizeof(struct ifreq)))
		return 0;
	if (!in_dev)
		return 0;
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		if (!buf) {
			done += size;
			continue;
		}
		// An entry is written whole or not at all. Running out of room is no error: the count so
		// far is returned.
		if (len < size)
			break;
		// The whole entry is copied to the user, so the bytes that are not filled in must not hold
		// old stack contents.
		memset(&ifr, 0, sizeof(ifr));
		strscpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
		auto *sin = (struct sockaddr_in *)&ifr.ifr_addr;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ifa->ifa_local;
		if (copy_to_user(buf + done, &ifr, (unsigned long)size))
			return -EFAULT;
		len -= size;
		done += size;
	}
	return done;
}

/* ---- Namespaces and start-up ---- */

static int devinet_init_net(struct net_namespace *net)
{
	int err = -ENOMEM;
	auto *all = (struct ipv4_devconf *)kzalloc(sizeof(struct ipv4_devconf), GFP_KERNEL);
	auto *dflt = (struct ipv4_devconf *)kzalloc(sizeof(struct ipv4_devconf), GFP_KERNEL);
	auto *tbl = (struct ctl_table *)kzalloc(sizeof(struct ctl_table), GFP_KERNEL);
	struct ctl_table_header *forw_hdr;

	// The three allocations are tested together. kfree accepts null, so one exit can free
	// whichever of them succeeded.
	if (!all || !dflt || !tbl)
		goto err_alloc;
	devconf_fill_compiled(all, false);
	devconf_fill_compiled(dflt, true);
	// The first namespace has nothing to inherit from. A later one starts from the compiled values
	// and may then be given another's.
	if (net != &init_net && init_net.ipv4.devconf_all) {
		int mode = READ_ONCE(sysctl_devconf_inherit_init_net);
		struct net_namespace *src = nullptr;

		// Modes 0 and 1 copy the first namespace, mode 3 the one of the creating task. Any other
		// mode leaves the compiled values in place.
		if (mode == 0 || mode == 1)
			src = &init_net;
		else if (mode == 3)
			src = current->nsproxy ? current->nsproxy->net_ns : &init_net;
		if (src && src != net && src->ipv4.devconf_all) {
			memcpy(all, src->ipv4.devconf_all, sizeof(*all));
			memcpy(dflt, src->ipv4.devconf_dflt, sizeof(*dflt));
			// The copied pointers belong to the files of the source namespace, and this one
			// registers its own below.
			all->sysctl = dflt->sysctl = nullptr;
		}
	}
	// The records are in place before their files appear, because the handlers compare against
	// these pointers to tell "all" and "default" from a device.
	net->ipv4.devconf_all = all;
	net->ipv4.devconf_dflt = dflt;

	err = __devinet_sysctl_register(net, "all", NETCONFA_IFINDEX_ALL, all);
	if (err < 0)
		goto err_reg_all;
	err = __devinet_sysctl_register(net, "default", NETCONFA_IFINDEX_DEFAULT, dflt);
	if (err < 0)
		goto err_reg_dflt;

	tbl->procname = "ip_forward";
	// The file shares its value with "forwarding" of "all", so reading or writing either gives the
	// same result.
	tbl->data = &all->data[IN4CONF_FORWARDING - 1];
	tbl->maxlen = sizeof(int);
	tbl->mode = 0644;
	tbl->proc_handler = devinet_sysctl_forward;
	tbl->extra1 = all;
	tbl->extra2 = net;
	err = -ENOMEM;
	forw_hdr = register_net_sysctl_sz(net, "net/ipv4", tbl, 1);
	if (!forw_hdr)
		goto err_reg_ctl;
	net->ipv4.forw_hdr = forw_hdr;
	return 0;

// The steps are undone in reverse order. Each label undoes what had succeeded before the jump to
// it.
err_reg_ctl:
	__devinet_sysctl_unregister(net, dflt, NETCONFA_IFINDEX_DEFAULT);
err_reg_dflt:
	__devinet_sysctl_unregister(net, all, NETCONFA_IFINDEX_ALL);
err_reg_all:
	net->ipv4.devconf_all = nullptr;
	net->ipv4.devconf_dflt = nullptr;
err_alloc:
	kfree(tbl);
	kfree(dflt);
	kfree(all);
	return -ENOMEM;
}

static void devinet_exit_net(struct net_namespace *net)
{
	// The table is fetched before the header that leads to it is unregistered, and freed once the
	// file is gone.
	struct ctl_table *tbl = net->ipv4.forw_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.forw_hdr);
	net->ipv4.forw_hdr = nullptr;
	// The files point into the two records, so they are unregistered before the records are freed.
	__devinet_sysctl_unregister(net, net->ipv4.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
	__devinet_sysctl_unregister(net, net->ipv4.devconf_all, NETCONFA_IFINDEX_ALL);
	kfree(tbl);
	kfree(net->ipv4.devconf_dflt);
	kfree(net->ipv4.devconf_all);
	net->ipv4.devconf_dflt = nullptr;
	net->ipv4.devconf_all = nullptr;
}

static struct pernet_operations devinet_ops = {
	.ops_link = LIST_HEAD_INIT(devinet_ops.ops_link),
	.init = devinet_init_net,
	.exit = devinet_exit_net,
};

void devinet_init(void)
{
	for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++)
		INIT_HLIST_HEAD(&inet_addr_lst[i]);
	// The work is set up before devices are watched, because an address inserted by a device event
	// starts it.
	INIT_DELAYED_WORK(&check_lifetime_work, check_lifetime);
	// The settings come before the devices, since inetdev_init copies the namespace's "default"
	// into each new record.
	if (register_pernet_subsys(&devinet_ops))
		panic("IPv4: cannot set up the device settings\n");
	if (register_netdevice_notifier(&ip_netdev_notifier))
		panic("IPv4: cannot watch devices\n");
	// After this first run the work keeps itself going: check_lifetime plans the next run at its
	// end.
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);

	rtnl_af_register(&inet_af_ops);
	// Requests are accepted last, when the hash, the settings and the device events are ready for
	// them.
	rtnl_register(AF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, 0);
	rtnl_register(AF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, 0);
	rtnl_register(AF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, 0);
	rtnl_register(AF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf, 0);
}
