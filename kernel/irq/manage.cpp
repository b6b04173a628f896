// Installing and removing a line's handlers, their threads, and the
// control drivers keep over a line once it is installed: nested disables,
// waiting for running handlers, wake-up arming and the chip's own state.
//
// request_mutex serialises installing and removing on one line and may
// sleep; the action list itself changes only with interrupts disabled, so
// flow handlers always see a whole list.
#define pr_fmt(fmt) "genirq: " fmt

#include <zelvo/bug.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/kthread.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/preempt.h>
#include <zelvo/bottom_half.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/policy.h>
#include <zelvo/sched/task.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/task_work.h>
#include <zelvo/wait.h>

#include "internals.h"
#include <zelvo/init.h>

// Set by "threadirqs": primary handlers run in threads. Once on, it stays on.
bool force_irqthreads;

static int force_irqthreads_setup(char *str)
{
	(void)str;
	// The argument is ignored: the mere presence of the switch turns threading on.
	force_irqthreads = true;
	return 0;
}
boot_switch(threadirqs, force_irqthreads_setup);

// Returns whether the bit was set before. Setting, clearing and testing are atomic because the
// hard handler, the thread and the installing task touch the same word.
static inline bool irqthr_test_and_set(struct irqaction *action, unsigned long bit)
{
	return __atomic_fetch_or(&action->thread_bits, bit, __ATOMIC_ACQ_REL) & bit;
}

static inline bool irqthr_test_and_clear(struct irqaction *action, unsigned long bit)
{
	return __atomic_fetch_and(&action->thread_bits, ~bit, __ATOMIC_ACQ_REL) & bit;
}

static inline bool irqthr_test(const struct irqaction *action, unsigned long bit)
{
	return __atomic_load_n(&action->thread_bits, __ATOMIC_ACQUIRE) & bit;
}

// Does nothing for a chip without the callback. Chips that need it sit behind a bus that may
// sleep, so it is taken before interrupts are disabled and released after they are enabled again.
static void chip_bus_lock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

static void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

// Stands in for a missing primary handler: it does no work and only asks for the thread. Its
// address also serves as a marker, compared against when an action is installed.
irqreturn_t irq_primary_wake_thread(int irq, void *cookie)
{
	(void)irq;
	(void)cookie;
	return IRQ_WAKE_THREAD;
}

// A nested line's actions run in its parent's thread; the primary slot is
// never meant to run.
static irqreturn_t irq_nested_primary_handler(int irq, void *cookie)
{
	(void)cookie;
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_RET_NONE;
}

// The second action of a force-threaded handler exists for its thread only.
static irqreturn_t irq_forced_secondary_handler(int irq, void *cookie)
{
	(void)cookie;
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_RET_NONE;
}

/* ---- Handler threads ------------------------------------------------------ */

// The exit hook, queued as task work on the thread itself: it sits on the
// thread's stack, which outlives the exit path that runs it.
struct irq_thread_hook {
	struct callback_head head;
	struct irqaction *action;
	// A run is in progress: the thread can only die inside its handler.
	bool running;
};

// Releases a oneshot line once every oneshot thread on it has run. Only
// while the hard handler is not in progress: it may be setting bits.
static void irq_oneshot_finish(struct irq_desc *desc, struct irqaction *action)
{
	unsigned long flags;

	// The secondary action is left out because it is never given a oneshot bit; the main action's
	// thread releases the line.
	if (!(desc->core_state & IRQS_ONESHOT_ACTIVE) ||
	    action->handler == irq_forced_secondary_handler)
		return;
	// Leaves the loop with the bus lock held and interrupts disabled, so the hard handler cannot
	// start between the test and the unmasking. Both are given up between attempts to let a
	// running handler finish.
	for (;;) {
		chip_bus_lock(desc);
		local_irq_save(flags);
		if (!irq_line_state(desc, IRQLS_INPROGRESS))
			break;
		local_irq_restore(flags);
		chip_bus_sync_unlock(desc);
		cpu_relax();
	}
	// Woken again meanwhile: the bit stays until that run is done.
	if (!irqthr_test(action, IRQTHR_RUN)) {
		// With bits 1 and 2 pending, the first thread to finish leaves 2 and the line stays
		// masked; the second leaves 0 and unmasks it. A line disabled meanwhile stays masked until
		// it is enabled.
		desc->oneshot_mask &= ~action->oneshot_bit;
		if (!desc->oneshot_mask && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			irq_line_unmask_threaded(desc);
	}
	local_irq_restore(flags);
	chip_bus_sync_unlock(desc);
}

static irqreturn_t irq_thread_call(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret = action->thread_handler((int)action->irq, action->cookie);

	// Counted so that work done in a thread is visible on the descriptor; a result other than
	// IRQ_RET_HANDLED leaves the count alone.
	if (ret == IRQ_RET_HANDLED)
		atomic_inc(&desc->thread_handled_count);
	irq_oneshot_finish(desc, action);
	return ret;
}

// A force-threaded handler was written for hard-interrupt context: give it
// that context's guarantees, bottom halves and interrupts off.
static irqreturn_t irq_thread_call_forced(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret;

	local_bh_disable();
	local_irq_disable();
	ret = irq_thread_call(desc, action);
	local_irq_enable();
	local_bh_enable();
	return ret;
}

// Gives back one unit of active_threads, exactly once for each IRQTHR_RUN bit consumed. One too
// few leaves synchronize_irq waiting for ever; one too many lets it return while a thread still
// runs.
static void irq_threads_done(struct irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->active_threads))
		wake_up_all(&desc->wait_for_threads);
}

