// Resource limits through the four calls that read and change them, the
// usage report, the process times and the priority calls on the caller.
#include "cred_env.h"
#include <zelvo/resource.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/posix-timers.h>
#include <zelvo/jiffies.h>

namespace {

// An RLIMIT_CPU change moves the process timer kept in the shared init_signals, so the fixture
// saves its expiry and active flag after the base set-up and puts them back before the base
// tear-down.
class rlimit_calls : public CredTest {
protected:
	void SetUp() override
	{
		CredTest::SetUp();
		saved_prof_ = init_signals.cpu_timers.bases[CPUCLOCK_PROF].nextevt;
		saved_active_ = init_signals.cpu_timers.timers_active;
	}
	void TearDown() override
	{
		init_signals.cpu_timers.bases[CPUCLOCK_PROF].nextevt = saved_prof_;
		init_signals.cpu_timers.timers_active = saved_active_;
		CredTest::TearDown();
	}
	// Writes the pair at user offset 0, over whatever an earlier call left there, and returns the
	// raw result: 0 or a negative error.
	static long set(unsigned int res, unsigned long cur, unsigned long max)
	{
		uptr<unsigned long>(0)[0] = cur;
		uptr<unsigned long>(0)[1] = max;
		return sc(sys_setrlimit, res, uaddr(0));
	}
	u64 saved_prof_ = 0;
	bool saved_active_ = false;
};

} // namespace

TEST_F(rlimit_calls, soft_and_hard_rules)
{
	EXPECT_EQ(set(RLIMIT_CORE, 10, 5), -EINVAL) << "soft above hard, even privileged";
	EXPECT_EQ(set(16, 0, 0), -EINVAL);
	EXPECT_EQ(set(RLIMIT_NOFILE, 1024, 1048577), -EPERM) << "above nr_open";
	ASSERT_EQ(set(RLIMIT_CORE, 0, 1000), 0);

	// The hard limit of 1000 was set while still privileged. Without privilege 1000 is now the
	// highest value allowed: 1001 would raise it, while 500 only lowers it.
	become(user_cred(1000, 1000));
	EXPECT_EQ(set(RLIMIT_CORE, 1000, 1000), 0) << "the soft limit up to the hard one";
	EXPECT_EQ(set(RLIMIT_CORE, 1000, 1001), -EPERM) << "the hard limit needs capability 24";
	EXPECT_EQ(set(RLIMIT_CORE, 10, 500), 0) << "lowering needs nothing";
	EXPECT_EQ(init_signals.limits[RLIMIT_CORE].rlim_max, 500ul);
	EXPECT_EQ(sc(sys_setrlimit, RLIMIT_CORE, uaddr(HOST_USER_SIZE)), -EFAULT);
}

TEST_F(rlimit_calls, infinity_through_the_three_readers)
{
	auto *rec64 = uptr<u64>(64);
	// Both 64-bit values are at or above the 32-bit infinity 0xffffffff, so both are stored as
	// RLIM_INFINITY; reading them back widens that to 64 one bits.
	rec64[0] = 0xffffffffULL;
	rec64[1] = 0x100000000ULL;
	ASSERT_EQ(sc(sys_prlimit64, 0, RLIMIT_FSIZE, uaddr(64), uaddr(96)), 0);
	EXPECT_EQ(init_signals.limits[RLIMIT_FSIZE].rlim_cur, RLIM_INFINITY);
	EXPECT_EQ(init_signals.limits[RLIMIT_FSIZE].rlim_max, RLIM_INFINITY);
	ASSERT_EQ(sc(sys_prlimit64, 0, RLIMIT_FSIZE, 0, uaddr(96)), 0);
	EXPECT_EQ(uptr<u64>(96)[0], ~0ULL);
	EXPECT_EQ(uptr<u64>(96)[1], ~0ULL);

	ASSERT_EQ(sc(sys_getrlimit, RLIMIT_FSIZE, uaddr(0)), 0);
	// The old reader caps an infinite limit at the largest signed 32-bit value; the newer one
	// hands out all ones.
	EXPECT_EQ(uptr<u32>(0)[0], 0x7fffffffu);
	ASSERT_EQ(sc(sys_ugetrlimit, RLIMIT_FSIZE, uaddr(0)), 0);
	EXPECT_EQ(uptr<u32>(0)[0], 0xffffffffu);
	EXPECT_EQ(uptr<u32>(0)[1], 0xffffffffu);
	EXPECT_EQ(sc(sys_getrlimit, 16, uaddr(0)), -EINVAL);

	EXPECT_EQ(sc(sys_prlimit64, 99999, RLIMIT_FSIZE, 0, uaddr(96)), -ESRCH);
	rec64[0] = 5;
	rec64[1] = 4;
	EXPECT_EQ(sc(sys_prlimit64, 0, RLIMIT_FSIZE, uaddr(64), uaddr(96)), -EINVAL);
	EXPECT_EQ(init_signals.limits[RLIMIT_FSIZE].rlim_cur, RLIM_INFINITY) << "nothing changed";
}

TEST_F(rlimit_calls, a_cpu_limit_rearms_the_process_timer)
{
	// Starts with no expiry pending, so the new limit is the earliest one: 3 s x 1000000000 =
	// 3000000000 ns.
	init_signals.cpu_timers.bases[CPUCLOCK_PROF].nextevt = U64_MAX;
	ASSERT_EQ(set(RLIMIT_CPU, 3, RLIM_INFINITY), 0);
	EXPECT_EQ(init_signals.cpu_timers.bases[CPUCLOCK_PROF].nextevt, 3000000000ULL);
	EXPECT_TRUE(init_signals.cpu_timers.timers_active);
	ASSERT_EQ(set(RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY), 0);
	EXPECT_EQ(init_signals.cpu_timers.bases[CPUCLOCK_PROF].nextevt, 3000000000ULL) << "infinity arms nothing";
}

TEST_F(rlimit_calls, usage_times_and_priorities_of_the_caller)
{
	EXPECT_EQ(sc(sys_getrusage, RUSAGE_BOTH, uaddr(0)), -EINVAL);
	EXPECT_EQ(sc(sys_getrusage, 2, uaddr(0)), -EINVAL);
	// Both fields get the same value, which leaves nothing over for system time: 1500002000 ns
	// come out as 1 s and 500002 us. The old values go back before the priority checks.
	u64 saved_ut = current->utime, saved_rt = current->fair_entity.total_runtime_ns;
	// 1.5 s and 2 us, all of it in user mode.
	current->utime = current->fair_entity.total_runtime_ns = 1500000000ULL + 2000;
	init_signals.cmin_flt = 7;
	ASSERT_EQ(sc(sys_getrusage, RUSAGE_SELF, uaddr(0)), 0);
	auto *r = uptr<struct rusage>(0);
	EXPECT_EQ(r->ru_utime.tv_sec, 1);
	EXPECT_EQ(r->ru_utime.tv_usec, 500002);
	ASSERT_EQ(sc(sys_getrusage, RUSAGE_CHILDREN, uaddr(0)), 0);
	EXPECT_EQ(r->ru_minflt, 7u);
	// The caller's own 1.5 s must not show up in the children's record.
	EXPECT_EQ(r->ru_utime.tv_sec, 0);
	ASSERT_EQ(sc(sys_getrusage, RUSAGE_THREAD, uaddr(0)), 0);
	EXPECT_EQ(r->ru_utime.tv_sec, 1);
	// Only 8 bytes are left before the end of user memory, fewer than the record needs.
	EXPECT_EQ(sc(sys_getrusage, RUSAGE_SELF, uaddr(HOST_USER_SIZE - 8)), -EFAULT);

	long ticks = sc(sys_times, 0);
	// A tick count may have its top bit set and look like a negative error, so only the low 32
	// bits are compared.
	EXPECT_EQ((u32)ticks, (u32)get_jiffies_64()) << "a null record still reports the ticks";
	ASSERT_EQ((u32)sc(sys_times, uaddr(0)), (u32)get_jiffies_64());
	// 1.5 s at 100 clock ticks a second.
	EXPECT_EQ(uptr<u32>(0)[0], 150u);
	current->utime = saved_ut;
	current->fair_entity.total_runtime_ns = saved_rt;
	clear_tsk_thread_flag(current, _TIF_NOERROR);

	ASSERT_EQ(task_nice(current), 0);
	// The call returns 20 minus the nice value, which keeps valid results positive and apart from
	// errors.
	EXPECT_EQ(sc(sys_getpriority, PRIO_PROCESS, 0), 20);
	EXPECT_EQ(sc(sys_getpriority, 3, 0), -EINVAL);
	EXPECT_EQ(sc(sys_setpriority, PRIO_USER, 4242, 0), -ESRCH) << "a user without a record";
	EXPECT_EQ(sc(sys_getpriority, PRIO_USER, 4242), -ESRCH);
	EXPECT_EQ(sc(sys_getpriority, PRIO_PROCESS, 99999), -ESRCH);
}
