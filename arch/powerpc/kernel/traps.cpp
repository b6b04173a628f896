// Trap handling of the e500. So far only the test report_bug starts with;
// the exception handlers arrive with the exception entry code.
#include <zelvo/bug.h>
#include <arch/layout.h>

// Bug sites lie in the kernel's address space.
bool is_valid_bugaddr(unsigned long addr) { return addr >= KERNELBASE; }
