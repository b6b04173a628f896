/*
 * Properties of the main-area LEBs: the per-LEB record, the volume
 * totals derived from all records, and the categories (three bounded
 * max-heaps and four lists) that let space finding, garbage collection
 * and the commit pick a LEB without walking the tree. Every change goes
 * through ubifs_change_lp so the totals and categories stay consistent.
 */
#include <zelvo/bitops.h>

#include "misc.h"

/* Bytes of the smallest node worth writing into the rest of a LEB. */
#define DARK_NODE_ROOM 56

// The value a heap is ordered by, largest on top. Index LEBs count free and dirty space together;
// the other two heaps look at one of them.
static int heap_key(const struct ubifs_lprops *lprops, int cat)
{
	switch (cat) {
	case LPROPS_FREE:
		return lprops->free;
	case LPROPS_DIRTY_IDX:
		return lprops->free + lprops->dirty;
	default:
		return lprops->dirty;
	}
}

// Each record stores its own position in hpos, so both records must be updated with the swap.
// Removal and replacement find a record through it.
static void heap_swap(struct ubifs_lpt_heap *heap, int a, int b)
{
	struct ubifs_lprops *t = heap->arr[a];
	heap->arr[a] = heap->arr[b];
	heap->arr[b] = t;
	heap->arr[a]->hpos = a;
	heap->arr[b]->hpos = b;
}

/* Moves the record towards the top while its parent's key is smaller. */
static bool move_up_lpt_heap(struct ubifs_lpt_heap *heap, struct ubifs_lprops *lprops, int cat)
{
	int hpos = lprops->hpos;
	int key = heap_key(lprops, cat);
	bool moved = false;

	while (hpos > 0) {
		// Position 6 has its parent at 2, and so does position 5. An equal parent key ends the
		// climb, so ties do not move.
		int ppos = (hpos - 1) / 2;
		if (heap_key(heap->arr[ppos], cat) >= key)
			break;
		heap_swap(heap, hpos, ppos);
		hpos = ppos;
		moved = true;
	}
	return moved;
}

/* Restores heap order around the record after its key changed or it filled a hole. */
static void adjust_lpt_heap(struct ubifs_lpt_heap *heap, struct ubifs_lprops *lprops, int cat)
{
	// A changed key can break the order in one direction only. If the record moved up, everything
	// below its new place is already smaller or equal.
	if (move_up_lpt_heap(heap, lprops, cat))
		return;

	int hpos = lprops->hpos;
	int key = heap_key(lprops, cat);
	for (;;) {
		int l = 2 * hpos + 1, r = l + 1;
		if (l >= heap->cnt)
			return;
		int lkey = heap_key(heap->arr[l], cat);
		// Keys are not negative, so -1 makes a missing right child lose the comparison.
		int rkey = r < heap->cnt ? heap_key(heap->arr[r], cat) : -1;
		int child;
		// The larger child must come up, or it would end below its smaller sibling. With key 10
		// and children 30 and 40, the right one is swapped; on a tie, the left one.
		if (key < lkey && lkey >= rkey)
			child = l;
		else if (r < heap->cnt && key < rkey)
			child = r;
		else
			return;
		heap_swap(heap, hpos, child);
		hpos = child;
	}
}

/*
 * Into a heap category: appended while there is room; a full heap gives
 * up a slot in its bottom half (chosen from the record's address, so the
 * choice is stable for a record) only to a record with a larger key.
 * Returns false when the record stays out of the heap.
 */
static bool add_to_lpt_heap(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat)
{
	// Heap categories are numbered from 1, the heap array from 0.
	struct ubifs_lpt_heap *heap = &c->lpt_heap[cat - 1];

	if (heap->cnt >= heap->max_cnt) {
		const int b = LPT_HEAP_SZ / 2 - 1;
		// b serves as a bit mask, which needs LPT_HEAP_SZ to be a power of two. For a size of 256,
		// b is 127 and the slot lies between 127 and 254.
		int cpos = (int)(((uintptr_t)lprops >> 4) & b) + b;
		ubifs_assert(c, cpos >= b);
		ubifs_assert(c, cpos < LPT_HEAP_SZ);
		ubifs_assert(c, cpos < heap->cnt);

		int key = heap_key(lprops, cat);
		struct ubifs_lprops *lp = heap->arr[cpos];
		if (key > heap_key(lp, cat)) {
			// The evicted record moves to the uncategorized list and so stays in a category. That
			// is why in_a_category_cnt is not changed for it.
			lp->flags &= ~LPROPS_CAT_MASK;
			lp->flags |= LPROPS_UNCAT;
			list_add(&lp->list, &c->uncat_list);
			lprops->hpos = cpos;
			heap->arr[cpos] = lprops;
			// The newcomer's key is larger than the one it replaces, so the records below are
			// still in order and only the way up needs checking.
			move_up_lpt_heap(heap, lprops, cat);
			dbg_check_heap(c, heap, cat, lprops->hpos);
			return true;
		}
		return false;
	}
	lprops->hpos = heap->cnt++;
	heap->arr[lprops->hpos] = lprops;
	move_up_lpt_heap(heap, lprops, cat);
	dbg_check_heap(c, heap, cat, lprops->hpos);
	return true;
}

// The last record fills the hole. It may come from another branch of the heap, so it can have to
// go up as well as down. When the removed record was itself the last, nothing needs moving.
static void remove_from_lpt_heap(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat)
{
	struct ubifs_lpt_heap *heap = &c->lpt_heap[cat - 1];
	int hpos = lprops->hpos;

	ubifs_assert(c, hpos >= 0 && hpos < heap->cnt);
	ubifs_assert(c, heap->arr[hpos] == lprops);
	heap->cnt -= 1;
	if (hpos < heap->cnt) {
		heap->arr[hpos] = heap->arr[heap->cnt];
		heap->arr[hpos]->hpos = hpos;
		adjust_lpt_heap(heap, heap->arr[hpos], cat);
	}
	dbg_check_heap(c, heap, cat, -1);
}

// The heap holds pointers, so a record that moved in memory must be entered again at the same
// position; new_lprops must already carry the old hpos.
static void lpt_heap_replace(struct ubifs_info *c, struct ubifs_lprops *new_lprops, int cat)
{
	c->lpt_heap[cat - 1].arr[new_lprops->hpos] = new_lprops;
}

void ubifs_get_lprops(struct ubifs_info *c) { mutex_lock(&c->lp_mutex); }

void ubifs_release_lprops(struct ubifs_info *c)
{
	ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
	ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
	mutex_unlock(&c->lp_mutex);
}

// The order of the tests matters: a taken LEB is kept out of reach whatever its space, and an
// empty one is told apart before the freeable test, which it could also pass. For a data LEB of
// 1000 bytes with dead_wm 100, 300 free and 400 dirty gives LPROPS_DIRTY, 400 free and 300 dirty
// gives LPROPS_FREE, and 0 free with 50 dirty stays uncategorized.
int ubifs_categorize_lprops(const struct ubifs_info *c, const struct ubifs_lprops *lprops)
{
	if (lprops->flags & LPROPS_TAKEN)
		return LPROPS_UNCAT;

	if (lprops->free == c->leb_size) {
		ubifs_assert(c, !(lprops->flags & LPROPS_INDEX));
		return LPROPS_EMPTY;
	}

	if (lprops->free + lprops->dirty == c->leb_size)
		return (lprops->flags & LPROPS_INDEX) ? LPROPS_FRDI_IDX : LPROPS_FREEABLE;

	if (lprops->flags & LPROPS_INDEX)
		return lprops->free + lprops->dirty >= c->min_idx_node_sz ? LPROPS_DIRTY_IDX : LPROPS_UNCAT;

	if (lprops->dirty >= c->dead_wm && lprops->dirty > lprops->free)
		return LPROPS_DIRTY;
	if (lprops->free > 0)
		return LPROPS_FREE;
	return LPROPS_UNCAT;
}

static struct list_head *cat_list(struct ubifs_info *c, int cat)
{
	switch (cat) {
	case LPROPS_UNCAT:
		return &c->uncat_list;
	case LPROPS_EMPTY:
		return &c->empty_list;
	case LPROPS_FREEABLE:
		return &c->freeable_list;
	case LPROPS_FRDI_IDX:
		return &c->frdi_idx_list;
	// The heap categories have no list.
	default:
		return nullptr;
	}
}

// The record must not be in a category when it comes here. The category finally stored in its
// flags may be LPROPS_UNCAT instead of the one asked for, so callers must read it from the flags.
void ubifs_add_to_cat(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat)
{
	switch (cat) {
	case LPROPS_DIRTY:
	case LPROPS_DIRTY_IDX:
	case LPROPS_FREE:
		if (add_to_lpt_heap(c, lprops, cat))
			break;
		/* No room in the heap: it waits uncategorized. */
		cat = LPROPS_UNCAT;
		fallthrough;
	case LPROPS_UNCAT:
	case LPROPS_EMPTY:
	case LPROPS_FREEABLE:
	case LPROPS_FRDI_IDX:
		list_add(&lprops->list, cat_list(c, cat));
		break;
	default:
		ubifs_assert(c, 0);
		return;
	}

	lprops->flags &= ~LPROPS_CAT_MASK;
	lprops->flags |= cat;
	c->in_a_category_cnt += 1;
	if (cat == LPROPS_FREEABLE)
		c->freeable_cnt += 1;
	ubifs_assert(c, c->in_a_category_cnt <= c->main_lebs);
}

// cat must be the category the record is in now, as it decides which heap or list is edited. The
// flags keep the old category until ubifs_add_to_cat sets the new one.
void ubifs_remove_from_cat(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat)
{
	switch (cat) {
	case LPROPS_DIRTY:
	case LPROPS_DIRTY_IDX:
	case LPROPS_FREE:
		remove_from_lpt_heap(c, lprops, cat);
		break;
	case LPROPS_FREEABLE:
		c->freeable_cnt -= 1;
		ubifs_assert(c, c->freeable_cnt >= 0);
		fallthrough;
	case LPROPS_UNCAT:
	case LPROPS_EMPTY:
	case LPROPS_FRDI_IDX:
		ubifs_assert(c, !list_empty(&lprops->list));
		list_del(&lprops->list);
		break;
	default:
		ubifs_assert(c, 0);
	}

	c->in_a_category_cnt -= 1;
	ubifs_assert(c, c->in_a_category_cnt >= 0);
}

// Puts a copy of a record in the place of the original without changing counters. The new record
// must already have the old flags and heap position, since both are read from it.
void ubifs_replace_cat(struct ubifs_info *c, struct ubifs_lprops *old_lprops, struct ubifs_lprops *new_lprops)
{
	int cat = new_lprops->flags & LPROPS_CAT_MASK;

	switch (cat) {
	case LPROPS_DIRTY:
	case LPROPS_DIRTY_IDX:
	case LPROPS_FREE:
		lpt_heap_replace(c, new_lprops, cat);
		break;
	case LPROPS_UNCAT:
	case LPROPS_EMPTY:
	case LPROPS_FREEABLE:
	case LPROPS_FRDI_IDX:
		list_replace(&old_lprops->list, &new_lprops->list);
		break;
	default:
		ubifs_assert(c, 0);
	}
}

// Gives a record that waits uncategorized another try, for example after a full heap turned it
// away. If the heap still refuses it, ubifs_add_to_cat puts it back on the uncategorized list.
void ubifs_ensure_cat(struct ubifs_info *c, struct ubifs_lprops *lprops)
{
	int cat = lprops->flags & LPROPS_CAT_MASK;

	if (cat != LPROPS_UNCAT || (lprops->flags & LPROPS_TAKEN))
		return;
	cat = ubifs_categorize_lprops(c, lprops);
	if (cat == LPROPS_UNCAT)
		return;
	ubifs_remove_from_cat(c, lprops, LPROPS_UNCAT);
	ubifs_add_to_cat(c, lprops, cat);
}

// Must run after the new space and flags are stored. The old category still comes from the
// record's flags, the new one from its values.
static void change_category(struct ubifs_info *c, struct ubifs_lprops *lprops)
{
	int old_cat = lprops->flags & LPROPS_CAT_MASK;
	int new_cat = ubifs_categorize_lprops(c, lprops);

	if (old_cat == new_cat) {
		// Lists have no order, so staying in one needs no work. In a heap the key may have changed
		// and the record has to find its place again.
		if (new_cat < 1 || new_cat > LPROPS_HEAP_CNT)
			return;
		adjust_lpt_heap(&c->lpt_heap[new_cat - 1], lprops, new_cat);
	} else {
		ubifs_remove_from_cat(c, lprops, old_cat);
		ubifs_add_to_cat(c, lprops, new_cat);
	}
}

// Tells how much of spc counts as dark. With dark_wm 8192, 4096 bytes are dark entirely and 16384
// bytes give 8192. For 8200 bytes only 8 would lie above the mark, too few for a node, so 8144 are
// dark and 56 stay usable. spc must be a multiple of 8.
int ubifs_calc_dark(const struct ubifs_info *c, int spc)
{
	ubifs_assert(c, !(spc & 7));

	if (spc < c->dark_wm)
		return spc;

	/* Room for one more small node would not be dark. */
	if (spc - c->dark_wm < DARK_NODE_ROOM)
		return spc - DARK_NODE_ROOM;

	return c->dark_wm;
}

// A record may be changed in place only if its pnode is dirty and not marked for copying by a
// commit. A failed lookup also gives false, which sends ubifs_change_lp to ubifs_lpt_lookup_dirty
// and its error handling.
static bool is_lprops_dirty(struct ubifs_info *c, struct ubifs_lprops *lprops)
{
	struct ubifs_pnode *pnode = ubifs_pnode_lookup(c, (lprops->lnum - c->main_first) >> UBIFS_LPT_FANOUT_SHIFT);
	if (IS_ERR(pnode))
		return false;
	return !test_bit(COW_CNODE, &pnode->flags) && test_bit(DIRTY_CNODE, &pnode->flags);
}

/* Takes this LEB's space out of (sign -1) or into (sign 1) the totals. */
static void account_lprops(struct ubifs_info *c, const struct ubifs_lprops *lp, int sign)
{
	// Dead and dark space do not grow evenly with the LEB's space, so a change cannot be applied
	// as a difference. The old share is taken out whole and the new one put in. Index LEBs have no
	// part in these three totals.
	if ((lp->flags & LPROPS_TAKEN) && lp->free == c->leb_size)
		c->lst.taken_empty_lebs += sign;

	if (!(lp->flags & LPROPS_INDEX)) {
		int spc = lp->free + lp->dirty;
		if (spc < c->dead_wm)
			c->lst.total_dead += sign * spc;
		else
			c->lst.total_dark += sign * ubifs_calc_dark(c, spc);
		c->lst.total_used += sign * (c->leb_size - spc);
	}
}

// The caller must hold lp_mutex. The record may be replaced by a copy when its pnode is made
// dirty, so callers must go on with the returned pointer and not with lp. An error pointer comes
// back before any total is touched.
const struct ubifs_lprops *ubifs_change_lp(struct ubifs_info *c, const struct ubifs_lprops *lp, int free, int dirty,
					   int flags, int idx_gc_cnt)
{
	/* The record is ours to change: it lives in the tree, passed as const to readers only. */
	struct ubifs_lprops *lprops = (struct ubifs_lprops *)lp;

	ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
	ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
	ubifs_assert(c, c->lst.taken_empty_lebs >= 0 && c->lst.taken_empty_lebs <= c->lst.empty_lebs);
	ubifs_assert(c, c->freeable_cnt >= 0 && c->freeable_cnt <= c->main_lebs);
	ubifs_assert(c, c->in_a_category_cnt <= c->main_lebs);
	ubifs_assert(c, !(c->lst.total_free & 7) && !(c->lst.total_dirty & 7));
	ubifs_assert(c, !(c->lst.total_dead & 7) && !(c->lst.total_dark & 7));
	ubifs_assert(c, !(c->lst.total_used & 7));
	ubifs_assert(c, free == (int)LPROPS_NC || free >= 0);
	ubifs_assert(c, dirty == (int)LPROPS_NC || dirty >= 0);

	if (!is_lprops_dirty(c, lprops)) {
		lprops = ubifs_lpt_lookup_dirty(c, lprops->lnum);
		if (IS_ERR(lprops))
			return lprops;
	} else {
		ubifs_assert(c, lprops == ubifs_lpt_lookup_dirty(c, lprops->lnum));
	}

	account_lprops(c, lprops, -1);

	if (free != (int)LPROPS_NC) {
		// Sizes are kept in multiples of 8, as the assertions above demand of the totals: 100
		// becomes 104. LPROPS_NC is tested before rounding because it is a marker and not a size.
		free = ALIGN(free, 8);
		c->lst.total_free += free - lprops->free;
		if (free == c->leb_size) {
			if (lprops->free != c->leb_size)
				c->lst.empty_lebs += 1;
		} else if (lprops->free == c->leb_size) {
			c->lst.empty_lebs -= 1;
		}
		// Stored last, because the total and the empty count above need the old value.
		lprops->free = free;
	}

	if (dirty != (int)LPROPS_NC) {
		dirty = ALIGN(dirty, 8);
		c->lst.total_dirty += dirty - lprops->dirty;
		lprops->dirty = dirty;
	}

	if (flags != (int)LPROPS_NC) {
		if ((lprops->flags & LPROPS_INDEX) && !(flags & LPROPS_INDEX))
			c->lst.idx_lebs -= 1;
		else if (!(lprops->flags & LPROPS_INDEX) && (flags & LPROPS_INDEX))
			c->lst.idx_lebs += 1;
		// This replaces all flags, the category bits included, and change_category then reads the
		// old category from them. The new flags must therefore be built from the record's current
		// ones.
		lprops->flags = flags;
	}

	account_lprops(c, lprops, 1);
	change_category(c, lprops);
	c->idx_gc_cnt += idx_gc_cnt;
	return lprops;
}

