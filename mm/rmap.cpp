// The reverse map: anon_vmas and their chain links, made at the first
// anonymous fault and linked at fork, split and merge; the walk from a
// folio to the areas that may map it; and what is built on the walk:
// map counts, the referenced check of reclaim, write-protection for
// write-back, unmapping and migration entries.
//
// Only the root anon_vma's rwsem is ever taken; it guards the chain trees
// of every anon_vma under that root.
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/memcontrol.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/bug.h>
#include <zelvo/bitops.h>
#include <zelvo/jump_label.h>
#include <zelvo/lru_gen.h>

// Links areas to anon_vmas through chain objects, each listed in one area and placed in one
// anon_vma's tree, so that a folio's mapping word and index lead back to its page table entries.
// The rmap_add functions raise map counts and set that word; rmap_remove_page lowers the counts.
// The reclaim, write-back, unmap and migration entry points fill an rmap_walk_ops with callbacks
// and an argument. The walk then visits the overlapping areas under a lock and stops once the
// per-area callback returns false or the done test holds.
static struct kmem_cache *anon_vma_cachep;
static struct kmem_cache *anon_vma_chain_cachep;

// A slab constructor runs when the slab is populated, not at each allocation. An anon_vma must
// therefore go back to the cache with its rwsem free and its tree empty, since anon_vma_make does
// not set these two again.
static void anon_vma_init_object(void *data)
{
	struct anon_vma *av = (struct anon_vma *)data;

	__init_rwsem(&av->rwsem, "&anon_vma->rwsem", nullptr);
	atomic_set(&av->refs, 0);
	av->chain_tree = RB_ROOT_CACHED;
}

void anon_vma_caches_init(void)
{
	// SLAB_TYPESAFE_BY_RCU delays only the return of the slab's memory, not the reuse of an
	// object, so a stale pointer may lead to an anon_vma that now serves someone else.
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_init_object);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 4,
						  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

/* ---- anon_vma records --------------------------------------------------- */

static struct anon_vma *anon_vma_make(void)
{
	struct anon_vma *av = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);

	if (!av)
		return nullptr;
	// This first reference stands for the chain tree; anon_vma_unlink_area drops it when the tree
	// becomes empty.
	atomic_set(&av->refs, 1);
	av->child_count = 0;
	av->active_area_count = 0;
	av->parent = av;
	av->root = av;
	return av;
}

static void anon_vma_free(struct anon_vma *av)
{
	struct anon_vma *root = av->root;

	// A walker may still hold the root lock it took through a stale folio.
	if (rwsem_is_locked(&root->rwsem)) {
		// Taking the write lock and dropping it at once changes nothing; it only waits until the
		// present holders have left the rwsem, which lies inside the root's memory.
		down_write(&root->rwsem);
		up_write(&root->rwsem);
	}
	kmem_cache_free(anon_vma_cachep, av);
}

void anon_vma_release(struct anon_vma *av)
{
	// The root is read before av is freed, as av may not be touched afterwards. Each forked
	// anon_vma holds one reference on its root, so the root outlives them and may go only here,
	// with the last of them.
	struct anon_vma *root = av->root;

	anon_vma_free(av);
	if (root != av && atomic_dec_and_test(&root->refs))
		anon_vma_free(root);
}

void anon_vma_put(struct anon_vma *av)
{
	if (atomic_dec_and_test(&av->refs))
		anon_vma_release(av);
}

static struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static void anon_vma_chain_free(struct anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

// The caller holds the write lock of av's root, which the tree insertion needs. list_add puts the
// chain at the head of the area's list, an order that anon_vma_copy_area_links relies on.
static void anon_vma_chain_attach(struct vm_area_struct *area, struct anon_vma_chain *avc, struct anon_vma *av)
{
	avc->area = area;
	avc->anon_vma = av;
	list_add(&avc->area_link, &area->anon_vma_chain);
	anon_chain_tree_insert(avc, &av->chain_tree);
}

// Holds one root at a time while walking a list of chains.
static struct anon_vma *root_lock_switch(struct anon_vma *held, struct anon_vma *root, bool warn)
{
	if (root == held)
		return held;
	if (held) {
		// One area's anon_vmas are expected to share a root, so changing roots with a lock still
		// held is reported, though the switch is made all the same.
		WARN_ON_ONCE(warn);
		up_write(&held->rwsem);
	}
	down_write(&root->rwsem);
	return root;
}

static void root_unlock(struct anon_vma *held)
{
	if (held)
		up_write(&held->rwsem);
}

// Gives the area an anon_vma, either a neighbour's mergeable one or a new root. Both allocations
// may sleep and are therefore done before the root is locked. Returns 0 also when the area turns
// out to have an anon_vma already.
int anon_vma_prepare_area(struct vm_area_struct *area)
{
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	struct anon_vma *av, *made = nullptr;

	if (!avc)
		return -ENOMEM;
	av = area_find_mergeable_anon_vma(area);
	if (!av) {
		av = made = anon_vma_make();
		if (!av) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		// The self-parent link of a new root.
		av->child_count = 1;
	}
	down_write(&av->root->rwsem);
	if (likely(!area->anon_vma)) {
		area->anon_vma = av;
		anon_vma_chain_attach(area, avc, av);
		av->active_area_count++;
		avc = nullptr;
		made = nullptr;
	}
	up_write(&av->root->rwsem);
	// Both pointers were cleared if the objects were linked, so whatever is still set here went
	// unused and is given back.
	if (made)
		anon_vma_put(made);
	if (avc)
		anon_vma_chain_free(avc);
	return 0;
}

// Links dst to each anon_vma of src. Going through the list backwards while attaching at the head
// leaves dst with the same order as src. On failure dst is left with no chains at all.
int anon_vma_copy_area_links(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma *held = nullptr;
	struct anon_vma_chain *pavc;
	bool slept = false;

	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, area_link) {
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
		struct anon_vma *av = pavc->anon_vma;

		if (unlikely(!avc)) {
			// Never sleep under a root lock.
			root_unlock(held);
			held = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc) {
				// The active count for dst is raised only after the loop. Were the pointer left
				// set, anon_vma_unlink_area would lower a count that was never raised.
				dst->anon_vma = nullptr;
				anon_vma_unlink_area(dst);
				return -ENOMEM;
			}
			slept = true;
		}
		held = root_lock_switch(held, av->root, !slept);
		slept = false;
		anon_vma_chain_attach(dst, avc, av);
		// An anon_vma with no area of its own and at most one child is adopted.
		if (!dst->anon_vma && src->anon_vma && av->child_count < 2 && av->active_area_count == 0)
			dst->anon_vma = av;
	}
	// Counted once, whether dst came in with its anon_vma set, or adopted one in the loop.
	if (dst->anon_vma)
		dst->anon_vma->active_area_count++;
	root_unlock(held);
	return 0;
}

// The child is first linked to all of the parent's anon_vmas, so that walks from folios shared at
// fork find it too. Unless one of those was adopted, it then gets its own for the pages it will
// fault in: a parent with chains A, B gives a child with C, A, B.
int anon_vma_fork_area(struct vm_area_struct *child_area, struct vm_area_struct *parent_area)
{
	struct anon_vma_chain *avc;
	struct anon_vma *av;
	int err;

	if (!parent_area->anon_vma)
		return 0;
	child_area->anon_vma = nullptr;
	err = anon_vma_copy_area_links(child_area, parent_area);
	if (err)
		return err;
	if (child_area->anon_vma)
		return 0;

	av = anon_vma_make();
	if (av)
		av->active_area_count = 1;
	avc = av ? anon_vma_chain_alloc(GFP_KERNEL) : nullptr;
	if (!avc) {
		if (av)
			anon_vma_put(av);
		anon_vma_unlink_area(child_area);
		return -ENOMEM;
	}
	// The root must be set before the lock is taken, because the lock is reached through av->root.
	// From here on av shares the parent's lock and pins the root with a reference.
	av->root = parent_area->anon_vma->root;
	av->parent = parent_area->anon_vma;
	atomic_inc(&av->root->refs);
	child_area->anon_vma = av;
	down_write(&av->root->rwsem);
	anon_vma_chain_attach(child_area, avc, av);
	av->parent->child_count++;
	up_write(&av->root->rwsem);
	return 0;
}

void anon_vma_unlink_area(struct vm_area_struct *area)
{
	struct anon_vma_chain *avc, *next;
	struct anon_vma *held = nullptr;

	if (list_empty(&area->anon_vma_chain)) {
		if (area->anon_vma) {
			area->anon_vma->active_area_count--;
			area->anon_vma = nullptr;
		}
		return;
	}
	// First pass, under the roots: out of the trees; chains of emptied
	// anon_vmas stay listed for the second pass.
	list_for_each_entry_safe(avc, next, &area->anon_vma_chain, area_link) {
		struct anon_vma *av = avc->anon_vma;

		held = root_lock_switch(held, av->root, true);
		anon_chain_tree_remove(avc, &av->chain_tree);
		if (RB_EMPTY_ROOT(&av->chain_tree.root)) {
			// Lowered while the root is still locked. For a root anon_vma the parent is itself, so
			// this takes back the self-parent link counted in anon_vma_prepare_area.
			av->parent->child_count--;
			continue;
		}
		list_del(&avc->area_link);
		anon_vma_chain_free(avc);
	}
	if (area->anon_vma) {
		area->anon_vma->active_area_count--;
		area->anon_vma = nullptr;
	}
	root_unlock(held);

	// Second pass, unlocked: an emptied tree drops the anon_vma's first reference.
	list_for_each_entry_safe(avc, next, &area->anon_vma_chain, area_link) {
		// Dropping the last reference can end in anon_vma_free, which may take the root's write
		// lock itself; doing it in the first pass, with that lock held, would deadlock.
		anon_vma_put(avc->anon_vma);
		list_del(&avc->area_link);
		anon_vma_chain_free(avc);
	}
}

/* ---- Finding a folio's anon_vma ---------------------------------------- */

bool folio_mapped(struct folio *folio)
{
	// Map counts start at -1, so 0 means one mapping. The count of mapped pages in a large folio
	// starts at 0, hence the different comparisons below.
	if (!folio_test_large(folio))
		return atomic_read(&folio->page.mapcount) >= 0;
	return atomic_read(folio_nr_pages_mapped_ptr(folio)) > 0 || atomic_read(folio_entire_mapcount_ptr(folio)) >= 0;
}

bool rmap_folio_unmapped(struct folio *folio)
{
	if (!folio_test_large(folio))
		return atomic_read(&folio->page.mapcount) < 0;
	return atomic_read(folio_nr_pages_mapped_ptr(folio)) <= 0 && atomic_read(folio_entire_mapcount_ptr(folio)) < 0;
}

bool folio_maybe_dma_pinned(struct folio *folio)
{
	if (folio_test_large(folio))
		return atomic_read(folio_pincount_ptr(folio)) > 0;
	// A small folio has no pin count of its own: a pin adds GUP_PIN_COUNTING_BIAS to the reference
	// count. Very many plain references look the same, so the answer can be a false yes, but not a
	// false no.
	return page_ref_count(&folio->page) >= GUP_PIN_COUNTING_BIAS;
}

// A reference that fails on zero, so a freed anon_vma is not revived; the
// folio may have been unmapped meanwhile and the anon_vma be another's.
static struct anon_vma *anon_vma_hold_mapped(struct anon_vma *av, struct folio *folio)
{
	if (!atomic_inc_not_zero(&av->refs))
		return nullptr;
	if (!folio_mapped(folio)) {
		anon_vma_put(av);
		return nullptr;
	}
	return av;
}

struct anon_vma *folio_hold_anon_vma(struct folio *folio)
{
	struct anon_vma *av = folio_anon_vma(folio);

	if (!av || !folio_mapped(folio))
		return nullptr;
	return anon_vma_hold_mapped(av, folio);
}

// Returns the folio's anon_vma with its root read-locked, or null with nothing held. If the lock
// is busy, a try_lock walk sets contended and gives up; otherwise a reference keeps the anon_vma
// while this sleeps for the lock.
struct anon_vma *rmap_lock_anon_vma_read(struct folio *folio, struct rmap_walk_ops *ops)
{
	struct anon_vma *av = folio_anon_vma(folio), *root;

	if (!av || !folio_mapped(folio))
		return nullptr;
	root = READ_ONCE(av->root);
	if (down_read_trylock(&root->rwsem)) {
		if (!folio_mapped(folio)) {
			up_read(&root->rwsem);
			return nullptr;
		}
		return av;
	}
	if (ops && ops->try_lock) {
		ops->contended = true;
		return nullptr;
	}
	if (!anon_vma_hold_mapped(av, folio))
		return nullptr;
	down_read(&av->root->rwsem);
	// If the temporary reference was the last one, no area is linked any more. The lock has to go
	// before the release, since anon_vma_free would wait for the write side of the lock held here.
	if (atomic_dec_and_test(&av->refs)) {
		up_read(&av->root->rwsem);
		anon_vma_release(av);
		return nullptr;
	}
	return av;
}

/* ---- Walks ------------------------------------------------------------- */

unsigned long folio_address_in_area(struct folio *folio, struct vm_area_struct *area)
{
	unsigned long first = folio->page.index, last = first + folio_nr_pages(folio) - 1;
	unsigned long pgoff = area->page_offset;

	// With page_offset 100, a folio at index 103 lies three pages after area->start. The check
	// against both ends rejects an offset past the area as well as a sum that wrapped.
	if (first >= pgoff) {
		unsigned long addr = area->start + ((first - pgoff) << PAGE_SHIFT);
		if (addr < area->start || addr >= area->end)
			return (unsigned long)-EFAULT;
		return addr;
	}
	// The folio begins before the area but reaches into it: index 96 with 8 pages ends at 103, so
	// with page_offset 100 the first mapped address is the area's start.
	if (last >= pgoff)
		return area->start;
	return (unsigned long)-EFAULT;
}

// The per-area step of both walks; false stops the walk.
static bool rmap_walk_one_area(struct folio *folio, struct vm_area_struct *area, struct rmap_walk_ops *ops)
{
	unsigned long addr = folio_address_in_area(folio, area);

	cond_resched();
	if (IS_ERR_VALUE(addr))
		return true;
	if (ops->skip_area && ops->skip_area(area, ops->arg))
		return true;
	if (!ops->one(folio, area, addr, ops->arg))
		return false;
	return !(ops->done && ops->done(folio));
}

void rmap_walk_anon_folio(struct folio *folio, struct rmap_walk_ops *ops, bool locked)
{
	unsigned long first = folio->page.index, last = first + folio_nr_pages(folio) - 1;
	struct anon_vma *av;

	// With locked set the caller already holds the root's rwsem, so it is neither taken here nor
	// released at the end.
	if (locked) {
		av = folio_anon_vma(folio);
		if (!av)
			return;
	} else if (ops->anon_lock) {
		av = ops->anon_lock(folio, ops);
		if (!av)
			return;
	} else {
		av = folio_anon_vma(folio);
		if (!av)
			return;
		if (!down_read_trylock(&av->root->rwsem)) {
			if (ops->try_lock) {
				ops->contended = true;
				return;
			}
			down_read(&av->root->rwsem);
		}
	}
	for (struct anon_vma_chain *avc = anon_chain_tree_first(&av->chain_tree, first, last); avc;
	     avc = anon_chain_tree_next(avc, first, last))
		if (!rmap_walk_one_area(folio, avc->area, ops))
			break;
	if (!locked)
		up_read(&av->root->rwsem);
}

void rmap_walk_file_folio(struct folio *folio, struct rmap_walk_ops *ops, bool locked)
{
	unsigned long first = folio->page.index, last = first + folio_nr_pages(folio) - 1;
	struct address_space *mapping = folio_mapping(folio);

	if (!mapping)
		return;
	if (!locked && !down_read_trylock(&mapping->i_mmap_rwsem)) {
		if (ops->try_lock) {
			ops->contended = true;
			return;
		}
		down_read(&mapping->i_mmap_rwsem);
	}
	for (struct vm_area_struct *area = area_file_tree_first(&mapping->i_mmap, first, last); area;
	     area = area_file_tree_next(area, first, last))
		if (!rmap_walk_one_area(folio, area, ops))
			break;
	if (!locked)
		up_read(&mapping->i_mmap_rwsem);
}

static void rmap_walk_locked(struct folio *folio, struct rmap_walk_ops *ops, bool locked)
{
	if (folio_test_anon(folio))
		rmap_walk_anon_folio(folio, ops, locked);
	else
		rmap_walk_file_folio(folio, ops, locked);
}

void rmap_walk_folio(struct folio *folio, struct rmap_walk_ops *ops) { rmap_walk_locked(folio, ops, false); }

static void folio_walk_init(struct folio_pte_walk_state *pvmw, struct folio *folio, struct vm_area_struct *area,
			    unsigned long addr, bool sync)
{
	*pvmw = {};
	pvmw->pfn = folio_pfn(folio);
	pvmw->nr_pages = folio_nr_pages(folio);
	pvmw->pgoff = folio->page.index;
	pvmw->vma = area;
	pvmw->address = addr;
	pvmw->flags = sync ? FOLIO_WALK_SYNC : 0;
}

/* ---- Map counts -------------------------------------------------------- */

static bool area_locked_plain(struct vm_area_struct *area)
{
	return (area->vm_flags & (VM_SPECIAL | VM_LOCKED)) == VM_LOCKED;
}

static void folio_set_anon_mapping(struct folio *folio, struct vm_area_struct *area, unsigned long address,
				   bool exclusive, struct page *page)
{
	struct anon_vma *av = area->anon_vma;

	BUG_ON(!av);
	if (!folio_test_anon(folio)) {
		// A page that is not exclusive may belong to an ancestor process, so the root is recorded,
		// whose tree covers every area that might map it. An exclusive page can use the area's own
		// anon_vma, which keeps later walks short.
		if (!exclusive)
			av = av->root;
		WRITE_ONCE(folio->page.mapping, (struct address_space *)((unsigned long)av + PAGE_MAPPING_ANON));
		folio->page.index = area->page_offset + ((address - area->start) >> PAGE_SHIFT);
	}
	if (exclusive)
		page_flag_set(page, PG_anon_exclusive);
}

// For a new small folio that nobody else can see yet: the flag is set without an atomic operation
// and the map count is stored as 0, that is one mapping, instead of being raised.
void rmap_add_new_anon_folio(struct folio *folio, struct vm_area_struct *area, unsigned long address)
{
	__set_bit(PG_swapbacked, &folio->page.flags);
	atomic_set(&folio->page.mapcount, 0);
	__mod_lruvec_page_state(&folio->page, NR_ANON_MAPPED, 1);
	folio_set_anon_mapping(folio, area, address, true, &folio->page);
}

