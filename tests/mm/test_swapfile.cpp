// Swap areas: entries and look-ups with their messages, the on-disk header
// (one written by the host's mkswap among them), extents, the use counts
// with continuation pages, and slot allocation over rotating and
// solid-state areas, priorities, discards and the release path.
#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kswap.h"
#include "sim/ram_bdev.h"
#include "support/kwarn.h"
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/vmalloc.h>
#include <zelvo/sprintf.h>
#include <zelvo/percpu.h>
#include <zelvo/syscalls.h>
#include <uapi/sysinfo.h>

namespace {

// Areas made through add() are removed in TearDown, which then expects the global slot counts to
// be zero again. A test that changes a counter or a map byte by hand must therefore undo it, and
// one that removes its area itself must clear areas.
struct swap_areas : ::testing::Test {
	std::vector<struct swap_info_struct *> areas;
	static void SetUpTestSuite()
	{
		// Disks live on the "bdev" file system: the VFS comes up first.
		ktest_vfs_boot();
		// The discard test needs worker threads, as freed clusters are discarded from a work item.
		ktest_workers_boot();
		kswap_boot();
	}
	struct swap_info_struct *add(kswap_area_spec spec)
	{
		struct swap_info_struct *si = kswap_area_add(spec);
		areas.push_back(si);
		return si;
	}
	void TearDown() override
	{
		for (auto *si : areas)
			kswap_area_remove(si);
		EXPECT_EQ(atomic_long_read(&nr_swap_pages), 0);
		EXPECT_EQ(total_swap_pages, 0);
	}
	static u8 byte(struct swap_info_struct *si, unsigned long offset) { return si->use_map[offset]; }
	static swp_entry_t entry_of(struct swap_info_struct *si, unsigned long offset)
	{
		return swp_entry(si->type, offset);
	}
	// One slot from the areas, its byte the cache bit alone.
	static swp_entry_t take_one()
	{
		swp_entry_t e = { 0 };
		// The return value is the number of slots obtained, which may be lower than the number
		// asked for.
		EXPECT_EQ(swap_slots_allocate(1, &e), 1);
		return e;
	}
	// A slot with one user and no cached page.
	static swp_entry_t one_user(struct swap_info_struct *si)
	{
		swp_entry_t e = take_one();
		// The user is added before the cache's claim goes. In the other order the byte would fall
		// to 0 and the slot would be freed.
		EXPECT_EQ(swap_entry_duplicate(e), 0);
		swap_cache_unclaim(si, e);
		EXPECT_EQ(byte(si, swp_offset(e)), 1);
		return e;
	}
	// Drops n users one by one.
	static void release(swp_entry_t e, unsigned long n)
	{
		for (unsigned long i = 0; i < n; i++)
			swap_entry_release(e);
	}
};

} // namespace

/* ---- Entries and look-ups ------------------------------------------------- */

TEST_F(swap_areas, lookups_and_their_messages)
{
	struct swap_info_struct *si = add({ .slots = 64 });
	KlogCapture log;

	EXPECT_EQ(get_swap_device({ 0 }), nullptr);
	EXPECT_EQ(_swap_info_get({ 0 }), nullptr);
	EXPECT_TRUE(log.lines().empty()) << "entry 0 is silent";

	// The type in 0x70000000 is higher than that of 0x6c000001, which has the last valid type, so
	// the look-ups refuse it before they look for an area. swap_entry_area refuses it silently,
	// which is why only two lines are logged.
	EXPECT_EQ(get_swap_device({ 0x70000000 }), nullptr);
	EXPECT_EQ(_swap_info_get({ 0x70000000 }), nullptr);
	EXPECT_EQ(swap_entry_area({ 0x70000000 }), nullptr);
	ASSERT_EQ(log.lines().size(), 2u);
	EXPECT_EQ(log.lines()[0].text, "get_swap_device: Bad swap file entry 70000000");
	EXPECT_EQ(log.lines()[0].level, 3);
	EXPECT_EQ(log.lines()[1].text, "_swap_info_get: Bad swap file entry 70000000");

	log.clear();
	char want[80];
	// Slots run from 0 to max - 1, so max itself, here 64, is the first bad offset. Offset 63 is
	// looked up with success further down.
	swp_entry_t at_max = entry_of(si, si->max);
	EXPECT_EQ(get_swap_device(at_max), nullptr);
	snprintf(want, sizeof(want), "get_swap_device: Bad swap offset entry %08lx", at_max.val);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	// Slot 5 is inside the area but has no user. _swap_info_get refuses such a slot;
	// get_swap_device checks only the range and would accept it.
	EXPECT_EQ(_swap_info_get(entry_of(si, 5)), nullptr);
	snprintf(want, sizeof(want), "_swap_info_get: Unused swap offset entry %08lx", entry_of(si, 5).val);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	// The type is in range here, but no area was ever made for it.
	EXPECT_EQ(get_swap_device({ (MAX_SWAPFILES - 1UL) << SWP_TYPE_SHIFT | 1 }), nullptr) << "no record";
	EXPECT_TRUE(log.contains("get_swap_device: Bad swap file entry 6c000001")) << log.joined();

	// A held reference keeps the area; swap_type_to_area needs none.
	struct swap_info_struct *got = get_swap_device(entry_of(si, si->max - 1));
	EXPECT_EQ(got, si);
	// A successful get_swap_device holds the area against swap-off until this call.
	put_swap_device(got);
	EXPECT_EQ(swap_type_to_area(si->type), si);
	EXPECT_EQ(swap_type_to_area(MAX_SWAPFILES), nullptr);

	// A page's index in the swap cache is its slot, page by page.
	struct page *p = alloc_page(GFP_KERNEL);
	// A swap cache page keeps its entry in private_. It is cleared again before the page is freed.
	p->private_ = entry_of(si, 7).val;
	EXPECT_EQ(__page_file_index(p), 7ul);
	EXPECT_EQ(folio_swap_area(page_folio(p)), si);
	p->private_ = 0;
	__free_page(p);
}

TEST_F(swap_areas, a_switched_off_area_refuses_its_entries)
{
	struct swap_info_struct *si = add({ .slots = 64 });
	swp_entry_t e = entry_of(si, 3);
	// Removed by hand, so the list is cleared to keep TearDown from removing the area a second
	// time.
	kswap_area_remove(si);
	areas.clear();

	KlogCapture log;
	// The type still has its record, only without a usable area. get_swap_device takes this for a
	// race with swap-off and says nothing, while _swap_info_get was promised a slot in use and
	// reports it.
	EXPECT_EQ(get_swap_device(e), nullptr);
	EXPECT_TRUE(log.lines().empty()) << "swap-off under way: no message";
	EXPECT_EQ(_swap_info_get(e), nullptr);
	char want[80];
	snprintf(want, sizeof(want), "_swap_info_get: Unused swap file entry %08lx", e.val);
	EXPECT_TRUE(log.contains(want)) << log.joined();

	// Its record serves the next area, under the same type.
	EXPECT_EQ(add({ .slots = 64 }), si);
}

TEST_F(swap_areas, extents_merge_and_map_slots_to_sectors)
{
	struct swap_info_struct *si = add({ .slots = 64 });
	// The new area comes with an extent of its own, which has to go before the test can lay out
	// others.
	swap_extents_destroy(si);
	// The arguments are the first slot, the number of slots and the first disk page. A result of 1
	// means a new extent, 0 that the range was joined to the previous one.
	EXPECT_EQ(add_swap_extent(si, 0, 10, 100), 1);
	// The extent before covers disk pages 100 to 109, so a start at 110 continues it. The next
	// range would have to start at 115 to be joined as well, and 500 does not.
	EXPECT_EQ(add_swap_extent(si, 10, 5, 110), 0) << "contiguous on disk: merged";
	EXPECT_EQ(add_swap_extent(si, 15, 49, 500), 1);

	struct page *p = alloc_page(GFP_KERNEL);
	struct {
		unsigned long offset;
		sector_t sector;
	} cases[] = { { 0, 800 }, { 14, 114 * 8 }, { 15, 500 * 8 }, { 63, 548 * 8 } };
	// A slot's sector is its extent's disk page plus the distance into the extent, times 8. Slot
	// 14 gives 100 + 14 = 114 and slot 63 gives 500 + 63 - 15 = 548.
	for (auto &c : cases) {
		p->private_ = entry_of(si, c.offset).val;
		EXPECT_EQ(swap_slot_sector(page_folio(p)), c.sector) << c.offset;
	}
	p->private_ = 0;
	__free_page(p);
}

// The system information's swap figures: the free and usable slots of the
// writable areas, and an area being switched off still counts what it holds.
TEST_F(swap_areas, sysinfo_figures_follow_the_areas)
{
	struct sysinfo info;
	sysinfo_fill(&info);
	EXPECT_EQ(info.totalswap, 0ul);

	// One of the 101 slots is the header, which leaves 100 usable. Three are taken below, so 97
	// stay free.
	struct swap_info_struct *si = add({ .slots = 101 });
	swp_entry_t e[3];
	ASSERT_EQ(swap_slots_allocate(3, e), 3);
	sysinfo_fill(&info);
	EXPECT_EQ(info.mem_unit, 1u);
	EXPECT_EQ(info.totalswap, 100ul * PAGE_SIZE);
	EXPECT_EQ(info.freeswap, 97ul * PAGE_SIZE);

	// Swap-off's first step: off the lists, the counters and writable.
	swap_area_avail_del(si);
	// The counters drop by the usable slots, not by the free ones, so the three slots in use leave
	// nr_swap_pages at -3 until they are released.
	plist_del(&si->active_node, &swap_active_list);
	atomic_long_sub(si->usable_pages, &nr_swap_pages);
	total_swap_pages -= si->usable_pages;
	si->flags &= ~SWP_WRITEOK;
	sysinfo_fill(&info);
	// Without SWP_WRITEOK the area's used slots are added back to both figures: 0 + 3 = 3 in total
	// and -3 + 3 = 0 free.
	EXPECT_EQ(info.totalswap, 3ul * PAGE_SIZE);
	EXPECT_EQ(info.freeswap, 0ul);
	struct sysinfo totals = {};
	// These totals are counted in pages; sysinfo_fill turns them into bytes, as its mem_unit of 1
	// says.
	swap_info_totals(&totals);
	EXPECT_EQ(totals.totalswap, 3ul);

	// Undoes the steps above before the slots are released, so that the counters come out at zero
	// when TearDown removes the area.
	si->flags |= SWP_WRITEOK;
	atomic_long_add(si->usable_pages, &nr_swap_pages);
	total_swap_pages += si->usable_pages;
	plist_add(&si->active_node, &swap_active_list);
	swap_slots_release(e, 3);
}

/* ---- The header --------------------------------------------------------------- */

namespace {

// A header in the target's order.
struct header_page {
	// Builds a header in memory for the checks below. The numbers are stored big-endian, the
	// target's order, and swap_order turns them into what a little-endian machine writes. The
	// magic is text and reads the same in both.
	struct swap_header h;
	header_page(u32 version, u32 last_page, u32 nr_bad)
	{
		memset(&h, 0, sizeof(h));
		memcpy(h.magic, "SWAPSPACE2", 10);
		h.version = cpu_to_be32(version);
		h.last_page = cpu_to_be32(last_page);
		h.nr_badpages = cpu_to_be32(nr_bad);
		// The count in the header may claim more bad pages than the list has room for, and one
		// case does so. Filling stops at the list's limit so that nothing is written past it.
		for (u32 i = 0; i < nr_bad && i < SWAP_HEADER_MAX_BADPAGES; i++)
			h.badpages[i] = cpu_to_be32(i + 1);
	}
	// The same header as a machine of the other byte order writes it.
	void swap_order()
	{
		h.version = swab32(h.version);
		h.last_page = swab32(h.last_page);
		h.nr_badpages = swab32(h.nr_badpages);
		// The whole list is turned, not just the first nr_badpages entries. Unused entries are
		// zero and stay so.
		for (auto &b : h.badpages)
			b = swab32(b);
	}
};

} // namespace