/* Looks lnum up and changes it under the lock; add_dirty adds to the dirty bytes instead of replacing them. */
static int change_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean,
			 int idx_gc_cnt, bool add_dirty, const char *what)
{
	ubifs_get_lprops(c);

	const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
	int err = 0;
	if (IS_ERR(lp)) {
		err = (int)PTR_ERR(lp);
	} else {
		// Cleared flags win over set ones when both name the same bit.
		int flags = (lp->flags | flags_set) & ~flags_clean;
		// Done before ubifs_change_lp tests for LPROPS_NC, so an update must pass a real byte
		// count here.
		if (add_dirty)
			dirty += lp->dirty;
		lp = ubifs_change_lp(c, lp, free, dirty, flags, idx_gc_cnt);
		if (IS_ERR(lp))
			err = (int)PTR_ERR(lp);
	}

	ubifs_release_lprops(c);
	if (err)
		ubifs_err(c, "cannot %s properties of LEB %d, error %d", what, lnum, err);
	return err;
}

int ubifs_change_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean,
			int idx_gc_cnt)
{
	return change_one_lp(c, lnum, free, dirty, flags_set, flags_clean, idx_gc_cnt, false, "change");
}

int ubifs_update_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean)
{
	return change_one_lp(c, lnum, free, dirty, flags_set, flags_clean, 0, true, "update");
}

// Copies the record out under the lock, so the caller can read it after the release. On error lp
// is left unwritten.
int ubifs_read_one_lp(struct ubifs_info *c, int lnum, struct ubifs_lprops *lp)
{
	int err = 0;

	ubifs_get_lprops(c);
	const struct ubifs_lprops *lpp = ubifs_lpt_lookup(c, lnum);
	if (IS_ERR(lpp)) {
		err = (int)PTR_ERR(lpp);
		ubifs_err(c, "cannot read properties of LEB %d, error %d", lnum, err);
	} else {
		memcpy(lp, lpp, sizeof(*lp));
	}
	ubifs_release_lprops(c);
	return err;
}

const struct ubifs_lprops *ubifs_fast_find_free(struct ubifs_info *c)
{
	struct ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_FREE - 1];

	ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
	if (heap->cnt == 0)
		return nullptr;
	// The top of the heap has the most free space of the records in it. It is not taken out; a
	// later ubifs_change_lp moves it.
	struct ubifs_lprops *lprops = heap->arr[0];
	ubifs_assert(c, !(lprops->flags & LPROPS_TAKEN));
	ubifs_assert(c, !(lprops->flags & LPROPS_INDEX));
	return lprops;
}

// The record stays on its list. Until its properties change, the next call can return the same
// one, so the caller has to mark it under the same lock.
static const struct ubifs_lprops *first_of(struct ubifs_info *c, struct list_head *head)
{
	ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
	if (list_empty(head))
		return nullptr;
	struct ubifs_lprops *lprops = list_first_entry(head, struct ubifs_lprops, list);
	ubifs_assert(c, !(lprops->flags & LPROPS_TAKEN));
	return lprops;
}

const struct ubifs_lprops *ubifs_fast_find_empty(struct ubifs_info *c)
{
	const struct ubifs_lprops *lprops = first_of(c, &c->empty_list);
	if (lprops) {
		ubifs_assert(c, !(lprops->flags & LPROPS_INDEX));
		ubifs_assert(c, lprops->free == c->leb_size);
	}
	return lprops;
}

const struct ubifs_lprops *ubifs_fast_find_freeable(struct ubifs_info *c)
{
	const struct ubifs_lprops *lprops = first_of(c, &c->freeable_list);
	if (lprops) {
		ubifs_assert(c, !(lprops->flags & LPROPS_INDEX));
		ubifs_assert(c, lprops->free + lprops->dirty == c->leb_size);
		ubifs_assert(c, c->freeable_cnt > 0);
	}
	return lprops;
}

const struct ubifs_lprops *ubifs_fast_find_frdi_idx(struct ubifs_info *c)
{
	const struct ubifs_lprops *lprops = first_of(c, &c->frdi_idx_list);
	// These LEBs hold no used bytes, like the freeable ones; LPROPS_INDEX alone decides which of
	// the two lists they are on.
	if (lprops) {
		ubifs_assert(c, lprops->flags & LPROPS_INDEX);
		ubifs_assert(c, lprops->free + lprops->dirty == c->leb_size);
	}
	return lprops;
}

void ubifs_get_lp_stats(struct ubifs_info *c, struct ubifs_lp_stats *lst)
{
	spin_lock(&c->space_lock);
	memcpy(lst, &c->lst, sizeof(*lst));
	spin_unlock(&c->space_lock);
}
