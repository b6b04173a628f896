// Call traces: follows the ABI's back chain of stack frames, each frame's
// word 0 pointing at the caller's frame and word 1 holding a saved return
// address, for as long as the frames lie inside the task's stack or an
// interrupt stack; an exception frame on the way (its marker word set) is
// reported with its registers.
#include <zelvo/dump_stack.h>
#include <zelvo/printk.h>
#include <zelvo/refcount.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <arch/irq.h>
#include <arch/layout.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>

static bool stack_holds(unsigned long base, unsigned long sp, unsigned long size)
{
	return base && sp >= base && sp <= base + THREAD_SIZE - size;
}

int stack_pointer_valid(unsigned long sp, struct task_struct *task, unsigned long size)
{
	if (sp < THREAD_SIZE)
		return 0;
	return stack_holds((unsigned long)task->stack, sp, size) || stack_holds((unsigned long)hardirq_stack, sp, size) ||
	       stack_holds((unsigned long)softirq_stack, sp, size);
}

void show_stack(struct task_struct *task, unsigned long *stack, const char *loglvl)
{
	unsigned long sp, ip, lr = 0;
	bool firstframe = true;

	if (!task)
		task = current;
	if (!task->stack || !refcount_inc_not_zero(&task->stack_refs))
		return;
	if (stack)
		sp = (unsigned long)stack;
	else if (task == current)
		sp = (unsigned long)__builtin_frame_address(0);
	else
		sp = task->thread.ksp;

	printk("%sCall Trace:\n", loglvl);
	for (int count = 0; count < 65 && stack_pointer_valid(sp, task, STACK_FRAME_MIN); count++) {
		unsigned long *frame = (unsigned long *)sp;

		ip = frame[1];
		if (!firstframe || ip != lr)
			printk("%s[%08lx] [%08lx] %pS%s\n", loglvl, sp, ip, (void *)ip, firstframe ? " (unreliable)" : "");
		firstframe = false;

		if (stack_pointer_valid(sp, task, INT_FRAME_SIZE) && frame[FRAME_MARKER / 4] == REGS_MARKER) {
			struct pt_regs *regs = &((struct exception_frame *)sp)->regs;
			lr = regs->link;
			printk("%s--- interrupt: %lx at %pS\n", loglvl, regs->trap, (void *)regs->nip);
			// The empty user frame at the very top of a kernel thread's stack says nothing.
			if (regs->nip || regs->link || regs->msr) {
				register_dump(regs);
				printk("%s--- interrupt: %lx\n", loglvl, regs->trap);
			}
			firstframe = true;
		}
		sp = frame[0];
	}
	task_stack_put(task);
}
