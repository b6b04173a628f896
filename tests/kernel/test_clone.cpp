// The process-creation calls from the user's side: the clone3 record and
// its rules, the legacy clone word, unshare's refusals and its namespace
// steps, run by the boot task and by real tasks over simulated user memory.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/nsproxy.h>
#include <zelvo/utsname.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/cgroup_namespace.h>
#include <net/net_namespace.h>
#include <vector>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/fdtable.h>
#include <zelvo/pid.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <arch/ptrace.h>

extern void (*host_user_mode_entry)(void);

namespace {

unsigned long uaddr(unsigned long off) { return HOST_USER_START + off; }

long clone3_at(unsigned long off, unsigned long size)
{
	struct pt_regs regs = {};
	regs.gpr[3] = uaddr(off);
	regs.gpr[4] = size;
	return sys_clone3(&regs);
}

struct clone3_args *args_at(unsigned long off) { return (struct clone3_args *)uaddr(off); }

// The child "in user mode" notes what it started with and ends.
int child_exit_signal;
void user_child(void)
{
	child_exit_signal = current->exit_signal;
	// The boot task reaps only SIGCHLD children at once.
	current->exit_signal = SIGCHLD;
	task_exit(0);
}

class clone_calls : public ktest_task_fixture {
protected:
	void SetUp() override
	{
		ktest_task_fixture::SetUp();
		ktest_namespace_boot();
		// The boot task's own reference stays while a test moves it away: it
		// is the proxy's only user here, and a switch back takes another.
		refcount_inc(&init_nsproxy.count);
		host_user_reset();
		host_user_mode_entry = user_child;
		child_exit_signal = -100;
	}
	void TearDown() override
	{
		ktest_task_fixture::TearDown();
		host_user_reset();
		refcount_dec(&init_nsproxy.count);
	}
};

} // namespace

TEST_F(clone_calls, clone3_record_sizes_and_trailing_bytes)
{
	memset(args_at(0), 0, 200);
	EXPECT_EQ(clone3_at(0, 63), -EINVAL);
	EXPECT_EQ(clone3_at(0, 4097), -E2BIG);
	((u8 *)args_at(0))[95] = 1;
	EXPECT_EQ(clone3_at(0, 100), -E2BIG);
	// A record that runs into unmapped memory is a fault, checked as it is read.
	host_user_set_pages(uaddr(HOST_USER_SIZE - 4096), 4096, HOST_USER_ABSENT);
	EXPECT_EQ(clone3_at(HOST_USER_SIZE - 4096 - 90, 200), -EFAULT);
	EXPECT_EQ(task_count_total, tasks_);
}

TEST_F(clone_calls, clone3_field_rules)
{
	struct {
		u64 flags, exit_signal, stack, stack_size, pids_addr, pid_count;
		long want;
		const char *why;
	} cases[] = {
		{0, 65, 0, 0, 0, 0, -EINVAL, "exit signal above 64"},
		{0, 1ULL << 32, 0, 0, 0, 0, -EINVAL, "exit signal with an upper half"},
		{0, 0, 0, 0, uaddr(512), 33, -EINVAL, "33 wanted pids"},
		{0, 0, 0, 0, uaddr(512), 1ULL << 32, -EINVAL, "a pid count with an upper half"},
		{0, 0, 0, 0, 0, 1, -EINVAL, "a count without an array"},
		{0, 0, 0, 0, uaddr(512), 0, -EINVAL, "an array without a count"},
		{DUP_THREAD | DUP_SIGHAND | DUP_VM, SIGCHLD, 0, 0, 0, 0, -EINVAL, "a thread with an exit signal"},
		{DUP_PARENT, SIGCHLD, 0, 0, 0, 0, -EINVAL, "a sibling with an exit signal"},
		{DUP_DETACHED, 0, 0, 0, 0, 0, -EINVAL, "detached"},
		{0x1, 0, 0, 0, 0, 0, -EINVAL, "a low-byte flag"},
		{1ULL << 34, 0, 0, 0, 0, 0, -EINVAL, "an unknown upper flag"},
		{DUP_CLEAR_SIGHAND | DUP_SIGHAND | DUP_VM, 0, 0, 0, 0, 0, -EINVAL, "clear a shared handler table"},
		{0, 0, 0x1000, 0, 0, 0, -EINVAL, "a stack without a size"},
		{0, 0, 0, 0x1000, 0, 0, -EINVAL, "a size without a stack"},
		{0, 0, 0xbffff000, 0x2000, 0, 0, -EINVAL, "a stack past the top of user space"},
	};
	for (auto &c : cases) {
		memset(args_at(0), 0, 88);
		struct clone3_args *a = args_at(0);
		a->flags = c.flags;
		a->exit_signal = c.exit_signal;
		a->stack = c.stack;
		a->stack_size = c.stack_size;
		a->wanted_pids_addr = c.pids_addr;
		a->wanted_pid_count = c.pid_count;
		EXPECT_EQ(clone3_at(0, 80), c.want) << c.why;
	}
	EXPECT_EQ(task_count_total, tasks_);
}

