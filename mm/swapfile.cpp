// Swap areas: the table of areas and their look-ups, the extents that map
// slots to disk blocks, the on-disk header check, the per-slot use counts
// with their continuation pages, and the allocation of slots (clusters on
// solid-state devices, runs on rotating ones, areas by priority in turn).
//
// The system is uniprocessor without forced preemption: the code changes
// maps and lists without locks and gives up the processor only at its
// marked rescheduling points, re-reading what may have changed there.
#include <zelvo/swap.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/memcontrol.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sort.h>
#include <zelvo/string.h>
#include <zelvo/byteorder.h>
#include <zelvo/vmalloc.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/capability.h>
#include <zelvo/security.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/poll.h>
#include <zelvo/wait.h>
#include <zelvo/timer.h>
#include <zelvo/sched/signal.h>
#include <zelvo/syscalls.h>
#include <zelvo/sched/task.h>
#include <arch/ptrace.h>
#include <uapi/sysinfo.h>
#include <uapi/fcntl.h>
#include <uapi/poll.h>
#include <limits.h>

#include "internal.h"

// The life of an area runs from swapon, which reserves a record, checks the header, builds map,
// clusters and extents and publishes the area last, to swapoff, which brings the used slots back
// into memory and takes it all down again. In between, swap_slots_allocate picks an area and
// swap_scan_area marks slots in its use_map, swap_use_add and swap_use_drop count the users of a
// slot, and swap_slots_release makes it free again. The use_map byte decides a slot's state; scan
// bounds, cluster counts, used_slots and nr_swap_pages follow it and have to change along with it.
// Look-ups that may race with swap-off hold area_refs.
struct swap_info_struct *swap_info[MAX_SWAPFILES];
unsigned int nr_swap_areas;
// Free slots not yet promised to anyone. Allocation subtracts its goal before it scans, and
// swap-off subtracts the whole usable size while slots are still in use, so the value can drop
// below zero for a time.
atomic_long_t nr_swap_pages;
long total_swap_pages;
unsigned long swapfile_maximum_size;
bool swap_migration_ad_supported;
atomic_t nr_rotate_swap;
// The last automatic priority handed out. swapon decrements before use, so the first automatic
// area gets -2, the next -3.
int least_priority = -1;
// Writable areas, sorted by the negated priority so that the highest priority comes first.
struct plist_head swap_active_list = PLIST_HEAD_INIT(swap_active_list);
// The areas that still have a free slot. An area leaves when its last slot is taken and returns
// when one is freed, while it stays on the active list throughout.
struct plist_head *swap_avail_list;
atomic_t swap_poll_event;
DEFINE_MUTEX(swapon_mutex);

// Slots examined between rescheduling points.
#define SWAP_SCAN_BUDGET 256

/* ---- Cluster words and lists ---------------------------------------------- */

static inline unsigned int cluster_data(const struct swap_cluster_word *w) { return w->word >> 8; }
// A word keeps flags in its low 8 bits and a number above them. The number is the index of the
// next cluster while the word is on a chain, and the count of slots in use otherwise. Data 5 with
// flags 1 gives 5 << 8 | 1, or 0x501.
static inline void cluster_set(struct swap_cluster_word *w, unsigned int data, unsigned int flags)
{
	w->word = data << 8 | flags;
}
// Changes the number and keeps the flags, so a cluster on the free chain can get a successor
// without losing its free mark.
static inline void cluster_set_data(struct swap_cluster_word *w, unsigned int data)
{
	w->word = data << 8 | (w->word & 0xff);
}
static inline bool cluster_is_free(const struct swap_cluster_word *w) { return w->word & SWAP_CLUSTER_FREE; }
static inline bool cluster_is_none(const struct swap_cluster_word *w) { return w->word & SWAP_CLUSTER_END; }

static inline void chain_init(struct swap_cluster_chain *chain)
{
	cluster_set(&chain->head, 0, SWAP_CLUSTER_END);
	cluster_set(&chain->tail, 0, SWAP_CLUSTER_END);
}
static inline bool chain_empty(const struct swap_cluster_chain *chain) { return cluster_is_none(&chain->head); }
static inline unsigned int chain_first(const struct swap_cluster_chain *chain) { return cluster_data(&chain->head); }

// Links idx behind the old tail by writing idx into the old tail's own word. The word of idx is
// left alone, so the caller sets its flags; its number means nothing while it is the tail.
static void chain_add_tail(struct swap_cluster_chain *chain, struct swap_cluster_word *clusters, unsigned int idx)
{
	if (chain_empty(chain)) {
		cluster_set(&chain->head, idx, 0);
	} else {
		cluster_set_data(&clusters[cluster_data(&chain->tail)], idx);
	}
	cluster_set(&chain->tail, idx, 0);
}

// Takes the head off and makes its successor the new head. The caller must not have overwritten
// the word of the head before, because the link is read from it. The chain must not be empty.
static unsigned int chain_del_first(struct swap_cluster_chain *chain, struct swap_cluster_word *clusters)
{
	unsigned int idx = chain_first(chain);

	// With head and tail equal this was the only cluster, and its word holds no valid link to
	// follow.
	if (cluster_data(&chain->tail) == idx)
		chain_init(chain);
	else
		cluster_set(&chain->head, cluster_data(&clusters[idx]), 0);
	return idx;
}

/* ---- Finding areas --------------------------------------------------------- */

static const char Bad_file[] = "Bad swap file entry ";
static const char Unused_file[] = "Unused swap file entry ";
static const char Bad_offset[] = "Bad swap offset entry ";
static const char Unused_offset[] = "Unused swap offset entry ";

// Gives null for a type out of range or one that has had no record yet. A record that swap-off has
// emptied is still returned, so callers go on to test its reference, flags or max.
struct swap_info_struct *swap_type_to_area(unsigned int type)
{
	if (type >= MAX_SWAPFILES)
		return nullptr;
	return READ_ONCE(swap_info[type]);
}

struct swap_info_struct *swap_entry_area(swp_entry_t entry) { return swap_type_to_area(swp_type(entry)); }

struct swap_info_struct *folio_swap_area(struct folio *folio)
{
	return swap_entry_area({ folio->page.private_ });
}

// Pins the area so that swap-off waits for the caller, who pairs it with put_swap_device. Null
// means an empty entry, an unknown area, one going away or not yet on, or an offset past the end.
struct swap_info_struct *get_swap_device(swp_entry_t entry)
{
	if (!entry.val)
		return nullptr;
	struct swap_info_struct *si = swap_entry_area(entry);
	if (!si) {
		pr_err("%s: %s%08lx\n", __func__, Bad_file, entry.val);
		return nullptr;
	}
	// A killed reference means swap-off is under way: no message.
	if (!percpu_ref_tryget_live(&si->area_refs))
		return nullptr;
	// Tested only after the reference is held, since swap-off sets max to 0 once the references
	// have drained.
	if (swp_offset(entry) >= si->max) {
		pr_err("%s: %s%08lx\n", __func__, Bad_offset, entry.val);
		percpu_ref_put(&si->area_refs);
		return nullptr;
	}
	return si;
}

void put_swap_device(struct swap_info_struct *si) { percpu_ref_put(&si->area_refs); }

// Checks an entry that the caller believes to be in use, and logs why if it is not. It takes no
// reference: the caller's own hold on the slot has to keep the area from going away.
struct swap_info_struct *_swap_info_get(swp_entry_t entry)
{
	const char *why;

	if (!entry.val)
		return nullptr;
	struct swap_info_struct *si = swap_entry_area(entry);
	unsigned long offset = swp_offset(entry);
	if (!si)
		why = Bad_file;
	else if (!(si->flags & SWP_USED))
		why = Unused_file;
	else if (offset >= si->max)
		why = Bad_offset;
	else if (!si->use_map[offset])
		why = Unused_offset;
	else
		return si;
	pr_err("%s: %s%08lx\n", __func__, why, entry.val);
	return nullptr;
}

// The folio stores the entry of its first page, and the pages behind it use the slots that follow.
// Page 3 of a folio at offset 100 therefore has index 103.
unsigned long __page_file_index(struct page *page)
{
	struct folio *folio = page_folio(page);

	return (swp_offset({ folio->page.private_ }) + (unsigned long)(page - &folio->page)) & SWP_OFFSET_MASK;
}

struct address_space *swapcache_mapping(struct folio *folio)
{
	struct swap_info_struct *si = folio_swap_area(folio);

	return si && si->file ? si->file->f_mapping : nullptr;
}

// The last user gone after the kill: swap-off may free the area.
static void swap_area_refs_gone(struct percpu_ref *ref)
{
	struct swap_info_struct *si = container_of(ref, struct swap_info_struct, area_refs);

	complete(&si->refs_gone);
}

static void swap_discard_work(struct work_struct *work)
{
	swap_run_discards(container_of(work, struct swap_info_struct, discard_work));
}

// Reserves a record for swapon, reusing the first one without SWP_USED before it adds a new index.
// The spare record is allocated up front and thrown away if an old one serves.
struct swap_info_struct *swap_area_alloc(void)
{
	struct swap_info_struct *si = (struct swap_info_struct *)kzalloc(sizeof(struct swap_info_struct), GFP_KERNEL);
	unsigned int type;

	if (!si)
		return (struct swap_info_struct *)ERR_PTR(-ENOMEM);
	// Killed until swap-on has built everything: look-ups refuse the area.
	if (percpu_ref_init(&si->area_refs, swap_area_refs_gone, PERCPU_REF_START_DEAD, GFP_KERNEL)) {
		kfree(si);
		return (struct swap_info_struct *)ERR_PTR(-ENOMEM);
	}
	for (type = 0; type < nr_swap_areas; type++)
		if (!(swap_info[type]->flags & SWP_USED))
			break;
	if (type < nr_swap_areas) {
		// A record is never freed: its index and its reference serve again.
		percpu_ref_exit(&si->area_refs);
		kfree(si);
		si = swap_info[type];
	} else if (type >= MAX_SWAPFILES) {
		percpu_ref_exit(&si->area_refs);
		kfree(si);
		return (struct swap_info_struct *)ERR_PTR(-EPERM);
	} else {
		// The type is set before the record is published and the pointer before the count goes up,
		// so loops up to nr_swap_areas find a complete pointer at each index.
		si->type = (s8)type;
		WRITE_ONCE(swap_info[type], si);
		WRITE_ONCE(nr_swap_areas, nr_swap_areas + 1);
	}
	si->extents = RB_ROOT;
	plist_node_init(&si->active_node, 0);
	plist_node_init(&si->avail_node[0], 0);
	// Reserves the record against another swapon. Without SWP_WRITEOK no slot is handed out from
	// it yet.
	si->flags = SWP_USED;
	init_completion(&si->refs_gone);
	INIT_WORK(&si->discard_work, swap_discard_work);
	return si;
}

/* ---- Extents ---------------------------------------------------------------- */

static struct swap_extent *swap_extent_last(struct swap_info_struct *si)
{
	struct rb_node *n = si->extents.node;

	if (!n)
		return nullptr;
	while (n->right)
		n = n->right;
	return rb_entry(n, struct swap_extent, rb_node);
}

// Appends a run of slots to the extent tree, which must be built from slot 0 upwards without gaps.
// Returns 1 for a new extent and 0 for one merged into the last, so that callers can add the
// results up to an extent count.
int add_swap_extent(struct swap_info_struct *si, unsigned int start_page, unsigned int nr_pages, u64 start_block)
{
	struct swap_extent *last = swap_extent_last(si);
	struct rb_node **link = &si->extents.node, *parent = nullptr;

	if (last) {
		BUG_ON(last->start_page + last->nr_pages != start_page);
		// The run also continues on disk. Slots 0 to 9 at block 100 followed by slot 10 at block
		// 110 stay one extent.
		if (last->start_block + last->nr_pages == start_block) {
			last->nr_pages += nr_pages;
			return 0;
		}
		// The new extent starts after all others, so its place is the right child of the rightmost
		// node, which has none.
		parent = &last->rb_node;
		link = &last->rb_node.right;
	}
	struct swap_extent *se = (struct swap_extent *)kmalloc(sizeof(struct swap_extent), GFP_KERNEL);
	if (!se)
		return -ENOMEM;
	se->start_page = start_page;
	se->nr_pages = nr_pages;
	se->start_block = start_block;
	rb_link_node(&se->rb_node, parent, link);
	rb_insert_color(&se->rb_node, &si->extents);
	return 1;
}

static struct swap_extent *swap_extent_of(struct swap_info_struct *si, unsigned long offset)
{
	struct rb_node *n = si->extents.node;

	while (n) {
		struct swap_extent *se = rb_entry(n, struct swap_extent, rb_node);
		if (offset < se->start_page)
			n = n->left;
		else if (offset >= se->start_page + se->nr_pages)
			n = n->right;
		else
			return se;
	}
	// Every slot below max has an extent.
	BUG();
}

// Turns the slot of a folio into a device sector. With an extent from slot 10 at block 100, slot
// 12 lies in block 102; with eight sectors to a page that is sector 816.
sector_t swap_slot_sector(struct folio *folio)
{
	struct swap_info_struct *si = folio_swap_area(folio);
	unsigned long offset = swp_offset({ folio->page.private_ });
	struct swap_extent *se = swap_extent_of(si, offset);

	return (se->start_block + (offset - se->start_page)) << (PAGE_SHIFT - SECTOR_SHIFT);
}

void swap_extents_destroy(struct swap_info_struct *si)
{
	while (struct rb_node *n = rb_first(&si->extents)) {
		rb_erase(n, &si->extents);
		kfree(rb_entry(n, struct swap_extent, rb_node));
	}
	if (si->flags & SWP_ACTIVATED) {
		si->flags &= ~SWP_ACTIVATED;
		struct address_space *mapping = si->file ? si->file->f_mapping : nullptr;
		if (mapping && mapping->a_ops && mapping->a_ops->swap_deactivate)
			mapping->a_ops->swap_deactivate(si->file);
	}
}

/* ---- Figures and the header ------------------------------------------------- */

u8 swap_entry_use_count(struct swap_info_struct *si, swp_entry_t entry)
{
	// The continuation flag stays in the result, so this is the lowest digit of the count and not
	// the number of users once the count has overflowed. It is zero exactly when the slot has no
	// user.
	return READ_ONCE(si->use_map[swp_offset(entry)]) & ~SWAP_HAS_CACHE;
}

// An entry that names no area counts no users.
u8 swap_entry_use_count_any(swp_entry_t entry)
{
	struct swap_info_struct *si = swap_entry_area(entry);

	return si && swp_offset(entry) < si->max ? swap_entry_use_count(si, entry) : 0;
}

void swap_info_totals(struct sysinfo *info)
{
	unsigned long leaving = 0;

	for (unsigned int type = 0; type < nr_swap_areas; type++) {
		struct swap_info_struct *si = swap_info[type];
		// Swap-off took the full size of a leaving area from both totals. Of 100 usable slots with
		// 30 in use, 70 were counted as free, so -30 remains; adding the 30 back gives 0 free and
		// 30 total, and the 30 still show as used.
		if ((si->flags & (SWP_USED | SWP_WRITEOK)) == SWP_USED)
			leaving += si->used_slots;
	}
	info->freeswap = (unsigned long)atomic_long_read(&nr_swap_pages) + leaving;
	info->totalswap = (unsigned long)total_swap_pages + leaving;
}

// Checks the header page and sets the scan bounds of the area. Returns the number of slots
// including the header's slot 0, or 0 to refuse the area: a last_page of 999 gives 1000 slots and
// a highest_bit of 999.
unsigned long swap_header_check(struct swap_info_struct *si, struct swap_header *h, unsigned long size_pages)
{
	if (memcmp(h->magic, "SWAPSPACE2", 10)) {
		pr_err("Unable to find swap-space signature\n");
		return 0;
	}
	// Written in the other byte order: turn it round in place.
	if (be32_to_cpu(h->version) == 0x01000000) {
		h->version = cpu_to_be32(1);
		h->last_page = swab32(h->last_page);
		h->nr_badpages = swab32(h->nr_badpages);
		// Has to come before the loop, which would otherwise run past the end of the badpages
		// array on a wild count.
		if (be32_to_cpu(h->nr_badpages) > SWAP_HEADER_MAX_BADPAGES)
			return 0;
		for (u32 i = 0; i < be32_to_cpu(h->nr_badpages); i++)
			h->badpages[i] = swab32(h->badpages[i]);
	}
	if (be32_to_cpu(h->version) != 1) {
		pr_warn("Unable to handle swap header version %d\n", (int)be32_to_cpu(h->version));
		return 0;
	}
	si->lowest_bit = 1;
	si->next_scan = 1;
	si->cluster_countdown = 0;

	unsigned long last_page = be32_to_cpu(h->last_page);
	if (!last_page) {
		pr_warn("Empty swap-file\n");
		return 0;
	}
	unsigned long maxpages = swapfile_maximum_size;
	if (last_page > maxpages)
		pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", maxpages << (PAGE_SHIFT - 10),
			last_page << (PAGE_SHIFT - 10));
	else if (last_page < maxpages)
		maxpages = last_page + 1;
	si->highest_bit = (unsigned int)(maxpages - 1);
	if (size_pages && size_pages < maxpages) {
		pr_warn("Swap area shorter than signature indicates\n");
		return 0;
	}
	u32 nr_bad = be32_to_cpu(h->nr_badpages);
	// A list of bad pages is accepted for block devices only.
	if (nr_bad && !(si->flags & SWP_BLKDEV))
		return 0;
	if (nr_bad > SWAP_HEADER_MAX_BADPAGES)
		return 0;
	return maxpages;
}

/* ---- Use counts --------------------------------------------------------------- */

// The page of the use map that holds offset's byte: the continuation
// pages hang off its descriptor.
static struct page *swap_map_page(struct swap_info_struct *si, unsigned long offset)
{
	return vmalloc_to_page(si->use_map + offset);
}

static inline u8 *cont_byte(struct page *page, unsigned long offset)
{
	return (u8 *)page_address(page) + (offset & (PAGE_SIZE - 1));
}

// Carries or borrows for a count spread over several pages. The map byte is the lowest digit, and
// each page on the head's list holds the next higher digit at the same position in the page. One
// user more than SWAP_MAP_MAX is stored as a map digit of 0 with COUNT_CONTINUED and a 1 in the
// first level. For a carry, false means there is no room.
bool swap_count_carry(struct swap_info_struct *si, unsigned long offset, u8 count)
{
	struct page *head = swap_map_page(si, offset);

	if (head->private_ != SWP_CONTINUED || list_empty(&head->lru))
		return false;
	struct page *page = list_next_entry(head, lru);
	u8 *map = cont_byte(page, offset);

	if (count == SWAP_MAP_MAX) {
		// The first overflow: the map digit restarts, the next level holds 1.
		*map = 1;
		return true;
	}
	if (count == (SWAP_MAP_MAX | COUNT_CONTINUED)) {
		// Skips the levels that are full and have another in use above them.
		while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
			page = list_next_entry(page, lru);
			if (WARN_ON_ONCE(page == head))
				return false;
			map = cont_byte(page, offset);
		}
		// Full, with no higher level in use: the carry needs the next page, and if the list ends
		// here the caller has to add one.
		if (*map == SWAP_CONT_MAX) {
			page = list_next_entry(page, lru);
			if (page == head)
				return false;
			map = cont_byte(page, offset);
			// Untrusted until the level above says it continues.
			*map = 0;
		}
		*map += 1;
		// Every full level passed rolls over to 0 and now continues.
		for (page = list_prev_entry(page, lru); page != head; page = list_prev_entry(page, lru))
			*cont_byte(page, offset) = COUNT_CONTINUED;
		return true;
	}
	// Borrowing: count is COUNT_CONTINUED.
	while (*map == COUNT_CONTINUED) {
		page = list_next_entry(page, lru);
		if (WARN_ON_ONCE(page == head))
			return false;
		map = cont_byte(page, offset);
	}
	*map -= 1;
	// The levels below the one borrowed from become full again. If that one fell to 0, the level
	// right below it loses its continued flag, since nothing is left above. With a first level of
	// 1 and a map digit of 0, the first level becomes 0 and no lower level exists, so false is
	// returned.
	bool emptied = !*map, passed = false;
	for (page = list_prev_entry(page, lru); page != head; page = list_prev_entry(page, lru)) {
		*cont_byte(page, offset) = (emptied && !passed) ? SWAP_CONT_MAX : (SWAP_CONT_MAX | COUNT_CONTINUED);
		passed = true;
	}
	// For a borrow the result says whether some level is still in use, which decides whether the
	// map byte keeps COUNT_CONTINUED.
	return passed || !emptied;
}

// Adds a user, the cache bit or the tmpfs mark to a slot that is already in use. Returns -ENOENT
// for a free or bad slot, -EEXIST if the cache bit is taken, and -ENOMEM if the count needs
// another continuation page.
int swap_use_add(swp_entry_t entry, u8 usage)
{
	struct swap_info_struct *si = get_swap_device(entry);
	int err = 0;

	if (!si)
		return -EINVAL;
	unsigned long offset = swp_offset(entry);
	u8 count = si->use_map[offset];
	if ((count & ~SWAP_HAS_CACHE) == SWAP_MAP_BAD) {
		err = -ENOENT;
		goto out;
	}
	{
		u8 has_cache = count & SWAP_HAS_CACHE;
		count &= ~SWAP_HAS_CACHE;
		if (usage == SWAP_HAS_CACHE) {
			// The cache bit is given only to a slot that has users, and to one claimant at a time;
			// -EEXIST tells the loser that another got there first.
			if (!has_cache && count)
				has_cache = SWAP_HAS_CACHE;
			else if (has_cache)
				err = -EEXIST;
			else
				err = -ENOENT;
		} else if (count || has_cache) {
			if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX)
				count += usage;
			else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX)
				err = -EINVAL;
			else if (swap_count_carry(si, offset, count))
				count = COUNT_CONTINUED;
			else
				err = -ENOMEM;
		} else {
			err = -ENOENT;
		}
		if (!err)
			WRITE_ONCE(si->use_map[offset], count | has_cache);
	}
out:
	put_swap_device(si);
	return err;
}

// Repeats because the added page only makes room: the increment itself has to be tried again, and
// may find the room used up if others ran in between.
int swap_entry_duplicate(swp_entry_t entry)
{
	int err;

	while ((err = swap_use_add(entry, 1)) == -ENOMEM) {
		err = swap_add_count_continuation(entry, GFP_ATOMIC);
		if (err)
			return err;
	}
	return 0;
}

int swap_cache_claim(swp_entry_t entry) { return swap_use_add(entry, SWAP_HAS_CACHE); }

int swap_slot_mark_tmpfs(swp_entry_t entry) { return swap_use_add(entry, SWAP_MAP_SHMEM); }

// Adds one continuation page when all digits of the slot's count are full. One page serves all
// slots whose map bytes share a page, so a page added for a neighbour may already give the room.
int swap_add_count_continuation(swp_entry_t entry, gfp_t gfp)
{
	// Allocated first: the allocation may sleep, the look-up must not.
	struct page *page = alloc_page(gfp);
	struct swap_info_struct *si = get_swap_device(entry);
	int ret = 0;

	if (!si)
		goto out_free;
	{
		// A failed allocation is not an error yet: it counts only if the slot turns out to need
		// the page.
		unsigned long offset = swp_offset(entry);
		u8 count = si->use_map[offset] & ~SWAP_HAS_CACHE;

		// Someone else made room meanwhile.
		if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX)
			goto out_put;
		if (!page) {
			ret = -ENOMEM;
			goto out_put;
		}
		struct page *head = swap_map_page(si, offset);
		// The first continuation for this page of the map: the list is set up and both the page
		// and the area are marked, which is how swap_continuations_free finds them.
		if (head->private_ != SWP_CONTINUED) {
			INIT_LIST_HEAD(&head->lru);
			head->private_ = SWP_CONTINUED;
			si->flags |= SWP_CONTINUED;
		}
		struct page *level;
		// A level's byte is read only if the digit below it is flagged as continued. The pages are
		// not cleared here, so an unflagged byte may hold anything and simply counts as room.
		list_for_each_entry(level, &head->lru, lru) {
			if (!(count & COUNT_CONTINUED))
				goto out_put;
			count = *cont_byte(level, offset);
			if ((count & ~COUNT_CONTINUED) != SWAP_CONT_MAX)
				goto out_put;
		}
		// Every level is full: one more.
		list_add_tail(&page->lru, &head->lru);
		page = nullptr;
	}
out_put:
	put_swap_device(si);
out_free:
	if (page)
		__free_page(page);
	return ret;
}

// Takes one user or the cache bit away and returns what is left. On 0 the byte is set to the cache
// bit alone, and the caller must hand the slot to swap_slot_return; until then no scan sees it as
// free.
u8 swap_use_drop(struct swap_info_struct *si, unsigned long offset, u8 usage)
{
	u8 count = si->use_map[offset];
	u8 has_cache = count & SWAP_HAS_CACHE;

	count &= ~SWAP_HAS_CACHE;
	if (usage == SWAP_HAS_CACHE) {
		WARN_ON_ONCE(!has_cache);
		has_cache = 0;
	} else if (count == SWAP_MAP_SHMEM) {
		count = 0;
	} else if ((count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
		// A user dropped from a slot that has none would wrap the count.
		if (WARN_ON_ONCE(!count))
			return si->use_map[offset];
		// The lowest digit is 0 but higher ones are not, so one is borrowed and the digit becomes
		// SWAP_MAP_MAX. It keeps the flag only while a level above is still in use.
		if (count == COUNT_CONTINUED)
			count = swap_count_carry(si, offset, count) ? (SWAP_MAP_MAX | COUNT_CONTINUED) : SWAP_MAP_MAX;
		else
			count--;
	}
	usage = count | has_cache;
	// A slot with no user left stays pinned until it is really released.
	WRITE_ONCE(si->use_map[offset], usage ? usage : SWAP_HAS_CACHE);
	return usage;
}

void swap_entry_release(swp_entry_t entry)
{
	struct swap_info_struct *si = _swap_info_get(entry);

	if (si && !swap_use_drop(si, swp_offset(entry), 1))
		swap_slot_return(entry);
}

void swap_cache_unclaim(struct swap_info_struct *si, swp_entry_t entry)
{
	if (!swap_use_drop(si, swp_offset(entry), SWAP_HAS_CACHE))
		swap_slot_return(entry);
}

// Drops the cache bit from each slot of the folio. Only the first entry is checked, as the folio's
// slots are consecutive in one area.
void put_swap_folio(struct folio *folio, swp_entry_t entry)
{
	struct swap_info_struct *si = _swap_info_get(entry);

	if (!si)
		return;
	for (unsigned long i = 0; i < folio_nr_pages(folio); i++)
		swap_cache_unclaim(si, swp_entry(si->type, swp_offset(entry) + i));
}

// Drops one user, and if only the swap cache still holds the slot, tries to free that too. Returns
// 1 when the entry was handled, which includes non-swap entries, and 0 when it names no slot in
// use.
int swap_free_entry_and_cache(swp_entry_t entry)
{
	if (non_swap_entry(entry))
		return 1;
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si)
		return 0;
	unsigned long offset = swp_offset(entry);
	if (WARN_ON(!(si->use_map[offset] & ~SWAP_HAS_CACHE))) {
		put_swap_device(si);
		return 0;
	}
	u8 left = swap_use_drop(si, offset, 1);
	if (!left)
		swap_slot_return(entry);
	else if (left == SWAP_HAS_CACHE)
		swap_try_reclaim_slot(si, offset, SWAP_RECLAIM_UNMAPPED | SWAP_RECLAIM_FULL);
	put_swap_device(si);
	return 1;
}

// Frees a slot held only by its cached folio, if the flags permit: for any folio, for one that is
// not mapped, or for one whose memory group is short of swap. Returns whether the folio gave up
// its slot.
bool swap_try_reclaim_slot(struct swap_info_struct *si, unsigned long offset, unsigned long flags)
{
	struct folio *folio = swap_cache_lookup_folio(swp_entry(si->type, offset), nullptr, 0);
	bool freed = false;

	if (!folio)
		return false;
	// The caller may hold another folio's lock: never wait for this one.
	if (folio_trylock(folio)) {
		bool wanted = (flags & SWAP_RECLAIM_ANY) || ((flags & SWAP_RECLAIM_UNMAPPED) && !folio_mapped(folio)) ||
			      ((flags & SWAP_RECLAIM_FULL) && memcg_swap_full(folio));
		freed = wanted && folio_release_swap_slot(folio);
		folio_unlock(folio);
	}
	put_page(&folio->page);
	return freed;
}

// Takes a folio out of the swap cache once none of its slots has a user. The callers hold the
// folio lock. A folio under writeback is refused, since its slot is still being written.
bool folio_release_swap_slot(struct folio *folio)
{
	struct page *head = &folio->page;

	if (!page_flag_test(head, PG_swapcache) || !page_flag_test(head, PG_swapbacked) ||
	    page_flag_test(head, PG_writeback))
		return false;
	// One slot with a user keeps the whole folio in the cache, because its slots are given up
	// together.
	for (unsigned long i = 0; i < folio_nr_pages(folio); i++)
		if (swap_entry_use_count_any({ head->private_ + i }))
			return false;
	swap_cache_delete_folio(folio);
	// Its only copy is in memory now.
	page_flag_set(head, PG_dirty);
	return true;
}

void swap_continuations_free(struct swap_info_struct *si)
{
	if (!(si->flags & SWP_CONTINUED))
		return;
	// The map has one byte per slot, so a step of PAGE_SIZE slots visits each page of the map
	// once. This needs max and the map intact and so has to run before swap-off clears them.
	for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
		struct page *head = swap_map_page(si, offset);
		if (head->private_ != SWP_CONTINUED)
			continue;
		struct page *page, *next;
		list_for_each_entry_safe(page, next, &head->lru, lru) {
			list_del(&page->lru);
			__free_page(page);
		}
		head->private_ = 0;
	}
	si->flags &= ~SWP_CONTINUED;
}

/* ---- The priority lists ------------------------------------------------------ */

static void swap_area_avail_add(struct swap_info_struct *si)
{
	if (swap_avail_list && plist_node_empty(&si->avail_node[0]))
		plist_add(&si->avail_node[0], &swap_avail_list[0]);
}

void swap_area_avail_del(struct swap_info_struct *si)
{
	if (swap_avail_list && !plist_node_empty(&si->avail_node[0]))
		plist_del(&si->avail_node[0], &swap_avail_list[0]);
}

bool has_usable_swap(void) { return !plist_head_empty(&swap_active_list); }

// Opens an area for allocation and adds its size to the totals. swapon uses it for a new area, and
// a failed swap-off uses it to bring the old one back.
void enable_swap_area(struct swap_info_struct *si)
{
	si->flags |= SWP_WRITEOK;
	atomic_long_add(si->usable_pages, &nr_swap_pages);
	total_swap_pages += si->usable_pages;
	plist_add(&si->active_node, &swap_active_list);
	// An area that came back full has a highest_bit of 0 and stays off the available list until a
	// slot is freed.
	if (si->highest_bit)
		swap_area_avail_add(si);
}

// Updates bounds and counts after slots were marked in the map. The bounds only enclose the free
// slots and are not exact: taking lowest_bit moves it by count, even if the next slot is in use.
// nr_swap_pages is not touched, as swap_slots_allocate has already paid for the slots.
void swap_area_slots_taken(struct swap_info_struct *si, unsigned long offset, unsigned int count)
{
	unsigned long end = offset + count - 1;

	if (offset == si->lowest_bit)
		si->lowest_bit += count;
	if (end == si->highest_bit)
		WRITE_ONCE(si->highest_bit, si->highest_bit - count);
	WRITE_ONCE(si->used_slots, si->used_slots + count);
	// The last free slot is gone. A lowest_bit at max and a highest_bit of 0 make the range empty,
	// and whichever slot is freed next widens it again.
	if (si->used_slots == si->usable_pages) {
		si->lowest_bit = si->max;
		WRITE_ONCE(si->highest_bit, 0);
		swap_area_avail_del(si);
	}
}

// The reverse of swap_area_slots_taken, which also gives the slots back to nr_swap_pages. If slot
// 500 is freed in a full area, both bounds become 500 and the area is listed again.
void swap_area_slots_freed(struct swap_info_struct *si, unsigned long offset, unsigned int count)
{
	unsigned long end = offset + count - 1;

	if (offset < si->lowest_bit)
		si->lowest_bit = (unsigned int)offset;
	if (end > si->highest_bit) {
		bool was_full = !si->highest_bit;
		WRITE_ONCE(si->highest_bit, (unsigned int)end);
		// An area in the middle of swap-off has lost SWP_WRITEOK and must not become available
		// again through the slots it frees.
		if (was_full && (si->flags & SWP_WRITEOK))
			swap_area_avail_add(si);
	}
	atomic_long_add(count, &nr_swap_pages);
	WRITE_ONCE(si->used_slots, si->used_slots - count);
	if ((si->flags & SWP_BLKDEV) && si->bdev && si->bdev->disk && si->bdev->disk->disk_ops) {
		auto notify = si->bdev->disk->disk_ops->swap_slot_free_notify;
		for (unsigned long i = offset; notify && i <= end; i++)
			notify(si->bdev, i);
	}
	swap_cache_shadows_clear(si->type, offset, end);
}

/* ---- Clusters ---------------------------------------------------------------- */

static void swap_cluster_take(struct swap_info_struct *si, unsigned long offset)
{
	if (!si->clusters)
		return;
	unsigned int idx = (unsigned int)(offset / SWAP_CLUSTER_SLOTS);
	struct swap_cluster_word *w = &si->clusters[idx];
	if (cluster_is_free(w)) {
		// Slots are only taken from the first free cluster (see the conflict check).
		WARN_ON_ONCE(chain_first(&si->free_clusters) != idx);
		// The first slot taken removes the cluster from the free chain. This has to come before
		// the word is reset, which wipes the link to the next free cluster.
		chain_del_first(&si->free_clusters, si->clusters);
		cluster_set(w, 0, 0);
	}
	cluster_set(w, cluster_data(w) + 1, 0);
}

static void swap_cluster_free(struct swap_info_struct *si, unsigned int idx)
{
	// Runs when the last slot of a cluster is free. Clusters with bad slots, the header or slots
	// past the end never get here, because swapon counted those slots as used; so filling or
	// clearing the whole cluster's bytes destroys no such mark.
	if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
		// Unusable until the device has discarded it.
		memset(si->use_map + idx * SWAP_CLUSTER_SLOTS, SWAP_MAP_BAD, SWAP_CLUSTER_SLOTS);
		cluster_set(&si->clusters[idx], 0, 0);
		chain_add_tail(&si->discard_clusters, si->clusters, idx);
		schedule_work(&si->discard_work);
		return;
	}
	cluster_set(&si->clusters[idx], 0, SWAP_CLUSTER_FREE);
	chain_add_tail(&si->free_clusters, si->clusters, idx);
}

static void swap_cluster_put(struct swap_info_struct *si, unsigned long offset)
{
	if (!si->clusters)
		return;
	unsigned int idx = (unsigned int)(offset / SWAP_CLUSTER_SLOTS);
	struct swap_cluster_word *w = &si->clusters[idx];
	if (WARN_ON_ONCE(!cluster_data(w)))
		return;
	// The count includes slots that can never be freed, so it reaches 0 only for a cluster whose
	// slots are all usable.
	cluster_set(w, cluster_data(w) - 1, 0);
	if (!cluster_data(w))
		swap_cluster_free(si, idx);
}

// Discards slots on the device through the extents that cover them; the
// first error ends it.
static void swap_discard_slots(struct swap_info_struct *si, unsigned long start, unsigned long nr)
{
	if (!si->bdev || RB_EMPTY_ROOT(&si->extents))
		return;
	struct swap_extent *se = swap_extent_of(si, start);
	while (nr && se) {
		// A cluster may span several extents. For slots 100 to 355 and an extent that ends with
		// slot 199, the first round discards 100 slots and the next starts at the head of the
		// following extent with 156 left.
		unsigned long into = start - se->start_page;
		unsigned long n = min_t(unsigned long, nr, se->nr_pages - into);
		u64 block = se->start_block + into;
		if (blkdev_issue_discard(si->bdev, block << (PAGE_SHIFT - SECTOR_SHIFT),
					 (sector_t)n << (PAGE_SHIFT - SECTOR_SHIFT), GFP_NOIO))
			return;
		start += n;
		nr -= n;
		struct rb_node *next = rb_next(&se->rb_node);
		se = next ? rb_entry(next, struct swap_extent, rb_node) : nullptr;
	}
}

void swap_run_discards(struct swap_info_struct *si)
{
	while (!chain_empty(&si->discard_clusters)) {
		// Unlinked before the discard, which may sleep: another run meanwhile goes on with the
		// next cluster instead of the same one.
		unsigned int idx = chain_del_first(&si->discard_clusters, si->clusters);
		swap_discard_slots(si, idx * SWAP_CLUSTER_SLOTS, SWAP_CLUSTER_SLOTS);
		// The cluster becomes free even if the device refused the discard. Its bytes change from
		// bad to 0 only now, so that no scan could take a slot while the discard was running.
		cluster_set(&si->clusters[idx], 0, SWAP_CLUSTER_FREE);
		chain_add_tail(&si->free_clusters, si->clusters, idx);
		memset(si->use_map + idx * SWAP_CLUSTER_SLOTS, 0, SWAP_CLUSTER_SLOTS);
	}
}

// A slot of a free cluster other than the first is never taken: a cluster
// leaves the free list only from its head.
static bool swap_cluster_conflict(struct swap_info_struct *si, unsigned long offset)
{
	unsigned int idx = (unsigned int)(offset / SWAP_CLUSTER_SLOTS);

	return !chain_empty(&si->free_clusters) && cluster_is_free(&si->clusters[idx]) &&
	       chain_first(&si->free_clusters) != idx;
}

// The next free slot of this CPU's cluster, taking a new cluster when it
// has none left: false when no cluster is free (after running the pending
// discards).
static bool swap_cpu_cluster_next(struct swap_info_struct *si, unsigned int *offset, unsigned int *scan_base)
{
	struct swap_cpu_cluster *c = this_cpu_ptr(si->cpu_cluster);

	for (;;) {
		if (cluster_is_none(&c->index)) {
			// The first free cluster is only adopted here and stays on the chain.
			// swap_cluster_take removes it when its first slot is really taken.
			if (!chain_empty(&si->free_clusters)) {
				unsigned int idx = chain_first(&si->free_clusters);
				cluster_set(&c->index, idx, 0);
				c->next = idx * SWAP_CLUSTER_SLOTS;
			} else if (!chain_empty(&si->discard_clusters)) {
				// Discarding may sleep, so the caller's position is read afresh and the free chain
				// is looked at again.
				swap_run_discards(si);
				*scan_base = *offset = *this_cpu_ptr(si->next_scan_percpu);
				continue;
			} else {
				return false;
			}
		}
		unsigned int idx = cluster_data(&c->index);
		// The last cluster may reach past the end of the area, where the map has no bytes.
		unsigned int end = min(si->max, (idx + 1) * SWAP_CLUSTER_SLOTS);
		unsigned int tmp = c->next;
		while (tmp < end && si->use_map[tmp])
			tmp++;
		if (tmp >= end) {
			// Nothing free from c->next on: forget this cluster and choose another in the next
			// round.
			cluster_set(&c->index, 0, SWAP_CLUSTER_END);
			continue;
		}
		c->next = tmp + 1;
		*offset = *scan_base = tmp;
		return true;
	}
}

/* ---- Scanning an area ----------------------------------------------------------- */

static void swap_set_next_scan(struct swap_info_struct *si, unsigned int next)
{
	// Without clusters one position serves the whole area; with them each CPU keeps its own.
	if (!si->clusters) {
		si->next_scan = next;
		return;
	}
	unsigned int *slot = this_cpu_ptr(si->next_scan_percpu);
	// Crossing into another swap-cache space: start somewhere else at random,
	// so that CPUs do not crowd one space.
	if ((*slot >> SWAP_SPACE_SHIFT) != (next >> SWAP_SPACE_SHIFT) && si->highest_bit > si->lowest_bit) {
		// The random slot lies between both bounds inclusive. Rounding down to the start of a
		// cache space may fall below lowest_bit, which the last step corrects.
		next = si->lowest_bit + get_random_u32_below(si->highest_bit - si->lowest_bit + 1);
		next = ALIGN_DOWN(next, (unsigned int)SWAP_SPACE_SLOTS);
		next = max(next, si->lowest_bit);
	}
	*slot = next;
}

static bool swap_slot_acceptable(struct swap_info_struct *si, unsigned long offset)
{
	u8 byte = READ_ONCE(si->use_map[offset]);

	return !byte || (byte == SWAP_HAS_CACHE && swap_space_full());
}

// One slot of the linear scan: whether it may be taken. Every budget's
// worth of slots gives up the processor once.
static bool swap_scan_step(struct swap_info_struct *si, unsigned long offset, int *budget, bool *scanned_many)
{
	if (--*budget < 0) {
		cond_resched();
		*budget = SWAP_SCAN_BUDGET;
		*scanned_many = true;
	}
	return swap_slot_acceptable(si, offset);
}

// Finds up to nr slots, each marked with the cache bit.
static int swap_scan_area(struct swap_info_struct *si, int nr, swp_entry_t slots[])
{
	unsigned int offset, scan_base;
	int n_ret = 0;
	int budget = SWAP_SCAN_BUDGET;
	bool scanned_many = false;

	// The bits from SWP_SCANNING up serve as a counter of running scans, so it is added and not
	// or-ed. swapoff waits until flags falls below SWP_SCANNING before it frees the map.
	si->flags += SWP_SCANNING;
	scan_base = offset = si->clusters ? *this_cpu_ptr(si->next_scan_percpu) : si->next_scan;

	// Three ways to a starting slot: the CPU's cluster on solid-state devices, the next slot of
	// the current run while cluster_countdown lasts, or a search for a new run.
	if (si->clusters) {
		if (!swap_cpu_cluster_next(si, &offset, &scan_base))
			goto scan;
	} else if (si->cluster_countdown) {
		si->cluster_countdown--;
	} else if (si->usable_pages - si->used_slots < SWAP_CLUSTER_SLOTS) {
		// Fewer free slots than a cluster: no full run can exist, so the search is skipped for the
		// next cluster's worth of requests.
		si->cluster_countdown = SWAP_CLUSTER_SLOTS - 1;
	} else {
		// The first run of a cluster's worth of free slots, from the bottom.
		unsigned int wanted_end;
		int examined = 0;

		offset = si->lowest_bit;
		for (wanted_end = offset + SWAP_CLUSTER_SLOTS - 1; wanted_end <= READ_ONCE(si->highest_bit); offset++) {
			if (si->use_map[offset]) {
				// A used slot moves the goal behind it. With clusters of 256 slots and a start at
				// slot 1 the goal is 256; if slot 10 is in use it becomes 266, and on reaching 266
				// slots 11 to 266 are known to be free.
				wanted_end = offset + SWAP_CLUSTER_SLOTS;
			} else if (offset == wanted_end) {
				// Back from the last slot of the run to its first: 266 - 255 = 11.
				offset -= SWAP_CLUSTER_SLOTS - 1;
				si->next_scan = offset;
				si->cluster_countdown = SWAP_CLUSTER_SLOTS - 1;
				goto checks;
			}
			if (++examined == SWAP_SCAN_BUDGET) {
				examined = 0;
				cond_resched();
			}
		}
		// No run long enough: single slots are taken from the bottom, and the countdown delays the
		// next search.
		offset = scan_base = si->lowest_bit;
		si->cluster_countdown = SWAP_CLUSTER_SLOTS - 1;
	}

checks:
	if (si->clusters) {
		// The linear scan may have found a slot in a free cluster that is not the head of the
		// chain, and taking it would break the chain. With some slots in hand the call ends here,
		// otherwise it starts over with a proper cluster.
		while (swap_cluster_conflict(si, offset)) {
			if (n_ret)
				goto done;
			cluster_set(&this_cpu_ptr(si->cpu_cluster)->index, 0, SWAP_CLUSTER_END);
			if (!swap_cpu_cluster_next(si, &offset, &scan_base))
				goto scan;
		}
	}
	// Tested on each pass, because the area may have filled up or begun to leave while a
	// rescheduling point or a discard gave up the processor.
	if (!(si->flags & SWP_WRITEOK) || !READ_ONCE(si->highest_bit))
		goto done;
	if (offset > si->highest_bit)
		scan_base = offset = si->lowest_bit;
	// A slot held only by a cached page is reused when swap is short.
	if (swap_space_full() && READ_ONCE(si->use_map[offset]) == SWAP_HAS_CACHE) {
		// Freeing the folio can change the slot, the bounds and the clusters, so on success all
		// checks are made again.
		if (swap_try_reclaim_slot(si, offset, SWAP_RECLAIM_ANY))
			goto checks;
		goto scan;
	}
	// The starting slot is only a guess and may be in use. The first slot is worth a long scan;
	// further ones of the batch are not.
	if (si->use_map[offset]) {
		if (!n_ret)
			goto scan;
		goto done;
	}
	// The cache bit reserves the slot before anything else can run; the cluster count and the
	// bounds are brought into line right after it.
	WRITE_ONCE(si->use_map[offset], SWAP_HAS_CACHE);
	swap_cluster_take(si, offset);
	swap_area_slots_taken(si, offset, 1);
	slots[n_ret++] = swp_entry(si->type, offset);

	// Also ends the call when that was the last free slot, since highest_bit is then 0. Going on
	// means offset is below highest_bit, so the increment further down stays inside the map.
	if (n_ret == nr || offset >= si->highest_bit)
		goto done;
	if (--budget < 0)
		goto done;
	if (si->clusters) {
		if (swap_cpu_cluster_next(si, &offset, &scan_base))
			goto checks;
		goto done;
	}
	++offset;
	// Still inside the run counted by cluster_countdown, so the neighbour is taken without a
	// search.
	if (si->cluster_countdown && !si->use_map[offset]) {
		--si->cluster_countdown;
		goto checks;
	}
	// A call that has already scanned past a rescheduling point settles for what it has. Otherwise
	// the rest of the budget is spent on looking a little further, but not past the base if the
	// scan has wrapped round.
	if (!scanned_many) {
		unsigned int limit = offset < scan_base ? scan_base : si->highest_bit;
		for (; offset <= limit && --budget > 0; offset++)
			if (!si->use_map[offset])
				goto checks;
	}
	goto done;

scan:
	// Up to the top, then from the bottom up to the base.
	while (++offset <= READ_ONCE(si->highest_bit))
		if (swap_scan_step(si, offset, &budget, &scanned_many))
			goto checks;
	// The second half of the circle. If it finds nothing either, offset ends at the base and the
	// call returns what it has so far.
	for (offset = si->lowest_bit; offset < scan_base; offset++)
		if (swap_scan_step(si, offset, &budget, &scanned_many))
			goto checks;

done:
	swap_set_next_scan(si, offset + 1);
	si->flags -= SWP_SCANNING;
	return n_ret;
}

// Fills entries with up to n_goal slots, all from one area, and returns how many. The first area
// that yields a slot ends the search, so the result can be less than the goal even with free slots
// elsewhere.
int swap_slots_allocate(int n_goal, swp_entry_t entries[])
{
	long avail = atomic_long_read(&nr_swap_pages);
	unsigned long tried = 0;
	int n_ret = 0;

	if (avail <= 0 || !swap_avail_list)
		return 0;
	n_goal = min3(n_goal, SWAP_BATCH, (int)min_t(long, avail, SWAP_BATCH));
	// The goal is reserved before any scan, so that callers running at a rescheduling point cannot
	// count on the same free slots. What was not found is given back at the end.
	atomic_long_sub(n_goal, &nr_swap_pages);

	// Highest priority first; each area used goes behind its equals, so
	// that areas of one priority take requests in turn. Every area is
	// tried once, whatever the rescheduling points change in the list.
	for (;;) {
		struct swap_info_struct *si = nullptr, *pos;
		plist_for_each_entry(pos, &swap_avail_list[0], avail_node[0]) {
			if (!(tried & (1UL << pos->type))) {
				si = pos;
				break;
			}
		}
		if (!si)
			break;
		tried |= 1UL << si->type;
		plist_requeue(&si->avail_node[0], &swap_avail_list[0]);
		// A full or closed area should already be off the list. It is taken off here, and the next
		// one is tried.
		if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
			if (!si->highest_bit)
				WARN(1, "swap_info %d in list but !highest_bit\n", si->type);
			if (!(si->flags & SWP_WRITEOK))
				WARN(1, "swap_info %d in list but !SWP_WRITEOK\n", si->type);
			swap_area_avail_del(si);
			continue;
		}
		n_ret = swap_scan_area(si, n_goal, entries);
		if (n_ret)
			break;
		cond_resched();
	}
	if (n_ret < n_goal)
		atomic_long_add(n_goal - n_ret, &nr_swap_pages);
	return n_ret;
}

static int swap_entry_type_cmp(const void *a, const void *b)
{
	return (int)swp_type(*(const swp_entry_t *)a) - (int)swp_type(*(const swp_entry_t *)b);
}

// Makes slots free that nobody holds any more: each byte must be down to the cache bit alone.
// Sorting by area reorders the caller's array.
void swap_slots_release(swp_entry_t *entries, int n)
{
	if (nr_swap_areas > 1)
		sort(entries, n, sizeof(entries[0]), swap_entry_type_cmp, nullptr);
	for (int i = 0; i < n; i++) {
		struct swap_info_struct *si = _swap_info_get(entries[i]);
		if (!si)
			continue;
		unsigned long offset = swp_offset(entries[i]);
		WARN_ON_ONCE(si->use_map[offset] != SWAP_HAS_CACHE);
		// Cleared before swap_cluster_put, which may mark the whole cluster bad for a pending
		// discard. In the other order this write would make one of those slots look free.
		WRITE_ONCE(si->use_map[offset], 0);
		swap_cluster_put(si, offset);
		memcg_uncharge_swap(entries[i], 1);
		swap_area_slots_freed(si, offset, 1);
	}
}

/* ---- Start-up ------------------------------------------------------------------- */

int swap_areas_init(void)
{
	if (swap_avail_list)
		return 0;
	swap_avail_list = (struct plist_head *)kmalloc(sizeof(*swap_avail_list), GFP_KERNEL);
	if (!swap_avail_list) {
		pr_emerg("Not enough memory for swap heads, swap is disabled\n");
		return -ENOMEM;
	}
	plist_head_init(&swap_avail_list[0]);
	// Offsets have 26 bits; an area uses at most 2^24 slots.
	swapfile_maximum_size = 1UL << 24;
	swap_migration_ad_supported = swapfile_maximum_size >= (1UL << 22);
	return 0;
}
subsys_initcall(swap_areas_init);

/* ---- Swap-on ------------------------------------------------------------------ */

// The devices of device areas, by type, each claimed with its area as holder.
static struct block_device *swap_claimed_bdevs[MAX_SWAPFILES];
static DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

static void swap_poll_changed(void)
{
	// Counted before the wake-up, so that a woken reader of /proc/swaps sees a value different
	// from its own.
	atomic_inc(&swap_poll_event);
	wake_up_interruptible(&proc_poll_wait);
}

static struct block_device *swap_file_bdev(struct file *file)
{
	struct super_block *sb = file->f_mapping->host ? file->f_mapping->host->i_super : nullptr;

	return sb ? sb->s_bdev : nullptr;
}

// A block device's first page, read past the page cache: device nodes have none here.
static struct page *swap_read_header_bdev(struct block_device *bdev)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio bio;
	struct bio_vec vec;

	if (!page)
		return (struct page *)ERR_PTR(-ENOMEM);
	// The bio lives on the stack, which works because submit_bio_wait returns only after the read
	// has ended. The page then belongs to the caller.
	bio_init(&bio, bdev, &vec, 1, BIO_OP_READ);
	bio.cursor.sector = 0;
	bio_add_page(&bio, page, PAGE_SIZE, 0);
	int err = submit_bio_wait(&bio);
	if (err) {
		__free_page(page);
		return (struct page *)ERR_PTR(err);
	}
	return page;
}

// Builds the use map's bad slots and the clusters' counts; then the
// extents. The extent count, or a negative error.
static int swap_setup_map_and_extents(struct swap_info_struct *si, struct swap_header *h, u8 *map,
				      struct swap_cluster_word *clusters, unsigned long maxpages, u64 *span)
{
	unsigned long nr_clusters = (maxpages + SWAP_CLUSTER_SLOTS - 1) / SWAP_CLUSTER_SLOTS;
	// Slot 0 holds the header and is never handed out, so it is not counted as good.
	unsigned int good = (unsigned int)maxpages - 1;
	auto count_used = [&](unsigned long slot) {
		if (clusters)
			cluster_set_data(&clusters[slot / SWAP_CLUSTER_SLOTS],
					 cluster_data(&clusters[slot / SWAP_CLUSTER_SLOTS]) + 1);
	};

	chain_init(&si->free_clusters);
	chain_init(&si->discard_clusters);
	for (u32 i = 0; i < be32_to_cpu(h->nr_badpages); i++) {
		u32 bad = be32_to_cpu(h->badpages[i]);
		if (!bad || bad > be32_to_cpu(h->last_page))
			return -EINVAL;
		// An area that was truncated to the maximum size may list bad pages past its new end,
		// where the map has no byte.
		if (bad < maxpages) {
			map[bad] = SWAP_MAP_BAD;
			good--;
			count_used(bad);
		}
	}
	// Slots past the end of the area count as used, so the last cluster never looks empty. With
	// 1000 slots and clusters of 256, slots 1000 to 1023 are counted in the fourth cluster.
	for (unsigned long s = maxpages; s < nr_clusters * SWAP_CLUSTER_SLOTS; s++)
		count_used(s);
	int extents = 0;
	if (good) {
		map[0] = SWAP_MAP_BAD;
		count_used(0);
		// Set before the activation calls, which receive the area; usable_pages is read back from
		// it afterwards.
		si->max = (unsigned int)maxpages;
		si->usable_pages = good;
		si->use_map = map;
		struct address_space *mapping = si->file->f_mapping;
		if (si->flags & SWP_BLKDEV) {
			// A block device needs a single extent, in which slot n is block n.
			int ret = add_swap_extent(si, 0, (unsigned int)maxpages, 0);
			if (ret < 0)
				return ret;
			extents = ret;
			*span = si->usable_pages;
		} else if (mapping->a_ops->swap_activate) {
			extents = mapping->a_ops->swap_activate(si, si->file, span);
			if (extents < 0)
				return extents;
			si->flags |= SWP_ACTIVATED;
			if ((si->flags & SWP_FS_OPS) && swap_io_batch_pool_init()) {
				swap_extents_destroy(si);
				return -ENOMEM;
			}
		} else {
			extents = swapfile_activate_by_bmap(si, si->file, span);
			if (extents < 0)
				return extents;
		}
		good = si->usable_pages;
	}
	if (!good) {
		pr_warn("Empty swap-file\n");
		return -EINVAL;
	}
	if (!clusters)
		return extents;
	// Free clusters go on the list a column of 64 at a time, so that
	// neighbouring allocations land in different swap-cache spaces.
	unsigned long cols = SWAP_SPACE_SLOTS / SWAP_CLUSTER_SLOTS;
	unsigned long col = (si->next_scan / SWAP_CLUSTER_SLOTS) % cols;
	for (unsigned long k = 0; k < cols; k++) {
		unsigned long j = (k + col) % cols;
		// With 64 columns and a start in column 0 the order is 64, 128, and so on, then 1, 65, and
		// so on. Cluster 0 is skipped, since the header already counts as a used slot in it.
		for (unsigned long idx = j; idx < nr_clusters; idx += cols) {
			if (cluster_data(&clusters[idx]))
				continue;
			cluster_set(&clusters[idx], 0, SWAP_CLUSTER_FREE);
			chain_add_tail(&si->free_clusters, clusters, (unsigned int)idx);
		}
	}
	return extents;
}

// The whole area's discard at swap-on: the first extent without its header page.
static int swap_discard_area(struct swap_info_struct *si)
{
	struct rb_node *n = rb_first(&si->extents);
	bool first = true;

	for (; n; n = rb_next(n)) {
		struct swap_extent *se = rb_entry(n, struct swap_extent, rb_node);
		u64 block = se->start_block;
		u64 pages = se->nr_pages;
		// The first extent starts at slot 0, and discarding it whole would erase the header. If
		// the header was its only page, nothing is left to discard there.
		if (first) {
			block++;
			pages--;
			first = false;
			if (!pages)
				continue;
		}
		int err = blkdev_issue_discard(si->bdev, (sector_t)(block << (PAGE_SHIFT - 9)),
					       (sector_t)(pages << (PAGE_SHIFT - 9)), GFP_KERNEL);
		if (err)
			return err;
		cond_resched();
	}
	return 0;
}

// Turns a device or regular file into a swap area. Up to the final step the area has no live
// reference and is on no list, so a failure can jump to bad_swap and undo whatever has been set
// up.
long swapon(const char __user *specialfile, int swap_flags)
{
	struct swap_info_struct *si;
	struct filename *name = nullptr;
	struct file *file = nullptr;
	struct inode *inode = nullptr;
	struct page *page = nullptr;
	bool header_in_cache = false, inode_locked = false, rotate_counted = false;
	u8 *map = nullptr;
	struct swap_cluster_word *clusters = nullptr;
	unsigned long maxpages;
	u64 span = 0;
	int prio, extents, err;

	if (swap_flags & ~SWAP_FLAGS_VALID)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!swap_avail_list)
		return -ENOMEM;
	si = swap_area_alloc();
	if (IS_ERR(si))
		return PTR_ERR(si);

	name = getname(specialfile);
	if (IS_ERR(name)) {
		err = (int)PTR_ERR(name);
		name = nullptr;
		goto bad_swap;
	}
	file = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(file)) {
		err = (int)PTR_ERR(file);
		file = nullptr;
		goto bad_swap;
	}
	si->file = file;
	inode = file->f_mapping->host ? file->f_mapping->host : file->f_inode;
	if (S_ISBLK(file->f_inode->i_mode)) {
		// The exclusive open with the area as holder keeps others from claiming the device. The
		// block size found is kept, so that swap-off or a failure can restore it.
		struct block_device *bdev = blkdev_get_by_dev(file->f_inode->i_devno,
							      BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_EXCL, si, nullptr);
		if (IS_ERR(bdev)) {
			err = (int)PTR_ERR(bdev);
			goto bad_swap;
		}
		swap_claimed_bdevs[si->type] = bdev;
		si->bdev = bdev;
		si->saved_block_size = block_size(si->bdev);
		err = set_blocksize(si->bdev, PAGE_SIZE);
		if (err)
			goto bad_swap;
		si->flags |= SWP_BLKDEV;
	} else if (S_ISREG(file->f_inode->i_mode)) {
		si->bdev = swap_file_bdev(file);
	}

	// Held until the end, so that the test of IFL_SWAPFILE and setting it form one step: a second
	// swapon of the same file waits here and then gets -EBUSY.
	inode_lock(inode);
	inode_locked = true;
	if (d_unlinked(file->f_path.dentry) || (file->f_path.dentry->d_flags & DCACHE_CANT_MOUNT)) {
		err = -ENOENT;
		goto bad_swap;
	}
	if (inode->i_attr_flags & IFL_SWAPFILE) {
		err = -EBUSY;
		goto bad_swap;
	}
	if (si->flags & SWP_BLKDEV) {
		page = swap_read_header_bdev(si->bdev);
	} else {
		if (!file->f_mapping->a_ops || !file->f_mapping->a_ops->read_folio) {
			err = -EINVAL;
			goto bad_swap;
		}
		page = read_cache_page(file->f_mapping, 0, nullptr, file);
		header_in_cache = true;
	}
	if (IS_ERR(page)) {
		err = (int)PTR_ERR(page);
		page = nullptr;
		goto bad_swap;
	}
	{
		// A device counts in sectors, eight to a page: 8000 sectors make 1000 pages.
		unsigned long size_pages = (si->flags & SWP_BLKDEV) ? (unsigned long)(si->bdev->nr_sectors >> 3)
								     : (unsigned long)(inode->i_size >> PAGE_SHIFT);
		maxpages = swap_header_check(si, (struct swap_header *)page_address(page), size_pages);
	}
	if (!maxpages) {
		err = -EINVAL;
		goto bad_swap;
	}
	// One byte per slot, where 0 means free. The map stays in a local variable for the cleanup,
	// even though the area also points to it for part of the time.
	map = (u8 *)vzalloc(maxpages);
	if (!map) {
		err = -ENOMEM;
		goto bad_swap;
	}
	if (si->bdev) {
		if (bdev_stable_writes(si->bdev))
			si->flags |= SWP_STABLE_WRITES;
		if (bdev_synchronous(si->bdev))
			si->flags |= SWP_SYNCHRONOUS_IO;
	}
	if (si->bdev && bdev_nonrot(si->bdev)) {
		// Rounded up, so that a last, partly filled cluster gets a word too: 1000 slots in
		// clusters of 256 need 4.
		unsigned long nr_clusters = (maxpages + SWAP_CLUSTER_SLOTS - 1) / SWAP_CLUSTER_SLOTS;
		si->flags |= SWP_SOLIDSTATE;
		si->next_scan_percpu = alloc_percpu(unsigned int);
		clusters = (struct swap_cluster_word *)kvcalloc(nr_clusters, sizeof(*clusters), GFP_KERNEL);
		si->cpu_cluster = alloc_percpu(struct swap_cpu_cluster);
		if (!si->next_scan_percpu || !clusters || !si->cpu_cluster) {
			err = -ENOMEM;
			goto bad_swap;
		}
		*this_cpu_ptr(si->next_scan_percpu) = 1 + get_random_u32_below(si->highest_bit);
		this_cpu_ptr(si->cpu_cluster)->index.word = SWAP_CLUSTER_END;
	} else {
		atomic_inc(&nr_rotate_swap);
		rotate_counted = true;
	}
	err = swap_cgroup_swapon(si->type, maxpages);
	if (err)
		goto bad_swap;

	extents = swap_setup_map_and_extents(si, (struct swap_header *)page_address(page), map, clusters, maxpages,
					     &span);
	if (extents < 0) {
		err = extents;
		goto bad_swap;
	}

	// Both kinds of discard are on by default. Asking for one of them turns the other off: either
	// the whole area once, now, or clusters as they become free. A failed discard is only logged,
	// as the area works without it.
	if ((swap_flags & SWAP_FLAG_DISCARD) && si->bdev && bdev_max_discard_sectors(si->bdev)) {
		si->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
		if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
			si->flags &= ~SWP_PAGE_DISCARD;
		else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
			si->flags &= ~SWP_AREA_DISCARD;
		if (si->flags & SWP_AREA_DISCARD) {
			int derr = swap_discard_area(si);
			if (derr)
				pr_err("swapon: discard_swap(%p): %d\n", (void *)si, derr);
		}
	}

	err = swap_cache_spaces_create((unsigned int)si->type, maxpages);
	if (err)
		goto bad_swap;

	// The mark comes first, then direct I/O already under way is waited for, then dirty cached
	// pages are written. A cached page written later would land on top of swapped-out data.
	inode->i_attr_flags |= IFL_SWAPFILE;
	inode_dio_wait(inode);
	err = filemap_write_and_wait_range(file->f_mapping, 0, LLONG_MAX);
	if (err) {
		inode->i_attr_flags &= ~IFL_SWAPFILE;
		swap_cache_spaces_free((unsigned int)si->type);
		goto bad_swap;
	}

	mutex_lock(&swapon_mutex);
	if (swap_flags & SWAP_FLAG_PREFER)
		prio = swap_flags & SWAP_FLAG_PRIO_MASK;
	else
		prio = --least_priority;
	si->prio = (s16)prio;
	// The lists sort upwards, so the priority is negated: 5 becomes -5 and comes before -2, which
	// becomes 2. The value 1 used just below puts an automatic area before other automatic ones
	// but behind those with a positive priority.
	si->active_node.prio = -prio;
	si->avail_node[0].prio = -prio;
	// An automatic area on node 0's disk is preferred on that node.
	if (prio < 0 && si->bdev)
		si->avail_node[0].prio = 1;
	// The order matters: map and clusters first, then the live reference that lets look-ups in,
	// and last the lists and totals that let allocation start.
	si->use_map = map;
	si->clusters = clusters;
	percpu_ref_resurrect(&si->area_refs);
	enable_swap_area(si);
	pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s\n",
		si->usable_pages << (PAGE_SHIFT - 10), name->name, si->prio, extents,
		(unsigned long long)span << (PAGE_SHIFT - 10), (si->flags & SWP_SOLIDSTATE) ? "SS" : "",
		(si->flags & SWP_DISCARDABLE) ? "D" : "", (si->flags & SWP_AREA_DISCARD) ? "s" : "",
		(si->flags & SWP_PAGE_DISCARD) ? "c" : "");
	mutex_unlock(&swapon_mutex);
	swap_poll_changed();
	err = 0;
	// On success the file stays open and belongs to the area until swap-off closes it.
	goto out;

