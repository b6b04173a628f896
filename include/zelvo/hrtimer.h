/*
 * High-resolution timers (kernel/time/hrtimer.cpp): callbacks at a
 * nanosecond time of one of four clocks, kept in per-clock queues ordered
 * by hard expiry. Nothing expires them yet: running the queues from the
 * tick and the clock-event device comes with the timer subsystem.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ktime.h>
#include <zelvo/time.h>
#include <zelvo/timerqueue.h>

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x00,
	HRTIMER_MODE_REL = 0x01,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_SOFT = 0x04,
	HRTIMER_MODE_HARD = 0x08,
};

enum hrtimer_restart {
	HRTIMER_NORESTART,
	HRTIMER_RESTART,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

/* Queue bits: monotonic, real time, boot time and TAI, hard then soft. */
#define HRTIMER_MAX_CLOCK_BASES 8
#define HRTIMER_BASES_CLOCK_WAS_SET 0xAA

struct hrtimer_queue;

struct hrtimer {
	struct timerqueue_node node;
	ktime_t _softexpires;
	enum hrtimer_restart (*function)(struct hrtimer *timer);
	struct hrtimer_queue *base;
	u8 state;
	u8 is_rel;
	u8 is_soft;
	u8 is_hard;
};

/* 10 ms until the switch to high resolution, then 1 ns. */
extern unsigned int hrtimer_resolution;

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns, enum hrtimer_mode mode);
static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
bool hrtimer_active(const struct hrtimer *timer);
static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
	return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED;
}
static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }

/* Timekeeping changed the wall clock or the TAI offset of these queues. */
void hrtimer_clock_changed(unsigned int bases);
/* The same, from a work item: for callers inside the timekeeper's update. */
void hrtimer_clock_changed_deferred(void);
