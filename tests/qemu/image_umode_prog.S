/*
 * Two tiny user programs, copied into a user page by the test image and
 * run there; position independent, system calls by number.
 */
	.section .rodata, "a"
	.balign	4

/* write, grow the break, touch the two new pages and exit_group(7). */
	.globl	umode_hello_prog
umode_hello_prog:
	bl	1f
1:	mflr	%r31
	li	%r0, 4			/* write(1, msg, len) */
	li	%r3, 1
	addi	%r4, %r31, msg - 1b
	li	%r5, msg_end - msg
	sc
	mr	%r29, %r3
	li	%r0, 45			/* brk(0): the break in force */
	li	%r3, 0
	sc
	mr	%r30, %r3
	addi	%r3, %r30, 0x2000	/* brk(+8 KiB) */
	li	%r0, 45
	sc
	addi	%r4, %r30, 0x2000
	cmpw	%r3, %r4
	bne	2f
	li	%r5, 0x5a		/* first touches of the new heap pages */
	stw	%r5, 0(%r30)
	stw	%r5, 0x1000(%r30)
	lwz	%r6, 0x1000(%r30)
	cmpw	%r6, %r5
	bne	2f
	stwu	%r1, -16(%r1)		/* and of the stack page */
	cmpwi	%r29, msg_end - msg
	bne	2f
	li	%r0, 234		/* exit_group(7) */
	li	%r3, 7
	sc
2:	li	%r0, 234		/* exit_group(1): something was wrong */
	li	%r3, 1
	sc
msg:	.ascii	"umode: hello from user mode\n"
msg_end:
	.balign	4
	.globl	umode_hello_prog_end
umode_hello_prog_end:

/* A read of address 0; the exit_group(2) after it must never run. */
	.globl	umode_segv_prog
umode_segv_prog:
	li	%r3, 0
	lwz	%r4, 0(%r3)
	li	%r0, 234
	li	%r3, 2
	sc
	.globl	umode_segv_prog_end
umode_segv_prog_end:
