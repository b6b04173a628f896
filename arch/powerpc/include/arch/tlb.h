/*
 * The TLB instructions of the e500. Each works on the MMU assist
 * registers: tlbwe writes the entry MAS0 selects from MAS1-MAS3 (and
 * MAS7), tlbre reads it back into them, tlbsx searches both arrays for an
 * effective address under the context and space in MAS6 and loads the hit
 * (MAS1 without its valid bit on a miss). The host build has a model of the
 * arrays behind the same calls.
 */
#pragma once

#include <zelvo/compiler.h>
#include <arch/reg.h>

static __always_inline void tlbwe(void) { __asm__ __volatile__("tlbwe" ::: "memory"); }
static __always_inline void tlbre(void) { __asm__ __volatile__("tlbre" ::: "memory"); }
static __always_inline void tlbsx(unsigned long ea) { __asm__ __volatile__("tlbsx 0,%0" ::"r"(ea) : "memory"); }
static __always_inline void msync(void) { __asm__ __volatile__("msync" ::: "memory"); }
static __always_inline void mmu_isync(void) { __asm__ __volatile__("isync" ::: "memory"); }

/*
 * Invalidation by context or by address (tlbilx, encoded by hand: this
 * core's assembler does not know it). Only cores with the MMU feature
 * MMU_FTR_USE_TLBILX have the instruction; MAS6 names the context.
 */
static __always_inline void tlbilx_pid(void) { __asm__ __volatile__(".long 0x7c200024" ::: "memory"); }
static __always_inline void tlbilx_va(unsigned long ea)
{
	__asm__ __volatile__("mr 9,%0\n\t.long 0x7c604824" ::"r"(ea) : "r9", "memory");
}

/* An address inside the code that runs, for the search of its own entry. */
static __always_inline unsigned long current_text_address(void)
{
	unsigned long here;
	__asm__ __volatile__("bl 1f\n1:\tmflr %0" : "=r"(here)::"lr");
	return here;
}
