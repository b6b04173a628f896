// POSIX clocks by id and the per-process timers that signal their expiry.
// A timer is found through a global hash keyed by its owner and id, read
// under RCU and validated under the timer's own lock; it is freed only
// after a grace period, so a racing lookup never touches freed memory.
#include <zelvo/posix-timers.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uaccess.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timex.h>
#include <zelvo/jiffies.h>
#include <zelvo/restart_block.h>
#include <zelvo/syscalls.h>
#include <zelvo/ptrace.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <arch/ptrace.h>
#include <limits.h>

// Serves clocks by id and per-process timers on top of hrtimers. The system call handlers at the
// end unpack registers and user memory, then the functions above them pick an operation table
// through clockid_to_kclock and call one of its slots, a missing slot being an error. A created
// timer is armed by its clock's timer_set; on expiry it sends its preallocated signal, and a
// periodic timer then stays idle until posix_timer_rearm_at_dequeue restarts it at delivery. Set
// and delete run under the timer lock and return POSIX_TIMER_RETRY while the expiry function is
// running, so their callers must unlock, look the timer up afresh and try again.
#define POSIX_TIMER_RETRY 1
#define POSIX_TIMER_HASH_SHIFT 9
#define POSIX_TIMER_ID_MAX 0x7FFFFFFF

static struct kmem_cache *posix_timers_cache;
static struct hlist_head posix_timer_hash[1 << POSIX_TIMER_HASH_SHIFT];
static DEFINE_SPINLOCK(posix_timer_hash_lock);

// SLAB_PANIC makes a failed creation fatal, so there is no error to return and later code uses the
// cache without checking it.
int posix_timers_cache_init(void)
{
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct posix_timer),
					       __alignof__(struct posix_timer), SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}
device_initcall(posix_timers_cache_init);

// The owner is mixed in with the id because processes tend to use the same small ids, which would
// otherwise share buckets. The product is cut to 32 bits and shifted right by 32 - 9 = 23, leaving
// 9 bits: an index from 0 to 511, which fits the table of 1 << 9 heads.
static unsigned int posix_timer_bucket(struct signal_struct *sig, unsigned int nr)
{
	return (((u32)(uintptr_t)sig ^ nr) * 0x61C88647U) >> (32 - POSIX_TIMER_HASH_SHIFT);
}

// The caller must hold the RCU read lock. A match may be deleted at any moment after it is
// returned, so it has to be locked and its owner checked again before use, as posix_timer_lock
// does.
static struct posix_timer *posix_timer_by_id(struct signal_struct *sig, int id)
{
	struct hlist_head *head = &posix_timer_hash[posix_timer_bucket(sig, (unsigned int)id)];
	struct posix_timer *timer;
	hlist_for_each_entry_rcu(timer, head, hash)
		if (timer->owner_signal == sig && timer->id == id)
			return timer;
	return nullptr;
}

// The id is tried in the owner's bucket; the timer is hashed with a null
// owner, so no lookup finds it before creation completes.
static bool posix_timer_hash_try(struct posix_timer *timer, struct signal_struct *sig, int id)
{
	struct hlist_head *head = &posix_timer_hash[posix_timer_bucket(sig, (unsigned int)id)];
	struct posix_timer *t;
	bool taken = false;
	// The search and the insertion happen under one hold of the lock, so two creations cannot both
	// find the same id free and then both add it on the strength of a stale answer.
	spin_lock(&posix_timer_hash_lock);
	hlist_for_each_entry(t, head, hash) {
		if (t->owner_signal == sig && t->id == id) {
			taken = true;
			break;
		}
	}
	if (!taken) {
		// The id is stored before the node is published, since RCU readers may walk over the timer
		// as soon as it is on the chain.
		timer->id = id;
		hlist_add_head_rcu(&timer->hash, head);
	}
	spin_unlock(&posix_timer_hash_lock);
	return !taken;
}

// Ids are handed out from a per-process cursor instead of reusing the lowest free one, so the id
// of a deleted timer does not come back at once. With the cursor at 5 and id 5 taken, the cursor
// moves to 6, the first try fails and the next one tests 6. After a full round without a free id
// the result is -EAGAIN.
static int posix_timer_id_alloc(struct posix_timer *timer)
{
	struct signal_struct *sig = current->signal;
	for (u32 cnt = 0; cnt <= POSIX_TIMER_ID_MAX; cnt++) {
		int id = sig->next_posix_timer_id;
		sig->next_posix_timer_id = (id + 1) & POSIX_TIMER_ID_MAX;
		if (posix_timer_hash_try(timer, sig, id))
			return id;
		// The hash lock is dropped between tries, so a long run of taken ids can yield the
		// processor here.
		cond_resched();
	}
	return -EAGAIN;
}

// Runs after the grace period started by posix_timer_release, when no reader that found the timer
// in the hash can still be looking at it.
static void posix_timer_free_rcu(struct callback_head *head)
{
	struct posix_timer *timer = container_of(head, struct posix_timer, rcu);
	kmem_cache_free(posix_timers_cache, timer);
}

// Unhashes and releases a timer that is no longer on its process's list.
static void posix_timer_release(struct posix_timer *timer)
{
	// A creation that failed before it got an id reaches this point with a node that was
	// initialised but never hashed, hence the test before the removal.
	spin_lock(&posix_timer_hash_lock);
	if (!hlist_unhashed(&timer->hash))
		hlist_del_rcu(&timer->hash);
	spin_unlock(&posix_timer_hash_lock);
	put_pid(timer->target);
	timer->target = nullptr;
	if (timer->sigq)
		sigqueue_release(timer->sigq);
	// The memory must outlive this call: a lookup on the same chain may still be standing on this
	// node and needs its next pointer.
	call_rcu(&timer->rcu, posix_timer_free_rcu);
}

// On success the timer is returned locked with interrupts off, and the caller hands the same flags
// to posix_timer_unlock. Null means a negative id, an unknown id, or a timer still being created
// or already deleted. Only timers of the current process can be found.
struct posix_timer *posix_timer_lock(int timer_id, unsigned long *flags)
{
	struct signal_struct *sig = current->signal;
	if (timer_id < 0)
		return nullptr;
	// The read section spans the gap between lookup and lock, in which the timer may be deleted;
	// without it the lock itself could be in freed memory.
	rcu_read_lock();
	struct posix_timer *timer = posix_timer_by_id(sig, timer_id);
	if (timer) {
		spin_lock_irqsave(&timer->lock, *flags);
		// Deletion may have won between the lookup and the lock.
		if (timer->owner_signal == sig) {
			// Once the owner is confirmed under the lock, the lock alone keeps the timer alive,
			// because deletion has to take it to clear the owner before releasing.
			rcu_read_unlock();
			return timer;
		}
		spin_unlock_irqrestore(&timer->lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

void posix_timer_unlock(struct posix_timer *timer, unsigned long flags)
{
	spin_unlock_irqrestore(&timer->lock, flags);
}

// Returns true when the signal was ignored and so not queued; posix_timer_expire relies on that to
// decide who rearms. The caller holds the timer lock. With SIGEV_THREAD_ID the target pid names a
// single thread, otherwise the whole thread group.
bool posix_timer_send_signal(struct posix_timer *timer, int si_private)
{
	timer->sigq->info.timer.priv = si_private;
	enum pid_type type = (timer->notify & SIGEV_THREAD_ID) ? PIDTYPE_PID : PIDTYPE_TGID;
	return sigqueue_send_preallocated(timer->sigq, timer->target, type) > 0;
}

// Called for the process that receives the signal, as the lookup goes through current. It restarts
// a periodic timer only now, so a slow receiver has at most one signal of the timer outstanding
// and learns of the missed periods through the overrun count.
void posix_timer_rearm_at_dequeue(struct siginfo_core *info)
{
	unsigned long flags;
	struct posix_timer *timer = posix_timer_lock(info->timer.tid, &flags);
	if (!timer)
		return;
	// The generation stored in the signal must still be the timer's own. A settime since the
	// signal was queued changed it, and rearming then would disturb the new setting. One-shot
	// timers have no interval and are skipped.
	if (timer->interval && timer->requeue_pending == info->timer.priv) {
		timer->kclock->timer_rearm(timer);
		timer->active = 1;
		timer->overrun_last = timer->overrun;
		// The count restarts at -1 because the next forward also counts the period whose signal is
		// delivered, which is not an overrun.
		timer->overrun = -1;
		++timer->requeue_pending;
		s64 total = timer->overrun_last + info->timer.overrun;
		// The sum is kept in 64 bits and capped, since the field given to user space is a 32-bit
		// int and a tiny period could run past it.
		info->timer.overrun = (s32)min_t(s64, total, INT_MAX);
	}
	posix_timer_unlock(timer, flags);
}

// ---- The hrtimer clocks ----

static int clock_res_hrtimer(clockid_t which_clock, struct timespec64 *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = hrtimer_resolution;
	return 0;
}

static int clock_res_tick(clockid_t which_clock, struct timespec64 *tp)
{
	// The tick clocks only advance with the timer tick, so their resolution is a whole tick, not
	// that of the hrtimers.
	tp->tv_sec = 0;
	tp->tv_nsec = TICK_NSEC;
	return 0;
}

static int realtime_set(clockid_t which_clock, const struct timespec64 *tp)
{
	return do_settimeofday_tz(tp, nullptr);
}

static int realtime_adjust(clockid_t which_clock, struct __kernel_timex *t)
{
	return adjtimex_apply(t);
}

static int realtime_get_timespec(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_real_ts64(tp);
	return 0;
}
// The ktime getters ignore the id they are given: the table they sit in decides the clock. A
// real-time timer that was switched to the monotonic table therefore reads monotonic time even
// though its id is unchanged.
static ktime_t realtime_get_ktime(clockid_t which_clock) { return ktime_get_real(); }

static int monotonic_get_timespec(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_ts64(tp);
	return 0;
}
static ktime_t monotonic_get_ktime(clockid_t which_clock) { return ktime_get(); }

static int unadjusted_get_timespec(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_raw_ts64(tp);
	return 0;
}

static int realtime_tick_get_timespec(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_coarse_real_ts64(tp);
	return 0;
}

static int monotonic_tick_get_timespec(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_coarse_ts64(tp);
	return 0;
}

static int since_boot_get_timespec(clockid_t which_clock, struct timespec64 *tp)
{
	*tp = ktime_to_timespec64(ktime_get_boottime());
	return 0;
}
static ktime_t since_boot_get_ktime(clockid_t which_clock) { return ktime_get_boottime(); }

static int atomic_time_get_timespec(clockid_t which_clock, struct timespec64 *tp)
{
	*tp = ktime_to_timespec64(ktime_get_clocktai());
	return 0;
}
static ktime_t atomic_time_get_ktime(clockid_t which_clock) { return ktime_get_clocktai(); }

// Absolute monotonic and boot-time requests would be translated from the
// caller's time namespace here; this system has none, so it is the identity.
static int hrtimer_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	ktime_t t = timespec64_to_ktime(*rqtp);
	return (int)nanosleep_hrtimer(t, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which_clock);
}

// The hrtimer callback. A one-shot sends 0 as its generation. For a periodic timer the generation
// turns odd, meaning a signal is waiting, and the timer stays stopped until delivery. Taking the
// timer lock here is the reason set and delete cannot wait for this function while holding it.
static enum hrtimer_restart posix_timer_expire(struct hrtimer *t)
{
	struct posix_timer *timer = container_of(t, struct posix_timer, it.real);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	unsigned long flags;
	spin_lock_irqsave(&timer->lock, flags);
	timer->active = 0;
	// Traced from a fresh arming at 2: expiry makes it 3 and sends 3, delivery finds 3 equal to 3,
	// rearms and moves on to 4.
	int si_private = timer->interval ? ++timer->requeue_pending : 0;
	if (posix_timer_send_signal(timer, si_private) && timer->interval) {
		// An ignored signal is not queued, so nothing rearms at delivery:
		// rearm here, but at most once per tick so that a tiny period
		// cannot keep the processor in this interrupt.
		ktime_t now = hrtimer_cb_get_time(t);
		if (timer->interval < (ktime_t)TICK_NSEC)
			now = ktime_add(now, (ktime_t)TICK_NSEC);
		timer->overrun += (s64)hrtimer_forward(t, now, timer->interval);
		ret = HRTIMER_RESTART;
		// The second increment makes the generation even again, as no signal is waiting: 2 became
		// 3 above and is now 4.
		++timer->requeue_pending;
		timer->active = 1;
	}
	spin_unlock_irqrestore(&timer->lock, flags);
	return ret;
}

// Only puts the hrtimer into a known idle state, so that the first settime can try to cancel it.
// The callback and the real mode are set at each arming.
static int hrtimer_clock_timer_create(struct posix_timer *timer)
{
	hrtimer_init(&timer->it.real, timer->clock, HRTIMER_MODE_ABS);
	return 0;
}

static void hrtimer_clock_timer_rearm(struct posix_timer *timer)
{
	struct hrtimer *t = &timer->it.real;
	// The expiry moves forward in whole periods, so late delivery causes no drift. With an expiry
	// at 100, a period of 10 and delivery at 125, the next expiry is 130 and 3 periods are added;
	// from the starting -1 this gives 2 overruns, those of 110 and 120.
	timer->overrun += (s64)hrtimer_forward(t, hrtimer_cb_get_time(t), timer->interval);
	hrtimer_start_expires(t, HRTIMER_MODE_ABS);
}

static s64 hrtimer_clock_timer_forward(struct posix_timer *timer, ktime_t now)
{
	return (s64)hrtimer_forward(&timer->it.real, now, timer->interval);
}

static ktime_t hrtimer_clock_timer_remaining(struct posix_timer *timer, ktime_t now)
{
	// The result is zero or negative once the expiry has passed; hrtimer_clock_timer_get depends
	// on seeing that.
	return hrtimer_get_expires(&timer->it.real) - now;
}

static int hrtimer_clock_timer_try_cancel(struct posix_timer *timer)
{
	return hrtimer_try_to_cancel(&timer->it.real);
}

// The expiry function runs in the interrupt on this one processor: it has
// finished whenever the caller runs.
static void hrtimer_clock_timer_wait_running(struct posix_timer *timer) {}

// Declared ahead because arming switches between the two tables, which are defined below from
// functions that include the arming one. The extern also gives these const objects external
// linkage, which C++ would otherwise deny them.
extern const struct k_clock realtime_kclock, monotonic_kclock;

static void hrtimer_clock_timer_arm(struct posix_timer *timer, ktime_t expires, bool absolute, bool sigev_none)
{
	struct hrtimer *t = &timer->it.real;
	enum hrtimer_mode mode = absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	// A relative real-time timer measures an interval: it runs on the
	// monotonic clock and ignores changes of the wall clock, while its id
	// stays the real-time one for the next arming.
	if (timer->clock == CLOCK_REALTIME)
		timer->kclock = absolute ? &realtime_kclock : &monotonic_kclock;
	// The hrtimer is set up anew at each arming because the mode may change the clock it runs on.
	// This requires that the old arming was cancelled first, as hrtimer_clock_timer_set does.
	hrtimer_init(t, timer->clock, mode);
	t->function = posix_timer_expire;
	if (!absolute)
		expires = ktime_add_safe(expires, hrtimer_cb_get_time(t));
	// By now the expiry is absolute in both cases, hence the fixed absolute mode below. A
	// SIGEV_NONE timer gets its expiry stored but is never started; gettime works out the
	// remaining time from it.
	hrtimer_set_expires(t, expires);
	if (!sigev_none)
		hrtimer_start_expires(t, HRTIMER_MODE_ABS);
}

// Fills in only what applies and leaves the rest, so the caller must pass a zeroed setting and
// hold the timer lock; a disarmed timer then reads as all zero. Periods skipped here go into the
// overrun count, and since the expiry moves along with them, the later rearm does not count them
// again.
void hrtimer_clock_timer_get(struct posix_timer *timer, struct itimerspec64 *cur_setting)
{
	const struct k_clock *kc = timer->kclock;
	bool sigev_none = timer->notify == SIGEV_NONE;
	if (timer->interval)
		cur_setting->it_interval = ktime_to_timespec64(timer->interval);
	else if (!timer->active && !sigev_none)
		return;
	// The time must come from the table in use and not from the timer's id, so that it is on the
	// same clock as the stored expiry.
	ktime_t now = kc->get_ktime(timer->clock);
	// A timer that no delivery rearms is moved past now here, counting what it missed.
	if (timer->interval && ((timer->requeue_pending & 1) || sigev_none))
		timer->overrun += kc->timer_forward(timer, now);
	ktime_t remaining = kc->timer_remaining(timer, now);
	if (remaining <= 0) {
		// A signal not yet delivered: the timer must still look armed.
		if (!sigev_none)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ktime_to_timespec64(remaining);
	}
}

// Returns 0, or POSIX_TIMER_RETRY when the expiry function is running. The timer lock is held
// throughout. The old setting is read first, because the steps after it destroy the interval and
// the expiry. A zero it_value disarms the timer, whatever the interval says.
int hrtimer_clock_timer_set(struct posix_timer *timer, int flags, struct itimerspec64 *new_setting,
			    struct itimerspec64 *old_setting)
{
	const struct k_clock *kc = timer->kclock;
	if (old_setting)
		hrtimer_clock_timer_get(timer, old_setting);
	// No rearm may start while the old arming is cancelled.
	timer->interval = 0;
	// A negative result means the callback is running and may be waiting for the timer lock held
	// here, so waiting in this place would deadlock; the caller has to drop the lock.
	if (kc->timer_try_cancel(timer) < 0)
		return POSIX_TIMER_RETRY;
	timer->active = 0;
	// A new generation: signals queued for the previous arming do not rearm.
	timer->requeue_pending = (timer->requeue_pending + 2) & ~1;
	// The step above always yields an even generation different from the last: 3 with a signal
	// waiting becomes 4, and so does 2. A queued signal carrying 3 then fails the comparison at
	// delivery.
	timer->overrun_last = 0;
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;
	timer->interval = timespec64_to_ktime(new_setting->it_interval);
	ktime_t expires = timespec64_to_ktime(new_setting->it_value);
	bool sigev_none = timer->notify == SIGEV_NONE;
	kc->timer_arm(timer, expires, flags & TIMER_ABSTIME, sigev_none);
	// A SIGEV_NONE timer does not count as active because no hrtimer was started for it.
	timer->active = !sigev_none;
	return 0;
}

// Clearing the interval first means that a signal already queued cannot rearm the timer at
// delivery, even when this call has to be retried.
int hrtimer_clock_timer_delete(struct posix_timer *timer)
{
	const struct k_clock *kc = timer->kclock;
	timer->interval = 0;
	if (kc->timer_try_cancel(timer) < 0)
		return POSIX_TIMER_RETRY;
	timer->active = 0;
	return 0;
}

// The timer slots every hrtimer clock shares, around its own clock slots.
static constexpr struct k_clock hrtimer_kclock(int (*get_timespec)(clockid_t, struct timespec64 *),
					       ktime_t (*get_ktime)(clockid_t),
					       int (*set)(clockid_t, const struct timespec64 *) = nullptr,
					       int (*adjust)(clockid_t, struct __kernel_timex *) = nullptr)
{
	// Slots not named here stay null, as do set and adjust when left at their defaults; the
	// callers test for null and turn it into an error.
	return {
		.getres = clock_res_hrtimer,
		.set = set,
		.get_timespec = get_timespec,
		.get_ktime = get_ktime,
		.adjust = adjust,
		.timer_create = hrtimer_clock_timer_create,
		.nanosleep = hrtimer_clock_nanosleep,
		.timer_set = hrtimer_clock_timer_set,
		.timer_delete = hrtimer_clock_timer_delete,
		.timer_get = hrtimer_clock_timer_get,
		.timer_rearm = hrtimer_clock_timer_rearm,
		.timer_forward = hrtimer_clock_timer_forward,
		.timer_remaining = hrtimer_clock_timer_remaining,
		.timer_try_cancel = hrtimer_clock_timer_try_cancel,
		.timer_arm = hrtimer_clock_timer_arm,
		.timer_wait_running = hrtimer_clock_timer_wait_running,
	};
}

const struct k_clock realtime_kclock = hrtimer_kclock(realtime_get_timespec, realtime_get_ktime,
						     realtime_set, realtime_adjust);
// With no set or adjust slot this clock cannot be changed: posix_clock_settime answers -EINVAL and
// posix_clock_adjtime -EOPNOTSUPP.
const struct k_clock monotonic_kclock = hrtimer_kclock(monotonic_get_timespec, monotonic_get_ktime);
static const struct k_clock since_boot_kclock = hrtimer_kclock(since_boot_get_timespec, since_boot_get_ktime);
static const struct k_clock atomic_time_kclock = hrtimer_kclock(atomic_time_get_timespec, atomic_time_get_ktime);

// This clock and the two tick clocks can only be read. They have neither timer_create nor
// nanosleep, so both requests end in -EOPNOTSUPP.
static const struct k_clock unadjusted_kclock = {
	.getres = clock_res_hrtimer,
	.get_timespec = unadjusted_get_timespec,
};
static const struct k_clock realtime_tick_kclock = {
	.getres = clock_res_tick,
	.get_timespec = realtime_tick_get_timespec,
};
static const struct k_clock monotonic_tick_kclock = {
	.getres = clock_res_tick,
	.get_timespec = monotonic_tick_get_timespec,
};

// Indexed directly by clock id, so the order of the entries is fixed by the id values. A null
// entry is treated like an unknown id.
static const struct k_clock *const posix_clocks[POSIX_CLOCK_TABLE_SIZE] = {
	&realtime_kclock,	 /* CLOCK_REALTIME */
	&monotonic_kclock,	 /* CLOCK_MONOTONIC */
	&process_cpu_kclock,	 /* CLOCK_PROCESS_CPUTIME_ID */
	&thread_cpu_kclock,	 /* CLOCK_THREAD_CPUTIME_ID */
	&unadjusted_kclock,	 /* CLOCK_MONOTONIC_UNADJUSTED */
	&realtime_tick_kclock,	 /* CLOCK_REALTIME_TICK */
	&monotonic_tick_kclock, /* CLOCK_MONOTONIC_TICK */
	&since_boot_kclock,	 /* CLOCK_SINCE_BOOT */
	&alarm_posix_clock,	 /* CLOCK_REALTIME_WAKEUP */
	&alarm_posix_clock,	 /* CLOCK_SINCE_BOOT_WAKEUP */
	nullptr,		 /* 10: no clock */
	&atomic_time_kclock,		 /* CLOCK_ATOMIC_TIME */
};

const struct k_clock *clockid_to_kclock(clockid_t id)
{
	// Negative ids stand for dynamic clocks, either behind a descriptor or measuring CPU time, and
	// must be sorted out before the table is indexed.
	if (id < 0)
		return clock_id_is_desc(id) ? &clock_desc_kclock : &cpu_clock_kclock;
	if (id >= POSIX_CLOCK_TABLE_SIZE)
		return nullptr;
	// The index cannot run past the table even under speculation.
	unsigned int idx = (unsigned int)id & -(unsigned int)((unsigned int)id < POSIX_CLOCK_TABLE_SIZE);
	// For an id in range the mask is all ones, so 3 stays 3; for one out of range it is zero,
	// which would pick slot 0.
	return posix_clocks[idx];
}

// ---- Creation and deletion ----

static int sigevent_target(const struct user_sigevent *event, struct pid **target)
{
	// The pid found here carries no reference of its own. The caller must be in an RCU read
	// section and take its reference before leaving it.
	struct pid *pid = task_tgid(current);
	switch (event->notify) {
	case SIGEV_SIGNAL | SIGEV_THREAD_ID: {
		pid = find_vpid(event->tid);
		struct task_struct *rtn = pid ? pid_task(pid, PIDTYPE_PID) : nullptr;
		// A thread may be named as target only if it belongs to the caller's own process.
		if (!rtn || !same_thread_group(rtn, current))
			return -EINVAL;
	}
		fallthrough;
	case SIGEV_SIGNAL:
	case SIGEV_THREAD:
		// The thread case falls through to this check too, so a signal number from 1 to
		// SIGNAL_COUNT is needed for each kind except SIGEV_NONE, which sends nothing.
		if (event->signo <= 0 || event->signo > SIGNAL_COUNT)
			return -EINVAL;
		fallthrough;
	case SIGEV_NONE:
		*target = pid;
		return 0;
	default:
		return -EINVAL;
	}
}

// Returns 0 or a negative error and writes the new id to user memory. The timer is built up fully
// while its owner is still null, so each failure after the id step can go through
// posix_timer_release without another thread having been able to use it.
int posix_timer_create(clockid_t which_clock, const struct user_sigevent *event, int __user *created_timer_id)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	// Zeroed memory matters here: it gives the null owner that hides the timer from lookups, a
	// null target for the early error path, and a disarmed state.
	struct posix_timer *timer = (struct posix_timer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!timer)
		return -EAGAIN;
	spin_lock_init(&timer->lock);
	INIT_HLIST_NODE(&timer->hash);
	timer->sigq = sigqueue_alloc_prealloc();
	if (!timer->sigq) {
		kmem_cache_free(posix_timers_cache, timer);
		return -EAGAIN;
	}
	memset(&timer->sigq->info, 0, sizeof(timer->sigq->info));

	int error;
	int timer_id = posix_timer_id_alloc(timer);
	if (timer_id < 0) {
		error = timer_id;
		goto out;
	}
	timer->clock = which_clock;
	timer->kclock = kc;
	timer->overrun = -1;

	rcu_read_lock();
	if (event) {
		struct pid *pid = nullptr;
		error = sigevent_target(event, &pid);
		if (error) {
			rcu_read_unlock();
			goto out;
		}
		// The reference is taken inside the read section, and posix_timer_release drops it.
		timer->target = get_pid(pid);
		timer->notify = event->notify;
		timer->sigq->info.si_signo = event->signo;
		timer->sigq->info.timer.value = event->value;
	} else {
		timer->target = get_pid(task_tgid(current));
		timer->notify = SIGEV_SIGNAL;
		timer->sigq->info.si_signo = SIGALRM;
		// Without a sigevent the handler receives the timer's id as its value, along with SIGALRM.
		timer->sigq->info.timer.value = timer_id;
	}
	rcu_read_unlock();
	timer->sigq->info.si_code = SI_TIMER;
	timer->sigq->info.timer.tid = timer_id;

	// The id is copied out before the timer becomes visible, so a bad address can still be undone
	// quietly.
	if (copy_to_user(created_timer_id, &timer_id, sizeof(timer_id))) {
		error = -EFAULT;
		goto out;
	}
	error = kc->timer_create(timer);
	if (error)
		goto out;

	// Visible from here: the owner makes lookups find it.
	spin_lock_irq(&current->sighand->siglock);
	WRITE_ONCE(timer->owner_signal, current->signal);
	list_add(&timer->list, &current->signal->posix_timers);
	spin_unlock_irq(&current->sighand->siglock);
	return 0;
out:
	posix_timer_release(timer);
	return error;
}

// Calls the clock's set or delete until the expiry function no longer runs.
static struct posix_timer *posix_timer_retry(struct posix_timer *timer, int timer_id, unsigned long *flags)
{
	// Read while the lock is still held, since a concurrent settime may switch a real-time timer
	// to the other table.
	const struct k_clock *kc = timer->kclock;
	posix_timer_unlock(timer, *flags);
	rcu_read_lock();
	kc->timer_wait_running(timer);
	rcu_read_unlock();
	// The lookup is by id and not by the old pointer, because another thread may have deleted the
	// timer while it was unlocked. The result is then null, which callers report as -EINVAL.
	return posix_timer_lock(timer_id, flags);
}

// Returns 0 or a negative error; the retry code never leaves this loop. Both times are validated
// before the timer is looked up, so a bad value leaves the current arming untouched.
int posix_timer_settime(int timer_id, int flags, struct itimerspec64 *new_spec, struct itimerspec64 *old_spec)
{
	if (!timespec64_valid(&new_spec->it_interval) || !timespec64_valid(&new_spec->it_value))
		return -EINVAL;
	// The clock's timer_get writes nothing for a disarmed timer, so the zeroes set here are what
	// the user sees in that case.
	if (old_spec)
		memset(old_spec, 0, sizeof(*old_spec));
	unsigned long irqflags;
	struct posix_timer *timer = posix_timer_lock(timer_id, &irqflags);
	int error;
	for (;;) {
		// Covers both an unknown id at the start and a timer deleted during a retry; in either
		// case no lock is held.
		if (!timer)
			return -EINVAL;
		const struct k_clock *kc = timer->kclock;
		if (WARN_ON_ONCE(!kc || !kc->timer_set)) {
			error = -EINVAL;
			break;
		}
		error = kc->timer_set(timer, flags, new_spec, old_spec);
		if (error != POSIX_TIMER_RETRY)
			break;
		// The old value was read from the arming that is being replaced.
		old_spec = nullptr;
		timer = posix_timer_retry(timer, timer_id, &irqflags);
	}
	posix_timer_unlock(timer, irqflags);
	return error;
}

int posix_timer_gettime(int timer_id, struct itimerspec64 *cur_setting)
{
	unsigned long flags;
	struct posix_timer *timer = posix_timer_lock(timer_id, &flags);
	if (!timer)
		return -EINVAL;
	// Cleared for the same reason as in settime: a disarmed timer must read as zero.
	memset(cur_setting, 0, sizeof(*cur_setting));
	const struct k_clock *kc = timer->kclock;
	int ret = 0;
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timer, cur_setting);
	posix_timer_unlock(timer, flags);
	return ret;
}

int posix_timer_getoverrun(int timer_id)
{
	unsigned long flags;
	struct posix_timer *timer = posix_timer_lock(timer_id, &flags);
	if (!timer)
		return -EINVAL;
	// Reports the overruns of the last delivered signal, not those still being counted, capped to
	// fit the int result.
	int overrun = (int)min_t(s64, timer->overrun_last, INT_MAX);
	posix_timer_unlock(timer, flags);
	return overrun;
}

static int posix_timer_delete_call(struct posix_timer *timer)
{
	const struct k_clock *kc = timer->kclock;
	if (WARN_ON_ONCE(!kc || !kc->timer_delete))
		return -EINVAL;
	return kc->timer_delete(timer);
}

int posix_timer_delete(int timer_id)
{
	unsigned long flags;
	struct posix_timer *timer = posix_timer_lock(timer_id, &flags);
	for (;;) {
		if (!timer)
			return -EINVAL;
		if (posix_timer_delete_call(timer) != POSIX_TIMER_RETRY)
			break;
		timer = posix_timer_retry(timer, timer_id, &flags);
	}
	// Interrupts are already off from taking the timer lock, so the plain form is enough. The
	// order is timer lock first, then siglock.
	spin_lock(&current->sighand->siglock);
	list_del(&timer->list);
	// Clearing the owner under the timer lock is what ends the timer: lookups no longer match it,
	// and a thread already waiting for the lock fails its second owner check.
	WRITE_ONCE(timer->owner_signal, nullptr);
	spin_unlock(&current->sighand->siglock);
	posix_timer_unlock(timer, flags);
	// Released only after unlocking, as the lock lives inside the timer that is being given up.
	posix_timer_release(timer);
	return 0;
}

// Deletes all timers of a process. It cannot use posix_timer_lock, which searches the timers of
// current, so it locks each timer directly.
void posix_timers_exit_all(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	if (list_empty(&sig->posix_timers))
		return;
	LIST_HEAD(timers);
	// The whole list is moved to a private one under siglock, so the slow part below, which may
	// have to wait for an expiry function, runs without that lock.
	spin_lock_irq(&tsk->sighand->siglock);
	list_splice_init(&sig->posix_timers, &timers);
	spin_unlock_irq(&tsk->sighand->siglock);

	while (!list_empty(&timers)) {
		struct posix_timer *timer = list_first_entry(&timers, struct posix_timer, list);
		unsigned long flags;
		spin_lock_irqsave(&timer->lock, flags);
		bool gone = false;
		while (posix_timer_delete_call(timer) == POSIX_TIMER_RETRY) {
			const struct k_clock *kc = timer->kclock;
			int id = timer->id;
			spin_unlock_irqrestore(&timer->lock, flags);
			rcu_read_lock();
			kc->timer_wait_running(timer);
			struct posix_timer *again = posix_timer_by_id(sig, id);
			rcu_read_unlock();
			// The owner is still set at this point, so the lookup is expected to find the same
			// timer again.
			if (WARN_ON_ONCE(again != timer)) {
				gone = true;
				break;
			}
			spin_lock_irqsave(&timer->lock, flags);
		}
		if (gone) {
			// Left alone: off the private list so the walk ends.
			list_del_init(&timer->list);
			continue;
		}
		// The timer is on the private list now, so siglock is not needed, unlike in
		// posix_timer_delete.
		list_del(&timer->list);
		WRITE_ONCE(timer->owner_signal, nullptr);
		spin_unlock_irqrestore(&timer->lock, flags);
		posix_timer_release(timer);
	}
}

// ---- Clocks by id ----

int posix_clock_gettime(clockid_t which_clock, struct timespec64 *tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->get_timespec)
		return -EOPNOTSUPP;
	return kc->get_timespec(which_clock, tp);
}

int posix_clock_settime(clockid_t which_clock, const struct timespec64 *tp)
{
	// An unknown clock and one that cannot be set give the same -EINVAL, while the other calls
	// tell the two apart.
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc || !kc->set)
		return -EINVAL;
	return kc->set(which_clock, tp);
}

int posix_clock_getres(clockid_t which_clock, struct timespec64 *tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->getres)
		return -EOPNOTSUPP;
	return kc->getres(which_clock, tp);
}

int posix_clock_adjtime(clockid_t which_clock, struct __kernel_timex *ktx)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->adjust)
		return -EOPNOTSUPP;
	return kc->adjust(which_clock, ktx);
}

int posix_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec64 *rqtp, void __user *rmtp,
			  enum timespec_type type)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->nanosleep)
		return -EOPNOTSUPP;
	if (!timespec64_valid(rqtp))
		return -EINVAL;
	// An absolute sleep can simply be repeated with the same end time, so no remaining time is
	// reported for it.
	if (flags & TIMER_ABSTIME)
		rmtp = nullptr;
	struct restart_block *restart = &current->restart_block;
	// The restart state is prepared before sleeping: no restart by default, and where and in which
	// layout the remaining time is to be stored. TT_NONE means that nothing is to be copied back.
	restart->fn = no_restart_syscall;
	restart->nanosleep.type = rmtp ? type : TT_NONE;
	restart->nanosleep.rmtp = (struct __kernel_timespec __user *)rmtp;
	return kc->nanosleep(which_clock, flags, rqtp);
}

// ---- System calls ----

static void __user *arg_ptr(struct pt_regs *regs, int n) { return (void __user *)regs->gpr[3 + n]; }
// Arguments are numbered from 0, which is register 3. The cast keeps the low 32 bits, so a
// negative clock id survives: 0xFFFFFFFE becomes -2.
static int arg_int(struct pt_regs *regs, int n) { return (int)regs->gpr[3 + n]; }

long sys_timer_create(struct pt_regs *regs)
{
	const void __user *uevent = arg_ptr(regs, 1);
	struct user_sigevent event;
	if (uevent) {
		if (copy_from_user(&event, uevent, sizeof(event)))
			return -EFAULT;
		return posix_timer_create(arg_int(regs, 0), &event, (int __user *)arg_ptr(regs, 2));
	}
	// A null sigevent pointer is valid and selects the default notification.
	return posix_timer_create(arg_int(regs, 0), nullptr, (int __user *)arg_ptr(regs, 2));
}

// The 32-bit and the 64-bit layouts of timespec and itimerspec.
static int get_its(struct itimerspec64 *its, const void __user *p, bool compat)
{
	return compat ? get_old_itimerspec32(its, (const struct old_itimerspec32 __user *)p)
		      : get_itimerspec64(its, (const struct __kernel_itimerspec __user *)p);
}
static int put_its(const struct itimerspec64 *its, void __user *p, bool compat)
{
	return compat ? put_old_itimerspec32(its, (struct old_itimerspec32 __user *)p)
		      : put_itimerspec64(its, (struct __kernel_itimerspec __user *)p);
}
static int get_ts(struct timespec64 *ts, const void __user *p, bool compat)
{
	return compat ? get_old_timespec32(ts, p) : get_timespec64(ts, (const struct __kernel_timespec __user *)p);
}
static int put_ts(const struct timespec64 *ts, void __user *p, bool compat)
{
	return compat ? put_old_timespec32(ts, p) : put_timespec64(ts, (struct __kernel_timespec __user *)p);
}

static long timer_settime_common(struct pt_regs *regs, bool compat)
{
	void __user *unew = arg_ptr(regs, 2), *uold = arg_ptr(regs, 3);
	struct itimerspec64 new_spec, old_spec;
	if (get_its(&new_spec, unew, compat))
		return -EFAULT;
	int error = posix_timer_settime(arg_int(regs, 0), arg_int(regs, 1), &new_spec, uold ? &old_spec : nullptr);
	// The old setting is written after the new one has taken effect, so -EFAULT from this step
	// does not mean that the timer was left unchanged.
	if (!error && uold && put_its(&old_spec, uold, compat))
		error = -EFAULT;
	return error;
}

static long timer_gettime_common(struct pt_regs *regs, bool compat)
{
	struct itimerspec64 cur;
	int ret = posix_timer_gettime(arg_int(regs, 0), &cur);
	if (!ret && put_its(&cur, arg_ptr(regs, 1), compat))
		ret = -EFAULT;
	return ret;
}

static long clock_gettime_common(struct pt_regs *regs, bool compat)
{
	struct timespec64 ts;
	int error = posix_clock_gettime(arg_int(regs, 0), &ts);
	if (!error && put_ts(&ts, arg_ptr(regs, 1), compat))
		error = -EFAULT;
	return error;
}

static long clock_settime_common(struct pt_regs *regs, bool compat)
{
	clockid_t which_clock = arg_int(regs, 0);
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 ts;
	// Tested before user memory is read, so a clock that cannot be set gives -EINVAL even when the
	// address is bad.
	if (!kc || !kc->set)
		return -EINVAL;
	if (get_ts(&ts, arg_ptr(regs, 1), compat))
		return -EFAULT;
	return kc->set(which_clock, &ts);
}

static long clock_getres_common(struct pt_regs *regs, bool compat)
{
	struct timespec64 ts;
	void __user *tp = arg_ptr(regs, 1);
	int error = posix_clock_getres(arg_int(regs, 0), &ts);
	// A null result pointer is allowed and turns the call into a check that the clock exists.
	if (!error && tp && put_ts(&ts, tp, compat))
		error = -EFAULT;
	return error;
}

static long clock_nanosleep_common(struct pt_regs *regs, bool compat)
{
	clockid_t which_clock = arg_int(regs, 0);
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 t;
	// These tests are repeated in posix_clock_nanosleep; here they come first so that an
	// unsupported clock is reported ahead of a bad address.
	if (!kc)
		return -EINVAL;
	if (!kc->nanosleep)
		return -EOPNOTSUPP;
	if (get_ts(&t, arg_ptr(regs, 2), compat))
		return -EFAULT;
	return posix_clock_nanosleep(which_clock, arg_int(regs, 1), &t, arg_ptr(regs, 3),
				     compat ? TT_COMPAT : TT_NATIVE);
}

// The handlers below differ only in the flag that selects the 32-bit or 64-bit time layout in user
// memory.
long sys_timer_settime32(struct pt_regs *regs) { return timer_settime_common(regs, true); }
long sys_timer_gettime32(struct pt_regs *regs) { return timer_gettime_common(regs, true); }
long sys_timer_getoverrun(struct pt_regs *regs) { return posix_timer_getoverrun(arg_int(regs, 0)); }
long sys_timer_delete(struct pt_regs *regs) { return posix_timer_delete(arg_int(regs, 0)); }
long sys_clock_settime32(struct pt_regs *regs) { return clock_settime_common(regs, true); }
long sys_clock_gettime32(struct pt_regs *regs) { return clock_gettime_common(regs, true); }
long sys_clock_getres_time32(struct pt_regs *regs) { return clock_getres_common(regs, true); }
long sys_clock_nanosleep_time32(struct pt_regs *regs) { return clock_nanosleep_common(regs, true); }
long sys_clock_gettime(struct pt_regs *regs) { return clock_gettime_common(regs, false); }
long sys_clock_settime(struct pt_regs *regs) { return clock_settime_common(regs, false); }
long sys_clock_getres(struct pt_regs *regs) { return clock_getres_common(regs, false); }
long sys_clock_nanosleep(struct pt_regs *regs) { return clock_nanosleep_common(regs, false); }
long sys_timer_gettime(struct pt_regs *regs) { return timer_gettime_common(regs, false); }
long sys_timer_settime(struct pt_regs *regs) { return timer_settime_common(regs, false); }

static long clock_adjtime_common(struct pt_regs *regs, bool compat)
{
	struct __kernel_timex ktx;
	void __user *utp = arg_ptr(regs, 1);
	if (compat ? timex32_from_user(&ktx, (const struct old_timex32 __user *)utp)
		   : copy_from_user(&ktx, utp, sizeof(ktx)))
		return -EFAULT;
	int err = posix_clock_adjtime(arg_int(regs, 0), &ktx);
	// Success may be any non-negative value, not just 0, so the test is for err >= 0. The
	// structure is used in both directions and is written back only when the adjustment succeeded.
	if (err >= 0 && (compat ? timex32_to_user(&ktx, (struct old_timex32 __user *)utp)
				: copy_to_user(utp, &ktx, sizeof(ktx))))
		return -EFAULT;
	return err;
}
long sys_clock_adjtime32(struct pt_regs *regs) { return clock_adjtime_common(regs, true); }
long sys_clock_adjtime(struct pt_regs *regs) { return clock_adjtime_common(regs, false); }
