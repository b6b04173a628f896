// Cgroup write-back: contexts of memory cgroups on a device (made once,
// retired when the cgroup's block cgroup changes or it goes offline,
// released after the last reference), inodes switching to the cgroup that
// writes most of their pages, retired contexts handing their clean inodes
// on, and flushes of foreign dirt by device and cgroup id. A ktestfs
// instance on a registered device of its own, cgroup2 at /cg with the
// memory and io controllers.
#include <algorithm>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "memcg_test.h"
#include <zelvo/backing-dev.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/writeback.h>
#include <zelvo/pagemap.h>
#include <zelvo/memcontrol.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/vmstat.h>
#include <zelvo/log2.h>

namespace {

int record_writepages(struct address_space *, struct writeback_control *) { return 0; }

const struct address_space_operations cgwb_aops = [] {
	struct address_space_operations ops = {};
	ops.dirty_folio = filemap_dirty_folio;
	ops.writepages = record_writepages;
	return ops;
}();

class cgroup_writeback : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		memcg_test_boot_once(false);
		ASSERT_EQ(cgroup_writeback_init(), 0);
	}
	std::vector<std::string> made;
	struct super_block *sb = nullptr;
	std::vector<struct inode *> inodes;
	std::vector<struct folio *> held;

	void SetUp() override
	{
		ASSERT_GT(cg_write("/cgroup.subtree_control", "+io"), 0);
		ktest_fs_reset();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
		ASSERT_EQ(super_setup_bdi(sb), 0);
		sb->s_iflags |= SB_I_CGROUPWB;
	}
	void TearDown() override
	{
		for (struct inode *inode : inodes) {
			truncate_inode_pages(inode->i_map, 0);
			inode->i_state_bits &= ~(unsigned long)IST_DIRTY_ALL;
			iput(inode);
		}
		inodes.clear();
		for (struct folio *f : held)
			put_page(&f->page);
		held.clear();
		ktest_fs_umount(sb);
		settle();
		memcg_test_remove(made);
		settle();
		EXPECT_GT(cg_write("/cgroup.subtree_control", "-io"), 0);
	}
	void settle()
	{
		for (int i = 0; i < 4; i++) {
			rcu_test_end_grace_period();
			ktest_run_tasks();
		}
	}
	struct backing_dev_info *bdi() { return sb->s_bdi; }
	struct mem_cgroup *make(const std::string &path) { return memcg_test_make(path, made); }
	struct inode *file(unsigned long ino)
	{
		struct inode *inode = iget_locked(sb, ino);
		EXPECT_NE(inode, nullptr);
		inode->i_mode = S_IFREG | 0644;
		inode->i_map->a_ops = &cgwb_aops;
		unlock_new_inode(inode);
		inodes.push_back(inode);
		return inode;
	}
	// A page of the inode charged to the cgroup at path, then dirtied.
	struct folio *dirty_page_of(const std::string &path, struct inode *inode, unsigned long index)
	{
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		struct folio *f = page_folio(p);
		struct mem_cgroup *old = set_active_memcg(memcg_at(path.substr(1)));
		EXPECT_EQ(filemap_add_folio(inode->i_map, f, index, GFP_KERNEL), 0);
		set_active_memcg(old);
		page_flag_set(&f->page, PG_uptodate);
		folio_unlock(f);
		EXPECT_TRUE(folio_mark_dirty(f));
		held.push_back(f);
		return f;
	}
	// A clean page of the inode charged to the cgroup at path.
	struct folio *page_of(const std::string &path, struct inode *inode, unsigned long index)
	{
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		struct folio *f = page_folio(p);
		struct mem_cgroup *old = set_active_memcg(memcg_at(path.substr(1)));
		EXPECT_EQ(filemap_add_folio(inode->i_map, f, index, GFP_KERNEL), 0);
		set_active_memcg(old);
		page_flag_set(&f->page, PG_uptodate);
		folio_unlock(f);
		held.push_back(f);
		return f;
	}
	// A cgroup's dirtyable memory and thresholds as the context's throttle
	// reads them: its file pages and, within its headroom, clean pages
	// elsewhere; the vm ratios' share of that.
	struct cg_limits {
		unsigned long dirty, thresh, bg_thresh;
	};
	static cg_limits limits_of(struct bdi_writeback *wb, bool with_writeback)
	{
		unsigned long file, headroom, dirty, writeback;
		// Exact counts, here and for the kernel's own reading after.
		memcg_flush_stats_now();
		memcg_wb_dirty_stats(wb, &file, &headroom, &dirty, &writeback);
		if (with_writeback)
			dirty += writeback;
		unsigned long gavail = global_dirtyable_memory();
		unsigned long gdirty = (unsigned long)(global_node_page_state(NR_FILE_DIRTY) +
						       (with_writeback ? global_node_page_state(NR_WRITEBACK) : 0));
		unsigned long clean = file - std::min(file, dirty);
		unsigned long gclean = gavail - std::min(gavail, gdirty);
		unsigned long avail = file + std::min(headroom, gclean - std::min(gclean, clean));
		return {dirty, (unsigned long)((u64)(vm_dirty_ratio * 4096 / 100) * avail / 4096),
			(unsigned long)((u64)(dirty_background_ratio * 4096 / 100) * avail / 4096)};
	}
	// One write-back request of the inode that writes bytes of pages owned by memcg.
	void request(struct inode *inode, struct mem_cgroup *memcg, size_t bytes)
	{
		struct writeback_control wbc = {};
		struct page page = {};
		page.charge = (unsigned long)memcg;
		wbc_attach_and_unlock_inode(&wbc, inode);
		ASSERT_EQ(wbc.wb, inode->i_wb_ctx);
		wbc_account_cgroup_owner(&wbc, &page, bytes);
		wbc_detach_inode(&wbc);
		EXPECT_EQ(wbc.wb, nullptr);
	}
};

// The bytes the root context's bandwidth writes in n slots of 1/8 s.
size_t slots_worth(unsigned int n) { return (size_t)INIT_BW * PAGE_SIZE / 8 * n; }

bool on_list(struct list_head *head, struct list_head *node)
{
	for (struct list_head *pos = head->next; pos != head; pos = pos->next)
		if (pos == node)
			return true;
	return false;
}

TEST_F(cgroup_writeback, one_context_per_cgroup_and_device_the_root_cgroup_uses_the_root_context)
{
	struct mem_cgroup *m = make("/w1");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(cgwb_lookup(bdi(), &root_mem_cgroup->css), &bdi()->wb);
	EXPECT_EQ(cgwb_lookup(bdi(), &m->css), nullptr) << "a lookup makes nothing";

	struct bdi_writeback *wb = cgwb_get_or_create(bdi(), &m->css, GFP_KERNEL);
	ASSERT_NE(wb, nullptr);
	EXPECT_NE(wb, &bdi()->wb);
	EXPECT_EQ(wb->memcg_css, &m->css);
	EXPECT_EQ(wb->blkcg_css, cg_of("w1")->subsys[io_cgrp_id]) << "paired with the cgroup's own block cgroup";
	EXPECT_TRUE(on_list(&bdi()->wb_list, &wb->bdi_node));
	EXPECT_TRUE(on_list(&m->cgwb_list, &wb->memcg_node));
	EXPECT_TRUE(test_bit(WB_registered, &wb->state));
	EXPECT_EQ(cgwb_get_or_create(bdi(), &m->css, GFP_KERNEL), wb) << "made once";
	EXPECT_EQ(cgwb_lookup(bdi(), &m->css), wb);
	wb_put_many(wb, 3);
}

TEST_F(cgroup_writeback, a_cgroup_paired_with_another_block_cgroup_gets_a_new_context)
{
	struct mem_cgroup *p = make("/wp");
	ASSERT_NE(p, nullptr);
	ASSERT_GT(cg_write("/wp/cgroup.subtree_control", "+memory"), 0);
	struct mem_cgroup *c = make("/wp/c");
	ASSERT_NE(c, nullptr);
	struct bdi_writeback *old = cgwb_get_or_create(bdi(), &c->css, GFP_KERNEL);
	ASSERT_NE(old, nullptr);
	EXPECT_EQ(old->blkcg_css, cg_of("wp")->subsys[io_cgrp_id]) << "the nearest block cgroup above";

	// Giving the child its own block cgroup moves its pairing.
	ASSERT_GT(cg_write("/wp/cgroup.subtree_control", "+io"), 0);
	EXPECT_EQ(cgwb_lookup(bdi(), &c->css), nullptr);
	struct bdi_writeback *now = cgwb_get_or_create(bdi(), &c->css, GFP_KERNEL);
	ASSERT_NE(now, nullptr);
	EXPECT_NE(now, old);
	EXPECT_EQ(now->blkcg_css, cg_of("wp/c")->subsys[io_cgrp_id]);
	EXPECT_TRUE(percpu_ref_is_dying(&old->refcnt)) << "the old one is retired";
	EXPECT_FALSE(on_list(&c->cgwb_list, &old->memcg_node));

	// Released once its last holder lets go: off the device's list.
	wb_put(old);
	settle();
	int listed = 0;
	for (struct list_head *pos = bdi()->wb_list.next; pos != &bdi()->wb_list; pos = pos->next)
		listed++;
	EXPECT_EQ(listed, 2) << "the root and the new context";
	wb_put(now);
	ASSERT_GT(cg_write("/wp/cgroup.subtree_control", "-io"), 0);
}

TEST_F(cgroup_writeback, an_offline_cgroup_gets_no_context_and_its_old_one_is_released)
{
	struct mem_cgroup *m = make("/w3");
	ASSERT_NE(m, nullptr);
	struct bdi_writeback *wb = cgwb_get_or_create(bdi(), &m->css, GFP_KERNEL);
	ASSERT_NE(wb, nullptr);
	wb_put(wb);
	css_get(&m->css);
	memcg_test_remove(made);
	settle();
	// Retired and released: the device lists only its root context.
	EXPECT_EQ(bdi()->wb_list.next, &bdi()->wb.bdi_node);
	EXPECT_EQ(bdi()->wb_list.prev, &bdi()->wb.bdi_node);
	EXPECT_EQ(cgwb_get_or_create(bdi(), &m->css, GFP_KERNEL), nullptr) << "its list is dead";
	EXPECT_EQ(bdi()->wb_list.next, &bdi()->wb.bdi_node);
	css_put(&m->css);
	settle();
}

