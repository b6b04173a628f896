// The RCU tasks-trace flavour. On one processor only the grace-period
// thread runs while it scans: every other task is either outside a read
// section or was switched out inside one and put itself on the
// blocked-readers list. A grace period inspects those tasks and keeps the
// readers among them as holdouts, polling with a back-off from one jiffy
// up to a second, until each has left its section. Callbacks are batched:
// lazily for up to 25 jiffies, at once for a synchronous waiter or a
// long queue.
#include <zelvo/rcupdate_trace.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_wait.h>
#include <zelvo/rcu_segcblist.h>
#include <zelvo/kthread.h>
#include <zelvo/err.h>
#include <zelvo/rcuwait.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/mutex.h>
#include <zelvo/completion.h>
#include <zelvo/timer.h>
#include <zelvo/irq_work.h>
#include <zelvo/workqueue.h>
#include <zelvo/jiffies.h>
#include <zelvo/irqflags.h>
#include <zelvo/bottom_half.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/log2.h>
#include <zelvo/list.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include "rcu.h"

#undef MODULE_PARAM_PREFIX
// The parameters below carry this prefix, so a setting reads, for example,
// rcupdate.rcu_task_lazy_lim. Those with mode 0444 are read-only at run time; those with 0644 can
// be changed while grace periods run.
#define MODULE_PARAM_PREFIX "rcupdate."

// Grace-period thread states, for diagnostics.
enum {
	RTGS_WAIT_WAIT_CBS = 11,
	RTGS_INVOKE_CBS = 10,
	RTGS_POST_GP = 8,
	RTGS_SCAN_HOLDOUTS = 7,
	RTGS_WAIT_SCAN_HOLDOUTS = 6,
	RTGS_POST_SCAN_TASKLIST = 5,
	RTGS_SCAN_TASKLIST = 4,
	RTGS_PRE_WAIT_GP = 3,
	RTGS_WAIT_GP = 2,
};

// Both limits count jiffies: ten minutes until a stall report, ten seconds until the first
// informational message.
#define RCU_TASK_STALL_TIMEOUT (HZ * 60 * 10)
#define RCU_TASK_STALL_INFO (HZ * 10)
#define RCU_TASKS_LAZY_LIM 32

// A negative value keeps the built-in lazy delay, zero turns lazy batching off, and a positive
// value is the delay in milliseconds.
static int rcu_tasks_trace_lazy_ms = -1;
module_param(rcu_tasks_trace_lazy_ms, int, 0444);
static int rcu_task_lazy_lim = RCU_TASKS_LAZY_LIM;
module_param(rcu_task_lazy_lim, int, 0444);
static int rcu_task_collapse_lim = 10;
module_param(rcu_task_collapse_lim, int, 0444);
static int rcu_task_contend_lim = 100;
module_param(rcu_task_contend_lim, int, 0444);
static int rcu_task_enqueue_lim = -1;
module_param(rcu_task_enqueue_lim, int, 0444);
// Each informational message multiplies the wait for the next one by this factor within a grace
// period.
static int rcu_task_stall_info_mult = 3;
module_param(rcu_task_stall_info_mult, int, 0444);
static int rcu_task_stall_info = RCU_TASK_STALL_INFO;
module_param(rcu_task_stall_info, int, 0644);
static int rcu_task_stall_timeout = RCU_TASK_STALL_TIMEOUT;
module_param(rcu_task_stall_timeout, int, 0644);
static int rcu_task_ipi_delay = 0;
module_param(rcu_task_ipi_delay, int, 0644);
static int rcu_cpu_stall_suppress_at_boot;
module_param(rcu_cpu_stall_suppress_at_boot, int, 0444);

static bool rcu_task_cb_adjust;
static int rcu_task_cpu_ids;

struct rcu_tasks_flavour;
typedef void (*rcu_tasks_gp_func_t)(struct rcu_tasks_flavour *fl);
typedef void (*rcu_tasks_holdouts_func_t)(struct list_head *hop);
typedef void (*rcu_tasks_per_task_func_t)(struct task_struct *t, struct list_head *hop);
typedef void (*rcu_tasks_check_func_t)(struct list_head *hop, bool needreport, bool *firstreport);

// Callbacks and blocked readers of one queue. The code that changes the lists or the urgent count
// does so with local interrupts off, which keeps out everything else on a single processor.
struct rcu_tasks_queue {
	struct rcu_segcblist callbacks;
	spinlock_t lock;
	unsigned long lock_jiffies;
	unsigned long lock_retries;
	struct timer_list lazy_wait_timer;
	// How many more checks may start a grace period for pending callbacks without waiting for the
	// lazy timer. It drops by one at each such check while lazy batching is on.
	s32 urgent_count;
	struct work_struct invoke_work;
	struct irq_work wake_irq_work;
	// One head per queue, reused by each barrier. That works because barrier_mutex is held until
	// the completion has fired.
	struct callback_head barrier_head;
	struct list_head blocked_tasks;
	struct list_head exiting_tasks;
	s32 cpu;
	s32 index;
	struct rcu_tasks_flavour *flavour;
};

// The grace-period machinery of one flavour. The step pointers stay null until
// rcu_tasks_trace_start_up fills them in, so no grace period may run before that.
struct rcu_tasks_flavour {
	struct rcuwait cb_waiter;
	spinlock_t cb_lock;
	// Held across a grace period and the callbacks run after it, so the thread and a caller
	// running its own grace period cannot overlap.
	struct mutex gp_mutex;
	s32 thread_state;
	s32 pause_jiffies;
	s32 first_poll_jiffies;
	u32 state_jiffies;
	u32 gp_start_jiffies;
	// The low two bits are zero between grace periods and one during a grace period; the rest
	// counts. One grace period takes it from 0 to 1 and then to 4.
	u32 gp_seq;
	u32 checks_sent;
	u32 checks_failed;
	struct task_struct *kthread;
	u32 lazy_delay;
	rcu_tasks_gp_func_t gp_body;
	rcu_tasks_holdouts_func_t step_prepare;
	rcu_tasks_per_task_func_t step_per_task;
	rcu_tasks_holdouts_func_t step_post_scan;
	rcu_tasks_check_func_t step_check_holdouts;
	rcu_tasks_gp_func_t step_finish;
	call_rcu_func_t enqueue_func;
	struct rcu_tasks_queue *queues;
	struct rcu_tasks_queue **queue_array;
	s32 enqueue_shift;
	s32 enqueue_lim;
	s32 dequeue_lim;
	u32 dequeue_gpseq;
	struct mutex barrier_mutex;
	atomic_t barrier_count;
	struct completion barrier_completion;
	u32 barrier_seq;
	const char *title;
	const char *short_name;
};

static void rcu_tasks_irq_wake(struct irq_work *iwp);
static void rcu_tasks_work_fn(struct work_struct *work);
static void rcu_tasks_wait_gp(struct rcu_tasks_flavour *fl);

static struct rcu_tasks_queue rcu_tasks_trace_queue;
static struct rcu_tasks_flavour rcu_tasks_trace = {
	.cb_waiter = {nullptr},
	.cb_lock = {},
	.gp_mutex = __MUTEX_INITIALIZER(rcu_tasks_trace.gp_mutex),
	.thread_state = 0,
	.pause_jiffies = 1,
	.first_poll_jiffies = 1,
	.state_jiffies = 0,
	.gp_start_jiffies = 0,
	.gp_seq = 0,
	.checks_sent = 0,
	.checks_failed = 0,
	.kthread = nullptr,
	.lazy_delay = 25,
	.gp_body = rcu_tasks_wait_gp,
	.step_prepare = nullptr,
	.step_per_task = nullptr,
	.step_post_scan = nullptr,
	.step_check_holdouts = nullptr,
	.step_finish = nullptr,
	.enqueue_func = call_rcu_tasks_trace,
	.queues = &rcu_tasks_trace_queue,
	.queue_array = nullptr,
	.enqueue_shift = 0,
	.enqueue_lim = 1,
	.dequeue_lim = 1,
	.dequeue_gpseq = 0,
	.barrier_mutex = __MUTEX_INITIALIZER(rcu_tasks_trace.barrier_mutex),
	.barrier_count = ATOMIC_INIT(0),
	.barrier_completion = COMPLETION_INITIALIZER(rcu_tasks_trace.barrier_completion),
	.barrier_seq = (u32)-200,
	.title = "RCU Tasks Trace",
	.short_name = "rcu_tasks_trace",
};

// A check interrupt is outstanding on this processor.
static u8 trace_ipi_pending;
// Follows the length of the holdout list; it changes only together with a task's link and
// reference.
static s32 n_trace_holdouts;

// Compares sequence numbers across wraparound, as long as they lie less than half the range apart:
// a = 2 and b = 0xfffffffe give a difference of 4, so a counts as later.
static inline bool seq_at_or_after(u32 a, u32 b) { return (s32)(a - b) >= 0; }

static void set_tasks_gp_state(struct rcu_tasks_flavour *fl, int state)
{
	fl->thread_state = state;
	fl->state_jiffies = (u32)jiffies;
}

// The grace-period sequence at whose end a grace period that starts after now has ended.
static inline u32 tasks_gp_snap(struct rcu_tasks_flavour *fl) { return (READ_ONCE(fl->gp_seq) + 7) & ~3u; }

// ---- The special word ----

u8 rcu_trc_cmpxchg_need_qs(struct task_struct *t, u8 old, u8 newv)
{
	// The whole word is exchanged, not just need_qs, so that the blocked flag beside it is carried
	// over unchanged. The return value is the need_qs that was found; anything other than old
	// means nothing was stored.
	union rcu_special_trace cur, next;

	cur.s = READ_ONCE(t->trace_special.s);
	if (cur.b.need_qs != old)
		return cur.b.need_qs;
	next = cur;
	next.b.need_qs = newv;
	u32 expected = cur.s;
	__atomic_compare_exchange_n(&t->trace_special.s, &expected, next.s, false, __ATOMIC_SEQ_CST,
				    __ATOMIC_SEQ_CST);
	cur.s = expected;
	return cur.b.need_qs;
}

static void trace_special_set_blocked(struct task_struct *t, u8 blocked)
{
	union rcu_special_trace cur, next;
	// A failed exchange reloads expected with the current word, so each retry starts from the
	// latest need_qs and cannot overwrite a change made to it.
	u32 expected = READ_ONCE(t->trace_special.s);
	do {
		cur.s = expected;
		next = cur;
		next.b.blocked = blocked;
	} while (!__atomic_compare_exchange_n(&t->trace_special.s, &expected, next.s, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST));
}

static inline u8 trace_need_qs(struct task_struct *t) { return READ_ONCE(t->trace_special.b.need_qs); }
static inline bool trace_blocked(struct task_struct *t) { return READ_ONCE(t->trace_special.b.blocked); }

// ---- Reader side ----

