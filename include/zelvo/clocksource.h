/*
 * Clock sources (kernel/time/clocksource.cpp): free-running counters that
 * timekeeping reads between ticks, kept in a registry ordered by rating.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

struct module;
struct device;
struct device_attribute;

enum clocksource_ids {
	CSID_GENERIC = 0,
	CSID_RESERVED = 1,
	CSID_MAX,
};

enum vdso_clock_mode {
	VDSO_CLOCKMODE_NONE = 0,
	VDSO_CLOCKMODE_TIMEBASE = 1,
	VDSO_CLOCKMODE_MAX,
};

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_UNSTABLE 0x40
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80

/* Longest clock-source name, with its terminator. */
#define CS_NAME_LEN 32

#define CLOCKSOURCE_MASK(bits) ((u64)((bits) >= 64 ? ~0ULL : (1ULL << ((bits) & 63)) - 1))

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	u32 uncertainty_margin;
	u64 max_cycles;
	const char *name;
	struct list_head list;
	int rating;
	enum clocksource_ids id;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);
	struct module *owner;
};

/* Registration never fails; frequency 0 keeps a preset mult and shift. */
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
static inline int __clocksource_register(struct clocksource *cs) { return __clocksource_register_scale(cs, 1, 0); }
static inline int clocksource_register_hz(struct clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}
int clocksource_unregister(struct clocksource *cs);
void clocksource_change_rating(struct clocksource *cs, int rating);

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return (s64)((cycles * mult) >> shift); }

/* Called by timekeeping around suspend. */
void clocksource_suspend_all(void);
void clocksource_resume_all(void);
void clocksource_suspend_timing_start(struct clocksource *cs, u64 start_cycles);
u64 clocksource_suspend_timing_stop(struct clocksource *cs, u64 now);

/* The tick-based fallback, "jiffies" (kernel/time/jiffies.cpp). */
struct clocksource *clocksource_default_clock(void);
int init_jiffies_clocksource(void);
/* Ends the boot phase and switches to the best clock source. */
int clocksource_done_booting(void);

/* "clocksource=" and "clock=" on the command line: the override name. */
int boot_override_clocksource(const char *str);
int boot_override_clock(const char *str);

/* The files of /sys/devices/system/clocksource/clocksource0. */
/* Start-up: the "clocksource" subsystem and its device clocksource0 with the registry's files. */
int clocksource_sysfs_setup(void);
ssize_t current_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t current_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
				  size_t count);
ssize_t available_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t unbind_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
				 size_t count);
