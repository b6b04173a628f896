/* Binary search; the key is always the comparison's first argument. */
#include <zelvo/bsearch.h>

void *bsearch(const void *key, const void *base, size_t num, size_t size,
	      int (*cmp)(const void *key, const void *elt))
{
	const char *b = (const char *)base;

	while (num > 0) {
		const char *pivot = b + (num >> 1) * size;
		int result = cmp(key, pivot);

		if (result == 0)
			return (void *)pivot;
		if (result > 0) {
			b = pivot + size;
			num--;
		}
		num >>= 1;
	}
	return nullptr;
}
