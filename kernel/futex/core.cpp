// The futex state of a task at creation, exec and exit. Robust lists and
// priority-inheritance states come with the futex calls; until a task can
// own either, releasing them is the state change alone.
#include <zelvo/futex.h>
#include <zelvo/sched.h>
#include <zelvo/mutex.h>
#include <zelvo/list.h>

void futex_task_init(struct task_struct *tsk)
{
	tsk->robust_head = nullptr;
	INIT_LIST_HEAD(&tsk->pi_records);
	tsk->pi_record_spare = nullptr;
	tsk->futex_exit_state = FUTEX_STATE_OK;
	__mutex_init(&tsk->futex_exit_mutex, "&tsk->futex_exit_mutex", nullptr);
}

// The exit mutex keeps a waker from seeing the state half changed.
static void futex_release_all(struct task_struct *tsk, unsigned int end_state)
{
	mutex_lock(&tsk->futex_exit_mutex);
	WRITE_ONCE(tsk->futex_exit_state, FUTEX_STATE_EXITING);
	tsk->robust_head = nullptr;
	WRITE_ONCE(tsk->futex_exit_state, end_state);
	mutex_unlock(&tsk->futex_exit_mutex);
}

void futex_release_at_exit(struct task_struct *tsk) { futex_release_all(tsk, FUTEX_STATE_DEAD); }

void futex_release_at_exec(struct task_struct *tsk) { futex_release_all(tsk, FUTEX_STATE_OK); }

void futex_exit_mark_dead(struct task_struct *tsk)
{
	unsigned int state = READ_ONCE(tsk->futex_exit_state);
	WRITE_ONCE(tsk->futex_exit_state, FUTEX_STATE_DEAD);
	// A fault inside the release left the mutex held.
	if (state == FUTEX_STATE_EXITING)
		mutex_unlock(&tsk->futex_exit_mutex);
}
