// The idle class and the idle loop. The idle class's one task is the boot
// task, which after start-up stays in the idle loop: it waits in the
// architecture's power-saving wait (or spins while polling is forced) until
// a task needs the processor, then schedules.
#include "sched.h"

#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/irqflags.h>
#include <zelvo/dump_stack.h>
#include <arch/switch_to.h>
#include <arch/barrier.h>
#include <zelvo/init.h>
#include <zelvo/hrtimer.h>
#include <zelvo/cpumask.h>
#include <zelvo/module.h>
#include <zelvo/time.h>

int cpu_idle_force_poll;

// ---- The class ----

// The idle task is never queued: dequeueing it is a bug, reported and survived.
void idle_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags)
{
	(void)rq;
	(void)p;
	(void)flags;
	local_irq_enable();
	pr_err("bad: scheduling from the idle thread!\n");
	dump_stack();
	local_irq_disable();
}

// Any woken task preempts the idle task.
void idle_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags)
{
	(void)p;
	(void)wake_flags;
	resched_current(rq);
}

struct task_struct *idle_pick_next_task(struct run_queue *rq) { return rq->idle_task; }

void idle_put_prev_task(struct run_queue *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void idle_set_next_task(struct run_queue *rq, struct task_struct *p, bool first)
{
	(void)rq;
	(void)p;
	(void)first;
}

void idle_task_tick(struct run_queue *rq, struct task_struct *p, int queued)
{
	(void)rq;
	(void)p;
	(void)queued;
}

// The idle task's class and priority never change.
void idle_switched_to(struct run_queue *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
	BUG();
}

void idle_prio_changed(struct run_queue *rq, struct task_struct *p, int oldprio)
{
	(void)rq;
	(void)p;
	(void)oldprio;
	BUG();
}

void idle_update_curr(struct run_queue *rq) { (void)rq; }

// ---- The loop ----

static inline void polling_set(struct task_struct *idle)
{
	__atomic_fetch_or(&idle->thread_flags, (unsigned long)_TIF_POLLING_NRFLAG, __ATOMIC_RELAXED);
}

static inline void polling_clear(struct task_struct *idle)
{
	__atomic_fetch_and(&idle->thread_flags, ~(unsigned long)_TIF_POLLING_NRFLAG, __ATOMIC_RELAXED);
}

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

static void cpu_idle_poll(void)
{
	local_irq_enable();
	while (!need_resched() && READ_ONCE(cpu_idle_force_poll))
		barrier();
	local_irq_disable();
	local_irq_enable();
}

static void default_idle_call(void)
{
	polling_clear(current);
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	// Waits for an interrupt; returns with interrupts disabled.
	arch_cpu_idle();
	local_irq_enable();
}

void idle_loop_once(void)
{
	struct task_struct *idle = current;

	polling_set(idle);
	if (need_resched()) {
		polling_clear(idle);
		schedule_from_idle();
		return;
	}
	do {
		// need-reschedule is tested with interrupts off: a wake-up between the
		// test and the wait is not lost, the wait returns on its interrupt.
		smp_mb();
		local_irq_disable();
		if (READ_ONCE(cpu_idle_force_poll)) {
			cpu_idle_poll();
		} else if (need_resched()) {
			local_irq_enable();
		} else {
			default_idle_call();
			polling_set(idle);
			if (WARN_ON_ONCE(irqs_disabled()))
				local_irq_enable();
		}
	} while (!need_resched());
	polling_clear(idle);
	schedule_from_idle();
}

void cpu_startup_entry(int state)
{
	(void)state;
	current->flags |= TASKF_IDLE;
	for (;;)
		idle_loop_once();
}

// ---- Idle injection ----

struct play_idle_timer {
	struct hrtimer timer;
	int done;
};

static enum hrtimer_restart idle_inject_timer_fn(struct hrtimer *timer)
{
	auto *it = container_of(timer, struct play_idle_timer, timer);

	WRITE_ONCE(it->done, 1);
	set_tsk_need_resched(current);
	return HRTIMER_NORESTART;
}

// Runs the idle loop in the calling thread for duration ns, so that a
// FIFO kernel thread can hold the processor idle for a set time. The
// latency is accepted for callers' sake: there is no deeper idle state
// here to choose by it.
void play_idle_precise(u64 duration_ns, u64 latency_ns)
{
	(void)latency_ns;
	struct play_idle_timer it;

	// Each misuse is reported once; none of them stops the call.
	WARN_ON_ONCE(current->policy != SCHED_FIFO);
	WARN_ON_ONCE(cpumask_weight(current->cpu_mask_ptr) > 1);
	WARN_ON_ONCE(!(current->flags & TASKF_KTHREAD));
	WARN_ON_ONCE(!(current->flags & TASKF_NO_SETAFFINITY));
	WARN_ON_ONCE(!duration_ns);
	WARN_ON_ONCE(current->mm);

	current->flags |= TASKF_IDLE;
	it.done = 0;
	hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	it.timer.function = idle_inject_timer_fn;
	hrtimer_start(&it.timer, ns_to_ktime(duration_ns), HRTIMER_MODE_REL_PINNED_HARD);
	while (!READ_ONCE(it.done))
		idle_loop_once();
	current->flags &= ~TASKF_IDLE;
}
EXPORT_SYMBOL(play_idle_precise);

// ---- Boot switches ----

int cpu_idle_nohlt_setup(const char *str)
{
	(void)str;
	cpu_idle_force_poll = 1;
	return 1;
}

int cpu_idle_hlt_setup(const char *str)
{
	(void)str;
	cpu_idle_force_poll = 0;
	return 1;
}

// Start-up switches.
boot_switch(hlt, cpu_idle_hlt_setup);
boot_switch(nohlt, cpu_idle_nohlt_setup);
