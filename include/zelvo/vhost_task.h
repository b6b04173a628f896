/*
 * Worker threads inside a user process (kernel/vhost_task.cpp): a driver's
 * work function runs in a thread of the caller's process until the driver
 * stops it or the process is killed.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/completion.h>
#include <zelvo/mutex.h>

struct task_struct;

/* Bits of the flags word. */
#define VHOST_TASK_FLAGS_STOP 0
#define VHOST_TASK_FLAGS_KILLED 1

struct vhost_task {
	/* Returns true when it did work; false lets the thread sleep. */
	bool (*fn)(void *data);
	/* Called once, instead of a stop, when the process is killed. */
	void (*handle_sigkill)(void *data);
	void *data;
	struct completion exited;
	unsigned long flags;
	struct task_struct *task;
	/* Orders a stop against the thread's own exit after a fatal signal. */
	struct mutex exit_mutex;
};

/* A stopped worker thread of the calling process named name, or null. */
struct vhost_task *vhost_task_create(bool (*fn)(void *), void (*handle_sigkill)(void *), void *arg,
				     const char *name);
/* Lets the new thread run for the first time. */
void vhost_task_start(struct vhost_task *vtsk);
/* Wakes the thread to look for work. */
void vhost_task_wake(struct vhost_task *vtsk);
/* Stops the thread (unless it was killed), waits for it to end and frees the record. */
void vhost_task_stop(struct vhost_task *vtsk);
