// Mapping and unmapping memory: the argument rules of mmap, the choice of
// the address with the stack guard gap, munmap's splits and limits, the
// program break with its failure rule, stack growth and the exit teardown.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/security.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>

// A fresh address space of the current task, top-down below 0x40000000.
struct mman : ktest_mm {
	// The base fixture has to run first, since it provides the mm whose search function is chosen
	// here.
	void SetUp() override
	{
		ktest_mm::SetUp();
		mm->area_finder = mmap_get_area_topdown;
	}
	// Maps without a file under the write lock and returns the address or a negative errno in the
	// same unsigned long. Callers therefore cast to long or use IS_ERR_VALUE() to see a failure.
	// The populate result is required by the call but not used.
	unsigned long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
			  unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS, unsigned long pgoff = 0)
	{
		unsigned long populate;
		down_write(&mm->mmap_lock);
		unsigned long r = mm_do_mmap(nullptr, addr, len, prot, flags, 0, pgoff, &populate);
		up_write(&mm->mmap_lock);
		return r;
	}
	// Counterpart of map(), again under the write lock; returns 0 or a negative errno.
	int unmap(unsigned long addr, unsigned long len)
	{
		down_write(&mm->mmap_lock);
		int r = mmap_do_munmap(mm, addr, len);
		up_write(&mm->mmap_lock);
		return r;
	}
};

TEST_F(mman, argument_errors)
{
	// The second row relies on 32-bit arithmetic: 0xfffff001 rounded up to a page is 2^32, which
	// wraps to 0. It must give a different error from a length that was 0 to begin with. In the
	// third row the two pages starting at offset ~0UL run past the largest page offset.
	struct {
		unsigned long addr, len, flags, pgoff;
		long want;
		const char *why;
	} cases[] = {
		{ 0, 0, MAP_PRIVATE | MAP_ANONYMOUS, 0, -EINVAL, "length 0" },
		{ 0, 0xfffff001, MAP_PRIVATE | MAP_ANONYMOUS, 0, -ENOMEM, "rounds to 0" },
		{ 0, 0x2000, MAP_PRIVATE | MAP_ANONYMOUS, ~0UL, -EOVERFLOW, "page offset wraps" },
		{ 0, 0x1000, MMAPF_SHARED_STRICT | MAP_ANONYMOUS | 0x200, 0, -EOPNOTSUPP, "unknown flag, strict" },
		{ 0, 0x1000, 0xf | MAP_ANONYMOUS, 0, -EINVAL, "unknown map type" },
	};
	for (auto &c : cases)
		EXPECT_EQ((long)map(c.addr, c.len, PROT_READ, c.flags, c.pgoff), c.want) << c.why;
	// The arguments must be refused before any area or page count is touched.
	EXPECT_EQ(mm->area_count, 0) << "nothing was mapped";
	EXPECT_EQ(mm->total_vm, 0u);
}

TEST_F(mman, hints_and_fixed_mappings)
{
	// The minimum is a global setting, so it is put back below before other mappings are made.
	unsigned long saved_min = mmap_min_addr;
	mmap_min_addr = 65536;
	EXPECT_EQ(map(4097, 0x1000), 65536u) << "4097 rounds down to 4096, then up to the minimum";
	// 1 rounds down to 0, which means no hint. The top-down search then gives the last page under
	// the base, 0x40000000 - 0x1000.
	EXPECT_EQ(map(1, 0x1000), 0x3ffff000u) << "a hint of 1 is no hint: the search";
	mmap_min_addr = saved_min;

	ASSERT_EQ(map(0x10000000, 0x3000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), 0x10000000u);
	// Unlike MAP_FIXED, this flag must fail on a taken address rather than replace what is there.
	// The next checks make sure the read-only area is still whole.
	EXPECT_EQ((long)map(0x10001000, 0x1000, PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS | MMAPF_FIXED_NO_CLOBBER),
		  -EEXIST);
	struct vm_area_struct *a = find_vma(mm, 0x10000000);
	EXPECT_EQ(a->end, 0x10003000u) << "untouched";
	EXPECT_EQ(a->vm_flags & VM_WRITE, 0u);

	// Replacing the middle of a three-page area leaves a piece on either side, so one area becomes
	// three and the count rises by two.
	int before = mm->area_count;
	EXPECT_EQ(map(0x10001000, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED),
		  0x10001000u);
	struct vm_area_struct *mid = vma_lookup(mm, 0x10001000);
	ASSERT_NE(mid, nullptr);
	EXPECT_EQ(mid->start, 0x10001000u);
	EXPECT_EQ(mid->end, 0x10002000u);
	EXPECT_TRUE(mid->vm_flags & VM_WRITE) << "the fixed mapping replaced the middle page";
	EXPECT_TRUE(mid->vm_flags & VM_ACCOUNT) << "a private writable mapping is charged";
	EXPECT_EQ(mm->area_count, before + 2);
	// The replacement takes one page away and adds one, so the total does not move. The other two
	// pages are those the hint checks mapped at 65536 and 0x3ffff000.
	EXPECT_EQ(mm->total_vm, 3u + 2u) << "the two pages near the minimum and the three here";
}

TEST_F(mman, free_range_keeps_the_stack_guard_gap)
{
	// A stack right under the search base: the top-down search stays a gap below it.
	ASSERT_EQ(map(0x3fff0000, 0x10000, PROT_READ | PROT_WRITE,
		      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MMAPF_GROW_DOWN),
		  0x3fff0000u);
	unsigned long a = map(0, 0x2000);
	// With a gap of 0x100000 this is 0x3feee000. The hint below, 0x3ffee000, is free but lies
	// between that gap's lower end and the stack, so the search runs instead and places its page
	// right under a.
	EXPECT_EQ(a, 0x3fff0000u - stack_guard_gap - 0x2000);
	EXPECT_EQ(map(0x3ffee000, 0x1000), a - 0x1000) << "a hint inside the gap is not used";

	// The only gap lies under a stack that starts below the guard gap.
	struct mm_struct *low = mm_struct_alloc();
	// The base is below 1 MiB, so the guard gap under a stack at 0x80000 would reach below address
	// 0. Unsigned arithmetic turns that into a very high address.
	low->map_base = 0x90000;
	low->area_finder = mmap_get_area_topdown;
	// mm_do_mmap() takes no mm argument and works on the current task's, so the task is switched
	// over. map() cannot be used here, because it locks the fixture's mm.
	current->mm = low;
	unsigned long populate;
	down_write(&low->mmap_lock);
	ASSERT_EQ(mm_do_mmap(nullptr, 0x80000, 0x10000, PROT_READ | PROT_WRITE,
			     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MMAPF_GROW_DOWN, 0, 0, &populate),
		  0x80000u);
	struct free_range_request req = { 1, 0x1000, PAGE_SIZE, 0x90000, 0, 0 };
	unsigned long r = mmap_free_area_topdown(&req);
	// No room may show as an errno or as a wrapped address at or above TASK_SIZE.
	// get_unmapped_area() must turn both into -ENOMEM, never into an address inside the gap.
	EXPECT_TRUE(r >= TASK_SIZE || IS_ERR_VALUE(r)) << std::hex << r;
	EXPECT_EQ((long)get_unmapped_area(nullptr, 0, 0x1000, 0, 0), -ENOMEM);
	up_write(&low->mmap_lock);
	// The task must point at the fixture's mm again before the last use of low is dropped.
	current->mm = mm;
	mmput(low);
}

