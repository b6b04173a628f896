/*
 * Resizable hash tables: set-up and tear-down, the slow path of insertion,
 * the background resize worker, nested bucket tables, the walker and the
 * default key hashes.
 *
 * A table set is the current table plus a chain of future tables while a
 * resize is in flight. Objects only ever move towards the last table of
 * the chain; the current pointer moves on when a table has been emptied,
 * and the emptied table is freed after an RCU grace period, so lock-free
 * readers never lose the table they are walking.
 */
#include <zelvo/jhash.h>
#include <zelvo/rhashtable.h>
#include <zelvo/bug.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/unaligned.h>

/* Nested levels are pages of 1024 pointers. */
#define RHT_NEST_SHIFT 10u
#define RHT_NEST_LEN (1u << RHT_NEST_SHIFT)
#define RHT_NEST_PAGE 4096u

/* The function word of an RCU head on which no callback is queued. */
#define RHT_RCU_IDLE ((rcu_callback_t)~0UL)

union nested_table {
	union nested_table *table;
	unsigned long bucket;
};
static_assert(RHT_NEST_LEN * sizeof(union nested_table) == RHT_NEST_PAGE);

/* The shared word returned for buckets of nested levels that do not exist yet. */
static unsigned long rhnull;

static unsigned int rht_ilog2(unsigned int v) { return 31 - __builtin_clz(v); }

static unsigned int rht_roundup_pow2(unsigned int v)
{
	return v <= 1 ? 1 : 1u << (32 - __builtin_clz(v - 1));
}

static unsigned int rht_rounddown_pow2(unsigned int v) { return 1u << rht_ilog2(v); }

static inline union nested_table *nested_table_top(const struct bucket_table *tbl)
{
	/* The top level hangs in the table's only bucket word. */
	return (union nested_table *)READ_ONCE(tbl->buckets[0]);
}

static void nested_table_free(union nested_table *ntbl, unsigned int size)
{
	union nested_table *level = ntbl->table;

	if (!level)
		return;
	if (size > RHT_NEST_LEN) {
		size >>= RHT_NEST_SHIFT;
		for (unsigned int i = 0; i < RHT_NEST_LEN; i++)
			nested_table_free(level + i, size);
	}
	kfree(level);
}

static void nested_bucket_table_free(const struct bucket_table *tbl)
{
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int len = 1u << tbl->nest;
	union nested_table *ntbl = nested_table_top(tbl);

	for (unsigned int i = 0; i < len; i++)
		nested_table_free(ntbl + i, size);
	kfree(ntbl);
}

static void bucket_table_free(struct bucket_table *tbl)
{
	if (tbl->nest)
		nested_bucket_table_free(tbl);
	kvfree(tbl);
}

static void bucket_table_free_rcu(struct callback_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

/* Returns the level in *prev, installing a new zeroed page when there is none. */
static union nested_table *nested_table_alloc(struct rhashtable *ht, union nested_table **prev, bool leaf)
{
	union nested_table *ntbl;

	ntbl = READ_ONCE(*prev);
	if (ntbl)
		return ntbl;

	/* Empty bucket words are 0, so a zeroed page serves leaves and inner levels alike. */
	ntbl = (union nested_table *)kzalloc(RHT_NEST_PAGE, GFP_ATOMIC);
	if (!ntbl)
		return nullptr;

	union nested_table *old = cmpxchg(prev, (union nested_table *)nullptr, ntbl);
	if (old) {
		/* Someone else installed a level first. */
		kfree(ntbl);
		return old;
	}
	return ntbl;
}

static struct bucket_table *nested_bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl;
	size_t size;

	if (nbuckets < (1u << (RHT_NEST_SHIFT + 1)))
		return nullptr;

	size = sizeof(*tbl) + sizeof(tbl->buckets[0]);
	tbl = (struct bucket_table *)kzalloc(size, gfp);
	if (!tbl)
		return nullptr;

	if (!nested_table_alloc(ht, (union nested_table **)tbl->buckets, false)) {
		kfree(tbl);
		return nullptr;
	}
	tbl->nest = (rht_ilog2((unsigned int)nbuckets) - 1) % RHT_NEST_SHIFT + 1;
	return tbl;
}

static struct bucket_table *bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl;
	size_t size;

	if (__builtin_mul_overflow(nbuckets, sizeof(tbl->buckets[0]), &size) ||
	    __builtin_add_overflow(size, sizeof(*tbl), &size))
		size = SIZE_MAX;

	tbl = (struct bucket_table *)kvmalloc_node(size, gfp | __GFP_ZERO, NUMA_NO_NODE);
	/* Insertion cannot wait for a large flat table: a nested one grows level by level. */
	if (!tbl && !gfpflags_allow_blocking(gfp))
		tbl = nested_bucket_table_alloc(ht, nbuckets, gfp);
	if (!tbl)
		return nullptr;

	tbl->size = (unsigned int)nbuckets;
	tbl->rcu.func = RHT_RCU_IDLE;
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->hash_rnd = get_random_u32();
	tbl->future_tbl = nullptr;
	return tbl;
}

static struct bucket_table *rhashtable_last_table(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *new_tbl;

	do {
		new_tbl = tbl;
		tbl = READ_ONCE(tbl->future_tbl);
	} while (tbl);
	return new_tbl;
}

unsigned long *__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int subhash = hash;
	union nested_table *ntbl;

	ntbl = nested_table_top(tbl);
	ntbl = READ_ONCE(ntbl[index].table);
	subhash >>= tbl->nest;

	while (ntbl && size > RHT_NEST_LEN) {
		index = subhash & (RHT_NEST_LEN - 1);
		ntbl = READ_ONCE(ntbl[index].table);
		size >>= RHT_NEST_SHIFT;
		subhash >>= RHT_NEST_SHIFT;
	}

	if (!ntbl)
		return nullptr;
	return &ntbl[subhash].bucket;
}

unsigned long *rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	unsigned long *bkt = __rht_bucket_nested(tbl, hash);

	return bkt ? bkt : &rhnull;
}

unsigned long *rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	union nested_table *ntbl;

	ntbl = nested_table_top(tbl);
	hash >>= tbl->nest;
	ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= RHT_NEST_LEN);

	while (ntbl && size > RHT_NEST_LEN) {
		index = hash & (RHT_NEST_LEN - 1);
		size >>= RHT_NEST_SHIFT;
		hash >>= RHT_NEST_SHIFT;
		ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= RHT_NEST_LEN);
	}

	if (!ntbl)
		return nullptr;
	return &ntbl[hash].bucket;
}

/*
 * Moves the last object of an old bucket's chain to the front of its chain
 * in the last table; -ENOENT once the old chain is empty.
 */
static int rhashtable_rehash_one(struct rhashtable *ht, unsigned long *bkt, unsigned int old_hash)
{
	struct bucket_table *old_tbl = ht->tbl;
	struct bucket_table *new_tbl = rhashtable_last_table(ht, old_tbl->future_tbl);
	struct rhash_head **pprev = nullptr;
	struct rhash_head *entry, *next = nullptr;
	unsigned long *new_bkt, flags;
	unsigned int new_hash;
	int err = -EAGAIN;

	/* Objects only move into flat tables; a nested one is replaced first. */
	if (new_tbl->nest)
		goto out;

	err = -ENOENT;
	rht_for_each_from(entry, rht_ptr(bkt), old_tbl, old_hash) {
		err = 0;
		next = entry->next;
		if (rht_is_a_nulls(next))
			break;
		pprev = &entry->next;
	}
	if (err)
		goto out;

	new_hash = rht_head_hashfn(ht, new_tbl, entry);
	new_bkt = &new_tbl->buckets[new_hash];

	/* The new bucket's lock nests inside the old one's. */
	flags = rht_lock(new_tbl, new_bkt);
	entry->next = rht_ptr(new_bkt);
	rht_assign_unlock(new_tbl, new_bkt, entry, flags);

	/* Unlink last: the object is reachable from one chain or the other throughout. */
	if (pprev)
		rcu_assign_pointer(*pprev, next);
	else
		rht_assign_locked(bkt, next);
out:
	return err;
}

static int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = ht->tbl;
	unsigned long *bkt = rht_bucket_var(old_tbl, old_hash);
	unsigned long flags;
	int err;

	/* A nested level that was never allocated holds nothing. */
	if (!bkt)
		return 0;
	flags = rht_lock(old_tbl, bkt);
	while (!(err = rhashtable_rehash_one(ht, bkt, old_hash)))
		;
	if (err == -ENOENT)
		err = 0;
	rht_unlock(old_tbl, bkt, flags);
	return err;
}

static int rhashtable_rehash_attach(struct rhashtable *ht, struct bucket_table *old_tbl, struct bucket_table *new_tbl)
{
	/* Only one future table per table; whoever comes second gives way. */
	if (cmpxchg(&old_tbl->future_tbl, (struct bucket_table *)nullptr, new_tbl) != nullptr)
		return -EEXIST;
	return 0;
}

static int rhashtable_rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->tbl;
	struct bucket_table *new_tbl = old_tbl->future_tbl;
	struct rhashtable_walker *walker;
	int err;

	if (!new_tbl)
		return 0;

	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		err = rhashtable_rehash_chain(ht, old_hash);
		if (err)
			return err;
		cond_resched();
	}

	rcu_assign_pointer(ht->tbl, new_tbl);

	spin_lock(&ht->lock);
	/* Walkers parked on the old table restart on the new one. */
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = nullptr;
	/* Readers that still see the old table finish before it is freed. */
	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	spin_unlock(&ht->lock);

	return new_tbl->future_tbl ? -EAGAIN : 0;
}

static int rhashtable_rehash_alloc(struct rhashtable *ht, struct bucket_table *old_tbl, unsigned int size)
{
	struct bucket_table *new_tbl;
	int err;

	new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;

	err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

static int rhashtable_shrink(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->tbl;
	unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
	unsigned int size = 0;

	if (nelems)
		size = rht_roundup_pow2(nelems * 3 / 2);
	if (size < ht->p.min_size)
		size = ht->p.min_size;

	if (old_tbl->size <= size)
		return 0;

	if (old_tbl->future_tbl)
		return -EEXIST;

	return rhashtable_rehash_alloc(ht, old_tbl, size);
}

static void rht_deferred_worker(struct work_struct *work)
{
	struct rhashtable *ht = container_of(work, struct rhashtable, run_work);
	struct bucket_table *tbl;
	int err = 0;

	mutex_lock(&ht->mutex);

	tbl = rhashtable_last_table(ht, ht->tbl);

	if (rht_grow_above_75(ht, tbl))
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = rhashtable_shrink(ht);
	else if (tbl->nest)
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size);

	if (!err || err == -EEXIST) {
		int nerr = rhashtable_rehash_table(ht);

		err = err ?: nerr;
	}

	mutex_unlock(&ht->mutex);

	if (err)
		schedule_work(&ht->run_work);
}

/*
 * A rehash requested by an insertion that could not insert: twice the size
 * when the table is loaded, else the same size with a new seed (a long
 * chain), but only one such per table.
 */
static int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *old_tbl = READ_ONCE(ht->tbl);
	struct bucket_table *new_tbl;
	unsigned int size = tbl->size;
	int err = -EBUSY;

	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		goto fail;

	err = -ENOMEM;
	new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
	if (!new_tbl)
		goto fail;

	err = rhashtable_rehash_attach(ht, tbl, new_tbl);
	if (err) {
		bucket_table_free(new_tbl);
		if (err == -EEXIST)
			err = 0;
	} else {
		schedule_work(&ht->run_work);
	}
	return err;

fail:
	/* Someone else attached a table meanwhile: just try again. */
	if (likely(READ_ONCE(tbl->future_tbl)))
		return 0;
	/* Let the worker retry the allocation where it may sleep. */
	if (err == -ENOMEM)
		schedule_work(&ht->run_work);
	return err;
}

/*
 * Looks for the key in a locked bucket: the matching object (plain table),
 * null after adding obj to the key's list (table of lists), -ENOENT when
 * absent, -EAGAIN when the chain is too long to add to.
 */
static void *rhashtable_lookup_one(struct rhashtable *ht, unsigned long *bkt, struct bucket_table *tbl,
				   unsigned int hash, const void *key, struct rhash_head *obj)
{
	struct rhash_head **pprev = nullptr;
	struct rhash_head *head;
	int elasticity = RHT_ELASTICITY;

	rht_for_each_from(head, rht_ptr(bkt), tbl, hash) {
		struct rhlist_head *list, *plist;

		elasticity--;
		if (!key || rht_key_differs(ht, key, head)) {
			pprev = &head->next;
			continue;
		}

		if (!ht->rhlist)
			return rht_obj(ht, head);

		list = container_of(obj, struct rhlist_head, rhead);
		plist = container_of(head, struct rhlist_head, rhead);
		list->next = plist;
		obj->next = head->next;
		if (pprev)
			rcu_assign_pointer(*pprev, obj);
		else
			rht_assign_locked(bkt, obj);
		return nullptr;
	}

	if (elasticity <= 0)
		return ERR_PTR(-EAGAIN);
	return ERR_PTR(-ENOENT);
}

/*
 * Inserts into a locked bucket after the lookup found nothing. Returns null
 * when inserted, the future table to continue in, or an error pointer
 * (-EEXIST: the lookup's result stands).
 */
static struct bucket_table *rhashtable_insert_one(struct rhashtable *ht, unsigned long *bkt, struct bucket_table *tbl,
						  unsigned int hash, struct rhash_head *obj, void *data)
{
	struct bucket_table *new_tbl;
	struct rhash_head *head;

	if (!IS_ERR_OR_NULL(data))
		return (struct bucket_table *)ERR_PTR(-EEXIST);

	if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data;

	new_tbl = READ_ONCE(tbl->future_tbl);
	if (new_tbl)
		return new_tbl;

	if (PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data;

	if (unlikely(rht_grow_above_max(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-E2BIG);

	if (unlikely(rht_grow_above_100(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-EAGAIN);

	head = rht_ptr(bkt);
	obj->next = head;
	if (ht->rhlist)
		container_of(obj, struct rhlist_head, rhead)->next = nullptr;

	rht_assign_locked(bkt, obj);
	atomic_inc(&ht->nelems);
	if (rht_grow_above_75(ht, tbl))
		schedule_work(&ht->run_work);
	return nullptr;
}

static void *rhashtable_try_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	struct bucket_table *new_tbl, *tbl;
	unsigned int hash;
	void *data;

	new_tbl = rcu_dereference(ht->tbl);

	do {
		unsigned long *bkt, flags;

		tbl = new_tbl;
		hash = rht_head_hashfn(ht, tbl, obj);
		if (READ_ONCE(tbl->future_tbl))
			/* Objects move out of this table: no new levels for it. */
			bkt = rht_bucket_var(tbl, hash);
		else
			bkt = rht_bucket_insert(ht, tbl, hash);
		if (!bkt) {
			new_tbl = READ_ONCE(tbl->future_tbl);
			data = ERR_PTR(-EAGAIN);
		} else {
			flags = rht_lock(tbl, bkt);
			data = rhashtable_lookup_one(ht, bkt, tbl, hash, key, obj);
			new_tbl = rhashtable_insert_one(ht, bkt, tbl, hash, obj, data);
			if (PTR_ERR(new_tbl) != -EEXIST)
				data = new_tbl;
			rht_unlock(tbl, bkt, flags);
		}
	} while (!IS_ERR_OR_NULL(new_tbl));

	if (PTR_ERR(data) == -EAGAIN) {
		int err = rhashtable_insert_rehash(ht, tbl);

		data = ERR_PTR(err ?: -EAGAIN);
	}
	return data;
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	void *data;

	do {
		rcu_read_lock();
		data = rhashtable_try_insert(ht, key, obj);
		rcu_read_unlock();
	} while (PTR_ERR(data) == -EAGAIN);

	return data;
}

/* Whether the table is already queued for freeing (its RCU head carries the free). */
static bool rht_table_queued_for_free(struct bucket_table *tbl)
{
	rcu_callback_t func = READ_ONCE(tbl->rcu.func);

	if (func == bucket_table_free_rcu)
		return true;
	/* Anything else than the idle marker is a corrupted head. */
	WARN_ON_ONCE(func != RHT_RCU_IDLE);
	return false;
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;

	spin_lock(&ht->lock);
	iter->walker.tbl = ht->tbl;
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;

	rcu_read_lock();

	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->lock);

	if (iter->end_of_table)
		return 0;

	if (!iter->walker.tbl) {
		/* The table was replaced while stopped: start over, duplicates possible. */
		iter->walker.tbl = rcu_dereference(ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		return -EAGAIN;
	}

	if (iter->p && !rhlist) {
		/* Find where the kept object is now, to skip what was returned. */
		struct rhash_head *p;
		unsigned int skip = 0;

		rht_for_each(p, iter->walker.tbl, iter->slot) {
			if (p == iter->p) {
				iter->skip = skip;
				return 0;
			}
			skip++;
		}
		iter->p = nullptr;
	} else if (iter->p && rhlist) {
		struct rhash_head *p;
		struct rhlist_head *list;
		unsigned int skip = 0;

		rht_for_each(p, iter->walker.tbl, iter->slot) {
			for (list = container_of(p, struct rhlist_head, rhead); list; list = READ_ONCE(list->next)) {
				if (list == iter->list) {
					iter->p = p;
					iter->skip = skip;
					return 0;
				}
				skip++;
			}
		}
		iter->p = nullptr;
	}
	return 0;
}

/* Scans from the current slot, passing skip objects, to the next one. */
static void *__rhashtable_walk_find_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;

	if (!tbl)
		return nullptr;

	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;

		rht_for_each(p, tbl, iter->slot) {
			if (rhlist) {
				list = container_of(p, struct rhlist_head, rhead);
				do {
					if (!skip)
						goto next;
					skip--;
					list = READ_ONCE(list->next);
				} while (list);
				continue;
			}
			if (!skip)
				break;
			skip--;
		}
next:
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		iter->skip = 0;
	}

	iter->p = nullptr;

	/* Objects may have moved on: continue in the future table, if any. */
	smp_rmb();
	iter->walker.tbl = READ_ONCE(tbl->future_tbl);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;

	if (p) {
		if (!rhlist || !(list = READ_ONCE(list->next))) {
			p = READ_ONCE(p->next);
			list = container_of(p, struct rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		/* End of this chain: scan on from the next slot. */
		iter->skip = 0;
		iter->slot++;
	}
	return __rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;

	if (p)
		return rht_obj(ht, ht->rhlist ? &list->rhead : p);

	/* skip points past the object last returned: step back onto it. */
	if (iter->skip)
		iter->skip--;
	return __rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhashtable *ht;

	if (!tbl)
		goto out;

	ht = iter->ht;
	spin_lock(&ht->lock);
	if (rht_table_queued_for_free(tbl))
		/* Replaced while walked: the next start begins again. */
		iter->walker.tbl = nullptr;
	else
		list_add(&iter->walker.list, &tbl->walkers);
	spin_unlock(&ht->lock);
out:
	rcu_read_unlock();
}

static unsigned int rounded_hashtable_size(const struct rhashtable_params *params)
{
	unsigned int retsize;

	if (params->nelem_hint)
		retsize = max(rht_roundup_pow2(params->nelem_hint * 4 / 3), (unsigned int)params->min_size);
	else
		retsize = max(HASH_DEFAULT_SIZE, (unsigned int)params->min_size);
	return retsize;
}

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
	struct bucket_table *tbl;
	unsigned int size;

	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;

	memset(ht, 0, sizeof(*ht));
	__mutex_init(&ht->mutex, "&ht->mutex", nullptr);
	spin_lock_init(&ht->lock);
	ht->p = *params;

	if (params->min_size)
		ht->p.min_size = (u16)rht_roundup_pow2(params->min_size);

	/* Cap total entries at 2^31 to avoid nelems overflow. */
	ht->max_elems = 1u << 31;

	if (params->max_size) {
		ht->p.max_size = rht_rounddown_pow2(params->max_size);
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}

	ht->p.min_size = max(ht->p.min_size, (u16)HASH_MIN_SIZE);

	size = rounded_hashtable_size(&ht->p);

	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = rhashtable_default_hash;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_default_hash_words;
		}
	}

	/*
	 * Initialisation must not fail for lack of memory: fall back to the
	 * smallest table, allocated without failing.
	 */
	tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (unlikely(!tbl)) {
		size = max(ht->p.min_size, (u16)HASH_MIN_SIZE);
		tbl = bucket_table_alloc(ht, size, GFP_KERNEL | __GFP_NOFAIL);
	}

	atomic_set(&ht->nelems, 0);
	RCU_INIT_POINTER(ht->tbl, tbl);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	return 0;
}

int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params)
{
	int err = rhashtable_init(&hlt->ht, params);

	hlt->ht.rhlist = true;
	return err;
}

