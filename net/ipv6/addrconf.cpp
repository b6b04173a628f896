// IPv6 address configuration: the namespace's address table with its
// lookups and ioctls, the device records that follow device events, the
// interface identifiers and stateless autoconfiguration, the routes and
// groups that follow addresses, and source address selection.
//
// Duplicate address detection takes only its "not needed" path here: an
// address that would need probing completes at once when DAD runs.
#define pr_fmt(fmt) "IPv6: " fmt
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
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
#include <zelvo/uaccess.h>
#include <zelvo/workqueue.h>
#include <zelvo/inet.h>
#include <uapi/if.h>
#include <uapi/rtnetlink.h>
#include <uapi/socket_numbers.h>

struct workqueue_struct *addrconf_wq;

/* ---- Per-namespace state ---- */

struct addrconf_net {
	struct hlist_head *inet6_addr_lst;
	spinlock_t addrconf_hash_lock;
	struct ipv6_devconf *devconf_all;
	struct ipv6_devconf *devconf_dflt;
	atomic_t dev_addr_genid;
	// Retries and delay of stable-privacy identifiers ("idgen_retries", "idgen_delay").
	int idgen_retries;
	int idgen_delay;
};

static unsigned int addrconf_net_id;

// Null before the address code has started: no address is this host's yet.
static struct addrconf_net *acn(const struct net_namespace *net)
{
	if (!addrconf_net_id)
		return nullptr;
	return (struct addrconf_net *)net_generic_ptr(net, addrconf_net_id);
}

struct ipv6_devconf *addrconf_devconf_dflt(const struct net_namespace *net) { return acn(net)->devconf_dflt; }

static struct ipv6_devconf *devconf_all(const struct net_namespace *net) { return acn(net)->devconf_all; }

// The namespace of a device: the black-hole device belongs to none and
// counts as the first namespace's.
static struct net_namespace *idev_net(const struct inet6_dev *idev)
{
	struct net_namespace *net = dev_net(idev->dev);

	return net ? net : &init_net;
}

int ipv6_addr_scope(const struct in6_addr *addr) { return __ipv6_addr_type(addr) & IPV6_ADDR_SCOPE_MASK; }

static inline bool addr_is_zero(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

static unsigned long lifetime_to_jiffies(u32 secs)
{
	if (secs > 0x7fffffffU / HZ)
		secs = 0x7fffffffU / HZ;
	return (unsigned long)secs * HZ;
}

/* ---- The address hash ---- */

u32 inet6_addr_hash(const struct net_namespace *net, const struct in6_addr *addr)
{
	u32 x = addr->s6_addr32[0] ^ addr->s6_addr32[1] ^ addr->s6_addr32[2] ^ addr->s6_addr32[3] ^ net->hash_salt;

	return (x * 0x61C88647U) >> (32 - IPV6_ADDR_HASH_BITS);
}

struct hlist_head *inet6_addr_bucket(const struct net_namespace *net, u32 hash)
{
	return &acn(net)->inet6_addr_lst[hash];
}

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
	if ((addr_type & IPV6_ADDR_MULTICAST) && !(cfg->ifa_flags & IFA_F_MCAUTOJOIN)) {
		nl_set_err_msg(extack, "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag");
		return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);
	}
	if ((addr_type & IPV6_ADDR_LOOPBACK) && !(idev->dev->flags & IFFLAG_LOOPBACK) &&
	    !netif_is_l3_master(idev->dev)) {
		nl_set_err_msg(extack, "ipv6: Cannot assign loopback address on this device");
		return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);
	}
	if (idev->dead) {
		nl_set_err_msg(extack, "ipv6: device is going away");
		return (struct inet6_ifaddr *)ERR_PTR(-ENODEV);
	}
	if (idev->cnf.disable_ipv6) {
		nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
		return (struct inet6_ifaddr *)ERR_PTR(-EACCES);
	}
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
	if (!(cfg->ifa_flags & IFA_F_NODAD))
		ifa->flags |= IFA_F_TENTATIVE;
	ifa->valid_lft = cfg->valid_lft;
	ifa->prefered_lft = cfg->preferred_lft;
	ifa->cstamp = ifa->tstamp = jiffies;
	ifa->tokenized = false;
	ifa->rt = f6i;
	ifa->idev = idev;
	in6_dev_hold(idev);
	refcount_set(&ifa->refcnt, 1);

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
		list_add(&ifa->tmp_list, &idev->tempaddr_list);
		in6_ifa_hold(ifa);
	}
	write_unlock_bh(&idev->lock);
	rcu_read_unlock();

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
	if (cancel_delayed_work(&ifp->dad_work))
		in6_ifa_put(ifp);
}

static void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay)
{
	in6_ifa_hold(ifp);
	if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
		in6_ifa_put(ifp);
}

static void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt, bool del_peer);

void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_namespace *net = dev_net(idev->dev);
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
	unsigned long expires = 0;
	int state;

	ASSERT_RTNL();
	spin_lock_bh(&ifp->lock);
	state = ifp->state;
	ifp->state = INET6_IFADDR_STATE_DEAD;
	spin_unlock_bh(&ifp->lock);
	if (state == INET6_IFADDR_STATE_DEAD)
		goto out;

	spin_lock_bh(&acn(net)->addrconf_hash_lock);
	hlist_del_init_rcu(&ifp->addr_lst);
	spin_unlock_bh(&acn(net)->addrconf_hash_lock);

	write_lock_bh(&idev->lock);
	if (ifp->flags & IFA_F_TEMPORARY) {
		list_del(&ifp->tmp_list);
		INIT_LIST_HEAD(&ifp->tmp_list);
		if (ifp->ifpub) {
			in6_ifa_put(ifp->ifpub);
			ifp->ifpub = nullptr;
		}
		in6_ifa_put(ifp);
	}
	if ((ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE))
		action = check_cleanup_prefix_route(ifp, &expires);
	list_del_rcu(&ifp->if_list);
	in6_ifa_put(ifp);
	write_unlock_bh(&idev->lock);

	addrconf_dad_cancel(ifp);
	ipv6_ifa_notify(RTM_DELADDR, ifp);
	inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
	if (action != CLEANUP_PREFIX_RT_NOP)
		cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL, false);
	rt6_prefsrc_forget(ifp);
out:
	in6_ifa_put(ifp);
}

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
	const struct net_device *l3mdev = l3_master_of(dev);
	struct inet6_ifaddr *ifp;

	if (!acn(net))
		return nullptr;
	if (skip_dev_check)
		dev = nullptr;
	hlist_for_each_entry_rcu(ifp, &acn(net)->inet6_addr_lst[hash], addr_lst) {
		struct net_device *ndev = ifp->idev->dev;

		if (l3_master_of(ndev) != l3mdev)
			continue;
		u32 flags = READ_ONCE(ifp->flags);
		// An optimistic address may be used while it is still tentative.
		if (flags & IFA_F_OPTIMISTIC)
			flags &= ~IFA_F_TENTATIVE;
		if (ipv6_addr_same(&ifp->addr, addr) && !(flags & banned_flags) &&
		    (!dev || ndev == dev || !(ifp->scope & (IFA_LINK | IFA_HOST) || strict)))
			return ndev;
	}
	return nullptr;
}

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
	return ipv6_chk_addr_and_flags(net, addr, dev, !dev, strict, IFA_F_TENTATIVE);
}

struct net_device *ipv6_dev_find(struct net_namespace *net, const struct in6_addr *addr, struct net_device *dev)
{
	return __ipv6_chk_addr_and_flags(net, addr, dev, !dev, 1, IFA_F_TENTATIVE);
}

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
			if (refcount_inc_not_zero(&ifp->refcnt)) {
				result = ifp;
				break;
			}
		}
	}
	rcu_read_unlock();
	return result;
}

int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
	int err = -EADDRNOTAVAIL;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		struct inet6_ifaddr *ifp;

		read_lock_bh(&idev->lock);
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
	u32 tb = l3mdev_fib_table_rcu(dev);

	return tb ? tb : default_table;
}

void addrconf_prefix_route(const struct in6_addr *pfx, int plen, u32 metric, struct net_device *dev,
			   unsigned long expires, u32 flags, gfp_t gfp_flags)
{
	struct fib6_route_request cfg = {};

	cfg.table = addrconf_rt_table(dev, RT_TABLE_MAIN);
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
			if (!refcount_inc_not_zero(&rt->refcnt))
				continue;
			break;
		}
	}
	rcu_read_unlock();
	return rt;
}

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
	if (lft > 0x7fffffffU / HZ)
		lft = 0x7fffffffU / HZ;
	return (unsigned long)lft * HZ;
}

enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires)
{
	struct inet6_ifaddr *ifa;
	struct inet6_dev *idev = ifp->idev;
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;

	*expires = jiffies;
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ifa == ifp)
			continue;
		if (ifa->prefix_len != ifp->prefix_len || !ipv6_addr_prefix_match(&ifp->addr, &ifa->addr, ifp->prefix_len))
			continue;
		if (ifa->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE))
			return CLEANUP_PREFIX_RT_NOP;
		spin_lock(&ifa->lock);
		// An infinite lifetime keeps the shared route as a permanent address does.
		if (ifa->valid_lft == INFINITY_LIFE_TIME) {
			spin_unlock(&ifa->lock);
			return CLEANUP_PREFIX_RT_NOP;
		}
		action = CLEANUP_PREFIX_RT_EXPIRE;
		unsigned long lifetime = valid_to_jiffies(ifa->valid_lft);
		if (time_before(*expires, ifa->tstamp + lifetime))
			*expires = ifa->tstamp + lifetime;
		spin_unlock(&ifa->lock);
	}
	return action;
}

static void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt, bool del_peer)
{
	struct fib6_info *f6i = addrconf_get_prefix_route(del_peer ? &ifp->peer_addr : &ifp->addr,
							  ifp->prefix_len, ifp->idev->dev, 0, RTF_DEFAULT, true);
	if (!f6i)
		return;
	if (del_rt) {
		ip6_del_rt(dev_net(ifp->idev->dev), f6i, false);
	} else {
		if (!(f6i->flags & RTF_EXPIRES)) {
			f6i->expires = expires;
			f6i->flags |= RTF_EXPIRES;
		}
		fib6_info_release(f6i);
	}
}

static void addrconf_join_anycast(struct inet6_ifaddr *ifp);
static void addrconf_leave_anycast(struct inet6_ifaddr *ifp);

void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_NOARP))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
}

void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (idev->dev->flags & (IFFLAG_LOOPBACK | IFFLAG_NOARP))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_dec(idev->dev, &maddr);
}

// Subnet-router anycast addresses are kept as one more group user per
// address until the anycast holders exist.
static bool anycast_addr_of(const struct inet6_ifaddr *ifp, struct in6_addr *addr)
{
	if (ifp->prefix_len >= 127)
		return false;
	*addr = {};
	for (unsigned int i = 0; i < 16; i++) {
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
		ipv6_dev_mc_inc(ifp->idev->dev, &addr);
}

static void addrconf_leave_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;

	if (anycast_addr_of(ifp, &addr))
		ipv6_dev_mc_dec(ifp->idev->dev, &addr);
}

static bool fib6_in_tree(const struct fib6_info *f6i) { return READ_ONCE(f6i->node) != nullptr; }

