// The master node over the mkfs.ubifs NAND image (2048-byte units): both
// copies read and loaded, the slots a series of writes fills and the
// unmapping of both LEBs when they are used up, growth of the volume, the
// validation checks at their limits, copies that disagree (handed to
// recovery) and a foreign last node, and the recovery flag
// cleared in memory.
#include <functional>

#include "ubifs_test.h"

#include <zelvo/slab.h>

using namespace ubifstest;

namespace {

// Runs ubifs_read_master and ubifs_write_master on a real image. SetUp loads the NAND volume and
// use() may then swap in another, which a test does before its first read(), since use() does not
// free the master node. c points into the volume v owns, while mst keeps the image's own master
// node as the reference for expected values and the template for store().
struct master : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	struct ubifs_mst_node mst = {};

	void SetUp() override
	{
		suite::SetUp();
		use(nand_volume());
	}
	// The order matters: init_info() and the geometry taken from the image come first, since the
	// LPT geometry, the index node size and the slot size are computed from fields of c.
	void use(std::unique_ptr<ubifs_volume> vol)
	{
		v = std::move(vol);
		v->init_info();
		mst = v->read_lprops_geometry();
		c = v->c;
		ASSERT_EQ(ubifs_calc_lpt_geom(c), 0);
		c->max_idx_node_sz = ubifs_idx_node_sz(c, c->fanout);
		// A master node takes a whole number of I/O units: its 512 bytes need a 2048-byte slot on
		// NAND, but just 512 on the NOR volume.
		c->mst_node_alsz = ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
		c->sbuf = v->sbuf.data();
		// Totals start at zero, so the values the tests compare are those the read loads.
		c->lst = {};
	}
	void TearDown() override { kfree(c->mst_node); }
	// Can be called repeatedly in one test. The old node is freed first because each read sets up
	// its own, and the pointer is cleared so that TearDown cannot free it a second time if the
	// read fails early.
	int read()
	{
		kfree(c->mst_node);
		c->mst_node = nullptr;
		return ubifs_read_master(c);
	}
	// Both master LEBs hold one copy of the image's master node, changed by patch.
	void store(const std::function<void(struct ubifs_mst_node *)> &patch)
	{
		std::vector<u8> buf((size_t)c->mst_node_alsz, 0xFF);
		auto *m = (struct ubifs_mst_node *)buf.data();
		*m = mst;
		patch(m);
		// The checksum is computed after the patch, so a changed field reaches the validation
		// checks instead of failing as a corrupt node. The sequence number stays as patched.
		ubifs_crc_node(c, m, UBIFS_MST_NODE_SZ);
		memset(buf.data() + UBIFS_MST_NODE_SZ, 0, (size_t)c->mst_node_alsz - UBIFS_MST_NODE_SZ);
		// The rest of the slot becomes padding, which a scan steps over. On NAND that is 2048 -
		// 512 = 1536 bytes.
		ubifs_pad(c, buf.data() + UBIFS_MST_NODE_SZ, c->mst_node_alsz - UBIFS_MST_NODE_SZ);
		// Identical contents in both LEBs keep the read from treating the copies as different and
		// going to recovery.
		for (int lnum : {1, 2})
			ASSERT_EQ(ubifs_leb_change(c, lnum, buf.data(), (int)buf.size()), 0);
	}
	// Counts the nodes a scan of the whole LEB finds; padding is not counted. A failed scan is
	// reported as a test failure and gives -1, which matches no expected count. The scan uses
	// c->sbuf and its result must be destroyed here.
	int nodes_in(int lnum)
	{
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
		EXPECT_FALSE(IS_ERR(sleb));
		if (IS_ERR(sleb))
			return -1;
		int n = sleb->nodes_cnt;
		ubifs_scan_destroy(sleb);
		return n;
	}
};

