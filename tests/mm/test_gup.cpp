// Pins and references on user pages over real page tables: request checks,
// pin accounting, unsharing, the stack rule, the fork race, long-term pins
// out of the Movable zone; faulting in and population; inserting pages and
// frames; remote access and mapping vmalloc memory into user areas.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kmm.h"
#include "support/kwarn.h"
#include <zelvo/gup.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/mmzone.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/slab.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>
#include <zelvo/vmstat.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <arch/io.h>
#include <vector>

namespace {

// Runs the kernel's pin, fault-in and frame-insertion calls against real user areas of an address
// space the fixture provides. A test lays out areas with map() at offsets from uaddr(0), usually
// brings pages in with touch(), makes the call and then compares page table entries, reference
// counts, page flags and rss counters. The _fast calls are made without mmap_lock, while
// get_user_pages() runs between down_read() and up_read() of it. A plain get is undone with
// put_page() and a pin with an unpin call, since tests compare exact counts.
constexpr unsigned long PG = 4096;

struct gup : ktest_user_mm {
	static void SetUpTestSuite()
	{
		// A Movable zone, where anonymous faults put their pages.
		if (!ktest_booted()) {
			// Set before the base class's setup, and only while nothing has booted: the zones are
			// laid out at boot, so a later setting would come too late.
			char value[] = "25%";
			ASSERT_EQ(early_movablecore(value), 0);
		}
		ktest_user_mm::SetUpTestSuite();
	}
	// A page of the area at off, written so that it is present and exclusive.
	struct page *touch(unsigned long off, u8 fill = 0x5a)
	{
		// Writing the whole page causes a write fault, which gives a private page and not the
		// shared zero page. The page is returned without a reference of its own, and nullptr
		// stands for a missing table or an entry that is not present.
		std::vector<u8> bytes(PG, fill);
		EXPECT_EQ(copy_to_user((void __user *)uaddr(off), bytes.data(), PG), 0u);
		pte_t *p = ptep(off);
		return p && pte_present(*p) ? pfn_to_page(pte_pfn(*p)) : nullptr;
	}
	// Reads the tables without their lock. The result can be null where no table exists, which is
	// why some checks for an empty entry test the pointer first.
	pte_t *ptep(unsigned long off) { return pte_map_nolock(pmd_offset_of(mm, uaddr(off)), uaddr(off), nullptr); }
	long rss(int member) { return atomic_long_read(&mm->rss_counters[member]); }
};

} // namespace

