// Bucket arrays of the policy and SA hash tables: up to a page from the
// general allocator, larger ones as whole zeroed pages (tables grow to a
// million buckets, far beyond what the slab serves).
#include <net/xfrm.h>
#include <zelvo/gfp.h>
#include <zelvo/log2.h>
#include <zelvo/slab.h>

#define XFRM_HASH_SMALL 4096u

struct hlist_head *xfrm_hash_table_alloc(unsigned int size)
{
	if (size <= XFRM_HASH_SMALL)
		return (struct hlist_head *)kzalloc(size, GFP_KERNEL);
	return (struct hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, (unsigned int)get_order(size));
}

void xfrm_hash_table_free(struct hlist_head *n, unsigned int size)
{
	if (!n)
		return;
	if (size <= XFRM_HASH_SMALL)
		kfree(n);
	else
		free_pages((unsigned long)n, (unsigned int)get_order(size));
}
