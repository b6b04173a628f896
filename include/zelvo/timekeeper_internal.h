/*
 * The timekeeper record (kernel/time/timekeeping.cpp), shared with the code
 * that mirrors it: the vDSO data and the update notifier's callbacks.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/time.h>

struct clocksource;

/*
 * One clock's view of the counter. Shifted nanoseconds are nanoseconds
 * times 2^shift: the fraction below the last accumulated second.
 */
struct clock_readout {
	struct clocksource *clock;
	u64 mask;
	u64 last_cycles;
	u32 mult;
	u32 shift;
	u64 shifted_nsec;
	ktime_t base;
	ktime_t base_real;
};

struct timekeeper {
	struct clock_readout mono;
	struct clock_readout raw;
	u64 wall_sec;
	u32 mono_sec;
	struct timespec64 wall_to_mono;
	ktime_t offset_real;
	ktime_t offset_boot;
	ktime_t offset_tai;
	s32 tai_offset;
	u32 clock_set_seq;
	u8 clocksource_seq;
	ktime_t next_leap;
	u64 raw_sec;
	struct timespec64 mono_to_boot;
	u64 interval_cycles;
	u64 interval_nsec;
	s64 interval_remainder;
	u64 raw_interval_nsec;
	u64 ntp_tick_cached;
	s64 ntp_error;
	u32 ntp_error_shift;
	u32 ntp_error_mult;
	u32 skip_second_check;
};

/*
 * A latched copy of one readout for readers that may interrupt an update:
 * the writer changes one copy while readers use the other (copy[seq & 1]).
 */
struct tk_fast {
	u32 seq;
	struct clock_readout copy[2];
};

void fast_timekeeper_update(struct tk_fast *tkf, const struct clock_readout *src);
/* The readout's time now: base (or base_real) plus the counter since the last update. */
u64 fast_timekeeper_read_ns(struct tk_fast *tkf, bool real);

/* The vDSO time data (kernel/time/vsyscall.cpp). */
void vdso_update(struct timekeeper *tk);
void vdso_update_tz(void);

/* Counts a suspend of this length in the sleep-time histogram (kernel/time/timekeeping_debug.cpp). */
void sleep_time_record(const struct timespec64 *t);
/* The histogram's text (the show function of debugfs "sleep_time"). */
struct seq_file;
int sleep_time_show(struct seq_file *s, void *unused);
