// Test image: restarts through the reboot system call's path from an
// initcall: the reboot notifier runs, the restart line is printed, and the
// board's reset ends QEMU.
#include <zelvo/init.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/umh.h>
#include <uapi/reboot.h>

static int notified(struct notifier_block *nb, unsigned long event, void *data)
{
	(void)nb;
	(void)data;
	pr_info("test reboot: reboot notifier called with event %lu\n", event);
	return NOTIFY_DONE;
}
static struct notifier_block reboot_nb = {notified, nullptr, 0};

static int reboot_from_initcall(void)
{
	register_reboot_notifier(&reboot_nb);
	// Helpers cannot run programs yet: the exec fails and its error comes back.
	static char arg0[] = "/sbin/helper";
	static char *argv[] = {arg0, nullptr};
	static char *envp[] = {nullptr};
	pr_info("test reboot: helper returned %d\n", call_usermodehelper(arg0, argv, envp, UMH_WAIT_PROC));
	pr_info("test reboot: restarting\n");
	reboot_call(REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, nullptr);
	pr_err("test reboot: still running\n");
	return 0;
}
late_initcall(reboot_from_initcall);
