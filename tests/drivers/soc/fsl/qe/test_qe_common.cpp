// The multi-user RAM allocator on the model's MURAM block: set-up from the
// tree, aligned and fixed allocations, frees by offset, address
// conversions. MURAM is set up once per program, so the cases run in order
// in one test.
#include "qe_test.h"

using namespace qetest;

namespace {

struct QeMuram : QeTest {};

bool all_zero(s32 off, size_t n)
{
	const u8 *p = (const u8 *)cpm_muram_addr(off);
	return std::all_of(p, p + n, [](u8 b) { return b == 0; });
}

TEST_F(QeMuram, setup_allocation_and_free)
{
	// Failed set-ups leave MURAM unusable and are retried.
	tree([](void *fdt) {
		fdt_del_node(fdt, fdt_path_offset(fdt, "/qe@e0100000/muram@10000/data-only@0"));
	});
	EXPECT_EQ(cpm_muram_init(), -ENODEV);
	EXPECT_TRUE(log_has("Cannot find CPM muram data node"));
	EXPECT_EQ(cpm_muram_alloc(64, 8), -ENOMEM);
	tree([](void *fdt) { fdt_delprop(fdt, fdt_path_offset(fdt, "/qe@e0100000/muram@10000"), "ranges"); });
	EXPECT_EQ(cpm_muram_init(), -ENODEV);
	EXPECT_TRUE(log_has("Cannot translate zero through CPM muram node"));
	EXPECT_EQ(cpm_muram_alloc(64, 8), -ENOMEM);
	cpm_muram_free(0);

	// MURAM holds what it held before: allocations must clear it.
	memset(qe_model::muram(), 0xa5, qe_model::MURAM_SIZE);
	tree();
	ASSERT_EQ(cpm_muram_init(), 0);
	EXPECT_EQ(cpm_muram_init(), 0) << "set up once";

	// Fixed places, first in the second "reg" range (the pool's newest
	// chunk, which it searches first): the hole before it, a used range.
	EXPECT_EQ(cpm_muram_alloc_fixed(0x6000, 16), -ENOMEM);
	EXPECT_EQ(cpm_muram_alloc_fixed(0x6800, 0x100), 0x6800);
	EXPECT_TRUE(all_zero(0x6800, 0x100));
	EXPECT_EQ(cpm_muram_alloc_fixed(0x6880, 8), -ENOMEM);
	EXPECT_EQ(cpm_muram_alloc_fixed(0x6900, 0x1700), 0x6900);

	s32 a = cpm_muram_alloc(64, 8);
	EXPECT_EQ(a, 0) << "offset 0 is allocatable";
	EXPECT_TRUE(all_zero(a, 64));
	s32 b = cpm_muram_alloc(8, 256);
	EXPECT_EQ(b, 256) << "aligned in MURAM offsets";
	EXPECT_TRUE(all_zero(b, 8));
	EXPECT_EQ(qe_model::muram()[b + 8], 0xa5) << "only the block is cleared";
	EXPECT_EQ(cpm_muram_alloc_fixed(32, 64), -ENOMEM);
	EXPECT_EQ(cpm_muram_alloc(0x6000, 8), -ENOMEM) << "larger than any free run";

	// Conversions.
	u8 *p = (u8 *)cpm_muram_addr(0x40);
	EXPECT_EQ(p, qe_model::muram() + 0x40);
	EXPECT_EQ(cpm_muram_offset(p), 0x40u);
	EXPECT_EQ(cpm_muram_dma(p), (dma_addr_t)(uintptr_t)qe_model::muram() + 0x40);

	// Frees by offset; a second free of the same offset finds no record.
	cpm_muram_free(a);
	cpm_muram_free(a);
	cpm_muram_free(-ENOMEM);
	cpm_muram_free_addr(nullptr);
	EXPECT_EQ(cpm_muram_alloc(64, 8), 0);
	EXPECT_EQ(cpm_muram_alloc(64, 8), 64) << "the double free gave back nothing";
	cpm_muram_free_addr(cpm_muram_addr(0x6800));
	EXPECT_EQ(cpm_muram_alloc_fixed(0x6880, 8), 0x6880);
	EXPECT_FALSE(log_has("WARNING"));
}

} // namespace
