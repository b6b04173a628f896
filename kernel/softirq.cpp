// Softirqs: pending vectors run in number order with interrupts enabled,
// after a hard interrupt, when bottom halves are re-enabled, or from the
// softirq thread; at most ten passes within one tick, the rest is left to
// the thread. Tasklets ride on two of the vectors.
#include <zelvo/interrupt.h>
#include <zelvo/bottom_half.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/kthread.h>
#include <zelvo/kernel_stat.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/smpboot.h>
#include <zelvo/wait_bit.h>

/* Passes of the loop before the rest is handed to the softirq thread. */
#define SOFTIRQ_MAX_RESTART 10

// Indexed by vector number, so the order must follow the vector constants: vector 2 prints as
// NET_TX.
const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

struct irq_cpustat irq_stat;
struct task_struct *ksoftirqd;
static struct softirq_action softirq_vec[NR_SOFTIRQS];

void softirq_set_handler(unsigned int nr, void (*action)(struct softirq_action *))
{
	softirq_vec[nr].action = action;
}

// A plain read-modify-write: call it with interrupts off, or a bit set by an interrupt in between
// is lost.
void softirq_mark_pending(unsigned int nr) { irq_stat.softirq_pending |= 1u << nr; }

static void softirq_wake_thread(void)
{
	// Null until the thread is registered; the pending bit then waits for an interrupt exit or a
	// bottom-half enable.
	struct task_struct *tsk = READ_ONCE(ksoftirqd);

	if (tsk)
		wake_up_process(tsk);
}

void softirq_raise_irqoff(unsigned int nr)
{
	softirq_mark_pending(nr);
	// An interrupt's exit runs it soon; from a task, only the thread will.
	if (!in_interrupt())
		softirq_wake_thread();
}

void softirq_raise(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	softirq_raise_irqoff(nr);
	local_irq_restore(flags);
}

// The processing loop; entered and left with interrupts disabled.
static void softirq_run_pending(bool from_thread)
{
	// Further passes are allowed only while jiffies still has its value from entry.
	unsigned long end = jiffies + 1;
	// Decremented before it is tested: passes 1 to 9 leave 9 down to 1 and may repeat, pass 10
	// leaves 0 and ends the loop.
	int restarts = SOFTIRQ_MAX_RESTART;
	unsigned int old_memalloc = current->flags & PF_MEMALLOC;
	unsigned int pending;

	// Softirq work must not dip into the reserves of whatever task it interrupted.
	current->flags &= ~PF_MEMALLOC;
	pending = irq_stat.softirq_pending;
	// Makes in_interrupt() true, so hardirq_exit() of an interrupt that arrives during the
	// handlers returns early instead of entering the loop again.
	preempt_count_add(SOFTIRQ_OFFSET);

	for (;;) {
		// Cleared with interrupts still off and before the handlers run, so a vector raised during
		// the pass sets a fresh bit that is seen afterwards.
		irq_stat.softirq_pending = 0;
		local_irq_enable();
		// Example: pending 0x42 runs vector 1, then vector 6, and ends because no higher bit is
		// left.
		for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
			struct softirq_action *h = &softirq_vec[nr];
			int prev;

			if (!(pending & 1))
				continue;
			kstat.softirqs[nr]++;
			prev = preempt_count();
			h->action(h);
			if (prev != preempt_count()) {
				pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
				       nr, softirq_to_name[nr], (void *)h->action, prev, preempt_count());
				// Restoring the count keeps one unbalanced handler from upsetting the following
				// ones and the interrupted task.
				current->preempt_count = prev;
			}
		}
		// Outside the thread the loop may sit on top of an interrupted RCU reader, so no quiescent
		// state may be reported there.
		if (from_thread)
			rcu_quiescent_state();
		local_irq_disable();

		pending = irq_stat.softirq_pending;
		if (!pending)
			break;
		if (time_before(jiffies, end) && !need_resched() && --restarts)
			continue;
		softirq_wake_thread();
		break;
	}

	preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(preempt_count() & IRQ_CONTEXT_MASK);
	current->flags |= old_memalloc;
}

void softirq_entry(void) { softirq_run_pending(false); }

void softirq_run_now(void)
{
	unsigned long flags;

	// Here the bits are left for the interrupt exit or bottom-half enable that ends the current
	// section.
	if (in_interrupt())
		return;
	local_irq_save(flags);
	if (irq_stat.softirq_pending)
		softirq_entry();
	local_irq_restore(flags);
}

/* ---- The softirq thread --------------------------------------------------- */

static int ksoftirqd_should_run(unsigned int cpu)
{
	(void)cpu;
	return local_softirq_pending() != 0;
}

static void run_ksoftirqd(unsigned int cpu)
{
	(void)cpu;
	// softirq_run_pending() expects interrupts off and returns with them off; they must be on
	// again before cond_resched() may switch away.
	local_irq_disable();
	if (local_softirq_pending()) {
		softirq_run_pending(true);
		local_irq_enable();
		cond_resched();
		return;
	}
	local_irq_enable();
}

static struct hotplug_thread_desc softirq_threads = {
	.store = &ksoftirqd,
	.should_run = ksoftirqd_should_run,
	.run = run_ksoftirqd,
	.name_fmt = "ksoftirqd/%u",
};

int softirq_spawn_threads(void)
{
	// Without kthreadd (host tests that start none) softirqs run at
	// interrupt exit and bottom-half enable only.
	if (!kthread_creator_task)
		return 0;
	cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, nullptr);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(softirq_spawn_threads);

void hardirq_enter(void) { preempt_count_add(HARDIRQ_OFFSET); }

void hardirq_exit(void)
{
	// Dropped first, so that in_interrupt() describes the interrupted context. If that is another
	// interrupt or a section with bottom halves disabled, its own end runs the vectors.
	preempt_count_sub(HARDIRQ_OFFSET);
	if (in_interrupt() || !irq_stat.softirq_pending)
		return;
	// Force-threaded: softirqs too run in a thread, where they can be preempted.
	if (force_irqthreads && READ_ONCE(ksoftirqd))
		softirq_wake_thread();
	else
		do_softirq_own_stack();
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_hardirq());
	// Drops all but one: in_interrupt() can now see bottom halves as enabled, while the remaining
	// 1 keeps preemption off until the softirqs have run.
	preempt_count_sub((int)cnt - 1);
	if (!in_interrupt() && irq_stat.softirq_pending) {
		unsigned long flags;

		local_irq_save(flags);
		// Asked again with interrupts off, since an interrupt after the first test may have run
		// the vectors already.
		if (irq_stat.softirq_pending)
			do_softirq_own_stack();
		local_irq_restore(flags);
	}
	preempt_count_sub(1);
}

// Drops the count without looking at pending vectors, unlike __local_bh_enable_ip().
void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_hardirq());
	preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

/* ---- Tasklets ------------------------------------------------------------ */

struct tasklet_head {
	struct tasklet_struct *head;
	// Address of the last next field, or of head when the list is empty, so appending needs no
	// special case.
	struct tasklet_struct **tail;
};

static struct tasklet_head tasklet_vec;
static struct tasklet_head tasklet_hi_vec;

void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *t))
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->callback = callback;
	t->with_callback = true;
	t->data = 0;
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long data), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->with_callback = false;
	t->data = data;
}

// Interrupts disabled.
static void tasklet_append(struct tasklet_head *list, struct tasklet_struct *t)
{
	t->next = nullptr;
	*list->tail = t;
	list->tail = &t->next;
}

static void tasklet_queue(struct tasklet_head *list, struct tasklet_struct *t, unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	// TASKLET_STATE_SCHED must be set by now; tasklet_run_list() skips a tasklet without it and
	// warns.
	tasklet_append(list, t);
	softirq_raise_irqoff(nr);
	local_irq_restore(flags);
}

void __tasklet_schedule(struct tasklet_struct *t) { tasklet_queue(&tasklet_vec, t, TASKLET_SOFTIRQ); }

void __tasklet_hi_schedule(struct tasklet_struct *t) { tasklet_queue(&tasklet_hi_vec, t, HI_SOFTIRQ); }

static bool tasklet_clear_scheduled(struct tasklet_struct *t)
{
	if (__atomic_fetch_and(&t->state, ~TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL) & TASKLET_STATE_SCHED) {
		wake_up_var(&t->state);
		return true;
	}
	WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n", t->with_callback ? "callback" : "func",
		  t->with_callback ? (void *)t->callback : (void *)t->func);
	return false;
}

static void tasklet_run_list(struct tasklet_head *list, unsigned int nr)
{
	struct tasklet_struct *t;

	local_irq_disable();
	// Takes the whole list in one step; tasklets queued from here on go to the emptied list and
	// wait for another pass.
	t = list->head;
	list->head = nullptr;
	list->tail = &list->head;
	local_irq_enable();

	while (t) {
		// Read before the callback, which may schedule t again and so rewrite next, or free it.
		struct tasklet_struct *next = t->next;

		if (!atomic_read(&t->count)) {
			// The bit is cleared before the callback runs, so the callback can schedule its own
			// tasklet again.
			if (tasklet_clear_scheduled(t)) {
				if (t->with_callback)
					t->callback(t);
				else
					t->func(t->data);
			}
		} else {
			// Disabled: it stays queued and keeps its vector pending.
			local_irq_disable();
			tasklet_append(list, t);
			softirq_mark_pending(nr);
			local_irq_enable();
		}
		t = next;
	}
}

static void tasklet_action(struct softirq_action *a)
{
	(void)a;
	tasklet_run_list(&tasklet_vec, TASKLET_SOFTIRQ);
}

static void tasklet_hi_action(struct softirq_action *a)
{
	(void)a;
	tasklet_run_list(&tasklet_hi_vec, HI_SOFTIRQ);
}

void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
	// Waits until a queued run has cleared the bit, then holds the bit itself. A disabled tasklet
	// stays queued with the bit set, so the wait lasts until it is enabled and has been taken off
	// the list.
	while (tasklet_test_and_set_scheduled(t))
		wait_var_event(&t->state, !(READ_ONCE(t->state) & TASKLET_STATE_SCHED));
	tasklet_clear_scheduled(t);
}

// Must come before the first tasklet is scheduled: tasklet_append() writes through tail, which has
// to point at head by then.
void softirq_early_init(void)
{
	tasklet_vec.head = nullptr;
	tasklet_vec.tail = &tasklet_vec.head;
	tasklet_hi_vec.head = nullptr;
	tasklet_hi_vec.tail = &tasklet_hi_vec.head;
	softirq_set_handler(TASKLET_SOFTIRQ, tasklet_action);
	softirq_set_handler(HI_SOFTIRQ, tasklet_hi_action);
}
