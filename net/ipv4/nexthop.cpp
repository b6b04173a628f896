// Nexthop objects: singles and groups named by id, shared by routes. The
// request handlers validate and build an object, insertion links it into
// the namespace's id tree (or replaces the content of the object with that
// id, so that every route holding it follows at once), removal detaches its
// routes and groups. Drivers follow every change through the namespace's
// notifier chain. Everything but path selection and the flag functions
// runs under RTNL.
#include <net/nexthop.h>
#include <net/ipv6_service.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/lwtunnel.h>
#include <net/l3mdev.h>
#include <net/sock.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/jiffies.h>
#include <zelvo/workqueue.h>
#include <zelvo/errno.h>
#include <zelvo/atomic.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/init.h>
#include <zelvo/string.h>
#include <zelvo/preempt.h>

// Keeps each namespace's nexthop objects and picks the member of a group that a packet takes. A
// request is parsed into a nexthop_config, built into an object by nexthop_add and passed to
// insert_nexthop, which links it or moves its content into the existing object. Members know their
// groups through grp_list, and each group has a spare record that is filled and published when a
// member leaves. Readers follow nh_info, nh_grp and the bucket pointers under RCU, so objects are
// freed after a grace period. Resilient groups also run a delayed work that moves buckets between
// members.
#define NH_DEV_HASHBITS 8

// What a new-nexthop request asks for, once validated.
struct nexthop_config {
	// 0 asks nexthop_add to choose an id; a replace request must name one.
	u32 nh_id;
	u8 nh_family;
	u8 nh_protocol;
	u8 nh_blackhole;
	u8 nh_fdb;
	u32 nh_flags;
	int nh_ifindex;
	// Found by __dev_get_by_index, which takes no reference, so it is good only while RTNL is
	// held. Null for groups, blackholes and FDB nexthops.
	struct net_device *dev;
	union {
		__be32 ipv4;
		struct in6_addr ipv6;
	} gw;
	// Points into the request message, as nh_encap does, so the config must not outlive the
	// request.
	struct nlattr *nh_grp;
	u16 nh_grp_type;
	u16 nh_grp_res_num_buckets;
	unsigned long nh_grp_res_idle_timer;
	unsigned long nh_grp_res_unbalanced_timer;
	// The three flags tell a value given in the request from a default: a replacement changes a
	// timer of the existing table only when its flag is set.
	bool nh_grp_res_has_num_buckets;
	bool nh_grp_res_has_idle_timer;
	bool nh_grp_res_has_unbalanced_timer;
	struct nlattr *nh_encap;
	u16 nh_encap_type;
	u32 nlflags;
	struct nl_info nlinfo;
};

// ---- Attribute policies ----

static constexpr auto nh_new_policy = [] {
	// A lambda cannot return a plain array, so a struct carries it. Slots not named below stay
	// zero.
	struct {
		struct nla_policy p[NH_ATTR_RES_PARAMS + 1];
	} t = {};
	t.p[NH_ATTR_ID] = nla_pol(NLA_U32);
	t.p[NH_ATTR_GROUP] = nla_pol(NLA_BINARY);
	t.p[NH_ATTR_GROUP_TYPE] = nla_pol(NLA_U16);
	t.p[NH_ATTR_BLACKHOLE] = nla_pol(NLA_FLAG);
	t.p[NH_ATTR_OIF] = nla_pol(NLA_U32);
	t.p[NH_ATTR_GATEWAY] = nla_pol(NLA_BINARY);
	t.p[NH_ATTR_ENCAP_TYPE] = nla_pol(NLA_U16);
	t.p[NH_ATTR_ENCAP] = nla_pol(NLA_NESTED);
	t.p[NH_ATTR_FDB] = nla_pol(NLA_FLAG);
	t.p[NH_ATTR_RES_PARAMS] = nla_pol(NLA_NESTED);
	return t;
}();

static constexpr auto nh_get_policy = [] {
	struct {
		struct nla_policy p[NH_ATTR_ID + 1];
	} t = {};
	t.p[NH_ATTR_ID] = nla_pol(NLA_U32);
	return t;
}();

static constexpr auto nh_dump_policy = [] {
	struct {
		struct nla_policy p[NH_ATTR_FDB + 1];
	} t = {};
	t.p[NH_ATTR_OIF] = nla_pol(NLA_U32);
	t.p[NH_ATTR_GROUPS_ONLY] = nla_pol(NLA_FLAG);
	t.p[NH_ATTR_MASTER] = nla_pol(NLA_U32);
	t.p[NH_ATTR_FDB] = nla_pol(NLA_FLAG);
	return t;
}();

static constexpr auto nh_res_policy = [] {
	struct {
		struct nla_policy p[NH_RES_ATTR_UNBALANCED_TIMER + 1];
	} t = {};
	t.p[NH_RES_ATTR_BUCKETS] = nla_pol(NLA_U16);
	t.p[NH_RES_ATTR_IDLE_TIMER] = nla_pol(NLA_U32);
	t.p[NH_RES_ATTR_UNBALANCED_TIMER] = nla_pol(NLA_U32);
	return t;
}();

static constexpr auto nh_bucket_policy = [] {
	struct {
		struct nla_policy p[NH_ATTR_BUCKET + 1];
	} t = {};
	t.p[NH_ATTR_ID] = nla_pol(NLA_U32);
	t.p[NH_ATTR_OIF] = nla_pol(NLA_U32);
	t.p[NH_ATTR_MASTER] = nla_pol(NLA_U32);
	t.p[NH_ATTR_BUCKET] = nla_pol(NLA_NESTED);
	return t;
}();

// A get names one bucket by index while a dump filters by nexthop id, hence two tables for the
// same nest.
static constexpr auto nh_bucket_get_policy = [] {
	struct {
		struct nla_policy p[NH_BUCKET_ATTR_INDEX + 1];
	} t = {};
	t.p[NH_BUCKET_ATTR_INDEX] = nla_pol(NLA_U16);
	return t;
}();

static constexpr auto nh_bucket_dump_policy = [] {
	struct {
		struct nla_policy p[NH_BUCKET_ATTR_NH_ID + 1];
	} t = {};
	t.p[NH_BUCKET_ATTR_NH_ID] = nla_pol(NLA_U32);
	return t;
}();

// ---- Lookup and the id tree ----

struct nexthop *nexthop_find_by_id(struct net_namespace *net, u32 id)
{
	// The object is returned without a reference: the caller stays under RTNL or RCU, or takes its
	// own as nexthop_create_group does. READ_ONCE is used because a lookup under RCU can run
	// beside a writer.
	struct rb_node *n = READ_ONCE(net->nexthop.ids.node);

	while (n) {
		struct nexthop *nh = rb_entry(n, struct nexthop, rb_node);

		if (id < nh->id)
			n = READ_ONCE(n->left);
		else if (id > nh->id)
			n = READ_ONCE(n->right);
		else
			return nh;
	}
	return nullptr;
}

// The id must be set before the call, since it decides the place in the tree. -EEXIST leaves the
// tree as it was.
int nexthop_register(struct net_namespace *net, struct nexthop *nh)
{
	struct rb_node **pp = &net->nexthop.ids.node, *parent = nullptr;

	nh->net = net;
	while (*pp) {
		struct nexthop *cur = rb_entry(*pp, struct nexthop, rb_node);

		parent = *pp;
		if (nh->id < cur->id)
			pp = &(*pp)->left;
		else if (nh->id > cur->id)
			pp = &(*pp)->right;
		else
			return -EEXIST;
	}
	rb_link_node(&nh->rb_node, parent, pp);
	rb_insert_color(&nh->rb_node, &net->nexthop.ids);
	return 0;
}

void nexthop_unregister(struct nexthop *nh)
{
	rb_erase(&nh->rb_node, &nh->net->nexthop.ids);
	RB_CLEAR_NODE(&nh->rb_node);
}

// Counts changes so that a dump can notice one between its calls. A wrap goes on to 1, so 0 stays
// the mark of a namespace whose objects have not changed yet.
static void nh_seq_bump(struct net_namespace *net)
{
	if (++net->nexthop.seq == 0)
		net->nexthop.seq = 1;
}

// Folds the upper bytes of the index into the low ones before masking: 0x102 becomes 0x103. The
// mask works only while NEXTHOP_DEVHASH_SIZE is a power of two.
static struct hlist_head *nh_dev_bucket(struct net_namespace *net, int ifindex)
{
	u32 i = (u32)ifindex;

	return &net->nexthop.dev_hash[(i ^ i >> 8 ^ i >> 16) & (NEXTHOP_DEVHASH_SIZE - 1)];
}

static struct nexthop_group *nh_grp(const struct nexthop *nh) { return rcu_dereference(nh->nh_grp); }
static struct nexthop_info *nh_single(const struct nexthop *nh) { return rcu_dereference(nh->nh_info); }

// ---- Freeing ----

static void nexthop_free_group(struct nexthop *nh)
{
	struct nexthop_group *grp = nh->nh_grp;

	for (int i = 0; i < grp->num_nh; i++) {
		struct nexthop_group_entry *nhge = &grp->nh_entries[i];

		// The entry must have left its member's grp_list earlier; a linked one would leave that
		// list pointing into freed memory.
		WARN_ON(!list_empty(&nhge->nh_list));
		// The group's reference on a member is dropped only here, so a reader that still had the
		// group could use its members until the grace period ended.
		nexthop_put(nhge->nh);
	}
	WARN_ON(grp->spare == grp);
	// Group and spare share one bucket table, so it is freed once.
	if (grp->resilient)
		vfree(grp->res_table);
	kfree(grp->spare);
	kfree(grp);
}

static void nexthop_free_single(struct nexthop *nh)
{
	struct nexthop_info *nhi = nh->nh_info;

	if (nhi->family == AF_INET)
		fib_nh_teardown(nh->net, &nhi->fib_nh);
	else
		ipv6_stub->fib6_nh_release(&nhi->fib6_nh);
	kfree(nhi);
}

// Runs a grace period after the last put. Freeing a group drops its references on the members,
// which may start a further grace period for them.
void nexthop_free_rcu(struct callback_head *head)
{
	struct nexthop *nh = container_of(head, struct nexthop, rcu);

	if (nh->is_group)
		nexthop_free_group(nh);
	else
		nexthop_free_single(nh);
	kfree(nh);
}

// The last put does not free at once, because nexthop_select_path may still be using the object
// under RCU.
void nexthop_put(struct nexthop *nh)
{
	if (refcount_dec_and_test(&nh->refcnt))
		call_rcu(&nh->rcu, nexthop_free_rcu);
}

// The one reference belongs to the builder until insertion and then to the id tree, for which
// remove_nexthop drops it. The lists start empty because checks and removals walk them without
// asking whether they are in use.
static struct nexthop *nexthop_alloc(void)
{
	struct nexthop *nh = (struct nexthop *)kzalloc(sizeof(*nh), GFP_KERNEL);

	if (nh) {
		INIT_LIST_HEAD(&nh->fi_list);
		INIT_LIST_HEAD(&nh->f6i_list);
		INIT_LIST_HEAD(&nh->grp_list);
		INIT_LIST_HEAD(&nh->fdb_list);
		RB_CLEAR_NODE(&nh->rb_node);
		refcount_set(&nh->refcnt, 1);
	}
	return nh;
}

// A group record and its spare, each with room for n members.
static struct nexthop_group *nexthop_grp_alloc(u16 num_nh)
{
	size_t size = sizeof(struct nexthop_group) + num_nh * sizeof(struct nexthop_group_entry);
	struct nexthop_group *grp = (struct nexthop_group *)kzalloc(size, GFP_KERNEL);

	if (!grp)
		return nullptr;
	// nexthop_group_drop_member fills this record when a member leaves, so it needs no allocation
	// for the shorter list.
	grp->spare = (struct nexthop_group *)kzalloc(size, GFP_KERNEL);
	if (!grp->spare) {
		kfree(grp);
		return nullptr;
	}
	// The two records point at each other, so after a swap the retired one is the spare again. The
	// spare's num_nh stays 0 until it is filled.
	grp->spare->spare = grp;
	grp->num_nh = num_nh;
	return grp;
}

// ---- Notifier descriptions ----

static void nh_desc_single(struct nexthop_single_desc *d, const struct nexthop_info *nhi)
{
	d->dev = nhi->fib_nhc.nhc_dev;
	d->gw_family = nhi->fib_nhc.nhc_gw_family;
	if (d->gw_family == AF_INET)
		d->ipv4 = nhi->fib_nhc.nhc_gw.ipv4;
	else if (d->gw_family == AF_INET6)
		d->ipv6 = nhi->fib_nhc.nhc_gw.ipv6;
	d->is_reject = nhi->reject_nh;
	d->is_fdb = nhi->fdb_nh;
	d->has_encap = !!nhi->fib_nhc.nhc_lwtstate;
}

static int nh_info_init_single(struct nexthop_notifier_info *info, const struct nexthop *nh)
{
	info->type = NEXTHOP_DESC_SINGLE;
	info->nh = (struct nexthop_single_desc *)kzalloc(sizeof(*info->nh), GFP_KERNEL);
	if (!info->nh)
		return -ENOMEM;
	nh_desc_single(info->nh, nh->nh_info);
	return 0;
}

static int nh_info_init_group(struct nexthop_notifier_info *info, const struct nexthop_group *grp)
{
	u16 n = grp->num_nh;

	info->type = NEXTHOP_DESC_GROUP;
	info->nh_grp = (struct nexthop_group_desc *)kzalloc(
		sizeof(*info->nh_grp) + n * sizeof(struct nexthop_member_desc), GFP_KERNEL);
	if (!info->nh_grp)
		return -ENOMEM;
	info->nh_grp->num_nh = n;
	info->nh_grp->is_fdb = grp->fdb_nh;
	for (int i = 0; i < n; i++) {
		const struct nexthop_group_entry *nhge = &grp->nh_entries[i];

		info->nh_grp->nh_entries[i].id = nhge->nh->id;
		info->nh_grp->nh_entries[i].weight = nhge->weight;
		nh_desc_single(&info->nh_grp->nh_entries[i].nh, nhge->nh->nh_info);
	}
	return 0;
}

// Describes buckets and not members: record i says where bucket i sends its traffic, so one
// nexthop may appear many times. A bucket without an entry stays zeroed. The records come from
// vmalloc, since there may be up to 65535 of them.
static int nh_info_init_res_table(struct nexthop_notifier_info *info, const struct nexthop_group *grp)
{
	struct nexthop_res_table *t = grp->res_table;
	u16 n = t->num_nh_buckets;

	info->type = NEXTHOP_DESC_RES_TABLE;
	info->nh_res_table = (struct nexthop_table_desc *)__vmalloc(
		sizeof(*info->nh_res_table) + n * sizeof(struct nexthop_single_desc), GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
	if (!info->nh_res_table)
		return -ENOMEM;
	info->nh_res_table->num_nh_buckets = n;
	for (int i = 0; i < n; i++) {
		struct nexthop_group_entry *nhge = t->nh_buckets[i].nh_entry;

		if (nhge)
			nh_desc_single(&info->nh_res_table->nhs[i], nhge->nh->nh_info);
	}
	return 0;
}

// The type tells which pointer to free, so each init function sets it before allocating. After a
// failed init this is not called.
static void nh_info_fini(struct nexthop_notifier_info *info)
{
	switch (info->type) {
	case NEXTHOP_DESC_SINGLE:
		kfree(info->nh);
		break;
	case NEXTHOP_DESC_GROUP:
		kfree(info->nh_grp);
		break;
	case NEXTHOP_DESC_RES_TABLE:
		vfree(info->nh_res_table);
		break;
	case NEXTHOP_DESC_BUCKET:
		kfree(info->nh_res_bucket);
		break;
	}
}

// A resilient group is described by its bucket table, except on delete, where the member list is
// sent. A group with neither flag gives -EINVAL.
static int nh_info_init(struct nexthop_notifier_info *info, const struct nexthop *nh, unsigned long event)
{
	info->id = nh->id;
	if (!nh->is_group)
		return nh_info_init_single(info, nh);
	const struct nexthop_group *grp = nh->nh_grp;
	if (grp->hash_threshold)
		return nh_info_init_group(info, grp);
	if (grp->resilient)
		return event == NEXTHOP_EV_DELETE ? nh_info_init_group(info, grp) : nh_info_init_res_table(info, grp);
	return -EINVAL;
}

// A given nb is called alone, which is how a listener being registered or unregistered hears of
// the existing objects. The notifier result becomes 0 or a negative errno.
static int nh_chain_call(struct net_namespace *net, unsigned long event, struct nexthop_notifier_info *info,
			 struct notifier_block *nb)
{
	int ret = nb ? nb->notifier_call(nb, event, info)
		     : blocking_notifier_call_chain(&net->nexthop.notifier_chain, event, info);

	return notifier_to_errno(ret);
}

// Describes the object and tells the chain (or the one listener nb).
static int nexthop_call_notifiers_to(struct net_namespace *net, unsigned long event, struct nexthop *nh,
				     struct netlink_ext_ack *extack, struct notifier_block *nb)
{
	struct nexthop_notifier_info info = {};
	int err;

	ASSERT_RTNL();
	// With nobody listening nothing is described, so the call allocates nothing and cannot fail.
	if (!nb && notifier_chain_is_empty(&net->nexthop.notifier_chain))
		return 0;
	info.net = net;
	info.extack = extack;
	err = nh_info_init(&info, nh, event);
	if (err) {
		nl_set_err_msg(extack, "Failed to initialize nexthop notifier info");
		return err;
	}
	err = nh_chain_call(net, event, &info, nb);
	nh_info_fini(&info);
	return err;
}

static int nexthop_call_notifiers(struct net_namespace *net, unsigned long event, struct nexthop *nh,
				  struct netlink_ext_ack *extack)
{
	return nexthop_call_notifiers_to(net, event, nh, extack, nullptr);
}

// The pre-replace event of a resilient group: the new member list, described as a group.
static int nexthop_notify_res_table_pre_replace(struct net_namespace *net, u32 id, struct nexthop_group *grp,
						struct netlink_ext_ack *extack)
{
	struct nexthop_notifier_info info = {};
	int err;

	ASSERT_RTNL();
	if (notifier_chain_is_empty(&net->nexthop.notifier_chain))
		return 0;
	info.net = net;
	info.extack = extack;
	// The new list still hangs on the request's object, so the id of the group to be replaced is
	// passed in.
	info.id = id;
	err = nh_info_init_group(&info, grp);
	if (err) {
		nl_set_err_msg(extack, "Failed to initialize nexthop notifier info");
		return err;
	}
	err = nh_chain_call(net, NEXTHOP_EV_RES_TABLE_PRE_REPLACE, &info, nullptr);
	nh_info_fini(&info);
	return err;
}

// Tells the chain that a bucket goes from oldi to newi; oldi is null for a bucket without an
// owner. nh_res_bucket_migrate ignores a refusal when force is set and otherwise leaves the bucket
// where it was, while nexthop_res_notify_member heeds errors in spite of force.
static int nexthop_notify_bucket(struct net_namespace *net, u32 nhg_id, u16 index, bool force,
				 unsigned int idle_timer_ms, const struct nexthop_info *oldi,
				 const struct nexthop_info *newi, struct netlink_ext_ack *extack)
{
	struct nexthop_notifier_info info = {};
	int err;

	// The upkeep work calls this without RTNL: writers cancel it before changing the table.
	if (notifier_chain_is_empty(&net->nexthop.notifier_chain))
		return 0;
	info.net = net;
	info.extack = extack;
	info.id = nhg_id;
	info.type = NEXTHOP_DESC_BUCKET;
	info.nh_res_bucket = (struct nexthop_bucket_desc *)kzalloc(sizeof(*info.nh_res_bucket), GFP_KERNEL);
	if (!info.nh_res_bucket) {
		nl_set_err_msg(extack, "Failed to initialize nexthop notifier info");
		return -ENOMEM;
	}
	info.nh_res_bucket->bucket_index = index;
	info.nh_res_bucket->idle_timer_ms = idle_timer_ms;
	info.nh_res_bucket->force = force;
	if (oldi)
		nh_desc_single(&info.nh_res_bucket->old_nh, oldi);
	nh_desc_single(&info.nh_res_bucket->new_nh, newi);
	err = nh_chain_call(net, NEXTHOP_EV_BUCKET_REPLACE, &info, nullptr);
	nh_info_fini(&info);
	return err;
}

// ---- Messages ----

static size_t nh_nlmsg_size_single(const struct nexthop *nh)
{
	const struct nexthop_info *nhi = nh->nh_info;
	// Room for a 16-byte gateway is counted in all cases. For an IPv4 gateway or none the estimate
	// is merely too large, which is allowed; too small is not.
	size_t sz = nla_total_size(4) /* oif */ + nla_total_size(16) /* gateway */;

	if (nhi->fib_nhc.nhc_lwtstate)
		sz += nla_total_size(2) + nla_total_size(lwtunnel_get_encap_size(nhi->fib_nhc.nhc_lwtstate));
	return sz;
}

// Must be at least what nexthop_fill writes. An attribute added there and not here makes
// nexthop_notify warn and drop the message.
static size_t nh_nlmsg_size(const struct nexthop *nh)
{
	size_t sz = NLMSG_ALIGN(sizeof(struct nexthop_hdr)) + nla_total_size(4) /* id */;

	if (nh->is_group) {
		const struct nexthop_group *grp = nh->nh_grp;

		sz += nla_total_size(0) /* fdb */ + nla_total_size(2) /* type */ +
		      nla_total_size(grp->num_nh * sizeof(struct nexthop_grp_rec));
		if (grp->resilient)
			sz += nla_total_size(0) + nla_total_size(2) + 2 * nla_total_size(4) + nla_total_size(8) + 8;
	} else {
		sz += nla_total_size(0) /* blackhole or fdb */ + nh_nlmsg_size_single(nh);
	}
	return sz;
}

// The unbalanced time is 0 while no member is short of buckets, and otherwise counts from the
// moment the table went out of balance. Times leave in clock ticks, the unit nh_check_timer takes
// in.
static int nh_fill_res_params(struct sk_buff *skb, const struct nexthop_res_table *t)
{
	struct nlattr *nest = nla_open_nest(skb, NH_ATTR_RES_PARAMS);
	unsigned long unbalanced = 0;

	if (!nest)
		return -EMSGSIZE;
	if (!list_empty(&t->uw_entries))
		unbalanced = jiffies - t->unbalanced_since;
	if (nla_put_u16(skb, NH_RES_ATTR_BUCKETS, t->num_nh_buckets) ||
	    nla_put_u32(skb, NH_RES_ATTR_IDLE_TIMER, (u32)jiffies_to_clock_t(t->idle_timer)) ||
	    nla_put_u32(skb, NH_RES_ATTR_UNBALANCED_TIMER, (u32)jiffies_to_clock_t(t->unbalanced_timer)) ||
	    nla_put_u64(skb, NH_RES_ATTR_UNBALANCED_TIME, jiffies_to_clock_t(unbalanced), NH_RES_ATTR_UNSPEC)) {
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}

static int nh_fill_group(struct sk_buff *skb, const struct nexthop_group *grp)
{
	u16 type = grp->resilient ? NH_GROUP_KIND_RESILIENT : NH_GROUP_KIND_HASH_THRESHOLD;
	struct nlattr *nla;

	if (grp->fdb_nh && nla_put_flag(skb, NH_ATTR_FDB))
		return -EMSGSIZE;
	if (nla_put_u16(skb, NH_ATTR_GROUP_TYPE, type))
		return -EMSGSIZE;
	nla = nla_reserve(skb, NH_ATTR_GROUP, grp->num_nh * (int)sizeof(struct nexthop_grp_rec));
	if (!nla)
		return -EMSGSIZE;
	auto *rec = (struct nexthop_grp_rec *)nla_data(nla);
	for (int i = 0; i < grp->num_nh; i++) {
		rec[i].id = grp->nh_entries[i].nh->id;
		// Weights run from 1 to 255 inside and from 0 to 254 in messages; nexthop_create_group
		// adds the one taken off here.
		rec[i].weight = (u8)(grp->nh_entries[i].weight - 1);
		rec[i].resvd1 = 0;
		rec[i].resvd2 = 0;
	}
	if (grp->resilient && nh_fill_res_params(skb, grp->res_table))
		return -EMSGSIZE;
	return 0;
}

// Writes a complete message or none: when the buffer is full the header and all attributes are
// taken back and -EMSGSIZE is returned, so a dump can retry the same object in its next buffer.
int nexthop_fill(struct sk_buff *skb, struct nexthop *nh, int event, u32 portid, u32 seq, unsigned int nlflags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct nexthop_hdr), (int)nlflags);
	struct nexthop_hdr *hdr;

	if (!nlh)
		return -EMSGSIZE;
	hdr = (struct nexthop_hdr *)nlmsg_data(nlh);
	hdr->nh_family = AF_UNSPEC;
	hdr->nh_flags = nh->nh_flags;
	hdr->nh_protocol = nh->protocol;
	hdr->nh_scope = 0;
	hdr->nh_resvd = 0;
	if (nla_put_u32(skb, NH_ATTR_ID, nh->id))
		goto nla_put_failure;

	if (nh->is_group) {
		if (nh_fill_group(skb, nh->nh_grp))
			goto nla_put_failure;
		goto out;
	}
	{
		struct nexthop_info *nhi = nh->nh_info;
		struct fib_nh_common *nhc = &nhi->fib_nhc;

		hdr->nh_family = nhi->family;
		// A blackhole is set up on the loopback device, but that device is not reported.
		if (nhi->reject_nh) {
			if (nla_put_flag(skb, NH_ATTR_BLACKHOLE))
				goto nla_put_failure;
			goto out;
		}
		hdr->nh_scope = nhc->nhc_scope;
		if (nhi->fdb_nh) {
			if (nla_put_flag(skb, NH_ATTR_FDB))
				goto nla_put_failure;
		} else if (nhc->nhc_dev && nla_put_u32(skb, NH_ATTR_OIF, (u32)nhc->nhc_dev->ifindex)) {
			goto nla_put_failure;
		}
		if (nhc->nhc_gw_family == AF_INET) {
			if (nla_put_in_addr(skb, NH_ATTR_GATEWAY, nhc->nhc_gw.ipv4))
				goto nla_put_failure;
		} else if (nhc->nhc_gw_family == AF_INET6) {
			if (nla_put(skb, NH_ATTR_GATEWAY, 16, &nhc->nhc_gw.ipv6))
				goto nla_put_failure;
		}
		if (nhc->nhc_lwtstate &&
		    lwtunnel_fill_encap(skb, nhc->nhc_lwtstate, NH_ATTR_ENCAP, NH_ATTR_ENCAP_TYPE) < 0)
			goto nla_put_failure;
	}
out:
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Without info or a request header the message carries port 0 and sequence 0. When it cannot be
// built, the group's sockets get the error instead, so that listeners know they missed something.
static void nexthop_notify(int event, struct nexthop *nh, const struct nl_info *info)
{
	struct net_namespace *net = nh->net;
	u32 portid = info ? info->portid : 0;
	u32 seq = info && info->nlh ? info->nlh->nlmsg_seq : 0;
	gfp_t gfp = in_task() ? GFP_KERNEL : GFP_ATOMIC;
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(nh_nlmsg_size(nh), gfp);
	if (!skb)
		goto errout;
	err = nexthop_fill(skb, nh, event, portid, seq, 0);
	if (err < 0) {
		// The size above fell short of what the fill writes.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, portid, RTNLGRP_NEXTHOP, info ? info->nlh : nullptr, gfp);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_NEXTHOP, err);
}

static int nexthop_fill_bucket(struct sk_buff *skb, struct nexthop *nh, u16 index, int event, u32 portid, u32 seq,
			       unsigned int nlflags, struct netlink_ext_ack *extack)
{
	struct nexthop_res_table *t = nh->nh_grp->res_table;
	struct nexthop_res_bucket *bucket = &t->nh_buckets[index];
	struct nexthop_group_entry *nhge = rcu_dereference(bucket->nh_entry);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct nexthop_hdr), (int)nlflags);
	struct nexthop_hdr *hdr;
	struct nlattr *nest;
	long idle;

	(void)extack;
	if (!nlh)
		return -EMSGSIZE;
	hdr = (struct nexthop_hdr *)nlmsg_data(nlh);
	memset(hdr, 0, sizeof(*hdr));
	hdr->nh_protocol = nh->protocol;
	hdr->nh_flags = bucket->nh_flags;
	if (nla_put_u32(skb, NH_ATTR_ID, nh->id))
		goto cancel;
	nest = nla_open_nest(skb, NH_ATTR_BUCKET);
	if (!nest)
		goto cancel;
	// A packet may stamp used_time after jiffies was read. The signed difference is then negative
	// and counts as 0 instead of a huge idle time.
	idle = (long)(jiffies - (unsigned long)atomic_long_read(&bucket->used_time));
	if (idle < 0)
		idle = 0;
	if (nla_put_u16(skb, NH_BUCKET_ATTR_INDEX, index) || nla_put_u32(skb, NH_BUCKET_ATTR_NH_ID, nhge ? nhge->nh->id : 0) ||
	    nla_put_u64(skb, NH_BUCKET_ATTR_IDLE_TIME, jiffies_to_clock_t((unsigned long)idle), NH_BUCKET_ATTR_UNSPEC))
		goto cancel;
	nla_close_nest(skb, nest);
	nlmsg_end(skb, nlh);
	return 0;
cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static size_t nh_bucket_msg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct nexthop_hdr)) + nla_total_size(4) + nla_total_size(0) + nla_total_size(2) +
	       nla_total_size(4) + nla_total_size(8) + 8;
}

static void nexthop_bucket_notify(struct nexthop_res_table *t, u16 index)
{
	struct sk_buff *skb;
	struct nexthop *nh;
	int err = -ENOBUFS;

	skb = nlmsg_new(nh_bucket_msg_size(), GFP_KERNEL);
	if (!skb)
		goto errout;
	rcu_read_lock();
	// The table knows its group only by id, so the object is looked up again. remove_nexthop takes
	// the group out of the tree before it stops the work, so the lookup may find nothing, which
	// gives -ENOENT.
	nh = nexthop_find_by_id(t->net, t->nhg_id);
	err = nh ? nexthop_fill_bucket(skb, nh, index, RTM_NEWNEXTHOPBUCKET, 0, 0, 0, nullptr) : -ENOENT;
	rcu_read_unlock();
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, t->net, 0, RTNLGRP_NEXTHOP, nullptr, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(t->net, RTNLGRP_NEXTHOP, err);
}

