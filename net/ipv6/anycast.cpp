// IPv6 anycast addresses: the per-device records with their users, the
// socket memberships that hold them, one hash of all records for lookups
// without a device, and /proc/net/anycast6.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_startup.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/netdevice.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <uapi/if.h>

// Reported with this file's path in the tree, once per call site.
#define AC_ASSERT_RTNL() \
	WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/ipv6/anycast.cpp", __LINE__)

static struct hlist_head ipv6_acaddr_hash[IPV6_ACADDR_HASH_SIZE];
static DEFINE_SPINLOCK(acaddr_hash_lock);

// Spread as the address table spreads its addresses.
static u32 ipv6_acaddr_bucket(const struct net_namespace *net, const struct in6_addr *addr)
{
	u32 x = addr->s6_addr32[0] ^ addr->s6_addr32[1] ^ addr->s6_addr32[2] ^ addr->s6_addr32[3] ^ net->hash_salt;

	return (x * 0x61C88647U) >> 24;
}

static struct ipv6_acaddr **ac_head(struct inet6_dev *idev) { return (struct ipv6_acaddr **)&idev->ac_list; }

static struct ipv6_ac_membership **membership_head(struct ipv6_pinfo *np)
{
	return (struct ipv6_ac_membership **)&np->ac_memberships;
}

static struct net_device *f6i_dev(const struct fib6_info *f6i)
{
	return f6i ? f6i->fib6_nh->common.nhc_dev : nullptr;
}

/* ---- Records ---- */

static void ipv6_acaddr_free_rcu(struct callback_head *h)
{
	struct ipv6_acaddr *aca = container_of(h, struct ipv6_acaddr, rcu);

	fib6_info_release(aca->f6i);
	kfree(aca);
}

static void ipv6_acaddr_put(struct ipv6_acaddr *aca)
{
	if (refcount_dec_and_test(&aca->refcnt))
		call_rcu(&aca->rcu, ipv6_acaddr_free_rcu);
}

static void ipv6_add_acaddr_hash(struct net_namespace *net, struct ipv6_acaddr *aca)
{
	spin_lock(&acaddr_hash_lock);
	hlist_add_head_rcu(&aca->hash_node, &ipv6_acaddr_hash[ipv6_acaddr_bucket(net, &aca->addr)]);
	spin_unlock(&acaddr_hash_lock);
}

static void ipv6_del_acaddr_hash(struct ipv6_acaddr *aca)
{
	spin_lock(&acaddr_hash_lock);
	if (aca->hash_node.pprev)
		hlist_del_init_rcu(&aca->hash_node);
	spin_unlock(&acaddr_hash_lock);
}

// What follows the record's unlinking from the device list: hash, group, route, reference.
static void ipv6_acaddr_retire(struct inet6_dev *idev, struct ipv6_acaddr *aca)
{
	ipv6_del_acaddr_hash(aca);
	addrconf_leave_solict(idev, &aca->addr);
	ip6_del_rt(dev_net(idev->dev), aca->f6i, false);
	ipv6_acaddr_put(aca);
}

int __ipv6_dev_ac_inc(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct net_namespace *net = dev_net(idev->dev);
	struct ipv6_acaddr *aca;
	struct fib6_info *f6i;

	AC_ASSERT_RTNL();
	write_lock_bh(&idev->lock);
	if (idev->dead) {
		write_unlock_bh(&idev->lock);
		return -ENODEV;
	}
	for (aca = *ac_head(idev); aca; aca = aca->next) {
		if (ipv6_addr_same(&aca->addr, addr)) {
			aca->users++;
			write_unlock_bh(&idev->lock);
			return 0;
		}
	}
	f6i = addrconf_f6i_alloc(net, idev, addr, true, GFP_ATOMIC, nullptr);
	if (IS_ERR(f6i)) {
		write_unlock_bh(&idev->lock);
		return (int)PTR_ERR(f6i);
	}
	aca = (struct ipv6_acaddr *)kzalloc(sizeof(*aca), GFP_ATOMIC);
	if (!aca) {
		fib6_info_release(f6i);
		write_unlock_bh(&idev->lock);
		return -ENOMEM;
	}
	aca->addr = *addr;
	// The record's own reference; the route's first one goes with its deletion.
	fib6_info_hold(f6i);
	aca->f6i = f6i;
	INIT_HLIST_NODE(&aca->hash_node);
	aca->users = 1;
	refcount_set(&aca->refcnt, 1);
	aca->cstamp = aca->tstamp = (u32)jiffies;
	aca->next = *ac_head(idev);
	*ac_head(idev) = aca;
	// Visible from here on: hold it until this routine is done with it.
	refcount_inc(&aca->refcnt);
	write_unlock_bh(&idev->lock);

	ipv6_add_acaddr_hash(net, aca);
	ip6_ins_rt(net, f6i);
	addrconf_join_solict(idev->dev, &aca->addr);
	ipv6_acaddr_put(aca);
	return 0;
}

int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ipv6_acaddr *aca, *prev = nullptr;

	AC_ASSERT_RTNL();
	write_lock_bh(&idev->lock);
	for (aca = *ac_head(idev); aca; prev = aca, aca = aca->next) {
		if (ipv6_addr_same(&aca->addr, addr))
			break;
	}
	if (!aca) {
		write_unlock_bh(&idev->lock);
		return -ENOENT;
	}
	if (--aca->users > 0) {
		write_unlock_bh(&idev->lock);
		return 0;
	}
	if (prev)
		prev->next = aca->next;
	else
		*ac_head(idev) = aca->next;
	write_unlock_bh(&idev->lock);
	ipv6_acaddr_retire(idev, aca);
	return 0;
}

// Unregistration: every record goes, whatever its users.
void ipv6_ac_destroy_dev(struct inet6_dev *idev)
{
	struct ipv6_acaddr *aca;

	write_lock_bh(&idev->lock);
	while ((aca = *ac_head(idev)) != nullptr) {
		*ac_head(idev) = aca->next;
		write_unlock_bh(&idev->lock);
		ipv6_acaddr_retire(idev, aca);
		write_lock_bh(&idev->lock);
	}
	write_unlock_bh(&idev->lock);
}

/* ---- Socket memberships ---- */

int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct net_device *dev = nullptr;
	struct ipv6_ac_membership *pac;
	struct inet6_dev *idev;
	int err;

	AC_ASSERT_RTNL();
	if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (ipv6_addr_is_multicast(addr))
		return -EINVAL;
	if (ifindex)
		dev = __dev_get_by_index(net, ifindex);
	if (ipv6_chk_addr_and_flags(net, addr, dev, true, 0, IFA_F_TENTATIVE))
		return -EINVAL;

	pac = (struct ipv6_ac_membership *)sock_kmalloc(sk, sizeof(*pac), GFP_KERNEL);
	if (!pac)
		return -ENOMEM;
	pac->next = nullptr;
	pac->addr = *addr;

	if (ifindex == 0) {
		struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, nullptr, 0);
		if (rt) {
			dev = rt->dst.dev;
			dst_release(&rt->dst);
		} else if (!net->ipv6.devconf_all || !net->ipv6.devconf_all->forwarding) {
			err = -EADDRNOTAVAIL;
			goto error;
		} else {
			dev = __dev_get_by_flags(net, IFFLAG_UP, IFFLAG_UP | IFFLAG_LOOPBACK);
		}
	}
	if (!dev) {
		err = -ENODEV;
		goto error;
	}
	idev = __in6_dev_get(dev);
	if (!idev) {
		err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
		goto error;
	}
	pac->ifindex = dev->ifindex;
	// A host holds only addresses inside its own prefixes; a router any.
	if (!idev->cnf.forwarding && !ipv6_chk_prefix(addr, dev)) {
		err = -EADDRNOTAVAIL;
		goto error;
	}
	err = __ipv6_dev_ac_inc(idev, addr);
	if (err)
		goto error;
	pac->next = *membership_head(np);
	*membership_head(np) = pac;
	return 0;
error:
	sock_kfree_s(sk, pac, sizeof(*pac));
	return err;
}

int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_ac_membership *pac, *prev = nullptr;

	AC_ASSERT_RTNL();
	for (pac = *membership_head(np); pac; prev = pac, pac = pac->next) {
		if ((ifindex == 0 || pac->ifindex == ifindex) && ipv6_addr_same(&pac->addr, addr))
			break;
	}
	if (!pac)
		return -ENOENT;
	if (prev)
		prev->next = pac->next;
	else
		*membership_head(np) = pac->next;
	struct net_device *dev = __dev_get_by_index(sock_net(sk), pac->ifindex);
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
	if (idev)
		__ipv6_dev_ac_dec(idev, &pac->addr);
	sock_kfree_s(sk, pac, sizeof(*pac));
	return 0;
}

void __ipv6_sock_ac_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_device *dev = nullptr;
	struct ipv6_ac_membership *pac;
	int prev_index = 0;
	bool looked = false;

	AC_ASSERT_RTNL();
	pac = *membership_head(np);
	*membership_head(np) = nullptr;
	while (pac) {
		struct ipv6_ac_membership *next = pac->next;

		if (!looked || pac->ifindex != prev_index) {
			dev = __dev_get_by_index(sock_net(sk), pac->ifindex);
			prev_index = pac->ifindex;
			looked = true;
		}
		struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
		if (idev)
			__ipv6_dev_ac_dec(idev, &pac->addr);
		sock_kfree_s(sk, pac, sizeof(*pac));
		pac = next;
	}
}

void ipv6_sock_ac_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!*membership_head(np))
		return;
	rtnl_lock();
	__ipv6_sock_ac_close(sk);
	rtnl_unlock();
}

/* ---- Lookups ---- */

static bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	bool found = false;

	if (!idev)
		return false;
	read_lock_bh(&idev->lock);
	for (struct ipv6_acaddr *aca = *ac_head(idev); aca; aca = aca->next) {
		if (ipv6_addr_same(&aca->addr, addr)) {
			found = true;
			break;
		}
	}
	read_unlock_bh(&idev->lock);
	return found;
}