// Raises map counts; returns the pages newly mapped.
static int rmap_count_new_mappings(struct folio *folio, struct page *page, int count, bool compound)
{
	int nr = 0;

	if (compound)
		return 0;
	for (int i = 0; i < count; i++) {
		// Only the step from -1 to 0 is a first mapping. In a large folio the page counts as newly
		// mapped only while the total stays below COMPOUND_MAPPED; at or above it, a mapping of
		// the whole folio already covers the page.
		if (!atomic_inc_and_test(&page[i].mapcount))
			continue;
		if (!folio_test_large(folio))
			nr++;
		else if (atomic_inc_return(folio_nr_pages_mapped_ptr(folio)) < COMPOUND_MAPPED)
			nr++;
	}
	return nr;
}

static void rmap_mlock_rule(struct folio *folio, struct vm_area_struct *area, bool compound)
{
	if (area_locked_plain(area) && (compound || !folio_test_large(folio)))
		mlock_folio_queue(folio);
}

void rmap_add_anon_page(struct page *page, struct vm_area_struct *area, unsigned long address, unsigned int flags)
{
	struct folio *folio = page_folio(page);
	bool compound = flags & RMAP_ADD_COMPOUND;
	bool first = compound;
	int nr = 0;

	if (!compound) {
		first = atomic_inc_and_test(&page->mapcount);
		if (first)
			nr = !folio_test_large(folio) ||
			     atomic_inc_return(folio_nr_pages_mapped_ptr(folio)) < COMPOUND_MAPPED;
	}
	if (nr)
		__mod_lruvec_page_state(&folio->page, NR_ANON_MAPPED, nr);
	if (first)
		folio_set_anon_mapping(folio, area, address, flags & RMAP_ADD_EXCLUSIVE, page);
	rmap_mlock_rule(folio, area, compound);
}

void rmap_add_file_pages(struct folio *folio, struct page *page, int count, struct vm_area_struct *area,
			 bool compound)
{
	int nr = rmap_count_new_mappings(folio, page, count, compound);

	if (nr)
		__mod_lruvec_page_state(&folio->page, NR_FILE_MAPPED, nr);
	rmap_mlock_rule(folio, area, compound);
}

void rmap_add_file_page(struct page *page, struct vm_area_struct *area, bool compound)
{
	struct folio *folio = page_folio(page);

	rmap_add_file_pages(folio, page, compound ? (int)folio_nr_pages(folio) : 1, area, compound);
}

void rmap_remove_page(struct page *page, struct vm_area_struct *area, bool compound)
{
	struct folio *folio = page_folio(page);
	int nr = 0;

	// The mirror of adding: the result turns negative only when the last mapping goes, from 0 to
	// -1, and just then the statistics are lowered.
	if (!compound && atomic_add_negative(-1, &page->mapcount))
		nr = !folio_test_large(folio) || atomic_dec_return(folio_nr_pages_mapped_ptr(folio)) < COMPOUND_MAPPED;
	if (nr)
		__mod_lruvec_page_state(&folio->page, folio_test_anon(folio) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -nr);
	// The mapping word stays until the page is freed: stale lookups re-check.
	if ((area->vm_flags & VM_LOCKED) && (compound || !folio_test_large(folio)))
		munlock_folio_queue(folio);
}

void anon_rmap_move_to_area(struct page *page, struct vm_area_struct *area)
{
	struct folio *folio = page_folio(page);

	// Address and anon bit are stored in one write, so a concurrent reader of the mapping word
	// does not see the pointer without its tag.
	WRITE_ONCE(folio->page.mapping,
		   (struct address_space *)((unsigned long)area->anon_vma + PAGE_MAPPING_ANON));
	page_flag_set(page, PG_anon_exclusive);
}

int folio_count_mappings(struct folio *folio)
{
	int n;

	if (!folio_test_large(folio))
		return atomic_read(&folio->page.mapcount) + 1;
	n = atomic_read(folio_entire_mapcount_ptr(folio)) + 1;
	// Example: a four-page folio mapped once as a whole, with one page also mapped singly, gives 1
	// from the entire count, 1 from that page and 0 from the three at -1, so 2.
	if (atomic_read(folio_nr_pages_mapped_ptr(folio)) & FOLIO_PAGES_MAPPED)
		for (unsigned long i = 0; i < folio_nr_pages(folio); i++)
			n += atomic_read(&folio_page(folio, i)->mapcount) + 1;
	return n;
}

/* ---- Referenced check --------------------------------------------------- */

static bool rmap_referenced_one(struct folio *folio, struct vm_area_struct *area, unsigned long address, void *arg)
{
	struct rmap_referenced_arg *ra = (struct rmap_referenced_arg *)arg;
	struct folio_pte_walk_state pvmw;
	int referenced = 0;

	folio_walk_init(&pvmw, folio, area, address, false);
	while (folio_area_pte_walk(&pvmw)) {
		// One locked area is enough to keep the folio from reclaim, so the walk ends here and
		// VM_LOCKED in area_flags tells the caller why.
		if ((area->vm_flags & VM_LOCKED) && (!folio_test_large(folio) || !pvmw.pte)) {
			if (area_locked_plain(area))
				mlock_folio_queue(folio);
			ra->area_flags |= VM_LOCKED;
			folio_area_pte_walk_done(&pvmw);
			return false;
		}
		if (pvmw.pte) {
			if (pte_clear_young_flush(area, pvmw.address, pvmw.pte)) {
				referenced++;
				// Neighbours of a young entry are likely young too: one pass for them all.
				if (lru_gen_enabled())
					lru_gen_scan_neighbour_ptes(&pvmw);
			}
		} else {
			WARN_ON_ONCE(1);
		}
		ra->mappings_left--;
	}
	if (referenced) {
		ra->referenced++;
		ra->area_flags |= area->vm_flags & ~VM_LOCKED;
	}
	// mappings_left began as the folio's total, so at zero the remaining areas cannot hold another
	// entry and the walk ends early.
	return ra->mappings_left != 0;
}

static bool rmap_skip_unreferenced_area(struct vm_area_struct *area, void *arg)
{
	struct rmap_referenced_arg *ra = (struct rmap_referenced_arg *)arg;

	if (area->vm_flags & (VM_SEQ_READ | VM_RAND_READ))
		return true;
	if (area->file && (area->file->f_mode & FMODE_NOREUSE))
		return true;
	// Cgroup reclaim judges the folio by its own subtree's mappings only.
	return ra->memcg && !mm_match_cgroup(area->mm, ra->memcg);
}

int folio_count_references(struct folio *folio, bool is_locked, struct mem_cgroup *memcg,
			   unsigned long *area_flags_out)
{
	struct rmap_referenced_arg ra = { folio_count_mappings(folio), 0, 0, memcg };
	struct rmap_walk_ops ops = {};
	bool we_locked = false;

	*area_flags_out = 0;
	if (!ra.mappings_left)
		return 0;
	if (!((unsigned long)folio->page.mapping & ~PAGE_MAPPING_FLAGS))
		return 0;
	if (!is_locked && !folio_test_anon(folio)) {
		// Walking a file folio needs a stable mapping, hence the folio lock. If that is busy the
		// folio is reported as referenced once, rather than waited for.
		we_locked = folio_trylock(folio);
		if (!we_locked)
			return 1;
	}
	ops.arg = &ra;
	ops.try_lock = true;
	ops.one = rmap_referenced_one;
	ops.anon_lock = rmap_lock_anon_vma_read;
	ops.skip_area = rmap_skip_unreferenced_area;
	rmap_walk_folio(folio, &ops);
	*area_flags_out = ra.area_flags;
	if (we_locked)
		folio_unlock(folio);
	// -1 means the walk gave up on a contended lock and says nothing about references; otherwise
	// this is the number of areas, not entries, with a young entry.
	return ops.contended ? -1 : ra.referenced;
}

/* ---- Cleaning for write-back -------------------------------------------- */

static int rmap_mkclean_mapping(struct folio_pte_walk_state *pvmw)
{
	int cleaned = 0;

	while (folio_area_pte_walk(pvmw)) {
		if (!pvmw->pte) {
			WARN_ON_ONCE(1);
			continue;
		}
		pte_t entry = READ_ONCE(*pvmw->pte);
		if (!(entry & (PTE_RW | PTE_DIRTY)))
			continue;
		// The entry is cleared and flushed before the weaker one is stored, so no processor goes
		// on writing through a cached translation. The new value is built from what the clear
		// returned, which includes bits set since the read above.
		entry = pte_get_and_clear_flush(pvmw->vma, pvmw->address, pvmw->pte);
		set_ptes(pvmw->vma->mm, pvmw->address, pvmw->pte, entry & ~(pte_t)(PTE_RW | PTE_DIRTY), 1);
		cleaned++;
	}
	return cleaned;
}

static bool rmap_mkclean_one(struct folio *folio, struct vm_area_struct *area, unsigned long address, void *arg)
{
	struct folio_pte_walk_state pvmw;

	folio_walk_init(&pvmw, folio, area, address, true);
	*(int *)arg += rmap_mkclean_mapping(&pvmw);
	return true;
}

// A write through a private mapping goes to a copy, so such areas cannot dirty the file's folio
// and need no write protection.
static bool rmap_skip_unshared_area(struct vm_area_struct *area, void *) { return !(area->vm_flags & VM_SHARED); }

int folio_mkclean(struct folio *folio)
{
	struct rmap_walk_ops ops = {};
	int cleaned = 0;

	BUG_ON(!page_flag_test(&folio->page, PG_locked));
	if (!folio_mapped(folio) || !folio_mapping(folio))
		return 0;
	ops.arg = &cleaned;
	ops.one = rmap_mkclean_one;
	ops.skip_area = rmap_skip_unshared_area;
	rmap_walk_folio(folio, &ops);
	return cleaned;
}

/* ---- Unmapping and migration entries ------------------------------------ */

static void mm_raise_rss_peak(struct mm_struct *mm)
{
	unsigned long rss = (unsigned long)atomic_long_read(&mm->rss_counters[MM_FILEPAGES]) +
			    (unsigned long)atomic_long_read(&mm->rss_counters[MM_ANONPAGES]) +
			    (unsigned long)atomic_long_read(&mm->rss_counters[MM_SHMEMPAGES]);

	if (rss > mm->rss_peak)
		mm->rss_peak = rss;
}

// The walk's reference on the folio, for each entry it took away.
static void rmap_entry_gone(struct folio *folio, struct page *page, struct vm_area_struct *area)
{
	rmap_remove_page(page, area, false);
	if (area->vm_flags & VM_LOCKED)
		mlock_drain_local_batch();
	put_page(&folio->page);
}

static bool rmap_unmap_one(struct folio *folio, struct vm_area_struct *area, unsigned long address, void *arg)
{
	unsigned int flags = (unsigned int)(unsigned long)arg;
	struct mm_struct *mm = area->mm;
	struct folio_pte_walk_state pvmw;
	bool anon = folio_test_anon(folio);

	folio_walk_init(&pvmw, folio, area, address, flags & UNMAP_SYNC);
	while (folio_area_pte_walk(&pvmw)) {
		struct page *page;
		bool exclusive;
		pte_t old;

		if (!(flags & UNMAP_IGNORE_MLOCK) && (area->vm_flags & VM_LOCKED)) {
			if (!folio_test_large(folio) && area_locked_plain(area))
				mlock_folio_queue(folio);
			goto fail;
		}
		page = pfn_to_page(pte_pfn(*pvmw.pte));
		exclusive = anon && page_flag_test(page, PG_anon_exclusive);
		old = pte_get_and_clear_flush(area, pvmw.address, pvmw.pte);

		// The dirty bit existed only in the entry just cleared, so it moves to the folio before
		// anything can fail; otherwise the modification would be lost.
		if (old & PTE_DIRTY)
			folio_mark_dirty(folio);
		// The peak must be recorded before the counters below are lowered.
		mm_raise_rss_peak(mm);
		if (anon) {
			bool swapbacked = page_flag_test(&folio->page, PG_swapbacked);
			// An anonymous folio must be both swap-backed and in the swap cache, or neither; in a
			// mixed state there is no telling whether its contents may be dropped.
			if (swapbacked != page_flag_test(&folio->page, PG_swapcache)) {
				WARN_ON_ONCE(1);
				goto restore;
			}
			if (swapbacked) {
				pte_t swp;
				// The folio's pages use consecutive swap slots: with private_ at 0x40, the third
				// page gets 0x42.
				swp_entry_t entry = { folio->page.private_ + (page_to_pfn(page) - folio_pfn(folio)) };

				if (swap_entry_duplicate(entry) < 0)
					goto restore;
				if (exclusive) {
					// Whoever pinned an exclusive page keeps using this very page, while a later
					// swap-in could give the process another. The swap reference just taken is
					// returned and the entry put back.
					if (folio_maybe_dma_pinned(folio)) {
						swap_entry_release(entry);
						goto restore;
					}
					page_flag_clear(page, PG_anon_exclusive);
				}
				if (list_empty(&mm->mm_list))
					list_add(&mm->mm_list, &kernel_mm.mm_list);
				atomic_long_dec(&mm->rss_counters[MM_ANONPAGES]);
				atomic_long_inc(&mm->rss_counters[MM_SWAPENTS]);
				swp = swp_entry_to_pte(entry);
				WRITE_ONCE(*pvmw.pte, exclusive ? pte_swp_mkexclusive(swp) : swp);
			} else {
				// Lazily freeable: gone unless written again or looked at.
				if (page_ref_count(&folio->page) != folio_count_mappings(folio) + 1 ||
				    page_flag_test(&folio->page, PG_dirty)) {
					// The cleared entry is still counted in both numbers, so two mappings plus the
					// caller's reference make 3, which equals 2 + 1. A further reference or a
					// dirty folio brings the entry back, and PG_swapbacked ends its lazily
					// freeable state.
					WRITE_ONCE(*pvmw.pte, old);
					page_flag_set(&folio->page, PG_swapbacked);
					goto fail;
				}
				atomic_long_dec(&mm->rss_counters[MM_ANONPAGES]);
			}
		} else {
			atomic_long_dec(&mm->rss_counters[page_flag_test(&folio->page, PG_swapbacked) ? MM_SHMEMPAGES
												      : MM_FILEPAGES]);
		}
		rmap_entry_gone(folio, page, area);
		continue;
restore:
		WRITE_ONCE(*pvmw.pte, old);
fail:
		folio_area_pte_walk_done(&pvmw);
		return false;
	}
	return true;
}

