// Sleepable RCU on a uniprocessor. A grace period flips the counter that new
// readers use (seq becomes odd) and waits until the readers counted on the
// old one have left. Before the scheduler runs there is no other task, so
// no reader can be inside a section and a grace period is immediate.
#include <zelvo/srcu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>

int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->readers[0] = 0;
	ssp->readers[1] = 0;
	ssp->gp_active = 0;
	ssp->gp_blocked = 0;
	ssp->seq = 0;
	ssp->seq_wanted = 0;
	return 0;
}

void __srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	barrier();
	WRITE_ONCE(ssp->readers[idx], (s16)(READ_ONCE(ssp->readers[idx]) - 1));
}

void synchronize_srcu(struct srcu_struct *ssp)
{
	if (!rcu_scheduler_state)
		return;
	int old = (int)((ssp->seq & 2) >> 1);
	WRITE_ONCE(ssp->seq, ssp->seq + 1);
	ssp->gp_blocked = 1;
	// The old readers sleep in their sections; let them run and leave.
	while (READ_ONCE(ssp->readers[old]))
		schedule();
	ssp->gp_blocked = 0;
	WRITE_ONCE(ssp->seq, ssp->seq + 1);
	ssp->seq_wanted = ssp->seq;
}