static void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	struct net_namespace *net = dev_net(ifp->idev->dev);

	if (event)
		ASSERT_RTNL();
	switch (event) {
	case RTM_NEWADDR:
		if (ifp->rt && !fib6_in_tree(ifp->rt)) {
			ip6_ins_rt(net, ifp->rt);
		} else if (!ifp->rt && (ifp->idev->dev->flags & IFFLAG_UP)) {
			pr_warn("BUG: Address %pI6c on device %s is missing its host route.\n", &ifp->addr,
				ifp->idev->dev->name);
		}
		if (ifp->idev->cnf.forwarding)
			addrconf_join_anycast(ifp);
		if (!addr_is_zero(&ifp->peer_addr))
			addrconf_prefix_route(&ifp->peer_addr, 128, ifp->rt_priority, ifp->idev->dev, 0, 0, GFP_ATOMIC);
		break;
	case RTM_DELADDR:
		if (ifp->idev->cnf.forwarding)
			addrconf_leave_anycast(ifp);
		addrconf_leave_solict(ifp->idev, &ifp->addr);
		if (!addr_is_zero(&ifp->peer_addr)) {
			struct fib6_info *rt = addrconf_get_prefix_route(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0, false);
			if (rt)
				ip6_del_rt(net, rt, false);
		}
		if (ifp->rt) {
			struct fib6_info *rt = ifp->rt;
			ifp->rt = nullptr;
			if (fib6_in_tree(rt)) {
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
	atomic_inc(&acn(net)->dev_addr_genid);
}

void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	if (likely(ifp->idev->dead == 0))
		__ipv6_ifa_notify(event, ifp);
}

/* ---- Duplicate address detection (its no-probe path) ---- */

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

static void addrconf_dad_completed(struct inet6_ifaddr *ifp, bool bump_id)
{
	addrconf_dad_cancel(ifp);
	ipv6_ifa_notify(RTM_NEWADDR, ifp);
	if (bump_id)
		fib6_flush_trees(dev_net(ifp->idev->dev));
}

static void addrconf_dad_begin(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;

	addrconf_join_solict(idev->dev, &ifp->addr);
	read_lock_bh(&idev->lock);
	spin_lock(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_DEAD) {
		spin_unlock(&ifp->lock);
		read_unlock_bh(&idev->lock);
		return;
	}
	bool bump_id = ifp->flags & IFA_F_TENTATIVE;
	ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
	ifp->state = INET6_IFADDR_STATE_POSTDAD;
	spin_unlock(&ifp->lock);
	read_unlock_bh(&idev->lock);
	addrconf_dad_completed(ifp, bump_id);
}

static void addrconf_dad_work(struct work_struct *w)
{
	struct inet6_ifaddr *ifp = container_of(to_delayed_work(w), struct inet6_ifaddr, dad_work);

	rtnl_lock();
	spin_lock_bh(&ifp->lock);
	bool begin = ifp->state == INET6_IFADDR_STATE_PREDAD;
	if (begin)
		ifp->state = INET6_IFADDR_STATE_DAD;
	spin_unlock_bh(&ifp->lock);
	if (begin)
		addrconf_dad_begin(ifp);
	rtnl_unlock();
	in6_ifa_put(ifp);
}

static void addrconf_dad_run(struct inet6_dev *idev, bool restart)
{
	struct inet6_ifaddr *ifp;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		spin_lock(&ifp->lock);
		if (restart || ((ifp->flags & IFA_F_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD)) {
			if (restart)
				ifp->state = INET6_IFADDR_STATE_PREDAD;
			spin_unlock(&ifp->lock);
			addrconf_mod_dad_work(ifp, 0);
			continue;
		}
		spin_unlock(&ifp->lock);
	}
	read_unlock_bh(&idev->lock);
}

// Lifetimes are not checked yet: addresses keep what they were given.
void addrconf_verify(struct net_namespace *) {}

static void manage_tempaddrs(struct inet6_dev *, struct inet6_ifaddr *, u32, u32, bool, unsigned long) {}

/* ---- Address ioctls and their operations ---- */

static u32 clamp_lft(u32 lft, unsigned long *timeout)
{
	*timeout = lifetime_to_jiffies(lft) / HZ;
	return (u32)*timeout;
}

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
	if (!cfg->valid_lft || cfg->preferred_lft > cfg->valid_lft) {
		nl_set_err_msg(extack, "ipv6: address lifetime invalid");
		return -EINVAL;
	}
	if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) && cfg->plen != 64) {
		nl_set_err_msg(extack, "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64");
		return -EINVAL;
	}
	dev = __dev_get_by_index(net, ifindex);
	if (!dev)
		return -ENODEV;
	idev = addrconf_add_dev(dev);
	if (IS_ERR(idev)) {
		nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
		return (int)PTR_ERR(idev);
	}
	// Multicast addresses are joined through the automatic-join socket, which
	// arrives with the address messages; until then the device joins directly.
	if (cfg->ifa_flags & IFA_F_MCAUTOJOIN) {
		int ret = ipv6_dev_mc_inc(dev, cfg->pfx);
		if (ret < 0) {
			nl_set_err_msg(extack, "ipv6: Multicast auto join failed");
			return ret;
		}
	}

	cfg->scope = (u16)ipv6_addr_scope(cfg->pfx);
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
		if (!(ifp->flags & (IFA_F_OPTIMISTIC | IFA_F_NODAD)))
			ipv6_ifa_notify(0, ifp);
		addrconf_dad_start(ifp);
		if (cfg->ifa_flags & IFA_F_MANAGETEMPADDR)
			manage_tempaddrs(idev, ifp, cfg->valid_lft, cfg->preferred_lft, true, jiffies);
		in6_ifa_put(ifp);
		addrconf_verify(net);
		return 0;
	}
	if (cfg->ifa_flags & IFA_F_MCAUTOJOIN)
		ipv6_dev_mc_dec(dev, cfg->pfx);
	return (int)PTR_ERR(ifp);
}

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
			in6_ifa_hold(ifp);
			read_unlock_bh(&idev->lock);
			ipv6_del_addr(ifp);
			addrconf_verify(net);
			if (ipv6_addr_is_multicast(pfx))
				ipv6_dev_mc_dec(dev, pfx);
			return 0;
		}
	}
	read_unlock_bh(&idev->lock);
	nl_set_err_msg(extack, "ipv6: address not found");
	return -EADDRNOTAVAIL;
}

static bool addrconf_may_admin(struct net_namespace *net) { return ns_capable(net->owner_user_ns, CAP_NET_ADMIN); }

int addrconf_add_ifaddr(struct net_namespace *net, void __user *arg)
{
	struct ifa6_config cfg = {};
	struct in6_ifreq ireq;
	int err;

	if (!addrconf_may_admin(net))
		return -EPERM;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	cfg.pfx = &ireq.ifr6_addr;
	cfg.plen = ireq.ifr6_prefixlen;
	cfg.ifa_flags = IFA_F_PERMANENT;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.valid_lft = INFINITY_LIFE_TIME;
	rtnl_lock();
	err = inet6_addr_add(net, ireq.ifr6_ifindex, &cfg, nullptr);
	rtnl_unlock();
	return err;
}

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

