// Worker threads that live in a user process: they share its memory, its
// file-system context and its signal handlers, so a kill of the process
// reaches them; a driver either stops one or is told it was killed.
#include <zelvo/vhost_task.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/bitops.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>

#define VHOST_DUP_FLAGS (DUP_VM | DUP_FS | DUP_SIGHAND | DUP_THREAD | DUP_UNTRACED)
static_assert(VHOST_DUP_FLAGS == 0x810b00);

// Takes pending signals as any thread would; true when the thread must end.
static bool vhost_signal_fatal(void)
{
	if (fatal_signal_pending(current))
		return true;
	struct delivered_signal ksig;
	(void)signal_get_next_to_deliver(&ksig);
	return fatal_signal_pending(current);
}

static int vhost_task_fn(void *data)
{
	auto *vtsk = (struct vhost_task *)data;

	for (;;) {
		if (signal_pending(current) && vhost_signal_fatal())
			break;
		// Sleeping is marked before the stop bit is read: a stop set after
		// the test comes with a wake-up that this sleep cannot miss.
		set_current_state(TASK_INTERRUPTIBLE);
		if (test_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags)) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		if (!vtsk->fn(vtsk->data))
			schedule();
		else
			__set_current_state(TASK_RUNNING);
	}

	mutex_lock(&vtsk->exit_mutex);
	if (!test_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags)) {
		set_bit(VHOST_TASK_FLAGS_KILLED, &vtsk->flags);
		vtsk->handle_sigkill(vtsk->data);
	}
	mutex_unlock(&vtsk->exit_mutex);
	complete(&vtsk->exited);
	task_exit(0);
}

struct vhost_task *vhost_task_create(bool (*fn)(void *), void (*handle_sigkill)(void *), void *arg,
				     const char *name)
{
	auto *vtsk = (struct vhost_task *)kzalloc(sizeof(struct vhost_task), GFP_KERNEL);
	if (!vtsk)
		return nullptr;
	init_completion(&vtsk->exited);
	__mutex_init(&vtsk->exit_mutex, "&vtsk->exit_mutex", nullptr);
	vtsk->fn = fn;
	vtsk->handle_sigkill = handle_sigkill;
	vtsk->data = arg;

	struct clone_request args = {};
	args.flags = VHOST_DUP_FLAGS;
	args.exit_signal = 0;
	args.thread_fn = vhost_task_fn;
	args.thread_arg = vtsk;
	args.is_user_worker = 1;
	args.no_files = 1;
	args.name = name;
	struct task_struct *tsk = task_duplicate(nullptr, 0, -1, &args);
	if (IS_ERR(tsk)) {
		kfree(vtsk);
		return nullptr;
	}
	vtsk->task = get_task_struct(tsk);
	return vtsk;
}

void vhost_task_start(struct vhost_task *vtsk) { sched_wake_up_new_task(vtsk->task); }

void vhost_task_wake(struct vhost_task *vtsk) { wake_up_process(vtsk->task); }

void vhost_task_stop(struct vhost_task *vtsk)
{
	mutex_lock(&vtsk->exit_mutex);
	if (!test_bit(VHOST_TASK_FLAGS_KILLED, &vtsk->flags)) {
		set_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags);
		wake_up_process(vtsk->task);
	}
	mutex_unlock(&vtsk->exit_mutex);
	wait_for_completion(&vtsk->exited);
	put_task_struct(vtsk->task);
	kfree(vtsk);
}