bad_swap:
	free_percpu(si->next_scan_percpu);
	si->next_scan_percpu = nullptr;
	free_percpu(si->cpu_cluster);
	si->cpu_cluster = nullptr;
	if (swap_claimed_bdevs[si->type]) {
		set_blocksize(si->bdev, (int)si->saved_block_size);
		blkdev_put(swap_claimed_bdevs[si->type], si);
		swap_claimed_bdevs[si->type] = nullptr;
	}
	if ((si->flags & SWP_ACTIVATED) && file->f_mapping->a_ops->swap_deactivate)
		file->f_mapping->a_ops->swap_deactivate(file);
	swap_extents_destroy(si);
	swap_cgroup_swapoff(si->type);
	si->bdev = nullptr;
	si->file = nullptr;
	si->use_map = nullptr;
	si->max = si->usable_pages = 0;
	// Without SWP_USED the record can be reused by the next swapon. Its reference was not revived
	// on this path and is still dead, as swap_area_alloc expects.
	si->flags = 0;
	vfree(map);
	kvfree(clusters);
	if (rotate_counted)
		atomic_dec(&nr_rotate_swap);
	// Released before the file is closed, since the close may drop the last hold on the inode.
	if (inode_locked) {
		inode_unlock(inode);
		inode_locked = false;
	}
	if (file)
		filp_close(file, nullptr);
out:
	// The header page has two origins: a page-cache page loses a reference, while the one
	// allocated for a device is freed.
	if (page) {
		if (header_in_cache)
			put_page(page);
		else
			__free_page(page);
	}
	if (name)
		putname(name);
	if (inode_locked)
		inode_unlock(inode);
	if (!err)
		enable_swap_slots_cache();
	return err;
}

long sys_swapon(struct pt_regs *regs)
{
	return swapon((const char __user *)regs->gpr[3], (int)regs->gpr[4]);
}

/* ---- Swap-off ------------------------------------------------------------------ */

// Puts a swapped-in folio back where the entry stood: 1 done, 0 the entry changed.
static int unuse_pte(struct vm_area_struct *area, pmd_t *pmd, unsigned long addr, swp_entry_t entry,
		     struct folio *folio)
{
	struct mm_struct *mm = area->mm;
	spinlock_t *ptl;
	pte_t *pte = pte_map_lock(mm, pmd, addr, &ptl);

	if (!pte)
		return 0;
	pte_t old = *pte;
	// The entry was read without the lock, and the fault path or an unmap may have dealt with it
	// since. The folio then must not be mapped here.
	if (pte_present(old) || pte_none(old) || pte_to_swp_entry(old).val != entry.val) {
		pte_unmap_unlock(pte, ptl);
		return 0;
	}
	if (!page_flag_test(&folio->page, PG_uptodate)) {
		// The data is lost: a later access gets a memory-error signal.
		WRITE_ONCE(*pte, make_poisoned_marker_pte());
		atomic_long_dec(&mm->rss_counters[MM_SWAPENTS]);
	} else {
		// The page moves from the swap count to the anonymous count. The mapping takes its own
		// folio reference, and an exclusive entry stays exclusive.
		atomic_long_dec(&mm->rss_counters[MM_SWAPENTS]);
		atomic_long_inc(&mm->rss_counters[MM_ANONPAGES]);
		get_page(&folio->page);
		rmap_add_anon_page(&folio->page, area, addr, pte_swp_exclusive(old) ? RMAP_ADD_EXCLUSIVE : 0);
		pte_t entry_pte = ((pte_t)folio_pfn(folio) << PAGE_SHIFT) | (area->page_prot & ~(pte_t)PTE_ACCESSED);
		set_ptes(mm, addr, pte, entry_pte, 1);
	}
	pte_unmap_unlock(pte, ptl);
	// The page table no longer names the entry, so the user it stood for is dropped.
	swap_entry_release(entry);
	return 1;
}

static int unuse_area(struct vm_area_struct *area, unsigned int type)
{
	struct mm_struct *mm = area->mm;

	for (unsigned long addr = area->start; addr < area->end && READ_ONCE(swap_info[type]->used_slots);) {
		pmd_t *pmd = pmd_offset_of(mm, addr);
		// The start of the next directory entry's range. At the top of the address space the sum
		// wraps to 0, which is treated as the end of the area.
		unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		if (!next || next > area->end)
			next = area->end;
		if (pgd_none(*pmd)) {
			addr = next;
			continue;
		}
		// If the page table cannot be mapped, addr stays where it is, and the outer loop reads the
		// directory entry again.
		for (; addr < next; addr += PAGE_SIZE) {
			pte_t *pte = pte_map_nolock(pmd, addr, nullptr);
			if (!pte)
				break;
			pte_t v = READ_ONCE(*pte);
			if (pte_none(v) || pte_present(v))
				continue;
			swp_entry_t entry = pte_to_swp_entry(v);
			if (swp_type(entry) != type)
				continue;
			struct folio *folio = swap_cache_lookup_folio(entry, area, addr);
			if (!folio) {
				struct vm_fault vmf = {};
				vmf.area = area;
				vmf.address = addr;
				vmf.dir_entry = pmd;
				struct page *page = swap_readahead_for_fault(entry, GFP_HIGHUSER_MOVABLE, &vmf);
				folio = page ? page_folio(page) : nullptr;
			}
			if (!folio) {
				// No folio and a slot that is free or bad means the entry was released meanwhile
				// and needs nothing. Otherwise the page could not be brought in for want of
				// memory.
				u8 byte = READ_ONCE(swap_info[type]->use_map[swp_offset(entry)]);
				if (!byte || byte == SWAP_MAP_BAD)
					continue;
				return -ENOMEM;
			}
			// The lock is needed to change the folio's swap state, and the wait because
			// folio_release_swap_slot refuses a folio under writeback. An entry that has changed
			// is ignored: if it still uses the area, a later pass finds it.
			folio_lock(folio);
			folio_wait_writeback(folio);
			unuse_pte(area, pmd, addr, entry, folio);
			folio_release_swap_slot(folio);
			folio_unlock(folio);
			put_page(&folio->page);
		}
		cond_resched();
	}
	return 0;
}

static int unuse_mm(struct mm_struct *mm, unsigned int type)
{
	struct vm_area_struct *area;
	unsigned long index;
	int ret = 0;

	down_read(&mm->mmap_lock);
	mm_for_each_area(mm, area, index) {
		// An area without an anon_vma has no anonymous pages, and so no swap entries to look for.
		if (area->anon_vma) {
			ret = unuse_area(area, type);
			if (ret)
				break;
		}
		cond_resched();
	}
	up_read(&mm->mmap_lock);
	return ret;
}

// The next slot from prev on whose byte says it is in use, or 0.
static unsigned int find_next_used_slot(struct swap_info_struct *si, unsigned int prev)
{
	// Starts behind prev, so the caller can pass the last result back in. Slot 0 is the header,
	// which leaves 0 free to mean that nothing was found.
	for (unsigned int i = prev + 1; i < si->max; i++) {
		u8 byte = READ_ONCE(si->use_map[i]);
		if (byte && byte != SWAP_MAP_BAD)
			return i;
		if (!(i % SWAP_CLUSTER_SLOTS))
			cond_resched();
	}
	return 0;
}

static int swap_unuse_area(unsigned int type)
{
	struct swap_info_struct *si = swap_info[type];

	// Empties the area in passes: tmpfs first, then the page tables of each mm, then folios left
	// only in the swap cache. Entries can be copied to a place already visited, so the passes
	// repeat until no slot is in use, an error occurs or a signal arrives.
	while (READ_ONCE(si->used_slots)) {
		int ret = shmem_unuse_swap_area(type);
		if (ret)
			return ret;

		struct mm_struct *prev = nullptr;
		struct list_head *p = &kernel_mm.mm_list;
		while (READ_ONCE(si->used_slots) && !signal_pending(current)) {
			p = p->next;
			if (p == &kernel_mm.mm_list)
				break;
			struct mm_struct *mm = list_entry(p, struct mm_struct, mm_list);
			// An mm without users is being torn down and drops its entries by itself.
			if (!atomic_inc_not_zero(&mm->users))
				continue;
			// The previous mm is let go only once the next one is pinned. Its list node is the
			// position of the walk and has to stay valid while unuse_mm sleeps.
			if (prev)
				mmput(prev);
			prev = mm;
			ret = unuse_mm(mm, type);
			if (ret) {
				mmput(prev);
				return ret;
			}
			cond_resched();
		}
		if (prev)
			mmput(prev);

		unsigned int i = 0;
		while (READ_ONCE(si->used_slots) && !signal_pending(current) && (i = find_next_used_slot(si, i))) {
			struct folio *folio = swap_cache_lookup_folio(swp_entry(type, i), nullptr, 0);
			if (!folio)
				continue;
			folio_lock(folio);
			folio_wait_writeback(folio);
			folio_release_swap_slot(folio);
			folio_unlock(folio);
			put_page(&folio->page);
		}
		if (READ_ONCE(si->used_slots) && signal_pending(current))
			return -EINTR;
	}
	return 0;
}

