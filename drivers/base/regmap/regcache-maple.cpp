/*
 * The "maple" register cache: runs of consecutive register numbers in a
 * maple tree, each run an array of its values. Writes next to a run extend
 * it, and a write between two runs joins them. The map's lock serialises
 * every use; the tree's own lock is taken around changes as the tree's
 * rules want.
 */
#include "internal.h"

#include <zelvo/maple_tree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/minmax.h>

// The tree is allocated by regcache_maple_init and freed by regcache_maple_exit. map->cache is
// null outside that span, so a caller that may run there has to test the result, as the exit
// routine does.
static struct maple_tree *regcache_maple_tree(struct regmap *map)
{
	return (struct maple_tree *)map->cache;
}

// Maps the whole of [first, last] to one array, replacing whatever runs lay there. The tree takes
// just the pointer: a replaced array is not freed here, and on failure the new one still belongs
// to the caller.
static int regcache_maple_store(struct regmap *map, unsigned long first, unsigned long last, unsigned int *entry)
{
	struct maple_tree *mt = regcache_maple_tree(map);
	MA_STATE(mas, mt, first, last);
	int ret;

	mtree_lock(mt);
	ret = mas_store_gfp(&mas, entry, map->alloc_flags);
	mtree_unlock(mt);
	return ret;
}

static int regcache_maple_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	MA_STATE(mas, regcache_maple_tree(map), reg, reg);
	unsigned int *entry;

	// The RCU section is there for the tree walk. It would not keep a run's array alive, since
	// writes and drops release arrays with a plain kfree; that protection comes from the map's
	// lock.
	rcu_read_lock();
	entry = (unsigned int *)mas_walk(&mas);
	if (entry)
		*value = entry[reg - mas.index];
	rcu_read_unlock();
	return entry ? 0 : -ENOENT;
}

// A register already inside a run is updated in place. Otherwise a new array is built that also
// takes in the touching runs. With runs 0x10-0x11 and 0x13-0x15, writing 0x12 gives index 0x10,
// last 0x15 and six slots: two copied values, the new one in slot 2, then three copied from slot 3
// on.
static int regcache_maple_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	struct maple_tree *mt = regcache_maple_tree(map);
	MA_STATE(mas, mt, reg, reg);
	unsigned int *entry, *lower = nullptr, *upper = nullptr;
	unsigned long index = reg, last = reg;
	size_t lower_sz = 0, upper_sz = 0;
	int ret;

	rcu_read_lock();
	entry = (unsigned int *)mas_walk(&mas);
	if (entry) {
		entry[reg - mas.index] = val;
		rcu_read_unlock();
		return 0;
	}

	// The runs ending just below and starting just above join the register.
	if (reg > 0) {
		// The test for zero above keeps reg - 1 from wrapping to the largest register number; the
		// test against UINT_MAX does the same for reg + 1.
		MA_STATE(below, mt, reg - 1, reg - 1);

		lower = (unsigned int *)mas_walk(&below);
		if (lower) {
			index = below.index;
			lower_sz = (below.last - below.index + 1) * sizeof(unsigned int);
		}
	}
	if (reg < UINT_MAX) {
		MA_STATE(above, mt, reg + 1, reg + 1);

		upper = (unsigned int *)mas_walk(&above);
		if (upper) {
			last = above.last;
			upper_sz = (above.last - above.index + 1) * sizeof(unsigned int);
		}
	}
	rcu_read_unlock();

	entry = (unsigned int *)kmalloc_array(last - index + 1, sizeof(unsigned int), map->alloc_flags);
	if (!entry)
		return -ENOMEM;
	if (lower)
		memcpy(entry, lower, lower_sz);
	entry[reg - index] = val;
	if (upper)
		memcpy(&entry[reg - index + 1], upper, upper_sz);

	// The store comes before the neighbours are freed. If it fails, the old runs are still in the
	// tree and intact, so just the new array is released.
	ret = regcache_maple_store(map, index, last, entry);
	if (ret) {
		kfree(entry);
		return ret;
	}
	// The new run has replaced both neighbours in the tree, so nothing refers to their arrays any
	// more. A neighbour that did not exist is null, which kfree ignores.
	kfree(lower);
	kfree(upper);
	return 0;
}

