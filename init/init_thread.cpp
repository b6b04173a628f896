// The init thread: the initcall levels with their per-call checks, then the
// search for the first user program.
#include <zelvo/init.h>
#include <zelvo/umh.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/pid.h>
#include <zelvo/reboot.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>
#include <zelvo/moduleparam.h>
#include <zelvo/completion.h>
#include <zelvo/random.h>
#include <zelvo/timekeeping.h>
#include <zelvo/binfmts.h>
#include <zelvo/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/workqueue.h>
#include <zelvo/async.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/vmstat.h>
#include <zelvo/sysctl.h>
#include <zelvo/fs.h>
#include <zelvo/kobject.h>
#include <zelvo/of.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/device.h>
#include <zelvo/buffer_head.h>
#include <uapi/fcntl.h>
#include <arch/pgtable.h>

bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

initcall_entry_t *initcall_early_start = __initcall_start;
initcall_entry_t *initcall_level_table[INITCALL_LEVELS + 1] = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
	__initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};
const char *const initcall_level_name_table[INITCALL_LEVELS] = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

DECLARE_COMPLETION(kthreadd_ready);
struct task_struct *kthreadd_task_ref;

int do_one_initcall(initcall_t fn)
{
	int count = preempt_count();
	char msgbuf[64];
	u64 calltime = 0;

	if (initcall_debug) {
		printk(KERN_DEBUG "calling  %pS @ %i\n", fn, current->pid);
		calltime = ktime_get_ns();
	}
	int ret = fn();
	if (initcall_debug)
		printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", fn, ret,
		       (long long)((ktime_get_ns() - calltime) / 1000));

	// A call that leaves the processor changed is reported and repaired, so
	// that the next one starts as this one did.
	msgbuf[0] = 0;
	if (preempt_count() != count) {
		strscpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		current->preempt_count = count;
	}
	if (irqs_disabled()) {
		size_t used = strnlen(msgbuf, sizeof(msgbuf));
		strscpy(msgbuf + used, "disabled interrupts ", sizeof(msgbuf) - used);
		local_irq_enable();
	}
	if (strnlen(msgbuf, sizeof(msgbuf)) == sizeof(msgbuf))
		fortify_panic("strnlen");
	WARN(msgbuf[0], "initcall %pS returned with %s\n", fn, msgbuf);

	add_device_randomness(nullptr, 0);
	return ret;
}

static void do_initcall_level(unsigned int level, char *command_line)
{
	memcpy(command_line, saved_cmdline, saved_cmdline_len + 1);
	params_parse_args(initcall_level_name_table[level], command_line, __start___param, builtin_param_count(),
			  (s16)level, (s16)level, nullptr, ignore_unknown_switch);
	for (initcall_entry_t *fn = initcall_level_table[level]; fn < initcall_level_table[level + 1]; fn++)
		do_one_initcall(*fn);
}

void do_initcalls(void)
{
	size_t len = saved_cmdline_len + 1;
	char *command_line = (char *)kzalloc(len, GFP_KERNEL);
	if (!command_line)
		panic("%s: Failed to allocate %zu bytes\n", "do_initcalls", len);
	// Parameters of a level take effect when the level runs, from a fresh
	// copy each time: the parser consumes its text.
	if (strnlen(saved_cmdline, len) >= len)
		fortify_panic("strcpy");
	for (unsigned int level = 0; level < INITCALL_LEVELS; level++)
		do_initcall_level(level, command_line);
	kfree(command_line);
}

void init_thread_prepare(void)
{
	gfp_allowed_bits = __GFP_BITS_MASK;
	cad_pid = get_task_pid(current, PIDTYPE_PID);

	// The workers first, then the memory statistics' workqueue.
	workqueue_init_boot();
	vmstat_init_boot();
	rcu_tasks_trace_start_up();

	// The device model's fixed /sys tree and core buses before any
	// initcall registers a bus, class or device.
	device_model_init();

	for (initcall_entry_t *fn = initcall_early_start; fn < initcall_level_table[0]; fn++)
		do_one_initcall(*fn);

	sched_slice_setup();
	workqueue_topology_boot();
	mm_late_setup();
	// The buffer layer once the page allocator is complete, before any initcall reads a block.
	buffer_init();
	irq_proc_init();

	do_initcalls();

	wait_for_initramfs();
	open_initial_console();
	first_root_prepare();
}

void first_root_prepare(void)
{
	// A first program in the unpacked archive keeps it as the root;
	// otherwise the real root file system is mounted over it.
	if (!ramdisk_init_program || init_eaccess(ramdisk_init_program) != 0) {
		ramdisk_init_program = nullptr;
		root_namespace_prepare();
	}
}

int run_init_program(const char *path)
{
	init_argv[0] = path;
	pr_info("Run %s as init process\n", path);
	printk(KERN_DEBUG "  with arguments:\n");
	for (const char *const *p = init_argv; *p; p++)
		printk(KERN_DEBUG "    %s\n", *p);
	printk(KERN_DEBUG "  with environment:\n");
	for (const char *const *p = init_envp; *p; p++)
		printk(KERN_DEBUG "    %s\n", *p);
	return kernel_exec_program(path, init_argv, init_envp);
}

int try_init_program(const char *path)
{
	int ret = run_init_program(path);
	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", path, ret);
	return ret;
}

int init_thread_main(void *unused)
{
	wait_for_completion(&kthreadd_ready);
	init_thread_prepare();
	async_synchronize_full();

	system_state = SYSTEM_FREEING_INITMEM;
	init_memory_free();
	if (rodata_protect) {
		// Modules' start-up memory still waiting to be freed goes first.
		flush_module_init_free();
		kernel_text_make_ro();
	} else
		pr_info("Kernel memory protection disabled.\n");
	system_state = SYSTEM_RUNNING;
	// Settings from the command line, once every table has registered.
	do_sysctl_args();
	probe_init_devices_best_effort();

	if (ramdisk_init_program) {
		int ret = run_init_program(ramdisk_init_program);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_init_program, ret);
	}
	if (init_program) {
		int ret = run_init_program(init_program);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", init_program, ret);
	}
	if (!try_init_program("/sbin/init") || !try_init_program("/etc/init") || !try_init_program("/bin/init") ||
	    !try_init_program("/bin/sh"))
		return 0;

	panic("No working init found.  Try passing init= option to kernel. "
	      "See Zelvo Documentation/admin-guide/init.rst for guidance.");
}

void open_initial_console(void)
{
	struct file *file = filp_open("/dev/console", O_RDWR, 0);

	if (IS_ERR(file)) {
		pr_err("Warning: unable to open an initial console.\n");
		return;
	}
	// Descriptors 0, 1 and 2 share the one open file.
	init_dup(file);
	init_dup(file);
	init_dup(file);
	fput(file);
}
