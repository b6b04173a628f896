/*
 * Copies to and from user memory, and its clearing. The callers open the
 * user-access window. Every load and store that may touch a user page is
 * listed in the exception table: the page-fault handler resumes at the
 * fix-up, which works out how much was not done. r5 always holds the bytes
 * still to copy, so the fix-ups only correct for a half-done line.
 */
#include <arch/ppc_asm.h>

#define L1_LINE 32

/* A fault at insn resumes at fixup. */
#define EX(insn, fixup)                  \
	.pushsection __ex_table, "a";    \
	.balign 4;                       \
	.long insn - ., fixup - .;       \
	.popsection

/*
 * One line from r4 to r6, both advanced, r5 reduced. The destination line
 * is allocated with dcbz, so it is never read from memory. A fault in the
 * second half has the first 16 bytes already stored.
 */
.macro CU_LINE
80:	dcbz	0, %r6
81:	lwz	%r7, 0(%r4)
82:	lwz	%r8, 4(%r4)
83:	lwz	%r9, 8(%r4)
84:	lwz	%r10, 12(%r4)
85:	stw	%r7, 0(%r6)
86:	stw	%r8, 4(%r6)
87:	stw	%r9, 8(%r6)
88:	stw	%r10, 12(%r6)
89:	lwz	%r7, 16(%r4)
90:	lwz	%r8, 20(%r4)
91:	lwz	%r9, 24(%r4)
92:	lwz	%r10, 28(%r4)
93:	stw	%r7, 16(%r6)
94:	stw	%r8, 20(%r6)
95:	stw	%r9, 24(%r6)
96:	stw	%r10, 28(%r6)
	addi	%r4, %r4, L1_LINE
	addi	%r6, %r6, L1_LINE
	addi	%r5, %r5, -L1_LINE
	EX(80b, cu_store_fault)
	EX(81b, cu_load_fault)
	EX(82b, cu_load_fault)
	EX(83b, cu_load_fault)
	EX(84b, cu_load_fault)
	EX(85b, cu_store_fault)
	EX(86b, cu_store_fault)
	EX(87b, cu_store_fault)
	EX(88b, cu_store_fault)
	EX(89b, cu_load_fault_half)
	EX(90b, cu_load_fault_half)
	EX(91b, cu_load_fault_half)
	EX(92b, cu_load_fault_half)
	EX(93b, cu_store_fault_half)
	EX(94b, cu_store_fault_half)
	EX(95b, cu_store_fault_half)
	EX(96b, cu_store_fault_half)
.endm

/* count (a register, may be 0) units from r4 to r6, r5 reduced; uses r8. */
.macro CU_UNITS count, ld, st, size
	cmplwi	\count, 0
	beq	98f
	mtctr	\count
97:
70:	\ld	%r8, 0(%r4)
71:	\st	%r8, 0(%r6)
	addi	%r4, %r4, \size
	addi	%r6, %r6, \size
	addi	%r5, %r5, -\size
	bdnz	97b
	EX(70b, cu_load_fault)
	EX(71b, cu_store_fault)
98:
.endm

	.text

/* unsigned long __copy_tofrom_user(r3 = to, r4 = from, r5 = n): bytes not copied. */
_GLOBAL(__copy_tofrom_user)
	mr	%r6, %r3
	/* Bytes up to the destination's next line; all of n if it ends before. */
	neg	%r0, %r3
	clrlwi	%r0, %r0, 27
	cmplw	%r0, %r5
	bgt	cu_tail
	clrlwi	%r7, %r0, 30
	CU_UNITS %r7, lbz, stb, 1
	srwi	%r7, %r0, 2
	CU_UNITS %r7, lwz, stw, 4
	srwi.	%r7, %r5, 5
	beq	cu_tail
	/* Touch up to four source lines ahead: none for one line, one for up to four. */
	li	%r11, 0
	cmplwi	%r7, 1
	ble	2f
	li	%r11, 1
	cmplwi	%r7, 4
	ble	1f
	li	%r11, 4
1:	mtctr	%r11
	li	%r12, 0
3:	dcbt	%r12, %r4
	addi	%r12, %r12, L1_LINE
	bdnz	3b
2:	slwi	%r12, %r11, 5
	subf.	%r7, %r11, %r7
	beq	4f
	mtctr	%r7
cu_lines_ahead:
	dcbt	%r12, %r4
	CU_LINE
	bdnz	cu_lines_ahead
4:	cmplwi	%r11, 0
	beq	cu_tail
	mtctr	%r11
cu_lines_last:
	CU_LINE
	bdnz	cu_lines_last
cu_tail:
	srwi	%r7, %r5, 2
	CU_UNITS %r7, lwz, stw, 4
	clrlwi	%r7, %r5, 30
	CU_UNITS %r7, lbz, stb, 1
	li	%r3, 0
	blr

	.pushsection .text.fixup, "ax"
cu_store_fault_half:
	addi	%r5, %r5, -16
cu_store_fault:
	/* A store fault: the destination is the bad one; no retry. */
	mr	%r3, %r5
	blr
cu_load_fault_half:
	addi	%r4, %r4, 16
	addi	%r6, %r6, 16
	addi	%r5, %r5, -16
cu_load_fault:
	/* A load fault: retry byte by byte, so the copy stops at the first unreadable byte. */
	mr	%r9, %r5
	cmplwi	%r5, 0
	beq	2f
	mtctr	%r5
1:
72:	lbz	%r8, 0(%r4)
73:	stb	%r8, 0(%r6)
	addi	%r4, %r4, 1
	addi	%r6, %r6, 1
	addi	%r5, %r5, -1
	bdnz	1b
2:	mr	%r3, %r5
	blr
cu_retry_store_fault:
	mr	%r3, %r9
	blr
	EX(72b, 2b)
	EX(73b, cu_retry_store_fault)
	.popsection

/*
 * unsigned long __arch_clear_user(r3 = addr, r4 = n): bytes not cleared.
 * After the first word, r6 runs 4 bytes behind the next word store (1 byte
 * behind a byte store), so a fault reports end - r6, up to 4 bytes more
 * than what is left.
 */
_GLOBAL(__arch_clear_user)
	li	%r0, 0
	add	%r7, %r3, %r4		/* end */
	cmplwi	%r4, 4
	bge	1f
	cmplwi	%r4, 0
	beq	9f
	mtctr	%r4
	addi	%r6, %r3, -1
60:	stbu	%r0, 1(%r6)
	bdnz	60b
9:	li	%r3, 0
	blr
1:
61:	stw	%r0, 0(%r3)
	beq	9b			/* n == 4 */
	clrrwi	%r6, %r3, 2
	/* From r6 + 4: bytes up to the next line, and bytes left. */
	addi	%r9, %r6, 4
	neg	%r10, %r9
	clrlwi	%r10, %r10, 27
	subf	%r8, %r9, %r7
	addi	%r11, %r10, L1_LINE
	cmplw	%r8, %r11
	blt	3f
	srwi.	%r11, %r10, 2
	beq	2f
	mtctr	%r11
62:	stwu	%r0, 4(%r6)
	bdnz	62b
2:	addi	%r9, %r6, 4
	subf	%r8, %r9, %r7
	srwi	%r11, %r8, 5
	mtctr	%r11
	li	%r12, 4
63:	dcbz	%r12, %r6
	addi	%r6, %r6, L1_LINE
	bdnz	63b
3:	addi	%r9, %r6, 4
	subf	%r8, %r9, %r7
	srwi.	%r11, %r8, 2
	beq	4f
	mtctr	%r11
64:	stwu	%r0, 4(%r6)
	bdnz	64b
4:	addi	%r9, %r6, 4
	subf.	%r8, %r9, %r7
	beq	9b
	addi	%r6, %r6, 3
	mtctr	%r8
65:	stbu	%r0, 1(%r6)
	bdnz	65b
	li	%r3, 0
	blr

	.pushsection .text.fixup, "ax"
cl_byte_fault:
	/* The short clear reports exactly what is left, never more than n. */
	subf	%r3, %r6, %r7
	addi	%r3, %r3, -1
	blr
cl_first_fault:
	mr	%r3, %r4
	blr
cl_fault:
	subf	%r3, %r6, %r7
	blr
	.popsection
	EX(60b, cl_byte_fault)
	EX(61b, cl_first_fault)
	EX(62b, cl_fault)
	EX(63b, cl_fault)
	EX(64b, cl_fault)
	EX(65b, cl_fault)
