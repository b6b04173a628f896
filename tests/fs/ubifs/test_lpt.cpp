// The LEB properties tree: geometry and its refusals, the bit-packed
// node codec and its errors, trees of mkfs.ubifs images in the small and
// the big model read back against their master node's totals, trees a new
// file system gets, lazy reading, dirtying with its dirt accounting and
// copy-on-write, and scans over a range of LEBs.
#include "lpt_test.h"

#include <zelvo/bitops.h>
#include <zelvo/crc16.h>
#include <zelvo/slab.h>

using namespace ubifstest;

namespace {

struct lpt_geometry : suite {
	struct ubifs_info c0 = {};
	void SetUp() override
	{
		suite::SetUp();
		c0.leb_size = 126976;
		c0.min_io_size = 2048;
		c0.max_leb_cnt = 2048;
		c0.leb_cnt = 2048;
		c0.main_lebs = 2000;
		c0.lpt_lebs = 2;
		c0.lsave_cnt = 256;
	}
};

TEST_F(lpt_geometry, widths_and_node_sizes_of_a_126976_byte_leb)
{
	ASSERT_EQ(ubifs_calc_lpt_geom(&c0), 0);
	EXPECT_EQ(c0.space_bits, 14);
	EXPECT_EQ(c0.lpt_lnum_bits, 2);
	EXPECT_EQ(c0.lpt_offs_bits, 17);
	EXPECT_EQ(c0.lpt_spc_bits, 17);
	EXPECT_EQ(c0.pcnt_bits, 9);
	EXPECT_EQ(c0.lnum_bits, 11);
	EXPECT_EQ(c0.pnode_sz, 17);
	EXPECT_EQ(c0.nnode_sz, 12);
	EXPECT_EQ(c0.ltab_sz, 11);
	EXPECT_EQ(c0.lsave_sz, 355);
	EXPECT_EQ(c0.pnode_cnt, 500);
	// 500 leaves under 4^5 slots: 125 + 32 + 8 + 2 + 1 internal nodes.
	EXPECT_EQ(c0.lpt_hght, 5);
	EXPECT_EQ(c0.nnode_cnt, 168);
	EXPECT_FALSE(c0.check_lpt_free);

	// The big model stores the node numbers.
	c0.big_lpt = 1;
	ASSERT_EQ(ubifs_calc_lpt_geom(&c0), 0);
	EXPECT_EQ(c0.pnode_sz, (20 + 9 + 29 * 4 + 7) / 8);
	EXPECT_EQ(c0.nnode_sz, (20 + 9 + 19 * 4 + 7) / 8);
	EXPECT_TRUE(c0.check_lpt_free);
}

TEST_F(lpt_geometry, the_area_must_hold_the_tree_twice_and_the_ltab_one_leb)
{
	// A volume too big for two LPT LEBs: the first count that holds two copies is accepted.
	c0.max_leb_cnt = c0.leb_cnt = 40000;
	c0.main_lebs = 39980;
	c0.big_lpt = 1;
	int n = 2;
	while (ubifs_calc_lpt_geom(&c0))
		n = ++c0.lpt_lebs;
	ASSERT_GT(n, 2);
	EXPECT_LE(DIV_ROUND_UP(2 * c0.lpt_sz, (long long)c0.leb_size), n);
	log.clear();
	c0.lpt_lebs = n - 1;
	EXPECT_EQ(ubifs_calc_lpt_geom(&c0), -EINVAL);
	EXPECT_TRUE(log.contains("too few LPT LEBs")) << log.joined();

	// 4096-byte LEBs: 13 bits a figure, so an ltab of 1250 LEBs fits (4066 bytes) and of 1261 does not.
	struct ubifs_info c1 = {};
	c1.leb_size = 4096;
	c1.min_io_size = 8;
	c1.max_leb_cnt = c1.leb_cnt = 2000;
	c1.main_lebs = 100;
	c1.lsave_cnt = 256;
	c1.lpt_lebs = 1259;
	ASSERT_EQ(ubifs_calc_lpt_geom(&c1), 0);
	EXPECT_EQ(c1.ltab_sz, 4095);
	c1.lpt_lebs = 1261;
	log.clear();
	EXPECT_EQ(ubifs_calc_lpt_geom(&c1), -EINVAL);
	EXPECT_EQ(c1.ltab_sz, 4101);
	EXPECT_TRUE(log.contains("LPT ltab too big")) << log.joined();
	EXPECT_FALSE(log.contains("too few"));
}

// Bits of a stream: least significant first, fields of 1 to 32 bits, zero tail.
TEST_F(lpt_geometry, bit_stream_order_and_widths)
{
	u8 buf[8] = {};
	u8 *p = buf;
	int pos = 0;
	ubifs_pack_bits(&c0, &p, &pos, 0x5, 3);
	ubifs_pack_bits(&c0, &p, &pos, 0x1, 1);
	ubifs_pack_bits(&c0, &p, &pos, 0xDEADBEEF, 32);
	ubifs_pack_bits(&c0, &p, &pos, 0x3, 2);
	EXPECT_EQ(p - buf, 4);
	EXPECT_EQ(pos, 6);
	// 0x5 | 1 << 3 | 0xDEADBEEF << 4 | 3 << 36, little-endian.
	const u8 want[] = { 0xFD, 0xEE, 0xDB, 0xEA, 0x3D };
	EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);

