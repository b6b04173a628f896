/*
 * Debugfs (fs/debugfs/): an in-memory file system for debugging files with
 * no fixed interface. Creation functions return the new dentry (a handle,
 * with no reference for the caller) or an error pointer, and accept an
 * error-pointer parent, which they return unchanged, so callers may ignore
 * failures. Removal waits until no caller is inside an operation of a
 * removed file, so the owner may free the data right after it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/atomic.h>

struct device;
struct path;
struct vfsmount;

/* Which parts are allowed (the "debugfs=" switch: on 3, no-mount 1, off 0). */
#define DBGFS_PERMIT_API 1u
#define DBGFS_PERMIT_MOUNT 2u
extern unsigned int debugfs_permits;
/* The "debugfs=" switch ("on", "no-mount", "off"; anything else changes nothing). */
int debugfs_switch_setup(char *str);
/* Start-up: the /sys/kernel/debug mount point and the file-system type. */
int debugfs_fs_setup(void);

struct debugfs_blob_wrapper {
	void *data;
	unsigned long size;
};

struct debugfs_u32_array {
	u32 *array;
	u32 n_elements;
};

struct debugfs_reg32 {
	const char *name;
	unsigned long offset;
};

struct debugfs_regset32 {
	const struct debugfs_reg32 *regs;
	int nregs;
	void *base;
};

typedef struct vfsmount *(*debugfs_automount_t)(struct path *, void *);

bool debugfs_initialized(void);
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops);
/* Guarded at open only: the operations bracket their work with debugfs_file_get/put. */
struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent, void *data,
					  const struct file_operations *fops);
struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent, void *data,
					const struct file_operations *fops, loff_t file_size);
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target);
struct dentry *debugfs_create_automount(const char *name, struct dentry *parent, debugfs_automount_t f,
					void *data);
/* The entry with a reference the caller drops, or null. */
struct dentry *debugfs_lookup(const char *name, struct dentry *parent);
void debugfs_remove(struct dentry *dentry);
#define debugfs_remove_recursive debugfs_remove
void debugfs_lookup_and_remove(const char *name, struct dentry *parent);
struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
			      const char *new_name);

/* The removal guard. */
int debugfs_file_get(struct dentry *dentry);
void debugfs_file_put(struct dentry *dentry);
const struct file_operations *debugfs_real_fops(const struct file *filp);

ssize_t debugfs_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

/* Value files. */
void debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value);
void debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value);
void debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
void debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
void debugfs_create_ulong(const char *name, umode_t mode, struct dentry *parent, unsigned long *value);
void debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent, u8 *value);
void debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent, u16 *value);
void debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
void debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
void debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent, size_t *value);
void debugfs_create_atomic_t(const char *name, umode_t mode, struct dentry *parent, atomic_t *value);
void debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value);
void debugfs_create_str(const char *name, umode_t mode, struct dentry *parent, char **value);
struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob);
void debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent, struct debugfs_u32_array *array);
void debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent, struct debugfs_regset32 *regset);
void debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs, void *base,
			  const char *prefix);
void debugfs_create_devm_seqfile(struct device *dev, const char *name, struct dentry *parent,
				 int (*read_fn)(struct seq_file *s, void *data));

ssize_t debugfs_read_file_bool(struct file *file, char __user *user_buf, size_t count, loff_t *ppos);
ssize_t debugfs_write_file_bool(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos);

/*
 * An attribute file over get and set functions (either may be null), read
 * and written as one number in fmt, guarded at every read and write.
 */
#define DEFINE_DEBUGFS_ATTRIBUTE_XSIGNED(__fops, __get, __set, __fmt, __is_signed)                     \
	static int __fops##_open(struct inode *inode, struct file *file)                                \
	{                                                                                                \
		return simple_attr_open(inode, file, __get, __set, __fmt);                              \
	}                                                                                                \
	static const struct file_operations __fops = {                                                 \
		.owner = nullptr,                                                                        \
		.read = debugfs_attr_read,                                                               \
		.write = (__is_signed) ? debugfs_attr_write_signed : debugfs_attr_write,                 \
		.open = __fops##_open,                                                                   \
		.release = simple_attr_release,                                                          \
	}
#define DEFINE_DEBUGFS_ATTRIBUTE(__fops, __get, __set, __fmt)                                          \
	DEFINE_DEBUGFS_ATTRIBUTE_XSIGNED(__fops, __get, __set, __fmt, false)
#define DEFINE_DEBUGFS_ATTRIBUTE_SIGNED(__fops, __get, __set, __fmt)                                   \
	DEFINE_DEBUGFS_ATTRIBUTE_XSIGNED(__fops, __get, __set, __fmt, true)
