// fcntl: flag changes and their refusals, O_PATH descriptors, signals and
// hints, owners (groups come back negative without failing), SIGIO with
// its band and code rules, and the fasync lists.
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/fcntl.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/syscalls.h>
#include <zelvo/pid.h>
#include <arch/ptrace.h>
#include <limits.h>
#include "support/kfiles.h"
#include "support/ksigio.h"
#include "support/kcred.h"

namespace {

// Drives the fcntl entry points on test files and checks return values together with the struct
// file fields behind them. Cases that need only a descriptor go through the fixture's wrapper,
// while those that need a process identity run inside as_user_process and hand do_fcntl a file
// that fget pinned beforehand. Arguments passed by address are staged with put_user_bytes and read
// back with get_user_bytes. The owner and signal set by one command stay in f->f_owner and steer
// later send_sigio and kill_fasync calls, so the order of steps within a case matters.
struct fcntl_test : files_test {
	// This hides the base class's static function of the same name, and gtest calls just the one
	// it finds here, so the base setup has to be called explicitly.
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		ktest_process_boot();
		fcntl_init();
	}
	long fcntl(int fd, unsigned int cmd, unsigned long arg = 0) { return ksys_fcntl(fd, cmd, arg); }
};

TEST_F(fcntl_test, setfl_changes_only_its_bits_and_refuses_what_the_file_cannot_do)
{
	int fd = open_fd(make("f"), O_RDWR);
	struct file *f = fget(fd);
	ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK | O_APPEND | O_TRUNC | O_CREAT | O_RDONLY), 0);
	EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND | O_TRUNC | O_CREAT | O_ACCMODE),
		  O_NONBLOCK | O_APPEND | O_RDWR)
		<< "O_TRUNC, O_CREAT and the access mode are not changed";
	EXPECT_TRUE(f->f_iocb_flags & IOCB_APPEND) << "the I/O flags follow";

	EXPECT_EQ(fcntl(fd, F_SETFL, O_DIRECT), -EINVAL) << "no direct I/O here";
	// O_APPEND is on from the first F_SETFL, so setting the inode attribute by hand now makes
	// dropping it the forbidden change; passing O_APPEND again asks for no change to it and
	// succeeds.
	f->f_inode->i_attr_flags |= IFL_APPEND;
	EXPECT_EQ(fcntl(fd, F_SETFL, 0), -EPERM) << "O_APPEND stays on an append-only file";
	EXPECT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
	f->f_inode->i_attr_flags &= ~IFL_APPEND;
	EXPECT_EQ(fcntl(fd, F_SETFL, 0), 0);
	EXPECT_FALSE(f->f_iocb_flags & IOCB_APPEND);

	// FASYNC goes through the table's method.
	EXPECT_EQ(fcntl(fd, F_SETFL, FASYNC), 0);
	EXPECT_EQ(memfile.fasync, 1);
	EXPECT_EQ(memfile.fasync_fd, fd);
	EXPECT_EQ(memfile.fasync_on, 1);
	fput(f);
}

