// Test image: timers and signals read through descriptors from user mode.
// A usr/ program reads a periodic timerfd, waits in epoll for a one-shot
// one, and reads through a signalfd the signal its forked child sends.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(timer_signal_fds);

int task_unshare_files(void);

static int timer_signal_fds_run(void)
{
	static const char *const argv[] = {"/bin/timer_signal_fds", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"timer_signal_fds", IMAGE_USER_PROG_BYTES(timer_signal_fds), argv,
						    envp};
	pid_t pid;
	int status = -1;

	bool ok = !task_unshare_files();
	if (ok) {
		int err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test timer_signal_fds: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
		ok = !err && status == 0;
	}
	pr_info("test timer_signal_fds: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int timer_signal_fds_tests(void)
{
	image_run_in_thread("timer-signal-fds-test", timer_signal_fds_run);
	return 0;
}
late_initcall(timer_signal_fds_tests);
