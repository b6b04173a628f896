// Interval timers of real processes (alarm, setitimer, getitimer) and the
// clocks drivers publish, on a clock record with a fake driver.
#include "../cred_env.h"
#include "support/ktask.h"
#include "../signal_env.h"
#include <zelvo/posix-timers.h>
#include <zelvo/posix-clock.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timex.h>
#include <zelvo/fs.h>
#include <uapi/poll.h>

namespace {

// Nanoseconds in a millisecond, signed like the kernel's own time values, so products and
// differences of it stay in s64.
constexpr s64 MS = 1000000;

class itimers : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		ktest_tick(2);
	}
	void SetUp() override { host_user_reset(); }
};

// The user's itimerval at off: interval {s, µs}, value {s, µs}.
void put_itimerval(unsigned long off, s32 isec, s32 iusec, s32 vsec, s32 vusec)
{
	// The record is four words, 16 bytes, so an old value asked for at offset 32 cannot overlap a
	// new one written at offset 0.
	s32 *w = uptr<s32>(off);
	w[0] = isec;
	w[1] = iusec;
	w[2] = vsec;
	w[3] = vusec;
}

// The time left on the real timer, where 0 means disarmed; the interval is read too but dropped.
// The check is an EXPECT because ASSERT needs a function that returns void.
s64 real_value_ns()
{
	struct itimerspec64 v;
	EXPECT_EQ(itimer_get(ITIMER_REAL, &v), 0);
	return timespec64_to_ns(&v.it_value);
}

} // namespace

// The rest is rounded to the nearest second, but a pending alarm never reports 0. After 3400 ms of
// 5 s, 1.6 s is left and gives 2; after 3600 ms, 1.4 s gives 1; after 4700 ms, 0.3 s would round
// to 0 and is raised to 1.
TEST_F(itimers, alarm_returns_the_rest_rounded_and_never_zero_while_pending)
{
	struct {
		s64 elapsed_ms;
		unsigned int returned;
	} cases[] = {
		{0, 5}, {3400, 2}, {3600, 1}, {4700, 1}, {4999, 1},
	};
	run_process("alarm", [&] {
		// With SIGALRM blocked, a signal sent by mistake would stay in the shared pending set,
		// where the check at the end of the test can find it.
		sigset_add(&current->blocked, SIGALRM);
		for (auto &c : cases) {
			// The 0 says that no alarm was pending, so this also proves that the previous round's
			// cancel took effect.
			EXPECT_EQ(itimer_alarm(5), 0u);
			ktest_clock_advance_ns((u64)(c.elapsed_ms * MS));
			EXPECT_EQ(itimer_alarm(0), c.returned) << c.elapsed_ms << " ms passed";
			EXPECT_FALSE(hrtimer_is_queued(&current->signal->itimer_real)) << "cancelled";
			EXPECT_EQ(real_value_ns(), 0);
		}
		// The argument is above INT_MAX, so the seconds are cut to 2147483647. No time is advanced
		// afterwards, which is why both reads give exactly that number.
		EXPECT_EQ(ucall(sys_alarm, 0xffffffffUL), 0);
		EXPECT_EQ(real_value_ns() / 1000000000, INT_MAX) << "seconds clamped";
		EXPECT_EQ(itimer_alarm(0), (unsigned int)INT_MAX);
		EXPECT_FALSE(sigset_has(&current->signal->shared_pending.signal, SIGALRM));
		sigset_clear(&current->blocked);
	});
}

TEST_F(itimers, setitimer_checks_its_record_and_a_null_value_disarms_with_one_warning)
{
	run_process("setitimer", [] {
		// Each record breaks one field and keeps the others valid: microseconds of 1000000, which
		// is one too many, or a negative number, in the interval or in the value.
		struct {
			s32 isec, iusec, vsec, vusec;
		} bad[] = {{0, 0, 0, 1000000}, {0, 1000000, 1, 0}, {0, 0, -1, 0}, {-1, 0, 1, 0}, {0, -1, 1, 0}};
		for (auto &b : bad) {
			put_itimerval(0, b.isec, b.iusec, b.vsec, b.vusec);
			EXPECT_EQ(ucall(sys_setitimer, ITIMER_REAL, uaddr(0), 0), -EINVAL) << b.iusec << " " << b.vusec;
		}
		EXPECT_FALSE(hrtimer_is_queued(&current->signal->itimer_real)) << "nothing armed by a refusal";
		EXPECT_EQ(ucall(sys_setitimer, ITIMER_REAL, 0xfffff000, 0), -EFAULT);
		// The timers are numbered 0 to 2, so 3 is the first number that names none.
		EXPECT_EQ(ucall(sys_getitimer, 3, uaddr(0)), -EINVAL);
		// A valid record, so that the refusal below can only come from the timer number.
		put_itimerval(0, 0, 0, 1, 0);
		EXPECT_EQ(ucall(sys_setitimer, 3, uaddr(0), 0), -EINVAL);

		// Armed for 2.5 s with a 250 ms period; the old value comes back in µs.
		put_itimerval(0, 0, 250000, 2, 500000);
		ASSERT_EQ(ucall(sys_setitimer, ITIMER_REAL, uaddr(0), 0), 0);
		ktest_clock_advance_ns(MS / 2);
		// The capture starts before the first of the two calls with a null value, so the count at
		// the end covers both.
		KlogCapture log;
		EXPECT_EQ(ucall(sys_setitimer, ITIMER_REAL, 0, uaddr(32)), 0);
		// The old record has the same layout as the new one: interval seconds at +0, microseconds
		// at +4, value seconds at +8 and microseconds at +12. Of 2,500,000 µs, 500 have passed,
		// which leaves 2 s and 499500 µs.
		EXPECT_EQ(*uptr<s32>(32 + 4), 250000) << "old interval µs";
		EXPECT_EQ(*uptr<s32>(32 + 8), 2);
		EXPECT_EQ(*uptr<s32>(32 + 12), 499500) << "old value µs, truncated";
		EXPECT_FALSE(hrtimer_is_queued(&current->signal->itimer_real)) << "a null value disarms";
		// Disarming a timer that is already disarmed succeeds, and this second null value must not
		// add a second warning.
		EXPECT_EQ(ucall(sys_setitimer, ITIMER_REAL, 0, 0), 0);
		std::string warning = std::string(current->command_name) +
				      " calls setitimer() with new_value NULL pointer. Misfeature support will be removed";
		int warnings = 0;
		// Whole texts are compared, so unrelated log lines do not count.
		for (auto &t : log.texts())
			warnings += t == warning;
		EXPECT_EQ(warnings, 1) << log.joined();
		EXPECT_EQ(ucall(sys_getitimer, ITIMER_REAL, 0xfffff000), -EFAULT);
	});
}

// Expiry sends the signal but does not queue the timer again; taking the signal does. A process
// that leaves SIGALRM blocked therefore gets one pending signal, not a timer that keeps firing.
TEST_F(itimers, a_periodic_real_timer_rearms_when_sigalrm_is_taken)
{
	run_process("periodic", [] {
		// Blocking keeps the signal pending, which holds the timer in the state between expiry and
		// delivery long enough to inspect it.
		sigset_add(&current->blocked, SIGALRM);
		struct itimerspec64 its = {{0, 10 * MS}, {0, 10 * MS}}, old;
		ASSERT_EQ(itimer_set(ITIMER_REAL, &its, &old), 0);
		EXPECT_EQ(timespec64_to_ns(&old.it_value), 0);
		struct hrtimer *t = &current->signal->itimer_real;
		ktest_clock_advance_ns(15 * MS);
		EXPECT_FALSE(hrtimer_is_queued(t)) << "it waits for delivery";
		EXPECT_TRUE(sigset_has(&current->signal->shared_pending.signal, SIGALRM));
		EXPECT_EQ(real_value_ns(), 0) << "not queued: reads as disarmed";

		kernel_sigset_t mask;
		// The mask names the signals to leave in the queue, so a full set without SIGALRM lets
		// dequeue_signal take that one alone, whatever the process itself blocks.
		sigset_fill(&mask);
		sigset_del(&mask, SIGALRM);
		struct siginfo_core info;
		enum pid_type type;
		// dequeue_signal must be called with siglock held, since it changes the pending sets.
		spin_lock_irq(&current->sighand->siglock);
		ASSERT_EQ(dequeue_signal(current, &mask, &info, &type), SIGALRM);
		spin_unlock_irq(&current->sighand->siglock);
		EXPECT_TRUE(hrtimer_is_queued(t));
		// The timer expired at 10 ms and the clock stands at 15 ms. One period of 10 ms moves the
		// expiry to 20 ms, the first one still ahead, so 5 ms are left.
		EXPECT_EQ(real_value_ns(), 5 * MS) << "forwarded past now by whole periods";
		// Disarm before unblocking, so that no later period can send SIGALRM to the process once
		// it is open to it.
		struct itimerspec64 zero = {};
		ASSERT_EQ(itimer_set(ITIMER_REAL, &zero, nullptr), 0);
		sigset_clear(&current->blocked);
	});
}