TEST_F(fcntl_test, descriptor_flags_signals_hints_and_unknown_commands)
{
	int fd = open_fd(make("f"), O_RDWR);
	EXPECT_EQ(fcntl(fd, F_GETFD), 0);
	// The value 3 carries one bit besides FD_CLOEXEC; the extra bit is dropped without an error,
	// so the read gives 1.
	EXPECT_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC | 2), 0);
	EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	int dup = (int)fcntl(fd, F_DUPFD_CLOEXEC, 10);
	EXPECT_GE(dup, 10);
	EXPECT_EQ(fcntl(dup, F_GETFD), FD_CLOEXEC);

	// 64 is the highest signal number accepted here. The refused 65 must leave the stored 64
	// untouched, which the second F_GETSIG shows.
	EXPECT_EQ(fcntl(fd, F_SETSIG, 64), 0);
	EXPECT_EQ(fcntl(fd, F_GETSIG), 64);
	EXPECT_EQ(fcntl(fd, F_SETSIG, 65), -EINVAL);
	EXPECT_EQ(fcntl(fd, F_GETSIG), 64);

	u64 hint = 6;
	put_user_bytes(0, std::string((const char *)&hint, 8));
	EXPECT_EQ(fcntl(fd, F_SET_RW_HINT, (unsigned long)user()), -EINVAL);
	hint = RWH_WRITE_LIFE_EXTREME;
	put_user_bytes(0, std::string((const char *)&hint, 8));
	EXPECT_EQ(fcntl(fd, F_SET_RW_HINT, (unsigned long)user()), 0);
	// The target is filled with 0xff first, so the comparison proves that F_GET_RW_HINT wrote all
	// eight bytes and not just the low ones.
	put_user_bytes(8, std::string(8, '\xff'));
	EXPECT_EQ(fcntl(fd, F_GET_RW_HINT, (unsigned long)user(8)), 0);
	EXPECT_EQ(get_user_bytes(8, 8), std::string((const char *)&hint, 8));
	EXPECT_EQ(fcntl(fd, F_GET_RW_HINT, 0xbffffffcUL), -EFAULT);

	// Locks: the caller's own lock never conflicts with itself; the
	// 64-bit commands only through fcntl64.
	struct flock fl = {F_WRLCK, 0, 0, 10, 0};
	put_user_bytes(0, std::string((const char *)&fl, sizeof(fl)));
	EXPECT_EQ(fcntl(fd, F_SETLK, (unsigned long)user()), 0);
	EXPECT_EQ(fcntl(fd, F_GETLK, (unsigned long)user()), 0);
	EXPECT_EQ((s16)get_user_bytes(0, 2)[0], F_UNLCK);
	EXPECT_EQ(fcntl(fd, F_GETLK64, (unsigned long)user()), -EINVAL);
	struct flock64 fl64 = {F_RDLCK, 0, 0, 0, 10, 0, 0};
	put_user_bytes(0, std::string((const char *)&fl64, sizeof(fl64)));
	// The same command number that ksys_fcntl refused with -EINVAL is accepted through this entry
	// point.
	EXPECT_EQ(ksys_fcntl64(fd, F_GETLK64, (unsigned long)user()), 0);
	EXPECT_EQ(fcntl(fd, F_GETLEASE), F_UNLCK);
	EXPECT_EQ(fcntl(fd, F_GETPIPE_SZ), -EBADF) << "not a pipe";
	EXPECT_EQ(fcntl(fd, 0x7777), -EINVAL);
	EXPECT_EQ(fcntl(999, F_GETFD), -EBADF);
}

TEST_F(fcntl_test, an_o_path_descriptor_allows_only_descriptor_commands)
{
	int fd = open_fd(make("p"), O_PATH);
	EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
	EXPECT_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
	EXPECT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), -EBADF);
	EXPECT_EQ(fcntl(fd, F_SETOWN, 0), -EBADF);
	// The null pointer is never reached: the descriptor is refused first, so the answer is -EBADF
	// and not -EFAULT.
	EXPECT_EQ(ksys_fcntl64(fd, F_GETLK64, 0), -EBADF);
	EXPECT_GE(fcntl(fd, F_DUPFD, 0), 0);
}

