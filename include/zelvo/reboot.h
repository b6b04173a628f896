/* Restart, halt and power-off: they never return. */
#pragma once

#include <zelvo/compiler.h>

__noreturn void machine_restart(char *cmd);
__noreturn void machine_halt(void);
__noreturn void machine_power_off(void);
