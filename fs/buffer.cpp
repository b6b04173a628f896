// Buffer heads: the records and their rings, the block-device buffer
// cache with its recently-used array, single-buffer I/O with its
// completions and error reports, and dirty and associated buffers.
#include <zelvo/buffer_head.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/dump_stack.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/errseq.h>
#include <zelvo/folio_batch.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/iomap.h>
#include <zelvo/irqflags.h>
#include <zelvo/memcontrol.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/log2.h>
#include <zelvo/swap.h>
#include <zelvo/timer.h>
#include <zelvo/wait_bit.h>
#include <zelvo/writeback.h>
#include "internal.h"

// ---- Records and the limit ----

static struct kmem_cache *bh_cachep;
// The live count goes up in alloc_buffer_head and down in free_buffer_head, and each of those
// calls also passes through buffer_head_recount.
struct buffer_head_tally buffer_head_tally;
u32 buffer_head_limit;
// Refreshed only by buffer_head_recount, so it can lag behind the live count by up to 4096 calls.
int too_many_buffer_heads;

// The limit is re-read only every 4097 counted calls, so that allocating
// and freeing cost two counter updates.
static void buffer_head_recount(void)
{
	// The counter climbs from 0 to 4096 over 4096 calls; the next call finds 4096, fails this test
	// and does the comparison.
	if (buffer_head_tally.calls_since_recount <= 4095) {
		buffer_head_tally.calls_since_recount++;
		return;
	}
	buffer_head_tally.calls_since_recount = 0;
	too_many_buffer_heads = (u32)buffer_head_tally.live > buffer_head_limit;
}

// The record comes back zeroed, so it has no users, no state bits and no associated mapping. The
// list link must still point to itself, because free_buffer_head stops the kernel on a link that
// is not empty.
struct buffer_head *alloc_buffer_head(gfp_t gfp)
{
	auto *bh = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp);
	if (bh) {
		INIT_LIST_HEAD(&bh->b_assoc_link);
		buffer_head_tally.live++;
		buffer_head_recount();
	}
	return bh;
}

// The caller must have taken the buffer off any associated list first; freeing a listed record
// would leave its neighbours pointing at freed memory.
void free_buffer_head(struct buffer_head *bh)
{
	BUG_ON(!list_empty(&bh->b_assoc_link));
	kmem_cache_free(bh_cachep, bh);
	buffer_head_tally.live--;
	buffer_head_recount();
}

void folio_set_bh(struct buffer_head *bh, struct folio *folio, unsigned long offset)
{
	BUG_ON(offset >= folio_size(folio));
	bh->b_host_folio = folio;
	bh->b_addr = (char *)folio_address(folio) + offset;
}

// Returns a chain ended by a null pointer, not a ring: callers close it with ring_close before
// attaching it. With retry unset, a failed allocation gives back null and leaves no records
// behind.
struct buffer_head *folio_alloc_buffers(struct folio *folio, unsigned long size, bool retry)
{
	gfp_t gfp = GFP_NOFS | __GFP_ACCOUNT;
	if (retry)
		gfp |= __GFP_NOFAIL;
	// The records are charged to the cgroup that owns the folio.
	struct mem_cgroup *old = set_active_memcg(folio_memcg(folio));
	struct buffer_head *head = nullptr;
	// Runs from the end of the folio to its start and pushes each record at the front, so the
	// chain ends up in ascending order. For 4096 bytes and size 1024 the offsets are 3072, 2048,
	// 1024, 0. The offset is signed because the loop ends by going below zero.
	for (long offset = (long)(folio_size(folio) - size); offset >= 0; offset -= (long)size) {
		struct buffer_head *bh = alloc_buffer_head(gfp);
		if (!bh) {
			// Unwinds the partial chain. The loop leaves head null, which is what the caller then
			// receives.
			while (head) {
				bh = head->b_folio_next;
				free_buffer_head(head);
				head = bh;
			}
			break;
		}
		bh->b_folio_next = head;
		// All ones stands for no block yet; the number means nothing until the buffer is marked
		// mapped.
		bh->b_blocknr = ~0ULL;
		bh->b_size = (u32)size;
		folio_set_bh(bh, folio, (unsigned long)offset);
		head = bh;
	}
	// Reached after a failed allocation too, so the task's previous memory cgroup is restored on
	// both outcomes.
	set_active_memcg(old);
	return head;
}

struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, bool retry)
{
	return folio_alloc_buffers(page_folio(page), size, retry);
}

// The ring's folio reference, private word and private flag.
static void folio_attach_buffers(struct folio *folio, struct buffer_head *head)
{
	// This reference belongs to the ring as a whole, not to each buffer, and is dropped by
	// try_to_free_buffers when the ring is detached.
	get_page(&folio->page);
	folio->page.private_ = (unsigned long)head;
	page_flag_set(&folio->page, PG_private);
}

// Needs a non-null chain that still ends in a null pointer; on a ring that is already closed the
// walk would not end.
static struct buffer_head *ring_close(struct buffer_head *head)
{
	struct buffer_head *tail = head;
	while (tail->b_folio_next)
		tail = tail->b_folio_next;
	tail->b_folio_next = head;
	return tail;
}

// The allocation is made with retry set, so its result is used without a null test. The given
// state bits go to each buffer before the ring can be seen through the folio.
struct buffer_head *folio_create_empty_buffers(struct folio *folio, unsigned long blocksize, u32 state)
{
	struct buffer_head *head = folio_alloc_buffers(folio, blocksize, true);
	for (struct buffer_head *bh = head; bh; bh = bh->b_folio_next)
		bh->b_state |= state;
	ring_close(head);

	struct address_space *mapping = folio_mapping(folio);
	if (mapping)
		spin_lock(&mapping->private_lock);
	// Sampled and attached under one hold of the private lock. block_dirty_folio walks the ring
	// and sets the folio's dirty flag under the same lock, so a folio cannot become dirty that way
	// between this test and the attachment and leave clean buffers behind.
	bool dirty = page_flag_test(&folio->page, PG_dirty);
	bool uptodate = page_flag_test(&folio->page, PG_uptodate);
	if (dirty || uptodate) {
		struct buffer_head *bh = head;
		do {
			if (dirty && !buffer_dirty(bh))
				buffer_set(bh, BUFFER_DIRTY);
			if (uptodate && !buffer_uptodate(bh))
				buffer_set(bh, BUFFER_UPTODATE);
			bh = bh->b_folio_next;
		} while (bh != head);
	}
	folio_attach_buffers(folio, head);
	if (mapping)
		spin_unlock(&mapping->private_lock);
	return head;
}

void create_empty_buffers(struct page *page, unsigned long blocksize, u32 state)
{
	folio_create_empty_buffers(page_folio(page), blocksize, state);
}

// An existing ring is returned as it is: the block size and the state argument matter only when a
// new ring has to be made.
struct buffer_head *folio_get_or_create_buffers(struct folio *folio, struct inode *inode, u32 state)
{
	BUG_ON(!page_flag_test(&folio->page, PG_locked));
	struct buffer_head *head = folio_first_buffer(folio);
	if (!head)
		head = folio_create_empty_buffers(folio, 1UL << inode->i_block_bits, state);
	return head;
}

void touch_buffer(struct buffer_head *bh) { folio_mark_accessed(bh->b_host_folio); }

void __lock_buffer(struct buffer_head *bh)
{
	// A wake-up does not hand over the lock. Another task may take the bit first, so each waiter
	// tries again and goes back to sleep if it loses.
	while (!buffer_trylock(bh))
		wait_on_bit_io(&bh->b_state, BUFFER_LOCKED, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(struct buffer_head *bh)
{
	// Release order makes everything written under the lock visible to the next holder. The full
	// barrier after it keeps the cleared bit ahead of the check for waiters in the wake-up;
	// without it a task just going to sleep could be missed.
	__atomic_fetch_and(&bh->b_state, ~(1u << BUFFER_LOCKED), __ATOMIC_RELEASE);
	smp_mb();
	wake_up_bit(&bh->b_state, BUFFER_LOCKED);
}

void __wait_on_buffer(struct buffer_head *bh) { wait_on_bit_io(&bh->b_state, BUFFER_LOCKED, TASK_UNINTERRUPTIBLE); }

// All or nothing: the first pass only looks for busy buffers, and nothing is changed until the
// whole ring has passed. True means that the folio has no buffers on return, also when it had none
// to begin with.
bool try_to_free_buffers(struct folio *folio)
{
	BUG_ON(!page_flag_test(&folio->page, PG_locked));
	if (page_flag_test(&folio->page, PG_writeback))
		return false;
	struct buffer_head *head = folio_first_buffer(folio);
	if (!head)
		return true;

	struct address_space *mapping = folio_mapping(folio);
	if (mapping)
		spin_lock(&mapping->private_lock);
	struct buffer_head *bh = head;
	do {
		// A held reference, a pending write or running I/O each keep the ring. The recently-used
		// array holds references as well, so a clean idle buffer still listed there makes this
		// fail until its slot is released.
		if (atomic_read(&bh->b_users) || (bh->b_state & ((1u << BUFFER_DIRTY) | (1u << BUFFER_LOCKED)))) {
			if (mapping)
				spin_unlock(&mapping->private_lock);
			return false;
		}
		bh = bh->b_folio_next;
	} while (bh != head);
	// The first loop ended with bh back at head, so this one goes round the full ring again, as
	// does the freeing loop below.
	do {
		if (bh->b_assoc_mapping) {
			list_del_init(&bh->b_assoc_link);
			bh->b_assoc_mapping = nullptr;
		} else {
			WARN_ON(!list_empty(&bh->b_assoc_link));
		}
		bh = bh->b_folio_next;
	} while (bh != head);
	// Once the flag and the private word are cleared under the lock, the ring can no longer be
	// reached through the folio, which is why the records can be freed after the lock is dropped.
	bool attached = page_flag_test_clear(&folio->page, PG_private);
	folio->page.private_ = 0;
	// A folio whose buffers were all clean has nothing left to write.
	if (mapping && page_flag_test(&folio->page, PG_dirty))
		__folio_cancel_dirty(folio);
	if (mapping)
		spin_unlock(&mapping->private_lock);
	// Gives back the reference taken by folio_attach_buffers.
	if (attached)
		put_page(&folio->page);

	do {
		// The link is read before the record is freed. After the first round head is compared only
		// as an address and not followed.
		struct buffer_head *next = bh->b_folio_next;
		free_buffer_head(bh);
		bh = next;
	} while (bh != head);
	return true;
}

// ---- The recently-used array ----

#define RECENT_BUFFERS 16
// Each filled slot owns one reference to its buffer, and slot 0 is the most recent. The lists are
// per processor.
static struct buffer_head *recent_buffers[NR_CPUS][RECENT_BUFFERS];

struct buffer_head *const *recent_buffers_slots(void) { return recent_buffers[smp_processor_id()]; }

// A hit needs the same block, device and size. The caller gets a reference of its own, on top of
// the one the slot keeps.
static struct buffer_head *recent_lookup(struct block_device *bdev, u64 block, unsigned int size)
{
	struct buffer_head **slots = recent_buffers[smp_processor_id()];
	BUG_ON(irqs_disabled());
	for (unsigned int i = 0; i < RECENT_BUFFERS; i++) {
		struct buffer_head *bh = slots[i];
		if (bh && bh->b_blocknr == block && bh->b_blockdev == bdev && bh->b_size == size) {
			if (i) {
				// Moves a hit to the front. For a hit in slot 3, slots 0 to 2 shift to 1 to 3,
				// overwriting the old place, and the buffer goes into slot 0. The array's
				// reference moves along with the pointer.
				memmove(&slots[1], &slots[0], i * sizeof(slots[0]));
				slots[0] = bh;
			}
			buffer_get(bh);
			return bh;
		}
	}
	return nullptr;
}

static void recent_install(struct buffer_head *bh)
{
	BUG_ON(irqs_disabled());
	// Migration is draining every cache; a new pin would defeat it.
	if (lru_cache_disabled())
		return;
	struct buffer_head **slots = recent_buffers[smp_processor_id()];
	struct buffer_head *carried = bh;
	// Puts the buffer in front and pushes each entry one slot down. If the buffer turns up in its
	// old slot the shift stops there: A, B, C with C installed becomes C, A, B. That buffer
	// already had the array's reference, so none is added.
	for (unsigned int i = 0; i < RECENT_BUFFERS; i++) {
		struct buffer_head *out = slots[i];
		slots[i] = carried;
		carried = out;
		if (out == bh)
			return;
	}
	// Reached only when the buffer was not in the array. It gains the array's reference, and the
	// entry pushed out of the last slot, if there was one, loses its own.
	buffer_get(bh);
	if (carried)
		__brelse(carried);
}

static void recent_buffers_release(unsigned int cpu)
{
	struct buffer_head **slots = recent_buffers[cpu];
	for (unsigned int i = 0; i < RECENT_BUFFERS; i++) {
		if (slots[i]) {
			__brelse(slots[i]);
			slots[i] = nullptr;
		}
	}
}

void recent_buffers_release_local(void) { recent_buffers_release(smp_processor_id()); }

static bool recent_buffers_in_use(unsigned int cpu)
{
	for (unsigned int i = 0; i < RECENT_BUFFERS; i++)
		if (recent_buffers[cpu][i])
			return true;
	return false;
}

void invalidate_bh_lrus(void)
{
	// One processor: its array is released here, with interrupts off as
	// the cross-processor call would run it.
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		// Processors with an empty array are skipped, so interrupts are turned off only where
		// there is something to release.
		if (!recent_buffers_in_use(cpu))
			continue;
		unsigned long flags;
		local_irq_save(flags);
		recent_buffers_release(cpu);
		local_irq_restore(flags);
	}
}

static int buffer_cpu_dead(unsigned int cpu)
{
	recent_buffers_release(cpu);
	// The tally is a single instance here: a dead processor's count is
	// already the current one's.
	return 0;
}

void buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
	// A tenth of the free buffer pages, expressed in records. With 1000 such pages and, say, 32
	// records to a page, that is 100 pages or 3200 records.
	buffer_head_limit = (u32)(nr_free_buffer_pages() * 10 / 100) * (u32)(PAGE_SIZE / sizeof(struct buffer_head));
	int ret = __cpuhp_setup_state(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", false, nullptr, buffer_cpu_dead, false);
	WARN_ON(ret < 0);
}

// ---- The block-device cache ----

static struct address_space *bdev_mapping(struct block_device *bdev) { return bdev->inode->i_map; }

// The device's block count for this size; all ones without a known size.
static u64 bdev_end_block(struct block_device *bdev, unsigned int size)
{
	if (!bdev->nr_sectors)
		return ~0ULL;
	// The shift rounds down, so a partial block at the end of the device does not count: 2001
	// sectors of 512 bytes with size 1024 give 1000 blocks.
	return ((u64)bdev->nr_sectors << SECTOR_SHIFT) >> ilog2(size);
}

// Lets through one report per second, since a mismatch can be hit again on each retry of a lookup.
static DEFINE_RATELIMIT_STATE(slow_lookup_rs, HZ, 1);

// Looks in the device's page cache without creating anything. A buffer that is found comes back
// with a reference for the caller.
static struct buffer_head *__find_get_block_slow(struct block_device *bdev, u64 block, unsigned int size)
{
	struct address_space *mapping = bdev_mapping(bdev);
	unsigned int bits = bdev->inode->i_block_bits;
	// No buffer of such a size is ever made.
	if (size < 512 || size > PAGE_SIZE || (size & (size - 1)))
		return nullptr;
	// The folio is found by the requested size, as grow_buffers places it:
	// by the device's block size a request of another size would look in
	// one folio and grow another, for ever.
	unsigned long index = (unsigned long)(block >> (PAGE_SHIFT - (unsigned int)__builtin_ctz(size)));
	struct folio *folio = __filemap_get_folio(mapping, index, FGP_ACCESSED, 0);
	if (IS_ERR(folio))
		return nullptr;

	struct buffer_head *found = nullptr;
	// Keeps try_to_free_buffers from taking the ring apart during the walk. The reference is taken
	// under the same lock under which that function checks for users, so a buffer found here
	// cannot be freed in between.
	spin_lock(&mapping->private_lock);
	struct buffer_head *head = folio_first_buffer(folio);
	if (head) {
		bool all_mapped = true;
		struct buffer_head *bh = head;
		do {
			if (!buffer_mapped(bh)) {
				all_mapped = false;
			} else if (bh->b_blocknr == block && bh->b_size == size) {
				buffer_get(bh);
				found = bh;
				break;
			}
			bh = bh->b_folio_next;
		} while (bh != head);
		// Unmapped buffers are a ring still being set up: not worth a report.
		if (!found && all_mapped) {
			ratelimit_set_flags(&slow_lookup_rs, RATELIMIT_REPORT_BY_OWNER);
			if (__ratelimit(&slow_lookup_rs))
				printk(KERN_DEFAULT "__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, "
						    "b_state=0x%08lx, b_size=%zu, device %pg blocksize: %d\n",
				       (unsigned long long)block, (unsigned long long)head->b_blocknr,
				       (unsigned long)head->b_state, (size_t)head->b_size, bdev, 1 << bits);
		}
	}
	spin_unlock(&mapping->private_lock);
	// The folio reference can go although the buffer is returned: the buffer's own reference keeps
	// the ring attached, and the ring holds a reference to the folio.
	folio_put_refs(folio, 1);
	return found;
}

// Tries the recently-used array first and the page cache second, installing what the second finds.
// Only the first path needs touch_buffer, because the page cache lookup asks for the access mark
// itself.
struct buffer_head *__find_get_block(struct block_device *bdev, u64 block, unsigned int size)
{
	struct buffer_head *bh = recent_lookup(bdev, block, size);
	if (bh) {
		touch_buffer(bh);
		return bh;
	}
	bh = __find_get_block_slow(bdev, block, size);
	if (bh)
		recent_install(bh);
	return bh;
}

// 1 when the requested block now has a buffer, 0 to retry (a busy ring of
// another size), -EIO or -ENXIO when it never will.
static int grow_buffers(struct block_device *bdev, u64 block, unsigned int size, gfp_t gfp)
{
	unsigned int sizebits = PAGE_SHIFT - (unsigned int)__builtin_ctz(size);
	// Refuses a block whose folio index would not fit in 32 bits. With 1024-byte blocks in
	// 4096-byte pages sizebits is 2: block 2^34 leaves 4 >> 2 = 1 and is refused, while 2^34 - 1
	// leaves 3 >> 2 = 0 and passes.
	if ((u32)(block >> 32) >> sizebits) {
		pr_err("%s: requested out-of-range block %llu for device %pg\n", "grow_buffers",
		       (unsigned long long)block, bdev);
		return -EIO;
	}
	unsigned long index = (unsigned long)(block >> sizebits);
	struct address_space *mapping = bdev_mapping(bdev);
	// The mapping's own mask loses the filesystem bit, so that reclaim started by this allocation
	// does not call back into a filesystem. The caller's bits are added after that.
	gfp_t fgfp = (mapping->gfp_mask & ~__GFP_FS) | gfp | __GFP_NOFAIL;
	struct folio *folio = __filemap_get_folio(mapping, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, fgfp);
	if (IS_ERR(folio))
		return PTR_ERR(folio);

	int ret = 0;
	struct buffer_head *head = folio_first_buffer(folio);
	// A folio carries buffers of one size. A ring of another size is freed first; if one of its
	// buffers is busy, ret stays 0 and __getblk_gfp waits and tries again.
	if (head && head->b_size != size) {
		if (!try_to_free_buffers(folio))
			goto out;
		head = nullptr;
	}
	// Held until the block numbers and mapped bits are set, so __find_get_block_slow, which walks
	// under the same lock, does not meet a half-numbered ring.
	spin_lock(&mapping->private_lock);
	if (!head) {
		head = folio_alloc_buffers(folio, size, true);
		ring_close(head);
		folio_attach_buffers(folio, head);
	}
	{
		u64 end = bdev_end_block(bdev, size);
		bool uptodate = page_flag_test(&folio->page, PG_uptodate);
		// Number of the folio's first block. With 1024-byte blocks in 4096-byte pages, block 10
		// lies in folio 2, whose buffers are numbered 8 to 11.
		u64 nr = (u64)index << sizebits;
		struct buffer_head *bh = head;
		do {
			if (!buffer_mapped(bh)) {
				bh->b_io_done = nullptr;
				bh->b_io_cookie = nullptr;
				bh->b_blockdev = bdev;
				bh->b_blocknr = nr;
				if (uptodate)
					buffer_set(bh, BUFFER_UPTODATE);
				// A folio can straddle the end of the device. Its buffers past the end stay
				// unmapped, so lookups pass over them and submission refuses them.
				if (nr < end)
					buffer_set(bh, BUFFER_MAPPED);
			}
			nr++;
			bh = bh->b_folio_next;
		} while (bh != head);
		// The folio and its ring stay in the cache even when the requested block itself lies past
		// the end.
		ret = block < end ? 1 : -ENXIO;
	}
	spin_unlock(&mapping->private_lock);
out:
	folio_unlock(folio);
	folio_put_refs(folio, 1);
	return ret;
}

// Returns a referenced buffer whose contents may not have been read yet, or null for a bad size or
// a block that cannot exist. Callers that need the data use __bread_gfp.
struct buffer_head *__getblk_gfp(struct block_device *bdev, u64 block, unsigned int size, gfp_t gfp)
{
	struct buffer_head *bh = __find_get_block(bdev, block, size);
	if (bh)
		return bh;

	unsigned int lbs = bdev_logical_block_size(bdev);
	// A size that is no power of two (1536 passes the other tests) would
	// leave the folio's start uncovered and never be found again.
	if (size % lbs || size < 512 || size > PAGE_SIZE || (size & (size - 1))) {
		pr_err("getblk(): invalid block size %d requested\n", (int)size);
		pr_err("logical block size: %d\n", (int)lbs);
		dump_stack();
		return nullptr;
	}
	// grow_buffers hands back no buffer, so the lookup is repeated to take the reference. The ring
	// may be freed again between the two steps, in which case the loop simply grows it once more.
	for (;;) {
		bh = __find_get_block(bdev, block, size);
		if (bh)
			return bh;
		int ret = grow_buffers(bdev, block, size, gfp);
		if (ret < 0)
			return nullptr;
		// Buffers of another size are still held: let their holders run
		// (nothing preempts this loop).
		if (!ret)
			schedule_timeout_uninterruptible(1);
	}
}

// The result is either a referenced buffer with valid contents or null; on a failed read the
// reference from __getblk_gfp is dropped here.
struct buffer_head *__bread_gfp(struct block_device *bdev, u64 block, unsigned int size, gfp_t gfp)
{
	struct buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
	if (!bh || buffer_uptodate(bh))
		return bh;
	buffer_lock(bh);
	// Tested again under the lock, because another task may have finished the read while this one
	// waited.
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	// This reference belongs to the I/O and is dropped by end_buffer_read_sync. The caller's own
	// is separate and keeps the buffer in place for the test after the wait.
	buffer_get(bh);
	bh->b_io_done = end_buffer_read_sync;
	submit_bh(BIO_OP_READ, bh);
	buffer_wait_unlocked(bh);
	if (buffer_uptodate(bh))
		return bh;
	__brelse(bh);
	return nullptr;
}

void __breadahead(struct block_device *bdev, u64 block, unsigned int size)
{
	struct buffer_head *bh = __getblk_gfp(bdev, block, size, __GFP_MOVABLE);
	if (!bh)
		return;
	// A locked buffer is skipped, since it is probably in use by other I/O and read-ahead is only
	// a hint. The read takes its own reference, so the one held here can be dropped while it is
	// still running.
	if (!buffer_uptodate(bh) && buffer_trylock(bh)) {
		if (!buffer_uptodate(bh))
			__bh_read(bh, BIO_READAHEAD, false);
		else
			unlock_buffer(bh);
	}
	__brelse(bh);
}

void __brelse(struct buffer_head *bh)
{
	// A release with no reference left is reported and ignored, so the count does not go below
	// zero.
	if (atomic_read(&bh->b_users)) {
		buffer_put(bh);
		return;
	}
	printk(KERN_ERR "VFS: brelse: Trying to free free buffer\n");
	__WARN_FLAGS(BUG_FLAG_NO_CUT_HERE | BUG_FLAG_TAINT(TAINT_WARN));
}

// Gives up a pending write: the buffer becomes clean, leaves its file's associated list and loses
// the caller's reference. The list is guarded by the private lock of the device mapping that holds
// the folio, not by that of the file.
void __bforget(struct buffer_head *bh)
{
	buffer_clear(bh, BUFFER_DIRTY);
	if (bh->b_assoc_mapping) {
		struct address_space *mapping = folio_mapping(bh->b_host_folio);
		spin_lock(&mapping->private_lock);
		list_del_init(&bh->b_assoc_link);
		bh->b_assoc_mapping = nullptr;
		spin_unlock(&mapping->private_lock);
	}
	__brelse(bh);
}

// Called for blocks just given to a file. An old dirty copy in the device's cache could otherwise
// be written later, over the file's new data.
void clean_bdev_aliases(struct block_device *bdev, u64 block, u64 len)
{
	struct address_space *mapping = bdev_mapping(bdev);
	unsigned int bits = bdev->inode->i_block_bits;
	// First and last folio of the range. With 1024-byte blocks in 4096-byte pages, block 6 and len
	// 4 cover bytes 6144 to 10239, so the range runs from folio 1 to folio 2.
	unsigned long index = (unsigned long)((block << bits) >> PAGE_SHIFT);
	unsigned long last = (unsigned long)(((block + len - 1) << bits) >> PAGE_SHIFT);
	struct folio_batch fbatch;

	folio_batch_init(&fbatch);
	while (filemap_get_folios(mapping, &index, last, &fbatch)) {
		unsigned int count = folio_batch_count(&fbatch);
		for (unsigned int i = 0; i < count; i++) {
			struct folio *folio = fbatch.entries[i];
			if (!folio_first_buffer(folio))
				continue;
			// The folio lock, not the private lock: this waits for I/O.
			folio_lock(folio);
			// Read again under the folio lock, since the ring seen by the unlocked test above may
			// have been freed meanwhile.
			struct buffer_head *head = folio_first_buffer(folio);
			struct buffer_head *bh = head;
			if (head) {
				do {
					if (buffer_mapped(bh) && bh->b_blocknr >= block) {
						// Block numbers rise around the ring, so the first one past the range ends
						// the search in this folio.
						if (bh->b_blocknr >= block + len)
							break;
						// Dirty is cleared before the wait. In the other order a new write could
						// start from the old contents once the wait was over.
						buffer_clear(bh, BUFFER_DIRTY);
						buffer_wait_unlocked(bh);
						buffer_clear(bh, BUFFER_REQUESTED);
					}
					bh = bh->b_folio_next;
				} while (bh != head);
			}
			folio_unlock(folio);
		}
		folio_batch_release(&fbatch);
		cond_resched();
		// The lookup moves index on past the folios it returned; zero here means that it wrapped
		// at the top of the range.
		if (index > last || !index)
			break;
	}
}

// ---- Buffer I/O ----

static DEFINE_RATELIMIT_STATE(buffer_io_error_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

static void buffer_io_error(struct buffer_head *bh, const char *suffix)
{
	if (buffer_test(bh, BUFFER_QUIET))
		return;
	if (___ratelimit(&buffer_io_error_rs, "buffer_io_error"))
		pr_err("Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_blockdev,
		       (unsigned long long)bh->b_blocknr, suffix);
}

static void buffer_bio_done(struct bio *bio)
{
	auto *bh = (struct buffer_head *)bio->private_data;
	// Copied to the buffer before the completion runs, because that is where buffer_io_error tests
	// it.
	if (bio_flagged(bio, BIO_STATE_QUIET))
		buffer_set(bh, BUFFER_QUIET);
	bh->b_io_done(bh, bio->status == BLK_STATUS_OK);
	bio_put(bio);
}

// Sends one buffer as one bio. The buffer must be locked and mapped, with its completion set, and
// must have a real, written block behind it: delayed and unwritten buffers have to be mapped
// afresh first.
void submit_bh_for_writeback(u32 opf, struct buffer_head *bh, struct writeback_control *wbc)
{
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_io_done);
	BUG_ON(buffer_test(bh, BUFFER_DELAYED));
	BUG_ON(buffer_test(bh, BUFFER_UNWRITTEN));

	// A rewrite forgets the old write error; a read keeps it.
	if (buffer_test_set(bh, BUFFER_REQUESTED) && op_is_write(opf))
		buffer_clear(bh, BUFFER_WRITE_EIO);
	if (buffer_test(bh, BUFFER_META))
		opf |= BIO_META;
	if (buffer_test(bh, BUFFER_PRIO))
		opf |= BIO_PRIO;

	struct bio *bio = bio_alloc_bioset(bh->b_blockdev, 1, opf, GFP_NOIO, &fs_bio_set);
	struct folio *folio = bh->b_host_folio;
	// Converts a block number to 512-byte sectors: block 10 with size 4096 starts at sector 10 * 8
	// = 80.
	bio->cursor.sector = bh->b_blocknr * (bh->b_size >> SECTOR_SHIFT);
	// The remainder of the address is the offset inside the folio, which relies on the folio's
	// memory being aligned to its own size.
	bio_add_folio_unchecked(bio, folio, bh->b_size, (unsigned long)bh->b_addr % folio_size(folio));
	bio->end_io = buffer_bio_done;
	bio->private_data = bh;
	bio_trim_to_device_end(bio);
	// Write-back I/O is the context's block cgroup's, and counts whose
	// cgroup's data this is for the inode's owner vote.
	if (wbc) {
		wbc_associate_bio(wbc, bio);
		wbc_account_cgroup_owner(wbc, &folio->page, bh->b_size);
	}
	submit_bio(bio);
}

void submit_bh(u32 opf, struct buffer_head *bh) { submit_bh_for_writeback(opf, bh, nullptr); }

// The I/O's reference goes first; the lock, still held, keeps try_to_free_buffers away until
// unlock_buffer wakes the waiters. They read the result from the uptodate bit, so it has to be
// settled before the unlock.
void end_buffer_read_sync(struct buffer_head *bh, int success)
{
	buffer_put(bh);
	if (success)
		buffer_set(bh, BUFFER_UPTODATE);
	else
		buffer_clear(bh, BUFFER_UPTODATE);
	unlock_buffer(bh);
}

// A failed write: logged, recorded where the device and the file see it,
// and the memory no longer matches the device.
static void buffer_write_failed(struct buffer_head *bh, const char *suffix)
{
	buffer_io_error(bh, suffix);
	mark_buffer_write_io_error(bh);
	// Waiters such as __sync_dirty_buffer take the missing uptodate bit as the sign that the write
	// failed.
	buffer_clear(bh, BUFFER_UPTODATE);
}

void end_buffer_write_sync(struct buffer_head *bh, int success)
{
	if (success)
		buffer_set(bh, BUFFER_UPTODATE);
	else
		buffer_write_failed(bh, ", lost sync page write");
	unlock_buffer(bh);
	buffer_put(bh);
}

// Takes over the caller's lock, which the completion releases. Without wait, 0 says only that the
// read was submitted. With wait, the caller needs a reference of its own, because the one taken
// here is gone by the time the result is tested.
int __bh_read(struct buffer_head *bh, u32 opf, bool wait)
{
	BUG_ON(!buffer_locked(bh));
	buffer_get(bh);
	bh->b_io_done = end_buffer_read_sync;
	submit_bh(BIO_OP_READ | opf, bh);
	if (wait) {
		buffer_wait_unlocked(bh);
		if (!buffer_uptodate(bh))
			return -EIO;
	}
	return 0;
}

// Reports no errors: callers wait for the buffers and test them one by one. Without force_lock, a
// buffer locked by someone else is passed over and may still be unread on return.
void __bh_read_batch(int nr, struct buffer_head *bhs[], u32 opf, bool force_lock)
{
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = bhs[i];
		if (buffer_uptodate(bh))
			continue;
		if (force_lock)
			buffer_lock(bh);
		else if (!buffer_trylock(bh))
			continue;
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
			continue;
		}
		bh->b_io_done = end_buffer_read_sync;
		buffer_get(bh);
		submit_bh(BIO_OP_READ | opf, bh);
	}
}

