// The per-CPU swap slot caches: activation by the free-slot thresholds,
// batch refills and drains, batched releases, the cgroup charge's refusal,
// and disabling around swap-off.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kswap.h"
#include <zelvo/gfp.h>
#include <zelvo/memcontrol.h>
#include <zelvo/mm.h>
#include <zelvo/swap.h>

// A memory cgroup that refuses swap charges while asked to, and the
// slots uncharged on release.
static bool refuse_swap_charge;
static std::vector<unsigned long> uncharged;
int memcg_try_charge_swap(struct folio *folio, swp_entry_t entry) { return refuse_swap_charge ? -ENOMEM : 0; }
void memcg_uncharge_swap(swp_entry_t entry, unsigned int nr)
{
	for (unsigned int i = 0; i < nr; i++)
		uncharged.push_back(entry.val + i);
}

namespace {

struct slot_caches : ::testing::Test {
	struct swap_info_struct *si = nullptr;
	struct page *page = nullptr;
	std::vector<swp_entry_t> held;
	static void SetUpTestSuite() { kswap_boot(); }
	void SetUp() override
	{
		page = alloc_page(GFP_KERNEL);
		// Every test starts with the caches off: an allocation with few
		// slots free switches them off.
		area(1);
		alloc();
		remove_area();
	}
	void TearDown() override
	{
		refuse_swap_charge = false;
		remove_area();
		EXPECT_EQ(atomic_long_read(&nr_swap_pages), 0);
		__free_page(page);
	}
	// Drops the cache bit of every slot handed out, then removes the area.
	void remove_area()
	{
		for (auto e : held)
			put_swap_folio(page_folio(page), e);
		held.clear();
		if (si)
			kswap_area_remove(si);
		si = nullptr;
	}
	// An area with free slots free (plus the header).
	void area(unsigned int free) { si = kswap_area_add({ .slots = free + 1 }); }
	swp_entry_t alloc()
	{
		swp_entry_t e = swap_slot_alloc_for_folio(page_folio(page));
		if (e.val)
			held.push_back(e);
		return e;
	}
	static struct swap_slot_cache *cache() { return swap_slot_cache_of(0); }
	static long free_slots() { return atomic_long_read(&nr_swap_pages); }
};

} // namespace

TEST_F(slot_caches, activation_follows_the_free_slots)
{
	area(300);
	ASSERT_NE(cache()->slots, nullptr) << "swap-on set the caches up";
	EXPECT_TRUE(alloc().val);
	EXPECT_FALSE(swap_slot_cache_in_use()) << "300 free: the cache stays off";
	EXPECT_EQ(cache()->nr, 0);
	EXPECT_EQ(free_slots(), 299);
	remove_area();

	area(321);
	swp_entry_t first = alloc();
	EXPECT_TRUE(swap_slot_cache_in_use()) << "321 free: on";
	EXPECT_EQ(cache()->nr, 63) << "64 taken at once, one handed out";
	EXPECT_EQ(free_slots(), 321 - 64);
	swp_entry_t second = alloc();
	EXPECT_EQ(swp_offset(second), swp_offset(first) + 1) << "from the cache";
	EXPECT_EQ(free_slots(), 321 - 64);

	// Down below 128 free: the next allocation switches the cache off and
	// gives its slots back before taking one directly.
	while (free_slots() >= 128)
		ASSERT_TRUE(alloc().val);
	int cached = cache()->nr;
	long before = free_slots();
	ASSERT_GT(cached, 0);
	EXPECT_TRUE(alloc().val);
	EXPECT_FALSE(swap_slot_cache_in_use());
	EXPECT_EQ(cache()->nr, 0);
	EXPECT_EQ(free_slots(), before + cached - 1);
}

TEST_F(slot_caches, releases_are_batched_by_64)
{
	area(400);
	std::vector<swp_entry_t> got;
	for (int i = 0; i < 65; i++)
		got.push_back(alloc());
	held.clear();
	ASSERT_TRUE(swap_slot_cache_in_use());
	uncharged.clear();

	// The last user of each goes: the byte keeps the cache bit while the
	// slot waits in the batch.
	for (int i = 0; i < 64; i++)
		put_swap_folio(page_folio(page), got[i]);
	EXPECT_EQ(cache()->n_ret, 64);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(si->use_map[swp_offset(got[i])], SWAP_HAS_CACHE) << i;
	EXPECT_TRUE(uncharged.empty());

	put_swap_folio(page_folio(page), got[64]);
	EXPECT_EQ(cache()->n_ret, 1) << "the 65th flushed the 64 first";
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(si->use_map[swp_offset(got[i])], 0) << i;
	EXPECT_EQ(si->use_map[swp_offset(got[64])], SWAP_HAS_CACHE);
	EXPECT_EQ(uncharged.size(), 64u) << "each freed slot is uncharged";

	// Swap-off's disabling drains both arrays and keeps them.
	slot_caches_disable_locked();
	EXPECT_EQ(cache()->n_ret, 0);
	EXPECT_EQ(cache()->nr, 0);
	EXPECT_EQ(si->use_map[swp_offset(got[64])], 0);
	EXPECT_NE(cache()->slots, nullptr);
	EXPECT_FALSE(swap_slot_cache_in_use());
	slot_caches_reenable_unlock();
	EXPECT_EQ(si->used_slots, 0u);
}

TEST_F(slot_caches, a_refused_charge_gives_the_slot_back)
{
	area(400);
	swp_entry_t e = alloc();
	ASSERT_TRUE(e.val);
	ASSERT_TRUE(swap_slot_cache_in_use());
	int batched = cache()->n_ret;

	refuse_swap_charge = true;
	swp_entry_t refused = swap_slot_alloc_for_folio(page_folio(page));
	EXPECT_EQ(refused.val, 0ul);
	EXPECT_EQ(cache()->n_ret, batched + 1) << "released through the return batch";
	swp_entry_t back = cache()->slots_ret[batched];
	EXPECT_EQ(swp_offset(back), swp_offset(e) + 1);
	EXPECT_EQ(si->use_map[swp_offset(back)], SWAP_HAS_CACHE);
}

TEST_F(slot_caches, large_folios_get_no_slot_here)
{
	area(100);
	struct page *big = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(swap_slot_alloc_for_folio(page_folio(big)).val, 0ul);
	EXPECT_EQ(free_slots(), 100);
	__free_pages(big, 1);
}
