// Index changes in the tree node cache: insertion with its three kinds of
// split and new roots, parent-key correction after an insertion at slot 0,
// deletion with removal of empty znodes and the collapse of a one-branch
// root, moves of colliding entries by position, deletion of an inode with
// its extended attributes, and the changes of entries by name (the run of
// equal keys after a znode boundary, dangling branches during replay).
// Trees come from mkfs.ubifs images or are made in memory; every change is
// checked against the tree check with counting, and the flash results
// after a commit.
#include "index_test.h"

#include "support/kfs.h"

using namespace ubifstest;

namespace {

struct index_change : index_suite {};

TEST_F(index_change, appended_blocks_of_one_file_leave_full_znodes_and_start_one_branch_ones_at_every_level)
{
	load(UBIFS_IMAGE_EMPTY);
	// The root directory's inode, then inode 70 and 62 blocks: 64 keys, eight full level-0 znodes.
	ASSERT_EQ(insert(ino(70), 160), 0);
	for (unsigned int b = 0; b < 62; b++)
		ASSERT_EQ(insert(data(70, b)), 0) << b;
	struct znode *root = c->zroot.znode;
	ASSERT_EQ(root->level, 1);
	ASSERT_EQ(root->child_cnt, 8);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(root->zbranch[i].znode->child_cnt, 8) << i;

	// One block more: a one-branch znode at level 0 and at the full level 1, and a new root.
	ASSERT_EQ(insert(data(70, 62)), 0);
	root = c->zroot.znode;
	ASSERT_EQ(root->level, 2);
	ASSERT_EQ(root->child_cnt, 2);
	struct znode *left = root->zbranch[0].znode, *right = root->zbranch[1].znode;
	EXPECT_EQ(left->child_cnt, 8);
	ASSERT_EQ(right->child_cnt, 1);
	ASSERT_EQ(right->zbranch[0].znode->child_cnt, 1);
	EXPECT_EQ(w(right->zbranch[0].znode->zbranch[0].key), w(data(70, 62)));
	EXPECT_EQ(verify(), 0) << log.joined();

	std::vector<leaf> before = walk();
	ASSERT_EQ(before.size(), 65u);
	ASSERT_EQ(commit(), 0);
	drop_cache();
	EXPECT_EQ(walk(), before);
}

// One full level-0 root, one insertion: how many branches stay left.
struct split_row {
	const char *what;
	std::vector<std::array<unsigned, 2>> keys; // {inode, block or ~0u for the inode key}
	std::array<unsigned, 2> add;
	int left;
};

TEST_F(index_change, a_full_znode_splits_at_the_insertion_point_only_after_one_files_blocks)
{
	const unsigned I = ~0u;
	const split_row rows[] = {
		{"blocks of 5 then other inodes: at the point", {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {6, I}, {7, I}, {8, I}},
		 {5, 5}, 6},
		{"the point at (fanout + 1) / 2", {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {6, I}, {7, I}, {8, I}, {9, I}}, {5, 4}, 5},
		{"branch 0 another key: normal", {{4, I}, {5, 0}, {5, 1}, {5, 2}, {6, I}, {7, I}, {8, I}, {9, I}}, {5, 3}, 4},
		{"a block inside the file: normal", {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 5}, {5, 6}, {5, 7}, {5, 8}}, {5, 4}, 4},
	};
	for (const split_row &r : rows) {
		load(UBIFS_IMAGE_EMPTY);
		auto key = [&](std::array<unsigned, 2> k) { return k[1] == I ? ino(k[0]) : data(k[0], k[1]); };
		std::vector<struct zbranch> b;
		for (auto k : r.keys)
			b.push_back(br(key(k)));
		install(mkd(0, b));
		ASSERT_EQ(insert(key(r.add)), 0) << r.what;
		struct znode *root = c->zroot.znode;
		ASSERT_EQ(root->level, 1) << r.what;
		ASSERT_EQ(root->child_cnt, 2) << r.what;
		EXPECT_EQ(root->zbranch[0].znode->child_cnt, r.left) << r.what;
		EXPECT_EQ(root->zbranch[1].znode->child_cnt, 9 - r.left) << r.what;
		EXPECT_EQ(w(root->zbranch[1].key), w(root->zbranch[1].znode->zbranch[0].key)) << r.what;
		EXPECT_EQ(verify(), 0) << r.what << log.joined();
		v.reset();
		c = nullptr;
	}
}

