// Stopping the system, warning reports and the taint mask.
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

int panic_timeout = 1;
int panic_on_warn;
int panic_on_oops = 1;
unsigned int warn_limit;
int oops_in_progress;
int panic_cpu = -1;
static unsigned long tainted_mask;
unsigned int warn_count;
static char panic_buf[1024];

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

// Where the panic path hands over before its own restart or halt steps: the
// architecture's default, or a test's.
void arch_panic_stop(const char *message);
void (*panic_stop_hook)(const char *message) = arch_panic_stop;

struct taint_flag {
	char c_true;
	char c_false;
	bool module;
};

static const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{'P', 'G', true}, {'F', ' ', true}, {'S', ' ', false}, {'R', ' ', false}, {'M', ' ', false},
	{'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false}, {'A', ' ', false}, {'W', ' ', false},
	{'C', ' ', true}, {'I', ' ', false}, {'O', ' ', true}, {'E', ' ', true}, {'L', ' ', false},
	{'K', ' ', true}, {'X', ' ', true}, {'T', ' ', true}, {'N', ' ', true},
};

const char *taint_flags_string(void)
{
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

int test_taint(unsigned int flag) { return (int)((__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1); }

unsigned long taint_mask_get(void) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

// Lock debugging does not exist yet, so there is nothing to switch off.
void add_taint(unsigned int flag, int lockdep_ok)
{
	(void)lockdep_ok;
	__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_RELAXED);
}

__noreturn void panic(const char *fmt, ...)
{
	// A warning on the panic path must not panic again.
	panic_on_warn = 0;

	local_irq_disable();
	int expected = -1;
	if (!__atomic_compare_exchange_n(&panic_cpu, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED) &&
	    expected != 0) {
		for (;;)
			mdelay(100);
	}

	console_verbose();
	oops_in_progress++;

	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	va_end(args);
	if (len && panic_buf[len - 1] == '\n')
		panic_buf[len - 1] = 0;

	pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);

	console_unblank_all();
	console_flush_all();

	if (panic_stop_hook)
		panic_stop_hook(panic_buf);

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		console_flush_all();
		mdelay((unsigned long)panic_timeout * 1000);
	}
	if (panic_timeout != 0)
		machine_restart(nullptr);

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
	console_flush_all();
	printk_suppressed = true;
	local_irq_enable();
	for (;;)
		mdelay(100);
}

void __warn_printk(const char *fmt, ...)
{
	pr_warn("------------[ cut here ]------------\n");
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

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
	warn_limit_check("kernel");
	if (!regs)
		dump_stack();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	add_taint(taint, LOCKDEP_STILL_OK);
}
