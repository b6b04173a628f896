/*
 * The host's TLBs: a model of the e500's two arrays behind the same
 * instruction calls as the target's (arch/host/kernel/tlb.cpp). tlbwe,
 * tlbre and tlbsx work on the simulated MAS registers of the register
 * file; a write of MMUCSR0 flash-invalidates every entry without IPROT.
 * TLB0 is modelled fully associative: its ESEL indexes the whole array.
 * Tests read and fill the arrays directly.
 */
#pragma once

#include <arch/reg.h>

struct host_tlb_entry {
	unsigned long mas1, mas2, mas3, mas7;
	/* tlbwe calls that wrote this entry. */
	unsigned int writes;
};

#define HOST_TLB0_ENTRIES 64
#define HOST_TLB1_ENTRIES 16

extern struct host_tlb_entry host_tlb0[HOST_TLB0_ENTRIES];
extern struct host_tlb_entry host_tlb1[HOST_TLB1_ENTRIES];
/* Flash invalidations and tlbilx calls seen since the last reset. */
extern unsigned int host_tlb_flash_count;
extern unsigned int host_tlbilx_count;

/* Empties both arrays, sets TLB1CFG and MMUCFG as QEMU's e500v2 has them. */
void host_tlb_reset(void);
/* The number of valid entries of TLB0 with this context id. */
unsigned int host_tlb0_count(unsigned int tid);
/* Puts a valid 4 KiB TLB0 entry for ea with context id tid in the first free slot. */
void host_tlb0_insert(unsigned long ea, unsigned int tid);

void tlbwe(void);
void tlbre(void);
void tlbsx(unsigned long ea);
void tlbilx_pid(void);
void tlbilx_va(unsigned long ea);
static inline void msync(void) {}
static inline void mmu_isync(void) {}

/* Host code runs from no kernel entry; the kernel's own mapping stands in. */
static inline unsigned long current_text_address(void) { return 0xc0000000UL; }
