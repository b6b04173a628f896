// /sys/kernel: the directory kernel-wide entries hang on (reboot settings,
// warning counts, the debugging mount point, slab caches), with the basic
// facts about this kernel and the uevent helper's path.
#include <zelvo/kobject.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/security.h>
#include <zelvo/sections.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/utsname.h>

struct kobject *kernel_kobj;

// The image's own ELF note after the linker's build-id note: the release it
// was built from, so a crash tool can match an image without its symbols.
struct kernel_release_note {
	u32 namesz, descsz, type;
	char name[8];
	char desc[28];
};
static_assert(sizeof(struct kernel_release_note) == 48, "a 12-byte header, the padded name and the release");

__attribute__((used, section(".note.Zelvo"), aligned(4))) static const struct kernel_release_note release_note = {
	6, sizeof(release_note.desc), 0, "Zelvo", UTS_RELEASE,
};

static ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", file_caps_active);
}

static ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

static ssize_t cpu_byteorder_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", "big");
}

static ssize_t address_bits_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%zu\n", (size_t)(sizeof(void *) * 8));
}

static ssize_t uevent_helper_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", uevent_helper);
}

static ssize_t uevent_helper_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = '\0';
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = '\0';
	return (ssize_t)count;
}

static struct kobj_attribute fscaps_attr = __ATTR_RO(fscaps);
static struct kobj_attribute uevent_seqnum_attr = __ATTR_RO(uevent_seqnum);
static struct kobj_attribute cpu_byteorder_attr = __ATTR_RO(cpu_byteorder);
static struct kobj_attribute address_bits_attr = __ATTR_RO(address_bits);
static struct kobj_attribute uevent_helper_attr = __ATTR(uevent_helper, 0644, uevent_helper_show, uevent_helper_store);

static struct attribute *kernel_attrs[] = {
	&fscaps_attr.attr,        &uevent_seqnum_attr.attr, &cpu_byteorder_attr.attr,
	&address_bits_attr.attr,  &uevent_helper_attr.attr, nullptr,
};
static const struct attribute_group kernel_attr_group = {.attrs = kernel_attrs};

static ssize_t notes_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
			  size_t count)
{
	size_t size = (size_t)(__stop_notes - __start_notes);

	if (off < 0 || (size_t)off >= size)
		return 0;
	if (count > size - (size_t)off)
		count = size - (size_t)off;
	memcpy(buf, __start_notes + off, count);
	return (ssize_t)count;
}

static struct bin_attribute notes_attr = {
	.attr = {"notes", 0444},
	.read = notes_read,
};

int __init kernel_sysfs_init(void)
{
	int error;

	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;
	error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error)
		goto kset_exit;
	notes_attr.size = (u32)(__stop_notes - __start_notes);
	error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
	if (error)
		goto group_exit;
	return 0;

group_exit:
	sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
	kobject_put(kernel_kobj);
	kernel_kobj = nullptr;
	return error;
}
// Before the other core calls: debugfs and others hang their entries on it.
core_initcall_at(kernel_sysfs_init, 008);
