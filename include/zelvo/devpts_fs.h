/*
 * Devpts (fs/devpts/): one instance per mount holding a "ptmx" node and
 * one character-device node per open pseudo-terminal slave, named by the
 * terminal's index. The pseudo-terminal driver finds the instance from an
 * opened ptmx file and allocates, creates and removes through it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/uidgid.h>
#include <zelvo/idr.h>

struct file;
struct dentry;
struct vfsmount;
struct super_block;

/* Terminals per instance at most, and the default of "max=". */
#define DEVPTS_MAX_PTYS (1 << 20)
#define DEVPTS_SUPER_MAGIC 0x1cd1
/* The slaves' character-device major; ptmx is 5:2. */
#define DEVPTS_SLAVE_MAJOR 136

struct pts_mount_opts {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	/* May use the part of the system-wide limit kept back by "reserve". */
	int reserve;
	int max;
};
static_assert(sizeof(kuid_t) == 4 && sizeof(umode_t) == 2);
static_assert(__builtin_offsetof(struct pts_mount_opts, mode) == 16 &&
	      __builtin_offsetof(struct pts_mount_opts, reserve) == 20 && sizeof(struct pts_mount_opts) == 28);

struct pts_fs_info {
	struct ida allocated_ptys;
	struct pts_mount_opts mount_opts;
	struct super_block *sb;
	struct dentry *ptmx_dentry;
};

/* The devpts mount behind an opened ptmx file that is instance fsi's: a counted mount or ERR_PTR(-ENODEV). */
struct vfsmount *devpts_mntget(struct file *file, struct pts_fs_info *fsi);
/* The instance behind an opened ptmx file, with an active reference on it, or ERR_PTR(-ENODEV). */
struct pts_fs_info *devpts_acquire(struct file *file);
/* Drops the reference devpts_acquire took. */
void devpts_release(struct pts_fs_info *fsi);

/* The lowest free index of the instance, counted system-wide: >= 0, -ENOSPC or the allocator's error. */
int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);
/* The slave node of index, holding priv: its dentry or an error pointer. */
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
/* What devpts_pty_new stored, or null when dentry is not a devpts node. */
void *devpts_get_priv(struct dentry *dentry);
/* Removes the slave node and drops the reference its creation kept. */
void devpts_pty_kill(struct dentry *dentry);

extern struct file_system_type devpts_fs_type;
/* Start-up: registers the type, then the kernel/pty limits: 0 or the registration's error. */
int devpts_type_init(void);