void rcu_tasks_trace_task_init(struct task_struct *t)
{
	t->trace_nesting = 0;
	// -1 means that no check interrupt is outstanding for this task.
	t->trace_ipi_cpu = -1;
	t->trace_special.s = 0;
	// The holdout code uses list_empty on this link to tell whether the task is already a holdout,
	// so it has to point to itself from the start.
	INIT_LIST_HEAD(&t->trace_holdout_link);
	INIT_LIST_HEAD(&t->trace_blocked_link);
	t->trace_blocked_cpu = 0;
}

void rcu_read_unlock_trace_special(struct task_struct *t)
{
	// The grace period found this reader inside its section and asked for a report. Dropping to
	// plain TRACE_QS_CHECKED is that report: the next pass of trace_check_holdouts releases a task
	// with exactly this value.
	if (trace_need_qs(t) == (TRACE_QS_CHECKED | TRACE_QS_REPORT)) {
		u8 result = rcu_trc_cmpxchg_need_qs(t, TRACE_QS_CHECKED | TRACE_QS_REPORT, TRACE_QS_CHECKED);
		WARN_ONCE(result != (TRACE_QS_CHECKED | TRACE_QS_REPORT), "%s: result = %d",
			  "rcu_read_unlock_trace_special", result);
	}
	if (trace_blocked(t)) {
		// The grace-period thread moves entries of the same list, so unlinking and clearing the
		// flag happen with interrupts off as one step.
		unsigned long flags;
		local_irq_save(flags);
		list_del_init(&t->trace_blocked_link);
		trace_special_set_blocked(t, 0);
		local_irq_restore(flags);
	}
	// Cleared last: a nesting of zero tells trace_inspect_reader that the task is outside a
	// section, which may hold only once the report and the list entry are dealt with.
	WRITE_ONCE(t->trace_nesting, 0);
}

// A reader switched out inside its section goes on the blocked list.
static void rcu_tasks_trace_qs_blkd(struct task_struct *t)
{
	struct rcu_tasks_queue *q = &rcu_tasks_trace_queue;
	unsigned long flags;

	local_irq_save(flags);
	t->trace_blocked_cpu = 0;
	// The queue is static and starts zeroed, so a reader may be switched out before start-up has
	// set up the list head. Start-up makes the same test and leaves a list that is in use alone.
	if (!q->blocked_tasks.next)
		INIT_LIST_HEAD(&q->blocked_tasks);
	list_add_tail(&t->trace_blocked_link, &q->blocked_tasks);
	trace_special_set_blocked(t, 1);
	local_irq_restore(flags);
}

void trace_task_switch_hook(struct task_struct *t)
{
	s32 n = READ_ONCE(t->trace_nesting);

	// Outside a section a lone report request can be answered here. Inside one the task is listed
	// once: the blocked flag keeps a second switch-out in the same section from adding the link
	// twice.
	if (trace_need_qs(t) == TRACE_QS_REPORT && !n)
		rcu_trc_cmpxchg_need_qs(t, TRACE_QS_REPORT, TRACE_QS_CHECKED);
	else if (n && n != (s32)0x80000000 && !trace_blocked(t))
		rcu_tasks_trace_qs_blkd(t);
}

void trace_exit_finish(struct task_struct *t)
{
	// Marks a task that the current grace period has not looked at as checked, so that it need not
	// be waited for.
	rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED);
	WARN_ON_ONCE(READ_ONCE(t->trace_nesting));
	if ((trace_need_qs(t) & TRACE_QS_REPORT) || trace_blocked(t)) {
		WARN_ON_ONCE(1);
		// A task should not exit inside a read section. If one does, it is still reported and
		// taken off the blocked list, so the list keeps no link to it.
		rcu_read_unlock_trace_special(t);
	} else {
		WRITE_ONCE(t->trace_nesting, 0);
	}
}

// ---- Callback queueing ----

static void rcu_tasks_irq_wake(struct irq_work *iwp)
{
	struct rcu_tasks_queue *q = container_of(iwp, struct rcu_tasks_queue, wake_irq_work);
	rcuwait_wake_up(&q->flavour->cb_waiter);
}

static void rcu_tasks_lazy_timer_fn(struct timer_list *tlp)
{
	struct rcu_tasks_queue *q = container_of(tlp, struct rcu_tasks_queue, lazy_wait_timer);
	struct rcu_tasks_flavour *fl = q->flavour;
	unsigned long flags;

	local_irq_save(flags);
	// While callbacks remain, the timer raises the urgent count to at least one and rearms itself,
	// so a later batch is also served. With an empty queue it stays off until the next lazy
	// enqueue arms it.
	if (!segcb_empty(&q->callbacks) && fl->lazy_delay) {
		if (!q->urgent_count)
			q->urgent_count = 1;
		mod_timer(&q->lazy_wait_timer, jiffies + fl->lazy_delay);
	}
	local_irq_restore(flags);
	rcuwait_wake_up(&fl->cb_waiter);
}

