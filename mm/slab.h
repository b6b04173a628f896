/* Records shared by the slab front end and its object engine. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/reciprocal_div.h>

struct slab_cpu_cache;

struct kmem_cache_node {
	unsigned long nr_partial;
	struct list_head partial;
	/* Slabs of the cache, partial or full, and their objects in use. */
	unsigned long nr_slabs;
	unsigned long nr_inuse;
};

struct kmem_cache {
	struct slab_cpu_cache *cpu_slab;
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;
	unsigned int object_size;
	struct reciprocal_divisor reciprocal_size;
	unsigned int offset;
	/* Order in the upper 16 bits, objects per slab in the lower 16. */
	unsigned int oo;
	unsigned int min;
	gfp_t allocflags;
	int refcount;
	void (*ctor)(void *object);
	unsigned int inuse;
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	struct list_head list;
	unsigned int random;
	unsigned int *random_seq;
	unsigned int useroffset;
	unsigned int usersize;
	struct kmem_cache_node *node[1];
};

/* The head page descriptor of a slab, read through the slab view. */
struct slab {
	unsigned long flags;
	struct kmem_cache *slab_cache;
	union {
		struct list_head slab_list;
		struct callback_head rcu_head;
	};
	void *freelist;
	/* In-use count in bits 16-31, object count in bits 1-15, frozen in bit 0. */
	unsigned long counters;
	atomic_t mapcount_unused;
	atomic_t _refcount;
	unsigned long memcg_data;
};

static_assert(sizeof(struct slab) == sizeof(struct page), "a slab is a page descriptor");
static_assert(offsetof(struct slab, slab_cache) == offsetof(struct page, compound_head), "slab.slab_cache");
static_assert(offsetof(struct slab, slab_list) == offsetof(struct page, lru_second_word), "slab.slab_list");
static_assert(offsetof(struct slab, freelist) == offsetof(struct page, index), "slab.freelist");
static_assert(offsetof(struct slab, counters) == offsetof(struct page, private_), "slab.counters");
static_assert(offsetof(struct slab, _refcount) == offsetof(struct page, _refcount), "slab._refcount");

static inline struct slab *folio_slab(struct folio *folio) { return (struct slab *)folio; }
static inline struct page *slab_page(struct slab *slab) { return (struct page *)slab; }
static inline struct slab *virt_to_slab(const void *addr)
{
	struct folio *folio = virt_to_folio(addr);
	return folio_test_slab(folio) ? folio_slab(folio) : nullptr;
}
static inline void *slab_address(struct slab *slab) { return page_address(slab_page(slab)); }
static inline unsigned int oo_order(unsigned int oo) { return oo >> 16; }
static inline unsigned int oo_objects(unsigned int oo) { return oo & 0xffff; }
static inline unsigned int slab_inuse(const struct slab *slab) { return slab->counters >> 16; }
static inline unsigned int slab_objects(const struct slab *slab) { return (slab->counters >> 1) & 0x7fff; }
static inline void slab_set_inuse(struct slab *slab, unsigned int inuse)
{
	slab->counters = (slab->counters & 0xffff) | ((unsigned long)inuse << 16);
}

enum slab_state {
	DOWN = 0,
	PARTIAL = 1,
	UP = 3,
	FULL = 4,
};
extern enum slab_state slab_boot_stage;
extern struct list_head slab_cache_list;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmem_cache_node;

/* The object engine (mm/slub.cpp). */
int slab_cache_build(struct kmem_cache *s);
void *slab_sized_alloc(struct kmem_cache *s, gfp_t flags, int node, size_t orig_size, unsigned long caller);
void slab_sized_free(struct kmem_cache *s, void *object, unsigned long caller);
int slab_cache_shutdown(struct kmem_cache *s);
void slab_cache_teardown(struct kmem_cache *s);
void slab_boot_cache_create(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
			    unsigned int useroffset, unsigned int usersize);
unsigned int slab_object_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
void slub_init_boot_caches(void);

/*
 * AddressSanitizer's view of slab memory, in the host sanitizer build only.
 * A fresh slab is poisoned whole; an allocated object is unpoisoned up to
 * the size its caller asked for, so the rest of its slot is a red zone;
 * a freed object is poisoned again, free-list word included. A use after
 * free or an overflow inside slab memory is then reported by the sanitizer
 * itself. The allocator's own free-list reads and writes are exempt
 * (slab_freelist_access). Caches whose objects readers may still look at
 * after a free (SLAB_TYPESAFE_BY_RCU) are left unpoisoned.
 */
#if defined(ZELVO_HOST_BUILD) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLAB_ASAN 1
#endif
#endif
#if !defined(SLAB_ASAN) && defined(ZELVO_HOST_BUILD) && defined(__SANITIZE_ADDRESS__)
#define SLAB_ASAN 1
#endif

#ifdef SLAB_ASAN
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#define slab_freelist_access __attribute__((no_sanitize_address))

static inline bool slab_asan_tracked(const struct kmem_cache *s) { return !(s->flags & SLAB_TYPESAFE_BY_RCU); }

static inline void slab_asan_new_slab(const struct kmem_cache *s, void *start, size_t bytes)
{
	if (slab_asan_tracked(s))
		__asan_poison_memory_region(start, bytes);
}

/* Before the pages go back to the page allocator, whoever takes them next. */
static inline void slab_asan_discard_slab(void *start, size_t bytes) { __asan_unpoison_memory_region(start, bytes); }

/* The object is usable for size bytes; the rest of its slot is a red zone. */
static inline void slab_asan_object_usable(const struct kmem_cache *s, void *object, size_t size)
{
	if (!slab_asan_tracked(s))
		return;
	if (size > s->size)
		size = s->size;
	__asan_unpoison_memory_region(object, size);
	__asan_poison_memory_region((char *)object + size, s->size - size);
}

/* A kmalloc block kept in place by krealloc, now usable for size bytes. */
static inline void slab_asan_block_resized(const void *block, size_t size)
{
	struct slab *slab = virt_to_slab(block);
	if (slab)
		slab_asan_object_usable(slab->slab_cache, (void *)block, size);
}

static inline void slab_asan_object_free(const struct kmem_cache *s, void *object)
{
	if (!slab_asan_tracked(s))
		return;
	// A second free reads poisoned memory here and is reported as such.
	(void)*(volatile const char *)object;
	__asan_poison_memory_region(object, s->size);
}
#else
#define slab_freelist_access
static inline void slab_asan_new_slab(const struct kmem_cache *s, void *start, size_t bytes) {}
static inline void slab_asan_discard_slab(void *start, size_t bytes) {}
static inline void slab_asan_object_usable(const struct kmem_cache *s, void *object, size_t size) {}
static inline void slab_asan_block_resized(const void *block, size_t size) {}
static inline void slab_asan_object_free(const struct kmem_cache *s, void *object) {}
#endif