TEST_F(master, the_image_master_node_is_read_and_its_fields_loaded)
{
	ASSERT_EQ(read(), 0) << log.joined();
	EXPECT_EQ(c->mst_offs, 0);
	EXPECT_EQ(c->zroot.lnum, (int)le32_to_cpu(mst.root_lnum));
	EXPECT_EQ(c->zroot.len, (int)le32_to_cpu(mst.root_len));
	EXPECT_EQ(c->ihead_offs, (int)le32_to_cpu(mst.ihead_offs));
	EXPECT_EQ(c->lhead_lnum, (int)le32_to_cpu(mst.log_lnum));
	EXPECT_EQ(c->max_sqnum, le64_to_cpu(mst.ch.sqnum));
	EXPECT_EQ(c->cmt_no, le64_to_cpu(mst.cmt_no));
	EXPECT_EQ(c->lst.total_free, (long long)le64_to_cpu(mst.total_free));
	EXPECT_EQ(c->calc_idx_sz, (long long)le64_to_cpu(mst.index_size));
	EXPECT_EQ(c->dbg->old_zroot_lnum, c->zroot.lnum);
	// The root index node is fetched from the volume directly, so the level and sequence number
	// remembered for debugging are compared with the flash and not with other fields of c.
	std::vector<u8> root = v->leb(c->zroot.lnum, c->zroot.offs, c->zroot.len);
	ASSERT_EQ(root.size(), (size_t)c->zroot.len);
	const auto *idx = (const struct ubifs_idx_node *)root.data();
	EXPECT_EQ(c->dbg->old_zroot_level, le16_to_cpu(idx->level));
	EXPECT_EQ(c->dbg->old_zroot_sqnum, le64_to_cpu(idx->ch.sqnum));
}

TEST_F(master, writes_fill_62_slots_then_start_both_lebs_again)
{
	ASSERT_EQ(read(), 0);
	// Set before the first write so that it goes into each new node; reading it back below shows
	// the value came through flash.
	c->highest_inum = 4242;
	// The image's node already fills slot 0, so 61 writes fill slots 1 to 61. The last begins at
	// 61 * 2048 = 124928 and ends at 126976, the end of the LEB.
	for (int i = 1; i <= 61; i++) {
		ASSERT_EQ(ubifs_write_master(c), 0) << i;
		EXPECT_EQ(c->mst_offs, 2048 * i);
	}
	EXPECT_EQ(c->mst_offs, 124928);
	EXPECT_EQ(nodes_in(1), 62);
	EXPECT_EQ(nodes_in(2), 62);
	ASSERT_EQ(read(), 0) << log.joined();
	EXPECT_EQ(c->mst_offs, 124928);
	EXPECT_EQ(c->highest_inum, 4242u);

	// No slot is left, so this write empties both LEBs and begins at offset 0. The count of one
	// node in each shows that the old 62 are gone.
	ASSERT_EQ(ubifs_write_master(c), 0);
	EXPECT_EQ(c->mst_offs, 0);
	EXPECT_EQ(nodes_in(1), 1);
	EXPECT_EQ(nodes_in(2), 1);
	ASSERT_EQ(read(), 0) << log.joined();
	EXPECT_EQ(c->mst_offs, 0);

	c->ro_error = 1;
	EXPECT_EQ(ubifs_write_master(c), -EROFS);
	c->ro_error = 0;
}

TEST_F(master, a_slot_ending_exactly_at_the_leb_end_is_used)
{
	// NOR's 512-byte slots: the last one may end at the LEB's last byte.
	use(nor_volume());
	ASSERT_EQ(read(), 0) << log.joined();
	int last = c->leb_size - c->mst_node_alsz;
	// Placing the offset two slots before the end makes the next write land in the last slot,
	// without filling all the earlier ones.
	c->mst_offs = last - c->mst_node_alsz;
	ASSERT_EQ(ubifs_write_master(c), 0);
	EXPECT_EQ(c->mst_offs, last);
	ASSERT_EQ(ubifs_write_master(c), 0);
	EXPECT_EQ(c->mst_offs, 0) << "no room for another";
}