	const u8 *q = buf;
	pos = 0;
	EXPECT_EQ(ubifs_unpack_bits(&c0, &q, &pos, 3), 5u);
	EXPECT_EQ(ubifs_unpack_bits(&c0, &q, &pos, 1), 1u);
	EXPECT_EQ(ubifs_unpack_bits(&c0, &q, &pos, 32), 0xDEADBEEFu);
	EXPECT_EQ(ubifs_unpack_bits(&c0, &q, &pos, 2), 3u);
}

struct lpt_codec : lpt_geometry {
	void SetUp() override
	{
		lpt_geometry::SetUp();
		c0.lpt_first = 10;
		c0.lpt_last = 11;
		c0.main_first = 13;
		c0.dead_wm = 2048;
		c0.dark_wm = ALIGN(UBIFS_MAX_NODE_SZ, 2048);
		c0.min_idx_node_sz = 48;
	}
};

TEST_F(lpt_codec, all_four_kinds_round_trip_in_both_models)
{
	for (int big : { 0, 1 }) {
		SCOPED_TRACE(big);
		c0.big_lpt = big;
		ASSERT_EQ(ubifs_calc_lpt_geom(&c0), 0);
		std::vector<u8> buf(400, 0xAA);

		struct ubifs_pnode pn = {}, pn2 = {};
		pn.num = 300;
		const int fr[4] = { 126976, 0, 2048, 63488 }, dr[4] = { 0, 126976, 8, 1000 };
		for (int i = 0; i < 4; i++) {
			pn.lprops[i].free = fr[i];
			pn.lprops[i].dirty = dr[i];
			pn.lprops[i].flags = i == 2 ? LPROPS_INDEX : 0;
		}
		ubifs_pack_pnode(&c0, buf.data(), &pn);
		ASSERT_EQ(ubifs_unpack_pnode(&c0, buf.data(), &pn2), 0);
		EXPECT_EQ(pn2.num, big ? 300 : 0);
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(pn2.lprops[i].free, fr[i]);
			EXPECT_EQ(pn2.lprops[i].dirty, ALIGN(dr[i], 8) & ~7);
			EXPECT_EQ(pn2.lprops[i].flags & LPROPS_INDEX, i == 2 ? LPROPS_INDEX : 0);
		}
		// The category comes with the record: empty, freeable, dirty index, free.
		EXPECT_EQ(pn2.lprops[0].flags & LPROPS_CAT_MASK, LPROPS_EMPTY);
		EXPECT_EQ(pn2.lprops[1].flags & LPROPS_CAT_MASK, LPROPS_FREEABLE);
		EXPECT_EQ(pn2.lprops[2].flags & LPROPS_CAT_MASK, LPROPS_DIRTY_IDX);
		EXPECT_EQ(pn2.lprops[3].flags & LPROPS_CAT_MASK, LPROPS_FREE);

		struct ubifs_nnode nn = {}, nn2 = {};
		nn.num = 77;
		nn.nbranch[0] = { 10, 0, {} };
		nn.nbranch[1] = { 11, 126975, {} };
		nn.nbranch[2] = { 0, 0, {} };
		nn.nbranch[3] = { 10, 4242, {} };
		ubifs_pack_nnode(&c0, buf.data(), &nn);
		ASSERT_EQ(ubifs_unpack_nnode(&c0, buf.data(), &nn2), 0);
		EXPECT_EQ(nn2.num, big ? 77 : 0);
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(nn2.nbranch[i].lnum, nn.nbranch[i].lnum) << i;
			EXPECT_EQ(nn2.nbranch[i].offs, nn.nbranch[i].offs) << i;
		}
		// The branch to nothing is stored as lpt_lebs (just past the area).
		const u8 *q = buf.data() + 2;
		int pos = 4 + (big ? c0.pcnt_bits : 0) + 2 * (c0.lpt_lnum_bits + c0.lpt_offs_bits);
		q += pos / 8;
		pos %= 8;
		EXPECT_EQ(ubifs_unpack_bits(&c0, &q, &pos, c0.lpt_lnum_bits), (u32)c0.lpt_lebs);

		struct ubifs_lpt_lprops lt[2] = { { 126976, 0, 0, 0 }, { 1024, 125952, 1, 1 } }, lt2[2] = {};
		ubifs_pack_ltab(&c0, buf.data(), lt);
		ASSERT_EQ(ubifs_unpack_ltab(&c0, buf.data(), lt2), 0);
		EXPECT_EQ(lt2[1].free, 1024);
		EXPECT_EQ(lt2[1].dirty, 125952);
		EXPECT_EQ(lt2[1].tgc + lt2[1].cmt, 0u);
		EXPECT_EQ(lt2[0].free, 126976);

		std::vector<int> ls(256), ls2(256);
		for (int i = 0; i < 256; i++)
			ls[i] = 13 + (i * 7) % 2035;
		ubifs_pack_lsave(&c0, buf.data(), ls.data());
		ASSERT_EQ(ubifs_unpack_lsave(&c0, buf.data(), ls2.data()), 0);
		EXPECT_EQ(ls, ls2);

		// Zero tail bits: an nnode of 12 or 14 bytes leaves bits of its last byte unused.
		ubifs_pack_nnode(&c0, buf.data(), &nn);
		int used = 20 + (big ? c0.pcnt_bits : 0) + 4 * (c0.lpt_lnum_bits + c0.lpt_offs_bits);
		if (used % 8)
			EXPECT_EQ(buf[(size_t)c0.nnode_sz - 1] >> (used % 8), 0);
	}
}