static void irq_thread_exit_hook(struct callback_head *head)
{
	struct irq_thread_hook *hook = container_of(head, struct irq_thread_hook, head);
	struct irqaction *action = hook->action;
	struct irq_desc *desc = irq_desc_lookup(action->irq);

	if (WARN_ON_ONCE(!(current->flags & TASKF_EXITING)))
		return;
	pr_err("exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", current->command_name,
	       current->pid, action->irq);
	if (!desc)
		return;
	// A wake-up that was pending when the thread died will not be served, yet it has been counted,
	// so it is settled here.
	if (irqthr_test_and_clear(action, IRQTHR_RUN))
		irq_threads_done(desc);
	// The run it died in will not end either: without this, free_irq and
	// synchronize_irq would wait for it for ever.
	if (hook->running) {
		hook->running = false;
		irq_threads_done(desc);
	}
	// The line must not stay masked for a thread that is gone.
	irq_oneshot_finish(desc, action);
}

// Sleeps until there is work: true to run it, false to leave (asked to
// stop, with nothing left to run).
static bool irq_thread_wait_for_work(struct irqaction *action)
{
	for (;;) {
		// The state is set before the tests. A wake-up arriving between a test and schedule then
		// makes the task runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			// A stop request does not discard a pending wake-up: the run is carried out first, and
			// the next pass finds no bit and leaves.
			bool run = irqthr_test_and_clear(action, IRQTHR_RUN);

			__set_current_state(TASK_RUNNING);
			return run;
		}
		if (irqthr_test_and_clear(action, IRQTHR_RUN)) {
			__set_current_state(TASK_RUNNING);
			return true;
		}
		schedule();
	}
}

// The body of each handler thread. It reports itself ready, takes real-time priority, then
// alternates between waiting and running the handler until it is stopped. The descriptor is looked
// up once, so it must outlive the thread; free_irq stops the thread before it drops the action.
static int irq_thread_main(void *data)
{
	struct irqaction *action = (struct irqaction *)data;
	struct irq_desc *desc = irq_desc_lookup(action->irq);
	irqreturn_t (*call)(struct irq_desc *, struct irqaction *) = irq_thread_call;
	struct irq_thread_hook hook;

	// Releases irq_thread_start_and_wait. A kthread stopped before its first run never enters its
	// function, so the installer waits for this bit to be sure that a later stop lets pending work
	// finish.
	irqthr_test_and_set(action, IRQTHR_READY);
	wake_up_all(&desc->wait_for_threads);

	sched_set_fifo(current);
	if (force_irqthreads && irqthr_test(action, IRQTHR_FORCED))
		call = irq_thread_call_forced;

	hook.action = action;
	hook.running = false;
	init_task_work(&hook.head, irq_thread_exit_hook);
	task_work_queue(current, &hook.head, TASK_WORK_NOTIFY_NONE);

	while (irq_thread_wait_for_work(action)) {
		irqreturn_t ret;

		// Tells the exit hook that a run has been taken but not yet settled. The flag brackets the
		// call alone, since that is where the handler can kill the thread.
		hook.running = true;
		ret = call(desc, action);
		hook.running = false;

		// Only a forced handler has a second stage to wake: its former primary runs here and asks
		// for its former thread function. From any other thread this result is a mistake and warns
		// once.
		if (ret == IRQ_WAKE_THREAD) {
			if (action->forced_secondary) {
				unsigned long flags;

				local_irq_save(flags);
				irq_action_wake_thread(desc, action->forced_secondary);
				local_irq_restore(flags);
			} else {
				WARN_ON_ONCE(1);
			}
		}
		irq_threads_done(desc);
	}
	// Needed on a normal return: the hook lies in this stack frame and would otherwise run at task
	// exit, reporting a thread that ended as planned.
	task_work_cancel_func(current, irq_thread_exit_hook);
	return 0;
}

int irq_thread_create(struct irqaction *action, unsigned int irq, bool secondary)
{
	struct task_struct *t;

	if (secondary)
		t = kthread_create(irq_thread_main, action, "irq/%d-s-%s", (int)irq, action->name);
	else
		t = kthread_create(irq_thread_main, action, "irq/%d-%s", (int)irq, action->name);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	// Kept until the action is freed: the record outlives an unexpected exit.
	action->thread = get_task_struct(t);
	irqthr_test_and_set(action, IRQTHR_AFFINITY);
	return 0;
}

// Does nothing for a null action or one without a thread, so the caller can pass forced_secondary
// unchecked.
void irq_thread_start_and_wait(struct irq_desc *desc, struct irqaction *action)
{
	if (!action || !action->thread)
		return;
	wake_up_process(action->thread);
	wait_event(desc->wait_for_threads, irqthr_test(action, IRQTHR_READY));
}

// Stops a thread that was made for an action and drops the action's reference.
static void irq_thread_release(struct irqaction *action)
{
	struct task_struct *t;

	if (!action || !action->thread)
		return;
	t = action->thread;
	// Cleared first, so irq_wake_thread, which tests this pointer, no longer finds a thread that
	// is being stopped.
	action->thread = nullptr;
	kthread_stop_put(t);
}

/* ---- Installing ----------------------------------------------------------- */

// Whether new may join the actions already on the line.
static bool irq_can_share(struct irq_desc *desc, struct irqaction *old, struct irqaction *new_action)
{
	u32 type;

	// A line with no recorded trigger takes over the newcomer's, and the comparison below then
	// holds. Otherwise the recorded trigger decides.
	if (!(desc->common.line_state & IRQLS_TRIGGER_SET)) {
		desc->common.line_state &= ~(u32)IRQLS_TRIGGER_MASK;
		desc->common.line_state |= (new_action->flags & IRQREQ_TRIGGER_MASK) | IRQLS_TRIGGER_SET;
	}
	type = desc->common.line_state & IRQLS_TRIGGER_MASK;
	// Both sides must agree to share, and all must have the same oneshot and per-CPU mode, since
	// masking until the threads finish affects the whole line. A newcomer that named no trigger
	// was already given the line's in irq_install_action.
	return (old->flags & new_action->flags & IRQREQ_SHARED) &&
	       (new_action->flags & IRQREQ_TRIGGER_MASK) == type &&
	       !((old->flags ^ new_action->flags) & (IRQREQ_ONESHOT | IRQREQ_PERCPU));
}

// Makes a handler run in a thread, as "threadirqs" asks.
static int irq_setup_forced_threading(struct irqaction *new_action)
{
	// The real handler now runs later, in a thread, so the device keeps its request up until then;
	// the line has to stay masked meanwhile.
	new_action->flags |= IRQREQ_ONESHOT;
	if (new_action->handler != irq_primary_wake_thread && new_action->thread_handler) {
		// An action that already had both stages needs two threads: the old primary moves to the
		// main thread, and the old thread function goes to this secondary action.
		// irq_request_action frees it if installing fails, free_irq otherwise.
		struct irqaction *secondary = (struct irqaction *)kzalloc(sizeof(struct irqaction), GFP_KERNEL);

		if (!secondary)
			return -ENOMEM;
		secondary->handler = irq_forced_secondary_handler;
		secondary->thread_handler = new_action->thread_handler;
		secondary->cookie = new_action->cookie;
		secondary->irq = new_action->irq;
		secondary->name = new_action->name;
		new_action->forced_secondary = secondary;
	}
	irqthr_test_and_set(new_action, IRQTHR_FORCED);
	new_action->thread_handler = new_action->handler;
	new_action->handler = irq_primary_wake_thread;
	return 0;
}

// Exempt are lines or actions that forbid threading, per-CPU actions, and those that asked for
// oneshot mode themselves. A handler that only wakes its thread is threaded already.
static bool irq_forced_threading_applies(struct irq_desc *desc, struct irqaction *new_action)
{
	return force_irqthreads && !(desc->status & IRQ_NOTHREAD) &&
	       !(new_action->flags & (IRQREQ_NO_THREAD | IRQREQ_PERCPU | IRQREQ_ONESHOT)) &&
	       new_action->handler != irq_primary_wake_thread;
}

// The first action's start of the line; with interrupts disabled.
static int irq_first_action_setup(struct irq_desc *desc, struct irqaction *new_action)
{
	int ret;

	if (new_action->flags & IRQREQ_TRIGGER_MASK) {
		ret = irq_apply_trigger(desc, new_action->flags & IRQREQ_TRIGGER_MASK);
		if (ret)
			return ret;
	}
	irq_mark_activated(desc);
	// Clears what an earlier user or autodetection left behind. It must come before the oneshot
	// flag is set again below and before the line is started.
	desc->core_state &= ~(u32)(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_ACTIVE | IRQS_WAITING);
	irq_line_state_clear(desc, IRQLS_INPROGRESS);
	if (new_action->flags & IRQREQ_PERCPU) {
		irq_line_state_set(desc, IRQLS_PER_CPU);
		desc->status |= IRQ_PER_CPU;
		if (new_action->flags & IRQREQ_NO_DEBUG)
			desc->status |= IRQ_NODEBUG;
	}
	if (noirqdebug)
		desc->status |= IRQ_NODEBUG;
	if (new_action->flags & IRQREQ_ONESHOT)
		desc->core_state |= IRQS_ONESHOT_ACTIVE;
	if (new_action->flags & IRQREQ_NOBALANCE) {
		desc->status |= IRQ_NOBALANCE;
		irq_line_state_set(desc, IRQLS_NOBALANCE);
	}
	if (!(new_action->flags & IRQREQ_NO_AUTOEN) && !(desc->status & IRQ_NOAUTOEN)) {
		irq_line_startup(desc, true, false);
	} else {
		// Left disabled for the driver's enable_irq.
		WARN_ON_ONCE(new_action->flags & IRQREQ_SHARED);
		// Counts as one disable, so the driver's first enable_irq brings the line up instead of
		// being reported as unbalanced.
		desc->depth = 1;
	}
	return 0;
}

