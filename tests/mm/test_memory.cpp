// Faults, teardown and fork: the zero page and anonymous pages, flag
// checks, fault-around bounds and its setting, reuse or copy of
// write-protected pages, markers, the TLB gather and page-table freeing,
// the copy of page tables at fork, and swap entries in all three.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include "support/kswap.h"
#include "support/kwarn.h"
#include <zelvo/err.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/string.h>
#include <vector>
#include <zelvo/uaccess.h>

struct faults : ktest_mm {
	struct vm_area_struct *anon(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
				    struct mm_struct *space = nullptr)
	{
		struct mm_struct *m = space ? space : mm;
		unsigned long populate;
		struct mm_struct *was = current->mm;
		current->mm = m;
		down_write(&m->mmap_lock);
		EXPECT_EQ(mm_do_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0, 0, &populate),
			  addr);
		up_write(&m->mmap_lock);
		current->mm = was;
		return vma_lookup(m, addr);
	}
	vm_fault_t fault(struct mm_struct *m, unsigned long addr, unsigned int flags)
	{
		down_read(&m->mmap_lock);
		struct vm_area_struct *a = vma_lookup(m, addr);
		EXPECT_NE(a, nullptr);
		vm_fault_t r = handle_mm_fault(a, addr, flags, nullptr);
		if (!(r & (FR_RETRY | FR_COMPLETED)))
			up_read(&m->mmap_lock);
		return r;
	}
	static pte_t pte_of(struct mm_struct *m, unsigned long addr)
	{
		pte_t *p = pte_map_nolock(pmd_offset_of(m, addr), addr, nullptr);
		return p ? *p : 0;
	}
	static pte_t *ptep_of(struct mm_struct *m, unsigned long addr)
	{
		return pte_map_nolock(pmd_offset_of(m, addr), addr, nullptr);
	}
	long rss(struct mm_struct *m, int member) { return atomic_long_read(&m->rss_counters[member]); }
	// The child's copy of an area, linked as fork links it; the caller copies the tables.
	static struct vm_area_struct *fork_area(struct mm_struct *child, struct vm_area_struct *pa)
	{
		struct vm_area_struct *ca = vm_area_struct_dup(pa);
		ca->mm = child;
		EXPECT_EQ(anon_vma_fork_area(ca, pa), 0);
		EXPECT_EQ(area_tree_link(child, ca), 0);
		return ca;
	}
};

TEST_F(faults, zero_page_then_a_zeroed_page)
{
	anon(0x10000000, 0x4000);
	unsigned long events = vm_event_states.event[PGFAULT];
	EXPECT_EQ(fault(mm, 0x10001004, 0), 0u);
	pte_t e = pte_of(mm, 0x10001000);
	EXPECT_TRUE(e & PTE_SPECIAL);
	EXPECT_EQ(pte_pfn(e), zero_page_pfn());
	EXPECT_FALSE(e & PTE_RW);
	EXPECT_EQ(rss(mm, MM_ANONPAGES), 0) << "the zero page is not counted";

	EXPECT_EQ(fault(mm, 0x10001004, FF_WRITE), 0u);
	e = pte_of(mm, 0x10001000);
	EXPECT_NE(pte_pfn(e), zero_page_pfn());
	EXPECT_EQ(e & (PTE_RW | PTE_DIRTY | PTE_SPECIAL), (pte_t)(PTE_RW | PTE_DIRTY));
	const unsigned char *bytes = (const unsigned char *)page_address(pfn_to_page(pte_pfn(e)));
	for (int i = 0; i < 4096; i++)
		ASSERT_EQ(bytes[i], 0) << i;
	EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);
	EXPECT_NE(vma_lookup(mm, 0x10000000)->anon_vma, nullptr);

	EXPECT_EQ(fault(mm, 0x10002000, FF_WRITE), 0u) << "a fresh page written at once";
	EXPECT_EQ(rss(mm, MM_ANONPAGES), 2);
	EXPECT_EQ(vm_event_states.event[PGFAULT], events + 3);
}

