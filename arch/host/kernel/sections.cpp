// The host's "read-only data": everything between the end of the test
// program's text and the start of its writable data, where string literals
// and constant tables lie.
#include <zelvo/sections.h>

extern "C" char etext[], __data_start[];

bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)etext && addr < (unsigned long)__data_start;
}
