// The module the boot test embeds: its init greets through printk, and it
// has a parameter that its /sys/module directory shows.
#define MODULE 1
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>

static int greeting = 3;
module_param(greeting, int, 0644);

static int qhello_init(void)
{
	pr_info("qhello: init runs in the module\n");
	return 0;
}

static void qhello_exit(void) { pr_info("qhello: exit\n"); }

MODULE_LICENSE("GPL");
MODULE_RECORD("qhello", qhello_init, qhello_exit);
