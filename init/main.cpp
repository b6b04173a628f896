// The main start-up routine: brings the subsystems up in their fixed order.
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/utsname.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/console.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/maple_tree.h>
#include <zelvo/radix-tree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/reboot.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>
#include <zelvo/hrtimer.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/bug.h>
#include <zelvo/jump_label.h>
#include <arch/irqflags.h>
#include <arch/machdep.h>
#include <arch/code-patching.h>

bool early_irqs_disabled;
// Cleared by "rodata=off": kernel text and read-only data stay writable.
bool rodata_protect = true;
enum system_states system_state;
char boot_cmdline[COMMAND_LINE_SIZE];
unsigned long loops_per_jiffy = 1UL << 12;

// The SoC's reset handler, an arch-level initcall (sysdev/fsl_soc.cpp).
int setup_rstcr(void);

// The board's interrupt controller, then the dispatch's source of pending
// interrupts, without which no interrupt could ever be taken.
static void arch_irq_setup(void)
{
	if (ppc_md.init_IRQ)
		ppc_md.init_IRQ();
	BUG_ON(!ppc_md.get_irq);
}

extern "C" void kernel_start_main(void)
{
	init_stack[0] = STACK_END_MAGIC;
	cpuhp_boot_cpu_init();
	arch_local_irq_disable();
	early_irqs_disabled = true;

	cpuhp_boot_cpu_state_init();
	pr_notice("%s", zelvo_banner);

	// The static-switch facility is ready before the early switches run.
	static_key_initialized = true;

	// The command line goes to the switch parsers once they exist.
	char *command_line;
	arch_setup(&command_line);
	(void)command_line;

	// The log buffer, sized by "log_buf_len" while boot memory still serves.
	printk_log_buf_setup(0);

	// The page allocator takes over from boot memory.
	mm_core_init_boot();
	text_poke_init();
	console_init_calls();

	// The scheduler: from here on the boot task is the idle task of the run queue.
	sched_init_boot();

	// Radix-tree and maple-tree node caches, before work queues and RCU.
	radix_tree_init();
	maple_tree_init();

	rcu_start_up();

	// Interrupt descriptors before the interrupt controller is set up.
	irq_early_init();
	arch_irq_setup();

	// The tick needs no set-up of its own with one processor: the timer
	// wheel and the hrtimer queues, then the softirqs they run in.
	timer_wheel_init();
	hrtimer_queues_init();
	softirq_early_init();

	// Timekeeping on the "jiffies" clock source, then the platform's time
	// base; the fs initcall level switches to the best one.
	timekeeping_init_boot();
	time_init();

	// The slab's flush workqueue, then every populated zone gets its own
	// per-CPU page lists.
	slab_init_late();
	pageset_init_boot();

	// The run-queue clock reads the time base from here on (0 before).
	sched_clock_start();

	// Nothing further is brought up yet: reset, which ends a QEMU run.
	// The reset handler registers at the arch initcall level, which does
	// not run yet.
	setup_rstcr();
	pr_emerg("reboot: Restarting system\n");
	console_flush_wait(nullptr, 1000, true);
	machine_restart(nullptr);
}