TEST_F(clone_calls, clone3_request_carries_the_stack_top_and_the_wanted_pids)
{
	struct clone3_args *a = args_at(0);
	memset(a, 0, 88);
	a->stack = 0x1000;
	a->stack_size = 0x1000;
	a->tls = 0xffffffff00001234ULL; // the upper half is ignored
	a->wanted_pids_addr = uaddr(512);
	a->wanted_pid_count = 32;
	a->exit_signal = SIGCHLD;
	for (int i = 0; i < 32; i++)
		((pid_t *)uaddr(512))[i] = 100 + i;

	struct clone_request req;
	pid_t wanted[CLONE3_MAX_WANTED_PIDS];
	ASSERT_EQ(clone3_args_copy(&req, wanted, a, 80), 0);
	EXPECT_EQ(req.stack, 0x1000UL);
	EXPECT_EQ(req.stack_size, 0x1000UL);
	EXPECT_EQ(req.tls, 0x1234UL);
	EXPECT_EQ(req.wanted_pid_count, 32u);
	ASSERT_EQ(req.wanted_pids, wanted);
	EXPECT_EQ(wanted[31], 131);

	// The run step turns the stack into its top and makes the child.
	a->wanted_pids_addr = 0;
	a->wanted_pid_count = 0;
	ASSERT_EQ(clone3_args_copy(&req, wanted, a, 80), 0);
	ASSERT_GT(clone3_run(&req), 0);
	EXPECT_EQ(req.stack, 0x2000UL);
	ktest_run_tasks();
	EXPECT_EQ(child_exit_signal, SIGCHLD);
	a->wanted_pids_addr = uaddr(512);
	a->wanted_pid_count = 32;

	// A wanted-pid array that cannot be read.
	a->wanted_pids_addr = uaddr(HOST_USER_SIZE - 64);
	host_user_set_pages(uaddr(HOST_USER_SIZE - 4096), 4096, HOST_USER_ABSENT);
	EXPECT_EQ(clone3_args_copy(&req, wanted, a, 80), -EFAULT);
}

TEST_F(clone_calls, clone3_and_legacy_clone_make_children)
{
	struct clone3_args *a = args_at(0);
	memset(a, 0, 88);
	a->exit_signal = SIGCHLD;
	long pid = clone3_at(0, 64);
	ASSERT_GT(pid, 0);
	ktest_run_tasks();
	EXPECT_EQ(child_exit_signal, SIGCHLD);

	// The legacy word checks nothing: 65 in its low byte is the exit signal.
	struct pt_regs regs = {};
	regs.gpr[3] = 65;
	pid = sys_clone(&regs);
	ASSERT_GT(pid, 0);
	ktest_run_tasks();
	EXPECT_EQ(child_exit_signal, 65);
}

