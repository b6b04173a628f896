/*
 * Sysfs (fs/sysfs/): the attribute record every subsystem's attribute
 * starts with, and the text contract of show methods, which write into the
 * one-page buffer they are given.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>

/* Requests a preallocated buffer for the file. */
#define SYSFS_MODE_PREALLOC 0x1000

struct attribute {
	const char *name;
	umode_t mode;
};

/* Characters written into a show buffer (at most 4095), or 0 for a buffer that is not one. */
int sysfs_emit(char *buf, const char *fmt, ...) __printf(2, 3);
/* The same at offset at of the buffer; callers add the results up. */
int sysfs_emit_at(char *buf, int at, const char *fmt, ...) __printf(3, 4);

/* Start-up of sysfs, called by the mount-tree set-up: 0 or an error, which is only reported. */
int sysfs_start(void);

/* ---- Directories, files and groups of kernel objects ---- */
struct kobject;
struct kernfs_node;
struct file;
struct vm_area_struct;
struct address_space;

struct bin_attribute {
	struct attribute attr;
	u32 size;
	void *private_;
	struct address_space *(*f_mapping)(void);
	ssize_t (*read)(struct file *file, struct kobject *kobj, const struct bin_attribute *attr, char *buf,
			loff_t off, size_t count);
	ssize_t (*write)(struct file *file, struct kobject *kobj, const struct bin_attribute *attr, char *buf,
			 loff_t off, size_t count);
	int (*mmap)(struct file *file, struct kobject *kobj, const struct bin_attribute *attr,
		    struct vm_area_struct *vma);
};

struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

struct attribute_group {
	const char *name;
	umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int index);
	umode_t (*is_bin_visible)(struct kobject *kobj, const struct bin_attribute *attr, int index);
	struct attribute **attrs;
	const struct bin_attribute *const *bin_attrs;
};

/* The root directory of the hierarchy: objects without parent live there. */
extern struct kernfs_node *sysfs_root_node;

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns);
/* A permanently empty directory in the object's to mount another file system on. */
int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name);

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
int sysfs_create_files(struct kobject *kobj, const struct attribute *const *attr);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *attr);
/* A file in an existing group directory (null: the object's own); 0 or an error. */
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	return sysfs_create_file_ns(kobj, attr, nullptr);
}
static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	sysfs_remove_file_ns(kobj, attr, nullptr);
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);

/* A link named name in the object's directory (null: the root) to target's; 0 or an error. */
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
