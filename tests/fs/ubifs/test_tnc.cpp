// The tree node cache over the index mkfs.ubifs wrote (fanout 8, three
// levels or more): lookups of every key, stepping along level 0, the walks
// over a partly cached tree, the garbage-collection race of the unlocked
// read, reads from a journal head's buffer, bulk collection and reads,
// index-node validation, leaf key checks, and entry lookups by name over
// colliding hashes with the entry cache. Small trees built in memory show
// the cases an image does not hold (a run of equal keys split over two
// znodes).
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include "ubifs_test.h"

#include <zelvo/fault_inject.h>
#include <zelvo/slab.h>

using namespace ubifstest;

namespace {

__printf(1, 2) std::string format(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

// One keyed node of the image as scanning found it.
struct keyed {
	union ubifs_key key;
	int type, lnum, offs, len;
	std::vector<u8> bytes;
};

struct ubifs_tnc : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	std::vector<keyed> nodes;

	void SetUp() override
	{
		suite::SetUp();
		v = nor_volume(UBIFS_IMAGE_INDEX);
		v->init_info();
		v->read_superblock_geometry();
		v->init_tnc();
		c = v->c;
		for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
			struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, v->sbuf.data(), 1);
			ASSERT_FALSE(IS_ERR(sleb)) << lnum;
			struct ubifs_scan_node *snod;
			list_for_each_entry(snod, &sleb->nodes, list) {
				if (snod->type > UBIFS_XENT_NODE)
					continue;
				const u8 *p = (const u8 *)snod->node;
				nodes.push_back({snod->key, snod->type, lnum, snod->offs, snod->len,
						 std::vector<u8>(p, p + snod->len)});
			}
			ubifs_scan_destroy(sleb);
		}
		ASSERT_GT(nodes.size(), 800u);
	}

	static std::string name_of(const keyed &k)
	{
		auto *dent = (const struct ubifs_dent_node *)k.bytes.data();
		return std::string((const char *)dent->name, le16_to_cpu(dent->nlen));
	}
	static struct ubifs_entry_name nm(const std::string &s) { return {s.data(), (int)s.size()}; }

	// The inode number of the entry name in directory dir.
	unsigned long lookup(unsigned long dir, const char *name)
	{
		union ubifs_key key;
		std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
		std::string s(name);
		dent_key_init(c, &key, dir, name, (int)s.size());
		struct ubifs_entry_name n = nm(s);
		EXPECT_EQ(ubifs_tnc_find_name(c, &key, buf.data(), &n), 0) << name;
		return (unsigned long)le64_to_cpu(((struct ubifs_dent_node *)buf.data())->inum);
	}

	int find_leaf(const union ubifs_key *key, struct znode **zn, int *n)
	{
		mutex_lock(&c->tnc_mutex);
		int err = ubifs_tnc_find_leaf(c, key, zn, n);
		mutex_unlock(&c->tnc_mutex);
		return err;
	}

	struct znode *leftmost()
	{
		struct znode *zn = c->zroot.znode;
		while (zn->level)
			zn = zn->zbranch[0].znode;
		return zn;
	}

	// The cached znodes level by level from the top, left to right.
	std::vector<struct znode *> level_order()
	{
		std::map<int, std::vector<struct znode *>, std::greater<int>> by_level;
		// Depth first, left to right: each level's list comes out in key order.
		std::function<void(struct znode *)> visit = [&](struct znode *zn) {
			by_level[zn->level].push_back(zn);
			if (zn->level)
				for (int i = 0; i < zn->child_cnt; i++)
					if (zn->zbranch[i].znode)
						visit(zn->zbranch[i].znode);
		};
		visit(c->zroot.znode);
		std::vector<struct znode *> out;
		for (auto &l : by_level)
			out.insert(out.end(), l.second.begin(), l.second.end());
		return out;
	}
};

TEST_F(ubifs_tnc, every_key_of_the_image_is_found_with_the_node_mkfs_wrote)
{
	std::vector<u8> buf(UBIFS_MAX_DATA_NODE_SZ + UBIFS_MAX_INO_DATA);
	int hashed = 0;

	for (const keyed &k : nodes) {
		int lnum = -1, offs = -1;
		std::fill(buf.begin(), buf.end(), 0);
		if (is_hash_key(c, &k.key)) {
			std::string s = name_of(k);
			struct ubifs_entry_name n = nm(s);
			ASSERT_EQ(ubifs_tnc_find_name(c, &k.key, buf.data(), &n), 0) << s;
			hashed++;
		} else {
			ASSERT_EQ(ubifs_tnc_find(c, &k.key, buf.data(), &lnum, &offs), 0);
			EXPECT_EQ(lnum, k.lnum);
			EXPECT_EQ(offs, k.offs);
		}
		ASSERT_EQ(memcmp(buf.data(), k.bytes.data(), (size_t)k.len), 0) << k.lnum << ":" << k.offs;
	}
	// 400 names in one directory give an index of three levels or more.
	EXPECT_GE(hashed, 400);
	EXPECT_GE(c->zroot.znode->level, 2);
	EXPECT_EQ(atomic_long_read(&c->dirty_zn_cnt), 0);
	EXPECT_GT(atomic_long_read(&c->clean_zn_cnt), 60);
	EXPECT_FALSE(log.contains("UBIFS error")) << log.joined();

	// A key absent from the tree.
	union ubifs_key key;
	data_key_init(c, &key, 1, 7);
	EXPECT_EQ(ubifs_tnc_find(c, &key, buf.data(), nullptr, nullptr), -ENOENT);
}

TEST_F(ubifs_tnc, a_key_below_every_key_answers_0_before_the_leftmost_level0_branch)
{
	union ubifs_key key;
	struct znode *zn;
	int n = 5;

	ino_key_init(c, &key, 0);
	EXPECT_EQ(find_leaf(&key, &zn, &n), 0);
	EXPECT_EQ(n, -1);
	EXPECT_EQ(zn, leftmost());
	EXPECT_EQ(zn->level, 0);
}

