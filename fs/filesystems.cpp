// The file-system type registry: one static record per type, linked in
// registration order. Mounting looks types up by name (asking the module
// loader for one it does not know), /proc/filesystems lists them and root
// mounting asks for the names of every type that needs a block device.
//
// Lookups and /proc readers walk the list while registration changes it;
// on one processor without preemption the writer lock that separates them
// has no code, and unregistration waits a grace period for walkers that
// may still be passing the record.
#include <zelvo/fs.h>
#include <zelvo/module_ref.h>
#include <zelvo/kmod.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>

static struct file_system_type *file_systems;

void get_filesystem(struct file_system_type *fs) { __module_get(fs->owner); }

void put_filesystem(struct file_system_type *fs) { module_put(fs->owner); }

// The link that points to the type named by the first len characters of
// name, or the final null link where a new type goes.
static struct file_system_type **find_filesystem(const char *name, unsigned int len)
{
	struct file_system_type **p;

	for (p = &file_systems; *p; p = &(*p)->next)
		if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
			break;
	return p;
}

int register_filesystem(struct file_system_type *fs)
{
	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;
	struct file_system_type **p = find_filesystem(fs->name, (unsigned int)strlen(fs->name));
	if (*p)
		return -EBUSY;
	*p = fs;
	return 0;
}

int unregister_filesystem(struct file_system_type *fs)
{
	for (struct file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (*tmp != fs)
			continue;
		*tmp = fs->next;
		fs->next = nullptr;
		synchronize_rcu();
		return 0;
	}
	return -EINVAL;
}

static struct file_system_type *__get_fs_type(const char *name, unsigned int len)
{
	struct file_system_type *fs = *find_filesystem(name, len);

	// A type whose module is on its way out counts as missing.
	if (fs && !try_module_get(fs->owner))
		fs = nullptr;
	return fs;
}

struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	unsigned int len = dot ? (unsigned int)(dot - name) : (unsigned int)strlen(name);
	struct file_system_type *fs = __get_fs_type(name, len);

	if (!fs && request_module("fs-%.*s", (int)len, name) == 0) {
		fs = __get_fs_type(name, len);
		if (!fs)
			pr_warn_once("request_module fs-%.*s succeeded, but still no fs?\n", (int)len, name);
	}
	if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = nullptr;
	}
	return fs;
}

int list_bdev_fs_names(char *buf, size_t size)
{
	int count = 0;

	for (struct file_system_type *p = file_systems; p; p = p->next) {
		if (!(p->fs_flags & FS_REQUIRES_DEV))
			continue;
		size_t len = strlen(p->name) + 1;
		if (len > size) {
			pr_warn("%s: truncating file system list\n", __func__);
			break;
		}
		memcpy(buf, p->name, len);
		buf += len;
		size -= len;
		count++;
	}
	return count;
}

int filesystems_proc_show(struct seq_file *m, void *v)
{
	(void)v;
	for (struct file_system_type *p = file_systems; p; p = p->next)
		seq_printf(m, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
	return 0;
}

static int filesystems_proc_init(void)
{
	proc_create_single("filesystems", 0, nullptr, filesystems_proc_show);
	return 0;
}
device_initcall(filesystems_proc_init);
