// IPv6 address configuration: the namespace's address table with its
// lookups and ioctls, the device records that follow device events, the
// interface identifiers and stateless autoconfiguration, the routes and
// groups that follow addresses, and source address selection.
//
// New addresses are probed for duplicates before use, routers are solicited
// once a link-local address is usable, temporary addresses follow their
// public parents, and one work per namespace expires lifetimes.
#define pr_fmt(fmt) "IPv6: " fmt
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ndisc.h>
#include <net/mld.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/l3mdev.h>
#include <net/ip_tunnels.h>
#include <net/qdisc.h>
#include <crypto/sha1.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/notifier.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <zelvo/workqueue.h>
#include <zelvo/etherdevice.h>
#include <zelvo/math64.h>
#include <zelvo/inet.h>
#include <uapi/if.h>
#include <uapi/if_inet6_link.h>
#include <uapi/if_link.h>
#include <uapi/ifaddr.h>
#include <uapi/netconf.h>
#include <net/net_sysctl.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysctl.h>
#include <uapi/rtnetlink.h>
#include <uapi/socket_numbers.h>

// Creates, probes, ages and removes IPv6 addresses and reports them to user space. ipv6_add_addr
// puts an address in the namespace's hash and on its device's list, addrconf_dad_start queues the
// work that takes it through duplicate detection on this queue, and ipv6_del_addr, which needs the
// RTNL mutex, unlinks it again. Where both locks are held, the device record's lock is taken
// before the address's own. Device events build and tear down the device records, whose settings
// begin as a copy of the namespace defaults. addrconf_init must have run before addresses can be
// added.
struct workqueue_struct *addrconf_wq;

/* ---- Per-namespace state ---- */

struct addrconf_net {
	// Buckets of the address hash. Readers walk them under RCU; insertion and removal hold
	// addrconf_hash_lock.
	struct hlist_head *inet6_addr_lst;
	spinlock_t addrconf_hash_lock;
	struct ipv6_devconf *devconf_all;
	// Template that ipv6_add_dev copies into each new device record. Changing it alone leaves
	// existing devices as they are.
	struct ipv6_devconf *devconf_dflt;
	// Raised after each address notification. Dumps mix it into their sequence number, so a reader
	// of a dump in several parts can tell that the addresses changed in between.
	atomic_t dev_addr_genid;
	// Retries and delay of stable-privacy identifiers ("idgen_retries", "idgen_delay").
	int idgen_retries;
	int idgen_delay;
	// The lifetime work and the namespace it checks.
	struct delayed_work addr_chk_work;
	// The work function receives nothing but the work item, so the way back to the namespace is
	// kept here.
	struct net_namespace *net;
};

// Assigned when addrconf_ops is registered. Zero means that has not happened, which is what acn
// tests.
static unsigned int addrconf_net_id;

// Null before the address code has started: no address is this host's yet.
static struct addrconf_net *acn(const struct net_namespace *net)
{
	if (!addrconf_net_id)
		return nullptr;
	return (struct addrconf_net *)net_generic_ptr(net, addrconf_net_id);
}

// Dereferences the per-namespace state without a null test, so it may be called only after
// addrconf_ops is registered.
struct ipv6_devconf *addrconf_devconf_dflt(const struct net_namespace *net) { return acn(net)->devconf_dflt; }

static struct ipv6_devconf *devconf_all(const struct net_namespace *net) { return acn(net)->devconf_all; }

// The namespace of a device: the black-hole device belongs to none and
// counts as the first namespace's.
static struct net_namespace *idev_net(const struct inet6_dev *idev)
{
	struct net_namespace *net = dev_net(idev->dev);

	return net ? net : &init_net;
}

// Returns scope bits, comparable with IFA_HOST, IFA_LINK and IFA_SITE, and not the numeric scope
// that ipv6_addr_src_scope yields.
int ipv6_addr_scope(const struct in6_addr *addr) { return __ipv6_addr_type(addr) & IPV6_ADDR_SCOPE_MASK; }

static inline bool addr_is_zero(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

static unsigned long lifetime_to_jiffies(u32 secs)
{
	// The cap keeps the result within the positive half of a 32-bit jiffies range, where wrap-safe
	// comparisons still work. With HZ at 1000 it is 2147483 seconds. The infinite lifetime would
	// be capped like any other number, so callers test for it first.
	if (secs > 0x7fffffffU / HZ)
		secs = 0x7fffffffU / HZ;
	return (unsigned long)secs * HZ;
}

/* ---- The address hash ---- */

u32 inet6_addr_hash(const struct net_namespace *net, const struct in6_addr *addr)
{
	// Folds the four address words and mixes in the namespace's salt, so the same address lands in
	// different buckets in different namespaces.
	u32 x = addr->s6_addr32[0] ^ addr->s6_addr32[1] ^ addr->s6_addr32[2] ^ addr->s6_addr32[3] ^ net->hash_salt;

	// The multiplication spreads the low bits upwards and the shift keeps the top ones, so the
	// index stays below 2^IPV6_ADDR_HASH_BITS. With 8 bits, x = 1 gives 0x61C88647 >> 24 = 0x61.
	return (x * 0x61C88647U) >> (32 - IPV6_ADDR_HASH_BITS);
}

// The hash is used as an index unchecked, so it must come from inet6_addr_hash or be below
// IPV6_ADDR_HASH_SIZE. The caller supplies the RCU section or the hash lock for the walk.
struct hlist_head *inet6_addr_bucket(const struct net_namespace *net, u32 hash)
{
	return &acn(net)->inet6_addr_lst[hash];
}

// The caller holds addrconf_hash_lock, since the walk is not an RCU one. A null device matches the
// address on any device; with a device, the same address elsewhere does not count as a duplicate.
static bool ipv6_chk_same_addr(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev,
			       u32 hash)
{
	struct inet6_ifaddr *ifp;

	hlist_for_each_entry(ifp, &acn(net)->inet6_addr_lst[hash], addr_lst) {
		if (ipv6_addr_same(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev))
			return true;
	}
	return false;
}

static int ipv6_add_addr_hash(struct net_device *dev, struct inet6_ifaddr *ifa)
{
	struct net_namespace *net = dev_net(dev);
	struct addrconf_net *an = acn(net);
	u32 hash = inet6_addr_hash(net, &ifa->addr);
	int err = 0;

	// The duplicate test and the insertion share one lock hold. Otherwise two callers adding the
	// same address could both pass the test and both insert.
	spin_lock_bh(&an->addrconf_hash_lock);
	if (ipv6_chk_same_addr(net, &ifa->addr, dev, hash))
		err = -EEXIST;
	else
		hlist_add_head_rcu(&ifa->addr_lst, &an->inet6_addr_lst[hash]);
	spin_unlock_bh(&an->addrconf_hash_lock);
	return err;
}

/* ---- Creating and deleting addresses ---- */

static void addrconf_dad_work(struct work_struct *w);

// Builds an address, its host route and its list links. On success the caller owns one reference,
// the device list another, and for a temporary address the temporary list a third. Failures come
// back as error pointers, never as null. The host route is only allocated here; the RTM_NEWADDR
// notification puts it into the tree.
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, struct ifa6_config *cfg, bool can_block,
				   struct netlink_ext_ack *extack)
{
	gfp_t gfp_flags = can_block ? GFP_KERNEL : GFP_ATOMIC;
	int addr_type = ipv6_addr_type(cfg->pfx);
	struct net_namespace *net = dev_net(idev->dev);
	struct inet6_ifaddr *ifa;
	struct fib6_info *f6i;
	int err;

	if (addr_type == IPV6_ADDR_ANY) {
		nl_set_err_msg(extack, "ipv6: Invalid address");
		return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);
	}
	// A multicast address is accepted solely for automatic joining, where inet6_addr_add has
	// already joined the group before it calls this.
	if ((addr_type & IPV6_ADDR_MULTICAST) && !(cfg->ifa_flags & IFA_F_MCAUTOJOIN)) {
		nl_set_err_msg(extack, "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag");
		return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);
	}
	if ((addr_type & IPV6_ADDR_LOOPBACK) && !(idev->dev->flags & IFFLAG_LOOPBACK) &&
	    !netif_is_l3_master(idev->dev)) {
		nl_set_err_msg(extack, "ipv6: Cannot assign loopback address on this device");
		return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);
	}
	// A record marked dead is being unregistered. An address added now could miss the teardown
	// walk and keep the device record pinned.
	if (idev->dead) {
		nl_set_err_msg(extack, "ipv6: device is going away");
		return (struct inet6_ifaddr *)ERR_PTR(-ENODEV);
	}
	if (idev->cnf.disable_ipv6) {
		nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
		return (struct inet6_ifaddr *)ERR_PTR(-EACCES);
	}
	// The validators may sleep, so they run just for callers that can block. Addresses added with
	// can_block false, as from router advertisements, skip them.
	if (can_block) {
		struct in6_validator_info i6vi = {};

		i6vi.i6vi_addr = *cfg->pfx;
		i6vi.i6vi_dev = idev;
		i6vi.extack = extack;
		err = inet6addr_validator_notifier_call_chain(NETDEV_UP, &i6vi);
		err = notifier_to_errno(err);
		if (err < 0)
			return (struct inet6_ifaddr *)ERR_PTR(err);
	}

	ifa = (struct inet6_ifaddr *)kzalloc(sizeof(*ifa), gfp_flags);
	if (!ifa)
		return (struct inet6_ifaddr *)ERR_PTR(-ENOBUFS);

	f6i = addrconf_f6i_alloc(net, idev, cfg->pfx, false, gfp_flags, extack);
	if (IS_ERR(f6i)) {
		// Nothing but the record was taken yet: the device record's count stays as it was.
		err = (int)PTR_ERR(f6i);
		kfree(ifa);
		return (struct inet6_ifaddr *)ERR_PTR(err);
	}

	if (idev->nd_parms)
		idev->nd_parms->values_set = ~0UL;

	ifa->addr = *cfg->pfx;
	if (cfg->peer_pfx)
		ifa->peer_addr = *cfg->peer_pfx;
	spin_lock_init(&ifa->lock);
	INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
	INIT_HLIST_NODE(&ifa->addr_lst);
	INIT_LIST_HEAD(&ifa->if_list);
	INIT_LIST_HEAD(&ifa->if_list_aux);
	INIT_LIST_HEAD(&ifa->tmp_list);
	ifa->scope = cfg->scope;
	ifa->prefix_len = cfg->plen;
	ifa->rt_priority = cfg->rt_priority;
	ifa->flags = cfg->ifa_flags;
	ifa->ifa_proto = cfg->ifa_proto;
	// Without IFA_F_NODAD the address begins as tentative, and the lookups that ban
	// IFA_F_TENTATIVE ignore it until duplicate detection clears the flag or marks it optimistic.
	if (!(cfg->ifa_flags & IFA_F_NODAD))
		ifa->flags |= IFA_F_TENTATIVE;
	ifa->valid_lft = cfg->valid_lft;
	ifa->prefered_lft = cfg->preferred_lft;
	ifa->cstamp = ifa->tstamp = jiffies;
	ifa->tokenized = false;
	ifa->rt = f6i;
	ifa->idev = idev;
	in6_dev_hold(idev);
	// This reference belongs to the creator. The device list and the temporary list take their own
	// below.
	refcount_set(&ifa->refcnt, 1);

	// The hash insertion makes the address visible to lookups before it is on the device's list;
	// the read section spans both steps.
	rcu_read_lock();
	err = ipv6_add_addr_hash(idev->dev, ifa);
	if (err < 0) {
		rcu_read_unlock();
		goto out;
	}

	write_lock_bh(&idev->lock);
	{
		// Before the first address whose source scope is not greater.
		struct list_head *p = &idev->addr_list;
		struct inet6_ifaddr *ifp;
		int scope = ipv6_addr_src_scope(__ipv6_addr_type(&ifa->addr));

		// Keeps the device's list ordered from the widest source scope to the narrowest, a new
		// address going ahead of its equals. The link-local searches depend on this when they walk
		// the list backwards from its narrow end.
		list_for_each_entry(ifp, &idev->addr_list, if_list) {
			if (ipv6_addr_src_scope(__ipv6_addr_type(&ifp->addr)) <= scope) {
				p = &ifp->if_list;
				break;
			}
		}
		list_add_tail_rcu(&ifa->if_list, p);
	}
	in6_ifa_hold(ifa);
	if (ifa->flags & IFA_F_TEMPORARY) {
		// The temporary list has its own link and its own reference, so dropping one membership
		// cannot free an address still found through the other.
		list_add(&ifa->tmp_list, &idev->tempaddr_list);
		in6_ifa_hold(ifa);
	}
	write_unlock_bh(&idev->lock);
	rcu_read_unlock();

	// The listeners run after the record's lock is released, so they can walk the address list
	// themselves.
	inet6addr_notifier_call_chain(NETDEV_UP, ifa);
	return ifa;

out:
	// Steps 5 and 7 took the host route and the device-record reference.
	fib6_info_release(f6i);
	ifa->idev = nullptr;
	in6_dev_put(idev);
	kfree(ifa);
	return (struct inet6_ifaddr *)ERR_PTR(err);
}

static void addrconf_dad_cancel(struct inet6_ifaddr *ifp)
{
	// A pending work item owns one reference. A successful cancel means the work will not run to
	// drop it, so it is dropped here; a work already running drops its own at its end.
	if (cancel_delayed_work(&ifp->dad_work))
		in6_ifa_put(ifp);
}

static void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay)
{
	// The reference is taken before queueing, because the work could run and drop it at once. When
	// the work was already pending it has a reference, and the extra one is given back.
	in6_ifa_hold(ifp);
	if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
		in6_ifa_put(ifp);
}

static void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt, bool del_peer);

// Consumes the caller's reference, so callers that found the address on a list take a hold first.
// Lists, hash, routes and listeners are dealt with in that order of visibility: the address stops
// being found before anything it relies on is taken down.
void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_namespace *net = dev_net(idev->dev);
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
	unsigned long expires = 0;
	int state;

	ASSERT_RTNL();
	// The swap to DEAD under the lock settles which caller does the removal. A second caller finds
	// DEAD already set and merely gives up its reference.
	spin_lock_bh(&ifp->lock);
	state = ifp->state;
	ifp->state = INET6_IFADDR_STATE_DEAD;
	spin_unlock_bh(&ifp->lock);
	if (state == INET6_IFADDR_STATE_DEAD)
		goto out;

	// Unhashing comes first, so new lookups no longer return an address whose routes are about to
	// go.
	spin_lock_bh(&acn(net)->addrconf_hash_lock);
	hlist_del_init_rcu(&ifp->addr_lst);
	spin_unlock_bh(&acn(net)->addrconf_hash_lock);

	write_lock_bh(&idev->lock);
	if (ifp->flags & IFA_F_TEMPORARY) {
		list_del(&ifp->tmp_list);
		INIT_LIST_HEAD(&ifp->tmp_list);
		// A temporary address pins the public address it was made from; that reference ends with
		// the membership in the temporary list.
		if (ifp->ifpub) {
			in6_ifa_put(ifp->ifpub);
			ifp->ifpub = nullptr;
		}
		in6_ifa_put(ifp);
	}
	// Must run under idev->lock, since it compares this address with the others on the device. The
	// decision is stored and acted on after the lock is released.
	if ((ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE))
		action = check_cleanup_prefix_route(ifp, &expires);
	list_del_rcu(&ifp->if_list);
	// Drops the device list's reference. The caller's is still held, so the address stays valid
	// for the notifications below.
	in6_ifa_put(ifp);
	write_unlock_bh(&idev->lock);

	addrconf_dad_cancel(ifp);
	// RTM_DELADDR also leaves the solicited-node group and removes the host route, so this is more
	// than a message to user space.
	ipv6_ifa_notify(RTM_DELADDR, ifp);
	inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
	// Route lookup and removal happen outside idev->lock, with the expiry time worked out while
	// the list was stable.
	if (action != CLEANUP_PREFIX_RT_NOP)
		cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL, false);
	rt6_prefsrc_forget(ifp);
out:
	in6_ifa_put(ifp);
}

// Adds an address that skips duplicate detection, such as the loopback one. A failure is silent:
// the device just lacks the address.
void addrconf_add_perm_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope, u8 proto)
{
	struct ifa6_config cfg = {};

	cfg.pfx = addr;
	cfg.plen = (unsigned int)plen;
	cfg.ifa_flags = IFA_F_PERMANENT;
	cfg.valid_lft = INFINITY_LIFE_TIME;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.scope = (u16)scope;
	cfg.ifa_proto = proto;

	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
	if (IS_ERR(ifp))
		return;
	spin_lock_bh(&ifp->lock);
	// The flag is cleared before the notification, so user space and the route code first learn of
	// the address in its usable state.
	ifp->flags &= ~IFA_F_TENTATIVE;
	spin_unlock_bh(&ifp->lock);
	fib6_flush_trees(dev_net(idev->dev));
	ipv6_ifa_notify(RTM_NEWADDR, ifp);
	in6_ifa_put(ifp);
}

/* ---- Lookups ---- */

// The L3 master of a device: itself, its master, or none.
static const struct net_device *l3_master_of(const struct net_device *dev)
{
	// The lookup of a slave's master needs the RCU read lock or the RTNL mutex. The result is null
	// for a device outside any L3 domain, and two such devices compare as being in the same
	// domain.
	if (!dev)
		return nullptr;
	if (netif_is_l3_master(dev))
		return dev;
	if (netif_is_l3_slave(dev))
		return netdev_master_upper_dev_get_rcu((struct net_device *)dev);
	return nullptr;
}

static struct net_device *__ipv6_chk_addr_and_flags(struct net_namespace *net, const struct in6_addr *addr,
						    const struct net_device *dev, bool skip_dev_check, int strict,
						    u32 banned_flags)
{
	u32 hash = inet6_addr_hash(net, addr);
	// Worked out before dev may be cleared below: skipping the device check still keeps the search
	// inside the L3 domain of the device asked about.
	const struct net_device *l3mdev = l3_master_of(dev);
	struct inet6_ifaddr *ifp;

	if (!acn(net))
		return nullptr;
	if (skip_dev_check)
		dev = nullptr;
	hlist_for_each_entry_rcu(ifp, &acn(net)->inet6_addr_lst[hash], addr_lst) {
		struct net_device *ndev = ifp->idev->dev;

		// Addresses are compared inside one L3 domain, so the same address in two domains does not
		// confuse a lookup.
		if (l3_master_of(ndev) != l3mdev)
			continue;
		u32 flags = READ_ONCE(ifp->flags);
		// An optimistic address may be used while it is still tentative.
		if (flags & IFA_F_OPTIMISTIC)
			flags &= ~IFA_F_TENTATIVE;
		// Link-scoped and host-scoped addresses match on their own device alone. A wider one also
		// matches from another device of the domain unless strict is set: a global address on
		// eth1, asked for with eth0, is found with strict 0 and not with strict 1.
		if (ipv6_addr_same(&ifp->addr, addr) && !(flags & banned_flags) &&
		    (!dev || ndev == dev || !(ifp->scope & (IFA_LINK | IFA_HOST) || strict)))
			return ndev;
	}
	return nullptr;
}

// Returns a bool because the device found is protected just by the read section that ends here.
bool ipv6_chk_addr_and_flags(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev,
			     bool skip_dev_check, int strict, u32 banned_flags)
{
	rcu_read_lock();
	bool found = __ipv6_chk_addr_and_flags(net, addr, dev, skip_dev_check, strict, banned_flags) != nullptr;
	rcu_read_unlock();
	return found;
}

bool ipv6_chk_addr(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev, int strict)
{
	// Without a device the device check is skipped. A tentative address does not count as local,
	// except an optimistic one, whose tentative bit the lookup masks.
	return ipv6_chk_addr_and_flags(net, addr, dev, !dev, strict, IFA_F_TENTATIVE);
}

// Takes neither a lock nor a reference, so the caller must be in an RCU read section for as long
// as it uses the device returned.
struct net_device *ipv6_dev_find(struct net_namespace *net, const struct in6_addr *addr, struct net_device *dev)
{
	return __ipv6_chk_addr_and_flags(net, addr, dev, !dev, 1, IFA_F_TENTATIVE);
}

// Returns the address with a reference the caller must drop. Unlike ipv6_chk_addr it looks neither
// at flags nor at the L3 domain, so a tentative address is found as well, which the duplicate
// checks of the callers rely on.
struct inet6_ifaddr *ipv6_get_ifaddr(struct net_namespace *net, const struct in6_addr *addr, struct net_device *dev,
				     int strict)
{
	u32 hash = inet6_addr_hash(net, addr);
	struct inet6_ifaddr *ifp, *result = nullptr;

	if (!acn(net))
		return nullptr;
	rcu_read_lock();
	hlist_for_each_entry_rcu(ifp, &acn(net)->inet6_addr_lst[hash], addr_lst) {
		if (ipv6_addr_same(&ifp->addr, addr) &&
		    (!dev || ifp->idev->dev == dev || !(ifp->scope & (IFA_LINK | IFA_HOST) || strict))) {
			// An address whose count has already reached zero is on its way to being freed; it is
			// passed over instead of revived.
			if (refcount_inc_not_zero(&ifp->refcnt)) {
				result = ifp;
				break;
			}
		}
	}
	rcu_read_unlock();
	return result;
}

// Copies out a link-local address without any of the banned flags and returns 0, or -EADDRNOTAVAIL
// when there is no record or no such address. It takes idev->lock as a reader, so callers that
// hold that lock as writer must release it first.
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
	int err = -EADDRNOTAVAIL;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		struct inet6_ifaddr *ifp;

		read_lock_bh(&idev->lock);
		// The narrow scopes sit at the tail of the list, so walking backwards meets link-local
		// addresses early.
		list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
			if (ifp->scope > IFA_LINK)
				break;
			if (ifp->scope == IFA_LINK && !(ifp->flags & banned_flags)) {
				*addr = ifp->addr;
				err = 0;
				break;
			}
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return err;
}

// Counts the whole list, link-local, tentative and temporary addresses included. The callers
// compare this number with max_addresses.
int ipv6_count_addresses(const struct inet6_dev *idev)
{
	const struct inet6_ifaddr *ifp;
	int cnt = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(ifp, &idev->addr_list, if_list)
		cnt++;
	rcu_read_unlock();
	return cnt;
}

// Tests the device's addresses against the caller's prefix length, whereas ipv6_chk_prefix uses
// the length stored with each address. A length of 0 matches the first address.
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev)
{
	bool ret = false;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		struct inet6_ifaddr *ifa;

		read_lock_bh(&idev->lock);
		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			ret = ipv6_addr_prefix_match(addr, &ifa->addr, prefix_len);
			if (ret)
				break;
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return ret;
}

// True when addr falls inside the prefix of one of the device's addresses, that is, when it would
// be on-link there.
bool ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev)
{
	bool ret = false;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		struct inet6_ifaddr *ifa;

		read_lock_bh(&idev->lock);
		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			ret = ipv6_addr_prefix_match(addr, &ifa->addr, ifa->prefix_len);
			if (ret)
				break;
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return ret;
}

// Tells whether a segment list comes back to this host after leaving it. With L local and F
// foreign, L F L gives 0, while L F L F L and L L F L give 1: a return counts once at least two
// local segments were seen before it. Addresses on whatever device of the namespace count as
// local.
int ipv6_chk_rpl_srh_loop(struct net_namespace *net, const struct in6_addr *segs, unsigned char nsegs)
{
	int local_count = 0;
	bool separated = false;

	if (!acn(net))
		return 0;

	rcu_read_lock();
	for (unsigned char i = 0; i < nsegs; i++) {
		u32 hash = inet6_addr_hash(net, &segs[i]);
		struct inet6_ifaddr *ifp;
		bool local = false;

		hlist_for_each_entry_rcu(ifp, &acn(net)->inet6_addr_lst[hash], addr_lst) {
			if (ipv6_addr_same(&segs[i], &ifp->addr)) {
				local = true;
				break;
			}
		}
		if (local) {
			if (local_count > 1 && separated) {
				rcu_read_unlock();
				return 1;
			}
			// Consecutive local segments are one stay on this host, so the mark is cleared until
			// the next foreign segment.
			separated = false;
			local_count++;
		} else {
			separated = true;
		}
	}
	rcu_read_unlock();
	return 0;
}

/* ---- Routes and groups that follow addresses ---- */

static u32 addrconf_rt_table(const struct net_device *dev, u32 default_table)
{
	// A device in an L3 domain uses the domain's own table. Zero means it is in none, and the
	// caller's default applies.
	u32 tb = l3mdev_fib_table_rcu(dev);

	return tb ? tb : default_table;
}

// Installs the on-link route of a prefix. The result of the insertion is not reported, so callers
// go on with the address even if the route could not be added.
void addrconf_prefix_route(const struct in6_addr *pfx, int plen, u32 metric, struct net_device *dev,
			   unsigned long expires, u32 flags, gfp_t gfp_flags)
{
	struct fib6_route_request cfg = {};

	cfg.table = addrconf_rt_table(dev, RT_TABLE_MAIN);
	// A metric of 0 stands for the default of kernel-made address routes; inet6_addr_modify maps 0
	// the same way when it compares metrics.
	cfg.metric = metric ? metric : IP6_RT_PRIO_ADDRCONF;
	cfg.ifindex = dev->ifindex;
	cfg.expires = expires;
	cfg.dst_len = plen;
	cfg.flags = RTF_UP | flags;
	cfg.request_info.nl_net = dev_net(dev);
	cfg.protocol = RTPROT_KERNEL;
	cfg.type = RTN_UNICAST;
	cfg.dst = *pfx;
	// A point-to-point IPv6-in-IPv4 tunnel has no next hop to resolve.
	if (dev->type == ARPHRD_SIT && (dev->flags & IFFLAG_POINTOPOINT))
		cfg.flags |= RTF_NONEXTHOP;
	ip6_route_add(&cfg, gfp_flags, nullptr);
}

// Finds a route to exactly this prefix through dev, with all of flags and none of noflags set. The
// caller owns a reference on the result: ip6_del_rt consumes it, otherwise fib6_info_release must.
struct fib6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen, const struct net_device *dev,
					    u32 flags, u32 noflags, bool no_gw)
{
	struct fib6_info *rt = nullptr;
	struct fib6_table *table = fib6_get_table(dev_net(dev), addrconf_rt_table(dev, RT_TABLE_MAIN));

	if (!table)
		return nullptr;
	rcu_read_lock();
	struct fib6_node *fn = fib6_locate(&table->root, pfx, plen, nullptr, 0, true);
	if (fn) {
		for (rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->next)) {
			// Routes that use a shared next-hop object are skipped, because the tests below read
			// the route's own next hop.
			if (rt->nh)
				continue;
			struct fib6_nh *nh = rt->fib6_nh;
			if (nh->common.nhc_dev != dev)
				continue;
			if (no_gw && nh->common.nhc_gw_family)
				continue;
			if ((rt->flags & flags) != flags)
				continue;
			if (rt->flags & noflags)
				continue;
			// A route whose count is already zero is being freed, and the search goes on to the
			// next. If none qualifies, rt ends as null.
			if (!refcount_inc_not_zero(&rt->refcnt))
				continue;
			break;
		}
	}
	rcu_read_unlock();
	return rt;
}

// Adds the ff00::/8 multicast route of a device in its local table, so that multicast destinations
// resolve to the device even before it has an address.
static void addrconf_add_mroute(struct net_device *dev)
{
	struct fib6_route_request cfg = {};

	cfg.table = addrconf_rt_table(dev, RT_TABLE_LOCAL);
	cfg.metric = IP6_RT_PRIO_ADDRCONF;
	cfg.ifindex = dev->ifindex;
	cfg.dst_len = 8;
	cfg.flags = RTF_UP;
	cfg.type = RTN_MULTICAST;
	cfg.protocol = RTPROT_KERNEL;
	cfg.request_info.nl_net = dev_net(dev);
	cfg.dst.s6_addr32[0] = htonl(0xff000000);
	ip6_route_add(&cfg, GFP_KERNEL, nullptr);
}

static unsigned long valid_to_jiffies(u32 lft)
{
	// The same cap as in lifetime_to_jiffies, needed because the result is added to a timestamp
	// and then compared with time_before.
	if (lft > 0x7fffffffU / HZ)
		lft = 0x7fffffffU / HZ;
	return (unsigned long)lft * HZ;
}

// Decides what becomes of a prefix route when ifp stops needing it. The caller holds idev->lock.
// With no other address in the prefix the route is deleted; a permanent or infinite one keeps it;
// otherwise it expires with the longest-lived user.
enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires)
{
	struct inet6_ifaddr *ifa;
	struct inet6_dev *idev = ifp->idev;
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;

	*expires = jiffies;
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ifa == ifp)
			continue;
		// Only addresses with the same length and the same prefix bits share the route. A /64 and
		// a /128 inside it have separate routes.
		if (ifa->prefix_len != ifp->prefix_len || !ipv6_addr_prefix_match(&ifp->addr, &ifa->addr, ifp->prefix_len))
			continue;
		if (ifa->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE))
			return CLEANUP_PREFIX_RT_NOP;
		// Takes the address's lock inside idev->lock, the order used wherever both are needed.
		spin_lock(&ifa->lock);
		// An infinite lifetime keeps the shared route as a permanent address does.
		if (ifa->valid_lft == INFINITY_LIFE_TIME) {
			spin_unlock(&ifa->lock);
			return CLEANUP_PREFIX_RT_NOP;
		}
		action = CLEANUP_PREFIX_RT_EXPIRE;
		unsigned long lifetime = valid_to_jiffies(ifa->valid_lft);
		// Keeps the latest end. Two other users ending in 100 and 300 seconds give an expiry 300
		// seconds ahead. The start value, the present, covers users whose time is already over.
		if (time_before(*expires, ifa->tstamp + lifetime))
			*expires = ifa->tstamp + lifetime;
		spin_unlock(&ifa->lock);
	}
	return action;
}

static void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt, bool del_peer)
{
	// Gateway and default routes are excluded, so a route that merely covers the same prefix is
	// not removed along with the address.
	struct fib6_info *f6i = addrconf_get_prefix_route(del_peer ? &ifp->peer_addr : &ifp->addr,
							  ifp->prefix_len, ifp->idev->dev, 0, RTF_DEFAULT, true);
	if (!f6i)
		return;
	if (del_rt) {
		// ip6_del_rt consumes the reference from the lookup, which is why just the other branch
		// releases it.
		ip6_del_rt(dev_net(ifp->idev->dev), f6i, false);
	} else {
		// A route that already has an expiry time keeps it; one without gets the end computed by
		// check_cleanup_prefix_route.
		if (!(f6i->flags & RTF_EXPIRES)) {
			f6i->expires = expires;
			f6i->flags |= RTF_EXPIRES;
		}
		fib6_info_release(f6i);
	}
}

static void addrconf_join_anycast(struct inet6_ifaddr *ifp);
static void addrconf_leave_anycast(struct inet6_ifaddr *ifp);
static void inet6_ifa_notify(int event, struct inet6_ifaddr *ifa);
static void inet6_prefix_notify(int event, struct inet6_dev *idev, const struct prefix_info *pinfo);
static int __addrconf_sysctl_register(struct net_namespace *net, const char *dev_name, struct inet6_dev *idev,
				      struct ipv6_devconf *p);
static void __addrconf_sysctl_unregister(struct net_namespace *net, struct ipv6_devconf *p, int ifindex);

void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_NOARP))
		return;
	// The group is ff02::1:ff followed by the low 24 bits of the address: one ending in 34:5678
	// joins ff02::1:ff34:5678. Addresses that share those bits share the group, so joins are
	// counted and every join needs its leave.
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
}

// Gives up one use of the solicited-node group. The group itself stays as long as another address
// with the same low 24 bits uses it.
void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (idev->dev->flags & (IFFLAG_LOOPBACK | IFFLAG_NOARP))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_dec(idev->dev, &maddr);
}

// The subnet-router anycast address of the address's prefix; none for /127, /128 or an all-zero prefix.
static bool anycast_addr_of(const struct inet6_ifaddr *ifp, struct in6_addr *addr)
{
	if (ifp->prefix_len >= 127)
		return false;
	*addr = {};
	for (unsigned int i = 0; i < 16; i++) {
		// For a /60, byte 7 has 60 - 56 = 4 prefix bits and the mask 0xff00 >> 4, cut to 8 bits,
		// is 0xf0. Bytes past the prefix have 0 bits and get the mask 0, which clears the host
		// part.
		unsigned int bits = ifp->prefix_len > i * 8 ? ifp->prefix_len - i * 8 : 0;
		u8 mask = bits >= 8 ? 0xff : (u8)(0xff00 >> bits);
		addr->s6_addr[i] = ifp->addr.s6_addr[i] & mask;
	}
	return !addr_is_zero(addr);
}

static void addrconf_join_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;

	if (anycast_addr_of(ifp, &addr))
		__ipv6_dev_ac_inc(ifp->idev, &addr);
}

// Works the anycast address out again from the same prefix, so nothing has to be remembered
// between joining and leaving.
static void addrconf_leave_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;

	if (anycast_addr_of(ifp, &addr))
		__ipv6_dev_ac_dec(ifp->idev, &addr);
}

// The tree sets the node pointer on insertion, so null means the route was merely allocated or has
// been taken out again.
static bool fib6_in_tree(const struct fib6_info *f6i) { return READ_ONCE(f6i->node) != nullptr; }

// Event 0 reports a changed address as RTM_NEWADDR but leaves routes and groups alone, and is the
// one form allowed without the RTNL mutex. RTM_NEWADDR and RTM_DELADDR also bring the host route,
// the peer route and the anycast membership in line.
static void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	struct net_namespace *net = dev_net(ifp->idev->dev);

	if (event)
		ASSERT_RTNL();
	inet6_ifa_notify(event ? event : RTM_NEWADDR, ifp);
	switch (event) {
	case RTM_NEWADDR:
		// The host route is inserted once. An address announced again, for instance after a
		// restarted duplicate detection, still has its route in the tree.
		if (ifp->rt && !fib6_in_tree(ifp->rt)) {
			ip6_ins_rt(net, ifp->rt);
		} else if (!ifp->rt && (ifp->idev->dev->flags & IFFLAG_UP)) {
			pr_warn("BUG: Address %pI6c on device %s is missing its host route.\n", &ifp->addr,
				ifp->idev->dev->name);
		}
		if (ifp->idev->cnf.forwarding)
			addrconf_join_anycast(ifp);
		// A point-to-point address also gets a /128 route to its peer, besides its own prefix
		// route.
		if (!addr_is_zero(&ifp->peer_addr))
			addrconf_prefix_route(&ifp->peer_addr, 128, ifp->rt_priority, ifp->idev->dev, 0, 0, GFP_ATOMIC);
		break;
	case RTM_DELADDR:
		if (ifp->idev->cnf.forwarding)
			addrconf_leave_anycast(ifp);
		// Balances the join made by addrconf_dad_begin when probing started.
		addrconf_leave_solict(ifp->idev, &ifp->addr);
		if (!addr_is_zero(&ifp->peer_addr)) {
			struct fib6_info *rt = addrconf_get_prefix_route(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0, false);
			if (rt)
				ip6_del_rt(net, rt, false);
		}
		if (ifp->rt) {
			struct fib6_info *rt = ifp->rt;
			// The pointer is cleared before the route goes, so later readers of the address do not
			// pick up a route that is being removed.
			ifp->rt = nullptr;
			if (fib6_in_tree(rt)) {
				// ip6_del_rt consumes one reference, and the address's own is released below;
				// without the extra hold the route would be released twice.
				fib6_info_hold(rt);
				ip6_del_rt(net, rt, false);
			}
			fib6_info_release(rt);
		}
		fib6_flush_trees(net);
		break;
	default:
		break;
	}
	// Comes after the route work and counts for event 0 too, because a changed lifetime or flag
	// also makes a dump in progress inconsistent.
	atomic_inc(&acn(net)->dev_addr_genid);
}

void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	// A dead record is being unregistered. addrconf_ifdown calls the inner function directly for
	// the addresses it removes then, so those deletions are still announced.
	if (likely(ifp->idev->dead == 0))
		__ipv6_ifa_notify(event, ifp);
}

/* ---- Duplicate address detection and the address state machine ---- */

static void addrconf_verify_rtnl(struct net_namespace *net);
static int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, bool block);

// Router advertisements count on a forwarding device only when asked for with 2.
static bool addrconf_accepts_ra(const struct inet6_dev *idev)
{
	return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

// Both bounds are included in the draw, and high must not be below low.
static u32 random_factor(u32 low, u32 high) { return low + get_random_u32_below(high - low + 1); }

// The first solicitation interval: the configured one spread by +-10% at random.
static s32 rs_interval_init(s32 irt)
{
	// An interval of 4000 jiffies becomes 3600 to 4400. The product can reach 4.4 billion even for
	// this small value, hence the 64-bit arithmetic.
	return (s32)div_s64((s64)irt * random_factor(900000, 1100000), 1000000);
}

// The next interval: doubled with +-5% spread, and near the maximum once past it.
static s32 rs_interval_next(s32 rt, s32 mrt)
{
	// 4000 jiffies grow to between 7600 and 8400. If that passes the maximum, the maximum itself
	// is spread by 10 percent, so hosts at the cap do not fall into step.
	s32 next = (s32)div_s64((s64)rt * random_factor(1900000, 2100000), 1000000);

	if (next > mrt)
		next = (s32)div_s64((s64)mrt * random_factor(900000, 1100000), 1000000);
	return next;
}

// The timer owns one reference on the device record while it is pending.
static void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when)
{
	// The caller holds idev->lock, which keeps the pending test and the hold together. Within the
	// timer function the timer is not pending, so a restart takes a new reference and the
	// function's end drops the old one.
	if (!timer_pending(&idev->rs_timer))
		in6_dev_hold(idev);
	mod_timer(&idev->rs_timer, jiffies + when);
}

static void addrconf_rs_timer(struct timer_list *t)
{
	struct inet6_dev *idev = container_of(t, struct inet6_dev, rs_timer);
	struct net_device *dev = idev->dev;
	struct in6_addr lladdr;

	write_lock(&idev->lock);
	// An advertisement received in the meantime, a link gone down or a setting changed ends the
	// series. Nothing is rearmed, and the timer's reference is dropped at the end.
	if (idev->dead || !(idev->if_flags & IF_READY) || !addrconf_accepts_ra(idev) ||
	    (idev->if_flags & IF_RA_RCVD))
		goto out;
	// Unsigned: -1 asks for solicitations without end.
	if ((u32)idev->rs_probes++ < (u32)idev->cnf.router_solicitations) {
		// ipv6_get_lladdr takes the same lock as a reader, so the writer lock has to be released
		// first. Without a usable link-local address the series ends here.
		write_unlock(&idev->lock);
		if (ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
			goto put;
		ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
		write_lock(&idev->lock);
		idev->rs_interval = rs_interval_next(idev->rs_interval, idev->cnf.router_solicitation_max_interval);
		// With three solicitations, the end of duplicate detection sends the first and sets the
		// count to 1, and this function sends the second and third. It then sleeps for the
		// configured delay, fires once more, finds 3 < 3 false and stops.
		addrconf_mod_rs_timer(idev, (unsigned long)(idev->rs_probes == idev->cnf.router_solicitations
								    ? idev->cnf.router_solicitation_delay
								    : idev->rs_interval));
	}
out:
	write_unlock(&idev->lock);
put:
	in6_dev_put(idev);
}

// Asks for duplicate detection from the beginning. The steps themselves need the RTNL mutex, so
// callers in atomic context can queue the work but not run it. A dead address is left alone.
void addrconf_dad_start(struct inet6_ifaddr *ifp)
{
	bool begin = false;

	spin_lock_bh(&ifp->lock);
	if (ifp->state != INET6_IFADDR_STATE_DEAD) {
		ifp->state = INET6_IFADDR_STATE_PREDAD;
		begin = true;
	}
	spin_unlock_bh(&ifp->lock);
	if (begin)
		addrconf_mod_dad_work(ifp, 0);
}

// One DAD cycle; the caller holds the address lock.
static void addrconf_dad_kick(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	s32 delay = idev->cnf.router_solicitation_delay;
	unsigned long first = 0;
	u64 nonce = 0;

	// Spread the first probes of hosts that come up together.
	if (!(ifp->flags & IFA_F_OPTIMISTIC) && delay > 0)
		first = get_random_u32_below((u32)delay);
	// The nonce goes out with the probes so that a probe looped back by the network can be told
	// from another host's. Zero means no nonce is used, so a random zero is drawn again.
	if (idev->cnf.enhanced_dad || devconf_all(idev_net(idev))->enhanced_dad) {
		do
			get_random_bytes(&nonce, 6);
		while (!nonce);
	}
	ifp->dad_nonce = nonce;
	// Set anew at each cycle. With 0 transmissions the next run of the work finds no probes left
	// and completes the address without sending anything.
	ifp->dad_probes = (u8)idev->cnf.dad_transmits;
	addrconf_mod_dad_work(ifp, first);
}

// The only usable link-local address of its device: the one whose completion starts MLD and solicitations.
static bool ipv6_lonely_lladdr(struct inet6_ifaddr *ifp)
{
	struct inet6_ifaddr *it;

	// The caller holds idev->lock. Other link-local addresses count only when permanent and past
	// duplicate detection, so two that are both still being probed do not block each other.
	list_for_each_entry_reverse(it, &ifp->idev->addr_list, if_list) {
		if (it->scope > IFA_LINK)
			break;
		if (it != ifp && it->scope == IFA_LINK &&
		    (it->flags & (IFA_F_PERMANENT | IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED)) ==
			    IFA_F_PERMANENT)
			return false;
	}
	return true;
}

// Turns an address that passed, or did not need, duplicate detection into a working one. The
// caller has already cleared the tentative flags and passes what they were as bump_id and send_na.
// It runs without idev->lock or the address lock, because the steps take them.
static void addrconf_dad_completed(struct inet6_ifaddr *ifp, bool bump_id, bool send_na)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_device *dev = idev->dev;
	struct net_namespace *net = idev_net(idev);
	struct in6_addr lladdr;
	bool send_mld, send_rs;

	addrconf_dad_cancel(ifp);
	// Announces the address and puts its host route into the tree; packets for it are delivered
	// locally from here on.
	ipv6_ifa_notify(RTM_NEWADDR, ifp);

	read_lock_bh(&idev->lock);
	// Settled under the lock in one go, so multicast reports and router solicitation agree on
	// whether this is the first usable link-local address.
	send_mld = ifp->scope == IFA_LINK && ipv6_lonely_lladdr(ifp);
	send_rs = send_mld && addrconf_accepts_ra(idev) && idev->cnf.router_solicitations != 0 &&
		  !(dev->flags & IFFLAG_LOOPBACK) && dev->type != ARPHRD_TUNNEL && !(dev->priv_flags & PRIV_TEAM_PORT);
	read_unlock_bh(&idev->lock);

	// The reports sent while no source address existed went out from ::.
	if (send_mld)
		ipv6_mc_dad_complete(idev);
	// The unsolicited advertisement makes neighbours replace a stale hardware address. Either the
	// namespace-wide or the device's setting asks for it.
	if (send_na && (idev->cnf.ndisc_notify || devconf_all(net)->ndisc_notify))
		ndisc_send_na(dev, &in6addr_linklocal_allnodes, &ifp->addr, idev->cnf.forwarding != 0, false, true,
			      true);
	if (send_rs) {
		if (ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
			return;
		// The first solicitation goes out directly and the timer takes over the repeats, which is
		// why the probe count starts at 1.
		ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
		// Timer and interval belong to the device record and need its writer lock; the timer's
		// reference is counted under the same lock.
		write_lock_bh(&idev->lock);
		spin_lock(&ifp->lock);
		idev->rs_interval = rs_interval_init(idev->cnf.router_solicitation_interval);
		idev->rs_probes = 1;
		idev->if_flags |= IF_RS_SENT;
		addrconf_mod_rs_timer(idev, (unsigned long)idev->rs_interval);
		spin_unlock(&ifp->lock);
		write_unlock_bh(&idev->lock);
	}
	if (bump_id)
		fib6_flush_trees(net);
	// Plan the successor before this one runs out.
	if (ifp->flags & IFA_F_TEMPORARY)
		addrconf_verify_rtnl(net);
}

// Consumes one reference on the address.
static void addrconf_dad_stop(struct inet6_ifaddr *ifp, bool failed)
{
	if (failed) {
		spin_lock_bh(&ifp->lock);
		ifp->flags |= IFA_F_DADFAILED;
		spin_unlock_bh(&ifp->lock);
	}
	// A temporary address is replaced and deleted. A permanent one, or one that stopped without a
	// failure, is kept as tentative. Any other address that failed is deleted. Each way uses up
	// the caller's reference, either inside ipv6_del_addr or by the put.
	if (ifp->flags & IFA_F_TEMPORARY) {
		spin_lock_bh(&ifp->lock);
		// Held under the address lock because ipv6_del_addr clears ifpub and drops the reference
		// that came with it.
		struct inet6_ifaddr *ifpub = ifp->ifpub;
		if (ifpub)
			in6_ifa_hold(ifpub);
		spin_unlock_bh(&ifp->lock);
		if (ifpub) {
			// The replacement is made while the parent is still reachable from here; the colliding
			// address goes afterwards.
			ipv6_create_tempaddr(ifpub, true);
			in6_ifa_put(ifpub);
		}
		ipv6_del_addr(ifp);
	} else if ((ifp->flags & IFA_F_PERMANENT) || !failed) {
		// Kept, unusable, until the device comes up again or the user removes it.
		spin_lock_bh(&ifp->lock);
		addrconf_dad_cancel(ifp);
		ifp->flags |= IFA_F_TENTATIVE;
		if (failed)
			ifp->flags &= ~IFA_F_OPTIMISTIC;
		spin_unlock_bh(&ifp->lock);
		// Event 0 shows user space the failure flag without touching routes.
		if (failed)
			ipv6_ifa_notify(0, ifp);
		in6_ifa_put(ifp);
	} else {
		ipv6_del_addr(ifp);
	}
}

// The hardware address the duplicate came from; zeros when the frame has no Ethernet header left.
static const u8 *dad_source_hwaddr(const struct sk_buff *skb)
{
	static const u8 none[ETH_ADDR_LEN] = {};

	// Less than a full Ethernet header between the two header positions means the bytes there
	// cannot be read as one.
	if (!skb || !skb_has_mac_header(skb) || skb_network_header(skb) - skb_mac_header(skb) < ETH_HDR_LEN)
		return none;
	return eth_hdr(skb)->h_source;
}

// Handles evidence that another host uses the address and consumes the caller's reference. It can
// be called from packet input, so the deletion, which needs the RTNL mutex, is left to the work.
void addrconf_dad_failure(struct sk_buff *skb, struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_namespace *net = idev_net(idev);

	spin_lock_bh(&ifp->lock);
	// Just an address being probed can fail. A second report for the same address finds POSTDAD
	// and does nothing more than drop the reference.
	if (ifp->state != INET6_IFADDR_STATE_DAD) {
		spin_unlock_bh(&ifp->lock);
		in6_ifa_put(ifp);
		return;
	}
	ifp->state = INET6_IFADDR_STATE_POSTDAD;
	spin_unlock_bh(&ifp->lock);

	pr_info_ratelimited("%s: IPv6 duplicate address %pI6c used by %pM detected!\n", idev->dev->name, &ifp->addr,
			    dad_source_hwaddr(skb));

	if (ifp->flags & IFA_F_STABLE_PRIVACY) {
		struct in6_addr new_addr = ifp->addr;
		u8 retries = (u8)(ifp->stable_privacy_retry + 1);
		struct ifa6_config cfg = {};
		struct inet6_ifaddr *ifp2;

		// With the limit at 3, the first address was made with count 0 and replacements with 1, 2
		// and 3 are tried. The fourth failure gives up.
		if (retries > acn(net)->idgen_retries) {
			pr_info_ratelimited("%s: privacy stable address generation failed because of DAD conflicts!\n",
					    idev->dev->name);
			goto errdad;
		}
		// The higher count enters the hash and yields a different identifier for the same prefix.
		// new_addr begins as the old address, so its prefix is carried over.
		if (ipv6_generate_stable_address(&new_addr, retries, idev))
			goto errdad;
		if (idev->cnf.max_addresses && ipv6_count_addresses(idev) >= idev->cnf.max_addresses)
			goto errdad;
		pr_info_ratelimited("%s: generating new stable privacy address because of DAD conflict\n",
				    idev->dev->name);
		// Lifetimes and flags are copied under the lock, so the replacement takes over one
		// consistent state.
		spin_lock_bh(&ifp->lock);
		cfg.pfx = &new_addr;
		cfg.plen = ifp->prefix_len;
		cfg.ifa_flags = ifp->flags;
		cfg.valid_lft = ifp->valid_lft;
		cfg.preferred_lft = ifp->prefered_lft;
		cfg.scope = ifp->scope;
		cfg.ifa_proto = ifp->ifa_proto;
		spin_unlock_bh(&ifp->lock);
		ifp2 = ipv6_add_addr(idev, &cfg, false, nullptr);
		if (!IS_ERR(ifp2)) {
			// The retry count and the starting state are set before the work is queued, because
			// the work acts on both.
			spin_lock_bh(&ifp2->lock);
			ifp2->stable_privacy_retry = retries;
			ifp2->state = INET6_IFADDR_STATE_PREDAD;
			spin_unlock_bh(&ifp2->lock);
			addrconf_mod_dad_work(ifp2, (unsigned long)acn(net)->idgen_delay);
			// The queued work has its own reference, so the creator's can go.
			in6_ifa_put(ifp2);
		}
	}
errdad:
	// The work aborts the address's DAD.
	spin_lock_bh(&ifp->lock);
	// Reached after a successful replacement as well: the colliding address is given up in either
	// case.
	ifp->state = INET6_IFADDR_STATE_ERRDAD;
	spin_unlock_bh(&ifp->lock);
	addrconf_mod_dad_work(ifp, 0);
	in6_ifa_put(ifp);
}

static void addrconf_dad_begin(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_device *dev = idev->dev;
	bool optimistic = false;

	// The group is joined before the first probe, or another host's probe for the same address
	// would not be received.
	addrconf_join_solict(dev, &ifp->addr);
	read_lock_bh(&idev->lock);
	spin_lock(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_DEAD)
		goto out;
	// Detection is skipped on devices without neighbour discovery, when both the namespace's and
	// the device's accept_dad are below 1, when the address is no longer tentative, and when it
	// was added with IFA_F_NODAD.
	if ((dev->flags & (IFFLAG_LOOPBACK | IFFLAG_NOARP)) ||
	    (devconf_all(idev_net(idev))->accept_dad < 1 && idev->cnf.accept_dad < 1) ||
	    !(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_NODAD)) {
		// Both facts are read before the flags are cleared. An optimistic address has been in use
		// already, so it is not advertised again.
		bool send_na = (ifp->flags & IFA_F_TENTATIVE) && !(ifp->flags & IFA_F_OPTIMISTIC);
		bool bump_id = ifp->flags & IFA_F_TENTATIVE;

		ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
		ifp->state = INET6_IFADDR_STATE_POSTDAD;
		spin_unlock(&ifp->lock);
		read_unlock_bh(&idev->lock);
		addrconf_dad_completed(ifp, bump_id, send_na);
		return;
	}
	// Without a working link the probes would be lost and silence would prove nothing. A
	// non-temporary address stays tentative in state DAD, which is what addrconf_dad_run looks for
	// when the link becomes ready.
	if (!(idev->if_flags & IF_READY)) {
		spin_unlock(&ifp->lock);
		read_unlock_bh(&idev->lock);
		// addrconf_dad_stop consumes a reference, and the one the work holds is still needed until
		// the work ends.
		in6_ifa_hold(ifp);
		addrconf_dad_stop(ifp, false);
		return;
	}
	optimistic = ifp->flags & IFA_F_OPTIMISTIC;
	addrconf_dad_kick(ifp);
out:
	spin_unlock(&ifp->lock);
	read_unlock_bh(&idev->lock);
	// An optimistic address is used while it is probed.
	if (ifp->state != INET6_IFADDR_STATE_DEAD && optimistic && ifp->rt && !fib6_in_tree(ifp->rt))
		ip6_ins_rt(idev_net(idev), ifp->rt);
}

// The EUI-64 link-local address of the device, when it has one.
static bool addrconf_eui64_lladdr(struct inet6_dev *idev, struct in6_addr *addr)
{
	*addr = {};
	// Builds fe80:: in the upper half; the identifier fills the lower 8 bytes.
	addr->s6_addr32[0] = htonl(0xfe800000);
	return ipv6_generate_eui64(addr->s6_addr + 8, idev->dev) == 0;
}

// One step of duplicate detection per run. With one transmission configured, the first run moves
// PREDAD to DAD and queues the next, the second sends the probe, and the third finds no probes
// left and completes the address. A failure reported in between appears as ERRDAD and ends the
// cycle.
static void addrconf_dad_work(struct work_struct *w)
{
	struct inet6_ifaddr *ifp = container_of(to_delayed_work(w), struct inet6_ifaddr, dad_work);
	struct inet6_dev *idev = ifp->idev;
	bool disable_ipv6 = false, begin = false, abort = false;
	struct in6_addr mcaddr;

	// Completion, deletion and disabling the device all need this mutex, so it is taken before the
	// state is looked at.
	rtnl_lock();
	spin_lock_bh(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
		begin = true;
		ifp->state = INET6_IFADDR_STATE_DAD;
	} else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
		abort = true;
		ifp->state = INET6_IFADDR_STATE_POSTDAD;
		// The hardware identifier is taken: the link would collide for every address made from it.
		if ((devconf_all(idev_net(idev))->accept_dad > 1 || idev->cnf.accept_dad > 1) &&
		    !idev->cnf.disable_ipv6 && !(ifp->flags & IFA_F_STABLE_PRIVACY)) {
			struct in6_addr eui;

			// Only an address formed from the hardware identifier shows that the identifier itself
			// is duplicated. A user's own colliding address does not disable the device.
			if (addrconf_eui64_lladdr(idev, &eui) && ipv6_addr_same(&eui, &ifp->addr)) {
				idev->cnf.disable_ipv6 = 1;
				disable_ipv6 = true;
				pr_info("%s: IPv6 being disabled!\n", idev->dev->name);
			}
		}
	}
	spin_unlock_bh(&ifp->lock);

	if (begin) {
		addrconf_dad_begin(ifp);
		goto out;
	}
	if (abort) {
		// The work's reference is dropped at the end, so the stop routine gets one of its own to
		// consume.
		in6_ifa_hold(ifp);
		addrconf_dad_stop(ifp, true);
		// Taking the interface's addresses down waits until the failed one has been dealt with,
		// and runs outside the spinlocks.
		if (disable_ipv6)
			addrconf_ifdown(idev->dev, false);
		goto out;
	}

	if (!ifp->dad_probes) {
		bool end = false;

		// Claims the end of detection under the lock: once the state is POSTDAD, a late
		// addrconf_dad_failure no longer counts, and a failure that came first stops the
		// completion instead.
		spin_lock_bh(&ifp->lock);
		if (ifp->state != INET6_IFADDR_STATE_DAD)
			end = true;
		else
			ifp->state = INET6_IFADDR_STATE_POSTDAD;
		spin_unlock_bh(&ifp->lock);
		if (end)
			goto out;
	}

	write_lock_bh(&idev->lock);
	// The link went away between two probes. addrconf_ifdown or the next ready event decides how
	// the address goes on.
	if (idev->dead || !(idev->if_flags & IF_READY)) {
		write_unlock_bh(&idev->lock);
		goto out;
	}
	spin_lock(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_DEAD) {
		spin_unlock(&ifp->lock);
		write_unlock_bh(&idev->lock);
		goto out;
	}
	if (!ifp->dad_probes) {
		// No answer to any probe: the address is ours.
		bool send_na = (ifp->flags & IFA_F_TENTATIVE) && !(ifp->flags & IFA_F_OPTIMISTIC);
		bool bump_id = ifp->flags & IFA_F_TENTATIVE;

		ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
		spin_unlock(&ifp->lock);
		write_unlock_bh(&idev->lock);
		addrconf_dad_completed(ifp, bump_id, send_na);
		goto out;
	}
	ifp->dad_probes--;
	{
		// The wait for an answer after each probe is the neighbour table's retransmit time, at
		// least one jiffy so that the work does not spin.
		unsigned long retrans = idev->nd_parms ? (unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) : 1;
		addrconf_mod_dad_work(ifp, retrans ? retrans : 1);
	}
	spin_unlock(&ifp->lock);
	write_unlock_bh(&idev->lock);

	addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
	// Sent after the locks are released. The source is the unspecified address, because the
	// tentative one may not be used yet.
	ndisc_send_ns(idev->dev, &ifp->addr, &mcaddr, &in6addr_any, ifp->dad_nonce);
out:
	// The reference that addrconf_mod_dad_work took for this run. A requeued work holds a separate
	// one.
	in6_ifa_put(ifp);
	rtnl_unlock();
}

// With restart, detection starts again for the whole list, as after the no-ARP flag changed.
// Without it, just addresses left waiting in state DAD for the link are resumed.
static void addrconf_dad_run(struct inet6_dev *idev, bool restart)
{
	struct inet6_ifaddr *ifp;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		spin_lock(&ifp->lock);
		if (restart || ((ifp->flags & IFA_F_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD)) {
			if (restart)
				ifp->state = INET6_IFADDR_STATE_PREDAD;
			addrconf_dad_kick(ifp);
		}
		spin_unlock(&ifp->lock);
	}
	read_unlock_bh(&idev->lock);
}

/* ---- Temporary addresses ---- */

// How long before a temporary address's preferred end its successor is made, in seconds.
static s32 tempaddr_regen_advance(const struct inet6_dev *idev)
{
	// The neighbour setting is in jiffies, so the product below is divided by HZ. Three retries of
	// one probe at one-second intervals give 3 seconds; anything under a second rounds down to 0.
	s32 retrans = idev->nd_parms ? (s32)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) : 1;

	if (retrans < 1)
		retrans = 1;
	// Signed 32-bit as the settings are, wrapping rather than trapping on absurd values.
	return (s32)((u32)idev->cnf.regen_max_retry * (u32)idev->cnf.dad_transmits * (u32)retrans) / HZ;
}

// A random interface identifier that is none of the reserved ones.
static void tempaddr_random_iid(struct in6_addr *addr)
{
	for (;;) {
		get_random_bytes(&addr->s6_addr[8], 8);
		u32 w2 = ntohl(addr->s6_addr32[2]), w3 = ntohl(addr->s6_addr32[3]);
		// Leaves out the identifiers with a reserved meaning: all zeros, which is the
		// subnet-router anycast address, and the two ranges below. A rejected draw is repeated.
		if (!(w2 | w3))
			continue;
		if (w2 == 0x02005eff && (w3 >> 24) == 0xfe)
			continue;
		if (w2 == 0xfdffffff && w3 >= 0xffffff80)
			continue;
		return;
	}
}

// Makes a temporary address in the prefix of the public address ifp. Returns 0, or -1 when the
// feature is off, the retries are used up or the parent's remaining time is too short. Each pass
// of the loop begins with idev->lock held as writer, and a failed insertion takes it again before
// repeating.
static int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, bool block)
{
	struct inet6_dev *idev = ifp->idev;

	write_lock_bh(&idev->lock);
	for (;;) {
		// Keeps the record alive while the locks are dropped for the insertion. Each way out of
		// the pass gives it back.
		in6_dev_hold(idev);
		if (idev->cnf.use_tempaddr <= 0) {
			write_unlock_bh(&idev->lock);
			pr_info("%s: use_tempaddr is disabled\n", __func__);
			in6_dev_put(idev);
			return -1;
		}
		spin_lock_bh(&ifp->lock);
		// Counts attempts for this parent. With a limit of 3 the fourth attempt switches temporary
		// addresses off for the whole device. addrconf_verify_rtnl resets the count whenever a
		// temporary address reaches its normal renewal.
		if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
			idev->cnf.use_tempaddr = -1;
			spin_unlock_bh(&ifp->lock);
			write_unlock_bh(&idev->lock);
			pr_warn("%s: regeneration time exceeded - disabled temporary address support\n", __func__);
			in6_dev_put(idev);
			return -1;
		}
		// On success this hold becomes the reference behind ift->ifpub; each failure path drops
		// it.
		in6_ifa_hold(ifp);
		struct in6_addr addr = {};
		memcpy(addr.s6_addr, ifp->addr.s6_addr, 8);
		tempaddr_random_iid(&addr);

		unsigned long now = jiffies;
		// The new address takes over the parent's timestamp, so its configured lifetimes are
		// extended by the parent's age to count from now.
		u32 age = (u32)((now - ifp->tstamp) / HZ);
		s32 regen_advance = tempaddr_regen_advance(idev);
		s32 temp_preferred = idev->cnf.temp_prefered_lft;
		s64 max_desync = idev->cnf.max_desync_factor;
		// The random offset must leave more preferred time than the renewal advance, or the new
		// address would be due for replacement from the start.
		if ((s64)temp_preferred - regen_advance < max_desync)
			max_desync = (s64)temp_preferred - regen_advance;
		// A factor from a larger limit is drawn again within the present one.
		if (idev->desync_factor > (u32)max_desync)
			idev->desync_factor = max_desync > 0 ? get_random_u32() % (u32)max_desync : 0;

		struct ifa6_config cfg = {};
		// With a configured 604800 seconds and a parent last refreshed 100 seconds ago, the limit
		// is 604900 from the parent's timestamp. The parent's own lifetime still bounds it.
		u32 valid = (u32)idev->cnf.temp_valid_lft + age;
		u32 preferred = (u32)temp_preferred + age - idev->desync_factor;
		cfg.valid_lft = ifp->valid_lft < valid ? ifp->valid_lft : valid;
		cfg.preferred_lft = ifp->prefered_lft < preferred ? ifp->prefered_lft : preferred;
		cfg.plen = ifp->prefix_len;
		unsigned long tmp_tstamp = ifp->tstamp;
		bool optimistic = ifp->flags & IFA_F_OPTIMISTIC;
		// ipv6_add_addr takes idev->lock itself, so both locks go before it. What is needed later
		// was copied to locals.
		spin_unlock_bh(&ifp->lock);
		write_unlock_bh(&idev->lock);

		// Too short a preferred time would be regenerated at once.
		if ((s64)cfg.preferred_lft <= (s64)regen_advance + (s64)((jiffies - tmp_tstamp + 2) / HZ)) {
			in6_ifa_put(ifp);
			in6_dev_put(idev);
			return -1;
		}
		cfg.ifa_flags = IFA_F_TEMPORARY | (optimistic ? IFA_F_OPTIMISTIC : 0);
		cfg.pfx = &addr;
		cfg.scope = (u16)ipv6_addr_scope(cfg.pfx);
		struct inet6_ifaddr *ift = ipv6_add_addr(idev, &cfg, block, nullptr);
		if (IS_ERR(ift)) {
			in6_ifa_put(ifp);
			in6_dev_put(idev);
			// The usual cause is an address already in use; the next pass draws another
			// identifier, and regen_count bounds the number of passes.
			pr_info("%s: retry temporary address regeneration\n", __func__);
			write_lock_bh(&idev->lock);
			continue;
		}
		spin_lock_bh(&ift->lock);
		// Parent and timestamps are set before detection starts, since the failure path reads the
		// parent and the lifetime check reads the times.
		ift->ifpub = ifp;
		ift->cstamp = now;
		ift->tstamp = tmp_tstamp;
		spin_unlock_bh(&ift->lock);
		addrconf_dad_start(ift);
		in6_ifa_put(ift);
		in6_dev_put(idev);
		return 0;
	}
}

// Carries a new lifetime of the public address over to its temporary ones, and makes one when
// asked to or when the device has none left. Temporary lifetimes can shrink this way but do not
// pass the configured maximum counted from their creation.
static void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft,
			     bool create, unsigned long now)
{
	struct inet6_ifaddr *ift;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
		if (ift->ifpub != ifp)
			continue;
		// Age runs from creation, not from the last refresh, so repeated advertisements cannot
		// keep a temporary address alive for ever.
		s64 age = (s64)((now - ift->cstamp) / HZ);
		s64 max_valid = (s64)idev->cnf.temp_valid_lft - age;
		// With 86400 seconds configured, an offset of 600 and an age of 1000, at most 84800
		// seconds of preferred time remain.
		s64 max_preferred = (s64)idev->cnf.temp_prefered_lft - (s64)idev->desync_factor - age;
		if (max_valid < 0)
			max_valid = 0;
		if (max_preferred < 0)
			max_preferred = 0;
		// Each temporary address bounds the next one as well.
		if ((s64)valid_lft > max_valid)
			valid_lft = (u32)max_valid;
		if ((s64)prefered_lft > max_preferred)
			prefered_lft = (u32)max_preferred;

		spin_lock(&ift->lock);
		u32 flags = ift->flags;
		ift->valid_lft = valid_lft;
		ift->prefered_lft = prefered_lft;
		ift->tstamp = now;
		if (prefered_lft > 0)
			ift->flags &= ~IFA_F_DEPRECATED;
		spin_unlock(&ift->lock);
		// The flags were read before the update. Tentative addresses are not reported until their
		// detection completes.
		if (!(flags & IFA_F_TENTATIVE) && !idev->dead)
			ipv6_ifa_notify(0, ift);
	}
	if (list_empty(&idev->tempaddr_list) && (valid_lft || prefered_lft))
		create = true;
	if (create && idev->cnf.use_tempaddr > 0) {
		// Creating an address needs idev->lock as writer, so the reader lock is released first.
		read_unlock_bh(&idev->lock);
		ipv6_create_tempaddr(ifp, false);
	} else {
		read_unlock_bh(&idev->lock);
	}
}

// Deletes the temporary addresses made from ifp. ifp serves purely for comparison; it is not
// dereferenced here.
static void delete_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp)
{
	struct inet6_ifaddr *ift;

	write_lock_bh(&idev->lock);
restart:
	list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
		if (ift->ifpub != ifp)
			continue;
		// ipv6_del_addr consumes this hold and takes idev->lock itself, so the lock is released
		// around the call.
		in6_ifa_hold(ift);
		write_unlock_bh(&idev->lock);
		ipv6_del_addr(ift);
		write_lock_bh(&idev->lock);
		// The list changed while unlocked.
		goto restart;
	}
	write_unlock_bh(&idev->lock);
}

/* ---- Address lifetimes ---- */

// The longest sleep of the lifetime work, the fuzz added to ages, how close
// a whole second must be to be taken instead, and the shortest sleep.
static constexpr unsigned long LIFETIME_CHECK_INTERVAL = 120 * HZ;
static constexpr unsigned long LIFETIME_AGE_FUZZ = 2;
static constexpr unsigned long LIFETIME_ROUND_SLACK = HZ / 4;
static constexpr unsigned long LIFETIME_MIN_SLEEP = HZ;

// Already whole seconds stay as they are, thanks to the outer modulo. With HZ at 1000, 2500
// becomes 3000 and 3000 stays 3000.
static unsigned long round_up_to_second(unsigned long j) { return j + (HZ - j % HZ) % HZ; }

// Seconds as jiffies, held within the half range wrap-safe comparisons need.
static unsigned long lft_jiffies(s64 secs)
{
	// Negative input arises when the renewal advance exceeds the preferred lifetime; it then means
	// due now.
	if (secs < 0)
		return 0;
	if (secs > (s64)(0x7fffffffUL / HZ))
		secs = 0x7fffffffUL / HZ;
	return (unsigned long)secs * HZ;
}

// Walks the whole hash, acts on lifetimes that have run out, and queues the work again for the
// nearest coming event. Deletion, notification and creation run outside the RCU section, and the
// bucket is then walked again from its start, because the saved position may be gone.
static void addrconf_verify_rtnl(struct net_namespace *net)
{
	struct addrconf_net *an = acn(net);
	unsigned long now, next, next_sec, next_sched;
	struct inet6_ifaddr *ifp;

	ASSERT_RTNL();
	rcu_read_lock();
	now = jiffies;
	next = round_up_to_second(now + LIFETIME_CHECK_INTERVAL);
	// Removes a run already scheduled. A new time is set at the end in any case.
	cancel_delayed_work(&an->addr_chk_work);

	for (int i = 0; i < IPV6_ADDR_HASH_SIZE; i++) {
	restart:
		hlist_for_each_entry_rcu(ifp, &an->inet6_addr_lst[i], addr_lst) {
			// Permanent addresses with an infinite preferred lifetime have nothing that can run
			// out.
			if ((ifp->flags & IFA_F_PERMANENT) && ifp->prefered_lft == INFINITY_LIFE_TIME)
				continue;
			spin_lock(&ifp->lock);
			// The fuzz accepts an event up to two jiffies early. With HZ at 1000, 9998 elapsed
			// jiffies count as 10 seconds, so a slightly early wake-up does not have to be
			// repeated.
			unsigned long age = (now - ifp->tstamp + LIFETIME_AGE_FUZZ) / HZ;

			// A usable temporary address whose successor has not been requested yet; regen_count
			// on a temporary address serves as that mark.
			if ((ifp->flags & IFA_F_TEMPORARY) && !(ifp->flags & IFA_F_TENTATIVE) &&
			    ifp->prefered_lft != INFINITY_LIFE_TIME && !ifp->regen_count && ifp->ifpub) {
				s32 regen_advance = tempaddr_regen_advance(ifp->idev);

				// With 3 seconds of advance and a preferred lifetime of 100, the successor is made
				// from age 97 on, which leaves it time to finish detection.
				if ((s64)age + regen_advance >= (s64)ifp->prefered_lft) {
					struct inet6_ifaddr *ifpub = ifp->ifpub;
					unsigned long end = ifp->tstamp + lft_jiffies(ifp->prefered_lft);

					if (time_before(end, next))
						next = end;
					// Set before the restart below, or the second walk would request another
					// successor for the same address.
					ifp->regen_count = 1;
					in6_ifa_hold(ifp);
					in6_ifa_hold(ifpub);
					spin_unlock(&ifp->lock);
					spin_lock(&ifpub->lock);
					// An ordinary renewal is not a collision, so the parent gets its full number
					// of attempts back. The child's lock was released first, so the two address
					// locks are not nested.
					ifpub->regen_count = 0;
					spin_unlock(&ifpub->lock);
					// Creation is asked to block here, which an RCU read section forbids.
					rcu_read_unlock();
					ipv6_create_tempaddr(ifpub, true);
					in6_ifa_put(ifpub);
					in6_ifa_put(ifp);
					rcu_read_lock();
					goto restart;
				}
				unsigned long regen = ifp->tstamp + lft_jiffies((s64)ifp->prefered_lft - regen_advance);
				if (time_before(regen, next))
					next = regen;
			}

			// The valid time is over. The hold is consumed by ipv6_del_addr.
			if (ifp->valid_lft != INFINITY_LIFE_TIME && age >= ifp->valid_lft) {
				spin_unlock(&ifp->lock);
				in6_ifa_hold(ifp);
				rcu_read_unlock();
				ipv6_del_addr(ifp);
				rcu_read_lock();
				goto restart;
			}
			if (ifp->prefered_lft == INFINITY_LIFE_TIME) {
				spin_unlock(&ifp->lock);
				continue;
			}
			// Past the preferred time the address still works but is avoided as a source. The next
			// event for it is the end of its valid time.
			if (age >= ifp->prefered_lft) {
				bool deprecate = !(ifp->flags & IFA_F_DEPRECATED);

				ifp->flags |= IFA_F_DEPRECATED;
				if (ifp->valid_lft != INFINITY_LIFE_TIME) {
					unsigned long end = ifp->tstamp + lft_jiffies(ifp->valid_lft);
					if (time_before(end, next))
						next = end;
				}
				spin_unlock(&ifp->lock);
				// The change is announced once. On later runs the flag is already set and the walk
				// just goes on.
				if (deprecate) {
					in6_ifa_hold(ifp);
					rcu_read_unlock();
					ipv6_ifa_notify(0, ifp);
					in6_ifa_put(ifp);
					rcu_read_lock();
					goto restart;
				}
				continue;
			}
			unsigned long end = ifp->tstamp + lft_jiffies(ifp->prefered_lft);
			if (time_before(end, next))
				next = end;
			spin_unlock(&ifp->lock);
		}
	}

	// Events close together are handled in one run on a whole second.
	next_sec = round_up_to_second(next);
	// With HZ at 1000 the slack is 250. An event at 5900 moves to the whole second 6000, while one
	// at 5500 stays, since 6000 is beyond 5750.
	next_sched = time_before(next_sec, next + LIFETIME_ROUND_SLACK) ? next_sec : next;
	// Keeps the work from running more than about once a second, however many lifetimes end close
	// together.
	if (time_before(next_sched, jiffies + LIFETIME_MIN_SLEEP))
		next_sched = jiffies + LIFETIME_MIN_SLEEP;
	mod_delayed_work(addrconf_wq, &an->addr_chk_work, next_sched - now);
	rcu_read_unlock();
}

static void addrconf_verify_work(struct work_struct *w)
{
	struct addrconf_net *an = container_of(to_delayed_work(w), struct addrconf_net, addr_chk_work);

	rtnl_lock();
	addrconf_verify_rtnl(an->net);
	rtnl_unlock();
}

// Requests a check at once, after lifetimes changed. Several requests before the run collapse into
// one, and before start-up the call does nothing.
void addrconf_verify(struct net_namespace *net)
{
	struct addrconf_net *an = acn(net);

	if (an && addrconf_wq)
		mod_delayed_work(addrconf_wq, &an->addr_chk_work, 0);
}

/* ---- Address ioctls and their operations ---- */

static u32 clamp_lft(u32 lft, unsigned long *timeout)
{
	*timeout = lifetime_to_jiffies(lft) / HZ;
	// Both results are seconds after the cap: with HZ at 1000, 5000000 becomes 2147483 and smaller
	// values pass unchanged. The caller has dealt with the infinite value before this.
	return (u32)*timeout;
}

int ipv6_mc_config(struct sock *sk, bool join, const struct in6_addr *addr, int ifindex)
{
	int ret;

	ASSERT_RTNL();
	// The namespace's automatic-join socket holds the membership, so the
	// group's users and filters are those of any other socket member.
	if (!sk)
		return -ENOMEM;
	// Joining and leaving use the socket's own membership list, so the socket lock is taken as for
	// a user's request.
	lock_sock(sk);
	ret = join ? ipv6_sock_mc_join(sk, ifindex, addr) : ipv6_sock_mc_drop(sk, ifindex, addr);
	release_sock(sk);
	return ret;
}

// Adds an address on behalf of the ioctl or netlink. The lifetimes are checked and capped, the
// multicast group is joined first if asked for, and after the insertion the prefix route,
// detection and temporary addresses follow. cfg is changed on the way.
int inet6_addr_add(struct net_namespace *net, int ifindex, struct ifa6_config *cfg, struct netlink_ext_ack *extack)
{
	struct inet6_ifaddr *ifp;
	struct inet6_dev *idev;
	struct net_device *dev;
	unsigned long timeout;
	unsigned long expires;
	u32 flags;

	ASSERT_RTNL();
	if (cfg->plen > 128) {
		nl_set_err_msg(extack, "ipv6: Invalid prefix length");
		return -EINVAL;
	}
	// A valid time of 0 would create an address that is already expired, and preferred time cannot
	// outlast valid time.
	if (!cfg->valid_lft || cfg->preferred_lft > cfg->valid_lft) {
		nl_set_err_msg(extack, "ipv6: address lifetime invalid");
		return -EINVAL;
	}
	// Temporary addresses combine a 64-bit prefix with a 64-bit random identifier, so other
	// lengths cannot have them.
	if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) && cfg->plen != 64) {
		nl_set_err_msg(extack, "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64");
		return -EINVAL;
	}
	dev = __dev_get_by_index(net, ifindex);
	if (!dev)
		return -ENODEV;
	// Creates the device's record if it has none yet, and refuses a device on which IPv6 is
	// disabled.
	idev = addrconf_add_dev(dev);
	if (IS_ERR(idev)) {
		nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
		return (int)PTR_ERR(idev);
	}
	if (cfg->ifa_flags & IFA_F_MCAUTOJOIN) {
		int ret = ipv6_mc_config(net->ipv6.mc_autojoin_sk, true, cfg->pfx, ifindex);
		if (ret < 0) {
			nl_set_err_msg(extack, "ipv6: Multicast auto join failed");
			return ret;
		}
	}

	cfg->scope = (u16)ipv6_addr_scope(cfg->pfx);
	// A finite lifetime also limits the prefix route. An infinite one makes the address permanent,
	// which exempts it from the lifetime check and lets it survive a device going down if so
	// configured.
	if (cfg->valid_lft != INFINITY_LIFE_TIME) {
		cfg->valid_lft = clamp_lft(cfg->valid_lft, &timeout);
		expires = timeout * HZ;
		flags = RTF_EXPIRES;
	} else {
		expires = 0;
		flags = 0;
		cfg->ifa_flags |= IFA_F_PERMANENT;
	}
	if (cfg->preferred_lft != INFINITY_LIFE_TIME) {
		cfg->preferred_lft = clamp_lft(cfg->preferred_lft, &timeout);
		if (!timeout)
			cfg->ifa_flags |= IFA_F_DEPRECATED;
	}

	ifp = ipv6_add_addr(idev, cfg, true, extack);
	if (!IS_ERR(ifp)) {
		if (!(cfg->ifa_flags & IFA_F_NOPREFIXROUTE))
			addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, ifp->rt_priority, dev, expires, flags,
					      GFP_KERNEL);
		// Reports the address while it is still tentative. For optimistic and IFA_F_NODAD
		// addresses the first report comes from the end of detection.
		if (!(ifp->flags & (IFA_F_OPTIMISTIC | IFA_F_NODAD)))
			ipv6_ifa_notify(0, ifp);
		addrconf_dad_start(ifp);
		if (cfg->ifa_flags & IFA_F_MANAGETEMPADDR)
			manage_tempaddrs(idev, ifp, cfg->valid_lft, cfg->preferred_lft, true, jiffies);
		in6_ifa_put(ifp);
		// The new lifetime may end before the next planned check, so the wake-up time has to be
		// worked out again.
		addrconf_verify(net);
		return 0;
	}
	// Undoes the join made above, so a failed request leaves no membership behind.
	if (cfg->ifa_flags & IFA_F_MCAUTOJOIN)
		ipv6_mc_config(net->ipv6.mc_autojoin_sk, false, cfg->pfx, ifindex);
	return (int)PTR_ERR(ifp);
}

// Removes the address that matches both value and prefix length; the same address with another
// length is reported as not found.
int inet6_addr_del(struct net_namespace *net, int ifindex, const struct in6_addr *pfx, unsigned int plen,
		   struct netlink_ext_ack *extack)
{
	struct inet6_ifaddr *ifp;
	struct inet6_dev *idev;
	struct net_device *dev;

	if (plen > 128) {
		nl_set_err_msg(extack, "ipv6: Invalid prefix length");
		return -EINVAL;
	}
	dev = __dev_get_by_index(net, ifindex);
	if (!dev) {
		nl_set_err_msg(extack, "ipv6: Unable to find the interface");
		return -ENODEV;
	}
	idev = __in6_dev_get(dev);
	if (!idev) {
		nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
		return -ENXIO;
	}
	read_lock_bh(&idev->lock);
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		if (ifp->prefix_len == plen && ipv6_addr_same(pfx, &ifp->addr)) {
			// Read before the deletion. The temporary children are removed as well, since nothing
			// would renew them once their parent is gone.
			bool managed = (ifp->flags & (IFA_F_MANAGETEMPADDR | IFA_F_TEMPORARY)) == IFA_F_MANAGETEMPADDR;

			// The reference is for ipv6_del_addr to consume. It also keeps the address alive once
			// the list lock, which that function needs as writer, is released.
			in6_ifa_hold(ifp);
			read_unlock_bh(&idev->lock);
			ipv6_del_addr(ifp);
			if (managed)
				delete_tempaddrs(idev, ifp);
			addrconf_verify(net);
			if (ipv6_addr_is_multicast(pfx))
				ipv6_mc_config(net->ipv6.mc_autojoin_sk, false, pfx, ifindex);
			return 0;
		}
	}
	read_unlock_bh(&idev->lock);
	nl_set_err_msg(extack, "ipv6: address not found");
	return -EADDRNOTAVAIL;
}

// The capability is checked in the user namespace that owns the network namespace, so the
// administrator of a container may configure its own network.
static bool addrconf_may_admin(struct net_namespace *net) { return ns_capable(net->owner_user_ns, CAP_NET_ADMIN); }

int addrconf_add_ifaddr(struct net_namespace *net, void __user *arg)
{
	struct ifa6_config cfg = {};
	struct in6_ifreq ireq;
	int err;

	if (!addrconf_may_admin(net))
		return -EPERM;
	// Copied before the mutex is taken, because the access to user memory can fault and sleep for
	// long.
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	cfg.pfx = &ireq.ifr6_addr;
	cfg.plen = ireq.ifr6_prefixlen;
	// Requests through this interface carry no lifetime, so the address is permanent and infinite.
	cfg.ifa_flags = IFA_F_PERMANENT;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.valid_lft = INFINITY_LIFE_TIME;
	rtnl_lock();
	err = inet6_addr_add(net, ireq.ifr6_ifindex, &cfg, nullptr);
	rtnl_unlock();
	return err;
}

// The counterpart of addrconf_add_ifaddr; the prefix length in the request must match the one the
// address was added with.
int addrconf_del_ifaddr(struct net_namespace *net, void __user *arg)
{
	struct in6_ifreq ireq;
	int err;

	if (!addrconf_may_admin(net))
		return -EPERM;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	rtnl_lock();
	err = inet6_addr_del(net, ireq.ifr6_ifindex, &ireq.ifr6_addr, ireq.ifr6_prefixlen, nullptr);
	rtnl_unlock();
	return err;
}

// Creates and opens a tunnel to the IPv4 address held in the last 32 bits of an IPv4-compatible
// destination. The caller holds the RTNL mutex.
static int addrconf_set_sit_dstaddr(struct net_namespace *net, struct net_device *dev, struct in6_ifreq *ireq)
{
	struct ip_tunnel_parm p = {};

	if (!(ipv6_addr_type(&ireq->ifr6_addr) & IPV6_ADDR_COMPATv4))
		return -EADDRNOTAVAIL;
	// The header template is a plain 20-byte IPv4 header, ihl being counted in 4-byte words, with
	// 41, IPv6 in IPv4, as its protocol.
	p.iph.daddr = ireq->ifr6_addr.s6_addr32[3];
	p.iph.version = 4;
	p.iph.ihl = 5;
	p.iph.protocol = 41;
	p.iph.ttl = 64;
	// The record is the kernel's own: the tunnel's control operation, not
	// its user-memory ioctl, takes it.
	if (!dev->device_ops->ndo_tunnel_ctl)
		return -EOPNOTSUPP;
	int err = dev->device_ops->ndo_tunnel_ctl(dev, reinterpret_cast<struct ip_tunnel_parm_kern *>(&p), SIOCADDTUNNEL);
	if (err)
		return err;
	// The control operation fills in the new tunnel's name, and that device is the one to open,
	// not the one the request named.
	dev = __dev_get_by_name(net, p.name);
	if (!dev)
		return -ENOBUFS;
	return dev_open(dev, nullptr);
}

int addrconf_set_dstaddr(struct net_namespace *net, void __user *arg)
{
	struct net_device *dev;
	struct in6_ifreq ireq;
	int err = -ENODEV;

	// Creating and opening a tunnel is an administrator's act, as adding an address is.
	if (!addrconf_may_admin(net))
		return -EPERM;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	rtnl_lock();
	dev = __dev_get_by_index(net, ireq.ifr6_ifindex);
	if (dev && dev->type == ARPHRD_SIT)
		err = addrconf_set_sit_dstaddr(net, dev, &ireq);
	rtnl_unlock();
	return err;
}

/* ---- Interface identifiers ---- */

static int addrconf_ifid_eui48(u8 *eui, struct net_device *dev)
{
	// Splits a 6-byte hardware address around the two middle bytes. 00:11:22:33:44:55 gives 02 11
	// 22 ff fe 33 44 55, with the universal/local bit inverted. With a device id, its two bytes go
	// in the middle and the bit stays as it is.
	if (dev->addr_len != 6)
		return -1;
	memcpy(eui, dev->dev_addr, 3);
	memcpy(eui + 5, dev->dev_addr + 3, 3);
	if (dev->dev_id) {
		// A shared hardware address: the device id tells the interfaces apart.
		eui[3] = (u8)(dev->dev_id >> 8);
		eui[4] = (u8)dev->dev_id;
	} else {
		eui[3] = 0xFF;
		eui[4] = 0xFE;
		eui[0] ^= 2;
	}
	return 0;
}

int ipv6_isatap_eui64(u8 *eui, __be32 addr)
{
	u32 a = ntohl(addr);

	// Without an IPv4 address there is nothing to form an identifier from.
	if (!a)
		return -1;
	bool priv = (a >> 24) == 10 || (a >> 24) == 127 || (a >> 16) == 0xa9fe || (a >> 20) == 0xac1 ||
		    (a >> 8) == 0xc00002 || (a >> 8) == 0xc05863 || (a >> 16) == 0xc0a8 || (a >> 17) == 0x6309 ||
		    (a >> 28) == 0xe || a == 0xffffffffU;
	eui[0] = priv ? 0 : 0x02;
	eui[1] = 0;
	eui[2] = 0x5E;
	eui[3] = 0xFE;
	memcpy(eui + 4, &addr, 4);
	return 0;
}

// Writes the 8-byte interface identifier for the device's link type and returns 0, or returns -1
// when the type or the address length gives none. Callers then fall back on another source or
// leave the address out.
int ipv6_generate_eui64(u8 *eui, struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
		return addrconf_ifid_eui48(eui, dev);
	case ARPHRD_ARCNET:
		if (dev->addr_len != 1)
			return -1;
		// A one-byte link address fills the last byte and the rest is zero.
		memset(eui, 0, 7);
		eui[7] = dev->dev_addr[0];
		return 0;
	case ARPHRD_IEEE1394:
		if (dev->addr_len != 16)
			return -1;
		memcpy(eui, dev->dev_addr, 8);
		eui[0] ^= 2;
		return 0;
	case ARPHRD_INFINIBAND:
		if (dev->addr_len != 20)
			return -1;
		// The last 8 of the 20 address bytes identify the port. The universal bit is set here
		// rather than inverted, so it is on whatever the input was.
		memcpy(eui, dev->dev_addr + 12, 8);
		eui[0] |= 2;
		return 0;
	case ARPHRD_SIT:
		// A SIT device has an identifier of this form just in ISATAP mode; it then shares the
		// IPv4-based code of the tunnels below.
		if (!(dev->priv_flags & PRIV_ISATAP))
			return -1;
		fallthrough;
	case ARPHRD_TUNNEL:
	case ARPHRD_IPGRE: {
		__be32 a;
		memcpy(&a, dev->dev_addr, 4);
		return ipv6_isatap_eui64(eui, a);
	}
	case ARPHRD_TUNNEL6:
	case ARPHRD_IP6GRE:
	case ARPHRD_RAWIP:
		// These devices have no Ethernet-like link address in dev_addr, so the permanent address
		// supplies the six bytes.
		memcpy(eui, dev->perm_addr, 3);
		memcpy(eui + 5, dev->perm_addr + 3, 3);
		eui[3] = 0xFF;
		eui[4] = 0xFE;
		eui[0] ^= 2;
		return 0;
	case ARPHRD_6LOWPAN:
		// The universal/local bit is left alone for the 6-byte form but inverted for the 8-byte
		// one.
		if (dev->addr_len == 6) {
			memcpy(eui, dev->dev_addr, 3);
			eui[3] = 0xFF;
			eui[4] = 0xFE;
			memcpy(eui + 5, dev->dev_addr + 3, 3);
			return 0;
		}
		if (dev->addr_len == 8) {
			memcpy(eui, dev->dev_addr, 8);
			eui[0] ^= 2;
			return 0;
		}
		return -1;
	}
	return -1;
}

static bool ipv6_reserved_interfaceid(const struct in6_addr *address)
{
	// The stable generator must not use identifiers with a reserved anycast meaning. When one
	// comes up it moves on to the next count.
	if ((address->s6_addr32[2] | address->s6_addr32[3]) == 0)
		return true;
	if (address->s6_addr32[2] == htonl(0x02005eff) && (address->s6_addr32[3] & htonl(0xfe000000)) == htonl(0xfe000000))
		return true;
	if (address->s6_addr32[2] == htonl(0xfdffffff) && (address->s6_addr32[3] & htonl(0xffffff80)) == htonl(0xffffff80))
		return true;
	return false;
}

// Protects the three static work areas below, which all callers share. The _bh form is needed
// because address creation also runs from packet input.
static DEFINE_SPINLOCK(stable_lock);
static struct ipv6_stable_block stable_data;
static u32 stable_digest[SHA1_DIGEST_WORDS];
static u32 stable_workspace[SHA1_WORKSPACE_WORDS];

