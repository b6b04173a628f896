// Early debug output, through whatever hook the early console installed.
#include <arch/udbg.h>

void early_puts(const char *s)
{
	if (!early_putc_hook)
		return;
	while (*s)
		early_putc_hook(*s++);
	if (early_flush_hook)
		early_flush_hook();
}
