/*
 * The file-system context of a task (fs/fs_struct.cpp): root, working
 * directory and umask, shared by threads that asked for it. Lock-free
 * readers of root and pwd retry while seq is odd or moved.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/path.h>
#include <arch/barrier.h>

struct task_struct;
struct kmem_cache;

struct fs_struct {
	/* Tasks sharing the record; changed under lock. */
	int users;
	spinlock_t lock;
	/* Bumped before and after every change of root or pwd. */
	u32 seq;
	int umask;
	/* An exec of one of the users is under way. */
	int exec_pending;
	struct path root;
	struct path pwd;
};

extern struct fs_struct init_fs;
extern struct kmem_cache *fs_cachep;

/* The current task's file-creation mask. */
int current_umask(void);
/* A copy of the context (counted root and pwd), or null. */
struct fs_struct *copy_fs_struct(struct fs_struct *old);
/* Drops root and pwd and frees the record. */
void free_fs_struct(struct fs_struct *fs);
/* Detaches the task's context and frees it with its last user. */
void exit_fs(struct task_struct *tsk);
/* Gives the current task a private copy of its context: 0 or -ENOMEM. */
int unshare_fs_struct(void);
/* Install a counted copy of path as root / working directory, dropping the old one. */
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
/* Counted copies of root / pwd, taken under the lock. */
void get_fs_root(struct fs_struct *fs, struct path *root);
void get_fs_pwd(struct fs_struct *fs, struct path *pwd);
/* In every task, a root or working directory equal to old_root becomes new_root. */
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);

/*
 * Lock-free readers: sample with fs_seq_begin, copy the fields, and retry
 * while fs_seq_retry says a writer was active or came between.
 */
static inline u32 fs_seq_begin(const struct fs_struct *fs)
{
	u32 seq;

	while ((seq = READ_ONCE(fs->seq)) & 1)
		;
	smp_rmb();
	return seq;
}
static inline bool fs_seq_retry(const struct fs_struct *fs, u32 seq)
{
	smp_rmb();
	return READ_ONCE(fs->seq) != seq;
}
