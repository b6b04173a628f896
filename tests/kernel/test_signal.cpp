// Signals on real tasks: sending and queueing, delivery on the way back to
// user mode with default actions and job control, actions, masks, waiting
// for signals and the alternate stack.
#include <functional>
#include <vector>

#include "cred_env.h"
#include "support/ktask.h"
#include "signal_env.h"

namespace {

// Signal tests that run their bodies inside real processes, so current, its pending sets and the
// calls made through ucall() act on genuine tasks. User memory is prepared through uptr(), in
// big-endian words, and handed to the calls as uaddr(). Many bodies block signals first so that
// what was sent stays pending and can be inspected, then flush it before they end. Where another
// task must act, ktest_yield() lets it run; a flag shared by reference plus a wakeup releases it
// from user_wait().
class signal_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		host_user_reset();
	}
};

int entries_of(const struct pending_set *p, int sig)
{
	// Counts queue entries, not the pending bit: a signal can be pending with no entry at all,
	// which the limit test relies on.
	int n = 0;
	struct sigqueue *q;
	list_for_each_entry(q, &p->list, list)
		n += q->info.si_signo == sig;
	return n;
}

// A user siginfo at off: signal, errno 0, code, then the tail as given.
void put_user_siginfo(unsigned long off, int sig, int code, u32 tail_word = 0)
{
	// The memset supplies the zero errno in w[1] and a zero tail, so only the words that differ
	// are written below.
	u32 *w = uptr<u32>(off);
	memset(w, 0, USER_SIGINFO_SIZE);
	w[0] = __builtin_bswap32((u32)sig);
	w[2] = __builtin_bswap32((u32)code);
	// Stored without a swap, since callers care only whether it is zero. It sits at byte 124, far
	// behind the three leading words.
	w[31] = tail_word;
}

} // namespace

TEST_F(signal_test, classic_signals_merge_and_real_time_signals_queue)
{
	run_process("sender", [] {
		// With every signal blocked nothing is delivered between the sends, so the second SIGUSR1
		// meets the first one still pending.
		sigset_fill(&current->blocked);
		pid_t self = task_pid_vnr(current);
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(ucall(sys_kill, self, SIGUSR1), 0);
			EXPECT_EQ(ucall(sys_kill, self, SIGRTMIN_KERNEL + 1), 0);
		}
		// kill addresses the process, so its signals land in the shared set rather than in
		// current->pending.
		struct pending_set *shared = &current->signal->shared_pending;
		EXPECT_EQ(entries_of(shared, SIGUSR1), 1) << "the second SIGUSR1 merged";
		EXPECT_EQ(entries_of(shared, SIGRTMIN_KERNEL + 1), 2) << "each real-time instance queued";
		// Whichever signal comes first, it was sent by this task through sys_kill, so the code and
		// pid hold for it.
		struct sigqueue *q = list_first_entry(&shared->list, struct sigqueue, list);
		EXPECT_EQ(q->info.si_code, SI_USER);
		EXPECT_EQ(q->info.kill.pid, self);
		flush_signals(current);
	});
}

TEST_F(signal_test, at_the_pending_limit_queued_signals_fail_and_kill_loses_only_the_siginfo)
{
	run_process("limited", [] {
		sigset_fill(&current->blocked);
		pid_t self = task_pid_vnr(current);
		struct rlimit saved = current->signal->limits[RLIMIT_SIGPENDING];
		// A limit of zero puts even the first queued entry over it, so no other signals are needed
		// to fill the queue.
		current->signal->limits[RLIMIT_SIGPENDING].rlim_cur = 0;
		int rt = SIGRTMIN_KERNEL + 2;
		put_user_siginfo(0, rt, SI_QUEUE);
		// SI_QUEUE carries data the receiver would miss, so the call fails rather than drop it.
		EXPECT_EQ(ucall(sys_rt_sigqueueinfo, self, rt, uaddr(0)), -EAGAIN);
		EXPECT_FALSE(sigset_has(&current->signal->shared_pending.signal, rt)) << "nothing recorded";
		// The same signal by kill falls back to the bare pending bit: the set has it, yet
		// entries_of() finds 0 entries.
		EXPECT_EQ(ucall(sys_kill, self, rt), 0);
		EXPECT_TRUE(sigset_has(&current->signal->shared_pending.signal, rt));
		EXPECT_EQ(entries_of(&current->signal->shared_pending, rt), 0) << "delivered without siginfo";
		// A classic signal from the kernel is over the limit allowed.
		EXPECT_EQ(send_sig(SIGUSR2, current, 1), 0);
		// send_sig() targets the single thread, so this entry is in current->pending and not in
		// the shared set.
		EXPECT_EQ(entries_of(&current->pending, SIGUSR2), 1);
		current->signal->limits[RLIMIT_SIGPENDING] = saved;
		flush_signals(current);
	});
}