// A result of 1 means valid and not locked by this call. A result of 0 leaves the lock with the
// caller, who must start a read, whose completion unlocks, or unlock the buffer.
int bh_uptodate_or_lock(struct buffer_head *bh)
{
	if (buffer_uptodate(bh))
		return 1;
	buffer_lock(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 1;
	}
	return 0;
}

static void buffer_async_read_done(struct buffer_head *bh, int success)
{
	BUG_ON(!buffer_test(bh, BUFFER_ASYNC_READ));
	struct folio *folio = bh->b_host_folio;
	if (success) {
		buffer_set(bh, BUFFER_UPTODATE);
	} else {
		buffer_clear(bh, BUFFER_UPTODATE);
		buffer_io_error(bh, ", async page read");
		page_flag_set(&folio->page, PG_error);
	}

	// Interrupts off: the completions of one folio's buffers finish the
	// folio only once, with the last of them.
	unsigned long flags;
	local_irq_save(flags);
	// Cleared before the ring is walked, so that the last buffer to complete finds no pending one
	// and goes on to finish the folio.
	buffer_clear(bh, BUFFER_ASYNC_READ);
	unlock_buffer(bh);
	bool all_uptodate = true;
	struct buffer_head *tmp = bh;
	do {
		// Every buffer counts here, including those that needed no read; one invalid buffer keeps
		// the whole folio from being marked uptodate.
		if (!buffer_uptodate(tmp))
			all_uptodate = false;
		if (buffer_test(tmp, BUFFER_ASYNC_READ)) {
			BUG_ON(!buffer_locked(tmp));
			local_irq_restore(flags);
			// Another buffer is still being read, and its completion will repeat this walk and
			// unlock the folio.
			return;
		}
		tmp = tmp->b_folio_next;
	} while (tmp != bh);
	local_irq_restore(flags);
	if (all_uptodate)
		page_flag_set(&folio->page, PG_uptodate);
	folio_unlock(folio);
}

void buffer_async_read_io_done(struct buffer_head *bh, int success) { buffer_async_read_done(bh, success); }

// Holds no reference of its own on the buffer: the folio's write-back flag keeps
// try_to_free_buffers from freeing the ring until folio_end_writeback. With four buffers in
// flight, the first three completions return from the loop and the fourth ends write-back.
void end_buffer_async_write(struct buffer_head *bh, int success)
{
	BUG_ON(!buffer_test(bh, BUFFER_ASYNC_WRITE));
	struct folio *folio = bh->b_host_folio;
	if (success) {
		buffer_set(bh, BUFFER_UPTODATE);
	} else {
		buffer_write_failed(bh, ", lost async page write");
		page_flag_set(&folio->page, PG_error);
	}

	unsigned long flags;
	local_irq_save(flags);
	buffer_clear(bh, BUFFER_ASYNC_WRITE);
	unlock_buffer(bh);
	for (struct buffer_head *tmp = bh->b_folio_next; tmp != bh; tmp = tmp->b_folio_next) {
		if (buffer_test(tmp, BUFFER_ASYNC_WRITE)) {
			BUG_ON(!buffer_locked(tmp));
			local_irq_restore(flags);
			return;
		}
	}
	local_irq_restore(flags);
	folio_end_writeback(folio);
}

// The buffer must already be locked. When a neighbour completes, it treats a marked but unlocked
// buffer as a fatal error.
void mark_buffer_async_write_with(struct buffer_head *bh, buffer_io_done_t *done)
{
	bh->b_io_done = done;
	buffer_set(bh, BUFFER_ASYNC_WRITE);
}

void mark_buffer_async_write(struct buffer_head *bh) { mark_buffer_async_write_with(bh, end_buffer_async_write); }

// Waits for the lock but not for the write it starts. The dirty bit is cleared before submission,
// so a change made during the I/O sets it again and is not lost.
void write_dirty_buffer(struct buffer_head *bh, u32 opf)
{
	buffer_lock(bh);
	if (!buffer_test_clear(bh, BUFFER_DIRTY)) {
		unlock_buffer(bh);
		return;
	}
	bh->b_io_done = end_buffer_write_sync;
	buffer_get(bh);
	submit_bh(BIO_OP_WRITE | opf, bh);
}

// A clean buffer gives 0 at once, with no look at earlier failures. Otherwise the write is waited
// for.
int __sync_dirty_buffer(struct buffer_head *bh, u32 opf)
{
	WARN_ON(atomic_read(&bh->b_users) < 1);
	buffer_lock(bh);
	if (!buffer_test_clear(bh, BUFFER_DIRTY)) {
		unlock_buffer(bh);
		return 0;
	}
	// The device may have gone away under it.
	if (!buffer_mapped(bh)) {
		unlock_buffer(bh);
		return -EIO;
	}
	buffer_get(bh);
	bh->b_io_done = end_buffer_write_sync;
	submit_bh(BIO_OP_WRITE | opf, bh);
	buffer_wait_unlocked(bh);
	// Works because buffer_write_failed clears the uptodate bit and a successful write sets it.
	return buffer_uptodate(bh) ? 0 : -EIO;
}

int sync_dirty_buffer(struct buffer_head *bh) { return __sync_dirty_buffer(bh, BIO_SYNC); }