TEST_F(swap_areas, header_check)
{
	// want is the number of slots with the header, so last_page + 1, and 0 means refused. A
	// size_pages of 0 leaves the device's length out of the check. The limit is 16777216 slots: a
	// last page of 16777216 is cut to it silently, while 16777217 brings the message, with sizes
	// in KiB at 4 per page.
	struct case_ {
		const char *what;
		u32 version, last_page, nr_bad;
		bool swapped, device;
		unsigned long size_pages, want;
		const char *message;
	} cases[] = {
		{ "plain", 1, 255, 0, false, false, 0, 256, nullptr },
		{ "other byte order", 1, 255, 0, true, false, 0, 256, nullptr },
		{ "other order, 637 bad pages on a device", 1, 1000, 637, true, true, 0, 1001, nullptr },
		{ "other order, 638 bad pages", 1, 1000, 638, true, true, 0, 0, nullptr },
		{ "version 2", 2, 255, 0, false, false, 0, 0, "Unable to handle swap header version 2" },
		{ "empty", 1, 0, 0, false, false, 0, 0, "Empty swap-file" },
		{ "oversized", 1, 16777217, 0, false, false, 0, 16777216,
		  "Truncating oversized swap area, only using 67108864k out of 67108868k" },
		{ "exactly the largest", 1, 16777216, 0, false, false, 0, 16777216, nullptr },
		{ "shorter than it says", 1, 255, 0, false, false, 100, 0, "Swap area shorter than signature indicates" },
		{ "a file with a bad page", 1, 255, 1, false, false, 0, 0, nullptr },
		{ "a device with 637 bad pages", 1, 1000, 637, false, true, 0, 1001, nullptr },
		{ "a device with 638 bad pages", 1, 1000, 638, false, true, 0, 0, nullptr },
	};
	for (auto &c : cases) {
		// A fresh header for each case is needed, because the check turns a swapped one round in
		// place.
		header_page page(c.version, c.last_page, c.nr_bad);
		if (c.swapped)
			page.swap_order();
		struct swap_info_struct rec = {};
		// The flag decides about bad pages: a block device may have them, a swap file may not.
		rec.flags = SWP_USED | (c.device ? SWP_BLKDEV : 0);
		KlogCapture log;
		EXPECT_EQ(swap_header_check(&rec, &page.h, c.size_pages), c.want) << c.what;
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << c.what << ": " << log.joined();
		else
			EXPECT_TRUE(log.lines().empty()) << c.what << ": " << log.joined();
		if (c.want) {
			// The bounds leave out slot 0, the header. For a want of 256 the usable slots are 1 to
			// 255.
			EXPECT_EQ(rec.highest_bit, c.want - 1) << c.what;
			EXPECT_EQ(rec.lowest_bit, 1u);
			EXPECT_EQ(be32_to_cpu(page.h.version), 1u) << c.what;
			// Holds for the oversized case as well: the limit changes the result and the bounds,
			// but the header keeps the last page it was written with.
			EXPECT_EQ(be32_to_cpu(page.h.last_page), c.last_page) << c.what << ": turned round in place";
			if (c.nr_bad)
				EXPECT_EQ(be32_to_cpu(page.h.badpages[c.nr_bad - 1]), c.nr_bad) << c.what;
		}
	}

	header_page bad(1, 255, 0);
	// Ten bytes like the real signature, so only the content differs.
	memcpy(bad.h.magic, "SWAP-SPACE", 10);
	struct swap_info_struct rec = {};
	KlogCapture log;
	EXPECT_EQ(swap_header_check(&rec, &bad.h, 0), 0ul);
	EXPECT_EQ(log.texts(), std::vector<std::string>{ "Unable to find swap-space signature" });
}