TEST_F(ubifs_tnc, stepping_over_level0_gives_every_key_once_in_order_both_ways)
{
	union ubifs_key low;
	struct znode *zn;
	int n;

	ino_key_init(c, &low, 0);
	ASSERT_EQ(find_leaf(&low, &zn, &n), 0);
	mutex_lock(&c->tnc_mutex);
	std::vector<union ubifs_key> fwd;
	int err;
	while (!(err = tnc_step_next(c, &zn, &n)))
		fwd.push_back(zn->zbranch[n].key);
	EXPECT_EQ(err, -ENOENT);
	// Past the end the position stays on the last branch.
	EXPECT_EQ(n, zn->child_cnt - 1);
	std::vector<union ubifs_key> back{zn->zbranch[n].key};
	while (!(err = tnc_step_prev(c, &zn, &n)))
		back.push_back(zn->zbranch[n].key);
	EXPECT_EQ(err, -ENOENT);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(zn, leftmost());
	mutex_unlock(&c->tnc_mutex);

	// Keys as (inode, type-and-hash) pairs sort the way the index orders them.
	auto pair = [](const union ubifs_key &k) { return std::make_pair(k.words[0], k.words[1]); };
	std::vector<std::pair<u32, u32>> want, f, b;
	for (const keyed &k : nodes)
		want.push_back(pair(k.key));
	std::sort(want.begin(), want.end());
	for (auto &k : fwd)
		f.push_back(pair(k));
	for (auto it = back.rbegin(); it != back.rend(); ++it)
		b.push_back(pair(*it));
	EXPECT_EQ(f, want);
	EXPECT_EQ(b, want);
}

TEST_F(ubifs_tnc, walks_over_a_partly_cached_tree_visit_each_cached_znode_once)
{
	// Three lookups far apart leave holes of unloaded subtrees.
	std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
	for (size_t i : {(size_t)0, nodes.size() / 2, nodes.size() - 1}) {
		struct znode *zn;
		int n;
		ASSERT_EQ(find_leaf(&nodes[i].key, &zn, &n), 1);
	}
	std::vector<struct znode *> want = level_order();
	ASSERT_GE(want.size(), 5u);

	mutex_lock(&c->tnc_mutex);
	std::vector<struct znode *> got;
	for (struct znode *zn = ubifs_tnc_next_by_level(c, c->zroot.znode, nullptr); zn;
	     zn = ubifs_tnc_next_by_level(c, c->zroot.znode, zn))
		got.push_back(zn);
	EXPECT_EQ(got, want);

	// Post-order: children before parents, each once, the root last.
	std::vector<struct znode *> post;
	for (struct znode *zn = ubifs_tnc_first_postorder(c->zroot.znode); zn; zn = ubifs_tnc_next_postorder(c, zn))
		post.push_back(zn);
	EXPECT_EQ(post.back(), c->zroot.znode);
	std::vector<uintptr_t> a, b;
	for (struct znode *zn : post)
		a.push_back((uintptr_t)zn);
	for (struct znode *zn : want)
		b.push_back((uintptr_t)zn);
	std::sort(a.begin(), a.end());
	std::sort(b.begin(), b.end());
	EXPECT_EQ(a, b);
	for (size_t i = 0; i < post.size(); i++)
		if (post[i]->parent)
			EXPECT_GT(std::find(post.begin(), post.end(), post[i]->parent) - post.begin(), (long)i);

	// A subtree whose level-0 znodes cache entries frees them with it and
	// counts only its clean znodes.
	struct znode *top = c->zroot.znode;
	set_bit(ZNODE_DIRTY, &want.back()->flags);
	c->zroot.znode = nullptr;
	long freed = ubifs_tnc_free_subtree(c, top);
	EXPECT_EQ(freed, (long)want.size() - 1);
	atomic_long_sub(freed, &c->clean_zn_cnt);
	atomic_long_sub(freed, &ubifs_clean_zn_cnt);
	atomic_long_set(&c->clean_zn_cnt, 0);
	mutex_unlock(&c->tnc_mutex);
}

// Garbage collection moving one node while a lookup reads it unlocked.
struct gc_move {
	struct ubifs_info *c;
	struct zbranch *zbr;
	int old_lnum, new_lnum;
	size_t flash_pos;
	bool armed;
};
gc_move *moving;
int (*model_read)(struct mtd_info *, loff_t, size_t, size_t *, u8 *);

int read_and_move(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	int err = model_read(mtd, from, len, retlen, buf);
	gc_move *mv = moving;
	if (mv && mv->armed && (size_t)from <= mv->flash_pos && mv->flash_pos < (size_t)from + len) {
		// The read got the old copy; now the node moves: the new place in
		// the index, then gced_lnum, then gc_seq, as collection publishes.
		mv->armed = false;
		mv->zbr->lnum = mv->new_lnum;
		mv->zbr->offs = 0;
		mv->c->gced_lnum = mv->old_lnum;
		smp_wmb();
		mv->c->gc_seq++;
	}
	return err;
}

TEST_F(ubifs_tnc, a_data_node_moved_during_the_unlocked_read_is_read_again_from_its_new_place)
{
	auto it = std::find_if(nodes.begin(), nodes.end(), [](const keyed &k) { return k.type == UBIFS_DATA_NODE; });
	ASSERT_NE(it, nodes.end());
	const keyed &k = *it;

	// The copy collection writes, with a new sequence number so the answer
	// tells which place it came from.
	int new_lnum = c->leb_cnt - 1;
	ASSERT_EQ(ubifs_is_mapped(c, new_lnum), 0);
	std::vector<u8> moved = k.bytes;
	((struct ubifs_ch *)moved.data())->sqnum = cpu_to_le64(0x123456);
	seal(moved);
	std::vector<u8> unit = moved;
	unit.resize(ALIGN(unit.size(), 8), 0xFF);
	ASSERT_EQ(ubifs_leb_write(c, new_lnum, unit.data(), 0, (int)unit.size()), 0);

	struct znode *zn;
	int n;
	ASSERT_EQ(find_leaf(&k.key, &zn, &n), 1);
	std::vector<u8> &flash = v->flash->contents();
	auto pos = std::search(flash.begin(), flash.end(), k.bytes.begin(), k.bytes.end());
	ASSERT_NE(pos, flash.end());

	gc_move mv{c, &zn->zbranch[n], k.lnum, new_lnum, (size_t)(pos - flash.begin()), true};
	moving = &mv;
	model_read = v->flash->ram_read;
	v->flash->ram_read = read_and_move;
	std::vector<u8> buf(k.bytes.size());
	int lnum, offs;
	int err = ubifs_tnc_find(c, &k.key, buf.data(), &lnum, &offs);
	v->flash->ram_read = model_read;
	moving = nullptr;
	ASSERT_EQ(err, 0);
	EXPECT_FALSE(mv.armed);
	EXPECT_EQ(le64_to_cpu(((struct ubifs_ch *)buf.data())->sqnum), 0x123456u);
	EXPECT_EQ(buf, moved);
	EXPECT_EQ(lnum, new_lnum);
	EXPECT_EQ(offs, 0);

	// With the old LEB gone the node is still found.
	ASSERT_EQ(ubifs_leb_unmap(c, k.lnum), 0);
	std::fill(buf.begin(), buf.end(), 0);
	EXPECT_EQ(ubifs_tnc_find(c, &k.key, buf.data(), nullptr, nullptr), 0);
	EXPECT_EQ(buf, moved);
}

TEST_F(ubifs_tnc, a_node_in_a_heads_leb_is_read_from_its_buffer_while_the_flash_is_still_erased)
{
	auto it = std::min_element(nodes.begin(), nodes.end(), [](const keyed &a, const keyed &b) {
		return (a.type == UBIFS_DATA_NODE ? a.len : 1 << 20) < (b.type == UBIFS_DATA_NODE ? b.len : 1 << 20);
	});
	ASSERT_EQ(it->type, UBIFS_DATA_NODE);
	const keyed &k = *it;

	// The data head's bud at an erased LEB, the node only in its buffer.
	int lnum = c->leb_cnt - 1;
	ASSERT_EQ(ubifs_is_mapped(c, lnum), 0);
	struct ubifs_bud bud = {};
	bud.lnum = lnum;
	bud.jhead = DATAHD;
	rb_link_node(&bud.rb, nullptr, &c->buds.node);
	rb_insert_color(&bud.rb, &c->buds);
	struct ubifs_wbuf *wbuf = v->wbuf(DATAHD);
	kfree(wbuf->buf);
	wbuf->buf = kmalloc(4096, GFP_KERNEL);
	wbuf->size = 4096;
	wbuf->lnum = lnum;
	wbuf->offs = 0;
	wbuf->used = k.len;
	wbuf->avail = 4096 - k.len;
	memcpy(wbuf->buf, k.bytes.data(), (size_t)k.len);
	EXPECT_EQ(ubifs_get_wbuf(c, lnum), wbuf);
	EXPECT_EQ(ubifs_get_wbuf(c, k.lnum), nullptr);

	struct znode *zn;
	int n;
	ASSERT_EQ(find_leaf(&k.key, &zn, &n), 1);
	zn->zbranch[n].lnum = lnum;
	zn->zbranch[n].offs = 0;
	std::vector<u8> buf((size_t)k.len);
	int got_lnum;
	int got_offs;
	EXPECT_EQ(ubifs_tnc_find(c, &k.key, buf.data(), &got_lnum, &got_offs), 0);
	EXPECT_EQ(buf, k.bytes);
	EXPECT_EQ(got_lnum, lnum);

	// A bulk read of that one node takes it from the buffer too.
	std::vector<u8> bulk(8192);
	auto bu = std::make_unique<struct ubifs_bulk_read>();
	bu->key = k.key;
	bu->buf = bulk.data();
	bu->buf_len = (int)bulk.size();
	ASSERT_EQ(ubifs_tnc_collect_bulk(c, bu.get()), 0);
	ASSERT_GE(bu->cnt, 1);
	bu->cnt = 1;
	EXPECT_EQ(ubifs_tnc_read_bulk(c, bu.get()), 0);
	EXPECT_EQ(memcmp(bulk.data(), k.bytes.data(), (size_t)k.len), 0);
	EXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
	rb_erase(&bud.rb, &c->buds);
}

struct ubifs_tnc_bulk : ubifs_tnc {
	std::unique_ptr<struct ubifs_bulk_read> bu = std::make_unique<struct ubifs_bulk_read>();
	std::vector<u8> buf = std::vector<u8>(40 * UBIFS_MAX_DATA_NODE_SZ);

	int collect(unsigned long inum, unsigned int block, int buf_len)
	{
		data_key_init(c, &bu->key, inum, block);
		bu->buf = buf.data();
		bu->buf_len = buf_len;
		return ubifs_tnc_collect_bulk(c, bu.get());
	}
	// The branch of a file's block.
	struct zbranch *branch(unsigned long inum, unsigned int block)
	{
		union ubifs_key key;
		struct znode *zn;
		int n;
		data_key_init(c, &key, inum, block);
		EXPECT_EQ(find_leaf(&key, &zn, &n), 1);
		return &zn->zbranch[n];
	}
};

TEST_F(ubifs_tnc_bulk, collection_stops_at_32_blocks_at_a_gap_on_flash_and_at_the_buffer_end)
{
	unsigned long sub = lookup(1, "sub");
	unsigned long lng = lookup(sub, "long"), holes = lookup(sub, "holes");
	int full = (int)buf.size();

	// 40 incompressible blocks: 32 in one read, the file goes on.
	ASSERT_EQ(collect(lng, 0, full), 0);
	EXPECT_EQ(bu->cnt, 32);
	EXPECT_EQ(bu->blk_cnt, 32);
	EXPECT_EQ(bu->eof, 0);
	ASSERT_EQ(ubifs_tnc_read_bulk(c, bu.get()), 0);
	const u8 *p = buf.data();
	std::vector<u8> one(UBIFS_MAX_DATA_NODE_SZ);
	for (int i = 0; i < bu->cnt; i++) {
		union ubifs_key key;
		data_key_init(c, &key, lng, (unsigned int)i);
		ASSERT_EQ(ubifs_tnc_find(c, &key, one.data(), nullptr, nullptr), 0);
		ASSERT_EQ(memcmp(p, one.data(), (size_t)bu->zbranch[i].len), 0) << i;
		p += ALIGN(bu->zbranch[i].len, 8);
	}

	// From block 30: ten to go, the last one ends the file.
	ASSERT_EQ(collect(lng, 30, full), 0);
	EXPECT_EQ(bu->cnt, 10);
	EXPECT_EQ(bu->eof, 1);

	// Blocks 0, 1, 5 and 6 with a hole of three: seven blocks, the file's end.
	ASSERT_EQ(collect(holes, 0, full), 0);
	EXPECT_EQ(bu->cnt, 4);
	EXPECT_EQ(bu->blk_cnt, 7);
	EXPECT_EQ(bu->eof, 1);
	// Starting in the hole: the run starts at block 5, the hole counted from 2.
	ASSERT_EQ(collect(holes, 2, full), 0);
	EXPECT_EQ(bu->cnt, 2);
	EXPECT_EQ(bu->blk_cnt, 4);

	// A node not right after the previous one on flash ends the run before it.
	struct zbranch *b3 = branch(lng, 3);
	b3->offs += 8;
	ASSERT_EQ(collect(lng, 0, full), 0);
	EXPECT_EQ(bu->cnt, 3);
	EXPECT_EQ(bu->eof, 0);
	b3->offs -= 8;

	// Two nodes fit exactly; one byte less leaves the second out.
	int two = ALIGN(bu->zbranch[0].len, 8) + bu->zbranch[1].len;
	ASSERT_EQ(collect(lng, 0, two), 0);
	EXPECT_EQ(bu->cnt, 2);
	ASSERT_EQ(collect(lng, 0, two - 1), 0);
	EXPECT_EQ(bu->cnt, 1);
	// A first node larger than the buffer is refused.
	EXPECT_EQ(collect(lng, 0, bu->zbranch[0].len - 1), -EINVAL);
}

