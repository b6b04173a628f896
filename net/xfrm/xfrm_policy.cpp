// The IPsec policy database of a namespace: exact per-direction hash
// tables for selectors with full-length prefixes, inexact bins for the
// rest (xfrm_policy_inexact.cpp), an index table, the list of all
// policies, lifetimes and table growth. Writers hold the namespace's
// policy lock; the flow lookup runs under RCU alone, so removal keeps
// forward links intact and memory is reused only after a grace period.
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <uapi/if.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/ipv6.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <net/ip6_route.h>
#include <net/route.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/jhash.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>

#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 10
#endif

// Taken before the policy lock, not inside it. xfrm_hash_resize holds it for a whole growth, so
// that two growths cannot overlap while the old size is read without the spinlock.
DEFINE_MUTEX(xfrm_policy_table_mutex);

// The IPv6 glue's hook that makes cached IPv6 routes be looked up again.
void (*xfrm6_route_flush_hook)(struct net_namespace *net);

static struct kmem_cache *xfrm_dst_cache;

/* ---- Exact buckets ---- */

static inline u32 xfrm_prefix_mask(unsigned int bits)
{
	// Shifting a 32-bit value by 32 is undefined in C++, so 0 bits is answered apart. 24 bits give
	// 0xffffff00, and anything from 32 up gives all ones.
	if (!bits)
		return 0;
	if (bits >= 32)
		return ~0u;
	return ~0u << (32 - bits);
}

static u32 xfrm_hash4(__be32 daddr, __be32 saddr, unsigned int dbits, unsigned int sbits)
{
	const u32 s = JHASH_START + 8;
	u32 a = (be32_to_cpu(daddr) & xfrm_prefix_mask(dbits)) + s;
	u32 b = (be32_to_cpu(saddr) & xfrm_prefix_mask(sbits)) + s;
	u32 c = s;

	jhash_final(a, b, c);
	return c;
}

// lookup3 over the whole words of the prefix, seeded with the masked next word.
static u32 xfrm_hash6_prefix(const union xfrm_address *addr, unsigned int bits)
{
	u32 words[4];
	// A /48 prefix has one whole word and 16 bits left: the first word is hashed, and the second,
	// masked with 0xffff0000, becomes the seed. A /128 hashes four words with seed 0.
	unsigned int n = bits / 32, rest = bits % 32, i;
	u32 initval = 0;

	if (n > 4)
		n = 4;
	for (i = 0; i < n; i++)
		words[i] = be32_to_cpu(addr->a6[i]);
	if (rest && n < 4)
		initval = be32_to_cpu(addr->a6[n]) & xfrm_prefix_mask(rest);
	return jhash2(words, n, initval);
}

// Policies are stored and flows looked up with the same prefix lengths, so a policy and a flow it
// covers land in one bucket. The upper half is folded in because hmask keeps only low bits. An
// unknown family goes to bucket 0.
static u32 xfrm_addr_hash(const union xfrm_address *daddr, const union xfrm_address *saddr, unsigned short family,
			  unsigned int dbits, unsigned int sbits, unsigned int hmask)
{
	u32 h;

	switch (family) {
	case AF_INET:
		h = xfrm_hash4(daddr->a4, saddr->a4, dbits, sbits);
		break;
	case AF_INET6:
		h = xfrm_hash6_prefix(daddr, dbits) ^ xfrm_hash6_prefix(saddr, sbits);
		break;
	default:
		h = 0;
		break;
	}
	return (h ^ (h >> 16)) & hmask;
}

static void xfrm_exact_bits(const struct xfrm_policy_exact_table *t, unsigned short family, u8 *dbits, u8 *sbits)
{
	switch (family) {
	case AF_INET:
		*dbits = t->dbits4;
		*sbits = t->sbits4;
		break;
	case AF_INET6:
		*dbits = t->dbits6;
		*sbits = t->sbits6;
		break;
	default:
		*dbits = 0;
		*sbits = 0;
		break;
	}
}

// Null means that a prefix is shorter than the table's threshold: matching flows would spread over
// several buckets, so the policy belongs in the inexact bins. With the initial 32-bit thresholds a
// /24 destination gives null, while two /32 addresses give a chain. The policy lock must be held.
struct hlist_head *xfrm_policy_hash_bysel(struct net_namespace *net, const struct xfrm_selector *sel,
					  unsigned short family, int dir)
{
	const struct xfrm_policy_exact_table *t = &net->xfrm.exact[dir];
	u8 dbits, sbits;

	xfrm_exact_bits(t, family, &dbits, &sbits);
	if (sel->prefixlen_d < dbits || sel->prefixlen_s < sbits)
		return nullptr;
	return t->table + xfrm_addr_hash(&sel->daddr, &sel->saddr, family, dbits, sbits, t->hmask);
}

// The same bucket for a flow, whose addresses are complete. It runs without the policy lock, so
// table and hmask may come from different sizes; xfrm_policy_lookup checks the sequence count
// before it follows the result.
static struct hlist_head *xfrm_policy_hash_direct(struct net_namespace *net, const union xfrm_address *daddr,
						  const union xfrm_address *saddr, unsigned short family, int dir)
{
	const struct xfrm_policy_exact_table *t = &net->xfrm.exact[dir];
	u8 dbits, sbits;

	xfrm_exact_bits(t, family, &dbits, &sbits);
	return t->table + xfrm_addr_hash(daddr, saddr, family, dbits, sbits, READ_ONCE(t->hmask));
}

static inline unsigned int xfrm_index_bucket(u32 index, unsigned int hmask) { return (index ^ (index >> 8)) & hmask; }

/* ---- Allocation and destruction ---- */

static void xfrm_policy_timer(struct timer_list *t);

// The caller owns the single reference. Zeroed memory means not dead and no index requested. Both
// timers are prepared but not armed, and whoever arms one must take another reference for it.
struct xfrm_policy *xfrm_policy_alloc(struct net_namespace *net, gfp_t gfp)
{
	auto *policy = (struct xfrm_policy *)kzalloc(sizeof(struct xfrm_policy), gfp);

	if (!policy)
		return nullptr;
	policy->net = net;
	INIT_LIST_HEAD(&policy->walk.all);
	INIT_HLIST_NODE(&policy->bydst);
	INIT_HLIST_NODE(&policy->byidx);
	INIT_HLIST_NODE(&policy->inexact_link);
	refcount_set(&policy->refcnt, 1);
	skb_queue_head_init(&policy->holdq.hold_queue);
	timer_setup(&policy->timer, xfrm_policy_timer, 0);
	timer_setup(&policy->holdq.hold_timer, xfrm_policy_queue_process, 0);
	return policy;
}
EXPORT_SYMBOL(xfrm_policy_alloc);

static void xfrm_policy_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct xfrm_policy, rcu));
}

void xfrm_policy_destroy(struct xfrm_policy *policy)
{
	// Reached when the last reference goes. xfrm_policy_kill sets dead; code that discards a
	// policy it never linked must set it too. A pending timer holds a reference, so one found here
	// means that the count is wrong. Freeing waits for a grace period because lookups walk the
	// chains without a lock.
	BUG_ON(!policy->walk.dead);
	BUG_ON(timer_pending(&policy->timer) || timer_pending(&policy->holdq.hold_timer));
	call_rcu(&policy->rcu, xfrm_policy_free_rcu);
}
EXPORT_SYMBOL(xfrm_policy_destroy);

/* ---- Chains ---- */

bool xfrm_policy_same(const struct xfrm_policy *a, const struct xfrm_policy *b)
{
	// The selector is compared bytewise, any padding included, so selectors should be built in
	// zeroed memory. Marks compare as stored, after xfrm_policy_insert has cleared the value bits
	// outside the mask.
	return a->type == b->type && a->if_id == b->if_id && a->mark.v == b->mark.v && a->mark.m == b->mark.m &&
	       !memcmp(&a->selector, &b->selector, sizeof(a->selector));
}

struct xfrm_policy *xfrm_policy_chain_insert(struct hlist_head *chain, struct xfrm_policy *policy, bool excl)
{
	struct xfrm_policy *pol, *delpol = nullptr;
	struct hlist_node *after = nullptr;

	// The chain is sorted by ascending priority number, and equal numbers keep insertion order:
	// into 10, 20, 20, 30 a new 20 goes behind the second 20. Even when its place is known, the
	// walk goes on until a policy with the same key turns up or the chain ends, since that one is
	// to be replaced.
	hlist_for_each_entry(pol, chain, bydst) {
		if (xfrm_policy_same(pol, policy)) {
			if (delpol) {
				WARN_ON_ONCE(1);
			} else {
				if (excl)
					return (struct xfrm_policy *)ERR_PTR(-EEXIST);
				// The old twin stays in the chain and is returned, for the caller to unlink once
				// the new one is visible; readers thus find at least one of the two. A larger new
				// number still needs its place further back.
				delpol = pol;
				if (policy->priority > pol->priority)
					continue;
				break;
			}
		}
		if (policy->priority >= pol->priority)
			after = &pol->bydst;
		else if (delpol)
			break;
	}
	// A packet-offload policy goes to the head whatever its priority.
	if (after && !xfrm_policy_is_packet_offload(policy))
		hlist_add_behind_rcu(&policy->bydst, after);
	else
		hlist_add_head_rcu(&policy->bydst, chain);
	return delpol;
}

/* ---- Linking ---- */

void xfrm_policy_link(struct xfrm_policy *pol, int dir)
{
	struct net_namespace *net = pol->net;

	list_add(&pol->walk.all, &net->xfrm.policy_all);
	net->xfrm.policy_count[dir]++;
	// The database's own reference, dropped as the last step of xfrm_policy_kill. dir runs past
	// XFRM_POLICY_MAX for socket policies, which have counters of their own.
	xfrm_pol_hold(pol);
}

