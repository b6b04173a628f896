// IPv6 multicast routing: tables chosen by rules of family 129, multicast
// interfaces with the "pim6reg" register device, forwarding entries with
// hop-limit thresholds and wrong-interface asserts, the unresolved queue and
// the upcalls to the routing daemon on its raw ICMPv6 socket, PIM register
// decapsulation, the daemon's options and ioctls, the routing-netlink
// messages and the /proc files.
#include <zelvo/mroute6.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_stats.h>
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/raw.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/netlink.h>
#include <zelvo/index_clamp.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/ukptr.h>
#include <zelvo/unaligned.h>
#include <arch/uaccess.h>
#include <uapi/fib_rules.h>
#include <uapi/netconf.h>
#include <uapi/netlink.h>
#include <uapi/netlink_numbers.h>
#include <uapi/rtnetlink.h>
#include <uapi/socket_numbers.h>

namespace {

constexpr int PIM_PROTO = 103;
constexpr int REG_DEV_TYPE = 779;
// A packet sent through the register device travels behind a 40-byte IPv6 header and an 8-byte PIM
// header, so 1500 - 40 - 8 = 1452 bytes is the largest that still fits a 1500-byte link.
constexpr unsigned int REG_DEV_MTU = 1500 - 40 - 8;
// Wrong-interface asserts for one entry at most this often.
constexpr unsigned long ASSERT_INTERVAL = 300;
constexpr int LOOPBACK_IFINDEX = 1;
// Tested against the big-endian word that follows the first four bytes of the PIM header; a
// register with this bit set carries no data packet to decapsulate.
constexpr u32 PIM_NULL_REGISTER = 0x40000000u;
constexpr int FR_ACT_POLICY_FAILED = 12;
constexpr int ICMPV6_PROTO = 58;
constexpr unsigned int PIM_HDR_LEN = 8;

} // namespace

// What a namespace keeps for multicast routing.
struct ip6mr_net {
	// Walked with RCU list primitives by lookups, so tables are linked with list_add_tail_rcu once
	// they are fully built.
	struct list_head tables;
	// Stays null until the default table and its rule exist, which makes ip6mr_table_lookup answer
	// -ENETUNREACH during set-up and after teardown.
	struct fib_rules_ops *rules_ops;
	struct fib_notifier_ops *notifier_ops;
	// Grows with every interface and entry event sent to the FIB notifiers.
	unsigned int seq;
};

// Zero means the namespace slot is not registered. Failed start-up and cleanup both put it back to
// zero, so ip6mr_pernet stops handing out a slot that may belong to someone else.
static unsigned int ip6mr_net_id;
static struct kmem_cache *ip6mr_entry_cache;
// Guards every table's unresolved list and count.
static DEFINE_SPINLOCK(ip6mr_unres_lock);

static struct ip6mr_net *ip6mr_pernet(const struct net_namespace *net)
{
	if (!ip6mr_net_id)
		return nullptr;
	return (struct ip6mr_net *)net_generic_ptr(net, ip6mr_net_id);
}

// Both keys must be equal; the hash compares group and origin as one 32-byte key.
static int ip6mr_hash_cmp(struct rhashtable_cmp_arg *arg, const void *ptr)
{
	const struct ip6mr_key *key = (const struct ip6mr_key *)arg->key;
	const struct ip6mr_cache_entry *c = (const struct ip6mr_cache_entry *)ptr;

	// The hash table expects zero for a match, so the result is the inverse of equality: one
	// differing address is enough to give 1.
	return !ipv6_addr_same(&c->group, &key->group) || !ipv6_addr_same(&c->origin, &key->origin);
}

// The key starts at the group member and spans the whole struct ip6mr_key, so group and origin
// must stay adjacent in the entry, in the same order as in the key. Every insert, removal and
// table allocation has to use these same parameters.
static constexpr struct rhashtable_params ip6mr_hash_params = [] {
	struct rhashtable_params p = {};
	p.nelem_hint = 3;
	p.key_len = sizeof(struct ip6mr_key);
	p.key_offset = offsetof(struct ip6mr_cache_entry, group);
	p.head_offset = offsetof(struct ip6mr_cache_entry, common.hash_link);
	p.automatic_shrinking = true;
	p.obj_cmpfn = ip6mr_hash_cmp;
	return p;
}();
// All-zero group and origin: the key under which (*, *) entries are stored.
static const struct ip6mr_key ip6mr_any_key = {};
static const struct mr_table_keys ip6mr_table_keys = {&ip6mr_hash_params, &ip6mr_any_key};

static void ip6mr_expire_timer(struct timer_list *t);
static void ip6mr_route_event(struct mr_table *mrt, struct ip6mr_cache_entry *c, int cmd);
static void ip6mr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, const struct ip6mr_upcall *msg);
static void ip6mr_forward_one(struct net_namespace *net, struct mr_table *mrt, struct sk_buff *skb, int vifi);
static int ip6mr_fill_route(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
			    struct ip6mr_cache_entry *c, int cmd, int flags);

// The condition is passed as plain true, so nothing here checks the lock. Callers must hold RTNL
// themselves, or otherwise be sure that the pointer cannot change.
template <typename T> static T *rtnl_deref(T *p) { return rcu_dereference_protected(p, true); }

static struct ip6mr_cache_entry *ip6mr_of(struct mr_mfc *c) { return container_of(c, struct ip6mr_cache_entry, common); }

static bool ip6mr_addr_any(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

/* ---- Tables ---- */

struct mr_table *ip6mr_find_table(struct net_namespace *net, u32 id)
{
	struct ip6mr_net *mn = ip6mr_pernet(net);
	struct mr_table *mrt;

	if (!mn || !mn->tables.next)
		return nullptr;
	list_for_each_entry_rcu(mrt, &mn->tables, list) {
		if (mrt->id == id)
			return mrt;
	}
	return nullptr;
}

// Iterator step for the shared dump helpers: null starts at the first table, and null comes back
// after the last. Unlike ip6mr_find_table it does not test for an uninitialised list, so it must
// run only once ip6mr_rules_setup has prepared the head.
static struct mr_table *ip6mr_table_next(struct net_namespace *net, struct mr_table *mrt)
{
	struct ip6mr_net *mn = ip6mr_pernet(net);
	struct list_head *next = mrt ? mrt->list.next : mn->tables.next;

	if (next == &mn->tables)
		return nullptr;
	return list_entry(next, struct mr_table, list);
}

static void ip6mr_table_link(struct mr_table *mrt, struct net_namespace *net)
{
	list_add_tail_rcu(&mrt->list, &ip6mr_pernet(net)->tables);
}

// Returns the existing table if the id is known, otherwise a new one or an error pointer, so
// callers test with IS_ERR and not for null. Lookup and allocation are separate steps: two
// unserialised callers could both miss and create the same id twice, which is why the socket
// option calls this under RTNL.
struct mr_table *ip6mr_create_table(struct net_namespace *net, u32 id)
{
	struct mr_table *mrt = ip6mr_find_table(net, id);

	if (mrt)
		return mrt;
	return mr_table_alloc(net, id, &ip6mr_table_keys, ip6mr_expire_timer, ip6mr_table_link);
}

// The caller has already taken the table off the namespace list. The timer goes first because its
// handler walks the unresolved queue and can arm itself again; the flush then empties interfaces,
// routes and that queue, so the hash is destroyed without entries and the memory is freed last.
static void ip6mr_free_table(struct mr_table *mrt)
{
	timer_shutdown_sync(&mrt->expiry_timer);
	ip6mr_flush(mrt, IP6_MR_FLUSH_ROUTES | IP6_MR_FLUSH_STATIC_ROUTES | IP6_MR_FLUSH_IFS | IP6_MR_FLUSH_STATIC_IFS);
	rhltable_destroy(&mrt->cache_hash);
	kfree(mrt);
}

/* ---- Rules of family 129 ---- */

struct ip6mr_rule {
	struct fib_rule common;
};

struct ip6mr_result {
	struct mr_table *mrt;
};

// Turns a matching rule into a table. With use_l3mdev the id comes from the lookup argument,
// otherwise from the rule itself, and the id used is written back to the argument. A rule that
// names a table which does not exist gives -EAGAIN, distinct from the definite refusals
// -ENETUNREACH and -EACCES.
static int ip6mr_rule_action(struct fib_rule *rule, struct flowi_common *, int, struct rule_lookup_arg *arg)
{
	struct ip6mr_result *res = (struct ip6mr_result *)arg->result;
	struct mr_table *mrt;
	u32 tb_id;

	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
	case FR_ACT_POLICY_FAILED:
		return -EACCES;
	default:
		return -EINVAL;
	}
	tb_id = rule->use_l3mdev ? arg->table : rule->table;
	arg->table = tb_id;
	mrt = ip6mr_find_table(rule->rule_net, tb_id);
	if (!mrt)
		return -EAGAIN;
	res->mrt = mrt;
	return 0;
}

// Rules of this family have no selectors of their own, so the family part of the match accepts
// every flow; what the common rule code tests is decided elsewhere.
static int ip6mr_rule_match(struct fib_rule *, struct flowi_common *, int) { return 1; }

static int ip6mr_rule_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **,
				struct netlink_ext_ack *)
{
	return 0;
}

static int ip6mr_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 1; }

// No prefixes or traffic class belong to these rules, so the header reports them as zero.
static int ip6mr_rule_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *frh)
{
	frh->dst_len = 0;
	frh->src_len = 0;
	frh->tos = 0;
	return 0;
}

// Built as a constant and passed to fib_rules_register for each namespace; the pointer that comes
// back, not this template, is what lookups and teardown use.
static constexpr struct fib_rules_ops ip6mr_rules_template = [] {
	struct fib_rules_ops o = {};
	o.family = MR_FAMILY_IPV6;
	o.rule_size = sizeof(struct ip6mr_rule);
	o.addr_size = sizeof(struct in6_addr);
	o.action = ip6mr_rule_action;
	o.match = ip6mr_rule_match;
	o.configure = ip6mr_rule_configure;
	o.compare = ip6mr_rule_compare;
	o.fill = ip6mr_rule_fill;
	o.notify_group = RTNLGRP_IPV6_MR_RULE;
	return o;
}();

// True only for a rule equivalent to the one added at set-up: it matches everything and goes
// straight to the default table without consulting an l3mdev. Any narrower rule, other action or
// other table gives false.
bool ip6mr_rule_default(const struct fib_rule *rule)
{
	return fib_rule_matchall(rule) && rule->action == FR_ACT_TO_TBL && rule->table == IP6MR_TABLE_DEFAULT &&
	       !rule->use_l3mdev;
}

// Picks the table for a flow by running the namespace's rules. The output pointer is written only
// on success, so callers must not read it after a negative result. The flow is adjusted for l3mdev
// first, since the rules see the updated interface fields.
int ip6mr_table_lookup(struct net_namespace *net, struct flowi6 *flp6, struct mr_table **mrt)
{
	struct ip6mr_net *mn = ip6mr_pernet(net);
	struct ip6mr_result res = {};
	struct rule_lookup_arg arg = {};
	int err;

	if (!mn || !mn->rules_ops)
		return -ENETUNREACH;
	arg.result = &res;
	arg.flags = FIB_LOOKUP_NOREF;
	l3mdev_update_flow(net, &flp6->common);
	err = fib_rules_lookup(mn->rules_ops, &flp6->common, 0, &arg);
	if (err < 0)
		return err;
	*mrt = res.mrt;
	return 0;
}

