/* ktime_t: signed 64-bit nanoseconds. */
#pragma once

#include <zelvo/types.h>

#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define USEC_PER_MSEC 1000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L
#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_MIN (-KTIME_MAX - 1)
/* 9,223,372,036: a ktime holds whole seconds only below this. */
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)

/* Seconds and nanoseconds as a ktime; seconds it cannot hold saturate. */
static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + (s64)nsecs;
}

static inline ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return kt + (s64)ns; }
static inline ktime_t ktime_sub_ns(ktime_t kt, u64 ns) { return kt - (s64)ns; }
static inline ktime_t ktime_sub(ktime_t a, ktime_t b) { return a - b; }
static inline ktime_t ktime_add(ktime_t a, ktime_t b) { return a + b; }
static inline s64 ktime_to_us(ktime_t kt) { return kt / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(ktime_t kt) { return kt / NSEC_PER_MSEC; }
static inline bool ktime_after(ktime_t a, ktime_t b) { return a > b; }
static inline bool ktime_before(ktime_t a, ktime_t b) { return a < b; }
static inline int ktime_compare(ktime_t a, ktime_t b) { return a < b ? -1 : a > b ? 1 : 0; }

/* The sum, or KTIME_MAX where it would overflow (kernel/time/hrtimer.cpp). */
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);
/*
 * The quotient with the dividend's sign; a divisor of 2^32 or more is first
 * scaled down with the dividend, so such quotients are approximate.
 */
s64 __ktime_divns(ktime_t kt, s64 div);
static inline s64 ktime_divns(ktime_t kt, s64 div) { return __ktime_divns(kt, div); }