TEST_F(cgroup_writeback, an_inode_written_mostly_for_another_cgroup_switches_to_its_context)
{
	struct mem_cgroup *own = make("/wo"), *other = make("/wf");
	ASSERT_TRUE(own && other);
	struct inode *inode = file(30);
	struct folio *f = dirty_page_of("/wo", inode, 0);
	ASSERT_NE(f, nullptr);
	struct bdi_writeback *own_wb = inode->i_wb_ctx;
	ASSERT_NE(own_wb, nullptr);
	ASSERT_EQ(own_wb->memcg_css, &own->css) << "attached to the dirtying folio's cgroup";
	EXPECT_EQ(wb_stat(own_wb, WB_RECLAIMABLE), 1);

	// Its own cgroup's writes never count against it.
	for (int i = 0; i < 4; i++)
		request(inode, own, slots_worth(5));
	EXPECT_EQ(inode->i_wb_foreign_history, 0);
	EXPECT_EQ(inode->i_wb_foreign_winner, own->css.id);

	// A write far below the running average leaves the history alone.
	request(inode, other, slots_worth(5) / 64);
	EXPECT_EQ(inode->i_wb_foreign_history, 0);

	// Five slots' worth at most per request; 8 foreign slots of 16 are not
	// yet a majority, the ninth is.
	request(inode, other, slots_worth(12));
	EXPECT_EQ(inode->i_wb_foreign_history, 0x1f);
	EXPECT_EQ(inode->i_wb_foreign_winner, other->css.id);
	request(inode, other, slots_worth(3));
	EXPECT_EQ(inode->i_wb_foreign_history, 0xff);
	EXPECT_FALSE(inode->i_state_bits & IST_WB_SWITCH);
	request(inode, other, slots_worth(1));
	EXPECT_TRUE(inode->i_state_bits & IST_WB_SWITCH) << "the move waits for a grace period";
	settle();
	struct bdi_writeback *now = inode->i_wb_ctx;
	EXPECT_EQ(now->memcg_css, &other->css);
	EXPECT_FALSE(inode->i_state_bits & IST_WB_SWITCH);
	EXPECT_EQ(inode->i_wb_foreign_history, 0) << "a fresh history under the new context";
	EXPECT_EQ(inode->i_wb_foreign_winner, other->css.id) << "woken, the new context wrote it";
	EXPECT_EQ(wb_stat(own_wb, WB_RECLAIMABLE), 0) << "the dirty page's count moves along";
	EXPECT_EQ(wb_stat(now, WB_RECLAIMABLE), 1);
	EXPECT_TRUE(on_list(&now->b_dirty, &inode->i_writeback_link));
	EXPECT_FALSE(on_list(&own_wb->b_dirty, &inode->i_writeback_link));
	(void)f;
}

// The last winner keeps the inode on a tie with a new foreign candidate.
TEST_F(cgroup_writeback, a_tie_between_the_last_winner_and_a_new_candidate_goes_to_the_last_winner)
{
	struct mem_cgroup *own = make("/wt"), *last = make("/wl"), *next = make("/wx");
	ASSERT_TRUE(own && last && next);
	struct inode *inode = file(33);
	ASSERT_NE(dirty_page_of("/wt", inode, 0), nullptr);
	inode->i_wb_foreign_winner = last->css.id;
	struct writeback_control wbc = {};
	struct page pl = {}, pn = {};
	pl.charge = (unsigned long)last;
	pn.charge = (unsigned long)next;
	wbc_attach_and_unlock_inode(&wbc, inode);
	ASSERT_EQ(wbc.wb_lcand_id, last->css.id);
	wbc_account_cgroup_owner(&wbc, &pl, 8192);
	wbc_account_cgroup_owner(&wbc, &pn, 8192);
	wbc_account_cgroup_owner(&wbc, &pn, 8192);
	ASSERT_EQ(wbc.wb_lcand_bytes, 8192u);
	ASSERT_EQ(wbc.wb_tcand_id, next->css.id);
	ASSERT_EQ(wbc.wb_tcand_bytes, 8192u);
	wbc_detach_inode(&wbc);
	EXPECT_EQ(inode->i_wb_foreign_winner, last->css.id);
}

// Cgroup write-back needs both controllers on the unified hierarchy and a
// super block that supports it; otherwise inodes stay on the root context.
TEST_F(cgroup_writeback, it_applies_only_with_both_controllers_unified_and_a_supporting_super_block)
{
	struct mem_cgroup *m = make("/wc");
	ASSERT_NE(m, nullptr);
	int saved_io = io_cgrp_subsys_on_dfl_key, saved_mem = memory_cgrp_subsys_on_dfl_key;
	struct {
		const char *what;
		int io, mem;
		bool sb_support;
	} cases[] = {
		{"both unified, supported", saved_io, saved_mem, true},
		{"io not unified", 0, saved_mem, true},
		{"memory not unified", saved_io, 0, true},
		{"super block without support", saved_io, saved_mem, false},
	};
	unsigned long ino = 40;
	for (auto &c : cases) {
		io_cgrp_subsys_on_dfl_key = c.io;
		memory_cgrp_subsys_on_dfl_key = c.mem;
		if (!c.sb_support)
			sb->s_iflags &= ~SB_I_CGROUPWB;
		struct inode *inode = file(ino++);
		ASSERT_NE(dirty_page_of("/wc", inode, 0), nullptr);
		bool enabled = c.io > 0 && c.mem > 0 && c.sb_support;
		EXPECT_EQ(inode_cgwb_enabled(inode), enabled) << c.what;
		EXPECT_EQ(inode->i_wb_ctx == &bdi()->wb, !enabled) << c.what;
		io_cgrp_subsys_on_dfl_key = saved_io;
		memory_cgrp_subsys_on_dfl_key = saved_mem;
		sb->s_iflags |= SB_I_CGROUPWB;
	}
}

