// Release of a kobject whose holder must outlive sysfs: the holder keeps a
// completion right after the kobject and, once it has removed the kobject,
// waits for it before freeing itself.
#include <zelvo/kobject_holder.h>
#include <zelvo/module.h>

void dm_kobject_release(struct kobject *kobj)
{
	complete(&container_of(kobj, struct dm_kobject_holder, kobj)->completion);
}
EXPORT_SYMBOL(dm_kobject_release);
