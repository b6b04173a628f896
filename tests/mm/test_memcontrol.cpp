// Memory cgroups made through the cgroup core on a mounted "cgroup2": ids,
// the shared reclaim walk, effective protections, the boot switches, LRU
// sizes, charging real folios with the pre-charge stock and the limit
// loop, uncharging batches, faults charged to the faulting task's cgroup,
// and the statistics with their flush and memory.stat texts.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kmm.h"
#include "support/ktask.h"
#include "memcg_test.h"
#include <zelvo/cgroup.h>
#include <zelvo/memcontrol.h>
#include <zelvo/lru_gen.h>
#include <zelvo/swap.h>
#include <zelvo/proc_fs.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/kernfs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/seq_file.h>
#include <zelvo/seq_buf.h>
#include <zelvo/idr.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/rmap.h>
#include <zelvo/gfp.h>
#include <zelvo/preempt.h>
#include <zelvo/workqueue.h>
#include <zelvo/errno.h>
#include <zelvo/pid.h>
#include <uapi/fcntl.h>
#include <zelvo/eventfd.h>
#include <zelvo/kref.h>
#include <zelvo/oom.h>
#include <zelvo/printk.h>

namespace {



// Formats the cgroup's memory.stat text and splits it into lines without their newlines. Each call
// formats anew, so the result shows the counters as of that call; callers flush first when they
// need exact sums.
std::vector<std::string> stat_lines(struct mem_cgroup *memcg)
{
	// The static buffer is shared by all calls. Its text is copied into a std::string before
	// splitting, so the returned lines stay valid when the next call overwrites it.
	static char buf[4096];
	struct seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	memory_stat_format(memcg, &s);
	std::vector<std::string> lines;
	std::string text(buf, s.len);
	size_t at = 0, nl;
	// Only text ended by a newline becomes a line; a tail without one is dropped.
	while ((nl = text.find('\n', at)) != std::string::npos) {
		lines.push_back(text.substr(at, nl - at));
		at = nl + 1;
	}
	return lines;
}

// Finds one item of memory.stat and returns its value as text. "absent" keeps a missing item apart
// from one that is present with the value "0".
std::string stat_value(struct mem_cgroup *memcg, const std::string &name)
{
	// The space is part of the match, so "pgscan" does not pick up "pgscan_kswapd" and "slab" does
	// not pick up "slab_reclaimable".
	for (const auto &l : stat_lines(memcg))
		if (l.compare(0, name.size() + 1, name + " ") == 0)
			return l.substr(name.size() + 1);
	return "absent";
}

// Returns a single-page folio that no test cgroup has been charged for yet, or nullptr when
// allocation fails. The caller owns the reference and drops it with put_page().
struct folio *new_folio(void)
{
	struct page *page = alloc_page(GFP_KERNEL);
	return page ? page_folio(page) : nullptr;
}

// Fixture for tests on real cgroups. Counter checks here are exact, so each test has to give back
// what it charged by hand and restore the globals it changes; the fixture only empties the stock
// beforehand and removes the directories afterwards.
class memcg_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		memcg_test_boot_once(true);
	}
	// Paths, relative to the cgroup mount, that TearDown() still has to remove. Parents are
	// entered before their children, and a test that removes a directory itself must also take its
	// path out.
	std::vector<std::string> made;
	struct mem_cgroup *make(const std::string &path) { return memcg_test_make(path, made); }
	// A child of a cgroup made here, with the controller enabled below the parent.
	struct mem_cgroup *make_child(const std::string &parent, const std::string &name)
	{
		// The controller has to be enabled in the parent's subtree_control, or the new child would
		// have no memory state of its own. A failed write gives nullptr, which the callers assert
		// on.
		if (cg_write(parent + "/cgroup.subtree_control", "+memory") < 0)
			return nullptr;
		return make(parent + "/" + name);
	}
	void SetUp() override
	{
		// A failed assertion here keeps the test body from running, so the bodies can use
		// root_mem_cgroup without checking it.
		ASSERT_NE(root_mem_cgroup, nullptr);
		ASSERT_FALSE(mem_cgroup_disabled());
		// Pages pre-charged by an earlier test could otherwise serve this test's first charges and
		// upset the exact counter values.
		memcg_drain_local_stock();
	}
	void TearDown() override
	{
		memcg_test_remove(made);
	}
};

/* ---- The record ---- */

TEST_F(memcg_test, ids_end_at_65535)
{
	// Holds the ids taken below, so that exactly those can be given back at the end.
	std::vector<int> fillers;
	for (;;) {
		// The upper bound of idr_alloc() is exclusive, so the loop takes every free id from 1 to
		// 65534 and leaves 65535. The null pointer reserves an id without naming a cgroup.
		int id = idr_alloc(&memcg_id_map, nullptr, 1, 65535, GFP_KERNEL);
		if (id < 0)
			break;
		fillers.push_back(id);
	}
	struct mem_cgroup *last = make("/last");
	ASSERT_NE(last, nullptr);
	// With the fillers in place 65535 is the only id left, which shows that the limit for cgroups
	// is inclusive.
	EXPECT_EQ(last->id, 65535);
	EXPECT_EQ(memcg_from_id(65535), last);
	// No id is left for a second cgroup, so mkdir itself fails; the path is therefore not entered
	// in the list of cgroups to remove.
	EXPECT_EQ(init_mkdir("/cg/over", 0755), -ENOSPC);
	// Without this no later test could create a memory cgroup. The id of "/last" is not among the
	// fillers and stays with its cgroup.
	for (int id : fillers)
		idr_remove(&memcg_id_map, (unsigned long)id);
}

TEST_F(memcg_test, shared_walks_hand_out_cgroups_and_end_stale_walkers)
{
	// b is created last and so comes last in the walk; the steps below rely on that to park the
	// first walker at the end of the tree.
	struct mem_cgroup *a = make("/wa"), *b = make("/wb");
	ASSERT_TRUE(a && b);
	// Both cookies name the same node, which makes the two walkers share one position. The second
	// field is the generation of the pass, by which a walker notices that its pass has ended.
	struct mem_cgroup_reclaim_cookie first = {NODE_DATA(0), 0}, second = {NODE_DATA(0), 0};
	std::vector<struct mem_cgroup *> seen;

	// The first walker stops on the last cgroup of the tree.
	struct mem_cgroup *pos = mem_cgroup_iter(nullptr, nullptr, &first);
	// The loop leaves b out of the list and keeps it in pos, from where the first walker tries to
	// go on further down.
	while (pos && pos != b) {
		seen.push_back(pos);
		pos = mem_cgroup_iter(nullptr, pos, &first);
	}
	// A walk that ended without meeting b would leave pos null, and the stale-cookie check below
	// would then start a new walk instead of continuing an old one.
	ASSERT_EQ(pos, b);
	EXPECT_EQ(seen.front(), root_mem_cgroup);
	// A new walker that finds the end of the tree starts over.
	struct mem_cgroup *other = mem_cgroup_iter(nullptr, nullptr, &second);
	EXPECT_EQ(other, root_mem_cgroup);
	mem_cgroup_iter_break(nullptr, other);
	// The second walker ends the pass: the first one's cookie is stale.
	while (other)
		other = mem_cgroup_iter(nullptr, other, &second);
	// Passing pos as the previous cgroup asks to continue, not to start. The generation has moved
	// on since the cookie was filled, so the walk ends here instead of entering the new pass.
	EXPECT_EQ(mem_cgroup_iter(nullptr, pos, &first), nullptr);

	// Without a cookie a walk sees each cgroup once, root first.
	std::vector<struct mem_cgroup *> all;
	for (pos = mem_cgroup_iter(nullptr, nullptr, nullptr); pos; pos = mem_cgroup_iter(nullptr, pos, nullptr))
		all.push_back(pos);
	// The root, a and b make three. Other cgroups may exist on the mounted hierarchy, so the count
	// is only a lower bound.
	ASSERT_GE(all.size(), 3u);
	EXPECT_EQ(all.front(), root_mem_cgroup);
	EXPECT_EQ(std::count(all.begin(), all.end(), a), 1);
}

TEST_F(memcg_test, effective_protection)
{
	struct mem_cgroup *p = make("/p");
	ASSERT_NE(p, nullptr);
	// The children are created before the controller is enabled for them; the later write to
	// subtree_control gives both existing directories their memory state, so it has to come before
	// the css lookups.
	ASSERT_EQ(init_mkdir("/cg/p/c1", 0755), 0);
	ASSERT_EQ(init_mkdir("/cg/p/c2", 0755), 0);
	made.push_back("/p/c1");
	made.push_back("/p/c2");
	ASSERT_GT(cg_write("/p/cgroup.subtree_control", "+memory"), 0);
	struct mem_cgroup *c1 = mem_cgroup_from_css(cg_of("p/c1")->subsys[memory_cgrp_id]);
	struct mem_cgroup *c2 = mem_cgroup_from_css(cg_of("p/c2")->subsys[memory_cgrp_id]);
	ASSERT_TRUE(c1 && c2);

	// Takes the parent's min and low, then usage, min and low for each child, all in pages. Usage
	// is charged straight to the page counters, without folios or stock, so the numbers in the
	// formulas are exact.
	auto protect = [&](unsigned long pmin, unsigned long plow, unsigned long u1, unsigned long m1,
			   unsigned long l1, unsigned long u2, unsigned long m2, unsigned long l2) {
		page_counter_set_min(&p->memory, pmin);
		page_counter_set_low(&p->memory, plow);
		page_counter_set_min(&c1->memory, m1);
		page_counter_set_low(&c1->memory, l1);
		page_counter_set_min(&c2->memory, m2);
		page_counter_set_low(&c2->memory, l2);
		page_counter_charge(&c1->memory, u1);
		page_counter_charge(&c2->memory, u2);
		// The parent goes first because a child's effective values are computed from the parent's
		// effective ones.
		for (struct mem_cgroup *m : {p, c1, c2})
			mem_cgroup_calculate_protection(nullptr, m);
	};
	// Undoes one protect() call. The usages must be the ones given there, or the counters would
	// not return to zero for the next case.
	auto unprotect = [&](unsigned long u1, unsigned long u2) {
		page_counter_uncharge(&c1->memory, u1);
		page_counter_uncharge(&c2->memory, u2);
		for (struct mem_cgroup *m : {p, c1, c2}) {
			page_counter_set_min(&m->memory, 0);
			page_counter_set_low(&m->memory, 0);
		}
	};

	// Overcommitted children share the parent's protection.
	protect(100, 0, 100, 100, 0, 100, 100, 0);
	// The parent sits directly below the root, so nothing scales its own minimum down.
	EXPECT_EQ(p->memory.effective_min, 100UL);
	// Each child claims min(usage 100, min 100) = 100, together 200 against the parent's 100, so
	// each gets 100 x 100 / 200 = 50.
	EXPECT_EQ(c1->memory.effective_min, 50UL);
	EXPECT_EQ(c2->memory.effective_min, 50UL);
	unprotect(100, 100);

	// The flags belong to the whole default hierarchy and are put back before the last case, which
	// needs the option off.
	unsigned int saved = cgrp_dfl_root.flags;
	cgrp_dfl_root.flags |= CGRP_ROOT_MEMORY_RECURSIVE_PROT;
	// Unclaimed protection goes to children by their unprotected usage.
	protect(0, 100, 60, 0, 0, 20, 0, 20);
	// The second child claims 20 of the parent's 100, leaving 80 unclaimed. Unprotected usage is
	// 80 - 20 = 60 pages, all of it in the first child, which gets 80 x 60 / 60 = 80.
	EXPECT_EQ(c1->memory.effective_low, 80UL);
	// All 20 pages of the second child are already protected, so it has no unprotected usage and
	// gets no share of the rest.
	EXPECT_EQ(c2->memory.effective_low, 20UL);
	unprotect(60, 20);
	// The products pass 32 bits: 102400 x 50000.
	protect(0, 102400, 50000, 0, 0, 0, 0, 0);
	// The product is 5,120,000,000, above 4,294,967,296; cut to 32 bits it would give a much
	// smaller share. The result may exceed the usage of 50000, as the unclaimed protection is
	// shared out and not capped by usage.
	EXPECT_EQ(c1->memory.effective_low, 102400UL);
	unprotect(50000, 0);
	cgrp_dfl_root.flags = saved;
	// Without the option a child keeps only its own protected usage.
	protect(0, 100, 60, 0, 0, 20, 0, 20);
	// Same numbers as the earlier case that gave 80. With low at 0 the child claims nothing, and
	// the parent's unclaimed 80 pages are not handed down.
	EXPECT_EQ(c1->memory.effective_low, 0UL);
	unprotect(60, 20);
}

TEST_F(memcg_test, boot_switches)
{
	// The leading comma, the empty word and the unknown "foo" must neither stop the parser nor set
	// another switch. The text is in an array because the parser takes a writable string.
	char options[] = ",nokmem,,foo";
	memcg_parse_boot_options(options);
	bool no_socket, no_kmem, no_bpf;
	memcg_boot_switches(&no_socket, &no_kmem, &no_bpf);
	EXPECT_FALSE(no_socket);
	EXPECT_TRUE(no_kmem);
	EXPECT_FALSE(no_bpf);

	KlogCapture log;
	char on[] = "1", off[] = "0", off2[] = "n";
	// The return value 1 says the option was recognised, whichever value it carried.
	EXPECT_EQ(memcg_parse_swapaccount(on), 1);
	// Checked before the two "off" spellings are parsed, as the deprecation text below contains
	// this string as well.
	EXPECT_FALSE(log.contains("swapaccount=0"));
	EXPECT_EQ(memcg_parse_swapaccount(off), 1);
	EXPECT_EQ(memcg_parse_swapaccount(off2), 1);
	// Messages are counted because contains() could not tell one warning from two. Both "0" and
	// "n" switch off, yet only the first may warn.
	int warnings = 0;
	for (const auto &t : log.texts())
		if (t.find("The swapaccount=0 commandline option is deprecated in favor of configuring swap control "
			   "via cgroupfs.") == 0)
			warnings++;
	EXPECT_EQ(warnings, 1);
}

TEST_F(memcg_test, lru_sizes_warn_and_repair_an_underflow)
{
	struct mem_cgroup *m = make("/lru");
	ASSERT_NE(m, nullptr);
	// The cgroup's own set of LRU lists on node 0; the checks below go from it back to its cgroup
	// and up to its parent.
	struct lruvec *lruvec = memcg_lruvec(m, NODE_DATA(0));
	EXPECT_EQ(lruvec_memcg(lruvec), m);
	EXPECT_EQ(lruvec_memcg(memcg_lruvec(root_mem_cgroup, NODE_DATA(0))), root_mem_cgroup);
	// "/lru" is a child of the root, and the root uses the node's own vector, so the parent step
	// must end there.
	EXPECT_EQ(parent_lruvec(lruvec), &NODE_DATA(0)->lruvec);

	KlogCapture log;
	mem_cgroup_update_lru_size(lruvec, LRU_ACTIVE_FILE, 1, 3);
	EXPECT_EQ(mem_cgroup_lru_zone_size(lruvec, LRU_ACTIVE_FILE, 1), 3UL);
	// Takes five pages from a list that counts three. The result of -2 must not be kept: the size
	// is set back to 0 after the warning.
	mem_cgroup_update_lru_size(lruvec, LRU_ACTIVE_FILE, 1, -5);
	EXPECT_EQ(mem_cgroup_lru_zone_size(lruvec, LRU_ACTIVE_FILE, 1), 0UL);
	EXPECT_TRUE(log.contains("mem_cgroup_update_lru_size(")) << log.joined();
	// The message carries the change and the size it led to, 3 - 5 = -2, and not the repaired
	// value.
	EXPECT_TRUE(log.contains(", 3, -5): lru_size -2")) << log.joined();
}

/* ---- Charging ---- */

TEST_F(memcg_test, the_stock_precharges_a_batch)
{
	struct mem_cgroup *m = make("/stock");
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(memcg_try_charge(m, GFP_KERNEL, 1), 0);
	// One page was asked for but a batch of 64 was charged. The counter therefore runs ahead of
	// real use by what the stock holds.
	EXPECT_EQ(page_counter_read(&m->memory), 64UL);
	EXPECT_EQ(memcg_stock.cached, m);
	EXPECT_EQ(memcg_stock.nr_pages, 63U);
	// The 63 stocked pages serve these charges, so the counter must not move until the stock is
	// empty.
	for (int i = 0; i < 63; i++)
		ASSERT_EQ(memcg_try_charge(m, GFP_KERNEL, 1), 0);
	EXPECT_EQ(page_counter_read(&m->memory), 64UL);
	EXPECT_EQ(memcg_stock.nr_pages, 0U);

	// Large charges bypass the stock.
	ASSERT_EQ(memcg_try_charge(m, GFP_KERNEL, 100), 0);
	// 64 + 100: the charge is larger than a batch, is taken exactly and leaves nothing over for
	// the stock.
	EXPECT_EQ(page_counter_read(&m->memory), 164UL);
	EXPECT_EQ(memcg_stock.nr_pages, 0U);

	// Ten pages of head-room: the batch fails, one page fits, no reclaim.
	ASSERT_EQ(page_counter_set_max(&m->memory, 174), 0);
	ASSERT_EQ(memcg_try_charge(m, GFP_KERNEL, 1), 0);
	EXPECT_EQ(page_counter_read(&m->memory), 165UL);
	EXPECT_EQ(memcg_stock.nr_pages, 0U);
	// The failed batch attempt is not reported as hitting the limit, because the smaller charge
	// went through without entering reclaim.
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_MAX]), 0);
	// 64 + 100 + 1 pages were charged without a folio, so no folio release will ever give them
	// back.
	page_counter_uncharge(&m->memory, 165);
}

