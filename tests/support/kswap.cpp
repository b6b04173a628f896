// Swap areas for host tests (see kswap.h).
#include "ktest.h"
#include "support/kswap.h"
#include "support/kboot.h"
#include "support/ktask.h"

#include <zelvo/blkdev.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/vmalloc.h>
#include <zelvo/list_lru.h>
#include <zelvo/rmap.h>

// Builds swap areas by hand, takes them down and reads back slot use counts. After kswap_boot,
// kswap_area_add fills the slot map, the cluster list and the limits, and enables the area last.
// kswap_area_remove goes the other way: it stops allocation, drains the slot caches, checks that
// no reference is left and only then frees the tables.
void kswap_boot()
{
	ktest_process_boot();
	// Swap I/O takes its bios from fs_bio_set.
	ktest_bio_boot();
	ASSERT_EQ(swap_areas_init(), 0);
	// The swap cache keeps its shadow-only index nodes on the working-set list.
	if (!shadow_nodes.nodes)
		ASSERT_EQ(workingset_init(), 0);
}

struct swap_info_struct *kswap_area_add(const kswap_area_spec &spec)
{
	struct swap_info_struct *si = swap_area_alloc();
	EXPECT_FALSE(IS_ERR(si));
	if (IS_ERR(si))
		return nullptr;
	unsigned int maxpages = spec.slots;
	unsigned int nr_clusters = (maxpages + SWAP_CLUSTER_SLOTS - 1) / SWAP_CLUSTER_SLOTS;

	si->bdev = spec.bdev;
	if (spec.bdev)
		si->flags |= SWP_BLKDEV;
	si->lowest_bit = 1;
	si->next_scan = 1;
	si->cluster_countdown = 0;
	si->highest_bit = maxpages - 1;
	si->use_map = (u8 *)vzalloc(maxpages);
	if (spec.solid) {
		si->flags |= SWP_SOLIDSTATE;
		si->next_scan_percpu = alloc_percpu(unsigned int);
		*this_cpu_ptr(si->next_scan_percpu) = spec.first_scan;
		si->clusters = (struct swap_cluster_word *)kvcalloc(nr_clusters, sizeof(struct swap_cluster_word),
								    GFP_KERNEL);
		si->cpu_cluster = alloc_percpu(struct swap_cpu_cluster);
		this_cpu_ptr(si->cpu_cluster)->index.word = SWAP_CLUSTER_END;
	} else {
		atomic_inc(&nr_rotate_swap);
	}
	si->free_clusters.head.word = si->free_clusters.tail.word = SWAP_CLUSTER_END;
	si->discard_clusters.head.word = si->discard_clusters.tail.word = SWAP_CLUSTER_END;

	// Slots that are never used count in their clusters: the bad ones, the
	// header, the tail past the last slot.
	std::vector<unsigned int> used(nr_clusters);
	// Slot 0 is already taken off here, so 600 slots with two bad ones leave 597. Bad slots must
	// lie from 1 to maxpages - 1 and be listed once, as a duplicate would be subtracted twice.
	unsigned int good = maxpages - 1;
	for (unsigned int b : spec.bad) {
		si->use_map[b] = SWAP_MAP_BAD;
		used[b / SWAP_CLUSTER_SLOTS]++;
		good--;
	}
	si->use_map[0] = SWAP_MAP_BAD;
	used[0]++;
	// Counting the padding as used keeps a partial last cluster off the free list.
	for (unsigned int s = maxpages; s < nr_clusters * SWAP_CLUSTER_SLOTS; s++)
		used[s / SWAP_CLUSTER_SLOTS]++;
	si->max = maxpages;
	si->usable_pages = good;
	EXPECT_EQ(add_swap_extent(si, 0, maxpages, 0), 1);
	if (si->clusters) {
		for (unsigned int i = 0; i < nr_clusters; i++) {
			if (used[i]) {
				// The bits above the low byte hold a use count here, but the next cluster's index
				// on the free list. With clusters 1 and 2 free, head is 1 << 8, cluster 1 links to
				// 2 << 8 and tail is 2 << 8.
				si->clusters[i].word = used[i] << 8;
				continue;
			}
			si->clusters[i].word = SWAP_CLUSTER_FREE;
			if (si->free_clusters.head.word & SWAP_CLUSTER_END)
				si->free_clusters.head.word = i << 8;
			else
				si->clusters[si->free_clusters.tail.word >> 8].word = i << 8 | SWAP_CLUSTER_FREE;
			si->free_clusters.tail.word = i << 8;
		}
	}
	if (spec.page_discard)
		si->flags |= SWP_DISCARDABLE | SWP_PAGE_DISCARD;
	si->prio = (s16)spec.prio;
	// The list sorts in ascending order, so the negated priority puts the highest first.
	si->active_node.prio = -spec.prio;
	si->avail_node[0].prio = -spec.prio;
	EXPECT_EQ(swap_cache_spaces_create((unsigned int)si->type, maxpages), 0);
	percpu_ref_resurrect(&si->area_refs);
	enable_swap_area(si);
	enable_swap_slots_cache();
	return si;
}

void kswap_area_remove(struct swap_info_struct *si)
{
	swap_area_avail_del(si);
	plist_del(&si->active_node, &swap_active_list);
	// Slots in use left the free count when allocated, so this takes them off twice until
	// used_slots is added back below. With 100 usable and 10 in use, 90 becomes -10, then 0.
	atomic_long_sub(si->usable_pages, &nr_swap_pages);
	total_swap_pages -= si->usable_pages;
	si->flags &= ~SWP_WRITEOK;
	// The caches give their slots back.
	slot_caches_disable_locked();
	slot_caches_reenable_unlock();
	flush_work(&si->discard_work);

	percpu_ref_kill(&si->area_refs);
	// The kill completes only after an RCU grace period, so one is ended by hand before refs_gone
	// is checked.
	rcu_test_end_grace_period();
	EXPECT_TRUE(completion_done(&si->refs_gone)) << "a reference on the area is still held";
	reinit_completion(&si->refs_gone);
	// What the test left in use no longer counts as free.
	atomic_long_add(si->used_slots, &nr_swap_pages);

	swap_continuations_free(si);
	swap_extents_destroy(si);
	if (!si->clusters)
		atomic_dec(&nr_rotate_swap);
	vfree(si->use_map);
	kvfree(si->clusters);
	free_percpu(si->next_scan_percpu);
	free_percpu(si->cpu_cluster);
	swap_cache_spaces_free((unsigned int)si->type);
	si->use_map = nullptr;
	si->clusters = nullptr;
	si->next_scan_percpu = nullptr;
	si->cpu_cluster = nullptr;
	si->max = si->usable_pages = si->used_slots = 0;
	si->lowest_bit = si->highest_bit = 0;
	si->bdev = nullptr;
	si->flags = 0;
}

std::vector<u8> kswap_cont_bytes(struct swap_info_struct *si, unsigned long offset)
{
	std::vector<u8> bytes;
	// Continuation pages hang off the map page that holds the slot's byte, and keep its further
	// digits at the same in-page position. With 4096-byte pages, slot 5000 is byte 904 of the
	// second map page.
	struct page *head = vmalloc_to_page(si->use_map + offset);
	if (head->private_ != SWP_CONTINUED)
		return bytes;
	struct page *page;
	list_for_each_entry(page, &head->lru, lru)
		bytes.push_back(((u8 *)page_address(page))[offset % PAGE_SIZE]);
	return bytes;
}

unsigned long kswap_use_count(struct swap_info_struct *si, unsigned long offset)
{
	u8 byte = si->use_map[offset] & ~SWAP_HAS_CACHE;
	// The map byte is the lowest digit and each continuation byte a higher one. Were SWAP_MAP_MAX
	// 62, a continued 5 followed by a 2 would give 5 + 2 * 63 = 131.
	unsigned long count = byte & ~COUNT_CONTINUED, weight = SWAP_MAP_MAX + 1;
	bool more = byte & COUNT_CONTINUED;
	for (u8 b : kswap_cont_bytes(si, offset)) {
		// A continuation page serves a whole page of slots, so bytes can exist past this slot's
		// last digit.
		if (!more)
			break;
		count += (b & SWAP_CONT_MAX) * weight;
		weight *= SWAP_CONT_MAX + 1;
		more = b & COUNT_CONTINUED;
	}
	return count;
}

void kswap_cache_insert(struct folio *folio, swp_entry_t entry)
{
	// The caller may already hold the lock; it is released below only if taken here.
	bool locked = folio_trylock(folio);
	page_flag_set(&folio->page, PG_swapbacked);
	EXPECT_EQ(swap_cache_insert_folio(folio, entry, GFP_KERNEL, nullptr), 0);
	if (locked)
		folio_unlock(folio);
}
