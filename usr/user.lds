/*
 * User programs: static, at 0x10000000. Code and read-only data with the
 * headers in one segment (so the program headers are in memory for
 * AT_PHDR), data and bss in the next page-aligned one, and a stack that
 * is not executable.
 */
ENTRY(_start)

PHDRS
{
	text PT_LOAD FILEHDR PHDRS FLAGS(5);
	data PT_LOAD FLAGS(6);
	stack PT_GNU_STACK FLAGS(6);
}

SECTIONS
{
	. = 0x10000000 + SIZEOF_HEADERS;
	.text : { *(.text._start) *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.* .sdata2 .sdata2.*) } :text
	. = ALIGN(4096);
	.data : { *(.data .data.* .sdata .sdata.*) } :data
	.bss : { *(.sbss .sbss.* .bss .bss.* COMMON) } :data
	/DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame*) }
}
