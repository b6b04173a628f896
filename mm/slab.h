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
