/*
 * The reboot system call's arguments, shared by the kernel and user
 * programs: the guard values that keep a stray call from taking the system
 * down, and the commands.
 */
#pragma once

/* The values C libraries pass (musl's reboot() among them). */
#define REBOOT_GUARD_1 0xfee1deadu  /* first argument */
#define REBOOT_GUARD_2A 0x28121969u /* any of these four as the second */
#define REBOOT_GUARD_2B 0x05121996u
#define REBOOT_GUARD_2C 0x16041998u
#define REBOOT_GUARD_2D 0x20112000u

#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xCDEF0123u
#define REBOOT_CMD_CAD_ON 0x89ABCDEFu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_POWER_OFF 0x4321FEDCu
#define REBOOT_CMD_RESTART2 0xA1B2C3D4u
