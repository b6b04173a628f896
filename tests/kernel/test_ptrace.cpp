// Tracing on real tasks: attaching and seizing, the traced stop seen by
// waitpid, request checks, the release of tracees at the tracer's exit,
// the access check and the system-call information record.
#include <functional>

#include "cred_env.h"
#include "support/ktask.h"
#include "signal_env.h"
#include <zelvo/regset.h>
#include "support/kmm.h"
#include "support/kwarn.h"
#include <arch/mmu_context.h>

namespace {

// Boots the scheduler and clears user memory for each test. The tests run lambdas as processes:
// one acts as tracer, its children wait in user_wait until the shared done flag is set, and
// ktest_yield gives them the chance to run, stop or exit. The tracer then checks both the statuses
// from wait4 and the child's task structure directly.
class ptrace_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Tasks with address spaces of their own take hardware context ids: the maps come from boot memory.
		if (!ktest_booted())
			ktest_set_boot_hooks(mmu_context_alloc_init, nullptr);
		// The boot hook above has to be installed before this call, and only matters while the
		// system has not booted yet.
		ktest_sched_boot();
		host_user_reset();
	}
};

// Issues the raw system call as the current task, so whoever calls it is the tracer. Being raw, a
// peek stores its word at the data address and returns only a status.
long ptrace_call(long request, pid_t pid, unsigned long addr, unsigned long data)
{
	return ucall(sys_ptrace, request, pid, addr, data);
}

} // namespace

TEST_F(ptrace_test, attach_checks)
{
	bool done = false;
	run_process("tracer", [&] {
		// Without this the parent ignores SIGCHLD, and an exited child would be released before
		// wait4 could report it.
		keep_zombies();
		struct task_struct *thread = spawn_thread([&] { user_wait(done); });
		struct task_struct *child = spawn_process([&] { user_wait(done); });
		pid_t pid = task_pid_vnr(child);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_ATTACH, task_pid_vnr(thread), 0, 0), -EPERM) << "own thread group";
		// Seize takes its options in the data argument and insists on a zero address. An unknown
		// option bit gives -EIO, whereas the seccomp suspend option is known but refused with
		// -EINVAL.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_SEIZE, pid, 4, 0), -EIO) << "seize with an address";
		EXPECT_EQ(ptrace_call(PTRACE_REQ_SEIZE, pid, 0, 0x400000), -EIO);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_SEIZE, pid, 0, PTRACE_OPT_SUSPEND_SECCOMP), -EINVAL);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_CONT, pid, 0, 0), -ESRCH) << "not traced";
		EXPECT_EQ(ptrace_call(PTRACE_REQ_SEIZE, pid, 0, 0), 0);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_SEIZE, pid, 0, 0), -EPERM) << "already traced";
		// Being traced is not enough for most requests: seize leaves the child running, and a
		// request that needs a stop answers -ESRCH just as for an untraced task.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_CONT, pid, 0, 0), -ESRCH) << "running, not in a traced stop";
		EXPECT_EQ(ptrace_call(PTRACE_REQ_GETSIGMASK, pid, 8, uaddr(0)), -ESRCH);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_KILL, pid, 0, 0), 0) << "kill needs no stop";
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
		// A status with only the signal number in its low bits means death by that signal.
		EXPECT_EQ(get_user_u32(0), (u32)SIGKILL);
		// The thread is still waiting on the flag, so it has to be set and the thread woken for
		// the process to finish.
		done = true;
		wake_up_process(thread);
	});
}

