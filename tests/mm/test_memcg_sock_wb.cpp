// What sockets and cgroup write-back ask of memory cgroups: the socket's
// cgroup and its charges in both modes, the write-back domain and dirty
// figures of a context's cgroup, and the slots recording foreign dirtying.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "memcg_test.h"
#include <zelvo/cgroup.h>
#include <zelvo/memcontrol.h>
#include <zelvo/swap.h>
#include <zelvo/proc_fs.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/kernfs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/seq_file.h>
#include <zelvo/backing-dev-defs.h>
#include <zelvo/writeback.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <net/sock.h>
#include <uapi/fcntl.h>

namespace {

// Checks what memory cgroups answer to sockets and to cgroup write-back, with cgroups built
// through make() and their counters read directly. The fixture saves the hierarchy-mode key before
// a test and writes it back afterwards, so a test may switch to version 1 at any point. Socket
// tests charge pages and compare the tcpmem or memory counter. Write-back tests fill contexts,
// pages and control structures by hand, tied to a cgroup only by memcg_css, a css id or the charge
// word.
class memcg_neighbours : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		memcg_test_boot_once(false);
	}
	std::vector<std::string> made;
	// The mode key as SetUp found it; TearDown writes it back even when an ASSERT ends a test
	// early.
	int on_dfl = 0;
	struct mem_cgroup *make(const std::string &path) { return memcg_test_make(path, made); }
	// Version-1 mode on the same hierarchy, undone at the end of the test.
	void version_1() { memory_cgrp_subsys_on_dfl_key = 0; }
	void SetUp() override
	{
		// Saved before the ASSERT below, because TearDown also runs after a failed SetUp and would
		// otherwise write back 0.
		on_dfl = memory_cgrp_subsys_on_dfl_key;
		ASSERT_NE(root_mem_cgroup, nullptr);
		memcg_drain_local_stock();
	}
	void TearDown() override
	{
		// Restored before the removal, so the cgroups go away in the mode they were made in.
		memory_cgrp_subsys_on_dfl_key = on_dfl;
		memcg_test_remove(made);
	}
};

/* ---- Sockets ---- */

TEST_F(memcg_neighbours, a_socket_takes_its_makers_cgroup_unless_root_or_an_unset_version_1_limit)
{
	struct mem_cgroup *m = make("/sk");
	ASSERT_NE(m, nullptr);
	ASSERT_TRUE(mem_cgroup_sockets_enabled()) << "a version-2 child turns socket charging on";
	EXPECT_TRUE(ktest_as_process([&] {
		struct sock sk = {};
		mem_cgroup_sk_assign(&sk);
		EXPECT_EQ(sk.sk_memcg, nullptr) << "a root-cgroup task's socket";

		EXPECT_GT(cg_write("/sk/cgroup.procs", "0"), 0);
		// Read after the task has moved in, so the difference of one seen below is the socket's
		// own reference.
		unsigned long refs = css_refs(m);
		mem_cgroup_sk_assign(&sk);
		EXPECT_EQ(sk.sk_memcg, m);
		EXPECT_EQ(css_refs(m), refs + 1);
		mem_cgroup_sk_release(&sk);
		EXPECT_EQ(sk.sk_memcg, nullptr);
		EXPECT_EQ(css_refs(m), refs);

		// Version 1 charges a cgroup's sockets only once its TCP limit was set.
		version_1();
		mem_cgroup_sk_assign(&sk);
		EXPECT_EQ(sk.sk_memcg, nullptr);
		// The flag and the global key are raised by hand instead of through a limit write, and
		// both are taken back below so that later tests find the key unchanged.
		m->tcpmem_active = true;
		memcg_sockets_enabled_key++;
		mem_cgroup_sk_assign(&sk);
		EXPECT_EQ(sk.sk_memcg, m);
		mem_cgroup_sk_release(&sk);
		m->tcpmem_active = false;
		memcg_sockets_enabled_key--;
		// The mode returns first, so the task leaves the cgroup under the same mode in which it
		// entered.
		memory_cgrp_subsys_on_dfl_key = on_dfl;
		EXPECT_GT(cg_write("/cgroup.procs", "0"), 0);
	}));
}

TEST_F(memcg_neighbours, version_1_tcp_charges_over_the_limit_need_nofail_and_set_pressure)
{
	struct mem_cgroup *m = make("/tcp");
	ASSERT_NE(m, nullptr);
	version_1();
	// With a limit of 4 pages, 3 fit, 2 more would make 5 and are refused, and the same 2 with
	// __GFP_NOFAIL are counted anyway, leaving the counter at 5, above its limit.
	ASSERT_EQ(page_counter_set_max(&m->tcpmem, 4), 0);
	EXPECT_TRUE(mem_cgroup_charge_socket_pages(m, 3, GFP_NOWAIT));
	EXPECT_EQ(m->tcpmem_pressure, 0);
	EXPECT_FALSE(mem_cgroup_charge_socket_pages(m, 2, GFP_NOWAIT));
	EXPECT_EQ(m->tcpmem_pressure, 1);
	EXPECT_EQ(page_counter_read(&m->tcpmem), 3UL) << "a refused charge leaves nothing";
	EXPECT_TRUE(mem_cgroup_charge_socket_pages(m, 2, GFP_NOWAIT | __GFP_NOFAIL));
	EXPECT_EQ(m->tcpmem_pressure, 1);
	EXPECT_EQ(page_counter_read(&m->tcpmem), 5UL);
	// Takes back the forced pages too. The pressure flag is not expected to change here, only at
	// the next charge that succeeds.
	mem_cgroup_uncharge_socket_pages(m, 5);
	EXPECT_TRUE(mem_cgroup_charge_socket_pages(m, 1, GFP_NOWAIT));
	EXPECT_EQ(m->tcpmem_pressure, 0) << "the next success clears the pressure";
	mem_cgroup_uncharge_socket_pages(m, 1);
	EXPECT_EQ(page_counter_read(&m->tcpmem), 0UL);
	EXPECT_EQ(page_counter_read(&m->memory), 0UL) << "version 1 keeps sockets off the memory counter";
}

TEST_F(memcg_neighbours, version_2_socket_charges_count_as_memory_and_sock)
{
	struct mem_cgroup *m = make("/sock2");
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(page_counter_set_max(&m->memory, 16), 0);
	EXPECT_TRUE(mem_cgroup_charge_socket_pages(m, 10, GFP_NOWAIT));
	// A charge may leave extra pages pre-charged in the per-CPU stock; draining returns them, so
	// the counter shows exactly the 10 asked for. The stock is then empty and cannot serve the
	// next request either: 10 + 8 = 18 is over 16.
	memcg_drain_local_stock();
	EXPECT_EQ(page_counter_read(&m->memory), 10UL);
	memcg_flush_stats_now();
	EXPECT_EQ(memcg_page_state(m, MEMCG_SOCK), 10UL);
	EXPECT_FALSE(mem_cgroup_charge_socket_pages(m, 8, GFP_NOWAIT)) << "over max";
	EXPECT_EQ(page_counter_read(&m->memory), 10UL);
	mem_cgroup_uncharge_socket_pages(m, 10);
	memcg_drain_local_stock();
	memcg_flush_stats_now();
	EXPECT_EQ(page_counter_read(&m->memory), 0UL);
	EXPECT_EQ(memcg_page_state(m, MEMCG_SOCK), 0UL);
}

/* ---- Write-back ---- */

TEST_F(memcg_neighbours, write_back_domain_and_head_room)
{
	struct mem_cgroup *p = make("/wbp");
	ASSERT_NE(p, nullptr);
	// Without the controller enabled for children, /wbp/c would have no memory cgroup of its own.
	ASSERT_GT(cg_write("/wbp/cgroup.subtree_control", "+memory"), 0);
	struct mem_cgroup *c = make("/wbp/c");
	ASSERT_NE(c, nullptr);
	struct backing_dev_info bdi = {};
	struct bdi_writeback root_wb = {}, wb = {};
	root_wb.bdi = wb.bdi = &bdi;
	root_wb.memcg_css = &root_mem_cgroup->css;
	wb.memcg_css = &c->css;
	EXPECT_EQ(memcg_wb_domain_of(&root_wb), nullptr);
	EXPECT_EQ(memcg_wb_domain_of(&wb), &c->cgwb_domain);

	page_counter_set_max(&c->memory, 100);
	c->memory.high = 80;
	page_counter_set_max(&p->memory, 200);
	// The charge counts in the parent as well. Head room is the smallest distance to a limit on
	// the way up: 80 - 30 = 50 here, then 40 - 30 = 10 once the parent's limit drops to 40.
	page_counter_charge(&c->memory, 30);
	unsigned long files, room, dirty, wback;
	memcg_wb_dirty_stats(&wb, &files, &room, &dirty, &wback);
	EXPECT_EQ(room, 50UL) << "the lower of max and high";
	EXPECT_EQ(dirty, 0UL);
	EXPECT_EQ(wback, 0UL);
	page_counter_set_max(&p->memory, 40);
	memcg_wb_dirty_stats(&wb, &files, &room, &dirty, &wback);
	EXPECT_EQ(room, 10UL) << "an ancestor's limit counts";
	// Charged to the parent alone: it now holds 50 against a limit of 40, and the room must stop
	// at 0 instead of wrapping around.
	page_counter_charge(&p->memory, 20);
	memcg_wb_dirty_stats(&wb, &files, &room, &dirty, &wback);
	EXPECT_EQ(room, 0UL) << "an ancestor over its limit leaves none";
	memcg_wb_dirty_stats(&root_wb, &files, &room, &dirty, &wback);
	EXPECT_EQ(room, (unsigned long)PAGE_COUNTER_MAX) << "the root has no limit";
	page_counter_uncharge(&p->memory, 20);
	page_counter_uncharge(&c->memory, 30);
}

// Write-back submitters count each page's bytes for the cgroup that owns
// it: the inode's owner directly, the last foreign winner on its own, and a
// majority vote among the others.
TEST_F(memcg_neighbours, written_bytes_are_counted_for_the_pages_cgroup)
{
	struct mem_cgroup *own = make("/wbo"), *a = make("/wba"), *b = make("/wbb");
	ASSERT_TRUE(own && a && b);
	struct bdi_writeback wb = {};
	struct writeback_control wbc = {};
	wbc.wb = &wb;
	wbc.wb_id = own->css.id;
	wbc.wb_lcand_id = a->css.id;
	struct page pages[3] = {};
	// Plain cgroup pointers without flag bits stand for charged pages; these pages are never
	// allocated, and no counter knows of them.
	pages[0].charge = (unsigned long)own;
	pages[1].charge = (unsigned long)a;
	pages[2].charge = (unsigned long)b;

	wbc_account_cgroup_owner(&wbc, &pages[0], 512);
	EXPECT_EQ(wbc.wb_bytes, 512u);
	EXPECT_EQ(wbc.wb_tcand_bytes, 0u) << "the owner's bytes take no part in the vote";
	wbc_account_cgroup_owner(&wbc, &pages[1], 1024);
	EXPECT_EQ(wbc.wb_lcand_bytes, 1024u);
	EXPECT_EQ(wbc.wb_tcand_id, a->css.id);
	EXPECT_EQ(wbc.wb_tcand_bytes, 1024u);
	// Another cgroup wears the candidate down, never below zero, then takes over.
	wbc_account_cgroup_owner(&wbc, &pages[2], 512);
	EXPECT_EQ(wbc.wb_tcand_id, a->css.id);
	EXPECT_EQ(wbc.wb_tcand_bytes, 512u);
	// 512 - 4096 stops at 0. Nothing of the surplus is credited to the newcomer, which ends up
	// with exactly the 256 bytes of its next call.
	wbc_account_cgroup_owner(&wbc, &pages[2], 4096);
	EXPECT_EQ(wbc.wb_tcand_bytes, 0u);
	wbc_account_cgroup_owner(&wbc, &pages[2], 256);
	EXPECT_EQ(wbc.wb_tcand_id, b->css.id);
	EXPECT_EQ(wbc.wb_tcand_bytes, 256u);
	// The 4864 bytes of the third cgroup touched neither the owner's total nor the last winner's.
	EXPECT_EQ(wbc.wb_lcand_bytes, 1024u);
	EXPECT_EQ(wbc.wb_bytes, 512u);

	// Nothing is counted without a context, when the request asks so, or for a cgroup going offline.
	struct writeback_control before = wbc;
	// Compares the three byte totals with the copy. Each refused call below passes the owner's
	// page, which would otherwise add 512 to wb_bytes.
	auto unchanged = [&](const char *what) {
		EXPECT_EQ(wbc.wb_bytes, before.wb_bytes) << what;
		EXPECT_EQ(wbc.wb_lcand_bytes, before.wb_lcand_bytes) << what;
		EXPECT_EQ(wbc.wb_tcand_bytes, before.wb_tcand_bytes) << what;
	};
	wbc.wb = nullptr;
	wbc_account_cgroup_owner(&wbc, &pages[0], 512);
	unchanged("no context");
	wbc.wb = &wb;
	wbc.flags |= WBC_NO_CGROUP_OWNER;
	wbc_account_cgroup_owner(&wbc, &pages[0], 512);
	unchanged("no owner accounting");
	wbc.flags &= ~WBC_NO_CGROUP_OWNER;
	// Only the flag is cleared, and it is set again before the check, so the cgroup is removed
	// later as an online one.
	own->css.flags &= ~CSS_STATE_ONLINE;
	wbc_account_cgroup_owner(&wbc, &pages[0], 512);
	own->css.flags |= CSS_STATE_ONLINE;
	unchanged("offline");
}

TEST_F(memcg_neighbours, foreign_dirtying_fills_four_slots_and_replaces_the_oldest_idle_one)
{
	struct mem_cgroup *owner = make("/frn"), *other = make("/frw");
	ASSERT_TRUE(owner && other);
	struct backing_dev_info bdi[6] = {};
	struct bdi_writeback wb[6] = {};
	// A slot is identified by device id and cgroup id. All six contexts share one cgroup, so the
	// device ids make them distinct, and starting at 100 keeps them apart from the 0 of an empty
	// slot.
	for (int i = 0; i < 6; i++) {
		bdi[i].id = 100 + (u64)i;
		wb[i].bdi = &bdi[i];
		wb[i].memcg_css = &other->css;
	}
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	struct folio *folio = page_folio(page);
	folio->page.charge = (unsigned long)owner;
	// Lists the ids in slot order, not by age, so a replacement shows up at its position.
	auto slot_ids = [&] {
		std::vector<u64> ids;
		for (auto &frn : owner->foreign_dirty)
			ids.push_back(frn.bdi_id);
		return ids;
	};

	// Dirtied through its own cgroup's context: nothing foreign.
	struct bdi_writeback own = {};
	own.bdi = &bdi[0];
	own.memcg_css = &owner->css;
	memcg_track_foreign_dirty(folio, &own);
	EXPECT_EQ(slot_ids(), (std::vector<u64>{0, 0, 0, 0}));

	for (int i = 0; i < 4; i++) {
		// One tick between events gives each slot a different stamp, which makes "oldest"
		// unambiguous later.
		ktest_tick(1);
		memcg_track_foreign_dirty(folio, &wb[i]);
	}
	EXPECT_EQ(slot_ids(), (std::vector<u64>{100, 101, 102, 103}));
	EXPECT_EQ(owner->foreign_dirty[0].memcg_id, other->css.id);
	u64 first_at = owner->foreign_dirty[0].at;

	// The same pair again soon after only keeps its stamp.
	ktest_tick(1);
	memcg_track_foreign_dirty(folio, &wb[0]);
	EXPECT_EQ(owner->foreign_dirty[0].at, first_at);
	// Long enough for slot 1 to be stamped again. By age the slots now run 0, 2, 3, 1.
	ktest_tick(101);
	memcg_track_foreign_dirty(folio, &wb[1]);
	EXPECT_EQ(owner->foreign_dirty[1].at, get_jiffies_64()) << "stamped again past the interval";

	// A fifth pair takes the oldest slot without write-back in flight.
	atomic_set(&owner->foreign_dirty[0].done.cnt, 2);
	ktest_tick(1);
	// A count of 2 marks slot 0 as busy, so the search passes over it to slot 2, and device 102
	// gives way to 104.
	memcg_track_foreign_dirty(folio, &wb[4]);
	EXPECT_EQ(slot_ids(), (std::vector<u64>{100, 101, 104, 103})) << "slot 0 is flushing, slot 2 is next oldest";

	// With every slot flushing the event is dropped.
	for (auto &frn : owner->foreign_dirty)
		atomic_set(&frn.done.cnt, 2);
	ktest_tick(1);
	memcg_track_foreign_dirty(folio, &wb[5]);
	EXPECT_EQ(slot_ids(), (std::vector<u64>{100, 101, 104, 103}));
	for (auto &frn : owner->foreign_dirty)
		atomic_set(&frn.done.cnt, 1);
	// The charge was only written into the page, so it is cleared before freeing; otherwise the
	// free would uncharge a page the cgroup never paid for.
	folio->page.charge = 0;
	__free_page(page);
}

} // namespace
