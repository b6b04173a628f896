// Call traces: follows the ABI's back chain of stack frames, each frame's
// word 0 pointing at the caller's frame and word 1 holding a saved return
// address, for as long as the frames lie inside the task's stack.
#include <zelvo/dump_stack.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <arch/layout.h>

static bool stack_pointer_valid(unsigned long sp, struct task_struct *task, unsigned long nbytes)
{
	unsigned long base = (unsigned long)task->stack;

	return sp >= base + sizeof(unsigned long) && sp <= base + THREAD_SIZE - nbytes && !(sp & 3);
}

void show_stack(struct task_struct *task, unsigned long *stack, const char *loglvl)
{
	unsigned long sp;
	bool firstframe = true;

	if (!task)
		task = current;
	if (stack)
		sp = (unsigned long)stack;
	else if (task == current)
		__asm__("mr %0,1" : "=r"(sp));
	else
		sp = task->thread.ksp;

	printk("%sCall Trace:\n", loglvl);
	for (int count = 0; count < 65 && stack_pointer_valid(sp, task, STACK_FRAME_MIN); count++) {
		unsigned long *frame = (unsigned long *)sp;
		unsigned long ip = frame[1];

		printk("%s[%08lx] [%08lx] %pS%s\n", loglvl, sp, ip, (void *)ip,
		       firstframe ? " (unreliable)" : "");
		firstframe = false;
		sp = frame[0];
	}
}
