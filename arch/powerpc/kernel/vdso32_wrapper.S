/*
 * The vDSO image in kernel data: page aligned, padded to the five pages
 * that programs map. An image that outgrows them fails to assemble here.
 */
	.section .data..vdso32, "aw"
	.balign	4096
	.globl	vdso32_start, vdso32_end
vdso32_start:
	.incbin	VDSO32_IMAGE
	.org	vdso32_start + 0x5000
vdso32_end:
