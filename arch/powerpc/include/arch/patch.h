/*
 * The store that rewrites an instruction word. Kernel text may be mapped
 * read-only; a store that faults is caught through the exception table
 * and reported instead of ending in an oops.
 */
#pragma once

#include <zelvo/types.h>

/* Stores the big-endian instruction word; 0, or -1 when the store faulted. */
static inline int text_store_word(u32 *addr, u32 instr)
{
	int err;

	__asm__ __volatile__("1:	stw %2,0(%1)\n"
			     "	li %0,0\n"
			     "2:\n"
			     ".pushsection .text.fixup, \"ax\"\n"
			     "3:	li %0,-1\n"
			     "	b 2b\n"
			     ".popsection\n"
			     ".pushsection __ex_table, \"a\"\n"
			     "	.balign 4\n"
			     "	.long 1b - ., 3b - .\n"
			     ".popsection"
			     : "=&r"(err)
			     : "b"(addr), "r"(instr)
			     : "memory");
	return err;
}
