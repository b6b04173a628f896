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
#include <zelvo/mm.h>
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

int max_map_count = DEFAULT_MAX_MAP_COUNT;

const struct vm_operations_struct vma_dummy_ops = {};

/* ---- Lookups ------------------------------------------------------------ */

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	unsigned long index = addr;

	return (struct vm_area_struct *)mt_find(&mm->area_tree, &index, ULONG_MAX);
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	unsigned long index = start;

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
	unsigned long below = area && area->start < addr ? area->start : addr;

	*prev = below ? (struct vm_area_struct *)mt_prev(&mm->area_tree, below, 0) : nullptr;
	return area;
}

/* ---- Interval trees ----------------------------------------------------- */

#include "interval_tree.h"

struct file_tree_traits {
	using T = struct vm_area_struct;
	static struct rb_node *node(T *a) { return &a->file_tree_node; }
	static T *entry(struct rb_node *n) { return rb_entry(n, T, file_tree_node); }
	static unsigned long first(T *a) { return a->page_offset; }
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
	       area->file->f_mapping->can_writeback;
}

bool area_wants_write_notify(struct vm_area_struct *area, unsigned long prot)
{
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
	unsigned long prot = area_prot_modify(area->page_prot, flags);

	// Without write permission the first write faults and is noticed.
	if (area_wants_write_notify(area, prot))
		prot = area_prot_modify(prot, flags & ~VM_SHARED);
	WRITE_ONCE(area->page_prot, prot);
}

/* ---- Linking ------------------------------------------------------------ */

static bool area_counts_writable(struct vm_area_struct *area)
{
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

void area_file_unlink(struct vm_area_struct *area)
{
	struct address_space *mapping = area->file->f_mapping;

	down_write(&mapping->i_mmap_rwsem);
	file_tree_unlink(area, mapping);
	up_write(&mapping->i_mmap_rwsem);
}

int area_tree_link(struct mm_struct *mm, struct vm_area_struct *area)
{
	MA_STATE(mas, &mm->area_tree, area->start, area->end - 1);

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
		area->page_offset = area->start >> PAGE_SHIFT;
	}
	if (area_tree_link(mm, area)) {
		if (charged)
			atomic_long_sub(charged, &vm_committed_pages);
		return -ENOMEM;
	}
	return 0;
}

/* ---- Prepare and complete ----------------------------------------------- */

struct area_merge_prep {
	struct vm_area_struct *vma;
	struct vm_area_struct *adj_next;
	struct file *file;
	struct address_space *mapping;
	struct anon_vma *anon_vma;
	struct vm_area_struct *insert;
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