TEST_F(ptrace_test, attaching_a_stopped_task_moves_it_into_the_traced_stop)
{
	bool done = false;
	run_process("tracer", [&] {
		keep_zombies();
		struct task_struct *child = spawn_process([&] { user_wait(done); });
		pid_t pid = task_pid_vnr(child);
		EXPECT_EQ(ucall(sys_kill, pid, SIGSTOP), 0);
		// The signal is acted on only when the child runs, so the stop cannot be seen before this
		// yield.
		ktest_yield();
		ASSERT_TRUE(child->state & __TASK_STOPPED);
		// Collects the group stop first, so that the wait after the attach can only report the
		// traced stop.
		EXPECT_EQ(ucall(sys_wait4, pid, 0, WUNTRACED, 0), pid) << "the group stop, as its parent sees it";
		EXPECT_EQ(ptrace_call(PTRACE_REQ_ATTACH, pid, 0, 0), 0);
		EXPECT_TRUE(child->state & __TASK_TRACED) << "in the traced stop when the attach returns";
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
		// A stop status holds the signal in its second byte and 0x7f in the low one: SIGSTOP, 19,
		// gives 0x137f.
		EXPECT_EQ(get_user_u32(0), (u32)((SIGSTOP << 8) | 0x7f));

		// Requests on the stopped tracee.
		struct {
			long request;
			unsigned long addr, data;
			long want;
		} cases[] = {
			{PTRACE_REQ_GETSIGMASK, 4, uaddr(0), -EINVAL},
			{PTRACE_REQ_GETSIGMASK, 8, uaddr(0), 0},
			{PTRACE_REQ_SETSIGMASK, 4, uaddr(0), -EINVAL},
			{PTRACE_REQ_SETOPTIONS, 0, 0x200000, -EINVAL},
			{PTRACE_REQ_SETOPTIONS, 0, PTRACE_OPT_EXITKILL, 0},
			{PTRACE_REQ_SEIZE, 0, 0, -EPERM}, // an attach, refused: already traced
			{PTRACE_REQ_GET_RSEQ_CONFIGURATION, 0, 0, -EIO},
			{PTRACE_REQ_SECCOMP_GET_FILTER, 0, 0, -EINVAL},
			{PTRACE_REQ_INTERRUPT, 0, 0, -EIO},
			{PTRACE_REQ_LISTEN, 0, 0, -EIO},
			{PTRACE_REQ_GETSIGINFO, 0, uaddr(0), -EINVAL},
			{PTRACE_REQ_GETEVENTMSG, 0, 0xfffffffe, -EFAULT},
			{PTRACE_REQ_PEEKDATA, 0x10000000, uaddr(0), -EIO},
			{PTRACE_REQ_CONT, 0, 65, -EIO},
			{0x7777, 0, 0, -EIO},
		};
		// None of the cases may resume the tracee, because each following one needs it stopped.
		// The accepted EXITKILL option is checked after the loop, so no later case may replace the
		// options either.
		for (auto &c : cases)
			EXPECT_EQ(ptrace_call(c.request, pid, c.addr, c.data), c.want) << std::hex << c.request;
		// Passed on by the platform, seize is no request on an attached tracee.
		EXPECT_EQ(ptrace_generic_request(child, PTRACE_REQ_SEIZE, 0, 0), -EIO);
		EXPECT_TRUE(child->state & __TASK_TRACED) << "the refused continue left it stopped";
		EXPECT_TRUE(child->trace_flags & TRACEF_EXITKILL);

		// Continued without a signal it dequeues the attach's SIGSTOP and reports it.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_CONT, pid, 0, 0), 0);
		ktest_yield();
		// With WNOHANG a missing report shows up as a failed check instead of a hang.
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), WNOHANG, 0), pid);
		EXPECT_EQ(get_user_u32(0), (u32)((SIGSTOP << 8) | 0x7f));
		// The same request gave -EINVAL in the table. Now the tracee has stopped to deliver a
		// signal, so there is a record to return.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_GETSIGINFO, pid, 0, uaddr(0)), 0);
		EXPECT_EQ(get_user_u32(0), (u32)SIGSTOP);
		// Set before the detach so that the child leaves user_wait once it runs again.
		done = true;
		// The invalid signal must be refused before anything is undone, since the proper detach
		// that follows still needs the tracee attached.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_DETACH, pid, 0, 65), -EIO);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_DETACH, pid, 0, 0), 0);
		EXPECT_EQ(child->trace_flags, 0u);
		// Ends the group stop that began before the attach; the child can then run to its end and
		// the last wait can return.
		EXPECT_EQ(ucall(sys_kill, pid, SIGCONT), 0);
		EXPECT_EQ(ucall(sys_wait4, pid, 0, 0, 0), pid);
	});
}

TEST_F(ptrace_test, a_tracer_exit_kills_or_hands_back_its_tracees)
{
	// Each round has its own flag and tracee. The first expects the tracee to be killed with its
	// tracer, the second expects it back with its parent, still stopped.
	for (bool exitkill : {true, false}) {
		bool done = false;
		struct task_struct *tracee = nullptr;
		run_process("parent", [&] {
			keep_zombies();
			tracee = spawn_process([&] { user_wait(done); });
			pid_t pid = task_pid_vnr(tracee);
			if (!exitkill) {
				EXPECT_EQ(ucall(sys_kill, pid, SIGSTOP), 0);
				ktest_yield();
			}
			// The tracer does nothing after the seize, so returning from the lambda makes it exit
			// with the tracee attached.
			struct task_struct *tracer = spawn_process([&] {
				EXPECT_EQ(ptrace_call(PTRACE_REQ_SEIZE, pid, 0, exitkill ? PTRACE_OPT_EXITKILL : 0), 0);
			});
			// The checks below rely on this wait: once the tracer has been reaped, its exit has
			// already let go of the tracee.
			EXPECT_EQ(ucall(sys_wait4, task_pid_vnr(tracer), 0, 0, 0), task_pid_vnr(tracer)) << "the tracer is gone";
			EXPECT_EQ(tracee->trace_flags, 0u);
			if (exitkill) {
				EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
				EXPECT_EQ(get_user_u32(0), (u32)SIGKILL);
				// Leaves only the lambda, so the loop goes on to its second round.
				return;
			}
			EXPECT_TRUE(tracee->state & __TASK_STOPPED) << "its group stays stopped";
			done = true;
			EXPECT_EQ(ucall(sys_kill, pid, SIGCONT), 0);
			EXPECT_EQ(ucall(sys_wait4, pid, 0, 0, 0), pid);
		});
	}
}

TEST_F(ptrace_test, a_zombie_tracee_whose_parent_ignores_sigchld_is_released_at_detach)
{
	bool done = false;
	struct task_struct *tracee = nullptr;
	pid_t pid = 0;
	run_process("parent", [&] {
		// This parent ignores SIGCHLD, as every test process does.
		tracee = spawn_process([&] { user_wait(done); });
		// The extra reference keeps the task structure readable after its release, for the exit
		// state check at the end. It is dropped on the last line.
		get_task_struct(tracee);
		pid = task_pid_vnr(tracee);
		struct task_struct *tracer = spawn_process([&] {
			EXPECT_EQ(ptrace_call(PTRACE_REQ_SEIZE, pid, 0, 0), 0);
			// The tracer itself lets the tracee finish. After the yield it is a zombie, since the
			// tracer has not waited for it.
			done = true;
			wake_up_process(tracee);
			ktest_yield();
			EXPECT_EQ(tracee->exit_state, (unsigned)EXIT_ZOMBIE) << "its tracer has not reaped it";
			write_lock_irq(&tasklist_lock);
			// Called with the task list locked for writing. A true result leaves the release to
			// the caller, and that is done only after the lock has been dropped.
			bool dead = ptrace_detach_tracee(current, tracee);
			write_unlock_irq(&tasklist_lock);
			EXPECT_TRUE(dead) << "the parent does not want it";
			if (dead)
				task_release(tracee);
		});
		(void)tracer;
		ktest_yield();
	});
	EXPECT_EQ(tracee->exit_state, (unsigned)EXIT_DEAD);
	// Work deferred to the end of a grace period has to run before the pid is looked up and the
	// last reference is dropped.
	rcu_test_end_grace_period();
	EXPECT_EQ(find_pid_ns(pid, &init_pid_ns), nullptr);
	put_task_struct(tracee);
}

