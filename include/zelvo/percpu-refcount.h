/*
 * Per-CPU reference counters (lib/percpu-refcount.cpp). While the object is
 * live, gets and puts touch only a per-CPU counter; killing the counter (or
 * forcing atomic mode) switches it, after an RCU grace period, to one
 * shared atomic count, and the release callback runs when that reaches 0.
 *
 * The first word holds the per-CPU counter's address with two mode bits:
 * bit 0 atomic mode, bit 1 dead. A word without an address (1, or 3 when
 * dead) means the per-CPU counter was freed; after percpu_ref_exit it
 * holds (final count << 2) | 3.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/irqflags.h>
#include <zelvo/compiler.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

#define PERCPU_REF_MODE_ATOMIC 1UL
#define PERCPU_REF_MODE_DEAD 2UL
#define PERCPU_REF_MODE_ATOMIC_DEAD (PERCPU_REF_MODE_ATOMIC | PERCPU_REF_MODE_DEAD)

/* In per-CPU mode the shared count carries this on top of the references, so it cannot reach 0. */
#define PERCPU_REF_COUNT_BIAS 0x80000000u

/* Flags of percpu_ref_init. */
#define PERCPU_REF_START_ATOMIC (1u << 0)
#define PERCPU_REF_START_DEAD (1u << 1)
#define PERCPU_REF_REINIT_ALLOWED (1u << 2)

/* Bits of percpu_ref_data.flags. */
#define PERCPU_REF_FLAG_FORCE_ATOMIC 0x80u
#define PERCPU_REF_FLAG_ALLOW_REINIT 0x40u

struct percpu_ref_data {
	atomic_t count;
	percpu_ref_func_t *release;
	/* Non-null exactly while a switch to atomic mode is pending. */
	percpu_ref_func_t *confirm_switch;
	u8 flags;
	struct callback_head rcu;
	struct percpu_ref *ref;
};
static_assert(offsetof(struct percpu_ref_data, flags) == 12);
static_assert(offsetof(struct percpu_ref_data, rcu) == 16);
static_assert(offsetof(struct percpu_ref_data, ref) == 24);
static_assert(sizeof(struct percpu_ref_data) == 28);

struct percpu_ref {
	unsigned long percpu_count_ptr;
	struct percpu_ref_data *data;
};
static_assert(sizeof(struct percpu_ref) == 8);

[[nodiscard]] int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);
bool percpu_ref_is_zero(struct percpu_ref *ref);

/* Drops the initial reference after switching to atomic mode. */
static inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
	return READ_ONCE(ref->percpu_count_ptr) & PERCPU_REF_MODE_DEAD;
}

/* The per-CPU counter when both mode bits are clear, else null. */
static __always_inline unsigned long *__percpu_ref_counter(struct percpu_ref *ref)
{
	unsigned long word = READ_ONCE(ref->percpu_count_ptr);

	if (unlikely(word & PERCPU_REF_MODE_ATOMIC_DEAD))
		return nullptr;
	return (unsigned long *)word;
}

static __always_inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count = __percpu_ref_counter(ref);

	if (percpu_count) {
		unsigned long flags;

		local_irq_save(flags);
		*percpu_count += nr;
		local_irq_restore(flags);
	} else {
		atomic_add((int)nr, &ref->data->count);
	}
}

static __always_inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count = __percpu_ref_counter(ref);

	if (percpu_count) {
		unsigned long flags;

		local_irq_save(flags);
		*percpu_count -= nr;
		local_irq_restore(flags);
	} else if (unlikely(atomic_sub_and_test((int)nr, &ref->data->count))) {
		ref->data->release(ref);
	}
}

static __always_inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

/* Takes a reference unless the counter was killed: whether it did. */
static __always_inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	unsigned long *percpu_count = __percpu_ref_counter(ref);

	if (percpu_count) {
		unsigned long flags;

		local_irq_save(flags);
		*percpu_count += 1;
		local_irq_restore(flags);
		return true;
	}
	if (percpu_ref_is_dying(ref))
		return false;
	atomic_inc(&ref->data->count);
	return true;
}

/* Takes a reference unless the count has reached zero (a killed counter still gives one). */
static __always_inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
	if (__percpu_ref_counter(ref)) {
		percpu_ref_get(ref);
		return true;
	}
	return atomic_inc_not_zero(&ref->data->count);
}

static __always_inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }
