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
