// The index shrinker over several mounted file systems: clean znodes freed
// oldest first by the three ages across file systems, a background commit
// requested when nothing is clean (and not when one is already coming, or
// nobody could commit), busy file systems skipped, a freed root loaded
// again by the next lookup, and the count kept positive while the commit
// end leaves the global count low. The registered shrinker runs from the
// reclaim side.
#include "index_test.h"

#include <deque>

#include <zelvo/shrinker.h>
#include <zelvo/timekeeping.h>

using namespace ubifstest;

namespace {

// The test owns c until TearDown. The three znode pointers serve to build the tree and dangle once
// a scan has freed their znodes, so cached() looks at the root's branches instead.
struct shrink_fs {
	struct ubifs_info *c;
	// The level-0 znodes under the root: 30, 10 and 1 seconds old.
	struct znode *old_zn = nullptr, *young_zn = nullptr, *fresh_zn = nullptr;
};

struct index_shrink : index_suite {
	// A deque, because fs() returns a reference to its last element and a test may hold two:
	// push_back on a deque leaves earlier references valid, where a growing vector would move the
	// elements.
	std::deque<shrink_fs> fss;

	void TearDown() override
	{
		// Every made file system leaves the global list before any of them is freed, so the list
		// never links to freed memory.
		spin_lock(&ubifs_infos_lock);
		for (auto &f : fss)
			list_del(&f.c->infos_list);
		spin_unlock(&ubifs_infos_lock);
		for (auto &f : fss) {
			if (f.c->zroot.znode) {
				long freed = ubifs_tnc_free_subtree(f.c, f.c->zroot.znode);
				// The per-file-system count vanishes with c, but the global one outlives the test.
				// Without this subtraction the next test that expects it to be 0 at its start
				// would fail.
				atomic_long_sub(freed, &ubifs_clean_zn_cnt);
			}
			kfree(f.c);
		}
		// The file system from load() is on the list only if a test called mount() on it. It has
		// to be unlinked before the base TearDown runs.
		if (c && !list_empty(&c->infos_list)) {
			spin_lock(&ubifs_infos_lock);
			list_del_init(&c->infos_list);
			spin_unlock(&ubifs_infos_lock);
		}
		index_suite::TearDown();
	}
	static void mount(struct ubifs_info *c)
	{
		spin_lock(&ubifs_infos_lock);
		list_add_tail(&c->infos_list, &ubifs_infos);
		spin_unlock(&ubifs_infos_lock);
	}
	// Makes a znode that looks last used age seconds ago, so no test has to sleep. The zeroed
	// memory leaves its flags clear, and it is added to both clean counts, which have to agree
	// with the trees. c->max_znode_sz must be set beforehand; without kids the znode gets one
	// branch with nothing cached under it.
	static struct znode *clean(struct ubifs_info *c, int level, time64_t age, std::vector<struct znode *> kids)
	{
		auto *zn = (struct znode *)kzalloc((size_t)c->max_znode_sz, GFP_KERNEL);
		zn->level = level;
		zn->time = ktime_get_seconds() - age;
		zn->child_cnt = kids.empty() ? 1 : (int)kids.size();
		zn->zbranch[0].lnum = 20;
		zn->zbranch[0].len = 160;
		for (size_t i = 0; i < kids.size(); i++) {
			zn->zbranch[i].znode = kids[i];
			zn->zbranch[i].lnum = 20;
			zn->zbranch[i].len = 48;
			// The child's way back to its branch: parent and iip have to match the slot just
			// filled.
			kids[i]->parent = zn;
			kids[i]->iip = (int)i;
		}
		atomic_long_inc(&c->clean_zn_cnt);
		atomic_long_inc(&ubifs_clean_zn_cnt);
		return zn;
	}
	// A mounted file system whose cache holds a clean root over znodes of three ages.
	shrink_fs &fs(bool with_tree = true)
	{
		// Zeroed memory also gives the starting commit state, COMMIT_RESTING, and no dirty znodes.
		auto *c = (struct ubifs_info *)kzalloc(sizeof(struct ubifs_info), GFP_KERNEL);
		c->fanout = 8;
		c->max_znode_sz = (int)(sizeof(struct znode) + 8 * sizeof(struct zbranch));
		mutex_init(&c->tnc_mutex);
		mutex_init(&c->umount_mutex);
		spin_lock_init(&c->cs_lock);
		shrink_fs f{c};
		if (with_tree) {
			f.old_zn = clean(c, 0, 30, {});
			f.young_zn = clean(c, 0, 10, {});
			f.fresh_zn = clean(c, 0, 1, {});
			// The root has age 0, younger than all its children, so a scan by age can take the old
			// ones and leave it. With it the file system holds 4 clean znodes.
			c->zroot.znode = clean(c, 1, 0, {f.old_zn, f.young_zn, f.fresh_zn});
		}
		mount(c);
		fss.push_back(f);
		return fss.back();
	}
	// Calls the scan callback directly, with no shrinker registered. The result is the number of
	// znodes freed or SHRINK_RESULT_STOP.
	static long scan(unsigned long nr)
	{
		struct shrink_control sc = {};
		sc.to_scan = nr;
		return ubifs_tnc_shrink_scan(&ubifs_shrinker_info, &sc);
	}
	// Flags in the order old, young, fresh; an empty vector means that the root itself is gone.
	static std::vector<bool> cached(const shrink_fs &f)
	{
		struct znode *root = f.c->zroot.znode;
		if (!root)
			return {};
		return {root->zbranch[0].znode != nullptr, root->zbranch[1].znode != nullptr,
			root->zbranch[2].znode != nullptr};
	}
};

// The two trees hold 8 clean znodes. Each of the first two scans takes one from each tree, leaving
// a root and its fresh child in both. The request for 3 then frees 4: a root goes with its child,
// so one tree gives 2, which is short of 3, and the other gives 2 more.
TEST_F(index_shrink, old_then_young_then_any_clean_znodes_go_across_the_file_systems)
{
	ASSERT_EQ(atomic_long_read(&ubifs_clean_zn_cnt), 0);
	shrink_fs &a = fs(), &b = fs();
	EXPECT_EQ(scan(2), 2);
	EXPECT_EQ(cached(a), (std::vector<bool>{false, true, true}));
	EXPECT_EQ(cached(b), (std::vector<bool>{false, true, true}));
	EXPECT_EQ(scan(2), 2);
	EXPECT_EQ(cached(a), (std::vector<bool>{false, false, true}));
	EXPECT_EQ(cached(b), (std::vector<bool>{false, false, true}));
	// Any age: the roots go with what is left under them.
	EXPECT_EQ(scan(3), 4);
	EXPECT_EQ(a.c->zroot.znode, nullptr);
	EXPECT_EQ(b.c->zroot.znode, nullptr);
	EXPECT_EQ(atomic_long_read(&a.c->clean_zn_cnt), 0);
	EXPECT_EQ(atomic_long_read(&ubifs_clean_zn_cnt), 0);
}

TEST_F(index_shrink, with_nothing_clean_one_resting_file_system_is_asked_for_a_commit)
{
	ASSERT_EQ(atomic_long_read(&ubifs_clean_zn_cnt), 0);
	shrink_fs &a = fs(false), &b = fs(false);
	EXPECT_EQ(scan(10), 0) << "nothing dirty anywhere";
	atomic_long_set(&a.c->dirty_zn_cnt, 3);
	EXPECT_EQ(scan(10), SHRINK_RESULT_STOP);
	EXPECT_EQ(a.c->cmt_state, COMMIT_BACKGROUND);
	// One is coming already: no request for the other.
	atomic_long_set(&b.c->dirty_zn_cnt, 3);
	EXPECT_EQ(scan(10), SHRINK_RESULT_STOP);
	EXPECT_EQ(b.c->cmt_state, COMMIT_RESTING);
	// a stays in COMMIT_BACKGROUND but no longer has dirty znodes, so its pending request does not
	// count: the scans below return 0 whenever b is ruled out.
	atomic_long_set(&a.c->dirty_zn_cnt, 0);

	// b alone could commit, unless one reason holds.
	struct row {
		const char *what;
		std::function<void(struct ubifs_info *)> set;
	} rows[] = {
		{"broken", [](struct ubifs_info *c) { c->cmt_state = COMMIT_BROKEN; }},
		{"read-only mount", [](struct ubifs_info *c) { c->ro_mount = 1; }},
		{"read-only after an error", [](struct ubifs_info *c) { c->ro_error = 1; }},
	};
	for (auto &r : rows) {
		b.c->cmt_state = COMMIT_RESTING;
		b.c->ro_mount = b.c->ro_error = 0;
		r.set(b.c);
		EXPECT_EQ(scan(10), 0) << r.what;
	}
	b.c->cmt_state = COMMIT_RESTING;
	b.c->ro_mount = b.c->ro_error = 0;
	EXPECT_EQ(scan(10), SHRINK_RESULT_STOP);
	EXPECT_EQ(b.c->cmt_state, COMMIT_BACKGROUND);
}

TEST_F(index_shrink, a_busy_file_system_is_skipped_and_the_scan_asks_to_be_called_later)
{
	for (int busy : {0, 1}) {
		shrink_fs &a = fs();
		// The scanning thread itself holds the mutex, so a scan that waited for it would never
		// return. On the second pass the first file system is still mounted but has no tree left,
		// so the 4 znodes freed are the new one's.
		struct mutex *m = busy ? &a.c->tnc_mutex : &a.c->umount_mutex;
		mutex_lock(m);
		EXPECT_EQ(scan(10), SHRINK_RESULT_STOP) << busy;
		EXPECT_EQ(cached(a), (std::vector<bool>{true, true, true})) << busy;
		mutex_unlock(m);
		// Free again, everything goes.
		EXPECT_EQ(scan(10), 4) << busy;
	}
}

TEST_F(index_shrink, a_freed_root_is_loaded_again_by_the_next_lookup_and_reclaim_reaches_the_shrinker)
{
	load(UBIFS_IMAGE_INDEX);
	// The walk also fills the cache, which gives the shrinker something to free.
	std::vector<leaf> all = walk();
	ASSERT_GT(atomic_long_read(&c->clean_zn_cnt), 10);
	mount(c);
	ASSERT_EQ(register_shrinker(&ubifs_shrinker_info, "ubifs-slab"), 0);
	drop_slab_caches();
	// Unregistered before the checks, so a failing one cannot leave the shrinker registered.
	unregister_shrinker(&ubifs_shrinker_info);
	EXPECT_EQ(c->zroot.znode, nullptr);
	EXPECT_EQ(atomic_long_read(&c->clean_zn_cnt), 0);

	std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
	union ubifs_key key;
	key.words[0] = all.back()[0];
	key.words[1] = all.back()[1];
	EXPECT_EQ(ubifs_tnc_find(c, &key, buf.data(), nullptr, nullptr), 0);
	EXPECT_NE(c->zroot.znode, nullptr);
}

TEST_F(index_shrink, the_count_stays_positive_while_the_global_count_is_low)
{
	// The count is global, so its value is put back at the end.
	long was = atomic_long_read(&ubifs_clean_zn_cnt);
	struct shrink_control sc = {};
	atomic_long_set(&ubifs_clean_zn_cnt, -3);
	// A count of 0 would tell reclaim that there is nothing to scan, so -3 is reported as 1, while
	// a true 0 stays 0.
	EXPECT_EQ(ubifs_tnc_shrink_count(&ubifs_shrinker_info, &sc), 1);
	atomic_long_set(&ubifs_clean_zn_cnt, 0);
	EXPECT_EQ(ubifs_tnc_shrink_count(&ubifs_shrinker_info, &sc), 0);
	atomic_long_set(&ubifs_clean_zn_cnt, 7);
	EXPECT_EQ(ubifs_tnc_shrink_count(&ubifs_shrinker_info, &sc), 7);
	atomic_long_set(&ubifs_clean_zn_cnt, was);
}

} // namespace

namespace {

// A background request moves only a resting file system. A required one also raises a pending or
// running background commit, and a broken one stays broken under both.
TEST_F(index_shrink, commit_requests_change_only_the_states_that_allow_them)
{
	struct row {
		int from, background, required;
	} rows[] = {
		{COMMIT_RESTING, COMMIT_BACKGROUND, COMMIT_REQUIRED},
		{COMMIT_BACKGROUND, COMMIT_BACKGROUND, COMMIT_REQUIRED},
		{COMMIT_REQUIRED, COMMIT_REQUIRED, COMMIT_REQUIRED},
		{COMMIT_RUNNING_BACKGROUND, COMMIT_RUNNING_BACKGROUND, COMMIT_RUNNING_REQUIRED},
		{COMMIT_RUNNING_REQUIRED, COMMIT_RUNNING_REQUIRED, COMMIT_RUNNING_REQUIRED},
		{COMMIT_BROKEN, COMMIT_BROKEN, COMMIT_BROKEN},
	};
	shrink_fs &f = fs(false);
	for (const row &r : rows) {
		f.c->cmt_state = r.from;
		ubifs_request_bg_commit(f.c);
		EXPECT_EQ(f.c->cmt_state, r.background) << r.from;
		// Set back because the first request may have moved it: from COMMIT_RESTING the second
		// would otherwise start at COMMIT_BACKGROUND and the resting row would go untested.
		f.c->cmt_state = r.from;
		ubifs_commit_required(f.c);
		EXPECT_EQ(f.c->cmt_state, r.required) << r.from;
	}
}

} // namespace
