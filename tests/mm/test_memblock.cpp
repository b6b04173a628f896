#include <utility>

#include "ktest.h"
#include "support/klog.h"
#include <zelvo/memblock.h>
#include <zelvo/string.h>
#include <zelvo/pfn.h>

unsigned long host_ram_setup(unsigned long bytes);

// Each test starts from empty arrays of the boot size (128 regions).
class memblock_test : public testing::Test {
protected:
	struct memblock saved;
	struct memblock_range memory[INIT_MEMBLOCK_REGIONS * 4] = {};
	struct memblock_range reserved[INIT_MEMBLOCK_REGIONS * 4] = {};

	void SetUp() override
	{
		saved = memblock;
		memblock.bottom_up = false;
		memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
		memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory, "memory"};
		memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, reserved, "reserved"};
	}
	void TearDown() override { memblock = saved; }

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
	EXPECT_EQ(memblock_add(0x5000, 0x1000), 0);
	EXPECT_EQ(ranges(memblock.memory), (R{{0x1000, 0x6000}, {0x8000, 0x9000}}));
	EXPECT_EQ(memblock_add(0, 0x10000), 0);
	EXPECT_EQ(ranges(memblock.memory), (R{{0, 0x10000}}));
	EXPECT_EQ(memblock_memory_total(), 0x10000u);
	EXPECT_EQ(memblock_add(0x20000, 0), 0) << "size 0 adds nothing";
	EXPECT_EQ(memblock.memory.cnt, 1u);
	// A range that would wrap is capped at the top of the address space.
	EXPECT_EQ(memblock_add(0xfffff000, 0x2000), 0);
	EXPECT_EQ(memblock_memory_end(), 0xffffffffu);
}

TEST_F(memblock_test, reserving_and_freeing_split_only_reserved)
{
	memblock_add(0, 0x100000);
	memblock_reserve(0x10000, 0x4000);
	EXPECT_EQ(ranges(memblock.memory), (R{{0, 0x100000}}));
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
	EXPECT_EQ(a, 0xef000u);
	EXPECT_EQ(b, 0xee000u);
	EXPECT_TRUE(memblock_range_is_reserved(a, 4096));
	EXPECT_EQ(ranges(memblock.reserved), (R{{0xee000, 0x100000}}));

	// Nothing but the first page left: it is never handed out.
	memblock_reserve(0x1000, 0xed000);
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 0u);
	EXPECT_EQ(memblock_phys_alloc(16, 16), 0u);

	memblock_phys_free(0x1000, 0xed000);
	memblock_set_bottom_up(true);
	EXPECT_EQ(memblock_phys_alloc(100, 64), 0x1000u);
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
	EXPECT_EQ((unsigned long)p, 0xc0000000UL + 0x400000 - 256);
	for (int i = 0; i < 256; i++)
		EXPECT_EQ(p[i], 0);
	memset(p, 0x77, 256);
	memblock_free(p, 256);
	unsigned char *q = (unsigned char *)memblock_alloc_raw(256, 32);
	EXPECT_EQ(q, p);
	EXPECT_EQ(q[0], 0x77) << "raw allocations are not cleared";
}

TEST_F(memblock_test, arrays_grow_only_once_resizing_is_allowed)
{
	for (u32 i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		ASSERT_EQ(memblock_add(0x100000 + i * 0x2000, 0x1000), 0) << i;
	EXPECT_EQ(memblock.memory.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS);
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
	memblock_cap_memory_range(0x80000, 0x200000);
	EXPECT_EQ(ranges(memblock.memory), (R{{0x80000, 0x100000}, {0x200000, 0x280000}}));
	EXPECT_EQ(ranges(memblock.reserved), (R{{0x250000, 0x280000}}));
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
	memblock_reserve(0x1000, 0x3f000);
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 0u);
	EXPECT_EQ(memblock_clear_no_map(0x40000, 0x10000), 0);
	EXPECT_EQ(memblock.memory.cnt, 1u);
	EXPECT_EQ(memblock_phys_alloc(4096, 4096), 0x4f000u);
}
