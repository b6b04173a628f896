// /proc/softirqs: per processor, how often each soft interrupt ran.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/kernel_stat.h>
#include <zelvo/percpu.h>

static int softirqs_show(struct seq_file *m, void *v)
{
	int cpu;

	seq_puts(m, "                    ");
	for_each_possible_cpu(cpu)
		seq_printf(m, "CPU%-8d", cpu);
	seq_putc(m, '\n');
	for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(m, "%12s:", softirq_to_name[i]);
		for_each_possible_cpu(cpu)
			seq_printf(m, " %10u", kstat_softirqs_cpu(i, cpu));
		seq_putc(m, '\n');
	}
	return 0;
}

int softirqs_proc_init(void)
{
	pde_make_permanent(proc_create_single("softirqs", 0, nullptr, softirqs_show));
	return 0;
}
fs_initcall(softirqs_proc_init);
