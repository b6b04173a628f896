/*
 * eventfd (fs/eventfd.cpp): a 64-bit counter behind an anonymous file that
 * is readable while non-zero. Kernel code signals it with eventfd_signal,
 * from any context, and holds counters by reference.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/wait.h>
#include <zelvo/kref.h>
#include <uapi/poll.h>

struct file;
struct seq_file;
typedef unsigned int __poll_t;

struct eventfd_ctx {
	struct kref refcount;
	/* Its lock, taken with interrupts disabled, guards count. */
	struct wait_queue_head wqh;
	/* User writes stop at all ones less one; only eventfd_signal reaches all ones. */
	u64 count;
	unsigned int flags;
	int id;
};

#define EFD_SHARED_FCNTL_FLAGS (EFD_CLOEXEC | EFD_NONBLOCK)
#define EFD_FLAGS_SET (EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE)

/* Adds n (saturating at all ones) and wakes readers: the amount added, 0 on recursion. */
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);
u64 eventfd_signal_masked(struct eventfd_ctx *ctx, u64 n, __poll_t mask);
/* With the lock held: takes the whole count, or 1 in semaphore mode. */
void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt);
struct file *eventfd_fget(int fd);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
/* 0 when a value was read, -EAGAIN when the counter was zero; wait leaves the queue. */
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, u64 *cnt);
/* The descriptor of a new eventfd, or an error. */
int eventfd_create(unsigned int count, int flags);
/* fdinfo text. */
void eventfd_show_fdinfo(struct seq_file *m, struct file *f);
