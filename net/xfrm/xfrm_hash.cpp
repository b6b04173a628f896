// Bucket arrays of the policy and SA hash tables. Tables grow to a million
// buckets, far beyond what the slab serves, so the arrays come from
// kvzalloc, which falls back to virtual memory for large sizes.
#include <net/xfrm.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>

struct hlist_head *xfrm_hash_table_alloc(unsigned int size)
{
	return (struct hlist_head *)kvzalloc(size, GFP_KERNEL);
}

void xfrm_hash_table_free(struct hlist_head *n, unsigned int size)
{
	(void)size;
	kvfree(n);
}
