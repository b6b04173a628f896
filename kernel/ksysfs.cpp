// /sys/kernel: the directory kernel-wide entries hang on (reboot settings,
// warning counts, the debugging mount point, slab caches).
#include <zelvo/kobject.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>

struct kobject *kernel_kobj;

int __init kernel_sysfs_init(void)
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	return kernel_kobj ? 0 : -ENOMEM;
}
// Before the other core calls: debugfs and others hang their entries on it.
core_initcall_at(kernel_sysfs_init, 008);
