/*
 * Tick timers (kernel/time/timer.cpp): callbacks run at a given jiffies
 * value. Until the timer wheel exists they wait on one list that every tick
 * scans; the interface and the record are the wheel's.
 */
#pragma once

#include <zelvo/types.h>

#define TIMER_CPUMASK 0x0003ffffu
#define TIMER_MIGRATING 0x00040000u
#define TIMER_DEFERRABLE 0x00080000u
#define TIMER_PINNED 0x00100000u
#define TIMER_IRQSAFE 0x00200000u
#define TIMER_INIT_FLAGS (TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)

struct timer_list {
	/* pprev is null exactly when the timer is not pending. */
	struct hlist_node entry;
	unsigned long expires;
	void (*function)(struct timer_list *timer);
	u32 flags;
};

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key);
#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), nullptr, nullptr)
#define from_timer(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, __typeof__(*var), timer_fieldname)

static inline bool timer_pending(const struct timer_list *timer) { return timer->entry.pprev != nullptr; }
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

/* Runs every timer whose time has come (called for each tick). */
void timer_run_expired(void);

/* Sleeps uninterruptibly at least msecs milliseconds. */
void msleep(unsigned int msecs);

/* Sleeps of the current task in ticks (kernel/time/sleep_timeout.cpp). */
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL
long schedule_timeout(long timeout);
long schedule_timeout_uninterruptible(long timeout);
