// The front end of object allocation: the table of named caches, and the
// size-class allocator. Requests up to 8192 bytes come from one of 13 size
// classes (8 to 8192 bytes, with 96 and 192 between the powers of two);
// larger ones go straight to the page allocator. A new cache that fits an
// existing compatible one is served by it under a second name.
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
#include <zelvo/memcontrol.h>
#include <zelvo/vmstat.h>

#include "slab.h"
#include "internal.h"
#include <zelvo/init.h>

// Two paths share this state. Cache creation and destruction run under slab_caches_lock: a request
// either joins a compatible record or gets a new one, and the last destroy passes the record to
// slab_cache_release, by way of a work item for RCU caches. The kmalloc path takes no lock here:
// it reads kmalloc_caches, which kmalloc_caches_setup must have filled, and kfree finds its way
// back from the folio alone. slab_boot_stage orders start-up: UP means the size classes exist, and
// from FULL on records are registered in sysfs and released through their kobject.
enum slab_state slab_boot_stage = DOWN;
LIST_HEAD(slab_cache_list);
DEFINE_MUTEX(slab_caches_lock);
struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_cache_node;
unsigned char slab_merge_disabled;

// Indexed by kind, then by class index: 1 is 96 bytes, 2 is 192, and from 3 up index n is 2^n
// bytes, so 13 is 8192. An entry stays null until kmalloc_cache_setup fills it, and two kinds may
// point to the same cache.
struct kmem_cache *kmalloc_caches[NR_KMALLOC_KINDS][KMALLOC_SHIFT_HIGH + 1];

#define SLAB_FLAGS_KEPT \
	(SLAB_KMALLOC | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | \
	 SLAB_TYPESAFE_BY_RCU | SLAB_NOLEAKTRACE | SLAB_NO_MERGE | SLAB_ACCOUNT | SLAB_NO_USER_FLAGS)
// Accepted from callers but masked off, so asking for one of these yields an ordinary cache. A
// flag in neither set fails the creation with -EINVAL.
#define SLAB_FLAGS_DISCARDED \
	(SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_MEM_SPREAD | SLAB_TRACE)

// (size - 1) / 8 to the class index, for sizes 1 to 192.
struct kmalloc_class_name {
	// Read as name[kind], so the order of the strings in KMALLOC_CLASS must follow enum
	// kmalloc_kind.
	const char *name[NR_KMALLOC_KINDS];
	unsigned int size;
};

#define KMALLOC_CLASS(sz, text) {{"kmalloc-" text, "kmalloc-rcl-" text, "kmalloc-cg-" text}, sz}
// Rows stand in class-index order, not size order, because kmalloc_size_roundup and
// kmalloc_cache_setup index it directly. Moving a row would give a class the wrong size.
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
static_assert(ARRAY_SIZE(kmalloc_class_table) == 22, "rows 0 to 21");

bool slab_allocator_ready(void) { return slab_boot_stage >= UP; }

// The smallest order whose block holds size: with 4096-byte pages, 8193 bytes take order 2, which
// is 16384. Both callers bound size by KMALLOC_MAX_SIZE first, which keeps the shift in range.
static unsigned int large_order(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

gfp_t kmalloc_sanitize_gfp(gfp_t flags)
{
	// The block is used through its kernel address, which a highmem page need not have. Bad bits
	// are dropped with a warning and the allocation goes on.
	gfp_t invalid = flags & (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK);
	if (!invalid)
		return flags;
	gfp_t fixed = flags & ~invalid;
	pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid, &invalid, fixed,
		&fixed);
	dump_stack();
	return fixed;
}

void kmalloc_node_check(gfp_t flags, int node)
{
	if (node == NUMA_NO_NODE || node == 0)
		return;
	if ((flags & __GFP_THISNODE) && (flags & __GFP_NOWARN)) {
		pr_warn("%pGg allocation from offline node %d\n", &flags, node);
		dump_stack();
	}
}

/* ---- Large blocks ----------------------------------------------------------- */

