/*
 * Bottom-up heapsort: in place, no recursion, no allocation, O(n log n)
 * comparisons in the worst case. The sift-down goes to a leaf with one
 * comparison per level and then backtracks to where the element belongs,
 * which costs fewer comparisons than the textbook form's two per level.
 * Offsets are kept in bytes and the parent is found without dividing by
 * the element size.
 */
#include <zelvo/sort.h>

/* Unaligned-safe word access: elements may lie anywhere. */
static inline u32 load32(const void *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}

static inline void store32(void *p, u32 v)
{
	__builtin_memcpy(p, &v, 4);
}

/* Each swap works from the last unit of the element towards the first. */
static void swap_words_32(void *a, void *b, size_t n)
{
	do {
		n -= 4;
		u32 t = load32((char *)a + n);
		store32((char *)a + n, load32((char *)b + n));
		store32((char *)b + n, t);
	} while (n);
}

static void swap_words_64(void *a, void *b, size_t n)
{
	do {
		n -= 8;
		u32 t0 = load32((char *)a + n), t1 = load32((char *)a + n + 4);
		store32((char *)a + n, load32((char *)b + n));
		store32((char *)a + n + 4, load32((char *)b + n + 4));
		store32((char *)b + n, t0);
		store32((char *)b + n + 4, t1);
	} while (n);
}

static void swap_bytes(void *a, void *b, size_t n)
{
	do {
		n--;
		char t = ((char *)a)[n];
		((char *)a)[n] = ((char *)b)[n];
		((char *)b)[n] = t;
	} while (n);
}

static void do_swap(void *a, void *b, size_t size, swap_r_func_t swap, const void *priv)
{
	if (swap == SORT_SWAP_WRAPPER)
		((const struct sort_wrapper *)priv)->swap(a, b, (int)size);
	else if (swap == SORT_SWAP_WORDS_64)
		swap_words_64(a, b, size);
	else if (swap == SORT_SWAP_WORDS_32)
		swap_words_32(a, b, size);
	else if (swap == SORT_SWAP_BYTES)
		swap_bytes(a, b, size);
	else
		swap(a, b, (int)size, priv);
}

static int do_cmp(const void *a, const void *b, cmp_r_func_t cmp, const void *priv)
{
	if (!cmp)
		return ((const struct sort_wrapper *)priv)->cmp(a, b);
	return cmp(a, b, priv);
}

/*
 * The parent of the element at byte offset i. Children of p lie at 2p + size
 * and 2p + 2 size; the lowest set bit of size tells which of the two i - size
 * is, so the odd child's extra size is dropped before halving.
 */
static size_t parent(size_t i, unsigned int lsbit, size_t size)
{
	i -= size;
	i -= size & -(i & lsbit);
	return i / 2;
}

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap,
	    const void *priv)
{
	size_t n = num * size, a = (num / 2) * size;
	const unsigned int lsbit = (unsigned int)(size & -size);
	char *b0 = (char *)base;

	if (!a)
		return;

	if (swap == SORT_SWAP_WRAPPER && !((const struct sort_wrapper *)priv)->swap)
		swap = nullptr;
	if (!swap) {
		if (size % 8 == 0)
			swap = SORT_SWAP_WORDS_64;
		else if (size % 4 == 0)
			swap = SORT_SWAP_WORDS_32;
		else
			swap = SORT_SWAP_BYTES;
	}

	for (;;) {
		size_t b, c, d;

		if (a) {
			a -= size; /* heapify, from the last parent down to the root */
		} else {
			n -= size; /* move the maximum behind the heap */
			if (!n)
				break;
			do_swap(b0, b0 + n, size, swap, priv);
		}

		/* Down to a leaf, taking the larger child; ties go left. */
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = do_cmp(b0 + c, b0 + d, cmp, priv) >= 0 ? c : d;
		if (d == n) /* the last leaf has no sibling */
			b = c;

		/* Back up to the first element not smaller than the one at a. */
		while (b != a && do_cmp(b0 + a, b0 + b, cmp, priv) >= 0)
			b = parent(b, lsbit, size);

		/* Rotate the element at a down to b, everything on the path up one. */
		c = b;
		while (b != a) {
			b = parent(b, lsbit, size);
			do_swap(b0 + b, b0 + c, size, swap, priv);
		}
	}
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	struct sort_wrapper w = { .cmp = cmp, .swap = swap };

	sort_r(base, num, size, nullptr, SORT_SWAP_WRAPPER, &w);
}
