/*
 * The file-system context of a task (fs/fs_struct.cpp): root, working
 * directory and umask, shared by threads that asked for it. The root and
 * working directory come with the name cache.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock_types.h>

struct task_struct;
struct kmem_cache;

struct fs_struct {
	int users;
	spinlock_t lock;
	int umask;
	/* An exec of one of the users is under way. */
	int in_exec;
};

extern struct fs_struct init_fs;
extern struct kmem_cache *fs_cachep;

/* A copy of the context, or null. */
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
/* Detaches the task's context and frees it with its last user. */
void exit_fs(struct task_struct *tsk);
/* Whether the current task's root is not its mount namespace's (never, until roots exist). */
bool current_is_chrooted(void);
