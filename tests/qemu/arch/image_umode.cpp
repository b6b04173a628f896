// Test image: programs in user mode. A kernel thread starts two user-mode
// children, each running a program of usr/ in a fresh address space: the
// first writes a line, grows its break and touches the new pages (faults
// from user mode) and exits with 7; the second reads address 0 and dies of
// SIGSEGV. The parent reaps both and prints their statuses.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/signal.h>
#include <zelvo/vmstat.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(umode_hello);
IMAGE_USER_PROG_EXTERN(umode_segv);

static const char *const umode_envp[] = {nullptr};

static int umode_run(void)
{
	static const char *const hello_argv[] = {"/bin/umode_hello", nullptr};
	static const char *const segv_argv[] = {"/bin/umode_segv", nullptr};
	static const struct image_user_prog hello = {"umode-hello", IMAGE_USER_PROG_BYTES(umode_hello), hello_argv,
						     umode_envp};
	static const struct image_user_prog segv = {"umode-segv", IMAGE_USER_PROG_BYTES(umode_segv), segv_argv,
						    umode_envp};
	pid_t pid;
	int hello_status, segv_status;

	unsigned long faults = vm_event_states.event[PGFAULT];
	int err = image_user_prog_run(&hello, &pid, &hello_status);
	faults = vm_event_states.event[PGFAULT] - faults;
	pr_info("test umode: %s reaped (%s), status %#06x, page faults %lu\n", hello.name, err ? "FAILED" : "ok",
		hello_status, faults);
	bool ok = !err && hello_status == 0x700;

	err = image_user_prog_run(&segv, &pid, &segv_status);
	pr_info("test umode: %s reaped (%s), status %#06x\n", segv.name, err ? "FAILED" : "ok", segv_status);
	ok = ok && !err && (segv_status & 0x7f) == SIGSEGV;
	pr_info("test umode: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int umode_tests(void)
{
	image_run_in_thread("umode-test", umode_run);
	return 0;
}
late_initcall(umode_tests);
