// Neighbour tables: entries hashed per family, created with size limits
// and a bounded forced reclaim, reclaimed periodically, flushed when a
// device goes down; the reachability state machine with its timer, queue
// and probes, the output functions and the cached link-layer header; the
// proxy entries and the delayed proxy queue.
//
// This is a uniprocessor build: every writer section below runs with
// bottom halves disabled, and that is its whole exclusion. Readers of the
// chains use RCU; freed entries, hash tables and parameter sets wait for a
// grace period.
#define pr_fmt(fmt) "neighbour: " fmt

#include <net/neighbour.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/log2.h>
#include <zelvo/percpu.h>
#include <zelvo/random.h>
#include <zelvo/bottom_half.h>
#include <zelvo/timekeeping.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/dump_stack.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/err.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/inet.h>
#include <zelvo/netlink.h>
#include <zelvo/fs.h>
#include <uapi/rtnetlink.h>
#include <uapi/if.h>

struct neigh_table *neigh_tables[NEIGH_NR_TABLES];
EXPORT_SYMBOL(neigh_tables);

static void neigh_timer_fire(struct timer_list *t);
static void neigh_update_notify(struct neighbour *n, u32 nlmsg_pid);
static void pneigh_ifdown_and_unlock(struct neigh_table *tbl, struct net_device *dev, bool skip_perm);
static void pneigh_purge_queue(struct sk_buff_head *list, struct net_namespace *net, int family);

static inline unsigned long neigh_retrans(const struct neigh_parms *p)
{
	int t = NEIGH_VAR(p, RETRANS_TIME);
	return t > 1 ? (unsigned long)t : 1;
}

int neigh_discard_output(struct neighbour *n, struct sk_buff *skb)
{
	(void)n;
	kfree_skb(skb);
	return -ENETDOWN;
}
EXPORT_SYMBOL(neigh_discard_output);

unsigned long neigh_rand_reach_time(unsigned long base)
{
	return base ? get_random_u32_below((u32)base) + (base >> 1) : 0;
}
EXPORT_SYMBOL(neigh_rand_reach_time);

// The announcement of a removal: user space, then the netevent listeners.
static void neigh_cleanup_and_release(struct neighbour *n)
{
	neigh_send_event(n, RTM_DELNEIGH, 0, 0);
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	neigh_release(n);
}

static u32 neigh_bucket(const struct neigh_table *tbl, const struct neigh_hashtab *nht, const void *key,
			const struct net_device *dev)
{
	return tbl->hash(key, dev, (u32 *)nht->rnd) >> (32 - nht->shift);
}

// The timer holds a reference while pending.
static int neigh_stop_timer(struct neighbour *n)
{
	if ((n->state & NUD_IN_TIMER) && timer_delete(&n->timer)) {
		neigh_release(n);
		return 1;
	}
	return 0;
}

static void neigh_arm_timer(struct neighbour *n, unsigned long when)
{
	// One day short of the largest distance into the past that still compares right.
	unsigned long mint = jiffies - (LONG_MAX - 86400 * HZ);

	neigh_hold(n);
	if (!time_in_range(n->confirmed_at, mint, jiffies))
		n->confirmed_at = mint;
	if (time_before(n->used_at, n->confirmed_at))
		n->used_at = n->confirmed_at;
	if (unlikely(mod_timer(&n->timer, when))) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->state);
		dump_stack();
	}
}

static void neigh_set_dead(struct neighbour *n)
{
	n->dead = 1;
	if (!list_empty(&n->gc_link)) {
		list_del_init(&n->gc_link);
		atomic_dec(&n->tbl->gc_count);
	}
	if (!list_empty(&n->managed_link))
		list_del_init(&n->managed_link);
}

// Removes an entry no one else holds; bottom halves are disabled.
static bool neigh_unlink_one(struct neighbour *ndel, struct neigh_table *tbl)
{
	struct neigh_hashtab *nht = tbl->hashtab;
	struct neighbour **np = &nht->buckets[neigh_bucket(tbl, nht, ndel->key, ndel->dev)];
	struct neighbour *n;

	while ((n = *np) != nullptr) {
		if (n == ndel) {
			if (refcount_read(&n->refcnt) != 1)
				return false;
			rcu_assign_pointer(*np, n->next);
			neigh_set_dead(n);
			neigh_cleanup_and_release(n);
			return true;
		}
		np = &n->next;
	}
	return false;
}

// Reclaim on creation: bounded by max_clean removals and a 1 ms budget.
static int neigh_forced_gc(struct neigh_table *tbl)
{
	int max_clean = atomic_read(&tbl->gc_count) - tbl->gc_thresh2;
	u64 deadline = ktime_get_ns() + 1000000;
	unsigned long tref = jiffies - 5 * HZ;
	struct list_head *pos, *tmp;
	int shrunk = 0;
	int examined = 0;

	NEIGH_STAT_INC(tbl, forced_gc_runs);
	local_bh_disable();
	// Plain node walks: an entry pointer is formed only for real entries.
	list_for_each_safe(pos, tmp, &tbl->gc_head) {
		struct neighbour *n = list_entry(pos, struct neighbour, gc_link);

		if (refcount_read(&n->refcnt) != 1)
			continue;
		u8 state = n->state;
		bool remove = state == NUD_FAILED || state == NUD_NOARP ||
			      (tbl->key_is_multicast && tbl->key_is_multicast(n->key)) ||
			      !time_in_range(n->updated_at, tref, jiffies);
		if (remove && neigh_unlink_one(n, tbl))
			shrunk++;
		if (shrunk >= max_clean)
			break;
		if (++examined == 16) {
			// Out of time: stop without counting this as a complete flush.
			if (ktime_get_ns() > deadline)
				goto unlock;
			examined = 0;
		}
	}
	WRITE_ONCE(tbl->last_flush, jiffies);
unlock:
	local_bh_enable();
	return shrunk;
}

static struct neigh_hashtab *neigh_hashtab_alloc(unsigned int shift)
{
	size_t size = sizeof(struct neighbour *) << shift;
	struct neigh_hashtab *nht = (struct neigh_hashtab *)kmalloc(sizeof(*nht), GFP_ATOMIC);

	if (!nht)
		return nullptr;
	if (size <= PAGE_SIZE)
		nht->buckets = (struct neighbour **)kzalloc(size, GFP_ATOMIC);
	else
		nht->buckets = (struct neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size));
	if (!nht->buckets) {
		kfree(nht);
		return nullptr;
	}
	nht->shift = shift;
	for (u32 &w : nht->rnd)
		w = get_random_u32() | 1;
	return nht;
}

static void neigh_hashtab_free_rcu(struct callback_head *head)
{
	struct neigh_hashtab *nht = container_of(head, struct neigh_hashtab, rcu);
	size_t size = sizeof(struct neighbour *) << nht->shift;

	if (size <= PAGE_SIZE)
		kfree(nht->buckets);
	else
		free_pages((unsigned long)nht->buckets, get_order(size));
	kfree(nht);
}

static struct neigh_hashtab *neigh_hash_grow(struct neigh_table *tbl, unsigned int new_shift)
{
	struct neigh_hashtab *old = tbl->hashtab;
	struct neigh_hashtab *nht;

	NEIGH_STAT_INC(tbl, hash_grows);
	nht = neigh_hashtab_alloc(new_shift);
	if (!nht)
		return old;
	for (u32 i = 0; i < (1U << old->shift); i++) {
		struct neighbour *n, *next;

		for (n = old->buckets[i]; n; n = next) {
			u32 hash = neigh_bucket(tbl, nht, n->key, n->dev);

			next = n->next;
			n->next = nht->buckets[hash];
			rcu_assign_pointer(nht->buckets[hash], n);
		}
	}
	rcu_assign_pointer(tbl->hashtab, nht);
	call_rcu(&old->rcu, neigh_hashtab_free_rcu);
	return nht;
}

static struct neighbour *neigh_lookup_noref(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	struct neigh_hashtab *nht = rcu_dereference(tbl->hashtab);
	struct neighbour *n;

	for (n = rcu_dereference(nht->buckets[neigh_bucket(tbl, nht, pkey, dev)]); n; n = rcu_dereference(n->next))
		if (n->dev == dev && tbl->key_eq(n, pkey))
			return n;
	return nullptr;
}

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	struct neighbour *n;

	NEIGH_STAT_INC(tbl, lookups);
	rcu_read_lock();
	n = neigh_lookup_noref(tbl, pkey, dev);
	if (n) {
		if (!refcount_inc_not_zero(&n->refcnt))
			n = nullptr;
		NEIGH_STAT_INC(tbl, hits);
	}
	rcu_read_unlock();
	return n;
}
EXPORT_SYMBOL(neigh_lookup);

static void neigh_parms_put(struct neigh_parms *p)
{
	if (refcount_dec_and_test(&p->refcnt))
		kfree(p);
}

struct neighbour *neigh_create_entry(struct neigh_table *tbl, const void *pkey, struct net_device *dev, u32 flags,
				     bool exempt_from_gc, bool want_ref)
{
	unsigned long now = jiffies;
	const struct net_device_ops *ops = dev->device_ops;
	struct neigh_hashtab *nht;
	struct neighbour *n, *n1;
	u32 hash_val;
	int err;

	if (!exempt_from_gc) {
		int entries = atomic_inc_return(&tbl->gc_count) - 1;

		if (entries >= tbl->gc_thresh3 ||
		    (entries >= tbl->gc_thresh2 && time_after(now, READ_ONCE(tbl->last_flush) + 5 * HZ))) {
			if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
				if (net_ratelimit())
					pr_info("%s: neighbor table overflow!\n", tbl->name);
				NEIGH_STAT_INC(tbl, table_fulls);
				atomic_dec(&tbl->gc_count);
				return (struct neighbour *)ERR_PTR(-ENOBUFS);
			}
		}
	}

	n = (struct neighbour *)kzalloc(tbl->entry_size + dev->neigh_private_len, GFP_ATOMIC);
	if (!n) {
		if (!exempt_from_gc)
			atomic_dec(&tbl->gc_count);
		return (struct neighbour *)ERR_PTR(-ENOBUFS);
	}

	__skb_queue_head_init(&n->pending);
	n->pending_bytes = 0;
	n->updated_at = n->used_at = now;
	n->state = NUD_NONE;
	n->output = neigh_discard_output;
	n->flags = flags;
	seqcount_init(&n->ha_seq);
	seqcount_init(&n->hh.hdr_seq);
	n->parms = &tbl->parms;
	refcount_inc(&tbl->parms.refcnt);
	timer_setup(&n->timer, neigh_timer_fire, 0);
	NEIGH_STAT_INC(tbl, allocs);
	n->tbl = tbl;
	refcount_set(&n->refcnt, 1);
	n->dead = 1;
	INIT_LIST_HEAD(&n->gc_link);
	INIT_LIST_HEAD(&n->managed_link);
	atomic_inc(&tbl->entry_count);

	memcpy(n->key, pkey, tbl->key_len);
	n->dev = dev;
	netdev_ref_hold(dev);

	if (tbl->constructor && (err = tbl->constructor(n)) < 0)
		goto out_release;
	if (ops && ops->ndo_neigh_construct && (err = ops->ndo_neigh_construct(dev, n)) < 0)
		goto out_release;
	// The constructor may have moved the entry to the device's own set.
	if (n->parms->neigh_setup && (err = n->parms->neigh_setup(n)) < 0)
		goto out_release;

	// Never counted as recently confirmed.
	n->confirmed_at = now - 2 * (unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME);

	local_bh_disable();
	nht = tbl->hashtab;
	if ((u32)atomic_read(&tbl->entry_count) > (1U << nht->shift))
		nht = neigh_hash_grow(tbl, nht->shift + 1);
	hash_val = neigh_bucket(tbl, nht, n->key, dev);

	if (n->parms->dead) {
		err = -EINVAL;
		goto out_unlock;
	}
	for (n1 = nht->buckets[hash_val]; n1; n1 = n1->next) {
		if (n1->dev == dev && !memcmp(n1->key, n->key, tbl->key_len)) {
			// Another creator won: its entry is the one.
			if (want_ref)
				neigh_hold(n1);
			local_bh_enable();
			if (!exempt_from_gc)
				atomic_dec(&tbl->gc_count);
			neigh_release(n);
			return n1;
		}
	}
	n->dead = 0;
	if (!exempt_from_gc)
		list_add_tail(&n->gc_link, &tbl->gc_head);
	if (flags & NTF_MANAGED)
		list_add_tail(&n->managed_link, &tbl->managed_head);
	if (want_ref)
		neigh_hold(n);
	n->next = nht->buckets[hash_val];
	rcu_assign_pointer(nht->buckets[hash_val], n);
	local_bh_enable();
	return n;

out_unlock:
	local_bh_enable();
out_release:
	if (!exempt_from_gc)
		atomic_dec(&tbl->gc_count);
	neigh_release(n);
	return (struct neighbour *)ERR_PTR(err);
}
EXPORT_SYMBOL(neigh_create_entry);

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref)
{
	return neigh_create_entry(tbl, pkey, dev, 0, false, want_ref);
}
EXPORT_SYMBOL(__neigh_create);