TEST_F(ptrace_test, the_access_check_needs_one_credential_mode)
{
	// Announced beforehand, because the two refused checks below each raise a warning on purpose.
	ktest_expect_warning("kernel/ptrace.cpp:");
	run_process("checker", [] {
		struct task_struct *child = spawn_process([] {});
		unsigned int warnings = ktest_warning_count();
		// The mode must name exactly one of the two credential sets. Naming neither and naming
		// both are each refused with a warning, hence the count of two; naming one passes.
		EXPECT_FALSE(ptrace_access_allowed(child, TRACE_ACCESS_ATTACH));
		EXPECT_FALSE(ptrace_access_allowed(child, TRACE_ACCESS_ATTACH | TRACE_ACCESS_FSCREDS | TRACE_ACCESS_REALCREDS));
		EXPECT_EQ(ktest_warning_count(), warnings + 2);
		EXPECT_TRUE(ptrace_access_allowed(child, TRACE_ACCESS_READ | TRACE_ACCESS_REALCREDS));
		ktest_yield();
	});
}

TEST_F(ptrace_test, system_call_information_follows_the_stop)
{
	bool done = false;
	run_process("tracer", [&] {
		struct pt_regs regs = {};
		regs.trap = 0xc01;
		regs.gpr[0] = 20;
		// Differs from gpr[3] on purpose: at entry the first argument must read 7, while at exit
		// the result register holds 5. The summary overflow bit marks that 5 as an error, so it is
		// reported as -5.
		regs.orig_gpr3 = 7;
		regs.gpr[1] = 0xbfff0000;
		regs.gpr[3] = 5;
		regs.ccr = CR0_SO;
		regs.nip = 0x10000104;
		struct task_struct *child = spawn_process([&] {
			// Installed before the child waits, so the registers are in place when the attach
			// stops it.
			current->thread.regs = &regs;
			user_wait(done);
			current->thread.regs = nullptr;
		});
		pid_t pid = task_pid_vnr(child);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_ATTACH, pid, 0, 0), 0);
		ktest_yield();
		EXPECT_EQ(ucall(sys_wait4, pid, 0, 0, 0), pid);
		struct siginfo_core stop = {};
		// The kind of record is chosen from the stop's code and message, so the test swaps in its
		// own values instead of making real system calls. The tracee's own pointer is kept and put
		// back afterwards.
		struct siginfo_core *saved = child->last_siginfo;
		struct {
			int code;
			unsigned long message;
			long size;
		} cases[] = {
			{SIGSTOP, 0, 24},
			{SIGTRAP | 0x80, 1, 80},
			{SIGTRAP | 0x80, 2, 33},
			{(PTRACE_EVENT_SECCOMP << 8) | SIGTRAP, 9, 84},
		};
		for (auto &c : cases) {
			stop.si_code = c.code;
			child->last_siginfo = &stop;
			child->ptrace_message = c.message;
			// Refilled for each case, so that the byte just past the record shows an overrun and
			// nothing is left over from a longer earlier record.
			memset(uptr<u8>(0), 0xee, 128);
			EXPECT_EQ(ptrace_call(PTRACE_REQ_GET_SYSCALL_INFO, pid, 88, uaddr(0)), c.size);
			EXPECT_EQ(uptr<u8>(0)[c.size], 0xee) << "no more than the record";
			EXPECT_EQ(get_user_u32(4), 20u) << "the architecture";
			// The instruction pointer is a 64-bit field at offset 8 with its high half first, so
			// the low half is at 12. The call number at 24 and first argument at 32 are likewise
			// read at 28 and 36.
			EXPECT_EQ(get_user_u32(12), 0x10000104u);
		}
		// These three checks read what the last case left in the buffer, so the seccomp case must
		// stay at the end of the table.
		EXPECT_EQ(get_user_u32(80), 9u) << "the seccomp message";
		EXPECT_EQ(get_user_u32(28), 20u) << "the call number";
		EXPECT_EQ(get_user_u32(36), 7u) << "the first argument as it came";
		child->last_siginfo = &stop;
		stop.si_code = SIGTRAP | 0x80;
		child->ptrace_message = 2;
		EXPECT_EQ(ptrace_call(PTRACE_REQ_GET_SYSCALL_INFO, pid, 88, uaddr(0)), 33);
		EXPECT_EQ((s32)get_user_u32(28), -5) << "an error return with summary overflow";
		EXPECT_EQ(uptr<u8>(0)[32], 1);
		// Only 8 bytes may be written, yet the full record size is returned, which tells the
		// caller how large a buffer to bring.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_GET_SYSCALL_INFO, pid, 8, uaddr(0)), 33) << "a short buffer gets the size";
		child->last_siginfo = saved;

		// Register sets by note type through an {address, length} vector.
		unsigned int full = task_user_regset_view(child)->regsets[0].n * 4;
		u32 *iov = uptr<u32>(3072);
		struct {
			unsigned long type, iov_addr;
			u32 len;
			long want;
		} sets[] = {
			{1, uaddr(3072), 7, -EINVAL},	  // not whole registers
			{0x9999, uaddr(3072), 4, -EINVAL}, // no such set
			{1, 0xfffffffc, 4, -EFAULT},	  // the vector itself out of reach
			{1, uaddr(3072), 4096, 0},	  // cut to the set's size
		};
		for (auto &c : sets) {
			// The vector is rebuilt for each case because a successful call overwrites its length.
			// The swaps put both words in the byte order of user memory.
			iov[0] = __builtin_bswap32((u32)uaddr(2048));
			iov[1] = __builtin_bswap32(c.len);
			EXPECT_EQ(ptrace_call(PTRACE_REQ_GETREGSET, pid, c.type, c.iov_addr), c.want) << c.len;
		}
		// Reads the length written by the last case, where 4096 was asked for and cut to the set's
		// size.
		EXPECT_EQ(get_user_u32(3072 + 4), full) << "the length used is written back";
		done = true;
		EXPECT_EQ(ptrace_call(PTRACE_REQ_DETACH, pid, 0, 0), 0);
	});
}