TEST_F(fcntl_test, owners_by_process_and_group_and_their_errors)
{
	int fd = open_fd(make("o"), O_RDWR);
	struct file *f = fget(fd);
	EXPECT_TRUE(as_user_process([&] {
		pid_t me = task_tgid_vnr(current);
		struct pt_regs own_group = {}; // setpgid(0, 0)
		// Zeroed registers pass 0 for both arguments, which makes the process leader of a group
		// numbered like itself. Without this step -me might name no group and the F_SETOWN below
		// could fail.
		ASSERT_EQ(sys_setpgid(&own_group), 0);

		// INT_MIN has no positive counterpart in an int, so it cannot be negated into a group
		// number and is refused before the lookup that gives -ESRCH.
		EXPECT_EQ(do_fcntl(fd, F_SETOWN, (unsigned long)INT_MIN, f), -EINVAL);
		EXPECT_EQ(do_fcntl(fd, F_SETOWN, 99999, f), -ESRCH);
		EXPECT_EQ(do_fcntl(fd, F_GETOWN, 0, f), 0) << "no owner yet";

		ASSERT_EQ(do_fcntl(fd, F_SETOWN, (unsigned long)-me, f), 0);
		EXPECT_EQ(f->f_owner.pid_type, PIDTYPE_PGID);
		// Cleared beforehand so that the check below proves F_GETOWN itself sets the flag. A
		// result such as -5 for group 5 would otherwise look like an errno to the caller.
		clear_tsk_thread_flag(current, _TIF_NOERROR);
		EXPECT_EQ(do_fcntl(fd, F_GETOWN, 0, f), -me);
		EXPECT_TRUE(test_tsk_thread_flag(current, _TIF_NOERROR)) << "a negative owner is no error";
		clear_tsk_thread_flag(current, _TIF_NOERROR);

		struct f_owner_ex ex = {F_OWNER_TID, me};
		put_user_bytes(0, std::string((const char *)&ex, sizeof(ex)));
		ASSERT_EQ(do_fcntl(fd, F_SETOWN_EX, (unsigned long)user(), f), 0);
		EXPECT_EQ(f->f_owner.pid_type, PIDTYPE_PID);
		ASSERT_EQ(do_fcntl(fd, F_GETOWN_EX, (unsigned long)user(8), f), 0);
		EXPECT_EQ(get_user_bytes(8, 8), std::string((const char *)&ex, sizeof(ex)));
		ex = {3, me};
		put_user_bytes(0, std::string((const char *)&ex, sizeof(ex)));
		EXPECT_EQ(do_fcntl(fd, F_SETOWN_EX, (unsigned long)user(), f), -EINVAL);
		ex = {F_OWNER_PID, 99999};
		put_user_bytes(0, std::string((const char *)&ex, sizeof(ex)));
		EXPECT_EQ(do_fcntl(fd, F_SETOWN_EX, (unsigned long)user(), f), -ESRCH);

		// A driver's owner that is already set stays unless forced.
		__f_setown(f, nullptr, PIDTYPE_TGID, 0);
		// The failed F_SETOWN_EX calls left the earlier owner in place, and the unforced
		// __f_setown with a null pid does not replace it; F_SETOWN with 0 does clear it.
		EXPECT_NE(f->f_owner.pid, nullptr);
		EXPECT_EQ(do_fcntl(fd, F_SETOWN, 0, f), 0);
		EXPECT_EQ(f->f_owner.pid, nullptr);
	}));
	fput(f);
}

TEST_F(fcntl_test, sigio_carries_band_and_descriptor_or_the_sigio_code)
{
	int fd = open_fd(make("s"), O_RDWR);
	struct file *f = fget(fd);
	EXPECT_TRUE(as_user_process([&] {
		ASSERT_EQ(do_fcntl(fd, F_SETOWN, (unsigned long)task_tgid_vnr(current), f), 0);

		// Plain SIGIO without a signal of the owner's choice.
		send_sigio(&f->f_owner, fd, POLL_IN);
		EXPECT_TRUE(pending(SIGIO));
		flush_signals_here();

		// A real-time signal queues each instance, so the six sends below leave six entries in
		// order; an ordinary signal would collapse into one.
		ASSERT_EQ(do_fcntl(fd, F_SETSIG, SIGRTMIN_KERNEL + 2, f), 0);
		// Each reason code is paired with the poll mask expected in the band field. A mask can
		// join several bits: POLL_HUP gives 0x18, that is 0x10 | 0x8, which includes the 0x8 of
		// POLL_ERR.
		const struct {
			int band;
			s32 mask;
		} bands[] = {{POLL_IN, 0x41}, {POLL_OUT, 0x304}, {POLL_MSG, 0x441},
			     {POLL_ERR, 0x8}, {POLL_PRI, 0x82},	 {POLL_HUP, 0x18}};
		for (auto &b : bands)
			send_sigio(&f->f_owner, fd, b.band);
		auto q = queued(SIGRTMIN_KERNEL + 2);
		ASSERT_EQ(q.size(), 6u);
		for (size_t i = 0; i < 6; i++) {
			EXPECT_EQ(q[i].si_code, bands[i].band);
			EXPECT_EQ(q[i].poll.band, bands[i].mask);
			EXPECT_EQ(q[i].poll.fd, fd);
		}
		EXPECT_FALSE(pending(SIGIO));
		flush_signals_here();

		// A signal with codes of its own gets the SIGIO code instead.
		ASSERT_EQ(do_fcntl(fd, F_SETSIG, SIGSEGV, f), 0);
		send_sigio(&f->f_owner, fd, POLL_HUP);
		q = queued(SIGSEGV);
		ASSERT_EQ(q.size(), 1u);
		// SIGSEGV gives small positive si_code values meanings of its own, so POLL_HUP there would
		// be misread. The band still tells the reason.
		EXPECT_EQ(q[0].si_code, SI_SIGIO);
		EXPECT_EQ(q[0].poll.band, 0x18);
		flush_signals_here();

		// An owner with other ids reaches nobody.
		{
			struct cred *c = prepare_creds();
			c->uid = c->euid = 4242;
			const struct cred *old = override_creds(c);
			// F_SETOWN records the ids in force at this moment, so the override needs to cover
			// just this call. The send below runs under the old credentials and still uses 4242.
			ASSERT_EQ(do_fcntl(fd, F_SETOWN, (unsigned long)task_tgid_vnr(current), f), 0);
			revert_creds(old);
			put_cred(c);
		}
		send_sigio(&f->f_owner, fd, POLL_IN);
		EXPECT_TRUE(queued(SIGSEGV).empty());
		EXPECT_FALSE(pending(SIGIO));
	}));
	fput(f);
}

