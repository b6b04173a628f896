// Kernfs start-up: the caches of nodes and of their attribute records.
#include "kernfs-internal.h"

#include <zelvo/init.h>

struct kmem_cache *kernfs_node_cache;
struct kmem_cache *kernfs_iattrs_cache;

void __init kernfs_start(void)
{
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0,
					      SLAB_PANIC, nullptr);
	kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs), 0,
						SLAB_PANIC, nullptr);
}
