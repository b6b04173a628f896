/* Bounds of the kernel image's sections (from the linker script). */
#pragma once

#include <zelvo/types.h>

/* Whether an address lies in the kernel's read-only data (the architecture knows its image). */
bool is_kernel_rodata(unsigned long addr);