TEST_F(fcntl_test, fasync_lists_keep_one_entry_per_file_and_walk_with_care)
{
	int fd = open_fd(make("a"), O_RDWR);
	struct file *f = fget(fd);
	struct fasync_struct *list = nullptr;
	EXPECT_EQ(fasync_helper(fd, f, 1, &list), 1);
	EXPECT_TRUE(f->f_flags & FASYNC);
	// A return of 1 means the list changed, 0 that an existing entry was updated. The number fd +
	// 5 is merely stored, so it need not be open.
	EXPECT_EQ(fasync_helper(fd + 5, f, 1, &list), 0) << "the same file only gets the new descriptor";
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->fa_next, nullptr);
	EXPECT_EQ(list->fa_fd, fd + 5);
	EXPECT_EQ(list->magic, FASYNC_MAGIC);

	EXPECT_TRUE(as_user_process([&] {
		ASSERT_EQ(do_fcntl(fd, F_SETOWN, (unsigned long)task_tgid_vnr(current), f), 0);
		// SIGURG reaches only owners that chose a signal.
		kill_fasync(&list, SIGURG, POLL_PRI);
		// No signal has been chosen yet, so a wrongly sent notification would arrive as the
		// default SIGIO, which is why that one is checked.
		EXPECT_FALSE(pending(SIGIO));
		ASSERT_EQ(do_fcntl(fd, F_SETSIG, SIGURG, f), 0);
		kill_fasync(&list, SIGURG, POLL_PRI);
		auto q = queued(SIGURG);
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(q[0].poll.fd, fd + 5);
		EXPECT_EQ(send_sigurg(&f->f_owner), 1);
		do_fcntl(fd, F_SETOWN, 0, f);
		EXPECT_EQ(send_sigurg(&f->f_owner), 0);
	}));

	KlogCapture log;
	list->magic = 0x1234;
	kill_fasync(&list, SIGIO, POLL_IN);
	EXPECT_TRUE(log.contains("kill_fasync: bad magic number in fasync_struct!")) << log.joined();
	list->magic = FASYNC_MAGIC;

	// The entry holds fd + 5 but is removed with fd: it is matched by file, not by descriptor. A
	// second removal finds nothing and gives 0.
	EXPECT_EQ(fasync_helper(fd, f, 0, &list), 1);
	EXPECT_EQ(list, nullptr);
	EXPECT_FALSE(f->f_flags & FASYNC);
	EXPECT_EQ(fasync_helper(fd, f, 0, &list), 0);
	// The list head is null by now; the step passes by returning.
	kill_fasync(&list, SIGIO, POLL_IN);
	fput(f);
}

} // namespace
