// /proc/stat: processor times in clock ticks, interrupt and soft-interrupt
// counts, context switches, boot time and process counts.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/cputime.h>
#include <zelvo/kernel_stat.h>
#include <zelvo/irqdesc.h>
#include <zelvo/percpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/timekeeping.h>
#include <zelvo/math64.h>

// The columns' order; the counters are kept in another.
static const u8 stat_columns[NR_CPU_TIMES] = {
	CPUTIME_USER,	 CPUTIME_NICE,	CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
	CPUTIME_IRQ,	 CPUTIME_SOFTIRQ, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE,
};

static void stat_times(struct seq_file *m, const u64 *times)
{
	for (unsigned int i = 0; i < NR_CPU_TIMES; i++)
		seq_put_decimal_ull(m, " ", div_u64(times[stat_columns[i]], NSEC_PER_SEC / 100));
	seq_putc(m, '\n');
}

static int stat_show(struct seq_file *m, void *v)
{
	u64 sum[NR_CPU_TIMES] = {};
	u64 irqs = 0, softirqs = 0;
	unsigned int per_softirq[NR_SOFTIRQS] = {};
	struct timespec64 boottime;
	int cpu;

	getboottime64(&boottime);
	for_each_possible_cpu(cpu) {
		for (unsigned int i = 0; i < NR_CPU_TIMES; i++)
			sum[i] += READ_ONCE(cpu_times.cpustat[i]);
		irqs += READ_ONCE(kstat.irqs_sum) + arch_irq_stat_cpu((unsigned int)cpu);
		for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
			unsigned int n = kstat_softirqs_cpu(i, cpu);
			per_softirq[i] += n;
			softirqs += n;
		}
	}

	seq_puts(m, "cpu ");
	stat_times(m, sum);
	for_each_online_cpu(cpu) {
		u64 times[NR_CPU_TIMES];
		for (unsigned int i = 0; i < NR_CPU_TIMES; i++)
			times[i] = READ_ONCE(cpu_times.cpustat[i]);
		seq_printf(m, "cpu%d", cpu);
		stat_times(m, times);
	}

	seq_put_decimal_ull(m, "intr ", irqs);
	// Unused numbers still take a column, so a count's place is its number.
	for (unsigned int irq = 0; irq < nr_irqs;) {
		unsigned int next = irq_next_allocated(irq);
		if (next > nr_irqs)
			next = nr_irqs;
		for (; irq < next; irq++)
			seq_puts(m, " 0");
		if (irq < nr_irqs) {
			seq_put_decimal_ull(m, " ", irq_total_count(irq));
			irq++;
		}
	}

	seq_printf(m, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
		   (unsigned long long)sched_nr_switches(), (unsigned long long)boottime.tv_sec, total_forks,
		   sched_nr_running(), sched_nr_iowait());
	seq_put_decimal_ull(m, "softirq ", softirqs);
	for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
		seq_put_decimal_ull(m, " ", per_softirq[i]);
	seq_putc(m, '\n');
	return 0;
}

static int stat_open(struct inode *inode, struct file *file)
{
	size_t size = 1024 + 128 * num_online_cpus() + 2 * nr_irqs;

	return single_open_size(file, stat_show, nullptr, size);
}

static const struct proc_ops stat_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = stat_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

int stat_proc_init(void)
{
	proc_create("stat", 0, nullptr, &stat_proc_ops);
	return 0;
}
fs_initcall(stat_proc_init);
