// timerfd on the test clock: the checks of creation and setting, periods
// counted while nobody reads, disarming, the two user formats and the
// largest time, and wall-clock sets reported to the timers that asked.
// The first ticks switched to high resolution, so timers fire at their
// expiry as the clock is moved.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/rtc.h>
#include <zelvo/timerfd.h>
#include <zelvo/timekeeping.h>
#include <zelvo/platform_device.h>
#include <zelvo/poll.h>
#include <zelvo/seq_file.h>
#include <zelvo/dcache.h>
#include <zelvo/syscalls.h>
#include <zelvo/byteorder.h>
#include <zelvo/rcupdate.h>
#include "support/kfiles.h"
#include "support/ksyscall.h"
#include "support/kcred.h"

namespace {

// One millisecond in nanoseconds. The 64-bit type matters: 10000 * MS is 10,000,000,000 and would
// overflow 32 bits.
constexpr s64 MS = 1000000;
// Offsets from HOST_USER_START for the new setting, the old setting and the read buffer. They are
// 0x100 apart, so even the 32-byte format does not run into the next one.
constexpr unsigned long NEW = 0x100, OLD = 0x200, BUF = 0x300;

struct timerfd_test : files_test {
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		static bool done;
		if (!done) {
			done = true;
			platform_core_init();
			ktest_tick(2);
			ASSERT_EQ(rtc_class_setup(), 0);
			ASSERT_EQ(alarmtimer_init(), 0);
		}
	}
	// Closing the files leaves memory that is freed after an RCU grace period, so one is ended
	// here before the next test.
	void TearDown() override
	{
		files_test::TearDown();
		rcu_test_end_grace_period();
	}

	// Timers are non-blocking unless asked otherwise, so reading one that has not fired gives
	// -EAGAIN instead of putting the test itself to sleep.
	static int create(int clockid, int flags = TFD_NONBLOCK)
	{
		return (int)ksyscall(sys_timerfd_create, (unsigned long)clockid, (unsigned long)flags);
	}
	// The 32-bit itimerspec: interval then value, seconds and nanoseconds, in the processor's order.
	static std::string raw32(s32 isec, s32 insec, s32 vsec, s32 vnsec)
	{
		s32 w[4] = {isec, insec, vsec, vnsec};
		return std::string((const char *)w, 16);
	}
	// Takes the value first, as the tests think of it, while the layout has the interval first.
	// Negative times keep their sign: -NSEC_PER_SEC becomes -1 seconds and 0 nanoseconds.
	static std::string spec32(s64 value_ns, s64 interval_ns = 0)
	{
		return raw32((s32)(interval_ns / NSEC_PER_SEC), (s32)(interval_ns % NSEC_PER_SEC),
			     (s32)(value_ns / NSEC_PER_SEC), (s32)(value_ns % NSEC_PER_SEC));
	}
	static std::string spec64(s64 value_sec, s64 value_nsec, s64 interval_sec = 0, s64 interval_nsec = 0)
	{
		s64 w[4] = {interval_sec, interval_nsec, value_sec, value_nsec};
		return std::string((const char *)w, 32);
	}
	// Writes the setting to user memory and passes its address. With old set, the previous setting
	// is written at OLD, where spec_at can read it; otherwise a null address says that it is not
	// wanted.
	static long settime(int fd, int flags, s64 value_ns, s64 interval_ns = 0, bool old = false)
	{
		put_user_bytes(NEW, spec32(value_ns, interval_ns));
		return ksyscall(sys_timerfd_settime, (unsigned long)fd, (unsigned long)flags, HOST_USER_START + NEW,
				old ? HOST_USER_START + OLD : 0);
	}
	static long settime_raw(int fd, int flags, const std::string &spec)
	{
		put_user_bytes(NEW, spec);
		return ksyscall(sys_timerfd_settime, (unsigned long)fd, (unsigned long)flags, HOST_USER_START + NEW, 0);
	}
	// A 32-bit itimerspec in user memory at off: {value, interval} in nanoseconds.
	static std::pair<s64, s64> spec_at(unsigned long off)
	{
		std::string s = get_user_bytes(off, 16);
		const s32 *w = (const s32 *)s.data();
		// Joins the seconds at word i and the nanoseconds after them. The value starts at word 2
		// and the interval at word 0, so the pair comes out in the reverse of the memory order.
		auto ns = [&](int i) { return (s64)w[i] * NSEC_PER_SEC + w[i + 1]; };
		return {ns(2), ns(0)};
	}
	static std::pair<s64, s64> gettime(int fd)
	{
		EXPECT_EQ(ksyscall(sys_timerfd_gettime, (unsigned long)fd, HOST_USER_START + OLD), 0);
		return spec_at(OLD);
	}
	// The count read, or the error in *res.
	static u64 rd(int fd, long *res, size_t len = 8)
	{
		// Cleared first, so a failing read returns 0 and not the count of an earlier one.
		put_user_bytes(BUF, std::string(8, '\0'));
		*res = ksyscall(sys_read, (unsigned long)fd, HOST_USER_START + BUF, len);
		std::string s = get_user_bytes(BUF, 8);
		return be64_to_cpu(*(const __be64 *)s.data());
	}
	// Moves the wall clock relative to its present time. The monotonic clock does not jump with
	// it, which the cancellation tests depend on.
	static void set_wall_clock_ahead(s64 ns)
	{
		struct timespec64 now;
		ktime_get_real_ts64(&now);
		struct timespec64 later = ns_to_timespec64(timespec64_to_ns(&now) + ns);
		ASSERT_EQ(do_settimeofday64(&later), 0);
	}
	static s64 wall_ns()
	{
		struct timespec64 now;
		ktime_get_real_ts64(&now);
		return timespec64_to_ns(&now);
	}
};

} // namespace

TEST_F(timerfd_test, creation_and_setting_refuse_what_they_must)
{
	EXPECT_EQ(create(CLOCK_MONOTONIC, 1), -EINVAL);
	EXPECT_EQ(create(CLOCK_MONOTONIC, TFD_CLOEXEC | 0x4000), -EINVAL);
	for (int clock : {2, 3, 4, 5, 6, 10, -1})
		EXPECT_EQ(create(clock), -EINVAL) << clock;
	int plain = open_fd(make("f"), O_RDWR);
	int fd = create(CLOCK_MONOTONIC);
	ASSERT_GE(fd, 0);
	int alarm_fd = create(CLOCK_BOOTTIME_ALARM);
	ASSERT_GE(alarm_fd, 0);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(create(CLOCK_BOOTTIME_ALARM), -EPERM);
		EXPECT_EQ(create(CLOCK_REALTIME_ALARM), -EPERM);
		// The descriptor was opened with the capability, but that does not carry over to a later
		// setting by a caller without it.
		EXPECT_EQ(settime(alarm_fd, 0, 10 * MS), -EPERM) << "checked at every setting";
		EXPECT_GE(create(CLOCK_BOOTTIME), 0);
	}
	{
		as_user waker(1000, 1000, cap(CAP_WAKE_ALARM));
		EXPECT_GE(create(CLOCK_REALTIME_ALARM), 0);
	}
	// Covers an unknown flag, negative seconds, nanoseconds outside 0 to 999999999 in either half,
	// a descriptor that is no timer and one that is not open. NSEC_PER_SEC is the first nanosecond
	// value too large.
	struct {
		int fd, flags;
		std::string spec;
		long result;
	} sets[] = {
		{fd, 4, spec32(MS), -EINVAL},
		{fd, 0, spec32(-NSEC_PER_SEC), -EINVAL},
		{fd, 0, spec32(MS, -NSEC_PER_SEC), -EINVAL},
		{fd, 0, raw32(0, 0, 0, NSEC_PER_SEC), -EINVAL},
		{fd, 0, raw32(0, NSEC_PER_SEC, 1, 0), -EINVAL},
		{fd, 0, raw32(0, -1, 1, 0), -EINVAL},
		{plain, 0, spec32(MS), -EINVAL},
		{40, 0, spec32(MS), -EBADF},
	};
	for (auto &c : sets)
		EXPECT_EQ(settime_raw(c.fd, c.flags, c.spec), c.result) << c.fd << " " << c.flags;
	EXPECT_EQ(ksyscall(sys_timerfd_settime, (unsigned long)fd, 0, 0xc0000000UL, 0), -EFAULT);
	EXPECT_EQ(ksyscall(sys_timerfd_gettime, (unsigned long)plain, HOST_USER_START + OLD), -EINVAL);
	EXPECT_EQ(ksyscall(sys_timerfd_gettime, (unsigned long)fd, 0xc0000000UL), -EFAULT);
	long res;
	// The count takes 8 bytes, so 7 are refused. The timer was never armed, so a read of proper
	// length would have given -EAGAIN, which shows that the length is checked first.
	rd(fd, &res, 7);
	EXPECT_EQ(res, -EINVAL);

	struct file *f = fget((unsigned int)fd);
	char buf[64];
	EXPECT_STREQ(f->f_path.dentry->d_op->d_dname(f->f_path.dentry, buf, sizeof(buf)), "anon_inode:[timerfd]");
	EXPECT_EQ(f->f_flags & (O_ACCMODE | O_NONBLOCK), (unsigned int)(O_RDWR | O_NONBLOCK));
	fput(f);
	// The ticks, flags and times are all still zero, so none of the refused settings above left a
	// trace in the timer.
	EXPECT_EQ(fdinfo_text(fd), "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n");
}

