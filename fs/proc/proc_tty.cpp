// /proc/tty: the directories that line disciplines and tty drivers fill.
// The "ldiscs" and "drivers" lists come with the tty layer's registries.
#include "internal.h"

void proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	// Driver files may show addresses: only the owner enters.
	proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
}
