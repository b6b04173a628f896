/*
 * Resizable hash tables (lib/rhashtable.cpp). Objects embed a link field
 * and are keyed by a field of the object or by an object hash. The table
 * grows and shrinks in the background (the system work queue) and can be
 * read without locks inside an RCU read section while it is resized: a
 * resize attaches a future table, objects move there bucket by bucket,
 * and lookups search the current table and then each future table.
 *
 * A bucket word points to the bucket's first object; bit 0 is the
 * bucket's lock bit and never part of the pointer (0 and 1 both mean an
 * empty chain). A chain ends in a nulls value: the bucket word's address
 * with bit 0 set, so a reader that was moved onto another chain by a
 * concurrent rehash notices and starts again.
 *
 * The inline operations below take the table's parameters for the
 * conventional calling form; hashing and comparison use the table's own
 * normalised copy, so they must be the parameters the table was made with.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/compiler.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

struct rhash_head {
	struct rhash_head *next;
};

/* In a table of lists: one chain entry per key, heading the list of all its objects. */
struct rhlist_head {
	struct rhash_head rhead;
	struct rhlist_head *next;
};

struct rhashtable;

struct rhashtable_cmp_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_cmp_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct bucket_table {
	unsigned int size;
	/* 0 for a flat table, else the hash bits that index the top level. */
	unsigned int nest;
	u32 hash_rnd;
	/* Walkers parked on this table. */
	struct list_head walkers;
	/* Its function word is all ones while no free is queued. */
	struct callback_head rcu;
	struct bucket_table *future_tbl;
	/* Bucket words; for a nested table one word pointing at the top level. */
	unsigned long buckets[];
};

struct rhashtable {
	struct bucket_table *tbl;
	/* What hashfn is given: bytes, or 32-bit words for the default word hash. */
	unsigned int key_len;
	unsigned int max_elems;
	struct rhashtable_params p;
	bool rhlist;
	struct work_struct run_work;
	struct mutex mutex;
	spinlock_t lock;
	atomic_t nelems;
};

/* A table of lists: objects with equal keys are all kept, newest first. */
struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;
	/* The table parked on or walked; null after that table was replaced. */
	struct bucket_table *tbl;
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;
	struct rhlist_head *list;
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

/* Bucket counts are at least 4; 64 by default; a chain holds at most 16 before a rehash. */
#define HASH_MIN_SIZE 4u
#define HASH_DEFAULT_SIZE 64u
#define RHT_ELASTICITY 16

[[nodiscard]] int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
[[nodiscard]] int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params);
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(struct rhashtable *ht);

unsigned long *rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
unsigned long *__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
unsigned long *rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash);

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
[[nodiscard]] int rhashtable_walk_start_check(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);

u32 rhashtable_default_hash(const void *key, u32 length, u32 seed);
u32 rhashtable_default_hash_words(const void *key, u32 length, u32 seed);

static inline void rhashtable_walk_start(struct rhashtable_iter *iter) { (void)rhashtable_walk_start_check(iter); }
static inline void rhltable_walk_enter(struct rhltable *hlt, struct rhashtable_iter *iter)
{
	rhashtable_walk_enter(&hlt->ht, iter);
}
static inline void rhltable_destroy(struct rhltable *hlt) { rhashtable_destroy(&hlt->ht); }
static inline void rhltable_free_and_destroy(struct rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

/* Chains. */

#define RHT_NULLS_MARKER(bkt) ((struct rhash_head *)((unsigned long)(bkt) | 1))

static inline bool rht_is_a_nulls(const struct rhash_head *ptr) { return (unsigned long)ptr & 1; }

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (char *)he - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, unsigned int hash)
{
	return hash & (tbl->size - 1);
}

static inline unsigned int rht_key_get_hash(const struct rhashtable *ht, const void *key, u32 hash_rnd)
{
	return ht->p.hashfn(key, ht->key_len, hash_rnd);
}

static inline unsigned int rht_key_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl, const void *key)
{
	return rht_bucket_index(tbl, rht_key_get_hash(ht, key, tbl->hash_rnd));
}

static inline unsigned int rht_head_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
					   const struct rhash_head *he)
{
	const char *ptr = (const char *)rht_obj(ht, he);

	if (ht->p.obj_hashfn)
		return rht_bucket_index(tbl, ht->p.obj_hashfn(ptr, ht->p.key_len, tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, ptr + ht->p.key_offset);
}

/* Load checks: grow above 3/4, rehash above 100%, refuse at max_elems, shrink below 3/10. */
static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size / 4 * 3 &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) < tbl->size * 3 / 10 && tbl->size > ht->p.min_size;
}

static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

/* The bucket word of a bucket number; a nested table may not have it yet (shared empty word). */
static inline unsigned long *rht_bucket(const struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash) : (unsigned long *)&tbl->buckets[hash];
}

/* The same, or null when a nested level on the way is missing. */
static inline unsigned long *rht_bucket_var(struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}

/* The same, allocating missing nested levels; null when that fails. */
static inline unsigned long *rht_bucket_insert(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

/* The chain's first object, or the nulls value of an empty chain. */
static inline struct rhash_head *rht_ptr(const unsigned long *bkt)
{
	unsigned long v = READ_ONCE(*bkt) & ~1UL;

	return v ? (struct rhash_head *)v : RHT_NULLS_MARKER(bkt);
}

/*
 * Bucket locks: on this uniprocessor build a lock is interrupt masking; bit
 * 0 is written as stores under the lock require but never tested.
 */
static inline unsigned long rht_lock(struct bucket_table *tbl, unsigned long *bkt)
{
	unsigned long flags;

	local_irq_save(flags);
	return flags;
}

static inline void rht_unlock(struct bucket_table *tbl, unsigned long *bkt, unsigned long flags)
{
	local_irq_restore(flags);
}

/* A store while the lock is held: bit 0 set; a nulls value stores an empty chain. */
static inline void rht_assign_locked(unsigned long *bkt, struct rhash_head *obj)
{
	if (rht_is_a_nulls(obj))
		obj = nullptr;
	rcu_assign_pointer(*bkt, (unsigned long)obj | 1);
}

/* The store that releases the lock: bit 0 clear. */
static inline void rht_assign_unlock(struct bucket_table *tbl, unsigned long *bkt, struct rhash_head *obj,
				     unsigned long flags)
{
	if (rht_is_a_nulls(obj))
		obj = nullptr;
	rcu_assign_pointer(*bkt, (unsigned long)obj);
	local_irq_restore(flags);
}

#define rht_for_each_from(pos, head, tbl, hash) for (pos = (head); !rht_is_a_nulls(pos); pos = READ_ONCE((pos)->next))
#define rht_for_each(pos, tbl, hash) rht_for_each_from(pos, rht_ptr(rht_bucket(tbl, hash)), tbl, hash)

static inline int rhashtable_compare(struct rhashtable_cmp_arg *arg, const void *obj)
{
	struct rhashtable *ht = arg->ht;
	const char *ptr = (const char *)obj;

	return memcmp(ptr + ht->p.key_offset, arg->key, ht->p.key_len);
}

static inline int rht_key_differs(struct rhashtable *ht, const void *key, const struct rhash_head *he)
{
	struct rhashtable_cmp_arg arg = {ht, key};

	return ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, rht_obj(ht, he)) : rhashtable_compare(&arg, rht_obj(ht, he));
}

/* Lookup: the current table first, then every future table; the caller is in an RCU read section. */
static inline struct rhash_head *__rhashtable_lookup(struct rhashtable *ht, const void *key)
{
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	const unsigned long *bkt;
	struct rhash_head *he;
	unsigned int hash;

restart:
	hash = rht_key_hashfn(ht, tbl, key);
	bkt = rht_bucket(tbl, hash);
	do {
		rht_for_each_from(he, rht_ptr(bkt), tbl, hash) {
			if (rht_key_differs(ht, key, he))
				continue;
			return he;
		}
		/* Ending on another bucket's nulls: moved mid-walk, so walk again. */
	} while (he != RHT_NULLS_MARKER(bkt));

	smp_rmb();
	tbl = rcu_dereference(tbl->future_tbl);
	if (unlikely(tbl))
		goto restart;
	return nullptr;
}

static inline void *rhashtable_lookup(struct rhashtable *ht, const void *key, const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(ht, key);

	return he ? rht_obj(ht, he) : nullptr;
}

static inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key, const struct rhashtable_params params)
{
	void *obj;

	rcu_read_lock();
	obj = rhashtable_lookup(ht, key, params);
	rcu_read_unlock();
	return obj;
}

/* The newest object with the key; the others follow through its list. */
static inline struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key,
						  const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(&hlt->ht, key);

	return he ? container_of(he, struct rhlist_head, rhead) : nullptr;
}

/*
 * Insertion fast path: the current table's bucket, unless a resize is in
 * flight, the chain is long or the table is full, which the slow path
 * handles. Returns null when inserted, the object holding the key in a
 * plain table (key given), or an error pointer.
 */
static inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key, struct rhash_head *obj,
					     bool rhlist)
{
	struct bucket_table *tbl;
	struct rhash_head **pprev, *head;
	unsigned long *bkt, flags;
	unsigned int hash;
	int elasticity;
	void *data;

	rcu_read_lock();
	tbl = rcu_dereference(ht->tbl);
	hash = rht_head_hashfn(ht, tbl, obj);
	elasticity = RHT_ELASTICITY;
	bkt = rht_bucket_insert(ht, tbl, hash);
	data = ERR_PTR(-ENOMEM);
	if (!bkt)
		goto out;
	pprev = nullptr;
	flags = rht_lock(tbl, bkt);

	if (unlikely(rcu_access_pointer(tbl->future_tbl))) {
slow_path:
		rht_unlock(tbl, bkt, flags);
		rcu_read_unlock();
		return rhashtable_insert_slow(ht, key, obj);
	}

	rht_for_each_from(head, rht_ptr(bkt), tbl, hash) {
		struct rhlist_head *plist, *list;

		elasticity--;
		if (!key || rht_key_differs(ht, key, head)) {
			pprev = &head->next;
			continue;
		}

		data = rht_obj(ht, head);
		if (!rhlist)
			goto out_unlock;

		/* The new object takes the key's place in the chain and heads its list. */
		list = container_of(obj, struct rhlist_head, rhead);
		plist = container_of(head, struct rhlist_head, rhead);
		list->next = plist;
		obj->next = head->next;
		if (pprev) {
			rcu_assign_pointer(*pprev, obj);
			rht_unlock(tbl, bkt, flags);
		} else {
			rht_assign_unlock(tbl, bkt, obj, flags);
		}
		data = nullptr;
		goto out;
	}

	if (elasticity <= 0)
		goto slow_path;

	data = ERR_PTR(-E2BIG);
	if (unlikely(rht_grow_above_max(ht, tbl)))
		goto out_unlock;
	if (unlikely(rht_grow_above_100(ht, tbl)))
		goto slow_path;

	head = rht_ptr(bkt);
	obj->next = head;
	if (rhlist)
		container_of(obj, struct rhlist_head, rhead)->next = nullptr;
	atomic_inc(&ht->nelems);
	rht_assign_unlock(tbl, bkt, obj, flags);

	if (rht_grow_above_75(ht, tbl))
		schedule_work(&ht->run_work);
	data = nullptr;
out:
	rcu_read_unlock();
	return data;

out_unlock:
	rht_unlock(tbl, bkt, flags);
	goto out;
}

/* Inserts without looking for the key; 0 or a negative error. */
static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
					 const struct rhashtable_params params)
{
	void *ret = __rhashtable_insert_fast(ht, nullptr, obj, false);

	return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}

/* Inserts unless the key (given by the caller, for object-hash tables) is present: -EEXIST then. */
static inline int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key, struct rhash_head *obj,
					       const struct rhashtable_params params)
{
	void *ret = __rhashtable_insert_fast(ht, key, obj, false);

	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret ? -EEXIST : 0;
}

static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
						const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(ht, obj) + ht->p.key_offset;

	return rhashtable_lookup_insert_key(ht, key, obj, params);
}

/* Adds an object to its key's list (or as a new key); 0 or a negative error. */
static inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list, const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead) + hlt->ht.p.key_offset;
	void *ret = __rhashtable_insert_fast(&hlt->ht, key, &list->rhead, true);

	return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}

/* Removal from one table: 0, or -ENOENT when the object is not in it. */
static inline int __rhashtable_remove_fast_one(struct rhashtable *ht, struct bucket_table *tbl, struct rhash_head *obj,
					       bool rhlist)
{
	struct rhash_head **pprev, *he;
	unsigned long *bkt, flags;
	unsigned int hash;
	int err = -ENOENT;

	hash = rht_head_hashfn(ht, tbl, obj);
	bkt = rht_bucket_var(tbl, hash);
	if (!bkt)
		return -ENOENT;
	pprev = nullptr;
	flags = rht_lock(tbl, bkt);

	rht_for_each_from(he, rht_ptr(bkt), tbl, hash) {
		struct rhlist_head *list = container_of(he, struct rhlist_head, rhead);

		if (he != obj) {
			struct rhlist_head **lpprev;

			pprev = &he->next;
			if (!rhlist)
				continue;
			/* Maybe a later member of this key's list. */
			do {
				lpprev = &list->next;
				list = list->next;
			} while (list && obj != &list->rhead);
			if (!list)
				continue;
			WRITE_ONCE(*lpprev, list->next);
			err = 0;
			break;
		}

		obj = READ_ONCE(obj->next);
		err = 1;
		if (rhlist) {
			/* The next member of the key's list, if any, takes the chain place. */
			list = list->next;
			if (list) {
				list->rhead.next = obj;
				obj = &list->rhead;
				err = 0;
			}
		}
		if (pprev) {
			rcu_assign_pointer(*pprev, obj);
			rht_unlock(tbl, bkt, flags);
		} else {
			rht_assign_unlock(tbl, bkt, obj, flags);
		}
		goto unlocked;
	}
	rht_unlock(tbl, bkt, flags);
unlocked:
	if (err > 0) {
		/* A key left the table. */
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			schedule_work(&ht->run_work);
		err = 0;
	}
	return err;
}

static inline int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj, bool rhlist)
{
	struct bucket_table *tbl;
	int err;

	rcu_read_lock();
	tbl = rcu_dereference(ht->tbl);
	/*
	 * Not found in a table whose bucket lock was taken and released: if it
	 * has no future table yet, the object is in no later one either.
	 */
	while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, rhlist)) && (tbl = rcu_dereference(tbl->future_tbl)))
		;
	rcu_read_unlock();
	return err;
}

static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
					 const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(ht, obj, false);
}

static inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list, const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, true);
}
