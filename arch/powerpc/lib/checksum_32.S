/*
 * Internet-checksum loops: the partial sum, and the copy that sums what it
 * moves. Words are added on the carry chain, whose end-around carry is
 * added once at the end; no instruction between the adds touches XER[CA].
 * Every access of the copy is in the exception table: a fault ends it with
 * a sum of 0, which a finished copy (started from 0xffffffff) never has.
 */
#include <arch/ppc_asm.h>

#define L1_LINE 32

#define EX(insn, fixup)                  \
	.pushsection __ex_table, "a";    \
	.balign 4;                       \
	.long insn - ., fixup - .;       \
	.popsection

	.text

/* __wsum __csum_partial(r3 = buff, r4 = len, r5 = sum): not folded. */
_GLOBAL(__csum_partial)
	addic	%r5, %r5, 0		/* clears the carry */
	cmpwi	%r4, 4
	blt	3f
	andi.	%r6, %r3, 2
	beq	1f
	lhz	%r6, 0(%r3)
	addi	%r3, %r3, 2
	addi	%r4, %r4, -2
	adde	%r5, %r5, %r6
1:	srwi	%r6, %r4, 2		/* words */
	clrlwi.	%r7, %r6, 30		/* taken singly */
	beq	2f
	mtctr	%r7
4:	lwz	%r8, 0(%r3)
	addi	%r3, %r3, 4
	adde	%r5, %r5, %r8
	bdnz	4b
2:	srwi.	%r7, %r6, 2		/* groups of four */
	beq	3f
	mtctr	%r7
5:	lwz	%r8, 0(%r3)
	lwz	%r9, 4(%r3)
	lwz	%r10, 8(%r3)
	lwz	%r11, 12(%r3)
	adde	%r5, %r5, %r8
	adde	%r5, %r5, %r9
	adde	%r5, %r5, %r10
	adde	%r5, %r5, %r11
	addi	%r3, %r3, 16
	bdnz	5b
3:	andi.	%r6, %r4, 2
	beq	6f
	lhz	%r6, 0(%r3)
	addi	%r3, %r3, 2
	adde	%r5, %r5, %r6
6:	andi.	%r6, %r4, 1
	beq	7f
	lbz	%r6, 0(%r3)
	slwi	%r6, %r6, 8
	adde	%r5, %r5, %r6
7:	addze	%r3, %r5
	blr

/* One line from r3 to r4, summed into r6; uses r7-r10. */
.macro CS_LINE
80:	dcbz	0, %r4
81:	lwz	%r7, 0(%r3)
82:	lwz	%r8, 4(%r3)
83:	lwz	%r9, 8(%r3)
84:	lwz	%r10, 12(%r3)
85:	stw	%r7, 0(%r4)
86:	stw	%r8, 4(%r4)
87:	stw	%r9, 8(%r4)
88:	stw	%r10, 12(%r4)
	adde	%r6, %r6, %r7
	adde	%r6, %r6, %r8
	adde	%r6, %r6, %r9
	adde	%r6, %r6, %r10
89:	lwz	%r7, 16(%r3)
90:	lwz	%r8, 20(%r3)
91:	lwz	%r9, 24(%r3)
92:	lwz	%r10, 28(%r3)
93:	stw	%r7, 16(%r4)
94:	stw	%r8, 20(%r4)
95:	stw	%r9, 24(%r4)
96:	stw	%r10, 28(%r4)
	adde	%r6, %r6, %r7
	adde	%r6, %r6, %r8
	adde	%r6, %r6, %r9
	adde	%r6, %r6, %r10
	addi	%r3, %r3, L1_LINE
	addi	%r4, %r4, L1_LINE
	EX(80b, csum_copy_fault)
	EX(81b, csum_copy_fault)
	EX(82b, csum_copy_fault)
	EX(83b, csum_copy_fault)
	EX(84b, csum_copy_fault)
	EX(85b, csum_copy_fault)
	EX(86b, csum_copy_fault)
	EX(87b, csum_copy_fault)
	EX(88b, csum_copy_fault)
	EX(89b, csum_copy_fault)
	EX(90b, csum_copy_fault)
	EX(91b, csum_copy_fault)
	EX(92b, csum_copy_fault)
	EX(93b, csum_copy_fault)
	EX(94b, csum_copy_fault)
	EX(95b, csum_copy_fault)
	EX(96b, csum_copy_fault)
.endm

/*
 * __wsum csum_partial_copy_generic(r3 = src, r4 = dst, r5 = len). The
 * destination's alignment drives the copy. The odd leading bytes (k of
 * them, k < 4) are gathered into one big-endian value; when k is odd every
 * later word sits one byte off its place in the data, so the sum is
 * rotated by 8 at the end.
 */
_GLOBAL(csum_partial_copy_generic)
	li	%r6, -1
	addic	%r6, %r6, 0		/* clears the carry */
	li	%r11, 0			/* k */
	neg	%r0, %r4
	clrlwi	%r0, %r0, 27		/* bytes up to the destination's next line */
	cmplw	%r0, %r5
	bgt	cs_tail
	subf	%r5, %r0, %r5
	clrlwi.	%r11, %r0, 30
	beq	1f
	mtctr	%r11
	li	%r12, 0
2:
70:	lbz	%r7, 0(%r3)
71:	stb	%r7, 0(%r4)
	addi	%r3, %r3, 1
	addi	%r4, %r4, 1
	slwi	%r12, %r12, 8
	or	%r12, %r12, %r7
	bdnz	2b
	adde	%r6, %r6, %r12
1:	srwi.	%r7, %r0, 2
	beq	3f
	mtctr	%r7
4:
72:	lwz	%r8, 0(%r3)
73:	stw	%r8, 0(%r4)
	addi	%r3, %r3, 4
	addi	%r4, %r4, 4
	adde	%r6, %r6, %r8
	bdnz	4b
3:	srwi.	%r7, %r5, 5
	clrlwi	%r5, %r5, 27
	beq	cs_tail
	/* Touch ahead as the plain copy does: none, one or four lines. */
	li	%r0, 0
	cmplwi	%r7, 1
	ble	6f
	li	%r0, 1
	cmplwi	%r7, 4
	ble	5f
	li	%r0, 4
5:	mtctr	%r0
	li	%r12, 0
7:	dcbt	%r12, %r3
	addi	%r12, %r12, L1_LINE
	bdnz	7b
6:	slwi	%r12, %r0, 5
	subf.	%r7, %r0, %r7
	beq	8f
	mtctr	%r7
cs_lines_ahead:
	dcbt	%r12, %r3
	CS_LINE
	bdnz	cs_lines_ahead
8:	cmplwi	%r0, 0
	beq	cs_tail
	mtctr	%r0
cs_lines_last:
	CS_LINE
	bdnz	cs_lines_last
cs_tail:
	srwi.	%r7, %r5, 2
	beq	1f
	mtctr	%r7
2:
74:	lwz	%r8, 0(%r3)
75:	stw	%r8, 0(%r4)
	addi	%r3, %r3, 4
	addi	%r4, %r4, 4
	adde	%r6, %r6, %r8
	bdnz	2b
1:	andi.	%r7, %r5, 2
	beq	3f
76:	lhz	%r8, 0(%r3)
77:	sth	%r8, 0(%r4)
	addi	%r3, %r3, 2
	addi	%r4, %r4, 2
	adde	%r6, %r6, %r8
3:	andi.	%r7, %r5, 1
	beq	4f
78:	lbz	%r8, 0(%r3)
79:	stb	%r8, 0(%r4)
	slwi	%r8, %r8, 8
	adde	%r6, %r6, %r8
4:	addze	%r6, %r6
	andi.	%r11, %r11, 1
	beq	5f
	rotlwi	%r6, %r6, 8
5:	mr	%r3, %r6
	blr

	.pushsection .text.fixup, "ax"
csum_copy_fault:
	li	%r3, 0
	blr
	.popsection
	EX(70b, csum_copy_fault)
	EX(71b, csum_copy_fault)
	EX(72b, csum_copy_fault)
	EX(73b, csum_copy_fault)
	EX(74b, csum_copy_fault)
	EX(75b, csum_copy_fault)
	EX(76b, csum_copy_fault)
	EX(77b, csum_copy_fault)
	EX(78b, csum_copy_fault)
	EX(79b, csum_copy_fault)
