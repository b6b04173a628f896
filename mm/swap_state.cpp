// The swap cache's lines of the memory report. No swap area can be
// enabled yet, so the cache and the swap space are empty.
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/swap.h>

#include "internal.h"

static unsigned long swap_cache_pages;
static long free_swap_pages;
static unsigned long total_swap_pages;

void swap_cache_report(void)
{
	printk("%lu pages in swap cache\n", swap_cache_pages);
	printk("Free swap  = %ldkB\n", free_swap_pages << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", total_swap_pages << (PAGE_SHIFT - 10));
}

int swap_duplicate(swp_entry_t entry)
{
	(void)entry;
	return -ENOENT;
}

void swap_free(swp_entry_t entry) { (void)entry; }
