// Working-set detection over shadow entries stored here directly: the bucket order by RAM size, refaults
// activated within the working set or not, the swap rule for anonymous
// folios, the shadow-node list kept by the index's update hook, and the
// "mm-shadow" shrinker's count and isolate step.
#include <vector>
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/swap.h>
#include <zelvo/list_lru.h>
#include <zelvo/shrinker.h>
#include <zelvo/memcontrol.h>
#include <zelvo/xarray.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/gfp.h>
#include <zelvo/fs.h>

static struct pglist_data *node0() { return NODE_DATA(0); }
static struct lruvec *vec() { return memcg_lruvec(nullptr, node0()); }
static long node_count(enum node_stat_item item) { return node_page_state(node0(), item); }

TEST(workingset, bucket_order_by_ram)
{
	struct {
		unsigned long pages;
		unsigned int max_order, bucket_order;
	} cases[] = {{65536, 16, 2}, {65535, 16, 2}, {65537, 17, 3}, {16384, 14, 0}, {16385, 15, 1}, {1, 0, 0}};
	for (auto &c : cases) {
		unsigned int max_order = 99;
		EXPECT_EQ(workingset_bucket_order(c.pages, &max_order), c.bucket_order) << c.pages;
		EXPECT_EQ(max_order, c.max_order) << c.pages;
	}
}

struct shadows : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot_irq();
		ASSERT_EQ(workingset_init(), 0);
	}
	std::vector<struct folio *> made;
	struct folio *new_folio(bool anon, bool workingset = false)
	{
		struct page *p = alloc_page(GFP_KERNEL);
		if (anon)
			page_flag_set(p, PG_swapbacked);
		if (workingset)
			page_flag_set(p, PG_workingset);
		made.push_back(page_folio(p));
		return page_folio(p);
	}
	void TearDown() override
	{
		for (auto *f : made) {
			for (int b : {PG_active, PG_workingset, PG_swapbacked})
				page_flag_clear(&f->page, b);
			put_page(&f->page);
		}
		atomic_long_set(&nr_swap_pages, 0);
	}
	// The pages a refault of a folio of the kind competes with.
	static unsigned long working_set(bool file)
	{
		unsigned long size = (unsigned long)node_count(NR_ACTIVE_FILE);
		if (!file)
			size += (unsigned long)node_count(NR_INACTIVE_FILE);
		if (get_nr_swap_pages() > 0) {
			size += (unsigned long)node_count(NR_ACTIVE_ANON);
			if (file)
				size += (unsigned long)node_count(NR_INACTIVE_ANON);
		}
		return size;
	}
};

TEST_F(shadows, immediate_refault_is_activated)
{
	struct folio *evicted = new_folio(false, true);
	long clock = atomic_long_read(&vec()->nonresident_clock);
	void *shadow = workingset_make_shadow(evicted, nullptr);
	ASSERT_TRUE(xa_is_value(shadow));
	EXPECT_EQ(atomic_long_read(&vec()->nonresident_clock), clock + 1);
	EXPECT_EQ((unsigned long)shadow & 2, 2u) << "the workingset bit";

	long refault = node_count(WORKINGSET_REFAULT_FILE), activate = node_count(WORKINGSET_ACTIVATE_FILE);
	long restore = node_count(WORKINGSET_RESTORE_FILE);
	unsigned long cost = vec()->file_reclaim_cost + vec()->anon_reclaim_cost;
	struct folio *back = new_folio(false);
	workingset_handle_refault(back, shadow);
	EXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE), refault + 1);
	EXPECT_EQ(node_count(WORKINGSET_ACTIVATE_FILE), activate + 1);
	EXPECT_EQ(node_count(WORKINGSET_RESTORE_FILE), restore + 1);
	EXPECT_TRUE(page_flag_test(&back->page, PG_active));
	EXPECT_TRUE(page_flag_test(&back->page, PG_workingset));
	EXPECT_NE(vec()->file_reclaim_cost + vec()->anon_reclaim_cost, cost) << "the refault's cost is recorded";
	// The activation itself advances the clock.
	EXPECT_EQ(atomic_long_read(&vec()->nonresident_clock), clock + 2);

	// Without the workingset bit: activated, nothing restored.
	struct folio *plain = new_folio(false);
	shadow = workingset_make_shadow(plain, nullptr);
	struct folio *again = new_folio(false);
	workingset_handle_refault(again, shadow);
	EXPECT_TRUE(page_flag_test(&again->page, PG_active));
	EXPECT_FALSE(page_flag_test(&again->page, PG_workingset));
	EXPECT_EQ(node_count(WORKINGSET_RESTORE_FILE), restore + 1);
}

TEST_F(shadows, refault_beyond_the_working_set_is_not_activated)
{
	void *shadow = workingset_make_shadow(new_folio(false), nullptr);
	bool ws = true;
	workingset_advance_clock(vec(), working_set(true));
	EXPECT_TRUE(workingset_shadow_is_recent(shadow, true, &ws));
	EXPECT_FALSE(ws);
	workingset_advance_clock(vec(), 1);
	EXPECT_FALSE(workingset_shadow_is_recent(shadow, true, &ws));

	long refault = node_count(WORKINGSET_REFAULT_FILE), activate = node_count(WORKINGSET_ACTIVATE_FILE);
	struct folio *back = new_folio(false);
	workingset_handle_refault(back, shadow);
	EXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE), refault + 1);
	EXPECT_EQ(node_count(WORKINGSET_ACTIVATE_FILE), activate);
	EXPECT_FALSE(page_flag_test(&back->page, PG_active));
}

