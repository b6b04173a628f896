// The front end of object allocation: the table of named caches, and the
// size-class allocator. Requests up to 8192 bytes come from one of 13 size
// classes (8 to 8192 bytes, with 96 and 192 between the powers of two);
// larger ones go straight to the page allocator.
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/irqflags.h>
#include <zelvo/mutex.h>
#include <zelvo/bug.h>
#include <zelvo/dump_stack.h>
#include <zelvo/workqueue.h>
#include <zelvo/rcupdate.h>
#include <zelvo/fault_inject.h>

#include "slab.h"
#include "internal.h"

enum slab_state slab_boot_stage = DOWN;
LIST_HEAD(slab_cache_list);
static DEFINE_MUTEX(slab_caches_lock);
struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_cache_node;
unsigned char slab_merge_disabled;

struct kmem_cache *kmalloc_caches[NR_KMALLOC_KINDS][KMALLOC_SHIFT_HIGH + 1];

#define SLAB_FLAGS_KEPT \
	(SLAB_KMALLOC | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | \
	 SLAB_TYPESAFE_BY_RCU | SLAB_NOLEAKTRACE | SLAB_NO_MERGE | SLAB_ACCOUNT | SLAB_NO_USER_FLAGS)
#define SLAB_FLAGS_DISCARDED \
	(SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_MEM_SPREAD | SLAB_TRACE)

// (size - 1) / 8 to the class index, for sizes 1 to 192.
static const u8 kmalloc_small_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

struct kmalloc_class_name {
	const char *name[NR_KMALLOC_KINDS];
	unsigned int size;
};

#define KMALLOC_CLASS(sz, text) {{"kmalloc-" text, "kmalloc-rcl-" text, "kmalloc-cg-" text}, sz}
static const struct kmalloc_class_name kmalloc_class_table[] = {
	KMALLOC_CLASS(0, "0"),        KMALLOC_CLASS(96, "96"),       KMALLOC_CLASS(192, "192"),
	KMALLOC_CLASS(8, "8"),        KMALLOC_CLASS(16, "16"),       KMALLOC_CLASS(32, "32"),
	KMALLOC_CLASS(64, "64"),      KMALLOC_CLASS(128, "128"),     KMALLOC_CLASS(256, "256"),
	KMALLOC_CLASS(512, "512"),    KMALLOC_CLASS(1024, "1k"),     KMALLOC_CLASS(2048, "2k"),
	KMALLOC_CLASS(4096, "4k"),    KMALLOC_CLASS(8192, "8k"),     KMALLOC_CLASS(16384, "16k"),
	KMALLOC_CLASS(32768, "32k"),  KMALLOC_CLASS(65536, "64k"),   KMALLOC_CLASS(131072, "128k"),
	KMALLOC_CLASS(262144, "256k"), KMALLOC_CLASS(524288, "512k"), KMALLOC_CLASS(1048576, "1M"),
	KMALLOC_CLASS(2097152, "2M"),
};

bool slab_allocator_ready(void) { return slab_boot_stage >= UP; }

unsigned int kmalloc_index(size_t size)
{
	if (!size)
		return 0;
	if (size <= 192)
		return kmalloc_small_index[(size - 1) / 8];
	return (unsigned int)(32 - __builtin_clz((unsigned int)(size - 1)));
}

enum kmalloc_kind kmalloc_type(gfp_t flags)
{
	if (flags & __GFP_RECLAIMABLE)
		return KMALLOC_RECLAIM;
	if (flags & __GFP_ACCOUNT)
		return KMALLOC_CGROUP;
	return KMALLOC_NORMAL;
}

static unsigned int large_order(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

// GFP bits a slab request must not carry: they are reported and removed.
static gfp_t kmalloc_sanitize_gfp(gfp_t flags)
{
	gfp_t invalid = flags & (__GFP_HIGHMEM | GFP_DMA32 | ~(gfp_t)0x3ffffff);
	if (!invalid)
		return flags;
	gfp_t fixed = flags & ~invalid;
	pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid, &invalid, fixed,
		&fixed);
	dump_stack();
	return fixed;
}

void *kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	(void)node;
	if (size > KMALLOC_MAX_SIZE)
		return nullptr;
	unsigned int order = large_order(size);
	flags = kmalloc_sanitize_gfp(flags) | __GFP_COMP;
	if (alloc_fault_inject_check(flags, order))
		return nullptr;
	struct page *page = page_alloc_take(flags, order);
	if (!page) {
		warn_alloc(flags, nullptr, "page allocation failure: order:%u", order);
		return nullptr;
	}
	return page_address(page);
}

void *kmalloc_large(size_t size, gfp_t flags) { return kmalloc_large_node(size, flags, NUMA_NO_NODE); }

static void *__do_kmalloc_node(size_t size, gfp_t flags, int node, unsigned long caller)
{
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_large_node(size, flags, node);
	if (!size)
		return ZERO_SIZE_PTR;
	struct kmem_cache *s = kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)];
	if (!s)
		return nullptr;
	return slab_sized_alloc(s, flags, node, size, caller);
}

void *__kmalloc(size_t size, gfp_t flags)
{
	return __do_kmalloc_node(size, flags, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
}

void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
	return __do_kmalloc_node(size, flags, node, (unsigned long)__builtin_return_address(0));
}

void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
	return __do_kmalloc_node(size, flags, node, caller);
}

void *kmalloc_trace(struct kmem_cache *s, gfp_t flags, size_t size)
{
	return slab_sized_alloc(s, flags, NUMA_NO_NODE, size, (unsigned long)__builtin_return_address(0));
}

void *kmalloc_node_trace(struct kmem_cache *s, gfp_t flags, int node, size_t size)
{
	return slab_sized_alloc(s, flags, node, size, (unsigned long)__builtin_return_address(0));
}

void kfree(const void *block)
{
	if (ZERO_OR_NULL_PTR(block))
		return;
	void *object = (void *)block;
	struct folio *folio = virt_to_folio(object);
	if (folio_test_slab(folio)) {
		struct slab *slab = folio_slab(folio);
		slab_sized_free(slab->slab_cache, object, (unsigned long)__builtin_return_address(0));
		return;
	}
	unsigned int order = folio_order(folio);
	if (WARN_ON_ONCE(!folio_test_large(folio) || !order)) {
		pr_warn_once("object pointer: 0x%p\n", object);
		order = 0;
	}
	__free_pages(&folio->page, order);
}

size_t ksize(const void *block)
{
	if (ZERO_OR_NULL_PTR(block))
		return 0;
	struct folio *folio = virt_to_folio(block);
	if (folio_test_slab(folio)) {
		struct kmem_cache *s = folio_slab(folio)->slab_cache;
		size_t size = (s->flags & SLAB_TYPESAFE_BY_RCU) ? s->inuse : s->size;
		// Whoever asks may use all of it.
		slab_asan_object_usable(s, (void *)block, size);
		return size;
	}
	if (WARN_ON(!folio_test_large(folio)))
		return 0;
	if (WARN_ON(folio_size(folio) <= KMALLOC_MAX_CACHE_SIZE))
		return 0;
	if (WARN_ON(block != folio_address(folio)))
		return 0;
	return folio_size(folio);
}

void kfree_sensitive(const void *block)
{
	if (ZERO_OR_NULL_PTR(block))
		return;
	size_t ks = ksize(block);
	if (ks) {
		// Not to be optimised away: the block is freed right after.
		memset((void *)block, 0, ks);
		barrier();
	}
	kfree(block);
}

void *krealloc(const void *block, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(block);
		return ZERO_SIZE_PTR;
	}
	size_t ks = ZERO_OR_NULL_PTR(block) ? 0 : ksize(block);
	if (ks && new_size <= ks) {
		if (flags & __GFP_ZERO)
			memset((char *)block + new_size, 0, ks - new_size);
		slab_asan_block_resized(block, new_size);
		return (void *)block;
	}
	void *ret = __do_kmalloc_node(new_size, flags, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	if (!ret || ZERO_OR_NULL_PTR(ret))
		return ret;
	if (ks)
		memcpy(ret, block, ks);
	if (ret != block)
		kfree(block);
	return ret;
}

size_t kmalloc_size_roundup(size_t size)
{
	if (!size)
		return 0;
	if (size <= KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_class_table[kmalloc_index(size)].size;
	if (size <= KMALLOC_MAX_SIZE)
		return PAGE_SIZE << large_order(size);
	return size;
}

// Creation. Merging compatible caches comes with the slab allocator proper;
// every creator gets a cache of its own.
static struct kmem_cache *create_cache(const char *name, unsigned int object_size, unsigned int align,
				       slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
				       void (*ctor)(void *), int *err)
{
	const char *cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		*err = -ENOMEM;
		return nullptr;
	}
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_alloc(kmem_cache, GFP_KERNEL | __GFP_ZERO);
	if (!s) {
		kfree_const(cache_name);
		*err = -ENOMEM;
		return nullptr;
	}
	s->name = cache_name;
	s->size = s->object_size = object_size;
	s->align = slab_object_alignment(flags, align, object_size);
	s->flags = flags;
	s->ctor = ctor;
	s->useroffset = useroffset;
	s->usersize = usersize;
	*err = slab_cache_build(s);
	if (*err) {
		kmem_cache_free(kmem_cache, s);
		kfree_const(cache_name);
		return nullptr;
	}
	s->refcount = 1;
	list_add(&s->list, &slab_cache_list);
	return s;
}

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *))
{
	struct kmem_cache *s = nullptr;
	int err = 0;

	mutex_lock(&slab_caches_lock);
	if (flags & ~(SLAB_FLAGS_KEPT | SLAB_FLAGS_DISCARDED)) {
		err = -EINVAL;
		goto out;
	}
	flags &= SLAB_FLAGS_KEPT;
	if (!size) {
		err = -EINVAL;
		goto out;
	}
	if (WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize || size - usersize < useroffset))
		usersize = useroffset = 0;
	s = create_cache(name, size, align, flags, useroffset, usersize, ctor, &err);
out:
	mutex_unlock(&slab_caches_lock);
	if (err) {
		if (flags & SLAB_PANIC)
			panic("%s: Failed to create slab '%s'. Error %d\n", "kmem_cache_create_usercopy", name, err);
		pr_warn("%s(%s) failed with error %d\n", "kmem_cache_create_usercopy", name, err);
		dump_stack();
		return nullptr;
	}
	return s;
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
				     void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

static void slab_cache_release(struct kmem_cache *s)
{
	slab_cache_teardown(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

static LIST_HEAD(slab_rcu_destroy_list);

static void slab_rcu_destroy_fn(struct work_struct *work)
{
	(void)work;
	LIST_HEAD(to_destroy);
	mutex_lock(&slab_caches_lock);
	list_splice_init(&slab_rcu_destroy_list, &to_destroy);
	mutex_unlock(&slab_caches_lock);
	if (list_empty(&to_destroy))
		return;
	// Every slab freed through RCU has gone back before its cache goes.
	rcu_barrier();
	struct kmem_cache *s, *tmp;
	list_for_each_entry_safe(s, tmp, &to_destroy, list) {
		list_del(&s->list);
		slab_cache_release(s);
	}
}

static DECLARE_WORK(slab_rcu_destroy_work, slab_rcu_destroy_fn);

void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	mutex_lock(&slab_caches_lock);
	if (--s->refcount) {
		mutex_unlock(&slab_caches_lock);
		return;
	}
	if (slab_cache_shutdown(s)) {
		WARN(1, "%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy", s->name,
		     __builtin_return_address(0));
		mutex_unlock(&slab_caches_lock);
		return;
	}
	list_del(&s->list);
	if (s->flags & SLAB_TYPESAFE_BY_RCU) {
		list_add_tail(&s->list, &slab_rcu_destroy_list);
		schedule_work(&slab_rcu_destroy_work);
		mutex_unlock(&slab_caches_lock);
		return;
	}
	mutex_unlock(&slab_caches_lock);
	slab_cache_release(s);
}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }

bool kmem_dump_obj(void *object)
{
	unsigned long addr = (unsigned long)object;
	if (addr < PAGE_SIZE || !virt_addr_valid(object))
		return false;
	struct slab *slab = virt_to_slab(object);
	if (!slab)
		return false;
	struct kmem_cache *s = slab->slab_cache;
	char *base = (char *)slab_address(slab);
	unsigned long objnr = (unsigned long)((char *)object - base) / s->size;
	char *start = base + objnr * s->size;
	pr_cont(" slab%s %s", "", s->name);
	pr_cont(" start %px", (void *)start);
	pr_cont(" pointer offset %lu", (unsigned long)((char *)object - start));
	if (s->object_size)
		pr_cont(" size %u", s->object_size);
	pr_cont("\n");
	return true;
}

static void kmalloc_cache_setup(unsigned int idx, enum kmalloc_kind kind, slab_flags_t flags)
{
	if (kind == KMALLOC_RECLAIM) {
		flags |= SLAB_RECLAIM_ACCOUNT;
	} else if (kind == KMALLOC_NORMAL) {
		flags |= SLAB_NO_MERGE;
	} else {
		// Memory-cgroup accounting is off: charged requests use the normal classes.
		kmalloc_caches[kind][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
		return;
	}
	if (kmalloc_caches[kind][idx])
		return;
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_alloc(kmem_cache, GFP_NOWAIT | __GFP_ZERO);
	if (!s)
		panic("Out of memory when creating slab %s\n", kmalloc_class_table[idx].name[kind]);
	unsigned int size = kmalloc_class_table[idx].size;
	slab_boot_cache_create(s, kmalloc_class_table[idx].name[kind], size, flags | SLAB_KMALLOC, 0, size);
	s->refcount = 1;
	list_add(&s->list, &slab_cache_list);
	kmalloc_caches[kind][idx] = s;
}

void slab_init(void)
{
	if (slab_boot_stage >= UP)
		return;
	slub_init_boot_caches();
	for (int kind = KMALLOC_NORMAL; kind < NR_KMALLOC_KINDS; kind++) {
		for (unsigned int i = 3; i <= KMALLOC_SHIFT_HIGH; i++) {
			kmalloc_cache_setup(i, (enum kmalloc_kind)kind, 0);
			if (i == 6)
				kmalloc_cache_setup(1, (enum kmalloc_kind)kind, 0);
			if (i == 7)
				kmalloc_cache_setup(2, (enum kmalloc_kind)kind, 0);
		}
	}
	slab_boot_stage = UP;
}
