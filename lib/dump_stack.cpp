/*
 * Stack dumps: a one-line banner naming the processor, task, taint state
 * and release, the hardware description start-up set, then the call trace.
 */
#include <zelvo/dump_stack.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/sched.h>
#include <zelvo/panic.h>
#include <zelvo/utsname.h>
#include <zelvo/workqueue.h>
#include <zelvo/irqflags.h>
#include <zelvo/string.h>

char dump_stack_hw_desc[128];

/* Called once by the machine probe; longer text is cut. */
void dump_stack_set_hw_desc(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(dump_stack_hw_desc, sizeof(dump_stack_hw_desc), fmt, args);
	va_end(args);
}

void dump_stack_banner(const char *log_lvl)
{
	const char *version = init_uts_ns.name.version;
	const char *blank = strchr(version, ' ');
	int first_word = blank ? (int)(blank - version) : (int)strlen(version);

	/* One processor; no crash-kernel state and no build id to show. */
	printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s%s\n", log_lvl, 0, current->pid,
	       current->command_name, "", taint_flags_string(), init_uts_ns.name.release, first_word,
	       version, "");

	if (dump_stack_hw_desc[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_hw_desc);

	workqueue_print_worker_info(log_lvl, current);
}

void show_regs_banner(const char *log_lvl) { dump_stack_banner(log_lvl); }

void dump_stack_lvl(const char *log_lvl)
{
	unsigned long flags;

	local_irq_save(flags);
	dump_stack_banner(log_lvl);
	show_stack(nullptr, nullptr, log_lvl);
	local_irq_restore(flags);
}

void dump_stack(void) { dump_stack_lvl(KERN_DEFAULT); }