TEST_F(ubifs_tnc_bulk, a_bulk_read_racing_a_collection_of_its_leb_answers_eagain_without_validating)
{
	unsigned long lng = lookup(lookup(1, "sub"), "long");
	ASSERT_EQ(collect(lng, 0, (int)buf.size()), 0);
	ASSERT_EQ(bu->cnt, 32);
	// A wrong key would fail validation: the race answer comes first.
	bu->zbranch[0].key.words[1] ^= 1;
	int lnum = bu->zbranch[0].lnum;

	c->gced_lnum = lnum;
	c->gc_seq++;
	log.clear();
	EXPECT_EQ(ubifs_tnc_read_bulk(c, bu.get()), -EAGAIN);
	EXPECT_FALSE(log.contains("bad node")) << log.joined();

	// One collection of another LEB is no race: validation runs and fails.
	bu->gc_seq = c->gc_seq;
	c->gced_lnum = lnum + 1;
	c->gc_seq++;
	EXPECT_EQ(ubifs_tnc_read_bulk(c, bu.get()), -EINVAL);
	EXPECT_TRUE(log.contains("bad key in node at LEB")) << log.joined();
	EXPECT_TRUE(log.contains("bad node at LEB")) << log.joined();
	// Two collections: unknown, so assumed moved.
	c->gc_seq++;
	EXPECT_EQ(ubifs_tnc_read_bulk(c, bu.get()), -EAGAIN);
}

TEST_F(ubifs_tnc, a_leaf_whose_key_differs_from_its_branch_is_refused)
{
	auto it = std::find_if(nodes.begin(), nodes.end(), [](const keyed &k) { return k.type == UBIFS_INO_NODE; });
	struct znode *zn;
	int n;
	ASSERT_EQ(find_leaf(&it->key, &zn, &n), 1);
	struct zbranch zbr = zn->zbranch[n];
	zbr.key.words[0] += 1000;
	std::vector<u8> buf((size_t)zbr.len);
	mutex_lock(&c->tnc_mutex);
	EXPECT_EQ(ubifs_tnc_read_leaf(c, &zbr, buf.data()), -EINVAL);
	mutex_unlock(&c->tnc_mutex);
	EXPECT_TRUE(log.contains(format("bad key in node at LEB %d:%d", it->lnum, it->offs))) << log.joined();
}

// An index node of level and branches {lnum, offs, len, key} as mkfs would write it.
struct branch_fields {
	int lnum, offs, len;
	union ubifs_key key;
};