TEST_F(memcg_test, a_full_cgroup)
{
	struct mem_cgroup *m = make("/full");
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(page_counter_set_max(&m->memory, 4), 0);
	// A batch of 64 does not fit below 4, so exactly four pages are charged and the stock stays
	// empty. Otherwise the next charges could be served from it and never meet the limit.
	ASSERT_EQ(memcg_try_charge(m, GFP_KERNEL, 4), 0);

	// Without direct reclaim the charge fails at once.
	EXPECT_EQ(memcg_try_charge(m, GFP_NOWAIT, 1), -ENOMEM);
	// Giving up without reclaim leaves no event; the next check would otherwise start from the
	// wrong count.
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_MAX]), 0);
	// A high-priority one goes over the limit and says so.
	EXPECT_EQ(memcg_try_charge(m, GFP_NOWAIT | __GFP_HIGH, 1), 0);
	// 4 + 1: usage really is above the maximum of 4 now, so every later charge in this test fails
	// at the limit as well.
	EXPECT_EQ(page_counter_read(&m->memory), 5UL);
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_MAX]), 1);

	// Reclaim that frees nothing: one pass, one after draining, sixteen
	// retries, then the OOM step.
	EXPECT_EQ(memcg_try_charge(m, GFP_KERNEL, 1), -ENOMEM);
	// The first 1 is the event of the forced charge. The 18 are one per reclaim pass: 1 + 1 + 16.
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_MAX]), 1 + 18);
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_OOM]), 1);
	// May-fail charges and large ones never reach it.
	EXPECT_EQ(memcg_try_charge(m, GFP_KERNEL | __GFP_RETRY_MAYFAIL, 1), -ENOMEM);
	// Sixteen pages are an order-4 request, beyond the order up to which the OOM killer is
	// considered worthwhile.
	EXPECT_EQ(memcg_try_charge(m, GFP_KERNEL, 16), -ENOMEM);
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_OOM]), 1);
	EXPECT_EQ(memcg_try_charge(m, GFP_KERNEL | __GFP_NORETRY, 1), -ENOMEM);
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_OOM]), 1);
	// Four regular pages and the forced one; the failed charges left nothing on the counter.
	page_counter_uncharge(&m->memory, 5);
}

TEST_F(memcg_test, charges_above_high)
{
	struct mem_cgroup *m = make("/high");
	ASSERT_NE(m, nullptr);
	// With the high mark at 0 any usage is above it, so a single charge is enough to trigger the
	// handling.
	WRITE_ONCE(m->memory.high, 0);
	// The test's own task may already owe pages, so the checks compare with this value and the end
	// restores it.
	unsigned int owed = current->memcg_pages_over_high;

	// From an interrupt the cgroup's work item reclaims.
	preempt_count_add(HARDIRQ_OFFSET);
	EXPECT_EQ(memcg_try_charge(m, GFP_ATOMIC, 1), 0);
	preempt_count_sub(HARDIRQ_OFFSET);
	EXPECT_TRUE(work_pending(&m->high_work));
	// The interrupted task has nothing to do with the charge, so its debt must not grow.
	EXPECT_EQ(current->memcg_pages_over_high, owed);
	// Runs the queued work item; only then is the "high" event counted.
	ktest_run_tasks();
	EXPECT_FALSE(work_pending(&m->high_work));
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_HIGH]), 1);

	// A task owes the reclaim on its way back to user space.
	memcg_drain_local_stock();
	// Cleared first, so that finding the flag set afterwards proves that this charge set it.
	clear_tsk_thread_flag(current, _TIF_NOTIFY_RESUME);
	EXPECT_EQ(memcg_try_charge(m, GFP_KERNEL, 1), 0);
	// The debt grows by the whole batch of 64 and not by the one page asked for. The stock was
	// drained just above, so the charge had to go to the counter instead of using up left-over
	// pages.
	EXPECT_EQ(current->memcg_pages_over_high, owed + 64);
	EXPECT_TRUE(test_tsk_thread_flag(current, _TIF_NOTIFY_RESUME));
	EXPECT_FALSE(work_pending(&m->high_work));
	// That return reclaims from the cgroup charged (here through the override).
	ASSERT_EQ(current->mm, nullptr);
	// The task has no mm from which a cgroup could be derived, so the override decides which
	// cgroup is reclaimed. It has to be put back afterwards, or later charges would follow it.
	struct mem_cgroup *old = set_active_memcg(m);
	memcg_handle_over_high(GFP_KERNEL);
	set_active_memcg(old);
	EXPECT_EQ(current->memcg_pages_over_high, 0U);
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_HIGH]), 2);
	current->memcg_pages_over_high = owed;
	clear_tsk_thread_flag(current, _TIF_NOTIFY_RESUME);
	memcg_drain_local_stock();
	// Each of the two charges left one used page; the other 63 of each batch went back with the
	// drains.
	page_counter_uncharge(&m->memory, 2);
}

TEST_F(memcg_test, folios_are_charged_and_uncharged_per_cgroup)
{
	struct mem_cgroup *a = make("/fa"), *b = make("/fb");
	ASSERT_TRUE(a && b);
	struct folio *f[4];
	// The owners alternate a, a, b, a, so the batched uncharge below has to switch cgroups in
	// mid-list and return to one it has already seen.
	struct mem_cgroup *owner[4] = {a, a, b, a};
	LIST_HEAD(list);
	for (int i = 0; i < 4; i++) {
		f[i] = new_folio();
		ASSERT_NE(f[i], nullptr);
		ASSERT_EQ(memcg_charge_folio_to(f[i], owner[i], GFP_KERNEL), 0);
		EXPECT_EQ(folio_memcg(f[i]), owner[i]);
		// The vector follows from the charge, so a folio lands on the LRU lists of the cgroup that
		// pays for it.
		EXPECT_EQ(folio_lruvec(f[i]), memcg_lruvec(owner[i], NODE_DATA(0)));
		list_add_tail(&f[i]->page.lru, &list);
	}
	// Returns the unused parts of the batches, after which the counters show only pages held by
	// folios.
	memcg_drain_local_stock();
	EXPECT_EQ(page_counter_read(&a->memory), 3UL);
	EXPECT_EQ(page_counter_read(&b->memory), 1UL);

	// A replacement takes a charge of its own; the old folio keeps its.
	struct folio *copy = new_folio();
	// The new folio is charged to the old one's cgroup, here b, while both exist; b therefore
	// counts two pages until one is freed.
	mem_cgroup_charge_replacement(f[2], copy);
	EXPECT_EQ(folio_memcg(copy), b);
	EXPECT_EQ(page_counter_read(&b->memory), 2UL);
	// The last reference frees the folio, and freeing gives back its charge without a separate
	// uncharge call.
	put_page(&copy->page);
	EXPECT_EQ(page_counter_read(&b->memory), 1UL);

	// Drops the charges but leaves the folios linked and referenced, hence the list_del() and
	// put_page() in the loop below.
	mem_cgroup_uncharge_list(&list);
	for (int i = 0; i < 4; i++) {
		// A cleared charge word is what keeps the later put_page() from uncharging the folio a
		// second time.
		EXPECT_EQ(f[i]->page.charge, 0UL);
		list_del(&f[i]->page.lru);
		put_page(&f[i]->page);
	}
	EXPECT_EQ(page_counter_read(&a->memory), 0UL);
	EXPECT_EQ(page_counter_read(&b->memory), 0UL);
	memcg_flush_stats_now();
	// Three folios for a; b counts two, its own and the replacement. In and out match because each
	// folio was charged and uncharged once.
	EXPECT_EQ(memcg_events_local(a, PGPGIN), 3UL);
	EXPECT_EQ(memcg_events_local(a, PGPGOUT), 3UL);
	EXPECT_EQ(memcg_events_local(b, PGPGIN), 2UL);
	EXPECT_EQ(memcg_events_local(b, PGPGOUT), 2UL);
}

/* ---- Faults ---- */

class memcg_fault_test : public memcg_test {};

TEST_F(memcg_fault_test, anonymous_faults_charge_the_task_cgroup)
{
	struct mem_cgroup *m = make("/faults"), *other = make("/elsewhere");
	ASSERT_TRUE(m && other);
	EXPECT_TRUE(ktest_as_process([&] {
		struct mm_struct *mm = mm_struct_alloc();
		if (!mm)
			return;
		mm->map_base = 0x40000000;
		// The cgroup to charge for a fault is found through the owner of the mm, so the owner must
		// be set before the task is moved and faults.
		mm->owner = current;
		current->mm = mm;
		// Writing "0" to cgroup.procs moves the writing process itself.
		EXPECT_GT(cg_write("/faults/cgroup.procs", "0"), 0);
		EXPECT_EQ(mem_cgroup_from_task(current), m);

		constexpr unsigned long base = 0x10000000;
		ktest_map_fixed(mm, base, 16 * PAGE_SIZE, PROT_READ | PROT_WRITE);
		down_read(&mm->mmap_lock);
		// One write fault for each of the 16 pages, so each one has to allocate a page of its own.
		for (unsigned long i = 0; i < 16; i++)
			EXPECT_EQ(handle_mm_fault(vma_lookup(mm, base + i * PAGE_SIZE), base + i * PAGE_SIZE, FF_WRITE, nullptr) &
					  FR_ERROR,
				  0U);
		up_read(&mm->mmap_lock);
		// The faults charge in batches; without the drain the counter would also show the pages
		// left in the stock.
		memcg_drain_local_stock();
		EXPECT_EQ(page_counter_read(&m->memory), 16UL);
		memcg_flush_stats_now();
		EXPECT_EQ(memcg_events_local(m, PGFAULT), 16UL);

		// Cgroup reclaim looks at its own subtree's mappings only.
		EXPECT_TRUE(mm_match_cgroup(mm, m));
		// Every cgroup lies below the root, so the root matches any mm, while a sibling cgroup
		// must not.
		EXPECT_TRUE(mm_match_cgroup(mm, root_mem_cgroup));
		EXPECT_FALSE(mm_match_cgroup(mm, other));
		struct page *page = nullptr;
		spinlock_t *ptl;
		// The entry is read under its page-table lock to learn which page backs the first address;
		// the lock is dropped before the reverse-map walk, which takes it itself.
		pte_t *pte = pte_lookup_or_alloc_locked(mm, base, &ptl);
		if (!pte)
			return;
		page = pfn_to_page(pte_pfn(*pte));
		pte_unmap_unlock(pte, ptl);
		unsigned long flags;
		// The unrelated cgroup is asked first. Its walk must skip this mapping and leave the
		// accessed bit alone, or the count for the right cgroup on the next line would no longer
		// be 1.
		EXPECT_EQ(folio_count_references(page_folio(page), false, other, &flags), 0);
		EXPECT_EQ(folio_count_references(page_folio(page), false, m, &flags), 1);

		// Detached before the last reference goes, so that the exiting task does not use or
		// release the mm again.
		current->mm = nullptr;
		mmput(mm);
	}));
	// Task exit and page freeing may finish in deferred work and after a grace period; the counter
	// is final only when both have run.
	ktest_run_tasks();
	rcu_test_end_grace_period();
	EXPECT_EQ(page_counter_read(&m->memory), 0UL);
}

/* ---- Statistics ---- */

TEST_F(memcg_test, updates_pace_the_flush)
{
	struct mem_cgroup *p = make("/sp");
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(init_mkdir("/cg/sp/c", 0755), 0);
	made.push_back("/sp/c");
	ASSERT_GT(cg_write("/sp/cgroup.subtree_control", "+memory"), 0);
	struct mem_cgroup *c = mem_cgroup_from_css(cg_of("sp/c")->subsys[memory_cgrp_id]);
	// Clears pending updates, and the next line zeroes the running count, so the thresholds below
	// are reached at known steps.
	memcg_flush_stats_now();
	memcg_stats_updates = 0;

	for (int i = 0; i < 64; i++)
		memcg_mod_state(c, MEMCG_VMALLOC, 1);
	// 64 updates fill the batch but do not pass it; only a count above 64 moves the threshold.
	EXPECT_EQ(atomic_read(&memcg_flush_threshold), 0);
	// The 65th update goes to another cgroup and still completes the batch, because the running
	// count is shared by all cgroups on the CPU.
	memcg_mod_state(p, MEMCG_VMALLOC, 1);
	EXPECT_EQ(atomic_read(&memcg_flush_threshold), 1);
	EXPECT_EQ(memcg_stats_updates, 0U);
	// One step is not enough on one CPU.
	memcg_flush_stats();
	// The threshold has to exceed the number of CPUs and 1 does not exceed 1, so the flush was
	// skipped and the total still reads its old value.
	EXPECT_EQ(memcg_page_state(p, MEMCG_VMALLOC), 0UL);
	// An untracked event counts nowhere.
	memcg_count_events(c, PGROTATED, 1000);
	// An event counted here would have passed the batch many times over with its 1000.
	EXPECT_EQ(memcg_stats_updates, 0U);
	for (int i = 0; i < 65; i++)
		memcg_mod_state(p, MEMCG_VMALLOC, 1);
	// Another 65 updates give the second step, and 2 > 1 lets the next flush run.
	EXPECT_EQ(atomic_read(&memcg_flush_threshold), 2);
	memcg_flush_stats();
	EXPECT_EQ(atomic_read(&memcg_flush_threshold), 0);
	EXPECT_EQ(memcg_page_state(c, MEMCG_VMALLOC), 64UL);
	// The local value leaves the child out: 1 + 65 = 66. The hierarchical one below adds the
	// child's 64 to make 130.
	EXPECT_EQ(memcg_page_state_local(p, MEMCG_VMALLOC), 66UL);
	EXPECT_EQ(memcg_page_state(p, MEMCG_VMALLOC), 130UL);
	// Takes back each cgroup's own part, so the total returns to 0 and nothing is left over in the
	// statistics of the levels above.
	memcg_mod_state(c, MEMCG_VMALLOC, -64);
	memcg_mod_state(p, MEMCG_VMALLOC, -66);
	memcg_flush_stats_now();
	EXPECT_EQ(memcg_page_state(p, MEMCG_VMALLOC), 0UL);
}

TEST_F(memcg_test, memory_events_climb_to_the_top_level_only_in_version_2)
{
	struct mem_cgroup *p = make("/ep");
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(init_mkdir("/cg/ep/c", 0755), 0);
	made.push_back("/ep/c");
	ASSERT_GT(cg_write("/ep/cgroup.subtree_control", "+memory"), 0);
	struct mem_cgroup *c = mem_cgroup_from_css(cg_of("ep/c")->subsys[memory_cgrp_id]);
	// The root's count is not this test's own, so it is compared with its earlier value instead of
	// 0.
	long root_low = atomic_long_read(&root_mem_cgroup->memory_events[MEMCG_LOW]);

	memcg_memory_event(c, MEMCG_LOW);
	EXPECT_EQ(atomic_long_read(&c->memory_events[MEMCG_LOW]), 1);
	EXPECT_EQ(atomic_long_read(&c->memory_events_local[MEMCG_LOW]), 1);
	EXPECT_EQ(atomic_long_read(&p->memory_events[MEMCG_LOW]), 1);
	// The parent's total includes its child's event, but its local count holds only events raised
	// on the parent itself.
	EXPECT_EQ(atomic_long_read(&p->memory_events_local[MEMCG_LOW]), 0);
	// The climb stops below the root, which has no events file to show the count in.
	EXPECT_EQ(atomic_long_read(&root_mem_cgroup->memory_events[MEMCG_LOW]), root_low);

	unsigned int saved = cgrp_dfl_root.flags;
	// With this option an event stays in the cgroup where it happened: the child goes to 2 and the
	// parent remains at 1.
	cgrp_dfl_root.flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS;
	memcg_memory_event(c, MEMCG_LOW);
	cgrp_dfl_root.flags = saved;
	EXPECT_EQ(atomic_long_read(&c->memory_events[MEMCG_LOW]), 2);
	EXPECT_EQ(atomic_long_read(&p->memory_events[MEMCG_LOW]), 1);

	int on_dfl = memory_cgrp_subsys_on_dfl_key;
	// Makes the code take its version-1 paths. The key is global, so it is put back right after
	// the one call that needs it.
	memory_cgrp_subsys_on_dfl_key = 0;
	memcg_memory_event(c, MEMCG_SWAP_MAX);
	memory_cgrp_subsys_on_dfl_key = on_dfl;
	EXPECT_EQ(atomic_long_read(&c->memory_events[MEMCG_SWAP_MAX]), 1);
	EXPECT_EQ(atomic_long_read(&p->memory_events[MEMCG_SWAP_MAX]), 0);
}

