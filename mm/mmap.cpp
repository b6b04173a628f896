// Memory areas of an address space: lookups in the area tree, linking,
// splitting, merging, growing and shrinking areas with their file-mapping
// and anon_vma trees kept in step, the protections of an area, and areas
// of kernel-provided pages (the vDSO).
//
// Every change of bounds goes through prepare and complete: tree nodes are
// preallocated first, so a failure changes nothing, and the locks are
// taken in the order mmap_lock, i_mmap_rwsem, anon_vma root rwsem.
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/mm.h>
#include <zelvo/swap.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/rwsem.h>
#include <zelvo/mutex.h>
#include <zelvo/capability.h>
#include <zelvo/bitops.h>
#include <zelvo/maple_tree.h>
#include <arch/layout.h>
#include <arch/pgtable.h>
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/pfn.h>
#include <zelvo/mman.h>
#include <zelvo/printk.h>
#include <zelvo/security.h>
#include <zelvo/extable.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched/signal.h>
#include <zelvo/moduleparam.h>
#include <zelvo/syscalls.h>
#include <zelvo/shmem_fs.h>
#include <arch/ptrace.h>

// Ceiling for mm->area_count. area_split refuses once the count has reached it, since a split adds
// an area, while mm_do_mmap and mmap_brk_area refuse only when the count is above it, so a mapping
// can still be made at exactly the limit.
int max_map_count = DEFAULT_MAX_MAP_COUNT;

const struct vm_operations_struct vma_dummy_ops = {};

/* ---- Lookups ------------------------------------------------------------ */

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	unsigned long index = addr;

	// mt_find returns the first entry at or above addr, so the result is the lowest area whose end
	// lies above addr. It may start above addr: callers that need addr inside the area compare
	// area->start themselves.
	return (struct vm_area_struct *)mt_find(&mm->area_tree, &index, ULONG_MAX);
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	unsigned long index = start;

	// The tree takes an inclusive last index, hence end - 1 below. An empty range has to be
	// answered here; area_merge depends on that when prev already reaches the end of its range and
	// it asks for prev->end up to the same address.
	if (end <= start)
		return nullptr;
	return (struct vm_area_struct *)mt_find(&mm->area_tree, &index, end - 1);
}

struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr)
{
	return (struct vm_area_struct *)mtree_load(&mm->area_tree, addr);
}

struct vm_area_struct *area_find_with_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **prev)
{
	struct vm_area_struct *area = find_vma(mm, addr);
	// When the area contains addr, the search for prev begins below the area's own start, or prev
	// would be the area itself. With areas at pages 10-19 and 30-39, page 35 gives the second area
	// and the first as prev, and so does page 25, which lies in the hole.
	unsigned long below = area && area->start < addr ? area->start : addr;

	*prev = below ? (struct vm_area_struct *)mt_prev(&mm->area_tree, below, 0) : nullptr;
	return area;
}

/* ---- Interval trees ----------------------------------------------------- */

#include "interval_tree.h"

// The keys are computed from the live fields of the area, so an area must be out of the tree while
// its start, end or page_offset changes; otherwise the node order and the cached subtree ends stop
// matching the keys. The prepare and complete steps keep to this.
struct file_tree_traits {
	using T = struct vm_area_struct;
	static struct rb_node *node(T *a) { return &a->file_tree_node; }
	static T *entry(struct rb_node *n) { return rb_entry(n, T, file_tree_node); }
	static unsigned long first(T *a) { return a->page_offset; }
	// Inclusive: an area of 4 pages at page offset 16 covers 16 to 19.
	static unsigned long last(T *a) { return a->page_offset + vma_pages(a) - 1; }
	static unsigned long &sublast(T *a) { return a->file_tree_last; }
};
using file_tree = page_interval_tree<file_tree_traits>;

void area_file_tree_insert(struct vm_area_struct *area, struct rb_root_cached *root) { file_tree::insert(area, root); }
void area_file_tree_insert_after(struct vm_area_struct *area, struct vm_area_struct *prev, struct rb_root_cached *root)
{
	file_tree::insert_after(area, prev, root);
}
void area_file_tree_remove(struct vm_area_struct *area, struct rb_root_cached *root) { file_tree::remove(area, root); }
struct vm_area_struct *area_file_tree_first(struct rb_root_cached *root, unsigned long first, unsigned long last)
{
	return file_tree::iter_first(root, first, last);
}
struct vm_area_struct *area_file_tree_next(struct vm_area_struct *area, unsigned long first, unsigned long last)
{
	return file_tree::iter_next(area, first, last);
}

// A link is sorted by the bounds of its area, not by fields of its own. One change of an area's
// bounds therefore moves each link on its anon_vma_chain, in whichever anon_vma tree that link
// sits.
struct chain_tree_traits {
	using T = struct anon_vma_chain;
	static struct rb_node *node(T *c) { return &c->tree_node; }
	static T *entry(struct rb_node *n) { return rb_entry(n, T, tree_node); }
	static unsigned long first(T *c) { return c->area->page_offset; }
	static unsigned long last(T *c) { return c->area->page_offset + vma_pages(c->area) - 1; }
	static unsigned long &sublast(T *c) { return c->subtree_last; }
};
using chain_tree = page_interval_tree<chain_tree_traits>;

void anon_chain_tree_insert(struct anon_vma_chain *link, struct rb_root_cached *root) { chain_tree::insert(link, root); }
void anon_chain_tree_remove(struct anon_vma_chain *link, struct rb_root_cached *root) { chain_tree::remove(link, root); }
struct anon_vma_chain *anon_chain_tree_first(struct rb_root_cached *root, unsigned long first, unsigned long last)
{
	return chain_tree::iter_first(root, first, last);
}
struct anon_vma_chain *anon_chain_tree_next(struct anon_vma_chain *link, unsigned long first, unsigned long last)
{
	return chain_tree::iter_next(link, first, last);
}

/* ---- Accounting and protections ----------------------------------------- */

