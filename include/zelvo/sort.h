/* In-place heapsort of fixed-size elements (lib/sort.cpp). */
#pragma once

#include <zelvo/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef int (*cmp_r_func_t)(const void *a, const void *b, const void *priv);
typedef void (*swap_func_t)(void *a, void *b, int size);
typedef void (*swap_r_func_t)(void *a, void *b, int size, const void *priv);

/*
 * Small integers that stand in the swap slot of sort_r. A null swap asks
 * for the choice by element size, which then lands on one of the first three.
 */
#define SORT_SWAP_WORDS_64 ((swap_r_func_t)0)
#define SORT_SWAP_WORDS_32 ((swap_r_func_t)1)
#define SORT_SWAP_BYTES ((swap_r_func_t)2)
#define SORT_SWAP_WRAPPER ((swap_r_func_t)3)

/* The context of sort_r when its compare is null or its swap is SORT_SWAP_WRAPPER. */
struct sort_wrapper {
	cmp_func_t cmp;
	swap_func_t swap;
};

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap,
	    const void *priv);
void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);
