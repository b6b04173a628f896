/* The e500's special-purpose and machine-state registers, reached by their instructions. */
#pragma once

#include <e500/reg.h>

#ifndef __ASSEMBLY__
#include <zelvo/compiler.h>

/* The register number is pasted into the instruction text, so it must be an assembly-time
   constant, not a variable. volatile keeps repeated reads from being merged into one. */
#define mfspr(rn)                                                              \
	({                                                                     \
		unsigned long __v;                                             \
		__asm__ __volatile__("mfspr %0," __stringify(rn) : "=r"(__v)); \
		__v;                                                           \
	})
/* The memory clobber orders only the compiler; no isync follows, so a caller that needs context
   synchronisation adds it. */
#define mtspr(rn, v) __asm__ __volatile__("mtspr " __stringify(rn) ",%0" ::"r"((unsigned long)(v)) : "memory")

#define mfpmr(rn)                                                              \
	({                                                                     \
		unsigned long __v;                                             \
		__asm__ __volatile__("mfpmr %0," __stringify(rn) : "=r"(__v)); \
		__v;                                                           \
	})
#define mtpmr(rn, v) __asm__ __volatile__("mtpmr " __stringify(rn) ",%0" ::"r"((unsigned long)(v)) : "memory")

static inline unsigned long mfmsr(void)
{
	unsigned long v;
	__asm__ __volatile__("mfmsr %0" : "=r"(v));
	return v;
}
/* Replaces the whole register: to change one bit, start from mfmsr(), as in mtmsr(mfmsr() |
   MSR_EE). */
static inline void mtmsr(unsigned long v) { __asm__ __volatile__("mtmsr %0" ::"r"(v) : "memory"); }
#endif
