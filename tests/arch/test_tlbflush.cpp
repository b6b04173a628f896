// TLB and cache maintenance over the host's models: which translations a
// flush removes, and which cache blocks an instruction-cache flush touches.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kwarn.h"
#include <zelvo/gfp.h>
#include <zelvo/string.h>
#include <zelvo/mm.h>
#include <arch/cache.h>
#include <arch/cacheflush.h>
#include <arch/cputable.h>
#include <arch/mmu.h>
#include <arch/reg.h>
#include <arch/tlb.h>
#include <arch/tlbflush.h>

struct tlbflush : testing::Test {
	struct mm_struct mm = {};
	struct vm_area_struct vma = {};

	static void SetUpTestSuite()
	{
		ktest_boot();
		host_sprs[SPRN_L1CSR0] = host_sprs[SPRN_L1CSR1] = 1;
		identify_cpu_spec(0, 0x80210022);
	}

	// Runs before each test and is called again inside some, since a flush removes what the next
	// case needs. It leaves two translations for context 5, one for context 6 at the same address
	// as one of them, and one for the kernel. It also turns the TLBILX feature off, so a test that
	// wants it must set it after this call.
	void SetUp() override
	{
		host_tlb_reset();
		cur_cpu_spec->mmu_features &= ~MMU_FTR_USE_TLBILX;
		mm.context.context_id = 5;
		vma.mm = &mm;
		// A low-memory CAM entry, and translations of two spaces and the kernel.
		host_tlb1[0] = { MAS1_VALID | MAS1_IPROT | 0x800, 0xc0000000, 0x15, 0, 0 };
		host_tlb0_insert(0x10000000, 5);
		host_tlb0_insert(0x10001000, 5);
		host_tlb0_insert(0x10000000, 6);
		host_tlb0_insert(0xd1000000, 0);
	}
};

TEST_F(tlbflush, one_aligned_page_drops_only_that_page)
{
	unsigned int flashes = host_tlb_flash_count;

	// Exactly one aligned page can be invalidated by address, so the flash count must not move and
	// the other page of context 5 stays.
	flush_tlb_range(&vma, 0x10000000, 0x10001000);
	EXPECT_EQ(host_tlb0_count(5), 1u);
	EXPECT_EQ(host_tlb0_count(6), 1u);
	EXPECT_EQ(host_tlb0_count(0), 1u);
	EXPECT_EQ(host_tlb_flash_count, flashes);
}

// The e500v2 cannot invalidate one context: a larger range flashes every
// unprotected entry.
TEST_F(tlbflush, larger_or_unaligned_ranges_flush_the_space)
{
	// The second range is also 0x1000 bytes long but starts in mid-page, so it touches two pages
	// and cannot take the single-page path.
	struct {
		unsigned long start, end;
	} cases[] = { { 0x10000000, 0x10002000 }, { 0x10000800, 0x10001800 } };
	for (auto &c : cases) {
		SetUp();
		flush_tlb_range(&vma, c.start, c.end);
		EXPECT_EQ(host_tlb0_count(5) + host_tlb0_count(6) + host_tlb0_count(0), 0u) << std::hex << c.start;
		EXPECT_TRUE(host_tlb1[0].mas1 & MAS1_VALID) << "CAM entries survive";
	}
}

TEST_F(tlbflush, with_tlbilx_only_the_context_goes)
{
	cur_cpu_spec->mmu_features |= MMU_FTR_USE_TLBILX;
	flush_tlb_range(&vma, 0x10000000, 0x10002000);
	EXPECT_EQ(host_tlb0_count(5), 0u);
	EXPECT_EQ(host_tlb0_count(6), 1u);
	EXPECT_EQ(host_tlb0_count(0), 1u);

	SetUp();
	cur_cpu_spec->mmu_features |= MMU_FTR_USE_TLBILX;
	// One aligned page still goes alone with the feature on: the entry of context 5 at 0x10000000
	// remains.
	flush_tlb_range(&vma, 0x10001000, 0x10002000);
	EXPECT_EQ(host_tlb0_count(5), 1u);
	EXPECT_EQ(host_tlbilx_count, 1u);
}

