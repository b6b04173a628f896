// Sleeping mutexes and wound/wait mutexes on a uniprocessor without forced
// preemption. Uncontended lock and unlock are one compare-and-swap of the
// owner word each. There is no optimistic spinning (the owner cannot be
// running while we are), and the wait lock is empty: the wait list is only
// changed by tasks inside these paths, which do not interleave except where
// they sleep. Owner changes are still atomic, because a woken waiter races
// with lockers that run between its wake-up and its next attempt.
//
// A woken first waiter that loses that race sets MUTEX_HANDOFF; the next
// unlock then passes the lock to it directly (MUTEX_PICKUP) instead of
// releasing it, so a waiter cannot be overtaken for ever.
#include <zelvo/mutex.h>
#include <zelvo/ww_mutex.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/errno.h>

struct mutex_wait_record {
	struct list_head list;
	struct task_struct *task;
	/* The waiter's wound/wait context, or null. */
	struct ww_context *context;
};

static unsigned long mutex_owner_word(struct mutex *lock)
{
	return (unsigned long)(unsigned int)atomic_long_read(&lock->owner);
}

// Compare-and-swap of the owner word; *old gets the value found.
static bool mutex_owner_cmpxchg(struct mutex *lock, unsigned long *old, unsigned long newv)
{
	int expected = (int)*old;
	bool ok = atomic_try_cmpxchg(&lock->owner, &expected, (int)newv);
	*old = (unsigned long)(unsigned int)expected;
	return ok;
}

static struct task_struct *owner_task(unsigned long owner) { return (struct task_struct *)(owner & ~MUTEX_FLAGS); }

void __mutex_init(struct mutex *lock, const char *name, void *key)
{
	(void)name;
	(void)key;
	atomic_long_set(&lock->owner, 0);
	INIT_LIST_HEAD(&lock->wait_list);
}

struct task_struct *mutex_owner(struct mutex *lock) { return owner_task(mutex_owner_word(lock)); }

bool mutex_is_locked(struct mutex *lock) { return mutex_owner_word(lock) > MUTEX_FLAGS; }

// Takes the lock for the current task (true), or with handoff asks the
// owner to hand it over (false, MUTEX_HANDOFF set).
static bool mutex_try_take(struct mutex *lock, bool handoff)
{
	unsigned long owner = mutex_owner_word(lock);
	for (;;) {
		unsigned long flags = owner & MUTEX_FLAGS;
		struct task_struct *task = owner_task(owner);
		unsigned long want;
		if (!task) {
			want = (unsigned long)current | flags;
		} else if (flags & MUTEX_PICKUP) {
			// Handed to a task: only that one completes the hand-off.
			if (task != current)
				return false;
			want = owner & ~MUTEX_PICKUP;
		} else if (handoff) {
			if (flags & MUTEX_HANDOFF)
				return false;
			want = owner | MUTEX_HANDOFF;
		} else {
			return false;
		}
		if (mutex_owner_cmpxchg(lock, &owner, want))
			return !task || (flags & MUTEX_PICKUP);
	}
}

static bool mutex_fast_lock(struct mutex *lock)
{
	unsigned long free = 0;
	return mutex_owner_cmpxchg(lock, &free, (unsigned long)current);
}

static bool mutex_is_first_waiter(struct mutex *lock, struct mutex_wait_record *waiter)
{
	return list_first_entry(&lock->wait_list, struct mutex_wait_record, list) == waiter;
}

static void mutex_remove_waiter(struct mutex *lock, struct mutex_wait_record *waiter)
{
	list_del(&waiter->list);
	if (list_empty(&lock->wait_list))
		atomic_and(~(int)MUTEX_FLAGS, &lock->owner);
}

// ---- Wound/wait bookkeeping ----

// Whether a is younger than b: its stamp is later, with wrap-around.
static bool ww_younger(const struct ww_context *a, const struct ww_context *b)
{
	return (s32)(a->stamp - b->stamp) > 0;
}

// Under wound-wait an older context that holds locks wounds the younger holder.
static bool ww_wound(struct mutex *lock, struct ww_context *hold, struct ww_context *other)
{
	struct task_struct *owner = mutex_owner(lock);
	if (!hold || !owner)
		return false;
	if (other->acquired > 0 && ww_younger(hold, other)) {
		hold->wounded = 1;
		if (owner != current)
			wake_up_process(owner);
		return true;
	}
	return false;
}

// The lock was taken by ctx while others wait: tell the waiters it concerns.
static void ww_check_waiters(struct mutex *lock, struct ww_context *ctx)
{
	struct mutex_wait_record *cur;
	list_for_each_entry(cur, &lock->wait_list, list) {
		if (!cur->context)
			continue;
		if (ctx->wait_die_mode) {
			// A younger waiter that holds locks is to die: wake it to notice.
			if (cur->context->acquired > 0 && ww_younger(cur->context, ctx))
				wake_up_process(cur->task);
			return;
		}
		if (ww_wound(lock, ctx, cur->context))
			return;
	}
}

static void ww_acquired(struct ww_mutex *ww, struct ww_context *ctx)
{
	ctx->acquired++;
	ww->holder_ctx = ctx;
}

static void ww_set_context_fast(struct ww_mutex *ww, struct ww_context *ctx)
{
	ww_acquired(ww, ctx);
	if (mutex_owner_word(&ww->base) & MUTEX_WAITERS)
		ww_check_waiters(&ww->base, ctx);
}

// Queues the waiter in stamp order; -EDEADLK (not queued) when a younger
// context that holds locks finds an older one waiting under wait-die.
static int ww_queue_waiter(struct mutex *lock, struct mutex_wait_record *waiter, struct ww_context *ctx)
{
	struct list_head *pos = &lock->wait_list;
	if (ctx) {
		struct mutex_wait_record *cur;
		list_for_each_entry_reverse(cur, &lock->wait_list, list) {
			if (!cur->context)
				continue;
			if (ww_younger(ctx, cur->context)) {
				if (ctx->wait_die_mode && ctx->acquired > 0)
					return -EDEADLK;
				break;
			}
			pos = &cur->list;
			if (ctx->wait_die_mode && cur->context->acquired > 0 && ww_younger(cur->context, ctx))
				wake_up_process(cur->task);
		}
	}
	list_add_tail(&waiter->list, pos);
	return 0;
}

// While waiting with locks held: whether this context must back off.
static int ww_check_kill(struct ww_mutex *ww, struct mutex_wait_record *waiter, struct ww_context *ctx)
{
	if (!ctx->wait_die_mode)
		return ctx->wounded ? -EDEADLK : 0;
	if (ww->holder_ctx && ww_younger(ctx, ww->holder_ctx))
		return -EDEADLK;
	for (struct list_head *p = waiter->list.prev; p != &ww->base.wait_list; p = p->prev)
		if (list_entry(p, struct mutex_wait_record, list)->context)
			return -EDEADLK;
	return 0;
}

// ---- Slow paths ----

// ww is null for plain mutexes; ctx may be null for a ww mutex taken without one.
static int mutex_lock_slow(struct mutex *lock, unsigned int state, struct ww_mutex *ww, struct ww_context *ctx)
{
	if (ctx) {
		if (ww->holder_ctx == ctx)
			return -EALREADY;
		if (!ctx->acquired)
			ctx->wounded = 0;
	}

	// Where an optimistic spin on the owner would be; there is none.
	if (mutex_try_take(lock, false)) {
		if (ctx)
			ww_set_context_fast(ww, ctx);
		return 0;
	}
	// Again after taking the (empty) wait lock.
	if (mutex_try_take(lock, false)) {
		if (ctx) {
			ww_check_waiters(lock, ctx);
			ww_acquired(ww, ctx);
		}
		return 0;
	}

	struct mutex_wait_record waiter;
	waiter.task = current;
	waiter.context = ctx;
	int ret = ww_queue_waiter(lock, &waiter, ctx);
	if (ret)
		return ret;
	if (mutex_is_first_waiter(lock, &waiter))
		atomic_or((int)MUTEX_WAITERS, &lock->owner);

	// Wound-wait: an older waiter with locks makes a younger holder back off.
	if (ctx && !ctx->wait_die_mode)
		ww_wound(lock, ww->holder_ctx, ctx);

	set_current_state(state);
	for (;;) {
		if (mutex_try_take(lock, false))
			break;
		if (signal_ends_sleep(state, current)) {
			ret = -EINTR;
			goto out_remove;
		}
		if (ctx && ctx->acquired > 0) {
			ret = ww_check_kill(ww, &waiter, ctx);
			if (ret)
				goto out_remove;
		}
		schedule_preempt_disabled_call();
		// Only a first waiter that has slept and been woken asks for a hand-off.
		bool first = mutex_is_first_waiter(lock, &waiter);
		set_current_state(state);
		if (mutex_try_take(lock, first))
			break;
	}
	__set_current_state(TASK_RUNNING);
	if (ctx) {
		// Taken past earlier waiters: they may have to back off or wound.
		if (!ctx->wait_die_mode && !mutex_is_first_waiter(lock, &waiter))
			ww_check_waiters(lock, ctx);
		mutex_remove_waiter(lock, &waiter);
		ww_acquired(ww, ctx);
		return 0;
	}
	mutex_remove_waiter(lock, &waiter);
	return 0;

out_remove:
	__set_current_state(TASK_RUNNING);
	mutex_remove_waiter(lock, &waiter);
	return ret;
}

static void mutex_unlock_slow(struct mutex *lock)
{
	DEFINE_DEFERRED_WAKE_LIST(wake);
	unsigned long owner = mutex_owner_word(lock);

	// Release, keeping the flags, unless the first waiter asked for a hand-off.
	for (;;) {
		if (owner & MUTEX_HANDOFF)
			break;
		if (mutex_owner_cmpxchg(lock, &owner, owner & MUTEX_FLAGS)) {
			if (!(owner & MUTEX_WAITERS))
				return;
			break;
		}
	}

	struct task_struct *next = nullptr;
	if (!list_empty(&lock->wait_list)) {
		next = list_first_entry(&lock->wait_list, struct mutex_wait_record, list)->task;
		deferred_wake_list_add(&wake, next);
	}
	if (owner & MUTEX_HANDOFF) {
		// The lock passes to next without ever being free; HANDOFF goes.
		unsigned long old = mutex_owner_word(lock);
		unsigned long want;
		do
			want = (unsigned long)next | (old & MUTEX_WAITERS) | (next ? MUTEX_PICKUP : 0);
		while (!mutex_owner_cmpxchg(lock, &old, want));
	}
	// The wake-up comes after the owner word is written.
	deferred_wake_list_run(&wake);
}

// ---- Mutexes ----

static int mutex_lock_common(struct mutex *lock, unsigned int state)
{
	might_sleep();
	if (mutex_fast_lock(lock))
		return 0;
	return mutex_lock_slow(lock, state, nullptr, nullptr);
}

void mutex_lock(struct mutex *lock) { (void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE); }

int mutex_lock_interruptible(struct mutex *lock) { return mutex_lock_common(lock, TASK_INTERRUPTIBLE); }

int mutex_lock_killable(struct mutex *lock) { return mutex_lock_common(lock, TASK_KILLABLE); }

void mutex_lock_io(struct mutex *lock)
{
	int token = io_wait_prepare();
	mutex_lock(lock);
	io_wait_finish(token);
}

int mutex_trylock(struct mutex *lock) { return mutex_try_take(lock, false) ? 1 : 0; }

void mutex_unlock(struct mutex *lock)
{
	unsigned long self = (unsigned long)current;
	if (mutex_owner_cmpxchg(lock, &self, 0))
		return;
	mutex_unlock_slow(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	// Not the last reference: the mutex is not touched.
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		// Raised again meanwhile.
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

// ---- Wound/wait mutexes ----

static int ww_mutex_lock_common(struct ww_mutex *lock, struct ww_context *ctx, unsigned int state)
{
	might_sleep();
	if (mutex_fast_lock(&lock->base)) {
		if (ctx)
			ww_set_context_fast(lock, ctx);
		return 0;
	}
	return mutex_lock_slow(&lock->base, state, lock, ctx);
}

int ww_mutex_lock(struct ww_mutex *lock, struct ww_context *ctx)
{
	return ww_mutex_lock_common(lock, ctx, TASK_UNINTERRUPTIBLE);
}

int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_context *ctx)
{
	return ww_mutex_lock_common(lock, ctx, TASK_INTERRUPTIBLE);
}

int ww_mutex_trylock(struct ww_mutex *lock, struct ww_context *ctx)
{
	if (!ctx)
		return mutex_trylock(&lock->base);
	if (!ctx->acquired)
		ctx->wounded = 0;
	if (!mutex_try_take(&lock->base, false))
		return 0;
	ww_set_context_fast(lock, ctx);
	return 1;
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
	// The bookkeeping goes first: a woken waiter reads holder_ctx.
	if (lock->holder_ctx) {
		if (lock->holder_ctx->acquired > 0)
			lock->holder_ctx->acquired--;
		lock->holder_ctx = nullptr;
	}
	mutex_unlock(&lock->base);
}
