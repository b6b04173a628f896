/* Kernel page tables and the page-table entry format: the e500 definitions. */
#pragma once

#include <e500/pgtable.h>

#ifndef __ASSEMBLY__
/* The TLB-miss handlers read kernel entries straight from the tables: nothing more to do. */
static inline void arch_kernel_pte_changed(unsigned long addr, pte_t pte)
{
	(void)addr;
	(void)pte;
}
#endif
