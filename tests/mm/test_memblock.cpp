/*
 * Runs the early boot memory allocator on region tables the tests own and checks the resulting
 * ranges, flags and addresses. The allocator works on one global memblock, so the fixture copies
 * it, points it at fresh arrays before each test and puts the copy back afterwards. Tests register
 * memory, reserve parts of it, then compare the surviving ranges with literal lists; allocations
 * come from memory that is not reserved. Tests that touch memory through virtual addresses must
 * first call host_ram_setup.
 */
#include <utility>

#include "ktest.h"
#include "support/klog.h"
#include <zelvo/memblock.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <zelvo/pfn.h>

unsigned long host_ram_setup(unsigned long bytes);

// Each test starts from empty arrays of the boot size (128 regions).
class memblock_test : public testing::Test {
protected:
	// A plain struct copy, so restoring it also brings back the old array pointers, limits and
	// direction, even after a test made the table move to a larger array.
	struct memblock saved;
	// Four times larger than the capacity given in SetUp: the tables' max field, not the size of
	// this storage, is what makes them full.
	struct memblock_range memory[INIT_MEMBLOCK_REGIONS * 4] = {};
	struct memblock_range reserved[INIT_MEMBLOCK_REGIONS * 4] = {};

	void SetUp() override
	{
		saved = memblock;
		memblock.bottom_up = false;
		memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
		// An empty table still has a count of 1: its single region has size 0.
		memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory, "memory"};
		memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, reserved, "reserved"};
	}
	void TearDown() override { memblock = saved; }

	// Lists regions as [base, end) pairs and skips the empty placeholder. Flags are left out, so
	// touching regions with different flags show as separate pairs.
	static std::vector<std::pair<u32, u32>> ranges(const struct memblock_ranges &t)
	{
		std::vector<std::pair<u32, u32>> out;
		for (unsigned long i = 0; i < t.cnt; i++)
			if (t.regions[i].size)
				out.push_back({t.regions[i].base, t.regions[i].base + t.regions[i].size});
		return out;
	}
};

using R = std::vector<std::pair<u32, u32>>;

TEST_F(memblock_test, adding_merges_overlapping_and_touching_ranges)
{
	EXPECT_EQ(memblock_add(0x1000, 0x2000), 0);
	EXPECT_EQ(memblock_add(0x2000, 0x3000), 0);
	EXPECT_EQ(ranges(memblock.memory), (R{{0x1000, 0x5000}}));
	EXPECT_EQ(memblock_add(0x8000, 0x1000), 0);
	// Starts exactly where the first range ends, so it extends that to 0x6000; the gap up to
	// 0x8000 keeps the other range separate.
	EXPECT_EQ(memblock_add(0x5000, 0x1000), 0);
	EXPECT_EQ(ranges(memblock.memory), (R{{0x1000, 0x6000}, {0x8000, 0x9000}}));
	EXPECT_EQ(memblock_add(0, 0x10000), 0);
	EXPECT_EQ(ranges(memblock.memory), (R{{0, 0x10000}}));
	EXPECT_EQ(memblock_memory_total(), 0x10000u);
	EXPECT_EQ(memblock_add(0x20000, 0), 0) << "size 0 adds nothing";
	EXPECT_EQ(memblock.memory.cnt, 1u);
	// A range that would wrap is capped at the top of the address space.
	EXPECT_EQ(memblock_add(0xfffff000, 0x2000), 0);
	// The end is exclusive and must fit in 32 bits, so the range keeps 0xfff bytes and the very
	// last byte is lost.
	EXPECT_EQ(memblock_memory_end(), 0xffffffffu);
}

TEST_F(memblock_test, reserving_and_freeing_split_only_reserved)
{
	memblock_add(0, 0x100000);
	memblock_reserve(0x10000, 0x4000);
	EXPECT_EQ(ranges(memblock.memory), (R{{0, 0x100000}}));
	// Only 0x13000 to 0x14000 overlaps the reservation: any overlap counts here, whereas
	// memblock_range_is_memory below needs the whole range inside.
	EXPECT_TRUE(memblock_range_is_reserved(0x13000, 0x2000));
	EXPECT_FALSE(memblock_range_is_reserved(0x14000, 0x1000));
	memblock_phys_free(0x10000, 0x2000);
	EXPECT_EQ(ranges(memblock.reserved), (R{{0x12000, 0x14000}}));
	EXPECT_TRUE(memblock_addr_is_memory(0xfffff));
	EXPECT_FALSE(memblock_addr_is_memory(0x100000));
	EXPECT_TRUE(memblock_range_is_memory(0x1000, 0x2000));
	EXPECT_FALSE(memblock_range_is_memory(0xff000, 0x2000));
}

TEST_F(memblock_test, allocations_come_top_down_and_skip_the_first_page)
{
	memblock_add(0, 0x100000);
	memblock_reserve(0xf0000, 0x10000);
	phys_addr_t a = memblock_phys_alloc(4096, 4096);
	phys_addr_t b = memblock_phys_alloc(4096, 4096);
	// The highest free page ends where the reservation at 0xf0000 begins. Each allocation is
	// itself reserved, so the next lands one page lower and all merge into one region.
	EXPECT_EQ(a, 0xef000u);
	EXPECT_EQ(b, 0xee000u);
	EXPECT_TRUE(memblock_range_is_reserved(a, 4096));
	EXPECT_EQ(ranges(memblock.reserved), (R{{0xee000, 0x100000}}));

	// Nothing but the first page left: it is never handed out.
	memblock_reserve(0x1000, 0xed000);
	// 0 is the failure result, so an allocation at address 0 could not be told from a failure.
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 0u);
	EXPECT_EQ(memblock_phys_alloc(16, 16), 0u);

	memblock_phys_free(0x1000, 0xed000);
	memblock_set_bottom_up(true);
	EXPECT_EQ(memblock_phys_alloc(100, 64), 0x1000u);
	// The first 100 bytes end at 0x1064; rounding up to a multiple of 64 gives 0x1080.
	EXPECT_EQ(memblock_phys_alloc(100, 64), 0x1080u);
	// Limits: below an upper bound only.
	memblock_set_bottom_up(false);
	EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, 0x20000), 0x1f000u);
}

TEST_F(memblock_test, virtual_allocations_are_zeroed)
{
	host_ram_setup(64UL << 20);
	memblock_add(0, 0x400000);
	unsigned char *p = (unsigned char *)memblock_alloc(256, 32);
	ASSERT_NE(p, nullptr);
	// The pointer is the physical address plus 0xc0000000, here for the top 256 bytes of the 4 MiB
	// registered.
	EXPECT_EQ((unsigned long)p, 0xc0000000UL + 0x400000 - 256);
	for (int i = 0; i < 256; i++)
		EXPECT_EQ(p[i], 0);
	// The pattern has to survive the free: the top-down search then returns the same block, and
	// finding 0x77 in it shows that nothing cleared it.
	memset(p, 0x77, 256);
	memblock_free(p, 256);
	unsigned char *q = (unsigned char *)memblock_alloc_raw(256, 32);
	EXPECT_EQ(q, p);
	EXPECT_EQ(q[0], 0x77) << "raw allocations are not cleared";
}

