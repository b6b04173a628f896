// Seccomp on real tasks: actions and their precedence across a chain, the
// attach checks and limits, the allow cache, the logged-actions sysctl, and
// the listener with a supervisor and a filtered task taking turns.
#include <vector>

#include "cred_env.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include "signal_env.h"
#include <zelvo/seccomp.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/bitops.h>
#include <zelvo/byteorder.h>
#include <zelvo/sysctl.h>
#include <zelvo/task_work.h>
#include <uapi/fcntl.h>
#include <arch/mmu_context.h>

namespace {

using prog = std::vector<struct sock_filter>;

// Fields are operation, jump if true, jump if false and constant; 0x06 returns the constant.
prog ret_only(u32 action) { return {{0x06, 0, 0, action}}; }

// action for call nr, allow for every other call.
prog on_nr(u32 nr, u32 action)
{
	// Loads the call number from offset 0 and compares it with nr. For on_nr(20, ...), call 20
	// falls through to the action, while call 21 skips one instruction and reaches the allow.
	return {{0x20, 0, 0, 0}, {0x15, 0, 1, nr}, {0x06, 0, 0, action}, {0x06, 0, 0, SECCOMP_RET_ALLOW}};
}

// The program at user offset 4096, its descriptor at 0.
long attach(unsigned int flags, const prog &p)
{
	// The program sits above the descriptor and above the offsets 512, 768 and 1024 that the
	// listener tests use for their records, so attaching a filter leaves those alone.
	memcpy(uptr<struct sock_filter>(4096), p.data(), p.size() * sizeof(p[0]));
	auto *d = uptr<struct sock_fprog>(0);
	d->len = (u16)p.size();
	d->pad = 0;
	d->filter = (u32)uaddr(4096);
	// The result is 0, a negative error, the id of a thread that could not be synchronised, or the
	// listener's descriptor, depending on the flags.
	return seccomp_do_call(SECCOMP_SET_MODE_FILTER, flags, (void __user *)uaddr(0));
}

void no_new_privs() { set_bit(TASK_ATOMIC_NO_NEW_PRIVS, &current->atomic_flags); }

// A call as the entry path hands it over: the verdict, and r3 afterwards.
int check(int nr, unsigned long a0, unsigned long *r3 = nullptr)
{
	struct pt_regs regs = {};
	regs.trap = TRAP_SYSCALL;
	regs.msr = MSR_PR | MSR_EE;
	regs.gpr[0] = (unsigned long)nr;
	regs.orig_gpr3 = a0;
	// r3 starts as -ENOSYS while the argument sits in orig_gpr3. The two differ, so a test can
	// tell an error left in r3 from an argument put back there, as the trap action does.
	regs.gpr[3] = (unsigned long)-ENOSYS;
	regs.nip = 0x10000104;
	struct pt_regs *saved = current->thread.regs;
	// The check reads the registers through the task, so the local frame takes the place of the
	// real one. It must be swapped back before returning, as it ends with this function.
	current->thread.regs = &regs;
	int ret = seccomp_check_call(nullptr);
	current->thread.regs = saved;
	if (r3)
		*r3 = regs.gpr[3];
	return ret;
}

class seccomp_test : public ::testing::Test {
protected:
	// Handed to the boot code, so they only take effect if registered before the first test boots
	// the kernel; later tests find it booted and skip that step.
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	void SetUp() override
	{
		// The listener is an anonymous-inode file.
		if (!ktest_booted())
			ktest_set_boot_hooks(early_hooks, nullptr);
		ktest_vfs_boot();
		ktest_sched_boot();
		host_user_reset();
		// Filters run converted; the host cannot run the image's compiled code.
		bpf_jit_enable = 0;
	}
};

} // namespace

TEST_F(seccomp_test, actions_and_their_precedence)
{
	// Every filter of a chain runs and the strongest action wins, whatever its age; among equals
	// the newest filter's data is kept. An errno above 4095 is cut to 4095, and a trap puts the
	// original argument, 7, back in r3.
	struct {
		const char *what;
		std::vector<prog> chain; // oldest first
		int verdict;
		long r3;
		bool sigsys;
	} cases[] = {
		{"errno 0 returns 0", {on_nr(20, SECCOMP_RET_ERRNO | 0)}, -1, 0, false},
		{"errno above 4095", {on_nr(20, SECCOMP_RET_ERRNO | 5000)}, -1, -4095, false},
		{"a tie keeps the newer", {on_nr(20, SECCOMP_RET_ERRNO | 1), on_nr(20, SECCOMP_RET_ERRNO | 2)}, -1, -2, false},
		{"an older trap beats a newer errno", {on_nr(20, SECCOMP_RET_TRAP | 7), on_nr(20, SECCOMP_RET_ERRNO | 2)},
		 -1, 7, true},
		{"trace without a tracer", {on_nr(20, SECCOMP_RET_TRACE | 3)}, -1, -ENOSYS, false},
		{"log runs the call", {on_nr(20, SECCOMP_RET_LOG)}, 0, 7, false},
		{"another call runs", {on_nr(21, SECCOMP_RET_ERRNO | 1)}, 0, 7, false},
	};
	for (auto &c : cases) {
		// An attached filter and the no-new-privileges bit cannot be taken off again, so each case
		// gets a process of its own.
		run_process("filtered", [&] {
			no_new_privs();
			for (const prog &p : c.chain)
				ASSERT_EQ(attach(0, p), 0) << c.what;
			unsigned long r3 = 0;
			EXPECT_EQ(check(20, 7, &r3), c.verdict) << c.what;
			// An allowed call's r3 is the entry path's business.
			if (c.verdict != 0)
				EXPECT_EQ((long)r3, c.r3) << c.what;
			EXPECT_EQ(sigset_has(&current->pending.signal, SIGSYS), c.sigsys) << c.what;
			// The trap's signal is only raised here, not meant to be delivered: it is removed and
			// the pending flag worked out again so that the process can end normally.
			sigset_del(&current->pending.signal, SIGSYS);
			signal_pending_recalc(current);
		});
	}
}

TEST_F(seccomp_test, kill_process_marks_the_task_dead_and_forces_a_dumping_sigsys)
{
	run_process("killed", [&] {
		no_new_privs();
		ASSERT_EQ(attach(0, on_nr(20, SECCOMP_RET_KILL_PROCESS)), 0);
		EXPECT_EQ(check(20, 7), -1);
		EXPECT_EQ(current->seccomp.mode, SECCOMP_MODE_DEAD);
		EXPECT_TRUE(sigset_has(&current->pending.signal, SIGSYS));
		sigset_del(&current->pending.signal, SIGSYS);
		signal_pending_recalc(current);
		// The dead mode is meant for a task that makes no further calls. Filter mode is put back
		// so the body can finish as an ordinary process.
		current->seccomp.mode = SECCOMP_MODE_FILTER;
	});
}

TEST_F(seccomp_test, attach_checks_and_limits)
{
	run_process("attach", [&] {
		// Dropping to an ordinary user takes away the admin route, so the first attach can only be
		// allowed by the no-new-privileges bit.
		ASSERT_EQ(commit_creds(user_cred(1000, 1000)), 0);
		EXPECT_EQ(attach(0, ret_only(SECCOMP_RET_ALLOW)), -EACCES) << "neither no-new-privileges nor admin";
		no_new_privs();
		EXPECT_EQ(attach(0x40, ret_only(SECCOMP_RET_ALLOW)), -EINVAL);
		// 0x9 is sync (0x1) plus new listener (0x8). Both report through the return value, one a
		// thread id and the other a descriptor; 0x10 turns the thread id into -3 and so resolves
		// the clash.
		EXPECT_EQ(attach(0x9, ret_only(SECCOMP_RET_ALLOW)), -EINVAL) << "sync with a listener needs 0x10";
		EXPECT_EQ(attach(0x20, ret_only(SECCOMP_RET_ALLOW)), -EINVAL) << "killable waits need a listener";
		EXPECT_EQ(attach(0, {{0x94, 0, 0, 3}, {0x06, 0, 0, 0}}), -EINVAL) << "modulo is not accepted";
		// The record is 64 bytes long, so the last word that can be loaded is at offset 60.
		EXPECT_EQ(attach(0, {{0x20, 0, 0, 64}, {0x06, 0, 0, 0}}), -EINVAL) << "a load past the record";
		EXPECT_EQ(attach(0, {{0x20, 0, 0, 2}, {0x06, 0, 0, 0}}), -EINVAL) << "an unaligned load";
		// A jump of 0 goes to the next instruction, index 1, and the program has only index 0.
		EXPECT_EQ(attach(0, {{0x05, 0, 0, 0}}), -EINVAL) << "a jump out of the program";
		EXPECT_EQ(attach(0, prog(1, {0x00, 0, 0, 0})), -EINVAL) << "no final return";
		EXPECT_EQ(atomic_read(&current->seccomp.filter_count), 0) << "failures attach nothing";
		EXPECT_EQ(current->seccomp.mode, SECCOMP_MODE_DISABLED);

		// Filler of immediate loads with one return at the end: valid, and as long as a program
		// may be.
		prog big(BPF_MAXINSNS, {0x00, 0, 0, 0});
		big.back() = {0x06, 0, 0, SECCOMP_RET_ALLOW};
		prog too_big(BPF_MAXINSNS + 1, {0x06, 0, 0, SECCOMP_RET_ALLOW});
		EXPECT_EQ(attach(0, too_big), -EINVAL);
		// 4096 + 4100 per filter already attached, at most 32768.
		for (int i = 0; i < 7; i++)
			ASSERT_EQ(attach(0, big), 0) << i;
		// Seven attached filters count 7 x 4100 = 28700; another 4096 would make 32796. A single
		// instruction makes 28701 and still fits.
		EXPECT_EQ(attach(0, big), -ENOMEM);
		EXPECT_EQ(attach(0, ret_only(SECCOMP_RET_ALLOW)), 0) << "a short one still fits";
		EXPECT_EQ(current->seccomp.mode, SECCOMP_MODE_FILTER);
		EXPECT_EQ(seccomp_do_call(SECCOMP_SET_MODE_STRICT, 0, nullptr), -EINVAL) << "strict after filters";

		// 0x19 is 0x1 + 0x8 + 0x10: the combination refused above as 0x9 is accepted with the
		// extra flag, and the result is the descriptor.
		long fd = attach(0x19, ret_only(SECCOMP_RET_ALLOW));
		EXPECT_GE(fd, 0) << "sync with a listener and -3 reports";
		EXPECT_EQ(attach(0x8, ret_only(SECCOMP_RET_ALLOW)), -EBUSY) << "one listener per chain";
		if (fd >= 0)
			close_fd((unsigned int)fd);

		*uptr<u32>(0) = SECCOMP_RET_LOG;
		EXPECT_EQ(seccomp_do_call(SECCOMP_GET_ACTION_AVAIL, 0, (void __user *)uaddr(0)), 0);
		*uptr<u32>(0) = 0x00010000;
		// The value lies between known actions but is none itself, so it is reported as
		// unsupported rather than rounded to a neighbour.
		EXPECT_EQ(seccomp_do_call(SECCOMP_GET_ACTION_AVAIL, 0, (void __user *)uaddr(0)), -EOPNOTSUPP);
		EXPECT_EQ(seccomp_do_call(SECCOMP_GET_ACTION_AVAIL, 0, (void __user *)uaddr(HOST_USER_SIZE)), -EFAULT);
		// This operation takes no flags, so 1 is refused even with a good address.
		EXPECT_EQ(seccomp_do_call(SECCOMP_GET_ACTION_AVAIL, 1, (void __user *)uaddr(0)), -EINVAL);
		ASSERT_EQ(seccomp_do_call(SECCOMP_GET_NOTIF_SIZES, 0, (void __user *)uaddr(0)), 0);
		// The notice is an 8-byte id, a 4-byte pid, 4 bytes of flags and the 64-byte call record;
		// the reply is two 8-byte and two 4-byte fields.
		EXPECT_EQ(uptr<u16>(0)[0], 80);
		EXPECT_EQ(uptr<u16>(0)[1], 24);
		EXPECT_EQ(uptr<u16>(0)[2], 64);
		EXPECT_EQ(seccomp_do_call(9, 0, nullptr), -EINVAL);
	});
}

TEST_F(seccomp_test, a_chain_may_total_exactly_32768_instructions)
{
	run_process("chain", [&] {
		no_new_privs();
		// Builds a valid program of exactly n instructions, so the total can be steered to the
		// last one.
		auto filled = [](size_t n) {
			prog p(n, {0x00, 0, 0, 0});
			p.back() = {0x06, 0, 0, SECCOMP_RET_ALLOW};
			return p;
		};
		for (int i = 0; i < 7; i++)
			ASSERT_EQ(attach(0, filled(BPF_MAXINSNS)), 0) << i;
		// 7 x (4096 + 4) attached: 4068 more make 32768.
		EXPECT_EQ(attach(0, filled(4069)), -ENOMEM) << "32769 in all";
		EXPECT_EQ(attach(0, filled(4068)), 0) << "32768 in all";
		// Seven long filters and the 4068 one; the refused attempt is not counted.
		EXPECT_EQ(atomic_read(&current->seccomp.filter_count), 8);
	});
}

TEST_F(seccomp_test, synchronising_threads)
{
	run_process("sync", [&] {
		bool done = false;
		// The thread sleeps on a flag in this frame, so it has to be released before the body
		// returns.
		struct task_struct *thread = spawn_thread([&] { user_wait(done); });
		no_new_privs();
		thread->seccomp.mode = SECCOMP_MODE_STRICT;
		EXPECT_EQ(attach(SECCOMP_FILTER_FLAG_TSYNC, ret_only(SECCOMP_RET_ALLOW)), task_pid_vnr(thread))
			<< "a thread in strict mode cannot take the chain";
		// The same conflict as before, but with the second flag the caller gets a plain error
		// instead of the thread's id.
		EXPECT_EQ(attach(SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_TSYNC_ESRCH, ret_only(SECCOMP_RET_ALLOW)),
			  -ESRCH);
		EXPECT_EQ(current->seccomp.filter, nullptr) << "nothing attached";
		thread->seccomp.mode = SECCOMP_MODE_DISABLED;
		// Cleared so that finding the bit set afterwards proves that synchronising set it.
		clear_bit(TASK_ATOMIC_NO_NEW_PRIVS, &thread->atomic_flags);
		ASSERT_EQ(attach(SECCOMP_FILTER_FLAG_TSYNC, ret_only(SECCOMP_RET_ALLOW)), 0);
		EXPECT_EQ(thread->seccomp.filter, current->seccomp.filter);
		EXPECT_EQ(thread->seccomp.mode, SECCOMP_MODE_FILTER);
		EXPECT_TRUE(test_tsk_thread_flag(thread, _TIF_SECCOMP));
		EXPECT_TRUE(test_bit(TASK_ATOMIC_NO_NEW_PRIVS, &thread->atomic_flags)) << "the bit goes with the chain";
		// A thread whose chain is an ancestor of the caller's can be synchronised again.
		ASSERT_EQ(attach(0, ret_only(SECCOMP_RET_ALLOW)), 0);
		EXPECT_EQ(attach(SECCOMP_FILTER_FLAG_TSYNC, ret_only(SECCOMP_RET_ALLOW)), 0);
		// One filter from the first sync, one the caller attached alone and one from the second
		// sync: the thread has caught up with all three.
		EXPECT_EQ(atomic_read(&thread->seccomp.filter_count), 3);
		// The flag must be set before the wake-up, or the thread would find it false and sleep
		// again; the yield lets the thread finish while the flag still exists.
		done = true;
		wake_up_process(thread);
		ktest_yield();
	});
}

TEST_F(seccomp_test, the_allow_cache_follows_the_program_as_written)
{
	run_process("cache", [&] {
		no_new_privs();
		ASSERT_EQ(attach(0, on_nr(20, SECCOMP_RET_ERRNO | 1)), 0);
		// A set bit means that this filter and all older ones allow the call whatever its
		// arguments, so the programs need not run for it.
		const unsigned long *cache = current->seccomp.filter->allow_cache;
		EXPECT_TRUE(test_bit(4, cache));
		EXPECT_FALSE(test_bit(20, cache));
		// The architecture check and a mask keep the cache; an argument load clears it.
		ASSERT_EQ(attach(0, {{0x20, 0, 0, 4}, {0x15, 1, 0, SECCOMP_ARCH_NATIVE}, {0x06, 0, 0, 0},
				     {0x20, 0, 0, 0}, {0x54, 0, 0, 0xfe}, {0x15, 0, 1, 2}, {0x06, 0, 0, SECCOMP_RET_ERRNO | 1},
				     {0x06, 0, 0, SECCOMP_RET_ALLOW}}),
			  0);
		// Read again because the newest filter is now another node with its own cache. Its program
		// skips the kill on the native architecture, masks the number with 0xfe and refuses 2:
		// calls 2 and 3 match, 4 does not, and 20 passes here but not in the older filter.
		cache = current->seccomp.filter->allow_cache;
		EXPECT_TRUE(test_bit(4, cache));
		EXPECT_FALSE(test_bit(2, cache)) << "2 & 0xfe is 2";
		EXPECT_FALSE(test_bit(3, cache)) << "3 & 0xfe is 2";
		EXPECT_FALSE(test_bit(20, cache)) << "the older filter's refusal stays";
		EXPECT_EQ(check(3, 0), -1) << "the program still runs for a call not cached";
		// Offset 20 is in the first argument. The answer is allow either way, but a load of an
		// argument already rules out a decision by number alone.
		ASSERT_EQ(attach(0, {{0x20, 0, 0, 20}, {0x06, 0, 0, SECCOMP_RET_ALLOW}}), 0);
		EXPECT_FALSE(test_bit(4, current->seccomp.filter->allow_cache)) << "an argument load";
		// The missing bit costs only speed: all three programs run and call 4 is still allowed.
		EXPECT_EQ(check(4, 0), 0);
	});
}

TEST_F(seccomp_test, logged_actions_sysctl)
{
	struct ctl_table *logged = &seccomp_sysctl_table[1];
	// The logged set is a global that outlives this test, so it is put back at the end.
	u32 saved = seccomp_actions_logged;
	auto read = [&] {
		char buf[128] = {};
		size_t len = sizeof(buf);
		loff_t pos = 0;
		EXPECT_EQ(logged->proc_handler(logged, 0, buf, &len, &pos), 0);
		// The handler sets len to the number of bytes produced, and only those are returned.
		return std::string(buf, len);
	};
	auto write = [&](const char *text) {
		char buf[128];
		size_t len = strlen(text);
		loff_t pos = 0;
		// Copied without the closing zero: the handler has to rely on len.
		memcpy(buf, text, len);
		return logged->proc_handler(logged, 1, buf, &len, &pos);
	};
	EXPECT_EQ(read(), "kill_process kill_thread trap errno user_notif trace log\n");
	EXPECT_EQ(write("allow"), -EINVAL);
	// One unknown name refuses the whole line, so the valid "trap" before it is not applied
	// either.
	EXPECT_EQ(write("trap bogus"), -EINVAL);
	EXPECT_EQ(seccomp_actions_logged, saved) << "refused writes change nothing";
	EXPECT_EQ(write("trace errno"), 0);
	// Names come back in the fixed order of the full list, not in the order written.
	EXPECT_EQ(read(), "errno trace\n");
	// An empty line is a valid write that turns logging off for every action.
	EXPECT_EQ(write(""), 0);
	EXPECT_EQ(seccomp_actions_logged, 0u);
	seccomp_actions_logged = saved;
	EXPECT_STREQ((const char *)seccomp_sysctl_table[0].data,
		     "kill_process kill_thread trap errno user_notif trace log allow");
}

namespace {

// A supervisor with a listener for calls 20, and a child that makes that
// call (it inherits the chain at fork). The child's verdict and r3 are kept.
struct notify_pair {
	long fd = -1;
	struct file *listener = nullptr;
	struct task_struct *child = nullptr;
	bool child_done = false;
	int verdict = 99;
	long r3 = 0;

	void start(unsigned int flags = SECCOMP_FILTER_FLAG_NEW_LISTENER)
	{
		// Children would otherwise be reaped at exit, and the wait in finish() would have nothing
		// to collect.
		keep_zombies();
		no_new_privs();
		fd = attach(flags, on_nr(20, SECCOMP_RET_USER_NOTIF));
		ASSERT_GE(fd, 0);
		// A reference apart from the descriptor, so both must be dropped before the listener goes
		// away.
		listener = fget((unsigned int)fd);
		child = spawn_process([this] {
			// Only the supervisor keeps the listener open.
			close_fd((unsigned int)fd);
			unsigned long out = 0;
			verdict = check(20, 0x55, &out);
			r3 = (long)out;
			child_done = true;
		});
		// Lets the child run until it blocks in the filtered call; on return the notification is
		// queued.
		ktest_yield();
	}
	long ioctl(unsigned int cmd, unsigned long arg) { return listener->f_op->unlocked_ioctl(listener, cmd, arg); }
	// Receives into user offset 512: the id.
	u64 recv()
	{
		// Receiving insists on a buffer of zeros, and the previous notice may still be there.
		memset(uptr<u8>(512), 0, 80);
		EXPECT_EQ(ioctl(SECCOMP_IOCTL_NOTIF_RECV, uaddr(512)), 0);
		return uptr<struct seccomp_notice>(512)->id;
	}
	long send(u64 id, s64 val, s32 error, u32 flags)
	{
		// 768 is clear of the 80-byte notice at 512, so a test can still read the notice after
		// replying.
		auto *r = uptr<struct seccomp_notice_reply>(768);
		*r = {id, val, error, flags};
		return ioctl(SECCOMP_IOCTL_NOTIF_SEND, uaddr(768));
	}
	void finish()
	{
		// The answered child only runs on from here. The listener and the descriptor may already
		// be gone, in which case null and -1 skip their release.
		ktest_yield();
		EXPECT_TRUE(child_done);
		if (listener)
			fput(listener);
		if (fd >= 0)
			close_fd((unsigned int)fd);
		EXPECT_EQ(ucall(sys_wait4, task_pid_vnr(child), 0, 0, 0), task_pid_vnr(child));
	}
};

} // namespace

