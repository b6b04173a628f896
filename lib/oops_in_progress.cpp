/*
 * The oops-in-progress bracket: while a crash is being reported the log
 * takes liberties (consoles may be written without their locks).
 */
#include <zelvo/panic.h>
#include <zelvo/console.h>
#include <zelvo/printk.h>
#include <zelvo/compiler.h>

void oops_in_progress_adjust(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		console_unblank_all();
		if (--oops_in_progress == 0)
			printk_wake_readers();
	}
}