void *kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	if (size > KMALLOC_MAX_SIZE)
		return nullptr;
	unsigned int order = large_order(size);
	if (flags & (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK))
		flags = kmalloc_sanitize_gfp(flags);
	// A compound page records its order in the folio. kmalloc_large_free gets no size and relies
	// on that to return the whole block.
	flags |= __GFP_COMP;
	kmalloc_node_check(flags, node);
	if (alloc_fault_inject_check(flags, order))
		return nullptr;
	struct page *page = page_alloc_take(flags, order);
	if (!page) {
		warn_alloc(flags, nullptr, "page allocation failure: order:%u", order);
		return nullptr;
	}
	unsigned long irqflags;
	// The double-underscore counter update does not protect itself, so interrupts are masked
	// around it. The amount is in bytes and must match what kmalloc_large_free subtracts.
	local_irq_save(irqflags);
	__mod_lruvec_page_state(page, NR_SLAB_UNRECLAIMABLE_B, (long)(PAGE_SIZE << order));
	local_irq_restore(irqflags);
	return page_address(page);
}

void *kmalloc_large(size_t size, gfp_t flags) { return kmalloc_large_node(size, flags, NUMA_NO_NODE); }

void kmalloc_large_free(struct folio *folio, void *object)
{
	unsigned int order = folio_order(folio);
	// The warning does not stop the free: the folio goes back as a single page and the counter
	// drops by one page.
	if (WARN_ON_ONCE(!folio_test_large(folio) || !order)) {
		pr_warn_once("object pointer: 0x%p\n", object);
		order = 0;
	}
	unsigned long irqflags;
	local_irq_save(irqflags);
	// Done before __free_pages, because the counter is found through the page, which may have a
	// new owner afterwards.
	__mod_lruvec_page_state(&folio->page, NR_SLAB_UNRECLAIMABLE_B, -(long)(PAGE_SIZE << order));
	local_irq_restore(irqflags);
	__free_pages(&folio->page, order);
}

/* ---- The size-class allocator ---------------------------------------------- */

