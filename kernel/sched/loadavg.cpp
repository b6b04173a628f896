// The load average: three exponentially decaying averages (1, 5 and 15
// minutes) of runnable and uninterruptibly sleeping tasks in fixed point
// with 11 fractional bits. The scheduler tick folds the run queue's count
// into the global one once per sample period (5 s plus one tick); the
// jiffies update samples it 10 ticks later.
#include "sched.h"

#include <zelvo/jiffies.h>

#define FSHIFT 11
#define FIXED_1 (1u << FSHIFT)
#define LOAD_SAMPLE_PERIOD 501

u32 load_averages[3];
u32 load_next_sample;
atomic_t load_active_tasks;

static const u32 load_decay[3] = {1884, 2014, 2037};

void load_average_read(unsigned long out[3], unsigned long offset, int shift)
{
	for (unsigned int i = 0; i < 3; i++)
		out[i] = (load_averages[i] + offset) << shift;
}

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

void load_average_sample(void)
{
	if (time_before(jiffies, (unsigned long)load_next_sample + 10))
		return;
	long active = atomic_read(&load_active_tasks);
	u32 scaled = active > 0 ? (u32)active * FIXED_1 : 0;
	for (unsigned int i = 0; i < 3; i++) {
		u32 avg = load_averages[i];
		u32 next = avg * load_decay[i] + scaled * (FIXED_1 - load_decay[i]);
		// While the load rises, round up: a constant load is then reached
		// from below as it is from above.
		if (scaled >= avg)
			next += FIXED_1 - 1;
		load_averages[i] = next >> FSHIFT;
	}
	load_next_sample += LOAD_SAMPLE_PERIOD;
}
