/*
 * Radix tree: the older interface to the XArray's tree. The same root
 * record, nodes and entry encoding, walked by its own routines; three tags
 * per entry (the XArray's marks), gang lookups, a chunk iterator and a
 * per-processor pool of preloaded nodes for insertions under a spin lock.
 */
#pragma once

#include <zelvo/kernel.h>
#include <zelvo/xarray.h>
#include <zelvo/preempt.h>

#define radix_tree_root xarray

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS
#define RADIX_TREE_INDEX_BITS 32
#define RADIX_TREE_MAX_PATH DIV_ROUND_UP(RADIX_TREE_INDEX_BITS, RADIX_TREE_MAP_SHIFT)
/* Enough nodes to grow the tree to the top and build a full path down. */
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

#define RADIX_TREE_RETRY XA_RETRY_ENTRY

/* The root's flags: the IDR-root bit, the node allocation mask, tag summaries. */
#define ROOT_IS_IDR ((gfp_t)XA_FLAGS_TRACK_FREE)
#define ROOT_TAG_SHIFT 26
#define ROOT_GFP_MASK ((gfp_t)0x3fffff0)

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask) xa_init_flags(root, mask)

static_assert(RADIX_TREE_PRELOAD_SIZE == 11);

static inline bool radix_tree_empty(const struct radix_tree_root *root)
{
	return READ_ONCE(root->xa_head) == NULL;
}

/* Internal entries (nodes, the retry entry) have low bits 10. */
static inline bool radix_tree_is_internal_node(const void *ptr)
{
	return xa_is_internal(ptr);
}

/* The chunk iterator: the slots of one node from index up to next_index. */
struct radix_chunk_iter {
	unsigned long index;
	unsigned long next_index;
	unsigned long tags;
	struct radix_tree_node *node;
};

/* The per-processor pool of preloaded nodes, chained through their parent. */
struct radix_tree_preloads {
	unsigned int nr;
	struct radix_tree_node *nodes;
};

extern struct radix_tree_preloads radix_tree_preloads;
extern struct kmem_cache *radix_tree_node_cachep;

/* Iteration flags: the tag number, tagged iteration, stop at the first gap. */
#define RADIX_TREE_ITER_TAG_MASK 0x0f
#define RADIX_TREE_ITER_TAGGED 0x10
#define RADIX_TREE_ITER_CONTIG 0x20

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp);
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void __radix_tree_replace(struct radix_tree_root *root, struct radix_tree_node *node,
			  void **slot, void *item);
void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item);
void radix_tree_iter_set_item(struct radix_tree_root *root, const struct radix_chunk_iter *iter,
			      void **slot, void *item);
void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_chunk_iter *iter,
			    void **slot);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root,
					     void ***results, unsigned long first_index,
					     unsigned int max_items, unsigned int tag);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index,
		       unsigned int tag);
void radix_tree_iter_untag(struct radix_tree_root *root, const struct radix_chunk_iter *iter,
			   unsigned int tag);
int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag);
void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_chunk_iter *iter,
			     unsigned int flags);
void **radix_tree_iter_resume(void **slot, struct radix_chunk_iter *iter);
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
void idr_preload(gfp_t gfp_mask);
void radix_tree_node_reclaim(struct callback_head *head);
void radix_tree_init(void);

/* The IDR's free-slot search (lib/radix-tree.cpp, used by lib/idr.cpp). */
void **idr_find_free_slot(struct radix_tree_root *root, struct radix_chunk_iter *iter,
			  gfp_t gfp, unsigned long max);
/* Frees a whole tree of nodes after a grace period (used by idr_destroy). */
void radix_tree_free_nodes(struct radix_tree_node *node);

/* Preloading leaves preemption disabled until the matching end call. */
static inline void radix_tree_preload_end(void)
{
	preempt_enable();
}

static inline void *radix_tree_deref_slot(void **slot)
{
	return READ_ONCE(*slot);
}

static inline bool radix_tree_deref_retry(const void *arg)
{
	return unlikely(radix_tree_is_internal_node(arg));
}

static inline bool radix_tree_exception(const void *arg)
{
	return unlikely((unsigned long)arg & 3UL);
}

/* ---- Chunk iteration ---------------------------------------------------- */

static inline void **radix_tree_iter_init(struct radix_chunk_iter *iter, unsigned long start)
{
	iter->index = 0;
	iter->next_index = start;
	return NULL;
}

/* Restart the chunk at the current index (an internal entry was met). */
static inline void **radix_tree_iter_retry(struct radix_chunk_iter *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return NULL;
}

static inline long radix_tree_chunk_size(const struct radix_chunk_iter *iter)
{
	return (long)(iter->next_index - iter->index);
}

/* The next slot of the current chunk, or NULL when the chunk is done. */
static inline void **radix_tree_next_slot(void **slot, struct radix_chunk_iter *iter,
					  unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (unlikely(!iter->tags))
			return NULL;
		if (likely(iter->tags & 1UL)) {
			iter->index++;
			return slot + 1;
		}
		if (flags & RADIX_TREE_ITER_CONTIG) {
			iter->next_index = 0;
			return NULL;
		}
		unsigned int offset = __builtin_ctzl(iter->tags);

		iter->tags >>= offset;
		iter->index += offset + 1;
		return slot + offset + 1;
	}
	for (long count = radix_tree_chunk_size(iter); --count > 0;) {
		slot++;
		iter->index++;
		if (likely(READ_ONCE(*slot)))
			return slot;
		if (flags & RADIX_TREE_ITER_CONTIG) {
			iter->next_index = 0;
			break;
		}
	}
	return NULL;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                        \
	for (slot = radix_tree_iter_init(iter, start);                            \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));               \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                  \
	for (slot = radix_tree_iter_init(iter, start);                             \
	     slot || (slot = radix_tree_next_chunk(root, iter,                     \
						   RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))
