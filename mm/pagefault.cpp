/*
 * Page-fault-disabled sections: the caller may hold locks or run where
 * sleeping is not allowed (the copies that rely on them are in maccess.cpp).
 */
#include <zelvo/pagefault.h>

int pagefault_disable_count;
