// signalfd on the boot task acting as a user process: the checks of
// creation, what the mask lets through, record layouts byte by byte,
// reads that stop short, a reader that sleeps for its own signal, and
// pollers let go when the signal-handler record goes away.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/signalfd.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/eventpoll.h>
#include <zelvo/poll.h>
#include <zelvo/seq_file.h>
#include <zelvo/dcache.h>
#include <zelvo/syscalls.h>
#include <zelvo/byteorder.h>
#include <zelvo/bitops.h>
#include "support/kfiles.h"
#include "support/ksyscall.h"
#include "support/ksignal.h"

namespace {

// Both are offsets from HOST_USER_START. The eight-byte mask at 0x100 lies well below the record
// buffer at 0x1000, so a read cannot overwrite the set that a later plain signalfd call picks up
// again.
constexpr unsigned long MASK = 0x100, BUF = 0x1000;
constexpr int SIGRT2 = SIGRTMIN_KERNEL + 2;

struct signalfd_test : files_test {
	void SetUp() override
	{
		files_test::SetUp();
		ktest_user_faults_begin();
		flush_signals(current);
		// The four signals are blocked before a test queues any of them, so what is sent to the
		// boot task stays pending for the descriptor to read. The saved mask lets TearDown put the
		// task back as it was.
		saved_blocked = current->blocked;
		for (int sig : {SIGUSR1, SIGUSR2, SIGWINCH, SIGRT2})
			sigset_add(&current->blocked, sig);
	}
	void TearDown() override
	{
		// Pending signals go first, while they are still blocked. Restoring the mask before the
		// flush could make a leftover signal deliverable to the boot task. The mask is assigned
		// directly, so the pending state has to be recalculated afterwards.
		flush_signals(current);
		current->blocked = saved_blocked;
		recalc_sigpending();
		ktest_user_faults_end();
		files_test::TearDown();
	}
	kernel_sigset_t saved_blocked;

	// signalfd4 with the set as the user writes it (two big-endian words).
	static long sfd4(int fd, u64 set, int flags, size_t size = 8)
	{
		// The low word comes first. For SIGUSR1 the set is 1 << 9 = 0x200, which gives the bytes
		// 00 00 02 00 00 00 00 00. Eight bytes are stored whatever size is passed, so a wrong size
		// tests the size check and nothing else.
		__be32 w[2] = {cpu_to_be32((u32)set), cpu_to_be32((u32)(set >> 32))};
		put_user_bytes(MASK, std::string((const char *)w, 8));
		return ksyscall(sys_signalfd4, (unsigned long)fd, HOST_USER_START + MASK, size, (unsigned long)flags);
	}
	// Signal n is bit n - 1, since there is no signal 0.
	static u64 bit(int sig) { return 1ULL << (sig - 1); }
	// PIDTYPE_PID puts the signal in the task's own pending set, not the group's. A failed
	// assertion here returns from this helper only; the calling test runs on.
	static void queue(struct task_struct *t, int sig, int code = SI_USER, s32 value = 0)
	{
		struct siginfo_core info = {};
		info.si_signo = sig;
		info.si_code = code;
		info.kill.pid = 4321;
		info.kill.uid = 1000;
		info.kill.value = value;
		ASSERT_EQ(task_send_signal(sig, &info, t, PIDTYPE_PID), 0);
	}
	static long rd(int fd, size_t len)
	{
		// The buffer is painted with 0x5a before the call, so bytes the read left alone can be
		// told from zeros it wrote. An untouched word reads back as 0x5a5a5a5a.
		put_user_bytes(BUF, std::string(len, '\x5a'));
		return ksyscall(sys_read, (unsigned long)fd, HOST_USER_START + BUF, len);
	}
	// Offsets count from the start of the buffer, so the second record of a read begins at 128.
	// Record fields are big-endian and are turned to host order here.
	static u32 be32_at(unsigned long off)
	{
		std::string s = get_user_bytes(BUF + off, 4);
		return be32_to_cpu(*(const __be32 *)s.data());
	}
	static u64 be64_at(unsigned long off)
	{
		std::string s = get_user_bytes(BUF + off, 8);
		return be64_to_cpu(*(const __be64 *)s.data());
	}
};

} // namespace