TEST_F(memcg_test, memory_stat_texts)
{
	struct mem_cgroup *p = make("/mp");
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(init_mkdir("/cg/mp/c", 0755), 0);
	made.push_back("/mp/c");
	ASSERT_GT(cg_write("/mp/cgroup.subtree_control", "+memory"), 0);
	struct mem_cgroup *c = mem_cgroup_from_css(cg_of("mp/c")->subsys[memory_cgrp_id]);

	struct folio *folio = new_folio();
	ASSERT_EQ(memcg_charge_folio_to(folio, c, GFP_KERNEL), 0);
	long node_anon = node_page_state(NODE_DATA(0), NR_ANON_MAPPED);
	// Changes only the statistics, as if three pages were mapped; no mapping exists, so the test
	// must take the 3 back itself. The charge tells which cgroup counts it.
	__mod_lruvec_page_state(&folio->page, NR_ANON_MAPPED, 3);
	EXPECT_EQ(node_page_state(NODE_DATA(0), NR_ANON_MAPPED), node_anon + 3);
	// Slab items are counted in bytes: two pages here, and 100 bytes on the parent, which is less
	// than a page and would vanish if the cgroup's count were kept in pages.
	lruvec_mod_state(memcg_lruvec(c, NODE_DATA(0)), NR_SLAB_RECLAIMABLE_B, 8192);
	lruvec_mod_state(memcg_lruvec(p, NODE_DATA(0)), NR_SLAB_UNRECLAIMABLE_B, 100);
	memcg_count_events(c, PGSCAN_KSWAPD, 2);
	memcg_count_events(c, PGSCAN_DIRECT, 3);
	memcg_count_events(p, PGSTEAL_DIRECT, 4);
	memcg_count_events(c, PGMAJFAULT, 7);
	// The parent's totals come from the flush; before it the child's updates may not show there.
	memcg_flush_stats_now();
	EXPECT_EQ(lruvec_page_state(memcg_lruvec(c, NODE_DATA(0)), NR_ANON_MAPPED), 3UL);
	// Byte items read in bytes from a cgroup's vector and from the root's (the node's, kept in pages).
	EXPECT_EQ(lruvec_page_state_local(memcg_lruvec(c, NODE_DATA(0)), NR_SLAB_RECLAIMABLE_B), 8192UL);
	// The root has no counts of its own and reads the node's, which are in pages, so the result
	// must be scaled to bytes.
	EXPECT_EQ(lruvec_page_state_local(memcg_lruvec(root_mem_cgroup, NODE_DATA(0)), NR_SLAB_UNRECLAIMABLE_B),
		  (unsigned long)node_page_state(NODE_DATA(0), NR_SLAB_UNRECLAIMABLE_B) * PAGE_SIZE);
	EXPECT_EQ(lruvec_page_state(memcg_lruvec(root_mem_cgroup, NODE_DATA(0)), NR_SLAB_UNRECLAIMABLE_B),
		  (unsigned long)node_page_state(NODE_DATA(0), NR_SLAB_UNRECLAIMABLE_B) * PAGE_SIZE);
	// Guards the two comparisons above: with a node count of 0 they would hold even without the
	// scaling.
	EXPECT_GT(node_page_state(NODE_DATA(0), NR_SLAB_UNRECLAIMABLE_B), 0);

	std::vector<std::string> names;
	for (const auto &l : stat_lines(p))
		names.push_back(l.substr(0, l.find(' ')));
	const std::vector<std::string> want = {
		"anon", "file", "kernel", "kernel_stack", "pagetables", "sec_pagetables", "percpu", "sock", "vmalloc",
		"shmem", "file_mapped", "file_dirty", "file_writeback", "swapcached", "inactive_anon", "active_anon",
		"inactive_file", "active_file", "unevictable", "slab_reclaimable", "slab_unreclaimable", "slab",
		"workingset_refault_anon", "workingset_refault_file", "workingset_activate_anon",
		"workingset_activate_file", "workingset_restore_anon", "workingset_restore_file",
		"workingset_nodereclaim", "pgscan", "pgsteal", "pgscan_kswapd", "pgscan_direct", "pgscan_khugepaged",
		"pgsteal_kswapd", "pgsteal_direct", "pgsteal_khugepaged", "pgfault", "pgmajfault", "pgrefill",
		"pgactivate", "pgdeactivate", "pglazyfree", "pglazyfreed",
	};
	// Compares the order as well as the names, since readers of memory.stat may depend on both.
	EXPECT_EQ(names, want);
	// The child's 3 pages x 4096 bytes, seen from the parent.
	EXPECT_EQ(stat_value(p, "anon"), "12288");
	// The child's 8192 reclaimable bytes plus the parent's 100 unreclaimable ones.
	EXPECT_EQ(stat_value(p, "slab"), "8292");
	// The child's 2 from kswapd plus 3 from direct reclaim.
	EXPECT_EQ(stat_value(p, "pgscan"), "5");
	EXPECT_EQ(stat_value(p, "pgsteal"), "4");
	// The parent's 4 steals are not visible in the child: totals travel up, never down.
	EXPECT_EQ(stat_value(c, "pgsteal"), "0");

	int on_dfl = memory_cgrp_subsys_on_dfl_key;
	memory_cgrp_subsys_on_dfl_key = 0;
	std::vector<std::string> v1 = stat_lines(p);
	memory_cgrp_subsys_on_dfl_key = on_dfl;
	// 18 local lines, the two limits, then the same 18 items again with "total_" in front. A total
	// therefore sits 20 places after its local line: rss at 1 and 21, pgmajfault at 12 and 32.
	ASSERT_EQ(v1.size(), 2u * 18 + 2);
	EXPECT_EQ(v1[0], "cache 0");
	// The local lines leave out children, so the 3 mapped pages of the child show up only in
	// total_rss.
	EXPECT_EQ(v1[1], "rss 0");
	EXPECT_EQ(v1[12], "pgmajfault 0");
	// No limit was set, so the counter's maximum of 2147483647 pages is shown, times 4096 bytes.
	EXPECT_EQ(v1[18], "hierarchical_memory_limit 8796093018112");
	EXPECT_EQ(v1[19], "hierarchical_memsw_limit 8796093018112");
	EXPECT_EQ(v1[21], "total_rss 12288");
	EXPECT_EQ(v1[32], "total_pgmajfault 7");
	EXPECT_EQ(v1.back(), "total_unevictable 0");

	// The statistics are taken back while the folio is still charged, as the charge is what leads
	// to the child's counters.
	__mod_lruvec_page_state(&folio->page, NR_ANON_MAPPED, -3);
	lruvec_mod_state(memcg_lruvec(c, NODE_DATA(0)), NR_SLAB_RECLAIMABLE_B, -8192);
	lruvec_mod_state(memcg_lruvec(p, NODE_DATA(0)), NR_SLAB_UNRECLAIMABLE_B, -100);
	put_page(&folio->page);
}


/* ---- Out-of-memory handling ---- */

TEST_F(memcg_test, an_oom_notifies_a_subtree_once_and_still_runs_the_killer)
{
	struct mem_cgroup *p = make("/op"), *c = make_child("/op", "c");
	ASSERT_TRUE(p && c);
	// Only the limit is set and nothing is charged, which is why the report below shows both usage
	// and limit as 0kB.
	ASSERT_EQ(page_counter_set_max(&c->memory, 0), 0);
	// An eventfd context built on the stack without a file. The reference count and wait queue are
	// set up by hand because signalling uses the queue.
	struct eventfd_ctx ev = {};
	kref_init(&ev.refcount);
	init_waitqueue_head(&ev.wqh);
	struct memcg_oom_notify_entry entry = {};
	entry.eventfd = &ev;
	// Linked straight into the child's listener list. The entry lives on this stack frame, so it
	// must be unlinked before the test returns.
	list_add(&entry.list, &c->oom_notify);

	// Alone, the child's OOM tells its listener, runs the killer (nobody
	// to kill in the cgroup) and leaves nothing locked or marked.
	KlogCapture log;
	// False means that no task was killed. The event, the notification and the report happen all
	// the same.
	EXPECT_FALSE(memcg_oom(c, GFP_KERNEL, 0));
	EXPECT_EQ(ev.count, 1u);
	EXPECT_TRUE(log.contains("Out of memory and no killable processes...")) << log.joined();
	EXPECT_TRUE(log.contains("memory: usage 0kB, limit 0kB, failcnt 0")) << log.joined();
	EXPECT_TRUE(log.contains("swap: usage 0kB, limit 8589934588kB, failcnt 0")) << log.joined();
	EXPECT_TRUE(log.contains("Memory cgroup stats for /op/c:")) << log.joined();
	EXPECT_TRUE(log.contains("anon 0")) << "memory.stat follows line by line";
	EXPECT_FALSE(c->oom_lock);
	EXPECT_FALSE(p->oom_lock);
	EXPECT_EQ(c->under_oom, 0);

	// The parent's OOM holds its subtree (the child's lock too): the child's
	// does not notify again but its killer still runs.
	p->oom_lock = c->oom_lock = true;
	// A fresh capture, so the message of the first OOM cannot satisfy the check for the second.
	KlogCapture again;
	memcg_oom(c, GFP_KERNEL, 0);
	// Still 1: the listener belongs to an OOM that another caller already holds the locks for.
	EXPECT_EQ(ev.count, 1u);
	EXPECT_TRUE(again.contains("Out of memory and no killable processes...")) << again.joined();
	EXPECT_TRUE(p->oom_lock && c->oom_lock) << "the other OOM's locks stay";
	// The locks were set by hand, so nobody else will release them.
	p->oom_lock = c->oom_lock = false;
	// One event for each of the two calls, including the one that did not notify.
	EXPECT_EQ(atomic_long_read(&c->memory_events[MEMCG_OOM]), 2);

	// Large requests fail instead of killing: not even the event.
	EXPECT_FALSE(memcg_oom(c, GFP_KERNEL, 4));
	// Order 4 asks for 16 pages and is turned away before anything is counted.
	EXPECT_EQ(atomic_long_read(&c->memory_events[MEMCG_OOM]), 2);
	list_del(&entry.list);
}

