// CPU-time clocks and timers. No task can arm a CPU-time timer or limit
// before the POSIX timer calls exist, so each tick has nothing to check.
#include <zelvo/posix-timers.h>

void cpu_timers_tick(struct task_struct *tsk) { (void)tsk; }
