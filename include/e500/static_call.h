/*
 * Static calls: a call site that branches through a 32-byte trampoline of
 * code which arch_static_call_transform rewrites (static_call.cpp).
 *   word 0    branch to the target, to word 5 (return 0), a return
 *             instruction (no target) or a no-op (the far path)
 *   words 1-4 far path: load word 7 into the count register, branch to it
 *   words 5-6 return 0
 *   word 7    the far target
 */
#pragma once

#include <zelvo/types.h>

#define STATIC_CALL_TRAMP_SIZE 32
#define STATIC_CALL_RET0_WORD 5
#define STATIC_CALL_TARGET_WORD 7
#define PPC_INST_BLR 0x4e800020U
#define PPC_INST_LI_R3_0 0x38600000U

/* The generic target that returns 0. */
long __static_call_return0(void);
/* Points the trampoline at func (null: return at once); a failed patch is fatal. */
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail);
