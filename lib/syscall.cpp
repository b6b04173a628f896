// What system call another task is in, for /proc/<pid>/syscall: read from
// its saved user frame, and only trusted when the task did not run while
// it was read.
#include <zelvo/ptrace.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/refcount.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

static int collect_task_syscall(struct task_struct *task, struct task_syscall_info *info)
{
	// A task past its exit has no stack, hence no frame: no call.
	if (!refcount_inc_not_zero(&task->stack_refs)) {
		memset(info, 0, sizeof(*info));
		info->nr = -1;
		return 0;
	}
	struct pt_regs *regs = task->thread.regs;
	if (!regs) {
		task_stack_put(task);
		return -EAGAIN;
	}
	info->sp = regs->gpr[1];
	info->instruction_pointer = regs->nip;
	info->nr = -1;
	memset(info->args, 0, sizeof(info->args));
	if (trap_is_syscall(regs)) {
		info->nr = (s32)regs->gpr[0];
		if (info->nr != -1) {
			info->args[0] = regs->orig_gpr3;
			for (unsigned int i = 1; i < 6; i++)
				info->args[i] = regs->gpr[3 + i];
		}
	}
	task_stack_put(task);
	return 0;
}

int task_syscall_snapshot(struct task_struct *task, struct task_syscall_info *info)
{
	if (task == current)
		return collect_task_syscall(task, info);
	unsigned int state = READ_ONCE(task->state);
	if (!state)
		return -EAGAIN;
	u32 ncsw = task_wait_inactive(task, state);
	if (!ncsw || collect_task_syscall(task, info) || task_wait_inactive(task, state) != ncsw)
		return -EAGAIN;
	return 0;
}
