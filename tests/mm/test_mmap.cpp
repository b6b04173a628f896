// Memory areas: free space is found top-down between existing areas, a
// free hint is honoured, and a range is emptied of its areas; merges,
// splits and the interval trees keep the area tree, the file mapping's
// tree and the counts in step.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/maple_tree.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>

// Works on an mm held inside the fixture. It is made the current task's, because
// get_unmapped_area() takes no mm argument.
struct mmap_areas : ::testing::Test {
	struct mm_struct mm = {};
	struct mm_struct *saved = nullptr;
	// The areas refer to this description, so it is a fixture member that lives until TearDown()
	// has removed them.
	const struct kernel_mapping spec = { "[test]", nullptr, nullptr, nullptr };
	static void SetUpTestSuite() { ktest_process_boot(); }
	void SetUp() override
	{
		saved = current->mm;
		current->mm = &mm;
		mm.map_base = 0x40000000;
	}
	void TearDown() override
	{
		// Empties the whole user range while the mm is still the current one, before the fixture's
		// members go away.
		mapping_unmap(&mm, 0, 0xc0000000);
		current->mm = saved;
	}
	// Installs a read-only area at exactly this range; an occupied range fails the assertion.
	void map(unsigned long start, unsigned long end)
	{
		ASSERT_FALSE(IS_ERR(kernel_mapping_install_desc(&mm, start, end - start, VM_READ, &spec)));
	}
};

TEST_F(mmap_areas, highest_gap_below_the_base)
{
	// Two areas with a hole of 0x8000 bytes between them, from 0x3ffe8000 to 0x3fff0000. The upper
	// one ends at the base, so the search cannot place anything above it at first.
	map(0x3fff0000, 0x40000000);
	map(0x3ffe0000, 0x3ffe8000);
	struct {
		unsigned long len, want;
	} cases[] = {
		{ 0x8000, 0x3ffe8000 },  // the hole between the two areas
		{ 0x9000, 0x3ffd7000 },  // too big for it: below the lower area
		{ 0x1000, 0x3ffef000 },  // the top of the hole
	};
	for (auto &c : cases)
		EXPECT_EQ(get_unmapped_area(nullptr, 0, c.len, 0, 0), c.want) << std::hex << c.len;
	EXPECT_EQ(get_unmapped_area(nullptr, 0x20000000, 0x2000, 0, 0), 0x20000000u) << "a free hint";
	// The hint lies in the lower area. The search puts two pages at the top of the hole:
	// 0x3fff0000 - 0x2000.
	EXPECT_EQ(get_unmapped_area(nullptr, 0x3ffe4000, 0x2000, 0, 0), 0x3ffee000u) << "a taken hint: the search";
	// 1 GiB from 0x48000000 ends at 0x88000000, inside the user range. The 2 GiB asked for next
	// would end at 0xc8000000, past its end, so neither direction has room.
	EXPECT_EQ(get_unmapped_area(nullptr, 0, 0x40000000, 0, 0), 0x48000000u) << "no room below: bottom-up above";
	EXPECT_EQ(get_unmapped_area(nullptr, 0, 0x80000000, 0, 0), (unsigned long)-ENOMEM);

	// Installing at a taken address is refused and does not replace the area there.
	EXPECT_EQ(PTR_ERR(kernel_mapping_install_desc(&mm, 0x3ffe4000, 0x1000, VM_READ, &spec)), -ENOMEM)
		<< "overlaps an area";
	mapping_unmap(&mm, 0x3ffe0000, 0x8000);
	EXPECT_EQ(find_vma(&mm, 0x3ffe0000)->start, 0x3fff0000u) << "only the upper area is left";
}