// Replaces the lower half of address with an identifier hashed from secret, prefix, hardware
// address and dad_count. The same inputs give the same address after a restart, while another
// prefix gives an unrelated one. On entry the upper half must hold the prefix; on failure address
// is unchanged.
int ipv6_generate_stable_address(struct in6_addr *address, u8 dad_count, const struct inet6_dev *idev)
{
	const struct ipv6_stable_secret *secret;
	struct in6_addr temp;
	struct net_namespace *net = idev_net(idev);
	struct addrconf_net *an = acn(net);

	// The device's own secret is preferred to the namespace default. Without either, the mode
	// cannot be used and the caller gets -1.
	if (idev->cnf.stable_secret.initialized)
		secret = &idev->cnf.stable_secret;
	else if (an->devconf_dflt->stable_secret.initialized)
		secret = &an->devconf_dflt->stable_secret;
	else
		return -1;

retry:
	spin_lock_bh(&stable_lock);
	// The block is cleared as a whole, since a hardware address shorter than 32 bytes would
	// otherwise leave old bytes in the hash and change the result from call to call.
	memset(&stable_data, 0, sizeof(stable_data));
	memset(stable_workspace, 0, sizeof(stable_workspace));
	memcpy(stable_data.secret, &secret->secret, 16);
	memcpy(stable_data.prefix, address, 8);
	memcpy(stable_data.hwaddr, idev->dev->perm_addr, idev->dev->addr_len < 32 ? idev->dev->addr_len : 32);
	stable_data.dad_count = dad_count;
	sha1_init(stable_digest);
	sha1_transform(stable_digest, (const u8 *)&stable_data, stable_workspace);
	temp = *address;
	// The first two digest words become the 64-bit identifier; the rest of the digest is unused.
	temp.s6_addr32[2] = htonl(stable_digest[0]);
	temp.s6_addr32[3] = htonl(stable_digest[1]);
	spin_unlock_bh(&stable_lock);

	if (ipv6_reserved_interfaceid(&temp)) {
		dad_count++;
		// A skipped reserved identifier uses up a count as a collision would, so both share the
		// limit in idgen_retries.
		if (dad_count > an->idgen_retries)
			return -1;
		goto retry;
	}
	*address = temp;
	return 0;
}

// Reuses the identifier of an existing, usable link-local address. addrconf_prefix_rcv falls back
// on it when the hardware gives no identifier. Returns -1 when there is no such address yet.
static int ipv6_inherit_eui64(u8 *eui, struct inet6_dev *idev)
{
	struct inet6_ifaddr *ifp;
	int err = -1;

	read_lock_bh(&idev->lock);
	list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
		if (ifp->scope > IFA_LINK)
			break;
		if (ifp->scope == IFA_LINK && !(ifp->flags & IFA_F_TENTATIVE)) {
			memcpy(eui, ifp->addr.s6_addr + 8, 8);
			err = 0;
			break;
		}
	}
	read_unlock_bh(&idev->lock);
	return err;
}

/* ---- Link-local and fixed addresses ---- */

void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr, u32 flags)
{
	// Link-local addresses are permanent and /64, and go through duplicate detection; flags tells
	// how the identifier was made. If the insertion fails, the device is left without the address
	// and no error is reported.
	struct ifa6_config cfg = {};

	cfg.pfx = addr;
	cfg.plen = 64;
	cfg.ifa_flags = flags | IFA_F_PERMANENT;
	cfg.valid_lft = INFINITY_LIFE_TIME;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.scope = IFA_LINK;
	cfg.ifa_proto = IFAPROT_KERNEL_LL;

	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
	if (!IS_ERR(ifp)) {
		addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, 0, idev->dev, 0, 0, GFP_ATOMIC);
		addrconf_dad_start(ifp);
		in6_ifa_put(ifp);
	}
}

static bool ipv6_addr_gen_mode_stable(const struct inet6_dev *idev)
{
	// Both modes derive the identifier from a secret; they differ just in where the secret comes
	// from.
	return idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY ||
	       idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_RANDOM;
}

// Gives the device its link-local address according to its mode. If no identifier can be made,
// prefix_route asks for the fe80::/64 route alone, so link-local destinations stay reachable
// through the device.
void addrconf_addr_gen(struct inet6_dev *idev, bool prefix_route)
{
	struct in6_addr addr = {};

	if (netif_is_l3_master(idev->dev) || (idev->dev->priv_flags & PRIV_NO_ADDRCONF))
		return;
	addr.s6_addr32[0] = htonl(0xFE800000);
	switch (idev->cnf.addr_gen_mode) {
	case IN6_ADDR_GEN_MODE_RANDOM:
		// The random mode draws a secret once and then works as the stable mode does, so the
		// device's addresses stay the same as long as its record lives.
		if (!idev->cnf.stable_secret.initialized) {
			get_random_bytes(&idev->cnf.stable_secret.secret, 16);
			idev->cnf.stable_secret.initialized = true;
		}
		fallthrough;
	case IN6_ADDR_GEN_MODE_STABLE_PRIVACY:
		if (!ipv6_generate_stable_address(&addr, 0, idev))
			addrconf_add_linklocal(idev, &addr, IFA_F_STABLE_PRIVACY);
		else if (prefix_route)
			addrconf_prefix_route(&addr, 64, 0, idev->dev, 0, 0, GFP_KERNEL);
		break;
	case IN6_ADDR_GEN_MODE_EUI64:
		if (ipv6_generate_eui64(addr.s6_addr + 8, idev->dev) == 0)
			addrconf_add_linklocal(idev, &addr, 0);
		else if (prefix_route)
			addrconf_prefix_route(&addr, 64, 0, idev->dev, 0, 0, GFP_KERNEL);
		break;
	// Mode NONE: the address is left to user space.
	default:
		break;
	}
}

static void add_v4_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope, u32 rt_flags)
{
	// Like addrconf_add_perm_addr this skips duplicate detection, but it also adds the prefix
	// route, with the flags the tunnel type needs.
	struct ifa6_config cfg = {};

	cfg.pfx = addr;
	cfg.plen = (unsigned int)plen;
	cfg.ifa_flags = IFA_F_PERMANENT;
	cfg.valid_lft = INFINITY_LIFE_TIME;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.scope = (u16)scope;
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
	if (IS_ERR(ifp))
		return;
	spin_lock_bh(&ifp->lock);
	ifp->flags &= ~IFA_F_TENTATIVE;
	spin_unlock_bh(&ifp->lock);
	fib6_flush_trees(dev_net(idev->dev));
	ipv6_ifa_notify(RTM_NEWADDR, ifp);
	addrconf_prefix_route(&ifp->addr, plen, 0, idev->dev, 0, rt_flags, GFP_KERNEL);
	in6_ifa_put(ifp);
}

// Addresses of a SIT or GRE device made from its IPv4 address. Without one
// of its own, the IPv4 addresses of other devices would be used; those
// come with the IPv4 address walk of tunnel devices.
static void addrconf_add_v4_addrs(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;
	struct in6_addr addr = {};
	int plen, scope;
	u32 rt_flags = 0;

	memcpy(&addr.s6_addr32[3], dev->dev_addr, 4);
	// Point-to-point tunnels and GRE get fe80:: with the IPv4 address in the last 32 bits, as a
	// /64. Other SIT devices get the IPv4-compatible form ::a.b.c.d as a /96, whose route needs no
	// next hop.
	if ((dev->flags & IFFLAG_POINTOPOINT) || dev->type != ARPHRD_SIT) {
		if (idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_NONE)
			return;
		addr.s6_addr32[0] = htonl(0xfe800000);
		scope = IFA_LINK;
		plen = 64;
	} else {
		scope = IPV6_ADDR_COMPATv4;
		plen = 96;
		rt_flags = RTF_NONEXTHOP;
	}
	if (addr.s6_addr32[3])
		add_v4_addr(idev, &addr, plen, scope, rt_flags);
}

// The loopback device gets ::1/128 directly. There is no other host on it to collide with, so the
// address is not probed.
static void init_loopback(struct net_device *dev)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = ipv6_find_idev(dev);
	if (IS_ERR(idev)) {
		pr_debug("%s: add_dev failed\n", __func__);
		return;
	}
	addrconf_add_perm_addr(idev, &in6addr_loopback, 128, IFA_HOST, IFAPROT_KERNEL_LO);
}

static void addrconf_sit_config(struct net_device *dev)
{
	struct inet6_dev *idev = ipv6_find_idev(dev);
	if (IS_ERR(idev))
		return;
	// An ISATAP tunnel forms its link-local address through ipv6_generate_eui64; the others copy
	// their IPv4 address into the address itself.
	if (dev->priv_flags & PRIV_ISATAP) {
		addrconf_addr_gen(idev, false);
		return;
	}
	addrconf_add_v4_addrs(idev);
	if (dev->flags & IFFLAG_POINTOPOINT)
		addrconf_add_mroute(dev);
}

// When a link-local address is generated here, the prefix route is asked for as a fallback, so a
// GRE tunnel keeps fe80::/64 even without an address of its own.
static void addrconf_gre_config(struct net_device *dev)
{
	struct inet6_dev *idev = addrconf_add_dev(dev);
	if (IS_ERR(idev))
		return;
	u32 a = 0;
	if (dev->type == ARPHRD_IPGRE)
		memcpy(&a, dev->dev_addr, 4);
	if (dev->type == ARPHRD_IPGRE && !a && idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64)
		addrconf_add_v4_addrs(idev);
	else
		addrconf_addr_gen(idev, true);
}

// The ordinary case. addrconf_add_dev refuses a device with IPv6 disabled, and then no address is
// made.
static void addrconf_dev_config(struct net_device *dev)
{
	struct inet6_dev *idev = addrconf_add_dev(dev);
	if (IS_ERR(idev))
		return;
	// No hardware address to derive an identifier from.
	if (dev->type == ARPHRD_NONE && idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64)
		idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_RANDOM;
	addrconf_addr_gen(idev, false);
}

// Chooses the set-up by link type. It is also called again when the address mode changes, so it
// has to cope with a device that already has addresses; a duplicate insertion just fails in
// ipv6_add_addr.
static void addrconf_init_auto_addrs(struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_LOOPBACK:
		init_loopback(dev);
		break;
	case ARPHRD_SIT:
		addrconf_sit_config(dev);
		break;
	case ARPHRD_IPGRE:
	case ARPHRD_IP6GRE:
		addrconf_gre_config(dev);
		break;
	case ARPHRD_ETHER:
	case ARPHRD_ARCNET:
	case ARPHRD_IEEE1394:
	case ARPHRD_INFINIBAND:
	case ARPHRD_RAWIP:
	case ARPHRD_TUNNEL:
	case ARPHRD_TUNNEL6:
	case ARPHRD_FDDI:
	case ARPHRD_6LOWPAN:
	case ARPHRD_NONE:
		addrconf_dev_config(dev);
		break;
	// Types without automatic addressing still take part in multicast if they have a record and
	// are up.
	default: {
		struct inet6_dev *idev = __in6_dev_get(dev);
		if (idev && (dev->flags & IFFLAG_UP) && (dev->flags & IFFLAG_MULTICAST))
			ipv6_mc_up(idev);
		break;
	}
	}
}

/* ---- Prefix information from router advertisements ---- */

int addrconf_prefix_rcv_add_addr(struct net_namespace *net, struct net_device *dev, const struct prefix_info *pinfo,
				 struct inet6_dev *in6_dev, const struct in6_addr *addr, int addr_type, u32 addr_flags,
				 bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft)
{
	// Strict, so that only this device's own copy of the address is refreshed. The reference from
	// the lookup, or from ipv6_add_addr below, is dropped at the end.
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, addr, dev, 1);
	bool create = false;

	(void)sllao;
	if (!ifp && valid_lft) {
		int max_addresses = in6_dev->cnf.max_addresses;
		struct ifa6_config cfg = {};

		// Bounds how many addresses advertisements can create on the link. Zero means no limit;
		// existing addresses are still refreshed when the limit is reached.
		if (max_addresses && ipv6_count_addresses(in6_dev) >= max_addresses)
			return -1;
		cfg.pfx = addr;
		cfg.plen = pinfo->prefix_len;
		cfg.ifa_flags = addr_flags;
		cfg.valid_lft = valid_lft;
		cfg.preferred_lft = prefered_lft;
		cfg.scope = (u16)(addr_type & IPV6_ADDR_SCOPE_MASK);
		cfg.ifa_proto = IFAPROT_KERNEL_RA;
		ifp = ipv6_add_addr(in6_dev, &cfg, false, nullptr);
		if (IS_ERR_OR_NULL(ifp))
			return -1;
		create = true;
		spin_lock_bh(&ifp->lock);
		// Marks the address as one that may have temporary children, and dates it before detection
		// begins.
		ifp->flags |= IFA_F_MANAGETEMPADDR;
		ifp->cstamp = jiffies;
		ifp->tokenized = tokenized;
		spin_unlock_bh(&ifp->lock);
		addrconf_dad_start(ifp);
	}
	if (ifp) {
		unsigned long now = jiffies;
		u32 stored_lft;
		bool changed = false;

		spin_lock_bh(&ifp->lock);
		// The address's remaining valid time, 0 when it is used up.
		if (ifp->valid_lft > (now - ifp->tstamp) / HZ)
			stored_lft = ifp->valid_lft - (u32)((now - ifp->tstamp) / HZ);
		else
			stored_lft = 0;
		// A new address already has the advertised times. One whose valid time is used up is not
		// refreshed here but left to the lifetime check.
		if (!create && stored_lft) {
			// A forged short lifetime may cut an address down to two hours, no lower.
			const u32 minimum_lft = stored_lft < (u32)MIN_VALID_LIFETIME ? stored_lft : (u32)MIN_VALID_LIFETIME;
			// With 10000 seconds left and 60 advertised, the floor is 7200 and the address keeps
			// two hours. With 3000 left it keeps 3000. A longer advertised time is taken as it is.
			valid_lft = valid_lft > minimum_lft ? valid_lft : minimum_lft;
			ifp->valid_lft = valid_lft;
			ifp->prefered_lft = prefered_lft;
			// Lifetimes count from the timestamp, so writing new ones requires restarting it in
			// the same lock hold.
			ifp->tstamp = now;
			ifp->flags &= ~IFA_F_DEPRECATED;
			changed = !(ifp->flags & IFA_F_TENTATIVE);
		}
		spin_unlock_bh(&ifp->lock);
		if (changed)
			ipv6_ifa_notify(0, ifp);
		// The temporary children follow with the valid time just decided, not with the raw
		// advertised one.
		manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, now);
		in6_ifa_put(ifp);
		addrconf_verify(net);
	}
	return 0;
}

// Handles one prefix option of a router advertisement: it maintains the on-link route if the L
// flag is set and the autoconfigured address if the A flag is set, then reports the prefix.
// Options that are malformed or unusable are dropped without an error to the sender.
void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao)
{
	struct prefix_info pinfo;
	struct inet6_dev *in6_dev;
	struct net_namespace *net = dev_net(dev);
	u32 valid_lft, prefered_lft;
	int addr_type, err;
	u32 addr_flags = 0;

	if (len < (int)sizeof(struct prefix_info))
		return;
	// Copied because the option may lie unaligned in the packet. Its lifetimes are still in
	// network byte order.
	memcpy(&pinfo, opt, sizeof(pinfo));
	addr_type = ipv6_addr_type(&pinfo.prefix);
	// Link-local and multicast prefixes are not for a router to hand out.
	if (addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL))
		return;
	valid_lft = ntohl(pinfo.valid);
	prefered_lft = ntohl(pinfo.prefered);
	if (prefered_lft > valid_lft) {
		pr_warn_ratelimited("addrconf: prefix option has invalid lifetime\n");
		return;
	}
	in6_dev = __in6_dev_get(dev);
	if (!in6_dev)
		return;
	in6_dev_hold(in6_dev);
	// A lifetime of 0 passes this test on purpose, since it is how a router withdraws a prefix.
	if (valid_lft != 0 && valid_lft < (u32)in6_dev->cnf.accept_ra_min_lft)
		goto put;

	if (pinfo.flags & PREFIX_INFO_ONLINK) {
		unsigned long rt_expires;
		struct fib6_info *rt;

		// Lifetimes beyond the clock's reach are as good as infinite.
		if (valid_lft == INFINITY_LIFE_TIME)
			rt_expires = ~0UL;
		else
			rt_expires = lifetime_to_jiffies(valid_lft);
		if (pinfo.prefix_len > 128)
			goto put;
		// Looks for routes that came from an earlier advertisement, so a route the administrator
		// added for the same prefix is not changed.
		rt = addrconf_get_prefix_route(&pinfo.prefix, pinfo.prefix_len, dev, RTF_ADDRCONF | RTF_PREFIX_RT,
					       RTF_DEFAULT, true);
		if (rt) {
			if (valid_lft == 0) {
				// The deletion consumes the reference, so rt is cleared to keep the release below
				// from dropping it a second time.
				ip6_del_rt(net, rt, false);
				rt = nullptr;
			} else if (valid_lft == INFINITY_LIFE_TIME) {
				rt->flags &= ~RTF_EXPIRES;
				rt->expires = 0;
			} else {
				// Refreshing in place avoids a gap in which the prefix has no route.
				rt->expires = jiffies + rt_expires;
				rt->flags |= RTF_EXPIRES;
			}
		} else if (valid_lft) {
			u32 flags = RTF_ADDRCONF | RTF_PREFIX_RT;
			unsigned long expires = 0;

			if (valid_lft != INFINITY_LIFE_TIME) {
				flags |= RTF_EXPIRES;
				expires = jiffies + rt_expires;
			}
			addrconf_prefix_route(&pinfo.prefix, pinfo.prefix_len, 0, dev, expires, flags, GFP_ATOMIC);
		}
		if (rt)
			fib6_info_release(rt);
	}

	if ((pinfo.flags & PREFIX_INFO_AUTOCONF) && in6_dev->cnf.autoconf) {
		struct in6_addr addr;
		bool tokenized = false;

		// The identifiers are 64 bits long, so no address can be formed for other prefix lengths.
		if (pinfo.prefix_len != 64)
			goto put;
		memcpy(&addr, &pinfo.prefix, 8);
		// The identifier comes from the administrator's token if one is set, then from the stable
		// secret if the mode asks for it, then from the hardware, and last from an existing
		// link-local address. If none works, the option is dropped.
		if (!addr_is_zero(&in6_dev->token) &&
		    (in6_dev->token.s6_addr32[2] | in6_dev->token.s6_addr32[3])) {
			read_lock_bh(&in6_dev->lock);
			memcpy(addr.s6_addr + 8, in6_dev->token.s6_addr + 8, 8);
			read_unlock_bh(&in6_dev->lock);
			tokenized = true;
		} else if (ipv6_addr_gen_mode_stable(in6_dev) && !ipv6_generate_stable_address(&addr, 0, in6_dev)) {
			addr_flags |= IFA_F_STABLE_PRIVACY;
		} else if (ipv6_generate_eui64(addr.s6_addr + 8, dev) && ipv6_inherit_eui64(addr.s6_addr + 8, in6_dev)) {
			goto put;
		}
		err = addrconf_prefix_rcv_add_addr(net, dev, &pinfo, in6_dev, &addr, addr_type, addr_flags, sllao,
						   tokenized, valid_lft, prefered_lft);
		if (err)
			goto put;
	}
	// Sent for options that were processed to the end; the early exits above skip it.
	inet6_prefix_notify(RTM_PREFIX_NEW, in6_dev, &pinfo);
put:
	in6_dev_put(in6_dev);
}

/* ---- Device records ---- */

static bool addrconf_link_ready(const struct net_device *dev)
{
	if (dev->operstate != OPER_UP && dev->operstate != OPER_UNKNOWN)
		return false;
	// An operational link is not enough: one transmit queue must have a real queueing discipline,
	// because with the no-op one packets such as the first probes would be thrown away.
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct Qdisc *q = rcu_dereference_raw(dev->tx_queues[i].qdisc);
		if (q && q != &noop_qdisc)
			return true;
	}
	return false;
}

// Creates the IPv6 record of a device and hangs it on dev->ipv6_data. Its single reference belongs
// to that pointer, so the caller gets a borrowed one that is good under the RTNL mutex. Steps that
// can fail come before publication, so other code does not see a half-built record.
struct inet6_dev *ipv6_add_dev(struct net_device *dev)
{
	struct inet6_dev *ndev;
	int err = -ENOMEM;
	bool is_blackhole = dev == blackhole_netdev;

	ASSERT_RTNL();
	// A device that cannot carry the minimum IPv6 packet gets no record. A later MTU change
	// creates it.
	if (dev->mtu < IPV6_MIN_MTU && !is_blackhole)
		return (struct inet6_dev *)ERR_PTR(-EINVAL);
	ndev = (struct inet6_dev *)kzalloc(sizeof(*ndev), GFP_KERNEL);
	if (!ndev)
		return (struct inet6_dev *)ERR_PTR(err);
	rwlock_init(&ndev->lock);
	ndev->dev = dev;
	INIT_LIST_HEAD(&ndev->addr_list);
	timer_setup(&ndev->rs_timer, addrconf_rs_timer, 0);
	struct net_namespace *net = dev_net(dev) ? dev_net(dev) : &init_net;
	memcpy(&ndev->cnf, acn(net)->devconf_dflt, sizeof(ndev->cnf));
	// The copied header pointer belongs to the directory of the defaults. Left in place, removing
	// this device would unregister that directory.
	ndev->cnf.sysctl_header = nullptr;
	// A default secret implies that new devices are to use it.
	if (ndev->cnf.stable_secret.initialized)
		ndev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
	ndev->cnf.mtu = (s32)dev->mtu;
	ndev->ra_mtu = 0;
	ndev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
	if (!ndev->nd_parms) {
		kfree(ndev);
		return (struct inet6_dev *)ERR_PTR(err);
	}
	if (ndev->cnf.forwarding)
		dev_disable_lro(dev);
	netdev_ref_hold(dev);
	ndev->stats.ipv6 = __alloc_percpu(38 * sizeof(u64), 8);
	ndev->stats.icmpv6dev = kzalloc(28, GFP_KERNEL);
	ndev->stats.icmpv6msgdev = kzalloc(2048, GFP_KERNEL);
	if (!ndev->stats.ipv6 || !ndev->stats.icmpv6dev || !ndev->stats.icmpv6msgdev) {
		neigh_parms_release(&nd_tbl, ndev->nd_parms);
		ndev->dead = 1;
		in6_dev_finish_destroy(ndev);
		return (struct inet6_dev *)ERR_PTR(-ENOMEM);
	}
	refcount_set(&ndev->refcnt, 1);
	// Without neighbour discovery there is nobody to answer a probe, so detection is switched off
	// for the device.
	if ((dev->flags & IFFLAG_LOOPBACK) || (dev->flags & IFFLAG_NOARP))
		ndev->cnf.accept_dad = -1;
	if (dev->type == ARPHRD_SIT && (dev->priv_flags & PRIV_ISATAP)) {
		pr_info("%s: Disabled Multicast RS\n", dev->name);
		ndev->cnf.router_solicitations = 0;
	}
	INIT_LIST_HEAD(&ndev->tempaddr_list);
	// Larger than any limit, so the first temporary address finds it out of range and draws a
	// proper offset.
	ndev->desync_factor = U32_MAX;
	// Temporary addresses make no sense on these link types, and -1 keeps them off.
	if ((dev->flags & IFFLAG_LOOPBACK) || dev->type == ARPHRD_TUNNEL || dev->type == ARPHRD_TUNNEL6 ||
	    dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE)
		ndev->cnf.use_tempaddr = -1;
	ndev->token = in6addr_any;
	// A device that is already up may send no further up event, so readiness is recorded at
	// creation.
	if (netif_running(dev) && addrconf_link_ready(dev))
		ndev->if_flags |= IF_READY;
	ipv6_mc_init_dev(ndev);
	ndev->tstamp = jiffies;
	// The black-hole device belongs to no namespace and has no settings directory.
	if (!is_blackhole) {
		err = addrconf_sysctl_register(ndev);
		if (err) {
			ipv6_mc_destroy_dev(ndev);
			neigh_parms_release(&nd_tbl, ndev->nd_parms);
			ndev->nd_parms = nullptr;
			ndev->dead = 1;
			in6_dev_put(ndev);
			return (struct inet6_dev *)ERR_PTR(err);
		}
	}
	// The publishing store: readers that find the pointer see the fields written before it.
	rcu_assign_pointer(dev->ipv6_data, ndev);
	if (!is_blackhole) {
		// The multicast functions are given the device and find the record through it, so the
		// groups are joined after publication.
		ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
		ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
		if (ndev->cnf.forwarding && (dev->flags & IFFLAG_MULTICAST))
			ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
	}
	return ndev;
}

// Returns the record, creating it if necessary, and brings multicast up on a running device. It
// does not look at disable_ipv6, unlike addrconf_add_dev.
struct inet6_dev *ipv6_find_idev(struct net_device *dev)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev) {
		idev = ipv6_add_dev(dev);
		if (IS_ERR(idev))
			return idev;
	}
	if (dev->flags & IFFLAG_UP)
		ipv6_mc_up(idev);
	return idev;
}

// For callers about to put an address on the device: it refuses a disabled one with -EACCES and
// provides the multicast route. The result is a record or an error pointer, not null.
struct inet6_dev *addrconf_add_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = ipv6_find_idev(dev);
	if (IS_ERR(idev))
		return idev;
	if (idev->cnf.disable_ipv6)
		return (struct inet6_dev *)ERR_PTR(-EACCES);
	if (!(dev->flags & IFFLAG_LOOPBACK) && !netif_is_l3_master(dev))
		addrconf_add_mroute(dev);
	return idev;
}

/* ---- Device events ---- */

