// Test image: the watchdog nodes from user mode on the e500 core's own
// timer. A kernel thread runs a usr/ program that drives /dev/watchdog and
// /dev/watchdog0; the image adds /proc/booke_tcr, whose read prints the
// watchdog's fields of the timer control register (period, reset
// control, interrupt enable) on the console and hands them to the
// program, which tells from them whether the timer still runs.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <arch/reg.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(wdtnode);

// Period, reset control and interrupt enable; the decrementer's bits stay out.
#define BOOKE_TCR_WATCHDOG_FIELDS 0xF81E0000UL

static int booke_tcr_show(struct seq_file *m, void *v)
{
	unsigned long tcr = mfspr(SPRN_TCR) & BOOKE_TCR_WATCHDOG_FIELDS;

	pr_info("booke: tcr 0x%08lx\n", tcr);
	seq_printf(m, "0x%08lx\n", tcr);
	return 0;
}

static int wdtnode_run(void)
{
	static const char *const argv[] = {"/bin/wdtnode", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"wdtnode", IMAGE_USER_PROG_BYTES(wdtnode), argv, envp};
	pid_t pid;
	int status = -1;

	if (!proc_create_single("booke_tcr", 0444, nullptr, booke_tcr_show)) {
		pr_info("test watchdog: FAILED (no /proc/booke_tcr)\n");
		return 0;
	}
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test watchdog: status %d\n", status);
	pr_info("test watchdog: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int watchdog_tests(void)
{
	image_run_in_thread("watchdog-test", wdtnode_run);
	return 0;
}
late_initcall(watchdog_tests);