// How the LPT scans size a node found on flash: by its type, whole and with a right crc.
TEST_F(lpt_codec, a_node_found_on_flash_is_sized_by_its_type)
{
	ASSERT_EQ(ubifs_calc_lpt_geom(&c0), 0);
	std::vector<u8> buf(400, 0);
	struct ubifs_nnode nn = {};
	nn.nbranch[0] = { 10, 8, {} };
	ubifs_pack_nnode(&c0, buf.data(), &nn);
	int type = -1;
	EXPECT_EQ(ubifs_lpt_node_len(&c0, buf.data(), c0.nnode_sz, &type), c0.nnode_sz);
	EXPECT_EQ(type, UBIFS_LPT_NNODE);
	EXPECT_EQ(ubifs_lpt_node_len(&c0, buf.data(), c0.nnode_sz - 1, &type), 0);
	EXPECT_EQ(ubifs_lpt_node_len(&c0, buf.data(), UBIFS_LPT_CRC_BYTES, &type), 0);

	// The first type past the four kinds, and the last the field holds.
	for (u32 t : {(u32)UBIFS_LPT_NODE_CNT, (1u << UBIFS_LPT_TYPE_BITS) - 1}) {
		SCOPED_TRACE(t);
		std::fill(buf.begin(), buf.end(), 0);
		u8 *p = buf.data() + UBIFS_LPT_CRC_BYTES;
		int pos = 0;
		ubifs_pack_bits(&c0, &p, &pos, t, UBIFS_LPT_TYPE_BITS);
		EXPECT_EQ(ubifs_lpt_node_len(&c0, buf.data(), (int)buf.size(), &type), 0);
	}
}

