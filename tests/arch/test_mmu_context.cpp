// Context ids of address spaces: handed out 1..255, stolen round robin with
// a flush once all are taken, released for the search to find again.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/find.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <arch/cputable.h>
#include <arch/mmu.h>
#include <arch/mmu_context.h>
#include <arch/reg.h>
#include <arch/tlb.h>

static std::string alloc_log;

struct mmu_context : testing::Test {
	struct task_struct task = {};

	static void SetUpTestSuite()
	{
		// Boot memory over the host's RAM, as architecture set-up has it.
		memory_pfn_limits_init();
		KlogCapture log;
		mmu_context_alloc_init();
		alloc_log = log.joined();
		host_sprs[SPRN_L1CSR0] = host_sprs[SPRN_L1CSR1] = 1;
		identify_cpu_spec(0, 0x80210022);
	}

	void SetUp() override
	{
		// A fresh allocator: only the kernel's id 0 in use.
		for (unsigned int i = 0; i < NR_CONTEXT_IDS / (8 * sizeof(unsigned long)); i++)
			context_id_map[i] = 0;
		context_id_map[0] = 1;
		for (unsigned int i = 0; i < NR_CONTEXT_IDS; i++)
			context_id_owner[i] = nullptr;
		next_context_id = 1;
		free_context_count = 255;
		cur_cpu_spec->mmu_features |= MMU_FTR_KUAP;
		host_tlb_reset();
	}

	std::vector<struct mm_struct> spaces(unsigned int n)
	{
		std::vector<struct mm_struct> v(n);
		for (auto &mm : v)
			EXPECT_EQ(mm_context_init_new(&task, &mm), 0);
		return v;
	}
};

TEST_F(mmu_context, start_up_allocates_the_maps)
{
	EXPECT_NE(alloc_log.find("MMU: Allocated 1088 bytes of context maps for 255 contexts"), std::string::npos)
		<< alloc_log;
	EXPECT_EQ((unsigned long)context_id_map % 32, 0ul);
	EXPECT_EQ((unsigned long)context_id_owner % 32, 0ul);
	EXPECT_EQ(kernel_mm.context.context_active, 1u);
}

TEST_F(mmu_context, ids_are_handed_out_then_stolen_round_robin)
{
	auto mm = spaces(257);
	struct mm_struct *prev = &kernel_mm;

	for (unsigned int i = 0; i < 255; i++) {
		switch_mmu_context(prev, &mm[i], &task);
		ASSERT_EQ(mm[i].context.context_id, i + 1);
		EXPECT_EQ(task.thread.pid, i + 1);
		EXPECT_EQ(task.thread.pgdir, mm[i].page_dir);
		EXPECT_EQ(mm[i].cpu_mask & 1, 1ul);
		prev = &mm[i];
	}
	EXPECT_EQ(free_context_count, 0u);

	// The 256th space takes id 1 from its owner, whose entries are flushed.
	host_tlb0_insert(0x10000000, 1);
	unsigned int flashes = host_tlb_flash_count;
	switch_mmu_context(prev, &mm[255], &task);
	EXPECT_EQ(mm[255].context.context_id, 1u);
	EXPECT_EQ(mm[0].context.context_id, MMU_NO_CONTEXT);
	EXPECT_EQ(host_tlb_flash_count, flashes + 1);
	EXPECT_EQ(host_tlb0_count(1), 0u);
	EXPECT_EQ(context_id_owner[1], &mm[255]);

	// The victim gets a fresh id at its next switch-in: the next in turn.
	switch_mmu_context(&mm[255], &mm[0], &task);
	EXPECT_EQ(mm[0].context.context_id, 2u);
	EXPECT_EQ(mm[1].context.context_id, MMU_NO_CONTEXT);
	EXPECT_EQ(free_context_count, 0u);
}

TEST_F(mmu_context, a_released_id_is_found_when_the_search_reaches_it)
{
	ktest_expect_warning("arch/powerpc/mm/mmu_context.cpp:");
	auto mm = spaces(4);

	for (unsigned int i = 0; i < 3; i++)
		switch_mmu_context(i ? &mm[i - 1] : &kernel_mm, &mm[i], &task);
	mm_context_release(&mm[1]);
	EXPECT_EQ(mm[1].context.context_id, MMU_NO_CONTEXT);
	EXPECT_EQ(context_id_owner[2], nullptr);
	EXPECT_EQ(free_context_count, 253u);
	switch_mmu_context(&mm[2], &mm[3], &task);
	EXPECT_EQ(mm[3].context.context_id, 4u) << "the search starts after the last id handed out";

	// Wrapping round, the search finds the freed id.
	next_context_id = 256;
	switch_mmu_context(&mm[3], &mm[1], &task);
	EXPECT_EQ(mm[1].context.context_id, 2u);

	// An address space still in use warns but is released.
	unsigned int warnings = ktest_warning_count();
	mm[3].context.context_active = 1;
	mm_context_release(&mm[3]);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(mm[3].context.context_id, MMU_NO_CONTEXT);
	mm_context_release(&mm[3]);
	EXPECT_EQ(free_context_count, 252u) << "a space without id releases nothing";
}

// With user-access protection PID stays 0 until user access is opened.
TEST_F(mmu_context, pid_is_loaded_only_without_user_access_protection)
{
	auto mm = spaces(2);

	host_sprs[SPRN_PID] = 0;
	switch_mmu_context(&kernel_mm, &mm[0], &task);
	EXPECT_EQ(host_sprs[SPRN_PID], 0ul);
	EXPECT_EQ(task.thread.pid, 1ul);

	cur_cpu_spec->mmu_features &= ~MMU_FTR_KUAP;
	switch_mmu_context(&mm[0], &mm[1], &task);
	EXPECT_EQ(host_sprs[SPRN_PID], 2ul);
	switch_mmu_context(&mm[1], &mm[1], &task);
	EXPECT_EQ(task.thread.pid, 2ul) << "the same space again changes nothing";
}
