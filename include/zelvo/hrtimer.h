/*
 * High-resolution timers (kernel/time/hrtimer.cpp): callbacks at a
 * nanosecond time of one of four clocks, kept in per-clock queues ordered
 * by hard expiry. Until the switch to high resolution the queues run from
 * the tick; afterwards the tick device is programmed for the earliest
 * expiry. Soft timers run in the HRTIMER softirq, hard ones in the
 * interrupt.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ktime.h>
#include <zelvo/time.h>
#include <zelvo/timerqueue.h>

struct task_struct;

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x00,
	HRTIMER_MODE_REL = 0x01,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_SOFT = 0x04,
	HRTIMER_MODE_HARD = 0x08,
	HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
	HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

enum hrtimer_restart {
	HRTIMER_NORESTART,
	HRTIMER_RESTART,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

/* Queue bits: monotonic, real time, boot time and TAI, hard then soft. */
#define HRTIMER_MAX_CLOCK_BASES 8
#define HRTIMER_ACTIVE_HARD 0x0F
#define HRTIMER_ACTIVE_SOFT 0xF0
#define HRTIMER_ACTIVE_ALL 0xFF
#define HRTIMER_BASES_CLOCK_WAS_SET 0xAA

struct hrtimer_queue;

struct hrtimer {
	/* The node's parent points to itself while the timer is not queued. */
	struct timerqueue_node node;
	ktime_t _softexpires;
	enum hrtimer_restart (*function)(struct hrtimer *timer);
	struct hrtimer_queue *base;
	u8 state;
	u8 is_rel;
	u8 is_soft;
	u8 is_hard;
};

/* A timer that wakes a task: its callback clears task, so null means it fired. */
struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task;
};

struct hrtimer_cpu;

/* One queue per clock and kind. */
struct hrtimer_queue {
	struct hrtimer_cpu *owner;
	unsigned int index;
	clockid_t clockid;
	/* Odd while a callback is entered or left: hrtimer_active rereads. */
	u32 running_seq;
	struct hrtimer *running;
	struct timerqueue_head active;
	ktime_t (*get_time)(void);
	/* This clock minus the monotonic clock. */
	ktime_t offset;
};

/* Flag bits of the processor record. */
enum {
	HRTIMER_CPU_ONLINE = 0x08,
	HRTIMER_CPU_SOFTIRQ_ACTIVATED = 0x10,
	HRTIMER_CPU_HANG_DETECTED = 0x20,
	HRTIMER_CPU_IN_HRTIRQ = 0x40,
	HRTIMER_CPU_HRES_ACTIVE = 0x80,
};

/* The processor's record: its queues and what the tick device is programmed for. */
struct hrtimer_cpu {
	unsigned int cpu;
	unsigned int active_bases;
	unsigned int clock_was_set_seq;
	u8 flags;
	u32 nr_events;
	u16 nr_retries;
	u16 nr_hangs;
	u32 max_hang_time;
	ktime_t expires_next;
	struct hrtimer *next_timer;
	ktime_t softirq_expires_next;
	struct hrtimer *softirq_next_timer;
	struct hrtimer_queue clock_base[HRTIMER_MAX_CLOCK_BASES];
};
extern struct hrtimer_cpu hrtimer_cpu_record;

/* 10 ms until the switch to high resolution, then 1 ns. */
extern unsigned int hrtimer_resolution;

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns, enum hrtimer_mode mode);
static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}
void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
bool hrtimer_active(const struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);
static inline ktime_t hrtimer_get_remaining(const struct hrtimer *timer) { return __hrtimer_get_remaining(timer, false); }

static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
	return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED;
}
static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}
static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}
static inline void hrtimer_add_expires_ns(struct hrtimer *timer, u64 ns)
{
	timer->node.expires += (ktime_t)ns;
	timer->_softexpires += (ktime_t)ns;
}
static inline void hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
	ktime_t soft = hrtimer_get_softexpires(timer);

	hrtimer_start_range_ns(timer, soft, (u64)(hrtimer_get_expires(timer) - soft), mode);
}

static inline bool hrtimer_callback_running(const struct hrtimer *timer)
{
	return READ_ONCE(timer->base->running) == timer;
}

/* The clock of the timer's queue, read now. */
ktime_t hrtimer_cb_get_time(const struct hrtimer *timer);

/* Timekeeping changed the wall clock or the TAI offset of these queues. */
void hrtimer_clock_changed(unsigned int bases);
/* The same, from a work item: for callers inside the timekeeper's update. */
void hrtimer_clock_changed_deferred(void);
/* Offsets refreshed and the next event reprogrammed: on resume and at the switch. */
void hrtimer_reevaluate(void);

/* Start-up: the processor record and its queues, the HRTIMER softirq. */
void hrtimer_queues_init(void);
/* From every tick in low-resolution mode: runs due hard timers, may switch. */
void hrtimer_run_queues(void);
/* The tick device's handler in high-resolution mode. */
struct clock_event_device;
void hrtimer_interrupt(struct clock_event_device *dev);
/* Whether the processor runs in high-resolution mode. */
bool hrtimer_hres_active(void);
/* "highres=" on the command line: 1 when the value parsed. */
int setup_hrtimer_hres(const char *str);

/* Sleeps on a nanosecond expiry (kernel/time/sleep_timeout.cpp). */
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, clockid_t clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode);
long nanosleep_hrtimer(ktime_t rqtp, enum hrtimer_mode mode, clockid_t clockid);
struct restart_block;
struct timespec64;
long nanosleep_restart(struct restart_block *restart);
/* Copies the time left of an interrupted sleep out in the layout the restart record names: 0 or -EFAULT. */
int nanosleep_remaining_copyout(struct restart_block *restart, struct timespec64 *ts);
/*
 * What a sleep a signal interrupted returns with remaining time left:
 * -ERESTART_RESTARTBLOCK after copying the time out when the restart
 * record asks for it (its error instead), 0 when nothing is left.
 */
long nanosleep_interrupted(ktime_t remaining);
