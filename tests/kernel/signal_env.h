// Processes for the signal, wait and ptrace tests: real tasks that act as
// user processes (not kernel threads), the return-to-user signal step as
// the platform's work loop runs it, and a yield that lets every other task
// run until nothing is runnable. Include after cred_env.h and ktask.h.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/ptrace.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/syscalls.h>

using proc_body = std::function<void()>;

inline std::vector<std::unique_ptr<proc_body>> &proc_bodies()
{
	static std::vector<std::unique_ptr<proc_body>> bodies;
	return bodies;
}
inline std::vector<struct task_struct *> &proc_yielded()
{
	static std::vector<struct task_struct *> tasks;
	return tasks;
}

// What the return to user mode does: acts on signals until none is left.
inline void deliver()
{
	struct delivered_signal ds;
	while (signal_pending(current)) {
		memset(&ds, 0, sizeof(ds));
		if (!signal_get_next_to_deliver(&ds))
			break;
		signal_setup_finish(0, &ds, 0);
	}
}

// A process at work in user mode until done: it takes its signals as they come.
inline void user_wait(bool &done)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (done)
			break;
		if (signal_pending(current)) {
			__set_current_state(TASK_RUNNING);
			deliver();
			continue;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

// Sleeps, deaf to signals, until woken by the test.
inline void proc_nap()
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
}

// Lets every other task run until none is runnable, then goes on.
inline void ktest_yield()
{
	proc_yielded().push_back(current);
	proc_nap();
}

inline int proc_main(void *arg)
{
	current->flags &= ~TASKF_KTHREAD;
	(*static_cast<proc_body *>(arg))();
	task_exit(0);
}

inline struct task_struct *proc_fork(proc_body b, unsigned long flags, const char *name)
{
	proc_bodies().push_back(std::make_unique<proc_body>(std::move(b)));
	pid_t nr = kernel_thread_fork(proc_main, proc_bodies().back().get(), name, flags);
	EXPECT_GT(nr, 0);
	struct task_struct *t = task_lookup_pid_ns(nr, &init_pid_ns);
	// A process from the start, before it first runs.
	t->flags &= ~TASKF_KTHREAD;
	return t;
}
inline struct task_struct *spawn_process(proc_body b) { return proc_fork(std::move(b), SIGCHLD, "child"); }
inline struct task_struct *spawn_thread(proc_body b)
{
	return proc_fork(std::move(b), SIGCHLD | DUP_THREAD | DUP_SIGHAND | DUP_VM, "thread");
}

// Runs body as a process (a child of the boot task) to its end; poke runs
// from the boot task once everything is idle for the first time.
inline void run_process(const char *name, proc_body body, proc_body poke = nullptr)
{
	bool finished = false;
	struct task_struct *t = ktest_task_create(name, [&] {
		current->flags &= ~TASKF_KTHREAD;
		body();
		finished = true;
	});
	for (;;) {
		ktest_run_tasks();
		if (poke) {
			poke();
			poke = nullptr;
			continue;
		}
		if (!proc_yielded().empty()) {
			std::vector<struct task_struct *> woken;
			woken.swap(proc_yielded());
			for (struct task_struct *y : woken)
				wake_up_process(y);
			continue;
		}
		break;
	}
	EXPECT_TRUE(finished) << name << " did not finish";
	if (finished)
		ktest_task_finish(t);
	proc_bodies().clear();
}

// Children stay zombies until waited for (the tests' processes copy the boot task's ignored SIGCHLD).
inline void keep_zombies() { current->sighand->actions[SIGCHLD - 1] = {}; }

// Moves the current process into a new process group (and session).
inline void set_own_group(bool new_session)
{
	write_lock_irq(&tasklist_lock);
	if (new_session)
		pid_change(current, PIDTYPE_SID, current->own_pid);
	pid_change(current, PIDTYPE_PGID, current->own_pid);
	write_unlock_irq(&tasklist_lock);
}

// User records in the target's byte order.
inline void put_user_set(unsigned long off, u64 set)
{
	u32 *w = uptr<u32>(off);
	w[0] = __builtin_bswap32((u32)set);
	w[1] = __builtin_bswap32((u32)(set >> 32));
}
inline u64 get_user_set(unsigned long off)
{
	u32 *w = uptr<u32>(off);
	return (u64)__builtin_bswap32(w[0]) | ((u64)__builtin_bswap32(w[1]) << 32);
}
inline u32 get_user_u32(unsigned long off) { return __builtin_bswap32(*uptr<u32>(off)); }
inline void put_user_action(unsigned long off, unsigned long handler, unsigned long flags)
{
	u32 *w = uptr<u32>(off);
	w[0] = __builtin_bswap32((u32)handler);
	w[1] = __builtin_bswap32((u32)flags);
	w[2] = w[3] = w[4] = 0;
}

// A system call from the current process; kept out of line so that the
// tests' bodies stay small on their kernel stacks.
noinline long ucall(long (*fn)(struct pt_regs *), unsigned long a0 = 0, unsigned long a1 = 0,
		     unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0)
{
	struct pt_regs regs = {};
	unsigned long values[] = {a0, a1, a2, a3, a4};
	for (unsigned int i = 0; i < 5; i++)
		regs.gpr[3 + i] = values[i];
	return fn(&regs);
}
