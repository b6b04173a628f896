// Folio migration: the contents, flags, cache slot and mappings of an
// isolated folio move to a newly allocated one while its users keep
// running. A batch unmaps all its folios (migration entries in their page
// tables) before moving any, so the TLB flushes of the unmapping are
// shared; synchronous callers try the batch asynchronously first and only
// then wait on one folio at a time.
#include <zelvo/migrate.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/rmap.h>
#include <zelvo/pgtable.h>
#include <zelvo/swap.h>
#include <zelvo/fs.h>
#include <zelvo/buffer_head.h>
#include <zelvo/writeback.h>
#include <zelvo/pagemap.h>
#include <zelvo/vmstat.h>
#include <zelvo/sched.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>

#include "internal.h"

// Strings are matched to reasons by position alone and the size comes from MR_DEMOTION, so a new
// reason needs its string inserted at the same place.
const char *const migrate_reason_names[MR_DEMOTION + 1] = {
	"compaction",	   "memory_failure", "memory_hotplug", "syscall_or_cpuset", "mempolicy_mbind",
	"numa_misplaced", "contig_range",   "longterm_pin",   "demotion",
};

// A threshold in base pages, not a cap: with 511 pages gathered, a 512-page folio still joins and
// the batch ends at 1023.
#define MIGRATE_BATCH_PAGES 512
// Pass limits apply separately to the unmap loop and the move loop of a batch; a loop ends earlier
// once no folio asks for a retry.
#define MIGRATE_ASYNC_PASSES 10
#define MIGRATE_SYNC_BATCH_PASSES 3
#define MIGRATE_SYNC_FOLIO_PASSES 7

// Results of the unmap step besides the error numbers.
enum { MIGRATE_DONE = 0, MIGRATE_UNMAPPED = 1 };

// The state a source carries in its destination's private word between
// the two phases: its anon_vma with these bits.
#define MIGRATE_WAS_MAPPED 0x1UL
#define MIGRATE_WAS_MLOCKED 0x2UL

static inline bool folio_flag(const struct folio *folio, int bit) { return page_flag_test(&folio->page, bit); }
// Flag updates are atomic because other bits of the same word may be changed concurrently; being
// relaxed, they order nothing else.
static inline void folio_set(struct folio *folio, int bit)
{
	__atomic_fetch_or(&folio->page.flags, 1UL << bit, __ATOMIC_RELAXED);
}
static inline void folio_clear(struct folio *folio, int bit)
{
	__atomic_fetch_and(&folio->page.flags, ~(1UL << bit), __ATOMIC_RELAXED);
}
static inline bool folio_test_clear(struct folio *folio, int bit)
{
	return __atomic_fetch_and(&folio->page.flags, ~(1UL << bit), __ATOMIC_RELAXED) & (1UL << bit);
}
// The cast relies on struct folio starting with its struct page. The link must be a real entry:
// given an empty list's head, this would return a bogus pointer, so callers test for emptiness
// first.
static inline struct folio *lru_to_folio(struct list_head *link) { return (struct folio *)list_entry(link, struct page, lru); }

/* ---- Movable pages of non-LRU owners ---------------------------------------- */

void __SetPageMovable(struct page *page, const struct movable_page_ops *ops)
{
	// The tag is added into the low bits of the ops pointer, so the ops table must be aligned
	// enough to leave those bits zero.
	page->mapping = (struct address_space *)((unsigned long)ops + PAGE_MAPPING_MOVABLE);
}

// The tag stays while the ops pointer goes. The page is therefore still recognised as movable, but
// page_has_movable_ops() turns false, which is how a later putback or move learns that the owner
// has let go.
void __ClearPageMovable(struct page *page) { page->mapping = (struct address_space *)PAGE_MAPPING_MOVABLE; }

bool page_has_movable_ops(const struct page *page)
{
	return page_movable_tagged(page) && (unsigned long)page->mapping != PAGE_MAPPING_MOVABLE;
}

// Subtracts the tag rather than masking it, so the result is usable only after
// page_has_movable_ops() has said yes.
static const struct movable_page_ops *page_movable_ops(const struct page *page)
{
	return (const struct movable_page_ops *)((unsigned long)page->mapping - PAGE_MAPPING_MOVABLE);
}

// On success the page keeps the reference taken here and has PG_isolated set; the reference is
// dropped later by migrate_return_isolated_list() or migrate_source_done(). On failure the
// reference is given back and the page is unchanged by this function. It does not sleep for the
// folio lock.
bool migrate_isolate_movable_page(struct page *page, unsigned int mode)
{
	struct folio *folio = page_folio(page);

	// A page on its way to the free lists is left alone.
	if (!page_ref_get_unless_zero(&folio->page))
		return false;
	// A cheap filter before touching the lock. Its answer may be stale by the time the lock is
	// held, so the checks are repeated there.
	if (PageSlab(&folio->page) || !page_movable_tagged(&folio->page))
		goto put;
	if (!folio_trylock(folio))
		goto put;
	// Under the lock the owner may turn out to have withdrawn the page, or another caller may have
	// isolated it first.
	if (PageSlab(&folio->page) || !page_has_movable_ops(&folio->page) || folio_flag(folio, PG_isolated))
		goto unlock;
	if (!page_movable_ops(&folio->page)->isolate(&folio->page, mode))
		goto unlock;
	WARN_ON_ONCE(folio_flag(folio, PG_isolated));
	folio_set(folio, PG_isolated);
	folio_unlock(folio);
	return true;
unlock:
	folio_unlock(folio);
put:
	put_page(&folio->page);
	return false;
}

static void isolated_count_mod(struct folio *folio, long nr)
{
	// A bool used as an offset: a folio without PG_swapbacked gives 1 and selects the counter
	// right after NR_ISOLATED_ANON, so the two must stay adjacent in the enum.
	bool file = !folio_flag(folio, PG_swapbacked);
	mod_node_page_state(page_pgdat(&folio->page), (enum node_stat_item)(NR_ISOLATED_ANON + file), nr);
}

// Gives isolated folios back unmigrated and empties the list. Folios of movable owners go back
// through the owner's putback and are not in the isolated counters; the others are uncounted and
// return to the LRU. It may sleep on a folio lock.
void migrate_return_isolated_list(struct list_head *list)
{
	while (!list_empty(list)) {
		struct folio *folio = lru_to_folio(list->next);

		list_del_init(&folio->page.lru);
		if (page_movable_tagged(&folio->page)) {
			folio_lock(folio);
			// The owner may have withdrawn the page while it was isolated; then there is no
			// putback to call, only the flag and the reference to clear.
			if (page_has_movable_ops(&folio->page))
				page_movable_ops(&folio->page)->putback(&folio->page);
			folio_clear(folio, PG_isolated);
			folio_unlock(folio);
			put_page(&folio->page);
		} else {
			// Uncounted before the hand-back, while the folio is still ours and its size and flags
			// can be read.
			isolated_count_mod(folio, -(long)folio_nr_pages(folio));
			folio_return_to_lru(folio);
		}
	}
}

/* ---- Moving a folio's cache slot, flags and contents ------------------------ */

// What the move step requires of the source's count: the isolation
// reference, the cache's references and the private data's.
static int folio_expected_refs(struct address_space *mapping, struct folio *folio)
{
	if (!mapping)
		return 1;
	// The cache holds one reference per page. A cached 4-page folio with private data gives 1 + 4
	// + 1 = 6. A page-table mapping still in place adds its own reference and makes the comparison
	// fail.
	return 1 + (int)folio_nr_pages(folio) + (folio_flag(folio, PG_private) ? 1 : 0);
}

// Switches the cache slot from src to dst. The source must hold exactly the expected references
// plus extra_count, which stands for those the caller knows about; otherwise it returns -EAGAIN
// before anything has changed, so the caller can simply retry.
int folio_migrate_mapping(struct address_space *mapping, struct folio *dst, struct folio *src, int extra_count)
{
	int expected = folio_expected_refs(mapping, src) + extra_count;
	long nr = (long)folio_nr_pages(src);
	unsigned long flags;

	if (!mapping) {
		// With no cache slot to replace, the count is only compared, not frozen.
		if (page_ref_count(&src->page) != expected)
			return -EAGAIN;
		dst->page.index = src->page.index;
		dst->page.mapping = src->page.mapping;
		if (folio_flag(src, PG_swapbacked))
			folio_set(dst, PG_swapbacked);
		return 0;
	}

	// Masked from the freeze to the last counter update, so no interrupt handler on this CPU sees
	// the count at zero or the slot and its statistics out of step.
	local_irq_save(flags);
	// A lookup racing with us raises the count first and makes this fail.
	int old = expected;
	// Freezes the count at zero while the slot changes hands. For a 4-page folio with private
	// data: 6 becomes 0, the destination gains 4, and the source is released with 6 - 4 = 2, the
	// isolation and private references.
	if (!__atomic_compare_exchange_n(&src->page._refcount.counter, &old, 0, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_RELAXED)) {
		local_irq_restore(flags);
		return -EAGAIN;
	}
	dst->page.index = src->page.index;
	dst->page.mapping = src->page.mapping;
	// Taken before the store below, so whoever finds the destination in the cache finds it already
	// holding the cache's references.
	__atomic_fetch_add(&dst->page._refcount.counter, (int)nr, __ATOMIC_RELAXED);
	bool swapbacked = folio_flag(src, PG_swapbacked);
	bool swapcache = swapbacked && folio_flag(src, PG_swapcache);
	// A swap-cache folio is stored once per page index, so 16 pages take 16 stores; any other
	// folio takes one store at its first index.
	long slots = swapcache ? nr : 1;
	if (swapbacked)
		folio_set(dst, PG_swapbacked);
	if (swapcache) {
		folio_set(dst, PG_swapcache);
		dst->page.private_ = src->page.private_;
	}
	// The dirty state moves while the source is frozen and before the destination can be found, so
	// it is not lost between the two. The result is kept for the dirty counters below.
	bool dirty = folio_test_clear(src, PG_dirty);
	if (dirty)
		folio_set(dst, PG_dirty);
	for (long i = 0; i < slots; i++)
		__xa_store(&mapping->i_pages, src->page.index + (unsigned long)i, dst, 0);
	// The cache's references now belong to the destination.
	__atomic_store_n(&src->page._refcount.counter, expected - (int)nr, __ATOMIC_RELEASE);

	struct zone *oldzone = page_zone(&src->page), *newzone = page_zone(&dst->page);
	// Within one zone the totals do not change. Between two zones of the same node the node
	// counters take -nr and +nr and cancel out, while the zone counter really moves.
	if (oldzone != newzone) {
		struct pglist_data *oldpg = page_pgdat(&src->page), *newpg = page_pgdat(&dst->page);
		mod_node_page_state(oldpg, NR_FILE_PAGES, -nr);
		mod_node_page_state(newpg, NR_FILE_PAGES, nr);
		if (swapbacked && !swapcache) {
			mod_node_page_state(oldpg, NR_SHMEM, -nr);
			mod_node_page_state(newpg, NR_SHMEM, nr);
		}
		if (swapcache) {
			mod_node_page_state(oldpg, NR_SWAPCACHE, -nr);
			mod_node_page_state(newpg, NR_SWAPCACHE, nr);
		}
		// Only mappings that can write back take part in the dirty counters; moving the count for
		// others would unbalance them.
		if (dirty && mapping_can_writeback(mapping)) {
			mod_node_page_state(oldpg, NR_FILE_DIRTY, -nr);
			mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -nr);
			mod_node_page_state(newpg, NR_FILE_DIRTY, nr);
			mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, nr);
		}
	}
	local_irq_restore(flags);
	return 0;
}

// Moves a flag from the source to the destination.
static bool folio_move_flag(struct folio *dst, struct folio *src, int bit)
{
	if (!folio_test_clear(src, bit))
		return false;
	folio_set(dst, bit);
	return true;
}

// Carries the flags over and strips the source of the state that must not exist twice. Private
// data has to be moved beforehand, because PG_private and the private word of the source are wiped
// here.
void folio_migrate_flags(struct folio *dst, struct folio *src)
{
	static const int copied[] = { PG_error, PG_referenced, PG_uptodate };
	// PG_dirty matters here for a folio without a mapping: folio_migrate_mapping() returns early
	// for it, before moving the dirty flag.
	static const int copied_after[] = { PG_workingset, PG_owner_priv_1, PG_mappedtodisk, PG_dirty };

	for (int bit : copied)
		if (folio_flag(src, bit))
			folio_set(dst, bit);
	// Moved, not copied: the source loses the flag. PG_unevictable is looked at only when
	// PG_active was clear.
	if (!folio_move_flag(dst, src, PG_active))
		folio_move_flag(dst, src, PG_unevictable);
	for (int bit : copied_after)
		if (folio_flag(src, bit))
			folio_set(dst, bit);
	// PG_swapcache is taken as swap-cache state only together with PG_swapbacked, the same pairing
	// folio_migrate_mapping() tests.
	if (folio_flag(src, PG_swapbacked) && folio_flag(src, PG_swapcache))
		folio_clear(src, PG_swapcache);
	folio_clear(src, PG_private);
	src->page.private_ = 0;
	if (folio_flag(dst, PG_writeback))
		folio_end_writeback(dst);
	if (folio_flag(src, PG_reclaim) && !page_movable_tagged(&src->page))
		folio_set(dst, PG_reclaim);
	// The memory-cgroup charge moves with the contents.
	dst->page.charge = src->page.charge;
	// Cleared so that just one of the two folios carries the charge.
	src->page.charge = 0;
}

// Contents go first and flags second, so the destination is not marked PG_uptodate before its data
// is there. The destination must have at least as many pages as the source.
void folio_migrate_copy(struct folio *dst, struct folio *src)
{
	unsigned long nr = folio_nr_pages(src);
	for (unsigned long i = 0; i < nr; i++)
		memcpy(page_address(folio_page(dst, i)), page_address(folio_page(src, i)), PAGE_SIZE);
	folio_migrate_flags(dst, src);
}

int migrate_folio_with_extra_refs(struct address_space *mapping, struct folio *dst, struct folio *src, int mode,
				  int extra_count)
{
	// Writeback was waited for, or the folio refused, in the unmap step; contents under I/O must
	// not be moved.
	BUG_ON(folio_flag(src, PG_writeback));
	int rc = folio_migrate_mapping(mapping, dst, src, extra_count);
	if (rc)
		return rc;
	// In this mode the contents are left to the caller; only the flags move.
	if (mode == MIGRATE_MODE_SYNC_NO_COPY)
		folio_migrate_flags(dst, src);
	else
		folio_migrate_copy(dst, src);
	return 0;
}

int migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, int mode)
{
	return migrate_folio_with_extra_refs(mapping, dst, src, mode, 0);
}

// Hands the private data and its reference from the source to the destination.
static void folio_move_private(struct folio *dst, struct folio *src)
{
	unsigned long data = src->page.private_;
	// Without PG_private the word is not counted private data; for a swap-cache folio,
	// folio_migrate_mapping() has already copied it.
	if (!folio_test_clear(src, PG_private))
		return;
	src->page.private_ = 0;
	// Cannot be the last reference, since the isolation reference is still held.
	put_page(&src->page);
	get_page(&dst->page);
	dst->page.private_ = data;
	folio_set(dst, PG_private);
}

static void folio_migrate_contents(struct folio *dst, struct folio *src, int mode)
{
	if (mode == MIGRATE_MODE_SYNC_NO_COPY)
		folio_migrate_flags(dst, src);
	else
		folio_migrate_copy(dst, src);
}

int filemap_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, int mode)
{
	int rc = folio_migrate_mapping(mapping, dst, src, 0);
	if (rc)
		return rc;
	// Must come before the contents step, whose flag migration clears PG_private and the private
	// word of the source.
	folio_move_private(dst, src);
	folio_migrate_contents(dst, src, mode);
	return 0;
}

// Unlocks from head up to, not including, end. Since the test comes after the step, passing head
// as end walks the whole ring.
static void buffers_unlock(struct buffer_head *head, struct buffer_head *end)
{
	struct buffer_head *bh = head;
	do {
		unlock_buffer(bh);
		bh = bh->b_folio_next;
	} while (bh != end);
}