// Cuts [min, max] out of each run it touches. Dropping 3-5 from a run 0-9 copies slots 0-2 as the
// lower part and the four slots from 6 on as the upper part, frees the old array and stores the
// two copies under 0-2 and 6-9.
static int regcache_maple_drop(struct regmap *map, unsigned int min, unsigned int max)
{
	struct maple_tree *mt = regcache_maple_tree(map);
	MA_STATE(mas, mt, min, max);
	unsigned int *lower, *upper;
	void *e;
	int ret = 0;

	mtree_lock(mt);
	mas_for_each(&mas, e, max) {
		unsigned int *entry = (unsigned int *)e;
		unsigned long lower_index = 0, lower_last = 0, upper_index = 0, upper_last = 0;
		// Kept aside because the stores below move mas to other ranges, and the walk has to resume
		// after the original run.
		unsigned long entry_last = mas.last;

		// The parts outside [min, max] stay cached as runs of their own.
		lower = upper = nullptr;
		if (mas.index < min) {
			lower_index = mas.index;
			lower_last = min - 1;
			// Both copies are made before the old run is touched, so running out of memory here
			// leaves that run cached as it was. Runs handled earlier in the walk stay dropped.
			lower = (unsigned int *)kmemdup(entry, (min - mas.index) * sizeof(*entry), map->alloc_flags);
			if (!lower) {
				ret = -ENOMEM;
				break;
			}
		}
		if (mas.last > max) {
			upper_index = max + 1;
			upper_last = mas.last;
			upper = (unsigned int *)kmemdup(&entry[max - mas.index + 1], (mas.last - max) * sizeof(*entry),
							map->alloc_flags);
			if (!upper) {
				kfree(lower);
				ret = -ENOMEM;
				break;
			}
		}

		kfree(entry);
		mas_erase(&mas);

		if (lower) {
			mas_set_range(&mas, lower_index, lower_last);
			ret = mas_store_gfp(&mas, lower, map->alloc_flags);
			if (ret) {
				kfree(lower);
				kfree(upper);
				break;
			}
		}
		if (upper) {
			mas_set_range(&mas, upper_index, upper_last);
			ret = mas_store_gfp(&mas, upper, map->alloc_flags);
			if (ret) {
				kfree(upper);
				break;
			}
		}
		// The tree changed under the walk: go on from past this run.
		if (entry_last >= max)
			break;
		mas_set(&mas, entry_last + 1);
	}
	mtree_unlock(mt);
	return ret;
}

// Writes registers [min, max) of the run entry (whose first register is first).
static int regcache_maple_sync_block(struct regmap *map, const unsigned int *entry, unsigned long first,
				     unsigned int min, unsigned int max)
{
	size_t val_bytes = map->format.val_bytes;
	int ret = 0;

	// A run of two or more goes out as one raw transfer when the map can do that; a single
	// register takes the plain write below. For registers 4 to 6 min is 4 and max is 7, so buf
	// holds three values in wire format at positions 0 to 2.
	if (max - min > 1 && regmap_can_raw_write(map)) {
		void *buf = kmalloc_array(max - min, val_bytes, map->alloc_flags);

		if (!buf)
			return -ENOMEM;
		for (unsigned int r = min; r < max; r++)
			regcache_set_val(map, buf, r - min, entry[r - first]);
		ret = __regmap_raw_write(map, min, buf, (max - min) * val_bytes, false);
		kfree(buf);
		return ret;
	}
	for (unsigned int r = min; r < max && ret == 0; r++)
		ret = __regmap_write(map, r, entry[r - first]);
	return ret;
}

