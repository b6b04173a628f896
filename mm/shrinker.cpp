// Shrinkers: the registry, the rule that turns reclaim pressure into a scan
// count with work deferred from one call to the next, the slab shrink pass
// every reclaimer runs, the drop-all pass behind drop_caches, and the
// cgroup shrinker maps of per-cgroup shrinkers.
//
// Passes hold shrinkers_lock for reading through a try-lock and give it up
// as soon as a writer queues, so registration is never stalled behind long
// passes; registration, removal, ids and map growth take it for writing.
#include <zelvo/shrinker.h>
#include <zelvo/memcontrol.h>
#include <zelvo/rwsem.h>
#include <zelvo/idr.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/vmstat.h>
#include <zelvo/bitops.h>
#include <zelvo/find.h>
#include <zelvo/minmax.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/module.h>

// Registered shrinkers sit on one list, and per-cgroup ones also get an id that indexes a bit and
// a deferred count in a cgroup's map for a node. cgroup_shrinker_mark sets the bit, and
// shrink_slab_pass sends non-root cgroups to a walk over set bits and otherwise walks the whole
// list. Both walks end in shrinker_run, which asks for an object count, scans in batches and
// leaves the unscanned part for a later run. A shrinker is prepared first and added second, and
// its id is handed out only once the id limit covers it.
static LIST_HEAD(shrinkers);
static DECLARE_RWSEM(shrinkers_lock);
static DEFINE_IDR(shrinker_ids);
// A multiple of 32 above every allocated id: the size of every cgroup map.
static int shrinker_id_limit;

// ---- Cgroup shrinker maps ---------------------------------------------------

static struct cgroup_shrinker_map *shrinker_map_new(int bits)
{
	size_t nr = (size_t)round_up(bits, 32);
	size_t size = sizeof(struct cgroup_shrinker_map) + nr * sizeof(atomic_long_t) +
		      BITS_TO_LONGS(nr) * sizeof(unsigned long);
	auto *m = (struct cgroup_shrinker_map *)kvzalloc(size, GFP_KERNEL);

	if (!m)
		return nullptr;
	m->nr_deferred = (atomic_long_t *)(m + 1);
	m->map = (unsigned long *)(m->nr_deferred + nr);
	m->map_bits = bits;
	return m;
}

// The caller must hold shrinkers_lock or be in an RCU read section, since growth replaces the map
// and frees the old one after a grace period.
static struct cgroup_shrinker_map *shrinker_map_locked(struct mem_cgroup *memcg, int nid)
{
	struct cgroup_shrinker_map **slot = memcg_shrinker_map_slot(memcg, nid);
	return slot ? *slot : nullptr;
}

static void shrinker_maps_free_locked(struct mem_cgroup *memcg)
{
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		struct cgroup_shrinker_map **slot = memcg_shrinker_map_slot(memcg, nid);
		if (slot) {
			kvfree(*slot);
			*slot = nullptr;
		}
	}
}

// Holding the lock for writing keeps shrinker_id_limit from moving between sizing a map and
// publishing it, so a later growth sees this cgroup's maps at the old size. If one node fails, the
// maps already installed are freed again.
int cgroup_shrinker_map_alloc(struct mem_cgroup *memcg)
{
	int ret = 0;

	if (mem_cgroup_disabled())
		return 0;
	down_write(&shrinkers_lock);
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		struct cgroup_shrinker_map *m = shrinker_map_new(shrinker_id_limit);
		if (!m) {
			shrinker_maps_free_locked(memcg);
			ret = -ENOMEM;
			break;
		}
		rcu_assign_pointer(*memcg_shrinker_map_slot(memcg, nid), m);
	}
	up_write(&shrinkers_lock);
	return ret;
}

void cgroup_shrinker_map_free(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return;
	shrinker_maps_free_locked(memcg);
}

// Every online cgroup's maps grow to new_limit: the bits of the old part all
// set (any shrinker may have objects there), the deferred counts kept.
static int shrinker_maps_grow(int new_limit)
{
	int old_limit = shrinker_id_limit;
	struct mem_cgroup *memcg;

	if (!root_mem_cgroup)
		goto done;
	memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
	do {
		for (int nid = 0; nid < MAX_NUMNODES; nid++) {
			struct cgroup_shrinker_map *old = shrinker_map_locked(memcg, nid);
			// An earlier growth that ran out of memory may have enlarged some maps without raising
			// the limit, so a retry passes over those.
			if (!old || old->map_bits >= new_limit)
				continue;
			struct cgroup_shrinker_map *m = shrinker_map_new(new_limit);
			if (!m) {
				mem_cgroup_iter_break(nullptr, memcg);
				return -ENOMEM;
			}
			for (int i = 0; i < old_limit / BITS_PER_LONG; i++)
				m->map[i] = ~0UL;
			// The writer lock keeps shrinker runs out during the copy, so no deferred count
			// changes between being read and being stored.
			for (int i = 0; i < old->map_bits; i++)
				atomic_long_set(&m->nr_deferred[i], atomic_long_read(&old->nr_deferred[i]));
			rcu_assign_pointer(*memcg_shrinker_map_slot(memcg, nid), m);
			// cgroup_shrinker_mark reads maps under RCU without shrinkers_lock and may still be
			// using the old one, so it can't be freed at once.
			kvfree_rcu(old, rcu);
		}
	} while ((memcg = mem_cgroup_iter(nullptr, memcg, nullptr)) != nullptr);
done:
	shrinker_id_limit = new_limit;
	return 0;
}