TEST_F(seccomp_test, listener_receive_and_reply)
{
	run_process("supervisor", [&] {
		notify_pair p;
		p.start();
		EXPECT_FALSE(p.child_done) << "the call waits for the supervisor";
		*uptr<u8>(512 + 40) = 1;
		EXPECT_EQ(p.ioctl(SECCOMP_IOCTL_NOTIF_RECV, uaddr(512)), -EINVAL) << "a buffer that is not zero";
		// No notification has id 0, so there is nothing to answer.
		EXPECT_EQ(p.send(0, 0, 0, 0), -ENOENT);
		u64 id = p.recv();
		struct seccomp_notice *n = uptr<struct seccomp_notice>(512);
		EXPECT_EQ(n->pid, (u32)task_pid_vnr(p.child));
		// The record holds big-endian values as the filter sees them, whatever the host's byte
		// order.
		EXPECT_EQ(be32_to_cpu(n->data.nr), 20u);
		EXPECT_EQ(be32_to_cpu(n->data.arch), (u32)SECCOMP_ARCH_NATIVE);
		EXPECT_EQ(be64_to_cpu(n->data.args[0]), 0x55u) << "the first argument as saved at entry";
		EXPECT_EQ(uptr<u8>(512)[16 + 16 + 7], 0x55) << "its low word at 16 + 4, big-endian";
		*uptr<u64>(0) = id;
		EXPECT_EQ(p.ioctl(SECCOMP_IOCTL_NOTIF_ID_VALID, uaddr(0)), 0);
		EXPECT_EQ(p.ioctl(SECCOMP_IOCTL_NOTIF_ID_VALID_WRONG_DIR, uaddr(0)), 0);
		// Continue lets the call run, so a value or an error sent along with it would be
		// contradictory.
		EXPECT_EQ(p.send(id, 0, -1, SECCOMP_USER_NOTIF_FLAG_CONTINUE), -EINVAL) << "continue with an error";
		EXPECT_EQ(p.send(id, 0, 0, 2), -EINVAL);
		EXPECT_EQ(p.ioctl(0xC0502199, uaddr(0)), -EINVAL);
		EXPECT_EQ(p.send(id, 0, -EPERM, 0), 0);
		// The child has not run since the reply, so its entry is still listed as answered; a
		// second reply finds it but may not change it.
		EXPECT_EQ(p.send(id, 0, -EPERM, 0), -EINPROGRESS) << "answered already";
		p.finish();
		EXPECT_EQ(p.verdict, -1);
		EXPECT_EQ(p.r3, -EPERM);
	});
}

TEST_F(seccomp_test, a_reply_before_receive_is_refused_and_continue_runs_the_call)
{
	run_process("supervisor", [&] {
		notify_pair p;
		p.start();
		// The id of a queued call: the listener's next id minus one.
		struct seccomp_filter_node *f = (struct seccomp_filter_node *)p.listener->private_data;
		// Ids are handed out in sequence and one call is queued, so its id is the last one given.
		u64 queued = f->notif->next_id - 1;
		// A reply counts only once the notice has been received; the refusal leaves the call
		// queued, and the receive below still gets it.
		EXPECT_EQ(p.send(queued, 0, 0, 0), -EINPROGRESS) << "not received yet";
		u64 id = p.recv();
		EXPECT_EQ(id, queued);
		EXPECT_EQ(p.send(id, 0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE), 0);
		p.finish();
		EXPECT_EQ(p.verdict, 0) << "the call runs as is";
	});
}