TEST_F(ubifs_tnc, index_nodes_are_refused_with_the_code_of_their_first_fault)
{
	const int lnum = c->leb_cnt - 1, mf = c->main_first;
	union ubifs_key i1, i2, d1, e1;
	ino_key_init(c, &i1, 1);
	ino_key_init(c, &i2, 2);
	data_key_init(c, &d1, 2, 0);
	dent_key_init_hash(c, &e1, 2, 77);
	union ubifs_key bad = i1;
	bad.words[1] = (u32)UBIFS_INVALID_KEY << UBIFS_S_KEY_BLOCK_BITS;
	const int imin = c->ranges[UBIFS_IDX_NODE].min_len, imax = c->ranges[UBIFS_IDX_NODE].max_len;

	struct row {
		const char *what;
		int level, child_cnt;
		std::vector<branch_fields> br;
		int code;
		const char *msg;
	} rows[] = {
		{"fanout + 1 branches", 1, 9, {{mf, 0, 160, i1}, {mf, 160, 160, i2}}, 1, "current fanout 8, branch count 9"},
		{"level 513", 513, 2, {{mf, 0, 160, i1}, {mf, 160, 160, i2}}, 1, "max levels 512, znode level 513"},
		{"a branch into the log", 1, 2, {{mf, 0, 160, i1}, {UBIFS_LOG_LNUM, 0, 160, i2}}, 2, "bad branch 1"},
		{"the last LEB + 1", 1, 1, {{c->leb_cnt, 0, 160, i1}}, 2, "bad branch 0"},
		{"past the LEB end", 1, 1, {{mf, c->leb_size - 152, 160, i1}}, 2, "bad branch 0"},
		{"an offset not a multiple of 8", 1, 2, {{mf, 0, 160, i1}, {mf, 164, 160, i2}}, 2, "bad branch 1"},
		{"an index branch one byte longer than the largest index node", 1, 2,
		 {{mf, 0, imax, i1}, {mf, 4096, imax + 1, i2}}, 2, "bad branch 1"},
		{"an index branch one byte shorter than the smallest", 1, 1, {{mf, 0, imin - 1, i1}}, 2, "bad branch 0"},
		{"index branches of the largest and the smallest size", 1, 2, {{mf, 0, imax, i1}, {mf, 4096, imin, i2}}, 0,
		 nullptr},
		{"key type 4", 1, 2, {{mf, 0, 160, i1}, {mf, 160, 160, bad}}, 3, "bad key type at slot 1: 4"},
		{"an inode branch of length 100", 0, 1, {{mf, 0, 100, i1}}, 5, "have to be in range of 160-4256"},
		{"decreasing keys", 1, 2, {{mf, 0, 160, i2}, {mf, 160, 160, i1}}, 6, "bad key order (keys 0 and 1)"},
		{"equal data keys", 1, 2, {{mf, 0, 160, d1}, {mf, 160, 160, d1}}, 7,
		 "keys 0 and 1 are not hashed but equivalent"},
		{"equal entry keys", 0, 2, {{mf, 0, 64, e1}, {mf, 64, 64, e1}}, 0, nullptr},
		{"one branch", 0, 1, {{mf, 0, 160, i2}}, 0, nullptr},
		{"the LEB end exactly", 0, 1, {{mf, c->leb_size - 160, 160, i1}}, 0, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		int len = UBIFS_IDX_NODE_SZ + 20 * (int)r.br.size();
		std::vector<u8> node = make_node(UBIFS_IDX_NODE, len);
		auto *idx = (struct ubifs_idx_node *)node.data();
		idx->child_cnt = cpu_to_le16((u16)r.child_cnt);
		idx->level = cpu_to_le16((u16)r.level);
		for (size_t i = 0; i < r.br.size(); i++) {
			struct ubifs_branch *br = ubifs_idx_branch(c, idx, (int)i);
			br->lnum = cpu_to_le32((u32)r.br[i].lnum);
			br->offs = cpu_to_le32((u32)r.br[i].offs);
			br->len = cpu_to_le32((u32)r.br[i].len);
			key_write_idx(c, &r.br[i].key, br->key);
		}
		seal(node);
		node.resize(ALIGN(node.size(), 8), 0xFF);
		ASSERT_EQ(ubifs_leb_change(c, lnum, node.data(), (int)node.size()), 0);

		struct zbranch zbr = {};
		zbr.lnum = lnum;
		zbr.len = len;
		log.clear();
		long before = atomic_long_read(&c->clean_zn_cnt);
		mutex_lock(&c->tnc_mutex);
		struct znode *zn = ubifs_tnc_load_znode(c, &zbr, nullptr, 0);
		mutex_unlock(&c->tnc_mutex);
		if (!r.code) {
			ASSERT_FALSE(IS_ERR(zn)) << log.joined();
			EXPECT_EQ(zbr.znode, zn);
			EXPECT_EQ(zn->child_cnt, r.child_cnt);
			EXPECT_EQ(zn->level, r.level);
			EXPECT_EQ(zn->flags, 0u);
			EXPECT_EQ(atomic_long_read(&c->clean_zn_cnt), before + 1);
			EXPECT_EQ(zn->zbranch[0].lnum, r.br[0].lnum);
			EXPECT_EQ(zn->zbranch[0].offs, r.br[0].offs);
			EXPECT_EQ(keys_cmp(c, &zn->zbranch[0].key, &r.br[0].key), 0);
			kfree(zn);
			atomic_long_dec(&c->clean_zn_cnt);
			atomic_long_dec(&ubifs_clean_zn_cnt);
			continue;
		}
		ASSERT_TRUE(IS_ERR(zn));
		EXPECT_EQ(PTR_ERR(zn), -EINVAL);
		EXPECT_EQ(zbr.znode, nullptr);
		EXPECT_EQ(atomic_long_read(&c->clean_zn_cnt), before);
		EXPECT_TRUE(log.contains(r.msg)) << log.joined();
		EXPECT_TRUE(log.contains(format("bad indexing node at LEB %d:0, error %d", lnum, r.code))) << log.joined();
		EXPECT_TRUE(log.contains("node_type")) << log.joined();
	}
}

TEST_F(ubifs_tnc, two_names_of_one_hash_are_each_found_by_name)
{
	unsigned long sub = lookup(1, "sub");
	const char *a = "xguuzhma", *b = "sgavqoxo";
	ASSERT_EQ(c->key_hash(a, 8), c->key_hash(b, 8));
	unsigned long ia = lookup(sub, a), ib = lookup(sub, b);
	EXPECT_NE(ia, 0u);
	EXPECT_NE(ib, 0u);
	EXPECT_NE(ia, ib);
	// A third name of that hash is absent.
	union ubifs_key key;
	dent_key_init(c, &key, sub, a, 8);
	std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
	struct ubifs_entry_name other = {"zzzzzzzz", 8};
	EXPECT_EQ(ubifs_tnc_find_name(c, &key, buf.data(), &other), -ENOENT);
	// Cookies need the double-hash format.
	EXPECT_EQ(ubifs_tnc_find_cookie(c, &key, buf.data(), 1), -EOPNOTSUPP);
	EXPECT_EQ(-EOPNOTSUPP, -95);
	// With it, a cookie that no entry of the directory carries is not found: the walk ends at the
	// directory's last entry.
	c->double_hash = 1;
	EXPECT_EQ(ubifs_tnc_find_cookie(c, &key, buf.data(), 0x5a5a5a5a), -ENOENT);
	c->double_hash = 0;
}

TEST_F(ubifs_tnc, directory_reading_walks_every_entry_once_and_ends_with_enoent)
{
	unsigned long many = lookup(1, "many");
	union ubifs_key key;
	lowest_dent_key(c, &key, many);
	std::string last;
	std::set<std::string> names;
	struct ubifs_dent_node *dent;
	for (;;) {
		struct ubifs_entry_name n = nm(last);
		dent = ubifs_tnc_next_entry(c, &key, &n);
		if (IS_ERR(dent))
			break;
		last.assign((const char *)dent->name, le16_to_cpu(dent->nlen));
		EXPECT_TRUE(names.insert(last).second) << last;
		key_read(c, dent->key, &key);
		kfree(dent);
	}
	EXPECT_EQ(PTR_ERR(dent), -ENOENT);
	EXPECT_EQ(names.size(), 400u);
	EXPECT_EQ(*names.begin(), "f000");

	// The last name again: nothing follows.
	std::string tail = last;
	struct ubifs_entry_name n = nm(tail);
	dent_key_init(c, &key, many, tail.data(), (int)tail.size());
	dent = ubifs_tnc_next_entry(c, &key, &n);
	EXPECT_EQ(PTR_ERR(dent), -ENOENT);
	// An empty name from the lowest key gives the first entry in hash order.
	lowest_dent_key(c, &key, many);
	struct ubifs_entry_name none = {"", 0};
	dent = ubifs_tnc_next_entry(c, &key, &none);
	ASSERT_FALSE(IS_ERR(dent));
	union ubifs_key first;
	key_read(c, dent->key, &first);
	EXPECT_EQ(key_inum(c, &first), many);
	kfree(dent);
}

TEST_F(ubifs_tnc, an_entry_is_returned_when_its_cache_copy_cannot_be_allocated)
{
	unsigned long sub = lookup(1, "sub");
	union ubifs_key key;
	dent_key_init(c, &key, sub, "holes", 5);
	struct znode *zn;
	int n;
	ASSERT_EQ(find_leaf(&key, &zn, &n), 1);
	ASSERT_EQ(zn->zbranch[n].leaf, nullptr);

	std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
	struct ubifs_entry_name name = {"holes", 5};
	// A first lookup counts its allocations; the copy for the cache is the last.
	static unsigned long allocs;
	allocs = 0;
	alloc_fault_inject_filter([](gfp_t, unsigned int, void *) { allocs++; return false; }, nullptr);
	ASSERT_EQ(ubifs_tnc_find_name(c, &key, buf.data(), &name), 0);
	alloc_fault_inject_reset();
	ASSERT_NE(zn->zbranch[n].leaf, nullptr);
	kfree(zn->zbranch[n].leaf);
	zn->zbranch[n].leaf = nullptr;

	std::fill(buf.begin(), buf.end(), 0);
	alloc_fault_inject_nth(allocs);
	int err = ubifs_tnc_find_name(c, &key, buf.data(), &name);
	unsigned long failed = alloc_fault_inject_count();
	alloc_fault_inject_reset();
	ASSERT_EQ(err, 0);
	EXPECT_EQ(failed, 1u);
	auto *dent = (struct ubifs_dent_node *)buf.data();
	EXPECT_EQ(std::string((const char *)dent->name, le16_to_cpu(dent->nlen)), "holes");
	EXPECT_EQ(zn->zbranch[n].leaf, nullptr);

	// With memory the copy stays on the branch and serves the next lookup.
	ASSERT_EQ(ubifs_tnc_find_name(c, &key, buf.data(), &name), 0);
	ASSERT_NE(zn->zbranch[n].leaf, nullptr);
	EXPECT_EQ(memcmp(zn->zbranch[n].leaf, buf.data(), (size_t)zn->zbranch[n].len), 0);
}

// Small trees in memory: entries cached on their branches, nothing read.
struct ubifs_tnc_mem : ubifs_tnc {
	static constexpr u32 H = 1000, H2 = 2000;

	void *entry(unsigned long dir, u32 hash, const char *name, int type = 0)
	{
		int nlen = (int)strlen(name);
		std::vector<u8> n = make_node(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ + nlen + 1);
		auto *dent = (struct ubifs_dent_node *)n.data();
		union ubifs_key key;
		dent_key_init_hash(c, &key, dir, hash);
		key_write(c, &key, dent->key);
		dent->inum = cpu_to_le64(100 + (u8)name[0]);
		dent->type = (u8)type;
		dent->nlen = cpu_to_le16((u16)nlen);
		memcpy(dent->name, name, (size_t)nlen);
		seal(n);
		return kmemdup(n.data(), n.size(), GFP_KERNEL);
	}
	struct zbranch br(const union ubifs_key &key, void *child, int len = 160)
	{
		struct zbranch z = {};
		z.key = key;
		z.leaf = child;
		z.lnum = c->main_first;
		z.len = len;
		return z;
	}
	struct zbranch ent(u32 hash, const char *name, int type = 0)
	{
		union ubifs_key key;
		dent_key_init_hash(c, &key, 5, hash);
		void *e = entry(5, hash, name, type);
		return br(key, e, UBIFS_DENT_NODE_SZ + (int)strlen(name) + 1);
	}
	struct znode *mk(int level, std::vector<struct zbranch> b)
	{
		auto *zn = (struct znode *)kzalloc((size_t)c->max_znode_sz, GFP_KERNEL);
		zn->level = level;
		zn->child_cnt = (int)b.size();
		for (size_t i = 0; i < b.size(); i++) {
			zn->zbranch[i] = b[i];
			if (level && b[i].znode) {
				b[i].znode->parent = zn;
				b[i].znode->iip = (int)i;
			}
		}
		atomic_long_inc(&c->clean_zn_cnt);
		atomic_long_inc(&ubifs_clean_zn_cnt);
		return zn;
	}
	union ubifs_key ino5() { union ubifs_key k; ino_key_init(c, &k, 5); return k; }
	union ubifs_key dent5(u32 h) { union ubifs_key k; dent_key_init_hash(c, &k, 5, h); return k; }

	// root [ino 5 -> A, H -> B]; A [ino 5, H "a"]; B given.
	void install(std::vector<struct zbranch> b)
	{
		struct znode *a = mk(0, {br(ino5(), nullptr), ent(H, "a")});
		struct znode *bz = mk(0, b);
		c->zroot.znode = mk(1, {br(ino5(), a), br(dent5(H), bz)});
		c->zroot.len = 160;
	}
	std::string find(u32 hash, const char *name, int *err)
	{
		union ubifs_key key = dent5(hash);
		std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
		struct ubifs_entry_name n = {name, (int)strlen(name)};
		*err = ubifs_tnc_find_name(c, &key, buf.data(), &n);
		auto *d = (struct ubifs_dent_node *)buf.data();
		return *err ? "" : std::string((const char *)d->name, le16_to_cpu(d->nlen));
	}
};

TEST_F(ubifs_tnc_mem, an_entry_key_below_a_znode_is_found_at_the_end_of_its_left_neighbour)
{
	install({ent(H2, "z")});
	struct znode *zn;
	int n;
	union ubifs_key key = dent5(H);
	ASSERT_EQ(find_leaf(&key, &zn, &n), 1);
	EXPECT_EQ(zn, c->zroot.znode->zbranch[0].znode);
	EXPECT_EQ(n, 1);
	int err;
	EXPECT_EQ(find(H, "a", &err), "a");
	EXPECT_EQ(err, 0);
	// A hashed key between the two: not there, before B's first branch.
	key = dent5(H + 1);
	ASSERT_EQ(find_leaf(&key, &zn, &n), 0);
	EXPECT_EQ(zn, c->zroot.znode->zbranch[1].znode);
	EXPECT_EQ(n, -1);
}

TEST_F(ubifs_tnc_mem, a_run_of_equal_keys_split_over_two_znodes_is_resolved_by_name)
{
	install({ent(H, "b"), ent(H, "c"), ent(H2, "z")});
	int err;
	for (const char *name : {"a", "b", "c"}) {
		EXPECT_EQ(find(H, name, &err), name);
		EXPECT_EQ(err, 0) << name;
	}
	find(H, "bb", &err);
	EXPECT_EQ(err, -ENOENT);
	find(H, "", &err);
	EXPECT_EQ(err, -ENOENT);

	// Directory reading goes across the split in name order.
	union ubifs_key key = dent5(H);
	std::vector<std::string> order;
	struct ubifs_entry_name n = {"a", 1};
	std::string last;
	for (;;) {
		struct ubifs_dent_node *d = ubifs_tnc_next_entry(c, &key, &n);
		if (IS_ERR(d)) {
			EXPECT_EQ(PTR_ERR(d), -ENOENT);
			break;
		}
		last.assign((const char *)d->name, le16_to_cpu(d->nlen));
		order.push_back(last);
		key_read(c, d->key, &key);
		n = {last.data(), (int)last.size()};
		kfree(d);
	}
	EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "z"}));
}

// The self-checks, each off until its switch is on for the mount or for all.
TEST_F(ubifs_tnc_mem, the_tnc_check_finds_a_dirty_znode_under_a_clean_parent_and_wrong_counts)
{
	install({ent(H2, "z")});
	struct znode *a = c->zroot.znode->zbranch[0].znode;
	set_bit(ZNODE_DIRTY, &a->flags);
	mutex_lock(&c->tnc_mutex);
	EXPECT_EQ(dbg_verify_tnc(c, 0), 0);
	c->dbg->chk_index = 1;
	EXPECT_EQ(dbg_verify_tnc(c, 0), -EINVAL);
	EXPECT_TRUE(log.contains("failed, error 5")) << log.joined();
	EXPECT_TRUE(log.contains("dump of the parent znode")) << log.joined();
	// The same under the global switch alone.
	c->dbg->chk_index = 0;
	ubifs_dbg.chk_index = 1;
	log.clear();
	EXPECT_EQ(dbg_verify_tnc(c, 0), -EINVAL);
	EXPECT_TRUE(log.contains("failed, error 5")) << log.joined();
	// A dirty parent makes it sound; the counts are then checked.
	set_bit(ZNODE_DIRTY, &c->zroot.znode->flags);
	EXPECT_EQ(dbg_verify_tnc(c, 0), 0);
	log.clear();
	EXPECT_EQ(dbg_verify_tnc(c, 1), -EINVAL);
	EXPECT_TRUE(log.contains("incorrect clean_zn_cnt 3, calculated 1")) << log.joined();
	atomic_long_set(&c->clean_zn_cnt, 1);
	log.clear();
	EXPECT_EQ(dbg_verify_tnc(c, 1), -EINVAL);
	EXPECT_TRUE(log.contains("incorrect dirty_zn_cnt 0, calculated 2")) << log.joined();
	atomic_long_set(&c->dirty_zn_cnt, 2);
	EXPECT_EQ(dbg_verify_tnc(c, 1), 0);
	ubifs_dbg.chk_index = 0;
	mutex_unlock(&c->tnc_mutex);
	atomic_long_set(&c->dirty_zn_cnt, 0);
	atomic_long_set(&c->clean_zn_cnt, 3);
	clear_bit(ZNODE_DIRTY, &a->flags);
	clear_bit(ZNODE_DIRTY, &c->zroot.znode->flags);
}