// Puts an action on a line: threads first, then the chip's resources, then the list with
// interrupts disabled, and last the start of the threads. The exit labels undo these steps in
// reverse. The action itself stays the caller's to free on failure.
static int irq_install_action(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action)
{
	struct irqaction *old, **pp;
	unsigned long flags, thread_mask = 0;
	bool nested;
	int ret;

	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	if (!try_module_get(desc->owner))
		return -ENODEV;

	new_action->irq = irq;
	// An action that names no trigger inherits the line's, so the sharing check and the first
	// setup both see the effective type.
	if (!(new_action->flags & IRQREQ_TRIGGER_MASK))
		new_action->flags |= desc->common.line_state & IRQLS_TRIGGER_MASK;

	nested = desc->status & IRQ_NESTED;
	if (nested) {
		if (!new_action->thread_handler) {
			ret = -EINVAL;
			goto out_module;
		}
		// handle_nested_irq calls the thread function from the parent's thread.
		new_action->handler = irq_nested_primary_handler;
	} else if (irq_forced_threading_applies(desc, new_action)) {
		ret = irq_setup_forced_threading(new_action);
		if (ret)
			goto out_module;
	}

	// Made before the mutex and the interrupt-off section, because creating a thread sleeps. A
	// nested line gets none, as its handler runs in the parent's thread.
	if (new_action->thread_handler && !nested) {
		ret = irq_thread_create(new_action, irq, false);
		if (ret)
			goto out_module;
		if (new_action->forced_secondary) {
			ret = irq_thread_create(new_action->forced_secondary, irq, true);
			if (ret) {
				irq_thread_release(new_action);
				goto out_module;
			}
		}
	}

	// The chip ends the interrupt at once and the line is never left asserted.
	if (desc->irq_data.chip->flags & CHIPF_ONESHOT_SAFE)
		new_action->flags &= ~(u32)IRQREQ_ONESHOT;

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	// Resources belong to the line, not to the action: they are taken with the first action and
	// given back after the last.
	if (!desc->action && desc->irq_data.chip->irq_request_resources) {
		ret = desc->irq_data.chip->irq_request_resources(&desc->irq_data);
		if (ret) {
			pr_err("Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name,
			       irq, desc->irq_data.chip->name);
			chip_bus_sync_unlock(desc);
			mutex_unlock(&desc->request_mutex);
			goto out_thread;
		}
	}

	local_irq_save(flags);
	pp = &desc->action;
	old = *pp;
	if (old) {
		if (desc->core_state & IRQS_NMI_LINE) {
			pr_err("Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", new_action->name,
			       irq, desc->irq_data.chip->name);
			ret = -EINVAL;
			goto out_unlock;
		}
		if (!irq_can_share(desc, old, new_action)) {
			if (!(new_action->flags & IRQREQ_PROBE_SHARED))
				pr_err("Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, new_action->flags,
				       new_action->name, old->flags, old->name);
			ret = -EBUSY;
			goto out_unlock;
		}
		// Leaves pp at the last next pointer, where the new action is appended, while collecting
		// the oneshot bits already taken.
		for (; *pp; pp = &(*pp)->next)
			thread_mask |= (*pp)->oneshot_bit;
	}

	if (new_action->flags & IRQREQ_ONESHOT) {
		// One bit per action in an unsigned long: with 64-bit longs, a 65th oneshot action on a
		// line is refused.
		if (thread_mask == ~0UL) {
			ret = -EBUSY;
			goto out_unlock;
		}
		// Takes the lowest free bit: with 0b1011 in use, the lowest zero is bit 2 and the action
		// gets 0b100.
		new_action->oneshot_bit = 1UL << __builtin_ctzl(~thread_mask);
	} else if (new_action->handler == irq_primary_wake_thread &&
		   !(desc->irq_data.chip->flags & CHIPF_ONESHOT_SAFE)) {
		// Without oneshot mode a level line would fire again before the thread ran.
		pr_err("Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n",
		       new_action->name, irq);
		ret = -EINVAL;
		goto out_unlock;
	}

	if (!old) {
		ret = irq_first_action_setup(desc, new_action);
		if (ret)
			goto out_unlock;
	}

	*pp = new_action;
	// Starts the unhandled-interrupt statistics afresh, so that interrupts from before this
	// handler do not count against it.
	desc->window_count = 0;
	desc->unhandled_count = 0;
	// A further shared handler gives a line the detector turned off another chance.
	if (old && (desc->core_state & IRQS_SPURIOUS_OFF)) {
		desc->core_state &= ~(u32)IRQS_SPURIOUS_OFF;
		irq_enable_one(desc);
	}
	local_irq_restore(flags);
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);

	// Outside the locks, since it sleeps until each thread has reported itself ready. An interrupt
	// may already have arrived by now; its wake-up is kept in the action's bits.
	irq_thread_start_and_wait(desc, new_action);
	irq_thread_start_and_wait(desc, new_action->forced_secondary);
	new_action->proc_dir = nullptr;
	irq_proc_add_line(irq, desc);
	irq_proc_add_action(irq, new_action);
	return 0;

out_unlock:
	local_irq_restore(flags);
	// Only if the line still has no action: then this call took the resources. Otherwise they
	// belong to the actions already there.
	if (!desc->action && desc->irq_data.chip->irq_release_resources)
		desc->irq_data.chip->irq_release_resources(&desc->irq_data);
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
out_thread:
	irq_thread_release(new_action);
	irq_thread_release(new_action->forced_secondary);
out_module:
	module_put(desc->owner);
	return ret;
}

// Makes the action, takes the chip's power reference and installs it,
// undoing both on failure.
static int irq_request_action(unsigned int irq, struct irq_desc *desc, irq_handler_t handler,
			      irq_handler_t thread_fn, u32 flags, const char *name, void *cookie,
			      void *percpu_cookie)
{
	struct irqaction *action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	int ret;

	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_handler = thread_fn;
	action->flags = flags;
	action->name = name;
	action->cookie = cookie;
	action->percpu_cookie = percpu_cookie;

	irq_chip_power_get(desc);
	ret = irq_install_action(irq, desc, action);
	// The action was not put on the list, so nobody else can hold it. A secondary made for forced
	// threading goes with it, and kfree ignores a null one.
	if (ret) {
		irq_chip_power_put(desc);
		kfree(action->forced_secondary);
		kfree(action);
	}
	return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long flags, const char *name, void *cookie)
{
	struct irq_desc *desc;

	if (irq == IRQ_NOT_CONNECTED)
		return -ENOTCONN;
	// A shared action needs a cookie because free_irq finds it by that. It cannot ask to be left
	// disabled, since the line may already serve others. IRQREQ_COND_SUSPEND makes sense only when
	// sharing, and contradicts IRQREQ_NO_SUSPEND.
	if (((flags & IRQREQ_SHARED) && !cookie) ||
	    ((flags & IRQREQ_SHARED) && (flags & IRQREQ_NO_AUTOEN)) ||
	    (!(flags & IRQREQ_SHARED) && (flags & IRQREQ_COND_SUSPEND)) ||
	    ((flags & IRQREQ_NO_SUSPEND) && (flags & IRQREQ_COND_SUSPEND)))
		return -EINVAL;

	desc = irq_desc_lookup(irq);
	// Lines still carrying IRQ_NOREQUEST, such as a new descriptor without a domain, are turned
	// away here.
	if (!desc || (desc->status & IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(desc->status & IRQ_PERCPU_COOKIE))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_primary_wake_thread;
	}

	return irq_request_action(irq, desc, handler, thread_fn, (u32)flags, name, cookie, nullptr);
}

// Lets the line decide where the handler runs: on a nested line it becomes the thread function,
// elsewhere the primary handler. Success returns IRQC_NESTED or IRQC_HARD, so a caller must test
// for a negative value.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *cookie)
{
	struct irq_desc *desc;
	int ret;

	if (irq == IRQ_NOT_CONNECTED)
		return -ENOTCONN;
	desc = irq_desc_lookup(irq);
	if (!desc)
		return -EINVAL;
	if (desc->status & IRQ_NESTED) {
		ret = request_threaded_irq(irq, nullptr, handler, flags, name, cookie);
		return ret ? ret : IRQC_NESTED;
	}
	ret = request_threaded_irq(irq, handler, nullptr, flags, name, cookie);
	return ret ? ret : IRQC_HARD;
}

/* ---- Waiting for running handlers ------------------------------------------ */

// Waits until no hard handler of the line runs, asking the chip too when
// ask_chip: an interrupt it is still servicing counts as running.
static void irq_wait_hardirq_done(struct irq_desc *desc, bool ask_chip)
{
	bool busy;

	do {
		unsigned long flags;

		while (irq_line_state(desc, IRQLS_INPROGRESS))
			cpu_relax();
		local_irq_save(flags);
		// Tested again with interrupts disabled, because a handler may have started after the spin
		// ended. A chip that fails to report its state leaves the result at not busy.
		busy = irq_line_state(desc, IRQLS_INPROGRESS);
		if (!busy && ask_chip && desc->irq_data.chip->irq_get_irqchip_state) {
			bool active = false;

			if (!desc->irq_data.chip->irq_get_irqchip_state(&desc->irq_data, CHIP_STATE_ACTIVE,
									&active))
				busy = active;
		}
		local_irq_restore(flags);
	} while (busy);
}

static void irq_synchronize_desc(struct irq_desc *desc)
{
	// Hard handlers first: one still running could wake a thread after the threads had been
	// counted as idle. The second wait sleeps.
	irq_wait_hardirq_done(desc, true);
	wait_event(desc->wait_for_threads, !atomic_read(&desc->active_threads));
}

// Waits by spinning only and never sleeps. False means that threads of the line are still active,
// which the caller has to reckon with; an unknown line counts as quiet.
bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	if (!desc)
		return true;
	irq_wait_hardirq_done(desc, false);
	return !atomic_read(&desc->active_threads);
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	if (desc)
		irq_synchronize_desc(desc);
}

/* ---- Removing ------------------------------------------------------------- */

const char *free_irq(unsigned int irq, void *cookie)
{
	struct irq_desc *desc = irq_desc_lookup(irq);
	struct irqaction **pp, *action;
	unsigned long flags;
	const char *name;

	if (!desc)
		return nullptr;
	if (WARN_ON(desc->status & IRQ_PERCPU_COOKIE))
		return nullptr;
	// Removal sleeps on request_mutex and waits for threads: never from here.
	if (WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq))
		return nullptr;

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	local_irq_save(flags);
	// Walks by the address of the link, so the first action and a later one are removed by the
	// same store. The first matching cookie wins.
	for (pp = &desc->action; *pp && (*pp)->cookie != cookie; pp = &(*pp)->next)
		;
	action = *pp;
	if (!action) {
		local_irq_restore(flags);
		chip_bus_sync_unlock(desc);
		mutex_unlock(&desc->request_mutex);
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		return nullptr;
	}
	*pp = action->next;
	// Only the last action takes the line down; while others share it, it keeps running.
	if (!desc->action) {
		desc->status &= ~(u32)IRQ_UNLAZY;
		irq_line_shutdown(desc);
	}
	local_irq_restore(flags);
	chip_bus_sync_unlock(desc);

	irq_proc_remove_action(irq, action);
	// The action is off the list, so no new run can begin. Waiting here for those under way, and
	// stopping the threads after that, makes it possible to free the record below.
	irq_synchronize_desc(desc);
	irq_thread_release(action);
	irq_thread_release(action->forced_secondary);

	// request_mutex has been held since the removal, so no new action can have joined and the
	// resources are really unused.
	if (!desc->action) {
		chip_bus_lock(desc);
		local_irq_save(flags);
		irq_line_state_clear(desc, IRQLS_ACTIVATED);
		local_irq_restore(flags);
		if (desc->irq_data.chip->irq_release_resources)
			desc->irq_data.chip->irq_release_resources(&desc->irq_data);
		chip_bus_sync_unlock(desc);
	}
	mutex_unlock(&desc->request_mutex);
	irq_chip_power_put(desc);
	module_put(desc->owner);
	kfree(action->forced_secondary);
	// Read before the action is freed. The string is the one given at request time and is handed
	// back so that its owner can release it.
	name = action->name;
	kfree(action);
	return name;
}

/* ---- Per-CPU lines -------------------------------------------------------- */

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			 void *percpu_cookie)
{
	struct irq_desc *desc;

	if (!percpu_cookie)
		return -EINVAL;
	desc = irq_desc_lookup(irq);
	// The reverse of request_threaded_irq: here the line must be marked IRQ_PERCPU_COOKIE, so each
	// kind of line has just one way in.
	if (!desc || (desc->status & IRQ_NOREQUEST) || !(desc->status & IRQ_PERCPU_COOKIE))
		return -EINVAL;
	// Accepts no flags at all or exactly IRQREQ_TIMER_FLAGS; a subset of the latter is refused.
	if (flags && flags != IRQREQ_TIMER_FLAGS)
		return -EINVAL;

	return irq_request_action(irq, desc, handler, nullptr, (u32)(flags | IRQREQ_PERCPU | IRQREQ_NO_SUSPEND), name,
				  nullptr, percpu_cookie);
}

// Acts on the calling CPU alone, so it has to run on each CPU that is to receive the line.
void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, IRQ_DESC_CHECK_PERCPU, false);

	if (!desc)
		return;
	type &= IRQ_TYPE_SENSE_MASK;
	// No type given means the one recorded for the line; if that is also none, the chip's setting
	// is left as it is.
	if (type == IRQ_TYPE_NONE)
		type = irqd_get_trigger_type(&desc->irq_data);
	if (type != IRQ_TYPE_NONE && irq_apply_trigger(desc, type)) {
		WARN(1, "failed to set type for IRQ%d\n", irq);
		goto out;
	}
	irq_line_percpu_enable(desc, cpu);
out:
	irq_desc_put_locked(desc, flags, false);
}

void disable_percpu_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, IRQ_DESC_CHECK_PERCPU, false);

	if (!desc)
		return;
	irq_line_percpu_disable(desc, smp_processor_id());
	irq_desc_put_locked(desc, flags, false);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	if (!desc || !desc->percpu_on_mask)
		return false;
	return cpumask_test_cpu(smp_processor_id(), desc->percpu_on_mask);
}

// Takes a per-CPU line's action off it, once it is off on every CPU.
static struct irqaction *irq_remove_percpu_action(unsigned int irq, void *percpu_cookie)
{
	struct irq_desc *desc = irq_desc_lookup(irq);
	struct irqaction *action;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	if (!desc)
		return nullptr;
	local_irq_save(flags);
	action = desc->action;
	if (!action || action->percpu_cookie != percpu_cookie) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		goto bad;
	}
	// The action serves all CPUs, so one of them still enabled blocks the removal. The warning
	// names the lowest: a mask of 0b1100 reports CPU2.
	if (desc->percpu_on_mask && !cpumask_empty(desc->percpu_on_mask)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, (int)__builtin_ctzl(desc->percpu_on_mask->bits[0]));
		goto bad;
	}
	desc->action = nullptr;
	desc->core_state &= ~(u32)IRQS_NMI_LINE;
	local_irq_restore(flags);
	irq_chip_power_put(desc);
	module_put(desc->owner);
	return action;
bad:
	local_irq_restore(flags);
	return nullptr;
}

void free_percpu_irq(unsigned int irq, void *percpu_cookie)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	if (!desc || !(desc->status & IRQ_PERCPU_COOKIE))
		return;
	// The bus lock is taken here and not in irq_remove_percpu_action, which the NMI path also
	// uses. On failure that function returns null, and kfree ignores it.
	chip_bus_lock(desc);
	kfree(irq_remove_percpu_action(irq, percpu_cookie));
	chip_bus_sync_unlock(desc);
}

/* ---- NMI lines ------------------------------------------------------------ */

static bool irq_nmi_chip_ok(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	// Bus callbacks may sleep, which is impossible in an NMI, so a chip that has either of them is
	// ruled out whatever its flags say.
	return !chip->irq_bus_lock && !chip->irq_bus_sync_unlock && (chip->flags & CHIPF_SUPPORTS_NMI);
}

// Undoes an NMI line's installation; interrupts disabled. The action's name, or null.
static const char *irq_nmi_cleanup(struct irq_desc *desc)
{
	// Shared by a failed request and the regular free. It also gives back the power and module
	// references taken at installation, so it must run once only for each installed action.
	struct irqaction *action = desc->action;
	const char *name = nullptr;

	desc->core_state &= ~(u32)IRQS_NMI_LINE;
	if (!WARN_ON(!action)) {
		name = action->name;
		desc->action = nullptr;
		kfree(action);
	}
	desc->status &= ~(u32)IRQ_UNLAZY;
	irq_line_shutdown_deactivate(desc);
	if (desc->irq_data.chip->irq_release_resources)
		desc->irq_data.chip->irq_release_resources(&desc->irq_data);
	irq_chip_power_put(desc);
	module_put(desc->owner);
	return name;
}

