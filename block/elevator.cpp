// I/O schedulers.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/blkdev.h>

// The obsolete "elevator=": accepted and ignored with a warning.
const char *chosen_elevator_text;

static int chosen_elevator_text_setup(char *str)
{
	chosen_elevator_text = str;
	pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
		"Please use sysfs to set IO scheduler for individual devices.\n");
	return 1;
}
boot_switch(elevator, chosen_elevator_text_setup);

// No scheduler type is registered, so every queue runs without one.
void elevator_init_mq(struct request_queue *q) { (void)q; }

void elevator_exit(struct request_queue *q) { q->elevator = nullptr; }
