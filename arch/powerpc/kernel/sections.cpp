// The image's read-only data and its data, as the linker script bounds them.
#include <zelvo/sections.h>

// Answers address and size questions from linker symbols, whose addresses, not contents, are the
// values.
extern char __start_rodata[], __end_rodata[];
extern char _stext[], _etext[], _sdata[], _edata[], __init_begin[], __init_end[], __bss_start[], __bss_stop[];

bool is_kernel_rodata(unsigned long addr)
{
	// The end symbol lies just past the section, so it is excluded.
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}

// True for initialised data and bss, tested separately so that a gap between them does not count.
bool is_kernel_image_data(unsigned long addr)
{
	return (addr >= (unsigned long)_sdata && addr < (unsigned long)_edata) ||
	       (addr >= (unsigned long)__bss_start && addr < (unsigned long)__bss_stop);
}

void kernel_image_section_sizes(struct image_section_sizes *sizes)
{
	// Subtracting char pointers gives bytes.
	sizes->code = (unsigned long)(_etext - _stext);
	sizes->rwdata = (unsigned long)(_edata - _sdata);
	sizes->rodata = (unsigned long)(__end_rodata - __start_rodata);
	sizes->init = (unsigned long)(__init_end - __init_begin);
	sizes->bss = (unsigned long)(__bss_stop - __bss_start);
}
