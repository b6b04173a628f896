// Multicast routing tables as every address family keeps them: allocation,
// slot set-up, the cache lookups, the route fill and dumps of entries, the
// replay to FIB notifiers and the /proc iterators. Each family supplies its
// key parameters, its fill function and its table iterator.
#include <zelvo/mroute_base.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <net/netlink.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/netlink_numbers.h>
#include <uapi/rtnetlink.h>

// Builds a family's multicast routing table and answers what is asked of it: which entry a key
// selects, what a route message says of an entry, and what a notifier or a /proc reader sees next.
// Resolved entries are found by hash and also sit on cache_list, unresolved ones wait on
// unres_queue. Netlink dumps and /proc walks read cache_list under RCU and the queue under the
// caller's spinlock, so they change locks between the two. A dump that fills its message goes on
// from the table and entry index kept in the callback.
struct mr_table *mr_table_alloc(struct net_namespace *net, u32 id, const struct mr_table_keys *keys,
				void (*expire_func)(struct timer_list *t),
				void (*table_set)(struct mr_table *mrt, struct net_namespace *net))
{
	struct mr_table *mrt = (struct mr_table *)kzalloc(sizeof(*mrt), GFP_KERNEL);
	int err;

	if (!mrt)
		return (struct mr_table *)ERR_PTR(-ENOMEM);
	mrt->id = id;
	mrt->net = net;
	mrt->keys = *keys;
	err = rhltable_init(&mrt->cache_hash, mrt->keys.rht_params);
	if (err) {
		kfree(mrt);
		return (struct mr_table *)ERR_PTR(err);
	}
	INIT_LIST_HEAD(&mrt->cache_list);
	INIT_LIST_HEAD(&mrt->unres_queue);
	atomic_set(&mrt->unres_count, 0);
	timer_setup(&mrt->expiry_timer, expire_func, 0);
	mrt->reg_vif = -1;
	// The hook runs last, on a table whose hash, lists and timer are ready. It returns nothing, so
	// it cannot fail the allocation.
	table_set(mrt, net);
	return mrt;
}

void vif_device_init(struct vif_device *v, struct net_device *dev, unsigned long rate_limit, unsigned char threshold,
		     unsigned short flags, unsigned short link_mask)
{
	// The pointer is left null although dev is passed in: mr_dump, the route fill and the device
	// match skip a slot without a device, so they do not pick up one that is still being set up.
	RCU_INIT_POINTER(v->dev, nullptr);
	v->bytes_in = 0;
	v->bytes_out = 0;
	v->pkt_in = 0;
	v->pkt_out = 0;
	v->rate_limit = rate_limit;
	v->flags = flags;
	v->threshold = threshold;
	// Tunnel and register interfaces send through the link below them.
	v->link = (v->flags & link_mask) ? dev_get_iflink(dev) : dev->ifindex;
}

/* ---- Cache lookups ---- */

static struct mr_mfc *mr_entry_of(struct rhlist_head *p) { return container_of(p, struct mr_mfc, hash_link); }

static struct rhlist_head *mr_key_list(struct mr_table *mrt, const void *key)
{
	return rhltable_lookup(&mrt->cache_hash, key, *mrt->keys.rht_params);
}

// Several entries may share a key and differ in parent. The first whose parent matches is
// returned; -1 accepts any parent.
void *mr_mfc_find_parent(struct mr_table *mrt, const void *key, int parent)
{
	for (struct rhlist_head *p = mr_key_list(mrt, key); p; p = rcu_dereference(p->next)) {
		struct mr_mfc *c = mr_entry_of(p);

		if (parent == -1 || parent == c->parent)
			return c;
	}
	return nullptr;
}

// Looks among the wildcard entries under keys.any_key for one that forwards on vifi, shown by a
// ttl below MR_TTL_NEVER. vifi indexes ttls unchecked, so the caller passes a valid slot.
void *mr_mfc_find_any_parent(struct mr_table *mrt, int vifi)
{
	for (struct rhlist_head *p = mr_key_list(mrt, mrt->keys.any_key); p; p = rcu_dereference(p->next)) {
		struct mr_mfc *c = mr_entry_of(p);

		if (c->u.res.ttls[vifi] < MR_TTL_NEVER)
			return c;
	}
	return nullptr;
}

// An entry of the key wins if it forwards on vifi itself, or if a wildcard entry serving its
// parent also forwards on vifi; in that second case the key's own entry is returned, not the
// proxy. When no entry of the key fits, a wildcard entry for vifi is the last resort.
void *mr_mfc_find_any(struct mr_table *mrt, int vifi, const void *key)
{
	for (struct rhlist_head *p = mr_key_list(mrt, key); p; p = rcu_dereference(p->next)) {
		struct mr_mfc *c = mr_entry_of(p);
		struct mr_mfc *proxy;

		if (c->u.res.ttls[vifi] < MR_TTL_NEVER)
			return c;
		// The (*, *) entry of the entry's parent may forward on the interface for it.
		if (c->parent < MR_MAX_VIFS) {
			proxy = (struct mr_mfc *)mr_mfc_find_any_parent(mrt, c->parent);
			if (proxy && proxy->u.res.ttls[vifi] < MR_TTL_NEVER)
				return c;
		}
	}
	return mr_mfc_find_any_parent(mrt, vifi);
}

/* ---- Route messages ---- */

struct mr_route_stats {
	u64 packets;
	u64 bytes;
	u64 wrong_if;
};
static_assert(sizeof(struct mr_route_stats) == 24);

// Adds one entry's attributes to a message the caller has begun. Returns 1 when done, -ENOENT for
// an unresolved entry and -EMSGSIZE when skb is full; apart from the multipath nest, what was
// already written is left for the caller to drop.
int mr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, struct mr_mfc *c, struct rtmsg *rtm)
{
	struct mr_route_stats stats;
	struct nlattr *mp;
	unsigned long last_used;
	u64 since;

	// Leaving here also keeps such a parent from being used as an index into vifs.
	if (c->parent >= MR_MAX_VIFS) {
		rtm->rtm_flags |= RTNH_F_UNRESOLVED;
		return -ENOENT;
	}
	{
		struct net_device *in = rcu_dereference(mrt->vifs[c->parent].dev);

		if (in && nla_put_u32(skb, RTA_IIF, (u32)in->ifindex) < 0)
			return -EMSGSIZE;
	}
	if (c->flags & MR_ENTRY_OFFLOAD)
		rtm->rtm_flags |= RTNH_F_OFFLOAD;

	mp = nla_open_plain_nest(skb, RTA_MULTIPATH);
	if (!mp)
		return -EMSGSIZE;
	// Slots oif_lo to oif_hi - 1 are looked at and gaps skipped. With oif_lo 1, oif_hi 4 and slot
	// 2 at MR_TTL_NEVER, slots 1 and 3 are written if both have devices.
	for (int ct = c->u.res.oif_lo; ct < c->u.res.oif_hi; ct++) {
		struct net_device *dev = rcu_dereference(mrt->vifs[ct].dev);
		struct rtnexthop *nh;

		if (!dev || c->u.res.ttls[ct] >= MR_TTL_NEVER)
			continue;
		nh = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(*nh));
		if (!nh) {
			nla_drop_nest(skb, mp);
			return -EMSGSIZE;
		}
		nh->rtnh_flags = 0;
		nh->rtnh_hops = c->u.res.ttls[ct];
		nh->rtnh_ifindex = dev->ifindex;
		nh->rtnh_len = sizeof(*nh);
	}
	nla_close_nest(skb, mp);

	// Read once, so that the test and the subtraction see the same stamp. A stamp that is not in
	// the past gives 0 instead of a huge unsigned difference.
	last_used = READ_ONCE(c->u.res.last_used);
	since = time_after(jiffies, last_used) ? jiffies - last_used : 0;
	stats.packets = c->u.res.packets;
	stats.bytes = c->u.res.bytes;
	stats.wrong_if = c->u.res.wrong_if_count;
	if (nla_put_64bit(skb, RTA_MFC_STATS, sizeof(stats), &stats, RTA_PAD) ||
	    nla_put_u64(skb, RTA_EXPIRES, jiffies_to_clock_t((unsigned long)since), RTA_PAD))
		return -EMSGSIZE;
	rtm->rtm_type = RTN_MULTICAST;
	return 1;
}

// Whether one of the entry's output interfaces is the device.
static bool mr_entry_has_oif_dev(const struct mr_table *mrt, const struct mr_mfc *c, const struct net_device *dev)
{
	for (int ct = c->u.res.oif_lo; ct < c->u.res.oif_hi; ct++) {
		const struct net_device *vif_dev = rcu_dereference(mrt->vifs[ct].dev);

		if (vif_dev && c->u.res.ttls[ct] < MR_TTL_NEVER && vif_dev == dev)
			return true;
	}
	return false;
}

static struct mr_dump_state *mr_dump_state_of(struct netlink_callback *cb)
{
	// The position must fit the callback's context area, which lasts from one call of a dump to
	// the next.
	static_assert(sizeof(struct mr_dump_state) <= sizeof(cb->ctx));
	return (struct mr_dump_state *)cb->ctx;
}

// Both lists share one running index e, and filtered entries count too, so the index stays in step
// with the lists. When fill fails, e is stored and the next call starts with that entry: an
// entry_idx of 5 passes over entries 0 to 4.
int mr_table_dump(struct mr_table *mrt, struct sk_buff *skb, struct netlink_callback *cb, mr_fill_func fill,
		  spinlock_t *lock, struct fib_dump_filter *filter)
{
	struct mr_dump_state *st = mr_dump_state_of(cb);
	u32 portid = NL_CB(cb->request).portid;
	unsigned int e = 0, s_e = st->entry_idx;
	int flags = NLM_F_MULTI_MSG;
	struct mr_mfc *mfc;
	int err = 0;

	if (filter->filter_set)
		flags |= NLM_F_DUMP_FILTERED;

	rcu_read_lock();
	list_for_each_entry_rcu(mfc, &mrt->cache_list, list) {
		if (e < s_e)
			goto next_entry;
		if (filter->dev && !mr_entry_has_oif_dev(mrt, mfc, filter->dev))
			goto next_entry;
		err = fill(mrt, skb, portid, cb->request_hdr->nlmsg_seq, mfc, RTM_NEWROUTE, flags);
		if (err < 0) {
			rcu_read_unlock();
			goto out;
		}
next_entry:
		e++;
	}
	rcu_read_unlock();

	spin_lock_bh(lock);
	list_for_each_entry(mfc, &mrt->unres_queue, list) {
		// Unresolved entries have no output interface to match a device filter.
		if (e < s_e || filter->dev)
			goto next_unres;
		err = fill(mrt, skb, portid, cb->request_hdr->nlmsg_seq, mfc, RTM_NEWROUTE, flags);
		if (err < 0) {
			spin_unlock_bh(lock);
			goto out;
		}
next_unres:
		e++;
	}
	spin_unlock_bh(lock);
	err = 0;
out:
	st->entry_idx = e;
	return err;
}

int mr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb, mr_iter_func iter, mr_fill_func fill,
		     spinlock_t *lock, struct fib_dump_filter *filter)
{
	struct mr_dump_state *st = mr_dump_state_of(cb);
	struct net_namespace *net = sock_net(skb->sk);
	unsigned int t = 0, s_t = st->table_idx;
	struct mr_table *mrt;

	// Multicast routes have no protocol, no flags and are all of type multicast.
	if (filter->filter_set &&
	    (filter->protocol || filter->flags || (filter->rt_type && filter->rt_type != RTN_MULTICAST)))
		return skb->len;

	for (mrt = iter(net, nullptr); mrt; mrt = iter(net, mrt)) {
		if (t < s_t)
			goto next_table;
		if (mr_table_dump(mrt, skb, cb, fill, lock, filter) < 0)
			break;
		// The stored index belongs to the table just finished; kept, it would skip entries of the
		// next one.
		st->entry_idx = 0;
next_table:
		t++;
	}
	st->table_idx = t;
	return (int)skb->len;
}

/* ---- FIB-notifier replay ---- */

static int mr_replay_vif(struct notifier_block *nb, int family, enum fib_event_type type,
				struct vif_device *vif, struct net_device *dev, unsigned short vif_index, u32 tb_id,
				struct netlink_ext_ack *extack)
{
	struct mr_vif_event_info info = {};

	info.info.family = family;
	info.info.extack = extack;
	info.dev = dev;
	info.vif_index = vif_index;
	info.vif_flags = vif->flags;
	info.tb_id = tb_id;
	return call_fib_notifier(nb, type, &info.info);
}

static int mr_replay_entry(struct notifier_block *nb, int family, enum fib_event_type type, struct mr_mfc *c,
				u32 tb_id, struct netlink_ext_ack *extack)
{
	struct mr_entry_event_info info = {};

	info.info.family = family;
	info.info.extack = extack;
	info.entry = c;
	info.tb_id = tb_id;
	return call_fib_notifier(nb, type, &info.info);
}

// Tells one notifier what already exists: the rules, then for each table its interfaces and
// resolved entries. The first error ends the replay and is returned. Entries on unres_queue are
// left out.
int mr_dump(struct net_namespace *net, struct notifier_block *nb, int family,
	    int (*rules_dump)(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack),
	    mr_iter_func iter, struct netlink_ext_ack *extack)
{
	struct mr_table *mrt;
	int err;

	err = rules_dump(net, nb, extack);
	if (err)
		return err;
	for (mrt = iter(net, nullptr); mrt; mrt = iter(net, mrt)) {
		struct mr_mfc *mfc;

		for (int vifi = 0; vifi < mrt->vif_count; vifi++) {
			struct vif_device *v = &mrt->vifs[vifi];
			struct net_device *dev = rcu_dereference_protected(v->dev, true);

			if (!dev)
				continue;
			err = mr_replay_vif(nb, family, FIB_EVENT_VIF_ADD, v, dev, (unsigned short)vifi, mrt->id,
						   extack);
			if (err)
				return err;
		}
		list_for_each_entry_rcu(mfc, &mrt->cache_list, list) {
			err = mr_replay_entry(nb, family, FIB_EVENT_ENTRY_ADD, mfc, mrt->id, extack);
			if (err)
				return err;
		}
	}
	return 0;
}

/* ---- /proc iterators ---- */

void *mr_vif_seq_idx(struct net_namespace *, struct mr_vif_seq_state *iter, loff_t pos)
{
	struct mr_table *mrt = iter->mrt;

	// pos counts used slots only: with slots 0 and 2 in use, pos 1 gives slot 2. mr_vif_seq_next
	// goes on from iter->ct.
	for (iter->ct = 0; iter->ct < mrt->vif_count; iter->ct++) {
		if (!mr_vif_used(&mrt->vifs[iter->ct]))
			continue;
		if (pos-- == 0)
			return &mrt->vifs[iter->ct];
	}
	return nullptr;
}

void *mr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct mr_vif_seq_state *iter = (struct mr_vif_seq_state *)seq->private_;
	struct mr_table *mrt = iter->mrt;

	++*pos;
	if (v == SEQ_START_TOKEN)
		return mr_vif_seq_idx(iter->p.net, iter, 0);
	while (++iter->ct < mrt->vif_count) {
		if (mr_vif_used(&mrt->vifs[iter->ct]))
			return &mrt->vifs[iter->ct];
	}
	return nullptr;
}

// Returns entry number pos across both lists and keeps the lock of the list it was found on.
// it->cache names that list, and mr_mfc_seq_next and mr_mfc_seq_stop rely on it to release the
// right lock; null means that none is held.
void *mr_mfc_seq_idx(struct net_namespace *, struct mr_entry_seq_state *it, loff_t pos)
{
	struct mr_table *mrt = it->mrt;
	struct mr_mfc *mfc;

	rcu_read_lock();
	it->cache = &mrt->cache_list;
	list_for_each_entry_rcu(mfc, &mrt->cache_list, list) {
		if (pos-- == 0)
			return mfc;
	}
	rcu_read_unlock();

	spin_lock_bh(it->lock);
	it->cache = &mrt->unres_queue;
	list_for_each_entry(mfc, &mrt->unres_queue, list) {
		if (pos-- == 0)
			return mfc;
	}
	spin_unlock_bh(it->lock);
	it->cache = nullptr;
	return nullptr;
}

void *mr_mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct mr_entry_seq_state *it = (struct mr_entry_seq_state *)seq->private_;
	struct mr_table *mrt = it->mrt;
	struct mr_mfc *c = (struct mr_mfc *)v;

	++*pos;
	if (v == SEQ_START_TOKEN)
		return mr_mfc_seq_idx(it->p.net, it, 0);
	// The lists are circular, so a next pointer equal to the head marks the last entry.
	if (c->list.next != it->cache)
		return list_entry(c->list.next, struct mr_mfc, list);
	if (it->cache == &mrt->unres_queue)
		goto end_of_list;

	// From the resolved entries on to the unresolved queue.
	rcu_read_unlock();
	spin_lock_bh(it->lock);
	it->cache = &mrt->unres_queue;
	if (!list_empty(it->cache))
		return list_first_entry(it->cache, struct mr_mfc, list);
end_of_list:
	spin_unlock_bh(it->lock);
	it->cache = nullptr;
	return nullptr;
}

// Releases the lock the walk still holds, if there is one. A walk that ran to its end has set
// it->cache to null, so nothing is released twice.
void mr_mfc_seq_stop(struct seq_file *seq, void *)
{
	struct mr_entry_seq_state *it = (struct mr_entry_seq_state *)seq->private_;
	struct mr_table *mrt = it->mrt;

	if (!mrt)
		return;
	if (it->cache == &mrt->unres_queue)
		spin_unlock_bh(it->lock);
	else if (it->cache == &mrt->cache_list)
		rcu_read_unlock();
	it->cache = nullptr;
}