static bool addr_is_local(const struct in6_addr *addr)
{
	// These addresses are formed again when the device comes back, so addrconf_ifdown does not
	// keep them.
	return ipv6_addr_type(addr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// Takes IPv6 off a device, for good when unregister is set and otherwise until it comes up again.
// Addresses first leave the hash, then the timers and temporary addresses go, and then each
// remaining address is either kept for the next up or deleted. Kept addresses stay on the list but
// lose their host route.
int addrconf_ifdown(struct net_device *dev, bool unregister)
{
	unsigned long event = unregister ? NETDEV_UNREGISTER : NETDEV_DOWN;
	struct net_namespace *net = dev_net(dev);
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifa, *tmp;
	bool keep_addr = false;
	bool was_ready;
	int state;
	LIST_HEAD(del_list);

	ASSERT_RTNL();
	// Routes through the device go before the addresses, so traffic stops being sent to it while
	// the rest is dismantled.
	rt6_disable_ip(dev, event);
	idev = __in6_dev_get(dev);
	if (!idev)
		return -ENODEV;
	if (unregister) {
		// Marked dead and unlinked early: work already queued sees dead, and new lookups find no
		// record. The reference the pointer had is dropped at the very end.
		idev->dead = 1;
		RCU_INIT_POINTER(dev->ipv6_data, nullptr);
	}
	if (!unregister && !idev->cnf.disable_ipv6) {
		struct ipv6_devconf *all = devconf_all(net);
		// A nonzero namespace-wide value overrides the device's, in both directions: -1 there
		// means nothing is kept even if the device says 1.
		int val = all->keep_addr_on_down ? all->keep_addr_on_down : idev->cnf.keep_addr_on_down;
		keep_addr = val > 0;
	}

	struct addrconf_net *an = acn(net);
	for (int i = 0; i < IPV6_ADDR_HASH_SIZE; i++) {
		struct hlist_head *h = &an->inet6_addr_lst[i];
	restart:
		spin_lock_bh(&an->addrconf_hash_lock);
		hlist_for_each_entry(ifa, h, addr_lst) {
			if (ifa->idev == idev) {
				addrconf_dad_cancel(ifa);
				if (!keep_addr || !(ifa->flags & IFA_F_PERMANENT) || addr_is_local(&ifa->addr)) {
					hlist_del_init_rcu(&ifa->addr_lst);
					spin_unlock_bh(&an->addrconf_hash_lock);
					// The lock was dropped after the removal, so the chain is read again from its
					// head.
					goto restart;
				}
			}
		}
		spin_unlock_bh(&an->addrconf_hash_lock);
	}

	write_lock_bh(&idev->lock);
	// A timer that was still pending will not run, so its reference is given back here.
	if (del_timer(&idev->rs_timer))
		in6_dev_put(idev);
	// Remembered because the flag is cleared next, and multicast is taken down just where it had
	// been brought up.
	was_ready = idev->if_flags & IF_READY;
	if (!unregister)
		idev->if_flags &= ~(IF_RS_SENT | IF_RA_RCVD | IF_READY);
	while (!list_empty(&idev->tempaddr_list)) {
		ifa = list_first_entry(&idev->tempaddr_list, struct inet6_ifaddr, tmp_list);
		list_del(&ifa->tmp_list);
		INIT_LIST_HEAD(&ifa->tmp_list);
		// The address lock and the final put are taken outside idev->lock. The loop starts from
		// the head again each time, so the break in the lock does no harm.
		write_unlock_bh(&idev->lock);
		spin_lock_bh(&ifa->lock);
		if (ifa->ifpub) {
			// Releases the parent as ipv6_del_addr would. With ifpub cleared, a later deletion
			// does not release it twice.
			in6_ifa_put(ifa->ifpub);
			ifa->ifpub = nullptr;
		}
		spin_unlock_bh(&ifa->lock);
		in6_ifa_put(ifa);
		write_lock_bh(&idev->lock);
	}
	// The per-address steps have to drop idev->lock, so the addresses are gathered on a private
	// list through a second link while the real list stays in order.
	list_for_each_entry(ifa, &idev->addr_list, if_list)
		list_add_tail(&ifa->if_list_aux, &del_list);
	write_unlock_bh(&idev->lock);

	list_for_each_entry_safe(ifa, tmp, &del_list, if_list_aux) {
		struct fib6_info *rt = nullptr;
		bool keep;

		addrconf_dad_cancel(ifa);
		keep = keep_addr && (ifa->flags & IFA_F_PERMANENT) && !addr_is_local(&ifa->addr);
		list_del(&ifa->if_list_aux);
		write_lock_bh(&idev->lock);
		spin_lock_bh(&ifa->lock);
		if (keep) {
			// Kept over the down: it probes again on the next up.
			ifa->state = INET6_IFADDR_STATE_PREDAD;
			if (!(ifa->flags & IFA_F_NODAD))
				ifa->flags |= IFA_F_TENTATIVE;
			rt = ifa->rt;
			ifa->rt = nullptr;
		} else {
			// The previous state tells whether another path had already begun to delete this
			// address.
			state = ifa->state;
			ifa->state = INET6_IFADDR_STATE_DEAD;
		}
		spin_unlock_bh(&ifa->lock);
		write_unlock_bh(&idev->lock);

		if (rt) {
			if (fib6_in_tree(rt)) {
				// As in __ipv6_ifa_notify, the removal consumes one reference and the address's
				// own is released separately.
				fib6_info_hold(rt);
				ip6_del_rt(net, rt, false);
			}
			fib6_info_release(rt);
		}
		if (keep)
			continue;
		if (state != INET6_IFADDR_STATE_DEAD) {
			// Calls the inner function, since the record may already be dead and the checking
			// wrapper would then stay silent.
			__ipv6_ifa_notify(RTM_DELADDR, ifa);
			inet6addr_notifier_call_chain(NETDEV_DOWN, ifa);
		} else {
			// Whoever set DEAD first does the announcing; just the group memberships are given up
			// here.
			if (idev->cnf.forwarding)
				addrconf_leave_anycast(ifa);
			addrconf_leave_solict(ifa->idev, &ifa->addr);
		}
		write_lock_bh(&idev->lock);
		list_del_rcu(&ifa->if_list);
		write_unlock_bh(&idev->lock);
		// Ends the device list's reference, usually the last one.
		in6_ifa_put(ifa);
	}

	if (unregister) {
		ipv6_ac_destroy_dev(idev);
		ipv6_mc_destroy_dev(idev);
	} else if (was_ready) {
		ipv6_mc_down(idev);
	}
	idev->tstamp = jiffies;
	idev->ra_mtu = 0;
	if (unregister) {
		// The settings files go before the neighbour parameters they point into are released.
		addrconf_sysctl_unregister(idev);
		neigh_parms_release(&nd_tbl, idev->nd_parms);
		idev->nd_parms = nullptr;
		neigh_ifdown(&nd_tbl, dev);
		in6_dev_put(idev);
	}
	return 0;
}

// Restores what a down took from the permanent addresses: the host route, the prefix route and
// duplicate detection. It works on addresses kept by addrconf_ifdown and on those configured while
// the device was down.
static void addrconf_permanent_addr(struct net_namespace *net, struct net_device *dev)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct inet6_ifaddr *ifp, *tmp;

	if (!idev)
		return;
	write_lock_bh(&idev->lock);
	list_for_each_entry_safe(ifp, tmp, &idev->addr_list, if_list) {
		if (!(ifp->flags & IFA_F_PERMANENT))
			continue;
		if (!ifp->rt || !fib6_in_tree(ifp->rt)) {
			struct fib6_info *f6i = addrconf_f6i_alloc(net, idev, &ifp->addr, false, GFP_ATOMIC, nullptr);
			if (IS_ERR(f6i)) {
				// Without a host route the address could not receive anything, so it is deleted.
				// The hold is for ipv6_del_addr, and the lock is released because that function
				// takes it.
				in6_ifa_hold(ifp);
				write_unlock_bh(&idev->lock);
				ipv6_del_addr(ifp);
				write_lock_bh(&idev->lock);
				pr_info_ratelimited("%s: Failed to add prefix route for address %pI6c; dropping\n",
						     idev->dev->name, &ifp->addr);
				continue;
			}
			spin_lock(&ifp->lock);
			struct fib6_info *old = ifp->rt;
			ifp->rt = f6i;
			spin_unlock(&ifp->lock);
			fib6_info_release(old);
		}
		if (!(ifp->flags & IFA_F_NOPREFIXROUTE)) {
			// The route code is called without idev->lock, which is taken again before the list
			// walk goes on.
			write_unlock_bh(&idev->lock);
			addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, ifp->rt_priority, idev->dev, 0, 0,
					      GFP_ATOMIC);
			write_lock_bh(&idev->lock);
		}
		// PREDAD is the state a kept address was left in, and it means the address has to prove
		// itself unique again.
		if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
			write_unlock_bh(&idev->lock);
			addrconf_dad_start(ifp);
			write_lock_bh(&idev->lock);
		}
	}
	write_unlock_bh(&idev->lock);
}

// Common path of the up event and of link changes while up. Both end by creating the automatic
// addresses and resuming waiting ones, once the link is ready. An up event without a ready link
// stops early, and the later change event completes it.
static void addrconf_up_change(struct net_device *dev, unsigned long event, struct inet6_dev *idev,
			       unsigned int flags_changed)
{
	bool run_pending = false;

	if (idev && idev->cnf.disable_ipv6)
		return;
	// Devices that opted out of automatic addressing, such as members of a team, still need their
	// multicast groups.
	if (dev->priv_flags & PRIV_NO_ADDRCONF) {
		if (event == NETDEV_UP && idev && (dev->flags & IFFLAG_UP) && (dev->flags & IFFLAG_MULTICAST))
			ipv6_mc_up(idev);
		return;
	}
	if (event == NETDEV_UP) {
		addrconf_permanent_addr(dev_net(dev), dev);
		if (!addrconf_link_ready(dev))
			return;
		if (!idev && dev->mtu >= IPV6_MIN_MTU) {
			idev = ipv6_add_dev(dev);
			if (IS_ERR(idev))
				idev = nullptr;
		}
		if (!idev) {
			addrconf_init_auto_addrs(dev);
			return;
		}
		idev->if_flags |= IF_READY;
		run_pending = true;
	} else {
		// The carrier was lost while the device is still up. Routes learn of it, but the addresses
		// stay.
		if (!addrconf_link_ready(dev)) {
			rt6_dev_down_sync(dev, event);
			return;
		}
		if (!idev) {
			addrconf_init_auto_addrs(dev);
			return;
		}
		// The link was ready already, so there are no addresses to create. If the no-ARP flag
		// changed, detection has to run again, since it may have been skipped before or may no
		// longer apply.
		if (idev->if_flags & IF_READY) {
			ipv6_mc_up(idev);
			if (flags_changed & IFFLAG_NOARP)
				addrconf_dad_run(idev, true);
			rt6_nh_revive(dev, RTNH_F_LINKDOWN);
			return;
		}
		idev->if_flags |= IF_READY;
		run_pending = true;
	}
	addrconf_init_auto_addrs(dev);
	// Looked up again, because configuring the addresses may have created the record.
	idev = __in6_dev_get(dev);
	if (idev) {
		// Resumes addresses that were added before the link was ready and have waited in state DAD
		// since.
		if (run_pending)
			addrconf_dad_run(idev, false);
		rt6_nh_revive(dev, RTNH_F_DEAD);
		// The MTU may have changed while the device was down, so routes and setting are brought up
		// to date.
		if (idev->cnf.mtu != (s32)dev->mtu && dev->mtu >= IPV6_MIN_MTU) {
			rt6_mtu_change(dev, dev->mtu);
			idev->cnf.mtu = (s32)dev->mtu;
		}
		idev->tstamp = jiffies;
		inet6_ifinfo_notify(RTM_LINK_NEW, idev);
		// Too small for IPv6: the device is treated as unregistered, except loopback, which keeps
		// its record.
		if (dev->mtu < IPV6_MIN_MTU)
			addrconf_ifdown(dev, dev != dev_net(dev)->loopback);
	}
}

// Entry for device events. The record is looked up once at the start and can be null, for instance
// for a device with a small MTU. The up and down events do the main work; the others keep MTU,
// names and multicast mappings in step.
static int addrconf_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct dev_notifier_info *info = (struct dev_notifier_info *)ptr;
	struct net_device *dev = info->dev;
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct net_namespace *net = dev_net(dev);

	switch (event) {
	case NETDEV_REGISTER:
		if (!idev && dev->mtu >= IPV6_MIN_MTU) {
			idev = ipv6_add_dev(dev);
			// A failure here is handed back to the registration, so the device is refused rather
			// than left without IPv6.
			if (IS_ERR(idev))
				return notifier_from_errno((int)PTR_ERR(idev));
		}
		break;
	case NETDEV_CHANGEMTU:
		// Below the minimum MTU the record goes away entirely, and raising the MTU later builds a
		// new one further down.
		if (dev->mtu < IPV6_MIN_MTU) {
			addrconf_ifdown(dev, dev != net->loopback);
			break;
		}
		if (idev) {
			rt6_mtu_change(dev, dev->mtu);
			idev->cnf.mtu = (s32)dev->mtu;
			break;
		}
		idev = ipv6_add_dev(dev);
		if (IS_ERR(idev))
			break;
		if (!(idev->if_flags & IF_READY))
			break;
		// The device was up before it had a record, so the work of the missed up event is done
		// now.
		addrconf_up_change(dev, NETDEV_UP, idev, 0);
		break;
	case NETDEV_UP:
	case NETDEV_CHANGE: {
		unsigned int changed = 0;
		if (event == NETDEV_CHANGE)
			changed = ((struct dev_notifier_change_info *)ptr)->flags_changed;
		addrconf_up_change(dev, event, idev, changed);
		break;
	}
	case NETDEV_DOWN:
	case NETDEV_UNREGISTER:
		addrconf_ifdown(dev, event != NETDEV_DOWN);
		break;
	case NETDEV_PRE_TYPE_CHANGE:
		if (idev)
			ipv6_mc_unmap(idev);
		break;
	case NETDEV_POST_TYPE_CHANGE:
		if (idev)
			ipv6_mc_remap(idev);
		break;
	case NETDEV_CHANGENAME:
		// The settings directory follows the device's name.
		if (idev) {
			// Unregistered and registered again rather than renamed, because the path contains the
			// name. A name such as "all" is refused by the registration, and the error is passed
			// back.
			addrconf_sysctl_unregister(idev);
			int err = addrconf_sysctl_register(idev);
			if (err)
				return notifier_from_errno(err);
		}
		break;
	case NETDEV_CHANGEUPPER: {
		auto *ui = (struct dev_notifier_upper_info *)ptr;
		// Joining an L3 domain changes which table the device's routes belong to. Taking the
		// addresses down removes the routes from the old table; they are made again in the new
		// one.
		if (ui->linking && ui->upper_dev && netif_is_l3_master(ui->upper_dev))
			addrconf_ifdown(dev, false);
		break;
	}
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block ipv6_dev_notf = {
	.notifier_call = addrconf_notify,
	.priority = 0,
};

/* ---- Source address selection ---- */

enum {
	// Rules in order of weight: the first one on which two candidates differ decides. The values
	// also serve as bit numbers in scorebits, so the order cannot be changed without changing the
	// selection.
	IPV6_SADDR_RULE_INIT = 0,
	IPV6_SADDR_RULE_LOCAL,
	IPV6_SADDR_RULE_SCOPE,
	IPV6_SADDR_RULE_PREFERRED,
	IPV6_SADDR_RULE_OIF,
	IPV6_SADDR_RULE_LABEL,
	IPV6_SADDR_RULE_PRIVACY,
	IPV6_SADDR_RULE_ORCHID,
	IPV6_SADDR_RULE_PREFIX,
	IPV6_SADDR_RULE_MAX
};

// What is known so far about one candidate. Rules are evaluated on demand and remembered, because
// a candidate that leads is compared with many others.
struct ipv6_saddr_score {
	// The highest rule evaluated so far, -1 for none. Results up to this one are read back instead
	// of computed.
	int rule;
	int addr_type;
	struct inet6_ifaddr *ifa;
	u32 scorebits;
	// Scope and prefix match are graded rather than yes or no, so their values are kept apart from
	// scorebits.
	int scopedist;
	int matchlen;
};

// The destination with its derived scope and label, worked out once for the whole search.
struct ipv6_saddr_dst {
	const struct in6_addr *addr;
	int ifindex;
	int scope;
	int label;
	unsigned int prefs;
};

static bool ipv6_addr_orchid(const struct in6_addr *a)
{
	// Matches the first 28 bits, 2001:10::/28, which are identifiers and not routable addresses.
	return (a->s6_addr32[0] & htonl(0xfffffff0)) == htonl(0x20010010);
}

static int ipv6_addr_match_len(const struct in6_addr *a1, const struct in6_addr *a2)
{
	for (int i = 0; i < 16; i++) {
		u8 x = a1->s6_addr[i] ^ a2->s6_addr[i];
		// The clz result counts from 32 bits, and 24 removes the unused upper bytes. A first
		// difference of 0x10 in byte 2 gives 16 + 27 - 24 = 19 common bits.
		if (x)
			return i * 8 + __builtin_clz((unsigned int)x) - 24;
	}
	return 128;
}

static int ipv6_get_saddr_eval(struct net_namespace *net, struct ipv6_saddr_score *score,
			       struct ipv6_saddr_dst *dst, int i)
{
	int ret;

	// Already evaluated for this candidate. Rules are asked for in ascending order, so everything
	// up to rule is valid.
	if (i <= score->rule) {
		switch (i) {
		case IPV6_SADDR_RULE_SCOPE:
			return score->scopedist;
		case IPV6_SADDR_RULE_PREFIX:
			return score->matchlen;
		default:
			return (score->scorebits >> i) & 1;
		}
	}
	switch (i) {
	case IPV6_SADDR_RULE_INIT:
		// An empty slot scores 0 here and a real candidate 1, so the first candidate wins at once
		// and the later rules do not dereference a null address.
		ret = !!score->ifa;
		break;
	case IPV6_SADDR_RULE_LOCAL:
		ret = ipv6_addr_same(&score->ifa->addr, dst->addr);
		break;
	case IPV6_SADDR_RULE_SCOPE:
		// A scope at least as wide as the destination's gives its negative, so the narrowest
		// sufficient one is best; a smaller scope gets 128 less. For a link-local destination (2),
		// link-local scores -2 and global (14) -14. For a global destination a link-local source
		// scores 2 - 128 = -126.
		ret = ipv6_addr_src_scope(score->addr_type);
		if (ret >= dst->scope)
			ret = -ret;
		else
			ret -= 128;
		score->scopedist = ret;
		break;
	case IPV6_SADDR_RULE_PREFERRED:
		ret = (score->addr_type & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK)) ||
		      !(score->ifa->flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC));
		break;
	case IPV6_SADDR_RULE_OIF:
		ret = !dst->ifindex || dst->ifindex == score->ifa->idev->dev->ifindex;
		break;
	case IPV6_SADDR_RULE_LABEL:
		ret = ipv6_addr_label(net, &score->ifa->addr, score->addr_type, score->ifa->idev->dev->ifindex) ==
		      (u32)dst->label;
		break;
	case IPV6_SADDR_RULE_PRIVACY: {
		// The caller's explicit wish counts first; otherwise the device's use_tempaddr of 2 or
		// more prefers temporary addresses. The exclusive or then gives 1 when the candidate is of
		// the preferred kind.
		int preftmp = (dst->prefs & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP))
				      ? !!(dst->prefs & IPV6_PREFER_SRC_TMP)
				      : score->ifa->idev->cnf.use_tempaddr >= 2;
		ret = (!(score->ifa->flags & IFA_F_TEMPORARY)) ^ preftmp;
		break;
	}
	case IPV6_SADDR_RULE_ORCHID:
		ret = !(ipv6_addr_orchid(&score->ifa->addr) ^ ipv6_addr_orchid(dst->addr));
		break;
	case IPV6_SADDR_RULE_PREFIX: {
		ret = ipv6_addr_match_len(&score->ifa->addr, dst->addr);
		// Bits beyond the candidate's own prefix are interface identifier, and an accidental match
		// there says nothing about closeness.
		if (ret > (int)score->ifa->prefix_len)
			ret = (int)score->ifa->prefix_len;
		score->matchlen = ret;
		break;
	}
	default:
		ret = 0;
	}
	if (ret)
		score->scorebits |= 1U << i;
	score->rule = i;
	return ret;
}

// Compares the device's addresses with the best one so far and returns the index of the slot that
// holds the winner. The two slots change roles instead of being copied. The caller holds the RCU
// read lock, since the slots point at addresses without a reference.
static int __ipv6_dev_get_saddr(struct net_namespace *net, struct ipv6_saddr_dst *dst, struct inet6_dev *idev,
				struct ipv6_saddr_score *scores, int hiscore_idx)
{
	struct ipv6_saddr_score *score = &scores[1 - hiscore_idx], *hiscore = &scores[hiscore_idx];

	// The losing slot's address pointer is the loop variable itself, so it must not be the slot
	// that holds the winner.
	list_for_each_entry_rcu(score->ifa, &idev->addr_list, if_list) {
		if ((score->ifa->flags & IFA_F_TENTATIVE) && !(score->ifa->flags & IFA_F_OPTIMISTIC))
			continue;
		score->addr_type = __ipv6_addr_type(&score->ifa->addr);
		if (unlikely(score->addr_type == IPV6_ADDR_ANY || (score->addr_type & IPV6_ADDR_MULTICAST)))
			continue;
		// The slot still has the results of the previous candidate, which would otherwise be read
		// back as this one's.
		score->rule = -1;
		score->scorebits = 0;
		for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
			int minihiscore = ipv6_get_saddr_eval(net, hiscore, dst, i);
			int miniscore = ipv6_get_saddr_eval(net, score, dst, i);

			// The present best wins at the first difference, and ties through all rules also leave
			// it in place. Among equals the earlier one stays.
			if (minihiscore > miniscore)
				break;
			if (minihiscore < miniscore) {
				struct ipv6_saddr_score *t = hiscore;
				hiscore = score;
				score = t;
				hiscore_idx = 1 - hiscore_idx;
				// The new best keeps its address; the other slot walks on from it.
				score->ifa = hiscore->ifa;
				break;
			}
		}
	}
	return hiscore_idx;
}

static int ipv6_dev_scan(struct net_namespace *net, struct ipv6_saddr_dst *dst, const struct net_device *dev,
			 struct ipv6_saddr_score *scores, int hiscore_idx)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (idev)
		hiscore_idx = __ipv6_dev_get_saddr(net, dst, idev, scores, hiscore_idx);
	return hiscore_idx;
}

// Chooses the source address for a destination. Link-local and multicast destinations, and devices
// set to use their own addresses, look at the outgoing device alone; otherwise the devices of the
// same L3 domain compete. Returns -EADDRNOTAVAIL and leaves saddr alone when nothing fits.
int ipv6_dev_get_saddr(struct net_namespace *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr)
{
	struct ipv6_saddr_score scores[2] = {}, *hiscore;
	struct ipv6_saddr_dst dst;
	const struct net_device *master;
	int dst_type, hiscore_idx = 0, ret = 0;
	int master_idx = 0;

	dst_type = __ipv6_addr_type(daddr);
	dst.addr = daddr;
	dst.ifindex = dst_dev ? dst_dev->ifindex : 0;
	dst.scope = ipv6_addr_src_scope(dst_type);
	dst.label = (int)ipv6_addr_label(net, daddr, dst_type, dst.ifindex);
	dst.prefs = prefs;
	scores[hiscore_idx].rule = -1;
	scores[hiscore_idx].ifa = nullptr;

	rcu_read_lock();
	if (dst_dev) {
		struct inet6_dev *idev = __in6_dev_get(dst_dev);

		if ((dst_type & IPV6_ADDR_MULTICAST) || dst.scope <= IPV6_ADDR_SCOPE_LINKLOCAL ||
		    (idev && idev->cnf.use_oif_addrs_only)) {
			hiscore_idx = ipv6_dev_scan(net, &dst, dst_dev, scores, hiscore_idx);
			goto out;
		}
		master = l3_master_of(dst_dev);
		// In an L3 domain the outgoing device and its master are looked at first, so their
		// addresses win ties against the other members.
		if (master) {
			master_idx = master->ifindex;
			hiscore_idx = ipv6_dev_scan(net, &dst, dst_dev, scores, hiscore_idx);
			hiscore_idx = ipv6_dev_scan(net, &dst, master, scores, hiscore_idx);
		}
	}
	{
		struct net_device *dev;

		list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
			const struct net_device *m = l3_master_of(dev);
			// Index 0 stands for no domain, so outside a domain just other devices without one are
			// considered.
			if ((m ? m->ifindex : 0) != master_idx)
				continue;
			hiscore_idx = ipv6_dev_scan(net, &dst, dev, scores, hiscore_idx);
		}
	}
out:
	// The address is copied before the read lock is released, since the winning slot has no
	// reference on it.
	hiscore = &scores[hiscore_idx];
	if (!hiscore->ifa)
		ret = -EADDRNOTAVAIL;
	else
		*saddr = hiscore->ifa->addr;
	rcu_read_unlock();
	return ret;
}

/* ---- Address and prefix messages ---- */

static u8 nla_u8_of(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static s32 nla_s32_of(const struct nlattr *nla)
{
	s32 v;
	memcpy(&v, nla_data(nla), 4);
	return v;
}
static int nla_put_s32v(struct sk_buff *skb, int type, s32 v) { return nla_put(skb, type, 4, &v); }

// The address header's scope byte for the address's scope bits.
static u8 rt_scope(u16 ifa_scope)
{
	if (ifa_scope & IFA_HOST)
		return 254;
	if (ifa_scope & IFA_LINK)
		return 253;
	if (ifa_scope & IFA_SITE)
		return 200;
	return 0;
}

// Hundredths of a second since boot, wrapping in 32 bits as user space expects.
static u32 cstamp_delta(unsigned long stamp) { return ((u32)stamp * 100u + 3000000u) / 100u; }

// Address header, address and local, cache info, flags, route priority, originator.
static constexpr size_t IFADDR6_PAYLOAD = 8 + 20 + 20 + 20 + 8 + 8 + 8;
// Tied to the attributes written by inet6_fill_ifaddr: an added attribute must be added to the sum
// too, or the message no longer fits its buffer.
static_assert(IFADDR6_PAYLOAD + 16 == 108);
// Prefix header, prefix, cache info.
static constexpr size_t PREFIX6_PAYLOAD = 12 + 20 + 12;
static_assert(PREFIX6_PAYLOAD + 16 == 60);

struct inet6_fill_args {
	u32 portid;
	u32 seq;
	int event;
	unsigned int flags;
	// -1 means the request named no namespace; 0 and above is echoed in an attribute.
	int netnsid;
};

static struct nlmsghdr *put_ifaddrmsg(struct sk_buff *skb, const struct inet6_fill_args *args, u8 prefixlen,
				      u32 flags, u8 scope, int ifindex)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, args->portid, args->seq, args->event, sizeof(struct ifaddrmsg),
					 (int)args->flags);
	if (!nlh)
		return nullptr;
	auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	ifm->ifa_family = AF_INET6;
	ifm->ifa_prefixlen = prefixlen;
	// The header has room for 8 flag bits. The higher ones travel in the IFA_FLAGS attribute
	// alone.
	ifm->ifa_flags = (u8)flags;
	ifm->ifa_scope = scope;
	ifm->ifa_index = (u32)ifindex;
	return nlh;
}

static int put_cacheinfo(struct sk_buff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid)
{
	struct ifa_cacheinfo ci = {preferred, valid, cstamp_delta(cstamp), cstamp_delta(tstamp)};
	return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

static int inet6_fill_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifa, const struct inet6_fill_args *args)
{
	struct nlmsghdr *nlh;
	u32 preferred, valid, flags, rt_priority;
	unsigned long cstamp, tstamp;
	struct in6_addr peer;
	u8 proto;

	// Copied together under the lock, so lifetimes and timestamp in one message belong to the same
	// update.
	spin_lock_bh(&ifa->lock);
	flags = ifa->flags;
	preferred = ifa->prefered_lft;
	valid = ifa->valid_lft;
	cstamp = ifa->cstamp;
	tstamp = ifa->tstamp;
	peer = ifa->peer_addr;
	rt_priority = ifa->rt_priority;
	proto = ifa->ifa_proto;
	spin_unlock_bh(&ifa->lock);

	nlh = put_ifaddrmsg(skb, args, (u8)ifa->prefix_len, flags, rt_scope(ifa->scope), ifa->idev->dev->ifindex);
	if (!nlh)
		return -EMSGSIZE;
	if (args->netnsid >= 0 && nla_put_s32v(skb, IFA_TARGET_NETNSID, args->netnsid))
		goto error;
	// Stored lifetimes count from the timestamp, while the message gives what is left. With 3600
	// preferred, 7200 valid and 1000 seconds gone, it says 2600 and 6200. Time that is used up
	// shows as 0.
	if (!((flags & IFA_F_PERMANENT) && preferred == INFINITY_LIFE_TIME)) {
		if (preferred != INFINITY_LIFE_TIME) {
			long t = (long)(jiffies - tstamp) / HZ;
			u32 tval = t > 0 ? (u32)t : 0;

			preferred = preferred > tval ? preferred - tval : 0;
			if (valid != INFINITY_LIFE_TIME)
				valid = valid > tval ? valid - tval : 0;
		}
	} else {
		preferred = INFINITY_LIFE_TIME;
		valid = INFINITY_LIFE_TIME;
	}
	// With a peer, IFA_LOCAL is our address and IFA_ADDRESS the far end; extract_addr reads
	// requests the same way.
	if (!addr_is_zero(&peer)) {
		if (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) || nla_put(skb, IFA_ADDRESS, 16, &peer))
			goto error;
	} else if (nla_put(skb, IFA_ADDRESS, 16, &ifa->addr)) {
		goto error;
	}
	if (rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, rt_priority))
		goto error;
	if (put_cacheinfo(skb, cstamp, tstamp, preferred, valid))
		goto error;
	if (nla_put_u32(skb, IFA_FLAGS, flags))
		goto error;
	if (proto && nla_put_u8(skb, IFA_PROTO, proto))
		goto error;
	nlmsg_end(skb, nlh);
	return 0;
error:
	// Takes the partly written message out again, so a dump can send what it has and repeat this
	// entry in the next buffer.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// A group has no prefix or lifetime, so it is reported as a permanent /128 with infinite times.
