// Waiting for children on real tasks: status words and waitid causes,
// nothing to wait for, stops and continues, and zombies that must wait for
// their threads.
#include <functional>

#include "cred_env.h"
#include "support/ktask.h"
#include "signal_env.h"

namespace {

class wait_test : public ::testing::Test {
protected:
	// Each test gets a running scheduler and reset user state before its first process is made;
	// the tests themselves do all their work inside run_process().
	void SetUp() override
	{
		ktest_sched_boot();
		host_user_reset();
	}
};

} // namespace

TEST_F(wait_test, without_children_or_with_running_ones)
{
	// The waiting child shares this flag by reference. It is set before wake_up_process(), so the
	// child finds its condition true when it wakes and can exit.
	bool done = false;
	run_process("parent", [&] {
		EXPECT_EQ(ucall(sys_wait4, -1, 0, 0, 0), -ECHILD);
		EXPECT_EQ(ucall(sys_waitid, 0, 0, uaddr(0), WEXITED, 0), -ECHILD);
		// A negative pid names a process group by its negated value, and INT_MIN has no positive
		// counterpart, so it is refused before any child is looked for.
		EXPECT_EQ(ucall(sys_wait4, INT_MIN, 0, 0, 0), -ESRCH);
		EXPECT_EQ(ucall(sys_wait4, -1, 0, 0x10, 0), -EINVAL) << "an option wait4 does not know";
		EXPECT_EQ(ucall(sys_waitid, 0, 0, 0, 0, 0), -EINVAL) << "nothing to wait for";
		// Id type 1 selects one pid, and pid 0 is no valid choice for it; 7 is no id type at all.
		EXPECT_EQ(ucall(sys_waitid, 1, 0, 0, WEXITED, 0), -EINVAL);
		EXPECT_EQ(ucall(sys_waitid, 7, 0, 0, WEXITED, 0), -EINVAL);
		keep_zombies();
		struct task_struct *child = spawn_process([&] { user_wait(done); });
		pid_t pid = task_pid_vnr(child);
		EXPECT_EQ(ucall(sys_wait4, -1, uaddr(0), WNOHANG, 0), 0);
		EXPECT_EQ(ucall(sys_waitid, 0, 0, uaddr(0), WEXITED | WNOHANG, 0), 0);
		EXPECT_EQ(get_user_u32(0), 0u) << "no signal number when nothing is reported";
		EXPECT_EQ(ucall(sys_wait4, pid + 1000, 0, 0, 0), -ECHILD) << "not a child";
		done = true;
		wake_up_process(child);
		// The status address is bad, so the store fails after the child has been taken: the caller
		// sees -EFAULT, and the next call finds no child left.
		EXPECT_EQ(ucall(sys_wait4, pid, 0xfffffff0, 0, 0), -EFAULT) << "reaped all the same";
		EXPECT_EQ(ucall(sys_wait4, pid, 0, WNOHANG, 0), -ECHILD);
	});
}

TEST_F(wait_test, exit_codes_give_status_words_and_causes)
{
	struct {
		// The raw code has the exit value in bits 8 to 15, or the signal in the low seven bits
		// with 0x80 for a core dump. SIGSEGV is 11, so 0x0b with 0x80 gives 0x8b, while waitid
		// reports the plain 11 in value.
		long code;
		u32 status;
		int cause, value;
	} cases[] = {
		{3 << 8, 0x300, CLD_EXITED, 3},
		{SIGSEGV | 0x80, 0x8b, CLD_DUMPED, SIGSEGV},
		{SIGTERM, 0x0f, CLD_KILLED, SIGTERM},
	};
	for (auto &c : cases) {
		run_process("parent", [&] {
			keep_zombies();
			// Each way of waiting reaps its child, so each needs a new one.
			for (bool by_waitid : {false, true}) {
				struct task_struct *child = spawn_process([&] { task_group_exit((int)c.code); });
				pid_t pid = task_pid_vnr(child);
				if (!by_waitid) {
					EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, uaddr(64)), pid);
					EXPECT_EQ(get_user_u32(0), c.status);
					continue;
				}
				EXPECT_EQ(ucall(sys_waitid, 1, pid, uaddr(128), WEXITED | WNOWAIT, 0), 0);
				EXPECT_EQ(ucall(sys_waitid, 1, pid, uaddr(256), WEXITED, 0), 0) << "WNOWAIT left it";
				// In the siginfo the signal number is at offset 0, the cause at 8, the pid at 12
				// and the status at 20.
				EXPECT_EQ(get_user_u32(256), (u32)SIGCHLD);
				EXPECT_EQ(get_user_u32(256 + 8), (u32)c.cause);
				EXPECT_EQ(get_user_u32(256 + 12), (u32)pid);
				EXPECT_EQ(get_user_u32(256 + 20), (u32)c.value);
				EXPECT_EQ(memcmp(uptr<u8>(128), uptr<u8>(256), 128), 0);
				EXPECT_EQ(ucall(sys_waitid, 1, pid, uaddr(256), WEXITED | WNOHANG, 0), -ECHILD) << "reaped";
			}
		});
	}
}

// The kernel's own wait stores every status of a reaped child, 0 included.
TEST_F(wait_test, task_wait_pid_stores_the_status_even_when_it_is_0)
{
	for (long code : {0L, 3L << 8, (long)SIGKILL}) {
		run_process("parent", [&] {
			keep_zombies();
			struct task_struct *child = spawn_process([&] { task_group_exit((int)code); });
			pid_t pid = task_pid_vnr(child);
			// No case uses -1 as its code, so a stored 0 can be told from nothing stored.
			int status = -1;
			EXPECT_EQ(task_wait_pid(pid, &status), pid);
			EXPECT_EQ(status, (int)code);
			status = -1;
			EXPECT_EQ(task_wait_pid(pid, &status), -ECHILD);
			EXPECT_EQ(status, -1) << "nothing reaped, nothing stored";
		});
	}
}

TEST_F(wait_test, a_zombie_leader_with_live_threads_is_not_reaped)
{
	struct task_struct *thread = nullptr;
	run_process("parent", [&] {
		keep_zombies();
		struct task_struct *leader = spawn_process([&] {
			thread = spawn_thread([] { proc_nap(); });
			// Ends the leader alone; the thread it made naps on and keeps the group alive.
			task_exit(0);
		});
		// Lets the leader run to its exit, so that thread is set and the zombie state can be
		// checked.
		ktest_yield();
		pid_t pid = task_pid_vnr(leader);
		EXPECT_EQ(leader->exit_state, (unsigned)EXIT_ZOMBIE);
		EXPECT_EQ(ucall(sys_wait4, pid, 0, WNOHANG, 0), 0) << "waits for its thread";
		wake_up_process(thread);
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
		EXPECT_EQ(get_user_u32(0), 0u);
	});
}

TEST_F(wait_test, a_child_of_another_thread_is_waited_for_unless_nothread)
{
	bool done = false;
	run_process("parent", [&] {
		keep_zombies();
		struct task_struct *child = nullptr;
		struct task_struct *thread = spawn_thread([&] {
			child = spawn_process([] {});
			// Keeps the spawning thread alive, so that the child still belongs to it and not to
			// the waiting thread.
			user_wait(done);
		});
		ktest_yield();
		pid_t pid = task_pid_vnr(child);
		EXPECT_EQ(ucall(sys_wait4, pid, 0, WAIT_NOTHREAD | WNOHANG, 0), -ECHILD);
		// WAIT_CLONE selects only children whose exit signal is not SIGCHLD.
		EXPECT_EQ(ucall(sys_wait4, -1, 0, WAIT_CLONE | WNOHANG, 0), -ECHILD) << "a SIGCHLD child";
		EXPECT_EQ(ucall(sys_wait4, -1, 0, WNOHANG, 0), pid);
		done = true;
		wake_up_process(thread);
	});
}
