// The kernel clock discipline driven through adjtimex: status, time
// constant, error estimates, frequency and phase offsets and the leap-second
// state machine, turned into the length of each tick that timekeeping
// accumulates; the classic adjtime slew; and, while the clock is
// synchronised, copying the wall clock into the RTC every 11 minutes. There
// is no pulse-per-second discipline: its fields read back as zero.
//
// Everything but the RTC work changes under the timekeeper lock, inside the
// timekeeper's sequence section.
#include <zelvo/timex.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/hrtimer.h>
#include <zelvo/workqueue.h>
#include <zelvo/rtc.h>
#include <zelvo/printk.h>
#include <zelvo/kstrtox.h>
#include <zelvo/math64.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include "ntp_internal.h"
#include <zelvo/init.h>

/* The scaled length of one nominal second: ticks of 10,000 us. */
#define NTP_TICK_LEN_NOMINAL ((s64)NTP_INTERVAL_LENGTH << NTP_SCALE_SHIFT)
// Bounds ntp_freq in both directions.
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MAXSEC 2048
#define MINSEC 256
#define SHIFT_PLL 2
#define SHIFT_FLL 2
#define MAXERROR_GROWTH 500
#define MAX_TICKADJ 500
// The slew limit per tick: 500,000 ns a second over 100 ticks is 5,000 ns. Shifting before
// dividing keeps the fraction.
#define MAX_TICKADJ_SCALED (((s64)(MAX_TICKADJ * NSEC_PER_USEC) << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ)
#define PPM_SCALE_INV_SHIFT 19
// Together with the shift above, this undoes PPM_SCALE by multiplying and shifting when
// ntp_adjtimex reports the frequency.
#define PPM_SCALE_INV 34359739LL

static int ntp_state = TIME_OK;
static int ntp_status = STA_UNSYNC;
// Phase still to be corrected, in scaled nanoseconds per tick, not per second.
static s64 ntp_offset;
// Used as a shift count, so each step up halves the share of the offset corrected in a second.
static long ntp_constant = 2;
static long ntp_maxerror = NTP_PHASE_LIMIT;
static long ntp_esterror = NTP_PHASE_LIMIT;
// Scaled nanoseconds added to each second.
static s64 ntp_freq;
static time64_t ntp_reftime;
static long ntp_adjtime_usec;
static s64 ntp_tick_adj;
static u32 ntp_tick_usec = 10000;
u32 ntp_tick_nsec = NTP_INTERVAL_LENGTH;
// The base holds the steady rate. The length below adds this second's phase and slew shares to it.
static s64 ntp_tick_len_base = NTP_TICK_LEN_NOMINAL;
static s64 ntp_tick_len = NTP_TICK_LEN_NOMINAL;
// TIME64_MAX means that no leap is scheduled, which keeps comparisons with the current second
// false.
static time64_t ntp_next_leap_sec = TIME64_MAX;
int persistent_clock_is_local;

// Rounds towards zero for both signs: -5 shifted by 1 gives -2, where an arithmetic shift would
// give -3. Positive and negative corrections thus behave alike.
static s64 shift_right_signed(s64 v, unsigned int s) { return v < 0 ? -(s64)((u64)-v >> s) : (s64)((u64)v >> s); }
static s64 shift_left_signed(s64 v, unsigned int s) { return (s64)((u64)v << s); }

// Sums the length of a second and divides it into ticks. At the defaults this is 10,000,000 ns a
// tick; a frequency of +50,000 ns a second makes it 10,000,500. Changes to the tick, frequency or
// boot adjustment have no effect until this runs.
static void ntp_recompute_frequency(void)
{
	s64 second_length = shift_left_signed((s64)ntp_tick_usec * NSEC_PER_USEC * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);

	second_length += ntp_tick_adj;
	second_length += ntp_freq;
	s64 new_base = (s64)div_u64((u64)second_length, NTP_INTERVAL_FREQ);
	ntp_tick_nsec = (u32)(new_base >> NTP_SCALE_SHIFT);
	// Keep any phase or slew already added to the current interval.
	ntp_tick_len += new_base - ntp_tick_len_base;
	ntp_tick_len_base = new_base;
}

