/*
 * The time tests' fixture: a fake 400 MHz 64-bit time base that only moves
 * when a test moves it, timekeeping started on it the way the image starts
 * (on "jiffies", then switched at the fs initcall level), ticks that move
 * the counter by one interval, and the current task with or without the
 * capability to set the time.
 */
#pragma once

#include "support/klog.h"
#include <zelvo/clocksource.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timex.h>
#include <zelvo/jiffies.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

namespace time_env {

constexpr u64 TB_HZ = 400000000;
constexpr u64 TB_PER_TICK = TB_HZ / 100;

inline u64 fake_cycles;
inline u64 fake_read(struct clocksource *) { return fake_cycles; }

inline struct clocksource fake_timebase = {
	.read = fake_read,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "timebase",
	.rating = 400,
	.vdso_clock_mode = VDSO_CLOCKMODE_TIMEBASE,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_SUSPEND_NONSTOP,
};

inline bool booted, jiffies_booted;

// Timekeeping on "jiffies" only: the state before the fs initcall level.
inline void boot_on_jiffies()
{
	if (jiffies_booted)
		return;
	jiffies_booted = true;
	timekeeping_init_boot();
	init_jiffies_clocksource();
}

// The whole start-up: the time base registered, then the switch to it.
inline void boot()
{
	if (booted)
		return;
	booted = true;
	boot_on_jiffies();
	__clocksource_register_scale(&fake_timebase, 1, TB_HZ);
	clocksource_done_booting();
}

inline void advance_cycles(u64 cycles) { fake_cycles += cycles; }
inline void advance_ns(u64 ns) { fake_cycles += ns * 2 / 5; }

// What the periodic tick does for timekeeping, n times.
inline void tick(unsigned long n = 1)
{
	while (n--) {
		advance_cycles(TB_PER_TICK);
		jiffies_tick(1);
		timekeeping_tick();
	}
}

// Ticks until the wall clock has passed whole seconds more.
inline void run_seconds(unsigned int secs) { tick(100UL * secs); }

inline struct cred nocap_cred;

// While in scope the current task lacks every capability.
class WithoutCaps {
public:
	WithoutCaps() : saved_(current->subjective_cred)
	{
		nocap_cred = *saved_;
		nocap_cred.cap_effective = 0;
		current->subjective_cred = &nocap_cred;
	}
	~WithoutCaps() { current->subjective_cred = saved_; }

private:
	const struct cred *saved_;
};

inline struct __kernel_timex timex_with(unsigned int modes)
{
	struct __kernel_timex t;
	memset(&t, 0, sizeof(t));
	t.modes = modes;
	return t;
}

// adjtimex with the given mode bits and one field set by the caller.
template <typename F> inline int adjtimex_do(unsigned int modes, F &&fill, struct __kernel_timex *out = nullptr)
{
	struct __kernel_timex t = timex_with(modes);
	fill(t);
	int ret = adjtimex_apply(&t);
	if (out)
		*out = t;
	return ret;
}

inline int adjtimex_read(struct __kernel_timex *out)
{
	return adjtimex_do(0, [](struct __kernel_timex &) {}, out);
}

inline s64 real_ns() { return ktime_get_real(); }

} // namespace time_env