TEST_F(seccomp_test, an_added_descriptor_sent_as_the_answer)
{
	run_process("supervisor", [&] {
		notify_pair p;
		p.start();
		u64 id = p.recv();
		auto *a = uptr<struct seccomp_notice_addfd>(1024);
		*a = {id, SECCOMP_ADDFD_FLAG_SEND, (u32)p.fd, 0, 0x4000};
		// The command number carries the record size: 0x18 is the 24-byte record, 0x20 a 32-byte
		// one. Each refused attempt leaves the call pending, so the same id serves until the last
		// request succeeds.
		EXPECT_EQ(p.ioctl(0x80182103, uaddr(1024)), -EINVAL) << "descriptor flags beyond close-on-exec";
		*a = {id, 0, (u32)p.fd, 7, 0};
		EXPECT_EQ(p.ioctl(0x80182103, uaddr(1024)), -EINVAL) << "a number without the set flag";
		*a = {id, SECCOMP_ADDFD_FLAG_SEND, 999, 0, 0};
		EXPECT_EQ(p.ioctl(0x80182103, uaddr(1024)), -EBADF);
		*a = {id, SECCOMP_ADDFD_FLAG_SEND, (u32)p.fd, 0, O_CLOEXEC};
		// Bytes 24 to 31 lie past the known record. They are cleared and then one is set, so byte
		// 30 alone causes the refusal.
		memset(uptr<u8>(1024 + 24), 0, 8);
		*uptr<u8>(1024 + 30) = 1;
		EXPECT_EQ(p.ioctl(0x80202103, uaddr(1024)), -E2BIG) << "a longer record with extra bytes set";
		EXPECT_EQ(p.ioctl(0x20182103, uaddr(1024)), -EINVAL) << "the no-direction bit";
		*uptr<u8>(1024 + 30) = 0;
		// The send flag makes this both the installation and the reply, so no separate send()
		// follows before finish().
		EXPECT_GE(p.ioctl(0x40202103, uaddr(1024)), 0) << "a longer record whose extra bytes are zero";
		p.finish();
		EXPECT_EQ(p.verdict, -1);
		EXPECT_GE(p.r3, 0) << "the call returns the new descriptor";
	});
}

TEST_F(seccomp_test, closing_the_listener_answers_pending_calls)
{
	run_process("supervisor", [&] {
		notify_pair p;
		p.start();
		// The child closed its inherited copy, so the reference from fget and this descriptor are
		// the last two holders.
		fput(p.listener);
		p.listener = nullptr;
		close_fd((unsigned int)p.fd);
		p.fd = -1;
		// The last reference goes as the return to user mode would let it.
		task_work_run_pending();
		// Dropping a file only queues its release; this runs what is queued, so the listener is
		// really closed before the child is checked.
		flush_delayed_fput();
		p.finish();
		EXPECT_EQ(p.verdict, -1);
		// With no listener left to decide, the blocked call fails instead of waiting for ever.
		EXPECT_EQ(p.r3, -ENOSYS);
	});
}

TEST_F(seccomp_test, a_waiting_receiver_wakes_when_the_filter_loses_its_last_user)
{
	run_process("supervisor", [&] {
		// Children are reaped at exit (the boot task ignores SIGCHLD): the
		// chain is let go then.
		struct file *listener = nullptr;
		bool done = false;
		// The filtered process hands its listener over, then waits to be let go.
		struct task_struct *child = spawn_process([&] {
			no_new_privs();
			long fd = attach(SECCOMP_FILTER_FLAG_NEW_LISTENER, ret_only(SECCOMP_RET_ALLOW));
			ASSERT_GE(fd, 0);
			// The reference keeps the listener usable by the supervisor after the child closes its
			// descriptor; it does not count as a user of the filter.
			listener = fget((unsigned int)fd);
			close_fd((unsigned int)fd);
			user_wait(done);
		});
		ktest_yield();
		ASSERT_NE(listener, nullptr);
		// Runs only once the receive below sleeps: the child then exits.
		spawn_process([&] {
			// The receive below sleeps and gives this process its turn. It releases the filtered
			// child, whose exit takes away the filter's last user; the supervisor itself never
			// attached one.
			done = true;
			wake_up_process(child);
		});
		memset(uptr<u8>(512), 0, 80);
		EXPECT_EQ(listener->f_op->unlocked_ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, uaddr(512)), -ENOENT)
			<< "woken by the hang-up, with nothing to receive";
		fput(listener);
		// Lets the remaining processes finish while the locals they refer to still exist.
		ktest_yield();
	});
}
