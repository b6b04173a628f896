// Process duplication from the boot task: the flag rules, the unwinding of
// every step, the limits and the signal checks around linking.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/fault_inject.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/mm_types.h>
#include <string>

namespace {

// Everything a duplication takes or raises, read from the caller's side.
struct fork_counts {
	int tasks;
	unsigned long forks;
	int processes;
	unsigned int pids;
	int cred_usage;
	unsigned int sighand_refs;
	int fs_users;
	int files_count;
	unsigned int nsproxy_refs;
	long nproc;
	// Whether the caller still has a fork in progress on its signal record; one left behind after
	// a failed duplication would show here.
	bool fork_listed;

	static fork_counts now()
	{
		const struct cred *c = current->objective_cred;
		// The values are matched to the fields by position, so a new field needs its value at the
		// same place in this list.
		return {task_count_total,
			total_forks,
			process_count_sum(),
			init_pid_ns.pid_allocated,
			atomic_read(&((struct cred *)c)->usage),
			refcount_read(&current->sighand->refs),
			current->fs->users,
			atomic_read(&current->files->count),
			refcount_read(&current->nsproxy->count),
			ucounts_rlimit_value(c->ucounts, UCOUNT_RLIMIT_NPROC),
			!hlist_empty(&current->signal->forks_in_progress)};
	}
	// Compares all fields, so a count added to the struct is checked wherever a test compares with
	// the baseline.
	bool operator==(const fork_counts &) const = default;
};

int child_fn(void *)
{
	// Ends the task here, so the function never returns a value to its caller.
	task_exit(0);
}

struct clone_request kthread_request(u64 flags)
{
	// Zeroed first, so whatever a test does not set stays off; tests then change single fields of
	// the result.
	struct clone_request args = {};
	args.flags = flags;
	args.exit_signal = SIGCHLD;
	args.is_kthread = 1;
	args.name = "child";
	args.thread_fn = child_fn;
	return args;
}

// The child runs once woken and ends: the boot task ignores SIGCHLD, so it
// is reaped at once.
void run_child(struct task_struct *p)
{
	// The child becomes runnable here but does its work only when ktest_run_tasks() lets it.
	// Afterwards it is reaped, so p must not be used again.
	sched_wake_up_new_task(p);
	ktest_run_tasks();
}

// Takes a baseline of the counts before each test, so that a test can show that a refused
// duplication, or a child that has ended, gave everything back.
class fork_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		// Lets tasks left from earlier tests finish before the baseline is read; one ending later
		// would shift the counts.
		ktest_run_tasks();
		base = fork_counts::now();
	}
	// An ASSERT can leave a test while injection is still armed; the reset keeps it from failing
	// allocations in the next one.
	void TearDown() override { alloc_fault_inject_reset(); }
	fork_counts base = {};
};

} // namespace

TEST_F(fork_test, flag_rules_fail_before_anything_is_allocated)
{
	struct {
		u64 flags;
		const char *why;
	} cases[] = {
		{DUP_NEWNS | DUP_FS, "new mount namespace with a shared fs context"},
		{DUP_NEWUSER | DUP_FS, "new user namespace with a shared fs context"},
		{DUP_THREAD | DUP_VM, "thread without the handler table"},
		{DUP_SIGHAND, "handler table without the address space"},
		{DUP_THREAD | DUP_SIGHAND | DUP_VM | DUP_NEWPID, "thread in a new pid namespace"},
		{DUP_THREAD | DUP_SIGHAND | DUP_VM | DUP_NEWUSER, "thread in a new user namespace"},
		{DUP_PIDFD | DUP_DETACHED, "pidfd of a detached child"},
		{DUP_PIDFD | DUP_THREAD | DUP_SIGHAND | DUP_VM, "pidfd of a thread"},
	};
	for (auto &c : cases) {
		// Any allocation would fail and be counted.
		alloc_fault_inject_all(true);
		struct clone_request args = kthread_request(c.flags);
		struct task_struct *p = task_duplicate(nullptr, 0, -1, &args);
		// Read before the reset, while it covers just this call. Zero means the flags were refused
		// before the first allocation was tried.
		unsigned long injected = alloc_fault_inject_count();
		alloc_fault_inject_reset();
		EXPECT_EQ(PTR_ERR(p), -EINVAL) << c.why;
		EXPECT_EQ(injected, 0UL) << c.why;
		EXPECT_TRUE(fork_counts::now() == base) << c.why;
	}

	// A namespace reaper may not give its children its own parent.
	init_signals.flags |= SIGNALF_UNKILLABLE;
	struct clone_request args = kthread_request(DUP_PARENT);
	EXPECT_EQ(PTR_ERR(task_duplicate(nullptr, 0, -1, &args)), -EINVAL);
	// The boot task's signal record is shared by later tests. EXPECT does not return early, so the
	// flag is cleared even when the check fails.
	init_signals.flags &= ~SIGNALF_UNKILLABLE;
}

TEST_F(fork_test, a_failure_at_any_step_leaves_every_count_at_baseline)
{
	// A whole new process: its own handler table, group, fs context and files.
	for (unsigned long nth = 1;; nth++) {
		alloc_fault_inject_nth(nth);
		struct clone_request args = kthread_request(0);
		struct task_struct *p = task_duplicate(nullptr, 0, -1, &args);
		bool injected = alloc_fault_inject_count() != 0;
		alloc_fault_inject_reset();
		if (!IS_ERR(p)) {
			// A success with an injected failure would mean that some step ignored its missing
			// memory.
			ASSERT_FALSE(injected) << "allocation " << nth << " failed unnoticed";
			EXPECT_EQ(task_count_total, base.tasks + 1);
			EXPECT_EQ(process_count_sum(), base.processes + 1);
			EXPECT_EQ(total_forks, base.forks + 1);
			run_child(p);
			break;
		}
		// An error without an injected failure has some other cause and would prove nothing about
		// unwinding.
		ASSERT_TRUE(injected) << "allocation " << nth;
		// A kernel thread's record that cannot be had is -EAGAIN, the rest -ENOMEM.
		EXPECT_TRUE(PTR_ERR(p) == -ENOMEM || PTR_ERR(p) == -EAGAIN) << "allocation " << nth;
		// Parts of the child are freed only after a grace period, so the counts are comparable
		// only once it has ended.
		rcu_test_end_grace_period();
		fork_counts after = fork_counts::now();
		EXPECT_TRUE(after == base) << "allocation " << nth;
		// Bounds the loop in case the duplication never succeeds.
		ASSERT_LT(nth, 64UL);
	}
	fork_counts after = fork_counts::now();
	EXPECT_EQ(after.tasks, base.tasks);
	EXPECT_EQ(after.forks, base.forks + 1);
	// total_forks is a running total that does not fall when a child ends. It is evened out so
	// that one comparison covers the remaining fields.
	after.forks = base.forks;
	EXPECT_TRUE(after == base) << "the reaped child gave everything back";
}

TEST_F(fork_test, cgroup_directory_starts_are_refused_and_a_clean_handler_table_keeps_ignores)
{
	// No cgroup directory can be named before the file layer.
	struct clone_request args = kthread_request(DUP_INTO_CGROUP);
	args.cgroup_fd = 3;
	EXPECT_EQ(PTR_ERR(task_duplicate(nullptr, 0, -1, &args)), -EBADF);
	rcu_test_end_grace_period();
	EXPECT_TRUE(fork_counts::now() == base);

	// A caught signal goes back to its default in the child; ignored ones stay ignored.
	struct k_sigaction saved = current->sighand->actions[SIGUSR1 - 1];
	// An address that is neither the default nor the ignore value counts as a caught signal.
	current->sighand->actions[SIGUSR1 - 1].handler = 0x10000000;
	args = kthread_request(DUP_CLEAR_SIGHAND);
	struct task_struct *p = task_duplicate(nullptr, 0, -1, &args);
	// Restored before the ASSERT, which may return. The child has a table of its own, so its copy
	// is not affected.
	current->sighand->actions[SIGUSR1 - 1] = saved;
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(p->sighand->actions[SIGUSR1 - 1].handler, (unsigned long)SIGHANDLER_DEFAULT);
	EXPECT_EQ(p->sighand->actions[SIGCHLD - 1].handler, (unsigned long)SIGHANDLER_IGNORE);
	run_child(p);
}

TEST_F(fork_test, the_thread_limit_holds_for_everybody)
{
	int saved = task_count_limit;
	// With the limit equal to the present total, one more task is already too many.
	task_count_limit = task_count_total;
	struct clone_request args = kthread_request(0);
	EXPECT_EQ(PTR_ERR(task_duplicate(nullptr, 0, -1, &args)), -EAGAIN) << "even for the boot task";
	task_count_limit = saved;
	rcu_test_end_grace_period();
	EXPECT_TRUE(fork_counts::now() == base);
}

TEST_F(fork_test, a_pending_signal_restarts_and_a_kill_during_it_interrupts)
{
	// Pending before anything is built: the call is restarted unseen.
	sigset_add(&current->pending.signal, SIGUSR1);
	// The set names the signal and the thread flag tells the kernel to look at it, so both are set
	// here and both are cleared afterwards.
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	struct clone_request args = kthread_request(0);
	EXPECT_EQ(PTR_ERR(task_duplicate(nullptr, 0, -1, &args)), -ERESTARTNOINTR);
	EXPECT_TRUE(hlist_empty(&current->signal->forks_in_progress)) << "the fork record left";
	sigset_del(&current->pending.signal, SIGUSR1);
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	EXPECT_TRUE(fork_counts::now() == base);

	// A kill arriving while the child is built stops it before it is linked.
	alloc_fault_inject_callback(
		[](void *) {
			// Runs from inside an allocation, so the kill arrives after the duplication has begun
			// and passed its first check for pending signals. That is why the result is -EINTR and
			// not a restart.
			sigset_add(&current->pending.signal, SIGKILL);
			set_tsk_thread_flag(current, _TIF_SIGPENDING);
		},
		nullptr);
	args = kthread_request(0);
	EXPECT_EQ(PTR_ERR(task_duplicate(nullptr, 0, -1, &args)), -EINTR);
	sigset_del(&current->pending.signal, SIGKILL);
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	// The half-built child may be freed by RCU callbacks, which must run before the counts are
	// compared.
	rcu_test_end_grace_period();
	EXPECT_TRUE(fork_counts::now() == base);
}

TEST_F(fork_test, a_group_signal_sent_during_the_fork_reaches_the_child)
{
	// Blocked, the boot task (a kernel thread) keeps the signal recorded.
	sigset_add(&current->blocked, SIGUSR2);
	// The signal goes to the caller's process group while the child is still being built and is
	// not yet a member, so it gets there only if the duplication hands it on.
	alloc_fault_inject_callback(
		[](void *) { group_send_signal(SIGUSR2, SEND_SIG_PRIV, current, PIDTYPE_PGID); }, nullptr);
	struct clone_request args = kthread_request(0);
	struct task_struct *p = task_duplicate(nullptr, 0, -1, &args);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_TRUE(sigset_has(&p->signal->shared_pending.signal, SIGUSR2));
	// Taken out before the child runs, so that it ends by itself and not by the signal.
	sigset_del(&p->signal->shared_pending.signal, SIGUSR2);
	EXPECT_TRUE(sigset_has(&current->signal->shared_pending.signal, SIGUSR2)) << "and the caller";
	// Flushed while SIGUSR2 is still blocked; unblocking first would make the recorded signal
	// deliverable to the boot task.
	flush_signals(current);
	sigset_del(&current->blocked, SIGUSR2);
	run_child(p);
}

TEST_F(fork_test, the_child_record_starts_clean)
{
	struct clone_request args = kthread_request(0);
	args.name = "a-name-longer-than-fifteen";
	struct task_struct *p = task_duplicate(nullptr, 0, -1, &args);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(*(unsigned long *)p->stack, 0x57ac6e9dUL) << "stack-end marker";
	// The name is cut to 15 characters, which leaves room for the terminating zero.
	EXPECT_STREQ(p->command_name, "a-name-longer-t");
	EXPECT_EQ(p->flags & (TASKF_KTHREAD | TASKF_FORKNOEXEC), (unsigned)(TASKF_KTHREAD | TASKF_FORKNOEXEC));
	// A plain copy of the parent's record would still point at the parent's mask; the pointer must
	// lead to the child's own.
	EXPECT_EQ(p->cpu_mask_ptr, &p->cpu_mask);
	EXPECT_EQ(refcount_read(&p->refs), 1U);
	EXPECT_EQ(refcount_read(&p->rcu_refs), 2U);
	EXPECT_EQ(p->thread_group_id, p->pid);
	EXPECT_EQ(p->group_leader, p);
	EXPECT_EQ(p->origin_parent, current);
	EXPECT_EQ(p->nr_dirtied_pause, 32);
	EXPECT_NE(p->sighand, current->sighand);
	EXPECT_NE(p->signal, current->signal);
	EXPECT_EQ(task_pgrp(p), task_pgrp(current));
	// The pid leads back to the task, so the child is already linked and can be found before it
	// has run.
	EXPECT_EQ(pid_task(p->own_pid, PIDTYPE_PID), p);
	run_child(p);
}

// A user copy may reach a task's SPE register images (signal frames and
// register sets) and an address space's saved auxiliary vector (/proc
// <pid>/auxv, the auxv query), each to its last byte, and nothing beside.
TEST_F(fork_test, user_copies_reach_only_the_register_images_and_the_auxiliary_vector)
{
	// Each refused copy stops with the hardened check's report.
	ktest_expect_warning("mm/usercopy.cpp:");
	struct clone_request args = kthread_request(0);
	struct task_struct *p = task_duplicate(nullptr, 0, -1, &args);
	ASSERT_FALSE(IS_ERR(p));
	struct mm_struct *mm = mm_struct_alloc();
	ASSERT_NE(mm, nullptr);
	const char *spe = (const char *)p->thread.evr;
	// Measured from the start of evr to the end of spefscr, so the allowed window covers both and
	// whatever lies between them.
	const size_t spe_len = (size_t)((const char *)(&p->thread.spefscr + 1) - spe);
	const char *aux = (const char *)mm->aux_vector;
	const size_t aux_len = sizeof(mm->aux_vector);
	// The whole range has to lie inside the window. Two bytes starting one before it are refused
	// although the second is allowed, and the full length plus one is refused for its last byte.
	const struct {
		const char *what;
		const void *from;
		size_t n;
		const char *cache; // the refusing cache, null when the copy is allowed
	} cases[] = {
		{"the register images", spe, spe_len, nullptr},
		{"their last byte", spe + spe_len - 1, 1, nullptr},
		{"from the byte before them", spe - 1, 2, "task_struct"},
		{"one byte past them", spe, spe_len + 1, "task_struct"},
		{"the command name", p->command_name, sizeof(p->command_name), "task_struct"},
		{"the vector", aux, aux_len, nullptr},
		{"its last byte", aux + aux_len - 1, 1, nullptr},
		{"from the byte before it", aux - 1, 2, "mm_struct"},
		{"one byte past it", aux, aux_len + 1, "mm_struct"},
	};
	for (const auto &c : cases) {
		KlogCapture log;
		// The last argument selects a copy out of the kernel, which is why the report speaks of
		// exposure.
		bool stopped = ktest_catch_panic([&] { __check_object_size(c.from, c.n, true); });
		EXPECT_EQ(stopped, c.cache != nullptr) << c.what;
		if (c.cache)
			EXPECT_TRUE(log.contains(std::string("usercopy: Kernel memory exposure attempt detected from SLUB object '") +
						 c.cache + "'"))
				<< c.what;
	}
	// The address space was never attached to a task, so the test drops the reference itself.
	mmdrop(mm);
	run_child(p);
}

TEST(fork_start_up, the_thread_limit_follows_memory_and_the_core_filter_switch_is_shifted)
{
	ktest_process_boot();
	int saved_limit = task_count_limit;
	struct rlimit saved_nproc = init_task.signal->limits[RLIMIT_NPROC];
	struct rlimit saved_sigpending = init_task.signal->limits[RLIMIT_SIGPENDING];
	long saved_max[UCOUNT_COUNTS];
	memcpy(saved_max, init_user_ns.ucount_max, sizeof(saved_max));

	struct {
		// The first and last rows are a sixteenth of the pages, rounded down: 32768 / 16 = 2048
		// and 0xffffffff / 16 = 268435455. For 2048 pages that would be 128, but 600 is expected,
		// a lower bound.
		unsigned long pages;
		int threads;
	} cases[] = {{32768, 2048}, {2048, 600}, {0xffffffff, 268435455}};
	for (auto &t : cases) {
		fork_limits_init(t.pages);
		EXPECT_EQ(task_count_limit, t.threads) << t.pages;
		// The per-user limits are half the thread limit in integer division: 1024, 300 and
		// 134217727 for the three rows.
		EXPECT_EQ(init_task.signal->limits[RLIMIT_NPROC].rlim_cur, (unsigned long)t.threads / 2) << t.pages;
		EXPECT_EQ(init_task.signal->limits[RLIMIT_SIGPENDING].rlim_max, (unsigned long)t.threads / 2) << t.pages;
		EXPECT_EQ(init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES], t.threads / 2) << t.pages;
		EXPECT_EQ(init_user_ns.rlimit_max[UCOUNT_RLIMIT_MEMLOCK], 2147483647) << t.pages;
	}
	task_count_limit = saved_limit;
	init_task.signal->limits[RLIMIT_NPROC] = saved_nproc;
	init_task.signal->limits[RLIMIT_SIGPENDING] = saved_sigpending;
	memcpy(init_user_ns.ucount_max, saved_max, sizeof(saved_max));

	const struct setup_switch *sw = nullptr;
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (!strcmp(setup_switch_table()[i].str, "coredump_filter="))
			sw = &setup_switch_table()[i];
	ASSERT_NE(sw, nullptr);
	unsigned long saved_filter = coredump_filter_default;
	// Writable arrays, because the setup function takes its text as a plain char pointer.
	char all[] = "0x1ff", more[] = "0xfff";
	EXPECT_EQ(sw->setup_func(all), 1);
	// The value is moved up by two bits: 0x1ff << 2 is 0x7fc. For 0xfff the mask leaves 0x1ff
	// first, so the result is the same.
	EXPECT_EQ(coredump_filter_default, 0x7fcUL);
	EXPECT_EQ(sw->setup_func(more), 1);
	EXPECT_EQ(coredump_filter_default, 0x7fcUL) << "bits above the nine are masked";
	coredump_filter_default = saved_filter;
}
