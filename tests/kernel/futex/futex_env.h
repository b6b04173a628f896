/*
 * Shared set-up of the futex tests: real tasks over the host's simulated
 * user range, words at fixed offsets in it, and the waits run in tasks.
 */
#pragma once

#include <functional>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include "../../../kernel/sched/sched.h"
#include "../../../kernel/futex/futex.h"
#include <zelvo/futex.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/pid.h>
#include <zelvo/timekeeping.h>
#include <arch/uaccess.h>
#include <arch/mmu_context.h>
#include <zelvo/mman.h>
#include <zelvo/gup.h>
#include <vector>

/*
 * Shared futexes find their pages through the page tables: the simulated
 * range is one populated read-write area of an address space of the
 * test's own, which the test's tasks share, and its frames are mapped at
 * the user pages so that tests may touch words directly.
 */
class futex_test : public testing::Test {
protected:
	struct mm_struct *mm = nullptr, *saved = nullptr;
	void SetUp() override
	{
		// Tasks switching into the space take a hardware context id: the maps come from boot memory.
		if (!ktest_booted())
			ktest_set_boot_hooks(mmu_context_alloc_init, nullptr);
		ktest_sched_boot();
		ktest_process_boot();
		saved = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		current->mm = mm;
		host_user_soft_mmu(true);
		set_pages(0, HOST_USER_SIZE, PROT_READ | PROT_WRITE);
	}
	void TearDown() override
	{
		host_user_reset();
		current->mm = saved;
		mmput(mm);
		rcu_test_end_grace_period();
	}
	// The pages of [off, off + len) of the range anew with prot, zeroed and present; PROT_NONE leaves a hole.
	static void set_pages(unsigned long off, unsigned long len, unsigned long prot)
	{
		unsigned long addr = HOST_USER_START + off;
		if (prot == PROT_NONE) {
			EXPECT_EQ(vm_munmap(addr, len), 0);
		} else {
			ktest_map_fixed(current->mm, addr, len, prot);
			// Written as a debugger would, so that read-only pages get pages of their own too.
			std::vector<u8> zeros(len);
			EXPECT_EQ(mm_access_remote(current->mm, addr, zeros.data(), (int)len, GUP_WRITE | GUP_FORCE), (int)len);
		}
		host_user_soft_mmu_sync();
	}
};

// A user word at an offset into the simulated range.
static inline u32 *uword(unsigned long off) { return (u32 *)(HOST_USER_START + off); }

// Lets the other tasks run until none is runnable.
static inline void let_others_run()
{
	while (runqueue.runnable_count > 1)
		yield();
}

static inline struct task_struct *futex_task(const char *name, std::function<void()> body)
{
	return ktest_task_create(name, std::move(body));
}

static inline struct task_struct *futex_rt_task(const char *name, int prio, std::function<void()> body)
{
	struct task_struct *t = ktest_task_create(name, std::move(body));
	struct sched_param_word sp = {prio};
	EXPECT_EQ(sched_setscheduler_kernel(t, SCHED_FIFO, &sp), 0);
	return t;
}

// Runs the tasks to the end and drops them.
static inline void finish_all(std::initializer_list<struct task_struct *> tasks)
{
	ktest_run_tasks();
	for (auto *t : tasks) {
		EXPECT_TRUE(ktest_task_done(t)) << t->command_name;
		ktest_task_put(t);
	}
}

// The thread id a futex word names for the current task.
static inline u32 my_tid() { return (u32)task_pid_vnr(current); }

/*
 * Test tasks are kernel threads, which cannot own priority-inheritance
 * words; inside scope the current one counts as a user thread.
 */
struct as_user_thread {
	as_user_thread() { current->flags &= ~TASKF_KTHREAD; }
	~as_user_thread() { current->flags |= TASKF_KTHREAD; }
};
