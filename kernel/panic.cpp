// Stopping the system when it cannot go on, the oops bracket, warning
// reports and the taint mask. A panic is claimed once, by one processor;
// everything after runs on it with interrupts disabled.
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/console.h>
#include <zelvo/kernel.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/reboot.h>
#include <zelvo/dump_stack.h>
#include <zelvo/timekeeping.h>
#include <zelvo/notifier.h>
#include <zelvo/kmsg_dump.h>
#include <zelvo/debug_locks.h>
#include <zelvo/kstrtox.h>
#include <zelvo/module.h>
#include <zelvo/bug.h>
#include <zelvo/moduleparam.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/sysctl.h>
#include <zelvo/tick.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <arch/reg.h>
#include <arch/switch_to.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/debugfs.h>

// Formats a final message, shows it on the consoles, passes it to registered listeners and then
// restarts or halts, as panic_timeout decides. Warnings and taints can lead there: warn_report()
// counts a warning through warn_limit_check() and then marks the kernel through add_taint(), and
// either step calls panic() when its switch is set. Oops output is bracketed by
// oops_begin_common() and oops_end_common(). The switches are plain globals filled in by
// parameters, boot options and a sysctl, while the taint mask, the warning count and the panic
// claim are updated atomically.
int panic_timeout = 1;
int panic_on_warn;
int panic_on_oops = 1;
int pause_on_oops;
unsigned long panic_print;
static bool crash_kexec_post_notifiers;
unsigned int warn_limit;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;
int oops_in_progress;
// Holds -1 until a panic is claimed, then the number of the claiming processor. Nothing here sets
// it back.
int panic_cpu = -1;
static unsigned long tainted_mask;
unsigned int warn_count;

core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
// Accepted for compatibility: on one processor there is nothing to order.
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

// Callbacks run from panic() with interrupts off and receive the formatted message, so they must
// not sleep.
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

// "panic_print" bits.
#define PANIC_PRINT_TASK_INFO 0x1
#define PANIC_PRINT_MEM_INFO 0x2
#define PANIC_PRINT_TIMER_INFO 0x4
// The bits combine: 0x21 asks for the task listing and for the second console flush.
#define PANIC_PRINT_ALL_PRINTK_MSG 0x20

static long panic_no_blink(int state)
{
	(void)state;
	return 0;
}
// Returns the milliseconds it spent, which panic_wait_step() adds to its clock. It may stay null
// until panic() puts panic_no_blink() in.
long (*panic_blink)(int state);

// Where the panic path hands over before its own restart or halt steps: the
// architecture's default, or a test's.
void arch_panic_stop(const char *message);
void (*panic_stop_hook)(const char *message) = arch_panic_stop;

// c_true is shown when the taint bit is set and c_false when it is clear. module marks the taints
// that taint_module_letter() reports.
struct taint_flag {
	char c_true;
	char c_false;
	bool module;
};

// Indexed by taint number, so a row's position must match its TAINT_ constant.
static const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{'P', 'G', true}, {'F', ' ', true}, {'S', ' ', false}, {'R', ' ', false}, {'M', ' ', false},
	{'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false}, {'A', ' ', false}, {'W', ' ', false},
	{'C', ' ', true}, {'I', ' ', false}, {'O', ' ', true}, {'E', ' ', true}, {'L', ' ', false},
	{'K', ' ', true}, {'X', ' ', true}, {'T', ' ', true}, {'N', ' ', true},
};

// Returns a static buffer that the next call overwrites. Each flag has a fixed column: with only
// bit 9 set, the text after the prefix is G, eight spaces, then W, then spaces for the rest.
const char *taint_flags_string(void)
{
	// sizeof counts the prefix's terminator too, so the size is exactly prefix, one letter per
	// flag and the final zero.
	static char buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT];
	unsigned long mask = __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);
	if (!mask)
		return "Not tainted";
	char *s = buf + sizeof("Tainted: ") - 1;
	memcpy(buf, "Tainted: ", sizeof("Tainted: ") - 1);
	for (int i = 0; i < TAINT_FLAGS_COUNT; i++)
		*s++ = (mask & (1UL << i)) ? taint_flags[i].c_true : taint_flags[i].c_false;
	*s = 0;
	return buf;
}

char taint_module_letter(unsigned int flag)
{
	return flag < TAINT_FLAGS_COUNT && taint_flags[flag].module ? taint_flags[flag].c_true : 0;
}