TEST_F(ptrace_test, a_seized_tracee_reports_its_exit_event_and_traps_on_interrupt)
{
	bool done = false;
	run_process("tracer", [&] {
		keep_zombies();
		struct task_struct *child = spawn_process([&] {
			user_wait(done);
			task_group_exit(7 << 8);
		});
		pid_t pid = task_pid_vnr(child);
		// An event is enabled by the option bit at its own number, so this asks for a stop on the
		// way out of the process.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_SEIZE, pid, 0, 1 << PTRACE_EVENT_EXIT), 0);
		EXPECT_FALSE(child->state & __TASK_TRACED) << "seize does not stop";

		// An interrupt traps the running tracee with a stop event.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_INTERRUPT, pid, 0, 0), 0);
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
		// An event sits above the signal: event 128 with SIGTRAP, 5, gives 0x80057f.
		EXPECT_EQ(get_user_u32(0), (u32)((((PTRACE_EVENT_STOP << 8) | SIGTRAP) << 8) | 0x7f));
		u32 *arg = uptr<u32>(512);
		memset(arg, 0, 16);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_PEEKSIGINFO, pid, uaddr(512), uaddr(1024)), 0) << "a count of 0";
		// The request begins with a 64-bit offset, so the third word is the flags; 2 is no known
		// flag.
		arg[2] = __builtin_bswap32(2);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_PEEKSIGINFO, pid, uaddr(512), uaddr(1024)), -EINVAL) << "flags";
		EXPECT_EQ(ptrace_call(PTRACE_REQ_LISTEN, pid, 0, 0), 0) << "a stop event may listen";

		done = true;
		// A listening tracee has not been resumed, but it can trap again, so this interrupt gives
		// a fresh stop to wait for and continue from. The flag is set first so that the continued
		// child goes straight to its exit.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_INTERRUPT, pid, 0, 0), 0);
		ktest_yield();
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_CONT, pid, 0, 0), 0);
		ktest_yield();
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
		EXPECT_EQ(get_user_u32(0), (u32)((((PTRACE_EVENT_EXIT << 8) | SIGTRAP) << 8) | 0x7f)) << "the exit event";
		EXPECT_EQ(ptrace_call(PTRACE_REQ_GETEVENTMSG, pid, 0, uaddr(0)), 0);
		EXPECT_EQ(get_user_u32(0), 7u << 8) << "the exit code as the message";
		// The exit event only pauses the process. It has to be continued before the final wait can
		// collect the real status, 7 << 8.
		EXPECT_EQ(ptrace_call(PTRACE_REQ_CONT, pid, 0, 0), 0);
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
		EXPECT_EQ(get_user_u32(0), 7u << 8);
	});
}

