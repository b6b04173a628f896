/* The sync and asynchronous-I/O program of usr/, as bytes in the test image. */
	.section .rodata, "a"
	.balign	4
	.globl	user_prog_aio_sync
user_prog_aio_sync:
	.incbin	USR_PROG_AIO_SYNC
	.globl	user_prog_aio_sync_end
user_prog_aio_sync_end:
