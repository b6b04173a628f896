/*
 * Reference counters for objects that readers find under RCU. The counter
 * holds references minus one, and the negative half is split into a
 * saturation zone and a dead zone, so that get and put stay a single
 * atomic increment or decrement; the zones are handled out of line
 * (lib/rcuref.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

#define RCUREF_ONEREF 0x00000000U
#define RCUREF_MAXREF 0x7FFFFFFFU
#define RCUREF_SATURATED 0xA0000000U
#define RCUREF_RELEASED 0xC0000000U
#define RCUREF_DEAD 0xE0000000U
#define RCUREF_NOREF 0xFFFFFFFFU

/* The names of the zones' marks. */
#define RCUREF_ONE_REF RCUREF_ONEREF
#define RCUREF_MAX_REF RCUREF_MAXREF
#define RCUREF_SATURATION_MARK RCUREF_SATURATED
#define RCUREF_RELEASED_MARK RCUREF_RELEASED
#define RCUREF_DEAD_MARK RCUREF_DEAD
#define RCUREF_NO_REF RCUREF_NOREF

typedef struct rcuref {
	atomic_t refcnt;
} rcuref_t;

#define RCUREF_INIT(i) {.refcnt = ATOMIC_INIT((int)((i) - 1))}

static inline void rcuref_init(rcuref_t *ref, unsigned int cnt) { atomic_set(&ref->refcnt, (int)(cnt - 1)); }

/* The number of references; 0 once released or while being released. */
static inline unsigned int rcuref_read(rcuref_t *ref)
{
	unsigned int c = (unsigned int)atomic_read(&ref->refcnt);
	return c >= RCUREF_RELEASED ? 0 : c + 1;
}

[[nodiscard]] bool rcuref_get_slowpath(rcuref_t *ref);
[[nodiscard]] bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt);

[[nodiscard]] static inline bool rcuref_get(rcuref_t *ref)
{
	if (likely(atomic_add_return(1, &ref->refcnt) >= 0))
		return true;
	return rcuref_get_slowpath(ref);
}

/* True when this put released the last reference: the caller may free after a grace period. */
[[nodiscard]] static inline bool rcuref_put(rcuref_t *ref)
{
	int cnt = atomic_sub_return(1, &ref->refcnt);
	if (likely(cnt >= 0))
		return false;
	return rcuref_put_slowpath(ref, (unsigned int)cnt);
}
#define rcuref_put_rcusafe rcuref_put
