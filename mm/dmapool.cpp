// DMA pools. Chunks of coherent memory are carved into blocks in address
// order, skipping to the next boundary where a block would cross it; free
// blocks of every chunk form one list threaded through the blocks
// themselves, so allocation and free are a pop and a push. Chunks are only
// given back when the pool is destroyed. Each device with pools has a
// "pools" attribute listing them.
#include <zelvo/dmapool.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/device.h>
#include <zelvo/sysfs.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/jump_label.h>

#include "internal.h"

struct dma_pool {
	/* Chunks, newest first. */
	struct list_head page_list;
	struct dma_pool_block *next_block;
	size_t nr_blocks;
	size_t nr_active;
	size_t nr_pages;
	struct device *dev;
	unsigned int size;
	unsigned int allocation;
	unsigned int boundary;
	char name[32];
	/* On the device's list of pools, newest first. */
	struct list_head pools;
};

struct dma_pool_chunk {
	struct list_head page_list;
	void *vaddr;
	dma_addr_t dma;
};

// What a free block holds in its first two words.
struct dma_pool_block {
	struct dma_pool_block *next_block;
	dma_addr_t dma;
};
static_assert(sizeof(struct dma_pool_block) == 8, "the smallest block holds its own free-list record");

// Register first, then list: the list mutex also guards the attribute's walk.
static DEFINE_MUTEX(dma_pools_list_mutex);
static DEFINE_MUTEX(dma_pools_register_mutex);

static ssize_t pools_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct dma_pool *pool;
	int size = sysfs_emit(buf, "poolinfo - 0.1\n");

	mutex_lock(&dma_pools_list_mutex);
	list_for_each_entry(pool, &dev->dma_pool_list, pools)
		size += sysfs_emit_at(buf, size, "%-16s %4zu %4zu %4u %2zu\n", pool->name, pool->nr_active,
				      pool->nr_blocks, pool->size, pool->nr_pages);
	mutex_unlock(&dma_pools_list_mutex);
	return size;
}

struct device_attribute dev_attr_pools = {.attr = {.name = "pools", .mode = 0444}, .show = pools_show};

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary)
{
	struct dma_pool *retval;
	size_t allocation;
	bool empty;

	if (!dev)
		return nullptr;
	if (align == 0)
		align = 1;
	else if (align & (align - 1))
		return nullptr;
	if (size == 0 || size > INT_MAX)
		return nullptr;
	// A free block keeps its free-list record in itself.
	size = ALIGN(max(size, sizeof(struct dma_pool_block)), align);
	allocation = max(size, (size_t)PAGE_SIZE);
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || (boundary & (boundary - 1)))
		return nullptr;
	boundary = min(boundary, allocation);

	retval = (struct dma_pool *)kzalloc(sizeof(*retval), GFP_KERNEL);
	if (!retval)
		return nullptr;
	strscpy(retval->name, name, sizeof(retval->name));
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_list);
	retval->size = (unsigned int)size;
	retval->boundary = (unsigned int)boundary;
	retval->allocation = (unsigned int)allocation;
	INIT_LIST_HEAD(&retval->pools);

	mutex_lock(&dma_pools_register_mutex);
	mutex_lock(&dma_pools_list_mutex);
	empty = list_empty(&dev->dma_pool_list);
	list_add(&retval->pools, &dev->dma_pool_list);
	mutex_unlock(&dma_pools_list_mutex);
	if (empty && device_create_file(dev, &dev_attr_pools)) {
		mutex_lock(&dma_pools_list_mutex);
		list_del(&retval->pools);
		mutex_unlock(&dma_pools_list_mutex);
		mutex_unlock(&dma_pools_register_mutex);
		kfree(retval);
		return nullptr;
	}
	mutex_unlock(&dma_pools_register_mutex);
	return retval;
}

// Cuts a fresh chunk into blocks, lowest address first, and puts them in
// front of the free list; interrupts are masked.
static void pool_initialise_chunk(struct dma_pool *pool, struct dma_pool_chunk *chunk)
{
	unsigned int next_boundary = pool->boundary, offset = 0;
	struct dma_pool_block *block, *first = nullptr, *last = nullptr;

	while (offset + pool->size <= pool->allocation) {
		if (offset + pool->size > next_boundary) {
			offset = next_boundary;
			next_boundary += pool->boundary;
			continue;
		}
		block = (struct dma_pool_block *)((char *)chunk->vaddr + offset);
		block->dma = chunk->dma + offset;
		block->next_block = nullptr;
		if (last)
			last->next_block = block;
		else
			first = block;
		last = block;
		offset += pool->size;
		pool->nr_blocks++;
	}
	last->next_block = pool->next_block;
	pool->next_block = first;
	list_add(&chunk->page_list, &pool->page_list);
	pool->nr_pages++;
}