TEST_F(master, a_grown_volume_adds_empty_lebs_and_a_smaller_one_is_refused)
{
	int recorded = (int)le32_to_cpu(mst.leb_cnt);
	// The volume and its main area grow together, as the added LEBs all belong to the main area.
	// Each one counts as empty: it adds one to empty_lebs, a full LEB to the free space and
	// dark_wm to the dark space.
	c->leb_cnt = recorded + 20;
	c->main_lebs += 20;
	ASSERT_EQ(read(), 0) << log.joined();
	EXPECT_EQ(c->lst.empty_lebs, (int)le32_to_cpu(mst.empty_lebs) + 20);
	EXPECT_EQ(c->lst.total_free, (long long)le64_to_cpu(mst.total_free) + 20LL * c->leb_size);
	EXPECT_EQ(c->lst.total_dark, (long long)le64_to_cpu(mst.total_dark) + 20LL * c->dark_wm);
	EXPECT_EQ(le32_to_cpu(c->mst_node->leb_cnt), (u32)c->leb_cnt);

	c->leb_cnt = recorded - 1;
	// Undoes the 20 added LEBs and takes one more, in step with leb_cnt, which is now one below
	// the recorded count.
	c->main_lebs -= 21;
	EXPECT_EQ(read(), -EINVAL);
	EXPECT_TRUE(log.contains("bad leb_cnt on master node")) << log.joined();

	// Growth to fewer than 17 LEBs is refused too; to 17 it passes this check.
	for (int now : {16, 17}) {
		SCOPED_TRACE(now);
		// The recorded count is one less than the current one, so both rounds are growth: 15 to 16
		// and 16 to 17. The result of read() is ignored and just this check's message is looked
		// for, since other checks may still refuse so small a volume.
		store([&](auto *m) { m->leb_cnt = cpu_to_le32((u32)now - 1); });
		c->leb_cnt = now;
		log.clear();
		read();
		EXPECT_EQ(log.contains("bad leb_cnt on master node"), now == 16) << log.joined();
	}
}

TEST_F(master, each_validation_check_refuses_at_its_first_bad_value)
{
	struct row {
		const char *what;
		// The number the refusal prints after "error", which tells which check fired and not
		// merely that one did.
		int check; // 0: accepted
		std::function<void(struct ubifs_mst_node *)> patch;
	};
	const u64 sq = le64_to_cpu(mst.ch.sqnum);
	const std::vector<row> rows = {
		{"sequence number at the limit", 1, [](auto *m) { m->ch.sqnum = cpu_to_le64(SQNUM_WATERMARK); }},
		{"commit number equal to the sequence number", 2, [=](auto *m) { m->cmt_no = cpu_to_le64(sq); }},
		{"commit number just below", 0, [=](auto *m) { m->cmt_no = cpu_to_le64(sq - 1); }},
		{"inode number at the limit", 3, [](auto *m) { m->highest_inum = cpu_to_le64(INUM_WATERMARK); }},
		{"inode number just below", 0, [](auto *m) { m->highest_inum = cpu_to_le64(INUM_WATERMARK - 1); }},
		{"log head past the log", 4, [this](auto *m) { m->log_lnum = cpu_to_le32(3 + c->log_lebs); }},
		{"root offset not 8-aligned", 5, [](auto *m) { m->root_offs = cpu_to_le32(le32_to_cpu(m->root_offs) + 4); }},
		{"root length below an index node", 6, [](auto *m) { m->root_len = cpu_to_le32(8); }},
		{"GC LEB past the volume", 7, [this](auto *m) { m->gc_lnum = cpu_to_le32(c->leb_cnt); }},
		{"index head off its unit", 8, [](auto *m) { m->ihead_offs = cpu_to_le32(8); }},
		{"index size not 8-aligned", 9, [](auto *m) { m->index_size = cpu_to_le64(le64_to_cpu(m->index_size) + 4); }},
		{"index size past 2^63", 9, [](auto *m) { m->index_size = cpu_to_le64(0x8000000000000400ull); }},
		{"index size filling the main area", 9, [this](auto *m) {
			 // Equality is already refused: the index must be smaller than the main area. The cast
			 // makes the product 64 bits wide.
			 m->index_size = cpu_to_le64((unsigned long long)c->main_lebs * c->leb_size);
		 }},
		{"LPT root outside the LPT area", 10, [this](auto *m) { m->lpt_lnum = cpu_to_le32(c->lpt_last + 1); }},
		// An LPT part may start at a LEB's first byte and end at its last.
		{"LPT root at offset 0", 0, [](auto *m) { m->lpt_offs = cpu_to_le32(0); }},
		{"LPT table ending at the LEB end", 0, [this](auto *m) { m->ltab_offs = cpu_to_le32(c->leb_size - c->ltab_sz); }},
		{"LPT table one byte past it", 12, [this](auto *m) { m->ltab_offs = cpu_to_le32(c->leb_size - c->ltab_sz + 1); }},
		// Offsets whose end would pass the int range are refused, not wrapped.
		{"LPT root offset near the int limit", 10, [](auto *m) { m->lpt_offs = cpu_to_le32(0x7ffffffe); }},
		{"LPT table offset near the int limit", 12, [](auto *m) { m->ltab_offs = cpu_to_le32(0x7ffffffe); }},
		{"scan start before the main area", 14, [this](auto *m) { m->lscan_lnum = cpu_to_le32(c->main_first - 1); }},
		{"free space not 8-aligned", 17, [](auto *m) { m->total_free = cpu_to_le64(le64_to_cpu(m->total_free) + 4); }},
		// Free, dirty and used space may fill the main area, not pass it.
		{"free, dirty and used space filling the main area", 0,
		 [this](auto *m) {
			 long long main_sz = (long long)c->main_lebs * c->leb_size;
			 // Dirty space takes whatever free and used space leave, so the three add up to
			 // exactly main_sz.
			 m->total_dirty = cpu_to_le64((u64)(main_sz - (long long)le64_to_cpu(m->total_free) -
							    (long long)le64_to_cpu(m->total_used)));
		 }},
		{"8 bytes more than it", 20,
		 [this](auto *m) {
			 long long main_sz = (long long)c->main_lebs * c->leb_size;
			 // The excess is 8 and not 1, to keep the total 8-aligned so that the sum is what gets
			 // refused.
			 m->total_dirty = cpu_to_le64((u64)(main_sz - (long long)le64_to_cpu(m->total_free) -
							    (long long)le64_to_cpu(m->total_used) + 8));
		 }},
		{"dead, dark, used space and index above the main area", 21,
		 [](auto *m) { m->total_dead = cpu_to_le64(le64_to_cpu(m->total_free) + le64_to_cpu(m->total_dirty) + 8); }},
		{"dead space not 8-aligned", 22, [](auto *m) { m->total_dead = cpu_to_le64(le64_to_cpu(m->total_dead) + 4); }},
		// Totals whose sums leave 64 bits are compared as the sums they are.
		{"dirty space at the 64-bit limit", 20, [](auto *m) { m->total_dirty = cpu_to_le64(0x7ffffffffffffff8ull); }},
		{"dead and dark space adding past 64 bits", 21,
		 [](auto *m) {
			 // Each value is 2^63 - 8, so the true sum is 2^64 - 16. Wrapped to a signed 64-bit
			 // number that would be -16, which would seem to fit the main area.
			 m->total_dead = cpu_to_le64(0x7ffffffffffffff8ull);
			 m->total_dark = cpu_to_le64(0x7ffffffffffffff8ull);
		 }},
		{"dead and dark space adding below 64 bits", 22,
		 [](auto *m) {
			 // As signed numbers these are 8 - 2^63 each, and their sum wraps to a
			 // harmless-looking 16. The values are 8-aligned, so check 22 has to refuse the dead
			 // space for being out of range.
			 m->total_dead = cpu_to_le64(0x8000000000000008ull);
			 m->total_dark = cpu_to_le64(0x8000000000000008ull);
		 }},
	};
	for (const row &r : rows) {
		// Starts again from the image's node, so one row's patch never carries into the next. The
		// log is cleared for the same reason: an old message must not satisfy this row.
		store(r.patch);
		log.clear();
		int err = read();
		if (!r.check) {
			EXPECT_EQ(err, 0) << r.what << log.joined();
			continue;
		}
		EXPECT_EQ(err, -EINVAL) << r.what;
		char want[64];
		snprintf(want, sizeof(want), "bad master node at offset 0 error %d", r.check);
		EXPECT_TRUE(log.contains(want)) << r.what << ": " << log.joined();
	}
}