static int inet6_fill_ifmcaddr(struct sk_buff *skb, const struct ifmcaddr6 *ifmca, int ifindex,
			       const struct inet6_fill_args *args)
{
	u8 scope = (ipv6_addr_scope(&ifmca->addr) & IFA_SITE) ? 200 : 0;
	struct nlmsghdr *nlh = put_ifaddrmsg(skb, args, 128, IFA_F_PERMANENT, scope, ifindex);

	if (!nlh)
		return -EMSGSIZE;
	if (args->netnsid >= 0 && nla_put_s32v(skb, IFA_TARGET_NETNSID, args->netnsid))
		goto error;
	if (nla_put(skb, IFA_MULTICAST, 16, &ifmca->addr) ||
	    put_cacheinfo(skb, ifmca->cstamp, ifmca->tstamp, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME))
		goto error;
	nlmsg_end(skb, nlh);
	return 0;
error:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static int inet6_fill_ifacaddr(struct sk_buff *skb, const struct ipv6_acaddr *ifaca,
			       const struct inet6_fill_args *args)
{
	// The device comes from the entry's route; without one the index 1 is reported.
	struct net_device *dev = ifaca->f6i ? ifaca->f6i->fib6_nh->common.nhc_dev : nullptr;
	u8 scope = (ipv6_addr_scope(&ifaca->addr) & IFA_SITE) ? 200 : 0;
	struct nlmsghdr *nlh = put_ifaddrmsg(skb, args, 128, IFA_F_PERMANENT, scope, dev ? dev->ifindex : 1);

	if (!nlh)
		return -EMSGSIZE;
	if (args->netnsid >= 0 && nla_put_s32v(skb, IFA_TARGET_NETNSID, args->netnsid))
		goto error;
	if (nla_put(skb, IFA_ANYCAST, 16, &ifaca->addr) ||
	    put_cacheinfo(skb, ifaca->cstamp, ifaca->tstamp, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME))
		goto error;
	nlmsg_end(skb, nlh);
	return 0;
error:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static void inet6_ifa_notify(int event, struct inet6_ifaddr *ifa)
{
	struct net_namespace *net = idev_net(ifa->idev);
	struct inet6_fill_args args = {0, 0, event, 0, -1};
	int err = -ENOBUFS;
	// Atomic allocation, because callers such as manage_tempaddrs report while they hold
	// idev->lock.
	struct sk_buff *skb = nlmsg_new(IFADDR6_PAYLOAD, GFP_ATOMIC);

	if (!skb)
		goto errout;
	err = inet6_fill_ifaddr(skb, ifa, &args);
	if (err < 0) {
		// The size above covers every attribute.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
	return;
errout:
	// The listeners could not be told, so an error is set on their sockets; they can then reread
	// the addresses.
	rtnl_set_sk_err(net, RTNL_GROUP_IPV6_IFADDR, err);
}

static int inet6_fill_prefix(struct sk_buff *skb, struct inet6_dev *idev, const struct prefix_info *pinfo, u32 portid,
			     u32 seq, int event, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct prefix_msg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	auto *pmsg = (struct prefix_msg *)nlmsg_data(nlh);
	memset(pmsg, 0, sizeof(*pmsg));
	pmsg->prefix_family = AF_INET6;
	pmsg->prefix_ifindex = idev->dev->ifindex;
	pmsg->prefix_type = pinfo->type;
	pmsg->prefix_len = pinfo->prefix_len;
	pmsg->prefix_flags = pinfo->flags;
	// The option keeps the lifetimes in network order, so they are converted here, preferred
	// first.
	struct prefix_lifetimes ci = {ntohl(pinfo->prefered), ntohl(pinfo->valid)};
	if (nla_put(skb, PREFIX_ATTR_ADDRESS, 16, &pinfo->prefix) || nla_put(skb, PREFIX_ATTR_CACHEINFO, sizeof(ci), &ci)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Announces a received prefix option to listeners. A failed allocation is reported to their
// sockets in the same way as for addresses.
static void inet6_prefix_notify(int event, struct inet6_dev *idev, const struct prefix_info *pinfo)
{
	struct net_namespace *net = idev_net(idev);
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(PREFIX6_PAYLOAD, GFP_ATOMIC);

	if (!skb)
		goto errout;
	err = inet6_fill_prefix(skb, idev, pinfo, 0, 0, event, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_IPV6_PREFIX, err);
}

// The lengths set here are what allows the handlers to copy addresses and cache info out of
// attributes without checking the size again.
static const struct nla_policy ifa_ipv6_policy[IFA_MAX + 1] = {
	[IFA_UNSPEC] = {},
	[IFA_ADDRESS] = nla_pol(NLA_UNSPEC, sizeof(struct in6_addr)),
	[IFA_LOCAL] = nla_pol(NLA_UNSPEC, sizeof(struct in6_addr)),
	[IFA_LABEL] = {},
	[IFA_BROADCAST] = {},
	[IFA_ANYCAST] = {},
	[IFA_CACHEINFO] = nla_pol(NLA_UNSPEC, sizeof(struct ifa_cacheinfo)),
	[IFA_MULTICAST] = {},
	[IFA_FLAGS] = nla_pol(NLA_U32),
	[IFA_RT_PRIORITY] = nla_pol(NLA_U32),
	[IFA_TARGET_NETNSID] = nla_pol(NLA_S32),
	[IFA_PROTO] = nla_pol(NLA_U8),
};

// Strict requests still accept the length-only entries of the table.
#define IFA6_STRICT (NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE)

static int ifa6_parse(struct nlattr **tb, const struct nlmsghdr *nlh, unsigned int validate,
		      struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(struct ifaddrmsg)),
			   nlmsg_attrlen(nlh, sizeof(struct ifaddrmsg)), ifa_ipv6_policy, validate, extack);
}

// With both attributes the local one is the address and a different
// IFA_ADDRESS is the peer; with one of them, that one is the address.
static const struct in6_addr *extract_addr(const struct nlattr *addr, const struct nlattr *local,
					   struct in6_addr *pfx_buf, struct in6_addr *peer_buf,
					   const struct in6_addr **peer)
{
	*peer = nullptr;
	// Both attributes are missing: the callers answer -EINVAL.
	if (!addr && !local)
		return nullptr;
	if (local) {
		// Copied into the caller's buffers, so the result does not point into the message.
		memcpy(pfx_buf, nla_data(local), 16);
		if (addr) {
			memcpy(peer_buf, nla_data(addr), 16);
			if (!ipv6_addr_same(peer_buf, pfx_buf))
				*peer = peer_buf;
		}
	} else {
		memcpy(pfx_buf, nla_data(addr), 16);
	}
	return pfx_buf;
}

// Changes an existing address in place: lifetimes, flags, peer and routes.
static int inet6_addr_modify(struct net_namespace *net, struct inet6_ifaddr *ifp, struct ifa6_config *cfg)
{
	bool was_managetempaddr, had_prefixroute, new_peer = false;
	unsigned long timeout, expires;
	u32 flags;

	ASSERT_RTNL();
	// The same lifetime rules as for a new address, checked before anything is touched, so a
	// refused request leaves the address unchanged.
	if (!cfg->valid_lft || cfg->preferred_lft > cfg->valid_lft)
		return -EINVAL;
	if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) && ((ifp->flags & IFA_F_TEMPORARY) || ifp->prefix_len != 64))
		return -EINVAL;

	if (cfg->valid_lft != INFINITY_LIFE_TIME) {
		cfg->valid_lft = clamp_lft(cfg->valid_lft, &timeout);
		expires = timeout * HZ;
		flags = RTF_EXPIRES;
	} else {
		expires = 0;
		flags = 0;
		cfg->ifa_flags |= IFA_F_PERMANENT;
	}
	if (cfg->preferred_lft != INFINITY_LIFE_TIME) {
		cfg->preferred_lft = clamp_lft(cfg->preferred_lft, &timeout);
		if (!timeout)
			cfg->ifa_flags |= IFA_F_DEPRECATED;
	}

	// The old peer's route is found through the old peer address, so it has to be removed before
	// that address is overwritten below.
	if (cfg->peer_pfx && !ipv6_addr_same(&ifp->peer_addr, cfg->peer_pfx)) {
		if (!addr_is_zero(&ifp->peer_addr)) {
			struct fib6_info *rt =
				addrconf_get_prefix_route(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0, false);
			if (rt)
				ip6_del_rt(net, rt, false);
		}
		new_peer = true;
	}

	spin_lock_bh(&ifp->lock);
	// What the address was before decides on its route and its temporary children further down, so
	// it is noted before the flags change.
	was_managetempaddr = ifp->flags & IFA_F_MANAGETEMPADDR;
	had_prefixroute = (ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE);
	// Clears just the flags a request may set or that follow from its lifetimes. State such as
	// tentative or temporary survives the change.
	ifp->flags &= ~(IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR |
			IFA_F_NOPREFIXROUTE);
	ifp->flags |= cfg->ifa_flags;
	ifp->tstamp = jiffies;
	ifp->valid_lft = cfg->valid_lft;
	ifp->prefered_lft = cfg->preferred_lft;
	ifp->ifa_proto = cfg->ifa_proto;
	if (cfg->rt_priority)
		ifp->rt_priority = cfg->rt_priority;
	if (new_peer)
		ifp->peer_addr = *cfg->peer_pfx;
	spin_unlock_bh(&ifp->lock);

	if (!(ifp->flags & IFA_F_TENTATIVE))
		ipv6_ifa_notify(0, ifp);

	if (!(cfg->ifa_flags & IFA_F_NOPREFIXROUTE)) {
		struct fib6_info *rt = had_prefixroute ? addrconf_get_prefix_route(&ifp->addr, (int)ifp->prefix_len,
										 ifp->idev->dev, 0, RTF_DEFAULT, true)
						       : nullptr;
		u32 metric = ifp->rt_priority ? ifp->rt_priority : IP6_RT_PRIO_ADDRCONF;

		// The metric is part of what identifies a route, so a new metric needs a new route. The
		// deletion consumes the reference from the lookup.
		if (rt && rt->metric != metric) {
			ip6_del_rt(net, rt, false);
			rt = nullptr;
		}
		if (rt) {
			// The route lives exactly as long as the address: a new finite lifetime moves its
			// expiry, an infinite one removes it.
			if (expires) {
				rt->expires = jiffies + expires;
				rt->flags |= RTF_EXPIRES;
			} else {
				rt->expires = 0;
				rt->flags &= ~RTF_EXPIRES;
			}
			fib6_info_release(rt);
		} else {
			addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, ifp->rt_priority, ifp->idev->dev, expires,
					      flags, GFP_KERNEL);
		}
		if (!addr_is_zero(&ifp->peer_addr)) {
			rt = addrconf_get_prefix_route(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0, false);
			if (rt)
				fib6_info_release(rt);
			else
				addrconf_prefix_route(&ifp->peer_addr, 128, ifp->rt_priority, ifp->idev->dev, 0, 0,
						      GFP_KERNEL);
		}
	} else if (had_prefixroute) {
		// The request gave up the prefix route. Other addresses in the prefix may still need it,
		// so the same decision is made as on deletion.
		enum cleanup_prefix_rt_t action;
		unsigned long rt_expires;

		write_lock_bh(&ifp->idev->lock);
		action = check_cleanup_prefix_route(ifp, &rt_expires);
		write_unlock_bh(&ifp->idev->lock);
		if (action != CLEANUP_PREFIX_RT_NOP)
			cleanup_prefix_route(ifp, rt_expires, action == CLEANUP_PREFIX_RT_DEL, false);
	}

	if (was_managetempaddr || (ifp->flags & IFA_F_MANAGETEMPADDR)) {
		// No longer managing temporary addresses deletes the existing ones. Otherwise they take
		// over the new lifetimes, and a first one is made if management was just switched on.
		if (was_managetempaddr && !(ifp->flags & IFA_F_MANAGETEMPADDR))
			delete_tempaddrs(ifp->idev, ifp);
		else
			manage_tempaddrs(ifp->idev, ifp, cfg->valid_lft, cfg->preferred_lft, !was_managetempaddr,
					 jiffies);
	}
	addrconf_verify(net);
	return 0;
}

// Adds an address or, with the replace flag, changes an existing one. Fields the message leaves
// out get defaults: infinite lifetimes and metric 0.
static int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	struct in6_addr pfx_buf, peer_buf;
	struct ifa6_config cfg = {};
	struct inet6_ifaddr *ifa;
	struct inet6_dev *idev;
	struct net_device *dev;
	int err;

	ASSERT_RTNL();
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = ifa6_parse(tb, nlh, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	auto *ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
	cfg.pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &pfx_buf, &peer_buf, &cfg.peer_pfx);
	if (!cfg.pfx)
		return -EINVAL;
	cfg.plen = ifm->ifa_prefixlen;
	if (tb[IFA_RT_PRIORITY])
		cfg.rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
	if (tb[IFA_PROTO])
		cfg.ifa_proto = nla_u8_of(tb[IFA_PROTO]);
	cfg.valid_lft = INFINITY_LIFE_TIME;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;

		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		cfg.valid_lft = ci.ifa_valid;
		cfg.preferred_lft = ci.ifa_prefered;
	}
	dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	if (!dev) {
		nl_set_err_msg(extack, "ipv6: Unable to find the interface");
		return -ENODEV;
	}
	// The attribute carries 32 flag bits and replaces the header's 8 when both are present.
	cfg.ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	// What a request may ask for; the rest is the address code's own state.
	cfg.ifa_flags &= IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE | IFA_F_MCAUTOJOIN;
	idev = ipv6_find_idev(dev);
	if (IS_ERR(idev))
		return (int)PTR_ERR(idev);

	// Strict, so the same address on another device does not count as existing.
	ifa = ipv6_get_ifaddr(net, cfg.pfx, dev, 1);
	if (!ifa)
		return inet6_addr_add(net, (int)ifm->ifa_index, &cfg, extack);
	// Both the exclusive flag and a missing replace flag make an existing address an error; just
	// an explicit replace changes it.
	if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) {
		nl_set_err_msg(extack, "ipv6: address already assigned");
		err = -EEXIST;
	} else {
		err = inet6_addr_modify(net, ifa, &cfg);
	}
	in6_ifa_put(ifa);
	return err;
}

// Deletes by address and prefix length. The peer is taken apart from the address but plays no part
// in finding it.
static int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	const struct in6_addr *peer;
	struct in6_addr pfx_buf, peer_buf;
	int err;

	ASSERT_RTNL();
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = ifa6_parse(tb, nlh, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	auto *ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
	const struct in6_addr *pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &pfx_buf, &peer_buf, &peer);
	if (!pfx)
		return -EINVAL;
	return inet6_addr_del(net, (int)ifm->ifa_index, pfx, ifm->ifa_prefixlen, extack);
}

static int inet6_rtm_valid_getaddr_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				       struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		nl_set_err_msg(extack, "ipv6: Invalid header for get address request");
		return -EINVAL;
	}
	// A socket that did not ask for strict checking gets the lenient parse, which ignores odd
	// header values and attributes.
	if (!netlink_strict_get_check(skb))
		return ifa6_parse(tb, nlh, NL_VALIDATE_LIBERAL, extack);
	auto *ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
	if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
		nl_set_err_msg(extack, "ipv6: Invalid values in header for get address request");
		return -EINVAL;
	}
	int err = ifa6_parse(tb, nlh, IFA6_STRICT, extack);
	if (err)
		return err;
	// For strict requests, the address, its local form and the namespace id are the attributes
	// this query can act on; others are refused rather than ignored.
	for (int i = 0; i <= IFA_MAX; i++) {
		if (!tb[i] || i == IFA_ADDRESS || i == IFA_LOCAL || i == IFA_TARGET_NETNSID)
			continue;
		nl_set_err_msg(extack, "ipv6: Unsupported attribute in get address request");
		return -EINVAL;
	}
	return 0;
}

// Runs without the routing-netlink lock: everything it uses is referenced.
static int inet6_rtm_getaddr(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk), *tgt_net = net;
	struct inet6_fill_args args = {NL_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDR, 0, -1};
	struct nlattr *tb[IFA_MAX + 1];
	const struct in6_addr *addr, *peer;
	struct in6_addr pfx_buf, peer_buf;
	struct net_device *dev = nullptr;
	struct inet6_ifaddr *ifa;
	struct sk_buff *skb;
	int err;

	err = inet6_rtm_valid_getaddr_req(in_skb, nlh, tb, extack);
	if (err < 0)
		return err;
	if (tb[IFA_TARGET_NETNSID]) {
		args.netnsid = nla_s32_of(tb[IFA_TARGET_NETNSID]);
		// Checks that the requester may look into the named namespace and returns it with a
		// reference, which is released at the end.
		tgt_net = rtnl_get_net_ns_capable(NL_CB(in_skb).sk, args.netnsid);
		if (IS_ERR(tgt_net))
			return (int)PTR_ERR(tgt_net);
	}
	addr = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &pfx_buf, &peer_buf, &peer);
	if (!addr) {
		err = -EINVAL;
		goto errout;
	}
	{
		auto *ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
		// Index 0 leaves the device open, and the first matching address is reported.
		if (ifm->ifa_index)
			dev = dev_get_by_index(tgt_net, (int)ifm->ifa_index);
	}
	ifa = ipv6_get_ifaddr(tgt_net, addr, dev, 1);
	if (!ifa) {
		err = -EADDRNOTAVAIL;
		goto errout_dev;
	}
	// Room for the namespace id as well when one was named.
	skb = nlmsg_new(IFADDR6_PAYLOAD + (args.netnsid >= 0 ? 8 : 0), GFP_KERNEL);
	if (!skb) {
		err = -ENOBUFS;
		goto errout_ifa;
	}
	err = inet6_fill_ifaddr(skb, ifa, &args);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout_ifa;
	}
	// The reply goes back through the requester's namespace, even when the address was found in
	// another.
	err = rtnl_unicast(skb, net, NL_CB(in_skb).portid);
// The labels release in the reverse order of acquisition; success runs through them too.
errout_ifa:
	in6_ifa_put(ifa);
errout_dev:
	if (dev)
		netdev_ref_put(dev);
errout:
	if (args.netnsid >= 0)
		net_release(tgt_net);
	return err;
}

enum addr_type_t {
	UNICAST_ADDR,
	MULTICAST_ADDR,
	ANYCAST_ADDR,
};

// One device's entries of the dump's kind from entry s_ip_idx on; *ip_idx is where it stopped.
static int in6_dump_addrs(struct inet6_dev *idev, struct sk_buff *skb, struct netlink_callback *cb, long s_ip_idx,
			  long *ip_idx, enum addr_type_t type, const struct inet6_fill_args *args)
{
	long idx = 0;
	int err = 0;

	read_lock_bh(&idev->lock);
	switch (type) {
	case UNICAST_ADDR: {
		struct inet6_ifaddr *ifa;
		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			// Entries already sent in earlier buffers are skipped by count. If the list changed in
			// between, the sequence number tells the reader.
			if (idx < s_ip_idx) {
				idx++;
				continue;
			}
			// Notes where the message will begin, so that it can be marked if the tables have
			// changed since the dump started.
			struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
			err = inet6_fill_ifaddr(skb, ifa, args);
			// The buffer is full. idx still names this entry, so the next call writes it first.
			if (err < 0)
				break;
			nl_dump_mark_changed(cb, mark);
			idx++;
		}
		break;
	}
	case MULTICAST_ADDR:
		for (struct ifmcaddr6 *ifmca = idev->mc_list; ifmca; ifmca = ifmca->next) {
			if (idx < s_ip_idx) {
				idx++;
				continue;
			}
			struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
			err = inet6_fill_ifmcaddr(skb, ifmca, idev->dev->ifindex, args);
			if (err < 0)
				break;
			nl_dump_mark_changed(cb, mark);
			idx++;
		}
		break;
	case ANYCAST_ADDR:
		for (struct ipv6_acaddr *ifaca = inet6_dev_ac_list(idev); ifaca; ifaca = ifaca->next) {
			if (idx < s_ip_idx) {
				idx++;
				continue;
			}
			struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
			err = inet6_fill_ifacaddr(skb, ifaca, args);
			if (err < 0)
				break;
			nl_dump_mark_changed(cb, mark);
			idx++;
		}
		break;
	}
	read_unlock_bh(&idev->lock);
	*ip_idx = idx;
	return err;
}

static u32 addr_dump_seq(struct net_namespace *net)
{
	// Combines address changes and device list changes. Zero is replaced, so a dump does not carry
	// 0 as its number.
	u32 seq = (u32)atomic_read(&acn(net)->dev_addr_genid) + net->dev_list_seq;
	return seq ? seq : 0x80000000u;
}

#define ADDRCONF_DEV_BUCKETS 256

// Dump positions: words 0-2 are the bucket, the device in it and the entry on it.
static int inet6_dump_addr(struct sk_buff *skb, struct netlink_callback *cb, enum addr_type_t type)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct netlink_ext_ack *extack = cb->extack;
	struct net_namespace *net = sock_net(skb->sk), *tgt_net = net;
	struct inet6_fill_args args = {NL_CB(cb->request).portid, nlh->nlmsg_seq, 0, NLM_F_MULTI_MSG, -1};
	struct nlattr *tb[IFA_MAX + 1];
	int ifindex = 0, err = 0;

	switch (type) {
	case UNICAST_ADDR:
		args.event = RTM_NEWADDR;
		break;
	case MULTICAST_ADDR:
		args.event = RTM_MULTICAST_GET;
		break;
	case ANYCAST_ADDR:
		args.event = RTM_ANYCAST_GET;
		break;
	}
	memset(tb, 0, sizeof(tb));
	// A strict request must have a complete header and may filter by device; other header values
	// and attributes are errors.
	if (cb->strict_check) {
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
			nl_set_err_msg(extack, "ipv6: Invalid header for address dump request");
			return -EINVAL;
		}
		auto *ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
		if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
			nl_set_err_msg(extack, "ipv6: Invalid values in header for address dump request");
			return -EINVAL;
		}
		ifindex = (int)ifm->ifa_index;
		// Tells the reader that the result is a selection and not the full table.
		if (ifindex)
			args.flags |= NLM_F_DUMP_FILTERED;
		err = ifa6_parse(tb, nlh, IFA6_STRICT, extack);
		if (err < 0)
			return err;
		for (int i = 0; i <= IFA_MAX; i++) {
			if (tb[i] && i != IFA_TARGET_NETNSID) {
				nl_set_err_msg(extack, "ipv6: Unsupported attribute in dump request");
				return -EINVAL;
			}
		}
	} else if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg)) ||
		   ifa6_parse(tb, nlh, NL_VALIDATE_LIBERAL, nullptr) < 0) {
		// Old programs send a bare family byte: that is a dump of everything.
		memset(tb, 0, sizeof(tb));
	}
	if (tb[IFA_TARGET_NETNSID]) {
		args.netnsid = nla_s32_of(tb[IFA_TARGET_NETNSID]);
		tgt_net = rtnl_get_net_ns_capable(NL_CB(cb->request).sk, args.netnsid);
		if (IS_ERR(tgt_net)) {
			nl_set_err_msg(extack, "ipv6: Invalid target network namespace id");
			return (int)PTR_ERR(tgt_net);
		}
	}

	// The place where the previous buffer ended; all zero at the first call.
	long s_h = cb->words[0], s_idx = cb->words[1], s_ip_idx = cb->words[2];
	long h = s_h, idx = 0, ip_idx = 0;
	cb->seq = addr_dump_seq(tgt_net);

	rcu_read_lock();
	if (ifindex) {
		struct net_device *dev = dev_get_by_index_rcu(tgt_net, ifindex);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
		// Word 0 marks the device's entries as all written.
		if (!s_h) {
			struct inet6_dev *idev = __in6_dev_get(dev);
			if (idev) {
				err = in6_dump_addrs(idev, skb, cb, s_ip_idx, &ip_idx, type, &args);
				// On a full buffer the entry index is kept for the next call. When the device is
				// finished, word 0 is set instead and the next call writes nothing, which ends the
				// dump.
				cb->words[2] = err < 0 ? ip_idx : 0;
				if (err < 0)
					goto done;
			}
			cb->words[0] = 1;
		}
		err = 0;
		goto done;
	}
	for (; h < ADDRCONF_DEV_BUCKETS; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		hlist_for_each_entry_rcu(dev, &tgt_net->dev_index_hash[h], index_link) {
			if (idx < s_idx) {
				idx++;
				continue;
			}
			// The saved entry index belongs to the device the last call stopped at. Devices after
			// it begin with their first entry.
			if (idx > s_idx)
				s_ip_idx = 0;
			struct inet6_dev *idev = __in6_dev_get(dev);
			if (idev) {
				err = in6_dump_addrs(idev, skb, cb, s_ip_idx, &ip_idx, type, &args);
				if (err < 0)
					goto save;
			}
			s_ip_idx = 0;
			idx++;
		}
	}
	err = 0;
	ip_idx = 0;
save:
	// After a full pass h equals the bucket count, so the next call skips the loop, writes nothing
	// and ends the dump.
	cb->words[0] = h;
	cb->words[1] = idx;
	cb->words[2] = ip_idx;
done:
	// A full buffer is not an error as long as something was written: the length is returned and
	// the dump goes on. The error comes through when not even one entry fitted.
	if (err >= 0 || skb->len)
		err = (int)skb->len;
out:
	rcu_read_unlock();
	if (args.netnsid >= 0)
		net_release(tgt_net);
	return err;
}

static int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, UNICAST_ADDR);
}
static int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, MULTICAST_ADDR);
}
static int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, ANYCAST_ADDR);
}

/* ---- Netconf messages ---- */

static int inet6_netconf_msgsize_devconf(int type)
{
	// Adds up just the attributes that inet6_netconf_fill_devconf writes for the same type; the
	// two functions have to agree.
	int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); /* NETCONFA_IFINDEX */
	bool all = type == NETCONFA_ALL;

	if (all || type == NETCONFA_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_MC_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_PROXY_NEIGH)
		size += nla_total_size(4);
	if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
		size += nla_total_size(4);
	return size;
}

static int inet6_netconf_fill_devconf(struct sk_buff *skb, int ifindex, struct ipv6_devconf *devconf, u32 portid,
				      u32 seq, int event, unsigned int flags, int type)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), (int)flags);
	bool all = type == NETCONFA_ALL;

	if (!nlh)
		return -EMSGSIZE;
	auto *ncm = (struct netconfmsg *)nlmsg_data(nlh);
	ncm->ncm_family = AF_INET6;
	if (nla_put_s32v(skb, NETCONFA_IFINDEX, ifindex) < 0)
		goto fail;
	// Without settings the message names just the interface, which is the form used when a record
	// goes away.
	if (!devconf)
		goto out;
	if ((all || type == NETCONFA_FORWARDING) &&
	    nla_put_s32v(skb, NETCONFA_FORWARDING, READ_ONCE(devconf->forwarding)) < 0)
		goto fail;
	if ((all || type == NETCONFA_MC_FORWARDING) &&
	    nla_put_s32v(skb, NETCONFA_MC_FORWARDING, READ_ONCE(devconf->mc_forwarding)) < 0)
		goto fail;
	if ((all || type == NETCONFA_PROXY_NEIGH) &&
	    nla_put_s32v(skb, NETCONFA_PROXY_NEIGH, READ_ONCE(devconf->proxy_ndp)) < 0)
		goto fail;
	if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
	    nla_put_s32v(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, READ_ONCE(devconf->ignore_routes_with_linkdown)) < 0)
		goto fail;
out:
	nlmsg_end(skb, nlh);
	return 0;
fail:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void inet6_netconf_notify_devconf(struct net_namespace *net, int event, int type, int ifindex,
				  struct ipv6_devconf *devconf)
{
	int err = -ENOBUFS;
	// A type of -2 matches none of the attributes, so just the index is counted. The header is
	// subtracted because nlmsg_new adds it itself.
	struct sk_buff *skb = nlmsg_new((size_t)inet6_netconf_msgsize_devconf(devconf ? type : -2) - NLMSG_HDRLEN,
					GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet6_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, event, 0, type);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_IPV6_NETCONF, nullptr, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_IPV6_NETCONF, err);
}

static const struct nla_policy devconf_ipv6_policy[NETCONFA_MAX + 1] = {
	[NETCONFA_UNSPEC] = {},
	[NETCONFA_IFINDEX] = nla_pol(NLA_UNSPEC, 4),
	[NETCONFA_FORWARDING] = nla_pol(NLA_UNSPEC, 4),
	[NETCONFA_RP_FILTER] = {},
	[NETCONFA_MC_FORWARDING] = {},
	[NETCONFA_PROXY_NEIGH] = nla_pol(NLA_UNSPEC, 4),
	[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = nla_pol(NLA_UNSPEC, 4),
	[NETCONFA_INPUT] = {},
	[NETCONFA_BC_FORWARDING] = {},
};

// Runs without the routing-netlink lock: the device and its record are referenced.
static int inet6_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct nlattr *tb[NETCONFA_MAX + 1];
	struct ipv6_devconf *devconf;
	struct inet6_dev *in6_dev = nullptr;
	struct net_device *dev = nullptr;
	bool strict = netlink_strict_get_check(in_skb);
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
		nl_set_err_msg(extack, "ipv6: Invalid header for netconf get request");
		return -EINVAL;
	}
	err = __nla_parse(tb, NETCONFA_MAX, nlmsg_attrdata(nlh, sizeof(struct netconfmsg)),
			  nlmsg_attrlen(nlh, sizeof(struct netconfmsg)), devconf_ipv6_policy,
			  strict ? IFA6_STRICT : NL_VALIDATE_LIBERAL, extack);
	if (err)
		return err;
	// The index is the single attribute that makes sense in this query.
	if (strict) {
		for (int i = 0; i <= NETCONFA_MAX; i++) {
			if (tb[i] && i != NETCONFA_IFINDEX) {
				nl_set_err_msg(extack, "ipv6: Unsupported attribute in netconf get request");
				return -EINVAL;
			}
		}
	}
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;

	int ifindex = nla_s32_of(tb[NETCONFA_IFINDEX]);
	// The "all" and "default" records have reserved index values. Others are device indexes, and
	// the device and its record are both referenced, since no RTNL lock protects them here.
	switch (ifindex) {
	case NETCONFA_IFINDEX_ALL:
		devconf = devconf_all(net);
		break;
	case NETCONFA_IFINDEX_DEFAULT:
		devconf = addrconf_devconf_dflt(net);
		break;
	default:
		dev = dev_get_by_index(net, ifindex);
		if (!dev)
			return -EINVAL;
		// The read section covers the gap between finding the record and taking a reference on it.
		rcu_read_lock();
		in6_dev = __in6_dev_get(dev);
		if (in6_dev)
			in6_dev_hold(in6_dev);
		rcu_read_unlock();
		if (!in6_dev) {
			err = -EINVAL;
			goto out;
		}
		devconf = &in6_dev->cnf;
		break;
	}

	err = -ENOBUFS;
	{
		struct sk_buff *skb =
			nlmsg_new((size_t)inet6_netconf_msgsize_devconf(NETCONFA_ALL) - NLMSG_HDRLEN, GFP_KERNEL);
		if (!skb)
			goto out;
		err = inet6_netconf_fill_devconf(skb, ifindex, devconf, NL_CB(in_skb).portid, nlh->nlmsg_seq,
						 RTM_NEWNETCONF, 0, NETCONFA_ALL);
		if (err < 0) {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
			goto out;
		}
		err = rtnl_unicast(skb, net, NL_CB(in_skb).portid);
	}
out:
	if (in6_dev)
		in6_dev_put(in6_dev);
	if (dev)
		netdev_ref_put(dev);
	return err;
}

