// The memory character devices' start-up. It ends by starting the
// terminal core, which creates /dev/tty and /dev/console.
#include <zelvo/tty.h>
#include <zelvo/init.h>

static int mem_devices_init(void) { return tty_core_init(); }
fs_initcall(mem_devices_init);
