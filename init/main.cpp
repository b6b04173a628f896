// The main start-up routine: brings the subsystems up in their fixed order.
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/utsname.h>
#include <zelvo/init.h>
#include <zelvo/reboot.h>
#include <arch/irqflags.h>

bool early_irqs_disabled;

extern "C" void kernel_start_main(void)
{
	init_stack[0] = STACK_END_MAGIC;
	arch_local_irq_disable();
	early_irqs_disabled = true;

	early_puts(zelvo_banner);

	// Nothing further is brought up yet: reset, which ends a QEMU run.
	early_puts("reboot: Restarting system\n");
	machine_restart(nullptr);
}
