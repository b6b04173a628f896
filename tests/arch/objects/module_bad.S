/* A module with a resident trampoline section only, and no init code. */
	.section .text, "ax"
	.globl	bad
bad:
	b	far_fn
	.section .plt, "aw", @nobits
