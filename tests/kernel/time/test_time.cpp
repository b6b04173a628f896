/*
 * Calls the time system calls and their record-copy helpers directly, with user memory simulated
 * at a fixed address range. A test writes a record at some offset, passes its address in a
 * register set, and then checks the return value together with what changed in user memory, the
 * clock, sys_tz or the vdso data. Page protections are changed to make chosen copies fail. The
 * clock, the zone and the thread flags outlive a single test, so tests set the time they depend on
 * and put back the zone or flags they disturb.
 */
#include "ktest.h"
#include "time_env.h"
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/vdso_datapage.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

using namespace time_env;

namespace {

class time_calls : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		boot();
		// Some uptime, so that the boot moment lies after the epoch.
		run_seconds(1);
	}
	// Resetting on both sides keeps an absent or read-only page from reaching another test, even
	// one that follows a failed assertion.
	void SetUp() override { host_user_reset(); }
	void TearDown() override { host_user_reset(); }

	static unsigned long u(unsigned long off) { return HOST_USER_START + off; }
	// The value is read as signed despite the name, so a comparison with a number above 0x7fffffff
	// needs a cast to u32.
	static s32 u32_at(unsigned long off) { return *(s32 *)u(off); }

	// The first two arguments travel in r3 and r4; an argument left at 0 is a null pointer.
	static struct pt_regs regs(unsigned long a = 0, unsigned long b = 0)
	{
		struct pt_regs r = {};
		r.gpr[3] = a;
		r.gpr[4] = b;
		return r;
	}
	static void set_time(time64_t sec, long nsec = 0)
	{
		// Setting the clock through the kernel interface passes no zone, so the one-time zone warp
		// is left for the system call to trigger.
		struct timespec64 ts = {sec, nsec};
		ASSERT_EQ(do_settimeofday64(&ts), 0);
	}
	static s32 tz_minuteswest_in_vdso()
	{
		// The vdso record is stored big-endian, so it is converted before it is compared.
		return (s32)be32_to_cpu(vdso_time_records()[CS_HRES_COARSE].tz_minuteswest);
	}
};

constexpr unsigned long PG = 4096;

} // namespace

// Must come first: the first zone the system hears of, without a time.
TEST_F(time_calls, a_first_zone_alone_warps_a_local_time_rtc)
{
	set_time(1600000000);
	struct timezone *tz = (struct timezone *)u(0);
	tz->tz_minuteswest = 60;
	tz->tz_dsttime = 0;
	// The null time pointer makes this a call with a zone alone. 60 minutes west means UTC is
	// ahead of local time, so the clock moves forward by 60 * 60 = 3600 seconds.
	struct pt_regs r = regs(0, u(0));
	EXPECT_EQ(sys_settimeofday(&r), 0);
	EXPECT_EQ(sys_tz.tz_minuteswest, 60);
	EXPECT_EQ(tz_minuteswest_in_vdso(), 60);
	EXPECT_EQ(persistent_clock_is_local, 1);
	EXPECT_EQ(ktime_get_real_seconds(), 1600000000 + 3600) << "the RTC kept local time: an hour west";

	tz->tz_minuteswest = 120;
	EXPECT_EQ(sys_settimeofday(&r), 0);
	EXPECT_EQ(ktime_get_real_seconds(), 1600000000 + 3600) << "only once";
	EXPECT_EQ(tz_minuteswest_in_vdso(), 120);
	persistent_clock_is_local = 0;
}

TEST_F(time_calls, time_returns_seconds_past_2038_as_a_success)
{
	set_time(0x80000005LL);
	struct pt_regs r = regs(u(8));
	// Clearing the flag first proves that the call itself sets it. 0x80000005 is negative as a
	// 32-bit result and would otherwise look like an error code.
	current->thread_flags &= ~(unsigned long)_TIF_NOERROR;
	EXPECT_EQ(sys_time(&r), (long)(s32)0x80000005);
	EXPECT_EQ((u32)u32_at(8), 0x80000005u);
	EXPECT_TRUE(current->thread_flags & _TIF_NOERROR) << "the exit path must not take it for an error";

	current->thread_flags &= ~(unsigned long)_TIF_NOERROR;
	struct pt_regs none = regs(0);
	EXPECT_EQ(sys_time(&none), (long)(s32)0x80000005);
	host_user_set_pages(u(PG), PG, HOST_USER_ABSENT);
	current->thread_flags &= ~(unsigned long)_TIF_NOERROR;
	struct pt_regs bad = regs(u(PG));
	// A real failure must leave the flag clear, or the caller would take -EFAULT for a time.
	EXPECT_EQ(sys_time(&bad), -EFAULT);
	EXPECT_FALSE(current->thread_flags & _TIF_NOERROR);
	current->thread_flags &= ~(unsigned long)_TIF_NOERROR;
}

