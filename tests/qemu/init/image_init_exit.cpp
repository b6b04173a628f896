// Test image: the init thread ends itself from an initcall, which stops
// the system.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched/task.h>

static int init_exits(void)
{
	pr_info("test init exit: pid %d calls task_exit(0)\n", task_pid_nr(current));
	task_exit(0);
}
late_initcall(init_exits);
