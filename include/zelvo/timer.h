/*
 * Tick timers (kernel/time/timer.cpp): callbacks run at a given jiffies
 * value from the one timer wheel, 8 levels of 64 buckets whose granularity
 * grows eightfold per level, expired in the TIMER softirq.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

#define TIMER_CPUMASK 0x0003ffffu
#define TIMER_MIGRATING 0x00040000u
#define TIMER_DEFERRABLE 0x00080000u
#define TIMER_PINNED 0x00100000u
#define TIMER_IRQSAFE 0x00200000u
#define TIMER_INIT_FLAGS (TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)
/* Bits 22-31: the wheel bucket the timer was last queued in. */
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xffc00000u

struct timer_list {
	/* pprev is null exactly when the timer is not pending. */
	struct hlist_node entry;
	unsigned long expires;
	void (*function)(struct timer_list *timer);
	u32 flags;
};
static_assert(offsetof(struct timer_list, entry) == 0);
static_assert(offsetof(struct timer_list, expires) == 8);
static_assert(offsetof(struct timer_list, function) == 12);
static_assert(offsetof(struct timer_list, flags) == 16);
static_assert(sizeof(struct timer_list) == 20);

/* Wheel geometry: 8 levels of 64 buckets, each level 8 times coarser. */
#define TIMER_LVL_CLK_SHIFT 3
#define TIMER_LVL_BITS 6
#define TIMER_LVL_SIZE (1u << TIMER_LVL_BITS)
#define TIMER_LVL_DEPTH 8
#define TIMER_WHEEL_SIZE (TIMER_LVL_SIZE * TIMER_LVL_DEPTH)
#define TIMER_LVL_SHIFT(n) ((n) * TIMER_LVL_CLK_SHIFT)
#define TIMER_LVL_GRAN(n) (1UL << TIMER_LVL_SHIFT(n))
/* The smallest distance a level takes: 63 granules of the level below. */
#define TIMER_LVL_START(n) ((TIMER_LVL_SIZE - 1) << (((n) - 1) * TIMER_LVL_CLK_SHIFT))
/* Distances from here on are clamped to the last granule of level 7. */
#define TIMER_WHEEL_TIMEOUT_CUTOFF TIMER_LVL_START(TIMER_LVL_DEPTH)
#define TIMER_WHEEL_TIMEOUT_MAX (TIMER_WHEEL_TIMEOUT_CUTOFF - TIMER_LVL_GRAN(TIMER_LVL_DEPTH - 1))
/* The distance of next_expiry from clk that means nothing is pending. */
#define TIMER_NEXT_MAX_DELTA ((1UL << 30) - 1)
static_assert(TIMER_WHEEL_TIMEOUT_CUTOFF == 132120576);
static_assert(TIMER_WHEEL_TIMEOUT_MAX == 130023424);

/* The one wheel. */
struct timer_wheel_base {
	struct timer_list *running_timer;
	unsigned long clk;
	unsigned long next_expiry;
	bool next_expiry_recalc;
	bool timers_pending;
	unsigned long pending_map[TIMER_WHEEL_SIZE / 32];
	struct hlist_head vectors[TIMER_WHEEL_SIZE];
};
extern struct timer_wheel_base timer_wheel;

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key);
#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), nullptr, nullptr)
#define timer_setup_on_stack(timer, callback, flags) timer_setup(timer, callback, flags)
#define from_timer(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, __typeof__(*var), timer_fieldname)

static inline bool timer_pending(const struct timer_list *timer) { return READ_ONCE(timer->entry.pprev) != nullptr; }
/* The wheel bucket (64 x level + slot) a timer was last queued in. */
static inline unsigned int timer_get_idx(const struct timer_list *timer)
{
	return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int timer_reduce(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int timer_delete(struct timer_list *timer);
int timer_delete_sync(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int timer_shutdown(struct timer_list *timer);
int timer_shutdown_sync(struct timer_list *timer);
#define del_timer timer_delete
#define del_timer_sync timer_delete_sync

/*
 * The bucket for expiry e on a wheel at clock clk, and the tick at which
 * that bucket expires (the next granule strictly above e).
 */
unsigned int timer_wheel_bucket(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry);

/* Tick values rounded to whole seconds, so that unrelated timers share ticks. */
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

/* Start-up: the empty wheel and its softirq handler. */
void timer_wheel_init(void);
/* The TIMER softirq's work: runs every expired timer. */
void timer_wheel_softirq(void);
/* From the tick: raises the TIMER softirq when a bucket is due. */
void timer_wheel_tick(void);

/* Sleeps of the current task in ticks (kernel/time/sleep_timeout.cpp). */
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