TEST_F(lpt_codec, a_bad_crc_or_type_is_refused)
{
	ASSERT_EQ(ubifs_calc_lpt_geom(&c0), 0);
	std::vector<u8> buf(400, 0);
	struct ubifs_nnode nn = {};
	nn.nbranch[0] = { 10, 8, {} };
	ubifs_pack_nnode(&c0, buf.data(), &nn);
	u16 stored = (u16)(buf[0] | buf[1] << 8);
	EXPECT_EQ(stored, crc16(0xFFFF, buf.data() + 2, (size_t)c0.nnode_sz - 2));

	buf[5] ^= 0x10;
	u16 calc = crc16(0xFFFF, buf.data() + 2, (size_t)c0.nnode_sz - 2);
	char want[80];
	snprintf(want, sizeof(want), "invalid crc in LPT node: crc %hx calc %hx", stored, calc);
	log.clear();
	EXPECT_EQ(ubifs_unpack_nnode(&c0, buf.data(), &nn), -EINVAL);
	EXPECT_TRUE(log.contains(want)) << log.joined();

	// A pnode where an nnode is expected; and each other kind the same way.
	struct ubifs_pnode pn = {};
	ubifs_pack_pnode(&c0, buf.data(), &pn);
	log.clear();
	EXPECT_EQ(ubifs_unpack_nnode(&c0, buf.data(), &nn), -EINVAL);
	EXPECT_TRUE(log.contains("invalid type (0) in LPT node type 1")) << log.joined();
	ubifs_pack_nnode(&c0, buf.data(), &nn);
	EXPECT_EQ(ubifs_unpack_pnode(&c0, buf.data(), &pn), -EINVAL);
	EXPECT_TRUE(log.contains("invalid type (1) in LPT node type 0"));
	struct ubifs_lpt_lprops lt[2];
	EXPECT_EQ(ubifs_unpack_ltab(&c0, buf.data(), lt), -EINVAL);
	EXPECT_TRUE(log.contains("invalid type (1) in LPT node type 2"));
	int ls[256];
	EXPECT_EQ(ubifs_unpack_lsave(&c0, buf.data(), ls), -EINVAL);
	EXPECT_TRUE(log.contains("invalid type (1) in LPT node type 3"));

	// Impossible contents with a right crc: an ltab entry over the LEB size, an lsave LEB outside main.
	struct ubifs_lpt_lprops bad[2] = { { 126976, 8, 0, 0 }, { 0, 0, 0, 0 } };
	ubifs_pack_ltab(&c0, buf.data(), bad);
	EXPECT_EQ(ubifs_unpack_ltab(&c0, buf.data(), lt), -EINVAL);
	std::vector<int> lsv(256, 13);
	lsv[255] = 12;
	ubifs_pack_lsave(&c0, buf.data(), lsv.data());
	EXPECT_EQ(ubifs_unpack_lsave(&c0, buf.data(), ls), -EINVAL);
	lsv[255] = 2047;
	ubifs_pack_lsave(&c0, buf.data(), lsv.data());
	EXPECT_EQ(ubifs_unpack_lsave(&c0, buf.data(), ls), 0);
}

struct lpt_image : suite {
	// Reads the whole tree of the image and compares it with the master node.
	void check_image(const char *image, bool big)
	{
		auto v = std::make_unique<ubifs_volume>(flash_mtd::NOR, 64 * 0x10000, 0x10000, image);
		if (!strstr(image, "nor"))
			v = std::make_unique<ubifs_volume>(flash_mtd::NAND, 64 * 0x20000, 0x20000, image);
		ASSERT_EQ(v->attach(), 0);
		v->init_info();
		struct ubifs_info *c = v->c;
		struct ubifs_mst_node mst = v->read_lprops_geometry();
		ASSERT_EQ(le32_to_cpu(mst.ch.magic), (u32)UBIFS_NODE_MAGIC);
		EXPECT_EQ((bool)c->big_lpt, big);
		ASSERT_EQ(ubifs_calc_lpt_geom(c), 0);
		ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0);
		struct ubifs_lp_stats from_master = c->lst;