TEST_F(gup, requests_that_make_no_sense_are_refused)
{
	ktest_expect_warning("mm/gup.cpp:");
	map(0, 4 * PG);
	struct page *pages[4];
	int zero = 0;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(pin_user_pages(uaddr(0), 1, GUP_GET, pages), 0) << "a pin with a plain reference";
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	// The calls run while the table is being filled, in the order written; the loop below only
	// compares. The wrapping case relies on a 32-bit unsigned long: 0xfffff000 plus two pages is
	// 0x100001000, cut to 0x1000. Two pages from TASK_SIZE - PG end one page past user space, and
	// page 8 lies beyond the four mapped ones.
	struct {
		const char *what;
		long got, want;
	} cases[] = {
		{"pin without an array", pin_user_pages(uaddr(0), 1, 0, nullptr), 0},
		{"an internal flag", get_user_pages_fast(uaddr(0), 1, GUP_TOUCH, pages), -EINVAL},
		{"a flag outside the lockless set", get_user_pages_fast(uaddr(0), 1, GUP_DUMP, pages), -EINVAL},
		{"long-term without a pin", get_user_pages_fast(uaddr(0), 1, GUP_LONGTERM, pages), -EINVAL},
		{"long-term peer-to-peer", pin_user_pages_fast(uaddr(0), 1, GUP_LONGTERM | GUP_P2PDMA, pages), -EINVAL},
		{"locked not 1", get_user_pages_remote(mm, uaddr(0), 1, 0, pages, &zero), -EINVAL},
		{"a wrapping range", get_user_pages_fast(0xfffff000UL, 2, 0, pages), -EOVERFLOW},
		{"past user space", get_user_pages_fast(TASK_SIZE - PG, 2, 0, pages), -EFAULT},
		{"nothing asked", get_user_pages_fast(uaddr(0), 0, 0, pages), 0},
		{"no area", get_user_pages_fast(uaddr(8 * PG), 1, 0, pages), -EFAULT},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(gup, a_pin_counts_1024_references_and_spares_the_zero_page)
{
	ktest_expect_warning("mm/gup.cpp:");
	map(0, 4 * PG);
	struct page *page = touch(0);
	ASSERT_NE(page, nullptr);
	int refs = page_ref_count(page);
	long acquired = global_node_page_state(NR_FOLL_PIN_ACQUIRED);
	long released = global_node_page_state(NR_FOLL_PIN_RELEASED);

	struct page *got[2];
	ASSERT_EQ(pin_user_pages_fast(uaddr(0) + 123, 1, GUP_WRITE, got), 1);
	EXPECT_EQ(got[0], page);
	// One pin raises the ordinary reference count by 1024 instead of 1, and the unpin below has to
	// take off the same amount. The node counters further down move by one per pin, not by 1024.
	EXPECT_EQ(page_ref_count(page), refs + GUP_PIN_BIAS);
	EXPECT_TRUE(mm->mm_flags & (1UL << MMF_HAS_PINNED));
	unpin_user_page(got[0]);
	EXPECT_EQ(page_ref_count(page), refs);
	EXPECT_EQ(global_node_page_state(NR_FOLL_PIN_ACQUIRED) - acquired, 1);
	EXPECT_EQ(global_node_page_state(NR_FOLL_PIN_RELEASED) - released, 1);
	// 0xfffffff2 is -14, or -EFAULT, in 32 bits. got[0] has been released already, so acting on
	// the count would drop references that nobody holds here.
	unpin_user_pages(got, 0xfffffff2UL); // a negative error as the count warns and does nothing
	EXPECT_EQ(page_ref_count(page), refs);

	// A read of an untouched page maps the zero page: pinned as it is, uncounted.
	u8 byte = 1;
	ASSERT_EQ(copy_from_user(&byte, (const void __user *)uaddr(PG), 1), 0u);
	// Without GUP_WRITE nothing asks for a private page, so the shared zero page itself comes
	// back. Its count is left alone by the pin, so the unpin must recognise it too.
	ASSERT_EQ(pin_user_pages_fast(uaddr(PG), 1, 0, got), 1);
	EXPECT_EQ(page_to_pfn(got[0]), zero_page_pfn());
	unpin_user_page(got[0]);
	EXPECT_EQ(global_node_page_state(NR_FOLL_PIN_ACQUIRED) - acquired, 1) << "the zero page is not counted";

	// A reference for a write faults the page in: the kernel sees what the user wrote.
	ASSERT_EQ(get_user_pages_fast(uaddr(2 * PG), 2, GUP_WRITE, got), 2);
	EXPECT_NE(page_to_pfn(got[0]), zero_page_pfn());
	memset(page_address(got[1]), 0x77, PG);
	ASSERT_EQ(copy_from_user(&byte, (const void __user *)uaddr(3 * PG + 9), 1), 0u);
	EXPECT_EQ(byte, 0x77);
	put_page(got[0]);
	put_page(got[1]);
}

// A read pin of a page shared with another holder (as after fork) takes a
// copy first, so that the pin and the mapping see the same page.
TEST_F(gup, a_read_pin_of_a_shared_page_unshares_it)
{
	map(0, PG);
	struct page *old = touch(0, 0x31);
	ASSERT_NE(old, nullptr);
	// This line and the two after it build by hand what fork leaves behind: a second reference, a
	// page no longer marked exclusive and an entry without write permission.
	get_page(old); // the other holder
	page_flag_clear(old, PG_anon_exclusive);
	*ptep(0) &= ~(pte_t)PTE_RW;

	struct page *pinned;
	// No write is asked for, so the copy is made for the pin alone. Otherwise a later write by the
	// process would move the mapping to a new page while the pin kept the old one.
	ASSERT_EQ(pin_user_pages_fast(uaddr(0), 1, 0, &pinned), 1);
	EXPECT_NE(pinned, old);
	EXPECT_TRUE(page_flag_test(pinned, PG_anon_exclusive));
	EXPECT_EQ(pte_pfn(*ptep(0)), page_to_pfn(pinned));
	EXPECT_FALSE(*ptep(0) & PTE_RW) << "unsharing does not make the entry writable";
	EXPECT_EQ(((u8 *)page_address(pinned))[100], 0x31);
	EXPECT_EQ(page_ref_count(old), 1) << "only the other holder keeps the old page";
	unpin_user_page(pinned);
	put_page(old);
}

TEST_F(gup, an_address_below_a_stack_is_not_grown_into)
{
	struct vm_area_struct *stack = map(16 * PG, 4 * PG, PROT_READ | PROT_WRITE,
					   MAP_PRIVATE | MAP_ANONYMOUS | MMAPF_GROW_DOWN);
	ASSERT_TRUE(stack->vm_flags & VM_GROWSDOWN);
	struct page *page;
	KlogCapture log;
	down_read(&mm->mmap_lock);
	// Asked twice on purpose: both calls must fail alike, but only the first may write the log
	// line that is counted below.
	EXPECT_EQ(get_user_pages(uaddr(15 * PG), 1, 0, &page), -EFAULT);
	EXPECT_EQ(get_user_pages(uaddr(15 * PG), 1, 0, &page), -EFAULT);
	up_read(&mm->mmap_lock);
	char want[128];
	snprintf(want, sizeof(want), "GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)", current->command_name,
		 current->pid, uaddr(16 * PG), uaddr(20 * PG), uaddr(15 * PG));
	int seen = 0;
	for (auto &t : log.texts())
		seen += t.find(want) != std::string::npos;
	EXPECT_EQ(seen, 1) << "at most once an hour\n" << log.joined();
	EXPECT_EQ(stack->start, uaddr(16 * PG));
}

// While fork write-protects the space (odd sequence), pins take the slow
// path; it marks a clean page dirty for a write, the lockless walk does not.
TEST_F(gup, a_pin_racing_fork_takes_the_slow_path)
{
	map(0, PG);
	struct page *page = touch(0);
	struct page *pinned;
	// 2 is even, so no fork is under way and the lockless walk serves the pin; 3 is odd and sends
	// it down the slow path. The expected dirty flag is therefore seq & 1: 0 in the first round, 1
	// in the second.
	for (unsigned int seq : {2u, 3u}) {
		*ptep(0) &= ~(pte_t)PTE_DIRTY;
		page_flag_clear(page, PG_dirty);
		mm->write_protect_seq = seq;
		ASSERT_EQ(pin_user_pages_fast(uaddr(0), 1, GUP_WRITE, &pinned), 1);
		EXPECT_EQ(pinned, page);
		EXPECT_EQ(page_flag_test(page, PG_dirty), seq & 1) << seq;
		unpin_user_page(pinned);
	}
	mm->write_protect_seq = 4;
}

// Long-term pins may not hold movable memory: a page already there
// migrates out of the zone with its contents and mapping before it is
// pinned; a page faulted in for the pin is allocated outside the zone.
TEST_F(gup, long_term_pins_stay_out_of_the_movable_zone)
{
	map(0, 2 * PG);
	struct page *page = touch(0);
	ASSERT_EQ(page_zonenum(page), (unsigned)ZONE_MOVABLE);
	memset(page_address(page), 0x5a, PG);
	struct page *pinned;
	ASSERT_EQ(pin_user_pages_fast(uaddr(0), 1, GUP_WRITE, &pinned), 1) << "a short pin is fine";
	EXPECT_EQ(pinned, page);
	unpin_user_page(pinned);
	// The page sits in the Movable zone, so the call has to migrate it before pinning. The caller
	// gets the new page at once and needs no retry of its own.
	ASSERT_EQ(pin_user_pages_fast(uaddr(0), 1, GUP_WRITE | GUP_LONGTERM, &pinned), 1);
	EXPECT_NE(pinned, page) << "moved";
	EXPECT_EQ(page_zonenum(pinned), (unsigned)ZONE_NORMAL);
	EXPECT_EQ(pte_pfn(*ptep(0)), page_to_pfn(pinned)) << "the mapping follows the move";
	EXPECT_EQ(((unsigned char *)page_address(pinned))[PG - 1], 0x5a) << "contents moved";
	EXPECT_EQ(node_page_state(&contig_page_data, NR_ISOLATED_ANON), 0) << "nothing left isolated";
	unpin_user_page(pinned);

	ASSERT_EQ(pin_user_pages_fast(uaddr(PG), 1, GUP_WRITE | GUP_LONGTERM, &pinned), 1);
	EXPECT_EQ(page_zonenum(pinned), (unsigned)ZONE_NORMAL);
	EXPECT_FALSE(current->flags & TASKF_ALLOC_PINNABLE);
	unpin_user_page(pinned);
}

TEST_F(gup, faulting_in_reports_what_it_could_not_reach)
{
	map(0, PG);
	map(2 * PG, PG, PROT_READ);
	char *u = (char *)uaddr(0);
	// The result is the number of bytes not reached. From offset 100 the first page offers 3996
	// bytes, so 4196 of the 8192 asked for are left over.
	EXPECT_EQ(fault_in_writeable(u + 100, 2 * PG), 2 * PG - (PG - 100)) << "stops at the unmapped second page";
	EXPECT_EQ(fault_in_readable(u + 100, 2 * PG), 2 * PG - (PG - 100));
	EXPECT_EQ(fault_in_readable(u, 0), 0u);
	// Four of the eight bytes lie below TASK_SIZE, yet the range is refused as a whole and all 8
	// are reported.
	EXPECT_EQ(fault_in_readable((const char *)(TASK_SIZE - 4), 8), 8u) << "beyond user space";
	EXPECT_EQ(fault_in_readable(u + 2 * PG, 10), 0u);
	EXPECT_EQ(fault_in_safe_writeable(u + 2 * PG, 10), 10u) << "read-only";
	EXPECT_EQ(fault_in_safe_writeable(u, PG), 0u);
	EXPECT_EQ(rss(MM_ANONPAGES), 1);

	unsigned long faults = vm_event_states.event[PGFAULT];
	bool unlocked = false;
	down_read(&mm->mmap_lock);
	// The area's permissions are looked at before the fault handler runs, so a refused write must
	// leave the event counter where it was.
	EXPECT_EQ(fixup_user_fault(mm, uaddr(2 * PG), FF_WRITE, &unlocked), -EFAULT);
	EXPECT_EQ(vm_event_states.event[PGFAULT], faults) << "refused before any fault";
	EXPECT_EQ(fixup_user_fault(mm, uaddr(2 * PG), 0, &unlocked), 0);
	EXPECT_EQ(fixup_user_fault(mm, uaddr(PG), 0, &unlocked), -EFAULT) << "no area";
	up_read(&mm->mmap_lock);
	EXPECT_FALSE(unlocked);
}

namespace {
vm_fault_t sigbus_fault(struct vm_fault *) { return FR_SIGBUS; }
const struct vm_operations_struct sigbus_ops = {.fault = sigbus_fault};
} // namespace

TEST_F(gup, population_skips_io_areas_and_may_go_past_failures)
{
	map(0, 2 * PG);
	struct vm_area_struct *io = map(2 * PG, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	// Without VM_MAYWRITE the private area is not a copy-on-write one, so the rule that frames
	// must fill such an area whole does not apply to it.
	io->vm_flags &= ~VM_MAYWRITE;
	ASSERT_EQ(remap_pfn_range(io, io->start, 0x40001, PG, io->page_prot), 0);
	map(3 * PG, 2 * PG);
	EXPECT_EQ(mm_populate_range(uaddr(0), 5 * PG, false), 0);
	EXPECT_EQ(rss(MM_ANONPAGES), 4);

	struct vm_area_struct *bad = map(8 * PG, PG);
	bad->ops = &sigbus_ops;
	map(10 * PG, PG);
	// Page 8 fails, page 9 is a hole and page 10 is good. With errors reported the walk ends at
	// page 8, so page 10 stays empty and the count stays at 4; with errors ignored below, page 10
	// makes it 5.
	EXPECT_EQ(mm_populate_range(uaddr(8 * PG), 3 * PG, false), -EFAULT);
	EXPECT_EQ(rss(MM_ANONPAGES), 4);
	EXPECT_EQ(mm_populate_range(uaddr(8 * PG), 3 * PG), 0) << "errors ignored";
	EXPECT_EQ(rss(MM_ANONPAGES), 5);
	bad->ops = nullptr;
}

TEST_F(gup, inserting_pages_checks_each_page_and_entry)
{
	struct vm_area_struct *area = map(0, 16 * PG, PROT_READ);
	map(40 * PG, PG);
	struct page *anon_page = touch(40 * PG);
	get_page(anon_page);
	std::vector<struct page *> pages;
	for (int i = 0; i < 10; i++)
		pages.push_back(alloc_page(GFP_KERNEL));
	void *slab_object = kmalloc(64, GFP_KERNEL);

	down_write(&mm->mmap_lock);
	EXPECT_EQ(vm_insert_page(area, uaddr(16 * PG), pages[0]), -EFAULT);
	EXPECT_EQ(vm_insert_page(area, uaddr(0), anon_page), -EINVAL) << "an anonymous page";
	EXPECT_EQ(vm_insert_page(area, uaddr(0), pages[0]), 0);
	EXPECT_TRUE(area->vm_flags & VM_MIXEDMAP);
	EXPECT_EQ(vm_insert_page(area, uaddr(0), pages[1]), -EBUSY);
	EXPECT_EQ(page_ref_count(pages[0]), 2);
	EXPECT_EQ(rss(MM_FILEPAGES), 1);

	struct page *batch[10];
	for (int i = 0; i < 10; i++)
		batch[i] = pages[i];
	batch[0] = pages[9]; // the first entry is free again below
	batch[8] = virt_to_page(slab_object);
	unsigned long num = 10;
	// The first eight pages go in at pages 4 to 11 and stay there when the ninth fails. num comes
	// back as what is left, 10 - 8 = 2, which tells the caller how far the batch got.
	EXPECT_EQ(vm_insert_pages(area, uaddr(4 * PG), batch, &num), -EINVAL);
	EXPECT_EQ(num, 2u) << "the 9th page is refused";
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(pte_none(*ptep(4 * PG + i * PG)), i >= 8) << i;
	num = 2;
	EXPECT_EQ(vm_insert_pages(area, uaddr(15 * PG), batch, &num), -EFAULT) << "past the area's end";
	up_write(&mm->mmap_lock);

	// The user side reads the inserted page.
	memset(page_address(pages[0]), 0x99, PG);
	u8 byte = 0;
	EXPECT_EQ(copy_from_user(&byte, (const void __user *)uaddr(7), 1), 0u);
	EXPECT_EQ(byte, 0x99);

	struct vm_area_struct *small = map(20 * PG, 4 * PG, PROT_READ);
	// vm_map_pages() skips page_offset pages of the array, so an offset of 1 leaves 3 of the 4 for
	// a four-page area. The _zero form ignores the offset and is refused below because it is given
	// only 3 pages. Both check before inserting, so the entries are still empty.
	small->page_offset = 1;
	down_write(&mm->mmap_lock);
	EXPECT_EQ(vm_map_pages(small, pages.data(), 4), -ENXIO) << "3 pages after the offset for 4";
	EXPECT_EQ(vm_map_pages_zero(small, pages.data(), 3), -ENXIO);
	for (int i = 0; i < 4; i++)
		EXPECT_TRUE(pte_none(*ptep(20 * PG + i * PG)));
	// These are pages 4 to 7, which the batch above has already mapped: a page may sit in several
	// entries, each holding a reference that vm_munmap() has to give back.
	EXPECT_EQ(vm_map_pages_zero(small, pages.data() + 4, 4), 0);
	up_write(&mm->mmap_lock);

	EXPECT_EQ(vm_munmap(uaddr(0), 24 * PG), 0);
	EXPECT_EQ(rss(MM_FILEPAGES), 0);
	for (auto *p : pages) {
		EXPECT_EQ(page_ref_count(p), 1);
		__free_page(p);
	}
	kfree(slab_object);
	put_page(anon_page);
}

TEST_F(gup, raw_frames_fill_whole_private_areas)
{
	struct vm_area_struct *area = map(0, 4 * PG, PROT_READ | PROT_WRITE);
	// A private area that may be written can be copied on write, and such an area takes frames
	// only for its full length. Its page_offset becomes the first frame, as checked below, so that
	// one value has to fit the whole area.
	EXPECT_EQ(remap_pfn_range(area, area->start, 0x40010, 2 * PG, area->page_prot), -EINVAL) << "half the area";
	EXPECT_TRUE(!ptep(0) || pte_none(*ptep(0)));
	ASSERT_EQ(remap_pfn_range(area, area->start, 0x40010, 4 * PG, area->page_prot), 0);
	EXPECT_EQ(area->page_offset, 0x40010u);
	EXPECT_EQ(area->vm_flags & 0x4044400UL, 0x4044400UL);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(*ptep(i * PG), ((pte_t)(0x40010 + i) << 12) | area->page_prot | PTE_SPECIAL) << i;

	// A physical range from an unaligned start maps from the page holding it.
	struct vm_area_struct *io = map(8 * PG, 2 * PG, PROT_READ);
	io->vm_flags &= ~VM_MAYWRITE;
	io->page_offset = 0;
	// The start lies 16 bytes into its page, so 4080 bytes end exactly at the page's end: one page
	// for an area of two.
	EXPECT_EQ(vm_iomap_memory(io, 0x40020010, PG - 16), -EINVAL) << "the area is larger than the range";
	// Two pages' worth of bytes from offset 16 touches three pages, 0x40020 to 0x40022; the area
	// takes the first two.
	ASSERT_EQ(vm_iomap_memory(io, 0x40020010, 2 * PG), 0);
	EXPECT_EQ(pte_pfn(*ptep(8 * PG)), 0x40020u);
	EXPECT_EQ(pte_pfn(*ptep(9 * PG)), 0x40021u);
}

// The core-dump reader takes only pages that exist; populate requests
// name area problems apart; pins are no lookups.
TEST_F(gup, dump_reads_and_populate_requests_report_their_own_errors)
{
	ktest_expect_warning("mm/gup.cpp:");
	map(0, 2 * PG);
	struct vm_area_struct *io = map(4 * PG, PG, PROT_READ);
	io->vm_flags &= ~VM_MAYWRITE;
	ASSERT_EQ(remap_pfn_range(io, io->start, 0x40001, PG, io->page_prot), 0);
	struct page *page = touch(0, 0x44);

	EXPECT_EQ(coredump_get_page(uaddr(PG)), nullptr) << "untouched anonymous memory is not faulted in";
	EXPECT_EQ(rss(MM_ANONPAGES), 1);
	struct page *dumped = coredump_get_page(uaddr(0));
	EXPECT_EQ(dumped, page);
	put_page(dumped);
	EXPECT_EQ(coredump_get_page(uaddr(4 * PG)), nullptr) << "frames without pages";

	int locked = 1;
	down_read(&mm->mmap_lock);
	EXPECT_EQ(fault_in_range_populate(mm, uaddr(2 * PG), uaddr(3 * PG), false, &locked), -ENOMEM) << "no area";
	EXPECT_EQ(fault_in_range_populate(mm, uaddr(4 * PG), uaddr(5 * PG), false, &locked), -EINVAL) << "an io area";
	// The result counts pages handled, not pages allocated: page 0 was present and page 1 is
	// faulted in, which gives 2, while the anonymous count rises from 1 to 2.
	EXPECT_EQ(fault_in_range_populate(mm, uaddr(0), uaddr(2 * PG), true, &locked), 2);
	EXPECT_EQ(rss(MM_ANONPAGES), 2);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(follow_user_page(vma_lookup(mm, uaddr(0)), uaddr(0), GUP_PIN), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	struct page *seen = follow_user_page(vma_lookup(mm, uaddr(0)), uaddr(0), GUP_GET);
	EXPECT_EQ(seen, page);
	put_page(seen);
	up_read(&mm->mmap_lock);
	// A call that had released mmap_lock would have set this to 0, and the up_read() above would
	// then have been one too many.
	EXPECT_EQ(locked, 1);
}

TEST_F(gup, unpinning_can_dirty_the_pages)
{
	map(0, 2 * PG);
	struct page *a = touch(0), *b = touch(PG);
	struct page *pinned[2];
	for (bool dirty : {false, true}) {
		page_flag_clear(a, PG_dirty);
		page_flag_clear(b, PG_dirty);
		int refs = page_ref_count(a);
		ASSERT_EQ(pin_user_pages_unlocked(uaddr(0), 2, pinned, GUP_WRITE), 2);
		// The slow path dirtied pages written through clean entries; start clean again.
		page_flag_clear(a, PG_dirty);
		page_flag_clear(b, PG_dirty);
		unpin_user_pages_dirty_lock(pinned, 2, dirty);
		EXPECT_EQ(page_flag_test(a, PG_dirty), dirty);
		EXPECT_EQ(page_flag_test(b, PG_dirty), dirty);
		EXPECT_EQ(page_ref_count(a), refs);
	}

	// A pin split in two (as direct I/O does) is released twice; a range release dirties its page.
	int refs = page_ref_count(a);
	ASSERT_EQ(pin_user_pages_fast(uaddr(0), 1, 0, pinned), 1);
	// Adds a second pin without walking the page tables, so the count stands 2 * 1024 = 2048 above
	// where it began.
	folio_add_pin_ref(page_folio(a));
	EXPECT_EQ(page_ref_count(a), refs + 2 * GUP_PIN_BIAS);
	unpin_user_page(a);
	// Cleared between the two releases, so that a dirty flag found at the end can only come from
	// the range release.
	page_flag_clear(a, PG_dirty);
	unpin_user_page_range_dirty_lock(a, 1, true);
	EXPECT_EQ(page_ref_count(a), refs);
	EXPECT_TRUE(page_flag_test(a, PG_dirty));
}

namespace {
// Picks the frame by the page's place in the area: page 1 gives 0x40100 + 1 = 0x40101. The
// insertion writes the entry itself, so the handler has no page to return.
vm_fault_t frame_fault(struct vm_fault *vmf)
{
	return vmf_insert_pfn(vmf->area, vmf->address, 0x40100 + vmf->page_offset - vmf->area->page_offset);
}
const struct vm_operations_struct frame_ops = {.fault = frame_fault};
} // namespace

TEST_F(gup, faults_insert_single_frames)
{
	struct vm_area_struct *area = map(0, 2 * PG, PROT_READ);
	area->vm_flags = (area->vm_flags & ~VM_MAYWRITE) | VM_PFNMAP | VM_IO;
	area->ops = &frame_ops;
	unsigned long faults = vm_event_states.event[PGFAULT];
	down_read(&mm->mmap_lock);
	EXPECT_EQ(handle_mm_fault(area, uaddr(PG), 0, nullptr), (vm_fault_t)FR_NOPAGE);
	EXPECT_EQ(*ptep(PG), ((pte_t)0x40101 << 12) | area->page_prot | PTE_SPECIAL);
	EXPECT_EQ(vmf_insert_pfn(area, uaddr(2 * PG), 0x40200), (vm_fault_t)FR_SIGBUS) << "outside the area";
	// The result is a success code although 0x40200 is not stored: an entry that is already there
	// settles the fault, and it keeps its frame.
	EXPECT_EQ(vmf_insert_pfn(area, uaddr(PG), 0x40200), (vm_fault_t)FR_NOPAGE);
	EXPECT_EQ(pte_pfn(*ptep(PG)), 0x40101u) << "an entry already there stays";
	up_read(&mm->mmap_lock);
	// Only the pass through handle_mm_fault() counts as a fault; the two direct insertions do not.
	EXPECT_EQ(vm_event_states.event[PGFAULT] - faults, 1u);

	// Mixed insertion: the write variant upgrades the entry of the same frame.
	struct vm_area_struct *mixed = map(8 * PG, PG, PROT_READ | PROT_WRITE);
	mixed->vm_flags = (mixed->vm_flags & ~VM_MAYWRITE) | VM_MIXEDMAP | VM_SHARED | VM_MAYSHARE;
	struct frame_desc frame = {0x40300, FRAME_DESC_SPECIAL};
	EXPECT_EQ(vmf_insert_mixed(mixed, uaddr(8 * PG), frame), (vm_fault_t)FR_NOPAGE);
	EXPECT_FALSE(*ptep(8 * PG) & (PTE_DIRTY | PTE_RW));
	// The entry is occupied, but by the same frame 0x40300, so it is upgraded in place to dirty,
	// accessed and writable instead of being left alone.
	EXPECT_EQ(vmf_insert_mixed_mkwrite(mixed, uaddr(8 * PG), frame), (vm_fault_t)FR_NOPAGE);
	EXPECT_EQ(*ptep(8 * PG) & (PTE_DIRTY | PTE_ACCESSED | PTE_RW), (pte_t)(PTE_DIRTY | PTE_ACCESSED | PTE_RW));
	area->ops = nullptr;
}

namespace {
// Device memory whose every byte names its frame.
struct frame_model : host_mmio_model {
	frame_model()
	{
		base = 0x40000000;
		size = 0x100000;
		// Builds the value byte by byte, each byte being the low eight bits of its frame number. A
		// 4-byte read at offset 0x5000 lies in frame 0x40005 and gives 0x05050505.
		read = [](host_mmio_model *m, unsigned long off, int width) -> u32 {
			u32 v = 0;
			for (int i = 0; i < width; i++)
				v = v << 8 | (u8)((m->base + off + i) >> 12);
			return v;
		};
		write = [](host_mmio_model *m, unsigned long off, int width, u32 v) {
			static_cast<frame_model *>(m)->last_write = m->base + off;
		};
		host_mmio_register(this);
	}
	~frame_model() { host_mmio_unregister(this); }
	// The base is not 0, so a 0 here can only mean that no write has reached the device.
	unsigned long last_write = 0;
};
const struct vm_operations_struct phys_ops = {.access = generic_access_phys};
} // namespace

TEST_F(gup, remote_access_copies_page_by_page)
{
	map(0, 2 * PG);
	map(4 * PG, PG, PROT_READ);
	touch(PG, 0x11);
	std::vector<u8> buf(64, 0);
	EXPECT_EQ(mm_access_remote(mm, uaddr(3 * PG), buf.data(), 16, 0), 0) << "nothing mapped";
	// Ten bytes are left in page 1 and page 2 is a hole. The result is the number of bytes copied,
	// so a short copy is not an error.
	EXPECT_EQ(mm_access_remote(mm, uaddr(2 * PG - 10), buf.data(), 20, 0), 10) << "up to the hole";
	EXPECT_EQ(buf[0], 0x11);

	// A write through a read-only private mapping needs the force a debugger has.
	u32 word = 0xfeedc0de;
	EXPECT_EQ(mm_access_remote(mm, uaddr(4 * PG + 8), &word, 4, GUP_WRITE), 0);
	EXPECT_EQ(mm_access_remote(mm, uaddr(4 * PG + 8), &word, 4, GUP_WRITE | GUP_FORCE), 4);
	u32 back = 0;
	EXPECT_EQ(copy_from_user(&back, (const void __user *)uaddr(4 * PG + 8), 4), 0u);
	EXPECT_EQ(back, 0xfeedc0de);
	EXPECT_EQ(copy_to_user((void __user *)uaddr(4 * PG + 8), &back, 4), 4u) << "still read-only for the user";
}

// A read across the page boundary of a frame area gets each page's own
// frame, not the frame that happens to follow the first one.
TEST_F(gup, physical_access_stops_at_the_page_end)
{
	frame_model model;
	struct vm_area_struct *io = map(0, 2 * PG, PROT_READ);
	io->vm_flags &= ~VM_MAYWRITE;
	io->ops = &phys_ops;
	ASSERT_EQ(remap_pfn_range(io, io->start, 0x40001, PG, io->page_prot), 0);
	// Page 1 gets frame 0x40005 and not 0x40002, the one following page 0's frame. A read that ran
	// on past the first page would show up as 0x02 bytes.
	ASSERT_EQ(remap_pfn_range(io, io->start + PG, 0x40005, PG, io->page_prot), 0);

	u8 buf[16] = {};
	EXPECT_EQ(generic_access_phys(io, uaddr(PG - 8), buf, 16, 0), 8) << "clipped to the first page";
	EXPECT_EQ(mm_access_remote(mm, uaddr(PG - 8), buf, 16, 0), 16);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(buf[i], i < 8 ? 0x01 : 0x05) << i;
	// The last argument asks for a write. The entry's missing write permission refuses it before
	// the device sees anything, which last_write confirms.
	EXPECT_EQ(generic_access_phys(io, uaddr(0), buf, 4, 1), -EINVAL) << "a read-only entry";
	EXPECT_EQ(model.last_write, 0u);
	EXPECT_EQ(generic_access_phys(io, uaddr(2 * PG), buf, 4, 0), -EINVAL) << "no entry";
	io->ops = nullptr;
}

TEST_F(gup, vmalloc_memory_maps_into_a_user_area)
{
	u8 *kv = (u8 *)vmalloc_user(2 * PG);
	void *plain = vmalloc(2 * PG);
	ASSERT_NE(kv, nullptr);
	for (unsigned long i = 0; i < 2 * PG; i++)
		kv[i] = (u8)(i / 16);
	struct vm_area_struct *area = map(0, 2 * PG, PROT_READ);
	struct vm_area_struct *one = map(4 * PG, PG, PROT_READ);

	down_write(&mm->mmap_lock);
	EXPECT_EQ(remap_vmalloc_range(area, plain, 0), -EINVAL) << "not user-mappable";
	EXPECT_EQ(remap_vmalloc_range(area, kv, 1), -EINVAL) << "past the usable size";
	EXPECT_EQ(remap_vmalloc_range(area, kv + 16, 0), -EINVAL) << "unaligned";
	ASSERT_EQ(remap_vmalloc_range(area, kv, 0), 0);
	// Starts at kernel page 1 and asks for 100 bytes. The size is rounded up to a page, as the
	// full-page read below depends on.
	ASSERT_EQ(vmalloc_map_to_user_range(one, one->start, kv, 1, 100), 0);
	up_write(&mm->mmap_lock);
	EXPECT_EQ(area->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP | VM_MIXEDMAP), VM_DONTEXPAND | VM_DONTDUMP | VM_MIXEDMAP);

	std::vector<u8> seen(2 * PG);
	EXPECT_EQ(copy_from_user(seen.data(), (const void __user *)uaddr(0), 2 * PG), 0u);
	EXPECT_EQ(memcmp(seen.data(), kv, 2 * PG), 0);
	EXPECT_EQ(copy_from_user(seen.data(), (const void __user *)uaddr(4 * PG), PG), 0u);
	EXPECT_EQ(memcmp(seen.data(), kv + PG, PG), 0);

	// The user mappings go before vfree(), so that no entry is left pointing at freed memory.
	EXPECT_EQ(vm_munmap(uaddr(0), 5 * PG), 0);
	vfree(kv);
	vfree(plain);
}
// A mapping over the middle of a populated area replaces its entries: a
// write pin then finds the new read-only area, not the old writable page.
TEST_F(gup, a_mapping_over_part_of_an_area_leaves_no_old_entry)
{
	map(0, 8 * PG);
	struct page *old = touch(3 * PG);
	map(3 * PG, PG, PROT_READ);
	EXPECT_TRUE(!ptep(3 * PG) || pte_none(*ptep(3 * PG)));
	struct page *p;
	// The old page was mapped writable, so a leftover entry would let this request succeed.
	EXPECT_EQ(get_user_pages_fast(uaddr(3 * PG), 1, GUP_WRITE, &p), -EFAULT);
	ASSERT_EQ(get_user_pages_fast(uaddr(3 * PG), 1, 0, &p), 1);
	EXPECT_NE(p, old);
	if (pfn_valid(page_to_pfn(p)))
		put_page(p);
}