TEST_F(ptrace_test, trace_me_makes_the_parent_the_tracer_once)
{
	// Starting at 1, which is neither expected result, shows up a child that never ran.
	long first = 1, second = 1;
	run_process("parent", [&] {
		keep_zombies();
		struct task_struct *child = spawn_process([&] {
			first = ptrace_call(PTRACE_REQ_TRACEME, 0, 0, 0);
			second = ptrace_call(PTRACE_REQ_TRACEME, 0, 0, 0);
		});
		pid_t pid = task_pid_vnr(child);
		ktest_yield();
		EXPECT_EQ(ucall(sys_wait4, pid, uaddr(0), 0, 0), pid);
		EXPECT_EQ(get_user_u32(0), 0u);
	});
	EXPECT_EQ(first, 0);
	EXPECT_EQ(second, -EPERM) << "already traced";
}

// Peeks and pokes go through the tracee's page tables; a poke writes even
// where the tracee may not (its code, say), as a debugger's must. Test
// processes share their creator's address space.
TEST_F(ptrace_test, peek_and_poke_reach_the_tracees_memory)
{
	bool done = false;
	run_process("tracer", [&] {
		keep_zombies();
		struct mm_struct *mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		// Set before the child is spawned, because the child shares its creator's address space.
		current->mm = mm;
		host_user_soft_mmu(true);
		// Page 0 is writable and page 2 read-only, while page 4 stays unmapped for the failing
		// accesses below.
		ktest_map_fixed(mm, uaddr(0), PAGE_SIZE, PROT_READ | PROT_WRITE);
		ktest_map_fixed(mm, uaddr(2 * PAGE_SIZE), PAGE_SIZE, PROT_READ);
		const u8 mine[4] = {0x11, 0x22, 0x33, 0x44};
		EXPECT_EQ(copy_to_user((void __user *)uaddr(16), mine, 4), 0u);

		struct task_struct *child = spawn_process([&] { user_wait(done); });
		pid_t pid = task_pid_vnr(child);
		EXPECT_EQ(ucall(sys_kill, pid, SIGSTOP), 0);
		ktest_yield();
		// The first wait takes the group stop and the one after the attach takes the traced stop,
		// so the tracee is known to be stopped before its memory is touched.
		EXPECT_EQ(ucall(sys_wait4, pid, 0, WUNTRACED, 0), pid);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_ATTACH, pid, 0, 0), 0);
		EXPECT_EQ(ucall(sys_wait4, pid, 0, 0, 0), pid);

		// The word comes back in the tracee's byte order.
		u8 got[4] = {};
		EXPECT_EQ(ptrace_call(PTRACE_REQ_PEEKDATA, pid, uaddr(16), uaddr(0)), 0);
		EXPECT_EQ(copy_from_user(got, (const void __user *)uaddr(0), 4), 0u);
		EXPECT_EQ(memcmp(got, mine, 4), 0);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_POKEDATA, pid, uaddr(2 * PAGE_SIZE + 8), 0x55667788), 0) << "read-only";
		// The tracer shares the address space, so it can read the poked word back directly.
		// 0x55667788 is stored with its high byte first, as the expected bytes show.
		EXPECT_EQ(copy_from_user(got, (const void __user *)uaddr(2 * PAGE_SIZE + 8), 4), 0u);
		const u8 poked[4] = {0x55, 0x66, 0x77, 0x88};
		EXPECT_EQ(memcmp(got, poked, 4), 0);
		EXPECT_EQ(ptrace_call(PTRACE_REQ_PEEKDATA, pid, uaddr(4 * PAGE_SIZE), uaddr(0)), -EIO) << "nothing mapped";
		EXPECT_EQ(ptrace_call(PTRACE_REQ_POKEDATA, pid, uaddr(4 * PAGE_SIZE), 1), -EIO);

		done = true;
		EXPECT_EQ(ptrace_call(PTRACE_REQ_DETACH, pid, 0, 0), 0);
		EXPECT_EQ(ucall(sys_kill, pid, SIGCONT), 0);
		EXPECT_EQ(ucall(sys_wait4, pid, 0, 0, 0), pid);
		host_user_reset();
	});
}
