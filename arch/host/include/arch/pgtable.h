/* The e500 page tables, kept as data on the host: the same code fills and walks them. */
#pragma once

#include <e500/pgtable.h>

/*
 * A kernel entry of the vmalloc range was written or cleared: the host
 * mirrors RAM entries into mappings of its RAM file at that address, so the
 * range is really usable (arch/host/mm/ram.cpp).
 */
void arch_kernel_pte_changed(unsigned long addr, pte_t pte);
