// The object engine behind every cache: objects are carved from slabs (runs
// of 2^order pages whose head descriptor is the slab record); slabs with
// free objects wait on the cache's partial list, full slabs on no list.
// Free objects are chained through a free pointer stored encoded (XOR of the
// cache's random word and the byte-reversed slot address).
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/fault_inject.h>
#include <zelvo/byteorder.h>
#include <zelvo/dump_stack.h>

#include "slab.h"
#include "internal.h"

// GFP bits a slab-page request keeps from its caller.
#define SLAB_GFP_KEPT \
	(__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | \
	 __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC | \
	 __GFP_HARDWALL | __GFP_THISNODE)

static void *freeptr_encode(const struct kmem_cache *s, void *ptr, unsigned long ptr_addr)
{
	return (void *)((unsigned long)ptr ^ s->random ^ swab32((u32)ptr_addr));
}

static slab_freelist_access void *get_freepointer(const struct kmem_cache *s, void *object)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;
	return freeptr_encode(s, *(void **)ptr_addr, ptr_addr);
}

static slab_freelist_access void set_freepointer(const struct kmem_cache *s, void *object, void *fp)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;
	*(void **)ptr_addr = freeptr_encode(s, fp, ptr_addr);
}

unsigned int slab_object_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = 32;
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	align = max(align, (unsigned int)ARCH_KMALLOC_MINALIGN);
	return ALIGN(align, 4u);
}

// Geometry: the smallest order that holds the object, raised (up to
// order 3) until a slab holds four objects.
static unsigned int calculate_order(unsigned int size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	while (order < 3 && (PAGE_SIZE << order) / size < 4)
		order++;
	return order;
}

static unsigned int oo_make(unsigned int order, unsigned int size)
{
	unsigned int objects = min((unsigned int)((PAGE_SIZE << order) / size), 0x7fffu);
	return order << 16 | objects;
}

int slab_cache_build(struct kmem_cache *s)
{
	unsigned int size = ALIGN(s->object_size, 4u);
	s->inuse = size;
	if ((s->flags & SLAB_TYPESAFE_BY_RCU) || s->ctor) {
		// The free pointer may not overwrite a live or constructed object.
		s->offset = size;
		size += sizeof(void *);
	} else {
		s->offset = ALIGN_DOWN(s->object_size / 2, 4u);
	}
	size = ALIGN(size, s->align);
	s->size = size;
	s->reciprocal_size = reciprocal_value(size);

	unsigned int order = calculate_order(size);
	if (order > MAX_ORDER)
		return -E2BIG;
	s->oo = oo_make(order, size);
	unsigned int min_order = 0;
	while ((PAGE_SIZE << min_order) < size)
		min_order++;
	s->min = oo_make(min_order, size);
	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= GFP_DMA;
	if (s->flags & SLAB_CACHE_DMA32)
		s->allocflags |= GFP_DMA32;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;
	s->min_partial = min(max((unsigned long)(31 - __builtin_clz(size)) / 2, 5UL), 10UL);
	s->random = get_random_u32();
	s->random_seq = nullptr;
	s->red_left_pad = 0;
	s->cpu_slab = nullptr;

	struct kmem_cache_node *n;
	if (slab_boot_stage >= PARTIAL && kmem_cache_node) {
		n = (struct kmem_cache_node *)kmem_cache_alloc(kmem_cache_node, GFP_KERNEL | __GFP_ZERO);
		if (!n)
			return -ENOMEM;
	} else {
		return -EINVAL;
	}
	INIT_LIST_HEAD(&n->partial);
	n->nr_partial = 0;
	n->nr_slabs = 0;
	n->nr_inuse = 0;
	s->node[0] = n;
	return 0;
}

// Builds a new slab: pages from the page allocator, objects chained.
static struct slab *slab_new(struct kmem_cache *s, gfp_t flags)
{
	gfp_t gfp = (flags & SLAB_GFP_KEPT) | s->allocflags;
	unsigned int oo = s->oo;
	struct page *page = page_alloc_take(gfp | __GFP_NOWARN | __GFP_NORETRY, oo_order(oo));
	if (!page && s->min != oo) {
		oo = s->min;
		gfp = (flags & SLAB_GFP_KEPT) | s->allocflags;
		if (!oo_order(oo))
			gfp &= ~__GFP_COMP;
		page = page_alloc_take(gfp, oo_order(oo));
	}
	if (!page)
		return nullptr;

