/*
 * I/O contexts of tasks (block/blk-ioc.cpp): the I/O priority that the
 * tasks using one context share, and the links (io_cq) from a context to
 * the per-queue records of schedulers that keep state per task.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/workqueue.h>
#include <zelvo/xarray.h>

struct task_struct;
struct request_queue;
struct kmem_cache;

struct io_context {
	atomic_long_t refcount;
	/* Tasks using the context. */
	atomic_t active_ref;
	/* Class in bits 13-15, level in bits 0-2; 0 derives it from the task. */
	unsigned short ioprio;
	spinlock_t lock;
	/* io_cq records by queue id. */
	struct xarray icq_tree;
	/* The last one found (read under RCU). */
	struct io_cq *icq_hint;
	struct hlist_head icq_list;
	struct work_struct release_work;
};

/* io_cq flags. */
#define ICQ_EXITED (1u << 2)
#define ICQ_DESTROYED (1u << 3)

/* A context's link to a queue; a scheduler's own fields follow it. */
struct io_cq {
	struct request_queue *q;
	struct io_context *ioc;
	/* On the queue's list; once destroyed, the cache to free the record to. */
	union {
		struct list_head q_node;
		struct kmem_cache *icq_cache;
	};
	/* On the context's list; once destroyed, the head of the deferred free. */
	union {
		struct hlist_node ioc_node;
		struct callback_head icq_rcu_head;
	};
	u32 flags;
};

/* 0, -EPERM when the caller may not change the task, the security hook's error, or -ENOMEM. */
int set_task_ioprio(struct task_struct *task, int ioprio);
/* At fork: the child shares the context (DUP_IO) or copies a set class: 0 or -ENOMEM. */
int copy_io_context(u64 clone_flags, struct task_struct *tsk);
/* Detaches the task's context; the last active user runs the schedulers' exits. */
void task_exit_io_context(struct task_struct *task);
void put_io_context(struct io_context *ioc);
/* The current task's link to q, or null (the caller holds the queue lock). */
struct io_cq *ioc_lookup_icq(struct request_queue *q);
/* The current task's link to q, made when missing, with a context reference; null on failure. */
struct io_cq *ioc_find_get_icq(struct request_queue *q);
/* Destroys every link of the queue (its scheduler is going away). */
void queue_clear_io_cqs(struct request_queue *q);

/* Start-up: the "blkdev_ioc" slab. */
int blk_ioc_init(void);

/* I/O priorities (block/ioprio.cpp). */
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK 0x7u
#define IOPRIO_PRIO_CLASS(ioprio) (((ioprio) >> IOPRIO_CLASS_SHIFT) & 0x7)
#define IOPRIO_PRIO_LEVEL(ioprio) ((ioprio) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(klass, level) ((u16)(((klass) << IOPRIO_CLASS_SHIFT) | (level)))
enum {
	IOPRIO_CLASS_NONE = 0,
	IOPRIO_CLASS_RT = 1,
	IOPRIO_CLASS_BE = 2,
	IOPRIO_CLASS_IDLE = 3,
	IOPRIO_CLASS_INVALID = 7,
};
/* Selectors of ioprio_set and ioprio_get. */
enum {
	IOPRIO_WHO_PROCESS = 1,
	IOPRIO_WHO_PGRP = 2,
	IOPRIO_WHO_USER = 3,
};
/* The task's effective priority: its context's when a class is set, else derived from nice and policy. */
int __get_task_ioprio(struct task_struct *p);
/* Whether the caller may ask for the priority: 0, -EPERM or -EINVAL. */
int ioprio_check_cap(int ioprio);
long ioprio_set(int which, int who, int ioprio);
long ioprio_get(int which, int who);
