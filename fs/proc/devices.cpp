// /proc/devices: the registered character majors, then the block majors.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/cdev.h>
#include <zelvo/blkdev.h>

// Positions 0..511 are character majors, 512..1023 block majors.
#define DEVICES_BLOCK_BASE 512
#define DEVICES_END 1024

static int devinfo_show(struct seq_file *f, void *v)
{
	loff_t i = *(loff_t *)v;

	if (i < DEVICES_BLOCK_BASE) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, (off_t)i);
	} else {
		if (i == DEVICES_BLOCK_BASE)
			seq_puts(f, "\nBlock devices:\n");
		show_block_majors(f, (unsigned int)(i - DEVICES_BLOCK_BASE));
	}
	return 0;
}

static void *devinfo_start(struct seq_file *f, loff_t *pos) { return *pos < DEVICES_END ? pos : nullptr; }

static void *devinfo_next(struct seq_file *f, void *v, loff_t *pos)
{
	(*pos)++;
	return *pos < DEVICES_END ? pos : nullptr;
}

static void devinfo_stop(struct seq_file *f, void *v) {}

static const struct seq_operations devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

int devices_proc_init(void)
{
	pde_make_permanent(proc_create_seq("devices", 0, nullptr, &devinfo_ops));
	return 0;
}
fs_initcall(devices_proc_init);
