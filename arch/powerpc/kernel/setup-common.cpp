// The chosen board description, the boot processor's hardware number, and
// early debug output through whatever hook the early console installed.
#include <arch/machdep.h>
#include <arch/udbg.h>

struct machine_desc ppc_md;
int boot_cpuid_phys;

void early_puts(const char *s)
{
	if (!early_putc_hook)
		return;
	while (*s)
		early_putc_hook(*s++);
	if (early_flush_hook)
		early_flush_hook();
}