static int addrconf_set_sit_dstaddr(struct net_namespace *net, struct net_device *dev, struct in6_ifreq *ireq)
{
	struct ip_tunnel_parm p = {};

	if (!(ipv6_addr_type(&ireq->ifr6_addr) & IPV6_ADDR_COMPATv4))
		return -EADDRNOTAVAIL;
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

int ipv6_generate_eui64(u8 *eui, struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
		return addrconf_ifid_eui48(eui, dev);
	case ARPHRD_ARCNET:
		if (dev->addr_len != 1)
			return -1;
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
		memcpy(eui, dev->dev_addr + 12, 8);
		eui[0] |= 2;
		return 0;
	case ARPHRD_SIT:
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
		memcpy(eui, dev->perm_addr, 3);
		memcpy(eui + 5, dev->perm_addr + 3, 3);
		eui[3] = 0xFF;
		eui[4] = 0xFE;
		eui[0] ^= 2;
		return 0;
	case ARPHRD_6LOWPAN:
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
	if ((address->s6_addr32[2] | address->s6_addr32[3]) == 0)
		return true;
	if (address->s6_addr32[2] == htonl(0x02005eff) && (address->s6_addr32[3] & htonl(0xfe000000)) == htonl(0xfe000000))
		return true;
	if (address->s6_addr32[2] == htonl(0xfdffffff) && (address->s6_addr32[3] & htonl(0xffffff80)) == htonl(0xffffff80))
		return true;
	return false;
}

static DEFINE_SPINLOCK(stable_lock);
static struct ipv6_stable_block stable_data;
static u32 stable_digest[SHA1_DIGEST_WORDS];
static u32 stable_workspace[SHA1_WORKSPACE_WORDS];

int ipv6_generate_stable_address(struct in6_addr *address, u8 dad_count, const struct inet6_dev *idev)
{
	const struct ipv6_stable_secret *secret;
	struct in6_addr temp;
	struct net_namespace *net = idev_net(idev);
	struct addrconf_net *an = acn(net);

	if (idev->cnf.stable_secret.initialized)
		secret = &idev->cnf.stable_secret;
	else if (an->devconf_dflt->stable_secret.initialized)
		secret = &an->devconf_dflt->stable_secret;
	else
		return -1;

retry:
	spin_lock_bh(&stable_lock);
	memset(&stable_data, 0, sizeof(stable_data));
	memset(stable_workspace, 0, sizeof(stable_workspace));
	memcpy(stable_data.secret, &secret->secret, 16);
	memcpy(stable_data.prefix, address, 8);
	memcpy(stable_data.hwaddr, idev->dev->perm_addr, idev->dev->addr_len < 32 ? idev->dev->addr_len : 32);
	stable_data.dad_count = dad_count;
	sha1_init(stable_digest);
	sha1_transform(stable_digest, (const u8 *)&stable_data, stable_workspace);
	temp = *address;
	temp.s6_addr32[2] = htonl(stable_digest[0]);
	temp.s6_addr32[3] = htonl(stable_digest[1]);
	spin_unlock_bh(&stable_lock);

	if (ipv6_reserved_interfaceid(&temp)) {
		dad_count++;
		if (dad_count > an->idgen_retries)
			return -1;
		goto retry;
	}
	*address = temp;
	return 0;
}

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
	return idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY ||
	       idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_RANDOM;
}

void addrconf_addr_gen(struct inet6_dev *idev, bool prefix_route)
{
	struct in6_addr addr = {};

	if (netif_is_l3_master(idev->dev) || (idev->dev->priv_flags & PRIV_NO_ADDRCONF))
		return;
	addr.s6_addr32[0] = htonl(0xFE800000);
	switch (idev->cnf.addr_gen_mode) {
	case IN6_ADDR_GEN_MODE_RANDOM:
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
	default:
		break;
	}
}

static void add_v4_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope, u32 rt_flags)
{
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
	if (dev->priv_flags & PRIV_ISATAP) {
		addrconf_addr_gen(idev, false);
		return;
	}
	addrconf_add_v4_addrs(idev);
	if (dev->flags & IFFLAG_POINTOPOINT)
		addrconf_add_mroute(dev);
}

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
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, addr, dev, 1);
	bool create = false;

	(void)sllao;
	if (!ifp && valid_lft) {
		int max_addresses = in6_dev->cnf.max_addresses;
		struct ifa6_config cfg = {};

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
		if (!create && stored_lft) {
			// A forged short lifetime may cut an address down to two hours, no lower.
			const u32 minimum_lft = stored_lft < (u32)MIN_VALID_LIFETIME ? stored_lft : (u32)MIN_VALID_LIFETIME;
			valid_lft = valid_lft > minimum_lft ? valid_lft : minimum_lft;
			ifp->valid_lft = valid_lft;
			ifp->prefered_lft = prefered_lft;
			ifp->tstamp = now;
			ifp->flags &= ~IFA_F_DEPRECATED;
			changed = !(ifp->flags & IFA_F_TENTATIVE);
		}
		spin_unlock_bh(&ifp->lock);
		if (changed)
			ipv6_ifa_notify(0, ifp);
		manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, now);
		in6_ifa_put(ifp);
		addrconf_verify(net);
	}
	return 0;
}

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
	memcpy(&pinfo, opt, sizeof(pinfo));
	addr_type = ipv6_addr_type(&pinfo.prefix);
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
		rt = addrconf_get_prefix_route(&pinfo.prefix, pinfo.prefix_len, dev, RTF_ADDRCONF | RTF_PREFIX_RT,
					       RTF_DEFAULT, true);
		if (rt) {
			if (valid_lft == 0) {
				ip6_del_rt(net, rt, false);
				rt = nullptr;
			} else if (valid_lft == INFINITY_LIFE_TIME) {
				rt->flags &= ~RTF_EXPIRES;
				rt->expires = 0;
			} else {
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

		if (pinfo.prefix_len != 64)
			goto put;
		memcpy(&addr, &pinfo.prefix, 8);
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
put:
	in6_dev_put(in6_dev);
}

/* ---- Device records ---- */

static bool addrconf_link_ready(const struct net_device *dev)
{
	if (dev->operstate != OPER_UP && dev->operstate != OPER_UNKNOWN)
		return false;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct Qdisc *q = rcu_dereference_raw(dev->tx_queues[i].qdisc);
		if (q && q != &noop_qdisc)
			return true;
	}
	return false;
}

