// Local storage: a map that keeps one value per kernel object (a task, a
// control group) with the object itself. Each owner has one storage that
// lists its elements, one per map; each map lists its elements in buckets
// so that either side's teardown can find them. Task storage (type 29) and
// cgroup storage (type 32) are the two kinds built on this core.
#include <zelvo/bpf_helpers.h>
#include <zelvo/btf.h>
#include <zelvo/cgroup.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/mm.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/pid.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

// Finds, creates, replaces and removes per-object values for maps whose ops supply the address of
// the owner's storage pointer. Map operations keyed by a descriptor resolve it to a task or
// cgroup, raise that kind's busy counter and call the lookup, update or unlink core; the cgroup
// helpers reach the same core with the object in hand. An element sits on two lists: the storage
// lock guards the owner's list and cache, a bucket lock guards the map's list. Where both are
// held, the storage lock is taken first. Lookups walk without a lock, so unlinked memory is
// released with RCU in mind.
#define BPF_LOCAL_STORAGE_CREATE_FLAG_MASK (BPF_F_NO_PREALLOC | BPF_F_CLONE)
#define BPF_LOCAL_STORAGE_GET_F_CREATE 1ULL

// Neither macro checks for null, and SELEM on a null pointer yields a non-null wrong address, so
// test the sdata pointer first.
#define SELEM(_SDATA) container_of((_SDATA), struct bpf_local_storage_elem, sdata)
#define SDATA(_SELEM) (&(_SELEM)->sdata)

static struct bpf_local_storage_map_bucket *select_bucket(struct bpf_local_storage_map *smap,
							  struct bpf_local_storage_elem *selem)
{
	// The top bucket_log bits of the product pick the bucket. With bucket_log 1, an element whose
	// low address bits are 0x40 lands in bucket 0 and one at 0x80 in bucket 1. The result depends
	// only on the address and bucket_log, so unlinking finds the bucket that linking used.
	u32 hash = (u32)(unsigned long)selem * 0x61C88647U;
	return &smap->buckets[hash >> (32 - smap->bucket_log)];
}

static int mem_charge(struct bpf_local_storage_map *smap, void *owner, u32 size)
{
	struct bpf_map *map = &smap->map;

	// Accounting is optional: a map kind without the callback is charged nothing and succeeds.
	// Neither ops table below sets one.
	if (!map->ops->map_local_storage_charge)
		return 0;
	return map->ops->map_local_storage_charge(smap, owner, size);
}

static void mem_uncharge(struct bpf_local_storage_map *smap, void *owner, u32 size)
{
	struct bpf_map *map = &smap->map;

	if (map->ops->map_local_storage_uncharge)
		map->ops->map_local_storage_uncharge(smap, owner, size);
}

static struct bpf_local_storage **owner_storage(struct bpf_local_storage_map *smap, void *owner)
{
	return smap->map.ops->map_owner_storage_ptr(owner);
}

static bool selem_linked_to_storage(const struct bpf_local_storage_elem *selem)
{
	// Holds for zeroed new elements and for removed ones, because hlist_del_init_rcu clears the
	// node's pprev. Without the storage lock the answer is only a hint and has to be tested again
	// under the lock.
	return !hlist_unhashed(&selem->snode);
}

static bool selem_linked_to_map(const struct bpf_local_storage_elem *selem) { return !hlist_unhashed(&selem->map_node); }

static bool hlist_is_only_node(const struct hlist_node *n, const struct hlist_head *h)
{
	// Needs no walk: nothing follows the node, and its back pointer is the head's own first field.
	return !n->next && n->pprev == &h->first;
}

// ---- Allocation and release ----

struct bpf_local_storage_elem *bpf_selem_alloc(struct bpf_local_storage_map *smap, void *owner, void *value,
					       bool charge_mem, gfp_t gfp_flags)
{
	struct bpf_local_storage_elem *selem;

	// Charged before allocating, so a refused charge leaves nothing to undo. Callers see null for
	// a refused charge and for a failed allocation alike.
	if (charge_mem && mem_charge(smap, owner, smap->elem_size))
		return nullptr;
	if (smap->bpf_ma) {
		selem = (struct bpf_local_storage_elem *)bpf_mem_cache_alloc_flags(&smap->selem_ma, gfp_flags);
		// Objects come back from the allocator as they were freed.
		if (selem)
			memset(selem, 0, smap->elem_size);
	} else {
		selem = (struct bpf_local_storage_elem *)bpf_map_kzalloc(&smap->map, smap->elem_size,
									 gfp_flags | __GFP_NOWARN);
	}
	if (selem) {
		// A null value leaves the data all zero, since both branches above hand back zeroed
		// memory.
		if (value)
			copy_map_value(&smap->map, SDATA(selem)->data, value);
		return selem;
	}
	if (charge_mem)
		mem_uncharge(smap, owner, smap->elem_size);
	return nullptr;
}

static void selem_kfree_rcu(struct callback_head *rcu)
{
	kfree(container_of(rcu, struct bpf_local_storage_elem, rcu));
}

static void selem_kfree_trace_rcu(struct callback_head *rcu)
{
	// Sleepable readers are done; plain RCU readers may still be inside.
	call_rcu(rcu, selem_kfree_rcu);
}

static void selem_raw_free_trace_rcu(struct callback_head *rcu)
{
	// Needs only the object's address, not smap->selem_ma, so this late callback never touches the
	// map.
	bpf_mem_cache_raw_free(container_of(rcu, struct bpf_local_storage_elem, rcu));
}

void bpf_selem_free(struct bpf_local_storage_elem *selem, struct bpf_local_storage_map *smap, bool reuse_now)
{
	// Special fields inside the value are released at once; only the memory waits. With reuse_now
	// false it waits for sleepable readers, as deletion and replacement need. Passing true skips
	// that wait and is used for elements that were never published and for owner or map teardown.
	bpf_obj_free_fields(smap->map.record, SDATA(selem)->data);
	if (!smap->bpf_ma) {
		if (reuse_now)
			call_rcu(&selem->rcu, selem_kfree_rcu);
		else
			call_rcu_tasks_trace(&selem->rcu, selem_kfree_trace_rcu);
		return;
	}
	if (reuse_now)
		bpf_mem_cache_free(&smap->selem_ma, selem);
	else
		call_rcu_tasks_trace(&selem->rcu, selem_raw_free_trace_rcu);
}

static void storage_kfree_rcu(struct callback_head *rcu)
{
	kfree(container_of(rcu, struct bpf_local_storage, rcu));
}

static void storage_kfree_trace_rcu(struct callback_head *rcu) { call_rcu(rcu, storage_kfree_rcu); }

static void storage_raw_free_rcu(struct callback_head *rcu)
{
	bpf_mem_cache_raw_free(container_of(rcu, struct bpf_local_storage, rcu));
}

void bpf_local_storage_free(struct bpf_local_storage *local_storage, struct bpf_local_storage_map *smap,
			    bool bpf_ma, bool reuse_now)
{
	// The failure path of bpf_local_storage_alloc comes here even when the allocation itself
	// returned null.
	if (!local_storage)
		return;
	// The allocator kind is passed in because smap may be null here, after the creating map's
	// element was unlinked.
	if (!bpf_ma) {
		if (reuse_now)
			call_rcu(&local_storage->rcu, storage_kfree_rcu);
		else
			call_rcu_tasks_trace(&local_storage->rcu, storage_kfree_trace_rcu);
		return;
	}
	if (!reuse_now)
		call_rcu_tasks_trace(&local_storage->rcu, storage_raw_free_rcu);
	else if (smap)
		bpf_mem_cache_free(&smap->storage_ma, local_storage);
	else
		// The map that owns the allocator may be gone: hand the memory back directly.
		call_rcu(&local_storage->rcu, storage_raw_free_rcu);
}

// Whether the storage came from an object allocator: its creating map, or any of its elements' maps.
static bool check_storage_bpf_ma(struct bpf_local_storage *local_storage, struct bpf_local_storage_map *storage_smap,
				 struct bpf_local_storage_elem *selem)
{
	// storage->smap is cleared once an element of that map is unlinked, and then an element's map
	// has to answer. That works only if the maps that share a storage agree on bpf_ma; both kinds
	// here pass true for their maps.
	if (storage_smap)
		return storage_smap->bpf_ma;
	if (!selem) {
		struct hlist_node *n = local_storage->list.first;
		if (!n)
			return false;
		selem = hlist_entry(n, struct bpf_local_storage_elem, snode);
	}
	return SDATA(selem)->smap->bpf_ma;
}

// ---- Linking and unlinking ----

// Storage lock held. True when the storage lost its last element and is the caller's to free.
static bool bpf_selem_unlink_storage_nolock(struct bpf_local_storage *local_storage,
					    struct bpf_local_storage_elem *selem, bool uncharge_mem, bool reuse_now)
{
	// Both are read up front: the owner field may be cleared below, and the element is given up
	// before smap is last used.
	struct bpf_local_storage_map *smap = SDATA(selem)->smap;
	void *owner = local_storage->owner;
	bool free_local_storage;

	if (uncharge_mem)
		mem_uncharge(smap, owner, smap->elem_size);
	// Has to be tested before the delete below takes the node off the list. The storage itself is
	// left to the caller, because the lock being held lies inside it.
	free_local_storage = hlist_is_only_node(&selem->snode, &local_storage->list);
	if (free_local_storage) {
		mem_uncharge(smap, owner, sizeof(struct bpf_local_storage));
		local_storage->owner = nullptr;
		// Readers reaching the owner from now on find no storage.
		WRITE_ONCE(*owner_storage(smap, owner), nullptr);
	}
	// Keeps the node's next pointer so readers already on it can finish their walk, and clears
	// pprev so selem_linked_to_storage turns false.
	hlist_del_init_rcu(&selem->snode);
	// Maps with the same cache_idx share this slot, so it is cleared only when it holds this very
	// element.
	if (READ_ONCE(local_storage->cache[smap->cache_idx]) == SDATA(selem))
		WRITE_ONCE(local_storage->cache[smap->cache_idx], nullptr);
	bpf_selem_free(selem, smap, reuse_now);
	// A map's teardown reaches a storage only through its elements, so the back pointer must not
	// outlive this one. A replacement clears it too, after which check_storage_bpf_ma asks an
	// element's map instead.
	if (READ_ONCE(local_storage->smap) == smap)
		WRITE_ONCE(local_storage->smap, nullptr);
	return free_local_storage;
}

static void bpf_selem_unlink_storage(struct bpf_local_storage_elem *selem, bool reuse_now)
{
	struct bpf_local_storage *local_storage = selem->local_storage;
	struct bpf_local_storage_map *storage_smap = nullptr;
	bool free_local_storage = false, bpf_ma = false;
	unsigned long flags;

	// Saves the lock when the element is already gone. A racing unlink can still win before the
	// lock is taken, hence the second test inside.
	if (unlikely(!selem_linked_to_storage(selem)))
		return;
	raw_spin_lock_irqsave(&local_storage->lock, flags);
	if (likely(selem_linked_to_storage(selem))) {
		// Both answers are fetched before the unlink, which may clear local_storage->smap and
		// gives up the element that the check reads.
		storage_smap = local_storage->smap;
		bpf_ma = check_storage_bpf_ma(local_storage, storage_smap, selem);
		free_local_storage = bpf_selem_unlink_storage_nolock(local_storage, selem, true, reuse_now);
	}
	raw_spin_unlock_irqrestore(&local_storage->lock, flags);
	// Waits until after the unlock, since the lock is part of the memory being freed.
	if (free_local_storage)
		bpf_local_storage_free(local_storage, storage_smap, bpf_ma, reuse_now);
}

void bpf_selem_link_storage_nolock(struct bpf_local_storage *local_storage,
					  struct bpf_local_storage_elem *selem)
{
	// Set before the element becomes reachable through the list. The caller holds the storage
	// lock, or owns a storage that is not yet published, as in bpf_local_storage_alloc.
	selem->local_storage = local_storage;
	hlist_add_head_rcu(&selem->snode, &local_storage->list);
}

static void bpf_selem_unlink_map(struct bpf_local_storage_elem *selem)
{
	struct bpf_local_storage_map_bucket *b;
	unsigned long flags;

	if (unlikely(!selem_linked_to_map(selem)))
		return;
	// Relies on the smap that bpf_selem_link_map stored, so it must come after the linked test.
	b = select_bucket(SDATA(selem)->smap, selem);
	raw_spin_lock_irqsave(&b->lock, flags);
	if (likely(selem_linked_to_map(selem)))
		hlist_del_init_rcu(&selem->map_node);
	raw_spin_unlock_irqrestore(&b->lock, flags);
}

void bpf_selem_link_map(struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *selem)
{
	struct bpf_local_storage_map_bucket *b = select_bucket(smap, selem);
	unsigned long flags;

	raw_spin_lock_irqsave(&b->lock, flags);
	// Written before the element enters the bucket, because unlinking needs it to find the bucket
	// again and lookups compare it to recognise the map's element.
	WRITE_ONCE(SDATA(selem)->smap, smap);
	hlist_add_head_rcu(&selem->map_node, &b->list);
	raw_spin_unlock_irqrestore(&b->lock, flags);
}

void bpf_selem_unlink(struct bpf_local_storage_elem *selem, bool reuse_now)
{
	// Map first, then storage: the linked tests make a racing second unlink a no-op.
	bpf_selem_unlink_map(selem);
	// This step gives the element up for freeing, so it must have left its bucket by now or map
	// teardown could walk into freed memory.
	bpf_selem_unlink_storage(selem, reuse_now);
}

// ---- Lookup and update ----

struct bpf_local_storage_data *bpf_local_storage_lookup(struct bpf_local_storage *local_storage,
							struct bpf_local_storage_map *smap, bool cacheit_lockit)
{
	struct bpf_local_storage_data *sdata;
	struct bpf_local_storage_elem *selem;

	// Two maps with the same cache_idx overwrite each other's slot, so a hit counts only if smap
	// matches. A miss costs a walk of the owner's list.
	sdata = READ_ONCE(local_storage->cache[smap->cache_idx]);
	if (sdata && READ_ONCE(sdata->smap) == smap)
		return sdata;
	hlist_for_each_entry_rcu(selem, &local_storage->list, snode) {
		if (READ_ONCE(SDATA(selem)->smap) == smap)
			break;
	}
	// The iterator is null when the walk ends without a match.
	if (!selem)
		return nullptr;
	sdata = SDATA(selem);
	// Callers that already hold the storage lock must pass false, or they would spin on their own
	// lock here.
	if (cacheit_lockit) {
		unsigned long flags;

		raw_spin_lock_irqsave(&local_storage->lock, flags);
		// An element unlinked meanwhile must not be cached.
		if (selem_linked_to_storage(selem))
			WRITE_ONCE(local_storage->cache[smap->cache_idx], sdata);
		raw_spin_unlock_irqrestore(&local_storage->lock, flags);
	}
	return sdata;
}

static int check_flags(const struct bpf_local_storage_data *old_sdata, u64 map_flags)
{
	// BPF_F_LOCK is masked off first, as it says how to copy and not whether the element may
	// exist. BPF_ANY passes both tests.
	if (old_sdata && (map_flags & ~BPF_F_LOCK) == BPF_NOEXIST)
		return -EEXIST;
	if (!old_sdata && (map_flags & ~BPF_F_LOCK) == BPF_EXIST)
		return -ENOENT;
	return 0;
}

int bpf_local_storage_alloc(void *owner, struct bpf_local_storage_map *smap,
			    struct bpf_local_storage_elem *first_selem, gfp_t gfp_flags)
{
	struct bpf_local_storage *prev_storage, *storage;
	int err;

	// On success the storage is published with first_selem in it. On failure the storage and its
	// charge are undone here, while first_selem and its charge stay with the caller.
	err = mem_charge(smap, owner, sizeof(*storage));
	if (err)
		return err;
	if (smap->bpf_ma) {
		storage = (struct bpf_local_storage *)bpf_mem_cache_alloc_flags(&smap->storage_ma, gfp_flags);
		if (storage)
			memset(storage, 0, sizeof(*storage));
	} else {
		storage = (struct bpf_local_storage *)bpf_map_kzalloc(&smap->map, sizeof(*storage),
								      gfp_flags | __GFP_NOWARN);
	}
	if (!storage) {
		err = -ENOMEM;
		goto uncharge;
	}
	storage->smap = smap;
	INIT_HLIST_HEAD(&storage->list);
	raw_spin_lock_init(&storage->lock);
	storage->owner = owner;
	bpf_selem_link_storage_nolock(storage, first_selem);
	bpf_selem_link_map(smap, first_selem);

	// Published last: readers that find the storage find its element with it.
	prev_storage = cmpxchg(owner_storage(smap, owner), (struct bpf_local_storage *)nullptr, storage);
	// Another creator filled the owner's pointer first, and cmpxchg changed nothing. The element
	// must leave the map's bucket before the caller frees it; its storage link needs no undoing
	// because that storage is discarded too.
	if (unlikely(prev_storage)) {
		bpf_selem_unlink_map(first_selem);
		err = -EAGAIN;
		goto uncharge;
	}
	return 0;

uncharge:
	bpf_local_storage_free(storage, smap, smap->bpf_ma, true);
	mem_uncharge(smap, owner, sizeof(*storage));
	return err;
}

struct bpf_local_storage_data *bpf_local_storage_update(void *owner, struct bpf_local_storage_map *smap,
							void *value, u64 map_flags, gfp_t gfp_flags)
{
	struct bpf_local_storage_data *old_sdata = nullptr;
	struct bpf_local_storage_elem *alloc_selem, *selem = nullptr;
	struct bpf_local_storage *local_storage;
	unsigned long flags;
	int err = 0;

	// BPF_ANY, BPF_NOEXIST and BPF_EXIST are 0, 1 and 2, so this rejects both of the latter
	// together (3) as well as unknown higher bits. BPF_F_LOCK needs a spin lock inside the value.
	if (unlikely((map_flags & ~BPF_F_LOCK) > BPF_EXIST) ||
	    unlikely((map_flags & BPF_F_LOCK) && !btf_record_has_field(smap->map.record, BPF_SPIN_LOCK)))
		return (struct bpf_local_storage_data *)ERR_PTR(-EINVAL);
	// Callers that may sleep only ever create: anything else could race an update without the lock held.
	if (gfp_flags == GFP_KERNEL && (map_flags & ~BPF_F_LOCK) != BPF_NOEXIST)
		return (struct bpf_local_storage_data *)ERR_PTR(-EINVAL);

	local_storage = READ_ONCE(*owner_storage(smap, owner));
	// An empty list means the storage is on its way out. Creation then goes ahead: it succeeds if
	// the owner's pointer is null by then, and otherwise ends in -EAGAIN.
	if (!local_storage || hlist_empty(&local_storage->list)) {
		err = check_flags(nullptr, map_flags);
		if (err)
			return (struct bpf_local_storage_data *)ERR_PTR(err);
		selem = bpf_selem_alloc(smap, owner, value, true, gfp_flags);
		if (!selem)
			return (struct bpf_local_storage_data *)ERR_PTR(-ENOMEM);
		err = bpf_local_storage_alloc(owner, smap, selem, gfp_flags);
		if (err) {
			bpf_selem_free(selem, smap, true);
			mem_uncharge(smap, owner, smap->elem_size);
			return (struct bpf_local_storage_data *)ERR_PTR(err);
		}
		return SDATA(selem);
	}

	if ((map_flags & BPF_F_LOCK) && !(map_flags & BPF_NOEXIST)) {
		// A locked copy into an existing element needs no new one.
		old_sdata = bpf_local_storage_lookup(local_storage, smap, false);
		err = check_flags(old_sdata, map_flags);
		if (err)
			return (struct bpf_local_storage_data *)ERR_PTR(err);
		// This lookup ran without the lock, so the element may have been unlinked since. In that
		// case fall through and decide again under the lock.
		if (old_sdata && selem_linked_to_storage(SELEM(old_sdata))) {
			copy_map_value_locked(&smap->map, old_sdata->data, value, false);
			return old_sdata;
		}
	}

	// Allocated before taking the lock, since the allocation may sleep with GFP_KERNEL.
	// alloc_selem marks the element as still unused; whatever it holds at the end is uncharged and
	// freed.
	alloc_selem = selem = bpf_selem_alloc(smap, owner, value, true, gfp_flags);
	if (!alloc_selem)
		return (struct bpf_local_storage_data *)ERR_PTR(-ENOMEM);

	raw_spin_lock_irqsave(&local_storage->lock, flags);
	// Emptied meanwhile: the owner is going away.
	if (unlikely(hlist_empty(&local_storage->list))) {
		err = -EAGAIN;
		goto unlock;
	}
	// Looked up again because the list may have changed before the lock was taken. Caching is off,
	// as the lock is already held.
	old_sdata = bpf_local_storage_lookup(local_storage, smap, false);
	err = check_flags(old_sdata, map_flags);
	if (err)
		goto unlock;
	if (old_sdata && (map_flags & BPF_F_LOCK)) {
		copy_map_value_locked(&smap->map, old_sdata->data, value, false);
		// The existing element becomes the result, while alloc_selem still names the spare so that
		// it gets freed below.
		selem = SELEM(old_sdata);
		goto unlock;
	}
	// From here the new element is in use, so the cleanup at the end must not free it.
	alloc_selem = nullptr;
	// The map link comes first because it sets smap, which lookups compare once the element is on
	// the owner's list. The new element is added before the old one leaves, so a reader finds one
	// or the other.
	bpf_selem_link_map(smap, selem);
	bpf_selem_link_storage_nolock(local_storage, selem);
	// The new element is already listed, so the old one cannot be the last and the returned flag
	// can be ignored.
	if (old_sdata) {
		bpf_selem_unlink_map(SELEM(old_sdata));
		bpf_selem_unlink_storage_nolock(local_storage, SELEM(old_sdata), true, false);
	}
unlock:
	raw_spin_unlock_irqrestore(&local_storage->lock, flags);
	if (alloc_selem) {
		mem_uncharge(smap, owner, smap->elem_size);
		bpf_selem_free(alloc_selem, smap, true);
	}
	return err ? (struct bpf_local_storage_data *)ERR_PTR(err) : SDATA(selem);
}

void bpf_local_storage_destroy(struct bpf_local_storage *local_storage)
{
	struct bpf_local_storage_map *storage_smap = local_storage->smap;
	struct bpf_local_storage_elem *selem;
	struct hlist_node *n;
	bool free_storage = false, bpf_ma;
	unsigned long flags;

	// Asked before the loop, which empties the list and may clear the storage's smap.
	bpf_ma = check_storage_bpf_ma(local_storage, storage_smap, nullptr);
	raw_spin_lock_irqsave(&local_storage->lock, flags);
	// The safe variant keeps the next node in n, because the body gives up the current element.
	hlist_for_each_entry_safe(selem, n, &local_storage->list, snode) {
		bpf_selem_unlink_map(selem);
		// Each pass overwrites the flag, and only the last element yields true: three elements
		// give false, false, true. If the list was already empty the flag stays false and nothing
		// is freed here.
		free_storage = bpf_selem_unlink_storage_nolock(local_storage, selem, true, true);
	}
	raw_spin_unlock_irqrestore(&local_storage->lock, flags);
	if (free_storage)
		bpf_local_storage_free(local_storage, storage_smap, bpf_ma, true);
}

// ---- Map records ----

static u16 bpf_local_storage_cache_idx_get(struct bpf_local_storage_cache *cache)
{
	u64 min_usage = ~0ULL;
	u16 res = 0;

	spin_lock(&cache->idx_lock);
	for (u16 i = 0; i < BPF_LOCAL_STORAGE_CACHE_SIZE; i++) {
		// Picks the least used index, the lowest on a tie, and stops at the first unused one.
		// Counts beginning 2, 0, 1 give index 1 and become 2, 1, 1. Sharing an index is allowed
		// and only costs cache hits.
		if (cache->idx_usage_counts[i] < min_usage) {
			min_usage = cache->idx_usage_counts[i];
			res = i;
			if (!min_usage)
				break;
		}
	}
	cache->idx_usage_counts[res]++;
	spin_unlock(&cache->idx_lock);
	return res;
}

static void bpf_local_storage_cache_idx_free(struct bpf_local_storage_cache *cache, u16 idx)
{
	spin_lock(&cache->idx_lock);
	cache->idx_usage_counts[idx]--;
	spin_unlock(&cache->idx_lock);
}

int bpf_local_storage_map_alloc_check(union bpf_attr *attr)
{
	// max_entries must be zero because the number of elements follows from the owners, not from a
	// table size. The key is an int because it carries a descriptor.
	if ((attr->map_flags & ~BPF_LOCAL_STORAGE_CREATE_FLAG_MASK) || !(attr->map_flags & BPF_F_NO_PREALLOC) ||
	    attr->max_entries || attr->key_size != sizeof(int) || !attr->value_size ||
	    !attr->btf_key_type_id || !attr->btf_value_type_id)
		return -EINVAL;
	if (attr->value_size > BPF_LOCAL_STORAGE_MAX_VALUE_SIZE)
		return -E2BIG;
	return 0;
}

struct bpf_map *bpf_local_storage_map_alloc(union bpf_attr *attr, struct bpf_local_storage_cache *cache, bool bpf_ma)
{
	struct bpf_local_storage_map *smap;
	u32 nbuckets;
	int err;

	smap = (struct bpf_local_storage_map *)bpf_map_area_alloc(sizeof(*smap), -1);
	if (!smap)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	memset(smap, 0, sizeof(*smap));
	bpf_map_init_from_attr(&smap->map, attr);

	// The possible processors rounded up to a power of two, at least 2.
	nbuckets = (u32)roundup_pow_of_two(1);
	// With an argument of 1 the rounding gives 1, so two buckets are used and bucket_log is 1. A
	// bucket_log of 0 would make select_bucket shift a 32-bit value by 32, which is undefined.
	if (nbuckets < 2)
		nbuckets = 2;
	smap->bucket_log = (u32)ilog2(nbuckets);
	smap->buckets = (struct bpf_local_storage_map_bucket *)bpf_map_kvcalloc(
		&smap->map, nbuckets, sizeof(*smap->buckets), GFP_USER | __GFP_NOWARN | __GFP_ACCOUNT);
	if (!smap->buckets) {
		err = -ENOMEM;
		goto free_smap;
	}
	for (u32 i = 0; i < nbuckets; i++) {
		INIT_HLIST_HEAD(&smap->buckets[i].list);
		raw_spin_lock_init(&smap->buckets[i].lock);
	}
	// Kept in 16 bits, so header and value together must not exceed 65535 bytes.
	smap->elem_size = (u16)(BPF_LOCAL_STORAGE_ELEM_HDR_SIZE + attr->value_size);
	smap->bpf_ma = bpf_ma;
	if (bpf_ma) {
		err = bpf_mem_alloc_init(&smap->selem_ma, smap->elem_size, false);
		if (err)
			goto free_buckets;
		err = bpf_mem_alloc_init(&smap->storage_ma, sizeof(struct bpf_local_storage), false);
		if (err) {
			// Undone here because the labels below free just the buckets and the map.
			bpf_mem_alloc_destroy(&smap->selem_ma);
			goto free_buckets;
		}
	}
	// Taken last, so no failure path has to give the index back.
	smap->cache_idx = bpf_local_storage_cache_idx_get(cache);
	return &smap->map;

free_buckets:
	kvfree(smap->buckets);
free_smap:
	bpf_map_area_free(smap);
	return (struct bpf_map *)ERR_PTR(err);
}

void bpf_local_storage_map_free(struct bpf_map *map, struct bpf_local_storage_cache *cache, int *busy_counter)
{
	struct bpf_local_storage_map *smap = container_of(map, struct bpf_local_storage_map, map);

	bpf_local_storage_cache_idx_free(cache, smap->cache_idx);
	// Programs that might still add elements through this map are gone after this.
	synchronize_rcu();
	for (u32 i = 0; i < (1U << smap->bucket_log); i++) {
		struct bpf_local_storage_map_bucket *b = &smap->buckets[i];
		struct hlist_node *first;

		rcu_read_lock();
		// Takes the head again each time instead of following next pointers, because the owner's
		// teardown can remove elements while the read lock is dropped. Each unlink takes the
		// element off this bucket, so the loop ends.
		while ((first = READ_ONCE(b->list.first))) {
			struct bpf_local_storage_elem *selem = hlist_entry(first, struct bpf_local_storage_elem, map_node);
			// While the count is raised, a cgroup helper that runs on top of this unlink fails its
			// trylock and does not go for the same locks.
			if (busy_counter)
				(*busy_counter)++;
			bpf_selem_unlink(selem, true);
			if (busy_counter)
				(*busy_counter)--;
			// Leaves the read section between elements, so a long bucket does not keep other work
			// off the processor.
			rcu_read_unlock();
			cond_resched();
			rcu_read_lock();
		}
		rcu_read_unlock();
	}
	// Storages freed meanwhile may still read this map's sizes.
	synchronize_rcu();
	if (smap->bpf_ma) {
		bpf_mem_alloc_destroy(&smap->selem_ma);
		bpf_mem_alloc_destroy(&smap->storage_ma);
	}
	kvfree(smap->buckets);
	bpf_map_area_free(smap);
}

int bpf_local_storage_map_check_btf(const struct bpf_map *map, const struct btf *btf,
				    const struct btf_type *key_type, const struct btf_type *value_type)
{
	(void)map, (void)btf, (void)value_type;
	// The key must be a plain 32-bit integer with no bit offset, since the operations read it as
	// an int.
	if (!btf_type_is_int(key_type) || btf_int_bits(key_type) != 32 || btf_int_offset(key_type))
		return -EINVAL;
	return 0;
}

u64 bpf_local_storage_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_local_storage_map *smap = container_of(map, struct bpf_local_storage_map, map);

	return sizeof(*smap) + (u64)(1U << smap->bucket_log) * sizeof(struct hlist_head);
}

// Elements are filed by address and not by key, so there is no key order to step through.
static int notsupp_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	(void)map, (void)key, (void)next_key;
	return -ENOTSUPP;
}

// ---- Task storage ----

static struct bpf_local_storage_cache task_cache = {.idx_lock = {}, .idx_usage_counts = {}};
static int bpf_task_storage_busy;

static void bpf_task_storage_lock(void)
{
	// Preemption stays off until bpf_task_storage_unlock, so every path must reach it and nothing
	// in between may sleep.
	preempt_disable();
	bpf_task_storage_busy++;
}

static void bpf_task_storage_unlock(void)
{
	bpf_task_storage_busy--;
	preempt_enable();
}

static struct bpf_local_storage **task_storage_ptr(void *owner)
{
	// Gives the core the address of the task's storage pointer, so it can publish and clear it
	// without knowing the owner's type.
	return &((struct task_struct *)owner)->task_bpf_storage;
}

static struct bpf_local_storage_data *task_storage_lookup(struct task_struct *task, struct bpf_map *map,
							  bool cacheit_lockit)
{
	struct bpf_local_storage *task_storage = READ_ONCE(task->task_bpf_storage);

	if (!task_storage)
		return nullptr;
	return bpf_local_storage_lookup(task_storage, container_of(map, struct bpf_local_storage_map, map),
					cacheit_lockit);
}

void bpf_task_storage_free(struct task_struct *task)
{
	// The read section spans both the pointer read and the teardown, since a map being freed can
	// be releasing the same storage.
	rcu_read_lock();
	struct bpf_local_storage *local_storage = READ_ONCE(task->task_bpf_storage);
	if (local_storage) {
		bpf_task_storage_lock();
		bpf_local_storage_destroy(local_storage);
		bpf_task_storage_unlock();
	}
	rcu_read_unlock();
}

// The task of a pid descriptor key, with the pid's reference in *pidp.
static struct task_struct *task_of_pidfd(void *key, struct pid **pidp)
{
	unsigned int f_flags;
	struct pid *pid = pidfd_get_pid_ref(*(int *)key, &f_flags);

	if (IS_ERR(pid))
		return (struct task_struct *)(void *)pid;
	*pidp = pid;
	// pid_task takes no reference on the task, so the result relies on the caller's RCU read
	// section. Only the pid reference is the caller's to drop.
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (!task) {
		// Dropped here, so after an error the caller has nothing to put even though *pidp was set.
		put_pid(pid);
		return (struct task_struct *)ERR_PTR(-ENOENT);
	}
	return task;
}

static void *bpf_pid_task_storage_lookup_elem(struct bpf_map *map, void *key)
{
	struct pid *pid;
	struct task_struct *task = task_of_pidfd(key, &pid);

	if (IS_ERR(task))
		return task;
	bpf_task_storage_lock();
	// Passing true lets a hit fill the storage's cache, so later lookups for this map can skip the
	// list walk.
	struct bpf_local_storage_data *sdata = task_storage_lookup(task, map, true);
	bpf_task_storage_unlock();
	put_pid(pid);
	// The caller can get three results: an error pointer for a bad descriptor, null when the task
	// has no value in this map, or the value itself.
	return sdata ? sdata->data : nullptr;
}

static long bpf_pid_task_storage_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct pid *pid;
	struct task_struct *task = task_of_pidfd(key, &pid);

	if (IS_ERR(task))
		return PTR_ERR(task);
	bpf_task_storage_lock();
	// GFP_ATOMIC because preemption is off here. It also keeps all update flags usable, as
	// GFP_KERNEL is accepted only with BPF_NOEXIST.
	struct bpf_local_storage_data *sdata = bpf_local_storage_update(
		task, container_of(map, struct bpf_local_storage_map, map), value, map_flags, GFP_ATOMIC);
	bpf_task_storage_unlock();
	put_pid(pid);
	return IS_ERR(sdata) ? PTR_ERR(sdata) : 0;
}

static long bpf_pid_task_storage_delete_elem(struct bpf_map *map, void *key)
{
	struct pid *pid;
	struct task_struct *task = task_of_pidfd(key, &pid);
	long err = 0;

	if (IS_ERR(task))
		return PTR_ERR(task);
	bpf_task_storage_lock();
	// Not cached, as the element is about to be removed.
	struct bpf_local_storage_data *sdata = task_storage_lookup(task, map, false);
	if (sdata)
		bpf_selem_unlink(SELEM(sdata), false);
	else
		err = -ENOENT;
	bpf_task_storage_unlock();
	put_pid(pid);
	return err;
}

static struct bpf_map *task_storage_map_alloc(union bpf_attr *attr)
{
	return bpf_local_storage_map_alloc(attr, &task_cache, true);
}

static void task_storage_map_free(struct bpf_map *map)
{
	bpf_local_storage_map_free(map, &task_cache, &bpf_task_storage_busy);
}

// With no charge callbacks set, mem_charge returns 0 for task maps and mem_uncharge does nothing.
const struct bpf_map_ops task_storage_map_ops = {
	.map_alloc_check = bpf_local_storage_map_alloc_check,
	.map_alloc = task_storage_map_alloc,
	.map_free = task_storage_map_free,
	.map_get_next_key = notsupp_get_next_key,
	.map_lookup_elem = bpf_pid_task_storage_lookup_elem,
	.map_update_elem = bpf_pid_task_storage_update_elem,
	.map_delete_elem = bpf_pid_task_storage_delete_elem,
	.map_check_btf = bpf_local_storage_map_check_btf,
	.map_owner_storage_ptr = task_storage_ptr,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = bpf_local_storage_map_mem_usage,
};

// ---- Cgroup storage ----

static struct bpf_local_storage_cache cgroup_cache = {.idx_lock = {}, .idx_usage_counts = {}};
int bpf_cgrp_storage_busy;

static void bpf_cgrp_storage_lock(void)
{
	// Raises the count even if it is already above zero, so it does not detect re-entry itself; it
	// makes bpf_cgrp_storage_trylock fail for whatever runs on top. Preemption goes off first, or
	// another task could be switched in and see the count as its own re-entry.
	preempt_disable();
	bpf_cgrp_storage_busy++;
}

static void bpf_cgrp_storage_unlock(void)
{
	bpf_cgrp_storage_busy--;
	preempt_enable();
}

// Fails when a cgroup storage operation already runs on this processor.
static bool bpf_cgrp_storage_trylock(void)
{
	preempt_disable();
	// From 0 the count becomes 1 and the caller owns it. From 1 it becomes 2, is put back to 1,
	// and the call fails, so a caller that gets false must not unlock.
	if (unlikely(++bpf_cgrp_storage_busy != 1)) {
		bpf_cgrp_storage_busy--;
		preempt_enable();
		return false;
	}
	return true;
}

static struct bpf_local_storage **cgroup_storage_ptr(void *owner)
{
	// The cgroup declares this field with another type, hence the cast; the core uses the address
	// to publish and clear the pointer.
	return (struct bpf_local_storage **)&((struct cgroup *)owner)->bpf_cgrp_storage;
}

static struct bpf_local_storage_data *cgroup_storage_lookup(struct cgroup *cgroup, struct bpf_map *map,
							    bool cacheit_lockit)
{
	struct bpf_local_storage *cgroup_storage = (struct bpf_local_storage *)READ_ONCE(cgroup->bpf_cgrp_storage);

	if (!cgroup_storage)
		return nullptr;
	return bpf_local_storage_lookup(cgroup_storage, container_of(map, struct bpf_local_storage_map, map),
					cacheit_lockit);
}

void bpf_cgrp_storage_free(struct cgroup *cgroup)
{
	rcu_read_lock();
	struct bpf_local_storage *local_storage = (struct bpf_local_storage *)READ_ONCE(cgroup->bpf_cgrp_storage);
	if (local_storage) {
		// Teardown cannot be refused, so it uses the unconditional lock and not the trylock.
		bpf_cgrp_storage_lock();
		bpf_local_storage_destroy(local_storage);
		bpf_cgrp_storage_unlock();
	}
	rcu_read_unlock();
}

