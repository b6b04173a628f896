/*
 * The store that rewrites an instruction word. Kernel text may be mapped
 * read-only; a store that faults is caught through the exception table
 * and reported instead of ending in an oops.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/ppc_asm.h>

/* Stores the big-endian instruction word; 0, or -1 when the store faulted. */
static inline int text_store_word(u32 *addr, u32 instr)
{
	int err;

	__asm__ __volatile__("1:	stw %2,0(%1)\n"
			     "	li %0,0\n"
			     "2:\n" FIXUP_CODE_ASM("3:	li %0,-1\n"
						     "	b 2b\n") EX_TABLE_ASM(1b, 3b)
			     : "=&r"(err)
			     : "b"(addr), "r"(instr)
			     : "memory");
	return err;
}