// One address space with a file; areas are linked directly so each test
// sets exactly the offsets and flags it is about.
struct areas : ::testing::Test {
	struct mm_struct mm = {};
	struct address_space mapping;
	struct file file = {};
	static void SetUpTestSuite() { ktest_process_boot(); }
	void SetUp() override
	{
		// This mm is not made by mm_struct_alloc(), so the tree, the list head and the lock are
		// set up by hand before use.
		mt_init_flags(&mm.area_tree, MM_AREA_TREE_FLAGS);
		INIT_LIST_HEAD(&mm.mm_list);
		init_rwsem(&mm.mmap_lock);
		address_space_init_once(&mapping);
		file.f_mapping = &mapping;
		// The fixture's own reference: the areas' puts never free it.
		atomic_long_set(&file.f_count, 1);
		// The write lock is held from here to TearDown(), so the tests can call functions that
		// change areas but none that take mmap_lock themselves.
		down_write(&mm.mmap_lock);
	}
	void TearDown() override
	{
		mm_exit_unmap_all_areas();
		up_write(&mm.mmap_lock);
	}
	// Empties the address space and checks that nothing stays behind: no area counted, no writable
	// shared mapping on the file and no node in its tree. Tests with several cases also call it
	// between cases, to start each from an empty mm.
	void mm_exit_unmap_all_areas()
	{
		ASSERT_EQ(mapping_unmap(&mm, 0, TASK_SIZE), 0);
		EXPECT_EQ(mm.area_count, 0);
		EXPECT_EQ(atomic_read(&mapping.i_mmap_writable), 0);
		EXPECT_TRUE(RB_EMPTY_ROOT(&mapping.i_mmap.root));
	}
	// Links a new area as it is, without trying to merge, so neighbours that would fit together
	// stay apart until a test joins them. An area with a file holds one reference to it.
	struct vm_area_struct *add(unsigned long start, unsigned long end, unsigned long pgoff, bool with_file = true,
				   unsigned long flags = VM_READ | VM_MAYREAD,
				   const struct vm_operations_struct *ops = &vma_dummy_ops)
	{
		struct vm_area_struct *a = vm_area_struct_alloc(&mm);
		a->start = start;
		a->end = end;
		a->page_offset = pgoff;
		a->vm_flags = flags;
		a->ops = ops;
		if (with_file)
			a->file = get_file(&file);
		EXPECT_EQ(area_tree_link(&mm, a), 0);
		return a;
	}
	// The areas in the file's tree over all offsets, in order.
	std::vector<struct vm_area_struct *> file_areas()
	{
		// The order is that of the page offsets in the file, which need not be the order of the
		// addresses.
		std::vector<struct vm_area_struct *> v;
		for (auto *a = area_file_tree_first(&mapping.i_mmap, 0, ULONG_MAX); a;
		     a = area_file_tree_next(a, 0, ULONG_MAX))
			v.push_back(a);
		return v;
	}
	// Asks for [start, end) to be joined to its neighbours. prev is the area before the range or
	// the one whose tail it is. The result is the area that now covers the range, or null when
	// nothing was merged. The caller holds the write lock.
	struct vm_area_struct *merge(struct vm_area_struct *prev, unsigned long start, unsigned long end,
				     unsigned long pgoff, unsigned long flags = VM_READ | VM_MAYREAD,
				     struct anon_vma *av = nullptr, bool with_file = true)
	{
		MA_STATE(mas, &mm.area_tree, start, start);
		return area_merge(&mas, &mm, prev, start, end, flags, av, with_file ? &file : nullptr, pgoff);
	}
};

TEST_F(areas, a_range_between_two_compatible_areas_leaves_one)
{
	// The offsets run on without a break: pages 0 and 1 in a, page 2 in the new range, pages 3 and
	// 4 in b. That lets all three become one area.
	auto *a = add(0x10000, 0x12000, 0);
	auto *b = add(0x13000, 0x15000, 3);
	ASSERT_EQ(mm.area_count, 2);
	EXPECT_EQ(merge(a, 0x12000, 0x13000, 2), a);
	EXPECT_EQ(mm.area_count, 1);
	EXPECT_EQ(a->start, 0x10000u);
	EXPECT_EQ(a->end, 0x15000u);
	EXPECT_EQ(vma_lookup(&mm, 0x14fff), a) << "the tree holds the grown area over the whole range";
	EXPECT_EQ(file_areas(), std::vector<struct vm_area_struct *>{a});
	// The fixture's reference and that of a.
	EXPECT_EQ(atomic_long_read(&file.f_count), 2) << "the removed area's file reference was dropped";
	(void)b;
}