int irq_request_nmi_line(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			 void *cookie)
{
	struct irq_desc *desc;
	unsigned long irqflags;
	int ret;

	if (irq == IRQ_NOT_CONNECTED)
		return -ENOTCONN;
	if (flags & (IRQREQ_SHARED | IRQREQ_COND_SUSPEND | IRQREQ_POLLABLE))
		return -EINVAL;
	// An NMI line must be per-CPU and have a real primary handler, as no thread can stand in for
	// it.
	if (!(flags & IRQREQ_PERCPU) || !handler)
		return -EINVAL;
	desc = irq_desc_lookup(irq);
	// Either the request or the line must say that it stays disabled, so that no interrupt arrives
	// between installing the action and switching the line to NMI delivery.
	if (!desc || (!(flags & IRQREQ_NO_AUTOEN) && !(desc->status & IRQ_NOAUTOEN)) ||
	    (desc->status & IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(desc->status & IRQ_PERCPU_COOKIE) || !irq_nmi_chip_ok(desc))
		return -EINVAL;

	ret = irq_request_action(irq, desc, handler, nullptr, (u32)(flags | IRQREQ_NO_THREAD | IRQREQ_NOBALANCE), name,
				 cookie, nullptr);
	if (ret)
		return ret;
	local_irq_save(irqflags);
	desc->core_state |= IRQS_NMI_LINE;
	// A chip without the callback cannot deliver the line as an NMI. The installed action is then
	// removed again, and the caller sees -EINVAL whatever the chip returned.
	ret = desc->irq_data.chip->irq_nmi_setup ? desc->irq_data.chip->irq_nmi_setup(&desc->irq_data) : -EINVAL;
	if (ret) {
		irq_nmi_cleanup(desc);
		ret = -EINVAL;
	}
	local_irq_restore(irqflags);
	return ret;
}

const char *irq_free_nmi_line(unsigned int irq, void *cookie)
{
	struct irq_desc *desc = irq_desc_lookup(irq);
	unsigned long flags;
	const char *name;

	(void)cookie;
	if (!desc)
		return nullptr;
	if (WARN_ON(!(desc->core_state & IRQS_NMI_LINE)) || WARN_ON(desc->status & IRQ_PERCPU_COOKIE))
		return nullptr;
	// Still enabled: disabled here without waiting, as nothing waits on an NMI.
	if (WARN_ON(desc->depth == 0))
		disable_irq_nosync(irq);
	local_irq_save(flags);
	// The chip leaves NMI delivery first, while the action and the chip's resources are still
	// there; the cleanup then takes those away.
	if (desc->irq_data.chip->irq_nmi_teardown)
		desc->irq_data.chip->irq_nmi_teardown(&desc->irq_data);
	name = irq_nmi_cleanup(desc);
	local_irq_restore(flags);
	return name;
}

// Switches an installed per-CPU line to NMI delivery through the chip. It works only once the line
// carries IRQS_NMI_LINE, and it returns the chip's own error, unlike irq_request_nmi_line.
int prepare_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, IRQ_DESC_CHECK_PERCPU, false);
	int ret;

	if (!desc)
		return -EINVAL;
	if (WARN(!(desc->core_state & IRQS_NMI_LINE),
		 "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq)) {
		ret = -EINVAL;
		goto out;
	}
	ret = desc->irq_data.chip->irq_nmi_setup ? desc->irq_data.chip->irq_nmi_setup(&desc->irq_data) : -EINVAL;
	if (ret)
		pr_err("Failed to setup NMI delivery: irq %u\n", irq);
out:
	irq_desc_put_locked(desc, flags, false);
	return ret;
}

void irq_teardown_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, IRQ_DESC_CHECK_PERCPU, false);

	if (!desc)
		return;
	if (!WARN_ON(!(desc->core_state & IRQS_NMI_LINE)) && desc->irq_data.chip->irq_nmi_teardown)
		desc->irq_data.chip->irq_nmi_teardown(&desc->irq_data);
	irq_desc_put_locked(desc, flags, false);
}

// Runs without the bus lock that free_percpu_irq takes. The line must be off on all CPUs first, or
// the action stays where it is.
void irq_free_percpu_nmi(unsigned int irq, void *percpu_cookie)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	if (!desc || !(desc->status & IRQ_PERCPU_COOKIE))
		return;
	if (WARN_ON(!(desc->core_state & IRQS_NMI_LINE)))
		return;
	kfree(irq_remove_percpu_action(irq, percpu_cookie));
}

/* ---- Disabling and enabling ----------------------------------------------- */

int disable_irq_nosync(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, IRQ_DESC_CHECK_GLOBAL, true);

	if (!desc)
		return -EINVAL;
	// Only the first disable reaches the chip: two calls take depth from 0 to 2, and two enables
	// are then needed.
	if (!desc->depth++)
		irq_line_disable(desc);
	irq_desc_put_locked(desc, flags, true);
	return 0;
}

void disable_irq(unsigned int irq)
{
	// Must not be called from the line's own handler or thread, which would wait for itself. An
	// unknown line gives an error and no wait.
	if (!disable_irq_nosync(irq))
		synchronize_irq(irq);
}

// Can be used where sleeping is not allowed, since it only spins. False means either that threads
// are still active or that the line could not be disabled.
bool disable_hardirq(unsigned int irq)
{
	if (!disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

// Undoes one disable; interrupts disabled.
void irq_enable_one(struct irq_desc *desc)
{
	// An inner enable: depth 3 becomes 2 and the line stays off. Only depth 1 goes on to start it.
	if (desc->depth > 1) {
		desc->depth--;
		return;
	}
	// A suspended line is enabled again by resume, not by its driver.
	if (desc->depth == 0 || (desc->core_state & IRQS_ASLEEP)) {
		WARN(1, "Unbalanced enable for IRQ %d\n", irq_desc_get_irq(desc));
		return;
	}
	desc->status |= IRQ_NOPROBE;
	irq_line_startup(desc, true, true);
}

void enable_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, IRQ_DESC_CHECK_GLOBAL, true);

	if (!desc)
		return;
	// Without a real chip there is nothing to enable. The call is reported and depth stays
	// unchanged.
	if (!desc->irq_data.chip || desc->irq_data.chip == &no_irq_chip)
		printk(KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq);
	else
		irq_enable_one(desc);
	irq_desc_put_locked(desc, flags, true);
}

/* ---- Waking a thread, wake-up arming, chip state ---------------------------- */

void irq_wake_thread(unsigned int irq, void *cookie)
{
	struct irq_desc *desc = irq_desc_lookup(irq);
	unsigned long flags;

	if (!desc || WARN_ON(desc->status & IRQ_PERCPU_COOKIE))
		return;
	local_irq_save(flags);
	// Interrupts are disabled so the list cannot change during the walk. It ends at the first
	// matching cookie, even if that action has no thread.
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->cookie == cookie) {
			if (action->thread)
				irq_action_wake_thread(desc, action);
			break;
		}
	}
	local_irq_restore(flags);
}

static int irq_chip_set_wake(struct irq_desc *desc, unsigned int on)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	// A chip with this flag needs no arming, so the request succeeds untouched; a chip with
	// neither flag nor callback gives -ENXIO.
	if (chip->flags & CHIPF_SKIP_SET_WAKE)
		return 0;
	if (!chip->irq_set_wake)
		return -ENXIO;
	return chip->irq_set_wake(&desc->irq_data, on);
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, IRQ_DESC_CHECK_GLOBAL, true);
	int ret = 0;

	if (!desc)
		return -EINVAL;
	if (desc->core_state & IRQS_NMI_LINE) {
		ret = -EINVAL;
		goto out;
	}
	if (on) {
		// Calls nest: only the first arms the chip. If that fails the count returns to 0, so the
		// driver owes no matching disable.
		if (desc->wake_nesting++ == 0) {
			ret = irq_chip_set_wake(desc, on);
			if (ret)
				desc->wake_nesting = 0;
			else
				irq_line_state_set(desc, IRQLS_WAKEUP);
		}
	} else if (desc->wake_nesting == 0) {
		WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_nesting == 0) {
		ret = irq_chip_set_wake(desc, on);
		// The chip refused to disarm, so the line still counts as armed once and the driver can
		// try again.
		if (ret)
			desc->wake_nesting = 1;
		else
			irq_line_state_clear(desc, IRQLS_WAKEUP);
	}
out:
	irq_desc_put_locked(desc, flags, true);
	return ret;
}

// Both state calls reach the line's chip with its descriptor locked; a
// line without a chip is a caller's fault, a chip without the call -EINVAL.
template <typename Call> static int irq_chip_state_call(unsigned int irq, Call call)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, IRQ_DESC_CHECK_ANY, true);
	int ret;

	if (!desc)
		return -EINVAL;
	const struct irq_chip *chip = desc->irq_data.chip;
	if (!chip || chip == &no_irq_chip) {
		WARN_ON_ONCE(1);
		ret = -ENODEV;
	} else {
		ret = call(chip, &desc->irq_data);
	}
	irq_desc_put_locked(desc, flags, true);
	return ret;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state)
{
	// The state is written by the chip alone: on an error the caller's variable may be untouched
	// and must not be read.
	return irq_chip_state_call(irq, [&](const struct irq_chip *chip, struct irq_data *d) {
		return chip->irq_get_irqchip_state ? chip->irq_get_irqchip_state(d, which, state) : -EINVAL;
	});
}

int irq_set_irqchip_state(unsigned int irq, int which, bool value)
{
	return irq_chip_state_call(irq, [&](const struct irq_chip *chip, struct irq_data *d) {
		return chip->irq_set_irqchip_state ? chip->irq_set_irqchip_state(d, which, value) : -EINVAL;
	});
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, IRQ_DESC_CHECK_ANY, false);
	const struct irq_chip *chip;
	// Kept when the line has no real chip or its chip lacks the callback, so a caller can tell
	// missing support from an unknown line, which gives -EINVAL.
	int ret = -ENOSYS;

	if (!desc)
		return -EINVAL;
	chip = desc->irq_data.chip;
	if (chip && chip != &no_irq_chip && chip->irq_set_vcpu_affinity)
		ret = chip->irq_set_vcpu_affinity(&desc->irq_data, vcpu_info);
	irq_desc_put_locked(desc, flags, false);
	return ret;
}

// A momentary answer, taken without a lock: an action can come or go right after it.
bool irq_has_action(unsigned int irq)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	return desc && desc->action;
}

// True if at least one bit of the mask is set, not necessarily all of them; an unknown line gives
// false.
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	return desc && (desc->status & bitmask);
}