TEST_F(itimers, cpu_interval_timers_count_from_the_group_time_with_a_tick_added)
{
	run_process("virtual", [] {
		struct signal_struct *sig = current->signal;
		// The group's CPU time as the counter holds it.
		sig->cpu_timers.timers_active = true;
		// User time alone drives the virtual clock, which now stands at 3000 ms; user and system
		// time together put the profiling clock at 4000 ms.
		atomic64_set(&sig->group_utime, 3000 * MS);
		atomic64_set(&sig->group_stime, 1000 * MS);

		struct itimerspec64 one_us = {{0, 0}, {0, 1000}}, cur, old;
		ASSERT_EQ(itimer_set(ITIMER_VIRTUAL, &one_us, nullptr), 0);
		// The stored expiry is absolute: 3000 ms now, 1 µs asked for, and one 10 ms tick on top.
		EXPECT_EQ(sig->cpu_itimers[CPUCLOCK_VIRT].expires, (u64)(3000 * MS + 10 * MS + 1000));
		ASSERT_EQ(itimer_get(ITIMER_VIRTUAL, &cur), 0);
		EXPECT_EQ(timespec64_to_ns(&cur.it_value), 10 * MS + 1000);

		// Due, but the tick has not seen it yet: about to fire.
		atomic64_add(20 * MS, &sig->group_utime);
		ASSERT_EQ(itimer_get(ITIMER_VIRTUAL, &cur), 0);
		EXPECT_EQ(timespec64_to_ns(&cur.it_value), 10 * MS);

		// The profiling clock counts system time too.
		struct itimerspec64 prof = {{0, 5 * MS}, {1, 0}};
		ASSERT_EQ(itimer_set(ITIMER_PROF, &prof, nullptr), 0);
		// User time is now 3020 ms, so the profiling clock stands at 4020 ms; 1000 ms asked for
		// and a 10 ms tick make 5030 ms. The interval below is stored without a tick.
		EXPECT_EQ(sig->cpu_itimers[CPUCLOCK_PROF].expires, (u64)(4020 * MS + 1000 * MS + 10 * MS));
		EXPECT_EQ(sig->cpu_itimers[CPUCLOCK_PROF].incr, (u64)(5 * MS));
		struct itimerspec64 zero = {};
		ASSERT_EQ(itimer_set(ITIMER_PROF, &zero, &old), 0);
		// 5030 ms less the 4020 ms on the clock: the added tick shows in the value handed back.
		EXPECT_EQ(timespec64_to_ns(&old.it_value), 1010 * MS) << "the old value relative to now";
		EXPECT_EQ(timespec64_to_ns(&old.it_interval), 5 * MS);
		EXPECT_EQ(sig->cpu_itimers[CPUCLOCK_PROF].expires, 0u);
		ASSERT_EQ(itimer_set(ITIMER_VIRTUAL, &zero, nullptr), 0);
		atomic64_set(&sig->group_utime, 0);
		atomic64_set(&sig->group_stime, 0);
	});
}

// ---- Clocks published by drivers ----

