/* Static calls: trampolines in the kernel's text (misc_32.S). */
#pragma once

#include <e500/static_call.h>

/* The external-interrupt dispatch's source of the pending interrupt number. */
extern "C" unsigned int ppc_get_irq(void);

#define STATIC_CALL_TRAMP(name) ((void *)(name))
#define static_call_update(name, func) \
	arch_static_call_transform(nullptr, STATIC_CALL_TRAMP(name), (void *)(func), false)
