/* Records shared by the slab front end, its object engine and its sysfs files. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/mutex.h>
#include <zelvo/kobject.h>
#include <zelvo/byteorder.h>
#include <zelvo/reciprocal_div.h>
#include <zelvo/memcontrol.h>

/* One CPU's slab of a cache; freelist and tid form one pair, hence the alignment. */
struct slab_cpu_cache {
	void *freelist;
	/* Grows by one on every change of freelist or slab. */
	unsigned long tid;
	struct slab *slab;
} __attribute__((aligned(2 * sizeof(void *))));

struct kmem_cache_node {
	unsigned long nr_partial;
	/* Slabs with free objects and no CPU owner; changed with interrupts masked. */
	struct list_head partial;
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
	struct kobject kobj;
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
	/* The object-cgroup vector with flags in the low two bits; 0 to 3: none. */
	unsigned long memcg_data;
};

static_assert(sizeof(struct slab) == sizeof(struct page), "a slab is a page descriptor");
static_assert(offsetof(struct slab, slab_cache) == offsetof(struct page, compound_head), "slab.slab_cache");
static_assert(offsetof(struct slab, slab_list) == offsetof(struct page, lru_second_word), "slab.slab_list");
static_assert(offsetof(struct slab, freelist) == offsetof(struct page, index), "slab.freelist");
static_assert(offsetof(struct slab, counters) == offsetof(struct page, private_), "slab.counters");
static_assert(offsetof(struct slab, _refcount) == offsetof(struct page, _refcount), "slab._refcount");
static_assert(offsetof(struct slab, memcg_data) == offsetof(struct page, charge), "slab.memcg_data");

static inline struct slab *folio_slab(struct folio *folio) { return (struct slab *)folio; }
static inline struct page *slab_page(struct slab *slab) { return (struct page *)slab; }
static inline struct slab *virt_to_slab(const void *addr)
{
	struct folio *folio = virt_to_folio(addr);
	return folio_test_slab(folio) ? folio_slab(folio) : nullptr;
}
static inline void *slab_address(struct slab *slab) { return page_address(slab_page(slab)); }
static inline unsigned int slab_order(struct slab *slab) { return compound_order(slab_page(slab)); }
static inline bool slab_test_pfmemalloc(struct slab *slab) { return page_flag_test(slab_page(slab), PG_active); }

static inline unsigned int oo_order(unsigned int oo) { return oo >> 16; }
static inline unsigned int oo_objects(unsigned int oo) { return oo & 0xffff; }

/* The counters word. */
static inline unsigned long counters_make(unsigned int inuse, unsigned int objects, bool frozen)
{
	return (unsigned long)inuse << 16 | (unsigned long)(objects & 0x7fff) << 1 | (frozen ? 1 : 0);
}
static inline unsigned int counters_inuse(unsigned long counters) { return counters >> 16; }
static inline unsigned int counters_objects(unsigned long counters) { return (counters >> 1) & 0x7fff; }
static inline bool counters_frozen(unsigned long counters) { return counters & 1; }
static inline unsigned int slab_inuse(const struct slab *slab) { return counters_inuse(READ_ONCE(slab->counters)); }
static inline unsigned int slab_objects(const struct slab *slab)
{
	return counters_objects(READ_ONCE(slab->counters));
}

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

/*
 * Free pointers are stored encoded: the next free object's address XOR the
 * cache's random word XOR the byte-reversed address of the slot holding it,
 * so that an overwritten or leaked free pointer does not name an address.
 */

static inline void *freeptr_encode(const struct kmem_cache *s, void *ptr, unsigned long ptr_addr)
{
	return (void *)((unsigned long)ptr ^ s->random ^ swab32((u32)ptr_addr));
}

static inline slab_freelist_access void *get_freepointer(const struct kmem_cache *s, void *object)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;
	return freeptr_encode(s, *(void **)ptr_addr, ptr_addr);
}

enum slab_state {
	DOWN = 0,
	PARTIAL = 1,
	UP = 3,
	FULL = 4,
};
extern enum slab_state slab_boot_stage;
extern struct list_head slab_cache_list;
extern struct mutex slab_caches_lock;
extern unsigned char slab_merge_disabled;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmem_cache_node;
/* Nodes that get node records: node 0. */
extern unsigned long slab_node_set;

/* Tunables of the slab sizes. */
extern unsigned int slub_min_order;
extern unsigned int slub_max_order;
extern unsigned int slub_min_objects;

/* Caches that can never serve a second creator. */
#define SLAB_NEVER_MERGE (SLAB_TYPESAFE_BY_RCU | SLAB_NOLEAKTRACE | SLAB_NO_MERGE)
/* Flags two merged creators must agree on. */
#define SLAB_MERGE_SAME (SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT)

/* What kmem_dump_obj knows of an object. */
#define KS_ADDRS_COUNT 16
struct slab_object_info {
	void *kp_ptr;
	struct slab *kp_slab;
	void *kp_objp;
	unsigned long kp_data_offset;
	struct kmem_cache *kp_slab_cache;
	void *kp_ret;
	void *kp_stack[KS_ADDRS_COUNT];
	void *kp_free_stack[KS_ADDRS_COUNT];
};

/* The front end (mm/slab_common.cpp). */
unsigned int slab_object_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
void slab_boot_cache_create(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
			    unsigned int useroffset, unsigned int usersize);
void kmalloc_caches_setup(slab_flags_t flags);
gfp_t kmalloc_sanitize_gfp(gfp_t flags);
/* Warns about a request for a node that is not online. */
void kmalloc_node_check(gfp_t flags, int node);
void kmalloc_large_free(struct folio *folio, void *object);
bool slab_cache_never_merges(struct kmem_cache *s);
void slab_cache_free_record(struct kobject *kobj);

/* The object engine (mm/slub.cpp). */
int slab_cache_open(struct kmem_cache *s, slab_flags_t flags);
void *slab_sized_alloc(struct kmem_cache *s, gfp_t flags, int node, size_t orig_size, unsigned long caller);
/* An object of the given slab (kfree has looked it up) back into the slab's cache. */
void slab_sized_free(struct slab *slab, void *object, unsigned long caller);
void slab_flush_all(struct kmem_cache *s);
int slab_shrink_partials(struct kmem_cache *s);
int slab_cache_shutdown(struct kmem_cache *s);
void slab_cache_teardown(struct kmem_cache *s);
void slab_object_lookup(struct slab_object_info *info, void *ptr, struct slab *slab);
void slab_usercopy_check(const void *ptr, unsigned long n, struct slab *slab, bool to_user);
int slab_cpu_dead(unsigned int cpu);

/* sysfs (mm/slub.cpp): the attributes of /sys/kernel/slab/<cache>/ and the aliases waiting for it. */
struct slab_attribute {
	const char *name;
	umode_t mode;
	ssize_t (*show)(struct kmem_cache *s, char *buf);
	ssize_t (*store)(struct kmem_cache *s, const char *buf, size_t length);
};
struct saved_alias {
	struct kmem_cache *s;
	const char *name;
	struct saved_alias *next;
};
extern const struct slab_attribute *const slab_attrs[];
extern const unsigned int slab_attrs_count;
extern struct saved_alias *slab_pending_aliases;
ssize_t slab_attr_show(struct kobject *kobj, const struct slab_attribute *attr, char *buf);
ssize_t slab_attr_store(struct kobject *kobj, const struct slab_attribute *attr, const char *buf, size_t len);
char *slab_unique_id(struct kmem_cache *s);
int slab_sysfs_alias(struct kmem_cache *s, const char *name);
/* Registers the cache under /sys/kernel/slab (at the full stage): 0 or an error. */
int slab_sysfs_add(struct kmem_cache *s);
/* Start-up: /sys/kernel/slab with every cache and alias made so far. */
int slab_sysfs_start(void);
extern const struct kobj_type slab_ktype;
