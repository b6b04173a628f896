/*
 * Image entry for the e500 core.
 *
 * The boot loader enters the first byte of the image with its own
 * translation: the running code lies in some TLB1 entry and r3 holds the
 * effective address of the flattened device tree. This code takes the TLBs
 * over, maps the kernel with one protected 64 MiB TLB1 entry at KERNELBASE,
 * points the vector registers at the vectors below, gives the boot task its
 * stack and enters C++.
 *
 * Until the MMU hand-over is complete the code runs at an address other than
 * its link address, so it uses only relative branches and computes every data
 * address from the run-time address of a label.
 */
#include <arch/ppc_asm.h>
#include <arch/layout.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>
#include <arch/reg.h>

/* Register roles during entry. */
#define r_dtb %r31      /* device tree, effective then physical address */
#define r_kvirt %r30    /* kernstart_virt_addr */
#define r_entry %r29    /* TLB1 index of the boot loader's entry */
#define r_phys %r28     /* physical address of the image start */
#define r_temp %r27     /* TLB1 index of the temporary entry */
#define r_is %r26       /* MSR[IS] at entry, 0 or 1 */

/* MAS0 selecting TLB1 entry idx (a register). Uses r11. */
#define SELECT_TLB1(idx)                 \
	lis	%r11, 0x1000;            \
	rlwimi	%r11, idx, 16, 4, 15;    \
	mtspr	SPRN_MAS0, %r11

/* Invalidate every unprotected TLB1 entry. Uses r11. */
#define FLUSH_TLB1_UNPROTECTED           \
	li	%r11, 0xc;               \
	tlbivax	0, %r11;                 \
	msync;                           \
	tlbsync;                         \
	msync

/* Clear TLB1 entry idx's IPROT and flush it away. Uses r11, r12. */
#define DROP_TLB1_ENTRY(idx)             \
	SELECT_TLB1(idx);                \
	tlbre;                           \
	mfspr	%r12, SPRN_MAS1;         \
	rlwinm	%r12, %r12, 0, 2, 0;     \
	mtspr	SPRN_MAS1, %r12;         \
	tlbwe;                           \
	isync;                           \
	FLUSH_TLB1_UNPROTECTED

	.section .head.text, "ax"
	.align 2
_GLOBAL(_stext)
_GLOBAL(image_entry)
	/* The first word; later it holds the address of debug_probe_pointers. */
	nop
	b	entry_continue

/*
 * Vectors. Until the exception entry code exists every vector but the TLB
 * misses stops the machine cleanly: it reports the vector offset, SRR0/SRR1
 * and the fault registers, then resets.
 */
#define STOP_VECTOR(off) STOP_VECTOR_AT(off, 1)
#define STOP_VECTOR_AT(off, label)          \
	.org off;                           \
label:	mtspr	SPRN_SPRG3_SCRATCH, %r3;    \
	li	%r3, off;                   \
	b	early_vector_stop

#define SPRN_SPRG3_SCRATCH SPRN_SPRG0  /* free while no exception code runs */

/*
 * TLB-miss handlers: no frame, no stack. r10 goes to SPRG0; r11-r13 and CR
 * to the running thread's scratch words. A miss from user mode first
 * flushes the branch target buffer.
 */
#define TLB_MISS_PROLOG                          \
	mtspr	SPRN_SPRG0, %r10;                \
	mfspr	%r10, SPRN_SPRG3;                \
	stw	%r11, THREAD_SCRATCH(%r10);      \
	stw	%r12, THREAD_SCRATCH + 4(%r10);  \
	stw	%r13, THREAD_SCRATCH + 8(%r10);  \
	mfcr	%r11;                            \
	stw	%r11, THREAD_SCRATCH + 12(%r10); \
	mfspr	%r11, SPRN_SRR1;                 \
	andi.	%r11, %r11, MSR_PR;              \
	beq	99f;                             \
	lis	%r11, BUCSR_FLUSH >> 16;         \
	ori	%r11, %r11, BUCSR_FLUSH & 0xffff; \
	mtspr	SPRN_BUCSR, %r11;                \
	isync;                                   \
99:

#define TLB_MISS_RESTORE                         \
	mfspr	%r10, SPRN_SPRG3;                \
	lwz	%r11, THREAD_SCRATCH + 12(%r10); \
	mtcr	%r11;                            \
	lwz	%r11, THREAD_SCRATCH(%r10);      \
	lwz	%r12, THREAD_SCRATCH + 4(%r10);  \
	lwz	%r13, THREAD_SCRATCH + 8(%r10);  \
	mfspr	%r10, SPRN_SPRG0

/* CR7[eq] tells the shared walk which vector missed. */
#define MISS_WAS_INSN (4 * 7 + 2)

	STOP_VECTOR(IVOR0_OFFSET)
	STOP_VECTOR(IVOR1_OFFSET)
	STOP_VECTOR_AT(IVOR2_OFFSET, data_storage_vector)
	STOP_VECTOR_AT(IVOR3_OFFSET, insn_storage_vector)
	STOP_VECTOR(IVOR4_OFFSET)
	STOP_VECTOR(IVOR5_OFFSET)
	STOP_VECTOR(IVOR6_OFFSET)
	STOP_VECTOR(IVOR7_OFFSET)
	STOP_VECTOR(IVOR8_OFFSET)
	STOP_VECTOR(IVOR9_OFFSET)
	STOP_VECTOR(IVOR10_OFFSET)
	STOP_VECTOR(IVOR11_OFFSET)
	STOP_VECTOR(IVOR12_OFFSET)

	/* Data TLB error: the address is DEAR; a store also needs write permission. */
	.org IVOR13_OFFSET
data_tlb_miss:
	TLB_MISS_PROLOG
	mfspr	%r13, SPRN_DEAR
	li	%r11, TLB_MISS_DATA_BITS
	mfspr	%r12, SPRN_ESR
	andis.	%r12, %r12, ESR_ST >> 16
	beq	1f
	ori	%r11, %r11, TLB_MISS_STORE_BITS
1:	crclr	MISS_WAS_INSN
	b	tlb_miss_walk

	/* Instruction TLB error: the address is SRR0; the page must be executable. */
	.org IVOR14_OFFSET
insn_tlb_miss:
	TLB_MISS_PROLOG
	mfspr	%r13, SPRN_SRR0
	li	%r11, TLB_MISS_INSN_BITS
	crset	MISS_WAS_INSN
	b	tlb_miss_walk

	STOP_VECTOR(IVOR32_OFFSET)
	STOP_VECTOR(IVOR33_OFFSET)
	STOP_VECTOR(IVOR34_OFFSET)
	STOP_VECTOR(IVOR35_OFFSET)
	STOP_VECTOR(IVOR15_OFFSET)

/*
 * The walk shared by both misses: r10 = thread_struct, r11 = the entry bits
 * the access needs, r13 = the address. The hardware has loaded MAS0-MAS2
 * from the MAS4 defaults (TLB0, 4 KiB) with the faulting page, context and
 * space; only the context of kernel entries, the real page, permissions
 * and storage attributes are filled in here. Accessed and dirty bits are
 * never set here: a page lacking them takes the fault path.
 */
tlb_miss_walk:
	lis	%r12, KERNELBASE >> 16
	cmplw	%r13, %r12
	blt	1f
	/* Kernel address: the kernel's directory; TID 0 matches every context. */
	mfspr	%r12, SPRN_MAS1
	rlwinm	%r12, %r12, 0, 16, 1
	mtspr	SPRN_MAS1, %r12
	LOAD_ADDR(%r12, kernel_page_directory)
	b	2f
	/* User address: the task's directory, and only with a user context loaded. */
1:	mfspr	%r12, SPRN_MAS1
	andis.	%r12, %r12, MAS1_TID_MASK >> 16
	beq	tlb_miss_fail
	lwz	%r12, THREAD_PGDIR(%r10)
2:	rlwinm	%r10, %r13, 12, 20, 29		/* directory index * 4 */
	lwzx	%r12, %r12, %r10
	rlwinm.	%r12, %r12, 0, 0, 19
	beq	tlb_miss_fail
	rlwinm	%r10, %r13, 22, 20, 29		/* table index * 4 */
	lwzx	%r13, %r12, %r10
	andc.	%r10, %r11, %r13
	bne	tlb_miss_fail
	/*
	 * tlb_entry_commit: MAS3 = real page | permissions (write only for a
	 * dirty page, user copies and no supervisor execute for a user page,
	 * looked up by the low five entry bits); MAS2 gets W, I, M, G, E.
	 */
	rlwinm	%r10, %r13, 0, 27, 31
	LOAD_ADDR(%r12, tlb_entry_perm_table)
	lbzx	%r12, %r12, %r10
	rlwimi	%r12, %r13, 0, 0, 19
	mtspr	SPRN_MAS3, %r12
	mfspr	%r12, SPRN_MAS2
	rlwimi	%r12, %r13, 32 - PTE_WIMGE_SHIFT, 27, 31
	mtspr	SPRN_MAS2, %r12
	tlbwe
	TLB_MISS_RESTORE
	rfi

	/* Not satisfiable here: the storage vector turns it into a page fault. */
tlb_miss_fail:
	bt	MISS_WAS_INSN, 1f
	TLB_MISS_RESTORE
	b	data_storage_vector
1:	TLB_MISS_RESTORE
	b	insn_storage_vector

/*
 * Shared tail of the stopping vectors: r3 = vector offset. Runs on whatever
 * stack r1 holds (the boot task's during start-up).
 */
early_vector_stop:
	mfspr	%r4, SPRN_SRR0
	mfspr	%r5, SPRN_SRR1
	mfspr	%r6, 61		/* DEAR */
	mfspr	%r7, 62		/* ESR */
	stwu	%r1, -STACK_FRAME_MIN(%r1)
	bl	early_exception_stop
1:	b	1b

/*
 * The entry sequence proper. Steps 5 to 7 run from a temporary 4 KiB mapping
 * of the page that holds them, so they must share one page: the block is
 * page aligned and small.
 */
	.org 0x3000
entry_continue:
	mr	r_dtb, %r3

	/* 1. The device tree's physical address. */
	mr	%r3, r_dtb
	bl	tlb_lookup_phys
	mr	r_dtb, %r3

	/* 2. kernstart_virt_addr, read through the current (boot loader) mapping. */
	bl	1f
1:	mflr	%r4
	LOAD_ADDR(%r5, 1b)
	subf	%r4, %r5, %r4			/* r4 = run-time minus link-time address */
	LOAD_ADDR(%r5, kernstart_virt_addr)
	lwzx	r_kvirt, %r5, %r4

	/* 3. Find the TLB1 entry holding this code and protect it. */
	mfmsr	%r5
	rlwinm	r_is, %r5, 27, 31, 31		/* MSR[IS] */
	mfspr	%r6, SPRN_PID
	slwi	%r6, %r6, 16
	or	%r6, %r6, r_is
	mtspr	SPRN_MAS6, %r6
	bl	2f
2:	mflr	%r7
	tlbsx	0, %r7
	mfspr	%r8, SPRN_MAS1
	andis.	%r8, %r8, 0x8000
	bne	3f
	mfspr	%r9, SPRN_MMUCFG
	rlwinm	%r9, %r9, 21, 28, 31		/* PID register count */
	cmpwi	%r9, 3
	bne	3f
	mfspr	%r6, SPRN_PID1
	slwi	%r6, %r6, 16
	or	%r6, %r6, r_is
	mtspr	SPRN_MAS6, %r6
	tlbsx	0, %r7
	mfspr	%r8, SPRN_MAS1
	andis.	%r8, %r8, 0x8000
	bne	3f
	mfspr	%r6, SPRN_PID2
	slwi	%r6, %r6, 16
	or	%r6, %r6, r_is
	mtspr	SPRN_MAS6, %r6
	tlbsx	0, %r7
3:	mfspr	%r8, SPRN_MAS0
	rlwinm	r_entry, %r8, 16, 20, 31	/* (MAS0 >> 16) & 0xfff */
	mfspr	%r8, SPRN_MAS1
	oris	%r8, %r8, 0x4000		/* IPROT */
	mtspr	SPRN_MAS1, %r8
	tlbwe
	isync

	/* 4. Invalidate every other TLB1 entry, then TLB0 and unprotected TLB1. */
	mfspr	%r9, SPRN_TLB1CFG
	andi.	%r9, %r9, 0xfff
	li	%r10, 0
4:	cmpw	%r10, r_entry
	beq	5f
	lis	%r11, 0x1000
	rlwimi	%r11, %r10, 16, 4, 15		/* ESEL = index */
	mtspr	SPRN_MAS0, %r11
	tlbre
	mfspr	%r12, SPRN_MAS1
	rlwinm	%r12, %r12, 0, 2, 31		/* clear V and IPROT */
	mtspr	SPRN_MAS1, %r12
	tlbwe
	isync
