/* Restart, halt and power-off (kernel/reboot.cpp and the machine layer). */
#pragma once

#include <zelvo/compiler.h>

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

__noreturn void machine_restart(char *cmd);
__noreturn void machine_halt(void);
__noreturn void machine_power_off(void);
