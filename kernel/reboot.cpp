// Taking the system down. The reboot notifiers, sys-off handlers and the
// reboot system call come with the reboot service; the emergency restart
// used by the panic path needs none of them.
#include <zelvo/reboot.h>
#include <zelvo/kernel.h>
#include <zelvo/kmsg_dump.h>

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;

void emergency_restart(void)
{
	kmsg_dump_run(KMSG_DUMP_EMERG);
	system_state = SYSTEM_RESTART;
	machine_restart(nullptr);
}
