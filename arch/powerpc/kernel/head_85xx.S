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
 * Vectors. Every vector but the TLB misses builds an exception frame on a
 * kernel stack (the top of the task's own stack when it came from user
 * mode, 256 bytes below r1 when from kernel mode, a level stack for
 * critical, machine-check and debug interrupts of kernel code), calls one
 * C handler with the frame's pt_regs and leaves through a return path.
 */

/* Branch buffer flush: a return to user mode must not steer kernel branches. */
#define BRANCH_BUFFER_FLUSH(reg)                 \
	lis	reg, BUCSR_FLUSH >> 16;          \
	ori	reg, reg, BUCSR_FLUSH & 0xffff;  \
	mtspr	SPRN_BUCSR, reg;                 \
	isync

/*
 * Base-level prologue, first half: r10 to SPRG0, r11 and r13 to the thread's
 * scratch words, CR in r13; ends with r11 = the new frame and cr0.eq set
 * when the interrupted code was in kernel mode.
 */
#define BASE_PROLOG_HEAD                         \
	mtspr	SPRN_SPRG0, %r10;                \
	mfspr	%r10, SPRN_SPRG3;                \
	stw	%r11, THREAD_SCRATCH(%r10);      \
	stw	%r13, THREAD_SCRATCH + 8(%r10);  \
	mfcr	%r13;                            \
	mfspr	%r11, SPRN_SRR1;                 \
	andi.	%r11, %r11, MSR_PR;              \
	lis	%r11, 0x0002;                    \
	ori	%r11, %r11, 0x1002;              \
	mtmsr	%r11;                            \
	mr	%r11, %r1;                       \
	beq	1f;                              \
	BRANCH_BUFFER_FLUSH(%r11);               \
	lwz	%r11, THREAD_TO_STACK(%r10);     \
	addi	%r11, %r11, THREAD_SIZE;         \
1:	subi	%r11, %r11, INT_FRAME_SIZE

/* Second half: the frame completed, r1 on it, r2 = current, r10 = thread. */
#define BASE_PROLOG_TAIL(trap)                   \
	stw	%r13, PT_CCR(%r11);              \
	stw	%r12, PT_GPR(12)(%r11);          \
	stw	%r9, PT_GPR(9)(%r11);            \
	mfspr	%r12, SPRN_SPRG0;                \
	stw	%r12, PT_GPR(10)(%r11);          \
	lwz	%r12, THREAD_SCRATCH(%r10);      \
	stw	%r12, PT_GPR(11)(%r11);          \
	lwz	%r13, THREAD_SCRATCH + 8(%r10);  \
	mflr	%r12;                            \
	stw	%r12, PT_LINK(%r11);             \
	stw	%r1, PT_GPR(1)(%r11);            \
	stw	%r1, 0(%r11);                    \
	mr	%r1, %r11;                       \
	stw	%r0, PT_GPR(0)(%r1);             \
	lis	%r12, REGS_MARKER >> 16;         \
	ori	%r12, %r12, REGS_MARKER & 0xffff; \
	stw	%r12, FRAME_MARKER(%r1);         \
	li	%r12, trap;                      \
	stw	%r12, PT_TRAP(%r1);              \
	stw	%r3, PT_GPR(3)(%r1);             \
	stw	%r4, PT_GPR(4)(%r1);             \
	stw	%r5, PT_GPR(5)(%r1);             \
	stw	%r6, PT_GPR(6)(%r1);             \
	stw	%r7, PT_GPR(7)(%r1);             \
	stw	%r8, PT_GPR(8)(%r1);             \
	stmw	%r13, PT_GPR(13)(%r1);           \
	stw	%r2, PT_GPR(2)(%r1);             \
	mfspr	%r9, SPRN_SRR0;                  \
	stw	%r9, PT_NIP(%r1);                \
	mfspr	%r9, SPRN_SRR1;                  \
	rlwinm	%r9, %r9, 0, 14, 12;             \
	stw	%r9, PT_MSR(%r1);                \
	mfctr	%r9;                             \
	stw	%r9, PT_CTR(%r1);                \
	mfxer	%r9;                             \
	stw	%r9, PT_XER(%r1);                \
	addi	%r2, %r10, -TASK_THREAD

#define BASE_PROLOG(trap) BASE_PROLOG_HEAD; BASE_PROLOG_TAIL(trap)

/* From kernel mode the idle wait may have been interrupted; then r3 = regs. */
#define ENTRY_IDLE_CHECK                         \
	lwz	%r9, PT_MSR(%r1);                \
	andi.	%r9, %r9, MSR_PR;                \
	bne	2f;                              \
	bl	kernel_entry_idle_check;         \
2:	addi	%r3, %r1, FRAME_REGS

/* A plain base-level vector: prologue, handler, common return. */
#define BASE_VECTOR(off, trap, handler)          \
	.org off;                                \
	BASE_PROLOG(trap);                       \
	ENTRY_IDLE_CHECK;                        \
	bl	handler;                         \
	b	exception_return

/*
 * Critical, machine-check and debug prologues: r8 to the level's scratch
 * register, the first registers into the level stack's frame; a user-mode
 * interruption then moves to the task's own frame. Everything asynchronous
 * stays off until the level return.
 */
#define LEVEL_PROLOG(scratch, stackvar, srr0, srr1, trap) \
	mtspr	scratch, %r8;                    \
	lis	%r8, stackvar@ha;                \
	lwz	%r8, stackvar@l(%r8);            \
	addi	%r8, %r8, THREAD_SIZE - INT_FRAME_SIZE; \
	stw	%r9, PT_GPR(9)(%r8);             \
	stw	%r10, PT_GPR(10)(%r8);           \
	stw	%r11, PT_GPR(11)(%r8);           \
	mfcr	%r9;                             \
	stw	%r9, PT_CCR(%r8);                \
	mfspr	%r10, srr1;                      \
	BRANCH_BUFFER_FLUSH(%r9);                \
	li	%r9, MSR_RI;                     \
	mtmsr	%r9;                             \
	isync;                                   \
	mfspr	%r11, SPRN_SPRG3;                \
	andi.	%r10, %r10, MSR_PR;              \
	beq	1f;                              \
	lwz	%r10, THREAD_TO_STACK(%r11);     \
	addi	%r10, %r10, THREAD_SIZE - INT_FRAME_SIZE; \
	lwz	%r9, PT_GPR(9)(%r8);             \
	stw	%r9, PT_GPR(9)(%r10);            \
	lwz	%r9, PT_GPR(10)(%r8);            \
	stw	%r9, PT_GPR(10)(%r10);           \
	lwz	%r9, PT_GPR(11)(%r8);            \
	stw	%r9, PT_GPR(11)(%r10);           \
	lwz	%r9, PT_CCR(%r8);                \
	stw	%r9, PT_CCR(%r10);               \
	mr	%r8, %r10;                       \
1:	stw	%r1, PT_GPR(1)(%r8);             \
	stw	%r1, 0(%r8);                     \
	mr	%r1, %r8;                        \
	mfspr	%r8, scratch;                    \
	stw	%r8, PT_GPR(8)(%r1);             \
	stw	%r0, PT_GPR(0)(%r1);             \
	stw	%r2, PT_GPR(2)(%r1);             \
	stw	%r3, PT_GPR(3)(%r1);             \
	stw	%r4, PT_GPR(4)(%r1);             \
	stw	%r5, PT_GPR(5)(%r1);             \
	stw	%r6, PT_GPR(6)(%r1);             \
	stw	%r7, PT_GPR(7)(%r1);             \
	stw	%r12, PT_GPR(12)(%r1);           \
	stmw	%r13, PT_GPR(13)(%r1);           \
	mflr	%r9;                             \
	stw	%r9, PT_LINK(%r1);               \
	mfctr	%r9;                             \
	stw	%r9, PT_CTR(%r1);                \
	mfxer	%r9;                             \
	stw	%r9, PT_XER(%r1);                \
	lis	%r9, REGS_MARKER >> 16;          \
	ori	%r9, %r9, REGS_MARKER & 0xffff;  \
	stw	%r9, FRAME_MARKER(%r1);          \
	li	%r9, trap;                       \
	stw	%r9, PT_TRAP(%r1);               \
	mfspr	%r9, srr0;                       \
	stw	%r9, PT_NIP(%r1);                \
	mfspr	%r9, srr1;                       \
	rlwinm	%r9, %r9, 0, 14, 12;             \
	stw	%r9, PT_MSR(%r1);                \
	mfspr	%r9, SPRN_DEAR;                  \
	stw	%r9, PT_DAR(%r1);                \
	mfspr	%r9, SPRN_ESR;                   \
	stw	%r9, PT_DSISR(%r1);              \
	addi	%r2, %r11, -TASK_THREAD;         \
	bl	level_save_mmu

