// /proc/loadavg: the three load averages, runnable and total threads, and
// the last process id handed out in the reader's namespace.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/idr.h>

// Fixed point with 11 fraction bits; the offset rounds to the hundredth.
#define LOAD_FSHIFT 11
#define LOAD_INT(x) ((x) >> LOAD_FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & ((1UL << LOAD_FSHIFT) - 1)) * 100)

static int loadavg_show(struct seq_file *m, void *v)
{
	unsigned long avnrun[3];

	load_average_read(avnrun, 10, 0);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", LOAD_INT(avnrun[0]), LOAD_FRAC(avnrun[0]),
		   LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]),
		   sched_nr_running(), READ_ONCE(task_count_total),
		   (int)idr_get_cursor(&task_active_pid_ns(current)->idr) - 1);
	return 0;
}

int loadavg_proc_init(void)
{
	pde_make_permanent(proc_create_single("loadavg", 0, nullptr, loadavg_show));
	return 0;
}
fs_initcall(loadavg_proc_init);