// The two read hints contradict each other, so finding both on a downward-growing area serves as a
// mark rather than as advice.
static bool rmap_skip_unfinished_stack(struct vm_area_struct *area, void *)
{
	return (area->vm_flags & VM_GROWSDOWN) && (area->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) ==
							  (VM_SEQ_READ | VM_RAND_READ);
}

// Nothing is returned: a walk can stop half way, so the caller has to look at the map count to
// learn whether the folio is fully unmapped.
void rmap_unmap_folio(struct folio *folio, unsigned int flags)
{
	struct rmap_walk_ops ops = {};

	ops.arg = (void *)(unsigned long)flags;
	ops.one = rmap_unmap_one;
	ops.done = rmap_folio_unmapped;
	ops.anon_lock = rmap_lock_anon_vma_read;
	rmap_walk_locked(folio, &ops, flags & UNMAP_RMAP_LOCKED);
}

// Replaces each entry with a migration entry that names the old page. Unlike rmap_unmap_one it
// leaves the rss counters alone, since the page still belongs to the process. A pinned exclusive
// page stops the walk, and entries already replaced stay so.
static bool rmap_migrate_one(struct folio *folio, struct vm_area_struct *area, unsigned long address, void *arg)
{
	unsigned int flags = (unsigned int)(unsigned long)arg;
	struct folio_pte_walk_state pvmw;
	bool anon = folio_test_anon(folio);

	folio_walk_init(&pvmw, folio, area, address, flags & UNMAP_SYNC);
	while (folio_area_pte_walk(&pvmw)) {
		unsigned long pfn = pte_pfn(*pvmw.pte);
		struct page *page = pfn_to_page(pfn);
		bool exclusive = anon && page_flag_test(page, PG_anon_exclusive);
		pte_t old = pte_get_and_clear_flush(area, pvmw.address, pvmw.pte);
		unsigned int type;

		if (old & PTE_DIRTY)
			folio_mark_dirty(folio);
		mm_raise_rss_peak(area->mm);
		if (exclusive) {
			if (folio_maybe_dma_pinned(folio)) {
				WRITE_ONCE(*pvmw.pte, old);
				folio_area_pte_walk_done(&pvmw);
				return false;
			}
			page_flag_clear(page, PG_anon_exclusive);
		}
		// The type preserves what the old entry allowed. A writable entry needs no separate
		// exclusive mark; a read-only one does, or the knowledge that the page is not shared would
		// be lost with the flag cleared above.
		if (old & PTE_RW)
			type = SWP_MIGRATION_WRITE;
		else if (exclusive)
			type = SWP_MIGRATION_READ_EXCLUSIVE;
		else
			type = SWP_MIGRATION_READ;
		swp_entry_t entry = make_migration_entry(type, pfn);
		if (swap_migration_ad_supported) {
			if (old & PTE_ACCESSED)
				entry.val |= SWP_MIG_YOUNG;
			if (old & PTE_DIRTY)
				entry.val |= SWP_MIG_DIRTY;
		}
		WRITE_ONCE(*pvmw.pte, swp_entry_to_pte(entry));
		rmap_entry_gone(folio, page, area);
	}
	return true;
}

void rmap_install_migration_entries(struct folio *folio, unsigned int flags)
{
	struct rmap_walk_ops ops = {};

	// Unexpected flags are only reported; the walk goes ahead with them.
	WARN_ON_ONCE(flags & ~(unsigned int)(UNMAP_RMAP_LOCKED | UNMAP_SPLIT_HUGE | UNMAP_SYNC | UNMAP_BATCH_FLUSH));
	ops.arg = (void *)(unsigned long)flags;
	ops.one = rmap_migrate_one;
	ops.done = rmap_folio_unmapped;
	ops.anon_lock = rmap_lock_anon_vma_read;
	if (folio_test_anon(folio))
		ops.skip_area = rmap_skip_unfinished_stack;
	rmap_walk_locked(folio, &ops, flags & UNMAP_RMAP_LOCKED);
}
