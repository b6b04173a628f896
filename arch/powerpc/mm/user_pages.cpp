/*
 * User pages for the page-reference code. The image runs no user process
 * yet, so there is no user page to reach or map.
 */
#include <zelvo/gup.h>
#include <zelvo/errno.h>

int arch_user_page_probe(unsigned long addr, bool write) { return -EFAULT; }

int arch_user_page_map(unsigned long addr, struct page *page) { return -EFAULT; }
