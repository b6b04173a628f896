// Bios and bio sets. A set hands out bios from a mempool over a slab that
// every set of the same object size shares, with vector arrays from the
// "biovec-*" slabs (or a reserve of maximal arrays), and recycles bios
// marked for it through per-CPU caches. A task inside the submission loop
// that would sleep for a bio first hands the set's waiting bios to the
// set's rescuer, so that they can complete and free memory. Completion
// walks up chains of parents in a loop. Then: adding pages and user
// memory, and the data operations on a bio's pages.
#include <zelvo/bio.h>
#include <zelvo/pgtable.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/bug.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/errno.h>
#include <zelvo/gup.h>
#include <zelvo/init.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/xarray.h>

// A freed bio stays in its per-CPU cache while the cache holds at most this
// many; the interrupt list moves over once it holds IRQ_MOVE or more.
#define BIO_CACHE_MAX 256
#define BIO_CACHE_IRQ_MOVE 16

struct bio_set fs_bio_set;

// Vector arrays by size; the last row also backs every set's reserve.
static struct biovec_slab {
	unsigned short nr_vecs;
	const char *name;
	struct kmem_cache *slab;
} bvec_slabs[] = {
	{ 16, "biovec-16", nullptr },
	{ 64, "biovec-64", nullptr },
	{ 128, "biovec-128", nullptr },
	{ BIO_MAX_VECS, "biovec-max", nullptr },
};

// The row a count of more than the inline vectors rounds up to.
static struct biovec_slab *biovec_slab(unsigned short nr_vecs)
{
	for (auto &row : bvec_slabs)
		if (nr_vecs <= row.nr_vecs)
			return &row;
	BUG();
}

// One bio slab per object size (front padding, bio and inline vectors),
// shared by every set of that size.
struct bio_slab_entry {
	struct kmem_cache *slab;
	unsigned int slab_ref;
	unsigned int slab_size;
	char name[12];
};

static DEFINE_MUTEX(bio_slab_lock);
static DEFINE_XARRAY(bio_slabs);

static unsigned int bs_bio_slab_size(const struct bio_set *bs)
{
	return bs->front_pad + (unsigned int)sizeof(struct bio) + bs->back_pad;
}

static struct kmem_cache *bio_find_or_create_slab(struct bio_set *bs)
{
	unsigned int size = bs_bio_slab_size(bs);
	struct kmem_cache *slab = nullptr;

	mutex_lock(&bio_slab_lock);
	auto *entry = (struct bio_slab_entry *)xa_load(&bio_slabs, size);
	if (entry) {
		entry->slab_ref++;
		slab = entry->slab;
		goto out;
	}
	entry = (struct bio_slab_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry)
		goto out;
	snprintf(entry->name, sizeof(entry->name), "bio-%u", size);
	// Type-safe under RCU: lock-free pollers may still look at a freed bio.
	entry->slab = kmem_cache_create(entry->name, size, 8, SLAB_HWCACHE_ALIGN | SLAB_TYPESAFE_BY_RCU, nullptr);
	if (!entry->slab) {
		kfree(entry);
		goto out;
	}
	if (xa_is_err(xa_store(&bio_slabs, size, entry, GFP_KERNEL))) {
		kmem_cache_destroy(entry->slab);
		kfree(entry);
		goto out;
	}
	entry->slab_ref = 1;
	entry->slab_size = size;
	slab = entry->slab;
out:
	mutex_unlock(&bio_slab_lock);
	return slab;
}

static void bio_put_slab(struct bio_set *bs)
{
	unsigned int size = bs_bio_slab_size(bs);

	mutex_lock(&bio_slab_lock);
	auto *entry = (struct bio_slab_entry *)xa_load(&bio_slabs, size);
	if (WARN(!entry, KERN_ERR "bio: unable to find slab!\n"))
		goto out;
	WARN_ON_ONCE(entry->slab != bs->bio_slab);
	if (WARN_ON(!entry->slab_ref))
		goto out;
	if (--entry->slab_ref)
		goto out;
	xa_erase(&bio_slabs, size);
	kmem_cache_destroy(entry->slab);
	kfree(entry);
out:
	mutex_unlock(&bio_slab_lock);
}

static gfp_t bvec_alloc_gfp(gfp_t gfp)
{
	return (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN;
}

// A vector array for more than the inline vectors; *nr_vecs becomes its capacity.
static struct bio_vec *bvec_alloc(mempool_t *pool, unsigned short *nr_vecs, gfp_t gfp)
{
	struct biovec_slab *bvs = biovec_slab(*nr_vecs);

	*nr_vecs = bvs->nr_vecs;
	// The smaller arrays come from their slab without sleeping; the
	// reserve of maximal arrays backs them when the caller may sleep.
	if (*nr_vecs < BIO_MAX_VECS) {
		auto *bvl = (struct bio_vec *)kmem_cache_alloc(bvs->slab, bvec_alloc_gfp(gfp));
		if (bvl || !(gfp & __GFP_DIRECT_RECLAIM))
			return bvl;
		*nr_vecs = BIO_MAX_VECS;
	}
	return (struct bio_vec *)mempool_alloc(pool, gfp);
}

static void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned short nr_vecs)
{
	if (nr_vecs == BIO_MAX_VECS)
		mempool_free(bv, pool);
	else if (nr_vecs > BIO_INLINE_VECS)
		kmem_cache_free(biovec_slab(nr_vecs)->slab, bv);
}

void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs, u32 opf)
{
	bio->next = nullptr;
	bio->bdev = bdev;
	bio->opf = opf;
	bio->state = 0;
	bio->ioprio = 0;
	bio->status = BLK_STATUS_OK;
	atomic_set(&bio->remaining, 1);
	bio->cursor = {};
	bio->poll_cookie = ~0u;
	bio->end_io = nullptr;
	bio->private_data = nullptr;
	bio->blkg = nullptr;
	if (bdev)
		bio_associate_blkg(bio);
	bio->issue_stamp = 0;
	bio->vec_count = 0;
	bio->vec_capacity = max_vecs;
	atomic_set(&bio->refs, 1);
	bio->vecs = table;
	bio->pool = nullptr;
}

void bio_uninit(struct bio *bio)
{
	if (bio->blkg) {
		blkg_put(bio->blkg);
		bio->blkg = nullptr;
	}
}

void bio_reset(struct bio *bio, struct block_device *bdev, u32 opf)
{
	bio_uninit(bio);
	memset(bio, 0, offsetof(struct bio, vec_capacity));
	atomic_set(&bio->remaining, 1);
	bio->bdev = bdev;
	if (bdev)
		bio_associate_blkg(bio);
	bio->opf = opf;
}

struct bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp)
{
	if (nr_vecs > BIO_KMALLOC_MAX_VECS)
		return nullptr;
	return (struct bio *)kmalloc(sizeof(struct bio) + nr_vecs * sizeof(struct bio_vec), gfp);
}

static void bio_free(struct bio *bio)
{
	struct bio_set *bs = bio->pool;
	void *p = (char *)bio - bs->front_pad;

	bio_uninit(bio);
	bvec_free(&bs->bvec_pool, bio->vecs, bio->vec_capacity);
	mempool_free(p, &bs->bio_pool);
}

// The interrupt list moves over whole, with interrupts disabled.
static void bio_cache_take_irq_list(struct bio_percpu_cache *cache)
{
	unsigned long flags;

	local_irq_save(flags);
	cache->free_list = cache->free_list_irq;
	cache->free_list_irq = nullptr;
	cache->nr += cache->nr_irq;
	cache->nr_irq = 0;
	local_irq_restore(flags);
}

static struct bio *bio_alloc_percpu_cache(struct block_device *bdev, unsigned short nr_vecs, u32 opf,
					  struct bio_set *bs)
{
	struct bio_percpu_cache *cache = this_cpu_ptr(bs->cache);

	if (!cache->free_list) {
		if (READ_ONCE(cache->nr_irq) >= BIO_CACHE_IRQ_MOVE)
			bio_cache_take_irq_list(cache);
		if (!cache->free_list)
			return nullptr;
	}
	struct bio *bio = cache->free_list;
	cache->free_list = bio->next;
	cache->nr--;
	bio_init(bio, bdev, nr_vecs ? bio->inline_vecs : nullptr, nr_vecs, opf);
	bio->pool = bs;
	return bio;
}

static void bio_put_percpu_cache(struct bio *bio)
{
	struct bio_percpu_cache *cache = this_cpu_ptr(bio->pool->cache);
	unsigned long flags;

	if (READ_ONCE(cache->nr_irq) + cache->nr > BIO_CACHE_MAX) {
		bio_free(bio);
		return;
	}
	bio_uninit(bio);
	if ((bio->opf & BIO_POLLED) && !WARN_ON_ONCE(in_interrupt())) {
		bio->next = cache->free_list;
		bio->bdev = nullptr;
		cache->free_list = bio;
		cache->nr++;
		return;
	}
	local_irq_save(flags);
	bio->next = cache->free_list_irq;
	cache->free_list_irq = bio;
	cache->nr_irq++;
	local_irq_restore(flags);
}

static void bio_cache_free_list(struct bio_percpu_cache *cache)
{
	while (struct bio *bio = cache->free_list) {
		cache->free_list = bio->next;
		cache->nr--;
		bio_free(bio);
	}
}

static void bio_cache_empty(struct bio_percpu_cache *cache)
{
	bio_cache_free_list(cache);
	bio_cache_take_irq_list(cache);
	bio_cache_free_list(cache);
}

static int bio_cpu_dead(unsigned int cpu, struct hlist_node *node)
{
	struct bio_set *bs = hlist_entry(node, struct bio_set, cpuhp_dead);

	if (bs->cache)
		bio_cache_empty(per_cpu_ptr(bs->cache, cpu));
	return 0;
}

void bio_put(struct bio *bio)
{
	if (unlikely(bio_flagged(bio, BIO_STATE_REFCOUNTED))) {
		BUG_ON(atomic_read(&bio->refs) <= 0);
		if (!atomic_dec_and_test(&bio->refs))
			return;
	}
	// A bio of the caller's own storage is not the set's to free.
	if (WARN_ON_ONCE(!bio->pool))
		return;
	if (bio->opf & BIO_PERCPU_CACHE)
		bio_put_percpu_cache(bio);
	else
		bio_free(bio);
}

// The rescuer submits the bios handed to it, one at a time.
static void bio_alloc_rescue(struct work_struct *work)
{
	struct bio_set *bs = container_of(work, struct bio_set, rescue_work);

	for (;;) {
		spin_lock(&bs->rescue_lock);
		struct bio *bio = bio_queue_pop(&bs->rescue_list);
		spin_unlock(&bs->rescue_lock);
		if (!bio)
			break;
		submit_bio_noacct(bio);
	}
}

// The set's bios waiting on the task's submission lists go to the
// rescuer, in order; every other bio stays where it was, in order.
static void punt_bios_to_rescuer(struct bio_set *bs)
{
	struct bio_queue punt, keep;
	struct bio *bio;

	if (WARN_ON_ONCE(!bs->rescue_workqueue))
		return;
	bio_queue_init(&punt);
	for (int i = 0; i < 2; i++) {
		struct bio_queue *list = &current->submit_lists[i];

		bio_queue_init(&keep);
		while ((bio = bio_queue_pop(list)))
			bio_queue_add(bio->pool == bs ? &punt : &keep, bio);
		*list = keep;
	}
	spin_lock(&bs->rescue_lock);
	bio_queue_splice_tail(&bs->rescue_list, &punt);
	spin_unlock(&bs->rescue_lock);
	queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

// Bios this task submits now wait on its lists until the driver call it is in returns.
static bool bio_task_in_submission(void)
{
	struct bio_queue *lists = current->submit_lists;

	return lists && (!bio_queue_empty(&lists[0]) || !bio_queue_empty(&lists[1]));
}

struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, u32 opf, gfp_t gfp,
			     struct bio_set *bs)
{
	gfp_t saved_gfp = gfp;
	struct bio *bio;

	if (WARN_ON_ONCE(!mempool_initialized(&bs->bvec_pool) && nr_vecs > 0))
		return nullptr;

	if (opf & BIO_PERCPU_CACHE) {
		if (bs->cache && nr_vecs <= BIO_INLINE_VECS) {
			bio = bio_alloc_percpu_cache(bdev, nr_vecs, opf, bs);
			if (bio)
				return bio;
			// An empty cache: from the mempool, still marked to go back to the cache.
		} else {
			opf &= ~BIO_PERCPU_CACHE;
		}
	}

	// Sleeping for memory inside the submission loop could wait on bios
	// this task holds back: try without sleeping first, and rescue them
	// before sleeping.
	if (bio_task_in_submission() && bs->rescue_workqueue)
		gfp &= ~__GFP_DIRECT_RECLAIM;

	void *p = mempool_alloc(&bs->bio_pool, gfp);
	if (!p && gfp != saved_gfp) {
		punt_bios_to_rescuer(bs);
		gfp = saved_gfp;
		p = mempool_alloc(&bs->bio_pool, gfp);
	}
	if (!p)
		return nullptr;
	// A bio taken from the reserve goes back to it.
	if (!mempool_is_saturated(&bs->bio_pool))
		opf &= ~BIO_PERCPU_CACHE;

	bio = (struct bio *)((char *)p + bs->front_pad);
	if (nr_vecs > BIO_INLINE_VECS) {
		struct bio_vec *bvl = bvec_alloc(&bs->bvec_pool, &nr_vecs, gfp);
		if (!bvl && gfp != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp = saved_gfp;
			bvl = bvec_alloc(&bs->bvec_pool, &nr_vecs, gfp);
		}
		if (!bvl) {
			mempool_free(p, &bs->bio_pool);
			return nullptr;
		}
		bio_init(bio, bdev, bvl, nr_vecs, opf);
	} else if (nr_vecs) {
		bio_init(bio, bdev, bio->inline_vecs, BIO_INLINE_VECS, opf);
	} else {
		bio_init(bio, bdev, nullptr, 0, opf);
	}
	bio->pool = bs;
	return bio;
}

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags)
{
	memset(bs, 0, sizeof(*bs));
	bs->front_pad = front_pad;
	if (flags & BIOSET_NEED_BVECS)
		bs->back_pad = BIO_INLINE_VECS * sizeof(struct bio_vec);
	spin_lock_init(&bs->rescue_lock);
	bio_queue_init(&bs->rescue_list);
	INIT_WORK(&bs->rescue_work, bio_alloc_rescue);

	bs->bio_slab = bio_find_or_create_slab(bs);
	if (!bs->bio_slab)
		return -ENOMEM;
	if (mempool_init(&bs->bio_pool, (int)pool_size, mempool_alloc_slab, mempool_free_slab, bs->bio_slab))
		goto bad;
	if ((flags & BIOSET_NEED_BVECS) && mempool_init(&bs->bvec_pool, (int)pool_size, mempool_alloc_slab,
							  mempool_free_slab, bvec_slabs[ARRAY_SIZE(bvec_slabs) - 1].slab))
		goto bad;
	if (flags & BIOSET_NEED_RESCUER) {
		bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
		if (!bs->rescue_workqueue)
			goto bad;
	}
	if (flags & BIOSET_PERCPU_CACHE) {
		bs->cache = alloc_percpu(struct bio_percpu_cache);
		if (!bs->cache)
			goto bad;
		if (cpuhp_state_add_instance_nocalls(CPUHP_BIO_DEAD, &bs->cpuhp_dead)) {
			free_percpu(bs->cache);
			bs->cache = nullptr;
			goto bad;
		}
	}
	return 0;
bad:
	bioset_exit(bs);
	return -ENOMEM;
}

void bioset_exit(struct bio_set *bs)
{
	if (bs->cache) {
		unsigned int cpu;

		cpuhp_state_remove_instance_nocalls(CPUHP_BIO_DEAD, &bs->cpuhp_dead);
		for_each_possible_cpu(cpu)
			bio_cache_empty(per_cpu_ptr(bs->cache, cpu));
		free_percpu(bs->cache);
		bs->cache = nullptr;
	}
	if (bs->rescue_workqueue)
		destroy_workqueue(bs->rescue_workqueue);
	bs->rescue_workqueue = nullptr;
	mempool_exit(&bs->bio_pool);
	mempool_exit(&bs->bvec_pool);
	if (bs->bio_slab)
		bio_put_slab(bs);
	bs->bio_slab = nullptr;
}

static void __bio_clone(struct bio *bio, struct bio *src)
{
	bio_set_flag(bio, BIO_STATE_CLONE);
	bio->ioprio = src->ioprio;
	bio->cursor = src->cursor;
	if (bio->bdev) {
		if (bio->bdev == src->bdev && bio_flagged(src, BIO_STATE_REMAPPED))
			bio_set_flag(bio, BIO_STATE_REMAPPED);
		bio_clone_blkg_association(bio, src);
	}
}

struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *src, gfp_t gfp, struct bio_set *bs)
{
	struct bio *bio = bio_alloc_bioset(bdev, 0, src->opf, gfp, bs);

	if (!bio)
		return nullptr;
	__bio_clone(bio, src);
	bio->vecs = src->vecs;
	return bio;
}

int bio_init_clone(struct block_device *bdev, struct bio *bio, struct bio *src, gfp_t gfp)
{
	(void)gfp;
	bio_init(bio, bdev, src->vecs, 0, src->opf);
	__bio_clone(bio, src);
	return 0;
}

// A chained bio's end: its error reaches the parent unless the parent has
// one already; the bio goes; the parent is what completes next.
static struct bio *__bio_chain_endio(struct bio *bio)
{
	auto *parent = (struct bio *)bio->private_data;

	if (bio->status && !parent->status)
		parent->status = bio->status;
	bio_put(bio);
	return parent;
}

static void bio_chain_endio(struct bio *bio) { bio_endio(__bio_chain_endio(bio)); }

void bio_chain(struct bio *bio, struct bio *parent)
{
	BUG_ON(bio->private_data || bio->end_io);
	bio->private_data = parent;
	bio->end_io = bio_chain_endio;
	bio_set_flag(parent, BIO_STATE_CHAINED);
	atomic_inc(&parent->remaining);
}

struct bio *blk_next_bio(struct bio *bio, struct block_device *bdev, unsigned int nr_pages, u32 opf, gfp_t gfp)
{
	struct bio *new_bio = bio_alloc(bdev, (unsigned short)nr_pages, opf, gfp);

	if (bio) {
		bio_chain(bio, new_bio);
		submit_bio(bio);
	}
	return new_bio;
}

// Moves a cursor on by bytes over the vectors: whole segments are stepped
// over as the bytes reach their ends.
static bool bio_cursor_advance(const struct bio_vec *bv, struct bio_cursor *cur, unsigned int bytes)
{
	unsigned int idx = cur->index;

	if (WARN_ONCE(bytes > cur->size, "Attempted to advance past end of bvec iter\n")) {
		cur->size = 0;
		return false;
	}
	cur->size -= bytes;
	bytes += cur->done;
	while (bytes && bytes >= bv[idx].bv_len) {
		bytes -= bv[idx].bv_len;
		idx++;
	}
	cur->index = idx;
	cur->done = bytes;
	return true;
}

void __bio_advance(struct bio *bio, unsigned int bytes)
{
	bio->cursor.sector += bytes >> SECTOR_SHIFT;
	if (bio_has_no_data_pages(bio))
		bio->cursor.size -= bytes;
	else
		bio_cursor_advance(bio->vecs, &bio->cursor, bytes);
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
	BUG_ON(sectors <= 0);
	BUG_ON((unsigned int)sectors >= bio_sectors(bio));
	// Zone appends must not be split: zoned devices are not supported.
	if (WARN_ON_ONCE(bio_op(bio) == BIO_OP_ZONE_APPEND))
		return nullptr;
	struct bio *split = bio_alloc_clone(bio->bdev, bio, gfp, bs);
	if (!split)
		return nullptr;
	split->cursor.size = (unsigned int)sectors << SECTOR_SHIFT;
	__bio_advance(bio, split->cursor.size);
	if (bio_flagged(bio, BIO_STATE_TRACE_COMPLETION))
		bio_set_flag(split, BIO_STATE_TRACE_COMPLETION);
	return split;
}

void bio_trim(struct bio *bio, sector_t offset, sector_t size)
{
	if (WARN_ON_ONCE(offset > BIO_MAX_SECTORS || size > BIO_MAX_SECTORS ||
			 offset + size > bio_sectors(bio)))
		return;
	size <<= SECTOR_SHIFT;
	if (offset == 0 && size == bio->cursor.size)
		return;
	__bio_advance(bio, (unsigned int)(offset << SECTOR_SHIFT));
	bio->cursor.size = (unsigned int)size;
}

// Whether this end is the last one the bio owes; a chained bio counts.
static bool bio_remaining_done(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_STATE_CHAINED))
		return true;
	BUG_ON(atomic_read(&bio->remaining) <= 0);
	if (atomic_dec_and_test(&bio->remaining)) {
		bio_clear_flag(bio, BIO_STATE_CHAINED);
		return true;
	}
	return false;
}

void bio_endio(struct bio *bio)
{
	// A loop up the chain, so that a long chain needs no deeper stack.
	for (;;) {
		if (!bio_remaining_done(bio))
			return;
		if (bio->bdev)
			bio_clear_flag(bio, BIO_STATE_TRACE_COMPLETION);
		if (bio->end_io != bio_chain_endio)
			break;
		bio = __bio_chain_endio(bio);
	}
	bio_uninit(bio);
	if (bio->end_io)
		bio->end_io(bio);
}

// Whether len more bytes would overflow the size, or no vector is free.
static bool bio_full(const struct bio *bio, unsigned int len)
{
	return bio->vec_count >= bio->vec_capacity || bio->cursor.size > 0xffffffffu - len;
}

// Merges a piece into a segment it directly follows in physical memory
// (and, across a page boundary, in the page descriptors); *same_page tells
// whether the piece starts on the page of the segment's last byte.
static bool bvec_try_merge_page(struct bio_vec *bv, struct page *page, unsigned int len, unsigned int off,
				bool *same_page)
{
	unsigned int bv_end = bv->bv_offset + bv->bv_len;
	phys_addr_t vec_end_addr = page_to_phys(bv->bv_page) + bv_end - 1;
	phys_addr_t page_addr = page_to_phys(page) + off;

	if (vec_end_addr + 1 != page_addr)
		return false;
	*same_page = (vec_end_addr & PAGE_MASK) == (page_addr & PAGE_MASK);
	if (!*same_page && bv->bv_page + (bv_end - 1) / PAGE_SIZE + 1 != page + off / PAGE_SIZE)
		return false;
	bv->bv_len += len;
	return true;
}

void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	if (WARN_ON_ONCE(bio_flagged(bio, BIO_STATE_CLONE)))
		return;
	if (WARN_ON_ONCE(bio_full(bio, len)))
		return;
	struct bio_vec *bv = &bio->vecs[bio->vec_count++];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = off;
	bio->cursor.size += len;
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	bool same_page = false;

	if (WARN_ON_ONCE(bio_flagged(bio, BIO_STATE_CLONE)))
		return 0;
	if (bio->cursor.size > 0xffffffffu - len)
		return 0;
	if (bio->vec_count > 0 &&
	    bvec_try_merge_page(&bio->vecs[bio->vec_count - 1], page, len, off, &same_page)) {
		bio->cursor.size += len;
		return (int)len;
	}
	if (bio->vec_count >= bio->vec_capacity)
		return 0;
	__bio_add_page(bio, page, len, off);
	return (int)len;
}

bool bio_add_folio(struct bio *bio, struct folio *folio, size_t len, size_t off)
{
	if (len > 0xffffffffu || off > 0xffffffffu)
		return false;
	return bio_add_page(bio, &folio->page, (unsigned int)len, (unsigned int)off) > 0;
}

void bio_add_folio_unchecked(struct bio *bio, struct folio *folio, size_t len, size_t off)
{
	__bio_add_page(bio, &folio->page, (unsigned int)len, (unsigned int)off);
}

// Adds within a queue's hardware segment rules and a bound of max_sectors:
// the bytes added, or 0.
static int bio_add_bounded_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
				unsigned int off, unsigned int max_sectors, bool *same_page)
{
	const struct queue_limits *lim = &q->limits;

	if (WARN_ON_ONCE(bio_flagged(bio, BIO_STATE_CLONE)))
		return 0;
	if (((u64)bio->cursor.size + len) >> SECTOR_SHIFT > max_sectors)
		return 0;
	if (bio->vec_count > 0) {
		struct bio_vec *bv = &bio->vecs[bio->vec_count - 1];
		phys_addr_t first = page_to_phys(bv->bv_page) + bv->bv_offset;
		phys_addr_t last = page_to_phys(page) + off + len - 1;

		// One segment may not cross a boundary window nor grow past the segment size.
		if ((first | lim->segment_boundary_mask) == (last | lim->segment_boundary_mask) &&
		    len <= lim->max_segment_size - bv->bv_len && bvec_try_merge_page(bv, page, len, off, same_page)) {
			bio->cursor.size += len;
			return (int)len;
		}
	}
	if (bio->vec_count >= min_t(unsigned int, bio->vec_capacity, lim->max_segments))
		return 0;
	if (bio->vec_count > 0 && lim->virt_boundary_mask) {
		struct bio_vec *bv = &bio->vecs[bio->vec_count - 1];

		if ((off & lim->virt_boundary_mask) || ((bv->bv_offset + bv->bv_len) & lim->virt_boundary_mask))
			return 0;
	}
	__bio_add_page(bio, page, len, off);
	return (int)len;
}

int bio_add_hw_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len, unsigned int off,
		    unsigned int max_sectors, bool *same_page)
{
	return bio_add_bounded_page(q, bio, page, len, off, max_sectors, same_page);
}

int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int off)
{
	bool same_page = false;

	return bio_add_bounded_page(q, bio, page, len, off, q->limits.max_hw_sectors, &same_page);
}

int bio_add_zone_append_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	(void)page;
	(void)len;
	(void)off;
	if (WARN_ON_ONCE(bio_op(bio) != BIO_OP_ZONE_APPEND))
		return 0;
	// No device of this system is zoned.
	WARN_ON_ONCE(1);
	return 0;
}

static void bio_release_page(struct bio *bio, struct page *page)
{
	if (bio_flagged(bio, BIO_STATE_PINNED))
		unpin_user_page(page);
}

// The most a zone append may carry (in sectors) on its device.
static unsigned int bio_zone_append_max_sectors(const struct bio *bio)
{
	const struct queue_limits *lim = &bio->bdev->queue->limits;

	return min(lim->max_zone_append_sectors, lim->max_sectors);
}

// A bio-vector iterator's array becomes the bio's own: the bio is then a clone of it.
static void bio_iov_bvec_set(struct bio *bio, struct iov_iter *iter)
{
	size_t size = iov_iter_count(iter);

	WARN_ON_ONCE(bio->vec_capacity != 0);
	if (bio_op(bio) == BIO_OP_ZONE_APPEND && bio->bdev && bio->bdev->queue)
		size = min<size_t>(size, (size_t)bio_zone_append_max_sectors(bio) << SECTOR_SHIFT);
	bio->vec_count = (unsigned short)iter->nr_segs;
	bio->vecs = (struct bio_vec *)iter->bvec;
	bio->cursor.done = (unsigned int)iter->iov_offset;
	bio->cursor.size = (unsigned int)size;
	bio_set_flag(bio, BIO_STATE_CLONE);
	iov_iter_advance(iter, size);
}

// A bio vector is as wide as three page pointers: the extraction's page
// array lies in the top third of the free vector entries, so that vectors
// written from the bottom never overwrite a pointer not yet read.
#define PAGE_PTRS_PER_BVEC (sizeof(struct bio_vec) / sizeof(struct page *))

static int __bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter)
{
	unsigned short entries_left = (unsigned short)(bio->vec_capacity - bio->vec_count);
	struct page **pages = (struct page **)(bio->vecs + bio->vec_count);
	unsigned int extraction_flags = 0;
	size_t offset, left, len = 0;
	unsigned int nr_pages, i = 0;
	int ret = 0;

	static_assert(PAGE_PTRS_PER_BVEC >= 2);
	pages += entries_left * (PAGE_PTRS_PER_BVEC - 1);
	if (bio->bdev && bdev_queue_flag(bio->bdev, QUEUE_FLAG_PCI_P2PDMA))
		extraction_flags |= ITER_ALLOW_P2PDMA;
	ssize_t size = iov_iter_extract_pages(iter, &pages, 0xffffffffu - bio->cursor.size, entries_left,
					      extraction_flags, &offset);
	if (size <= 0)
		return size ? (int)size : -EFAULT;
	nr_pages = (unsigned int)DIV_ROUND_UP(offset + (size_t)size, PAGE_SIZE);

	// Whole logical blocks only; the rest goes back to the iterator.
	if (bio->bdev) {
		size_t trim = (size_t)size & (bdev_logical_block_size(bio->bdev) - 1);

		iov_iter_revert(iter, trim);
		size -= (ssize_t)trim;
	}
	if (!size) {
		ret = -EFAULT;
		goto out;
	}
	for (left = (size_t)size; left > 0; left -= len, i++) {
		struct page *page = pages[i];
		bool same_page = false;

		len = min_t(size_t, PAGE_SIZE - offset, left);
		if (bio_op(bio) == BIO_OP_ZONE_APPEND) {
			if (bio_add_bounded_page(bio->bdev->queue, bio, page, (unsigned int)len,
						 (unsigned int)offset, bio_zone_append_max_sectors(bio),
						 &same_page) != (int)len) {
				ret = -EINVAL;
				break;
			}
			if (same_page)
				bio_release_page(bio, page);
		} else if (bio->vec_count > 0 && bvec_try_merge_page(&bio->vecs[bio->vec_count - 1], page,
								      (unsigned int)len, (unsigned int)offset,
								      &same_page)) {
			bio->cursor.size += (unsigned int)len;
			// The segment holds a pin on that page already.
			if (same_page)
				bio_release_page(bio, page);
		} else {
			__bio_add_page(bio, page, (unsigned int)len, (unsigned int)offset);
		}
		offset = 0;
	}
	iov_iter_revert(iter, left);
out:
	while (i < nr_pages)
		bio_release_page(bio, pages[i++]);
	return ret;
}

int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter)
{
	int ret = 0;

	if (WARN_ON_ONCE(bio_flagged(bio, BIO_STATE_CLONE)))
		return -EIO;
	if (iov_iter_is_bvec(iter)) {
		bio_iov_bvec_set(bio, iter);
		return 0;
	}
	if (iov_iter_extract_will_pin(iter))
		bio_set_flag(bio, BIO_STATE_PINNED);
	do {
		ret = __bio_iov_iter_get_pages(bio, iter);
	} while (!ret && iov_iter_count(iter) && !bio_full(bio, 0));
	return bio->vec_count ? 0 : ret;
}

// The page piece at a cursor: the rest of the current segment, cut at a
// page boundary and at the cursor's size.
static struct bio_vec bio_cursor_piece(const struct bio *bio, const struct bio_cursor *cur)
{
	const struct bio_vec *bv = &bio->vecs[cur->index];
	unsigned int off = bv->bv_offset + cur->done;
	struct bio_vec piece;

	piece.bv_page = bv->bv_page + off / PAGE_SIZE;
	piece.bv_offset = off % PAGE_SIZE;
	piece.bv_len = min3(bv->bv_len - cur->done, cur->size, (unsigned int)PAGE_SIZE - piece.bv_offset);
	return piece;
}

// A write through the kernel mapping: the page must be flushed before it is mapped for execution.
static void bio_piece_written(struct page *page) { page_flag_clear(page, PG_arch_1); }

void zero_fill_bio_iter(struct bio *bio, struct bio_cursor cur)
{
	while (cur.size) {
		struct bio_vec piece = bio_cursor_piece(bio, &cur);

		memset((char *)page_address(piece.bv_page) + piece.bv_offset, 0, piece.bv_len);
		bio_piece_written(piece.bv_page);
		bio_cursor_advance(bio->vecs, &cur, piece.bv_len);
	}
}

void bio_copy_data_iter(struct bio *dst, struct bio_cursor *dst_cur, struct bio *src, struct bio_cursor *src_cur)
{
	while (src_cur->size && dst_cur->size) {
		struct bio_vec s = bio_cursor_piece(src, src_cur);
		struct bio_vec d = bio_cursor_piece(dst, dst_cur);
		unsigned int bytes = min(s.bv_len, d.bv_len);

		memcpy((char *)page_address(d.bv_page) + d.bv_offset, (char *)page_address(s.bv_page) + s.bv_offset,
		       bytes);
		bio_piece_written(d.bv_page);
		bio_cursor_advance(src->vecs, src_cur, bytes);
		bio_cursor_advance(dst->vecs, dst_cur, bytes);
	}
}

void bio_copy_data(struct bio *dst, struct bio *src)
{
	struct bio_cursor src_cur = src->cursor, dst_cur = dst->cursor;

	bio_copy_data_iter(dst, &dst_cur, src, &src_cur);
}

// Each segment's pages, first to last.
static void bvec_page_range(const struct bio_vec *bv, struct page **first, unsigned int *nr)
{
	*first = bv->bv_page + bv->bv_offset / PAGE_SIZE;
	*nr = (unsigned int)DIV_ROUND_UP(bv->bv_offset % PAGE_SIZE + bv->bv_len, PAGE_SIZE);
}

void bio_free_pages(struct bio *bio)
{
	for (unsigned int i = 0; i < bio->vec_count; i++) {
		struct page *page;
		unsigned int nr;

		bvec_page_range(&bio->vecs[i], &page, &nr);
		for (unsigned int k = 0; k < nr; k++)
			__free_page(page + k);
	}
}

// Calls fn for every folio piece of every segment: the folio, the piece's first page and its page count.
static bool bio_for_each_folio_piece(struct bio *bio, bool (*fn)(struct folio *folio, struct page *page,
								  unsigned int nr_pages, void *arg),
				     void *arg)
{
	for (unsigned int i = 0; i < bio->vec_count; i++) {
		struct page *page;
		unsigned int nr;

		bvec_page_range(&bio->vecs[i], &page, &nr);
		while (nr) {
			// The shared zero page (written for blocks without data) is no one's folio: nothing to release.
			if (page == virt_to_page(empty_zero_page)) {
				page++;
				nr--;
				continue;
			}
			struct folio *folio = page_folio(page);
			unsigned int in_folio =
				(unsigned int)min<unsigned long>(nr, folio_nr_pages(folio) - (unsigned long)(page - &folio->page));

			if (!fn(folio, page, in_folio, arg))
				return false;
			page += in_folio;
			nr -= in_folio;
		}
	}
	return true;
}

static void bio_folio_dirty(struct folio *folio)
{
	folio_lock(folio);
	folio_mark_dirty(folio);
	folio_unlock(folio);
}

static bool bio_release_folio_piece(struct folio *folio, struct page *page, unsigned int nr_pages, void *arg)
{
	if (*(bool *)arg)
		bio_folio_dirty(folio);
	for (unsigned int k = 0; k < nr_pages; k++)
		unpin_user_page(page + k);
	return true;
}

void __bio_release_pages(struct bio *bio, bool mark_dirty)
{
	bio_for_each_folio_piece(bio, bio_release_folio_piece, &mark_dirty);
}

static bool bio_dirty_folio_piece(struct folio *folio, struct page *page, unsigned int nr_pages, void *arg)
{
	(void)page;
	(void)nr_pages;
	(void)arg;
	bio_folio_dirty(folio);
	return true;
}

void bio_set_pages_dirty(struct bio *bio) { bio_for_each_folio_piece(bio, bio_dirty_folio_piece, nullptr); }

// Bios whose pages must be dirtied again in process context, linked through their private word.
static DEFINE_SPINLOCK(bio_dirty_lock);
static struct bio *bio_dirty_list;

static void bio_dirty_fn(struct work_struct *work)
{
	(void)work;
	struct bio *next;

	spin_lock_irq(&bio_dirty_lock);
	next = bio_dirty_list;
	bio_dirty_list = nullptr;
	spin_unlock_irq(&bio_dirty_lock);
	while (struct bio *bio = next) {
		next = (struct bio *)bio->private_data;
		if (bio_flagged(bio, BIO_STATE_PINNED))
			__bio_release_pages(bio, true);
		bio_put(bio);
	}
}

static DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

static bool bio_folio_still_dirty(struct folio *folio, struct page *page, unsigned int nr_pages, void *arg)
{
	(void)page;
	(void)nr_pages;
	(void)arg;
	return page_flag_test(&folio->page, PG_dirty);
}

void bio_check_pages_dirty(struct bio *bio)
{
	unsigned long flags;

	// A page cleaned meanwhile (by write-back) must not lose the read's data.
	if (bio_for_each_folio_piece(bio, bio_folio_still_dirty, nullptr)) {
		if (bio_flagged(bio, BIO_STATE_PINNED))
			__bio_release_pages(bio, false);
		bio_put(bio);
		return;
	}
	spin_lock_irqsave(&bio_dirty_lock, flags);
	bio->private_data = bio_dirty_list;
	bio_dirty_list = bio;
	spin_unlock_irqrestore(&bio_dirty_lock, flags);
	schedule_work(&bio_dirty_work);
}

void bio_trim_to_device_end(struct bio *bio)
{
	sector_t maxsector = bio->bdev->nr_sectors;

	// Nothing to cut on an empty device; a bio that starts past the end fails at submission.
	if (!maxsector || bio->cursor.sector >= maxsector)
		return;
	maxsector -= bio->cursor.sector;
	if (bio_sectors(bio) <= maxsector)
		return;
	unsigned int new_size = (unsigned int)(maxsector << SECTOR_SHIFT);
	// What a read would have brought past the end reads as zeroes.
	if (bio_op(bio) == BIO_OP_READ) {
		struct bio_cursor cut = bio->cursor;

		bio_cursor_advance(bio->vecs, &cut, new_size);
		zero_fill_bio_iter(bio, cut);
	}
	bio->cursor.size = new_size;
}

// Start-up: the vector slabs, the dead-CPU state that empties every set's
// cache, and the general-purpose set.
int bio_layer_init(void)
{
	for (auto &row : bvec_slabs)
		row.slab = kmem_cache_create(row.name, row.nr_vecs * (unsigned int)sizeof(struct bio_vec), 0,
					     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	cpuhp_setup_state_multi(CPUHP_BIO_DEAD, "block/bio:dead", nullptr, bio_cpu_dead);
	if (bioset_init(&fs_bio_set, 2, 0, BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE))
		panic("bio: can't allocate bios\n");
	return 0;
}
subsys_initcall_at(bio_layer_init, 000);
