// What the index change, commit and shrinker tests share: a volume with a
// mkfs.ubifs image loaded as a read-write mount leaves it (grown to the
// volume's size, properties tree, index root, head and size, commit
// buffers), key and branch builders, the
// walk that loads the whole index and lists its level-0 branches, and the
// commit run as the commit driver runs it.
#pragma once

#include <array>
#include <functional>
#include <map>

#include "lpt_test.h"

#include <zelvo/slab.h>

namespace ubifstest {

// One level-0 branch: key words, LEB, offset, length.
using leaf = std::array<u32, 5>;

struct index_suite : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	// A main data LEB marked full, where made-up leaves live (their dirt then has room);
	// its erased space from 8192 on takes nodes a test writes.
	int leaf_leb = 0;
	int leaf_offs = 0;
	// Where the next node a test writes goes in leaf_leb.
	int write_offs = 8192;

	void load(const char *image)
	{
		v = nor_volume(image);
		v->init_info();
		v->init_index_commit(v->c->vi.size);
		c = v->c;
		// The master node's totals predate the growth.
		c->lst = sum_tree(c);
		leaf_leb = full_leb();
	}
	void TearDown() override
	{
		if (c) {
			c->dbg->chk_index = 0;
			c->replaying = 0;
		}
	}

	// The last main data LEB, made full (no free space) so that dirt may land in it.
	int full_leb()
	{
		for (int lnum = c->leb_cnt - 1; lnum >= c->main_first; lnum--) {
			struct ubifs_lprops lp;
			EXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
			if (!(lp.flags & (LPROPS_TAKEN | LPROPS_INDEX)) && c->leb_size - lp.free <= 8192) {
				EXPECT_EQ(ubifs_change_one_lp(c, lnum, 0, 0, 0, 0, 0), 0);
				return lnum;
			}
		}
		ADD_FAILURE() << "no data LEB";
		return -1;
	}
	// An empty LEB, erased.
	int empty_leb()
	{
		for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++)
			if (lnum != leaf_leb && lprops(lnum).free == c->leb_size &&
			    !(lprops(lnum).flags & (LPROPS_TAKEN | LPROPS_INDEX))) {
				EXPECT_EQ(ubifs_leb_unmap(c, lnum), 0);
				return lnum;
			}
		ADD_FAILURE() << "no empty LEB";
		return -1;
	}
	struct ubifs_lprops lprops(int lnum)
	{
		struct ubifs_lprops lp = {};
		EXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
		return lp;
	}

	union ubifs_key ino(unsigned long inum) { union ubifs_key k; ino_key_init(c, &k, inum); return k; }
	union ubifs_key data(unsigned long inum, unsigned int block)
	{
		union ubifs_key k;
		data_key_init(c, &k, inum, block);
		return k;
	}
	union ubifs_key dent(unsigned long inum, u32 hash)
	{
		union ubifs_key k;
		dent_key_init_hash(c, &k, inum, hash);
		return k;
	}
	union ubifs_key xent(unsigned long inum, u32 hash)
	{
		union ubifs_key k;
		xent_key_init_hash(c, &k, inum, hash);
		return k;
	}
	// Writes node (a sealed node of len bytes) into the erased part of leaf_leb; its offset.
	int write_leaf(const void *node, int len)
	{
		std::vector<u8> buf((const u8 *)node, (const u8 *)node + len);
		buf.resize(ALIGN(buf.size(), 8), 0);
		int offs = write_offs;
		write_offs += (int)buf.size();
		EXPECT_EQ(ubifs_leb_write(c, leaf_leb, buf.data(), offs, (int)buf.size()), 0);
		return offs;
	}
	// The next made-up leaf position in leaf_leb.
	void next_pos(int *lnum, int *offs)
	{
		*lnum = leaf_leb;
		*offs = leaf_offs;
		leaf_offs = (leaf_offs + 8) % 4096;
	}
	int insert(const union ubifs_key &key, int len = 100)
	{
		int lnum, offs;
		next_pos(&lnum, &offs);
		return ubifs_tnc_insert(c, &key, lnum, offs, len);
	}
	struct zbranch br(const union ubifs_key &key, int len = 100, void *child = nullptr)
	{
		struct zbranch z = {};
		z.key = key;
		z.znode = (struct znode *)child;
		next_pos(&z.lnum, &z.offs);
		z.len = len;
		return z;
	}
	// A dirty znode that was never on flash (as changes make them), counted dirty.
	struct znode *mkd(int level, std::vector<struct zbranch> b)
	{
		auto *zn = (struct znode *)kzalloc((size_t)c->max_znode_sz, GFP_KERNEL);
		zn->level = level;
		zn->child_cnt = (int)b.size();
		__set_bit(ZNODE_DIRTY, &zn->flags);
		for (size_t i = 0; i < b.size(); i++) {
			zn->zbranch[i] = b[i];
			if (level && b[i].znode) {
				b[i].znode->parent = zn;
				b[i].znode->iip = (int)i;
				zn->zbranch[i].lnum = zn->zbranch[i].offs = zn->zbranch[i].len = 0;
			}
		}
		atomic_long_inc(&c->dirty_zn_cnt);
		return zn;
	}
	// Replaces the (not yet loaded) on-flash index by a tree made in memory.
	void install(struct znode *root)
	{
		ASSERT_EQ(c->zroot.znode, nullptr);
		c->zroot.znode = root;
		c->zroot.lnum = c->zroot.offs = c->zroot.len = 0;
	}

	// Every level-0 branch of the index in key order, loading what is not cached.
	std::vector<leaf> walk()
	{
		std::vector<leaf> out;
		mutex_lock(&c->tnc_mutex);
		struct znode *root = c->zroot.znode;
		if (!root)
			root = ubifs_tnc_load_znode(c, &c->zroot, nullptr, 0);
		EXPECT_FALSE(IS_ERR(root));
		std::function<void(struct znode *)> visit = [&](struct znode *zn) {
			for (int i = 0; i < zn->child_cnt; i++) {
				struct zbranch *zbr = &zn->zbranch[i];
				if (zn->level == 0) {
					out.push_back({zbr->key.words[0], zbr->key.words[1], (u32)zbr->lnum, (u32)zbr->offs,
						       (u32)zbr->len});
					continue;
				}
				struct znode *child = zbr->znode ? zbr->znode : ubifs_tnc_load_znode(c, zbr, zn, i);
				EXPECT_FALSE(IS_ERR(child)) << "branch " << i << " at level " << zn->level;
				if (!IS_ERR(child))
					visit(child);
			}
		};
		if (!IS_ERR(root))
			visit(root);
		mutex_unlock(&c->tnc_mutex);
		return out;
	}
	// Commit start and end as the commit driver runs them; the root branch commit start gave.
	int commit(struct zbranch *zroot = nullptr)
	{
		struct zbranch zr;
		int err = ubifs_tnc_commit_begin(c, &zr);
		if (err)
			return err;
		EXPECT_EQ(zr.lnum, c->zroot.lnum);
		EXPECT_EQ(zr.offs, c->zroot.offs);
		EXPECT_EQ(zr.len, c->zroot.len);
		if (zroot)
			*zroot = zr;
		return ubifs_tnc_commit_finish(c);
	}
	// Drops the whole cache, as unmount does; the next walk reads flash only.
	void drop_cache()
	{
		mutex_lock(&c->tnc_mutex);
		ubifs_tnc_free_all(c);
		mutex_unlock(&c->tnc_mutex);
		EXPECT_EQ(c->zroot.znode, nullptr);
	}
	int verify()
	{
		mutex_lock(&c->tnc_mutex);
		unsigned int was = c->dbg->chk_index;
		c->dbg->chk_index = 1;
		int err = dbg_verify_tnc(c, 1);
		c->dbg->chk_index = was;
		mutex_unlock(&c->tnc_mutex);
		return err;
	}
	// The level-0 znode holding key, and its index there.
	struct znode *holder(const union ubifs_key &key, int *n = nullptr)
	{
		struct znode *zn;
		int nn;
		mutex_lock(&c->tnc_mutex);
		int found = ubifs_tnc_find_leaf(c, &key, &zn, &nn);
		mutex_unlock(&c->tnc_mutex);
		EXPECT_EQ(found, 1);
		if (n)
			*n = nn;
		return found == 1 ? zn : nullptr;
	}
	static std::vector<std::array<u32, 2>> keys_of(const struct znode *zn)
	{
		std::vector<std::array<u32, 2>> k;
		for (int i = 0; i < zn->child_cnt; i++)
			k.push_back({zn->zbranch[i].key.words[0], zn->zbranch[i].key.words[1]});
		return k;
	}
	static std::array<u32, 2> w(const union ubifs_key &k) { return {k.words[0], k.words[1]}; }
};

} // namespace ubifstest