TEST_F(areas, merge_cases_with_one_neighbour)
{
	// The hook does nothing; its mere presence decides whether an area may be merged.
	static const struct vm_operations_struct with_close = { .close = [](struct vm_area_struct *) {} };
	// The areas hold pages 0 to 1 and 8 to 9 with one free page of addresses between them. Offset
	// 2 continues prev and offset 7 leads into next, so no row can join all three and the count
	// stays at 2.
	struct {
		const char *what;
		bool prev_close, next_close;
		unsigned long next_flags;
		unsigned long pgoff; // of the new range at 0x12000
		int result;	     // 0 nothing, 1 prev, 2 next
	} cases[] = {
		{ "offsets meet prev only", false, false, VM_READ | VM_MAYREAD, 2, 1 },
		{ "offsets meet next only", false, false, VM_READ | VM_MAYREAD, 7, 2 },
		{ "next's flags differ", false, false, VM_READ | VM_WRITE | VM_MAYREAD, 2, 1 },
		{ "a close hook after the range: prev survives and grows", true, false, VM_READ | VM_MAYREAD, 2, 1 },
		{ "a close hook before the range: next is never merged into", false, true, VM_READ | VM_MAYREAD, 7, 0 },
		{ "offsets meet neither", false, false, VM_READ | VM_MAYREAD, 50, 0 },
	};
	for (auto &c : cases) {
		auto *a = add(0x10000, 0x12000, 0, true, VM_READ | VM_MAYREAD, c.prev_close ? &with_close : &vma_dummy_ops);
		auto *b = add(0x13000, 0x15000, 8, true, c.next_flags, c.next_close ? &with_close : &vma_dummy_ops);
		auto *got = merge(a, 0x12000, 0x13000, c.pgoff);
		EXPECT_EQ(got, c.result == 0 ? nullptr : c.result == 1 ? a : b) << c.what;
		EXPECT_EQ(mm.area_count, 2) << c.what;
		if (c.result == 1)
			EXPECT_EQ(a->end, 0x13000u) << c.what;
		// Growing downwards has to lower the start and the offset together, here from page 8 to 7,
		// or the old addresses would show other file pages.
		if (c.result == 2) {
			EXPECT_EQ(b->start, 0x12000u) << c.what;
			EXPECT_EQ(b->page_offset, 7u) << c.what;
			EXPECT_EQ(vma_lookup(&mm, 0x12000), b) << c.what;
		}
		EXPECT_EQ(file_areas().size(), 2u) << c.what;
		mm_exit_unmap_all_areas();
	}
}

TEST_F(areas, special_ranges_are_never_merged)
{
	// Flags and offsets match on both sides, so VM_PFNMAP alone is what prevents the merge.
	auto *a = add(0x10000, 0x12000, 0, true, VM_READ | VM_PFNMAP);
	EXPECT_EQ(merge(a, 0x12000, 0x13000, 2, VM_READ | VM_PFNMAP), nullptr);
}

TEST_F(areas, different_anon_vmas_let_only_the_previous_area_grow)
{
	// Anonymous areas use their address in pages as offset: 0x10000 gives 0x10. All three ranges
	// are therefore contiguous, and only the anon_vmas stand between them.
	auto *a = add(0x10000, 0x12000, 0x10, false, VM_READ | VM_WRITE, nullptr);
	auto *b = add(0x13000, 0x15000, 0x13, false, VM_READ | VM_WRITE, nullptr);
	ASSERT_EQ(anon_vma_prepare_area(a), 0);
	ASSERT_EQ(anon_vma_prepare_area(b), 0);
	ASSERT_NE(a->anon_vma, b->anon_vma);
	// The new range has no anon_vma yet and fits either side, but an area that took in both would
	// need two. Just the previous one grows.
	EXPECT_EQ(merge(a, 0x12000, 0x13000, 0x12, VM_READ | VM_WRITE, nullptr, false), a);
	EXPECT_EQ(a->end, 0x13000u);
	EXPECT_EQ(b->start, 0x13000u) << "the next area stays separate";
	EXPECT_EQ(mm.area_count, 2);
	// The grown area's link is found over its new range.
	struct anon_vma_chain *avc = anon_chain_tree_first(&a->anon_vma->chain_tree, 0x12, 0x12);
	ASSERT_NE(avc, nullptr);
	EXPECT_EQ(avc->area, a);
}

TEST_F(areas, splits)
{
	// Splitting at either edge would leave an empty piece. That counts as a caller's bug and
	// panics, so the warning and the panic are both expected here.
	ktest_expect_warning("mm/mmap.cpp:");
	EXPECT_TRUE(ktest_catch_panic([&] {
		auto *a = add(0x10000, 0x14000, 0);
		(void)area_split_at(nullptr, a, 0x10000, 0);
	})) << "at the first address";
	// The panic leaves the area of the lambda linked, and it has to go before the same range is
	// added again.
	mm_exit_unmap_all_areas();
	EXPECT_TRUE(ktest_catch_panic([&] {
		auto *a = add(0x10000, 0x14000, 0);
		(void)area_split_at(nullptr, a, 0x14000, 1);
	})) << "at the end";
	mm_exit_unmap_all_areas();

	// Both values must give the same two ranges; they differ in which piece keeps the original
	// structure.
	for (int below : { 0, 1 }) {
		auto *a = add(0x10000, 0x14000, 5, true, VM_SHARED | VM_MAYWRITE | VM_READ);
		MA_STATE(mas, &mm.area_tree, 0x11000, 0x11000);
		ASSERT_EQ(area_split(&mas, a, 0x11000, below), 0);
		// One page is below the split, so the upper piece starts at file page 5 + 1.
		auto *lo = vma_lookup(&mm, 0x10000), *hi = vma_lookup(&mm, 0x11000);
		ASSERT_TRUE(lo && hi && lo != hi);
		EXPECT_EQ(lo == a, !below) << "new_below makes the copy the lower piece";
		EXPECT_EQ(lo->end, 0x11000u);
		EXPECT_EQ(lo->page_offset, 5u);
		EXPECT_EQ(hi->start, 0x11000u);
		EXPECT_EQ(hi->page_offset, 6u) << "the upper piece still maps the same file pages";
		EXPECT_EQ(mm.area_count, 2);
		EXPECT_EQ(file_areas(), (std::vector<struct vm_area_struct *>{lo, hi}));
		// VM_SHARED with VM_MAYWRITE is enough to be counted, although VM_WRITE is not set. The
		// copy has to add its own count, or removing both pieces would take away one too many.
		EXPECT_EQ(atomic_read(&mapping.i_mmap_writable), 2) << "both pieces are writable shared mappings";
		mm_exit_unmap_all_areas();
	}
}

TEST_F(areas, refused_or_failed_splits_change_nothing)
{
	auto *a = add(0x10000, 0x14000, 0);
	MA_STATE(mas, &mm.area_tree, 0x11000, 0x11000);
	int saved = max_map_count;
	// One area exists and a split would make two, so the limit is reached before anything is
	// allocated.
	max_map_count = mm.area_count;
	ASSERT_EQ(area_split(&mas, a, 0x11000, 0), -ENOMEM) << "exactly at the limit";
	max_map_count = saved;
	// The second round fails after the copy exists, so the split must also undo what it had
	// already taken.
	for (unsigned long nth : { 1, 2 }) {
		auto fail = ScopedAllocFailure::nth(nth); // the copy, then the tree nodes
		EXPECT_EQ(area_split(&mas, a, 0x12000, 0), -ENOMEM) << nth;
	}
	EXPECT_EQ(mm.area_count, 1);
	EXPECT_EQ(a->start, 0x10000u);
	EXPECT_EQ(a->end, 0x14000u);
	EXPECT_EQ(vma_lookup(&mm, 0x13fff), a);
	EXPECT_EQ(file_areas(), std::vector<struct vm_area_struct *>{a});
	// A copy that kept its file reference would show here as 3.
	EXPECT_EQ(atomic_long_read(&file.f_count), 2);
}

TEST_F(areas, interval_queries)
{
	auto *a = add(0x10000, 0x14000, 10); // pages 10..13
	auto *b = add(0x20000, 0x21000, 2);  // page 2
	auto *c = add(0x30000, 0x32000, 6);  // pages 6..7
	// Both ends of a query are inclusive, so page 13 is enough to touch the area.
	EXPECT_EQ(area_file_tree_first(&mapping.i_mmap, 13, 20), a) << "only the last page touches";
	EXPECT_EQ(area_file_tree_first(&mapping.i_mmap, 8, 9), nullptr) << "ends one page before the first";
	// Sorted by offset the order is b, c, a, although a has the lowest address.
	EXPECT_EQ(area_file_tree_first(&mapping.i_mmap, 0, 100), b);
	EXPECT_EQ(area_file_tree_next(b, 0, 100), c);
	EXPECT_EQ(area_file_tree_next(c, 0, 100), a);
	EXPECT_EQ(area_file_tree_next(a, 0, 100), nullptr);
	// The walk goes on from b but applies the new range: c ends at page 7, exactly where the range
	// begins.
	EXPECT_EQ(area_file_tree_next(b, 7, 10), c);
	// Removing the leftmost node moves the cache to its successor.
	EXPECT_EQ(rb_first_cached(&mapping.i_mmap), &b->file_tree_node);
	area_file_unlink(b);
	EXPECT_EQ(rb_first_cached(&mapping.i_mmap), &c->file_tree_node);
	// Put back so that the unmapping in TearDown() finds each area in the tree it removes it from.
	area_file_tree_insert(b, &mapping.i_mmap);
}

TEST_F(areas, lookups)
{
	auto *a = add(0x10000, 0x12000, 0);
	auto *b = add(0x20000, 0x22000, 0);
	struct vm_area_struct *prev;
	// 0x12000 is the exclusive end of a. find_vma() goes on to the next area above, while
	// vma_lookup() wants one that contains the address.
	EXPECT_EQ(find_vma(&mm, 0x12000), b);
	EXPECT_EQ(vma_lookup(&mm, 0x12000), nullptr);
	EXPECT_EQ(find_vma_intersection(&mm, 0x12000, 0x20000), nullptr);
	// The end of the range is exclusive as well: 0x20000 stops just short of b and 0x20001 takes
	// in its first byte.
	EXPECT_EQ(find_vma_intersection(&mm, 0x12000, 0x20001), b);
	EXPECT_EQ(area_find_with_prev(&mm, 0x21000, &prev), b);
	EXPECT_EQ(prev, a);
	// An address in the hole gives the area above it, with the same previous area as an address
	// inside b.
	EXPECT_EQ(area_find_with_prev(&mm, 0x15000, &prev), b);
	EXPECT_EQ(prev, a);
	EXPECT_EQ(area_find_with_prev(&mm, 0x10000, &prev), a);
	EXPECT_EQ(prev, nullptr);
}

// Changing the flags of (part of) a middle area: the neighbour that takes
// the range over, and what is left of each area.
TEST_F(areas, merge_cases_over_an_existing_area)
{
	static const struct vm_operations_struct with_close = { .close = [](struct vm_area_struct *) {} };
	// The range is always given the flags R, so a neighbour with R can take it and one with RW
	// cannot.
	const unsigned long R = VM_READ | VM_MAYREAD, RW = VM_READ | VM_WRITE | VM_MAYREAD;
	struct span {
		unsigned long start, end, pgoff;
	};
	// Offsets are contiguous across all areas, so the flags and the close hook alone decide. The
	// middle area also has VM_EXEC and never matches by itself. Example, case 5: the range 0x12000
	// to 0x13000 goes to prev, and the rest of the middle area now starts at 0x13000 with offset 3
	// instead of 2.
	struct {
		const char *what;
		unsigned long prev_flags, next_flags;
		bool prev_covers_curr; // the range is prev's own tail (no middle area)
		unsigned long start, end;
		int result; // 0 prev, 2 next, -1 refused
		std::vector<span> after;
		bool curr_close = false;
	} cases[] = {
		{ "case 7: curr goes, prev grows", R, RW, false, 0x12000, 0x14000, 0,
		  { { 0x10000, 0x14000, 0 }, { 0x14000, 0x16000, 4 } } },
		{ "case 7 refused: curr's close hook would be lost", R, RW, false, 0x12000, 0x14000, -1,
		  { { 0x10000, 0x12000, 0 }, { 0x12000, 0x14000, 2 }, { 0x14000, 0x16000, 4 } }, true },
		{ "case 6: curr and next go", R, R, false, 0x12000, 0x14000, 0, { { 0x10000, 0x16000, 0 } } },
		{ "case 5: prev takes curr's lower part", R, RW, false, 0x12000, 0x13000, 0,
		  { { 0x10000, 0x13000, 0 }, { 0x13000, 0x14000, 3 }, { 0x14000, 0x16000, 4 } } },
		{ "case 8: next absorbs curr", RW, R, false, 0x12000, 0x14000, 2,
		  { { 0x10000, 0x12000, 0 }, { 0x12000, 0x16000, 2 } } },
		{ "case 4: next takes prev's tail", RW, R, true, 0x13000, 0x14000, 2,
		  { { 0x10000, 0x13000, 0 }, { 0x13000, 0x16000, 3 } } },
	};
	for (auto &c : cases) {
		auto *p = add(0x10000, c.prev_covers_curr ? 0x14000 : 0x12000, 0, true, c.prev_flags);
		if (!c.prev_covers_curr)
			add(0x12000, 0x14000, 2, true, VM_READ | VM_EXEC | VM_MAYREAD,
			    c.curr_close ? &with_close : &vma_dummy_ops);
		auto *n = add(0x14000, 0x16000, 4, true, c.next_flags);
		// The offset follows from the address, as the first area starts at page 0: 0x13000 gives
		// 3.
		auto *got = merge(p, c.start, c.end, (c.start - 0x10000) >> PAGE_SHIFT, R);
		EXPECT_EQ(got, c.result == 0 ? p : c.result == 2 ? n : nullptr) << c.what;
		std::vector<span> seen;
		std::vector<struct vm_area_struct *> in_order;
		struct vm_area_struct *a;
		unsigned long index;
		// Looks up the first and the last byte of each area, which shows a tree range that no
		// longer agrees with the area's own start and end.
		mm_for_each_area(&mm, a, index) {
			seen.push_back({ a->start, a->end, a->page_offset });
			in_order.push_back(a);
			EXPECT_EQ(vma_lookup(&mm, a->start), a) << c.what;
			EXPECT_EQ(vma_lookup(&mm, a->end - 1), a) << c.what;
		}
		// Must stop the test on a mismatch, because the loop below indexes both lists.
		ASSERT_EQ(seen.size(), c.after.size()) << c.what;
		for (size_t i = 0; i < seen.size(); i++) {
			EXPECT_EQ(seen[i].start, c.after[i].start) << c.what << " area " << i;
			EXPECT_EQ(seen[i].end, c.after[i].end) << c.what << " area " << i;
			EXPECT_EQ(seen[i].pgoff, c.after[i].pgoff) << c.what << " area " << i;
		}
		EXPECT_EQ(mm.area_count, (int)c.after.size()) << c.what;
		EXPECT_EQ(file_areas(), in_order) << c.what << ": the file's tree follows the new offsets";
		// One reference for each area left and one for the fixture, so an absorbed area must have
		// dropped its own.
		EXPECT_EQ(atomic_long_read(&file.f_count), (long)c.after.size() + 1) << c.what;
		mm_exit_unmap_all_areas();
	}
}

TEST_F(areas, grow_and_shrink)
{
	// The two areas touch in addresses and in file pages, 2 to 3 and 4 to 5, so a can take over b.
	auto *a = add(0x20000, 0x22000, 2);
	auto *b = add(0x22000, 0x24000, 4);
	MA_STATE(mas, &mm.area_tree, 0, 0);
	{
		auto fail = ScopedAllocFailure::all();
		// The failure has to come before either area or tree is changed, so that the same call can
		// be repeated below.
		EXPECT_EQ(vma_grow_to_cover(&mas, a, 0x1e000, 0x24000, 0, b), -ENOMEM);
	}
	EXPECT_EQ(mm.area_count, 2) << "a failed growth changes nothing";
	EXPECT_EQ(a->start, 0x20000u);
	// Two pages are added in front, so the offset goes from 2 to 0, and the new end is that of b.
	ASSERT_EQ(vma_grow_to_cover(&mas, a, 0x1e000, 0x24000, 0, b), 0);
	EXPECT_EQ(mm.area_count, 1) << "next, ending at the new end, was absorbed";
	EXPECT_EQ(vma_lookup(&mm, 0x1e000), a);
	EXPECT_EQ(vma_lookup(&mm, 0x23fff), a);
	EXPECT_EQ(file_areas(), std::vector<struct vm_area_struct *>{a});

	// Cuts the end only. The next call cuts the first two pages, and the offset passed rises by
	// the same two pages to keep the file pages in place.
	ASSERT_EQ(vma_shrink_to(&mas, a, 0x1e000, 0x21000, 0), 0);
	EXPECT_EQ(vma_lookup(&mm, 0x21000), nullptr) << "the cut-off range left the tree";
	ASSERT_EQ(vma_shrink_to(&mas, a, 0x20000, 0x21000, 2), 0);
	EXPECT_EQ(vma_lookup(&mm, 0x1f000), nullptr);
	// What is left is the single page at 0x20000, file page 2.
	EXPECT_EQ(area_file_tree_first(&mapping.i_mmap, 2, 2), a);
	EXPECT_EQ(area_file_tree_first(&mapping.i_mmap, 0, 1), nullptr) << "the file's tree has the new offset";
}

TEST_F(areas, insert_refuses_overlaps_and_numbers_anonymous_areas)
{
	add(0x10000, 0x12000, 0);
	struct vm_area_struct *a = vm_area_struct_alloc(&mm);
	a->start = 0x11000;
	a->end = 0x13000;
	a->ops = nullptr;
	// The range shares the page at 0x11000 with the existing area. A refused area still belongs to
	// the caller, who moves it and inserts it again.
	EXPECT_EQ(area_insert(&mm, a), -ENOMEM);
	a->start = 0x30000;
	a->end = 0x32000;
	ASSERT_EQ(area_insert(&mm, a), 0);
	// Without a file and without ops the area is anonymous, and the insertion sets the offset from
	// the address: 0x30000 in pages.
	EXPECT_EQ(a->page_offset, 0x30u);
	EXPECT_EQ(mm.area_count, 2);
}
