/*
 * The lock-debugging switch. Only the caller that turns it off gets 1, so
 * exactly one report is printed, with the console made verbose for it.
 */
#include <zelvo/debug_locks.h>
#include <zelvo/atomic.h>
#include <zelvo/printk.h>

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off(void)
{
	if (READ_ONCE(debug_locks) && xchg(&debug_locks, 0)) {
		if (!debug_locks_silent) {
			console_verbose();
			return 1;
		}
	}
	return 0;
}
