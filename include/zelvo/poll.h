/*
 * Poll tables: how a file's poll operation joins the caller's wait, and
 * the wait tables of select and poll (fs/select.cpp). The poll and select
 * calls fill in the queueing function; a null table or function means the
 * caller only wants the current mask.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/wait.h>
#include <zelvo/time.h>
#include <zelvo/ktime.h>
#include <zelvo/fs.h>
#include <uapi/poll.h>

struct file;
struct poll_table_struct;

typedef void (*poll_queue_proc)(struct file *file, struct wait_queue_head *head, struct poll_table_struct *pt);

typedef struct poll_table_struct {
	poll_queue_proc qproc;
	/* The events the caller wants; all ones when it set no filter. */
	__poll_t key;
} poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *head, poll_table *p)
{
	if (p && p->qproc && head)
		p->qproc(filp, head, p);
}

static inline __poll_t poll_requested_events(const poll_table *p) { return p ? p->key : ~(__poll_t)0; }

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
	pt->qproc = qproc;
	pt->key = ~(__poll_t)0;
}

/* What a file that never blocks reports. */
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

/* The events select's three sets stand for. */
#define POLLIN_SET (EPOLLRDNORM | EPOLLRDBAND | EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLNVAL)
#define POLLOUT_SET (EPOLLWRBAND | EPOLLWRNORM | EPOLLOUT | EPOLLERR | EPOLLNVAL)
#define POLLEX_SET (EPOLLPRI | EPOLLNVAL)
static_assert(POLLIN_SET == 0xf9 && POLLOUT_SET == 0x32c && POLLEX_SET == 0x22);

/* The file's readiness: its poll operation, or always ready without one. */
static inline __poll_t vfs_poll(struct file *file, struct poll_table_struct *pt)
{
	if (!file->f_op->poll)
		return DEFAULT_POLLMASK;
	return file->f_op->poll(file, pt);
}
static inline bool file_can_poll(const struct file *file) { return file->f_op->poll != nullptr; }

/* One registration of a select or poll call on one wait queue. */
struct poll_wait_entry {
	struct file *file;
	__poll_t key;
	struct wait_queue_entry wait;
	/* Null once the head announced it goes away. */
	struct wait_queue_head *wait_address;
};

#define POLL_INLINE_ENTRIES 18

/* The per-call wait table; it lives on the caller's stack. */
struct poll_wait_table {
	poll_table pt;
	struct poll_entry_page *table;
	struct task_struct *polling_task;
	int triggered;
	int error;
	int inline_index;
	struct poll_wait_entry inline_entries[POLL_INLINE_ENTRIES];
};

void poll_initwait(struct poll_wait_table *pwq);
void poll_freewait(struct poll_wait_table *pwq);
void poll_wait_register(struct file *file, struct wait_queue_head *head, poll_table *pt);
int poll_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);

/* Slack in nanoseconds for a sleep until the absolute monotonic end. */
u64 select_timer_slack(const struct timespec64 *end_time);
/* 0 or -EINVAL; {0, 0} means no waiting. */
int poll_set_end_time(struct timespec64 *end, s64 sec, s64 nsec);
/* The absolute expiry of a sleep until end (the largest time for the far future). */
ktime_t poll_end_time_expiry(const struct timespec64 *end);
/* Sleeps until a matching wake-up, a signal or expires (null: no limit): 0 when it ran out. */
int poll_schedule_timeout(struct poll_wait_table *pwq, unsigned int state, ktime_t *expires, u64 slack);

/* How a call reports the time it did not wait. */
enum poll_time_type {
	PT_TIMEVAL = 0,
	PT_TIMESPEC = 1,
	PT_OLD_TIMESPEC = 2,
};

/* The cores of the calls; end_time null waits without limit. */
int select_core(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec64 *end_time);
int poll_core(void __user *ufds, unsigned int nfds, struct timespec64 *end_time);
int poll_select_finish_time(struct timespec64 *end, void __user *user_ptr, enum poll_time_type kind, int result);
/* After a mask-setting wait: the saved mask goes back unless the call was interrupted. */
void poll_restore_saved_sigmask_unless(bool interrupted);