// Locks the ring; false (nothing left locked) when a busy buffer may not be waited for.
static bool buffers_lock(struct buffer_head *head, int mode)
{
	struct buffer_head *bh = head;
	do {
		if (!buffer_trylock(bh)) {
			// Asynchronous callers never wait. The light mode waits only for an up-to-date buffer,
			// as one that is not may be locked for a read still in progress.
			if (mode == MIGRATE_MODE_ASYNC || (mode == MIGRATE_MODE_SYNC_LIGHT && !buffer_uptodate(bh))) {
				// When the very first buffer is busy nothing is locked yet, and calling
				// buffers_unlock(head, head) would unlock the full ring.
				if (bh != head)
					buffers_unlock(head, bh);
				return false;
			}
			__lock_buffer(bh);
		}
		bh = bh->b_folio_next;
	} while (bh != head);
	return true;
}

static bool buffers_in_use(struct buffer_head *head)
{
	struct buffer_head *bh = head;
	do {
		if (atomic_read(&bh->b_users))
			return true;
		bh = bh->b_folio_next;
	} while (bh != head);
	return false;
}

static int buffer_migrate_folio_common(struct address_space *mapping, struct folio *dst, struct folio *src, int mode,
				       bool check_refs)
{
	struct buffer_head *head = folio_first_buffer(src);
	int rc;

	if (!head)
		return migrate_folio(mapping, dst, src, mode);
	// An early test that avoids locking the ring for a folio that cannot move now;
	// folio_migrate_mapping() repeats it with the authoritative exchange.
	if (page_ref_count(&src->page) != folio_expected_refs(mapping, src))
		return -EAGAIN;
	if (!buffers_lock(head, mode))
		return -EAGAIN;
	if (check_refs && buffers_in_use(head)) {
		// The lookup caches may be all that holds them.
		invalidate_bh_lrus();
		if (buffers_in_use(head)) {
			rc = -EAGAIN;
			goto unlock;
		}
	}
	// Done with the buffers locked and before they are touched, so a failure needs nothing more
	// than unlocking.
	rc = folio_migrate_mapping(mapping, dst, src, 0);
	if (rc)
		goto unlock;
	folio_move_private(dst, src);
	{
		struct buffer_head *bh = head;
		unsigned long size = folio_size(src);
		do {
			// Repoints each buffer at the same offset in the destination. In a 16 KiB folio
			// (0x4000), a buffer at an address ending in 0x5400 lands at offset 0x1400.
			folio_set_bh(bh, dst, ((unsigned long)bh->b_addr) % size);
			bh = bh->b_folio_next;
		} while (bh != head);
	}
	folio_migrate_contents(dst, src, mode);
unlock:
	// The buffer heads themselves did not move, so the same ring is unlocked whether it now
	// belongs to src or dst.
	buffers_unlock(head, head);
	return rc;
}

int buffer_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, int mode)
{
	return buffer_migrate_folio_common(mapping, dst, src, mode, false);
}

int buffer_migrate_folio_norefs(struct address_space *mapping, struct folio *dst, struct folio *src, int mode)
{
	return buffer_migrate_folio_common(mapping, dst, src, mode, true);
}

/* ---- Migration entries ------------------------------------------------------ */

static bool migration_entry_restore_one(struct folio *folio, struct vm_area_struct *area, unsigned long address,
					void *arg)
{
	struct folio *src = (struct folio *)arg;
	struct folio_pte_walk_state pvmw = {};

	// The entries name the source's frames; the walk looks for them.
	pvmw.pfn = folio_pfn(src);
	pvmw.nr_pages = folio_nr_pages(src);
	pvmw.pgoff = folio->page.index;
	pvmw.vma = area;
	pvmw.address = address;
	pvmw.flags = FOLIO_WALK_SYNC | FOLIO_WALK_MIGRATION;
	while (folio_area_pte_walk(&pvmw)) {
		unsigned long idx = 0;
		// Finds which page of a large folio this address maps. With an area offset of 0x10, an
		// address 3 pages past the start and a folio index of 0x10, idx is 0x10 + 3 - 0x10 = 3. A
		// small folio keeps 0.
		if (folio_test_large(folio))
			idx = area->page_offset + ((pvmw.address - area->start) >> PAGE_SHIFT) - pvmw.pgoff;
		struct page *page = folio_page(folio, idx);
		pte_t old = *pvmw.pte;
		swp_entry_t entry = pte_to_swp_entry(old & ~(pte_t)PTE_RW);
		unsigned int type = swp_type(entry);

		// Every restored mapping holds one reference, taken before the entry is written.
		get_page(&folio->page);
		pte_t pte = ((pte_t)page_to_pfn(page) << PAGE_SHIFT) | area->page_prot;
		// Where the entry format can carry them, the accessed and dirty bits survive the move;
		// dirty is restored only if the folio is dirty too. Otherwise the page simply starts out
		// as not accessed.
		if (swap_migration_ad_supported) {
			if (!(entry.val & SWP_MIG_YOUNG))
				pte &= ~(pte_t)PTE_ACCESSED;
			if (folio_flag(folio, PG_dirty) && (entry.val & SWP_MIG_DIRTY))
				pte |= PTE_DIRTY;
		} else {
			pte &= ~(pte_t)PTE_ACCESSED;
		}
		if (type == SWP_MIGRATION_WRITE)
			pte |= PTE_RW;
		if (folio_test_anon(folio))
			rmap_add_anon_page(page, area, pvmw.address,
					   type == SWP_MIGRATION_READ ? 0 : RMAP_ADD_EXCLUSIVE);
		else
			rmap_add_file_page(page, area, false);
		// Written last, after the reference and the reverse mapping are in place, so the page is
		// not reachable through the table before it is accounted for.
		set_ptes(area->mm, pvmw.address, pvmw.pte, pte, 1);
		if (area->vm_flags & VM_LOCKED)
			mlock_drain_local_batch();
	}
	return true;
}

// Puts back the mappings the migration entries of src stand for, on dst.
static void migration_entries_restore(struct folio *src, struct folio *dst)
{
	// The walk goes over dst, whose mapping and index are valid by now, while arg names the folio
	// whose frames the entries hold. To undo an unmap, src is passed for both.
	struct rmap_walk_ops ops = {};
	ops.arg = src;
	ops.one = migration_entry_restore_one;
	rmap_walk_folio(dst, &ops);
}

/* ---- One batch -------------------------------------------------------------- */

struct migrate_call {
	// Both callbacks get private_value. free may be null, in which case an unused destination is
	// just released with put_page().
	migrate_new_folio_t alloc;
	migrate_free_folio_t free;
	unsigned long private_value;
	int mode;
	int reason;
};

// Last step for a source that needs no more handling. The isolated counters are left alone for
// movable owners' pages, which were not counted, and for demotion. Afterwards the folio may be
// gone.
static void migrate_source_done(struct folio *src, int reason)
{
	if (!page_movable_tagged(&src->page) && reason != MR_DEMOTION)
		isolated_count_mod(src, -(long)folio_nr_pages(src));
	// Memory-failure handling keeps the page for itself.
	if (reason != MR_MEMORY_FAILURE)
		put_page(&src->page);
}

// Undo runs in this order on purpose: mappings come back while the folio is locked and its
// anon_vma held, and only then are both let go. A null ret leaves the source on its current list,
// where a later pass finds it again.
static void migrate_source_undo(struct folio *src, bool was_mapped, struct anon_vma *av, bool locked,
				struct list_head *ret)
{
	if (was_mapped)
		migration_entries_restore(src, src);
	if (av)
		anon_vma_put(av);
	if (locked)
		folio_unlock(src);
	if (ret)
		list_move_tail(&src->page.lru, ret);
}

static void migrate_dest_undo(struct folio *dst, bool locked, const struct migrate_call *mc)
{
	if (locked)
		folio_unlock(dst);
	if (mc->free)
		mc->free(dst, mc->private_value);
	else
		put_page(&dst->page);
}

// Packs the state into the low two bits of the pointer, which needs an anon_vma aligned to 4 bytes
// or more. An anon_vma at 0x1000 that was mapped and mlocked becomes 0x1003; masking with ~3 gives
// 0x1000 back.
static void migrate_state_record(struct folio *dst, struct anon_vma *av, bool was_mapped, bool was_mlocked)
{
	dst->page.private_ = (unsigned long)av | (was_mapped ? MIGRATE_WAS_MAPPED : 0) |
			     (was_mlocked ? MIGRATE_WAS_MLOCKED : 0);
}

// First phase for one folio. MIGRATE_UNMAPPED leaves both folios locked, with the state recorded
// in dst, for migrate_folio_move() or the cleanup to finish. On an error everything done here is
// reversed; only -EBUSY also moves the source to ret, while -EAGAIN and -ENOMEM leave it where it
// is.
static int migrate_folio_unmap(const struct migrate_call *mc, struct folio *src, struct folio **dstp, int mode,
			       struct list_head *ret)
{
	bool was_mapped = false, was_mlocked = false, locked = false, dst_locked = false;
	bool movable = page_movable_tagged(&src->page);
	struct anon_vma *av = nullptr;
	int rc = -EAGAIN;

	*dstp = nullptr;
	if (page_ref_count(&src->page) == 1) {
		// Freed under us: only the isolation reference is left.
		folio_clear(src, PG_active);
		folio_clear(src, PG_unevictable);
		// Unlinked before the reference goes, since that may free the folio.
		list_del(&src->page.lru);
		migrate_source_done(src, mc->reason);
		return MIGRATE_DONE;
	}
	struct folio *dst = mc->alloc(src, mc->private_value);
	if (!dst)
		return -ENOMEM;
	*dstp = dst;
	dst->page.private_ = 0;

	if (!folio_trylock(src)) {
		// A task with PF_MEMALLOC is itself serving memory reclaim; sleeping on a lock whose
		// holder waits for memory could deadlock.
		if (mode == MIGRATE_MODE_ASYNC || (current->flags & PF_MEMALLOC))
			goto out;
		// A folio that is not up to date may stay locked for a whole read, too long for the light
		// mode.
		if (mode == MIGRATE_MODE_SYNC_LIGHT && !folio_flag(src, PG_uptodate))
			goto out;
		folio_lock(src);
	}
	locked = true;
	was_mlocked = folio_flag(src, PG_mlocked);

	if (folio_flag(src, PG_writeback)) {
		if (mode != MIGRATE_MODE_SYNC && mode != MIGRATE_MODE_SYNC_NO_COPY) {
			// Not retried in this batch: only the fully synchronous modes wait for writeback, and
			// another pass would likely meet the same I/O.
			rc = -EBUSY;
			goto out;
		}
		folio_wait_writeback(src);
	}
	// The anon_vma must outlive the mappings we are about to take down.
	if (folio_test_anon(src))
		av = folio_hold_anon_vma(src);
	if (!folio_trylock(dst))
		goto out;
	dst_locked = true;

