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

void mmput(struct mm_struct *mm);
struct mm_struct *mm_struct_alloc(void);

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