TEST_F(clone_calls, namespace_requests_check_the_capability_and_the_flags)
{
	const struct cred *saved = get_cred(current_cred());
	struct cred *plain = prepare_creds();
	plain->cap_effective = CAP_EMPTY_SET;
	ASSERT_EQ(commit_creds(plain), 0);
	struct clone_request req = {};
	req.exit_signal = SIGCHLD;
	req.flags = DUP_NEWNET;
	EXPECT_EQ(task_clone(&req), -EPERM) << "a new network namespace without CAP_SYS_ADMIN";
	EXPECT_EQ(task_unshare(DUP_NEWUTS), -EPERM);
	ASSERT_EQ(commit_creds((struct cred *)saved), 0);

	req.flags = DUP_NEWIPC | DUP_SYSVSEM;
	EXPECT_EQ(task_clone(&req), -EINVAL);
	req.flags = DUP_NEWTIME;
	EXPECT_EQ(task_clone(&req), -EINVAL);
	EXPECT_EQ(task_unshare(DUP_NEWTIME), -EINVAL);
	// A failure late in the set (no IPC namespace left to the user) gives
	// back every reference taken before it. (Mount namespaces are copied,
	// which needs the mount tree: the VFS tests have them; network
	// namespaces have tests of their own.)
	struct nsproxy *before = current->nsproxy;
	auto refs = [] {
		return std::vector<int>{atomic_read(&init_mnt_ns.ns.count), atomic_read(&init_ipc_ns.ns.count),
					atomic_read(&cgroup_ns_initial.ns.count), atomic_read(&init_net.ns.count)};
	};
	std::vector<int> start = refs();
	long ipc_max = init_user_ns.ucount_max[UCOUNT_IPC_NAMESPACES];
	init_user_ns.ucount_max[UCOUNT_IPC_NAMESPACES] = 0;
	EXPECT_EQ(task_unshare(DUP_NEWIPC | DUP_NEWUTS), -ENOSPC);
	init_user_ns.ucount_max[UCOUNT_IPC_NAMESPACES] = ipc_max;
	EXPECT_EQ(current->nsproxy, before);
	EXPECT_EQ(refs(), start);
	ASSERT_EQ(task_unshare(DUP_NEWUTS), 0);
	std::vector<int> shared = refs();
	for (size_t i = 0; i < start.size(); i++)
		EXPECT_EQ(shared[i], start[i] + 1) << "the new set shares kind " << i;
	refcount_inc(&before->count);
	task_switch_nsproxy(current, before);
	EXPECT_EQ(refs(), start);
	rcu_test_end_grace_period();
	EXPECT_EQ(task_count_total, tasks_);
}

TEST_F(clone_calls, unshare_refusals_and_no_ops)
{
	for (u64 refused : {DUP_PIDFD, DUP_PTRACE, DUP_VFORK, DUP_PARENT, DUP_SETTLS, DUP_DETACHED, 0x1ULL})
		EXPECT_EQ(task_unshare(refused), -EINVAL) << std::hex << refused;

	// A process sharing its creator's descriptor table gets a copy; a
	// second unshare finds it private and changes nothing.
	EXPECT_TRUE(ktest_as_process([] {
		struct files_struct *shared = current->files;
		int users = atomic_read(&shared->count);
		ASSERT_GT(users, 1);
		ASSERT_EQ(task_unshare(DUP_FILES), 0);
		struct files_struct *own = current->files;
		EXPECT_NE(own, shared);
		EXPECT_EQ(atomic_read(&shared->count), users - 1);
		EXPECT_EQ(task_unshare(DUP_FILES), 0);
		EXPECT_EQ(current->files, own);
		EXPECT_EQ(atomic_read(&own->count), 1);
	}));

	// A new UTS namespace: the caller moves into it, the old set loses it.
	struct nsproxy *old = current->nsproxy;
	refcount_inc(&old->count);
	ASSERT_EQ(task_unshare(DUP_NEWUTS), 0);
	EXPECT_NE(current->nsproxy, old);
	EXPECT_NE(current->nsproxy->uts_ns, old->uts_ns);
	EXPECT_EQ(current->nsproxy->pid_ns_for_children, old->pid_ns_for_children);
	task_switch_nsproxy(current, old);
	rcu_test_end_grace_period();
}