#define LEVEL_VECTOR(off, scratch, stackvar, srr0, srr1, trap, handler, ret) \
	.org off;                                \
	LEVEL_PROLOG(scratch, stackvar, srr0, srr1, trap); \
	ENTRY_IDLE_CHECK;                        \
	bl	handler;                         \
	b	ret

	LEVEL_VECTOR(IVOR0_OFFSET, SPRN_SPRG2, critirq_stack, SPRN_CSRR0, SPRN_CSRR1, 0x102,
		     unknown_exception, critical_exception_return)

	/* Machine check: the other levels' save registers too, ESR again. */
	.org IVOR1_OFFSET
	LEVEL_PROLOG(SPRN_SPRG1, mcheckirq_stack, SPRN_MCSRR0, SPRN_MCSRR1, 0x204)
	mfspr	%r9, SPRN_ESR
	stw	%r9, PT_DSISR(%r1)
	mfspr	%r9, SPRN_DSRR0
	stw	%r9, PT_DSRR0(%r1)
	mfspr	%r9, SPRN_DSRR1
	stw	%r9, PT_DSRR1(%r1)
	mfspr	%r9, SPRN_CSRR0
	stw	%r9, PT_CSRR0(%r1)
	mfspr	%r9, SPRN_CSRR1
	stw	%r9, PT_CSRR1(%r1)
	ENTRY_IDLE_CHECK
	bl	machine_check_exception
	b	machine_check_return

	/* Data storage: a cache-locking fault or a page fault. */
	.org IVOR2_OFFSET
data_storage_vector:
	BASE_PROLOG(0x300)
	mfspr	%r9, SPRN_DEAR
	stw	%r9, PT_DAR(%r1)
	mfspr	%r9, SPRN_ESR
	stw	%r9, PT_DSISR(%r1)
	ENTRY_IDLE_CHECK
	lwz	%r9, PT_DSISR(%r1)
	andis.	%r9, %r9, 0x0030
	bne	3f
	bl	page_fault_exception
	b	exception_return
3:	bl	cache_lock_exception
	b	exception_return

	/* Instruction storage: the address is the faulting instruction's. */
	.org IVOR3_OFFSET
insn_storage_vector:
	BASE_PROLOG(0x400)
	li	%r9, 0
	stw	%r9, PT_DSISR(%r1)
	lwz	%r9, PT_NIP(%r1)
	stw	%r9, PT_DAR(%r1)
	ENTRY_IDLE_CHECK
	bl	page_fault_exception
	b	exception_return

	BASE_VECTOR(IVOR4_OFFSET, 0x500, do_IRQ)

	/* Alignment: the handler may rewrite r13-r31 through the frame. */
	.org IVOR5_OFFSET
	BASE_PROLOG(0x600)
	mfspr	%r9, SPRN_DEAR
	stw	%r9, PT_DAR(%r1)
	ENTRY_IDLE_CHECK
	bl	alignment_exception
	lmw	%r13, PT_GPR(13)(%r1)
	b	exception_return

	.org IVOR6_OFFSET
	BASE_PROLOG(0x700)
	mfspr	%r9, SPRN_ESR
	stw	%r9, PT_DSISR(%r1)
	ENTRY_IDLE_CHECK
	bl	program_check_exception
	lmw	%r13, PT_GPR(13)(%r1)
	b	exception_return

	BASE_VECTOR(IVOR7_OFFSET, 0x800, fp_unavailable_exception)

	/* System call: only the registers the call convention keeps are saved in the vector. */
	.org IVOR8_OFFSET
	mfspr	%r10, SPRN_SPRG3
	mfcr	%r12
	mfspr	%r9, SPRN_SRR1
	b	syscall_entry

	BASE_VECTOR(IVOR9_OFFSET, 0x2900, unknown_exception)

	/* Decrementer: its status is acknowledged before the handler runs. */
	.org IVOR10_OFFSET
	BASE_PROLOG(0x900)
	lis	%r9, 0x0800
	mtspr	SPRN_TSR, %r9
	ENTRY_IDLE_CHECK
	bl	timer_interrupt
	b	exception_return

	BASE_VECTOR(IVOR11_OFFSET, 0x3100, unknown_exception)

	LEVEL_VECTOR(IVOR12_OFFSET, SPRN_SPRG2, critirq_stack, SPRN_CSRR0, SPRN_CSRR1, 0x3202,
		     watchdog_exception, critical_exception_return)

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

	/* SPE unavailable: a user task gets its registers back; kernel use is reported. */
	.org IVOR32_OFFSET
	BASE_PROLOG(0x2010)
	lwz	%r9, PT_MSR(%r1)
	andi.	%r9, %r9, MSR_PR
	bne	spe_load_state
	ENTRY_IDLE_CHECK
	bl	spe_kernel_use_fault
	b	exception_return

	.org IVOR33_OFFSET
	BASE_PROLOG(0x2030)
	ENTRY_IDLE_CHECK
	bl	spe_fp_data_exception
	lmw	%r13, PT_GPR(13)(%r1)
	b	exception_return

	.org IVOR34_OFFSET
	BASE_PROLOG(0x2050)
	ENTRY_IDLE_CHECK
	bl	spe_fp_round_exception
	lmw	%r13, PT_GPR(13)(%r1)
	b	exception_return

	BASE_VECTOR(IVOR35_OFFSET, 0x2060, performance_monitor_exception)

	/*
	 * Debug, at the critical level. A step or branch event raised by
	 * stepping into a vector is dropped: the step resumes once that
	 * exception has returned to the stepped code.
	 */
	.org IVOR15_OFFSET
	LEVEL_PROLOG(SPRN_SPRG2, critirq_stack, SPRN_CSRR0, SPRN_CSRR1, 0x7d2)
	mfspr	%r9, SPRN_DBSR
	andis.	%r10, %r9, 0x0c00
	beq	5f
	lwz	%r10, PT_NIP(%r1)
	LOAD_CONST(%r11, KERNELBASE + VECTOR_AREA_START)
	cmplw	%r10, %r11
	blt	5f
	LOAD_CONST(%r11, KERNELBASE + VECTOR_AREA_END)
	cmplw	%r10, %r11
	bgt	5f
	mfspr	%r10, SPRN_CSRR1
	rlwinm	%r10, %r10, 0, 23, 21		/* MSR[DE] off */
	mtspr	SPRN_CSRR1, %r10
	lis	%r10, 0x0c00
	mtspr	SPRN_DBSR, %r10
	lwz	%r9, PT_CCR(%r1)
	mtcr	%r9
	lwz	%r9, PT_LINK(%r1)
	mtlr	%r9
	lwz	%r0, PT_GPR(0)(%r1)
	lwz	%r2, PT_GPR(2)(%r1)
	lwz	%r3, PT_GPR(3)(%r1)
	lwz	%r8, PT_GPR(8)(%r1)
	lwz	%r9, PT_GPR(9)(%r1)
	lwz	%r10, PT_GPR(10)(%r1)
	lwz	%r11, PT_GPR(11)(%r1)
	lwz	%r12, PT_GPR(12)(%r1)
	li	%r9, 0
	stw	%r9, FRAME_MARKER(%r1)
	lwz	%r9, PT_GPR(9)(%r1)
	lwz	%r1, PT_GPR(1)(%r1)
	rfci
5:	stw	%r9, PT_DSISR(%r1)
	ENTRY_IDLE_CHECK
	bl	debug_exception
	b	critical_exception_return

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
 * System-call entry, from the vector: r9 = SRR1, r10 = thread_struct,
 * r12 = CR. r9-r12 are free (the call convention clobbers them) and a
 * system call always comes from user mode.
 */
syscall_entry:
	BRANCH_BUFFER_FLUSH(%r11)
	mr	%r11, %r1
	lwz	%r1, THREAD_TO_STACK(%r10)
	addi	%r1, %r1, THREAD_SIZE - INT_FRAME_SIZE
	rlwinm	%r12, %r12, 0, 4, 2		/* CR0[SO] off: set again only on failure */
	stw	%r12, PT_CCR(%r1)
	mfspr	%r12, SPRN_SRR0
	stw	%r12, PT_NIP(%r1)
	/* syscall_entry_transfer */
	stw	%r3, PT_ORIG_GPR3(%r1)
	stw	%r11, PT_GPR(1)(%r1)
	stw	%r11, 0(%r1)
	mflr	%r12
	stw	%r12, PT_LINK(%r1)
	rlwinm	%r9, %r9, 0, 14, 12		/* MSR[WE] off */
	stw	%r9, PT_MSR(%r1)
	lis	%r12, REGS_MARKER >> 16
	ori	%r12, %r12, REGS_MARKER & 0xffff
	stw	%r12, FRAME_MARKER(%r1)
	stw	%r2, PT_GPR(2)(%r1)
	li	%r12, 0xc00			/* the system-call trap word */
	stw	%r12, PT_TRAP(%r1)
	stw	%r0, PT_GPR(0)(%r1)
	stw	%r3, PT_GPR(3)(%r1)
	stw	%r4, PT_GPR(4)(%r1)
	stw	%r5, PT_GPR(5)(%r1)
	stw	%r6, PT_GPR(6)(%r1)
	stw	%r7, PT_GPR(7)(%r1)
	stw	%r8, PT_GPR(8)(%r1)
	addi	%r2, %r10, -TASK_THREAD
	stmw	%r13, PT_GPR(13)(%r1)
	addi	%r3, %r1, FRAME_REGS
	mr	%r4, %r0
	bl	syscall_dispatch

/* r1 = a system-call frame, r3 = the value to return. */
_GLOBAL(syscall_return_path)
	addi	%r4, %r1, FRAME_REGS
	li	%r5, 0
	bl	syscall_exit_prep
	mr	%r10, %r3
	lwz	%r11, PT_CCR(%r1)
	lwz	%r12, PT_LINK(%r1)
	mtlr	%r12
	lwz	%r12, PT_NIP(%r1)
	mtspr	SPRN_SRR0, %r12
	lwz	%r12, PT_MSR(%r1)
	mtspr	SPRN_SRR1, %r12
	li	%r12, 0
	stw	%r12, FRAME_MARKER(%r1)
	lwz	%r3, PT_GPR(3)(%r1)
	cmpwi	%r10, 0
	bne	1f
	mtcr	%r11
	lwz	%r2, PT_GPR(2)(%r1)
	lwz	%r1, PT_GPR(1)(%r1)
	rfi
	/* Something rewrote the frame (signal delivery, a signal return, a tracer). */
1:	lwz	%r12, PT_CTR(%r1)
	mtctr	%r12
	lwz	%r12, PT_XER(%r1)
	mtxer	%r12
	lmw	%r13, PT_GPR(13)(%r1)
	lwz	%r0, PT_GPR(0)(%r1)
	lwz	%r4, PT_GPR(4)(%r1)
	lwz	%r5, PT_GPR(5)(%r1)
	lwz	%r6, PT_GPR(6)(%r1)
	lwz	%r7, PT_GPR(7)(%r1)
	lwz	%r8, PT_GPR(8)(%r1)
	lwz	%r9, PT_GPR(9)(%r1)
	lwz	%r10, PT_GPR(10)(%r1)
	lwz	%r12, PT_GPR(12)(%r1)
	mtcr	%r11
	lwz	%r11, PT_GPR(11)(%r1)
	lwz	%r2, PT_GPR(2)(%r1)
	lwz	%r1, PT_GPR(1)(%r1)
	rfi

/*
 * SRR0/SRR1 from the frame, any reservation dropped, CR, LR, CTR, XER, r0
 * and r2-r12 restored, the marker cleared; r1 stays on the frame.
 */
#define RESTORE_FRAME_REGS                       \
	lwz	%r9, PT_NIP(%r1);                \
	mtspr	SPRN_SRR0, %r9;                  \
	lwz	%r9, PT_MSR(%r1);                \
	mtspr	SPRN_SRR1, %r9;                  \
	stwcx.	%r9, 0, %r1;                     \
	lwz	%r9, PT_CCR(%r1);                \
	mtcr	%r9;                             \
	lwz	%r9, PT_LINK(%r1);               \
	mtlr	%r9;                             \
	lwz	%r9, PT_CTR(%r1);                \
	mtctr	%r9;                             \
	lwz	%r9, PT_XER(%r1);                \
	mtxer	%r9;                             \
	li	%r9, 0;                          \
	stw	%r9, FRAME_MARKER(%r1);          \
	lwz	%r0, PT_GPR(0)(%r1);             \
	lwz	%r2, PT_GPR(2)(%r1);             \
	lwz	%r3, PT_GPR(3)(%r1);             \
	lwz	%r4, PT_GPR(4)(%r1);             \
	lwz	%r5, PT_GPR(5)(%r1);             \
	lwz	%r6, PT_GPR(6)(%r1);             \
	lwz	%r7, PT_GPR(7)(%r1);             \
	lwz	%r8, PT_GPR(8)(%r1);             \
	lwz	%r9, PT_GPR(9)(%r1);             \
	lwz	%r10, PT_GPR(10)(%r1);           \
	lwz	%r11, PT_GPR(11)(%r1);           \
	lwz	%r12, PT_GPR(12)(%r1)

/* The common base-level return: r1 = an exception frame. */
_GLOBAL(exception_return)
	lwz	%r9, PT_MSR(%r1)
	andi.	%r9, %r9, MSR_PR
	beq	2f
	addi	%r3, %r1, FRAME_REGS
	bl	user_exception_exit_prep
	cmpwi	%r3, 0
	beq	3f
	lmw	%r13, PT_GPR(13)(%r1)
3:	RESTORE_FRAME_REGS
	lwz	%r1, PT_GPR(1)(%r1)
	rfi
2:	addi	%r3, %r1, FRAME_REGS
	bl	kernel_exception_exit_prep
	cmpwi	%r3, 0
	bne	4f
	RESTORE_FRAME_REGS
	lwz	%r1, PT_GPR(1)(%r1)
	rfi
	/*
	 * An emulated store-with-update of r1 was pending: its back-chain
	 * store would have hit this frame, so it is done now, below the
	 * updated r1.
	 */
4:	RESTORE_FRAME_REGS
	mtspr	SPRN_SPRG0, %r9
	addi	%r9, %r1, INT_FRAME_SIZE
	lwz	%r1, PT_GPR(1)(%r1)
	stw	%r9, 0(%r1)
	mfspr	%r9, SPRN_SPRG0
	rfi

/*
 * Volatile-only return: r11 = the frame, r10 = the machine state to return
 * with, r12 = the return address. CTR, XER, r0, r7, r8 and r13-r31 are
 * left as they are.
 */
_GLOBAL(quick_exception_return)
	mtspr	SPRN_SRR0, %r12
	mtspr	SPRN_SRR1, %r10
	lwz	%r9, PT_CCR(%r11)
	mtcr	%r9
	lwz	%r9, PT_LINK(%r11)
	mtlr	%r9
	li	%r9, 0
	stw	%r9, FRAME_MARKER(%r11)
	lwz	%r2, PT_GPR(2)(%r11)
	lwz	%r3, PT_GPR(3)(%r11)
	lwz	%r4, PT_GPR(4)(%r11)
	lwz	%r5, PT_GPR(5)(%r11)
	lwz	%r6, PT_GPR(6)(%r11)
	lwz	%r9, PT_GPR(9)(%r11)
	lwz	%r10, PT_GPR(10)(%r11)
	lwz	%r12, PT_GPR(12)(%r11)
	lwz	%r1, PT_GPR(1)(%r11)
	lwz	%r11, PT_GPR(11)(%r11)
	rfi

/* Saves MAS0-MAS3, MAS6 and SRR0/SRR1, which a level interrupt may disturb. r1 = frame. */
level_save_mmu:
	mfspr	%r9, SPRN_MAS0
	stw	%r9, PT_MAS0(%r1)
	mfspr	%r9, SPRN_MAS1
	stw	%r9, PT_MAS1(%r1)
	mfspr	%r9, SPRN_MAS2
	stw	%r9, PT_MAS2(%r1)
	mfspr	%r9, SPRN_MAS3
	stw	%r9, PT_MAS3(%r1)
	mfspr	%r9, SPRN_MAS6
	stw	%r9, PT_MAS6(%r1)
	mfspr	%r9, SPRN_SRR0
	stw	%r9, PT_SRR0(%r1)
	mfspr	%r9, SPRN_SRR1
	stw	%r9, PT_SRR1(%r1)
	blr

/* Puts back what level_save_mmu saved, and r13-r31. */
#define LEVEL_RESTORE_MMU                        \
	lwz	%r9, PT_SRR0(%r1);               \
	mtspr	SPRN_SRR0, %r9;                  \
	lwz	%r9, PT_SRR1(%r1);               \
	mtspr	SPRN_SRR1, %r9;                  \
	lwz	%r9, PT_MAS0(%r1);               \
	mtspr	SPRN_MAS0, %r9;                  \
	lwz	%r9, PT_MAS1(%r1);               \
	mtspr	SPRN_MAS1, %r9;                  \
	lwz	%r9, PT_MAS2(%r1);               \
	mtspr	SPRN_MAS2, %r9;                  \
	lwz	%r9, PT_MAS3(%r1);               \
	mtspr	SPRN_MAS3, %r9;                  \
	lwz	%r9, PT_MAS6(%r1);               \
	mtspr	SPRN_MAS6, %r9;                  \
	lmw	%r13, PT_GPR(13)(%r1)

/* Back into kernel code from a level interrupt: everything from the frame. */
#define LEVEL_RESTORE_TAIL(srr0, srr1)           \
	lwz	%r0, PT_GPR(0)(%r1);             \
	lwz	%r2, PT_GPR(2)(%r1);             \
	lwz	%r3, PT_GPR(3)(%r1);             \
	lwz	%r4, PT_GPR(4)(%r1);             \
	lwz	%r5, PT_GPR(5)(%r1);             \
	lwz	%r6, PT_GPR(6)(%r1);             \
	lwz	%r7, PT_GPR(7)(%r1);             \
	lwz	%r8, PT_GPR(8)(%r1);             \
	lwz	%r9, PT_XER(%r1);                \
	mtxer	%r9;                             \
	lwz	%r9, PT_CTR(%r1);                \
	mtctr	%r9;                             \
	stwcx.	%r9, 0, %r1;                     \
	lwz	%r9, PT_LINK(%r1);               \
	mtlr	%r9;                             \
	lwz	%r9, PT_CCR(%r1);                \
	mtcr	%r9;                             \
	lwz	%r9, PT_DAR(%r1);                \
	mtspr	SPRN_DEAR, %r9;                  \
	lwz	%r9, PT_DSISR(%r1);              \
	mtspr	SPRN_ESR, %r9;                   \
	lwz	%r9, PT_NIP(%r1);                \
	mtspr	srr0, %r9;                       \
	lwz	%r9, PT_MSR(%r1);                \
	mtspr	srr1, %r9;                       \
	li	%r9, 0;                          \
	stw	%r9, FRAME_MARKER(%r1);          \
	lwz	%r9, PT_GPR(9)(%r1);             \
	lwz	%r10, PT_GPR(10)(%r1);           \
	lwz	%r11, PT_GPR(11)(%r1);           \
	lwz	%r12, PT_GPR(12)(%r1);           \
	lwz	%r1, PT_GPR(1)(%r1)

_GLOBAL(critical_exception_return)
	LEVEL_RESTORE_MMU
	lwz	%r9, PT_MSR(%r1)
	andi.	%r9, %r9, MSR_PR
	bne	exception_return
	LEVEL_RESTORE_TAIL(SPRN_CSRR0, SPRN_CSRR1)
	rfci

_GLOBAL(debug_exception_return)
	LEVEL_RESTORE_MMU
	lwz	%r9, PT_CSRR0(%r1)
	mtspr	SPRN_CSRR0, %r9
	lwz	%r9, PT_CSRR1(%r1)
	mtspr	SPRN_CSRR1, %r9
	lwz	%r9, PT_MSR(%r1)
	andi.	%r9, %r9, MSR_PR
	bne	exception_return
	LEVEL_RESTORE_TAIL(SPRN_DSRR0, SPRN_DSRR1)
	rfdi

_GLOBAL(machine_check_return)
	LEVEL_RESTORE_MMU
	lwz	%r9, PT_CSRR0(%r1)
	mtspr	SPRN_CSRR0, %r9
	lwz	%r9, PT_CSRR1(%r1)
	mtspr	SPRN_CSRR1, %r9
	lwz	%r9, PT_DSRR0(%r1)
	mtspr	SPRN_DSRR0, %r9
	lwz	%r9, PT_DSRR1(%r1)
	mtspr	SPRN_DSRR1, %r9
	lwz	%r9, PT_MSR(%r1)
	andi.	%r9, %r9, MSR_PR
	bne	exception_return
	LEVEL_RESTORE_TAIL(SPRN_MCSRR0, SPRN_MCSRR1)
	rfmci

/*
 * Called by bl from a prologue whose interrupted context was kernel mode
 * (r1 = frame, r2 = current). An interrupted idle wait returns, once the
 * handler is done, to the idle routine's caller; a sleeping task returns
 * at once with the interrupt left pending.
 */
kernel_entry_idle_check:
	lwz	%r9, TASK_THREAD + THREAD_LOCAL_FLAGS(%r2)
	andi.	%r10, %r9, LOCAL_FLAG_NAPPING
	beq	1f
	rlwinm	%r9, %r9, 0, 0, 30
	stw	%r9, TASK_THREAD + THREAD_LOCAL_FLAGS(%r2)
	lwz	%r10, PT_LINK(%r1)
	stw	%r10, PT_NIP(%r1)
	blr
1:	andi.	%r10, %r9, LOCAL_FLAG_SLEEPING
	beqlr
	rlwinm	%r9, %r9, 0, 31, 29
	stw	%r9, TASK_THREAD + THREAD_LOCAL_FLAGS(%r2)
	mr	%r11, %r1
	lwz	%r10, PT_MSR(%r1)
	rlwinm	%r10, %r10, 0, 17, 15		/* MSR[EE] off */
	lwz	%r12, PT_LINK(%r1)
	b	quick_exception_return

/*
 * The idle wait: doze (or nap, with the data cache flushed first) until
 * an interrupt; the interrupt's return lands in this routine's caller.
 */
_GLOBAL(e500_idle_wait)
	lwz	%r4, TASK_THREAD + THREAD_LOCAL_FLAGS(%r2)
	ori	%r4, %r4, LOCAL_FLAG_NAPPING
	stw	%r4, TASK_THREAD + THREAD_LOCAL_FLAGS(%r2)
	lis	%r5, 0x0080			/* HID0[DOZE] */
	LOAD_ADDR(%r4, powersave_nap_flag)
	lwz	%r4, 0(%r4)
	cmpwi	%r4, 0
	beq	2f
	/* Displacement flush: read twice the data cache's size of kernel memory. */
	lis	%r6, KERNELBASE >> 16
	li	%r7, 2048
	mtctr	%r7
1:	lwz	%r7, 0(%r6)
	addi	%r6, %r6, 32
	bdnz	1b
	lis	%r5, 0x0040			/* HID0[NAP] */
2:	mfspr	%r4, SPRN_HID0
	rlwinm	%r4, %r4, 0, 11, 7		/* doze, nap and sleep off */
	or	%r4, %r4, %r5
	msync
	mtspr	SPRN_HID0, %r4
	isync
	mfmsr	%r7
	oris	%r7, %r7, MSR_WE >> 16
	ori	%r7, %r7, MSR_EE
	msync
	mtmsr	%r7
	isync
3:	b	3b

/* sched_fork_tail(struct task_struct *), a C++ function. */
#define SCHED_FORK_TAIL _Z15sched_fork_tailP11task_struct

/*
 * First returns of new tasks (r3 = the task switched from, r1 = the
 * child's exception frame for the user forms, r14/r15 = function and
 * argument for the thread forms).
 */
_GLOBAL(fork_child_return)
	bl	SCHED_FORK_TAIL
	lmw	%r13, PT_GPR(13)(%r1)
	li	%r3, 0
	b	syscall_return_path

_GLOBAL(user_thread_start)
	bl	SCHED_FORK_TAIL
	mtctr	%r14
	mr	%r3, %r15
	bctrl
	/* The program's registers, never the kernel's, go out to user mode. */
	lmw	%r13, PT_GPR(13)(%r1)
	li	%r3, 0
	b	syscall_return_path

_GLOBAL(kernel_thread_start)
	bl	SCHED_FORK_TAIL
	mtctr	%r14
	mr	%r3, %r15
	bctrl
	/* A kernel thread's function must not return. */
	trap

/*
 * SPE unavailable from user mode (r1 = the user frame, r2 = current): the
 * unit on, the accumulator and the upper register halves back from the
 * thread; the lower halves are the task's own. Uses only registers the
 * quick return restores.
 */
spe_load_state:
	mfmsr	%r5
	oris	%r5, %r5, MSR_SPE >> 16
	mtmsr	%r5
	isync
	lwz	%r9, PT_MSR(%r1)
	oris	%r9, %r9, MSR_SPE >> 16
	stw	%r9, PT_MSR(%r1)
	addi	%r4, %r2, TASK_THREAD
	li	%r5, 1
	stw	%r5, THREAD_USED_SPE(%r4)
	evldd	%r5, THREAD_ACC(%r4)
	evmra	%r5, %r5
	.irp n, 0,1,2,3,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	lwz	%r5, THREAD_EVR + 4 * \n(%r4)
	evmergelo %r\n, %r5, %r\n
	.endr
	lwz	%r6, THREAD_EVR + 4 * 4(%r4)
	evmergelo %r4, %r6, %r4
	lwz	%r6, THREAD_EVR + 4 * 5(%r4)
	evmergelo %r5, %r6, %r5
	lwz	%r5, THREAD_EVR + 4 * 6(%r4)
	evmergelo %r6, %r5, %r6
	mr	%r11, %r1
	lwz	%r10, PT_MSR(%r1)
	lwz	%r12, PT_NIP(%r1)
	b	quick_exception_return

/*
 * spe_save_state(task): the upper halves of r0-r31 and the accumulator into
 * the thread; the unit is given up in the task's user frame. SPE must be on.
 */
_GLOBAL(spe_save_state)
	addi	%r4, %r3, TASK_THREAD
	addi	%r5, %r4, THREAD_EVR		/* the store's offset reaches 124 bytes */
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	evstwwe	%r\n, 4 * \n(%r5)
	.endr
	evxor	%r6, %r6, %r6
	evmwumiaa %r6, %r6, %r6
	evstdd	%r6, THREAD_ACC(%r4)
	lwz	%r5, 4(%r4)			/* thread_struct.regs */
	cmpwi	%r5, 0
	beqlr
	lwz	%r6, 33 * 4(%r5)		/* regs->msr */
	rlwinm	%r6, %r6, 0, 7, 5		/* MSR[SPE] off */
	stw	%r6, 33 * 4(%r5)
	blr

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
