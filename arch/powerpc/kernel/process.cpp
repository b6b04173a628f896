// The task switch of the e500 core. The register and stack switch and a new
// task's switch frame come with the processor's per-thread state; until
// then the boot task is the image's only task and nothing switches.
#include <zelvo/sched.h>
#include <zelvo/panic.h>
#include <zelvo/sched/task.h>
#include <arch/switch_to.h>
#include <arch/layout.h>
#include <arch/reg.h>

struct task_struct *task_switch(struct task_struct *prev, struct task_struct *next)
{
	panic("task switch from %s to %s: no second task in this image\n", prev->command_name, next->command_name);
}

// The processor's live floating-point and SPE state is saved with the
// per-thread state of the task switch; the record copy is all there is yet.
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	*dst = *src;
	return 0;
}

// The switch frame that enters the new task comes with the task switch:
// until then a new task is made but never run.
int copy_thread(struct task_struct *p, const struct clone_request *args)
{
	(void)args;
	p->thread.ksp = (unsigned long)p->stack + THREAD_SIZE - STACK_FRAME_MIN;
	p->thread.regs = nullptr;
	return 0;
}

void arch_stack_release(void *stack) { (void)stack; }

extern "C" void spe_save_state(struct task_struct *task);

// The registers are live only while the unit is on; the task's own halves
// are then in the registers, not yet in its thread state.
void spe_flush_to_thread(struct task_struct *task)
{
	if (task == current && (mfmsr() & MSR_SPE)) {
		spe_save_state(task);
		task->thread.spefscr = mfspr(SPRN_SPEFSCR);
	}
}