// Records the error in three places: the mapping's error sequence, the superblock's when there is
// a host inode, and the mapping's flag bits, where lack of space is kept apart from other
// failures.
void mapping_record_error(struct address_space *mapping, int err)
{
	__filemap_set_wb_err(mapping, err);
	if (mapping->host)
		errseq_set(&mapping->host->i_super->s_wb_err, err);
	set_bit(err == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
}

static void mapping_record_write_error(struct address_space *mapping) { mapping_record_error(mapping, -EIO); }

void mark_buffer_write_io_error(struct buffer_head *bh)
{
	buffer_set(bh, BUFFER_WRITE_EIO);
	// Both a device user and an fsync of the owning file see it.
	struct address_space *mapping = folio_mapping(bh->b_host_folio);
	if (mapping)
		mapping_record_write_error(mapping);
	// For metadata listed on a file, the folio belongs to the device mapping, so the file's
	// mapping has to be told separately.
	struct address_space *assoc = bh->b_assoc_mapping;
	if (assoc) {
		mapping_record_write_error(assoc);
		if (assoc->host)
			errseq_set(&assoc->host->i_super->s_wb_err, -EIO);
	}
}

// ---- Dirty and associated buffers ----

void mark_buffer_dirty(struct buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	// Skips the atomic update for a buffer that is dirty already. The barrier puts the caller's
	// data changes before the second test: if the bit is still set then, whoever clears it later
	// to write will also see the new data.
	if (buffer_dirty(bh)) {
		smp_mb();
		if (buffer_dirty(bh))
			return;
	}
	// One caller alone turns the bit from clear to set, and only that one goes on to the folio and
	// the inode.
	if (buffer_test_set(bh, BUFFER_DIRTY))
		return;

	struct folio *folio = bh->b_host_folio;
	struct address_space *mapping = nullptr;
	folio_memcg_move_lock(folio);
	// Mapping stays null when the folio was dirty already, which also skips marking the inode
	// below.
	if (!page_flag_test_set(&folio->page, PG_dirty)) {
		mapping = folio_mapping(folio);
		if (mapping)
			folio_tag_dirty_in_mapping(folio, mapping, false);
	}
	folio_memcg_move_unlock(folio);
	if (mapping)
		__mark_inode_dirty(mapping->host, IST_DIRTY_PAGES);
}

// Dirties the whole ring and then the folio, and returns whether the folio was clean before. Only
// in that case are the mapping's tag and the inode updated.
bool block_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	spin_lock(&mapping->private_lock);
	struct buffer_head *head = folio_first_buffer(folio);
	if (head) {
		struct buffer_head *bh = head;
		do {
			if (!buffer_dirty(bh))
				buffer_set(bh, BUFFER_DIRTY);
			bh = bh->b_folio_next;
		} while (bh != head);
	}
	folio_memcg_move_lock(folio);
	// Set before the private lock is dropped, so a ring being attached by
	// folio_create_empty_buffers is either dirtied by the loop above or sees this flag.
	bool newly = !page_flag_test_set(&folio->page, PG_dirty);
	spin_unlock(&mapping->private_lock);
	if (newly)
		folio_tag_dirty_in_mapping(folio, mapping, true);
	folio_memcg_move_unlock(folio);
	if (newly)
		__mark_inode_dirty(mapping->host, IST_DIRTY_PAGES);
	return newly;
}

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
	struct address_space *mapping = inode->i_map;
	struct address_space *dev = folio_mapping(bh->b_host_folio);

	// Comes before the test of b_assoc_mapping. write_associated_buffers clears that field first
	// and tests dirty second, so either it sees the new dirty bit or this function puts the buffer
	// back on the list.
	mark_buffer_dirty(bh);
	// A file's associated buffers all come from one device.
	if (!mapping->private_data)
		mapping->private_data = dev;
	else
		BUG_ON(mapping->private_data != dev);
	// A buffer already listed stays where it is. The list hangs off the file's mapping, but its
	// links are guarded by the device mapping's private lock.
	if (!bh->b_assoc_mapping) {
		spin_lock(&dev->private_lock);
		list_move_tail(&bh->b_assoc_link, &mapping->private_list);
		bh->b_assoc_mapping = mapping;
		spin_unlock(&dev->private_lock);
	}
}

// The caller holds the device mapping's private lock.
static void buffer_unassociate(struct buffer_head *bh)
{
	list_del_init(&bh->b_assoc_link);
	WARN_ON(!bh->b_assoc_mapping);
	bh->b_assoc_mapping = nullptr;
}

// Works in three passes: start a write for each dirty buffer on the list, wait for those in
// flight, then wait for buffers still listed that others are writing. Clean, unlocked buffers
// simply leave the list. The lock is dropped around each step that can sleep.
static int write_associated_buffers(spinlock_t *lock, struct list_head *list)
{
	LIST_HEAD(inflight);
	struct blk_plug plug;
	int err = 0, err2 = 0;

	blk_start_plug(&plug);
	spin_lock(lock);
	while (!list_empty(list)) {
		struct buffer_head *bh = list_first_entry(list, struct buffer_head, b_assoc_link);
		// Saved because buffer_unassociate clears it. It is put back while the buffer is in
		// flight, so that a failed write is still recorded against the file and
		// mark_buffer_dirty_inode does not move the buffer to the file's list.
		struct address_space *m = bh->b_assoc_mapping;
		buffer_unassociate(bh);
		// Orders against mark_buffer_dirty_inode's unlocked test of b_assoc_mapping.
		smp_mb();
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			list_add(&bh->b_assoc_link, &inflight);
			bh->b_assoc_mapping = m;
			if (buffer_dirty(bh)) {
				// Keeps the buffer in memory while the lock is dropped for the write.
				buffer_get(bh);
				spin_unlock(lock);
				write_dirty_buffer(bh, BIO_SYNC);
				__brelse(bh);
				spin_lock(lock);
			}
		}
	}
	spin_unlock(lock);
	// Sends off the requests held back by the plug before any of them is waited for.
	blk_finish_plug(&plug);
	spin_lock(lock);

	// Waited for in the order they were taken from the list.
	while (!list_empty(&inflight)) {
		struct buffer_head *bh = list_last_entry(&inflight, struct buffer_head, b_assoc_link);
		buffer_get(bh);
		struct address_space *m = bh->b_assoc_mapping;
		buffer_unassociate(bh);
		smp_mb();
		// Dirtied again while written: the next fsync writes it.
		if (buffer_dirty(bh)) {
			// Goes back to the file's own list, not to the in-flight one, so a buffer that keeps
			// being dirtied cannot hold up this loop.
			list_add(&bh->b_assoc_link, &m->private_list);
			bh->b_assoc_mapping = m;
		}
		spin_unlock(lock);
		buffer_wait_unlocked(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		__brelse(bh);
		spin_lock(lock);
	}
	spin_unlock(lock);

	// Writes that others started on buffers still listed.
	spin_lock(lock);
restart:
	for (struct list_head *p = list->prev; p != list; p = p->prev) {
		struct buffer_head *bh = list_entry(p, struct buffer_head, b_assoc_link);
		if (buffer_locked(bh)) {
			buffer_get(bh);
			spin_unlock(lock);
			buffer_wait_unlocked(bh);
			if (!buffer_uptodate(bh))
				err2 = -EIO;
			__brelse(bh);
			spin_lock(lock);
			// The list may have changed while the lock was dropped, so p can no longer be followed
			// and the scan starts over.
			goto restart;
		}
	}
	spin_unlock(lock);
	return err ? err : err2;
}

// The lock comes from the device mapping stored by mark_buffer_dirty_inode, the list from the
// file's mapping. With no device recorded or an empty list there is nothing to write.
int sync_mapping_buffers(struct address_space *mapping)
{
	auto *dev = (struct address_space *)mapping->private_data;
	if (!dev || list_empty(&mapping->private_list))
		return 0;
	return write_associated_buffers(&dev->private_lock, &mapping->private_list);
}

bool inode_has_associated_buffers(struct inode *inode) { return !list_empty(&inode->i_own_map.private_list); }

// Only breaks the association: the buffers are neither written nor cleaned, and dirty ones can
// still be written through the device's mapping.
void invalidate_inode_buffers(struct inode *inode)
{
	if (!inode_has_associated_buffers(inode))
		return;
	struct address_space *mapping = &inode->i_own_map;
	auto *dev = (struct address_space *)mapping->private_data;
	spin_lock(&dev->private_lock);
	while (!list_empty(&mapping->private_list))
		buffer_unassociate(list_first_entry(&mapping->private_list, struct buffer_head, b_assoc_link));
	spin_unlock(&dev->private_lock);
}

// Returns 1 once the list is empty. The first dirty buffer ends the walk with 0, and the clean
// ones in front of it have already been taken off.
int detach_inode_buffers(struct inode *inode)
{
	if (!inode_has_associated_buffers(inode))
		return 1;
	struct address_space *mapping = &inode->i_own_map;
	auto *dev = (struct address_space *)mapping->private_data;
	int ret = 1;
	spin_lock(&dev->private_lock);
	while (!list_empty(&mapping->private_list)) {
		struct buffer_head *bh = list_first_entry(&mapping->private_list, struct buffer_head, b_assoc_link);
		if (buffer_dirty(bh)) {
			ret = 0;
			break;
		}
		buffer_unassociate(bh);
	}
	spin_unlock(&dev->private_lock);
	return ret;
}

// Writes the associated buffers, then the inode if needed, and collects errors last. The first
// error wins, but the later steps run regardless.
int fsync_inode_buffers_and_metadata(struct file *file, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err;
	int ret = sync_mapping_buffers(inode->i_map);
	// A data-only sync skips the inode when its dirty bits do not include IST_DIRTY_DATASYNC; a
	// full sync writes it for any dirty bit.
	if ((inode->i_state_bits & IST_DIRTY_ALL) && !(datasync && !(inode->i_state_bits & IST_DIRTY_DATASYNC))) {
		err = sync_inode_metadata(inode, 1);
		if (!ret)
			ret = err;
	}
	// Errors that arrived while the buffers were written.
	err = file_check_and_advance_wb_err(file);
	if (!ret)
		ret = err;
	return ret;
}

// File data is written and waited for first, and an error there returns before any metadata is
// written.
int generic_buffers_fsync_noflush(struct file *file, loff_t start, loff_t end, int datasync)
{
	int err = file_write_and_wait_range(file, start, end);
	if (err)
		return err;
	return fsync_inode_buffers_and_metadata(file, datasync);
}

int generic_buffers_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	int ret = generic_buffers_fsync_noflush(file, start, end, datasync);
	// What was written must also leave the device's write cache.
	if (!ret)
		ret = blkdev_issue_flush(file->f_mapping->host->i_super->s_bdev);
	return ret;
}

// ---- Block-mapped folios: read, write-out, invalidation, bmap ----

static void folio_zero_bytes(struct folio *folio, size_t off, size_t len)
{
	if (len)
		memset((char *)folio_address(folio) + off, 0, len);
}

static loff_t folio_byte_pos(const struct folio *folio) { return (loff_t)folio->page.index << PAGE_SHIFT; }

static u64 folio_first_block(const struct folio *folio, unsigned int bits)
{
	// With 1024-byte blocks in 4096-byte pages, folio 3 starts at block 3 << 2 = 12.
	return (u64)folio->page.index << (PAGE_SHIFT - bits);
}

static void folio_set_uptodate_flag(struct folio *folio) { page_flag_set(&folio->page, PG_uptodate); }

// Takes a locked folio and gives up the lock, either here or in the last read completion. It
// returns 0 even when mapping fails; the failure shows in the folio's error flag and the missing
// uptodate flag.
int block_read_full_folio(struct folio *folio, map_block_fn *map)
{
	struct inode *inode = folio->page.mapping->host;
	loff_t limit = inode->i_size;
	struct buffer_head *head = folio_get_or_create_buffers(folio, inode, 0);
	unsigned int size = head->b_size;
	unsigned int bits = (unsigned int)ilog2(size);
	u64 block = folio_first_block(folio, bits);
	// First block wholly past the end, rounded up: a size of 5000 with 1024-byte blocks gives 5,
	// so blocks 0 to 4 are mapped and later ones are zeroed.
	u64 last = ((u64)limit + size - 1) >> bits;
	struct buffer_head *arr[PAGE_SIZE / 512];
	int nr = 0;
	bool fully_mapped = true;
	bool failed = false;
	unsigned int i = 0;
	struct buffer_head *bh = head;

	do {
		// In this loop continue jumps to the condition, which still advances i, block and bh
		// together.
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			fully_mapped = false;
			int err = 0;
			if (block < last) {
				WARN_ON(bh->b_size != size);
				err = map(inode, block, bh, 0);
				if (err) {
					page_flag_set(&folio->page, PG_error);
					failed = true;
				}
			}
			if (!buffer_mapped(bh)) {
				// A hole, past the end, or a failed mapping: zeroes, valid only when nothing failed.
				folio_zero_bytes(folio, i * size, size);
				if (!err)
					buffer_set(bh, BUFFER_UPTODATE);
				continue;
			}
			// The mapping function may have filled the buffer itself, in which case no read is
			// needed.
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (i++, block++, (bh = bh->b_folio_next) != head);

	if (fully_mapped)
		page_flag_set(&folio->page, PG_mappedtodisk);
	if (!nr) {
		if (!failed)
			folio_set_uptodate_flag(folio);
		folio_unlock(folio);
		return 0;
	}
	// Everything is locked and marked first: an early completion must see the others pending.
	for (int k = 0; k < nr; k++) {
		buffer_lock(arr[k]);
		arr[k]->b_io_done = buffer_async_read_io_done;
		buffer_set(arr[k], BUFFER_ASYNC_READ);
	}
	for (int k = 0; k < nr; k++) {
		// Became valid since the first pass. It is completed by hand, because a buffer left marked
		// as pending would keep the folio locked for good.
		if (buffer_uptodate(arr[k]))
			buffer_async_read_done(arr[k], 1);
		else
			submit_bh(BIO_OP_READ, arr[k]);
	}
	return 0;
}

static u32 wbc_write_flags(const struct writeback_control *wbc)
{
	if (wbc->sync_mode == WB_SYNC_ALL)
		return BIO_SYNC;
	if (wbc->flags & (WBC_PERIODIC | WBC_BACKGROUND))
		return BIO_BACKGROUND;
	return 0;
}

u32 writeback_write_flags(const struct writeback_control *wbc) { return wbc_write_flags(wbc); }

// The buffers marked for asynchronous write go out under write-back of the folio.
static void submit_marked_buffers(struct folio *folio, struct buffer_head *head, u32 opf,
				  struct writeback_control *wbc, bool clear_dirty)
{
	BUG_ON(page_flag_test(&folio->page, PG_writeback));
	// Write-back starts before the first submission, since a completion may call
	// folio_end_writeback at any moment after it.
	__folio_start_writeback(folio, false);
	int nr = 0;
	struct buffer_head *bh = head;
	do {
		struct buffer_head *next = bh->b_folio_next;
		if (buffer_test(bh, BUFFER_ASYNC_WRITE)) {
			if (clear_dirty)
				buffer_clear(bh, BUFFER_DIRTY);
			submit_bh_for_writeback(opf, bh, wbc);
			nr++;
		}
		bh = next;
	} while (bh != head);
	folio_unlock(folio);
	// With no buffer sent, no completion will end write-back, so it is ended here.
	if (!nr)
		folio_end_writeback(folio);
}

// Takes a locked folio and returns it unlocked on success and on failure. The first pass gives
// each dirty buffer a block, the second locks and marks what is to be written, and
// submit_marked_buffers sends it.
int __block_write_full_folio(struct inode *inode, struct folio *folio, map_block_fn *map,
			     struct writeback_control *wbc, buffer_io_done_t *done)
{
	u32 opf = BIO_OP_WRITE | wbc_write_flags(wbc);
	struct buffer_head *head =
		folio_get_or_create_buffers(folio, inode, (1u << BUFFER_DIRTY) | (1u << BUFFER_UPTODATE));
	unsigned int size = head->b_size;
	unsigned int bits = (unsigned int)ilog2(size);
	s64 block = (s64)folio_first_block(folio, bits);
	// Signed, so an empty file gives -1 and every block counts as past the end. A size of 5000
	// with 1024-byte blocks gives 4999 >> 10 = 4.
	s64 last = (inode->i_size - 1) >> bits;
	struct buffer_head *bh = head;
	int err = 0;

	do {
		if (block > last) {
			// Past the end while a truncation runs: the caller zeroed it.
			buffer_clear(bh, BUFFER_DIRTY);
			buffer_set(bh, BUFFER_UPTODATE);
		} else if ((!buffer_mapped(bh) || buffer_test(bh, BUFFER_DELAYED)) && buffer_dirty(bh)) {
			WARN_ON(bh->b_size != size);
			err = map(inode, (u64)block, bh, 1);
			if (err)
				goto recover;
			buffer_clear(bh, BUFFER_DELAYED);
			// The block was just allocated, so old copies of it in the device's cache must not be
			// written over the new data.
			if (buffer_test_clear(bh, BUFFER_NEW))
				clean_bdev_aliases(bh->b_blockdev, bh->b_blocknr, 1);
		}
	} while (block++, (bh = bh->b_folio_next) != head);

	do {
		if (!buffer_mapped(bh))
			continue;
		if (wbc->sync_mode != WB_SYNC_ALL) {
			// Background write-out does not wait for a busy buffer. The folio is made dirty again
			// so that a later pass picks it up.
			if (!buffer_trylock(bh)) {
				folio_redirty_for_writepage(wbc, folio);
				continue;
			}
		} else {
			buffer_lock(bh);
		}
		if (buffer_test_clear(bh, BUFFER_DIRTY))
			mark_buffer_async_write_with(bh, done);
		else
			unlock_buffer(bh);
	} while ((bh = bh->b_folio_next) != head);

	submit_marked_buffers(folio, head, opf, wbc, false);
	return 0;

recover:
	// Blocks mapped already are written anyway, so that stale device data never shows.
	bh = head;
	do {
		// The dirty bit is only tested here, unlike in the normal pass, which is why
		// submit_marked_buffers is asked to clear it below.
		if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_test(bh, BUFFER_DELAYED)) {
			buffer_lock(bh);
			mark_buffer_async_write_with(bh, done);
		} else {
			buffer_clear(bh, BUFFER_DIRTY);
		}
	} while ((bh = bh->b_folio_next) != head);
	page_flag_set(&folio->page, PG_error);
	BUG_ON(page_flag_test(&folio->page, PG_writeback));
	mapping_record_error(folio->page.mapping, err);
	submit_marked_buffers(folio, head, opf, wbc, true);
	return err;
}

int block_write_full_page(struct page *page, map_block_fn *map, struct writeback_control *wbc)
{
	struct folio *folio = page_folio(page);
	struct inode *inode = folio->page.mapping->host;
	loff_t size = inode->i_size;
	loff_t pos = folio_byte_pos(folio);

	if (pos + (loff_t)folio_size(folio) <= size)
		return __block_write_full_folio(inode, folio, map, wbc, end_buffer_async_write);
	if (pos >= size) {
		folio_unlock(folio);
		return 0;
	}
	// The part past the end may be mapped into user memory: it goes out as zeroes.
	size_t keep = (size_t)(size % (loff_t)folio_size(folio));
	// For a size of 5000 and the 4096-byte folio starting at 4096, the first 904 bytes are kept
	// and the remaining 3192 are zeroed.
	folio_zero_bytes(folio, keep, folio_size(folio) - keep);
	return __block_write_full_folio(inode, folio, map, wbc, end_buffer_async_write);
}

static void discard_buffer(struct buffer_head *bh)
{
	buffer_lock(bh);
	buffer_clear(bh, BUFFER_DIRTY);
	bh->b_blockdev = nullptr;
	// Clears all the mask's bits in one atomic step while other bits may be changing. A failed
	// exchange loads the current value into old, and the loop tries again with it.
	u32 old = __atomic_load_n(&bh->b_state, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&bh->b_state, &old, old & ~BUFFER_DISCARD_MASK, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED))
		;
	unlock_buffer(bh);
}

// Discards only buffers that lie wholly inside the range. With 1024-byte buffers and a range from
// 1500 to 4096, the first two stay and the last two are dropped.
void block_invalidate_folio(struct folio *folio, size_t offset, size_t length)
{
	size_t stop = offset + length;
	BUG_ON(!page_flag_test(&folio->page, PG_locked));
	// The second test catches a sum of offset and length that wrapped round.
	BUG_ON(stop > folio_size(folio) || stop < length);

	struct buffer_head *head = folio_first_buffer(folio);
	if (!head)
		return;
	struct buffer_head *bh = head;
	size_t cur = 0;
	do {
		size_t next = cur + bh->b_size;
		struct buffer_head *after = bh->b_folio_next;
		if (next > stop)
			return;
		if (cur >= offset)
			discard_buffer(bh);
		cur = next;
		bh = after;
	} while (bh != head);
	if (length == folio_size(folio))
		filemap_release_folio(folio, 0);
}