static int regcache_maple_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	MA_STATE(mas, regcache_maple_tree(map), min, max);
	void *e;
	int ret = 0;

	// With the bypass on, the values being written back are not stored into the cache again, which
	// would change the tree during the walk.
	map->cache_bypass = true;
	rcu_read_lock();
	mas_for_each(&mas, e, max) {
		const unsigned int *entry = (const unsigned int *)e;
		unsigned long first = mas.index;
		// The run is clipped to the requested range at both ends, while first stays the run's own
		// start because the array is indexed from there.
		unsigned int end = mas.last < max ? mas.last : max;
		unsigned int r = mas.index > min ? mas.index : min;
		bool pending = false;
		unsigned int start = 0;

		// Runs of registers that need writing back, each written at once.
		for (;; r++) {
			// The last register is handled inside the loop so that a pending run reaching the end
			// is still written. If 4, 5 and 7 need writing and end is 7, register 6 flushes [4, 6)
			// and register 7 flushes [7, 8).
			bool last = r == end;
			bool needs = regcache_reg_needs_sync(map, r, entry[r - first]);

			if (needs && !pending) {
				start = r;
				pending = true;
			}
			if (pending && (!needs || last)) {
				unsigned int stop = needs ? r + 1 : r;

				// The write and its buffer allocation may sleep, which an RCU read section
				// forbids. Pausing the walk first makes it look up its place in the tree again
				// when it goes on.
				mas_pause(&mas);
				rcu_read_unlock();
				ret = regcache_maple_sync_block(map, entry, first, start, stop);
				rcu_read_lock();
				pending = false;
				if (ret)
					goto out;
			}
			if (last)
				break;
		}
	}
out:
	rcu_read_unlock();
	map->cache_bypass = false;
	return ret;
}

static int regcache_maple_exit(struct regmap *map)
{
	struct maple_tree *mt = regcache_maple_tree(map);
	MA_STATE(mas, mt, 0, UINT_MAX);
	void *entry;

	// Without a tree there is nothing to free. This happens when the core left the map uncached
	// and never ran init.
	if (!mt)
		return 0;
	mtree_lock(mt);
	// The tree holds bare pointers, so the arrays have to go before the tree that leads to them is
	// destroyed.
	mas_for_each(&mas, entry, UINT_MAX)
		kfree(entry);
	__mt_destroy(mt);
	mtree_unlock(mt);
	kfree(mt);
	map->cache = nullptr;
	return 0;
}

// Stores defaults first..last (consecutive registers) as one run.
static int regcache_maple_insert_block(struct regmap *map, unsigned int first, unsigned int last)
{
	// first and last are positions in reg_defaults, not register numbers. Positions 2 to 4 holding
	// registers 8, 9 and 10 give a three-slot array stored under 8-10.
	unsigned int *entry = (unsigned int *)kmalloc_array(last - first + 1, sizeof(unsigned int), map->alloc_flags);
	int ret;

	if (!entry)
		return -ENOMEM;
	for (unsigned int i = 0; i < last - first + 1; i++)
		entry[i] = map->reg_defaults[first + i].def;
	ret = regcache_maple_store(map, map->reg_defaults[first].reg, map->reg_defaults[last].reg, entry);
	if (ret)
		kfree(entry);
	return ret;
}

static int regcache_maple_init(struct regmap *map)
{
	struct maple_tree *mt = (struct maple_tree *)kmalloc(sizeof(*mt), GFP_KERNEL);
	unsigned int range_start = 0;
	int ret = 0;

	if (!mt)
		return -ENOMEM;
	// Set before any insertion, because the block insert and the clean-up on failure both reach
	// the tree through map->cache.
	map->cache = mt;
	mt_init(mt);
	// An empty tree is a valid cache. Going on would make num_reg_defaults - 1 wrap round.
	if (!map->num_reg_defaults)
		return 0;

	// Each break in the numbering closes the run before it. Registers 0, 1, 2, 8, 9 store
	// positions 0-2 when i is 3, and the insert after the loop stores 3-4. Numbers must follow by
	// exactly one, so with a stride of 2 each default becomes its own run.
	for (unsigned int i = 1; i < map->num_reg_defaults && ret == 0; i++) {
		if (map->reg_defaults[i].reg != map->reg_defaults[i - 1].reg + 1) {
			ret = regcache_maple_insert_block(map, range_start, i - 1);
			range_start = i;
		}
	}
	if (ret == 0)
		ret = regcache_maple_insert_block(map, range_start, map->num_reg_defaults - 1);
	if (ret)
		regcache_maple_exit(map);
	return ret;
}

const struct regcache_ops regcache_maple_ops = {
	.name = "maple",
	.type = REGCACHE_MAPLE,
	.init = regcache_maple_init,
	.exit = regcache_maple_exit,
	.debugfs_init = nullptr,
	.read = regcache_maple_read,
	.write = regcache_maple_write,
	.sync = regcache_maple_sync,
	.drop = regcache_maple_drop,
};
