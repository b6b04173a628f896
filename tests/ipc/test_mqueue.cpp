// POSIX message queues on the "mqueue" file system (names as the calls
// get them, without the C library's leading slash): priorities, default
// and bounded attributes, the memory charge, sizes, deadlines, the waiter
// order, names, per-descriptor flags, the status line and signal
// notification.
#include "ipc_env.h"
#include "support/knetlink.h"
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>
#include <uapi/mqueue.h>
#include <zelvo/posix-timers.h>
#include <uapi/fcntl.h>
#include <zelvo/fault_inject.h>
#include <zelvo/signal.h>

namespace {

// The fixture gives each test a private descriptor table and wraps the kernel-side calls,
// returning their raw results (negative errno on failure). Arguments pass through fixed offsets of
// simulated user memory: names at 0xe0000, sent text at 0x10000, received text at 0x20000, the
// status line at 0x70000. A call that may sleep beside another needs an offset of its own, or the
// two share a buffer. send() and recv() here hide the System V helpers of the base class.
class mq : public IpcTest {
protected:
	static void SetUpTestSuite()
	{
		IpcTest::SetUpTestSuite();
		knetlink_boot();
		// What the family's start-up frees later is freed before any test counts objects.
		cred_test_drain();
		// Releasing files can leave further objects to free, so the drain is repeated after it.
		flush_delayed_fput();
		cred_test_drain();
	}
	void SetUp() override
	{
		IpcTest::SetUp();
		saved_files = current->files;
		// Descriptors opened by a test land in this copy and go away with it, even when an
		// assertion ends the test early.
		current->files = dup_fd(&init_files, nullptr);
		ASSERT_FALSE(IS_ERR(current->files));
	}
	void TearDown() override
	{
		// Dropping the copy closes what the test left open. It has to happen while current->files
		// still points at the copy.
		put_files_struct(current->files);
		current->files = saved_files;
		flush_delayed_fput();
		// Names a test never created just fail to unlink, and the result is ignored. A new test
		// must use q, r, s or n0 to n299, or its queue outlives it.
		for (const char *n : {"q", "r", "s"})
			unlink(n);
		for (int i = 0; i < 300; i++)
			unlink(("n" + std::to_string(i)).c_str());
		// With both the descriptors and the names gone, this runs the releases still pending
		// before the base class resets the namespace's tables and limits.
		flush_delayed_fput();
		ktest_vfs_settle();
		IpcTest::TearDown();
	}
	// Copies the terminator too. The next call with the same offset overwrites the name, so the
	// pointer is good for one call.
	static const char __user *uname(const char *name, unsigned long off = 0xe0000)
	{
		memcpy(uptr<char>(off), name, strlen(name) + 1);
		return uptr<const char>(off);
	}
	static long open(const char *name, int flags, struct mq_attr *attr = nullptr)
	{
		return do_mq_open(uname(name), flags, 0600, attr);
	}
	static long unlink(const char *name) { return do_mq_unlink(uname(name)); }
	// The text goes without a terminator; its length is passed instead. A null ts means no
	// deadline, so on a full blocking queue the caller sleeps.
	static long send(int fd, const std::string &text, unsigned int prio, const struct timespec64 *ts = nullptr,
			 unsigned long off = 0x10000)
	{
		memcpy(uptr<char>(off), text.data(), text.size());
		return do_mq_timedsend(fd, uptr<const char>(off), text.size(), prio, ts);
	}
	// The priority is stored 0x8000 above the text, clear of the default 8192-byte (0x2000)
	// message. On failure *text and *prio keep their old values, which the waiter tests use to
	// tell that a receiver has not been served.
	static long recv(int fd, size_t len, std::string *text = nullptr, unsigned int *prio = nullptr,
			 const struct timespec64 *ts = nullptr, unsigned long off = 0x20000)
	{
		long n = do_mq_timedreceive(fd, uptr<char>(off), len, uptr<unsigned int>(off + 0x8000), ts);
		if (n >= 0) {
			if (text)
				*text = std::string(uptr<char>(off), (size_t)n);
			if (prio)
				*prio = *uptr<unsigned int>(off + 0x8000);
		}
		return n;
	}
	static struct mq_attr attrs(int fd)
	{
		struct mq_attr a = {};
		// A null new record makes this a pure read of the attributes.
		EXPECT_EQ(do_mq_getsetattr(fd, nullptr, &a), 0);
		return a;
	}
	// Reads from position 0 on each call, so a second call sees the current state and not the end
	// of the file. The descriptor must be open.
	static std::string status(int fd)
	{
		struct file *f = fget((unsigned int)fd);
		loff_t pos = 0;
		ssize_t n = f->f_op->read(f, uptr<char>(0x70000), 128, &pos);
		fput(f);
		return n < 0 ? "ERR" : std::string(uptr<char>(0x70000), (size_t)n);
	}
	// Clears the capability in the effective set alone. It stays off until other credentials are
	// committed.
	static void without_resource_override()
	{
		struct cred *c = prepare_creds();
		c->cap_effective &= ~(1ULL << CAP_SYS_RESOURCE);
		become(c);
	}
	struct files_struct *saved_files = nullptr;
};

} // namespace

