// Uniprocessor RCU. Callbacks wait on one list with two tails: those up to
// done_tail have seen a quiescent state and are ready; the RCU softirq runs
// them. A func value of 4095 or less is the offset of the head in a block
// to free.
#include <zelvo/rcupdate.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/preempt.h>
#include <zelvo/mm.h>
#include <zelvo/kernel.h>
#include <zelvo/bottom_half.h>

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
		set_tsk_need_resched(current);
}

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
		set_tsk_need_resched(current);
	return gp;
}

bool poll_state_synchronize_rcu(unsigned long cookie) { return cookie == 1 || rcu_control.gp_seq != cookie; }

unsigned long get_completed_synchronize_rcu(void) { return 1; }

struct rcu_barrier_waiter {
	struct callback_head head;
	bool done;
};

static void rcu_barrier_done(struct callback_head *head)
{
	container_of(head, struct rcu_barrier_waiter, head)->done = true;
}

// Queues one callback behind every queued one and waits until it has run.
// Without other tasks to switch to, the wait drives the grace period itself.
void rcu_barrier(void)
{
	struct rcu_barrier_waiter w;
	w.done = false;
	call_rcu_barrier_entry(&w.head, rcu_barrier_done);
	while (!w.done) {
		rcu_quiescent_state();
		softirq_run_now();
	}
}

void rcu_start_up(void) { softirq_set_handler(RCU_SOFTIRQ, rcu_run_callbacks); }

void rcu_scheduler_start(void) { rcu_scheduler_state = 2; }
