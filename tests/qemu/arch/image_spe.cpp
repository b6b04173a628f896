// Test image: SPE registers survive task switches. A FIFO kernel thread
// starts two user-mode children at its own priority, each running the same
// small program in a fresh address space with its own seed: it fills the
// upper register halves and the accumulator, then yields to the other
// child round after round and checks that its values came back. The
// switch must save the outgoing child's live unit state and the SPE
// unavailable trap must load the incoming one's, or the children see each
// other's values and exit with 1, not 5.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched/policy.h>
#include <zelvo/signal.h>
#include <arch/setup.h>
#include "image_thread.h"
#include "image_user.h"

extern "C" const u32 spe_keeper_prog[], spe_keeper_prog_end[];

#define ROUNDS 50

struct spe_child {
	const char *name;
	unsigned long seed;
};

static int spe_child_start(void *arg)
{
	const struct spe_child *child = (const struct spe_child *)arg;

	if (image_user_load(child->name, spe_keeper_prog, spe_keeper_prog_end, 0x10020000, PAGE_SIZE)) {
		pr_info("test spe: %s: no program page\n", child->name);
		return -ENOMEM;
	}
	// The function's result becomes r3 on the way out: the program's
	// arguments go in registers it keeps.
	current->thread.regs->gpr[31] = child->seed;
	current->thread.regs->gpr[30] = ROUNDS;
	return 0;
}

static int spe_run(void)
{
	static const struct spe_child children[2] = {{"spe-a", 0xa5a50000}, {"spe-b", 0x5a5a0000}};
	pid_t pids[2];
	bool ok = true;

	pr_info("test spe: facilities a task may own %#lx\n", msr_available_mask);
	// The children inherit the policy: each yield hands the processor to
	// the other, and this thread waits behind them.
	sched_set_fifo(current);
	u64 switches = sched_nr_switches();
	for (int i = 0; i < 2; i++)
		pids[i] = user_mode_thread_fork(spe_child_start, (void *)&children[i], SIGCHLD);
	for (int i = 0; i < 2; i++) {
		int status = -1;
		long reaped = pids[i] > 0 ? task_wait_pid(pids[i], &status) : pids[i];
		pr_info("test spe: %s %s, status %#06x\n", children[i].name, reaped == pids[i] ? "reaped" : "not reaped",
			status);
		ok = ok && reaped == pids[i] && status == 0x500;
	}
	switches = sched_nr_switches() - switches;
	// Each round of each child ends in a switch to the other.
	pr_info("test spe: %d rounds each, %s\n", ROUNDS,
		switches >= 2 * ROUNDS ? "switching at every yield" : "too few switches");
	ok = ok && switches >= 2 * ROUNDS;
	pr_info("test spe: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int spe_tests(void)
{
	image_run_in_thread("spe-test", spe_run);
	return 0;
}
late_initcall(spe_tests);