TEST_F(index_change, an_insertion_at_slot_0_lowers_and_marks_the_ancestors_and_a_split_then_keeps_the_old_position)
{
	load(UBIFS_IMAGE_INDEX);
	// The leftmost level-0 znode and where its node is on flash.
	union ubifs_key first = ino(UBIFS_ROOT_INO);
	struct znode *zl = holder(first);
	ASSERT_NE(zl, nullptr);
	ASSERT_GE(c->zroot.znode->level, 2);
	struct zbranch pos = zl->parent->zbranch[zl->iip];

	// Below every key: it goes to slot 0 and every ancestor's first key follows.
	ASSERT_EQ(insert(data(0, 10)), 0);
	int n;
	zl = holder(data(0, 10), &n);
	ASSERT_EQ(n, 0);
	for (struct znode *zn = zl; zn->parent; zn = zn->parent) {
		EXPECT_EQ(w(zn->parent->zbranch[0].key), w(data(0, 10))) << "level " << zn->parent->level;
		EXPECT_TRUE(zn->parent->alt) << "level " << zn->parent->level;
	}
	// Lower still, into the same znode that now has room: the same again
	// (the ancestors' marks cleared first, so that this insertion shows its own).
	ASSERT_LT(zl->child_cnt, c->fanout);
	for (struct znode *zn = zl; zn->parent; zn = zn->parent)
		zn->parent->alt = 0;
	ASSERT_EQ(insert(data(0, 5)), 0);
	ASSERT_EQ(holder(data(0, 5), &n), zl);
	ASSERT_EQ(n, 0);
	for (struct znode *zn = zl; zn->parent; zn = zn->parent) {
		EXPECT_EQ(w(zn->parent->zbranch[0].key), w(data(0, 5))) << "level " << zn->parent->level;
		EXPECT_TRUE(zn->parent->alt) << "level " << zn->parent->level;
	}
	// Its flash copy is still named, until the marked znode splits.
	EXPECT_EQ(zl->parent->zbranch[zl->iip].lnum, pos.lnum);
	for (unsigned int b = 11; zl->child_cnt < c->fanout; b++) {
		ASSERT_EQ(insert(data(0, b)), 0);
		ASSERT_EQ(holder(data(0, b)), zl);
	}
	EXPECT_FALSE(old_idx_has(c, pos.lnum, pos.offs));
	ASSERT_EQ(insert(ino(0)), 0);
	EXPECT_TRUE(old_idx_has(c, pos.lnum, pos.offs));
	EXPECT_EQ(zl->parent->zbranch[zl->iip].len, 0);
	EXPECT_EQ(verify(), 0) << log.joined();
}

// Old index positions are kept once each, ordered by LEB and offset: a second
// add of one is reported and changes nothing.
TEST_F(index_change, an_old_index_position_is_kept_once)
{
	load(UBIFS_IMAGE_EMPTY);
	old_idx_free_all(c);
	const int positions[][2] = {{5, 100}, {5, 96}, {5, 104}, {4, 100}, {6, 100}};
	for (auto &pos : positions)
		ASSERT_EQ(old_idx_add(c, pos[0], pos[1]), 0);
	log.clear();
	EXPECT_EQ(old_idx_add(c, 5, 100), 0);
	EXPECT_TRUE(log.contains("old idx added twice!")) << log.joined();
	size_t n = 0;
	for (struct rb_node *r = rb_first(&c->old_idx); r; r = rb_next(r))
		n++;
	EXPECT_EQ(n, std::size(positions));
	for (auto &pos : positions)
		EXPECT_TRUE(old_idx_has(c, pos[0], pos[1])) << pos[0] << ":" << pos[1];
	EXPECT_FALSE(old_idx_has(c, 5, 101));
	old_idx_free_all(c);
}

