// Architecture set-up, the step of the main start-up sequence that turns
// the device tree into a running board: the live tree, the board record,
// the early console, memory sizing, interrupt stacks and the board's own
// set-up. Also early debug output and restart, halt and power-off.
#include <zelvo/console.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/of_fdt.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/timekeeping.h>
#include <arch/cputable.h>
#include <arch/layout.h>
#include <arch/machdep.h>
#include <arch/mmu.h>
#include <arch/mmu_context.h>
#include <arch/sections.h>
#include <arch/setup.h>
#include <arch/udbg.h>

extern "C" char _edata[], _end[];

struct machine_desc ppc_md;
int boot_cpuid_phys;

// Cache geometry, from the processor description.
unsigned int dcache_block_size;
unsigned int icache_block_size;

// Interrupt-level stacks: the soft- and hard-interrupt stacks of the
// interrupt dispatch and the critical, debug and machine-check stacks of
// the exception entry.
void *softirq_stack;
void *hardirq_stack;
void *critirq_stack;
void *dbgirq_stack;
void *mcheckirq_stack;

#define IRQ_STACK_SIZE 8192

void early_puts(const char *s)
{
	if (!s)
		return;
	if (early_putc_hook)
		while (*s)
			early_putc_hook(*s++);
	if (early_flush_hook)
		early_flush_hook();
}

static noinline void *boot_stack_alloc(void)
{
	void *p = memblock_alloc(IRQ_STACK_SIZE, IRQ_STACK_SIZE);

	if (!p)
		panic("cannot allocate %d bytes for stack at %pS\n", IRQ_STACK_SIZE, __builtin_return_address(0));
	return p;
}

static void irq_stacks_alloc(void)
{
	softirq_stack = boot_stack_alloc();
	hardirq_stack = boot_stack_alloc();
	critirq_stack = boot_stack_alloc();
	dbgirq_stack = boot_stack_alloc();
	mcheckirq_stack = boot_stack_alloc();
}

extern "C" void e500_idle_wait(void);
extern int cpuidle_disable;

void arch_setup(char **cmdline_p)
{
	*cmdline_p = boot_cmdline;
	// Provisional, so that delays work before they are calibrated.
	loops_per_jiffy = 5000000;

	of_unflatten_boot_tree();

	dcache_block_size = cur_cpu_spec->dcache_bsize;
	icache_block_size = cur_cpu_spec->icache_bsize;

	initrd_check();

	// Without a board description nothing can go on; only the early
	// console, which does not exist yet either, could have said so.
	if (machine_probe())
		for (;;)
			__asm__ __volatile__("" ::: "memory");

	panic_notifiers_setup();
	if (!cpuidle_disable)
		ppc_md.power_save = e500_idle_wait;

	legacy_serial_scan();
	early_debug_console_setup();

	memory_pfn_limits_init();
	max_mapnr = max_page_frame;
	high_memory = __va(max_page_frame << PAGE_SHIFT);

	system_info_print();

	initial_mm_bounds_set(KERNELBASE, (unsigned long)_etext, (unsigned long)_edata, (unsigned long)_end);

	irq_stacks_alloc();

	memory_topology_hook();

	if (ppc_md.setup_arch)
		ppc_md.setup_arch();

	speculation_setup();

	zones_init();
	mmu_context_alloc_init();
}

unsigned long current_stack_frame(void)
{
	unsigned long sp;

	__asm__ __volatile__("mr %0, 1" : "=r"(sp));
	return *(unsigned long *)sp;
}

/* Restart, halt and power-off: the board's hooks, the handlers, the hang. */

void machine_restart(char *cmd)
{
	if (ppc_md.machine_shutdown)
		ppc_md.machine_shutdown();
	if (ppc_md.restart)
		ppc_md.restart(cmd);
	do_restart_handlers(cmd);
	// A reset takes a moment to happen.
	mdelay(1000);
	machine_hang();
}

void machine_halt(void)
{
	if (ppc_md.machine_shutdown)
		ppc_md.machine_shutdown();
	if (ppc_md.halt)
		ppc_md.halt();
	machine_hang();
}

void machine_power_off(void)
{
	if (ppc_md.machine_shutdown)
		ppc_md.machine_shutdown();
	do_power_off_handlers();
	machine_hang();
}