// Builds things in the order rules, table, default rule, and publishes rules_ops last, so lookups
// fail cleanly until a default table can be reached. The error labels undo the same steps
// backwards.
static int ip6mr_rules_setup(struct net_namespace *net)
{
	struct ip6mr_net *mn = ip6mr_pernet(net);
	struct fib_rules_ops *ops = fib_rules_register(&ip6mr_rules_template, net);
	struct mr_table *mrt;
	int err;

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	INIT_LIST_HEAD(&mn->tables);
	mrt = ip6mr_create_table(net, IP6MR_TABLE_DEFAULT);
	if (IS_ERR(mrt)) {
		err = (int)PTR_ERR(mrt);
		goto err_table;
	}
	// Priority 0x7FFF is 32767, so rules added with smaller numbers are consulted before this
	// fallback to the default table.
	err = fib_default_rule_add(ops, 0x7FFF, IP6MR_TABLE_DEFAULT, 0);
	if (err < 0)
		goto err_rule;
	mn->rules_ops = ops;
	return 0;

err_rule:
	// Freeing a table runs the flush that the teardown path performs under RTNL, so the error path
	// takes the same lock.
	rtnl_lock();
	list_del(&mrt->list);
	ip6mr_free_table(mrt);
	rtnl_unlock();
err_table:
	fib_rules_unregister(ops);
	return err;
}

// Tables are freed before the rules that point at them. The safe list walk is needed because each
// table's memory is gone by the time the loop advances.
static void ip6mr_rules_teardown(struct net_namespace *net)
{
	struct ip6mr_net *mn = ip6mr_pernet(net);
	struct mr_table *mrt, *next;

	ASSERT_RTNL();
	list_for_each_entry_safe(mrt, next, &mn->tables, list) {
		list_del(&mrt->list);
		ip6mr_free_table(mrt);
	}
	fib_rules_unregister(mn->rules_ops);
	mn->rules_ops = nullptr;
}

static int ip6mr_rules_notifier_dump(struct net_namespace *net, struct notifier_block *nb,
				     struct netlink_ext_ack *extack)
{
	return fib_rules_dump(net, nb, MR_FAMILY_IPV6, extack);
}

/* ---- FIB notifiers ---- */

static int ip6mr_notify_vif(struct net_namespace *net, enum fib_event_type type, struct vif_device *vif,
			    struct net_device *dev, int vif_index, u32 tb_id)
{
	struct mr_vif_event_info info = {};

	ASSERT_RTNL();
	info.info.family = MR_FAMILY_IPV6;
	info.dev = dev;
	info.vif_index = (unsigned short)vif_index;
	info.vif_flags = vif->flags;
	info.tb_id = tb_id;
	ip6mr_pernet(net)->seq++;
	return call_fib_notifiers(net, type, &info.info);
}

static int ip6mr_notify_entry(struct net_namespace *net, enum fib_event_type type, struct ip6mr_cache_entry *c,
			      u32 tb_id)
{
	struct mr_entry_event_info info = {};

	ASSERT_RTNL();
	info.info.family = MR_FAMILY_IPV6;
	info.entry = &c->common;
	info.tb_id = tb_id;
	ip6mr_pernet(net)->seq++;
	return call_fib_notifiers(net, type, &info.info);
}

// The number covers two sources: with 7 interface and entry events and 3 rule changes it reads 12
// - 2 = 10. A listener that reads the same sum before and after a replay knows that neither part
// changed in between.
static unsigned int ip6mr_notifier_seq(struct net_namespace *net)
{
	ASSERT_RTNL();
	return ip6mr_pernet(net)->seq + fib_rules_seq_read(net, MR_FAMILY_IPV6);
}

static int ip6mr_notifier_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	return mr_dump(net, nb, MR_FAMILY_IPV6, ip6mr_rules_notifier_dump, ip6mr_table_next, extack);
}

static constexpr struct fib_notifier_ops ip6mr_notifier_template = [] {
	struct fib_notifier_ops o = {};
	o.family = MR_FAMILY_IPV6;
	o.read_change_seq = ip6mr_notifier_seq;
	o.replay_state = ip6mr_notifier_dump;
	return o;
}();

/* ---- Interfaces ---- */

static void ip6mr_mc_forwarding_change(struct net_device *dev, int delta)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return;
	WRITE_ONCE(idev->cnf.mc_forwarding, idev->cnf.mc_forwarding + delta);
	inet6_netconf_notify_devconf(dev_net(dev), RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, dev->ifindex, &idev->cnf);
}

// The namespace-wide counter moves with control sockets, not interfaces: +1 when a daemon takes a
// table and -1 when it leaves. ip6mr_sk_done reads zero here as "no daemon anywhere".
static void ip6mr_mc_forwarding_all_change(struct net_namespace *net, int delta)
{
	struct ipv6_devconf *all = net->ipv6.devconf_all;

	if (!all)
		return;
	WRITE_ONCE(all->mc_forwarding, all->mc_forwarding + delta);
	inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, all);
}

static netdev_tx_t ip6mr_register_xmit(struct sk_buff *skb, struct net_device *dev);

// The register device sits on top of no other device, so it reports link 0.
static int ip6mr_register_iflink(const struct net_device *) { return 0; }

static constexpr struct net_device_ops ip6mr_register_ops = [] {
	struct net_device_ops o = {};
	o.ndo_start_xmit = ip6mr_register_xmit;
	o.ndo_get_iflink = ip6mr_register_iflink;
	return o;
}();

static void ip6mr_register_setup(struct net_device *dev)
{
	dev->type = REG_DEV_TYPE;
	dev->mtu = REG_DEV_MTU;
	dev->flags = IFFLAG_NOARP;
	dev->device_ops = &ip6mr_register_ops;
	// Hands the final free of the structure to unregistration, which is why the paths that
	// unregister this device never call free_netdev on it.
	dev->needs_free = true;
	// Keeps the device in the namespace whose table it serves; moving it would separate it from
	// the interface slot that refers to it.
	dev->features |= (netdev_features_t)1 << NETDEV_FEAT_NETNS_LOCAL_BIT;
}

// Creates, registers and opens the device, or returns null with nothing left behind. Table 100
// gets "pim6reg100", while the default table uses the bare name. A device that failed to register
// is freed directly; once registered, unregistering is the whole undo.
static struct net_device *ip6mr_register_create(struct net_namespace *net, struct mr_table *mrt)
{
	char name[IFNAMSIZ];
	struct net_device *dev;

