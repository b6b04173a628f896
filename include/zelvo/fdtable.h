/*
 * Descriptor tables (fs/file.cpp): one per process unless shared. Until
 * tables grow, a table holds the first NR_OPEN_DEFAULT descriptors in a
 * fixed array with a bit per reserved or open number.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

struct task_struct;
struct kmem_cache;

#define NR_OPEN_DEFAULT 32

struct file;

struct files_struct {
	atomic_t count;
	unsigned int next_fd;
	/* Reserved or open descriptors. */
	unsigned long open_fds;
	struct file *fd_array[NR_OPEN_DEFAULT];
};

extern struct files_struct init_files;
extern struct kmem_cache *files_cachep;

/* A copy of the table (at most max_fds descriptors), or an error pointer. */
struct files_struct *dup_fd(struct files_struct *oldf, unsigned int max_fds);
/* Drops a reference; the last one closes every descriptor and frees the table. */
void put_files_struct(struct files_struct *files);
/* The largest hard limit of open files ("nr_open"). */
extern unsigned int sysctl_nr_open;
/* Detaches the task's table and drops it. */
void exit_files(struct task_struct *tsk);
