/*
 * Real-time clocks (drivers/rtc/): the broken-down calendar time and the
 * class of RTC devices, named "rtc0", "rtc1", ... in registration order.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/device.h>
#include <zelvo/time.h>

/* Month 0-11, year since 1900. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

static_assert(sizeof(struct rtc_time) == 36, "rtc_time: nine ints");

struct module;

struct rtc_class_ops {
	int (*read_time)(struct device *dev, struct rtc_time *tm);
	int (*set_time)(struct device *dev, struct rtc_time *tm);
};

#define RTC_FEATURE_ALARM 0

struct rtc_device {
	struct device dev;
	struct module *owner;
	int id;
	char name[8];
	const struct rtc_class_ops *ops;
	/* How long before the second boundary a write must start. */
	unsigned long set_offset_nsec;
	unsigned long features;
	struct list_head node;
	int refs;
};

/* The class of RTC devices (drivers/rtc/class.cpp). */
int rtc_register_device(struct rtc_device *rtc);
void rtc_unregister_device(struct rtc_device *rtc);
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);

/* Conversions (drivers/rtc/lib.cpp). */
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