void mm_account_area_pages(struct mm_struct *mm, unsigned long flags, long npages)
{
	// Removal passes a negative npages; the cast wraps and the unsigned sum still comes out right.
	// Each call changes total_vm and at most one class: executable but not writable, stack, or
	// private writable. Adding and removing must see the same class flags, or one counter drifts.
	mm->total_vm += (unsigned long)npages;
	if ((flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC)
		mm->exec_pages += (unsigned long)npages;
	else if (flags & VM_GROWSDOWN)
		mm->stack_pages += (unsigned long)npages;
	else if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
		mm->data_pages += (unsigned long)npages;
}

#define PTE_CACHE_FIELD (PTE_GUARDED | PTE_COHERENT | PTE_NO_CACHE | PTE_WRITETHRU)
static_assert(PTE_CACHE_FIELD == 0x780, "the caching field of an entry");

unsigned long area_prot_modify(unsigned long oldprot, unsigned long vm_flags)
{
	unsigned long prot = vm_get_page_prot(vm_flags);
	// The new protection comes from vm_flags alone, which know nothing of caching, so an uncached
	// setting has to be carried over from the old value. Other combinations in the field, such as
	// write-through alone, are not carried over.
	unsigned long cache = oldprot & PTE_CACHE_FIELD;

	// An uncached (and guarded) area stays so across protection changes.
	if (cache == (PTE_NO_CACHE | PTE_GUARDED) || cache == PTE_NO_CACHE)
		prot = (prot & ~(unsigned long)PTE_CACHE_FIELD) | cache;
	return prot;
}

static bool area_shared_writable(struct vm_area_struct *area)
{
	return (area->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED);
}

static bool area_has_mkwrite(struct vm_area_struct *area)
{
	return area->ops && (area->ops->page_mkwrite || area->ops->pfn_mkwrite);
}

static bool area_file_can_writeback(struct vm_area_struct *area)
{
	return !(area->vm_flags & VM_PFNMAP) && area->file && area->file->f_mapping &&
	       mapping_can_writeback(area->file->f_mapping);
}

bool area_wants_write_notify(struct vm_area_struct *area, unsigned long prot)
{
	// Only shared writable areas qualify. A driver hook for the first write decides at once,
	// before the caching test; without a hook, the file must be one whose dirty pages get written
	// back.
	if (!area_shared_writable(area))
		return false;
	if (area_has_mkwrite(area))
		return true;
	// A protection with special caching is the driver's, not ours to change.
	if (prot != area_prot_modify(prot, area->vm_flags))
		return false;
	return area_file_can_writeback(area);
}

bool area_needs_dirty_tracking(struct vm_area_struct *area)
{
	if (!area_shared_writable(area))
		return false;
	return area_has_mkwrite(area) || area_file_can_writeback(area);
}

void area_set_page_prot(struct vm_area_struct *area)
{
	unsigned long flags = area->vm_flags;
	// Starts from the current protection so that an uncached area stays uncached. Dropping
	// VM_SHARED further down picks the protection of a private writable area, which is mapped
	// without write permission for copy-on-write, and that makes the first write fault.
	unsigned long prot = area_prot_modify(area->page_prot, flags);

	// Without write permission the first write faults and is noticed.
	if (area_wants_write_notify(area, prot))
		prot = area_prot_modify(prot, flags & ~VM_SHARED);
	// A single whole store, so that a reader without the lock cannot see a half-written
	// protection.
	WRITE_ONCE(area->page_prot, prot);
}

/* ---- Linking ------------------------------------------------------------ */

static bool area_counts_writable(struct vm_area_struct *area)
{
	// VM_MAYWRITE is tested rather than VM_WRITE, because an area that is read-only now may be
	// made writable later. mm_do_mmap clears both flags tested here for a file not open for
	// writing, so such areas stay out of i_mmap_writable.
	return (area->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE);
}

// The caller holds the mapping's i_mmap_rwsem for writing.
static void file_tree_link(struct vm_area_struct *area, struct address_space *mapping)
{
	if (area_counts_writable(area))
		atomic_inc(&mapping->i_mmap_writable);
	area_file_tree_insert(area, &mapping->i_mmap);
}

static void file_tree_unlink(struct vm_area_struct *area, struct address_space *mapping)
{
	if (area_counts_writable(area))
		atomic_dec(&mapping->i_mmap_writable);
	area_file_tree_remove(area, &mapping->i_mmap);
}

// Unlinking twice (page-table teardown, then the free) is harmless.
void area_file_unlink(struct vm_area_struct *area)
{
	struct address_space *mapping = area->file->f_mapping;

	if (RB_EMPTY_NODE(&area->file_tree_node))
		return;
	down_write(&mapping->i_mmap_rwsem);
	file_tree_unlink(area, mapping);
	// Clearing the node is what lets the test above recognise a second call; without it the area
	// would be taken out of the tree twice and i_mmap_writable would drop by two.
	RB_CLEAR_NODE(&area->file_tree_node);
	up_write(&mapping->i_mmap_rwsem);
}

int area_tree_link(struct mm_struct *mm, struct vm_area_struct *area)
{
	MA_STATE(mas, &mm->area_tree, area->start, area->end - 1);

	// This is the one step that can fail, and it runs before anything is changed. After it the
	// store cannot fail, so the file tree and the area count need no undo path.
	if (mas_preallocate(&mas, area, GFP_KERNEL))
		return -ENOMEM;
	mas_store_prealloc(&mas, area);
	if (area->file) {
		struct address_space *mapping = area->file->f_mapping;

		down_write(&mapping->i_mmap_rwsem);
		file_tree_link(area, mapping);
		up_write(&mapping->i_mmap_rwsem);
	}
	mm->area_count++;
	return 0;
}

// Links a ready-made area into a range that must be free; an overlap gives -ENOMEM. On failure the
// area still belongs to the caller, who frees it. Page counters such as total_vm are not touched
// here: kernel_mapping_install adds them itself after success.
int area_insert(struct mm_struct *mm, struct vm_area_struct *area)
{
	long charged = 0;

	if (find_vma_intersection(mm, area->start, area->end))
		return -ENOMEM;
	if (area->vm_flags & VM_ACCOUNT) {
		charged = (long)vma_pages(area);
		if (__vm_enough_memory(mm, charged, has_capability_noaudit(current, CAP_SYS_ADMIN)))
			return -ENOMEM;
	}
	if (vma_is_anonymous(area)) {
		BUG_ON(area->anon_vma);
		// Anonymous pages are numbered by their address, so areas that touch in memory also
		// continue each other's offsets, which merging requires. The BUG_ON guards the
		// renumbering: with an anon_vma present, pages might already be filed under the old
		// offsets.
		area->page_offset = area->start >> PAGE_SHIFT;
	}
	if (area_tree_link(mm, area)) {
		if (charged)
			atomic64_sub(charged, &vm_committed_pages);
		return -ENOMEM;
	}
	return 0;
}

/* ---- Prepare and complete ----------------------------------------------- */

struct area_merge_prep {
	// The area that survives and gets new bounds.
	struct vm_area_struct *vma;
	// A neighbour that also survives but whose start moves, as in cases 4 and 5 of area_merge;
	// null otherwise.
	struct vm_area_struct *adj_next;
	struct file *file;
	struct address_space *mapping;
	struct anon_vma *anon_vma;
	// The new half of a split. The functions here set either this or the remove fields, not both,
	// and area_change_complete branches on that.
	struct vm_area_struct *insert;
	// Areas swallowed by vma. They are unlinked and freed in area_change_complete without a call
	// to their close hook.
	struct vm_area_struct *remove;
	struct vm_area_struct *remove2;
};

static void area_merge_prep_init(struct area_merge_prep *vp, struct vm_area_struct *area, struct vm_area_struct *adj,
				 struct vm_area_struct *remove, struct vm_area_struct *remove2,
				 struct vm_area_struct *insert)
{
	*vp = {};
	vp->vma = area;
	vp->adj_next = adj;
	vp->file = area->file;
	if (vp->file)
		vp->mapping = vp->file->f_mapping;
	vp->anon_vma = area->anon_vma;
	// If only the neighbour has an anon_vma, its root still has to be locked, since the
	// neighbour's links are moved as well.
	if (!vp->anon_vma && adj)
		vp->anon_vma = adj->anon_vma;
	vp->insert = insert;
	vp->remove = remove;
	vp->remove2 = remove2;
}

static void area_chain_links_remove(struct vm_area_struct *area)
{
	struct anon_vma_chain *avc;

	list_for_each_entry(avc, &area->anon_vma_chain, area_link)
		anon_chain_tree_remove(avc, &avc->anon_vma->chain_tree);
}

static void area_chain_links_insert(struct vm_area_struct *area)
{
	struct anon_vma_chain *avc;

	list_for_each_entry(avc, &area->anon_vma_chain, area_link)
		anon_chain_tree_insert(avc, &avc->anon_vma->chain_tree);
}

static void area_change_prepare(struct area_merge_prep *vp)
{
	if (vp->file) {
		// The mapping lock comes first and the anon_vma root lock second; area_change_complete
		// releases them in reverse. Both stay held across the change of bounds, so a walk through
		// either tree does not meet an area with half-changed fields.
		down_write(&vp->mapping->i_mmap_rwsem);
		if (vp->insert && vp->insert->file)
			file_tree_link(vp->insert, vp->mapping);
	}
	if (vp->anon_vma) {
		down_write(&vp->anon_vma->root->rwsem);
		area_chain_links_remove(vp->vma);
		if (vp->adj_next)
			area_chain_links_remove(vp->adj_next);
	}
	if (vp->file) {
		// The plain tree removal is used, not file_tree_unlink: the area goes back in under its
		// new bounds, so i_mmap_writable must not change. The new half of a split is different, as
		// it is an additional mapping and is counted by file_tree_link.
		area_file_tree_remove(vp->vma, &vp->mapping->i_mmap);
		if (vp->adj_next)
			area_file_tree_remove(vp->adj_next, &vp->mapping->i_mmap);
	}
}

static void area_remove_free(struct vm_area_struct *area);

static void area_change_complete(struct area_merge_prep *vp, struct ma_state *mas, struct mm_struct *mm)
{
	if (vp->file) {
		if (vp->adj_next)
			area_file_tree_insert(vp->adj_next, &vp->mapping->i_mmap);
		area_file_tree_insert(vp->vma, &vp->mapping->i_mmap);
	}
	// Swallowed areas leave the file tree for good, so here the writable count does drop, once for
	// each of them.
	if (vp->remove && vp->file) {
		file_tree_unlink(vp->remove, vp->mapping);
		if (vp->remove2)
			file_tree_unlink(vp->remove2, vp->mapping);
	} else if (vp->insert) {
		// The other half of a split; its nodes were preallocated.
		mas_set_range(mas, vp->insert->start, vp->insert->end - 1);
		mas_store_prealloc(mas, vp->insert);
		mm->area_count++;
	}
	if (vp->anon_vma) {
		area_chain_links_insert(vp->vma);
		if (vp->adj_next)
			area_chain_links_insert(vp->adj_next);
		up_write(&vp->anon_vma->root->rwsem);
	}
	if (vp->file)
		up_write(&vp->mapping->i_mmap_rwsem);

	// Swallowed areas are released after both locks are dropped. Merging requires equal files, so
	// the surviving area holds its own reference and this fput does not drop the last one.
	struct vm_area_struct *removed[2] = { vp->remove, vp->remove2 };
	for (struct vm_area_struct *gone : removed) {
		if (!gone)
			continue;
		if (gone->file)
			fput(gone->file);
		anon_vma_unlink_area(gone);
		mm->area_count--;
		// With a single swallowed area, the survivor must now reach at least to its end, or part
		// of the range would be left without an owner.
		if (!vp->remove2)
			WARN_ON_ONCE(vp->vma->end < gone->end);
		vm_area_struct_free(gone);
	}
}

// The locked part of a bounds change: the area (and a neighbour whose
// start moves) get their new bounds, and one preallocated store puts the
// grown record over its new range.
static void area_change_bounds(struct ma_state *mas, struct area_merge_prep *vp, unsigned long start,
			       unsigned long end, unsigned long pgoff, unsigned long adj_start, unsigned long adj_pgoff,
			       struct vm_area_struct *stored)
{
	area_change_prepare(vp);
	vp->vma->start = start;
	vp->vma->end = end;
	vp->vma->page_offset = pgoff;
	if (vp->adj_next) {
		vp->adj_next->start = adj_start;
		vp->adj_next->page_offset = adj_pgoff;
	}
	// One store is enough even when two areas change. In case 5 the grown prev overwrites the head
	// of curr, whose remaining range is still in the tree; in case 4 the store of next overwrites
	// the tail of prev.
	mas_store_prealloc(mas, stored);
	area_change_complete(vp, mas, vp->vma->mm);
}

/* ---- Splitting ---------------------------------------------------------- */

int area_split_at(struct ma_state *mas, struct vm_area_struct *area, unsigned long addr, int new_below)
{
	struct area_merge_prep vp;
	struct vm_area_struct *copy;
	int err;

	// The address must lie strictly inside, since either half would otherwise be empty. The
	// may_split hook can veto the split before anything has been allocated.
	BUG_ON(addr <= area->start || addr >= area->end);
	if (area->ops && area->ops->may_split) {
		err = area->ops->may_split(area, addr);
		if (err)
			return err;
	}
	copy = vm_area_struct_dup(area);
	if (!copy)
		return -ENOMEM;
	// new_below chooses which half gets the new record; the caller's pointer keeps the other.
	// Splitting pages 10-19 at offset 100 at page 14 gives 10-13 with offset 100 and 14-19 with
	// offset 104. With new_below the copy is the first of these, otherwise the second.
	if (new_below) {
		copy->end = addr;
	} else {
		copy->start = addr;
		copy->page_offset += (addr - area->start) >> PAGE_SHIFT;
	}
	// Only the copy is stored in the tree. The old area remains recorded over what is left of its
	// range, so its half needs no nodes.
	mas_set_range(mas, copy->start, copy->end - 1);
	if (mas_preallocate(mas, copy, GFP_KERNEL)) {
		vm_area_struct_free(copy);
		return -ENOMEM;
	}
	// The copy already has its final bounds here, as its new links are sorted by them. After this
	// point nothing can fail, so the file reference and the open hook need no undo.
	err = anon_vma_copy_area_links(copy, area);
	if (err) {
		mas_destroy(mas);
		vm_area_struct_free(copy);
		return err;
	}
	if (copy->file)
		get_file(copy->file);
	if (copy->ops && copy->ops->open)
		copy->ops->open(copy);

	area_merge_prep_init(&vp, area, nullptr, nullptr, nullptr, copy);
	area_change_prepare(&vp);
	if (new_below) {
		// The offset is advanced first because the distance is measured from the old start.
		area->page_offset += (addr - area->start) >> PAGE_SHIFT;
		area->start = addr;
	} else {
		area->end = addr;
	}
	area_change_complete(&vp, mas, area->mm);
	// Walks continue after the piece below.
	if (new_below)
		mas_set(mas, addr);
	return 0;
}

int area_split(struct ma_state *mas, struct vm_area_struct *area, unsigned long addr, int new_below)
{
	// A split adds one area, so it is refused at the limit. area_split_at does the same work
	// without this check.
	if (area->mm->area_count >= max_map_count)
		return -ENOMEM;
	return area_split_at(mas, area, addr, new_below);
}

/* ---- Merging ------------------------------------------------------------ */

static bool anon_vma_compatible(struct anon_vma *anon_vma, struct vm_area_struct *area)
{
	// Equality covers the case where neither side has an anon_vma yet.
	if (anon_vma == area->anon_vma)
		return true;
	// An area that inherited several links from a parent is not merged into.
	return (!anon_vma || !area->anon_vma) && list_is_singular(&area->anon_vma_chain);
}

static bool area_compatible(struct vm_area_struct *area, unsigned long vm_flags, struct anon_vma *anon_vma,
			    struct file *file)
{
	return area->vm_flags == vm_flags && area->file == file && anon_vma_compatible(anon_vma, area);
}

bool area_can_merge_before(struct vm_area_struct *area, unsigned long vm_flags, struct anon_vma *anon_vma,
			   struct file *file, unsigned long pgoff)
{
	// The area would be merged away: its close hook must not be lost.
	if (area->ops && area->ops->close)
		return false;
	// Offsets must continue as addresses do: the caller passes the offset that follows its range,
	// and the area has to begin exactly there.
	return area_compatible(area, vm_flags, anon_vma, file) && area->page_offset == pgoff;
}

bool area_can_merge_after(struct vm_area_struct *area, unsigned long vm_flags, struct anon_vma *anon_vma,
			  struct file *file, unsigned long pgoff)
{
	// An area of 10 pages at offset 100 accepts only a range at offset 110. No close hook is
	// tested because this area survives and merely grows.
	return area_compatible(area, vm_flags, anon_vma, file) && area->page_offset + vma_pages(area) == pgoff;
}

// dst takes over pages of src: it needs src's anon_vma links first.
static int area_take_anon_vma(struct vm_area_struct *dst, struct vm_area_struct *src, bool *copied)
{
	// Nothing to do if src has no anonymous pages to find or dst already has an anon_vma; the
	// merge checks have made sure that the two do not conflict.
	if (!src || !src->anon_vma || dst->anon_vma)
		return 0;
	dst->anon_vma = src->anon_vma;
	int err = anon_vma_copy_area_links(dst, src);
	// The flag tells the caller that the links are new, so that it can take them away again if a
	// later allocation fails.
	if (!err)
		*copied = true;
	return err;
}

struct vm_area_struct *area_merge(struct ma_state *mas, struct mm_struct *mm, struct vm_area_struct *prev,
				  unsigned long start, unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				  struct file *file, unsigned long pgoff)
{
	unsigned long pages = (end - start) >> PAGE_SHIFT;
	struct vm_area_struct *curr, *next = nullptr, *res;
	struct vm_area_struct *target, *adj = nullptr, *remove = nullptr, *remove2 = nullptr, *donor = nullptr;
	unsigned long new_start, new_end, new_pgoff, adj_start = 0, adj_pgoff = 0;
	struct vm_area_struct *stored;
	bool copied = false;

	if (vm_flags & VM_SPECIAL)
		return nullptr;
	// The first area past prev that reaches into the range, or null if the range is a hole or lies
	// in the tail of prev. An existing area that starts at the range is found here, as its flags
	// are about to change.
	curr = find_vma_intersection(mm, prev ? prev->end : 0, end);
	// If curr goes on beyond end, the space above the range is curr itself and there is no
	// separate next. Otherwise next counts only if it starts exactly at end.
	if (!curr || curr->end == end) {
		struct vm_area_struct *n = find_vma(mm, end);
		if (n && n->start == end)
			next = n;
	}
	bool merge_prev = prev && start == prev->end && area_can_merge_after(prev, vm_flags, anon_vma, file, pgoff);
	bool merge_next = next && area_can_merge_before(next, vm_flags, anon_vma, file, pgoff + pages);

	if (!merge_prev && !merge_next)
		return nullptr;
	// Each neighbour was tested against the given anon_vma, not against the other. With none
	// given, prev and next may both pass while holding different ones; joining all three is then
	// impossible and only prev grows.
	if (merge_prev && merge_next &&
	    (prev->anon_vma == next->anon_vma || !prev->anon_vma || !next->anon_vma)) {
		// Cases 1 and 6: prev grows over the range and next.
		target = res = prev;
		new_start = prev->start;
		new_end = next->end;
		new_pgoff = prev->page_offset;
		if (curr) {
			remove = curr;
			remove2 = next;
			donor = next->anon_vma ? next : curr;
		} else {
			remove = next;
			donor = next;
		}
	} else if (merge_prev) {
		target = res = prev;
		new_start = prev->start;
		new_end = end;
		new_pgoff = prev->page_offset;
		if (curr) {
			if (curr->end == end) {
				// Case 7: curr goes, and with it its close hook.
				if (curr->ops && curr->ops->close)
					return nullptr;
				remove = curr;
			} else {
				// Case 5: curr keeps what lies above end.
				adj = curr;
				adj_start = end;
				// prev at pages 10-19 and curr at 20-29 with a range of 20-24: prev ends at 25,
				// curr starts at 25 and its offset rises by 5.
				adj_pgoff = curr->page_offset + ((end - curr->start) >> PAGE_SHIFT);
			}
			donor = curr;
		}
	} else if (prev && start < prev->end) {
		// Case 4: prev's tail moves to next.
		target = prev;
		res = adj = next;
		new_start = prev->start;
		new_end = start;
		new_pgoff = prev->page_offset;
		adj_start = start;
		// prev at pages 10-19 with offset 100 and next at 20-29 with offset 110, range 15-19: prev
		// shrinks to 10-14, next starts at 15, and its offset falls by 5 to 105.
		adj_pgoff = next->page_offset - ((prev->end - start) >> PAGE_SHIFT);
		donor = prev;
	} else {
		target = res = next;
		new_end = next->end;
		if (curr) {
			// Case 8: next absorbs curr.
			new_start = curr->start;
			new_pgoff = curr->page_offset;
			remove = curr;
			donor = curr;
		} else {
			// Case 3: next grows down.
			new_start = start;
			new_pgoff = next->page_offset - pages;
		}
	}

	// The area that gains pages needs the links of the one that gives them up, or reverse mapping
	// could no longer find those pages. In case 4 the gainer is next, although target is prev.
	struct vm_area_struct *taker = adj && adj_start < adj->start ? adj : target;
	if (area_take_anon_vma(taker, donor == taker ? nullptr : donor, &copied))
		return nullptr;

	// One store: the grown area, or the neighbour whose start moved down.
	if (adj && adj_start < adj->start) {
		WARN_ON(new_end > target->end);
		stored = adj;
		mas_set_range(mas, adj_start, adj->end - 1);
	} else {
		stored = target;
		mas_set_range(mas, new_start, new_end - 1);
	}
	// Null means only that no merge took place, so callers must be able to go on with separate
	// areas. The links just copied are removed first, so that the areas are as they were.
	if (mas_preallocate(mas, stored, GFP_KERNEL)) {
		if (copied)
			anon_vma_unlink_area(taker);
		return nullptr;
	}

	struct area_merge_prep vp;
	area_merge_prep_init(&vp, target, adj, remove, remove2, nullptr);
	area_change_bounds(mas, &vp, new_start, new_end, new_pgoff, adj_start, adj_pgoff, stored);
	return res;
}

int vma_grow_to_cover(struct ma_state *mas, struct vm_area_struct *area, unsigned long start, unsigned long end,
		      unsigned long pgoff, struct vm_area_struct *next)
{
	struct vm_area_struct *remove = nullptr;
	bool copied = false;

	// next is swallowed only if the new end is exactly its end; otherwise the pointer is ignored.
	// Its anon_vma links go to the growing area first, since its pages will belong there.
	if (next && next != area && next->end == end) {
		remove = next;
		int err = area_take_anon_vma(area, next, &copied);
		if (err)
			return err;
	}
	// The store covers the whole new range and so replaces the record of next without a separate
	// erase.
	mas_set_range(mas, start, end - 1);
	if (mas_preallocate(mas, area, GFP_KERNEL)) {
		if (copied)
			anon_vma_unlink_area(area);
		return -ENOMEM;
	}

	struct area_merge_prep vp;
	area_merge_prep_init(&vp, area, nullptr, remove, nullptr, nullptr);
	area_change_bounds(mas, &vp, start, end, pgoff, 0, 0, area);
	return 0;
}

int vma_shrink_to(struct ma_state *mas, struct vm_area_struct *area, unsigned long start, unsigned long end,
		  unsigned long pgoff)
{
	// Only one end may move in a call. The range given up is either below the new start or above
	// the new end, and it is that range which the null store clears.
	WARN_ON(area->start != start && area->end != end);
	if (area->start < start)
		mas_set_range(mas, area->start, start - 1);
	else
		mas_set_range(mas, end, area->end - 1);
	if (mas_preallocate(mas, nullptr, GFP_KERNEL))
		return -ENOMEM;

	struct area_merge_prep vp;
	area_merge_prep_init(&vp, area, nullptr, nullptr, nullptr, nullptr);
	area_change_prepare(&vp);
	// The store has to use nodes reserved for the range being given up, so the range is set from
	// the old bounds, before start and end change.
	mas_store_prealloc(mas, nullptr);
	area->start = start;
	area->end = end;
	area->page_offset = pgoff;
	area_change_complete(&vp, mas, area->mm);
	return 0;
}

static struct anon_vma *area_reusable_anon_vma(struct vm_area_struct *lower, struct vm_area_struct *upper,
					       struct vm_area_struct *neighbour)
{
	// Tests whether the two areas could become one if their access rights were equal: they touch,
	// share a file, have continuous offsets and differ in access flags at most. The neighbour must
	// have exactly one link, as an area with inherited links is not merged into.
	if (lower->end != upper->start || lower->file != upper->file)
		return nullptr;
	if ((lower->vm_flags ^ upper->vm_flags) & ~VM_ACCESS_FLAGS)
		return nullptr;
	if (upper->page_offset != lower->page_offset + vma_pages(lower))
		return nullptr;
	if (!neighbour->anon_vma || !list_is_singular(&neighbour->anon_vma_chain))
		return nullptr;
	return neighbour->anon_vma;
}

struct anon_vma *area_find_mergeable_anon_vma(struct vm_area_struct *area)
{
	struct mm_struct *mm = area->mm;
	// Sharing the anon_vma of a neighbour keeps a later merge possible, for example once access
	// rights become equal. The area above is tried before the one below; null means that neither
	// fits and the caller needs an anon_vma of its own.
	struct vm_area_struct *next = find_vma(mm, area->end), *prev;
	struct anon_vma *anon_vma = nullptr;

	if (next)
		anon_vma = area_reusable_anon_vma(area, next, next);
	if (anon_vma)
		return anon_vma;
	prev = area->start ? (struct vm_area_struct *)mt_prev(&mm->area_tree, area->start, 0) : nullptr;
	if (prev)
		anon_vma = area_reusable_anon_vma(prev, area, prev);
	return anon_vma;
}

/* ---- Free space --------------------------------------------------------- */

// The gap kept below a growing stack, in bytes ("stack_guard_gap=" in pages).
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;

static int cmdline_parse_stack_guard_gap(char *p)
{
	char *endptr;
	unsigned long val = simple_strtoul(p, &endptr, 10);
	// A value with trailing characters is ignored and the default stays in force.
	if (!*endptr)
		stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
boot_switch(stack_guard_gap, cmdline_parse_stack_guard_gap);

// Where an area's neighbour below must end: a stack keeps its gap free.
static unsigned long area_guarded_start(const struct vm_area_struct *area)
{
	if (!(area->vm_flags & VM_GROWSDOWN))
		return area->start;
	// A stack that starts closer to zero than the gap yields 0, as the subtraction would wrap to a
	// huge address.
	return area->start > stack_guard_gap ? area->start - stack_guard_gap : 0;
}

// The gap search with its retries: a candidate under a stack's guard gap
// or overlapping a neighbour moves the search limit past that area.
static unsigned long free_area_search(struct free_range_request *req, bool topdown)
{
	struct mm_struct *mm = current->mm;
	// Searching for length plus align_mask leaves room to move the result to its alignment without
	// leaving the gap. The test below catches a sum that wraps.
	unsigned long size = req->length + req->align_mask;
	unsigned long low = max(req->low_limit, mmap_min_addr), high = req->high_limit;

	if (size < req->length)
		return (unsigned long)-ENOMEM;
	for (;;) {
		MA_STATE(mas, &mm->area_tree, 0, 0);
		struct vm_area_struct *prev, *next;
		unsigned long candidate;

		if (high - 1 < low)
			return (unsigned long)-ENOMEM;
		if (topdown ? mas_empty_area_rev(&mas, low, high - 1, size) : mas_empty_area(&mas, low, high - 1, size))
			return (unsigned long)-ENOMEM;
		if (topdown) {
			candidate = mas.last + 1 - req->length;
			// Rounds down, away from the upper end of the gap. For a gap ending at 0x4fffff,
			// length 0x3000, mask 0xffff and offset 0, the candidate 0x4fd000 becomes 0x4f0000.
			candidate -= (candidate - req->align_offset) & req->align_mask;
			next = area_find_with_prev(mm, mas.last + 1, &prev);
			if (next && next->start == mas.last + 1 && (next->vm_flags & VM_GROWSDOWN) &&
			    area_guarded_start(next) <= mas.last) {
				// The free space right under a stack belongs partly to its guard gap, so the
				// search is repeated with the gap's lower edge as the new top.
				high = area_guarded_start(next);
				continue;
			}
			if (prev && prev->end > candidate) {
				high = prev->start;
				continue;
			}
		} else {
			candidate = mas.index;
			// Rounds up: with mask 0xffff and offset 0, a gap starting at 0x503000 gives 0x510000.
			candidate += (req->align_offset - candidate) & req->align_mask;
			next = area_find_with_prev(mm, candidate, &prev);
			if (next && (next->vm_flags & VM_GROWSDOWN) && area_guarded_start(next) < candidate + size - 1) {
				// The hole under this stack is too small once its guard gap is taken off, so the
				// search goes on above the stack.
				low = next->end;
				continue;
			}
			if (prev && prev->end > candidate) {
				low = prev->end;
				continue;
			}
		}
		return candidate;
	}
}

unsigned long mmap_free_area_topdown(struct free_range_request *req) { return free_area_search(req, true); }
unsigned long mmap_free_area_bottomup(struct free_range_request *req) { return free_area_search(req, false); }

// Whether a hint can be had as it is.
static bool mmap_hint_usable(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	struct vm_area_struct *prev, *next;

	// Written as a subtraction because addr + len could wrap. It needs len to be at most
	// TASK_SIZE, which mmap_finder_start checks before it calls here.
	if (addr > TASK_SIZE - len || addr < mmap_min_addr)
		return false;
	next = area_find_with_prev(mm, addr, &prev);
	if (next && area_guarded_start(next) < addr + len)
		return false;
	return !prev || prev->end <= addr;
}

static unsigned long mmap_finder_start(unsigned long *addr, unsigned long len, unsigned long flags)
{
	// The finders return any nonzero result as it is, so this error ends them at once; 0 tells
	// them to search.
	if (len > TASK_SIZE - mmap_min_addr)
		return (unsigned long)-ENOMEM;
	if (flags & MAP_FIXED)
		return *addr;
	if (*addr) {
		*addr = PAGE_ALIGN(*addr);
		if (mmap_hint_usable(current->mm, *addr, len))
			return *addr;
	}
	return 0;
}

unsigned long mmap_get_area_topdown(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				    unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long found = mmap_finder_start(&addr, len, flags);

	(void)file;
	(void)pgoff;
	if (found)
		return found;
	// The low limit of one page keeps address 0 out of the results, where it could not be told
	// from a missing answer.
	struct free_range_request req = { 1, len, PAGE_SIZE, mm->map_base ? mm->map_base : TASK_SIZE, 0, 0 };
	found = mmap_free_area_topdown(&req);
	// No room below the base: look above the legacy base instead.
	if (found & ~PAGE_MASK) {
		// A found address is page aligned, while an error such as -ENOMEM has low bits set, so
		// testing the bits below the page size tells the two apart.
		req = { 0, len, MMAP_LEGACY_BASE, TASK_SIZE, 0, 0 };
		found = mmap_free_area_bottomup(&req);
	}
	return found;
}

unsigned long mmap_get_area_bottomup(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags)
{
	unsigned long found = mmap_finder_start(&addr, len, flags);

	(void)file;
	(void)pgoff;
	if (found)
		return found;
	struct free_range_request req = { 0, len, current->mm->map_base, TASK_SIZE, 0, 0 };
	return mmap_free_area_bottomup(&req);
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long (*finder)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long);

	if (len > TASK_SIZE)
		return (unsigned long)-ENOMEM;
	// The finder belongs to the address space, and top-down is the choice if none is set. Whatever
	// it returns is checked again below, so an odd address from a finder is refused rather than
	// mapped.
	finder = mm->area_finder ? mm->area_finder : mmap_get_area_topdown;
	if (!file && (flags & MAP_TYPE) & MAP_SHARED) {
		// Shared anonymous memory is placed as its tmpfs file would be.
		finder = shmem_file_ops.get_unmapped_area;
		pgoff = 0;
	}
	addr = finder(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	// Compared by subtraction so that the end cannot wrap; len was bounded at the top of the
	// function.
	if (addr > TASK_SIZE - len)
		return (unsigned long)-ENOMEM;
	if (addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	int err = cap_mmap_low_address_check(addr);
	if (err)
		return (unsigned long)err;
	return addr;
}

/* ---- Limits ------------------------------------------------------------- */

// Start-up, with the process caches: nothing is committed yet.
void mmap_counter_init(void) { atomic64_set(&vm_committed_pages, 0); }

bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

bool mmap_may_expand(struct mm_struct *mm, unsigned long flags, unsigned long npages)
{
	// Limits are in bytes and counters in pages, so the limit is shifted down and a partial page
	// of limit does not count. The data limit applies only to private writable areas that are not
	// stacks, the class that mm_account_area_pages adds to data_pages.
	if (mm->total_vm + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE &&
	    mm->data_pages + npages > rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
		unsigned long cur = rlimit(RLIMIT_DATA);

		// A zero current limit under a maximum that fits is ignored.
		if (!cur && mm->data_pages + npages <= current->signal->limits[RLIMIT_DATA].rlim_max >> PAGE_SHIFT)
			return true;
		pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n",
			     current->command_name, task_pid_nr(current), (mm->data_pages + npages) << PAGE_SHIFT, cur,
			     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
		return ignore_rlimit_data;
	}
	return true;
}

bool mlock_limit_allows(struct mm_struct *mm, unsigned long flags, unsigned long bytes)
{
	// Areas that are not locked pass at once. For locked ones the new bytes are added to the pages
	// already locked, unless the caller has CAP_IPC_LOCK.
	if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
		return true;
	return (bytes >> PAGE_SHIFT) + mm->locked_pages <= rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
}

bool can_do_mlock(void) { return rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK); }

static int mmap_charge(struct mm_struct *mm, unsigned long npages)
{
	return __vm_enough_memory(mm, (long)npages, cap_vm_enough_memory(mm, (long)npages));
}

static void mmap_uncharge(unsigned long npages)
{
	unsigned long flags;

	local_irq_save(flags);
	atomic64_sub((s64)npages, &vm_committed_pages);
	local_irq_restore(flags);
}

/* ---- munmap ------------------------------------------------------------- */

// The pages and tables under detached areas go in one gather.
void mmap_unmap_region(struct mm_struct *mm, struct maple_tree *detached, struct vm_area_struct *first,
		       struct vm_area_struct *prev, struct vm_area_struct *next, unsigned long start,
		       unsigned long end)
{
	struct mmu_gather tlb;

	lru_drain_local();
	mmu_gather_begin(&tlb, mm);
	mm_rss_peak_update(mm);
	unmap_areas(&tlb, detached, first, start, end, end);
	// A page-table page can also serve addresses outside the range. The nearest areas on both
	// sides set how far tables may be freed, so those still used by a neighbour stay.
	free_area_page_tables(&tlb, detached, first, prev ? prev->end : 0, next ? next->start : TASK_SIZE);
	mmu_gather_finish(&tlb);
}

// The area is out of the area tree: close it, drop what it holds, free it.
static void area_remove_free(struct vm_area_struct *area)
{
	if (area->ops && area->ops->close)
		area->ops->close(area);
	// No later hook may run on an area being freed.
	area->ops = &vma_dummy_ops;
	if (area->file) {
		area_file_unlink(area);
		fput(area->file);
	}
	anon_vma_unlink_area(area);
	vm_area_struct_free(area);
}

int mmap_detach_and_unmap(struct mm_struct *mm, struct vm_area_struct *area, unsigned long start,
			  unsigned long end, bool unlock)
{
	struct maple_tree detached;
	unsigned long locked = 0, count = 0, index;
	struct vm_area_struct *prev, *next, *cur;
	int err = 0;

	mt_init_flags(&detached, MT_LOCK_EXTERN);
	if (area->start < start) {
		// Cutting a hole inside one area needs two splits and leaves one area more. Refusing here,
		// before the first split, avoids giving up halfway.
		if (end < area->end && mm->area_count >= max_map_count)
			return -ENOMEM;
		MA_STATE(mas, &mm->area_tree, start, start);
		err = area_split(&mas, area, start, 1);
		if (err)
			return err;
		// With new_below set, the new record holds the part below start, and the area now begins
		// at start.
		area = vma_lookup(mm, start);
	}
	index = area->start;
	// Collects the areas without removing them from the address space. A failure in this loop
	// therefore leaves everything mapped; splits already made stay, which changes the number of
	// areas but not what is mapped.
	for (cur = area; cur && cur->start < end; cur = (struct vm_area_struct *)mt_find(&mm->area_tree, &index, end - 1)) {
		if (cur->end > end) {
			MA_STATE(mas, &mm->area_tree, end, end);
			err = area_split(&mas, cur, end, 1);
			if (err)
				goto fail;
			// The split gave the part below end to a new record, so cur, which now starts at end,
			// must be replaced by it.
			cur = vma_lookup(mm, end - 1);
		}
		if (mtree_store_range(&detached, cur->start, cur->end - 1, cur, GFP_KERNEL)) {
			err = -ENOMEM;
			goto fail;
		}
		// A split at the end puts the first detached part in a new record.
		if (!count)
			area = cur;
		if (cur->vm_flags & VM_LOCKED)
			locked += vma_pages(cur);
		count++;
		index = cur->end;
		if (index >= end)
			break;
	}
	{
		MA_STATE(mas, &mm->area_tree, start, end - 1);

		// One store empties the whole range. It is the last step that can fail, so the counters
		// are changed only after it.
		if (mas_store_gfp(&mas, nullptr, GFP_KERNEL)) {
			err = -ENOMEM;
			goto fail;
		}
	}
	mm->locked_pages -= locked;
	mm->area_count -= (int)count;
	// The areas can no longer be found in the tree and belong to this call alone, so the slow part
	// can run while readers work on the rest of the address space.
	if (unlock)
		downgrade_write(&mm->mmap_lock);
	next = area_find_with_prev(mm, start, &prev);
	mmap_unmap_region(mm, &detached, area, prev, next, start, end);
	// The peak is recorded before the loop below lowers total_vm.
	mm->vm_peak = max(mm->vm_peak, mm->total_vm);
	{
		unsigned long charged = 0;

		index = 0;
		// Areas are freed only after their pages and tables are gone, as mmap_unmap_region still
		// walks them. The charge is summed up and returned once, for those areas that carry
		// VM_ACCOUNT.
		while ((cur = (struct vm_area_struct *)mt_find(&detached, &index, ULONG_MAX))) {
			mm_account_area_pages(mm, cur->vm_flags, -(long)vma_pages(cur));
			if (cur->vm_flags & VM_ACCOUNT)
				charged += vma_pages(cur);
			area_remove_free(cur);
		}
		mmap_uncharge(charged);
	}
	__mt_destroy(&detached);
	if (unlock)
		up_read(&mm->mmap_lock);
	return 0;
fail:
	// Only the side tree is destroyed. The areas listed in it are still in the address space.
	__mt_destroy(&detached);
	return err;
}

int mmap_munmap_range(struct mm_struct *mm, unsigned long start, unsigned long len, bool unlock)
{
	unsigned long end;
	struct vm_area_struct *area;

	// The length is compared with the room above start, so start + len cannot wrap. A zero length
	// is refused further down, after rounding.
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	end = start + PAGE_ALIGN(len);
	if (end == start)
		return -EINVAL;
	if (mm->vdso_base >= start && mm->vdso_base < end)
		mm->vdso_base = 0;
	area = find_vma_intersection(mm, start, end);
	if (!area) {
		// With unlock set, success means that the lock has been released, and that must hold for
		// an empty range too. On an error the lock stays with the caller.
		if (unlock)
			up_write(&mm->mmap_lock);
		return 0;
	}
	return mmap_detach_and_unmap(mm, area, start, end, unlock);
}

int area_do_munmap(struct vm_area_struct *area, unsigned long start, unsigned long end, bool unlock)
{
	return mmap_detach_and_unmap(area->mm, area, start, end, unlock);
}

int mmap_do_munmap(struct mm_struct *mm, unsigned long start, unsigned long len)
{
	return mmap_munmap_range(mm, start, len, false);
}

static int mmap_munmap_locked(unsigned long start, unsigned long len, bool unlock)
{
	struct mm_struct *mm = current->mm;

	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int ret = mmap_munmap_range(mm, start, len, unlock);
	// Early unlock released the lock unless the unmap failed.
	if (ret || !unlock)
		up_write(&mm->mmap_lock);
	return ret;
}

int vm_munmap(unsigned long start, unsigned long len) { return mmap_munmap_locked(start, len, false); }
long sys_munmap_entry(unsigned long addr, unsigned long len) { return mmap_munmap_locked(addr, len, true); }
// System call arguments arrive in registers from r3 upwards.
long sys_munmap(struct pt_regs *regs) { return sys_munmap_entry(regs->gpr[3], regs->gpr[4]); }

// Removes the areas that lie inside the range; part of an area is not cut.
int mapping_unmap(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	unsigned long end = addr + PAGE_ALIGN(len);
	unsigned long index = addr;
	struct vm_area_struct *area;

	if (addr & ~PAGE_MASK || end < addr)
		return -EINVAL;
	while (index < end && (area = (struct vm_area_struct *)mt_find(&mm->area_tree, &index, end - 1))) {
		// mt_find has already moved index past this area, so the loop goes on with the next one.
		if (area->start < addr || area->end > end)
			continue;
		MA_STATE(mas, &mm->area_tree, area->start, area->end - 1);
		if (mas_store_gfp(&mas, nullptr, GFP_KERNEL))
			return -ENOMEM;
		if (mm->vdso_base >= area->start && mm->vdso_base < area->end)
			mm->vdso_base = 0;
		mm_account_area_pages(mm, area->vm_flags, -(long)vma_pages(area));
		if (area->vm_flags & VM_LOCKED)
			mm->locked_pages -= vma_pages(area);
		mm->area_count--;
		area_remove_free(area);
	}
	return 0;
}

/* ---- mmap --------------------------------------------------------------- */

unsigned long mmap_map_range(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			     unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = addr + len, npages = len >> PAGE_SHIFT, charged = 0;
	struct vm_area_struct *area, *prev, *next;
	int err;

	if ((mm->mm_flags & (1UL << MMF_HAS_MDWE)) && (vm_flags & (VM_WRITE | VM_EXEC)) == (VM_WRITE | VM_EXEC))
		return (unsigned long)-EACCES;
	if (!mmap_may_expand(mm, vm_flags, npages)) {
		unsigned long overlap = 0, index = addr;

		// Pages that this mapping will replace are not growth. Mapping 10 pages over 4 that exist
		// is tested again as 6.
		while ((area = (struct vm_area_struct *)mt_find(&mm->area_tree, &index, end - 1)))
			overlap += (min(end, area->end) - max(addr, area->start)) >> PAGE_SHIFT;
		if (!mmap_may_expand(mm, vm_flags, npages - overlap))
			return (unsigned long)-ENOMEM;
	}
	// The old contents go before the new area is charged or allocated, so a failure after this
	// leaves a hole instead of the old mapping.
	if (mmap_munmap_range(mm, addr, len, false))
		return (unsigned long)-ENOMEM;
	// Private writable memory may need a page of its own for every page mapped, so it is charged
	// now. VM_ACCOUNT must be set before the merge tests, which compare flags exactly; it also
	// tells munmap later how much to give back.
	if ((vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE) {
		if (mmap_charge(mm, npages))
			return (unsigned long)-ENOMEM;
		charged = npages;
		vm_flags |= VM_ACCOUNT;
	}
	next = area_find_with_prev(mm, addr, &prev);
	if (!(vm_flags & VM_SPECIAL)) {
		struct vm_area_struct *grow = nullptr;
		unsigned long g_start = addr, g_end = end, g_pgoff = pgoff;

		if (next && next->start == end && area_can_merge_before(next, vm_flags, nullptr, file, pgoff + npages)) {
			grow = next;
			g_end = next->end;
			g_pgoff = next->page_offset - npages;
		} else {
			// From here on, a non-null next means that next can take part in the merge.
			next = nullptr;
		}
		// If next has been chosen too, prev must also agree with its anon_vma, because all three
		// become one area. Then g_end already lies at the end of next, and only the start and
		// offset are moved to those of prev.
		if (prev && prev->end == addr &&
		    area_can_merge_after(prev, vm_flags, grow ? grow->anon_vma : nullptr, file, pgoff)) {
			grow = prev;
			g_start = prev->start;
			g_pgoff = prev->page_offset;
		}
		if (grow) {
			MA_STATE(mas, &mm->area_tree, g_start, g_end - 1);

			// next is passed only when prev is the one growing, since it is then swallowed. If
			// growing fails for lack of memory, the code falls through and tries a separate area.
			if (!vma_grow_to_cover(&mas, grow, g_start, g_end, g_pgoff, grow == prev ? next : nullptr)) {
				area = grow;
				goto done;
			}
		}
	}
	area = vm_area_struct_alloc(mm);
	if (!area) {
		err = -ENOMEM;
		goto uncharge;
	}
	area->start = addr;
	area->end = end;
	area->vm_flags = vm_flags;
	area->page_prot = vm_get_page_prot(vm_flags);
	area->page_offset = pgoff;
	if (file) {
		if (!file->f_op || !file->f_op->mmap) {
			vm_area_struct_free(area);
			err = -ENODEV;
			goto uncharge;
		}
		// The file's mmap operation installs the area's operations.
		area->file = get_file(file);
		// A file area starts with an empty table rather than a null pointer, because null
		// operations are the mark given to private anonymous areas further down.
		area->ops = &vma_dummy_ops;
		err = file->f_op->mmap(file, area);
		if (err) {
			// The file reference is dropped here, so the pointer is cleared before the area is
			// freed.
			area->file = nullptr;
			fput(file);
			vm_area_struct_free(area);
			goto uncharge;
		}
		goto link;
	}
	if (vm_flags & VM_SHARED) {
		// Shared anonymous memory is an unlinked tmpfs file of the area's length.
		err = shmem_setup_zero_mapping(area);
		if (err) {
			vm_area_struct_free(area);
			goto uncharge;
		}
		goto link;
	}
	area->ops = nullptr;
link:
	err = area_tree_link(mm, area);
	if (err) {
		if (area->file)
			fput(area->file);
		vm_area_struct_free(area);
		goto uncharge;
	}
done:
	mm_account_area_pages(mm, vm_flags, (long)npages);
	if (vm_flags & VM_LOCKED) {
		if (area->vm_flags & VM_SPECIAL)
			area->vm_flags &= ~VM_LOCKED_MASK;
		else
			mm->locked_pages += npages;
	}
	// Done last for both new and grown areas, since it depends on the final flags, the operations
	// and the file.
	area_set_page_prot(area);
	return addr;
uncharge:
	if (charged)
		mmap_uncharge(charged);
	return (unsigned long)err;
}

unsigned long mm_do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			 unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate)
{
	struct mm_struct *mm = current->mm;

	*populate = 0;
	if (!len)
		return (unsigned long)-EINVAL;
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	// The request becomes a fixed mapping so that the address is taken as given; the overlap test
	// after the address lookup then gives -EEXIST instead of replacing what is there.
	if (flags & MMAPF_FIXED_NO_CLOBBER)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	len = PAGE_ALIGN(len);
	// A nonzero length can round up to 0 when it lies within a page of the top of the number
	// range.
	if (!len)
		return (unsigned long)-ENOMEM;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return (unsigned long)-EOVERFLOW;
	if (mm->area_count > max_map_count)
		return (unsigned long)-ENOMEM;
	addr = get_unmapped_area(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if ((flags & MMAPF_FIXED_NO_CLOBBER) && find_vma_intersection(mm, addr, addr + len))
		return (unsigned long)-EEXIST;
	vm_flags |= mm->default_area_flags | (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | VM_MAYREAD |
		    VM_MAYWRITE | VM_MAYEXEC;
	if (flags & MMAPF_GROW_DOWN)
		vm_flags |= VM_GROWSDOWN;
	if (flags & MMAPF_LOCK)
		vm_flags |= VM_LOCKED;
	if (flags & MMAPF_SYNC_FAULTS)
		vm_flags |= VM_SYNC;
	if ((flags & MMAPF_LOCK) && !can_do_mlock())
		return (unsigned long)-EPERM;
	if (!mlock_limit_allows(mm, vm_flags, len))
		return (unsigned long)-EAGAIN;
	if (file) {
		unsigned long type = flags & MAP_TYPE;

		if (type == MAP_SHARED) {
			// Plain MAP_SHARED ignores flags it does not know, so they are masked off. The strict
			// type keeps them and fails with -EOPNOTSUPP below.
			flags &= MAP_LEGACY_MASK;
			type = MMAPF_SHARED_STRICT;
		}
		if (type == MMAPF_SHARED_STRICT) {
			if (flags & ~MAP_LEGACY_MASK)
				return (unsigned long)-EOPNOTSUPP;
			if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
				return (unsigned long)-EACCES;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			// A shared mapping of a file not open for writing cannot become writable later. It
			// loses VM_SHARED and keeps VM_MAYSHARE, so it is not counted among the writable
			// mappings of the file.
			if (!(file->f_mode & FMODE_WRITE))
				vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
		} else if (type != MAP_PRIVATE) {
			return (unsigned long)-EINVAL;
		}
		if (!(file->f_mode & FMODE_READ))
			return (unsigned long)-EACCES;
		if (vm_flags & VM_GROWSDOWN)
			return (unsigned long)-EINVAL;
	} else {
		unsigned long type = flags & MAP_TYPE;

		if (type == MMAPF_SHARED_STRICT && (flags & ~MAP_LEGACY_MASK))
			return (unsigned long)-EOPNOTSUPP;
		if (type == MAP_SHARED || type == MMAPF_SHARED_STRICT) {
			if (vm_flags & VM_GROWSDOWN)
				return (unsigned long)-EINVAL;
			pgoff = 0;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
		} else if (type == MAP_PRIVATE) {
			// Offsets follow addresses, so neighbouring anonymous areas can merge: with 4 KiB
			// pages, address 0x10000000 has offset 0x10000.
			pgoff = addr >> PAGE_SHIFT;
		} else {
			return (unsigned long)-EINVAL;
		}
	}
	if ((flags & MMAPF_NO_RESERVE) && overcommit_memory_policy != OVERCOMMIT_NEVER)
		vm_flags |= VM_NORESERVE;
	addr = mmap_map_range(file, addr, len, vm_flags, pgoff);
	// Only reports how much to fault in. The caller does that after releasing mmap_lock, as
	// sys_remap_file_pages_entry shows.
	if (!IS_ERR_VALUE(addr) &&
	    ((vm_flags & VM_LOCKED) || (flags & (MMAPF_PREFAULT | MMAPF_NO_BLOCK)) == MMAPF_PREFAULT))
		*populate = len;
	return addr;
}

/* ---- The program break -------------------------------------------------- */

int mmap_check_brk_limits(unsigned long addr, unsigned long len)
{
	// MAP_FIXED makes this a check of the range rather than a search for one.
	unsigned long mapped = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);

	if (IS_ERR_VALUE(mapped))
		return (int)mapped;
	return mlock_limit_allows(current->mm, current->mm->default_area_flags, len) ? 0 : -EAGAIN;
}

// Maps writable anonymous memory for the heap. The range must already be free, as nothing is
// unmapped here: vm_brk_flags clears it first and sys_brk_entry looks at the next area. The charge
// taken on the way is given back on each later failure.
int mmap_brk_area(struct vm_area_struct *prev, unsigned long addr, unsigned long len, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long npages = len >> PAGE_SHIFT;

	flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->default_area_flags;
	if (current->personality & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;
	if (!mmap_may_expand(mm, flags, npages))
		return -ENOMEM;
	if (mm->area_count > max_map_count)
		return -ENOMEM;
	if (mmap_charge(mm, npages))
		return -ENOMEM;
	if (prev && prev->end == addr && area_can_merge_after(prev, flags, nullptr, nullptr, addr >> PAGE_SHIFT)) {
		MA_STATE(mas, &mm->area_tree, prev->start, addr + len - 1);

		if (vma_grow_to_cover(&mas, prev, prev->start, addr + len, prev->page_offset, nullptr)) {
			mmap_uncharge(npages);
			return -ENOMEM;
		}
	} else {
		struct vm_area_struct *area = vm_area_struct_alloc(mm);

		if (!area) {
			mmap_uncharge(npages);
			return -ENOMEM;
		}
		area->start = addr;
		area->end = addr + len;
		area->page_offset = addr >> PAGE_SHIFT;
		area->vm_flags = flags;
		area->page_prot = vm_get_page_prot(flags);
		area->ops = nullptr;
		if (area_tree_link(mm, area)) {
			vm_area_struct_free(area);
			mmap_uncharge(npages);
			return -ENOMEM;
		}
	}
	// These flags include VM_WRITE and neither VM_SHARED nor VM_GROWSDOWN when called from this
	// file, so the pages count as data.
	mm->total_vm += npages;
	mm->data_pages += npages;
	if (flags & VM_LOCKED)
		mm->locked_pages += npages;
	return 0;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long len = PAGE_ALIGN(request);
	struct vm_area_struct *prev;
	int ret;

	// Rounding up near the top of the number range wraps to a small value.
	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;
	if (flags & ~VM_EXEC)
		return -EINVAL;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	ret = mmap_check_brk_limits(addr, len);
	if (!ret)
		ret = mmap_munmap_range(mm, addr, len, false);
	if (!ret) {
		area_find_with_prev(mm, addr, &prev);
		ret = mmap_brk_area(prev, addr, len, flags);
	}
	// Decided under the lock but carried out after it is released, since faulting pages in needs
	// the lock itself.
	bool populate = !ret && (mm->default_area_flags & VM_LOCKED);
	up_write(&mm->mmap_lock);
	if (populate)
		mm_populate_range(addr, len);
	return ret;
}

int vm_brk(unsigned long addr, unsigned long len) { return vm_brk_flags(addr, len, 0); }

unsigned long sys_brk_entry(unsigned long brk)
{
	struct mm_struct *mm = current->mm;
	unsigned long newbrk, oldbrk, origbrk;
	struct vm_area_struct *next, *prev;

	if (down_write_killable(&mm->mmap_lock))
		return (unsigned long)-EINTR;
	origbrk = mm->heap_end;
	if (brk < mm->heap_start)
		goto fail;
	// The data limit covers the heap together with the initialised data segment. A refused request
	// returns the old break, as do the other failures past the lock.
	if (brk - mm->heap_start + (mm->data_end - mm->data_start) > rlimit(RLIMIT_DATA))
		goto fail;
	newbrk = PAGE_ALIGN(brk);
	oldbrk = PAGE_ALIGN(mm->heap_end);
	// The break moves inside its last page, so no mapping changes.
	if (oldbrk == newbrk) {
		mm->heap_end = brk;
		goto success;
	}
	if (brk <= mm->heap_end) {
		struct vm_area_struct *area = find_vma_intersection(mm, newbrk, oldbrk);

		if (!area || area->start >= oldbrk)
			goto fail;
		// Set before the unmap, because on success area_do_munmap has already released the lock
		// and the field must not be written after that. For the same reason the function returns
		// directly instead of going through success.
		mm->heap_end = brk;
		if (area_do_munmap(area, newbrk, oldbrk, true)) {
			// The break stays where it was when the pages could not go.
			mm->heap_end = origbrk;
			goto fail;
		}
		return brk;
	}
	if (mmap_check_brk_limits(oldbrk, newbrk - oldbrk))
		goto fail;
	next = find_vma(mm, oldbrk);
	// At least one free page is kept above the heap, and a stack above it keeps its whole guard
	// gap as well.
	if (next && next->start < newbrk + PAGE_SIZE + stack_guard_gap &&
	    area_guarded_start(next) < newbrk + PAGE_SIZE)
		goto fail;
	area_find_with_prev(mm, oldbrk, &prev);
	// An area that ends at or below the start of the heap is not part of it, even if it touches,
	// so the heap then gets an area of its own.
	if (prev && prev->end <= mm->heap_start)
		prev = nullptr;
	if (mmap_brk_area(prev, oldbrk, newbrk - oldbrk, 0) < 0)
		goto fail;
	mm->heap_end = brk;
success:
	{
		bool populate = (mm->default_area_flags & VM_LOCKED) && newbrk > oldbrk;

		up_write(&mm->mmap_lock);
		if (populate)
			mm_populate_range(oldbrk, newbrk - oldbrk);
	}
	return brk;
fail:
	up_write(&mm->mmap_lock);
	return origbrk;
}

long sys_brk(struct pt_regs *regs) { return (long)sys_brk_entry(regs->gpr[3]); }

/* ---- Stacks ------------------------------------------------------------- */

int stack_area_grow_down(struct vm_area_struct *area, unsigned long address)
{
	struct mm_struct *mm = area->mm;
	struct vm_area_struct *prev;
	int err = 0;

	if (!(area->vm_flags & VM_GROWSDOWN))
		return -EFAULT;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;
	area_find_with_prev(mm, area->start, &prev);
	// The callers here found this area as the first one ending above address, so prev ends at or
	// below it and the subtraction does not wrap. Another stack or an inaccessible area below may
	// come closer than the gap.
	if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS) &&
	    address - prev->end < stack_guard_gap)
		return -ENOMEM;
	MA_STATE(mas, &mm->area_tree, address, area->end - 1);
	// Tree nodes and the anon_vma are obtained before the lock is taken, so the locked part
	// allocates neither.
	if (mas_preallocate(&mas, area, GFP_KERNEL))
		return -ENOMEM;
	if (anon_vma_prepare_area(area)) {
		mas_destroy(&mas);
		return -ENOMEM;
	}
	down_write(&area->anon_vma->root->rwsem);
	if (address < area->start) {
		unsigned long grow = (area->start - address) >> PAGE_SHIFT;

		// mmap_charge stands last because it is the only test that changes something: if an
		// earlier one fails, nothing has been charged. The first test keeps page_offset from
		// falling below zero.
		if (grow > area->page_offset || !mmap_may_expand(mm, area->vm_flags, grow) ||
		    area->end - address > rlimit(RLIMIT_STACK) ||
		    !mlock_limit_allows(mm, area->vm_flags, grow << PAGE_SHIFT) || mmap_charge(mm, grow)) {
			err = -ENOMEM;
		} else {
			struct anon_vma_chain *avc;

			if (area->vm_flags & VM_LOCKED)
				mm->locked_pages += grow;
			mm_account_area_pages(mm, area->vm_flags, (long)grow);
			// The links are sorted by the offsets of the area, so they leave their trees before
			// start and page_offset change and return afterwards.
			list_for_each_entry(avc, &area->anon_vma_chain, area_link)
				anon_chain_tree_remove(avc, &avc->anon_vma->chain_tree);
			area->start = address;
			area->page_offset -= grow;
			mas_set_range(&mas, address, area->end - 1);
			mas_store_prealloc(&mas, area);
			list_for_each_entry(avc, &area->anon_vma_chain, area_link)
				anon_chain_tree_insert(avc, &avc->anon_vma->chain_tree);
		}
	}
	up_write(&area->anon_vma->root->rwsem);
	// Returns nodes that were not used, for example when a limit refused the growth.
	mas_destroy(&mas);
	return err;
}

int stack_area_grow_locked(struct vm_area_struct *area, unsigned long address)
{
	if (!(area->vm_flags & VM_GROWSDOWN))
		return -EINVAL;
	return stack_area_grow_down(area, address);
}

struct vm_area_struct *stack_area_expand(struct mm_struct *mm, unsigned long address)
{
	struct vm_area_struct *area, *prev;

	// The read lock cannot be turned into a write lock, so it is dropped and the area looked up
	// afresh. With an area returned the caller holds the lock for reading; with null it holds
	// nothing.
	up_read(&mm->mmap_lock);
	if (down_write_killable(&mm->mmap_lock))
		return nullptr;
	area = area_find_with_prev(mm, address, &prev);
	if (area && (area->start <= address || !stack_area_grow_down(area, address))) {
		downgrade_write(&mm->mmap_lock);
		return area;
	}
	up_write(&mm->mmap_lock);
	return nullptr;
}

struct vm_area_struct *area_find_or_grow_stack(struct mm_struct *mm, unsigned long address)
{
	struct vm_area_struct *area;
	unsigned long start;

	address &= PAGE_MASK;
	area = find_vma(mm, address);
	if (!area)
		return nullptr;
	if (area->start <= address)
		return area;
	// The old start is kept because growing overwrites it, and for a locked stack just the newly
	// added pages must be faulted in.
	start = area->start;
	if (stack_area_grow_locked(area, address))
		return nullptr;
	if (area->vm_flags & VM_LOCKED)
		populate_area_range(area, address, start);
	return area;
}

// Kernel-mode faults at an instruction without a fix-up must not wait.
static bool fault_may_wait(struct pt_regs *regs)
{
	return !regs || user_mode(regs) || exception_table_search(regs->nip);
}

struct vm_area_struct *mm_lock_and_find_area(struct mm_struct *mm, unsigned long addr, struct pt_regs *regs)
{
	struct vm_area_struct *area;

	// Returns an area with the lock held for reading, or null with no lock held. The first attempt
	// does not sleep, since a faulty kernel access might come from code that already holds this
	// lock; waiting would then hang instead of reporting the fault.
	if (!down_read_trylock(&mm->mmap_lock)) {
		if (!fault_may_wait(regs) || down_read_killable(&mm->mmap_lock))
			return nullptr;
	}
	area = find_vma(mm, addr);
	if (area && area->start <= addr)
		return area;
	if (!area || !(area->vm_flags & VM_GROWSDOWN)) {
		up_read(&mm->mmap_lock);
		return nullptr;
	}
	up_read(&mm->mmap_lock);
	if (!fault_may_wait(regs) || down_write_killable(&mm->mmap_lock))
		return nullptr;
	// The space was unlocked for a moment, so another thread may have grown this stack or changed
	// the areas. Each condition is tested again under the write lock.
	area = find_vma(mm, addr);
	if (!area)
		goto fail;
	if (area->start <= addr)
		goto good;
	if (!(area->vm_flags & VM_GROWSDOWN) || stack_area_grow_locked(area, addr))
		goto fail;
good:
	downgrade_write(&mm->mmap_lock);
	return area;
fail:
	up_write(&mm->mmap_lock);
	return nullptr;
}

/* ---- Exit --------------------------------------------------------------- */

void mm_exit_unmap_all(struct mm_struct *mm)
{
	struct vm_area_struct *first, *area;
	unsigned long index = 0, charged = 0;
	struct mmu_gather tlb;
	int count = 0;

	down_read(&mm->mmap_lock);
	// The architecture has nothing to do at exit.
	first = (struct vm_area_struct *)mt_find(&mm->area_tree, &index, ULONG_MAX);
	if (!first) {
		up_read(&mm->mmap_lock);
		return;
	}
	lru_drain_local();
	mmu_gather_begin_full(&tlb, mm);
	unmap_areas(&tlb, &mm->area_tree, first, 0, ULONG_MAX, ULONG_MAX);
	up_read(&mm->mmap_lock);

	// The out-of-memory killer and reaper leave the space alone from here on.
	set_bit(MMF_OOM_SKIP, &mm->mm_flags);
	down_write(&mm->mmap_lock);
	// The space is going away and has no lockless walkers left to wait for, so tree nodes can be
	// freed at once.
	mm->area_tree.flags &= ~MT_RCU_MODE;
	// The upper limit of 0 stands for the top of the address space, so no neighbour holds any
	// table back.
	free_area_page_tables(&tlb, &mm->area_tree, first, PAGE_SIZE, 0);
	mmu_gather_finish(&tlb);
	index = 0;
	while ((area = (struct vm_area_struct *)mt_find(&mm->area_tree, &index, ULONG_MAX))) {
		if (area->vm_flags & VM_ACCOUNT)
			charged += vma_pages(area);
		mm_account_area_pages(mm, area->vm_flags, -(long)vma_pages(area));
		area_remove_free(area);
		count++;
		cond_resched();
	}
	// Every link and unlink of an area must have adjusted area_count; a difference shows that one
	// of them did not.
	BUG_ON(count != mm->area_count);
	mm->area_count = 0;
	mm->locked_pages = 0;
	__mt_destroy(&mm->area_tree);
	up_write(&mm->mmap_lock);
	mmap_uncharge(charged);
}

/* ---- Kernel mappings ---------------------------------------------------- */

static const struct kernel_mapping *area_kernel_mapping(struct vm_area_struct *area)
{
	return (const struct kernel_mapping *)area->private_data;
}

static vm_fault_t kernel_mapping_pages_fault(struct page **pages, struct vm_fault *vmf)
{
	// The array has no stored length and ends with a null pointer, so it is walked up to the
	// wanted page instead of being indexed. The page is returned with a reference of its own; an
	// offset past the end gives FR_SIGBUS.
	for (unsigned long i = 0; pages && pages[i]; i++) {
		if (i == vmf->page_offset) {
			get_page(pages[i]);
			vmf->page = pages[i];
			return 0;
		}
	}
	return FR_SIGBUS;
}

static vm_fault_t kernel_mapping_fault(struct vm_fault *vmf)
{
	const struct kernel_mapping *km = area_kernel_mapping(vmf->area);

	// A fault hook in the descriptor replaces the page array completely.
	if (km->fault)
		return km->fault(km, vmf->area, vmf);
	return kernel_mapping_pages_fault(km->pages, vmf);
}

static int kernel_mapping_mremap(struct vm_area_struct *new_area)
{
	const struct kernel_mapping *km = area_kernel_mapping(new_area);

	if (WARN_ON_ONCE(current->mm != new_area->mm))
		return -EFAULT;
	return km->mremap ? km->mremap(km, new_area) : 0;
}

static const char *kernel_mapping_name(struct vm_area_struct *area) { return area_kernel_mapping(area)->name; }
// area_split_at asks this first, so an unmap that would cut through such an area fails and only
// the whole area can go.
static int kernel_mapping_may_split(struct vm_area_struct *, unsigned long) { return -EINVAL; }
// A close hook keeps the area from being merged away.
static void kernel_mapping_close(struct vm_area_struct *) {}

static const struct vm_operations_struct kernel_mapping_ops = {
	.close = kernel_mapping_close,
	.may_split = kernel_mapping_may_split,
	.mremap = kernel_mapping_mremap,
	.fault = kernel_mapping_fault,
	.name = kernel_mapping_name,
};

struct vm_area_struct *kernel_mapping_install(struct mm_struct *mm, unsigned long addr, unsigned long len,
					      unsigned long vm_flags, const struct vm_operations_struct *ops,
					      void *priv)
{
	struct vm_area_struct *area = vm_area_struct_alloc(mm);
	int err;

	if (!area)
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	area->start = addr;
	area->end = addr + len;
	// Default locking of the address space is not applied to kernel-provided pages, so their flags
	// are cleared after the defaults are merged in.
	vm_flags = ((vm_flags | mm->default_area_flags) & ~VM_LOCKED_MASK) | VM_DONTEXPAND;
	area->vm_flags = vm_flags;
	area->page_prot = vm_get_page_prot(vm_flags);
	area->ops = ops;
	area->private_data = priv;
	err = area_insert(mm, area);
	if (err) {
		vm_area_struct_free(area);
		// Failures come back as an error pointer, not as null.
		return (struct vm_area_struct *)ERR_PTR(err);
	}
	mm_account_area_pages(mm, vm_flags, (long)(len >> PAGE_SHIFT));
	return area;
}

struct vm_area_struct *kernel_mapping_install_desc(struct mm_struct *mm, unsigned long addr, unsigned long len,
						   unsigned long vm_flags, const struct kernel_mapping *km)
{
	// The descriptor is stored by pointer and read by each of the hooks, so it must live as long
	// as the area.
	return kernel_mapping_install(mm, addr, len, vm_flags, &kernel_mapping_ops, (void *)km);
}

/* ---- Locking every mapping ---------------------------------------------- */

static DEFINE_MUTEX(mm_all_locks_mutex);

// The root's chain-tree root pointer carries the mark in bit 0.
static bool anon_vma_root_marked(struct anon_vma *root)
{
	// Nodes are aligned, so bit 0 of the pointer is free. While it is set the pointer cannot be
	// followed, which is acceptable only because the root's rwsem is held for writing at that
	// time.
	return (unsigned long)root->chain_tree.root.node & 1;
}

static void anon_vma_root_mark(struct anon_vma *root, bool on)
{
	unsigned long word = (unsigned long)root->chain_tree.root.node;

	root->chain_tree.root.node = (struct rb_node *)(on ? word | 1 : word & ~1UL);
}

int mm_lock_all_mappings(struct mm_struct *mm)
{
	struct vm_area_struct *area;
	unsigned long index;

	mutex_lock(&mm_all_locks_mutex);
	mm_for_each_area(mm, area, index)
		if (signal_pending(current))
			goto out_unlock;
	// Mapping locks are all taken before the first anon_vma lock, in keeping with the order used
	// for bounds changes; hence two passes instead of one.
	mm_for_each_area(mm, area, index) {
		if (signal_pending(current))
			goto out_unlock;
		if (area->file && area->file->f_mapping) {
			struct address_space *mapping = area->file->f_mapping;

			// Several areas can map the same file, and taking its lock a second time would
			// deadlock.
			if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags))
				continue;
			down_write(&mapping->i_mmap_rwsem);
			BUG_ON(__test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags));
		}
	}
	mm_for_each_area(mm, area, index) {
		struct anon_vma_chain *avc;

		if (signal_pending(current))
			goto out_unlock;
		list_for_each_entry(avc, &area->anon_vma_chain, area_link) {
			struct anon_vma *root = avc->anon_vma->root;

			if (anon_vma_root_marked(root))
				continue;
			down_write(&root->rwsem);
			anon_vma_root_mark(root, true);
		}
	}
	return 0;
