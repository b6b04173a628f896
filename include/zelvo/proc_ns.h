/*
 * Namespaces as files (fs/nsfs.cpp): each namespace gets one dentry on the
 * internal "nsfs", made on demand and kept in the namespace's `stashed`.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ns_common.h>
#include <zelvo/fs.h>

struct path;
struct file;
struct inode;
struct task_struct;

#define NSFS_MAGIC 0x6e736673

/* ioctls of a namespace file. */
#define NS_GET_USERNS 0x2000b701
#define NS_GET_PARENT 0x2000b702
#define NS_GET_NSTYPE 0x2000b703
#define NS_GET_OWNER_UID 0x2000b704

/* What a callback of ns_get_path_cb gives: a counted namespace or null. */
typedef struct namespace_common *ns_get_path_helper_t(void *data);

/* The nsfs path of the task's namespace of that kind: 0, -ENOENT or -ENOMEM. */
int ns_get_path(struct path *path, struct task_struct *task, const struct namespace_ops *ops);
int ns_get_path_cb(struct path *path, ns_get_path_helper_t *cb, void *data);
/* A new close-on-exec read-only descriptor of the namespace get gives for ns. */
int open_related_ns(struct namespace_common *ns, struct namespace_common *(*get)(struct namespace_common *ns));
/* "kind:[inum]" into buf: its length, or -ENOENT. */
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct namespace_ops *ops);
bool proc_ns_file(const struct file *file);
/* The namespace behind an nsfs inode. */
static inline struct namespace_common *get_proc_ns(const struct inode *inode)
{
	return (struct namespace_common *)inode->i_fs_private;
}
/* Mounts nsfs; a failure stops start-up. */
void nsfs_init_boot(void);