void ntp_reset(void)
{
	ntp_adjtime_usec = 0;
	ntp_status |= STA_UNSYNC;
	ntp_maxerror = NTP_PHASE_LIMIT;
	ntp_esterror = NTP_PHASE_LIMIT;
	ntp_recompute_frequency();
	// The recomputation carries old phase and slew shares over, so they are dropped here. The
	// learned frequency in ntp_freq survives a reset.
	ntp_tick_len = ntp_tick_len_base;
	ntp_offset = 0;
	ntp_next_leap_sec = TIME64_MAX;
}

s64 ntp_current_tick_length(void) { return ntp_tick_len; }

ktime_t ntp_next_leap_ktime(void)
{
	// Announces insertions, not deletions. The flag is tested too because it can be withdrawn
	// before the state machine has left TIME_INS.
	if (ntp_state == TIME_INS && (ntp_status & STA_INS))
		return ktime_set(ntp_next_leap_sec, 0);
	return KTIME_MAX;
}

// Advances the leap state for the second that begins at secs and sets the tick length for it.
// Returns the step for the wall clock: -1 repeats a second, 1 skips one, 0 leaves it alone.
int ntp_second_overflow(time64_t secs)
{
	int leap = 0;
	s32 rem;

	switch (ntp_state) {
	case TIME_OK:
		if (ntp_status & STA_INS) {
			ntp_state = TIME_INS;
			// Finds the next midnight: 100 s into a day, rem is 100 and the leap lies 86,300 s
			// ahead.
			div_s64_rem(secs, 86400, &rem);
			ntp_next_leap_sec = secs + 86400 - rem;
		} else if (ntp_status & STA_DEL) {
			ntp_state = TIME_DEL;
			// The added second aims at 23:59:59, the one to be skipped: 100 s into a day, rem is
			// 101 and the target is second 86,399 of that day.
			div_s64_rem(secs + 1, 86400, &rem);
			ntp_next_leap_sec = secs + 86400 - rem;
		}
		break;
	case TIME_INS:
		// Clearing the flag before the leap cancels it.
		if (!(ntp_status & STA_INS)) {
			ntp_next_leap_sec = TIME64_MAX;
			ntp_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = -1;
			ntp_state = TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(ntp_status & STA_DEL)) {
			ntp_next_leap_sec = TIME64_MAX;
			ntp_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = 1;
			ntp_next_leap_sec = TIME64_MAX;
			ntp_state = TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp_next_leap_sec = TIME64_MAX;
		ntp_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		// Waits here until both flags are cleared; otherwise a flag left set would schedule
		// another leap for the next day.
		if (!(ntp_status & (STA_INS | STA_DEL)))
			ntp_state = TIME_OK;
		break;
	}

	// The error bound grows while nobody updates it.
	ntp_maxerror += MAXERROR_GROWTH;
	// Reaching past the limit also marks the clock unsynchronised, which ends the RTC updates.
	if (ntp_maxerror > NTP_PHASE_LIMIT) {
		ntp_maxerror = NTP_PHASE_LIMIT;
		ntp_status |= STA_UNSYNC;
	}

	// A share of the remaining phase offset goes into the next second.
	ntp_tick_len = ntp_tick_len_base;
	// With constant 2 the shift is 4, so a sixteenth goes in. An offset of 1.6 ms is stored as
	// 16,000 ns per tick; 1,000 ns is added to each of 100 ticks, correcting 0.1 ms.
	s64 delta = shift_right_signed(ntp_offset, SHIFT_PLL + ntp_constant);
	ntp_offset -= delta;
	ntp_tick_len += delta;

	// The adjtime slew: at most 500 us a second.
	if (ntp_adjtime_usec > MAX_TICKADJ) {
		// A request of 1,200 us takes three seconds: 500, 500, then 200, the last as 2,000 ns per
		// tick.
		ntp_adjtime_usec -= MAX_TICKADJ;
		ntp_tick_len += MAX_TICKADJ_SCALED;
	} else if (ntp_adjtime_usec < -MAX_TICKADJ) {
		ntp_adjtime_usec += MAX_TICKADJ;
		ntp_tick_len -= MAX_TICKADJ_SCALED;
	} else if (ntp_adjtime_usec) {
		ntp_tick_len += shift_left_signed((s64)ntp_adjtime_usec * NSEC_PER_USEC / NTP_INTERVAL_FREQ,
						  NTP_SCALE_SHIFT);
		ntp_adjtime_usec = 0;
	}
	return leap;
}

// Derives a frequency correction from the offset gathered since the last update. Intervals under
// 256 s give 0, which also keeps zero out of the division. Up to 2,048 s STA_FLL must be set;
// beyond that it applies regardless.
static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	ntp_status &= ~STA_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(ntp_status & STA_FLL) && secs <= MAXSEC)
		return 0;
	ntp_status |= STA_MODE;
	// A quarter of the measured drift is used: 1,024,000 ns over 1,024 s is 1,000 ns a second,
	// giving 250.
	return div64_s64(shift_left_signed(offset64, NTP_SCALE_SHIFT - SHIFT_FLL), secs);
}

