// Task work: callbacks queued on a task that the task runs itself, newest
// first, before it returns to user mode or when it exits. Queueing is a
// compare-and-exchange on the list head, safe from interrupt context; at
// exit the list is closed with a sentinel so that nothing queued later is
// left unrun.
#include <zelvo/task_work.h>
#include <zelvo/sched.h>
#include <zelvo/irq_work.h>
#include <zelvo/irqflags.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

struct callback_head task_work_exited = {nullptr, nullptr};

// From interrupt-like context the current task is marked from interrupt work.
static void task_work_set_notify_irq(struct irq_work *entry)
{
	(void)entry;
	set_tsk_thread_flag(current, _TIF_NOTIFY_RESUME);
}
static struct irq_work task_work_notify_irq = IRQ_WORK_INIT_HARD(task_work_set_notify_irq);

int task_work_queue(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode mode)
{
	if (mode == TASK_WORK_NOTIFY_NMI_CURRENT && WARN_ON_ONCE(task != current))
		return -EINVAL;

	struct callback_head *head = READ_ONCE(task->work_list);
	do {
		if (head == &task_work_exited)
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->work_list, &head, work, false, __ATOMIC_ACQ_REL,
					      __ATOMIC_ACQUIRE));

	switch (mode) {
	case TASK_WORK_NOTIFY_NONE:
		break;
	case TASK_WORK_NOTIFY_RESUME:
		set_tsk_thread_flag(task, _TIF_NOTIFY_RESUME);
		break;
	case TASK_WORK_NOTIFY_SIGNAL:
	case TASK_WORK_NOTIFY_SIGNAL_NO_IPI:
		if (!(__atomic_fetch_or(&task->thread_flags, (unsigned long)_TIF_NOTIFY_SIGNAL, __ATOMIC_ACQ_REL) &
		      _TIF_NOTIFY_SIGNAL))
			wake_up_state(task, TASK_INTERRUPTIBLE);
		break;
	case TASK_WORK_NOTIFY_NMI_CURRENT:
		irq_work_queue(&task_work_notify_irq);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return 0;
}

struct callback_head *task_work_cancel_func(struct task_struct *task, task_work_func_t func)
{
	struct callback_head **pprev = &task->work_list;
	struct callback_head *work;
	unsigned long flags;

	if (!task_work_pending(task))
		return nullptr;
	// The runner orders itself after this by masking interrupts once it took the list.
	local_irq_save(flags);
	work = READ_ONCE(*pprev);
	while (work) {
		if (work->func != func) {
			pprev = &work->next;
		} else {
			struct callback_head *expected = work;
			if (__atomic_compare_exchange_n(pprev, &expected, work->next, false, __ATOMIC_ACQ_REL,
							__ATOMIC_ACQUIRE))
				break;
		}
		work = READ_ONCE(*pprev);
	}
	local_irq_restore(flags);
	return work;
}

void task_work_run_pending(void)
{
	struct task_struct *task = current;
	struct callback_head *work, *head, *next;

	for (;;) {
		work = READ_ONCE(task->work_list);
		do {
			// Closed for good: nothing more will come.
			if (work == &task_work_exited)
				return;
			head = nullptr;
			if (!work) {
				if (task->flags & TASKF_EXITING)
					head = &task_work_exited;
				else
					break;
			}
		} while (!__atomic_compare_exchange_n(&task->work_list, &work, head, false, __ATOMIC_ACQ_REL,
						      __ATOMIC_ACQUIRE));
		if (!work)
			break;
		local_irq_disable();
		local_irq_enable();
		do {
			// The callback may free or requeue its record.
			next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}
