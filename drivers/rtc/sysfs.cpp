// The files of each clock under /sys/class/rtc/rtcN: its name, date and
// time, the seconds since 1970, the periodic frequency users may choose,
// whether it set the system clock, the wake alarm, the frequency
// correction and the range the hardware holds.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/kstrtox.h>
#include <zelvo/rtc.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

static struct rtc_device *rtc_of(struct device *dev) { return to_rtc_device(dev); }

static ssize_t rtc_name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct device *parent = dev->parent;

	return sysfs_emit(buf, "%s %s\n", dev_driver_string(parent), dev_name(parent));
}

static ssize_t rtc_date_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct rtc_time tm;
	int err = rtc_read_time(rtc_of(dev), &tm);

	if (err)
		return err;
	return sysfs_emit(buf, "%ptRd\n", &tm);
}

static ssize_t rtc_time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct rtc_time tm;
	int err = rtc_read_time(rtc_of(dev), &tm);

	if (err)
		return err;
	return sysfs_emit(buf, "%ptRt\n", &tm);
}

static ssize_t rtc_since_epoch_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct rtc_time tm;
	int err = rtc_read_time(rtc_of(dev), &tm);

	if (err)
		return err;
	return sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&tm));
}

static ssize_t rtc_max_user_freq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", rtc_of(dev)->max_user_freq);
}

// The highest periodic frequency the attribute accepts.
#define RTC_MAX_USER_FREQ_LIMIT 4095

static ssize_t rtc_max_user_freq_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	(void)attr;
	unsigned long val;
	int err = kstrtoul(buf, 0, &val);

	if (err)
		return err;
	if (val < 1 || val > RTC_MAX_USER_FREQ_LIMIT)
		return -EINVAL;
	rtc_of(dev)->max_user_freq = (int)val;
	return (ssize_t)n;
}

static ssize_t rtc_hctosys_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	bool set_it = hctosys_result == 0 && !strcmp(dev_name(dev), "rtc0");

	return sysfs_emit(buf, "%d\n", set_it ? 1 : 0);
}

static ssize_t rtc_wakealarm_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct rtc_wake_alarm alarm;
	int err = rtc_read_alarm(rtc_of(dev), &alarm);

	if (err)
		return err;
	if (!alarm.enabled)
		return 0;
	return sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&alarm.time));
}

// How long a disabled alarm is parked ahead of now.
#define RTC_PARKED_ALARM_SECS 300

// A number of seconds, "+N" from now, or "+=N" on top of the alarm already
// set; a time not after now (without "+=") switches the alarm off.
static ssize_t rtc_wakealarm_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	(void)attr;
	struct rtc_device *rtc = rtc_of(dev);
	struct rtc_wake_alarm alarm;
	struct rtc_time tm;
	bool push = false;
	time64_t adjust = 0, when;
	int err = rtc_read_time(rtc, &tm);

	if (err)
		return err;
	time64_t now = rtc_tm_to_time64(&tm);
	const char *p = buf;
	if (*p == '+') {
		p++;
		if (*p == '=') {
			p++;
			push = true;
		} else {
			adjust = now;
		}
	}
	long long secs;
	err = kstrtoll(p, 0, &secs);
	if (err)
		return err;
	// Sums past the seconds a time can hold are refused like a number too large.
	if (__builtin_add_overflow((time64_t)secs, adjust, &when))
		return -ERANGE;

	if (when > now || push) {
		err = rtc_read_alarm(rtc, &alarm);
		if (err)
			return err;
		if (alarm.enabled) {
			if (!push)
				return -EBUSY;
			if (__builtin_add_overflow(when, rtc_tm_to_time64(&alarm.time), &when))
				return -ERANGE;
		} else if (push) {
			return -EINVAL;
		}
		alarm.enabled = 1;
	} else {
		memset(&alarm, 0, sizeof(alarm));
		when = now + RTC_PARKED_ALARM_SECS;
	}
	rtc_time64_to_tm(when, &alarm.time);
	err = rtc_set_alarm(rtc, &alarm);
	return err < 0 ? err : (ssize_t)n;
}

static ssize_t rtc_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	long offset;
	int err = rtc_offset_get(rtc_of(dev), &offset);

	if (err)
		return err;
	return sysfs_emit(buf, "%ld\n", offset);
}

static ssize_t rtc_offset_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	(void)attr;
	long offset;
	int err = kstrtol(buf, 10, &offset);

	if (err)
		return err;
	err = rtc_offset_set(rtc_of(dev), offset);
	return err < 0 ? err : (ssize_t)n;
}

static ssize_t rtc_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct rtc_device *rtc = rtc_of(dev);

	return sysfs_emit(buf, "[%lld,%llu]\n", (long long)rtc->range_min, (unsigned long long)rtc->range_max);
}

static struct device_attribute rtc_attr_name = __ATTR(name, 0444, rtc_name_show, nullptr);
static struct device_attribute rtc_attr_date = __ATTR(date, 0444, rtc_date_show, nullptr);
static struct device_attribute rtc_attr_time = __ATTR(time, 0444, rtc_time_show, nullptr);
static struct device_attribute rtc_attr_since_epoch = __ATTR(since_epoch, 0444, rtc_since_epoch_show, nullptr);
static struct device_attribute rtc_attr_max_user_freq =
	__ATTR(max_user_freq, 0644, rtc_max_user_freq_show, rtc_max_user_freq_store);
static struct device_attribute rtc_attr_hctosys = __ATTR(hctosys, 0444, rtc_hctosys_show, nullptr);
static struct device_attribute rtc_attr_wakealarm = __ATTR(wakealarm, 0644, rtc_wakealarm_show, rtc_wakealarm_store);
static struct device_attribute rtc_attr_offset = __ATTR(offset, 0644, rtc_offset_show, rtc_offset_store);
static struct device_attribute rtc_attr_range = __ATTR(range, 0444, rtc_range_show, nullptr);

static struct attribute *rtc_attrs[] = {
	&rtc_attr_name.attr,	      &rtc_attr_date.attr,
	&rtc_attr_time.attr,	      &rtc_attr_since_epoch.attr,
	&rtc_attr_max_user_freq.attr, &rtc_attr_hctosys.attr,
	&rtc_attr_wakealarm.attr,     &rtc_attr_offset.attr,
	&rtc_attr_range.attr,	      nullptr,
};

// The wake alarm only of a clock that has one and can wake the system, the
// correction only where the driver sets one, the range only where one is known.
static umode_t rtc_attr_is_visible(struct kobject *kobj, struct attribute *attr, int index)
{
	(void)index;
	struct rtc_device *rtc = rtc_of(kobj_to_dev(kobj));

	if (attr == &rtc_attr_wakealarm.attr) {
		if (!device_can_wakeup(rtc->dev.parent) || !test_bit(RTC_HAS_ALARM, &rtc->features))
			return 0;
	} else if (attr == &rtc_attr_offset.attr) {
		if (!rtc->ops || !rtc->ops->set_offset)
			return 0;
	} else if (attr == &rtc_attr_range.attr) {
		if (rtc->range_min == (time64_t)rtc->range_max)
			return 0;
	}
	return attr->mode;
}

static const struct attribute_group rtc_attr_group = {
	.name = nullptr,
	.is_visible = rtc_attr_is_visible,
	.is_bin_visible = nullptr,
	.attrs = rtc_attrs,
	.bin_attrs = nullptr,
};

const struct attribute_group *rtc_default_groups[] = {&rtc_attr_group, nullptr};
