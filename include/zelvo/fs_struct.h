/*
 * The file-system context of a task (fs/fs_struct.cpp): root, working
 * directory and umask, shared by threads that asked for it. Lock-free
 * readers of root and pwd retry while seq is odd or moved.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/path.h>

struct task_struct;
struct kmem_cache;

struct fs_struct {
	int users;
	spinlock_t lock;
	/* Bumped before and after every change of root or pwd. */
	u32 seq;
	int umask;
	/* An exec of one of the users is under way. */
	int in_exec;
	struct path root;
	struct path pwd;
};

extern struct fs_struct init_fs;
extern struct kmem_cache *fs_cachep;

/* A copy of the context (counted root and pwd), or null. */
struct fs_struct *copy_fs_struct(struct fs_struct *old);
/* Drops root and pwd and frees the record. */
void free_fs_struct(struct fs_struct *fs);
/* Detaches the task's context and frees it with its last user. */
void exit_fs(struct task_struct *tsk);
/* Install a counted copy of path as root / working directory, dropping the old one. */
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
/* Whether the current task's root is not its mount namespace's (never, until roots exist). */
bool current_is_chrooted(void);