TEST_F(faults, impossible_flags_and_markers)
{
	ktest_expect_warning("mm/memory.cpp:");
	anon(0x10000000, 0x2000);
	anon(0x10004000, 0x1000, PROT_READ);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(fault(mm, 0x10000000, FF_WRITE | FF_UNSHARE), (vm_fault_t)FR_SIGSEGV);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	vma_lookup(mm, 0x10004000)->vm_flags &= ~VM_MAYWRITE;
	EXPECT_EQ(fault(mm, 0x10004000, FF_WRITE), (vm_fault_t)FR_SIGSEGV) << "no maywrite";

	EXPECT_EQ(fault(mm, 0x10000000, FF_WRITE), 0u);
	*ptep_of(mm, 0x10001000) = make_poisoned_marker_pte();
	EXPECT_EQ(fault(mm, 0x10001000, 0), (vm_fault_t)FR_HWPOISON);
	*ptep_of(mm, 0x10001000) = swp_entry_to_pte(swp_entry(SWP_PTE_MARKER, 0x4));
	EXPECT_EQ(fault(mm, 0x10001000, 0), (vm_fault_t)FR_SIGBUS) << "another marker";
	*ptep_of(mm, 0x10001000) = swp_entry_to_pte(swp_entry(MAX_SWAPFILES - 1, 77));
	EXPECT_EQ(fault(mm, 0x10001000, 0), 0u) << "no swap area: retried";
	*ptep_of(mm, 0x10001000) = 0;
}

// An area whose pages come from a fault operation; map_pages records its window.
static struct page *file_pages[4];
static unsigned long around_first, around_last;
static vm_fault_t test_fault(struct vm_fault *vmf)
{
	if (vmf->page_offset >= 4 && vmf->page_offset < 0x400)
		return FR_RETRY;
	struct page *p = file_pages[vmf->page_offset & 3];
	get_page(p);
	vmf->page = p;
	return 0;
}
static vm_fault_t test_map_pages(struct vm_fault *vmf, unsigned long first, unsigned long last)
{
	around_first = first;
	around_last = last;
	return 0;
}
static const struct vm_operations_struct test_file_ops = { .fault = test_fault, .map_pages = test_map_pages };

TEST_F(faults, fault_around_window_and_setting)
{
	struct {
		unsigned long value;
		int ret;
		unsigned long bytes;
	} settings[] = {
		{ 4095, 0, 4096 }, { 0x400fff, 0, 4194304 }, { 0x401000, -EINVAL, 4194304 }, { 65536, 0, 65536 },
	};
	for (auto &s : settings) {
		EXPECT_EQ(fault_around_bytes_set(s.value), s.ret) << s.value;
		EXPECT_EQ(fault_around_bytes_get(), s.bytes) << s.value;
	}
	EXPECT_EQ(fault_around_bytes_set(1ULL << 32), -EINVAL);

	for (auto &p : file_pages)
		p = alloc_page(GFP_KERNEL);
	// Near the start of an area: nothing before its first page.
	struct vm_area_struct *a = anon(0x10003000, 0x10000, PROT_READ);
	a->ops = &test_file_ops;
	a->page_offset = 0x400;
	EXPECT_EQ(fault(mm, 0x10004000, 0), 0u);
	EXPECT_EQ(around_first, 0x400u) << "the area's first page";
	EXPECT_EQ(around_last, 0x40fu) << "up to the 16-page window's end";
	// Near a table's end: nothing past the table.
	struct vm_area_struct *b = anon(0x103fe000, 0x20000, PROT_READ);
	b->ops = &test_file_ops;
	b->page_offset = 0x800;
	EXPECT_EQ(fault(mm, 0x103ff000, 0), 0u);
	EXPECT_EQ(around_first, 0x800u);
	EXPECT_EQ(around_last, 0x801u) << "the table's last entry";
	EXPECT_EQ(pte_pfn(pte_of(mm, 0x103ff000)), page_to_pfn(file_pages[1]));
	EXPECT_EQ(rss(mm, MM_FILEPAGES), 2);
	// Near an area's end, inside a table: nothing past the area's last page.
	struct vm_area_struct *d = anon(0x10200000, 0x3000, PROT_READ);
	d->ops = &test_file_ops;
	d->page_offset = 0x900;
	EXPECT_EQ(fault(mm, 0x10200000, 0), 0u);
	EXPECT_EQ(around_first, 0x900u);
	EXPECT_EQ(around_last, 0x902u) << "the area's last page";

	// A retry is not counted.
	struct vm_area_struct *c = anon(0x20000000, 0x1000, PROT_READ);
	c->ops = &test_file_ops;
	c->page_offset = 8;
	unsigned long events = vm_event_states.event[PGFAULT];
	EXPECT_EQ(fault(mm, 0x20000000, 0), (vm_fault_t)FR_RETRY);
	up_read(&mm->mmap_lock);
	EXPECT_EQ(vm_event_states.event[PGFAULT], events);
	current->mm = saved;
	mmput(mm);
	mm = mm_struct_alloc();
	current->mm = mm;
	for (auto &p : file_pages) {
		EXPECT_EQ(page_ref_count(p), 1) << "the unmap dropped the mappings' references";
		put_page(p);
	}
}

TEST_F(faults, write_protected_anonymous_page_reuse_or_copy)
{
	kswap_boot();
	struct swap_info_struct *si = kswap_area_add({ .slots = 16 });
	anon(0x10000000, 0x1000);
	ASSERT_EQ(fault(mm, 0x10000000, FF_WRITE), 0u);
	pte_t *ptep = ptep_of(mm, 0x10000000);
	struct page *page = pfn_to_page(pte_pfn(*ptep));
	memset(page_address(page), 0x5a, 16);
	struct {
		int extra_refs;
		bool reused;
	} cases[] = { { 0, true }, { 2, false } };
	for (auto &c : cases) {
		page = pfn_to_page(pte_pfn(*ptep));
		// Shared with the swap cache, not exclusive, write-protected.
		swp_entry_t slot;
		ASSERT_EQ(swap_slots_allocate(1, &slot), 1);
		page_flag_clear(page, PG_anon_exclusive);
		kswap_cache_insert(page_folio(page), slot);
		for (int i = 0; i < c.extra_refs; i++)
			get_page(page);
		*ptep &= ~(pte_t)PTE_RW;
		EXPECT_EQ(fault(mm, 0x10000000, FF_WRITE), 0u);
		EXPECT_TRUE(*ptep & PTE_RW);
		EXPECT_EQ(pte_pfn(*ptep) == page_to_pfn(page), c.reused) << c.extra_refs;
		if (c.reused) {
			EXPECT_FALSE(page_flag_test(page, PG_swapcache)) << "the slot was freed";
			EXPECT_EQ(si->use_map[swp_offset(slot)], 0);
			EXPECT_EQ(page_ref_count(page), 1);
		} else {
			EXPECT_EQ(memcmp(page_address(pfn_to_page(pte_pfn(*ptep))), page_address(page), 16), 0);
			EXPECT_EQ(page_ref_count(page), 1 + c.extra_refs) << "the mapping's reference went";
			page_flag_clear(page, PG_swapcache);
			put_swap_folio(page_folio(page), slot);
			page->private_ = 0;
			for (int i = 0; i < c.extra_refs + 1; i++)
				put_page(page);
		}
	}
	EXPECT_EQ(si->used_slots, 0u);
	kswap_area_remove(si);
	EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);

	// Unsharing an exclusive page changes nothing.
	*ptep &= ~(pte_t)PTE_RW;
	pte_t before = *ptep;
	EXPECT_EQ(fault(mm, 0x10000000, FF_UNSHARE), 0u);
	EXPECT_EQ(*ptep, before);
}

TEST_F(faults, teardown_frees_tables_outside_the_neighbours)
{
	anon(0x10000000, 0x1000);
	anon(0x10100000, 0x1000);
	anon(0x10800000, 0x1000);
	for (unsigned long a : { 0x10000000UL, 0x10100000UL, 0x10800000UL })
		ASSERT_EQ(fault(mm, a, FF_WRITE), 0u);
	long tables = atomic_long_read(&mm->page_table_bytes);
	EXPECT_EQ(tables, 2 * 4096);

	ASSERT_EQ(vm_munmap(0x10000000, 0x1000), 0);
	EXPECT_EQ(atomic_long_read(&mm->page_table_bytes), tables) << "the next area shares the unit";
	EXPECT_EQ(pte_of(mm, 0x10000000), 0u);
	EXPECT_NE(pte_of(mm, 0x10100000), 0u);
	EXPECT_EQ(rss(mm, MM_ANONPAGES), 2);

	ASSERT_EQ(vm_munmap(0x10000000, 0x1000000), 0) << "both remaining areas in one unmap";
	EXPECT_EQ(atomic_long_read(&mm->page_table_bytes), 0);
	EXPECT_EQ(rss(mm, MM_ANONPAGES), 0);
	EXPECT_EQ(mm->area_count, 0);
	EXPECT_EQ(atomic_read(&mm->tlb_flush_pending), 0);
}

TEST_F(faults, a_second_pending_gather_forces_a_full_flush)
{
	struct mmu_gather outer, inner;
	mmu_gather_begin(&outer, mm);
	mmu_gather_begin(&inner, mm);
	mmu_gather_finish(&inner);
	EXPECT_TRUE(inner.fullmm);
	EXPECT_EQ(inner.start, ~0UL);
	mmu_gather_finish(&outer);
	EXPECT_FALSE(outer.fullmm) << "alone at its end";
	EXPECT_EQ(atomic_read(&mm->tlb_flush_pending), 0);

	// More pages than the embedded batch holds go to extra batches.
	struct mmu_gather g;
	mmu_gather_begin(&g, mm);
	for (int i = 0; i < 20; i++) {
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_FALSE(mmu_gather_add_page(&g, p, PAGE_SIZE));
	}
	EXPECT_EQ(g.batch_count, 1u);
	unsigned long used = ktest_pages_in_use();
	mmu_gather_finish(&g);
	EXPECT_EQ(ktest_pages_in_use(), used - 21) << "the pages and the extra batch";
}

TEST_F(faults, fork_write_protects_and_copies_pinned_pages)
{
	struct vm_area_struct *pa = anon(0x10000000, 0x2000);
	ASSERT_EQ(fault(mm, 0x10000000, FF_WRITE), 0u);
	ASSERT_EQ(fault(mm, 0x10001000, FF_WRITE), 0u);
	struct page *shared = pfn_to_page(pte_pfn(pte_of(mm, 0x10000000)));
	struct page *pinned = pfn_to_page(pte_pfn(pte_of(mm, 0x10001000)));
	memset(page_address(pinned), 0x77, 64);
	mm->mm_flags |= 1UL << MMF_HAS_PINNED;
	for (int i = 0; i < GUP_PIN_COUNTING_BIAS; i++)
		get_page(pinned);

	struct mm_struct *child = mm_struct_alloc();
	down_write(&child->mmap_lock);
	struct vm_area_struct *ca = fork_area(child, pa);
	ASSERT_EQ(fork_copy_page_tables(ca, pa), 0);
	up_write(&child->mmap_lock);

	pte_t p0 = pte_of(mm, 0x10000000), c0 = pte_of(child, 0x10000000);
	EXPECT_FALSE(p0 & PTE_RW) << "the parent is write-protected";
	EXPECT_EQ(pte_pfn(c0), pte_pfn(p0));
	EXPECT_FALSE(c0 & (PTE_RW | PTE_ACCESSED));
	EXPECT_EQ(page_mapcount_raw(shared), 1) << "two mappings";
	EXPECT_FALSE(page_flag_test(shared, PG_anon_exclusive));

	pte_t p1 = pte_of(mm, 0x10001000), c1 = pte_of(child, 0x10001000);
	EXPECT_NE(pte_pfn(c1), pte_pfn(p1)) << "a possibly pinned page is copied at once";
	EXPECT_TRUE(p1 & PTE_RW);
	EXPECT_EQ(c1 & (PTE_RW | PTE_DIRTY), (pte_t)(PTE_RW | PTE_DIRTY));
	EXPECT_EQ(memcmp(page_address(pfn_to_page(pte_pfn(c1))), page_address(pinned), 64), 0);
	EXPECT_EQ(rss(child, MM_ANONPAGES), 2);

	// The child's write gets it a copy; the parent then reuses its own page.
	EXPECT_EQ(fault(child, 0x10000000, FF_WRITE), 0u);
	EXPECT_NE(pte_pfn(pte_of(child, 0x10000000)), page_to_pfn(shared));
	EXPECT_EQ(fault(mm, 0x10000000, FF_WRITE), 0u);
	EXPECT_EQ(pte_pfn(pte_of(mm, 0x10000000)), page_to_pfn(shared));
	EXPECT_TRUE(pte_of(mm, 0x10000000) & PTE_RW);

	for (int i = 0; i < GUP_PIN_COUNTING_BIAS; i++)
		put_page(pinned);
	mmput(child);
}

