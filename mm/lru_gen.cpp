// The multi-generation LRU: each vector keeps, per type, two to four
// generations of folios ordered by how recently they were found in use.
// Aging opens a new youngest generation; eviction takes from the oldest,
// guided by the refault rates of its tiers. Folios learn they are in use
// from file accesses (the reference field), from the reverse map, and from
// look-around over the neighbouring page-table entries. The two youngest
// generations count as active in the classic counters, so the rest of the
// system reads the same statistics in either mode.
#include <zelvo/lru_gen.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/pgtable.h>
#include <zelvo/vmstat.h>
#include <zelvo/memcontrol.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/oom.h>
#include <zelvo/pagemap.h>
#include <zelvo/blkdev.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>
#include <zelvo/backing-dev.h>
#include <zelvo/debugfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/kstrtox.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <zelvo/fs.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>
#include <zelvo/ctype.h>
#include <zelvo/bitops.h>
#include <zelvo/err.h>

#include "internal.h"

// The mode itself (capability 0); on from boot.
bool lru_gen_on = true;
// Page-table walks and non-leaf accessed bits: kept for the control file,
// never acted on, since page tables are not walked.
static bool lru_gen_cap_mm_walk = true;
static bool lru_gen_cap_nonleaf_young = true;
unsigned long min_ttl_jiffies;

static DEFINE_MUTEX(lru_gen_switch_lock);

// Folios moved between lock drops when whole lists change.
#define LRU_GEN_MOVE_BATCH 2048
// Folios looked at per eviction batch, and the batch's isolation goal.
#define LRU_GEN_SCAN_BUDGET 2048
#define LRU_GEN_ISOLATE_GOAL 32
// Refaults below this are noise for the tier controller.
#define LRU_GEN_REFAULT_FLOOR 32

// With four slots, sequence 3 uses slot 3, 4 uses slot 0 and 5 uses slot 1. A slot can be reused
// once the generation four numbers older is gone.
static inline int lru_gen_from_seq(unsigned long seq) { return (int)(seq % LRU_GEN_SLOTS); }

static inline bool lru_gen_is_young(struct lruvec *lruvec, int gen)
{
	// With newest 6 the young slots are 2 and 1. The subtraction cannot wrap, as
	// lru_gen_setup_lruvec starts newest_seq at LRU_GEN_SLOTS - 1.
	unsigned long newest = READ_ONCE(lruvec->gen.newest_seq);
	return gen == lru_gen_from_seq(newest) || gen == lru_gen_from_seq(newest - 1);
}

static inline long lru_gen_size(struct lru_gen_state *lrugen, int gen, int type, int zone)
{
	// Look-around changes the generation in a folio's flags at once but books the page counts
	// later, in lru_gen_walk_flush. If such a folio is removed in between, its new slot is lowered
	// before it was raised and can go below zero; readers take that as empty.
	long n = READ_ONCE(lrugen->gen_pages[gen][type][zone]);
	return n > 0 ? n : 0;
}

// One atomic update of the flags word: the generation and reference
// fields are changed without the vector lock by look-around and accesses.
static unsigned long folio_flags_update(struct folio *folio, unsigned long clear, unsigned long set)
{
	// When the exchange fails it reloads old with the current word, so the next round applies
	// clear and set to fresh flags and no concurrent change is lost. The value returned is the
	// word as it was just before the update.
	unsigned long old = __atomic_load_n(&folio->page.flags, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&folio->page.flags, &old, (old & ~clear) | set, false, __ATOMIC_ACQ_REL,
					    __ATOMIC_RELAXED)) {
	}
	return old;
}

#define LRU_GEN_ACCESS_BITS (LRU_REFS_MASK | (1UL << PG_referenced) | (1UL << PG_workingset))

int folio_lru_refs(const struct folio *folio)
{
	// The workingset flag counts as one access on top of the field: a field of 2 with the flag set
	// gives 3. lru_gen_sort_folio derives the folio's tier from this number.
	unsigned long flags = __atomic_load_n(&folio->page.flags, __ATOMIC_RELAXED);
	return (int)((flags & LRU_REFS_MASK) >> LRU_REFS_SHIFT) + (int)((flags >> PG_workingset) & 1);
}

static struct lruvec *node_lruvec(struct pglist_data *pgdat) { return memcg_lruvec(nullptr, pgdat); }

unsigned int lru_gen_caps_read(void)
{
	// Only the mode has an effect here; the other bits read as off.
	return lru_gen_enabled() ? 1U << LRU_GEN_CORE : 0;
}

void lru_gen_caps_write(unsigned int caps)
{
	lru_gen_switch(caps & (1U << LRU_GEN_CORE));
	WRITE_ONCE(lru_gen_cap_mm_walk, (caps >> LRU_GEN_MM_WALK) & 1);
	WRITE_ONCE(lru_gen_cap_nonleaf_young, (caps >> LRU_GEN_NONLEAF_YOUNG) & 1);
}

/* ---- Generations and placement ------------------------------------------------ */

void lru_gen_setup_lruvec(struct lruvec *lruvec)
{
	struct lru_gen_state *lrugen = &lruvec->gen;

	memset(lrugen, 0, sizeof(*lrugen));
	memset(&lruvec->walk_state, 0, sizeof(lruvec->walk_state));
	// The zeroing left both oldest sequences at 0, so with newest at 3 all four slots count as
	// used from the start. The first aging has to retire sequence 0 of both types before it can
	// open sequence 4.
	lrugen->newest_seq = LRU_GEN_SLOTS - 1;
	lrugen->active = lru_gen_enabled();
	for (auto &b : lrugen->birth)
		b = jiffies;
	for (auto &g : lrugen->gen_lists)
		for (auto &t : g)
			for (auto &l : t)
				INIT_LIST_HEAD(&l);
	// One below newest_seq, so that the first lru_gen_try_age gets through its test: 3 is greater
	// than 2.
	lruvec->walk_state.walk_seq = LRU_GEN_SLOTS - 2;
}

// Moves a folio's pages between generation counts and mirrors the change in the classic inactive
// and active counters; -1 stands for entering or leaving the lists. Between two generations the
// classic counters change only on a step from old to young. The way back, when a generation stops
// being young, is booked in bulk by lru_gen_advance_max_seq. The counts are plain
// read-modify-write, so the vector lock must be held.
void lru_gen_account_size(struct lruvec *lruvec, struct folio *folio, int old_gen, int new_gen)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	int type = folio_lru_type(folio), zone = folio_zonenum(folio);
	long delta = (long)folio_nr_pages(folio);
	enum lru_list inactive = (enum lru_list)(2 * type), active = (enum lru_list)(2 * type + 1);

	if (old_gen >= 0)
		WRITE_ONCE(lrugen->gen_pages[old_gen][type][zone], lrugen->gen_pages[old_gen][type][zone] - delta);
	if (new_gen >= 0)
		WRITE_ONCE(lrugen->gen_pages[new_gen][type][zone], lrugen->gen_pages[new_gen][type][zone] + delta);
	if (new_gen < 0) {
		lru_account_size(lruvec, lru_gen_is_young(lruvec, old_gen) ? active : inactive, zone, -delta);
		return;
	}
	if (old_gen < 0) {
		lru_account_size(lruvec, lru_gen_is_young(lruvec, new_gen) ? active : inactive, zone, delta);
		return;
	}
	if (!lru_gen_is_young(lruvec, old_gen) && lru_gen_is_young(lruvec, new_gen)) {
		lru_account_size(lruvec, inactive, zone, -delta);
		lru_account_size(lruvec, active, zone, delta);
	}
}

// Puts a folio on the generation list that its flags and the caller's purpose call for. False
// means nothing was changed: the folio is unevictable or the vector is in classic mode, and it
// belongs on a classic list.
bool lru_gen_insert_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	struct page *page = &folio->page;

	if (page_flag_test(page, PG_unevictable) || !lrugen->active)
		return false;
	int type = folio_lru_type(folio), zone = folio_zonenum(folio);
	unsigned long newest = READ_ONCE(lrugen->newest_seq), oldest = READ_ONCE(lrugen->oldest_seq[type]);
	// With newest 6 and the type's oldest 3, an active folio gets 6, an anonymous one outside the
	// swap cache 5, a clean file folio 4, and one that reclaim puts back 3. With oldest 4 the
	// clean file folio gets 4, because 4 + 2 reaches newest and 5 would already be young.
	unsigned long seq;

	// Freshly faulted or promoted folios are the youngest; anonymous ones
	// and those waiting for write-back are likely used again soon; clean
	// file folios start old, and reclaim puts back what it could not free
	// where it will look again first.
	if (page_flag_test(page, PG_active))
		seq = newest;
	else if ((type == 0 && !page_flag_test(page, PG_swapcache)) ||
		 (page_flag_test(page, PG_reclaim) &&
		  (page_flag_test(page, PG_dirty) || page_flag_test(page, PG_writeback))))
		seq = newest - 1;
	else if (reclaiming || oldest + 2 >= newest)
		seq = oldest;
	else
		seq = oldest + 1;
	int gen = lru_gen_from_seq(seq);
	// The field stores the slot plus one, so that zero can mean "on no generation list". PG_active
	// is cleared because from here on the generation says how recent the folio is.
	folio_flags_update(folio, LRU_GEN_MASK | (1UL << PG_active), (unsigned long)(gen + 1) << LRU_GEN_SHIFT);
	lru_gen_account_size(lruvec, folio, -1, gen);
	// Eviction takes from the tail, so a folio reclaim could not free is put where it is looked at
	// again first, while others enter at the far end.
	if (reclaiming)
		list_add_tail(&page->lru, &lrugen->gen_lists[gen][type][zone]);
	else
		list_add(&page->lru, &lrugen->gen_lists[gen][type][zone]);
	return true;
}

bool lru_gen_remove_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming)
{
	unsigned long old = __atomic_load_n(&folio->page.flags, __ATOMIC_RELAXED), nw;
	int gen;

	do {
		// Worked out again on each round, since look-around may change the generation between the
		// read and the exchange. The slot whose count is lowered afterwards must be the one this
		// exchange really cleared. A negative value means the folio is on no generation list, and
		// nothing is touched.
		gen = (int)((old & LRU_GEN_MASK) >> LRU_GEN_SHIFT) - 1;
		if (gen < 0)
			return false;
		nw = old & ~LRU_GEN_MASK;
		// Still young: the classic lists see it as active.
		if (!reclaiming && lru_gen_is_young(lruvec, gen))
			nw |= 1UL << PG_active;
	} while (!__atomic_compare_exchange_n(&folio->page.flags, &old, nw, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	lru_gen_account_size(lruvec, folio, gen, -1);
	list_del_init(&folio->page.lru);
	return true;
}

// Moves a folio from the oldest slot to the next one, in its flags and in the counts. The list is
// left to the caller, who must move the folio to the list of the slot returned; that can be
// another slot than the next one if the folio was promoted meanwhile.
int lru_gen_age_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming)
{
	int type = folio_lru_type(folio);
	int old_gen = lru_gen_from_seq(READ_ONCE(lruvec->gen.oldest_seq[type]));
	int new_gen = (old_gen + 1) % LRU_GEN_SLOTS;
	unsigned long old = __atomic_load_n(&folio->page.flags, __ATOMIC_RELAXED), nw;

	do {
		int cur = (int)((old & LRU_GEN_MASK) >> LRU_GEN_SHIFT) - 1;
		// Promoted meanwhile: it stays where it was put.
		if (cur >= 0 && cur != old_gen)
			return cur;
		// The recorded accesses are wiped together with the old generation, so the folio has to
		// earn its tier anew in the next one.
		nw = (old & ~(LRU_GEN_MASK | LRU_GEN_ACCESS_BITS)) | ((unsigned long)(new_gen + 1) << LRU_GEN_SHIFT);
		if (reclaiming)
			nw |= 1UL << PG_reclaim;
	} while (!__atomic_compare_exchange_n(&folio->page.flags, &old, nw, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	lru_gen_account_size(lruvec, folio, old_gen, new_gen);
	return new_gen;
}

/* ---- Aging -------------------------------------------------------------------- */

static struct lru_gen_mm_list lru_gen_global_mm_list = { LIST_HEAD_INIT(lru_gen_global_mm_list.fifo), {} };

struct lru_gen_mm_list *lru_gen_mm_list_of(struct mem_cgroup *memcg)
{
	(void)memcg;
	return &lru_gen_global_mm_list;
}

// Opens a new youngest generation, first retiring the oldest one of each type that fills all
// slots. The vector lock must be held with interrupts off. It can be dropped and retaken inside,
// so callers must not rely on sequences or list positions they read before the call.
void lru_gen_advance_max_seq(struct lruvec *lruvec, bool can_swap)
{
	struct lru_gen_state *lrugen = &lruvec->gen;

restart:
	for (int type = 1; type >= 0; type--) {
		// With newest 5 and oldest 2 the difference is 3 and the type is full: sequence 6 would
		// need slot 2, which sequence 2 still holds. With oldest 3 slot 2 is free and the type is
		// left alone.
		if (lrugen->newest_seq - lrugen->oldest_seq[type] != LRU_GEN_SLOTS - 1)
			continue;
		// All four slots used: the oldest generation joins the next one.
		if (type == 1 || can_swap) {
			int old_gen = lru_gen_from_seq(lrugen->oldest_seq[type]);
			int moved = 0;
			for (int zone = 0; zone < LRU_GEN_ZONES; zone++) {
				struct list_head *head = &lrugen->gen_lists[old_gen][type][zone];
				while (!list_empty(head)) {
					struct folio *folio = (struct folio *)list_last_entry(head, struct page, lru);
					int new_gen = lru_gen_age_folio(lruvec, folio, false);
					list_move_tail(&folio->page.lru, &lrugen->gen_lists[new_gen][type][zone]);
					if (++moved == LRU_GEN_MOVE_BATCH) {
						spin_unlock_irq(&lruvec->lock);
						cond_resched();
						spin_lock_irq(&lruvec->lock);
						// While the lock was dropped others may have moved the sequences, so
						// old_gen may no longer be the oldest slot. The check starts again from
						// the top; folios already moved stay where they are.
						goto restart;
					}
				}
			}
		}
		// For anonymous memory without swap this is reached with the lists still filled. Those
		// folios stay in their slot, which is about to be reused, so what was sequence 2 simply
		// becomes part of sequence 6.
		lru_gen_fold_tier_stats(lruvec, type);
		WRITE_ONCE(lrugen->oldest_seq[type], lrugen->oldest_seq[type] + 1);
	}

	// The second youngest stops being young; the slot opened next becomes the youngest.
	int prev = lru_gen_from_seq(lrugen->newest_seq - 1), next = lru_gen_from_seq(lrugen->newest_seq + 1);
	for (int type = 0; type < LRU_GEN_TYPES; type++)
		for (int zone = 0; zone < LRU_GEN_ZONES; zone++) {
			// The slot being opened need not be empty, as described above. With 300 pages in prev
			// and 50 left in next, 300 leave the active count and 50 join it: inactive rises by
			// 250 and active falls by 250.
			long delta = lrugen->gen_pages[prev][type][zone] - lrugen->gen_pages[next][type][zone];
			if (!delta)
				continue;
			lru_account_size(lruvec, (enum lru_list)(2 * type), zone, delta);
			lru_account_size(lruvec, (enum lru_list)(2 * type + 1), zone, -delta);
		}
	lrugen->birth[next] = jiffies;
	// Raised last, when the classic counters and the birth time are already right for the new
	// slot. From here on active folios are inserted into it.
	__atomic_store_n(&lrugen->newest_seq, lrugen->newest_seq + 1, __ATOMIC_RELEASE);
}

bool lru_gen_try_age(struct lruvec *lruvec, bool can_swap)
{
	struct lru_gen_mm_list *mm_list = lru_gen_mm_list_of(lruvec_memcg(lruvec));
	struct lru_gen_walk_state *ws = &lruvec->walk_state;
	// Read before the lock, so it names the generation this caller found too old. If newest is 3
	// and walk_seq 2, the first caller raises walk_seq to 3 and ages; a second one that also read
	// 3 gets false and leaves the vector alone.
	unsigned long seq = READ_ONCE(lruvec->gen.newest_seq);

	// One aging pass per youngest generation, however many ask for it.
	spin_lock(&mm_list->lock);
	if (seq <= ws->walk_seq) {
		spin_unlock(&mm_list->lock);
		return false;
	}
	ws->walk_head = nullptr;
	ws->walk_tail = nullptr;
	WRITE_ONCE(ws->walk_seq, ws->walk_seq + 1);
	spin_unlock(&mm_list->lock);

	spin_lock_irq(&lruvec->lock);
	lru_gen_advance_max_seq(lruvec, can_swap);
	spin_unlock_irq(&lruvec->lock);
	return true;
}

// Moves the oldest sequences past generations whose lists are empty and reports whether either
// moved, which lru_gen_evict adds to its result as progress. Two generations stay in any case:
// with newest 6 the loop can reach 5, where 5 + 2 exceeds 6. The vector lock must be held.
bool lru_gen_trim_oldest(struct lruvec *lruvec, bool can_swap)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	unsigned long oldest[LRU_GEN_TYPES] = { lrugen->oldest_seq[0], lrugen->oldest_seq[1] };
	bool changed = false;
	int first = can_swap ? 0 : 1;

	for (int type = first; type < LRU_GEN_TYPES; type++)
		while (oldest[type] + 2 <= lrugen->newest_seq) {
			int gen = lru_gen_from_seq(oldest[type]);
			if (!list_empty(&lrugen->gen_lists[gen][type][0]) || !list_empty(&lrugen->gen_lists[gen][type][1]))
				break;
			oldest[type]++;
		}
	// With swap the file side may not run ahead of the anonymous one.
	if (can_swap) {
		// Say anonymous folios remain in 3 while the file side could go from 3 to 5: the first
		// line gives 3, the second the larger of 3 and 3, and both stay. If the file side already
		// stood at 4 after reclaim without swap, it keeps 4, since a sequence must not go back.
		oldest[0] = oldest[0] < oldest[1] ? oldest[0] : oldest[1];
		oldest[1] = oldest[0] > lrugen->oldest_seq[1] ? oldest[0] : lrugen->oldest_seq[1];
	}
	for (int type = first; type < LRU_GEN_TYPES; type++) {
		if (oldest[type] == lrugen->oldest_seq[type])
			continue;
		// The counters describe the generation being retired, so they are folded into the averages
		// before the sequence moves on.
		lru_gen_fold_tier_stats(lruvec, type);
		WRITE_ONCE(lrugen->oldest_seq[type], oldest[type]);
		changed = true;
	}
	return changed;
}

// Tells whether this priority's share of the vector is at least one page. At priority 12, 4095
// pages shift down to 0 and 4096 to 1. Anonymous pages are counted only if they could be swapped
// out now.
bool lru_gen_is_sizable(struct lruvec *lruvec, struct reclaim_request *rr)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	unsigned long newest = READ_ONCE(lrugen->newest_seq), total = 0;
	int first = reclaim_swappiness(lruvec, rr) ? 0 : 1;

	for (int type = first; type < LRU_GEN_TYPES; type++)
		for (unsigned long seq = READ_ONCE(lrugen->oldest_seq[type]); seq <= newest; seq++)
			for (int zone = 0; zone < LRU_GEN_ZONES; zone++)
				total += (unsigned long)lru_gen_size(lrugen, lru_gen_from_seq(seq), type, zone);
	// Every vector here belongs to an online owner (the node itself).
	return (total >> rr->priority) != 0;
}

// Judges age by the birth of the oldest file generation alone. A vector too small to yield a page
// at this priority is reported as not old enough, whatever its age.
bool lru_gen_old_enough(struct lruvec *lruvec, struct reclaim_request *rr, unsigned long min_ttl)
{
	if (!lru_gen_is_sizable(lruvec, rr))
		return false;
	unsigned long birth = READ_ONCE(lruvec->gen.birth[lru_gen_from_seq(READ_ONCE(lruvec->gen.oldest_seq[1]))]);
	return time_after(jiffies, birth + min_ttl);
}

void lru_gen_initial_priority(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	if (rr->priority != DEF_PRIORITY || rr->target_pages < 32)
		return;
	unsigned long reclaimable = (unsigned long)node_page_state(pgdat, NR_INACTIVE_FILE);
	if (get_nr_swap_pages() > 0)
		reclaimable += (unsigned long)node_page_state(pgdat, NR_INACTIVE_ANON);
	// Start deep enough that one pass's share of the lists covers the target.
	int priority = fls64(reclaimable) - 1 - fls64(rr->target_pages - 1);
	rr->priority = (s8)(priority < 6 ? 6 : priority > DEF_PRIORITY ? DEF_PRIORITY : priority);
}

void lru_gen_kswapd_age(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	unsigned long min_ttl = READ_ONCE(min_ttl_jiffies);
	// A minimum age of 0 switches the protection off, and the age test and the kill below are then
	// skipped.
	bool reclaimable = !min_ttl;

	lru_gen_initial_priority(pgdat, rr);
	if (!reclaimable)
		reclaimable = lru_gen_old_enough(node_lruvec(pgdat), rr, min_ttl);
	// Everything is younger than the working set's minimum age: the
	// administrator asked that it be kept even at the price of a kill.
	if (!reclaimable && mutex_trylock(&oom_lock)) {
		struct oom_control oc = {};
		oc.gfp_mask = rr->gfp_mask;
		oom_out_of_memory(&oc);
		mutex_unlock(&oom_lock);
	}
}

/* ---- The mode switch --------------------------------------------------------- */

// Moves one folio between the classic and the generation lists; true
// when the batch is full and the lock should be dropped for a while.
static bool lru_gen_switch_folio(struct lruvec *lruvec, struct folio *folio, bool on, int *moved)
{
	if (on) {
		lru_list_del_folio(lruvec, folio);
		// Insertion refuses folios unless lrugen->active is set, which lru_gen_switch_lruvec does
		// before its loop. Folios are taken from the classic tail and inserted at the head, so
		// those that land in the same generation list keep their order.
		bool taken = lru_gen_insert_folio(lruvec, folio, false);
		WARN_ON_ONCE(!taken);
	} else {
		bool removed = lru_gen_remove_folio(lruvec, folio, false);
		WARN_ON_ONCE(!removed);
		lru_list_add_folio(lruvec, folio);
	}
	return ++*moved % LRU_GEN_MOVE_BATCH == 0;
}

static void lru_gen_switch_lruvec(struct lruvec *lruvec, bool on)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	int moved = 0;

	spin_lock_irq(&lruvec->lock);
	// Changed before any folio moves, and under the lock. When the lock is dropped between
	// batches, folios added by others go by the new mode, so the lists being emptied are not
	// refilled through lru_gen_insert_folio.
	lrugen->active = on;
	if (on) {
		for (int lru = 0; lru < NR_EVICTABLE_LRU_LISTS; lru++)
			while (!list_empty(&lruvec->lists[lru])) {
				struct folio *folio = (struct folio *)list_last_entry(&lruvec->lists[lru], struct page, lru);
				if (lru_gen_switch_folio(lruvec, folio, true, &moved)) {
					spin_unlock_irq(&lruvec->lock);
					cond_resched();
					spin_lock_irq(&lruvec->lock);
				}
			}
	} else {
		for (auto &g : lrugen->gen_lists)
			for (auto &t : g)
				for (auto &head : t)
					while (!list_empty(&head)) {
						struct folio *folio = (struct folio *)list_last_entry(&head, struct page, lru);
						if (lru_gen_switch_folio(lruvec, folio, false, &moved)) {
							spin_unlock_irq(&lruvec->lock);
							cond_resched();
							spin_lock_irq(&lruvec->lock);
						}
					}
	}
	spin_unlock_irq(&lruvec->lock);
	cond_resched();
}

void lru_gen_switch(bool on)
{
	// The memory controller is off: the node's own vector is the only one,
	// and no cgroup can come or go under it.
	mutex_lock(&lru_gen_switch_lock);
	if (lru_gen_enabled() != on) {
		WRITE_ONCE(lru_gen_on, on);
		for (struct pglist_data *pgdat = node_first(); pgdat; pgdat = node_next(pgdat))
			lru_gen_switch_lruvec(node_lruvec(pgdat), on);
	}
	mutex_unlock(&lru_gen_switch_lock);
}

/* ---- Tier control ------------------------------------------------------------ */

int reclaim_swappiness(struct lruvec *lruvec, struct reclaim_request *rr)
{
	// A result of 0 means that anonymous memory cannot be reclaimed here, and the callers then
	// leave type 0 out altogether. Fewer than 32 available swap pages count as none.
	if (!rr->allow_swap)
		return 0;
	if (memcg_nr_swap_pages(lruvec_memcg(lruvec)) < 32)
		return 0;
	return READ_ONCE(vm_swappiness);
}

// Folds the raw counts of the retiring generation into running averages and clears them. Old
// history loses half its weight each time: an average of 100 with 40 new refaults becomes 70, and
// 35 after a quiet generation.
void lru_gen_fold_tier_stats(struct lruvec *lruvec, int type)
{
	struct lru_gen_state *lrugen = &lruvec->gen;

	for (int tier = 0; tier < LRU_GEN_TIERS; tier++) {
		unsigned long refaulted = (unsigned long)atomic_long_read(&lrugen->refaulted_pages[type][tier]);
		unsigned long total = (unsigned long)atomic_long_read(&lrugen->evicted_pages[type][tier]);
		// Protected pages are kept from tier 1 upwards, hence the index one lower. They belong in
		// the total because they reached eviction too, even though they were spared.
		if (tier)
			total += lrugen->protected_pages[type][tier - 1];
		WRITE_ONCE(lrugen->avg_refaulted[type][tier], (lrugen->avg_refaulted[type][tier] + refaulted) / 2);
		WRITE_ONCE(lrugen->avg_total[type][tier], (lrugen->avg_total[type][tier] + total) / 2);
		atomic_long_set(&lrugen->refaulted_pages[type][tier], 0);
		atomic_long_set(&lrugen->evicted_pages[type][tier], 0);
		if (tier)
			WRITE_ONCE(lrugen->protected_pages[type][tier - 1], 0);
	}
}

struct tier_ctrl_pos tier_ctrl_read(struct lruvec *lruvec, int type, int tier, int gain)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	struct tier_ctrl_pos pos;

	// Adds the counts since the last fold at full weight to the averaged history, so a burst of
	// refaults has an effect before the generation is retired.
	pos.refaulted = READ_ONCE(lrugen->avg_refaulted[type][tier]) +
			(unsigned long)atomic_long_read(&lrugen->refaulted_pages[type][tier]);
	pos.total = READ_ONCE(lrugen->avg_total[type][tier]) +
		    (unsigned long)atomic_long_read(&lrugen->evicted_pages[type][tier]);
	if (tier)
		pos.total += READ_ONCE(lrugen->protected_pages[type][tier - 1]);
	pos.gain = gain;
	return pos;
}

// Whether pv refaults no more than sp in proportion to what each evicted,
// weighed by gains. In 64 bits: counts of tens of thousands of pages
// would wrap 32-bit products.
bool tier_ctrl_favours(const struct tier_ctrl_pos *sp, const struct tier_ctrl_pos *pv)
{
	if (pv->refaulted < LRU_GEN_REFAULT_FLOOR)
		return true;
	// For sp with 99 refaults of 968, pv with 50 of 200, and gains 1 and 2, the left side is 50 *
	// 1000 * 1 = 50000 and the right side 100 * 200 * 2 = 40000, so the answer is false. The added
	// 32 and 1 keep sp's terms above zero when it has no history yet.
	return (u64)pv->refaulted * (sp->total + LRU_GEN_REFAULT_FLOOR) * (u64)sp->gain <=
	       (u64)(sp->refaulted + 1) * pv->total * (u64)pv->gain;
}

int lru_gen_choose_tier(struct lruvec *lruvec, int type)
{
	// Tier 0 is the yardstick, and the gains of 1 and 2 let a higher tier refault at roughly twice
	// its rate before it is spared. The search stops at the first tier that fails, and the result
	// is the last one still fit for eviction, at least 0. lru_gen_sort_folio keeps folios of
	// higher tiers.
	struct tier_ctrl_pos sp = tier_ctrl_read(lruvec, type, 0, 1), pv;
	int tier;

	for (tier = 1; tier < LRU_GEN_TIERS; tier++) {
		pv = tier_ctrl_read(lruvec, type, tier, 2);
		if (!tier_ctrl_favours(&sp, &pv))
			break;
	}
	return tier - 1;
}

int lru_gen_choose_type(struct lruvec *lruvec, int swappiness, int *tier_out)
{
	// Swappiness 60 gives gains of 60 for anonymous and 140 for file memory, so the file side is
	// chosen until it refaults at about 140/60, or 2.3 times, the anonymous rate. At 100 the two
	// weigh the same.
	int gain[LRU_GEN_TYPES] = { swappiness, 200 - swappiness };
	struct tier_ctrl_pos sp = tier_ctrl_read(lruvec, 0, 0, gain[0]);
	struct tier_ctrl_pos pv = tier_ctrl_read(lruvec, 1, 0, gain[1]);
	int type = tier_ctrl_favours(&sp, &pv) ? 1 : 0;
	int tier;

	// The chosen type's higher tiers are measured against the first tier of the other type, with
	// the same gains. A tier that refaults more than that is not worth evicting while the other
	// type is available.
	sp = tier_ctrl_read(lruvec, !type, 0, gain[!type]);
	for (tier = 1; tier < LRU_GEN_TIERS; tier++) {
		pv = tier_ctrl_read(lruvec, type, tier, gain[type]);
		if (!tier_ctrl_favours(&sp, &pv))
			break;
	}
	*tier_out = tier - 1;
	return type;
}

/* ---- Eviction ---------------------------------------------------------------- */

// True when the folio was moved out of the way instead of being evicted.
static bool lru_gen_sort_folio(struct lruvec *lruvec, struct folio *folio, struct reclaim_request *rr, int tier_idx)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	struct page *page = &folio->page;
	int gen = folio_lru_gen(folio), type = folio_lru_type(folio), zone = folio_zonenum(folio);
	long delta = (long)folio_nr_pages(folio);
	int refs = folio_lru_refs(folio), tier = lru_tier_from_refs(refs);

	if (!folio_evictable(folio)) {
		lru_gen_remove_folio(lruvec, folio, true);
		page_flag_set(page, PG_unevictable);
		lru_list_add_folio(lruvec, folio);
		__count_vm_events(UNEVICTABLE_PGCULLED, (unsigned long)delta);
		return true;
	}
	// A lazily freed page written again is anonymous memory once more.
	if (type == 1 && folio_test_anon(folio) && page_flag_test(page, PG_dirty)) {
		// The folio leaves its list before PG_swapbacked is set, because the type follows from
		// that flag: removing it afterwards would lower the anonymous counts for pages counted as
		// file.
		lru_gen_remove_folio(lruvec, folio, true);
		page_flag_set(page, PG_swapbacked);
		lru_list_add_folio_tail(lruvec, folio);
		return true;
	}
	// Promoted by look-around since it was put here.
	if (gen != lru_gen_from_seq(lrugen->oldest_seq[type])) {
		// The flags already name the new generation and look-around books the counts itself, so
		// only the list position is put right here.
		list_move(&page->lru, &lrugen->gen_lists[gen][type][zone]);
		return true;
	}
	// Its tier refaults too much to lose: keep it one generation more.
	if (tier > tier_idx || refs == LRU_GEN_TIERS) {
		// Counting the spared pages adds them to the tier's total, which lowers its refault rate
		// in later comparisons, so a protected tier can become evictable again.
		gen = lru_gen_age_folio(lruvec, folio, false);
		list_move_tail(&page->lru, &lrugen->gen_lists[gen][type][zone]);
		WRITE_ONCE(lrugen->protected_pages[type][tier - 1], lrugen->protected_pages[type][tier - 1] + (unsigned long)delta);
		return true;
	}
	// The request cannot use pages of this zone. Aging the folio still gets it out of the oldest
	// generation, which can then run empty and be retired by lru_gen_trim_oldest.
	if (zone > rr->highest_zone) {
		gen = lru_gen_age_folio(lruvec, folio, false);
		list_move_tail(&page->lru, &lrugen->gen_lists[gen][type][zone]);
		return true;
	}
	// Busy: the end of write-back rotates it back for reclaim.
	if (page_flag_test(page, PG_locked) || page_flag_test(page, PG_writeback) ||
	    (type == 1 && page_flag_test(page, PG_dirty))) {
		// Passing true also sets PG_reclaim. The folio goes to the head of the next generation,
		// away from the tail, as it cannot be freed until its I/O or its lock holder is done.
		gen = lru_gen_age_folio(lruvec, folio, true);
		list_move(&page->lru, &lrugen->gen_lists[gen][type][zone]);
		return true;
	}
	return false;
}

static bool lru_gen_take_folio(struct lruvec *lruvec, struct folio *folio, struct reclaim_request *rr)
{
	struct page *page = &folio->page;

	// Without I/O neither writing nor swapping it out is possible.
	if (!(rr->gfp_mask & __GFP_IO) &&
	    (page_flag_test(page, PG_dirty) ||
	     (folio_test_anon(folio) && !page_flag_test(page, PG_swapcache))))
		return false;
	// A count of zero means the folio is already on its way to being freed and must not be
	// revived.
	if (!page_ref_get_unless_zero(page))
		return false;
	// Clearing the LRU flag is the claim on the folio's list position. If someone else cleared it
	// first, that party will take the folio off the list, so the reference just taken is given
	// back.
	if (!folio_test_clear_lru(folio)) {
		put_page(page);
		return false;
	}
	// Accesses before the last aging count for nothing now.
	if (!page_flag_test(page, PG_referenced))
		folio_flags_update(folio, LRU_GEN_ACCESS_BITS, 0);
	// Both flags start clear, so what lru_gen_evict finds in them after evict_folio_list was set
	// during that pass.
	folio_flags_update(folio, (1UL << PG_reclaim) | (1UL << PG_referenced), 0);
	lru_gen_remove_folio(lruvec, folio, true);
	return true;
}

// Works from the tail of a type's oldest generation and gives each folio one of three fates:
// sorted to another list, isolated for eviction, or skipped. All three take it off the tail, so
// the loop moves on. The vector lock must be held.
static unsigned long lru_gen_scan_oldest(struct lruvec *lruvec, struct reclaim_request *rr, int type, int tier,
					 struct list_head *list)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	unsigned long scanned = 0, sorted = 0, isolated = 0;
	int remaining = LRU_GEN_SCAN_BUDGET;

	// A difference of 1 means two generations are left, and those are reserved for aging.
	if (lrugen->newest_seq - lrugen->oldest_seq[type] <= 1)
		return 0;
	int gen = lru_gen_from_seq(lrugen->oldest_seq[type]);
	for (int i = LRU_GEN_ZONES; i > 0; i--) {
		// Starts at the highest zone the request may use and wraps round. With two zones and
		// highest_zone 1 the order is 1, 0; with highest_zone 0 it is 0, 1, so the zone that is
		// out of reach comes last.
		int zone = (rr->highest_zone + i) % LRU_GEN_ZONES;
		struct list_head *head = &lrugen->gen_lists[gen][type][zone];
		unsigned long skipped = 0;
		LIST_HEAD(moved);

		while (!list_empty(head)) {
			struct folio *folio = (struct folio *)list_last_entry(head, struct page, lru);
			unsigned long delta = folio_nr_pages(folio);

			scanned += delta;
			if (lru_gen_sort_folio(lruvec, folio, rr, tier)) {
				sorted += delta;
			} else if (lru_gen_take_folio(lruvec, folio, rr)) {
				list_add(&folio->page.lru, list);
				isolated += delta;
			} else {
				list_move(&folio->page.lru, &moved);
				skipped += delta;
			}
			// The budget counts folios while the other figures count pages. Skipped pages have
			// their own limit of 32, so a run of folios that cannot be taken does not keep the
			// lock held for long.
			if (!--remaining || (isolated > skipped ? isolated : skipped) >= LRU_GEN_ISOLATE_GOAL)
				break;
		}
		if (skipped) {
			// Skipped folios go back at the head, so the next scan finds different ones at the
			// tail.
			list_splice(&moved, head);
			__count_vm_events((enum vm_event_item)(PGSKIP_NORMAL + zone), skipped);
		}
		if (!remaining || isolated >= LRU_GEN_ISOLATE_GOAL)
			break;
	}
	if (!rr->target_cgroup) {
		__count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, isolated);
		__count_vm_events(PGREFILL, sorted);
	}
	__count_vm_events(type ? PGSCAN_FILE : PGSCAN_ANON, isolated);
	if (type)
		rr->sweep.file_isolated += (unsigned int)isolated;
	// A zero sends lru_gen_isolate to the other type. A spent budget counts as progress even with
	// nothing isolated, because folios were sorted away and the next call will find others.
	return isolated || !remaining ? scanned : 0;
}

unsigned long lru_gen_isolate(struct lruvec *lruvec, struct reclaim_request *rr, int swappiness,
			      struct list_head *list, int *type_out)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	int type, tier = -1;
	unsigned long scanned = 0;

	// An anonymous side that lags behind goes first, since lru_gen_trim_oldest holds the file side
	// back until it catches up. Swappiness 1 and 200 otherwise fix the type. For the values
	// between, lru_gen_choose_type picks both type and tier; elsewhere tier stays -1 and is worked
	// out in the loop.
	if (!swappiness)
		type = 1;
	else if (lrugen->oldest_seq[0] < lrugen->oldest_seq[1])
		type = 0;
	else if (swappiness == 1)
		type = 1;
	else if (swappiness == 200)
		type = 0;
	else
		type = lru_gen_choose_type(lruvec, swappiness, &tier);

	// The other type gets a second try only if swapping is possible. Its tier must be chosen
	// afresh, which is why tier is set back to -1.
	for (int attempt = 0; attempt < (swappiness ? 2 : 1); attempt++) {
		if (tier < 0)
			tier = lru_gen_choose_tier(lruvec, type);
		scanned = lru_gen_scan_oldest(lruvec, rr, type, tier, list);
		if (scanned)
			break;
		type = !type;
		tier = -1;
	}
	*type_out = type;
	return scanned;
}

// Handles one batch: isolates folios under the vector lock, evicts them without it, and returns
// the survivors under it again. The result is the pages scanned, plus 1 if an oldest sequence
// moved; 0 tells callers that another call is of no use before aging.
unsigned long lru_gen_evict(struct lruvec *lruvec, struct reclaim_request *rr, int swappiness)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	struct folio_pass_stats stat;
	LIST_HEAD(list);
	LIST_HEAD(clean);
	unsigned long scanned;
	bool second_pass = false;
	int type;

	spin_lock_irq(&lruvec->lock);
	scanned = lru_gen_isolate(lruvec, rr, swappiness, &list, &type);
	scanned += lru_gen_trim_oldest(lruvec, swappiness != 0);
	// Two generations left: time to age, not to evict further.
	if (lrugen->newest_seq - lrugen->oldest_seq[swappiness ? 0 : 1] <= 1)
		scanned = 0;
	spin_unlock_irq(&lruvec->lock);
	if (list_empty(&list))
		return scanned;

	for (;;) {
		unsigned long reclaimed = evict_folio_list(&list, pgdat, rr, &stat, false);
		rr->reclaimed += reclaimed;

		struct page *page, *prev;
		list_for_each_entry_safe_reverse(page, prev, &list, lru) {
			struct folio *folio = page_folio(page);
			if (!folio_evictable(folio)) {
				list_del(&page->lru);
				folio_return_to_lru(folio);
				continue;
			}
			// Rotated when its write-back ends; remember its history.
			if (page_flag_test(page, PG_reclaim) &&
			    (page_flag_test(page, PG_dirty) || page_flag_test(page, PG_writeback))) {
				// lru_gen_take_folio cleared PG_referenced. With it set again the next isolation
				// keeps the access bits, which it wipes on folios without the flag.
				if (page_flag_test(page, PG_workingset))
					page_flag_set(page, PG_referenced);
				continue;
			}
			// These folios are marked active, so lru_gen_insert_folio would place them in the
			// youngest generation rather than the oldest. On the second pass that applies to
			// whatever is still here.
			if (second_pass || page_flag_test(page, PG_active) || page_flag_test(page, PG_referenced) ||
			    folio_mapped(folio) || page_flag_test(page, PG_locked) || page_flag_test(page, PG_dirty) ||
			    page_flag_test(page, PG_writeback)) {
				// Not back to the oldest generation.
				folio_flags_update(folio, LRU_GEN_ACCESS_BITS, 1UL << PG_active);
				continue;
			}
			// Kept for a passing reason: try once more.
			list_move(&page->lru, &clean);
			// The folio goes through evict_folio_list once more, so its pages are taken out of the
			// scan count to be counted once.
			rr->scanned -= folio_nr_pages(folio);
		}

		spin_lock_irq(&lruvec->lock);
		lru_return_batch(lruvec, &list);
		// Running the reverse map without the lock may have promoted folios through look-around.
		// Their pending counts are booked now that the lock is held.
		lru_gen_walk_flush(lruvec);
		if (!rr->target_cgroup)
			__count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, reclaimed);
		__count_vm_events(type ? PGSTEAL_FILE : PGSTEAL_ANON, reclaimed);
		spin_unlock_irq(&lruvec->lock);
		mem_cgroup_uncharge_list(&list);
		free_unreferenced_page_list(&list);
		INIT_LIST_HEAD(&list);

		if (list_empty(&clean))
			break;
		list_splice_init(&clean, &list);
		// The next round is the last: with this set nothing is moved to clean any more, so the
		// list stays empty and the loop ends.
		second_pass = true;
	}
	return scanned;
}

// Returns how many pages to scan in all, 0 to stop, or -1 when a new generation was opened
// instead, which lru_gen_reclaim_lruvec passes on as true.
long lru_gen_scan_budget(struct lruvec *lruvec, struct reclaim_request *rr, bool can_swap)
{
	struct lru_gen_state *lrugen = &lruvec->gen;
	unsigned long newest = READ_ONCE(lrugen->newest_seq);
	int first = can_swap ? 0 : 1;
	unsigned long first_oldest = READ_ONCE(lrugen->oldest_seq[first]);

	if (first_oldest + 2 <= newest) {
		unsigned long total = 0, young = 0, old = 0;
		for (int type = first; type < LRU_GEN_TYPES; type++)
			for (unsigned long seq = READ_ONCE(lrugen->oldest_seq[type]); seq <= newest; seq++) {
				unsigned long size = 0;
				for (int zone = 0; zone < LRU_GEN_ZONES; zone++)
					size += (unsigned long)lru_gen_size(lrugen, lru_gen_from_seq(seq), type, zone);
				total += size;
				if (seq == newest)
					young += size;
				else if (seq + 2 == newest)
					old += size;
			}
		// Take oldest 4, newest 6 and 1000 pages. With 600 young, 1200 exceeds 1000 and the vector
		// ages. With 300 young and 200 old, 800 is below 1000 and it ages too. With 300 of each
		// neither test holds and 1000 >> priority is scanned. Four generations skip the tests.
		long budget = (long)(total >> rr->priority);
		// Three generations, lopsided toward the young or away from the
		// old: a new generation spreads them out before more is evicted.
		if (newest <= first_oldest + 2 && (young * 2 > total || old * 4 < total) && rr->priority != DEF_PRIORITY)
			goto age;
		return budget;
	}
	// Only two generations are left. The first, lightest pass gives up here, and aging waits until
	// reclaim comes back at another priority.
	if (rr->priority == DEF_PRIORITY)
		return 0;
age:
	return lru_gen_try_age(lruvec, can_swap) ? -1 : 0;
}

bool lru_gen_should_stop(struct lruvec *lruvec, struct reclaim_request *rr)
{
	if (rr->target_cgroup && !mem_cgroup_is_root(rr->target_cgroup))
		return false;
	// Twice the size of the wanted block: 2 pages for order 0, 1024 for order 9. With a target of
	// 32 pages, order 0 stops at 32 and order 9 at 1024.
	unsigned long goal = 2UL << rr->order;
	if (rr->reclaimed >= (rr->target_pages > goal ? rr->target_pages : goal))
		return true;
	// kswapd balancing for order 0 may stop as soon as the zones are fine.
	if (!current_is_kswapd() || rr->order)
		return false;
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	for (int i = 0; i <= rr->highest_zone; i++) {
		struct zone *zone = &pgdat->zones[i];
		if (!managed_zone(zone))
			continue;
		if (!zone_watermark_met(zone, 0, high_wmark_pages(zone) + zone->boost + 32, rr->highest_zone, 0))
			return false;
	}
	return true;
}

// Evicts batch after batch until the budget is used up. The budget is worked out anew on each
// round, while scanned keeps adding up, so it is compared with the current size of the lists. True
// means the vector was aged; callers use that to move its cgroup to the young end.
bool lru_gen_reclaim_lruvec(struct lruvec *lruvec, struct reclaim_request *rr)
{
	int swappiness = reclaim_swappiness(lruvec, rr);
	unsigned long scanned = 0;

	// Without I/O anonymous pages cannot go: the file side first.
	if (swappiness && !(rr->gfp_mask & __GFP_IO))
		swappiness = 1;
	for (;;) {
		long budget = lru_gen_scan_budget(lruvec, rr, swappiness != 0);
		if (budget <= 0)
			return budget < 0;
		unsigned long delta = lru_gen_evict(lruvec, rr, swappiness);
		if (!delta)
			return false;
		scanned += delta;
		if (scanned >= (unsigned long)budget || lru_gen_should_stop(lruvec, rr))
			return false;
		cond_resched();
	}
}

/* ---- Address-space lists and walk buffers ----------------------------------- */

void lru_gen_track_mm(struct mm_struct *mm)
{
	// The controller is off: no owner cgroup, the global list.
	mm->gen_cgroup = nullptr;
	struct lru_gen_mm_list *mm_list = lru_gen_mm_list_of(nullptr);

	spin_lock(&mm_list->lock);
	for (struct pglist_data *pgdat = node_first(); pgdat; pgdat = node_next(pgdat)) {
		struct lru_gen_walk_state *ws = &node_lruvec(pgdat)->walk_state;
		if (ws->walk_tail == &mm_list->fifo)
			ws->walk_tail = &mm->gen_link;
	}
	list_add_tail(&mm->gen_link, &mm_list->fifo);
	spin_unlock(&mm_list->lock);
}

void lru_gen_remove_mm(struct mm_struct *mm)
{
	// A link that points to itself was not added or is already removed. A second call therefore
	// does nothing.
	if (list_empty(&mm->gen_link))
		return;
	struct lru_gen_mm_list *mm_list = lru_gen_mm_list_of(mm->gen_cgroup);

	spin_lock(&mm_list->lock);
	for (struct pglist_data *pgdat = node_first(); pgdat; pgdat = node_next(pgdat)) {
		struct lru_gen_walk_state *ws = &node_lruvec(pgdat)->walk_state;
		// A saved position must not stay on a link that leaves the list. The head steps back and
		// the tail forward, so both still name links on the list.
		if (ws->walk_head == &mm->gen_link)
			ws->walk_head = mm->gen_link.prev;
		if (ws->walk_tail == &mm->gen_link)
			ws->walk_tail = mm->gen_link.next;
	}
	list_del_init(&mm->gen_link);
	spin_unlock(&mm_list->lock);
	mm->gen_cgroup = nullptr;
}

void lru_gen_move_mm(struct mm_struct *mm)
{
	// Address spaces change lists only between memory cgroups.
	(void)mm;
	if (mem_cgroup_disabled())
		return;
}

static struct lru_gen_walk *current_walk(void)
{
	struct reclaim_progress *rp = current->reclaim_progress;
	return rp ? (struct lru_gen_walk *)rp->walk : nullptr;
}

struct lru_gen_walk *lru_gen_walk_attach(struct pglist_data *pgdat, bool force)
{
	struct reclaim_progress *rp = current->reclaim_progress;
	struct lru_gen_walk *walk;

	if (WARN_ON_ONCE(!rp))
		return nullptr;
	// kswapd uses the buffer embedded in its node and needs no allocation. Others keep the one
	// already attached or, with force, allocate one; the flags hold no reclaim bit, so this cannot
	// recurse into reclaim. A null result is allowed: look-around then moves folios one at a time.
	if (pgdat && current_is_kswapd()) {
		walk = &pgdat->kswapd_walk;
	} else {
		walk = (struct lru_gen_walk *)rp->walk;
		if (!walk && force)
			walk = (struct lru_gen_walk *)kzalloc(sizeof(*walk),
							      __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN);
	}
	rp->walk = walk;
	return walk;
}

void lru_gen_walk_detach(void)
{
	struct reclaim_progress *rp = current->reclaim_progress;

	if (!rp)
		return;
	auto *walk = (struct lru_gen_walk *)rp->walk;
	rp->walk = nullptr;
	// kswapd's buffer is part of the node and must not be freed. Counts still pending go away with
	// an allocated buffer, so lru_gen_walk_flush has to run before this.
	if (!current_is_kswapd())
		kfree(walk);
}

// Books the page moves that look-around collected without the vector lock; the caller must hold it
// now. If three single pages went from slot 1 to slot 3, the pending values are -3 and +3, and
// with only slot 3 young the classic inactive count falls by 3 and the active one rises by 3.
void lru_gen_walk_flush(struct lruvec *lruvec)
{
	struct lru_gen_walk *walk = current_walk();

	if (!walk || !walk->walk_batched)
		return;
	walk->lruvec = lruvec;
	for (int gen = 0; gen < LRU_GEN_SLOTS; gen++)
		for (int type = 0; type < LRU_GEN_TYPES; type++)
			for (int zone = 0; zone < LRU_GEN_ZONES; zone++) {
				int delta = walk->walk_pending[gen][type][zone];
				if (!delta)
					continue;
				walk->walk_pending[gen][type][zone] = 0;
				WRITE_ONCE(lruvec->gen.gen_pages[gen][type][zone],
					   lruvec->gen.gen_pages[gen][type][zone] + delta);
				enum lru_list lru = (enum lru_list)(2 * type + (lru_gen_is_young(lruvec, gen) ? 1 : 0));
				lru_account_size(lruvec, lru, zone, delta);
			}
	walk->walk_batched = 0;
}

/* ---- Look-around ------------------------------------------------------------ */

// Moves a folio to a generation in the flags alone; the old slot, or -1
// when it is on no generation list (then it is only marked referenced).
static int folio_set_gen(struct folio *folio, int gen)
{
	unsigned long old = __atomic_load_n(&folio->page.flags, __ATOMIC_RELAXED), nw;

	do {
		// A zero field means the folio is isolated or on a classic list, so it has no generation
		// to change and its use is noted in the flag instead.
		if (!(old & LRU_GEN_MASK)) {
			page_flag_set(&folio->page, PG_referenced);
			return -1;
		}
		nw = (old & ~(LRU_GEN_MASK | LRU_GEN_ACCESS_BITS)) | ((unsigned long)(gen + 1) << LRU_GEN_SHIFT);
	} while (!__atomic_compare_exchange_n(&folio->page.flags, &old, nw, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	return (int)((old & LRU_GEN_MASK) >> LRU_GEN_SHIFT) - 1;
}

// The window of entries around addr worth checking: the area's part of
// the page table, cut to 32 entries centred on addr where it is larger.
static void look_around_window(struct vm_area_struct *area, unsigned long addr, unsigned long *startp,
			       unsigned long *endp)
{
	const unsigned long span = 32UL << PAGE_SHIFT, half = span / 2;
	unsigned long start = addr & ~(PGDIR_SIZE - 1), end = (addr | (PGDIR_SIZE - 1));

	if (start < area->start)
		start = area->start;
	if (end > area->end - 1)
		end = area->end - 1;
	// Until here end was the last byte inside the window, which keeps the upper bound from
	// wrapping at the top of the address space. From here on it is the first byte after it.
	end += 1;
	if (end - start > span) {
		// An address 5 entries after the start gets the first 32 entries, one 10 entries before
		// the end gets the last 32, and one in the middle gets 16 entries before it and 16 from it
		// onwards.
		if (addr - start < half)
			end = start + span;
		else if (end - addr < half)
			start = end - span;
		else {
			start = addr - half;
			end = addr + half;
		}
	}
	*startp = start;
	*endp = end;
}

void lru_gen_scan_neighbour_ptes(struct folio_pte_walk_state *pvmw)
{
	struct folio *folio = page_folio(pfn_to_page(pvmw->pfn));
	struct vm_area_struct *area = pvmw->vma;
	struct pglist_data *pgdat = page_pgdat(&folio->page);
	struct lruvec *lruvec = node_lruvec(pgdat);
	int new_gen = lru_gen_from_seq(READ_ONCE(lruvec->gen.newest_seq));
	bool can_swap = !folio_is_file_lru(folio);
	unsigned long start, end;

	if (area->vm_flags & VM_SPECIAL)
		return;
	struct lru_gen_walk *walk = current_walk();
	look_around_window(area, pvmw->address, &start, &end);
	// The window stays inside one page table, so stepping back from the entry of address is valid:
	// an address 5 pages after start means 5 entries back.
	pte_t *pte = pvmw->pte - ((pvmw->address - start) >> PAGE_SHIFT);

	for (unsigned long addr = start; addr != end; addr += PAGE_SIZE, pte++) {
		pte_t entry = READ_ONCE(*pte);
		unsigned long pfn = pte_pfn(entry);

		if (!pte_present(entry) || pfn == zero_page_pfn())
			continue;
		if (entry & PTE_SPECIAL) {
			WARN_ON_ONCE(1);
			continue;
		}
		if (!pfn_valid(pfn)) {
			WARN_ON_ONCE(1);
			continue;
		}
		if (!(entry & PTE_ACCESSED))
			continue;
		struct folio *f = page_folio(pfn_to_page(pfn));
		if (page_pgdat(&f->page) != pgdat)
			continue;
		// A file folio's look-around leaves anonymous neighbours to swap-capable reclaim.
		if (!can_swap && !folio_is_file_lru(f))
			continue;
		// The entry was read earlier, so its accessed bit may have been cleared since. In that
		// case someone else has dealt with this use.
		if (!pte_clear_young_flush(area, addr, pte))
			continue;
		struct page *fp = &f->page;
		// The dirty state seen in the entry is passed on to the folio, except for swap-backed
		// anonymous folios that are not in the swap cache yet.
		if ((entry & PTE_DIRTY) && !page_flag_test(fp, PG_dirty) &&
		    !(folio_test_anon(f) && page_flag_test(fp, PG_swapbacked) && !page_flag_test(fp, PG_swapcache)))
			folio_mark_dirty(f);
		if (walk) {
			int old_gen = folio_set_gen(f, new_gen);
			// A large folio can be mapped by several entries of the window. The first one moves it
			// and books all its pages; later ones find it in new_gen already and add nothing.
			if (old_gen >= 0 && old_gen != new_gen) {
				int type = folio_lru_type(f), zone = folio_zonenum(f), delta = (int)folio_nr_pages(f);
				walk->walk_batched++;
				walk->walk_pending[old_gen][type][zone] -= delta;
				walk->walk_pending[new_gen][type][zone] += delta;
			}
		} else {
			int gen = folio_lru_gen(f);
			if (gen < 0)
				page_flag_set(fp, PG_referenced);
			else if (gen != new_gen)
				folio_move_to_active(f);
		}
	}
	// The bloom filters that would remember dense tables are never
	// allocated: page tables are not walked.
}

/* ---- Control files ---------------------------------------------------------- */

static ssize_t min_ttl_ms_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	// Wraps above 2^32 ms as the stored value allows; kept in 32 bits like the file.
	return sprintf(buf, "%u\n", (unsigned int)jiffies_to_msecs(READ_ONCE(min_ttl_jiffies)));
}

static ssize_t min_ttl_ms_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t len)
{
	unsigned int msecs;

	if (kstrtouint(buf, 0, &msecs))
		return -EINVAL;
	WRITE_ONCE(min_ttl_jiffies, msecs_to_jiffies(msecs));
	return (ssize_t)len;
}

static ssize_t enabled_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "0x%04x\n", lru_gen_caps_read());
}

static ssize_t enabled_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t len)
{
	unsigned int caps;
	// Setting this bit turns 'Y' (0x59) into 'y' (0x79), so either case is accepted. Digits
	// already have it set and pass through to kstrtouint.
	char c = (char)(buf[0] | 0x20);

	if (c == 'n')
		caps = 0;
	else if (c == 'y')
		caps = ~0U;
	else if (kstrtouint(buf, 0, &caps))
		return -EINVAL;
	lru_gen_caps_write(caps);
	return (ssize_t)len;
}

static struct kobj_attribute lru_gen_min_ttl_attr = __ATTR(min_ttl_ms, 0644, min_ttl_ms_show, min_ttl_ms_store);
static struct kobj_attribute lru_gen_enabled_attr = __ATTR(enabled, 0644, enabled_show, enabled_store);
static struct attribute *lru_gen_attrs[] = { &lru_gen_min_ttl_attr.attr, &lru_gen_enabled_attr.attr, nullptr };
static const struct attribute_group lru_gen_attr_group = { .name = "lru_gen", .attrs = lru_gen_attrs };

// The debug files walk (cgroup, node) pairs: with the controller off, one
// pass without a cgroup over the nodes with memory (node 0).
static void *lru_gen_seq_start(struct seq_file *m, loff_t *pos)
{
	m->private_ = kmalloc(PATH_MAX, GFP_KERNEL);
	if (!m->private_)
		return ERR_PTR(-ENOMEM);
	return *pos == 0 ? node_lruvec(NODE_DATA(0)) : nullptr;
}

static void *lru_gen_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

static void lru_gen_seq_stop(struct seq_file *m, void *)
{
	kfree(m->private_);
	m->private_ = nullptr;
}

static void lru_gen_show_tiers(struct seq_file *m, struct lruvec *lruvec, unsigned long seq)
{
	struct lru_gen_state *lrugen = &lruvec->gen;

	for (int tier = 0; tier < LRU_GEN_TIERS; tier++) {
		seq_printf(m, "            %10d", tier);
		for (int type = 0; type < LRU_GEN_TYPES; type++) {
			unsigned long n[3] = {};
			const char *marks = "   ";
			// The row of the newest generation shows the averages, that of a type's oldest
			// generation the raw counts since the last fold, and rows in between print zeros.
			if (seq == lrugen->newest_seq) {
				n[0] = READ_ONCE(lrugen->avg_refaulted[type][tier]);
				n[1] = READ_ONCE(lrugen->avg_total[type][tier]);
				marks = "RT ";
			} else if (seq == lrugen->oldest_seq[type]) {
				n[0] = (unsigned long)atomic_long_read(&lrugen->refaulted_pages[type][tier]);
				n[1] = (unsigned long)atomic_long_read(&lrugen->evicted_pages[type][tier]);
				n[2] = tier ? READ_ONCE(lrugen->protected_pages[type][tier - 1]) : 0;
				marks = "rep";
			}
			for (int i = 0; i < 3; i++)
				seq_printf(m, " %10lu%c", n[i], marks[i]);
		}
		seq_puts(m, "\n");
	}
	seq_puts(m, "                      ");
	for (int i = 0; i < 6; i++) {
		bool newest = seq == lrugen->newest_seq;
		seq_printf(m, " %10lu%c", newest ? READ_ONCE(lruvec->walk_state.walk_stats[i]) : 0UL,
			   newest ? "LOYNFA"[i] : ' ');
	}
	seq_puts(m, "\n");
}

static int lru_gen_seq_show(struct seq_file *m, void *v)
{
	auto *lruvec = (struct lruvec *)v;
	struct lru_gen_state *lrugen = &lruvec->gen;
	// Both debug files share this function; the read-only one is recognised by its missing write
	// method.
	bool full = !m->file->f_op->write;
	unsigned long newest = READ_ONCE(lrugen->newest_seq);
	int nid = lruvec_pgdat(lruvec)->node_number;

	if (nid == 0)
		seq_printf(m, "memcg %5u %s\n", 0U, "");
	seq_printf(m, " node %5d\n", nid);
	// The full file shows the last four sequence numbers, 2 to 5 when newest is 5, even if some
	// are already retired; those get an 'x' below. The short file starts at the oldest anonymous
	// generation.
	unsigned long seq = full ? (newest < 3 ? 0 : newest - 3) : READ_ONCE(lrugen->oldest_seq[0]);
	for (; seq <= newest; seq++) {
		int gen = lru_gen_from_seq(seq);
		seq_printf(m, " %10lu %10u", seq, jiffies_to_msecs(jiffies - READ_ONCE(lrugen->birth[gen])));
		for (int type = 0; type < LRU_GEN_TYPES; type++) {
			unsigned long size = 0;
			for (int zone = 0; zone < LRU_GEN_ZONES; zone++)
				size += (unsigned long)lru_gen_size(lrugen, gen, type, zone);
			char mark = full && seq < READ_ONCE(lrugen->oldest_seq[type]) ? 'x' : ' ';
			seq_printf(m, " %10lu%c", size, mark);
		}
		seq_puts(m, "\n");
		if (full)
			lru_gen_show_tiers(m, lruvec, seq);
	}
	return 0;
}

static const struct seq_operations lru_gen_seq_ops = {
	.start = lru_gen_seq_start,
	.stop = lru_gen_seq_stop,
	.next = lru_gen_seq_next,
	.show = lru_gen_seq_show,
};

// One command; values the text left out are all ones.
static int lru_gen_run_command(char cmd, unsigned int memcg_id, unsigned int nid, unsigned long seq,
			       struct reclaim_request *rr, int swappiness, unsigned long opt)
{
	if (nid != 0)
		return -EINVAL;
	// Without the controller only the id 0 names a vector: the node's own.
	if (memcg_id != 0)
		return -EINVAL;
	struct lruvec *lruvec = node_lruvec(NODE_DATA(nid));
	struct lru_gen_state *lrugen = &lruvec->gen;

	if (swappiness < 0)
		swappiness = reclaim_swappiness(lruvec, rr);
	else if (swappiness > 200)
		return -EINVAL;

	switch (cmd) {
	case '+': {
		unsigned long newest = READ_ONCE(lrugen->newest_seq);
		// The command must name the current youngest generation. A smaller number means that aging
		// has already happened, so repeating a command is not an error.
		if (seq < newest)
			return 0;
		if (seq > newest)
			return -EINVAL;
		// With oldest 3 and newest 6 all slots are used, and aging would have to merge the oldest
		// generation, so it is refused unless opt is non-zero. A left-out opt arrives as all ones
		// and thus allows it.
		if (!opt && READ_ONCE(lrugen->oldest_seq[swappiness ? 0 : 1]) + LRU_GEN_SLOTS - 1 <= newest)
			return -ERANGE;
		lru_gen_try_age(lruvec, swappiness != 0);
		return 0;
	}
	case '-':
		// The two youngest generations cannot be evicted: with newest 6 the highest number
		// accepted is 4.
		if (seq + 2 > READ_ONCE(lrugen->newest_seq))
			return -EINVAL;
		rr->reclaimed = 0;
		for (;;) {
			if (signal_pending(current))
				return -EINTR;
			// Done when the named generation has been retired. The loop also ends once opt pages
			// are reclaimed or a batch makes no progress, and each of these counts as success.
			if (seq < READ_ONCE(lrugen->oldest_seq[swappiness ? 0 : 1]))
				return 0;
			if (rr->reclaimed >= opt)
				return 0;
			if (!lru_gen_evict(lruvec, rr, swappiness))
				return 0;
			cond_resched();
		}
	default:
		return -EINVAL;
	}
}

ssize_t lru_gen_run_commands(char *text, size_t len)
{
	struct reclaim_request rr = {};
	struct blk_plug plug;
	// Remembers whether the flag was already set, so that the end restores the task's own state
	// instead of clearing it blindly. While it is set, allocations made here do not enter reclaim
	// themselves.
	unsigned int saved = current->flags & PF_MEMALLOC;
	int err = 0;

	rr.allow_writepage = 1;
	rr.allow_unmap = 1;
	rr.allow_swap = 1;
	rr.highest_zone = 1;
	rr.gfp_mask = GFP_KERNEL;
	task_set_reclaim_progress(current, &rr.progress);
	current->flags |= PF_MEMALLOC;
	blk_start_plug(&plug);
	if (!lru_gen_walk_attach(nullptr, true)) {
		err = -ENOMEM;
		goto done;
	}

	for (char *piece = text, *next; piece; piece = next) {
		// Commands are separated by ',', ';' or a newline.
		next = piece;
		while (*next && *next != ',' && *next != ';' && *next != '\n')
			next++;
		if (*next)
			*next++ = '\0';
		else
			next = nullptr;
		char cmd;
		unsigned int memcg_id, nid, swappiness = ~0U;
		unsigned long seq, opt = ~0UL;
		int end = 0;

		piece = skip_spaces(piece);
		if (!*piece)
			continue;
		// The first four values are required. Each %n records how far parsing got, so after a
		// successful parse piece[end] is the terminator, and anything else there is unread text
		// and makes the command invalid.
		int n = sscanf(piece, "%c %u %u %lu %n %u %n %lu %n", &cmd, &memcg_id, &nid, &seq, &end, &swappiness,
			       &end, &opt, &end);
		if (n < 4 || piece[end]) {
			err = -EINVAL;
			break;
		}
		// Values above 200 are all mapped to 201, which lru_gen_run_command rejects. A plain cast
		// could turn a huge number negative, and it would then pass for a value that was left out.
		int sw = swappiness == ~0U ? -1 : swappiness > 200 ? 201 : (int)swappiness;
		err = lru_gen_run_command(cmd, memcg_id, nid, seq, &rr, sw, opt);
		// The first error ends the run, but commands before it have taken effect and are not
		// undone.
		if (err)
			break;
	}
done:
	lru_gen_walk_detach();
	blk_finish_plug(&plug);
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	task_set_reclaim_progress(current, nullptr);
	return err ? err : (ssize_t)len;
}

static ssize_t lru_gen_debug_write(struct file *, const char __user *src, size_t len, loff_t *)
{
	char *text = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (!text)
		return -ENOMEM;
	if (copy_from_user(text, src, len)) {
		kfree(text);
		return -EFAULT;
	}
	text[len] = '\0';
	ssize_t ret = lru_gen_run_commands(text, len);
	kfree(text);
	return ret;
}

static int lru_gen_debug_open(struct inode *, struct file *file) { return seq_open(file, &lru_gen_seq_ops); }

static const struct file_operations lru_gen_rw_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = lru_gen_debug_write,
	.open = lru_gen_debug_open,
	.release = seq_release,
};

static const struct file_operations lru_gen_ro_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = lru_gen_debug_open,
	.release = seq_release,
};

int lru_gen_setup(void)
{
	if (sysfs_create_group(mm_kobj, &lru_gen_attr_group))
		pr_err("vmscan: lru_gen: failed to create sysfs group\n");
	debugfs_create_file("lru_gen", 0644, nullptr, nullptr, &lru_gen_rw_fops);
	debugfs_create_file("lru_gen_full", 0444, nullptr, nullptr, &lru_gen_ro_fops);
	return 0;
}
late_initcall(lru_gen_setup);

/* ---- The node's order of cgroup vectors --------------------------------------- */

#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/shrinker.h>

// A bin's list ends in a marker that names its generation instead of null.
static struct hlist_node *bin_end_marker(int gen) { return (struct hlist_node *)(((unsigned long)gen << 1) | 1); }
// List nodes are aligned, so a real pointer has its lowest bit clear. The marker of generation 2
// is 5, and shifting it right by one gives 2 back.
static bool bin_is_end(const struct hlist_node *node) { return (unsigned long)node & 1; }
static int bin_end_gen(const struct hlist_node *node) { return (int)((unsigned long)node >> 1); }

static void bin_add_head(struct hlist_node *node, struct hlist_head *head)
{
	struct hlist_node *first = head->first;
	node->next = first;
	// The first entry of an empty bin is the marker, which is not a pointer and must not be
	// written through.
	if (!bin_is_end(first))
		first->pprev = &node->next;
	node->pprev = &head->first;
	// Published with release order after the node's own links are set, so a walker under RCU that
	// finds the node also finds a usable next.
	__atomic_store_n(&head->first, node, __ATOMIC_RELEASE);
}

static void bin_add_tail(struct hlist_node *node, struct hlist_head *head)
{
	struct hlist_node **pprev = &head->first;
	// There is no tail pointer, so the end is searched for. The marker found there becomes the
	// node's next and keeps the bin terminated.
	while (!bin_is_end(*pprev))
		pprev = &(*pprev)->next;
	node->next = *pprev;
	node->pprev = pprev;
	__atomic_store_n(pprev, node, __ATOMIC_RELEASE);
}

// Unlinks but keeps the forward link: a walker standing on the node goes on
// from it, into whatever list the node is moved to next.
static void bin_del(struct hlist_node *node)
{
	struct hlist_node *next = node->next;
	WRITE_ONCE(*node->pprev, next);
	if (!bin_is_end(next))
		next->pprev = node->pprev;
	// A null pprev is what bin_linked tests, and it lets release and rotation notice a vector that
	// has already left.
	node->pprev = nullptr;
}

static bool bin_linked(const struct hlist_node *node) { return node->pprev != nullptr; }

// A random bin spreads the cgroups so that concurrent walkers start apart.
static int random_bin(void) { return get_random_u8() >> 5; }

// The node a vector belongs to (set for cgroup vectors, implied for the node's own).
static struct pglist_data *lruvec_node(struct lruvec *lruvec) { return lruvec->node ? lruvec->node : lruvec_pgdat(lruvec); }

void lru_gen_setup_node(struct pglist_data *pgdat)
{
	struct cgroup_gen_lru *order = &pgdat->cgroup_gen_lru;

	memset(order, 0, sizeof(*order));
	spin_lock_init(&order->lock);
	for (int gen = 0; gen < CGROUP_GENS; gen++)
		for (int bin = 0; bin < CGROUP_BINS; bin++)
			order->cgroup_bins[gen][bin].first = bin_end_marker(gen);
}

// The oldest cgroup generation emptied: the next one becomes the oldest.
static void cgroup_gen_count_out(struct cgroup_gen_lru *order, int gen)
{
	// Emptying a younger generation changes nothing. The count is tested, not the lists, so
	// callers must have finished all their count changes before the call.
	if (!order->nr_cgroups[gen] && (unsigned long)gen == order->cgroup_seq % CGROUP_GENS)
		WRITE_ONCE(order->cgroup_seq, order->cgroup_seq + 1);
}

void cgroup_gen_add_lruvec(struct lruvec *lruvec)
{
	struct cgroup_gen_lru *order = &lruvec_node(lruvec)->cgroup_gen_lru;
	int bin = random_bin();
	unsigned long flags;

	spin_lock_irqsave(&order->lock, flags);
	// A new vector joins the oldest generation, at the tail of its bin, so it comes up in the
	// current round but after those already waiting there.
	int gen = (int)(order->cgroup_seq % CGROUP_GENS);
	WRITE_ONCE(lruvec->gen.cgroup_gen, (u8)gen);
	WRITE_ONCE(lruvec->gen.cgroup_seg, (u8)CGROUP_SEG_NONE);
	bin_add_tail(&lruvec->gen.cgroup_link, &order->cgroup_bins[gen][bin]);
	order->nr_cgroups[gen]++;
	spin_unlock_irqrestore(&order->lock, flags);
}

void cgroup_gen_release_lruvec(struct lruvec *lruvec)
{
	struct cgroup_gen_lru *order = &lruvec_node(lruvec)->cgroup_gen_lru;
	unsigned long flags;

	spin_lock_irqsave(&order->lock, flags);
	// A vector may be released twice, once by lru_gen_reclaim_many when its cgroup is dying and
	// once by cgroup_gen_release. The second call finds it unlinked and leaves the count alone.
	if (bin_linked(&lruvec->gen.cgroup_link)) {
		int gen = lruvec->gen.cgroup_gen;
		bin_del(&lruvec->gen.cgroup_link);
		order->nr_cgroups[gen]--;
		cgroup_gen_count_out(order, gen);
	}
	spin_unlock_irqrestore(&order->lock, flags);
}

void cgroup_gen_rotate(struct lruvec *lruvec, enum cgroup_gen_op op)
{
	struct cgroup_gen_lru *order = &lruvec_node(lruvec)->cgroup_gen_lru;
	int bin = random_bin();
	unsigned long flags;

	spin_lock_irqsave(&order->lock, flags);
	// Released meanwhile: it has left the order for good.
	if (!bin_linked(&lruvec->gen.cgroup_link)) {
		spin_unlock_irqrestore(&order->lock, flags);
		return;
	}
	// HEAD and TAIL keep the generation and record the segment. OLD and YOUNG change the
	// generation and reset the segment to none. In all four cases the vector goes to a newly drawn
	// bin, at the head for HEAD and OLD and at the tail for the others.
	int old_gen = lruvec->gen.cgroup_gen, new_gen = old_gen, seg = CGROUP_SEG_NONE;
	switch (op) {
	case CGROUP_GEN_HEAD:
		seg = CGROUP_SEG_HEAD;
		break;
	case CGROUP_GEN_TAIL:
		seg = CGROUP_SEG_TAIL;
		break;
	case CGROUP_GEN_OLD:
		new_gen = (int)(order->cgroup_seq % CGROUP_GENS);
		break;
	case CGROUP_GEN_YOUNG:
		new_gen = (int)((order->cgroup_seq + 1) % CGROUP_GENS);
		break;
	default:
		WARN_ON_ONCE(1);
	}
	WRITE_ONCE(lruvec->gen.cgroup_seg, (u8)seg);
	WRITE_ONCE(lruvec->gen.cgroup_gen, (u8)new_gen);
	bin_del(&lruvec->gen.cgroup_link);
	if (op == CGROUP_GEN_HEAD || op == CGROUP_GEN_OLD)
		bin_add_head(&lruvec->gen.cgroup_link, &order->cgroup_bins[new_gen][bin]);
	else
		bin_add_tail(&lruvec->gen.cgroup_link, &order->cgroup_bins[new_gen][bin]);
	// Both counts change before the test. A vector that leaves and rejoins the oldest generation
	// brings the count back to its old value, so the sequence does not move on by mistake.
	order->nr_cgroups[old_gen]--;
	order->nr_cgroups[new_gen]++;
	cgroup_gen_count_out(order, old_gen);
	spin_unlock_irqrestore(&order->lock, flags);
}

void cgroup_gen_online(struct mem_cgroup *memcg)
{
	for (struct pglist_data *pgdat = node_first(); pgdat; pgdat = node_next(pgdat))
		cgroup_gen_add_lruvec(memcg_lruvec(memcg, pgdat));
}

// An offline cgroup's memory is reclaimed first.
void cgroup_gen_offline(struct mem_cgroup *memcg)
{
	for (struct pglist_data *pgdat = node_first(); pgdat; pgdat = node_next(pgdat))
		cgroup_gen_rotate(memcg_lruvec(memcg, pgdat), CGROUP_GEN_OLD);
}

void cgroup_gen_release(struct mem_cgroup *memcg)
{
	for (struct pglist_data *pgdat = node_first(); pgdat; pgdat = node_next(pgdat))
		cgroup_gen_release_lruvec(memcg_lruvec(memcg, pgdat));
}

void cgroup_gen_soft_reclaim(struct mem_cgroup *memcg, struct pglist_data *pgdat)
{
	struct lruvec *lruvec = memcg_lruvec(memcg, pgdat);
	if (READ_ONCE(lruvec->gen.cgroup_seg) != CGROUP_SEG_HEAD)
		cgroup_gen_rotate(lruvec, CGROUP_GEN_HEAD);
}

enum cgroup_gen_op lru_gen_reclaim_one(struct lruvec *lruvec, struct reclaim_request *rr)
{
	unsigned long scanned = rr->scanned, reclaimed = rr->reclaimed;
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);

	// Protections as kswapd's aging last computed them.
	if (cgroup_below_min(memcg))
		return CGROUP_GEN_YOUNG;
	if (cgroup_below_low(memcg)) {
		// The first time, a cgroup below its low protection is put off to the tail. If it comes up
		// again from there the others did not yield enough, so the breach is counted and it is
		// reclaimed after all.
		if (READ_ONCE(lruvec->gen.cgroup_seg) != CGROUP_SEG_TAIL)
			return CGROUP_GEN_TAIL;
		cgroup_low_event(memcg);
	}

	bool success = lru_gen_reclaim_lruvec(lruvec, rr);
	shrink_slab_pass(rr->gfp_mask, 0, memcg, rr->priority);
	if (!rr->user_requested)
		memcg_pressure_report(rr->gfp_mask, memcg, false, rr->scanned - scanned, rr->reclaimed - reclaimed);
	struct reclaim_progress *rp = current->reclaim_progress;
	// Slab pages freed by the pass above are added to the request and then cleared, so that the
	// next vector does not add them again.
	if (rp && reclaim_for_root(rr)) {
		rr->reclaimed += rp->slab_reclaimed;
		rp->slab_reclaimed = 0;
	}
	// The vector was aged, so an online cgroup moves to the young end. An offline one falls
	// through to the last line and gets one more turn at the tail first.
	if (success && (mem_cgroup_disabled() || mem_cgroup_online(memcg)))
		return CGROUP_GEN_YOUNG;
	// Nothing was aged but there is still enough to reclaim, so the vector keeps its place for the
	// next round.
	if (!success && lru_gen_is_sizable(lruvec, rr))
		return CGROUP_GEN_NONE;
	// Too small to bother with for now: the tail first, then the young end.
	return READ_ONCE(lruvec->gen.cgroup_seg) == CGROUP_SEG_TAIL ? CGROUP_GEN_YOUNG : CGROUP_GEN_TAIL;
}

void lru_gen_reclaim_many(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	struct cgroup_gen_lru *order = &pgdat->cgroup_gen_lru;
	int gen = (int)(READ_ONCE(order->cgroup_seq) % CGROUP_GENS);
	int first_bin = random_bin(), bin = first_bin;

	for (;;) {
		enum cgroup_gen_op op = CGROUP_GEN_NONE;
		struct lruvec *held = nullptr;
		struct hlist_node *pos;
		bool stopped = false;

		rcu_read_lock();
		for (pos = __atomic_load_n(&order->cgroup_bins[gen][bin].first, __ATOMIC_ACQUIRE); !bin_is_end(pos);
		     pos = __atomic_load_n(&pos->next, __ATOMIC_ACQUIRE)) {
			struct lruvec *lruvec = container_of(pos, struct lruvec, gen.cgroup_link);

			// The previous vector moves only now that its successor was read.
			if (held) {
				if (op != CGROUP_GEN_NONE)
					cgroup_gen_rotate(held, op);
				memcg_put(lruvec_memcg(held));
				held = nullptr;
				op = CGROUP_GEN_NONE;
			}
			// The walk may have followed a moved node into another generation's list. Such vectors
			// are passed over until the end marker shows where the walk ended up.
			if (READ_ONCE(lruvec->gen.cgroup_gen) != gen)
				continue;
			// Dying: it leaves the order now instead of at release.
			if (!memcg_tryget(lruvec_memcg(lruvec))) {
				cgroup_gen_release_lruvec(lruvec);
				continue;
			}
			// The reference keeps the cgroup and its vector alive while reclaim runs outside RCU
			// and may sleep. It is dropped after the next vector was read, or after the loop.
			held = lruvec;
			rcu_read_unlock();
			op = lru_gen_reclaim_one(lruvec, rr);
			rcu_read_lock();
			if (lru_gen_should_stop(lruvec, rr)) {
				stopped = true;
				break;
			}
		}
		rcu_read_unlock();
		// The last vector of the bin, or the one at which the walk stopped, has not been moved
		// yet, as the loop does that when it reaches a successor.
		if (held) {
			if (op != CGROUP_GEN_NONE)
				cgroup_gen_rotate(held, op);
			memcg_put(lruvec_memcg(held));
		}
		if (stopped)
			return;
		// Ended on another generation's list: a vector was moved under us.
		if (bin_end_gen(pos) != gen)
			continue;
		// Goes once round the bins from the random start: with eight bins and a start at 6 the
		// order is 6, 7, 0 and so on up to 5.
		bin = (bin + 1) % CGROUP_BINS;
		if (bin == first_bin)
			return;
	}
}

void lru_gen_reclaim_node(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	unsigned long saved = rr->reclaimed;

	// A request that may neither write nor unmap is not served here, and rr->reclaimed stays as it
	// was.
	if (rr->allow_writepage && rr->allow_unmap) {
		struct blk_plug plug;

		// Folios still waiting in this CPU's batches are put on the lists first, so that the scan
		// can see them.
		lru_drain_local();
		blk_start_plug(&plug);
		lru_gen_walk_attach(pgdat, rr->user_requested);
		lru_gen_initial_priority(pgdat, rr);
		// kswapd's stop test counts this call's pages only.
		if (current_is_kswapd())
			rr->reclaimed = 0;
		if (mem_cgroup_disabled())
			lru_gen_reclaim_one(memcg_lruvec(nullptr, pgdat), rr);
		else
			lru_gen_reclaim_many(pgdat, rr);
		if (current_is_kswapd())
			rr->reclaimed += saved;
		lru_gen_walk_detach();
		blk_finish_plug(&plug);
	}
	// saved is the count at entry, and kswapd's figure has been restored to the full sum by now,
	// so this holds only if the call itself reclaimed something.
	if (rr->reclaimed > saved)
		pgdat->kswapd_failures = 0;
}

void lru_gen_reclaim_cgroup_lruvec(struct lruvec *lruvec, struct reclaim_request *rr)
{
	struct blk_plug plug;

	lru_drain_local();
	blk_start_plug(&plug);
	lru_gen_walk_attach(nullptr, rr->user_requested);
	// Reclaim aimed at a cgroup uses the shared order too: a vector that was aged here moves to
	// the young end, so node reclaim comes to it later.
	if (lru_gen_reclaim_lruvec(lruvec, rr))
		cgroup_gen_rotate(lruvec, CGROUP_GEN_YOUNG);
	lru_gen_walk_detach();
	blk_finish_plug(&plug);
}
