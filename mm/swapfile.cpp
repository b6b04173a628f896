// Swap areas. No area can be switched on yet, so no slot is usable: the
// totals stay 0 until swap-on grows them.
#include <zelvo/swap.h>

long total_swap_pages;
