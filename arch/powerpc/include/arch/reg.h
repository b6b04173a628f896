/*
 * Special-purpose registers and machine-state bits of the e500 core. The host
 * build reuses the numbers and supplies its own register access.
 */
#pragma once

#define SPRN_SRR0 26
#define SPRN_SRR1 27
#define SPRN_PID 48
#define SPRN_SPRG3 275
#define SPRN_PVR 287
#define SPRN_DBSR 304
#define SPRN_DBCR0 308
#define SPRN_IVPR 63
#define SPRN_IVOR0 400
#define SPRN_SVR 1023
#define SPRN_MAS0 624
#define SPRN_MAS1 625
#define SPRN_MAS2 626
#define SPRN_MAS3 627
#define SPRN_MAS4 628
#define SPRN_MAS6 630
#define SPRN_PID1 633
#define SPRN_PID2 634
#define SPRN_TLB1CFG 689
#define SPRN_MAS7 944
#define SPRN_HID0 1008
#define SPRN_HID1 1009
#define SPRN_L1CSR0 1010
#define SPRN_L1CSR1 1011
#define SPRN_MMUCFG 1015
#define SPRN_L1CFG0 515

#define MSR_EE 0x00008000
#define MSR_CE 0x00020000
#define MSR_ME 0x00001000
#define MSR_IS 0x00000020
#define MSR_DS 0x00000010
#define MSR_RI 0x00000002
#define MSR_KERNEL (MSR_CE | MSR_ME | MSR_RI)

#if !defined(__ASSEMBLY__) && !defined(ZELVO_HOST_BUILD)
#include <zelvo/compiler.h>

#define mfspr(rn)                                                              \
	({                                                                     \
		unsigned long __v;                                             \
		__asm__ __volatile__("mfspr %0," __stringify(rn) : "=r"(__v)); \
		__v;                                                           \
	})
#define mtspr(rn, v) __asm__ __volatile__("mtspr " __stringify(rn) ",%0" ::"r"((unsigned long)(v)) : "memory")

static inline unsigned long mfmsr(void)
{
	unsigned long v;
	__asm__ __volatile__("mfmsr %0" : "=r"(v));
	return v;
}
static inline void mtmsr(unsigned long v) { __asm__ __volatile__("mtmsr %0" ::"r"(v) : "memory"); }
#endif
