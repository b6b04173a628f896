// Uniprocessor RCU. Callbacks wait on one list with two tails: those up to
// done_tail have seen a quiescent state and are ready; the RCU softirq runs
// them. A func value of 4095 or less is the offset of the head in a block
// to free.
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_wait.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/preempt.h>
#include <zelvo/mm.h>
#include <zelvo/kernel.h>
#include <zelvo/bottom_half.h>
#include <zelvo/completion.h>
#include <zelvo/rcuwait.h>

struct rcu_ctrlblk {
	struct callback_head *cb_list;
	struct callback_head **done_tail;
	struct callback_head **cur_tail;
	u32 gp_seq;
};

static struct rcu_ctrlblk rcu_control = {
	.cb_list = nullptr,
	.done_tail = &rcu_control.cb_list,
	.cur_tail = &rcu_control.cb_list,
	.gp_seq = (u32)-300,
};

int rcu_scheduler_state;

void call_rcu(struct callback_head *head, rcu_callback_t func)
{
	unsigned long flags;
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	*rcu_control.cur_tail = head;
	rcu_control.cur_tail = &head->next;
	local_irq_restore(flags);
	// The idle loop passes a quiescent state soon once it reschedules.
	if (is_idle_task(current))
		resched_processor(0);
}

// What rcu_barrier queues with: call_rcu by another name, so that
// __wait_rcu_gp's check for the tiny flavour does not skip it.
static void call_rcu_barrier_entry(struct callback_head *head, rcu_callback_t func) { call_rcu(head, func); }

void synchronize_rcu(void) { rcu_control.gp_seq += 2; }

void rcu_quiescent_state(void)
{
	unsigned long flags;
	local_irq_save(flags);
	if (rcu_control.done_tail != rcu_control.cur_tail) {
		rcu_control.done_tail = rcu_control.cur_tail;
		softirq_mark_pending(RCU_SOFTIRQ);
	}
	rcu_control.gp_seq += 2;
	local_irq_restore(flags);
}

void rcu_tick(bool user)
{
	if (user)
		rcu_quiescent_state();
	else if (rcu_control.done_tail != rcu_control.cur_tail)
		set_tsk_need_resched(current);
}

static void rcu_run_callbacks(struct softirq_action *unused)
{
	(void)unused;
	unsigned long flags;

	local_irq_save(flags);
	if (rcu_control.done_tail == &rcu_control.cb_list) {
		local_irq_restore(flags);
		return;
	}
	struct callback_head *list = rcu_control.cb_list;
	rcu_control.cb_list = *rcu_control.done_tail;
	*rcu_control.done_tail = nullptr;
	if (rcu_control.cur_tail == rcu_control.done_tail)
		rcu_control.cur_tail = &rcu_control.cb_list;
	rcu_control.done_tail = &rcu_control.cb_list;
	local_irq_restore(flags);

	while (list) {
		struct callback_head *next = list->next;
		local_bh_disable();
		unsigned long f = (unsigned long)list->func;
		if (f > 4095) {
			list->func = nullptr;
			((rcu_callback_t)f)(list);
		} else {
			kvfree((char *)list - f);
		}
		_local_bh_enable();
		list = next;
	}
}

unsigned long get_state_synchronize_rcu(void) { return rcu_control.gp_seq; }

unsigned long start_poll_synchronize_rcu(void)
{
	unsigned long gp = rcu_control.gp_seq;
	if (is_idle_task(current))
		resched_processor(0);
	return gp;
}

bool poll_state_synchronize_rcu(unsigned long cookie) { return cookie == 1 || rcu_control.gp_seq != cookie; }

unsigned long get_completed_synchronize_rcu(void) { return 1; }

void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp) { rgosp->rgos_norm = 1; }

void wakeme_after_rcu(struct callback_head *head) { complete(&container_of(head, struct rcu_gp_waiter, head)->completion); }

// Whether crcu_array[i] is to be skipped: the tiny flavour when the caller
// asks, or a function already queued at a lower index.
static bool wait_rcu_gp_skip(bool checktiny, unsigned int i, call_rcu_func_t *crcu_array)
{
	if (checktiny && crcu_array[i] == call_rcu)
		return true;
	for (unsigned int j = 0; j < i; j++)
		if (crcu_array[j] == crcu_array[i])
			return true;
	return false;
}

// All flavours' grace periods run at the same time: every callback is
// queued before the first wait.
void __wait_rcu_gp(bool checktiny, unsigned int n, call_rcu_func_t *crcu_array, struct rcu_gp_waiter *rs_array)
{
	for (unsigned int i = 0; i < n; i++) {
		if (wait_rcu_gp_skip(checktiny, i, crcu_array))
			continue;
		init_completion(&rs_array[i].completion);
		crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
	}
	for (unsigned int i = 0; i < n; i++) {
		if (wait_rcu_gp_skip(checktiny, i, crcu_array))
			continue;
		wait_for_completion(&rs_array[i].completion);
	}
}

// Callbacks run in queue order, so the barrier's own callback runs after
// every one queued before it.
void rcu_barrier(void)
{
	call_rcu_func_t crcu[1] = {call_rcu_barrier_entry};
	struct rcu_gp_waiter rs[1];
	__wait_rcu_gp(false, 1, crcu, rs);
}

void finish_rcuwait(struct rcuwait *w)
{
	WRITE_ONCE(w->task, nullptr);
	__set_current_state(TASK_RUNNING);
}

void task_exit_rcu_hook(struct task_struct *task) { (void)task; }
void task_exit_rcu_hook_end(void) {}

// A hook for boot-time tests of RCU; nothing is built in.
static void rcu_test_sync_prims(void) {}

void rcu_start_up(void)
{
	softirq_set_handler(RCU_SOFTIRQ, rcu_run_callbacks);
	rcu_test_sync_prims();
}

void rcu_scheduler_start(void) { rcu_scheduler_state = RCU_SCHEDULER_RUNNING; }