bool block_is_partially_uptodate(struct folio *folio, size_t from, size_t count)
{
	struct buffer_head *head = folio_first_buffer(folio);
	if (!head)
		return false;
	size_t size = head->b_size;
	size_t fsize = folio_size(folio);
	// Clips the range at the folio's end without adding from and count, which could overflow.
	size_t to = from + (count < fsize - from ? count : fsize - from);
	// A range that reaches into both the first and the last buffer needs them all, so the answer
	// is no without a walk. With 1024-byte buffers in a 4096-byte folio, 100 to 4000 is such a
	// range.
	if (from < size && to > fsize - size)
		return false;
	struct buffer_head *bh = head;
	size_t start = 0;
	do {
		size_t end = start + bh->b_size;
		if (end > from && start < to) {
			if (!buffer_uptodate(bh))
				return false;
			if (end >= to)
				break;
		}
		start = end;
	} while ((bh = bh->b_folio_next) != head);
	return true;
}

void buffer_report_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback)
{
	*dirty = false;
	*writeback = false;
	BUG_ON(!page_flag_test(&folio->page, PG_locked));
	struct buffer_head *head = folio_first_buffer(folio);
	if (!head)
		return;
	*writeback = page_flag_test(&folio->page, PG_writeback);
	struct buffer_head *bh = head;
	do {
		// Single-buffer writes such as write_dirty_buffer lock the buffer without setting the
		// folio's write-back flag, so a locked buffer is reported as being written.
		if (buffer_locked(bh))
			*writeback = true;
		if (buffer_dirty(bh))
			*dirty = true;
	} while ((bh = bh->b_folio_next) != head);
}

// Asks for the mapping through a temporary buffer, without allocating. A hole and a failed mapping
// both come back as 0.
u64 generic_block_bmap(struct address_space *mapping, u64 block, map_block_fn *map)
{
	struct inode *inode = mapping->host;
	struct buffer_head tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.b_size = 1u << inode->i_block_bits;
	map(inode, block, &tmp, 0);
	return buffer_mapped(&tmp) ? tmp.b_blocknr : 0;
}

// ---- Block-mapped buffered writes ----

void folio_zero_ranges(struct folio *folio, size_t s1, size_t e1, size_t s2, size_t e2)
{
	BUG_ON(e1 > folio_size(folio) || e2 > folio_size(folio));
	// Empty ranges are skipped, so callers with a single range pass 0, 0 for the other.
	if (e1 > s1)
		folio_zero_bytes(folio, s1, e1 - s1);
	if (e2 > s2)
		folio_zero_bytes(folio, s2, e2 - s2);
	// The instruction cache must be brought in line before this data runs.
	page_flag_clear(&folio->page, PG_arch_1);
}

static int buffer_from_extent(struct inode *inode, struct buffer_head *bh, u64 block, const struct iomap *iomap)
{
	loff_t offset = (loff_t)(block << inode->i_block_bits);
	bh->b_blockdev = iomap->bdev;
	// The extent must reach the block; one that ends before it gives an error, not a block number
	// outside the extent.
	if (offset >= iomap->offset + (loff_t)iomap->length)
		return -EIO;
	bool is_new = !buffer_uptodate(bh) || offset >= inode->i_size;
	switch (iomap->type) {
	case IOMAP_HOLE:
		if (is_new)
			buffer_set(bh, BUFFER_NEW);
		return 0;
	case IOMAP_DELALLOC:
		if (is_new)
			buffer_set(bh, BUFFER_NEW);
		// No device block exists yet, so there is nothing to read. The delayed bit makes
		// __block_write_full_folio ask for a real block at write-out.
		buffer_set(bh, BUFFER_UPTODATE);
		buffer_set(bh, BUFFER_MAPPED);
		buffer_set(bh, BUFFER_DELAYED);
		return 0;
	case IOMAP_UNWRITTEN:
		buffer_set(bh, BUFFER_NEW);
		buffer_set(bh, BUFFER_UNWRITTEN);
		fallthrough;
	case IOMAP_MAPPED:
		if ((iomap->flags & IOMAP_F_NEW) || offset >= inode->i_size) {
			// A device shrunk by a truncation that raced with this write.
			if (S_ISBLK(inode->i_mode))
				return -EIO;
			buffer_set(bh, BUFFER_NEW);
		}
		// With the extent at device byte 1048576 for file offset 8192, file offset 12288 and
		// 4096-byte blocks give (1048576 + 4096) >> 12 = 257.
		bh->b_blocknr = (iomap->address + (u64)(offset - iomap->offset)) >> inode->i_block_bits;
		buffer_set(bh, BUFFER_MAPPED);
		return 0;
	default:
		WARN_ON_ONCE(1);
		return -EIO;
	}
}

// Cleans up after a failed or short write. Freshly allocated blocks may hold old device data, so
// the part the write should have covered is zeroed and the buffers are dirtied to send the zeroes
// out.
void folio_zero_new_buffers(struct folio *folio, size_t from, size_t to)
{
	BUG_ON(!page_flag_test(&folio->page, PG_locked));
	struct buffer_head *head = folio_first_buffer(folio);
	if (!head)
		return;
	struct buffer_head *bh = head;
	size_t start = 0;
	do {
		size_t end = start + bh->b_size;
		if (buffer_test(bh, BUFFER_NEW) && end > from && start < to) {
			if (!page_flag_test(&folio->page, PG_uptodate)) {
				// Keeps the zeroing inside both the buffer and the range: for 1500 to 3000, the
				// buffer at 1024 to 2048 is zeroed from 1500 to 2048.
				size_t s = start > from ? start : from;
				size_t e = end < to ? end : to;
				folio_zero_ranges(folio, s, e, 0, 0);
				buffer_set(bh, BUFFER_UPTODATE);
			}
			buffer_clear(bh, BUFFER_NEW);
			mark_buffer_dirty(bh);
		}
		start = end;
	} while ((bh = bh->b_folio_next) != head);
}

// Prepares the buffers under a write: each gets a block, and old contents are read where the write
// covers a buffer only in part. The mapping comes from map when it is given and from iomap
// otherwise.
int block_write_begin_range(struct folio *folio, loff_t pos, unsigned int len, map_block_fn *map,
			    const struct iomap *iomap)
{
	size_t from = (size_t)(pos & (PAGE_SIZE - 1));
	size_t to = from + len;
	struct inode *inode = folio->page.mapping->host;
	BUG_ON(!page_flag_test(&folio->page, PG_locked));
	BUG_ON(to > PAGE_SIZE || to < from);

	struct buffer_head *head = folio_get_or_create_buffers(folio, inode, 0);
	unsigned int size = head->b_size;
	u64 block = folio_first_block(folio, (unsigned int)ilog2(size));
	bool folio_valid = page_flag_test(&folio->page, PG_uptodate);
	// Two places are enough, because only the first and the last buffer touched can be partly
	// covered. Writing 1500 to 3500 with 1024-byte buffers reads those at 1024 and 3072, while the
	// one at 2048 is overwritten whole.
	struct buffer_head *wait[2];
	int nr_wait = 0;
	int err = 0;
	struct buffer_head *bh = head;
	size_t start = 0;

	do {
		size_t end = start + size;
		if (end <= from || start >= to) {
			if (folio_valid && !buffer_uptodate(bh))
				buffer_set(bh, BUFFER_UPTODATE);
			continue;
		}
		// Drops a leftover mark, so that folio_zero_new_buffers later acts only on blocks that
		// this write allocated.
		buffer_clear(bh, BUFFER_NEW);
		if (!buffer_mapped(bh)) {
			WARN_ON(bh->b_size != size);
			err = map ? map(inode, block, bh, 1) : buffer_from_extent(inode, bh, block, iomap);
			if (err)
				break;
			if (buffer_test(bh, BUFFER_NEW)) {
				clean_bdev_aliases(bh->b_blockdev, bh->b_blocknr, 1);
				if (folio_valid) {
					buffer_clear(bh, BUFFER_NEW);
					buffer_set(bh, BUFFER_UPTODATE);
					mark_buffer_dirty(bh);
					continue;
				}
				// A new block is never read: what the write leaves of it is zeroes.
				if (end > to || start < from)
					folio_zero_ranges(folio, to, end > to ? end : to, start, start < from ? from : start);
				continue;
			}
		}
		if (folio_valid) {
			if (!buffer_uptodate(bh))
				buffer_set(bh, BUFFER_UPTODATE);
			continue;
		}
		if (!buffer_uptodate(bh) && !buffer_test(bh, BUFFER_DELAYED) && !buffer_test(bh, BUFFER_UNWRITTEN) &&
		    (start < from || end > to)) {
			if (!bh_uptodate_or_lock(bh))
				__bh_read(bh, 0, false);
			wait[nr_wait++] = bh;
		}
	} while (block++, start += size, (bh = bh->b_folio_next) != head);

	while (nr_wait > 0) {
		// Runs after a mapping error as well, so no read started above is still filling the folio
		// when this function returns.
		struct buffer_head *w = wait[--nr_wait];
		buffer_wait_unlocked(w);
		if (!buffer_uptodate(w))
			err = -EIO;
	}
	if (err)
		folio_zero_new_buffers(folio, from, to);
	return err;
}

int __block_write_begin(struct page *page, loff_t pos, unsigned int len, map_block_fn *map)
{
	return block_write_begin_range(page_folio(page), pos, len, map, nullptr);
}

// On success the page is returned locked and referenced for the matching write_end. On error both
// are given up and the caller gets a null page.
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, struct page **pagep,
		      map_block_fn *map)
{
	struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT));
	if (!page)
		return -ENOMEM;
	int err = __block_write_begin(page, pos, len, map);
	if (err) {
		folio_unlock(page_folio(page));
		put_page(page);
		page = nullptr;
	}
	*pagep = page;
	return err;
}

static void commit_write_range(struct folio *folio, size_t from, size_t to)
{
	struct buffer_head *head = folio_first_buffer(folio);
	if (!head)
		return;
	bool partial = false;
	struct buffer_head *bh = head;
	size_t start = 0;
	do {
		size_t end = start + bh->b_size;
		if (end <= from || start >= to) {
			// A buffer outside the write that is still invalid keeps the folio as a whole from
			// being marked uptodate.
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			buffer_set(bh, BUFFER_UPTODATE);
			mark_buffer_dirty(bh);
		}
		buffer_clear(bh, BUFFER_NEW);
		start = end;
	} while ((bh = bh->b_folio_next) != head);
	if (!partial)
		folio_set_uptodate_flag(folio);
}

void block_commit_write(struct page *page, unsigned int from, unsigned int to)
{
	commit_write_range(page_folio(page), from, to);
}

int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		    unsigned int copied, struct page *page, void *fsdata)
{
	(void)file;
	(void)mapping;
	(void)fsdata;
	struct folio *folio = page_folio(page);
	size_t start = (size_t)(pos - folio_byte_pos(folio));
	if (copied < len) {
		// A short copy into a partly valid folio counts as none: the caller copies again.
		if (!page_flag_test(&folio->page, PG_uptodate))
			copied = 0;
		// For a write of 1000 bytes with 400 copied into a folio that is not uptodate, copied
		// becomes 0 and all 1000 bytes are covered here. In an uptodate folio the 400 stand and
		// only the remaining 600 are covered.
		folio_zero_new_buffers(folio, start + copied, start + len);
	}
	page_flag_clear(&folio->page, PG_arch_1);
	commit_write_range(folio, start, start + copied);
	return (int)copied;
}

// Finishes the write, raises the file size, and then drops the folio lock and reference. The inode
// is marked dirty after the unlock, so that work is not done under the folio lock.
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		      unsigned int copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	loff_t old = inode->i_size;
	bool grown = false;
	copied = (unsigned int)block_write_end(file, mapping, pos, len, copied, page, fsdata);
	if (pos + copied > inode->i_size) {
		// Under the folio lock: write-out cannot zero past the old size meanwhile.
		inode->i_size = pos + copied;
		grown = true;
	}
	folio_unlock(page_folio(page));
	put_page(page);
	if (old < pos)
		pagecache_isize_extended(inode, old, pos);
	if (grown)
		__mark_inode_dirty(inode, IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_PAGES);
	return (int)copied;
}

// Raises the zero-filled size to the next block boundary when it stops inside a block.
static void zeroed_to_block(loff_t *zeroed, unsigned int bs)
{
	// With 1024-byte blocks, 5000 becomes 5120, while 5120 stays as it is.
	if (*zeroed & (bs - 1))
		*zeroed = (*zeroed + bs - 1) & ~(loff_t)(bs - 1);
}

// Writes zeroes through the mapping's own write_begin and write_end, as an ordinary write would.
// Since the full length is reported as copied, any other non-negative result is fatal. A fatal
// signal ends a long fill between steps.
static int zero_fill_one(struct address_space *mapping, loff_t at, size_t zerofrom, size_t len)
{
	const struct address_space_operations *aops = mapping->a_ops;
	struct page *page;
	void *fsdata = nullptr;
	int err = aops->write_begin(nullptr, mapping, at, (unsigned int)len, &page, &fsdata);
	if (err)
		return err;
	folio_zero_ranges(page_folio(page), zerofrom, zerofrom + len, 0, 0);
	err = aops->write_end(nullptr, mapping, at, (unsigned int)len, (unsigned int)len, page, fsdata);
	if (err < 0)
		return err;
	BUG_ON(err != (int)len);
	balance_dirty_pages_ratelimited(mapping);
	if (fatal_signal_pending(current))
		return -EINTR;
	return 0;
}

// Zeroes from the filled size up to pos, page by page. With *zeroed at 5000, pos at 10000 and
// 4096-byte pages, it fills 3192 bytes at the end of page 1 and then the first 1808 bytes of page
// 2.
static int zero_fill_gap(struct address_space *mapping, loff_t pos, loff_t *zeroed)
{
	struct inode *inode = mapping->host;
	unsigned int bs = 1u << inode->i_block_bits;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
	size_t zerofrom;
	int err;

	// This function raises *zeroed only to the next block boundary, so the write path it calls
	// must carry the value on to the next page for the loop to end.
	while (index > (unsigned long)(*zeroed >> PAGE_SHIFT)) {
		loff_t at = *zeroed;
		zerofrom = (size_t)(at & (PAGE_SIZE - 1));
		zeroed_to_block(zeroed, bs);
		err = zero_fill_one(mapping, at, zerofrom, PAGE_SIZE - zerofrom);
		if (err)
			return err;
	}
	if (index == (unsigned long)(*zeroed >> PAGE_SHIFT)) {
		// Kept from before the rounding, since zeroing has to start at the exact old end and not
		// at the block boundary.
		loff_t at = *zeroed;
		zerofrom = (size_t)(at & (PAGE_SIZE - 1));
		if (offset > zerofrom) {
			zeroed_to_block(zeroed, bs);
			err = zero_fill_one(mapping, at, zerofrom, offset - zerofrom);
			if (err)
				return err;
		}
	}
	return 0;
}

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     struct page **pagep, void **fsdata, map_block_fn *map, loff_t *zeroed)
{
	(void)file;
	(void)fsdata;
	unsigned int bs = 1u << mapping->host->i_block_bits;
	int err = zero_fill_gap(mapping, pos, zeroed);
	if (err)
		return err;
	if (pos + len > *zeroed)
		zeroed_to_block(zeroed, bs);
	return block_write_begin(mapping, pos, len, pagep, map);
}

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
	struct address_space *mapping = inode->i_map;
	struct page *page;
	void *fsdata = nullptr;
	int err = inode_newsize_ok(inode, size);
	if (err)
		return err;
	// A write of no bytes at the new size lets the file's own write_begin deal with everything in
	// front of it. As nothing is copied, a positive result from write_end is fatal.
	err = mapping->a_ops->write_begin(nullptr, mapping, size, 0, &page, &fsdata);
	if (err)
		return err;
	err = mapping->a_ops->write_end(nullptr, mapping, size, 0, 0, page, fsdata);
	BUG_ON(err > 0);
	return err < 0 ? err : 0;
}

// On success the folio stays locked for the caller; on error it is unlocked here.
int block_page_mkwrite(struct vm_area_struct *area, struct vm_fault *vmf, map_block_fn *map)
{
	struct folio *folio = page_folio(vmf->page);
	struct inode *inode = file_inode(area->file);
	folio_lock(folio);
	loff_t size = inode->i_size;
	loff_t pos = folio_byte_pos(folio);
	// Before the lock was taken, a truncation may have removed the folio from the file or moved
	// the end in front of it.
	if (folio->page.mapping != inode->i_map || pos >= size) {
		folio_unlock(folio);
		return -EFAULT;
	}
	size_t end = folio_size(folio);
	if (pos + (loff_t)end > size)
		end = (size_t)(size - pos);
	int err = block_write_begin_range(folio, pos, (unsigned int)end, map, nullptr);
	if (err) {
		folio_unlock(folio);
		return err;
	}
	commit_write_range(folio, 0, end);
	folio_mark_dirty(folio);
	// Waits until the folio's contents may change, so that a write still in flight does not pick
	// up new user data halfway.
	folio_wait_stable(folio);
	return 0;
}

// Zeroes from the new end to the end of its block, so old bytes do not reappear if the file grows
// again. With from at 6500 and 1024-byte blocks, 356 bytes of the block are kept and 668 are
// zeroed; an end on a block boundary needs nothing.
int block_truncate_page(struct address_space *mapping, loff_t from, map_block_fn *map)
{
	struct inode *inode = mapping->host;
	unsigned int bs = 1u << inode->i_block_bits;
	size_t length = (size_t)(from & (bs - 1));
	if (!length)
		return 0;
	length = bs - length;
	unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
	u64 iblock = (u64)index << (PAGE_SHIFT - inode->i_block_bits);

	struct folio *folio =
		__filemap_get_folio(mapping, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	struct buffer_head *bh = folio_get_or_create_buffers(folio, inode, 0);
	size_t offset = (size_t)(from & (folio_size(folio) - 1));
	// Steps to the buffer that holds the offset. For 6500 in 4096-byte pages the offset is 2404,
	// so two steps lead from block 4 to block 6, which covers 2048 to 3071 of the folio.
	for (size_t pos = bs; pos <= offset; pos += bs) {
		bh = bh->b_folio_next;
		iblock++;
	}
	int err = 0;
	if (!buffer_mapped(bh)) {
		WARN_ON(bh->b_size != bs);
		err = map(inode, iblock, bh, 0);
		// A hole already reads as zeroes, so it is left alone and 0 is returned.
		if (err || !buffer_mapped(bh))
			goto out;
	}
	if (page_flag_test(&folio->page, PG_uptodate))
		buffer_set(bh, BUFFER_UPTODATE);
	if (!buffer_uptodate(bh) && !buffer_test(bh, BUFFER_DELAYED) && !buffer_test(bh, BUFFER_UNWRITTEN)) {
		// The kept bytes in front of the new end share this block and must be read before it is
		// dirtied and written back whole.
		err = buffer_read_wait(bh, 0);
		if (err < 0)
			goto out;
		err = 0;
	}
	folio_zero_ranges(folio, offset, offset + length, 0, 0);
	mark_buffer_dirty(bh);
out:
	folio_unlock(folio);
	put_page(&folio->page);
	return err;
}