TEST_F(signalfd_test, creation_checks_size_flags_and_descriptor)
{
	// Half and double the real set size are both refused: the size must be exactly 8.
	EXPECT_EQ(sfd4(-1, bit(SIGUSR1), 0, 4), -EINVAL);
	EXPECT_EQ(sfd4(-1, bit(SIGUSR1), 0, 16), -EINVAL);
	EXPECT_EQ(sfd4(-1, bit(SIGUSR1), 0x1), -EINVAL);
	EXPECT_EQ(sfd4(-1, bit(SIGUSR1), SFD_CLOEXEC | 0x4000), -EINVAL);
	// The address lies outside the user range, so copying the mask in fails and no descriptor is
	// made.
	EXPECT_EQ(ksyscall(sys_signalfd4, (unsigned long)-1, 0xc0000000UL, 8, 0), -EFAULT);
	// Descriptor 40 is not open, hence -EBADF. The regular file below is open but is no signalfd,
	// and that gives -EINVAL instead.
	EXPECT_EQ(sfd4(40, bit(SIGUSR1), 0), -EBADF);
	int plain = open_fd(make("f"), O_RDWR);
	EXPECT_EQ(sfd4(plain, bit(SIGUSR1), 0), -EINVAL);

	int fd = (int)sfd4(-1, bit(SIGUSR1), SFD_NONBLOCK | SFD_CLOEXEC);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	// SFD_NONBLOCK shows up as O_NONBLOCK on the open file, while close-on-exec belongs to the
	// descriptor and is looked up in the descriptor table.
	EXPECT_EQ(f->f_flags & (O_ACCMODE | O_NONBLOCK), (unsigned int)(O_RDWR | O_NONBLOCK));
	EXPECT_TRUE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));
	char buf[64];
	EXPECT_STREQ(f->f_path.dentry->d_op->d_dname(f->f_path.dentry, buf, sizeof(buf)), "anon_inode:[signalfd]");
	fput(f);
	// The plain call is the same with no flags.
	int plainfd = (int)ksyscall(sys_signalfd, (unsigned long)-1, HOST_USER_START + MASK, 8);
	ASSERT_GE(plainfd, 0);
	// The set is the one the last sfd4 call left at MASK: SIGUSR1 is signal 10, bit 9, 0x200.
	EXPECT_EQ(fdinfo_text(plainfd), "sigmask:\t0000000000000200\n");
}

TEST_F(signalfd_test, kill_and_stop_are_never_in_the_set)
{
	int fd = (int)sfd4(-1, ~0ULL, SFD_NONBLOCK);
	ASSERT_GE(fd, 0);
	// All ones less bit 8 for SIGKILL (0x100) and bit 18 for SIGSTOP (0x40000) leaves
	// fffffffffffbfeff.
	EXPECT_EQ(fdinfo_text(fd), "sigmask:\tfffffffffffbfeff\n");
	// Both pending: neither is readable nor makes the file readable.
	spin_lock_irq(&current->sighand->siglock);
	// The bits are set by hand under siglock because sending these signals would act on the boot
	// task. One goes in the task's own set and one in the group's, so both places are covered.
	sigset_add(&current->pending.signal, SIGKILL);
	sigset_add(&current->signal->shared_pending.signal, SIGSTOP);
	spin_unlock_irq(&current->sighand->siglock);
	EXPECT_EQ(poll_now(fd), 0U);
	EXPECT_EQ(rd(fd, 128), -EAGAIN);
	// Still pending after the read: it passed over them and did not dequeue and drop them.
	EXPECT_TRUE(sigset_has(&current->pending.signal, SIGKILL));
	EXPECT_TRUE(sigset_has(&current->signal->shared_pending.signal, SIGSTOP));
}

