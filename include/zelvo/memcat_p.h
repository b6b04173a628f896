/* Concatenation of null-terminated pointer arrays (lib/memcat_p.cpp). */
#pragma once

#include <zelvo/types.h>

/* A new array of a's pointers, then b's, then null; null when it cannot be allocated. */
void **__memcat_p(void **a, void **b);
#define memcat_p(a, b) ((__typeof__(*(a)) *)__memcat_p((void **)(a), (void **)(b)))
