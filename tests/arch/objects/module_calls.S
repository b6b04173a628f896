/*
 * A module's code as the relocation tests need it: calls to one external
 * symbol with two addends, a call within reach, the halfword and word
 * relocations, calls from init code and a debug section's call.
 */
	.section .text, "ax"
	.globl	calls
calls:
	bl	far_fn
	bl	far_fn
	bl	far_fn + 8
	bl	near_fn
	lis	%r3, data_sym@ha
	addi	%r3, %r3, data_sym@l
	lis	%r4, data_sym@h
	blr

	.section .init.text, "ax"
	.globl	init_calls
init_calls:
	bl	far_fn
	bl	other_fn
	blr

	.section .data, "aw"
	.globl	words
words:
	.long	data_sym
	.long	data_sym - .

	/* Never loaded: its calls must not be counted. */
	.section .debug_calls, "", @progbits
	bl	far_fn + 16

	.section .plt, "aw", @nobits
	.section .init.plt, "aw", @nobits
