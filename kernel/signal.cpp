// Signal state of a task, as far as the scheduler and the sleeps read it so
// far: the pending set and the signal-pending thread flag, and the restart
// function that refuses a restart. Blocked masks and delivery come with the
// signal code.
#include <zelvo/sched/task.h>
#include <zelvo/restart_block.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>

void signal_pending_recalc(struct task_struct *t)
{
	if (!READ_ONCE(t->pending_signals))
		__atomic_fetch_and(&t->thread_flags, ~(unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
}

// A call interrupted under it returns -EINTR instead of starting again.
long no_restart_syscall(struct restart_block *restart)
{
	(void)restart;
	return -EINTR;
}

// Set by "print-fatal-signals=": report the signals that kill tasks.
unsigned long print_fatal_signals;

static int print_fatal_signals_setup(char *str)
{
	if (str)
		print_fatal_signals = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(print_fatal_signals, print_fatal_signals_setup);