TEST_F(signal_test, queueing_calls_check_the_siginfo_and_the_target)
{
	struct task_struct *other = nullptr;
	bool done = false;
	run_process("queuer", [&] {
		// The target must be a different process, because the siginfo code is judged differently
		// for the caller itself.
		other = spawn_process([&] { user_wait(done); });
		pid_t them = task_pid_vnr(other), self = task_pid_vnr(current);
		sigset_fill(&current->blocked);
		struct {
			pid_t pid;
			int code;
			u32 tail;
			unsigned long addr;
			long want;
		} cases[] = {
			{them, SI_USER, 0, 0, -EPERM},	       // posing as kill towards another
			{them, SICODE_TKILL, 0, 0, -EPERM},     // or as tkill
			{them, SI_QUEUE, 0, 0, 0},	       // a real queued signal
			{self, SI_USER, 0, 0, 0},	       // towards itself anything goes
			{self, 77, 0x01000000, 0, -E2BIG},      // an unknown layout with a tail
			{self, 77, 0, 0, 0},		       // the same without
			{self, SI_QUEUE, 0, 0xfffff000, -EFAULT}, // outside user memory
		};
		for (auto &c : cases) {
			// The record says SIGUSR1 while the call passes SIGUSR2. The cases that return 0 show
			// that this call accepts the mismatch; pidfd_signal_send() further down refuses it.
			put_user_siginfo(0, SIGUSR1, c.code, c.tail);
			// An addr of 0 in the table selects the record just written at offset 0.
			unsigned long where = c.addr ? c.addr : uaddr(0);
			EXPECT_EQ(ucall(sys_rt_sigqueueinfo, c.pid, SIGUSR2, where), c.want) << "code " << c.code;
		}
		EXPECT_EQ(ucall(sys_rt_tgsigqueueinfo, 0, self, SIGUSR2, uaddr(0)), -EINVAL);
		// Signal 0 sends nothing and only runs the checks, so the error comes from the lookup:
		// them exists, but in another thread group.
		EXPECT_EQ(ucall(sys_tgkill, task_tgid_vnr(current), them, 0), -ESRCH) << "not a thread of that group";
		EXPECT_EQ(ucall(sys_tkill, 0, SIGUSR1), -EINVAL);
		EXPECT_EQ(ucall(sys_pidfd_send_signal, 0, SIGUSR1, 0, 1), -EINVAL);
		struct pid *their_pid = task_tgid(other);
		put_user_siginfo(0, SIGUSR1, SI_QUEUE);
		EXPECT_EQ(pidfd_signal_send(their_pid, SIGUSR2, uptr<void>(0)), -EINVAL) << "signal numbers differ";
		EXPECT_EQ(pidfd_signal_send(their_pid, SIGUSR1, uptr<void>(0)), 0);
		// SI_USER is refused towards the other process but accepted two lines on for the caller's
		// own pid, the same split as in the table.
		put_user_siginfo(0, SIGUSR1, SI_USER);
		EXPECT_EQ(pidfd_signal_send(their_pid, SIGUSR1, uptr<void>(0)), -EPERM);
		EXPECT_EQ(pidfd_signal_send(task_tgid(current), SIGUSR1, uptr<void>(0)), 0) << "its own pid";
		EXPECT_EQ(pidfd_signal_send(their_pid, SIGUSR1, (const void __user *)0xfffff000), -EFAULT);
		// Signal numbers end at 64, so 65 is the first one out of range.
		EXPECT_EQ(ucall(sys_kill, self, 65), -EINVAL);
		// A negative pid names a process group by its negation, and INT_MIN has no positive
		// counterpart in an int, so it has to be caught before negating.
		EXPECT_EQ(ucall(sys_kill, INT_MIN, SIGUSR1), -ESRCH);
		flush_signals(current);
		// Set before the wakeup; otherwise the woken task could find the flag still false and go
		// back to sleep.
		done = true;
		wake_up_process(other);
	});
}

