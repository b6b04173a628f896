/*
 * Chained scatter-gather tables from five mempools of entry arrays (8 to
 * 128 entries). I/O paths allocate them without sleeping; the reserve of
 * two arrays per size keeps them moving when memory is short.
 */
#include <zelvo/scatterlist.h>
#include <zelvo/mempool.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>

// Builds scatter lists that may begin in a chunk the caller supplies and go on in pooled arrays.
// sg_pool_init must have succeeded before a table needs such an array. The generic table code gets
// sg_pool_alloc and sg_pool_free as callbacks; both pick the pool from the entry count alone, so
// an array must be freed with a count of the same size class.
#define SG_MEMPOOL_NR 5
#define SG_MEMPOOL_SIZE 2

struct sg_pool {
	unsigned int size;
	const char *name;
	struct kmem_cache *slab;
	mempool_t *pool;
};

// Keep this order, doubling from 8: sg_pool_index computes the position. For 20 entries, 19 has 5
// bits, so index 2, the 32-entry pool.
static struct sg_pool sg_pools[SG_MEMPOOL_NR] = {
	{ 8, "sgpool-8", nullptr, nullptr },
	{ 16, "sgpool-16", nullptr, nullptr },
	{ 32, "sgpool-32", nullptr, nullptr },
	{ 64, "sgpool-64", nullptr, nullptr },
	{ 128, "sgpool-128", nullptr, nullptr },
};

static unsigned int sg_pool_index(unsigned int nents)
{
	BUG_ON(nents > SG_CHUNK_SIZE);
	// Also keeps a count of 1 from reaching __builtin_clz(0), which is undefined.
	if (nents <= 8)
		return 0;
	/* Bit length of nents - 1, less 3: 9-16 -> 1, ..., 65-128 -> 4. */
	return (32 - __builtin_clz(nents - 1)) - 3;
}

static void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
	mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

static struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask)
{
	return (struct scatterlist *)mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp_mask);
}

void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk)
{
	if (table->orig_nents <= nents_first_chunk)
		return;
	// Matches sg_alloc_table_chained, which drops a first chunk of one entry.
	if (nents_first_chunk == 1)
		nents_first_chunk = 0;
	__sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->orig_nents);
}

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned int nents_first_chunk)
{
	int ret;

	BUG_ON(!nents);

	// Short lists take nothing from the pools. It is table->sgl that gets initialised, so the
	// caller must already have pointed it at room for nents entries.
	if (first_chunk && nents_first_chunk && (unsigned int)nents <= nents_first_chunk) {
		table->nents = table->orig_nents = nents;
		sg_init_table(table->sgl, nents);
		return 0;
	}

	/* A first chunk of one entry would hold nothing but the link. */
	if (nents_first_chunk <= 1) {
		first_chunk = nullptr;
		nents_first_chunk = 0;
	}

	ret = __sg_alloc_table(table, nents, SG_CHUNK_SIZE, first_chunk, nents_first_chunk, GFP_ATOMIC,
			       sg_pool_alloc);
	if (unlikely(ret))
		sg_free_table_chained(table, nents_first_chunk);
	return ret;
}

static void sg_pool_teardown(void)
{
	for (struct sg_pool &sgp : sg_pools) {
		// The pool goes first because its reserved arrays return to the slab cache. The null tests
		// allow for an sg_pool_init that stopped halfway.
		if (sgp.pool)
			mempool_destroy(sgp.pool);
		if (sgp.slab)
			kmem_cache_destroy(sgp.slab);
		sgp.pool = nullptr;
		sgp.slab = nullptr;
	}
}

int __init sg_pool_init(void)
{
	for (struct sg_pool &sgp : sg_pools) {
		unsigned int size = sgp.size * sizeof(struct scatterlist);

		sgp.slab = kmem_cache_create(sgp.name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!sgp.slab) {
			pr_err("SG_POOL: can't init sg slab %s\n", sgp.name);
			goto fail;
		}
		sgp.pool = mempool_create(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab, sgp.slab);
		if (!sgp.pool) {
			pr_err("SG_POOL: can't init sg mempool %s\n", sgp.name);
			goto fail;
		}
	}
	return 0;

fail:
	sg_pool_teardown();
	return -ENOMEM;
}
subsys_initcall(sg_pool_init);