void call_rcu_tasks_trace(struct callback_head *rhp, rcu_callback_t func)
{
	struct rcu_tasks_flavour *fl = &rcu_tasks_trace;
	struct rcu_tasks_queue *q = fl->queues;
	unsigned long flags;

	rhp->next = nullptr;
	rhp->func = func;
	// The timer is set up by the thread before it publishes itself, so the timer may be touched
	// only when this is true. Without a thread the callback is just queued.
	bool havekthread = READ_ONCE(fl->kthread);
	local_irq_save(flags);
	if (!segcb_is_enabled(&q->callbacks)) {
		WARN_ON_ONCE(1);
		segcb_init(&q->callbacks);
	}
	// Two cases skip the lazy wait: a synchronous waiter, recognised by its callback function, and
	// a queue that already holds exactly the limit. With the default of 32 that is the 33rd
	// callback; equality keeps later ones from each causing a wake.
	bool needwake = func == wakeme_after_rcu || segcb_n_cbs(&q->callbacks) == rcu_task_lazy_lim;
	if (havekthread && !needwake && !timer_pending(&q->lazy_wait_timer)) {
		if (fl->lazy_delay)
			mod_timer(&q->lazy_wait_timer, jiffies + fl->lazy_delay);
		else
			needwake = segcb_empty(&q->callbacks);
	}
	// Gives several checks the right to start a grace period, so that callbacks arriving close
	// behind the urgent one are served as well.
	if (needwake)
		q->urgent_count = 3;
	segcb_enqueue(&q->callbacks, rhp);
	local_irq_restore(flags);
	// The wake goes through irq_work, so the caller does not wake the thread from its own context.
	if (needwake && havekthread)
		irq_work_queue(&q->wake_irq_work);

}

// What the grace-period thread needs: bit 0 callbacks are ready, bit 1 a
// grace period is needed.
static int rcu_tasks_check_cbs(struct rcu_tasks_flavour *fl)
{
	bool gpdone = poll_state_synchronize_rcu(fl->dequeue_gpseq);
	int ncbs = 0, needgpcb = 0;
	unsigned long flags;

	for (int i = 0; i < fl->dequeue_lim; i++) {
		struct rcu_tasks_queue *q = fl->queue_array ? fl->queue_array[i] : fl->queues;
		local_irq_save(flags);
		s32 n = segcb_n_cbs(&q->callbacks);
		if (n) {
			ncbs += n;
			// Callbacks whose grace period has ended move to the done part; newer ones get the
			// sequence at which they may run. At gp_seq 4 that is (4 + 7) & ~3 = 8, and at 5,
			// during a grace period, it is 12, since the running one may have missed them.
			segcb_advance(&q->callbacks, READ_ONCE(fl->gp_seq));
			(void)segcb_accelerate(&q->callbacks, tasks_gp_snap(fl));
		}
		// Pending callbacks alone do not start a grace period; the urgent count must be above zero
		// too. With a lazy delay of zero the count is not used up and stays until the queue is
		// empty.
		if (q->urgent_count > 0 && segcb_has_pending(&q->callbacks)) {
			if (fl->lazy_delay)
				q->urgent_count--;
			needgpcb |= 0x3;
		} else if (segcb_empty(&q->callbacks)) {
			q->urgent_count = 0;
		}
		// Bit 0 on its own lets the thread invoke ready callbacks without running a grace period
		// first.
		if (segcb_has_done(&q->callbacks))
			needgpcb |= 0x1;
		local_irq_restore(flags);
	}

	if (rcu_task_cb_adjust && ncbs <= rcu_task_collapse_lim && fl->enqueue_lim > 1) {
		fl->enqueue_shift = rcu_task_cpu_ids > 1 ? ilog2(roundup_pow_of_two(rcu_task_cpu_ids)) : 0;
		fl->enqueue_lim = 1;
		fl->dequeue_gpseq = (u32)get_state_synchronize_rcu();
		gpdone = false;
		pr_info("Starting switch %s to CPU-0 callback queuing.\n", fl->title);
	}
	if (rcu_task_cb_adjust && gpdone) {
		if (fl->enqueue_lim < fl->dequeue_lim) {
			fl->dequeue_lim = 1;
			pr_info("Completing switch %s to CPU-0 callback queuing.\n", fl->title);
		}
		if (fl->dequeue_lim == 1)
			for (int i = 1; fl->queue_array && i < rcu_task_cpu_ids; i++)
				WARN_ON_ONCE(fl->queue_array[i] && segcb_n_cbs(&fl->queue_array[i]->callbacks));
	}
	return needgpcb;
}

// Invokes the callbacks whose grace period has ended.
static void rcu_tasks_run_callbacks(struct rcu_tasks_flavour *fl, struct rcu_tasks_queue *q)
{
	struct cb_plain_list rcl;
	unsigned long flags;

	if (!segcb_n_cbs(&q->callbacks))
		return;
	cb_plain_list_init(&rcl);
	// Only the hand-over to the private list needs interrupts off. The callbacks then run with
	// them restored and may queue new callbacks on the same queue.
	local_irq_save(flags);
	segcb_advance(&q->callbacks, READ_ONCE(fl->gp_seq));
	segcb_take_done(&q->callbacks, &rcl);
	local_irq_restore(flags);

	s32 invoked = 0;
	for (struct callback_head *rhp = cb_plain_list_take(&rcl); rhp; rhp = cb_plain_list_take(&rcl)) {
		invoked++;
		rcu_invoke_checked(rhp);
		cond_resched();
	}

	local_irq_save(flags);
	// The count is lowered only after the callbacks have run, so until then the queue's total
	// still includes those being invoked.
	segcb_add_count(&q->callbacks, -invoked);
	(void)segcb_accelerate(&q->callbacks, tasks_gp_snap(fl));
	local_irq_restore(flags);
}

static void rcu_tasks_work_fn(struct work_struct *work)
{
	struct rcu_tasks_queue *q = container_of(work, struct rcu_tasks_queue, invoke_work);
	rcu_tasks_run_callbacks(q->flavour, q);
}