// A swap entry at the byte's limit: the atomic continuation page is
// refused, so the copy stops, adds one with a sleeping allocation and goes
// on; both spaces keep the entry, and their teardown gives the uses back.
TEST_F(faults, fork_adds_a_continuation_for_a_swap_entry_at_its_limit)
{
	// The planted bad entry replaces a mapped page without its counters.
	ktest_expect_warning("BUG: Bad rss-counter state");
	kswap_boot();
	struct swap_info_struct *si = kswap_area_add({ .slots = 16 });
	struct vm_area_struct *pa = anon(0x10000000, 0x2000);
	ASSERT_EQ(fault(mm, 0x10000000, FF_WRITE), 0u);
	swp_entry_t e;
	ASSERT_EQ(swap_slots_allocate(1, &e), 1);
	for (int i = 0; i < SWAP_MAP_MAX; i++)
		ASSERT_EQ(swap_entry_duplicate(e), 0);
	swap_cache_unclaim(si, e);
	unsigned long off = swp_offset(e);
	ASSERT_EQ(si->use_map[off], SWAP_MAP_MAX);
	*ptep_of(mm, 0x10001000) = pte_swp_mkexclusive(swp_entry_to_pte(e));
	atomic_long_inc(&mm->rss_counters[MM_SWAPENTS]);

	struct mm_struct *child = mm_struct_alloc();
	down_write(&child->mmap_lock);
	struct vm_area_struct *ca = fork_area(child, pa);
	{
		auto no_atomic = ScopedAllocFailure::with_flags(__GFP_HIGH);
		ASSERT_EQ(fork_copy_page_tables(ca, pa), 0);
		EXPECT_GE(no_atomic.failures(), 1ul);
	}
	up_write(&child->mmap_lock);

	EXPECT_EQ(pte_to_swp_entry(pte_of(child, 0x10001000)).val, e.val);
	EXPECT_EQ(pte_of(mm, 0x10001000), swp_entry_to_pte(e)) << "the parent's exclusive mark went";
	EXPECT_EQ(si->use_map[off], COUNT_CONTINUED);
	EXPECT_EQ(kswap_cont_bytes(si, off), std::vector<u8>{ 1 });
	EXPECT_EQ(kswap_use_count(si, off), SWAP_MAP_MAX + 1ul);
	EXPECT_EQ(rss(child, MM_SWAPENTS), 1);
	EXPECT_EQ(rss(child, MM_ANONPAGES), 1);
	EXPECT_FALSE(list_empty(&child->mm_list));

	// Zapping: one use each; a bad entry is reported, not counted.
	mmput(child);
	ASSERT_EQ(vm_munmap(0x10001000, 0x1000), 0);
	EXPECT_EQ(kswap_use_count(si, off), SWAP_MAP_MAX - 1ul);
	EXPECT_EQ(rss(mm, MM_SWAPENTS), 0);
	for (int i = 0; i < SWAP_MAP_MAX - 1; i++)
		swap_entry_release(e);
	EXPECT_EQ(si->use_map[off], 0);

	anon(0x10004000, 0x1000);
	ASSERT_EQ(fault(mm, 0x10004000, FF_WRITE), 0u);
	*ptep_of(mm, 0x10004000) = swp_entry_to_pte(swp_entry(MAX_SWAPFILES - 1, 5));
	report_bad_page_map_reset();
	KlogCapture log;
	ASSERT_EQ(vm_munmap(0x10004000, 0x1000), 0);
	EXPECT_TRUE(log.contains("get_swap_device: Bad swap file entry 6c000005")) << log.joined();
	EXPECT_TRUE(log.contains("Bad page map")) << log.joined();
	kswap_area_remove(si);
}

// The host's user copies resolve first touches through the fault path.
TEST_F(faults, user_copies_fault_pages_in_through_the_page_tables)
{
	mm->map_base = 0;
	host_user_soft_mmu(true);
	unsigned long addr = vm_mmap(nullptr, 0, 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	ASSERT_GE(addr, (unsigned long)HOST_USER_START);
	std::vector<unsigned char> out(0x10000), in(0x10000);
	for (size_t i = 0; i < out.size(); i++)
		out[i] = (unsigned char)(i * 7);
	unsigned long events = vm_event_states.event[PGFAULT];
	EXPECT_EQ(copy_to_user((void __user *)addr, out.data(), out.size()), 0u);
	EXPECT_EQ(copy_from_user(in.data(), (const void __user *)addr, in.size()), 0u);
	EXPECT_EQ(in, out);
	EXPECT_EQ(vm_event_states.event[PGFAULT] - events, 16u) << "one fault per page";
	EXPECT_EQ(rss(mm, MM_ANONPAGES), 16);

	// A read of a fresh page sees the zero page; the write after it gets a page.
	unsigned long b = vm_mmap(nullptr, 0, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	u32 v = 1;
	EXPECT_EQ(copy_from_user(&v, (const void __user *)b, 4), 0u);
	EXPECT_EQ(v, 0u);
	EXPECT_TRUE(pte_of(mm, b) & PTE_SPECIAL);
	v = 0xfeed;
	EXPECT_EQ(copy_to_user((void __user *)b, &v, 4), 0u);
	EXPECT_FALSE(pte_of(mm, b) & PTE_SPECIAL);

	EXPECT_EQ(vm_munmap(addr, 0x10000), 0);
	EXPECT_EQ(copy_from_user(in.data(), (const void __user *)addr, 16), 16u) << "nothing mapped: a short copy";
	EXPECT_EQ(rss(mm, MM_ANONPAGES), 1);
	host_user_reset();
}
