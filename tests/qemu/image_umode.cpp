// Test image: programs in user mode. A kernel thread starts two user-mode
// children; each takes a fresh address space, copies a small program into
// a mapped page, sets its user registers and returns to user mode. The
// first writes a line, grows its break and touches the new pages (faults
// from user mode) and calls exit_group(7); the second reads address 0 and
// dies of SIGSEGV. The parent reaps both and prints their statuses.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/vmstat.h>
#include "image_thread.h"
#include "image_user.h"

extern "C" const u32 umode_hello_prog[], umode_hello_prog_end[];
extern "C" const u32 umode_segv_prog[], umode_segv_prog_end[];

#define HEAP_START 0x10020000UL
#define STACK_BYTES 0x10000UL

struct umode_prog {
	const char *name;
	const u32 *start, *end;
};

static int umode_child(void *arg)
{
	const struct umode_prog *prog = (const struct umode_prog *)arg;

	if (image_user_load(prog->name, prog->start, prog->end, HEAP_START, STACK_BYTES)) {
		pr_info("test umode: %s: no program page\n", prog->name);
		return -ENOMEM;
	}
	return 0;
}

static int umode_run(void)
{
	static const struct umode_prog hello = {"umode-hello", umode_hello_prog, umode_hello_prog_end};
	static const struct umode_prog segv = {"umode-segv", umode_segv_prog, umode_segv_prog_end};
	int hello_status = -1, segv_status = -1;

	unsigned long faults = vm_event_states.event[PGFAULT];
	pid_t pid = user_mode_thread_fork(umode_child, (void *)&hello, SIGCHLD);
	long reaped = pid > 0 ? task_wait_pid(pid, &hello_status) : pid;
	faults = vm_event_states.event[PGFAULT] - faults;
	pr_info("test umode: %s reaped (%s), status %#06x, page faults %lu\n", hello.name,
		reaped == pid ? "ok" : "FAILED", hello_status, faults);
	bool ok = reaped == pid && hello_status == 0x700;

	pid = user_mode_thread_fork(umode_child, (void *)&segv, SIGCHLD);
	reaped = pid > 0 ? task_wait_pid(pid, &segv_status) : pid;
	pr_info("test umode: %s reaped (%s), status %#06x\n", segv.name, reaped == pid ? "ok" : "FAILED",
		segv_status);
	ok = ok && reaped == pid && (segv_status & 0x7f) == SIGSEGV;
	pr_info("test umode: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int umode_tests(void)
{
	image_run_in_thread("umode-test", umode_run);
	return 0;
}
late_initcall(umode_tests);
