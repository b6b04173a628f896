/*
 * Generic radix tree. Lookups are lock-free; pages are installed with a
 * compare-and-exchange on the root word or the child pointer, so racing
 * allocating lookups never lose a page: the loser reuses or frees its own.
 */
#include <zelvo/generic-radix-tree.h>
#include <zelvo/atomic.h>
#include <zelvo/gfp.h>
#include <zelvo/compiler.h>
#include <zelvo/errno.h>

// A page is either an array of child pointers or raw data. Nothing in it says which; the depth
// counted down from the root decides.
struct genradix_node {
	union {
		struct genradix_node *children[GENRADIX_ARY];
		u8 data[GENRADIX_PAGE_SIZE];
	};
};

static_assert(sizeof(struct genradix_node) == GENRADIX_PAGE_SIZE);

// Nodes are page-aligned, so the low two bits of the root pointer are free to carry the depth.
// Pointer and depth thus change in one atomic step.
#define GENRADIX_DEPTH_MASK 3UL

/* A tree of depth d covers offsets below 1 << (12 + 10 * d). */
static inline unsigned int genradix_depth_shift(unsigned int depth)
{
	return GENRADIX_PAGE_SHIFT + GENRADIX_ARY_SHIFT * depth;
}

static inline bool genradix_fits(size_t offset, unsigned int depth)
{
	// Depth 0 covers 4 KiB and depth 1 covers 4 MiB. The depth test comes first so that the shift
	// is not evaluated at the maximum depth.
	return depth >= GENRADIX_MAX_DEPTH || !(offset >> genradix_depth_shift(depth));
}

static inline struct genradix_node *genradix_root_to_node(struct genradix_root *r)
{
	return (struct genradix_node *)((unsigned long)r & ~GENRADIX_DEPTH_MASK);
}

static inline unsigned int genradix_root_to_depth(struct genradix_root *r)
{
	return (unsigned long)r & GENRADIX_DEPTH_MASK;
}

static inline struct genradix_node *genradix_alloc_node(gfp_t gfp)
{
	// Zeroing matters in both roles: null children mean missing subtrees, and new data reads as
	// zero.
	return (struct genradix_node *)get_zeroed_page(gfp);
}

static inline void genradix_free_node(struct genradix_node *node)
{
	free_page((unsigned long)node);
}

void *__genradix_ptr(struct genradix *radix, size_t offset)
{
	struct genradix_root *r = READ_ONCE(radix->root);
	struct genradix_node *n = genradix_root_to_node(r);
	unsigned int level = genradix_root_to_depth(r);

	if (!n || !genradix_fits(offset, level))
		return NULL;

	while (level--) {
		// In a tree of depth 1, offset 0x5123 selects child 5 and leaves 0x123 as the offset
		// within the data page.
		n = READ_ONCE(n->children[offset >> genradix_depth_shift(level)]);
		offset &= (1UL << genradix_depth_shift(level)) - 1;
		if (!n)
			return NULL;
	}
	return &n->data[offset];
}

// Returns null only when a page cannot be allocated; levels and pages installed before that stay
// in the tree.
void *__genradix_ptr_alloc(struct genradix *radix, size_t offset, gfp_t gfp)
{
	struct genradix_root *v = READ_ONCE(radix->root);
	struct genradix_node *n, *new_node = NULL;
	unsigned int level;

	/* Grow the tree until it covers the offset. */
	for (;;) {
		struct genradix_root *r = v, *new_root;

		n = genradix_root_to_node(r);
		level = genradix_root_to_depth(r);
		if (n && genradix_fits(offset, level))
			break;

		if (!new_node) {
			new_node = genradix_alloc_node(gfp);
			if (!new_node)
				return NULL;
		}
		// The old root becomes child 0 because it covers the lowest offsets. A first page gets
		// depth 0; for offset 0x5123 a second pass then adds a level.
		new_node->children[0] = n;
		new_root = (struct genradix_root *)((unsigned long)new_node | (n ? level + 1 : 0));

		v = cmpxchg(&radix->root, r, new_root);
		if (v == r) {
			v = new_root;
			new_node = NULL;
		} else {
			/* Another writer changed the root: keep the page, read again. */
			new_node->children[0] = NULL;
		}
	}

	/* Walk down, installing missing pages. */
	while (level--) {
		struct genradix_node **p = &n->children[offset >> genradix_depth_shift(level)];

		offset &= (1UL << genradix_depth_shift(level)) - 1;
		n = READ_ONCE(*p);
		if (!n) {
			if (!new_node) {
				new_node = genradix_alloc_node(gfp);
				if (!new_node)
					return NULL;
			}
			// A non-null result is the page another caller installed first. The walk goes on with
			// that one and keeps new_node for a later gap.
			n = cmpxchg(p, (struct genradix_node *)NULL, new_node);
			if (!n) {
				n = new_node;
				new_node = NULL;
			}
		}
	}

	if (new_node)
		genradix_free_node(new_node);
	return &n->data[offset];
}

int __genradix_prealloc(struct genradix *radix, size_t size, gfp_t gfp)
{
	// The 64-bit offset cannot wrap when size is near the top of a 32-bit size_t. A size of 5000
	// touches offsets 0 and 4096.
	for (u64 offset = 0; offset < size; offset += GENRADIX_PAGE_SIZE)
		if (!__genradix_ptr_alloc(radix, (size_t)offset, gfp))
			return -ENOMEM;
	return 0;
}

// Returns the data at the iterator's position, or moves the iterator forward to the next page
// present. It does not step past what it returns; that is left to the caller.
void *__genradix_iter_peek(struct genradix_pos *iter, struct genradix *radix,
			   size_t objs_per_page)
{
	struct genradix_root *r;
	struct genradix_node *n;
	unsigned int level, i;

	if (iter->offset == (size_t)-1)
		return NULL;

restart:
	r = READ_ONCE(radix->root);
	if (!r)
		return NULL;
	n = genradix_root_to_node(r);
	level = genradix_root_to_depth(r);
	if (!genradix_fits(iter->offset, level))
		return NULL;

	while (level) {
		level--;
		i = (iter->offset >> genradix_depth_shift(level)) & (GENRADIX_ARY - 1);
		while (!READ_ONCE(n->children[i])) {
			size_t span = 1UL << genradix_depth_shift(level);

			/* Skip the missing subtree. */
			if (iter->offset + span < iter->offset) {
				iter->offset = (size_t)-1;
				iter->pos = (size_t)-1;
				return NULL;
			}
			i++;
			// If child 5 is missing at offset 0x5123, the span is 0x1000 and the iterator moves to
			// 0x6000, with pos at 6 * objs_per_page.
			iter->offset = (iter->offset + span) & ~(span - 1);
			iter->pos = (iter->offset >> GENRADIX_PAGE_SHIFT) * objs_per_page;
			// Past the last child the new offset belongs to another node, so the descent starts
			// again from the root.
			if (i == GENRADIX_ARY)
				goto restart;
		}
		n = READ_ONCE(n->children[i]);
	}
	return &n->data[iter->offset & (GENRADIX_PAGE_SIZE - 1)];
}

static void genradix_free_recurse(struct genradix_node *n, unsigned int level)
{
	// A level 0 page holds data, which must not be followed as pointers.
	if (level) {
		for (unsigned int i = 0; i < GENRADIX_ARY; i++)
			if (n->children[i])
				genradix_free_recurse(n->children[i], level - 1);
	}
	genradix_free_node(n);
}

void __genradix_free(struct genradix *radix)
{
	// Detaching the root first leaves an empty tree that can be used again. The pages are freed at
	// once, so no lookup may be running and no pointer into the tree may be used afterwards.
	struct genradix_root *r = xchg(&radix->root, (struct genradix_root *)NULL);

	if (r)
		genradix_free_recurse(genradix_root_to_node(r), genradix_root_to_depth(r));
}
