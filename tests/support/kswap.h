/*
 * Swap areas for host tests, built as swap-on builds them (a record with
 * its type, the use map, cluster words on solid-state areas, one extent
 * over the device, the swap-cache spaces) and enabled with enable_swap_area; removing one does
 * what swap-off does to the lists, counters and records. Remove areas
 * only after the address spaces that hold their entries are gone.
 * Include after the system headers.
 */
#pragma once

#include <vector>

#include <zelvo/swap.h>

struct block_device;

struct kswap_area_spec {
	/* Slots, the header slot 0 included. */
	unsigned int slots = 1024;
	int prio = -2;
	/* Cluster allocation (a non-rotational device). */
	bool solid = false;
	/* Free clusters are discarded (needs a device that discards). */
	bool page_discard = false;
	struct block_device *bdev = nullptr;
	/* Slots the header lists as bad. */
	std::vector<unsigned int> bad;
	/* Where each CPU's scan starts on a solid-state area. */
	unsigned int first_scan = 1;
};

/* Boots what the swap code needs (once): the process boot, the swap and working-set start-ups. */
void kswap_boot();
struct swap_info_struct *kswap_area_add(const kswap_area_spec &spec);
void kswap_area_remove(struct swap_info_struct *si);
/*
 * Puts a swap-backed folio in the swap cache at entry, as swap-out does:
 * the cache's references, its flag and the entry in the folio, the folio in
 * the cache's space (locked for the insert, as it is left).
 */
void kswap_cache_insert(struct folio *folio, swp_entry_t entry);
/* The slot's whole use count, continuation pages included. */
unsigned long kswap_use_count(struct swap_info_struct *si, unsigned long offset);
/* The continuation bytes of a slot, level by level (every page of the list). */
std::vector<u8> kswap_cont_bytes(struct swap_info_struct *si, unsigned long offset);