static struct dma_pool_chunk *pool_alloc_chunk(struct dma_pool *pool, gfp_t mem_flags)
{
	struct dma_pool_chunk *chunk = (struct dma_pool_chunk *)kmalloc(sizeof(*chunk), mem_flags);
	if (!chunk)
		return nullptr;
	chunk->vaddr = dma_alloc_attrs(pool->dev, pool->allocation, &chunk->dma, mem_flags,
				       (mem_flags & __GFP_NOWARN) ? DMAA_NO_WARN : 0);
	if (!chunk->vaddr) {
		kfree(chunk);
		return nullptr;
	}
	return chunk;
}

static struct dma_pool_block *pool_block_pop(struct dma_pool *pool)
{
	struct dma_pool_block *block = pool->next_block;
	if (block) {
		pool->next_block = block->next_block;
		pool->nr_active++;
	}
	return block;
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	struct dma_pool_block *block;
	struct dma_pool_chunk *chunk;
	unsigned long flags;

	local_irq_save(flags);
	block = pool_block_pop(pool);
	local_irq_restore(flags);
	if (!block) {
		// The chunk is cleared only where a block is handed out.
		chunk = pool_alloc_chunk(pool, mem_flags & ~__GFP_ZERO);
		if (!chunk)
			return nullptr;
		local_irq_save(flags);
		pool_initialise_chunk(pool, chunk);
		block = pool_block_pop(pool);
		local_irq_restore(flags);
	}
	*handle = block->dma;
	if (static_key_enabled(&init_on_alloc) || (mem_flags & __GFP_ZERO))
		memset(block, 0, pool->size);
	return block;
}

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	struct dma_pool_block *block = (struct dma_pool_block *)vaddr;
	unsigned long flags;

	local_irq_save(flags);
	if (static_key_enabled(&init_on_free))
		memset(vaddr, 0, pool->size);
	block->dma = dma;
	block->next_block = pool->next_block;
	pool->next_block = block;
	pool->nr_active--;
	local_irq_restore(flags);
}

void dma_pool_destroy(struct dma_pool *pool)
{
	struct dma_pool_chunk *chunk, *tmp;
	bool empty, busy = false;

	if (!pool)
		return;

	mutex_lock(&dma_pools_register_mutex);
	mutex_lock(&dma_pools_list_mutex);
	list_del(&pool->pools);
	empty = list_empty(&pool->dev->dma_pool_list);
	mutex_unlock(&dma_pools_list_mutex);
	if (empty)
		device_remove_file(pool->dev, &dev_attr_pools);
	mutex_unlock(&dma_pools_register_mutex);

	if (pool->nr_active) {
		dev_err(pool->dev, "%s %s busy\n", __func__, pool->name);
		busy = true;
	}

	list_for_each_entry_safe(chunk, tmp, &pool->page_list, page_list) {
		// Blocks still in use must stay valid: their chunk is never given back.
		if (!busy)
			dma_free_attrs(pool->dev, pool->allocation, chunk->vaddr, chunk->dma, 0);
		list_del(&chunk->page_list);
		kfree(chunk);
	}
	kfree(pool);
}

static void dmam_pool_release(struct device *dev, void *res)
{
	(void)dev;
	dma_pool_destroy(*(struct dma_pool **)res);
}

static int dmam_pool_match(struct device *dev, void *res, void *match_data)
{
	(void)dev;
	return *(struct dma_pool **)res == match_data;
}

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t boundary)
{
	struct dma_pool **ptr, *pool;

	ptr = (struct dma_pool **)__devres_alloc_node(dmam_pool_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE,
						       "dmam_pool_release");
	if (!ptr)
		return nullptr;
	pool = *ptr = dma_pool_create(name, dev, size, align, boundary);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}

void dmam_pool_destroy(struct dma_pool *pool)
{
	struct device *dev = pool->dev;

	WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
