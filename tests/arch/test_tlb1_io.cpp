// I/O mappings made of TLB1 blocks: block sizes, sharing, reuse of freed
// entries, and the limits, seen through the entries the processor would hold.
#include <string>
#include <vector>

#include "ktest.h"
#include <arch/tlb.h>
#include <arch/tlb1_io.h>

extern unsigned long ioremap_bot;

namespace {

struct Tlb1Io : ::testing::Test {
	unsigned long saved_bot = ioremap_bot;
	void SetUp() override
	{
		for (auto &b : tlb1_io_blocks)
			b = {};
		for (auto &e : host_tlb1)
			e = {};
		ioremap_bot = 0xffbdf000;
		// The platform's SoC block: 1 MiB at 0xe0000000 in entry 1.
		tlb1_io_register(1, 0xe0000000, 0xffa00000, 5);
	}
	void TearDown() override
	{
		for (auto &b : tlb1_io_blocks)
			b = {};
		ioremap_bot = saved_bot;
	}
};

TEST_F(Tlb1Io, blocks_cover_ranges_and_are_shared)
{
	// Inside the platform's block: no entry is loaded.
	EXPECT_EQ(ioremap_bot, 0xffa00000ul);
	EXPECT_EQ(tlb1_io_map(0xe0004500, 0x100), (void *)0xffa04500);
	for (const auto &e : host_tlb1)
		EXPECT_EQ(e.writes, 0u);

	// 64 KiB at 0xe1000000: one 64 KiB block below the SoC's, protected,
	// cache-inhibited and guarded, supervisor read/write.
	void *io = tlb1_io_map(0xe1000000, 0x10000);
	EXPECT_EQ(io, (void *)0xff9f0000);
	EXPECT_EQ(host_tlb1[15].mas1, 0xc0000300ul);
	EXPECT_EQ(host_tlb1[15].mas2, 0xff9f000aul);
	EXPECT_EQ(host_tlb1[15].mas3, 0xe1000005ul);

	// A second mapping inside a loaded block shares it; the entry goes when
	// the last mapping does.
	EXPECT_EQ(tlb1_io_map(0xe1000100, 4), (void *)0xff9f0100);
	EXPECT_TRUE(tlb1_io_unmap(io));
	EXPECT_NE(host_tlb1[15].mas1, 0ul);
	EXPECT_TRUE(tlb1_io_unmap((void *)0xff9f0100));
	EXPECT_EQ(host_tlb1[15].mas1, 0ul);

	// A range across a 64 KiB boundary needs the 256 KiB block holding both halves.
	void *cross = tlb1_io_map(0xe100f000, 0x2000);
	EXPECT_EQ(cross, (void *)0xff98f000);
	EXPECT_EQ(host_tlb1[14].mas1, 0xc0000400ul);
	EXPECT_EQ(host_tlb1[14].mas3, 0xe1000005ul);

	// A freed entry keeps its virtual block for the next block of its size.
	unsigned long bot = ioremap_bot;
	EXPECT_EQ(tlb1_io_map(0xe2000000, 0x8000), (void *)0xff9f0000);
	EXPECT_EQ(host_tlb1[15].mas3, 0xe2000005ul);
	EXPECT_EQ(ioremap_bot, bot);

	// The platform's block stays.
	EXPECT_TRUE(tlb1_io_unmap((void *)0xffa04500));
	EXPECT_TRUE(tlb1_io_unmap((void *)0xffa04500));
	EXPECT_TRUE(tlb1_io_blocks[1].in_use);
	EXPECT_FALSE(tlb1_io_unmap((void *)0xc0001000));
}

TEST_F(Tlb1Io, limits)
{
	EXPECT_EQ(tlb1_io_map(0xe1000000, 0), nullptr);
	EXPECT_EQ(tlb1_io_map(0xfffff000, 0x2000), nullptr);
	// More than 1 GiB cannot be one block.
	EXPECT_EQ(tlb1_io_map(0x80000000, 0x40000001), nullptr);

	// Eight entries serve I/O; a ninth block finds none.
	for (unsigned int i = 0; i < 8; i++)
		EXPECT_NE(tlb1_io_map(0xc0000000 + i * 0x1000000, 0x1000), nullptr) << i;
	EXPECT_EQ(tlb1_io_map(0xd0000000, 0x1000), nullptr);
	for (unsigned int i = 0; i < TLB1_IO_FIRST_INDEX; i++)
		EXPECT_EQ(host_tlb1[i].writes, 0u) << i;
}

} // namespace
