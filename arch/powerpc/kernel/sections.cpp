// The image's read-only data, as the linker script bounds it.
#include <zelvo/sections.h>

extern char __start_rodata[], __end_rodata[];

bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}