// The host is little-endian: its mkswap writes the swapped form.
TEST_F(swap_areas, a_header_made_by_mkswap)
{
	if (system("command -v mkswap >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no mkswap on this host";
	char path[] = "/tmp/swapfile-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// 1 MiB makes 256 pages of 4096 bytes, the header among them.
	ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
	close(fd);
	std::string cmd = std::string("mkswap -q -U 11111111-2222-3333-4444-555555555555 ") + path + " >/dev/null 2>&1";
	ASSERT_EQ(system(cmd.c_str()), 0);
	struct swap_header h;
	FILE *f = fopen(path, "rb");
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(fread(&h, 1, sizeof(h), f), sizeof(h));
	fclose(f);
	unlink(path);

	// A little-endian 1 has its set byte first, which reads as 0x01000000 in big-endian order. The
	// check recognises this value and turns the header round.
	EXPECT_EQ(be32_to_cpu(h.version), 0x01000000u) << "written in the host's order";
	struct swap_info_struct rec = {};
	rec.flags = SWP_USED;
	EXPECT_EQ(swap_header_check(&rec, &h, 256), 256ul) << "255 pages after the header";
	// Read after the check, so last_page is in the target's order by now.
	EXPECT_EQ(be32_to_cpu(h.last_page), 255u);
}

/* ---- Use counts --------------------------------------------------------------- */

TEST_F(swap_areas, the_count_continues_past_the_map_byte)
{
	struct swap_info_struct *si = add({ .slots = 64 });
	swp_entry_t e = one_user(si);
	unsigned long off = swp_offset(e);
	// One user is there already, so the loop adds 61 to reach SWAP_MAP_MAX, 0x3e or 62, the most
	// the byte can count alone.
	for (int i = 1; i < SWAP_MAP_MAX; i++)
		ASSERT_EQ(swap_entry_duplicate(e), 0);
	EXPECT_EQ(byte(si, off), SWAP_MAP_MAX);
	EXPECT_FALSE(si->flags & SWP_CONTINUED);

	// An atomic page is not to be had: the byte stays, the caller hears it.
	{
		// The page for the continued count is allocated while the slot is being counted, where
		// sleeping is not allowed. Failing requests with __GFP_HIGH hits exactly that one, and the
		// count must stay as it was.
		auto fail = ScopedAllocFailure::with_flags(__GFP_HIGH);
		EXPECT_EQ(swap_entry_duplicate(e), -ENOMEM);
	}
	EXPECT_EQ(byte(si, off), SWAP_MAP_MAX);

	ASSERT_EQ(swap_entry_duplicate(e), 0);
	// The byte works as a digit of base 63. The 63rd user turns it from 62 to 0 with the
	// continuation mark and puts 1 in the continuation byte, so the count is 0 + 1 * 63.
	EXPECT_EQ(byte(si, off), COUNT_CONTINUED) << "0x3e + 1 users";
	EXPECT_EQ(kswap_cont_bytes(si, off), std::vector<u8>{ 1 });
	// The mark sits on the page that backs the map, and that page's list holds the continuation
	// pages.
	EXPECT_EQ(vmalloc_to_page(si->use_map + off)->private_, (unsigned long)SWP_CONTINUED);
	EXPECT_TRUE(si->flags & SWP_CONTINUED);
	EXPECT_EQ(swap_entry_use_count_any(e), COUNT_CONTINUED);

	// Releasing borrows from the continuation: 1 becomes 0 there and the byte is 62 again without
	// its mark. The emptied page stays for the next climb.
	swap_entry_release(e);
	EXPECT_EQ(byte(si, off), SWAP_MAP_MAX);
	EXPECT_EQ(kswap_cont_bytes(si, off), std::vector<u8>{ 0 });

	// A climb to a second level and all the way back.
	const unsigned long top = (SWAP_MAP_MAX + 1) * (SWAP_CONT_MAX + 1) + 5;
	// The first continuation byte counts to 127, so one level ends at 63 * 128 = 8064 users. top
	// is 8069, just far enough to need a second page.
	for (unsigned long n = SWAP_MAP_MAX; n < top; n++)
		ASSERT_EQ(swap_entry_duplicate(e), 0) << n;
	EXPECT_EQ(kswap_use_count(si, off), top);
	EXPECT_EQ(kswap_cont_bytes(si, off).size(), 2u);
	unsigned int used = si->used_slots;
	// The last user is kept back, so that the borrowing through both levels can be checked before
	// the slot is freed.
	release(e, top - 1);
	EXPECT_EQ(byte(si, off), 1);
	swap_entry_release(e);
	EXPECT_EQ(byte(si, off), 0) << "the last user gone: the slot is free";
	EXPECT_EQ(si->used_slots, used - 1);
}

// Sets the count's digits by hand to just below a third-level carry, since getting there by
// duplicating would take over a million calls. It then adds one user and removes it again, and
// each digit must return to its value.
TEST_F(swap_areas, a_carry_three_levels_deep_is_borrowed_back_exactly)
{
	struct swap_info_struct *si = add({ .slots = 64 });
	swp_entry_t e = one_user(si);
	unsigned long off = swp_offset(e);
	u8 *map = si->use_map + off;
	// Finds a level's byte for this slot: the continuation pages hang on the map page's list in
	// order of level, and the byte sits at the same offset within each page.
	auto cont = [&](unsigned int level) {
		struct page *head = vmalloc_to_page(map), *page = head;
		for (unsigned int i = 0; i <= level; i++)
			page = list_next_entry(page, lru);
		return (u8 *)page_address(page) + off % PAGE_SIZE;
	};

	// Each level is added when every level above it is full.
	*map = SWAP_MAP_MAX;
	// The map byte is full and there is no continuation yet, so this adds the first page.
	ASSERT_EQ(swap_add_count_continuation(e, GFP_KERNEL), 0);
	*map = SWAP_MAP_MAX | COUNT_CONTINUED;
	*cont(0) = SWAP_CONT_MAX;
	// The first level is full now, so a second page is added. A digit carries COUNT_CONTINUED
	// while the level after it is not zero, so the first level gets the mark together with the
	// second level's value.
	ASSERT_EQ(swap_add_count_continuation(e, GFP_KERNEL), 0);
	*cont(0) = SWAP_CONT_MAX | COUNT_CONTINUED;
	*cont(1) = SWAP_CONT_MAX;
	ASSERT_EQ(swap_add_count_continuation(e, GFP_KERNEL), 0);
	ASSERT_EQ(kswap_cont_bytes(si, off).size(), 3u);
	// A call with room left at some level must add nothing, or repeated calls would pile up pages.
	ASSERT_EQ(swap_add_count_continuation(e, GFP_KERNEL), 0);
	EXPECT_EQ(kswap_cont_bytes(si, off).size(), 3u) << "the third level has room: no fourth page";

	unsigned long before = kswap_use_count(si, off);
	// The digits are 62, 127 and 127 with weights 1, 63 and 63 * 128: 62 + 8001 + 1024128 =
	// 1032191.
	EXPECT_EQ(before, SWAP_MAP_MAX + 0x3fUL * 0x7f + 0x3fUL * 0x80 * 0x7f);
	ASSERT_EQ(swap_entry_duplicate(e), 0);
	EXPECT_EQ(*map, COUNT_CONTINUED);
	// One more user makes 1032192, which is 63 * 128 * 128. The lower three digits are all zero,
	// with marks on the first two continuation bytes pointing on, and the third level holds 1.
	EXPECT_EQ(kswap_cont_bytes(si, off), (std::vector<u8>{ COUNT_CONTINUED, COUNT_CONTINUED, 1 }));
	EXPECT_EQ(kswap_use_count(si, off), before + 1);

	swap_entry_release(e);
	EXPECT_EQ(*map, SWAP_MAP_MAX | COUNT_CONTINUED);
	// The borrow runs through the same levels downwards. The second byte loses its mark because
	// the third is zero again.
	EXPECT_EQ(kswap_cont_bytes(si, off),
		  (std::vector<u8>{ SWAP_CONT_MAX | COUNT_CONTINUED, SWAP_CONT_MAX, 0 }));
	EXPECT_EQ(kswap_use_count(si, off), before);

	// Leave one user, without the continuation pages' help.
	*map = 1;
	// The byte was overwritten with a plain 1, so this release ends at 0 and frees the slot
	// without looking at the continuation pages.
	swap_entry_release(e);
	EXPECT_EQ(*map, 0);
}

TEST_F(swap_areas, cache_claims_tmpfs_marks_and_their_errors)
{
	struct swap_info_struct *si = add({ .slots = 64, .bad = { 9 } });
	// The slot comes back with the cache's claim already on it and no user, so a second claim has
	// to fail.
	swp_entry_t e = take_one();
	unsigned long off = swp_offset(e);

	EXPECT_EQ(swap_cache_claim(e), -EEXIST) << "cached already";
	// Neither a free nor a bad slot may be claimed, and the failed attempt must leave their bytes
	// alone.
	EXPECT_EQ(swap_cache_claim(entry_of(si, 40)), -ENOENT) << "a free slot";
	EXPECT_EQ(byte(si, 40), 0);
	EXPECT_EQ(swap_cache_claim(entry_of(si, 9)), -ENOENT) << "a bad slot";
	EXPECT_EQ(swap_use_add(entry_of(si, 9), 1), -ENOENT);
	EXPECT_EQ(byte(si, 9), SWAP_MAP_BAD);

	// A tmpfs slot has one owner: no duplicate; its release frees it.
	EXPECT_EQ(swap_slot_mark_tmpfs(e), 0);
	EXPECT_EQ(byte(si, off), SWAP_MAP_SHMEM | SWAP_HAS_CACHE);
	// The mark is not a count, so adding a user to it is refused. swap_entry_duplicate passes only
	// -ENOMEM on and returns 0 for this error, with the byte unchanged, as the check after the
	// unclaim shows.
	EXPECT_EQ(swap_use_add(e, 1), -EINVAL);
	EXPECT_EQ(swap_entry_duplicate(e), 0) << "any other failure is not the caller's to retry";
	swap_cache_unclaim(si, e);
	EXPECT_EQ(byte(si, off), SWAP_MAP_SHMEM);
	// A marked slot counts as in use although the mark is no number, so the cache may claim it
	// again.
	EXPECT_EQ(swap_cache_claim(e), 0) << "a used slot without a cached page";
	swap_cache_unclaim(si, e);
	unsigned int used = si->used_slots;
	// With the cache's claim gone, dropping the mark frees the slot at once.
	swap_entry_release(e);
	EXPECT_EQ(byte(si, off), 0);
	EXPECT_EQ(si->used_slots, used - 1);
}

TEST_F(swap_areas, free_entry_and_cache)
{
	// The test provokes warnings in the swap code on purpose. They are announced here so that they
	// do not fail the test, and counted below.
	ktest_expect_warning("mm/swapfile.cpp:");
	struct swap_info_struct *si = add({ .slots = 64 });
	swp_entry_t e = take_one();
	unsigned long off = swp_offset(e);

	unsigned int warnings = ktest_warning_count();
	// The slot has the cache's claim but no user. Dropping one more must warn and leave the byte
	// alone, since a count below zero would spoil the claim bit.
	EXPECT_EQ(swap_free_entry_and_cache(e), 0) << "no user to drop";
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(byte(si, off), SWAP_HAS_CACHE);
	swap_entry_release(e);
	EXPECT_EQ(ktest_warning_count(), warnings + 2);
	EXPECT_EQ(byte(si, off), SWAP_HAS_CACHE) << "the count does not wrap";

	// A migration entry has no slot behind it, so there is nothing to free and the call reports
	// success.
	EXPECT_EQ(swap_free_entry_and_cache(make_migration_entry(SWP_MIGRATION_READ, 5)), 1) << "not a slot";
	KlogCapture log;
	EXPECT_EQ(swap_free_entry_and_cache(swp_entry(MAX_SWAPFILES - 1, 3)), 0) << "no such area";
	EXPECT_TRUE(log.contains("get_swap_device: Bad swap file entry")) << log.joined();

	// Two users and the cache: the cache's claim outlives the users.
	ASSERT_EQ(swap_entry_duplicate(e), 0);
	ASSERT_EQ(swap_entry_duplicate(e), 0);
	EXPECT_EQ(swap_free_entry_and_cache(e), 1);
	EXPECT_EQ(swap_free_entry_and_cache(e), 1);
	EXPECT_EQ(byte(si, off), SWAP_HAS_CACHE) << "no cached folio to free yet";
	// The users are gone already, so the claim was the last thing holding the slot and it is freed
	// here.
	swap_cache_unclaim(si, e);
	EXPECT_EQ(byte(si, off), 0);

	// Without a claim, dropping the single user frees the slot directly.
	e = one_user(si);
	EXPECT_EQ(swap_free_entry_and_cache(e), 1);
	EXPECT_EQ(byte(si, swp_offset(e)), 0);
}

TEST_F(swap_areas, a_cached_folio_gives_its_slot_up_when_nobody_else_uses_it)
{
	struct swap_info_struct *si = add({ .slots = 64 });
	swp_entry_t e = take_one();
	// Now the slot has a user and the cache's claim, as when a page table still holds the entry of
	// a cached page.
	ASSERT_EQ(swap_entry_duplicate(e), 0);
	struct page *p = alloc_page(GFP_KERNEL);
	struct folio *folio = page_folio(p);
	ASSERT_TRUE(folio_trylock(folio));
	kswap_cache_insert(folio, e);

	EXPECT_FALSE(folio_release_swap_slot(folio)) << "a page table still uses the slot";
	swap_entry_release(e);
	page_flag_set(p, PG_writeback);
	EXPECT_FALSE(folio_release_swap_slot(folio)) << "under write-back";
	page_flag_clear(p, PG_writeback);
	// No user, no write-back and the folio locked: now the slot is given up. The folio leaves the
	// cache and loses the cache's reference, so the count is back to 1.
	EXPECT_TRUE(folio_release_swap_slot(folio));
	EXPECT_FALSE(page_flag_test(p, PG_swapcache));
	EXPECT_TRUE(page_flag_test(p, PG_dirty)) << "its only copy is in memory";
	EXPECT_EQ(p->private_, 0ul);
	EXPECT_EQ(page_ref_count(p), 1);
	EXPECT_EQ(byte(si, swp_offset(e)), 0);
	folio_unlock(folio);
	// The flags set on the way are cleared before the page returns to the allocator.
	page_flag_clear(p, PG_dirty);
	page_flag_clear(p, PG_swapbacked);
	__free_page(p);
}

/* ---- Allocation --------------------------------------------------------------- */

TEST_F(swap_areas, nothing_free_and_the_batch_limit)
{
	swp_entry_t slots[100];
	EXPECT_EQ(swap_slots_allocate(5, slots), 0) << "no area";
	EXPECT_EQ(atomic_long_read(&nr_swap_pages), 0);

	struct swap_info_struct *si = add({ .slots = 201 });
	std::vector<swp_entry_t> held;
	// A request gets 64 slots at most, whatever it asks for.
	EXPECT_EQ(swap_slots_allocate(100, slots), 64);
	EXPECT_EQ(atomic_long_read(&nr_swap_pages), 200 - 64);
	held.insert(held.end(), slots, slots + 64);
	// 136 of the 200 slots are left, which makes two full batches and a rest of 8.
	for (int n : { 64, 64, 8 }) {
		EXPECT_EQ(swap_slots_allocate(100, slots), n);
		held.insert(held.end(), slots, slots + n);
	}
	for (auto e : held)
		EXPECT_EQ(byte(si, swp_offset(e)), SWAP_HAS_CACHE);
	// A full area has highest_bit 0 and lowest_bit max, an empty range, so that the first freed
	// slot becomes both bounds.
	EXPECT_EQ(si->highest_bit, 0u) << "full";
	EXPECT_EQ(si->lowest_bit, si->max);
	EXPECT_TRUE(plist_node_empty(&si->avail_node[0])) << "off the available list";
	EXPECT_EQ(swap_slots_allocate(1, slots), 0);
	EXPECT_EQ(atomic_long_read(&nr_swap_pages), 0) << "unchanged by the failed request";

	// One slot freed: the area is back in the list, its bounds around the slot.
	swp_entry_t one = held[70];
	// This slot is released and allocated again below, so held still lists each of the 200 slots
	// once when they are released at the end.
	swap_slots_release(&one, 1);
	EXPECT_FALSE(plist_node_empty(&si->avail_node[0]));
	EXPECT_EQ(si->lowest_bit, swp_offset(one));
	EXPECT_EQ(si->highest_bit, swp_offset(one));
	EXPECT_EQ(atomic_long_read(&nr_swap_pages), 1);
	EXPECT_EQ(swap_slots_allocate(1, slots), 1);
	EXPECT_EQ(slots[0].val, one.val);
	swap_slots_release(held.data(), (int)held.size());
	EXPECT_EQ(si->used_slots, 0u);
}

TEST_F(swap_areas, priorities_and_turns)
{
	// Each area has 64 usable slots. Two share a priority and must take turns; the third is lower
	// and must wait until both are full.
	struct swap_info_struct *a = add({ .slots = 65, .prio = 5 });
	struct swap_info_struct *b = add({ .slots = 65, .prio = 5 });
	struct swap_info_struct *low = add({ .slots = 65, .prio = -3 });
	std::vector<int> types;
	std::vector<swp_entry_t> taken;
	for (int i = 0; i < 6; i++) {
		swp_entry_t e[10];
		ASSERT_EQ(swap_slots_allocate(10, e), 10);
		types.push_back(swp_type(e[0]));
		for (auto x : e)
			EXPECT_EQ(swp_type(x), swp_type(e[0])) << "one area per request";
		taken.insert(taken.end(), e, e + 10);
	}
	// After serving a request an area goes behind the others of its priority, so the next request
	// finds the other one first.
	EXPECT_EQ(types, (std::vector<int>{ a->type, b->type, a->type, b->type, a->type, b->type }));
	// The two equals fill up; only then the lower one.
	for (int i = 0; i < 2; i++) {
		swp_entry_t e[64];
		// Both equals have 64 - 30 = 34 slots left. As a request stays within one area, two
		// requests are needed to empty them.
		int n = swap_slots_allocate(64, e);
		EXPECT_GT(n, 0);
		for (int k = 0; k < n; k++) {
			EXPECT_NE(swp_type(e[k]), low->type);
			taken.push_back(e[k]);
		}
	}
	// highest_bit is 0 in a full area, so the two values or together to 0 only if both are full.
	EXPECT_EQ(a->highest_bit | b->highest_bit, 0u);
	swp_entry_t e;
	ASSERT_EQ(swap_slots_allocate(1, &e), 1);
	EXPECT_EQ(swp_type(e), low->type);
	taken.push_back(e);
	// The list mixes slots of three areas in the order they were taken, so the release has to
	// group them itself.
	swap_slots_release(taken.data(), (int)taken.size());
	EXPECT_EQ(a->used_slots + b->used_slots + low->used_slots, 0u) << "sorted by area and all freed";
}

TEST_F(swap_areas, rotating_areas_look_for_a_free_run_first)
{
	// Every fourth slot free from 200 on, 300 of them: no run of 256.
	struct swap_info_struct *si = add({ .slots = 1500 });
	std::vector<swp_entry_t> held;
	unsigned int free_slots = 0;
	// Leaves slots 200, 204 and so on up to 1396 free and marks the rest as taken, so the longest
	// free run is a single slot.
	for (unsigned long off = 1; off < si->max; off++) {
		if (off >= 200 && off % 4 == 0 && free_slots < 300) {
			free_slots++;
			continue;
		}
		si->use_map[off] = SWAP_HAS_CACHE;
		held.push_back(entry_of(si, off));
	}
	// The map was written directly, so the counters and the lower bound are brought in line by
	// hand. Otherwise the allocation and the final release would go wrong by 1199 slots.
	si->used_slots = (unsigned int)held.size();
	atomic_long_sub(si->used_slots, &nr_swap_pages);
	si->lowest_bit = 200;
	ASSERT_EQ(free_slots, 300u);

	// A countdown of 0 makes the next allocation look for a run of 256 free slots. Here it finds
	// none and goes on from the old position.
	si->cluster_countdown = 0;
	swp_entry_t e;
	ASSERT_EQ(swap_slots_allocate(1, &e), 1);
	EXPECT_EQ(swp_offset(e), 200ul) << "continues from the lowest free slot";
	// The countdown restarts at 256 - 1 even though the search failed, so the next 255 slots are
	// taken without repeating it.
	EXPECT_EQ(si->cluster_countdown, 255u);
	held.push_back(e);

	// With a free run, a batch takes it in order from its start.
	for (unsigned long off = 600; off < 900; off++)
		if (si->use_map[off] == 0) {
			// Takes the scattered free slots of the range first. After that its 300 slots are all
			// in use and counted, and the loop below can free them in one uniform way.
			si->use_map[off] = SWAP_HAS_CACHE;
			si->used_slots++;
			atomic_long_dec(&nr_swap_pages);
			held.push_back(entry_of(si, off));
		}
	for (unsigned long off = 600; off < 900; off++) {
		si->use_map[off] = 0;
		si->used_slots--;
		atomic_long_inc(&nr_swap_pages);
	}
	// The freed slots must leave held too, or they would be released a second time at the end.
	held.erase(std::remove_if(held.begin(), held.end(),
				  [](swp_entry_t x) { return swp_offset(x) >= 600 && swp_offset(x) < 900; }),
		   held.end());
	si->cluster_countdown = 0;
	swp_entry_t batch[8];
	ASSERT_EQ(swap_slots_allocate(8, batch), 8);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(swp_offset(batch[i]), 600ul + i);
	EXPECT_EQ(si->next_scan, 608u);
	// The first slot of the batch finds the run and sets the countdown to 255; the other seven
	// count it down to 248.
	EXPECT_EQ(si->cluster_countdown, 255u - 7);
	held.insert(held.end(), batch, batch + 8);
	swap_slots_release(held.data(), (int)held.size());
}

TEST_F(swap_areas, solid_state_areas_fill_a_cluster_per_cpu)
{
	// Cluster 0 holds the header, so it is not free: the CPU starts on cluster 1.
	struct swap_info_struct *si = add({ .slots = 2048, .solid = true });
	// 2048 slots make eight clusters of 256. Three single requests are enough to see that this CPU
	// stays in its cluster.
	std::vector<swp_entry_t> held(3);
	for (auto &x : held)
		ASSERT_EQ(swap_slots_allocate(1, &x), 1);
	EXPECT_EQ(swp_offset(held[0]), 256ul);
	EXPECT_EQ(swp_offset(held[2]), 258ul);
	// A cluster's word keeps its flags in the low byte and a number above them: the used slots of
	// a cluster in use, or the next cluster's index on a list.
	EXPECT_EQ(si->clusters[1].word, 3u << 8) << "three slots used, not free";
	EXPECT_EQ(si->free_clusters.head.word >> 8, 2u) << "taken off the free list at its first slot";

	swp_entry_t batch[64];
	// With the three from before this makes 259 slots, 256 to 514: all of cluster 1 and the first
	// three of cluster 2.
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(swap_slots_allocate(64, batch), 64);
		held.insert(held.end(), batch, batch + 64);
	}
	EXPECT_EQ(swp_offset(held[255]), 511ul) << "cluster 1 filled in order";
	EXPECT_EQ(swp_offset(held[256]), 512ul) << "then the next free cluster";
	EXPECT_EQ(swp_offset(held.back()), 514ul);
	EXPECT_EQ(si->clusters[2].word, 3u << 8);
	EXPECT_EQ(si->free_clusters.head.word >> 8, 3u);
	// Slots 1 to 255 are free, but their cluster is not on the free list because of the header.
	EXPECT_EQ(byte(si, 1), 0) << "cluster 0 is left while clusters are free";

	// Cluster 2 empties first, then cluster 1: both join the free list's tail.
	swap_slots_release(held.data() + 256, 3);
	EXPECT_EQ(si->free_clusters.tail.word >> 8, 2u);
	// Entries 0 to 255 of held are exactly cluster 1. The free list now runs 3, 4, 5, 6, 7, 2, 1,
	// which the two links below confirm.
	swap_slots_release(held.data(), 256);
	EXPECT_EQ(si->free_clusters.tail.word >> 8, 1u);
	EXPECT_EQ(si->clusters[2].word, (u32)SWAP_CLUSTER_FREE | 1u << 8) << "free, its successor linked";
	EXPECT_EQ(si->clusters[7].word, (u32)SWAP_CLUSTER_FREE | 2u << 8);
}

TEST_F(swap_areas, solid_state_scans_spread_over_swap_cache_spaces)
{
	// Clusters 0 to 62 unusable: the first free cluster ends at slot 16383.
	std::vector<unsigned int> bad;
	// 63 clusters of 256 slots end at 16128. Marking them bad leaves cluster 63, slots 16128 to
	// 16383, as the last one in the first swap cache space.
	for (unsigned int s = 1; s < 16128; s++)
		bad.push_back(s);
	struct swap_info_struct *si = add({ .slots = 40000, .solid = true, .bad = bad, .first_scan = 16128 });
	// Solid-state areas keep the position of the next scan per CPU, so this is the value to watch
	// instead of next_scan.
	unsigned int *next = this_cpu_ptr(si->next_scan_percpu);
	std::vector<swp_entry_t> held;
	swp_entry_t batch[64];
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(swap_slots_allocate(64, batch), 64);
		held.insert(held.end(), batch, batch + 64);
	}
	EXPECT_EQ(*next, 16128u + 192) << "inside one space the scan just moves on";
	ASSERT_EQ(swap_slots_allocate(64, batch), 64);
	held.insert(held.end(), batch, batch + 64);
	EXPECT_EQ(swp_offset(batch[63]), 16383ul);
	// The batch took the last slot of its space, so the scan moves to another space to spread the
	// load. The choice is not fixed, so the check accepts the start of any space within the
	// bounds, or the lowest free slot.
	EXPECT_TRUE(*next == si->lowest_bit || (*next % SWAP_SPACE_SLOTS == 0 && *next >= si->lowest_bit))
		<< *next;
	EXPECT_LE(*next, si->highest_bit);
	swap_slots_release(held.data(), (int)held.size());
}

TEST_F(swap_areas, a_freed_cluster_waits_for_its_discard)
{
	// Kernel threads use it: on the heap, not on this task's stack.
	auto owner = std::make_unique<ram_bdev>(0x00100001, 2048 * 8,
						ram_bdev::NONROT | ram_bdev::DISCARD | ram_bdev::SLOT_NOTIFY);
	ram_bdev &disk = *owner;
	struct swap_info_struct *si =
		add({ .slots = 2048, .solid = true, .page_discard = true, .bdev = &disk.bdev });
	std::vector<swp_entry_t> held;
	swp_entry_t batch[64];
	// Five batches are 320 slots: 256 to 511 fill cluster 1, and 64 more open cluster 2.
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(swap_slots_allocate(64, batch), 64);
		held.insert(held.end(), batch, batch + 64);
	}
	// Cluster 1 is full, cluster 2 in use; cluster 1's slots are freed.
	std::vector<swp_entry_t> second(held.begin(), held.begin() + 256);
	ASSERT_EQ(swp_offset(second[0]), 256ul);
	ASSERT_EQ(si->free_clusters.head.word >> 8, 3u);
	// Kept for comparison: as long as cluster 1 waits for its discard, the free list's tail must
	// not change.
	unsigned int tail = si->free_clusters.tail.word >> 8;

	// The disk keeps the request instead of completing it, which gives the test time to look at
	// the state in between.
	disk.hold = true;
	swap_slots_release(second.data(), (int)second.size());
	std::vector<unsigned long> freed = disk.freed_slots;
	// The order in which the driver is told is not part of the check, so the slots are sorted
	// first.
	std::sort(freed.begin(), freed.end());
	ASSERT_EQ(freed.size(), second.size()) << "the driver hears of every freed slot";
	EXPECT_EQ(freed.front(), 256ul);
	EXPECT_EQ(freed.back(), 511ul);
	// The bytes are set to SWAP_MAP_BAD so that no scan hands these slots out. A slot written
	// before the discard finished could lose its data.
	for (unsigned long off = 256; off < 512; off++)
		ASSERT_EQ(byte(si, off), SWAP_MAP_BAD) << off;
	EXPECT_TRUE(work_pending(&si->discard_work));
	EXPECT_EQ(si->discard_clusters.head.word >> 8, 1u);

	// The discard is under way: still unusable, and not on the free list.
	ktest_run_tasks();
	EXPECT_FALSE(work_pending(&si->discard_work));
	EXPECT_EQ(disk.inflight.size(), 1u);
	EXPECT_EQ(byte(si, 300), SWAP_MAP_BAD);
	EXPECT_EQ(si->free_clusters.tail.word >> 8, tail);

	disk.hold = false;
	disk.fire();
	ktest_run_tasks();
	ASSERT_EQ(disk.discards.size(), 1u);
	// The pair is the first sector and the length, both 256 slots times 8 sectors: one request for
	// the whole cluster.
	EXPECT_EQ(disk.discards[0], (std::pair<u64, u64>{ 256 * 8, 256 * 8 }));
	EXPECT_EQ(si->free_clusters.tail.word >> 8, 1u) << "back at the free list's tail";
	for (unsigned long off = 256; off < 512; off++)
		ASSERT_EQ(byte(si, off), 0) << off;
	// The first 256 entries were released above. What remains are the 64 slots in cluster 2.
	held.erase(held.begin(), held.begin() + 256);
	swap_slots_release(held.data(), (int)held.size());
	// The disk is destroyed when this function returns, before TearDown runs, so the area has to
	// be removed here.
	kswap_area_remove(si);
	areas.clear();
}

TEST_F(swap_areas, an_area_on_the_list_without_free_slots_is_taken_off)
{
	struct swap_info_struct *si = add({ .slots = 64 });
	unsigned int saved = si->highest_bit;
	// Builds a state the allocator should not meet: on the available list, yet marked as full. It
	// must report the area and take it off the list, because leaving it there would make every
	// request find it again.
	si->highest_bit = 0;
	KlogCapture log;
	swp_entry_t e;
	EXPECT_EQ(swap_slots_allocate(1, &e), 0);
	char want[64];
	snprintf(want, sizeof(want), "swap_info %d in list but !highest_bit", si->type);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_TRUE(plist_node_empty(&si->avail_node[0]));
	// The request had taken its slot off the counter beforehand, and the failure puts it back to
	// 63.
	EXPECT_EQ(atomic_long_read(&nr_swap_pages), 63);
	// Restored so that the removal in TearDown finds an ordinary area.
	si->highest_bit = saved;
}
