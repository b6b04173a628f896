// Neighbour tables: entries hashed per family, created with size limits
// and a bounded forced reclaim, reclaimed periodically, flushed when a
// device goes down; the reachability state machine with its timer, queue
// and probes, the output functions and the cached link-layer header; the
// proxy entries and the delayed proxy queue.
//
// Every change of an entry is announced on the neighbour group of routing
// netlink, through which entries, proxy entries and tables are also listed
// and changed; parameter sets are tuned through their sysctl directories,
// and the families' listing files walk entries and proxy entries.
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
#include <zelvo/init.h>
#include <zelvo/sysctl.h>
#include <zelvo/sprintf.h>
#include <limits.h>
#include <net/net_sysctl.h>
#include <zelvo/err.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/inet.h>
#include <zelvo/netlink.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <uapi/netlink_numbers.h>
#include <zelvo/fs.h>
#include <uapi/rtnetlink.h>
#include <uapi/if.h>

// The tables by index. neigh_table_init fills a slot as its last step and neigh_table_clear
// empties it as its first, so a null slot means that no table serves that index, and code that
// walks or picks a slot has to test for null.
struct neigh_table *neigh_tables[NEIGH_NR_TABLES];
EXPORT_SYMBOL(neigh_tables);

static void neigh_timer_fire(struct timer_list *t);
static void neigh_update_notify(struct neighbour *n, u32 nlmsg_pid);
static void pneigh_ifdown_and_unlock(struct neigh_table *tbl, struct net_device *dev, bool skip_perm);
static void pneigh_purge_queue(struct sk_buff_head *list, struct net_namespace *net, int family);

// The retransmit interval in jiffies, never below one. A set value of 0 or less would otherwise
// re-arm the timer for the current jiffy or, converted to unsigned, for a time far off.
static inline unsigned long neigh_retrans(const struct neigh_parms *p)
{
	int t = NEIGH_VAR(p, RETRANS_TIME);
	return t > 1 ? (unsigned long)t : 1;
}

// The output of an entry that has no way to send: one just allocated, before its constructors have
// chosen an output, and one flushed while somebody still holds it. The packet is consumed here, so
// the caller must not free it again.
int neigh_discard_output(struct neighbour *n, struct sk_buff *skb)
{
	(void)n;
	kfree_skb(skb);
	return -ENETDOWN;
}
EXPORT_SYMBOL(neigh_discard_output);

// Spreads the reachable time evenly from half the base up to just below one and a half times the
// base, so that entries confirmed together do not all expire together. A base of 30000 gives 15000
// to 44999. A base of 0 gives 0 and asks for no random number.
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
	// This gives back the table's own reference, so the entry must already be out of its chain and
	// marked dead: neigh_destroy refuses an entry that is not. It comes last because both
	// announcements above still read the entry.
	neigh_release(n);
}

// The bucket is the top bits of the 32-bit hash. With shift 3 the hash is shifted right by 29,
// giving 0 to 7. A shift of 0 would shift by the full 32 bits, which is undefined; tables start at
// 3 and grow one step at a time.
static u32 neigh_bucket(const struct neigh_table *tbl, const struct neigh_hashtab *nht, const void *key,
			const struct net_device *dev)
{
	return tbl->hash(key, dev, (u32 *)nht->rnd) >> (32 - nht->shift);
}

// The timer holds a reference while pending.
static int neigh_stop_timer(struct neighbour *n)
{
	// The state is tested before the timer, so callers must stop the timer before they overwrite
	// the state with one outside NUD_IN_TIMER. timer_delete reports true only for a pending timer;
	// a handler that is already running drops its own reference when it ends.
	if ((n->state & NUD_IN_TIMER) && timer_delete(&n->timer)) {
		neigh_release(n);
		return 1;
	}
	return 0;
}

// Arms a timer that must not be pending already, and takes the reference that goes with it. On the
// way it pulls very old time stamps forward, since jiffies comparisons turn round once two stamps
// are more than half the counter range apart.
static void neigh_arm_timer(struct neighbour *n, unsigned long when)
{
	// One day short of the largest distance into the past that still compares right.
	unsigned long mint = jiffies - (LONG_MAX - 86400 * HZ);

	// One reference for each pending timer. If the timer was still pending, mod_timer below
	// returns nonzero and the entry would carry two references for one timer, hence the loud
	// message.
	neigh_hold(n);
	if (!time_in_range(n->confirmed_at, mint, jiffies))
		n->confirmed_at = mint;
	// Raising used_at to confirmed_at puts it under the same limit on age as confirmed_at just
	// got.
	if (time_before(n->used_at, n->confirmed_at))
		n->used_at = n->confirmed_at;
	if (unlikely(mod_timer(&n->timer, when))) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->state);
		dump_stack();
	}
}

// Takes the entry off the reclaim and managed lists. Membership of gc_link and the count in
// gc_count always move together, and an empty link means not counted. list_del_init leaves the
// links empty, so a second call would not lower the count twice.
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
			// A count of one is the table's own reference. A caller's reference or a pending timer
			// raises it, so an entry that is being resolved or used stays, and the function
			// returns false just as it does when the entry is not in its chain.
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

bool neigh_remove_one(struct neighbour *ndel, struct neigh_table *tbl)
{
	local_bh_disable();
	bool removed = neigh_unlink_one(ndel, tbl);
	local_bh_enable();
	return removed;
}
EXPORT_SYMBOL(neigh_remove_one);

// Reclaim on creation: bounded by max_clean removals and a 1 ms budget.
static int neigh_forced_gc(struct neigh_table *tbl)
{
	// gc_count already includes the entry being created. With 601 counted and gc_thresh2 at 512,
	// the walk stops after 89 removals, which brings the count back to the threshold.
	int max_clean = atomic_read(&tbl->gc_count) - tbl->gc_thresh2;
	u64 deadline = ktime_get_ns() + 1000000;
	// Entries changed within the last five seconds are kept, unless they have failed, need no
	// resolution or are multicast addresses; those may go at any age.
	unsigned long tref = jiffies - 5 * HZ;
	struct list_head *pos, *tmp;
	int shrunk = 0;
	int examined = 0;

	NEIGH_STAT_INC(tbl, forced_gc_runs);
	local_bh_disable();
	// Plain node walks: an entry pointer is formed only for real entries.
	list_for_each_safe(pos, tmp, &tbl->gc_head) {
		// Entries join gc_head at its tail, so the walk starts with those that joined longest ago.
		// The walk must be the kind that remembers the next node, because removal unlinks the
		// current one.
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
		// The clock is read once for every 16 entries that were candidates. Entries held by
		// someone else were passed over above and do not count towards the 16.
		if (++examined == 16) {
			// Out of time: stop without counting this as a complete flush.
			if (ktime_get_ns() > deadline)
				goto unlock;
			examined = 0;
		}
	}
	// Between gc_thresh2 and gc_thresh3, neigh_create_entry waits five seconds from this stamp
	// before it reclaims again. A walk that ran out of time leaves the old stamp, so the next
	// creation may carry on at once.
	WRITE_ONCE(tbl->last_flush, jiffies);
unlock:
	local_bh_enable();
	return shrunk;
}

// Allocates 1 << shift empty buckets, or returns null with nothing left behind. The allocation may
// not sleep, since a growing table asks for it with bottom halves disabled.
static struct neigh_hashtab *neigh_hashtab_alloc(unsigned int shift)
{
	size_t size = sizeof(struct neighbour *) << shift;
	struct neigh_hashtab *nht = (struct neigh_hashtab *)kmalloc(sizeof(*nht), GFP_ATOMIC);

	if (!nht)
		return nullptr;
	// neigh_hashtab_free_rcu repeats this size test to pick the matching release, so both must
	// change together. With 8-byte pointers and 4096-byte pages, shift 9 still comes from kmalloc
	// and shift 10 takes whole pages.
	if (size <= PAGE_SIZE)
		nht->buckets = (struct neighbour **)kzalloc(size, GFP_ATOMIC);
	else
		nht->buckets = (struct neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size));
	if (!nht->buckets) {
		kfree(nht);
		return nullptr;
	}
	nht->shift = shift;
	// Each hash table draws its own random words, forced odd so that none is zero. After a growth
	// every key therefore hashes afresh, and its new bucket cannot be worked out from the old one.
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

// Moves every entry into a larger table by relinking the entries themselves. If the allocation
// fails, the old table is returned and goes on working with longer chains, so callers need no
// error path. Bottom halves must be disabled.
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

			// The old successor must be read before the next line reuses the same link for the new
			// chain.
			next = n->next;
			n->next = nht->buckets[hash];
			rcu_assign_pointer(nht->buckets[hash], n);
		}
	}
	// Published only when all entries are in place. Readers that fetched the old bucket array may
	// still be using it, so it is released after a grace period and not here.
	rcu_assign_pointer(tbl->hashtab, nht);
	call_rcu(&old->rcu, neigh_hashtab_free_rcu);
	return nht;
}

// The caller must be inside an RCU read section, and the returned entry may be used only within
// it, since no reference is taken. The device is part of the identity: the same address on two
// devices makes two entries.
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
		// An entry whose count has reached zero is on its way to being freed and cannot be
		// revived, so it is reported as not found. A non-null result carries a reference that the
		// caller must release.
		if (!refcount_inc_not_zero(&n->refcnt))
			n = nullptr;
		NEIGH_STAT_INC(tbl, hits);
	}
	rcu_read_unlock();
	return n;
}
EXPORT_SYMBOL(neigh_lookup);

// The list of the table holds one reference on a set and each entry that uses the set holds
// another, so a released set lives on until its last entry is destroyed.
static void neigh_parms_put(struct neigh_parms *p)
{
	if (refcount_dec_and_test(&p->refcnt))
		kfree(p);
}

// Creates the entry, or returns the one that another creator linked first. The result is an entry
// or an error pointer, never null. With want_ref the caller owns a reference; without it the
// caller must stay inside an RCU read section while using the entry. Entries exempt from reclaim
// are neither counted in gc_count nor put on gc_head.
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
		// The count goes up before the entry exists, so that creations under way are limited too.
		// Every exit below that does not leave a new entry on gc_head must lower it again.
		int entries = atomic_inc_return(&tbl->gc_count) - 1;

		// With thresholds 512 and 1024: at 600 entries a reclaim runs only if the last complete
		// one is over five seconds old, and creation goes on whatever it frees. At 1024 it always
		// runs, and creation fails if it frees nothing.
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

	// The device's private part follows directly after the table's entry, so entry_size has to be
	// settled before the first entry is made.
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
	// The entry starts with the table's default set. A family constructor that moves it to another
	// set has to swap this reference as well, since neigh_destroy puts back whichever set the
	// entry has at the end.
	n->parms = &tbl->parms;
	refcount_inc(&tbl->parms.refcnt);
	timer_setup(&n->timer, neigh_timer_fire, 0);
	NEIGH_STAT_INC(tbl, allocs);
	n->tbl = tbl;
	refcount_set(&n->refcnt, 1);
	// Dead until it is linked. If a constructor fails, dropping the one reference leads to
	// neigh_destroy, which accepts only dead entries and then undoes the device reference, the set
	// reference and the entry count.
	n->dead = 1;
	INIT_LIST_HEAD(&n->gc_link);
	INIT_LIST_HEAD(&n->managed_link);
	atomic_inc(&tbl->entry_count);

	memcpy(n->key, pkey, tbl->key_len);
	n->dev = dev;
	netdev_ref_hold(dev);

	// Only a negative result is a failure. The family runs before the device, and the set's own
	// hook comes last because the family may have exchanged the set.
	if (tbl->constructor && (err = tbl->constructor(n)) < 0)
		goto out_release;
	if (ops && ops->ndo_neigh_construct && (err = ops->ndo_neigh_construct(dev, n)) < 0)
		goto out_release;
	// The constructor may have moved the entry to the device's own set.
	if (n->parms->neigh_setup && (err = n->parms->neigh_setup(n)) < 0)
		goto out_release;

	// Never counted as recently confirmed.
	n->confirmed_at = now - 2 * (unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME);

	// Allocation and constructors ran without exclusion, so the hash table, the fate of the
	// parameter set and the presence of the same key are all looked at again, or for the first
	// time, from here on.
	local_bh_disable();
	nht = tbl->hashtab;
	// entry_count already includes this entry. With 8 buckets the ninth entry doubles the table to
	// 16, which keeps the average chain at about one entry.
	if ((u32)atomic_read(&tbl->entry_count) > (1U << nht->shift))
		nht = neigh_hash_grow(tbl, nht->shift + 1);
	hash_val = neigh_bucket(tbl, nht, n->key, dev);

	// neigh_parms_release marked the set dead while the entry was being built. Linking it now
	// would leave a live entry on a set that its table has given up.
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
	// The count of one set at allocation now belongs to the table; this second reference is the
	// caller's.
	if (want_ref)
		neigh_hold(n);
	// The successor is set before the entry is published, so a reader that meets the new entry can
	// always continue along the chain.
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

// Runs when the last reference is gone. An entry that was never unlinked is reported and left
// allocated, because chains may still point to it.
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

	// The device's hook needs the device, so it comes before the reference on the device is given
	// back.
	if (dev->device_ops && dev->device_ops->ndo_neigh_destroy)
		dev->device_ops->ndo_neigh_destroy(dev, n);
	netdev_ref_put(dev);
	neigh_parms_put(n->parms);
	// Lowered here and not when the entry is unlinked, so that the count covers unlinked entries
	// which somebody still holds. neigh_table_clear relies on this for its leakage message.
	atomic_dec(&n->tbl->entry_count);
	// A reader that found the entry without taking a reference may still be looking at it, so the
	// memory waits for a grace period.
	kfree_rcu(n, rcu);
}
EXPORT_SYMBOL(neigh_destroy);

// Packets go through the family's resolving output again.
static void neigh_suspect(struct neighbour *n) { n->output = n->ops->output; }
// The connected output writes the header without asking the state machine first. It is chosen when
// an entry enters a NUD_CONNECTED state, and neigh_suspect must be called when the entry leaves
// it.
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
			// Stopped before the count is tested below: the reference of a pending timer would
			// otherwise make an entry look held by someone else.
			neigh_stop_timer(n);
			neigh_set_dead(n);
			if (refcount_read(&n->refcnt) != 1) {
				// Still held: it stays valid but sends nothing more.
				skb_queue_purge_reason(&n->pending, DROP_REASON_QUEUE_PURGE);
				n->pending_bytes = 0;
				n->output = neigh_discard_output;
				// A held entry with a known address, say a reachable one, becomes NOARP; one still
				// being resolved becomes NONE. Dead entries also refuse updates, so the holder can
				// only let go of it.
				n->state = (n->state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
			}
			neigh_cleanup_and_release(n);
		}
	}
}

// Removes the entries of dev, permanent ones included, because they were learned or set under the
// old address. Proxy entries and the proxy queue are not touched.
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
	// Bottom halves were disabled above and come back enabled from this call. The rest of the
	// function depends on that: timer_delete_sync waits for a running handler, which needs them
	// enabled.
	pneigh_ifdown_and_unlock(tbl, dev, skip_perm);
	// The queue is purged by the namespace of dev, or completely when dev is null. Packets of
	// other namespaces may remain, which is why the timer is stopped only when the queue is empty.
	pneigh_purge_queue(&tbl->proxy_queue, dev ? dev_net(dev) : nullptr, tbl->family);
	if (skb_queue_empty(&tbl->proxy_queue))
		timer_delete_sync(&tbl->proxy_timer);
	return 0;
}

// Loss of carrier keeps permanent entries, both neighbour and proxy ones; neigh_ifdown removes
// these too.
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

// Makes a device's own parameter set as a copy of the table's defaults, with the caller owning it
// until neigh_parms_release. Returns null if memory is short or the device's setup hook refuses;
// the set has not been linked at that point, so nothing else can have seen it.
struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
	const struct net_device_ops *ops = dev->device_ops;
	// The copy brings along every field of the default set, so those which must not be shared,
	// such as the count, the backlog, the sysctl pointer and the device, are all set anew below.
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
	// Inserted directly behind the default set, which therefore stays first in parms_head.
	list_add(&p->link, &tbl->parms.link);
	local_bh_enable();
	// Clears the marks copied from the default set. With no mark, every value counts as inherited
	// and follows later writes to the defaults through sysctl.
	p->values_set = 0;
	return p;
}
EXPORT_SYMBOL(neigh_parms_alloc);

static void neigh_parms_free_rcu(struct callback_head *head)
{
	neigh_parms_put(container_of(head, struct neigh_parms, rcu));
}

// The table's default set and null are ignored. Setting dead stops neigh_create_entry from linking
// further entries to the set. The list's reference goes after a grace period, while entries
// already using the set keep it alive with theirs.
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

	// Every five minutes each set draws a new reachable time. This stands before the threshold
	// test, so small tables get their new values too.
	if (time_after(jiffies, tbl->last_reach_refresh + 300 * HZ)) {
		struct neigh_parms *p;

		tbl->last_reach_refresh = jiffies;
		list_for_each_entry(p, &tbl->parms_head, link)
			p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
	}

	// Below gc_thresh1 nothing is reclaimed, however old, but the work is still queued again at
	// the end.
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
			// A confirmation counts as use. The second test leaves used_at alone when confirmed_at
			// appears to lie in the future.
			if (time_before(n->used_at, n->confirmed_at) && time_after_eq(jiffies, n->confirmed_at))
				n->used_at = n->confirmed_at;
			// Only entries that nobody but the table holds may go: failed ones at once, others
			// when unused for GC_STALE_TIME. With used_at at 1000 and a stale time of 60000, an
			// entry stays through 60999 and goes at 61000.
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
		// The old table may be released once bottom halves have been enabled, so the pointer must
		// be fetched again. If the table grew, entries have moved to other buckets, and this pass
		// may miss some that the next one will find.
		nht = tbl->hashtab;
	}
out:
	// Runs again after half the base reachable time, so a base of 30 seconds means a pass every
	// 15.
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
			   (unsigned long)(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) >> 1));
	local_bh_enable();
}

// The state machine.

static int neigh_max_probes(const struct neighbour *n)
{
	// The probes allowed before resolution counts as failed. With 3 unicast, 0 application and 3
	// multicast solicitations the limit is 6 while incomplete; while probing a known address the
	// resolicit count takes the place of the multicast one, and a resolicit count of 0 leaves 3.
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
	// The clone lets the family read addresses from a waiting packet while the original stays on
	// the queue. Without a waiting packet skb is null, and solicit must cope with that.
	if (n->ops->solicit)
		n->ops->solicit(n, skb);
	// Counted even when the family has no solicit function, so that the timer still reaches the
	// limit and the entry fails.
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
	// Entered with bottom halves disabled, but each report runs with them enabled, so other code
	// may change this very entry in between. The state is tested again for each packet, and if it
	// is no longer failed the rest is purged below without a report.
	while (n->state == NUD_FAILED && (skb = __skb_dequeue(&n->pending)) != nullptr) {
		local_bh_enable();
		n->ops->error_report(n, skb);
		local_bh_disable();
	}
	skb_queue_purge_reason(&n->pending, DROP_REASON_QUEUE_PURGE);
	// The dequeues above do not keep pending_bytes up to date, so it is reset once the queue is
	// empty.
	n->pending_bytes = 0;
}

// Runs with the reference the pending timer held and gives it back at the end. It first moves the
// state on according to the confirmed and used times, then fails the entry, re-arms the timer or
// sends a probe as the new state demands.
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

	// The state may have changed between the expiry of the timer and this point; then there is
	// nothing to do except drop the reference.
	if (!(state & NUD_IN_TIMER))
		goto out;

	if (state & NUD_REACHABLE) {
		// Confirmed again since the timer was set: stay reachable and wake when that confirmation
		// runs out. With confirmed_at 1000, reachable_time 20000 and now 15000, the next run is at
		// 21000.
		if (time_before_eq(now, n->confirmed_at + (unsigned long)p->reachable_time)) {
			next = n->confirmed_at + (unsigned long)p->reachable_time;
		} else if (time_before_eq(now, n->used_at + (unsigned long)NEIGH_VAR(p, DELAY_FIRST_PROBE_TIME))) {
			// The confirmation is too old but the entry was used lately. It waits for a while in
			// DELAY, so that upper-layer traffic can confirm it without any probe being sent.
			WRITE_ONCE(n->state, NUD_DELAY);
			n->updated_at = jiffies;
			neigh_suspect(n);
			next = now + (unsigned long)NEIGH_VAR(p, DELAY_FIRST_PROBE_TIME);
		} else {
			// Neither confirmed nor used lately. A stale entry keeps its address but runs no
			// timer; the next packet restarts the checks through __neigh_event_send.
			WRITE_ONCE(n->state, NUD_STALE);
			n->updated_at = jiffies;
			neigh_suspect(n);
			notify = true;
		}
	} else if (state & NUD_DELAY) {
		// A confirmation arrived during the delay, so the entry is reachable again without
		// probing. Otherwise unicast probing of the known address begins with a fresh counter.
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

	// Tested before a probe is sent. An entry that went incomplete with the counter at 3 and a
	// limit of 6 sends probes in three runs, and the fourth run finds 6 and fails it.
	if ((n->state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probes) >= neigh_max_probes(n)) {
		WRITE_ONCE(n->state, NUD_FAILED);
		notify = true;
		neigh_fail_queue(n);
		goto out;
	}

	if (n->state & NUD_IN_TIMER) {
		// The computed time may be now or already past, for instance with an old confirmation and
		// a short reachable time. One jiffy ahead is the earliest allowed.
		if (time_before(next, jiffies + 1))
			next = jiffies + 1;
		// mod_timer returns 0 if the timer was idle, and then the new pending timer needs its own
		// reference. If it was already pending, that reference exists.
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

// Asks whether the entry may be used for sending. 0 means the caller still owns the packet and may
// transmit it; 1 means the packet was taken, either queued until resolution ends or freed. skb may
// be null when only resolution is to be started.
int __neigh_event_send(struct neighbour *n, struct sk_buff *skb, bool immediate_ok)
{
	const struct neigh_parms *p = n->parms;
	bool immediate_probe = false;
	int rc = 0;

	local_bh_disable();
	if (n->state & NUD_SEND_READY)
		goto out_unlock;
	// An unlinked entry starts no more resolution. If it is stale its address is still good enough
	// to send with; otherwise the packet is dropped.
	if (n->dead) {
		if (n->state & NUD_STALE)
			goto out_unlock;
		local_bh_enable();
		kfree_skb_reason(skb, DROP_REASON_NEIGH_DEAD);
		return 1;
	}

	if (!(n->state & (NUD_STALE | NUD_INCOMPLETE))) {
		// With neither multicast nor application solicitations configured an unknown address
		// cannot be resolved, so the entry fails at once instead of collecting packets.
		if (NEIGH_VAR(p, MCAST_SOLICIT) + NEIGH_VAR(p, APP_SOLICIT)) {
			unsigned long now = jiffies, next;

			// Starting at UCAST_SOLICIT uses up the unicast share of neigh_max_probes: there is no
			// address yet to which a unicast probe could go.
			atomic_set(&n->probes, NEIGH_VAR(p, UCAST_SOLICIT));
			neigh_stop_timer(n);
			WRITE_ONCE(n->state, NUD_INCOMPLETE);
			n->updated_at = now;
			// Either the first probe is sent below and the timer waits a full interval, or the
			// timer sends it in the next jiffy.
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
		// The first packet through a stale entry starts the delay, but rc stays 0, so the packet
		// goes out to the old address at once.
		neigh_stop_timer(n);
		WRITE_ONCE(n->state, NUD_DELAY);
		n->updated_at = jiffies;
		neigh_arm_timer(n, jiffies + (unsigned long)NEIGH_VAR(p, DELAY_FIRST_PROBE_TIME));
	}

	if (n->state == NUD_INCOMPLETE) {
		if (skb) {
			// Bounded in bytes: the oldest make room, the new packet always waits.
			while (n->pending_bytes + skb->truesize > (u32)NEIGH_VAR(p, UNRES_QLEN_BYTES)) {
				// With a limit of 4000, three waiting packets of 1000 and a new one of 2500, two
				// old ones are dropped, leaving 1000 + 2500. A packet larger than the whole limit
				// empties the queue and then waits alone.
				struct sk_buff *old = __skb_dequeue(&n->pending);

				if (!old)
					break;
				n->pending_bytes -= old->truesize;
				kfree_skb_reason(old, DROP_REASON_NEIGH_QUEUEFULL);
				NEIGH_STAT_INC(n->tbl, unres_discards);
			}
			// The packet may outlive the RCU section in which its route was looked up, so it needs
			// a real reference on the route before it is queued.
			skb_dst_force(skb);
			__skb_queue_tail(&n->pending, skb);
			n->pending_bytes += skb->truesize;
		}
		rc = 1;
	}
out_unlock:
	// Sent after the packet has been queued, because neigh_send_probe takes the newest waiting
	// packet as the model for the solicitation.
	if (immediate_probe)
		neigh_send_probe(n);
	local_bh_enable();
	return rc;
}
EXPORT_SYMBOL(__neigh_event_send);

// Rewrites the cached header after a change of address. A length of 0 means nothing has been
// cached yet. The sequence count makes a reader that copied the header during the rewrite copy it
// again.
static void neigh_update_hhs(struct neighbour *n)
{
	const struct header_ops *hops = n->dev->header_ops;

	if (hops && hops->cache_update && READ_ONCE(n->hh.hdr_len)) {
		write_seqcount_begin(&n->hh.hdr_seq);
		hops->cache_update(&n->hh, n->dev, n->ha);
		write_seqcount_end(&n->hh.hdr_seq);
	}
}

// Brings gc_head and gc_count in line with the entry's state and flags: permanent and externally
// learned entries are exempt from reclaim. Dead entries were taken off by neigh_set_dead and must
// not be put back.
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

// Does the same for the managed list, which has no counter.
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

// The one path by which an address or state is changed from outside the timer. It checks the right
// to change, settles which address and state apply, moves the timer, address and output over,
// sends the waiting packets, and then updates the lists and announces the change with bottom
// halves enabled. The caller must hold a reference. A null lladdr means keep the present address.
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
	// Permanent entries and those needing no resolution can be changed only by an administrative
	// request; others get -EPERM.
	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;

	if (flags & NEIGH_UPDATE_F_ADMIN) {
		u32 ext = (flags & NEIGH_UPDATE_F_EXT_LEARNED) ? NTF_EXT_LEARNED : 0;
		u32 managed = (flags & NEIGH_UPDATE_F_MANAGED) ? NTF_MANAGED : 0;

		// The exclusive or is nonzero only if the wanted flag differs from the present one, so
		// repeating a request changes nothing and announces nothing. Since an externally learned
		// entry is exempt from reclaim, this flag also affects gc_head.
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
		// The requested state is ignored: the entry keeps its old state and loses only the
		// permanent mark, which would keep resolution from starting.
		new_state = old & ~NUD_PERMANENT;
		WRITE_ONCE(n->state, new_state);
		err = 0;
		goto out;
	}

	if (!(new_state & NUD_VALID)) {
		// Here and further down the timer is stopped while the state still holds the old value, as
		// neigh_stop_timer looks at the state first.
		neigh_stop_timer(n);
		if (old & NUD_CONNECTED)
			neigh_suspect(n);
		WRITE_ONCE(n->state, new_state);
		err = 0;
		// User space hears of it when a usable address is lost or, just below, when resolution
		// fails. A move between two states without an address is not announced.
		notify = old & NUD_VALID;
		if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
			neigh_fail_queue(n);
			notify = true;
		}
		goto out;
	}

	// From here on lladdr points to n->ha itself whenever the address does not change, so the
	// later tests compare pointers and not bytes. A device without addresses always falls in this
	// case.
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

	// Stamped before the override rules are applied, so a confirming message counts even if the
	// address it carries is then turned down.
	if (new_state & NUD_CONNECTED)
		n->confirmed_at = jiffies;

	err = 0;
	update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	if (old & NUD_VALID) {
		// A different address without permission to override: a connected entry under weak
		// override keeps its address but becomes stale, so that it is checked when next used.
		// Otherwise the update is ignored and 0 is returned. In both cases the router flag stays
		// as it was.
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
		// A reachable entry wakes when its reachable time is over. The other timed states get a
		// delay of 0, so an entry set to PROBE sends its first probe without waiting.
		if (new_state & NUD_IN_TIMER)
			neigh_arm_timer(n, jiffies + ((new_state & NUD_REACHABLE) ? (unsigned long)n->parms->reachable_time : 0));
		WRITE_ONCE(n->state, new_state);
		notify = true;
	}

	if (lladdr != n->ha) {
		// neigh_header_and_xmit and neigh_fill_msg copy the address under this count and start
		// over if it was written meanwhile, so they never use half of an old and half of a new
		// address.
		write_seqcount_begin(&n->ha_seq);
		memcpy(n->ha, lladdr, dev->addr_len);
		write_seqcount_end(&n->ha_seq);
		neigh_update_hhs(n);
		// A new address that arrives unconfirmed must not profit from the confirmation of the old
		// one. Twice the base lies beyond the longest reachable time, which is below one and a
		// half times the base.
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

	// Packets wait only while there is no valid address, so an entry that already had one has
	// nothing to send here.
	if (!(old & NUD_VALID)) {
		struct sk_buff *skb;

		// Resolved: send what waited, through the route's own neighbour where it has one.
		while ((n->state & NUD_VALID) && (skb = __skb_dequeue(&n->pending)) != nullptr) {
			struct dst_entry *dst = skb_dst(skb);
			struct neighbour *n2 = nullptr, *n1 = n;

			// Transmission runs with bottom halves enabled, during which the entry may change
			// again; the loop condition therefore checks the state before each packet.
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

	// The list helpers disable bottom halves themselves and test for a dead entry again, because
	// the entry may have been removed since they were enabled. The first test is true when the
	// permanent mark was gained or lost.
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

// Gives a failed entry one last chance to be answered; other entries only get a new time stamp. It
// does not disable bottom halves itself, so the caller has to.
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

// Records the sender of a received solicitation. A missing entry is created only if the message
// carried a link address or the device uses none. The entry becomes stale and not reachable,
// because hearing from a neighbour does not prove that it hears us. The result is null or carries
// a reference.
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

		// On a second pass the header of the first is still in front of the packet, so the data
		// start is moved back to the network header before another one is written.
		if (off > 0)
			skb_pull(skb, (unsigned int)off);
		seq = read_seqcount_begin(&n->ha_seq);
		err = neigh_hard_header(skb, dev, n->ha);
	} while (read_seqcount_retry(&n->ha_seq, seq));

	// create returns a header length, and 0 from a device that writes none is also a success. Only
	// a negative value drops the packet.
	if (err >= 0)
		return dev_queue_xmit(skb);
	kfree_skb(skb);
	return -EINVAL;
}

// The output for entries whose address may need checking. A result of 0 can also mean that the
// packet was queued or dropped by the state machine, so it does not prove transmission.
int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb)
{
	struct net_device *dev = n->dev;

	if (neigh_event_send(n, skb))
		return 0;
	if (dev->header_ops && dev->header_ops->cache && !READ_ONCE(n->hh.hdr_len)) {
		local_bh_disable();
		// Tested again with bottom halves disabled, since another sender may have filled the cache
		// after the first test.
		if (!n->hh.hdr_len)
			dev->header_ops->cache(n, &n->hh, n->tbl->protocol);
		local_bh_enable();
	}
	return neigh_header_and_xmit(n, skb);
}
EXPORT_SYMBOL(neigh_resolve_output);

// Skips neigh_event_send; while the entry is connected there is no need to queue or probe.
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

	// On loopback and point-to-point devices all destinations share a single entry under key 0, as
	// there is only one peer. Looking up the real address would miss it.
	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT))
		key = 0;
	// Must give the same bucket as the ARP table's own hash function, which placed the entry; both
	// have to be changed together.
	u32 hash = neigh_ipv4_hash(key, dev, nht->rnd[0]) >> (32 - nht->shift);
	for (n = rcu_dereference(nht->buckets[hash]); n; n = rcu_dereference(n->next))
		if (n->dev == dev && *(const u32 *)n->key == key)
			return n;
	return nullptr;
}

// Sends through the table at index, or straight to a link address for NEIGH_LINK_TABLE. For an
// unsupported index or an empty slot the packet is left with the caller; on the other errors
// returned here it has been freed.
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

			// Copied because addr need not be aligned for a 32-bit read.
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
		// The entry was found or created without a reference, so the RCU section must last until
		// output has returned.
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

// Keeps managed entries resolved without traffic: each gets the check that an outgoing packet
// would trigger, with no packet attached. The work queues itself again after the table's probe
// interval.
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

// The callback runs with bottom halves disabled and must not sleep. It must not remove the entry
// either, since the loop reads its successor afterwards.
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

// Removes each entry for which cb returns nonzero, even if others hold it. The caller must have
// bottom halves disabled, because unlike neigh_for_each this function does not do it.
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

// An entry made without a device matches on every device of its namespace. The first match in the
// chain wins, and newer entries stand in front.
static struct pneigh_node *pneigh_chain_find(struct pneigh_node *n, struct net_namespace *net, const void *pkey,
					     unsigned int key_len, struct net_device *dev)
{
	for (; n; n = n->next)
		if (!memcmp(n->key, pkey, key_len) && n->net == net && (n->dev == dev || !n->dev))
			return n;
	return nullptr;
}

// Takes no exclusion and no reference: the caller must keep the entry from being removed while it
// looks at the result.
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

	// The allocation may sleep, so lookup and insertion are two separate sections. The RTNL lock
	// keeps a second creator from adding the same key in between. A plain lookup with creat 0 does
	// not need it.
	ASSERT_RTNL();
	n = (struct pneigh_node *)kzalloc(sizeof(*n) + key_len, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->net = net;
	memcpy(n->key, pkey, key_len);
	n->dev = dev;
	if (dev)
		netdev_ref_hold(dev);
	// A nonzero result refuses the entry. It is not in the table yet, so undoing the device
	// reference and the memory is enough.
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

// Here the device must match exactly: an entry made for all devices is deleted only by a request
// with a null dev, although lookups would find it for any device.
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
			// Removed entries are strung together through their own next links and released after
			// bottom halves are enabled, so the destructors do not run inside the section.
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
	// The set may already have been released although packets of the device are still queued; then
	// there is no counter left to lower.
	struct neigh_parms *p = dev ? neigh_dev_parms(tbl, dev) : nullptr;

	if (p)
		p->proxy_backlog--;
}

static void pneigh_purge_queue(struct sk_buff_head *list, struct net_namespace *net, int family)
{
	// list must be the proxy_queue inside a neigh_table, as the table is worked out from its
	// address.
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
			// Matching packets move to a private list while the lock is held and are freed after
			// it is dropped, which keeps the locked part short.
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
		// The signed difference stays right when jiffies wraps. A packet due at 1005 has 5 left at
		// 1000; 0 or less means it is due. sched_next ends as the smallest time left, and 0 means
		// nothing remains queued.
		long tdif = (long)(NEIGH_CB(skb)->due_at - now);

		if (tdif <= 0) {
			struct net_device *dev = skb->dev;

			neigh_proxy_backlog_dec(tbl, dev);
			__skb_unlink(skb, &tbl->proxy_queue);
			// Due packets are fed back to the family if their device still runs. The device
			// pointer was saved beforehand because skb may be gone by the time the device
			// reference is dropped.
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

// Holds a packet back for a random time before proxy_redo answers it. With PROXY_DELAY at 80 the
// delay is 0 to 79 jiffies; with 0 or less the timer is due at once. The packet is always taken
// over, even when it is dropped for a full backlog.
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
	// One timer serves the whole queue, so an earlier expiry already set must be kept; otherwise
	// the new packet would delay those in front of it.
	if (timer_delete(&tbl->proxy_timer)) {
		if (time_before(tbl->proxy_timer.expires, sched_next))
			sched_next = tbl->proxy_timer.expires;
	}
	// The route is dropped here while the device gains a reference, so the device cannot go away
	// while the packet waits. The timer handler or the purge gives it back.
	skb_dst_drop(skb);
	netdev_ref_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_queue, skb);
	p->proxy_backlog++;
	mod_timer(&tbl->proxy_timer, sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}
EXPORT_SYMBOL(pneigh_enqueue);

// The table's /proc/net/stat file: a header line, then one counter line per processor.

static void *neigh_stats_seq_begin(struct seq_file *seq, loff_t *pos)
{
	(void)seq;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	// Position 0 is the header line and position 1 the counters of processor 0, the only one. The
	// table comes from the private data given to proc_create_seq_private.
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

// A deferrable timer does not wake an idle processor; the work then waits until the processor is
// awake for another reason.
static void neigh_init_deferrable(struct delayed_work *dwork, work_func_t fn)
{
	INIT_DELAYED_WORK(dwork, fn);
	dwork->timer.flags |= TIMER_DEFERRABLE;
}

// The caller has already set the family, name, key length, hash function, thresholds and default
// values. Any failure to allocate ends in a panic, so there is no error to return and no partly
// built table to handle.
void neigh_table_init(int index, struct neigh_table *tbl)
{
	unsigned long now = jiffies;

	INIT_LIST_HEAD(&tbl->parms_head);
	// The default set is itself a member of parms_head. Code that walks the sets meets it too and
	// tells it apart by its null device.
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

	// Rounded up to 8 so that the device's private part behind the entry is aligned. A 16-byte key
	// at offset 332 would end at 348, giving 352. A table that sets its own size must keep to a
	// multiple of 8.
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
	// Lies in the future, so the first new draw of reachable times comes 20 reachable times plus
	// five minutes after the start.
	tbl->last_reach_refresh = now + 20 * (unsigned long)tbl->parms.reachable_time;
	neigh_tables[index] = tbl;
}
EXPORT_SYMBOL(neigh_table_init);

// The works are cancelled first, since both queue themselves again. Then the proxy queue and all
// entries go, permanent ones included. Entries that remain counted afterwards are still referenced
// somewhere.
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
	// Lookups that started earlier may still read the buckets, so these too wait for a grace
	// period.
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

// Neighbour messages over routing netlink.

// The true size of one full-size Ethernet frame's buffer: a queue length in
// packets is kept as this many bytes each.
#define NEIGH_FRAME_TRUESIZE 1962
// Room for the largest entry message.
#define NEIGH_MSG_BUF_SIZE 144
#define PNEIGH_MSG_BUF_SIZE 80

// Maps address family 2, IPv4, and 10, IPv6, to their tables. Any other family gives null, and so
// does a known one whose table is not set up; callers answer both with -EAFNOSUPPORT.
static struct neigh_table *neigh_find_table(int family)
{
	switch (family) {
	case 2:
		return neigh_tables[NEIGH_ARP_TABLE];
	case 10:
		return neigh_tables[NEIGH_ND_TABLE];
	}
	return nullptr;
}

// Built by a function evaluated at compile time because C++ has no array initialisers by index.
// The array sits in a struct since a function cannot return a bare array.
static constexpr auto neigh_policy_table = [] {
	struct {
		struct nla_policy p[NA_MAX + 1];
	} t = {};
	// From the next-hop id on, attributes are validated strictly even in liberal parsing.
	t.p[NA_UNSPEC].strict_start_type = NA_NH_ID;
	// For binary attributes the length is an upper limit only. A short address passes the policy,
	// so the handlers must compare the length with the key or device address length themselves.
	t.p[NA_DST] = nla_pol(NLA_BINARY, 32);
	t.p[NA_LLADDR] = nla_pol(NLA_BINARY, 32);
	t.p[NA_CACHEINFO] = nla_pol(NLA_UNSPEC, sizeof(struct neigh_cacheinfo));
	t.p[NA_PROBES] = nla_pol(NLA_U32);
	t.p[NA_VLAN] = nla_pol(NLA_U16);
	t.p[NA_PORT] = nla_pol(NLA_U16);
	t.p[NA_VNI] = nla_pol(NLA_U32);
	t.p[NA_IFINDEX] = nla_pol(NLA_U32);
	t.p[NA_MASTER] = nla_pol(NLA_U32);
	t.p[NA_PROTOCOL] = nla_pol(NLA_U8);
	t.p[NA_NH_ID] = nla_pol(NLA_U32);
	t.p[NA_FDB_EXT_ATTRS] = nla_pol(NLA_NESTED);
	t.p[NA_FLAGS_EXT] = nla_pol(NLA_U32);
	t.p[NA_FLAGS_EXT].validation_type = NLA_VALIDATE_MASK;
	// The managed flag is the only extended flag accepted; a request with another bit set is
	// refused by the parser.
	t.p[NA_FLAGS_EXT].mask = NTF_EXT_MANAGED;
	return t;
}();
// Copies the computed entries one by one. The list must reach NA_MAX: an element left out would be
// all zero without any error from the compiler.
const struct nla_policy neigh_msg_policy[NA_MAX + 1] = {
#define NP(i) neigh_policy_table.p[i]
	NP(0), NP(1), NP(2), NP(3), NP(4), NP(5), NP(6), NP(7), NP(8),
	NP(9), NP(10), NP(11), NP(12), NP(13), NP(14), NP(15), NP(16), NP(17),
#undef NP
};

static constexpr auto neigh_table_policy_table = [] {
	struct {
		struct nla_policy p[NTA_MAX + 1];
	} t = {};
	t.p[NTA_NAME] = nla_pol(NLA_STRING);
	t.p[NTA_THRESH1] = nla_pol(NLA_U32);
	t.p[NTA_THRESH2] = nla_pol(NLA_U32);
	t.p[NTA_THRESH3] = nla_pol(NLA_U32);
	t.p[NTA_PARMS] = nla_pol(NLA_NESTED);
	t.p[NTA_GC_INTERVAL] = nla_pol(NLA_U64);
	return t;
}();
static const struct nla_policy neigh_table_policy[NTA_MAX + 1] = {
#define NP(i) neigh_table_policy_table.p[i]
	NP(0), NP(1), NP(2), NP(3), NP(4), NP(5), NP(6), NP(7), NP(8), NP(9),
#undef NP
};

// The counts take what their sysctl files take: a queue length whose byte
// limit fits a signed int, and no value that would be stored negative.
static constexpr struct netlink_range_validation neigh_qlen_range = {0, INT_MAX / NEIGH_FRAME_TRUESIZE};
static constexpr struct netlink_range_validation neigh_count_range = {0, INT_MAX};
static constexpr struct nla_policy neigh_count_pol(const struct netlink_range_validation *range)
{
	struct nla_policy p = nla_pol(NLA_U32);
	p.validation_type = NLA_VALIDATE_RANGE_PTR;
	p.range = range;
	return p;
}

static constexpr auto neigh_parms_policy_table = [] {
	struct {
		struct nla_policy p[NTPA_MAX + 1];
	} t = {};
	t.p[NTPA_IFINDEX] = nla_pol(NLA_U32);
	// The limit is 1094538 packets, since 1094538 * 1962 = 2147483556 still fits a signed int and
	// one packet more does not. neigh_table_rtm_set multiplies without a check of its own.
	t.p[NTPA_QUEUE_LEN] = neigh_count_pol(&neigh_qlen_range);
	t.p[NTPA_QUEUE_LENBYTES] = neigh_count_pol(&neigh_count_range);
	t.p[NTPA_PROXY_QLEN] = neigh_count_pol(&neigh_count_range);
	t.p[NTPA_APP_PROBES] = neigh_count_pol(&neigh_count_range);
	t.p[NTPA_UCAST_PROBES] = neigh_count_pol(&neigh_count_range);
	t.p[NTPA_MCAST_PROBES] = neigh_count_pol(&neigh_count_range);
	t.p[NTPA_MCAST_REPROBES] = neigh_count_pol(&neigh_count_range);
	t.p[NTPA_BASE_REACHABLE_TIME] = nla_pol(NLA_U64);
	t.p[NTPA_GC_STALETIME] = nla_pol(NLA_U64);
	t.p[NTPA_DELAY_PROBE_TIME] = nla_pol(NLA_U64);
	t.p[NTPA_RETRANS_TIME] = nla_pol(NLA_U64);
	t.p[NTPA_ANYCAST_DELAY] = nla_pol(NLA_U64);
	t.p[NTPA_PROXY_DELAY] = nla_pol(NLA_U64);
	t.p[NTPA_LOCKTIME] = nla_pol(NLA_U64);
	t.p[NTPA_INTERVAL_PROBE_TIME_MS] = nla_pol(NLA_U64);
	// The interval must be at least 1 ms, because neigh_managed_probe_work would requeue itself
	// without a pause at 0. With this kind of check the maximum is not looked at.
	t.p[NTPA_INTERVAL_PROBE_TIME_MS].validation_type = NLA_VALIDATE_MIN;
	t.p[NTPA_INTERVAL_PROBE_TIME_MS].min = 1;
	t.p[NTPA_INTERVAL_PROBE_TIME_MS].max = 0;
	return t;
}();
static const struct nla_policy neigh_parms_policy[NTPA_MAX + 1] = {
#define NP(i) neigh_parms_policy_table.p[i]
	NP(0), NP(1), NP(2), NP(3), NP(4), NP(5), NP(6), NP(7), NP(8), NP(9),
	NP(10), NP(11), NP(12), NP(13), NP(14), NP(15), NP(16), NP(17), NP(18), NP(19),
#undef NP
};

static u8 neigh_nla_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static u64 neigh_nla_u64(const struct nlattr *nla)
{
	// Attribute payloads are aligned to 4 bytes only, so a 64-bit value is copied and not read in
	// place.
	u64 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

static u32 neigh_age_ticks(unsigned long now, unsigned long then) { return (u32)jiffies_to_clock_t(now - then); }

// Appends one entry message to skb. If it does not fit, the part already written is taken back and
// -EMSGSIZE is returned, so a dump can send what it has and go on later.
int neigh_fill_msg(struct sk_buff *skb, struct neighbour *n, u32 pid, u32 seq, int type, unsigned int flags)
{
	unsigned long now = jiffies;
	struct neigh_cacheinfo ci;
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct neigh_msghdr), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	struct neigh_msghdr *ndm = (struct neigh_msghdr *)nlmsg_data(nlh);
	ndm->ndm_family = (u8)n->ops->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	// The header field holds only the low eight flag bits. Those from NTF_EXT_SHIFT upwards travel
	// in the NA_FLAGS_EXT attribute below, and only if one is set.
	ndm->ndm_flags = (u8)n->flags;
	ndm->ndm_type = n->type;
	ndm->ndm_ifindex = n->dev->ifindex;

	if (nla_put(skb, NA_DST, (int)n->tbl->key_len, n->key))
		goto nla_put_failure;

	local_bh_disable();
	ndm->ndm_state = n->state;
	if (n->state & NUD_VALID) {
		char haddr[32];
		unsigned int seqc;

		// Copied to a local buffer under the sequence count, so the message shows one whole
		// address even if it is replaced during the copy.
		do {
			seqc = read_seqcount_begin(&n->ha_seq);
			memcpy(haddr, n->ha, n->dev->addr_len);
		} while (read_seqcount_retry(&n->ha_seq, seqc));
		if (nla_put(skb, NA_LLADDR, n->dev->addr_len, haddr)) {
			local_bh_enable();
			goto nla_put_failure;
		}
	}
	ci.ndm_used = neigh_age_ticks(now, n->used_at);
	ci.ndm_confirmed = neigh_age_ticks(now, n->confirmed_at);
	ci.ndm_updated = neigh_age_ticks(now, n->updated_at);
	// Reported without one reference, the table's own, so an entry that is merely in the table
	// shows 0.
	ci.ndm_refcnt = refcount_read(&n->refcnt) - 1;
	local_bh_enable();

	if (nla_put_u32(skb, NA_PROBES, (u32)atomic_read(&n->probes)) ||
	    nla_put(skb, NA_CACHEINFO, sizeof(ci), &ci))
		goto nla_put_failure;
	if (n->protocol && nla_put_u8(skb, NA_PROTOCOL, n->protocol))
		goto nla_put_failure;
	if ((n->flags >> NTF_EXT_SHIFT) && nla_put_u32(skb, NA_FLAGS_EXT, n->flags >> NTF_EXT_SHIFT))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Reports a proxy entry with the same message type as a neighbour entry; NTF_PROXY, which is
// always set here, tells them apart. An entry for all devices has interface index 0.
int pneigh_fill_msg(struct sk_buff *skb, struct pneigh_node *pn, u32 pid, u32 seq, unsigned int flags,
		    struct neigh_table *tbl)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWNEIGH, sizeof(struct neigh_msghdr), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	struct neigh_msghdr *ndm = (struct neigh_msghdr *)nlmsg_data(nlh);
	ndm->ndm_family = (u8)tbl->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = (u8)(pn->flags | NTF_PROXY);
	ndm->ndm_type = 1;
	ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
	ndm->ndm_state = NUD_NONE;

	if (nla_put(skb, NA_DST, (int)tbl->key_len, pn->key) ||
	    (pn->protocol && nla_put_u8(skb, NA_PROTOCOL, pn->protocol)) ||
	    ((pn->flags >> NTF_EXT_SHIFT) && nla_put_u32(skb, NA_FLAGS_EXT, pn->flags >> NTF_EXT_SHIFT))) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Announces an entry to the listeners of the neighbour group. If the message cannot be built,
// their sockets get an error instead, so they learn that something was missed and can list the
// table again.
void neigh_send_event(struct neighbour *n, int type, int flags, u32 pid)
{
	struct net_namespace *net = dev_net(n->dev);
	struct sk_buff *skb = nlmsg_new(NEIGH_MSG_BUF_SIZE - NLMSG_HDRLEN, GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = neigh_fill_msg(skb, n, pid, 0, type, (unsigned int)flags);
	if (err < 0) {
		// The buffer is sized for the largest message.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_NEIGH, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_NEIGH, err);
}
EXPORT_SYMBOL(neigh_send_event);

// Sends the entry to the group as a request, asking a user-space program to resolve the address.
// Its answer comes back through neigh_rtm_new.
void neigh_app_ns(struct neighbour *n) { neigh_send_event(n, RTM_NEIGH_GET, NLM_F_IS_REQUEST, 0); }
EXPORT_SYMBOL(neigh_app_ns);

// Adds or changes an entry. The request is parsed and its table and device found; proxy entries
// are then written directly, while a neighbour entry is looked up or created and passed to
// neigh_update_core. The reference from lookup or creation is held until the end, so every later
// exit has to release it.
static int neigh_rtm_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[NA_MAX + 1];
	struct net_device *dev = nullptr;
	struct neigh_table *tbl;
	struct neighbour *n;
	u32 ndm_flags;
	u8 protocol = 0;
	int err;

	ASSERT_RTNL();
	if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, NA_MAX, nlmsg_attrdata(nlh, sizeof(struct neigh_msghdr)),
			  nlmsg_attrlen(nlh, sizeof(struct neigh_msghdr)), neigh_msg_policy, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	if (!tb[NA_DST]) {
		nl_set_err_msg(extack, "Network address not specified");
		return -EINVAL;
	}
	const struct neigh_msghdr *ndm = (const struct neigh_msghdr *)nlmsg_data(nlh);
	ndm_flags = ndm->ndm_flags;
	if (tb[NA_FLAGS_EXT])
		ndm_flags |= nla_get_u32(tb[NA_FLAGS_EXT]) << NTF_EXT_SHIFT;

	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev)
			return -ENODEV;
		// neigh_update_core copies addr_len bytes from the address without knowing how many there
		// are, so a shorter one has to be refused here.
		if (tb[NA_LLADDR] && nla_len(tb[NA_LLADDR]) < dev->addr_len) {
			nl_set_err_msg(extack, "Invalid link address");
			return -EINVAL;
		}
	}
	tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(tb[NA_DST]) < (int)tbl->key_len) {
		nl_set_err_msg(extack, "Invalid network address");
		return -EINVAL;
	}
	const void *dst = nla_data(tb[NA_DST]);
	const u8 *lladdr = tb[NA_LLADDR] ? (const u8 *)nla_data(tb[NA_LLADDR]) : nullptr;
	if (tb[NA_PROTOCOL])
		protocol = neigh_nla_u8(tb[NA_PROTOCOL]);

	if (ndm_flags & NTF_PROXY) {
		if (ndm_flags & NTF_MANAGED) {
			nl_set_err_msg(extack, "Invalid NTF_* flag combination");
			return -EINVAL;
		}
		// An existing entry is returned as well, so a repeated request overwrites its flags and
		// its permanent mark. The device may be null, which makes the entry answer on all devices.
		struct pneigh_node *pn = pneigh_lookup(tbl, net, dst, dev, 1);
		if (!pn)
			return -ENOBUFS;
		pn->flags = ndm_flags;
		pn->permanent = !!(ndm->ndm_state & NUD_PERMANENT);
		if (protocol)
			pn->protocol = protocol;
		return 0;
	}

	if (!dev) {
		nl_set_err_msg(extack, "Device not specified");
		return -EINVAL;
	}
	if (tbl->may_add && !tbl->may_add(dev, extack))
		return -EINVAL;

	n = neigh_lookup(tbl, dst, dev);
	if (!n) {
		// The same rule as in neigh_update_gc_list, applied before the entry exists, so that
		// creating an exempt entry cannot fail because the table is full.
		bool exempt = (ndm->ndm_state & NUD_PERMANENT) || (ndm_flags & NTF_EXT_LEARNED);

		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		if ((ndm->ndm_state & NUD_PERMANENT) && (ndm_flags & NTF_MANAGED)) {
			nl_set_err_msg(extack, "Invalid NTF_* flag for permanent entry");
			return -EINVAL;
		}
		n = neigh_create_entry(tbl, dst, dev, ndm_flags & (NTF_EXT_LEARNED | NTF_MANAGED), exempt, true);
		if (IS_ERR(n))
			return (int)PTR_ERR(n);
	} else {
		// The usual netlink rules: EXCL refuses an existing entry. Without REPLACE the override
		// flags are dropped, so neigh_update_core leaves a different address already stored in a
		// valid entry untouched.
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			neigh_release(n);
			return -EEXIST;
		}
		if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
			flags = NEIGH_UPDATE_F_ADMIN;
	}

	if (protocol)
		n->protocol = protocol;
	if (ndm_flags & NTF_EXT_LEARNED)
		flags |= NEIGH_UPDATE_F_EXT_LEARNED;
	if (ndm_flags & NTF_ROUTER)
		flags |= NEIGH_UPDATE_F_ISROUTER;
	if (ndm_flags & NTF_MANAGED)
		flags |= NEIGH_UPDATE_F_MANAGED;
	if (ndm_flags & NTF_USE)
		flags |= NEIGH_UPDATE_F_USE;

	err = neigh_update_core(n, lladdr, (u8)ndm->ndm_state, flags, NL_CB(skb).portid, extack);
	if (!err && (ndm_flags & (NTF_USE | NTF_MANAGED))) {
		// Starts resolution without a packet. Its result only tells whether a packet could be
		// sent, so it does not matter here.
		neigh_event_send(n, nullptr);
		err = 0;
	}
	neigh_release(n);
	return err;
}

// Deletes a proxy entry directly. A neighbour entry is first marked failed, which stops its timer
// and informs listeners, and is then unlinked.
static int neigh_rtm_del(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct net_device *dev = nullptr;
	struct neigh_table *tbl;
	struct neighbour *n;
	int err;

	ASSERT_RTNL();
	if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr))
		return -EINVAL;
	struct nlattr *dst_attr = nla_find(nlmsg_attrdata(nlh, sizeof(struct neigh_msghdr)),
					   nlmsg_attrlen(nlh, sizeof(struct neigh_msghdr)), NA_DST);
	if (!dst_attr) {
		nl_set_err_msg(extack, "Network address not specified");
		return -EINVAL;
	}
	const struct neigh_msghdr *ndm = (const struct neigh_msghdr *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev)
			return -ENODEV;
	}
	tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(dst_attr) < (int)tbl->key_len) {
		nl_set_err_msg(extack, "Invalid network address");
		return -EINVAL;
	}
	if (ndm->ndm_flags & NTF_PROXY)
		return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
	if (!dev)
		return -EINVAL;
	n = neigh_lookup(tbl, nla_data(dst_attr), dev);
	if (!n)
		return -ENOENT;

	err = neigh_update_core(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
				NL_CB(skb).portid, extack);
	// Out of the table now, unless someone else still holds it.
	local_bh_disable();
	// Our reference has to go first, since neigh_unlink_one removes only entries held by the table
	// alone. The table's reference keeps the entry valid for the next call while bottom halves are
	// disabled. If someone else holds it, it stays as a failed entry for a later reclaim.
	neigh_release(n);
	neigh_unlink_one(n, tbl);
	local_bh_enable();
	return err;
}

// Answers with one entry. The request is checked strictly: unused header fields must be 0, and an
// address must have exactly the key length. The reply carries the sequence number of the request
// so the sender can match the two.
static int neigh_rtm_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	u32 pid = NL_CB(in_skb).portid;
	struct nlattr *tb[NA_MAX + 1];
	struct net_device *dev = nullptr;
	const void *dst = nullptr;
	struct neigh_table *tbl;
	struct sk_buff *skb;
	int err;

	if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr)) {
		nl_set_err_msg(extack, "Invalid header for neighbor get request");
		return -EINVAL;
	}
	const struct neigh_msghdr *ndm = (const struct neigh_msghdr *)nlmsg_data(nlh);
	if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
		nl_set_err_msg(extack, "Invalid values in header for neighbor get request");
		return -EINVAL;
	}
	if (ndm->ndm_flags & ~NTF_PROXY) {
		nl_set_err_msg(extack, "Invalid flags in header for neighbor get request");
		return -EINVAL;
	}
	err = __nla_parse(tb, NA_MAX, nlmsg_attrdata(nlh, sizeof(*ndm)), nlmsg_attrlen(nlh, sizeof(*ndm)),
			  neigh_msg_policy, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl) {
		nl_set_err_msg(extack, "Unsupported family in header for neighbor get request");
		return -EAFNOSUPPORT;
	}
	for (int i = 0; i <= NA_MAX; i++) {
		if (!tb[i])
			continue;
		if (i != NA_DST) {
			nl_set_err_msg(extack, "Unsupported attribute in neighbor get request");
			return -EINVAL;
		}
		if (nla_len(tb[i]) != (int)tbl->key_len) {
			nl_set_err_msg(extack, "Invalid network address in neighbor get request");
			return -EINVAL;
		}
		dst = nla_data(tb[i]);
	}
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev) {
			nl_set_err_msg(extack, "Unknown device ifindex");
			return -ENODEV;
		}
	}
	if (!dst) {
		nl_set_err_msg(extack, "Network address not specified");
		return -EINVAL;
	}

	if (ndm->ndm_flags & NTF_PROXY) {
		struct pneigh_node *pn = pneigh_lookup(tbl, net, dst, dev, 0);
		if (!pn) {
			nl_set_err_msg(extack, "Proxy neighbour entry not found");
			return -ENOENT;
		}
		skb = nlmsg_new(PNEIGH_MSG_BUF_SIZE - NLMSG_HDRLEN, GFP_KERNEL);
		if (!skb)
			return -ENOBUFS;
		err = pneigh_fill_msg(skb, pn, pid, nlh->nlmsg_seq, 0, tbl);
		if (err) {
			kfree_skb(skb);
			return err;
		}
		return rtnl_unicast(skb, net, pid);
	}

	if (!dev) {
		nl_set_err_msg(extack, "No device specified");
		return -EINVAL;
	}
	struct neighbour *n = neigh_lookup(tbl, dst, dev);
	if (!n) {
		nl_set_err_msg(extack, "Neighbour entry not found");
		return -ENOENT;
	}
	skb = nlmsg_new(NEIGH_MSG_BUF_SIZE - NLMSG_HDRLEN, GFP_KERNEL);
	if (!skb) {
		neigh_release(n);
		return -ENOBUFS;
	}
	err = neigh_fill_msg(skb, n, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0);
	// The message is a copy, so the entry can be released before the result is examined, which
	// covers both outcomes.
	neigh_release(n);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, pid);
}

// What a dump is limited to, as interface indexes. 0 means no limit.
struct neigh_dump_filter {
	int master_idx;
	int dev_idx;
};

static bool neigh_master_filtered(struct net_device *dev, int master_idx)
{
	if (!master_idx)
		return false;
	struct net_device *master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
	// -1 keeps only devices without a master.
	if (master_idx == -1)
		return !!master;
	return !master || master->ifindex != master_idx;
}

static bool neigh_ifindex_filtered(struct net_device *dev, int filter_idx)
{
	// With a filter set, a proxy entry for all devices is left out, as it belongs to no one
	// device.
	return filter_idx && (!dev || dev->ifindex != filter_idx);
}

// Writes entries until skb is full, then saves bucket and position in the callback so the next
// call goes on from there. Stopping in bucket 5 at position 3 means that the next call starts at
// bucket 5 and passes over three entries.
static int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb,
			    const struct neigh_dump_filter *filter)
{
	struct net_namespace *net = sock_net(skb->sk);
	unsigned int flags = NLM_F_MULTI_MSG;
	int s_h = (int)cb->words[1], s_idx = (int)cb->words[2];
	int h, idx = 0, rc = 0;

	if (filter->dev_idx || filter->master_idx)
		flags |= NLM_F_DUMP_FILTERED;
	rcu_read_lock();
	struct neigh_hashtab *nht = rcu_dereference(tbl->hashtab);
	for (h = s_h; h < (1 << nht->shift); h++) {
		if (h > s_h)
			s_idx = 0;
		idx = 0;
		for (struct neighbour *n = rcu_dereference(nht->buckets[h]); n; n = rcu_dereference(n->next)) {
			// Entries of other namespaces and filtered ones still raise idx, so the saved number
			// is a place in the chain and not a count of messages.
			if (idx < s_idx || dev_net(n->dev) != net)
				goto next;
			if (neigh_ifindex_filtered(n->dev, filter->dev_idx) ||
			    neigh_master_filtered(n->dev, filter->master_idx))
				goto next;
			if (neigh_fill_msg(skb, n, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq,
					   RTM_NEWNEIGH, flags) < 0) {
				rc = -1;
				goto out;
			}
next:
			idx++;
		}
	}
out:
	rcu_read_unlock();
	cb->words[1] = h;
	cb->words[2] = idx;
	return rc;
}

// The proxy version of the same walk. It keeps its place in words 3 and 4, apart from the
// neighbour walk's 1 and 2.
static int pneigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb,
			     const struct neigh_dump_filter *filter)
{
	struct net_namespace *net = sock_net(skb->sk);
	unsigned int flags = NLM_F_MULTI_MSG;
	int s_h = (int)cb->words[3], s_idx = (int)cb->words[4];
	int h, idx = 0, rc = 0;

	if (filter->dev_idx || filter->master_idx)
		flags |= NLM_F_DUMP_FILTERED;
	local_bh_disable();
	for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
		if (h > s_h)
			s_idx = 0;
		idx = 0;
		for (struct pneigh_node *n = tbl->proxy_buckets[h]; n; n = n->next) {
			if (idx < s_idx || n->net != net)
				goto next;
			if (neigh_ifindex_filtered(n->dev, filter->dev_idx) ||
			    neigh_master_filtered(n->dev, filter->master_idx))
				goto next;
			if (pneigh_fill_msg(skb, n, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, flags,
					    tbl) < 0) {
				rc = -1;
				goto out;
			}
next:
			idx++;
		}
	}
out:
	local_bh_enable();
	cb->words[3] = h;
	cb->words[4] = idx;
	return rc;
}

// Fills the filter from the request. In strict mode anything unexpected is an error. Otherwise a
// request that cannot be parsed still returns 0 with the filter empty, which lists everything, and
// unknown attributes are ignored.
static int neigh_valid_dump_req(const struct nlmsghdr *nlh, bool strict, struct neigh_dump_filter *filter,
				struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NA_MAX + 1];
	int err;

	if (strict) {
		if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr)) {
			nl_set_err_msg(extack, "Invalid header for neighbor dump request");
			return -EINVAL;
		}
		const struct neigh_msghdr *ndm = (const struct neigh_msghdr *)nlmsg_data(nlh);
		if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_ifindex || ndm->ndm_state || ndm->ndm_type) {
			nl_set_err_msg(extack, "Invalid values in header for neighbor dump request");
			return -EINVAL;
		}
		if (ndm->ndm_flags & ~NTF_PROXY) {
			nl_set_err_msg(extack, "Invalid flags in header for neighbor dump request");
			return -EINVAL;
		}
		err = __nla_parse(tb, NA_MAX, nlmsg_attrdata(nlh, sizeof(*ndm)), nlmsg_attrlen(nlh, sizeof(*ndm)),
				  neigh_msg_policy, NL_VALIDATE_STRICT, extack);
	} else {
		if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr)) {
			// Old programs send a family byte alone: everything is dumped.
			nl_set_err_msg(extack, "Invalid header length");
			return 0;
		}
		err = __nla_parse(tb, NA_MAX, nlmsg_attrdata(nlh, sizeof(struct neigh_msghdr)),
				  nlmsg_attrlen(nlh, sizeof(struct neigh_msghdr)), neigh_msg_policy,
				  NL_VALIDATE_LIBERAL, extack);
		if (err < 0)
			return 0;
	}
	if (err < 0)
		return err;
	for (int i = 0; i <= NA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case NA_IFINDEX:
			filter->dev_idx = (int)nla_get_u32(tb[i]);
			break;
		case NA_MASTER:
			filter->master_idx = (int)nla_get_u32(tb[i]);
			break;
		default:
			if (strict) {
				nl_set_err_msg(extack, "Unsupported attribute in neighbor dump request");
				return -EINVAL;
			}
		}
	}
	return 0;
}

// Walks the tables, starting where the last call stopped; word 0 keeps the table. A request whose
// flags are exactly NTF_PROXY lists proxy entries. Family 0 takes every table.
static int neigh_rtm_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct neigh_dump_filter filter = {};
	int family = nlmsg_len(nlh) >= 1 ? ((const u8 *)nlmsg_data(nlh))[0] : 0;
	bool proxy = nlmsg_len(nlh) >= (int)sizeof(struct neigh_msghdr) &&
		     ((const struct neigh_msghdr *)nlmsg_data(nlh))->ndm_flags == NTF_PROXY;
	int t, err;

	err = neigh_valid_dump_req(nlh, cb->strict_check, &filter, cb->extack);
	if (err < 0 && cb->strict_check)
		return err;

	for (t = (int)cb->words[0]; t < NEIGH_NR_TABLES; t++) {
		struct neigh_table *tbl = neigh_tables[t];

		if (!tbl || (family && tbl->family != family))
			continue;
		// The saved bucket and position belong to the table at which the previous call stopped, so
		// they are cleared before a later table is walked.
		if (t > cb->words[0])
			memset(&cb->words[1], 0, sizeof(cb->words) - sizeof(cb->words[0]));
		err = proxy ? pneigh_dump_table(tbl, skb, cb, &filter) : neigh_dump_table(tbl, skb, cb, &filter);
		if (err < 0)
			break;
	}
	cb->words[0] = t;
	// A length above 0 makes netlink call again for more; an empty buffer ends the dump.
	return (int)skb->len;
}

// Tables.

static int neigh_parms_fill_nest(struct sk_buff *skb, struct neigh_parms *p)
{
	struct nlattr *nest = nla_open_nest(skb, NTA_PARMS);

	if (!nest)
		return -ENOBUFS;
	// The default set has no device and so sends no interface index, which is how the reader
	// recognises it. The length in packets is not stored but derived from the byte limit. If a
	// value does not fit, the whole nest is dropped.
	if ((p->dev && nla_put_u32(skb, NTPA_IFINDEX, (u32)p->dev->ifindex)) ||
	    nla_put_u32(skb, NTPA_REFCNT, refcount_read(&p->refcnt)) ||
	    nla_put_u32(skb, NTPA_QUEUE_LENBYTES, (u32)NEIGH_VAR(p, UNRES_QLEN_BYTES)) ||
	    nla_put_u32(skb, NTPA_QUEUE_LEN, (u32)NEIGH_VAR(p, UNRES_QLEN_BYTES) / NEIGH_FRAME_TRUESIZE) ||
	    nla_put_u32(skb, NTPA_PROXY_QLEN, (u32)NEIGH_VAR(p, PROXY_QLEN)) ||
	    nla_put_u32(skb, NTPA_APP_PROBES, (u32)NEIGH_VAR(p, APP_SOLICIT)) ||
	    nla_put_u32(skb, NTPA_UCAST_PROBES, (u32)NEIGH_VAR(p, UCAST_SOLICIT)) ||
	    nla_put_u32(skb, NTPA_MCAST_PROBES, (u32)NEIGH_VAR(p, MCAST_SOLICIT)) ||
	    nla_put_u32(skb, NTPA_MCAST_REPROBES, (u32)NEIGH_VAR(p, MCAST_RESOLICIT)) ||
	    nla_put_u64(skb, NTPA_REACHABLE_TIME, jiffies_to_msecs((unsigned long)p->reachable_time), NTPA_PAD) ||
	    nla_put_u64(skb, NTPA_BASE_REACHABLE_TIME,
			jiffies_to_msecs((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME)), NTPA_PAD) ||
	    nla_put_u64(skb, NTPA_GC_STALETIME, jiffies_to_msecs((unsigned long)NEIGH_VAR(p, GC_STALE_TIME)),
			NTPA_PAD) ||
	    nla_put_u64(skb, NTPA_DELAY_PROBE_TIME,
			jiffies_to_msecs((unsigned long)NEIGH_VAR(p, DELAY_FIRST_PROBE_TIME)), NTPA_PAD) ||
	    nla_put_u64(skb, NTPA_RETRANS_TIME, jiffies_to_msecs((unsigned long)NEIGH_VAR(p, RETRANS_TIME)),
			NTPA_PAD) ||
	    nla_put_u64(skb, NTPA_ANYCAST_DELAY, jiffies_to_msecs((unsigned long)NEIGH_VAR(p, ANYCAST_DELAY)),
			NTPA_PAD) ||
	    nla_put_u64(skb, NTPA_PROXY_DELAY, jiffies_to_msecs((unsigned long)NEIGH_VAR(p, PROXY_DELAY)),
			NTPA_PAD) ||
	    nla_put_u64(skb, NTPA_LOCKTIME, jiffies_to_msecs((unsigned long)NEIGH_VAR(p, LOCKTIME)), NTPA_PAD) ||
	    nla_put_u64(skb, NTPA_INTERVAL_PROBE_TIME_MS,
			jiffies_to_msecs((unsigned long)NEIGH_VAR(p, INTERVAL_PROBE_TIME_MS)), NTPA_PAD)) {
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	return nla_close_nest(skb, nest);
}

static int neigh_table_fill_msg(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEIGHTBL_NEW, sizeof(struct neigh_table_msghdr),
					 NLM_F_MULTI_MSG);
	if (!nlh)
		return -EMSGSIZE;
	struct neigh_table_msghdr *ndtm = (struct neigh_table_msghdr *)nlmsg_data(nlh);
	ndtm->ndtm_family = (u8)tbl->family;
	ndtm->ndtm_pad1 = 0;
	ndtm->ndtm_pad2 = 0;

	// Held until all parts are written: it keeps the table from growing, and its old buckets from
	// being released, while shift and random word are read.
	local_bh_disable();
	if (nla_put_string(skb, NTA_NAME, tbl->name) ||
	    nla_put_u64(skb, NTA_GC_INTERVAL, jiffies_to_msecs((unsigned long)tbl->gc_interval), NTA_PAD) ||
	    nla_put_u32(skb, NTA_THRESH1, (u32)tbl->gc_thresh1) || nla_put_u32(skb, NTA_THRESH2, (u32)tbl->gc_thresh2) ||
	    nla_put_u32(skb, NTA_THRESH3, (u32)tbl->gc_thresh3))
		goto nla_put_failure;
	{
		unsigned long now = jiffies;
		struct neigh_hashtab *nht = tbl->hashtab;
		struct neigh_table_config ndc = {};

		ndc.ndtc_key_len = (u16)tbl->key_len;
		ndc.ndtc_entry_size = (u16)tbl->entry_size;
		ndc.ndtc_entries = (u32)atomic_read(&tbl->entry_count);
		ndc.ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush);
		ndc.ndtc_last_rand = jiffies_to_msecs(now - tbl->last_reach_refresh);
		ndc.ndtc_hash_rnd = nht->rnd[0];
		ndc.ndtc_hash_mask = (1U << nht->shift) - 1;
		ndc.ndtc_hash_chain_gc = 0;
		ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
		if (nla_put(skb, NTA_CONFIG, sizeof(ndc), &ndc))
			goto nla_put_failure;
	}
	{
		struct neigh_table_stats ndst = {};
		int cpu;

		// The counters are kept per processor and added up here; unresolved discards are not part
		// of this message.
		for_each_possible_cpu(cpu) {
			const struct neigh_stats *st = per_cpu_ptr(tbl->stats, cpu);

			ndst.ndts_allocs += st->allocs;
			ndst.ndts_destroys += st->destroys;
			ndst.ndts_hash_grows += st->hash_grows;
			ndst.ndts_res_failed += st->res_failed;
			ndst.ndts_lookups += st->lookups;
			ndst.ndts_hits += st->hits;
			ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
			ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
			ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
			ndst.ndts_forced_gc_runs += st->forced_gc_runs;
			ndst.ndts_table_fulls += st->table_fulls;
		}
		if (nla_put_64bit(skb, NTA_STATS, sizeof(ndst), &ndst, NTA_PAD))
			goto nla_put_failure;
	}
	if (neigh_parms_fill_nest(skb, &tbl->parms) < 0)
		goto nla_put_failure;
	local_bh_enable();
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	local_bh_enable();
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The message for one device's set: same type as a table message, but with only the name and the
// parameters.
static int neigh_table_parms_fill_msg(struct sk_buff *skb, struct neigh_table *tbl, struct neigh_parms *p, u32 pid,
				      u32 seq)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEIGHTBL_NEW, sizeof(struct neigh_table_msghdr),
					 NLM_F_MULTI_MSG);
	if (!nlh)
		return -EMSGSIZE;
	struct neigh_table_msghdr *ndtm = (struct neigh_table_msghdr *)nlmsg_data(nlh);
	ndtm->ndtm_family = (u8)tbl->family;
	ndtm->ndtm_pad1 = 0;
	ndtm->ndtm_pad2 = 0;
	if (nla_put_string(skb, NTA_NAME, tbl->name) < 0 || neigh_parms_fill_nest(skb, p) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Sends each table's own message followed by one for each device set of the reader's namespace,
// until the buffer is full.
static int neigh_table_rtm_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	int family = nlmsg_len(nlh) >= 1 ? ((const u8 *)nlmsg_data(nlh))[0] : 0;
	int tidx = 0, nidx = 0;
	int t;

	if (cb->strict_check) {
		if (nlmsg_len(nlh) < (int)sizeof(struct neigh_table_msghdr)) {
			nl_set_err_msg(cb->extack, "Invalid header for neighbor table dump request");
			return -EINVAL;
		}
		const struct neigh_table_msghdr *ndtm = (const struct neigh_table_msghdr *)nlmsg_data(nlh);
		if (ndtm->ndtm_pad1 || ndtm->ndtm_pad2) {
			nl_set_err_msg(cb->extack, "Invalid values in header for neighbor table dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(*ndtm))) {
			nl_set_err_msg(cb->extack, "Invalid data after header in neighbor table dump request");
			return -EINVAL;
		}
	}

	int s_t = (int)cb->words[0];
	int s_idx = (int)cb->words[1];
	for (t = s_t; t < NEIGH_NR_TABLES; t++) {
		struct neigh_table *tbl = neigh_tables[t];

		if (!tbl || (family && tbl->family != family))
			continue;
		if (t > s_t)
			s_idx = 0;
		// A dump that stopped among a table's device sets sends the table's own message again when
		// it resumes; only the sets already sent are passed over.
		if (neigh_table_fill_msg(skb, tbl, NL_CB(cb->request).portid, nlh->nlmsg_seq) < 0)
			break;
		nidx = 0;
		struct list_head *pos;
		bool full = false;
		list_for_each(pos, &tbl->parms_head) {
			struct neigh_parms *p = list_entry(pos, struct neigh_parms, link);

			if (p == &tbl->parms)
				continue;
			if (p->net != net)
				continue;
			if (nidx < s_idx)
				goto next;
			if (neigh_table_parms_fill_msg(skb, tbl, p, NL_CB(cb->request).portid, nlh->nlmsg_seq) <
			    0) {
				full = true;
				break;
			}
next:
			nidx++;
		}
		if (full)
			break;
	}
	tidx = t;
	cb->words[0] = tidx;
	cb->words[1] = nidx;
	return (int)skb->len;
}

static unsigned long neigh_msecs_attr(const struct nlattr *nla)
{
	return msecs_to_jiffies((unsigned int)neigh_nla_u64(nla));
}

// Changes one parameter set, a table's thresholds, or both. The table is found by its name,
// narrowed by family unless that is 0. All writes happen with bottom halves disabled.
static int neigh_table_rtm_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[NTA_MAX + 1];
	struct neigh_table *tbl = nullptr;
	int err;

	if (nlmsg_len(nlh) < (int)sizeof(struct neigh_table_msghdr)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, NTA_MAX, nlmsg_attrdata(nlh, sizeof(struct neigh_table_msghdr)),
			  nlmsg_attrlen(nlh, sizeof(struct neigh_table_msghdr)), neigh_table_policy,
			  NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	if (!tb[NTA_NAME])
		return -EINVAL;
	const struct neigh_table_msghdr *ndtm = (const struct neigh_table_msghdr *)nlmsg_data(nlh);
	for (int t = 0; t < NEIGH_NR_TABLES; t++) {
		struct neigh_table *cand = neigh_tables[t];

		if (!cand || (ndtm->ndtm_family && cand->family != ndtm->ndtm_family))
			continue;
		if (!nla_strcmp(tb[NTA_NAME], cand->name)) {
			tbl = cand;
			break;
		}
	}
	if (!tbl)
		return -ENOENT;

	local_bh_disable();
	if (tb[NTA_PARMS]) {
		struct nlattr *tbp[NTPA_MAX + 1];
		struct neigh_parms *p = nullptr;
		int ifindex = 0;

		err = __nla_parse(tbp, NTPA_MAX, (const struct nlattr *)nla_data(tb[NTA_PARMS]), nla_len(tb[NTA_PARMS]),
				  neigh_parms_policy, NL_VALIDATE_LIBERAL, extack);
		if (err < 0)
			goto out;
		if (tbp[NTPA_IFINDEX])
			ifindex = (int)nla_get_u32(tbp[NTPA_IFINDEX]);
		struct list_head *pos;
		list_for_each(pos, &tbl->parms_head) {
			struct neigh_parms *cand = list_entry(pos, struct neigh_parms, link);

			// Without an interface index the default set is meant, which only the initial
			// namespace may reach. With an index the set must belong to that device in the
			// sender's namespace.
			if ((!cand->dev && !ifindex && net == &init_net) ||
			    (cand->dev && cand->dev->ifindex == ifindex && cand->net == net)) {
				p = cand;
				break;
			}
		}
		err = -ENOENT;
		if (!p)
			goto out;

		// Values are applied in the order of the attribute numbers, not of the message. This
		// matters for the two queue lengths, which write the same value: if both are given, the
		// higher number wins.
		for (int i = NTPA_BASE_REACHABLE_TIME; i <= NTPA_MAX; i++) {
			if (!tbp[i])
				continue;
			switch (i) {
			case NTPA_QUEUE_LEN:
				NEIGH_VAR_SET(p, UNRES_QLEN_BYTES, (int)(nla_get_u32(tbp[i]) * NEIGH_FRAME_TRUESIZE));
				break;
			case NTPA_QUEUE_LENBYTES:
				NEIGH_VAR_SET(p, UNRES_QLEN_BYTES, (int)nla_get_u32(tbp[i]));
				break;
			case NTPA_PROXY_QLEN:
				NEIGH_VAR_SET(p, PROXY_QLEN, (int)nla_get_u32(tbp[i]));
				break;
			case NTPA_APP_PROBES:
				NEIGH_VAR_SET(p, APP_SOLICIT, (int)nla_get_u32(tbp[i]));
				break;
			case NTPA_UCAST_PROBES:
				NEIGH_VAR_SET(p, UCAST_SOLICIT, (int)nla_get_u32(tbp[i]));
				break;
			case NTPA_MCAST_PROBES:
				NEIGH_VAR_SET(p, MCAST_SOLICIT, (int)nla_get_u32(tbp[i]));
				break;
			case NTPA_MCAST_REPROBES:
				NEIGH_VAR_SET(p, MCAST_RESOLICIT, (int)nla_get_u32(tbp[i]));
				break;
			case NTPA_BASE_REACHABLE_TIME:
				NEIGH_VAR_SET(p, BASE_REACHABLE_TIME, (int)neigh_msecs_attr(tbp[i]));
				// Re-drawn at once so a shorter base takes effect now.
				p->reachable_time =
					(int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
				break;
			case NTPA_GC_STALETIME:
				NEIGH_VAR_SET(p, GC_STALE_TIME, (int)neigh_msecs_attr(tbp[i]));
				break;
			case NTPA_DELAY_PROBE_TIME:
				NEIGH_VAR_SET(p, DELAY_FIRST_PROBE_TIME, (int)neigh_msecs_attr(tbp[i]));
				call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
				break;
			case NTPA_INTERVAL_PROBE_TIME_MS:
				NEIGH_VAR_SET(p, INTERVAL_PROBE_TIME_MS, (int)neigh_msecs_attr(tbp[i]));
				break;
			case NTPA_RETRANS_TIME:
				NEIGH_VAR_SET(p, RETRANS_TIME, (int)neigh_msecs_attr(tbp[i]));
				break;
			case NTPA_ANYCAST_DELAY:
				NEIGH_VAR_SET(p, ANYCAST_DELAY, (int)neigh_msecs_attr(tbp[i]));
				break;
			case NTPA_PROXY_DELAY:
				NEIGH_VAR_SET(p, PROXY_DELAY, (int)neigh_msecs_attr(tbp[i]));
				break;
			case NTPA_LOCKTIME:
				NEIGH_VAR_SET(p, LOCKTIME, (int)neigh_msecs_attr(tbp[i]));
				break;
			}
		}
	}

	// The thresholds and the collection interval are the system's, not a namespace's.
	err = -ENOENT;
	if ((tb[NTA_THRESH1] || tb[NTA_THRESH2] || tb[NTA_THRESH3] || tb[NTA_GC_INTERVAL]) && net != &init_net)
		goto out;
	if (tb[NTA_THRESH1])
		tbl->gc_thresh1 = (int)nla_get_u32(tb[NTA_THRESH1]);
	if (tb[NTA_THRESH2])
		tbl->gc_thresh2 = (int)nla_get_u32(tb[NTA_THRESH2]);
	if (tb[NTA_THRESH3])
		tbl->gc_thresh3 = (int)nla_get_u32(tb[NTA_THRESH3]);
	if (tb[NTA_GC_INTERVAL])
		tbl->gc_interval = (int)neigh_msecs_attr(tb[NTA_GC_INTERVAL]);
	err = 0;
out:
	local_bh_enable();
	return err;
}

// Sysctl directories of parameter sets, with defaults that flow to the
// device sets never given their own value.

// 2147483647 / 1962: the largest queue length in packets whose byte limit fits.
static const int neigh_unres_qlen_max = (int)neigh_qlen_range.max;

// The header and the rows share one allocation, because the registered files keep using the rows
// until they are unregistered.
struct neigh_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table neigh_vars[22];
};

// The rows on a set's values: name, value index and handler.
struct neigh_sysctl_row {
	const char *name;
	int index;
	proc_handler_t *handler;
};

static int neigh_proc_nonneg_int(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
static int neigh_proc_userhz(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
static int neigh_proc_ms_positive(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
static int neigh_proc_qlen_packets(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
static int neigh_proc_reachable_base(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				     loff_t *ppos);

// Three values have two files each, in different units: the queue limit in bytes and packets, and
// the retransmit and base reachable times. Each pair shares one value index. The row positions
// matter as well, since neigh_sysctl_register replaces the handlers of some rows by number.
static const struct neigh_sysctl_row neigh_sysctl_rows[17] = {
	{"mcast_solicit", NEIGH_VAR_MCAST_SOLICIT, neigh_proc_nonneg_int},
	{"ucast_solicit", NEIGH_VAR_UCAST_SOLICIT, neigh_proc_nonneg_int},
	{"app_solicit", NEIGH_VAR_APP_SOLICIT, neigh_proc_nonneg_int},
	{"mcast_resolicit", NEIGH_VAR_MCAST_RESOLICIT, neigh_proc_nonneg_int},
	{"retrans_time", NEIGH_VAR_RETRANS_TIME, neigh_proc_userhz},
	{"base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_jiffies},
	{"delay_first_probe_time", NEIGH_VAR_DELAY_FIRST_PROBE_TIME, neigh_proc_dointvec_jiffies},
	{"interval_probe_time_ms", NEIGH_VAR_INTERVAL_PROBE_TIME_MS, neigh_proc_ms_positive},
	{"gc_stale_time", NEIGH_VAR_GC_STALE_TIME, neigh_proc_dointvec_jiffies},
	{"unres_qlen_bytes", NEIGH_VAR_UNRES_QLEN_BYTES, neigh_proc_nonneg_int},
	{"proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_proc_nonneg_int},
	{"anycast_delay", NEIGH_VAR_ANYCAST_DELAY, neigh_proc_userhz},
	{"proxy_delay", NEIGH_VAR_PROXY_DELAY, neigh_proc_userhz},
	{"locktime", NEIGH_VAR_LOCKTIME, neigh_proc_userhz},
	{"unres_qlen", NEIGH_VAR_UNRES_QLEN_BYTES, neigh_proc_qlen_packets},
	{"retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_ms_jiffies},
	{"base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_ms_jiffies},
};
// Rows 17 to 20 are the table's own settings. They exist only in the default directory, since a
// device has no thresholds.
#define NEIGH_ROW_GC_INTERVAL 17
#define NEIGH_ROW_GC_THRESH1 18
#define NEIGH_ROW_GC_THRESH2 19
#define NEIGH_ROW_GC_THRESH3 20

// A write lands on a set's value: mark it the set's own, tell the delay
// listeners, and from a default set carry it to the device sets that never
// had it written.
static void neigh_sysctl_note_write(const struct ctl_table *ctl, int write)
{
	if (!write)
		return;
	struct net_device *dev = (struct net_device *)ctl->extra1;
	struct neigh_parms *p = (struct neigh_parms *)ctl->extra2;
	// The index is worked out from where ctl->data points inside the set. Handlers that work on a
	// temporary copy of the row must therefore pass the original here.
	int index = (int)((int *)ctl->data - p->values);

	__atomic_fetch_or(&p->values_set, 1UL << index, __ATOMIC_RELAXED);
	if (index == NEIGH_VAR_DELAY_FIRST_PROBE_TIME)
		call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
	if (dev)
		return;
	struct neigh_table *tbl = p->table;
	if (!tbl || (tbl->family != 2 && tbl->family != 10))
		return;
	struct list_head *pos;
	list_for_each(pos, &tbl->parms_head) {
		struct neigh_parms *dst_p = list_entry(pos, struct neigh_parms, link);

		// Only device sets of the same namespace that have no mark of their own for this value
		// take it over. If one device had its gc_stale_time written, a new default reaches all the
		// others but not that one.
		if (dst_p->dev && dev_net(dst_p->dev) == p->net && !(dst_p->values_set & (1UL << index)))
			dst_p->values[index] = p->values[index];
	}
}

int neigh_proc_dointvec(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The value is stored first, because the following call copies the stored value on to the
	// device sets. The other handlers keep the same order.
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	neigh_sysctl_note_write(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec);

int neigh_proc_dointvec_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);

	neigh_sysctl_note_write(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_jiffies);

int neigh_proc_dointvec_ms_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);

	neigh_sysctl_note_write(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_ms_jiffies);

static int neigh_proc_nonneg_int(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// In the registered row extra1 and extra2 hold the device and the set, but the range check
	// expects its limits there. The limits go into a copy so that the row keeps its own meaning.
	struct ctl_table tmp = *ctl;

	tmp.extra1 = SYSCTL_ZERO;
	tmp.extra2 = SYSCTL_INT_MAX;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	neigh_sysctl_note_write(ctl, write);
	return ret;
}

static int neigh_proc_userhz(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);

	neigh_sysctl_note_write(ctl, write);
	return ret;
}

static int neigh_proc_ms_positive(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp = *ctl;

	// At least one jiffy once converted; no upper bound.
	tmp.extra1 = SYSCTL_ONE;
	tmp.extra2 = nullptr;
	int ret = sysctl_dointvec_ms_jiffies_minmax(&tmp, write, buffer, lenp, ppos);
	neigh_sysctl_note_write(ctl, write);
	return ret;
}

static int neigh_proc_qlen_packets(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp = *ctl;
	// The file shows packets while the set stores bytes. 212992 bytes read as 108, the remainder
	// being lost; writing 101 stores 101 * 1962 = 198162. The conversion works on a local number,
	// and the set is changed only after a successful write.
	int size = (int)((unsigned int)*(int *)ctl->data / NEIGH_FRAME_TRUESIZE);

	tmp.data = &size;
	tmp.extra1 = SYSCTL_ZERO;
	tmp.extra2 = (void *)&neigh_unres_qlen_max;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret)
		*(int *)ctl->data = size * NEIGH_FRAME_TRUESIZE;
	neigh_sysctl_note_write(ctl, write);
	return ret;
}

static int neigh_proc_reachable_base(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
				     loff_t *ppos)
{
	// Both files of this value use this handler, and only the file name tells whether the number
	// is in seconds or milliseconds.
	struct neigh_parms *p = (struct neigh_parms *)ctl->extra2;
	int ret;

	if (!strcmp(ctl->procname, "base_reachable_time"))
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "base_reachable_time_ms"))
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		return -1;
	// A new base takes effect at once, not at the next periodic re-draw.
	if (write && ret == 0)
		p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
	return ret;
}

// Creates the sysctl directory of a set: under the device's name, or as "default" with the table's
// own settings added when dev is null. Any failure returns -ENOBUFS with nothing left registered.
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler_t *handler)
{
	struct neigh_sysctl_table *t = (struct neigh_sysctl_table *)kzalloc(sizeof(*t), GFP_KERNEL);
	const char *dir_name, *family_name;
	char path[44];
	size_t rows;

	if (!t)
		return -ENOBUFS;
	for (int i = 0; i < 17; i++) {
		struct ctl_table *row = &t->neigh_vars[i];

		row->procname = neigh_sysctl_rows[i].name;
		row->data = &p->values[neigh_sysctl_rows[i].index];
		row->maxlen = sizeof(int);
		row->mode = 0644;
		row->proc_handler = neigh_sysctl_rows[i].handler;
		// The handlers get their context from here. A null extra1 is what makes a write count as a
		// change of the defaults.
		row->extra1 = dev;
		row->extra2 = p;
	}
	if (dev) {
		dir_name = dev->name;
		rows = 17;
	} else {
		struct neigh_table *tbl = p->table;
		static const char *const names[4] = {"gc_interval", "gc_thresh1", "gc_thresh2", "gc_thresh3"};
		int *fields[4] = {&tbl->gc_interval, &tbl->gc_thresh1, &tbl->gc_thresh2, &tbl->gc_thresh3};

		for (int i = 0; i < 4; i++) {
			struct ctl_table *row = &t->neigh_vars[NEIGH_ROW_GC_INTERVAL + i];

			row->procname = names[i];
			row->data = fields[i];
			row->maxlen = sizeof(int);
			row->mode = 0644;
			row->proc_handler = i ? proc_dointvec_minmax : proc_dointvec_jiffies;
			row->extra1 = i ? SYSCTL_ZERO : nullptr;
			row->extra2 = i ? SYSCTL_INT_MAX : nullptr;
		}
		dir_name = "default";
		rows = 22;
	}
	if (handler) {
		// Value indexes are used as row numbers here, so the rows for these two values must stand
		// in neigh_sysctl_rows at exactly their index. Rows 15 and 16 are their millisecond
		// versions.
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
		t->neigh_vars[15].proc_handler = handler;
		t->neigh_vars[16].proc_handler = handler;
	} else {
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = neigh_proc_reachable_base;
		t->neigh_vars[16].proc_handler = neigh_proc_reachable_base;
	}
	switch (p->table->family) {
	case 2:
		family_name = "ipv4";
		break;
	case 10:
		family_name = "ipv6";
		break;
	default:
		goto free;
	}
	// The longest fixed part is 15 characters, and a device name adds at most 15 more, so the path
	// fits the buffer with its terminator.
	snprintf(path, sizeof(path), "net/%s/neigh/%s", family_name, dir_name);
	t->sysctl_header = register_net_sysctl_sz(p->net, path, t->neigh_vars, rows);
	if (!t->sysctl_header)
		goto free;
	// Stored only after success, so neigh_sysctl_unregister finds null and does nothing for a set
	// without a directory.
	p->sysctl = t;
	return 0;
free:
	kfree(t);
	return -ENOBUFS;
}
EXPORT_SYMBOL(neigh_sysctl_register);

void neigh_sysctl_unregister(struct neigh_parms *p)
{
	struct neigh_sysctl_table *t = (struct neigh_sysctl_table *)p->sysctl;

	if (!t)
		return;
	p->sysctl = nullptr;
	// The files must be gone before the rows they refer to are freed.
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t);
}
EXPORT_SYMBOL(neigh_sysctl_unregister);

// Listing walks: the neighbour entries of the reader's namespace, then its proxy entries.

static bool neigh_iter_accepts(struct neigh_iter_state *state, struct neighbour *n, loff_t *pos, bool *by_sub)
{
	*by_sub = false;
	if (dev_net(n->dev) != state->net)
		return false;
	if (state->sub_iter) {
		// The family's own iterator expects a position to count down, so it is given a dummy when
		// the caller has none.
		loff_t fakep = 0;
		void *v = state->sub_iter(state, n, pos ? pos : &fakep);
		if (!v)
			return false;
		*by_sub = true;
	}
	// True for entries with no state bit other than NOARP, so under this flag entries still in
	// NONE are left out along with the NOARP ones.
	if ((state->flags & NEIGH_SEQ_SKIP_NOARP) && !(n->state & ~NUD_NOARP))
		return false;
	return true;
}

// Finds the first entry that may be listed and notes its bucket, from which neigh_iter_next goes
// on. Clearing the proxy flag marks the walk as being in the neighbour part.
static struct neighbour *neigh_iter_first(struct seq_file *seq)
{
	struct neigh_iter_state *state = (struct neigh_iter_state *)seq->private_;
	struct neigh_hashtab *nht = state->hashtab;

	state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
	for (u32 bucket = 0; bucket < (1U << nht->shift); bucket++) {
		for (struct neighbour *n = rcu_dereference(nht->buckets[bucket]); n; n = rcu_dereference(n->next)) {
			if (dev_net(n->dev) != state->net)
				continue;
			if (state->sub_iter) {
				loff_t fakep = 0;
				if (!state->sub_iter(state, n, &fakep))
					continue;
			}
			if ((state->flags & NEIGH_SEQ_SKIP_NOARP) && !(n->state & ~NUD_NOARP))
				continue;
			state->bucket = bucket;
			return n;
		}
	}
	return nullptr;
}

static struct neighbour *neigh_iter_next(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
	struct neigh_iter_state *state = (struct neigh_iter_state *)seq->private_;
	struct neigh_hashtab *nht = state->hashtab;

	// The family's iterator may have more to show for the current entry, so it is asked again
	// before the walk moves to the next one.
	if (state->sub_iter) {
		void *v = state->sub_iter(state, n, pos);
		if (v)
			return n;
	}
	n = rcu_dereference(n->next);
	for (;;) {
		while (n) {
			bool by_sub;
			if (neigh_iter_accepts(state, n, pos, &by_sub)) {
				// If the family's iterator chose the entry it was given pos itself, so the
				// position is lowered here only for entries it did not choose.
				if (!by_sub && pos)
					--*pos;
				return n;
			}
			n = rcu_dereference(n->next);
		}
		if (++state->bucket >= (1U << nht->shift))
			return nullptr;
		n = rcu_dereference(nht->buckets[state->bucket]);
	}
}

// Goes to a numbered place, where 1 is the first entry because 0 is the header. For 3 it finds the
// first entry with 2 left, then takes two more steps. If the entries run out, pos keeps what is
// still missing.
static struct neighbour *neigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct neighbour *n = neigh_iter_first(seq);

	if (n) {
		--*pos;
		while (*pos) {
			n = neigh_iter_next(seq, n, pos);
			if (!n)
				break;
		}
	}
	return *pos ? nullptr : n;
}

static struct pneigh_node *pneigh_iter_first(struct seq_file *seq)
{
	struct neigh_iter_state *state = (struct neigh_iter_state *)seq->private_;
	struct neigh_table *tbl = state->table;

	// From now on the pointers handed out are proxy entries; neigh_seq_next relies on this flag to
	// interpret them.
	state->flags |= NEIGH_SEQ_IS_PNEIGH;
	for (u32 bucket = 0; bucket <= PNEIGH_HASHMASK; bucket++) {
		for (struct pneigh_node *pn = tbl->proxy_buckets[bucket]; pn; pn = pn->next) {
			if (pn->net == state->net) {
				state->bucket = bucket;
				return pn;
			}
		}
	}
	return nullptr;
}

static struct pneigh_node *pneigh_iter_next(struct seq_file *seq, struct pneigh_node *pn, loff_t *pos)
{
	struct neigh_iter_state *state = (struct neigh_iter_state *)seq->private_;
	struct neigh_table *tbl = state->table;

	pn = pn->next;
	for (;;) {
		while (pn && pn->net != state->net)
			pn = pn->next;
		if (pn)
			break;
		if (++state->bucket > PNEIGH_HASHMASK)
			return nullptr;
		pn = tbl->proxy_buckets[state->bucket];
	}
	if (pos)
		--*pos;
	return pn;
}

static struct pneigh_node *pneigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	struct pneigh_node *pn = pneigh_iter_first(seq);

	if (pn) {
		--*pos;
		while (*pos) {
			pn = pneigh_iter_next(seq, pn, pos);
			if (!pn)
				break;
		}
	}
	return *pos ? nullptr : pn;
}

// Works on a copy of the position. With two neighbour entries and position 4, the first search
// ends with 2 left, and the second proxy entry is the answer.
static void *neigh_get_idx_any(struct seq_file *seq, loff_t *pos)
{
	struct neigh_iter_state *state = (struct neigh_iter_state *)seq->private_;
	loff_t idxpos = *pos;
	void *rc = neigh_get_idx(seq, &idxpos);

	if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
		rc = pneigh_get_idx(seq, &idxpos);
	return rc;
}

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags)
{
	struct neigh_iter_state *state = (struct neigh_iter_state *)seq->private_;

	state->table = tbl;
	state->bucket = 0;
	state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
	// The walk's read section: entries cannot be freed until stop.
	local_bh_disable();
	rcu_read_lock();
	// The whole walk uses this one table, even if another replaces it, so bucket numbers stay
	// meaningful until stop.
	state->hashtab = rcu_dereference(tbl->hashtab);
	// The position is 0 for the header, for which the caller must be ready to get SEQ_START_TOKEN
	// instead of an entry.
	return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}
EXPORT_SYMBOL(neigh_seq_start);

// Steps from the header to the entries and from the last neighbour entry to the first proxy entry,
// unless the caller wants neighbours only. The position goes up even at the end, as seq_file
// expects.
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct neigh_iter_state *state = (struct neigh_iter_state *)seq->private_;
	void *rc;

	if (v == SEQ_START_TOKEN) {
		rc = neigh_iter_first(seq);
		if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_iter_first(seq);
	} else if (state->flags & NEIGH_SEQ_IS_PNEIGH) {
		rc = pneigh_iter_next(seq, (struct pneigh_node *)v, nullptr);
	} else {
		rc = neigh_iter_next(seq, (struct neighbour *)v, nullptr);
		if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_iter_first(seq);
	}
	++*pos;
	return rc;
}
EXPORT_SYMBOL(neigh_seq_next);

// Undoes both steps of neigh_seq_start in reverse order. It must run after every start, even one
// that returned null, since start always enters the section.
void neigh_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	rcu_read_unlock();
	local_bh_enable();
}
EXPORT_SYMBOL(neigh_seq_stop);

// Registered without a family: each handler picks the table from the family byte in the message.
// Only the entry request has both a single answer and a dump.
int neigh_netlink_init(void)
{
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEWNEIGH, neigh_rtm_new, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_DELNEIGH, neigh_rtm_del, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEIGH_GET, neigh_rtm_get, neigh_rtm_dump, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEIGHTBL_GET, nullptr, neigh_table_rtm_dump, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEIGHTBL_SET, neigh_table_rtm_set, nullptr, 0);
	return 0;
}
subsys_initcall(neigh_netlink_init);