namespace {

// The clock is embedded in a record of counters, so a test can tell a call that reached the driver
// from one refused before it.
struct fake_clock {
	struct posix_clock clock;
	int gets = 0, sets = 0, adjusts = 0, opens = 0, releases = 0, reads = 0, ioctls = 0, polls = 0;
};

// Valid only for a clock that sits inside a fake_clock, since it steps back from the member to the
// record around it.
fake_clock *fake_of(struct posix_clock *pc) { return container_of(pc, fake_clock, clock); }

// Each callback answers with something recognisable, such as the command for ioctl or the size for
// read, so a test sees that arguments and results pass through unchanged. The comma expressions
// count the call first and then give the result.
const struct posix_clock_ops full_ops = {
	.owner = nullptr,
	.clock_adjtime = [](struct posix_clock *pc, struct __kernel_timex *) { return ++fake_of(pc)->adjusts, 0; },
	.clock_gettime =
		[](struct posix_clock *pc, struct timespec64 *ts) {
			*ts = {42, 7};
			return ++fake_of(pc)->gets, 0;
		},
	.clock_getres =
		[](struct posix_clock *pc, struct timespec64 *ts) {
			*ts = {0, 8};
			return 0;
		},
	.clock_settime = [](struct posix_clock *pc, const struct timespec64 *) { return ++fake_of(pc)->sets, 0; },
	.ioctl = [](struct posix_clock *pc, unsigned int cmd, unsigned long) { return ++fake_of(pc)->ioctls, (long)cmd; },
	.open = [](struct posix_clock *pc, fmode_t) { return ++fake_of(pc)->opens, 0; },
	.poll = [](struct posix_clock *pc, struct file *, struct poll_table_struct *) { return ++fake_of(pc)->polls, 1u; },
	.release = [](struct posix_clock *pc) { return ++fake_of(pc)->releases, 0; },
	.read = [](struct posix_clock *pc, unsigned int, char *, size_t cnt) { return ++fake_of(pc)->reads, (ssize_t)cnt; },
};

// Makes a clock ready for opening without registering it. The operations are copied into the
// clock, so a temporary such as {} may be passed.
void clock_init(fake_clock &fc, const struct posix_clock_ops &ops)
{
	fc.clock.ops = ops;
	fc.clock.dev = nullptr;
	init_rwsem(&fc.clock.rwsem);
	fc.clock.zombie = false;
}

} // namespace

TEST(posix_clock, descriptor_and_cpu_clock_ids_convert_both_ways)
{
	// The low three bits are taken by the 3, so the descriptor has to fit in the rest. 0x0fffffff
	// uses 28 bits, which with those three leaves just the sign bit, and the id stays negative.
	for (int fd : {0, 1, 3, 77, 1 << 20, 0x0fffffff}) {
		clockid_t id = clock_desc_id(fd);
		EXPECT_LT(id, 0) << fd;
		EXPECT_EQ(id & 7, 3) << fd;
		EXPECT_TRUE(clock_id_is_desc(id)) << fd;
		EXPECT_EQ(clock_desc_fd(id), (unsigned int)fd);
		EXPECT_EQ(clockid_to_kclock(id), &clock_desc_kclock);
	}
	// All 18 combinations must come back unchanged, and none may be mistaken for a descriptor id,
	// because the two kinds are served by different clock operations.
	for (pid_t pid : {0, 1, 4242})
		for (int which : {CPUCLOCK_PROF, CPUCLOCK_VIRT, CPUCLOCK_SCHED})
			for (bool thread : {false, true}) {
				clockid_t id = cpu_clock_make(pid, which, thread);
				EXPECT_FALSE(clock_id_is_desc(id));
				EXPECT_EQ(cpu_clock_pid_nr(id), pid);
				EXPECT_EQ(cpu_clock_which(id), which);
				EXPECT_EQ(cpu_clock_is_thread(id), thread);
				EXPECT_EQ(clockid_to_kclock(id), &cpu_clock_kclock);
			}
	// No descriptor is a clock file here: the clock calls refuse the id.
	struct timespec64 ts;
	EXPECT_EQ(posix_clock_gettime(clock_desc_id(0), &ts), -EINVAL);
	struct timespec64 too_late = {KTIME_SEC_MAX, 0};
	EXPECT_EQ(clock_desc_kclock.set(clock_desc_id(0), &too_late), -EINVAL);
	EXPECT_EQ(clock_desc_kclock.timer_create, nullptr) << "no timers on these clocks";
	EXPECT_EQ(clock_desc_kclock.nanosleep, nullptr);
}

TEST(posix_clock, a_file_reaches_the_driver_under_its_rules_and_a_zombie_refuses)
{
	fake_clock fc;
	clock_init(fc, full_ops);
	struct file ro = {}, rw = {};
	ro.f_mode = FMODE_READ;
	rw.f_mode = FMODE_READ | FMODE_WRITE;
	ASSERT_EQ(posix_clock_open(&fc.clock, &ro), 0);
	ASSERT_EQ(posix_clock_open(&fc.clock, &rw), 0);
	EXPECT_EQ(ro.private_data, &fc.clock);
	EXPECT_EQ(fc.opens, 2);

	struct posix_clock_desc cd;
	struct timespec64 ts;
	struct __kernel_timex tx = {};
	// A successful bind holds the clock's read lock until the matching put. A bind that fails
	// holds nothing and must not be followed by a put.
	ASSERT_EQ(posix_clock_desc_bind(&ro, &cd), 0);
	EXPECT_EQ(posix_clock_desc_gettime(&cd, &ts), 0);
	EXPECT_EQ(ts.tv_sec, 42);
	EXPECT_EQ(posix_clock_desc_settime(&cd, &ts), -EACCES) << "opened read-only";
	EXPECT_EQ(posix_clock_desc_adjtime(&cd, &tx), -EACCES);
	posix_clock_desc_put(&cd);
	ASSERT_EQ(posix_clock_desc_bind(&rw, &cd), 0);
	EXPECT_EQ(posix_clock_desc_settime(&cd, &ts), 0);
	EXPECT_EQ(posix_clock_desc_adjtime(&cd, &tx), 0);
	posix_clock_desc_put(&cd);
	// One call each, although two were made: the refusals for the read-only file came before the
	// driver was asked.
	EXPECT_EQ(fc.sets, 1);
	EXPECT_EQ(fc.adjusts, 1);
	EXPECT_EQ(posix_clock_read(&rw, nullptr, 16), 16);
	EXPECT_EQ(posix_clock_ioctl(&rw, 0x1234, 0), 0x1234);
	EXPECT_EQ(posix_clock_poll(&rw, nullptr), 1u);
	struct file plain = {};
	EXPECT_EQ(posix_clock_desc_bind(&plain, &cd), -EINVAL) << "not a clock file";

	// The driver goes; open files stay, and nothing reaches it any more.
	posix_clock_unregister(&fc.clock);
	EXPECT_EQ(posix_clock_desc_bind(&rw, &cd), -ENODEV);
	EXPECT_EQ(posix_clock_read(&rw, nullptr, 16), -ENODEV);
	EXPECT_EQ(posix_clock_ioctl(&rw, 1, 0), -ENODEV);
	// Poll returns an event mask, not an error number, so a clock that is gone shows as EPOLLERR.
	EXPECT_EQ(posix_clock_poll(&rw, nullptr), (unsigned int)EPOLLERR);
	struct file late = {};
	EXPECT_EQ(posix_clock_open(&fc.clock, &late), -ENODEV);
	EXPECT_EQ(late.private_data, nullptr);
	EXPECT_EQ(fc.reads, 1);
	EXPECT_EQ(fc.ioctls, 1);
	EXPECT_EQ(fc.polls, 1);
	// Each successful open is owed one release, even after the driver has left; the refused open
	// of late is owed none.
	EXPECT_EQ(posix_clock_release(&ro), 0);
	EXPECT_EQ(posix_clock_release(&rw), 0);
	EXPECT_EQ(fc.releases, 2) << "release still reaches the driver's record";
	EXPECT_EQ(rw.private_data, nullptr);
	// Every read lock was dropped: the writer's lock is free.
	down_write(&fc.clock.rwsem);
	up_write(&fc.clock.rwsem);
}

TEST(posix_clock, missing_driver_operations_are_not_offered)
{
	fake_clock fc;
	clock_init(fc, {});
	struct file rw = {};
	// Opened for writing, so that the set and adjust calls below get past the access check and
	// fail for the missing operation.
	rw.f_mode = FMODE_READ | FMODE_WRITE;
	ASSERT_EQ(posix_clock_open(&fc.clock, &rw), 0) << "no open operation: nothing to refuse";
	struct posix_clock_desc cd;
	ASSERT_EQ(posix_clock_desc_bind(&rw, &cd), 0);
	struct timespec64 ts = {1, 0};
	struct __kernel_timex tx = {};
	EXPECT_EQ(posix_clock_desc_gettime(&cd, &ts), -EOPNOTSUPP);
	EXPECT_EQ(posix_clock_desc_getres(&cd, &ts), -EOPNOTSUPP);
	EXPECT_EQ(posix_clock_desc_settime(&cd, &ts), -EOPNOTSUPP);
	EXPECT_EQ(posix_clock_desc_adjtime(&cd, &tx), -EOPNOTSUPP);
	posix_clock_desc_put(&cd);
	// Each file operation has its own answer when the driver lacks it: an unknown ioctl, an
	// invalid read, and a poll with no events.
	EXPECT_EQ(posix_clock_ioctl(&rw, 1, 0), -ENOTTY);
	EXPECT_EQ(posix_clock_read(&rw, nullptr, 4), -EINVAL);
	EXPECT_EQ(posix_clock_poll(&rw, nullptr), 0u);
	EXPECT_EQ(posix_clock_release(&rw), 0);
}