// Dump positions: word 0 the bucket (256 then "all", 257 "default", 258 done), word 1 the device in it.
static int inet6_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	long h, s_h = cb->words[0], idx = 0, s_idx = cb->words[1];

	if (cb->strict_check) {
		struct netlink_ext_ack *extack = cb->extack;

		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct netconfmsg))) {
			nl_set_err_msg(extack, "ipv6: Invalid header for netconf dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(struct netconfmsg))) {
			nl_set_err_msg(extack, "ipv6: Invalid data after header in netconf dump request");
			return -EINVAL;
		}
	}

	// The same number as for address dumps, so changes of addresses also mark a netconf dump as
	// inconsistent.
	cb->seq = addr_dump_seq(net);
	for (h = s_h; h < ADDRCONF_DEV_BUCKETS; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		rcu_read_lock();
		hlist_for_each_entry_rcu(dev, &net->dev_index_hash[h], index_link) {
			if (idx < s_idx) {
				idx++;
				continue;
			}
			struct inet6_dev *idev = __in6_dev_get(dev);
			if (!idev) {
				idx++;
				continue;
			}
			struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
			if (inet6_netconf_fill_devconf(skb, dev->ifindex, &idev->cnf, NL_CB(cb->request).portid,
						       nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI_MSG, NETCONFA_ALL) < 0) {
				// The read lock is released before leaving, while h and idx still name the device
				// that did not fit.
				rcu_read_unlock();
				goto done;
			}
			nl_dump_mark_changed(cb, mark);
			idx++;
		}
		rcu_read_unlock();
	}
	// The namespace's own records follow the devices. h is advanced after each one is written, so
	// a resumed dump does not repeat it.
	if (h == ADDRCONF_DEV_BUCKETS) {
		if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, devconf_all(net), NL_CB(cb->request).portid,
					       nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI_MSG, NETCONFA_ALL) < 0)
			goto done;
		h++;
	}
	if (h == ADDRCONF_DEV_BUCKETS + 1) {
		if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, addrconf_devconf_dflt(net),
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

/* ---- IPv6 link attributes and link messages ---- */

// Times are shown modulo 2^32 ms: a router may have advertised any 32-bit value.
static u32 jiffies_to_ms(long j) { return jiffies_to_msecs((unsigned long)j); }

// The settings array's slot of each setting; the rest stay 0.
static void ipv6_store_devconf(const struct ipv6_devconf *cnf, s32 *array)
{
	// The positions are the numbers user space reads by, so a new setting needs a slot of its own
	// and existing ones must stay. The values are read one by one without a lock, and a change in
	// the middle can show old and new settings together.
	memset(array, 0, INET6_LINK_CONF_BYTES);
	array[0] = READ_ONCE(cnf->forwarding);
	array[1] = READ_ONCE(cnf->hop_limit);
	array[2] = READ_ONCE(cnf->mtu);
	array[3] = READ_ONCE(cnf->accept_ra);
	array[4] = READ_ONCE(cnf->accept_redirects);
	array[5] = READ_ONCE(cnf->autoconf);
	array[6] = READ_ONCE(cnf->dad_transmits);
	array[7] = READ_ONCE(cnf->router_solicitations);
	array[8] = (s32)jiffies_to_ms(READ_ONCE(cnf->router_solicitation_interval));
	array[9] = (s32)jiffies_to_ms(READ_ONCE(cnf->router_solicitation_delay));
	array[10] = READ_ONCE(cnf->use_tempaddr);
	array[11] = READ_ONCE(cnf->temp_valid_lft);
	array[12] = READ_ONCE(cnf->temp_prefered_lft);
	array[13] = READ_ONCE(cnf->regen_max_retry);
	array[14] = READ_ONCE(cnf->max_desync_factor);
	array[15] = READ_ONCE(cnf->max_addresses);
	array[16] = READ_ONCE(cnf->force_mld_version);
	array[17] = READ_ONCE(cnf->accept_ra_defrtr);
	array[18] = READ_ONCE(cnf->accept_ra_pinfo);
	array[22] = READ_ONCE(cnf->proxy_ndp);
	array[24] = READ_ONCE(cnf->accept_source_route);
	array[25] = READ_ONCE(cnf->mc_forwarding);
	array[26] = READ_ONCE(cnf->disable_ipv6);
	array[27] = READ_ONCE(cnf->accept_dad);
	array[28] = READ_ONCE(cnf->force_tllao);
	array[29] = READ_ONCE(cnf->ndisc_notify);
	array[30] = (s32)jiffies_to_ms(READ_ONCE(cnf->mldv1_unsolicited_report_interval));
	array[31] = (s32)jiffies_to_ms(READ_ONCE(cnf->mldv2_unsolicited_report_interval));
	array[32] = READ_ONCE(cnf->suppress_frag_ndisc);
	array[33] = READ_ONCE(cnf->accept_ra_from_local);
	array[35] = READ_ONCE(cnf->accept_ra_mtu);
	array[37] = READ_ONCE(cnf->use_oif_addrs_only);
	array[38] = READ_ONCE(cnf->accept_ra_min_hop_limit);
	array[39] = READ_ONCE(cnf->ignore_routes_with_linkdown);
	array[40] = READ_ONCE(cnf->drop_unicast_in_l2_multicast);
	array[41] = READ_ONCE(cnf->drop_unsolicited_na);
	array[42] = READ_ONCE(cnf->keep_addr_on_down);
	array[43] = (s32)jiffies_to_ms(READ_ONCE(cnf->router_solicitation_max_interval));
	array[44] = READ_ONCE(cnf->seg6_enabled);
	array[46] = (s32)READ_ONCE(cnf->enhanced_dad);
	array[47] = (s32)READ_ONCE(cnf->addr_gen_mode);
	array[48] = READ_ONCE(cnf->disable_policy);
	array[50] = READ_ONCE(cnf->ndisc_tclass);
	array[51] = READ_ONCE(cnf->rpl_seg_enabled);
	array[52] = (s32)READ_ONCE(cnf->ra_defrtr_metric);
	array[53] = READ_ONCE(cnf->ioam6_enabled);
	array[54] = (s32)READ_ONCE(cnf->ioam6_id);
	array[55] = (s32)READ_ONCE(cnf->ioam6_id_wide);
	array[56] = READ_ONCE(cnf->ndisc_evict_nocarrier);
	array[57] = READ_ONCE(cnf->accept_untracked_na);
	array[58] = READ_ONCE(cnf->accept_ra_min_lft);
}

// Flags, settings, statistics, ICMPv6 statistics, cache info, token, mode, router MTU.
static constexpr size_t INET6_IFLA6_SIZE = 8 + (4 + INET6_LINK_CONF_BYTES) + (4 + INET6_LINK_STATS_COUNT * 8) +
					   (4 + INET6_LINK_ICMP6_COUNT * 8) + (4 + 16) + (4 + 16) + 8 + 8;
// The sum must match what inet6_fill_ifla6_attrs writes. With too small a buffer the notification
// would fail with -EMSGSIZE and raise the warning in inet6_ifinfo_notify.
static_assert(INET6_IFLA6_SIZE == 672);
// Link header, name, hardware address, MTU, link, operational state, protocol information.
static constexpr size_t INET6_IFINFO_PAYLOAD = 16 + (4 + 16) + (4 + 32) + 8 + 8 + 8 + (4 + INET6_IFLA6_SIZE);
static_assert(INET6_IFINFO_PAYLOAD + 16 == 788);

// Writes the IPv6 part of a link message; link messages of IPv6 itself and of the generic link
// code share it. It does not clean up after a failure, so the caller has to cancel the message or
// nest.
static int inet6_fill_ifla6_attrs(struct sk_buff *skb, struct inet6_dev *idev, u32 ext_filter_mask)
{
	struct nlattr *nla;

	if (nla_put_u32(skb, INET6_LINK_FLAGS, idev->if_flags))
		return -EMSGSIZE;
	struct inet6_link_cacheinfo ci = {
		65535,
		cstamp_delta(idev->tstamp),
		idev->nd_parms ? jiffies_to_ms(idev->nd_parms->reachable_time) : 0,
		idev->nd_parms ? jiffies_to_ms(NEIGH_VAR(idev->nd_parms, RETRANS_TIME)) : 0,
	};
	if (nla_put(skb, INET6_LINK_CACHEINFO, sizeof(ci), &ci))
		return -EMSGSIZE;
	nla = nla_reserve(skb, INET6_LINK_CONF, INET6_LINK_CONF_BYTES);
	if (!nla)
		return -EMSGSIZE;
	ipv6_store_devconf(&idev->cnf, (s32 *)nla_data(nla));

	// The counters are the largest part after the settings, and a reader can ask to leave them
	// out.
	if (!(ext_filter_mask & LINK_FILTER_SKIP_STATS)) {
		nla = nla_reserve(skb, INET6_LINK_STATS, INET6_LINK_STATS_COUNT * 8);
		if (!nla)
			return -EMSGSIZE;
		u64 stats[INET6_LINK_STATS_COUNT] = {};
		// Slot 0 holds the number of slots, so a reader with another idea of the length can cope.
		// The counters begin at slot 1.
		stats[0] = INET6_LINK_STATS_COUNT;
		if (idev->stats.ipv6) {
			int cpu;
			// Each processor counts for itself, and the total is formed when it is asked for.
			// Possible processors are included, so counts of one now offline are not lost.
			for_each_possible_cpu(cpu) {
				const u64 *c = (const u64 *)per_cpu_ptr(idev->stats.ipv6, cpu);
				for (int i = 1; i < INET6_LINK_STATS_COUNT; i++)
					stats[i] += READ_ONCE(c[i]);
			}
		}
		memcpy(nla_data(nla), stats, sizeof(stats));

		nla = nla_reserve(skb, INET6_LINK_ICMP6STATS, INET6_LINK_ICMP6_COUNT * 8);
		if (!nla)
			return -EMSGSIZE;
		u64 icmp[INET6_LINK_ICMP6_COUNT] = {};
		icmp[0] = INET6_LINK_ICMP6_COUNT;
		if (idev->stats.icmpv6dev) {
			const s32 *c = (const s32 *)idev->stats.icmpv6dev;
			for (int i = 1; i < INET6_LINK_ICMP6_COUNT; i++)
				icmp[i] = (u64)(s64)READ_ONCE(c[i]);
		}
		memcpy(nla_data(nla), icmp, sizeof(icmp));
	}

	nla = nla_reserve(skb, INET6_LINK_TOKEN, sizeof(struct in6_addr));
	if (!nla)
		return -EMSGSIZE;
	// The token is 16 bytes and changed under the writer lock; without the reader lock half an old
	// and half a new one could be copied.
	read_lock_bh(&idev->lock);
	memcpy(nla_data(nla), idev->token.s6_addr, sizeof(struct in6_addr));
	read_unlock_bh(&idev->lock);

	if (nla_put_u8(skb, INET6_LINK_ADDR_GEN_MODE, (u8)idev->cnf.addr_gen_mode))
		return -EMSGSIZE;
	// Zero means no router has announced an MTU, and the attribute is then left out.
	if (idev->ra_mtu && nla_put_u32(skb, INET6_LINK_RA_MTU, idev->ra_mtu))
		return -EMSGSIZE;
	return 0;
}

static size_t inet6_get_link_af_size(const struct net_device *dev, u32)
{
	// Must allow at least what inet6_fill_link_af writes for the same device: nothing without a
	// record.
	return __in6_dev_get(dev) ? INET6_IFLA6_SIZE : 0;
}

static int inet6_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	// Tells the link code to leave the IPv6 part out; this is not treated as a failure of the
	// message.
	if (!idev)
		return -ENODATA;
	if (inet6_fill_ifla6_attrs(skb, idev, ext_filter_mask) < 0)
		return -EMSGSIZE;
	return 0;
}

// Built at compile time: the router MTU is only ever reported.
static constexpr auto inet6_af_policy = [] {
	struct {
		struct nla_policy p[INET6_LINK_MAX + 1];
	} t = {};
	t.p[INET6_LINK_TOKEN] = nla_pol(NLA_UNSPEC, sizeof(struct in6_addr));
	t.p[INET6_LINK_ADDR_GEN_MODE] = nla_pol(NLA_U8);
	t.p[INET6_LINK_RA_MTU] = nla_pol(NLA_REJECT);
	t.p[INET6_LINK_RA_MTU].reject_message = "IFLA_INET6_RA_MTU can not be set";
	return t;
}();

static bool check_stable_privacy(const struct inet6_dev *idev, const struct net_namespace *net)
{
	// The device's or the default secret will do, the same choice ipv6_generate_stable_address
	// makes.
	return idev->cnf.stable_secret.initialized || addrconf_devconf_dflt(net)->stable_secret.initialized;
}

// Checks the attributes before the link code changes anything, so inet6_set_link_af can rely on
// them. dev can be null when the device does not exist yet, and then just the values themselves
// are checked.
static int inet6_validate_link_af(const struct net_device *dev, const struct nlattr *nla,
				  struct netlink_ext_ack *extack)
{
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
	struct nlattr *tb[INET6_LINK_MAX + 1];

	if (dev && !idev)
		return -EAFNOSUPPORT;
	int err = __nla_parse(tb, INET6_LINK_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), inet6_af_policy.p,
			      NL_VALIDATE_LIBERAL, extack);
	if (err)
		return err;
	if (!tb[INET6_LINK_TOKEN] && !tb[INET6_LINK_ADDR_GEN_MODE])
		return -EINVAL;
	if (tb[INET6_LINK_ADDR_GEN_MODE]) {
		u8 mode = nla_u8_of(tb[INET6_LINK_ADDR_GEN_MODE]);
		if (mode > IN6_ADDR_GEN_MODE_RANDOM)
			return -EINVAL;
		// Without a secret the stable mode could not produce an address.
		if (mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY && idev && !check_stable_privacy(idev, dev_net(dev)))
			return -EINVAL;
	}
	return 0;
}

// Sets the fixed identifier used for autoconfigured addresses; the upper half of token is ignored.
// Old addresses made from a token expire, and a router is solicited so that new ones appear soon.
static int inet6_set_iftoken(struct inet6_dev *idev, const struct in6_addr *token, struct netlink_ext_ack *extack)
{
	struct net_device *dev = idev->dev;
	struct inet6_ifaddr *ifp;
	struct in6_addr ll_addr;
	bool update_rs = false;

	ASSERT_RTNL();
	if (!token)
		return -EINVAL;
	if (dev->flags & IFFLAG_LOOPBACK) {
		nl_set_err_msg(extack, "ipv6: Device is loopback");
		return -EINVAL;
	}
	if (dev->flags & IFFLAG_NOARP) {
		nl_set_err_msg(extack, "ipv6: Device does not do neighbour discovery");
		return -EINVAL;
	}
	// A token has an effect only through advertisements, so it is refused where they are not
	// accepted. The same rule as in addrconf_accepts_ra applies: a forwarding device needs the
	// value 2.
	if (idev->cnf.forwarding ? idev->cnf.accept_ra != 2 : !idev->cnf.accept_ra) {
		nl_set_err_msg(extack, "ipv6: Router advertisement is disabled on device");
		return -EINVAL;
	}
	if (idev->cnf.router_solicitations == 0) {
		nl_set_err_msg(extack, "Router solicitation is disabled on device");
		return -EINVAL;
	}

	write_lock_bh(&idev->lock);
	memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
	write_unlock_bh(&idev->lock);

	// An all-zero token switches back to generated identifiers and asks for no new advertisement.
	// Solicitation needs a ready link and a link-local address that has finished detection.
	if (!addr_is_zero(token) && !idev->dead && (idev->if_flags & IF_READY) &&
	    !ipv6_get_lladdr(dev, &ll_addr, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
		// A fresh advertisement brings the prefixes the new token applies to.
		ndisc_send_rs(dev, &ll_addr, &in6addr_linklocal_allrouters);
		update_rs = true;
	}

	write_lock_bh(&idev->lock);
	// Starts a new series of solicitations, with the one just sent counted as the first.
	if (update_rs) {
		idev->if_flags |= IF_RS_SENT;
		idev->rs_interval = rs_interval_init(idev->cnf.router_solicitation_interval);
		idev->rs_probes = 1;
		addrconf_mod_rs_timer(idev, (unsigned long)idev->rs_interval);
	}
	// Addresses made from the old token go at the next lifetime check.
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		spin_lock(&ifp->lock);
		if (ifp->tokenized) {
			ifp->valid_lft = 0;
			ifp->prefered_lft = 0;
		}
		spin_unlock(&ifp->lock);
	}
	write_unlock_bh(&idev->lock);
	inet6_ifinfo_notify(RTM_LINK_NEW, idev);
	// Asks for the check at once, so the old addresses go without waiting for the planned run.
	addrconf_verify(idev_net(idev));
	return 0;
}

static int inet6_set_link_af(struct net_device *dev, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct nlattr *tb[INET6_LINK_MAX + 1];
	int err = 0;

	if (!idev)
		return -EAFNOSUPPORT;
	// Parsed without a policy, because inet6_validate_link_af has already checked lengths and
	// values.
	if (__nla_parse(tb, INET6_LINK_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), nullptr,
			NL_VALIDATE_LIBERAL, nullptr) < 0)
		return -EINVAL;
	if (tb[INET6_LINK_TOKEN]) {
		struct in6_addr token;

		memcpy(&token, nla_data(tb[INET6_LINK_TOKEN]), sizeof(token));
		// A refused token ends the request before the address mode is changed.
		err = inet6_set_iftoken(idev, &token, extack);
		if (err)
			return err;
	}
	if (tb[INET6_LINK_ADDR_GEN_MODE])
		WRITE_ONCE(idev->cnf.addr_gen_mode, nla_u8_of(tb[INET6_LINK_ADDR_GEN_MODE]));
	return err;
}

static struct rtnl_af_ops inet6_ops = {
	.list = LIST_HEAD_INIT(inet6_ops.list),
	.family = AF_INET6,
	.fill_link_af = inet6_fill_link_af,
	.get_link_af_size = inet6_get_link_af_size,
	.validate_link_af = inet6_validate_link_af,
	.set_link_af = inet6_set_link_af,
	.fill_stats_af = nullptr,
	.get_stats_af_size = nullptr,
};

static int inet6_fill_ifinfo(struct sk_buff *skb, struct inet6_dev *idev, u32 portid, u32 seq, int event,
			     unsigned int flags)
{
	struct net_device *dev = idev->dev;
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifinfomsg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	auto *hdr = (struct ifinfomsg *)nlmsg_data(nlh);
	hdr->ifi_family = AF_INET6;
	hdr->ifi_pad = 0;
	hdr->ifi_type = dev->type;
	hdr->ifi_index = dev->ifindex;
	hdr->ifi_flags = dev_get_flags(dev);
	hdr->ifi_change = 0;
	// The lower device is named only when it differs from the device itself, and a stopped device
	// is reported as down whatever its last operational state was.
	if (nla_put(skb, LA_IFNAME, (int)strlen(dev->name) + 1, dev->name) ||
	    (dev->addr_len && nla_put(skb, LA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
	    nla_put_u32(skb, LA_MTU, dev->mtu) ||
	    (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, LA_LINK, (u32)dev_get_iflink(dev))) ||
	    nla_put_u8(skb, LA_OPERSTATE, (u8)(netif_running(dev) ? (int)dev->operstate : (int)OPER_DOWN)))
		goto fail;
	{
		struct nlattr *protoinfo = nla_open_nest(skb, LA_PROTINFO);
		if (!protoinfo)
			goto fail;
		// On failure the open nest is not closed: cancelling the whole message removes it too.
		if (inet6_fill_ifla6_attrs(skb, idev, 0) < 0)
			goto fail;
		nla_close_nest(skb, protoinfo);
	}
	nlmsg_end(skb, nlh);
	return 0;
fail:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Reports link-level IPv6 changes, such as readiness or a new token. Allocation is atomic, as for
// the other notifications.
void inet6_ifinfo_notify(int event, struct inet6_dev *idev)
{
	struct net_namespace *net = idev_net(idev);
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(INET6_IFINFO_PAYLOAD, GFP_ATOMIC);

	if (!skb)
		goto errout;
	err = inet6_fill_ifinfo(skb, idev, 0, 0, event, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_IPV6_IFINFO, err);
}

// Dump positions: word 0 the bucket, word 1 the device in it.
static int inet6_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	long h, s_h = cb->words[0], idx = 0, s_idx = cb->words[1];

	if (cb->strict_check) {
		struct netlink_ext_ack *extack = cb->extack;

		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifinfomsg))) {
			nl_set_err_msg(extack, "ipv6: Invalid header for link dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(struct ifinfomsg))) {
			nl_set_err_msg(extack, "ipv6: Invalid data after header");
			return -EINVAL;
		}
		auto *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
		// The strict form has no filter by device, so an index in the header is refused as well.
		if (ifm->ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
			nl_set_err_msg(extack, "ipv6: Invalid values in header for dump request");
			return -EINVAL;
		}
	}
	rcu_read_lock();
	for (h = s_h; h < ADDRCONF_DEV_BUCKETS; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		hlist_for_each_entry_rcu(dev, &net->dev_index_hash[h], index_link) {
			if (idx < s_idx) {
				idx++;
				continue;
			}
			struct inet6_dev *idev = __in6_dev_get(dev);
			// Devices without a record are skipped but still counted, so the saved position stays
			// right. A full buffer leaves idx at the device to repeat.
			if (idev && inet6_fill_ifinfo(skb, idev, NL_CB(cb->request).portid, nlh->nlmsg_seq,
						      RTM_LINK_NEW, NLM_F_MULTI_MSG) < 0)
				goto out;
			idx++;
		}
	}
out:
	rcu_read_unlock();
	cb->words[0] = h;
	cb->words[1] = idx;
	return (int)skb->len;
}

/* ---- /proc/net/if_inet6 ---- */

struct if6_iter_state {
	// Must stay the first member, because if6_net casts the private data straight to this type.
	struct seq_netns_state p;
	int bucket;
	// Number of the entry within the bucket. Together with bucket it allows a later read to
	// continue where the last one stopped.
	int offset;
};

static struct net_namespace *if6_net(struct seq_file *seq) { return ((struct seq_netns_state *)seq->private_)->net; }

// The entry at (bucket, offset), moving on to the next non-empty bucket.
static struct inet6_ifaddr *if6_get_first(struct seq_file *seq, loff_t pos)
{
	auto *state = (struct if6_iter_state *)seq->private_;
	struct net_namespace *net = if6_net(seq);
	struct inet6_ifaddr *ifa;
	int p = 0;

	// A read from the beginning starts over; otherwise the stored position is used and pos itself
	// is not translated.
	if (pos == 0) {
		state->bucket = 0;
		state->offset = 0;
	}
	for (; state->bucket < IPV6_ADDR_HASH_SIZE; ++state->bucket) {
		hlist_for_each_entry_rcu(ifa, inet6_addr_bucket(net, (u32)state->bucket), addr_lst) {
			if (p < state->offset) {
				p++;
				continue;
			}
			return ifa;
		}
		// The offset applied to the bucket where reading stopped. Later buckets begin with their
		// first entry.
		state->offset = 0;
		p = 0;
	}
	return nullptr;
}

static struct inet6_ifaddr *if6_get_next(struct seq_file *seq, struct inet6_ifaddr *ifa)
{
	auto *state = (struct if6_iter_state *)seq->private_;
	struct net_namespace *net = if6_net(seq);

	// The next entry of the same chain, read under the RCU lock taken in if6_seq_start.
	struct hlist_node *n = rcu_dereference_raw(ifa->addr_lst.next);
	if (n) {
		state->offset++;
		return hlist_entry(n, struct inet6_ifaddr, addr_lst);
	}
	state->offset = 0;
	while (++state->bucket < IPV6_ADDR_HASH_SIZE) {
		// The loop body returns at once, so this takes the first entry of the next bucket that has
		// one.
		hlist_for_each_entry_rcu(ifa, inet6_addr_bucket(net, (u32)state->bucket), addr_lst)
			return ifa;
	}
	return nullptr;
}

static void *if6_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Held until if6_seq_stop, so the entries handed between the calls stay valid without
	// references. Nothing in between may sleep.
	rcu_read_lock();
	return if6_get_first(seq, *pos);
}

static void *if6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return if6_get_next(seq, (struct inet6_ifaddr *)v);
}

static void if6_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

static int if6_seq_show(struct seq_file *seq, void *v)
{
	auto *ifp = (struct inet6_ifaddr *)v;

	// One line per address: the address in hex without colons, then interface index, prefix
	// length, scope bits and the low 8 flag bits in hex, then the device name.
	seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, (unsigned int)ifp->idev->dev->ifindex,
		   ifp->prefix_len, (unsigned int)ifp->scope, (unsigned int)(u8)ifp->flags, ifp->idev->dev->name);
	return 0;
}

static const struct seq_operations if6_seq_ops = {
	.start = if6_seq_start,
	.stop = if6_seq_stop,
	.next = if6_seq_next,
	.show = if6_seq_show,
};

static int if6_proc_net_init(struct net_namespace *net)
{
	if (!proc_create_net_data("if_inet6", 0444, net->proc_dir, &if6_seq_ops, sizeof(struct if6_iter_state),
				  nullptr))
		return -ENOMEM;
	return 0;
}

static void if6_proc_net_exit(struct net_namespace *net) { remove_proc_entry("if_inet6", net->proc_dir); }

static struct pernet_operations if6_proc_net_ops = {
	.init = if6_proc_net_init,
	.exit = if6_proc_net_exit,
};

int if6_proc_init(void) { return register_pernet_subsys(&if6_proc_net_ops); }

void if6_proc_exit(void) { unregister_pernet_subsys(&if6_proc_net_ops); }

/* ---- Settings directories ---- */

// The write is retried from the start once the lock holder is done.
static int addrconf_restart_syscall(void)
{
	// The setting handlers try the RTNL mutex instead of waiting for it. Removing a device
	// unregisters its settings with the mutex held and waits for running handlers, so a handler
	// that waited for the mutex would deadlock. The pending-signal flag sends the call through the
	// restart path.
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// "all", "default" or a device's record, as netconf numbers them.
static int devconf_ifindex(struct net_namespace *net, const struct ipv6_devconf *cnf)
{
	// The two namespace records are tested first, since container_of is valid just for settings
	// embedded in a device record.
	if (cnf == addrconf_devconf_dflt(net))
		return NETCONFA_IFINDEX_DEFAULT;
	if (cnf == devconf_all(net))
		return NETCONFA_IFINDEX_ALL;
	return container_of(cnf, struct inet6_dev, cnf)->dev->ifindex;
}

#define devconf_of(ctl, field) \
	((struct ipv6_devconf *)((u8 *)(ctl)->data - offsetof(struct ipv6_devconf, field)))

// Applies a forwarding setting that has already been stored: as a router the device joins the
// all-routers groups and its addresses' anycast groups, and otherwise it leaves them. To be called
// only when the setting really went between zero and nonzero, or the group counts get out of step.
static void dev_forward_change(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;
	struct inet6_ifaddr *ifa;
	LIST_HEAD(tmp_addr_list);

	if (idev->cnf.forwarding)
		dev_disable_lro(dev);
	if (dev->flags & IFFLAG_MULTICAST) {
		if (idev->cnf.forwarding) {
			ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
			ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allrouters);
			ipv6_dev_mc_inc(dev, &in6addr_sitelocal_allrouters);
		} else {
			ipv6_dev_mc_dec(dev, &in6addr_linklocal_allrouters);
			ipv6_dev_mc_dec(dev, &in6addr_interfacelocal_allrouters);
			ipv6_dev_mc_dec(dev, &in6addr_sitelocal_allrouters);
		}
	}
	// Joining takes the record's lock as writer: collect first.
	read_lock_bh(&idev->lock);
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		// A tentative address joins its anycast group when it is announced at the end of
		// detection.
		if (ifa->flags & IFA_F_TENTATIVE)
			continue;
		list_add_tail(&ifa->if_list_aux, &tmp_addr_list);
	}
	read_unlock_bh(&idev->lock);
	while (!list_empty(&tmp_addr_list)) {
		// The private list uses if_list_aux, so the device's own list is not disturbed. The RTNL
		// mutex keeps the addresses from being deleted meanwhile.
		ifa = list_first_entry(&tmp_addr_list, struct inet6_ifaddr, if_list_aux);
		list_del(&ifa->if_list_aux);
		if (idev->cnf.forwarding)
			addrconf_join_anycast(ifa);
		else
			addrconf_leave_anycast(ifa);
	}
	inet6_netconf_notify_devconf(dev_net(dev), RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
}

static void addrconf_forward_change(struct net_namespace *net, s32 newf)
{
	struct net_device *dev;

	list_for_each_entry(dev, &net->dev_list, ns_link) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		if (!idev)
			continue;
		// Compared as on or off before the new value is stored. Going from 1 to 2 stores the value
		// but changes no memberships.
		bool changed = (!idev->cnf.forwarding) ^ (!newf);
		WRITE_ONCE(idev->cnf.forwarding, newf);
		if (changed)
			dev_forward_change(idev);
	}
}

// Stores a new forwarding value and applies it, depending on which record p belongs to: the
// default affects later devices, "all" also sets the default and existing devices, and a device's
// own affects that device. Messages go out just when on and off change.
static int addrconf_fixup_forwarding(const struct ctl_table *table, s32 *p, s32 newf)
{
	auto *net = (struct net_namespace *)table->extra2;
	struct ipv6_devconf *dflt = addrconf_devconf_dflt(net), *all = devconf_all(net);
	s32 old;

	if (!rtnl_trylock())
		return addrconf_restart_syscall();
	old = *p;
	WRITE_ONCE(*p, newf);
	if (p == &dflt->forwarding) {
		if ((!newf) ^ (!old))
			inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING,
						     NETCONFA_IFINDEX_DEFAULT, dflt);
		rtnl_unlock();
		return 0;
	}
	if (p == &all->forwarding) {
		s32 old_dflt = dflt->forwarding;

		WRITE_ONCE(dflt->forwarding, newf);
		if ((!newf) ^ (!old_dflt))
			inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING,
						     NETCONFA_IFINDEX_DEFAULT, dflt);
		addrconf_forward_change(net, newf);
		if ((!newf) ^ (!old))
			inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
						     all);
	} else if ((!newf) ^ (!old)) {
		dev_forward_change((struct inet6_dev *)table->extra1);
	}
	rtnl_unlock();
	// A router does not use default routes learned from other routers. The purge runs after the
	// mutex is released.
	if (newf)
		rt6_purge_dflt_routers(net);
	return 1;
}

static int addrconf_sysctl_forward(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	s32 *valp = (s32 *)ctl->data;
	s32 val = *valp;
	loff_t pos = *ppos;
	struct ctl_table lctl = *ctl;
	int ret;

	// The text is parsed into a local copy, so the live setting changes just under the RTNL mutex,
	// in the function below.
	lctl.data = &val;
	ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
	if (write && !ret)
		ret = addrconf_fixup_forwarding(ctl, valp, val);
	// The write may be restarted and must then read its text from the start, so the position that
	// parsing moved is put back.
	if (ret)
		*ppos = pos;
	return ret;
}