TEST_F(master, the_recovery_flag_is_cleared_in_memory_and_no_orphans_noted)
{
	store([](auto *m) { m->flags = cpu_to_le32(UBIFS_MST_RCVRY | UBIFS_MST_NO_ORPHS); });
	ASSERT_EQ(read(), 0) << log.joined();
	// Comparing the whole field shows that the recovery bit is gone and the other one is kept.
	EXPECT_EQ(le32_to_cpu(c->mst_node->flags), (u32)UBIFS_MST_NO_ORPHS);
	EXPECT_TRUE(c->no_orphs);
}

TEST_F(master, copies_that_disagree_go_to_recovery_and_a_foreign_last_node_is_refused)
{
	// One slot more in LEB 1 than in LEB 2: recovery takes LEB 1's and writes it to both.
	ASSERT_EQ(read(), 0);
	// The buffer is a full slot, not just the node's length, because ubifs_write_node pads the
	// node in place up to the I/O unit.
	std::vector<u8> node((size_t)c->mst_node_alsz, 0);
	memcpy(node.data(), c->mst_node, UBIFS_MST_NODE_SZ);
	ASSERT_EQ(ubifs_write_node(c, node.data(), UBIFS_MST_NODE_SZ, 1, 2048), 0);
	log.clear();
	EXPECT_EQ(read(), 0) << log.joined();
	EXPECT_TRUE(log.contains("recovered master node from LEB 1"));
	// LEB 1 held two nodes before the read, so a count of one shows that recovery rewrote it too.
	EXPECT_EQ(nodes_in(1), 1);
	EXPECT_EQ(nodes_in(2), 1);

	// Two equal copies in each LEB, the last ones at different offsets (LEB 1
	// begins with padding): recovery takes LEB 1's, a slot ahead.
	store([](auto *) {});
	std::vector<u8> one((size_t)c->mst_node_alsz, 0xFF), three((size_t)c->mst_node_alsz * 3, 0xFF);
	ASSERT_EQ(ubifs_leb_read(c, 1, one.data(), 0, c->mst_node_alsz, 0), 0);
	ubifs_pad(c, three.data(), c->mst_node_alsz);
	memcpy(three.data() + c->mst_node_alsz, one.data(), one.size());
	memcpy(three.data() + 2 * c->mst_node_alsz, one.data(), one.size());
	// LEB 1 already has its first slot written, so its contents are replaced as a whole: padding
	// at 0, copies at 2048 and 4096. LEB 2 just gets a second copy appended at 2048.
	ASSERT_EQ(ubifs_leb_change(c, 1, three.data(), (int)three.size()), 0);
	ASSERT_EQ(ubifs_leb_write(c, 2, one.data(), c->mst_node_alsz, c->mst_node_alsz), 0);
	// Equal counts leave the offset of the last node, 4096 against 2048, as the difference that
	// sends the read to recovery.
	ASSERT_EQ(nodes_in(1), 2);
	ASSERT_EQ(nodes_in(2), 2);
	log.clear();
	EXPECT_EQ(read(), 0) << log.joined();
	EXPECT_TRUE(log.contains("recovered master node from LEB 1")) << log.joined();

	// An inode node after the master node in LEB 1.
	store([](auto *) {});
	std::vector<u8> ino = make_node(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
	ino.resize(2048, 0);
	// Padding completes the I/O unit, so the LEB scans without error and the inode node is the
	// last one found.
	ubifs_pad(c, ino.data() + UBIFS_INO_NODE_SZ, 2048 - UBIFS_INO_NODE_SZ);
	ASSERT_EQ(ubifs_leb_write(c, 1, ino.data(), 2048, 2048), 0);
	log.clear();
	// A readable node of the wrong type is an outright error: the read fails and does not fall
	// back on the good copy in LEB 2.
	EXPECT_EQ(read(), -EINVAL);
	EXPECT_TRUE(log.contains("unexpected node type 0 master LEB 1:2048")) << log.joined();
}

} // namespace