5:	addi	%r10, %r10, 1
	cmpw	%r10, %r9
	blt	4b
	li	%r11, 0x4
	tlbivax	0, %r11
	FLUSH_TLB1_UNPROTECTED

	/* 5. A temporary 4 KiB entry for this page in the other address space. */
	andi.	r_temp, r_entry, 1
	addi	r_temp, r_temp, 1
	SELECT_TLB1(r_entry)
	tlbre
	mfspr	%r12, SPRN_MAS1
	rlwinm	%r12, %r12, 25, 27, 31		/* (MAS1 >> 7) & 0x1f */
	addi	%r12, %r12, 10
	li	%r13, -1
	slw	%r13, %r13, %r12		/* page mask of the boot entry */
	mfspr	%r14, SPRN_MAS3
	and	%r14, %r14, %r13
	bl	6f
6:	mflr	%r15
	andc	%r16, %r15, %r13
	rlwinm	%r16, %r16, 0, 0, 19		/* & ~0xfff */
	or	%r14, %r14, %r16		/* physical page of this code */
	mfspr	%r17, SPRN_MAS2
	andi.	%r17, %r17, 0xfff		/* the boot entry's attributes */
	/*
	 * The image start is this page minus the page's offset in the image.
	 * Images sit on 64 MiB boundaries, as the entry conditions require.
	 */
	LOAD_ADDR(%r18, 6b)
	rlwinm	%r18, %r18, 0, 0, 19
	subf	%r18, r_kvirt, %r18		/* page offset within the image */
	subf	r_phys, %r18, %r14

	SELECT_TLB1(r_temp)
	xori	%r12, r_is, 1
	slwi	%r12, %r12, 12
	oris	%r12, %r12, 0xc000
	ori	%r12, %r12, 0x0100		/* V, IPROT, TS = other, 4 KiB */
	mtspr	SPRN_MAS1, %r12
	mtspr	SPRN_MAS2, %r17			/* effective page 0 */
	ori	%r12, %r14, 0x15		/* SX, SW, SR */
	mtspr	SPRN_MAS3, %r12
	tlbwe
	isync

	xori	%r12, r_is, 1
	slwi	%r12, %r12, 5			/* MSR[IS] = the other space */
	bl	7f
7:	mflr	%r11
	addi	%r11, %r11, (8f - 7b)
	rlwinm	%r11, %r11, 0, 20, 31		/* offset within page 0 */
	mtspr	SPRN_SRR0, %r11
	mtspr	SPRN_SRR1, %r12
	rfi

	/* 6. In page 0 of the other space: drop the boot loader's entry. */
8:	li	%r11, 0
	mtspr	SPRN_MAS6, %r11
	mtspr	SPRN_PID, %r11
	mfspr	%r9, SPRN_MMUCFG
	rlwinm	%r9, %r9, 21, 28, 31
	cmpwi	%r9, 3
	bne	9f
	mtspr	SPRN_PID1, %r11
	mtspr	SPRN_PID2, %r11
9:	DROP_TLB1_ENTRY(r_entry)

	/* 7. TLB1 entry 0: 64 MiB at KERNELBASE, protected, space 0. */
	lis	%r11, 0x1000
	mtspr	SPRN_MAS0, %r11
	lis	%r12, 0xc000
	ori	%r12, %r12, 0x0800
	mtspr	SPRN_MAS1, %r12
	rlwinm	%r12, r_kvirt, 0, 0, 5		/* & 0xfc000000 */
	mtspr	SPRN_MAS2, %r12
	ori	%r12, r_phys, 0x15
	mtspr	SPRN_MAS3, %r12
	tlbwe
	isync
	LOAD_ADDR(%r11, 10f)
	LOAD_CONST(%r12, MSR_KERNEL)
	mtspr	SPRN_SRR0, %r11
	mtspr	SPRN_SRR1, %r12
	rfi

	/* 8. At the link address in space 0: drop the temporary entry. */
10:	DROP_TLB1_ENTRY(r_temp)

	LOAD_ADDR(%r11, kernstart_addr)
	stw	r_phys, 0(%r11)

	/* 9. Vector registers. */
	mtspr	SPRN_IVPR, r_kvirt
	msync
#define SET_IVOR(n, off) li %r11, off; mtspr (SPRN_IVOR0 + n), %r11; msync
	SET_IVOR(0, IVOR0_OFFSET)
	SET_IVOR(1, IVOR1_OFFSET)
	SET_IVOR(2, IVOR2_OFFSET)
	SET_IVOR(3, IVOR3_OFFSET)
	SET_IVOR(4, IVOR4_OFFSET)
	SET_IVOR(5, IVOR5_OFFSET)
	SET_IVOR(6, IVOR6_OFFSET)
	SET_IVOR(7, IVOR7_OFFSET)
	SET_IVOR(8, IVOR8_OFFSET)
	SET_IVOR(9, IVOR9_OFFSET)
	SET_IVOR(10, IVOR10_OFFSET)
	SET_IVOR(11, IVOR11_OFFSET)
	SET_IVOR(12, IVOR12_OFFSET)
	SET_IVOR(13, IVOR13_OFFSET)
	SET_IVOR(14, IVOR14_OFFSET)
	SET_IVOR(15, IVOR15_OFFSET)

	/* 10. TLB-miss defaults and debug control. */
	li	%r11, 0x100
	mtspr	SPRN_MAS4, %r11
	lis	%r11, 0x4000
	mtspr	SPRN_DBCR0, %r11
	isync
	li	%r11, -1
	mtspr	SPRN_DBSR, %r11

	/* 11. The boot task: r2 = current, SPRG3 = its thread state, a stack. */
	LOAD_ADDR(%r2, init_task)
	addi	%r11, %r2, TASK_THREAD
	mtspr	SPRN_SPRG3, %r11
	LOAD_ADDR(%r1, init_stack)
	addi	%r1, %r1, THREAD_SIZE - STACK_FRAME_MIN
	li	%r11, 0
	stw	%r11, 0(%r1)

	/* 12. C++ from here on. */
	bl	boot_first_setup
	mr	%r3, r_dtb
	bl	machine_early_init
	bl	mmu_start_up

	/* 13. The image's first word and the probe table. */
	LOAD_ADDR(%r11, debug_probe_pointers)
	stw	%r11, 0(r_kvirt)
	LOAD_ADDR(%r12, kernel_page_directory)
	stw	%r12, 0(%r11)
	dcbst	0, r_kvirt
	sync
	icbi	0, r_kvirt
	isync

	/* 14. Into the main start-up routine. */
	LOAD_ADDR(%r11, kernel_start_main)
	LOAD_CONST(%r12, MSR_KERNEL)
	mtspr	SPRN_SRR0, %r11
	mtspr	SPRN_SRR1, %r12
	rfi

/*
 * tlb_lookup_phys(r3 = effective address) -> r3 = physical address, or 0
 * when no TLB entry of the current PID and space translates it.
 */
_GLOBAL(tlb_lookup_phys)
	mfmsr	%r4
	rlwinm	%r4, %r4, 28, 31, 31		/* MSR[DS]: a data address */
	mfspr	%r5, SPRN_PID
	slwi	%r5, %r5, 16
	or	%r5, %r5, %r4
	mtspr	SPRN_MAS6, %r5
	tlbsx	0, %r3
	mfspr	%r5, SPRN_MAS1
	andis.	%r6, %r5, 0x8000
	beq	1f
	rlwinm	%r6, %r5, 25, 27, 31
	addi	%r6, %r6, 10
	li	%r7, -1
	slw	%r7, %r7, %r6
	mfspr	%r8, SPRN_MAS3
	and	%r8, %r8, %r7
	andc	%r9, %r3, %r7
	or	%r3, %r8, %r9
	blr
1:	li	%r3, 0
	blr

/*
 * tlb1_write_entry(index, mas1, mas2, mas3): load one TLB1 entry.
 */
_GLOBAL(tlb1_write_entry)
	lis	%r7, 0x1000
	rlwimi	%r7, %r3, 16, 4, 15
	mtspr	SPRN_MAS0, %r7
	mtspr	SPRN_MAS1, %r4
	mtspr	SPRN_MAS2, %r5
	mtspr	SPRN_MAS3, %r6
	li	%r7, 0
	mtspr	SPRN_MAS7, %r7
	isync
	tlbwe
	isync
	blr

/*
 * Head routines of the translation-space switches and the early mappings.
 * They run with external interrupts off and use only volatile registers.
 */

/* MAS0 selecting TLB1 entry idx, built in reg. */
#define TLB1_SELECT(reg, idx)                    \
	lis	reg, MAS0_TLBSEL1 >> 16;         \
	rlwimi	reg, idx, 16, 4, 15;             \
	mtspr	SPRN_MAS0, reg

/*
 * switch_to_space1() -> r3 = the TLB1 slot used: copies the entry that maps
 * the caller into the last free slot with translation space 1 and returns
 * to the caller with both MSR space bits set, so the caller may rewrite the
 * space-0 entries it runs from.
 */
_GLOBAL(switch_to_space1)
	mfspr	%r4, SPRN_TLB1CFG
	andi.	%r4, %r4, TLB1CFG_N_ENTRY_MASK
1:	addic.	%r4, %r4, -1
	blt	2f
	TLB1_SELECT(%r5, %r4)
	tlbre
	mfspr	%r6, SPRN_MAS1
	andis.	%r6, %r6, MAS1_VALID >> 16
	bne	1b
	li	%r6, 0
	mtspr	SPRN_MAS6, %r6
	mflr	%r7
	tlbsx	0, %r7
	mfspr	%r6, SPRN_MAS1
	ori	%r6, %r6, MAS1_TS
	mtspr	SPRN_MAS1, %r6
	mtspr	SPRN_MAS0, %r5
	isync
	tlbwe
	isync
	mfmsr	%r6
	ori	%r6, %r6, MSR_IS | MSR_DS
	mtspr	SPRN_SRR0, %r7
	mtspr	SPRN_SRR1, %r6
	mr	%r3, %r4
	rfi
	/* Every slot is in use: nothing to switch through. */
2:	trap

/*
 * restore_to_space0(r3 = temporary slot, r4 = relocation offset, r5 = device
 * tree, r6 = boot-processor flag): back to space 0 at the next instruction
 * plus the offset, drop the temporary slot; with an offset on the boot
 * processor start the image again there, else return (plus the offset).
 */
_GLOBAL(restore_to_space0)
	mflr	%r0
	bl	1f
1:	mflr	%r7
	addi	%r7, %r7, 2f - 1b
	add	%r7, %r7, %r4
	mfmsr	%r8
	rlwinm	%r8, %r8, 0, 28, 25		/* clear IS and DS */
	mtspr	SPRN_SRR0, %r7
	mtspr	SPRN_SRR1, %r8
	rfi
2:	TLB1_SELECT(%r7, %r3)
	tlbre
	mfspr	%r7, SPRN_MAS1
	rlwinm	%r7, %r7, 0, 2, 31		/* clear V and IPROT */
	mtspr	SPRN_MAS1, %r7
	tlbwe
	isync
	cmpwi	%r4, 0
	beq	3f
	cmpwi	%r6, 0
	beq	3f
	add	%r3, %r5, %r4
	LOAD_ADDR(%r7, image_entry)
	add	%r7, %r7, %r4
	mtctr	%r7
	bctr
3:	add	%r0, %r0, %r4
	mtlr	%r0
	blr

/*
 * temp_tlb1_map(r3 = slot, r4 = virtual, r5 = physical): a protected 64 MiB
 * supervisor read/write/execute entry in space 0.
 */
_GLOBAL(temp_tlb1_map)
	TLB1_SELECT(%r6, %r3)
	lis	%r6, (MAS1_VALID | MAS1_IPROT) >> 16
	ori	%r6, %r6, 0x0800
	mtspr	SPRN_MAS1, %r6
	rlwinm	%r6, %r4, 0, 0, 5		/* & 0xfc000000 */
	mtspr	SPRN_MAS2, %r6
	ori	%r6, %r5, MAS3_SR | MAS3_SW | MAS3_SX
	mtspr	SPRN_MAS3, %r6
	tlbwe
	isync
	blr

/* enter_at_address(r3): continue there in translation space 0. */
_GLOBAL(enter_at_address)
	mfmsr	%r4
	rlwinm	%r4, %r4, 0, 28, 25
	mtspr	SPRN_SRR0, %r3
	mtspr	SPRN_SRR1, %r4
	rfi

/* abort(): internal debug mode with chip reset resets the SoC. */
_GLOBAL(abort)
	li	%r3, 0
	mtspr	SPRN_DBCR0, %r3
	isync
	mfmsr	%r3
	ori	%r3, %r3, 0x200			/* MSR[DE] */
	mtmsr	%r3
	isync
	lis	%r3, 0x6000
	mtspr	SPRN_DBCR0, %r3
	isync
1:	b	1b
