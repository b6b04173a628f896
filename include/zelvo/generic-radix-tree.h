/*
 * Generic radix tree: a sparse, growable array of fixed-size elements kept
 * in whole 4 KiB pages. Leaves hold element bytes; interior pages hold 1024
 * page pointers. Elements never move once they exist and never straddle two
 * pages.
 */
#pragma once

#include <zelvo/types.h>

#define GENRADIX_PAGE_SHIFT 12
#define GENRADIX_PAGE_SIZE (1UL << GENRADIX_PAGE_SHIFT)
#define GENRADIX_ARY (GENRADIX_PAGE_SIZE / sizeof(void *))
#define GENRADIX_ARY_SHIFT 10
#define GENRADIX_MAX_DEPTH 2

static_assert(GENRADIX_ARY == 1U << GENRADIX_ARY_SHIFT);

struct genradix_root;

/* The root: the top page's address with the depth (0 to 2) in the low bits. */
struct genradix {
	struct genradix_root *root;
};

/* An iteration position: byte offset and element number (all ones: finished). */
struct genradix_pos {
	size_t offset;
	size_t pos;
};

#define GENRADIX_INIT(name) { .root = NULL }
#define DEFINE_GENRADIX(name) struct genradix name = GENRADIX_INIT(name)

static inline void genradix_init(struct genradix *radix)
{
	radix->root = NULL;
}

void *__genradix_ptr(struct genradix *radix, size_t offset);
void *__genradix_ptr_alloc(struct genradix *radix, size_t offset, gfp_t gfp);
int __genradix_prealloc(struct genradix *radix, size_t size, gfp_t gfp);
void *__genradix_iter_peek(struct genradix_pos *iter, struct genradix *radix,
			   size_t objs_per_page);
void __genradix_free(struct genradix *radix);

/* ---- The typed layer: element i of size s at a byte offset ----------------- */

static inline size_t genradix_objs_per_page(size_t obj_size)
{
	return GENRADIX_PAGE_SIZE / obj_size;
}

static inline size_t __genradix_idx_to_offset(size_t idx, size_t obj_size)
{
	size_t per_page = genradix_objs_per_page(obj_size);

	return (idx / per_page) * GENRADIX_PAGE_SIZE + (idx % per_page) * obj_size;
}

static inline void *genradix_ptr(struct genradix *radix, size_t idx, size_t obj_size)
{
	return __genradix_ptr(radix, __genradix_idx_to_offset(idx, obj_size));
}

static inline void *genradix_ptr_alloc(struct genradix *radix, size_t idx, size_t obj_size,
				       gfp_t gfp)
{
	return __genradix_ptr_alloc(radix, __genradix_idx_to_offset(idx, obj_size), gfp);
}

static inline int genradix_prealloc(struct genradix *radix, size_t nr, size_t obj_size,
				    gfp_t gfp)
{
	size_t per_page = genradix_objs_per_page(obj_size);

	return __genradix_prealloc(radix, ((nr) + (per_page) - 1) / (per_page) * GENRADIX_PAGE_SIZE,
				   gfp);
}

static inline void genradix_iter_init(struct genradix_pos *iter, size_t idx, size_t obj_size)
{
	iter->offset = __genradix_idx_to_offset(idx, obj_size);
	iter->pos = idx;
}

static inline void *genradix_iter_peek(struct genradix_pos *iter, struct genradix *radix,
				       size_t obj_size)
{
	return __genradix_iter_peek(iter, radix, genradix_objs_per_page(obj_size));
}

/* Step to the next element; the last element of a page is followed by the next page. */
static inline void genradix_iter_advance(struct genradix_pos *iter, size_t obj_size)
{
	if (iter->offset + obj_size < iter->offset) {
		iter->offset = (size_t)-1;
		iter->pos = (size_t)-1;
		return;
	}
	iter->offset += obj_size;
	if ((iter->offset & (GENRADIX_PAGE_SIZE - 1)) + obj_size > GENRADIX_PAGE_SIZE) {
		iter->offset = (iter->offset | (GENRADIX_PAGE_SIZE - 1)) + 1;
		if (!iter->offset) {
			iter->offset = (size_t)-1;
			iter->pos = (size_t)-1;
			return;
		}
	}
	iter->pos++;
}

static inline void genradix_free(struct genradix *radix)
{
	__genradix_free(radix);
}
