// Test images: running a test in a kernel thread of its own, made by
// process duplication so that no kthreadd is needed. An oops then ends
// that thread's report with "Fatal exception", not init's end, and the
// init thread's own waits stay out of the measurements.
#pragma once

#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>

struct image_thread_run {
	int (*fn)(void);
	struct completion done;
	int result;
};

static inline int image_thread_entry(void *arg)
{
	auto *run = (struct image_thread_run *)arg;

	run->result = run->fn();
	complete(&run->done);
	// Stays asleep: nothing here reaps an ended thread.
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	return 0;
}

// Returns the function's result once it has run.
static inline int image_run_in_thread(const char *name, int (*fn)(void))
{
	static struct image_thread_run run;

	run.fn = fn;
	init_completion(&run.done);
	BUG_ON(kernel_thread_fork(image_thread_entry, &run, name, DUP_FS | DUP_FILES) < 0);
	wait_for_completion(&run.done);
	return run.result;
}
