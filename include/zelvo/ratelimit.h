/*
 * Rate limiting of repeated messages (lib/ratelimit.cpp): at most burst
 * events per window of interval jiffies; refused events are counted and
 * reported once the window has passed.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/printk.h>
#include <zelvo/jiffies.h>

/* HZ is the number of jiffies in a second, so this default window lasts five seconds at any tick
   rate. */
#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

/* The owner reports the refused count itself; the limiter neither prints nor clears it. */
#define RATELIMIT_REPORT_BY_OWNER (1UL << 0)

struct ratelimit_state {
	s32 interval;
	s32 burst;
	s32 printed;
	s32 missed;
	unsigned long begin;
	unsigned long flags;
};
/* Four s32 fields take 16 bytes and two 4-byte longs the other 8; with 8-byte longs the size would
   be 32 and the build would stop here. */
static_assert(sizeof(struct ratelimit_state) == 24);
static_assert(offsetof(struct ratelimit_state, begin) == 16);

#define RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, flags_init) \
	{.interval = (interval_init), .burst = (burst_init), .printed = 0, .missed = 0, \
	 .begin = 0, .flags = (flags_init)}
#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, 0)
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

/* Plain stores without a lock, so call it before the state is shared. It also clears flags, so
   ratelimit_set_flags must come after it. */
static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	rs->interval = interval;
	rs->burst = burst;
	rs->printed = 0;
	rs->missed = 0;
	rs->begin = 0;
	rs->flags = 0;
}

/* Replaces the whole flags word; bits set earlier are lost unless passed again. */
static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags)
{
	rs->flags = flags;
}

int ___ratelimit(struct ratelimit_state *rs, const char *func);
/* A macro, so that __func__ names the function containing the call. */
#define __ratelimit(state) ___ratelimit(state, __func__)

/* The static state belongs to one place in the source: every pass through that place draws on the
   same budget, while other messages keep their own. The format arguments are evaluated only when
   the message is let through, so they must not carry needed side effects. */
#define printk_ratelimited(fmt, ...)                                              \
	({                                                                        \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,    \
					      DEFAULT_RATELIMIT_BURST);           \
		if (__ratelimit(&_rs))                                            \
			printk(fmt, ##__VA_ARGS__);                               \
	})
/* The level and pr_fmt's prefix are joined to fmt as adjacent string literals, so fmt must itself
   be a literal. */
#define pr_emerg_ratelimited(fmt, ...) printk_ratelimited(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert_ratelimited(fmt, ...) printk_ratelimited(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit_ratelimited(fmt, ...) printk_ratelimited(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_ratelimited(fmt, ...) printk_ratelimited(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
