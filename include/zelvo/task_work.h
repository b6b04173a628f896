/*
 * Task work (kernel/task_work.cpp): callbacks queued on a task that the
 * task runs itself, newest first, before it returns to user mode or when
 * it exits.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>

typedef void (*task_work_func_t)(struct callback_head *head);

/* How the task learns of new work. */
enum task_work_notify_mode {
	TASK_WORK_NOTIFY_NONE = 0,
	TASK_WORK_NOTIFY_RESUME = 1,
	TASK_WORK_NOTIFY_SIGNAL = 2,
	TASK_WORK_NOTIFY_SIGNAL_NO_IPI = 3,
	/* The current task, from interrupt-like context: through interrupt-context work. */
	TASK_WORK_NOTIFY_NMI_CURRENT = 4,
};

/* The sentinel of a list closed for good. */
extern struct callback_head task_work_exited;

static inline void init_task_work(struct callback_head *twork, task_work_func_t func) { twork->func = func; }
static inline bool task_work_pending(const struct task_struct *task) { return READ_ONCE(task->work_list); }

int task_work_queue(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode mode);
struct callback_head *task_work_cancel_func(struct task_struct *task, task_work_func_t func);
void task_work_run_pending(void);