		mutex_lock(&c->lp_mutex);
		struct ubifs_lp_stats s = sum_tree(c);
		mutex_unlock(&c->lp_mutex);
		EXPECT_TRUE(same_stats(s, from_master))
			<< s.empty_lebs << " " << s.idx_lebs << " " << s.total_free << " " << s.total_dirty << " "
			<< s.total_used << " " << s.total_dead << " " << s.total_dark << " vs " << from_master.total_free
			<< " " << from_master.total_dirty << " " << from_master.total_used;
		EXPECT_EQ(c->pnodes_have, c->pnode_cnt);
		EXPECT_EQ(c->in_a_category_cnt, c->main_lebs);
		EXPECT_GT(from_master.idx_lebs, 0);
		EXPECT_GT(from_master.total_used, 0);
	}
};

TEST_F(lpt_image, small_model_nand_image_matches_its_master_node) { check_image(UBIFS_IMAGE_NAND, false); }

TEST_F(lpt_image, big_model_nor_image_matches_its_master_node) { check_image(UBIFS_IMAGE_NOR_BIG, true); }

TEST_F(dflt_tree, a_new_file_system_tree_reads_back)
{
	// 600 LEBs on 65408-byte LEBs: small model, two LPT LEBs, a five-level tree for 2048.
	ASSERT_EQ(make(600, 2048), 0);
	EXPECT_FALSE(big);
	EXPECT_EQ(lpt_lebs, 2);
	EXPECT_EQ(c->main_first, 5);
	EXPECT_EQ(c->main_lebs, 595);
	EXPECT_EQ(c->lpt_hght, 5);
	EXPECT_EQ(c->nhead_offs % c->min_io_size, 0);
	mutex_lock(&c->lp_mutex);
	struct ubifs_lp_stats s = sum_tree(c);
	const struct ubifs_lprops *idx = ubifs_lpt_lookup(c, c->main_first);
	const struct ubifs_lprops *ino = ubifs_lpt_lookup(c, c->main_first + 1);
	mutex_unlock(&c->lp_mutex);
	EXPECT_EQ(s.empty_lebs, 593);
	EXPECT_EQ(s.idx_lebs, 1);
	EXPECT_EQ(idx->flags & (LPROPS_INDEX | LPROPS_CAT_MASK), LPROPS_INDEX | LPROPS_DIRTY_IDX);
	EXPECT_EQ(idx->free, c->leb_size - ALIGN(ubifs_idx_node_sz(c, 1), 8));
	EXPECT_EQ(ino->free, c->leb_size - 160);
	EXPECT_EQ(ino->dirty, 0);
	// The ltab: the tree's LEB used up to the head, the other free.
	EXPECT_EQ(c->ltab[c->nhead_lnum - c->lpt_first].free, c->leb_size - c->nhead_offs);
	EXPECT_EQ(c->ltab[1].free, c->leb_size);
}

TEST_F(dflt_tree, a_volume_too_big_for_one_leb_gets_the_big_model)
{
	ASSERT_EQ(make(16000, 16000), 0);
	EXPECT_TRUE(big);
	EXPECT_GT(lpt_lebs, 2);
	EXPECT_GE((long long)lpt_lebs * c->leb_size, 4 * c->lpt_sz);
	EXPECT_GT(c->lpt_sz, c->leb_size);
	// Leaves anywhere check their stored numbers against the path; the lsave was read by the init.
	mutex_lock(&c->lp_mutex);
	for (int lnum : { c->main_first, c->main_first + 7777, c->leb_cnt - 1 }) {
		const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
		ASSERT_FALSE(IS_ERR(lp)) << lnum;
		EXPECT_EQ(lp->lnum, lnum);
	}
	mutex_unlock(&c->lp_mutex);
	ASSERT_NE(c->lsave, nullptr);
	EXPECT_EQ(c->lsave[0], c->main_first);
	EXPECT_EQ(c->lsave[255], c->main_first + 255);

	// Too small for even two LPT LEBs and one main LEB.
	struct ubifs_info c1 = *c;
	int main_lebs = 2, l, b;
	EXPECT_EQ(ubifs_create_dflt_lpt(&c1, &main_lebs, 3, &l, &b), -EINVAL);
}