void neigh_destroy(struct neighbour *n)
{
	struct net_device *dev = n->dev;

	NEIGH_STAT_INC(n->tbl, destroys);
	if (!n->dead) {
		pr_warn("Destroying alive neighbour %p\n", n);
		dump_stack();
		return;
	}
	// A pending timer holds a reference, so none can be pending here; its
	// reference cannot be given back to an entry already at zero.
	if ((n->state & NUD_IN_TIMER) && timer_delete(&n->timer))
		pr_warn("Impossible event\n");

	local_bh_disable();
	skb_queue_purge_reason(&n->pending, DROP_REASON_QUEUE_PURGE);
	n->pending_bytes = 0;
	local_bh_enable();

	if (dev->device_ops && dev->device_ops->ndo_neigh_destroy)
		dev->device_ops->ndo_neigh_destroy(dev, n);
	netdev_ref_put(dev);
	neigh_parms_put(n->parms);
	atomic_dec(&n->tbl->entry_count);
	kfree_rcu(n, rcu);
}
EXPORT_SYMBOL(neigh_destroy);

// Packets go through the family's resolving output again.
static void neigh_suspect(struct neighbour *n) { n->output = n->ops->output; }
static void neigh_connect(struct neighbour *n) { n->output = n->ops->connected_output; }

// Bottom halves disabled: unlink every entry of dev (every entry when null).
static void neigh_flush_entries(struct neigh_table *tbl, struct net_device *dev, bool skip_perm)
{
	struct neigh_hashtab *nht = tbl->hashtab;

	for (u32 i = 0; i < (1U << nht->shift); i++) {
		struct neighbour **np = &nht->buckets[i];
		struct neighbour *n;

		while ((n = *np) != nullptr) {
			if ((dev && n->dev != dev) || (skip_perm && (n->state & NUD_PERMANENT))) {
				np = &n->next;
				continue;
			}
			rcu_assign_pointer(*np, n->next);
			neigh_stop_timer(n);
			neigh_set_dead(n);
			if (refcount_read(&n->refcnt) != 1) {
				// Still held: it stays valid but sends nothing more.
				skb_queue_purge_reason(&n->pending, DROP_REASON_QUEUE_PURGE);
				n->pending_bytes = 0;
				n->output = neigh_discard_output;
				n->state = (n->state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
			}
			neigh_cleanup_and_release(n);
		}
	}
}

void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
	local_bh_disable();
	neigh_flush_entries(tbl, dev, false);
	local_bh_enable();
}
EXPORT_SYMBOL(neigh_changeaddr);

static int neigh_down_common(struct neigh_table *tbl, struct net_device *dev, bool skip_perm)
{
	local_bh_disable();
	neigh_flush_entries(tbl, dev, skip_perm);
	pneigh_ifdown_and_unlock(tbl, dev, skip_perm);
	pneigh_purge_queue(&tbl->proxy_queue, dev ? dev_net(dev) : nullptr, tbl->family);
	if (skb_queue_empty(&tbl->proxy_queue))
		timer_delete_sync(&tbl->proxy_timer);
	return 0;
}

int neigh_carrier_down(struct neigh_table *tbl, struct net_device *dev)
{
	return neigh_down_common(tbl, dev, true);
}
EXPORT_SYMBOL(neigh_carrier_down);

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
	return neigh_down_common(tbl, dev, false);
}
EXPORT_SYMBOL(neigh_ifdown);

struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
	const struct net_device_ops *ops = dev->device_ops;
	struct neigh_parms *p = (struct neigh_parms *)kmemdup(&tbl->parms, sizeof(*p), GFP_KERNEL);

	if (!p)
		return nullptr;
	p->table = tbl;
	refcount_set(&p->refcnt, 1);
	p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
	p->proxy_backlog = 0;
	netdev_ref_hold(dev);
	p->dev = dev;
	p->net = dev_net(dev);
	p->sysctl = nullptr;
	p->dead = 0;
	if (ops && ops->ndo_neigh_setup && ops->ndo_neigh_setup(dev, p)) {
		netdev_ref_put(dev);
		kfree(p);
		return nullptr;
	}
	local_bh_disable();
	list_add(&p->link, &tbl->parms.link);
	local_bh_enable();
	p->values_set = 0;
	return p;
}
EXPORT_SYMBOL(neigh_parms_alloc);

static void neigh_parms_free_rcu(struct callback_head *head)
{
	neigh_parms_put(container_of(head, struct neigh_parms, rcu));
}

void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
	if (!parms || parms == &tbl->parms)
		return;
	local_bh_disable();
	list_del(&parms->link);
	parms->dead = 1;
	local_bh_enable();
	netdev_ref_put(parms->dev);
	call_rcu(&parms->rcu, neigh_parms_free_rcu);
}
EXPORT_SYMBOL(neigh_parms_release);

static void neigh_gc_work(struct work_struct *work)
{
	struct neigh_table *tbl = container_of(work, struct neigh_table, gc_work.work);
	struct neigh_hashtab *nht;

	NEIGH_STAT_INC(tbl, periodic_gc_runs);
	local_bh_disable();
	nht = tbl->hashtab;

	if (time_after(jiffies, tbl->last_reach_refresh + 300 * HZ)) {
		struct neigh_parms *p;

		tbl->last_reach_refresh = jiffies;
		list_for_each_entry(p, &tbl->parms_head, link)
			p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
	}

	if (atomic_read(&tbl->entry_count) < tbl->gc_thresh1)
		goto out;

	for (u32 i = 0; i < (1U << nht->shift); i++) {
		struct neighbour **np = &nht->buckets[i];
		struct neighbour *n;

		while ((n = *np) != nullptr) {
			u8 state = n->state;

			if ((state & NUD_GC_SKIP) || (n->flags & NTF_EXT_LEARNED)) {
				np = &n->next;
				continue;
			}
			if (time_before(n->used_at, n->confirmed_at) && time_after_eq(jiffies, n->confirmed_at))
				n->used_at = n->confirmed_at;
			if (refcount_read(&n->refcnt) == 1 &&
			    (state == NUD_FAILED ||
			     !time_in_range_open(jiffies, n->used_at,
						 n->used_at + (unsigned long)NEIGH_VAR(n->parms, GC_STALE_TIME)))) {
				rcu_assign_pointer(*np, n->next);
				neigh_set_dead(n);
				neigh_cleanup_and_release(n);
				continue;
			}
			np = &n->next;
		}
		// Let others in between buckets; the table may have grown meanwhile.
		local_bh_enable();
		cond_resched();
		local_bh_disable();
		nht = tbl->hashtab;
	}
out:
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
			   (unsigned long)(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) >> 1));
	local_bh_enable();
}

// The state machine.

static int neigh_max_probes(const struct neighbour *n)
{
	const struct neigh_parms *p = n->parms;

	return NEIGH_VAR(p, UCAST_SOLICIT) + NEIGH_VAR(p, APP_SOLICIT) +
	       ((n->state & NUD_PROBE) ? NEIGH_VAR(p, MCAST_RESOLICIT) : NEIGH_VAR(p, MCAST_SOLICIT));
}

static void neigh_send_probe(struct neighbour *n)
{
	struct sk_buff *skb = skb_peek_tail(&n->pending);

	// The family solicits with a copy of the newest waiting packet, if any.
	if (skb)
		skb = skb_clone(skb, GFP_ATOMIC);
	if (n->ops->solicit)
		n->ops->solicit(n, skb);
	atomic_inc(&n->probes);
	if (skb)
		kfree_skb(skb);
}

// Resolution failed: each waiting packet gets the family's error report.
static void neigh_fail_queue(struct neighbour *n)
{
	struct sk_buff *skb;

	NEIGH_STAT_INC(n->tbl, res_failed);
	n->updated_at = jiffies;
	while (n->state == NUD_FAILED && (skb = __skb_dequeue(&n->pending)) != nullptr) {
		local_bh_enable();
		n->ops->error_report(n, skb);
		local_bh_disable();
	}
	skb_queue_purge_reason(&n->pending, DROP_REASON_QUEUE_PURGE);
	n->pending_bytes = 0;
}

static void neigh_timer_fire(struct timer_list *t)
{
	struct neighbour *n = from_timer(n, t, timer);
	const struct neigh_parms *p;
	unsigned long now, next;
	bool notify = false;
	u8 state;

	local_bh_disable();
	p = n->parms;
	state = n->state;
	now = jiffies;
	next = now + HZ;

	if (!(state & NUD_IN_TIMER))
		goto out;

	if (state & NUD_REACHABLE) {
		if (time_before_eq(now, n->confirmed_at + (unsigned long)p->reachable_time)) {
			next = n->confirmed_at + (unsigned long)p->reachable_time;
		} else if (time_before_eq(now, n->used_at + (unsigned long)NEIGH_VAR(p, DELAY_FIRST_PROBE_TIME))) {
			WRITE_ONCE(n->state, NUD_DELAY);
			n->updated_at = jiffies;
			neigh_suspect(n);
			next = now + (unsigned long)NEIGH_VAR(p, DELAY_FIRST_PROBE_TIME);
		} else {
			WRITE_ONCE(n->state, NUD_STALE);
			n->updated_at = jiffies;
			neigh_suspect(n);
			notify = true;
		}
	} else if (state & NUD_DELAY) {
		if (time_before_eq(now, n->confirmed_at + (unsigned long)NEIGH_VAR(p, DELAY_FIRST_PROBE_TIME))) {
			WRITE_ONCE(n->state, NUD_REACHABLE);
			n->updated_at = jiffies;
			neigh_connect(n);
			notify = true;
			next = n->confirmed_at + (unsigned long)p->reachable_time;
		} else {
			WRITE_ONCE(n->state, NUD_PROBE);
			n->updated_at = jiffies;
			atomic_set(&n->probes, 0);
			notify = true;
			next = now + neigh_retrans(p);
		}
	} else {
		// Incomplete or probe: the next probe one interval on.
		next = now + neigh_retrans(p);
	}

	if ((n->state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probes) >= neigh_max_probes(n)) {
		WRITE_ONCE(n->state, NUD_FAILED);
		notify = true;
		neigh_fail_queue(n);
		goto out;
	}

	if (n->state & NUD_IN_TIMER) {
		if (time_before(next, jiffies + 1))
			next = jiffies + 1;
		if (!mod_timer(&n->timer, next))
			neigh_hold(n);
	}
	if (n->state & (NUD_INCOMPLETE | NUD_PROBE))
		neigh_send_probe(n);
out:
	local_bh_enable();
	if (notify)
		neigh_update_notify(n, 0);
	neigh_release(n);
}

int __neigh_event_send(struct neighbour *n, struct sk_buff *skb, bool immediate_ok)
{
	const struct neigh_parms *p = n->parms;
	bool immediate_probe = false;
	int rc = 0;

	local_bh_disable();
	if (n->state & NUD_SEND_READY)
		goto out_unlock;
	if (n->dead) {
		if (n->state & NUD_STALE)
			goto out_unlock;
		local_bh_enable();
		kfree_skb_reason(skb, DROP_REASON_NEIGH_DEAD);
		return 1;
	}

	if (!(n->state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (NEIGH_VAR(p, MCAST_SOLICIT) + NEIGH_VAR(p, APP_SOLICIT)) {
			unsigned long now = jiffies, next;

			atomic_set(&n->probes, NEIGH_VAR(p, UCAST_SOLICIT));
			neigh_stop_timer(n);
			WRITE_ONCE(n->state, NUD_INCOMPLETE);
			n->updated_at = now;
			if (immediate_ok) {
				immediate_probe = true;
				next = now + neigh_retrans(p);
			} else {
				next = now + 1;
			}
			neigh_arm_timer(n, next);
		} else {
			WRITE_ONCE(n->state, NUD_FAILED);
			n->updated_at = jiffies;
			local_bh_enable();
			kfree_skb_reason(skb, DROP_REASON_NEIGH_FAILED);
			return 1;
		}
	} else if (n->state & NUD_STALE) {
		neigh_stop_timer(n);
		WRITE_ONCE(n->state, NUD_DELAY);
		n->updated_at = jiffies;
		neigh_arm_timer(n, jiffies + (unsigned long)NEIGH_VAR(p, DELAY_FIRST_PROBE_TIME));
	}

	if (n->state == NUD_INCOMPLETE) {
		if (skb) {
			// Bounded in bytes: the oldest make room, the new packet always waits.
			while (n->pending_bytes + skb->truesize > (u32)NEIGH_VAR(p, UNRES_QLEN_BYTES)) {
				struct sk_buff *old = __skb_dequeue(&n->pending);

				if (!old)
					break;
				n->pending_bytes -= old->truesize;
				kfree_skb_reason(old, DROP_REASON_NEIGH_QUEUEFULL);
				NEIGH_STAT_INC(n->tbl, unres_discards);
			}
			skb_dst_force(skb);
			__skb_queue_tail(&n->pending, skb);
			n->pending_bytes += skb->truesize;
		}
		rc = 1;
	}
out_unlock:
	if (immediate_probe)
		neigh_send_probe(n);
	local_bh_enable();
	return rc;
}
EXPORT_SYMBOL(__neigh_event_send);

static void neigh_update_hhs(struct neighbour *n)
{
	const struct header_ops *hops = n->dev->header_ops;

	if (hops && hops->cache_update && READ_ONCE(n->hh.hdr_len)) {
		write_seqcount_begin(&n->hh.hdr_seq);
		hops->cache_update(&n->hh, n->dev, n->ha);
		write_seqcount_end(&n->hh.hdr_seq);
	}
}

static void neigh_update_gc_list(struct neighbour *n)
{
	struct neigh_table *tbl = n->tbl;

	local_bh_disable();
	if (!n->dead) {
		bool exempt = (n->state & NUD_PERMANENT) || (n->flags & NTF_EXT_LEARNED);
		bool on_gc = !list_empty(&n->gc_link);

		if (exempt && on_gc) {
			list_del_init(&n->gc_link);
			atomic_dec(&tbl->gc_count);
		} else if (!exempt && !on_gc) {
			list_add_tail(&n->gc_link, &tbl->gc_head);
			atomic_inc(&tbl->gc_count);
		}
	}
	local_bh_enable();
}

static void neigh_update_managed_list(struct neighbour *n)
{
	local_bh_disable();
	if (!n->dead) {
		bool managed = n->flags & NTF_MANAGED;
		bool on_list = !list_empty(&n->managed_link);

		if (managed && !on_list)
			list_add_tail(&n->managed_link, &n->tbl->managed_head);
		else if (!managed && on_list)
			list_del_init(&n->managed_link);
	}
	local_bh_enable();
}

static void neigh_update_notify(struct neighbour *n, u32 nlmsg_pid)
{
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	neigh_send_event(n, RTM_NEWNEIGH, 0, nlmsg_pid);
}

int neigh_update_core(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
		      struct netlink_ext_ack *extack)
{
	bool gc_update = false, managed_update = false;
	struct net_device *dev = n->dev;
	int update_isrouter = 0;
	bool notify = false;
	u8 old;
	int err;

	local_bh_disable();
	old = n->state;
	err = -EPERM;
	if (n->dead) {
		nl_set_err_msg(extack, "Neighbor entry is now dead");
		local_bh_enable();
		return err;
	}
	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;

	if (flags & NEIGH_UPDATE_F_ADMIN) {
		u32 ext = (flags & NEIGH_UPDATE_F_EXT_LEARNED) ? NTF_EXT_LEARNED : 0;
		u32 managed = (flags & NEIGH_UPDATE_F_MANAGED) ? NTF_MANAGED : 0;

		if ((n->flags ^ ext) & NTF_EXT_LEARNED) {
			n->flags ^= NTF_EXT_LEARNED;
			notify = true;
			gc_update = true;
		}
		if ((n->flags ^ managed) & NTF_MANAGED) {
			n->flags ^= NTF_MANAGED;
			notify = true;
			managed_update = true;
		}
	}

	// Use and managed only start resolution (the caller's send check does it).
	if (flags & (NEIGH_UPDATE_F_USE | NEIGH_UPDATE_F_MANAGED)) {
		new_state = old & ~NUD_PERMANENT;
		WRITE_ONCE(n->state, new_state);
		err = 0;
		goto out;
	}

	if (!(new_state & NUD_VALID)) {
		neigh_stop_timer(n);
		if (old & NUD_CONNECTED)
			neigh_suspect(n);
		WRITE_ONCE(n->state, new_state);
		err = 0;
		notify = old & NUD_VALID;
		if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
			neigh_fail_queue(n);
			notify = true;
		}
		goto out;
	}

	if (!dev->addr_len) {
		lladdr = n->ha;
	} else if (lladdr) {
		if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len))
			lladdr = n->ha;
	} else {
		err = -EINVAL;
		if (!(old & NUD_VALID)) {
			nl_set_err_msg(extack, "No link layer address given");
			goto out;
		}
		lladdr = n->ha;
	}

	if (new_state & NUD_CONNECTED)
		n->confirmed_at = jiffies;

	err = 0;
	update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	if (old & NUD_VALID) {
		if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
			update_isrouter = 0;
			if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
				lladdr = n->ha;
				new_state = NUD_STALE;
			} else {
				goto out;
			}
		} else if (lladdr == n->ha && new_state == NUD_STALE && !(flags & NEIGH_UPDATE_F_ADMIN)) {
			// A confirmation of the same address never degrades the entry.
			new_state = old;
		}
	}

	if (new_state != old || lladdr != n->ha)
		n->updated_at = jiffies;

	if (new_state != old) {
		neigh_stop_timer(n);
		if (new_state & NUD_PROBE)
			atomic_set(&n->probes, 0);
		if (new_state & NUD_IN_TIMER)
			neigh_arm_timer(n, jiffies + ((new_state & NUD_REACHABLE) ? (unsigned long)n->parms->reachable_time : 0));
		WRITE_ONCE(n->state, new_state);
		notify = true;
	}

	if (lladdr != n->ha) {
		write_seqcount_begin(&n->ha_seq);
		memcpy(n->ha, lladdr, dev->addr_len);
		write_seqcount_end(&n->ha_seq);
		neigh_update_hhs(n);
		if (!(new_state & NUD_CONNECTED))
			n->confirmed_at = jiffies - 2 * (unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME);
		notify = true;
	}
	if (new_state == old)
		goto out;
	if (new_state & NUD_CONNECTED)
		neigh_connect(n);
	else
		neigh_suspect(n);

	if (!(old & NUD_VALID)) {
		struct sk_buff *skb;

		// Resolved: send what waited, through the route's own neighbour where it has one.
		while ((n->state & NUD_VALID) && (skb = __skb_dequeue(&n->pending)) != nullptr) {
			struct dst_entry *dst = skb_dst(skb);
			struct neighbour *n2 = nullptr, *n1 = n;

			local_bh_enable();
			rcu_read_lock();
			if (dst && dst->obsolete != DST_OBSOLETE_DEAD) {
				if (WARN_ON_ONCE(!dst->ops->neigh_lookup)) {
					n2 = nullptr;
				} else {
					n2 = dst->ops->neigh_lookup(dst, skb, nullptr);
					if (IS_ERR(n2))
						n2 = nullptr;
				}
				if (n2)
					n1 = n2;
			}
			n1->output(n1, skb);
			if (n2)
				neigh_release(n2);
			rcu_read_unlock();
			local_bh_disable();
		}
		skb_queue_purge_reason(&n->pending, DROP_REASON_QUEUE_PURGE);
		n->pending_bytes = 0;
	}
out:
	if (update_isrouter) {
		u32 router = (flags & NEIGH_UPDATE_F_ISROUTER) ? NTF_ROUTER : 0;

		if ((n->flags ^ router) & NTF_ROUTER) {
			n->flags ^= NTF_ROUTER;
			notify = true;
		}
	}
	local_bh_enable();

	if (((new_state ^ old) & NUD_PERMANENT) || gc_update)
		neigh_update_gc_list(n);
	if (managed_update)
		neigh_update_managed_list(n);
	if (notify)
		neigh_update_notify(n, nlmsg_pid);
	return err;
}
EXPORT_SYMBOL(neigh_update_core);

int neigh_update(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid)
{
	return neigh_update_core(n, lladdr, new_state, flags, nlmsg_pid, nullptr);
}
EXPORT_SYMBOL(neigh_update);

void __neigh_set_probe_once(struct neighbour *n)
{
	if (n->dead)
		return;
	n->updated_at = jiffies;
	if (!(n->state & NUD_FAILED))
		return;
	WRITE_ONCE(n->state, NUD_INCOMPLETE);
	// One more timer run, which fails unless an answer came.
	atomic_set(&n->probes, neigh_max_probes(n));
	neigh_arm_timer(n, jiffies + neigh_retrans(n->parms));
}
EXPORT_SYMBOL(__neigh_set_probe_once);

struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev)
{
	struct neighbour *n = neigh_lookup(tbl, saddr, dev);

	if (!n && (lladdr || !dev->addr_len)) {
		n = __neigh_create(tbl, saddr, dev, true);
		if (IS_ERR(n))
			n = nullptr;
	}
	if (n)
		neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
	return n;
}
EXPORT_SYMBOL(neigh_event_ns);

// The device's header with dst as destination; 0 when the device writes none.
static int neigh_hard_header(struct sk_buff *skb, struct net_device *dev, const void *daddr)
{
	const struct header_ops *hops = dev->header_ops;

	if (!hops || !hops->create)
		return 0;
	return hops->create(skb, dev, ntohs(skb->protocol), daddr, nullptr, skb->len);
}

// Writes the header from ha, again if ha changed meanwhile; then transmits.
static int neigh_header_and_xmit(struct neighbour *n, struct sk_buff *skb)
{
	struct net_device *dev = n->dev;
	unsigned int seq;
	int err;

	do {
		int off = skb_network_offset(skb);

		if (off > 0)
			skb_pull(skb, (unsigned int)off);
		seq = read_seqcount_begin(&n->ha_seq);
		err = neigh_hard_header(skb, dev, n->ha);
	} while (read_seqcount_retry(&n->ha_seq, seq));

	if (err >= 0)
		return dev_queue_xmit(skb);
	kfree_skb(skb);
	return -EINVAL;
}

int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb)
{
	struct net_device *dev = n->dev;

	if (neigh_event_send(n, skb))
		return 0;
	if (dev->header_ops && dev->header_ops->cache && !READ_ONCE(n->hh.hdr_len)) {
		local_bh_disable();
		if (!n->hh.hdr_len)
			dev->header_ops->cache(n, &n->hh, n->tbl->protocol);
		local_bh_enable();
	}
	return neigh_header_and_xmit(n, skb);
}
EXPORT_SYMBOL(neigh_resolve_output);

int neigh_connected_output(struct neighbour *n, struct sk_buff *skb)
{
	return neigh_header_and_xmit(n, skb);
}
EXPORT_SYMBOL(neigh_connected_output);

int neigh_direct_output(struct neighbour *n, struct sk_buff *skb)
{
	(void)n;
	return dev_queue_xmit(skb);
}
EXPORT_SYMBOL(neigh_direct_output);

static struct neighbour *neigh_ipv4_lookup_noref(struct neigh_table *tbl, struct net_device *dev, u32 key)
{
	struct neigh_hashtab *nht = rcu_dereference(tbl->hashtab);
	struct neighbour *n;

	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT))
		key = 0;
	u32 hash = neigh_ipv4_hash(key, dev, nht->rnd[0]) >> (32 - nht->shift);
	for (n = rcu_dereference(nht->buckets[hash]); n; n = rcu_dereference(n->next))
		if (n->dev == dev && *(const u32 *)n->key == key)
			return n;
	return nullptr;
}

int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb)
{
	int err = -EAFNOSUPPORT;

	if (index >= 0 && index < NEIGH_NR_TABLES) {
		struct neigh_table *tbl = neigh_tables[index];
		struct neighbour *n;

		if (!tbl)
			return err;
		rcu_read_lock();
		if (index == NEIGH_ARP_TABLE) {
			u32 key;

			memcpy(&key, addr, sizeof(key));
			n = neigh_ipv4_lookup_noref(tbl, dev, key);
		} else {
			n = neigh_lookup_noref(tbl, addr, dev);
		}
		if (!n)
			n = __neigh_create(tbl, addr, dev, false);
		if (IS_ERR(n)) {
			rcu_read_unlock();
			kfree_skb(skb);
			return (int)PTR_ERR(n);
		}
		err = n->output(n, skb);
		rcu_read_unlock();
	} else if (index == NEIGH_LINK_TABLE) {
		err = neigh_hard_header(skb, dev, addr);
		if (err < 0) {
			kfree_skb(skb);
			return err;
		}
		err = dev_queue_xmit(skb);
	}
	return err;
}
EXPORT_SYMBOL(neigh_xmit);

static void neigh_managed_probe_work(struct work_struct *work)
{
	struct neigh_table *tbl = container_of(work, struct neigh_table, managed_work.work);
	struct list_head *pos;

	local_bh_disable();
	list_for_each(pos, &tbl->managed_head)
		neigh_event_send_probe(list_entry(pos, struct neighbour, managed_link), nullptr, false);
	queue_delayed_work(system_power_efficient_wq, &tbl->managed_work,
			   (unsigned long)NEIGH_VAR(&tbl->parms, INTERVAL_PROBE_TIME_MS));
	local_bh_enable();
}

void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
	struct neigh_hashtab *nht;

	local_bh_disable();
	nht = tbl->hashtab;
	for (u32 i = 0; i < (1U << nht->shift); i++)
		for (struct neighbour *n = nht->buckets[i]; n; n = n->next)
			cb(n, cookie);
	local_bh_enable();
}
EXPORT_SYMBOL(neigh_for_each);

void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
	struct neigh_hashtab *nht = tbl->hashtab;

	for (u32 i = 0; i < (1U << nht->shift); i++) {
		struct neighbour **np = &nht->buckets[i];
		struct neighbour *n;

		while ((n = *np) != nullptr) {
			if (cb(n)) {
				rcu_assign_pointer(*np, n->next);
				neigh_set_dead(n);
				neigh_cleanup_and_release(n);
			} else {
				np = &n->next;
			}
		}
	}
}
EXPORT_SYMBOL(__neigh_for_each_release);

// Proxy entries.

static u32 pneigh_hash(const void *pkey, unsigned int key_len)
{
	u32 h;

	// The last four bytes as one word in this machine's order, folded to 4 bits.
	memcpy(&h, (const u8 *)pkey + key_len - 4, 4);
	h ^= h >> 16;
	h ^= h >> 8;
	h ^= h >> 4;
	return h & PNEIGH_HASHMASK;
}

static struct pneigh_node *pneigh_chain_find(struct pneigh_node *n, struct net_namespace *net, const void *pkey,
					     unsigned int key_len, struct net_device *dev)
{
	for (; n; n = n->next)
		if (!memcmp(n->key, pkey, key_len) && n->net == net && (n->dev == dev || !n->dev))
			return n;
	return nullptr;
}

struct pneigh_node *__pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *pkey,
				    struct net_device *dev)
{
	unsigned int key_len = tbl->key_len;

	return pneigh_chain_find(tbl->proxy_buckets[pneigh_hash(pkey, key_len)], net, pkey, key_len, dev);
}
EXPORT_SYMBOL_GPL(__pneigh_lookup);

struct pneigh_node *pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *pkey,
				  struct net_device *dev, int creat)
{
	unsigned int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);
	struct pneigh_node *n;

	local_bh_disable();
	n = pneigh_chain_find(tbl->proxy_buckets[hash_val], net, pkey, key_len, dev);
	local_bh_enable();
	if (n || !creat)
		return n;

	ASSERT_RTNL();
	n = (struct pneigh_node *)kzalloc(sizeof(*n) + key_len, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->net = net;
	memcpy(n->key, pkey, key_len);
	n->dev = dev;
	if (dev)
		netdev_ref_hold(dev);
	if (tbl->proxy_constructor && tbl->proxy_constructor(n)) {
		if (dev)
			netdev_ref_put(dev);
		kfree(n);
		return nullptr;
	}
	local_bh_disable();
	n->next = tbl->proxy_buckets[hash_val];
	tbl->proxy_buckets[hash_val] = n;
	local_bh_enable();
	return n;
}
EXPORT_SYMBOL(pneigh_lookup);

static void pneigh_free(struct neigh_table *tbl, struct pneigh_node *n)
{
	if (tbl->proxy_destructor)
		tbl->proxy_destructor(n);
	if (n->dev)
		netdev_ref_put(n->dev);
	kfree(n);
}

int pneigh_delete(struct neigh_table *tbl, struct net_namespace *net, const void *pkey, struct net_device *dev)
{
	unsigned int key_len = tbl->key_len;
	struct pneigh_node *n, **np;

	local_bh_disable();
	for (np = &tbl->proxy_buckets[pneigh_hash(pkey, key_len)]; (n = *np) != nullptr; np = &n->next) {
		if (!memcmp(n->key, pkey, key_len) && n->dev == dev && n->net == net) {
			*np = n->next;
			local_bh_enable();
			pneigh_free(tbl, n);
			return 0;
		}
	}
	local_bh_enable();
	return -ENOENT;
}
EXPORT_SYMBOL(pneigh_delete);

// Entered with bottom halves disabled; leaves them enabled, then frees.
static void pneigh_ifdown_and_unlock(struct neigh_table *tbl, struct net_device *dev, bool skip_perm)
{
	struct pneigh_node *freelist = nullptr, *n, **np;

	for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
		np = &tbl->proxy_buckets[h];
		while ((n = *np) != nullptr) {
			if ((skip_perm && n->permanent) || (dev && n->dev != dev)) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			n->next = freelist;
			freelist = n;
		}
	}
	local_bh_enable();
	while ((n = freelist) != nullptr) {
		freelist = n->next;
		n->next = nullptr;
		pneigh_free(tbl, n);
	}
}

// The set whose backlog counts a queued packet of dev: the family's set on
// that device, found among the table's parameter sets.
static struct neigh_parms *neigh_dev_parms(struct neigh_table *tbl, const struct net_device *dev)
{
	struct neigh_parms *p;

	list_for_each_entry(p, &tbl->parms_head, link)
		if (p->dev == dev)
			return p;
	return nullptr;
}

static void neigh_proxy_backlog_dec(struct neigh_table *tbl, const struct net_device *dev)
{
	struct neigh_parms *p = dev ? neigh_dev_parms(tbl, dev) : nullptr;

	if (p)
		p->proxy_backlog--;
}

static void pneigh_purge_queue(struct sk_buff_head *list, struct net_namespace *net, int family)
{
	struct neigh_table *tbl = container_of(list, struct neigh_table, proxy_queue);
	struct sk_buff_head tmp;
	struct sk_buff *skb, *next;
	unsigned long flags;

	(void)family;
	__skb_queue_head_init(&tmp);
	spin_lock_irqsave(&list->lock, flags);
	for (skb = list->next; skb != (struct sk_buff *)list; skb = next) {
		next = skb->next;
		if (!net || dev_net(skb->dev) == net) {
			neigh_proxy_backlog_dec(tbl, skb->dev);
			__skb_unlink(skb, list);
			__skb_queue_tail(&tmp, skb);
		}
	}
	spin_unlock_irqrestore(&list->lock, flags);

	while ((skb = __skb_dequeue(&tmp)) != nullptr) {
		netdev_ref_put(skb->dev);
		kfree_skb(skb);
	}
}

static void neigh_proxy_timer_fire(struct timer_list *t)
{
	struct neigh_table *tbl = from_timer(tbl, t, proxy_timer);
	long sched_next = 0;
	unsigned long now = jiffies;
	struct sk_buff *skb, *n;

	spin_lock(&tbl->proxy_queue.lock);
	for (skb = tbl->proxy_queue.next; skb != (struct sk_buff *)&tbl->proxy_queue; skb = n) {
		n = skb->next;
		long tdif = (long)(NEIGH_CB(skb)->due_at - now);

		if (tdif <= 0) {
			struct net_device *dev = skb->dev;

			neigh_proxy_backlog_dec(tbl, dev);
			__skb_unlink(skb, &tbl->proxy_queue);
			if (tbl->proxy_redo && netif_running(dev)) {
				rcu_read_lock();
				tbl->proxy_redo(skb);
				rcu_read_unlock();
			} else {
				kfree_skb(skb);
			}
			netdev_ref_put(dev);
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
	}
	timer_delete(&tbl->proxy_timer);
	if (sched_next)
		mod_timer(&tbl->proxy_timer, jiffies + (unsigned long)sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
	unsigned long now = jiffies;
	unsigned long sched_next = now;
	int delay = NEIGH_VAR(p, PROXY_DELAY);

	if (delay > 0)
		sched_next += get_random_u32_below((u32)delay);

	// Tested before the increment: a device may hold proxy_qlen + 1 packets.
	if (p->proxy_backlog > (u32)NEIGH_VAR(p, PROXY_QLEN)) {
		kfree_skb(skb);
		return;
	}
	NEIGH_CB(skb)->due_at = sched_next;
	NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;

	spin_lock(&tbl->proxy_queue.lock);
	if (timer_delete(&tbl->proxy_timer)) {
		if (time_before(tbl->proxy_timer.expires, sched_next))
			sched_next = tbl->proxy_timer.expires;
	}
	skb_dst_drop(skb);
	netdev_ref_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_queue, skb);
	p->proxy_backlog++;
	mod_timer(&tbl->proxy_timer, sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}
EXPORT_SYMBOL(pneigh_enqueue);

// Until the neighbour messages exist, nothing is told to user space; the
// netevent chain carries every change.
void neigh_send_event(struct neighbour *n, int type, int flags, u32 pid)
{
	(void)n;
	(void)type;
	(void)flags;
	(void)pid;
}

// The table's /proc/net/stat file: a header line, then one counter line per processor.

static void *neigh_stats_seq_begin(struct seq_file *seq, loff_t *pos)
{
	(void)seq;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	if (*pos == 1)
		return per_cpu_ptr(((struct neigh_table *)pde_data(file_inode(seq->file)))->stats, 0);
	return nullptr;
}

static void *neigh_stats_seq_advance(struct seq_file *seq, void *v, loff_t *pos)
{
	(void)v;
	++*pos;
	return neigh_stats_seq_begin(seq, pos);
}

static void neigh_stats_seq_end(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
}

static int neigh_stats_seq_print(struct seq_file *seq, void *v)
{
	struct neigh_table *tbl = (struct neigh_table *)pde_data(file_inode(seq->file));
	struct neigh_stats *st = (struct neigh_stats *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast "
			      "rcv_probes_ucast periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
		return 0;
	}
	seq_printf(seq,
		   "%08x %08lx %08lx %08lx   %08lx %08lx %08lx   %08lx         %08lx         %08lx         %08lx       "
		   "%08lx            %08lx\n",
		   atomic_read(&tbl->entry_count), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
		   st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
		   st->forced_gc_runs, st->unres_discards, st->table_fulls);
	return 0;
}

static const struct seq_operations neigh_stat_seq_ops = {
	.start = neigh_stats_seq_begin,
	.stop = neigh_stats_seq_end,
	.next = neigh_stats_seq_advance,
	.show = neigh_stats_seq_print,
};

static void neigh_init_deferrable(struct delayed_work *dwork, work_func_t fn)
{
	INIT_DELAYED_WORK(dwork, fn);
	dwork->timer.flags |= TIMER_DEFERRABLE;
}

void neigh_table_init(int index, struct neigh_table *tbl)
{
	unsigned long now = jiffies;

	INIT_LIST_HEAD(&tbl->parms_head);
	list_add(&tbl->parms.link, &tbl->parms_head);
	INIT_LIST_HEAD(&tbl->gc_head);
	INIT_LIST_HEAD(&tbl->managed_head);
	tbl->parms.net = &init_net;
	refcount_set(&tbl->parms.refcnt, 1);
	tbl->parms.reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME));
	tbl->parms.proxy_backlog = 0;

	tbl->stats = alloc_percpu(struct neigh_stats);
	if (!tbl->stats)
		panic("cannot create neighbour cache statistics");
	memset(tbl->stats, 0, sizeof(*tbl->stats));
	if (!proc_create_seq_private(tbl->name, 0, init_net.proc_stat_dir, &neigh_stat_seq_ops, 0, tbl))
		panic("cannot create neighbour proc dir entry");

	tbl->hashtab = neigh_hashtab_alloc(3);
	tbl->proxy_buckets = (struct pneigh_node **)kcalloc(PNEIGH_HASHMASK + 1, sizeof(struct pneigh_node *),
							   GFP_KERNEL);
	if (!tbl->hashtab || !tbl->proxy_buckets)
		panic("cannot allocate neighbour cache hashes");

	if (!tbl->entry_size)
		tbl->entry_size = (u32)ALIGN(offsetof(struct neighbour, key) + tbl->key_len, 8);
	else
		WARN_ON(tbl->entry_size % 8);

	neigh_init_deferrable(&tbl->gc_work, neigh_gc_work);
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)tbl->parms.reachable_time);
	neigh_init_deferrable(&tbl->managed_work, neigh_managed_probe_work);
	queue_delayed_work(system_power_efficient_wq, &tbl->managed_work, 0);
	timer_setup(&tbl->proxy_timer, neigh_proxy_timer_fire, 0);
	skb_queue_head_init(&tbl->proxy_queue);
	atomic_set(&tbl->entry_count, 0);
	atomic_set(&tbl->gc_count, 0);

	tbl->last_flush = now;
	tbl->last_reach_refresh = now + 20 * (unsigned long)tbl->parms.reachable_time;
	neigh_tables[index] = tbl;
}
EXPORT_SYMBOL(neigh_table_init);

int neigh_table_clear(int index, struct neigh_table *tbl)
{
	neigh_tables[index] = nullptr;
	cancel_delayed_work_sync(&tbl->managed_work);
	cancel_delayed_work_sync(&tbl->gc_work);
	timer_delete_sync(&tbl->proxy_timer);
	pneigh_purge_queue(&tbl->proxy_queue, nullptr, tbl->family);
	neigh_ifdown(tbl, nullptr);
	if (atomic_read(&tbl->entry_count))
		pr_crit("neighbour leakage\n");
	call_rcu(&tbl->hashtab->rcu, neigh_hashtab_free_rcu);
	tbl->hashtab = nullptr;
	kfree(tbl->proxy_buckets);
	tbl->proxy_buckets = nullptr;
	remove_proc_entry(tbl->name, init_net.proc_stat_dir);
	free_percpu(tbl->stats);
	tbl->stats = nullptr;
	return 0;
}
EXPORT_SYMBOL(neigh_table_clear);