static void ntp_phase_update(long offset)
{
	if (!(ntp_status & STA_PLL))
		return;

	if (!(ntp_status & STA_NANO)) {
		// Clamping before the multiplication keeps the product within a 32-bit long.
		offset = clamp(offset, -USEC_PER_SEC, USEC_PER_SEC);
		offset *= NSEC_PER_USEC;
	}
	offset = clamp(offset, -MAXPHASE, MAXPHASE);

	time64_t now = timekeeping_wall_seconds_unlocked();
	long secs = (long)(now - ntp_reftime);
	// Zero seconds makes both loop shares zero, so the phase is still corrected while the
	// frequency stays put.
	if (ntp_status & STA_FREQHOLD)
		secs = 0;
	ntp_reftime = now;

	s64 offset64 = offset;
	s64 freq_adj = ntp_update_offset_fll(offset64, secs);

	// The phase-locked loop's share, over at most its time constant.
	if (secs > (1L << (SHIFT_PLL + 1 + ntp_constant)))
		secs = 1L << (SHIFT_PLL + 1 + ntp_constant);
	// With constant 2 the interval is capped at 32 s and the shift removes 12 bits: 1,024,000 ns
	// after 16 s adds 4,000 ns a second.
	freq_adj += shift_left_signed(offset64 * secs, NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + ntp_constant));

	freq_adj = min(freq_adj + ntp_freq, MAXFREQ_SCALED);
	ntp_freq = max(freq_adj, -MAXFREQ_SCALED);
	// Replaces what was left of the earlier offset instead of adding to it, spread over the ticks
	// of a second.
	ntp_offset = div64_s64(shift_left_signed(offset64, NTP_SCALE_SHIFT), NTP_INTERVAL_FREQ);
}

static void ntp_process_status(const struct __kernel_timex *txc)
{
	if ((ntp_status & STA_PLL) && !(txc->status & STA_PLL)) {
		ntp_state = TIME_OK;
		ntp_status = STA_UNSYNC;
		ntp_next_leap_sec = TIME64_MAX;
	}
	// Turning the loop on starts its time reference now.
	if (!(ntp_status & STA_PLL) && (txc->status & STA_PLL))
		ntp_reftime = timekeeping_wall_seconds_unlocked();
	// Read-only bits keep the kernel's values; the rest come from the caller.
	ntp_status &= STA_RONLY;
	ntp_status |= txc->status & ~STA_RONLY;
}