TEST_F(memcg_test, with_oom_kill_disabled_a_faulting_task_waits_for_an_uncharge)
{
	struct mem_cgroup *p = make("/wp"), *c = make_child("/wp", "c"), *other = make("/wother");
	ASSERT_TRUE(p && c && other);
	struct folio *held = new_folio();
	ASSERT_EQ(memcg_charge_folio_to(held, c, GFP_KERNEL), 0);
	memcg_drain_local_stock();
	// The held folio's page fills the cgroup completely, so the next charge must fail and only its
	// uncharge can make room.
	ASSERT_EQ(page_counter_set_max(&c->memory, 1), 0);
	// The kernel must not kill now, which leaves waiting as the only way out for a faulting task.
	c->oom_kill_disable = 1;

	// 1 is neither success nor an error code of the charge, so a task body that never ran cannot
	// pass for either result.
	int charged = 1, retried = 1;
	bool recorded = false, waited = false;
	struct task_struct *t = ktest_task_create("faulter", [&] {
		// Only a charge made during a user fault may put the OOM off. The task can hold locks at
		// that point, so the charge just records the cgroup and fails; sleeping is left to the end
		// of the fault.
		current->in_user_fault = 1;
		charged = memcg_try_charge(c, GFP_KERNEL, 1);
		current->in_user_fault = 0;
		recorded = current->memcg_in_oom == c;
		// The fault's end: sleep until the cgroup has room again.
		waited = memcg_oom_synchronize(true);
		retried = memcg_try_charge(c, GFP_KERNEL, 1);
	});
	// Returns once the task has finished or gone to sleep, so the checks below see it waiting.
	ktest_run_tasks();
	EXPECT_EQ(charged, -ENOMEM);
	EXPECT_TRUE(recorded);
	ASSERT_FALSE(ktest_task_done(t)) << "it sleeps";
	EXPECT_EQ(c->under_oom, 1);
	EXPECT_EQ(p->under_oom, 0) << "only the waiter's subtree is under OOM";
	// A wake-up for an unrelated cgroup passes it by.
	other->under_oom = 1;
	// The unrelated cgroup was marked as under OOM by hand so that a wake-up is really sent; the
	// sleeper must then see that it is not for its own subtree.
	memcg_oom_recover(other);
	other->under_oom = 0;
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));

	// Lowers the usage to 0, which makes room and wakes the waiter. The folio itself stays
	// allocated until the put_page() below.
	mem_cgroup_uncharge_folio(held);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_TRUE(waited);
	EXPECT_EQ(retried, 0) << "the retried fault gets its page";
	EXPECT_EQ(c->under_oom, 0);
	ktest_task_put(t);
	put_page(&held->page);
	c->oom_kill_disable = 0;
	memcg_drain_local_stock();
	// The retried charge took one page with no folio behind it, so it is given back by hand.
	page_counter_uncharge(&c->memory, 1);
	EXPECT_FALSE(memcg_oom_synchronize(false)) << "no record, nothing to do";
}

TEST_F(memcg_test, the_oom_group_is_the_highest_marked_cgroup_inside_the_domain)
{
	struct mem_cgroup *g = make("/gg"), *p = make_child("/gg", "p"), *c = make_child("/gg/p", "c");
	struct mem_cgroup *away = make("/gaway");
	ASSERT_TRUE(g && p && c && away);
	// Both the grandparent and the parent are marked, so the tests below can tell the highest
	// marked cgroup from the nearest one.
	g->oom_group = true;
	p->oom_group = true;
	EXPECT_TRUE(ktest_as_process([&] {
		ASSERT_GT(cg_write("/gg/p/c/cgroup.procs", "0"), 0);
		// The walk goes up from the task's cgroup and stops at the domain, keeping the last marked
		// cgroup it met. The result comes with a reference, which the caller drops with
		// memcg_put().
		struct mem_cgroup *got = memcg_get_oom_group(current, g);
		EXPECT_EQ(got, g);
		memcg_put(got);
		got = memcg_get_oom_group(current, p);
		// The grandparent is marked too but lies above the domain, so it must not be chosen.
		EXPECT_EQ(got, p);
		memcg_put(got);
		EXPECT_EQ(memcg_get_oom_group(current, c), nullptr) << "nothing marked inside the domain";

		KlogCapture log;
		memcg_print_oom_group(p);
		// The context printer adds to an open line, so a message without a newline has to come
		// first and pr_cont() closes it.
		pr_info("oom-kill:test");
		memcg_print_oom_context(p, current);
		pr_cont("\n");
		EXPECT_TRUE(log.contains("Tasks in /gg/p are going to be killed due to memory.oom.group set"))
			<< log.joined();
		EXPECT_TRUE(log.contains("oom-kill:test,oom_memcg=/gg/p,task_memcg=/gg/p/c")) << log.joined();

		// A victim that moved out of the domain takes nobody with it.
		ASSERT_GT(cg_write("/gaway/cgroup.procs", "0"), 0);
		// The task is now in a cgroup outside the domain's subtree; grouping by its new cgroup
		// would kill tasks that have nothing to do with this OOM.
		EXPECT_EQ(memcg_get_oom_group(current, g), nullptr);
		ASSERT_GT(cg_write("/cgroup.procs", "0"), 0);
		// A null domain stands for an OOM of the whole system. The task was moved back to the root
		// first, which also leaves "/gaway" empty for removal.
		EXPECT_EQ(memcg_get_oom_group(current, nullptr), nullptr) << "the root is never a group";
	}));
	g->oom_group = p->oom_group = false;
}

TEST_F(memcg_test, the_oom_limit_adds_the_swap_the_cgroup_may_use)
{
	struct mem_cgroup *m = make("/lim");
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(page_counter_set_max(&m->memory, 100), 0);
	long saved_total = total_swap_pages;
	// A small fixed amount of swap makes the sums below independent of the machine; the real value
	// is restored further down.
	total_swap_pages = 50;
	// 100 pages of memory plus min(swap.max, 50): with no swap limit set, all 50 count.
	EXPECT_EQ(memcg_get_max(m), 150UL) << "all of swap, below swap.max";
	ASSERT_EQ(page_counter_set_max(&m->swap, 20), 0);
	// The swap limit of 20 is now smaller than the 50 available: 100 + 20.
	EXPECT_EQ(memcg_get_max(m), 120UL);
	total_swap_pages = saved_total;
	EXPECT_EQ(memcg_size(m), 0UL);
}

/* ---- Version-2 control files ---- */

TEST_F(memcg_test, limit_files_round_to_pages_and_show_max)
{
	ASSERT_NE(make("/files"), nullptr);
	// The rows run in order on one cgroup and build on each other: a refused write must leave the
	// value set by an earlier row, as "5q" leaves 1G.
	struct {
		const char *file, *text;
		// The length of the text on success, or the negative error code.
		long written;
		// What the file shows afterwards. Values are kept in whole pages and rounded down, so
		// "4095" reads back as 0.
		const char *reads;
	} cases[] = {
		{"memory.max", "max", 3, "max\n"},
		{"memory.max", "4095", 4, "0\n"},
		{"memory.max", " 1G\n", 4, "1073741824\n"},
		{"memory.max", "5q", -EINVAL, "1073741824\n"},
		{"memory.high", "8192", 4, "8192\n"},
		{"memory.low", "1M", 2, "1048576\n"},
		{"memory.min", "max", 3, "max\n"},
		{"memory.min", "0", 1, "0\n"},
		{"memory.oom.group", "1", 1, "1\n"},
		{"memory.oom.group", "0", 1, "0\n"},
		{"memory.oom.group", "0x1", 3, "1\n"},
		{"memory.oom.group", "2", -EINVAL, "1\n"},
		{"memory.oom.group", "-1", -EINVAL, "1\n"},
		{"memory.oom.group", " ", -EINVAL, "1\n"},
		{"memory.swap.high", "4096", 4, "4096\n"},
		{"memory.swap.max", "max", 3, "max\n"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(cg_write(std::string("/files/") + c.file, c.text), c.written) << c.file << " " << c.text;
		EXPECT_EQ(cg_read(std::string("/files/") + c.file), c.reads) << c.file << " " << c.text;
	}
	EXPECT_EQ(cg_read("/files/memory.current"), "0\n");
	// The cgroup is empty, so even the step that set memory.max to 0 had nothing to reclaim and
	// raised no event.
	EXPECT_EQ(cg_read("/files/memory.events"),
		  "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\noom_group_kill 0\n");
	EXPECT_EQ(cg_read("/files/memory.swap.events"), "high 0\nmax 0\nfail 0\n");
	EXPECT_EQ(cg_read("/files/memory.stat").compare(0, 7, "anon 0\n"), 0);

	// The root has memory.stat and memory.reclaim only.
	for (const char *name : {"current", "peak", "min", "low", "high", "max", "events", "events.local", "oom.group",
				 "swap.current", "swap.high", "swap.max", "swap.peak", "swap.events"})
		EXPECT_EQ(cg_read(std::string("/memory.") + name), "E-2") << name;
	EXPECT_EQ(cg_read("/memory.stat").compare(0, 5, "anon "), 0);
	EXPECT_NE(cg_read("/memory.reclaim"), "E-2") << "there, though write-only";
}

TEST_F(memcg_test, lowering_max_below_unreclaimable_usage_runs_the_cgroup_oom)
{
	struct mem_cgroup *m = make("/shrink");
	ASSERT_NE(m, nullptr);
	// Charged pages no reclaim can find.
	page_counter_charge(&m->memory, 10);
	KlogCapture log;
	// The return value is the length of "0". The limit takes effect first, and reclaim and the OOM
	// killer then try to bring the usage below it.
	EXPECT_EQ(cg_write("/shrink/memory.max", "0"), 1) << "succeeds even above the limit";
	EXPECT_EQ(cg_read("/shrink/memory.max"), "0\n");
	EXPECT_TRUE(log.contains("Memory cgroup stats for /shrink:")) << log.joined();
	// Exactly one: when the killer finds nobody to kill, the write stops trying instead of looping
	// for ever.
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_OOM]), 1);
	EXPECT_EQ(cg_write("/shrink/memory.max", "0"), 1);
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_OOM]), 2) << "one per attempt";
	// 10 pages x 4096 bytes, unchanged, since these pages belong to no folio that reclaim could
	// free.
	EXPECT_EQ(cg_read("/shrink/memory.current"), "40960\n");
	// memory.high only reclaims, and gives up quietly.
	EXPECT_EQ(cg_write("/shrink/memory.high", "4096"), 4);
	// Unchanged by the write to memory.high, although usage is far above the new mark.
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_OOM]), 2);
	// Proactive reclaim that frees nothing ends with -EAGAIN, an empty request too.
	EXPECT_EQ(cg_write("/shrink/memory.reclaim", "\n"), -EAGAIN);
	EXPECT_EQ(cg_write("/shrink/memory.reclaim", "8192"), -EAGAIN);
	EXPECT_EQ(cg_write("/shrink/memory.reclaim", "lots"), -EINVAL);
	// No folio holds these ten pages, so nothing else would bring the counter back to 0.
	page_counter_uncharge(&m->memory, 10);
}