TEST_F(tlbflush, page_flushes_by_context)
{
	// No area: the kernel's translations (context 0).
	local_flush_tlb_page(nullptr, 0xd1000000);
	EXPECT_EQ(host_tlb0_count(0), 0u);
	EXPECT_EQ(host_tlb0_count(5), 2u);
	// A low-memory address is in a protected CAM entry, which stays.
	local_flush_tlb_page(nullptr, 0xc0001000);
	EXPECT_TRUE(host_tlb1[0].mas1 & MAS1_VALID);

	// A space that has no id has no translations to flush.
	mm.context.context_id = MMU_NO_CONTEXT;
	unsigned int flashes = host_tlb_flash_count;
	local_flush_tlb_page(&vma, 0x10000000);
	local_flush_tlb_mm(&mm);
	EXPECT_EQ(host_tlb0_count(5), 2u);
	EXPECT_EQ(host_tlb_flash_count, flashes);

	mm.context.context_id = 6;
	// Contexts 5 and 6 both map this address; only the entry whose id matches may go.
	local_flush_tlb_page_psize(&mm, 0x10000000, PAGE_SHIFT);
	EXPECT_EQ(host_tlb0_count(6), 0u);
	EXPECT_EQ(host_tlb0_count(5), 2u);

	struct mmu_gather gather = { &mm };
	tlb_flush(&gather);
	EXPECT_EQ(host_tlb_flash_count, flashes + 1);
	// Even a one-page kernel range raises the flash count, unlike a one-page user range given to
	// flush_tlb_range.
	flush_tlb_kernel_range(0xd1000000, 0xd1001000);
	EXPECT_EQ(host_tlb_flash_count, flashes + 2);
}

TEST_F(tlbflush, icache_range_lines)
{
	// Blocks are 32 bytes and the stop address is exclusive: 0x101f to 0x1021 holds two bytes but
	// touches the blocks at 0x1000 and 0x1020. An empty range counts none, even from an unaligned
	// address.
	struct {
		unsigned long start, stop, lines;
	} cases[] = {
		{ 0x1000, 0x1000, 0 }, { 0x1001, 0x1001, 0 }, { 0x1000, 0x1001, 1 },
		{ 0x101f, 0x1021, 2 }, { 0x1000, 0x1040, 2 }, { 0x1004, 0x1040, 2 },
	};
	for (auto &c : cases) {
		unsigned long dcbst = host_dcbst_count, icbi = host_icbi_count;
		flush_icache_range(c.start, c.stop);
		EXPECT_EQ(host_dcbst_count - dcbst, c.lines) << std::hex << c.start << ".." << c.stop;
		EXPECT_EQ(host_icbi_count - icbi, c.lines);
	}
}

TEST_F(tlbflush, user_pages_lose_their_clean_mark)
{
	ktest_expect_warning("arch/powerpc/mm/cacheflush.cpp:");
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	ASSERT_NE(head, nullptr);
	unsigned long dcbst = host_dcbst_count;
	flush_dcache_icache_folio(page_folio(head));
	// Four pages of 4096 bytes in 32-byte blocks give 128 blocks each, 512 in all.
	EXPECT_EQ(host_dcbst_count - dcbst, 4 * 128ul) << "every page of the folio";

	char *to = (char *)page_address(head), *from = (char *)page_address(head + 1);
	memset(to, 0x5a, PAGE_SIZE);
	page_flag_set(head, PG_arch_1);
	// A tail page is passed on purpose: the mark sits on the folio's head, so clearing through
	// head + 2 must drop it there.
	clear_user_page(to, 0x10000000, head + 2);
	EXPECT_FALSE(page_flag_test(head, PG_arch_1)) << "the folio's flag";
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		ASSERT_EQ(to[i], 0) << i;

	memset(from, 0x33, PAGE_SIZE);
	page_flag_set(head, PG_arch_1);
	copy_user_page(to, from, 0x10000000, head);
	EXPECT_FALSE(page_flag_test(head, PG_arch_1));
	EXPECT_EQ(memcmp(to, from, PAGE_SIZE), 0);

	unsigned int warnings = ktest_warning_count();
	clear_user_page(to + 4, 0x10000000, head);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "a misaligned page address warns and goes on";
	__free_pages(head, 2);
}