TEST_F(mq, priorities_oldest_first_within_a_priority)
{
	int fd = (int)open("q", O_CREAT | O_RDWR);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(send(fd, "five-a", 5), 0);
	ASSERT_EQ(send(fd, "one", 1), 0);
	ASSERT_EQ(send(fd, "five-b", 5), 0);
	// Priorities end at 32767. The refused message must not be queued, or it would come out first
	// below.
	EXPECT_EQ(send(fd, "x", 32768), -EINVAL);
	std::vector<std::string> got;
	for (int i = 0; i < 3; i++) {
		std::string text;
		unsigned int prio = 0;
		ASSERT_GE(recv(fd, 8192, &text, &prio), 0);
		got.push_back(std::to_string(prio) + ":" + text);
	}
	EXPECT_EQ(got, (std::vector<std::string>{"5:five-a", "5:five-b", "1:one"}));
	EXPECT_EQ(status(fd), "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n");
	ASSERT_EQ(send(fd, "abc", 2), 0);
	// QSIZE counts bytes of text, not messages: one message "abc" gives 3.
	EXPECT_EQ(status(fd), "QSIZE:3          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n");
	EXPECT_EQ(close_fd((unsigned int)fd), 0);
}

TEST_F(mq, attributes_defaults_bounds_and_charge)
{
	int fd = (int)open("q", O_CREAT | O_RDWR);
	struct mq_attr a = attrs(fd);
	EXPECT_EQ(a.mq_maxmsg, 10);
	EXPECT_EQ(a.mq_msgsize, 8192);
	EXPECT_EQ(a.mq_curmsgs, 0);
	EXPECT_EQ(recv(fd, 8191), -EMSGSIZE) << "shorter than mq_msgsize, whatever is queued";
	EXPECT_EQ(send(fd, std::string(8193, 'x'), 0), -EMSGSIZE);

	struct mq_attr want = {};
	// 11 is one above the namespace's mq_msg_max of 10. This queue "r" stays open to the end of
	// the test and so takes part in the charge computed below.
	want.mq_maxmsg = 11;
	want.mq_msgsize = 100;
	EXPECT_GE(open("r", O_CREAT | O_RDWR, &want), 0) << "with the resource capability";
	without_resource_override();
	EXPECT_EQ(open("s", O_CREAT | O_RDWR, &want), -EINVAL);
	want.mq_maxmsg = 0;
	EXPECT_EQ(open("s", O_CREAT | O_RDWR, &want), -EINVAL);
	// The namespace's maxima themselves are allowed, one more of either is not.
	want.mq_maxmsg = 10;
	want.mq_msgsize = 8193;
	EXPECT_EQ(open("s", O_CREAT | O_RDWR, &want), -EINVAL);
	want.mq_msgsize = 8192;
	int at_max = (int)open("s", O_CREAT | O_RDWR, &want);
	EXPECT_GE(at_max, 0) << "10 messages of 8192 bytes";
	EXPECT_EQ(unlink("s"), 0);
	EXPECT_EQ(close_fd((unsigned int)at_max), 0);
	flush_delayed_fput();
	// The capability is back, so the refusals that follow come from the hard limits and not from
	// the namespace's maxima.
	commit_creds((struct cred *)get_cred(saved_));
	// Each value is within its own hard limit, but 65536 * 65536 is 2^32, one more than 32 bits
	// can hold. The next two cases go one past the limits themselves, 65536 messages and 16777216
	// bytes.
	want.mq_maxmsg = 65536;
	want.mq_msgsize = 65536;
	EXPECT_EQ(open("s", O_CREAT | O_RDWR, &want), -EOVERFLOW);
	want.mq_maxmsg = 65537;
	want.mq_msgsize = 1;
	EXPECT_EQ(open("s", O_CREAT | O_RDWR, &want), -EINVAL);
	want.mq_maxmsg = 1;
	want.mq_msgsize = 16777217;
	EXPECT_EQ(open("s", O_CREAT | O_RDWR, &want), -EINVAL);
	{
		struct rlimit was = current->signal->limits[RLIMIT_MSGQUEUE];
		// A 16 MiB message counts against this limit too; lifting it leaves the size check alone
		// to decide.
		current->signal->limits[RLIMIT_MSGQUEUE] = {RLIM_INFINITY, RLIM_INFINITY};
		want.mq_msgsize = 16777216;
		int big = (int)open("s", O_CREAT | O_RDWR, &want);
		EXPECT_GE(big, 0) << "the hard size limit itself";
		EXPECT_EQ(unlink("s"), 0);
		EXPECT_EQ(close_fd((unsigned int)big), 0);
		flush_delayed_fput();
		current->signal->limits[RLIMIT_MSGQUEUE] = was;
	}

	// The charge against the message-queue limit, returned at unlink and last close.
	struct rlimit saved = current->signal->limits[RLIMIT_MSGQUEUE];
	// A default queue is charged 81920 bytes of text plus 48 for each of its 10 messages, 82400 in
	// all.
	unsigned long one = 10 * 8192 + 10 * 24 + 10 * 24;
	// The limit is 2 * 82400 + 2 * 1628 = 168056. "q" and "r" already hold 82400 + 1628 = 84028,
	// so "s" brings the sum to 166428 and fits; 1628 bytes remain, too few for "n0".
	current->signal->limits[RLIMIT_MSGQUEUE] = {one * 2 + 2 * (11 * 100 + 11 * 48), RLIM_INFINITY};
	EXPECT_GE(open("s", O_CREAT | O_RDWR), 0);
	EXPECT_EQ(open("n0", O_CREAT | O_RDWR), -EMFILE) << "a third charge is over the limit";
	EXPECT_EQ(unlink("s"), 0);
	EXPECT_EQ(open("n0", O_CREAT | O_RDWR), -EMFILE) << "still open";
	// Descriptors are given out lowest first: "q" has fd, "r" fd + 1, and the numbers of the
	// closed queues were free again, so "s" has fd + 2.
	EXPECT_EQ(close_fd((unsigned int)fd + 2), 0);
	// The close only queues the release; the charge comes back when it has run.
	flush_delayed_fput();
	EXPECT_GE(open("n0", O_CREAT | O_RDWR), 0) << "charge returned";
	current->signal->limits[RLIMIT_MSGQUEUE] = saved;
}

TEST_F(mq, names_flags_and_the_queue_count)
{
	int fd = (int)open("q", O_CREAT | O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(open("q", O_CREAT | O_EXCL | O_RDWR), -EEXIST);
	// Access mode 3 is neither read, write nor both.
	EXPECT_EQ(open("q", 3), -EINVAL);
	EXPECT_EQ(open("none", O_RDWR), -ENOENT);
	EXPECT_EQ(unlink("none"), -ENOENT);
	// A second open of the same queue has a file of its own, which is what keeps its flags apart
	// from those of fd.
	int other = (int)open("q", O_RDWR);
	ASSERT_GE(other, 0);

	struct mq_attr set = {};
	set.mq_flags = O_NONBLOCK;
	struct mq_attr old = {};
	EXPECT_EQ(do_mq_getsetattr(fd, &set, &old), 0);
	EXPECT_EQ(old.mq_flags, 0);
	EXPECT_EQ(attrs(fd).mq_flags, O_NONBLOCK);
	EXPECT_EQ(attrs(other).mq_flags, 0) << "only that descriptor";
	EXPECT_EQ(recv(fd, 8192), -EAGAIN);
	// O_NONBLOCK is the one flag that can be changed; a further bit refuses the whole call.
	set.mq_flags = O_NONBLOCK | 1;
	EXPECT_EQ(do_mq_getsetattr(fd, &set, nullptr), -EINVAL);
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(send(fd, "m", 0), 0);
	EXPECT_EQ(send(fd, "m", 0), -EAGAIN) << "full, non-blocking";
	EXPECT_EQ(do_mq_getsetattr(12345, nullptr, &old), -EBADF);
	// The system call entries take their arguments from gpr[3] on: descriptor, new record, old
	// record. Zeroed registers are null pointers.
	struct pt_regs regs = {};
	regs.gpr[3] = (unsigned long)other;
	EXPECT_EQ(sys_mq_getsetattr(&regs), 0) << "neither record given";
	regs.gpr[5] = (unsigned long)bad_uptr();
	EXPECT_EQ(sys_mq_getsetattr(&regs), -EFAULT);
	// The timed calls: an unreadable time-out is a fault in both time layouts; a descriptor
	// that is no queue is refused.
	long (*const timed[])(struct pt_regs *) = {sys_mq_timedsend, sys_mq_timedreceive, sys_mq_timedsend_time64,
						    sys_mq_timedreceive_time64};
	// The other arguments are valid and the queue holds 10 messages, so a receive would succeed if
	// the time-out were not read first, and a send would sleep.
	for (auto *call : timed) {
		struct pt_regs r = {};
		r.gpr[3] = (unsigned long)other;
		r.gpr[4] = uaddr(0x10000);
		r.gpr[5] = 8192;
		r.gpr[7] = (unsigned long)bad_uptr();
		EXPECT_EQ(call(&r), -EFAULT);
	}
	EXPECT_EQ(send(12345, "m", 0), -EBADF);
	EXPECT_EQ(recv(12345, 8192), -EBADF);

	// 256 queues per namespace for a user without the capability.
	without_resource_override();
	// Small queues keep the byte charge out of the way: 255 of them cost 255 * (16 + 48) = 16320
	// bytes.
	struct mq_attr tiny = {};
	tiny.mq_maxmsg = 1;
	tiny.mq_msgsize = 16;
	// Starts at 1 for "q", so the loop makes n0 to n254 and "n299" is still a new name.
	int made = 1;
	for (int i = 0; i < 300 && made < 256; i++, made++)
		ASSERT_GE(open(("n" + std::to_string(i)).c_str(), O_CREAT | O_RDONLY, &tiny), 0) << i;
	EXPECT_EQ(open("n299", O_CREAT | O_RDONLY, &tiny), -ENOSPC) << "the 257th";
	EXPECT_EQ(ns()->mq_queues_count, 256u);
}

TEST_F(mq, deadlines_and_the_waiter_order)
{
	ktest_time_boot();
	struct mq_attr small = {};
	small.mq_maxmsg = 1;
	small.mq_msgsize = 16;
	int fd = (int)open("q", O_CREAT | O_RDWR, &small);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(send(fd, "full", 0), 0);
	long late = 1;
	// Runs in a task of its own because a send to a full queue may sleep. late starts at 1, which
	// is neither success nor an errno, so a send that never returned cannot pass.
	auto *t = ktest_task_create("late", [&] {
		struct timespec64 past;
		// The deadline is an absolute real time, so the present moment has expired by the time it
		// is compared.
		ktime_get_real_ts64(&past);
		late = send(fd, "more", 0, &past, 0x30000);
	});
	EXPECT_TRUE(ktest_run_until_done(t, 10));
	EXPECT_EQ(late, -ETIMEDOUT);
	ktest_task_finish(t);
	// Nanoseconds must stay below 1000000000; the value is refused although the queue is full.
	struct timespec64 bad = {0, 1000000000};
	EXPECT_EQ(send(fd, "x", 0, &bad), -EINVAL);
	// Empties the queue, so that the receivers below have to sleep.
	ASSERT_EQ(recv(fd, 16), 4);

	// Two receivers of equal priority: the one that waited longer is served first.
	std::string first, second;
	auto *a = ktest_task_create("first", [&] { recv(fd, 16, &first, nullptr, nullptr, 0x40000); });
	// Lets the first receiver fall asleep before the second exists; without this the waiting order
	// would be left to the scheduler.
	ktest_run_tasks();
	auto *b = ktest_task_create("second", [&] { recv(fd, 16, &second, nullptr, nullptr, 0x50000); });
	ktest_run_tasks();
	ASSERT_EQ(send(fd, "one", 0), 0);
	ktest_run_tasks();
	EXPECT_EQ(first, "one");
	EXPECT_EQ(second, "");
	ASSERT_EQ(send(fd, "two", 0), 0);
	ktest_run_tasks();
	EXPECT_EQ(second, "two");
	ktest_task_finish(a);
	ktest_task_finish(b);

	// A more urgent receiver is served before those that waited longer.
	std::string calm, urgent;
	auto *c = ktest_task_create("calm", [&] { recv(fd, 16, &calm, nullptr, nullptr, 0x40000); });
	ktest_run_tasks();
	ktest_task_spec spec;
	spec.name = "urgent";
	// A lower nice value is more urgent. This task starts waiting last and must still be served
	// first.
	spec.nice = -10;
	auto *u = ktest_task_create(spec, [&] { recv(fd, 16, &urgent, nullptr, nullptr, 0x50000); });
	ktest_run_tasks();
	ASSERT_EQ(send(fd, "first", 0), 0);
	ktest_run_tasks();
	EXPECT_EQ(urgent, "first");
	EXPECT_EQ(calm, "");
	ASSERT_EQ(send(fd, "then", 0), 0);
	ktest_run_tasks();
	EXPECT_EQ(calm, "then");
	ktest_task_finish(c);
	ktest_task_finish(u);
}

TEST_F(mq, signal_notification_once_and_only_one_registrant)
{
	int fd = (int)open("q", O_CREAT | O_RDWR);
	struct user_sigevent ev = {};
	ev.notify = SIGEV_SIGNAL;
	ev.signo = 0;
	ASSERT_EQ(do_mq_notify(fd, &ev), 0) << "signal 0 registers";
	EXPECT_EQ(do_mq_notify(fd, &ev), -EBUSY);
	EXPECT_EQ(status(fd), "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:" +
				      std::string(std::to_string(task_tgid_nr(current))).append(
					      6 - std::to_string(task_tgid_nr(current)).size(), ' ') +
				      "\n");
	// The queue goes from empty to one message, which uses up the registration. It is not emptied,
	// so the next send finds it non-empty and leaves the new registration in place.
	ASSERT_EQ(send(fd, "m", 0), 0);
	EXPECT_EQ(do_mq_notify(fd, &ev), 0) << "the message removed the registration";
	ASSERT_EQ(send(fd, "second", 0), 0);
	EXPECT_EQ(do_mq_notify(fd, &ev), -EBUSY) << "only a queue becoming non-empty notifies";
	EXPECT_EQ(do_mq_notify(fd, nullptr), 0);
	EXPECT_EQ(do_mq_notify(fd, &ev), 0) << "removed by its owner";
	// A registration is still held here, so -EINVAL instead of -EBUSY shows that the request is
	// checked before the queue's state. Signals end at 64, hence 65 below.
	ev.notify = 3;
	EXPECT_EQ(do_mq_notify(fd, &ev), -EINVAL);
	ev.notify = SIGEV_SIGNAL;
	ev.signo = 65;
	EXPECT_EQ(do_mq_notify(fd, &ev), -EINVAL);
	EXPECT_EQ(do_mq_notify(12345, nullptr), -EBADF);
}

TEST_F(mq, signal_notification_reaches_the_registrant_until_it_runs_another_program)
{
	int fd = (int)open("q", O_CREAT | O_RDWR);
	ASSERT_GE(fd, 0);
	// Blocked, so the default action stays out of it: the signal waits in the shared queue.
	kernel_sigset_t usr1, old;
	sigset_clear(&usr1);
	sigset_add(&usr1, SIGUSR1);
	ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &old), 0);
	struct user_sigevent ev = {};
	ev.notify = SIGEV_SIGNAL;
	ev.signo = SIGUSR1;
	ev.value = 0x1234;
	// The first round delivers the signal; the second changes the exec generation after
	// registering, so the signal must be withheld while the registration is still used up.
	for (bool exec_since : {false, true}) {
		SCOPED_TRACE(exec_since);
		ASSERT_EQ(do_mq_notify(fd, &ev), 0);
		if (exec_since)
			current->self_exec_gen++;
		ASSERT_EQ(send(fd, "m", 0), 0);
		struct pending_set *p = &current->signal->shared_pending;
		EXPECT_EQ(sigset_has(&p->signal, SIGUSR1), !exec_since);
		if (!exec_since && !list_empty(&p->list)) {
			struct sigqueue *q = list_first_entry(&p->list, struct sigqueue, list);
			EXPECT_EQ(q->info.si_signo, SIGUSR1);
			EXPECT_EQ(q->info.si_code, -3) << "from a message queue";
			EXPECT_EQ(q->info.kill.value, 0x1234);
			EXPECT_EQ(q->info.kill.pid, task_tgid_nr(current));
		}
		// Clears SIGUSR1, or the second round would find the first one's signal still pending.
		flush_signals(current);
		EXPECT_EQ(do_mq_notify(fd, &ev), 0) << "the registration went either way";
		EXPECT_EQ(do_mq_notify(fd, nullptr), 0);
		// Leaves the queue empty again, since a send to a non-empty queue would not notify in the
		// next round.
		ASSERT_EQ(recv(fd, 8192), 1);
	}
	// Undoes the single increment made in the second round.
	current->self_exec_gen--;
	ASSERT_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
}

