/* The network-namespace program of usr/, as bytes in the test image. */
	.section .rodata, "a"
	.balign	4
	.globl	user_prog_netns_unshare
user_prog_netns_unshare:
	.incbin	USR_PROG_NETNS_UNSHARE
	.globl	user_prog_netns_unshare_end
user_prog_netns_unshare_end:
