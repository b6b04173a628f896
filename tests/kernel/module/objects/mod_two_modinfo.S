/* Two ".modinfo" sections in one object. */
	.section .modinfo, "a", @progbits, unique, 1
	.asciz	"name=twoinfo"
	.section .modinfo, "a", @progbits, unique, 2
	.asciz	"license=GPL"
	.section .gnu.linkonce.this_module, "aw", @progbits
	.asciz	"twoinfo"
	.zero	352 - 8
	.section .plt, "ax", @nobits
	.section .init.plt, "ax", @nobits
	.text
	.globl	twoinfo_fn
twoinfo_fn:
	blr
