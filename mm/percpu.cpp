// Per-CPU memory at run time. With one processor a chunk is one 32 KiB unit
// of physically contiguous pages, managed by a bitmap with one bit per
// 4 bytes and a boundary bitmap that marks where each allocation starts and
// ends. Hints per 4 KiB block and per chunk (largest free run, the runs
// touching each end, the first free bit) let most searches skip chunks and
// blocks without reading the bitmap. Chunks sit in slots by their largest
// free run; a work item keeps a few empty pages ready for allocations that
// cannot sleep and gives surplus empty chunks back.
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/memblock.h>
#include <zelvo/vmalloc.h>
#include <zelvo/printk.h>
#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/irqflags.h>
#include <zelvo/workqueue.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/panic.h>
#include <zelvo/dump_stack.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/fault_inject.h>

#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
// With 32 KiB units and 4-byte steps a unit has 8192 bits, a 4 KiB block has 1024, and a unit has
// 8 pages. Searches and hints count in these bits; offsets are turned back into bytes at the end.
#define PCPU_BITS (PERCPU_UNIT_SIZE / PCPU_MIN_ALLOC_SIZE)
#define PCPU_BLOCK_BITS (PAGE_SIZE / PCPU_MIN_ALLOC_SIZE)
#define PCPU_PAGES (PERCPU_UNIT_SIZE / PAGE_SIZE)
// Falling below this makes a successful allocation queue the balance work, which then aims for the
// high mark.
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4

// Starts and lengths are in bits, relative to the block or chunk described. A block's hints stop
// at its edges, while a chunk's summary also sees runs that cross blocks.
struct percpu_block_hints {
	// Runner-up to best_run. It helps when it lies before best_run: a request too long for it can
	// start searching past its end.
	int scan_run;
	int scan_run_start;
	int best_run;
	int best_run_start;
	int left_run;
	int right_run;
	int first_free_bit;
	int bit_count;
};
static_assert(sizeof(struct percpu_block_hints) == 32, "eight counters");

struct percpu_chunk {
	struct list_head slot_link;
	int free_size;
	struct percpu_block_hints summary;
	// One bit longer than used_bits, because an area reaching the chunk's end puts its end mark
	// just past the last usable bit.
	unsigned long *boundary_bits;
	void *base;
	unsigned long *used_bits;
	struct percpu_block_hints *block_info;
	struct page *backing;
	bool fixed;
	int lead_skip;
	int tail_skip;
	void **owner_cgroups;
	int page_total;
	int populated_count;
	// Pages whose whole block is free. percpu_refresh_hints adjusts it when a block becomes wholly
	// free or stops being so.
	int empty_populated;
	// Sized at run time: percpu_chunk_record_size adds one bit per page to the fixed part of the
	// record.
	unsigned long populated_map[];
};

struct percpu_chunk *percpu_first_chunk;
struct percpu_chunk *percpu_reserved_chunk;
static struct list_head *percpu_slot_lists;
int percpu_empty_pop_pages;
unsigned long percpu_populated_pages;
static unsigned long percpu_unit_pages;
static unsigned long percpu_unit_size;
static size_t percpu_chunk_record_size;
static int percpu_slot_count, percpu_empty_slot, percpu_set_aside_slot, percpu_release_slot;
int percpu_unit_count;
static unsigned long percpu_unit_offsets_store[1];
const unsigned long *percpu_unit_offsets = percpu_unit_offsets_store;
static size_t percpu_group_sizes_store[1];
const size_t *percpu_group_sizes = percpu_group_sizes_store;
void *percpu_base_addr;
static bool percpu_atomic_failed;
static bool percpu_async_ready;
static int percpu_warn_budget = 10;
// Taken before interrupts are masked, by allocations that may sleep and by the balance work, so
// chunks are created and destroyed by one task at a time. Bitmaps, hints and slot lists rely on
// masked interrupts instead, since atomic callers skip this mutex.
static DEFINE_MUTEX(percpu_alloc_mutex);

static void percpu_balance_run(struct work_struct *work);
static DECLARE_WORK(percpu_balance_work, percpu_balance_run);

// Does nothing until percpu_async_enable has run. An atomic failure noted earlier stays in
// percpu_atomic_failed until the work first runs.
static void percpu_balance_queue(void)
{
	if (percpu_async_ready)
		schedule_work(&percpu_balance_work);
}

/* ---- Slots ---- */

static int fls_size(size_t size) { return size ? 32 - __builtin_clz((unsigned int)size) : 0; }

// Slots grow by powers of two: 4 to 15 bytes give slot 1, 16 to 31 slot 2, 32 to 63 slot 3. Sizes
// within a slot differ, so a chunk found there must still be tested with percpu_find_fit.
static int percpu_size_slot(size_t size)
{
	if (size == percpu_unit_size)
		return percpu_empty_slot;
	return max(fls_size(size) - 3, 1);
}

// Follows the longest free run, not the free total, so a fragmented chunk can sit low despite much
// free space. Slot 0 holds chunks with no usable run, and searches pass over it because they start
// at slot 1 or higher.
static int percpu_chunk_slot(const struct percpu_chunk *chunk)
{
	if (chunk->free_size < PCPU_MIN_ALLOC_SIZE || !chunk->summary.best_run)
		return 0;
	return percpu_size_slot((size_t)chunk->summary.best_run * PCPU_MIN_ALLOC_SIZE);
}

// The caller must compute oslot before it changes the bitmap or hints; afterwards the old slot can
// no longer be derived. Passing -1 forces a first insertion.
static void percpu_chunk_relocate(struct percpu_chunk *chunk, int oslot)
{
	int nslot = percpu_chunk_slot(chunk);
	if (chunk == percpu_reserved_chunk || oslot == nslot)
		return;
	// A chunk that gained room goes to the head of its new list and is tried early; one that lost
	// room goes to the tail.
	if (oslot < nslot)
		list_move(&chunk->slot_link, &percpu_slot_lists[nslot]);
	else
		list_move_tail(&chunk->slot_link, &percpu_slot_lists[nslot]);
}

/* ---- Hints ---- */

static void hints_init(struct percpu_block_hints *h, int bits)
{
	h->scan_run = h->scan_run_start = 0;
	h->best_run = h->left_run = h->right_run = bits;
	h->best_run_start = h->first_free_bit = 0;
	h->bit_count = bits;
}

// Used as a measure of alignment. Position 0 counts as 32, better than any other start, and the
// test also avoids calling the builtin with zero, which is undefined.
static int trailing_zeros(int v) { return v ? __builtin_ctz((unsigned int)v) : 32; }

// Records the free run [start, end): the best run prefers length, then a
// better aligned start; a run before the best one may become the scan run.
static void percpu_hints_add_run(struct percpu_block_hints *h, int start, int end)
{
	int n = end - start;
	h->first_free_bit = min(h->first_free_bit, start);
	if (!start)
		h->left_run = n;
	if (end == h->bit_count)
		h->right_run = n;
	// Example with runs [0,2) and [10,20), fed in that order: the first becomes best_run 2 at 0.
	// The second is longer, so the old best, lying before it, moves to scan_run 2 at 0, and
	// best_run becomes 10 at 10.
	if (n > h->best_run) {
		if (h->best_run_start < start && h->best_run > h->scan_run) {
			h->scan_run = h->best_run;
			h->scan_run_start = h->best_run_start;
		} else if (h->best_run_start >= start) {
			h->scan_run = 0;
		} else if (h->best_run <= h->scan_run && start < h->scan_run_start) {
			h->scan_run = 0;
		}
		h->best_run_start = start;
		h->best_run = n;
	} else if (n == h->best_run) {
		// On equal length a best run at 0 stays, as no start is better aligned. Otherwise a start
		// with more trailing zeros wins: 8 replaces 4, but 6 does not.
		if (h->best_run_start && (!start || trailing_zeros(start) > trailing_zeros(h->best_run_start))) {
			if (start < h->scan_run_start && h->best_run > h->scan_run)
				h->scan_run = 0;
			h->best_run_start = start;
		} else if (start > h->scan_run_start || n > h->scan_run) {
			h->scan_run = n;
			h->scan_run_start = start;
		}
	} else if (start < h->best_run_start && (n > h->scan_run || (n == h->scan_run && start > h->scan_run_start))) {
		// A shorter run is remembered only if it precedes the best run. One behind it could not
		// help a search skip ahead.
		h->scan_run = n;
		h->scan_run_start = start;
	}
}

// Rebuilds a block's hints from its bitmap bits.
static void percpu_refresh_block_hints(struct percpu_chunk *chunk, int block)
{
	struct percpu_block_hints *h = &chunk->block_info[block];
	const unsigned long *map = chunk->used_bits;
	int base = block * PCPU_BLOCK_BITS;
	h->scan_run = h->scan_run_start = 0;
	h->best_run = h->best_run_start = 0;
	h->left_run = h->right_run = 0;
	// Starts at the block size so that min() can lower it; a full block keeps 1024. bit_count is
	// not reset, because hints_init set it for good and the right_run test depends on it.
	h->first_free_bit = PCPU_BLOCK_BITS;
	int pos = 0;
	while (pos < (int)PCPU_BLOCK_BITS) {
		int s = (int)find_next_zero_bit(map, base + PCPU_BLOCK_BITS, base + pos) - base;
		if (s >= (int)PCPU_BLOCK_BITS)
			break;
		// The search limit is the block's end, so a run continuing into the next block is cut
		// there and counts as right_run here and left_run there.
		int e = (int)find_next_bit(map, base + PCPU_BLOCK_BITS, base + s) - base;
		percpu_hints_add_run(h, s, e);
		pos = e;
	}
}

// The chunk summary, fed with every free run of the chunk in address order.
static void percpu_refresh_chunk_hints(struct percpu_chunk *chunk)
{
	// Reads the whole bitmap again instead of joining block hints, so a run crossing blocks gets
	// its full length: 100 free bits ending one block and 50 starting the next give a run of 150.
	struct percpu_block_hints *s = &chunk->summary;
	int bits = chunk->page_total * PCPU_BLOCK_BITS;
	s->scan_run = s->scan_run_start = s->best_run = s->best_run_start = 0;
	s->left_run = s->right_run = 0;
	s->first_free_bit = bits;
	s->bit_count = bits;
	int pos = 0;
	while (pos < bits) {
		int b = (int)find_next_zero_bit(chunk->used_bits, bits, pos);
		if (b >= bits)
			break;
		int e = (int)find_next_bit(chunk->used_bits, bits, b);
		percpu_hints_add_run(s, b, e);
		pos = e;
	}
}

// After an allocation or free: the blocks it touched, the empty-page
// counts, then the summary.
static void percpu_refresh_hints(struct percpu_chunk *chunk, int first_block, int last_block)
{
	for (int b = first_block; b <= last_block; b++) {
		// Must be read before the refresh overwrites best_run. Only a change of state moves the
		// counters, so a second allocation in an already used block does not lower them again.
		bool was_empty = chunk->block_info[b].best_run == PCPU_BLOCK_BITS;
		percpu_refresh_block_hints(chunk, b);
		bool empty = chunk->block_info[b].best_run == PCPU_BLOCK_BITS;
		if (was_empty != empty) {
			int d = empty ? 1 : -1;
			chunk->empty_populated += d;
			// The reserved chunk serves reserved requests alone, so its empty pages must not count
			// as a reserve for ordinary ones.
			if (chunk != percpu_reserved_chunk)
				percpu_empty_pop_pages += d;
		}
	}
	percpu_refresh_chunk_hints(chunk);
}

/* ---- Areas within a chunk ---- */

// Where the bitmap search starts; -1 when the summary shows no run can hold
// the request.
static int percpu_find_fit(struct percpu_chunk *chunk, int bits, int align)
{
	const struct percpu_block_hints *s = &chunk->summary;
	int start = s->best_run_start;
	// The bits lost to alignment count against the best run. With a start of 6, an alignment of 4
	// and 10 bits wanted, the start rounds up to 8, so the run must hold 12 bits.
	if (ALIGN(start, align) - start + bits > s->best_run)
		return -1;
	// The scan run is too short and lies before the best run, so the search can begin behind it. A
	// scan run of 2 at bit 0 makes a request for 8 bits start at bit 2.
	if (s->scan_run && s->scan_run_start < s->best_run_start && s->scan_run < bits)
		return s->scan_run_start + s->scan_run;
	return s->first_free_bit;
}

// Returns the byte offset of the new area, or -1 with nothing changed. Interrupts must be masked
// from percpu_find_fit until this returns, since start rests on the hints.
static int percpu_alloc_area(struct percpu_chunk *chunk, int bits, int align, int start)
{
	int oslot = percpu_chunk_slot(chunk);
	int end = chunk->page_total * PCPU_BLOCK_BITS;
	int pos = start, bit = -1;
	while (pos < end) {
		int s = (int)find_next_zero_bit(chunk->used_bits, end, pos);
		// Rounding up can land on a used bit or leave too little room, so the range is checked
		// afresh. With bits 0 to 2 used, an alignment of 2 and 2 bits wanted, the first zero bit 3
		// rounds to 4; if 4 and 5 are clear, the offset returned is 16.
		s = ALIGN(s, align);
		if (s + bits > end)
			break;
		int e = (int)find_next_bit(chunk->used_bits, s + bits, s);
		if (e >= s + bits) {
			bit = s;
			break;
		}
		// Bit e is in use, so no candidate covering it can work, and the search resumes there.
		pos = e;
	}
	if (bit < 0)
		return -1;
	// Interrupts are masked: on one processor the bit updates are atomic.
	bitmap_set(chunk->used_bits, bit, bits);
	// Marks the start and the bit after the end, and wipes marks in between. Freeing leaves old
	// marks in place, so without the wipe a later free could stop at a stale mark and release just
	// part of this area.
	__set_bit(bit, chunk->boundary_bits);
	bitmap_clear(chunk->boundary_bits, bit + 1, bits - 1);
	__set_bit(bit + bits, chunk->boundary_bits);
	chunk->free_size -= bits * PCPU_MIN_ALLOC_SIZE;
	// The last block comes from the last bit used, not the one after it: bits 1020 to 1027 touch
	// blocks 0 and 1, while bits 1020 to 1023 touch block 0 alone.
	percpu_refresh_hints(chunk, bit / PCPU_BLOCK_BITS, (bit + bits - 1) / PCPU_BLOCK_BITS);
	percpu_chunk_relocate(chunk, oslot);
	return bit * PCPU_MIN_ALLOC_SIZE;
}

// Needs no size: the next boundary mark after the start gives the length. Offset 64 is bit 16;
// with the next mark at 20, four bits or 16 bytes are released. off must be the start of a live
// area.
static void percpu_free_area(struct percpu_chunk *chunk, int off)
{
	int oslot = percpu_chunk_slot(chunk);
	int bit = off / PCPU_MIN_ALLOC_SIZE;
	int end = (int)find_next_bit(chunk->boundary_bits, chunk->page_total * PCPU_BLOCK_BITS + 1, bit + 1);
	bitmap_clear(chunk->used_bits, bit, end - bit);
	chunk->free_size += (end - bit) * PCPU_MIN_ALLOC_SIZE;
	percpu_refresh_hints(chunk, bit / PCPU_BLOCK_BITS, (end - 1) / PCPU_BLOCK_BITS);
	percpu_chunk_relocate(chunk, oslot);
}

/* ---- Chunks ---- */

static void *percpu_meta_zalloc(size_t size, gfp_t gfp)
{
	// The slab must be up. Chunks needed before that are built by pcpu_alloc_first_chunk from
	// memblock.
	if (WARN_ON_ONCE(!slab_allocator_ready()))
		return nullptr;
	if (size <= PAGE_SIZE)
		return kzalloc(size, gfp);
	return __vmalloc(size, gfp | __GFP_ZERO);
}

// kvfree takes memory from either kzalloc or __vmalloc, so callers need not remember which size
// limit applied.
static void percpu_meta_free(void *p) { kvfree(p); }

// The record goes last because the pointers to the other three allocations are read from it.
static void percpu_chunk_meta_free(struct percpu_chunk *chunk)
{
	percpu_meta_free(chunk->used_bits);
	percpu_meta_free(chunk->boundary_bits);
	percpu_meta_free(chunk->block_info);
	percpu_meta_free(chunk);
}

static struct percpu_chunk *percpu_chunk_meta_alloc(gfp_t gfp)
{
	struct percpu_chunk *chunk = (struct percpu_chunk *)percpu_meta_zalloc(percpu_chunk_record_size, gfp);
	if (!chunk)
		return nullptr;
	INIT_LIST_HEAD(&chunk->slot_link);
	chunk->page_total = (int)percpu_unit_pages;
	chunk->used_bits = (unsigned long *)percpu_meta_zalloc(BITS_TO_LONGS(PCPU_BITS) * sizeof(long), gfp);
	chunk->boundary_bits = (unsigned long *)percpu_meta_zalloc(BITS_TO_LONGS(PCPU_BITS + 1) * sizeof(long), gfp);
	chunk->block_info = (struct percpu_block_hints *)percpu_meta_zalloc(
		PCPU_PAGES * sizeof(struct percpu_block_hints), gfp);
	// The three allocations are checked together. The record was zeroed, so fields that failed are
	// null when the cleanup passes them on.
	if (!chunk->used_bits || !chunk->boundary_bits || !chunk->block_info) {
		percpu_chunk_meta_free(chunk);
		return nullptr;
	}
	for (int b = 0; b < (int)PCPU_PAGES; b++)
		hints_init(&chunk->block_info[b], PCPU_BLOCK_BITS);
	hints_init(&chunk->summary, PCPU_BITS);
	chunk->free_size = (int)percpu_unit_size;
	return chunk;
}

static unsigned int percpu_backing_order(void)
{
	// Smallest order that covers the unit: 8 pages give fls(7) = 3, and 2^3 pages are allocated.
	// Creation and destruction must use the same value.
	return percpu_unit_size < 2 * PAGE_SIZE ? 0 : (unsigned int)fls_size(percpu_unit_pages - 1);
}

// Returns a wholly free chunk that is on no list yet; the caller links it with interrupts masked.
// May sleep, depending on gfp.
static struct percpu_chunk *percpu_create_chunk(gfp_t gfp)
{
	struct percpu_chunk *chunk = percpu_chunk_meta_alloc(gfp);
	if (!chunk)
		return nullptr;
	struct page *page = alloc_pages(gfp, percpu_backing_order());
	if (!page) {
		percpu_chunk_meta_free(chunk);
		return nullptr;
	}
	chunk->backing = page;
	// This back pointer is how percpu_chunk_of finds the chunk when an address is freed.
	for (unsigned long i = 0; i < percpu_unit_pages; i++)
		page[i].index = (unsigned long)chunk;
	chunk->base = page_address(page);
	unsigned long flags;
	// Allocations and frees in interrupt context change percpu_empty_pop_pages too, so the updates
	// must not be interrupted halfway.
	local_irq_save(flags);
	bitmap_fill(chunk->populated_map, chunk->page_total);
	chunk->populated_count = chunk->empty_populated = chunk->page_total;
	percpu_populated_pages += chunk->page_total;
	percpu_empty_pop_pages += chunk->page_total;
	local_irq_restore(flags);
	return chunk;
}

// The chunk must be wholly free and already off the slot lists: the full page count is taken from
// the empty-page counters, and an allocator that still found it would use freed memory.
static void percpu_destroy_chunk(struct percpu_chunk *chunk)
{
	unsigned long flags;
	local_irq_save(flags);
	chunk->populated_count -= chunk->page_total;
	chunk->empty_populated -= chunk->page_total;
	percpu_populated_pages -= chunk->page_total;
	percpu_empty_pop_pages -= chunk->page_total;
	local_irq_restore(flags);
	for (unsigned long i = 0; i < percpu_unit_pages; i++)
		chunk->backing[i].index = 0;
	__free_pages(chunk->backing, percpu_backing_order());
	percpu_chunk_meta_free(chunk);
}

// The fixed chunks are matched by address range first, because their boot pages get no back
// pointer in index. Other addresses are looked up through their page.
static struct percpu_chunk *percpu_chunk_of(void *addr)
{
	struct percpu_chunk *fixed[] = { percpu_first_chunk, percpu_reserved_chunk };
	for (struct percpu_chunk *c : fixed) {
		if (!c)
			continue;
		char *lo = (char *)c->base + c->lead_skip, *hi = (char *)c->base + percpu_unit_size - c->tail_skip;
		if ((char *)addr >= lo && (char *)addr < hi)
			return c;
	}
	return (struct percpu_chunk *)virt_to_page(addr)->index;
}

/* ---- Allocation ---- */

static void *percpu_alloc_core(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	// A task's own allocation limits narrow the flags first. A GFP_KERNEL request from a task
	// under NOFS or NOIO therefore counts as atomic below: it takes no mutex and creates no chunk.
	if (current->flags & TASKF_ALLOC_NOIO)
		gfp &= ~(__GFP_IO | __GFP_FS);
	else if (current->flags & TASKF_ALLOC_NOFS)
		gfp &= ~__GFP_FS;
	if (current->flags & TASKF_ALLOC_PINNABLE)
		gfp &= ~__GFP_MOVABLE;
	bool atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	bool nowarn = gfp & __GFP_NOWARN;

	// A size of 5 becomes 8. A size within 3 bytes of the type's maximum wraps to 0, which the
	// check for zero below rejects.
	size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	if (!size || size > PERCPU_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1))) {
		WARN(!nowarn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	if (alloc_fault_inject_check(gfp, 0))
		return nullptr;
	// May sleep, so it comes before interrupts are masked. A fatal signal ends the wait and
	// returns null, unless __GFP_NOFAIL was given.
	if (!atomic) {
		if (gfp & __GFP_NOFAIL)
			mutex_lock(&percpu_alloc_mutex);
		else if (mutex_lock_killable(&percpu_alloc_mutex))
			return nullptr;
	}
	int bits = (int)(size / PCPU_MIN_ALLOC_SIZE), align_bits = (int)(align / PCPU_MIN_ALLOC_SIZE);
	const char *err = nullptr;
	struct percpu_chunk *chunk = nullptr;
	int off = -1;
	unsigned long flags;
	local_irq_save(flags);
	// Success or not, a reserved request ends here; it does not fall back to the ordinary slots.
	// Without a reserved chunk it is served like any other.
	if (reserved && percpu_reserved_chunk) {
		chunk = percpu_reserved_chunk;
		int start = percpu_find_fit(chunk, bits, align_bits);
		if (start >= 0)
			off = percpu_alloc_area(chunk, bits, align_bits, start);
		if (off < 0)
			err = "alloc from reserved chunk failed";
		goto found;
	}
	for (;;) {
		// Starts at the slot of the request itself, since lower slots hold shorter runs, and ends
		// with wholly free chunks. Partly used chunks are thus preferred.
		for (int slot = percpu_size_slot(size); slot <= percpu_empty_slot; slot++) {
			struct percpu_chunk *c, *next;
			list_for_each_entry_safe(c, next, &percpu_slot_lists[slot], slot_link) {
				int start = percpu_find_fit(c, bits, align_bits);
				if (start < 0) {
					// Slots 1 and 2 mean a longest run below 32 bytes. Parking such a chunk in
					// slot 0 spares later searches, until a change of its computed slot makes
					// percpu_chunk_relocate move it. The list walk must be the safe variant
					// because of this move.
					if (slot < 3 && c != percpu_reserved_chunk)
						list_move(&c->slot_link, &percpu_slot_lists[0]);
					continue;
				}
				off = percpu_alloc_area(c, bits, align_bits, start);
				if (off >= 0) {
					chunk = c;
					goto found;
				}
			}
		}
		// Creating a chunk may sleep, so interrupts come back on first. Atomic callers stop here.
		local_irq_restore(flags);
		if (atomic) {
			err = "atomic alloc failed, no space left";
			goto fail;
		}
		// An interrupt may have freed a whole chunk since the search, in which case no new one is
		// needed. Either way the loop searches again, because an atomic caller could take the
		// space first.
		if (list_empty(&percpu_slot_lists[percpu_empty_slot])) {
			struct percpu_chunk *c = percpu_create_chunk(gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN));
			if (!c) {
				err = "failed to allocate new chunk";
				goto fail;
			}
			local_irq_save(flags);
			list_add(&c->slot_link, &percpu_slot_lists[percpu_chunk_slot(c)]);
		} else {
			local_irq_save(flags);
		}
	}
found:
	local_irq_restore(flags);
	// Ordinary requests arrive with a valid offset; a negative one comes from the reserved path.
	if (off < 0)
		goto fail;
	if (!atomic)
		mutex_unlock(&percpu_alloc_mutex);
	if (percpu_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
		percpu_balance_queue();
	// Reused areas hold old data, and new chunks are not requested zeroed. The area is already
	// marked used, so clearing it with interrupts on does not race with another allocation.
	memset((char *)chunk->base + off, 0, size);
	return (char *)chunk->base + off;

fail:
	// The budget allows 10 reports in all; the last one also announces that warnings stop.
	if (!nowarn && percpu_warn_budget > 0) {
		pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, atomic, err);
		if (!atomic)
			dump_stack();
		if (!--percpu_warn_budget)
			pr_info("percpu: limit reached, disable warning\n");
	}
	if (atomic) {
		// An atomic caller cannot add memory itself. The flag makes the balance work aim for the
		// high mark even if enough empty pages are counted, as they may lie in scattered runs.
		percpu_atomic_failed = true;
		percpu_balance_queue();
	} else {
		mutex_unlock(&percpu_alloc_mutex);
	}
	return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return percpu_alloc_core(size, align, false, gfp); }

void *__alloc_percpu(size_t size, size_t align) { return percpu_alloc_core(size, align, false, GFP_KERNEL); }

void *__alloc_reserved_percpu(size_t size, size_t align) { return percpu_alloc_core(size, align, true, GFP_KERNEL); }

// Accepts null and works with interrupts masked, so it does not sleep. Giving back a chunk can,
// and is left to the balance work.
void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct percpu_chunk *chunk = percpu_chunk_of(ptr);
	percpu_free_area(chunk, (int)((char *)ptr - (char *)chunk->base));
	// percpu_free_area has already moved the chunk to the empty slot. One empty chunk is kept as a
	// spare, so the work is queued just when the slot holds another.
	if (chunk->free_size == (int)percpu_unit_size) {
		struct percpu_chunk *pos;
		list_for_each_entry(pos, &percpu_slot_lists[percpu_empty_slot], slot_link) {
			if (pos != chunk) {
				percpu_balance_queue();
				break;
			}
		}
	}
	local_irq_restore(flags);
}

unsigned long percpu_page_total(void) { return percpu_populated_pages * (unsigned long)percpu_unit_count; }

/* ---- Balance work ---- */

// Gives back the chunks of the empty slot after its first; with only_unused,
// only those holding no empty populated page.
static void percpu_release_free_chunks(bool only_unused)
{
	// Called with the mutex held and interrupts masked. Chunks are first moved to this private
	// list, out of reach of atomic allocations, before interrupts are enabled again.
	LIST_HEAD(to_free);
	struct list_head *empty = &percpu_slot_lists[percpu_empty_slot];
	struct percpu_chunk *chunk, *next;
	list_for_each_entry_safe(chunk, next, empty, slot_link) {
		if (chunk == list_first_entry(empty, struct percpu_chunk, slot_link))
			continue;
		if (WARN_ON(chunk->fixed))
			continue;
		if (only_unused && chunk->empty_populated)
			continue;
		list_move(&chunk->slot_link, &to_free);
	}
	list_for_each_entry_safe(chunk, next, &to_free, slot_link) {
		list_del_init(&chunk->slot_link);
		// Destroying a chunk and cond_resched need interrupts on. They are masked again before the
		// next step, as the caller expects.
		local_irq_enable();
		percpu_destroy_chunk(chunk);
		cond_resched();
		local_irq_disable();
	}
}

static void percpu_balance_run(struct work_struct *work)
{
	(void)work;
	mutex_lock(&percpu_alloc_mutex);
	local_irq_disable();
	percpu_release_free_chunks(false);
	// Every chunk's pages are always present, so keeping empty pages means
	// keeping a spare chunk when too few empty pages remain.
	int target;
	// Read and cleared with interrupts masked, so a failure raised by an interrupt afterwards is
	// kept for the next run.
	if (percpu_atomic_failed) {
		target = PCPU_EMPTY_POP_PAGES_HIGH;
		percpu_atomic_failed = false;
	} else {
		// With 1 empty page left the target is 3; with 9 the difference is -5 and is clamped to 0.
		// The target decides whether to add a chunk, not how large it is.
		target = clamp(PCPU_EMPTY_POP_PAGES_HIGH - percpu_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
	}
	if (target > 0 && list_empty(&percpu_slot_lists[percpu_empty_slot])) {
		local_irq_enable();
		struct percpu_chunk *chunk = percpu_create_chunk(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
		local_irq_disable();
		// A failed creation is tolerated here; a later shortage queues the work again.
		if (chunk)
			list_add(&chunk->slot_link, &percpu_slot_lists[percpu_chunk_slot(chunk)]);
	}
	percpu_release_free_chunks(true);
	local_irq_enable();
	mutex_unlock(&percpu_alloc_mutex);
}

int percpu_async_enable(void)
{
	percpu_async_ready = true;
	return 0;
}
subsys_initcall(percpu_async_enable);

/* ---- Start-up ---- */

struct pcpu_layout *percpu_layout_alloc(int nr_groups, int nr_units)
{
	// Record, group table and unit map share one memblock allocation. Rounding to 4 aligns the
	// map's unsigned ints, and NR_CPUS in the map means no processor is assigned to that unit.
	size_t base = ALIGN(sizeof(struct pcpu_layout) + nr_groups * sizeof(struct pcpu_group_info), 4);
	size_t bytes = PAGE_ALIGN(base + nr_units * sizeof(unsigned int));
	struct pcpu_layout *ai = (struct pcpu_layout *)memblock_alloc(bytes, PAGE_SIZE);
	if (!ai)
		return nullptr;
	memset(ai, 0, bytes);
	unsigned int *map = (unsigned int *)((char *)ai + base);
	ai->groups[0].cpu_of_unit = map;
	for (int i = 0; i < nr_units; i++)
		map[i] = NR_CPUS;
	ai->nr_groups = nr_groups;
	// percpu_layout_free has no other source for the size to give back.
	ai->record_bytes = bytes;
	return ai;
}

void percpu_layout_free(struct pcpu_layout *ai) { memblock_free(ai, ai->record_bytes); }

void percpu_dump_layout(const char *lvl, const struct pcpu_layout *ai)
{
	// For the layout built by percpu_areas_setup this prints s0 r0 d32768 u32768 alloc=1*32768.
	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", lvl, ai->static_bytes, ai->reserved_size,
	       ai->dyn_size, ai->unit_size, ai->alloc_bytes / ai->atom_bytes, ai->atom_bytes);
	for (int g = 0; g < ai->nr_groups; g++) {
		printk("%spcpu-alloc: [%0*d] ", lvl, 1, g);
		for (unsigned int u = 0; u < ai->groups[g].unit_count; u++) {
			if (ai->groups[g].cpu_of_unit[u] != NR_CPUS)
				pr_cont("%0*d ", 1, (int)ai->groups[g].cpu_of_unit[u]);
			else
				pr_cont("%s ", "-");
		}
		pr_cont("\n");
	}
}

[[noreturn]] static void percpu_setup_fail(const struct pcpu_layout *ai, const char *why)
{
	pr_emerg("percpu: failed to initialize, %s\n", why);
	pr_emerg("percpu: cpu_possible_mask=%*pb\n", 1, "\x01");
	percpu_dump_layout(KERN_EMERG, ai);
	BUG();
}

// Panics instead of returning null, so the start-up code uses the result unchecked. The memory is
// zeroed, as percpu_meta_zalloc does later.
static void *percpu_boot_alloc(size_t size, size_t align, const char *who)
{
	void *p = memblock_alloc(size, align);
	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", who, size);
	memset(p, 0, size);
	return p;
}

// Needs percpu_chunk_record_size to be set already. The region is widened to whole pages: one
// starting 256 bytes into a page gets a lead_skip of 256, which is 64 bits marked used.
static struct percpu_chunk *pcpu_alloc_first_chunk(unsigned long addr, int size)
{
	unsigned long start = addr & PAGE_MASK, end = PAGE_ALIGN(addr + size);
	int region_bits = (int)((end - start) / PCPU_MIN_ALLOC_SIZE);
	static const char who[] = "pcpu_alloc_first_chunk";
	struct percpu_chunk *chunk = (struct percpu_chunk *)percpu_boot_alloc(percpu_chunk_record_size, 32, who);
	INIT_LIST_HEAD(&chunk->slot_link);
	chunk->base = (void *)start;
	chunk->page_total = (int)((end - start) >> PAGE_SHIFT);
	chunk->used_bits = (unsigned long *)percpu_boot_alloc(BITS_TO_LONGS(region_bits) * sizeof(long), 32, who);
	chunk->boundary_bits = (unsigned long *)percpu_boot_alloc(BITS_TO_LONGS(region_bits + 1) * sizeof(long), 32, who);
	chunk->block_info = (struct percpu_block_hints *)percpu_boot_alloc(
		chunk->page_total * sizeof(struct percpu_block_hints), 32, who);
	chunk->fixed = true;
	chunk->lead_skip = (int)(addr - start);
	chunk->tail_skip = (int)(end - (addr + size));
	for (int b = 0; b < chunk->page_total; b++)
		hints_init(&chunk->block_info[b], PCPU_BLOCK_BITS);
	hints_init(&chunk->summary, region_bits);
	bitmap_fill(chunk->populated_map, chunk->page_total);
	// Counts all pages as empty at first; the refresh at the end takes off those partly covered by
	// the skipped edges.
	chunk->populated_count = chunk->empty_populated = chunk->page_total;
	// Counts managed bytes alone, not the skipped edges.
	chunk->free_size = size;
	// The bytes outside the managed region are never handed out.
	int lead = chunk->lead_skip / PCPU_MIN_ALLOC_SIZE, tail = chunk->tail_skip / PCPU_MIN_ALLOC_SIZE;
	if (lead || tail) {
		if (lead) {
			bitmap_set(chunk->used_bits, 0, lead);
			__set_bit(0, chunk->boundary_bits);
			__set_bit(lead, chunk->boundary_bits);
		}
		if (tail) {
			bitmap_set(chunk->used_bits, region_bits - tail, tail);
			__set_bit(region_bits - tail, chunk->boundary_bits);
			__set_bit(region_bits, chunk->boundary_bits);
		}
		percpu_refresh_hints(chunk, 0, chunk->page_total - 1);
	}
	return chunk;
}

void pcpu_setup_first_chunk(const struct pcpu_layout *ai, void *base_addr)
{
	size_t size_sum = ai->static_bytes + ai->reserved_size + ai->dyn_size;
// Passes the text of the failed condition on, so the boot message names the check that stopped the
// system.
#define PCPU_SETUP_BUG_ON(cond)                      \
	do {                                         \
		if (unlikely(cond))                  \
			percpu_setup_fail(ai, #cond); \
	} while (0)
	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
	PCPU_SETUP_BUG_ON(!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE));
	if (ai->nr_groups != 1) {
		pr_crit("percpu: can't handle more than one group\n");
		percpu_setup_fail(ai, "pcpu_verify_alloc_info(ai) < 0");
	}
	size_t pages = ai->groups[0].unit_count * ai->unit_size / PAGE_SIZE;
	// Page blocks come in powers of two. A unit of 6 pages would occupy 8, and the warning reports
	// 8 - 6 = 2 wasted.
	if (pages & (pages - 1))
		pr_warn("percpu: wasting %zu pages per chunk\n", ((size_t)1 << fls_size(pages)) - pages);
	static const char who[] = "pcpu_setup_first_chunk";
	(void)percpu_boot_alloc(ai->nr_groups * 2 * sizeof(unsigned long), 32, who);
	bool mapped = false;
	for (unsigned int u = 0; u < ai->groups[0].unit_count; u++) {
		unsigned int cpu = ai->groups[0].cpu_of_unit[u];
		if (cpu == NR_CPUS)
			continue;
		PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
		// With one processor a second assigned unit is an error, as is having none.
		PCPU_SETUP_BUG_ON(mapped); /* unit_map[cpu] != UINT_MAX */
		mapped = true;
	}
	if (!mapped)
		percpu_setup_fail(ai, "unit_map[cpu] == UINT_MAX");
#undef PCPU_SETUP_BUG_ON
	percpu_dump_layout(KERN_DEBUG, ai);

	// The order matters: the slot number needs the unit size, and the first chunk needs the record
	// size and the slot lists.
	percpu_unit_pages = ai->unit_size >> PAGE_SHIFT;
	percpu_unit_size = ai->unit_size;
	percpu_chunk_record_size =
		sizeof(struct percpu_chunk) + BITS_TO_LONGS(percpu_unit_pages) * sizeof(unsigned long);
	// Half of a 32 KiB unit falls in slot 12, so wholly free chunks get 13, the release slot is
	// 14, and 15 list heads are allocated.
	percpu_empty_slot = percpu_size_slot(percpu_unit_size / 2) + 1;
	percpu_set_aside_slot = percpu_empty_slot - 1;
	percpu_release_slot = percpu_empty_slot + 1;
	percpu_slot_count = percpu_release_slot + 1;
	percpu_unit_count = 1;
	percpu_unit_offsets_store[0] = 0;
	percpu_group_sizes_store[0] = ai->unit_size;
	percpu_slot_lists = (struct list_head *)percpu_boot_alloc(percpu_slot_count * sizeof(struct list_head), 32, who);
	for (int i = 0; i < percpu_slot_count; i++)
		INIT_LIST_HEAD(&percpu_slot_lists[i]);

	// The dynamic area begins after the static and reserved parts.
	unsigned long dyn_start = (unsigned long)base_addr + ALIGN(ai->static_bytes, PCPU_MIN_ALLOC_SIZE) +
				  ai->reserved_size;
	percpu_first_chunk = pcpu_alloc_first_chunk(dyn_start, (int)ai->dyn_size);
	// Assigned, not added: refreshing trimmed edges may already have changed the counter.
	percpu_empty_pop_pages = percpu_first_chunk->empty_populated;
	percpu_chunk_relocate(percpu_first_chunk, -1);
	percpu_base_addr = base_addr;
	percpu_populated_pages += size_sum >> PAGE_SHIFT;
}

void percpu_areas_setup(void)
{
	struct pcpu_layout *ai = percpu_layout_alloc(1, 1);
	void *unit = ai ? memblock_alloc(PERCPU_UNIT_SIZE, PAGE_SIZE) : nullptr;
	if (!unit)
		panic("Failed to allocate memory for percpu areas.");
	// Static and reserved sizes stay 0 from the zeroed record, so the whole unit is dynamic.
	ai->dyn_size = ai->unit_size = ai->atom_bytes = ai->alloc_bytes = PERCPU_UNIT_SIZE;
	ai->groups[0].unit_count = 1;
	ai->groups[0].cpu_of_unit[0] = 0;
	pcpu_setup_first_chunk(ai, unit);
	// The layout is needed during setup alone; the unit itself stays allocated as the first
	// chunk's memory.
	percpu_layout_free(ai);
}
