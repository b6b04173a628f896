/* The module object, as bytes in the test image. */
	.section .rodata, "a"
	.balign	4
	.globl	test_module_image
test_module_image:
	.incbin	OBJ_MOD_QHELLO
	.globl	test_module_image_end
test_module_image_end:
