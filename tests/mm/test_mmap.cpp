// Address-space areas: free space is found top-down between existing
// areas, a free hint is honoured, and a range is emptied of its areas.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/err.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>

struct mmap_areas : ::testing::Test {
	struct mm_struct mm = {};
	struct mm_struct *saved = nullptr;
	const struct vm_special_mapping spec = { "[test]", nullptr, nullptr, nullptr };
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		saved = current->mm;
		current->mm = &mm;
		mm.mmap_base = 0x40000000;
	}
	void TearDown() override
	{
		mapping_unmap(&mm, 0, 0xc0000000);
		current->mm = saved;
	}
	void map(unsigned long start, unsigned long end)
	{
		ASSERT_FALSE(IS_ERR(special_mapping_install(&mm, start, end - start, VM_READ, &spec)));
	}
};

TEST_F(mmap_areas, highest_gap_below_the_base)
{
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
	EXPECT_EQ(get_unmapped_area(nullptr, 0x3ffe4000, 0x2000, 0, 0), 0x3ffee000u) << "a taken hint: the search";
	EXPECT_EQ(get_unmapped_area(nullptr, 0, 0x40000000, 0, 0), (unsigned long)-ENOMEM);

	EXPECT_EQ(PTR_ERR(special_mapping_install(&mm, 0x3ffe4000, 0x1000, VM_READ, &spec)), -ENOMEM)
		<< "overlaps an area";
	mapping_unmap(&mm, 0x3ffe0000, 0x8000);
	EXPECT_EQ(find_vma(&mm, 0x3ffe0000)->start, 0x3fff0000u) << "only the upper area is left";
}