// ---- Hash-threshold bounds and path selection ----

static void nexthop_group_set_bounds(struct nexthop_group *grp)
{
	// Splits the hashes 0 to 0x7fffffff by weight; upper_bound is the last hash a member takes.
	// For weights 1 and 3 the first bound is (2^31 + 2) / 4 - 1 = 536870911 and the second
	// 2147483647. Half of total is added to round to the nearest.
	u64 total = 0, w = 0;

	for (int i = 0; i < grp->num_nh; i++)
		total += grp->nh_entries[i].weight;
	for (int i = 0; i < grp->num_nh; i++) {
		struct nexthop_group_entry *nhge = &grp->nh_entries[i];
		int bound;

		w += nhge->weight;
		bound = (int)((s64)(((w << 31) + total / 2) / total) - 1);
		atomic_set(&nhge->upper_bound, bound);
	}
	// The last bound is set to the top of the range outright, so no hash is above it and rounding
	// cannot leave a gap.
	if (grp->num_nh)
		atomic_set(&grp->nh_entries[grp->num_nh - 1].upper_bound, 0x7fffffff);
}

// Valid states of a gateway's neighbour entry: permanent, no-ARP, reachable, stale, delay, probe.
#define NH_NUD_VALID 0xde

// Judges a nexthop by its neighbour entry. Without a device, a neighbour table or an entry the
// answer is yes, since nothing is known against it.
static bool nexthop_is_good_nh(const struct nexthop *nh)
{
	const struct nexthop_info *nhi = nh_single(nh);
	const struct fib_nh_common *nhc = &nhi->fib_nhc;
	struct net_device *dev = nhc->nhc_dev;
	struct neighbour *n;
	bool good = true;
	__be32 key;

	if (nhi->family == AF_INET6) {
		struct neigh_table *tbl = ipv6_stub->nd_tbl;

		if (!dev || !tbl)
			return true;
		n = neigh_lookup(tbl, &nhc->nhc_gw.ipv6, dev);
		if (n) {
			good = !!(READ_ONCE(n->state) & NH_NUD_VALID);
			neigh_release(n);
		}
		return good;
	}
	if (nhi->family != AF_INET)
		return false;
	if (!dev || !READ_ONCE(arp_tbl.hashtab))
		return true;
	// Neighbours on loopback and point-to-point devices are looked up under address 0, so the
	// gateway is not the key there.
	key = (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT)) ? 0 : nhc->nhc_gw.ipv4;
	n = neigh_lookup(&arp_tbl, &key, dev);
	if (n) {
		good = !!(READ_ONCE(n->state) & NH_NUD_VALID);
		neigh_release(n);
	}
	return good;
}

// FDB members are chosen by hash alone, without a look at their neighbours. The last bound covers
// the whole range, so reaching the warning means that the bounds were not set.
static struct nexthop *nexthop_select_path_fdb(struct nexthop_group *grp, int hash)
{
	for (int i = 0; i < grp->num_nh; i++) {
		struct nexthop_group_entry *nhge = &grp->nh_entries[i];

		if (hash > atomic_read(&nhge->upper_bound))
			continue;
		return nhge->nh;
	}
	WARN_ON_ONCE(1);
	return nullptr;
}

// Takes the first usable member whose bound is not below the hash, so the share of an unusable
// member goes to the next usable one. With bounds 99, 199 and 299, hash 150 goes to the third
// member while the second is unusable; hash 250 goes to the first while the third is. If none is
// usable, entry 0 is returned all the same.
static struct nexthop *nexthop_select_path_hthr(struct nexthop_group *grp, int hash)
{
	struct nexthop *first = nullptr;

	if (grp->fdb_nh)
		return nexthop_select_path_fdb(grp, hash);
	for (int i = 0; i < grp->num_nh; i++) {
		struct nexthop_group_entry *nhge = &grp->nh_entries[i];

		if (!nexthop_is_good_nh(nhge->nh))
			continue;
		if (!first)
			first = nhge->nh;
		if (hash > atomic_read(&nhge->upper_bound))
			continue;
		return nhge->nh;
	}
	return first ? first : grp->nh_entries[0].nh;
}

// The hash modulo the table size gives the bucket, so a flow keeps its bucket when weights or
// members change. With 8 buckets, hash 21 uses bucket 5.
static struct nexthop *nexthop_select_path_res(struct nexthop_group *grp, int hash)
{
	struct nexthop_res_table *t = rcu_dereference(grp->res_table);
	struct nexthop_res_bucket *bucket = &t->nh_buckets[(u32)hash % t->num_nh_buckets];
	struct nexthop_group_entry *nhge = rcu_dereference(bucket->nh_entry);

	// Stamped on each selection: nexthop_res_upkeep takes a bucket as idle, and free to move, once
	// this time lies idle_timer back.
	atomic_long_set(&bucket->used_time, (long)jiffies);
	return nhge ? nhge->nh : nullptr;
}

// Runs under RCU and takes no reference, so the result is good until the read-side section ends. A
// single nexthop is its own answer; a resilient group may give null.
struct nexthop *nexthop_select_path(struct nexthop *nh, int hash)
{
	struct nexthop_group *grp;

	if (!nh->is_group)
		return nh;
	grp = nh_grp(nh);
	if (grp->hash_threshold)
		return nexthop_select_path_hthr(grp, hash);
	if (grp->resilient)
		return nexthop_select_path_res(grp, hash);
	return nullptr;
}

// ---- Route checks ----

int nexthop_check_ipv4_route(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack)
{
	struct nexthop_info *nhi;

	if (nh->is_group) {
		struct nexthop_group *grp = nh->nh_grp;

		if (grp->fdb_nh) {
			nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
			return -EINVAL;
		}
		if (scope == RT_SCOPE_HOST) {
			nl_set_err_msg(extack, "Route with host scope can not have multiple nexthops");
			return -EINVAL;
		}
		// Past this point the first member stands for the whole group.
		nh = grp->nh_entries[0].nh;
	}
	nhi = nh->nh_info;
	if (nhi->fdb_nh) {
		nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
		return -EINVAL;
	}
	if (scope == RT_SCOPE_HOST && nhi->fib_nhc.nhc_gw_family) {
		nl_set_err_msg(extack, "Route with host scope can not have a gateway");
		return -EINVAL;
	}
	// Scope numbers rise as the reach shrinks, so this covers link scope and anything narrower.
	if ((nhi->fib_nhc.nhc_flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) {
		nl_set_err_msg(extack, "Scope mismatch with nexthop");
		return -EINVAL;
	}
	return 0;
}

// fib_check_nh_list passes a null route_src when it checks the routes of an existing object. An
// all-zero source counts as no source as well.
int fib6_check_nexthop(struct nexthop *nh, const struct in6_addr *route_src, struct netlink_ext_ack *extack)
{
	static const struct in6_addr any = {};
	bool is_fdb;

	if (route_src && memcmp(route_src, &any, sizeof(any))) {
		nl_set_err_msg(extack, "IPv6 routes using source address can not use nexthop objects");
		return -EINVAL;
	}
	if (nh->is_group) {
		struct nexthop_group *grp = nh->nh_grp;

		if (grp->has_v4)
			goto no_v4_nh;
		is_fdb = grp->fdb_nh;
	} else {
		struct nexthop_info *nhi = nh->nh_info;

		if (nhi->family == AF_INET && !nhi->fdb_nh)
			goto no_v4_nh;
		is_fdb = nhi->fdb_nh;
	}
	if (is_fdb) {
		nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
		return -EINVAL;
	}
	return 0;
no_v4_nh:
	nl_set_err_msg(extack, "IPv6 routes can not use an IPv4 nexthop");
	return -EINVAL;
}

// A non-zero result from cb stops the walk and is passed on. cb gets the IPv6 view of each record,
// which suits objects that fib6_check_nexthop accepts.
int nexthop_for_each_fib6_nh(struct nexthop *nh, int (*cb)(struct fib6_nh *nh, void *arg), void *arg)
{
	if (nh->is_group) {
		struct nexthop_group *grp = nh_grp(nh);

		for (int i = 0; i < grp->num_nh; i++) {
			int err = cb(&nh_single(grp->nh_entries[i].nh)->fib6_nh, arg);

			if (err)
				return err;
		}
		return 0;
	}
	return cb(&nh_single(nh)->fib6_nh, arg);
}

// ---- Hardware flags ----

void nexthop_set_hw_flags(struct net_namespace *net, u32 id, bool offload, bool trap)
{
	struct nexthop *nh;

	// RTNL need not be held here, so lookup and change share one RCU section. An unknown id is
	// ignored.
	rcu_read_lock();
	nh = nexthop_find_by_id(net, id);
	if (nh) {
		// Both bits are worked out on a copy and stored in one write, so a reader does not see
		// them half changed.
		u8 flags = nh->nh_flags & ~(RTNH_F_OFFLOAD | RTNH_F_TRAP);

		if (offload)
			flags |= RTNH_F_OFFLOAD;
		if (trap)
			flags |= RTNH_F_TRAP;
		WRITE_ONCE(nh->nh_flags, flags);
	}
	rcu_read_unlock();
}

// Null for an unknown id, a single nexthop or a group that is not resilient, so callers need one
// test. They hold the RCU lock as long as they use the table.
static struct nexthop_res_table *nh_res_table_of(struct net_namespace *net, u32 id)
{
	struct nexthop *nh = nexthop_find_by_id(net, id);

	if (!nh || !nh->is_group || !nh_grp(nh)->resilient)
		return nullptr;
	return rcu_dereference(nh_grp(nh)->res_table);
}

void nexthop_bucket_set_hw_flags(struct net_namespace *net, u32 id, u16 bucket_index, bool offload, bool trap)
{
	struct nexthop_res_table *t;

	rcu_read_lock();
	t = nh_res_table_of(net, id);
	if (t && bucket_index < t->num_nh_buckets) {
		struct nexthop_res_bucket *bucket = &t->nh_buckets[bucket_index];
		u8 flags = bucket->nh_flags & ~(RTNH_F_OFFLOAD | RTNH_F_TRAP);

		if (offload)
			flags |= RTNH_F_OFFLOAD;
		if (trap)
			flags |= RTNH_F_TRAP;
		WRITE_ONCE(bucket->nh_flags, flags);
	}
	rcu_read_unlock();
}

void nexthop_res_grp_activity_update(struct net_namespace *net, u32 id, u16 num_buckets, const unsigned long *activity)
{
	struct nexthop_res_table *t;

	rcu_read_lock();
	t = nh_res_table_of(net, id);
	// The bits were collected for a table of num_buckets. If a group of another size now has this
	// id, they would mean other buckets, so the report is dropped whole.
	if (t && t->num_nh_buckets == num_buckets) {
		for (u32 i = 0; i < num_buckets; i++)
			if (activity[i / 32] & (1ul << (i % 32)))
				atomic_long_set(&t->nh_buckets[i].used_time, (long)jiffies);
	}
	rcu_read_unlock();
}

// ---- Resilient groups: wants, migration, upkeep ----

static bool nh_res_nhge_is_balanced(const struct nexthop_group_entry *nhge)
{
	// count_buckets is what a member owns now and wants_buckets its share by weight. Migration
	// takes from members above their share and gives to those below it.
	return nhge->res.count_buckets == nhge->res.wants_buckets;
}

static bool nh_res_nhge_is_ow(const struct nexthop_group_entry *nhge)
{
	return nhge->res.count_buckets > nhge->res.wants_buckets;
}

static bool nh_res_nhge_is_uw(const struct nexthop_group_entry *nhge)
{
	return nhge->res.count_buckets < nhge->res.wants_buckets;
}

// uw_entries links the members that are short. The wants add up to the number of buckets, so when
// nobody is short, nobody has too many either.
static bool nh_res_table_is_balanced(const struct nexthop_res_table *t) { return list_empty(&t->uw_entries); }

// occupied and count_buckets change together. nh_entry keeps its old value, so a packet that
// selects the bucket meanwhile still finds a nexthop.
static void nh_res_bucket_unset_nh(struct nexthop_res_bucket *bucket)
{
	if (bucket->occupied) {
		struct nexthop_group_entry *nhge = bucket->nh_entry;

		nhge->res.count_buckets--;
		bucket->occupied = false;
	}
}

static void nh_res_bucket_set_nh(struct nexthop_res_bucket *bucket, struct nexthop_group_entry *nhge)
{
	nh_res_bucket_unset_nh(bucket);
	bucket->occupied = true;
	rcu_assign_pointer(bucket->nh_entry, nhge);
	nhge->res.count_buckets++;
}

// Running bounds keep rounding errors from adding up, so the wants sum to the table size. Eight
// buckets for weights 1 and 2 give bounds (16 + 3) / 6 = 3 and (48 + 3) / 6 = 8, hence wants 3 and
// 5. count_buckets must be right before the call, since it decides who is short.
static void nexthop_res_assign_wants(struct nexthop_res_table *t, struct nexthop_group *grp)
{
	u64 total = 0, w = 0;
	u32 prev = 0;

	INIT_LIST_HEAD(&t->uw_entries);
	for (int i = 0; i < grp->num_nh; i++)
		total += grp->nh_entries[i].weight;
	for (int i = 0; i < grp->num_nh; i++) {
		struct nexthop_group_entry *nhge = &grp->nh_entries[i];
		u32 bound;

		w += nhge->weight;
		// B * w / W to the nearest, halves upward.
		bound = (u32)(((u64)t->num_nh_buckets * w * 2 + total) / (2 * total));
		nhge->res.wants_buckets = (u16)(bound - prev);
		prev = bound;
		INIT_LIST_HEAD(&nhge->res.uw_link);
		if (nh_res_nhge_is_uw(nhge)) {
			// The first member found short starts the clock for unbalanced_timer.
			// nexthop_res_carry_buckets puts the earlier time back if the table was already out of
			// balance.
			if (list_empty(&t->uw_entries))
				t->unbalanced_since = jiffies;
			list_add(&nhge->res.uw_link, &t->uw_entries);
		}
	}
}

// Gives the bucket to the first member on uw_entries. False means that a listener refused an
// unforced move and the owner is unchanged. Callers first check that the table is unbalanced, so
// an empty list is unexpected and warns.
static bool nh_res_bucket_migrate(struct nexthop_res_table *t, u16 index, bool notify, bool notify_nl, bool force)
{
	struct nexthop_res_bucket *bucket = &t->nh_buckets[index];
	struct nexthop_group_entry *new_nhge, *old_nhge;
	struct netlink_ext_ack extack = {};
	unsigned long now = jiffies;

	new_nhge = list_first_entry_or_null(&t->uw_entries, struct nexthop_group_entry, res.uw_link);
	if (WARN_ON_ONCE(!new_nhge))
		return false;
	// A bucket without an owner may still carry a stale nh_entry, which must not be reported as
	// the old owner.
	old_nhge = bucket->occupied ? bucket->nh_entry : nullptr;
	if (notify) {
		unsigned int idle_ms = force ? 0 : jiffies_to_msecs(t->idle_timer);
		int err = nexthop_notify_bucket(t->net, t->nhg_id, index, force, idle_ms,
						old_nhge ? old_nhge->nh->nh_info : nullptr, new_nhge->nh->nh_info,
						&extack);

		if (err) {
			pr_err_ratelimited("%s\n", extack._msg ? extack._msg : "");
			if (!force)
				return false;
			// The hardware does not carry it: user space sees that.
			bucket->nh_flags &= ~(RTNH_F_OFFLOAD | RTNH_F_TRAP);
		}
	}
	nh_res_bucket_set_nh(bucket, new_nhge);
	// Two equal times mark a bucket that no packet has used since it moved; nexthop_res_upkeep
	// takes such a bucket as idle at once.
	atomic_long_set(&bucket->used_time, (long)now);
	bucket->migrated_time = now;
	if (notify_nl)
		nexthop_bucket_notify(t, index);
	// A member that has reached its share leaves the list, so the next move goes to another one.
	if (nh_res_nhge_is_balanced(new_nhge))
		list_del_init(&new_nhge->res.uw_link);
	return true;
}

static unsigned long nh_res_time_min(unsigned long a, unsigned long b) { return time_before(a, b) ? a : b; }

// One pass over the buckets, run by the delayed work or directly by insertion and replacement.
// Buckets without an owner are given out at once; those of members with too many move when idle,
// or by force once unbalanced_timer has run out. If the table is still out of balance at the end,
// the pass queues its successor for the earliest time a bucket might move.
static void nexthop_res_upkeep(struct nexthop_res_table *t, bool notify, bool notify_nl)
{
	unsigned long now = jiffies;
	unsigned long deadline;

	// The latest time to look again; the buckets met below pull it closer. With an
	// unbalanced_timer of 0 busy buckets are not moved by force.
	deadline = now + (t->unbalanced_timer ? t->unbalanced_timer : t->idle_timer);
	for (u16 i = 0; i < t->num_nh_buckets; i++) {
		struct nexthop_res_bucket *bucket = &t->nh_buckets[i];
		unsigned long used = (unsigned long)atomic_long_read(&bucket->used_time);
		unsigned long idle_point;
		bool force;

		if (nh_res_table_is_balanced(t))
			break;
		if (!bucket->occupied) {
			force = true;
		} else {
			if (!nh_res_nhge_is_ow(bucket->nh_entry))
				continue;
			// With an idle_timer of 100, a bucket migrated at 500 and last used at 900 is idle
			// from 1000 on. If both times are 500 it may move now.
			idle_point = used == bucket->migrated_time ? now : used + t->idle_timer;
			if (time_after_eq(now, idle_point)) {
				force = false;
			} else {
				if (t->unbalanced_timer) {
					unsigned long unb_point = t->unbalanced_since + t->unbalanced_timer;

					if (time_after(now, unb_point)) {
						force = true;
						goto migrate;
					}
					// The bucket is busy, so the pass must come back at its force limit or its
					// idle point, whichever is earlier.
					deadline = nh_res_time_min(deadline, unb_point);
				}
				deadline = nh_res_time_min(deadline, idle_point);
				continue;
			}
		}
migrate:
		if (!nh_res_bucket_migrate(t, i, notify, notify_nl, force)) {
			unsigned long start = bucket->migrated_time;
			bool unused = used == start;

			// A refusal is taken as a sign of traffic that did not pass through
			// nexthop_select_path_res, so the bucket counts as used now.
			atomic_long_set(&bucket->used_time, (long)now);
			deadline = nh_res_time_min(deadline, unused ? start : now + t->idle_timer);
		}
	}
	if (!nh_res_table_is_balanced(t)) {
		// A deadline already past gives 0, and the minimum delay then keeps the work from running
		// back to back.
		unsigned long delay = time_after(deadline, now) ? deadline - now : 0;

		if (delay < NEXTHOP_RES_UPKEEP_MIN_DELAY)
			delay = NEXTHOP_RES_UPKEEP_MIN_DELAY;
		queue_delayed_work(system_power_efficient_wq, &t->upkeep_dw, delay);
	}
}

// The work tells both the notifier chain and netlink listeners. The pass of a replacement leaves
// netlink out, and the first filling of a table leaves out both.
static void nexthop_res_upkeep_work(struct work_struct *work)
{
	struct delayed_work *dw = container_of(work, struct delayed_work, work);
	struct nexthop_res_table *t = container_of(dw, struct nexthop_res_table, upkeep_dw);

	nexthop_res_upkeep(t, true, true);
}

// Zeroed buckets have no owner. The table names its group by id and not by pointer, so it can stay
// in use while the member list around it is exchanged.
static struct nexthop_res_table *nexthop_res_table_alloc(struct net_namespace *net, u32 nhg_id,
							 const struct nexthop_config *cfg)
{
	u16 n = cfg->nh_grp_res_num_buckets;
	size_t size = sizeof(struct nexthop_res_table) + n * sizeof(struct nexthop_res_bucket);
	auto *t = (struct nexthop_res_table *)__vmalloc(size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);

	if (!t)
		return nullptr;
	t->net = net;
	t->nhg_id = nhg_id;
	INIT_DELAYED_WORK(&t->upkeep_dw, nexthop_res_upkeep_work);
	INIT_LIST_HEAD(&t->uw_entries);
	t->idle_timer = (u32)cfg->nh_grp_res_idle_timer;
	t->unbalanced_timer = (u32)cfg->nh_grp_res_unbalanced_timer;
	t->num_nh_buckets = n;
	return t;
}

static struct nexthop_group_entry *nh_res_find_by_id(struct nexthop_group *grp, u32 id)
{
	for (int i = 0; i < grp->num_nh; i++)
		if (grp->nh_entries[i].nh->id == id)
			return &grp->nh_entries[i];
	return nullptr;
}

// Hands the buckets of table t over to the member list newg.
static void nexthop_res_carry_buckets(struct nexthop_res_table *t, struct nexthop_group *newg)
{
	unsigned long prev_unbalanced_since = t->unbalanced_since;
	bool prev_unbalanced = !nh_res_table_is_balanced(t);

	// Waits for a running pass too, because the work reads and changes the counts and uw_entries,
	// which are rewritten below.
	cancel_delayed_work_sync(&t->upkeep_dw);
	for (int i = 0; i < newg->num_nh; i++)
		newg->nh_entries[i].res.count_buckets = 0;
	for (u16 i = 0; i < t->num_nh_buckets; i++) {
		struct nexthop_res_bucket *bucket = &t->nh_buckets[i];
		struct nexthop_group_entry *nhge = nullptr;

		// A bucket stays with its nexthop if the new list still has it, which keeps flows where
		// they are. The others lose their owner, and the pass at the end gives them out by force.
		if (bucket->occupied)
			nhge = nh_res_find_by_id(newg, bucket->nh_entry->nh->id);
		// The old owner's counts belong to the superseded list: only the new ones matter.
		bucket->occupied = false;
		if (nhge) {
			bucket->occupied = true;
			rcu_assign_pointer(bucket->nh_entry, nhge);
			nhge->res.count_buckets++;
		}
	}
	nexthop_res_assign_wants(t, newg);
	// Otherwise each change to the group would push back the moment when busy buckets are forced
	// over.
	if (prev_unbalanced && !nh_res_table_is_balanced(t))
		t->unbalanced_since = prev_unbalanced_since;
	nexthop_res_upkeep(t, true, false);
}

// A member's single nexthop changed: every bucket it owns is announced, forced, new over old.
static int nexthop_res_notify_member(struct nexthop_res_table *t, struct nexthop_group_entry *nhge,
				     struct nexthop_info *oldi, struct netlink_ext_ack *extack)
{
	int i, err = 0;

	for (i = 0; i < t->num_nh_buckets; i++) {
		struct nexthop_res_bucket *bucket = &t->nh_buckets[i];

		if (!bucket->occupied || bucket->nh_entry != nhge)
			continue;
		err = nexthop_notify_bucket(t->net, t->nhg_id, (u16)i, true, 0, oldi, nhge->nh->nh_info, extack);
		if (err)
			break;
	}
	if (!err)
		return 0;
	// Announce the buckets already told back, new to old.
	for (i--; i >= 0; i--) {
		struct nexthop_res_bucket *bucket = &t->nh_buckets[i];

		if (!bucket->occupied || bucket->nh_entry != nhge)
			continue;
		// nh_info still holds the new content here: replace_nexthop_single puts the old one back
		// only after this function has returned the error.
		nexthop_notify_bucket(t->net, t->nhg_id, (u16)i, true, 0, nhge->nh->nh_info, oldi, nullptr);
	}
	return err;
}

// ---- Building objects ----

static int nexthop_create_single_v4(struct net_namespace *net, struct nexthop *nh, struct nexthop_info *nhi,
				    struct nexthop_config *cfg, struct netlink_ext_ack *extack)
{
	struct fib_config fib_cfg = {};
	struct fib_nh *fib_nh = &nhi->fib_nh;
	int err;

	fib_cfg.fc_oif = cfg->nh_ifindex;
	fib_cfg.fc_gw4 = cfg->gw.ipv4;
	fib_cfg.fc_gw_family = cfg->gw.ipv4 ? AF_INET : 0;
	fib_cfg.fc_flags = cfg->nh_flags;
	fib_cfg.fc_nlinfo = cfg->nlinfo;
	fib_cfg.fc_encap = cfg->nh_encap;
	fib_cfg.fc_encap_type = cfg->nh_encap_type;
	err = fib_nh_setup(net, fib_nh, &fib_cfg, 1, extack);
	if (err)
		goto out;
	// An FDB nexthop has no device and needs no route to its gateway, so the setup alone is
	// enough.
	if (nhi->fdb_nh)
		goto out;
	{
		// The check runs against the table that belongs to the device. A blackhole has no cfg->dev
		// and is checked against the main table.
		u32 table = RT_TABLE_MAIN;

		if (cfg->dev) {
			rcu_read_lock();
			table = l3mdev_fib_table_rcu(cfg->dev);
			rcu_read_unlock();
		}
		err = fib_nh_validate(net, fib_nh, table, 0, extack);
	}
	if (!err) {
		u8 scope = fib_nh->fib_nh_scope;

		nh->nh_flags = fib_nh->fib_nh_flags;
		// The source address is chosen for a scope one step wider than the nexthop's. 0 stays 0,
		// since subtracting from it would wrap to 255.
		fib_nhc_refresh_saddr(net, &fib_nh->nh_common, scope ? (u8)(scope - 1) : 0);
	}
out:
	if (err)
		fib_nh_teardown(net, fib_nh);
	return err;
}

// IPv6 nexthops are set up by IPv6's route code, which also keeps FDB ones to their gateway.
static int nexthop_create_single_v6(struct net_namespace *net, struct nexthop *nh, struct nexthop_info *nhi,
				    struct nexthop_config *cfg, struct netlink_ext_ack *extack)
{
	static const struct in6_addr any = {};
	struct fib6_nh *fib6_nh = &nhi->fib6_nh;
	struct fib6_route_request fib6_cfg = {};
	int err;

	if (cfg->dev) {
		rcu_read_lock();
		fib6_cfg.table = l3mdev_fib_table_rcu(cfg->dev);
		rcu_read_unlock();
	}
	fib6_cfg.ifindex = cfg->nh_ifindex;
	fib6_cfg.gateway = cfg->gw.ipv6;
	fib6_cfg.flags = cfg->nh_flags;
	if (memcmp(&cfg->gw.ipv6, &any, sizeof(any)))
		fib6_cfg.flags |= RTF_GATEWAY;
	fib6_cfg.request_info = cfg->nlinfo;
	fib6_cfg.encap = cfg->nh_encap;
	fib6_cfg.encap_type = cfg->nh_encap_type;
	fib6_cfg.fdb_nexthop = nhi->fdb_nh;
	err = ipv6_stub->fib6_nh_init(net, fib6_nh, &fib6_cfg, GFP_KERNEL, extack);
	if (!err) {
		nh->nh_flags = fib6_nh->common.nhc_flags;
		return 0;
	}
	// Without IPv6 nothing was set up to release.
	if (err != -EAFNOSUPPORT)
		ipv6_stub->fib6_nh_release(fib6_nh);
	return err;
}

// Builds an object outside the id tree. It comes back with one reference and on its device's list,
// or as an error pointer with everything freed. nexthop_add fills in the id and protocol
// afterwards.
static struct nexthop *nexthop_create_single(struct net_namespace *net, struct nexthop_config *cfg,
					     struct netlink_ext_ack *extack)
{
	struct nexthop_info *nhi;
	struct nexthop *nh;
	int err;

	nh = nexthop_alloc();
	if (!nh)
		return (struct nexthop *)ERR_PTR(-ENOMEM);
	nhi = (struct nexthop_info *)kzalloc(sizeof(*nhi), GFP_KERNEL);
	if (!nhi) {
		kfree(nh);
		return (struct nexthop *)ERR_PTR(-ENOMEM);
	}
	nh->net = net;
	nhi->nh_parent = nh;
	nhi->family = cfg->nh_family;
	nhi->fib_nhc.nhc_scope = RT_SCOPE_LINK;
	if (cfg->nh_blackhole) {
		nhi->reject_nh = true;
		// A blackhole goes through the same setup as other nexthops and needs a device for it, so
		// it gets the namespace's loopback.
		cfg->nh_ifindex = net->loopback ? net->loopback->ifindex : 0;
	}
	if (cfg->nh_fdb)
		nhi->fdb_nh = true;

	if (cfg->nh_family == AF_INET)
		err = nexthop_create_single_v4(net, nh, nhi, cfg, extack);
	else if (cfg->nh_family == AF_INET6)
		err = nexthop_create_single_v6(net, nh, nhi, cfg, extack);
	else
		err = -EINVAL;
	if (err) {
		// Plain kfree is enough: the family's setup has cleaned up after itself and no reader has
		// seen the object.
		kfree(nhi);
		kfree(nh);
		return (struct nexthop *)ERR_PTR(err);
	}
	// Device events find the nexthops of a device through this list. FDB nexthops are left off,
	// and __remove_nexthop and nexthop_release_unlinked must test the same condition before they
	// unlink.
	if (!nhi->fdb_nh && nhi->fib_nhc.nhc_dev)
		hlist_add_head(&nhi->dev_hash, nh_dev_bucket(net, nhi->fib_nhc.nhc_dev->ifindex));
	rcu_assign_pointer(nh->nh_info, nhi);
	return nh;
}

// Relies on nh_check_attr_group for the length, the ids and the weights. Each member gains a
// reference and a link on its grp_list while the group itself is not yet in the tree.
static struct nexthop *nexthop_create_group(struct net_namespace *net, struct nexthop_config *cfg)
{
	struct nlattr *grps_attr = cfg->nh_grp;
	auto *entry = (struct nexthop_grp_rec *)nla_data(grps_attr);
	u16 num_nh = (u16)(nla_len(grps_attr) / sizeof(*entry));
	struct nexthop_group *grp;
	struct nexthop *nh;
	int err = -ENOMEM;
	int i;

	nh = nexthop_alloc();
	if (!nh)
		return (struct nexthop *)ERR_PTR(-ENOMEM);
	nh->net = net;
	nh->is_group = true;
	grp = nexthop_grp_alloc(num_nh);
	if (!grp)
		goto out_free_nh;

	for (i = 0; i < num_nh; i++) {
		struct nexthop *nhe = nexthop_find_by_id(net, entry[i].id);
		struct nexthop_info *nhi;

		if (!nhe || !nexthop_get(nhe)) {
			err = -ENOENT;
			goto out_no_nh;
		}
		nhi = nhe->nh_info;
		if (nhi->family == AF_INET)
			grp->has_v4 = true;
		grp->nh_entries[i].nh = nhe;
		// The request gives the weight less one: 0 becomes 1, and 254, the largest accepted,
		// becomes 255, which still fits the byte.
		grp->nh_entries[i].weight = (u8)(entry[i].weight + 1);
		grp->nh_entries[i].nh_parent = nh;
		list_add(&grp->nh_entries[i].nh_list, &nhe->grp_list);
	}

	if (cfg->nh_grp_type == NH_GROUP_KIND_HASH_THRESHOLD) {
		grp->hash_threshold = true;
		grp->is_multipath = true;
		nexthop_group_set_bounds(grp);
	} else {
		struct nexthop_res_table *t = nexthop_res_table_alloc(net, cfg->nh_id, cfg);

		if (!t) {
			err = -ENOMEM;
			goto out_no_nh;
		}
		// Record and spare share the table, so swapping the two leaves the buckets where they are.
		rcu_assign_pointer(grp->spare->res_table, t);
		rcu_assign_pointer(grp->res_table, t);
		grp->resilient = true;
		grp->is_multipath = true;
	}
	if (cfg->nh_fdb)
		grp->fdb_nh = true;
	rcu_assign_pointer(nh->nh_grp, grp);
	return nh;

out_no_nh:
	// i is the first entry that needs no undoing: the one that failed in the loop, or num_nh when
	// the bucket table could not be made.
	for (i--; i >= 0; --i) {
		list_del(&grp->nh_entries[i].nh_list);
		nexthop_put(grp->nh_entries[i].nh);
	}
	kfree(grp->spare);
	kfree(grp);
out_free_nh:
	kfree(nh);
	return (struct nexthop *)ERR_PTR(err);
}

// ---- Route users ----

static void nh_mark_fib_infos(struct nexthop *nh, bool updated)
{
	struct fib_info *fi;

	list_for_each_entry(fi, &nh->fi_list, nh_list)
		fi->nh_updated = updated;
}

// Announces every route of the object and of every group that contains it.
static void nexthop_notify_routes_changed(struct net_namespace *net, struct nexthop *nh)
{
	struct nexthop_group_entry *nhge;
	struct nl_info info = {};

	if (!READ_ONCE(net->ipv4.fib.sysctl_nexthop_compat_mode))
		return;
	info.nl_net = net;
	// All affected routes are marked first so that one walk of the FIB can announce them, however
	// many groups hold the object. The marks must come off again, or the next announcement would
	// repeat these routes.
	nh_mark_fib_infos(nh, true);
	list_for_each_entry(nhge, &nh->grp_list, nh_list)
		nh_mark_fib_infos(nhge->nh_parent, true);
	fib_info_notify_changed(net, &info);
	nh_mark_fib_infos(nh, false);
	list_for_each_entry(nhge, &nh->grp_list, nh_list)
		nh_mark_fib_infos(nhge->nh_parent, false);
}

// Routes of a removed object: marked dead, the FIB flushed once.
static void nexthop_detach_routes(struct net_namespace *net, struct nexthop *nh)
{
	struct fib_info *fi;
	bool any = false;

	list_for_each_entry(fi, &nh->fi_list, nh_list) {
		// The flush drops routes by this mark, so it is set on all of them first. Flushing inside
		// the loop could change the list being walked.
		fi->fib_flags |= RTNH_F_DEAD;
		any = true;
	}
	if (any)
		fib_flush_all(net);
}

static void nexthop_flush_cached_routes(struct net_namespace *net, struct nexthop *nh)
{
	if (!list_empty(&nh->fi_list))
		rt_cache_flush(net);
}

// ---- Removal ----

static void remove_nexthop(struct net_namespace *net, struct nexthop *nh, struct nl_info *nlinfo);

// Fills the spare record with the remaining members and publishes it in place of the old list, so
// a reader sees either the old list or the finished new one.
static void nexthop_group_drop_member(struct net_namespace *net, struct nexthop_group_entry *nhge,
				      struct nl_info *nlinfo)
{
	struct nexthop *nhp = nhge->nh_parent;
	struct nexthop_group *oldg = nhp->nh_grp, *newg = oldg->spare;
	struct nexthop *nh = nhge->nh;
	int i, j;

	// The group's last member takes the group with it.
	if (oldg->num_nh == 1) {
		remove_nexthop(net, nhp, nlinfo);
		return;
	}
	newg->has_v4 = false;
	newg->is_multipath = oldg->is_multipath;
	newg->hash_threshold = oldg->hash_threshold;
	newg->resilient = oldg->resilient;
	newg->fdb_nh = oldg->fdb_nh;
	newg->num_nh = (u16)(oldg->num_nh - 1);
	for (i = 0, j = 0; i < oldg->num_nh; i++) {
		struct nexthop_group_entry *o = &oldg->nh_entries[i], *n = &newg->nh_entries[j];

		// An id occurs once in a group, so exactly one entry is left out and the num_nh set above
		// is right.
		if (o->nh == nh)
			continue;
		if (o->nh->nh_info->family == AF_INET)
			newg->has_v4 = true;
		// The link moves along with the entry, since the member's grp_list must lead to the list
		// that will be published.
		list_del(&o->nh_list);
		n->nh = o->nh;
		n->weight = o->weight;
		n->nh_parent = o->nh_parent;
		list_add(&n->nh_list, &n->nh->grp_list);
		j++;
	}
	// Bounds or buckets are settled before the list is published, so a reader of the new list
	// finds each hash covered.
	if (newg->hash_threshold)
		nexthop_group_set_bounds(newg);
	else if (newg->resilient)
		nexthop_res_carry_buckets(newg->res_table, newg);

	rcu_assign_pointer(nhp->nh_grp, newg);
	list_del(&nhge->nh_list);
	nexthop_put(nhge->nh);
	// The old list becomes the spare once readers have moved on; its entries go stale.
	synchronize_rcu();
	// The references of the remaining members went over to newg, so the old entries are wiped and
	// not put.
	for (i = 0; i < oldg->num_nh; i++)
		oldg->nh_entries[i].nh = nullptr;
	oldg->num_nh = 0;

	// For a resilient group the bucket moves have already been announced by
	// nexthop_res_carry_buckets.
	if (newg->hash_threshold) {
		struct netlink_ext_ack extack = {};

		if (nexthop_call_notifiers(net, NEXTHOP_EV_REPLACE, nhp, &extack))
			pr_err("%s\n", extack._msg ? extack._msg : "");
	}
	if (nlinfo)
		nexthop_notify(RTM_NEWNEXTHOP, nhp, nlinfo);
}

// Each step unlinks nhge, or a copy takes its place on another list. The saved next entry stays
// valid because a member has one entry per group, so it belongs to a different group.
static void remove_nexthop_from_groups(struct net_namespace *net, struct nexthop *nh, struct nl_info *nlinfo)
{
	struct nexthop_group_entry *nhge, *tmp;

	list_for_each_entry_safe(nhge, tmp, &nh->grp_list, nh_list)
		nexthop_group_drop_member(net, nhge, nlinfo);
	synchronize_rcu();
}

static void remove_nexthop_group(struct nexthop *nh)
{
	struct nexthop_group *grp = nh->nh_grp;

	for (int i = 0; i < grp->num_nh; i++) {
		struct nexthop_group_entry *nhge = &grp->nh_entries[i];

		if (nhge->nh && !list_empty(&nhge->nh_list))
			list_del_init(&nhge->nh_list);
	}
	// The work uses the table, which is freed with the group, so it is stopped here; the call
	// waits for a running pass.
	if (grp->resilient)
		cancel_delayed_work_sync(&grp->res_table->upkeep_dw);
}

static void __remove_nexthop(struct net_namespace *net, struct nexthop *nh, struct nl_info *nlinfo)
{
	nexthop_detach_routes(net, nh);
	if (nh->is_group) {
		remove_nexthop_group(nh);
	} else {
		struct nexthop_info *nhi = nh->nh_info;

		if (nhi->fib_nhc.nhc_dev && !nhi->fdb_nh)
			hlist_del(&nhi->dev_hash);
		remove_nexthop_from_groups(net, nh, nlinfo);
	}
}

// Drivers hear of the removal while the object is complete and still in the tree; user space is
// told once it is out of the tree but before its groups change. A null nlinfo, as for device
// events and namespace exit, sends no message. The put at the end drops the reference the tree
// held.
static void remove_nexthop(struct net_namespace *net, struct nexthop *nh, struct nl_info *nlinfo)
{
	nexthop_call_notifiers(net, NEXTHOP_EV_DELETE, nh, nullptr);
	nexthop_unregister(nh);
	if (nlinfo)
		nexthop_notify(RTM_DELNEXTHOP, nh, nlinfo);
	__remove_nexthop(net, nh, nlinfo);
	nh_seq_bump(net);
	nexthop_put(nh);
}

// A built object that never became visible, or the superseded content after a replacement.
static void nexthop_release_unlinked(struct nexthop *nh)
{
	if (nh->is_group) {
		struct nexthop_group *grp = nh->nh_grp;

		// Unlinked with list_del_init because nexthop_free_group tests that each link is empty.
		for (int i = 0; i < grp->num_nh; i++)
			list_del_init(&grp->nh_entries[i].nh_list);
	} else {
		struct nexthop_info *nhi = nh->nh_info;

		if (nhi->fib_nhc.nhc_dev && !nhi->fdb_nh)
			hlist_del(&nhi->dev_hash);
	}
	nexthop_put(nh);
}

// ---- Device events ----

static void nexthop_flush_device(struct net_device *dev, unsigned long event)
{
	struct net_namespace *net = dev_net(dev);
	struct hlist_head *head = nh_dev_bucket(net, dev->ifindex);
	struct nexthop_info *nhi;
	struct hlist_node *tmp;

	// Removing a nexthop can take whole groups with it, but groups are not on this list, so the
	// saved next entry stays valid.
	hlist_for_each_entry_safe(nhi, tmp, head, dev_hash) {
		if (nhi->fib_nhc.nhc_dev != dev)
			continue;
		// Blackholes sit on the loopback device: they go only with it.
		if (nhi->reject_nh && (event == NETDEV_DOWN || event == NETDEV_CHANGE))
			continue;
		remove_nexthop(net, nhi->nh_parent, nullptr);
	}
}

static void nexthop_sync_mtu(struct net_device *dev, u32 orig_mtu)
{
	struct net_namespace *net = dev_net(dev);
	struct hlist_head *head = nh_dev_bucket(net, dev->ifindex);
	struct nexthop_info *nhi;

	hlist_for_each_entry(nhi, head, dev_hash) {
		if (nhi->fib_nhc.nhc_dev == dev && nhi->family == AF_INET)
			fib_nhc_exceptions_update_mtu(&nhi->fib_nhc, dev->mtu, orig_mtu);
	}
}

static int nexthop_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct dev_notifier_info *)ptr;
	struct net_device *dev = info->dev;

	// The table is missing before nexthop_ns_init and after nexthop_ns_exit, so such events are
	// passed over.
	if (!dev_net(dev)->nexthop.dev_hash)
		return NOTIFY_DONE;
	switch (event) {
	case NETDEV_DOWN:
	case NETDEV_UNREGISTER:
		nexthop_flush_device(dev, event);
		break;
	case NETDEV_CHANGE:
		// A change event costs a device its nexthops only when neither flag is left.
		if (!(dev_get_flags(dev) & (IFFLAG_RUNNING | IFFLAG_LOWER_UP)))
			nexthop_flush_device(dev, event);
		break;
	case NETDEV_CHANGEMTU:
		nexthop_sync_mtu(dev, ((struct dev_notifier_mtu_info *)ptr)->other_mtu);
		rt_cache_flush(dev_net(dev));
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block nexthop_dev_notifier = {.notifier_call = nexthop_device_event};

// ---- Replacement ----

static int fib_check_nh_list(struct nexthop *old, struct nexthop *newnh, struct netlink_ext_ack *extack)
{
	struct fib_info *fi;

	// Checks the new content against all that depends on the old before anything is changed: the
	// object's own routes, the groups that hold it, and the routes of those groups.
	list_for_each_entry(fi, &old->fi_list, nh_list) {
		int err = nexthop_check_ipv4_route(newnh, fi->fib_scope, extack);

		if (err)
			return err;
	}
	// One check serves all IPv6 routes, since without a source address the answer does not depend
	// on the route.
	if (!list_empty(&old->f6i_list)) {
		int err = fib6_check_nexthop(newnh, nullptr, extack);

		if (err)
			return err;
	}
	// nh_check_attr_group sets this rule when a group is made, and a replacement has to keep it.
	if (!newnh->is_group && newnh->nh_info->reject_nh) {
		struct nexthop_group_entry *nhge;

		list_for_each_entry(nhge, &old->grp_list, nh_list) {
			if (nhge->nh_parent->nh_grp->num_nh > 1) {
				nl_set_err_msg(extack, "Blackhole nexthop can not be a member of a group with more than one path");
				return -EINVAL;
			}
		}
	}
	{
		struct nexthop_group_entry *nhge;

		list_for_each_entry(nhge, &old->grp_list, nh_list) {
			struct nexthop *nhp = nhge->nh_parent;

			list_for_each_entry(fi, &nhp->fi_list, nh_list) {
				int err = nexthop_check_ipv4_route(newnh, fi->fib_scope, extack);

				if (err)
					return err;
			}
			if (!list_empty(&nhp->f6i_list)) {
				int err = fib6_check_nexthop(newnh, nullptr, extack);

				if (err)
					return err;
			}
		}
	}
	return 0;
}

// A group is told its member changed: a replace event, or per bucket for resilient groups.
static int nexthop_notify_group_of_member(struct net_namespace *net, struct nexthop_group_entry *nhge,
					  struct nexthop_info *oldi, struct netlink_ext_ack *extack)
{
	struct nexthop *nhp = nhge->nh_parent;
	struct nexthop_group *grp = nhp->nh_grp;

	if (grp->hash_threshold)
		return nexthop_call_notifiers(net, NEXTHOP_EV_REPLACE, nhp, extack);
	if (grp->resilient)
		return nexthop_res_notify_member(grp->res_table, nhge, oldi, extack);
	return -EINVAL;
}

// Exchanges the content while each object keeps its id, references and lists, so routes and groups
// pointing at old see the new content at once. newnh is left with the former content and takes it
// along when it is released.
static void nh_swap_info(struct nexthop *old, struct nexthop *newnh)
{
	struct nexthop_info *oldi = old->nh_info, *newi = newnh->nh_info;
	u8 flags = old->nh_flags, protocol = old->protocol;

	// The device-hash links swap with the records: each stays on its device's list.
	rcu_assign_pointer(old->nh_info, newi);
	newi->nh_parent = old;
	rcu_assign_pointer(newnh->nh_info, oldi);
	oldi->nh_parent = newnh;
	old->protocol = newnh->protocol;
	old->nh_flags = newnh->nh_flags;
	newnh->protocol = protocol;
	newnh->nh_flags = flags;
}

static void nh_group_recompute_v4(struct nexthop_group *grp)
{
	grp->has_v4 = false;
	for (int i = 0; i < grp->num_nh; i++)
		if (grp->nh_entries[i].nh->nh_info->family == AF_INET)
			grp->has_v4 = true;
}

static int replace_nexthop_single(struct net_namespace *net, struct nexthop *old, struct nexthop *newnh,
				  struct netlink_ext_ack *extack)
{
	struct nexthop_info *oldi, *newi;
	struct nexthop_group_entry *nhge;
	u8 old_protocol, old_nh_flags;
	int err;

	if (newnh->is_group) {
		nl_set_err_msg(extack, "Can not replace a nexthop with a nexthop group.");
		return -EINVAL;
	}
	// nh_check_attr_group lets a group hold either FDB members or others, so a member must not
	// change from one kind to the other.
	if (!list_empty(&old->grp_list) && old->nh_info->fdb_nh != newnh->nh_info->fdb_nh) {
		nl_set_err_msg(extack, "Cannot change nexthop FDB status while in a group");
		return -EINVAL;
	}
	// newnh already carries the id of the object it replaces, so listeners take this as new
	// content for that id. If one refuses, both objects are still untouched.
	err = nexthop_call_notifiers(net, NEXTHOP_EV_REPLACE, newnh, extack);
	if (err)
		return err;

	oldi = old->nh_info;
	newi = newnh->nh_info;
	old_protocol = old->protocol;
	old_nh_flags = old->nh_flags;
	// nexthop_set_hw_flags finds objects by id, and the id still leads to old. Without this line
	// the swap would lose the flags set there.
	newnh->nh_flags |= old->nh_flags & (RTNH_F_OFFLOAD | RTNH_F_TRAP);
	nh_swap_info(old, newnh);

	list_for_each_entry(nhge, &old->grp_list, nh_list) {
		err = nexthop_notify_group_of_member(net, nhge, oldi, extack);
		if (err)
			goto err_notify;
	}
	if (oldi->family == AF_INET && newi->family == AF_INET6) {
		list_for_each_entry(nhge, &old->grp_list, nh_list)
			nh_group_recompute_v4(nhge->nh_parent->nh_grp);
	}
	return 0;

err_notify:
	// Put everything back and tell again those who heard of the new content.
	rcu_assign_pointer(newnh->nh_info, newi);
	newi->nh_parent = newnh;
	rcu_assign_pointer(old->nh_info, oldi);
	oldi->nh_parent = old;
	// old still carries newnh's values here, so they are copied back before its own are restored.
	newnh->protocol = old->protocol;
	newnh->nh_flags = old->nh_flags;
	old->protocol = old_protocol;
	old->nh_flags = old_nh_flags;
	{
		struct nexthop_group_entry *told;

		// Only groups before the one that refused are told again, with newi as the content now
		// given up. A resilient group that refused has already taken back its own buckets.
		list_for_each_entry(told, &old->grp_list, nh_list) {
			if (told == nhge)
				break;
			nexthop_notify_group_of_member(net, told, newi, nullptr);
		}
	}
	// Undoes the event sent for newnh at the start, as old has its former content again.
	nexthop_call_notifiers(net, NEXTHOP_EV_REPLACE, old, nullptr);
	return err;
}

static int replace_nexthop_grp_res(struct net_namespace *net, struct nexthop *old, struct nexthop *newnh,
				   const struct nexthop_config *cfg, struct netlink_ext_ack *extack)
{
	struct nexthop_group *oldg = old->nh_grp, *newg = newnh->nh_grp;
	struct nexthop_res_table *old_t = oldg->res_table, *new_t = newg->res_table;
	int err;

	// Buckets are carried over one by one, so their number cannot change in a replacement. A
	// request that leaves the number out is accepted.
	if (cfg->nh_grp_res_has_num_buckets && cfg->nh_grp_res_num_buckets != old_t->num_nh_buckets) {
		nl_set_err_msg(extack, "Can not change number of buckets of a resilient nexthop group.");
		return -EINVAL;
	}
	// The last point at which a replacement can be refused, so it comes before the first change to
	// the table in use.
	err = nexthop_notify_res_table_pre_replace(net, old->id, newg, extack);
	if (err)
		return err;
	// The table in use stays, so a timer the request leaves out keeps its present value and does
	// not fall back to the default. The timers are set first because the pass in
	// nexthop_res_carry_buckets uses them.
	if (cfg->nh_grp_res_has_idle_timer)
		old_t->idle_timer = (u32)cfg->nh_grp_res_idle_timer;
	if (cfg->nh_grp_res_has_unbalanced_timer)
		old_t->unbalanced_timer = (u32)cfg->nh_grp_res_unbalanced_timer;
	nexthop_res_carry_buckets(old_t, newg);
	// The surviving object keeps its table; the one built for the request goes with the old list.
	rcu_assign_pointer(newg->res_table, old_t);
	rcu_assign_pointer(newg->spare->res_table, old_t);
	rcu_assign_pointer(oldg->res_table, new_t);
	rcu_assign_pointer(oldg->spare->res_table, new_t);
	return 0;
}

static int replace_nexthop_grp(struct net_namespace *net, struct nexthop *old, struct nexthop *newnh,
			       const struct nexthop_config *cfg, struct netlink_ext_ack *extack)
{
	struct nexthop_group *oldg, *newg;
	int err;

	if (!newnh->is_group) {
		nl_set_err_msg(extack, "Can not replace a nexthop group with a nexthop.");
		return -EINVAL;
	}
	oldg = old->nh_grp;
	newg = newnh->nh_grp;
	if (oldg->hash_threshold != newg->hash_threshold || oldg->resilient != newg->resilient) {
		nl_set_err_msg(extack, "Can not replace a nexthop group with one of a different type.");
		return -EINVAL;
	}
	if (newg->hash_threshold) {
		err = nexthop_call_notifiers(net, NEXTHOP_EV_REPLACE, newnh, extack);
		if (err)
			return err;
	} else {
		err = replace_nexthop_grp_res(net, old, newnh, cfg, extack);
		if (err)
			return err;
	}
	// The entries were built for newnh but will live in old, and removing a member finds its group
	// through nh_parent.
	for (int i = 0; i < newg->num_nh; i++)
		newg->nh_entries[i].nh_parent = old;
	rcu_assign_pointer(old->nh_grp, newg);
	// The superseded list is reused only after readers have let go of it.
	synchronize_rcu();
	for (int i = 0; i < oldg->num_nh; i++)
		oldg->nh_entries[i].nh_parent = newnh;
	rcu_assign_pointer(newnh->nh_grp, oldg);
	return 0;
}

// An error leaves old with its former content, and newnh still belongs to the caller. On success
// newnh is gone.
static int replace_nexthop(struct net_namespace *net, struct nexthop *old, struct nexthop *newnh,
			   const struct nexthop_config *cfg, struct netlink_ext_ack *extack)
{
	int err;

	err = fib_check_nh_list(old, newnh, extack);
	if (err)
		return err;

	if (old->is_group)
		err = replace_nexthop_grp(net, old, newnh, cfg, extack);
	else
		err = replace_nexthop_single(net, old, newnh, extack);
	if (err)
		return err;
	// Routes reach the object directly or through a group, so the cached routes of both are
	// dropped.
	nexthop_flush_cached_routes(net, old);
	{
		struct nexthop_group_entry *nhge;

		list_for_each_entry(nhge, &old->grp_list, nh_list)
			nexthop_flush_cached_routes(net, nhge->nh_parent);
	}
	// newnh now holds the superseded content: let it go.
	nexthop_release_unlinked(newnh);
	return 0;
}

// ---- Insertion ----

static int insert_nexthop(struct net_namespace *net, struct nexthop *new_nh, struct nexthop_config *cfg,
			  struct netlink_ext_ack *extack)
{
	// Returns 0 when new_nh itself was linked, 1 when the existing object took its content and
	// new_nh was released, or an error, after which the caller still has to release new_nh.
	struct nexthop *old = nexthop_find_by_id(net, new_nh->id);
	bool replace = cfg->nlflags & NLM_F_REPLACE;
	bool create = cfg->nlflags & NLM_F_CREATE;
	int err;

	if (old) {
		if (!replace)
			return -EEXIST;
		err = replace_nexthop(net, old, new_nh, cfg, extack);
		if (!err) {
			nh_seq_bump(net);
			nexthop_notify(RTM_NEWNEXTHOP, old, &cfg->nlinfo);
			nexthop_notify_routes_changed(net, old);
			return 1;
		}
		return err;
	}
	if (replace && !create) {
		nl_set_err_msg(extack, "Replace specified without create and no entry exists");
		return -ENOENT;
	}
	if (new_nh->is_group && new_nh->nh_grp->resilient) {
		struct nexthop_group *grp = new_nh->nh_grp;
		struct nexthop_res_table *t = grp->res_table;

		// A replacement may leave the number out because the old table is kept. A new group has no
		// such table to fall back on.
		if (!cfg->nh_grp_res_has_num_buckets) {
			nl_set_err_msg(extack, "Number of buckets not specified for nexthop group insertion");
			return -EINVAL;
		}
		// All buckets start without an owner, so one pass gives each member its share and leaves
		// no work to queue. Nobody is told of single buckets, as the event below describes the
		// whole table.
		nexthop_res_assign_wants(t, grp);
		nexthop_res_upkeep(t, false, false);
	}
	err = nexthop_register(net, new_nh);
	if (err)
		return err;
	// The object is in the tree before listeners hear of it, so they can set its flags by id from
	// the callback. If one refuses, it is taken out again.
	err = nexthop_call_notifiers(net, NEXTHOP_EV_REPLACE, new_nh, extack);
	if (err) {
		nexthop_unregister(new_nh);
		return err;
	}
	nh_seq_bump(net);
	return 0;
}

// ---- The new-nexthop request ----

static int nh_check_attr_group(struct net_namespace *net, struct nlattr *tb[], size_t tb_size, u16 nh_grp_type,
			       struct netlink_ext_ack *extack)
{
	unsigned int len = nla_len(tb[NH_ATTR_GROUP]);
	struct nexthop_grp_rec *nhg;
	unsigned int i, j;
	u8 nhg_fdb = 0;

	// The mask gives the remainder only while the record size is a power of two.
	if (!len || len & (sizeof(struct nexthop_grp_rec) - 1)) {
		nl_set_err_msg(extack, "Invalid length for nexthop group attribute");
		return -EINVAL;
	}
	len /= sizeof(*nhg);
	nhg = (struct nexthop_grp_rec *)nla_data(tb[NH_ATTR_GROUP]);
	for (i = 0; i < len; ++i) {
		if (nhg[i].resvd1 || nhg[i].resvd2) {
			nl_set_err_msg(extack, "Reserved fields in nexthop_grp must be 0");
			return -EINVAL;
		}
		// One is added when the group is built, and 255 would wrap to 0 in the byte.
		if (nhg[i].weight > 254) {
			nl_set_err_msg(extack, "Invalid value for weight");
			return -EINVAL;
		}
		// Code such as nh_res_find_by_id and nexthop_group_drop_member counts on one entry per
		// member, so a repeated id is refused.
		for (j = i + 1; j < len; ++j) {
			if (nhg[i].id == nhg[j].id) {
				nl_set_err_msg(extack, "Nexthop id can not be used twice in a group");
				return -EINVAL;
			}
		}
	}
	if (tb[NH_ATTR_FDB])
		nhg_fdb = 1;
	{
		struct nexthop_info *first = nullptr;

		for (i = 0; i < len; ++i) {
			struct nexthop *nh = nexthop_find_by_id(net, nhg[i].id);
			struct nexthop_info *nhi;

			if (!nh) {
				nl_set_err_msg(extack, "Invalid nexthop id");
				return -EINVAL;
			}
			// Members are single nexthops only, so nh_info can be read for each of them without a
			// further test.
			if (nh->is_group) {
				if (nh->nh_grp->hash_threshold)
					nl_set_err_msg(extack, "Hash-threshold group can not be a nexthop within a group");
				else
					nl_set_err_msg(extack, "Resilient group can not be a nexthop within a group");
				return -EINVAL;
			}
			nhi = nh->nh_info;
			if (nhi->reject_nh && len > 1) {
				nl_set_err_msg(extack, "Blackhole nexthop can not be used in a group with more than 1 path");
				return -EINVAL;
			}
			if (nhg_fdb) {
				if (!nhi->fdb_nh) {
					nl_set_err_msg(extack, "FDB nexthop group can only have fdb nexthops");
					return -EINVAL;
				}
				if (!first)
					first = nhi;
				else if (first->family != nhi->family) {
					nl_set_err_msg(extack, "FDB nexthop group cannot have mixed family nexthops");
					return -EINVAL;
				}
			} else if (nhi->fdb_nh) {
				nl_set_err_msg(extack, "Non FDB nexthop group cannot have fdb nexthops");
				return -EINVAL;
			}
		}
	}
	for (i = NH_ATTR_GROUP_TYPE + 1; i < tb_size; ++i) {
		if (!tb[i])
			continue;
		if (i == NH_ATTR_FDB)
			continue;
		if (i == NH_ATTR_RES_PARAMS && nh_grp_type == NH_GROUP_KIND_RESILIENT)
			continue;
		nl_set_err_msg(extack, "No other attributes can be set in nexthop groups");
		return -EINVAL;
	}
	return 0;
}

// Takes clock ticks from user space and gives jiffies. When the value is refused, *out keeps what
// it had.
static int nh_check_timer(u32 ticks, unsigned long *out, struct netlink_ext_ack *extack)
{
	unsigned long j = clock_t_to_jiffies(ticks);

	if (j >= MAX_JIFFY_OFFSET) {
		nl_set_err_msg(extack, "Timer value too large");
		return -EINVAL;
	}
	*out = j;
	return 0;
}

// The timers get their defaults first and are then overwritten from the nest. The number of
// buckets has no default: it stays 0 with its flag unset, which insert_nexthop refuses for a new
// group.
static int nh_read_res_params(struct nlattr *res, struct nexthop_config *cfg, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NH_RES_ATTR_UNBALANCED_TIMER + 1];
	int err;

	cfg->nh_grp_res_idle_timer = NEXTHOP_RES_DEFAULT_IDLE_TIMER;
	cfg->nh_grp_res_unbalanced_timer = NEXTHOP_RES_DEFAULT_UNBALANCED_TIMER;
	if (!res)
		return 0;
	if (!(res->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg(extack, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	err = __nla_parse(tb, NH_RES_ATTR_UNBALANCED_TIMER, (const struct nlattr *)nla_data(res), nla_len(res),
			  nh_res_policy.p, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	if (tb[NH_RES_ATTR_BUCKETS]) {
		u16 n = nla_get_u16(tb[NH_RES_ATTR_BUCKETS]);

		// A hash is taken modulo this number.
		if (!n) {
			nl_set_err_msg(extack, "Number of buckets needs to be non-0");
			return -EINVAL;
		}
		cfg->nh_grp_res_num_buckets = n;
		cfg->nh_grp_res_has_num_buckets = true;
	}
	if (tb[NH_RES_ATTR_IDLE_TIMER]) {
		err = nh_check_timer(nla_get_u32(tb[NH_RES_ATTR_IDLE_TIMER]), &cfg->nh_grp_res_idle_timer, extack);
		if (err)
			return err;
		cfg->nh_grp_res_has_idle_timer = true;
	}
	if (tb[NH_RES_ATTR_UNBALANCED_TIMER]) {
		err = nh_check_timer(nla_get_u32(tb[NH_RES_ATTR_UNBALANCED_TIMER]),
				     &cfg->nh_grp_res_unbalanced_timer, extack);
		if (err)
			return err;
		cfg->nh_grp_res_has_unbalanced_timer = true;
	}
	return 0;
}

// Checks the message and copies it into cfg but builds nothing, so an error needs no cleaning up.
// Groups and blackholes jump to the last test, past the device, gateway and encapsulation parts.
static int nh_parse_new_request(struct net_namespace *net, struct sk_buff *skb, struct nlmsghdr *nlh,
				struct nexthop_config *cfg, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NH_ATTR_RES_PARAMS + 1];
	struct nexthop_hdr *nhm;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*nhm))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, NH_ATTR_RES_PARAMS, nlmsg_attrdata(nlh, sizeof(*nhm)), nlmsg_attrlen(nlh, sizeof(*nhm)),
			  nh_new_policy.p, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	nhm = (struct nexthop_hdr *)nlmsg_data(nlh);
	if (nhm->nh_scope || nhm->nh_resvd) {
		nl_set_err_msg(extack, "Invalid values in ancillary header");
		return -EINVAL;
	}
	// On-link is the one flag a request may set; offload and trap are set through
	// nexthop_set_hw_flags.
	if (nhm->nh_flags & ~RTNH_F_ONLINK) {
		nl_set_err_msg(extack, "Invalid nexthop flags in ancillary header");
		return -EINVAL;
	}
	switch (nhm->nh_family) {
	case AF_INET:
	case AF_INET6:
		break;
	case AF_UNSPEC:
		// A group has no family of its own, so AF_UNSPEC is right for it and refused for anything
		// else.
		if (tb[NH_ATTR_GROUP])
			break;
		fallthrough;
	default:
		nl_set_err_msg(extack, "Invalid address family");
		return -EINVAL;
	}

	memset(cfg, 0, sizeof(*cfg));
	cfg->nlflags = nlh->nlmsg_flags;
	cfg->nlinfo.portid = NL_CB(skb).portid;
	cfg->nlinfo.nlh = nlh;
	cfg->nlinfo.nl_net = net;
	cfg->nh_family = nhm->nh_family;
	cfg->nh_protocol = nhm->nh_protocol;
	cfg->nh_flags = nhm->nh_flags;
	if (tb[NH_ATTR_ID])
		cfg->nh_id = nla_get_u32(tb[NH_ATTR_ID]);

	if (tb[NH_ATTR_FDB]) {
		if (tb[NH_ATTR_OIF] || tb[NH_ATTR_BLACKHOLE] || tb[NH_ATTR_ENCAP] || tb[NH_ATTR_ENCAP_TYPE]) {
			nl_set_err_msg(extack, "Fdb attribute can not be used with encap, oif or blackhole");
			return -EINVAL;
		}
		if (nhm->nh_flags) {
			nl_set_err_msg(extack, "Unsupported nexthop flags in ancillary header");
			return -EINVAL;
		}
		cfg->nh_fdb = 1;
	}

	if (tb[NH_ATTR_GROUP]) {
		if (nhm->nh_family != AF_UNSPEC) {
			nl_set_err_msg(extack, "Invalid family for group");
			return -EINVAL;
		}
		cfg->nh_grp = tb[NH_ATTR_GROUP];
		cfg->nh_grp_type = NH_GROUP_KIND_HASH_THRESHOLD;
		if (tb[NH_ATTR_GROUP_TYPE])
			cfg->nh_grp_type = nla_get_u16(tb[NH_ATTR_GROUP_TYPE]);
		if (cfg->nh_grp_type > NH_GROUP_KIND_RESILIENT) {
			nl_set_err_msg(extack, "Invalid group type");
			return -EINVAL;
		}
		err = nh_check_attr_group(net, tb, sizeof(tb) / sizeof(tb[0]), cfg->nh_grp_type, extack);
		if (err)
			return err;
		if (cfg->nh_grp_type == NH_GROUP_KIND_RESILIENT) {
			err = nh_read_res_params(tb[NH_ATTR_RES_PARAMS], cfg, extack);
			if (err)
				return err;
		}
		goto id;
	}

	if (!cfg->nh_fdb) {
		if (tb[NH_ATTR_BLACKHOLE]) {
			if (tb[NH_ATTR_GATEWAY] || tb[NH_ATTR_OIF] || tb[NH_ATTR_ENCAP] || tb[NH_ATTR_ENCAP_TYPE] ||
			    tb[NH_ATTR_FDB]) {
				nl_set_err_msg(extack, "Blackhole attribute can not be used with gateway, oif, encap or fdb");
				return -EINVAL;
			}
			cfg->nh_blackhole = 1;
			goto id;
		}
		if (!tb[NH_ATTR_OIF]) {
			nl_set_err_msg(extack, "Device attribute required for non-blackhole and non-fdb nexthops");
			return -EINVAL;
		}
		cfg->nh_ifindex = (int)nla_get_u32(tb[NH_ATTR_OIF]);
		// Index 0 is not looked up: dev stays null from the memset and is refused just below.
		if (cfg->nh_ifindex)
			cfg->dev = __dev_get_by_index(net, cfg->nh_ifindex);
		if (!cfg->dev) {
			nl_set_err_msg(extack, "Invalid device index");
			return -EINVAL;
		}
		// Asked for at creation because nexthop_device_event removes the nexthops of a device that
		// goes down.
		if (!(cfg->dev->flags & IFFLAG_UP)) {
			nl_set_err_msg(extack, "Nexthop device is not up");
			return -ENETDOWN;
		}
		if (!netif_carrier_ok(cfg->dev)) {
			nl_set_err_msg(extack, "Carrier for nexthop device is down");
			return -ENETDOWN;
		}
		if (!tb[NH_ATTR_GATEWAY] && (cfg->nh_flags & RTNH_F_ONLINK)) {
			nl_set_err_msg(extack, "ONLINK flag can not be set for nexthop without a gateway");
			return -EINVAL;
		}
	}

	if (tb[NH_ATTR_GATEWAY]) {
		struct nlattr *gwa = tb[NH_ATTR_GATEWAY];

		switch (cfg->nh_family) {
		case AF_INET:
			if (nla_len(gwa) != 4) {
				nl_set_err_msg(extack, "Invalid gateway");
				return -EINVAL;
			}
			cfg->gw.ipv4 = nla_get_in_addr(gwa);
			break;
		case AF_INET6:
			if (nla_len(gwa) != 16) {
				nl_set_err_msg(extack, "Invalid gateway");
				return -EINVAL;
			}
			memcpy(&cfg->gw.ipv6, nla_data(gwa), 16);
			break;
		default:
			nl_set_err_msg(extack, "Unknown address family for gateway");
			return -EINVAL;
		}
	}
	if (tb[NH_ATTR_ENCAP]) {
		if (!tb[NH_ATTR_ENCAP_TYPE]) {
			nl_set_err_msg(extack, "LWT encapsulation type is missing");
			return -EINVAL;
		}
		cfg->nh_encap = tb[NH_ATTR_ENCAP];
		cfg->nh_encap_type = nla_get_u16(tb[NH_ATTR_ENCAP_TYPE]);
		err = lwtunnel_valid_encap_type(cfg->nh_encap_type, extack);
		if (err < 0)
			return err;
	} else if (tb[NH_ATTR_ENCAP_TYPE]) {
		nl_set_err_msg(extack, "LWT encapsulation attribute is missing");
		return -EINVAL;
	}

id:
	// Without an id nothing says which object to replace, and nexthop_add would hand out a fresh
	// one.
	if ((cfg->nlflags & NLM_F_REPLACE) && !cfg->nh_id) {
		nl_set_err_msg(extack, "Replace requires nexthop id");
		return -EINVAL;
	}
	return 0;
}

// The next free id after the last one given; 0 when the counter wrapped to 0 or came round.
static u32 nh_find_unused_id(struct net_namespace *net)
{
	u32 id_start = net->nexthop.last_id;

	while (1) {
		// With last_id 5, id 6 in use and 7 free, 7 is returned. When the counter wraps, this call
		// gives 0 and the next one starts at 1.
		net->nexthop.last_id++;
		if (net->nexthop.last_id == id_start || net->nexthop.last_id == 0)
			return 0;
		if (!nexthop_find_by_id(net, net->nexthop.last_id))
			return net->nexthop.last_id;
	}
}

static int nexthop_add(struct net_namespace *net, struct nexthop_config *cfg, struct netlink_ext_ack *extack)
{
	struct nexthop *nh;
	int err;

	// The id is settled before building, because a resilient table stores it.
	if (!cfg->nh_id) {
		cfg->nh_id = nh_find_unused_id(net);
		if (!cfg->nh_id) {
			nl_set_err_msg(extack, "No unused id");
			return -EINVAL;
		}
	}
	if (cfg->nh_grp)
		nh = nexthop_create_group(net, cfg);
	else
		nh = nexthop_create_single(net, cfg, extack);
	if (IS_ERR(nh))
		return (int)PTR_ERR(nh);
	nh->id = cfg->nh_id;
	nh->protocol = cfg->nh_protocol;
	nh->net = net;

	// 1: the object with that id took the new content and was announced.
	err = insert_nexthop(net, nh, cfg, extack);
	if (err < 0) {
		nexthop_release_unlinked(nh);
		return err;
	}
	if (err == 0)
		nexthop_notify(RTM_NEWNEXTHOP, nh, &cfg->nlinfo);
	return 0;
}

int nexthop_new_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nexthop_config cfg;
	int err;

	err = nh_parse_new_request(net, skb, nlh, &cfg, extack);
	if (err)
		return err;
	return nexthop_add(net, &cfg, extack);
}

// ---- Get, delete, dump ----

static int nh_valid_get_del_tb(struct nlmsghdr *nlh, struct nlattr **tb, u32 *id, struct netlink_ext_ack *extack)
{
	struct nexthop_hdr *nhm = (struct nexthop_hdr *)nlmsg_data(nlh);

	if (nhm->nh_protocol || nhm->nh_resvd || nhm->nh_scope || nhm->nh_flags) {
		nl_set_err_msg(extack, "Invalid values in header");
		return -EINVAL;
	}
	if (!tb[NH_ATTR_ID]) {
		nl_set_err_msg(extack, "Nexthop id is missing");
		return -EINVAL;
	}
	*id = nla_get_u32(tb[NH_ATTR_ID]);
	// 0 is not a usable id: in a new request it asks for a fresh one.
	if (!*id) {
		nl_set_err_msg(extack, "Invalid nexthop id");
		return -EINVAL;
	}
	return 0;
}

static int nexthop_check_get_request(struct nlmsghdr *nlh, u32 *id, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NH_ATTR_ID + 1];
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct nexthop_hdr))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, NH_ATTR_ID, nlmsg_attrdata(nlh, sizeof(struct nexthop_hdr)),
			  nlmsg_attrlen(nlh, sizeof(struct nexthop_hdr)), nh_get_policy.p, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	return nh_valid_get_del_tb(nlh, tb, id, extack);
}

int nexthop_delete_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nl_info nlinfo = {};
	struct nexthop *nh;
	u32 id;
	int err;

	err = nexthop_check_get_request(nlh, &id, extack);
	if (err)
		return err;
	nh = nexthop_find_by_id(net, id);
	if (!nh)
		return -ENOENT;
	// Carries the requester's port and sequence number into the messages about this object and the
	// groups that lose it.
	nlinfo.nlh = nlh;
	nlinfo.nl_net = net;
	nlinfo.portid = NL_CB(skb).portid;
	remove_nexthop(net, nh, &nlinfo);
	return 0;
}

int nexthop_get_request(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct sk_buff *skb;
	struct nexthop *nh;
	u32 id;
	int err;

	err = nexthop_check_get_request(nlh, &id, extack);
	if (err)
		return err;
	nh = nexthop_find_by_id(net, id);
	if (!nh)
		return -ENOENT;
	// RTNL keeps the object unchanged between sizing and filling, so the size cannot fall short
	// because of a change in between.
	skb = nlmsg_new(nh_nlmsg_size(nh), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	err = nexthop_fill(skb, nh, RTM_NEWNEXTHOP, NL_CB(in_skb).portid, nlh->nlmsg_seq, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);
}

// What a dump leaves out. An index, family or id of 0 means no filter on it; res_bucket_nh_id
// matters to bucket dumps only.
struct nh_dump_filter {
	u32 res_bucket_nh_id;
	int dev_idx;
	int master_idx;
	bool group_filter;
	bool fdb_filter;
	u8 family;
};

// True when the object is to be left out. Device, master and family belong to single nexthops, so
// a filter on one of them excludes groups; together with group_filter nothing is left.
static bool nexthop_dump_skip(const struct nexthop *nh, const struct nh_dump_filter *filter)
{
	const struct nexthop_info *nhi;
	struct net_device *dev;

	if (filter->group_filter) {
		if (!nh->is_group)
			return true;
		return filter->dev_idx || filter->master_idx || filter->family;
	}
	if (!filter->dev_idx && !filter->master_idx && !filter->family)
		return false;
	if (nh->is_group)
		return true;
	nhi = nh->nh_info;
	if (filter->family && nhi->family != filter->family)
		return true;
	dev = nhi->fib_nhc.nhc_dev;
	if (filter->dev_idx && (!dev || dev->ifindex != filter->dev_idx))
		return true;
	if (filter->master_idx) {
		struct net_device *master;

		if (!dev)
			return true;
		master = netdev_master_upper_dev_get(dev);
		if (!master || master->ifindex != filter->master_idx)
			return true;
	}
	return false;
}

static int nh_valid_dump_nhm(const struct nlmsghdr *nlh, struct nh_dump_filter *filter,
			     struct netlink_ext_ack *extack)
{
	const struct nexthop_hdr *nhm = (const struct nexthop_hdr *)nlmsg_data(nlh);

	if (nhm->nh_protocol || nhm->nh_resvd || nhm->nh_scope || nhm->nh_flags) {
		nl_set_err_msg(extack, "Invalid values in header for nexthop dump request");
		return -EINVAL;
	}
	filter->family = nhm->nh_family;
	return 0;
}

// An index above 0x7fffffff turns negative in the cast and is refused. 0 passes and means no
// filter.
static int nh_valid_dump_filter_attrs(struct nlattr **tb, struct nh_dump_filter *filter,
				      struct netlink_ext_ack *extack)
{
	if (tb[NH_ATTR_OIF]) {
		int idx = (int)nla_get_u32(tb[NH_ATTR_OIF]);

		if (idx < 0) {
			nl_set_err_msg(extack, "Invalid device index");
			return -EINVAL;
		}
		filter->dev_idx = idx;
	}
	if (tb[NH_ATTR_MASTER]) {
		int idx = (int)nla_get_u32(tb[NH_ATTR_MASTER]);

		if (idx < 0) {
			nl_set_err_msg(extack, "Invalid master device index");
			return -EINVAL;
		}
		filter->master_idx = idx;
	}
	return 0;
}

static int nexthop_check_dump_request(const struct nlmsghdr *nlh, struct nh_dump_filter *filter,
				      struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NH_ATTR_FDB + 1];
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct nexthop_hdr))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, NH_ATTR_FDB, nlmsg_attrdata(nlh, sizeof(struct nexthop_hdr)),
			  nlmsg_attrlen(nlh, sizeof(struct nexthop_hdr)), nh_dump_policy.p, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	err = nh_valid_dump_nhm(nlh, filter, extack);
	if (err)
		return err;
	err = nh_valid_dump_filter_attrs(tb, filter, extack);
	if (err)
		return err;
	filter->group_filter = !!tb[NH_ATTR_GROUPS_ONLY];
	filter->fdb_filter = !!tb[NH_ATTR_FDB];
	return 0;
}

// Dump state: word 0 the id to go on from, word 1 the bucket index, word 2 set once the walk ended.
#define NH_DUMP_ID 0
#define NH_DUMP_BUCKET 1
#define NH_DUMP_DONE 2

// Called repeatedly until it adds nothing more. Objects go out in id order, and the id is stored
// before each fill, so after a full buffer the next call begins with the object that did not fit.
// The request is parsed anew in each call.
int nexthop_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nh_dump_filter filter = {};
	struct rb_node *node;
	int err;

	err = nexthop_check_dump_request(cb->request_hdr, &filter, cb->extack);
	if (err < 0)
		return err;
	if (cb->words[NH_DUMP_DONE])
		return 0;
	cb->seq = net->nexthop.seq;
	err = 0;
	for (node = rb_first(&net->nexthop.ids); node; node = rb_next(node)) {
		struct nexthop *nh = rb_entry(node, struct nexthop, rb_node);
		struct nlmsghdr *mark;

		// An id is stored and not a position, so removals between calls do not shift the walk:
		// with 7 stored and 7 deleted, it goes on with the next higher id.
		if (nh->id < (u32)cb->words[NH_DUMP_ID])
			continue;
		cb->words[NH_DUMP_ID] = (long)nh->id;
		if (nexthop_dump_skip(nh, &filter))
			continue;
		mark = (struct nlmsghdr *)skb_tail_pointer(skb);
		err = nexthop_fill(skb, nh, RTM_NEWNEXTHOP, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq,
				   NLM_F_MULTI_MSG);
		if (err < 0)
			break;
		nl_dump_mark_changed(cb, mark);
	}
	// With messages in the buffer this is a normal stop. The error is returned only when not even
	// one fitted.
	if (err < 0)
		return skb->len ? (int)skb->len : err;
	cb->words[NH_DUMP_DONE] = 1;
	return (int)skb->len;
}

// ---- Buckets: get and dump ----

static int nh_res_group_by_id(struct net_namespace *net, u32 id, struct nexthop **nhp,
			      struct netlink_ext_ack *extack)
{
	struct nexthop *nh = nexthop_find_by_id(net, id);

	if (!nh)
		return -ENOENT;
	if (!nh->is_group) {
		nl_set_err_msg(extack, "Not a nexthop group");
		return -EINVAL;
	}
	if (!nh->nh_grp->resilient) {
		nl_set_err_msg(extack, "Nexthop group not of type resilient");
		return -EINVAL;
	}
	*nhp = nh;
	return 0;
}

int nexthop_get_bucket(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct nlattr *tb[NH_ATTR_BUCKET + 1], *btb[NH_BUCKET_ATTR_INDEX + 1];
	struct nexthop_res_table *t;
	struct sk_buff *skb;
	struct nexthop *nh;
	u16 index;
	u32 id;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct nexthop_hdr))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, NH_ATTR_BUCKET, nlmsg_attrdata(nlh, sizeof(struct nexthop_hdr)),
			  nlmsg_attrlen(nlh, sizeof(struct nexthop_hdr)), nh_bucket_policy.p, NL_VALIDATE_STRICT,
			  extack);
	if (err < 0)
		return err;
	err = nh_valid_get_del_tb(nlh, tb, &id, extack);
	if (err)
		return err;
	if (!tb[NH_ATTR_BUCKET]) {
		nl_set_err_msg(extack, "Bucket information is missing");
		return -EINVAL;
	}
	if (!(tb[NH_ATTR_BUCKET]->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg(extack, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	err = __nla_parse(btb, NH_BUCKET_ATTR_INDEX, (const struct nlattr *)nla_data(tb[NH_ATTR_BUCKET]),
			  nla_len(tb[NH_ATTR_BUCKET]), nh_bucket_get_policy.p, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	if (!btb[NH_BUCKET_ATTR_INDEX]) {
		nl_set_err_msg(extack, "Bucket index is missing");
		return -EINVAL;
	}
	index = nla_get_u16(btb[NH_BUCKET_ATTR_INDEX]);
	err = nh_res_group_by_id(net, id, &nh, extack);
	if (err)
		return err;
	t = nh->nh_grp->res_table;
	// The limit is the group's own size, so the index can be tested only after the group was
	// found.
	if (index >= t->num_nh_buckets) {
		nl_set_err_msg(extack, "Bucket index out of bounds");
		return -ENOENT;
	}
	skb = nlmsg_new(nh_bucket_msg_size(), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	err = nexthop_fill_bucket(skb, nh, index, RTM_NEWNEXTHOPBUCKET, NL_CB(in_skb).portid, nlh->nlmsg_seq, 0,
				  extack);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);
}

// *id limits the dump to one group, and the id in the nest limits it to the buckets of one
// nexthop. Leaving either out means no limit, so an explicit 0 is refused.
static int nh_check_bucket_dump(const struct nlmsghdr *nlh, struct nh_dump_filter *filter, u32 *id,
				struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NH_ATTR_BUCKET + 1];
	int err;

	*id = 0;
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct nexthop_hdr)))
		return -EINVAL;
	err = __nla_parse(tb, NH_ATTR_BUCKET, nlmsg_attrdata(nlh, sizeof(struct nexthop_hdr)),
			  nlmsg_attrlen(nlh, sizeof(struct nexthop_hdr)), nh_bucket_policy.p, NL_VALIDATE_STRICT,
			  nullptr);
	if (err < 0)
		return err;
	if (tb[NH_ATTR_ID]) {
		*id = nla_get_u32(tb[NH_ATTR_ID]);
		if (!*id) {
			nl_set_err_msg(extack, "Invalid nexthop id");
			return -EINVAL;
		}
	}
	if (tb[NH_ATTR_BUCKET]) {
		struct nlattr *btb[NH_BUCKET_ATTR_NH_ID + 1];

		if (!(tb[NH_ATTR_BUCKET]->nla_type & NLA_F_NESTED)) {
			nl_set_err_msg(extack, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		err = __nla_parse(btb, NH_BUCKET_ATTR_NH_ID, (const struct nlattr *)nla_data(tb[NH_ATTR_BUCKET]),
				  nla_len(tb[NH_ATTR_BUCKET]), nh_bucket_dump_policy.p, NL_VALIDATE_STRICT, extack);
		if (err < 0)
			return err;
		if (btb[NH_BUCKET_ATTR_NH_ID]) {
			filter->res_bucket_nh_id = nla_get_u32(btb[NH_BUCKET_ATTR_NH_ID]);
			if (!filter->res_bucket_nh_id) {
				nl_set_err_msg(extack, "Invalid nexthop id");
				return -EINVAL;
			}
		}
	}
	err = nh_valid_dump_nhm(nlh, filter, extack);
	if (err)
		return err;
	return nh_valid_dump_filter_attrs(tb, filter, extack);
}

// One group's buckets from the stored index; a full buffer ends the call.
static int nh_dump_group_buckets(struct sk_buff *skb, struct netlink_callback *cb, struct nexthop *nh,
				 const struct nh_dump_filter *filter)
{
	struct nexthop_res_table *t = nh->nh_grp->res_table;
	u16 i;

	for (i = (u16)cb->words[NH_DUMP_BUCKET]; i < t->num_nh_buckets; i++) {
		struct nexthop_group_entry *nhge = t->nh_buckets[i].nh_entry;
		struct nlmsghdr *mark;
		int err;

		// Stored before the fill, so a bucket that did not fit is tried again in the next call.
		cb->words[NH_DUMP_BUCKET] = i;
		if (!t->nh_buckets[i].occupied || !nhge)
			continue;
		if (nexthop_dump_skip(nhge->nh, filter))
			continue;
		if (filter->res_bucket_nh_id && nhge->nh->id != filter->res_bucket_nh_id)
			continue;
		mark = (struct nlmsghdr *)skb_tail_pointer(skb);
		err = nexthop_fill_bucket(skb, nh, i, RTM_NEWNEXTHOPBUCKET, NL_CB(cb->request).portid,
					  cb->request_hdr->nlmsg_seq, NLM_F_MULTI_MSG, cb->extack);
		if (err < 0)
			return err;
		nl_dump_mark_changed(cb, mark);
	}
	cb->words[NH_DUMP_BUCKET] = 0;
	return 0;
}

int nexthop_dump_buckets(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nh_dump_filter filter = {};
	struct nexthop *nh;
	u32 id;
	int err;

	err = nh_check_bucket_dump(cb->request_hdr, &filter, &id, cb->extack);
	if (err < 0)
		return err;
	if (cb->words[NH_DUMP_DONE])
		return 0;
	cb->seq = net->nexthop.seq;
	if (id) {
		err = nh_res_group_by_id(net, id, &nh, cb->extack);
		if (err)
			return err;
		err = nh_dump_group_buckets(skb, cb, nh, &filter);
	} else {
		for (struct rb_node *node = rb_first(&net->nexthop.ids); node; node = rb_next(node)) {
			nh = rb_entry(node, struct nexthop, rb_node);
			if (nh->id < (u32)cb->words[NH_DUMP_ID])
				continue;
			// The stored bucket index belongs to the stored group. If that group vanished between
			// calls, the walk lands on a higher id and must begin at its bucket 0.
			if ((u32)cb->words[NH_DUMP_ID] != nh->id)
				cb->words[NH_DUMP_BUCKET] = 0;
			cb->words[NH_DUMP_ID] = (long)nh->id;
			if (!nh->is_group || !nh->nh_grp->resilient)
				continue;
			err = nh_dump_group_buckets(skb, cb, nh, &filter);
			if (err < 0)
				break;
		}
	}
	if (err < 0)
		return skb->len ? (int)skb->len : err;
	cb->words[NH_DUMP_DONE] = 1;
	return (int)skb->len;
}

// ---- The notifier chain ----

int register_nexthop_notifier(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	int err = 0;

	// Replay and registration share one RTNL section, so no change can fall between them. An
	// object that nb refuses ends the replay, and nb is not registered.
	rtnl_lock();
	for (struct rb_node *node = rb_first(&net->nexthop.ids); node; node = rb_next(node)) {
		struct nexthop *nh = rb_entry(node, struct nexthop, rb_node);

		err = nexthop_call_notifiers_to(net, NEXTHOP_EV_REPLACE, nh, extack, nb);
		if (err)
			break;
	}
	if (!err)
		err = blocking_notifier_chain_register(&net->nexthop.notifier_chain, nb);
	rtnl_unlock();
	return err;
}

// Once off the chain, nb hears a delete for each object so that it can let go of what it keeps for
// them. The objects themselves stay, and nb's answers are ignored.
int unregister_nexthop_notifier(struct net_namespace *net, struct notifier_block *nb)
{
	int err;

	rtnl_lock();
	err = blocking_notifier_chain_unregister(&net->nexthop.notifier_chain, nb);
	if (!err) {
		for (struct rb_node *node = rb_first(&net->nexthop.ids); node; node = rb_next(node))
			nexthop_call_notifiers_to(net, NEXTHOP_EV_DELETE, rb_entry(node, struct nexthop, rb_node),
						  nullptr, nb);
	}
	rtnl_unlock();
	return err;
}

// ---- Namespaces and start-up ----

static void flush_all_nexthops(struct net_namespace *net)
{
	struct rb_node *node;

	// The first node is fetched anew each time, because removing a nexthop can also remove groups
	// and a saved next node might be gone.
	while ((node = rb_first(&net->nexthop.ids)) != nullptr)
		remove_nexthop(net, rb_entry(node, struct nexthop, rb_node), nullptr);
}

static int nexthop_ns_init(struct net_namespace *net)
{
	net->nexthop.ids = RB_ROOT;
	net->nexthop.seq = 0;
	net->nexthop.last_id = 0;
	net->nexthop.dev_hash =
		(struct hlist_head *)kcalloc(NEXTHOP_DEVHASH_SIZE, sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->nexthop.dev_hash)
		return -ENOMEM;
	BLOCKING_INIT_NOTIFIER_HEAD(&net->nexthop.notifier_chain);
	return 0;
}

static void nexthop_ns_exit(struct list_head *net_list, struct list_head *dev_kill_list)
{
	struct net_namespace *net;

	(void)dev_kill_list;
	list_for_each_entry(net, net_list, exit_link) {
		flush_all_nexthops(net);
		// Removing objects unlinks them from these lists, so the lists are freed after the flush.
		// The null pointer then turns later device events away.
		kfree(net->nexthop.dev_hash);
		net->nexthop.dev_hash = nullptr;
	}
}

static struct pernet_operations nexthop_net_ops = {
	.ops_link = LIST_HEAD_INIT(nexthop_net_ops.ops_link),
	.init = nexthop_ns_init,
	.rtnl_exit_batch = nexthop_ns_exit,
};

// The namespaces are set up first, since device events and requests work on what nexthop_ns_init
// prepares.
int nexthop_subsys_start(void)
{
	int err = register_pernet_subsys(&nexthop_net_ops);

	if (err)
		return err;
	register_netdevice_notifier(&nexthop_dev_notifier);
	rtnl_register(AF_UNSPEC, RTM_NEWNEXTHOP, nexthop_new_request, nullptr, 0);
	rtnl_register(AF_UNSPEC, RTM_DELNEXTHOP, nexthop_delete_request, nullptr, 0);
	rtnl_register(AF_UNSPEC, RTM_GETNEXTHOP, nexthop_get_request, nexthop_dump, 0);
	rtnl_register(AF_INET, RTM_NEWNEXTHOP, nexthop_new_request, nullptr, 0);
	rtnl_register(AF_INET, RTM_GETNEXTHOP, nullptr, nexthop_dump, 0);
	rtnl_register(AF_INET6, RTM_NEWNEXTHOP, nexthop_new_request, nullptr, 0);
	rtnl_register(AF_INET6, RTM_GETNEXTHOP, nullptr, nexthop_dump, 0);
	rtnl_register(AF_UNSPEC, RTM_GETNEXTHOPBUCKET, nexthop_get_bucket, nexthop_dump_buckets, 0);
	return 0;
}
subsys_initcall(nexthop_subsys_start);