bool second_release;

TEST_F(clone_calls, unshare_of_a_user_namespace_by_a_threaded_process)
{
	second_release = false;
	bool ran = false;
	long result = 0;
	struct task_struct *t = ktest_task_create("threaded", [&] {
		// A second thread of this task's group that waits to be woken.
		struct clone_request req = {};
		req.flags = DUP_THREAD | DUP_SIGHAND | DUP_VM | DUP_FS | DUP_FILES;
		req.is_kthread = 1;
		req.name = "second";
		req.thread_fn = [](void *) -> int {
			for (;;) {
				set_current_state(TASK_INTERRUPTIBLE);
				if (READ_ONCE(second_release))
					break;
				schedule();
			}
			__set_current_state(TASK_RUNNING);
			task_exit(0);
		};
		struct task_struct *second = task_duplicate(nullptr, 0, -1, &req);
		ASSERT_FALSE(IS_ERR(second));
		sched_wake_up_new_task(second);
		get_task_struct(second);
		schedule();
		result = task_unshare(DUP_NEWUSER);
		WRITE_ONCE(second_release, true);
		wake_up_process(second);
		put_task_struct(second);
		ran = true;
	});
	ktest_run_tasks();
	ASSERT_TRUE(ran);
	EXPECT_EQ(result, -EINVAL);
	ktest_task_put(t);
}

TEST_F(clone_calls, setns_checks_the_kind_and_the_access_and_joins)
{
	// A process in a UTS namespace of its own, which another joins.
	bool go = false, done = false;
	struct task_struct *owner = ktest_task_create("owner", [&] {
		ASSERT_EQ(task_unshare(DUP_NEWUTS), 0);
		while (!READ_ONCE(go)) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (READ_ONCE(go))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		done = true;
	});
	ktest_run_tasks();
	struct pid *pid = get_task_pid(owner, PIDTYPE_PID);
	struct uts_namespace *theirs = owner->nsproxy->uts_ns;
	struct nsproxy *mine = current->nsproxy;

	EXPECT_EQ(setns_run(nullptr, pid, 0), -EINVAL) << "a pidfd needs flags";
	EXPECT_EQ(setns_run(nullptr, pid, DUP_VM), -EINVAL);
	EXPECT_EQ(setns_run(&theirs->ns, nullptr, DUP_NEWPID), -EINVAL) << "a namespace file of another kind";
	EXPECT_EQ(setns_run(nullptr, nullptr, DUP_NEWUTS), -EINVAL);

	const struct cred *saved = get_cred(current_cred());
	struct cred *plain = prepare_creds();
	plain->uid = plain->euid = plain->suid = plain->fsuid = 1000;
	plain->cap_effective = plain->cap_permitted = CAP_EMPTY_SET;
	ASSERT_EQ(commit_creds(plain), 0);
	EXPECT_EQ(setns_run(nullptr, pid, DUP_NEWUTS), -EPERM) << "a process the caller may not read";
	EXPECT_EQ(current->nsproxy, mine) << "nothing changed";
	ASSERT_EQ(commit_creds((struct cred *)saved), 0);

	refcount_inc(&mine->count);
	ASSERT_EQ(setns_run(nullptr, pid, DUP_NEWUTS), 0);
	EXPECT_EQ(current->nsproxy->uts_ns, theirs);
	EXPECT_EQ(current->nsproxy->pid_ns_for_children, mine->pid_ns_for_children);
	task_switch_nsproxy(current, mine);
	refcount_inc(&mine->count);
	ASSERT_EQ(setns_run(&theirs->ns, nullptr, 0), 0) << "a namespace file";
	EXPECT_EQ(current->nsproxy->uts_ns, theirs);
	task_switch_nsproxy(current, mine);

	put_pid(pid);
	WRITE_ONCE(go, true);
	wake_up_process(owner);
	ktest_run_tasks();
	EXPECT_TRUE(done);
	ktest_task_put(owner);
	rcu_test_end_grace_period();
}