static void rhashtable_free_one(struct rhashtable *ht, struct rhash_head *obj, void (*free_fn)(void *ptr, void *arg),
				void *arg)
{
	struct rhlist_head *list;

	if (!ht->rhlist) {
		free_fn(rht_obj(ht, obj), arg);
		return;
	}

	list = container_of(obj, struct rhlist_head, rhead);
	do {
		obj = &list->rhead;
		/* Read the next link before the object goes. */
		list = list->next;
		free_fn(rht_obj(ht, obj), arg);
	} while (list);
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	struct bucket_table *tbl, *next_tbl;

	cancel_work_sync(&ht->run_work);

	mutex_lock(&ht->mutex);
	tbl = ht->tbl;
	for (;;) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				struct rhash_head *pos, *next;

				cond_resched();
				for (pos = rht_ptr(rht_bucket(tbl, i)), next = !rht_is_a_nulls(pos) ? pos->next : nullptr;
				     !rht_is_a_nulls(pos);
				     pos = next, next = !rht_is_a_nulls(pos) ? pos->next : nullptr)
					rhashtable_free_one(ht, pos, free_fn, arg);
			}
		}

		next_tbl = tbl->future_tbl;
		bucket_table_free(tbl);
		if (!next_tbl)
			break;
		tbl = next_tbl;
	}
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}


static u32 rhashtable_be32(const u8 *p) { return get_unaligned_be32(p); }

// Whole words in the machine's (big-endian) order, so both builds hash alike.
u32 rhashtable_default_hash(const void *key, u32 length, u32 seed)
{
	return jhash_bytes(key, length, seed, rhashtable_be32);
}

u32 rhashtable_default_hash_words(const void *key, u32 length, u32 seed)
{
	return jhash2((const u32 *)key, length, seed);
}