	struct slab *slab = (struct slab *)page;
	page_flag_set(page, PG_slab);
	slab->slab_cache = s;
	INIT_LIST_HEAD(&slab->slab_list);
	slab->counters = (unsigned long)oo_objects(oo) << 1;

	char *start = (char *)slab_address(slab);
	unsigned int objects = oo_objects(oo);
	for (unsigned int i = 0; i < objects; i++) {
		void *obj = start + i * s->size;
		if (s->ctor)
			s->ctor(obj);
		set_freepointer(s, obj, i + 1 < objects ? start + (i + 1) * s->size : nullptr);
	}
	slab->freelist = start;
	slab_asan_new_slab(s, start, PAGE_SIZE << oo_order(oo));
	return slab;
}

static void slab_pages_free(struct slab *slab)
{
	struct page *page = slab_page(slab);
	unsigned int order = compound_order(page);
	slab_asan_discard_slab(slab_address(slab), PAGE_SIZE << order);
	page_flag_clear(page, PG_slab);
	slab->counters = 0;
	slab->freelist = nullptr;
	slab->slab_cache = nullptr;
	page->mapping = nullptr;
	page->lru_second_word = 0;
	__free_pages(page, order);
}

static void slab_rcu_free(struct callback_head *h)
{
	slab_pages_free(container_of(h, struct slab, rcu_head));
}

// Returns an empty slab to the page allocator (after a grace period for
// caches whose objects readers may still look at).
static void discard_slab(struct kmem_cache *s, struct slab *slab)
{
	s->node[0]->nr_slabs--;
	if (s->flags & SLAB_TYPESAFE_BY_RCU)
		call_rcu(&slab->rcu_head, slab_rcu_free);
	else
		slab_pages_free(slab);
}

static void *slab_alloc(struct kmem_cache *s, gfp_t flags)
{
	struct kmem_cache_node *n = s->node[0];
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct slab *slab;
	if (!list_empty(&n->partial)) {
		slab = list_first_entry(&n->partial, struct slab, slab_list);
	} else {
		slab = slab_new(s, flags);
		if (!slab) {
			local_irq_restore(irqflags);
			return nullptr;
		}
		n->nr_slabs++;
		list_add(&slab->slab_list, &n->partial);
		n->nr_partial++;
	}
	void *object = slab->freelist;
	slab->freelist = get_freepointer(s, object);
	slab_set_inuse(slab, slab_inuse(slab) + 1);
	n->nr_inuse++;
	if (!slab->freelist) {
		list_del_init(&slab->slab_list);
		n->nr_partial--;
	}
	local_irq_restore(irqflags);

	slab_asan_object_usable(s, object, s->object_size);
	if (flags & __GFP_ZERO)
		memset(object, 0, s->object_size);
	return object;
}

void *slab_sized_alloc(struct kmem_cache *s, gfp_t flags, int node, size_t orig_size, unsigned long caller)
{
	(void)node;
	(void)orig_size;
	(void)caller;
	if (alloc_fault_inject_check(flags, 0))
		return nullptr;
	void *object = slab_alloc(s, flags);
	if (object)
		slab_asan_object_usable(s, object, orig_size);
	return object;
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	return slab_sized_alloc(s, flags, NUMA_NO_NODE, s->object_size, (unsigned long)__builtin_return_address(0));
}

void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node)
{
	return slab_sized_alloc(s, flags, node, s->object_size, (unsigned long)__builtin_return_address(0));
}

void *kmem_cache_alloc_lru(struct kmem_cache *s, void *lru, gfp_t flags)
{
	(void)lru;
	return slab_sized_alloc(s, flags, NUMA_NO_NODE, s->object_size, (unsigned long)__builtin_return_address(0));
}

void slab_sized_free(struct kmem_cache *s, void *object, unsigned long caller)
{
	(void)caller;
	struct slab *slab = virt_to_slab(object);
	if (!slab || slab->slab_cache != s) {
		pr_err("%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
		       slab ? slab->slab_cache->name : "no slab");
		dump_stack();
		return;
	}
	slab_asan_object_free(s, object);
	struct kmem_cache_node *n = s->node[0];
	unsigned long irqflags;
	local_irq_save(irqflags);
	bool was_full = !slab->freelist;
	set_freepointer(s, object, slab->freelist);
	slab->freelist = object;
	slab_set_inuse(slab, slab_inuse(slab) - 1);
	n->nr_inuse--;
	if (was_full) {
		list_add_tail(&slab->slab_list, &n->partial);
		n->nr_partial++;
	}
	if (!slab_inuse(slab) && n->nr_partial >= s->min_partial) {
		list_del(&slab->slab_list);
		n->nr_partial--;
		discard_slab(s, slab);
	}
	local_irq_restore(irqflags);
}

