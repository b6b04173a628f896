// Locking and advising memory: the mlock family's flags, counters and
// limits, the 15-folio batch and the unevictable list, and madvise by its
// table (flag advice, discards, lazy free, pre-faulting, process_madvise).
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include "support/kswap.h"
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/xattr.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/swap.h>
#include <zelvo/mman.h>
#include <zelvo/mmzone.h>
#include <zelvo/memcontrol.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/uaccess.h>
#include <zelvo/user_namespace.h>
#include <zelvo/vmstat.h>
#include <vector>

#include "../../mm/internal.h"

// Runs the real system call entries against an address space of the test's own. U is the first
// address used and P the page size, so ranges read as U plus a number of pages.
struct locking : ktest_mm {
	static constexpr unsigned long U = HOST_USER_START + 0x10000;
	static constexpr unsigned long P = PAGE_SIZE;
	unsigned long saved_limit = 0;
	void SetUp() override
	{
		ktest_mm::SetUp();
		mm->area_finder = mmap_get_area_topdown;
		mm->map_base = 0;
		// The limit belongs to the current process, not to the mm under test, so a lowered value
		// would reach later tests if it were not restored.
		saved_limit = current->signal->limits[RLIMIT_MEMLOCK].rlim_cur;
		host_user_soft_mmu(true);
	}
	void TearDown() override
	{
		current->signal->limits[RLIMIT_MEMLOCK].rlim_cur = saved_limit;
		// The batch holds references on its folios, so it is emptied before the address space is
		// torn down.
		mlock_drain_local_batch();
		host_user_reset();
		ktest_mm::TearDown();
	}
	unsigned long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE)
	{
		// A nonzero address is taken with MAP_FIXED, so the result equals addr on success, which
		// is what the tests assert; 0 leaves the choice to the area finder.
		return vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | (addr ? MAP_FIXED : 0), 0);
	}
	void touch(unsigned long addr, unsigned long len)
	{
		// One written byte per page is enough to fault it in and make it dirty. A failed assertion
		// only ends this helper, not the test.
		for (unsigned long a = addr; a < addr + len; a += P) {
			unsigned char v = (unsigned char)(a >> 12);
			ASSERT_EQ(copy_to_user((void __user *)a, &v, 1), 0u);
		}
	}
	unsigned long flags_at(unsigned long addr)
	{
		struct vm_area_struct *a = vma_lookup(mm, addr);
		// Without an area all bits are set, so a check that a flag is clear fails on a hole
		// instead of passing.
		return a ? a->vm_flags : ~0UL;
	}
	pte_t pte_of(unsigned long addr)
	{
		pte_t *p = pte_map_nolock(pmd_offset_of(mm, addr), addr, nullptr);
		// A missing page table reads as 0, the same as an empty entry.
		return p ? *p : 0;
	}
	// The entry must be present: an empty one would yield the folio of pfn 0.
	struct folio *folio_at(unsigned long addr) { return page_folio(pfn_to_page(pte_pfn(pte_of(addr)))); }
	static long nr_mlock() { return global_zone_page_state(NR_MLOCK); }
	static unsigned long event(enum vm_event_item e) { return vm_event_states.event[e]; }
};

// The caller without CAP_IPC_LOCK while the guard lives.
struct without_ipc_lock {
	// CAP_IPC_LOCK lifts the memory lock limit, so tests of the limit need the caller to be
	// without it. The guard restores the old credentials at the end of the scope, also when an
	// assertion leaves the test early.
	const struct cred *old;
	struct cred *c;
	without_ipc_lock()
	{
		// Works on a copy, because credentials are shared and must not be changed in place.
		c = prepare_creds();
		c->cap_effective &= ~(1ULL << CAP_IPC_LOCK);
		old = override_creds(c);
	}
	~without_ipc_lock()
	{
		// The old credentials have to be back in force before the copy loses its reference.
		revert_creds(old);
		put_cred(c);
	}
};

TEST_F(locking, relocking_changes_no_counter_and_munlock_undoes)
{
	ASSERT_EQ(map(U, 4 * P), U);
	touch(U, 4 * P);
	long mlocked = nr_mlock();
	unsigned long events = event(UNEVICTABLE_PGMLOCKED);

	// The length grows by the 100 bytes cut off the start: 2 * P + 100 rounds up to 3 * P, so the
	// fourth page stays unlocked in an area of its own.
	EXPECT_EQ(sys_mlock_entry(U + 100, 2 * P), 0) << "start rounds down, the length up: three pages";
	EXPECT_EQ(mm->locked_pages, 3u);
	EXPECT_EQ(flags_at(U) & VM_LOCKED_MASK, VM_LOCKED);
	EXPECT_FALSE(flags_at(U) & VM_IO) << "the marker is gone after the walk";
	EXPECT_EQ(flags_at(U + 3 * P) & VM_LOCKED, 0u);
	EXPECT_EQ(nr_mlock(), mlocked + 3);
	EXPECT_TRUE(page_flag_test(&folio_at(U)->page, PG_mlocked));

	// The area already has exactly these flags, so the call has nothing to change and the pages
	// are not locked a second time.
	EXPECT_EQ(sys_mlock_entry(U, 3 * P), 0);
	EXPECT_EQ(mm->locked_pages, 3u);
	EXPECT_EQ(nr_mlock(), mlocked + 3);
	EXPECT_EQ(event(UNEVICTABLE_PGMLOCKED), events + 3);

	// Only the fault-time mode changes: nothing is counted again.
	EXPECT_EQ(sys_mlock2_entry(U, 3 * P, LOCKRANGE_ON_FAULT), 0);
	EXPECT_EQ(flags_at(U) & VM_LOCKED_MASK, VM_LOCKED_MASK);
	EXPECT_EQ(mm->locked_pages, 3u);

	// The range includes the fourth page, which was never locked; that is no error, and it takes
	// nothing off the counter.
	EXPECT_EQ(sys_munlock_entry(U, 4 * P), 0);
	// Unlocking a folio may wait in the batch, so the counter is compared only after the drain.
	mlock_drain_local_batch();
	EXPECT_EQ(mm->locked_pages, 0u);
	EXPECT_EQ(nr_mlock(), mlocked);
	EXPECT_EQ(flags_at(U) & VM_LOCKED_MASK, 0u);
	EXPECT_EQ(sys_munlock_entry(U + 8 * P, P), -ENOMEM) << "nothing mapped";
}

// Faulted anonymous pages join the LRU: an ordinary area's on the inactive
// anonymous list, a locked area's through the mlock batch as unevictable;
// unmapping takes both off again.
TEST_F(locking, faulted_pages_join_the_lru_lists)
{
	// Other tests leave pages on the lists, so the checks use differences from these starting
	// values.
	long inactive = global_node_page_state(NR_INACTIVE_ANON), mlocked = nr_mlock();
	ASSERT_EQ(map(U, 2 * P), U);
	ASSERT_EQ(map(U + 4 * P, P), U + 4 * P);
	ASSERT_EQ(sys_mlock_entry(U + 4 * P, P), 0) << "populates the locked page";
	touch(U, 2 * P);
	// Faulted folios wait in the add batch, a locked area's in the mlock batch.
	lru_drain_local();
	for (unsigned long a : {U, U + P}) {
		struct folio *f = folio_at(a);
		EXPECT_TRUE(page_flag_test(&f->page, PG_lru));
		EXPECT_FALSE(page_flag_test(&f->page, PG_unevictable));
	}
	// Two, not three: the page of the locked area must not count as inactive anonymous memory.
	EXPECT_EQ(global_node_page_state(NR_INACTIVE_ANON), inactive + 2);
	struct folio *locked = folio_at(U + 4 * P);
	EXPECT_TRUE(page_flag_test(&locked->page, PG_lru));
	EXPECT_TRUE(page_flag_test(&locked->page, PG_unevictable));
	EXPECT_TRUE(page_flag_test(&locked->page, PG_mlocked));
	EXPECT_EQ(nr_mlock(), mlocked + 1);
	// One call spans both areas and the holes around them. The pages leave the lists as they are
	// freed, so both counters must return to their starting values.
	ASSERT_EQ(vm_munmap(U, 8 * P), 0);
	mlock_drain_local_batch();
	EXPECT_EQ(global_node_page_state(NR_INACTIVE_ANON), inactive);
	EXPECT_EQ(nr_mlock(), mlocked);
}

TEST_F(locking, argument_rules)
{
	ASSERT_EQ(map(U, P), U);
	EXPECT_EQ(sys_mlock2_entry(U, P, 2), -EINVAL);
	// Refused are no flags at all, the on-fault modifier without MCL_CURRENT or MCL_FUTURE, and
	// values with a bit the call does not take, even next to a valid one.
	for (int flags : { 0, LOCKALL_ON_FAULT, 0x1, MCL_CURRENT | 0x10000 })
		EXPECT_EQ(sys_mlockall_entry(flags), -EINVAL) << flags;
	// An error does not mean that nothing happened: the walk locks area by area and reports the
	// hole when it gets there.
	EXPECT_EQ(sys_mlock_entry(U, 3 * P), -ENOMEM) << "runs past the area";
	EXPECT_EQ(flags_at(U) & VM_LOCKED, VM_LOCKED) << "the mapped part was locked first";
}

TEST_F(locking, limits_count_only_new_pages_and_zero_refuses)
{
	ASSERT_EQ(map(U, 4 * P), U);
	without_ipc_lock guard;
	// Room for three pages. The third call asks for three with two already locked; 2 + 3 = 5 would
	// be over the limit, but the two in the range are not counted twice, which leaves 3.
	current->signal->limits[RLIMIT_MEMLOCK].rlim_cur = 3 * P;
	EXPECT_EQ(sys_mlock_entry(U, 4 * P), -ENOMEM);
	EXPECT_EQ(sys_mlock_entry(U, 2 * P), 0);
	EXPECT_EQ(sys_mlock_entry(U, 3 * P), 0) << "two of the three are locked already";
	EXPECT_EQ(mm->locked_pages, 3u);

	current->signal->limits[RLIMIT_MEMLOCK].rlim_cur = 0;
	// A limit of 0 is a matter of permission and not of room, hence -EPERM instead of -ENOMEM,
	// even though this page is locked already.
	EXPECT_EQ(sys_mlock_entry(U, P), -EPERM);
	EXPECT_EQ(sys_mlockall_entry(MCL_CURRENT), -EPERM);
	EXPECT_EQ(sys_munlock_entry(U, 4 * P), 0) << "unlocking needs no permission";
	EXPECT_EQ(mm->locked_pages, 0u);
}

TEST_F(locking, mlockall_future_locks_later_mappings_until_munlockall)
{
	ASSERT_EQ(map(U, P), U);
	// Only sets the flags that later areas start with, which is why the existing one below is not
	// locked.
	EXPECT_EQ(sys_mlockall_entry(MCL_FUTURE), 0);
	EXPECT_EQ(flags_at(U) & VM_LOCKED, 0u) << "current areas stay as they are";
	ASSERT_EQ(map(U + 4 * P, 2 * P), U + 4 * P);
	EXPECT_EQ(flags_at(U + 4 * P) & VM_LOCKED, VM_LOCKED);
	// Both pages of the new area are charged when it is mapped; the older page is still uncounted.
	EXPECT_EQ(mm->locked_pages, 2u);

	// Each call replaces the earlier choice: leaving out MCL_FUTURE here also switches it off.
	EXPECT_EQ(sys_mlockall_entry(MCL_CURRENT | LOCKALL_ON_FAULT), 0);
	EXPECT_EQ(flags_at(U) & VM_LOCKED_MASK, VM_LOCKED_MASK);
	EXPECT_EQ(mm->default_area_flags & VM_LOCKED_MASK, 0u) << "no MCL_FUTURE: later areas unlocked";
	// Only the page at U is new. The two of the later area were charged before, so 2 + 1 = 3.
	EXPECT_EQ(mm->locked_pages, 3u);

	EXPECT_EQ(sys_munlockall_entry(), 0);
	EXPECT_EQ(mm->locked_pages, 0u);
	EXPECT_EQ(flags_at(U + 4 * P) & VM_LOCKED_MASK, 0u);
}

TEST_F(locking, special_areas_are_left_alone)
{
	ASSERT_EQ(map(U, 2 * P), U);
	// Set by hand, as a device mapping would have it. Locking skips such an area and still reports
	// success.
	vma_lookup(mm, U)->vm_flags |= VM_IO;
	int areas = mm->area_count;
	EXPECT_EQ(sys_mlock_entry(U, P), 0);
	EXPECT_EQ(flags_at(U) & VM_LOCKED, 0u);
	// Only the first of two pages was asked for, so a split would show here as one area more.
	EXPECT_EQ(mm->area_count, areas) << "not split";
	EXPECT_EQ(mm->locked_pages, 0u);
	// Cleared again so that the teardown unmaps an ordinary area.
	vma_lookup(mm, U)->vm_flags &= ~VM_IO;
}

// Folios wait in the batch (holding a reference) until the 15th arrives.
TEST_F(locking, the_batch_holds_fifteen_folios)
{
	std::vector<struct page *> pages;
	for (int i = 0; i < 15; i++)
		pages.push_back(alloc_pages(GFP_KERNEL, 0));
	long mlocked = nr_mlock();
	for (int i = 0; i < 14; i++)
		mlock_folio_queue(page_folio(pages[i]));
	EXPECT_EQ(nr_mlock(), mlocked + 14) << "the flag and counter change at once";
	EXPECT_EQ(page_ref_count(pages[0]), 2) << "queued";
	mlock_folio_queue(page_folio(pages[14]));
	EXPECT_EQ(page_ref_count(pages[0]), 1) << "the 15th processed the batch";

	// Taken after the locking, so that the difference covers the 15 unlocks alone.
	unsigned long stranded = event(UNEVICTABLE_PGMUNLOCKED);
	for (auto *p : pages)
		munlock_folio_queue(page_folio(p));
	// Needed before the pages are freed below: until the batch is processed it still holds
	// references on them.
	mlock_drain_local_batch();
	EXPECT_EQ(nr_mlock(), mlocked);
	EXPECT_EQ(event(UNEVICTABLE_PGMUNLOCKED), stranded + 15) << "off the lists: not stranded";
	for (auto *p : pages) {
		EXPECT_FALSE(page_flag_test(p, PG_mlocked));
		__free_pages(p, 0);
	}
}

// A folio on an LRU list moves to the unevictable list and back.
TEST_F(locking, listed_folios_are_culled_and_rescued)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	struct folio *folio = page_folio(page);
	// The page is placed on the active file list by hand, with its flags and with the node and
	// zone counters. All of them have to agree, because culling takes the page off by the same
	// flags and counters.
	struct lruvec *lruvec = &page_pgdat(page)->lruvec;
	page_flag_set(page, PG_active);
	page_flag_set(page, PG_lru);
	list_add(&page->lru, &lruvec->lists[LRU_ACTIVE_FILE]);
	mod_node_page_state(page_pgdat(page), NR_ACTIVE_FILE, 1);
	mod_zone_page_state(page_zone(page), NR_ZONE_ACTIVE_FILE, 1);
	unsigned long culled = event(UNEVICTABLE_PGCULLED), rescued = event(UNEVICTABLE_PGRESCUED);

	mlock_folio_queue(folio);
	mlock_drain_local_batch();
	EXPECT_TRUE(page_flag_test(page, PG_unevictable));
	EXPECT_FALSE(page_flag_test(page, PG_active));
	EXPECT_TRUE(page_flag_test(page, PG_lru));
	// An unevictable folio is not linked on a list, so a word of its link is free to hold the
	// number of locked areas that map it.
	EXPECT_EQ(page->lru_second_word, 1u) << "mlock count";
	EXPECT_TRUE(list_empty(&lruvec->lists[LRU_ACTIVE_FILE]));
	EXPECT_EQ(event(UNEVICTABLE_PGCULLED), culled + 1);

	// Mapped into a second locked area, then unmapped from one: still locked.
	mlock_folio_queue(folio);
	munlock_folio_queue(folio);
	// The second lock raises the count to 2 and the unlock lowers it to 1, so the folio stays.
	// Only the next unlock brings it to 0 and releases it.
	mlock_drain_local_batch();
	EXPECT_TRUE(page_flag_test(page, PG_mlocked));
	munlock_folio_queue(folio);
	mlock_drain_local_batch();
	EXPECT_FALSE(page_flag_test(page, PG_mlocked));
	EXPECT_FALSE(page_flag_test(page, PG_unevictable));
	EXPECT_EQ(event(UNEVICTABLE_PGRESCUED), rescued + 1);
	// It returns to the inactive list although it began as active, since culling cleared
	// PG_active.
	EXPECT_EQ(lruvec->lists[LRU_INACTIVE_FILE].next, &page->lru) << "back on a normal list";

	list_del(&page->lru);
	page_flag_clear(page, PG_lru);
	// Undoes what was set up by hand, but on the inactive counters, because that is the list the
	// page ended on.
	mod_node_page_state(page_pgdat(page), NR_INACTIVE_FILE, -1);
	mod_zone_page_state(page_zone(page), NR_ZONE_INACTIVE_FILE, -1);
	__free_pages(page, 0);
}

// Shared memory locked in memory is charged to the user, within the limit.
TEST_F(locking, shared_memory_charges_the_users_count)
{
	struct ucounts *uc = current_cred()->ucounts;
	long before = ucounts_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK);
	// The copied credentials keep the same user counts, so uc is still the right object to charge.
	without_ipc_lock guard;
	// Leaves room for exactly two more pages, whatever the user has charged already.
	current->signal->limits[RLIMIT_MEMLOCK].rlim_cur = before * P + 2 * P;
	EXPECT_TRUE(shm_lock_charge_user(P + 1, uc)) << "rounds up to two pages";
	EXPECT_EQ(ucounts_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), before + 2);
	// One byte costs a whole page, which would be the third. The failed charge must be taken back,
	// as the next line checks.
	EXPECT_FALSE(shm_lock_charge_user(1, uc));
	EXPECT_EQ(ucounts_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), before + 2) << "a refusal takes nothing";
	// The same size has to be passed as for the charge, so that it rounds to the same two pages.
	shm_lock_uncharge_user(P + 1, uc);
	EXPECT_EQ(ucounts_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), before);
}

TEST_F(locking, madvise_argument_rules)
{
	ASSERT_EQ(map(U, P), U);
	// The rows use ADV_NORMAL wherever the range is what is tested, so the result comes from the
	// address and length rules and not from the advice.
	struct {
		unsigned long start, len;
		int advice, want;
		const char *why;
	} cases[] = {
		{ U, P, 14, -EINVAL, "huge-page advice is not in the table" },
		{ U, P, 25, -EINVAL, "nor is 25" },
		{ U + 1, P, ADV_NORMAL, -EINVAL, "unaligned" },
		{ U, 0xfffff001, ADV_NORMAL, -EINVAL, "rounds to 0" },
		{ U, 0, ADV_NORMAL, 0, "empty" },
		{ U + 4 * P, P, ADV_NORMAL, -ENOMEM, "nothing mapped" },
		{ U, P, ADV_PREFAULT_READ, 0, "fault in" },
	};
	for (auto &c : cases)
		EXPECT_EQ(sys_madvise_entry(c.start, c.len, c.advice), c.want) << c.why;
	// Leaves U + P unmapped, so the read-only area stays apart from the first one.
	ASSERT_EQ(map(U + 2 * P, P, PROT_READ), U + 2 * P);
	EXPECT_EQ(sys_madvise_entry(U + 2 * P, P, ADV_PREFAULT_WRITE), -EINVAL) << "read-only: population refuses the area";
	EXPECT_EQ(sys_madvise_entry(U + 2 * P, P, ADV_PUNCH_HOLE), -EINVAL) << "no file";
	EXPECT_EQ(sys_madvise_entry(U + 2 * P, P, ADV_LAZY_FREE), 0);
	// An area with operations does not count as anonymous, so lazy freeing, accepted one line
	// earlier, is now refused.
	vma_lookup(mm, U + 2 * P)->ops = &vma_dummy_ops;
	EXPECT_EQ(sys_madvise_entry(U + 2 * P, P, ADV_LAZY_FREE), -EINVAL) << "not anonymous";
	// Set back to null so that the teardown again sees the anonymous area it was mapped as.
	vma_lookup(mm, U + 2 * P)->ops = nullptr;
}

TEST_F(locking, flag_advice_splits_merges_and_spans_holes)
{
	ASSERT_EQ(map(U, 3 * P), U);
	ASSERT_EQ(map(U + 4 * P, P), U + 4 * P);
	int areas = mm->area_count;
	EXPECT_EQ(sys_madvise_entry(U + P, P, ADV_RANDOM), 0);
	// Advice on the middle page cuts one area into three, hence two more.
	EXPECT_EQ(mm->area_count, areas + 2);
	EXPECT_EQ(flags_at(U + P) & (VM_RAND_READ | VM_SEQ_READ), VM_RAND_READ);
	EXPECT_EQ(sys_madvise_entry(U + P, P, ADV_SEQUENTIAL), 0);
	// The two read patterns exclude each other: setting one clears the other, within the bounds of
	// the same area.
	EXPECT_EQ(flags_at(U + P) & (VM_RAND_READ | VM_SEQ_READ), VM_SEQ_READ);
	// Clears both read flags, after which the three neighbours have equal flags and can be joined
	// into one area.
	EXPECT_EQ(sys_madvise_entry(U, 3 * P, ADV_NORMAL), 0);
	EXPECT_EQ(mm->area_count, areas) << "merged back";

	// Over the hole: both sides get the advice, and the hole is reported.
	EXPECT_EQ(sys_madvise_entry(U, 5 * P, ADV_NO_FORK_COPY), -ENOMEM);
	// The walk goes on after the hole and remembers the error, so -ENOMEM comes with the advice
	// applied on both sides.
	EXPECT_TRUE(flags_at(U) & VM_DONTCOPY);
	EXPECT_TRUE(flags_at(U + 4 * P) & VM_DONTCOPY);
	EXPECT_EQ(sys_madvise_entry(U, 3 * P, ADV_WIPE_ON_FORK), 0);
	EXPECT_TRUE(flags_at(U) & VM_WIPEONFORK);

	// On a special area the flags that keep it out of a fork or a core dump may not be lifted, so
	// both calls that would do so are refused.
	vma_lookup(mm, U + 4 * P)->vm_flags |= VM_IO;
	EXPECT_EQ(sys_madvise_entry(U + 4 * P, P, ADV_FORK_COPY), -EINVAL);
	EXPECT_EQ(sys_madvise_entry(U + 4 * P, P, ADV_CORE_DUMP), -EINVAL) << "special";
	vma_lookup(mm, U + 4 * P)->vm_flags &= ~VM_IO;
}

TEST_F(locking, drop_refuses_locked_areas_and_drop_locked_does_not)
{
	ASSERT_EQ(map(U, 2 * P), U);
	touch(U, 2 * P);
	ASSERT_EQ(sys_mlock_entry(U, 2 * P), 0);
	EXPECT_EQ(sys_madvise_entry(U, 2 * P, ADV_DROP), -EINVAL);
	// A refusal must leave the pages in place; a discard before the check would lose locked data.
	EXPECT_TRUE(pte_present(pte_of(U)));
	EXPECT_EQ(sys_madvise_entry(U, 2 * P, ADV_COLD), -EINVAL);
	EXPECT_EQ(sys_madvise_entry(U, 2 * P, ADV_DROP_LOCKED), 0);
	EXPECT_TRUE(pte_none(pte_of(U)));
	// Starts out nonzero, so that reading 0 proves the copy came from a fresh zero page and did
	// not simply fail to write.
	unsigned char v = 0xee;
	EXPECT_EQ(copy_from_user(&v, (const void __user *)U, 1), 0u);
	EXPECT_EQ(v, 0) << "the page was discarded; the area stays";
	EXPECT_NE(vma_lookup(mm, U), nullptr);
}

TEST_F(locking, lazy_free_cleans_the_entries_and_marks_the_folio)
{
	ASSERT_EQ(map(U, 2 * P), U);
	touch(U, 2 * P);
	struct folio *folio = folio_at(U);
	// The checks after the advice mean something only if the entry is dirty and the folio
	// swap-backed beforehand.
	ASSERT_TRUE(pte_of(U) & PTE_DIRTY);
	ASSERT_TRUE(page_flag_test(&folio->page, PG_swapbacked));
	EXPECT_EQ(sys_madvise_entry(U, P, ADV_LAZY_FREE), 0);
	// The folio's mark is changed through a batch, so it shows only after the drain; the entries
	// are changed by the call itself.
	lru_drain_local();
	// With both marks gone reclaim may drop the page without writing it. A later write would make
	// the entry dirty again and so keep the page.
	EXPECT_FALSE(pte_of(U) & (PTE_DIRTY | PTE_ACCESSED));
	EXPECT_FALSE(page_flag_test(&folio->page, PG_swapbacked));
	EXPECT_TRUE(pte_of(U + P) & PTE_DIRTY) << "outside the range";
}

// Lazy freeing drops swap entries and the swap slot of a cached folio.
TEST_F(locking, lazy_free_drops_swap_entries_and_cached_slots)
{
	kswap_boot();
	struct swap_info_struct *si = kswap_area_add({ .slots = 16 });
	ASSERT_EQ(map(U, 3 * P), U);
	// The third page is left untouched, so its entry is free to take the swap entry made below.
	touch(U, 2 * P);
	swp_entry_t cached, swapped;
	ASSERT_EQ(swap_slots_allocate(1, &cached), 1);
	ASSERT_EQ(swap_slots_allocate(1, &swapped), 1);
	// One use is taken for the page table entry, then the claim from the allocation is given up.
	// The slot is left with the entry as its only user, as for a page that has been swapped out.
	ASSERT_EQ(swap_entry_duplicate(swapped), 0);
	swap_cache_unclaim(si, swapped);
	*pte_map_nolock(pmd_offset_of(mm, U + 2 * P), U + 2 * P, nullptr) = swp_entry_to_pte(swapped);
	// The entry was written by hand, so the counter has to follow by hand too; lazy freeing lowers
	// it when it drops the entry.
	atomic_long_inc(&mm->rss_counters[MM_SWAPENTS]);
	struct folio *folio = folio_at(U);
	kswap_cache_insert(folio, cached);

	// The range covers the three kinds of entry at once: a page with a swap cache slot, an
	// ordinary page and a swapped-out one.
	EXPECT_EQ(sys_madvise_entry(U, 3 * P, ADV_LAZY_FREE), 0);
	lru_drain_local();
	EXPECT_EQ(pte_of(U + 2 * P), 0ul);
	EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_SWAPENTS]), 0);
	EXPECT_FALSE(page_flag_test(&folio->page, PG_swapcache)) << "the cached folio lost its slot";
	EXPECT_FALSE(page_flag_test(&folio->page, PG_swapbacked)) << "and is lazily freeable";
	EXPECT_EQ(si->use_map[swp_offset(cached)], 0);
	EXPECT_EQ(si->use_map[swp_offset(swapped)], 0);
	// Both slots are free again: one lost its folio, the other its entry. The area can then be
	// removed with nothing in use.
	EXPECT_EQ(si->used_slots, 0u);
	kswap_area_remove(si);
}

TEST(process_madvise, flags_are_checked_before_the_task_lookup)
{
	// Both calls pass a bad descriptor and differ only in the flags. That the first fails with
	// -EINVAL shows the flags are looked at earlier.
	EXPECT_EQ(process_madvise_core(-1, nullptr, 0, ADV_COLD, 1), -EINVAL);
	EXPECT_EQ(process_madvise_core(-1, nullptr, 0, ADV_COLD, 0), -EBADF) << "then the descriptor";
}