// Inlined into each entry: the class choice is a few instructions.
static __always_inline void *__do_kmalloc_node(size_t size, gfp_t flags, int node, unsigned long caller)
{
	// Large sizes and zero are sorted out first, so kmalloc_index sees only 1 to
	// KMALLOC_MAX_CACHE_SIZE. A request of 100 bytes, too big for the 96-byte class, lands in
	// kmalloc-128. Zero yields ZERO_SIZE_PTR, which is not null and which kfree, ksize and
	// krealloc accept.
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
	// The return address is taken in the entry itself, so it names the code that called __kmalloc.
	// The helper is always inlined and just passes it on.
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

void kfree(const void *block)
{
	if (ZERO_OR_NULL_PTR(block))
		return;
	void *object = (void *)block;
	struct folio *folio = virt_to_folio(object);
	// No size is given to kfree, so the folio's slab flag alone tells which of the two allocators
	// the block came from.
	if (folio_test_slab(folio)) {
		slab_sized_free(folio_slab(folio), object, (unsigned long)__builtin_return_address(0));
		return;
	}
	kmalloc_large_free(folio, object);
}

// Null must be filtered out by the caller, as ksize, kfree_sensitive and krealloc do. In the
// sanitizer build the call has a side effect: it opens the whole usable part of a slab object.
static size_t kmalloc_usable_size(const void *block)
{
	if (block == ZERO_SIZE_PTR)
		return 0;
	struct folio *folio = virt_to_folio(block);
	if (folio_test_slab(folio)) {
		struct kmem_cache *s = folio_slab(folio)->slab_cache;
		// Past the in-use size of such a cache lies the live free pointer.
		size_t size = (s->flags & SLAB_TYPESAFE_BY_RCU) ? s->inuse : s->size;
		// Whoever asks may use all of it.
		slab_asan_object_usable(s, (void *)block, size);
		return size;
	}
	if (WARN_ON(!folio_test_large(folio)))
		return 0;
	// Requests routed by size reach the page allocator only above KMALLOC_MAX_CACHE_SIZE, so a
	// smaller folio is reported and counts as having no usable bytes.
	if (WARN_ON(folio_size(folio) <= KMALLOC_MAX_CACHE_SIZE))
		return 0;
	if (WARN_ON(block != folio_address(folio)))
		return 0;
	return folio_size(folio);
}

size_t ksize(const void *block)
{
	if (ZERO_OR_NULL_PTR(block))
		return 0;
	return kmalloc_usable_size(block);
}

void kfree_sensitive(const void *block)
{
	if (ZERO_OR_NULL_PTR(block))
		return;
	// The whole usable size is cleared, not just the size once asked for, since ksize users and
	// krealloc in place may have put data beyond it.
	size_t ks = kmalloc_usable_size(block);
	if (ks) {
		// Not to be optimised away: the block is freed right after.
		memset((void *)block, 0, ks);
		barrier();
	}
	kfree(block);
}

void *krealloc(const void *block, size_t new_size, gfp_t flags)
{
	// Size zero acts as a free and returns ZERO_SIZE_PTR, so a null result means failure, with the
	// old block still valid and owned by the caller.
	if (!new_size) {
		kfree(block);
		return ZERO_SIZE_PTR;
	}
	size_t ks = ZERO_OR_NULL_PTR(block) ? 0 : kmalloc_usable_size(block);
	// new_size is at least 1 here, so passing this test implies ks is not 0 and block is real. A
	// 100-byte block in kmalloc-128 grows to 120 in place, and a shrinking block is never moved to
	// a smaller class.
	if (new_size <= ks) {
		if (static_key_enabled(&init_on_alloc) || (flags & __GFP_ZERO))
			memset((char *)block + new_size, 0, ks - new_size);
		// kmalloc_usable_size has just opened the whole slot to the sanitizer; this narrows it to
		// new_size again. It has no effect on blocks that came straight from the page allocator.
		slab_asan_block_resized(block, new_size);
		return (void *)block;
	}
	void *ret = __do_kmalloc_node(new_size, flags, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	if (!ret)
		return nullptr;
	// ks is below new_size on this path, so copying all usable bytes fits the new block.
	if (ks)
		memcpy(ret, block, ks);
	if (ret != block)
		kfree(block);
	return ret;
}

// Gives the size a request really occupies: 100 becomes 128, and 9000 becomes 16384 with 4096-byte
// pages. A size above KMALLOC_MAX_SIZE comes back unchanged, as no block can hold it.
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

/* ---- Alignment and merging --------------------------------------------------- */

unsigned int slab_object_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		// The smallest power of two from the cache line down that
		// still holds the object: small objects do not each take a line.
		unsigned int ralign = 32;
		// Size 20 stays at 32, while size 10 halves once to 16. size must not be zero, or the loop
		// would never end; kmem_cache_create_usercopy turns zero away beforehand.
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	align = max(align, (unsigned int)ARCH_KMALLOC_MINALIGN);
	return ALIGN(align, 4u);
}

bool slab_cache_never_merges(struct kmem_cache *s)
{
	if (slab_merge_disabled || (s->flags & SLAB_NEVER_MERGE))
		return true;
	// Constructed objects and a user-copy window belong to one creator. The window test also keeps
	// out every size class, as kmalloc_cache_setup gives each a window covering the whole object.
	if (s->ctor || s->usersize)
		return true;
	// Boot caches have a negative count.
	return s->refcount < 0;
}

static struct kmem_cache *slab_find_merge_target(unsigned int size, unsigned int align, slab_flags_t flags,
						 void (*ctor)(void *))
{
	struct kmem_cache *s;

	if (slab_merge_disabled || ctor || (flags & SLAB_NEVER_MERGE))
		return nullptr;
	// The request is rounded as a new cache's slot would be, so that it compares with s->size.
	// With an alignment of 8, size 50 becomes 52 and then 56.
	size = ALIGN(size, 4u);
	align = slab_object_alignment(flags, align, size);
	size = ALIGN(size, align);
	// The oldest compatible cache wins.
	list_for_each_entry_reverse(s, &slab_cache_list, list) {
		if (slab_cache_never_merges(s))
			continue;
		// This must come before the waste test below, where the unsigned subtraction would
		// otherwise wrap.
		if (size > s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		// Objects lie s->size bytes apart, so that size must be a multiple of align: at 60 bytes
		// apart, the second object would miss an alignment of 8.
		if ((s->size & ~(align - 1)) != s->size)
			continue;
		// A pointer's worth of waste or more per object is refused: a request of 56 does not go
		// into a cache of 64.
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

static struct kmem_cache *slab_try_alias(const char *name, unsigned int size, unsigned int align,
					 slab_flags_t flags, void (*ctor)(void *))
{
	struct kmem_cache *s = slab_find_merge_target(size, align, flags, ctor);
	if (!s)
		return nullptr;
	// Done before the record is touched: on failure nothing needs undoing, and the caller creates
	// a separate cache instead.
	if (slab_sysfs_alias(s, name))
		return nullptr;
	s->refcount++;
	// The record now describes the largest of its users, so kmem_cache_size may report more than a
	// given creator asked for.
	s->object_size = max(s->object_size, size);
	s->inuse = max(s->inuse, ALIGN(size, 4u));
	return s;
}

/* ---- Creating and destroying caches ------------------------------------------ */

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *))
{
	struct kmem_cache *s = nullptr;
	const char *cache_name = nullptr;
	int err = 0;

	mutex_lock(&slab_caches_lock);
	if (flags & ~(SLAB_FLAGS_KEPT | SLAB_FLAGS_DISCARDED)) {
		err = -EINVAL;
		goto out_unlock;
	}
	flags &= SLAB_FLAGS_KEPT;
	if (!size) {
		err = -EINVAL;
		goto out_unlock;
	}
	// Subtracting avoids the overflow that useroffset + usersize could have, and the first
	// comparison keeps the subtraction from wrapping. With size 100, usersize 40 and useroffset
	// 70, 60 is below 70, so the window is dropped and creation continues without one.
	if (WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize || size - usersize < useroffset))
		usersize = useroffset = 0;

	if (!usersize) {
		s = slab_try_alias(name, size, align, flags, ctor);
		if (s)
			goto out_unlock;
	}

	// The record keeps its own hold on the name, given back by slab_cache_free_record or by the
	// error path below.
	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		err = -ENOMEM;
		goto out_unlock;
	}
	align = slab_object_alignment(flags, align, size);
	if (WARN_ON(useroffset + usersize > size))
		useroffset = usersize = 0;

	s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_KERNEL);
	if (!s) {
		err = -ENOMEM;
		goto out_free_name;
	}
	s->name = cache_name;
	s->size = s->object_size = size;
	s->align = align;
	s->ctor = ctor;
	s->useroffset = useroffset;
	s->usersize = usersize;
	err = slab_cache_open(s, flags);
	if (err)
		goto out_free_cache;
	s->refcount = 1;
	// New caches go to the head, which is why the reverse walk in slab_find_merge_target meets the
	// oldest first.
	list_add(&s->list, &slab_cache_list);
	// A sysfs failure is only logged, and the cache still works. Before the full stage,
	// registration is left to slab_sysfs_start.
	if (slab_boot_stage >= FULL && slab_sysfs_add(s))
		pr_err("SLUB: Unable to add %s to sysfs\n", s->name);
	goto out_unlock;

// The labels fall through, undoing the steps in reverse order. A merged or finished cache jumps
// straight to out_unlock with err still 0.
out_free_cache:
	kmem_cache_free(kmem_cache, s);
	s = nullptr;
out_free_name:
	kfree_const(cache_name);
out_unlock:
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

// The final release of a cache record: its per-CPU and node state, its name
// copy and the record itself.
void slab_cache_free_record(struct kobject *kobj)
{
	struct kmem_cache *s = container_of(kobj, struct kmem_cache, kobj);
	slab_cache_teardown(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

// Call without slab_caches_lock, since the early-boot branch takes it. At the full stage others
// may still hold the kobject, so only this reference is dropped and the record is not freed
// directly.
static void slab_cache_release(struct kmem_cache *s)
{
	if (slab_boot_stage >= FULL) {
		kobject_del(&s->kobj);
		kobject_put(&s->kobj);
		return;
	}
	// Not registered yet: no sysfs object holds the record, and no alias
	// link may be made to it later.
	mutex_lock(&slab_caches_lock);
	// pp points at the link leading to the current entry, so the head needs no special case. It
	// moves on only when nothing was removed, so adjacent entries for the same cache all go.
	for (struct saved_alias **pp = &slab_pending_aliases; *pp;) {
		struct saved_alias *al = *pp;
		if (al->s == s) {
			*pp = al->next;
			kfree(al);
		} else {
			pp = &al->next;
		}
	}
	mutex_unlock(&slab_caches_lock);
	slab_cache_free_record(&s->kobj);
}

static LIST_HEAD(slab_rcu_destroy_list);

static void slab_rcu_destroy_fn(struct work_struct *work)
{
	(void)work;
	LIST_HEAD(to_destroy);
	mutex_lock(&slab_caches_lock);
	// The batch is taken under the lock but released without it: rcu_barrier may sleep for long,
	// and slab_cache_release may take the lock itself.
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
	// Merged creators share one record, so only the last destroy goes further.
	if (--s->refcount) {
		mutex_unlock(&slab_caches_lock);
		return;
	}
	// When objects remain, the record stays allocated and on the list, because their slabs still
	// point to it.
	if (slab_cache_shutdown(s)) {
		WARN(1, "%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy", s->name,
		     __builtin_return_address(0));
		mutex_unlock(&slab_caches_lock);
		return;
	}
	list_del(&s->list);
	if (s->flags & SLAB_TYPESAFE_BY_RCU) {
		// The same list link is reused for the waiting list, so the list_del above must come
		// first. The release is deferred because slabs still waiting for RCU need their cache.
		list_add_tail(&s->list, &slab_rcu_destroy_list);
		schedule_work(&slab_rcu_destroy_work);
		mutex_unlock(&slab_caches_lock);
		return;
	}
	mutex_unlock(&slab_caches_lock);
	slab_cache_release(s);
}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }

int kmem_cache_shrink(struct kmem_cache *s)
{
	// Flushing first takes slabs away from the CPUs, so that the partial lists hold them when
	// shrinking starts.
	slab_flush_all(s);
	return slab_shrink_partials(s);
}

bool kmem_dump_obj(void *object)
{
	unsigned long addr = (unsigned long)object;
	// The lowest page covers null and ZERO_SIZE_PTR, neither of which has a page descriptor to
	// look at.
	if (addr < PAGE_SIZE || !virt_addr_valid(object))
		return false;
	struct slab *slab = virt_to_slab(object);
	if (!slab)
		return false;

	struct slab_object_info kp;
	// Fields the lookup leaves unset stay zero, and the prints below skip them; a zero entry also
	// ends a stack early.
	memset(&kp, 0, sizeof(kp));
	slab_object_lookup(&kp, object, slab);
	struct kmem_cache *s = kp.kp_slab_cache;
	if (s)
		pr_cont(" slab%s %s", "", s->name);
	else
		pr_cont(" slab%s", "");
	pr_cont(" start %px", kp.kp_objp);
	if (kp.kp_data_offset)
		pr_cont(" data offset %lu", kp.kp_data_offset);
	// Counted from the start of the data: a pointer 24 bytes into the object with a data offset of
	// 8 prints 16.
	pr_cont(" pointer offset %lu", (unsigned long)((char *)kp.kp_ptr - (char *)kp.kp_objp) - kp.kp_data_offset);
	if (s && s->object_size)
		pr_cont(" size %u", s->object_size);
	if (kp.kp_ret)
		pr_cont(" allocated at %pS\n", kp.kp_ret);
	else
		pr_cont("\n");
	for (void *entry : kp.kp_stack) {
		if (!entry)
			break;
		pr_info("    %pS\n", entry);
	}
	if (kp.kp_free_stack[0]) {
		pr_cont(" Free path:\n");
		for (void *entry : kp.kp_free_stack) {
			if (!entry)
				break;
			pr_info("    %pS\n", entry);
		}
	}
	return true;
}

/* ---- Start-up of the size classes ------------------------------------------- */

void slab_boot_cache_create(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
			    unsigned int useroffset, unsigned int usersize)
{
	unsigned int align = ARCH_KMALLOC_MINALIGN;

	// The name is stored without a copy, so the string must outlive the cache.
	s->name = name;
	s->size = s->object_size = size;
	// Every power-of-two class is aligned to its size.
	if (size && !(size & (size - 1)))
		align = max(align, size);
	s->align = slab_object_alignment(flags, align, size);
	s->useroffset = useroffset;
	s->usersize = usersize;
	int err = slab_cache_open(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	// Never chosen for merging until the caller gives it a count.
	s->refcount = -1;
}

static void kmalloc_cache_setup(unsigned int idx, enum kmalloc_kind kind, slab_flags_t flags)
{
	if (kind == KMALLOC_RECLAIM) {
		flags |= SLAB_RECLAIM_ACCOUNT;
	} else if (kind == KMALLOC_NORMAL) {
		flags |= SLAB_NO_MERGE;
	} else {
		// Relies on the normal entry for this index being filled already, which holds because
		// kmalloc_caches_setup starts with KMALLOC_NORMAL.
		if (memcg_kmem_switched_off()) {
			// Charged requests use the normal classes.
			kmalloc_caches[kind][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
			return;
		}
		flags |= SLAB_ACCOUNT;
	}
	// A class set up earlier in the boot is kept as it is.
	if (kmalloc_caches[kind][idx])
		return;
	// GFP_NOWAIT, as start-up cannot sleep for memory here; running out is fatal.
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
	if (!s)
		panic("Out of memory when creating slab %s\n", kmalloc_class_table[idx].name[kind]);
	unsigned int size = kmalloc_class_table[idx].size;
	slab_boot_cache_create(s, kmalloc_class_table[idx].name[kind], size, flags | SLAB_KMALLOC, 0, size);
	s->refcount = 1;
	list_add(&s->list, &slab_cache_list);
	kmalloc_caches[kind][idx] = s;
}

void kmalloc_caches_setup(slab_flags_t flags)
{
	// Indexes 1 and 2 are slotted in after 6 and 7, so each kind is created in rising size: 64,
	// 96, 128, 192, 256.
	for (int kind = KMALLOC_NORMAL; kind < NR_KMALLOC_KINDS; kind++) {
		for (unsigned int i = 3; i <= KMALLOC_SHIFT_HIGH; i++) {
			kmalloc_cache_setup(i, (enum kmalloc_kind)kind, flags);
			if (i == 6)
				kmalloc_cache_setup(1, (enum kmalloc_kind)kind, flags);
			if (i == 7)
				kmalloc_cache_setup(2, (enum kmalloc_kind)kind, flags);
		}
	}
	// Set only after the whole table is filled, since slab_allocator_ready reports true from here
	// on.
	slab_boot_stage = UP;
}

/* ---- Boot switches ----------------------------------------------------------- */

int setup_slab_nomerge(char *str)
{
	(void)str;
	// Stops later merges only; caches already sharing a record stay merged. The opposite switch
	// writes the same variable, so the last one handled wins.
	slab_merge_disabled = 1;
	return 1;
}

int setup_slab_merge(char *str)
{
	(void)str;
	slab_merge_disabled = 0;
	return 1;
}

// Start-up switches.
boot_switch(slab_merge, setup_slab_merge);
boot_switch(slab_nomerge, setup_slab_nomerge);
// The slub_ spellings lead to the same handlers as the slab_ ones.
boot_switch(slub_merge, setup_slab_merge);
boot_switch(slub_nomerge, setup_slab_nomerge);
