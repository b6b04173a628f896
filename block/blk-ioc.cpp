// I/O contexts of tasks: the I/O priority that tasks sharing one context
// share. A child shares its parent's under DUP_IO, else it gets its own only
// when the parent set a priority.
#include <zelvo/iocontext.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>

static void put_io_context(struct io_context *ioc)
{
	if (atomic_long_dec_and_test(&ioc->refcount))
		kfree(ioc);
}

int io_context_copy_for_fork(u64 clone_flags, struct task_struct *tsk)
{
	struct io_context *ioc = current->io_context;
	if (!ioc)
		return 0;
	if (clone_flags & DUP_IO) {
		atomic_long_inc(&ioc->refcount);
		tsk->io_context = ioc;
	} else if (ioc->ioprio) {
		auto *new_ioc = (struct io_context *)kzalloc(sizeof(struct io_context), GFP_KERNEL);
		if (!new_ioc)
			return -ENOMEM;
		atomic_long_set(&new_ioc->refcount, 1);
		new_ioc->ioprio = ioc->ioprio;
		tsk->io_context = new_ioc;
	}
	return 0;
}

void task_exit_io_context(struct task_struct *task)
{
	struct io_context *ioc = task->io_context;
	task->io_context = nullptr;
	if (ioc)
		put_io_context(ioc);
}

int __get_task_ioprio(struct task_struct *p)
{
	struct io_context *ioc = p->io_context;

	return ioc ? ioc->ioprio : 0;
}