bool ipv6_chk_acast_addr(struct net_namespace *net, struct net_device *dev, const struct in6_addr *addr)
{
	struct ipv6_acaddr *aca;
	bool found = false;

	rcu_read_lock();
	if (dev) {
		found = ipv6_chk_acast_dev(dev, addr);
	} else {
		hlist_for_each_entry_rcu(aca, &ipv6_acaddr_hash[ipv6_acaddr_bucket(net, addr)], hash_node) {
			struct net_device *nh_dev = f6i_dev(aca->f6i);
			if (!nh_dev || dev_net(nh_dev) != net)
				continue;
			if (ipv6_addr_same(&aca->addr, addr)) {
				found = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}

bool ipv6_chk_acast_addr_src(struct net_namespace *net, struct net_device *dev, const struct in6_addr *addr)
{
	return ipv6_chk_acast_addr(net, (__ipv6_addr_type(addr) & IPV6_ADDR_LINKLOCAL) ? dev : nullptr, addr);
}

/* ---- /proc/net/anycast6 ---- */

struct ac6_iter_state {
	struct seq_netns_state p;
	struct net_device *dev;
	struct inet6_dev *idev;
};

static struct ac6_iter_state *ac6_state(struct seq_file *seq) { return (struct ac6_iter_state *)seq->private_; }

// From dev on (in list order): the first device record with anycast entries, left read-locked.
static struct ipv6_acaddr *ac6_from_dev(struct ac6_iter_state *state, struct net_device *dev)
{
	struct net_namespace *net = state->p.net;

	for (; dev && &dev->ns_link != &net->dev_list;
	     dev = list_entry(dev->ns_link.next, struct net_device, ns_link)) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		if (!idev)
			continue;
		read_lock_bh(&idev->lock);
		if (*ac_head(idev)) {
			state->dev = dev;
			state->idev = idev;
			return *ac_head(idev);
		}
		read_unlock_bh(&idev->lock);
	}
	state->dev = nullptr;
	state->idev = nullptr;
	return nullptr;
}

static struct ipv6_acaddr *ac6_get_first(struct seq_file *seq)
{
	struct ac6_iter_state *state = ac6_state(seq);
	struct net_namespace *net = state->p.net;

	state->idev = nullptr;
	if (list_empty(&net->dev_list))
		return nullptr;
	return ac6_from_dev(state, list_first_entry(&net->dev_list, struct net_device, ns_link));
}

static struct ipv6_acaddr *ac6_get_next(struct seq_file *seq, struct ipv6_acaddr *im)
{
	struct ac6_iter_state *state = ac6_state(seq);

	if (im->next)
		return im->next;
	read_unlock_bh(&state->idev->lock);
	state->idev = nullptr;
	return ac6_from_dev(state, list_entry(state->dev->ns_link.next, struct net_device, ns_link));
}

static void *ac6_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	struct ipv6_acaddr *im = ac6_get_first(seq);
	for (loff_t p = *pos; im && p > 0; p--)
		im = ac6_get_next(seq, im);
	return im;
}

static void *ac6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return ac6_get_next(seq, (struct ipv6_acaddr *)v);
}

static void ac6_seq_stop(struct seq_file *seq, void *)
{
	struct ac6_iter_state *state = ac6_state(seq);

	if (state->idev) {
		read_unlock_bh(&state->idev->lock);
		state->idev = nullptr;
	}
	rcu_read_unlock();
}

static int ac6_seq_show(struct seq_file *seq, void *v)
{
	auto *im = (struct ipv6_acaddr *)v;
	struct ac6_iter_state *state = ac6_state(seq);

	seq_printf(seq, "%-4d %-15s %pi6 %5d\n", state->dev->ifindex, state->dev->name, &im->addr, im->users);
	return 0;
}

static const struct seq_operations ac6_seq_ops = {
	.start = ac6_seq_start,
	.stop = ac6_seq_stop,
	.next = ac6_seq_next,
	.show = ac6_seq_show,
};

int ac6_proc_init(struct net_namespace *net)
{
	if (!proc_create_net_data("anycast6", 0444, net->proc_dir, &ac6_seq_ops, sizeof(struct ac6_iter_state),
				  nullptr))
		return -ENOMEM;
	return 0;
}

void ac6_proc_exit(struct net_namespace *net) { remove_proc_entry("anycast6", net->proc_dir); }

// The file lives with each namespace's IPv6 state.
static struct pernet_operations ac6_net_ops = {
	.init = ac6_proc_init,
	.exit = ac6_proc_exit,
};

/* ---- Start-up ---- */

int ipv6_anycast_init(void)
{
	for (auto &h : ipv6_acaddr_hash)
		INIT_HLIST_HEAD(&h);
	return register_pernet_subsys(&ac6_net_ops);
}

void ipv6_anycast_cleanup(void)
{
	unregister_pernet_subsys(&ac6_net_ops);
	spin_lock(&acaddr_hash_lock);
	for (auto &h : ipv6_acaddr_hash)
		WARN_ON(!hlist_empty(&h));
	spin_unlock(&acaddr_hash_lock);
}
