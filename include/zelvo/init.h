/* Start-up entry points every architecture provides. */
#pragma once

#include <zelvo/compiler.h>

extern "C" __noreturn void kernel_start_main(void);

/* Early debug output: usable before any console is registered. */
void early_puts(const char *s);

/* Start-up code and data are released once the init thread is done. */
extern bool early_irqs_disabled;
/* Kernel text and read-only data become read-only at the end of start-up. */
extern bool rodata_protect;

/* The raw command line, filled from the device tree by the early scan. */
#define COMMAND_LINE_SIZE 2048
extern char boot_cmdline[COMMAND_LINE_SIZE];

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
