// Test image: the hand-over from the boot console to the UART driver's
// "ttyS" console. Chosen by "console=ttyS0", it becomes the console device,
// does not replay what the boot console already showed, and the boot
// console goes (unless "keep_bootcon" keeps it).
#include <zelvo/console.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

static int console_before(void)
{
	pr_info("test console: before the hand-over\n");
	return 0;
}
subsys_initcall(console_before);

// Runs after the serial driver's device start-up (link order).
static int console_after(void)
{
	struct console *con;

	console_lock();
	for_each_console(con)
		if (con->flags & CON_CONSDEV)
			pr_info("test console: console device %s%d\n", con->name, con->index);
	console_unlock();
	pr_info("test console: after the hand-over\n");
	return 0;
}
device_initcall(console_after);
