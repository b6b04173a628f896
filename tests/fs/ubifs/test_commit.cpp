// The commit driver over the mkfs.ubifs index image: nothing dirty commits
// nothing (unless mounting), a commit makes index, properties, orphans and
// master node durable so that they read back equal, a failed commit leaves
// the file system broken and read-only, a required commit waits for a
// running background one, what garbage collection asks, and the
// background thread that commits only when asked.
#include "rw_test.h"

#include "support/ktask.h"

#include <zelvo/kthread.h>

using namespace ubifstest;

namespace {

struct commit_suite : rw_suite {};

TEST_F(commit_suite, with_nothing_dirty_a_commit_writes_nothing_except_while_mounting)
{
	load_rw(UBIFS_IMAGE_INDEX);
	commit_setup();
	unsigned long long cmt_no = c->cmt_no;
	long ops = v->flash->op_count;
	ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
	EXPECT_EQ(v->flash->op_count, ops);
	EXPECT_EQ(c->cmt_no, cmt_no);
	EXPECT_EQ(c->cmt_state, COMMIT_RESTING);

	c->mounting = 1;
	ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
	c->mounting = 0;
	EXPECT_GT(v->flash->op_count, ops);
	EXPECT_EQ(c->cmt_no, cmt_no + 1);
	EXPECT_EQ(le64_to_cpu(flash_master().cmt_no), cmt_no + 1);
	EXPECT_EQ(c->cmt_state, COMMIT_RESTING);
}

TEST_F(commit_suite, a_commit_makes_index_properties_orphans_and_master_durable)
{
	load_rw(UBIFS_IMAGE_INDEX);
	auto big = biggest_file();
	ASSERT_GT(big.second, 1);
	ASSERT_EQ(delete_data(big.first), 0);
	ASSERT_EQ(insert(ino(7001), 160), 0);
	ASSERT_EQ(ubifs_orphan_add(c, 7001), 0);
	std::vector<leaf> model = walk();
	unsigned long long cmt_no = c->cmt_no;
	int old_tail = c->ltail_lnum;

	ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
	EXPECT_EQ(c->cmt_state, COMMIT_RESTING);
	EXPECT_EQ(c->cmt_no, cmt_no + 1);
	EXPECT_NE(c->ltail_lnum, old_tail);
	EXPECT_EQ(c->ltail_lnum, c->lhead_lnum);

	struct ubifs_mst_node mst = flash_master();
	EXPECT_EQ(le64_to_cpu(mst.cmt_no), cmt_no + 1);
	EXPECT_EQ((int)le32_to_cpu(mst.log_lnum), c->ltail_lnum);
	EXPECT_EQ((int)le32_to_cpu(mst.root_lnum), c->zroot.lnum);
	EXPECT_EQ((int)le32_to_cpu(mst.root_offs), c->zroot.offs);
	EXPECT_EQ((int)le32_to_cpu(mst.root_len), c->zroot.len);
	EXPECT_EQ((int)le32_to_cpu(mst.ihead_lnum), c->ihead_lnum);
	EXPECT_EQ((int)le32_to_cpu(mst.ihead_offs), c->ihead_offs);
	EXPECT_EQ(le64_to_cpu(mst.index_size), c->bi.old_idx_sz);
	EXPECT_EQ((int)le32_to_cpu(mst.lpt_lnum), c->lpt_lnum);
	EXPECT_EQ((int)le32_to_cpu(mst.lpt_offs), c->lpt_offs);
	EXPECT_EQ((int)le32_to_cpu(mst.ltab_lnum), c->ltab_lnum);
	// An orphan was listed: the flag says there are orphans.
	EXPECT_EQ(le32_to_cpu(mst.flags) & UBIFS_MST_NO_ORPHS, 0u);

	// The orphan area holds one node of this commit, flagged last, naming the orphan.
	std::vector<u8> orph = v->leb(c->orph_first, 0, 48);
	auto *on = (struct ubifs_orph_node *)orph.data();
	EXPECT_EQ(on->ch.node_type, UBIFS_ORPH_NODE);
	EXPECT_EQ(le32_to_cpu(on->ch.len), 40u);
	EXPECT_EQ(le64_to_cpu(on->cmt_no), (cmt_no + 1) | (1ULL << 63));
	EXPECT_EQ(le64_to_cpu(on->inos[0]), 7001u);

	// The index reads back from flash alone, and so do the properties, with the master's totals.
	drop_cache();
	EXPECT_EQ(walk(), model);
	ubifs_lpt_free(c, 0);
	ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0);
	struct ubifs_lp_stats s = sum_tree(c);
	EXPECT_EQ(s.total_free, (long long)le64_to_cpu(mst.total_free));
	EXPECT_EQ(s.total_dirty, (long long)le64_to_cpu(mst.total_dirty));
	EXPECT_EQ(s.total_used, (long long)le64_to_cpu(mst.total_used));
	EXPECT_EQ(s.empty_lebs, (int)le32_to_cpu(mst.empty_lebs));
	EXPECT_EQ(s.idx_lebs, (int)le32_to_cpu(mst.idx_lebs));

	// With the orphan gone, the next commit records that there are none.
	ubifs_orphan_delete(c, 7001);
	ASSERT_EQ(insert(ino(7002), 160), 0);
	ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
	EXPECT_EQ(le32_to_cpu(flash_master().flags) & UBIFS_MST_NO_ORPHS, (u32)UBIFS_MST_NO_ORPHS);
	EXPECT_EQ(c->tot_orphans, 0);
}

