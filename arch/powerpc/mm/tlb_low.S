/*
 * TLB invalidation by context and by address. Cores with tlbilx drop just
 * the translations asked for; the e500v2 has no such instruction, so the
 * feature fix-ups give it a flash invalidation of everything unprotected
 * (the CAM entries carry IPROT and stay) or a search-and-clear of one page.
 */
#include <arch/ppc_asm.h>
#include <arch/cputable.h>
#include <arch/feature-fixups.h>
#include <arch/mmu.h>
#include <arch/reg.h>

/* tlbilx by context (MAS6[SPID]) and by address in r3; this assembler lacks the mnemonic. */
#define TLBILX_PID .long 0x7c200024
#define TLBILX_VA_R3 .long 0x7c601824

	.text

/* tlb_invalidate_pid(r3 = context id) */
_GLOBAL(tlb_invalidate_pid)
BEGIN_MMU_FTR_SECTION
	mfmsr	%r10
	wrteei	0
	mfspr	%r4, SPRN_MAS6
	slwi	%r5, %r3, 16
	mtspr	SPRN_MAS6, %r5
	TLBILX_PID
	mtspr	SPRN_MAS6, %r4
	wrtee	%r10
MMU_FTR_SECTION_ELSE
	li	%r3, MMUCSR0_FLASH_ALL
	mtspr	SPRN_MMUCSR0, %r3
1:	mfspr	%r3, SPRN_MMUCSR0
	andi.	%r3, %r3, MMUCSR0_FLASH_ALL
	bne	1b
ALT_MMU_FTR_SECTION_END_IFSET(MMU_FTR_USE_TLBILX)
	msync
	isync
	blr

/* tlb_invalidate_va(r3 = address, r4 = context id): one 4 KiB page. */
_GLOBAL(tlb_invalidate_va)
	mfmsr	%r10
	wrteei	0
	slwi	%r4, %r4, 16
	ori	%r4, %r4, MAS6_ISIZE_4K
	mtspr	SPRN_MAS6, %r4
BEGIN_MMU_FTR_SECTION
	tlbsx	0, %r3
	mfspr	%r4, SPRN_MAS1
	/* Only a valid, unprotected entry: CAM entries are never dropped. */
	andis.	%r5, %r4, MAS1_VALID >> 16
	beq	2f
	andis.	%r5, %r4, MAS1_IPROT >> 16
	bne	2f
	rlwinm	%r4, %r4, 0, 1, 31
	mtspr	SPRN_MAS1, %r4
	tlbwe
2:
MMU_FTR_SECTION_ELSE
	TLBILX_VA_R3
ALT_MMU_FTR_SECTION_END_IFCLR(MMU_FTR_USE_TLBILX)
	msync
	isync
	wrtee	%r10
	blr