struct xfrm_policy *xfrm_policy_unlink(struct xfrm_policy *pol, int dir)
{
	struct net_namespace *net = pol->net;

	// An empty all link marks a policy that another path has removed already. One caller gets the
	// pointer back, and that one has to call xfrm_policy_kill after releasing the lock.
	if (list_empty(&pol->walk.all))
		return nullptr;
	// A policy a failed rebuild left out of the chains is still indexed.
	if (!hlist_unhashed(&pol->bydst)) {
		hlist_del_init_rcu(&pol->bydst);
		hlist_del_init(&pol->inexact_link);
	}
	hlist_del_init(&pol->byidx);
	list_del_init(&pol->walk.all);
	net->xfrm.policy_count[dir]--;
	return pol;
}

void xfrm_policy_kill(struct xfrm_policy *policy)
{
	// dead is set first: a timer handler that starts now sees it and just drops its reference.
	// Raising genid makes bundles that recorded the old value stale.
	WRITE_ONCE(policy->walk.dead, 1);
	atomic_inc(&policy->genid);
	// A pending timer owns a reference, and timer_delete tells whether one was pending. A handler
	// already running keeps its reference and releases it itself.
	if (timer_delete(&policy->holdq.hold_timer))
		xfrm_pol_put(policy);
	skb_queue_purge(&policy->holdq.hold_queue);
	if (timer_delete(&policy->timer))
		xfrm_pol_put(policy);
	// The database's reference.
	xfrm_pol_put(policy);
}

void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *new_)
{
	struct xfrm_policy_queue *pq = &old->holdq;
	struct sk_buff_head list;

	if (skb_queue_empty(&pq->hold_queue))
		return;
	// Packets go through a private list, so the two queue locks are not held together and need no
	// order between them.
	__skb_queue_head_init(&list);
	spin_lock_bh(&pq->hold_queue.lock);
	skb_queue_splice_tail_init(&pq->hold_queue, &list);
	if (timer_delete(&pq->hold_timer))
		xfrm_pol_put(old);
	spin_unlock_bh(&pq->hold_queue.lock);

	pq = &new_->holdq;
	spin_lock_bh(&pq->hold_queue.lock);
	skb_queue_splice_tail_init(&list, &pq->hold_queue);
	pq->timeout = 10;
	// Due at once. mod_timer returns 0 if the timer was idle, and only then does the newly armed
	// timer need a reference.
	if (!mod_timer(&pq->hold_timer, jiffies))
		xfrm_pol_hold(new_);
	spin_unlock_bh(&pq->hold_queue.lock);
}

u32 xfrm_policy_gen_index(struct net_namespace *net, int dir, u32 index)
{
	for (;;) {
		struct xfrm_policy *p;
		struct hlist_head *list;
		u32 idx;
		bool found = false;

		// The low three bits carry the direction, so the generator moves in steps of 8: with
		// index_next 16 and dir 1 the result is 17 and the next start 24. A wanted index is tried
		// first and forgotten if it is taken.
		if (!index) {
			idx = (net->xfrm.index_next | (u32)dir);
			net->xfrm.index_next += 8;
		} else {
			idx = index;
			index = 0;
		}
		// Index 0 stands for none requested, so it is not given out; 8 has the same direction, 0.
		if (idx == 0)
			idx = 8;
		list = net->xfrm.index_table + xfrm_index_bucket(idx, net->xfrm.index_hmask);
		hlist_for_each_entry(p, list, byidx) {
			if (p->index == idx) {
				found = true;
				break;
			}
		}
		if (!found)
			return idx;
	}
}

static void xfrm_policy_route_flush(struct net_namespace *net, unsigned short family)
{
	// Cached routes were chosen under the old policies. Raising the generation makes IPv4 look
	// again, and IPv6 does so through its hook if one is set.
	if (family == AF_INET)
		atomic_inc(&net->ipv4.rt_genid);
	else if (xfrm6_route_flush_hook)
		xfrm6_route_flush_hook(net);
}

static bool xfrm_policy_wants_resize(struct net_namespace *net, int dir)
{
	unsigned int hmask = net->xfrm.exact[dir].hmask;

	// With hmask 7, the eighth policy of a direction asks for 16 buckets. Growth stops once the
	// table has reached XFRM_POLICY_HASH_MAX.
	return net->xfrm.policy_count[dir] > hmask && hmask + 1 < XFRM_POLICY_HASH_MAX;
}

int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl)
{
	struct net_namespace *net = policy->net;
	struct xfrm_policy *delpol;
	struct hlist_head *chain;

	// A value bit outside the mask could never match, because lookups compare the masked flow mark
	// with v.
	policy->mark.v &= policy->mark.m;
	spin_lock_bh(&net->xfrm.policy_lock);
	chain = xfrm_policy_hash_bysel(net, &policy->selector, policy->family, dir);
	if (chain)
		delpol = xfrm_policy_chain_insert(chain, policy, excl);
	else
		delpol = xfrm_policy_inexact_insert(policy, (u8)dir, excl);
	if (IS_ERR(delpol)) {
		spin_unlock_bh(&net->xfrm.policy_lock);
		return (int)PTR_ERR(delpol);
	}
	xfrm_policy_link(policy, dir);
	xfrm_policy_route_flush(net, policy->family);
	// The new policy is already visible in its chain, so the old one can go. Its waiting packets
	// move over, and it leaves the index table here, before the new one takes over its index
	// below; a replaced policy thus keeps its number.
	if (delpol) {
		xfrm_policy_requeue(delpol, policy);
		xfrm_policy_unlink(delpol, dir);
	}
	policy->index = delpol ? delpol->index : xfrm_policy_gen_index(net, dir, policy->index);
	hlist_add_head(&policy->byidx, net->xfrm.index_table + xfrm_index_bucket(policy->index, net->xfrm.index_hmask));
	policy->curlft.add_time = (u64)ktime_get_real_seconds();
	policy->curlft.use_time = 0;
	if (!mod_timer(&policy->timer, jiffies + HZ))
		xfrm_pol_hold(policy);
	spin_unlock_bh(&net->xfrm.policy_lock);

	// The kill purges a queue and may drop the last reference, so it waits until the lock is
	// released. A replacement leaves the count unchanged and needs no growth.
	if (delpol)
		xfrm_policy_kill(delpol);
	else if (xfrm_policy_wants_resize(net, dir))
		schedule_work(&net->xfrm.resize_work);
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_insert);

// The caller needs a reference of its own if it uses the policy afterwards, since the kill drops
// the database's. -ENOENT means that another path removed the policy first.
int xfrm_policy_delete(struct xfrm_policy *pol, int dir)
{
	struct net_namespace *net = pol->net;

	spin_lock_bh(&net->xfrm.policy_lock);
	pol = xfrm_policy_unlink(pol, dir);
	spin_unlock_bh(&net->xfrm.policy_lock);
	if (pol) {
		xfrm_policy_kill(pol);
		return 0;
	}
	return -ENOENT;
}
EXPORT_SYMBOL(xfrm_policy_delete);

/* ---- Finding by selector or index ---- */

static bool xfrm_policy_key_match(const struct xfrm_policy *pol, u8 type, u32 if_id, const struct xfrm_mark *mark)
{
	return pol->type == type && pol->if_id == if_id && pol->mark.v == mark->v && pol->mark.m == mark->m;
}

struct xfrm_policy *xfrm_policy_bysel_ctx(struct net_namespace *net, const struct xfrm_mark *mark, u32 if_id, u8 type,
					  int dir, const struct xfrm_selector *sel, const void *ctx, int delete_,
					  int *err)
{
	struct xfrm_policy_bin *bin = nullptr;
	struct xfrm_policy *pol, *ret = nullptr;
	struct hlist_head *chain;

	(void)ctx;
	*err = 0;
	spin_lock_bh(&net->xfrm.policy_lock);
	chain = xfrm_policy_hash_bysel(net, sel, sel->family, dir);
	if (chain) {
		hlist_for_each_entry(pol, chain, bydst) {
			if (xfrm_policy_key_match(pol, type, if_id, mark) &&
			    !memcmp(sel, &pol->selector, sizeof(*sel))) {
				ret = pol;
				break;
			}
		}
	} else {
		struct xfrm_policy_candidates cand;
		int i;

		bin = xfrm_policy_bin_lookup(net, type, sel->family, (u8)dir, if_id);
		if (!bin) {
			spin_unlock_bh(&net->xfrm.policy_lock);
			return nullptr;
		}
		if (!xfrm_policy_find_candidates(&cand, bin, &sel->saddr, &sel->daddr)) {
			spin_unlock_bh(&net->xfrm.policy_lock);
			return nullptr;
		}
		// Several candidate lists can cover the selector's addresses. The first match of each is
		// considered, and the one with the smallest pos wins.
		for (i = 0; i < XFRM_CAND_COUNT; i++) {
			if (!cand.lists[i])
				continue;
			hlist_for_each_entry(pol, cand.lists[i], bydst) {
				if (xfrm_policy_key_match(pol, type, if_id, mark) &&
				    !memcmp(sel, &pol->selector, sizeof(*sel))) {
					if (!ret || pol->pos < ret->pos)
						ret = pol;
					break;
				}
			}
		}
	}
	if (ret) {
		// This reference goes to the caller, in the delete case too: the kill drops only the
		// database's, so the returned policy stays readable until the caller puts it.
		xfrm_pol_hold(ret);
		if (delete_) {
			xfrm_policy_unlink(ret, dir);
			spin_unlock_bh(&net->xfrm.policy_lock);
			xfrm_policy_kill(ret);
			if (bin)
				xfrm_policy_bin_prune_locked(bin);
			return ret;
		}
	}
	spin_unlock_bh(&net->xfrm.policy_lock);
	if (bin && delete_)
		xfrm_policy_bin_prune_locked(bin);
	return ret;
}
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);