TEST_F(signal_test, kill_minus_one_reaches_only_permitted_processes)
{
	bool done = false;
	long alone = 0, refused = 0, direct = 0;
	struct task_struct *victim = nullptr;
	run_process("killer", [&] {
		// Taken before any child exists. The broadcast leaves out the caller, so no target
		// remains.
		alone = ucall(sys_kill, -1, SIGTERM);
		victim = spawn_process([&] {
			// The victim is spawned before the sender and takes uid 1000 before it waits, so the
			// sender at uid 2000 finds a foreign process.
			commit_creds(user_cred(1000, 1000));
			user_wait(done);
		});
		spawn_process([&] {
			commit_creds(user_cred(2000, 2000));
			// The broadcast swallows the -EPERM of each target, while the direct kill on the next
			// line returns it.
			refused = ucall(sys_kill, -1, SIGTERM);
			direct = ucall(sys_kill, task_pid_vnr(victim), SIGTERM);
		});
		ktest_yield();
		EXPECT_FALSE(sigset_has(&victim->signal->shared_pending.signal, SIGTERM));
		done = true;
		wake_up_process(victim);
	});
	EXPECT_EQ(alone, -ESRCH) << "no other process";
	EXPECT_EQ(refused, 0) << "refused everywhere, yet no error";
	EXPECT_EQ(direct, -EPERM);
}

TEST_F(signal_test, init_and_unkillable_reapers_drop_what_they_did_not_ask_for)
{
	bool done = false;
	run_process("parent", [&] {
		// The extra reference keeps the task_struct readable after the child has exited, for the
		// exit_state check at the end.
		struct task_struct *child = get_task_struct(spawn_process([&] { user_wait(done); }));
		ktest_yield();
		// The system's init never gets SIGKILL or SIGSTOP, even from the kernel.
		pid_t saved_tgid = child->thread_group_id;
		// Borrowing thread group id 1 is enough to make the child count as the system's init. It
		// is put back before the child runs again.
		child->thread_group_id = 1;
		// A dropped signal still returns 0, so only the empty pending set shows that it was
		// discarded.
		EXPECT_EQ(send_sig(SIGKILL, child, 1), 0);
		EXPECT_EQ(send_sig(SIGSTOP, child, 1), 0);
		EXPECT_TRUE(sigset_is_empty(&child->pending.signal));
		child->thread_group_id = saved_tgid;

		// A namespace's init: dropped from a sender inside, delivered when forced from outside.
		child->signal->flags |= SIGNALF_UNKILLABLE;
		// The sender shares the child's namespace, so the flag protects the child even from
		// SIGKILL, and kill reports success all the same.
		EXPECT_EQ(ucall(sys_kill, task_pid_vnr(child), SIGKILL), 0);
		EXPECT_FALSE(sigset_has(&child->signal->shared_pending.signal, SIGKILL));
		EXPECT_EQ(ucall(sys_kill, task_pid_vnr(child), SIGTERM), 0);
		EXPECT_FALSE(sigset_has(&child->signal->shared_pending.signal, SIGTERM));
		// SEND_SIG_PRIV marks the kernel as sender, which overrides the flag. The group exit is
		// already set when the call returns, before the child has run.
		EXPECT_EQ(group_send_signal(SIGKILL, SEND_SIG_PRIV, child, PIDTYPE_TGID), 0);
		EXPECT_TRUE(child->signal->flags & SIGNALF_GROUP_EXIT) << "forced, it kills";
		ktest_yield();
		// No one waits for this child, so it does not stay behind as a zombie.
		EXPECT_EQ(child->exit_state, (unsigned)EXIT_DEAD);
		put_task_struct(child);
	});
}

TEST_F(signal_test, a_fatal_signal_to_one_thread_kills_the_group_at_once)
{
	bool done = false;
	struct task_struct *thread = nullptr, *leader = nullptr;
	run_process("parent", [&] {
		// The leader's exit status has to survive until sys_wait4 collects it.
		keep_zombies();
		leader = spawn_process([&] {
			thread = spawn_thread([&] { user_wait(done); });
			user_wait(done);
		});
		// The thread is created by the leader's own body, so its pointer stays null until the
		// leader has run.
		ktest_yield();
		ASSERT_NE(thread, nullptr);
		EXPECT_EQ(ucall(sys_tgkill, task_tgid_vnr(leader), task_pid_vnr(thread), SIGTERM), 0);
		// Checked without a yield in between: the sender itself starts the group exit, and the
		// leader gets SIGKILL although SIGTERM was aimed at the other thread.
		EXPECT_TRUE(leader->signal->flags & SIGNALF_GROUP_EXIT);
		EXPECT_TRUE(sigset_has(&leader->pending.signal, SIGKILL)) << "every thread has SIGKILL";
		int status = 0;
		EXPECT_EQ(ucall(sys_wait4, task_pid_vnr(leader), uaddr(0), 0, 0), task_pid_vnr(leader));
		status = (int)__builtin_bswap32(*uptr<u32>(0));
		// The low seven bits of a wait status hold the signal and 0x80 marks a core dump, so a
		// plain SIGTERM death reads exactly 15.
		EXPECT_EQ(status, SIGTERM) << "killed by the signal, no core";
	});
}

TEST_F(signal_test, a_process_group_signal_reaches_a_fork_in_progress)
{
	run_process("forker", [] {
		set_own_group(false);
		sigset_fill(&current->blocked);
		// Stands in for a fork that has begun but whose child is not yet visible to a group send.
		// It lives on this stack, so it must be unlinked before the body returns.
		struct fork_in_progress delayed = {};
		hlist_add_head(&delayed.node, &current->signal->forks_in_progress);
		EXPECT_EQ(ucall(sys_kill, 0, SIGUSR1), 0) << "to the caller's own process group";
		EXPECT_EQ(ucall(sys_kill, task_pid_vnr(current), SIGUSR2), 0) << "to the process only";
		EXPECT_TRUE(sigset_has(&delayed.signal, SIGUSR1));
		// A signal for one process is not meant for its future child, so only the group send is
		// recorded.
		EXPECT_FALSE(sigset_has(&delayed.signal, SIGUSR2));
		// A stop and a continue cancel each other in the child's set too.
		EXPECT_EQ(ucall(sys_kill, 0, SIGCONT), 0);
		// The stop has to erase the SIGCONT recorded by the line before; only this order is
		// checked here.
		EXPECT_EQ(ucall(sys_kill, 0, SIGTSTP), 0);
		EXPECT_FALSE(sigset_has(&delayed.signal, SIGCONT));
		hlist_del(&delayed.node);
		flush_signals(current);
	});
}

TEST_F(signal_test, actions_refuse_kernel_only_signals_and_ignoring_discards)
{
	run_process("actions", [] {
		// The handler address is never executed; it only has to differ from default and ignore.
		put_user_action(0, 0x10000000, 0);
		EXPECT_EQ(ucall(sys_rt_sigaction, SIGKILL, uaddr(0), 0, 8), -EINVAL);
		// With no new action there is nothing to refuse, so even SIGKILL's entry can be read.
		EXPECT_EQ(ucall(sys_rt_sigaction, SIGKILL, 0, uaddr(64), 8), 0) << "reading it is fine";
		EXPECT_EQ(ucall(sys_rt_sigaction, SIGUSR1, uaddr(0), 0, 4), -EINVAL) << "set size";
		EXPECT_EQ(ucall(sys_rt_sigaction, 65, uaddr(0), 0, 8), -EINVAL);
		EXPECT_EQ(ucall(sys_rt_sigaction, SIGUSR1, 0xfffff000, 0, 8), -EFAULT);

		// A caught SIGCHLD is pending; set back to default it is discarded.
		EXPECT_EQ(ucall(sys_rt_sigaction, SIGCHLD, uaddr(0), 0, 8), 0);
		// The handler keeps SIGCHLD from being ignored at once and the block keeps it from being
		// delivered, so it stays pending.
		sigset_add(&current->blocked, SIGCHLD);
		EXPECT_EQ(send_sig(SIGCHLD, current, 0), 0);
		EXPECT_TRUE(sigset_has(&current->pending.signal, SIGCHLD));
		put_user_action(0, SIGHANDLER_DEFAULT, 0);
		// SIGCHLD is ignored by default, so restoring the default discards the pending instance:
		// both the bit and its queue entry must go.
		EXPECT_EQ(ucall(sys_rt_sigaction, SIGCHLD, uaddr(0), 0, 8), 0);
		EXPECT_FALSE(sigset_has(&current->pending.signal, SIGCHLD));
		EXPECT_EQ(entries_of(&current->pending, SIGCHLD), 0);
	});
}

TEST_F(signal_test, a_fault_goes_before_a_pending_lower_signal_and_resethand_runs_once)
{
	run_process("faulting", [] {
		for (int sig : {SIGINT, SIGSEGV})
			current->sighand->actions[sig - 1] = {0x10000000, SA_SIGINFO, 0, {}};
		current->sighand->actions[SIGUSR1 - 1] = {0x10000100, SA_RESETHAND, 0, {}};
		// SIGINT is sent first and has the lower number, 2 against 11, yet the fault must win,
		// because its handler has to see the context of the faulting instruction.
		EXPECT_EQ(ucall(sys_kill, task_pid_vnr(current), SIGINT), 0);
		force_sig_fault(SIGSEGV, SEGV_MAPERR, 0x1234);
		struct delivered_signal ds = {};
		ASSERT_TRUE(signal_get_next_to_deliver(&ds));
		EXPECT_EQ(ds.sig, SIGSEGV);
		EXPECT_EQ(ds.info.si_code, SEGV_MAPERR);
		EXPECT_EQ(ds.info.fault.addr, 0x1234u);
		// The first 0 says that the handler's frame was set up without failure, so the signal is
		// now blocked as if its handler had started.
		signal_setup_finish(0, &ds, 0);
		EXPECT_TRUE(sigset_has(&current->blocked, SIGSEGV)) << "blocked while its handler runs";
		ASSERT_TRUE(signal_get_next_to_deliver(&ds));
		EXPECT_EQ(ds.sig, SIGINT);
		signal_setup_finish(0, &ds, 0);
		sigset_clear(&current->blocked);

		EXPECT_EQ(send_sig(SIGUSR1, current, 0), 0);
		ASSERT_TRUE(signal_get_next_to_deliver(&ds));
		// ds.ka is a copy taken before the reset, so this delivery still has the handler although
		// the table is already back to default.
		EXPECT_EQ(ds.ka.handler, 0x10000100ul) << "the first instance runs the handler";
		EXPECT_EQ(current->sighand->actions[SIGUSR1 - 1].handler, SIGHANDLER_DEFAULT) << "then it is gone";
		for (int sig : {SIGINT, SIGSEGV, SIGUSR1})
			current->sighand->actions[sig - 1] = {};
	});
}

