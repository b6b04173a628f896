// The host's "read-only data": everything between the end of the test
// program's text and the start of its writable data, where string literals
// and constant tables lie.
//
// The kernel image's bounds that the processor layer reads are absolute
// symbols at the addresses an image would give them (the host linker
// supplies _etext itself, the end of the test program's text).
#include <zelvo/sections.h>

extern "C" char etext[], __data_start[];

bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)etext && addr < (unsigned long)__data_start;
}

__asm__(".globl _stext\n\t.set _stext, 0xc0000000\n\t"
	".globl __init_begin\n\t.set __init_begin, 0xc1000000\n\t"
	".globl _sinittext\n\t.set _sinittext, 0xc1000000\n\t"
	".globl _einittext\n\t.set _einittext, 0xc1010000\n\t"
	".globl __init_end\n\t.set __init_end, 0xc1020000\n\t"
	".globl __bss_stop\n\t.set __bss_stop, 0xc1100000");

// No kernel image lies in the host's RAM arena.
void kernel_image_section_sizes(struct image_section_sizes *sizes)
{
	sizes->code = sizes->rwdata = sizes->rodata = sizes->init = sizes->bss = 0;
}
