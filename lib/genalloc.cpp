/*
 * General-purpose memory pools. Units are marked in the chunk bitmaps with
 * compare-and-exchange, so allocation and freeing take no lock and may run
 * in any context; a race lost to another allocator undoes its partial
 * marking and searches again. Chunks are published under the pool's lock
 * with an RCU list insertion and never removed before the pool goes.
 */
#include <zelvo/genalloc.h>
#include <zelvo/bitmap.h>
#include <zelvo/list.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/device.h>
#include <zelvo/platform_device.h>
#include <zelvo/of.h>

// end_addr is the last byte of the chunk, not one past it, hence the added 1.
static inline size_t chunk_size(const struct gen_pool_region *chunk)
{
	return chunk->end_addr - chunk->start_addr + 1;
}

/* Sets mask_to_set in *addr unless one of its bits is already set. */
static int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);

	// A failed exchange reloads val, so the test is repeated against the current word.
	do {
		if (val & mask_to_set)
			return -EBUSY;
	} while (!__atomic_compare_exchange_n(addr, &val, val | mask_to_set, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return 0;
}

/* Clears mask_to_clear in *addr when all of its bits are set. */
static int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
	// Follows the same retry scheme as set_bits_ll with the test reversed: a bit that is already
	// clear is the error.
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);

	do {
		if ((val & mask_to_clear) != mask_to_clear)
			return -EBUSY;
	} while (!__atomic_compare_exchange_n(addr, &val, val & ~mask_to_clear, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return 0;
}

/* Marks nr bits from start word by word; the bits left unmarked (0 on success). */
static unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_set = 32 - (start % 32);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	// Start 30 and nr 40 mark 2 bits in word 0, then 32 in word 1, and leave 6 for the tail. Each
	// word is atomic but the run is not, so on failure the words before stay marked and the count
	// returned tells the caller how much to undo.
	while (nr >= bits_to_set) {
		if (set_bits_ll(p, mask_to_set))
			return nr;
		nr -= bits_to_set;
		bits_to_set = 32;
		mask_to_set = ~0UL;
		p++;
	}
	if (nr) {
		// When the run begins and ends in one word, both masks apply: start 4 and nr 3 give 0x70.
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		if (set_bits_ll(p, mask_to_set))
			return nr;
	}
	return 0;
}

/* Clears nr bits from start word by word; the bits left uncleared (0 on success). */
static unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_clear = 32 - (start % 32);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	// A clear bit inside the run stops the walk with earlier words already cleared. Both callers
	// treat a non-zero result as fatal.
	while (nr >= bits_to_clear) {
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
		nr -= bits_to_clear;
		bits_to_clear = 32;
		mask_to_clear = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
	}
	return 0;
}

// The new pool has no chunks, so allocations return 0 until gen_pool_add_owner supplies memory.
// Returns null when the pool itself cannot be allocated.
struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	struct gen_pool *pool = (struct gen_pool *)__kmalloc_node(sizeof(*pool), GFP_KERNEL, nid);

	if (pool) {
		spin_lock_init(&pool->lock);
		INIT_LIST_HEAD(&pool->chunks);
		pool->min_alloc_order = min_alloc_order;
		pool->algo = gen_pool_first_fit;
		pool->data = nullptr;
		pool->name = nullptr;
	}
	return pool;
}

int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size,
		       int nid, void *owner)
{
	unsigned long nbits = size >> pool->min_alloc_order;
	// The descriptor and its bitmap share one allocation, apart from the memory being managed:
	// 65536 bytes at order 8 give 256 units, or 8 bitmap words.
	unsigned long nbytes = sizeof(struct gen_pool_region) + BITS_TO_LONGS(nbits) * sizeof(long);
	struct gen_pool_region *chunk;
	unsigned long flags;

	// Zeroed memory makes each unit start out free. The allocation may sleep, so it is made before
	// the spinlock is taken.
	chunk = (struct gen_pool_region *)vzalloc_node(nbytes, nid);
	if (!chunk)
		return -ENOMEM;

	// The fields must be complete before list_add_rcu, because walkers take no lock and can use
	// the chunk as soon as it is linked.
	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = virt + size - 1;
	chunk->owner = owner;
	atomic_set(&chunk->avail, (int)size);

	spin_lock_irqsave(&pool->lock, flags);
	list_add_rcu(&chunk->next_chunk, &pool->chunks);
	spin_unlock_irqrestore(&pool->lock, flags);
	return 0;
}

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	struct gen_pool_region *chunk;

	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr)
			return chunk->phys_addr + (addr - chunk->start_addr);
	}
	// All ones, not 0, marks an address that lies in no chunk.
	return (phys_addr_t)-1;
}