TEST_F(commit_suite, after_a_failed_commit_every_commit_answers_erofs)
{
	load_rw(UBIFS_IMAGE_INDEX);
	ASSERT_EQ(insert(ino(7001), 160), 0);
	v->flash->power_lost = true;
	int err = ubifs_run_commit(c);
	EXPECT_LT(err, 0);
	EXPECT_TRUE(log.contains("commit failed, error " + std::to_string(err))) << log.joined();
	EXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
	EXPECT_TRUE(c->ro_error);

	v->flash->power_lost = false;
	long ops = v->flash->op_count;
	EXPECT_EQ(ubifs_run_commit(c), -EROFS);
	EXPECT_EQ(v->flash->op_count, ops);
	EXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
	// Later requests leave it broken.
	ubifs_commit_required(c);
	ubifs_request_bg_commit(c);
	EXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
}

TEST_F(commit_suite, a_required_commit_waits_for_the_running_background_one_and_starts_none)
{
	load_rw(UBIFS_IMAGE_INDEX);
	ASSERT_EQ(insert(ino(7001), 160), 0);
	settle();
	unsigned long long cmt_no = c->cmt_no;
	long ops = v->flash->op_count;
	c->cmt_state = COMMIT_RUNNING_BACKGROUND;
	int ret = 1;
	struct task_struct *t = ktest_task_create("committer", [&] { ret = ubifs_run_commit(c); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	EXPECT_EQ(c->cmt_state, COMMIT_RUNNING_REQUIRED);

	// The background commit ends.
	spin_lock(&c->cs_lock);
	c->cmt_state = COMMIT_RESTING;
	wake_up_all(&c->cmt_wq);
	spin_unlock(&c->cs_lock);
	ASSERT_TRUE(ktest_run_until_done(t, 1000));
	ktest_task_put(t);
	settle();
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(c->cmt_no, cmt_no);
	EXPECT_EQ(v->flash->op_count, ops);
}

TEST_F(commit_suite, garbage_collection_turns_a_background_request_into_a_required_commit)
{
	load_rw(UBIFS_IMAGE_EMPTY);
	struct {
		int state, after, answer;
	} cases[] = {
		{COMMIT_RESTING, COMMIT_RESTING, 0},
		{COMMIT_BACKGROUND, COMMIT_REQUIRED, 1},
		{COMMIT_REQUIRED, COMMIT_REQUIRED, 1},
		{COMMIT_RUNNING_BACKGROUND, COMMIT_RUNNING_BACKGROUND, 0},
		{COMMIT_RUNNING_REQUIRED, COMMIT_RUNNING_REQUIRED, 0},
		{COMMIT_BROKEN, COMMIT_BROKEN, 0},
	};
	for (auto &k : cases) {
		c->cmt_state = k.state;
		EXPECT_EQ(ubifs_gc_should_commit(c), k.answer) << dbg_cstate(k.state);
		EXPECT_EQ(c->cmt_state, k.after) << dbg_cstate(k.state);
	}
	c->cmt_state = COMMIT_RESTING;
}

TEST_F(commit_suite, the_background_thread_commits_only_when_asked)
{
	load_rw(UBIFS_IMAGE_INDEX);
	struct task_struct *t = kthread_run(ubifs_bg_thread, c, "%s", c->bgt_name);
	ASSERT_FALSE(IS_ERR(t));
	c->bgt = t;
	ktest_run_tasks();
	EXPECT_TRUE(log.contains(std::string("background thread \"") + c->bgt_name + "\" started, PID " +
				 std::to_string(t->pid)))
		<< log.joined();

	ASSERT_EQ(insert(ino(7001), 160), 0);
	unsigned long long cmt_no = c->cmt_no;
	// A request state without need_bgt: woken, the thread goes back to sleep.
	c->cmt_state = COMMIT_BACKGROUND;
	wake_up_process(t);
	ktest_run_tasks();
	EXPECT_EQ(c->cmt_no, cmt_no);
	EXPECT_EQ(c->cmt_state, COMMIT_BACKGROUND);

	// The request itself sets need_bgt and wakes it.
	c->cmt_state = COMMIT_RESTING;
	ubifs_request_bg_commit(c);
	EXPECT_EQ(c->need_bgt, 1);
	ktest_run_tasks();
	EXPECT_EQ(c->need_bgt, 0);
	EXPECT_EQ(c->cmt_no, cmt_no + 1);
	EXPECT_EQ(c->cmt_state, COMMIT_RESTING);
	EXPECT_EQ(le64_to_cpu(flash_master().cmt_no), cmt_no + 1);

	// A required commit the thread is woken for runs as well.
	ASSERT_EQ(insert(ino(7002), 160), 0);
	c->cmt_state = COMMIT_REQUIRED;
	c->need_bgt = 1;
	wake_up_process(t);
	ktest_run_tasks();
	EXPECT_EQ(c->cmt_no, cmt_no + 2);
	EXPECT_EQ(c->cmt_state, COMMIT_RESTING);

	kthread_stop(t);
	c->bgt = nullptr;
	EXPECT_TRUE(log.contains(std::string("background thread \"") + c->bgt_name + "\" stops")) << log.joined();
}

} // namespace
