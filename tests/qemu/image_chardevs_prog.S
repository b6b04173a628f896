/* The character-device program of usr/, as bytes in its test image. */
	.section .rodata, "a"
	.balign	4
	.globl	user_prog_chardevs
user_prog_chardevs:
	.incbin	USR_PROG_CHARDEVS
	.globl	user_prog_chardevs_end
user_prog_chardevs_end:
