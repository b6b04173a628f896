// The security association database of a namespace: SAs in four hash
// tables (destination, source, SPI, acquire sequence) and a list of all,
// template resolution for outgoing flows with larval SAs for pending
// negotiations, and the changes key managers make. Packet-path readers
// walk the buckets under RCU; an SA is released only after a grace
// period, by the collector or by a caller that may sleep.
#include <net/xfrm.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/jhash.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>

#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 10
#endif

static struct kmem_cache *xfrm_state_cache;

// Dead SAs wait here for the collector. The list and its lock are shared by all namespaces, so a
// flush of the collector's work also waits for SAs of other namespaces.
static HLIST_HEAD(xfrm_state_gc_list);
static DEFINE_SPINLOCK(xfrm_state_gc_lock);

/* ---- Hash functions ---- */

static u32 xfrm_addr_hash6(const union xfrm_address *a)
{
	u32 w[4];

	for (int i = 0; i < 4; i++)
		w[i] = be32_to_cpu(a->a6[i]);
	return jhash2(w, 4, 0);
}

// Both branches are symmetric: swapping source and destination gives the same value, so two SAs in
// opposite directions with the same reqid share a destination bucket. Any other family adds 0, and
// the remaining inputs alone pick the bucket.
static u32 xfrm_addr_term(const union xfrm_address *d, const union xfrm_address *s, u16 family)
{
	switch (family) {
	case AF_INET:
		return be32_to_cpu(d->a4) + be32_to_cpu(s->a4);
	case AF_INET6:
		return xfrm_addr_hash6(d) ^ xfrm_addr_hash6(s);
	default:
		return 0;
	}
}

// The mask is the bucket count minus one, and the count must be a power of two. Upper bits are
// folded in before masking: with 8 buckets, 0x00050003 gives 3 ^ 5 = 6, where masking alone would
// give 3.
static unsigned int xfrm_fold16(u32 h, unsigned int hmask) { return (h ^ (h >> 16)) & hmask; }
static unsigned int xfrm_fold10(u32 h, unsigned int hmask) { return (h ^ (h >> 10) ^ (h >> 20)) & hmask; }

// The reqid is part of the hash, so an SA can only be found here by a caller that knows its reqid
// and source as well as its destination. An SA with a wildcard source therefore sits in the bucket
// of the zero address, which xfrm_state_resolve searches separately.
unsigned int xfrm_dst_bucket(struct net_namespace *net, const union xfrm_address *daddr,
			     const union xfrm_address *saddr, u32 reqid, u16 family)
{
	return xfrm_fold16(family ^ reqid ^ xfrm_addr_term(daddr, saddr, family), net->xfrm.sa_hmask);
}

unsigned int xfrm_src_bucket(struct net_namespace *net, const union xfrm_address *daddr,
			     const union xfrm_address *saddr, u16 family)
{
	return xfrm_fold16(family ^ xfrm_addr_term(daddr, saddr, family), net->xfrm.sa_hmask);
}

// The source address is left out because lookups by SPI are not given one. The destination does
// count, so equal SPIs for different destinations may lie in different buckets.
unsigned int xfrm_spi_bucket(struct net_namespace *net, const union xfrm_address *daddr, __be32 spi, u8 proto,
			     u16 family)
{
	u32 h = be32_to_cpu(spi) ^ proto;

	if (family == AF_INET)
		h ^= be32_to_cpu(daddr->a4);
	else if (family == AF_INET6)
		h ^= xfrm_addr_hash6(daddr);
	return xfrm_fold10(h, net->xfrm.sa_hmask);
}

// Sequence 1025 with 8 buckets gives 1025 ^ 1 = 1024, and so bucket 0.
unsigned int xfrm_seq_bucket(struct net_namespace *net, u32 seq) { return xfrm_fold10(seq, net->xfrm.sa_hmask); }

static unsigned int xfrm_state_offload_type(const struct xfrm_state *x) { return xfrm_dev_offload_type(&x->offload); }

// Packet-offload SAs stay in front of the others; among the others the newest comes first.
static void xfrm_state_bucket_insert(struct hlist_node *n, struct hlist_head *h, unsigned int offload_type,
				     size_t member)
{
	struct hlist_node *pos;

	if (offload_type != XFRM_DEV_OFFLOAD_PACKET) {
		for (pos = h->first; pos; pos = pos->next) {
			// One routine serves all four tables, so the SA is found by stepping back from the
			// node by the offset of that table's link field.
			const auto *x = (const struct xfrm_state *)((const char *)pos - member);

			if (xfrm_state_offload_type(x) != XFRM_DEV_OFFLOAD_PACKET) {
				hlist_add_before_rcu(n, pos);
				return;
			}
		}
	}
	hlist_add_head_rcu(n, h);
}

// The same field name supplies both the node and its offset, so the two cannot disagree. Callers
// hold the namespace state lock, or own the new tables under it while growing.
#define XFRM_BUCKET_INSERT(x, member, head) \
	xfrm_state_bucket_insert(&(x)->member, (head), xfrm_state_offload_type(x), offsetof(struct xfrm_state, member))

// Families other than IPv6 compare just the first four bytes, so the rest of the union may hold
// anything for IPv4.
static bool xfrm_addr_equal(const union xfrm_address *a, const union xfrm_address *b, u16 family)
{
	if (family == AF_INET6)
		return !memcmp(a, b, 16);
	return a->a4 == b->a4;
}

static bool xfrm_addr_any(const union xfrm_address *a, u16 family)
{
	if (family == AF_INET6)
		return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
	return a->a4 == 0;
}

/* ---- Allocation, references, destruction ---- */

struct xfrm_state *xfrm_state_alloc(struct net_namespace *net)
{
	// The allocation must not sleep: xfrm_state_acq_find_or_create calls this under the state
	// lock, and xfrm_state_resolve inside an RCU read section.
	struct xfrm_state *x = (struct xfrm_state *)kmem_cache_zalloc(xfrm_state_cache, GFP_ATOMIC);

	if (!x)
		return nullptr;
	x->net = net;
	// This first reference becomes the database's when the SA is linked, as linking takes none of
	// its own. __xfrm_state_delete drops it again.
	refcount_set(&x->refcnt, 1);
	atomic_set(&x->tunnel_users, 0);
	INIT_LIST_HEAD(&x->km.all);
	INIT_HLIST_NODE(&x->bydst);
	INIT_HLIST_NODE(&x->bysrc);
	INIT_HLIST_NODE(&x->byspi);
	INIT_HLIST_NODE(&x->byseq);
	// Both timers are only prepared here. They start when the SA is linked, or for the replay
	// timer only if replay_maxage is set by then.
	hrtimer_init(&x->lifetime_timer, CLOCK_BOOTTIME, HRTIMER_MODE_ABS_SOFT);
	x->lifetime_timer.function = xfrm_state_lifetime_timer;
	timer_setup(&x->replay_timer, xfrm_state_replay_timer, 0);
	x->curlft.add_time = (u64)ktime_get_real_seconds();
	// XFRM_INF stands for no limit, so an SA whose creator sets no byte or packet limits does not
	// run out by traffic.
	x->lft.soft_byte_limit = XFRM_INF;
	x->lft.soft_packet_limit = XFRM_INF;
	x->lft.hard_byte_limit = XFRM_INF;
	x->lft.hard_packet_limit = XFRM_INF;
	x->replay_maxage = 0;
	x->replay_maxdiff = 0;
	spin_lock_init(&x->lock);
	return x;
}
EXPORT_SYMBOL(xfrm_state_alloc);

// Gives back the memory alone. Timers, attached buffers and module references are not touched, so
// it suits an SA that has none of these; the full teardown is xfrm_state_release.
void xfrm_state_free(struct xfrm_state *x) { kmem_cache_free(xfrm_state_cache, x); }
EXPORT_SYMBOL(xfrm_state_free);

// Final teardown, for an SA that no reader can reach any more. It waits for running timer
// callbacks, so it must not be called from them or while holding a lock they take.
static void xfrm_state_release(struct xfrm_state *x)
{
	// The timers go first, because their callbacks work on the SA and must have finished before
	// its buffers are freed.
	hrtimer_cancel(&x->lifetime_timer);
	timer_delete_sync(&x->replay_timer);
	kfree(x->aead);
	kfree(x->aalg);
	kfree(x->ealg);
	kfree(x->calg);
	kfree(x->encap);
	kfree(x->coaddr);
	kfree(x->replay_esn);
	kfree(x->preplay_esn);
	if (x->type_offload)
		module_put(x->type_offload->owner);
	if (x->type) {
		// The destructor is code of the module that owns the type, so the module reference is
		// dropped only after it has run.
		x->type->destructor(x);
		module_put(x->type->owner);
	}
	if (x->xfrag.page)
		put_page(x->xfrag.page);
	kmem_cache_free(xfrm_state_cache, x);
}

static void xfrm_state_gc_run(struct work_struct *work)
{
	struct xfrm_state *x;
	struct hlist_node *tmp;
	struct hlist_head gc_list;

	(void)work;
	// The whole list is taken in one step. The lock is then free while the work sleeps, and a
	// single grace period covers every SA collected.
	spin_lock_bh(&xfrm_state_gc_lock);
	hlist_move_list(&xfrm_state_gc_list, &gc_list);
	spin_unlock_bh(&xfrm_state_gc_lock);
	synchronize_rcu();
	hlist_for_each_entry_safe(x, tmp, &gc_list, bydst)
		xfrm_state_release(x);
}
static DECLARE_WORK(xfrm_state_gc_work, xfrm_state_gc_run);

// Expects an SA that is already deleted and has no references left. With sync the caller itself
// waits for the grace period and must be able to sleep; otherwise the SA is queued for the
// collector, which works from atomic context too.
void __xfrm_state_destroy(struct xfrm_state *x, bool sync)
{
	WARN_ON(x->km.state != XFRM_STATE_DEAD);
	if (sync) {
		synchronize_rcu();
		xfrm_state_release(x);
		return;
	}
	spin_lock_bh(&xfrm_state_gc_lock);
	hlist_add_head(&x->bydst, &xfrm_state_gc_list);
	spin_unlock_bh(&xfrm_state_gc_lock);
	schedule_work(&xfrm_state_gc_work);
}
EXPORT_SYMBOL(__xfrm_state_destroy);

// Returns once the collector has finished the work queued so far. It sleeps, so no spinlock may be
// held.
void xfrm_flush_gc(void) { flush_work(&xfrm_state_gc_work); }
EXPORT_SYMBOL(xfrm_flush_gc);

/* ---- Linking and growth ---- */

void xfrm_state_grow_check(struct net_namespace *net, bool collided)
{
	// Growth needs a collision, room below the maximum, and at least as many SAs as buckets: with
	// 8 buckets the mask is 7, so the eighth SA is the first that can trigger it. Callers hold the
	// state lock, and growing allocates and waits for readers, so it is left to a work item.
	if (collided && net->xfrm.sa_hmask + 1 < XFRM_STATE_HASH_MAX && net->xfrm.sa_count > net->xfrm.sa_hmask)
		schedule_work(&net->xfrm.sa_resize_work);
}

// Enters an SA into the list and the tables; the caller holds the state lock and has already dealt
// with duplicates. The caller's reference passes to the database, so a caller that goes on using
// the SA needs another one.
void xfrm_state_link(struct xfrm_state *x)
{
	struct net_namespace *net = x->net;
	unsigned int h;

	list_add(&x->km.all, &net->xfrm.sa_all);
	// Lookups test (mark & m) == v, which can never hold if v has bits outside the mask. Clearing
	// them makes v 0x15 with mask 0x0f match as 0x05.
	x->mark.v &= x->mark.m;
	h = xfrm_dst_bucket(net, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
	XFRM_BUCKET_INSERT(x, bydst, net->xfrm.sa_bydst + h);
	h = xfrm_src_bucket(net, &x->id.daddr, &x->props.saddr, x->props.family);
	XFRM_BUCKET_INSERT(x, bysrc, net->xfrm.sa_bysrc + h);
	// An SPI or sequence of 0 means none, and such an SA stays out of that table.
	// __xfrm_state_delete makes the same tests to decide what to unlink, so neither value may
	// change on a linked SA unless the table is updated with it, as xfrm_alloc_spi does.
	if (x->id.spi) {
		h = xfrm_spi_bucket(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
		XFRM_BUCKET_INSERT(x, byspi, net->xfrm.sa_byspi + h);
	}
	if (x->km.seq) {
		h = xfrm_seq_bucket(net, x->km.seq);
		XFRM_BUCKET_INSERT(x, byseq, net->xfrm.sa_byseq + h);
	}
	// The lifetime timer first fires after one second, whatever the limits are.
	hrtimer_start(&x->lifetime_timer, ktime_set(1, 0), HRTIMER_MODE_REL_SOFT);
	if (x->replay_maxage)
		mod_timer(&x->replay_timer, jiffies + x->replay_maxage);
	net->xfrm.sa_count++;
	// The SA counts as collided if another one follows it in its destination bucket.
	xfrm_state_grow_check(net, x->bydst.next != nullptr);
}
EXPORT_SYMBOL(xfrm_state_link);

// Doubles all four tables together, since they share one mask. If an allocation fails the old
// tables simply stay in use, and a later collision queues the work again.
static void xfrm_state_hash_grow(struct work_struct *work)
{
	struct net_namespace *net = container_of(work, struct net_namespace, xfrm.sa_resize_work);
	// The mask can be read without the lock here: after set-up only this work item changes it, and
	// a work item does not run twice at once.
	unsigned int osize = net->xfrm.sa_hmask + 1, nsize = osize * 2, nhashmask = nsize - 1;
	unsigned int bytes = nsize * sizeof(struct hlist_head);
	struct hlist_head *ndst, *nsrc, *nspi, *nseq, *odst, *osrc, *ospi, *oseq;

	// All memory is obtained before the spinlock is taken, so nothing has to be undone in the
	// tables if an allocation fails.
	ndst = xfrm_hash_table_alloc(bytes);
	if (!ndst)
		return;
	nsrc = xfrm_hash_table_alloc(bytes);
	if (!nsrc)
		goto out_src;
	nspi = xfrm_hash_table_alloc(bytes);
	if (!nspi)
		goto out_spi;
	nseq = xfrm_hash_table_alloc(bytes);
	if (!nseq)
		goto out_seq;

	spin_lock_bh(&net->xfrm.state_lock);
	// The write section lets xfrm_state_resolve notice that the tables changed during its search;
	// it then returns -EAGAIN instead of trusting a miss.
	write_seqcount_begin(&net->xfrm.sa_hash_generation);
	odst = net->xfrm.sa_bydst;
	osrc = net->xfrm.sa_bysrc;
	ospi = net->xfrm.sa_byspi;
	oseq = net->xfrm.sa_byseq;
	// The bucket functions read the mask from the namespace: hash with the new one.
	net->xfrm.sa_hmask = nhashmask;
	for (int i = (int)osize - 1; i >= 0; i--) {
		struct xfrm_state *x;
		struct hlist_node *tmp;

		// Walking the destination table alone reaches every SA, because each is linked there,
		// while the SPI and sequence tables hold only some. The next node must be saved
		// beforehand, as the insertion overwrites the bydst links being followed.
		hlist_for_each_entry_safe(x, tmp, odst + i, bydst) {
			unsigned int h = xfrm_dst_bucket(net, &x->id.daddr, &x->props.saddr, x->props.reqid,
							 x->props.family);

			XFRM_BUCKET_INSERT(x, bydst, ndst + h);
			h = xfrm_src_bucket(net, &x->id.daddr, &x->props.saddr, x->props.family);
			XFRM_BUCKET_INSERT(x, bysrc, nsrc + h);
			if (x->id.spi) {
				h = xfrm_spi_bucket(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
				XFRM_BUCKET_INSERT(x, byspi, nspi + h);
			}
			if (x->km.seq) {
				h = xfrm_seq_bucket(net, x->km.seq);
				XFRM_BUCKET_INSERT(x, byseq, nseq + h);
			}
		}
	}
	net->xfrm.sa_bydst = ndst;
	net->xfrm.sa_bysrc = nsrc;
	net->xfrm.sa_byspi = nspi;
	net->xfrm.sa_byseq = nseq;
	write_seqcount_end(&net->xfrm.sa_hash_generation);
	spin_unlock_bh(&net->xfrm.state_lock);

	// Readers that fetched an old table pointer may still be indexing that array, so it is freed
	// only after they are done. The sizes below are those of the old tables.
	synchronize_rcu();
	bytes = osize * sizeof(struct hlist_head);
	xfrm_hash_table_free(odst, bytes);
	xfrm_hash_table_free(osrc, bytes);
	xfrm_hash_table_free(ospi, bytes);
	xfrm_hash_table_free(oseq, bytes);
	return;

out_seq:
	xfrm_hash_table_free(nspi, bytes);
out_spi:
	xfrm_hash_table_free(nsrc, bytes);
out_src:
	xfrm_hash_table_free(ndst, bytes);
}

// Raises genid on the linked SAs that have the same addresses, reqid, family and interface id as
// the new one and whose mark accepts its mark. Addresses, reqid and family are all hashed, so one
// bucket holds every candidate. The caller holds the state lock, which protects both the walk and
// the plain increment.
void xfrm_state_bump_peers_genid(struct xfrm_state *xnew)
{
	struct net_namespace *net = xnew->net;
	u32 mark = xnew->mark.v & xnew->mark.m;
	unsigned int h = xfrm_dst_bucket(net, &xnew->id.daddr, &xnew->props.saddr, xnew->props.reqid,
					 xnew->props.family);
	struct xfrm_state *x;

	hlist_for_each_entry(x, net->xfrm.sa_bydst + h, bydst) {
		if (x->props.family == xnew->props.family && x->props.reqid == xnew->props.reqid &&
		    x->if_id == xnew->if_id && (mark & x->mark.m) == x->mark.v &&
		    xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, x->props.family) &&
		    xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, x->props.family))
			x->genid++;
	}
}

/* ---- Summary and walks ---- */

void xfrm_sad_getinfo(struct net_namespace *net, struct xfrm_sadinfo *si)
{
	// Under the lock the bucket count and the SA count belong to the same moment.
	spin_lock_bh(&net->xfrm.state_lock);
	si->bucket_count = net->xfrm.sa_hmask + 1;
	si->bucket_max = XFRM_STATE_HASH_MAX;
	si->sa_count = net->xfrm.sa_count;
	spin_unlock_bh(&net->xfrm.state_lock);
}
EXPORT_SYMBOL(xfrm_sad_getinfo);

// Prepares a cursor for xfrm_state_walk. The walk takes over the filter, which
// xfrm_state_walk_done frees, so that call is needed even after a walk that ran to its end.
void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto, struct xfrm_address_filter *filter)
{
	INIT_LIST_HEAD(&walk->all);
	walk->proto = proto;
	// The cursor itself gets linked into the list of SAs when a walk pauses. Being marked dead, it
	// is passed over by everyone else who goes through that list.
	walk->state = XFRM_STATE_DEAD;
	walk->seq = 0;
	walk->filter = filter;
}
EXPORT_SYMBOL(xfrm_state_walk_init);

static bool xfrm_proto_matches(u8 have, u8 filter)
{
	// IPSEC_PROTO_ANY is narrower than 0: it takes only protocols 50, 51 and 108, while 0 takes
	// every SA.
	if (filter == IPSEC_PROTO_ANY)
		return have == 50 || have == 51 || have == 108;
	return filter == 0 || filter == have;
}

// The first bits bits of two addresses: whole words, then the next word's top bits.
static bool xfrm_addr_prefix_equal(const union xfrm_address *a, const union xfrm_address *b, u8 bits)
{
	unsigned int words = bits / 32, rest = bits % 32;

	// Lengths over 128 compare the whole address: 200 bits give 6 words, cut to 4, and the 8 left
	// over are then ignored.
	if (words > 4)
		words = 4;
	if (words && memcmp(a->a6, b->a6, words * 4))
		return false;
	// For 40 bits the first word has been compared whole, and the mask 0xff000000 covers the top 8
	// bits of the second. A rest of 0 must not get here, as shifting a 32-bit value by 32 is
	// undefined.
	if (rest && words < 4) {
		u32 mask = ~0u << (32 - rest);
		return !((be32_to_cpu(a->a6[words]) ^ be32_to_cpu(b->a6[words])) & mask);
	}
	return true;
}

static bool xfrm_state_filter_match(const struct xfrm_state *x, const struct xfrm_address_filter *f)
{
	if (!f)
		return true;
	// A filter family other than these two does not restrict the family. A prefix length of 0
	// likewise accepts any address.
	if ((f->family == AF_INET || f->family == AF_INET6) && x->props.family != f->family)
		return false;
	return xfrm_addr_prefix_equal(&x->props.saddr, &f->saddr, f->splen) &&
	       xfrm_addr_prefix_equal(&x->id.daddr, &f->daddr, f->dplen);
}

// Calls func for each live SA that passes the walk's protocol and filter, until func returns
// non-zero. That value is returned and the next call resumes at the same SA, so a dump can
// continue with a fresh buffer. func runs under the state lock and must neither sleep nor take
// that lock.
int xfrm_state_walk(struct net_namespace *net, struct xfrm_state_walk *walk,
		    int (*func)(struct xfrm_state *, int, void *), void *data)
{
	struct list_head *start;
	int err = 0;

	// SAs were reported and the cursor is no longer linked, so an earlier call reached the end.
	// Without this test the walk would start over from the head.
	if (walk->seq != 0 && list_empty(&walk->all))
		return 0;
	spin_lock_bh(&net->xfrm.state_lock);
	start = list_empty(&walk->all) ? &net->xfrm.sa_all : &walk->all;
	for (struct list_head *pos = start->next; pos != &net->xfrm.sa_all; pos = pos->next) {
		struct xfrm_state_walk *w = list_entry(pos, struct xfrm_state_walk, all);
		struct xfrm_state *x;

		// Skips the cursors of other paused walks, which are not SAs, so this must come before the
		// container_of below. It also skips an SA that is being deleted but is not yet unlinked.
		if (w->state == XFRM_STATE_DEAD)
			continue;
		x = container_of(w, struct xfrm_state, km);
		if (!xfrm_proto_matches(x->id.proto, walk->proto))
			continue;
		if (!xfrm_state_filter_match(x, walk->filter))
			continue;
		err = func(x, (int)walk->seq, data);
		if (err) {
			// Puts the cursor just before the refused SA, so the next call begins with it. New SAs
			// are added at the head of the list, behind the cursor, and a resumed walk does not
			// report them.
			list_move_tail(&walk->all, &x->km.all);
			goto out;
		}
		walk->seq++;
	}
	// Nothing was ever reported, which the caller sees as -ENOENT rather than as an empty success.
	if (walk->seq == 0) {
		err = -ENOENT;
		goto out;
	}
	list_del_init(&walk->all);
out:
	spin_unlock_bh(&net->xfrm.state_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_walk);

void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net_namespace *net)
{
	kfree(walk->filter);
	walk->filter = nullptr;
	// Only a paused walk still has its cursor in the list. It must be taken out before the memory
	// of the walk goes away, or the list would point into it.
	if (list_empty(&walk->all))
		return;
	spin_lock_bh(&net->xfrm.state_lock);
	list_del(&walk->all);
	spin_unlock_bh(&net->xfrm.state_lock);
}
EXPORT_SYMBOL(xfrm_state_walk_done);

// Goes through the whole list because the SPI table cannot be searched without a destination.
// Protocol and mark are not compared, so if several SAs share the SPI, the most recently added one
// is returned.
struct xfrm_state *xfrm_state_lookup_byspi(struct net_namespace *net, __be32 spi, unsigned short family)
{
	struct xfrm_state_walk *w;
	struct xfrm_state *ret = nullptr;

	spin_lock_bh(&net->xfrm.state_lock);
	list_for_each_entry(w, &net->xfrm.sa_all, all) {
		struct xfrm_state *x;

		if (w->state == XFRM_STATE_DEAD)
			continue;
		x = container_of(w, struct xfrm_state, km);
		if (x->props.family == family && x->id.spi == spi) {
			// A plain increment is enough here: an SA still on the list under the state lock has
			// the database's reference.
			xfrm_state_ref_get(x);
			ret = x;
			break;
		}
	}
	spin_unlock_bh(&net->xfrm.state_lock);
	return ret;
}
EXPORT_SYMBOL(xfrm_state_lookup_byspi);

/* ---- Lookups ---- */

static struct xfrm_state *xfrm_state_spi_lookup(struct net_namespace *net, u32 mark, const union xfrm_address *daddr,
						__be32 spi, u8 proto, unsigned short family)
{
	unsigned int h = xfrm_spi_bucket(net, daddr, spi, proto, family);
	struct xfrm_state *x;

	hlist_for_each_entry_rcu(x, net->xfrm.sa_byspi + h, byspi) {
		// The fields are compared again because different keys can share a bucket.
		if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
		    !xfrm_addr_equal(&x->id.daddr, daddr, family))
			continue;
		// An SA with mark and mask both 0 accepts any packet mark, since 0 == 0. With v 5 and mask
		// 0xf, a mark of 0x25 matches and 0x26 does not.
		if ((mark & x->mark.m) != x->mark.v)
			continue;
		// Under RCU an SA may still be seen after its last reference is gone. Such an SA is on its
		// way to being freed and must not be revived, so the search moves on.
		if (!xfrm_state_ref_get_unless_zero(x))
			continue;
		return x;
	}
	return nullptr;
}

// Finds SAs of protocols that are not told apart by an SPI, by the exact pair of addresses.
// Calling rules and the returned reference are as for xfrm_state_spi_lookup.
static struct xfrm_state *xfrm_state_addr_lookup(struct net_namespace *net, u32 mark, const union xfrm_address *daddr,
						 const union xfrm_address *saddr, u8 proto, unsigned short family)
{
	unsigned int h = xfrm_src_bucket(net, daddr, saddr, family);
	struct xfrm_state *x;

	hlist_for_each_entry_rcu(x, net->xfrm.sa_bysrc + h, bysrc) {
		if (x->props.family != family || x->id.proto != proto ||
		    !xfrm_addr_equal(&x->id.daddr, daddr, family) || !xfrm_addr_equal(&x->props.saddr, saddr, family))
			continue;
		if ((mark & x->mark.m) != x->mark.v)
			continue;
		if (!xfrm_state_ref_get_unless_zero(x))
			continue;
		return x;
	}
	return nullptr;
}

struct xfrm_state *xfrm_state_lookup(struct net_namespace *net, u32 mark, const union xfrm_address *daddr, __be32 spi,
				     u8 proto, unsigned short family)
{
	struct xfrm_state *x;

	rcu_read_lock();
	x = xfrm_state_spi_lookup(net, mark, daddr, spi, proto, family);
	rcu_read_unlock();
	return x;
}
EXPORT_SYMBOL(xfrm_state_lookup);

struct xfrm_state *xfrm_state_lookup_byaddr(struct net_namespace *net, u32 mark, const union xfrm_address *daddr,
					    const union xfrm_address *saddr, u8 proto, unsigned short family)
{
	struct xfrm_state *x;

	spin_lock_bh(&net->xfrm.state_lock);
	x = xfrm_state_addr_lookup(net, mark, daddr, saddr, proto, family);
	spin_unlock_bh(&net->xfrm.state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);

// The destination must be equal, while a zero source on either side matches anything.
static bool xfrm_state_addr_matches(const struct xfrm_state *x, const union xfrm_address *daddr,
				    const union xfrm_address *saddr, unsigned short family)
{
	switch (family) {
	case AF_INET:
	case AF_INET6:
		return xfrm_addr_equal(daddr, &x->id.daddr, family) &&
		       (xfrm_addr_equal(saddr, &x->props.saddr, family) || xfrm_addr_any(saddr, family) ||
			xfrm_addr_any(&x->props.saddr, family));
	default:
		return false;
	}
}

// Weighs one SA that already fits the template. A valid one may become the best, a larval one
// records that a negotiation is running, and a failed or expired one records -ESRCH, which keeps
// xfrm_state_resolve from starting a new negotiation.
static void xfrm_state_consider(struct xfrm_state *x, const struct flowi *fl, unsigned short family,
				struct xfrm_state **best, bool *acquire_in_progress, int *error)
{
	switch (x->km.state) {
	case XFRM_STATE_VALID:
		if (x->sel.family && (x->sel.family != family || !xfrm_selector_match(&x->sel, fl, family)))
			return;
		// An SA that is not near its end beats one that is, even if it is older. With equal dying
		// values the later add_time wins, and on a full tie the one found first stays.
		if (!*best || (*best)->km.dying > x->km.dying ||
		    ((*best)->km.dying == x->km.dying && (*best)->curlft.add_time < x->curlft.add_time))
			*best = x;
		break;
	case XFRM_STATE_ACQ:
		*acquire_in_progress = true;
		break;
	case XFRM_STATE_ERROR:
	case XFRM_STATE_EXPIRED:
		if (!x->sel.family || (x->sel.family == family && xfrm_selector_match(&x->sel, fl, family)))
			*error = -ESRCH;
		break;
	default:
		break;
	}
}

// The port values a flow stands for, as the selector match reads them.
static void xfrm_flow_port_values(const struct flowi *fl, unsigned short family, __be16 *dport, __be16 *sport)
{
	// The union of ports, type and code, or key lies at a different place in the flow for each
	// family, so it is read as raw bytes.
	const u8 *uli = family == AF_INET6 ? (const u8 *)&fl->u.ip6.dport : (const u8 *)&fl->u.ip4.uli;
	u8 proto = fl->u.__fl_common.proto;

	switch (proto) {
	case 6:
	case 17:
	case 132:
	case 136:
		// Ports are already in network order and are copied as they are.
		memcpy(dport, uli, 2);
		memcpy(sport, uli + 2, 2);
		break;
	case 1:
	// The first byte goes to the source port and the second to the destination port: bytes 8 and 0
	// give source 8 and destination 0.
	case 58:
		*dport = cpu_to_be16(uli[1]);
		*sport = cpu_to_be16(uli[0]);
		break;
	case 47: {
		__be32 key;

		// The 32-bit key is split in two: key 0x00010002 gives source 1 from the upper half and
		// destination 2 from the lower.
		memcpy(&key, uli, 4);
		*dport = cpu_to_be16((u16)(be32_to_cpu(key) & 0xffff));
		*sport = cpu_to_be16((u16)(be32_to_cpu(key) >> 16));
		break;
	}
	case 135:
		*dport = 0;
		*sport = cpu_to_be16(uli[0]);
		break;
	default:
		*dport = 0;
		*sport = 0;
		break;
	}
}

// Fills a larval SA for one flow. The selector is made as narrow as possible, with full prefixes
// and port masks, so the SA stands for this flow alone; identity, mode and reqid come from the
// template.
static void xfrm_state_fill_temporary(struct xfrm_state *x, const struct flowi *fl, const struct xfrm_tmpl *tmpl,
				      const union xfrm_address *daddr, const union xfrm_address *saddr,
				      unsigned short family)
{
	struct xfrm_selector *sel = &x->sel;

	if (family == AF_INET || family == AF_INET6) {
		xfrm_flow_addrs(fl, family, &sel->saddr, &sel->daddr);
		xfrm_flow_port_values(fl, family, &sel->dport, &sel->sport);
		sel->dport_mask = 0xffff;
		sel->sport_mask = 0xffff;
		sel->family = family;
		sel->prefixlen_d = family == AF_INET ? 32 : 128;
		sel->prefixlen_s = sel->prefixlen_d;
		sel->proto = fl->u.__fl_common.proto;
		sel->ifindex = fl->u.__fl_common.oif;
	}
	x->id = tmpl->id;
	switch (tmpl->encap_family) {
	case AF_INET:
	case AF_INET6: {
		u16 e = tmpl->encap_family;

		// The template's own endpoints take precedence, and the resolved addresses only fill in
		// those it leaves at zero. The family here is that of the outer header, which may differ
		// from the family of the flow used for the selector.
		if (xfrm_addr_any(&x->id.daddr, e))
			memcpy(&x->id.daddr, daddr, e == AF_INET ? 4 : 16);
		memcpy(&x->props.saddr, &tmpl->saddr, sizeof(x->props.saddr));
		if (xfrm_addr_any(&x->props.saddr, e))
			memcpy(&x->props.saddr, saddr, e == AF_INET ? 4 : 16);
		break;
	}
	default:
		break;
	}
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = tmpl->encap_family;
}

// A template without an SPI accepts any SPI. SAs flagged XFRM_STATE_WILDRECV are never chosen for
// output.
static bool xfrm_state_tmpl_matches(const struct xfrm_state *x, const struct xfrm_tmpl *tmpl, u16 family, u32 mark,
				    u32 if_id)
{
	return x->props.family == family && x->props.reqid == tmpl->reqid && (mark & x->mark.m) == x->mark.v &&
	       x->if_id == if_id && !(x->props.flags & XFRM_STATE_WILDRECV) && x->props.mode == tmpl->mode &&
	       tmpl->id.proto == x->id.proto && (tmpl->id.spi == x->id.spi || !tmpl->id.spi);
}

// Picks the SA for a flow and template, or asks the key managers for one. An SA that is returned
// carries a reference and leaves *err unwritten. Otherwise *err is -EAGAIN while a negotiation is
// pending or the tables changed, or the reason why there is no SA. A new larval SA is returned as
// well, so callers must look at the state.
struct xfrm_state *xfrm_state_resolve(const union xfrm_address *daddr, const union xfrm_address *saddr,
				      const struct flowi *fl, struct xfrm_tmpl *tmpl, struct xfrm_policy *pol, int *err,
				      unsigned short family, u32 if_id)
{
	static const union xfrm_address any_addr = {};
	struct net_namespace *net = pol->net;
	u32 mark = pol->mark.v & pol->mark.m;
	u16 encap_family = tmpl->encap_family;
	struct xfrm_state *x, *x0, *to_put = nullptr, *best = nullptr;
	bool acquire_in_progress = false;
	int error = 0;
	unsigned int h, sequence;

	// Read before the bucket is computed, so a table growth at any point from here to the check at
	// the end is noticed.
	sequence = read_seqcount_begin(&net->xfrm.sa_hash_generation);
	rcu_read_lock();
	h = xfrm_dst_bucket(net, daddr, saddr, tmpl->reqid, encap_family);
	hlist_for_each_entry_rcu(x, net->xfrm.sa_bydst + h, bydst) {
		if (xfrm_state_tmpl_matches(x, tmpl, encap_family, mark, if_id) &&
		    xfrm_state_addr_matches(x, daddr, saddr, encap_family))
			xfrm_state_consider(x, fl, family, &best, &acquire_in_progress, &error);
	}
	if (best || acquire_in_progress)
		goto found;

	{
		// SAs with a wildcard source were hashed with a zero source and lie in another bucket.
		// This search runs only if the first found neither a usable SA nor a negotiation.
		unsigned int h_wild = xfrm_dst_bucket(net, daddr, &any_addr, tmpl->reqid, encap_family);

		hlist_for_each_entry_rcu(x, net->xfrm.sa_bydst + h_wild, bydst) {
			if (xfrm_state_tmpl_matches(x, tmpl, encap_family, mark, if_id) &&
			    xfrm_addr_equal(&x->id.daddr, daddr, encap_family))
				xfrm_state_consider(x, fl, family, &best, &acquire_in_progress, &error);
		}
	}

found:
	x = best;
	// A new negotiation starts only if nothing at all was found. Without the acquire test, each
	// packet sent while keys are being negotiated would create another larval SA.
	if (!x && !error && !acquire_in_progress) {
		struct km_event c = {};

		// The template names a specific SPI that exists already but did not fit above, so a second
		// SA with the same identity is refused.
		if (tmpl->id.spi &&
		    (x0 = xfrm_state_spi_lookup(net, mark, daddr, tmpl->id.spi, tmpl->id.proto, encap_family)) != nullptr) {
			to_put = x0;
			error = -EEXIST;
			goto out;
		}
		c.net = net;
		if (!km_any_alive(&c)) {
			error = -ESRCH;
			goto out;
		}
		x = xfrm_state_alloc(net);
		if (!x) {
			error = -ENOMEM;
			goto out;
		}
		xfrm_state_fill_temporary(x, fl, tmpl, daddr, saddr, family);
		x->mark = pol->mark;
		x->if_id = if_id;
		// The key managers are asked before the SA is linked. If none takes the request, the SA
		// was never visible to others and only has to be dropped.
		error = km_query(x, tmpl, pol);
		if (error) {
			// __xfrm_state_destroy warns about an SA that is not dead, so the state is set before
			// the last reference goes.
			x->km.state = XFRM_STATE_DEAD;
			to_put = x;
			x = nullptr;
			error = -ESRCH;
			goto out;
		}
		spin_lock_bh(&net->xfrm.state_lock);
		x->km.state = XFRM_STATE_ACQ;
		list_add(&x->km.all, &net->xfrm.sa_all);
		XFRM_BUCKET_INSERT(x, bydst, net->xfrm.sa_bydst + h);
		h = xfrm_src_bucket(net, daddr, saddr, encap_family);
		XFRM_BUCKET_INSERT(x, bysrc, net->xfrm.sa_bysrc + h);
		if (x->id.spi) {
			h = xfrm_spi_bucket(net, &x->id.daddr, x->id.spi, x->id.proto, encap_family);
			XFRM_BUCKET_INSERT(x, byspi, net->xfrm.sa_byspi + h);
		}
		if (x->km.seq) {
			h = xfrm_seq_bucket(net, x->km.seq);
			XFRM_BUCKET_INSERT(x, byseq, net->xfrm.sa_byseq + h);
		}
		// If no key manager completes the negotiation within acq_expires seconds, the lifetime
		// timer ends this SA, and a later packet can start a new attempt.
		x->lft.hard_add_expires_seconds = (u64)(s64)net->xfrm.settings.acq_expires;
		hrtimer_start(&x->lifetime_timer, ktime_set(net->xfrm.settings.acq_expires, 0), HRTIMER_MODE_REL_SOFT);
		net->xfrm.sa_count++;
		xfrm_state_grow_check(net, x->bydst.next != nullptr);
		spin_unlock_bh(&net->xfrm.state_lock);
	}
out:
	if (x) {
		// For an SA found in the table this can fail if it was released meanwhile, and the caller
		// is told to try again. For a new one it adds the caller's reference to the database's.
		if (!xfrm_state_ref_get_unless_zero(x)) {
			*err = -EAGAIN;
			x = nullptr;
		}
	} else {
		*err = acquire_in_progress ? -EAGAIN : error;
	}
	rcu_read_unlock();
	// Dropped after the RCU section has ended.
	if (to_put)
		xfrm_state_ref_put(to_put);
	// If the tables grew meanwhile, the search may have missed an SA, so the result is given up. A
	// larval SA just linked stays in the database; only the caller's reference is returned.
	if (read_seqcount_retry(&net->xfrm.sa_hash_generation, sequence)) {
		*err = -EAGAIN;
		if (x) {
			xfrm_state_ref_put(x);
			x = nullptr;
		}
	}
	return x;
}
EXPORT_SYMBOL(xfrm_state_resolve);

// Looks up by address without a flow or policy. Only valid SAs count, the first match in the
// bucket wins, and no negotiation is started when there is none.
struct xfrm_state *xfrm_stateonly_find(struct net_namespace *net, u32 mark, u32 if_id, const union xfrm_address *daddr,
				       const union xfrm_address *saddr, unsigned short family, u8 mode, u8 proto,
				       u32 reqid)
{
	struct xfrm_state *rx = nullptr, *x;
	unsigned int h;

	spin_lock_bh(&net->xfrm.state_lock);
	h = xfrm_dst_bucket(net, daddr, saddr, reqid, family);
	hlist_for_each_entry(x, net->xfrm.sa_bydst + h, bydst) {
		if (x->props.family == family && x->props.reqid == reqid && (mark & x->mark.m) == x->mark.v &&
		    x->if_id == if_id && !(x->props.flags & XFRM_STATE_WILDRECV) &&
		    xfrm_state_addr_matches(x, daddr, saddr, family) && mode == x->props.mode &&
		    proto == x->id.proto && x->km.state == XFRM_STATE_VALID) {
			rx = x;
			break;
		}
	}
	if (rx)
		xfrm_state_ref_get(rx);
	spin_unlock_bh(&net->xfrm.state_lock);
	return rx;
}
EXPORT_SYMBOL(xfrm_stateonly_find);

// Under the namespace state lock.
static struct xfrm_state *xfrm_state_acq_find_or_create(struct net_namespace *net, const struct xfrm_mark *m,
							unsigned short family, u8 mode, u32 reqid, u32 if_id,
							u8 proto, const union xfrm_address *daddr,
							const union xfrm_address *saddr, int create)
{
	unsigned int h = xfrm_dst_bucket(net, daddr, saddr, reqid, family);
	u32 mark = m->v & m->m;
	struct xfrm_state *x;

	// Only a larval SA without an SPI qualifies, since one with an SPI has already been claimed by
	// a key manager.
	hlist_for_each_entry(x, net->xfrm.sa_bydst + h, bydst) {
		if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
		    x->km.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto ||
		    (mark & x->mark.m) != x->mark.v || !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
		    !xfrm_addr_equal(&x->props.saddr, saddr, family))
			continue;
		xfrm_state_ref_get(x);
		return x;
	}
	// The caller gets null both when nothing was found and when the allocation below fails.
	if (!create)
		return nullptr;
	x = xfrm_state_alloc(net);
	if (!x)
		return nullptr;
	if (family == AF_INET || family == AF_INET6) {
		unsigned int len = family == AF_INET ? 4 : 16;

		memcpy(&x->sel.daddr, daddr, len);
		memcpy(&x->sel.saddr, saddr, len);
		x->sel.prefixlen_d = (u8)(len * 8);
		x->sel.prefixlen_s = (u8)(len * 8);
		memcpy(&x->props.saddr, saddr, len);
		memcpy(&x->id.daddr, daddr, len);
	}
	x->km.state = XFRM_STATE_ACQ;
	x->id.proto = proto;
	x->props.family = family;
	x->props.mode = mode;
	x->props.reqid = reqid;
	x->if_id = if_id;
	x->mark.v = m->v;
	x->mark.m = m->m;
	x->lft.hard_add_expires_seconds = (u64)(s64)net->xfrm.settings.acq_expires;
	// The new SA now has two references: the one from the allocation belongs to the database, this
	// one to the caller.
	xfrm_state_ref_get(x);
	hrtimer_start(&x->lifetime_timer, ktime_set(net->xfrm.settings.acq_expires, 0), HRTIMER_MODE_REL_SOFT);
	list_add(&x->km.all, &net->xfrm.sa_all);
	XFRM_BUCKET_INSERT(x, bydst, net->xfrm.sa_bydst + h);
	h = xfrm_src_bucket(net, daddr, saddr, family);
	XFRM_BUCKET_INSERT(x, bysrc, net->xfrm.sa_bysrc + h);
	net->xfrm.sa_count++;
	xfrm_state_grow_check(net, x->bydst.next != nullptr);
	return x;
}

struct xfrm_state *xfrm_find_acq(struct net_namespace *net, const struct xfrm_mark *mark, u8 mode, u32 reqid,
				 u32 if_id, u8 proto, const union xfrm_address *daddr, const union xfrm_address *saddr,
				 int create, unsigned short family)
{
	struct xfrm_state *x;

	spin_lock_bh(&net->xfrm.state_lock);
	x = xfrm_state_acq_find_or_create(net, mark, family, mode, reqid, if_id, proto, daddr, saddr, create);
	spin_unlock_bh(&net->xfrm.state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_find_acq);

// Finds the larval SA of a negotiation by its sequence. The caller holds the state lock and gets a
// reference. Once an SA has left the acquire state it is no longer found this way.
static struct xfrm_state *xfrm_state_acq_byseq_locked(struct net_namespace *net, u32 mark, u32 seq)
{
	unsigned int h = xfrm_seq_bucket(net, seq);
	struct xfrm_state *x;

	hlist_for_each_entry(x, net->xfrm.sa_byseq + h, byseq) {
		if (x->km.seq == seq && (mark & x->mark.m) == x->mark.v && x->km.state == XFRM_STATE_ACQ) {
			xfrm_state_ref_get(x);
			return x;
		}
	}
	return nullptr;
}

struct xfrm_state *xfrm_find_acq_byseq(struct net_namespace *net, u32 mark, u32 seq)
{
	struct xfrm_state *x;

	spin_lock_bh(&net->xfrm.state_lock);
	x = xfrm_state_acq_byseq_locked(net, mark, seq);
	spin_unlock_bh(&net->xfrm.state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_find_acq_byseq);

atomic_t xfrm_acqseq_counter = ATOMIC_INIT(0);

u32 xfrm_get_acqseq(void)
{
	u32 res = (u32)atomic_inc_return(&xfrm_acqseq_counter);

	// 0 means "no sequence": skip it after wrapping round.
	if (!res)
		res = (u32)atomic_inc_return(&xfrm_acqseq_counter);
	return res;
}
EXPORT_SYMBOL(xfrm_get_acqseq);

/* ---- SPI allocation ---- */

int verify_spi_info(u8 proto, u32 min, u32 max, struct netlink_ext_ack *extack)
{
	switch (proto) {
	case 51:
	case 50:
		break;
	case 108:
		// Checking max is enough to bound both ends, because min > max is rejected below.
		if (max >= 0x10000) {
			nl_set_err_msg(extack, "IPCOMP SPI must be <= 65535");
			return -EINVAL;
		}
		break;
	default:
		nl_set_err_msg(extack, "Invalid protocol, must be one of AH, ESP, IPCOMP");
		return -EINVAL;
	}
	if (min > max) {
		nl_set_err_msg(extack, "Invalid SPI range: min > max");
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(verify_spi_info);

// Any SA of the protocol holds the SPI, whatever its destination.
static struct xfrm_state *xfrm_state_spi_in_use(struct net_namespace *net, __be32 spi, u8 proto)
{
	for (unsigned int i = 0; i <= net->xfrm.sa_hmask; i++) {
		struct xfrm_state *x;

		hlist_for_each_entry(x, net->xfrm.sa_byspi + i, byspi) {
			if (x->id.spi == spi && x->id.proto == proto && xfrm_state_ref_get_unless_zero(x))
				return x;
		}
	}
	return nullptr;
}

// Gives a larval SA an SPI from low to high, which must be in order, as verify_spi_info checks.
// The draws are random and may repeat, so -ENOENT means that as many draws as the range has values
// all failed, not that each value was tried.
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = x->net;
	// Computed in 64 bits, so the full range gives 2^32 attempts where 32 bits would give 0. The
	// range 256 to 511 gives 256.
	u64 attempts = (u64)high - low + 1;
	int err = -ENOENT;

	spin_lock_bh(&x->lock);
	if (x->km.state == XFRM_STATE_DEAD) {
		nl_set_err_msg(extack, "Target ACQUIRE is in DEAD state");
		goto unlock;
	}
	err = 0;
	// An SA that already has an SPI keeps it, and the call succeeds without a change.
	if (x->id.spi)
		goto unlock;
	err = -ENOENT;
	for (u64 i = 0; i < attempts; i++) {
		// A range of 0 stands for all 2^32 values.
		u32 range = high - low + 1;
		u32 spi = low == high ? low : range ? low + get_random_u32_below(range) : get_random_u32();
		struct xfrm_state *x0;

		// 0 means no SPI, so a draw of 0 only uses up an attempt.
		if (spi) {
			__be32 nspi = cpu_to_be32(spi);

			// The check and the insertion share one hold of the lock, so two callers cannot both
			// take the same free SPI. The lock is released between attempts to let others in.
			spin_lock_bh(&net->xfrm.state_lock);
			x0 = xfrm_state_spi_in_use(net, nspi, x->id.proto);
			if (!x0) {
				unsigned int h;

				x->id.spi = nspi;
				h = xfrm_spi_bucket(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
				XFRM_BUCKET_INSERT(x, byspi, net->xfrm.sa_byspi + h);
				spin_unlock_bh(&net->xfrm.state_lock);
				err = 0;
				goto unlock;
			}
			xfrm_state_ref_put(x0);
			spin_unlock_bh(&net->xfrm.state_lock);
		}
		// A large, crowded range can take very many scans, so a signal ends the loop early.
		if (signal_pending(current)) {
			err = -ERESTARTSYS;
			goto unlock;
		}
		if (low == high)
			break;
	}
	nl_set_err_msg(extack, "No SPI available in the requested range");
unlock:
	spin_unlock_bh(&x->lock);
	return err;
}
EXPORT_SYMBOL(xfrm_alloc_spi);

/* ---- Changes ---- */

static bool xfrm_state_uses_spi(u8 proto) { return proto == 50 || proto == 51 || proto == 108 || proto == 255; }

// Looks for an SA with the same identity as x, by SPI or by address pair depending on the
// protocol. The caller holds the state lock and drops the returned reference.
static struct xfrm_state *xfrm_state_locate(struct xfrm_state *x, bool use_spi, unsigned short family)
{
	u32 mark = x->mark.v & x->mark.m;

	if (use_spi)
		return xfrm_state_spi_lookup(x->net, mark, &x->id.daddr, x->id.spi, x->id.proto, family);
	return xfrm_state_addr_lookup(x->net, mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
}

// Links an SA without looking for duplicates, which is left to the caller.
void xfrm_state_insert(struct xfrm_state *x)
{
	struct net_namespace *net = x->net;

	spin_lock_bh(&net->xfrm.state_lock);
	// Done before linking, so the new SA does not find itself in the bucket and raise its own
	// genid.
	xfrm_state_bump_peers_genid(x);
	xfrm_state_link(x);
	spin_unlock_bh(&net->xfrm.state_lock);
}
EXPORT_SYMBOL(xfrm_state_insert);

// Adds a finished SA and retires the larval one it answers. On success the caller's reference has
// passed to the database; on -EEXIST the SA still belongs to the caller.
int xfrm_state_add(struct xfrm_state *x)
{
	struct net_namespace *net = x->net;
	struct xfrm_state *x1, *to_put = nullptr;
	unsigned short family = x->props.family;
	bool use_spi = xfrm_state_uses_spi(x->id.proto);
	u32 mark = x->mark.v & x->mark.m;

	spin_lock_bh(&net->xfrm.state_lock);
	x1 = xfrm_state_locate(x, use_spi, family);
	if (x1) {
		spin_unlock_bh(&net->xfrm.state_lock);
		xfrm_state_ref_put(x1);
		return -EEXIST;
	}
	if (use_spi && x->km.seq) {
		x1 = xfrm_state_acq_byseq_locked(net, mark, x->km.seq);
		// The sequence comes from the key manager. If it names a negotiation for another protocol
		// or destination, that larval SA is left alone and the search by address below is used
		// instead.
		if (x1 && (x1->id.proto != x->id.proto || !xfrm_addr_equal(&x1->id.daddr, &x->id.daddr, family))) {
			to_put = x1;
			x1 = nullptr;
		}
	}
	if (use_spi && !x1)
		x1 = xfrm_state_acq_find_or_create(net, &x->mark, family, x->props.mode, x->props.reqid, x->if_id,
						   x->id.proto, &x->id.daddr, &x->props.saddr, 0);
	xfrm_state_bump_peers_genid(x);
	xfrm_state_link(x);
	spin_unlock_bh(&net->xfrm.state_lock);
	if (x1) {
		// The larval SA goes only after the new one is linked, so a flow always finds one of them
		// and does not start another negotiation. The state lock had to be released first, because
		// deletion takes the SA's own lock and then the state lock.
		xfrm_state_delete(x1);
		xfrm_state_ref_put(x1);
	}
	if (to_put)
		xfrm_state_ref_put(to_put);
	return 0;
}
EXPORT_SYMBOL(xfrm_state_add);

// Replaces a larval SA with x, or copies the changeable settings of x into a valid one, which
// keeps its place in the tables. On any error x is unchanged and remains the caller's.
int xfrm_state_update(struct xfrm_state *x)
{
	struct net_namespace *net = x->net;
	bool use_spi = xfrm_state_uses_spi(x->id.proto);
	struct xfrm_state *x1;
	int err;

	spin_lock_bh(&net->xfrm.state_lock);
	x1 = xfrm_state_locate(x, use_spi, x->props.family);
	if (!x1) {
		spin_unlock_bh(&net->xfrm.state_lock);
		return -ESRCH;
	}
	// An SA that counts tunnel users is shared by others and may not be changed through this path.
	if (atomic_read(&x1->tunnel_users)) {
		spin_unlock_bh(&net->xfrm.state_lock);
		xfrm_state_ref_put(x1);
		return -EEXIST;
	}
	// This is where a key manager completes an SA whose SPI was reserved with xfrm_alloc_spi;
	// xfrm_state_add would refuse it as a duplicate.
	if (x1->km.state == XFRM_STATE_ACQ) {
		xfrm_state_link(x);
		spin_unlock_bh(&net->xfrm.state_lock);
		xfrm_state_delete(x1);
		xfrm_state_ref_put(x1);
		return 0;
	}
	spin_unlock_bh(&net->xfrm.state_lock);

	err = -EINVAL;
	spin_lock_bh(&x1->lock);
	// The state lock was released before the SA's own lock was taken, so the SA may have been
	// deleted or expired since. In that case the update fails with -EINVAL.
	if (x1->km.state == XFRM_STATE_VALID) {
		if (x->encap && x1->encap && x->encap->encap_type == x1->encap->encap_type) {
			memcpy(x1->encap, x->encap, sizeof(*x1->encap));
		} else if (!x->encap != !x1->encap) {
			goto fail;
		}
		if (x->coaddr && x1->coaddr)
			memcpy(x1->coaddr, x->coaddr, sizeof(*x1->coaddr));
		if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
			memcpy(&x1->sel, &x->sel, sizeof(x1->sel));
		memcpy(&x1->lft, &x->lft, sizeof(x1->lft));
		// With new limits the SA is no longer near its end, so it counts as fresh again when flows
		// choose between SAs.
		x1->km.dying = 0;
		hrtimer_start(&x1->lifetime_timer, ktime_set(1, 0), HRTIMER_MODE_REL_SOFT);
		// An SA that is already in use may be over the new limits at once, so they are checked now
		// rather than at the next timer run.
		if (x1->curlft.use_time)
			(void)xfrm_state_check_expire(x1);
		if (x->props.smark.m || x->props.smark.v || x->if_id) {
			spin_lock_bh(&net->xfrm.state_lock);
			if (x->props.smark.m || x->props.smark.v)
				x1->props.smark = x->props.smark;
			if (x->if_id)
				x1->if_id = x->if_id;
			xfrm_state_bump_peers_genid(x1);
			spin_unlock_bh(&net->xfrm.state_lock);
		}
		err = 0;
		// The settings were copied, so x itself never enters the database and is marked dead.
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_ref_drop(x);
	}
fail:
	spin_unlock_bh(&x1->lock);
	xfrm_state_ref_put(x1);
	return err;
}
EXPORT_SYMBOL(xfrm_state_update);

// The caller holds the SA's lock, and the state lock is taken inside it. That order holds
// throughout, so code holding the state lock must release it before deleting.
int __xfrm_state_delete(struct xfrm_state *x)
{
	struct net_namespace *net = x->net;

	// A second delete stops here, so the SA is unlinked and the database's reference dropped only
	// once.
	if (x->km.state == XFRM_STATE_DEAD)
		return -ESRCH;
	// Packet-path readers look at the state without a lock, hence the marked write. It comes
	// before the unlinking, so lookups already pass the SA over while it is still in the tables.
	WRITE_ONCE(x->km.state, XFRM_STATE_DEAD);
	spin_lock_bh(&net->xfrm.state_lock);
	list_del(&x->km.all);
	hlist_del_rcu(&x->bydst);
	hlist_del_rcu(&x->bysrc);
	if (x->km.seq)
		hlist_del_rcu(&x->byseq);
	if (x->id.spi)
		hlist_del_rcu(&x->byspi);
	net->xfrm.sa_count--;
	spin_unlock_bh(&net->xfrm.state_lock);
	// The database's reference.
	xfrm_state_ref_put(x);
	return 0;
}
EXPORT_SYMBOL(__xfrm_state_delete);

int xfrm_state_delete(struct xfrm_state *x)
{
	int err;

	spin_lock_bh(&x->lock);
	err = __xfrm_state_delete(x);
	spin_unlock_bh(&x->lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_delete);

// Deletes the SAs of a device if one is given, ignoring proto, or else those matching proto. SAs
// that count tunnel users are left alone. Returns 0 if at least one was deleted, and -ESRCH if
// nothing matched.
static int xfrm_state_flush_matching(struct net_namespace *net, u8 proto, struct net_device *dev, bool sync)
{
	int err = -ESRCH, cnt = 0;

	spin_lock_bh(&net->xfrm.state_lock);
	for (unsigned int i = 0; i <= net->xfrm.sa_hmask; i++) {
		struct xfrm_state *x;
restart:
		hlist_for_each_entry(x, net->xfrm.sa_bydst + i, bydst) {
			if (atomic_read(&x->tunnel_users))
				continue;
			if (dev ? x->offload.dev != dev : !xfrm_proto_matches(x->id.proto, proto))
				continue;
			// Keeps the SA in memory while the state lock is released, which xfrm_state_delete
			// needs.
			xfrm_state_ref_get(x);
			spin_unlock_bh(&net->xfrm.state_lock);
			err = xfrm_state_delete(x);
			if (sync)
				xfrm_state_ref_put_sync(x);
			else
				xfrm_state_ref_put(x);
			if (!err)
				cnt++;
			spin_lock_bh(&net->xfrm.state_lock);
			// The bucket may have changed while unlocked, so it is read again from its start. If
			// the tables doubled meanwhile, nothing is lost: with 8 buckets grown to 16, SAs of
			// bucket 3 move to 3 or 11, never to a lower one, and the loop reads the mask afresh.
			goto restart;
		}
	}
	spin_unlock_bh(&net->xfrm.state_lock);
	return cnt ? 0 : err;
}

int xfrm_state_flush(struct net_namespace *net, u8 proto, bool task_valid, bool sync)
{
	(void)task_valid;
	return xfrm_state_flush_matching(net, proto, nullptr, sync);
}
EXPORT_SYMBOL(xfrm_state_flush);

int xfrm_dev_state_flush(struct net_namespace *net, struct net_device *dev, bool task_valid)
{
	int err;

	(void)task_valid;
	err = xfrm_state_flush_matching(net, 0, dev, false);
	// The SAs were queued for the collector, so this one wait replaces a grace period for each of
	// them. An SA that someone else still references is released later.
	xfrm_flush_gc();
	return err;
}
EXPORT_SYMBOL(xfrm_dev_state_flush);

// Detaches x from the tunnel SA it shares; a second call does nothing, as the pointer is cleared.
// The last put may wait for a grace period, so the caller must be able to sleep.
void xfrm_state_delete_tunnel(struct xfrm_state *x)
{
	struct xfrm_state *t = x->tunnel;

	if (!t)
		return;
	// At 2 this is the last SA using the tunnel, so the tunnel leaves the database and the count
	// falls to 1. At 3 another user remains and only the count drops.
	if (atomic_read(&t->tunnel_users) == 2)
		xfrm_state_delete(t);
	atomic_dec(&t->tunnel_users);
	xfrm_state_ref_put_sync(t);
	x->tunnel = nullptr;
}
EXPORT_SYMBOL(xfrm_state_delete_tunnel);

/* ---- Namespace set-up and teardown ---- */

int xfrm_state_net_init(struct net_namespace *net)
{
	unsigned int sz = 8 * sizeof(struct hlist_head);

	// All namespaces share this cache, so the initial namespace must be set up before any other.
	// SLAB_PANIC stops the boot on failure, so the result needs no check.
	if (net == &init_net)
		xfrm_state_cache = kmem_cache_create("xfrm_state", sizeof(struct xfrm_state), 8,
						     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	INIT_LIST_HEAD(&net->xfrm.sa_all);
	net->xfrm.sa_bydst = xfrm_hash_table_alloc(sz);
	if (!net->xfrm.sa_bydst)
		goto out_bydst;
	net->xfrm.sa_bysrc = xfrm_hash_table_alloc(sz);
	if (!net->xfrm.sa_bysrc)
		goto out_bysrc;
	net->xfrm.sa_byspi = xfrm_hash_table_alloc(sz);
	if (!net->xfrm.sa_byspi)
		goto out_byspi;
	net->xfrm.sa_byseq = xfrm_hash_table_alloc(sz);
	if (!net->xfrm.sa_byseq)
		goto out_byseq;
	// The mask for the 8 buckets allocated above; the two numbers must be changed together.
	net->xfrm.sa_hmask = 7;
	net->xfrm.sa_count = 0;
	INIT_WORK(&net->xfrm.sa_resize_work, xfrm_state_hash_grow);
	spin_lock_init(&net->xfrm.state_lock);
	seqcount_init(&net->xfrm.sa_hash_generation);
	return 0;

out_byseq:
	xfrm_hash_table_free(net->xfrm.sa_byspi, sz);
out_byspi:
	xfrm_hash_table_free(net->xfrm.sa_bysrc, sz);
out_bysrc:
	xfrm_hash_table_free(net->xfrm.sa_bydst, sz);
out_bydst:
	return -ENOMEM;
}

void xfrm_state_net_exit(struct net_namespace *net)
{
	unsigned int sz;

	// Waits for a pending growth first, so the tables and the mask no longer change under the
	// teardown.
	flush_work(&net->xfrm.sa_resize_work);
	flush_work(&xfrm_state_gc_work);
	(void)xfrm_state_flush(net, 0, false, true);
	WARN_ON(!list_empty(&net->xfrm.sa_all));
	// The tables may have grown since set-up, so the size to free comes from the current mask.
	sz = (net->xfrm.sa_hmask + 1) * sizeof(struct hlist_head);
	WARN_ON(!hlist_empty(net->xfrm.sa_byseq));
	xfrm_hash_table_free(net->xfrm.sa_byseq, sz);
	WARN_ON(!hlist_empty(net->xfrm.sa_byspi));
	xfrm_hash_table_free(net->xfrm.sa_byspi, sz);
	WARN_ON(!hlist_empty(net->xfrm.sa_bysrc));
	xfrm_hash_table_free(net->xfrm.sa_bysrc, sz);
	WARN_ON(!hlist_empty(net->xfrm.sa_bydst));
	xfrm_hash_table_free(net->xfrm.sa_bydst, sz);
}