	if (mrt->id == IP6MR_TABLE_DEFAULT)
		strscpy(name, "pim6reg", sizeof(name));
	else
		snprintf(name, sizeof(name), "pim6reg%u", mrt->id);
	dev = alloc_netdev(0, name, NAME_UNKNOWN, ip6mr_register_setup);
	if (!dev)
		return nullptr;
	dev->nd_net = net;
	if (register_netdevice(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	if (dev_open(dev, nullptr)) {
		unregister_netdevice(dev);
		return nullptr;
	}
	return dev;
}

// Fills one free slot of the table. The caller holds RTNL, as the notification at the end asserts.
// The device reference and the allmulti count taken here are given back by ip6mr_delete_interface,
// so each failure branch has to return exactly what it took by that point.
int ip6mr_add_interface(struct net_namespace *net, struct mr_table *mrt, struct ip6_mr_if_request *req,
			bool from_daemon)
{
	int vifi = req->slot;
	struct vif_device *v;
	struct net_device *dev;
	int err;

	if (vifi >= IP6_MR_MAX_IFS)
		return -ENFILE;
	v = &mrt->vifs[vifi];
	if (mr_vif_used(v))
		return -EADDRINUSE;

	switch (req->flags) {
	// A table has at most one register interface, remembered by its slot in reg_vif. Its device is
	// created here instead of being looked up.
	case IP6_MR_IF_REGISTER:
		if (mrt->reg_vif >= 0)
			return -EADDRINUSE;
		dev = ip6mr_register_create(net, mrt);
		if (!dev)
			return -ENOBUFS;
		netdev_ref_hold(dev);
		// Multicast routing needs frames for groups that the host itself never joined, so the
		// device is asked to accept all multicast.
		err = dev_set_allmulti(dev, 1);
		if (err) {
			unregister_netdevice(dev);
			netdev_ref_put(dev);
			return err;
		}
		break;
	case 0:
		dev = __dev_get_by_index(net, req->ifindex);
		if (!dev)
			return -EADDRNOTAVAIL;
		netdev_ref_hold(dev);
		err = dev_set_allmulti(dev, 1);
		if (err) {
			netdev_ref_put(dev);
			return err;
		}
		break;
	default:
		return -EINVAL;
	}

	ip6mr_mc_forwarding_change(dev, 1);
	// An interface that does not come from the control socket is marked static, which lets it
	// survive the flush made when the daemon leaves.
	vif_device_init(v, dev, req->rate_limit, req->threshold,
			(unsigned short)(req->flags | (!from_daemon ? IP6_MR_IF_STATIC : 0)), IP6_MR_IF_REGISTER);
	// Published only after vif_device_init has filled the slot: forwarding code finds a slot
	// through this pointer under RCU and then reads its other fields without a lock.
	rcu_assign_pointer(v->dev, dev);
	if (v->flags & IP6_MR_IF_REGISTER)
		mrt->reg_vif = vifi;
	// vif_count is the highest used slot plus one, not the number of interfaces. Using slots 0 and
	// 5 gives 6, with empty slots in between that every walk has to skip.
	if (vifi + 1 > mrt->vif_count)
		mrt->vif_count = vifi + 1;
	ip6mr_notify_vif(net, FIB_EVENT_VIF_ADD, v, dev, vifi, mrt->id);
	return 0;
}

// Empties one slot under RTNL. A nonzero notify means that the device is already being
// unregistered by someone else, so the register device must not be unregistered again; head, when
// given, collects such devices for one batch.
int ip6mr_delete_interface(struct mr_table *mrt, int vifi, int notify, struct list_head *head)
{
	struct vif_device *v;
	struct net_device *dev;

	if (vifi < 0 || vifi >= mrt->vif_count)
		return -EADDRNOTAVAIL;
	v = &mrt->vifs[vifi];
	dev = rtnl_deref(v->dev);
	if (!dev)
		return -EADDRNOTAVAIL;

	// Announced while the slot still holds its device and flags, since the event describes the
	// interface that is going away.
	ip6mr_notify_vif(mrt->net, FIB_EVENT_VIF_DEL, v, dev, vifi, mrt->id);
	// Cleared before the reference is dropped at the end, so new readers no longer find the device
	// through this slot.
	RCU_INIT_POINTER(v->dev, nullptr);
	if (vifi == mrt->reg_vif)
		mrt->reg_vif = -1;
	if (vifi + 1 == mrt->vif_count) {
		int tmp;

		// Pulls vif_count down over trailing empty slots. With slots 0, 2 and 5 in use, deleting 5
		// stops at 2 and sets the count to 3; deleting the only interface in slot 0 never enters
		// the loop, and -1 + 1 gives 0.
		for (tmp = vifi - 1; tmp >= 0; tmp--) {
			if (mr_vif_used(&mrt->vifs[tmp]))
				break;
		}
		mrt->vif_count = tmp + 1;
	}
	dev_set_allmulti(dev, -1);
	ip6mr_mc_forwarding_change(dev, -1);
	if ((v->flags & IP6_MR_IF_REGISTER) && !notify)
		unregister_netdevice_queue(dev, head);
	netdev_ref_put(dev);
	return 0;
}

/* ---- Cache entries ---- */

static void ip6mr_entry_free_rcu(struct callback_head *head)
{
	struct mr_mfc *c = container_of(head, struct mr_mfc, rcu);

	kmem_cache_free(ip6mr_entry_cache, ip6mr_of(c));
}

// An entry for a flow the daemon has not answered yet. It is allocated with the unresolved
// spinlock held, so the allocation may not sleep. Only the unres side of the entry is prepared,
// and the special parent value marks that its counters and thresholds must not be read.
static struct ip6mr_cache_entry *ip6mr_entry_alloc_unres(void)
{
	auto *c = (struct ip6mr_cache_entry *)kmem_cache_zalloc(ip6mr_entry_cache, GFP_ATOMIC);

	if (!c)
		return nullptr;
	c->common.free = ip6mr_entry_free_rcu;
	skb_queue_head_init(&c->common.u.unres.waiting);
	c->common.u.unres.expires = jiffies + IP6MR_UNRES_TIMEOUT;
	c->common.parent = MR_PARENT_UNRESOLVED;
	return c;
}

static struct ip6mr_cache_entry *ip6mr_entry_alloc(void)
{
	auto *c = (struct ip6mr_cache_entry *)kmem_cache_zalloc(ip6mr_entry_cache, GFP_KERNEL);

	if (!c)
		return nullptr;
	c->common.free = ip6mr_entry_free_rcu;
	// Backdated by 301 ticks so that the first packet on a wrong interface is reported at once. At
	// jiffies 10000 this stores 9699, and 9699 + 300 = 9999 already lies in the past.
	c->common.u.res.assert_time = jiffies - ASSERT_INTERVAL - 1;
	// Together with an upper bound of zero this is an empty output range until
	// ip6mr_update_thresholds finds a usable interface.
	c->common.u.res.oif_lo = IP6_MR_MAX_IFS;
	// The creator's reference; ip6mr_unlink_route drops it when the entry leaves the table.
	refcount_set(&c->common.u.res.refcount, 1);
	return c;
}

// Exact match of origin and group. The -1 means that any parent interface will do, so with several
// entries under one key the caller does not choose which it gets. The result is valid only within
// the caller's RCU section or under RTNL.
struct ip6mr_cache_entry *ip6mr_cache_lookup(struct mr_table *mrt, const struct in6_addr *origin,
					     const struct in6_addr *group)
{
	struct ip6mr_key key = {*group, *origin};

	return (struct ip6mr_cache_entry *)mr_mfc_find_parent(mrt, &key, -1);
}

struct ip6mr_cache_entry *ip6mr_cache_lookup_parent(struct mr_table *mrt, const struct in6_addr *origin,
						    const struct in6_addr *group, int parent)
{
	struct ip6mr_key key = {*group, *origin};

	return (struct ip6mr_cache_entry *)mr_mfc_find_parent(mrt, &key, parent);
}

// Wildcard lookup, used after the exact one has failed. The key has a zero origin, so it finds (*,
// G) entries for the interface; when the group is zero as well, only a (*, *) entry with that
// parent can fit.
struct ip6mr_cache_entry *ip6mr_cache_lookup_any(struct mr_table *mrt, const struct in6_addr *group, int vifi)
{
	struct ip6mr_key key = {*group, {}};

	if (ip6mr_addr_any(group))
		return (struct ip6mr_cache_entry *)mr_mfc_find_any_parent(mrt, vifi);
	return (struct ip6mr_cache_entry *)mr_mfc_find_any(mrt, vifi, &key);
}

// Rebuilds the output set from the caller's thresholds. Slots that are empty, zero or MR_TTL_NEVER
// stay closed. The range is half open: outputs 1 and 4 give oif_lo 1 and oif_hi 5, and slots 2 and
// 3 inside it keep MR_TTL_NEVER.
static void ip6mr_update_thresholds(struct mr_table *mrt, struct mr_mfc *c, const u8 *ttls)
{
	c->u.res.oif_lo = IP6_MR_MAX_IFS;
	c->u.res.oif_hi = 0;
	memset(c->u.res.ttls, MR_TTL_NEVER, IP6_MR_MAX_IFS);
	for (int vifi = 0; vifi < mrt->vif_count; vifi++) {
		if (mr_vif_used(&mrt->vifs[vifi]) && ttls[vifi] && ttls[vifi] < MR_TTL_NEVER) {
			c->u.res.ttls[vifi] = ttls[vifi];
			if (c->u.res.oif_lo > vifi)
				c->u.res.oif_lo = vifi;
			if (c->u.res.oif_hi <= vifi)
				c->u.res.oif_hi = vifi + 1;
		}
	}
	c->u.res.last_used = jiffies;
}

// A waiting route-get request: strip the fake header and turn what follows into an error message.
static void ip6mr_answer_request_error(struct net_namespace *net, struct sk_buff *skb, int error)
{
	const unsigned int len = (unsigned int)nlmsg_msg_size(sizeof(struct nlmsg_ack_payload));
	struct nlmsg_ack_payload *e;
	struct nlmsghdr *nlh;

	skb_pull(skb, sizeof(struct ipv6_header));
	// A short buffer is stretched to the size of an error message, or dropped when its tail has no
	// room. A longer one is cut by the trim below.
	if (skb->len < len) {
		if (skb_tailroom(skb) < (int)(len - skb->len)) {
			kfree_skb(skb);
			return;
		}
		skb_put(skb, len - skb->len);
	}
	skb_trim(skb, len);
	nlh = (struct nlmsghdr *)skb->data;
	nlh->nlmsg_type = NLMSG_TYPE_ERROR;
	nlh->nlmsg_len = len;
	e = (struct nlmsg_ack_payload *)nlmsg_data(nlh);
	e->error = error;
	memset(&e->msg, 0, sizeof(e->msg));
	rtnl_unicast(skb, net, NL_CB(skb).portid);
}

// Real packets carry version 6; the fake header built by ip6mr_get_route is zeroed and so reads as
// version 0. That one field tells the two kinds of buffer in a waiting queue apart.
static bool ip6mr_is_request(const struct sk_buff *skb)
{
	return ipv6_header_version(ipv6_hdr(skb)) == 0;
}

// The entry must already be off the unresolved list. Waiting route requests are answered with
// -ETIMEDOUT so that nobody waits forever, and data packets are dropped. The entry itself is freed
// through RCU.
static void ip6mr_destroy_unresolved(struct mr_table *mrt, struct ip6mr_cache_entry *c)
{
	struct net_namespace *net = mrt->net;
	struct sk_buff *skb;

	atomic_dec(&mrt->unres_count);
	while ((skb = __skb_dequeue(&c->common.u.unres.waiting))) {
		if (ip6mr_is_request(skb))
			ip6mr_answer_request_error(net, skb, -ETIMEDOUT);
		else
			kfree_skb(skb);
	}
	call_rcu(&c->common.rcu, c->common.free);
}

// Caller holds the unresolved lock.
static void ip6mr_expire_unresolved(struct mr_table *mrt)
{
	unsigned long now = jiffies;
	unsigned long next = IP6MR_UNRES_TIMEOUT;
	struct mr_mfc *c, *tmp;

	list_for_each_entry_safe(c, tmp, &mrt->unres_queue, list) {
		if (time_after(c->u.unres.expires, now)) {
			unsigned long left = c->u.unres.expires - now;

			if (left < next)
				next = left;
			continue;
		}
		list_del(&c->list);
		ip6mr_route_event(mrt, ip6mr_of(c), RTM_DELROUTE);
		ip6mr_destroy_unresolved(mrt, ip6mr_of(c));
	}
	if (!list_empty(&mrt->unres_queue))
		mod_timer(&mrt->expiry_timer, jiffies + next);
}

static void ip6mr_expire_timer(struct timer_list *t)
{
	struct mr_table *mrt = container_of(t, struct mr_table, expiry_timer);

	// Only tries the lock, because ip6mr_add_route waits for this handler with timer_delete_sync
	// while holding it; a handler that spun here would deadlock with that wait. On failure it
	// tries again one tick later.
	if (!spin_trylock(&ip6mr_unres_lock)) {
		mod_timer(&mrt->expiry_timer, jiffies + 1);
		return;
	}
	if (!list_empty(&mrt->unres_queue))
		ip6mr_expire_unresolved(mrt);
	spin_unlock(&ip6mr_unres_lock);
}

// Hands the waiting packets of a just resolved entry on: route answers to their requesters, data forwarded.
static void ip6mr_replay(struct net_namespace *net, struct mr_table *mrt, struct ip6mr_cache_entry *uc,
			 struct ip6mr_cache_entry *c)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&uc->common.u.unres.waiting))) {
		if (ip6mr_is_request(skb)) {
			// skb_pull returns the new start of data, which is the netlink message that was being
			// built when the request had to wait. It is completed in place and its length
			// corrected before sending.
			auto *nlh = (struct nlmsghdr *)skb_pull(skb, sizeof(struct ipv6_header));

			if (mr_fill_mroute(mrt, skb, &c->common, (struct rtmsg *)nlmsg_data(nlh)) > 0) {
				nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (u8 *)nlh);
				rtnl_unicast(skb, net, NL_CB(skb).portid);
			} else {
				// The error helper strips a fake header itself, so the one removed above has to be
				// put back first.
				skb_push(skb, sizeof(struct ipv6_header));
				ip6mr_answer_request_error(net, skb, -EMSGSIZE);
			}
		} else {
			// Forwarding dereferences interface pointers under RCU, and this caller runs under
			// RTNL with no read section of its own. The packet is consumed by the call.
			rcu_read_lock();
			ip6mr_forward_packet(net, mrt, skb->dev, skb, c);
			rcu_read_unlock();
		}
	}
}

// The request only says which interfaces are outputs. Each chosen one gets threshold 1, so a
// packet needs a hop limit of at least 2 to leave through it.
static void ip6mr_ttls_from_set(const struct ip6_mr_route_request *req, u8 *ttls)
{
	for (unsigned int i = 0; i < IP6_MR_MAX_IFS; i++)
		ttls[i] = ip6_mr_ifset_has(req, i) ? 1 : MR_TTL_NEVER;
}

// Adds an entry or updates an existing one in place; the caller holds RTNL. With parent -1 an
// entry for the same origin and group is replaced whatever its parent, while a given parent lets
// entries that differ only in parent exist side by side.
int ip6mr_add_route(struct net_namespace *net, struct mr_table *mrt, struct ip6_mr_route_request *req,
		    bool from_daemon, int parent)
{
	const struct in6_addr *origin = &req->origin.sin6_addr, *group = &req->group.sin6_addr;
	struct ip6mr_cache_entry *uc = nullptr, *c;
	u8 ttls[IP6_MR_MAX_IFS];
	struct mr_mfc *m;
	int err;

	if (req->parent >= IP6_MR_MAX_IFS)
		return -ENFILE;
	ip6mr_ttls_from_set(req, ttls);

	rcu_read_lock();
	c = ip6mr_cache_lookup_parent(mrt, origin, group, parent);
	rcu_read_unlock();
	// The entry can be used after the read section has ended because entries are unlinked only
	// under RTNL, which is held here.
	if (c) {
		WRITE_ONCE(c->common.parent, req->parent);
		ip6mr_update_thresholds(mrt, &c->common, ttls);
		if (!from_daemon)
			c->common.flags |= MR_ENTRY_STATIC;
		ip6mr_notify_entry(net, FIB_EVENT_ENTRY_REPLACE, c, mrt->id);
		ip6mr_route_event(mrt, c, RTM_NEWROUTE);
		return 0;
	}

	// A zero group is allowed as the wildcard of (*, *) entries; any other group has to be a
	// multicast address. The test applies to new entries only.
	if (!ip6mr_addr_any(group) && !ipv6_addr_is_multicast(group))
		return -EINVAL;

	c = ip6mr_entry_alloc();
	if (!c)
		return -ENOMEM;
	c->origin = *origin;
	c->group = *group;
	c->common.parent = req->parent;
	ip6mr_update_thresholds(mrt, &c->common, ttls);
	if (!from_daemon)
		c->common.flags |= MR_ENTRY_STATIC;

	// The table accepts several entries with the same key, so a duplicate would not be refused
	// here; the lookup above is what prevents it. The entry is completely filled by now, since
	// packets can find it as soon as this returns.
	err = rhltable_insert(&mrt->cache_hash, &c->common.hash_link, ip6mr_hash_params);
	if (err) {
		pr_err("ip6mr: rhtable insert error %d\n", err);
		kmem_cache_free(ip6mr_entry_cache, c);
		return err;
	}
	list_add_tail_rcu(&c->common.list, &mrt->cache_list);

	// Searched after the insert on purpose. From the insert on, new packets find the resolved
	// entry, and those that came earlier are in this queue. In the opposite order a packet could
	// be queued just after the search and sit there until it expired.
	spin_lock_bh(&ip6mr_unres_lock);
	list_for_each_entry(m, &mrt->unres_queue, list) {
		struct ip6mr_cache_entry *u = ip6mr_of(m);

		if (ipv6_addr_same(&u->origin, &c->origin) && ipv6_addr_same(&u->group, &c->group)) {
			list_del(&m->list);
			atomic_dec(&mrt->unres_count);
			uc = u;
			break;
		}
	}
	// With nothing left to expire the timer is stopped. Waiting for a running handler under the
	// lock works only because that handler uses a trylock.
	if (list_empty(&mrt->unres_queue))
		timer_delete_sync(&mrt->expiry_timer);
	spin_unlock_bh(&ip6mr_unres_lock);

	// Once unlisted, the old entry and its queue can be reached by no other queueing or expiry
	// code, so the packets are handed on without the lock.
	if (uc) {
		ip6mr_replay(net, mrt, uc, c);
		call_rcu(&uc->common.rcu, uc->common.free);
	}
	ip6mr_notify_entry(net, FIB_EVENT_ENTRY_ADD, c, mrt->id);
	ip6mr_route_event(mrt, c, RTM_NEWROUTE);
	return 0;
}