	// Pages of movable owners have no mappings to replace here, so the state says not mapped.
	if (movable) {
		migrate_state_record(dst, av, false, was_mlocked);
		return MIGRATE_UNMAPPED;
	}
	if (!src->page.mapping) {
		// Buffers left behind by a truncation: drop them and come back.
		if (folio_flag(src, PG_private))
			try_to_free_buffers(src);
		goto out;
	}
	if (folio_mapped(src)) {
		rmap_install_migration_entries(src, mode == MIGRATE_MODE_ASYNC ? UNMAP_BATCH_FLUSH : 0);
		was_mapped = true;
	}
	if (!folio_mapped(src)) {
		migrate_state_record(dst, av, was_mapped, was_mlocked);
		return MIGRATE_UNMAPPED;
	}
out:
	migrate_source_undo(src, was_mapped, av, locked, rc == -EBUSY ? ret : nullptr);
	migrate_dest_undo(dst, dst_locked, mc);
	*dstp = nullptr;
	return rc;
}

// Writes a dirty folio out so that a later attempt finds it clean. Zero is never returned, because
// nothing has moved: -EAGAIN asks for another try, -EIO and -EINVAL give up.
static int migrate_writeout(struct address_space *mapping, struct folio *src)
{
	struct writeback_control wbc = {};

	if (!mapping->a_ops || !mapping->a_ops->writepage)
		return -EINVAL;
	if (!folio_clear_dirty_for_io(src))
		return -EAGAIN;
	// The write may need the mappings; the entries go back to the source.
	migration_entries_restore(src, src);
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.range_start = 0;
	wbc.range_end = 0x7fffffffffffffffLL;
	wbc.flags = WBC_FOR_RECLAIM;
	int rc = mapping->a_ops->writepage(&src->page, &wbc);
	// AOP_WRITEPAGE_ACTIVATE means the folio was left locked; otherwise writepage has unlocked it,
	// and callers expect it locked on return.
	if (rc != AOP_WRITEPAGE_ACTIVATE)
		folio_lock(src);
	return rc < 0 ? -EIO : -EAGAIN;
}

// For mappings without a migrate_folio operation: a dirty folio is written first, and a clean one
// must give up its private data, since the plain migration does not carry it over.
static int migrate_fallback(struct address_space *mapping, struct folio *dst, struct folio *src, int mode)
{
	if (folio_flag(src, PG_dirty)) {
		if (mode != MIGRATE_MODE_SYNC && mode != MIGRATE_MODE_SYNC_NO_COPY)
			return -EBUSY;
		return migrate_writeout(mapping, src);
	}
	if (!filemap_release_folio(src, GFP_KERNEL))
		return mode == MIGRATE_MODE_SYNC ? -EAGAIN : -EBUSY;
	return migrate_folio(mapping, dst, src, mode);
}

static int move_to_new_folio(struct folio *dst, struct folio *src, int mode)
{
	int rc;

	if (!page_movable_tagged(&src->page)) {
		struct address_space *mapping = folio_mapping(src);
		if (!mapping)
			rc = migrate_folio_with_extra_refs(nullptr, dst, src, mode, 0);
		else if (mapping->a_ops && mapping->a_ops->migrate_folio)
			rc = mapping->a_ops->migrate_folio(mapping, dst, src, mode);
		else
			rc = migrate_fallback(mapping, dst, src, mode);
	} else if (!page_has_movable_ops(&src->page)) {
		// The owner withdrew the page: it is free to go.
		folio_clear(src, PG_isolated);
		// Reported as success without copying anything, so the source is disposed of normally.
		rc = 0;
		goto out;
	} else {
		rc = page_movable_ops(&src->page)->migrate(&dst->page, &src->page, mode);
		WARN_ON_ONCE(rc == 0 && !folio_flag(src, PG_isolated));
	}
	if (rc == 0) {
		if (page_movable_tagged(&src->page))
			folio_clear(src, PG_isolated);
		// A pointer with tag bits, as for anonymous memory, is kept; only a plain cache mapping is
		// cut from the old folio, as its slot now belongs to the destination.
		if (!((unsigned long)src->page.mapping & PAGE_MAPPING_FLAGS))
			src->page.mapping = nullptr;
	}
out:
	if (rc == 0)
		folio_clear(dst, PG_arch_1);
	return rc;
}

// Second phase for one pair. On -EAGAIN both folios stay locked, listed and with their state
// intact for another pass; on other errors both are undone; on success the source is released.
static int migrate_folio_move(const struct migrate_call *mc, struct folio *src, struct folio *dst, int mode,
			      struct list_head *ret)
{
	unsigned long state = dst->page.private_;
	bool was_mapped = state & MIGRATE_WAS_MAPPED, was_mlocked = state & MIGRATE_WAS_MLOCKED;
	struct anon_vma *av = (struct anon_vma *)(state & ~(MIGRATE_WAS_MAPPED | MIGRATE_WAS_MLOCKED));
	bool movable = page_movable_tagged(&src->page);
	// Remembered so that -EAGAIN can put dst back at the same position: the two lists are paired
	// by order alone.
	struct list_head *prev = dst->page.lru.prev;

	list_del(&dst->page.lru);
	// The word was only borrowed for the state; the move step may store real private data or a
	// swap entry in it.
	dst->page.private_ = 0;
	int rc = move_to_new_folio(dst, src, mode);
	if (rc == -EAGAIN) {
		list_add(&dst->page.lru, prev);
		dst->page.private_ = state;
		return rc;
	}
	if (rc) {
		migrate_source_undo(src, was_mapped, av, true, ret);
		migrate_dest_undo(dst, true, mc);
		return rc;
	}
	if (!movable) {
		folio_add_lru(dst);
		if (was_mlocked)
			lru_drain_local();
	}
	if (was_mapped)
		migration_entries_restore(src, dst);
	folio_unlock(dst);
	// Drops the allocation's reference; those of the cache slot and of the restored mappings
	// remain.
	put_page(&dst->page);
	list_del(&src->page.lru);
	if (av)
		anon_vma_put(av);
	folio_unlock(src);
	migrate_source_done(src, mc->reason);
	return 0;
}

// Undoes every pair still waiting between the phases.
static void migrate_batch_cleanup(const struct migrate_call *mc, struct list_head *unmap_list,
				  struct list_head *target_list, struct list_head *ret)
{
	// The lists have equal length and order, so their heads form a pair. ret must not be null,
	// because moving the source there is what shrinks unmap_list.
	while (!list_empty(unmap_list)) {
		struct folio *src = lru_to_folio(unmap_list->next);
		struct folio *dst = lru_to_folio(target_list->next);
		unsigned long state = dst->page.private_;
		struct anon_vma *av = (struct anon_vma *)(state & ~(MIGRATE_WAS_MAPPED | MIGRATE_WAS_MLOCKED));

		list_del(&dst->page.lru);
		dst->page.private_ = 0;
		migrate_source_undo(src, state & MIGRATE_WAS_MAPPED, av, true, ret);
		migrate_dest_undo(dst, true, mc);
	}
}

// Returns the number of folios that failed, or -ENOMEM. Folios refused for good end up on ret;
// those that kept returning -EAGAIN in the unmap phase stay on from, and the caller must collect
// them.
static int migrate_folio_batch(const struct migrate_call *mc, struct list_head *from, int mode,
			       struct list_head *ret, struct list_head *split, struct migrate_batch_stats *stats,
			       int passes)
{
	LIST_HEAD(unmap_list);
	LIST_HEAD(target_list);
	int retry = 1, nr_failed = 0, nr_retry_pages = 0, rc_saved = 0;

	for (int pass = 0; pass < passes && retry; pass++) {
		retry = 0;
		nr_retry_pages = 0;
		struct list_head *pos, *next;
		list_for_each_safe(pos, next, from) {
			struct folio *src = lru_to_folio(pos), *dst = nullptr;
			int nr = (int)folio_nr_pages(src);

			cond_resched();
			int rc = migrate_folio_unmap(mc, src, &dst, mode, ret);
			switch (rc) {
			case -ENOMEM:
				nr_failed++;
				if (folio_test_large(src) && mc->reason != MR_NUMA_MISPLACED && split) {
					// Tried once more, at the end of the batch.
					folio_lock(src);
					folio_unlock(src);
					list_move_tail(&src->page.lru, split);
					stats->nr_split++;
					continue;
				}
				// The jump skips the tally after the loop, so pages waiting for a retry in this
				// pass are added here.
				stats->nr_failed_pages += nr + nr_retry_pages;
				rc_saved = -ENOMEM;
				// Folios unmapped so far are locked and have migration entries in place, so they
				// are still moved before the error is returned.
				if (list_empty(&unmap_list))
					goto cleanup;
				goto move;
			case -EAGAIN:
				retry++;
				nr_retry_pages += nr;
				break;
			case MIGRATE_DONE:
				stats->nr_succeeded += nr;
				break;
			case MIGRATE_UNMAPPED:
				list_move_tail(&src->page.lru, &unmap_list);
				list_add_tail(&dst->page.lru, &target_list);
				break;
			default:
				nr_failed++;
				stats->nr_failed_pages += nr;
				break;
			}
		}
	}
	// Whatever still asked for a retry in the last pass counts as failed.
	nr_failed += retry;
	stats->nr_failed_pages += nr_retry_pages;
move:
	retry = 1;
	for (int pass = 0; pass < passes && retry; pass++) {
		retry = 0;
		nr_retry_pages = 0;
		struct list_head *pos, *next;
		struct list_head *dpos = target_list.next;
		list_for_each_safe(pos, next, &unmap_list) {
			struct folio *src = lru_to_folio(pos), *dst = lru_to_folio(dpos);
			// Read before the move, which may unlink or free dst.
			struct list_head *dnext = dpos->next;
			int nr = (int)folio_nr_pages(src);

			cond_resched();
			int rc = migrate_folio_move(mc, src, dst, mode, ret);
			switch (rc) {
			case -EAGAIN:
				retry++;
				nr_retry_pages += nr;
				break;
			case 0:
				stats->nr_succeeded += nr;
				break;
			default:
				nr_failed++;
				stats->nr_failed_pages += nr;
				break;
			}
			dpos = dnext;
		}
	}
	// These pairs are still on the two lists, and the cleanup below undoes them.
	nr_failed += retry;
	stats->nr_failed_pages += nr_retry_pages;
cleanup:
	migrate_batch_cleanup(mc, &unmap_list, &target_list, ret);
	return rc_saved ? rc_saved : nr_failed;
}

// The synchronous modes: the whole batch asynchronously first, then one
// folio at a time in the caller's mode.
static int migrate_folio_batch_sync(const struct migrate_call *mc, struct list_head *from, int mode,
				    struct list_head *ret, struct list_head *split, struct migrate_batch_stats *stats)
{
	// Kept apart because failures of the asynchronous try are not final: the folios get another
	// chance below, and adding them now would count them twice. Successes are final and are added
	// at once.
	struct migrate_batch_stats astats = {};
	LIST_HEAD(folios);
	int rc = migrate_folio_batch(mc, from, MIGRATE_MODE_ASYNC, &folios, split, &astats,
				     MIGRATE_SYNC_BATCH_PASSES);
	stats->nr_succeeded += astats.nr_succeeded;
	stats->nr_thp_succeeded += astats.nr_thp_succeeded;
	stats->nr_thp_split += astats.nr_thp_split;
	stats->nr_split += astats.nr_split;
	if (rc < 0) {
		stats->nr_failed_pages += astats.nr_failed_pages;
		stats->nr_thp_failed += astats.nr_thp_failed;
		list_splice_tail_init(from, ret);
		list_splice_tail(&folios, ret);
		return rc;
	}
	stats->nr_thp_failed += astats.nr_thp_split;
	// Large folios set aside count as failures until the split list is tried.
	int nr_failed = astats.nr_split;
	// Folios refused asynchronously join those left on from, so the loop below retries both kinds.
	list_splice_tail_init(&folios, from);
	while (!list_empty(from)) {
		LIST_HEAD(one);
		list_move(from->next, &one);
		// With no split list, a large folio that cannot get memory fails here at once with
		// -ENOMEM.
		rc = migrate_folio_batch(mc, &one, mode, ret, nullptr, stats, MIGRATE_SYNC_FOLIO_PASSES);
		list_splice_tail(&one, ret);
		// The untried rest stays on from, which the caller adds to the returned folios.
		if (rc < 0)
			return rc;
		nr_failed += rc;
	}
	return nr_failed;
}

// Migrates the list in batches and returns the number of failed folios or a negative error. Folios
// that were not migrated are back on the list, for the caller to return or retry; nr_succeeded, if
// given, counts base pages.
int migrate_folio_list(struct list_head *list, migrate_new_folio_t alloc, migrate_free_folio_t free,
		       unsigned long private_value, int mode, int reason, unsigned int *nr_succeeded)
{
	struct migrate_call mc = { alloc, free, private_value, mode, reason };
	struct migrate_batch_stats stats = {};
	LIST_HEAD(ret_folios);
	LIST_HEAD(split_folios);
	int rc_gather = 0;

	while (!list_empty(list)) {
		LIST_HEAD(batch);
		int nr_pages = 0;
		// Cut after the folio that makes the count reach the batch size.
		while (!list_empty(list) && nr_pages < MIGRATE_BATCH_PAGES) {
			struct folio *folio = lru_to_folio(list->next);
			nr_pages += (int)folio_nr_pages(folio);
			list_move_tail(&folio->page.lru, &batch);
		}
		int rc;
		if (mode == MIGRATE_MODE_ASYNC)
			rc = migrate_folio_batch(&mc, &batch, mode, &ret_folios, &split_folios, &stats,
						 MIGRATE_ASYNC_PASSES);
		else
			rc = migrate_folio_batch_sync(&mc, &batch, mode, &ret_folios, &split_folios, &stats);
		list_splice_tail_init(&batch, &ret_folios);
		if (rc < 0) {
			// The error replaces the failures gathered so far, and later batches are not tried.
			rc_gather = rc;
			list_splice_tail_init(&split_folios, &ret_folios);
			break;
		}
		if (!list_empty(&split_folios)) {
			// Its failures were counted when the folios were set aside.
			migrate_folio_batch(&mc, &split_folios, MIGRATE_MODE_ASYNC, &ret_folios, nullptr, &stats, 1);
			list_splice_tail_init(&split_folios, &ret_folios);
		}
		rc_gather += rc;
	}
	// After an error the list still holds the folios of untried batches; the returned ones go in
	// front of them.
	list_splice(&ret_folios, list);
	// A large folio set aside was counted as a failure even if its second try worked. If one such
	// folio was the only failure and then moved, rc_gather is 1 but the list is empty, so 0 is
	// returned.
	if (list_empty(list))
		rc_gather = 0;

	count_vm_events(PGMIGRATE_SUCCESS, (unsigned long)stats.nr_succeeded);
	count_vm_events(PGMIGRATE_FAIL, (unsigned long)stats.nr_failed_pages);
	count_vm_events(THP_MIGRATION_SUCCESS, (unsigned long)stats.nr_thp_succeeded);
	count_vm_events(THP_MIGRATION_FAIL, (unsigned long)stats.nr_thp_failed);
	count_vm_events(THP_MIGRATION_SPLIT, (unsigned long)stats.nr_thp_split);
	if (nr_succeeded)
		*nr_succeeded = (unsigned int)stats.nr_succeeded;
	return rc_gather;
}

// An allocation callback for migrate_folio_list() whose private_value points to a
// migrate_alloc_control. The target has the order of the source, as the copy requires; a null
// result becomes -ENOMEM in the unmap step.
struct folio *migrate_alloc_target(struct folio *src, unsigned long private_value)
{
	const struct migrate_alloc_control *mtc = (const struct migrate_alloc_control *)private_value;
	gfp_t gfp = mtc->gfp_mask;
	unsigned int order = 0;
	// A node of -1 means no preference and falls back to node 0.
	int nid = mtc->nid == -1 ? 0 : mtc->nid;

	if (folio_test_large(src)) {
		// The caller's reclaim bits are replaced by those of GFP_TRANSHUGE, so large targets
		// follow the huge-page policy on how hard to try.
		gfp = (gfp & ~__GFP_RECLAIM) | GFP_TRANSHUGE;
		order = folio_order(src);
	}
	if (page_zonenum(&src->page) == ZONE_MOVABLE)
		gfp |= __GFP_HIGHMEM;
	return __folio_alloc(gfp, order, nid, (void *)mtc->nmask);
}
