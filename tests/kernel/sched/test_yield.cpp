/*
 * Tests the ways a task gives up the processor, the count of tasks sleeping for I/O, and the
 * affinity calls. The yielding tests run a body beside a partner task and compare a shared log:
 * whether the partner's line comes before or after the body's own shows if the processor was
 * handed over. The affinity tests call the system call functions directly, with registers filled
 * by hand and masks placed in the host's user memory.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/sched.h>
#include <zelvo/pid.h>
#include <zelvo/preempt.h>
#include <zelvo/spinlock.h>
#include <zelvo/syscalls.h>
#include <zelvo/irqflags.h>
#include <arch/ptrace.h>
#include <arch/uaccess.h>
#include <zelvo/string.h>

class yield_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		local_irq_enable();
		host_user_reset();
	}
};

// Runs body in a task of its own beside a partner that logs when it runs.
static void with_partner(std::vector<std::string> &log, const std::function<void(struct task_struct *)> &body)
{
	// Made inside the main task, so the partner is runnable but has to wait until body gives up
	// the processor. If body never does, "main went on" is logged first and the comparison of the
	// log fails.
	struct task_struct *partner = nullptr;
	struct task_struct *t = ktest_task_create("main", [&] {
		partner = ktest_task_create("partner", [&] { log.push_back("partner ran"); });
		body(partner);
		log.push_back("main went on");
	});
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t) && ktest_task_done(partner));
	ktest_task_put(t);
	ktest_task_put(partner);
}

TEST_F(yield_test, cond_resched_reschedules_only_when_asked_and_allowed)
{
	clear_tsk_need_resched(current);
	u64 switches = sched_nr_switches();
	EXPECT_EQ(__cond_resched(), 0) << "flag clear";
	EXPECT_EQ(sched_nr_switches(), switches);

	set_tsk_need_resched(current);
	// Written straight into the count to imitate softirq context; it must be 0 again before the
	// next check, or that one would pass for the wrong reason.
	current->preempt_count = SOFTIRQ_OFFSET;
	EXPECT_EQ(__cond_resched(), 0) << "softirq context";
	current->preempt_count = 0;
	local_irq_disable();
	EXPECT_EQ(__cond_resched(), 0) << "interrupts disabled";
	local_irq_enable();
	EXPECT_TRUE(need_resched()) << "the flag is left for a later point";
	EXPECT_EQ(sched_nr_switches(), switches);
	clear_tsk_need_resched(current);

	std::vector<std::string> log;
	int r = -1, locked = -1, unasked = -1;
	with_partner(log, [&](struct task_struct *) {
		DEFINE_SPINLOCK(lock);
		// Making the partner may have asked for a reschedule already.
		clear_tsk_need_resched(current);
		spin_lock(&lock);
		unasked = __cond_resched_lock(&lock);
		// Past its slice, so that the pick prefers the partner once asked.
		ktest_busy_ns(1000000);
		set_tsk_need_resched(current);
		// Returns 1 after dropping the lock, rescheduling and taking the lock again, which is why
		// the unlock below is still due.
		locked = __cond_resched_lock(&lock);
		spin_unlock(&lock);
		set_tsk_need_resched(current);
		r = __cond_resched();
		EXPECT_FALSE(need_resched());
	});
	EXPECT_EQ(unasked, 0);
	EXPECT_EQ(locked, 1);
	EXPECT_EQ(r, 1);
	EXPECT_EQ(log, (std::vector<std::string>{"partner ran", "main went on"}));
}

TEST_F(yield_test, yield_lets_the_others_of_the_class_run_first)
{
	std::vector<std::string> log;
	long ret = -1;
	with_partner(log, [&](struct task_struct *) {
		struct pt_regs regs = {};
		ret = sys_sched_yield(&regs);
	});
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(log, (std::vector<std::string>{"partner ran", "main went on"}));

	log.clear();
	with_partner(log, [&](struct task_struct *) {
		// If yield kept this state, the task would go to sleep with nobody to wake it, and
		// with_partner would find it unfinished.
		set_current_state(TASK_INTERRUPTIBLE);
		yield();
		EXPECT_EQ(current->state, (unsigned)TASK_RUNNING) << "yield runs, it does not sleep";
	});
	EXPECT_EQ(log, (std::vector<std::string>{"partner ran", "main went on"}));
}

TEST_F(yield_test, yield_to_hands_over_only_within_the_class)
{
	int lone = 0;
	struct task_struct *sleeper = ktest_sleeping_task("sleeper");
	struct task_struct *t = ktest_task_create("lone", [&] { lone = yield_to(sleeper, true); });
	ktest_run_tasks();
	EXPECT_EQ(lone, -ESRCH) << "nobody else runnable";
	ktest_task_put(t);
	ktest_task_finish(sleeper);

	std::vector<std::string> log;
	int other_class = -1, accepted = -1;
	with_partner(log, [&](struct task_struct *partner) {
		// The idle task belongs to another class, so the answer is 0 and main keeps the processor:
		// its own line is logged before the partner's.
		other_class = yield_to(&init_task, false);
		log.push_back("after the idle task");
		accepted = yield_to(partner, false);
	});
	EXPECT_EQ(other_class, 0);
	EXPECT_EQ(accepted, 1);
	EXPECT_EQ(log, (std::vector<std::string>{"after the idle task", "partner ran", "main went on"}));
}

TEST_F(yield_test, io_waits_are_counted_while_they_sleep)
{
	bool inner_restored = false;
	struct task_struct *t = ktest_task_create("io", [&] {
		// Each prepare returns the mark it found and finish puts that back. Here outer is 0 and
		// inner is 1, so finishing inner leaves the mark at 1 and finishing outer clears it.
		int outer = io_wait_prepare();
		int inner = io_wait_prepare();
		io_wait_finish(inner);
		inner_restored = current->iowait == 1;
		io_wait_finish(outer);
		set_current_state(TASK_UNINTERRUPTIBLE);
		io_schedule();
	});
	ktest_run_tasks();
	EXPECT_TRUE(inner_restored) << "the inner finish keeps the outer mark";
	EXPECT_EQ(sched_nr_iowait(), 1u);
	wake_up_process(t);
	// Checked before the task runs again: the wake-up itself takes it out of the count.
	EXPECT_EQ(sched_nr_iowait(), 0u);
	ktest_run_tasks();
	EXPECT_EQ(t->iowait, 0u);
	ktest_task_put(t);
}

// ---- Affinity system calls ----

static long affinity_call(long (*fn)(struct pt_regs *), long pid, unsigned long len, unsigned long ptr)
{
	struct pt_regs regs = {};
	regs.gpr[3] = (unsigned long)pid;
	regs.gpr[4] = len;
	regs.gpr[5] = ptr;
	return fn(&regs);
}

static u8 *user_bytes() { return (u8 *)HOST_USER_START; }

TEST_F(yield_test, affinity_accepts_only_masks_with_processor_0)
{
	// The mask is a big-endian word, so processor 0 is the low bit of the fourth byte. With a
	// length of 3, the bytes 0, 0, 1 give 0x00000100, which is processor 8 without processor 0,
	// hence -EINVAL.
	struct case_ {
		const char *what;
		int pid;
		unsigned long len;
		u8 bytes[4];
		long result;
	} set_cases[] = {
		{"processor 1 only", 0, 4, {0, 0, 0, 0x2}, -EINVAL},
		{"processors 0 and 1", 0, 4, {0, 0, 0, 0x3}, 0},
		{"longer than a word", 0, 8, {0, 0, 0, 0x1}, 0},
		{"short: the high bytes", 0, 3, {0, 0, 0x1, 0x1}, -EINVAL},
		{"empty", 0, 0, {0, 0, 0, 0x1}, -EINVAL},
		{"unknown pid", 4321, 4, {0, 0, 0, 0x1}, -ESRCH},
	};
	struct get_case {
		const char *what;
		unsigned long len;
		long result;
	} get_cases[] = {
		{"8 bytes", 8, 4},
		{"4 bytes", 4, 4},
		{"not a multiple of 4", 6, -EINVAL},
		{"0", 0, -EINVAL},
		{"times 8 wraps to 0", 0x20000000, -EINVAL},
	};
	struct task_struct *t = ktest_task_create("affine", [&] {
		for (auto &c : set_cases) {
			SCOPED_TRACE(c.what);
			memcpy(user_bytes(), c.bytes, 4);
			EXPECT_EQ(affinity_call(sys_sched_setaffinity, c.pid, c.len, HOST_USER_START), c.result);
		}
		EXPECT_EQ(affinity_call(sys_sched_setaffinity, current->pid, 4, HOST_USER_START + 8192 - 2), -EFAULT);
		for (auto &c : get_cases) {
			SCOPED_TRACE(c.what);
			// The fill shows how much is written: with a length of 8 the call still returns 4, and
			// the last four bytes must stay 0xee.
			memset(user_bytes(), 0xee, 8);
			EXPECT_EQ(affinity_call(sys_sched_getaffinity, 0, c.len, HOST_USER_START), c.result);
			const u8 want[8] = {0, 0, 0, 1, 0xee, 0xee, 0xee, 0xee};
			if (c.result > 0)
				EXPECT_EQ(memcmp(user_bytes(), want, 8), 0) << "one big-endian word written";
		}
		EXPECT_EQ(affinity_call(sys_sched_getaffinity, 4321, 4, HOST_USER_START), -ESRCH);
	});
	// Set before the task first runs, so the mask address 2 bytes below the end of this page
	// cannot be read and gives -EFAULT.
	host_user_set_pages(HOST_USER_START + 4096, 4096, HOST_USER_ABSENT);
	ktest_run_tasks();
	ktest_task_put(t);
	host_user_set_pages(HOST_USER_START + 4096, 4096, HOST_USER_RW);

	// Another live task is found by its pid, and a gone one is not.
	u32 mask;
	struct task_struct *other = ktest_sleeping_task("other");
	// Kept from while the task is alive, since the lookup after its end needs the number.
	pid_t other_pid = task_pid_vnr(other);
	long got = 0, set = 1;
	t = ktest_task_create("asker", [&] {
		memset(user_bytes(), 0, 4);
		got = affinity_call(sys_sched_getaffinity, other_pid, 4, HOST_USER_START);
		user_bytes()[3] = 1;
		set = affinity_call(sys_sched_setaffinity, other_pid, 4, HOST_USER_START);
	});
	ktest_run_tasks();
	ktest_task_put(t);
	EXPECT_EQ(got, 4);
	EXPECT_EQ(user_bytes()[3], 1) << "processor 0";
	EXPECT_EQ(set, 0);
	ktest_task_finish(other);
	EXPECT_EQ(task_get_affinity(other_pid, &mask), -ESRCH) << "ended";

	// The idle task may not have its affinity changed.
	EXPECT_EQ(task_set_affinity(0, 1), -EINVAL);
	mask = 0;
	EXPECT_EQ(task_get_affinity(0, &mask), 0);
	EXPECT_EQ(mask, 1u);
}
