// Kernel objects: the reference count, name and parent link. The last put
// releases the object through its type; a named object holds a reference on
// its parent until it is deleted.
#include <zelvo/kobject.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <stdarg.h>

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	if (WARN(!ktype, "kobject %p: no ktype\n", kobj))
		return;
	kobj->name = nullptr;
	INIT_LIST_HEAD(&kobj->entry);
	kobj->parent = nullptr;
	kobj->ktype = ktype;
	kref_init(&kobj->kref);
	kobj->state_initialized = 1;
	kobj->state_in_sysfs = 0;
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	va_list args;
	char *name;

	if (!kobj || WARN(!kobj->state_initialized, "kobject %p: added before init\n", kobj))
		return -EINVAL;
	if (kobj->state_in_sysfs)
		return -EEXIST;
	va_start(args, fmt);
	name = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!name)
		return -ENOMEM;
	kfree(kobj->name);
	kobj->name = name;
	kobj->parent = kobject_get(parent);
	kobj->state_in_sysfs = 1;
	return 0;
}

void kobject_del(struct kobject *kobj)
{
	if (!kobj || !kobj->state_in_sysfs)
		return;
	kobj->state_in_sysfs = 0;
	kobject_put(kobj->parent);
	kobj->parent = nullptr;
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj)
		kref_get(&kobj->kref);
	return kobj;
}

static void kobject_release(struct kref *kref)
{
	struct kobject *kobj = container_of(kref, struct kobject, kref);
	const char *name = kobj->name;

	kobject_del(kobj);
	kobj->name = nullptr;
	// The release may free the object, so the name goes last.
	kobj->ktype->release(kobj);
	kfree(name);
}

void kobject_put(struct kobject *kobj)
{
	if (!kobj)
		return;
	WARN(!kobj->state_initialized, "kobject %p: put before init\n", kobj);
	kref_put(&kobj->kref, kobject_release);
}

// Objects made by kobject_create_and_add are plain allocations.
static void dynamic_kobj_release(struct kobject *kobj) { kfree(kobj); }

static const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
};

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	auto *kobj = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);

	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	if (kobject_add(kobj, parent, "%s", name)) {
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}
