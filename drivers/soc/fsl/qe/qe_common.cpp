/*
 * The QUICC Engine's multi-user RAM: a byte-granular pool of offsets from
 * the start of MURAM, which is what the engine's RISCs address it by.
 */
#include <soc/fsl/qe/qe.h>

#include <zelvo/errno.h>
#include <zelvo/genalloc.h>
#include <zelvo/io.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

// Pool addresses are offsets plus this bias, because the pool reports
// failure as 0 while offset 0 must stay allocatable. It is a multiple of
// every alignment a caller asks for, so alignment carries over.
#define GENPOOL_OFFSET 0x8000

struct muram_block {
	struct list_head head;
	s32 start;
	int size;
};

static struct gen_pool *muram_pool;
static DEFINE_SPINLOCK(cpm_muram_lock);
static void *muram_vbase;
static phys_addr_t muram_pbase;
static LIST_HEAD(muram_block_list);

static const struct of_device_id muram_match[] = {
	{.name = "", .type = "", .compatible = "fsl,cpm-muram-data", .data = nullptr},
	{},
};

int cpm_muram_init(void)
{
	struct device_node *np;
	struct resource r;
	const u32 zero[OF_MAX_ADDR_CELLS] = {};
	resource_size_t max = 0;
	int ret = 0;

	if (muram_pbase)
		return 0;

	np = of_find_matching_node(nullptr, muram_match);
	if (!np)
		np = of_find_node_by_name(nullptr, "data-only");
	if (!np) {
		pr_err("Cannot find CPM muram data node\n");
		return -ENODEV;
	}

	muram_pool = gen_pool_create(0, NUMA_NO_NODE);
	if (!muram_pool) {
		pr_err("Cannot allocate memory pool for CPM/QE muram\n");
		ret = -ENOMEM;
		goto out_muram;
	}

	muram_pbase = of_translate_address(np, zero);
	if (muram_pbase == (phys_addr_t)OF_BAD_ADDR || !muram_pbase) {
		pr_err("Cannot translate zero through CPM muram node\n");
		muram_pbase = 0;
		ret = -ENODEV;
		goto out_pool;
	}

	for (int i = 0; of_address_to_resource(np, i, &r) == 0; i++) {
		if (r.end > max)
			max = r.end;
		ret = gen_pool_add_owner(muram_pool, r.start - muram_pbase + GENPOOL_OFFSET, (phys_addr_t)-1,
					 resource_size(&r), NUMA_NO_NODE, nullptr);
		if (ret) {
			pr_err("QE: couldn't add muram to pool!\n");
			goto out_pool;
		}
	}

	muram_vbase = ioremap(muram_pbase, max - muram_pbase + 1);
	if (!muram_vbase) {
		pr_err("Cannot map QE muram\n");
		ret = -ENOMEM;
		goto out_pool;
	}
	goto out_muram;

out_pool:
	gen_pool_destroy(muram_pool);
	muram_pool = nullptr;
	muram_pbase = 0;
out_muram:
	of_node_put(np);
	return ret;
}

// With interrupts off: callers may be in interrupt context.
static s32 cpm_muram_alloc_common(unsigned long size, genpool_algo_t algo, void *data)
{
	struct muram_block *entry;
	unsigned long flags;
	s32 start = -ENOMEM;

	spin_lock_irqsave(&cpm_muram_lock, flags);
	// Without a pool (set-up failed or never ran) there is nothing to give.
	if (!muram_pool)
		goto out;
	entry = (struct muram_block *)kmalloc(sizeof(*entry), GFP_ATOMIC);
	if (!entry)
		goto out;
	start = (s32)gen_pool_alloc_algo_owner(muram_pool, size, algo, data, nullptr);
	if (!start) {
		kfree(entry);
		start = -ENOMEM;
		goto out;
	}
	start = start - GENPOOL_OFFSET;
	_memset_io(cpm_muram_addr(start), 0, size);
	entry->start = start;
	entry->size = (int)size;
	list_add(&entry->head, &muram_block_list);
out:
	spin_unlock_irqrestore(&cpm_muram_lock, flags);
	return start;
}

s32 cpm_muram_alloc(unsigned long size, unsigned long align)
{
	struct gen_pool_align_data muram_pool_data = {(int)align};

	return cpm_muram_alloc_common(size, gen_pool_first_fit_align, &muram_pool_data);
}

// The pool's fixed-place search takes an offset from the chunk it looks
// in; MURAM may have several chunks, so each chunk gets the place's
// distance from its own start, and a chunk that does not hold it refuses.
static unsigned long muram_fixed_algo(unsigned long *map, unsigned long size, unsigned long start,
				      unsigned int nr, void *data, struct gen_pool *pool,
				      unsigned long start_addr)
{
	unsigned long addr = *(unsigned long *)data;
	struct gen_pool_fixed_data fixed;

	if (addr < start_addr || (addr - start_addr) >> pool->min_alloc_order >= size)
		return size;
	fixed.offset = addr - start_addr;
	return gen_pool_fixed_alloc(map, size, start, nr, &fixed, pool, start_addr);
}

s32 cpm_muram_alloc_fixed(unsigned long offset, unsigned long size)
{
	unsigned long addr = offset + GENPOOL_OFFSET;

	return cpm_muram_alloc_common(size, muram_fixed_algo, &addr);
}

void cpm_muram_free(s32 offset)
{
	unsigned long flags;
	int size = 0;
	struct muram_block *tmp;

	if (offset < 0)
		return;

	spin_lock_irqsave(&cpm_muram_lock, flags);
	list_for_each_entry(tmp, &muram_block_list, head) {
		if (tmp->start == offset) {
			size = tmp->size;
			list_del(&tmp->head);
			kfree(tmp);
			break;
		}
	}
	// An offset without a record (a second free) returns nothing.
	if (size)
		gen_pool_free_owner(muram_pool, offset + GENPOOL_OFFSET, size, nullptr);
	spin_unlock_irqrestore(&cpm_muram_lock, flags);
}

void cpm_muram_free_addr(const void *addr)
{
	if (!addr)
		return;
	cpm_muram_free((s32)cpm_muram_offset(addr));
}

void *cpm_muram_addr(unsigned long offset) { return (u8 *)muram_vbase + offset; }

unsigned long cpm_muram_offset(const void *addr) { return (const u8 *)addr - (const u8 *)muram_vbase; }

dma_addr_t cpm_muram_dma(void *addr) { return muram_pbase + ((u8 *)addr - (u8 *)muram_vbase); }
