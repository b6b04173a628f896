/* The file-lock program of usr/, as bytes in the test image. */
	.section .rodata, "a"
	.balign	4
	.globl	user_prog_locks
user_prog_locks:
	.incbin	USR_PROG_LOCKS
	.globl	user_prog_locks_end
user_prog_locks_end:
