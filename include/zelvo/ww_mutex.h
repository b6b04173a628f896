/*
 * Wound/wait mutexes (kernel/locking/mutex.cpp): for code that takes several
 * locks of one class in no fixed order. Each acquisition sequence carries a
 * context with a stamp from its class; conflicts are settled by age, by
 * wound-wait (an older context makes the younger holder back off) or by
 * wait-die (a younger context backs off itself). A context told -EDEADLK
 * releases every lock of the class it holds and starts again.
 */
#pragma once

#include <zelvo/mutex.h>
#include <zelvo/sched.h>

struct ww_class {
	/* Hands out increasing stamps. */
	atomic_t stamp;
	/* Non-zero: wait-die; zero: wound-wait. */
	u16 wait_die_mode;
};

#define DEFINE_WW_CLASS(name) struct ww_class name = {.stamp = ATOMIC_INIT(0), .wait_die_mode = 0}
#define DEFINE_WD_CLASS(name) struct ww_class name = {.stamp = ATOMIC_INIT(0), .wait_die_mode = 1}

struct ww_context {
	struct task_struct *task;
	/* Smaller is older, compared with wrap-around. */
	u32 stamp;
	/* ww mutexes this context holds. */
	u32 acquired;
	/* Set by an older context under wound-wait. */
	u16 wounded;
	u16 wait_die_mode;
};

struct ww_mutex {
	struct mutex base;
	/* The context that holds it, or null when held without one or free. */
	struct ww_context *holder_ctx;
};

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	(void)ww_class;
	__mutex_init(&lock->base, "ww_mutex", nullptr);
	lock->holder_ctx = nullptr;
}

static inline void ww_acquire_init(struct ww_context *ctx, struct ww_class *ww_class)
{
	ctx->task = current;
	ctx->stamp = (u32)atomic_inc_return(&ww_class->stamp);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->wait_die_mode = ww_class->wait_die_mode;
}
/* The context holds every lock it needs: nothing to record on this system. */
static inline void ww_acquire_done(struct ww_context *ctx) { (void)ctx; }
static inline void ww_acquire_fini(struct ww_context *ctx) { (void)ctx; }

/* 0 (held), -EDEADLK (back off), -EALREADY (this context holds it already). */
[[nodiscard]] int ww_mutex_lock(struct ww_mutex *lock, struct ww_context *ctx);
/* The same, or -EINTR when a signal ends the wait. */
[[nodiscard]] int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_context *ctx);
/* 1 when taken, else 0. */
int ww_mutex_trylock(struct ww_mutex *lock, struct ww_context *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
static inline bool ww_mutex_is_locked(struct ww_mutex *lock) { return mutex_is_locked(&lock->base); }
