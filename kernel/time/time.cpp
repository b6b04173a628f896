// Conversions between ticks (100 a second), nanoseconds, microseconds,
// milliseconds and second/nanosecond pairs; the copies of time records to
// and from user space; and the oldest time-of-day system calls. Durations
// too large for a relative tick offset saturate to MAX_JIFFY_OFFSET.
#include <zelvo/jiffies.h>
#include <zelvo/time.h>
#include <zelvo/timex.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timekeeper_internal.h>
#include <zelvo/security.h>
#include <zelvo/syscalls.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <arch/ptrace.h>

// Converts durations and dates between units by plain arithmetic, and carries time records across
// the user boundary for the system calls at the end. Those calls take user pointers from gpr[3]
// and gpr[4], widen 32-bit records into 64-bit kernel ones, hand them to the timekeeping code and
// narrow the results on the way out. The conversions keep no state. What lasts between calls is
// sys_tz, which setting the time zone replaces and sys_gettimeofday reports, and the first-zone
// flag in do_settimeofday_tz.
struct timezone sys_tz;

// The product is cut to 32 bits, so a large tick count wraps instead of saturating.
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (MSEC_PER_SEC / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (USEC_PER_SEC / HZ)); }
u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }
u64 jiffies64_to_msecs(u64 j) { return j * (MSEC_PER_SEC / HZ); }

unsigned long __msecs_to_jiffies(unsigned int m)
{
	// Values from 2^31 up count as endless; this also keeps the addition below from wrapping.
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	// Rounds up so that a wait is not cut short: 1 and 10 ms give 1 tick, 11 ms gives 2.
	return (m + 9) / 10;
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
	// The limit lies 20,000 below 2^32, so adding 9999 cannot wrap.
	if (u > 0xFFFFB1E0u)
		return MAX_JIFFY_OFFSET;
	return (u + 9999) / 10000;
}

// Rounds down, unlike the two conversions above: 19,999,999 ns is 1 tick.
unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)(n / TICK_NSEC); }
u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }
u64 nsecs_to_user_ticks(u64 n) { return n / TICK_NSEC; }

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	u64 sec = (u64)value->tv_sec;
	// The cap is 10,737,418 s times 100 ticks, so results meet it without a jump. Negative seconds
	// get the cap too, not zero.
	if (value->tv_sec < 0 || sec >= 10737418ULL)
		return 1073741800UL;
	// Seconds scaled by 100 * 2^25; nanoseconds rounded up to ticks in the
	// same fixed point (1,801,439,851 is 2^54 / 10^7 rounded up).
	u64 a = sec * 3355443200ULL;
	// With 1 s and 1 ns, b is 2^25, exactly one tick, and the sum shifts down to 101. A multiplier
	// rounded down would leave b one short of 2^25 and lose that tick.
	u64 b = ((u64)(value->tv_nsec + 9999999) * 1801439851ULL) >> 29;
	return (unsigned long)((a + b) >> 25);
}

void jiffies_to_timespec64(unsigned long j, struct timespec64 *value)
{
	// Widened before multiplying, so the product is formed in 64 bits; 250 ticks become 2 s and
	// 500,000,000 ns.
	u64 ns = (u64)j * TICK_NSEC;
	value->tv_sec = (time64_t)(ns / NSEC_PER_SEC);
	value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = {0, 0};
	if (!nsec)
		return ts;
	s64 sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	// Division truncates towards zero, but tv_nsec must not be negative, so one second is
	// borrowed: -1 ns becomes -1 s plus 999,999,999 ns.
	if (rem < 0) {
		sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_sec = sec;
	ts.tv_nsec = (long)rem;
	return ts;
}

struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);
	// tv_nsec is already non-negative here, so dropping the part below a microsecond rounds
	// towards the past, even for negative times.
	struct __kernel_old_timeval tv = {(long)ts.tv_sec, ts.tv_nsec / 1000};
	return tv;
}

// Brings nsec into 0 to 999,999,999 by moving whole seconds into sec. Each pass moves one second,
// so the running time grows with the size of nsec.
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	// Unsigned steps: saturating callers check for the wrap themselves.
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		sec = (time64_t)((u64)sec + 1);
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		sec = (time64_t)((u64)sec - 1);
	}
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

struct timespec64 timespec64_add_saturating(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 res;
	set_normalized_timespec64(&res, (time64_t)((u64)lhs.tv_sec + (u64)rhs.tv_sec), (s64)lhs.tv_nsec + rhs.tv_nsec);
	// A sum that wrapped is smaller than an operand. This holds only for non-negative seconds: 5 s
	// plus -1 s gives 4, which is below 5 and would come back as TIME64_MAX.
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

// Counts seconds from 1970 for a Gregorian date without checking the ranges; an hour of 24 simply
// runs into the next day.
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
		  unsigned int sec)
{
	// March is the first month, so that the leap day ends the year.
	if ((int)(mon -= 2) <= 0) {
		mon += 12;
		year -= 1;
	}
	// For 1 January 1970 the shifted date is month 11 of 1969: 477 leap days, 336 days for the
	// months and 1 for the day, plus 718,685, make 719,499, so the result is 0. Earlier dates wrap
	// in unsigned arithmetic and turn negative in the final cast.
	u64 days = (u64)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + (u64)year * 365 - 719499;
	return (time64_t)(((days * 24 + hour) * 60 + min) * 60 + sec);
}

// User copies. Each copy either completes or reports -EFAULT.

int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec __user *uts)
{
	struct __kernel_timespec kts;
	// Copied into a local first, so ts keeps its old contents on a fault.
	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	// 32-bit programs may leave garbage in the upper half.
	ts->tv_nsec = (long)(s32)kts.tv_nsec;
	return 0;
}

int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec __user *uts)
{
	struct __kernel_timespec kts = {ts->tv_sec, (s64)ts->tv_nsec};
	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

// Only copies and widens; checking the nanosecond range is left to the caller, as sys_nanosleep
// does.
int get_old_timespec32(struct timespec64 *ts, const void __user *uts)
{
	struct old_timespec32 t;
	if (copy_from_user(&t, uts, sizeof(t)))
		return -EFAULT;
	ts->tv_sec = t.tv_sec;
	ts->tv_nsec = t.tv_nsec;
	return 0;
}

int put_old_timespec32(const struct timespec64 *ts, void __user *uts)
{
	// Seconds beyond the signed 32-bit range keep only their low 32 bits.
	struct old_timespec32 t = {(s32)ts->tv_sec, (s32)ts->tv_nsec};
	return copy_to_user(uts, &t, sizeof(t)) ? -EFAULT : 0;
}

int get_itimerspec64(struct itimerspec64 *it, const struct __kernel_itimerspec __user *uit)
{
	// The interval goes first, so a fault in the second copy leaves it_interval already replaced;
	// on an error the record must not be used.
	int ret = get_timespec64(&it->it_interval, &uit->it_interval);
	return ret ? ret : get_timespec64(&it->it_value, &uit->it_value);
}

int put_itimerspec64(const struct itimerspec64 *it, struct __kernel_itimerspec __user *uit)
{
	int ret = put_timespec64(&it->it_interval, &uit->it_interval);
	return ret ? ret : put_timespec64(&it->it_value, &uit->it_value);
}

int get_old_itimerspec32(struct itimerspec64 *its, const struct old_itimerspec32 __user *uits)
{
	int ret = get_old_timespec32(&its->it_interval, &uits->it_interval);
	return ret ? ret : get_old_timespec32(&its->it_value, &uits->it_value);
}

int put_old_itimerspec32(const struct itimerspec64 *its, struct old_itimerspec32 __user *uits)
{
	int ret = put_old_timespec32(&its->it_interval, &uits->it_interval);
	return ret ? ret : put_old_timespec32(&its->it_value, &uits->it_value);
}

int timex32_from_user(struct __kernel_timex *txc, const struct old_timex32 __user *utp)
{
	struct old_timex32 tx32;

	// Cleared before the copy, so txc is all zero after a fault, and tai, which is not taken from
	// the user, reads as zero.
	memset(txc, 0, sizeof(*txc));
	if (copy_from_user(&tx32, utp, sizeof(tx32)))
		return -EFAULT;
	txc->modes = tx32.modes;
	txc->offset = tx32.offset;
	txc->freq = tx32.freq;
	txc->maxerror = tx32.maxerror;
	txc->esterror = tx32.esterror;
	txc->status = tx32.status;
	txc->constant = tx32.constant;
	txc->precision = tx32.precision;
	txc->tolerance = tx32.tolerance;
	txc->time.tv_sec = tx32.time.tv_sec;
	txc->time.tv_usec = tx32.time.tv_usec;
	txc->tick = tx32.tick;
	txc->ppsfreq = tx32.ppsfreq;
	txc->jitter = tx32.jitter;
	txc->shift = tx32.shift;
	txc->stabil = tx32.stabil;
	txc->jitcnt = tx32.jitcnt;
	txc->calcnt = tx32.calcnt;
	txc->errcnt = tx32.errcnt;
	txc->stbcnt = tx32.stbcnt;
	return 0;
}

int timex32_to_user(const struct __kernel_timex *txc, struct old_timex32 __user *utp)
{
	struct old_timex32 tx32;

	// The record is copied out whole, so bytes that no assignment fills must be zero rather than
	// old stack contents.
	memset(&tx32, 0, sizeof(tx32));
	tx32.modes = txc->modes;
	tx32.offset = (s32)txc->offset;
	tx32.freq = (s32)txc->freq;
	tx32.maxerror = (s32)txc->maxerror;
	tx32.esterror = (s32)txc->esterror;
	tx32.status = txc->status;
	tx32.constant = (s32)txc->constant;
	tx32.precision = (s32)txc->precision;
	tx32.tolerance = (s32)txc->tolerance;
	tx32.time.tv_sec = (s32)txc->time.tv_sec;
	tx32.time.tv_usec = (s32)txc->time.tv_usec;
	tx32.tick = (s32)txc->tick;
	tx32.ppsfreq = (s32)txc->ppsfreq;
	tx32.jitter = (s32)txc->jitter;
	tx32.shift = txc->shift;
	tx32.stabil = (s32)txc->stabil;
	tx32.jitcnt = (s32)txc->jitcnt;
	tx32.calcnt = (s32)txc->calcnt;
	tx32.errcnt = (s32)txc->errcnt;
	tx32.stbcnt = (s32)txc->stbcnt;
	// Reported to the user only; timex32_from_user does not read it back.
	tx32.tai = txc->tai;
	return copy_to_user(utp, &tx32, sizeof(tx32)) ? -EFAULT : 0;
}

// The time-of-day system calls.

static int get_user_s32(s32 *val, const void __user *uaddr)
{
	return copy_from_user(val, uaddr, sizeof(*val)) ? -EFAULT : 0;
}

static int put_user_s32(s32 val, void __user *uaddr)
{
	return copy_to_user(uaddr, &val, sizeof(val)) ? -EFAULT : 0;
}

long sys_time(struct pt_regs *regs)
{
	void __user *tloc = (void __user *)regs->gpr[3];
	s32 secs = (s32)ktime_get_real_seconds();

	if (tloc && put_user_s32(secs, tloc))
		return -EFAULT;
	// Dates past 2038 are negative as a 32-bit value, yet no error.
	force_successful_syscall_return();
	return secs;
}

long sys_stime(struct pt_regs *regs)
{
	s32 secs;
	if (get_user_s32(&secs, (const void __user *)regs->gpr[3]))
		return -EFAULT;
	struct timespec64 tv = {secs, 0};
	int err = cap_time_setting_allowed(&tv, nullptr);
	if (err)
		return err;
	return do_settimeofday64(&tv);
}

long sys_gettimeofday(struct pt_regs *regs)
{
	struct old_timeval32 __user *tv = (struct old_timeval32 __user *)regs->gpr[3];
	struct timezone __user *tz = (struct timezone __user *)regs->gpr[4];

	if (tv) {
		struct timespec64 ts;
		// One reading supplies both fields, so seconds and microseconds belong to the same moment.
		ktime_get_real_ts64(&ts);
		if (put_user_s32((s32)ts.tv_sec, &tv->tv_sec) ||
		    put_user_s32((s32)(ts.tv_nsec / NSEC_PER_USEC), &tv->tv_usec))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

// Either pointer may be null, meaning that part stays as it is. The time, the permission and the
// zone range are checked before anything changes, but the zone is stored before the clock is set,
// so it remains even if do_settimeofday64 fails.
int do_settimeofday_tz(const struct timespec64 *tv, const struct timezone *tz)
{
	static bool firsttime = true;

	if (tv && !timespec64_valid_settable(tv))
		return -EINVAL;
	int err = cap_time_setting_allowed(tv, tz);
	if (err)
		return err;
	if (tz) {
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -EINVAL;
		sys_tz = *tz;
		vdso_update_tz();
		// A first zone without a time tells a clock that kept local time.
		if (firsttime) {
			// Cleared by the first accepted zone even when a time comes with it, so the warp can
			// happen at most once, and not after such a call.
			firsttime = false;
			if (!tv) {
				timekeeper_warp_local();
				return 0;
			}
		}
	}
	return tv ? do_settimeofday64(tv) : 0;
}

long sys_settimeofday(struct pt_regs *regs)
{
	struct old_timeval32 __user *tv = (struct old_timeval32 __user *)regs->gpr[3];
	struct timezone __user *tz = (struct timezone __user *)regs->gpr[4];
	struct timespec64 new_ts;
	struct timezone new_tz;

	if (tv) {
		s32 secs, usecs;
		if (get_user_s32(&secs, &tv->tv_sec) || get_user_s32(&usecs, &tv->tv_usec))
			return -EFAULT;
		// As unsigned, a negative count is at least 2^31, so one comparison rejects it along with
		// counts that are too large.
		if ((u32)usecs > USEC_PER_SEC)
			return -EINVAL;
		new_ts.tv_sec = secs;
		new_ts.tv_nsec = usecs * NSEC_PER_USEC;
	}
	if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
		return -EFAULT;
	// A record the user did not supply is uninitialised, so a null pointer is passed in its place.
	return do_settimeofday_tz(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long sys_adjtimex(struct pt_regs *regs)
{
	struct old_timex32 __user *utp = (struct old_timex32 __user *)regs->gpr[3];
	struct __kernel_timex txc;

	int err = timex32_from_user(&txc, utp);
	if (err)
		return err;
	int ret = adjtimex_apply(&txc);
	// Written back whatever adjtimex_apply returned. A fault here replaces its result, though an
	// adjustment already made stays in force.
	err = timex32_to_user(&txc, utp);
	return err ? err : ret;
}