TEST_F(time_calls, stime)
{
	*(s32 *)u(0) = 1234567890;
	*(s32 *)u(4) = -5;
	struct pt_regs ok = regs(u(0)), neg = regs(u(4)), bad = regs(u(PG));
	EXPECT_EQ(sys_stime(&ok), 0);
	EXPECT_EQ(ktime_get_real_seconds(), 1234567890);
	EXPECT_EQ(sys_stime(&neg), -EINVAL) << "the refused time is reported, not hidden";
	EXPECT_EQ(ktime_get_real_seconds(), 1234567890);
	{
		// The arguments are the ones that succeeded above, so only the missing capability can
		// refuse them. It is missing until the end of this block.
		WithoutCaps nocaps;
		EXPECT_EQ(sys_stime(&ok), -EPERM);
	}
	host_user_set_pages(u(PG), PG, HOST_USER_ABSENT);
	EXPECT_EQ(sys_stime(&bad), -EFAULT);
}

TEST_F(time_calls, gettimeofday)
{
	set_time(1600000000, 123456789);
	sys_tz = {-120, 1};
	struct pt_regs r = regs(u(0), u(16));
	EXPECT_EQ(sys_gettimeofday(&r), 0);
	EXPECT_EQ(u32_at(0), 1600000000);
	// 123456789 ns is cut down to 123456 microseconds, not rounded up to 123457.
	EXPECT_EQ(u32_at(4), 123456);
	EXPECT_EQ(u32_at(16), -120);
	EXPECT_EQ(u32_at(20), 1);
	struct pt_regs neither = regs(0, 0);
	EXPECT_EQ(sys_gettimeofday(&neither), 0);

	// A read-only page fails only when the call writes its result. Each pointer is tried alone, so
	// both copies are shown to report the fault.
	host_user_set_pages(u(PG), PG, HOST_USER_RO);
	struct pt_regs tv_ro = regs(u(PG), 0), tz_ro = regs(0, u(PG));
	EXPECT_EQ(sys_gettimeofday(&tv_ro), -EFAULT);
	EXPECT_EQ(sys_gettimeofday(&tz_ro), -EFAULT);
	sys_tz = {0, 0};
}

TEST_F(time_calls, settimeofday)
{
	// The zone limit is 900 minutes, or 15 hours, either way and inclusive: 900 and -900 pass, 901
	// and -901 do not.
	struct {
		s32 sec, usec;
		int minuteswest;
		bool with_tz;
		long want;
	} cases[] = {
		{1600000000, 999999, 0, false, 0},
		{1600000000, 1000000, 0, false, -EINVAL}, // passes the first check, not the second
		{1600000000, -1, 0, false, -EINVAL},
		{1600000000, 0, 900, true, 0},
		{1600000000, 0, -900, true, 0},
		{1600000000, 0, 901, true, -EINVAL},
		{1600000000, 0, -901, true, -EINVAL},
		{-1, 0, 0, false, -EINVAL},
	};
	for (auto &c : cases) {
		*(s32 *)u(0) = c.sec;
		*(s32 *)u(4) = c.usec;
		*(s32 *)u(8) = c.minuteswest;
		*(s32 *)u(12) = 0;
		struct pt_regs r = regs(u(0), c.with_tz ? u(8) : 0);
		EXPECT_EQ(sys_settimeofday(&r), c.want) << c.sec << " " << c.usec << " " << c.minuteswest;
		if (!c.want) {
			struct timespec64 now;
			ktime_get_real_ts64(&now);
			EXPECT_EQ(now.tv_sec, c.sec);
			EXPECT_EQ(now.tv_nsec, c.usec * 1000);
		}
	}

	// The zone stays set when the time is refused: before the boot moment.
	*(s32 *)u(0) = 0;
	*(s32 *)u(4) = 0;
	*(s32 *)u(8) = 300;
	struct pt_regs before_boot = regs(u(0), u(8));
	// At least one second of uptime has passed, so a time of 0 would put the boot moment before
	// the epoch. The zone has already been stored by the time this is refused.
	EXPECT_EQ(sys_settimeofday(&before_boot), -EINVAL);
	EXPECT_EQ(sys_tz.tz_minuteswest, 300);
	EXPECT_EQ(tz_minuteswest_in_vdso(), 300);

	{
		WithoutCaps nocaps;
		*(s32 *)u(8) = 0;
		// The permission check precedes any change: the record now asks for zone 0, yet 300 stays.
		EXPECT_EQ(sys_settimeofday(&before_boot), -EPERM);
		EXPECT_EQ(sys_tz.tz_minuteswest, 300);
	}
	host_user_set_pages(u(PG), PG, HOST_USER_ABSENT);
	struct pt_regs bad_tv = regs(u(PG), 0), bad_tz = regs(u(0), u(PG));
	EXPECT_EQ(sys_settimeofday(&bad_tv), -EFAULT);
	// The time record still holds the refused time 0, so -EFAULT rather than -EINVAL shows that
	// the zone is copied in before the time is judged.
	EXPECT_EQ(sys_settimeofday(&bad_tz), -EFAULT);
	sys_tz = {0, 0};
}

namespace {
// The 32-bit record by offset, independent of the structure definitions.
enum timex32_off {
	// T_END is where the last field stops and T_SIZE is the whole record, so bytes 84 to 127 are
	// padding.
	T_MODES = 0, T_OFFSET = 4, T_FREQ = 8, T_MAXERROR = 12, T_ESTERROR = 16, T_STATUS = 20,
	T_CONSTANT = 24, T_PRECISION = 28, T_TOLERANCE = 32, T_TIME_SEC = 36, T_TIME_USEC = 40,
	T_TICK = 44, T_PPSFREQ = 48, T_JITTER = 52, T_SHIFT = 56, T_STABIL = 60, T_JITCNT = 64,
	T_CALCNT = 68, T_ERRCNT = 72, T_STBCNT = 76, T_TAI = 80, T_END = 84, T_SIZE = 128,
};
} // namespace

TEST_F(time_calls, timex_record_layout_both_ways)
{
	// In: every field sign-extended (modes zero-extended); tai ignored.
	for (unsigned int off = 0; off < T_END; off += 4)
		*(u32 *)u(off) = 0x80000000u | off;
	struct __kernel_timex k;
	ASSERT_EQ(timex32_from_user(&k, (struct old_timex32 *)u(0)), 0);
	EXPECT_EQ(k.modes, 0x80000000u);
	// The list follows the record's order but leaves out modes at offset 0, so in[i] comes from
	// offset 4 * (i + 1). For example, offset is read from 4 as 0x80000004 and must arrive as
	// 0xffffffff80000004.
	s64 in[] = {k.offset, k.freq, k.maxerror, k.esterror, k.status, k.constant, k.precision, k.tolerance,
		    k.time.tv_sec, k.time.tv_usec, k.tick, k.ppsfreq, k.jitter, k.shift, k.stabil, k.jitcnt,
		    k.calcnt, k.errcnt, k.stbcnt};
	for (unsigned int i = 0; i < sizeof(in) / sizeof(in[0]); i++)
		EXPECT_EQ(in[i], (s64)(s32)(0x80000000u | (4 * (i + 1)))) << "field at " << 4 * (i + 1);
	EXPECT_EQ(k.tai, 0);

	// Out: the low 32 bits at each offset, the padding cleared.
	memset((void *)u(PG), 0xaa, T_SIZE);
	struct __kernel_timex o;
	memset(&o, 0, sizeof(o));
	// These bits lie above the low 32 and must vanish on the way out. The fields count from 1 in
	// record order, so the word at off must hold off / 4 + 1: tai at 80 holds 21.
	s64 hi = 0x700000000LL;
	o.modes = 1;
	o.offset = hi | 2;
	o.freq = hi | 3;
	o.maxerror = 4;
	o.esterror = 5;
	o.status = 6;
	o.constant = 7;
	o.precision = 8;
	o.tolerance = 9;
	o.time.tv_sec = hi | 10;
	o.time.tv_usec = 11;
	o.tick = 12;
	o.ppsfreq = 13;
	o.jitter = 14;
	o.shift = 15;
	o.stabil = 16;
	o.jitcnt = 17;
	o.calcnt = 18;
	o.errcnt = 19;
	o.stbcnt = 20;
	o.tai = 21;
	ASSERT_EQ(timex32_to_user(&o, (struct old_timex32 *)u(PG)), 0);
	for (unsigned int off = 0; off < T_END; off += 4)
		EXPECT_EQ(*(u32 *)u(PG + off), off / 4 + 1) << "field at " << off;
	for (unsigned int off = T_END; off < T_SIZE; off++)
		EXPECT_EQ(*(u8 *)u(PG + off), 0) << "padding at " << off;

	host_user_set_pages(u(2 * PG), PG, HOST_USER_ABSENT);
	// The record begins 64 bytes before the absent page, so its first half is accessible and the
	// fault comes in the middle.
	EXPECT_EQ(timex32_from_user(&k, (struct old_timex32 *)u(2 * PG - 64)), -EFAULT);
	EXPECT_EQ(timex32_to_user(&o, (struct old_timex32 *)u(2 * PG - 64)), -EFAULT);
}

