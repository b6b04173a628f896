// The collector thread of a writable mount: it sleeps until there is
// erasing, checking or collecting to do, then runs one pass at a time at a
// low priority. SIGHUP wakes it (blocked during a pass, so a wake-up cannot
// cut a pass short), SIGKILL ends it, SIGSTOP stops it until SIGCONT.
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kthread.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/sched.h>
#include <zelvo/sched/policy.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/timer.h>

#include "records.h"

// The handler value with which a kernel thread receives the signals the
// kernel sends it (they stay pending for dequeue_signal; others are ignored).
#define GC_SIGNAL_RECEIVED 3UL

// Passes are never run back to back: inode readers get ahead after boot.
#define GC_PASS_DELAY 5

void jffs2_gc_trigger(struct jffs2_sb_info *c)
{
	if (c->gc_task && jffs2_thread_should_wake(c))
		send_sig(SIGHUP, c->gc_task, 1);
}

static void hup_mask(int how)
{
	kernel_sigset_t hupmask;

	sigset_clear(&hupmask);
	sigset_add(&hupmask, SIGHUP);
	sigprocmask(how, &hupmask, nullptr);
}

// Takes the pending signals: true when the thread is to end.
static bool jffs2_gc_take_signals(void)
{
	struct siginfo_core info;
	enum pid_type type;
	int sig;

	for (;;) {
		spin_lock_irq(&current->sighand->siglock);
		sig = dequeue_signal(current, &current->blocked, &info, &type);
		spin_unlock_irq(&current->sighand->siglock);
		switch (sig) {
		case 0:
			return false;
		case SIGKILL:
			return true;
		case SIGSTOP:
			// Stopped until the signal code continues it (or kills it).
			set_current_state(TASK_STOPPED);
			schedule();
			break;
		default:
			// SIGHUP has done its work by waking the thread.
			break;
		}
	}
}

static int jffs2_gc_thread(void *_c)
{
	auto *c = (struct jffs2_sb_info *)_c;

	kernel_sigaction(SIGKILL, GC_SIGNAL_RECEIVED);
	kernel_sigaction(SIGSTOP, GC_SIGNAL_RECEIVED);
	kernel_sigaction(SIGHUP, GC_SIGNAL_RECEIVED);
	c->gc_task = current;
	complete(&c->gc_thread_start);
	set_user_nice(current, 10);

	for (;;) {
		hup_mask(SIG_UNBLOCK_HOW);
		if (!jffs2_thread_should_wake(c)) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (!signal_pending(current) && !kthread_should_stop())
				schedule();
			__set_current_state(TASK_RUNNING);
		}
		schedule_timeout_interruptible(GC_PASS_DELAY);
		if (kthread_should_stop())
			break;
		if (jffs2_gc_take_signals())
			break;
		hup_mask(SIG_BLOCK_HOW);
		if (jffs2_garbage_collect_pass(c) == -ENOSPC) {
			pr_notice("jffs2: No space for garbage collection. Aborting GC thread\n");
			break;
		}
	}
	c->gc_task = nullptr;
	kthread_complete_and_exit(&c->gc_thread_exit, 0);
}

int jffs2_start_gc_thread(struct jffs2_sb_info *c)
{
	struct task_struct *tsk;

	BUG_ON(c->gc_task);
	init_completion(&c->gc_thread_start);
	init_completion(&c->gc_thread_exit);

	tsk = kthread_create_on_node(jffs2_gc_thread, c, -1, "jffs2_gcd_mtd%d", c->mtd->index);
	if (IS_ERR(tsk)) {
		pr_warn("jffs2: fork failed for JFFS2 garbage collect thread: %ld\n", -PTR_ERR(tsk));
		complete(&c->gc_thread_exit);
		return (int)PTR_ERR(tsk);
	}
	wake_up_process(tsk);
	wait_for_completion(&c->gc_thread_start);
	return task_pid_nr(tsk);
}

void jffs2_stop_gc_thread(struct jffs2_sb_info *c)
{
	if (c->gc_task) {
		send_sig(SIGKILL, c->gc_task, 1);
		wait_for_completion(&c->gc_thread_exit);
	}
}
