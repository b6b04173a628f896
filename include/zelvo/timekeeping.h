/*
 * Timekeeping (kernel/time/timekeeping.cpp): the monotonic, raw, wall, boot
 * and TAI clocks, interpolated between ticks from the current clock source.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ktime.h>
#include <zelvo/time.h>
#include <zelvo/clocksource.h>

struct notifier_block;
struct __kernel_timex;

/* Offsets from the monotonic clock, by number. */
enum tk_offsets {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
	TK_OFFS_MAX,
};

/* Sequence-counted readers. */
ktime_t ktime_get(void);
ktime_t ktime_get_raw(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
u32 ktime_get_resolution_ns(void);
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
time64_t ktime_get_real_seconds(void);
time64_t ktime_get_seconds(void);
void getboottime64(struct timespec64 *ts);

static inline u64 ktime_get_ns(void) { return (u64)ktime_get(); }
static inline u64 ktime_get_raw_ns(void) { return (u64)ktime_get_raw(); }
static inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
static inline u64 ktime_get_boottime_ns(void) { return (u64)ktime_get_boottime(); }
static inline u64 ktime_get_clocktai_ns(void) { return (u64)ktime_get_clocktai(); }
static inline ktime_t ktime_get_coarse_real(void) { return ktime_get_coarse_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_coarse_boottime(void) { return ktime_get_coarse_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_mono_to_real(ktime_t mono) { return ktime_mono_to_any(mono, TK_OFFS_REAL); }

/* Readers that never wait: safe from code that may interrupt an update. */
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_tai_fast_ns(void);

/* One counter read seen through both clocks. */
struct time_snapshot {
	u64 cycles;
	ktime_t real;
	ktime_t raw;
	enum clocksource_ids cs_id;
	u32 clock_set_seq;
	u8 clocksource_seq;
};
void ktime_get_snapshot(struct time_snapshot *snap);

/* A device clock correlated with system time. */
struct device_counter_value {
	u64 cycles;
	struct clocksource *cs;
};
struct device_crosststamp {
	ktime_t device;
	ktime_t sys_realtime;
	ktime_t sys_monoraw;
};
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						     struct device_counter_value *counter, void *ctx),
				  void *ctx, struct time_snapshot *history, struct device_crosststamp *xtstamp);

/* Monotonic now with the hrtimer offsets, refreshed when the clock was set. */
ktime_t timekeeping_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				ktime_t *offs_tai);
/* Wall seconds for callers that hold the timekeeper lock. */
time64_t timekeeping_wall_seconds_unlocked(void);
bool timekeeper_clock_valid_for_hres(void);
unsigned long random_get_entropy_fallback(void);
u64 clocksource_cycles_to_ns_safe(struct clocksource *cs, u64 start, u64 end);

/* Writers: 0 or a negative error number. */
int do_settimeofday64(const struct timespec64 *ts);
int timekeeper_inject_offset(const struct timespec64 *ts);
void timekeeper_warp_local(void);
int timekeeping_change_clocksource(struct clocksource *clock);
void timekeeping_tick(void);
int timekeeper_suspend(void);
void timekeeper_resume(void);
int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);
/* The whole adjtimex operation: the clock state, or a negative error number. */
int adjtimex_apply(struct __kernel_timex *txc);

/* Start-up: on the default clock source, from the persistent clock. */
void timekeeping_init_boot(void);

/* The architecture's clocks (arch/<arch>/kernel/time.cpp). */
/* Nanoseconds since the time base started at boot. */
u64 sched_clock(void);
/* The battery-backed wall time, zero when the board has none. */
void read_persistent_clock64(struct timespec64 *ts);
/* Writes the wall time to the board's real-time clock; -ENODEV without one. */
int update_persistent_clock64(struct timespec64 now);
/* Registers the time base clock source (start-up, after timekeeping). */
void time_init(void);

/* Nanoseconds since boot, as the log's time stamps and schedulers read them. */
static inline u64 local_clock(void) { return sched_clock(); }

/* Busy-waits; the caller may not sleep. */
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
void ndelay(unsigned long nsecs);
