// Task diagnostics: the one-line summary of a task with its stack trace,
// and the report of a task that tried to sleep in atomic context.
#include "sched.h"

#include <zelvo/bitops.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/module.h>
#include <zelvo/dump_stack.h>
#include <zelvo/workqueue.h>
#include <zelvo/refcount.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/rcupdate.h>

// The letter of a task's state: an idle sleep reads I, a sleep in a
// real-time lock wait or a frozen one reads D.
static unsigned int task_state_index(const struct task_struct *p)
{
	unsigned int state = READ_ONCE(p->state);
	unsigned int reported = (state | p->exit_state) & 0x7F;
	if ((state & TASK_IDLE) == TASK_IDLE)
		reported = 0x80;
	if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		reported = TASK_UNINTERRUPTIBLE;
	return (unsigned int)fls(reported);
}

char task_state_letter(const struct task_struct *p) { return "RSDTtXZPI"[task_state_index(p)]; }

void sched_show_task(struct task_struct *p)
{
	// A task whose stack is already released has nothing to show.
	if (!p->stack || !refcount_inc_not_zero(&p->stack_refs))
		return;

	printk(KERN_INFO "task:%-15.15s state:%c", p->command_name, task_state_letter(p));
	if (READ_ONCE(p->state) == TASK_RUNNING)
		pr_cont("  running task    ");
	int ppid = 0;
	if (p->own_pid && p->origin_parent)
		ppid = p->origin_parent->pid;
	// No stack-usage measurement is kept: the free stack reads 0.
	pr_cont(" stack:%-5lu pid:%-5d ppid:%-6d flags:0x%08lx\n", 0UL, p->pid, ppid, p->thread_flags);
	workqueue_print_worker_info(KERN_INFO, p);
	show_stack(p, nullptr, KERN_INFO);
	task_stack_put(p);
}

// With the filter TASK_UNINTERRUPTIBLE an idle sleeper (no-load) is left
// out: it sleeps uninterruptibly only so that no signal ends its wait.
static bool state_matches(const struct task_struct *p, unsigned int filter)
{
	unsigned int state = READ_ONCE(p->state);
	if (!filter)
		return true;
	if (!(state & filter))
		return false;
	return !(filter == TASK_UNINTERRUPTIBLE && (state & TASK_NOLOAD));
}

void sched_show_state_filtered(unsigned int filter)
{
	struct task_struct *g, *p;

	rcu_read_lock();
	for_each_process(g)
		for_each_thread(g, p)
			if (state_matches(p, filter))
				sched_show_task(p);
	rcu_read_unlock();
}

void schedule_atomic_bug_report(struct task_struct *prev)
{
	// An oops being reported: its own report says enough.
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->command_name, prev->pid, prev->preempt_count);
	module_print_loaded_list();
	warn_limit_check("scheduling while atomic");
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}