// A file the area maps: the argument rules of the advice that reaches the
// file layer, which runs without the lock.
TEST_F(locking, file_advice_rules)
{
	static struct super_block sb = {};
	static struct inode inode = {};
	static struct address_space mapping = {};
	static struct file file = {};
	// No device of its own: advice on it has no effect.
	sb.s_maxbytes = OFFSET_MAX;
	inode.i_super = &sb;
	inode.i_mode = S_IFREG | 0644;
	mapping.host = &inode;
	file.f_mapping = &mapping;
	file.f_inode = &inode;
	// Has no operation for punching a hole, which is what the -EOPNOTSUPP below depends on.
	file.f_op = &empty_fops;
	atomic_long_set(&file.f_count, 1);
	ASSERT_EQ(map(U, 2 * P), U);
	struct vm_area_struct *area = vma_lookup(mm, U);
	// The file is attached without taking a reference for the area, so f_count stays at 1 and the
	// area must be detached before it is unmapped.
	area->file = &file;
	area->ops = &vma_dummy_ops;

	// The checks run in a fixed order, and each step below removes one obstacle so that the next
	// is reached: private, not writable, not open for writing, no operation.
	EXPECT_EQ(sys_madvise_entry(U, P, ADV_PUNCH_HOLE), -EACCES) << "private";
	area->vm_flags |= VM_SHARED | VM_MAYSHARE;
	area->vm_flags &= ~VM_MAYWRITE;
	EXPECT_EQ(sys_madvise_entry(U, P, ADV_PUNCH_HOLE), -EACCES) << "shared, never writable";
	area->vm_flags |= VM_MAYWRITE;
	EXPECT_EQ(sys_madvise_entry(U, P, ADV_PUNCH_HOLE), -EBADF) << "the file is not open for writing";
	file.f_mode = FMODE_WRITE;
	EXPECT_EQ(sys_madvise_entry(U, P, ADV_PUNCH_HOLE), -EOPNOTSUPP) << "the file system has no space operations";
	// Placed last although it is checked first: with everything else in order, the lock alone
	// turns the result into -EINVAL.
	area->vm_flags |= VM_LOCKED;
	EXPECT_EQ(sys_madvise_entry(U, P, ADV_PUNCH_HOLE), -EINVAL) << "locked";
	area->vm_flags &= ~VM_LOCKED;
	EXPECT_EQ(sys_madvise_entry(U, 2 * P, ADV_WILL_NEED), 0);
	EXPECT_EQ(sys_madvise_entry(U, 2 * P, ADV_WIPE_ON_FORK), -EINVAL) << "a file mapping";
	// The advice drops the mmap lock around the file layer and holds the file by a reference
	// meanwhile; this and the next check show that both are balanced again, on the failing paths
	// as well.
	EXPECT_EQ(atomic_long_read(&file.f_count), 1) << "every reference taken was dropped";
	EXPECT_EQ(atomic_read(&mm->mmap_lock.count), 0) << "the lock was taken back and released";

	// Must come before the teardown: unmapping an area with a file would drop a reference that was
	// never taken.
	area->file = nullptr;
	area->ops = nullptr;
	area->vm_flags &= ~(VM_SHARED | VM_MAYSHARE);
}

// Cold advice ages the entry and moves a listed folio to the inactive list.
TEST_F(locking, cold_advice_deactivates_listed_folios)
{
	ASSERT_EQ(map(U, 2 * P), U);
	touch(U, 2 * P);
	// Moves the faulted folios from the add batch to a list, where the code below can take one off
	// and where the advice can find it.
	lru_drain_local();
	struct folio *folio = folio_at(U);
	struct page *page = &folio->page;
	// The faulted folio is listed again as an active one.
	unsigned long flags;
	struct lruvec *lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
	// The folio leaves its list before PG_active changes, because the flag decides which list and
	// counter it is taken from.
	if (page_flag_test(page, PG_lru))
		lru_list_del_folio(lruvec, folio);
	page_flag_set(page, PG_active);
	page_flag_set(page, PG_referenced);
	lru_list_add_folio(lruvec, folio);
	page_flag_set(page, PG_lru);
	lruvec_unlock_irqrestore(lruvec, flags);
	ASSERT_TRUE(pte_of(U) & PTE_ACCESSED);

	EXPECT_EQ(sys_madvise_entry(U, P, ADV_COLD), 0);
	// The move to the inactive list goes through a batch as well, so the flags are compared only
	// after the drain.
	lru_drain_local();
	EXPECT_FALSE(pte_of(U) & PTE_ACCESSED);
	EXPECT_TRUE(pte_of(U + P) & PTE_ACCESSED) << "outside the range";
	EXPECT_FALSE(page_flag_test(page, PG_active));
	EXPECT_FALSE(page_flag_test(page, PG_referenced));
	EXPECT_TRUE(page_flag_test(page, PG_workingset)) << "it was active";
	// At the head of the list, with the most recent additions, so older inactive folios are looked
	// at before it.
	EXPECT_EQ(lruvec->lists[LRU_INACTIVE_ANON].next, &page->lru);

	page_flag_clear(page, PG_workingset);
}