TEST_F(shadows, anonymous_refault_counts_anonymous_pages_only_with_swap)
{
	// Anonymous pages in memory that the file pages alone do not cover.
	mod_node_page_state(node0(), NR_ACTIVE_ANON, 1000);
	void *shadow = workingset_make_shadow(new_folio(true), nullptr);
	bool ws;
	workingset_advance_clock(vec(), working_set(false) + 10);
	EXPECT_FALSE(workingset_shadow_is_recent(shadow, false, &ws));
	atomic_long_set(&nr_swap_pages, 1);
	EXPECT_TRUE(workingset_shadow_is_recent(shadow, false, &ws));

	long refault = node_count(WORKINGSET_REFAULT_ANON), activate = node_count(WORKINGSET_ACTIVATE_ANON);
	struct folio *back = new_folio(true);
	workingset_handle_refault(back, shadow);
	EXPECT_EQ(node_count(WORKINGSET_REFAULT_ANON), refault + 1);
	EXPECT_EQ(node_count(WORKINGSET_ACTIVATE_ANON), activate + 1);
	mod_node_page_state(node0(), NR_ACTIVE_ANON, -1000);
}

// An index whose stores keep the shadow-node list, as the page cache's do.
// The index of a mapping without an inode (shadow nodes live in mappings).
struct shadow_index {
	struct address_space mapping;
	struct xarray &xa = mapping.i_pages;
	shadow_index() { address_space_init_once(&mapping); }
	~shadow_index() { xa_destroy(&xa); }
	void store(unsigned long index, void *entry)
	{
		XA_STATE(xas, &xa, index);
		xas_set_update(&xas, workingset_node_update);
		xas_set_lru(&xas, &shadow_nodes);
		do {
			xas_lock_irq(&xas);
			xas_store(&xas, entry);
			xas_unlock_irq(&xas);
		} while (xas_nomem(&xas, GFP_KERNEL));
		ASSERT_EQ(xas_error(&xas), 0);
	}
};

TEST_F(shadows, nodes_of_only_shadows_are_listed_counted_and_reclaimed)
{
	shadow_index idx;
	long nodes = node_count(WORKINGSET_NODES);
	// 100 leaf nodes, each holding one shadow.
	for (unsigned long i = 0; i < 100; i++)
		idx.store(i * 64, xa_mk_value(i));
	EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 100);
	EXPECT_EQ(node_count(WORKINGSET_NODES), nodes + 100);

	// Over 400 present pages at most 50 nodes may stay.
	struct shrink_control sc = {.gfp_mask = GFP_KERNEL, .node_id = 0, .to_scan = 0, .scanned = 0, .cgroup = nullptr};
	unsigned long present = node0()->present;
	node0()->present = 400;
	EXPECT_EQ(shadow_nodes_count(nullptr, &sc), 50);
	node0()->present = 800;
	EXPECT_EQ(shadow_nodes_count(nullptr, &sc), 0);
	node0()->present = present;

	// A folio in a node takes it off the list; the shadow back puts it on again.
	struct folio *f = new_folio(false);
	idx.store(5 * 64, f);
	EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 99);
	EXPECT_EQ(node_count(WORKINGSET_NODES), nodes + 99);
	idx.store(5 * 64, xa_mk_value(5));
	EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 100);

	// The isolate step deletes shadow-only nodes from their index.
	long reclaimed = node_count(WORKINGSET_NODERECLAIM);
	sc.to_scan = 3;
	EXPECT_EQ(shadow_nodes_scan(nullptr, &sc), 3);
	EXPECT_EQ(node_count(WORKINGSET_NODERECLAIM), reclaimed + 3);
	EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 97);
	EXPECT_EQ(node_count(WORKINGSET_NODES), nodes + 97);
	unsigned long left = 0;
	for (unsigned long i = 0; i < 100; i++)
		left += xa_load(&idx.xa, i * 64) != nullptr;
	EXPECT_EQ(left, 97u);

	sc.to_scan = 1000;
	EXPECT_EQ(shadow_nodes_scan(nullptr, &sc), 97);
	EXPECT_TRUE(xa_empty(&idx.xa));
	EXPECT_EQ(node_count(WORKINGSET_NODES), nodes);
	EXPECT_EQ(shadow_nodes_count(nullptr, &sc), SHRINK_RESULT_EMPTY);
	rcu_test_end_grace_period();
}

TEST_F(shadows, shadow_shrinker_runs_in_the_slab_pass)
{
	shadow_index idx;
	for (unsigned long i = 0; i < 4; i++)
		idx.store(i * 64, xa_mk_value(i));
	ASSERT_EQ(list_lru_count_node(&shadow_nodes, 0), 4);
	unsigned long present = node0()->present;
	node0()->present = 0;
	// Seeks 0: the first pass defers half the 4 in excess, the second scans all 4.
	long reclaimed = node_count(WORKINGSET_NODERECLAIM);
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 0u);
	EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 4);
	EXPECT_EQ(shrink_slab_pass(GFP_KERNEL, 0, nullptr, 0), 4u);
	node0()->present = present;
	EXPECT_EQ(node_count(WORKINGSET_NODERECLAIM), reclaimed + 4);
	EXPECT_TRUE(xa_empty(&idx.xa));
	rcu_test_end_grace_period();
}
