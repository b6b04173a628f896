/*
 * A count paired with a spin lock, for the directory-entry cache. The lock
 * has no state on this uniprocessor, so every operation is a plain update
 * of the count under the caller's own exclusion (lib/lockref.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock.h>

struct lockref {
	spinlock_t lock;
	int count;
};
static_assert(sizeof(struct lockref) == sizeof(int), "the lock takes no room");

/* Below zero is dead; lockref_mark_dead stores this. */
#define LOCKREF_DEAD (-128)

void lockref_get(struct lockref *lockref);
int lockref_put_return(struct lockref *lockref);
bool lockref_get_not_zero(struct lockref *lockref);
bool lockref_put_not_zero(struct lockref *lockref);
bool lockref_put_or_lock(struct lockref *lockref);
void lockref_mark_dead(struct lockref *lockref);
bool lockref_get_not_dead(struct lockref *lockref);

static inline bool __lockref_is_dead(const struct lockref *l) { return l->count < 0; }
