/* Restart, halt and power-off (kernel/reboot.cpp and the machine layer). */
#pragma once

#include <zelvo/compiler.h>

struct notifier_block;
struct pid;

#include <uapi/reboot.h>

enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM = 1,
	REBOOT_HARD = 2,
	REBOOT_SOFT = 3,
	REBOOT_GPIO = 4,
};

/* Passed to restart handlers; the panic path may replace it with its own mode. */
extern enum reboot_mode reboot_mode;
extern enum reboot_mode panic_reboot_mode;

/* Restarts at once: no notifiers, no device shutdown. */
__noreturn void emergency_restart(void);

/*
 * Restart handlers: the board's and drivers' ways to reset the machine,
 * called highest priority first with the mode and the command until one
 * stops the chain (or the machine resets).
 */
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
/* Power-off handlers, called with event 0 and no data. */
int register_power_off_handler(struct notifier_block *nb);
int unregister_power_off_handler(struct notifier_block *nb);
/* The board's power-off routine of old, called through the chain. */
extern void (*pm_power_off)(void);

/* Called by the machine layer once its board hooks have had their turn. */
void do_restart_handlers(char *cmd);
void do_power_off_handlers(void);

__noreturn void machine_restart(char *cmd);
__noreturn void machine_halt(void);
__noreturn void machine_power_off(void);

/* The process signalled by Ctrl-Alt-Del when the keyboard does not restart at once. */
extern struct pid *cad_pid;
