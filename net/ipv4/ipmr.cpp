// IPv4 multicast routing: tables chosen by rules of their own, virtual
// interfaces and forwarding-cache entries driven by a routing daemon on a
// raw IGMP socket, the unresolved queue with its upcalls, the forwarding
// path with the register device and PIM register reception, the control
// options and counters, the routing-netlink messages of family 128 and the
// /proc files.
#include <net/mroute.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/raw.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/in_device.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/protocol.h>
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/l3mdev.h>
#include <net/snmp.h>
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
#include <uapi/in.h>
#include <uapi/ip.h>
#include <uapi/netconf.h>
#include <uapi/netlink.h>
#include <uapi/netlink_numbers.h>
#include <uapi/rtnetlink.h>
#include <uapi/socket_numbers.h>

namespace {

constexpr int PIM_PROTO = 103;
// Serves both as the outer protocol written by ipmr_encap and as the flow protocol of the route
// lookup in ipmr_xmit_vif, where it is set for plain interfaces as well as tunnels.
constexpr int IPIP_PROTO = 4;
constexpr int REG_DEV_TYPE = 779;
// A packet sent through the register device gains a 20-byte IP header and an 8-byte register
// header, so 1500 - 20 - 8 = 1472 bytes still fit a 1500-byte link.
constexpr unsigned int REG_DEV_MTU = 1500 - 20 - 8;
// Wrong-interface asserts for one entry at most this often.
constexpr unsigned long ASSERT_INTERVAL = 300;
// Input interface handed to the rule lookup for traffic this host sent itself, and for
// register-device packets that have no receiving interface recorded.
constexpr int LOOPBACK_IFINDEX = 1;
// Tested in the second 32-bit word of a PIM version 2 register. ipmr_pim2_rcv drops messages
// carrying it, as a null register brings no data packet to forward.
constexpr u32 PIM_NULL_REGISTER = 0x40000000u;

} // namespace

// Holds resolved and unresolved entries alike. An entry that other code could already reach is
// freed through common.free after an RCU grace period; one that was never linked goes straight
// back with kmem_cache_free.
static struct kmem_cache *ipmr_entry_cache;
// Guards every table's unresolved queue and count.
static DEFINE_SPINLOCK(ipmr_unres_lock);

// The key covers group and origin as they lie in ipmr_mfc, so these two fields must stay adjacent
// and in the order of struct ipmr_key. The table is an rhltable, which accepts several entries
// with one key; entries for the same (S, G) can therefore differ by parent.
static constexpr struct rhashtable_params ipmr_hash_params = [] {
	struct rhashtable_params p = {};
	p.nelem_hint = 3;
	p.key_len = sizeof(struct ipmr_key);
	p.key_offset = offsetof(struct ipmr_mfc, group);
	p.head_offset = offsetof(struct ipmr_mfc, common.hash_link);
	p.automatic_shrinking = true;
	return p;
}();
// Group 0 with origin 0 is the key of the (*, *) entries. The shared multicast code receives it
// through ipmr_table_keys.
static const struct ipmr_key ipmr_any_key = {0, 0};
static const struct mr_table_keys ipmr_table_keys = {&ipmr_hash_params, &ipmr_any_key};

static void ipmr_unres_expire(struct timer_list *t);
static void ipmr_route_notify(struct mr_table *mrt, struct ipmr_mfc *c, int cmd);
static void ipmr_report_upcall(struct mr_table *mrt, struct sk_buff *pkt);
static void ipmr_xmit_vif(struct net_namespace *net, struct mr_table *mrt, int in_vifi, struct sk_buff *skb,
			  int vifi);
static int ipmr_fill_route(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq, struct ipmr_mfc *c,
			   int cmd, int flags);

// The protection condition is the constant true, so this helper does not test for the lock:
// holding RTNL is up to the caller.
template <typename T> static T *rcu_dereference_protected_rtnl(T *p) { return rcu_dereference_protected(p, true); }

static struct ipmr_mfc *ipmr_of(struct mr_mfc *c) { return container_of(c, struct ipmr_mfc, common); }

/* ---- Tables ---- */

struct mr_table *ipmr_table_find(struct net_namespace *net, u32 id)
{
	struct mr_table *mrt;

	// A namespace that multicast routing never set up has no tables.
	if (!net->ipv4.mr_tables.next)
		return nullptr;
	list_for_each_entry_rcu(mrt, &net->ipv4.mr_tables, list) {
		if (mrt->id == id)
			return mrt;
	}
	return nullptr;
}

// Iterator for the shared dump code: a null mrt asks for the first table, and null comes back once
// the next link is the list head again.
static struct mr_table *ipmr_table_next(struct net_namespace *net, struct mr_table *mrt)
{
	struct list_head *next = mrt ? mrt->list.next : net->ipv4.mr_tables.next;

	if (next == &net->ipv4.mr_tables)
		return nullptr;
	return list_entry(next, struct mr_table, list);
}

// Callback for mr_table_alloc. Appending at the tail leaves the positions of earlier tables
// unchanged, and ipmr_link_dump resumes a cut dump by position.
static void ipmr_table_link(struct mr_table *mrt, struct net_namespace *net)
{
	list_add_tail_rcu(&mrt->list, &net->ipv4.mr_tables);
}

// An id already in use yields the existing table, so asking twice creates nothing new. An id at or
// above the limit yields ERR_PTR(-EINVAL); callers test the result with IS_ERR.
struct mr_table *ipmr_table_create(struct net_namespace *net, u32 id)
{
	struct mr_table *mrt;

	if (id >= MR_TABLE_ID_LIMIT)
		return (struct mr_table *)ERR_PTR(-EINVAL);
	mrt = ipmr_table_find(net, id);
	if (mrt)
		return mrt;
	return mr_table_alloc(net, id, &ipmr_table_keys, ipmr_unres_expire, ipmr_table_link);
}

// The caller has already unlinked the table and holds RTNL. The timer is shut down first so that
// expiry can neither run during the flush nor be armed again, and the hash is destroyed only after
// the flush has taken the entries out of it.
static void ipmr_table_destroy(struct mr_table *mrt)
{
	timer_shutdown_sync(&mrt->expiry_timer);
	ipmr_flush(mrt, IP_MR_FLUSH_ENTRIES | IP_MR_FLUSH_STATIC_ENTRIES | IP_MR_FLUSH_VIFS | IP_MR_FLUSH_STATIC_VIFS);
	rhltable_destroy(&mrt->cache_hash);
	kfree(mrt);
}

/* ---- Rules of family 128 ---- */

struct ipmr_rule {
	struct fib_rule common;
};

// Carries the table chosen by ipmr_rule_pick_table back to ipmr_rule_lookup through arg->result.
struct ipmr_result {
	struct mr_table *mrt;
};

// Runs for a rule that matched: it turns the rule's table id into a table and stores it in the
// result. An id without a table gives -EAGAIN, the rule core's signal to go on with the next rule.
static int ipmr_rule_pick_table(struct fib_rule *rule, struct flowi_common *, int, struct rule_lookup_arg *arg)
{
	struct ipmr_result *res = (struct ipmr_result *)arg->result;
	struct mr_table *mrt;
	u32 tb_id;

	int err = fib_rule_table_of(rule, arg, &tb_id);
	if (err)
		return err;
	mrt = ipmr_table_find(rule->rule_net, tb_id);
	if (!mrt)
		return -EAGAIN;
	res->mrt = mrt;
	return 0;
}

// This family has no selectors beyond those of the common rule, so its own match step accepts
// whatever reaches it.
static int ipmr_rule_matches_all(struct fib_rule *, struct flowi_common *, int) { return 1; }

static int ipmr_rule_accept_config(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **,
			       struct netlink_ext_ack *)
{
	return 0;
}

static int ipmr_rule_equal_any(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 1; }

// Address lengths and TOS are reported as zero because the family has no such selectors.
static int ipmr_rule_report_lengths(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *frh)
{
	frh->dst_len = 0;
	frh->src_len = 0;
	frh->tos = 0;
	return 0;
}

static constexpr struct fib_rules_ops ipmr_rules_template = [] {
	struct fib_rules_ops o = {};
	o.family = MR_FAMILY_IPV4;
	o.rule_size = sizeof(struct ipmr_rule);
	o.addr_size = sizeof(u32);
	o.action = ipmr_rule_pick_table;
	o.match = ipmr_rule_matches_all;
	o.configure = ipmr_rule_accept_config;
	o.compare = ipmr_rule_equal_any;
	o.fill = ipmr_rule_report_lengths;
	o.notify_group = RTNLGRP_IPV4_RULE;
	return o;
}();

// Recognises the shape of the rule installed by ipmr_rules_setup: it matches everything and points
// at the default table. Another rule of the same shape counts as well.
bool ipmr_rule_default(const struct fib_rule *rule)
{
	return fib_rule_matchall(rule) && rule->table == RT_TABLE_MR_DEFAULT;
}

// Runs the flow through the namespace's rules and writes *mrt only on success, so callers must
// look at the return value before using the table.
static int ipmr_rule_lookup(struct net_namespace *net, struct flowi4 *flp4, struct mr_table **mrt)
{
	struct ipmr_result res = {};
	struct rule_lookup_arg arg = {};
	int err;

	// The pointer is set as the last step of ipmr_rules_setup and cleared by the teardown; outside
	// that span a lookup ends here.
	if (!net->ipv4.mr_rules_ops)
		return -ENETUNREACH;
	arg.result = &res;
	arg.flags = FIB_LOOKUP_NOREF;
	// Adjusts the flow for devices under a layer-3 master before the rules see its interfaces.
	l3mdev_update_flow(net, &flp4->__fl_common);
	err = fib_rules_lookup(net->ipv4.mr_rules_ops, &flp4->__fl_common, 0, &arg);
	if (err < 0)
		return err;
	*mrt = res.mrt;
	return 0;
}

// Builds the namespace's rule set and default table, then publishes the ops pointer last, so that
// ipmr_rule_lookup does not use a half-made set. Each error label undoes the steps that succeeded
// before it.
static int ipmr_rules_setup(struct net_namespace *net)
{
	struct fib_rules_ops *ops = fib_rules_register(&ipmr_rules_template, net);
	struct mr_table *mrt;
	int err;

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	// A null next pointer means "no tables" to ipmr_table_find, so the list head must be
	// initialised before the first table is looked up or created.
	INIT_LIST_HEAD(&net->ipv4.mr_tables);
	mrt = ipmr_table_create(net, RT_TABLE_MR_DEFAULT);
	if (IS_ERR(mrt)) {
		err = (int)PTR_ERR(mrt);
		goto err_table;
	}
	// Preference 0x7FFF is 32767. Rules with smaller numbers are tried first, so this catch-all
	// leaves room for more specific rules before it.
	err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_MR_DEFAULT, 0);
	if (err < 0)
		goto err_rule;
	net->ipv4.mr_rules_ops = ops;
	return 0;

// Destroying the table runs ipmr_flush, whose notifications assert RTNL, so the lock is taken for
// this path.
err_rule:
	rtnl_lock();
	list_del(&mrt->list);
	ipmr_table_destroy(mrt);
	rtnl_unlock();
err_table:
	fib_rules_unregister(ops);
	return err;
}

// The caller holds RTNL. The safe list walk is needed because each table is freed inside the loop.
static void ipmr_rules_teardown(struct net_namespace *net)
{
	struct mr_table *mrt, *next;

	ASSERT_RTNL();
	list_for_each_entry_safe(mrt, next, &net->ipv4.mr_tables, list) {
		list_del(&mrt->list);
		ipmr_table_destroy(mrt);
	}
	fib_rules_unregister(net->ipv4.mr_rules_ops);
	net->ipv4.mr_rules_ops = nullptr;
}

static int ipmr_rules_notifier_dump(struct net_namespace *net, struct notifier_block *nb,
				    struct netlink_ext_ack *extack)
{
	return fib_rules_dump(net, nb, MR_FAMILY_IPV4, extack);
}

// Builds a flow from the packet's addresses, TOS, mark and interfaces and lets the rules pick the
// table. A failed lookup comes back as an ERR_PTR; the packet is neither changed nor freed here.
struct mr_table *ipmr_table_for_skb(struct net_namespace *net, struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	const struct ipv4_header *iph = ipv4_hdr(skb);
	struct flowi4 fl4 = {};
	struct mr_table *mrt;
	int err;

	fl4.daddr = iph->daddr;
	fl4.saddr = iph->saddr;
	// The mask keeps the four type-of-service bits and drops the precedence bits and the lowest
	// bit: a byte of 0xB8 becomes 0x18.
	fl4.flowi4_tos = iph->tos & 0x1E;
	fl4.flowi4_mark = skb->mark;
	// Own traffic looped back comes on an output route: it left through the device, from loopback.
	if (rt && !rt->rt_is_input) {
		fl4.flowi4_oif = skb->dev->ifindex;
		fl4.flowi4_iif = LOOPBACK_IFINDEX;
	} else {
		fl4.flowi4_iif = skb->dev->ifindex;
	}
	err = ipmr_rule_lookup(net, &fl4, &mrt);
	if (err)
		return (struct mr_table *)ERR_PTR(err);
	return mrt;
}

/* ---- FIB notifiers ---- */

static int ipmr_notify_vif(struct net_namespace *net, enum fib_event_type type, struct vif_device *vif,
				   struct net_device *dev, int vif_index, u32 tb_id)
{
	// Tells FIB listeners about an interface that was added or is about to go. Both callers pass
	// the device separately, so this function does not read vif->dev itself.
	struct mr_vif_event_info info = {};

	ASSERT_RTNL();
	info.info.family = MR_FAMILY_IPV4;
	info.dev = dev;
	info.vif_index = (unsigned short)vif_index;
	info.vif_flags = vif->flags;
	info.tb_id = tb_id;
	// Counted before the listeners are called, so that ipmr_notifier_seq already reflects this
	// change when they run.
	net->ipv4.ipmr_seq++;
	return call_fib_notifiers(net, type, &info.info);
}

static int ipmr_notify_entry(struct net_namespace *net, enum fib_event_type type, struct ipmr_mfc *c,
				     u32 tb_id)
{
	struct mr_entry_event_info info = {};

	ASSERT_RTNL();
	info.info.family = MR_FAMILY_IPV4;
	info.entry = &c->common;
	info.tb_id = tb_id;
	// Same counter as for interface events: a listener that compares sequence numbers around a
	// dump notices either kind of change.
	net->ipv4.ipmr_seq++;
	return call_fib_notifiers(net, type, &info.info);
}

// The sum of the table changes and the rule changes of this family. A change in either moves the
// total, so one number is enough to detect that a dump was overtaken.
static unsigned int ipmr_notifier_seq(struct net_namespace *net)
{
	ASSERT_RTNL();
	return net->ipv4.ipmr_seq + fib_rules_seq_read(net, MR_FAMILY_IPV4);
}

// Replays the current state to one notifier: the rules through ipmr_rules_notifier_dump, and the
// tables in the order given by ipmr_table_next.
static int ipmr_notifier_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	return mr_dump(net, nb, MR_FAMILY_IPV4, ipmr_rules_notifier_dump, ipmr_table_next, extack);
}

static constexpr struct fib_notifier_ops ipmr_notifier_template = [] {
	struct fib_notifier_ops o = {};
	o.family = MR_FAMILY_IPV4;
	o.read_change_seq = ipmr_notifier_seq;
	o.replay_state = ipmr_notifier_dump;
	return o;
}();

/* ---- Interfaces ---- */

// The device's multicast-forwarding count moves by delta, announced and with its routes made stale.
static void ipmr_mc_forwarding_change(struct net_device *dev, int delta)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct net_namespace *net = dev_net(dev);

	if (!in_dev)
		return;
	// Setting numbers start at 1 while the array starts at 0, hence the -1. The value is a count
	// rather than a flag: two interfaces on one device, in different tables, make it 2, and
	// removing one leaves forwarding on.
	WRITE_ONCE(in_dev->cnf.data[IN4CONF_MC_FORWARDING - 1],
		   ipv4_devconf_get(&in_dev->cnf, IN4CONF_MC_FORWARDING) + delta);
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, dev->ifindex, &in_dev->cnf);
	rt_cache_flush(net);
}

// The same for the namespace as a whole ("all").
static void ipmr_mc_forwarding_all_change(struct net_namespace *net, int delta)
{
	struct ipv4_devconf *all = net->ipv4.devconf_all;

	// Moved by +1 when a daemon takes control of a table and by -1 when its socket goes, so with
	// several tables it counts their control sockets.
	WRITE_ONCE(all->data[IN4CONF_MC_FORWARDING - 1], ipv4_devconf_get(all, IN4CONF_MC_FORWARDING) + delta);
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, all);
}

// A device the daemon's interface stands on: its settings no longer follow "default", no reverse-path filter.
static int ipmr_prepare_vif_dev(struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	if (!in_dev)
		return -ENODEV;
	// Marking the settings as explicitly set comes first, so that later changes of the "default"
	// settings do not overwrite the filter value stored below.
	ipv4_devconf_mark_all(&in_dev->cnf);
	if (in_dev->arp_parms)
		__atomic_store_n(&in_dev->arp_parms->values_set, ~0UL, __ATOMIC_RELAXED);
	// Packets unwrapped from registers have sources that are normally routed through other
	// interfaces, so a reverse-path check on this device would reject them.
	ipv4_devconf_set(&in_dev->cnf, IN4CONF_RP_FILTER, 0);
	return 0;
}

static netdev_tx_t ipmr_reg_dev_xmit(struct sk_buff *skb, struct net_device *dev);

static constexpr struct net_device_ops ipmr_reg_dev_ops = [] {
	struct net_device_ops o = {};
	o.ndo_start_xmit = ipmr_reg_dev_xmit;
	return o;
}();

// Setup callback for alloc_netdev. The device does no ARP, is freed by the core once unregistered,
// and is tied to its namespace, because a table slot of that namespace refers to it.
static void ipmr_reg_dev_setup(struct net_device *dev)
{
	dev->type = REG_DEV_TYPE;
	dev->mtu = REG_DEV_MTU;
	dev->flags = IFFLAG_NOARP;
	dev->device_ops = &ipmr_reg_dev_ops;
	dev->needs_free = true;
	dev->features |= (netdev_features_t)1 << NETDEV_FEAT_NETNS_LOCAL_BIT;
}

// Returns an opened register device, or null with everything undone. The default table uses the
// plain name; table 100, for example, gets "pimreg100", which keeps the names of several tables
// apart.
static struct net_device *ipmr_reg_dev_create(struct net_namespace *net, struct mr_table *mrt)
{
	char name[IFNAMSIZ];
	struct net_device *dev;

	if (mrt->id == RT_TABLE_MR_DEFAULT)
		strscpy(name, "pimreg", sizeof(name));
	else
		snprintf(name, sizeof(name), "pimreg%u", mrt->id);
	dev = alloc_netdev(0, name, NAME_UNKNOWN, ipmr_reg_dev_setup);
	if (!dev)
		return nullptr;
	dev->nd_net = net;
	// Before registration succeeds the device must be released with free_netdev. Afterwards
	// unregister_netdevice does it, since the setup asked for automatic freeing.
	if (register_netdevice(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	if (ipmr_prepare_vif_dev(dev) || dev_open(dev, nullptr)) {
		unregister_netdevice(dev);
		return nullptr;
	}
	return dev;
}

// Fills one slot of the table and returns 0 or a negative error. The caller holds RTNL and has
// checked that the slot is below MR_MAX_VIFS, because the slot indexes the array before any test
// here. mrtsock tells whether the daemon's control socket asks; without it the interface is marked
// static.
int ipmr_vif_add(struct net_namespace *net, struct mr_table *mrt, struct ip_mr_vif_ctl *vifc, bool mrtsock)
{
	int vifi = vifc->slot;
	struct vif_device *v = &mrt->vifs[vifi];
	struct netdev_phys_item_id ppid = {};
	struct net_device *dev;
	struct in_device *in_dev;
	int err;

	// A slot in use has to be deleted before it can be given another device.
	if (mr_vif_used(v))
		return -EADDRINUSE;

	switch (vifc->flags) {
	case MR_VIF_REGISTER:
		// A table has at most one register interface, since reg_vif has room for a single slot
		// number.
		if (mrt->reg_vif >= 0)
			return -EADDRINUSE;
		dev = ipmr_reg_dev_create(net, mrt);
		if (!dev)
			return -ENOBUFS;
		// Routers must receive groups the host itself has not joined, so the device is put into
		// all-multicast mode. ipmr_vif_del takes this back.
		err = dev_set_allmulti(dev, 1);
		if (err) {
			unregister_netdevice(dev);
			return err;
		}
		break;
	case MR_VIF_TUNNEL:
		// IP-in-IP interfaces are made through the "tunl0" device's tunnel control, which no
		// tunnel driver here provides.
		return -ENOBUFS;
	case MR_VIF_USE_IFINDEX:
	case 0:
		// The device is named either by its index or by one of its local addresses. With an index,
		// a device that has no IPv4 settings is refused before its state is touched.
		if (vifc->flags == MR_VIF_USE_IFINDEX) {
			dev = __dev_get_by_index(net, vifc->local_ifindex);
			if (dev && !__in_dev_get_rtnl(dev))
				return -EADDRNOTAVAIL;
		} else {
			dev = __ip_dev_find(net, vifc->local, false);
		}
		if (!dev)
			return -EADDRNOTAVAIL;
		err = dev_set_allmulti(dev, 1);
		if (err)
			return err;
		break;
	default:
		return -EINVAL;
	}

	// IPv4 settings are needed for the forwarding count below. On failure the all-multicast step
	// is undone, and a register device made by this call is removed again.
	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev) {
		dev_set_allmulti(dev, -1);
		if (vifc->flags == MR_VIF_REGISTER)
			unregister_netdevice(dev);
		return -EADDRNOTAVAIL;
	}
	// The slot owns this reference until ipmr_vif_del drops it.
	netdev_ref_hold(dev);
	ipmr_mc_forwarding_change(dev, 1);

	// The slot is completed while its device pointer is still null, and readers take a null device
	// as an empty slot.
	vif_device_init(v, dev, vifc->rate_limit, vifc->threshold, (unsigned short)(vifc->flags | (!mrtsock ? MR_VIF_STATIC : 0)),
			MR_VIF_TUNNEL | MR_VIF_REGISTER);
	// A device that cannot name its switch gets id length 0, which ipmr_same_switch treats as "on
	// no common switch".
	if (!dev_get_port_parent_id(dev, &ppid, true))
		v->switch_id = ppid;
	else
		v->switch_id.id_len = 0;
	v->local = vifc->local;
	v->remote = vifc->remote;
	// Publishing the device pointer makes the slot visible to the forwarding path, so addresses,
	// flags and switch id have to be written before this line.
	rcu_assign_pointer(v->dev, dev);
	if (v->flags & MR_VIF_REGISTER)
		mrt->reg_vif = vifi;
	// vif_count is one more than the highest used slot, not the number of interfaces: using only
	// slot 4 makes it 5.
	if (vifi + 1 > mrt->vif_count)
		mrt->vif_count = vifi + 1;
	ipmr_notify_vif(net, FIB_EVENT_VIF_ADD, v, dev, vifi, mrt->id);
	return 0;
}

// Empties a slot and undoes what ipmr_vif_add did. notify is true when the device is already being
// unregistered; then the register device must not be queued for removal a second time. Otherwise
// it is queued on head.
int ipmr_vif_del(struct mr_table *mrt, int vifi, bool notify, struct list_head *head)
{
	struct net_namespace *net = mrt->net;
	struct vif_device *v;
	struct net_device *dev;

	if (vifi < 0 || vifi >= mrt->vif_count)
		return -EADDRNOTAVAIL;
	v = &mrt->vifs[vifi];
	dev = rcu_dereference_protected(v->dev, true);
	if (!dev)
		return -EADDRNOTAVAIL;

	// Listeners hear of the removal while the device is still held by the slot's reference.
	ipmr_notify_vif(net, FIB_EVENT_VIF_DEL, v, dev, vifi, mrt->id);
	// From here on the forwarding path finds the slot empty and drops packets meant for it.
	RCU_INIT_POINTER(v->dev, nullptr);
	if (vifi == mrt->reg_vif)
		mrt->reg_vif = -1;
	// Only removal of the highest slot moves the count. With slots 0, 2 and 5 used it is 6;
	// deleting slot 5 walks down to slot 2 and gives 3. If nothing is left, tmp ends at -1 and the
	// count becomes 0.
	if (vifi + 1 == mrt->vif_count) {
		int tmp;

		for (tmp = vifi - 1; tmp >= 0; tmp--) {
			if (mr_vif_used(&mrt->vifs[tmp]))
				break;
		}
		mrt->vif_count = tmp + 1;
	}
	dev_set_allmulti(dev, -1);
	ipmr_mc_forwarding_change(dev, -1);
	// The slot's reference goes first: unregistering waits for the last one.
	netdev_ref_put(dev);
	if ((v->flags & (MR_VIF_TUNNEL | MR_VIF_REGISTER)) && !notify)
		unregister_netdevice_queue(dev, head);
	return 0;
}

/* ---- Cache entries ---- */

static void ipmr_entry_free_rcu(struct callback_head *head)
{
	struct mr_mfc *c = container_of(head, struct mr_mfc, rcu);

	kmem_cache_free(ipmr_entry_cache, ipmr_of(c));
}

// Returns a zeroed entry or null. The entry is either resolved or unresolved, and the caller fills
// the matching member of the union u.
static struct ipmr_mfc *ipmr_entry_alloc(gfp_t gfp)
{
	struct ipmr_mfc *c = (struct ipmr_mfc *)kmem_cache_zalloc(ipmr_entry_cache, gfp);

	if (c)
		c->common.free = ipmr_entry_free_rcu;
	return c;
}

// Finds an entry with exactly this origin and group; parent -1 leaves the incoming interface open.
// Unresolved entries are not found, as they live only on the queue and never enter the hash.
static struct ipmr_mfc *ipmr_entry_lookup(struct mr_table *mrt, __be32 origin, __be32 group)
{
	struct ipmr_key key = {group, origin};

	return (struct ipmr_mfc *)mr_mfc_find_parent(mrt, &key, -1);
}

// Like ipmr_entry_lookup, but a parent other than -1 must match too, which picks one of several
// entries that share origin and group.
static struct ipmr_mfc *ipmr_entry_lookup_parent(struct mr_table *mrt, __be32 origin, __be32 group, int parent)
{
	struct ipmr_key key = {group, origin};

	return (struct ipmr_mfc *)mr_mfc_find_parent(mrt, &key, parent);
}

// A (*, G) entry, or for group 0 a (*, *) entry, that forwards packets arriving on the interface.
static struct ipmr_mfc *ipmr_entry_lookup_any(struct mr_table *mrt, __be32 group, int vifi)
{
	struct ipmr_key key = {group, 0};

