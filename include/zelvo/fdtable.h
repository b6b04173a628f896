/*
 * Descriptor tables (fs/file.cpp): one per process unless shared, mapping
 * small numbers to references on open files, with a close-on-exec bit per
 * descriptor. The table holds the embedded 32 descriptors; growing it
 * beyond them comes with the descriptor system calls.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/wait.h>

struct task_struct;
struct kmem_cache;
struct file;

#define NR_OPEN_DEFAULT 32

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
	/* No descriptor below it is free. */
	unsigned int next_fd;
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	unsigned long full_fds_bits_init[1];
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

/* The lowest free descriptor, reserved (O_CLOEXEC in flags marks it): or -EMFILE. */
int get_unused_fd_flags(unsigned int flags);
/* Gives back a reserved descriptor that never got a file. */
void put_unused_fd(unsigned int fd);
/* Installs file (its reference passes to the table) in a reserved descriptor. */
void fd_install(unsigned int fd, struct file *file);
/* Takes the file out of the descriptor and closes it: 0, its flush result, or -EBADF. */
int close_fd(unsigned int fd);
/* A counted reference to the current task's file, or null; fget refuses O_PATH files. */
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
