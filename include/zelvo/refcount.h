/*
 * Saturating reference counters. The increments and decrements are inline
 * single atomic operations followed by a test of the old value; on misuse
 * (overflow, an addition to zero, an underflow) the counter is parked at
 * REFCOUNT_SATURATED by refcount_warn_saturate (lib/refcount.cpp), which
 * leaks the object rather than freeing it twice, and warns once per kind.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/compiler.h>
#include <zelvo/spinlock.h>

struct mutex;

/* refcount_t itself is in <zelvo/types.h>, so that records can embed it cheaply. */

#define REFCOUNT_INIT(n) {.refs = ATOMIC_INIT(n)}
#define REFCOUNT_MAX INT_MAX
#define REFCOUNT_SATURATED (INT_MIN / 2)
static_assert((unsigned int)REFCOUNT_SATURATED == 0xc0000000u);

enum refcount_saturation_type {
	REFCOUNT_ADD_NOT_ZERO_OVF = 0,
	REFCOUNT_ADD_OVF = 1,
	REFCOUNT_ADD_UAF = 2,
	REFCOUNT_SUB_UAF = 3,
	REFCOUNT_DEC_LEAK = 4,
};
#define REFCOUNT_EV_ADD_NOT_ZERO_OVERFLOW REFCOUNT_ADD_NOT_ZERO_OVF
#define REFCOUNT_EV_ADD_OVERFLOW REFCOUNT_ADD_OVF
#define REFCOUNT_EV_ADD_ON_ZERO REFCOUNT_ADD_UAF
#define REFCOUNT_EV_SUB_UNDERFLOW REFCOUNT_SUB_UAF
#define REFCOUNT_EV_DEC_TO_ZERO REFCOUNT_DEC_LEAK

void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t);

static inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
static inline unsigned int refcount_read(const refcount_t *r) { return (unsigned int)atomic_read(&r->refs); }

/* The sums are formed on unsigned words: an overflow is detected, never undefined. */
static inline int __refcount_sum(int a, int b) { return (int)((unsigned int)a + (unsigned int)b); }

[[nodiscard]] static inline bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp)
{
	int old = refcount_read(r);

	do {
		if (!old)
			break;
	} while (!atomic_try_cmpxchg(&r->refs, &old, __refcount_sum(old, i)));

	if (oldp)
		*oldp = old;
	if (unlikely(old < 0 || __refcount_sum(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
	return old;
}

[[nodiscard]] static inline bool refcount_add_not_zero(int i, refcount_t *r)
{
	return __refcount_add_not_zero(i, r, nullptr);
}

[[nodiscard]] static inline bool refcount_inc_not_zero(refcount_t *r) { return refcount_add_not_zero(1, r); }

static inline void __refcount_add(int i, refcount_t *r, int *oldp)
{
	int old = atomic_fetch_add(i, &r->refs);

	if (oldp)
		*oldp = old;
	if (unlikely(!old))
		refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
	else if (unlikely(old < 0 || __refcount_sum(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}

static inline void refcount_add(int i, refcount_t *r) { __refcount_add(i, r, nullptr); }
static inline void refcount_inc(refcount_t *r) { refcount_add(1, r); }

/* True when this put released the last reference: the caller frees. */
[[nodiscard]] static inline bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp)
{
	int old = atomic_fetch_sub(i, &r->refs);

	if (oldp)
		*oldp = old;
	if (old == i)
		return true;
	if (unlikely(old < 0 || __refcount_sum(old, -i) < 0))
		refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
	return false;
}

[[nodiscard]] static inline bool refcount_sub_and_test(int i, refcount_t *r)
{
	return __refcount_sub_and_test(i, r, nullptr);
}

[[nodiscard]] static inline bool refcount_dec_and_test(refcount_t *r) { return refcount_sub_and_test(1, r); }

/* A decrement that must not release the object. */
static inline void refcount_dec(refcount_t *r)
{
	int old = atomic_fetch_sub(1, &r->refs);

	if (unlikely(old <= 1))
		refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock);
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags);
