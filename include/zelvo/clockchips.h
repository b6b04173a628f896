/*
 * Clock-event devices (kernel/time/clockevents.cpp): programmable timers
 * that interrupt once or periodically. The best one drives the tick.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ktime.h>
#include <zelvo/list.h>

struct cpumask;
struct module;

enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
	CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT 0x000002
/* Programmed with an absolute ktime through set_next_ktime. */
#define CLOCK_EVT_FEAT_KTIME 0x000004
/* Stops in deep idle states. */
#define CLOCK_EVT_FEAT_C3STOP 0x000008
/* No hardware behind it. */
#define CLOCK_EVT_FEAT_DUMMY 0x000010

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *dev);
	int (*set_next_event)(unsigned long evt, struct clock_event_device *dev);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
	/* The programmed expiry; KTIME_MAX when none. */
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	/* Device ticks = (ns x mult) >> shift. */
	u32 mult;
	u32 shift;
	enum clock_event_state state_use_accessors;
	unsigned int features;
	unsigned long retries;
	int (*set_state_periodic)(struct clock_event_device *dev);
	int (*set_state_oneshot)(struct clock_event_device *dev);
	int (*set_state_oneshot_stopped)(struct clock_event_device *dev);
	int (*set_state_shutdown)(struct clock_event_device *dev);
	int (*tick_resume)(struct clock_event_device *dev);
	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *dev);
	void (*resume)(struct clock_event_device *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list;
	struct module *owner;
};

static inline enum clock_event_state clockevent_get_state(const struct clock_event_device *dev)
{
	return dev->state_use_accessors;
}
static inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}
static inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}
static inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}
static inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}
static inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

/* Ticks converted to ns, rounded up, at least 1000. */
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
/* 0, or -ETIME for an expiry that passed (after the retries when forced). */
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
/* Takes old off duty (to the released list) and readies new. */
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_);
void clockevents_handle_noop(struct clock_event_device *dev);
void clockevents_suspend_all(void);
void clockevents_resume_all(void);

/* The files of /sys/devices/system/clockevents/clockevent0. */
struct device;
struct device_attribute;
/* Start-up: the "clockevents" subsystem and its device clockevent0. */
int clockevents_sysfs_setup(void);
ssize_t current_device_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t unbind_device_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);

/* The registry; devices taken off duty wait on the released list. */
extern struct list_head clockevent_devices;
extern struct list_head clockevents_released;
