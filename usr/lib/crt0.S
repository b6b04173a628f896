/*
 * Program entry. The kernel enters here with r1 at argc and every other
 * register clear; the frame below gives the C code a null back chain and
 * the 16-byte stack alignment the calling convention asks for.
 */
	.section .text._start, "ax", @progbits
	.globl	_start
	.type	_start, @function
_start:
	mr	%r3, %r1
	clrrwi	%r1, %r1, 4
	li	%r0, 0
	stwu	%r0, -16(%r1)
	bl	start_main
	trap
	.size	_start, . - _start
