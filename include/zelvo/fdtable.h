/*
 * Descriptor tables (fs/file.cpp): one per process unless shared. Small
 * integers map to references on open files, with a close-on-exec bit each;
 * the first 32 descriptors live inside the table itself.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kernel.h>
#include <zelvo/atomic.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>
#include <zelvo/rcupdate.h>
#include <zelvo/file.h>

struct task_struct;
struct kmem_cache;
struct file;

#define NR_OPEN_DEFAULT BITS_PER_LONG
#define NR_OPEN_MAX ~0U

struct fdtable {
	unsigned int max_fds;
	struct file **fd;
	unsigned long *close_on_exec;
	unsigned long *open_fds;
	unsigned long *full_fds_bits;
	struct callback_head rcu;
};

struct files_struct {
	atomic_t count;
	bool resize_in_progress;
	struct wait_queue_head resize_wait;
	struct fdtable *fdt;
	struct fdtable fdtab;
	spinlock_t table_lock;
	unsigned int next_fd;
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	unsigned long full_fds_bits_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

/* A range of descriptors a copy leaves out. */
struct fd_range {
	unsigned int from, to;
};

extern struct files_struct init_files;
extern struct kmem_cache *files_cachep;

static inline struct fdtable *files_fdtable(struct files_struct *files) { return READ_ONCE(files->fdt); }

/* A private copy of the table, leaving out the descriptors of punch_hole; or an error pointer. */
/* Points a zeroed table at its embedded descriptors, count 1. */
void files_struct_init(struct files_struct *files);
struct files_struct *dup_fd(struct files_struct *oldf, struct fd_range *punch_hole);
/* Drops a reference; the last one closes every descriptor and frees the table. */
void put_files_struct(struct files_struct *files);
/* The largest hard limit of open files ("nr_open"). */
extern unsigned int sysctl_nr_open;
/* Detaches the task's table and drops it. */
void exit_files(struct task_struct *tsk);
/* Closes every descriptor marked close-on-exec. */
void do_close_on_exec(struct files_struct *files);
/* Calls f(p, file, fd) for each installed descriptor from n up; the first non-zero result. */
int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p);
struct file *task_lookup_fd_rcu(struct task_struct *task, unsigned int fd);
struct file *task_lookup_next_fd_rcu(struct task_struct *task, unsigned int *fd);
/* Takes the file out of descriptor fd without closing it (null when none). */
struct file *file_close_fd(unsigned int fd);
