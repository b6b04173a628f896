// Test image: timers and sleeps on the running tick. After the switch to
// the time base the tick runs in high resolution on the decrementer; a
// 100 ms sleep ends on the wheel 12 ticks later, the log's time stamps
// keep step with the tick over a second's sleep, and the timer list is
// dumped.
#include <zelvo/delay.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>
#include <zelvo/tick.h>
#include "image_thread.h"

static int sleeps(void)
{
	// Waking on a tick boundary, so that the sleep starts where a tick
	// has just moved jiffies.
	msleep(1);
	unsigned long start = jiffies;
	msleep(100);
	pr_info("test msleep: 100 ms took %lu jiffies\n", jiffies - start);

	u64 t0 = local_clock();
	start = jiffies;
	msleep(1000);
	u64 t1 = local_clock();
	// A one-second sleep ends on a coarser bucket: up to 8 ticks late.
	unsigned long ms = (unsigned long)((t1 - t0) / 1000000), ticks = jiffies - start;
	long off = (long)ms - (long)ticks * (1000 / HZ);
	pr_info("test time stamps: %lu ms over %lu jiffies: %s\n", ms, ticks,
		off > -(1000 / HZ) && off < 1000 / HZ ? "in step" : "out of step");

	timer_list_show_all();
	return 0;
}

static int timer_tests(void)
{
	image_run_in_thread("sleeper", sleeps);
	pr_info("test timers: done\n");
	return 0;
}
late_initcall(timer_tests);
