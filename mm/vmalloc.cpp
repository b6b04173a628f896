// Virtually contiguous mappings. Kernel virtual space is kept as ranges in
// three trees: busy (reserved), lazy (unmapped, translations maybe still
// cached) and free (augmented with the largest free length below each node,
// so the lowest fit is found without visiting every range). Freed ranges
// wait in the lazy tree until one flush covers many of them; on this
// processor every kernel flush drops all kernel translations, so batching
// matters. Small vm_map_ram mappings share 4 MiB blocks handed out from the
// low end, so they normally touch no tree at all.
#include <zelvo/vmalloc.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/workqueue.h>
#include <zelvo/fault_inject.h>
#include <zelvo/rbtree_augmented.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/ratelimit.h>
#include <zelvo/xarray.h>
#include <zelvo/llist.h>
#include <zelvo/bitmap.h>
#include <zelvo/atomic.h>
#include <zelvo/err.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/timer.h>
#include <zelvo/dump_stack.h>

#include <zelvo/bug.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>

#include "internal.h"
#include <zelvo/proc_fs.h>
#include <zelvo/init.h>

// Reserves kernel address ranges, fills them with pages and takes them back in two stages.
// alloc_vmap_area moves a range from the free tree to the busy one, and the mapping functions then
// write its page-table entries. On release the entries are cleared and the range turns lazy;
// vmap_purge_lazy flushes the translations and makes it free again. After start-up the trees and
// their lists are changed with interrupts masked, and vmap_purge_mutex serialises purges.
// vmap_setup must have run before any reservation succeeds; earlier areas are recorded on
// vmap_early_list.
unsigned long vmalloc_start;
unsigned long vmalloc_end;
// The bottom of the I/O mapping area; early I/O mappings move it down.
unsigned long ioremap_bot = 0xffbdf000UL;

// The architecture may narrow the range to what it can map.
void arch_vmalloc_range(unsigned long *start, unsigned long *end);

// The reclaim-related bits of a caller's mask, for the records allocated on its behalf.
#define VMAP_GFP_RECLAIM ((gfp_t)0xbece0)

// Holds the range records. A record moves with its range from tree to tree, so giving a range back
// needs no new memory.
static struct kmem_cache *vmap_area_cachep;

// Each tree is paired with a list of the same records in address order, which gives the neighbours
// needed for merging. Both must change together.
static struct rb_root vmap_busy_tree;
static LIST_HEAD(vmap_busy_list);
static struct rb_root vmap_free_tree;
static LIST_HEAD(vmap_free_list);
static struct rb_root vmap_lazy_tree;
static LIST_HEAD(vmap_lazy_list);

// Pages in ranges that are unmapped but not yet flushed; above VMAP_LAZY_MAX the drain is
// scheduled.
static atomic_long_t vmap_lazy_pages;
static atomic_long_t vmalloc_page_count;
static DEFINE_MUTEX(vmap_purge_mutex);
// One record kept ready for va_clip, which may need an extra one while interrupts are masked and
// it cannot wait for memory.
static struct vmap_area *vmap_split_spare;
static BLOCKING_NOTIFIER_HEAD(vmap_purge_notifiers);
// Areas set up before the allocator runs, linked by next in ascending address order; vmap_setup
// turns them into busy ranges.
static struct vm_struct *vmap_early_list;
static bool vmap_ready;

// One shared block. Pages are handed out from the low end and are not reused singly: a released
// page becomes dirty, and the address range returns as a whole once no page is free or in use.
struct vmap_ram_block {
	struct vmap_area *area;
	// Pages not handed out yet, all at the high end, so the next one handed out has index
	// VMAP_BLOCK_PAGES - pages_free.
	unsigned long pages_free;
	unsigned long pages_dirty;
	unsigned long used_bitmap[BITS_TO_LONGS(VMAP_BLOCK_PAGES)];
	// Span of pages released since the last flush that covered them; it is empty when dirty_first
	// is not below dirty_end.
	unsigned long dirty_first, dirty_end;
	struct list_head queue_link;
	struct rcu_head rcu;
	struct list_head purge_link;
	unsigned int cpu;
};

// The list holds blocks that still have pages to hand out. The index also finds full ones, which
// vm_unmap_ram needs to get from an address to its block.
static struct {
	struct list_head list;
	struct xarray index;
} vmap_block_queue = { LIST_HEAD_INIT(vmap_block_queue.list), XARRAY_INIT(vmap_block_queue.index, 0) };

// Memory freed from interrupt context waits here for vfree_irq_work, as the real release may
// sleep.
static struct llist_head vfree_irq_queue;
static void vfree_irq_drain(struct work_struct *work);
static DECLARE_WORK(vfree_irq_work, vfree_irq_drain);
static void vmap_drain_lazy(struct work_struct *work);
static DECLARE_WORK(vmap_drain_work, vmap_drain_lazy);

bool is_vmalloc_addr(const void *addr)
{
	unsigned long a = (unsigned long)addr;
	return a >= vmalloc_start && a < vmalloc_end;
}

bool is_vmalloc_or_module_addr(const void *addr) { return is_vmalloc_addr(addr); }

unsigned long vmalloc_page_count_read(void) { return (unsigned long)atomic_long_read(&vmalloc_page_count); }

static inline unsigned long va_size(const struct vmap_area *va) { return va->end - va->start; }

static inline struct vmap_area *va_of(struct rb_node *n) { return n ? rb_entry(n, struct vmap_area, tree_node) : nullptr; }

// A missing child counts as 0, so callers can compare without testing for null.
static inline unsigned long va_subtree_max(struct rb_node *n) { return n ? va_of(n)->subtree_max_free : 0; }

// Generates the callbacks that keep subtree_max_free equal to the largest va_size in each subtree
// through rotations and erasures.
RB_DECLARE_CALLBACKS_MAX(static, free_augment, struct vmap_area, tree_node, unsigned long, subtree_max_free, va_size)

/* ---- Tree and list bookkeeping ---- */

// Links va into root and its address-ordered list; an overlap is reported
// and leaves va unlinked.
static bool va_link(struct vmap_area *va, struct rb_root *root, struct list_head *head, bool augment)
{
	struct rb_node **link = &root->node, *parent = nullptr;
	while (*link) {
		struct vmap_area *tmp = va_of(*link);
		parent = *link;
		// Ranges are half-open, so one that ends where the other starts is a neighbour and not an
		// overlap.
		if (va->end <= tmp->start) {
			link = &(*link)->left;
		} else if (va->start >= tmp->end) {
			link = &(*link)->right;
		} else {
			WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->start, va->end, tmp->start,
			     tmp->end);
			return false;
		}
	}
	rb_link_node(&va->tree_node, parent, link);
	if (augment) {
		// A new leaf has no children, so its own length is its subtree maximum.
		va->subtree_max_free = va_size(va);
		rb_insert_augmented(&va->tree_node, root, &free_augment);
	} else {
		rb_insert_color(&va->tree_node, root);
	}
	// Next to the tree parent: after it when hanging right, before when left.
	if (!parent)
		list_add(&va->list_link, head);
	else if (link == &parent->right)
		list_add(&va->list_link, &va_of(parent)->list_link);
	else
		list_add_tail(&va->list_link, &va_of(parent)->list_link);
	return true;
}

static void va_unlink(struct vmap_area *va, struct rb_root *root, bool augment)
{
	if (augment)
		rb_erase_augmented(&va->tree_node, root, &free_augment);
	else
		rb_erase(&va->tree_node, root);
	// Resetting both links lets the record be linked again, and makes the list_empty test in
	// vmap_free_lazy recognise it as unlinked.
	RB_CLEAR_NODE(&va->tree_node);
	list_del_init(&va->list_link);
}

// Inserts va and merges it with ranges it touches end to start; returns the
// record that holds the range afterwards.
static struct vmap_area *va_link_merge(struct vmap_area *va, struct rb_root *root, struct list_head *head,
				       bool augment)
{
	// After a merge va itself may have been freed, so callers must read what they need beforehand
	// and use the returned record. An overlap returns null.
	if (!va_link(va, root, head, augment))
		return nullptr;
	if (va->list_link.next != head) {
		struct vmap_area *next = list_entry(va->list_link.next, struct vmap_area, list_link);
		// The neighbour grows downwards and va is dropped: inserting 0x1000-0x3000 before
		// 0x3000-0x5000 leaves one record, 0x1000-0x5000. No other range lies between them, so the
		// neighbour's place in the tree stays valid.
		if (next->start == va->end) {
			va_unlink(va, root, augment);
			next->start = va->start;
			kmem_cache_free(vmap_area_cachep, va);
			va = next;
			// The record changed length in place, so the maxima of its ancestors must be
			// recomputed.
			if (augment)
				free_augment_propagate(&va->tree_node, nullptr);
		}
	}
	// This also runs after a merge above, so a range that fills a gap exactly joins three records
	// into one.
	if (va->list_link.prev != head) {
		struct vmap_area *prev = list_entry(va->list_link.prev, struct vmap_area, list_link);
		if (prev->end == va->start) {
			va_unlink(va, root, augment);
			prev->end = va->end;
			kmem_cache_free(vmap_area_cachep, va);
			va = prev;
			if (augment)
				free_augment_propagate(&va->tree_node, nullptr);
		}
	}
	return va;
}

static struct vmap_area *va_find_containing(struct rb_root *root, unsigned long addr)
{
	struct rb_node *n = root->node;
	while (n) {
		struct vmap_area *va = va_of(n);
		if (addr < va->start)
			n = n->left;
		else if (addr >= va->end)
			n = n->right;
		else
			return va;
	}
	return nullptr;
}

/* ---- Range reservation ---- */

static bool va_fits(const struct vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart,
		    unsigned long *out)
{
	unsigned long cand = ALIGN(max(vstart, va->start), align);
	// The first tests catch an alignment that wrapped at the top of the address space, the third a
	// wrapped end. For range 0x1000-0x6000, size 0x2000 and alignment 0x4000, the candidate is
	// 0x4000 and ends exactly at 0x6000.
	if (cand < vstart || cand < va->start || cand + size < cand || cand + size > va->end)
		return false;
	*out = cand;
	return true;
}

// The free range of lowest address that can hold the aligned block; subtrees
// whose largest range is shorter than the pruning length are never entered.
static struct vmap_area *va_find_lowest(struct rb_node *n, unsigned long size, unsigned long align,
					unsigned long vstart, unsigned long prune, unsigned long *addr)
{
	// An in-order walk: left subtree, this range, then the right subtree by looping, so recursion
	// happens on left turns alone.
	while (n && va_subtree_max(n) >= prune) {
		struct vmap_area *va = va_of(n);
		// When this range starts at or below vstart, everything to its left ends at or below
		// vstart too and can be skipped.
		if (n->left && va_subtree_max(n->left) >= prune && vstart < va->start) {
			struct vmap_area *r = va_find_lowest(n->left, size, align, vstart, prune, addr);
			if (r)
				return r;
		}
		if (va_fits(va, size, align, vstart, addr))
			return va;
		n = n->right;
	}
	return nullptr;
}

static struct vmap_area *va_alloc(gfp_t gfp, int node)
{
	return (struct vmap_area *)kmem_cache_alloc_node(vmap_area_cachep, gfp, node);
}

// Cuts [addr, addr + size) out of free range f; false when a split finds no record.
static bool va_clip(struct vmap_area *f, unsigned long addr, unsigned long size)
{
	unsigned long end = addr + size;
	// An exact fit uses up the whole range, so its record goes as well.
	if (addr == f->start && end == f->end) {
		va_unlink(f, &vmap_free_tree, true);
		kmem_cache_free(vmap_area_cachep, f);
		return true;
	}
	// Trimming one end changes the bounds in place; the tree order holds and only the maxima need
	// an update.
	if (addr == f->start) {
		f->start = end;
	} else if (end == f->end) {
		f->end = addr;
	} else {
		// A cut from the middle leaves two ranges. Taking 0x3000-0x5000 out of 0x1000-0x9000
		// leaves 0x1000-0x3000 in the new record and 0x5000-0x9000 in f.
		struct vmap_area *left = vmap_split_spare;
		vmap_split_spare = nullptr;
		if (!left)
			left = va_alloc(GFP_NOWAIT, NUMA_NO_NODE);
		if (!left) {
			WARN_ONCE(1, "vmalloc: no record to split a free range\n");
			return false;
		}
		// f must shrink before the lower part is linked, or va_link would see the two as
		// overlapping.
		left->start = f->start;
		left->end = addr;
		f->start = end;
		free_augment_propagate(&f->tree_node, nullptr);
		va_link(left, &vmap_free_tree, &vmap_free_list, true);
		return true;
	}
	free_augment_propagate(&f->tree_node, nullptr);
	return true;
}

static unsigned long va_take(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
	// A range of size + align - 1 bytes holds an aligned block wherever it starts: size 0x2000
	// with alignment 0x4000 gives 0x5fff. A request that fills its whole window uses the plain
	// size, since the longer one could rule out the exact fit.
	unsigned long prune = (align <= PAGE_SIZE || size == vend - vstart) ? size : size + align - 1;
	unsigned long addr = 0, irqflags;
	local_irq_save(irqflags);
	struct vmap_area *f = va_find_lowest(vmap_free_tree.node, size, align, vstart, prune, &addr);
	// The lowest fit is the best there is, so if it ends beyond vend no other can succeed. The cut
	// happens under the same interrupt masking as the search.
	bool ok = f && addr + size <= vend && va_clip(f, addr, size);
	local_irq_restore(irqflags);
	// 0 can mean failure because vmap_setup starts the free space at 1.
	return ok ? addr : 0;
}

static void vmap_block_free_rcu(struct rcu_head *head);
static bool vmap_purge_lazy(unsigned long start, unsigned long end);
static void vmap_blocks_purge(bool all);

static struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
					 unsigned long vend, int node, gfp_t gfp, unsigned long range_flags)
{
	// The size must be a non-zero multiple of the page size and the alignment a power of two.
	if (!size || (size & ~PAGE_MASK) || (align & (align - 1)) || !align)
		return (struct vmap_area *)ERR_PTR(-EINVAL);
	if (!vmap_ready)
		return (struct vmap_area *)ERR_PTR(-EBUSY);
	struct vmap_area *va = va_alloc(gfp & VMAP_GFP_RECLAIM, node);
	if (!va)
		return (struct vmap_area *)ERR_PTR(-ENOMEM);
	// Refilled here, where the caller's mask may allow waiting. The second test is needed because
	// the allocation may sleep while another caller stores a spare.
	if (!vmap_split_spare) {
		struct vmap_area *spare = va_alloc(gfp & VMAP_GFP_RECLAIM, node);
		if (vmap_split_spare && spare)
			kmem_cache_free(vmap_area_cachep, spare);
		else
			vmap_split_spare = spare;
	}

	bool purged = false;
	unsigned long addr;
	for (;;) {
		addr = va_take(size, align, vstart, vend);
		if (addr)
			break;
		// The first failure forces out everything that waits for a flush, then the search is
		// repeated.
		if (!purged) {
			mutex_lock(&vmap_purge_mutex);
			// Blocks come first: releasing them puts their ranges in the lazy tree, which the next
			// call empties.
			vmap_blocks_purge(true);
			vmap_purge_lazy(~0UL, 0);
			mutex_unlock(&vmap_purge_mutex);
			purged = true;
			continue;
		}
		unsigned long freed = 0;
		// Last resort: registered users may release ranges and report it through freed. Those
		// ranges may be lazy again, so one more purge is allowed.
		blocking_notifier_call_chain(&vmap_purge_notifiers, 0, &freed);
		if (freed) {
			purged = false;
			continue;
		}
		static DEFINE_RATELIMIT_STATE(alloc_vmap_area_rs, 5 * HZ, 10);
		if (!(gfp & __GFP_NOWARN) && ___ratelimit(&alloc_vmap_area_rs, "alloc_vmap_area"))
			pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
		kmem_cache_free(vmap_area_cachep, va);
		return (struct vmap_area *)ERR_PTR(-EBUSY);
	}
	va->start = addr;
	va->end = addr + size;
	va->vm = nullptr;
	va->range_flags = range_flags;
	// The search must have kept to the alignment and the window; a wrong range would corrupt other
	// mappings.
	BUG_ON(!IS_ALIGNED(addr, align) || addr < vstart || va->end > vend);
	unsigned long irqflags;
	local_irq_save(irqflags);
	va_link(va, &vmap_busy_tree, &vmap_busy_list, false);
	local_irq_restore(irqflags);
	return va;
}

// Unlinks the busy range and queues it for the next flush; more than
// VMAP_LAZY_MAX pages waiting start the drain.
static void vmap_free_lazy(struct vmap_area *va)
{
	// The caller must already have unlinked the range from the busy tree.
	if (WARN_ON_ONCE(!list_empty(&va->list_link)))
		return;
	// The size is read now because the merge below may free va.
	unsigned long pages = va_size(va) >> PAGE_SHIFT;
	long total = atomic_long_add_return((long)pages, &vmap_lazy_pages);
	unsigned long irqflags;
	local_irq_save(irqflags);
	va_link_merge(va, &vmap_lazy_tree, &vmap_lazy_list, false);
	local_irq_restore(irqflags);
	if (total > VMAP_LAZY_MAX)
		schedule_work(&vmap_drain_work);
}

// Flushes all lazy ranges and moves them to the free tree. The given span is added to the flush;
// ~0UL and 0 stand for no extra span. Returns false when nothing was lazy, in which case nothing
// was flushed either. Callers hold vmap_purge_mutex.
static bool vmap_purge_lazy(unsigned long start, unsigned long end)
{
	LIST_HEAD(local);
	unsigned long irqflags;
	local_irq_save(irqflags);
	// The whole list is taken in one step and the tree root reset, so ranges freed from now on
	// gather for the next purge.
	list_splice_init(&vmap_lazy_list, &local);
	vmap_lazy_tree = RB_ROOT;
	local_irq_restore(irqflags);
	if (list_empty(&local))
		return false;
	// The list is in address order, so its first and last entries bound all the ranges.
	start = min(start, list_first_entry(&local, struct vmap_area, list_link)->start);
	end = max(end, list_last_entry(&local, struct vmap_area, list_link)->end);
	// The flush must precede the return to the free tree; otherwise a new mapping at the same
	// address could still hit an old translation.
	flush_tlb_kernel_range(start, end);

	struct vmap_area *va, *n;
	list_for_each_entry_safe(va, n, &local, list_link) {
		unsigned long pages = va_size(va) >> PAGE_SHIFT;
		list_del_init(&va->list_link);
		RB_CLEAR_NODE(&va->tree_node);
		local_irq_save(irqflags);
		va_link_merge(va, &vmap_free_tree, &vmap_free_list, true);
		local_irq_restore(irqflags);
		atomic_long_sub((long)pages, &vmap_lazy_pages);
		// Gives way while the backlog is moderate; at twice the limit or more the loop keeps going
		// to bring it down.
		if (atomic_long_read(&vmap_lazy_pages) < 2 * VMAP_LAZY_MAX)
			cond_resched();
	}
	return true;
}

static void vmap_drain_lazy(struct work_struct *work)
{
	(void)work;
	// Ranges may be freed while a purge runs, so the work repeats until the backlog is back within
	// the limit. The mutex is dropped between rounds to let others in.
	do {
		mutex_lock(&vmap_purge_mutex);
		vmap_purge_lazy(~0UL, 0);
		mutex_unlock(&vmap_purge_mutex);
	} while (atomic_long_read(&vmap_lazy_pages) > VMAP_LAZY_MAX);
}

/* ---- Areas with their records ---- */

struct vm_struct *vmap_reserve_area(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
				   unsigned long end, int node, gfp_t gfp, const void *caller)
{
	BUG_ON(in_interrupt() || in_nmi());
	// A size of 0, and one so large that rounding wraps, both become 0 and are refused.
	size = PAGE_ALIGN(size);
	if (!size)
		return nullptr;
	// I/O mappings are aligned to their size, up to 512 KiB.
	if (flags & VMAP_F_IOREMAP)
		align = 1UL << clamp((unsigned int)(32 - __builtin_clzl(size - 1)), (unsigned int)PAGE_SHIFT, 19U);
	struct vm_struct *area = (struct vm_struct *)kzalloc_node(sizeof(*area), (gfp & VMAP_GFP_RECLAIM) | __GFP_ZERO,
								  node);
	if (!area)
		return nullptr;
	// An extra page at the end stays unmapped, so running past the area faults. It is part of
	// area->size: three requested pages reserve four.
	if (!(flags & VMAP_F_NO_GUARD))
		size += PAGE_SIZE;
	struct vmap_area *va = alloc_vmap_area(size, max(align, PAGE_SIZE), start, end, node, gfp, 0);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	area->area_flags = flags;
	area->addr = (void *)va->start;
	area->size = size;
	area->caller = caller;
	// Until this store the range is busy without an area, and lookups that need one return null.
	va->vm = area;
	return area;
}

struct vm_struct *vmap_reserve_area_between(unsigned long size, unsigned long flags, unsigned long start,
					   unsigned long end, const void *caller)
{
	// The alignment of 1 is raised to a page in vmap_reserve_area.
	return vmap_reserve_area(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *vmap_reserve_area_any(unsigned long size, unsigned long flags)
{
	return vmap_reserve_area(size, 1, flags, vmalloc_start, vmalloc_end, NUMA_NO_NODE, GFP_KERNEL,
				 __builtin_return_address(0));
}

// The record is returned after interrupts are restored, so the caller must make sure the range is
// not freed while it is in use.
struct vmap_area *vmap_find_busy(unsigned long addr)
{
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct vmap_area *va = va_find_containing(&vmap_busy_tree, addr);
	local_irq_restore(irqflags);
	return va;
}

struct vm_struct *vmap_find_area(const void *addr)
{
	struct vmap_area *va = vmap_find_busy((unsigned long)addr);
	// Ranges of vm_map_ram are busy but carry no area, so they give null here.
	return va ? va->vm : nullptr;
}

struct vm_struct *vmap_remove_area(const void *addr)
{
	unsigned long a = (unsigned long)addr;
	if (WARN(a & ~PAGE_MASK, "Trying to vfree() bad address (%p)\n", addr))
		return nullptr;
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct vmap_area *va = va_find_containing(&vmap_busy_tree, a);
	// Ranges without an area belong to vm_map_ram and are not released this way.
	if (!va || !va->vm) {
		local_irq_restore(irqflags);
		return nullptr;
	}
	va_unlink(va, &vmap_busy_tree, false);
	local_irq_restore(irqflags);
	// The area is read first because vmap_free_lazy may free va. The entries are cleared before
	// the range turns lazy, since a purge may make it available again at once. The area record
	// passes to the caller.
	struct vm_struct *vm = va->vm;
	kernel_unmap_range_noflush(va->start, va->end);
	vmap_free_lazy(va);
	return vm;
}

// Releases the address range and the area record, but not pages or the page array.
void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = vmap_remove_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

static unsigned long area_usable_size(const struct vm_struct *area)
{
	return (area->area_flags & VMAP_F_NO_GUARD) ? area->size : area->size - PAGE_SIZE;
}

static void vmap_unmap_aliases_range(unsigned long start, unsigned long end, bool flush);

static void vfree_now(const void *addr)
{
	struct vm_struct *vm = vmap_remove_area(addr);
	if (!vm) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	if (vm->area_flags & VMAP_F_FLUSH_RESET_PERMS) {
		// Stale translations of the pages' linear addresses go too.
		unsigned long start = ~0UL, end = 0;
		bool flush = false;
		// Collects one span around the linear addresses of the pages. Pages without a linear
		// address yield null and are left out.
		for (unsigned int i = 0; i < vm->page_count; i++) {
			unsigned long a = (unsigned long)page_address(vm->pages[i]);
			if (a) {
				start = min(start, a);
				end = max(end, a + PAGE_SIZE);
				flush = true;
			}
		}
		vmap_unmap_aliases_range(start, end, flush);
	}
	for (unsigned int i = 0; i < vm->page_count; i++) {
		BUG_ON(!vm->pages[i]);
		__free_pages(vm->pages[i], 0);
		cond_resched();
	}
	// Pages handed over through vmap were not added to the counter, so they are not subtracted.
	if (!(vm->area_flags & VMAP_F_MAP_PUT_PAGES))
		atomic_long_sub((long)vm->page_count, &vmalloc_page_count);
	// The array may come from either allocator, as vmalloc_node_range picks by size, hence kvfree.
	kvfree(vm->pages);
	kfree(vm);
}

static void vfree_irq_drain(struct work_struct *work)
{
	(void)work;
	struct llist_node *n = llist_del_all(&vfree_irq_queue);
	while (n) {
		// The link lies inside the memory about to be freed, so it has to be read first.
		struct llist_node *next = n->next;
		vfree_now(n);
		n = next;
	}
}

void vfree(const void *addr)
{
	BUG_ON(in_nmi());
	// llist_add reports whether the queue was empty, so the first entry schedules the work and
	// later ones join it. The memory must be writable, since the link overwrites its start.
	if (in_interrupt()) {
		// The first word of the memory becomes the queue link.
		if (addr && llist_add((struct llist_node *)addr, &vfree_irq_queue))
			schedule_work(&vfree_irq_work);
		return;
	}
	if (!addr)
		return;
	vfree_now(addr);
}

void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	if (!addr)
		return;
	struct vm_struct *vm = vmap_remove_area(addr);
	if (!vm) {
		WARN(1, KERN_ERR "Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	// The address range and its record go; the pages stay with the caller.
	kfree(vm);
}

/* ---- vmalloc ---- */

// Allocates the pages of an area, in bulk batches first, then one by one.
static unsigned int vmalloc_alloc_pages(gfp_t gfp, int node, unsigned int nr, struct page **pages)
{
	unsigned int got = 0;
	// The no-fail flag is left to the single-page loop, so a batch can come up short without
	// noise.
	gfp_t bulk_gfp = (gfp & ~__GFP_NOFAIL) | __GFP_NOWARN;
	while (got < nr) {
		int batch = (int)min(nr - got, 100U);
		// The bulk call is given a target total and returns the total filled so far. For 250 pages
		// the targets are 100, 200 and 250; if the second call returns 150, the remaining 100 are
		// allocated singly.
		unsigned long n = __alloc_pages_bulk(bulk_gfp, node == NUMA_NO_NODE ? 0 : node, nullptr, (int)(got + batch),
						     nullptr, pages);
		bool short_batch = n < got + (unsigned long)batch;
		got = (unsigned int)n;
		cond_resched();
		if (short_batch)
			break;
	}
	while (got < nr) {
		// A task about to die gives up early unless the request must not fail. The count returned
		// may be short, and the caller then releases what it got.
		if (!(gfp & __GFP_NOFAIL) && fatal_signal_pending(current))
			break;
		struct page *page = alloc_pages_node(node, gfp | __GFP_NOWARN, 0);
		if (!page)
			break;
		pages[got++] = page;
		cond_resched();
	}
	return got;
}

void *vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end, gfp_t gfp,
			 unsigned long prot, unsigned long vm_flags, int node, const void *caller)
{
	unsigned long real_size = size;
	size = PAGE_ALIGN(size);
	if (WARN_ON_ONCE(!size))
		return nullptr;
	// More pages than the machine has can never be supplied, so no range is reserved for them.
	if ((size >> PAGE_SHIFT) > totalram_pages()) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, exceeds total pages", real_size);
		return nullptr;
	}
	// Zero selects normal kernel protection; kvmalloc_node relies on this.
	if (!prot)
		prot = PAGE_KERNEL;

	struct vm_struct *area;
	for (;;) {
		area = vmap_reserve_area(size, align, VMAP_F_ALLOC | VMAP_F_UNINITIALIZED | vm_flags, start, end, node,
					 gfp, caller);
		if (area)
			break;
		// A no-fail request waits one tick and tries again instead of returning null.
		bool retry = gfp & __GFP_NOFAIL;
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", real_size,
			   retry ? ". Retrying." : "");
		if (!retry)
			return nullptr;
		schedule_timeout_uninterruptible(1);
	}

	// Leaves out the guard page, which gets neither a page nor an entry. With 4 KiB pages, 10000
	// bytes round up to 12288 and need three pages.
	unsigned long usable = area_usable_size(area);
	unsigned int nr_pages = (unsigned int)(usable >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
	gfp_t nested = (gfp & VMAP_GFP_RECLAIM) | __GFP_ZERO;
	// The pages are reached through this mapping and need no linear address, so high memory will
	// do unless a DMA zone was asked for.
	if (!(gfp & (__GFP_DMA | __GFP_DMA32)))
		gfp |= __GFP_HIGHMEM;
	// An array longer than a page is itself allocated here. Each level needs far fewer pages than
	// the one above, so the recursion ends quickly.
	if (array_size > PAGE_SIZE)
		area->pages = (struct page **)vmalloc_node_range(array_size, 1, vmalloc_start, vmalloc_end, nested,
								 PAGE_KERNEL, 0, node, caller);
	else
		area->pages = (struct page **)kmalloc_node(array_size, nested, node);
	if (!area->pages) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu", usable,
			   array_size);
		free_vm_area(area);
		return nullptr;
	}

	// The count is stored even when short, so that vfree below returns exactly these pages and
	// takes the same number off the counter.
	area->page_count = vmalloc_alloc_pages(gfp, node, nr_pages, area->pages);
	atomic_long_add((long)area->page_count, &vmalloc_page_count);
	if (area->page_count < nr_pages) {
		if (!fatal_signal_pending(current))
			warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocate pages",
				   (unsigned long)area->page_count * PAGE_SIZE);
		vfree(area->addr);
		return nullptr;
	}

	unsigned long addr = (unsigned long)area->addr;
	for (;;) {
		// Page-table pages honour the caller's file-system and I/O limits.
		unsigned int scope = 0;
		if (!(gfp & __GFP_FS))
			scope = (gfp & __GFP_IO) ? TASKF_ALLOC_NOFS : TASKF_ALLOC_NOIO;
		// Remembers which of these bits were already set, so that the restore does not clear a
		// limit imposed further out.
		unsigned int saved = current->flags & scope;
		current->flags |= scope;
		int err = kernel_map_pages_range(addr, addr + usable, prot, area->pages, PAGE_SHIFT);
		current->flags = (current->flags & ~scope) | saved;
		if (!err)
			break;
		if (gfp & __GFP_NOFAIL) {
			schedule_timeout_uninterruptible(1);
			continue;
		}
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to map pages", usable);
		// Also clears any entries written before the failure.
		vfree(area->addr);
		return nullptr;
	}
	area->area_flags &= ~VMAP_F_UNINITIALIZED;
	return area->addr;
}

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp, int node, const void *caller)
{
	return vmalloc_node_range(size, align, vmalloc_start, vmalloc_end, gfp, PAGE_KERNEL, 0, node, caller);
}

// A macro, so that __builtin_return_address(0) names the caller of the public function it is used
// in.
#define VMALLOC_CALL(size, align, gfp, flags)                                                                       \
	vmalloc_node_range(size, align, vmalloc_start, vmalloc_end, gfp, PAGE_KERNEL, flags, NUMA_NO_NODE,        \
			   __builtin_return_address(0))

void *__vmalloc(unsigned long size, gfp_t gfp) { return VMALLOC_CALL(size, 1, gfp, 0); }
void *vmalloc(unsigned long size) { return VMALLOC_CALL(size, 1, GFP_KERNEL, 0); }
void *vzalloc(unsigned long size) { return VMALLOC_CALL(size, 1, GFP_KERNEL | __GFP_ZERO, 0); }
void *vmalloc_huge(unsigned long size, gfp_t gfp) { return VMALLOC_CALL(size, 1, gfp, VMAP_F_ALLOW_HUGE); }
// The flag is what vmalloc_map_to_user_range demands, and the zeroing keeps old kernel data from
// showing up in user space.
void *vmalloc_user(unsigned long size) { return VMALLOC_CALL(size, PAGE_SIZE, GFP_KERNEL | __GFP_ZERO, VMAP_F_USERMAP); }
void *vmalloc_32(unsigned long size) { return VMALLOC_CALL(size, 1, GFP_KERNEL | __GFP_DMA32, 0); }
void *vmalloc_32_user(unsigned long size)
{
	return VMALLOC_CALL(size, PAGE_SIZE, GFP_KERNEL | __GFP_DMA32 | __GFP_ZERO, VMAP_F_USERMAP);
}

void *vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, node, __builtin_return_address(0));
}

void *__vmalloc_array(size_t n, size_t size, gfp_t gfp)
{
	size_t bytes;
	// A product that does not fit is refused: on 32 bits, 0x10000 times 0x10000 would wrap to 0.
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __vmalloc(bytes, gfp);
}

void *vmalloc_array(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL); }
void *__vcalloc(size_t n, size_t size, gfp_t gfp) { return __vmalloc_array(n, size, gfp | __GFP_ZERO); }
void *vcalloc(size_t n, size_t size) { return __vcalloc(n, size, GFP_KERNEL); }

void *vmap(struct page **pages, unsigned int count, unsigned long flags, unsigned long prot)
{
	BUG_ON(in_interrupt());
	if (WARN_ON_ONCE(flags & VMAP_F_FLUSH_RESET_PERMS))
		return nullptr;
	// The guard page is kept whatever the caller asked for.
	if (WARN_ON_ONCE(flags & VMAP_F_NO_GUARD))
		flags &= ~VMAP_F_NO_GUARD;
	if (count > totalram_pages())
		return nullptr;
	struct vm_struct *area = vmap_reserve_area((unsigned long)count << PAGE_SHIFT, 1, flags, vmalloc_start,
						   vmalloc_end, NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
	if (!area)
		return nullptr;
	unsigned long addr = (unsigned long)area->addr;
	if (kernel_map_pages_range(addr, addr + ((unsigned long)count << PAGE_SHIFT), prot, pages, PAGE_SHIFT)) {
		vunmap(area->addr);
		return nullptr;
	}
	// With this flag the pages and the array now belong to the area, and vfree releases both. On
	// the failure paths above they remain the caller's.
	if (flags & VMAP_F_MAP_PUT_PAGES) {
		area->pages = pages;
		area->page_count = count;
	}
	return area->addr;
}

/* ---- Small mappings from shared blocks ---- */

static unsigned long vmap_block_number(unsigned long addr) { return (addr - vmalloc_start) / (VMAP_BLOCK_PAGES * PAGE_SIZE); }

// The smallest order whose power of two holds count: for 5, clz(4) is 29, giving order 3 and 8
// pages. Counts up to 1 are split off because clz of 0 is undefined.
static unsigned int vmap_order_of(unsigned int count) { return count <= 1 ? 0 : 32 - __builtin_clz(count - 1); }

static void vmap_block_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct vmap_ram_block, rcu)); }

// Creates a block with its first 2^order pages already handed out, and returns their address
// rather than the block.
static void *vmap_block_new(unsigned int order, int node)
{
	struct vmap_ram_block *vb = (struct vmap_ram_block *)kmalloc_node(sizeof(*vb), GFP_KERNEL & VMAP_GFP_RECLAIM,
									   node);
	if (!vb)
		return nullptr;
	// Aligned to its own size, so that the low address bits give the page's position within the
	// block, as vm_unmap_ram computes it.
	struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_PAGES * PAGE_SIZE, VMAP_BLOCK_PAGES * PAGE_SIZE,
					       vmalloc_start, vmalloc_end, 0, GFP_KERNEL,
					       VMAP_AREA_RAM | VMAP_AREA_BLOCK);
	if (IS_ERR(va)) {
		kfree(vb);
		return nullptr;
	}
	vb->area = va;
	// At least one page must remain free, because the new block is queued below without a further
	// test.
	BUG_ON((1UL << order) >= VMAP_BLOCK_PAGES);
	vb->pages_free = VMAP_BLOCK_PAGES - (1UL << order);
	vb->pages_dirty = 0;
	// First at the end and end at 0 form an empty span, which min and max then widen.
	vb->dirty_first = VMAP_BLOCK_PAGES;
	vb->dirty_end = 0;
	bitmap_zero(vb->used_bitmap, VMAP_BLOCK_PAGES);
	bitmap_set(vb->used_bitmap, 0, 1U << order);
	INIT_LIST_HEAD(&vb->queue_link);
	INIT_LIST_HEAD(&vb->purge_link);
	vb->cpu = 0;
	void *old = xa_store(&vmap_block_queue.index, vmap_block_number(va->start), vb, GFP_KERNEL);
	if (xa_is_err(old)) {
		unsigned long irqflags;
		// Nothing was mapped in the range yet, so it goes straight back to the free tree without a
		// flush.
		local_irq_save(irqflags);
		va_unlink(va, &vmap_busy_tree, false);
		va_link_merge(va, &vmap_free_tree, &vmap_free_list, true);
		local_irq_restore(irqflags);
		kfree(vb);
		return nullptr;
	}
	list_add_tail(&vb->queue_link, &vmap_block_queue.list);
	return (void *)va->start;
}

static void *vmap_block_take(unsigned int count, int node)
{
	unsigned int order = vmap_order_of(count);
	unsigned long want = 1UL << order;
	struct vmap_ram_block *vb;
	list_for_each_entry(vb, &vmap_block_queue.list, queue_link) {
		if (vb->pages_free < want)
			continue;
		// With 1024 pages to a block and 1000 free, the next page handed out is number 24.
		unsigned long first = VMAP_BLOCK_PAGES - vb->pages_free;
		unsigned long addr = vb->area->start + first * PAGE_SIZE;
		BUG_ON(addr >= vb->area->end);
		vb->pages_free -= want;
		bitmap_set(vb->used_bitmap, first, want);
		// A full block leaves the queue but stays in the index, so its mappings can still be
		// released.
		if (!vb->pages_free)
			list_del_init(&vb->queue_link);
		return (void *)addr;
	}
	return vmap_block_new(order, node);
}

static void vmap_block_release(struct vmap_ram_block *vb)
{
	// The block leaves the index first, so that its number no longer leads to it. It must already
	// be off the queue. The structure is freed after an RCU grace period.
	BUG_ON(xa_erase(&vmap_block_queue.index, vmap_block_number(vb->area->start)) != vb);
	unsigned long irqflags;
	local_irq_save(irqflags);
	va_unlink(vb->area, &vmap_busy_tree, false);
	local_irq_restore(irqflags);
	vmap_free_lazy(vb->area);
	call_rcu(&vb->rcu, vmap_block_free_rcu);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	void *mem;
	// Large mappings get a range of their own and skip the blocks.
	if (count > VMAP_MAX_ALLOC) {
		struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, vmalloc_start, vmalloc_end, node, GFP_KERNEL,
						       VMAP_AREA_RAM);
		if (IS_ERR(va))
			return nullptr;
		mem = (void *)va->start;
	} else {
		BUG_ON(!count);
		mem = vmap_block_take(count, node);
		if (!mem)
			return nullptr;
	}
	unsigned long addr = (unsigned long)mem;
	// Entries written before a failure are cleared, and the pages taken are given back, by the
	// normal release.
	if (kernel_map_pages_range(addr, addr + size, PAGE_KERNEL, pages, PAGE_SHIFT)) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long addr = (unsigned long)mem, size = (unsigned long)count << PAGE_SHIFT;
	BUG_ON(!addr || addr < vmalloc_start || addr > vmalloc_end || (addr & ~PAGE_MASK));
	// The count must be the one given to vm_map_ram: it selects the path and the rounding.
	if (count <= VMAP_MAX_ALLOC) {
		unsigned long want = 1UL << vmap_order_of(count);
		unsigned long offset = (addr >> PAGE_SHIFT) & (VMAP_BLOCK_PAGES - 1);
		struct vmap_ram_block *vb =
			(struct vmap_ram_block *)xa_load(&vmap_block_queue.index, vmap_block_number(addr));
		BUG_ON(!vb);
		bitmap_clear(vb->used_bitmap, offset, want);
		kernel_unmap_range_noflush(addr, addr + size);
		vb->dirty_first = min(vb->dirty_first, offset);
		vb->dirty_end = max(vb->dirty_end, offset + want);
		// The rounded size is charged, as it was when the pages were handed out: a mapping of 5
		// pages makes 8 dirty, though 5 entries are cleared.
		vb->pages_dirty += want;
		// Every page has been handed out and released again, so the whole range can go to the lazy
		// tree.
		if (vb->pages_dirty == VMAP_BLOCK_PAGES) {
			BUG_ON(vb->pages_free);
			vmap_block_release(vb);
		}
		return;
	}
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct vmap_area *va = va_find_containing(&vmap_busy_tree, addr);
	if (va)
		va_unlink(va, &vmap_busy_tree, false);
	local_irq_restore(irqflags);
	if (WARN_ON_ONCE(!va))
		return;
	kernel_unmap_range_noflush(va->start, va->end);
	vmap_free_lazy(va);
}

// Purges blocks whose every page was handed out or released: all of them
// (the reservation path) or only those with fewer than 256 free pages.
// Returns the dirty span of the blocks it left as they were through *start/*end.
static void vmap_blocks_scan(bool all, unsigned long *start, unsigned long *end, bool *flush)
{
	LIST_HEAD(purge);
	unsigned long idx = 0;
	void *entry;
	xa_for_each(&vmap_block_queue.index, idx, entry) {
		struct vmap_ram_block *vb = (struct vmap_ram_block *)entry;
		// Such a block is already on its way out through another caller.
		if (vb->pages_dirty == VMAP_BLOCK_PAGES)
			continue;
		// Free and dirty pages together filling the block means that no mapping in it is live.
		if (vb->pages_free + vb->pages_dirty == VMAP_BLOCK_PAGES && (all || vb->pages_free < 256)) {
			// Marked as used up before it leaves the queue, so the block has nothing left to hand
			// out.
			vb->pages_free = 0;
			vb->pages_dirty = VMAP_BLOCK_PAGES;
			vb->dirty_first = 0;
			vb->dirty_end = VMAP_BLOCK_PAGES;
			list_del_init(&vb->queue_link);
			list_add_tail(&vb->purge_link, &purge);
			continue;
		}
		// Blocks that stay report their dirty span for the caller's flush. The span is then reset,
		// so later calls do not flush it again. The purging path passes null and skips this.
		if (start && vb->dirty_first < vb->dirty_end) {
			*start = min(*start, vb->area->start + vb->dirty_first * PAGE_SIZE);
			*end = max(*end, vb->area->start + vb->dirty_end * PAGE_SIZE);
			*flush = true;
			vb->dirty_first = VMAP_BLOCK_PAGES;
			vb->dirty_end = 0;
		}
	}
	struct vmap_ram_block *vb, *n;
	// Releasing erases index entries, so it waits until the walk over the index is over.
	list_for_each_entry_safe(vb, n, &purge, purge_link) {
		list_del_init(&vb->purge_link);
		vmap_block_release(vb);
	}
}

static void vmap_blocks_purge(bool all) { vmap_blocks_scan(all, nullptr, nullptr, nullptr); }

static void vmap_unmap_aliases_range(unsigned long start, unsigned long end, bool flush)
{
	if (!vmap_ready)
		return;
	mutex_lock(&vmap_purge_mutex);
	vmap_blocks_scan(false, &start, &end, &flush);
	// If anything was lazy, the purge has already flushed the combined span. Otherwise a flush is
	// made here, and only when some span was reported.
	if (!vmap_purge_lazy(start, end) && flush)
		flush_tlb_kernel_range(start, end);
	mutex_unlock(&vmap_purge_mutex);
}

// Starts with an empty span, so a flush happens only for lazy ranges or dirty pages found on the
// way.
void vm_unmap_aliases(void) { vmap_unmap_aliases_range(~0UL, 0, false); }

// The callbacks run from alloc_vmap_area when a purge has not yielded enough room; they may sleep.
int register_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmap_purge_notifiers, nb);
}

int unregister_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmap_purge_notifiers, nb);
}

/* ---- Kernel page-table steps ---- */

// The architecture sees every kernel entry of the range written or cleared
// (the host mirrors them into its own mappings).
static void kernel_pte_write(unsigned long addr, pte_t *ptep, pte_t pte)
{
	WRITE_ONCE(*ptep, pte);
	arch_kernel_pte_changed(addr, pte);
}

static pte_t *kernel_pte_get(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	// A missing page table is allocated on first use, so this can fail; null then means out of
	// memory.
	if (pgd_none(*pgd) && pte_alloc_kernel_table(pgd, addr))
		return nullptr;
	return pte_offset_kernel(pgd, addr);
}

// Writes one entry per page and takes pages[i] for the i-th. On failure the entries already
// written stay, and the caller must unmap the range.
int kernel_map_pages_range(unsigned long start, unsigned long end, unsigned long prot, struct page **pages,
			   unsigned int page_shift)
{
	WARN_ON(page_shift < PAGE_SHIFT);
	BUG_ON(start >= end);
	unsigned int i = 0;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, i++) {
		pte_t *ptep = kernel_pte_get(addr);
		if (!ptep)
			return -ENOMEM;
		struct page *page = pages[i];
		// An entry already in use is refused rather than overwritten, because its old translation
		// may still be cached.
		if (WARN_ON(*ptep) || WARN_ON(!page) || WARN_ON(!pfn_valid(page_to_pfn(page))))
			return -ENOMEM;
		kernel_pte_write(addr, ptep, (page_to_pfn(page) << PAGE_SHIFT) | prot);
	}
	return 0;
}

int kernel_map_phys_range(unsigned long start, unsigned long end, phys_addr_t phys, unsigned long prot)
{
	BUG_ON(start >= end);
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, phys += PAGE_SIZE) {
		pte_t *ptep = kernel_pte_get(addr);
		if (!ptep)
			return -ENOMEM;
		// The range must be unmapped beforehand; here a used entry is fatal.
		BUG_ON(*ptep);
		kernel_pte_write(addr, ptep, (phys & PTE_RPN_MASK) | prot);
	}
	return 0;
}

void kernel_unmap_range_noflush(unsigned long start, unsigned long end)
{
	BUG_ON(start >= end);
	// The second test ends the loop when the address wraps past the top of the address space.
	for (unsigned long addr = start; addr < end && addr >= start; addr += PAGE_SIZE) {
		pgd_t *pgd = pgd_offset_k(addr);
		if (*pgd & ~PTE_RPN_MASK) {
			pr_err("%s: bad pgd %08lx.\n", "kernel_unmap_range", (unsigned long)*pgd);
			*pgd = 0;
		}
		if (pgd_none(*pgd)) {
			// Jumps to the last page under this empty entry, and the loop's increment then reaches
			// the next one. With 4 MiB entries and 4 KiB pages, 0xd0001000 becomes 0xd03ff000 and
			// then 0xd0400000.
			addr |= PGDIR_SIZE - PAGE_SIZE;
			continue;
		}
		pte_t *ptep = pte_offset_kernel(pgd, addr);
		WARN_ON(*ptep && !pte_present(*ptep));
		// Empty entries are skipped, so the architecture hook hears of real changes alone.
		if (*ptep)
			kernel_pte_write(addr, ptep, 0);
	}
}

// For callers that need the translations gone on return, instead of at the next purge.
void kernel_unmap_range(unsigned long start, unsigned long end)
{
	kernel_unmap_range_noflush(start, end);
	flush_tlb_kernel_range(start, end);
}

// Walks the page tables and returns null when the address has no present entry.
struct page *vmalloc_to_page(const void *vaddr)
{
	unsigned long addr = (unsigned long)vaddr;
	pgd_t *pgd = pgd_offset_k(addr);
	if (!*pgd)
		return nullptr;
	if (WARN_ON_ONCE(*pgd & ~PTE_RPN_MASK))
		return nullptr;
	pte_t pte = *pte_offset_kernel(pgd, addr);
	return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

// The address must be mapped, as the page is converted without a null test.
unsigned long vmalloc_to_pfn(const void *addr) { return page_to_pfn(vmalloc_to_page(addr)); }

/* ---- Mapping vmalloc memory into user space ----------------------------- */

int vmalloc_map_to_user_range(struct vm_area_struct *area, unsigned long uaddr, void *kaddr, unsigned long pgoff,
			      unsigned long size)
{
	unsigned long off, end_index, k = (unsigned long)kaddr;
	struct vm_struct *vm;

	if (__builtin_mul_overflow(pgoff, PAGE_SIZE, &off))
		return -EINVAL;
	if ((uaddr | k) & ~PAGE_MASK)
		return -EINVAL;
	vm = vmap_find_area(kaddr);
	// Only areas created for sharing with user space or for coherent DMA may be exposed.
	if (!vm || !(vm->area_flags & (VMAP_F_USERMAP | VMAP_F_DMA_COHERENT)))
		return -EINVAL;
	size = (size + PAGE_SIZE - 1) & PAGE_MASK;
	// The end is measured against the size without the guard page. In an area of three usable
	// pages, page offset 1 with two pages just fits.
	if (__builtin_add_overflow(size, off, &end_index) || end_index > area_usable_size(vm))
		return -EINVAL;
	for (k += off; size; size -= PAGE_SIZE, uaddr += PAGE_SIZE, k += PAGE_SIZE) {
		int err = vm_insert_page(area, uaddr, vmalloc_to_page((void *)k));
		// Pages inserted before a failure stay in place.
		if (err)
			return err;
	}
	// The pages belong to the kernel's range: the area may neither grow nor be dumped.
	area->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	return 0;
}

int remap_vmalloc_range(struct vm_area_struct *area, void *addr, unsigned long pgoff)
{
	return vmalloc_map_to_user_range(area, area->start, addr, pgoff, area->end - area->start);
}

bool vmalloc_describe_addr(const void *object)
{
	// The address is rounded up to a page. For an object in the last page that is the guard page,
	// which still belongs to the range.
	struct vmap_area *va = vmap_find_busy(PAGE_ALIGN((unsigned long)object));
	if (!va || !va->vm)
		return false;
	struct vm_struct *vm = va->vm;
	pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", vm->page_count, (unsigned long)vm->addr,
		vm->caller);
	return true;
}

/* ---- Start-up ---- */

void vmap_early_add(struct vm_struct *vm)
{
	BUG_ON(vmap_ready);
	// The walk finds the place by address and checks that the lower neighbours end before this
	// area; the test after it does the same for the next one.
	unsigned long start = (unsigned long)vm->addr, end = start + vm->size;
	struct vm_struct **pp = &vmap_early_list;
	for (; *pp && (unsigned long)(*pp)->addr < start; pp = &(*pp)->next)
		BUG_ON((unsigned long)(*pp)->addr + (*pp)->size > start);
	BUG_ON(*pp && (unsigned long)(*pp)->addr < end);
	vm->next = *pp;
	*pp = vm;
}

void vmap_early_place(struct vm_struct *vm, unsigned long align)
{
	BUG_ON(vmap_ready);
	// Before vmap_setup has fixed the range, the start is the next 16 MiB boundary above
	// high_memory: 0xc8800000 gives 0xc9000000.
	unsigned long start = vmalloc_start ? vmalloc_start
					    : (((unsigned long)high_memory + 0x1000000UL) & ~0xffffffUL);
	unsigned long addr = ALIGN(start, align);
	struct vm_struct **pp = &vmap_early_list;
	for (; *pp; pp = &(*pp)->next) {
		unsigned long s = (unsigned long)(*pp)->addr;
		// Areas wholly below the candidate do not matter. If the new area fits before the next one
		// it goes there; otherwise the candidate moves past that area and is aligned again.
		if (s + (*pp)->size <= addr)
			continue;
		if (addr + vm->size <= s)
			break;
		addr = ALIGN(s + (*pp)->size, align);
	}
	BUG_ON(addr + vm->size > ioremap_bot);
	vm->addr = (void *)addr;
	vm->next = *pp;
	*pp = vm;
}

static void vmap_free_gap(unsigned long start, unsigned long end)
{
	if (start >= end)
		return;
	struct vmap_area *va = va_alloc(GFP_NOWAIT, NUMA_NO_NODE);
	if (WARN_ON_ONCE(!va))
		return;
	va->start = start;
	va->end = end;
	va_link(va, &vmap_free_tree, &vmap_free_list, true);
}

void vmap_setup(void)
{
	unsigned long start = ((unsigned long)high_memory + 0x1000000UL) & ~0xffffffUL;
	unsigned long end = ioremap_bot;
	// Must run before the bounds are stored, because the address tests and the reservations use
	// the stored values.
	arch_vmalloc_range(&start, &end);
	vmalloc_start = start;
	vmalloc_end = end;

	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 4, SLAB_PANIC, nullptr);
	init_llist_head(&vfree_irq_queue);

	// Early areas must be busy before the free gaps are computed, or their addresses would be
	// handed out again.
	for (struct vm_struct *vm = vmap_early_list; vm; vm = vm->next) {
		struct vmap_area *va = va_alloc(GFP_NOWAIT | __GFP_ZERO, NUMA_NO_NODE);
		if (WARN_ON_ONCE(!va))
			continue;
		va->start = (unsigned long)vm->addr;
		va->end = va->start + vm->size;
		va->vm = vm;
		va_link(va, &vmap_busy_tree, &vmap_busy_list, false);
	}
	// The free space spans the whole address space; each reservation
	// applies its own bounds.
	unsigned long prev = 1;
	struct vmap_area *va;
	// The busy list is in address order, so each gap lies between the end of one area and the
	// start of the next.
	list_for_each_entry(va, &vmap_busy_list, list_link) {
		vmap_free_gap(prev, va->start);
		prev = va->end;
	}
	vmap_free_gap(prev, ~0UL);
	// Set last, once both trees are complete; from here on reservations are accepted.
	vmap_ready = true;
}

/* ---- /proc/vmallocinfo ---- */

static void *vmallocinfo_start(struct seq_file *m, loff_t *pos)
{
	(void)m;
	// Held until vmallocinfo_stop, so the lazy ranges cannot be purged while they are being
	// listed.
	mutex_lock(&vmap_purge_mutex);
	loff_t i = 0;
	struct list_head *p;
	list_for_each(p, &vmap_busy_list) {
		if (i++ == *pos)
			return p;
	}
	// One more position for the lazy ranges.
	return i == *pos ? (void *)&vmap_lazy_list : nullptr;
}

static void *vmallocinfo_next(struct seq_file *m, void *v, loff_t *pos)
{
	(void)m;
	++*pos;
	struct list_head *p = (struct list_head *)v;
	if (p == &vmap_lazy_list)
		return nullptr;
	// After the last busy range comes the lazy list head, which stands for all lazy ranges in one
	// step.
	return p->next == &vmap_busy_list ? (void *)&vmap_lazy_list : (void *)p->next;
}

static void vmallocinfo_stop(struct seq_file *m, void *v)
{
	(void)m;
	(void)v;
	mutex_unlock(&vmap_purge_mutex);
}

static int vmallocinfo_show(struct seq_file *m, void *v)
{
	if (v == &vmap_lazy_list) {
		struct vmap_area *va;
		list_for_each_entry(va, &vmap_lazy_list, list_link)
			seq_printf(m, "0x%pK-0x%pK %7ld unpurged vm_area\n", (void *)va->start, (void *)va->end,
				   (long)va_size(va));
		return 0;
	}
	struct vmap_area *va = list_entry((struct list_head *)v, struct vmap_area, list_link);
	struct vm_struct *vm = va->vm;
	// A range without an area belongs to vm_map_ram, or has been reserved and not yet given its
	// area; the latter prints nothing.
	if (!vm) {
		if (va->range_flags & VMAP_AREA_RAM)
			seq_printf(m, "0x%pK-0x%pK %7ld vm_map_ram\n", (void *)va->start, (void *)va->end,
				   (long)va_size(va));
		return 0;
	}
	seq_printf(m, "0x%pK-0x%pK %7ld", vm->addr, (char *)vm->addr + vm->size, (long)vm->size);
	if (vm->caller)
		seq_printf(m, " %pS", vm->caller);
	if (vm->page_count)
		seq_printf(m, " pages=%d", (int)vm->page_count);
	if (vm->phys_base)
		seq_printf(m, " phys=%pa", &vm->phys_base);
	// The position in this table is the flag's bit number, so its order must match that of the
	// area flags.
	static const char *const kinds[] = { " ioremap", " vmalloc", " vmap", " user", " dma-coherent" };
	for (unsigned int i = 0; i < ARRAY_SIZE(kinds); i++)
		if (vm->area_flags & (1UL << i))
			seq_puts(m, kinds[i]);
	// Tells that the page array was itself large enough to come from vmalloc.
	if (is_vmalloc_addr(vm->pages))
		seq_puts(m, " vpages");
	seq_putc(m, '\n');
	return 0;
}

const struct seq_operations vmallocinfo_seq_ops = {
	.start = vmallocinfo_start,
	.stop = vmallocinfo_stop,
	.next = vmallocinfo_next,
	.show = vmallocinfo_show,
};

static int proc_vmalloc_init(void)
{
	// Readable by the owner alone, since the listing describes the kernel's address layout.
	proc_create_seq("vmallocinfo", 0400, nullptr, &vmallocinfo_seq_ops);
	return 0;
}
device_initcall(proc_vmalloc_init);
