// The real-time interval timer of a process: on expiry SIGALRM goes to the
// process; a periodic timer is re-armed when the signal is taken.
#include <zelvo/posix-timers.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/kernel.h>

enum hrtimer_restart itimer_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, itimer_real);
	struct pid *leader_pid = sig->group_pids[PIDTYPE_TGID - 1];
	kill_pid(leader_pid, SIGALRM, 1);
	return HRTIMER_NORESTART;
}
