/*
 * A fresh address space for the current task, as fork would make one;
 * the teardown runs the last user's put (the exit unmap) and ends the
 * grace period its freed tables wait for.
 */
#pragma once

#include "ktest.h"
#include "support/ktask.h"
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/maple_tree.h>
#include <zelvo/pgtable.h>
#include <zelvo/gfp.h>

void mmput(struct mm_struct *mm);
struct mm_struct *mm_struct_alloc(void);

/*
 * A hand-made address space without the process records (no owner, no
 * accounting): areas are linked by the test itself. The delete unmaps
 * what is left and frees its tables; the caller ends the grace period.
 */
inline struct mm_struct *ktest_bare_mm_new(void)
{
	auto *mm = new mm_struct();
	mt_init_flags(&mm->area_tree, MM_AREA_TREE_FLAGS);
	INIT_LIST_HEAD(&mm->mm_list);
	init_rwsem(&mm->mmap_lock);
	mm->page_dir = (pgd_t *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
	return mm;
}

inline void ktest_bare_mm_delete(struct mm_struct *mm)
{
	mapping_unmap(mm, 0, TASK_SIZE);
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
		if (mm->page_dir[i])
			pte_fragment_free(pgd_page_table(mm->page_dir[i]), 0);
	free_page((unsigned long)mm->page_dir);
	delete mm;
}

struct ktest_mm : ::testing::Test {
	struct mm_struct *mm = nullptr;
	struct mm_struct *saved = nullptr;
	static void SetUpTestSuite() { ktest_process_boot(); }
	void SetUp() override
	{
		saved = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		mm->map_base = 0x40000000;
		current->mm = mm;
	}
	void TearDown() override
	{
		current->mm = saved;
		mmput(mm);
		rcu_test_end_grace_period();
	}
};

/*
 * The same with the host's soft MMU following its page tables: user copies
 * and user-page lookups go through the space's areas and faults, as on the
 * target. Areas are mapped at fixed places of the simulated user range.
 */
#include <zelvo/mman.h>
#include <arch/uaccess.h>

// Maps [addr, addr + len) of mm as mmap with MAP_FIXED would; the new area.
inline struct vm_area_struct *ktest_map_fixed(struct mm_struct *mm, unsigned long addr, unsigned long len,
					      unsigned long prot, unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS)
{
	unsigned long populate;
	struct mm_struct *was = current->mm;
	current->mm = mm;
	down_write(&mm->mmap_lock);
	EXPECT_EQ(mm_do_mmap(nullptr, addr, len, prot, flags | MAP_FIXED, 0, 0, &populate), addr);
	struct vm_area_struct *area = vma_lookup(mm, addr);
	up_write(&mm->mmap_lock);
	current->mm = was;
	return area;
}

struct ktest_user_mm : ktest_mm {
	void SetUp() override
	{
		ktest_mm::SetUp();
		host_user_soft_mmu(true);
	}
	void TearDown() override
	{
		host_user_reset();
		ktest_mm::TearDown();
	}
	// An area at HOST_USER_START + off; prot and flags as for mmap.
	struct vm_area_struct *map(unsigned long off, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
				   unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS)
	{
		return ktest_map_fixed(mm, HOST_USER_START + off, len, prot, flags);
	}
	static unsigned long uaddr(unsigned long off) { return HOST_USER_START + off; }
};
