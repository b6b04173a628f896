/*
 * Real-time clocks (drivers/rtc/): the broken-down calendar time and the
 * class of RTC devices, named "rtc0", "rtc1", ... in registration order.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/device.h>
#include <zelvo/time.h>
#include <zelvo/ktime.h>
#include <zelvo/timerqueue.h>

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

/* A wake-up alarm as the chip holds it. */
struct rtc_wkalrm {
	unsigned char enabled;
	unsigned char pending;
	struct rtc_time time;
};

/* The chip's operations, given the RTC's parent device; any may be absent. */
struct rtc_class_ops {
	int (*read_time)(struct device *dev, struct rtc_time *tm);
	int (*set_time)(struct device *dev, struct rtc_time *tm);
	int (*set_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
	int (*alarm_irq_enable)(struct device *dev, unsigned int enabled);
};

/* Bits of rtc_device.features. */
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
	/* Armed RTC timers, the earliest programmed as the chip's alarm. */
	struct timerqueue_head timerqueue;
};

struct rtc_device;

/* A timer on an RTC's alarm (drivers/rtc/interface.cpp). */
struct rtc_timer {
	struct timerqueue_node node;
	ktime_t period;
	void (*func)(struct rtc_device *rtc);
	struct rtc_device *rtc;
	int enabled;
};

/* The class every RTC device joins, for class interfaces. */
extern struct device_class rtc_class;
/* Start-up: the "rtc" class; 0 or the registration's error. */
int rtc_class_setup(void);

/* The class of RTC devices (drivers/rtc/class.cpp). */
int rtc_register_device(struct rtc_device *rtc);
void rtc_unregister_device(struct rtc_device *rtc);
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);

/* The chip's time and alarm (drivers/rtc/interface.cpp). */
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
void rtc_timer_setup(struct rtc_timer *timer, void (*func)(struct rtc_device *rtc), struct rtc_device *rtc);
/* Arms the timer; the earliest armed one is the chip's alarm: 0, -ETIME for a time already past, or an error. */
int rtc_timer_arm(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);

/* Conversions (drivers/rtc/lib.cpp). */
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
time64_t rtc_tm_to_time64(const struct rtc_time *tm);
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
struct rtc_time rtc_ktime_to_tm(ktime_t kt);
