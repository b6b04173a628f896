// The run queue's contribution to the load average: runnable plus
// uninterruptibly sleeping tasks, folded into the global count once per
// sample period (5 s plus one tick) from the scheduler tick.
#include "sched.h"

#include <zelvo/jiffies.h>

#define LOAD_SAMPLE_PERIOD 501

u32 load_next_sample;
atomic_t load_active_tasks;

void load_average_fold(struct run_queue *rq)
{
	if (time_before(jiffies, (unsigned long)rq->load_update_time))
		return;
	u32 active = rq->runnable_count + rq->uninterruptible_count;
	if (active != rq->load_active) {
		atomic_add((int)(active - rq->load_active), &load_active_tasks);
		rq->load_active = active;
	}
	rq->load_update_time += LOAD_SAMPLE_PERIOD;
}