static void addrconf_rs_timer(struct timer_list *) {}

struct inet6_dev *ipv6_add_dev(struct net_device *dev)
{
	struct inet6_dev *ndev;
	int err = -ENOMEM;
	bool is_blackhole = dev == blackhole_netdev;

	ASSERT_RTNL();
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
	ndev->cnf.sysctl_header = nullptr;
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
	if ((dev->flags & IFFLAG_LOOPBACK) || (dev->flags & IFFLAG_NOARP))
		ndev->cnf.accept_dad = -1;
	if (dev->type == ARPHRD_SIT && (dev->priv_flags & PRIV_ISATAP)) {
		pr_info("%s: Disabled Multicast RS\n", dev->name);
		ndev->cnf.router_solicitations = 0;
	}
	INIT_LIST_HEAD(&ndev->tempaddr_list);
	ndev->desync_factor = U32_MAX;
	if ((dev->flags & IFFLAG_LOOPBACK) || dev->type == ARPHRD_TUNNEL || dev->type == ARPHRD_TUNNEL6 ||
	    dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE)
		ndev->cnf.use_tempaddr = -1;
	ndev->token = in6addr_any;
	if (netif_running(dev) && addrconf_link_ready(dev))
		ndev->if_flags |= IF_READY;
	ipv6_mc_init_dev(ndev);
	ndev->tstamp = jiffies;
	rcu_assign_pointer(dev->ipv6_data, ndev);
	if (!is_blackhole) {
		ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
		ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
		if (ndev->cnf.forwarding && (dev->flags & IFFLAG_MULTICAST))
			ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
	}
	return ndev;
}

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
	return ipv6_addr_type(addr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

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
	rt6_disable_ip(dev, event);
	idev = __in6_dev_get(dev);
	if (!idev)
		return -ENODEV;
	if (unregister) {
		idev->dead = 1;
		RCU_INIT_POINTER(dev->ipv6_data, nullptr);
	}
	if (!unregister && !idev->cnf.disable_ipv6) {
		struct ipv6_devconf *all = devconf_all(net);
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
					goto restart;
				}
			}
		}
		spin_unlock_bh(&an->addrconf_hash_lock);
	}

	write_lock_bh(&idev->lock);
	if (del_timer(&idev->rs_timer))
		in6_dev_put(idev);
	was_ready = idev->if_flags & IF_READY;
	if (!unregister)
		idev->if_flags &= ~(IF_RS_SENT | IF_RA_RCVD | IF_READY);
	while (!list_empty(&idev->tempaddr_list)) {
		ifa = list_first_entry(&idev->tempaddr_list, struct inet6_ifaddr, tmp_list);
		list_del(&ifa->tmp_list);
		INIT_LIST_HEAD(&ifa->tmp_list);
		write_unlock_bh(&idev->lock);
		spin_lock_bh(&ifa->lock);
		if (ifa->ifpub) {
			in6_ifa_put(ifa->ifpub);
			ifa->ifpub = nullptr;
		}
		spin_unlock_bh(&ifa->lock);
		in6_ifa_put(ifa);
		write_lock_bh(&idev->lock);
	}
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
			state = ifa->state;
			ifa->state = INET6_IFADDR_STATE_DEAD;
		}
		spin_unlock_bh(&ifa->lock);
		write_unlock_bh(&idev->lock);

		if (rt) {
			if (fib6_in_tree(rt)) {
				fib6_info_hold(rt);
				ip6_del_rt(net, rt, false);
			}
			fib6_info_release(rt);
		}
		if (keep)
			continue;
		if (state != INET6_IFADDR_STATE_DEAD) {
			__ipv6_ifa_notify(RTM_DELADDR, ifa);
			inet6addr_notifier_call_chain(NETDEV_DOWN, ifa);
		} else {
			if (idev->cnf.forwarding)
				addrconf_leave_anycast(ifa);
			addrconf_leave_solict(ifa->idev, &ifa->addr);
		}
		write_lock_bh(&idev->lock);
		list_del_rcu(&ifa->if_list);
		write_unlock_bh(&idev->lock);
		in6_ifa_put(ifa);
	}

	if (unregister)
		ipv6_mc_destroy_dev(idev);
	else if (was_ready)
		ipv6_mc_down(idev);
	idev->tstamp = jiffies;
	idev->ra_mtu = 0;
	if (unregister) {
		neigh_parms_release(&nd_tbl, idev->nd_parms);
		idev->nd_parms = nullptr;
		neigh_ifdown(&nd_tbl, dev);
		in6_dev_put(idev);
	}
	return 0;
}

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
			write_unlock_bh(&idev->lock);
			addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, ifp->rt_priority, idev->dev, 0, 0,
					      GFP_ATOMIC);
			write_lock_bh(&idev->lock);
		}
		if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
			write_unlock_bh(&idev->lock);
			addrconf_dad_start(ifp);
			write_lock_bh(&idev->lock);
		}
	}
	write_unlock_bh(&idev->lock);
}

