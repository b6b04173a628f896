/*
 * A page fragment: len bytes from offset in page. A fragment may run over
 * several consecutive pages, and offset may exceed the page size.
 */
#pragma once

#include <zelvo/types.h>

struct page;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};
static_assert(sizeof(struct bio_vec) == 12);
static_assert(offsetof(struct bio_vec, bv_len) == 4);
static_assert(offsetof(struct bio_vec, bv_offset) == 8);