TEST_F(mman, munmap_splits_and_limits)
{
	ASSERT_EQ(map(0x20000000, 0x3000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED),
		  0x20000000u);
	long committed = atomic64_read(&vm_committed_pages);
	int count = mm->area_count;

	int saved_max = max_map_count;
	// Cutting a hole in the middle needs one more area than before, so a limit equal to the
	// present count has to refuse it before anything is split.
	max_map_count = count;
	EXPECT_EQ(unmap(0x20001000, 0x1000), -ENOMEM) << "a middle page at max_map_count";
	EXPECT_EQ(mm->area_count, count);
	max_map_count = saved_max;

	EXPECT_EQ(unmap(0x20001000, 0x1000), 0);
	EXPECT_EQ(mm->area_count, count + 1);
	EXPECT_EQ(vma_lookup(mm, 0x20001000), nullptr);
	EXPECT_EQ(vma_lookup(mm, 0x20000000)->end, 0x20001000u);
	EXPECT_EQ(vma_lookup(mm, 0x20002000)->start, 0x20002000u);
	EXPECT_EQ(atomic64_read(&vm_committed_pages), committed - 1) << "the charge of the page went";
	EXPECT_EQ(mm->total_vm, 2u);

	// Unmapping an empty range is a success, not an error.
	EXPECT_EQ(unmap(0x30000000, 0x1000), 0) << "nothing mapped there";
	// In order: an unaligned start, a start beyond the user range that ends at 0xc0000000, a range
	// that begins inside it but ends at 0xc0001000, and a length of 0.
	struct {
		unsigned long addr, len;
	} bad[] = { { 0x20000001, 0x1000 }, { 0xc0001000, 0x1000 }, { 0xbffff000, 0x2000 }, { 0x20000000, 0 } };
	for (auto &b : bad)
		EXPECT_EQ(unmap(b.addr, b.len), -EINVAL) << std::hex << b.addr << " " << b.len;
}

TEST_F(mman, program_break)
{
	// An empty heap. The call reports failure by returning the old break instead of an errno, so
	// each check below compares the returned break.
	mm->heap_start = mm->heap_end = 0x30000000;
	EXPECT_EQ(sys_brk_entry(0x2fffffff), 0x30000000u) << "below the start: the old break";
	EXPECT_EQ(sys_brk_entry(0x30000010), 0x30000010u);
	struct vm_area_struct *heap = vma_lookup(mm, 0x30000000);
	ASSERT_NE(heap, nullptr);
	// The break is kept to the byte, while the area is rounded up to whole pages.
	EXPECT_EQ(heap->end, 0x30001000u);
	EXPECT_EQ(sys_brk_entry(0x30000800), 0x30000800u) << "the same page: only the break moves";
	EXPECT_EQ(mm->heap_end, 0x30000800u);
	EXPECT_EQ(sys_brk_entry(0x30003000), 0x30003000u);
	EXPECT_EQ(vma_lookup(mm, 0x30000000)->end, 0x30003000u) << "grown in place";
	EXPECT_EQ(mm->area_count, 1);
	// Growing from one page to three extends the same area, so the area count stays 1 while the
	// data pages follow.
	EXPECT_EQ(mm->data_pages, 3u);

	// Shrinking whose unmap fails keeps the old break.
	{
		// Even shrinking needs memory to update the area tree. The failure ends with this block,
		// and the same request then succeeds.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(sys_brk_entry(0x30001000), 0x30003000u);
	}
	EXPECT_EQ(mm->heap_end, 0x30003000u);
	EXPECT_EQ(sys_brk_entry(0x30001000), 0x30001000u);
	EXPECT_EQ(vma_lookup(mm, 0x30000000)->end, 0x30001000u);

	// The stack gap above the heap is kept.
	ASSERT_EQ(map(0x30200000, 0x1000, PROT_READ | PROT_WRITE,
		      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MMAPF_GROW_DOWN),
		  0x30200000u);
	// 0x30100000 is exactly one gap of 0x100000 below the stack and is still refused, so the heap
	// has to stay further away than the gap itself.
	EXPECT_EQ(sys_brk_entry(0x30100000), 0x30001000u) << "within the guard gap of the stack";
}

