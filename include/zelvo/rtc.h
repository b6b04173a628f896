/*
 * Real-time clocks (drivers/rtc/): calendar conversions, the "rtc" class
 * whose devices rtcN wrap a battery-backed clock chip behind a table of
 * driver operations, the software timers that share the chip's one alarm,
 * and the node, /proc and sysfs faces of each clock.
 */
#pragma once

#include <uapi/rtc.h>
#include <zelvo/bitops.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/hrtimer.h>
#include <zelvo/ktime.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/time.h>
#include <zelvo/timerqueue.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

static_assert(sizeof(struct rtc_time) == 36, "rtc_time: nine ints");
static_assert(offsetof(struct rtc_time, tm_mday) == 12 && offsetof(struct rtc_time, tm_isdst) == 32);
static_assert(sizeof(struct rtc_wake_alarm) == 40 && offsetof(struct rtc_wake_alarm, pending) == 1 &&
	      offsetof(struct rtc_wake_alarm, time) == 4);
static_assert(sizeof(struct rtc_param_record) == 24 && offsetof(struct rtc_param_record, value) == 8 &&
	      offsetof(struct rtc_param_record, index) == 16);
static_assert(RTC_CMD_SIZE(RTC_CMD_READ_TIME) == sizeof(struct rtc_time) &&
	      RTC_CMD_SIZE(RTC_CMD_SET_TIME) == sizeof(struct rtc_time) &&
	      RTC_CMD_SIZE(RTC_CMD_SET_DAY_ALARM) == sizeof(struct rtc_time) &&
	      RTC_CMD_SIZE(RTC_CMD_READ_DAY_ALARM) == sizeof(struct rtc_time));
static_assert(RTC_CMD_SIZE(RTC_CMD_SET_WAKE_ALARM) == sizeof(struct rtc_wake_alarm) &&
	      RTC_CMD_SIZE(RTC_CMD_READ_WAKE_ALARM) == sizeof(struct rtc_wake_alarm));
static_assert(RTC_CMD_SIZE(RTC_CMD_PARAM_GET) == sizeof(struct rtc_param_record) &&
	      RTC_CMD_SIZE(RTC_CMD_PARAM_SET) == sizeof(struct rtc_param_record));
static_assert(RTC_CMD_SIZE(RTC_CMD_READ_FREQ) == sizeof(u32) && RTC_CMD_SIZE(RTC_CMD_SET_FREQ) == sizeof(u32));

struct module;
struct seq_file;
struct fasync_struct;
struct rtc_device;

/* The chip's operations, each given the clock's parent device; any may be
 * absent. */
struct rtc_driver_ops {
	/* Driver-specific node commands; -ENOIOCTLCMD for one that is not the
   * driver's. */
	int (*ioctl)(struct device *dev, unsigned int cmd, unsigned long arg);
	int (*read_time)(struct device *dev, struct rtc_time *tm);
	int (*set_time)(struct device *dev, struct rtc_time *tm);
	/* Fields the hardware does not hold are left at -1. */
	int (*read_alarm)(struct device *dev, struct rtc_wake_alarm *alarm);
	int (*set_alarm)(struct device *dev, struct rtc_wake_alarm *alarm);
	/* Extra lines of /proc/driver/rtc. */
	int (*proc)(struct device *dev, struct seq_file *seq);
	int (*alarm_irq_enable)(struct device *dev, unsigned int enabled);
	int (*read_offset)(struct device *dev, long *offset);
	int (*set_offset)(struct device *dev, long offset);
	int (*param_get)(struct device *dev, struct rtc_param_record *param);
	int (*param_set)(struct device *dev, struct rtc_param_record *param);
};

/*
 * A software timer on a clock's alarm: its expiry in nanoseconds of the
 * time the clock shows. It is enabled exactly while it waits in the
 * clock's queue.
 */
struct rtc_timer {
	struct timerqueue_node node;
	/* Re-armed this much later after firing; 0 fires once. */
	ktime_t period;
	void (*func)(struct rtc_device *rtc);
	struct rtc_device *rtc;
	int enabled;
};

/* Bits of rtc_device.node_flags. */
#define RTC_NODE_OPEN 0
#define RTC_NODE_NONE 1

/* A registered clock: class device "rtcN" over the parent hardware device. */
struct rtc_device {
	struct device dev;
	/* The driver's module, pinned while kernel users hold the clock open. */
	struct module *owner_module;
	int id;
	/* Cleared when the clock is unregistered: every driver call then fails with
   * -ENODEV. */
	const struct rtc_driver_ops *ops;
	/* Serialises driver calls, the timer queue and the timers' state. */
	struct mutex ops_lock;
	struct cdev node_cdev;
	unsigned long node_flags;
	/* Events not yet read from the node: flags in bits 0-7, their count above. */
	unsigned long event_word;
	spinlock_t event_lock;
	struct wait_queue_head irq_queue;
	struct fasync_struct *async_list;
	int periodic_freq;
	int max_user_freq;
	struct timerqueue_head timer_queue;
	struct rtc_timer alarm_timer;
	struct rtc_timer update_timer;
	struct hrtimer periodic_timer;
	int periodic_enabled;
	struct work_struct timer_work;
	/* How long before the second it sets that a write must start, in ns. */
	unsigned long set_time_lead_ns;
	unsigned long features;
	/* The seconds the hardware can hold; equal bounds mean none known. */
	time64_t range_min;
	u64 range_max;
	/* The first second of the "start-year" property's year, and what reads add.
   */
	time64_t start_time;
	time64_t offset_secs;
	bool start_time_set;
};

static inline struct rtc_device *to_rtc_device(struct device *d) { return container_of(d, struct rtc_device, dev); }

/* The class every clock joins, and the result of setting the system clock from
 * rtc0 (-ENODEV until then). */
extern struct device_class rtc_class;
extern int hctosys_result;
/* Start-up (subsystem level): the "rtc" class, then the node numbers. */
int rtc_class_setup(void);

/* Conversions (drivers/rtc/lib.cpp). */
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
time64_t rtc_tm_to_time64(const struct rtc_time *tm);
struct rtc_time rtc_ktime_to_tm(ktime_t kt);
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
/* 0, or -EINVAL for a time the class cannot hold (before 1970, a bad field, a
 * leap second). */
int rtc_valid_tm(const struct rtc_time *tm);

/* Allocation and registration (drivers/rtc/class.cpp). */
struct rtc_device *devm_rtc_allocate_device(struct device *dev);
int __devm_rtc_register_device(struct module *owner, struct rtc_device *rtc);
struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name, const struct rtc_driver_ops *ops,
					    struct module *owner);
int rtc_add_groups(struct rtc_device *rtc, const struct attribute_group **grps);
int rtc_add_group(struct rtc_device *rtc, const struct attribute_group *grp);
/* The clock of that name with references on it and its driver, or null. */
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);

/* Time access (drivers/rtc/interface.cpp). */
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_offset_get(struct rtc_device *rtc, long *offset);
int rtc_offset_set(struct rtc_device *rtc, long offset);

/* Alarms and the timer queue (drivers/rtc/interface.cpp). */
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm);
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm);
/* The hardware alarm, its missing fields completed to the next time it can
 * ring. */
int rtc_read_stored_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
/* From a driver's interrupt handler: the alarm fired; the timer work decides
 * what expired. */
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events);
void rtc_timer_setup(struct rtc_timer *timer, void (*func)(struct rtc_device *rtc), struct rtc_device *rtc);
/* Queues the timer (again): 0, also for an expiry already past, which fires
 * from the timer work. */
int rtc_timer_arm(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);
/* The periodic interrupt, 1 to RTC_PERIODIC_FREQ_MAX Hz; the caller holds
 * ops_lock. */
#define RTC_PERIODIC_FREQ_MAX 8192
int rtc_set_periodic_state(struct rtc_device *rtc, int enabled);
int rtc_set_periodic_freq(struct rtc_device *rtc, int freq);
/* What registration prepares before the clock is visible
 * (drivers/rtc/interface.cpp). */
void rtc_timers_prepare(struct rtc_device *rtc);
void rtc_timer_work(struct work_struct *work);

/* The node /dev/rtcN (drivers/rtc/dev.cpp). */
#define RTC_NODE_MAX 16
int rtc_node_region_init(void);
void rtc_node_prepare(struct rtc_device *rtc);

/* /proc/driver/rtc for rtc0 (drivers/rtc/proc.cpp). */
void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);

/* The "rtc-generic" platform driver (drivers/rtc/generic.cpp, device level). */
int rtc_generic_init(void);

/* The class attributes (drivers/rtc/sysfs.cpp). */
extern const struct attribute_group *rtc_default_groups[];
