/*
 * A user program that keeps values in the SPE unit across system calls
 * that switch to another program doing the same: r31 holds a seed, r30
 * the number of rounds. The upper halves of r14-r29 get seed + n and the
 * accumulator seed:~seed; each round yields the processor and then checks
 * them all. exit_group(5) when every round found them kept, exit_group(1)
 * at the first that did not. Position independent, calls by number.
 */
	.section .rodata, "a"
	.balign	4

	.globl	spe_keeper_prog
spe_keeper_prog:
	.irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29
	addi	%r5, %r31, \n
	evmergelo %r\n, %r5, %r\n
	.endr
	not	%r6, %r31
	evmergelo %r5, %r31, %r6
	evmra	%r5, %r5
1:	li	%r0, 158		/* sched_yield() */
	sc
	.irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29
	evmergehi %r5, %r\n, %r\n
	addi	%r6, %r31, \n
	cmpw	%r5, %r6
	bne	2f
	.endr
	evxor	%r7, %r7, %r7		/* the accumulator plus 0 * 0 */
	evmwumiaa %r7, %r7, %r7
	evmergehi %r5, %r7, %r7
	cmpw	%r5, %r31
	bne	2f
	not	%r6, %r31
	cmpw	%r7, %r6
	bne	2f
	addic.	%r30, %r30, -1
	bne	1b
	li	%r0, 234		/* exit_group(5) */
	li	%r3, 5
	sc
2:	li	%r0, 234		/* exit_group(1) */
	li	%r3, 1
	sc
	.globl	spe_keeper_prog_end
spe_keeper_prog_end:
