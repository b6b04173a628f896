/* Asking user space to load a module (kernel/module/kmod.cpp). */
#pragma once

#include <zelvo/types.h>

/* The "modprobe" sysctl: the program module requests run. */
extern char modprobe_path[256];

int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)
