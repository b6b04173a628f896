// The histogram of suspend lengths: bucket 0 counts suspends under one
// second, bucket i those of 2^(i-1) to 2^i - 1 seconds, the last also all
// longer ones, shown in the debugfs file "sleep_time".
#include <zelvo/timekeeper_internal.h>
#include <zelvo/seq_file.h>
#include <zelvo/bitops.h>
#include <zelvo/debugfs.h>
#include <zelvo/init.h>

#define NUM_BINS 32

unsigned int sleep_time_bin[NUM_BINS];

void sleep_time_record(const struct timespec64 *t)
{
	u32 secs = (u32)t->tv_sec;
	sleep_time_bin[fls(secs) > NUM_BINS - 1 ? NUM_BINS - 1 : fls(secs)]++;
}

int sleep_time_show(struct seq_file *s, void *unused)
{
	(void)unused;
	seq_puts(s, "      time (secs)        count\n");
	seq_puts(s, "------------------------------\n");
	for (unsigned int bin = 0; bin < NUM_BINS; bin++) {
		if (!sleep_time_bin[bin])
			continue;
		seq_printf(s, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u, 1u << bin, sleep_time_bin[bin]);
	}
	return 0;
}

static int sleep_time_open(struct inode *inode, struct file *file) { return single_open(file, sleep_time_show, nullptr); }

static const struct file_operations sleep_time_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sleep_time_open,
	.release = single_release,
};

static int tk_debug_sleep_time_init(void)
{
	debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &sleep_time_fops);
	return 0;
}
late_initcall(tk_debug_sleep_time_init);