static void addrconf_up_change(struct net_device *dev, unsigned long event, struct inet6_dev *idev,
			       unsigned int flags_changed)
{
	bool run_pending = false;

	if (idev && idev->cnf.disable_ipv6)
		return;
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
		if (!addrconf_link_ready(dev)) {
			rt6_dev_down_sync(dev, event);
			return;
		}
		if (!idev) {
			addrconf_init_auto_addrs(dev);
			return;
		}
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
	idev = __in6_dev_get(dev);
	if (idev) {
		if (run_pending)
			addrconf_dad_run(idev, false);
		rt6_nh_revive(dev, RTNH_F_DEAD);
		if (idev->cnf.mtu != (s32)dev->mtu && dev->mtu >= IPV6_MIN_MTU) {
			rt6_mtu_change(dev, dev->mtu);
			idev->cnf.mtu = (s32)dev->mtu;
		}
		idev->tstamp = jiffies;
		if (dev->mtu < IPV6_MIN_MTU)
			addrconf_ifdown(dev, dev != dev_net(dev)->loopback);
	}
}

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
			if (IS_ERR(idev))
				return notifier_from_errno((int)PTR_ERR(idev));
		}
		break;
	case NETDEV_CHANGEMTU:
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
	case NETDEV_CHANGEUPPER: {
		auto *ui = (struct dev_notifier_upper_info *)ptr;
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

struct ipv6_saddr_score {
	int rule;
	int addr_type;
	struct inet6_ifaddr *ifa;
	u32 scorebits;
	int scopedist;
	int matchlen;
};

struct ipv6_saddr_dst {
	const struct in6_addr *addr;
	int ifindex;
	int scope;
	int label;
	unsigned int prefs;
};

static bool ipv6_addr_orchid(const struct in6_addr *a)
{
	return (a->s6_addr32[0] & htonl(0xfffffff0)) == htonl(0x20010010);
}

static int ipv6_addr_match_len(const struct in6_addr *a1, const struct in6_addr *a2)
{
	for (int i = 0; i < 16; i++) {
		u8 x = a1->s6_addr[i] ^ a2->s6_addr[i];
		if (x)
			return i * 8 + __builtin_clz((unsigned int)x) - 24;
	}
	return 128;
}

static int ipv6_get_saddr_eval(struct net_namespace *net, struct ipv6_saddr_score *score,
			       struct ipv6_saddr_dst *dst, int i)
{
	int ret;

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
		ret = !!score->ifa;
		break;
	case IPV6_SADDR_RULE_LOCAL:
		ret = ipv6_addr_same(&score->ifa->addr, dst->addr);
		break;
	case IPV6_SADDR_RULE_SCOPE:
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

static int __ipv6_dev_get_saddr(struct net_namespace *net, struct ipv6_saddr_dst *dst, struct inet6_dev *idev,
				struct ipv6_saddr_score *scores, int hiscore_idx)
{
	struct ipv6_saddr_score *score = &scores[1 - hiscore_idx], *hiscore = &scores[hiscore_idx];

	list_for_each_entry_rcu(score->ifa, &idev->addr_list, if_list) {
		if ((score->ifa->flags & IFA_F_TENTATIVE) && !(score->ifa->flags & IFA_F_OPTIMISTIC))
			continue;
		score->addr_type = __ipv6_addr_type(&score->ifa->addr);
		if (unlikely(score->addr_type == IPV6_ADDR_ANY || (score->addr_type & IPV6_ADDR_MULTICAST)))
			continue;
		score->rule = -1;
		score->scorebits = 0;
		for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
			int minihiscore = ipv6_get_saddr_eval(net, hiscore, dst, i);
			int miniscore = ipv6_get_saddr_eval(net, score, dst, i);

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
			if ((m ? m->ifindex : 0) != master_idx)
				continue;
			hiscore_idx = ipv6_dev_scan(net, &dst, dev, scores, hiscore_idx);
		}
	}
out:
	hiscore = &scores[hiscore_idx];
	if (!hiscore->ifa)
		ret = -EADDRNOTAVAIL;
	else
		*saddr = hiscore->ifa->addr;
	rcu_read_unlock();
	return ret;
}

/* ---- Namespace set-up and start-up ---- */

static void devconf_compiled(struct ipv6_devconf *all, struct ipv6_devconf *dflt)
{
	memset(all, 0, sizeof(*all));
	memset(dflt, 0, sizeof(*dflt));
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

static int addrconf_init_net(struct net_namespace *net)
{
	struct addrconf_net *an = acn(net);

	spin_lock_init(&an->addrconf_hash_lock);
	an->idgen_retries = 3;
	an->idgen_delay = 1 * HZ;
	an->inet6_addr_lst = (struct hlist_head *)kcalloc(IPV6_ADDR_HASH_SIZE, sizeof(struct hlist_head), GFP_KERNEL);
	if (!an->inet6_addr_lst)
		return -ENOMEM;
	an->devconf_all = (struct ipv6_devconf *)kzalloc(sizeof(struct ipv6_devconf), GFP_KERNEL);
	an->devconf_dflt = (struct ipv6_devconf *)kzalloc(sizeof(struct ipv6_devconf), GFP_KERNEL);
	if (!an->devconf_all || !an->devconf_dflt) {
		kfree(an->devconf_all);
		kfree(an->devconf_dflt);
		kfree(an->inet6_addr_lst);
		return -ENOMEM;
	}
	devconf_compiled(an->devconf_all, an->devconf_dflt);
	if (net != &init_net) {
		struct addrconf_net *from = nullptr;
		int mode = READ_ONCE(sysctl_devconf_inherit_init_net);
		if (mode == 1)
			from = acn(&init_net);
		else if (mode == 3 && current->nsproxy && current->nsproxy->net_ns != net)
			from = acn(current->nsproxy->net_ns);
		if (from) {
			*an->devconf_all = *from->devconf_all;
			*an->devconf_dflt = *from->devconf_dflt;
		}
		an->devconf_all->stable_secret.initialized = false;
		an->devconf_dflt->stable_secret.initialized = false;
	}
	an->devconf_all->sysctl_header = nullptr;
	an->devconf_dflt->sysctl_header = nullptr;
	net->ipv6.devconf_all = an->devconf_all;
	atomic_set(&an->dev_addr_genid, 0);
	return 0;
}

static void addrconf_exit_net(struct net_namespace *net)
{
	struct addrconf_net *an = acn(net);

	net->ipv6.devconf_all = nullptr;
	kfree(an->devconf_dflt);
	kfree(an->devconf_all);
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
	addrconf_wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "ipv6_addrconf");
	if (!addrconf_wq) {
		err = -ENOMEM;
		goto out_nowq;
	}
	ndisc_table_start();
	rtnl_lock();
	bdev = blackhole_netdev && !__in6_dev_get(blackhole_netdev) ? ipv6_add_dev(blackhole_netdev) : nullptr;
	rtnl_unlock();
	if (IS_ERR(bdev)) {
		err = (int)PTR_ERR(bdev);
		goto errlo;
	}
	ipv6_special_routes_setup();
	err = register_netdevice_notifier(&ipv6_dev_notf);
	if (err)
		goto errlo;
	addrconf_verify(&init_net);
	err = ipv6_addr_label_rtnl_register();
	if (err < 0)
		goto errout;
	return 0;

errout:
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

void addrconf_cleanup(void)
{
	struct net_device *dev;

	unregister_netdevice_notifier(&ipv6_dev_notf);
	ipv6_addr_label_rtnl_unregister();
	rtnl_lock();
	list_for_each_entry(dev, &init_net.dev_list, ns_link) {
		if (__in6_dev_get(dev))
			addrconf_ifdown(dev, true);
	}
	if (init_net.loopback && __in6_dev_get(init_net.loopback))
		addrconf_ifdown(init_net.loopback, true);
	rtnl_unlock();
	flush_workqueue(addrconf_wq);
	destroy_workqueue(addrconf_wq);
	addrconf_wq = nullptr;
	unregister_pernet_subsys(&addrconf_ops);
	ipv6_addr_label_cleanup();
}

/* ---- least form until duplicate address detection lands ---- */

void addrconf_dad_failure(struct sk_buff *, struct inet6_ifaddr *ifp) { in6_ifa_put(ifp); }

/* ---- least form until IPv6 link attributes land ---- */

void inet6_ifinfo_notify(int, struct inet6_dev *) {}