/* ---- Swap accounting ---- */

// A swap type no area uses: its map is the test's own.
constexpr int TEST_SWAP_TYPE = MAX_SWAPFILES - 1;

TEST_F(memcg_test, the_swap_cgroup_map_has_a_page_per_2048_slots)
{
	// One slot more than a page of the map holds, so a second page is needed.
	ASSERT_EQ(swap_cgroup_swapon(TEST_SWAP_TYPE, 2049), 0);
	EXPECT_EQ(swap_cgroup_map_pages(TEST_SWAP_TYPE), 2UL);
	// Four slots across the page boundary.
	EXPECT_EQ(swap_cgroup_record(swp_entry(TEST_SWAP_TYPE, 2046), 7, 4), 0);
	// Slots 2046 and 2047 lie on the first map page, 2048 and 2049 on the second; the record must
	// not stop or wrap at the boundary.
	for (unsigned long off = 2046; off < 2050; off++)
		EXPECT_EQ(swap_cgroup_lookup_id(swp_entry(TEST_SWAP_TYPE, off)), 7) << off;
	EXPECT_EQ(swap_cgroup_lookup_id(swp_entry(TEST_SWAP_TYPE, 2045)), 0);
	EXPECT_EQ(swap_cgroup_record(swp_entry(TEST_SWAP_TYPE, 2048), 9, 1), 7) << "the old id comes back";
	// The slot holds 9 and not the expected 7, so nothing is stored and 0 is returned. The next
	// line, which expects 9, succeeds and returns 9.
	EXPECT_EQ(swap_cgroup_cmpxchg(swp_entry(TEST_SWAP_TYPE, 2048), 7, 3), 0) << "not what was expected";
	EXPECT_EQ(swap_cgroup_cmpxchg(swp_entry(TEST_SWAP_TYPE, 2048), 9, 3), 9);
	EXPECT_EQ(swap_cgroup_lookup_id(swp_entry(TEST_SWAP_TYPE, 2048)), 3);
	swap_cgroup_swapoff(TEST_SWAP_TYPE);
	EXPECT_EQ(swap_cgroup_map_pages(TEST_SWAP_TYPE), 0UL);
	// Without a map a lookup answers 0, the same as for a slot that no cgroup owns.
	EXPECT_EQ(swap_cgroup_lookup_id(swp_entry(TEST_SWAP_TYPE, 2048)), 0);
}

TEST_F(memcg_test, swap_max_refuses_swap_outs_and_charges_follow_the_slot)
{
	struct mem_cgroup *m = make("/sw");
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(swap_cgroup_swapon(TEST_SWAP_TYPE, 64), 0);
	struct folio *folio = new_folio();
	ASSERT_EQ(memcg_charge_folio_to(folio, m, GFP_KERNEL), 0);
	// Only the map for this type exists, not a real swap area, so the slot can be used for
	// accounting without any I/O.
	swp_entry_t entry = swp_entry(TEST_SWAP_TYPE, 5);

	ASSERT_EQ(cg_write("/sw/memory.swap.max", "0"), 1);
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(memcg_try_charge_swap(folio, entry), -ENOMEM);
	// Each refusal counts both as reaching the limit and as a failure.
	EXPECT_EQ(cg_read("/sw/memory.swap.events"), "high 0\nmax 2\nfail 2\n");
	// A refused charge must leave no owner on the slot, or freeing the slot later would uncharge a
	// page that was never charged.
	EXPECT_EQ(swap_cgroup_lookup_id(entry), 0);
	// No slot at all only counts a failure.
	EXPECT_EQ(memcg_try_charge_swap(folio, swp_entry_t{0}), 0);
	EXPECT_EQ(cg_read("/sw/memory.swap.events"), "high 0\nmax 2\nfail 3\n");

	ASSERT_EQ(cg_write("/sw/memory.swap.max", "max"), 3);
	EXPECT_EQ(memcg_try_charge_swap(folio, entry), 0);
	EXPECT_EQ(swap_cgroup_lookup_id(entry), mem_cgroup_id(m));
	EXPECT_EQ(cg_read("/sw/memory.swap.current"), "4096\n");
	// One reference is the cgroup's own and the other belongs to the slot, which keeps the id from
	// being reused while the slot names it.
	EXPECT_EQ(refcount_read(&m->id_refs), 2);
	// Below what is in use: accepted, only later swap-outs are refused.
	EXPECT_EQ(cg_write("/sw/memory.swap.max", "0"), 1);
	EXPECT_EQ(cg_read("/sw/memory.swap.current"), "4096\n");
	EXPECT_TRUE(memcg_swap_full(folio)) << "at its swap limit a cgroup's swap counts as full";
	// The limit is 0 and one page is in use, so no room may be reported.
	EXPECT_LE(memcg_nr_swap_pages(m), 0);

	memcg_uncharge_swap(entry, 1);
	EXPECT_EQ(cg_read("/sw/memory.swap.current"), "0\n");
	EXPECT_EQ(swap_cgroup_lookup_id(entry), 0);
	// Freeing the slot gives back both the page on the swap counter and the slot's reference on
	// the id.
	EXPECT_EQ(refcount_read(&m->id_refs), 1);
	memcg_flush_stats_now();
	EXPECT_EQ(memcg_page_state(m, MEMCG_SWAP), 0UL);
	put_page(&folio->page);
	swap_cgroup_swapoff(TEST_SWAP_TYPE);
}

TEST_F(memcg_test, an_offline_cgroup_swaps_out_under_its_online_parent_and_its_id_lives_on_its_slots)
{
	struct mem_cgroup *p = make("/so"), *gone = make_child("/so", "gone"), *kept = make_child("/so", "kept");
	ASSERT_TRUE(p && gone && kept);
	ASSERT_EQ(swap_cgroup_swapon(TEST_SWAP_TYPE, 64), 0);
	// One folio is swapped out before its cgroup is removed and the other only afterwards, which
	// covers both sides of going offline.
	struct folio *late = new_folio(), *early = new_folio();
	ASSERT_EQ(memcg_charge_folio_to(late, gone, GFP_KERNEL), 0);
	ASSERT_EQ(memcg_charge_folio_to(early, kept, GFP_KERNEL), 0);
	// Kept as a plain number, because it is looked up again below when the cgroup is already
	// offline.
	unsigned short kept_id = mem_cgroup_id(kept);
	swp_entry_t e1 = swp_entry(TEST_SWAP_TYPE, 1), e2 = swp_entry(TEST_SWAP_TYPE, 2);
	ASSERT_EQ(memcg_try_charge_swap(early, e1), 0);
	EXPECT_EQ(swap_cgroup_lookup_id(e1), kept_id);

	// Both removed while their folios still hold them: offline.
	for (const char *dir : {"/cg/so/kept", "/cg/so/gone"})
		ASSERT_EQ(init_rmdir(dir), 0) << dir;
	// Only "/so" is left to remove; both children are gone from the directory tree already.
	made.resize(1);
	// Taking a cgroup offline passes through queued work that can queue more, so one round may not
	// be enough.
	for (int i = 0; i < 3; i++)
		ktest_run_tasks();
	ASSERT_FALSE(mem_cgroup_online(gone));
	ASSERT_EQ(memcg_try_charge_swap(late, e2), 0);
	EXPECT_EQ(swap_cgroup_lookup_id(e2), mem_cgroup_id(p)) << "the nearest online ancestor";
	// The first slot was charged to "kept" and so to its parent as well; the second was charged to
	// the parent directly.
	EXPECT_EQ(page_counter_read(&p->swap), 2UL) << "hierarchical: kept's slot and its own";
	memcg_uncharge_swap(e2, 1);
	EXPECT_EQ(page_counter_read(&p->swap), 1UL);

	// An offline cgroup's id lives on while a slot names it; the last slot
	// freed, it leaves the id map.
	rcu_read_lock();
	// The lookup needs the RCU read lock. The cgroup itself is still alive because its folio has
	// not been freed.
	EXPECT_EQ(memcg_from_id(kept_id), kept);
	rcu_read_unlock();
	// Drops the last reference on the id. The counter of the offline cgroup goes down, and the
	// parent's with it.
	memcg_uncharge_swap(e1, 1);
	rcu_read_lock();
	EXPECT_EQ(memcg_from_id(kept_id), nullptr);
	rcu_read_unlock();
	EXPECT_EQ(page_counter_read(&p->swap), 0UL);
	// The folios are the last users of the removed cgroups, so they are released only after all
	// checks on them; the rounds below then let the deferred freeing finish.
	put_page(&early->page);
	put_page(&late->page);
	swap_cgroup_swapoff(TEST_SWAP_TYPE);
	for (int i = 0; i < 3; i++) {
		ktest_run_tasks();
		ktest_vfs_settle();
	}
}

