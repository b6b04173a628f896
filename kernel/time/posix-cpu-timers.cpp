// CPU-time clocks and timers. No task can arm a CPU-time timer or limit
// before the POSIX timer calls exist, so each tick has nothing to check;
// the expiry bases are set up at fork and emptied at exit and exec.
#include <zelvo/posix-timers.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>

void cpu_timers_tick(struct task_struct *tsk) { (void)tsk; }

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
		pct->bases[CPUCLOCK_PROF].nextevt = (u64)cpu_limit * 1000000000ULL;
		pct->timers_active = true;
	}
}

static void cpu_timer_bases_empty(struct cpu_timer_base *bases)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		struct timerqueue_node *node;
		while ((node = timerqueue_getnext(&bases[i].tqhead)))
			timerqueue_del(&bases[i].tqhead, node);
	}
}

void posix_cpu_timers_detach(struct task_struct *tsk) { cpu_timer_bases_empty(tsk->cpu_timers); }

void posix_cpu_timers_detach_group(struct task_struct *tsk) { cpu_timer_bases_empty(tsk->signal->cpu_timers.bases); }

// A new CPU-time limit (seconds): the process's profiling expiry comes no
// later than it. The timer calls that fire it come with the POSIX timers.
void cpu_limit_update(struct task_struct *task, unsigned long seconds)
{
	struct posix_cputimers *pct = &task->signal->cpu_timers;
	u64 expiry = (u64)seconds * 1000000000ULL;
	if (expiry < pct->bases[CPUCLOCK_PROF].nextevt)
		pct->bases[CPUCLOCK_PROF].nextevt = expiry;
	pct->timers_active = true;
}