TEST_F(cgroup_writeback, no_switch_on_an_inactive_super_block_or_for_an_inode_being_freed)
{
	struct mem_cgroup *own = make("/wi"), *other = make("/wj");
	ASSERT_TRUE(own && other);
	struct inode *inode = file(31);
	ASSERT_NE(dirty_page_of("/wi", inode, 0), nullptr);
	struct bdi_writeback *own_wb = inode->i_wb_ctx;

	for (unsigned long refuse : {0UL, (unsigned long)IST_WILL_FREE}) {
		if (refuse)
			inode->i_state_bits |= refuse;
		else
			sb->s_flags &= ~SB_ACTIVE;
		inode->i_wb_foreign_history = 0;
		inode->i_wb_foreign_avg_time = 0;
		request(inode, other, slots_worth(5));
		request(inode, other, slots_worth(5));
		EXPECT_FALSE(inode->i_state_bits & IST_WB_SWITCH) << refuse;
		settle();
		EXPECT_EQ(inode->i_wb_ctx, own_wb) << refuse;
		inode->i_state_bits &= ~refuse;
		sb->s_flags |= SB_ACTIVE;
	}
}

TEST_F(cgroup_writeback, a_retired_context_hands_its_clean_inodes_to_a_live_ancestor)
{
	struct mem_cgroup *p = make("/wr");
	ASSERT_NE(p, nullptr);
	ASSERT_GT(cg_write("/wr/cgroup.subtree_control", "+memory"), 0);
	struct mem_cgroup *c = make("/wr/c");
	ASSERT_NE(c, nullptr);
	struct bdi_writeback *parent_wb = cgwb_get_or_create(bdi(), &p->css, GFP_KERNEL);
	ASSERT_NE(parent_wb, nullptr);
	// One more clean inode than one switch record carries: two records.
	struct bdi_writeback *child_wb = nullptr;
	std::vector<struct inode *> clean;
	for (unsigned long ino = 100; ino < 100 + 248; ino++) {
		struct inode *inode = file(ino);
		struct folio *f = dirty_page_of("/wr/c", inode, 0);
		ASSERT_NE(f, nullptr);
		child_wb = inode->i_wb_ctx;
		ASSERT_EQ(child_wb->memcg_css, &c->css);
		// Written and clean: parked on the context's owned list.
		truncate_inode_pages(inode->i_map, 0);
		inode->i_state_bits &= ~(unsigned long)IST_DIRTY_ALL;
		spin_lock(&child_wb->list_lock);
		inode_park_clean(inode, child_wb);
		spin_unlock(&child_wb->list_lock);
		ASSERT_TRUE(on_list(&child_wb->b_owned, &inode->i_writeback_link));
		clean.push_back(inode);
	}

	ASSERT_EQ(init_rmdir("/cg/wr/c"), 0);
	made.pop_back();
	settle();
	settle();
	int moved = 0;
	for (struct inode *inode : clean)
		moved += inode->i_wb_ctx == parent_wb && on_list(&parent_wb->b_owned, &inode->i_writeback_link);
	EXPECT_EQ(moved, 248) << "to the nearest ancestor with a context";
	wb_put(parent_wb);
}

TEST_F(cgroup_writeback, foreign_flushes_start_write_back_of_existing_contexts_only)
{
	struct mem_cgroup *owner = make("/wn"), *writer = make("/ww");
	ASSERT_TRUE(owner && writer);
	DECLARE_WAIT_QUEUE_HEAD(waitq);
	struct wb_done_group done = {ATOMIC_INIT(1), &waitq};

	EXPECT_EQ(wb_start_foreign_by_id(bdi()->id, writer->css.id, WB_REASON_FOREIGN_FLUSH, &done), -ENOENT)
		<< "no context on the device";
	EXPECT_EQ(bdi()->wb_list.next, &bdi()->wb.bdi_node) << "and none is made";
	EXPECT_EQ(wb_start_foreign_by_id(bdi()->id + 1000, writer->css.id, WB_REASON_FOREIGN_FLUSH, &done), -ENOENT);
	EXPECT_EQ(wb_start_foreign_by_id(bdi()->id, 0x7ffffff, WB_REASON_FOREIGN_FLUSH, &done), -ENOENT);

	struct bdi_writeback *wb = cgwb_get_or_create(bdi(), &writer->css, GFP_KERNEL);
	ASSERT_NE(wb, nullptr);
	EXPECT_EQ(wb_start_foreign_by_id(bdi()->id, writer->css.id, WB_REASON_FOREIGN_FLUSH, &done), 0);
	EXPECT_EQ(atomic_read(&done.cnt), 2) << "in flight";
	settle();
	EXPECT_EQ(atomic_read(&done.cnt), 1) << "done when the flusher ran it";

	// The owner flushes each recent idle slot once, not an old one.
	auto &fresh = owner->foreign_dirty[0], &old = owner->foreign_dirty[1];
	fresh.bdi_id = old.bdi_id = bdi()->id;
	fresh.memcg_id = old.memcg_id = writer->css.id;
	ktest_tick(2 * msecs_to_jiffies(dirty_expire_interval * 10));
	u64 now = get_jiffies_64();
	fresh.at = now - 1;
	old.at = now - msecs_to_jiffies(dirty_expire_interval * 10) - 1;
	struct bdi_writeback owner_wb = {};
	owner_wb.bdi = bdi();
	owner_wb.memcg_css = &owner->css;
	memcg_flush_foreign(&owner_wb);
	EXPECT_EQ(fresh.at, 0u);
	EXPECT_EQ(atomic_read(&fresh.done.cnt), 2);
	EXPECT_EQ(old.at, now - msecs_to_jiffies(dirty_expire_interval * 10) - 1);
	EXPECT_EQ(atomic_read(&old.done.cnt), 1);
	settle();
	EXPECT_EQ(atomic_read(&fresh.done.cnt), 1);
	for (auto *frn : {&fresh, &old}) {
		frn->bdi_id = 0;
		frn->memcg_id = 0;
		frn->at = 0;
	}
	wb_put(wb);
}

/* ---- Dirty limits of a cgroup's own domain ---- */

// Background write-back goes on while the cgroup is over its own
// background threshold, or the context over its share of it, though the
// machine as a whole is far below its own.
TEST_F(cgroup_writeback, background_write_back_goes_on_for_a_cgroup_over_its_own_threshold)
{
	struct mem_cgroup *memcg = make("/bg");
	ASSERT_NE(memcg, nullptr);
	ASSERT_GT(cg_write("/bg/memory.max", std::to_string(400 * PAGE_SIZE)), 0);
	struct inode *here = file(900);
	for (unsigned long i = 0; i < 100; i++)
		page_of("/bg", here, i);
	struct bdi_writeback *wb = cgwb_get_or_create(bdi(), &memcg->css, GFP_KERNEL);
	ASSERT_NE(wb, nullptr);
	EXPECT_FALSE(wb_over_background_threshold(wb));

	// The cgroup's dirty pages on another device count against its
	// domain; this context has none of them to write.
	struct super_block *other = ktest_fs_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(other));
	ASSERT_EQ(super_setup_bdi(other), 0);
	other->s_iflags |= SB_I_CGROUPWB;
	struct inode *there = iget_locked(other, 901);
	ASSERT_NE(there, nullptr);
	there->i_mode = S_IFREG | 0644;
	there->i_map->a_ops = &cgwb_aops;
	unlock_new_inode(there);
	for (unsigned long i = 0; i < 100; i++)
		page_of("/bg", there, i);
	cg_limits cg = limits_of(wb, false);
	ASSERT_GT(cg.bg_thresh, 10u);
	ASSERT_LT(cg.bg_thresh, 100u);
	unsigned long n = 0;
	for (; n < cg.bg_thresh; n++)
		EXPECT_TRUE(folio_mark_dirty(held[100 + n]));
	EXPECT_EQ(limits_of(wb, false).dirty, n);
	EXPECT_FALSE(wb_over_background_threshold(wb)) << "at the cgroup's threshold";
	EXPECT_TRUE(folio_mark_dirty(held[100 + n]));
	EXPECT_EQ(limits_of(wb, false).dirty, n + 1);
	EXPECT_TRUE(wb_over_background_threshold(wb)) << "one page over it";
	EXPECT_FALSE(wb_over_background_threshold(&bdi()->wb)) << "the root context keeps no cgroup domain";
	// Over the cgroup's dirty threshold the context is held back, but not
	// marked over its own share: it holds none of those pages.
	cg = limits_of(wb, true);
	for (unsigned long i = n + 1; i <= cg.thresh; i++)
		EXPECT_TRUE(folio_mark_dirty(held[100 + i]));
	ASSERT_EQ(limits_of(wb, true).dirty, cg.thresh + 1);
	int saved_nr_dirtied = current->nr_dirtied;
	current->nr_dirtied = 3;
	EXPECT_EQ(throttle_dirtier(wb, 3, BDP_ASYNC), -EAGAIN);
	EXPECT_FALSE(wb->dirty_exceeded);
	current->nr_dirtied = saved_nr_dirtied;
	truncate_inode_pages(there->i_map, 0);
	there->i_state_bits &= ~(unsigned long)IST_DIRTY_ALL;
	iput(there);
	ktest_fs_umount(other);

	// With half the device reserved for this context and no completions
	// yet, its share of the cgroup's background threshold is half of it;
	// the global share is far above.
	ASSERT_EQ(bdi_set_min_share(bdi(), 50), 0);
	cg = limits_of(wb, false);
	ASSERT_EQ(cg.dirty, 0u);
	unsigned long share = cg.bg_thresh / 2;
	for (n = 0; n < share; n++)
		EXPECT_TRUE(folio_mark_dirty(held[n]));
	EXPECT_EQ(limits_of(wb, false).dirty, n);
	EXPECT_FALSE(wb_over_background_threshold(wb)) << share << " pages, the context's share";
	EXPECT_TRUE(folio_mark_dirty(held[n]));
	EXPECT_EQ(limits_of(wb, false).dirty, n + 1);
	EXPECT_TRUE(wb_over_background_threshold(wb)) << "one page over its share";
	EXPECT_EQ(here->i_wb_ctx, wb) << "the pages were dirtied in that context";
	EXPECT_EQ(bdi_set_min_share(bdi(), 0), 0);
	wb_put(wb);
}

// A writer in a cgroup pays into its cgroup's context and is held back
// by the cgroup's own limits while the machine runs free; from the root
// cgroup the same pages throttle nobody.
TEST_F(cgroup_writeback, a_writer_is_throttled_by_its_cgroups_limits)
{
	struct mem_cgroup *memcg = make("/th");
	ASSERT_NE(memcg, nullptr);
	ASSERT_GT(cg_write("/th/memory.max", std::to_string(400 * PAGE_SIZE)), 0);
	struct inode *inode = file(910);
	for (unsigned long i = 0; i < 100; i++)
		page_of("/th", inode, i);
	struct bdi_writeback *wb = cgwb_get_or_create(bdi(), &memcg->css, GFP_KERNEL);
	ASSERT_NE(wb, nullptr);
	unsigned long *refs = __percpu_ref_counter(&wb->refcnt);
	ASSERT_NE(refs, nullptr);

	EXPECT_TRUE(ktest_as_process([&] {
		EXPECT_GT(cg_write("/th/cgroup.procs", "0"), 0);
		// At the cgroup's free-running ceiling the next pass comes after
		// the nearer of the two distances: the cgroup's.
		cg_limits cg = limits_of(wb, true);
		ASSERT_LT(cg.thresh, 100u);
		unsigned long ceiling = (cg.thresh + cg.bg_thresh) / 2, n = 0;
		for (; n < ceiling; n++)
			EXPECT_TRUE(folio_mark_dirty(held[n]));
		ASSERT_EQ(limits_of(wb, true).dirty, ceiling);
		current->nr_dirtied = current->nr_dirtied_pause = 3;
		unsigned long before = *refs;
		EXPECT_EQ(balance_dirty_pages_ratelimited_flags(inode->i_map, BDP_ASYNC), 0);
		EXPECT_EQ(current->nr_dirtied, 0);
		EXPECT_EQ(current->nr_dirtied_pause, 1 << (ilog2(cg.thresh - ceiling) >> 1));
		EXPECT_EQ(*refs, before) << "the context's reference is given back";
		// One page over it the writer is paced (here: too briefly to sleep).
		EXPECT_TRUE(folio_mark_dirty(held[n++]));
		ASSERT_EQ(limits_of(wb, true).dirty, ceiling + 1);
		current->nr_dirtied = current->nr_dirtied_pause = 3;
		EXPECT_EQ(balance_dirty_pages_ratelimited_flags(inode->i_map, BDP_ASYNC), 0);
		EXPECT_EQ(current->nr_dirtied, 3) << "not free running";
		EXPECT_FALSE(wb->dirty_exceeded);

		// At the cgroup's threshold (its hard limit has not moved up yet)
		// the writer would sleep, not yet over it; the estimator moves the
		// cgroup domain's hard limit up to the threshold.
		for (; n < cg.thresh; n++)
			EXPECT_TRUE(folio_mark_dirty(held[n]));
		ASSERT_EQ(limits_of(wb, true).dirty, cg.thresh);
		ktest_tick(21); // past the estimator's 20-jiffy interval
		current->nr_dirtied = current->nr_dirtied_pause = 4;
		EXPECT_EQ(balance_dirty_pages_ratelimited_flags(inode->i_map, BDP_ASYNC), -EAGAIN);
		EXPECT_EQ(current->nr_dirtied, 4) << "an asynchronous caller keeps its counters";
		EXPECT_FALSE(wb->dirty_exceeded) << "at the threshold";
		EXPECT_EQ(memcg->cgwb_domain.dirty_limit, cg.thresh);
		EXPECT_TRUE(folio_mark_dirty(held[n++]));
		ASSERT_EQ(limits_of(wb, true).dirty, cg.thresh + 1);
		EXPECT_EQ(balance_dirty_pages_ratelimited_flags(inode->i_map, BDP_ASYNC), -EAGAIN);
		EXPECT_TRUE(wb->dirty_exceeded) << "one page over it";
		EXPECT_EQ(*refs, before);

		// The same pages from the root cgroup: the machine runs free.
		EXPECT_GT(cg_write("/cgroup.procs", "0"), 0);
		unsigned long bg, thresh;
		compute_global_dirty_limits(&bg, &thresh);
		unsigned long gdirty = (unsigned long)(global_node_page_state(NR_FILE_DIRTY) +
						       global_node_page_state(NR_WRITEBACK));
		current->nr_dirtied = current->nr_dirtied_pause = 4;
		EXPECT_EQ(balance_dirty_pages_ratelimited_flags(inode->i_map, BDP_ASYNC), 0);
		EXPECT_EQ(current->nr_dirtied_pause, 1 << (ilog2(thresh - gdirty) >> 1));
	}));
	EXPECT_EQ(inode->i_wb_ctx, wb);
	wb->dirty_exceeded = 0;
	wb_put(wb);
}

} // namespace
