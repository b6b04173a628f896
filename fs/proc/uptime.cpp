// /proc/uptime: seconds since boot (suspend included) and the summed idle
// time of every processor, both with two decimals.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/timekeeping.h>
#include <zelvo/cputime.h>
#include <zelvo/percpu.h>
#include <zelvo/math64.h>

static int uptime_show(struct seq_file *m, void *v)
{
	u64 idle_ns = 0;
	u32 boot_rem, idle_rem;
	int cpu;

	for_each_possible_cpu(cpu)
		idle_ns += READ_ONCE(cpu_times.cpustat[CPUTIME_IDLE]);
	u64 boot_s = div_u64_rem_32(ktime_get_boottime_ns(), NSEC_PER_SEC, &boot_rem);
	u64 idle_s = div_u64_rem_32(idle_ns, NSEC_PER_SEC, &idle_rem);
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)boot_s, (unsigned long)(boot_rem / (NSEC_PER_SEC / 100)),
		   (unsigned long)idle_s, (unsigned long)(idle_rem / (NSEC_PER_SEC / 100)));
	return 0;
}

int uptime_proc_init(void)
{
	pde_make_permanent(proc_create_single("uptime", 0, nullptr, uptime_show));
	return 0;
}
fs_initcall(uptime_proc_init);