TEST_F(mman, stack_growth_and_the_guard_gap)
{
	ASSERT_EQ(map(0x20000000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), 0x20000000u);
	ASSERT_EQ(map(0x20200000, 0x1000, PROT_READ | PROT_WRITE,
		      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MMAPF_GROW_DOWN),
		  0x20200000u);
	// Growth changes this area in place, so the pointer stays good through all the steps below.
	struct vm_area_struct *stack = vma_lookup(mm, 0x20200000);
	down_write(&mm->mmap_lock);
	// One page too close: the distance is measured from 0x20001000, the end of the read-only area,
	// to the new start of the stack.
	EXPECT_EQ(stack_area_grow_down(stack, 0x20001000 + stack_guard_gap - 0x1000), -ENOMEM)
		<< "within the gap of an accessible area";
	EXPECT_EQ(stack_area_grow_down(stack, 0x20001000 + stack_guard_gap), 0) << "exactly the gap";
	EXPECT_EQ(stack->start, 0x20101000u);
	// The page offset of a private anonymous area follows its address, so it must move down
	// together with the start.
	EXPECT_EQ(stack->page_offset, 0x20101000u >> PAGE_SHIFT);
	EXPECT_EQ(vma_lookup(mm, 0x20101000), stack) << "stored again over its new range";
	up_write(&mm->mmap_lock);

	// An area without access does not block the stack.
	ASSERT_EQ(unmap(0x20000000, 0x1000), 0);
	ASSERT_EQ(map(0x20000000, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), 0x20000000u);
	down_write(&mm->mmap_lock);
	// The new start is a single page above the end of the PROT_NONE area, far inside the gap that
	// stopped the stack before.
	EXPECT_EQ(stack_area_grow_down(stack, 0x20002000), 0);
	up_write(&mm->mmap_lock);
	// 0x1ff pages: the growth is counted as well as the page first mapped.
	EXPECT_EQ(mm->stack_pages, (0x20201000u - 0x20002000u) >> PAGE_SHIFT);

	// A fault below the stack grows it through the fault path's lookup.
	EXPECT_EQ(unmap(0x20000000, 0x1000), 0);
	// The lookup takes mmap_lock itself and returns with it held for reading, so it must be called
	// unlocked and followed by up_read(). The address rounds down to 0x20001000, the new start.
	struct vm_area_struct *found = mm_lock_and_find_area(mm, 0x20001008, nullptr);
	ASSERT_EQ(found, stack);
	EXPECT_EQ(stack->start, 0x20001000u);
	up_read(&mm->mmap_lock);
}

// Needs no address space: the handler is found by its string in the switch table and changes one
// global.
TEST(mman_switch, stack_guard_gap_boot_switch)
{
	unsigned long saved = stack_guard_gap;
	const struct setup_switch *sw = nullptr;
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (!strcmp(setup_switch_table()[i].str, "stack_guard_gap="))
			sw = &setup_switch_table()[i];
	ASSERT_NE(sw, nullptr);
	char trailing[] = "12x", empty[] = "", pages[] = "16";
	// The handler returns 1 for a bad value too, so its result does not tell whether the gap was
	// changed.
	EXPECT_EQ(sw->setup_func(trailing), 1);
	EXPECT_EQ(stack_guard_gap, saved) << "trailing characters leave the default";
	EXPECT_EQ(sw->setup_func(pages), 1);
	// The switch counts pages, while the variable holds bytes.
	EXPECT_EQ(stack_guard_gap, 16u * 4096);
	EXPECT_EQ(sw->setup_func(empty), 1);
	EXPECT_EQ(stack_guard_gap, 0u) << "an empty value parses whole: 0";
	// The other tests measure against the default gap.
	stack_guard_gap = saved;
}

TEST_F(mman, remap_file_pages_rules)
{
	struct address_space mapping;
	struct file file = {};
	address_space_init_once(&mapping);
	file.f_mapping = &mapping;
	file.f_mode = FMODE_READ | FMODE_WRITE;
	// The test's own reference. The file lives on the stack, so the areas' puts must never bring
	// the count to 0 and free it.
	atomic_long_set(&file.f_count, 1);
	const unsigned long shared = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
	// Inserts a shared file area directly, without mm_do_mmap(), which this bare file could not
	// pass. Each area takes one file reference.
	auto add = [&](unsigned long start, unsigned long end, unsigned long flags) {
		struct vm_area_struct *a = vm_area_struct_alloc(mm);
		a->start = start;
		a->end = end;
		a->vm_flags = flags;
		a->page_prot = vm_get_page_prot(flags);
		a->ops = &vma_dummy_ops;
		a->file = get_file(&file);
		down_write(&mm->mmap_lock);
		ASSERT_EQ(area_insert(mm, a), 0);
		up_write(&mm->mmap_lock);
	};
	// The page at 0x20002000 is left out to make a hole, while the last two areas touch but stay
	// separate.
	add(0x20000000, 0x20002000, shared);
	add(0x20003000, 0x20004000, shared);
	add(0x20004000, 0x20005000, shared);
	ASSERT_EQ(map(0x21000000, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), 0x21000000u);

	KlogCapture log;
	// A size of 0xfff rounds down to no pages. The last row starts in a suitable area but runs
	// over the hole at 0x20002000.
	struct {
		unsigned long start, size, prot, pgoff;
		const char *why;
	} bad[] = {
		{0x20000000, 0x1000, PROT_READ, 0, "a protection"},
		{0x20000000, 0xfff, 0, 0, "a size under a page"},
		{0x20000000, 0x2000, 0, ~0UL, "the page offset wraps"},
		{0x21000000, 0x1000, 0, 0, "a private area"},
		{0x20002000, 0x1000, 0, 0, "no area"},
		{0x20000000, 0x4000, 0, 0, "a hole before the range's end"},
	};
	for (auto &b : bad)
		EXPECT_EQ(sys_remap_file_pages_entry(b.start, b.size, b.prot, b.pgoff, 0), -EINVAL) << b.why;
	// Six refused calls must give one warning in total.
	unsigned warnings = 0;
	for (auto &t : log.texts())
		warnings += t.find("uses deprecated remap_file_pages() syscall") != std::string::npos;
	EXPECT_EQ(warnings, 1u) << log.joined();
	// One reference of the test and one for each of the three areas.
	EXPECT_EQ(atomic_long_read(&file.f_count), 4) << "no reference kept or lost";
	EXPECT_NE(vma_lookup(mm, 0x20000000), nullptr) << "refused calls leave the areas";

	// Two areas that follow each other pass the checks and the range is
	// mapped again as a shared file mapping, which this file cannot provide.
	EXPECT_EQ(sys_remap_file_pages_entry(0x20003000, 0x2000, 0, 7, 0), -ENODEV);
	// The old areas are unmapped before the new mapping is tried, and they do not come back when
	// it fails.
	EXPECT_EQ(find_vma_intersection(mm, 0x20003000, 0x20005000), nullptr);
	EXPECT_EQ(atomic_long_read(&file.f_count), 2) << "the unmapped areas' references went";
	// Removes the last area on the file, since no area may still point to it when the test
	// returns.
	unmap(0x20000000, 0x2000);
	EXPECT_EQ(atomic_long_read(&file.f_count), 1);
}

TEST_F(mman, data_limit_and_the_boot_switch)
{
	// The limits belong to the task's signal data rather than to the fixture's mm, so they have to
	// be put back by hand.
	struct rlimit saved = current->signal->limits[RLIMIT_DATA];
	current->signal->limits[RLIMIT_DATA].rlim_cur = current->signal->limits[RLIMIT_DATA].rlim_max = 0x2000;
	KlogCapture log;
	// Private writable memory counts as data: 0x3000 is the 12288 bytes of the message, over a
	// limit of 8192.
	EXPECT_EQ((long)map(0, 0x3000), -ENOMEM) << "three data pages over a two-page limit";
	char want[160];
	snprintf(want, sizeof(want),
		 "mmap: %s (%d): VmData 12288 exceed data ulimit 8192. Update limits or use boot option ignore_rlimit_data.",
		 current->command_name, task_pid_nr(current));
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_FALSE(IS_ERR_VALUE(map(0, 0x3000, PROT_READ))) << "read-only memory is not data";

	// An array, since the parser works on a writable string. A null result means that the whole
	// line was parsed.
	char words[] = "ignore_rlimit_data";
	EXPECT_EQ(params_parse_args("Booting kernel", words, builtin_param_table(), builtin_param_count(), -1, -1, nullptr,
				    nullptr),
		  nullptr);
	EXPECT_TRUE(ignore_rlimit_data);
	// The same request that failed above, with the limit still in force.
	EXPECT_FALSE(IS_ERR_VALUE(map(0, 0x3000))) << "with the switch the limit only warns";
	ignore_rlimit_data = false;
	current->signal->limits[RLIMIT_DATA] = saved;
}
