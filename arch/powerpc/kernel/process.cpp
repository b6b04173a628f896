// The task switch of the e500 core. The register and stack switch and a new
// task's switch frame come with the processor's per-thread state; until
// then the boot task is the image's only task and nothing switches.
#include <zelvo/sched.h>
#include <zelvo/panic.h>
#include <arch/switch_to.h>
#include <arch/reg.h>

struct task_struct *task_switch(struct task_struct *prev, struct task_struct *next)
{
	panic("task switch from %s to %s: no second task in this image\n", prev->comm, next->comm);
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
