// rcu_sync: phase changes run with interrupts off, since the grace-period
// callback runs from the RCU softirq.
#include <zelvo/rcu_sync.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/bug.h>

void rcu_sync_setup(struct rcu_sync *rsp)
{
	memset(rsp, 0, sizeof(*rsp));
	__init_waitqueue_head(&rsp->gp_wait, "&rsp->gp_wait", nullptr);
}

static void rcu_sync_gp_done(struct callback_head *rhp)
{
	struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, gp_callback);
	unsigned long flags;

	WARN_ON_ONCE(READ_ONCE(rsp->phase) == SYNC_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->phase) == SYNC_PASSED);

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	if (rsp->writers) {
		// A writer entered while readers were returning: they stay on the slow path.
		WRITE_ONCE(rsp->phase, SYNC_PASSED);
		__wake_up_locked(&rsp->gp_wait, TASK_NORMAL, 1);
	} else if (rsp->phase == SYNC_REPLAY) {
		// Entered and left again meanwhile: one more grace period.
		WRITE_ONCE(rsp->phase, SYNC_EXIT);
		call_rcu(&rsp->gp_callback, rcu_sync_gp_done);
	} else {
		WRITE_ONCE(rsp->phase, SYNC_IDLE);
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_begin_writer(struct rcu_sync *rsp)
{
	bool first;

	spin_lock_irq(&rsp->gp_wait.lock);
	first = rsp->phase == SYNC_IDLE;
	if (first) {
		WARN_ON_ONCE(rsp->writers);
		WRITE_ONCE(rsp->phase, SYNC_ENTER);
	}
	rsp->writers++;
	spin_unlock_irq(&rsp->gp_wait.lock);

	if (first) {
		synchronize_rcu();
		rcu_sync_gp_done(&rsp->gp_callback);
		return;
	}
	wait_event(rsp->gp_wait, READ_ONCE(rsp->phase) > SYNC_ENTER);
}

void rcu_sync_end_writer(struct rcu_sync *rsp)
{
	WARN_ON_ONCE(READ_ONCE(rsp->phase) == SYNC_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->writers) == 0);

	spin_lock_irq(&rsp->gp_wait.lock);
	if (!--rsp->writers) {
		if (rsp->phase == SYNC_PASSED) {
			WRITE_ONCE(rsp->phase, SYNC_EXIT);
			call_rcu(&rsp->gp_callback, rcu_sync_gp_done);
		} else if (rsp->phase == SYNC_EXIT) {
			WRITE_ONCE(rsp->phase, SYNC_REPLAY);
		}
	}
	spin_unlock_irq(&rsp->gp_wait.lock);
}

// Waits for an outstanding callback so that the record can be freed.
void rcu_sync_teardown(struct rcu_sync *rsp)
{
	WARN_ON_ONCE(READ_ONCE(rsp->writers));
	WARN_ON_ONCE(READ_ONCE(rsp->phase) == SYNC_PASSED);

	spin_lock_irq(&rsp->gp_wait.lock);
	if (rsp->phase == SYNC_REPLAY)
		WRITE_ONCE(rsp->phase, SYNC_EXIT);
	spin_unlock_irq(&rsp->gp_wait.lock);

	if (READ_ONCE(rsp->phase) != SYNC_IDLE) {
		rcu_barrier();
		WARN_ON_ONCE(READ_ONCE(rsp->phase) != SYNC_IDLE);
	}
}
