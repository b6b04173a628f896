// Trap handling of the e500. So far the test report_bug starts with, the
// machine hang at the end of a restart, halt or power-off, and the panic
// notifiers; the exception handlers arrive with the exception entry code.
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <arch/irqflags.h>
#include <arch/layout.h>
#include <arch/machdep.h>
#include <arch/setup.h>

// Bug sites lie in the kernel's address space.
bool is_valid_bugaddr(unsigned long addr) { return addr >= KERNELBASE; }

__noreturn void machine_hang(void)
{
	pr_emerg("System Halted, OK to turn off power\n");
	arch_local_irq_disable();
	for (;;)
		__asm__ __volatile__("" ::: "memory");
}

// First on the panic chain: nothing may interrupt the panic from here on.
static int ppc_panic_irqs_off(struct notifier_block *nb, unsigned long event, void *msg)
{
	arch_local_irq_disable();
	return NOTIFY_DONE;
}

// Last on the chain: the board's own action, after everyone else's.
static int ppc_panic_board(struct notifier_block *nb, unsigned long event, void *msg)
{
	ppc_md.panic((char *)msg);
	return NOTIFY_DONE;
}

static struct notifier_block ppc_panic_irqs_off_block = {ppc_panic_irqs_off, nullptr, 0x7fffffff};
static struct notifier_block ppc_panic_board_block = {ppc_panic_board, nullptr, (int)0x80000000};

void panic_notifiers_setup(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_irqs_off_block);
	if (ppc_md.panic)
		atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_board_block);
}
