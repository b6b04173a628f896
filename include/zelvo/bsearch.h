/* Binary search of a sorted array (lib/bsearch.cpp). */
#pragma once

#include <zelvo/types.h>

/* cmp(key, element); any one of several matching elements may be returned. */
void *bsearch(const void *key, const void *base, size_t num, size_t size,
	      int (*cmp)(const void *key, const void *elt));
