// A module with everything a driver brings: init and exit, a parameter,
// an export, a version and the kernel's printk.
#define MODULE 1
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>

static int count = 1;
module_param(count, int, 0644);

extern "C" int hello_value(void) { return count * 2; }
EXPORT_SYMBOL(hello_value);

static int hello_init(void)
{
	pr_info("hello: init, count %d\n", count);
	return 0;
}

static void hello_exit(void) { pr_info("hello: exit\n"); }

MODULE_VERSION("1.2");
MODULE_LICENSE("GPL");
MODULE_RECORD("hello", hello_init, hello_exit);
