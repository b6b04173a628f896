// Taking the system down: the emergency restart of the panic path, and the
// restart and power-off handler chains through which the machine layer
// finally resets or switches off the board. The reboot notifiers, sys-off
// handlers and the reboot system call come with the reboot service.
#include <zelvo/reboot.h>
#include <zelvo/kernel.h>
#include <zelvo/kmsg_dump.h>
#include <zelvo/notifier.h>
#include <zelvo/init.h>

struct pid *cad_pid;

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;
void (*pm_power_off)(void);

static ATOMIC_NOTIFIER_HEAD(restart_handler_list);
static ATOMIC_NOTIFIER_HEAD(power_off_handler_list);

void emergency_restart(void)
{
	kmsg_dump_run(KMSG_DUMP_EMERG);
	system_state = SYSTEM_RESTART;
	machine_restart(nullptr);
}

int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

int register_power_off_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&power_off_handler_list, nb);
}

int unregister_power_off_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&power_off_handler_list, nb);
}

void do_restart_handlers(char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, (unsigned long)reboot_mode, cmd);
}

static int legacy_power_off_notify(struct notifier_block *nb, unsigned long event, void *data)
{
	if (pm_power_off)
		pm_power_off();
	return NOTIFY_DONE;
}

void do_power_off_handlers(void)
{
	// The board's old-style routine joins the chain for this one call.
	struct notifier_block legacy = {legacy_power_off_notify, nullptr, 0};

	if (pm_power_off)
		register_power_off_handler(&legacy);
	atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
	if (pm_power_off)
		unregister_power_off_handler(&legacy);
}

// The reboot mode of "reboot=", read by the restart path.
const char *reboot_mode_text;

static int reboot_mode_text_setup(char *str)
{
	reboot_mode_text = str;
	return 1;
}
boot_switch(reboot, reboot_mode_text_setup);