out_unlock:
	// Works at any stage, because unlocking looks only at the marks and skips what was not locked.
	// It also releases the mutex.
	mm_unlock_all_mappings(mm);
	return -EINTR;
}

void mm_unlock_all_mappings(struct mm_struct *mm)
{
	struct vm_area_struct *area;
	unsigned long index;

	mm_for_each_area(mm, area, index) {
		struct anon_vma_chain *avc;

		list_for_each_entry(avc, &area->anon_vma_chain, area_link) {
			struct anon_vma *root = avc->anon_vma->root;

			if (!anon_vma_root_marked(root))
				continue;
			// The mark goes before the lock does, or the next holder would find a broken tree
			// pointer.
			anon_vma_root_mark(root, false);
			up_write(&root->rwsem);
		}
		if (area->file && area->file->f_mapping) {
			struct address_space *mapping = area->file->f_mapping;

			if (!__test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->flags))
				continue;
			up_write(&mapping->i_mmap_rwsem);
		}
	}
	mutex_unlock(&mm_all_locks_mutex);
}


/* ---- remap_file_pages ---------------------------------------------------- */

// The old non-linear remapping is now a plain shared file mapping of the
// range at the new offset, over areas that must cover it without holes.
long sys_remap_file_pages_entry(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
				unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate = 0, ret, area_flags;
	struct vm_area_struct *area;
	struct file *file;

	pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/mm/remap_file_pages.rst.\n",
		     current->command_name, task_pid_nr(current));
	if (prot)
		return -EINVAL;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	// Catches both a size of zero and a range that wraps.
	if (start + size <= start)
		return -EINVAL;
	if (pgoff + (size >> PAGE_SHIFT) < pgoff)
		return -EINVAL;

	if (down_read_killable(&mm->mmap_lock))
		return -EINTR;
	area = vma_lookup(mm, start);
	if (!area || !(area->vm_flags & VM_SHARED) || !area->file) {
		up_read(&mm->mmap_lock);
		return -EINVAL;
	}
	prot = (area->vm_flags & VM_READ ? PROT_READ : 0) | (area->vm_flags & VM_WRITE ? PROT_WRITE : 0) |
	       (area->vm_flags & VM_EXEC ? PROT_EXEC : 0);
	flags = (flags & MMAPF_NO_BLOCK) | MAP_SHARED | MAP_FIXED | MMAPF_PREFAULT;
	if (area->vm_flags & VM_LOCKED)
		flags |= MMAPF_LOCK;
	area_flags = area->vm_flags;
	// The extra reference keeps the file alive while no lock is held, so the pointer comparison
	// below cannot match a different file at a reused address. It is also needed when mm_do_mmap
	// unmaps the old areas and drops their references.
	file = get_file(area->file);
	up_read(&mm->mmap_lock);

	if (down_write_killable(&mm->mmap_lock)) {
		fput(file);
		return -EINTR;
	}
	// The areas may have changed while no lock was held: look again.
	ret = (unsigned long)-EINVAL;
	area = vma_lookup(mm, start);
	if (!area || area->vm_flags != area_flags || area->file != file)
		goto out;
	// Each following area must start exactly where the last one ended and have the same file and
	// flags. A hole or a different area leaves ret at -EINVAL before anything has been changed.
	for (struct vm_area_struct *next = area; next->end < start + size;) {
		unsigned long end = next->end;

		next = find_vma(mm, end);
		if (!next || next->start != end || next->file != file || next->vm_flags != area_flags)
			goto out;
	}
	ret = mm_do_mmap(file, start, size, prot, flags, 0, pgoff, &populate);
out:
	up_write(&mm->mmap_lock);
	fput(file);
	// populate stays 0 unless the mapping succeeded, so ret is a valid address here.
	if (populate)
		mm_populate_range(ret, populate);
	return IS_ERR_VALUE(ret) ? (long)ret : 0;
}

long sys_remap_file_pages(struct pt_regs *regs)
{
	return sys_remap_file_pages_entry(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7]);
}