// The model is chosen on the first sizing, with two LPT LEBs: a tree of
// exactly one LEB keeps the small model, one past it takes the big one.
TEST_F(dflt_tree, a_tree_of_exactly_one_leb_keeps_the_small_model)
{
	for (auto [leb_cnt, want_big, first_sz] : {std::tuple{13070, 0, 0}, std::tuple{13074, 1, 1}}) {
		SCOPED_TRACE(leb_cnt);
		ASSERT_EQ(make(leb_cnt, leb_cnt), 0);
		EXPECT_EQ(big, want_big);
		// The first sizing again: equal to the LEB, then above it.
		struct ubifs_info sizing = *c;
		sizing.main_lebs = leb_cnt - 3 - 2;
		sizing.lpt_lebs = 2;
		sizing.big_lpt = 0;
		KlogCapture quiet;
		ubifs_calc_lpt_geom(&sizing);
		if (first_sz)
			EXPECT_GT(sizing.lpt_sz, c->leb_size);
		else
			EXPECT_EQ(sizing.lpt_sz, c->leb_size);
	}
}

TEST_F(dflt_tree, one_level_tree_lazy_leaves_and_never_written_branches)
{
	// 8 main LEBs and no room to grow: the root's branches are the leaves.
	ASSERT_EQ(make(13, 13), 0);
	EXPECT_EQ(c->lpt_hght, 1);
	EXPECT_EQ(c->pnode_cnt, 2);
	EXPECT_EQ(c->pnodes_have, 0);
	mutex_lock(&c->lp_mutex);
	ASSERT_FALSE(IS_ERR(ubifs_lpt_lookup(c, c->main_first + 5)));
	ASSERT_NE(c->nroot, nullptr);
	EXPECT_EQ(c->nroot->level, 1);
	EXPECT_EQ(c->nroot->num, 1);
	EXPECT_EQ(c->pnodes_have, 1);
	ASSERT_NE(c->nroot->nbranch[1].pnode, nullptr);
	EXPECT_EQ(c->nroot->nbranch[1].pnode->num, 1);
	EXPECT_EQ(c->nroot->nbranch[0].pnode, nullptr);
	EXPECT_EQ(c->nroot->nbranch[2].lnum, 0);

	// With the flash gone: a written leaf cannot be read, a never-written one needs no read.
	v->flash->power_lost = true;
	log.clear();
	EXPECT_EQ(PTR_ERR(ubifs_get_pnode(c, c->nroot, 0)), -EIO);
	EXPECT_TRUE(log.contains("error -5 reading pnode at ")) << log.joined();
	EXPECT_EQ(c->nroot->nbranch[0].pnode, nullptr);
	struct ubifs_pnode *p2 = ubifs_get_pnode(c, c->nroot, 2);
	ASSERT_FALSE(IS_ERR(p2));
	EXPECT_EQ(p2->num, 2);
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(p2->lprops[i].free, c->leb_size);
		EXPECT_EQ(p2->lprops[i].dirty, 0);
		EXPECT_EQ(p2->lprops[i].lnum, 0) << "beyond the last LEB";
	}
	v->flash->power_lost = false;
	mutex_unlock(&c->lp_mutex);
}

TEST_F(dflt_tree, dirtying_counts_the_obsolete_flash_copies_once)
{
	ASSERT_EQ(make(600, 2048), 0);
	as_mounted();
	std::vector<int> before(lpt_lebs);
	for (int i = 0; i < lpt_lebs; i++)
		before[i] = c->ltab[i].dirty;
	int tree_leb = c->lpt_lnum - c->lpt_first;
	int ltab_leb = c->ltab_lnum - c->lpt_first;
	ASSERT_EQ(tree_leb, ltab_leb);

	mutex_lock(&c->lp_mutex);
	// The first change: the whole path (five nnodes and a pnode) and the ltab.
	ASSERT_FALSE(IS_ERR(ubifs_lpt_lookup_dirty(c, c->main_first + 100)));
	EXPECT_EQ(c->dirty_nn_cnt, 5);
	EXPECT_EQ(c->dirty_pn_cnt, 1);
	EXPECT_EQ(c->ltab[tree_leb].dirty - before[tree_leb], 5 * c->nnode_sz + c->pnode_sz + c->ltab_sz);
	EXPECT_TRUE(c->lpt_drty_flgs & LTAB_DIRTY);
	// The same leaf again: nothing; a neighbour leaf under the same parent: only its own copy.
	int d = c->ltab[tree_leb].dirty;
	ASSERT_FALSE(IS_ERR(ubifs_lpt_lookup_dirty(c, c->main_first + 101)));
	EXPECT_EQ(c->ltab[tree_leb].dirty, d);
	ASSERT_FALSE(IS_ERR(ubifs_lpt_lookup_dirty(c, c->main_first + 104)));
	EXPECT_EQ(c->ltab[tree_leb].dirty, d + c->pnode_sz);
	EXPECT_EQ(c->dirty_pn_cnt, 2);

	// A leaf the commit is writing: a dirty copy replaces it in the tree and in its categories.
	struct ubifs_pnode *old = ubifs_pnode_lookup(c, 0);
	ASSERT_FALSE(IS_ERR(old));
	__set_bit(COW_CNODE, &old->flags);
	struct ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, c->main_first);
	ASSERT_FALSE(IS_ERR(lp));
	EXPECT_NE(lp, &old->lprops[0]);
	EXPECT_TRUE(test_bit(OBSOLETE_CNODE, &old->flags));
	struct ubifs_pnode *now = ubifs_pnode_lookup(c, 0);
	EXPECT_EQ(now, container_of(lp, struct ubifs_pnode, lprops[0]));
	EXPECT_TRUE(test_bit(DIRTY_CNODE, &now->flags));
	EXPECT_FALSE(test_bit(COW_CNODE, &now->flags));
	EXPECT_EQ(c->lpt_heap[LPROPS_DIRTY_IDX - 1].arr[lp->hpos], lp);
	// Leaf 0 was clean and off the paths so far: two of its ancestors become dirty too.
	EXPECT_EQ(c->ltab[tree_leb].dirty, d + 2 * c->pnode_sz + 2 * c->nnode_sz);
	EXPECT_EQ(c->dirty_nn_cnt, 7);
	const struct ubifs_lprops *e = ubifs_fast_find_empty(c);
	ASSERT_NE(e, nullptr);
	EXPECT_TRUE(e < old->lprops || e >= old->lprops + 4) << "the old leaf's records left the lists";
	mutex_unlock(&c->lp_mutex);
	kfree(old);
}

struct scan_log {
	std::vector<int> seen;
	std::vector<int> in_tree;
	int add_at = -1;
	int stop_at = -1;
};

int record_scan(struct ubifs_info *, const struct ubifs_lprops *lprops, int in_tree, void *data)
{
	auto *l = (scan_log *)data;
	l->seen.push_back(lprops->lnum);
	l->in_tree.push_back(in_tree);
	int ret = 0;
	if (lprops->lnum == l->add_at)
		ret |= LPT_SCAN_ADD;
	if (lprops->lnum == l->stop_at)
		ret |= LPT_SCAN_STOP;
	return ret;
}

TEST_F(dflt_tree, scans_wrap_and_keep_only_what_is_asked)
{
	ASSERT_EQ(make(600, 2048), 0);
	mutex_lock(&c->lp_mutex);
	scan_log l;
	// From 597 around to main_first + 2: no stop, so -ENOSPC after the last.
	EXPECT_EQ(ubifs_lpt_scan_nolock(c, 597, c->main_first + 2, record_scan, &l), -ENOSPC);
	std::vector<int> want = { 597, 598, 599, 5, 6, 7 };
	EXPECT_EQ(l.seen, want);
	EXPECT_EQ(c->pnodes_have, 0) << "nothing kept";
	EXPECT_EQ(c->in_a_category_cnt, 0);

	// -1 starts after the end; keeping LEB 9 puts its leaf in the tree and its records in categories.
	scan_log k;
	k.add_at = 9;
	k.stop_at = 12;
	EXPECT_EQ(ubifs_lpt_scan_nolock(c, -1, 7, record_scan, &k), 0);
	ASSERT_EQ(k.seen.size(), 5u);
	EXPECT_EQ(k.seen.front(), 8);
	EXPECT_EQ(k.seen.back(), 12);
	EXPECT_EQ(c->pnodes_have, 1);
	EXPECT_EQ(k.in_tree[0], 0);
	EXPECT_EQ(k.in_tree[1], 0);
	EXPECT_EQ(k.in_tree[2], 1) << "LEB 10 is in the kept leaf (LEBs 9-12)";
	EXPECT_EQ(c->in_a_category_cnt, 4);
	const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, 9);
	EXPECT_EQ(lp->flags & LPROPS_CAT_MASK, LPROPS_EMPTY);
	mutex_unlock(&c->lp_mutex);
}

} // namespace
