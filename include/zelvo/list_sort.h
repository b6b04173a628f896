/* Stable merge sort of a list (lib/list_sort.cpp). */
#pragma once

#include <zelvo/types.h>

typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
