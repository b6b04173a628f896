/* A 14-bit conditional branch to another object: no module may need it. */
	.section .text, "ax"
	.globl	cond
cond:
	beq	far_fn
	blr
	.section .plt, "aw", @nobits
	.section .init.plt, "aw", @nobits
