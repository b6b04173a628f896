// CPU-time clocks, timers and limits. A thread's or a process's CPU time is
// sampled as [user + system, user, exact run time]; timers and limits are
// checked on every tick for the task that was running, with the expiry
// caches (nextevt) keeping that check to a few compares when nothing is due.
#include <zelvo/posix-timers.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/cputime.h>
#include <zelvo/signal.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktime.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/pid.h>
#include <zelvo/rcupdate.h>
#include <zelvo/restart_block.h>
#include <zelvo/hrtimer.h>
#include <zelvo/string.h>
#include "../sched/sched.h"

// At most this many timers of one base fire in one tick; the rest wait for the next.
#define CPU_TIMERS_PER_TICK 19

// ---- Expiry caches ----

void cpu_timer_bases_init(struct cpu_timer_base *bases)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		bases[i].nextevt = U64_MAX;
		timerqueue_init_head(&bases[i].tqhead);
	}
}

void cpu_timer_bases_group_init(struct posix_cputimers *pct, unsigned long cpu_limit)
{
	cpu_timer_bases_init(pct->bases);
	pct->timers_active = false;
	pct->expiry_active = false;
	// The CPU-time limit is a profiling expiry of the process.
	if (cpu_limit != RLIM_INFINITY) {
		pct->bases[CPUCLOCK_PROF].nextevt = (u64)cpu_limit * NSEC_PER_SEC;
		pct->timers_active = true;
	}
}

static bool expiry_cache_active(const struct cpu_timer_base *bases)
{
	return (bases[CPUCLOCK_PROF].nextevt & bases[CPUCLOCK_VIRT].nextevt & bases[CPUCLOCK_SCHED].nextevt) != U64_MAX;
}

static bool samples_reach(const u64 *samples, const struct cpu_timer_base *bases)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		if (samples[i] >= bases[i].nextevt)
			return true;
	}
	return false;
}

static void cpu_timer_dequeue(struct cpu_timer *ctmr)
{
	if (ctmr->head) {
		timerqueue_del(ctmr->head, &ctmr->node);
		ctmr->head = nullptr;
	}
}

// Moves the base's expired timers to the firing list, at most
// CPU_TIMERS_PER_TICK of them; returns the expiry the base waits for next.
static u64 collect_timerqueue(struct timerqueue_head *head, struct list_head *firing, u64 now)
{
	unsigned int collected = 0;
	struct timerqueue_node *next;

	while ((next = timerqueue_getnext(head))) {
		if (collected == CPU_TIMERS_PER_TICK || now < (u64)next->expires)
			return (u64)next->expires;
		struct cpu_timer *ctmr = container_of(next, struct cpu_timer, node);
		ctmr->firing = 1;
		ctmr->handling = current;
		cpu_timer_dequeue(ctmr);
		list_add_tail(&ctmr->elist, firing);
		collected++;
	}
	return U64_MAX;
}

static void cpu_timers_collect(struct cpu_timer_base *bases, const u64 *samples, struct list_head *firing)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		bases[i].nextevt = collect_timerqueue(&bases[i].tqhead, firing, samples[i]);
}

// ---- Samples ----

static void thread_samples(struct task_struct *p, u64 *samples)
{
	samples[CPUCLOCK_PROF] = p->utime + p->stime;
	samples[CPUCLOCK_VIRT] = p->utime;
	samples[CPUCLOCK_SCHED] = p->fair_entity.total_runtime_ns;
}

static void group_counter_read(struct signal_struct *sig, u64 *samples)
{
	u64 ut = (u64)atomic64_read(&sig->group_utime);
	u64 st = (u64)atomic64_read(&sig->group_stime);
	samples[CPUCLOCK_PROF] = ut + st;
	samples[CPUCLOCK_VIRT] = ut;
	samples[CPUCLOCK_SCHED] = (u64)atomic64_read(&sig->group_runtime);
}

// The counter only grows: a sum taken while the tick adds to it must not
// move it back.
static void group_counter_raise(atomic64_t *counter, u64 value)
{
	s64 cur = atomic64_read(counter);
	while ((u64)cur < value && !atomic64_try_cmpxchg(counter, &cur, (s64)value)) {
	}
}

// The process's samples; with start, group accounting begins (the counter
// is raised to the threads' sum first) so that later samples are cheap.
static void group_samples(struct task_struct *p, bool start, u64 *samples)
{
	struct signal_struct *sig = p->signal;
	struct posix_cputimers *pct = &sig->cpu_timers;

	if (!READ_ONCE(pct->timers_active)) {
		struct cputime_sample sum;
		thread_group_cputime_sum(p, &sum);
		if (!start) {
			samples[CPUCLOCK_PROF] = sum.user_ns + sum.system_ns;
			samples[CPUCLOCK_VIRT] = sum.user_ns;
			samples[CPUCLOCK_SCHED] = sum.runtime_ns;
			return;
		}
		group_counter_raise(&sig->group_utime, sum.user_ns);
		group_counter_raise(&sig->group_stime, sum.system_ns);
		group_counter_raise(&sig->group_runtime, sum.runtime_ns);
		WRITE_ONCE(pct->timers_active, true);
	}
	group_counter_read(sig, samples);
}

static u64 cpu_group_sample(int which, struct task_struct *p, bool start)
{
	u64 samples[CPUCLOCK_MAX];
	group_samples(p, start, samples);
	return samples[which];
}

void thread_group_sample(struct task_struct *p, u64 *samples)
{
	WARN_ON_ONCE(!READ_ONCE(p->signal->cpu_timers.timers_active));
	group_counter_read(p->signal, samples);
}

// ---- Process interval timers and the CPU-time limit ----

void cpu_timer_set_process_itimer(struct task_struct *p, unsigned int which, u64 *newval, u64 *oldval)
{
	if (WARN_ON_ONCE(which >= CPUCLOCK_SCHED))
		return;
	u64 now = cpu_group_sample((int)which, p, true);
	if (oldval) {
		// An expiry already reached has not fired yet: one tick to go.
		if (*oldval) {
			if (*oldval <= now)
				*oldval = TICK_NSEC;
			else
				*oldval -= now;
		}
		if (*newval)
			*newval += now;
	}
	struct cpu_timer_base *base = &p->signal->cpu_timers.bases[which];
	if (*newval < base->nextevt)
		base->nextevt = *newval;
}

int cpu_limit_update(struct task_struct *task, unsigned long seconds)
{
	struct sighand_struct *sighand = task->sighand;
	if (!sighand)
		return -ESRCH;
	u64 ns = (u64)seconds * NSEC_PER_SEC;
	unsigned long flags;
	spin_lock_irqsave(&sighand->siglock, flags);
	cpu_timer_set_process_itimer(task, CPUCLOCK_PROF, &ns, nullptr);
	spin_unlock_irqrestore(&sighand->siglock, flags);
	return 0;
}

// ---- The tick ----

static void cpu_timers_fire(struct list_head *firing);

static bool cpu_timers_due(struct task_struct *tsk)
{
	u64 samples[CPUCLOCK_MAX];

	if (expiry_cache_active(tsk->cpu_timers)) {
		thread_samples(tsk, samples);
		if (samples_reach(samples, tsk->cpu_timers))
			return true;
	}
	struct signal_struct *sig = tsk->signal;
	struct posix_cputimers *pct = &sig->cpu_timers;
	if (READ_ONCE(pct->timers_active) && !READ_ONCE(pct->expiry_active)) {
		group_counter_read(sig, samples);
		if (samples_reach(samples, pct->bases))
			return true;
	}
	return dl_prio(tsk->effective_prio) && (tsk->deadline_entity.state_bits & DL_OVERRUN);
}

// Limit signals go to the whole process, from the kernel.
static void cpu_limit_signal(struct task_struct *tsk, int sig, bool rt, bool hard)
{
	if (print_fatal_signals)
		pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft",
			current->command_name, current->pid);
	signal_send_locked(sig, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
}

static void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	if (dl_prio(tsk->effective_prio) && (tsk->deadline_entity.state_bits & DL_OVERRUN)) {
		tsk->deadline_entity.state_bits &= (u8)~DL_OVERRUN;
		signal_send_locked(SIGXCPU, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
	}
	if (!expiry_cache_active(tsk->cpu_timers))
		return;

	u64 samples[CPUCLOCK_MAX];
	thread_samples(tsk, samples);
	cpu_timers_collect(tsk->cpu_timers, samples, firing);

	// The real-time runtime limit, in microseconds of ticks run since the
	// task last slept.
	unsigned long soft = task_rlimit(tsk, RLIMIT_RTTIME);
	if (soft != RLIM_INFINITY) {
		unsigned long hard = READ_ONCE(tsk->signal->limits[RLIMIT_RTTIME].rlim_max);
		unsigned long rttime = tsk->rt_entity.timeout * (USEC_PER_SEC / HZ);
		if (hard != RLIM_INFINITY && rttime >= hard) {
			cpu_limit_signal(tsk, SIGKILL, true, true);
			return;
		}
		if (rttime >= soft) {
			cpu_limit_signal(tsk, SIGXCPU, true, false);
			WRITE_ONCE(tsk->signal->limits[RLIMIT_RTTIME].rlim_cur, soft + USEC_PER_SEC);
		}
	}
}

static void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *nextevt, u64 sample, int signo)
{
	if (it->expires && sample >= it->expires) {
		it->expires = it->incr ? it->expires + it->incr : 0;
		signal_send_locked(signo, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
	}
	if (it->expires && it->expires < *nextevt)
		*nextevt = it->expires;
}

static void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct signal_struct *sig = tsk->signal;
	struct posix_cputimers *pct = &sig->cpu_timers;

	// Another thread's check is running, or no group timer is armed.
	if (!READ_ONCE(pct->timers_active) || pct->expiry_active)
		return;
	pct->expiry_active = true;

	u64 samples[CPUCLOCK_MAX];
	group_counter_read(sig, samples);
	cpu_timers_collect(pct->bases, samples, firing);

	check_cpu_itimer(tsk, &sig->cpu_itimers[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].nextevt,
			 samples[CPUCLOCK_PROF], SIGPROF);
	check_cpu_itimer(tsk, &sig->cpu_itimers[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].nextevt,
			 samples[CPUCLOCK_VIRT], SIGVTALRM);

	unsigned long soft = READ_ONCE(sig->limits[RLIMIT_CPU].rlim_cur);
	if (soft != RLIM_INFINITY) {
		unsigned long hard = READ_ONCE(sig->limits[RLIMIT_CPU].rlim_max);
		u64 ptime = samples[CPUCLOCK_PROF];
		u64 soft_ns = (u64)soft * NSEC_PER_SEC;
		u64 hard_ns = (u64)hard * NSEC_PER_SEC;
		// The process dies: expiry_active stays set, so its timers are
		// not checked again.
		if (hard != RLIM_INFINITY && ptime >= hard_ns) {
			cpu_limit_signal(tsk, SIGKILL, false, true);
			return;
		}
		if (ptime >= soft_ns) {
			cpu_limit_signal(tsk, SIGXCPU, false, false);
			WRITE_ONCE(sig->limits[RLIMIT_CPU].rlim_cur, soft + 1);
			soft_ns += NSEC_PER_SEC;
		}
		if (soft_ns < pct->bases[CPUCLOCK_PROF].nextevt)
			pct->bases[CPUCLOCK_PROF].nextevt = soft_ns;
	}

	// Nothing left to watch: the tick stops adding to the group counter.
	if (!expiry_cache_active(pct->bases))
		WRITE_ONCE(pct->timers_active, false);
	pct->expiry_active = false;
}

void cpu_timers_tick(struct task_struct *tsk)
{
	if (tsk->exit_state || !tsk->signal)
		return;
	if (!cpu_timers_due(tsk))
		return;
	struct sighand_struct *sighand = tsk->sighand;
	if (!sighand)
		return;

	LIST_HEAD(firing);
	unsigned long flags;
	spin_lock_irqsave(&sighand->siglock, flags);
	check_thread_timers(tsk, &firing);
	check_process_timers(tsk, &firing);
	spin_unlock_irqrestore(&sighand->siglock, flags);

	cpu_timers_fire(&firing);
}

// ---- Exit and exec ----

static void cpu_timer_bases_empty(struct cpu_timer_base *bases)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		struct timerqueue_node *node;
		while ((node = timerqueue_getnext(&bases[i].tqhead)))
			cpu_timer_dequeue(container_of(node, struct cpu_timer, node));
	}
}

void posix_cpu_timers_detach(struct task_struct *tsk) { cpu_timer_bases_empty(tsk->cpu_timers); }

void posix_cpu_timers_detach_group(struct task_struct *tsk) { cpu_timer_bases_empty(tsk->signal->cpu_timers.bases); }

// ---- Clocks ----

// The pid a CPU clock id names, or null: pid 0 is the caller; a thread
// clock must name a thread of the caller's process. Under RCU.
static struct pid *cpu_clock_pid(clockid_t clock, bool gettime)
{
	bool thread = cpu_clock_is_thread(clock);
	pid_t upid = cpu_clock_pid_nr(clock);

	if (cpu_clock_which(clock) >= CPUCLOCK_MAX)
		return nullptr;
	if (upid == 0)
		return thread ? current->own_pid : task_tgid(current);
	struct pid *pid = find_vpid(upid);
	if (!pid)
		return nullptr;
	if (thread) {
		struct task_struct *t = pid_task(pid, PIDTYPE_PID);
		return t && same_thread_group(t, current) ? pid : nullptr;
	}
	// The caller's own thread id reads its process's clock.
	if (gettime && pid == current->own_pid)
		return task_tgid(current);
	return pid_has_task(pid, PIDTYPE_TGID) ? pid : nullptr;
}

static u64 thread_clock_sample(int which, struct task_struct *p)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return p->utime + p->stime;
	case CPUCLOCK_VIRT:
		return p->utime;
	default:
		// With the running slice not yet charged.
		return task_sched_runtime_get(p);
	}
}

static int posix_cpu_clock_getres(clockid_t which_clock, struct timespec64 *tp)
{
	rcu_read_lock();
	struct pid *pid = cpu_clock_pid(which_clock, false);
	rcu_read_unlock();
	if (!pid)
		return -EINVAL;
	tp->tv_sec = 0;
	tp->tv_nsec = cpu_clock_which(which_clock) == CPUCLOCK_SCHED ? 1 : TICK_NSEC;
	return 0;
}

static int posix_cpu_clock_set(clockid_t which_clock, const struct timespec64 *tp)
{
	(void)tp;
	rcu_read_lock();
	struct pid *pid = cpu_clock_pid(which_clock, false);
	rcu_read_unlock();
	// CPU time is measured, never set.
	return pid ? -EPERM : -EINVAL;
}

static int posix_cpu_clock_get(clockid_t which_clock, struct timespec64 *tp)
{
	int which = cpu_clock_which(which_clock);
	bool thread = cpu_clock_is_thread(which_clock);

	rcu_read_lock();
	struct pid *pid = cpu_clock_pid(which_clock, true);
	struct task_struct *tsk = pid ? pid_task(pid, thread ? PIDTYPE_PID : PIDTYPE_TGID) : nullptr;
	if (!tsk) {
		rcu_read_unlock();
		return -EINVAL;
	}
	u64 t = thread ? thread_clock_sample(which, tsk) : cpu_group_sample(which, tsk, false);
	rcu_read_unlock();
	*tp = ns_to_timespec64((s64)t);
	return 0;
}

// ---- Timers ----

// The task a timer measures, or null once it is reaped. Under RCU.
static struct task_struct *cpu_timer_task(struct posix_timer *timer)
{
	bool thread = cpu_clock_is_thread(timer->clock);
	return pid_task(timer->it.cpu.pid, thread ? PIDTYPE_PID : PIDTYPE_TGID);
}

static u64 cpu_timer_now(struct posix_timer *timer, struct task_struct *p, bool start)
{
	int which = cpu_clock_which(timer->clock);
	return cpu_clock_is_thread(timer->clock) ? thread_clock_sample(which, p) : cpu_group_sample(which, p, start);
}

static struct cpu_timer_base *cpu_timer_base_of(struct posix_timer *timer, struct task_struct *p)
{
	int which = cpu_clock_which(timer->clock);
	return cpu_clock_is_thread(timer->clock) ? &p->cpu_timers[which] : &p->signal->cpu_timers.bases[which];
}

static int posix_cpu_timer_create(struct posix_timer *timer)
{
	rcu_read_lock();
	struct pid *pid = cpu_clock_pid(timer->clock, false);
	if (!pid) {
		rcu_read_unlock();
		return -EINVAL;
	}
	timer->kclock = &cpu_clock_kclock;
	timerqueue_init(&timer->it.cpu.node);
	timer->it.cpu.head = nullptr;
	INIT_LIST_HEAD(&timer->it.cpu.elist);
	timer->it.cpu.firing = 0;
	timer->it.cpu.handling = nullptr;
	timer->it.cpu.pid = get_pid(pid);
	rcu_read_unlock();
	return 0;
}

// With the target's signal lock.
static void cpu_timer_arm(struct posix_timer *timer, struct task_struct *p)
{
	struct cpu_timer_base *base = cpu_timer_base_of(timer, p);
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 expires = (u64)ctmr->node.expires;

	ctmr->head = &base->tqhead;
	if (timerqueue_add(&base->tqhead, &ctmr->node) && expires < base->nextevt)
		base->nextevt = expires;
}

// With the target's signal lock. A base whose earliest timer goes is
// recomputed at the next tick (nextevt 0 always looks due).
static void cpu_timer_disarm(struct posix_timer *timer, struct task_struct *p)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	if (!ctmr->head)
		return;
	cpu_timer_dequeue(ctmr);
	struct cpu_timer_base *base = cpu_timer_base_of(timer, p);
	if ((u64)ctmr->node.expires == base->nextevt)
		base->nextevt = 0;
}

// A periodic timer behind now moves to its first expiry after now,
// counting every period it missed as an overrun.
static u64 cpu_timer_catch_up(struct posix_timer *timer, u64 now)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 expires = (u64)ctmr->node.expires;
	u64 interval = (u64)timer->interval;

	if (!interval || now < expires)
		return expires;
	u64 delta = now + interval - expires;
	u64 incr = interval;
	int i = 0;
	while (incr < delta - incr) {
		incr <<= 1;
		i++;
	}
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		expires += incr;
		timer->overrun += 1LL << i;
		delta -= incr;
	}
	ctmr->node.expires = (s64)expires;
	return expires;
}

static void posix_cpu_timer_rearm(struct posix_timer *timer)
{
	rcu_read_lock();
	struct task_struct *p = cpu_timer_task(timer);
	struct sighand_struct *sighand = p ? p->sighand : nullptr;
	if (sighand) {
		unsigned long flags;
		spin_lock_irqsave(&sighand->siglock, flags);
		cpu_timer_catch_up(timer, cpu_timer_now(timer, p, true));
		cpu_timer_arm(timer, p);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	rcu_read_unlock();
}

// The timer reached its expiry; with the timer's lock.
static void cpu_timer_expire(struct posix_timer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;

	if ((timer->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		ctmr->node.expires = 0;
	} else if (!timer->sigq) {
		// A CPU-time sleep's own timer: wake the sleeper.
		ctmr->node.expires = 0;
		wake_up_process(timer->target_task);
	} else if (!timer->interval) {
		posix_timer_send_signal(timer, 0);
		ctmr->node.expires = 0;
	} else if (posix_timer_send_signal(timer, ++timer->requeue_pending)) {
		// Ignored: no dequeue will rearm it, so it goes on now.
		posix_cpu_timer_rearm(timer);
		++timer->requeue_pending;
	}
}

// The timers the tick collected, each under its own lock; one that a set
// or delete met on the list (firing -1) is dropped.
static void cpu_timers_fire(struct list_head *firing)
{
	struct cpu_timer *ctmr, *next;

	list_for_each_entry_safe(ctmr, next, firing, elist) {
		struct posix_timer *timer = container_of(ctmr, struct posix_timer, it.cpu);
		unsigned long flags;
		spin_lock_irqsave(&timer->lock, flags);
		list_del_init(&ctmr->elist);
		int was_firing = ctmr->firing;
		ctmr->firing = 0;
		if (was_firing >= 0)
			cpu_timer_expire(timer);
		ctmr->handling = nullptr;
		spin_unlock_irqrestore(&timer->lock, flags);
	}
}

static int posix_cpu_timer_set(struct posix_timer *timer, int timer_flags, struct itimerspec64 *new_setting,
			       struct itimerspec64 *old_setting)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	int ret = 0;

	rcu_read_lock();
	struct task_struct *p = cpu_timer_task(timer);
	struct sighand_struct *sighand = p ? p->sighand : nullptr;
	if (!sighand) {
		rcu_read_unlock();
		return -ESRCH;
	}
	u64 new_expires = (u64)timespec64_to_ktime(new_setting->it_value);

	unsigned long flags;
	spin_lock_irqsave(&sighand->siglock, flags);
	ktime_t old_incr = timer->interval;
	u64 old_expires = (u64)ctmr->node.expires;
	if (ctmr->firing) {
		// On the tick's firing list: its event is dropped, the caller retries.
		ctmr->firing = -1;
		ret = 1;
	} else {
		cpu_timer_dequeue(ctmr);
	}

	u64 now = cpu_timer_now(timer, p, true);
	if (old_setting) {
		old_setting->it_value = {0, 0};
		if (old_expires) {
			u64 exp = cpu_timer_catch_up(timer, now);
			// Due but not fired yet: it must still look armed.
			old_setting->it_value = now < exp ? ns_to_timespec64((s64)(exp - now)) : timespec64{0, 1};
		}
	}
	if (ret) {
		spin_unlock_irqrestore(&sighand->siglock, flags);
		goto out;
	}

	if (new_expires && !(timer_flags & TIMER_ABSTIME))
		new_expires += now;
	ctmr->node.expires = (s64)new_expires;
	if (new_expires && now < new_expires)
		cpu_timer_arm(timer, p);
	spin_unlock_irqrestore(&sighand->siglock, flags);

	timer->interval = timespec64_to_ktime(new_setting->it_interval);
	// A new generation: signals queued for the old arming do not rearm.
	timer->requeue_pending = (timer->requeue_pending + 2) & ~1;
	timer->overrun_last = 0;
	timer->overrun = -1;

	if (now >= new_expires) {
		if (new_expires)
			cpu_timer_expire(timer);
		// The base may still wait for the old expiry: recompute it at the next tick.
		spin_lock_irqsave(&sighand->siglock, flags);
		if (!ctmr->head)
			cpu_timer_base_of(timer, p)->nextevt = 0;
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
out:
	rcu_read_unlock();
	if (old_setting)
		old_setting->it_interval = ktime_to_timespec64(old_incr);
	return ret;
}

static void posix_cpu_timer_get(struct posix_timer *timer, struct itimerspec64 *itp)
{
	rcu_read_lock();
	struct task_struct *p = cpu_timer_task(timer);
	if (p) {
		itp->it_interval = ktime_to_timespec64(timer->interval);
		u64 expires = (u64)timer->it.cpu.node.expires;
		if (expires) {
			u64 now = cpu_timer_now(timer, p, false);
			itp->it_value = now < expires ? ns_to_timespec64((s64)(expires - now)) : timespec64{0, 1};
		}
	}
	rcu_read_unlock();
}

static int posix_cpu_timer_del(struct posix_timer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	int ret = 0;

	rcu_read_lock();
	struct task_struct *p = cpu_timer_task(timer);
	if (p) {
		struct sighand_struct *sighand = p->sighand;
		if (!sighand) {
			// Exit detached the queues already.
			WARN_ON_ONCE(ctmr->head || timerqueue_node_queued(&ctmr->node));
		} else {
			unsigned long flags;
			spin_lock_irqsave(&sighand->siglock, flags);
			if (ctmr->firing) {
				ctmr->firing = -1;
				ret = 1;
			} else {
				cpu_timer_disarm(timer, p);
			}
			spin_unlock_irqrestore(&sighand->siglock, flags);
		}
	}
	rcu_read_unlock();
	if (!ret) {
		put_pid(ctmr->pid);
		ctmr->pid = nullptr;
	}
	return ret;
}

// The expiry runs from the tick with interrupts off: it cannot be running
// while the caller runs.
static void posix_cpu_timer_wait_running(struct posix_timer *timer) { (void)timer; }

// ---- Sleeping on a CPU clock ----

static int do_cpu_nanosleep(clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	struct posix_timer timer;
	struct itimerspec64 it;

	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.lock);
	timer.clock = which_clock;
	timer.overrun = -1;
	int error = posix_cpu_timer_create(&timer);
	if (error)
		return error;
	// No sigqueue: the firing wakes this task.
	timer.target_task = current;

	memset(&it, 0, sizeof(it));
	it.it_value = *rqtp;
	spin_lock_irq(&timer.lock);
	error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
	if (error) {
		spin_unlock_irq(&timer.lock);
		posix_cpu_timer_del(&timer);
		return error;
	}
	while (!signal_pending(current)) {
		if (!timer.it.cpu.node.expires) {
			// Fired: the timer is unqueued, so the delete cannot collide.
			posix_cpu_timer_del(&timer);
			spin_unlock_irq(&timer.lock);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.lock);
		schedule();
		spin_lock_irq(&timer.lock);
	}

	// A signal: stop the timer, learning what was left.
	u64 expires = (u64)timer.it.cpu.node.expires;
	struct itimerspec64 zero = {};
	error = posix_cpu_timer_set(&timer, 0, &zero, &it);
	// A measured thread that has gone leaves the request as what is left;
	// the timer's pid reference goes all the same.
	if (error != 1)
		error = posix_cpu_timer_del(&timer);
	spin_unlock_irq(&timer.lock);
	while (error == 1) {
		spin_lock_irq(&timer.lock);
		error = posix_cpu_timer_del(&timer);
		spin_unlock_irq(&timer.lock);
	}
	if (!it.it_value.tv_sec && !it.it_value.tv_nsec)
		return 0;

	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.expires = expires;
	if (restart->nanosleep.type != TT_NONE) {
		int err = nanosleep_remaining_copyout(restart, &it.it_value);
		if (err)
			return err;
	}
	return -ERESTART_RESTARTBLOCK;
}

static long posix_cpu_nsleep_restart(struct restart_block *restart)
{
	struct timespec64 t = ns_to_timespec64((s64)restart->nanosleep.expires);
	return do_cpu_nanosleep(restart->nanosleep.clockid, TIMER_ABSTIME, &t);
}

static int posix_cpu_nsleep(clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	// A thread cannot wait for its own CPU time: it would not run to use it.
	if (cpu_clock_is_thread(which_clock)) {
		pid_t nr = cpu_clock_pid_nr(which_clock);
		if (nr == 0 || nr == task_pid_vnr(current))
			return -EINVAL;
	}
	int error = do_cpu_nanosleep(which_clock, flags, rqtp);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		struct restart_block *restart = &current->restart_block;
		restart->nanosleep.clockid = which_clock;
		restart->fn = posix_cpu_nsleep_restart;
	}
	return error;
}

// ---- The tables ----

const struct k_clock cpu_clock_kclock = {
	.getres = posix_cpu_clock_getres,
	.set = posix_cpu_clock_set,
	.get_timespec = posix_cpu_clock_get,
	.timer_create = posix_cpu_timer_create,
	.nanosleep = posix_cpu_nsleep,
	.timer_set = posix_cpu_timer_set,
	.timer_delete = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
	.timer_rearm = posix_cpu_timer_rearm,
	.timer_wait_running = posix_cpu_timer_wait_running,
};

// The named clocks 2 and 3 forward to the caller's CPU clock of that kind.
template <clockid_t ID> static int cpu_clock_getres_as(clockid_t which_clock, struct timespec64 *tp)
{
	(void)which_clock;
	return posix_cpu_clock_getres(ID, tp);
}
template <clockid_t ID> static int cpu_clock_get_as(clockid_t which_clock, struct timespec64 *tp)
{
	(void)which_clock;
	return posix_cpu_clock_get(ID, tp);
}
template <clockid_t ID> static int cpu_timer_create_as(struct posix_timer *timer)
{
	timer->clock = ID;
	return posix_cpu_timer_create(timer);
}
static int process_cpu_nsleep(clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	(void)which_clock;
	return posix_cpu_nsleep(CPU_CLOCK_PROCESS_SCHED, flags, rqtp);
}

const struct k_clock process_cpu_kclock = {
	.getres = cpu_clock_getres_as<CPU_CLOCK_PROCESS_SCHED>,
	.get_timespec = cpu_clock_get_as<CPU_CLOCK_PROCESS_SCHED>,
	.timer_create = cpu_timer_create_as<CPU_CLOCK_PROCESS_SCHED>,
	.nanosleep = process_cpu_nsleep,
};

// No sleep: a thread cannot wait for its own CPU time.
const struct k_clock thread_cpu_kclock = {
	.getres = cpu_clock_getres_as<CPU_CLOCK_THREAD_SCHED>,
	.get_timespec = cpu_clock_get_as<CPU_CLOCK_THREAD_SCHED>,
	.timer_create = cpu_timer_create_as<CPU_CLOCK_THREAD_SCHED>,
};