	struct vm_area_struct *removed[2] = { vp->remove, vp->remove2 };
	for (struct vm_area_struct *gone : removed) {
		if (!gone)
			continue;
		if (gone->file)
			fput(gone->file);
		anon_vma_unlink_area(gone);
		mm->area_count--;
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
	mas_store_prealloc(mas, stored);
	area_change_complete(vp, mas, vp->vma->mm);
}

/* ---- Splitting ---------------------------------------------------------- */

int area_split_at(struct ma_state *mas, struct vm_area_struct *area, unsigned long addr, int new_below)
{
	struct area_merge_prep vp;
	struct vm_area_struct *copy;
	int err;

	BUG_ON(addr <= area->start || addr >= area->end);
	if (area->ops && area->ops->may_split) {
		err = area->ops->may_split(area, addr);
		if (err)
			return err;
	}
	copy = vm_area_struct_dup(area);
	if (!copy)
		return -ENOMEM;
	if (new_below) {
		copy->end = addr;
	} else {
		copy->start = addr;
		copy->page_offset += (addr - area->start) >> PAGE_SHIFT;
	}
	mas_set_range(mas, copy->start, copy->end - 1);
	if (mas_preallocate(mas, copy, GFP_KERNEL)) {
		vm_area_struct_free(copy);
		return -ENOMEM;
	}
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
	if (area->mm->area_count >= max_map_count)
		return -ENOMEM;
	return area_split_at(mas, area, addr, new_below);
}

/* ---- Merging ------------------------------------------------------------ */

static bool anon_vma_compatible(struct anon_vma *anon_vma, struct vm_area_struct *area)
{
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
	return area_compatible(area, vm_flags, anon_vma, file) && area->page_offset == pgoff;
}

bool area_can_merge_after(struct vm_area_struct *area, unsigned long vm_flags, struct anon_vma *anon_vma,
			  struct file *file, unsigned long pgoff)
{
	return area_compatible(area, vm_flags, anon_vma, file) && area->page_offset + vma_pages(area) == pgoff;
}

// dst takes over pages of src: it needs src's anon_vma links first.
static int area_take_anon_vma(struct vm_area_struct *dst, struct vm_area_struct *src, bool *copied)
{
	if (!src || !src->anon_vma || dst->anon_vma)
		return 0;
	dst->anon_vma = src->anon_vma;
	int err = anon_vma_copy_area_links(dst, src);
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
	curr = find_vma_intersection(mm, prev ? prev->end : 0, end);
	if (!curr || curr->end == end) {
		struct vm_area_struct *n = find_vma(mm, end);
		if (n && n->start == end)
			next = n;
	}
	bool merge_prev = prev && start == prev->end && area_can_merge_after(prev, vm_flags, anon_vma, file, pgoff);
	bool merge_next = next && area_can_merge_before(next, vm_flags, anon_vma, file, pgoff + pages);

	if (!merge_prev && !merge_next)
		return nullptr;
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

	if (next && next != area && next->end == end) {
		remove = next;
		int err = area_take_anon_vma(area, next, &copied);
		if (err)
			return err;
	}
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

/* ---- Removal ------------------------------------------------------------ */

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

// Takes an area out of the tree and the space's counts, then frees it.
static int area_detach_free(struct mm_struct *mm, struct vm_area_struct *area)
{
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
	return 0;
}

// Removes the areas that lie inside the range; part of an area is not cut.
int mapping_unmap(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	unsigned long end = addr + PAGE_ALIGN(len);
	unsigned long index = addr;
	struct vm_area_struct *area;

	if (addr & ~PAGE_MASK || end < addr)
		return -EINVAL;
	while (index < end && (area = (struct vm_area_struct *)mt_find(&mm->area_tree, &index, end - 1))) {
		if (area->start < addr || area->end > end)
			continue;
		int err = area_detach_free(mm, area);
		if (err)
			return err;
	}
	return 0;
}

// Every area and the user page tables of a space whose last user left.
void mm_exit_unmap_all(struct mm_struct *mm)
{
	struct vm_area_struct *area;
	unsigned long index;

	mm_for_each_area(mm, area, index) {
		mm_account_area_pages(mm, area->vm_flags, -(long)vma_pages(area));
		mm->area_count--;
		area_remove_free(area);
	}
	__mt_destroy(&mm->area_tree);
	mm->locked_pages = 0;
	// The user half of the directory: the tables the fault path filled.
	for (unsigned long i = 0; i < pgd_index(TASK_SIZE); i++) {
		if (!pgd_none(mm->page_dir[i])) {
			pte_fragment_free(pgd_page_table(mm->page_dir[i]), 0);
			mm->page_dir[i] = 0;
			atomic_long_sub(PAGE_SIZE, &mm->page_table_bytes);
		}
	}
	WARN_ON_ONCE(mm->area_count > 0);
}

/* ---- Free space --------------------------------------------------------- */

static bool range_free(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	return !find_vma_intersection(mm, addr, addr + len);
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long top = mm->map_base ? mm->map_base : TASK_SIZE;
	unsigned long found = (unsigned long)-ENOMEM;
	unsigned long low = PAGE_SIZE;
	unsigned long index = 0;
	struct vm_area_struct *area;

	len = PAGE_ALIGN(len);
	if (!len || len > top - low)
		return (unsigned long)-ENOMEM;
	addr = PAGE_ALIGN(addr);
	if (addr && addr <= TASK_SIZE - len && range_free(mm, addr, len))
		return addr;
	// The highest gap below top that holds len: gaps come in address order.
	for (area = (struct vm_area_struct *)mt_find(&mm->area_tree, &index, ULONG_MAX);;
	     area = (struct vm_area_struct *)mt_find_after(&mm->area_tree, &index, ULONG_MAX)) {
		unsigned long gap_end = area ? min(area->start, top) : top;

		if (gap_end > low && gap_end - low >= len)
			found = gap_end - len;
		if (!area || area->start >= top)
			break;
		low = max(low, area->end);
	}
	return found;
}

/* ---- Kernel mappings ---------------------------------------------------- */

static const struct kernel_mapping *area_kernel_mapping(struct vm_area_struct *area)
{
	return (const struct kernel_mapping *)area->private_data;
}

static vm_fault_t kernel_mapping_pages_fault(struct page **pages, struct vm_fault *vmf)
{
	for (unsigned long i = 0; pages && pages[i]; i++) {
		if (i == vmf->pgoff) {
			get_page(pages[i]);
			vmf->page = pages[i];
			return 0;
		}
	}
	return VM_FAULT_SIGBUS;
}

static vm_fault_t kernel_mapping_fault(struct vm_fault *vmf)
{
	const struct kernel_mapping *km = area_kernel_mapping(vmf->vma);

	if (km->fault)
		return km->fault(km, vmf->vma, vmf);
	return kernel_mapping_pages_fault(km->pages, vmf);
}

static vm_fault_t legacy_kernel_mapping_fault(struct vm_fault *vmf)
{
	return kernel_mapping_pages_fault((struct page **)vmf->vma->private_data, vmf);
}

static int kernel_mapping_mremap(struct vm_area_struct *new_area)
{
	const struct kernel_mapping *km = area_kernel_mapping(new_area);

	if (WARN_ON_ONCE(current->mm != new_area->mm))
		return -EFAULT;
	return km->mremap ? km->mremap(km, new_area) : 0;
}

static const char *kernel_mapping_name(struct vm_area_struct *area) { return area_kernel_mapping(area)->name; }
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

const struct vm_operations_struct legacy_kernel_mapping_ops = {
	.close = kernel_mapping_close,
	.fault = legacy_kernel_mapping_fault,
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
	vm_flags = ((vm_flags | mm->default_area_flags) & ~VM_LOCKED_MASK) | VM_DONTEXPAND;
	area->vm_flags = vm_flags;
	area->page_prot = vm_get_page_prot(vm_flags);
	area->ops = ops;
	area->private_data = priv;
	err = area_insert(mm, area);
	if (err) {
		vm_area_struct_free(area);
		return (struct vm_area_struct *)ERR_PTR(err);
	}
	mm_account_area_pages(mm, vm_flags, (long)(len >> PAGE_SHIFT));
	return area;
}

struct vm_area_struct *kernel_mapping_install_desc(struct mm_struct *mm, unsigned long addr, unsigned long len,
						   unsigned long vm_flags, const struct kernel_mapping *km)
{
	return kernel_mapping_install(mm, addr, len, vm_flags, &kernel_mapping_ops, (void *)km);
}

/* ---- Locking every mapping ---------------------------------------------- */

static DEFINE_MUTEX(mm_all_locks_mutex);

// The root's chain-tree root pointer carries the mark in bit 0.
static bool anon_vma_root_marked(struct anon_vma *root)
{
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
	mm_for_each_area(mm, area, index) {
		if (signal_pending(current))
			goto out_unlock;
		if (area->file && area->file->f_mapping) {
			struct address_space *mapping = area->file->f_mapping;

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

/* ---- The fault path's lookup and the stack gap --------------------------- */

// The gap kept below a growing stack, in bytes ("stack_guard_gap=" in pages).
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;

static int cmdline_parse_stack_guard_gap(char *p)
{
	char *endptr;
	unsigned long val = simple_strtoul(p, &endptr, 10);
	if (!*endptr)
		stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
boot_switch(stack_guard_gap, cmdline_parse_stack_guard_gap);

// Stacks that grow down come with the mapping calls; an address outside
// every area finds nothing.
struct vm_area_struct *mm_lock_and_find_area(struct mm_struct *mm, unsigned long addr, struct pt_regs *regs)
{
	(void)regs;
	down_read(&mm->mmap_lock);
	struct vm_area_struct *area = vma_lookup(mm, addr);
	if (!area) {
		up_read(&mm->mmap_lock);
		return nullptr;
	}
	return area;
}