// Takes the entry out of both hash and list before announcing it, then drops the creator's
// reference. The announcements still read the entry, so the put has to come last.
static void ip6mr_unlink_route(struct mr_table *mrt, struct ip6mr_cache_entry *c)
{
	rhltable_remove(&mrt->cache_hash, &c->common.hash_link, ip6mr_hash_params);
	list_del_rcu(&c->common.list);
	ip6mr_notify_entry(mrt->net, FIB_EVENT_ENTRY_DEL, c, mrt->id);
	ip6mr_route_event(mrt, c, RTM_DELROUTE);
	mr_entry_put(&c->common);
}

int ip6mr_delete_route(struct mr_table *mrt, struct ip6_mr_route_request *req, int parent)
{
	struct ip6mr_cache_entry *c;

	rcu_read_lock();
	c = ip6mr_cache_lookup_parent(mrt, &req->origin.sin6_addr, &req->group.sin6_addr, parent);
	rcu_read_unlock();
	if (!c)
		return -ENOENT;
	ip6mr_unlink_route(mrt, c);
	return 0;
}

// Static and dynamic items are selected by separate flags: a leaving daemon passes
// IP6_MR_FLUSH_IFS and IP6_MR_FLUSH_ROUTES, so everything marked static stays. The caller holds
// RTNL.
void ip6mr_flush(struct mr_table *mrt, int flags)
{
	struct mr_mfc *c, *next;
	LIST_HEAD(kill);

	if (flags & (IP6_MR_FLUSH_IFS | IP6_MR_FLUSH_STATIC_IFS)) {
		// Deleting the last used slot lowers vif_count to i or less, which ends the loop early;
		// this skips nothing, as only empty slots were trimmed.
		for (int i = 0; i < mrt->vif_count; i++) {
			struct vif_device *v = &mrt->vifs[i];

			if (!mr_vif_used(v))
				continue;
			if (((v->flags & IP6_MR_IF_STATIC) && !(flags & IP6_MR_FLUSH_STATIC_IFS)) ||
			    (!(v->flags & IP6_MR_IF_STATIC) && !(flags & IP6_MR_FLUSH_IFS)))
				continue;
			ip6mr_delete_interface(mrt, i, 0, &kill);
		}
		// Register devices collected by the deletions are unregistered together here. The list
		// stays empty when no register interface was among them.
		unregister_netdevice_many(&kill);
	}

	if (flags & (IP6_MR_FLUSH_ROUTES | IP6_MR_FLUSH_STATIC_ROUTES)) {
		list_for_each_entry_safe(c, next, &mrt->cache_list, list) {
			if (((c->flags & MR_ENTRY_STATIC) && !(flags & IP6_MR_FLUSH_STATIC_ROUTES)) ||
			    (!(c->flags & MR_ENTRY_STATIC) && !(flags & IP6_MR_FLUSH_ROUTES)))
				continue;
			ip6mr_unlink_route(mrt, ip6mr_of(c));
		}
	}

	// Unresolved entries come from traffic and are never static, so they go with the ordinary
	// routes flag. The count is read without the lock merely to avoid taking it when there is
	// nothing to do.
	if ((flags & IP6_MR_FLUSH_ROUTES) && atomic_read(&mrt->unres_count) != 0) {
		spin_lock_bh(&ip6mr_unres_lock);
		list_for_each_entry_safe(c, next, &mrt->unres_queue, list) {
			list_del(&c->list);
			ip6mr_route_event(mrt, ip6mr_of(c), RTM_DELROUTE);
			ip6mr_destroy_unresolved(mrt, ip6mr_of(c));
		}
		spin_unlock_bh(&ip6mr_unres_lock);
	}
}

/* ---- Upcalls ---- */

int ip6mr_report(struct mr_table *mrt, struct sk_buff *pkt, int vifi, int type)
{
	struct ip6mr_upcall *msg;
	struct sk_buff *skb;
	struct sock *ctl_sk;
	int ret;

	if (type == IP6_MR_UPCALL_WHOLEPKT || type == IP6_MR_UPCALL_WRIFWHOLE) {
		skb = skb_realloc_headroom(pkt, sizeof(struct ip6mr_upcall));
		if (!skb)
			return -ENOBUFS;
		// The copy keeps the offsets: the message goes right in front of the packet's IPv6 header.
		if (skb_network_offset(skb) > 0)
			skb_pull(skb, (unsigned int)skb_network_offset(skb));
		else if (skb_network_offset(skb) < 0)
			skb_push(skb, (unsigned int)-skb_network_offset(skb));
		skb_push(skb, sizeof(struct ip6mr_upcall));
		skb_reset_network_header(skb);
		msg = (struct ip6mr_upcall *)skb->data;
		memset(msg, 0, sizeof(*msg));
		// For a whole packet the slot comes from the table's register interface and the vifi
		// argument is ignored; the wrong-interface variant reports the arriving interface.
		msg->slot = (u16)(type == IP6_MR_UPCALL_WHOLEPKT ? READ_ONCE(mrt->reg_vif) : vifi);
	} else {
		struct dst_entry *dst = skb_dst(pkt);

		// Room for the packet's 40-byte IPv6 header followed by the upcall record. The daemon gets
		// only addresses and interface here, not the payload.
		skb = alloc_skb(2 * sizeof(struct ipv6_header), GFP_ATOMIC);
		if (!skb)
			return -ENOBUFS;
		skb_put_data(skb, skb_network_header(pkt), sizeof(struct ipv6_header));
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, sizeof(struct ipv6_header));
		msg = (struct ip6mr_upcall *)skb_put_zero(skb, sizeof(struct ip6mr_upcall));
		msg->slot = (u16)vifi;
		// The packet may hold its route without a counted reference, so the route is attached to
		// the message only if a live reference can be taken.
		if (dst && dst_hold_live(dst))
			skb_dst_set(skb, dst);
	}
	msg->zero = 0;
	msg->type = (u8)type;
	msg->pad = 0;
	msg->src = ipv6_hdr(pkt)->saddr;
	msg->dst = ipv6_hdr(pkt)->daddr;
	skb->ip_summed = CSUM_UNNECESSARY;

	// The read section spans the delivery, since the control socket is kept in memory by RCU
	// alone; INIT marks it for a delayed free for this purpose.
	rcu_read_lock();
	ctl_sk = rcu_dereference(mrt->ctl_sk);
	if (!ctl_sk) {
		rcu_read_unlock();
		kfree_skb(skb);
		return -EINVAL;
	}
	// Multicast netlink listeners get their copy before the socket queue takes the buffer, because
	// after a successful queueing it belongs to the socket.
	ip6mr_cache_report(mrt, skb, msg);
	ret = sock_queue_rcv_skb(ctl_sk, skb);
	rcu_read_unlock();
	if (ret < 0) {
		pr_warn_ratelimited("mroute6: pending queue full, dropping entries\n");
		kfree_skb(skb);
	}
	return ret;
}

// Holds a packet until the daemon supplies a route, and consumes the buffer whether it succeeds or
// fails. Only the first packet of an origin and group creates an entry and an upcall; later ones
// join its queue. The lock covers search and insertion, so two processors cannot both create an
// entry for one flow.
int ip6mr_queue_unresolved(struct mr_table *mrt, int vifi, struct sk_buff *skb, struct net_device *dev)
{
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	struct ip6mr_cache_entry *c = nullptr;
	struct mr_mfc *m;
	bool found = false;
	int err;

	spin_lock_bh(&ip6mr_unres_lock);
	list_for_each_entry(m, &mrt->unres_queue, list) {
		c = ip6mr_of(m);
		if (ipv6_addr_same(&c->group, &hdr->daddr) && ipv6_addr_same(&c->origin, &hdr->saddr)) {
			found = true;
			break;
		}
	}

	if (!found) {
		c = ip6mr_entry_alloc_unres();
		if (!c) {
			spin_unlock_bh(&ip6mr_unres_lock);
			kfree_skb(skb);
			return -ENOBUFS;
		}
		c->origin = hdr->saddr;
		c->group = hdr->daddr;
		// The daemon is asked before the entry is listed. If that fails, for example because no
		// daemon is attached, the entry is discarded and no packet waits for an answer that cannot
		// come.
		err = ip6mr_report(mrt, skb, vifi, IP6_MR_UPCALL_NOCACHE);
		if (err < 0) {
			spin_unlock_bh(&ip6mr_unres_lock);
			call_rcu(&c->common.rcu, c->common.free);
			kfree_skb(skb);
			return err;
		}
		atomic_inc(&mrt->unres_count);
		list_add(&c->common.list, &mrt->unres_queue);
		ip6mr_route_event(mrt, c, RTM_NEWROUTE);
		// Arms the expiry timer for the new entry and clears out any older ones that are due.
		ip6mr_expire_unresolved(mrt);
	}

	// The limit is per flow. With IP6MR_UNRES_MAX_PKTS buffers waiting, the next one is dropped,
	// but the entry and those already queued remain.
	if (skb_queue_len(&c->common.u.unres.waiting) >= IP6MR_UNRES_MAX_PKTS) {
		kfree_skb(skb);
		err = -ENOBUFS;
	} else {
		if (dev) {
			// Replay forwards by the buffer's device, so it has to be the interface the table
			// knows, which can differ from the l3mdev master that the packet carried.
			skb->dev = dev;
			skb->skb_iif = dev->ifindex;
		}
		__skb_queue_tail(&c->common.u.unres.waiting, skb);
		err = 0;
	}
	spin_unlock_bh(&ip6mr_unres_lock);
	return err;
}

/* ---- Device events ---- */

static int ip6mr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct ip6mr_net *mn = ip6mr_pernet(dev_net(dev));
	struct mr_table *mrt;

	if (event != NETDEV_UNREGISTER || !mn || !mn->tables.next)
		return NOTIFY_DONE;
	list_for_each_entry(mrt, &mn->tables, list) {
		for (int ct = 0; ct < mrt->vif_count; ct++) {
			if (rcu_access_pointer(mrt->vifs[ct].dev) == dev)
				ip6mr_delete_interface(mrt, ct, 1, nullptr);
		}
	}
	return NOTIFY_DONE;
}

static struct notifier_block ip6mr_dev_nb = {ip6mr_device_event, nullptr, 0};

/* ---- The forwarding path ---- */

static int ip6mr_find_vif(const struct mr_table *mrt, const struct net_device *dev)
{
	for (int ct = READ_ONCE(mrt->vif_count) - 1; ct >= 0; ct--) {
		if (rcu_access_pointer(mrt->vifs[ct].dev) == dev)
			return ct;
	}
	return -1;
}

// Runs once the netfilter hook has accepted the packet, either called by the hook or directly by
// ip6mr_forward_one. The route set there supplies both the device for the statistics and the
// output function.
static int ip6mr_forward_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst->dev)
		ip6_stats_inc(net, __in6_dev_get(dst->dev), ipv6_mib::OutForwDatagrams);
	else
		ip6_stats_inc(net, nullptr, ipv6_mib::OutForwDatagrams);
	return dst->output(net, sk, skb);
}

// Sends one buffer out through one interface and consumes it in all cases. The caller must be
// inside an RCU read section, and has already compared the hop limit with the interface's
// threshold.
static void ip6mr_forward_one(struct net_namespace *net, struct mr_table *mrt, struct sk_buff *skb, int vifi)
{
	struct vif_device *v = &mrt->vifs[vifi];
	struct net_device *vif_dev;
	struct rt6_info *rt;
	struct flowi6 fl6 = {};
	int ret;

	vif_dev = rcu_dereference(v->dev);
	if (!vif_dev)
		goto out_free;

	// The register interface does not transmit: the whole packet goes to the daemon as an upcall.
	// That message is a copy, so the original is freed afterwards.
	if (v->flags & IP6_MR_IF_REGISTER) {
		WRITE_ONCE(v->pkt_out, v->pkt_out + 1);
		WRITE_ONCE(v->bytes_out, v->bytes_out + skb->len);
		vif_dev->legacy_stats.tx_bytes += skb->len;
		vif_dev->legacy_stats.tx_packets++;
		ip6mr_report(mrt, skb, vifi, IP6_MR_UPCALL_WHOLEPKT);
		goto out_free;
	}

	fl6.common.oif = v->link;
	fl6.daddr = ipv6_hdr(skb)->daddr;
	rt = ip6_route_output_plain(net, nullptr, &fl6);
	// The route lookup returns an object even on failure, with the error stored inside, so it has
	// to be released here as well.
	if (rt->dst.error) {
		dst_release(&rt->dst);
		goto out_free;
	}
	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	skb->dev = vif_dev;
	WRITE_ONCE(v->pkt_out, v->pkt_out + 1);
	WRITE_ONCE(v->bytes_out, v->bytes_out + skb->len);

	// Buffers cloned for several outputs share their header bytes. A private header is needed
	// before the hop limit is changed, or one decrement would show up in the others; the
	// link-layer room is requested in the same step.
	if (skb_own_head(skb, sizeof(struct ipv6_header) + LL_RESERVED_SPACE(vif_dev)))
		goto out_free;
	// Cannot reach zero: outputs have a threshold of at least 1 and need a hop limit above it, so
	// the smallest value arriving here is 2, which leaves as 1.
	ipv6_hdr(skb)->hop_limit--;
	IP6CB(skb)->flags |= IP6SKB_FORWARDED;
	ret = nf_hook(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, vif_dev, vif_dev, ip6mr_forward_finish);
	// A result of 1 means that the hook let the packet through without taking it over. With any
	// other result the buffer is no longer ours to touch.
	if (ret == 1)
		ip6mr_forward_finish(net, nullptr, skb);
	return;

out_free:
	kfree_skb(skb);
}

// Checks that the packet came in on the entry's parent interface, then copies it to the outputs.
// It consumes the buffer and needs an RCU read section. The counters at the top include packets
// that are dropped later, so they show traffic matched and not traffic forwarded.
void ip6mr_forward_packet(struct net_namespace *net, struct mr_table *mrt, struct net_device *dev,
			  struct sk_buff *skb, struct ip6mr_cache_entry *c)
{
	int true_vifi = ip6mr_find_vif(mrt, dev);
	struct mr_mfc *m = &c->common;
	int vif = m->parent;
	int psend = -1;
	u8 hop_limit;

	// Several processors can forward through the same entry, so these are atomic; relaxed order is
	// enough for plain statistics.
	__atomic_add_fetch(&m->u.res.packets, 1, __ATOMIC_RELAXED);
	__atomic_add_fetch(&m->u.res.bytes, skb->len, __ATOMIC_RELAXED);
	WRITE_ONCE(m->u.res.last_used, jiffies);

	// A (*, G) entry takes what its parent's (*, *) entry would forward from the arriving interface.
	if (ip6mr_addr_any(&c->origin) && true_vifi >= 0) {
		// The same lookup result is cast to struct ip6mr_cache_entry in ip6mr_cache_lookup_any.
		// Both casts hold only while common is the first member of the entry.
		auto *proxy = (struct mr_mfc *)mr_mfc_find_any_parent(mrt, vif);

		if (proxy && proxy->u.res.ttls[true_vifi] < MR_TTL_NEVER)
			goto forward;
	}

	// The packet did not arrive where this flow is expected, so it is dropped and perhaps
	// reported. A report needs a known arriving interface and asserts switched on, and without PIM
	// that interface must also be one of the entry's outputs.
	if (vif >= IP6_MR_MAX_IFS || rcu_access_pointer(mrt->vifs[vif].dev) != dev) {
		__atomic_add_fetch(&m->u.res.wrong_if_count, 1, __ATOMIC_RELAXED);
		if (true_vifi >= 0 && mrt->do_assert &&
		    (mrt->do_pim || m->u.res.ttls[true_vifi] < MR_TTL_NEVER) &&
		    time_after(jiffies, m->u.res.assert_time + ASSERT_INTERVAL)) {
			// Stored before reporting to start the next quiet period: after a report at jiffies
			// 10000, further ones wait until 10301.
			m->u.res.assert_time = jiffies;
			ip6mr_report(mrt, skb, true_vifi, IP6_MR_UPCALL_WRONGIF);
			if (mrt->do_wrvifwhole)
				ip6mr_report(mrt, skb, true_vifi, IP6_MR_UPCALL_WRIFWHOLE);
		}
		goto drop;
	}

forward:
	WRITE_ONCE(mrt->vifs[vif].pkt_in, mrt->vifs[vif].pkt_in + 1);
	WRITE_ONCE(mrt->vifs[vif].bytes_in, mrt->vifs[vif].bytes_in + skb->len);
	hop_limit = ipv6_hdr(skb)->hop_limit;

	// A (*, *) entry only sends towards its upstream, and only what came from elsewhere.
	if (ip6mr_addr_any(&c->origin) && ip6mr_addr_any(&c->group)) {
		if (true_vifi >= 0 && true_vifi != vif && hop_limit > m->u.res.ttls[vif])
			psend = vif;
		goto last;
	}
	for (int ct = m->u.res.oif_hi - 1; ct >= m->u.res.oif_lo; ct--) {
		// A wildcard origin says nothing about where the sender is, so such an entry must not send
		// a packet back out of the interface it came from. Entries with a fixed origin have passed
		// the parent check instead.
		if ((!ip6mr_addr_any(&c->origin) || ct != true_vifi) && hop_limit > m->u.res.ttls[ct]) {
			// Sending lags one step behind so that the last output can take the original buffer.
			// With outputs 1, 2 and 4 the walk clones for 4, clones for 2 and leaves 1 for the
			// original: two clones for three outputs. A failed clone loses only that output's
			// copy.
			if (psend != -1) {
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

				if (skb2)
					ip6mr_forward_one(net, mrt, skb2, psend);
			}
			psend = ct;
		}
	}
last:
	if (psend != -1) {
		ip6mr_forward_one(net, mrt, skb, psend);
		return;
	}
drop:
	kfree_skb(skb);
}

// Entry point for received multicast packets; consumes the buffer on every path. It chooses a
// table by rule, then tries the exact entry, then a wildcard for the arriving interface, and
// finally queues the packet as unresolved. A packet from an interface outside the table is dropped
// with -ENODEV.
int ip6mr_input(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct net_namespace *net = dev_net(dev);
	struct ip6mr_cache_entry *cache;
	struct flowi6 fl6 = {};
	struct mr_table *mrt;
	int vif, err;

	// Behind an l3mdev master the packet's device is the master, while tables list the member
	// interfaces. The member's index is taken from the control block for interface checks, and the
	// rule lookup below still uses the packet's own device.
	if (netif_is_l3_master(dev)) {
		dev = dev_get_by_index_rcu(net, IP6CB(skb)->iif);
		if (!dev) {
			kfree_skb(skb);
			return -ENODEV;
		}
	}

	fl6.common.iif = skb->dev->ifindex;
	fl6.common.mark = skb->mark;
	err = ip6mr_table_lookup(net, &fl6, &mrt);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}

	cache = ip6mr_cache_lookup(mrt, &ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr);
	if (!cache) {
		vif = ip6mr_find_vif(mrt, dev);
		if (vif >= 0)
			cache = ip6mr_cache_lookup_any(mrt, &ipv6_hdr(skb)->daddr, vif);
	}
	if (!cache) {
		vif = ip6mr_find_vif(mrt, dev);
		if (vif >= 0)
			return ip6mr_queue_unresolved(mrt, vif, skb, dev);
		kfree_skb(skb);
		return -ENODEV;
	}
	ip6mr_forward_packet(net, mrt, dev, skb, cache);
	return 0;
}

// Tells whether the table chosen for this packet has a daemon attached. The pointer is only
// compared with null and never followed, so no read section is needed for it.
bool mroute6_is_socket(struct net_namespace *net, struct sk_buff *skb)
{
	struct flowi6 fl6 = {};
	struct mr_table *mrt;

	// A packet without a recorded input interface was made locally and is looked up as if it had
	// come from loopback.
	fl6.common.iif = skb->skb_iif ? skb->skb_iif : LOOPBACK_IFINDEX;
	fl6.common.oif = skb->dev ? skb->dev->ifindex : 0;
	fl6.common.mark = skb->mark;
	if (ip6mr_table_lookup(net, &fl6, &mrt) < 0)
		return false;
	return rcu_access_pointer(mrt->ctl_sk) != nullptr;
}

/* ---- The register device and PIM registers ---- */

static netdev_tx_t ip6mr_register_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);
	struct flowi6 fl6 = {};
	struct mr_table *mrt;
	unsigned int hdr_len = 0;

	fl6.common.oif = dev->ifindex;
	fl6.common.iif = skb->skb_iif ? skb->skb_iif : LOOPBACK_IFINDEX;
	fl6.common.mark = skb->mark;
	// Minimum header lengths for IPv4 and IPv6. The header must lie in linear memory before it is
	// read; other protocols keep zero and skip that check.
	if (skb->protocol == htons(0x0800))
		hdr_len = 20;
	else if (skb->protocol == htons(0x86DD))
		hdr_len = sizeof(struct ipv6_header);
	if ((hdr_len && (skb_network_offset(skb) < 0 ||
			 !skb_may_pull(skb, (unsigned int)skb_network_offset(skb) + hdr_len))) ||
	    ip6mr_table_lookup(net, &fl6, &mrt) < 0) {
		dev->legacy_stats.tx_errors++;
		goto out;
	}
	dev->legacy_stats.tx_bytes += skb->len;
	dev->legacy_stats.tx_packets++;
	rcu_read_lock();
	ip6mr_report(mrt, skb, READ_ONCE(mrt->reg_vif), IP6_MR_UPCALL_WHOLEPKT);
	rcu_read_unlock();
out:
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// Unwraps a PIM register message and feeds the inner packet back into the stack as if it had
// arrived on the table's register device. Bad or unwanted messages are dropped silently, with 0
// returned in both cases because the buffer is always consumed.
int ip6mr_register_receive(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);
	const struct ipv6_header *inner;
	struct net_device *reg_dev = nullptr;
	struct flowi6 fl6 = {};
	struct mr_table *mrt;
	const u8 *pim;
	int reg_vif;

	// Delivery leaves the data at the PIM header.
	if (!skb_may_pull(skb, PIM_HDR_LEN + sizeof(struct ipv6_header)))
		goto drop;
	pim = skb->data;
	// 0x21 is PIM version 2 in the upper four bits and message type 1, register, in the lower
	// four.
	if (pim[0] != 0x21 || (get_unaligned_be32(pim + 4) & PIM_NULL_REGISTER))
		goto drop;
	// The sum covers the PIM header with the pseudo-header, or by some senders the whole message without it.
	if (csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, PIM_HDR_LEN, PIM_PROTO,
			    skb_checksum(skb, 0, (int)PIM_HDR_LEN, 0)) &&
	    csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)))
		goto drop;
	inner = (const struct ipv6_header *)(pim + PIM_HDR_LEN);
	if (!ipv6_addr_is_multicast(&inner->daddr) || !inner->payload_len ||
	    ntohs(inner->payload_len) + PIM_HDR_LEN > skb->len)
		goto drop;

	fl6.common.iif = skb->dev->ifindex;
	fl6.common.mark = skb->mark;
	if (ip6mr_table_lookup(net, &fl6, &mrt) < 0)
		goto drop;
	reg_vif = READ_ONCE(mrt->reg_vif);
	if (reg_vif >= 0)
		reg_dev = rcu_dereference(mrt->vifs[reg_vif].dev);
	if (!reg_dev)
		goto drop;

	// The inner header starts 8 bytes into the data, so the pull leaves the packet beginning at
	// its own IPv6 header. Protocol, checksum state and device are then reset, as they described
	// the outer packet.
	skb->mac_header = skb->network_header;
	skb_pull(skb, (unsigned int)((const u8 *)inner - skb->data));
	skb_reset_network_header(skb);
	skb->protocol = htons(0x86DD);
	skb->ip_summed = CSUM_NONE;
	reg_dev->legacy_stats.rx_packets++;
	// Counted after the pull, so the device statistics contain the inner packet without its PIM
	// header.
	reg_dev->legacy_stats.rx_bytes += skb->len;
	skb_scrub_packet(skb, dev_net(reg_dev) != net);
	skb->dev = reg_dev;
	if (!skb->l4_hash)
		skb->hash = 0;
	skb->queue_mapping = 0;
	netif_rx(skb);
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

static const struct inet6_protocol pim6_protocol = {ip6mr_register_receive, nullptr, 0};

/* ---- Route get for multicast destinations ---- */

// A shared route's keys are its prefixes: the queried source and group are the ones the
// message being built already carries, with their full length.
static void ip6mr_query_addresses(struct sk_buff *skb, const struct rtmsg *rtm, struct in6_addr *src,
				  struct in6_addr *dst)
{
	const u8 *p = (const u8 *)rtm + NLMSG_ALIGN(sizeof(*rtm));
	const u8 *end = skb_tail_pointer(skb);

	if (p < skb->data || p > end)
		return;
	// Walks the attributes written so far and stops at one that is shorter than its header or runs
	// past the tail. A full address has length 4 + 16 = 20; anything else is passed over, as are
	// addresses whose header length is not 128.
	while (end - p >= (long)sizeof(struct nlattr)) {
		const struct nlattr *nla = (const struct nlattr *)p;

		if (nla->nla_len < sizeof(*nla) || nla->nla_len > end - p)
			break;
		if (nla->nla_len == sizeof(*nla) + 16) {
			if (nla->nla_type == RTA_SRC && rtm->rtm_src_len == 128)
				memcpy(src, nla_data(nla), 16);
			else if (nla->nla_type == RTA_DST && rtm->rtm_dst_len == 128)
				memcpy(dst, nla_data(nla), 16);
		}
		p += NLA_ALIGN(nla->nla_len);
	}
}

// Completes a route answer with multicast details. A positive result means the message is filled
// in; 0 after queueing means that the answer will follow when the entry resolves or expires, so
// the caller must not send its own buffer as the reply.
int ip6mr_get_route(struct net_namespace *net, struct sk_buff *skb, struct rtmsg *rtm, u32 portid)
{
	struct mr_table *mrt = ip6mr_find_table(net, IP6MR_TABLE_DEFAULT);
	auto *rt = (struct rt6_info *)skb_dst(skb);
	struct ip6mr_cache_entry *cache;
	struct net_device *dev;
	struct in6_addr src = {}, dst = {};
	int vif = -1, err;

	if (!mrt)
		return -ENOENT;
	if (rt) {
		src = rt->src_key.addr;
		dst = rt->dst_key.addr;
	}
	ip6mr_query_addresses(skb, rtm, &src, &dst);
	rcu_read_lock();
	dev = skb->dev;
	if (dev)
		vif = ip6mr_find_vif(mrt, dev);
	cache = ip6mr_cache_lookup(mrt, &src, &dst);
	if (!cache && vif >= 0)
		cache = ip6mr_cache_lookup_any(mrt, &dst, vif);
	if (!cache) {
		struct ipv6_header *hdr;
		struct sk_buff *req;

		if (vif < 0) {
			rcu_read_unlock();
			return -ENODEV;
		}
		// The reply being built rides behind a fake header of version 0, so that the answer can be
		// completed in place once the entry resolves.
		req = skb_realloc_headroom(skb, sizeof(struct ipv6_header));
		if (!req) {
			rcu_read_unlock();
			return -ENOMEM;
		}
		// Both later outcomes, the completed answer and the timeout error, are addressed with this
		// stored port, long after the original request has ended.
		NL_CB(req).portid = portid;
		skb_push(req, sizeof(struct ipv6_header));
		skb_reset_network_header(req);
		hdr = ipv6_hdr(req);
		memset(hdr, 0, sizeof(*hdr));
		hdr->nexthdr = NEXTHDR_NONE;
		hdr->saddr = src;
		hdr->daddr = dst;
		// Takes ownership of the copy even when it fails, so there is nothing to free here. The
		// caller's own buffer is untouched.
		err = ip6mr_queue_unresolved(mrt, vif, req, dev);
		rcu_read_unlock();
		return err;
	}
	err = mr_fill_mroute(mrt, skb, &cache->common, rtm);
	rcu_read_unlock();
	return err;
}

/* ---- Routing-netlink messages ---- */

static size_t ip6mr_route_msg_room(bool unresolved, int maxvif)
{
	size_t len = NLMSG_ALIGN(sizeof(struct rtmsg)) + (size_t)nla_total_size(4) /* table */ +
		     (size_t)nla_total_size(16) /* origin */ + (size_t)nla_total_size(16) /* group */;

	if (!unresolved)
		len += (size_t)nla_total_size(4) /* input interface */ + (size_t)nla_total_size(0) /* multipath */ +
		       (size_t)maxvif * NLA_ALIGN(sizeof(struct rtnexthop)) + (size_t)nla_total_size(24 + 4) /* stats */ +
		       (size_t)nla_total_size(8 + 4) /* since last use */;
	return len;
}

// Writes one complete route message or removes the partial one, so a dump that runs out of room
// can end on a whole message and continue later. Returns 0 or a negative error.
static int ip6mr_fill_route(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
			    struct ip6mr_cache_entry *c, int cmd, int flags)
{
	struct nlmsghdr *nlh;
	struct rtmsg *rtm;
	int err;

	nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(*rtm), flags);
	if (!nlh)
		return -EMSGSIZE;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	memset(rtm, 0, sizeof(*rtm));
	rtm->rtm_family = MR_FAMILY_IPV6;
	rtm->rtm_dst_len = 128;
	rtm->rtm_src_len = 128;
	// The header field has only 8 bits, so table 300 shows up as 44. Readers get the full id from
	// the RTA_TABLE attribute.
	rtm->rtm_table = (u8)mrt->id;
	rtm->rtm_type = RTN_MULTICAST;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_protocol = (c->common.flags & MR_ENTRY_STATIC) ? RTPROT_STATIC : MR_RTPROT_DAEMON;
	if (nla_put_u32(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, 16, &c->origin) ||
	    nla_put(skb, RTA_DST, 16, &c->group))
		goto nla_put_failure;
	err = mr_fill_mroute(mrt, skb, &c->common, rtm);
	// An unresolved entry has no route attributes yet.
	if (err < 0 && err != -ENOENT)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static int ip6mr_fill_route_cb(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq, struct mr_mfc *c,
			       int cmd, int flags)
{
	return ip6mr_fill_route(mrt, skb, portid, seq, ip6mr_of(c), cmd, flags);
}

// Tells route listeners about a new or deleted entry. It is also called with the unresolved
// spinlock held, so it must not sleep. If no message can be built, the listeners get a socket
// error instead, which lets them know that they missed something.
static void ip6mr_route_event(struct mr_table *mrt, struct ip6mr_cache_entry *c, int cmd)
{
	struct net_namespace *net = mrt->net;
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(ip6mr_route_msg_room(c->common.parent >= IP6_MR_MAX_IFS, mrt->vif_count), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = ip6mr_fill_route(mrt, skb, 0, 0, c, cmd, 0);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_MR_ROUTE, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_MR_ROUTE, err);
}

static size_t ip6mr_report_msg_room(size_t payloadlen)
{
	return NLMSG_ALIGN(sizeof(struct rtgenmsg)) + (size_t)nla_total_size(1) /* type */ +
	       (size_t)nla_total_size(4) /* interface */ + (size_t)nla_total_size(16) /* source */ +
	       (size_t)nla_total_size(16) /* group */ + (size_t)nla_total_size((int)payloadlen);
}

// Attribute 5 carries the upcall buffer after its first 40 bytes.
static void ip6mr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, const struct ip6mr_upcall *msg)
{
	struct net_namespace *net = mrt->net;
	// For an upcall without payload, what remains after the first header's length is the upcall
	// record itself; for whole-packet upcalls it is the part of the buffer behind its first 40
	// bytes.
	size_t payloadlen = pkt->len - sizeof(struct ipv6_header);
	struct rtgenmsg *rtgenm;
	struct nlmsghdr *nlh = nullptr;
	struct sk_buff *skb;
	struct nlattr *nla;

	skb = nlmsg_new(ip6mr_report_msg_room(payloadlen), GFP_ATOMIC);
	if (!skb)
		goto errout;
	nlh = nlmsg_put(skb, 0, 0, RTM_MR_CACHE_REPORT, sizeof(struct rtgenmsg), 0);
	if (!nlh)
		goto errout;
	rtgenm = (struct rtgenmsg *)nlmsg_data(nlh);
	rtgenm->rtgen_family = MR_FAMILY_IPV6;
	if (nla_put_u8(skb, MR6_REPORT_A_TYPE, msg->type) || nla_put_u32(skb, MR6_REPORT_A_SLOT, msg->slot) ||
	    nla_put(skb, MR6_REPORT_A_SRC, 16, &msg->src) || nla_put(skb, MR6_REPORT_A_DST, 16, &msg->dst))
		goto nla_put_failure;
	// Space is reserved and then filled with skb_copy_bits, because the packet data may be spread
	// over fragments.
	nla = nla_reserve(skb, MR6_REPORT_A_PKT, (int)payloadlen);
	if (!nla || skb_copy_bits(pkt, sizeof(struct ipv6_header), nla_data(nla), (int)payloadlen))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_MR_REPORT, nullptr, GFP_ATOMIC);
	return;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
errout:
	kfree_skb(skb);
	rtnl_set_sk_err(net, RTNLGRP_IPV6_MR_REPORT, -ENOBUFS);
}

static const struct nla_policy *ip6mr_route_get_policy()
{
	static constexpr auto table = [] {
		struct {
			struct nla_policy p[RTA_MAX + 1];
		} t = {};
		// For binary attributes 16 is only an upper bound, so ip6mr_route_get checks for the exact
		// length before copying.
		t.p[RTA_SRC] = nla_pol(NLA_BINARY, 16);
		t.p[RTA_DST] = nla_pol(NLA_BINARY, 16);
		t.p[RTA_TABLE] = nla_pol(NLA_U32);
		return t;
	}();
	return table.p;
}

// Answers a request for one entry by exact origin and group. An address left out of the request
// stays zero and is looked up as the wildcard. It never queues anything: a missing table or entry
// is an immediate -ENOENT.
static int ip6mr_route_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct in6_addr src = {}, grp = {};
	struct nlattr *tb[RTA_MAX + 1];
	struct ip6mr_cache_entry *cache;
	struct sk_buff *skb;
	struct mr_table *mrt;
	struct rtmsg *rtm;
	u32 tableid = 0;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*rtm))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(*rtm)), nlmsg_attrlen(nlh, sizeof(*rtm)),
			  ip6mr_route_get_policy(), NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	if ((rtm->rtm_src_len && rtm->rtm_src_len != 128) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 128) ||
	    rtm->rtm_tos || rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type ||
	    rtm->rtm_flags) {
		nl_set_err_msg(extack, "ipv6: Invalid values in header for multicast route get request");
		return -EINVAL;
	}
	if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
		nl_set_err_msg(extack, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6");
		return -EINVAL;
	}
	// Addresses are exactly 16 bytes.
	if ((tb[RTA_SRC] && nla_len(tb[RTA_SRC]) != 16) || (tb[RTA_DST] && nla_len(tb[RTA_DST]) != 16))
		return -EINVAL;
	if (tb[RTA_SRC])
		memcpy(&src, nla_data(tb[RTA_SRC]), 16);
	if (tb[RTA_DST])
		memcpy(&grp, nla_data(tb[RTA_DST]), 16);
	if (tb[RTA_TABLE])
		tableid = nla_get_u32(tb[RTA_TABLE]);

	mrt = ip6mr_find_table(net, tableid ? tableid : IP6MR_TABLE_ROUTE_GET_DEFAULT);
	if (!mrt) {
		nl_set_err_msg(extack, "ipv6: MR table does not exist");
		return -ENOENT;
	}
	rcu_read_lock();
	cache = ip6mr_cache_lookup(mrt, &src, &grp);
	rcu_read_unlock();
	if (!cache) {
		nl_set_err_msg(extack, "ipv6: MR cache entry not found");
		return -ENOENT;
	}
	skb = nlmsg_new(ip6mr_route_msg_room(false, mrt->vif_count), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	err = ip6mr_fill_route(mrt, skb, NL_CB(in_skb).portid, nlh->nlmsg_seq, cache, RTM_NEWROUTE, 0);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);
}

static int ip6mr_route_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct fib_dump_filter filter = {};
	int err;

	if (cb->strict_check) {
		err = ip_valid_fib_dump_req(sock_net(skb->sk), cb->request_hdr, &filter, cb);
		if (err < 0)
			return err;
	}
	if (filter.table_id) {
		struct mr_table *mrt = ip6mr_find_table(sock_net(skb->sk), filter.table_id);

		if (!mrt) {
			// A dump over several families reaches this handler as well, and there a table id
			// unknown to IPv6 multicast is no error. Only a request that names this family is told
			// that the table does not exist.
			const struct nlmsghdr *req = cb->request_hdr;

			if (req->nlmsg_len < (u32)nlmsg_msg_size(1) ||
			    ((struct rtgenmsg *)nlmsg_data(req))->rtgen_family != MR_FAMILY_IPV6)
				return (int)skb->len;
			nl_set_err_msg(cb->extack, "ipv6: MR table does not exist");
			return -ENOENT;
		}
		err = mr_table_dump(mrt, skb, cb, ip6mr_fill_route_cb, &ip6mr_unres_lock, &filter);
		// Data already in the buffer is returned before any error, so that the messages collected
		// so far are delivered.
		return skb->len ? (int)skb->len : err;
	}
	return mr_rtm_dumproute(skb, cb, ip6mr_table_next, ip6mr_fill_route_cb, &ip6mr_unres_lock, &filter);
}

/* ---- Socket options and ioctls ---- */

static bool ip6mr_sk_is_icmp_raw(const struct sock *sk)
{
	return sk->sk_type == SOCK_RAW && sk->skc_num == ICMPV6_PROTO && sk->skc_family == AF_INET6;
}

// A socket works on one table; the stored id 0 means that none was chosen and stands for the
// default.
static u32 ip6mr_sk_table(const struct sock *sk)
{
	u32 id = ((const struct raw6_socket *)sk)->ip6mr_table;

	return id ? id : IP6MR_TABLE_DEFAULT;
}

// Detaches the daemon from its table, by option or on socket close. It returns -EACCES when the
// socket controls no table. The cheap tests at the top keep ordinary raw sockets from taking RTNL
// at all.
int ip6mr_sk_done(struct sock *sk)
{
	struct net_namespace *net = sock_net(sk);
	struct ip6mr_net *mn = ip6mr_pernet(net);
	struct ipv6_devconf *all = net->ipv6.devconf_all;
	struct mr_table *mrt;
	int err = -EACCES;

	if (!ip6mr_sk_is_icmp_raw(sk) || !all || !READ_ONCE(all->mc_forwarding) || !mn || !mn->tables.next)
		return err;
	rtnl_lock();
	list_for_each_entry(mrt, &mn->tables, list) {
		if (sk != rtnl_deref(mrt->ctl_sk))
			continue;
		// Cleared before the flush, so packets arriving meanwhile find no daemon and are not
		// queued for an answer that nobody will give.
		RCU_INIT_POINTER(mrt->ctl_sk, nullptr);
		ip6mr_mc_forwarding_all_change(net, -1);
		ip6mr_flush(mrt, IP6_MR_FLUSH_IFS | IP6_MR_FLUSH_ROUTES);
		err = 0;
		break;
	}
	rtnl_unlock();
	return err;
}

// Table options of the routing daemon. Values are copied in before RTNL is taken, since a copy
// from the user may fault and sleep. Whether the caller is the control socket is read again under
// the lock, because that can change until then.
int ip6_mroute_setsockopt(struct sock *sk, int optname, struct ukptr optval, unsigned int optlen)
{
	struct net_namespace *net = sock_net(sk);
	struct ip6_mr_route_request mfc;
	struct ip6_mr_if_request vif;
	struct mr_table *mrt;
	bool from_daemon;
	int val, parent = -1;
	u32 uval;
	int ret = 0;

	if (!ip6mr_sk_is_icmp_raw(sk))
		return -EOPNOTSUPP;
	mrt = ip6mr_find_table(net, ip6mr_sk_table(sk));
	if (!mrt)
		return -ENOENT;
	// INIT is exempt because no control socket need exist yet. Every other option must come from
	// the table's control socket or from a caller with CAP_NET_ADMIN in the namespace's owner.
	if (optname != IP6_MR_OPT_INIT && rcu_access_pointer(mrt->ctl_sk) != sk &&
	    !ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
		return -EACCES;

	switch (optname) {
	case IP6_MR_OPT_INIT:
		if (optlen < sizeof(int))
			return -EINVAL;
		rtnl_lock();
		if (rtnl_deref(mrt->ctl_sk)) {
			ret = -EADDRINUSE;
		} else {
			// ip6mr_report reaches the socket under RCU only, so its memory has to outlive a grace
			// period after close. The flag is set before the pointer is published.
			sock_set_flag(sk, SK_FLAG_RCU_FREE);
			rcu_assign_pointer(mrt->ctl_sk, sk);
			ip6mr_mc_forwarding_all_change(net, 1);
		}
		rtnl_unlock();
		return ret;
	case IP6_MR_OPT_DONE:
		return ip6mr_sk_done(sk);
	case IP6_MR_OPT_ADD_IF:
		if (optlen < sizeof(vif))
			return -EINVAL;
		if (copy_from_ukptr(&vif, optval, sizeof(vif)))
			return -EFAULT;
		if (vif.slot >= IP6_MR_MAX_IFS)
			return -ENFILE;
		rtnl_lock();
		ret = ip6mr_add_interface(net, mrt, &vif, sk == rtnl_deref(mrt->ctl_sk));
		rtnl_unlock();
		return ret;
	case IP6_MR_OPT_DEL_IF: {
		u16 slot;

		if (optlen < sizeof(slot))
			return -EINVAL;
		if (copy_from_ukptr(&slot, optval, sizeof(slot)))
			return -EFAULT;
		rtnl_lock();
		ret = ip6mr_delete_interface(mrt, slot, 0, nullptr);
		rtnl_unlock();
		return ret;
	}
	case IP6_MR_OPT_ADD_ROUTE_PARENT:
	case IP6_MR_OPT_DEL_ROUTE_PARENT:
	case IP6_MR_OPT_ADD_ROUTE:
	case IP6_MR_OPT_DEL_ROUTE:
		if (optlen < sizeof(mfc))
			return -EINVAL;
		if (copy_from_ukptr(&mfc, optval, sizeof(mfc)))
			return -EFAULT;
		// Only the two PARENT options tell entries apart by input interface; for the others parent
		// stays -1 and matches any.
		if (optname == IP6_MR_OPT_ADD_ROUTE_PARENT || optname == IP6_MR_OPT_DEL_ROUTE_PARENT)
			parent = mfc.parent;
		rtnl_lock();
		from_daemon = sk == rtnl_deref(mrt->ctl_sk);
		if (optname == IP6_MR_OPT_DEL_ROUTE || optname == IP6_MR_OPT_DEL_ROUTE_PARENT)
			ret = ip6mr_delete_route(mrt, &mfc, parent);
		else
			ret = ip6mr_add_route(net, mrt, &mfc, from_daemon, parent);
		rtnl_unlock();
		return ret;
	case IP6_MR_OPT_FLUSH:
		if (optlen != sizeof(val))
			return -EINVAL;
		if (copy_from_ukptr(&val, optval, sizeof(val)))
			return -EFAULT;
		rtnl_lock();
		ip6mr_flush(mrt, val);
		rtnl_unlock();
		return 0;
	case IP6_MR_OPT_ASSERT:
		if (optlen != sizeof(val))
			return -EINVAL;
		if (copy_from_ukptr(&val, optval, sizeof(val)))
			return -EFAULT;
		WRITE_ONCE(mrt->do_assert, val != 0);
		return 0;
	case IP6_MR_OPT_PIM: {
		bool v;

		if (optlen != sizeof(val))
			return -EINVAL;
		if (copy_from_ukptr(&val, optval, sizeof(val)))
			return -EFAULT;
		v = val != 0;
		rtnl_lock();
		// The three flags change only when PIM is switched on or off. A different nonzero value
		// while it is already on alters nothing, so whole-packet reports for wrong interfaces are
		// chosen at the moment of switching on.
		if (v != mrt->do_pim) {
			WRITE_ONCE(mrt->do_pim, v);
			WRITE_ONCE(mrt->do_assert, v);
			WRITE_ONCE(mrt->do_wrvifwhole, val == IP6_MR_UPCALL_WRIFWHOLE);
		}
		rtnl_unlock();
		return 0;
	}
	case IP6_MR_OPT_TABLE:
		if (optlen != sizeof(uval))
			return -EINVAL;
		if (copy_from_ukptr(&uval, optval, sizeof(uval)))
			return -EFAULT;
		if (uval > IP6MR_TABLE_ID_MAX)
			return -EINVAL;
		rtnl_lock();
		// A socket that controls a table cannot move to another one; it would leave the old table
		// with a daemon that no longer serves it. The new table is created if needed and the id
		// stored only on success.
		if (sk == rtnl_deref(mrt->ctl_sk)) {
			ret = -EBUSY;
		} else {
			mrt = ip6mr_create_table(net, uval);
			if (IS_ERR(mrt))
				ret = (int)PTR_ERR(mrt);
			else
				((struct raw6_socket *)sk)->ip6mr_table = uval;
		}
		rtnl_unlock();
		return ret;
	case IP6_MR_OPT_VERSION:
	default:
		return -ENOPROTOOPT;
	}
}

int ip6_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	struct mr_table *mrt;
	int olr, val;

	if (!ip6mr_sk_is_icmp_raw(sk))
		return -EOPNOTSUPP;
	mrt = ip6mr_find_table(sock_net(sk), ip6mr_sk_table(sk));
	if (!mrt)
		return -ENOENT;
	switch (optname) {
	case IP6_MR_OPT_VERSION:
		val = IP6_MR_VERSION;
		break;
	case IP6_MR_OPT_ASSERT:
		val = READ_ONCE(mrt->do_assert);
		break;
	case IP6_MR_OPT_PIM:
		val = READ_ONCE(mrt->do_pim);
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (copy_from_user(&olr, optlen, sizeof(olr)))
		return -EFAULT;
	// Lengths above 4 are cut to 4 and negative ones refused. The length actually used is written
	// back before the value.
	if (olr > (int)sizeof(int))
		olr = sizeof(int);
	if (olr < 0)
		return -EINVAL;
	if (copy_to_user(optlen, &olr, sizeof(olr)))
		return -EFAULT;
	{
		// The leading bytes of the value as this big-endian machine stores it.
		u32 bytes = htonl((u32)val);

		if (copy_to_user(optval, &bytes, (size_t)olr))
			return -EFAULT;
	}
	return 0;
}

// The counter records are larger than an int: they go in and out whole around the raw socket's handler.
int ip6mr_sock_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	union {
		struct ip6_mr_if_counters vif;
		struct ip6_mr_sg_counters sg;
	} buf;

	if (sk->skc_family != AF_INET6 || sk->sk_type != SOCK_RAW)
		return 1;
	switch (cmd) {
	case IP6_MR_IOC_IF_COUNTERS:
		return sock_ioctl_inout(sk, cmd, arg, &buf.vif, sizeof(buf.vif));
	case IP6_MR_IOC_SG_COUNTERS:
		return sock_ioctl_inout(sk, cmd, arg, &buf.sg, sizeof(buf.sg));
	default:
		return 1;
	}
}

// Works on a kernel copy of the counter record that serves as both input and output. The counters
// are cut to 32 bits, so readers must expect them to wrap.
int ip6mr_ioctl(struct sock *sk, int cmd, void *arg)
{
	struct mr_table *mrt = ip6mr_find_table(sock_net(sk), ip6mr_sk_table(sk));

	if (!mrt)
		return -ENOENT;
	switch (cmd) {
	case IP6_MR_IOC_IF_COUNTERS: {
		auto *vr = (struct ip6_mr_if_counters *)arg;
		unsigned int slot = vr->slot;
		struct vif_device *v;

		if (slot >= (unsigned int)READ_ONCE(mrt->vif_count))
			return -EINVAL;
		// The comparison above is not enough under speculative execution, where the processor may
		// run ahead with a slot out of range; the clamp bounds the index there too.
		slot = (unsigned int)index_clamp_speculative(slot, IP6_MR_MAX_IFS);
		v = &mrt->vifs[slot];
		rcu_read_lock();
		if (!mr_vif_used(v)) {
			rcu_read_unlock();
			return -EADDRNOTAVAIL;
		}
		vr->pkt_in = (u32)READ_ONCE(v->pkt_in);
		vr->pkt_out = (u32)READ_ONCE(v->pkt_out);
		vr->bytes_in = (u32)READ_ONCE(v->bytes_in);
		vr->bytes_out = (u32)READ_ONCE(v->bytes_out);
		rcu_read_unlock();
		return 0;
	}
	case IP6_MR_IOC_SG_COUNTERS: {
		auto *sr = (struct ip6_mr_sg_counters *)arg;
		struct ip6mr_cache_entry *c;

		rcu_read_lock();
		c = ip6mr_cache_lookup(mrt, &sr->src.sin6_addr, &sr->grp.sin6_addr);
		if (!c) {
			rcu_read_unlock();
			return -EADDRNOTAVAIL;
		}
		sr->pkt_count = (u32)READ_ONCE(c->common.u.res.packets);
		sr->byte_count = (u32)READ_ONCE(c->common.u.res.bytes);
		sr->wrong_if = (u32)READ_ONCE(c->common.u.res.wrong_if_count);
		rcu_read_unlock();
		return 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

/* ---- /proc files ---- */

static void *ip6mr_vif_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct mr_vif_seq_state *iter = (struct mr_vif_seq_state *)seq->private_;
	struct net_namespace *net = iter->p.net;
	struct mr_table *mrt;

	rcu_read_lock();
	mrt = ip6mr_find_table(net, IP6MR_TABLE_DEFAULT);
	if (!mrt)
		return ERR_PTR(-ENOENT);
	iter->mrt = mrt;
	return *pos ? mr_vif_seq_idx(net, iter, *pos - 1) : SEQ_START_TOKEN;
}

static void ip6mr_vif_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

static int ip6mr_vif_seq_show(struct seq_file *seq, void *v)
{
	struct mr_vif_seq_state *iter = (struct mr_vif_seq_state *)seq->private_;
	struct mr_table *mrt = iter->mrt;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
	} else {
		const struct vif_device *vif = (const struct vif_device *)v;
		const struct net_device *dev = rcu_dereference(vif->dev);

		seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", vif - mrt->vifs, dev ? dev->name : "none",
			   (long)vif->bytes_in, (long)vif->pkt_in, (long)vif->bytes_out, (long)vif->pkt_out,
			   (unsigned int)vif->flags);
	}
	return 0;
}

static const struct seq_operations ip6mr_vif_seq_ops = {
	.start = ip6mr_vif_seq_start,
	.stop = ip6mr_vif_seq_stop,
	.next = mr_vif_seq_next,
	.show = ip6mr_vif_seq_show,
};

static void *ip6mr_mfc_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct mr_entry_seq_state *it = (struct mr_entry_seq_state *)seq->private_;
	struct net_namespace *net = it->p.net;
	struct mr_table *mrt;

	// Reset before the table lookup, so an early error leaves no pointer from an earlier pass in
	// the iterator.
	it->mrt = nullptr;
	it->cache = nullptr;
	mrt = ip6mr_find_table(net, IP6MR_TABLE_DEFAULT);
	if (!mrt)
		return ERR_PTR(-ENOENT);
	it->mrt = mrt;
	// The shared iterator takes this lock while it walks the unresolved queue, the same one that
	// queueing and expiry use.
	it->lock = &ip6mr_unres_lock;
	return *pos ? mr_mfc_seq_idx(net, it, *pos - 1) : SEQ_START_TOKEN;
}

static int ip6mr_mfc_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Group                            Origin                           Iif      Pkts  Bytes     "
			      "Wrong  Oifs\n");
	} else {
		const struct ip6mr_cache_entry *c = (const struct ip6mr_cache_entry *)v;
		const struct mr_entry_seq_state *it = (const struct mr_entry_seq_state *)seq->private_;
		const struct mr_table *mrt = it->mrt;

		seq_printf(seq, "%pI6 %pI6 %-3hd", &c->group, &c->origin, (short)c->common.parent);
		// An entry on the unresolved queue has no valid counters or thresholds, so zeros are
		// printed for it and no outputs are listed.
		if (it->cache != &mrt->unres_queue) {
			seq_printf(seq, " %8lu %8lu %8lu", c->common.u.res.packets, c->common.u.res.bytes,
				   c->common.u.res.wrong_if_count);
			for (int n = c->common.u.res.oif_lo; n < c->common.u.res.oif_hi; n++) {
				if (mr_vif_used(&mrt->vifs[n]) && c->common.u.res.ttls[n] < MR_TTL_NEVER)
					seq_printf(seq, " %2d:%-3d", n, c->common.u.res.ttls[n]);
			}
		} else {
			seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
		}
		seq_putc(seq, '\n');
	}
	return 0;
}

static const struct seq_operations ip6mr_mfc_seq_ops = {
	.start = ip6mr_mfc_seq_start,
	.stop = mr_mfc_seq_stop,
	.next = mr_mfc_seq_next,
	.show = ip6mr_mfc_seq_show,
};

/* ---- Namespaces and start-up ---- */

static int ip6mr_namespace_init(struct net_namespace *net)
{
	struct ip6mr_net *mn = ip6mr_pernet(net);
	struct fib_notifier_ops *ops;
	int err;

	mn->seq = 0;
	ops = fib_notifier_ops_register(&ip6mr_notifier_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	mn->notifier_ops = ops;

	err = ip6mr_rules_setup(net);
	if (err < 0)
		goto err_rules;

	err = -ENOMEM;
	if (!proc_create_net_data("ip6_mr_vif", 0444, net->proc_dir, &ip6mr_vif_seq_ops,
				  sizeof(struct mr_vif_seq_state), nullptr))
		goto err_vif;
	if (!proc_create_net_data("ip6_mr_cache", 0444, net->proc_dir, &ip6mr_mfc_seq_ops,
				  sizeof(struct mr_entry_seq_state), nullptr))
		goto err_cache;
	return 0;

err_cache:
	remove_proc_entry("ip6_mr_vif", net->proc_dir);
err_vif:
	rtnl_lock();
	ip6mr_rules_teardown(net);
	rtnl_unlock();
err_rules:
	fib_notifier_ops_unregister(mn->notifier_ops);
	mn->notifier_ops = nullptr;
	return err;
}

static void ip6mr_namespace_exit(struct net_namespace *net)
{
	struct ip6mr_net *mn = ip6mr_pernet(net);

	remove_proc_entry("ip6_mr_cache", net->proc_dir);
	remove_proc_entry("ip6_mr_vif", net->proc_dir);
	fib_notifier_ops_unregister(mn->notifier_ops);
	mn->notifier_ops = nullptr;
}

// The tables go in this second step so that one RTNL hold serves all namespaces that are exiting
// together. The /proc files and notifier were removed earlier by the single exit callback, so no
// reader can start on a table that is being freed.
static void ip6mr_namespace_exit_batch(struct list_head *net_list)
{
	struct net_namespace *net;

	rtnl_lock();
	list_for_each_entry(net, net_list, exit_link)
		ip6mr_rules_teardown(net);
	rtnl_unlock();
}

static struct pernet_operations ip6mr_net_ops = {
	.ops_link = LIST_HEAD_INIT(ip6mr_net_ops.ops_link),
	.init = ip6mr_namespace_init,
	.exit = ip6mr_namespace_exit,
	.exit_batch = ip6mr_namespace_exit_batch,
	.id = &ip6mr_net_id,
	.size = sizeof(struct ip6mr_net),
};

static const struct rtnl_handler_desc ip6mr_rtnl_handlers[] = {
	{nullptr, MR_FAMILY_IPV6, RTM_GETROUTE, ip6mr_route_get, ip6mr_route_dump, 0},
};

// The entry cache comes first because everything registered afterwards can lead to entries being
// allocated. Each failure label undoes the steps that succeeded, in reverse.
int ip6_mr_init(void)
{
	int err;

	ip6mr_entry_cache = kmem_cache_create("ip6_mrt_cache", sizeof(struct ip6mr_cache_entry), 0,
					      SLAB_HWCACHE_ALIGN, nullptr);
	if (!ip6mr_entry_cache)
		return -ENOMEM;
	err = register_pernet_subsys(&ip6mr_net_ops);
	if (err)
		goto reg_pernet_fail;
	err = register_netdevice_notifier(&ip6mr_dev_nb);
	if (err)
		goto reg_notif_fail;
	if (inet6_add_protocol(&pim6_protocol, PIM_PROTO) < 0) {
		pr_err("%s: can't add PIM protocol\n", "ip6_mr_init");
		err = -EAGAIN;
		goto add_proto_fail;
	}
	err = __rtnl_register_many(ip6mr_rtnl_handlers, (int)ARRAY_SIZE(ip6mr_rtnl_handlers));
	if (err)
		goto reg_rtnl_fail;
	return 0;

reg_rtnl_fail:
	inet6_del_protocol(&pim6_protocol, PIM_PROTO);
add_proto_fail:
	unregister_netdevice_notifier(&ip6mr_dev_nb);
reg_notif_fail:
	unregister_pernet_subsys(&ip6mr_net_ops);
	ip6mr_net_id = 0;
reg_pernet_fail:
	kmem_cache_destroy(ip6mr_entry_cache);
	ip6mr_entry_cache = nullptr;
	return err;
}

// Undoes ip6_mr_init backwards: no new requests or packets come in before the namespaces are torn
// down, and the cache goes last because that teardown still returns entries to it.
void ip6mr_cleanup(void)
{
	__rtnl_unregister_many(ip6mr_rtnl_handlers, (int)ARRAY_SIZE(ip6mr_rtnl_handlers));
	inet6_del_protocol(&pim6_protocol, PIM_PROTO);
	unregister_netdevice_notifier(&ip6mr_dev_nb);
	unregister_pernet_subsys(&ip6mr_net_ops);
	// The slot number may go to another subsystem now.
	ip6mr_net_id = 0;
	kmem_cache_destroy(ip6mr_entry_cache);
	ip6mr_entry_cache = nullptr;
}

// The family's start-up failure path knows the undoing under this name.
void ip6_mr_cleanup(void) { ip6mr_cleanup(); }
