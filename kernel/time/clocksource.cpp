// The registry of clock sources, best rated first, and the choice of the one
// timekeeping reads: the best one, or the one the administrator names. Each
// source's conversion factors and limits are computed at registration. A
// source that keeps counting in suspend measures the time slept. There is no
// watchdog: no counter is checked against another here.
#define pr_fmt(fmt) "clocksource: " fmt

#include <zelvo/clocksource.h>
#include <zelvo/device.h>
#include <zelvo/timekeeping.h>
#include "tick-internal.h"
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/errno.h>
#include <zelvo/math64.h>
#include <zelvo/kernel.h>
#include <zelvo/init.h>

/* sysfs pages are 4 KiB. */
#define CS_SYSFS_PAGE 4096

static LIST_HEAD(clocksource_list);
static DEFINE_MUTEX(clocksource_mutex);
static struct clocksource *curr_clocksource;
static struct clocksource *suspend_clocksource;
static u64 suspend_start;
static char override_name[CS_NAME_LEN];
static bool finished_booting;

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	// The bits that maxsec seconds of input take above 32 limit the
	// multiplier, so that the product stays within 64 bits.
	tmp = ((u64)maxsec * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}

	// The largest shift whose multiplier still fits.
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		do_div(tmp, from);
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	u64 sec;

	if (freq) {
		// The longest run the conversion must cover: the counter's wrap
		// time, but no more than ten minutes for wide counters, so that
		// the multiplier keeps precision.
		sec = cs->mask;
		do_div(sec, freq);
		do_div(sec, scale);
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > 0xFFFFFFFFULL)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC / scale), (u32)(sec * scale));

		if (scale && !cs->uncertainty_margin) {
			cs->uncertainty_margin = (u32)(NSEC_PER_SEC / ((u64)scale * freq));
			if (cs->uncertainty_margin < 124000)
				cs->uncertainty_margin = 124000;
		}
	}
	if (!cs->uncertainty_margin)
		cs->uncertainty_margin = 31250000;
	WARN_ON_ONCE(cs->uncertainty_margin < 124000);

	// NTP may move mult by 11%; make sure that cannot overflow.
	cs->maxadj = (u32)((u64)cs->mult * 11 / 100);
	while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = (u32)((u64)cs->mult * 11 / 100);
	}
	if (cs->mult + cs->maxadj < cs->mult)
		printk_once(KERN_WARNING "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);

	cs->max_cycles = div64_u64(~0ULL, (u64)cs->mult + cs->maxadj);
	if (cs->max_cycles > cs->mask)
		cs->max_cycles = cs->mask;
	// Leave half the safe range as margin against late ticks.
	cs->max_idle_ns = ((cs->max_cycles * (cs->mult - cs->maxadj)) >> cs->shift) / 2;

	pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, cs->mask, cs->max_cycles,
		(long long)cs->max_idle_ns);
}

static void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	struct clocksource *tmp;

	// After the last source rated at least as high: equal ratings keep
	// their registration order.
	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

static void clocksource_suspend_select_one(struct clocksource *cs)
{
	if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
		return;
	if (cs->suspend || cs->resume)
		pr_warn("Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
	if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}

// A fresh choice among the non-stop sources, without the old one when asked.
static void clocksource_suspend_select(bool exclude_old)
{
	struct clocksource *old = exclude_old ? suspend_clocksource : nullptr;
	struct clocksource *cs;

	suspend_clocksource = nullptr;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (cs != old)
			clocksource_suspend_select_one(cs);
	}
}

static struct clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

static void __clocksource_select(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best, *cs;

	if (!finished_booting || list_empty(&clocksource_list))
		return;
	best = clocksource_find_best(oneshot, skipcur);
	if (!best)
		return;

	if (override_name[0]) {
		list_for_each_entry(cs, &clocksource_list, list) {
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			// A tick-driven source cannot drive the one-shot tick it
			// would itself depend on.
			if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) {
				if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
					pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					override_name[0] = 0;
				} else {
					pr_info("Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	if (curr_clocksource != best && !timekeeping_change_clocksource(best)) {
		pr_info("Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (cs->id >= CSID_MAX) {
		WARN_ON_ONCE(1);
		cs->id = CSID_GENERIC;
	}
	if ((unsigned int)cs->vdso_clock_mode >= VDSO_CLOCKMODE_MAX) {
		pr_warn("clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n", cs->name,
			cs->vdso_clock_mode);
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}

	__clocksource_update_freq_scale(cs, scale, freq);

	mutex_lock(&clocksource_mutex);
	if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	clocksource_enqueue(cs);
	__clocksource_select(false);
	clocksource_suspend_select_one(cs);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

static bool clocksource_registered(struct clocksource *cs) { return cs->list.next && !list_empty(&cs->list); }

// Takes a source out of the registry; the current one only when another
// can take its place.
static int clocksource_unbind(struct clocksource *cs)
{
	if (cs == curr_clocksource) {
		__clocksource_select(true);
		if (curr_clocksource == cs)
			return -EBUSY;
	}
	if (cs == suspend_clocksource)
		clocksource_suspend_select(true);
	list_del_init(&cs->list);
	return 0;
}

int clocksource_unregister(struct clocksource *cs)
{
	int ret = 0;

	mutex_lock(&clocksource_mutex);
	if (clocksource_registered(cs))
		ret = clocksource_unbind(cs);
	mutex_unlock(&clocksource_mutex);
	return ret;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	mutex_lock(&clocksource_mutex);
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
	__clocksource_select(false);
	clocksource_suspend_select(false);
	mutex_unlock(&clocksource_mutex);
}

void clocksource_suspend_all(void)
{
	struct clocksource *cs;

	list_for_each_entry_reverse(cs, &clocksource_list, list) {
		if (cs->suspend)
			cs->suspend(cs);
	}
}

void clocksource_resume_all(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (cs->resume)
			cs->resume(cs);
	}
}

void clocksource_suspend_timing_start(struct clocksource *cs, u64 start_cycles)
{
	if (!suspend_clocksource)
		return;
	if (cs == suspend_clocksource) {
		suspend_start = start_cycles;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		pr_warn_once("Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_suspend_timing_stop(struct clocksource *cs, u64 cycle_now)
{
	u64 now, nsec = 0;

	if (!suspend_clocksource)
		return 0;
	now = cs == suspend_clocksource ? cycle_now : suspend_clocksource->read(suspend_clocksource);
	if (now > suspend_start)
		nsec = clocksource_cycles_to_ns_safe(suspend_clocksource, suspend_start, now);
	if (cs != suspend_clocksource && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	return nsec;
}

int clocksource_done_booting(void)
{
	mutex_lock(&clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = true;
	__clocksource_select(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_done_booting);

int boot_override_clocksource(const char *str)
{
	mutex_lock(&clocksource_mutex);
	if (str)
		strscpy(override_name, str, sizeof(override_name));
	mutex_unlock(&clocksource_mutex);
	return 1;
}

int boot_override_clock(const char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource("acpi_pm");
	}
	pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}

// A written name without its newline: the length consumed, or -EINVAL for
// an empty write or a name that cannot fit.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	size_t ret = cnt;

	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return (ssize_t)ret;
}

static struct clocksource *clocksource_find_by_name(const char *name)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (!strcmp(cs->name, name))
			return cs;
	}
	return nullptr;
}

ssize_t current_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	mutex_lock(&clocksource_mutex);
	ssize_t count = snprintf(buf, CS_SYSFS_PAGE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
	mutex_unlock(&clocksource_mutex);
	return count;
}

ssize_t current_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
				  size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);

	if (ret < 0)
		return ret;
	mutex_lock(&clocksource_mutex);
	// An empty name drops the override; an unknown one changes nothing.
	if (name[0] && !clocksource_find_by_name(name)) {
		ret = -ENODEV;
	} else {
		memcpy(override_name, name, sizeof(name));
		__clocksource_select(false);
	}
	mutex_unlock(&clocksource_mutex);
	return ret;
}

ssize_t available_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct clocksource *src;
	ssize_t count = 0;

	mutex_lock(&clocksource_mutex);
	bool oneshot = tick_oneshot_mode_active();
	list_for_each_entry(src, &clocksource_list, list) {
		if (oneshot && !(src->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		// Room for the final newline is kept.
		count += scnprintf(buf + count, (size_t)max_t(ssize_t, CS_SYSFS_PAGE - count - 1, 0), "%s ",
				   src->name);
	}
	mutex_unlock(&clocksource_mutex);
	count += scnprintf(buf + count, (size_t)max_t(ssize_t, CS_SYSFS_PAGE - count, 0), "\n");
	return count;
}

ssize_t unbind_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
				 size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);

	if (ret < 0)
		return ret;
	ret = -ENODEV;
	mutex_lock(&clocksource_mutex);
	struct clocksource *cs = clocksource_find_by_name(name);
	if (cs)
		ret = clocksource_unbind(cs);
	mutex_unlock(&clocksource_mutex);
	return ret ? ret : (ssize_t)count;
}

// Start-up switches.
boot_switch(clock, boot_override_clock);
boot_switch(clocksource, boot_override_clocksource);

/* ---- /sys/devices/system/clocksource/clocksource0 ---- */

static const struct device_attribute dev_attr_current_clocksource = __ATTR_RW(current_clocksource);
static const struct device_attribute dev_attr_available_clocksource = __ATTR_RO(available_clocksource);
static const struct device_attribute dev_attr_unbind_clocksource = __ATTR_WO(unbind_clocksource);
static const struct attribute *clocksource_attrs[] = {
	&dev_attr_current_clocksource.attr, &dev_attr_unbind_clocksource.attr,
	&dev_attr_available_clocksource.attr, nullptr};
static const struct attribute_group clocksource_group = {.attrs = (struct attribute **)clocksource_attrs};
static const struct attribute_group *clocksource_groups[] = {&clocksource_group, nullptr};

static const struct bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};
// One device for the whole registry; it is never released.
static struct device clocksource_device;

static void clocksource_device_release(struct device *dev) { (void)dev; }

int clocksource_sysfs_setup(void)
{
	int error = subsys_system_register(&clocksource_subsys, nullptr);

	if (error)
		return error;
	device_initialize(&clocksource_device);
	clocksource_device.id = 0;
	clocksource_device.bus = &clocksource_subsys;
	clocksource_device.groups = clocksource_groups;
	clocksource_device.release = clocksource_device_release;
	return device_add(&clocksource_device);
}
device_initcall(clocksource_sysfs_setup);
