// Timekeeping: the monotonic, raw, wall, boot and TAI clocks from the
// counter of the current clock source. The tick accumulates whole NTP
// intervals into a shadow copy of the timekeeper and publishes it into the
// live one inside the sequence section; readers interpolate from the last
// accumulation. Two latched fast copies serve readers that may interrupt an
// update, from the first instruction on (they start on the scheduler clock).
//
// The timekeeper lock is interrupt masking on this uniprocessor: writers
// never nest, and ordinary interrupts never see an odd sequence count.
#include <zelvo/timekeeping.h>
#include <zelvo/timekeeper_internal.h>
#include <zelvo/clocksource.h>
#include <zelvo/timex.h>
#include <zelvo/tick.h>
#include <zelvo/clockchips.h>
#include <zelvo/capability.h>
#include <zelvo/hrtimer.h>
#include <zelvo/notifier.h>
#include <zelvo/module_ref.h>
#include <zelvo/random.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/math64.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/syscore_ops.h>
#include <zelvo/timerfd.h>
#include <arch/barrier.h>

/* Actions of a publish. */
#define TK_CLEAR_NTP (1 << 0)
// Only for callers that edit the live timekeeper, since it copies live over shadow. The tick edits
// the shadow and copies the other way, so passing this there would throw its accumulation away.
#define TK_MIRROR (1 << 1)
#define TK_CLOCK_WAS_SET (1 << 2)

enum timekeeping_adv_mode {
	TK_ADV_TICK,
	// Runs the accumulation even when less than one whole interval has passed, so that a new rate
	// can start at once.
	TK_ADV_FREQ,
};

static struct {
	u32 timekeeping_seq;
	struct timekeeper timekeeper;
} tk_core;

// The tick works here without opening the sequence section. Every other writer changes the live
// copy and must mirror it back, or the next tick would overwrite its change with stale values.
static struct timekeeper timekeeper_shadow;

static int timekeeper_suspended;

// Stands in for the counter where none can be read: the scheduler clock
// before timekeeping starts, the frozen counter while suspended.
static u64 cycles_at_suspend;

static u64 fallback_clock_read(struct clocksource *cs)
{
	// While suspended the value is constant, so a fast reader computes the same delta on each call
	// and its time stands still.
	if (timekeeper_suspended)
		return cycles_at_suspend;
	return sched_clock();
}

static struct clocksource fallback_clock = {
	.read = fallback_clock_read,
	.mask = ~0ULL,
	.mult = 1,
	.name = "dummy",
};

// A multiplier of 1 and a shift of 0 make counter cycles equal nanoseconds, which is what the
// scheduler clock returns.
#define FALLBACK_READOUT {&fallback_clock, ~0ULL, 0, 1, 0, 0, 0, 0}
static struct tk_fast tk_fast_mono = {0, {FALLBACK_READOUT, FALLBACK_READOUT}};
static struct tk_fast tk_fast_raw = {0, {FALLBACK_READOUT, FALLBACK_READOUT}};

// Indexed by enum tk_offsets, so the order must match it. The pointers lead into the live copy, so
// they must be dereferenced inside a read section.
static ktime_t *const offsets[TK_OFFS_MAX] = {
	&tk_core.timekeeper.offset_real,
	&tk_core.timekeeper.offset_boot,
	&tk_core.timekeeper.offset_tai,
};

static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

// The persistent clock at suspend, possibly nudged by the drift compensation there. Resume
// subtracts it from the new reading to get the length of the sleep.
static struct timespec64 timekeeping_suspend_time;
static bool persistent_clock_exists;
static bool suspend_timing_needed;
// System time minus persistent clock, as last accepted by a suspend. It is the reference against
// which the next suspend measures drift.
static struct timespec64 suspend_old_delta;
static struct clock_readout tkr_suspended;

// Needs interrupts masked. A sequence reader spins while the count is odd, so one running in an
// interrupt on top of this section would never return.
static void tk_write_begin(void)
{
	WRITE_ONCE(tk_core.timekeeping_seq, tk_core.timekeeping_seq + 1);
	// The odd count must be visible before any changed field, or a reader could take a
	// half-written state for a stable one.
	smp_wmb();
}

static void tk_write_end(void)
{
	smp_wmb();
	WRITE_ONCE(tk_core.timekeeping_seq, tk_core.timekeeping_seq + 1);
}

// Waits for an even count and returns it. The caller then copies fields into locals and passes the
// count to tk_read_retry, discarding the copies if it moved.
static u32 tk_read_begin(void)
{
	u32 seq;
	while ((seq = READ_ONCE(tk_core.timekeeping_seq)) & 1)
		;
	smp_rmb();
	return seq;
}

static bool tk_read_retry(u32 seq)
{
	smp_rmb();
	return READ_ONCE(tk_core.timekeeping_seq) != seq;
}

// The mask makes the subtraction survive a counter wrap: with mask 255, last 250 and now 4, the
// delta is 10. The stored fraction is added before the shift, so sub-nanosecond parts are not
// lost. The product must fit in 64 bits, which relies on regular accumulation.
static u64 readout_delta_to_ns(const struct clock_readout *r, u64 cycles)
{
	u64 delta = (cycles - r->last_cycles) & r->mask;
	return (delta * r->mult + r->shifted_nsec) >> r->shift;
}

static u64 readout_read(const struct clock_readout *r) { return r->clock->read(r->clock); }

static u64 readout_nsec(const struct clock_readout *r) { return readout_delta_to_ns(r, readout_read(r)); }

// Position of the highest set bit, with 0 mapped to 0 so that an empty offset is a valid argument.
static int ilog2_u64(u64 v) { return v ? fls64(v) - 1 : 0; }

// The fast readers.

void fast_timekeeper_update(struct tk_fast *tkf, const struct clock_readout *src)
{
	// Readers use copy[seq & 1]: while copy[0] changes they read copy[1].
	WRITE_ONCE(tkf->seq, tkf->seq + 1);
	smp_wmb();
	tkf->copy[0] = *src;
	smp_wmb();
	WRITE_ONCE(tkf->seq, tkf->seq + 1);
	// Readers must be steered to the finished copy[0] before copy[1] changes. With a count going
	// 6, 7, 8, they use copy[0], then copy[1] while copy[0] is written, then the new copy[0] while
	// copy[1] catches up.
	smp_wmb();
	tkf->copy[1] = tkf->copy[0];
}