TEST_F(time_calls, adjtimex_call)
{
	memset((void *)u(0), 0, T_SIZE);
	*(u32 *)u(T_MODES) = ADJ_OFFSET_SS_READ;
	struct pt_regs r = regs(u(0));
	long ret;
	{
		// Reading the remaining adjustment changes nothing, so it has to work without
		// capabilities.
		WithoutCaps nocaps;
		ret = sys_adjtimex(&r);
	}
	EXPECT_GE(ret, TIME_OK);
	EXPECT_LE(ret, TIME_ERROR);
	EXPECT_EQ(u32_at(T_TICK), 10000);
	EXPECT_EQ(u32_at(T_TOLERANCE), 32768000);
	EXPECT_EQ(u32_at(T_PRECISION), 1);

	*(u32 *)u(T_MODES) = ADJ_ADJTIME;
	EXPECT_EQ(sys_adjtimex(&r), -EINVAL);

	// The result is computed, but a record that cannot be written back fails.
	*(u32 *)u(T_MODES) = 0;
	// The request can still be read from a read-only page, so only the copy back can fail.
	host_user_set_pages(u(0), PG, HOST_USER_RO);
	EXPECT_EQ(sys_adjtimex(&r), -EFAULT);
}

TEST_F(time_calls, time_record_copies)
{
	struct timespec64 ts;
	// 64-bit layout: the upper half of the nanoseconds is ignored on input.
	*(s64 *)u(0) = -3;
	*(u64 *)u(8) = 0xdeadbeef00000007ULL;
	ASSERT_EQ(get_timespec64(&ts, (struct __kernel_timespec *)u(0)), 0);
	EXPECT_EQ(ts.tv_sec, -3);
	EXPECT_EQ(ts.tv_nsec, 7);
	ts.tv_nsec = -2;
	ASSERT_EQ(put_timespec64(&ts, (struct __kernel_timespec *)u(16)), 0);
	EXPECT_EQ(*(s64 *)u(24), -2) << "sign-extended on output";

	// 32-bit layout: seconds sign-extended in, truncated out.
	*(s32 *)u(32) = -7;
	*(s32 *)u(36) = 9;
	ASSERT_EQ(get_old_timespec32(&ts, (void *)u(32)), 0);
	EXPECT_EQ(ts.tv_sec, -7);
	EXPECT_EQ(ts.tv_nsec, 9);
	ts.tv_sec = 0x100000005LL;
	ASSERT_EQ(put_old_timespec32(&ts, (void *)u(40)), 0);
	EXPECT_EQ(u32_at(40), 5);

	// itimerspec: interval first, then value; a fault in either half fails.
	struct itimerspec64 it = {{1, 2}, {3, 4}}, back;
	ASSERT_EQ(put_itimerspec64(&it, (struct __kernel_itimerspec *)u(64)), 0);
	ASSERT_EQ(get_itimerspec64(&back, (struct __kernel_itimerspec *)u(64)), 0);
	EXPECT_EQ(back.it_interval.tv_sec, 1);
	EXPECT_EQ(back.it_value.tv_nsec, 4);
	ASSERT_EQ(put_old_itimerspec32(&it, (struct old_itimerspec32 *)u(128)), 0);
	EXPECT_EQ(u32_at(128), 1);
	// In the 32-bit layout each half takes 8 bytes, so the nanoseconds of the value lie at 128 + 8
	// + 4 = 140.
	EXPECT_EQ(u32_at(140), 4);
	ASSERT_EQ(get_old_itimerspec32(&back, (struct old_itimerspec32 *)u(128)), 0);
	EXPECT_EQ(back.it_value.tv_sec, 3);

	host_user_set_pages(u(PG), PG, HOST_USER_ABSENT);
	// One half is 16 bytes in the 64-bit layout and 8 in the 32-bit one. Starting that far before
	// the absent page leaves the interval accessible and puts the value just beyond it.
	EXPECT_EQ(get_itimerspec64(&back, (struct __kernel_itimerspec *)u(PG - 16)), -EFAULT) << "value half absent";
	EXPECT_EQ(put_itimerspec64(&it, (struct __kernel_itimerspec *)u(PG - 16)), -EFAULT);
	EXPECT_EQ(get_old_itimerspec32(&back, (struct old_itimerspec32 *)u(PG - 8)), -EFAULT);
	EXPECT_EQ(put_old_itimerspec32(&it, (struct old_itimerspec32 *)u(PG - 8)), -EFAULT);
	EXPECT_EQ(get_timespec64(&ts, (struct __kernel_timespec *)u(PG)), -EFAULT);
	EXPECT_EQ(put_old_timespec32(&ts, (void *)u(PG)), -EFAULT);
}