static int shrinker_id_alloc(struct shrinker *shrinker)
{
	down_write(&shrinkers_lock);
	int id = idr_alloc(&shrinker_ids, shrinker, 0, 0, GFP_KERNEL);
	if (id < 0)
		goto fail;
	// The new limit is the next multiple of 32 above the id: id 0 gives 32, and id 32 gives (32 |
	// 31) + 1 = 64. If the maps can't grow, the id is given back, because no id may lie beyond the
	// limit.
	if (id >= shrinker_id_limit && shrinker_maps_grow((id | 31) + 1)) {
		idr_remove(&shrinker_ids, (unsigned long)id);
		goto fail;
	}
	shrinker->id = id;
	up_write(&shrinkers_lock);
	return 0;
fail:
	up_write(&shrinkers_lock);
	return -ENOMEM;
}

// Called with shrinkers_lock held for writing.
static void shrinker_id_free(struct shrinker *shrinker)
{
	if (WARN_ON_ONCE(shrinker->id < 0))
		return;
	idr_remove(&shrinker_ids, (unsigned long)shrinker->id);
	shrinker->id = -1;
}

void cgroup_shrinker_mark(struct mem_cgroup *memcg, int nid, int shrinker_id)
{
	// A negative id belongs to a shrinker without per-cgroup state. The root needs no bit, as its
	// pass walks the shrinker list instead of the map.
	if (shrinker_id < 0 || !memcg || mem_cgroup_is_root(memcg))
		return;
	rcu_read_lock();
	struct cgroup_shrinker_map *m = shrinker_map_locked(memcg, nid);
	if (m && !WARN_ON_ONCE(shrinker_id >= m->map_bits))
		set_bit((unsigned long)shrinker_id, m->map);
	rcu_read_unlock();
}

// Adds the cgroup's deferred counts to its parent, or to the root if it has none, so that work put
// off here is still done. The read lock keeps the maps from being replaced, while other readers
// may be changing the same counters, hence the atomic add.
void cgroup_shrinker_reparent(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return;
	struct mem_cgroup *parent = parent_mem_cgroup(memcg);
	if (!parent)
		parent = root_mem_cgroup;
	down_read(&shrinkers_lock);
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		struct cgroup_shrinker_map *child = shrinker_map_locked(memcg, nid);
		struct cgroup_shrinker_map *to = shrinker_map_locked(parent, nid);
		if (!child || !to)
			continue;
		for (int i = 0; i < child->map_bits; i++)
			atomic_long_add(atomic_long_read(&child->nr_deferred[i]), &to->nr_deferred[i]);
	}
	up_read(&shrinkers_lock);
}

// ---- Registration -----------------------------------------------------------

int shrinker_prepare(struct shrinker *shrinker, const char *fmt, ...)
{
	(void)fmt;
	// A per-cgroup shrinker keeps its deferred counts in the cgroup maps and gets no array of its
	// own. With cgroups disabled the flag is cleared, so that the later free and run paths treat
	// it as an ordinary shrinker.
	if (shrinker->flags & SHRINKER_PER_CGROUP) {
		if (!mem_cgroup_disabled())
			return shrinker_id_alloc(shrinker);
		shrinker->flags &= ~SHRINKER_PER_CGROUP;
	}
	shrinker->id = -1;
	shrinker->nr_deferred = (atomic_long_t *)kcalloc(MAX_NUMNODES, sizeof(atomic_long_t), GFP_KERNEL);
	return shrinker->nr_deferred ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(shrinker_prepare);

// Until this sets SHRINKER_ON_LIST, a prepared per-cgroup shrinker can already be found by id, but
// the cgroup pass skips it.
void shrinker_add_prepared(struct shrinker *shrinker)
{
	down_write(&shrinkers_lock);
	list_add_tail(&shrinker->list, &shrinkers);
	shrinker->flags |= SHRINKER_ON_LIST;
	up_write(&shrinkers_lock);
}
EXPORT_SYMBOL(shrinker_add_prepared);

// Undoes shrinker_prepare for a shrinker that was not added; one already on the list must go
// through unregister_shrinker.
void shrinker_free_prepared(struct shrinker *shrinker)
{
	if (shrinker->flags & SHRINKER_PER_CGROUP) {
		down_write(&shrinkers_lock);
		shrinker_id_free(shrinker);
		up_write(&shrinkers_lock);
		return;
	}
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = nullptr;
}
EXPORT_SYMBOL(shrinker_free_prepared);

int register_shrinker(struct shrinker *shrinker, const char *fmt, ...)
{
	(void)fmt;
	int err = shrinker_prepare(shrinker, "%s", "");
	if (err)
		return err;
	shrinker_add_prepared(shrinker);
	return 0;
}
EXPORT_SYMBOL(register_shrinker);

void unregister_shrinker(struct shrinker *shrinker)
{
	// Makes a repeated call, or one for a shrinker that was prepared but not added, do nothing.
	if (!(shrinker->flags & SHRINKER_ON_LIST))
		return;
	down_write(&shrinkers_lock);
	list_del(&shrinker->list);
	shrinker->flags &= ~SHRINKER_ON_LIST;
	if (shrinker->flags & SHRINKER_PER_CGROUP)
		shrinker_id_free(shrinker);
	// Passes run callbacks under the read lock, so once the write lock has been held no pass is
	// still inside this shrinker or can find it again, and its counters can be freed.
	up_write(&shrinkers_lock);
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = nullptr;
}
EXPORT_SYMBOL(unregister_shrinker);

// Getting the write lock means waiting for the passes that hold it for reading, so passes already
// running have finished on return.
void synchronize_shrinkers(void)
{
	down_write(&shrinkers_lock);
	up_write(&shrinkers_lock);
}
EXPORT_SYMBOL(synchronize_shrinkers);

// ---- Running shrinkers ------------------------------------------------------

// The deferred-work count a run of the shrinker takes and leaves.
static atomic_long_t *shrinker_deferred_slot(struct shrinker *shrinker, struct shrink_control *sc)
{
	int nid = (shrinker->flags & SHRINKER_PER_NODE) ? sc->node_id : 0;

	if (sc->cgroup && (shrinker->flags & SHRINKER_PER_CGROUP)) {
		struct cgroup_shrinker_map *m = shrinker_map_locked(sc->cgroup, nid);
		return m && shrinker->id < m->map_bits ? &m->nr_deferred[shrinker->id] : nullptr;
	}
	return shrinker->nr_deferred ? &shrinker->nr_deferred[nid] : nullptr;
}

// Returns the number freed, 0, or SHRINK_RESULT_EMPTY, which callers must turn into 0 before
// summing. For example, with freeable 400, priority 2, seeks 2, batch 128 and 1000 deferred, delta
// is 100 * 4 / 2 = 200 and total is min(800, 250 + 200) = 450. Three batches scan 384; the last 66
// is below both batch and freeable, so it waits. 1000 + 200 - 384 = 816 is then capped to 800 and
// stored.
static long shrinker_run(struct shrink_control *sc, struct shrinker *shrinker, int priority)
{
	long batch = shrinker->batch ? shrinker->batch : SHRINK_BATCH;
	long freeable = shrinker->count_objects(shrinker, sc);
	long freed = 0;

	if (freeable == 0 || freeable == SHRINK_RESULT_EMPTY)
		return freeable;
	if (freeable < 0)
		return 0;

	atomic_long_t *slot = shrinker_deferred_slot(shrinker, sc);
	// Taking the count and leaving zero keeps concurrent runs from doing the same deferred work
	// twice.
	long long nr = slot ? atomic_long_xchg(slot, 0) : 0;
	long long delta;
	if (shrinker->seeks)
		delta = (long long)(((unsigned long long)(freeable >> priority) * 4) / (unsigned int)shrinker->seeks);
	else
		delta = freeable / 2;

	long long cap = 2LL * freeable;
	long long total = min(cap, (nr >> priority) + delta);
	long long scanned_total = 0;
	// The second test lets a cache smaller than one batch be scanned once the pressure covers all
	// of it.
	while (total >= batch || total >= freeable) {
		unsigned long n = (unsigned long)min<long long>(batch, total);
		sc->to_scan = n;
		// Preset to the full batch, so a callback that leaves scanned alone is charged for
		// everything it was asked to scan.
		sc->scanned = n;
		long ret = shrinker->scan_objects(shrinker, sc);
		if (ret == SHRINK_RESULT_STOP)
			break;
		if (ret > 0)
			freed += ret;
		count_vm_events(SLABS_SCANNED, sc->scanned);
		total -= (long long)sc->scanned;
		scanned_total += (long long)sc->scanned;
		cond_resched();
		// A callback that scanned nothing would be asked the same forever.
		if (!sc->scanned)
			break;
	}

	// Uses the whole of nr, not the part shifted by priority, so deferred work this run did not
	// attempt is kept. It is added rather than stored, because another run may have left its own
	// remainder meanwhile.
	long long next = clamp(nr + delta - scanned_total, 0LL, cap);
	if (slot && next)
		atomic_long_add((long)next, slot);
	return freed;
}

// A cgroup's pass: only the shrinkers whose bit says they may hold objects there.
static unsigned long shrink_slab_cgroup(gfp_t gfp, int nid, struct mem_cgroup *memcg, int priority)
{
	unsigned long freed = 0;

	if (!mem_cgroup_online(memcg))
		return 0;
	if (!down_read_trylock(&shrinkers_lock))
		return 0;
	struct cgroup_shrinker_map *m = shrinker_map_locked(memcg, nid);
	if (!m)
		goto unlock;
	for (unsigned long i = find_next_bit(m->map, (unsigned long)m->map_bits, 0); i < (unsigned long)m->map_bits;
	     i = find_next_bit(m->map, (unsigned long)m->map_bits, i + 1)) {
		auto *shrinker = (struct shrinker *)idr_find(&shrinker_ids, i);
		if (!shrinker) {
			clear_bit(i, m->map);
			continue;
		}
		// The id exists from shrinker_prepare on, but the shrinker may run only after it is added;
		// its bit stays set for then.
		if (!(shrinker->flags & SHRINKER_ON_LIST))
			continue;
		if (!memcg_kmem_online() && !(shrinker->flags & SHRINKER_NOT_SLAB))
			continue;
		struct shrink_control sc = {.gfp_mask = gfp, .node_id = nid, .to_scan = 0, .scanned = 0, .cgroup = memcg};
		long ret = shrinker_run(&sc, shrinker, priority);
		if (ret == SHRINK_RESULT_EMPTY) {
			// An object may have been added between the count and the clear.
			clear_bit(i, m->map);
			// The second run catches such an object. Any result other than empty sets the bit
			// again, so that later passes still visit this shrinker.
			ret = shrinker_run(&sc, shrinker, priority);
			if (ret == SHRINK_RESULT_EMPTY)
				ret = 0;
			else
				cgroup_shrinker_mark(memcg, nid, (int)i);
		}
		freed += (unsigned long)ret;
		if (rwsem_is_contended(&shrinkers_lock)) {
			// Reports at least 1, so a pass cut short for a waiting writer does not look like one
			// that found nothing to free.
			freed = freed ? freed : 1;
			break;
		}
	}
unlock:
	up_read(&shrinkers_lock);
	return freed;
}

unsigned long shrink_slab_pass(gfp_t gfp, int nid, struct mem_cgroup *memcg, int priority)
{
	unsigned long freed = 0;
	struct shrinker *shrinker;

	// The root cgroup, or a system with cgroups disabled, takes the list walk below, which runs
	// per-cgroup shrinkers too, without consulting any bits.
	if (!mem_cgroup_disabled() && !mem_cgroup_is_root(memcg))
		return shrink_slab_cgroup(gfp, nid, memcg, priority);
	if (!down_read_trylock(&shrinkers_lock))
		goto out;
	list_for_each_entry(shrinker, &shrinkers, list) {
		struct shrink_control sc = {.gfp_mask = gfp, .node_id = nid, .to_scan = 0, .scanned = 0, .cgroup = memcg};
		long ret = shrinker_run(&sc, shrinker, priority);
		if (ret == SHRINK_RESULT_EMPTY)
			ret = 0;
		freed += (unsigned long)ret;
		if (rwsem_is_contended(&shrinkers_lock)) {
			freed = freed ? freed : 1;
			break;
		}
	}
	up_read(&shrinkers_lock);
out:
	cond_resched();
	return freed;
}

void drop_slab_caches(void)
{
	unsigned long freed;
	unsigned int shift = 0;

	do {
		if (fatal_signal_pending(current))
			return;
		freed = 0;
		struct mem_cgroup *memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
		do {
			freed += shrink_slab_pass(GFP_KERNEL, 0, memcg, 0);
		} while ((memcg = mem_cgroup_iter(nullptr, memcg, nullptr)) != nullptr);
		// The bar doubles with each round: the first repeats if at least 2 objects were freed, the
		// second needs 4, the third 8, so slowly refilling caches can't keep the loop going. The
		// test on shift avoids shifting by the full word width, which is undefined, and ends the
		// loop instead.
		freed = shift < BITS_PER_LONG ? freed >> shift : 0;
		shift++;
	} while (freed > 1);
}