// The order matters: status and unit come first because the time constant and offset depend on
// STA_NANO, the constant precedes the offset that uses it, and the tick length is recomputed last.
static void ntp_process_modes(const struct __kernel_timex *txc, s32 *time_tai)
{
	if (txc->modes & ADJ_STATUS)
		ntp_process_status(txc);
	if (txc->modes & ADJ_NANO)
		ntp_status |= STA_NANO;
	if (txc->modes & ADJ_MICRO)
		ntp_status &= ~STA_NANO;
	if (txc->modes & ADJ_FREQUENCY)
		ntp_freq = clamp(txc->freq * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	if (txc->modes & ADJ_MAXERROR)
		ntp_maxerror = (long)clamp<s64>(txc->maxerror, 0, NTP_PHASE_LIMIT);
	if (txc->modes & ADJ_ESTERROR)
		ntp_esterror = (long)clamp<s64>(txc->esterror, 0, NTP_PHASE_LIMIT);
	if (txc->modes & ADJ_TIMECONST) {
		long c = (long)clamp<s64>(txc->constant, 0, MAXTC);
		// In microsecond mode a requested 1 becomes 5. The limit is applied again because adding 4
		// can exceed it.
		if (!(ntp_status & STA_NANO))
			c += 4;
		ntp_constant = min(c, (long)MAXTC);
	}
	// Shares the constant field with ADJ_TIMECONST. A value out of range is ignored without an
	// error.
	if ((txc->modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= MAX_TAI_OFFSET)
		*time_tai = (s32)txc->constant;
	if (txc->modes & ADJ_OFFSET)
		ntp_phase_update((s32)txc->offset);
	if (txc->modes & ADJ_TICK)
		ntp_tick_usec = (u32)txc->tick;
	if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
		ntp_recompute_frequency();
}

int ntp_adjtimex(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai)
{
	int result;

	if (txc->modes & ADJ_ADJTIME) {
		long save_adjust = ntp_adjtime_usec;
		// Together with ADJ_ADJTIME this bit makes the call a pure read. Either way the caller
		// gets the slew that was pending before.
		if (!(txc->modes & ADJ_NANO)) {
			ntp_adjtime_usec = (s32)txc->offset;
			ntp_recompute_frequency();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			ntp_process_modes(txc, time_tai);
		// Multiplying by the tick rate turns the per-tick value back into the whole offset.
		txc->offset = shift_right_signed(ntp_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(ntp_status & STA_NANO))
			txc->offset = div_s64(txc->offset, NSEC_PER_USEC);
	}

	result = ntp_state;
	if (ntp_status & (STA_UNSYNC | STA_CLOCKERR))
		result = TIME_ERROR;

	// Shifting down first keeps the product within 64 bits.
	txc->freq = shift_right_signed((ntp_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
	txc->maxerror = ntp_maxerror;
	txc->esterror = ntp_esterror;
	txc->status = ntp_status;
	txc->constant = ntp_constant;
	txc->precision = 1;
	txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
	txc->tick = ntp_tick_usec;
	txc->tai = *time_tai;
	txc->ppsfreq = 0;
	txc->jitter = 0;
	txc->shift = 0;
	txc->stabil = 0;
	txc->jitcnt = 0;
	txc->calcnt = 0;
	txc->errcnt = 0;
	txc->stbcnt = 0;
	txc->time.tv_sec = ts->tv_sec;
	// The field carries nanoseconds while STA_NANO is set.
	txc->time.tv_usec = ts->tv_nsec;
	if (!(ntp_status & STA_NANO))
		txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

	// A leap second the tick has not applied yet is reported as applied.
	if (ts->tv_sec >= ntp_next_leap_sec) {
		if (ntp_state == TIME_INS && (ntp_status & STA_INS)) {
			result = TIME_OOP;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if (ntp_state == TIME_DEL && (ntp_status & STA_DEL)) {
			result = TIME_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if (ntp_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec)
			result = TIME_WAIT;
	}
	return result;
}

// RTC synchronisation.

static void ntp_sync_hw_clock(struct work_struct *work);
static DECLARE_WORK(ntp_sync_work, ntp_sync_hw_clock);
struct hrtimer ntp_sync_hrtimer;
// Learned from the RTC device when it differs.
unsigned long ntp_rtc_set_offset = 500 * NSEC_PER_MSEC;

// Runs in interrupt context, so the clock access is left to the work item.
static enum hrtimer_restart ntp_sync_timer_fn(struct hrtimer *timer)
{
	queue_work(system_freezable_power_efficient_wq, &ntp_sync_work);
	return HRTIMER_NORESTART;
}

// Starts the update cycle once the clock is synchronised. A queued timer means that a cycle is
// already under way.
void ntp_notify_rtc_sync(void)
{
	if ((READ_ONCE(ntp_status) & STA_UNSYNC) || hrtimer_is_queued(&ntp_sync_hrtimer))
		return;
	queue_work(system_freezable_power_efficient_wq, &ntp_sync_work);
}

// Whether now is close enough to the moment the RTC should be written: within
// five ticks of the second boundary that to_set is rounded to.
static bool ntp_rtc_time_ok(struct timespec64 *to_set, const struct timespec64 *now)
{
	// Minus one second plus the offset, so -0.5 s at the default. At 100.503 s the sum is 100.003
	// and 100 is written; 100.480 gives 99.980, rounded up to 100; 100.200 gives 99.700 and is
	// refused.
	struct timespec64 delay = {-1, (long)ntp_rtc_set_offset};

	*to_set = timespec64_add(*now, delay);
	if (to_set->tv_nsec < (long)TICK_NSEC * 5) {
		to_set->tv_nsec = 0;
		return true;
	}
	if (to_set->tv_nsec > NSEC_PER_SEC - (long)TICK_NSEC * 5) {
		to_set->tv_sec++;
		to_set->tv_nsec = 0;
		return true;
	}
	return false;
}

static int ntp_rtc_write(struct timespec64 to_set)
{
	struct rtc_device *rtc = rtc_class_open("rtc0");
	int rc;

	if (!rtc)
		return -ENODEV;
	if (!rtc->ops || !rtc->ops->set_time) {
		rtc_class_close(rtc);
		return -ENODEV;
	}
	if (rtc->set_time_lead_ns != ntp_rtc_set_offset) {
		// The device wants other timing: try again with it.
		ntp_rtc_set_offset = rtc->set_time_lead_ns;
		rc = -EAGAIN;
	} else {
		struct rtc_time tm;
		rtc_time64_to_tm(to_set.tv_sec, &tm);
		rc = rtc_set_time(rtc, &tm);
	}
	rtc_class_close(rtc);
	return rc;
}

static void ntp_sync_hw_clock(struct work_struct *work)
{
	struct timespec64 now, to_set;
	int rc;

	// Returning without starting the timer ends the cycle; ntp_notify_rtc_sync can begin it again.
	if ((READ_ONCE(ntp_status) & STA_UNSYNC) || hrtimer_is_queued(&ntp_sync_hrtimer))
		return;

	ktime_get_real_ts64(&now);
	if (!ntp_rtc_time_ok(&to_set, &now)) {
		rc = -EAGAIN;
	} else {
		if (persistent_clock_is_local)
			to_set.tv_sec -= (time64_t)sys_tz.tz_minuteswest * 60;
		// The RTC device is tried if this reports that there is no persistent clock.
		rc = update_persistent_clock64(to_set);
		if (rc == -ENODEV) {
			rc = ntp_rtc_write(to_set);
			// Without a clock to write the cycle stops.
			if (rc == -ENODEV)
				return;
		}
	}

	// Every 11 minutes while it works, every 2 seconds until it does.
	ktime_t exp = ktime_set(ktime_get_real_seconds(), 0);
	// Subtracting the offset makes the timer fire where ntp_rtc_time_ok accepts the time: from
	// second 100, success aims at 759.5 s.
	exp = ktime_add_ns(exp, (rc ? 2ULL * NSEC_PER_SEC : 660ULL * NSEC_PER_SEC) - ntp_rtc_set_offset);
	hrtimer_start(&ntp_sync_hrtimer, exp, HRTIMER_MODE_ABS);
}

void ntp_init_boot(void)
{
	ntp_reset();
	// An absolute real-time timer follows changes of the wall clock, which keeps it aligned with
	// the second boundary.
	hrtimer_init(&ntp_sync_hrtimer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	ntp_sync_hrtimer.function = ntp_sync_timer_fn;
}

int ntp_tick_adj_setup(const char *str)
{
	long long adj;
	int rc = kstrtoll(str, 0, &adj);

	if (rc)
		return rc;
	// Held as scaled nanoseconds per second; it enters the tick length at the next
	// ntp_recompute_frequency.
	ntp_tick_adj = shift_left_signed(adj, NTP_SCALE_SHIFT);
	return 1;
}

// Start-up switches.
boot_switch(ntp_tick_adj, ntp_tick_adj_setup);