TEST_F(timerfd_test, periods_missed_while_unread_are_counted_and_the_timer_goes_on)
{
	for (int clock : {CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_BOOTTIME_ALARM}) {
		SCOPED_TRACE(clock);
		int fd = create(clock);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(settime(fd, 0, 10 * MS, 10 * MS), 0);
		EXPECT_EQ(poll_now(fd), 0U);
		// With a period of 10 ms, expiries fall at 10, 20 and so on up to 1000 ms, which makes
		// 100. The next is at 1010 ms, so 5 ms remain after the read.
		ktest_clock_advance_ns(1005 * MS);
		EXPECT_EQ(poll_now(fd), (__poll_t)EPOLLIN);
		long res;
		EXPECT_EQ(rd(fd, &res), 100U);
		EXPECT_EQ(res, 8);
		EXPECT_EQ(gettime(fd), std::make_pair(5 * MS, 10 * MS)) << "due at the next period after now";
		rd(fd, &res);
		EXPECT_EQ(res, -EAGAIN);
		ktest_clock_advance_ns(5 * MS);
		EXPECT_EQ(rd(fd, &res), 1U);
		EXPECT_EQ(ksys_close((unsigned int)fd), 0);
	}
}

TEST_F(timerfd_test, gettime_reports_the_time_left_and_catches_up_a_fired_period)
{
	int fd = create(CLOCK_MONOTONIC);
	ASSERT_EQ(settime(fd, 0, 50 * MS, 20 * MS), 0);
	ktest_clock_advance_ns(30 * MS);
	EXPECT_EQ(gettime(fd), std::make_pair(20 * MS, 20 * MS));
	ktest_clock_advance_ns(40 * MS);
	// At 70 ms the timer has fired once, at 50. gettime moves it on past now, adds the period that
	// ended at 70 and starts it again, so the ticks shown below are 2 although nothing was read.
	EXPECT_EQ(gettime(fd), std::make_pair(20 * MS, 20 * MS)) << "fired at 50, a period at 70, next at 90";
	std::string info = fdinfo_text(fd);
	EXPECT_NE(info.find("ticks: 2\nsettime flags: 00\nit_value: (0, 20000000)\nit_interval: (0, 20000000)\n"),
		  std::string::npos)
		<< info;
	long res;
	EXPECT_EQ(rd(fd, &res), 2U);
}

TEST_F(timerfd_test, a_zero_value_disarms_and_hands_back_the_old_setting)
{
	int fd = create(CLOCK_MONOTONIC);
	ASSERT_EQ(settime(fd, 0, 30 * MS, 10 * MS), 0);
	ktest_clock_advance_ns(12 * MS);
	ASSERT_EQ(settime(fd, 0, 0, 0, true), 0);
	// 12 of the 30 ms had passed, so 18 ms were left when the timer was disarmed. The old setting
	// is taken before the new one replaces it.
	EXPECT_EQ(spec_at(OLD), std::make_pair(18 * MS, 10 * MS));
	ktest_clock_advance_ns(100 * MS);
	long res;
	rd(fd, &res);
	EXPECT_EQ(res, -EAGAIN);
	EXPECT_EQ(poll_now(fd), 0U);
	EXPECT_EQ(gettime(fd), std::make_pair((s64)0, (s64)0));

	// Rearmed, fired and never read: setting again drops the count.
	ASSERT_EQ(settime(fd, 0, 5 * MS), 0);
	ktest_clock_advance_ns(6 * MS);
	EXPECT_EQ(poll_now(fd), (__poll_t)EPOLLIN);
	ASSERT_EQ(settime(fd, 0, 0, 0, true), 0);
	EXPECT_EQ(spec_at(OLD), std::make_pair((s64)0, (s64)0));
	EXPECT_EQ(poll_now(fd), 0U);
}