// Priority order again after a failed swap-off, with the old map and clusters.
static void swap_area_reinsert(struct swap_info_struct *si)
{
	if (si->prio < 0) {
		struct swap_info_struct *other;
		plist_for_each_entry(other, &swap_active_list, active_node) {
			if (other->prio >= si->prio)
				continue;
			other->prio--;
			other->active_node.prio++;
			if (other->avail_node[0].prio != 1 && !plist_node_empty(&other->avail_node[0])) {
				plist_del(&other->avail_node[0], &swap_avail_list[0]);
				other->avail_node[0].prio++;
				plist_add(&other->avail_node[0], &swap_avail_list[0]);
			}
		}
		least_priority--;
	}
	// Puts back SWP_WRITEOK, the totals and the list places that swapoff took away before it tried
	// to empty the area.
	enable_swap_area(si);
}

// Takes an area out of use: first it is closed to new slots, then its pages are brought in, and
// only when no slot and no reference is left are its structures freed. Up to the emptying step a
// failure puts the area back.
long swapoff(const char __user *specialfile)
{
	struct swap_info_struct *si = nullptr, *p;
	int err;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct filename *name = getname(specialfile);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct file *victim = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
	putname(name);
	if (IS_ERR(victim))
		return PTR_ERR(victim);

	// The area is found by its mapping and not by its name, so another path to the same file works
	// too.
	plist_for_each_entry(p, &swap_active_list, active_node) {
		if ((p->flags & SWP_WRITEOK) && p->file->f_mapping == victim->f_mapping) {
			si = p;
			break;
		}
	}
	if (!si) {
		filp_close(victim, nullptr);
		return -EINVAL;
	}
	if (__vm_enough_memory(current->mm, si->usable_pages, cap_vm_enough_memory(current->mm, si->usable_pages))) {
		filp_close(victim, nullptr);
		return -ENOMEM;
	}
	// The pages come back into memory; they make no new commitment.
	vm_committed_add(-(s64)si->usable_pages);

	unsigned int type = (unsigned int)si->type;
	swap_area_avail_del(si);
	if (si->prio < 0) {
		struct swap_info_struct *other = si;
		// Automatic priorities are kept without gaps. With areas at -2, -3 and -4, taking off -3
		// moves -4 up to -3, and least_priority follows from -4 to -3. The loop starts from the
		// leaving area and so has to run before that is unlinked.
		list_for_each_entry_continue(other, &swap_active_list.node_list, active_node.node_list) {
			other->prio++;
			other->active_node.prio--;
			// A listed node has to be taken off before its sort key changes and then added again.
			// A key of 1 does not come from the priority and stays.
			if (other->avail_node[0].prio != 1 && !plist_node_empty(&other->avail_node[0])) {
				plist_del(&other->avail_node[0], &swap_avail_list[0]);
				other->avail_node[0].prio--;
				plist_add(&other->avail_node[0], &swap_avail_list[0]);
			} else if (other->avail_node[0].prio != 1) {
				other->avail_node[0].prio--;
			}
		}
		least_priority++;
	}
	plist_del(&si->active_node, &swap_active_list);
	atomic_long_sub(si->usable_pages, &nr_swap_pages);
	total_swap_pages -= si->usable_pages;
	// From here on freed slots no longer make the area available, and swap_info_totals counts it
	// as leaving.
	si->flags &= ~SWP_WRITEOK;

	slot_caches_disable_locked();
	u8 was_origin = current->signal->oom_origin;
	// Reading the pages back in can use up memory, so the task is marked as the cause of a
	// shortage while it does so. The old value is put back whatever the result.
	current->signal->oom_origin = 1;
	err = si->used_slots ? swap_unuse_area(type) : 0;
	current->signal->oom_origin = was_origin;
	if (err) {
		swap_area_reinsert(si);
		slot_caches_reenable_unlock();
		filp_close(victim, nullptr);
		return err;
	}
	slot_caches_reenable_unlock();

	// New look-ups fail from here, and those under way are waited for. The discard work is flushed
	// next, since it uses the map, the clusters and the extents that are about to go.
	percpu_ref_kill(&si->area_refs);
	synchronize_rcu();
	wait_for_completion(&si->refs_gone);
	flush_work(&si->discard_work);

	if ((si->flags & SWP_ACTIVATED) && si->file->f_mapping->a_ops->swap_deactivate)
		si->file->f_mapping->a_ops->swap_deactivate(si->file);
	swap_extents_destroy(si);
	swap_continuations_free(si);
	// The same condition under which swapon counted the area as rotating. It needs bdev, which is
	// cleared further down.
	if (!si->bdev || !bdev_nonrot(si->bdev))
		atomic_dec(&nr_rotate_swap);

	mutex_lock(&swapon_mutex);
	bool any_used = false;
	for (unsigned int t = 0; t < nr_swap_areas; t++)
		if (swap_info[t]->used_slots)
			any_used = true;
	if (!any_used) {
		while (!list_empty(&kernel_mm.mm_list))
			list_del_init(kernel_mm.mm_list.next);
	}
	// Scanners see no free slot and leave.
	WRITE_ONCE(si->highest_bit, 0);
	// A scan that began earlier may still sleep at a rescheduling point with the map in use. The
	// mutex is given up during the wait.
	while (si->flags >= SWP_SCANNING) {
		mutex_unlock(&swapon_mutex);
		schedule_timeout_uninterruptible(1);
		mutex_lock(&swapon_mutex);
	}
	struct file *file = si->file;
	u8 *map = si->use_map;
	struct swap_cluster_word *clusters = si->clusters;
	// Cleared under the mutex that readers of /proc/swaps hold, so they see the area either whole
	// or without a map, and skip it then. The memory itself is freed after the unlock.
	si->file = nullptr;
	si->use_map = nullptr;
	si->clusters = nullptr;
	si->max = 0;
	mutex_unlock(&swapon_mutex);

	free_percpu(si->next_scan_percpu);
	si->next_scan_percpu = nullptr;
	free_percpu(si->cpu_cluster);
	si->cpu_cluster = nullptr;
	vfree(map);
	kvfree(clusters);
	swap_cgroup_swapoff((int)type);
	swap_cache_spaces_free(type);
	if (swap_claimed_bdevs[type]) {
		set_blocksize(si->bdev, (int)si->saved_block_size);
		blkdev_put(swap_claimed_bdevs[type], si);
		swap_claimed_bdevs[type] = nullptr;
	}
	si->bdev = nullptr;
	struct inode *inode = file->f_mapping->host ? file->f_mapping->host : file->f_inode;
	inode_lock(inode);
	inode->i_attr_flags &= ~IFL_SWAPFILE;
	inode_unlock(inode);
	filp_close(file, nullptr);
	si->usable_pages = 0;
	// Done last: once SWP_USED is gone, a swapon may take the record and fill it anew.
	si->flags = 0;

	swap_poll_changed();
	filp_close(victim, nullptr);
	return 0;
}

long sys_swapoff(struct pt_regs *regs)
{
	return swapoff((const char __user *)regs->gpr[3]);
}

/* ---- /proc/swaps ------------------------------------------------------------------ */

static void *swap_seq_start(struct seq_file *m, loff_t *pos)
{
	(void)m;
	// Held from here until swap_seq_stop, so no area loses its file or map while its line is
	// printed.
	mutex_lock(&swapon_mutex);
	if (!*pos)
		return SEQ_START_TOKEN;
	// Position 0 is the heading, so position 1 means the first area in use.
	loff_t l = *pos;
	// Records are created in index order and their pointers are not cleared, so the first null
	// ends the table.
	for (unsigned int type = 0; type < MAX_SWAPFILES; type++) {
		struct swap_info_struct *si = swap_type_to_area(type);
		if (!si)
			break;
		if (!(si->flags & SWP_USED) || !si->use_map)
			continue;
		if (!--l)
			return si;
	}
	return nullptr;
}

static void *swap_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	(void)m;
	// Goes on from the index of the area just shown instead of counting again from the start.
	unsigned int type = v == SEQ_START_TOKEN ? 0 : (unsigned int)((struct swap_info_struct *)v)->type + 1;

	++*pos;
	for (; type < MAX_SWAPFILES; type++) {
		struct swap_info_struct *si = swap_type_to_area(type);
		if (!si)
			break;
		if (!(si->flags & SWP_USED) || !si->use_map)
			continue;
		return si;
	}
	return nullptr;
}

static void swap_seq_stop(struct seq_file *m, void *v)
{
	(void)m;
	(void)v;
	mutex_unlock(&swapon_mutex);
}

static int swap_seq_show(struct seq_file *m, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(m, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
		return 0;
	}
	auto *si = (struct swap_info_struct *)v;
	// Sizes are shown in KiB: with pages of 4 KiB, 1000 slots give 4000.
	unsigned long size = (unsigned long)si->usable_pages << (PAGE_SHIFT - 10);
	unsigned long used = (unsigned long)READ_ONCE(si->used_slots) << (PAGE_SHIFT - 10);
	int len = seq_file_path(m, si->file, " \t\n\\");
	// Pads the name to 40 columns, with at least one space after a longer one: a name of 9
	// characters is followed by 31. Numbers below eight digits get an extra tab to keep the
	// columns in line.
	seq_printf(m, "%*s%s\t%lu\t%s%lu\t%s%d\n", len < 40 ? 40 - len : 1, " ",
		   S_ISBLK(si->file->f_inode->i_mode) ? "partition" : "file\t", size, size < 10000000 ? "\t" : "",
		   used, used < 10000000 ? "\t" : "", si->prio);
	return 0;
}

static const struct seq_operations swaps_op = {
	.start = swap_seq_start,
	.stop = swap_seq_stop,
	.next = swap_seq_next,
	.show = swap_seq_show,
};

static int swaps_open(struct inode *inode, struct file *file)
{
	(void)inode;
	int ret = seq_open(file, &swaps_op);
	if (ret)
		return ret;
	auto *seq = (struct seq_file *)file->private_data;
	// Remembers the state at the open, so that poll reports only changes made after it.
	seq->poll_event = atomic_read(&swap_poll_event);
	return 0;
}

static __poll_t swaps_poll(struct file *file, poll_table *wait)
{
	auto *seq = (struct seq_file *)file->private_data;

	// Joins the wait queue before the counters are compared, so a change in between still wakes
	// the caller.
	poll_wait(file, &proc_poll_wait, wait);
	if (seq->poll_event != atomic_read(&swap_poll_event)) {
		// Each open file keeps its own value, so every reader is told of a change once. Several
		// changes between two polls are reported as one.
		seq->poll_event = atomic_read(&swap_poll_event);
		return EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
	}
	return EPOLLIN | EPOLLRDNORM;
}

static const struct proc_ops swaps_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = swaps_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release,
	.proc_poll = swaps_poll,
};

int proc_swaps_init(void)
{
	proc_create("swaps", 0444, nullptr, &swaps_proc_ops);
	return 0;
}
device_initcall(proc_swaps_init);
