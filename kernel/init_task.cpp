// The boot task: it runs start-up and then becomes the idle task.
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <arch/layout.h>

static_assert(offsetof(struct task_struct, thread) == TASK_THREAD,
	      "the entry code finds the thread state at TASK_THREAD");
static_assert(offsetof(struct task_struct, preempt_count) == 0, "the preemption count is the first word");

// The boot task's 8 KiB stack, in its own section so it can be placed aligned.
alignas(THREAD_SIZE) unsigned long init_stack[THREAD_SIZE / sizeof(unsigned long)]
	__section(".data..init_task");

struct task_struct init_task = {
	.preempt_count = 0,
	.thread_flags = 0,
	.__state = 0,
	.stack = init_stack,
	.pid = 0,
	.tgid = 0,
	.flags = 0,
	.comm = "swapper",
	.objective_cred = &boot_cred,
	.subjective_cred = &boot_cred,
	.reserved_ = {},
	.thread = {},
};