TEST_F(timerfd_test, both_formats_and_the_largest_time)
{
	int fd = create(CLOCK_MONOTONIC);
	// The 64-bit form: old setting out in the same layout.
	put_user_bytes(NEW, spec64(2, 500000000, 1, 0));
	ASSERT_EQ(ksyscall(sys_timerfd_settime64, (unsigned long)fd, 0, HOST_USER_START + NEW, 0), 0);
	ASSERT_EQ(ksyscall(sys_timerfd_gettime64, (unsigned long)fd, HOST_USER_START + OLD), 0);
	EXPECT_EQ(get_user_bytes(OLD, 32), spec64(2, 500000000, 1, 0));

	// Values this far off become the largest time: never due.
	for (s64 sec : {9223372036LL, 9223372037LL, 0x7fffffffffffffffLL}) {
		SCOPED_TRACE(sec);
		put_user_bytes(NEW, spec64(sec, 0));
		ASSERT_EQ(ksyscall(sys_timerfd_settime64, (unsigned long)fd, 0, HOST_USER_START + NEW, 0), 0);
		ASSERT_EQ(ksyscall(sys_timerfd_gettime64, (unsigned long)fd, HOST_USER_START + OLD), 0);
		std::string s = get_user_bytes(OLD + 16, 8);
		s64 left = *(const s64 *)s.data();
		// Seconds from 9223372036 upwards are clamped to KTIME_MAX nanoseconds instead of
		// overflowing, so the time left is whatever lies between now and that limit. The value is
		// read at OLD + 16 because the 16 bytes of the interval come first.
		EXPECT_EQ(left, (KTIME_MAX - ktime_get()) / NSEC_PER_SEC);
		ktest_clock_advance_ns(10 * MS);
		long res;
		rd(fd, &res);
		EXPECT_EQ(res, -EAGAIN);
	}
}

TEST_F(timerfd_test, a_wall_clock_set_cancels_the_timers_that_asked)
{
	// Flags of 0 make this descriptor blocking, so that the reader task below sleeps in its read.
	int fd = create(CLOCK_REALTIME, 0);
	ASSERT_GE(fd, 0);
	s64 due = wall_ns() + 10000 * MS;
	ASSERT_EQ(settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, due), 0);
	EXPECT_NE(fdinfo_text(fd).find("settime flags: 03\n"), std::string::npos);

	struct files_struct *files = current->files;
	std::vector<long> results;
	struct task_struct *t = ktest_task_create("reader", [&] {
		struct files_struct *own = current->files;
		// The descriptor number means something only in the test's own table, so the task borrows
		// that table. It puts its own back before it ends, or its exit would act on the borrowed
		// one.
		current->files = files;
		for (int i = 0; i < 2; i++) {
			long res;
			u64 v = rd(fd, &res);
			results.push_back(res == 8 ? (long)v : res);
		}
		current->files = own;
	});
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t));
	set_wall_clock_ahead(1000 * MS);
	ktest_run_tasks();
	EXPECT_EQ(results, std::vector<long>{-ECANCELED});
	ASSERT_FALSE(ktest_task_done(t)) << "the next read waits as ever";
	// The timer was due 10000 ms ahead and the clock set skipped 1000 of them, so 9000 ms
	// remained. One more millisecond makes sure it has fired, and the second read gets a count of
	// 1.
	ktest_clock_advance_ns(9001 * MS);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(results, (std::vector<long>{-ECANCELED, 1}));

	// A set with nobody reading: the next setting reports it and is armed all the same.
	ASSERT_EQ(settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, wall_ns() + 5000 * MS), 0);
	set_wall_clock_ahead(100 * MS);
	EXPECT_EQ(poll_now(fd), (__poll_t)EPOLLIN);
	EXPECT_EQ(settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, wall_ns() + 5000 * MS), -ECANCELED);
	EXPECT_NEAR((double)gettime(fd).first, 5000.0 * MS, (double)MS);
	EXPECT_EQ(settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, wall_ns() + 5000 * MS), 0) << "once";

	// Asking without an absolute time, or on another clock, changes nothing.
	int mono = create(CLOCK_MONOTONIC);
	// Cancelling needs both an absolute time and a wall clock. The first entry lacks the absolute
	// time and the second runs on the monotonic clock, so after a clock set neither becomes
	// readable nor reports -ECANCELED.
	struct {
		int fd, flags;
		s64 value;
	} inert[] = {
		{fd, TFD_TIMER_CANCEL_ON_SET, 5000 * MS},
		{mono, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, ktime_get() + 5000 * MS},
	};
	for (auto &c : inert) {
		SCOPED_TRACE(c.fd);
		ASSERT_EQ(settime(c.fd, c.flags, c.value), 0);
		set_wall_clock_ahead(100 * MS);
		EXPECT_EQ(poll_now(c.fd), 0U);
		EXPECT_EQ(settime(c.fd, c.flags, c.value), 0);
	}
	// Closed, it is off the list before the next set walks it.
	ASSERT_EQ(settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, wall_ns() + 5000 * MS), 0);
	EXPECT_EQ(ksys_close((unsigned int)fd), 0);
	// The final release of the file is deferred. It has to run, and the grace period to end,
	// before the clock is set, or the set would not be tested against a timer that is really gone.
	settle();
	rcu_test_end_grace_period();
	set_wall_clock_ahead(100 * MS);
}
