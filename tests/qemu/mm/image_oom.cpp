// Test image: the out-of-memory killer. A kernel thread starts a user-mode
// child that maps and touches anonymous memory without end; with 32 MiB of
// memory the allocator runs out, the killer reports, chooses the child and
// kills it, and the parent reaps it with SIGKILL's status. With
// "oom_test=panic" on the command line the thread first sets "panic_on_oom"
// to 1 through the sysctl's own handler, and the shortage ends in the panic.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/oom.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/vmstat.h>
#include "image_thread.h"
#include "image_user.h"

extern "C" const u32 oom_hog_prog[], oom_hog_prog_end[];

#define HEAP_START 0x10020000UL
#define STACK_BYTES 0x4000UL

static int oom_hog_child(void *arg)
{
	if (image_user_load("oom-hog", oom_hog_prog, oom_hog_prog_end, HEAP_START, STACK_BYTES)) {
		pr_info("test oom: oom-hog: no program page\n");
		return -ENOMEM;
	}
	return 0;
}

// The registered entry of a sysctl, as /proc/sys would find it.
static struct ctl_table *sysctl_entry(const char *path, const char *name)
{
	struct ctl_table_header *head;

	list_for_each_entry(head, &sysctl_table_root.default_set.headers, set_link) {
		if (strcmp(head->path, path))
			continue;
		for (int i = 0; i < head->ctl_table_size; i++)
			if (head->ctl_table[i].procname && !strcmp(head->ctl_table[i].procname, name))
				return &head->ctl_table[i];
	}
	return nullptr;
}

static int sysctl_write(const char *path, const char *name, const char *text)
{
	struct ctl_table *t = sysctl_entry(path, name);
	char buf[16];
	size_t len = strlen(text);
	loff_t pos = 0;

	if (!t)
		return -ENOENT;
	memcpy(buf, text, len);
	return t->proc_handler(t, 1, buf, &len, &pos);
}

static int oom_run(void)
{
	int status = -1;

	if (strstr(saved_cmdline, "oom_test=panic")) {
		int err = sysctl_write("vm", "panic_on_oom", "1");
		pr_info("test oom: panic_on_oom set to %d (%d)\n", sysctl_panic_on_oom, err);
	}
	unsigned long kills = vm_event_states.event[OOM_KILL];
	pid_t pid = user_mode_thread_fork(oom_hog_child, nullptr, SIGCHLD);
	pr_info("test oom: started oom-hog, pid %d\n", pid);
	long reaped = pid > 0 ? task_wait_pid(pid, &status) : pid;
	kills = vm_event_states.event[OOM_KILL] - kills;
	pr_info("test oom: oom-hog reaped (%s), status %#06x, oom kills %lu\n", reaped == pid ? "ok" : "FAILED", status,
		kills);
	bool ok = reaped == pid && status == SIGKILL && kills == 1;
	pr_info("test oom: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int oom_tests(void)
{
	image_run_in_thread("oom-test", oom_run);
	return 0;
}
late_initcall(oom_tests);
