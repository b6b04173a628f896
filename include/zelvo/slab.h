/*
 * Object caches and the size-class allocator (mm/slab_common.cpp,
 * mm/slub.cpp), and the duplication helpers of mm/util.cpp.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>

/* Cache flags accepted by kmem_cache_create. */
#define SLAB_KMALLOC ((slab_flags_t)0x1000)
#define SLAB_HWCACHE_ALIGN ((slab_flags_t)0x2000)
#define SLAB_CACHE_DMA ((slab_flags_t)0x4000)
#define SLAB_CACHE_DMA32 ((slab_flags_t)0x8000)
#define SLAB_RECLAIM_ACCOUNT ((slab_flags_t)0x20000)
#define SLAB_PANIC ((slab_flags_t)0x40000)
#define SLAB_TYPESAFE_BY_RCU ((slab_flags_t)0x80000)
#define SLAB_NOLEAKTRACE ((slab_flags_t)0x800000)
#define SLAB_NO_MERGE ((slab_flags_t)0x1000000)
#define SLAB_ACCOUNT ((slab_flags_t)0x4000000)
#define SLAB_NO_USER_FLAGS ((slab_flags_t)0x10000000)
/* Debugging requests that are accepted and discarded. */
#define SLAB_CONSISTENCY_CHECKS ((slab_flags_t)0x100)
#define SLAB_RED_ZONE ((slab_flags_t)0x400)
#define SLAB_POISON ((slab_flags_t)0x800)
#define SLAB_STORE_USER ((slab_flags_t)0x10000)
#define SLAB_MEM_SPREAD ((slab_flags_t)0x100000)
#define SLAB_TRACE ((slab_flags_t)0x200000)

/* A zero-byte request gets this address; it may be freed but never dereferenced. */
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

/* Size classes: up to 8192 bytes from caches, larger blocks from the page allocator. */
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_MAX_CACHE_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_MAX_SIZE (1UL << (MAX_ORDER + 12))
#define KMALLOC_MIN_SIZE 8
#define ARCH_KMALLOC_MINALIGN 8

enum kmalloc_kind {
	KMALLOC_NORMAL = 0,
	KMALLOC_RECLAIM = 1,
	KMALLOC_CGROUP = 2,
	NR_KMALLOC_KINDS = 3,
};

struct kmem_cache;
extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_KINDS][KMALLOC_SHIFT_HIGH + 1];

/* Class index of the sizes 1 to 192, by (size - 1) / 8. */
inline constexpr u8 kmalloc_small_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

/*
 * Size-class index of a request: 1 is 96 bytes, 2 is 192, n >= 3 is 2^n.
 * Inline, so that a size known when the caller is built picks its class
 * then.
 */
static __always_inline constexpr unsigned int kmalloc_index(size_t size)
{
	if (!size)
		return 0;
	if (size <= 192)
		return kmalloc_small_index[(size - 1) / 8];
	return (unsigned int)(32 - __builtin_clz((unsigned int)(size - 1)));
}

static __always_inline constexpr enum kmalloc_kind kmalloc_type(gfp_t flags)
{
	if (flags & __GFP_RECLAIMABLE)
		return KMALLOC_RECLAIM;
	if (flags & __GFP_ACCOUNT)
		return KMALLOC_CGROUP;
	return KMALLOC_NORMAL;
}

void *__kmalloc(size_t size, gfp_t flags) __attribute__((alloc_size(1)));
void *__kmalloc_node(size_t size, gfp_t flags, int node) __attribute__((alloc_size(1)));
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller);
void *kmalloc_trace(struct kmem_cache *s, gfp_t flags, size_t size);
void *kmalloc_node_trace(struct kmem_cache *s, gfp_t flags, int node, size_t size);
void *kmalloc_large(size_t size, gfp_t flags);
void *kmalloc_large_node(size_t size, gfp_t flags, int node);
void kfree(const void *block);
void kfree_sensitive(const void *block);
size_t ksize(const void *block);
void *krealloc(const void *block, size_t new_size, gfp_t flags);
size_t kmalloc_size_roundup(size_t size);

/*
 * A size known when the caller is built takes its cache from the table
 * there and goes straight to the cache's allocation; others choose at run
 * time. Both answer alike, NULL before the classes exist included.
 */
static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
	if (__builtin_constant_p(size) && size && size <= KMALLOC_MAX_CACHE_SIZE) {
		struct kmem_cache *s = kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)];
		return s ? kmalloc_trace(s, flags, size) : nullptr;
	}
	return __kmalloc(size, flags);
}
static __always_inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
static inline void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc_node(size, flags, node); }
static inline void *kzalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc_node(size, flags | __GFP_ZERO, node); }
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kmalloc(bytes, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
static inline void *krealloc_array(void *p, size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return krealloc(p, bytes, flags);
}
#define kmalloc_track_caller(size, flags) \
	__kmalloc_node_track_caller(size, flags, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0))

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *));
struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags);
void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node);
void *kmem_cache_alloc_lru(struct kmem_cache *s, void *lru, gfp_t flags);
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc(s, flags | __GFP_ZERO);
}
void kmem_cache_free(struct kmem_cache *s, void *object);
int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t count, void **array);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t count, void **array);
unsigned int kmem_cache_size(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
bool kmem_dump_obj(void *object);
bool slab_allocator_ready(void);

/*
 * Start-up: the boot caches and the size classes (run by the memory core),
 * then the flush workqueue once work queues can be made.
 */
void slab_init(void);
void slab_init_late(void);

/*
 * Handlers of the boot switches "slab_nomerge"/"slub_nomerge",
 * "slab_merge"/"slub_merge", "slub_min_order=", "slub_max_order=" and
 * "slub_min_objects=" (1: handled).
 */
int setup_slab_nomerge(char *str);
int setup_slab_merge(char *str);
int setup_slub_min_order(char *str);
int setup_slub_max_order(char *str);
int setup_slub_min_objects(char *str);

/* Copies into new blocks (mm/util.cpp). */
char *kstrdup(const char *s, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
void kfree_const(const void *x);