void kmem_cache_free(struct kmem_cache *s, void *object)
{
	if (!object)
		return;
	slab_sized_free(s, object, (unsigned long)__builtin_return_address(0));
}

int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t count, void **array)
{
	for (size_t i = 0; i < count; i++) {
		array[i] = kmem_cache_alloc(s, flags);
		if (!array[i]) {
			kmem_cache_free_bulk(s, i, array);
			return 0;
		}
	}
	return (int)count;
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t count, void **array)
{
	for (size_t i = 0; i < count; i++) {
		if (s)
			kmem_cache_free(s, array[i]);
		else
			kfree(array[i]);
	}
}

// Frees the empty slabs; 1 when objects are still allocated.
int slab_cache_shutdown(struct kmem_cache *s)
{
	struct kmem_cache_node *n = s->node[0];
	struct slab *slab, *tmp;
	unsigned long irqflags;
	local_irq_save(irqflags);
	list_for_each_entry_safe(slab, tmp, &n->partial, slab_list) {
		if (!slab_inuse(slab)) {
			list_del(&slab->slab_list);
			n->nr_partial--;
			discard_slab(s, slab);
		}
	}
	local_irq_restore(irqflags);
	return n->nr_slabs ? 1 : 0;
}

int kmem_cache_shrink(struct kmem_cache *s)
{
	unsigned long saved = s->min_partial;
	s->min_partial = 0;
	slab_cache_shutdown(s);
	s->min_partial = saved;
	return 0;
}

void slab_cache_teardown(struct kmem_cache *s)
{
	if (s->node[0])
		kmem_cache_free(kmem_cache_node, s->node[0]);
	s->node[0] = nullptr;
}

// The two caches that hold cache records and node records: static records
// with static node records, since nothing can allocate them yet.
static struct kmem_cache boot_kmem_cache_node_record;
static struct kmem_cache boot_kmem_cache_record;
static struct kmem_cache_node boot_node_of_node_cache;
static struct kmem_cache_node boot_node_of_cache_cache;

static void boot_cache_init(struct kmem_cache *s, struct kmem_cache_node *n, const char *name, unsigned int size)
{
	s->name = name;
	s->object_size = size;
	s->size = size;
	s->flags = SLAB_HWCACHE_ALIGN;
	s->align = slab_object_alignment(s->flags, 8, size);
	s->useroffset = 0;
	s->usersize = 0;
	s->ctor = nullptr;
	INIT_LIST_HEAD(&n->partial);
	n->nr_partial = 0;
	n->nr_slabs = 0;
	n->nr_inuse = 0;
	s->node[0] = n;
	unsigned int objsize = ALIGN(size, 4u);
	s->inuse = objsize;
	s->offset = ALIGN_DOWN(size / 2, 4u);
	s->size = ALIGN(objsize, s->align);
	s->reciprocal_size = reciprocal_value(s->size);
	s->oo = oo_make(calculate_order(s->size), s->size);
	s->min = oo_make(0, s->size);
	s->allocflags = oo_order(s->oo) ? __GFP_COMP : 0;
	s->min_partial = 5;
	s->random = get_random_u32();
	s->refcount = -1;
	list_add(&s->list, &slab_cache_list);
}

void slub_init_boot_caches(void)
{
	boot_cache_init(&boot_kmem_cache_node_record, &boot_node_of_node_cache, "kmem_cache_node",
			sizeof(struct kmem_cache_node));
	kmem_cache_node = &boot_kmem_cache_node_record;
	slab_boot_stage = PARTIAL;
	boot_cache_init(&boot_kmem_cache_record, &boot_node_of_cache_cache, "kmem_cache", sizeof(struct kmem_cache));
	kmem_cache = &boot_kmem_cache_record;
}

void slab_boot_cache_create(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
			    unsigned int useroffset, unsigned int usersize)
{
	s->name = name;
	s->size = s->object_size = size;
	unsigned int align = 8;
	if (size && !(size & (size - 1)))
		align = max(align, size);
	s->flags = flags;
	s->align = slab_object_alignment(flags, align, size);
	s->useroffset = useroffset;
	s->usersize = usersize;
	int err = slab_cache_build(s);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}