int test_taint(unsigned int flag) { return (int)((__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1); }

unsigned long taint_mask_get(void) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

void add_taint(unsigned int flag, int lockdep_ok)
{
	// debug_locks_off() reports whether checking was still on, so the message appears only when
	// this call turned it off.
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");
	// The test below sees the whole mask after the update, so a bit set earlier also triggers once
	// panic_on_taint names it.
	unsigned long mask = __atomic_or_fetch(&tainted_mask, 1UL << flag, __ATOMIC_RELAXED);
	if (panic_on_taint && (mask & panic_on_taint)) {
		// Cleared first, so a taint added during the panic does not start another one.
		panic_on_taint = 0;
		panic("panic_on_taint set ...");
	}
}

// Another processor panics: stop here for good.
static __noreturn void panic_halt_loop(void)
{
	for (;;)
		mdelay(100);
}

// One 100 ms step of a panic wait, blinking when it is time.
static long panic_wait_step(long t, long *next_blink, int *state)
{
	// The clock t counts milliseconds. With a blink function that returns 0, blinks fall at 0, 200
	// and 400, which is every second step, and state alternates between 1 and 0.
	if (t >= *next_blink) {
		*state ^= 1;
		t += panic_blink(*state);
		*next_blink = t + 200;
	}
	mdelay(100);
	return t + 100;
}

__noreturn void panic(const char *fmt, ...)
{
	// Static, so a large message takes no room on a stack that may be nearly used up.
	static char buf[1024];
	const int this_cpu = 0;

	// A warning on the panic path must not panic again.
	if (panic_on_warn)
		panic_on_warn = 0;

	local_irq_disable();
	// On failure the exchange stores the holder in old. A holder equal to this processor means
	// nmi_panic() made the claim already or a panic occurred inside a panic, and both carry on.
	int old = -1;
	if (!__atomic_compare_exchange_n(&panic_cpu, &old, this_cpu, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED) &&
	    old != this_cpu)
		panic_halt_loop();

	console_verbose();
	oops_in_progress_adjust(1);

	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = 0;

	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	// An oops has shown the stack already.
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
	if (panic_print & PANIC_PRINT_TASK_INFO)
		sched_show_state_filtered(0);
	if (panic_print & PANIC_PRINT_MEM_INFO)
		show_mem_info(0, nullptr, MAX_NR_ZONES - 1);
	if (panic_print & PANIC_PRINT_TIMER_INFO)
		timer_list_show_all();
	// Runs after the optional listings so that the dumped log contains them.
	kmsg_dump_run(KMSG_DUMP_PANIC);

	console_unblank_all();
	debug_locks_off();
	console_panic_flush(0);
	if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
		console_panic_flush(1);

	if (!panic_blink)
		panic_blink = panic_no_blink;

	long t = 0, next_blink = 0;
	int state = 0;
	// A positive timeout counts down and restarts, a negative one restarts without waiting, and 0
	// skips both and halts below. The default of 1 gives ten steps of 100 ms.
	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		while (t < (long)panic_timeout * 1000)
			t = panic_wait_step(t, &next_blink, &state);
	}
	if (panic_timeout != 0) {
		if (panic_reboot_mode != REBOOT_UNDEFINED)
			reboot_mode = panic_reboot_mode;
		if (panic_stop_hook)
			panic_stop_hook(buf);
		// Should this return, control falls through to the halt path below.
		emergency_restart();
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	// No later message may scroll these away.
	printk_suppressed = true;
	console_panic_flush(0);
	local_irq_enable();
	if (panic_stop_hook)
		panic_stop_hook(buf);
	for (;;)
		t = panic_wait_step(t, &next_blink, &state);
}

// Claims the panic before calling panic(), which then finds its own processor as the holder. If
// this processor was already panicking it simply returns, so the interrupted panic can finish.
void nmi_panic(struct pt_regs *regs, const char *msg)
{
	(void)regs;
	int old = -1;
	if (__atomic_compare_exchange_n(&panic_cpu, &old, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
		panic("%s", msg);
	else if (old != 0)
		panic_halt_loop();
}

// Prints only; counting and tainting happen in warn_report().
void __warn_printk(const char *fmt, ...)
{
	pr_warn("------------[ cut here ]------------\n");
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

// With a warn_limit of 3 the third warning panics, as the count is raised before the comparison. A
// limit of 0 turns the check off.
void warn_limit_check(const char *origin)
{
	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);
	unsigned int count = __atomic_add_fetch(&warn_count, 1, __ATOMIC_RELAXED);
	if (warn_limit && count >= warn_limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, (int)warn_limit);
}

void warn_report(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
		 const char *fmt, ...)
{
	int pid = current->pid;
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", 0, pid, caller);
	if (fmt) {
		va_list args;
		va_start(args, fmt);
		vprintk(fmt, args);
		va_end(args);
	}
	module_print_loaded_list();
	// A trap's registers come with their own call trace.
	if (regs)
		show_regs(regs);
	// Comes before the stack dump, since panic() may print a stack itself.
	warn_limit_check("kernel");
	if (!regs)
		dump_stack();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	// Done last, so everything printed above shows the taint mask as it was before this warning.
	add_taint(taint, LOCKDEP_STILL_OK);
}

// With "pause_on_oops", reports from different contexts do not interleave:
// the first prints, a later one waits out a countdown first.
static void oops_pause(void)
{
	static bool reporting;
	static int spin_counter;
	unsigned long flags;

	local_irq_save(flags);
	if (!reporting) {
		reporting = true;
	} else if (!spin_counter) {
		spin_counter = pause_on_oops;
		// Interrupts are let through during each one-second delay, and the state is examined only
		// with them off. A pause_on_oops of 3 gives three delays.
		do {
			local_irq_restore(flags);
			mdelay(1000);
			local_irq_save(flags);
		} while (--spin_counter > 0);
		reporting = false;
	} else {
		while (spin_counter) {
			local_irq_restore(flags);
			mdelay(1);
			local_irq_save(flags);
		}
	}
	local_irq_restore(flags);
}

// Pair with oops_end_common(), because oops_pause() keeps its state from one call to the next.
void oops_begin_common(void)
{
	debug_locks_off();
	if (pause_on_oops)
		oops_pause();
}

void oops_end_common(void)
{
	if (pause_on_oops)
		oops_pause();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	kmsg_dump_run(KMSG_DUMP_OOPS);
}

// Compiled code calls this by its fixed C name when a stack guard value has changed. The frame is
// no longer reliable, so it must not return.
extern "C" __noreturn void __stack_chk_fail(void)
{
	// No user memory may be touched from here on.
	mtspr(SPRN_PID, 0);
	panic("stack-protector: Kernel stack is corrupted in: %pB\n", __builtin_return_address(0));
}

// "oops=panic": an oops panics.
int oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	// Any other word is ignored without an error.
	return 0;
}

// "panic_on_taint=<hex mask>[,nousertaint]".
int panic_on_taint_setup(char *s)
{
	if (!s)
		return -EINVAL;
	char *rest = strchr(s, ',');
	if (rest)
		*rest++ = 0;
	unsigned long mask;
	if (kstrtoul(s, 16, &mask))
		return -EINVAL;
	// Unknown bits are dropped, and a mask with nothing left is refused. For example,
	// "200,nousertaint" is split at the comma and gives the mask 0x200 plus the extra mode.
	mask &= TAINT_FLAGS_MAX;
	if (!mask)
		return -EINVAL;
	panic_on_taint = mask;
	if (rest && !strcmp(rest, "nousertaint"))
		panic_on_taint_nousertaint = true;
	pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
		panic_on_taint_nousertaint ? "enabled" : "disabled");
	return 0;
}

int mitigations_parse_cmdline(char *arg)
{
	if (!strcmp(arg, "off"))
		cpu_mitigations = CPU_MITIGATIONS_OFF;
	else if (!strcmp(arg, "auto"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO;
	else if (!strcmp(arg, "auto,nosmt"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
	else
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
	// An unknown word is reported and leaves the setting as it was, and start-up goes on.
	return 0;
}

int warn_count_show(char *buf) { return scnprintf(buf, 4096, "%d\n", (int)READ_ONCE(warn_count)); }

// Any write re-arms every once-only warning site and message.
int clear_warn_once_set(u64 val)
{
	(void)val;
	bug_clear_once_marks();
	clear_once_marks();
	return 0;
}

// The "warn_limit" sysctl; the other panic sysctls are in the base tables.

static struct ctl_table kern_panic_table[] = {
	{"warn_limit", &warn_limit, sizeof(warn_limit), 0644, 0, proc_douintvec, nullptr, nullptr, nullptr},
};

static ssize_t warn_count_attr_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return warn_count_show(buf);
}
static struct kobj_attribute warn_count_attr = __ATTR(warn_count, 0444, warn_count_attr_show, nullptr);

// The sysctl and /sys/kernel/warn_count.
int panic_sysctls_init(void)
{
	register_sysctl_sz("kernel", kern_panic_table, ARRAY_SIZE(kern_panic_table));
	return sysfs_add_file_to_group(kernel_kobj, &warn_count_attr.attr, nullptr);
}
late_initcall(panic_sysctls_init);

static int clear_warn_once_write(void *data, u64 val) { return clear_warn_once_set(val); }
// There is no read function, which matches the write-only mode 0200 given below.
DEFINE_DEBUGFS_ATTRIBUTE(clear_warn_once_fops, nullptr, clear_warn_once_write, "%lld\n");

static int register_warn_debugfs(void)
{
	// The unsafe variant leaves removal protection to the file operations, which the
	// DEFINE_DEBUGFS_ATTRIBUTE macro provides.
	debugfs_create_file_unsafe("clear_warn_once", 0200, nullptr, nullptr, &clear_warn_once_fops);
	return 0;
}
device_initcall(register_warn_debugfs);

// Start-up switches.
boot_switch(panic_on_taint, panic_on_taint_setup);
boot_switch(oops, oops_setup);
boot_switch(mitigations, mitigations_parse_cmdline);
