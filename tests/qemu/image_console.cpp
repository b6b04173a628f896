// Test image: the hand-over from the boot console to a real one. A console
// named "ttyS" on the same UART registers as a driver's would; chosen by
// "console=ttyS0", it becomes the console device, does not replay what the
// boot console already showed, and the boot console goes (unless
// "keep_bootcon" keeps it).
#include <zelvo/console.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <arch/setup.h>

static struct console test_serial_console = {
	.name = "ttyS",
	.write = early_console_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

static int console_handover(void)
{
	pr_info("test console: before the hand-over\n");
	register_console(&test_serial_console);
	pr_info("test console: after the hand-over\n");
	return 0;
}
device_initcall(console_handover);
