/*
 * The reboot system call's arguments, shared by the kernel and user
 * programs: the guard values that keep a stray call from taking the system
 * down, and the commands.
 */
#pragma once

#define REBOOT_GUARD_1 0x5a454c56u  /* first argument */
#define REBOOT_GUARD_2A 0x52425430u /* any of these four as the second */
#define REBOOT_GUARD_2B 0x52425431u
#define REBOOT_GUARD_2C 0x52425432u
#define REBOOT_GUARD_2D 0x52425433u

#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xCDEF0123u
#define REBOOT_CMD_CAD_ON 0x89ABCDEFu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_POWER_OFF 0x4321FEDCu
#define REBOOT_CMD_RESTART2 0xA1B2C3D4u