	if (!group)
		return (struct ipmr_mfc *)mr_mfc_find_any_parent(mrt, vifi);
	return (struct ipmr_mfc *)mr_mfc_find_any(mrt, vifi, &key);
}

// Rebuilds the output set of an entry from the thresholds supplied by the caller. A threshold of 0
// or MR_TTL_NEVER means "not an output", and slots without a device are skipped.
static void ipmr_set_oifs(struct mr_table *mrt, struct mr_mfc *c, const u8 *ttls)
{
	// The range starts out empty, with lo above hi, so an entry without outputs makes the
	// forwarding loop run zero times.
	c->u.res.oif_lo = MR_MAX_VIFS;
	c->u.res.oif_hi = 0;
	memset(c->u.res.ttls, MR_TTL_NEVER, MR_MAX_VIFS);
	for (int vifi = 0; vifi < mrt->vif_count; vifi++) {
		// With four used slots and thresholds 0, 1, 0, 5 the outputs are 1 and 3, giving oif_lo =
		// 1 and oif_hi = 4. The upper bound is exclusive, and slot 2 inside the range stays at
		// MR_TTL_NEVER.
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

// An error answer to a route-get request that waited on an unresolved entry.
static void ipmr_answer_request_error(struct net_namespace *net, struct sk_buff *skb, int error)
{
	// Behind the marker header of version 0 lies the requester's netlink message. Pulling that
	// header off leaves a buffer that can be turned into the error reply in place.
	struct nlmsghdr *nlh = (struct nlmsghdr *)skb_pull(skb, sizeof(struct ipv4_header));
	unsigned int len = (unsigned int)nlmsg_msg_size(sizeof(struct nlmsg_ack_payload));
	struct nlmsg_ack_payload *e;

	// The request may be shorter than an error message. It is extended if the buffer has room;
	// otherwise it is freed and no reply is sent.
	if (skb->len < len) {
		if (skb_tailroom(skb) < (int)(len - skb->len)) {
			kfree_skb(skb);
			return;
		}
		skb_put(skb, len - skb->len);
	}
	skb_trim(skb, len);
	nlh->nlmsg_type = NLMSG_TYPE_ERROR;
	nlh->nlmsg_len = len;
	e = (struct nlmsg_ack_payload *)nlmsg_data(nlh);
	e->error = error;
	memset(&e->msg, 0, sizeof(e->msg));
	// The port was stored in the control block by ipmr_fill_route_request, and sending hands the
	// buffer over.
	rtnl_unicast(skb, net, NL_CB(skb).portid);
}

// Gives up on an unresolved entry that the caller has already unlinked while holding
// ipmr_unres_lock. Waiting data packets are freed, and waiting route requests are answered with a
// timeout.
static void ipmr_unres_destroy(struct mr_table *mrt, struct ipmr_mfc *c)
{
	struct net_namespace *net = mrt->net;
	struct sk_buff *skb;

	atomic_dec(&mrt->unres_count);
	while ((skb = __skb_dequeue(&c->common.u.unres.waiting))) {
		if (ipv4_hdr(skb)->version == 0)
			ipmr_answer_request_error(net, skb, -ETIMEDOUT);
		else
			kfree_skb(skb);
	}
	// Freed after a grace period through the callback set by ipmr_entry_alloc.
	call_rcu(&c->common.rcu, c->common.free);
}

// Removes entries whose waiting time is over and arms the timer for the earliest of the rest. One
// timer serves the whole queue of a table.
static void ipmr_unres_expire(struct timer_list *t)
{
	struct mr_table *mrt = container_of(t, struct mr_table, expiry_timer);
	unsigned long now, expires;
	struct mr_mfc *c, *next;

	// The handler must not spin for the lock: ipmr_entry_add holds it while timer_delete_sync
	// waits for this handler to finish. When the lock is busy the work is retried a tenth of a
	// second later.
	if (!spin_trylock(&ipmr_unres_lock)) {
		mod_timer(&mrt->expiry_timer, jiffies + HZ / 10);
		return;
	}
	if (list_empty(&mrt->unres_queue))
		goto out;
	now = jiffies;
	// Starts at the longest possible wait and shrinks to the shortest time left. If two entries
	// have 200 and 50 jiffies left and the timeout is larger than both, the timer is armed 50
	// jiffies ahead.
	expires = IPMR_UNRES_TIMEOUT;
	list_for_each_entry_safe(c, next, &mrt->unres_queue, list) {
		// An entry that expires exactly now does not count as "after" and is removed in this pass.
		// time_after keeps the comparison right when jiffies wraps.
		if (time_after(c->u.unres.expires, now)) {
			unsigned long left = c->u.unres.expires - now;

			if (left < expires)
				expires = left;
			continue;
		}
		list_del(&c->list);
		// The removal is announced before the entry is destroyed, because the message is built
		// from its fields.
		ipmr_route_notify(mrt, ipmr_of(c), RTM_DELROUTE);
		ipmr_unres_destroy(mrt, ipmr_of(c));
	}
	if (!list_empty(&mrt->unres_queue))
		mod_timer(&mrt->expiry_timer, jiffies + expires);
out:
	spin_unlock(&ipmr_unres_lock);
}

// Hands the waiting packets of a just resolved entry on: route answers to their requesters, data forwarded.
static void ipmr_resolve_waiting(struct net_namespace *net, struct mr_table *mrt, struct ipmr_mfc *uc, struct ipmr_mfc *c)
{
	// uc has been taken off the queue by the caller, so no further packets are added to it here; c
	// is its resolved successor. The loop leaves the waiting list empty and each buffer consumed.
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&uc->common.u.unres.waiting))) {
		if (ipv4_hdr(skb)->version == 0) {
			struct nlmsghdr *nlh = (struct nlmsghdr *)skb_pull(skb, sizeof(struct ipv4_header));

			// A positive result means the route attributes were added behind the request, so the
			// message length is computed again from the end of the buffer before it goes out.
			if (mr_fill_mroute(mrt, skb, &c->common, (struct rtmsg *)nlmsg_data(nlh)) > 0) {
				nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (u8 *)nlh);
				rtnl_unicast(skb, net, NL_CB(skb).portid);
			} else {
				// The answer did not fit: the requester learns so.
				skb_push(skb, sizeof(struct ipv4_header));
				// The function called here pulls off the marker header itself, which is why it was
				// pushed back just before.
				ipmr_answer_request_error(net, skb, -EMSGSIZE);
			}
		} else {
			// ipmr_forward reads device pointers under RCU, and this path runs in process context.
			// Passing local as 0 makes it consume the packet.
			rcu_read_lock();
			ipmr_forward(net, mrt, skb->dev, skb, c, 0);
			rcu_read_unlock();
		}
	}
}

// Adds or replaces an entry under RTNL. parent is -1 to match on origin and group alone, or an
// interface number to address one of several entries with the same key. mrtsock false marks the
// entry static, so a flush of only the daemon's entries keeps it.
int ipmr_entry_add(struct net_namespace *net, struct mr_table *mrt, struct ip_mr_entry_ctl *mfc, bool mrtsock,
		   int parent)
{
	struct ipmr_mfc *uc = nullptr, *c;
	struct mr_mfc *m;
	int err;

	// The parent later indexes mrt->vifs without another check, so no entry may be stored with a
	// parent outside the array. This also turns away route messages whose input interface is not
	// in the table.
	if (mfc->parent >= MR_MAX_VIFS)
		return -ENFILE;

	c = ipmr_entry_lookup_parent(mrt, mfc->origin, mfc->group, parent);
	if (c) {
		// An existing entry is updated in place, keeping its counters. Its flags only gain the
		// static mark here; an update from the daemon does not clear it.
		WRITE_ONCE(c->common.parent, mfc->parent);
		ipmr_set_oifs(mrt, &c->common, mfc->ttls);
		if (!mrtsock)
			c->common.flags |= MR_ENTRY_STATIC;
		ipmr_notify_entry(net, FIB_EVENT_ENTRY_REPLACE, c, mrt->id);
		ipmr_route_notify(mrt, c, RTM_NEWROUTE);
		return 0;
	}

	// Group 0 is accepted for (*, *) entries; any other group has to be a multicast address.
	if (mfc->group != htonl(INADDR_ANY) && !ipv4_is_multicast(mfc->group))
		return -EINVAL;

	c = ipmr_entry_alloc(GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	// This first reference belongs to the table and is dropped by ipmr_entry_del or ipmr_flush.
	refcount_set(&c->common.u.res.refcount, 1);
	// Set 301 jiffies back, so the first packet on a wrong interface can raise an assert at once:
	// now is already later than assert_time + 300.
	c->common.u.res.assert_time = jiffies - ASSERT_INTERVAL - 1;
	c->origin = mfc->origin;
	c->group = mfc->group;
	c->common.parent = mfc->parent;
	ipmr_set_oifs(mrt, &c->common, mfc->ttls);
	if (!mrtsock)
		c->common.flags |= MR_ENTRY_STATIC;

	// The entry enters the hash before the unresolved queue is searched. In the other order a
	// packet arriving in between would find no entry and open a new unresolved one, which would
	// then wait until it timed out.
	err = rhltable_insert(&mrt->cache_hash, &c->common.hash_link, ipmr_hash_params);
	if (err) {
		pr_err("ipmr: rhtable insert error %d\n", err);
		kmem_cache_free(ipmr_entry_cache, c);
		return err;
	}
	// The list mirrors the hash and is what ipmr_flush walks, so both have to be updated together.
	list_add_tail_rcu(&c->common.list, &mrt->cache_list);

	// Packets that waited for this (S, G) go out now.
	spin_lock_bh(&ipmr_unres_lock);
	list_for_each_entry(m, &mrt->unres_queue, list) {
		struct ipmr_mfc *u = ipmr_of(m);

		if (u->origin == c->origin && u->group == c->group) {
			list_del(&m->list);
			atomic_dec(&mrt->unres_count);
			uc = u;
			break;
		}
	}
	// The last unresolved entry is gone, so the timer has nothing left to do. Waiting for a
	// running handler with the lock held works because the handler only tries the lock.
	if (list_empty(&mrt->unres_queue))
		timer_delete_sync(&mrt->expiry_timer);
	spin_unlock_bh(&ipmr_unres_lock);

	if (uc) {
		// Forwarding happens after the lock is released. uc is already unlinked, so its packet
		// list belongs to this function alone.
		ipmr_resolve_waiting(net, mrt, uc, c);
		call_rcu(&uc->common.rcu, uc->common.free);
	}
	ipmr_notify_entry(net, FIB_EVENT_ENTRY_ADD, c, mrt->id);
	ipmr_route_notify(mrt, c, RTM_NEWROUTE);
	return 0;
}

// Removes a resolved entry under RTNL; -ENOENT if there is none. With parent -1 the first entry
// found for the key goes, otherwise the one with that parent.
int ipmr_entry_del(struct mr_table *mrt, struct ip_mr_entry_ctl *mfc, int parent)
{
	struct ipmr_mfc *c;

	rcu_read_lock();
	c = ipmr_entry_lookup_parent(mrt, mfc->origin, mfc->group, parent);
	rcu_read_unlock();
	if (!c)
		return -ENOENT;
	// The entry leaves both the hash and the list before its reference is dropped, so new lookups
	// cannot find it, while RCU readers that already hold it can finish.
	rhltable_remove(&mrt->cache_hash, &c->common.hash_link, ipmr_hash_params);
	list_del_rcu(&c->common.list);
	ipmr_notify_entry(mrt->net, FIB_EVENT_ENTRY_DEL, c, mrt->id);
	ipmr_route_notify(mrt, c, RTM_DELROUTE);
	mr_entry_put(&c->common);
	return 0;
}

// Clears the parts of a table named in flags, with separate bits for static and for daemon-made
// items. The caller holds RTNL. IP_MR_FLUSH_VIFS alone, for example, leaves interfaces marked
// static in place.
void ipmr_flush(struct mr_table *mrt, int flags)
{
	struct net_namespace *net = mrt->net;
	struct mr_mfc *c, *next;
	LIST_HEAD(kill);

	if (flags & (IP_MR_FLUSH_VIFS | IP_MR_FLUSH_STATIC_VIFS)) {
		// ipmr_vif_del may lower vif_count during the loop. That happens only for the highest used
		// slot, above which nothing remains, so no interface is skipped.
		for (int i = 0; i < mrt->vif_count; i++) {
			struct vif_device *v = &mrt->vifs[i];

			if (!mr_vif_used(v))
				continue;
			if (((v->flags & MR_VIF_STATIC) && !(flags & IP_MR_FLUSH_STATIC_VIFS)) ||
			    (!(v->flags & MR_VIF_STATIC) && !(flags & IP_MR_FLUSH_VIFS)))
				continue;
			ipmr_vif_del(mrt, i, false, &kill);
		}
		// Register devices were only collected on the kill list; they are unregistered together
		// once their slots are empty.
		unregister_netdevice_many(&kill);
	}

	if (flags & (IP_MR_FLUSH_ENTRIES | IP_MR_FLUSH_STATIC_ENTRIES)) {
		// The safe variant is needed because an entry may be unlinked and released in the loop
		// body.
		list_for_each_entry_safe(c, next, &mrt->cache_list, list) {
			if (((c->flags & MR_ENTRY_STATIC) && !(flags & IP_MR_FLUSH_STATIC_ENTRIES)) ||
			    (!(c->flags & MR_ENTRY_STATIC) && !(flags & IP_MR_FLUSH_ENTRIES)))
				continue;
			rhltable_remove(&mrt->cache_hash, &c->hash_link, ipmr_hash_params);
			list_del_rcu(&c->list);
			ipmr_notify_entry(net, FIB_EVENT_ENTRY_DEL, ipmr_of(c), mrt->id);
			ipmr_route_notify(mrt, ipmr_of(c), RTM_DELROUTE);
			mr_entry_put(c);
		}
	}

	// Unresolved entries carry no static mark; they go with the daemon's entries. The count is
	// read first to avoid taking the lock for an empty queue.
	if ((flags & IP_MR_FLUSH_ENTRIES) && atomic_read(&mrt->unres_count) != 0) {
		spin_lock_bh(&ipmr_unres_lock);
		list_for_each_entry_safe(c, next, &mrt->unres_queue, list) {
			list_del(&c->list);
			ipmr_route_notify(mrt, ipmr_of(c), RTM_DELROUTE);
			ipmr_unres_destroy(mrt, ipmr_of(c));
		}
		spin_unlock_bh(&ipmr_unres_lock);
	}
}

/* ---- Upcalls ---- */

int ipmr_upcall(struct mr_table *mrt, struct sk_buff *pkt, int vifi, int assert)
{
	// Builds a message about pkt and queues it on the control socket, with a copy to netlink
	// listeners. pkt stays with the caller, on success as well as on failure. The result is
	// negative when no daemon is listening, memory is short or the socket refuses the message.
	const int ihl = ipv4_hdr(pkt)->ihl * 4;
	struct ip_mr_upcall *msg;
	struct sk_buff *skb;
	struct sock *ctl_sk;
	int ret;

	rcu_read_lock();
	// The RCU section lasts until the message is queued, so the socket cannot be released in the
	// meantime.
	ctl_sk = rcu_dereference(mrt->ctl_sk);
	if (!ctl_sk) {
		rcu_read_unlock();
		return -EINVAL;
	}

	if (assert == IP_MR_UPCALL_WHOLEPKT || assert == IP_MR_UPCALL_WRVIFWHOLE) {
		// A whole packet for registering is reported with the table's register interface, a
		// wrong-interface one with the interface it arrived on.
		int vif = assert == IP_MR_UPCALL_WHOLEPKT ? mrt->reg_vif : vifi;
		struct ipv4_header *iph;

		// Works on a copy with extra headroom, so the caller's packet keeps its own header and
		// pointers.
		skb = skb_realloc_headroom(pkt, sizeof(struct ipv4_header));
		if (!skb) {
			rcu_read_unlock();
			return -ENOBUFS;
		}
		// The packet's own header follows ours: the daemon gets it whole.
		skb_push(skb, sizeof(struct ipv4_header));
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		msg = (struct ip_mr_upcall *)skb->data;
		memcpy(msg, skb_network_header(pkt), sizeof(struct ipv4_header));
		msg->type = (u8)assert;
		msg->zero = 0;
		// The interface number is split over two bytes: 258 becomes low byte 2 and high byte 1.
		// ipmr_report_upcall joins them again.
		msg->vif_lo = (u8)(vif & 0xFF);
		msg->vif_hi = (u8)((vif >> 8) & 0xFF);
		iph = ipv4_hdr(skb);
		iph->ihl = 5;
		// The total covers both headers: a packet of 100 bytes is announced as 120.
		iph->tot_len = htons((u16)(ntohs(ipv4_hdr(pkt)->tot_len) + sizeof(struct ipv4_header)));
	} else {
		u8 *igmp;

		// An IPv4 header is at most 60 bytes and the IGMP part adds 8, so 68 bytes at most are
		// needed here.
		skb = alloc_skb(128, GFP_ATOMIC);
		if (!skb) {
			rcu_read_unlock();
			return -ENOBUFS;
		}
		// The packet's header with its options; protocol 0 tells the daemon it is ours.
		skb_reset_network_header(skb);
		skb_put_data(skb, skb_network_header(pkt), (unsigned int)ihl);
		ipv4_hdr(skb)->protocol = 0;
		msg = (struct ip_mr_upcall *)skb_network_header(skb);
		msg->type = (u8)assert;
		msg->vif_lo = (u8)(vifi & 0xFF);
		msg->vif_hi = (u8)((vifi >> 8) & 0xFF);
		// A waiting route request (version 0) was never received: it has no packet information, and its
		// control block holds the requester's port.
		if (ipv4_hdr(pkt)->version) {
			ipv4_pktinfo_prepare(ctl_sk, pkt, false);
			memcpy(skb->cb, pkt->cb, sizeof(skb->cb));
		}
		skb_set_transport_header(skb, ihl);
		igmp = (u8 *)skb_put_zero(skb, 8);
		igmp[0] = (u8)assert;
		// With a plain 20-byte header the message is 28 bytes long, with 4 bytes of options 32.
		ipv4_hdr(skb)->tot_len = htons((u16)skb->len);
	}

	// Netlink listeners are served before the socket gets the message, because a successful
	// sock_queue_rcv_skb hands the buffer over and it may be read and freed at once.
	ipmr_report_upcall(mrt, skb);
	ret = sock_queue_rcv_skb(ctl_sk, skb);
	rcu_read_unlock();
	if (ret < 0) {
		pr_warn_ratelimited("mroute: pending queue full, dropping entries\n");
		kfree_skb(skb);
	}
	return ret;
}

// Parks a packet for which no entry exists and asks the daemon for one. The packet is consumed
// whether the call succeeds or fails. Packets of one origin and group share an entry, and only the
// first of them causes an upcall.
int ipmr_unres_queue(struct mr_table *mrt, int vifi, struct sk_buff *skb, struct net_device *dev)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	struct ipmr_mfc *c = nullptr;
	struct mr_mfc *m;
	bool found = false;
	int err;

	spin_lock_bh(&ipmr_unres_lock);
	list_for_each_entry(m, &mrt->unres_queue, list) {
		c = ipmr_of(m);
		if (c->group == iph->daddr && c->origin == iph->saddr) {
			found = true;
			break;
		}
	}

	if (!found) {
		// Runs with the spinlock held and bottom halves off, so the allocation must not sleep.
		c = ipmr_entry_alloc(GFP_ATOMIC);
		if (!c) {
			spin_unlock_bh(&ipmr_unres_lock);
			kfree_skb(skb);
			return -ENOBUFS;
		}
		// Marks the entry as not yet usable for forwarding; ipmr_route_notify recognises it by
		// this value when it sizes the message.
		c->common.parent = MR_PARENT_UNRESOLVED;
		c->origin = iph->saddr;
		c->group = iph->daddr;
		skb_queue_head_init(&c->common.u.unres.waiting);
		c->common.u.unres.expires = jiffies + IPMR_UNRES_TIMEOUT;

		// The upcall goes out before the entry is linked. If the daemon cannot be told, nothing
		// would ever resolve the entry, so entry and packet are dropped and the next packet tries
		// again.
		err = ipmr_upcall(mrt, skb, vifi, IP_MR_UPCALL_NOCACHE);
		if (err < 0) {
			spin_unlock_bh(&ipmr_unres_lock);
			kmem_cache_free(ipmr_entry_cache, c);
			kfree_skb(skb);
			return err;
		}
		atomic_inc(&mrt->unres_count);
		list_add(&c->common.list, &mrt->unres_queue);
		ipmr_route_notify(mrt, c, RTM_NEWROUTE);
		// Only the first entry starts the timer. Entries added later expire later, and the handler
		// arms the timer again for those.
		if (atomic_read(&mrt->unres_count) == 1)
			mod_timer(&mrt->expiry_timer, c->common.u.unres.expires);
	}

	// The limit holds for each entry and bounds the memory tied up while the daemon decides. The
	// entry itself stays, so packets already waiting are not affected.
	if (skb_queue_len(&c->common.u.unres.waiting) >= IPMR_UNRES_MAX_PKTS) {
		kfree_skb(skb);
		err = -ENOBUFS;
	} else {
		// ipmr_resolve_waiting forwards with skb->dev as the arriving device. Recording the port
		// here matters when a layer-3 master had taken its place.
		if (dev) {
			skb->dev = dev;
			skb->skb_iif = dev->ifindex;
		}
		__skb_queue_tail(&c->common.u.unres.waiting, skb);
		err = 0;
	}
	spin_unlock_bh(&ipmr_unres_lock);
	return err;
}

/* ---- Device events ---- */

static int ipmr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	// Empties the slots that stand on a device that is going away. The device may serve one
	// interface in each of several tables, so all tables of its namespace are searched.
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct net_namespace *net = dev_net(dev);
	struct mr_table *mrt;

	if (event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;
	list_for_each_entry(mrt, &net->ipv4.mr_tables, list) {
		for (int ct = 0; ct < mrt->vif_count; ct++) {
			// notify is true because the device is already being unregistered. vif_count is read
			// again in each round, as the deletion may lower it.
			if (rcu_access_pointer(mrt->vifs[ct].dev) == dev)
				ipmr_vif_del(mrt, ct, true, nullptr);
		}
	}
	return NOTIFY_DONE;
}

static struct notifier_block ipmr_dev_nb = {ipmr_device_event, nullptr, 0};

/* ---- The forwarding path ---- */

// The highest interface of the table on the device, or -1.
static int ipmr_vif_of_dev(const struct mr_table *mrt, const struct net_device *dev)
{
	// Counts down, so the highest slot wins if a device stands in more than one. Only the pointer
	// is compared, never followed.
	for (int ct = mrt->vif_count - 1; ct >= 0; ct--) {
		if (rcu_access_pointer(mrt->vifs[ct].dev) == dev)
			return ct;
	}
	return -1;
}

// Last step after the forward hook has accepted the packet: it updates the counters, completes IP
// options if there are any and calls the output function of the route set by ipmr_xmit_vif.
static int ipmr_forward_done(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	ip_stats_inc(net, ip_mib::ForwDatagrams);
	ip_stats_add(net, ip_mib::OutOctets, skb->len);
	if (unlikely(ip_cb(skb)->opt.optlen))
		ip_forward_options(skb);
	return skb_dst(skb)->output(net, sk, skb);
}

// True only if both devices reported a switch id of the same non-zero length and content. An
// unknown arriving interface, given as -1, counts as a different switch.
static bool ipmr_same_switch(const struct mr_table *mrt, int in_vifi, int out_vifi)
{
	const struct netdev_phys_item_id *a, *b;

	if (in_vifi < 0 || out_vifi < 0)
		return false;
	a = &mrt->vifs[in_vifi].switch_id;
	b = &mrt->vifs[out_vifi].switch_id;
	return a->id_len && a->id_len == b->id_len && !memcmp(a->id, b->id, a->id_len);
}

// The outer header of an IP-in-IP interface.
static void ipmr_encap(struct net_namespace *net, struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	// Keeps a pointer to the inner header, whose TOS and TTL are copied outwards. The caller has
	// already lowered the TTL and made room in front of the packet.
	const struct ipv4_header *old = ipv4_hdr(skb);
	struct ipv4_header *iph;

	skb_push(skb, sizeof(struct ipv4_header));
	// The inner IP header becomes the payload of the outer one, so the old network offset turns
	// into the transport offset before the network header is moved.
	skb->transport_header = skb->network_header;
	skb_reset_network_header(skb);
	iph = ipv4_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = old->tos;
	iph->ttl = old->ttl;
	iph->frag_off = 0;
	iph->daddr = daddr;
	iph->saddr = saddr;
	iph->protocol = IPIP_PROTO;
	iph->tot_len = htons((u16)skb->len);
	// The identification and all other fields have to be final before ip_send_check sums the
	// header.
	__ip_select_ident(net, iph, 1);
	ip_send_check(iph);
	// The control block described the inner packet's options, which do not belong to the new outer
	// header.
	memset(ip_cb(skb), 0, sizeof(struct ip_skb_cb));
	// Connection tracking state of the inner packet is released, so the tunnelled packet is looked
	// at afresh.
	nf_conntrack_put(skb_nfct(skb));
	skb->nfct = 0;
}

static void ipmr_xmit_vif(struct net_namespace *net, struct mr_table *mrt, int in_vifi, struct sk_buff *skb,
			  int vifi)
{
	// Sends one packet out of one interface and consumes it on every path. It runs under RCU,
	// since the slot can be emptied at any moment.
	struct ipv4_header *iph = ipv4_hdr(skb);
	struct vif_device *v = &mrt->vifs[vifi];
	struct net_device *vif_dev, *dev;
	struct ipv4_route *rt;
	struct flowi4 fl4 = {};
	unsigned int encap = 0;

	vif_dev = rcu_dereference(v->dev);
	if (!vif_dev)
		goto out_free;

	// A register interface has no wire behind it. The daemon receives the packet whole and does
	// the encapsulation, so it is counted, reported and freed here.
	if (v->flags & MR_VIF_REGISTER) {
		WRITE_ONCE(v->pkt_out, v->pkt_out + 1);
		WRITE_ONCE(v->bytes_out, v->bytes_out + skb->len);
		vif_dev->legacy_stats.tx_bytes += skb->len;
		vif_dev->legacy_stats.tx_packets++;
		ipmr_upcall(mrt, skb, vifi, IP_MR_UPCALL_WHOLEPKT);
		goto out_free;
	}

	// The switch forwarded it between its own ports already.
	if (skb->offload_l3_fwd_mark && ipmr_same_switch(mrt, in_vifi, vifi))
		goto out_free;

	if (v->flags & MR_VIF_TUNNEL) {
		fl4.daddr = v->remote;
		fl4.saddr = v->local;
	} else {
		// Plain interfaces are routed to the group itself, tunnels to the far end. In both cases
		// v->link fixes the outgoing interface.
		fl4.daddr = iph->daddr;
	}
	fl4.flowi4_proto = IPIP_PROTO;
	fl4.flowi4_tos = iph->tos & 0x1E;
	fl4.flowi4_oif = v->link;
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		goto out_free;
	if (v->flags & MR_VIF_TUNNEL)
		encap = sizeof(struct ipv4_header);
	dev = rt->dst.dev;

	// Too big and not to be fragmented: counted, dropped, and no error goes back.
	if (skb->len + encap > ipv4_mtu(&rt->dst) && (ntohs(iph->frag_off) & IP_FRAG_DF)) {
		ip_stats_inc(net, ip_mib::FragFails);
		dst_release(&rt->dst);
		goto out_free;
	}
	// Room for the link-layer header and the route's own header is added to the tunnel header, so
	// that a single reallocation is enough.
	encap += LL_RESERVED_SPACE(dev) + rt->dst.header_len;
	// The packet may be a clone that shares its data with copies for other interfaces, so it needs
	// a private header before the TTL is changed. A non-zero result means there was no memory.
	if (skb_own_head(skb, encap)) {
		dst_release(&rt->dst);
		goto out_free;
	}
	WRITE_ONCE(v->pkt_out, v->pkt_out + 1);
	WRITE_ONCE(v->bytes_out, v->bytes_out + skb->len);

	// The packet takes over the route reference here, which is why the exits above release it
	// themselves and nothing below does.
	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	// Read again because skb_own_head may have moved the data.
	iph = ipv4_hdr(skb);
	{
		// TTL down by one with the checksum mended in place.
		u32 check = ntohs((u16)iph->check) + 0x0100u;

		// TTL is the high byte of its 16-bit word, so lowering it by one raises the complemented
		// sum by 0x0100. An overflow is added back in: 0xFF50 + 0x0100 = 0x10050, plus 1 gives
		// 0x10051, stored as 0x0051.
		check += check >= 0xFFFF;
		iph->check = (__sum16)htons((u16)check);
		iph->ttl--;
	}
	// Wrapped only now, so that the outer header copies the lowered TTL and the inner checksum is
	// already correct.
	if (v->flags & MR_VIF_TUNNEL) {
		ipmr_encap(net, skb, v->local, v->remote);
		vif_dev->legacy_stats.tx_packets++;
		vif_dev->legacy_stats.tx_bytes += skb->len;
	}
	// ipmr_input checks this mark and does not forward the packet a second time if it is looped
	// back.
	ip_cb(skb)->flags |= IP_CB_FORWARDED;
	ip_nf_hook(NF_INET_FORWARD, net, nullptr, skb, skb->dev, dev, ipmr_forward_done);
	return;

out_free:
	kfree_skb(skb);
}

void ipmr_forward(struct net_namespace *net, struct mr_table *mrt, struct net_device *dev, struct sk_buff *skb,
		  struct ipmr_mfc *c, int local)
{
	// The slot the packet really came in on, -1 if the device is not in the table. It can differ
	// from the entry's parent, which is where the packet should have come from.
	int true_vifi = ipmr_vif_of_dev(mrt, dev);
	struct mr_mfc *m = &c->common;
	int psend = -1;
	int vif = m->parent;
	int ct;

	// Counted before the interface check, so packets from a wrong interface are part of these
	// totals too.
	m->u.res.packets++;
	m->u.res.bytes += skb->len;
	m->u.res.last_used = jiffies;

	// A (*, G) entry takes what its parent's (*, *) entry would forward from the arriving interface.
	if (c->origin == htonl(INADDR_ANY) && true_vifi >= 0) {
		struct mr_mfc *proxy = (struct mr_mfc *)mr_mfc_find_any_parent(mrt, vif);

		// If the (*, *) entry of the same parent lists the arriving interface as an output, the
		// packet may enter there and travel upstream, so the wrong-interface check is passed over.
		if (proxy && proxy->u.res.ttls[true_vifi] < MR_TTL_NEVER)
			goto forward;
	}

	if (rcu_access_pointer(mrt->vifs[vif].dev) != dev) {
		struct ipv4_route *rt = skb_ipv4_route(skb);

		// Our own looped-back traffic is never forwarded from the wrong interface.
		if (rt && !rt->rt_is_input)
			goto dont_forward;
		m->u.res.wrong_if_count++;
		// An assert needs a known arriving interface and asserts switched on. Without PIM, that
		// interface must also be one of the entry's outputs, a sign that another router serves the
		// same link. With PIM, any known interface is enough, which lets the daemon notice a move
		// between shared and source trees.
		if (true_vifi >= 0 && mrt->do_assert &&
		    (mrt->do_pim || m->u.res.ttls[true_vifi] < MR_TTL_NEVER) &&
		    time_after(jiffies, m->u.res.assert_time + ASSERT_INTERVAL)) {
			// Stored before the upcall, so it starts the quiet period even if the daemon's socket
			// is full.
			m->u.res.assert_time = jiffies;
			ipmr_upcall(mrt, skb, true_vifi, IP_MR_UPCALL_WRONGVIF);
			if (mrt->do_wrvifwhole)
				ipmr_upcall(mrt, skb, true_vifi, IP_MR_UPCALL_WRVIFWHOLE);
		}
		goto dont_forward;
	}

forward:
	// Counted on the entry's parent, even when the packet was let through from another interface
	// by the rule above.
	WRITE_ONCE(mrt->vifs[vif].pkt_in, mrt->vifs[vif].pkt_in + 1);
	WRITE_ONCE(mrt->vifs[vif].bytes_in, mrt->vifs[vif].bytes_in + skb->len);

	// A (*, *) entry only sends towards its upstream, and only what came from elsewhere.
	if (c->origin == htonl(INADDR_ANY) && c->group == htonl(INADDR_ANY)) {
		if (true_vifi >= 0 && true_vifi != vif && ipv4_hdr(skb)->ttl > m->u.res.ttls[vif])
			psend = vif;
		goto last_forward;
	}
	// Each chosen output is sent one step late: when the next one turns up, a clone goes to the
	// previous one. With outputs 3 and 1, a clone goes to 3 and the original is left for 1, which
	// saves one copy.
	for (ct = m->u.res.oif_hi - 1; ct >= m->u.res.oif_lo; ct--) {
		// The TTL must exceed the threshold, so a packet with TTL 1 does not leave through an
		// interface with threshold 1. A (*, G) entry may list the arriving interface as an output,
		// and that one is left out so the packet does not return where it came from.
		if ((c->origin != htonl(INADDR_ANY) || ct != true_vifi) && ipv4_hdr(skb)->ttl > m->u.res.ttls[ct]) {
			if (psend != -1) {
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

				if (skb2)
					ipmr_xmit_vif(net, mrt, true_vifi, skb2, psend);
			}
			psend = ct;
		}
	}
last_forward:
	if (psend != -1) {
		// The caller still has to deliver the original to local listeners, so the last output gets
		// a clone as well. Otherwise the original itself is sent and this function is done with
		// it.
		if (local) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			if (skb2)
				ipmr_xmit_vif(net, mrt, true_vifi, skb2, psend);
		} else {
			ipmr_xmit_vif(net, mrt, true_vifi, skb, psend);
			return;
		}
	}
dont_forward:
	// Without local delivery the packet belongs to this function, including when no output wanted
	// it.
	if (!local)
		kfree_skb(skb);
}

// Entry point for received multicast that may need forwarding. It picks the table, offers IGMP to
// the daemon, finds an entry and forwards, or queues the packet as unresolved. The packet is
// consumed; if the host listens too, it is also delivered locally.
int ipmr_input(struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_device *dev = skb->dev;
	struct net_namespace *net = dev_net(dev);
	int local = rt && (rt->rt_flags & IPV4_RT_LOCAL);
	struct ipmr_mfc *cache;
	struct mr_table *mrt;
	int vif;

	// A layer-3 master hands over packets that arrived on one of its ports.
	if (netif_is_l3_master(dev)) {
		// The receiving index in the control block names the real port, which is what the table's
		// slots refer to.
		dev = dev_get_by_index_rcu(net, ip_cb(skb)->iif);
		if (!dev) {
			kfree_skb(skb);
			return -ENODEV;
		}
	}

	// Forwarded once and looped back: only our own listeners get it.
	if (ip_cb(skb)->flags & IP_CB_FORWARDED)
		goto dont_forward;

	mrt = ipmr_table_for_skb(net, skb);
	if (IS_ERR(mrt)) {
		kfree_skb(skb);
		return (int)PTR_ERR(mrt);
	}
	if (!local) {
		if (ip_cb(skb)->opt.router_alert) {
			// A non-zero result means that a router-alert listener has taken the packet.
			if (ip_call_ra_chain(skb))
				return 0;
		} else if (ipv4_hdr(skb)->protocol == IPPROTO_IGMP) {
			struct sock *ctl_sk = rcu_dereference(mrt->ctl_sk);

			// IGMP for others is the daemon's to read.
			if (ctl_sk) {
				// The raw socket receives the packet without connection tracking state; the
				// reference is dropped and the field cleared so that it is not released twice.
				nf_conntrack_put(skb_nfct(skb));
				skb->nfct = 0;
				raw_rcv(ctl_sk, skb);
				return 0;
			}
		}
	}

	// An exact (S, G) entry comes first. Only without one are the (*, G) and (*, *) entries tried,
	// and these depend on the arriving interface.
	cache = ipmr_entry_lookup(mrt, ipv4_hdr(skb)->saddr, ipv4_hdr(skb)->daddr);
	if (!cache) {
		vif = ipmr_vif_of_dev(mrt, dev);
		if (vif >= 0)
			cache = ipmr_entry_lookup_any(mrt, ipv4_hdr(skb)->daddr, vif);
	}

	if (!cache) {
		if (local) {
			// Local delivery consumes the original, so the copy for the unresolved queue is made
			// beforehand. If the copy fails, the listeners still get their packet.
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			ip_local_deliver(skb);
			if (!skb2)
				return -ENOBUFS;
			skb = skb2;
		}
		vif = ipmr_vif_of_dev(mrt, dev);
		// Only packets from an interface of the table are worth an upcall; others are dropped
		// below, as the daemon could not name a parent for them.
		if (vif >= 0)
			return ipmr_unres_queue(mrt, vif, skb, dev);
		kfree_skb(skb);
		return -ENODEV;
	}

	// With local set, ipmr_forward sends clones and leaves the packet untouched in ownership, so
	// it can be delivered afterwards.
	ipmr_forward(net, mrt, dev, skb, cache, local);
	if (local)
		return ip_local_deliver(skb);
	return 0;

dont_forward:
	if (local)
		return ip_local_deliver(skb);
	kfree_skb(skb);
	return 0;
}

/* ---- The register device and PIM registers ---- */

static netdev_tx_t ipmr_reg_dev_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);
	struct flowi4 fl4 = {};
	struct mr_table *mrt;

	// Packets routed to the register device are handed to the daemon, and the table is chosen by
	// the rules as for any other packet. The buffer is consumed and NETDEV_TX_OK returned even on
	// failure, so the stack does not try again.
	fl4.flowi4_oif = dev->ifindex;
	fl4.flowi4_iif = skb->skb_iif ? skb->skb_iif : LOOPBACK_IFINDEX;
	fl4.flowi4_mark = skb->mark;
	if (ipmr_rule_lookup(net, &fl4, &mrt) < 0) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	dev->legacy_stats.tx_bytes += skb->len;
	dev->legacy_stats.tx_packets++;
	rcu_read_lock();
	// ipmr_upcall copies the packet, so it is still freed here.
	ipmr_upcall(mrt, skb, mrt->reg_vif, IP_MR_UPCALL_WHOLEPKT);
	rcu_read_unlock();
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// The packet inside a register message, received as if it had come in on the register device: 0, or 1 to drop.
static int __pim_rcv(struct mr_table *mrt, struct sk_buff *skb, unsigned int pimlen)
{
	// The inner IP header starts right after the register header of pimlen bytes. When 1 is
	// returned the packet is still the caller's to free.
	const struct ipv4_header *encap = (const struct ipv4_header *)(skb_transport_header(skb) + pimlen);
	struct net_device *reg_dev = nullptr;

	// The inner packet must be multicast, have a stated length and fit into what was received:
	// with an 8-byte register header, a 100-byte inner packet needs at least 108 bytes.
	if (!ipv4_is_multicast(encap->daddr) || !encap->tot_len || ntohs(encap->tot_len) + pimlen > skb->len)
		return 1;
	if (mrt->reg_vif >= 0)
		reg_dev = rcu_dereference(mrt->vifs[mrt->reg_vif].dev);
	if (!reg_dev)
		return 1;

	// Everything before the inner header is cut off, so the byte counter below covers the inner
	// packet only.
	skb_pull(skb, (unsigned int)((const u8 *)encap - skb->data));
	skb_reset_network_header(skb);
	skb_reset_mac_header(skb);
	skb->protocol = htons(0x0800);
	// A checksum verdict made for the outer message says nothing about the inner packet.
	skb->ip_summed = CSUM_NONE;
	reg_dev->legacy_stats.rx_packets++;
	reg_dev->legacy_stats.rx_bytes += skb->len;
	skb->dev = reg_dev;
	// Removes state left from the outer packet, such as its route, before the inner one enters the
	// stack. The flag tells whether it crosses into another namespace.
	skb_scrub_packet(skb, dev_net(reg_dev) != mrt->net);
	netif_rx(skb);
	return 0;
}

int ipmr_pim2_rcv(struct sk_buff *skb)
{
	// Handler for PIM version 2. It accepts registers that carry data and hands them to __pim_rcv;
	// whatever fails a check is freed. The result is 0 in both cases, as the packet has been dealt
	// with.
	struct net_namespace *net = dev_net(skb->dev);
	struct mr_table *mrt;
	const u8 *pim;

	// Makes the register header and a plain inner IP header readable in one piece. The pointer is
	// taken only after this call, because it may move the data.
	if (!skb_may_pull(skb, 8 + sizeof(struct ipv4_header)))
		goto drop;
	pim = skb_transport_header(skb);
	// The first byte holds version 2 in its upper half and type 1, register, in its lower half.
	if (pim[0] != 0x21 || (get_unaligned_be32(pim + 4) & PIM_NULL_REGISTER))
		goto drop;
	// The sum covers the PIM header, or by some senders the whole message.
	if (csum_fold(skb_checksum(skb, 0, 8, 0)) && csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)))
		goto drop;
	mrt = ipmr_table_for_skb(net, skb);
	if (IS_ERR(mrt))
		goto drop;
	if (__pim_rcv(mrt, skb, 8))
		goto drop;
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

int ipmr_pim1_rcv(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);
	struct mr_table *mrt;
	const u8 *pim;

	// As for version 2, both headers have to be in linear memory before they are read.
	if (!skb_may_pull(skb, 8 + sizeof(struct ipv4_header)))
		goto drop;
	pim = skb_transport_header(skb);
	mrt = ipmr_table_for_skb(net, skb);
	if (IS_ERR(mrt))
		goto drop;
	// Version 1 registers travel as IGMP messages of PIM type: code 1, group 0x10000000.
	if (!mrt->do_pim || pim[1] != 1 || get_unaligned_be32(pim + 4) != 0x10000000u)
		goto drop;
	if (__pim_rcv(mrt, skb, 8))
		goto drop;
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

// Registered for protocol 103 by ip_mr_init. The flag exempts the protocol from the general policy
// check in local delivery.
static const struct net_protocol pim_protocol = {ipmr_pim2_rcv, nullptr, NET_PROTO_NO_POLICY};

/* ---- Route get for multicast destinations ---- */

int ipmr_fill_route_request(struct net_namespace *net, struct sk_buff *skb, __be32 saddr, __be32 daddr,
			    struct rtmsg *rtm, u32 portid)
{
	// Completes a route-get answer for a multicast destination from the default table. If no entry
	// exists, the request itself is queued like a packet: 0 then means that the answer follows
	// when the daemon resolves the entry or the wait times out.
	struct mr_table *mrt = ipmr_table_find(net, RT_TABLE_MR_DEFAULT);
	struct ipmr_mfc *cache;
	int err;

	if (!mrt)
		return -ENOENT;
	rcu_read_lock();
	cache = ipmr_entry_lookup(mrt, saddr, daddr);
	// The wildcard entries depend on an incoming interface, so they are tried only if the request
	// names a device.
	if (!cache && skb->dev) {
		int vif = ipmr_vif_of_dev(mrt, skb->dev);

		if (vif >= 0)
			cache = ipmr_entry_lookup_any(mrt, daddr, vif);
	}
	if (!cache) {
		struct net_device *dev = skb->dev;
		struct ipv4_header *iph;
		struct sk_buff *skb2;
		int vif = dev ? ipmr_vif_of_dev(mrt, dev) : -1;

		if (vif < 0) {
			rcu_read_unlock();
			return -ENODEV;
		}
		// The copy waits on the queue while the caller keeps its own buffer, which it remains free
		// to release.
		skb2 = skb_realloc_headroom(skb, sizeof(struct ipv4_header));
		if (!skb2) {
			rcu_read_unlock();
			return -ENOMEM;
		}
		// A header of version 0 marks the request among the waiting packets.
		NL_CB(skb2).portid = portid;
		skb_push(skb2, sizeof(struct ipv4_header));
		skb_reset_network_header(skb2);
		iph = ipv4_hdr(skb2);
		memset(iph, 0, sizeof(*iph));
		// ipmr_upcall copies as many header bytes as ihl states, so the marker header needs a
		// valid length despite its version 0.
		iph->ihl = 5;
		iph->saddr = saddr;
		iph->daddr = daddr;
		iph->version = 0;
		// Takes over the copy whether or not it succeeds. The addresses in the marker header serve
		// as the key for the unresolved entry.
		err = ipmr_unres_queue(mrt, vif, skb2, dev);
		rcu_read_unlock();
		return err;
	}
	err = mr_fill_mroute(mrt, skb, &cache->common, rtm);
	rcu_read_unlock();
	return err;
}

/* ---- Routing-netlink messages ---- */

static size_t ipmr_route_msg_room(bool unresolved, int maxvif)
{
	// Upper bound for one route message, used to size buffers. It must grow along with whatever
	// ipmr_fill_route adds, or messages fail with -EMSGSIZE.
	size_t len = NLMSG_ALIGN(sizeof(struct rtmsg)) + (size_t)nla_total_size(4) /* table */ +
		     (size_t)nla_total_size(4) /* origin */ + (size_t)nla_total_size(4) /* group */;

	if (!unresolved)
		len += (size_t)nla_total_size(4) /* input interface */ + (size_t)nla_total_size(0) /* multipath */ +
		       (size_t)maxvif * NLA_ALIGN(sizeof(struct rtnexthop)) + (size_t)nla_total_size(24 + 4) /* stats */ +
		       (size_t)nla_total_size(8 + 4) /* since last use */;
	return len;
}

static int ipmr_fill_route(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq, struct ipmr_mfc *c,
			   int cmd, int flags)
{
	// Writes one complete route message, or removes what it began and returns -EMSGSIZE, so that a
	// dump can go on with the same entry in a fresh buffer.
	struct nlmsghdr *nlh;
	struct rtmsg *rtm;
	int err;

	nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(*rtm), flags);
	if (!nlh)
		return -EMSGSIZE;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	memset(rtm, 0, sizeof(*rtm));
	rtm->rtm_family = MR_FAMILY_IPV4;
	rtm->rtm_dst_len = 32;
	rtm->rtm_src_len = 32;
	rtm->rtm_tos = 0;
	// The header field has eight bits and loses the upper part of large ids: 300 shows up as 44.
	// The attribute that follows carries the full number.
	rtm->rtm_table = (u8)mrt->id;
	if (nla_put_u32(skb, RTA_TABLE, mrt->id))
		goto nla_put_failure;
	rtm->rtm_type = RTN_MULTICAST;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	// Records who owns the entry; ipmr_route_parse reads the same field to decide whether a new
	// entry is static.
	rtm->rtm_protocol = (c->common.flags & MR_ENTRY_STATIC) ? RTPROT_STATIC : MR_RTPROT_DAEMON;
	rtm->rtm_flags = 0;
	if (nla_put_in_addr(skb, RTA_SRC, c->origin) || nla_put_in_addr(skb, RTA_DST, c->group))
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

static int ipmr_fill_route_cb(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq, struct mr_mfc *c,
			      int cmd, int flags)
{
	return ipmr_fill_route(mrt, skb, portid, seq, ipmr_of(c), cmd, flags);
}

// Announces an added, changed or removed entry to the route group. It may run under the unresolved
// lock or in the timer, so it allocates without sleeping. On failure the listeners get a socket
// error, which tells them that they missed something.
static void ipmr_route_notify(struct mr_table *mrt, struct ipmr_mfc *c, int cmd)
{
	struct net_namespace *net = mrt->net;
	struct sk_buff *skb;
	int err = -ENOBUFS;

	// A parent outside the interface array identifies an unresolved entry, which needs no room for
	// next hops and counters.
	skb = nlmsg_new(ipmr_route_msg_room(c->common.parent >= MR_MAX_VIFS, mrt->vif_count), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = ipmr_fill_route(mrt, skb, 0, 0, c, cmd, 0);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV4_MR_ROUTE, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV4_MR_ROUTE, err);
}

static size_t ipmr_report_msg_room(size_t payloadlen)
{
	return NLMSG_ALIGN(sizeof(struct rtgenmsg)) + (size_t)nla_total_size(1) /* type */ +
	       (size_t)nla_total_size(4) /* interface */ + (size_t)nla_total_size(4) /* source */ +
	       (size_t)nla_total_size(4) /* group */ + (size_t)nla_total_size(4) /* table */ +
	       (size_t)nla_total_size((int)payloadlen);
}

// Sends a copy of an upcall to netlink listeners. pkt is only read; the caller goes on to queue it
// on the control socket.
static void ipmr_report_upcall(struct mr_table *mrt, struct sk_buff *pkt)
{
	const struct ip_mr_upcall *msg = (const struct ip_mr_upcall *)skb_network_header(pkt);
	struct net_namespace *net = mrt->net;
	// The upcall header is reported as separate attributes and left out of the payload: of a
	// 120-byte whole-packet upcall, the 100 bytes of the original packet remain if that header
	// takes 20.
	size_t payloadlen = pkt->len - sizeof(struct ip_mr_upcall);
	struct rtgenmsg *rtgenm;
	struct nlmsghdr *nlh;
	struct sk_buff *skb;
	struct nlattr *nla;

	skb = nlmsg_new(ipmr_report_msg_room(payloadlen), GFP_ATOMIC);
	if (!skb)
		goto errout;
	nlh = nlmsg_put(skb, 0, 0, RTM_MR_CACHE_REPORT, sizeof(struct rtgenmsg), 0);
	if (!nlh)
		goto errout;
	rtgenm = (struct rtgenmsg *)nlmsg_data(nlh);
	rtgenm->rtgen_family = MR_FAMILY_IPV4;
	if (nla_put_u8(skb, MR_REPORT_A_TYPE, msg->type) ||
	    nla_put_u32(skb, MR_REPORT_A_VIF, (u32)msg->vif_lo | ((u32)msg->vif_hi << 8)) ||
	    nla_put_in_addr(skb, MR_REPORT_A_SRC, msg->src) || nla_put_in_addr(skb, MR_REPORT_A_DST, msg->dst) ||
	    nla_put_u32(skb, MR_REPORT_A_TABLE, mrt->id))
		goto nla_put_failure;
	nla = nla_reserve(skb, MR_REPORT_A_PKT, (int)payloadlen);
	// skb_copy_bits also reads data outside the linear part, which a large packet may have.
	if (!nla || skb_copy_bits(pkt, sizeof(struct ip_mr_upcall), nla_data(nla), (int)payloadlen))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	rtnl_notify(skb, net, 0, RTNLGRP_IPV4_MR_REPORT, nullptr, GFP_ATOMIC);
	return;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
errout:
	kfree_skb(skb);
	rtnl_set_sk_err(net, RTNLGRP_IPV4_MR_REPORT, -ENOBUFS);
}

static const struct nla_policy *ipmr_route_policy()
{
	static constexpr auto table = [] {
		struct {
			struct nla_policy p[RTA_MAX + 1];
		} t = {};
		t.p[RTA_SRC].type = NLA_U32;
		t.p[RTA_DST].type = NLA_U32;
		t.p[RTA_IIF].type = NLA_U32;
		t.p[RTA_TABLE].type = NLA_U32;
		// For this attribute only a minimum length is stated: at least one next-hop record. Its
		// contents are examined in ipmr_route_parse.
		t.p[RTA_MULTIPATH].len = sizeof(struct rtnexthop);
		return t;
	}();
	return table.p;
}

static int ipmr_check_route_get(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				       struct netlink_ext_ack *extack)
{
	// Parses the attributes into tb and validates the request. Sockets that did not ask for strict
	// checking get only the liberal parse; the header and attribute rules below apply to strict
	// ones.
	struct rtmsg *rtm;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*rtm))) {
		nl_set_err_msg(extack, "ipv4: Invalid header for multicast route get request");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(*rtm)), nlmsg_attrlen(nlh, sizeof(*rtm)),
				   rtm_ipv4_policy, NL_VALIDATE_LIBERAL, extack);

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
	    rtm->rtm_tos || rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type ||
	    rtm->rtm_flags) {
		nl_set_err_msg(extack, "ipv4: Invalid values in header for multicast route get request");
		return -EINVAL;
	}
	err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(*rtm)), nlmsg_attrlen(nlh, sizeof(*rtm)),
			  rtm_ipv4_policy, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	// In strict mode an address attribute needs the matching prefix length of 32 in the header; a
	// length of 0 with an address present is refused.
	if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
		nl_set_err_msg(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
		return -EINVAL;
	}
	for (int i = 0; i <= RTA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case RTA_SRC:
		case RTA_DST:
		case RTA_TABLE:
			break;
		default:
			nl_set_err_msg(extack, "ipv4: Unsupported attribute in multicast route get request");
			return -EINVAL;
		}
	}
	return 0;
}

static int ipmr_route_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1];
	// Starts as null because the early error paths also run through kfree_skb.
	struct sk_buff *skb = nullptr;
	struct ipmr_mfc *cache;
	struct mr_table *mrt;
	__be32 src, grp;
	u32 tableid;
	int err;

	err = ipmr_check_route_get(in_skb, nlh, tb, extack);
	if (err < 0)
		goto errout;
	src = tb[RTA_SRC] ? nla_get_in_addr(tb[RTA_SRC]) : 0;
	grp = tb[RTA_DST] ? nla_get_in_addr(tb[RTA_DST]) : 0;
	tableid = tb[RTA_TABLE] ? nla_get_u32(tb[RTA_TABLE]) : 0;

	rcu_read_lock();
	// Table id 0 stands for "not given" and selects the default table.
	mrt = ipmr_table_find(net, tableid ? tableid : RT_TABLE_MR_DEFAULT);
	if (!mrt) {
		err = -ENOENT;
		goto errout_unlock;
	}
	cache = ipmr_entry_lookup(mrt, src, grp);
	if (!cache) {
		err = -ENOENT;
		goto errout_unlock;
	}
	// The hash holds resolved entries only, so the full size is asked for. The allocation must not
	// sleep inside the RCU section.
	skb = nlmsg_new(ipmr_route_msg_room(false, mrt->vif_count), GFP_ATOMIC);
	if (!skb) {
		err = -ENOBUFS;
		goto errout_unlock;
	}
	err = ipmr_fill_route(mrt, skb, NL_CB(in_skb).portid, nlh->nlmsg_seq, cache, RTM_NEWROUTE, 0);
	rcu_read_unlock();
	if (err < 0)
		goto errout_free;
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);

errout_unlock:
	rcu_read_unlock();
errout_free:
	kfree_skb(skb);
errout:
	return err;
}

// Dumps one table if the filter names it, otherwise the tables of the namespace one after another.
// The unresolved lock is passed along because unresolved entries are listed as well.
static int ipmr_route_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct fib_dump_filter filter = {};
	int err;

	if (cb->strict_check) {
		err = ip_valid_fib_dump_req(sock_net(skb->sk), cb->request_hdr, &filter, cb);
		if (err < 0)
			return err;
	}
	if (filter.table_id) {
		struct mr_table *mrt = ipmr_table_find(sock_net(skb->sk), filter.table_id);

		if (!mrt) {
			// A request for a different family reaches this handler as part of a wider dump, where
			// a missing multicast table is no error.
			if (((struct rtgenmsg *)nlmsg_data(cb->request_hdr))->rtgen_family != MR_FAMILY_IPV4)
				return (int)skb->len;
			nl_set_err_msg(cb->extack, "ipv4: MR table does not exist");
			return -ENOENT;
		}
		err = mr_table_dump(mrt, skb, cb, ipmr_fill_route_cb, &ipmr_unres_lock, &filter);
		// A non-zero length says that there is data to deliver and perhaps more to come; the error
		// counts only when nothing was written.
		return skb->len ? (int)skb->len : err;
	}
	return mr_rtm_dumproute(skb, cb, ipmr_table_next, ipmr_fill_route_cb, &ipmr_unres_lock, &filter);
}

// An entry control record from a route message: 0, or the error.
static int ipmr_route_parse(struct net_namespace *net, struct nlmsghdr *nlh, struct ip_mr_entry_ctl *mfcc,
			    bool *mrtsock, struct mr_table **mrtret, struct netlink_ext_ack *extack, bool *with_parent)
{
	// Translates a route message into the record used by the socket options, so both ways share
	// ipmr_entry_add and ipmr_entry_del. The outputs mrtret and mrtsock are set only once the
	// table is found.
	struct net_device *dev = nullptr;
	u32 tblid = RT_TABLE_MR_DEFAULT;
	struct nlattr *attr;
	struct mr_table *mrt;
	struct rtmsg *rtm;
	int ret, rem;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*rtm)))
		return -EINVAL;
	ret = __nla_validate(nlmsg_attrdata(nlh, sizeof(*rtm)), nlmsg_attrlen(nlh, sizeof(*rtm)), RTA_MAX,
			     ipmr_route_policy(), NL_VALIDATE_LIBERAL, extack);
	if (ret < 0)
		return ret;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	// Only complete /32 multicast routes are accepted, owned either by the administrator (static)
	// or by the routing daemon.
	if (rtm->rtm_family != MR_FAMILY_IPV4 || rtm->rtm_dst_len != 32 || rtm->rtm_type != RTN_MULTICAST ||
	    rtm->rtm_scope != RT_SCOPE_UNIVERSE ||
	    (rtm->rtm_protocol != RTPROT_STATIC && rtm->rtm_protocol != MR_RTPROT_DAEMON))
		return -EINVAL;

	memset(mfcc, 0, sizeof(*mfcc));
	// Without an input interface the parent stays invalid, so adding fails with -ENFILE, while
	// deletion by origin and group still works.
	mfcc->parent = MR_PARENT_UNRESOLVED;
	*with_parent = false;
	nla_for_each_attr(attr, nlmsg_attrdata(nlh, sizeof(struct rtmsg)), nlmsg_attrlen(nlh, sizeof(struct rtmsg)), rem) {
		switch (nla_type(attr)) {
		case RTA_SRC:
			mfcc->origin = nla_get_in_addr(attr);
			break;
		case RTA_DST:
			mfcc->group = nla_get_in_addr(attr);
			break;
		case RTA_IIF:
			dev = __dev_get_by_index(net, (int)nla_get_u32(attr));
			if (!dev)
				return -ENODEV;
			break;
		case RTA_MULTIPATH: {
			const struct rtnexthop *rtnh = (const struct rtnexthop *)nla_data(attr);
			int remaining = nla_len(attr);
			int vifi = 0;

			// The position of a next-hop record is the slot number and its hop count the TTL
			// threshold. Hop counts 0, 1, 0 make slot 1 the only output.
			while (rtnh_ok(rtnh, remaining)) {
				mfcc->ttls[vifi] = rtnh->rtnh_hops;
				if (++vifi == MR_MAX_VIFS)
					break;
				rtnh = rtnh_next(rtnh, &remaining);
			}
			// Leaving the loop at the last slot skips rtnh_next, so that record's length is
			// subtracted here. Exactly MR_MAX_VIFS records then pass, and anything beyond them is
			// refused.
			if (vifi == MR_MAX_VIFS)
				remaining -= NLA_ALIGN(rtnh->rtnh_len);
			if (remaining > 0)
				return -EINVAL;
			break;
		}
		// Only the presence of this attribute counts, not its value: it asks for the parent to be
		// part of the match.
		case RTA_PREFSRC:
			*with_parent = true;
			break;
		case RTA_TABLE:
			tblid = nla_get_u32(attr);
			break;
		}
	}
	mrt = ipmr_table_find(net, tblid);
	if (!mrt)
		return -ENOENT;
	*mrtret = mrt;
	*mrtsock = rtm->rtm_protocol == MR_RTPROT_DAEMON;
	// Resolved after the loop because the table id may come later in the message than the
	// interface.
	if (dev) {
		int vif = ipmr_vif_of_dev(mrt, dev);

		mfcc->parent = vif >= 0 ? (u16)vif : MR_PARENT_UNRESOLVED;
	}
	return 0;
}

static int ipmr_route_change(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct ip_mr_entry_ctl mfcc;
	struct mr_table *mrt = nullptr;
	bool mrtsock = false, with_parent = false;
	int parent, ret;

	ret = ipmr_route_parse(net, nlh, &mfcc, &mrtsock, &mrt, extack, &with_parent);
	if (ret < 0)
		return ret;
	// -1 makes add and delete match on origin and group alone.
	parent = with_parent ? mfcc.parent : -1;
	if (nlh->nlmsg_type == RTM_NEWROUTE)
		return ipmr_entry_add(net, mrt, &mfcc, mrtsock, parent);
	return ipmr_entry_del(mrt, &mfcc, parent);
}

// One table of the link dump: 1 whole, 0 cut after some slots (the rest next call), or -EMSGSIZE when
// not even the table's own attributes fitted.
static int ipmr_fill_link_table(struct mr_table *mrt, struct sk_buff *skb, unsigned int *s_vif)
{
	// Writes the table's settings and then one nest for each used slot, starting at *s_vif. The
	// cursor stays on the slot that did not fit, so the next call begins with it.
	struct nlattr *vifs;

	if (nla_put_u32(skb, MR_LINK_A_ID, mrt->id) ||
	    nla_put_u32(skb, MR_LINK_A_UNRES_COUNT, (u32)atomic_read(&mrt->unres_count)) ||
	    nla_put_u32(skb, MR_LINK_A_REG_VIF, (u32)mrt->reg_vif) ||
	    nla_put_u8(skb, MR_LINK_A_ASSERT, mrt->do_assert) || nla_put_u8(skb, MR_LINK_A_PIM, mrt->do_pim) ||
	    nla_put_u8(skb, MR_LINK_A_WRVIFWHOLE, mrt->do_wrvifwhole))
		return -EMSGSIZE;
	vifs = nla_open_nest(skb, MR_LINK_A_VIFS);
	if (!vifs)
		return -EMSGSIZE;
	for (; *s_vif < (unsigned int)mrt->vif_count; (*s_vif)++) {
		struct vif_device *v = &mrt->vifs[*s_vif];
		struct net_device *dev = rcu_dereference_protected_rtnl(v->dev);
		struct nlattr *vif;

		// Empty slots are passed over; the slot attribute keeps the numbering clear to the
		// receiver.
		if (!dev)
			continue;
		vif = nla_open_nest(skb, MR_LINK_VIF);
		if (!vif) {
			nla_close_nest(skb, vifs);
			return 0;
		}
		if (nla_put_u32(skb, MR_VIF_A_IFINDEX, (u32)dev->ifindex) ||
		    nla_put_u32(skb, MR_VIF_A_SLOT, *s_vif) || nla_put_u16(skb, MR_VIF_A_FLAGS, v->flags) ||
		    nla_put_u64(skb, MR_VIF_A_BYTES_IN, v->bytes_in, MR_VIF_A_PAD) ||
		    nla_put_u64(skb, MR_VIF_A_BYTES_OUT, v->bytes_out, MR_VIF_A_PAD) ||
		    nla_put_u64(skb, MR_VIF_A_PKT_IN, v->pkt_in, MR_VIF_A_PAD) ||
		    nla_put_u64(skb, MR_VIF_A_PKT_OUT, v->pkt_out, MR_VIF_A_PAD) ||
		    nla_put_in_addr(skb, MR_VIF_A_LOCAL, v->local) || nla_put_in_addr(skb, MR_VIF_A_REMOTE, v->remote)) {
			// Removes the half-written interface but keeps the ones before it, so the message
			// stays well formed.
			nla_drop_nest(skb, vif);
			nla_close_nest(skb, vifs);
			return 0;
		}
		nla_close_nest(skb, vif);
	}
	nla_close_nest(skb, vifs);
	return 1;
}

// Applied to strict sockets only: a bare header with zeroed fields, since this dump offers no
// filtering.
static int ipmr_check_link_dump(const struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	const struct ifinfomsg *ifm;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifm))) {
		nl_set_err_msg(extack, "ipv4: Invalid header for ipmr link dump");
		return -EINVAL;
	}
	if (nlmsg_attrlen(nlh, sizeof(*ifm))) {
		nl_set_err_msg(extack, "Invalid data after header in ipmr link dump");
		return -EINVAL;
	}
	ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
		nl_set_err_msg(extack, "Invalid values in header for ipmr link dump request");
		return -EINVAL;
	}
	return 0;
}

static int ipmr_link_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	// The dump state survives between calls: table_idx counts the tables already finished, and
	// entry_idx is the next slot of the table that was cut.
	struct mr_dump_state *st = (struct mr_dump_state *)cb->ctx;
	unsigned int t = 0, s_t = st->table_idx;
	unsigned int s_vif = st->entry_idx;
	struct mr_table *mrt;

	if (cb->strict_check) {
		int err = ipmr_check_link_dump(cb->request_hdr, cb->extack);

		if (err < 0)
			return err;
	}
	list_for_each_entry(mrt, &net->ipv4.mr_tables, list) {
		struct nlmsghdr *nlh;
		struct ifinfomsg *hdr;
		struct nlattr *af;
		int filled;

		if (t < s_t)
			goto skip_table;
		nlh = nlmsg_put(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, RTM_LINK_NEW,
				sizeof(*hdr), NLM_F_MULTI_MSG);
		// No room for another header: the dump ends here and resumes with this table.
		if (!nlh)
			break;
		hdr = (struct ifinfomsg *)nlmsg_data(nlh);
		memset(hdr, 0, sizeof(*hdr));
		hdr->ifi_family = MR_FAMILY_IPV4;
		af = nla_open_nest(skb, MR_LINK_TABLE);
		if (!af) {
			nlmsg_cancel(skb, nlh);
			break;
		}
		filled = ipmr_fill_link_table(mrt, skb, &s_vif);
		if (filled < 0) {
			nlmsg_cancel(skb, nlh);
			break;
		}
		nla_close_nest(skb, af);
		nlmsg_end(skb, nlh);
		// The message of a cut table is still sent. t is not advanced, so the next call opens a
		// second message for the same table and continues at s_vif.
		if (!filled)
			break;
		// Reset only after a table is complete; the next one starts at its first slot.
		s_vif = 0;
skip_table:
		t++;
	}
	st->table_idx = t;
	st->entry_idx = s_vif;
	return (int)skb->len;
}

/* ---- Socket options and ioctls ---- */

static bool ipmr_sk_is_control_capable(struct sock *sk, struct mr_table *mrt)
{
	return rcu_access_pointer(mrt->ctl_sk) == sk ||
	       ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN);
}

// The table stored by IP_MR_OPT_TABLE, with 0 read as "none chosen" and mapped to the default
// table.
static u32 ipmr_sk_table(const struct sock *sk)
{
	u32 id = raw_sk(sk)->ipmr_table;

	return id ? id : RT_TABLE_MR_DEFAULT;
}

static bool ipmr_sk_is_igmp_raw(const struct sock *sk)
{
	return sk->sk_type == SOCK_RAW && sk->skc_num == IPPROTO_IGMP;
}

// Tells whether the socket controls any table of its namespace. Pointers are only compared, so an
// RCU section is sufficient.
bool ip_mroute_is_ctl_sock(const struct sock *sk)
{
	struct net_namespace *net = sock_net(sk);
	struct mr_table *mrt;
	bool found = false;

	if (!net->ipv4.mr_tables.next)
		return false;
	rcu_read_lock();
	list_for_each_entry_rcu(mrt, &net->ipv4.mr_tables, list) {
		if (rcu_access_pointer(mrt->ctl_sk) == sk) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

// The router-alert chain's destructor of a control socket: its table forgets what the daemon made.
static void ipmr_ctl_sock_gone(struct sock *sk)
{
	struct net_namespace *net = sock_net(sk);
	struct mr_table *mrt;

	// Takes RTNL itself, so whoever triggers the destructor must not hold it; IP_MR_OPT_DONE
	// releases the lock for this reason.
	rtnl_lock();
	list_for_each_entry(mrt, &net->ipv4.mr_tables, list) {
		if (sk != rcu_dereference_protected_rtnl(mrt->ctl_sk))
			continue;
		ipmr_mc_forwarding_all_change(net, -1);
		// The pointer is cleared before the flush, so packets arriving meanwhile find no daemon
		// and ipmr_upcall turns them away instead of filling the queue again.
		RCU_INIT_POINTER(mrt->ctl_sk, nullptr);
		// Items marked static were not made through the control socket and stay.
		ipmr_flush(mrt, IP_MR_FLUSH_VIFS | IP_MR_FLUSH_ENTRIES);
	}
	rtnl_unlock();
}

int ip_mroute_setsockopt(struct sock *sk, int optname, struct ukptr optval, unsigned int optlen)
{
	struct net_namespace *net = sock_net(sk);
	struct ip_mr_vif_ctl vif;
	struct ip_mr_entry_ctl mfc;
	bool do_wrvifwhole;
	struct mr_table *mrt;
	bool mrtsock;
	int val, parent;
	u32 uval;
	int ret = 0;

	// The caller's errors first; none of them changes anything.
	if (!ipmr_sk_is_igmp_raw(sk))
		return -EOPNOTSUPP;

	rtnl_lock();
	mrt = ipmr_table_find(net, ipmr_sk_table(sk));
	if (!mrt) {
		ret = -ENOENT;
		goto out_unlock;
	}
	// Becoming the daemon is exempt from this check, because at that time no control socket exists
	// that could match.
	if (optname != IP_MR_OPT_INIT && !ipmr_sk_is_control_capable(sk, mrt)) {
		ret = -EACCES;
		goto out_unlock;
	}
	// Decides whether interfaces and entries added below belong to the daemon or are marked
	// static.
	mrtsock = sk == rcu_dereference_protected_rtnl(mrt->ctl_sk);

	switch (optname) {
	case IP_MR_OPT_INIT:
		if (optlen != sizeof(int)) {
			ret = -EINVAL;
			break;
		}
		// One daemon per table; a second attempt fails even from the same socket.
		if (rcu_dereference_protected_rtnl(mrt->ctl_sk)) {
			ret = -EADDRINUSE;
			break;
		}
		// Joining the router-alert chain also registers the destructor, so the cleanup is in place
		// before the table points to the socket.
		ret = ip_ra_control(sk, 1, ipmr_ctl_sock_gone);
		if (ret == 0) {
			rcu_assign_pointer(mrt->ctl_sk, sk);
			ipmr_mc_forwarding_all_change(net, 1);
		}
		break;
	case IP_MR_OPT_DONE:
		if (sk != rcu_access_pointer(mrt->ctl_sk)) {
			ret = -EACCES;
		} else {
			// The router-alert chain runs the destructor, which takes RTNL itself.
			rtnl_unlock();
			ret = ip_ra_control(sk, 0, nullptr);
			goto out;
		}
		break;
	case IP_MR_OPT_ADD_VIF:
	case IP_MR_OPT_DEL_VIF:
		if (optlen != sizeof(vif)) {
			ret = -EINVAL;
			break;
		}
		if (copy_from_ukptr(&vif, optval, sizeof(vif))) {
			ret = -EFAULT;
			break;
		}
		if (vif.slot >= MR_MAX_VIFS) {
			ret = -ENFILE;
			break;
		}
		if (optname == IP_MR_OPT_ADD_VIF)
			ret = ipmr_vif_add(net, mrt, &vif, mrtsock);
		else
			ret = ipmr_vif_del(mrt, vif.slot, false, nullptr);
		break;
	case IP_MR_OPT_ADD_ENTRY:
	case IP_MR_OPT_DEL_ENTRY:
		// The plain options do not look at the parent when matching; the _PARENT variants take it
		// from the record further down.
		parent = -1;
		fallthrough;
	case IP_MR_OPT_ADD_ENTRY_PARENT:
	case IP_MR_OPT_DEL_ENTRY_PARENT:
		if (optlen != sizeof(mfc)) {
			ret = -EINVAL;
			break;
		}
		if (copy_from_ukptr(&mfc, optval, sizeof(mfc))) {
			ret = -EFAULT;
			break;
		}
		if (optname == IP_MR_OPT_ADD_ENTRY_PARENT || optname == IP_MR_OPT_DEL_ENTRY_PARENT)
			parent = mfc.parent;
		if (optname == IP_MR_OPT_DEL_ENTRY || optname == IP_MR_OPT_DEL_ENTRY_PARENT)
			ret = ipmr_entry_del(mrt, &mfc, parent);
		else
			ret = ipmr_entry_add(net, mrt, &mfc, mrtsock, parent);
		break;
	case IP_MR_OPT_FLUSH:
	case IP_MR_OPT_ASSERT:
	case IP_MR_OPT_PIM:
		if (optlen != sizeof(val)) {
			ret = -EINVAL;
			break;
		}
		if (copy_from_ukptr(&val, optval, sizeof(val))) {
			ret = -EFAULT;
			break;
		}
		if (optname == IP_MR_OPT_FLUSH) {
			ipmr_flush(mrt, val);
		} else if (optname == IP_MR_OPT_ASSERT) {
			mrt->do_assert = val != 0;
		} else {
			do_wrvifwhole = val == IP_MR_UPCALL_WRVIFWHOLE;
			// The three flags change together, and only when PIM is switched on or off. Enabling
			// it also enables asserts; disabling it clears both, as well as whole-packet reports.
			if ((val != 0) != mrt->do_pim) {
				mrt->do_pim = val != 0;
				mrt->do_assert = val != 0;
				mrt->do_wrvifwhole = do_wrvifwhole;
			}
		}
		break;
	case IP_MR_OPT_TABLE:
		if (optlen != sizeof(uval)) {
			ret = -EINVAL;
			break;
		}
		if (copy_from_ukptr(&uval, optval, sizeof(uval))) {
			ret = -EFAULT;
			break;
		}
		// The socket in control of a table cannot move to another one; it has to give up control
		// first.
		if (sk == rcu_dereference_protected_rtnl(mrt->ctl_sk)) {
			ret = -EBUSY;
		} else if (uval >= MR_TABLE_ID_LIMIT) {
			ret = -EINVAL;
		} else {
			// The table is created on demand, and the id is stored in the socket only on success,
			// so later options do not meet a missing table.
			mrt = ipmr_table_create(net, uval);
			if (IS_ERR(mrt))
				ret = (int)PTR_ERR(mrt);
			else
				raw_sk(sk)->ipmr_table = uval;
		}
		break;
	default:
		ret = -ENOPROTOOPT;
	}
out_unlock:
	rtnl_unlock();
out:
	return ret;
}

int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	struct net_namespace *net = sock_net(sk);
	struct mr_table *mrt;
	int olr, val;

	if (!ipmr_sk_is_igmp_raw(sk))
		return -EOPNOTSUPP;
	mrt = ipmr_table_find(net, ipmr_sk_table(sk));
	if (!mrt)
		return -ENOENT;
	switch (optname) {
	case IP_MR_OPT_VERSION:
		val = IP_MR_VERSION;
		break;
	case IP_MR_OPT_ASSERT:
		val = mrt->do_assert;
		break;
	case IP_MR_OPT_PIM:
		val = mrt->do_pim;
		break;
	default:
		return -ENOPROTOOPT;
	}
	// The caller's length says how many bytes it can take. A negative one is refused, a larger one
	// is cut to the size of an int, and the length used is written back.
	if (copy_from_user(&olr, optlen, sizeof(olr)))
		return -EFAULT;
	if (olr < 0)
		return -EINVAL;
	if (olr > (int)sizeof(int))
		olr = sizeof(int);
	if (copy_to_user(optlen, &olr, sizeof(olr)))
		return -EFAULT;
	{
		// The leading bytes of the value as the machine stores it.
		u32 bytes = htonl((u32)val);

		if (copy_to_user(optval, &bytes, (size_t)olr))
			return -EFAULT;
	}
	return 0;
}

int ipmr_counter_ioctl(struct sock *sk, int cmd, void *arg)
{
	struct net_namespace *net = sock_net(sk);
	struct mr_table *mrt;

	mrt = ipmr_table_find(net, ipmr_sk_table(sk));
	if (!mrt)
		return -ENOENT;
	switch (cmd) {
	case IP_MR_IOC_VIF_COUNTERS: {
		auto *vr = (struct ip_mr_vif_counters *)arg;
		struct vif_device *v;

		// Slots at or above vif_count cannot be in use. A lower slot may still be empty and is
		// checked below under RCU.
		if (vr->slot >= mrt->vif_count)
			return -EINVAL;
		v = &mrt->vifs[vr->slot];
		rcu_read_lock();
		if (!mr_vif_used(v)) {
			rcu_read_unlock();
			return -EADDRNOTAVAIL;
		}
		// The record has 32-bit fields, so only the low half of a larger counter is reported:
		// 4294967301 appears as 5.
		vr->pkt_in = (u32)READ_ONCE(v->pkt_in);
		vr->pkt_out = (u32)READ_ONCE(v->pkt_out);
		vr->bytes_in = (u32)READ_ONCE(v->bytes_in);
		vr->bytes_out = (u32)READ_ONCE(v->bytes_out);
		rcu_read_unlock();
		return 0;
	}
	case IP_MR_IOC_SG_COUNTERS: {
		auto *sr = (struct ip_mr_sg_counters *)arg;
		struct ipmr_mfc *c;

		rcu_read_lock();
		// Only resolved entries are found, so reading the counters from the resolved member of the
		// union is correct.
		c = ipmr_entry_lookup(mrt, sr->src, sr->grp);
		if (!c) {
			rcu_read_unlock();
			return -EADDRNOTAVAIL;
		}
		sr->pkt_count = (u32)c->common.u.res.packets;
		sr->byte_count = (u32)c->common.u.res.bytes;
		sr->wrong_if = (u32)c->common.u.res.wrong_if_count;
		rcu_read_unlock();
		return 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

int ipmr_sock_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	// One kernel buffer for both records, since a call handles a single command.
	union {
		struct ip_mr_vif_counters vif;
		struct ip_mr_sg_counters sg;
	} buf;

	// 1 tells the caller that the command is not handled here, as opposed to 0 or a negative
	// error.
	if (sk->skc_family != AF_INET || sk->sk_type != SOCK_RAW)
		return 1;
	switch (cmd) {
	case IP_MR_IOC_VIF_COUNTERS:
		return sock_ioctl_inout(sk, cmd, arg, &buf.vif, sizeof(buf.vif));
	case IP_MR_IOC_SG_COUNTERS:
		return sock_ioctl_inout(sk, cmd, arg, &buf.sg, sizeof(buf.sg));
	default:
		return 1;
	}
}

/* ---- /proc files ---- */

static void *ipmr_vif_iter_start(struct seq_file *seq, loff_t *pos)
{
	struct mr_vif_seq_state *iter = (struct mr_vif_seq_state *)seq->private_;
	struct net_namespace *net = iter->p.net;
	struct mr_table *mrt;

	// Held until ipmr_vif_iter_stop, which the seq_file code also calls after a failed start, so
	// the error return below keeps the lock.
	rcu_read_lock();
	mrt = ipmr_table_find(net, RT_TABLE_MR_DEFAULT);
	if (!mrt)
		return ERR_PTR(-ENOENT);
	iter->mrt = mrt;
	// Position 0 is the heading line, so position 1 maps to index 0, the first interface.
	return *pos ? mr_vif_seq_idx(net, iter, *pos - 1) : SEQ_START_TOKEN;
}

static void ipmr_vif_iter_stop(struct seq_file *, void *) { rcu_read_unlock(); }

static int ipmr_vif_show(struct seq_file *seq, void *v)
{
	struct mr_vif_seq_state *iter = (struct mr_vif_seq_state *)seq->private_;
	struct mr_table *mrt = iter->mrt;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
	} else {
		const struct vif_device *vif = (const struct vif_device *)v;
		// The device may vanish between the iterator's step and this line; the row is then printed
		// with the name "none".
		const struct net_device *dev = rcu_dereference(vif->dev);
		const char *name = dev ? dev->name : "none";

		// The addresses print as the numbers their network-order words are on this big-endian machine.
		seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", vif - mrt->vifs, name,
			   (long)vif->bytes_in, (long)vif->pkt_in, (long)vif->bytes_out, (long)vif->pkt_out,
			   (unsigned int)vif->flags, ntohl(vif->local), ntohl(vif->remote));
	}
	return 0;
}

static const struct seq_operations ipmr_vif_seq_ops = {
	.start = ipmr_vif_iter_start,
	.stop = ipmr_vif_iter_stop,
	.next = mr_vif_seq_next,
	.show = ipmr_vif_show,
};

static void *ipmr_cache_iter_start(struct seq_file *seq, loff_t *pos)
{
	struct mr_entry_seq_state *it = (struct mr_entry_seq_state *)seq->private_;
	struct net_namespace *net = it->p.net;
	struct mr_table *mrt;

	// Cleared before the lookup can fail, because mr_mfc_seq_stop runs in that case too and uses
	// these fields to decide what to unlock.
	it->mrt = nullptr;
	it->cache = nullptr;
	mrt = ipmr_table_find(net, RT_TABLE_MR_DEFAULT);
	if (!mrt)
		return ERR_PTR(-ENOENT);
	it->mrt = mrt;
	// The iterator needs this lock for the unresolved queue, which it lists in addition to the
	// resolved entries.
	it->lock = &ipmr_unres_lock;
	return *pos ? mr_mfc_seq_idx(net, it, *pos - 1) : SEQ_START_TOKEN;
}

static int ipmr_cache_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
	} else {
		const struct ipmr_mfc *c = (const struct ipmr_mfc *)v;
		const struct mr_entry_seq_state *it = (const struct mr_entry_seq_state *)seq->private_;
		const struct mr_table *mrt = it->mrt;

		seq_printf(seq, "%08X %08X %-3hd", ntohl(c->group), ntohl(c->origin), (short)c->common.parent);
		// The list the iterator stands on tells the entry's state. For an unresolved entry the
		// union holds the waiting packets, so the counters and outputs must not be read.
		if (it->cache != &mrt->unres_queue) {
			seq_printf(seq, " %8lu %8lu %8lu", c->common.u.res.packets, c->common.u.res.bytes,
				   c->common.u.res.wrong_if_count);
			// Each output prints as slot:threshold, for example " 1:1" for slot 1 with threshold
			// 1. Slots whose device has gone since are left out.
			for (int n = c->common.u.res.oif_lo; n < c->common.u.res.oif_hi; n++) {
				if (mr_vif_used(&mrt->vifs[n]) && c->common.u.res.ttls[n] < MR_TTL_NEVER)
					seq_printf(seq, " %2d:%-3d", n, c->common.u.res.ttls[n]);
			}
		} else {
			// Unresolved entries have no counters yet.
			seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
		}
		seq_putc(seq, '\n');
	}
	return 0;
}

static const struct seq_operations ipmr_cache_seq_ops = {
	.start = ipmr_cache_iter_start,
	.stop = mr_mfc_seq_stop,
	.next = mr_mfc_seq_next,
	.show = ipmr_cache_show,
};

/* ---- Namespaces and start-up ---- */

static int ipmr_ns_init(struct net_namespace *net)
{
	// Sets up one namespace: first the notifier operations, then rules with the default table,
	// then the two /proc files. The error labels undo these in reverse order.
	struct fib_notifier_ops *ops;
	int err;

	net->ipv4.ipmr_seq = 0;
	ops = fib_notifier_ops_register(&ipmr_notifier_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	net->ipv4.ipmr_notifier_ops = ops;

	err = ipmr_rules_setup(net);
	if (err < 0)
		goto err_rules;

	err = -ENOMEM;
	if (!proc_create_net_data("ip_mr_vif", 0444, net->proc_dir, &ipmr_vif_seq_ops,
				  sizeof(struct mr_vif_seq_state), nullptr))
		goto err_vif;
	if (!proc_create_net_data("ip_mr_cache", 0444, net->proc_dir, &ipmr_cache_seq_ops,
				  sizeof(struct mr_entry_seq_state), nullptr))
		goto err_cache;
	return 0;

err_cache:
	remove_proc_entry("ip_mr_vif", net->proc_dir);
err_vif:
	// ipmr_rules_teardown asserts RTNL, which is not held during namespace setup.
	rtnl_lock();
	ipmr_rules_teardown(net);
	rtnl_unlock();
err_rules:
	fib_notifier_ops_unregister(net->ipv4.ipmr_notifier_ops);
	net->ipv4.ipmr_notifier_ops = nullptr;
	return err;
}

// Only the parts that need no RTNL go here; tables and rules follow in ipmr_ns_exit_batch, which
// takes the lock once for a whole group of namespaces.
static void ipmr_ns_exit(struct net_namespace *net)
{
	remove_proc_entry("ip_mr_cache", net->proc_dir);
	remove_proc_entry("ip_mr_vif", net->proc_dir);
	fib_notifier_ops_unregister(net->ipv4.ipmr_notifier_ops);
	net->ipv4.ipmr_notifier_ops = nullptr;
}

static void ipmr_ns_exit_batch(struct list_head *net_list)
{
	struct net_namespace *net;

	rtnl_lock();
	list_for_each_entry(net, net_list, exit_link)
		ipmr_rules_teardown(net);
	rtnl_unlock();
}

static struct pernet_operations ipmr_net_ops = {
	.ops_link = LIST_HEAD_INIT(ipmr_net_ops.ops_link),
	.init = ipmr_ns_init,
	.exit = ipmr_ns_exit,
	.exit_batch = ipmr_ns_exit_batch,
};

// Adding and deleting routes share one handler that looks at the message type. The route query has
// two: one for a single entry and one for dumps.
static const struct rtnl_handler_desc ipmr_rtnl_handlers[] = {
	{nullptr, MR_FAMILY_IPV4, RTM_LINK_GET, nullptr, ipmr_link_dump, 0},
	{nullptr, MR_FAMILY_IPV4, RTM_NEWROUTE, ipmr_route_change, nullptr, 0},
	{nullptr, MR_FAMILY_IPV4, RTM_DELROUTE, ipmr_route_change, nullptr, 0},
	{nullptr, MR_FAMILY_IPV4, RTM_GETROUTE, ipmr_route_get, ipmr_route_dump, 0},
};

// Registers everything at start-up. The slab cache comes first, because setting up the namespaces
// already creates tables, and each failure label takes back the earlier steps in reverse.
int ip_mr_init(void)
{
	int err;

	// SLAB_PANIC stops the system if the cache cannot be made, so the result is not tested.
	ipmr_entry_cache = kmem_cache_create("ip_mrt_cache", sizeof(struct ipmr_mfc), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				       nullptr);
	err = register_pernet_subsys(&ipmr_net_ops);
	if (err)
		goto reg_pernet_fail;
	err = register_netdevice_notifier(&ipmr_dev_nb);
	if (err)
		goto reg_notif_fail;
	if (inet_add_protocol(&pim_protocol, PIM_PROTO) < 0) {
		pr_err("%s: can't add PIM protocol\n", __func__);
		err = -EAGAIN;
		goto add_proto_fail;
	}
	err = __rtnl_register_many(ipmr_rtnl_handlers, (int)ARRAY_SIZE(ipmr_rtnl_handlers));
	if (err)
		goto reg_rtnl_fail;
	return 0;

reg_rtnl_fail:
	inet_del_protocol(&pim_protocol, PIM_PROTO);
add_proto_fail:
	unregister_netdevice_notifier(&ipmr_dev_nb);
reg_notif_fail:
	unregister_pernet_subsys(&ipmr_net_ops);
reg_pernet_fail:
	kmem_cache_destroy(ipmr_entry_cache);
	ipmr_entry_cache = nullptr;
	return err;
}