TEST_F(signalfd_test, a_read_takes_whole_records_and_leaves_the_rest_pending)
{
	int fd = (int)sfd4(-1, bit(SIGUSR1) | bit(SIGUSR2) | bit(SIGRT2), SFD_NONBLOCK);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(rd(fd, 128), -EAGAIN);
	EXPECT_EQ(poll_now(fd), 0U);
	queue(current, SIGWINCH);  // blocked but not asked for
	EXPECT_EQ(poll_now(fd), 0U);
	// The real-time signal is queued first but comes out second below, because the lower signal
	// number is taken first.
	queue(current, SIGRT2, SI_QUEUE, 7);
	queue(current, SIGUSR2);
	// Shared with the group: read after the task's own.
	struct siginfo_core info = {};
	info.si_signo = SIGUSR1;
	info.si_code = SI_USER;
	ASSERT_EQ(task_send_signal(SIGUSR1, &info, current, PIDTYPE_TGID), 0);
	EXPECT_EQ(poll_now(fd), (__poll_t)EPOLLIN);

	// One byte short of a 128-byte record is an error even with signals waiting, and it consumes
	// none of them.
	EXPECT_EQ(rd(fd, 127), -EINVAL);
	// 300 / 128 leaves room for two whole records, so 256 bytes come back and the last 44 keep
	// their paint. The third signal, the group's SIGUSR1, stays pending.
	EXPECT_EQ(rd(fd, 300), 256);
	EXPECT_EQ(be32_at(0), (u32)SIGUSR2);
	EXPECT_EQ(be32_at(128), (u32)SIGRT2);
	EXPECT_EQ(get_user_bytes(BUF + 256, 44), std::string(44, '\x5a')) << "nothing past the records";
	EXPECT_TRUE(sigset_has(&current->signal->shared_pending.signal, SIGUSR1));
	// There is room for two records and one signal is left. The read returns the 128 bytes it has;
	// -EAGAIN is kept for when there was nothing at all.
	EXPECT_EQ(rd(fd, 256), 128);
	EXPECT_EQ(be32_at(0), (u32)SIGUSR1);
	EXPECT_EQ(rd(fd, 128), -EAGAIN);
	EXPECT_TRUE(sigset_has(&current->pending.signal, SIGWINCH)) << "outside the set, left alone";
	// An unwritable buffer loses the signal taken for it and says so.
	queue(current, SIGUSR1);
	EXPECT_EQ(ksyscall(sys_read, (unsigned long)fd, 0xc0000000UL, 128), -EFAULT);
}