TEST_F(mq, a_send_without_memory_for_its_priority_changes_nothing)
{
	// Each allocation of a first send to a new queue (no spare node yet) fails in turn; then
	// the same with the insert's own attempt (which may not sleep) refused too. A refused
	// spare node leaves the insert to find one; with both refused the send is -ENOMEM.
	static unsigned long calls, fail_at;
	for (bool atomic_too : {false, true}) {
		int refused = 0;
		// Has no end condition of its own: it stops after the first send in which no allocation
		// was refused. The bound of 20 below ends a loop that never gets there.
		for (fail_at = 1;; fail_at++) {
			SCOPED_TRACE(testing::Message() << atomic_too << " " << fail_at);
			ASSERT_LT(fail_at, 20u);
			// A new queue each time, because one that has carried a message may already own a
			// spare node and would skip that allocation.
			int fd = (int)open("r", O_CREAT | O_RDWR);
			ASSERT_GE(fd, 0);
			// Reset after the open, so that the count covers the send's allocations alone.
			calls = 0;
			if (atomic_too)
				alloc_fault_inject_filter(
					[](gfp_t gfp, unsigned int, void *) {
						// The increment comes first, so that refused insert attempts are counted
						// as well. The lambda captures nothing, which is why the counters are
						// static.
						return ++calls == fail_at || (gfp & __GFP_HIGH);
					},
					nullptr);
			else
				alloc_fault_inject_nth(fail_at);
			long r = send(fd, "msg", 1);
			// Has to be read before the reset below.
			bool hit = alloc_fault_inject_count();
			alloc_fault_inject_reset();
			EXPECT_TRUE(r == 0 || r == -ENOMEM) << r;
			refused += r == -ENOMEM;
			EXPECT_EQ(attrs(fd).mq_curmsgs, r ? 0 : 1);
			EXPECT_EQ(unlink("r"), 0);
			EXPECT_EQ(close_fd((unsigned int)fd), 0);
			flush_delayed_fput();
			if (!hit)
				break;
		}
		EXPECT_EQ(refused, atomic_too ? 2 : 1) << "the message itself, and with the insert refused its node";
	}
}

TEST_F(mq, thread_notification_sends_the_cookie_over_netlink)
{
	int fd = (int)open("q", O_CREAT | O_RDWR);
	int err = 0;
	// A user-to-user protocol: no kernel side needed.
	struct socket *nl = nl_open(2, SOCK_RAW, &err);
	ASSERT_NE(nl, nullptr) << err;
	ASSERT_EQ(nl_bind(nl, 0, 0), 0);
	// The notification names its socket by descriptor, so the socket needs a file installed in the
	// table.
	struct file *nl_file = sock_alloc_file(nl, 0, nullptr);
	ASSERT_FALSE(IS_ERR(nl_file));
	int nl_fd = get_unused_fd_flags(0);
	ASSERT_GE(nl_fd, 0);
	fd_install((unsigned int)nl_fd, nl_file);

	// The cookie runs from 0xa0 to 0xbf. Its last byte is replaced by the event code on delivery,
	// while the first arrives unchanged.
	for (int i = 0; i < 32; i++)
		uptr<unsigned char>(0x60000)[i] = (unsigned char)(0xa0 + i);
	struct user_sigevent ev = {};
	ev.notify = SIGEV_THREAD;
	// For SIGEV_THREAD signo carries the socket's descriptor, and value the user address of the
	// cookie.
	ev.signo = nl_fd;
	ev.value = (s32)uaddr(0x60000);
	ASSERT_EQ(do_mq_notify(fd, &ev), 0);
	EXPECT_EQ(do_mq_notify(fd, &ev), -EBUSY);
	ASSERT_EQ(send(fd, "m", 0), 0);
	nl_received got = nl_recv(nl);
	ASSERT_EQ(got.ret, 32);
	EXPECT_EQ((unsigned char)got.data[0], 0xa0);
	EXPECT_EQ((unsigned char)got.data[31], NOTIFY_WOKENUP);

	ASSERT_EQ(do_mq_notify(fd, &ev), 0) << "the message removed the registration";
	ASSERT_EQ(do_mq_notify(fd, nullptr), 0);
	got = nl_recv(nl);
	ASSERT_EQ(got.ret, 32);
	EXPECT_EQ((unsigned char)got.data[31], NOTIFY_REMOVED);
	// Two messages were due, one for the send and one for the removal; the attempt refused with
	// -EBUSY sent none.
	EXPECT_EQ(nl_recv(nl).ret, -EAGAIN) << "nothing more";

	// No registration is held now, so the errors below come from the arguments and not from a busy
	// queue.
	ev.signo = fd;
	EXPECT_EQ(do_mq_notify(fd, &ev), -ENOTSOCK) << "a queue is no socket";
	ev.signo = 12345;
	EXPECT_EQ(do_mq_notify(fd, &ev), -EBADF);
	ev.signo = nl_fd;
	ev.value = (s32)(uintptr_t)bad_uptr();
	// The cookie is read while registering, so a bad address fails this call and not a later send.
	EXPECT_EQ(do_mq_notify(fd, &ev), -EFAULT);
	EXPECT_EQ(close_fd((unsigned int)nl_fd), 0);
}
