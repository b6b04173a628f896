// The module the boot test embeds: its init greets through printk.
#define MODULE 1
#include <zelvo/module.h>
#include <zelvo/printk.h>

static int qhello_init(void)
{
	pr_info("qhello: init runs in the module\n");
	return 0;
}

static void qhello_exit(void) { pr_info("qhello: exit\n"); }

MODULE_LICENSE("GPL");
MODULE_RECORD("qhello", qhello_init, qhello_exit);