TEST_F(signalfd_test, records_carry_the_fields_of_each_kind)
{
	struct siginfo_core rt = {};
	rt.si_signo = SIGRT2;
	rt.si_code = SI_QUEUE;
	rt.kill.pid = 77;
	rt.kill.uid = 5;
	// The value has its top bit set to show both forms it is reported in: 0x80000000 in the 32-bit
	// field at 44, and sign-extended to 0xffffffff80000000 in the 64-bit one at 48.
	rt.kill.value = (s32)0x80000000;
	struct siginfo_core timer = {};
	timer.si_signo = SIGALRM;
	timer.si_code = SI_TIMER;
	timer.timer.tid = 3;
	timer.timer.overrun = 9;
	timer.timer.value = -2;
	struct siginfo_core child = {};
	child.si_signo = SIGCHLD;
	child.si_code = CLD_EXITED;
	child.child.pid = 88;
	child.child.uid = 6;
	child.child.status = 4;
	// A negative time widens to all ones in the 64-bit field at 56.
	child.child.utime = -1;
	child.child.stime = 12;
	struct siginfo_core fault = {};
	fault.si_signo = SIGSEGV;
	fault.si_code = 1;
	// The error number is not in this case's field list: the loop expects it at offset 4 for all
	// kinds, and here it is the one that is not 0.
	fault.si_errno = 14;
	// Addresses are sign-extended as well: 0xc0001000 becomes 0xffffffffc0001000, while 0x1000 in
	// the memory error case stays as it is.
	fault.fault.addr = 0xc0001000;
	struct siginfo_core mce = {};
	mce.si_signo = SIGBUS;
	mce.si_code = 4;
	mce.fault.addr = 0x1000;
	// The 16-bit value sits in the upper half of the word, so 12 << 16 must come out as 12 in the
	// two-byte field at 80.
	mce.fault.lsb_word = 12U << 16;
	struct siginfo_core pollsig = {};
	pollsig.si_signo = SIGPOLL;
	pollsig.si_code = 1;
	pollsig.poll.band = 0x41;
	pollsig.poll.fd = 5;
	struct siginfo_core sys = {};
	sys.si_signo = SIGSYS;
	sys.si_code = 1;
	sys.sys.call_addr = 0x10000400;
	sys.sys.syscall = 305;
	sys.sys.arch = 0x14;

	struct {
		const char *name;
		const struct siginfo_core *info;
		std::vector<std::pair<unsigned int, u64>> fields;  // offset (wide ones at 48..95 but 80, 84) and value
	} cases[] = {
		{"real-time", &rt, {{12, 77}, {16, 5}, {44, 0x80000000}, {48, 0xffffffff80000000ULL}}},
		{"timer", &timer, {{24, 3}, {32, 9}, {44, 0xfffffffe}, {48, ~1ULL}}},
		{"child", &child, {{12, 88}, {16, 6}, {40, 4}, {56, ~0ULL}, {64, 12}}},
		{"fault", &fault, {{72, 0xffffffffc0001000ULL}}},
		{"memory error", &mce, {{72, 0x1000}, {80, 12}}},
		{"poll", &pollsig, {{20, 5}, {28, 0x41}}},
		{"system call", &sys, {{84, 305}, {88, 0x10000400}, {96, 0x14}}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The expected record starts as zeros over a buffer painted 0x5a, so the comparison also
		// proves that fields which do not belong to the kind are cleared.
		put_user_bytes(BUF, std::string(128, '\x5a'));
		ASSERT_EQ(signalfd_build_record((struct signalfd_siginfo __user *)(HOST_USER_START + BUF), c.info), 128);
		std::string want(128, '\0');
		// Stores v big-endian, highest byte first: 77 with width 4 becomes 00 00 00 4d.
		auto put = [&](unsigned int off, u64 v, unsigned int width) {
			for (unsigned int i = 0; i < width; i++)
				want[off + i] = (char)(v >> (8 * (width - 1 - i)));
		};
		put(0, (u32)c.info->si_signo, 4);
		put(4, (u32)c.info->si_errno, 4);
		put(8, (u32)c.info->si_code, 4);
		// The width follows from the offset: 80 takes two bytes, 48 to 95 take eight except 84,
		// and the rest take four. So 72 and 88 are wide, 84 and 96 are not.
		for (auto &[off, v] : c.fields)
			put(off, v, off == 80 ? 2 : (off >= 48 && off < 96 && off != 84) ? 8 : 4);
		EXPECT_EQ(get_user_bytes(BUF, 128), want);
	}
	EXPECT_EQ(signalfd_build_record((struct signalfd_siginfo __user *)0xc0000000UL, &rt), -EFAULT);
}

TEST_F(signalfd_test, signalfd4_on_its_own_descriptor_changes_only_the_mask)
{
	int fd = (int)sfd4(-1, bit(SIGUSR1), 0);
	ASSERT_GE(fd, 0);
	// Passing an existing signalfd returns the same number. SIGKILL is dropped from the new set
	// just as at creation, which leaves 0x800 for SIGUSR2. The flags are accepted but have no
	// effect, as the next checks show.
	EXPECT_EQ(sfd4(fd, bit(SIGUSR2) | bit(SIGKILL), SFD_NONBLOCK | SFD_CLOEXEC), fd);
	EXPECT_EQ(fdinfo_text(fd), "sigmask:\t0000000000000800\n");
	struct file *f = fget((unsigned int)fd);
	EXPECT_FALSE(f->f_flags & O_NONBLOCK);
	fput(f);
	EXPECT_FALSE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));
	queue(current, SIGUSR1);
	queue(current, SIGUSR2);
	// The descriptor is blocking and there is room for two records. Only the first record is worth
	// sleeping for, so the read ends once nothing more is pending.
	EXPECT_EQ(rd(fd, 256), 128) << "the new set only, and no wait for a second";
	EXPECT_EQ(be32_at(0), (u32)SIGUSR2);
	EXPECT_EQ(be32_at(16), 1000U);
}

TEST_F(signalfd_test, a_blocking_read_sleeps_for_the_readers_own_signal)
{
	int fd = (int)sfd4(-1, bit(SIGUSR1), 0);
	ASSERT_GE(fd, 0);
	// The boot task's own signal is not the reader's.
	queue(current, SIGUSR1);
	// The reader borrows the boot task's descriptor table, because the signalfd was opened there.
	struct files_struct *files = current->files;
	struct {
		int sent;
		long result;
		u32 signo;
	} cases[] = {
		{SIGUSR1, 128, SIGUSR1},
		// Caught and not in the set: the read ends for the handler to run.
		{SIGUSR2, -ERESTARTSYS, 0x5a5a5a5a},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.sent);
		long res = 0;
		u32 signo = 0;
		struct task_struct *t = ktest_task_create("reader", [&] {
			// From here current is the new task, not the boot task. It gives up its kernel-thread
			// mark, blocks the signal it reads, and leaves SIGUSR2 open with a handler address so
			// that it interrupts the sleep.
			current->flags &= ~TASKF_KTHREAD;
			sigset_add(&current->blocked, SIGUSR1);
			sigset_del(&current->blocked, SIGUSR2);
			current->sighand->actions[SIGUSR2 - 1].handler = 0x10000000;
			struct files_struct *own = current->files;
			current->files = files;
			// There is room for three records, yet one signal is enough to end the wait with 128.
			// In the interrupted case nothing is stored, so the word read next is still the paint.
			res = rd(fd, 384);
			signo = be32_at(0);
			// The task's own table is put back before it ends, so that its exit does not release
			// the table the boot task is using.
			current->files = own;
			flush_signals(current);
		});
		ktest_run_tasks();
		ASSERT_FALSE(ktest_task_done(t)) << "nothing of its own pending: it sleeps";
		// The sleeper waits on the queue in its own sighand, which is where a signal sent to it
		// causes the wake-up.
		EXPECT_TRUE(waitqueue_active(&t->sighand->signalfd_wqh));
		queue(t, c.sent);
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
		EXPECT_EQ(res, c.result);
		EXPECT_EQ(signo, c.signo);
	}
	// Two readers have come and gone and the boot task's signal is still pending: a read takes
	// from the task that calls it, not from the one that created the descriptor.
	EXPECT_TRUE(sigset_has(&current->pending.signal, SIGUSR1));
}

TEST_F(signalfd_test, pollers_let_go_when_the_handler_record_is_freed)
{
	static bool epoll_ready;
	// Epoll is set up once per process, even if the test is repeated.
	if (!epoll_ready) {
		epoll_ready = true;
		ASSERT_EQ(eventpoll_setup(), 0);
	}
	struct files_struct *files = current->files;
	struct sighand_struct *sh = nullptr;
	int ep = -1;
	struct task_struct *t = ktest_task_create("poller", [&] {
		current->flags &= ~TASKF_KTHREAD;
		struct files_struct *own = current->files;
		current->files = files;
		int fd = (int)sfd4(-1, bit(SIGUSR1), SFD_NONBLOCK);
		ep = eventpoll_create(0);
		// Adding the descriptor polls it in the context of this task, which hooks epoll onto this
		// task's sighand queue. That hook outlives the task unless it is removed along with the
		// record.
		struct epoll_event ev = {EPOLLIN, 0, 1};
		EXPECT_EQ(eventpoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
		sh = current->sighand;
		EXPECT_TRUE(waitqueue_active(&sh->signalfd_wqh));
		current->files = own;
	});
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	ktest_run_tasks();
	// The record's cache keeps freed objects of its type for readers under RCU.
	rcu_read_lock();
	EXPECT_FALSE(waitqueue_active(&sh->signalfd_wqh)) << "the epoll hook left with the record";
	rcu_read_unlock();
	// The epoll descriptor was opened in the borrowed table, so it is still open here although the
	// task that made it is gone.
	EXPECT_EQ(ksys_close((unsigned int)ep), 0);
}