TEST_F(index_change, emptying_one_of_two_level0_znodes_makes_the_other_the_root)
{
	load(UBIFS_IMAGE_EMPTY);
	// [root inode, inode 5, blocks 0-5] and the appended [block 6] under a new root.
	ASSERT_EQ(insert(ino(5), 160), 0);
	for (unsigned int b = 0; b <= 6; b++)
		ASSERT_EQ(insert(data(5, b)), 0);
	ASSERT_EQ(c->zroot.znode->level, 1);
	ASSERT_EQ(commit(), 0);
	drop_cache();
	std::vector<leaf> all = walk();
	struct zbranch old_root = c->zroot;
	struct znode *keep = c->zroot.znode->zbranch[0].znode;
	struct zbranch keep_pos = c->zroot.znode->zbranch[0];
	struct zbranch gone_pos = c->zroot.znode->zbranch[1];

	ASSERT_EQ(ubifs_tnc_delete(c, &(const union ubifs_key &)data(5, 6)), 0);
	ASSERT_EQ(c->zroot.znode, keep);
	EXPECT_EQ(keep->parent, nullptr);
	EXPECT_EQ(c->zroot.lnum, keep_pos.lnum);
	EXPECT_EQ(c->zroot.offs, keep_pos.offs);
	EXPECT_TRUE(old_idx_has(c, old_root.lnum, old_root.offs));
	EXPECT_TRUE(old_idx_has(c, gone_pos.lnum, gone_pos.offs));
	EXPECT_EQ(verify(), 0) << log.joined();

	ASSERT_EQ(commit(), 0);
	drop_cache();
	all.pop_back();
	EXPECT_EQ(walk(), all);
	EXPECT_EQ(c->zroot.znode->level, 0);
}

TEST_F(index_change, the_last_key_of_a_level0_root_is_refused_and_kept)
{
	load(UBIFS_IMAGE_EMPTY);
	c->assert_action = ASSACT_REPORT;
	union ubifs_key k = ino(UBIFS_ROOT_INO);
	EXPECT_EQ(ubifs_tnc_delete(c, &k), -EINVAL);
	EXPECT_TRUE(log.contains("assert")) << log.joined();
	EXPECT_EQ(walk().size(), 1u);
	// Absent keys are no error and change nothing.
	k = ino(9);
	EXPECT_EQ(ubifs_tnc_delete(c, &k), 0);
	EXPECT_EQ(walk().size(), 1u);
}

TEST_F(index_change, a_range_deletion_frees_emptied_znodes_and_adds_the_dirt_of_every_node)
{
	load(UBIFS_IMAGE_INDEX);
	std::vector<leaf> all = walk();
	// The data keys of the largest file.
	std::map<u32, int> blocks;
	for (const leaf &l : all)
		if ((l[1] >> 29) == UBIFS_DATA_KEY)
			blocks[l[0]]++;
	auto big = std::max_element(blocks.begin(), blocks.end(),
				    [](auto &a, auto &b) { return a.second < b.second; });
	ASSERT_GE(big->second, 16);
	u32 inum = big->first;
	std::map<int, long long> want_dirt;
	std::vector<leaf> rest;
	for (const leaf &l : all) {
		if (l[0] == inum && (l[1] >> 29) == UBIFS_DATA_KEY)
			want_dirt[(int)l[2]] += ALIGN(l[4], 8);
		else
			rest.push_back(l);
	}
	std::map<int, int> dirty_before;
	for (auto &d : want_dirt)
		dirty_before[d.first] = lprops(d.first).dirty;
	long long idx_before = c->calc_idx_sz;
	long long idx_dirt_before = c->lst.total_dirty;

	union ubifs_key from = data(inum, 0), to = data(inum, 0x1FFFFFFF);
	ASSERT_EQ(ubifs_tnc_delete_range(c, &from, &to), 0);
	EXPECT_EQ(verify(), 0) << log.joined();
	for (auto &d : want_dirt)
		EXPECT_EQ(lprops(d.first).dirty - dirty_before[d.first], d.second) << "LEB " << d.first;
	// The old index nodes' space became dirt too: exactly what the index size lost.
	long long leaf_dirt = 0;
	for (auto &d : want_dirt)
		leaf_dirt += d.second;
	EXPECT_EQ(c->lst.total_dirty - idx_dirt_before - leaf_dirt, idx_before - c->calc_idx_sz);
	EXPECT_GT(idx_before - c->calc_idx_sz, 0);

	ASSERT_EQ(commit(), 0);
	drop_cache();
	EXPECT_EQ(walk(), rest);
}

struct index_entries : index_suite {
	// An entry node of directory (or host) dir, its hash and name, cached as its branch's leaf.
	struct zbranch entry(int type, unsigned long dir, u32 hash, const char *name, unsigned long inum)
	{
		int nlen = (int)strlen(name);
		std::vector<u8> n = make_node(type, UBIFS_DENT_NODE_SZ + nlen + 1);
		auto *d = (struct ubifs_dent_node *)n.data();
		union ubifs_key key = type == UBIFS_XENT_NODE ? xent(dir, hash) : dent(dir, hash);
		key_write(c, &key, d->key);
		d->inum = cpu_to_le64(inum);
		d->nlen = cpu_to_le16((u16)nlen);
		memcpy(d->name, name, (size_t)nlen);
		seal(n);
		// On flash (the tree check reads colliding entries) and cached.
		struct zbranch z = br(key, (int)n.size());
		z.offs = write_leaf(n.data(), (int)n.size());
		z.leaf = kmemdup(n.data(), n.size(), GFP_KERNEL);
		return z;
	}
	std::vector<std::string> names(const struct znode *zn)
	{
		std::vector<std::string> out;
		for (int i = 0; i < zn->child_cnt; i++) {
			auto *d = (const struct ubifs_dent_node *)zn->zbranch[i].leaf;
			out.push_back(d ? std::string((const char *)d->name, le16_to_cpu(d->nlen)) : "-");
		}
		return out;
	}
};

TEST_F(index_entries, a_colliding_entry_is_moved_by_its_position_on_either_side_and_a_lost_move_is_dirt)
{
	load(UBIFS_IMAGE_EMPTY);
	const u32 H = 1000;
	// The search lands on the middle of the three equal keys.
	install(mkd(0, {br(ino(UBIFS_ROOT_INO), 160), entry(UBIFS_DENT_NODE, 1, H, "a", 70),
			entry(UBIFS_DENT_NODE, 1, H, "b", 71), entry(UBIFS_DENT_NODE, 1, H, "c", 72),
			entry(UBIFS_DENT_NODE, 1, H + 1, "d", 73)}));
	struct znode *zn = c->zroot.znode;
	const int to = leaf_leb;
	union ubifs_key key = dent(1, H);
	int moved_to[4];
	for (int i : {1, 2, 3}) {
		struct zbranch old = zn->zbranch[i];
		int dirt = lprops(old.lnum).dirty;
		// The copy garbage collection wrote.
		moved_to[i] = write_leaf(old.leaf, old.len);
		ASSERT_EQ(ubifs_tnc_move(c, &key, old.lnum, old.offs, to, moved_to[i], old.len), 0) << i;
		EXPECT_EQ(zn->zbranch[i].lnum, to) << i;
		EXPECT_EQ(zn->zbranch[i].offs, moved_to[i]) << i;
		EXPECT_EQ(zn->zbranch[i].leaf, nullptr) << "the cached copy named the old node";
		EXPECT_EQ(lprops(old.lnum).dirty - dirt, ALIGN(old.len, 8)) << i;
	}
	// A node no branch names any more: only its new copy's space becomes dirt.
	int dirt = lprops(to).dirty;
	ASSERT_EQ(ubifs_tnc_move(c, &key, leaf_leb, 4000, to, 6000, 64), 0);
	EXPECT_EQ(lprops(to).dirty - dirt, 64);
	for (int i : {1, 2, 3})
		EXPECT_EQ(zn->zbranch[i].offs, moved_to[i]);
	EXPECT_EQ(verify(), 0) << log.joined();
}

TEST_F(index_entries, deleting_an_inode_deletes_its_attributes_and_their_inodes_first)
{
	load(UBIFS_IMAGE_EMPTY);
	struct super_block *sb = ktest_fs_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(sb));
	c->vfs_sb = sb;
	struct inode *cached = iget_locked(sb, 80);
	ASSERT_NE(cached, nullptr);
	set_nlink(cached, 1);
	unlock_new_inode(cached);

	struct znode *a = mkd(0, {br(ino(UBIFS_ROOT_INO), 160), br(ino(5), 160), br(data(5, 0)),
				  entry(UBIFS_XENT_NODE, 5, 300, "user.a", 80), entry(UBIFS_XENT_NODE, 5, 400, "user.b", 81)});
	struct znode *b = mkd(0, {br(ino(80), 160), br(data(80, 0)), br(ino(81), 160), br(ino(90), 160)});
	install(mkd(1, {br(ino(UBIFS_ROOT_INO), 0, a), br(ino(80), 0, b)}));

	ASSERT_EQ(ubifs_tnc_delete_inode(c, 5), 0);
	EXPECT_EQ(cached->i_nlink, 0u) << "the cached attribute inode is dropped";
	std::vector<leaf> left = walk();
	ASSERT_EQ(left.size(), 2u);
	EXPECT_EQ((std::array<u32, 2>{left[0][0], left[0][1]}), w(ino(UBIFS_ROOT_INO)));
	EXPECT_EQ((std::array<u32, 2>{left[1][0], left[1][1]}), w(ino(90)));
	EXPECT_EQ(verify(), 0) << log.joined();

	c->vfs_sb = nullptr;
	iput(cached);
	ktest_fs_umount(sb);
}

TEST_F(index_entries, an_entry_before_a_run_after_a_znode_boundary_goes_to_slot_0_of_the_runs_znode)
{
	load(UBIFS_IMAGE_EMPTY);
	const u32 H = 1000;
	struct znode *a = mkd(0, {br(ino(UBIFS_ROOT_INO), 160), entry(UBIFS_DENT_NODE, 1, H - 1, "q", 70)});
	struct znode *b = mkd(0, {entry(UBIFS_DENT_NODE, 1, H, "b", 71), entry(UBIFS_DENT_NODE, 1, H, "c", 72)});
	install(mkd(1, {br(ino(UBIFS_ROOT_INO), 0, a), br(dent(1, H), 0, b)}));
	union ubifs_key key = dent(1, H);
	struct ubifs_entry_name nm = {"a", 1};
	// The new entry's node is on flash: the tree check reads it.
	struct zbranch e = entry(UBIFS_DENT_NODE, 1, H, "a", 73);
	const int lnum = leaf_leb, offs = e.offs;
	kfree(e.leaf);
	ASSERT_EQ(ubifs_tnc_insert_name(c, &key, lnum, offs, e.len, &nm), 0);
	EXPECT_EQ(a->child_cnt, 2);
	ASSERT_EQ(b->child_cnt, 3);
	EXPECT_EQ(b->zbranch[0].lnum, lnum);
	EXPECT_EQ(b->zbranch[0].offs, offs);
	EXPECT_EQ(names(b), (std::vector<std::string>{"-", "b", "c"}));

	// Deletion by name finds each entry of the run.
	nm = {"c", 1};
	ASSERT_EQ(ubifs_tnc_delete_name(c, &key, &nm), 0);
	EXPECT_EQ(names(b), (std::vector<std::string>{"-", "b"}));
	// Without the double-hash feature there are no cookies.
	EXPECT_EQ(ubifs_tnc_delete_cookie(c, &key, 7), -EOPNOTSUPP);
	EXPECT_EQ(verify(), 0) << log.joined();
}

// During replay an entry whose name is already in a run of equal keys
// replaces that branch, on whichever side of the search's landing place it
// is and past other names of the run on the way.
TEST_F(index_entries, during_replay_a_colliding_entry_replaces_its_namesake_on_either_side)
{
	const u32 H = 1000;
	const struct {
		std::vector<const char *> run;
		const char *name;
	} cases[] = {
		{{"a", "b", "c"}, "a"},
		{{"a", "b", "c"}, "c"},
		{{"a", "b", "c", "d", "e"}, "e"},
	};
	for (auto &t : cases) {
		SCOPED_TRACE(std::to_string(t.run.size()) + t.name);
		load(UBIFS_IMAGE_EMPTY);
		std::vector<struct zbranch> branches = {br(ino(UBIFS_ROOT_INO), 160)};
		unsigned long inum = 70;
		for (const char *n : t.run)
			branches.push_back(entry(UBIFS_DENT_NODE, 1, H, n, inum++));
		branches.push_back(entry(UBIFS_DENT_NODE, 1, H + 1, "z", inum++));
		install(mkd(0, branches));
		struct zbranch e = entry(UBIFS_DENT_NODE, 1, H, t.name, 80);
		kfree(e.leaf);
		c->replaying = 1;
		union ubifs_key key = dent(1, H);
		struct ubifs_entry_name nm = {t.name, 1};
		ASSERT_EQ(ubifs_tnc_insert_name(c, &key, e.lnum, e.offs, e.len, &nm), 0);
		c->replaying = 0;
		// As many branches still: the namesake's now names the new node (not yet read into the cache).
		struct znode *zn = c->zroot.znode;
		std::vector<std::string> want = {"-"};
		for (const char *n : t.run)
			want.push_back(strcmp(n, t.name) ? n : "-");
		want.push_back("z");
		EXPECT_EQ(names(zn), want);
		int at = 1 + (int)(std::find_if(t.run.begin(), t.run.end(), [&](const char *n) { return !strcmp(n, t.name); }) -
				   t.run.begin());
		EXPECT_EQ(zn->zbranch[at].offs, e.offs);
		EXPECT_EQ(verify(), 0) << log.joined();
	}
}

TEST_F(index_entries, during_replay_an_inserted_entry_replaces_a_dangling_branch_of_its_key)
{
	load(UBIFS_IMAGE_EMPTY);
	const u32 H = 1000;
	// The new entry's node is on flash; the dangling branch names erased flash.
	const int lnum = leaf_leb;
	struct zbranch e = entry(UBIFS_DENT_NODE, 1, H, "a", 70);
	kfree(e.leaf);
	struct zbranch dangling = br(dent(1, H), e.len);
	dangling.lnum = lnum;
	dangling.offs = 32768;
	install(mkd(0, {br(ino(UBIFS_ROOT_INO), 160), dangling, br(ino(9), 160)}));

	c->replaying = 1;
	union ubifs_key key = dent(1, H);
	struct ubifs_entry_name nm = {"a", 1};
	ASSERT_EQ(ubifs_tnc_insert_name(c, &key, lnum, e.offs, e.len, &nm), 0);
	c->replaying = 0;
	std::vector<leaf> all = walk();
	ASSERT_EQ(all.size(), 3u);
	EXPECT_EQ(all[1][2], (u32)lnum);
	EXPECT_EQ(all[1][3], (u32)e.offs) << "the branch left is the new entry's";
	EXPECT_EQ(verify(), 0) << log.joined();
}

} // namespace
