/*
 * One stub per system call. The C arguments already sit in r3-r8 where
 * the kernel reads them (a 64-bit one in an aligned pair, high word
 * first, as the calling convention places it), so a stub loads the
 * number into r0 and traps; on failure the kernel sets CR0's summary
 * overflow with the positive error number in r3, which the stub negates.
 */
#define SYSCALL(name, nr)				\
	.section .text.name, "ax", @progbits;		\
	.globl	name;					\
	.type	name, @function;			\
name:	li	%r0, nr;				\
	sc;						\
	bnslr;						\
	neg	%r3, %r3;				\
	blr;						\
	.size	name, . - name;

#include <ulib/syscall_list.h>

/* syscall(nr, a1..a6): the number comes in r3, the arguments one higher. */
	.section .text.syscall, "ax", @progbits
	.globl	syscall
	.type	syscall, @function
syscall:
	mr	%r0, %r3
	mr	%r3, %r4
	mr	%r4, %r5
	mr	%r5, %r6
	mr	%r6, %r7
	mr	%r7, %r8
	mr	%r8, %r9
	sc
	bnslr
	neg	%r3, %r3
	blr
	.size	syscall, . - syscall