TEST_F(signal_test, masks_and_pending_queries)
{
	run_process("masks", [] {
		// SIGUSR1 is signal 10, in the low 32-bit word, and 40 lies in the high one, so the old
		// call below can be seen to touch only one of them.
		put_user_set(0, sigmask64(SIGKILL) | sigmask64(SIGUSR1) | sigmask64(40));
		EXPECT_EQ(ucall(sys_rt_sigprocmask, 0, uaddr(0), uaddr(16), 8), 0);
		EXPECT_EQ(signal_blocked_word(current), sigmask64(SIGUSR1) | sigmask64(40)) << "SIGKILL cannot be blocked";
		// 7 is none of the three ways to change a mask; 0 adds to it and 2 replaces it.
		EXPECT_EQ(ucall(sys_rt_sigprocmask, 7, uaddr(0), 0, 8), -EINVAL);
		EXPECT_EQ(ucall(sys_rt_sigprocmask, 0, uaddr(0), 0, 4), -EINVAL);
		// The old call works on the low word and keeps the high one.
		*uptr<u32>(32) = __builtin_bswap32(0);
		// Replacing the low word with 0 unblocks SIGUSR1, while 40 stays blocked from the earlier
		// call.
		EXPECT_EQ(ucall(sys_sigprocmask, 2, uaddr(32), 0), 0);
		EXPECT_EQ(signal_blocked_word(current), sigmask64(40));
		EXPECT_EQ(send_sig(40, current, 0), 0);
		EXPECT_EQ(ucall(sys_rt_sigpending, uaddr(48), 9), -EINVAL);
		EXPECT_EQ(ucall(sys_rt_sigpending, uaddr(48), 8), 0);
		EXPECT_EQ(get_user_set(48), sigmask64(40));
		// Flushed before the mask is cleared; otherwise signal 40 would become deliverable and its
		// default action would end the process.
		flush_signals(current);
		sigset_clear(&current->blocked);
	});
}

TEST_F(signal_test, timed_wait_takes_a_pending_signal_or_times_out)
{
	run_process("waiter", [] {
		kernel_sigset_t set;
		sigset_clear(&set);
		sigset_add(&set, SIGUSR1);
		struct siginfo_core info;
		// Valid nanoseconds end at 999999999, so bad is one past the range.
		struct timespec64 zero = {0, 0}, bad = {0, 1000000000};
		// A zero timeout only polls: with nothing pending it returns at once.
		EXPECT_EQ(signal_timed_wait(&set, &info, &zero), -EAGAIN);
		EXPECT_EQ(signal_timed_wait(&set, &info, &bad), -EINVAL);
		sigset_add(&current->blocked, SIGUSR1);
		EXPECT_EQ(send_sig(SIGUSR1, current, 0), 0);
		EXPECT_EQ(signal_timed_wait(&set, &info, &zero), SIGUSR1) << "without sleeping";
		EXPECT_EQ(info.si_code, SI_USER);
		EXPECT_EQ(ucall(sys_rt_sigtimedwait, uaddr(0), 0, 0, 4), -EINVAL);
		sigset_clear(&current->blocked);
	});
	// A real sleep: a signal from another task ends it.
	struct task_struct *sleeper = nullptr;
	int got = 0;
	run_process("sleeper", [&] {
		sleeper = current;
		kernel_sigset_t set;
		sigset_clear(&set);
		sigset_add(&set, SIGUSR2);
		// Blocked so that the signal is left for the wait to take instead of being delivered with
		// its fatal default action.
		sigset_add(&current->blocked, SIGUSR2);
		struct siginfo_core info;
		// Without a timeout only a signal ends this sleep; the second callback of run_process
		// sends it.
		got = signal_timed_wait(&set, &info, nullptr);
		sigset_clear(&current->blocked);
	}, [&] { EXPECT_EQ(send_sig(SIGUSR2, sleeper, 1), 0); });
	EXPECT_EQ(got, SIGUSR2);
}

TEST_F(signal_test, the_alternate_stack_needs_room_unless_disabled)
{
	run_process("altstack", [] {
		struct {
			u32 base, flags, size;
			long want;
		} cases[] = {
			{0x10000000, 0, 2047, -ENOMEM},
			{0x10000000, SS_DISABLE, 1, 0},
			{0x10000000, 5, 4096, -EINVAL},
			{0x10000000, 0, 2048, 0},
		};
		// The order matters: the disabling case comes before the last valid one, whose old stack
		// is checked below. 2047 is one byte under the minimum, while SS_DISABLE makes even a size
		// of 1 acceptable.
		for (auto &c : cases) {
			u32 *w = uptr<u32>(0);
			w[0] = __builtin_bswap32(c.base);
			w[1] = __builtin_bswap32(c.flags);
			w[2] = __builtin_bswap32(c.size);
			EXPECT_EQ(ucall(sys_sigaltstack, uaddr(0), uaddr(16)), c.want) << c.size;
		}
		EXPECT_EQ(current->altstack_size, 2048u);
		// The old stack is written at offset 16 as base, flags and size, so its flags are at 16 +
		// 4 = 20.
		EXPECT_EQ(__builtin_bswap32(*uptr<u32>(20)), (u32)SS_DISABLE) << "the old stack was disabled";
		current->altstack_sp = current->altstack_size = 0;
		current->altstack_flags = 0;
	});
}

TEST_F(signal_test, a_terminal_stop_in_an_orphaned_group_is_discarded_but_sigstop_stops)
{
	bool done = false;
	run_process("parent", [&] {
		keep_zombies();
		struct task_struct *child = spawn_process([&] {
			set_own_group(true);
			user_wait(done);
		});
		ktest_yield();
		pid_t pid = task_pid_vnr(child);
		// Sending succeeds; the stop is thrown away only when the child runs and handles the
		// signal, hence the yield before the check.
		EXPECT_EQ(ucall(sys_kill, pid, SIGTSTP), 0);
		ktest_yield();
		EXPECT_FALSE(child->state & __TASK_STOPPED) << "nobody could continue it";
		EXPECT_EQ(ucall(sys_kill, pid, SIGSTOP), 0);
		ktest_yield();
		EXPECT_TRUE(child->state & __TASK_STOPPED);
		EXPECT_TRUE(child->signal->flags & SIGNALF_STOP_STOPPED);

		// Seen once by a WUNTRACED waiter; with WNOWAIT as often as asked.
		EXPECT_EQ(ucall(sys_waitid, 1, pid, uaddr(256), WSTOPPED | WNOWAIT, 0), 0);
		EXPECT_EQ(__builtin_bswap32(*uptr<u32>(256 + 8)), (u32)CLD_STOPPED);
		// The child's fields follow signal, errno and code: pid at 12, uid at 16, status at 20.
		EXPECT_EQ(__builtin_bswap32(*uptr<u32>(256 + 20)), (u32)SIGSTOP);
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), WUNTRACED | WNOHANG, 0), pid);
		// A stop status has the signal in the second byte above 0x7f: 19 for SIGSTOP gives 0x137f.
		EXPECT_EQ(__builtin_bswap32(*uptr<u32>(0)), (u32)((SIGSTOP << 8) | 0x7f));
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), WUNTRACED | WNOHANG, 0), 0) << "reported once";

		EXPECT_EQ(ucall(sys_kill, pid, SIGCONT), 0);
		ktest_yield();
		EXPECT_FALSE(child->state & __TASK_STOPPED);
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), WCONTINUED | WNOHANG, 0), pid);
		// 0xffff is the fixed wait status for a continued child and carries no signal number.
		EXPECT_EQ(__builtin_bswap32(*uptr<u32>(0)), 0xffffu);
		done = true;
		wake_up_process(child);
		EXPECT_EQ(ucall(sys_wait4, pid, 0, 0, 0), pid);
	});
}

TEST_F(signal_test, a_group_stop_completes_at_its_last_thread_and_tells_the_parent_once)
{
	for (bool nocldstop : {false, true}) {
		bool done = false;
		run_process("parent", [&] {
			keep_zombies();
			// A handler is installed so that SIGCHLD is not simply ignored. Only the flag differs
			// between the two rounds.
			current->sighand->actions[SIGCHLD - 1] = {0x10000000, nocldstop ? (unsigned long)SA_NOCLDSTOP : 0, 0, {}};
			sigset_add(&current->blocked, SIGCHLD);
			struct task_struct *thread = nullptr;
			struct task_struct *child = spawn_process([&] {
				set_own_group(false);
				thread = spawn_thread([&] {
					// The nap is not ended by the stop signal, which holds this thread back until
					// the explicit wakeup below.
					proc_nap();
					user_wait(done);
				});
				user_wait(done);
			});
			ktest_yield();
			// The leader stops first; the thread, deaf for now, is still to come.
			EXPECT_EQ(ucall(sys_kill, task_pid_vnr(child), SIGSTOP), 0);
			ktest_yield();
			// Of the two threads only the leader has stopped, so the stop is incomplete and the
			// parent must not have heard of it yet.
			EXPECT_EQ(child->signal->group_stop_count, 1) << "one thread still to stop";
			EXPECT_FALSE(sigset_has(&current->signal->shared_pending.signal, SIGCHLD));
			wake_up_process(thread);
			ktest_yield();
			EXPECT_TRUE(thread->state & __TASK_STOPPED);
			EXPECT_TRUE(child->signal->flags & SIGNALF_STOP_STOPPED);
			EXPECT_EQ(entries_of(&current->signal->shared_pending, SIGCHLD), nocldstop ? 0 : 1);
			if (!nocldstop) {
				struct sigqueue *q = list_first_entry(&current->signal->shared_pending.list, struct sigqueue, list);
				EXPECT_EQ(q->info.si_code, CLD_STOPPED);
				// For a stop, the status field carries the signal that caused it.
				EXPECT_EQ(q->info.child.status, SIGSTOP);
			}
			flush_signals(current);
			sigset_clear(&current->blocked);
			// Set before SIGCONT, so that both threads find the flag true when they resume and can
			// exit.
			done = true;
			EXPECT_EQ(ucall(sys_kill, task_pid_vnr(child), SIGCONT), 0);
			EXPECT_EQ(ucall(sys_wait4, task_pid_vnr(child), 0, 0, 0), task_pid_vnr(child));
			current->sighand->actions[SIGCHLD - 1] = {};
		});
	}
}

TEST_F(signal_test, sigsuspend_sleeps_under_its_mask_and_restores_the_old_one)
{
	struct task_struct *sleeper = nullptr;
	long ret = 0;
	u64 during = 0;
	run_process("suspender", [&] {
		sleeper = current;
		// A handler is needed here, because SIGUSR1's default action would kill the process
		// instead of ending the suspend.
		current->sighand->actions[SIGUSR1 - 1] = {0x10000000, 0, 0, {}};
		sigset_add(&current->blocked, SIGUSR1);
		sigset_add(&current->blocked, SIGUSR2);
		put_user_set(0, sigmask64(SIGUSR2) | sigmask64(SIGKILL));
		EXPECT_EQ(ucall(sys_rt_sigsuspend, uaddr(0), 4), -EINVAL);
		// SIGUSR1 is blocked before the call but absent from the new mask, so its arrival ends the
		// sleep.
		ret = ucall(sys_rt_sigsuspend, uaddr(0), 8);
		// The temporary mask is still in force on return. The old one waits in the saved mask
		// until delivery, so that SIGUSR1 can still get through.
		during = signal_blocked_word(current);
		EXPECT_TRUE(current->restore_blocked);
		EXPECT_EQ(signal_saved_blocked_word(current), sigmask64(SIGUSR1) | sigmask64(SIGUSR2));
		struct delivered_signal ds = {};
		ASSERT_TRUE(signal_get_next_to_deliver(&ds));
		EXPECT_EQ(ds.sig, SIGUSR1);
		// No handler frame is built here, so the pending restore is cancelled by hand.
		current->restore_blocked = false;
		sigset_clear(&current->blocked);
		current->sighand->actions[SIGUSR1 - 1] = {};
	}, [&] { EXPECT_EQ(send_sig(SIGUSR1, sleeper, 0), 0); });
	EXPECT_EQ(ret, -ERESTARTNOHAND) << "restarted only if no handler runs";
	EXPECT_EQ(during, sigmask64(SIGUSR2)) << "the wait's mask, without SIGKILL";
}