// Never waits for a writer: an odd count merely selects the other copy. Code that interrupts an
// update sees a count that cannot move under it, so the loop ends after one pass.
u64 fast_timekeeper_read_ns(struct tk_fast *tkf, bool real)
{
	u32 seq;
	u64 now;

	do {
		seq = READ_ONCE(tkf->seq);
		smp_rmb();
		const struct clock_readout *c = &tkf->copy[seq & 1];
		now = (u64)(real ? c->base_real : c->base) + readout_nsec(c);
		smp_rmb();
	} while (READ_ONCE(tkf->seq) != seq);
	return now;
}

u64 ktime_get_mono_fast_ns(void) { return fast_timekeeper_read_ns(&tk_fast_mono, false); }
u64 ktime_get_raw_fast_ns(void) { return fast_timekeeper_read_ns(&tk_fast_raw, false); }
u64 ktime_get_real_fast_ns(void) { return fast_timekeeper_read_ns(&tk_fast_mono, true); }
u64 ktime_get_boot_fast_ns(void) { return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.timekeeper.offset_boot); }
u64 ktime_get_tai_fast_ns(void) { return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.timekeeper.offset_tai); }

// Publishing.

static void timekeeper_update_leap(struct timekeeper *tk)
{
	// The NTP code gives the leap moment on the wall clock; it is kept in monotonic time because
	// timekeeping_offsets_now compares it with a monotonic base. KTIME_MAX means no leap is due
	// and must stay unshifted, so that the comparison stays false.
	tk->next_leap = ntp_next_leap_ktime();
	if (tk->next_leap != KTIME_MAX)
		tk->next_leap = ktime_sub(tk->next_leap, tk->offset_real);
}

static void timekeeper_publish(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_reset();
	}
	timekeeper_update_leap(tk);

	// The base leaves out the fraction held in shifted_nsec. With wall_sec 1000 and wall_to_mono
	// {-901, 600000000}, the base is 99.6 s. A fraction of 0.7 s then brings nsec to 1300000000,
	// so mono_sec becomes 100. The sum stays below two seconds, so one carry is enough and 32 bits
	// hold it.
	s64 seconds = (s64)tk->wall_sec + tk->wall_to_mono.tv_sec;
	u32 nsec = (u32)tk->wall_to_mono.tv_nsec;
	tk->mono.base = seconds * NSEC_PER_SEC + nsec;
	nsec += (u32)(tk->mono.shifted_nsec >> tk->mono.shift);
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->mono_sec = (u32)seconds;
	tk->raw.base = (ktime_t)(tk->raw_sec * NSEC_PER_SEC);

	vdso_update(tk);
	raw_notifier_call_chain(&pvclock_gtod_chain, !!(action & TK_CLOCK_WAS_SET), tk);

	// Has to be set before the fast update below, since the mono copy carries base_real to
	// ktime_get_real_fast_ns.
	tk->mono.base_real = tk->mono.base + tk->offset_real;
	fast_timekeeper_update(&tk_fast_mono, &tk->mono);
	fast_timekeeper_update(&tk_fast_raw, &tk->raw);

	// Counted before the mirror, so the shadow holds the new number too. Otherwise the next tick
	// would copy the old one back, and timekeeping_offsets_now would miss the change.
	if (action & TK_CLOCK_WAS_SET)
		tk->clock_set_seq++;
	if (action & TK_MIRROR)
		memcpy(&timekeeper_shadow, &tk_core.timekeeper, sizeof(timekeeper_shadow));
}

// Moves whole seconds out of the fraction, leaving less than one second. It does no NTP work at
// the second boundaries, unlike timekeeper_accumulate_seconds.
static void timekeeper_normalize(struct clock_readout *r, u64 *secs)
{
	u64 nsecps = (u64)NSEC_PER_SEC << r->shift;
	while (r->shifted_nsec >= nsecps) {
		r->shifted_nsec -= nsecps;
		(*secs)++;
	}
}

// Charges the cycles since the last accumulation at the present rate. Writers call it before they
// step the time or replace the clock, because afterwards those cycles could no longer be converted
// correctly. One counter read serves both clocks, so they stay aligned.
static void timekeeper_forward_to_now(struct timekeeper *tk)
{
	u64 now = readout_read(&tk->mono);
	u64 delta = (now - tk->mono.last_cycles) & tk->mono.mask;

	tk->mono.last_cycles = now;
	tk->raw.last_cycles = now;
	tk->mono.shifted_nsec += delta * tk->mono.mult;
	tk->raw.shifted_nsec += delta * tk->raw.mult;
	timekeeper_normalize(&tk->mono, &tk->wall_sec);
	timekeeper_normalize(&tk->raw, &tk->raw_sec);
}

static struct timespec64 timekeeper_wall(const struct timekeeper *tk)
{
	struct timespec64 ts = {(time64_t)tk->wall_sec, (long)(tk->mono.shifted_nsec >> tk->mono.shift)};
	return ts;
}

// Keeps the rule that offset_real is the exact negation of wall_to_mono, and checks that it held
// before the change. Normalizing matters because nanoseconds stay non-negative: {-901, 600000000}
// negates to {900, 400000000}. The TAI offset is rebuilt here because it rests on offset_real.
static void timekeeper_set_wall_offset(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 tmp;

	set_normalized_timespec64(&tmp, -tk->wall_to_mono.tv_sec, -(s64)tk->wall_to_mono.tv_nsec);
	WARN_ON_ONCE(tk->offset_real != timespec64_to_ktime(tmp));
	tk->wall_to_mono = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -(s64)wtm.tv_nsec);
	tk->offset_real = timespec64_to_ktime(tmp);
	tk->offset_tai = ktime_add(tk->offset_real, ktime_set(tk->tai_offset, 0));
}

static void timekeeper_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
	tk->tai_offset = tai_offset;
	tk->offset_tai = ktime_add(tk->offset_real, ktime_set(tai_offset, 0));
}

// A negative step arrives as negative seconds plus non-negative nanoseconds, so minus half a
// second is {-1, 500000000}. Adding -1 to the unsigned wall_sec wraps to a plain decrement, and
// the fraction is then carried by the normalizer.
static void timekeeper_wall_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->wall_sec += ts->tv_sec;
	tk->mono.shifted_nsec += (u64)ts->tv_nsec << tk->mono.shift;
	timekeeper_normalize(&tk->mono, &tk->wall_sec);
}

// Callers with a running clock must first call timekeeper_forward_to_now, since last_cycles is
// overwritten with a reading of the new counter and time not yet accumulated would vanish.
static void timekeeping_setup_clock(struct timekeeper *tk, struct clocksource *clock)
{
	struct clocksource *old = tk->mono.clock;

	// Lets get_device_system_crosststamp refuse a history snapshot whose cycles came from a
	// different counter.
	tk->clocksource_seq++;
	tk->mono.clock = clock;
	tk->mono.mask = clock->mask;
	tk->mono.last_cycles = clock->read(clock);
	tk->raw.clock = clock;
	tk->raw.mask = clock->mask;
	tk->raw.last_cycles = tk->mono.last_cycles;

	// One NTP interval in cycles, rounded to nearest, and what rounding loses.
	u64 ntpinterval = (u64)NTP_INTERVAL_LENGTH << clock->shift;
	// Adding half the divisor rounds to nearest. With an interval of 1000 and a mult of 300 this
	// gives 1150 / 300 = 3 cycles, worth 900, and a remainder of 100. With a mult of 400 it gives
	// 3 cycles worth 1200 and a remainder of -200, hence the signed field.
	u64 tmp = ntpinterval + clock->mult / 2;
	do_div(tmp, clock->mult);
	if (tmp == 0)
		tmp = 1;
	tk->interval_cycles = tmp;
	tk->interval_nsec = tmp * clock->mult;
	tk->raw_interval_nsec = tk->interval_nsec;
	tk->interval_remainder = (s64)(ntpinterval - tk->interval_nsec);

	if (old) {
		// The fractions are stored in units of 2^-shift nanoseconds, so they are rescaled to keep
		// their value: 5 ns is 1280 at shift 8 and 5120 at shift 10. There is no old clock on the
		// first call and nothing to rescale.
		int shift_change = (int)clock->shift - (int)old->shift;
		if (shift_change < 0) {
			tk->mono.shifted_nsec >>= -shift_change;
			tk->raw.shifted_nsec >>= -shift_change;
		} else {
			tk->mono.shifted_nsec <<= shift_change;
			tk->raw.shifted_nsec <<= shift_change;
		}
	}
	tk->mono.shift = clock->shift;
	tk->raw.shift = clock->shift;

	tk->ntp_error = 0;
	// Converts clock-shifted nanoseconds to the finer NTP scale. The cached tick starts at the
	// nominal interval; if NTP wants another length, timekeeper_adjust sees the mismatch and
	// recomputes the multiplier.
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick_cached = ntpinterval << tk->ntp_error_shift;
	tk->mono.mult = clock->mult;
	tk->raw.mult = clock->mult;
	tk->ntp_error_mult = 0;
	tk->skip_second_check = 0;
}

// Sequence-counted readers.

// Monotonic time plus an offset (or none): exact, or as of the last tick.
static ktime_t timekeeper_mono_read(const ktime_t *offset, bool exact)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base;
	u64 nsecs;
	u32 seq;

	WARN_ON(timekeeper_suspended);
	do {
		seq = tk_read_begin();
		// The offset is loaded in the same pass as the base and the counter, so a concurrent step
		// of the clock cannot mix an old offset with a new base.
		base = ktime_add(tk->mono.base, offset ? *offset : 0);
		nsecs = exact ? readout_nsec(&tk->mono) : tk->mono.shifted_nsec >> tk->mono.shift;
	} while (tk_read_retry(seq));
	return ktime_add_ns(base, nsecs);
}

ktime_t ktime_get(void) { return timekeeper_mono_read(nullptr, true); }

ktime_t ktime_get_raw(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base;
	u64 nsecs;
	u32 seq;

	do {
		seq = tk_read_begin();
		base = tk->raw.base;
		nsecs = readout_nsec(&tk->raw);
	} while (tk_read_retry(seq));
	return ktime_add_ns(base, nsecs);
}

ktime_t ktime_get_with_offset(enum tk_offsets offs) { return timekeeper_mono_read(offsets[offs], true); }

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	ktime_t *offset = offsets[offs];
	ktime_t tconv;
	u32 seq;

	do {
		seq = tk_read_begin();
		tconv = ktime_add(tmono, *offset);
	} while (tk_read_retry(seq));
	return tconv;
}

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
	return timekeeper_mono_read(offsets[offs], false);
}

// Nanoseconds per counter cycle, rounded down; a counter faster than one cycle per nanosecond
// yields 0.
u32 ktime_get_resolution_ns(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	u32 seq, nsecs;

	WARN_ON(timekeeper_suspended);
	do {
		seq = tk_read_begin();
		nsecs = tk->mono.mult >> tk->mono.shift;
	} while (tk_read_retry(seq));
	return nsecs;
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	u64 secs, nsecs;
	u32 seq;

	WARN_ON(timekeeper_suspended);
	do {
		seq = tk_read_begin();
		secs = tk->wall_sec;
		nsecs = readout_nsec(&tk->mono);
	} while (tk_read_retry(seq));
	u64 rem;
	// The count can pass one second when accumulation is late, so the excess is carried into the
	// seconds before the result is stored.
	secs += iter_div_u64_rem(nsecs, NSEC_PER_SEC, &rem);
	ts->tv_sec = (time64_t)secs;
	ts->tv_nsec = (long)rem;
}

void ktime_get_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 tomono;
	time64_t secs;
	u64 nsecs;
	u32 seq;

	WARN_ON(timekeeper_suspended);
	do {
		seq = tk_read_begin();
		secs = (time64_t)tk->wall_sec;
		nsecs = readout_nsec(&tk->mono);
		tomono = tk->wall_to_mono;
	} while (tk_read_retry(seq));
	set_normalized_timespec64(ts, secs + tomono.tv_sec, (s64)nsecs + tomono.tv_nsec);
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	time64_t secs;
	u64 nsecs;
	u32 seq;

	do {
		seq = tk_read_begin();
		secs = (time64_t)tk->raw_sec;
		nsecs = readout_nsec(&tk->raw);
	} while (tk_read_retry(seq));
	set_normalized_timespec64(ts, secs, (s64)nsecs);
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	u32 seq;

	do {
		seq = tk_read_begin();
		*ts = timekeeper_wall(tk);
	} while (tk_read_retry(seq));
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now, mono;
	u32 seq;

	do {
		seq = tk_read_begin();
		now = timekeeper_wall(tk);
		mono = tk->wall_to_mono;
	} while (tk_read_retry(seq));
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
}

time64_t ktime_get_real_seconds(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	time64_t secs;
	u32 seq;

	// Two word loads on this processor: the count keeps them together.
	do {
		seq = tk_read_begin();
		secs = (time64_t)tk->wall_sec;
	} while (tk_read_retry(seq));
	return secs;
}

time64_t ktime_get_seconds(void)
{
	WARN_ON(timekeeper_suspended);
	// A single 32-bit load cannot be torn, so no sequence loop is needed. The value advances only
	// when a publish recomputes it.
	return READ_ONCE(tk_core.timekeeper.mono_sec);
}

// Wall time is monotonic plus offset_real and boot time is monotonic plus offset_boot, so their
// difference is the wall time at which boot time was zero. No counter read is needed.
void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	*ts = ktime_to_timespec64(ktime_sub(tk->offset_real, tk->offset_boot));
}

time64_t timekeeping_wall_seconds_unlocked(void) { return (time64_t)tk_core.timekeeper.wall_sec; }

bool timekeeper_clock_valid_for_hres(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	bool ret;
	u32 seq;

	do {
		seq = tk_read_begin();
		ret = tk->mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
	} while (tk_read_retry(seq));
	return ret;
}

unsigned long random_get_entropy_fallback(void)
{
	struct clocksource *clock = READ_ONCE(tk_core.timekeeper.mono.clock);

	// Returns 0 when no clock is installed yet or the counter is suspended; callers must not take
	// that as a fresh value.
	if (timekeeper_suspended || !clock)
		return 0;
	return (unsigned long)clock->read(clock);
}

void ktime_get_snapshot(struct time_snapshot *snap)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base_real, base_raw;
	u64 nsec_real, nsec_raw, now;
	u32 seq;

	WARN_ON_ONCE(timekeeper_suspended);
	do {
		seq = tk_read_begin();
		// One counter value feeds both conversions, so the real and raw stamps describe the same
		// instant. The two sequence numbers let a later cross time stamp detect a step of the
		// clock or a change of source since this snapshot.
		now = readout_read(&tk->mono);
		snap->cs_id = tk->mono.clock->id;
		snap->clock_set_seq = tk->clock_set_seq;
		snap->clocksource_seq = tk->clocksource_seq;
		base_real = ktime_add(tk->mono.base, tk->offset_real);
		base_raw = tk->raw.base;
		nsec_real = readout_delta_to_ns(&tk->mono, now);
		nsec_raw = readout_delta_to_ns(&tk->raw, now);
	} while (tk_read_retry(seq));
	snap->cycles = now;
	snap->real = ktime_add_ns(base_real, nsec_real);
	snap->raw = ktime_add_ns(base_raw, nsec_raw);
}

ktime_t timekeeping_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base;
	u32 seq;

	do {
		seq = tk_read_begin();
		base = ktime_add_ns(tk->mono.base, readout_nsec(&tk->mono));
		// The caller keeps its offsets between calls, and they are rewritten only if its sequence
		// number is out of date. When the tick later applies the leap second, clock_set_seq moves
		// and the real offsets are loaded again.
		if (*cwsseq != tk->clock_set_seq) {
			*cwsseq = tk->clock_set_seq;
			*offs_real = tk->offset_real;
			*offs_boot = tk->offset_boot;
			*offs_tai = tk->offset_tai;
		}
		// A leap second due but not yet applied by the tick is already
		// applied for timers on the wall clock.
		if (base >= tk->next_leap)
			*offs_real = ktime_sub(tk->offset_real, ktime_set(1, 0));
	} while (tk_read_retry(seq));
	return base;
}

u64 clocksource_cycles_to_ns_safe(struct clocksource *cs, u64 start, u64 end)
{
	u64 delta = (end - start) & cs->mask;

	// Below max_cycles the plain 64-bit product is used. Longer intervals split the delta into
	// 32-bit halves, multiply each, and add the partial products with their carry.
	if (delta < cs->max_cycles)
		return (delta * cs->mult) >> cs->shift;

	// The full 96-bit product, for intervals too long for 64 bits.
	u64 p_lo = (delta & 0xffffffffULL) * cs->mult;
	u64 p_hi = (delta >> 32) * cs->mult;
	u64 mid = (p_lo >> 32) + (p_hi & 0xffffffffULL);
	u64 top = (p_hi >> 32) + (mid >> 32);
	u64 low = (mid << 32) | (p_lo & 0xffffffffULL);
	// Handled apart because the expression below would shift by 64, which is undefined in C++.
	if (!cs->shift)
		return low;
	return (top << (64 - cs->shift)) | (low >> cs->shift);
}

// Writers.

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret = 0;

	if (!timespec64_valid_settable(ts))
		return -EINVAL;

	local_irq_save(flags);
	tk_write_begin();
	timekeeper_forward_to_now(tk);
	// Monotonic time must not move. With wall 1000, wall_to_mono -900 and a new time of 1010,
	// delta is 10 and wall_to_mono becomes -910, so monotonic time is 100 before and after.
	struct timespec64 delta = timespec64_sub(*ts, timekeeper_wall(tk));
	// Setting the clock before the boot moment would make monotonic time
	// negative.
	if (timespec64_compare(&tk->wall_to_mono, &delta) > 0) {
		// The refusal still falls through to the publish, because the timekeeper was already
		// brought forward to now and readers and the shadow need that state.
		ret = -EINVAL;
	} else {
		timekeeper_set_wall_offset(tk, timespec64_sub(tk->wall_to_mono, delta));
		tk->wall_sec = (u64)ts->tv_sec;
		tk->mono.shifted_nsec = (u64)ts->tv_nsec << tk->mono.shift;
	}
	timekeeper_publish(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	tk_write_end();
	local_irq_restore(flags);

	hrtimer_clock_changed(HRTIMER_BASES_CLOCK_WAS_SET);
	if (!ret)
		add_device_randomness(ts, sizeof(*ts));
	return ret;
}

int timekeeper_inject_offset(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret = 0;

	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	local_irq_save(flags);
	tk_write_begin();
	timekeeper_forward_to_now(tk);
	struct timespec64 tmp = timespec64_add(timekeeper_wall(tk), *ts);
	// The step is checked twice: against the boot moment, as in do_settimeofday64, and for a
	// resulting wall time within the settable range.
	if (timespec64_compare(&tk->wall_to_mono, ts) > 0 || !timespec64_valid_settable(&tmp)) {
		ret = -EINVAL;
	} else {
		timekeeper_wall_add(tk, ts);
		timekeeper_set_wall_offset(tk, timespec64_sub(tk->wall_to_mono, *ts));
	}
	timekeeper_publish(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	tk_write_end();
	local_irq_restore(flags);

	hrtimer_clock_changed(HRTIMER_BASES_CLOCK_WAS_SET);
	return ret;
}

void timekeeper_warp_local(void)
{
	// The minutes count westward, so a zone 300 minutes west adds 18000 seconds to turn a
	// local-time clock into UTC. A zero offset changes nothing, not even the flag.
	if (sys_tz.tz_minuteswest != 0) {
		struct timespec64 adjust = {(time64_t)sys_tz.tz_minuteswest * 60, 0};
		persistent_clock_is_local = 1;
		timekeeper_inject_offset(&adjust);
	}
}

int timekeeping_change_clocksource(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	if (tk->mono.clock == clock)
		return 0;

	local_irq_save(flags);
	// The module reference is taken before any function of the clock is called, and is dropped
	// again if enabling fails. The new clock thus runs before the timekeeper reads it.
	bool accepted = try_module_get(clock->owner);
	if (accepted && clock->enable && clock->enable(clock)) {
		module_put(clock->owner);
		accepted = false;
	}

	tk_write_begin();
	timekeeper_forward_to_now(tk);
	struct clocksource *old = tk->mono.clock;
	if (accepted)
		timekeeping_setup_clock(tk, clock);
	// NTP state is stale either way: the interval just changed or was cut.
	timekeeper_publish(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	tk_write_end();

	// The old clock is stopped only now: the forward step above still read it, and until the
	// publish the fast readers did too. Its module reference goes last, after its disable function
	// has returned.
	if (accepted) {
		if (old->disable)
			old->disable(old);
		module_put(old->owner);
	}
	local_irq_restore(flags);

	tick_clock_changed();
	return tk->mono.clock == clock ? 0 : -1;
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	local_irq_save(flags);
	int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	// Calls the chain at once so that a new listener has current data without waiting for the next
	// tick. Listeners already registered are called again as well.
	raw_notifier_call_chain(&pvclock_gtod_chain, 1, tk);
	local_irq_restore(flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	unsigned long flags;

	local_irq_save(flags);
	int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
	local_irq_restore(flags);
	return ret;
}

// Tick accumulation.

// Whole seconds out of the shifted nanoseconds, with the NTP work of each
// second boundary; returns TK_CLOCK_WAS_SET when a leap second was applied.
static unsigned int timekeeper_accumulate_seconds(struct timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->mono.shift;
	unsigned int clock_set = 0;

	while (tk->mono.shifted_nsec >= nsecps) {
		tk->mono.shifted_nsec -= nsecps;
		tk->wall_sec++;
		// A second borrowed back by the frequency step was counted already.
		if (tk->skip_second_check) {
			tk->skip_second_check = 0;
			continue;
		}
		// For an inserted second leap is -1: wall_sec steps back by one, wall_to_mono rises by one
		// and the TAI offset grows by one. Monotonic and TAI time therefore run on unbroken while
		// the wall clock repeats a second.
		int leap = ntp_second_overflow((time64_t)tk->wall_sec);
		if (leap) {
			struct timespec64 ts = {tk->wall_to_mono.tv_sec - leap, tk->wall_to_mono.tv_nsec};
			tk->wall_sec += leap;
			timekeeper_set_wall_offset(tk, ts);
			timekeeper_set_tai_offset(tk, tk->tai_offset - leap);
			clock_set = TK_CLOCK_WAS_SET;
		}
	}
	return clock_set;
}

static u64 timekeeper_accumulate_chunk(struct timekeeper *tk, u64 offset, int shift, unsigned int *clock_set)
{
	u64 interval = tk->interval_cycles << shift;

	// A chunk larger than what remains is left untouched; the caller lowers the shift and tries
	// again.
	if (offset < interval)
		return offset;
	offset -= interval;
	// Advances by exactly the cycles accounted for, not to the counter's current value. The
	// leftover cycles stay in the next reader's delta.
	tk->mono.last_cycles += interval;
	tk->raw.last_cycles += interval;

	tk->mono.shifted_nsec += tk->interval_nsec << shift;
	*clock_set |= timekeeper_accumulate_seconds(tk);

	tk->raw.shifted_nsec += tk->raw_interval_nsec << shift;
	timekeeper_normalize(&tk->raw, &tk->raw_sec);

	// Adds the time NTP wanted for these intervals and takes off the time actually credited. A
	// positive error means the clock is behind. The remainder is included so that rounding the
	// interval to whole cycles is not mistaken for a rate error.
	tk->ntp_error += (s64)(tk->ntp_tick_cached << shift);
	tk->ntp_error -= (s64)((tk->interval_nsec + (u64)tk->interval_remainder) << (tk->ntp_error_shift + shift));
	return offset;
}

// With offset cycles pending, readers compute offset * mult + shifted_nsec. Raising mult by
// mult_adj would add offset * mult_adj at once, so that amount is taken out of the fraction. With
// 100 pending cycles and an adjustment of 1, the fraction drops by 100. This can make it negative,
// which timekeeper_accumulate repairs.
static void timekeeper_apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = (s64)tk->interval_cycles;

	if (mult_adj == 0)
		return;
	// The usual corrections are one step up or down, and these avoid the multiplications.
	if (mult_adj == -1) {
		interval = -interval;
		offset = -offset;
	} else if (mult_adj != 1) {
		interval *= mult_adj;
		offset *= mult_adj;
	}
	// A sum smaller than its addend means the 32-bit multiplier would wrap, so the old rate is
	// kept.
	if (mult_adj > 0 && tk->mono.mult + (u32)mult_adj < (u32)mult_adj) {
		WARN_ON_ONCE(1);
		return;
	}
	// Keep the current time continuous across the change of rate.
	tk->mono.mult += (u32)mult_adj;
	tk->interval_nsec += (u64)interval;
	tk->mono.shifted_nsec -= (u64)offset;
}

static void timekeeper_adjust(struct timekeeper *tk, s64 offset)
{
	u32 mult;

	// With the tick length unchanged, removing the earlier correction of 0 or 1 recovers the base
	// multiplier without a division. Otherwise it is derived again: a tick of 1000 less a
	// remainder of 100, over 3 cycles, gives 300.
	if (tk->ntp_tick_cached == (u64)ntp_current_tick_length()) {
		mult = tk->mono.mult - tk->ntp_error_mult;
	} else {
		tk->ntp_tick_cached = (u64)ntp_current_tick_length();
		mult = (u32)div64_u64((tk->ntp_tick_cached >> tk->ntp_error_shift) - (u64)tk->interval_remainder,
				      tk->interval_cycles);
	}
	// Round up while the clock is behind NTP time, down otherwise.
	tk->ntp_error_mult = tk->ntp_error > 0;
	mult += tk->ntp_error_mult;
	timekeeper_apply_adjustment(tk, offset, (s32)(mult - tk->mono.mult));

	struct clocksource *cs = tk->mono.clock;
	if (cs->maxadj) {
		s64 diff = (s64)tk->mono.mult - (s64)cs->mult;
		if (diff > (s64)cs->maxadj || -diff > (s64)cs->maxadj)
			printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name,
				    (long)tk->mono.mult, (long)(cs->mult + cs->maxadj));
	}
}

static bool timekeeper_accumulate(enum timekeeping_adv_mode mode)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &timekeeper_shadow;
	unsigned int clock_set = 0;
	unsigned long flags;

	local_irq_save(flags);
	if (timekeeper_suspended) {
		local_irq_restore(flags);
		return false;
	}

	u64 now = readout_read(&tk->mono);
	u64 offset = (now - tk->mono.last_cycles) & tk->mono.mask;
	// Less than one interval is left for a later tick, as readers interpolate across it anyway.
	// The frequency mode goes on, so that the new multiplier is applied now.
	if (mode == TK_ADV_TICK && offset < real_tk->interval_cycles) {
		local_irq_restore(flags);
		return false;
	}

	// Catch up in chunks of 2^shift intervals, largest first, so that a
	// long delay costs a logarithmic number of steps.
	int shift = ilog2_u64(offset) - ilog2_u64(tk->interval_cycles);
	// With an interval of 1000 and an offset of 5500, the logarithms 9 and 12 give shift 3. The
	// chunk of 8000 is too large; 4000 is taken at shift 2, 2000 is too large for the remaining
	// 1500, 1000 is taken at shift 0, and 500 is left.
	shift = max(0, shift);
	// Keeps the tick length shifted left by this amount below 2^63, so the signed NTP error
	// arithmetic in the chunks has room.
	int maxshift = 62 - ilog2_u64((u64)ntp_current_tick_length());
	shift = min(shift, maxshift);
	while (offset >= tk->interval_cycles) {
		offset = timekeeper_accumulate_chunk(tk, offset, shift, &clock_set);
		if (offset < tk->interval_cycles << shift)
			shift--;
	}

	timekeeper_adjust(tk, (s64)offset);

	// The frequency step may have pushed the fraction below zero.
	if ((s64)tk->mono.shifted_nsec < 0) {
		// Borrows one second to make the fraction valid again. The flag stops the NTP second
		// handling, and with it a leap second, from running twice when that second is reached
		// again.
		tk->mono.shifted_nsec += (u64)NSEC_PER_SEC << tk->mono.shift;
		tk->wall_sec--;
		tk->skip_second_check = 1;
	}
	clock_set |= timekeeper_accumulate_seconds(tk);

	// The lengthy work was done on the shadow, so the odd count covers only the publish and the
	// copy.
	tk_write_begin();
	timekeeper_publish(tk, clock_set);
	// The copy must be the last step inside the sequence section.
	memcpy(real_tk, tk, sizeof(*tk));
	tk_write_end();
	local_irq_restore(flags);
	return clock_set != 0;
}

void timekeeping_tick(void)
{
	if (timekeeper_accumulate(TK_ADV_TICK))
		hrtimer_clock_changed_deferred();
}

// adjtimex.

static int timekeeping_validate_timex(const struct __kernel_timex *txc)
{
	if (txc->modes & ADJ_ADJTIME) {
		if (!(txc->modes & ADJ_OFFSET))
			return -EINVAL;
		// In this mode a caller without the capability gets through only with the ADJ_NANO bit
		// set.
		if (!(txc->modes & ADJ_NANO) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (txc->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000))
			return -EINVAL;
	}
	if (txc->modes & ADJ_SETOFFSET) {
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		if (txc->time.tv_usec < 0)
			return -EINVAL;
		// The tv_usec field holds nanoseconds when ADJ_NANO is set, so its upper limit changes
		// with the mode.
		if (txc->time.tv_usec >= ((txc->modes & ADJ_NANO) ? NSEC_PER_SEC : USEC_PER_SEC))
			return -EINVAL;
	}
	return 0;
}

int adjtimex_apply(struct __kernel_timex *txc)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts;
	unsigned long flags;
	bool clock_set = false;

	int ret = timekeeping_validate_timex(txc);
	if (ret)
		return ret;
	add_device_randomness(txc, sizeof(*txc));

	if (txc->modes & ADJ_SETOFFSET) {
		struct timespec64 delta = {txc->time.tv_sec, (long)txc->time.tv_usec};
		if (!(txc->modes & ADJ_NANO))
			delta.tv_nsec *= 1000;
		ret = timekeeper_inject_offset(&delta);
		if (ret)
			return ret;
	}

	// Read before the write section opens: this reader waits for an even count and would spin
	// forever inside it. It also comes after a requested step, so the NTP code is given the
	// stepped time.
	ktime_get_real_ts64(&ts);
	add_device_randomness(&ts, sizeof(ts));

	local_irq_save(flags);
	tk_write_begin();
	s32 orig_tai = tk->tai_offset, tai = orig_tai;
	ret = ntp_adjtimex(txc, &ts, &tai);
	if (tai != orig_tai) {
		timekeeper_set_tai_offset(tk, tai);
		timekeeper_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
		clock_set = true;
	}
	// The NTP call may have armed or cancelled a leap second without touching the TAI offset, so
	// the moment is refreshed even when nothing was published.
	timekeeper_update_leap(tk);
	tk_write_end();
	local_irq_restore(flags);

	// A new frequency applies from now, not from the next tick.
	if (txc->modes & (ADJ_FREQUENCY | ADJ_TICK))
		clock_set |= timekeeper_accumulate(TK_ADV_FREQ);
	if (clock_set)
		hrtimer_clock_changed(HRTIMER_BASES_CLOCK_WAS_SET);

	ntp_notify_rtc_sync();
	return ret;
}

// Suspend and resume.

static void timekeeper_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	// After a sleep of 30 s, wall_sec gains 30, wall_to_mono loses 30 and offset_boot gains 30. An
	// invalid delta returns above before any of the three changes, as they must move together.
	timekeeper_wall_add(tk, delta);
	// The monotonic clock does not count the sleep; boot time does.
	timekeeper_set_wall_offset(tk, timespec64_sub(tk->wall_to_mono, *delta));
	tk->offset_boot = ktime_add_safe(tk->offset_boot, timespec64_to_ktime(*delta));
	tk->mono_to_boot = ktime_to_timespec64(tk->offset_boot);
	sleep_time_record(delta);
}

// Freezes the fast readers at the suspend moment.
static void timekeeper_halt_fast(struct timekeeper *tk)
{
	tkr_suspended = tk->mono;
	// This value is what the fallback clock returns until resume. Swapping only the clock pointer
	// keeps the multiplier and base, so fast readers stop at this instant without a jump.
	cycles_at_suspend = readout_read(&tk->mono);
	tkr_suspended.clock = &fallback_clock;
	tkr_suspended.base_real = tk->mono.base + tk->offset_real;
	fast_timekeeper_update(&tk_fast_mono, &tkr_suspended);

	tkr_suspended = tk->raw;
	tkr_suspended.clock = &fallback_clock;
	fast_timekeeper_update(&tk_fast_raw, &tkr_suspended);
}

int timekeeper_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;
	suspend_timing_needed = true;

	local_irq_save(flags);
	tk_write_begin();
	timekeeper_forward_to_now(tk);
	timekeeper_suspended = 1;
	clocksource_suspend_timing_start(tk->mono.clock, tk->mono.last_cycles);

	if (persistent_clock_exists) {
		// Keep the distance between system time and the persistent clock
		// over repeated suspends, unless it really moved.
		struct timespec64 delta = timespec64_sub(timekeeper_wall(tk), timekeeping_suspend_time);
		// Small drift is absorbed by moving the stored suspend time. If the distance was 100.0 s
		// and is now 100.4 s, the suspend time moves 0.4 s later, which restores 100.0 and keeps
		// reading errors from adding up over many suspends.
		struct timespec64 delta_delta = timespec64_sub(delta, suspend_old_delta);
		if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
			suspend_old_delta = delta;
		else
			timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
	}

	// Must come before the fast readers are halted, because publishing loads their copies with the
	// running clock.
	timekeeper_publish(tk, TK_MIRROR);
	timekeeper_halt_fast(tk);
	tk_write_end();
	local_irq_restore(flags);

	tick_suspend_device();
	clocksource_suspend_all();
	clockevents_suspend_all();
	return 0;
}

void timekeeper_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts_new, ts_delta;
	bool inject_sleeptime = false;
	unsigned long flags;

	read_persistent_clock64(&ts_new);
	clockevents_resume_all();
	// The clock sources have to be running again before the counter is read below.
	clocksource_resume_all();

	local_irq_save(flags);
	tk_write_begin();
	struct clocksource *clock = tk->mono.clock;
	u64 cycle_now = clock->read(clock);
	// A nonzero result measures the sleep with a counter and is preferred. The persistent clock is
	// the fallback, used only if it moved forward; with neither, no sleep time is added.
	u64 nsec = clocksource_suspend_timing_stop(clock, cycle_now);
	if (nsec > 0) {
		ts_delta = ns_to_timespec64((s64)nsec);
		inject_sleeptime = true;
	} else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
		ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
		inject_sleeptime = true;
	}
	if (inject_sleeptime) {
		suspend_timing_needed = false;
		timekeeper_inject_sleeptime(tk, &ts_delta);
	}

	// Restarts the delta at the present reading, so cycles the counter gathered during the sleep
	// are not added on top of the injected time.
	tk->mono.last_cycles = cycle_now;
	tk->raw.last_cycles = cycle_now;
	tk->ntp_error = 0;
	// The publish that follows puts the running clock back into the fast copies and so ends their
	// freeze.
	timekeeper_suspended = 0;
	timekeeper_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	tk_write_end();
	local_irq_restore(flags);

	tick_resume_device();
	// Time passed asleep may have moved the wall clock past timers that asked to hear of it.
	timerfd_schedule_recheck();
}

// Cross time stamps of device clocks.

static bool cycle_between(u64 before, u64 test, u64 after)
{
	// Both ends count as inside. In the wrapped case, with before 250 and after 10, the values 255
	// and 5 are inside and 100 is not.
	if (test >= before && test <= after)
		return true;
	// The interval wraps.
	return before > after && (test >= before || test <= after);
}

static int crosststamp_scale_checked(u64 mult, u64 div, u64 *base)
{
	u64 rem, res = div64_u64_rem(*base, div, &rem);

	// Computes base * mult / div by splitting base into quotient and remainder, so the full
	// product is never formed. Two factors whose bit lengths sum to at most 64 cannot overflow;
	// anything longer is refused and base stays unchanged.
	if ((fls64(mult) + fls64(res) > 64) || (fls64(mult) + fls64(rem) > 64))
		return -EOVERFLOW;
	*base = res * mult + div64_u64(rem * mult, div);
	return 0;
}

static int crosststamp_adjust_history(const struct time_snapshot *history, u64 partial, u64 total,
				      bool discontinuity, struct device_crosststamp *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	u64 corr_raw, corr_real;
	int ret;

	if (total == 0 || partial == 0)
		return 0;
	// Interpolate from whichever end is nearer.
	bool forward = partial > total / 2;
	// With history at 1000 and the interval start at 2000, a device value of 1800 gives partial
	// 200 of 1000, so a fifth of the span is subtracted from the end. A value of 1200 gives
	// partial 800, which becomes 200 and is added to the history instead.
	if (forward)
		partial = total - partial;

	corr_raw = (u64)ktime_sub(ts->sys_monoraw, history->raw);
	ret = crosststamp_scale_checked(partial, total, &corr_raw);
	if (ret)
		return ret;

	if (discontinuity) {
		// The wall clock was set in between: only the rate carries over.
		corr_real = mul_u64_u64_div_u64(corr_raw, tk->mono.mult, tk->raw.mult);
	} else {
		corr_real = (u64)ktime_sub(ts->sys_realtime, history->real);
		ret = crosststamp_scale_checked(partial, total, &corr_real);
		if (ret)
			return ret;
	}

	if (forward) {
		ts->sys_monoraw = ktime_add_ns(history->raw, corr_raw);
		ts->sys_realtime = ktime_add_ns(history->real, corr_real);
	} else {
		ts->sys_monoraw = ktime_sub_ns(ts->sys_monoraw, corr_raw);
		ts->sys_realtime = ktime_sub_ns(ts->sys_realtime, corr_real);
	}
	return 0;
}

int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time, struct device_counter_value *counter,
						     void *ctx),
				  void *ctx, struct time_snapshot *history, struct device_crosststamp *xtstamp)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct device_counter_value dcv;
	u64 cycles, now, interval_start, nsec_real, nsec_raw;
	unsigned int clock_was_set_seq = 0;
	u8 cs_seq = 0;
	bool do_interp;
	ktime_t base_real, base_raw;
	u32 seq;

	do {
		seq = tk_read_begin();
		// May run more than once, as the whole pass repeats when an update intervenes. Returning
		// from within the loop is fine because a reader holds nothing.
		int ret = get_time_fn(&xtstamp->device, &dcv, ctx);
		if (ret)
			return ret;
		if (tk->mono.clock != dcv.cs)
			return -ENODEV;
		cycles = dcv.cycles;

		// A counter value outside the current interval is placed by
		// interpolation against the history snapshot.
		now = readout_read(&tk->mono);
		interval_start = tk->mono.last_cycles;
		if (!cycle_between(interval_start, cycles, now)) {
			clock_was_set_seq = tk->clock_set_seq;
			cs_seq = tk->clocksource_seq;
			// The stamps are first computed for the start of the interval, and the history
			// correction then moves them back to the device's value.
			cycles = interval_start;
			do_interp = true;
		} else {
			do_interp = false;
		}

		base_real = ktime_add(tk->mono.base, tk->offset_real);
		base_raw = tk->raw.base;
		nsec_real = readout_delta_to_ns(&tk->mono, cycles);
		nsec_raw = readout_delta_to_ns(&tk->raw, cycles);
	} while (tk_read_retry(seq));

	xtstamp->sys_realtime = ktime_add_ns(base_real, nsec_real);
	xtstamp->sys_monoraw = ktime_add_ns(base_raw, nsec_raw);

	if (do_interp) {
		// Interpolation needs a snapshot from the same clock source whose cycles enclose the
		// device value; without one no stamp can be derived.
		if (!history || !cycle_between(history->cycles, dcv.cycles, cycles) ||
		    history->clocksource_seq != cs_seq)
			return -EINVAL;
		return crosststamp_adjust_history(history, cycles - dcv.cycles, cycles - history->cycles,
						  history->clock_set_seq != clock_was_set_seq, xtstamp);
	}
	return 0;
}

// Start-up.

void timekeeping_init_boot(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 wall_time, boot_offset;
	unsigned long flags;

	read_persistent_clock64(&wall_time);
	boot_offset = ns_to_timespec64((s64)sched_clock());
	if (timespec64_valid_settable(&wall_time) && timespec64_to_ns(&wall_time) > 0) {
		persistent_clock_exists = true;
	} else if (timespec64_to_ns(&wall_time) != 0) {
		pr_warn("Persistent clock returned invalid value\n");
		wall_time = (struct timespec64){0, 0};
	}
	// Monotonic time starts at the time already spent booting: with a wall time of 1000 s and 3 s
	// on the scheduler clock, wall_to_mono is -997. If the wall time is smaller than the boot
	// time, monotonic time starts at zero so that wall_to_mono does not become positive.
	if (timespec64_compare(&wall_time, &boot_offset) < 0)
		boot_offset = (struct timespec64){0, 0};
	struct timespec64 wall_to_mono = timespec64_sub(boot_offset, wall_time);

	local_irq_save(flags);
	tk_write_begin();
	ntp_init_boot();
	struct clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	// Comes before the wall time is stored, because the nanoseconds must be shifted by the new
	// clock's shift.
	timekeeping_setup_clock(tk, clock);
	tk->wall_sec = (u64)wall_time.tv_sec;
	tk->mono.shifted_nsec = (u64)wall_time.tv_nsec << tk->mono.shift;
	tk->raw_sec = 0;
	timekeeper_set_wall_offset(tk, wall_to_mono);
	timekeeper_publish(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	tk_write_end();
	local_irq_restore(flags);
}

static struct syscore_ops timekeeping_syscore_ops = {
	.node = {},
	.suspend = timekeeper_suspend,
	.resume = timekeeper_resume,
	.shutdown = nullptr,
};

static int timekeeping_init_ops(void)
{
	register_syscore_ops(&timekeeping_syscore_ops);
	return 0;
}
device_initcall(timekeeping_init_ops);
