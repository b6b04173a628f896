/*
 * Poll tables: how a file's poll operation joins the caller's wait. The
 * poll and select calls fill in the queueing function; a null table or
 * function means the caller only wants the current mask.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/wait.h>
#include <uapi/poll.h>

struct file;
struct poll_table_struct;

typedef void (*poll_queue_proc)(struct file *file, struct wait_queue_head *head, struct poll_table_struct *pt);

typedef struct poll_table_struct {
	poll_queue_proc _qproc;
	__poll_t _key;
} poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *head, poll_table *p)
{
	if (p && p->_qproc && head)
		p->_qproc(filp, head, p);
}

/* What a file that never blocks reports. */
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)