// Takes no lock, so nobody may still be using the pool. Only the descriptors are freed; the memory
// the chunks describe is left to whoever supplied it.
void gen_pool_destroy(struct gen_pool *pool)
{
	struct gen_pool_region *chunk, *next;
	int order = pool->min_alloc_order;

	list_for_each_entry_safe(chunk, next, &pool->chunks, next_chunk) {
		unsigned long end_bit = chunk_size(chunk) >> order;

		list_del(&chunk->next_chunk);
		/* Every unit must have been freed. */
		BUG_ON(find_first_bit(chunk->bits, end_bit) < end_bit);
		vfree(chunk);
	}
	kfree_const(pool->name);
	kfree(pool);
}

// Walks the chunks in list order and takes the first one where algo finds a run. The algorithm is
// a parameter, so a single call can place its block differently from the pool's default. Returns
// 0, with *owner null, when size is 0 or nothing fits.
unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo,
					void *data, void **owner)
{
	struct gen_pool_region *chunk;
	unsigned long addr = 0;
	int order = pool->min_alloc_order;
	unsigned long nbits, start_bit, end_bit, remain;

	if (owner)
		*owner = nullptr;
	if (size == 0)
		return 0;

	// Rounds up to whole units: at order 8, 300 bytes need 2 units.
	nbits = (size + (1UL << order) - 1) >> order;
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		// A cheap filter only. The free bytes may be scattered, so the bitmap search still
		// decides.
		if (size > (size_t)atomic_read(&chunk->avail))
			continue;

		start_bit = 0;
		end_bit = chunk_size(chunk) >> order;
retry:
		// algo merely proposes a position and reserves nothing; a result at or above end_bit means
		// no fit. After a lost race the search resumes from the position just tried.
		start_bit = algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, data, pool,
				 chunk->start_addr);
		if (start_bit >= end_bit)
			continue;
		remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
		if (remain) {
			/* Another allocator won a word of the run: undo and search again. */
			remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
			BUG_ON(remain);
			goto retry;
		}

		addr = chunk->start_addr + ((unsigned long)start_bit << order);
		// Whole units are charged, so 300 bytes at order 8 cost 512. gen_pool_free_owner rounds
		// the same way, which keeps avail balanced.
		size = nbits << order;
		atomic_sub((int)size, &chunk->avail);
		if (owner)
			*owner = chunk->owner;
		break;
	}
	return addr;
}

// size must round to the same number of units as at allocation: a smaller one leaves units marked,
// a larger one clears a neighbour's or hits the BUG_ON. The chunk is found from the address alone.
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
	struct gen_pool_region *chunk;
	int order = pool->min_alloc_order;
	unsigned long start_bit, nbits, remain;

	if (owner)
		*owner = nullptr;

	nbits = (size + (1UL << order) - 1) >> order;
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			BUG_ON(addr + size - 1 > chunk->end_addr);
			start_bit = (addr - chunk->start_addr) >> order;
			remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
			// Units that are already clear, as after a double free, end up here.
			BUG_ON(remain);
			size = nbits << order;
			// Raised after the bits are clear, so the count does not announce units that a search
			// would still find taken.
			atomic_add((int)size, &chunk->avail);
			if (owner)
				*owner = chunk->owner;
			return;
		}
	}
	/* Freeing what the pool never handed out. */
	BUG();
}

// func runs without the pool's lock held, while chunks may still be added.
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_region *chunk,
					  void *data),
			     void *data)
{
	struct gen_pool_region *chunk;

	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		func(pool, chunk, data);
}

// The whole range must lie within one chunk; a range running from one chunk into an adjacent one
// gives false.
bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size)
{
	unsigned long end = start + size - 1;
	struct gen_pool_region *chunk;

	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (start >= chunk->start_addr && start <= chunk->end_addr) {
			if (end <= chunk->end_addr)
				return true;
			break;
		}
	}
	return false;
}

// The counters are read one after another, so the sum can be out of date while others allocate. It
// says nothing about the largest block available.
size_t gen_pool_avail(struct gen_pool *pool)
{
	struct gen_pool_region *chunk;
	size_t avail = 0;

	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		avail += (size_t)atomic_read(&chunk->avail);
	return avail;
}

size_t gen_pool_size(struct gen_pool *pool)
{
	struct gen_pool_region *chunk;
	size_t size = 0;

	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		size += chunk_size(chunk);
	return size;
}

// A null algo restores first fit. The pair is stored in two steps without a lock, so set it before
// others allocate. The data pointer is kept and handed to later calls, so it must stay valid.
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, struct gen_pool *pool,
				 unsigned long start_addr)
{
	return bitmap_find_next_zero_area_off(map, size, start, nr, 0, 0);
}

/* The block's address is aligned, not just its bit: the chunk start counts. */
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size,
				       unsigned long start, unsigned int nr, void *data,
				       struct gen_pool *pool, unsigned long start_addr)
{
	struct gen_pool_align_data *alignment = (struct gen_pool_align_data *)data;
	int order = pool->min_alloc_order;
	unsigned long align = (unsigned long)alignment->align;
	// With 32-byte units and align 256 the mask is 7. A chunk starting at 0x1040 has an offset of
	// 2 units, so bit 6 qualifies: 0x1040 + 6 * 32 is 0x1100. The masking below needs align to be
	// a power of two.
	unsigned long align_mask = ((align + (1UL << order) - 1) >> order) - 1;
	unsigned long align_off = (start_addr & (align - 1)) >> order;

	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

// Rounds nr up to a power of two and aligns the start bit to it: nr 5 gives 8, so the run starts
// at a multiple of 8. This alignment counts from the chunk's start, not from address 0.
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data,
					     struct gen_pool *pool, unsigned long start_addr)
{
	unsigned long pow2 = 1;

	while (pow2 < nr)
		pow2 <<= 1;
	return bitmap_find_next_zero_area_off(map, size, start, nr, pow2 - 1, 0);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, struct gen_pool *pool,
				   unsigned long start_addr)
{
	struct gen_pool_fixed_data *fixed = (struct gen_pool_fixed_data *)data;
	int order = pool->min_alloc_order;
	unsigned long offset_bit = fixed->offset >> order;
	unsigned long start_bit;

	// An offset inside a unit cannot be expressed as a bit, so it is reported as no fit.
	if (WARN_ON(fixed->offset & ((1UL << order) - 1)))
		return size;
	start_bit = bitmap_find_next_zero_area_off(map, size, start + offset_bit, nr, 0, 0);
	// A free run elsewhere is no use here; returning size sends the allocator on to the next
	// chunk.
	if (start_bit != offset_bit)
		start_bit = size;
	return start_bit;
}

/* The shortest free run that fits; ties keep the earlier one. */
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, struct gen_pool *pool,
				unsigned long start_addr)
{
	unsigned long start_bit = size;
	// One more than the longest possible run, so the first candidate is accepted even when the
	// whole map is free.
	unsigned long len = size + 1;
	unsigned long index = bitmap_find_next_zero_area_off(map, size, start, nr, 0, 0);

	while (index < size) {
		// The nr bits from index are known to be free, so the end of the run is sought after them.
		// With runs 0 to 9 and 20 to 23 free and nr 4, the lengths are 10 and then 4, and 20 is
		// returned.
		unsigned long next_bit = find_next_bit(map, size, index + nr);

		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			// No run can be shorter than nr, so an exact fit ends the search.
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area_off(map, size, next_bit + 1, nr, 0, 0);
	}
	return start_bit;
}

// Returns the virtual address and derives *dma from the chunk's physical base. On failure *dma is
// not written.
void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			      genpool_algo_t algo, void *data)
{
	unsigned long vaddr;

	if (!pool)
		return nullptr;
	vaddr = gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return (void *)vaddr;
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	// May live on the stack, because the algorithm reads it only during this call.
	struct gen_pool_align_data data = {align};

	return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			       genpool_algo_t algo, void *data)
{
	void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);

	// Clears the bytes asked for, not the rest of a rounded-up last unit.
	if (vaddr)
		memset(vaddr, 0, size);
	return vaddr;
}

void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct gen_pool_align_data data = {align};

	return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

/* ---- Pools owned by devices ----------------------------------------------------------- */

static void devm_gen_pool_release(struct device *dev, void *res)
{
	// The resource holds a pointer to the pool, not the pool itself, hence the double pointer.
	gen_pool_destroy(*(struct gen_pool **)res);
}

static int devm_gen_pool_match(struct device *dev, void *res, void *data)
{
	struct gen_pool *pool = *(struct gen_pool **)res;
	const char *name = (const char *)data;

	/* No name matches only a pool without one. */
	if (!name || !pool->name)
		return !name && !pool->name;
	return !strcmp(name, pool->name);
}

// The release function identifies pool resources among the device's others, and the match function
// then compares names. The device keeps ownership of the pool returned.
struct gen_pool *gen_pool_get(struct device *dev, const char *name)
{
	struct gen_pool **p = (struct gen_pool **)devres_find(dev, devm_gen_pool_release,
							      devm_gen_pool_match, (void *)name);

	return p ? *p : nullptr;
}

// Names must be unique per device, and a second unnamed pool is refused too, since gen_pool_get
// could not tell them apart. Failure returns an ERR_PTR value, not null.
struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid,
				      const char *name)
{
	struct gen_pool **ptr, *pool;
	const char *pool_name = nullptr;

	if (gen_pool_get(dev, name))
		return (struct gen_pool *)ERR_PTR(-EINVAL);

	if (name) {
		pool_name = kstrdup_const(name, GFP_KERNEL);
		if (!pool_name)
			return (struct gen_pool *)ERR_PTR(-ENOMEM);
	}

	ptr = (struct gen_pool **)__devres_alloc_node(devm_gen_pool_release, sizeof(*ptr),
						      GFP_KERNEL, NUMA_NO_NODE,
						      "devm_gen_pool_release");
	if (!ptr)
		goto free_pool_name;

	pool = gen_pool_create(min_alloc_order, nid);
	if (!pool)
		goto free_devres;

	*ptr = pool;
	// The pool now owns the name copy, and gen_pool_destroy will free it.
	pool->name = pool_name;
	// Registered last, once nothing can fail: from here on the device's release destroys the pool,
	// while earlier failures unwind through the labels below.
	devres_add(dev, ptr);
	return pool;

free_devres:
	devres_free(ptr);
free_pool_name:
	kfree_const(pool_name);
	return (struct gen_pool *)ERR_PTR(-ENOMEM);
}

// Null covers both a missing phandle and a pool its device has not created yet, so callers cannot
// tell these apart.
struct gen_pool *of_gen_pool_get(struct device_node *np, const char *propname, int index)
{
	struct platform_device *pdev;
	struct device_node *np_pool;
	struct gen_pool *pool = nullptr;
	const char *name = nullptr;

	np_pool = of_parse_phandle(np, propname, index);
	if (!np_pool)
		return nullptr;

	pdev = of_find_device_by_node(np_pool);
	if (!pdev) {
		/* A pool of a node without its own device belongs to the parent's device. */
		struct device_node *parent = of_get_parent(np_pool);

		pdev = of_find_device_by_node(parent);
		of_node_put(parent);
		// A non-zero result means there is no label, and the node's full name is used instead.
		if (of_property_read_string(np_pool, "label", &name))
			name = of_node_full_name(np_pool);
	}
	if (pdev)
		pool = gen_pool_get(&pdev->dev, name);
	// Dropped after the lookup, because name may point at a string belonging to this node.
	of_node_put(np_pool);
	return pool;
}