TEST_F(ubifs_tnc_mem, a_directory_check_counts_entry_sizes_and_subdirectory_links)
{
	// Directory 5 with "a" (a file) and "b" (a directory): 160 + 2 x 64 bytes, 3 links.
	install({ent(H + 7, "b", 1)});
	struct ubifs_inode *ui = (struct ubifs_inode *)kzalloc(sizeof(*ui), GFP_KERNEL);
	struct inode *dir = &ui->vfs_inode;
	dir->i_mode = S_IFDIR | 0755;
	dir->i_number = 5;
	dir->i_size = 288;
	dir->i_nlink = 3;
	ubifs_dbg.chk_gen = 1;
	EXPECT_EQ(dbg_verify_directory(c, dir), 0) << log.joined();
	dir->i_size = 280;
	EXPECT_EQ(dbg_verify_directory(c, dir), -EINVAL);
	EXPECT_TRUE(log.contains("directory inode 5 has size 280, but calculated size is 288")) << log.joined();
	EXPECT_TRUE(log.contains("\t2: inode 197, type file, len 1")) << log.joined();
	EXPECT_TRUE(log.contains("\t3: inode 198, type dir, len 1")) << log.joined();
	dir->i_size = 288;
	dir->i_nlink = 2;
	log.clear();
	EXPECT_EQ(dbg_verify_directory(c, dir), -EINVAL);
	EXPECT_TRUE(log.contains("directory inode 5 has nlink 2, but calculated nlink is 3")) << log.joined();
	EXPECT_TRUE(log.contains("\tnlink          2")) << log.joined();
	// Switched off, nothing is checked.
	ubifs_dbg.chk_gen = 0;
	EXPECT_EQ(dbg_verify_directory(c, dir), 0);
	kfree(ui);
}

TEST_F(ubifs_tnc_mem, data_beyond_a_files_size_is_reported_with_its_offset)
{
	// File 5 of 5000 bytes with data nodes for blocks 0, 1 and 2.
	union ubifs_key d0, d1, d2;
	data_key_init(c, &d0, 5, 0);
	data_key_init(c, &d1, 5, 1);
	data_key_init(c, &d2, 5, 2);
	struct znode *a = mk(0, {br(ino5(), nullptr), br(d0, nullptr, 100)});
	struct znode *b = mk(0, {br(d1, nullptr, 100), br(d2, nullptr, 100)});
	c->zroot.znode = mk(1, {br(ino5(), a), br(d1, b)});
	c->zroot.len = 160;
	struct ubifs_inode *ui = (struct ubifs_inode *)kzalloc(sizeof(*ui), GFP_KERNEL);
	struct inode *inode = &ui->vfs_inode;
	inode->i_mode = S_IFREG | 0644;
	inode->i_number = 5;
	inode->i_size = 5000;
	c->dbg->chk_gen = 1;
	EXPECT_EQ(dbg_check_data_beyond_size(c, inode, 5000), -EINVAL);
	EXPECT_TRUE(log.contains("inode 5 has size 5000, but there are data at offset 8192")) << log.joined();
	// Block 2 in use up to its last byte: sound.
	EXPECT_EQ(dbg_check_data_beyond_size(c, inode, 12288), 0);
	// One byte into block 1: the next data key, block 2, is found by stepping.
	log.clear();
	EXPECT_EQ(dbg_check_data_beyond_size(c, inode, 4097 - 4096), -EINVAL);
	EXPECT_TRUE(log.contains("there are data at offset 4096")) << log.joined();
	c->dbg->chk_gen = 0;
	kfree(ui);
}

TEST_F(ubifs_tnc, the_index_size_check_passes_on_a_clean_image_and_the_walk_stops_at_an_error)
{
	c->dbg->chk_index = 1;
	EXPECT_EQ(dbg_verify_index_size(c, (long long)v->index_size), 0) << log.joined();
	EXPECT_GT(v->index_size, 0u);
	EXPECT_EQ(dbg_verify_index_size(c, (long long)v->index_size + 8), -EINVAL);
	EXPECT_TRUE(log.contains(format("index size check failed: calculated size is %lld, should be %lld",
					(long long)v->index_size, (long long)v->index_size + 8)))
		<< log.joined();
	// The whole index is cached now and passes the TNC check with its counts.
	mutex_lock(&c->tnc_mutex);
	EXPECT_EQ(dbg_verify_tnc(c, 1), 0) << log.joined();
	mutex_unlock(&c->tnc_mutex);

	int calls = 0;
	EXPECT_EQ(dbg_index_walk(c, nullptr,
				 [](struct ubifs_info *, struct znode *, void *p) { return ++*(int *)p == 3 ? -5 : 0; },
				 &calls),
		  -5);
	EXPECT_TRUE(log.contains("znode checking function returned error -5")) << log.joined();
	EXPECT_TRUE(log.contains("dump of znode at LEB")) << log.joined();
	int leaves = 0;
	EXPECT_EQ(dbg_index_walk(c, [](struct ubifs_info *, struct zbranch *, void *p) { ++*(int *)p; return 0; },
				 nullptr, &leaves),
		  0);
	EXPECT_EQ(leaves, (int)nodes.size());

	// The dump goes level by level.
	log.clear();
	mutex_lock(&c->tnc_mutex);
	dbg_print_tnc(c);
	mutex_unlock(&c->tnc_mutex);
	EXPECT_TRUE(log.contains(format("== Level %d ==", c->zroot.znode->level))) << log.joined();
	EXPECT_TRUE(log.contains("== Level 0 ==")) << log.joined();
	EXPECT_FALSE(log.contains("empty TNC tree in memory"));
	c->dbg->chk_index = 0;
}

