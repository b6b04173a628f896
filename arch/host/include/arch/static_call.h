/*
 * Static calls on the host: the trampoline is a word array in the e500's
 * encoding, and the call decodes it (arch/host/kernel/irq.cpp), so tests
 * see what the patched words would do.
 */
#pragma once

#include <e500/static_call.h>

extern u32 host_tramp_ppc_get_irq[8];
/* Follows host_tramp_ppc_get_irq's word 0 as the processor would. */
unsigned int ppc_get_irq(void);

#define STATIC_CALL_TRAMP(name) ((void *)(host_tramp_##name))
#define static_call_update(name, func) \
	arch_static_call_transform(nullptr, STATIC_CALL_TRAMP(name), (void *)(func), false)