static void rcu_tasks_run_gp(struct rcu_tasks_flavour *fl, bool midboot)
{
	int needgpcb;

	mutex_lock(&fl->gp_mutex);
	if (midboot) {
		needgpcb = 0x2;
	} else {
		// The thread may sleep here for a long time. Releasing the mutex lets a caller without a
		// thread to rely on run its own grace period meanwhile.
		mutex_unlock(&fl->gp_mutex);
		set_tasks_gp_state(fl, RTGS_WAIT_WAIT_CBS);
		WRITE_ONCE(fl->cb_waiter.task, current);
		for (;;) {
			// The waiter is published and the state set before the check. A wake that comes
			// between the check and schedule then makes the thread runnable again instead of being
			// lost.
			set_current_state(TASK_IDLE);
			needgpcb = rcu_tasks_check_cbs(fl);
			if (needgpcb)
				break;
			schedule();
		}
		// The loop is left with the state still TASK_IDLE; this clears the waiter and sets the
		// thread running before it can block on the mutex.
		finish_rcuwait(&fl->cb_waiter);
		mutex_lock(&fl->gp_mutex);
	}

	if (needgpcb & 0x2) {
		set_tasks_gp_state(fl, RTGS_WAIT_GP);
		fl->gp_start_jiffies = (u32)jiffies;
		// Moves the sequence from idle to running, say 4 to 5. A callback queued from now on is
		// given 12 rather than 8 and waits for the next grace period.
		WRITE_ONCE(fl->gp_seq, fl->gp_seq + 1);
		WARN_ON_ONCE((fl->gp_seq & 3) != 1);
		fl->gp_body(fl);
		WARN_ON_ONCE((fl->gp_seq & 3) == 0);
		// Setting both low bits and adding one gives the next multiple of four: 5 becomes 7, then
		// 8. Callbacks waiting for 8 are now ready.
		WRITE_ONCE(fl->gp_seq, (fl->gp_seq | 3) + 1);
	}

	set_tasks_gp_state(fl, RTGS_INVOKE_CBS);
	rcu_tasks_run_callbacks(fl, fl->queue_array ? fl->queue_array[0] : fl->queues);
	mutex_unlock(&fl->gp_mutex);
}

int rcu_tasks_trace_kthread(void *arg)
{
	(void)arg;
	struct rcu_tasks_flavour *fl = &rcu_tasks_trace;
	struct rcu_tasks_queue *q = fl->queues;

	timer_setup(&q->lazy_wait_timer, rcu_tasks_lazy_timer_fn, 0);
	// Callbacks queued before the thread existed armed no timer, so the first check must be
	// allowed to start a grace period for them.
	q->urgent_count = 1;
	WRITE_ONCE(fl->kthread, current);
	for (;;) {
		rcu_tasks_run_gp(fl, false);
		// The pause limits how often grace periods can follow each other and lets callbacks
		// collect in between.
		schedule_timeout_idle(fl->pause_jiffies);
	}
	return 0;
}

struct task_struct *get_rcu_tasks_trace_gp_kthread(void) { return READ_ONCE(rcu_tasks_trace.kthread); }

// ---- The grace period ----

static void trace_add_holdout(struct task_struct *t, struct list_head *hop)
{
	// A task can be reached both from the blocked list and from a later scan; the test keeps it to
	// one link and one reference.
	if (!list_empty(&t->trace_holdout_link))
		return;
	get_task_struct(t);
	list_add(&t->trace_holdout_link, hop);
	n_trace_holdouts++;
}

static void trace_del_holdout(struct task_struct *t)
{
	if (list_empty(&t->trace_holdout_link))
		return;
	// Unlinked with reinitialisation, so that list_empty again reads as not a holdout. The
	// reference goes last but for the counter, since t may be freed with it.
	list_del_init(&t->trace_holdout_link);
	put_task_struct(t);
	n_trace_holdouts--;
}

static int trace_inspect_reader(struct task_struct *t, void *arg)
{
	auto *hop = static_cast<struct list_head *>(arg);

	// A nonzero return means that the task could not be judged now; trace_wait_for_reader then
	// keeps it as a holdout. Zero means it was dealt with here, either as outside a section or as
	// a listed reader.
	if (task_is_current(t))
		return -EINVAL;
	s32 n = READ_ONCE(t->trace_nesting);
	if (!n) {
		rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED);
		return 0;
	}
	// Leaving its section: look again later.
	if (n < 0)
		return -EINVAL;
	// Zero back means that this call is the first to look at the reader in this grace period, so
	// it is the one to list it. From here on the reader's own unlock changes the mark.
	if (!rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED | TRACE_QS_REPORT))
		trace_add_holdout(t, hop);
	return 0;
}

static void trace_ipi_check(void *info)
{
	auto *t = static_cast<struct task_struct *>(info);

	// The task may have been switched out before the interrupt arrived. Then nothing is marked,
	// and the next scan inspects it again.
	if (t == current) {
		s32 n = READ_ONCE(t->trace_nesting);
		if (!n)
			rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED);
		else if (n > 0)
			rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED | TRACE_QS_REPORT);
	}
	__atomic_store_n(&trace_ipi_pending, 0, __ATOMIC_RELEASE);
	// This must be the last access to t. Once it reads -1 the scan may drop the task's holdout
	// reference, and the release order makes the new need_qs visible by then.
	__atomic_store_n(&t->trace_ipi_cpu, -1, __ATOMIC_RELEASE);
}

