/*
 * A user program that maps anonymous memory a megabyte at a time and
 * writes to every page of it, without end; position independent, system
 * calls by number. Only a failed mapping ends it, with exit_group(1).
 */
	.section .rodata, "a"
	.balign	4

	.globl	oom_hog_prog
oom_hog_prog:
1:	li	%r0, 90			/* mmap(0, 1 MiB, read and write, private anonymous, -1, 0) */
	li	%r3, 0
	lis	%r4, 0x10
	li	%r5, 3
	li	%r6, 0x22
	li	%r7, -1
	li	%r8, 0
	sc
	bso	3f
	addis	%r9, %r3, 0x10		/* the end of the new mapping */
2:	stw	%r9, 0(%r3)		/* each page's first touch faults it in */
	addi	%r3, %r3, 0x1000
	cmplw	%r3, %r9
	blt	2b
	b	1b
3:	li	%r0, 234		/* exit_group(1) */
	li	%r3, 1
	sc
	.globl	oom_hog_prog_end
oom_hog_prog_end:
