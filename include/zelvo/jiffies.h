/*
 * The tick counter: 100 ticks a second. jiffies is the low word of
 * jiffies_64 (the arch layer places the alias); it starts 30,000 ticks
 * before wrapping so that code that mishandles the wrap fails early.
 */
#pragma once

#include <zelvo/types.h>

#define HZ 100
#define USER_HZ 100
#define TICK_NSEC 10000000UL
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
#define MAX_JIFFY_OFFSET ((unsigned long)0x3ffffffe)

extern u64 jiffies_64;
extern volatile unsigned long jiffies;

u64 get_jiffies_64(void);

/* Wrap-safe comparisons of tick values. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_in_range_open(a, b, c) (time_after_eq(a, b) && time_before(a, c))
#define time_after64(a, b) ((s64)((b) - (a)) < 0)
#define time_before64(a, b) time_after64(b, a)
#define time_after_eq64(a, b) ((s64)((a) - (b)) >= 0)
#define time_before_eq64(a, b) time_after_eq64(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
/* Process times are reported in user clock ticks, which run at the tick rate. */
u64 nsecs_to_user_ticks(u64 n);
static inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
static inline unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }
static inline unsigned long jiffies_to_clock_t(unsigned long x) { return x; }
static inline unsigned long clock_t_to_jiffies(unsigned long x) { return x; }
static inline u64 jiffies_64_to_clock_t(u64 x) { return x; }
static inline unsigned long secs_to_jiffies(unsigned long s) { return s * HZ; }

/*
 * Advances jiffies_64 by the given ticks under the jiffies sequence counter
 * and samples the load average (the periodic tick; the high-resolution
 * tick advances jiffies_64 itself inside the counter).
 */
void jiffies_tick(unsigned long ticks);

/* The jiffies sequence counter: odd while jiffies_64 or the tick's period change. */
u32 jiffies_seq_read_begin(void);
bool jiffies_seq_read_retry(u32 seq);
void jiffies_seq_write_begin(void);
void jiffies_seq_write_end(void);
