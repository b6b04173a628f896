// Sleepable RCU on a uniprocessor. A grace period flips the counter that new
// readers use (seq becomes odd) and waits until the readers counted on the
// old one have left; the last of them wakes the work only while it waits.
// Domains asked for a grace period before the workqueues exist wait on the
// boot list until srcu_start_up.
#include <zelvo/srcu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_wait.h>
#include <zelvo/sched.h>
#include <zelvo/preempt.h>
#include <zelvo/irqflags.h>
#include <zelvo/list.h>
#include <zelvo/bug.h>
#include "rcu.h"

static LIST_HEAD(srcu_boot_list);
static bool srcu_workqueues_ready;

static inline bool seq_at_or_after(u32 a, u32 b) { return (s32)(a - b) >= 0; }

// The seq value at which a grace period that starts after now has ended.
static inline u32 srcu_cookie(struct srcu_struct *ssp) { return (READ_ONCE(ssp->seq) + 3) & ~1u; }

int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->readers[0] = 0;
	ssp->readers[1] = 0;
	__init_swait_queue_head(&ssp->srcu_wq, "&ssp->srcu_wq", nullptr);
	ssp->pending_first = nullptr;
	ssp->pending_tail = &ssp->pending_first;
	ssp->gp_active = 0;
	ssp->gp_blocked = 0;
	ssp->seq = 0;
	ssp->seq_wanted = 0;
	INIT_WORK(&ssp->gp_work, srcu_drive_gp);
	return 0;
}

void cleanup_srcu_struct(struct srcu_struct *ssp)
{
	WARN_ON(ssp->readers[0] || ssp->readers[1]);
	flush_work(&ssp->gp_work);
	WARN_ON(ssp->gp_active);
	WARN_ON(ssp->gp_blocked);
	WARN_ON(ssp->pending_first);
	WARN_ON(ssp->pending_tail != &ssp->pending_first);
	WARN_ON(ssp->seq != ssp->seq_wanted);
	WARN_ON(ssp->seq & 1);
}

void __srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	barrier();
	s16 left = (s16)(READ_ONCE(ssp->readers[idx]) - 1);
	WRITE_ONCE(ssp->readers[idx], left);
	// A section entered in interrupt context ends there and is never the one waited for.
	if (!left && READ_ONCE(ssp->gp_blocked) && !in_interrupt())
		swake_up_one(&ssp->srcu_wq);
}

static void srcu_request_gp(struct srcu_struct *ssp)
{
	u32 cookie = srcu_cookie(ssp);
	if (seq_at_or_after(READ_ONCE(ssp->seq_wanted), cookie))
		return;
	WRITE_ONCE(ssp->seq_wanted, cookie);
	if (READ_ONCE(ssp->gp_active))
		return;
	if (srcu_workqueues_ready)
		queue_work(system_wq, &ssp->gp_work);
	else if (list_empty(&ssp->gp_work.entry))
		list_add(&ssp->gp_work.entry, &srcu_boot_list);
}

void srcu_drive_gp(struct work_struct *work)
{
	struct srcu_struct *ssp = container_of(work, struct srcu_struct, gp_work);
	unsigned long flags;

	if (ssp->gp_active || seq_at_or_after(READ_ONCE(ssp->seq), READ_ONCE(ssp->seq_wanted)))
		return;

	ssp->gp_active = 1;
	local_irq_save(flags);
	struct callback_head *list = ssp->pending_first;
	ssp->pending_first = nullptr;
	ssp->pending_tail = &ssp->pending_first;
	local_irq_restore(flags);

	int old = (int)((ssp->seq & 2) >> 1);
	WRITE_ONCE(ssp->seq, ssp->seq + 1);
	WRITE_ONCE(ssp->gp_blocked, 1);
	if (READ_ONCE(ssp->readers[old])) {
		struct swait_entry wait;
		init_swait_entry(&wait);
		for (;;) {
			prepare_to_swait_exclusive(&ssp->srcu_wq, &wait, TASK_UNINTERRUPTIBLE);
			if (!READ_ONCE(ssp->readers[old]))
				break;
			schedule();
		}
		finish_swait(&ssp->srcu_wq, &wait);
	}
	WRITE_ONCE(ssp->gp_blocked, 0);
	WRITE_ONCE(ssp->seq, ssp->seq + 1);

	while (list) {
		struct callback_head *next = list->next;
		rcu_invoke_checked(list);
		list = next;
	}

	ssp->gp_active = 0;
	if (!seq_at_or_after(READ_ONCE(ssp->seq), READ_ONCE(ssp->seq_wanted)))
		queue_work(system_wq, &ssp->gp_work);
}

void call_srcu(struct srcu_struct *ssp, struct callback_head *head, rcu_callback_t func)
{
	unsigned long flags;
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	*ssp->pending_tail = head;
	ssp->pending_tail = &head->next;
	local_irq_restore(flags);
	srcu_request_gp(ssp);
}

void synchronize_srcu(struct srcu_struct *ssp)
{
	// Before the scheduler runs only the boot task exists: no reader can be inside.
	if (rcu_scheduler_state == RCU_SCHEDULER_INACTIVE)
		return;
	struct rcu_gp_waiter rs;
	init_completion(&rs.completion);
	call_srcu(ssp, &rs.head, wakeme_after_rcu);
	wait_for_completion(&rs.completion);
}

unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp) { return srcu_cookie(ssp); }

unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp)
{
	unsigned long cookie = srcu_cookie(ssp);
	srcu_request_gp(ssp);
	return cookie;
}

// False only while seq is one to three steps short of the cookie.
bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie)
{
	u32 d = READ_ONCE(ssp->seq) - (u32)cookie;
	return d < 0xFFFFFFFDu;
}

void srcu_start_up(void)
{
	srcu_workqueues_ready = true;
	while (!list_empty(&srcu_boot_list)) {
		struct work_struct *work = list_first_entry(&srcu_boot_list, struct work_struct, entry);
		list_del_init(&work->entry);
		queue_work(system_wq, work);
	}
}
