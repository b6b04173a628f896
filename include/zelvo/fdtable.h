/*
 * Descriptor tables (fs/file.cpp): one per process unless shared. The
 * descriptors themselves come with the file layer; until then a table is
 * its count of users and the lowest free number.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

struct task_struct;
struct kmem_cache;

struct files_struct {
	atomic_t count;
	unsigned int next_fd;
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