struct xfrm_policy *xfrm_policy_byid(struct net_namespace *net, const struct xfrm_mark *mark, u32 if_id, u8 type,
				     int dir, u32 id, int delete_, int *err)
{
	struct xfrm_policy *pol, *ret = nullptr;
	struct hlist_head *chain;

	*err = -ENOENT;
	// The direction is part of the index, so a mismatch cannot be found and fails with -ENOENT. A
	// fitting index that is simply absent returns null with *err 0.
	if (xfrm_policy_id2dir(id) != dir)
		return nullptr;
	*err = 0;
	spin_lock_bh(&net->xfrm.policy_lock);
	chain = net->xfrm.index_table + xfrm_index_bucket(id, net->xfrm.index_hmask);
	hlist_for_each_entry(pol, chain, byidx) {
		if (pol->type == type && pol->index == id && pol->if_id == if_id && pol->mark.v == mark->v &&
		    pol->mark.m == mark->m) {
			xfrm_pol_hold(pol);
			ret = pol;
			break;
		}
	}
	if (ret && delete_) {
		xfrm_policy_unlink(ret, dir);
		spin_unlock_bh(&net->xfrm.policy_lock);
		xfrm_policy_kill(ret);
		return ret;
	}
	spin_unlock_bh(&net->xfrm.policy_lock);
	return ret;
}
EXPORT_SYMBOL(xfrm_policy_byid);

/* ---- Flush and walk ---- */

static int xfrm_policy_flush_matching(struct net_namespace *net, u8 type, struct net_device *dev)
{
	// Given a device, this removes the policies offloaded to it, whatever their type; without one,
	// those of the type. The result is 0 if anything was removed, else -ESRCH.
	unsigned int removed = 0;
	struct xfrm_policy *pol;

	spin_lock_bh(&net->xfrm.policy_lock);
again:
	list_for_each_entry(pol, &net->xfrm.policy_all, walk.all) {
		int dir;

		// Parked walkers sit in the same list with dead set and are no policies. Socket policies,
		// skipped below, have a direction from XFRM_POLICY_MAX up and belong to their sockets.
		if (pol->walk.dead)
			continue;
		dir = xfrm_policy_id2dir(pol->index);
		if (dir >= XFRM_POLICY_MAX)
			continue;
		if (dev ? pol->offload.dev != dev : pol->type != type)
			continue;
		xfrm_policy_unlink(pol, dir);
		spin_unlock_bh(&net->xfrm.policy_lock);
		xfrm_policy_kill(pol);
		removed++;
		spin_lock_bh(&net->xfrm.policy_lock);
		// The lock was released for the kill, so the saved position may be gone. Each round takes
		// one policy off the list before it starts over.
		goto again;
	}
	if (removed)
		xfrm_policy_bins_flush(net);
	spin_unlock_bh(&net->xfrm.policy_lock);
	return removed ? 0 : -ESRCH;
}

int xfrm_policy_flush(struct net_namespace *net, u8 type, bool task_valid)
{
	(void)task_valid;
	return xfrm_policy_flush_matching(net, type, nullptr);
}
EXPORT_SYMBOL(xfrm_policy_flush);

int xfrm_dev_policy_flush(struct net_namespace *net, struct net_device *dev, bool task_valid)
{
	(void)task_valid;
	return xfrm_policy_flush_matching(net, 0, dev);
}
EXPORT_SYMBOL(xfrm_dev_policy_flush);

void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type)
{
	INIT_LIST_HEAD(&walk->walk.all);
	// The walker itself becomes a list entry when it pauses; dead keeps the loops over policy_all
	// from taking it for a policy.
	walk->walk.dead = 1;
	walk->type = type;
	walk->seq = 0;
}
EXPORT_SYMBOL(xfrm_policy_walk_init);

int xfrm_policy_walk(struct net_namespace *net, struct xfrm_policy_walk *walk,
		     int (*func)(struct xfrm_policy *, int, int, void *), void *data)
{
	struct xfrm_policy_walk_entry *x;
	struct list_head *start;
	int error = 0;

	if (walk->type >= XFRM_POLICY_TYPE_SUB + 1 && walk->type != XFRM_POLICY_TYPE_ANY)
		return -EINVAL;
	// A walker that is off the list but has counted policies is finished; one with seq 0 has not
	// begun.
	if (list_empty(&walk->walk.all) && walk->seq != 0)
		return 0;

	spin_lock_bh(&net->xfrm.policy_lock);
	start = list_empty(&walk->walk.all) ? &net->xfrm.policy_all : &walk->walk.all;
	for (struct list_head *pos = start->next; pos != &net->xfrm.policy_all; pos = pos->next) {
		struct xfrm_policy *pol;

		x = list_entry(pos, struct xfrm_policy_walk_entry, all);
		if (x->dead)
			continue;
		pol = container_of(x, struct xfrm_policy, walk);
		if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type)
			continue;
		// func runs under the policy lock, so it must not sleep or call functions that take that
		// lock. Its direction can be XFRM_POLICY_MAX or more, since socket policies are in the
		// list too.
		error = func(pol, xfrm_policy_id2dir(pol->index), (int)walk->seq, data);
		if (error) {
			// Park just before the refused policy: it comes again next time.
			list_move_tail(&walk->walk.all, &x->all);
			goto out;
		}
		walk->seq++;
	}
	if (walk->seq == 0) {
		error = -ENOENT;
		goto out;
	}
	list_del_init(&walk->walk.all);
out:
	spin_unlock_bh(&net->xfrm.policy_lock);
	return error;
}
EXPORT_SYMBOL(xfrm_policy_walk);

void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net_namespace *net)
{
	// Matters when a dump is given up halfway: the walker lives in the caller's memory and must
	// leave the list before that memory goes.
	if (list_empty(&walk->walk.all))
		return;
	spin_lock_bh(&net->xfrm.policy_lock);
	list_del(&walk->walk.all);
	spin_unlock_bh(&net->xfrm.policy_lock);
}
EXPORT_SYMBOL(xfrm_policy_walk_done);

void xfrm_spd_getinfo(struct net_namespace *net, struct xfrm_spd_info *info)
{
	for (int d = 0; d < XFRM_POLICY_MAX; d++) {
		info->main_count[d] = READ_ONCE(net->xfrm.policy_count[d]);
		info->sock_count[d] = READ_ONCE(net->xfrm.policy_count[XFRM_POLICY_MAX + d]);
	}
	info->index_mask = net->xfrm.index_hmask;
	info->hash_max = XFRM_POLICY_HASH_MAX;
}
EXPORT_SYMBOL(xfrm_spd_getinfo);

void xfrm_policy_hash_rebuild(struct net_namespace *net)
{
	schedule_work(&net->xfrm.thresholds.work);
}
EXPORT_SYMBOL(xfrm_policy_hash_rebuild);

/* ---- Lifetime timer ---- */

static unsigned long xfrm_seconds_to_jiffies(long secs)
{
	// Caps the delay, which also keeps the product from overflowing: with HZ at 1000, 2147483
	// seconds or more give 0x7ffffffe.
	if (secs >= (long)(0x7ffffffe / HZ))
		return 0x7ffffffe;
	return (unsigned long)secs * HZ;
}

static void xfrm_policy_timer(struct timer_list *t)
{
	struct xfrm_policy *xp = from_timer(xp, t, timer);
	time64_t now = ktime_get_real_seconds();
	time64_t next = TIME64_MAX;
	bool warn = false;
	int dir;

	if (READ_ONCE(xp->walk.dead))
		goto out;
	dir = xfrm_policy_id2dir(xp->index);
	{
		// Until the first use, use_time is 0 and the use limits count from the time of adding.
		s64 use_base = xp->curlft.use_time ? (s64)xp->curlft.use_time : (s64)xp->curlft.add_time;
		s64 add_base = (s64)xp->curlft.add_time;

		if (xp->lft.hard_add_expires_seconds) {
			s64 tmo = (s64)xp->lft.hard_add_expires_seconds + add_base - now;
			if (tmo <= 0)
				goto expired;
			if (tmo < next)
				next = tmo;
		}
		if (xp->lft.hard_use_expires_seconds) {
			s64 tmo = (s64)xp->lft.hard_use_expires_seconds + use_base - now;
			if (tmo <= 0)
				goto expired;
			if (tmo < next)
				next = tmo;
		}
		// A passed soft limit only warns, and the next look is at most 30 seconds away. Added at
		// 1000 with hard 3600 and soft 3000, a policy at 4000 has 600 left to the hard limit and 0
		// to the soft one, so a warning goes out and next becomes 30.
		if (xp->lft.soft_add_expires_seconds) {
			s64 tmo = (s64)xp->lft.soft_add_expires_seconds + add_base - now;
			if (tmo <= 0) {
				warn = true;
				tmo = 30;
			}
			if (tmo < next)
				next = tmo;
		}
		if (xp->lft.soft_use_expires_seconds) {
			s64 tmo = (s64)xp->lft.soft_use_expires_seconds + use_base - now;
			if (tmo <= 0) {
				warn = true;
				tmo = 30;
			}
			if (tmo < next)
				next = tmo;
		}
	}
	if (warn)
		km_policy_expired(xp, dir, 0, 0);
	// Without any limit next stays TIME64_MAX and the timer is not armed again. Arming takes a new
	// reference, as the one of this run is dropped below.
	if (next != TIME64_MAX && !mod_timer(&xp->timer, jiffies + xfrm_seconds_to_jiffies((long)next)))
		xfrm_pol_hold(xp);
out:
	xfrm_pol_put(xp);
	return;

expired:
	// Only the call that really removed the policy reports the hard expiry. The timer's reference
	// keeps xp valid for the report.
	if (!xfrm_policy_delete(xp, dir))
		km_policy_expired(xp, dir, 1, 0);
	xfrm_pol_put(xp);
}

/* ---- Table growth ---- */

static void xfrm_exact_grow(struct net_namespace *net, int dir)
{
	// Doubling makes one more hash bit count. From hmask 7 to 15, hash 27 moves from bucket 3 to
	// 11 and hash 19 stays in 3, so each new bucket is filled from a single old one.
	struct xfrm_policy_exact_table *t = &net->xfrm.exact[dir];
	unsigned int hmask = t->hmask, nhashmask = 2 * (hmask + 1) - 1;
	unsigned int nsize = (nhashmask + 1) * sizeof(struct hlist_head);
	struct hlist_head *ndst = xfrm_hash_table_alloc(nsize), *odst;
	u8 dbits, sbits;

	if (!ndst)
		return;
	spin_lock_bh(&net->xfrm.policy_lock);
	// Readers without the lock can follow a moving policy into another chain and miss others; the
	// sequence count makes them try again.
	write_seqcount_begin(&net->xfrm.hash_generation);
	odst = t->table;
	for (int i = (int)hmask; i >= 0; i--) {
		// Passes over the old bucket: each moves the entries that share
		// the first one's new bucket, keeping their order.
		while (!hlist_empty(&odst[i])) {
			struct xfrm_policy *pol;
			struct hlist_node *tmp, *entry0 = nullptr;
			unsigned int h0 = 0;

			hlist_for_each_entry_safe(pol, tmp, &odst[i], bydst) {
				unsigned int h;

				xfrm_exact_bits(t, pol->family, &dbits, &sbits);
				h = xfrm_addr_hash(&pol->selector.daddr, &pol->selector.saddr, pol->family, dbits, sbits,
						   nhashmask);
				// The first entry of a pass picks the new bucket; later ones with the same bucket
				// go behind the last one moved, which keeps the priority order that lookups depend
				// on.
				if (!entry0 || xfrm_policy_is_packet_offload(pol)) {
					hlist_del_rcu(&pol->bydst);
					hlist_add_head_rcu(&pol->bydst, ndst + h);
					h0 = h;
				} else {
					if (h != h0)
						continue;
					hlist_del_rcu(&pol->bydst);
					hlist_add_behind_rcu(&pol->bydst, entry0);
				}
				entry0 = &pol->bydst;
			}
		}
	}
	t->table = ndst;
	WRITE_ONCE(t->hmask, nhashmask);
	write_seqcount_end(&net->xfrm.hash_generation);
	spin_unlock_bh(&net->xfrm.policy_lock);
	// A reader may still be walking from the old bucket array, even if it will retry afterwards.
	// Blocking is possible here because growth runs from a work item.
	synchronize_rcu();
	xfrm_hash_table_free(odst, (hmask + 1) * sizeof(struct hlist_head));
}

static void xfrm_index_grow(struct net_namespace *net)
{
	unsigned int hmask = net->xfrm.index_hmask, nhashmask = 2 * (hmask + 1) - 1;
	struct hlist_head *nidx = xfrm_hash_table_alloc((nhashmask + 1) * sizeof(struct hlist_head)), *oidx;

	if (!nidx)
		return;
	spin_lock_bh(&net->xfrm.policy_lock);
	oidx = net->xfrm.index_table;
	for (unsigned int i = 0; i <= hmask; i++) {
		struct xfrm_policy *pol;
		struct hlist_node *tmp;

		hlist_for_each_entry_safe(pol, tmp, &oidx[i], byidx) {
			hlist_del(&pol->byidx);
			hlist_add_head(&pol->byidx, nidx + xfrm_index_bucket(pol->index, nhashmask));
		}
	}
	net->xfrm.index_table = nidx;
	net->xfrm.index_hmask = nhashmask;
	spin_unlock_bh(&net->xfrm.policy_lock);
	// Only lock holders read the index table.
	xfrm_hash_table_free(oidx, (hmask + 1) * sizeof(struct hlist_head));
}

static void xfrm_hash_resize(struct work_struct *work)
{
	struct net_namespace *net = container_of(work, struct net_namespace, xfrm.resize_work);
	unsigned int total = 0;

	mutex_lock(&xfrm_policy_table_mutex);
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		// Several inserts may share one queued run, so the sizes are tested again here. Socket
		// policies are left out of the total, since they do not enter the index table.
		total += net->xfrm.policy_count[dir];
		if (xfrm_policy_wants_resize(net, dir))
			xfrm_exact_grow(net, dir);
	}
	if (net->xfrm.index_hmask + 1 < XFRM_POLICY_HASH_MAX && total > net->xfrm.index_hmask)
		xfrm_index_grow(net);
	mutex_unlock(&xfrm_policy_table_mutex);
}

/* ---- The flow lookup ---- */

void xfrm_flow_addrs(const struct flowi *fl, u16 family, union xfrm_address *saddr, union xfrm_address *daddr)
{
	memset(saddr, 0, sizeof(*saddr));
	memset(daddr, 0, sizeof(*daddr));
	if (family == AF_INET) {
		saddr->a4 = fl->u.ip4.saddr;
		daddr->a4 = fl->u.ip4.daddr;
	} else if (family == AF_INET6) {
		saddr->in6 = fl->u.ip6.saddr;
		daddr->in6 = fl->u.ip6.daddr;
	}
}

// The mark has to equal v under the mask: with mask 0xff and value 5, mark 0x105 matches and 0x106
// does not. if_id must be equal, 0 included.
bool xfrm_policy_match_flow(const struct xfrm_policy *pol, const struct flowi *fl, u16 family, u32 if_id)
{
	if (pol->family != family || pol->if_id != if_id)
		return false;
	if ((fl->u.__fl_common.mark & pol->mark.m) != pol->mark.v)
		return false;
	if (pol->type != XFRM_POLICY_TYPE_MAIN)
		return false;
	return xfrm_selector_match(&pol->selector, fl, family);
}

// Returns the best policy with a reference, or null. A lower priority number wins; within the
// bins' candidates and against the exact match, a tie goes to the smaller pos.
struct xfrm_policy *xfrm_policy_lookup(struct net_namespace *net, const struct flowi *fl, u16 family, u8 dir,
				       u32 if_id)
{
	union xfrm_address saddr, daddr;
	struct xfrm_policy *pol, *ret;
	unsigned int sequence;

	xfrm_flow_addrs(fl, family, &saddr, &daddr);
	rcu_read_lock();
retry:
	do {
		sequence = read_seqcount_begin(&net->xfrm.hash_generation);
		ret = nullptr;
		struct hlist_head *chain = xfrm_policy_hash_direct(net, &daddr, &saddr, family, dir);

		// Table pointer and mask may belong to different sizes if a growth ran in between, and the
		// bucket could lie outside the array. Nothing is read from it before this test.
		if (read_seqcount_retry(&net->xfrm.hash_generation, sequence))
			continue;
		hlist_for_each_entry_rcu(pol, chain, bydst) {
			if (xfrm_policy_match_flow(pol, fl, family, if_id)) {
				ret = pol;
				break;
			}
		}
		break;
	} while (true);

	// A match in the exact chain that the device handles completely is final. Otherwise a bin may
	// hold a better policy.
	if (!ret || !xfrm_policy_is_packet_offload(ret)) {
		struct xfrm_policy_bin *bin = xfrm_policy_bin_lookup(net, XFRM_POLICY_TYPE_MAIN, family, dir, if_id);
		struct xfrm_policy_candidates cand;

		if (bin && xfrm_policy_find_candidates(&cand, bin, &saddr, &daddr)) {
			for (int i = 0; i < XFRM_CAND_COUNT; i++) {
				if (!cand.lists[i])
					continue;
				hlist_for_each_entry_rcu(pol, cand.lists[i], bydst) {
					// The lists are sorted by priority, so nothing behind this entry can beat ret.
					// On a tie, ret with pos 3 stays ahead of a pol with pos 5.
					if (ret && pol->priority > ret->priority)
						break;
					if (!xfrm_policy_match_flow(pol, fl, family, if_id))
						continue;
					if (!(ret && ret->priority == pol->priority && ret->pos < pol->pos))
						ret = pol;
					break;
				}
			}
		}
	}
	// A rebuild during the walk may have hidden a policy, and a packet would then be treated as if
	// it did not exist, so the search starts anew.
	if (read_seqcount_retry(&net->xfrm.hash_generation, sequence))
		goto retry;
	// Under RCU the memory is still valid, but the count may have reached 0. Such a policy is on
	// its way out, and a new search finds its successor or none.
	if (ret && !refcount_inc_not_zero(&ret->refcnt))
		goto retry;
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(xfrm_policy_lookup);

/* ---- Per-family operations ---- */

#define XFRM_AF_SLOTS 11
static const struct xfrm_policy_afinfo *xfrm_policy_afinfo_slot[XFRM_AF_SLOTS];
static DEFINE_SPINLOCK(xfrm_policy_afinfo_lock);
static const struct xfrm_if_cb *xfrm_if_cb;

int xfrm_policy_register_afinfo(const struct xfrm_policy_afinfo *afinfo, int family)
{
	struct dst_ops *ops;
	int err = 0;

	if (WARN_ON((unsigned int)family >= XFRM_AF_SLOTS))
		return -EAFNOSUPPORT;
	spin_lock(&xfrm_policy_afinfo_lock);
	if (xfrm_policy_afinfo_slot[family]) {
		err = -EEXIST;
	} else {
		// The ops are completed before the pointer is published, because readers use them without
		// the lock.
		ops = afinfo->dst_ops;
		if (!ops->kmem_cachep)
			ops->kmem_cachep = xfrm_dst_cache;
		xfrm_dst_ops_fill(ops);
		rcu_assign_pointer(xfrm_policy_afinfo_slot[family], afinfo);
	}
	spin_unlock(&xfrm_policy_afinfo_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_policy_register_afinfo);

void xfrm_policy_unregister_afinfo(const struct xfrm_policy_afinfo *afinfo)
{
	struct dst_ops *ops = afinfo->dst_ops;

	for (int i = 0; i < XFRM_AF_SLOTS; i++) {
		if (xfrm_policy_afinfo_slot[i] != afinfo)
			continue;
		RCU_INIT_POINTER(xfrm_policy_afinfo_slot[i], nullptr);
		break;
	}
	// Lookups that fetched the pointer earlier may still use the ops, which are stripped only
	// after those have left.
	synchronize_rcu();
	ops->kmem_cachep = nullptr;
	ops->check = nullptr;
	ops->negative_advice = nullptr;
	ops->link_failure = nullptr;
}
EXPORT_SYMBOL(xfrm_policy_unregister_afinfo);

// The caller must be in an RCU read section and use the result only within it.
const struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned short family)
{
	if (family >= XFRM_AF_SLOTS)
		return nullptr;
	return rcu_dereference(xfrm_policy_afinfo_slot[family]);
}

struct dst_entry *__xfrm_dst_lookup(int family, const struct xfrm_dst_lookup_params *params)
{
	const struct xfrm_policy_afinfo *afinfo;
	struct dst_entry *dst;

	// Tested before the cast below, which would cut family 65538 down to 2.
	if ((unsigned int)family >= XFRM_AF_SLOTS)
		return (struct dst_entry *)ERR_PTR(-EAFNOSUPPORT);
	rcu_read_lock();
	afinfo = xfrm_policy_get_afinfo((unsigned short)family);
	if (!afinfo)
		dst = (struct dst_entry *)ERR_PTR(-EAFNOSUPPORT);
	else
		dst = afinfo->dst_lookup(params);
	rcu_read_unlock();
	return dst;
}
EXPORT_SYMBOL(__xfrm_dst_lookup);

void xfrm_if_register_cb(const struct xfrm_if_cb *ifcb)
{
	rcu_assign_pointer(xfrm_if_cb, ifcb);
}
EXPORT_SYMBOL(xfrm_if_register_cb);

void xfrm_if_unregister_cb(void)
{
	RCU_INIT_POINTER(xfrm_if_cb, nullptr);
	synchronize_rcu();
}
EXPORT_SYMBOL(xfrm_if_unregister_cb);

/* ---- Namespace set-up and teardown ---- */

static int xfrm_policy_init(struct net_namespace *net)
{
	unsigned int sz = 8 * sizeof(struct hlist_head);
	int dir;

	if (net == &init_net) {
		xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(struct xfrm_dst), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
		if (xfrm_policy_bins_init())
			panic("XFRM: failed to set up the inexact bins\n");
	}
	net->xfrm.index_table = xfrm_hash_table_alloc(sz);
	if (!net->xfrm.index_table)
		goto out_index;
	net->xfrm.index_hmask = 7;
	net->xfrm.index_next = 0;
	for (dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		struct xfrm_policy_exact_table *t = &net->xfrm.exact[dir];

		net->xfrm.policy_count[dir] = 0;
		net->xfrm.policy_count[XFRM_POLICY_MAX + dir] = 0;
		INIT_HLIST_HEAD(&net->xfrm.inexact[dir]);
		t->table = xfrm_hash_table_alloc(sz);
		if (!t->table)
			goto out_exact;
		t->hmask = 7;
		// With full lengths as thresholds, only selectors between two single addresses use the
		// exact table until the thresholds change.
		t->dbits4 = 32;
		t->sbits4 = 32;
		t->dbits6 = 128;
		t->sbits6 = 128;
	}
	net->xfrm.thresholds.lbits4 = 32;
	net->xfrm.thresholds.rbits4 = 32;
	net->xfrm.thresholds.lbits6 = 128;
	net->xfrm.thresholds.rbits6 = 128;
	seqlock_init(&net->xfrm.thresholds.lock);
	INIT_LIST_HEAD(&net->xfrm.policy_all);
	INIT_LIST_HEAD(&net->xfrm.bins);
	INIT_WORK(&net->xfrm.resize_work, xfrm_hash_resize);
	INIT_WORK(&net->xfrm.thresholds.work, xfrm_policy_rebuild_work);
	return 0;

// dir is the direction that failed, so the loop frees just the tables of those before it.
out_exact:
	while (--dir >= 0)
		xfrm_hash_table_free(net->xfrm.exact[dir].table, sz);
	xfrm_hash_table_free(net->xfrm.index_table, sz);
out_index:
	return -ENOMEM;
}

static void xfrm_policy_fini(struct net_namespace *net)
{
	unsigned int sz;

	// A growth still queued would swap the tables that are freed below.
	flush_work(&net->xfrm.resize_work);
	(void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
	WARN_ON(!list_empty(&net->xfrm.policy_all));
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		struct xfrm_policy_exact_table *t = &net->xfrm.exact[dir];

		WARN_ON(!hlist_empty(&net->xfrm.inexact[dir]));
		WARN_ON(!hlist_empty(t->table));
		xfrm_hash_table_free(t->table, (t->hmask + 1) * sizeof(struct hlist_head));
	}
	sz = (net->xfrm.index_hmask + 1) * sizeof(struct hlist_head);
	WARN_ON(!hlist_empty(net->xfrm.index_table));
	xfrm_hash_table_free(net->xfrm.index_table, sz);
	spin_lock_bh(&net->xfrm.policy_lock);
	xfrm_policy_bins_prune_net(net, true);
	spin_unlock_bh(&net->xfrm.policy_lock);
}

static int xfrm_net_init(struct net_namespace *net)
{
	int rv;

	spin_lock_init(&net->xfrm.state_lock);
	spin_lock_init(&net->xfrm.policy_lock);
	seqcount_init(&net->xfrm.hash_generation);
	__mutex_init(&net->xfrm.cfg_mutex, "&net->xfrm.xfrm_cfg_mutex", nullptr);
	net->xfrm.policy_default[XFRM_POLICY_IN] = XFRM_USERPOLICY_ACCEPT;
	net->xfrm.policy_default[XFRM_POLICY_FWD] = XFRM_USERPOLICY_ACCEPT;
	net->xfrm.policy_default[XFRM_POLICY_OUT] = XFRM_USERPOLICY_ACCEPT;

	rv = xfrm_state_net_init(net);
	if (rv < 0)
		return rv;
	rv = xfrm_policy_init(net);
	if (rv < 0)
		goto out_policy;
	rv = xfrm_sysctl_init(net);
	if (rv < 0)
		goto out_sysctl;
	return 0;

out_sysctl:
	xfrm_policy_fini(net);
out_policy:
	xfrm_state_net_exit(net);
	return rv;
}

static void xfrm_net_exit(struct net_namespace *net)
{
	// The reverse of xfrm_net_init, so that policies are flushed while the state tables still
	// exist.
	xfrm_sysctl_fini(net);
	xfrm_policy_fini(net);
	xfrm_state_net_exit(net);
}

static struct pernet_operations xfrm_net_ops = {
	.ops_link = LIST_HEAD_INIT(xfrm_net_ops.ops_link),
	.init = xfrm_net_init,
	.exit = xfrm_net_exit,
};

void xfrm_init(void)
{
	if (register_pernet_subsys(&xfrm_net_ops))
		pr_err("XFRM: cannot set up the namespaces' IPsec state\n");
	xfrm_dev_init();
	xfrm_input_init();
}

/* ---- The output lookup ---- */

static void xfrm_pols_put(struct xfrm_policy **pols, int npols)
{
	while (--npols >= 0)
		xfrm_pol_put(pols[npols]);
}

// Transformations the policies ask: their template count, or -1 when any blocks.
static int xfrm_expand_policies(struct xfrm_policy **pols, int *num_pols, int *num_xfrms)
{
	if (*num_pols == 0 || !pols[0]) {
		*num_pols = 0;
		*num_xfrms = 0;
		return 0;
	}
	*num_xfrms = pols[0]->xfrm_nr;
	for (int i = 0; i < *num_pols; i++) {
		if (pols[i]->action != XFRM_POLICY_ALLOW) {
			*num_xfrms = -1;
			break;
		}
	}
	return 0;
}

static int xfrm_get_saddr(struct net_namespace *net, int oif, union xfrm_address *local,
			  const union xfrm_address *remote, unsigned short family)
{
	const struct xfrm_policy_afinfo *afinfo;
	struct xfrm_dst_lookup_params params = {};
	int err;

	params.net = net;
	params.oif = oif;
	params.daddr = remote;
	rcu_read_lock();
	afinfo = xfrm_policy_get_afinfo(family);
	err = afinfo ? afinfo->get_saddr(local, &params) : -EINVAL;
	rcu_read_unlock();
	return err;
}

static bool xfrm_addr_is_any(const union xfrm_address *a, unsigned short family)
{
	if (family == AF_INET6)
		return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
	return !a->a4;
}

// The SAs of one policy's templates, appended to xfrm: their number or an error.
static int xfrm_tmpl_resolve_one(struct xfrm_policy *policy, const struct flowi *fl, struct xfrm_state **xfrm,
				 unsigned short family)
{
	union xfrm_address remote, local;
	int nx = 0, error = 0;

	// The flow's source is the local side. A tunnel or BEET template moves both ends to its own
	// endpoints, and the templates after it start from those, as the packet then carries the outer
	// addresses.
	xfrm_flow_addrs(fl, family, &local, &remote);
	for (int i = 0; i < policy->xfrm_nr; i++) {
		struct xfrm_tmpl *tmpl = &policy->xfrm_vec[i];
		union xfrm_address r = remote, l = local;
		struct xfrm_state *x;

		if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
			r = tmpl->id.daddr;
			l = tmpl->saddr;
			// A template may leave its source open; the family's get_saddr then picks one for this
			// destination.
			if (xfrm_addr_is_any(&l, tmpl->encap_family)) {
				error = xfrm_get_saddr(policy->net, fl->u.__fl_common.oif, &l, &r, tmpl->encap_family);
				if (error)
					goto fail;
			}
		}
		error = 0;
		x = xfrm_state_resolve(&r, &l, fl, tmpl, policy, &error, family, policy->if_id);
		if (x && x->km.state == XFRM_STATE_VALID) {
			xfrm[nx++] = x;
			remote = r;
			local = l;
			continue;
		}
		if (x) {
			// -EAGAIN stands for an SA that is not ready yet, which xfrm_bundle_lookup answers
			// with a dummy bundle. An SA in the error state gives -EINVAL, which ends the lookup.
			// No SA and no clear reason counts as waiting too.
			error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
			xfrm_state_ref_put(x);
		} else if (error == -ESRCH || !error) {
			error = -EAGAIN;
		}
		// An optional template is simply left out, so nx can be smaller than xfrm_nr, even 0.
		if (!tmpl->optional)
			goto fail;
	}
	return nx;
fail:
	while (--nx >= 0)
		xfrm_state_ref_put(xfrm[nx]);
	return error;
}

static int xfrm_tmpl_resolve(struct xfrm_policy **pols, int npols, const struct flowi *fl, struct xfrm_state **xfrm,
			     unsigned short family)
{
	int cnx = 0, ret;

	for (int i = 0; i < npols; i++) {
		// The array has XFRM_MAX_DEPTH places; testing before the call keeps xfrm_tmpl_resolve_one
		// from writing past its end.
		if (cnx + pols[i]->xfrm_nr >= XFRM_MAX_DEPTH) {
			ret = -ENOBUFS;
			goto fail;
		}
		ret = xfrm_tmpl_resolve_one(pols[i], fl, &xfrm[cnx], family);
		if (ret < 0)
			goto fail;
		cnx += ret;
	}
	return cnx;
fail:
	while (--cnx >= 0)
		xfrm_state_ref_put(xfrm[cnx]);
	return ret;
}

// A bundle owning the policies' references, null when no SA applies, or an error.
static struct xfrm_dst *xfrm_resolve_and_create_bundle(struct xfrm_policy **pols, int num_pols, const struct flowi *fl,
						       u16 family, struct dst_entry *dst_orig)
{
	struct xfrm_state *xfrm[XFRM_MAX_DEPTH];
	struct xfrm_dst *xdst;
	struct dst_entry *dst;
	int err;

	err = xfrm_tmpl_resolve(pols, num_pols, fl, xfrm, family);
	// 0 means that no template yielded an SA and none was mandatory, so there is nothing to
	// transform. On either return the caller still owns the policies.
	if (err <= 0)
		return err ? (struct xfrm_dst *)ERR_PTR(err) : nullptr;
	dst = xfrm_bundle_create(pols[0], xfrm, err, fl, dst_orig);
	if (IS_ERR(dst))
		return (struct xfrm_dst *)dst;
	xdst = (struct xfrm_dst *)dst;
	xdst->num_xfrms = err;
	xdst->num_pols = num_pols > 2 ? 2 : num_pols;
	memcpy(xdst->pols, pols, sizeof(struct xfrm_policy *) * (size_t)xdst->num_pols);
	// xfrm_policy_kill raises the policy's genid, so a later comparison with this snapshot shows
	// that the bundle is stale.
	xdst->policy_genid = (u32)atomic_read(&pols[0]->genid);
	return xdst;
}

// The main policy's bundle: a real one, a dummy, null without policy, or an error.
static struct xfrm_dst *xfrm_bundle_lookup(struct net_namespace *net, const struct flowi *fl, u16 family, u8 dir,
					   int flags, struct dst_entry *dst_orig, u32 if_id)
{
	struct xfrm_policy *pols[2] = {};
	struct xfrm_dst *xdst;
	int num_pols = 1, num_xfrms = 0, err;

	pols[0] = xfrm_policy_lookup(net, fl, family, dir, if_id);
	(void)xfrm_expand_policies(pols, &num_pols, &num_xfrms);
	if (num_pols == 0)
		return nullptr;
	// 0 means that the policy allows the flow without transformation, -1 that it blocks. Both
	// reach the caller in a dummy bundle, which also takes over the policies' references.
	if (num_xfrms <= 0)
		goto make_dummy_bundle;
	xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, dst_orig);
	if (IS_ERR(xdst)) {
		err = (int)PTR_ERR(xdst);
		if (err == -EREMOTE) {
			xfrm_pols_put(pols, num_pols);
			return nullptr;
		}
		if (err != -EAGAIN) {
			xfrm_pols_put(pols, num_pols);
			return (struct xfrm_dst *)ERR_PTR(err);
		}
		// num_xfrms is still above 0 here, which tells xfrm_lookup_with_ifid that the dummy waits
		// for SAs.
		goto make_dummy_bundle;
	}
	if (!xdst) {
		num_xfrms = 0;
		goto make_dummy_bundle;
	}
	return xdst;

make_dummy_bundle:
	xdst = xfrm_create_dummy_bundle(net, pols, num_pols, num_xfrms, fl, dst_orig, family, flags);
	if (IS_ERR(xdst))
		xfrm_pols_put(pols, num_pols);
	return xdst;
}

struct dst_entry *xfrm_lookup_with_ifid(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
					const struct sock *sk, int flags, u32 if_id)
{
	struct xfrm_policy *pols[2] = {};
	struct xfrm_dst *xdst = nullptr;
	struct dst_entry *dst = nullptr, *route = nullptr;
	u16 family = dst_orig->ops->family;
	int err, num_pols = 0, num_xfrms = 0, drop_pols = 0;

	if (sk && sk->skc_state == SK_ST_NEW_SYN_RECV)
		sk = inet_reqsk((struct sock *)sk)->rsk_listener;
	if (sk && READ_ONCE(sk->sk_policy[XFRM_POLICY_OUT])) {
		num_pols = 1;
		pols[0] = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl, family, if_id);
		(void)xfrm_expand_policies(pols, &num_pols, &num_xfrms);
		if (num_pols) {
			if (num_xfrms <= 0) {
				// No bundle took these references, so they are dropped at the end. A bundle owns
				// those of its policies, and drop_pols then stays 0.
				drop_pols = num_pols;
				goto no_transform;
			}
			xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, dst_orig);
			if (IS_ERR(xdst)) {
				xfrm_pols_put(pols, num_pols);
				err = (int)PTR_ERR(xdst);
				xdst = nullptr;
				num_pols = 0;
				if (err == -EREMOTE)
					goto nopol;
				goto dropdst;
			}
			if (!xdst) {
				num_xfrms = 0;
				drop_pols = num_pols;
				goto no_transform;
			}
			route = xdst->route;
		}
	}
	if (!xdst) {
		// The common case: nothing to look up when no outbound policy exists.
		if (!if_id && ((dst_orig->flags & DST_NOXFRM) || !READ_ONCE(net->xfrm.policy_count[XFRM_POLICY_OUT])))
			goto nopol;
		xdst = xfrm_bundle_lookup(net, fl, family, XFRM_POLICY_OUT, flags, dst_orig, if_id);
		if (!xdst)
			goto nopol;
		if (IS_ERR(xdst)) {
			err = (int)PTR_ERR(xdst);
			goto dropdst;
		}
		num_pols = xdst->num_pols;
		num_xfrms = xdst->num_xfrms;
		memcpy(pols, xdst->pols, sizeof(struct xfrm_policy *) * (size_t)num_pols);
		route = xdst->route;
	}
	dst = &xdst->u.dst;
	if (!route && num_xfrms > 0) {
		// Waiting for SAs and not allowed to queue.
		err = READ_ONCE(net->xfrm.settings.larval_drop) ? -EREMOTE : -EAGAIN;
		goto error;
	}

no_transform:
	if (num_pols == 0)
		goto nopol;
	if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
		err = -ENOENT;
		goto error;
	}
	for (int i = 0; i < num_pols; i++)
		WRITE_ONCE(pols[i]->curlft.use_time, (u64)ktime_get_real_seconds());
	if (num_xfrms < 0) {
		err = -EPERM;
		goto error;
	}
	// Either the bundle replaces dst_orig, whose reference ends here, or any dummy is released and
	// dst_orig goes back with the reference it came with.
	if (num_xfrms > 0) {
		dst_release(dst_orig);
	} else {
		dst_release(dst);
		dst = dst_orig;
	}
ok:
	xfrm_pols_put(pols, drop_pols);
	if (dst->xfrm_state && dst->xfrm_state->props.mode == XFRM_MODE_TUNNEL)
		dst->flags |= DST_XFRM_TUNNEL;
	return dst;

nopol:
	// Traffic over the loopback device passes even when the default is to block.
	if ((!dst_orig->dev || !(dst_orig->dev->flags & IFFLAG_LOOPBACK)) &&
	    READ_ONCE(net->xfrm.policy_default[XFRM_POLICY_OUT]) == XFRM_USERPOLICY_BLOCK) {
		err = -EPERM;
		goto error;
	}
	if (!(flags & XFRM_LOOKUP_ICMP)) {
		dst = dst_orig;
		goto ok;
	}
	err = -ENOENT;
error:
	dst_release(dst);
dropdst:
	// With this flag the caller keeps its route on failure; xfrm_lookup_route needs it to build a
	// blackhole.
	if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
		dst_release(dst_orig);
	xfrm_pols_put(pols, drop_pols);
	return (struct dst_entry *)ERR_PTR(err);
}
EXPORT_SYMBOL(xfrm_lookup_with_ifid);

struct dst_entry *xfrm_lookup(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      const struct sock *sk, int flags)
{
	return xfrm_lookup_with_ifid(net, dst_orig, fl, sk, flags, 0);
}
EXPORT_SYMBOL(xfrm_lookup);

static struct dst_entry *xfrm_make_blackhole(struct net_namespace *net, struct dst_entry *dst_orig)
{
	const struct xfrm_policy_afinfo *afinfo;
	struct dst_entry *ret;

	rcu_read_lock();
	afinfo = xfrm_policy_get_afinfo(dst_orig->ops->family);
	if (!afinfo || !afinfo->make_blackhole) {
		dst_release(dst_orig);
		ret = (struct dst_entry *)ERR_PTR(-EINVAL);
	} else {
		ret = afinfo->make_blackhole(net, dst_orig);
	}
	rcu_read_unlock();
	return ret;
}

struct dst_entry *xfrm_lookup_route(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
				    const struct sock *sk, int flags)
{
	struct dst_entry *dst =
		xfrm_lookup(net, dst_orig, fl, sk, flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);

	// A lookup that waits for SAs under larval_drop ends in -EREMOTE. The blackhole built from
	// dst_orig then takes the place of a usable route, so the traffic does not leave unprotected.
	if (PTR_ERR(dst) == -EREMOTE)
		return xfrm_make_blackhole(net, dst_orig);
	if (IS_ERR(dst))
		dst_release(dst_orig);
	return dst;
}
EXPORT_SYMBOL(xfrm_lookup_route);

bool __xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
	struct net_namespace *net = dev_net(skb->dev);
	struct dst_entry *dst;
	struct flowi fl;

	if (__xfrm_decode_session(skb, &fl, family, 0) < 0)
		return false;
	skb_dst_force(skb);
	if (!skb_dst(skb))
		return false;
	dst = xfrm_lookup(net, skb_dst(skb), &fl, nullptr, XFRM_LOOKUP_QUEUE);
	if (IS_ERR(dst)) {
		// The failed lookup has released the route already, so the packet forgets it without a
		// second release.
		skb->refdst = 0;
		return false;
	}
	skb_dst_set(skb, dst);
	return true;
}
EXPORT_SYMBOL(__xfrm_route_forward);

/* ---- Flow decoding ---- */

// Makes off + len bytes past the network header linear; their address, or null.
static const u8 *xfrm_pull(struct sk_buff *skb, unsigned int off, unsigned int len)
{
	// Negative when data has moved past the network header: with data 20 bytes beyond it, off 20
	// and len 4 need 4 bytes. The address is computed after the pull, which may move the buffer.
	long before = skb_network_header(skb) - skb->data;
	long need = before + (long)off + (long)len;

	if (need > 0 && !skb_may_pull(skb, (unsigned int)need))
		return nullptr;
	return skb_network_header(skb) + off;
}

static inline u16 xfrm_get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// The transport part of a flow: ports, ICMP type and code, or a GRE key.
static void xfrm_decode_ports(struct sk_buff *skb, unsigned int off, u8 proto, bool reverse, u8 *uli)
{
	const u8 *p;

	switch (proto) {
	case 17:
	case 136:
	case 6:
	case 132:
	case 33:
		p = xfrm_pull(skb, off, 4);
		if (!p)
			return;
		// The flow keeps destination port first, source second.
		memcpy(uli, p + (reverse ? 0 : 2), 2);
		memcpy(uli + 2, p + (reverse ? 2 : 0), 2);
		break;
	case 1:
	case 58:
		p = xfrm_pull(skb, off, 2);
		if (!p)
			return;
		uli[0] = p[0];
		uli[1] = p[1];
		break;
	case 47: {
		u16 flags;

		p = xfrm_pull(skb, off, 12);
		if (!p)
			return;
		// Bit 0x2000 says that a key is present, and 0x8000 that four bytes of checksum come
		// before it, so the key is at 8 or at 4. Twelve bytes cover the longer form.
		flags = xfrm_get16(p);
		if (flags & 0x2000)
			memcpy(uli, p + ((flags & 0x8000) ? 8 : 4), 4);
		break;
	}
	default:
		break;
	}
}

static void xfrm_decode_session4(struct sk_buff *skb, struct flowi *fl, bool reverse)
{
	struct flowi4 *fl4 = &fl->u.ip4;
	const u8 *iph = skb_network_header(skb);
	struct dst_entry *dst = skb_dst(skb);
	int oif = 0;
	u16 frag;
	unsigned int ihl;

	if (reverse)
		oif = skb->skb_iif;
	else if (dst && dst->dev)
		oif = dst->dev->ifindex;
	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_mark = skb->mark;
	fl4->flowi4_oif = oif;
	fl4->flowi4_proto = iph[9];
	// Offset 12 holds the source address and 16 the destination. A reversed flow swaps them, so
	// that an inbound packet can be matched against a policy written for its replies.
	memcpy(&fl4->daddr, iph + (reverse ? 12 : 16), 4);
	memcpy(&fl4->saddr, iph + (reverse ? 16 : 12), 4);
	fl4->flowi4_tos = iph[1] & 0xfc;
	// The don't-fragment bit, 0x4000, is outside the mask 0x3fff. A first fragment (0x2000) and a
	// later one (offset above 0) both stop below, with the ports left 0.
	frag = xfrm_get16(iph + 6);
	ihl = (iph[0] & 15) * 4u;
	// A fragment of either kind carries no ports the flow may trust.
	if (frag & 0x3fff)
		return;
	xfrm_decode_ports(skb, ihl, fl4->flowi4_proto, reverse, (u8 *)&fl4->uli);
}

static void xfrm_decode_session6(struct sk_buff *skb, struct flowi *fl, bool reverse)
{
	struct flowi6 *fl6 = &fl->u.ip6;
	struct dst_entry *dst = skb_dst(skb);
	unsigned int nhoff = IP6CB(skb)->nhoff, off = 40;
	const u8 *nh = skb_network_header(skb);
	bool fragment = false;
	int oif = 0;
	u8 nexthdr;

	if (reverse)
		oif = skb->skb_iif;
	else if (dst && dst->dev)
		oif = dst->dev->ifindex;
	memset(fl6, 0, sizeof(*fl6));
	fl6->common.mark = skb->mark;
	fl6->common.oif = oif;
	memcpy(&fl6->daddr, nh + (reverse ? 8 : 24), 16);
	memcpy(&fl6->saddr, nh + (reverse ? 24 : 8), 16);
	if (!nhoff)
		nhoff = 6;
	nexthdr = nh[nhoff];

	// Steps over extension headers until another protocol value ends the loop. Each step advances
	// by (p[1] + 1) * 8 bytes, at least 8, so a long chain ends at the latest when the pull fails.
	for (;;) {
		const u8 *p = xfrm_pull(skb, off, 2);

		if (!p)
			return;
		switch (nexthdr) {
		case 44:
			fragment = true;
			fallthrough;
		case 0:
		case 43:
		case 60:
			nexthdr = p[0];
			off += (p[1] + 1u) * 8;
			continue;
		case 17:
		case 136:
		case 6:
		case 132:
		case 33:
		case 58:
		case 47:
			// After a fragment header the bytes that follow need not be a transport header, so
			// only the protocol is recorded.
			if (!fragment)
				xfrm_decode_ports(skb, off, nexthdr, reverse, (u8 *)&fl6->dport);
			fl6->common.proto = nexthdr;
			return;
		default:
			fl6->common.proto = nexthdr;
			return;
		}
	}
}

int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse)
{
	switch (family) {
	case AF_INET:
		xfrm_decode_session4(skb, fl, reverse);
		return 0;
	case AF_INET6:
		xfrm_decode_session6(skb, fl, reverse);
		return 0;
	default:
		return -EAFNOSUPPORT;
	}
}
EXPORT_SYMBOL(__xfrm_decode_session);

/* ---- Socket policies ---- */

struct xfrm_policy *xfrm_sk_policy_lookup(const struct sock *sk, int dir, const struct flowi *fl, u16 family,
					  u32 if_id)
{
	struct xfrm_policy *pol;

	rcu_read_lock();
again:
	pol = rcu_dereference(sk->sk_policy[dir]);
	if (pol) {
		if (pol->family != family) {
			pol = nullptr;
		} else if (xfrm_selector_match(&pol->selector, fl, family)) {
			if ((sk->sk_mark & pol->mark.m) != pol->mark.v || pol->if_id != if_id) {
				pol = nullptr;
			} else if (!refcount_inc_not_zero(&pol->refcnt)) {
				goto again;
			}
		} else {
			pol = nullptr;
		}
	}
	rcu_read_unlock();
	return pol;
}

int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol)
{
	struct net_namespace *net = sock_net(sk);
	struct xfrm_policy *old_pol;

	spin_lock_bh(&net->xfrm.policy_lock);
	old_pol = sk->sk_policy[dir];
	// Socket policies are numbered and counted from XFRM_POLICY_MAX up and do not enter the index
	// table. xfrm_policy_link takes the reference that the socket's pointer relies on; the caller
	// still holds its own.
	if (pol) {
		pol->curlft.add_time = (u64)ktime_get_real_seconds();
		pol->index = xfrm_policy_gen_index(net, XFRM_POLICY_MAX + dir, 0);
		xfrm_policy_link(pol, XFRM_POLICY_MAX + dir);
	}
	rcu_assign_pointer(sk->sk_policy[dir], pol);
	if (old_pol) {
		if (pol)
			xfrm_policy_requeue(old_pol, pol);
		xfrm_policy_unlink(old_pol, XFRM_POLICY_MAX + dir);
	}
	spin_unlock_bh(&net->xfrm.policy_lock);
	if (old_pol)
		xfrm_policy_kill(old_pol);
	return 0;
}

static struct xfrm_policy *xfrm_policy_clone(const struct xfrm_policy *old, int dir)
{
	// Atomic, because xfrm_sk_clone_policy calls this inside an RCU read section.
	struct xfrm_policy *newp = xfrm_policy_alloc(old->net, GFP_ATOMIC);
	struct net_namespace *net = old->net;

	if (!newp)
		return nullptr;
	newp->selector = old->selector;
	newp->lft = old->lft;
	newp->curlft = old->curlft;
	newp->mark = old->mark;
	newp->if_id = old->if_id;
	newp->action = old->action;
	newp->flags = old->flags;
	newp->xfrm_nr = old->xfrm_nr;
	newp->index = old->index;
	newp->type = old->type;
	newp->family = old->family;
	memcpy(newp->xfrm_vec, old->xfrm_vec, (old->xfrm_nr > XFRM_MAX_DEPTH ? XFRM_MAX_DEPTH : old->xfrm_nr) *
						       sizeof(struct xfrm_tmpl));
	spin_lock_bh(&net->xfrm.policy_lock);
	xfrm_policy_link(newp, XFRM_POLICY_MAX + dir);
	spin_unlock_bh(&net->xfrm.policy_lock);
	// The database keeps the reference it took.
	xfrm_pol_put(newp);
	return newp;
}

int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk)
{
	int ret = 0;

	rcu_read_lock();
	for (int i = 0; i < 2; i++) {
		const struct xfrm_policy *p = rcu_dereference(osk->sk_policy[i]);

		if (!p)
			continue;
		struct xfrm_policy *np = xfrm_policy_clone(p, i);
		if (!np) {
			// A clone made before the failure stays on sk, so the caller must release it with the
			// socket.
			ret = -ENOMEM;
			break;
		}
		rcu_assign_pointer(sk->sk_policy[i], np);
	}
	rcu_read_unlock();
	return ret;
}

/* ---- The inbound check ---- */

static const struct sec_path xfrm_empty_sec_path = {};

static void xfrm_secpath_reject(int idx, struct sk_buff *skb, const struct flowi *fl)
{
	const struct sec_path *sp = skb_sec_path(skb);
	struct xfrm_state *x;

	if (!sp || idx < 0 || idx >= sp->len)
		return;
	x = sp->xvec[idx];
	if (!x->type || !x->type->reject)
		return;
	x->type->reject(x, skb, fl);
}

static bool xfrm_addr_any_by(const union xfrm_address *a, unsigned short family)
{
	if (family == AF_INET6)
		return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
	return a->a4 == 0;
}

static bool xfrm_addr_eq_by(const union xfrm_address *a, const union xfrm_address *b, unsigned short family)
{
	if (family == AF_INET6)
		return !memcmp(a, b, 16);
	return a->a4 == b->a4;
}

static bool xfrm_state_ok(const struct xfrm_tmpl *tmpl, const struct xfrm_state *x, unsigned short family,
			  u32 if_id)
{
	// An SA with tunnel users satisfies only an optional template, and only if the source address
	// fits; the tests for protocol, SPI and mode do not apply.
	if (atomic_read(&x->tunnel_users)) {
		if (!tmpl->optional)
			return false;
		if (tmpl->encap_family != AF_INET && tmpl->encap_family != AF_INET6)
			return false;
		return xfrm_addr_any_by(&tmpl->saddr, tmpl->encap_family) ||
		       xfrm_addr_eq_by(&tmpl->saddr, &x->props.saddr, tmpl->encap_family);
	}
	if (tmpl->id.proto != x->id.proto)
		return false;
	// Zero in the template's spi, reqid or source address, or a zero if_id, accepts any value;
	// protocol and mode must be equal.
	if (tmpl->id.spi && tmpl->id.spi != x->id.spi)
		return false;
	if (tmpl->reqid && tmpl->reqid != x->props.reqid)
		return false;
	if (x->props.mode != tmpl->mode)
		return false;
	// Bit n of aalgos allows authentication algorithm n, so algorithm 3 needs 0x8.
	if (!(tmpl->allalgs || ((tmpl->aalgos >> x->props.aalgo) & 1) ||
	      !(tmpl->id.proto == IPSEC_PROTO_ANY || tmpl->id.proto == 50 || tmpl->id.proto == 51 ||
		tmpl->id.proto == 108)))
		return false;
	if (x->props.mode != XFRM_MODE_TRANSPORT) {
		if (family != AF_INET && family != AF_INET6)
			return false;
		if (!xfrm_addr_any_by(&tmpl->saddr, family) && !xfrm_addr_eq_by(&tmpl->saddr, &x->props.saddr, family))
			return false;
	}
	return !if_id || if_id == x->if_id;
}

// The next position past the SA satisfying the template, -1, or -2 - i for an SA that blocks.
static int xfrm_policy_ok(const struct xfrm_tmpl *tmpl, const struct sec_path *sp, int start, unsigned short family,
			  u32 if_id)
{
	int idx = start;

	if (tmpl->optional) {
		if (tmpl->mode == XFRM_MODE_TRANSPORT)
			return start;
	} else {
		start = -1;
	}
	for (; idx < sp->len; idx++) {
		if (xfrm_state_ok(tmpl, sp->xvec[idx], family, if_id))
			return ++idx;
		if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
			// Positions below verified_cnt passed an earlier check, so a tunnel SA there may be
			// stepped over. A later one that does not match may not.
			if (idx < sp->verified_cnt)
				continue;
			// SA 1 is coded as -3, and the caller gets 1 back with -(2 + k). An optional template
			// keeps its start instead, and the caller's final scan catches the leftover SA.
			if (start == -1)
				start = -2 - idx;
			break;
		}
	}
	return start;
}

static int xfrm_secpath_tunnel_at(const struct sec_path *sp, int k)
{
	for (int i = k; i < sp->len; i++)
		if (sp->xvec[i]->props.mode != XFRM_MODE_TRANSPORT)
			return i;
	return -1;
}

int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
	struct net_namespace *net = dev_net(skb->dev);
	const struct xfrm_if_cb *ifcb;
	struct xfrm_policy *pol = nullptr;
	const struct sec_path *sp;
	struct flowi fl;
	// Values above 3 carry a flag beside the direction: 5 is direction 1 with the flow's two ends
	// swapped.
	bool reverse = dir > 3;
	u32 if_id = 0;
	int xerr_idx = -1, i, k;

	rcu_read_lock();
	ifcb = rcu_dereference(xfrm_if_cb);
	if (ifcb) {
		struct xfrm_if_decode_session_result r;

		if (ifcb->decode_session(skb, family, &r)) {
			if_id = r.if_id;
			net = r.net;
		}
	}
	rcu_read_unlock();

	dir &= 3;
	if (__xfrm_decode_session(skb, &fl, family, reverse) < 0)
		return 0;

	sp = skb_sec_path(skb);
	if (!sp)
		sp = &xfrm_empty_sec_path;
	// Each SA that was applied must cover the decoded flow, or traffic outside an SA's selector
	// would pass under it.
	for (i = sp->len - 1; i >= 0; i--) {
		struct xfrm_state *x = sp->xvec[i];

		if (!xfrm_selector_match(&x->sel, &fl, family))
			return 0;
	}

	if (sk && sk->skc_state == SK_ST_NEW_SYN_RECV)
		sk = inet_reqsk(sk)->rsk_listener;
	if (sk && sk_fullsock(sk) && sk->sk_policy[dir])
		pol = xfrm_sk_policy_lookup(sk, dir, &fl, family, if_id);
	if (!pol)
		pol = xfrm_policy_lookup(net, &fl, family, (u8)dir, if_id);

	// Without a policy the namespace default decides. If it accepts, a packet that came through an
	// SA in any mode but transport is still refused, because no policy asked for that SA.
	if (!pol) {
		if (net->xfrm.policy_default[dir] == XFRM_USERPOLICY_BLOCK)
			return 0;
		int t = xfrm_secpath_tunnel_at(sp, 0);
		if (t >= 0) {
			xfrm_secpath_reject(t, skb, &fl);
			return 0;
		}
		return 1;
	}

	WRITE_ONCE(pol->curlft.use_time, (u64)ktime_get_real_seconds());
	if (pol->action != XFRM_POLICY_ALLOW || pol->xfrm_nr >= XFRM_MAX_DEPTH) {
		xfrm_pol_put(pol);
		return 0;
	}
	k = 0;
	// Sending resolves the templates forwards. Receiving undoes the SAs in the opposite order, so
	// the last template is compared first. k does not move back, which enforces the order of the
	// SAs.
	for (i = pol->xfrm_nr - 1; i >= 0; i--) {
		k = xfrm_policy_ok(&pol->xfrm_vec[i], sp, k, family, if_id);
		if (k < 0) {
			if (k < -1)
				xerr_idx = -(2 + k);
			goto reject;
		}
	}
	// SAs beyond the last match are accepted in transport mode only; a tunnel that no template
	// asked for rejects the packet.
	xerr_idx = xfrm_secpath_tunnel_at(sp, k);
	if (xerr_idx >= 0)
		goto reject;
	xfrm_pol_put(pol);
	// Recorded for a later check of the same packet. The shared empty path is constant and must
	// not be written.
	if (sp != &xfrm_empty_sec_path)
		((struct sec_path *)sp)->verified_cnt = k;
	return 1;

reject:
	xfrm_secpath_reject(xerr_idx, skb, &fl);
	xfrm_pol_put(pol);
	return 0;
}
EXPORT_SYMBOL(__xfrm_policy_check);
