// The scheduler core: the run queue, the core schedule routine and its
// callers, the second half of a task switch, the preemption test between
// classes, the wake-up path and the hooks of task creation, the tick and the
// run-queue clock, and start-up.
//
// One processor and no forced preemption: a task leaves the processor only
// inside schedule_core. Disabling external interrupts is the run-queue lock.
#include "sched.h"

#include <zelvo/timekeeping.h>

#include <zelvo/blkdev.h>
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/interrupt.h>
#include <zelvo/workqueue.h>
#include <zelvo/slab.h>
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>
#include <zelvo/uaccess.h>
#include <zelvo/kstrtox.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/mm_types.h>
#include <zelvo/sysctl.h>
#include <zelvo/init.h>
#include <zelvo/spinlock.h>
#include <zelvo/cpumask.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/security.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>
#include <arch/mmu_context.h>
#include <arch/layout.h>

struct run_queue runqueue;
struct task_group root_task_group;
LIST_HEAD(task_groups);
extern struct kmem_cache *task_group_cache;

const struct sched_class sched_classes[SCHED_CLASS_COUNT] = {
	{
		.enqueue_task = deadline_enqueue_task,
		.dequeue_task = deadline_dequeue_task,
		.yield_task = deadline_yield_task,
		.yield_to_task = nullptr,
		.check_preempt = deadline_check_preempt,
		.pick_next_task = deadline_pick_next_task,
		.put_prev_task = deadline_put_prev_task,
		.set_next_task = deadline_set_next_task,
		.task_tick = deadline_task_tick,
		.task_fork = deadline_task_fork,
		.task_dead = nullptr,
		.switched_from = deadline_switched_from,
		.switched_to = deadline_switched_to,
		.prio_changed = deadline_prio_changed,
		.get_rr_interval = nullptr,
		.update_curr = deadline_update_curr,
		.task_change_group = nullptr,
	},
	{
		.enqueue_task = rt_enqueue_task,
		.dequeue_task = rt_dequeue_task,
		.yield_task = rt_yield_task,
		.yield_to_task = nullptr,
		.check_preempt = rt_check_preempt,
		.pick_next_task = rt_pick_next_task,
		.put_prev_task = rt_put_prev_task,
		.set_next_task = rt_set_next_task,
		.task_tick = rt_task_tick,
		.task_fork = nullptr,
		.task_dead = nullptr,
		.switched_from = nullptr,
		.switched_to = rt_switched_to,
		.prio_changed = rt_prio_changed,
		.get_rr_interval = rt_get_rr_interval,
		.update_curr = rt_update_curr,
		.task_change_group = nullptr,
	},
	{
		.enqueue_task = fair_enqueue_task,
		.dequeue_task = fair_dequeue_task,
		.yield_task = fair_yield_task,
		.yield_to_task = fair_yield_to_task,
		.check_preempt = fair_check_preempt,
		.pick_next_task = fair_pick_next_task,
		.put_prev_task = fair_put_prev_task,
		.set_next_task = fair_set_next_task,
		.task_tick = fair_task_tick,
		.task_fork = fair_task_fork,
		.task_dead = nullptr,
		.switched_from = fair_switched_from,
		.switched_to = fair_switched_to,
		.prio_changed = fair_prio_changed,
		.get_rr_interval = fair_get_rr_interval,
		.update_curr = fair_update_curr_slot,
		.task_change_group = fair_task_change_group,
	},
	{
		.enqueue_task = nullptr,
		.dequeue_task = idle_dequeue_task,
		.yield_task = nullptr,
		.yield_to_task = nullptr,
		.check_preempt = idle_check_preempt,
		.pick_next_task = idle_pick_next_task,
		.put_prev_task = idle_put_prev_task,
		.set_next_task = idle_set_next_task,
		.task_tick = idle_task_tick,
		.task_fork = nullptr,
		.task_dead = nullptr,
		.switched_from = nullptr,
		.switched_to = idle_switched_to,
		.prio_changed = idle_prio_changed,
		.get_rr_interval = nullptr,
		.update_curr = idle_update_curr,
		.task_change_group = nullptr,
	},
};

// Load weights by nice value (index nice + 20) and 2^32 / weight, rounded.
const u32 sched_prio_to_weight[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
	9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
	1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
	110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
const u32 sched_prio_to_wmult[40] = {
	48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
	287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
	1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
	10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
	61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

// ---- Need-reschedule flag, the preemption test and the clock ----

void resched_current(struct run_queue *rq)
{
	struct task_struct *curr = rq->current_task;
	if (!test_tsk_need_resched(curr))
		set_tsk_need_resched(curr);
}

void resched_processor(int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	if (cpu == 0)
		resched_current(&runqueue);
	local_irq_restore(flags);
}

bool task_is_current(const struct task_struct *p) { return runqueue.current_task == p; }

void check_preempt_current(struct run_queue *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *curr = rq->current_task;
	if (p->sched_class == curr->sched_class)
		p->sched_class->check_preempt(rq, p, wake_flags);
	else if (sched_class_above(p->sched_class, curr->sched_class))
		resched_current(rq);
	// The coming schedule_core need not read the clock again.
	if (curr->queued_state == QUEUED_STATE_QUEUED && test_tsk_need_resched(curr))
		rq->clock_flags |= RQCF_REQ_SKIP;
}

void run_queue_clock_update(struct run_queue *rq)
{
	if (rq->clock_flags & RQCF_ACT_SKIP)
		return;
	u64 now = sched_clock_gated();
	s64 delta = (s64)(now - rq->clock_ns);
	// A clock that reads smaller than the stored value never moves the clocks back.
	if (delta < 0)
		return;
	rq->clock_ns = now;
	rq->task_clock_ns += (u64)delta;
}

struct run_queue *task_run_queue_lock(struct task_struct *p, unsigned long *flags)
{
	local_irq_save(*flags);
	while (READ_ONCE(p->queued_state) == QUEUED_STATE_MIGRATING) {
		local_irq_restore(*flags);
		while (READ_ONCE(p->queued_state) == QUEUED_STATE_MIGRATING)
			barrier();
		local_irq_save(*flags);
	}
	return &runqueue;
}

static void wait_while_migrating(struct task_struct *p)
{
	while (READ_ONCE(p->queued_state) == QUEUED_STATE_MIGRATING)
		barrier();
}

// ---- The core schedule routine ----

static struct task_struct *pick_next(struct run_queue *rq, struct task_struct *prev)
{
	struct task_struct *next;

	// Only fair tasks runnable: no class walk.
	if (!sched_class_above(prev->sched_class, fair_sched_class) &&
	    rq->runnable_count == rq->fair_queue.nr_tasks) {
		next = fair_pick_next(rq, prev, 0);
		if (next)
			return next;
		WARN_ON_ONCE(prev != rq->current_task);
		prev->sched_class->put_prev_task(rq, prev);
		return idle_sched_class->pick_next_task(rq);
	}

	WARN_ON_ONCE(prev != rq->current_task);
	prev->sched_class->put_prev_task(rq, prev);
	for (const struct sched_class *class_ = &sched_classes[0]; class_ != &sched_classes[SCHED_CLASS_COUNT];
	     class_++) {
		next = class_->pick_next_task(rq);
		if (next)
			return next;
	}
	BUG();
}

// Kernel threads run on the address space of the task before them: the
// loaded space moves along with each switch to one, with a reference taken
// when it comes from a task that owns it. A switch to a task with its own
// space loads that one and drops the reference a kernel thread held.
static void switch_address_space(struct run_queue *rq, struct task_struct *prev, struct task_struct *next)
{
	if (!next->mm) {
		next->loaded_mm = prev->loaded_mm;
		if (prev->mm)
			mmgrab(prev->loaded_mm);
		else
			prev->loaded_mm = nullptr;
		return;
	}
	if (next->mm != prev->loaded_mm && (u32)atomic_read(&next->mm->membarrier_state) != rq->membarrier_copy)
		rq->membarrier_copy = (u32)atomic_read(&next->mm->membarrier_state);
	switch_mmu_context(prev->loaded_mm, next->mm, next);
	if (!prev->mm) {
		rq->mm_to_drop = prev->loaded_mm;
		prev->loaded_mm = nullptr;
	}
}

void schedule_core(unsigned int mode)
{
	struct run_queue *rq = &runqueue;
	struct task_struct *prev = rq->current_task;

	if (*(unsigned long *)prev->stack != STACK_END_MAGIC)
		panic("corrupted stack end detected inside scheduler\n");
	if (prev->preempt_count) {
		schedule_atomic_bug_report(prev);
		prev->preempt_count = 0;
	}

	local_irq_disable();
	rcu_quiescent_state();
	trace_task_switch_hook(prev);

	// A skip requested by a wake-up becomes active: the clock is read once.
	rq->clock_flags <<= 1;
	run_queue_clock_update(rq);
	rq->clock_flags = RQCF_UPDATED;

	u32 *switch_counter = &prev->involuntary_switches;
	unsigned int prev_state = READ_ONCE(prev->state);
	if (mode == SCHED_MODE_PLAIN && prev_state != TASK_RUNNING) {
		if (signal_ends_sleep(prev_state, prev)) {
			WRITE_ONCE(prev->state, TASK_RUNNING);
		} else {
			prev->load_contrib = (prev_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) ==
					     TASK_UNINTERRUPTIBLE;
			if (prev->load_contrib)
				rq->uninterruptible_count++;
			WRITE_ONCE(prev->queued_state, 0);
			prev->sched_class->dequeue_task(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
			if (prev->iowait)
				atomic_inc(&rq->iowait_count);
		}
		switch_counter = &prev->voluntary_switches;
	}

	struct task_struct *next = pick_next(rq, prev);
	clear_tsk_need_resched(prev);

	if (next == prev) {
		local_irq_enable();
		return;
	}

	rq->switch_count++;
	rq->current_task = next;
	++*switch_counter;
	switch_address_space(rq, prev, next);
	prev = task_switch(prev, next);
	task_switch_finish(prev);
}

void task_switch_finish(struct task_struct *prev)
{
	struct run_queue *rq = &runqueue;
	struct task_struct *curr = current;

	if (curr->preempt_count) {
		WARN_ONCE(1, "corrupted preempt_count: %s/%d/0x%x\n", curr->command_name, curr->pid, curr->preempt_count);
		curr->preempt_count = 0;
	}
	struct mm_struct *mm = rq->mm_to_drop;
	rq->mm_to_drop = nullptr;
	unsigned int prev_state = READ_ONCE(prev->state);
	local_irq_enable();

	if (mm)
		mmdrop(mm);

	if (prev_state == TASK_DEAD) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		task_stack_put(prev);
		task_put_rcu_user(prev);
	}
}

void sched_fork_tail(struct task_struct *prev)
{
	task_switch_finish(prev);

	struct task_struct *p = current;
	if (p->tid_set_address && (unsigned long)p->tid_set_address <= TASK_SIZE - 4) {
		int pid = task_pid_vnr(p);
		(void)!copy_to_user(p->tid_set_address, &pid, sizeof(pid));
	}

	unsigned long flags;
	local_irq_save(flags);
	__atomic_fetch_or(&p->thread_flags, (unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
	signal_pending_recalc(p);
	local_irq_restore(flags);
}

// The boot task never leaves the run queue: until it becomes the idle loop,
// a sleep on it lets the other runnable tasks run, passes a quiescent state
// and runs what the idle loop would (softirqs, queued work); its wait loop
// then tests its condition again.
static void boot_task_wait(void)
{
	bool others = sched_ready() && runqueue.runnable_count;

	if (others) {
		set_tsk_need_resched(current);
		while (need_resched())
			schedule_core(SCHED_MODE_PREEMPT);
	}
	clear_tsk_need_resched(current);
	rcu_quiescent_state();
	softirq_run_now();
	workqueue_run_pending();
	arch_boot_task_waits(others || READ_ONCE(current->state) == TASK_RUNNING);
}

static bool is_boot_task_sleep(struct task_struct *tsk)
{
	return (!sched_ready() || tsk == runqueue.idle_task) && READ_ONCE(tsk->state) != TASK_RUNNING;
}

void schedule(void)
{
	struct task_struct *tsk = current;

	if (READ_ONCE(tsk->state) != TASK_RUNNING && (tsk->flags & TASKF_WQ_WORKER))
		wq_sched_worker_sleeping(tsk);
	// What a sleeping task gathered in its plug must not wait for it.
	if (READ_ONCE(tsk->state) != TASK_RUNNING && tsk->block_plug)
		blk_plug_flush(tsk->block_plug, true);

	if (is_boot_task_sleep(tsk)) {
		boot_task_wait();
		return;
	}
	if (!sched_ready()) {
		clear_tsk_need_resched(tsk);
		rcu_quiescent_state();
		return;
	}
	do
		schedule_core(SCHED_MODE_PLAIN);
	while (need_resched());

	if (tsk->flags & TASKF_WQ_WORKER)
		wq_sched_worker_running(tsk);
}

void schedule_from_idle(void)
{
	WARN_ON_ONCE(READ_ONCE(current->state) != TASK_RUNNING);
	do
		schedule_core(SCHED_MODE_PLAIN);
	while (need_resched());
}

void schedule_preempt_disabled_call(void) { schedule(); }

void task_dead_schedule(void)
{
	local_irq_disable();
	WRITE_ONCE(current->state, TASK_DEAD);
	current->flags |= TASKF_NOFREEZE;
	schedule_core(SCHED_MODE_PLAIN);
	BUG();
}

unsigned int sched_nr_running(void) { return runqueue.runnable_count; }
u64 sched_nr_switches(void) { return runqueue.switch_count; }
unsigned int sched_nr_iowait(void) { return (unsigned int)atomic_read(&runqueue.iowait_count); }
bool single_task_running(void) { return runqueue.runnable_count == 1; }

// ---- Wake-ups ----

int task_try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	struct run_queue *rq = &runqueue;

	// Still on the processor (it set its state but has not scheduled away).
	if (p == current) {
		if (READ_ONCE(p->state) & state) {
			WRITE_ONCE(p->state, TASK_RUNNING);
			return 1;
		}
		if (p->held_state & state) {
			p->held_state = TASK_RUNNING;
			return 1;
		}
		return 0;
	}

	unsigned long flags;
	int ret = 0;
	local_irq_save(flags);
	if (!(READ_ONCE(p->state) & state)) {
		// A state parked by others: the task runs on when it is restored.
		if (p->held_state & state) {
			p->held_state = TASK_RUNNING;
			ret = 1;
		}
		goto out;
	}

	if (READ_ONCE(p->queued_state)) {
		wait_while_migrating(p);
		if (p->queued_state == QUEUED_STATE_QUEUED) {
			if (p != rq->current_task) {
				run_queue_clock_update(rq);
				check_preempt_current(rq, p, wake_flags);
			}
			WRITE_ONCE(p->state, TASK_RUNNING);
			ret = 1;
			goto out;
		}
	}

	run_queue_clock_update(rq);
	if (p->load_contrib)
		rq->uninterruptible_count--;
	if (p->iowait)
		atomic_dec(&rq->iowait_count);
	if (p->sched_class->enqueue_task)
		p->sched_class->enqueue_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
	WRITE_ONCE(p->queued_state, QUEUED_STATE_QUEUED);
	check_preempt_current(rq, p, wake_flags);
	// Running last: after the task is queued and the preemption test is done.
	WRITE_ONCE(p->state, TASK_RUNNING);
	ret = 1;
out:
	local_irq_restore(flags);
	return ret;
}

int wake_up_process(struct task_struct *p) { return task_try_to_wake_up(p, TASK_NORMAL, 0); }

int wake_up_state(struct task_struct *p, unsigned int state) { return task_try_to_wake_up(p, state, 0); }

// Claims the task's node; false when it is on some list already.
static bool wake_node_claim(struct task_struct *p)
{
	struct deferred_wake_node *expected = nullptr;
	return __atomic_compare_exchange_n(&p->wake_node.next, &expected, DEFERRED_WAKE_END, false,
					   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

static void wake_list_link(struct deferred_wake_list *list, struct task_struct *p)
{
	*list->last = &p->wake_node;
	list->last = &p->wake_node.next;
}

void deferred_wake_list_add(struct deferred_wake_list *list, struct task_struct *p)
{
	if (!wake_node_claim(p))
		return;
	wake_list_link(list, p);
	get_task_struct(p);
}

void deferred_wake_list_add_ref(struct deferred_wake_list *list, struct task_struct *p)
{
	// Already queued elsewhere: that list wakes it; the handed-over reference goes.
	if (!wake_node_claim(p)) {
		put_task_struct(p);
		return;
	}
	wake_list_link(list, p);
}

void deferred_wake_list_run(struct deferred_wake_list *list)
{
	struct deferred_wake_node *node = list->first;
	while (node != DEFERRED_WAKE_END) {
		struct task_struct *p = container_of(node, struct task_struct, wake_node);
		struct deferred_wake_node *next = node->next;
		// From here on the task may be queued again.
		WRITE_ONCE(node->next, nullptr);
		task_try_to_wake_up(p, TASK_NORMAL, 0);
		put_task_struct(p);
		node = next;
	}
}

// A 10 ms uninterruptible sleep of the caller.
static void sched_sleep_10ms(void)
{
	ktime_t timeout = 10 * NSEC_PER_MSEC;

	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout(&timeout, HRTIMER_MODE_REL_HARD);
}

u32 task_wait_inactive(struct task_struct *p, unsigned int match_state)
{
	for (;;) {
		while (task_is_current(p)) {
			unsigned long flags;
			local_irq_save(flags);
			bool matches = (READ_ONCE(p->state) & match_state) || (p->held_state & match_state);
			local_irq_restore(flags);
			if (!matches)
				return 0;
			barrier();
		}

		unsigned long flags;
		local_irq_save(flags);
		wait_while_migrating(p);
		bool running = task_is_current(p);
		bool queued = p->queued_state == QUEUED_STATE_QUEUED;
		u32 ret = 0;
		if (READ_ONCE(p->state) & match_state) {
			ret = p->voluntary_switches | 0x80000000u;
		} else if (p->held_state & match_state) {
			ret = p->voluntary_switches | 0x80000000u;
			queued = true;
		}
		local_irq_restore(flags);

		if (!ret)
			return 0;
		if (running)
			continue;
		if (queued) {
			sched_sleep_10ms();
			continue;
		}
		return ret;
	}
}

int task_call_pinned(struct task_struct *p, int (*func)(struct task_struct *p, void *arg), void *arg)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned int state = READ_ONCE(p->state);
	if ((state == TASK_RUNNING || state == TASK_WAKING) || READ_ONCE(p->queued_state))
		wait_while_migrating(p);
	int ret = func(p, arg);
	local_irq_restore(flags);
	return ret;
}

struct task_struct *current_task_snapshot(int cpu)
{
	(void)cpu;
	unsigned long flags;
	local_irq_save(flags);
	struct task_struct *p = runqueue.current_task;
	local_irq_restore(flags);
	return p;
}

// ---- Task creation ----

void task_entities_attach(struct task_struct *p, struct task_group *tg)
{
	struct fair_entity *se = &p->fair_entity;
	se->queue = tg->queues[0];
	se->parent = tg->entities[0];
	se->depth = se->parent ? se->parent->depth + 1 : 0;
	p->rt_entity.queue = tg->rt_queues[0];
	p->rt_entity.parent = tg->rt_entities[0];
}

// The scheduling state of a task that has never run.
static void sched_entities_clear(struct task_struct *p)
{
	p->queued_state = 0;

	struct fair_entity *se = &p->fair_entity;
	se->on_queue = 0;
	se->exec_start_ns = 0;
	se->total_runtime_ns = 0;
	se->virtual_runtime = 0;
	se->virtual_deadline = 0;
	se->min_virtual_deadline = 0;
	se->lag = 0;
	se->slice_ns = base_slice_ns;
	RB_CLEAR_NODE(&se->tree_node);
	se->queue = nullptr;

	deadline_entity_init(&p->deadline_entity);

	struct rt_entity *rt = &p->rt_entity;
	INIT_LIST_HEAD(&rt->run_list);
	rt->timeout = 0;
	rt->time_slice = sched_rr_timeslice;
	rt->on_queue = 0;
	rt->on_list = 0;
}

int sched_fork_init(u64 clone_flags, struct task_struct *p)
{
	(void)clone_flags;
	sched_entities_clear(p);
	p->gtime = 0;
	p->cputime_reported = {};
	p->state = TASK_NEW;
	// Priority boosting is not inherited.
	p->effective_prio = current->policy_prio;

	if (p->reset_on_fork) {
		if (p->policy == SCHED_DEADLINE || p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
			p->policy = SCHED_NORMAL;
			p->rt_prio_level = 0;
			p->nice_prio = p->effective_prio = p->policy_prio = DEFAULT_PRIO;
			p->fair_entity.weight = NICE_0_WEIGHT;
			p->fair_entity.inverse_weight = sched_prio_to_wmult[20];
		} else {
			if (p->nice_prio < DEFAULT_PRIO)
				p->nice_prio = DEFAULT_PRIO;
			p->effective_prio = p->policy_prio = p->nice_prio;
			task_set_load_weight(p, false);
		}
		p->reset_on_fork = 0;
	}

	p->boost_task = nullptr;
	p->boost_waiters = RB_ROOT_CACHED;
	p->blocked_lock = nullptr;
	if (p->effective_prio < 0)
		return -EAGAIN;
	p->sched_class = p->effective_prio < MAX_RT_PRIO ? rt_sched_class : fair_sched_class;
	p->preempt_count = 0;
	// Not inherited: the child starts outside any tasks-trace read section.
	rcu_tasks_trace_task_init(p);
	return 0;
}

void sched_fork_group(struct task_struct *p, struct clone_request *args)
{
	unsigned long flags;
	local_irq_save(flags);
	// The cpu controller's state in the set the child joins.
	struct css_set *cset = args && args->target_css_set ? args->target_css_set : p->cgroups;
	struct cgroup_subsys_state *css = cset ? cset->subsys[cpu_cgrp_id] : nullptr;
	p->group = css ? css_tg(css) : &root_task_group;
	task_entities_attach(p, p->group);
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	local_irq_restore(flags);
}

void sched_fork_post(struct task_struct *p, struct clone_request *args)
{
	(void)p;
	(void)args;
}

void sched_wake_up_new_task(struct task_struct *p)
{
	struct run_queue *rq = &runqueue;
	unsigned long flags;
	local_irq_save(flags);
	WRITE_ONCE(p->state, TASK_RUNNING);
	wait_while_migrating(p);
	run_queue_clock_update(rq);
	if (p->sched_class->enqueue_task)
		p->sched_class->enqueue_task(rq, p, ENQUEUE_NOCLOCK);
	WRITE_ONCE(p->queued_state, QUEUED_STATE_QUEUED);
	check_preempt_current(rq, p, WF_FORK);
	local_irq_restore(flags);
}

void task_set_load_weight(struct task_struct *p, bool update)
{
	u32 weight, wmult;
	if (p->policy == SCHED_IDLE) {
		weight = WEIGHT_IDLEPRIO;
		wmult = WMULT_IDLEPRIO;
	} else {
		unsigned int idx = (unsigned int)(p->nice_prio - MAX_RT_PRIO);
		weight = sched_prio_to_weight[idx];
		wmult = sched_prio_to_wmult[idx];
	}
	if (update && p->sched_class == fair_sched_class)
		fair_reweight_entity(p->fair_entity.queue, &p->fair_entity, weight);
	else
		p->fair_entity.weight = weight;
	p->fair_entity.inverse_weight = wmult;
}

// ---- The tick ----

void sched_tick(void)
{
	struct run_queue *rq = &runqueue;
	struct task_struct *curr = rq->current_task;

	// A tick before the run queue is set up (a test that brings up time
	// alone) has nothing to do here.
	if (!sched_ready())
		return;
	run_queue_clock_update(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	load_average_fold(rq);
	if (curr->flags & TASKF_WQ_WORKER)
		workqueue_worker_tick(curr);
}

enum hrtimer_restart precise_tick_expire(struct hrtimer *timer)
{
	struct run_queue *rq = container_of(timer, struct run_queue, precise_tick_timer);
	struct task_struct *curr = rq->current_task;

	run_queue_clock_update(rq);
	curr->sched_class->task_tick(rq, curr, 1);
	return HRTIMER_NORESTART;
}

u64 task_sched_runtime_get(struct task_struct *p)
{
	unsigned long flags;
	struct run_queue *rq = task_run_queue_lock(p, &flags);
	// The running task's time since its last charge counts too.
	if (p == rq->current_task && p->queued_state == QUEUED_STATE_QUEUED) {
		run_queue_clock_update(rq);
		p->sched_class->update_curr(rq);
	}
	u64 ns = p->fair_entity.total_runtime_ns;
	task_run_queue_unlock(flags);
	return ns;
}

// ---- Start-up ----

// The class records must lie one after another in priority order: the
// priority test and the class walk depend on it.
static void sched_class_layout_check(void)
{
	const struct sched_class *c = sched_classes;
	BUG_ON(deadline_sched_class != c || rt_sched_class != c + 1 || fair_sched_class != c + 2 ||
	       idle_sched_class != c + 3);
}

void sched_init_boot(void)
{
	struct run_queue *rq = &runqueue;

	sched_class_layout_check();
	bit_wait_table_init();

	// The root group's processor-0 pointers: fair entity, fair queue, rt entity, rt queue.
	void **ptrs = (void **)kzalloc(4 * sizeof(void *), GFP_NOWAIT);
	if (!ptrs)
		panic("%s: Failed to allocate %zu bytes\n", __func__, 4 * sizeof(void *));
	root_task_group.entities = (struct fair_entity **)&ptrs[0];
	root_task_group.queues = (struct fair_queue **)&ptrs[1];
	root_task_group.rt_entities = (struct rt_entity **)&ptrs[2];
	root_task_group.rt_queues = (struct rt_queue **)&ptrs[3];
	root_task_group.shares = NICE_0_WEIGHT;
	cfs_bandwidth_pool_init(&root_task_group.cfs_bandwidth, nullptr);

	u64 period = (u64)sysctl_sched_rt_period * NSEC_PER_USEC;
	u64 runtime = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
	rt_budget_init(&rt_default_budget, period, runtime);
	rt_budget_init(&root_task_group.rt_bandwidth, period, runtime);

	task_group_cache = kmem_cache_create("task_group", 440, 8, 0, nullptr);

	list_add(&root_task_group.list, &task_groups);
	INIT_LIST_HEAD(&root_task_group.children);
	INIT_LIST_HEAD(&root_task_group.siblings);

	rq->runnable_count = 0;
	rq->load_active = 0;
	rq->load_update_time = jiffies + 501;
	fair_queue_init(&rq->fair_queue);
	rt_queue_init(&rq->rt_queue);
	deadline_queue_init(&rq->deadline_queue);
	fair_group_link(&root_task_group, &rq->fair_queue, nullptr, nullptr);
	rq->rt_queue.runtime = rt_default_budget.runtime;
	rt_group_link(&root_task_group, &rq->rt_queue, nullptr, nullptr);
	hrtimer_init(&rq->precise_tick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD_SCHED);
	rq->precise_tick_timer.function = precise_tick_expire;
	atomic_set(&rq->iowait_count, 0);

	// The boot task becomes the idle task, running on the kernel's address
	// space with a reference of its own like any kernel thread.
	struct task_struct *boot = &init_task;
	mmgrab(&kernel_mm);
	boot->loaded_mm = &kernel_mm;
	task_set_load_weight(boot, false);
	sched_entities_clear(boot);
	boot->group = &root_task_group;
	sched_init_idle(boot, 0);

	load_next_sample = jiffies + 501;
}

void sched_init_idle(struct task_struct *idle, int cpu)
{
	struct run_queue *rq = &runqueue;
	unsigned long flags;
	(void)cpu;

	local_irq_save(flags);
	WRITE_ONCE(idle->state, TASK_RUNNING);
	idle->fair_entity.exec_start_ns = sched_clock();
	idle->flags |= TASKF_KTHREAD | TASKF_NO_SETAFFINITY;
	if (!idle->group)
		idle->group = &root_task_group;
	task_entities_attach(idle, idle->group);
	rq->current_task = rq->idle_task = idle;
	WRITE_ONCE(idle->queued_state, QUEUED_STATE_QUEUED);
	local_irq_restore(flags);
	idle->preempt_count = 0;
	idle->sched_class = idle_sched_class;
}

void sched_slice_setup(void)
{
	// 0.7 ms times a scaling factor of 1 on one processor.
	base_slice_ns = 700000ULL;
}

// ---- Boot switches ----

int sched_thermal_decay_shift;

int sched_thermal_decay_shift_setup(const char *str)
{
	int shift = 0;
	if (kstrtoint(str, 0, &shift)) {
		pr_warn("Unable to set scheduler thermal pressure decay shift parameter\n");
		shift = 0;
	}
	sched_thermal_decay_shift = clamp(shift, 0, 10);
	return 1;
}

// ---- Settings under /proc/sys/kernel ----

int sysctl_sched_child_runs_first;
// The slice a group queue draws from its quota pool, in microseconds.
unsigned int sysctl_sched_cfs_bandwidth_slice = 5000;

static struct ctl_table sched_core_sysctls[1] = {};

struct ctl_table sched_fair_sysctls[2] = {
	{
		.procname = "sched_child_runs_first",
		.data = &sysctl_sched_child_runs_first,
		.maxlen = sizeof(int),
		.mode = 0644,
		.type = 0,
		.proc_handler = proc_dointvec,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "sched_cfs_bandwidth_slice_us",
		.data = &sysctl_sched_cfs_bandwidth_slice,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.type = 0,
		.proc_handler = proc_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ONE,
		.extra2 = nullptr,
	},
};

// The core table has no entries in this system.
int sched_core_sysctl_init(void)
{
	register_sysctl_sz("kernel", sched_core_sysctls, 0);
	return 0;
}
late_initcall(sched_core_sysctl_init);

int sched_fair_sysctl_init(void)
{
	register_sysctl_sz("kernel", sched_fair_sysctls, ARRAY_SIZE(sched_fair_sysctls));
	return 0;
}
late_initcall(sched_fair_sysctl_init);

// ---- Voluntary preemption ----

int __cond_resched(void)
{
	// Not in interrupt context, and never with interrupts disabled.
	if (preempt_count() || !need_resched() || irqs_disabled())
		return 0;
	if (!sched_ready()) {
		clear_tsk_need_resched(current);
		rcu_quiescent_state();
		return 1;
	}
	do
		schedule_core(SCHED_MODE_PREEMPT);
	while (need_resched());
	return 1;
}

// The lock operations are empty on this uniprocessor: only the reschedule
// remains, and there is no separate break for a contended lock.
static bool cond_resched_due(void) { return !preempt_count() && need_resched(); }

int __cond_resched_lock(spinlock_t *lock)
{
	if (!cond_resched_due())
		return 0;
	spin_unlock(lock);
	__cond_resched();
	spin_lock(lock);
	return 1;
}

int __cond_resched_rwlock_read(rwlock_t *lock)
{
	if (!cond_resched_due())
		return 0;
	read_unlock(lock);
	__cond_resched();
	read_lock(lock);
	return 1;
}

int __cond_resched_rwlock_write(rwlock_t *lock)
{
	if (!cond_resched_due())
		return 0;
	write_unlock(lock);
	__cond_resched();
	write_lock(lock);
	return 1;
}

// ---- Yielding ----

void sched_yield_current(void)
{
	struct run_queue *rq = &runqueue;
	local_irq_disable();
	if (rq->current_task->sched_class->yield_task)
		rq->current_task->sched_class->yield_task(rq);
	local_irq_enable();
	schedule();
}

void yield(void)
{
	__set_current_state(TASK_RUNNING);
	sched_yield_current();
}

long sys_sched_yield(struct pt_regs *regs)
{
	(void)regs;
	sched_yield_current();
	return 0;
}

int yield_to(struct task_struct *p, bool preempt)
{
	// With one run queue the preempt argument changes nothing.
	(void)preempt;
	struct run_queue *rq = &runqueue;
	struct task_struct *curr = current;
	unsigned long flags;
	int yielded = 0;

	local_irq_save(flags);
	if (rq->runnable_count == 1) {
		// Nobody else to hand over to.
		yielded = -ESRCH;
	} else if (curr->sched_class->yield_to_task && p->sched_class == curr->sched_class && p != curr &&
		   READ_ONCE(p->state) == TASK_RUNNING) {
		yielded = curr->sched_class->yield_to_task(rq, p) ? 1 : 0;
	}
	local_irq_restore(flags);
	if (yielded > 0)
		schedule();
	return yielded;
}

// ---- I/O waits ----

// A sleep while the mark is set counts in the run queue's I/O-wait count.
// No block plug can hold requests yet: there is none to flush.
int io_wait_prepare(void)
{
	int token = current->iowait;
	current->iowait = 1;
	// What the task gathered must be on its way before it waits for it.
	if (current->block_plug)
		blk_plug_flush(current->block_plug, true);
	return token;
}

void io_wait_finish(int token) { current->iowait = token ? 1 : 0; }

void io_schedule(void)
{
	int token = io_wait_prepare();
	schedule();
	io_wait_finish(token);
}

long io_schedule_timeout(long timeout)
{
	int token = io_wait_prepare();
	long ret = schedule_timeout(timeout);
	io_wait_finish(token);
	return ret;
}

// ---- Affinity ----

// The task a pid names in the caller's pid namespace, with a reference:
// 0 is the caller.
struct task_struct *sched_task_get(int pid)
{
	if (pid == 0)
		return get_task_struct(current);
	return task_lookup_get_vpid(pid);
}

// The caller acts for the task's owner, or may set priorities in its namespace.
static bool affinity_change_allowed(struct task_struct *p)
{
	const struct cred *cred = current_cred();
	rcu_read_lock();
	const struct cred *tcred = __task_cred(p);
	bool ok = uid_eq(cred->euid, tcred->euid) || uid_eq(cred->euid, tcred->uid);
	struct user_namespace *ns = tcred->user_ns;
	rcu_read_unlock();
	return ok || ns_capable(ns, CAP_SYS_NICE);
}

int task_set_affinity(int pid, u32 mask)
{
	struct task_struct *p = sched_task_get(pid);
	if (!p)
		return -ESRCH;
	int ret;
	if (p->flags & TASKF_NO_SETAFFINITY)
		ret = -EINVAL;
	else if (!affinity_change_allowed(p))
		ret = -EPERM;
	else if ((ret = cap_task_setscheduler(p)) == 0)
		// Only processor 0 exists: nothing is stored.
		ret = (mask & cpu_possible_mask->bits[0] & 1) ? 0 : -EINVAL;
	put_task_struct(p);
	return ret;
}

int task_get_affinity(int pid, u32 *mask)
{
	struct task_struct *p = sched_task_get(pid);
	if (!p)
		return -ESRCH;
	unsigned long flags;
	local_irq_save(flags);
	*mask = p->cpu_mask_ptr->bits[0] & cpu_active_mask->bits[0] & 1;
	local_irq_restore(flags);
	put_task_struct(p);
	return 0;
}

long sys_sched_setaffinity(struct pt_regs *regs)
{
	int pid = (int)regs->gpr[3];
	unsigned int len = (unsigned int)regs->gpr[4];
	const void __user *user_mask = (const void __user *)regs->gpr[5];
	// The word is big-endian: a short copy fills its most significant
	// bytes, so processor 0 is only reachable with 4 bytes or more.
	u8 bytes[4] = {0, 0, 0, 0};
	if (copy_from_user(bytes, user_mask, len < 4 ? len : 4))
		return -EFAULT;
	u32 mask = (u32)bytes[0] << 24 | (u32)bytes[1] << 16 | (u32)bytes[2] << 8 | bytes[3];
	return task_set_affinity(pid, mask);
}

long sys_sched_getaffinity(struct pt_regs *regs)
{
	int pid = (int)regs->gpr[3];
	unsigned int len = (unsigned int)regs->gpr[4];
	void __user *user_mask = (void __user *)regs->gpr[5];
	if (len * 8 == 0 || (len & 3))
		return -EINVAL;
	u32 mask;
	int ret = task_get_affinity(pid, &mask);
	if (ret)
		return ret;
	u8 bytes[4] = {(u8)(mask >> 24), (u8)(mask >> 16), (u8)(mask >> 8), (u8)mask};
	unsigned int n = len < 4 ? len : 4;
	if (copy_to_user(user_mask, bytes, n))
		return -EFAULT;
	return n;
}

// Start-up switches.
boot_switch(sched_thermal_decay_shift, sched_thermal_decay_shift_setup);