TEST_F(memcg_test, version_1_swap_out_moves_the_charge_of_an_offline_cgroup_to_its_parent)
{
	struct mem_cgroup *p = make("/v1s"), *c = make_child("/v1s", "c");
	ASSERT_TRUE(p && c);
	ASSERT_EQ(swap_cgroup_swapon(TEST_SWAP_TYPE, 64), 0);
	swp_entry_t entry = swp_entry(TEST_SWAP_TYPE, 3);
	int on_dfl = memory_cgrp_subsys_on_dfl_key;
	// Switched before the charge is made: in version 1 a charge also goes to the combined
	// memory-plus-swap counter, which the steps below follow.
	memory_cgrp_subsys_on_dfl_key = 0;
	struct folio *folio = new_folio();
	ASSERT_EQ(memcg_charge_folio_to(folio, c, GFP_KERNEL), 0);
	memcg_drain_local_stock();
	EXPECT_EQ(page_counter_read(&c->swap), 1UL) << "memory plus swap";
	// Version 1 charges nothing when the slot is given.
	EXPECT_EQ(memcg_try_charge_swap(folio, entry), 0);
	EXPECT_EQ(swap_cgroup_lookup_id(entry), 0);

	ASSERT_EQ(init_rmdir("/cg/v1s/c"), 0);
	// The child was removed by hand just above, so teardown must not try it again.
	made.pop_back();
	for (int i = 0; i < 3; i++)
		ktest_run_tasks();
	// The slot takes over the folio's charge. Its cgroup is offline by now, so the owner recorded
	// is the nearest online ancestor, the parent.
	memcg_swapout(folio, entry);
	// The folio no longer carries a charge, so freeing it at the end uncharges nothing.
	EXPECT_EQ(folio->page.charge, 0UL);
	EXPECT_EQ(swap_cgroup_lookup_id(entry), mem_cgroup_id(p));
	EXPECT_EQ(page_counter_read(&c->memory), 0UL);
	EXPECT_EQ(page_counter_read(&c->swap), 0UL) << "the charge moved up";
	// The page has left memory, so only the combined counter still holds it.
	EXPECT_EQ(page_counter_read(&p->memory), 0UL);
	EXPECT_EQ(page_counter_read(&p->swap), 1UL);
	// Read back, the page's new charge covers memory plus swap: the slot's goes.
	memcg_swapin_uncharge_swap(entry);
	EXPECT_EQ(page_counter_read(&p->swap), 0UL);
	EXPECT_EQ(swap_cgroup_lookup_id(entry), 0);
	// Restored only now, because giving up the slot's charge at swap-in is version-1 behaviour as
	// well.
	memory_cgrp_subsys_on_dfl_key = on_dfl;
	put_page(&folio->page);
	swap_cgroup_swapoff(TEST_SWAP_TYPE);
	for (int i = 0; i < 3; i++) {
		ktest_run_tasks();
		ktest_vfs_settle();
	}
}

TEST_F(memcg_test, a_swapped_in_folio_is_charged_to_the_slot_owner)
{
	struct mem_cgroup *m = make("/swin");
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(swap_cgroup_swapon(TEST_SWAP_TYPE, 64), 0);
	swp_entry_t entry = swp_entry(TEST_SWAP_TYPE, 9);
	// Names the owner by hand, without a swap charge or a reference on the id, as only the lookup
	// at swap-in is tested.
	swap_cgroup_record(entry, mem_cgroup_id(m), 1);
	struct folio *folio = new_folio();
	// No mm is given, so the cgroup can only come from the id recorded on the slot.
	ASSERT_EQ(mem_cgroup_charge_swapin(folio, nullptr, GFP_KERNEL, entry), 0);
	EXPECT_EQ(folio_memcg(folio), m);
	// Version 2 keeps the slot's charge until the slot is freed.
	memcg_swapin_uncharge_swap(entry);
	EXPECT_EQ(swap_cgroup_lookup_id(entry), mem_cgroup_id(m));
	// Cleared the way it was set. The regular uncharge would give back a page and an id reference
	// that were never taken.
	swap_cgroup_record(entry, 0, 1);
	put_page(&folio->page);
	swap_cgroup_swapoff(TEST_SWAP_TYPE);
}

/* ---- The node's order of cgroup vectors, with real cgroups ---- */

// The generation and the place in its bin of a cgroup's vector on node 0 (-1s: nowhere).
std::pair<int, int> order_place(struct mem_cgroup *memcg)
{
	struct cgroup_gen_lru *order = &NODE_DATA(0)->cgroup_gen_lru;
	// The link inside the cgroup's own vector, so the search compares addresses and needs no
	// lookup from node to cgroup.
	struct hlist_node *want = &memcg_lruvec(memcg, NODE_DATA(0))->gen.cgroup_link;
	for (int g = 0; g < CGROUP_GENS; g++)
		for (int b = 0; b < CGROUP_BINS; b++) {
			int i = 0;
			// These lists do not end in a null pointer but in a marker with the lowest bit set, so
			// the loop tests that bit; a check for null would run on into the marker.
			for (struct hlist_node *n = order->cgroup_bins[g][b].first; !((unsigned long)n & 1); n = n->next, i++)
				if (n == want)
					return {g, i};
		}
	return {-1, -1};
}

TEST_F(memcg_test, a_cgroup_joins_the_order_online_heads_the_oldest_offline_and_leaves_released)
{
	struct cgroup_gen_lru *order = &NODE_DATA(0)->cgroup_gen_lru;
	// The sequence number only grows, and its remainder picks the generation that is reclaimed
	// from next.
	int oldest = (int)(order->cgroup_seq % CGROUP_GENS);
	struct mem_cgroup *a = make("/orda"), *b = make("/ordb");
	ASSERT_TRUE(a && b);
	EXPECT_EQ(order_place(a).first, oldest) << "new cgroups join the oldest generation";
	EXPECT_EQ(order_place(b).first, oldest);

	// Kept alive past its removal: offline, it heads the oldest generation.
	ASSERT_TRUE(mem_cgroup_tryget(b));
	ASSERT_EQ(init_rmdir("/cg/ordb"), 0);
	made.pop_back();
	// The removal finishes in queued work; until it has run, the vector is still where it was when
	// the cgroup was online.
	for (int i = 0; i < 3; i++)
		ktest_run_tasks();
	// Position 0 is the head of its bin, whichever bin that is.
	EXPECT_EQ(order_place(b), std::make_pair(oldest, 0)) << "reclaimed first";
	// The last reference gone, the record is freed: had its vector stayed in
	// a bin, walking the bins now would read freed memory (the sanitizer).
	auto counted = [&] { return order->nr_cgroups[0] + order->nr_cgroups[1] + order->nr_cgroups[2]; };
	// Taken after the cgroup went offline, which moves it within the order but does not remove it;
	// only the release below may lower the count.
	long before = counted();
	// Gives back the reference taken with mem_cgroup_tryget(), the one that kept the removed
	// cgroup alive.
	css_put(&b->css);
	for (int i = 0; i < 3; i++) {
		ktest_run_tasks();
		ktest_vfs_settle();
	}
	EXPECT_EQ(counted(), before - 1) << "released, it left the order";
	EXPECT_EQ(order_place(a).first, oldest) << "the other stays";
}
TEST_F(memcg_test, a_cgroup_under_its_low_protection_goes_to_the_tail_then_counts_a_low_event)
{
	struct mem_cgroup *m = make("/lowp");
	ASSERT_NE(m, nullptr);
	struct lruvec *v = memcg_lruvec(m, NODE_DATA(0));
	// One page in use, above its minimum (0), within its low protection as
	// the last aging computed it.
	page_counter_charge(&m->memory, 1);
	// Set directly because the reclaim step uses the stored effective value and does not work it
	// out from memory.low again.
	WRITE_ONCE(m->memory.effective_low, 100);
	// A request as an ordinary reclaim would make it; what is not set stays zero, so nothing in it
	// asks for low protection to be ignored.
	struct reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.target_pages = 32;
	rr.priority = DEF_PRIORITY;
	rr.highest_zone = ZONE_MOVABLE;
	rr.allow_writepage = rr.allow_unmap = rr.allow_swap = 1;
	long lows = atomic_long_read(&m->memory_events[MEMCG_LOW]);
	// The step only reports where the cgroup should go. Moving it is up to the caller, which the
	// test does with cgroup_gen_rotate().
	EXPECT_EQ(lru_gen_reclaim_one(v, &rr), CGROUP_GEN_TAIL) << "spared once";
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_LOW]), lows);
	cgroup_gen_rotate(v, CGROUP_GEN_TAIL);
	// The recorded segment is how the second attempt knows that the cgroup has been passed over
	// once already.
	EXPECT_EQ(v->gen.cgroup_seg, CGROUP_SEG_TAIL);
	// Met again at the tail: reclaimed after all, with a "low" event.
	lru_gen_reclaim_one(v, &rr);
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_LOW]), lows + 1);
	// Both values were set by hand, and the page has no folio, so both are taken back here.
	WRITE_ONCE(m->memory.effective_low, 0);
	page_counter_uncharge(&m->memory, 1);
}
} // namespace
