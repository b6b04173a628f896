/* Start-up entry points every architecture provides. */
#pragma once

#include <zelvo/compiler.h>
#include <zelvo/types.h>

extern "C" __noreturn void kernel_start_main(void);
/* The architecture's set-up step: returns the command line in *cmdline_p. */
void arch_setup(char **cmdline_p);

/* Early debug output: usable before any console is registered. */
void early_puts(const char *s);

/* Start-up code and data are released once the init thread is done. */
extern bool early_irqs_disabled;
/* Kernel text and read-only data become read-only at the end of start-up. */
extern bool rodata_protect;

/* The raw command line, filled from the device tree by the early scan. */
#define COMMAND_LINE_SIZE 2048
extern char boot_cmdline[COMMAND_LINE_SIZE];

/* Delay-loop iterations per jiffy; provisional until the delay is calibrated. */
extern unsigned long loops_per_jiffy;

/* The root device's number (init/do_mounts.cpp); RAM disk 0 when one was passed. */
#define ROOT_DEV_RAM0 0x00100000u
extern u32 root_dev_number;

/*
 * Initialisation calls, run by the init thread level by level (pure, core,
 * postcore, arch, subsys, fs, device, late), each level in link order.
 */
typedef int (*initcall_t)(void);
#define __define_initcall(fn, id) \
	static initcall_t __initcall_##fn##id __attribute__((used, section(".initcall" #id ".init"))) = fn
#define early_initcall(fn) \
	static initcall_t __initcall_##fn##early __attribute__((used, section(".initcallearly.init"))) = fn
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
/* The console initialisation calls, run by the console set-up. */
#define console_initcall(fn) \
	static initcall_t __initcall_##fn##con __attribute__((used, section(".con_initcall.init"))) = fn