TEST_F(ubifs_tnc, colliding_entries_out_of_name_order_are_reported)
{
	// Two entries of one key written to a free LEB: "ab" at 0, "a" at 64.
	const int lnum = c->leb_cnt - 1;
	union ubifs_key key;
	dent_key_init_hash(c, &key, 5, 1000);
	std::vector<u8> leb(128, 0xFF);
	struct zbranch z[2] = {};
	const char *names[] = {"ab", "a"};
	for (int i = 0; i < 2; i++) {
		int nlen = (int)strlen(names[i]);
		std::vector<u8> n = make_node(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ + nlen + 1);
		auto *dent = (struct ubifs_dent_node *)n.data();
		key_write(c, &key, dent->key);
		dent->inum = cpu_to_le64(9);
		dent->nlen = cpu_to_le16((u16)nlen);
		memcpy(dent->name, names[i], (size_t)nlen);
		seal(n);
		std::copy(n.begin(), n.end(), leb.begin() + 64 * i);
		z[i] = {key, {nullptr}, lnum, 64 * i, (int)n.size()};
	}
	ASSERT_EQ(ubifs_leb_write(c, lnum, leb.data(), 0, (int)leb.size()), 0);
	EXPECT_EQ(dbg_verify_collision_order(c, &z[0], &z[1]), 1);
	EXPECT_TRUE(log.contains("bad order of colliding key")) << log.joined();
	EXPECT_TRUE(log.contains(format("first node at %d:0", lnum))) << log.joined();
	EXPECT_EQ(dbg_verify_collision_order(c, &z[1], &z[0]), 0);
	log.clear();
	EXPECT_EQ(dbg_verify_collision_order(c, &z[0], &z[0]), 1);
	EXPECT_TRUE(log.contains("2 xent/dent nodes with the same name")) << log.joined();
}

// Scan lists built by hand, as garbage collection orders them.
struct order_list {
	struct ubifs_info *c;
	struct list_head head;
	std::vector<std::unique_ptr<struct ubifs_scan_node>> snods;
	std::vector<std::vector<u8>> bufs;
	explicit order_list(struct ubifs_info *ci) : c(ci) { INIT_LIST_HEAD(&head); }
	order_list &add(int type, unsigned long inum, u32 low, int len)
	{
		auto s = std::make_unique<struct ubifs_scan_node>();
		bufs.push_back(make_node(type, len));
		s->type = type;
		s->len = len;
		// At the LEB's end, so a dump of the rest of the LEB covers this node alone.
		s->offs = c->leb_size - len;
		s->node = bufs.back().data();
		if (type == UBIFS_INO_NODE)
			ino_key_init(c, &s->key, inum);
		else if (type == UBIFS_DATA_NODE)
			data_key_init(c, &s->key, inum, low);
		else
			dent_key_init_hash(c, &s->key, inum, low);
		list_add_tail(&s->list, &head);
		snods.push_back(std::move(s));
		return *this;
	}
};

TEST_F(ubifs_tnc, collection_lists_out_of_order_are_reported)
{
	ubifs_dbg.chk_gen = 1;
	struct drow {
		std::vector<std::array<int, 3>> nodes;  // inum, block, type
		const char *msg;
	} data_rows[] = {
		{{{5, 0, 1}, {5, 1, 1}, {6, 0, 1}}, nullptr},
		{{{5, 1, 1}, {5, 0, 1}}, "larger block 1 goes before 0"},
		{{{6, 0, 1}, {5, 3, 1}}, "larger inum 6 goes before inum 5"},
		{{{5, 2, 1}, {5, 2, 1}}, "two data nodes for the same block"},
		{{{5, 2, 1}, {5, 3, 0}}, "bad node type 0"},
	};
	for (const drow &r : data_rows) {
		order_list l(c);
		for (auto &n : r.nodes)
			l.add(n[2], (unsigned long)n[0], (u32)n[1], n[2] == UBIFS_DATA_NODE ? 48 : 160);
		log.clear();
		EXPECT_EQ(dbg_verify_data_order(c, &l.head), r.msg ? -EINVAL : 0) << (r.msg ? r.msg : "in order");
		if (r.msg)
			EXPECT_TRUE(log.contains(r.msg)) << log.joined();
	}

	struct erow {
		std::vector<std::array<int, 4>> nodes;  // type, inum, hash, len
		const char *msg;
	} entry_rows[] = {
		{{{0, 5, 0, 200}, {0, 4, 0, 160}, {2, 3, 8, 64}, {2, 3, 9, 64}, {3, 4, 1, 64}}, nullptr},
		{{{2, 3, 8, 64}, {0, 5, 0, 160}}, "non-inode node goes before inode node"},
		{{{0, 5, 0, 160}, {0, 6, 0, 200}}, "smaller inode node goes first"},
		{{{2, 4, 8, 64}, {2, 3, 8, 64}}, "larger inum 4 goes before inum 3"},
		{{{2, 3, 9, 64}, {2, 3, 8, 64}}, "larger hash 9 goes before 8"},
		{{{2, 3, 9, 64}, {1, 3, 8, 48}}, "bad node type 1"},
	};
	for (const erow &r : entry_rows) {
		order_list l(c);
		for (auto &n : r.nodes)
			l.add(n[0], (unsigned long)n[1], (u32)n[2], n[3]);
		log.clear();
		EXPECT_EQ(dbg_verify_entry_order(c, &l.head), r.msg ? -EINVAL : 0) << (r.msg ? r.msg : "in order");
		if (r.msg)
			EXPECT_TRUE(log.contains(r.msg)) << log.joined();
		if (r.msg && strncmp(r.msg, "bad node", 8))
			EXPECT_TRUE(log.contains("dumping second node")) << log.joined();
	}
	// Switched off, a list out of order passes.
	ubifs_dbg.chk_gen = 0;
	order_list l(c);
	l.add(UBIFS_DATA_NODE, 5, 1, 48).add(UBIFS_DATA_NODE, 5, 0, 48);
	EXPECT_EQ(dbg_verify_data_order(c, &l.head), 0);
}

} // namespace