static void trace_wait_for_reader(struct task_struct *t, struct list_head *hop)
{
	struct rcu_tasks_flavour *fl = &rcu_tasks_trace;

	if (READ_ONCE(t->trace_ipi_cpu) != -1)
		return;
	// The grace-period thread holds no read section itself, so it is marked as checked and not
	// added to the list.
	if (t == current) {
		rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED);
		WARN_ON_ONCE(READ_ONCE(t->trace_nesting));
		return;
	}

	// The extra reference keeps t valid over the inspection, as it need not be a holdout yet.
	get_task_struct(t);
	int ret = task_call_pinned(t, trace_inspect_reader, hop);
	put_task_struct(t);
	if (ret)
		return;

	// Reached only when the inspection gave no answer. Listing the task also holds a reference for
	// the check interrupt that may follow.
	trace_add_holdout(t, hop);

	// A reader running elsewhere is asked by a check interrupt.
	if (task_is_current(t) && time_after(jiffies + 1, (unsigned long)fl->gp_start_jiffies + rcu_task_ipi_delay)) {
		if (READ_ONCE(trace_ipi_pending) || READ_ONCE(t->trace_ipi_cpu) >= 0)
			return;
		// Both marks are set before the call, because the handler clears them; set afterwards,
		// they could overwrite its answer and block further checks.
		WRITE_ONCE(trace_ipi_pending, 1);
		WRITE_ONCE(t->trace_ipi_cpu, 0);
		fl->checks_sent++;
		if (smp_call_function_single(0, trace_ipi_check, t, 0)) {
			WARN_ONCE(1, "%s():  smp_call_function_single() failed for CPU: %d\n", "trc_wait_for_one_reader", 0);
			fl->checks_failed++;
			// The handler will not run, so its clean-up is done here and a later scan can try
			// again.
			WRITE_ONCE(trace_ipi_pending, 0);
			WRITE_ONCE(t->trace_ipi_cpu, -1);
		}
	}
}

static void trace_gp_prepare(struct list_head *hop)
{
	struct rcu_tasks_queue *q = &rcu_tasks_trace_queue;
	unsigned long flags;
	LIST_HEAD(blocked);

	WARN_ON_ONCE(READ_ONCE(trace_ipi_pending));

	struct task_struct *t = current_task_snapshot(0);
	// The thread skips itself. Another running task has its marks reset for this grace period and
	// becomes a holdout without being inspected; the first scan does that.
	if (t && t != current && list_empty(&t->trace_holdout_link)) {
		WRITE_ONCE(t->trace_special.b.need_qs, 0);
		WRITE_ONCE(t->trace_ipi_cpu, -1);
		trace_add_holdout(t, hop);
	}
	trace_task_switch_hook(current);

	// Each blocked reader goes back on the list before it is looked at.
	local_irq_save(flags);
	// Walking a private list ends the loop after the readers present now; those blocked later join
	// the queue's list and are not met here.
	list_splice_init(&q->blocked_tasks, &blocked);
	while (!list_empty(&blocked)) {
		t = list_first_entry(&blocked, struct task_struct, trace_blocked_link);
		// Interrupts are on during the inspection, and the reader may unlink itself at that time.
		// Being on the queue's list again, it can do so as usual, and the loop takes a fresh first
		// entry each time.
		list_move(&t->trace_blocked_link, &q->blocked_tasks);
		local_irq_restore(flags);
		if (list_empty(&t->trace_holdout_link)) {
			// Zero stands for not yet looked at in this grace period; a mark left from the last
			// one would let the reader pass without a check.
			WRITE_ONCE(t->trace_special.b.need_qs, 0);
			WRITE_ONCE(t->trace_ipi_cpu, -1);
			trace_wait_for_reader(t, hop);
		}
		local_irq_save(flags);
	}
	local_irq_restore(flags);
}

// Tasks in the middle of exiting pass their exit finish meanwhile.
static void trace_gp_postscan(struct list_head *hop)
{
	(void)hop;
	// The uniprocessor synchronize_rcu returns at once: it adds two to its sequence and does not
	// sleep.
	synchronize_rcu();
}

struct trace_stall_info {
	s32 nesting;
	u8 need_qs;
	bool blocked;
};

static int trace_stall_task_info(struct task_struct *t, void *arg)
{
	// The fields are read only while the task is not running. On this error info stays unset, and
	// show_stalled_task_trace prints its short form without it.
	if (task_is_current(t))
		return -EINVAL;
	auto *info = static_cast<struct trace_stall_info *>(arg);
	info->nesting = READ_ONCE(t->trace_nesting);
	info->need_qs = trace_need_qs(t);
	info->blocked = trace_blocked(t);
	return 0;
}

static void show_stalled_task_trace(struct task_struct *t, bool *firstreport)
{
	struct trace_stall_info info;

	if (*firstreport) {
		pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
		*firstreport = false;
	}
	char ipi = READ_ONCE(t->trace_ipi_cpu) >= 0 ? 'I' : '.';
	char idle = is_idle_task(t) ? 'i' : '.';
	if (task_call_pinned(t, trace_stall_task_info, &info)) {
		pr_alert("P%d: %c%c\n", t->pid, ipi, idle);
	} else {
		// The low two bits of need_qs pick a letter, so 3 prints N, and a value above 3 adds a
		// question mark.
		pr_alert("P%d: %c%c%c%c nesting: %d%c%c cpu: %d%s\n", t->pid, ipi, idle, '.', info.blocked ? 'B' : '.',
			 info.nesting, " !CN"[info.need_qs & 3], " ?"[info.need_qs > 3], 0, "");
	}
	sched_show_task(t);
}

static void trace_check_holdouts(struct list_head *hop, bool needreport, bool *firstreport)
{
	struct task_struct *t, *g;

	// The safe form is needed because trace_del_holdout unlinks the entry being visited.
	list_for_each_entry_safe(t, g, hop, trace_holdout_link) {
		// Inspects a task that has not been checked yet, then drops it if exactly TRACE_QS_CHECKED
		// is left. A reader with TRACE_QS_REPORT still set stays until its unlock clears that bit.
		if (READ_ONCE(t->trace_ipi_cpu) == -1 && !(trace_need_qs(t) & TRACE_QS_CHECKED))
			trace_wait_for_reader(t, hop);
		if (READ_ONCE(t->trace_ipi_cpu) == -1 && trace_need_qs(t) == TRACE_QS_CHECKED)
			trace_del_holdout(t);
		else if (needreport)
			show_stalled_task_trace(t, firstreport);
		trace_task_switch_hook(current);
	}
	if (needreport) {
		// Still true after the loop means that a report was due but no remaining holdout was
		// printed.
		if (*firstreport)
			pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
		if (READ_ONCE(trace_ipi_pending))
			pr_alert("\tIPI outstanding to CPU %d\n", 0);
	}
}

static void trace_ipi_drain(void *info) { (void)info; }

static void trace_gp_finish(struct rcu_tasks_flavour *fl)
{
	(void)fl;
	// A late check interrupt is waited for by sending an empty one and blocking until it has run.
	if (WARN_ON_ONCE(READ_ONCE(trace_ipi_pending)))
		smp_call_function_single(0, trace_ipi_drain, nullptr, 1);
}

static void rcu_tasks_wait_gp(struct rcu_tasks_flavour *fl)
{
	LIST_HEAD(holdouts);

	set_tasks_gp_state(fl, RTGS_PRE_WAIT_GP);
	fl->step_prepare(&holdouts);
	set_tasks_gp_state(fl, RTGS_SCAN_TASKLIST);
	set_tasks_gp_state(fl, RTGS_POST_SCAN_TASKLIST);
	fl->step_post_scan(&holdouts);

	unsigned long lastreport = jiffies, lastinfo = jiffies;
	// Read once per grace period, because the loop stretches it; the stall timeout is read on each
	// pass, so a change takes effect in a running grace period.
	long rtsi = READ_ONCE(rcu_task_stall_info);
	int fract = fl->first_poll_jiffies;
	bool reported = false;

	while (!list_empty(&holdouts)) {
		set_tasks_gp_state(fl, RTGS_WAIT_SCAN_HOLDOUTS);
		// The sleep grows by one jiffy per pass and stops growing at HZ. With HZ at 100 the passes
		// wait 1, 2, 3 and so on up to 100 jiffies.
		schedule_timeout_idle(fract);
		if (fract < HZ)
			fract++;

		long rtst = READ_ONCE(rcu_task_stall_timeout);
		bool needreport = rtst > 0 && time_after(jiffies, lastreport + rtst);
		if (needreport) {
			lastreport = jiffies;
			reported = true;
		}
		WARN_ON(signal_pending(current));
		set_tasks_gp_state(fl, RTGS_SCAN_HOLDOUTS);
		bool firstreport = true;
		fl->step_check_holdouts(&holdouts, needreport, &firstreport);
		// With the defaults the messages come about 10, 40 and 130 seconds into the wait, as the
		// gap goes from 10 to 30 to 90 seconds. After a stall report they stop for this grace
		// period.
		if (rtsi > 0 && !reported && time_after(jiffies, lastinfo + rtsi)) {
			lastinfo = jiffies;
			rtsi *= rcu_task_stall_info_mult;
			pr_info("%s: %s grace period number %lu (since boot) is %lu jiffies old.\n", "rcu_tasks_wait_gp",
				fl->short_name, (unsigned long)fl->gp_seq, jiffies - fl->gp_start_jiffies);
		}
	}

	set_tasks_gp_state(fl, RTGS_POST_GP);
	fl->step_finish(fl);
}

// ---- Waiting ----

void synchronize_rcu_tasks_trace(void)
{
	struct rcu_tasks_flavour *fl = &rcu_tasks_trace;

	// Before the scheduler is active nothing can block, so the call warns and returns without
	// waiting.
	if (WARN_ONCE(rcu_scheduler_state == RCU_SCHEDULER_INACTIVE, "synchronize_%s() called too soon", fl->title))
		return;
	if (READ_ONCE(fl->kthread)) {
		call_rcu_func_t crcu[1] = {call_rcu_tasks_trace};
		struct rcu_gp_waiter rs[1];
		// Queues wakeme_after_rcu, which call_rcu_tasks_trace treats as urgent. The record can
		// live on the stack because the call returns only after the callback has completed it.
		__wait_rcu_gp(false, 1, crcu, rs);
	} else {
		// No thread: run one grace period here.
		rcu_tasks_run_gp(fl, true);
	}
}

static void rcu_tasks_barrier_cb(struct callback_head *rhp)
{
	struct rcu_tasks_queue *q = container_of(rhp, struct rcu_tasks_queue, barrier_head);
	struct rcu_tasks_flavour *fl = q->flavour;
	if (atomic_dec_and_test(&fl->barrier_count))
		complete(&fl->barrier_completion);
}