static int addrconf_sysctl_mtu(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	auto *idev = (struct inet6_dev *)ctl->extra1;
	// A device's IPv6 MTU must lie between the protocol minimum and the device's own. The
	// namespace records have no device, so their upper end is open.
	int min_mtu = IPV6_MIN_MTU, max_mtu = idev ? (int)idev->dev->mtu : INT_MAX;
	struct ctl_table lctl = *ctl;

	// The bounds go into a local copy of the table entry, whose extra fields are otherwise the
	// record and the namespace. extra1 was read before being replaced.
	lctl.extra1 = &min_mtu;
	lctl.extra2 = &max_mtu;
	return proc_dointvec_minmax(&lctl, write, buffer, lenp, ppos);
}

static int addrconf_sysctl_proxy_ndp(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				     loff_t *ppos)
{
	s32 *valp = (s32 *)ctl->data;
	s32 old = *valp;
	loff_t pos = *ppos;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	if (write && *valp != old) {
		auto *net = (struct net_namespace *)ctl->extra2;
		if (!rtnl_trylock()) {
			*valp = old;
			*ppos = pos;
			return addrconf_restart_syscall();
		}
		struct ipv6_devconf *cnf = devconf_of(ctl, proxy_ndp);
		inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, devconf_ifindex(net, cnf), cnf);
		rtnl_unlock();
	}
	return ret;
}

// Disabling and enabling reuse the paths of a device going down and coming up, so addresses and
// routes are treated the same way.
static void dev_disable_change(struct inet6_dev *idev)
{
	struct dev_notifier_info info = {idev->dev, nullptr};

	// The record stays, and with it the settings through which IPv6 can be enabled again.
	if (idev->cnf.disable_ipv6)
		addrconf_ifdown(idev->dev, false);
	else if (idev->dev->flags & IFFLAG_UP)
		addrconf_notify(nullptr, NETDEV_UP, &info);
}

static int addrconf_disable_ipv6(const struct ctl_table *table, s32 *p, s32 newf)
{
	auto *net = (struct net_namespace *)table->extra2;
	struct ipv6_devconf *dflt = addrconf_devconf_dflt(net), *all = devconf_all(net);
	s32 old;

	// The default concerns devices added later, so nothing needs to be applied and no mutex is
	// needed.
	if (p == &dflt->disable_ipv6) {
		WRITE_ONCE(*p, newf);
		return 0;
	}
	if (!rtnl_trylock())
		return addrconf_restart_syscall();
	old = *p;
	WRITE_ONCE(*p, newf);
	if (p == &all->disable_ipv6) {
		struct net_device *dev;

		WRITE_ONCE(dflt->disable_ipv6, newf);
		list_for_each_entry(dev, &net->dev_list, ns_link) {
			struct inet6_dev *idev = __in6_dev_get(dev);
			if (!idev)
				continue;
			// Devices already in the wanted state are not taken down or brought up again.
			bool changed = (!idev->cnf.disable_ipv6) ^ (!newf);
			WRITE_ONCE(idev->cnf.disable_ipv6, newf);
			if (changed)
				dev_disable_change(idev);
		}
	} else if ((!newf) ^ (!old)) {
		dev_disable_change((struct inet6_dev *)table->extra1);
	}
	rtnl_unlock();
	return 0;
}

static int addrconf_sysctl_disable(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	s32 *valp = (s32 *)ctl->data;
	s32 val = *valp;
	loff_t pos = *ppos;
	struct ctl_table lctl = *ctl;
	int ret;

	lctl.data = &val;
	ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
	// A text that does not parse changes nothing and says so.
	if (write && !ret)
		ret = addrconf_disable_ipv6(ctl, valp, val);
	if (ret)
		*ppos = pos;
	return ret;
}

// The same three cases as for forwarding, but the setting is read where it is used, so storing it
// and telling the listeners is enough.
static int addrconf_fixup_linkdown(const struct ctl_table *table, s32 *p, s32 newf)
{
	auto *net = (struct net_namespace *)table->extra2;
	struct ipv6_devconf *dflt = addrconf_devconf_dflt(net), *all = devconf_all(net);
	s32 old;

	if (!rtnl_trylock())
		return addrconf_restart_syscall();
	old = *p;
	WRITE_ONCE(*p, newf);
	if (p == &dflt->ignore_routes_with_linkdown) {
		if ((!newf) ^ (!old))
			inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
						     NETCONFA_IFINDEX_DEFAULT, dflt);
		rtnl_unlock();
		return 0;
	}
	if (p == &all->ignore_routes_with_linkdown) {
		struct net_device *dev;

		WRITE_ONCE(dflt->ignore_routes_with_linkdown, newf);
		list_for_each_entry(dev, &net->dev_list, ns_link) {
			struct inet6_dev *idev = __in6_dev_get(dev);
			if (!idev)
				continue;
			// Listeners hear of the devices whose on or off state changed, not of each one
			// written.
			bool changed = (!idev->cnf.ignore_routes_with_linkdown) ^ (!newf);
			WRITE_ONCE(idev->cnf.ignore_routes_with_linkdown, newf);
			if (changed)
				inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
							     dev->ifindex, &idev->cnf);
		}
		if ((!newf) ^ (!old))
			inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
						     NETCONFA_IFINDEX_ALL, all);
	}
	rtnl_unlock();
	return 1;
}

static int addrconf_sysctl_ignore_routes_with_linkdown(const struct ctl_table *ctl, int write, void *buffer,
						       size_t *lenp, loff_t *ppos)
{
	s32 *valp = (s32 *)ctl->data;
	s32 val = *valp;
	loff_t pos = *ppos;
	struct ctl_table lctl = *ctl;
	int ret;

	lctl.data = &val;
	ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
	if (write && !ret)
		ret = addrconf_fixup_linkdown(ctl, valp, val);
	if (ret)
		*ppos = pos;
	return ret;
}

// Shows and sets the secret of the stable address mode, written as an IPv6 address. Setting it
// also switches the mode on, for the device or, through the default record, for the devices of the
// namespace.
static int addrconf_sysctl_stable_secret(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
					 loff_t *ppos)
{
	auto *net = (struct net_namespace *)ctl->extra2;
	auto *secret = (struct ipv6_stable_secret *)ctl->data;
	char str[46] = {};
	struct ctl_table lctl = *ctl;
	struct in6_addr addr;
	int err;

	lctl.data = str;
	// Leaves the last byte out, so the text stays terminated. The buffer holds the longest text
	// form of an IPv6 address.
	lctl.maxlen = (int)sizeof(str) - 1;
	// The namespace-wide record has no secret of its own to show or take.
	if (&devconf_all(net)->stable_secret == secret)
		return -EIO;
	if (!rtnl_trylock())
		return addrconf_restart_syscall();
	// Reading a secret that was not set is an error, rather than a row of zeros that looks like
	// one.
	if (!write && !secret->initialized) {
		err = -EIO;
		goto out;
	}
	if (!write) {
		const u8 *s = secret->secret.s6_addr;
		snprintf(str, sizeof(str), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", s[0],
			 s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
	}
	err = proc_dostring(&lctl, write, buffer, lenp, ppos);
	if (err || !write)
		goto out;
	{
		const char *end = nullptr;
		size_t n = strlen(str);
		// A shell's echo adds a newline, which the address parser would not accept.
		while (n && (str[n - 1] == '\n' || str[n - 1] == ' '))
			str[--n] = '\0';
		// The whole text must be one address; something left over after it is refused and the old
		// secret stays.
		if (!n || in6_pton(str, (int)n, addr.s6_addr, -1, &end) != 1 || end != str + n) {
			err = -EIO;
			goto out;
		}
	}
	secret->initialized = true;
	secret->secret = addr;
	// A default secret serves devices without their own, so existing devices are switched to the
	// mode that uses it. Their present addresses are not changed here.
	if (&addrconf_devconf_dflt(net)->stable_secret == secret) {
		struct net_device *dev;

		list_for_each_entry(dev, &net->dev_list, ns_link) {
			struct inet6_dev *idev = __in6_dev_get(dev);
			if (idev)
				WRITE_ONCE(idev->cnf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
		}
	} else {
		// The handler knows just the address of the field. From it the settings, and from those
		// the device record, are worked out; the "all" and default records were dealt with before.
		struct inet6_dev *idev = container_of(devconf_of(ctl, stable_secret), struct inet6_dev, cnf);
		WRITE_ONCE(idev->cnf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
	}
out:
	rtnl_unlock();
	return err;
}

static int addrconf_sysctl_addr_gen_mode(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
					 loff_t *ppos)
{
	auto *idev = (struct inet6_dev *)ctl->extra1;
	auto *net = (struct net_namespace *)ctl->extra2;
	u32 new_val;
	struct ctl_table lctl = *ctl;
	int ret;

	lctl.data = &new_val;
	lctl.maxlen = sizeof(new_val);
	if (!rtnl_trylock())
		return addrconf_restart_syscall();
	// Read after the mutex is taken, so a read shows the current value, and a write starts from
	// it.
	new_val = *(u32 *)ctl->data;
	ret = proc_douintvec(&lctl, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (new_val > IN6_ADDR_GEN_MODE_RANDOM) {
			ret = -EINVAL;
			goto out;
		}
		if (idev) {
			// The stable mode needs a secret. The test comes before the store, so a refused write
			// leaves the old mode.
			if (new_val == IN6_ADDR_GEN_MODE_STABLE_PRIVACY && !check_stable_privacy(idev, net)) {
				ret = -EINVAL;
				goto out;
			}
			if (idev->cnf.addr_gen_mode != new_val) {
				WRITE_ONCE(idev->cnf.addr_gen_mode, new_val);
				// The new mode takes effect at once: a link-local address is made by it. Existing
				// addresses stay.
				addrconf_init_auto_addrs(idev->dev);
			}
		} else if ((u32 *)ctl->data == &devconf_all(net)->addr_gen_mode) {
			struct net_device *dev;

			// Writing "all" also sets the default and each device that differs, and those get
			// addresses by the new mode.
			WRITE_ONCE(addrconf_devconf_dflt(net)->addr_gen_mode, new_val);
			list_for_each_entry(dev, &net->dev_list, ns_link) {
				struct inet6_dev *di = __in6_dev_get(dev);
				if (di && di->cnf.addr_gen_mode != new_val) {
					WRITE_ONCE(di->cnf.addr_gen_mode, new_val);
					addrconf_init_auto_addrs(di->dev);
				}
			}
		}
		WRITE_ONCE(*(u32 *)ctl->data, new_val);
	}
out:
	rtnl_unlock();
	return ret;
}

// Carries the policy setting over to routes that exist already. The mark is copied into a route
// when it is made, so changing the setting alone would not reach them.
static void addrconf_set_nopolicy(struct inet6_dev *idev, s32 val)
{
	struct inet6_ifaddr *ifa;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		spin_lock(&ifa->lock);
		if (ifa->rt) {
			struct fib6_nh *nh = ifa->rt->fib6_nh;
			ifa->rt->dst_nopolicy = val ? 1 : 0;
			// Copies already handed out carry the mark in their own flags.
			if (nh && nh->cpu_routes) {
				int cpu;
				for_each_possible_cpu(cpu) {
					struct rt6_info *copy = *per_cpu_ptr(nh->cpu_routes, cpu);
					if (!copy)
						continue;
					if (val)
						copy->dst.flags |= DST_SKIP_POLICY;
					else
						copy->dst.flags &= ~DST_SKIP_POLICY;
				}
			}
		}
		spin_unlock(&ifa->lock);
	}
	read_unlock_bh(&idev->lock);
}

static int addrconf_sysctl_disable_policy(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	s32 *valp = (s32 *)ctl->data;
	s32 val = *valp;
	struct ctl_table lctl = *ctl;
	int ret;

	loff_t pos = *ppos;

	lctl.data = &val;
	ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
	// Writing the present value changes nothing and does not need the mutex.
	if (write && !ret && val != *valp) {
		auto *net = (struct net_namespace *)ctl->extra2;
		if (!rtnl_trylock()) {
			*ppos = pos;
			return addrconf_restart_syscall();
		}
		WRITE_ONCE(*valp, val);
		// Through "all" the mark reaches the routes of existing devices, while their own settings
		// are not rewritten. The default record has no device, so for it just the value is stored.
		if (valp == &devconf_all(net)->disable_policy) {
			struct net_device *dev;
			list_for_each_entry(dev, &net->dev_list, ns_link) {
				struct inet6_dev *idev = __in6_dev_get(dev);
				if (idev)
					addrconf_set_nopolicy(idev, val);
			}
		} else if (ctl->extra1) {
			addrconf_set_nopolicy((struct inet6_dev *)ctl->extra1, val);
		}
		rtnl_unlock();
	}
	return ret;
}

// Settings tables keep pointers to their bounds, so these must live as long as the tables do.
static const int neg_one = -1, one = 1, u8_limit = 255, two = 2;
static const unsigned int uint_one = 1, uint_id16_max = 65535;
// The 8-bit handler reads its bounds as unsigned ints.
static const unsigned int uint_zero = 0;

// How a setting differs from a plain integer. Bounds and record pointers share the same two table
// fields, so an entry with bounds cannot use a handler that needs the record or the namespace.
struct addrconf_sysctl_kind {
	const char *procname;
	proc_handler_t *handler;
	umode_t mode;
	const void *min;
	const void *max;
};

// Entries not named here are plain integers.
static const struct addrconf_sysctl_kind addrconf_sysctl_kinds[] = {
	{"forwarding", addrconf_sysctl_forward, 0644, nullptr, nullptr},
	{"hop_limit", proc_dointvec_minmax, 0644, &one, &u8_limit},
	{"mtu", addrconf_sysctl_mtu, 0644, nullptr, nullptr},
	{"router_solicitations", proc_dointvec_minmax, 0644, &neg_one, nullptr},
	{"router_solicitation_interval", proc_dointvec_jiffies, 0644, nullptr, nullptr},
	{"router_solicitation_max_interval", proc_dointvec_jiffies, 0644, nullptr, nullptr},
	{"router_solicitation_delay", proc_dointvec_jiffies, 0644, nullptr, nullptr},
	{"mldv1_unsolicited_report_interval", proc_dointvec_ms_jiffies, 0644, nullptr, nullptr},
	{"mldv2_unsolicited_report_interval", proc_dointvec_ms_jiffies, 0644, nullptr, nullptr},
	{"ra_defrtr_metric", proc_douintvec_minmax, 0644, &uint_one, nullptr},
	{"proxy_ndp", addrconf_sysctl_proxy_ndp, 0644, nullptr, nullptr},
	{"mc_forwarding", proc_dointvec, 0444, nullptr, nullptr},
	{"disable_ipv6", addrconf_sysctl_disable, 0644, nullptr, nullptr},
	{"stable_secret", addrconf_sysctl_stable_secret, 0600, nullptr, nullptr},
	{"ignore_routes_with_linkdown", addrconf_sysctl_ignore_routes_with_linkdown, 0644, nullptr, nullptr},
	{"enhanced_dad", proc_douintvec, 0644, nullptr, nullptr},
	{"addr_gen_mode", addrconf_sysctl_addr_gen_mode, 0644, nullptr, nullptr},
	{"disable_policy", addrconf_sysctl_disable_policy, 0644, nullptr, nullptr},
	{"ndisc_tclass", proc_dointvec_minmax, 0644, &sysctl_vals[0], &u8_limit},
	{"ioam6_enabled", proc_dou8vec_minmax, 0644, &uint_zero, &uint_one},
	{"ioam6_id", proc_douintvec_minmax, 0644, &uint_zero, &uint_id16_max},
	{"ioam6_id_wide", proc_douintvec, 0644, nullptr, nullptr},
	{"ndisc_evict_nocarrier", proc_dou8vec_minmax, 0644, &uint_zero, &uint_one},
	{"accept_untracked_na", proc_dointvec_minmax, 0644, &sysctl_vals[0], &two},
};

// Builds and registers the settings directory for one record, either a device's or one of the
// namespace's two. Each directory needs its own table because the entries point into the record.
// The record's header pointer stays null while there is no directory.
static int __addrconf_sysctl_register(struct net_namespace *net, const char *dev_name, struct inet6_dev *idev,
				      struct ipv6_devconf *p)
{
	char path[31];

	// Before the namespaces' sysctl trees exist there is nowhere to put the directory.
	if (!net->sysctl_set.is_seen)
		return 0;
	// The extra zeroed entry marks the end of the table.
	auto *table = (struct ctl_table *)kcalloc(IPV6_DEVCONF_SETTINGS + 1, sizeof(struct ctl_table), GFP_KERNEL);
	if (!table)
		return -ENOBUFS;
	for (int i = 0; i < IPV6_DEVCONF_SETTINGS; i++) {
		const struct ipv6_devconf_setting *s = &ipv6_devconf_settings[i];
		struct ctl_table *t = &table[i];

		t->procname = s->procname;
		// The offset list is shared by all records; just the base address p differs.
		t->data = (u8 *)p + s->offset;
		t->maxlen = s->size;
		t->mode = 0644;
		t->proc_handler = proc_dointvec;
		const struct addrconf_sysctl_kind *kind = nullptr;
		for (const auto &k : addrconf_sysctl_kinds)
			if (!strcmp(k.procname, s->procname))
				kind = &k;
		if (kind) {
			t->proc_handler = kind->handler;
			t->mode = kind->mode;
		}
		// Entries with bounds carry them in the extra fields. The others carry the device record,
		// null for the namespace's own, and the namespace, which the handlers above read back.
		if (kind && (kind->min || kind->max)) {
			t->extra1 = (void *)kind->min;
			t->extra2 = (void *)kind->max;
		} else {
			t->extra1 = idev;
			t->extra2 = net;
		}
	}
	// The path buffer holds the fixed part, 14 characters, and a device name of up to 15 with the
	// terminator.
	snprintf(path, sizeof(path), "net/ipv6/conf/%s", dev_name);
	p->sysctl_header = register_net_sysctl_sz(net, path, table, IPV6_DEVCONF_SETTINGS);
	if (!p->sysctl_header) {
		kfree(table);
		return -ENOBUFS;
	}
	int ifindex = idev ? idev->dev->ifindex
			   : (p == devconf_all(net) ? NETCONFA_IFINDEX_ALL : NETCONFA_IFINDEX_DEFAULT);
	inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
	return 0;
}

// Removes the directory, if there is one, and announces that the record is gone. The message goes
// out even without a directory.
static void __addrconf_sysctl_unregister(struct net_namespace *net, struct ipv6_devconf *p, int ifindex)
{
	struct ctl_table_header *hdr = p->sysctl_header;

	if (hdr) {
		// The table is reached through the header, which may be gone after the unregistration, so
		// it is fetched first. It is freed last, when no handler can use it any more.
		struct ctl_table *table = hdr->ctl_table_arg;
		p->sysctl_header = nullptr;
		unregister_net_sysctl_table(hdr);
		kfree(table);
	}
	inet6_netconf_notify_devconf(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

int addrconf_sysctl_register(struct inet6_dev *idev)
{
	const char *name = idev->dev->name;
	int err;

	// Those names belong to the namespace's own records.
	if (!strcmp(name, "default") || !strcmp(name, "all"))
		return -EINVAL;
	if (!dev_net(idev->dev)->sysctl_set.is_seen)
		return 0;
	// The neighbour settings come first and are taken back if the second registration fails, so a
	// device has both directories or neither.
	err = neigh_sysctl_register(idev->dev, idev->nd_parms, ndisc_ifinfo_sysctl_change);
	if (err)
		return err;
	err = __addrconf_sysctl_register(dev_net(idev->dev), name, idev, &idev->cnf);
	if (err)
		neigh_sysctl_unregister(idev->nd_parms);
	return err;
}

void addrconf_sysctl_unregister(struct inet6_dev *idev)
{
	// Without a directory of its own the neighbour one was not registered either, so there is
	// nothing to undo.
	if (!idev->cnf.sysctl_header)
		return;
	__addrconf_sysctl_unregister(dev_net(idev->dev), &idev->cnf, idev->dev->ifindex);
	neigh_sysctl_unregister(idev->nd_parms);
}

/* ---- Handler registration ---- */

static const struct rtnl_handler_desc addrconf_rtnl_handlers[] = {
	{nullptr, AF_INET6, RTM_LINK_GET, nullptr, inet6_dump_ifinfo, RTNL_DOIT_UNLOCKED},
	{nullptr, AF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, 0},
	{nullptr, AF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, 0},
	{nullptr, AF_INET6, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr, RTNL_DOIT_UNLOCKED},
	{nullptr, AF_INET6, RTM_MULTICAST_GET, nullptr, inet6_dump_ifmcaddr, RTNL_DOIT_UNLOCKED},
	{nullptr, AF_INET6, RTM_ANYCAST_GET, nullptr, inet6_dump_ifacaddr, RTNL_DOIT_UNLOCKED},
	{nullptr, AF_INET6, RTM_GETNETCONF, inet6_netconf_get_devconf, inet6_netconf_dump_devconf,
	 RTNL_DOIT_UNLOCKED},
};

/* ---- Namespace set-up and start-up ---- */

static void devconf_compiled(struct ipv6_devconf *all, struct ipv6_devconf *dflt)
{
	memset(all, 0, sizeof(*all));
	memset(dflt, 0, sizeof(*dflt));
	// Fills both records from the same list that describes the settings files. An entry without a
	// size has no built-in value; the others are one byte or four.
	for (const struct ipv6_devconf_setting &s : ipv6_devconf_settings) {
		if (!s.size)
			continue;
		if (s.size == 1) {
			*((u8 *)all + s.offset) = (u8)s.all;
			*((u8 *)dflt + s.offset) = (u8)s.dflt;
		} else {
			memcpy((u8 *)all + s.offset, &s.all, 4);
			memcpy((u8 *)dflt + s.offset, &s.dflt, 4);
		}
	}
}

// Sets up one namespace: lock, lifetime work, hash, and the two settings records with their
// directories. A failure releases what was made so far, since the exit function is not run for a
// namespace whose set-up failed.
static int addrconf_init_net(struct net_namespace *net)
{
	struct addrconf_net *an = acn(net);

	spin_lock_init(&an->addrconf_hash_lock);
	an->idgen_retries = 3;
	an->idgen_delay = 1 * HZ;
	an->net = net;
	INIT_DELAYED_WORK(&an->addr_chk_work, addrconf_verify_work);
	// Lifetimes need no wake-up of an idle processor of their own.
	timer_setup(&an->addr_chk_work.timer, delayed_work_timer_fn, TIMER_DEFERRABLE);
	an->inet6_addr_lst = (struct hlist_head *)kcalloc(IPV6_ADDR_HASH_SIZE, sizeof(struct hlist_head), GFP_KERNEL);
	if (!an->inet6_addr_lst)
		return -ENOMEM;
	an->devconf_all = (struct ipv6_devconf *)kzalloc(sizeof(struct ipv6_devconf), GFP_KERNEL);
	an->devconf_dflt = (struct ipv6_devconf *)kzalloc(sizeof(struct ipv6_devconf), GFP_KERNEL);
	if (!an->devconf_all || !an->devconf_dflt) {
		// One of the two may have been allocated; freeing a null pointer does nothing.
		kfree(an->devconf_all);
		kfree(an->devconf_dflt);
		kfree(an->inet6_addr_lst);
		return -ENOMEM;
	}
	devconf_compiled(an->devconf_all, an->devconf_dflt);
	if (net != &init_net) {
		struct addrconf_net *from = nullptr;
		// Mode 1 copies the first namespace's settings and mode 3 those of the creating process's
		// namespace. In other modes the built-in values stay.
		int mode = READ_ONCE(sysctl_devconf_inherit_init_net);
		if (mode == 1)
			from = acn(&init_net);
		else if (mode == 3 && current->nsproxy && current->nsproxy->net_ns != net)
			from = acn(current->nsproxy->net_ns);
		if (from) {
			*an->devconf_all = *from->devconf_all;
			*an->devconf_dflt = *from->devconf_dflt;
		}
		// A secret is not inherited: two namespaces with the same one would produce the same
		// addresses for the same prefix and hardware address.
		an->devconf_all->stable_secret.initialized = false;
		an->devconf_dflt->stable_secret.initialized = false;
	}
	// After a copy these would point to the other namespace's directories, and removing this
	// namespace would unregister those.
	an->devconf_all->sysctl_header = nullptr;
	an->devconf_dflt->sysctl_header = nullptr;
	net->ipv6.devconf_all = an->devconf_all;
	atomic_set(&an->dev_addr_genid, 0);
	if (__addrconf_sysctl_register(net, "all", nullptr, an->devconf_all) < 0)
		goto err_reg_all;
	if (__addrconf_sysctl_register(net, "default", nullptr, an->devconf_dflt) < 0)
		goto err_reg_dflt;
	return 0;

err_reg_dflt:
	__addrconf_sysctl_unregister(net, an->devconf_all, NETCONFA_IFINDEX_ALL);
err_reg_all:
	net->ipv6.devconf_all = nullptr;
	kfree(an->devconf_dflt);
	kfree(an->devconf_all);
	kfree(an->inet6_addr_lst);
	return -ENOMEM;
}

// By this time the namespace's devices must be gone, or addresses would still be in the hash; the
// warning below shows if that is not so.
static void addrconf_exit_net(struct net_namespace *net)
{
	struct addrconf_net *an = acn(net);

	__addrconf_sysctl_unregister(net, an->devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
	__addrconf_sysctl_unregister(net, an->devconf_all, NETCONFA_IFINDEX_ALL);
	net->ipv6.devconf_all = nullptr;
	kfree(an->devconf_dflt);
	kfree(an->devconf_all);
	// The work walks the hash, so it has to be finished and unable to start again before the hash
	// is freed.
	cancel_delayed_work_sync(&an->addr_chk_work);
	for (int i = 0; i < IPV6_ADDR_HASH_SIZE; i++)
		WARN_ONCE(!hlist_empty(&an->inet6_addr_lst[i]), "IPv6 address hash not empty at namespace exit");
	kfree(an->inet6_addr_lst);
}

static struct pernet_operations addrconf_ops = {
	.init = addrconf_init_net,
	.exit = addrconf_exit_net,
	.id = &addrconf_net_id,
	.size = sizeof(struct addrconf_net),
};

// Start-up order follows dependence: labels and per-namespace state first, then the work queue
// that addresses need, then the black-hole record, and the device notifier last, since its events
// use all of these. A failure undoes the finished steps in reverse.
int addrconf_init(void)
{
	struct inet6_dev *bdev;
	int err;

	err = ipv6_addr_label_init();
	if (err < 0) {
		pr_crit("%s: cannot initialize default policy table: %d\n", __func__, err);
		return err;
	}
	err = register_pernet_subsys(&addrconf_ops);
	if (err < 0)
		goto out_addrlabel;
	// Ordered, so detection and lifetime works run one at a time. They take the RTNL mutex and
	// could not run side by side anyway.
	addrconf_wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "ipv6_addrconf");
	if (!addrconf_wq) {
		err = -ENOMEM;
		goto out_nowq;
	}
	ndisc_table_start();
	rtnl_lock();
	// The black-hole device is in no namespace and sends no events, so its record is made by hand.
	bdev = blackhole_netdev && !__in6_dev_get(blackhole_netdev) ? ipv6_add_dev(blackhole_netdev) : nullptr;
	rtnl_unlock();
	if (IS_ERR(bdev)) {
		err = (int)PTR_ERR(bdev);
		goto errlo;
	}
	ipv6_special_routes_setup();
	// Registering replays the events of devices that exist already, so loopback and others present
	// by now get their records here.
	err = register_netdevice_notifier(&ipv6_dev_notf);
	if (err)
		goto errlo;
	// The first run of the lifetime check for this namespace; from then on it plans its own next
	// run.
	addrconf_verify(&init_net);
	rtnl_af_register(&inet6_ops);
	err = __rtnl_register_many(addrconf_rtnl_handlers, (int)ARRAY_SIZE(addrconf_rtnl_handlers));
	if (err < 0)
		goto errout_af;
	err = ipv6_addr_label_rtnl_register();
	if (err < 0)
		goto errout;
	return 0;

errout:
	__rtnl_unregister_many(addrconf_rtnl_handlers, (int)ARRAY_SIZE(addrconf_rtnl_handlers));
errout_af:
	rtnl_af_unregister(&inet6_ops);
	ipv6_addr_label_rtnl_unregister();
	unregister_netdevice_notifier(&ipv6_dev_notf);
errlo:
	destroy_workqueue(addrconf_wq);
	addrconf_wq = nullptr;
out_nowq:
	unregister_pernet_subsys(&addrconf_ops);
out_addrlabel:
	ipv6_addr_label_cleanup();
	return err;
}

// Undoes addrconf_init. First the sources of new work are cut off, the device events and the
// netlink handlers, then the devices' records go, and last the works and the state they use.
void addrconf_cleanup(void)
{
	struct net_device *dev;

	unregister_netdevice_notifier(&ipv6_dev_notf);
	ipv6_addr_label_rtnl_unregister();
	__rtnl_unregister_many(addrconf_rtnl_handlers, (int)ARRAY_SIZE(addrconf_rtnl_handlers));
	rtnl_af_unregister(&inet6_ops);
	rtnl_lock();
	list_for_each_entry(dev, &init_net.dev_list, ns_link) {
		if (__in6_dev_get(dev))
			addrconf_ifdown(dev, true);
	}
	// If loopback was on the list, its record is already gone and this does nothing.
	if (init_net.loopback && __in6_dev_get(init_net.loopback))
		addrconf_ifdown(init_net.loopback, true);
	rtnl_unlock();
	// The lifetime work puts itself back on the queue, so it is cancelled for good before the
	// queue is flushed.
	cancel_delayed_work_sync(&acn(&init_net)->addr_chk_work);
	// Detection works still queued hold references on addresses; they are run to their end before
	// the queue disappears.
	flush_workqueue(addrconf_wq);
	destroy_workqueue(addrconf_wq);
	addrconf_wq = nullptr;
	unregister_pernet_subsys(&addrconf_ops);
	ipv6_addr_label_cleanup();
}
