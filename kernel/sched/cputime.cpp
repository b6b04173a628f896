// CPU time: each tick charges its 10 ms to the task it interrupted, as user
// or as system time.
#include <zelvo/sched.h>
#include <zelvo/jiffies.h>

void account_process_tick(struct task_struct *p, bool user_tick)
{
	if (user_tick)
		p->utime += TICK_NSEC;
	else
		p->stime += TICK_NSEC;
}