void rcu_barrier_tasks_trace(void)
{
	struct rcu_tasks_flavour *fl = &rcu_tasks_trace;
	unsigned long flags;
	// The sequence at which a full barrier started after this point has ended. From 4 the target
	// is 8; from 5, with one already running, it is 12, since that one may have missed this
	// caller's callbacks.
	u32 s = (READ_ONCE(fl->barrier_seq) + 7) & ~3u;

	mutex_lock(&fl->barrier_mutex);
	// Another caller's barrier covered this one.
	if (seq_at_or_after(READ_ONCE(fl->barrier_seq), s)) {
		mutex_unlock(&fl->barrier_mutex);
		return;
	}
	WRITE_ONCE(fl->barrier_seq, fl->barrier_seq + 1);
	WARN_ON_ONCE((fl->barrier_seq & 3) != 1);
	reinit_completion(&fl->barrier_completion);
	// The bias of two keeps the count above zero while the heads are being queued, even if a
	// callback runs early. It is taken off below, and whoever reaches zero completes.
	atomic_set(&fl->barrier_count, 2);
	for (int i = 0; i < fl->dequeue_lim; i++) {
		struct rcu_tasks_queue *q = fl->queue_array ? fl->queue_array[i] : fl->queues;
		q->barrier_head.func = rcu_tasks_barrier_cb;
		local_irq_save(flags);
		// Counted only if the head was really queued. If none was, removing the bias completes at
		// once and the wait does not block.
		if (segcb_entrain(&q->callbacks, &q->barrier_head))
			atomic_inc(&fl->barrier_count);
		local_irq_restore(flags);
	}
	if (atomic_sub_and_test(2, &fl->barrier_count))
		complete(&fl->barrier_completion);
	wait_for_completion(&fl->barrier_completion);
	WARN_ON_ONCE((fl->barrier_seq & 3) == 0);
	// Ends the barrier in the same way as a grace period, 5 to 8, so callers waiting for the mutex
	// with a target of 8 return early.
	WRITE_ONCE(fl->barrier_seq, (fl->barrier_seq | 3) + 1);
	mutex_unlock(&fl->barrier_mutex);
}

// ---- Start-up ----

// Called once by the init thread before the initcalls run; it starts the
// grace-period thread. Until that thread runs, synchronize_rcu_tasks_trace
// runs its grace period itself.
void rcu_tasks_trace_start_up(void)
{
	struct rcu_tasks_flavour *fl = &rcu_tasks_trace;
	struct rcu_tasks_queue *q = fl->queues;
	unsigned long flags;

	if (rcu_task_enqueue_lim < 0) {
		rcu_task_enqueue_lim = 1;
		rcu_task_cb_adjust = true;
	} else if (rcu_task_enqueue_lim == 0) {
		rcu_task_enqueue_lim = 1;
	}

	fl->queue_array = static_cast<struct rcu_tasks_queue **>(kcalloc(1, sizeof(*fl->queue_array), GFP_KERNEL));
	BUG_ON(!fl->queue_array);

	if (!WARN_ON(!q)) {
		local_irq_save(flags);
		// Callbacks may have been queued before start-up, when call_rcu_tasks_trace sets up the
		// list itself; a second set-up would lose them.
		if (!q->callbacks.first && !segcb_is_enabled(&q->callbacks))
			segcb_init(&q->callbacks);
		INIT_WORK(&q->invoke_work, rcu_tasks_work_fn);
		init_irq_work(&q->wake_irq_work, rcu_tasks_irq_wake);
		q->cpu = 0;
		q->index = 0;
		q->flavour = fl;
		fl->queue_array[0] = q;
		if (!q->blocked_tasks.next)
			INIT_LIST_HEAD(&q->blocked_tasks);
		if (!q->exiting_tasks.next)
			INIT_LIST_HEAD(&q->exiting_tasks);
		local_irq_restore(flags);
	}

	rcu_task_cpu_ids = 1;
	int lim = rcu_task_enqueue_lim < 1 ? 1 : rcu_task_enqueue_lim;
	fl->enqueue_shift = ilog2((unsigned long)(rcu_task_cpu_ids / lim ? rcu_task_cpu_ids / lim : 1));
	fl->enqueue_lim = fl->dequeue_lim = lim;
	pr_info("%s: Setting shift to %d and lim to %d rcu_task_cb_adjust=%d rcu_task_cpu_ids=%d.\n", fl->title,
		fl->enqueue_shift, lim, rcu_task_cb_adjust, rcu_task_cpu_ids);

	// Ten milliseconds in jiffies, but at least one: HZ 1000 gives 10, while HZ 50 would give 0
	// and is raised to 1.
	fl->pause_jiffies = HZ / 100 ? HZ / 100 : 1;
	fl->first_poll_jiffies = HZ / 100 ? HZ / 100 : 1;
	if (rcu_tasks_trace_lazy_ms >= 0)
		fl->lazy_delay = (u32)msecs_to_jiffies((unsigned int)rcu_tasks_trace_lazy_ms);

	// Set before the thread is created, since rcu_tasks_wait_gp calls them without testing for
	// null.
	fl->step_prepare = trace_gp_prepare;
	fl->step_post_scan = trace_gp_postscan;
	fl->step_check_holdouts = trace_check_holdouts;
	fl->step_finish = trace_gp_finish;

	// Without kthreadd (host tests) the thread is started by hand, or
	// grace periods run in their callers.
	if (!kthread_creator_task)
		return;
	// The thread stores itself in fl->kthread once it runs. If creation fails that pointer stays
	// null, and synchronize_rcu_tasks_trace goes on running grace periods in its callers.
	struct task_struct *t = kthread_run(rcu_tasks_trace_kthread, nullptr, "%s_kthread", fl->short_name);
	WARN_ONCE(IS_ERR(t), "%s: Could not start %s grace-period kthread, OOM is now expected behavior\n",
		  "rcu_spawn_tasks_kthread_generic", fl->title);
}