TEST_F(memblock_test, arrays_grow_only_once_resizing_is_allowed)
{
	// The 0x1000 gap after each region stops neighbours from merging, so every call uses up one
	// slot.
	for (u32 i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		ASSERT_EQ(memblock_add(0x100000 + i * 0x2000, 0x1000), 0) << i;
	EXPECT_EQ(memblock.memory.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS);
	// Slot 200 touches none of the regions 0 to 127, so it needs a 129th entry; the failed call
	// leaves the table unchanged.
	EXPECT_EQ(memblock_add(0x100000 + 200 * 0x2000, 0x1000), -ENOMEM);
	EXPECT_EQ(memblock.memory.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS);

	// With resizing, the array doubles into memory taken from itself.
	host_ram_setup(64UL << 20);
	memblock_enable_resize();
	EXPECT_EQ(memblock_add(0x100000 + 200 * 0x2000, 0x1000), 0);
	EXPECT_EQ(memblock.memory.max, (unsigned long)INIT_MEMBLOCK_REGIONS * 2);
	EXPECT_EQ(memblock.memory.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS + 1);
	EXPECT_NE(memblock.memory.regions, memory);
	// The new array lies in memory now reserved.
	EXPECT_TRUE(memblock_range_is_reserved(__pa(memblock.memory.regions), 1));
}

TEST_F(memblock_test, capping_memory)
{
	KlogCapture log;
	memblock_cap_memory_range(0, 0x1000);
	EXPECT_TRUE(log.contains("memblock_cap_memory_range: No memory registered yet"));
	memblock_add(0, 0x100000);
	memblock_add(0x200000, 0x100000);
	memblock_reserve(0x250000, 0x100000);
	memblock_cap_memory_range(0x10000, 0);
	EXPECT_EQ(ranges(memblock.memory), (R{{0, 0x100000}, {0x200000, 0x300000}})) << "size 0 does nothing";
	// The second argument is a size, so the window is 0x80000 to 0x280000. Reserved ranges are
	// clipped to it as well.
	memblock_cap_memory_range(0x80000, 0x200000);
	EXPECT_EQ(ranges(memblock.memory), (R{{0x80000, 0x100000}, {0x200000, 0x280000}}));
	EXPECT_EQ(ranges(memblock.reserved), (R{{0x250000, 0x280000}}));
	// The limit is an amount of memory, not an address: 0x40000 bytes counted from the lowest
	// region end at 0xc0000.
	memblock_limit_memory(0x40000);
	EXPECT_EQ(ranges(memblock.memory), (R{{0x80000, 0xc0000}}));
}

TEST_F(memblock_test, no_map_marks_split_and_merge)
{
	memblock_add(0, 0x100000);
	EXPECT_EQ(memblock_mark_no_map(0x40000, 0x10000), 0);
	EXPECT_EQ(memblock.memory.cnt, 3u);
	EXPECT_EQ(memblock.memory.regions[1].flags, MEMBLOCK_NOMAP);
	// No-map memory is never allocated.
	memblock_reserve(0x50000, 0xb0000);
	// Together with the reservation above, this leaves only the first page and the no-map range
	// unreserved, so the allocation must fail until the mark is cleared.
	memblock_reserve(0x1000, 0x3f000);
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 0u);
	EXPECT_EQ(memblock_clear_no_map(0x40000, 0x10000), 0);
	EXPECT_EQ(memblock.memory.cnt, 1u);
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 0x4f000u);
}

TEST_F(memblock_test, frame_ranges_and_walks_in_both_directions)
{
	memblock_add(0x800, 0x3000);   // frames 1 and 2
	memblock_add(0x5000, 0x800);   // less than a page
	memblock_add(0x10000, 0x10000); // frames 16 to 31
	std::vector<std::pair<unsigned long, unsigned long>> pfns;
	unsigned long s, e;
	int i;
	// Starts round up and ends round down to whole frames: 0x800 to 0x3800 gives [1, 3), while
	// 0x5000 to 0x5800 gives nothing.
	for_each_mem_pfn_range(i, 0, &s, &e, nullptr)
		pfns.push_back({s, e});
	EXPECT_EQ(pfns, (std::vector<std::pair<unsigned long, unsigned long>>{{1, 3}, {16, 32}}));

	memblock_reserve(0x12000, 0x1000);
	R forward, backward;
	u64 it;
	phys_addr_t a, b;
	for_each_free_mem_range(it, 0, MEMBLOCK_NONE, &a, &b, nullptr)
		forward.push_back({a, b});
	// Inserting at the front undoes the reverse order, so both walks compare with one list. These
	// walks give byte addresses, so partial pages stay in.
	for_each_free_mem_range_reverse(it, 0, MEMBLOCK_NONE, &a, &b, nullptr)
		backward.insert(backward.begin(), {a, b});
	R want = {{0x800, 0x3800}, {0x5000, 0x5800}, {0x10000, 0x12000}, {0x13000, 0x20000}};
	EXPECT_EQ(forward, want);
	EXPECT_EQ(backward, want);
	EXPECT_EQ(memblock_assign_node(0, 0x1000, &memblock.memory, 0), 0);
}

TEST_F(memblock_test, debugfs_lines_name_the_lowest_flag)
{
	memblock_add_node(0, 0x10000, 0, MEMBLOCK_NONE);
	// The three ranges touch but differ in flags, which keeps them as separate lines.
	memblock_add_node(0x10000, 0x10000, 0, MEMBLOCK_NOMAP | MEMBLOCK_MIRROR);
	memblock_add_node(0x20000, 0x10000, 0, 0x10);
	char buf[512];
	// As single_open calls it: the list as the file's data, the start token as the record.
	struct seq_file m = {.buf = buf, .size = sizeof(buf), .private_ = &memblock.memory};
	memblock_debug_show(&m, SEQ_START_TOKEN);
	EXPECT_EQ(std::string(buf, m.count), "   0: 0x00000000..0x0000ffff    0 NONE\n"
					     "   1: 0x00010000..0x0001ffff    0 MIRROR\n"
					     "   2: 0x00020000..0x0002ffff    0 UNKNOWN\n");
}

TEST_F(memblock_test, debug_switch_prints_registrations_and_the_arrays)
{
	char value[] = "debug";
	EXPECT_EQ(early_memblock(value), 0);
	ASSERT_TRUE(memblock_debug);
	KlogCapture log;
	memblock_add(0, 0x100000);
	memblock_reserve(0x10000, 0x10000);
	memblock_print_arrays();
	// The switch lies outside the saved struct, so TearDown would not reset it.
	memblock_debug = false;
	auto t = log.texts();
	ASSERT_GE(t.size(), 8u);
	// Searching backwards from position 0 can only match at the start, so this checks the prefix
	// and leaves the rest of the line open.
	EXPECT_EQ(t[0].rfind("memblock_add: [0x00000000-0x000fffff] ", 0), 0u) << t[0];
	EXPECT_EQ(t[1].rfind("memblock_reserve: [0x00010000-0x0001ffff] ", 0), 0u) << t[1];
	EXPECT_EQ(t[2], "MEMBLOCK configuration:");
	EXPECT_EQ(t[3], " memory size = 0x00100000 reserved size = 0x00010000");
	EXPECT_EQ(t[4], " memory.cnt  = 0x1");
	EXPECT_EQ(t[5], " memory[0x0]\t[0x00000000-0x000fffff], 0x00100000 bytes flags: 0x0");
	EXPECT_EQ(t[6], " reserved.cnt  = 0x1");
	char other[] = "on";
	early_memblock(other);
	EXPECT_FALSE(memblock_debug);
}

TEST_F(memblock_test, limiting_memory_can_keep_no_map_regions)
{
	memblock_add(0, 0x100000);
	memblock_mark_no_map(0xf0000, 0x8000);
	// The lowest 0x80000 bytes stay; above them the no-map range survives while the ordinary
	// memory on both sides of it goes.
	memblock_limit_memory_keep_nomap(0x80000);
	EXPECT_EQ(ranges(memblock.memory), (R{{0, 0x80000}, {0xf0000, 0xf8000}}));
	memblock_limit_memory_keep_nomap(0);
	EXPECT_EQ(ranges(memblock.memory).size(), 2u) << "0 does nothing";
}