static void *bpf_cgrp_storage_lookup_elem(struct bpf_map *map, void *key)
{
	// Takes a reference that keeps the cgroup alive through the operation, so each path after the
	// error check must put it.
	struct cgroup *cgroup = cgroup_get_from_fd(*(int *)key);

	if (IS_ERR(cgroup))
		return cgroup;
	bpf_cgrp_storage_lock();
	struct bpf_local_storage_data *sdata = cgroup_storage_lookup(cgroup, map, true);
	bpf_cgrp_storage_unlock();
	cgroup_put(cgroup);
	return sdata ? sdata->data : nullptr;
}

static long bpf_cgrp_storage_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct cgroup *cgroup = cgroup_get_from_fd(*(int *)key);

	if (IS_ERR(cgroup))
		return PTR_ERR(cgroup);
	bpf_cgrp_storage_lock();
	struct bpf_local_storage_data *sdata = bpf_local_storage_update(
		cgroup, container_of(map, struct bpf_local_storage_map, map), value, map_flags, GFP_ATOMIC);
	bpf_cgrp_storage_unlock();
	cgroup_put(cgroup);
	return IS_ERR(sdata) ? PTR_ERR(sdata) : 0;
}

static int cgroup_storage_delete(struct cgroup *cgroup, struct bpf_map *map)
{
	// Shared by the descriptor operation and the helper, which both raise the busy count first.
	// Unlinking passes reuse_now false because sleepable programs may still be reading the value.
	struct bpf_local_storage_data *sdata = cgroup_storage_lookup(cgroup, map, false);

	if (!sdata)
		return -ENOENT;
	bpf_selem_unlink(SELEM(sdata), false);
	return 0;
}

static long bpf_cgrp_storage_delete_elem(struct bpf_map *map, void *key)
{
	struct cgroup *cgroup = cgroup_get_from_fd(*(int *)key);

	if (IS_ERR(cgroup))
		return PTR_ERR(cgroup);
	bpf_cgrp_storage_lock();
	int err = cgroup_storage_delete(cgroup, map);
	bpf_cgrp_storage_unlock();
	cgroup_put(cgroup);
	return err;
}

static struct bpf_map *cgroup_storage_map_alloc(union bpf_attr *attr)
{
	return bpf_local_storage_map_alloc(attr, &cgroup_cache, true);
}

static void cgroup_storage_map_free(struct bpf_map *map)
{
	bpf_local_storage_map_free(map, &cgroup_cache, &bpf_cgrp_storage_busy);
}

BPF_HELPER(bpf_cgrp_storage_get)
{
	struct bpf_map *map = (struct bpf_map *)(unsigned long)r1;
	struct cgroup *cgroup = (struct cgroup *)(unsigned long)r2;
	void *value = (void *)(unsigned long)r3;
	u64 flags = r4;
	gfp_t gfp_flags = (gfp_t)r5;
	struct bpf_local_storage_data *sdata;

	// Unknown flag bits return null to the program, which cannot tell this from a value that was
	// not found.
	if (flags & ~BPF_LOCAL_STORAGE_GET_F_CREATE)
		return 0;
	if (!cgroup)
		return 0;
	bool nobusy = bpf_cgrp_storage_trylock();
	// Runs even when the trylock failed, but then without caching: the interrupted operation may
	// hold this storage's lock, and filling the cache would wait for it forever.
	sdata = cgroup_storage_lookup(cgroup, map, nobusy);
	if (sdata)
		goto unlock;
	// Re-entered from inside a storage operation: finding is safe, creating is not.
	if (nobusy && (flags & BPF_LOCAL_STORAGE_GET_F_CREATE) && !percpu_ref_is_dying(&cgroup->self.refcnt))
		sdata = bpf_local_storage_update(cgroup, container_of(map, struct bpf_local_storage_map, map), value,
						 BPF_NOEXIST, gfp_flags);
unlock:
	if (nobusy)
		bpf_cgrp_storage_unlock();
	// An error from the update is turned into null as well, so the program never sees an error
	// pointer.
	return IS_ERR_OR_NULL(sdata) ? 0 : (u64)(unsigned long)sdata->data;
}

BPF_HELPER(bpf_cgrp_storage_delete)
{
	struct bpf_map *map = (struct bpf_map *)(unsigned long)r1;
	struct cgroup *cgroup = (struct cgroup *)(unsigned long)r2;

	(void)r3, (void)r4, (void)r5;
	if (!cgroup)
		return (u64)-EINVAL;
	// Unlike the get helper, a re-entered delete cannot go on, because unlinking needs locks that
	// the interrupted operation may hold.
	if (!bpf_cgrp_storage_trylock())
		return (u64)-EBUSY;
	int ret = cgroup_storage_delete(cgroup, map);
	bpf_cgrp_storage_unlock();
	// Widened through s64 so that a negative error keeps its sign in the 64-bit result.
	return (u64)(s64)ret;
}

// Lookup, update and delete here take a cgroup descriptor as the key; programs that already hold a
// cgroup pointer use the two helpers above.
const struct bpf_map_ops cgrp_storage_map_ops = {
	.map_alloc_check = bpf_local_storage_map_alloc_check,
	.map_alloc = cgroup_storage_map_alloc,
	.map_free = cgroup_storage_map_free,
	.map_get_next_key = notsupp_get_next_key,
	.map_lookup_elem = bpf_cgrp_storage_lookup_elem,
	.map_update_elem = bpf_cgrp_storage_update_elem,
	.map_delete_elem = bpf_cgrp_storage_delete_elem,
	.map_check_btf = bpf_local_storage_map_check_btf,
	.map_owner_storage_ptr = cgroup_storage_ptr,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = bpf_local_storage_map_mem_usage,
};
