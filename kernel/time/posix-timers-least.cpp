// Least forms of the CPU-time clock side, so the clock table links before
// the CPU-time and alarm clocks land: their tables offer nothing yet (the
// clock calls answer -95 on these ids), and the process CPU interval timers
// measure the group counter as it stands. The CPU-time and alarm clock
// files replace everything here; this file is deleted when they arrive.
#include <zelvo/posix-timers.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/jiffies.h>

const struct k_clock cpu_clock_kclock = {};
const struct k_clock process_cpu_kclock = {};
const struct k_clock thread_cpu_kclock = {};
const struct k_clock alarm_posix_clock = {};

void thread_group_sample(struct task_struct *task, u64 *samples)
{
	struct signal_struct *sig = task->signal;
	u64 utime = __atomic_load_n(&sig->group_utime, __ATOMIC_RELAXED);
	u64 stime = __atomic_load_n(&sig->group_stime, __ATOMIC_RELAXED);
	samples[CPUCLOCK_PROF] = utime + stime;
	samples[CPUCLOCK_VIRT] = utime;
	samples[CPUCLOCK_SCHED] = __atomic_load_n(&sig->group_runtime, __ATOMIC_RELAXED);
}

void cpu_timer_set_process_itimer(struct task_struct *task, unsigned int which, u64 *newval, u64 *oldval)
{
	if (which >= CPUCLOCK_SCHED)
		return;
	u64 samples[CPUCLOCK_MAX];
	thread_group_sample(task, samples);
	u64 now = samples[which];
	if (oldval && *oldval)
		*oldval = *oldval <= now ? TICK_NSEC : *oldval - now;
	if (*newval)
		*newval += now;
	struct cpu_timer_base *base = &task->signal->cpu_timers.bases[which];
	if (*newval < base->nextevt)
		base->nextevt = *newval;
}
