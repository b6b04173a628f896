// Recovery after an unclean stop: the tolerant scan of a journal LEB and
// its cuts (damage only in the last write unit, incomplete groups of a
// grouped head, the GC head's damaged minimal unit), the LEB rewritten at
// once or listed on a read-only mount and rewritten later, the log LEB
// refused when the log goes on after it, the master node chosen from the
// two master LEBs, the index and LPT heads cleaned, and inode sizes that
// the journal shows to be too small.
#include <functional>

#include "index_test.h"

#include "../../../drivers/mtd/ubi/ubi.h"

#include <algorithm>

#include <zelvo/slab.h>

using namespace ubifstest;

namespace {

// UBI's queued erasures done, so that flash operations count from here.
void settle(ubifs_volume &v)
{
	struct ubi_device *ubi = ubi_get_device(v.ubi_num);
	ASSERT_EQ(ubi_wl_flush(ubi, UBI_UNKNOWN, UBI_UNKNOWN), 0);
	ubi_put_device(ubi);
}

// Hand-built LEBs on a NOR volume with 512-byte minimal and 2048-byte maximal units.
struct leb_recovery : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	int lnum = 0;
	std::vector<u8> leb;
	struct ubifs_scan_leb *sleb = nullptr;
	u64 sqnum = 100;

	void SetUp() override
	{
		suite::SetUp();
		v = nor_volume();
		v->init_info(512, 2048);
		c = v->c;
		v->read_superblock_geometry();
		lnum = c->leb_cnt - 1;
		leb.assign((size_t)c->leb_size, 0xFF);
	}
	void TearDown() override
	{
		if (sleb && !IS_ERR(sleb))
			ubifs_scan_destroy(sleb);
	}
	// A sealed inode node of len bytes at offs, of group type grp.
	void put(int offs, int len = 160, int grp = UBIFS_NO_NODE_GROUP)
	{
		std::vector<u8> n = make_node(UBIFS_INO_NODE, len, sqnum++);
		union ubifs_key key;
		ino_key_init(c, &key, 70);
		key_write(c, &key, n.data() + 24);
		((struct ubifs_ch *)n.data())->group_type = (u8)grp;
		seal(n);
		std::copy(n.begin(), n.end(), leb.begin() + offs);
	}
	void fill(int from, int to, u8 byte) { std::fill(leb.begin() + from, leb.begin() + to, byte); }
	// Puts the LEB image on the flash and lets UBI finish its erasures, so that operations count from here.
	void store(int l = -1)
	{
		ASSERT_EQ(ubi_leb_change(v->desc, l < 0 ? lnum : l, leb.data(), c->leb_size), 0);
		settle(*v);
	}
	// Stores the LEB and recovers it from offs for jhead; 0 or the error.
	int recover(int jhead = -1, int offs = 0)
	{
		store();
		log.clear();
		sleb = ubifs_recover_leb(c, lnum, offs, v->sbuf.data(), jhead);
		return IS_ERR(sleb) ? (int)PTR_ERR(sleb) : 0;
	}
	std::vector<int> offsets()
	{
		std::vector<int> out;
		struct ubifs_scan_node *snod;
		list_for_each_entry(snod, &sleb->nodes, list)
			out.push_back(snod->offs);
		return out;
	}
	// Whether the flash holds exactly want up to len and erased bytes after.
	void expect_flash(const std::vector<u8> &want, int len)
	{
		std::vector<u8> got = v->leb(lnum);
		ASSERT_EQ(got.size(), (size_t)c->leb_size);
		EXPECT_TRUE(std::equal(want.begin(), want.begin() + len, got.begin()));
		EXPECT_TRUE(std::all_of(got.begin() + len, got.end(), [](u8 b) { return b == 0xFF; }));
	}
};

TEST_F(leb_recovery, damage_in_the_last_write_unit_is_cut_and_the_leb_rewritten_to_its_last_whole_node)
{
	// Nodes at 0, 160, 320; a node at 1920 whose header is sound but whose CRC is wrong runs
	// into the next maximal unit (to 2320); erased from 4096.
	put(0);
	put(160);
	put(320);
	ubifs_pad(c, leb.data() + 480, 1920 - 480);
	put(1920, 400);
	leb[2000] ^= 0x01;
	ASSERT_EQ(recover(), 0) << log.joined();
	EXPECT_EQ(offsets(), (std::vector<int>{0, 160, 320}));
	EXPECT_EQ(sleb->endpt, 2048);
	// The buffer holds the LEB as the head goes on: padded from the cut to the unit end, erased after;
	// the flash keeps only the unit of the last node.
	auto *sb = v->sbuf.data();
	EXPECT_EQ(((struct ubifs_ch *)(sb + 1920))->node_type, UBIFS_PAD_NODE);
	EXPECT_TRUE(std::all_of(sb + 2048, sb + c->leb_size, [](u8 b) { return b == 0xFF; }));
	std::vector<u8> want(leb.begin(), leb.begin() + 512);
	ubifs_pad(c, want.data() + 480, 32);
	expect_flash(want, 512);
	// A second recovery finds the LEB clean and writes it the same.
	ubifs_scan_destroy(sleb);
	sleb = ubifs_recover_leb(c, lnum, 0, v->sbuf.data(), -1);
	ASSERT_FALSE(IS_ERR(sleb));
	EXPECT_EQ(offsets(), (std::vector<int>{0, 160, 320}));
}

TEST_F(leb_recovery, damage_that_no_cut_write_can_leave_fails_with_its_message)
{
	struct damage {
		const char *what;
		std::function<void(leb_recovery &)> make;
		const char *message;
	};
	const damage cases[] = {
		{"bytes two write units past the last node",
		 [](leb_recovery &t) {
			 t.put(0);
			 t.put(160);
			 t.leb[4196] = 0;
		 },
		 "corrupt empty space LEB %d:320, corruption starts at 3876"},
		{"a corrupt node whose header length is impossible, with more after it",
		 [](leb_recovery &t) {
			 t.put(0);
			 t.put(160);
			 ((struct ubifs_ch *)(t.leb.data() + 160))->len = cpu_to_le32(100);
			 t.fill(2048, 2100, 0);
		 },
		 "corruption -3"},
		{"a node with a bad CRC and a node in the next write unit after it",
		 [](leb_recovery &t) {
			 t.put(0);
			 t.put(160);
			 t.leb[200] ^= 1;
			 t.put(2048);
		 },
		 "corruption -3"},
		{"garbage with a node two units on",
		 [](leb_recovery &t) {
			 t.put(0);
			 t.fill(160, 200, 0x55);
			 t.put(4096);
		 },
		 "corruption 0"},
	};
	for (const damage &d : cases) {
		leb.assign((size_t)c->leb_size, 0xFF);
		d.make(*this);
		long ops = v->flash->op_count;
		store();
		ops = v->flash->op_count;
		log.clear();
		sleb = ubifs_recover_leb(c, lnum, 0, v->sbuf.data(), -1);
		ASSERT_TRUE(IS_ERR(sleb)) << d.what;
		EXPECT_EQ(PTR_ERR(sleb), -EUCLEAN) << d.what;
		char msg[96];
		snprintf(msg, sizeof(msg), d.message, lnum);
		EXPECT_TRUE(log.contains(msg)) << d.what << "\n" << log.joined();
		EXPECT_TRUE(log.contains(std::string("LEB ") + std::to_string(lnum) + " scanning failed")) << d.what;
		// Nothing is written.
		EXPECT_EQ(v->flash->op_count, ops) << d.what;
		sleb = nullptr;
	}
	// Garbage inside the last write unit is a cut write: accepted.
	leb.assign((size_t)c->leb_size, 0xFF);
	put(0);
	fill(160, 200, 0x55);
	ASSERT_EQ(recover(), 0) << log.joined();
	EXPECT_EQ(offsets(), (std::vector<int>{0}));
}

TEST_F(leb_recovery, a_grouped_head_drops_the_unfinished_group_and_the_gc_head_its_damaged_unit)
{
	// Base head: a finished group (1, 1, 2) then two nodes of a group that never got its last node.
	put(0, 160, UBIFS_IN_NODE_GROUP);
	put(160, 160, UBIFS_IN_NODE_GROUP);
	put(320, 160, UBIFS_LAST_OF_NODE_GROUP);
	put(480, 160, UBIFS_IN_NODE_GROUP);
	put(640, 160, UBIFS_IN_NODE_GROUP);
	c->jheads[BASEHD].grouped = 1;
	ASSERT_EQ(recover(BASEHD), 0) << log.joined();
	EXPECT_EQ(offsets(), (std::vector<int>{0, 160, 320}));
	EXPECT_EQ(sleb->endpt, 512);
	ubifs_scan_destroy(sleb);
	sleb = nullptr;

	// Nodes up to 960, then garbage inside the unit 512-1023: the GC head loses every node that
	// starts after that unit's start, the one crossing into it too.
	leb.assign((size_t)c->leb_size, 0xFF);
	for (int offs = 0; offs < 960; offs += 160)
		put(offs);
	fill(960, 1000, 0x55);
	ASSERT_EQ(recover(-1), 0) << log.joined();
	EXPECT_EQ(offsets().size(), 6u);
	ubifs_scan_destroy(sleb);
	sleb = nullptr;
	ASSERT_EQ(recover(GCHD), 0) << log.joined();
	EXPECT_EQ(offsets(), (std::vector<int>{0, 160, 320}));
	EXPECT_EQ(sleb->endpt, 512);
	std::vector<u8> want(leb.begin(), leb.begin() + 512);
	ubifs_pad(c, want.data() + 480, 32);
	expect_flash(want, 512);
}

TEST_F(leb_recovery, a_recovery_from_an_offset_keeps_the_bytes_before_it_and_an_empty_result_unmaps)
{
	put(0);
	put(160);
	ubifs_pad(c, leb.data() + 320, 2048 - 320);
	put(2048);
	fill(2208, 2240, 0x55);
	ASSERT_EQ(recover(BASEHD, 2048), 0) << log.joined();
	EXPECT_EQ(offsets(), (std::vector<int>{2048}));
	std::vector<u8> want(leb.begin(), leb.begin() + 2560);
	ubifs_pad(c, want.data() + 2208, 2560 - 2208);
	expect_flash(want, 2560);
	ubifs_scan_destroy(sleb);
	sleb = nullptr;

	// Only a cut write: nothing is kept and the LEB is unmapped.
	leb.assign((size_t)c->leb_size, 0xFF);
	fill(0, 40, 0x55);
	ASSERT_EQ(recover(), 0) << log.joined();
	EXPECT_EQ(sleb->nodes_cnt, 0);
	EXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
}

TEST_F(leb_recovery, a_read_only_mount_lists_the_cut_and_a_later_cleaning_writes_it)
{
	put(0);
	put(160);
	put(320);
	fill(480, 520, 0x55);
	c->ro_mount = 1;
	store();
	long ops = v->flash->op_count;
	sleb = ubifs_recover_leb(c, lnum, 0, v->sbuf.data(), DATAHD);
	ASSERT_FALSE(IS_ERR(sleb)) << log.joined();
	EXPECT_EQ(offsets(), (std::vector<int>{0, 160, 320}));
	EXPECT_EQ(v->flash->op_count, ops);
	ASSERT_FALSE(list_empty(&c->unclean_leb_list));
	auto *ucleb = list_first_entry(&c->unclean_leb_list, struct ubifs_unclean_leb, list);
	EXPECT_EQ(ucleb->lnum, lnum);
	EXPECT_EQ(ucleb->endpt, 480);
	EXPECT_EQ(v->leb(lnum), leb);

	// The read-write remount.
	c->ro_mount = 0;
	ASSERT_EQ(ubifs_clean_lebs(c, v->sbuf.data()), 0) << log.joined();
	EXPECT_TRUE(list_empty(&c->unclean_leb_list));
	std::vector<u8> want(leb.begin(), leb.begin() + 512);
	ubifs_pad(c, want.data() + 480, 32);
	expect_flash(want, 512);
}

TEST_F(leb_recovery, cleaning_refuses_a_listed_leb_whose_kept_part_is_not_whole)
{
	put(0);
	put(160);
	for (auto [endpt, message] : {std::pair<int, const char *>{1000, "unexpected empty space at %d:320"},
				      std::pair<int, const char *>{320, "corruption at LEB %d:160"}}) {
		// The second time the node at 160 has gone bad since.
		if (endpt == 320)
			leb[200] ^= 1;
		store();
		auto *ucleb = (struct ubifs_unclean_leb *)kzalloc(sizeof(struct ubifs_unclean_leb), GFP_KERNEL);
		ucleb->lnum = lnum;
		ucleb->endpt = endpt;
		list_add_tail(&ucleb->list, &c->unclean_leb_list);
		long ops = v->flash->op_count;
		log.clear();
		EXPECT_EQ(ubifs_clean_lebs(c, v->sbuf.data()), -EUCLEAN);
		char msg[64];
		snprintf(msg, sizeof(msg), message, lnum);
		EXPECT_TRUE(log.contains(msg)) << log.joined();
		EXPECT_EQ(v->flash->op_count, ops);
		// The record stays listed.
		EXPECT_EQ(list_first_entry(&c->unclean_leb_list, struct ubifs_unclean_leb, list), ucleb);
		list_del(&ucleb->list);
		kfree(ucleb);
	}
	// A listed endpoint 0 unmaps.
	auto *ucleb = (struct ubifs_unclean_leb *)kzalloc(sizeof(struct ubifs_unclean_leb), GFP_KERNEL);
	ucleb->lnum = lnum;
	list_add_tail(&ucleb->list, &c->unclean_leb_list);
	ASSERT_EQ(ubifs_clean_lebs(c, v->sbuf.data()), 0);
	EXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
}

TEST_F(leb_recovery, the_last_log_leb_is_refused_when_the_next_one_holds_newer_nodes)
{
	// Log LEB 3: a commit start (sequence 100) and a cut write; LEB 4 holds one node.
	const int log_lnum = UBIFS_LOG_LNUM;
	c->cmt_no = 7;
	c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
	c->ltail_lnum = log_lnum + 2;
	ASSERT_GE(c->log_lebs, 3);
	auto make_log = [&](u64 next_sqnum, u64 cs_cmt_no, const std::function<void()> &before_recovery = {}) {
		leb.assign((size_t)c->leb_size, 0xFF);
		std::vector<u8> cs = make_node(UBIFS_CS_NODE, UBIFS_CS_NODE_SZ, 100);
		((struct ubifs_cs_node *)cs.data())->cmt_no = cpu_to_le64(cs_cmt_no);
		seal(cs);
		std::copy(cs.begin(), cs.end(), leb.begin());
		fill(32, 60, 0x55);
		store(log_lnum);
		leb.assign((size_t)c->leb_size, 0xFF);
		std::vector<u8> ref = make_node(UBIFS_REF_NODE, UBIFS_REF_NODE_SZ, next_sqnum);
		std::copy(ref.begin(), ref.end(), leb.begin());
		ubifs_pad(c, leb.data() + UBIFS_REF_NODE_SZ, 512 - UBIFS_REF_NODE_SZ);
		store(log_lnum + 1);
		log.clear();
		if (before_recovery)
			before_recovery();
		return ubifs_recover_log_leb(c, log_lnum, 0, v->sbuf.data());
	};
	sleb = make_log(200, 7);
	ASSERT_TRUE(IS_ERR(sleb));
	EXPECT_EQ(PTR_ERR(sleb), -EUCLEAN);
	EXPECT_TRUE(log.contains("unrecoverable log corruption in LEB 3")) << log.joined();

	// The commit start number known from replay is used instead of reading the node.
	c->cs_sqnum = 300;
	sleb = make_log(200, 7);
	ASSERT_FALSE(IS_ERR(sleb)) << log.joined();
	EXPECT_EQ(offsets(), (std::vector<int>{0}));
	ubifs_scan_destroy(sleb);
	c->cs_sqnum = 0;

	// An older next LEB: the log ends here and the cut is recovered.
	sleb = make_log(50, 7);
	ASSERT_FALSE(IS_ERR(sleb)) << log.joined();
	EXPECT_EQ(offsets(), (std::vector<int>{0}));
	ubifs_scan_destroy(sleb);

	// A commit start of another commit cannot tell.
	sleb = make_log(200, 6);
	ASSERT_TRUE(IS_ERR(sleb));
	EXPECT_EQ(PTR_ERR(sleb), -EINVAL);
	EXPECT_TRUE(log.contains("CS node cmt_no 6 != current cmt_no 7")) << log.joined();
	EXPECT_TRUE(log.contains("failed to get CS sqnum"));

	// A commit start that cannot be read fails with the read's error; one read
	// with an ECC error but whole is still used.
	for (int fault : {-EIO, -EBADMSG}) {
		SCOPED_TRACE(fault);
		sleb = make_log(200, 7, [&] {
			// The commit start's header on the flash (its magic, CRC and sequence number).
			const std::vector<u8> &flash = v->flash->contents();
			std::vector<u8> cs = make_node(UBIFS_CS_NODE, UBIFS_CS_NODE_SZ, 100);
			((struct ubifs_cs_node *)cs.data())->cmt_no = cpu_to_le64(7);
			seal(cs);
			auto at = std::search(flash.begin(), flash.end(), cs.begin(), cs.begin() + 16);
			ASSERT_NE(at, flash.end());
			v->flash->ram.read_faults[(u64)(at - flash.begin())] = {fault};
		});
		v->flash->ram.read_faults.clear();
		ASSERT_TRUE(IS_ERR(sleb));
		EXPECT_EQ(PTR_ERR(sleb), fault == -EIO ? -EIO : -EUCLEAN) << log.joined();
		EXPECT_EQ(log.contains("failed to get CS sqnum"), fault == -EIO) << log.joined();
	}

	// The next LEB is the tail: not looked at.
	c->ltail_lnum = log_lnum + 1;
	sleb = make_log(200, 6);
	ASSERT_FALSE(IS_ERR(sleb)) << log.joined();
	ubifs_scan_destroy(sleb);
	sleb = nullptr;
}

TEST_F(leb_recovery, a_head_with_a_cut_write_is_cut_back_and_an_erased_one_left_alone)
{
	const int ihead = c->leb_cnt - 2;
	c->ihead_lnum = ihead;
	c->ihead_offs = 2048;
	c->nhead_lnum = lnum;
	c->nhead_offs = 0;
	leb.assign((size_t)c->leb_size, 0xFF);
	put(0);
	store(ihead);
	long ops = v->flash->op_count;
	// Both heads erased: nothing is written.
	ASSERT_EQ(ubifs_recover_inl_heads(c, v->sbuf.data()), 0);
	EXPECT_EQ(v->flash->op_count, ops);

	// A cut write at the index head, and one at the LPT head at offset 0.
	leb[2048 + 100] = 0;
	store(ihead);
	store(lnum);
	ASSERT_EQ(ubifs_recover_inl_heads(c, v->sbuf.data()), 0);
	std::vector<u8> got = v->leb(ihead);
	EXPECT_TRUE(std::equal(leb.begin(), leb.begin() + 2048, got.begin()));
	EXPECT_TRUE(std::all_of(got.begin() + 2048, got.end(), [](u8 b) { return b == 0xFF; }));
	EXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
}

// The master LEBs of the NOR image with slots of 512 bytes (127 to a LEB).
struct master_recovery : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	struct ubifs_mst_node mst = {};
	int slots = 0;

	void SetUp() override
	{
		suite::SetUp();
		v = nor_volume();
		v->init_info(512, 2048);
		mst = v->read_lprops_geometry();
		c = v->c;
		ASSERT_EQ(ubifs_calc_lpt_geom(c), 0);
		c->max_idx_node_sz = ubifs_idx_node_sz(c, c->fanout);
		c->mst_node_alsz = ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
		c->sbuf = v->sbuf.data();
		slots = c->leb_size / c->mst_node_alsz;
		c->mst_node = (struct ubifs_mst_node *)kzalloc((size_t)c->mst_node_alsz, GFP_KERNEL);
	}
	void TearDown() override { kfree(c->mst_node); }
	// Master LEB lnum with n slots whose nodes carry sequence numbers 1000 + slot.
	void fill(int lnum, int n, u32 flags = 0)
	{
		std::vector<u8> buf((size_t)c->leb_size, 0xFF);
		for (int i = 0; i < n; i++) {
			auto *m = (struct ubifs_mst_node *)(buf.data() + i * c->mst_node_alsz);
			*m = mst;
			m->ch.sqnum = cpu_to_le64(1000 + (u64)i);
			m->flags = cpu_to_le32(flags);
			ubifs_crc_node(c, m, UBIFS_MST_NODE_SZ);
			ubifs_pad(c, buf.data() + i * c->mst_node_alsz + UBIFS_MST_NODE_SZ,
				  c->mst_node_alsz - UBIFS_MST_NODE_SZ);
		}
		slot_bytes = buf;
		if (n)
			ASSERT_EQ(ubi_leb_change(v->desc, lnum, buf.data(), n * c->mst_node_alsz), 0);
		else
			ASSERT_EQ(ubi_leb_unmap(v->desc, lnum), 0);
		settle(*v);
	}
	std::vector<u8> slot_bytes;
	u64 chosen_sqnum() { return le64_to_cpu(c->mst_node->ch.sqnum); }
	// The nodes of master LEB lnum.
	std::vector<struct ubifs_mst_node> nodes(int lnum)
	{
		std::vector<struct ubifs_mst_node> out;
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
		EXPECT_FALSE(IS_ERR(sleb));
		if (IS_ERR(sleb))
			return out;
		struct ubifs_scan_node *snod;
		list_for_each_entry(snod, &sleb->nodes, list)
			out.push_back(*(struct ubifs_mst_node *)snod->node);
		ubifs_scan_destroy(sleb);
		return out;
	}
};

TEST_F(master_recovery, the_combinations_of_the_two_leb_contents_choose_their_copy_or_fail)
{
	struct combo {
		int n1, n2;
		int from; // 1, 2, or 0 for a failure
		u64 sqnum;
	};
	// slots - 1 is the last slot: LEB 2 "full" when no two more slots fit.
	const combo cases[] = {
		{5, 4, 1, 1004},
		{1, slots, 1, 1000},
		{1, slots - 1, 0, 0},
		{0, slots, 2, 1000 + (u64)slots - 1},
		{0, slots - 1, 0, 0},
		{3, 1, 0, 0},
		{1, 0, 1, 1000},
		{2, 0, 0, 0},
		{0, 0, 0, 0},
	};
	for (const combo &k : cases) {
		std::string what = std::to_string(k.n1) + " and " + std::to_string(k.n2) + " slots";
		fill(1, k.n1);
		fill(2, k.n2);
		log.clear();
		int err = ubifs_recover_master_node(c);
		if (!k.from) {
			EXPECT_EQ(err, -EINVAL) << what;
			EXPECT_TRUE(log.contains("failed to recover master node")) << what;
			EXPECT_EQ(log.contains("dumping first master node"), k.n1 > 0) << what;
			EXPECT_EQ(log.contains("dumping second master node"), k.n2 > 0) << what;
			continue;
		}
		ASSERT_EQ(err, 0) << what << "\n" << log.joined();
		EXPECT_TRUE(log.contains("recovered master node from LEB " + std::to_string(k.from))) << what;
		// Written anew to both LEBs, one slot each, marked as recovered, with its own number.
		for (int lnum : {1, 2}) {
			auto got = nodes(lnum);
			ASSERT_EQ(got.size(), 1u) << what;
			EXPECT_EQ(le32_to_cpu(got[0].flags) & UBIFS_MST_RCVRY, (u32)UBIFS_MST_RCVRY) << what;
			EXPECT_EQ(le64_to_cpu(got[0].ch.sqnum), k.sqnum) << what;
		}
		EXPECT_EQ(le32_to_cpu(c->mst_node->flags) & UBIFS_MST_RCVRY, 0u) << what;
		EXPECT_EQ(c->mst_offs, 0);
	}
}

TEST_F(master_recovery, a_leb_of_whole_slots_is_full_only_when_no_slot_is_left)
{
	// The LEB holds a whole number of slots: "full" leaves less than one free.
	c->leb_size = slots * c->mst_node_alsz;
	const struct {
		int n1, n2, from;
	} cases[] = {
		{0, slots, 2},
		{0, slots - 1, 0},
		{1, slots, 1},
		{1, slots - 1, 0},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(std::to_string(k.n1) + " and " + std::to_string(k.n2) + " slots");
		fill(1, k.n1);
		fill(2, k.n2);
		log.clear();
		int err = ubifs_recover_master_node(c);
		if (!k.from) {
			EXPECT_EQ(err, -EINVAL);
			continue;
		}
		EXPECT_EQ(err, 0) << log.joined();
		EXPECT_TRUE(log.contains("recovered master node from LEB " + std::to_string(k.from)));
	}
}

TEST_F(master_recovery, a_garbage_last_slot_is_accepted_and_a_read_only_mount_keeps_the_node_in_memory)
{
	fill(1, 3);
	fill(2, 3);
	// Slot 3 of LEB 1: the magic, then garbage (a cut master write).
	std::vector<u8> buf = slot_bytes;
	memcpy(buf.data() + 3 * c->mst_node_alsz, buf.data(), 24);
	memset(buf.data() + 3 * c->mst_node_alsz + 24, 0x5A, 100);
	ASSERT_EQ(ubi_leb_change(v->desc, 1, buf.data(), 4 * c->mst_node_alsz), 0);
	settle(*v);
	c->ro_mount = 1;
	long ops = v->flash->op_count;
	ASSERT_EQ(ubifs_recover_master_node(c), 0) << log.joined();
	EXPECT_TRUE(log.contains("recovered master node from LEB 1"));
	EXPECT_EQ(chosen_sqnum(), 1002u);
	EXPECT_EQ(v->flash->op_count, ops);
	ASSERT_NE(c->rcvrd_mst_node, nullptr);
	EXPECT_EQ(le32_to_cpu(c->mst_node->flags) & UBIFS_MST_DIRTY, (u32)UBIFS_MST_DIRTY);
	EXPECT_EQ(le32_to_cpu(c->rcvrd_mst_node->flags) & UBIFS_MST_DIRTY, 0u);

	// The read-write remount writes it, dirty and recovered, to both LEBs.
	c->ro_mount = 0;
	ASSERT_EQ(ubifs_write_rcvrd_mst_node(c), 0) << log.joined();
	EXPECT_EQ(c->rcvrd_mst_node, nullptr);
	for (int lnum : {1, 2}) {
		auto got = nodes(lnum);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(le32_to_cpu(got[0].flags), (u32)(UBIFS_MST_DIRTY | UBIFS_MST_RCVRY));
	}
	EXPECT_EQ(ubifs_write_rcvrd_mst_node(c), 0);

	// A garbage slot after slot 1 and a garbage slot 2 before it is two damaged slots: refused.
	memset(buf.data() + 2 * c->mst_node_alsz + 24, 0x5A, 100);
	ASSERT_EQ(ubi_leb_change(v->desc, 1, buf.data(), 4 * c->mst_node_alsz), 0);
	log.clear();
	EXPECT_EQ(ubifs_recover_master_node(c), -EINVAL);
	// And a node after an erased slot.
	fill(1, 2);
	buf = slot_bytes;
	memcpy(buf.data() + 3 * c->mst_node_alsz, buf.data(), (size_t)c->mst_node_alsz);
	memset(buf.data() + 2 * c->mst_node_alsz, 0xFF, (size_t)c->mst_node_alsz);
	ASSERT_EQ(ubi_leb_change(v->desc, 1, buf.data(), 4 * c->mst_node_alsz), 0);
	EXPECT_EQ(ubifs_recover_master_node(c), -EINVAL);
}

TEST_F(master_recovery, a_recovered_copy_is_taken_and_disagreeing_copies_at_one_offset_are_refused)
{
	// An earlier recovery's node alone in LEB 1 wins over anything in LEB 2.
	fill(1, 1, UBIFS_MST_RCVRY);
	fill(2, 40);
	ASSERT_EQ(ubifs_recover_master_node(c), 0) << log.joined();
	EXPECT_TRUE(log.contains("recovered master node from LEB 1"));

	// Followed by a damaged slot it is no earlier recovery's: LEB 2 decides, and disagrees.
	fill(1, 1, UBIFS_MST_RCVRY);
	std::vector<u8> damaged = slot_bytes;
	memset(damaged.data() + c->mst_node_alsz, 0x5A, 100);
	ASSERT_EQ(ubi_leb_change(v->desc, 1, damaged.data(), 2 * c->mst_node_alsz), 0);
	fill(2, 3);
	log.clear();
	EXPECT_EQ(ubifs_recover_master_node(c), -EINVAL);
	EXPECT_TRUE(log.contains("failed to recover master node")) << log.joined();

	// Same offset, different contents.
	fill(2, 2);
	std::vector<u8> buf = slot_bytes;
	auto *m = (struct ubifs_mst_node *)(buf.data() + c->mst_node_alsz);
	m->highest_inum = cpu_to_le64(le64_to_cpu(m->highest_inum) + 1);
	ubifs_crc_node(c, m, UBIFS_MST_NODE_SZ);
	ASSERT_EQ(ubi_leb_change(v->desc, 1, buf.data(), 2 * c->mst_node_alsz), 0);
	log.clear();
	EXPECT_EQ(ubifs_recover_master_node(c), -EINVAL);
	EXPECT_TRUE(log.contains("dumping first master node"));
}

TEST_F(master_recovery, the_master_read_recovers_copies_that_disagree)
{
	fill(1, 5);
	fill(2, 4);
	// The image's positions are aligned to its own 8-byte unit.
	c->min_io_size = 8;
	kfree(c->mst_node);
	c->mst_node = nullptr;
	ASSERT_EQ(ubifs_read_master(c), 0) << log.joined();
	EXPECT_TRUE(log.contains("recovered master node from LEB 1"));
	// Loaded with the number it was written again with.
	EXPECT_EQ(c->max_sqnum, 1004u);
}

// Inode sizes on the index image (the mkfs.ubifs tree of the index tests).
struct size_recovery : index_suite {
	// A regular file of the image: its inode number and size.
	unsigned long inum = 0;
	loff_t size = 0;

	void SetUp() override
	{
		index_suite::SetUp();
		load(UBIFS_IMAGE_INDEX);
		c->sbuf = v->sbuf.data();
		c->need_recovery = 1;
		for (const leaf &l : walk()) {
			union ubifs_key k;
			k.words[0] = l[0];
			k.words[1] = l[1];
			if (key_type(c, &k) != UBIFS_DATA_KEY)
				continue;
			inum = key_inum(c, &k);
			break;
		}
		ASSERT_NE(inum, 0u);
		size = inode_size();
	}
	loff_t inode_size()
	{
		union ubifs_key k = ino(inum);
		std::vector<u8> node((size_t)UBIFS_MAX_INO_NODE_SZ);
		EXPECT_EQ(ubifs_tnc_find(c, &k, node.data(), nullptr, nullptr), 0);
		return (loff_t)le64_to_cpu(((struct ubifs_ino_node *)node.data())->size);
	}
	int accum(union ubifs_key k, int deletion, loff_t new_size)
	{
		return ubifs_recover_size_accum(c, &k, deletion, new_size);
	}
	int data_keys()
	{
		int n = 0;
		for (const leaf &l : walk())
			n += l[0] == inum && (l[1] >> UBIFS_S_KEY_BLOCK_BITS) == UBIFS_DATA_KEY;
		return n;
	}
};

TEST_F(size_recovery, data_beyond_the_recorded_size_raises_it_in_place)
{
	// The journal held the inode at 4096 bytes and then block 9 with 100 bytes.
	ASSERT_EQ(accum(ino(inum), 0, 4096), 0);
	ASSERT_EQ(accum(data(inum, 9), 0, 9 * 4096 + 100), 0);
	// Another inode whose data lies within its size is left alone.
	ASSERT_EQ(accum(ino(inum + 1000), 0, 8192), 0);
	ASSERT_EQ(accum(data(inum + 1000, 1), 0, 8000), 0);
	ASSERT_EQ(ubifs_recover_size(c, true), 0) << log.joined();
	EXPECT_EQ(inode_size(), std::max<loff_t>(size, 9 * 4096 + 100));
	EXPECT_EQ(c->size_tree.node, nullptr);
	// The rewritten LEB still scans whole.
	union ubifs_key k = ino(inum);
	int lnum, offs;
	std::vector<u8> node((size_t)UBIFS_MAX_INO_NODE_SZ);
	ASSERT_EQ(ubifs_tnc_find(c, &k, node.data(), &lnum, &offs), 0);
	struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
	ASSERT_FALSE(IS_ERR(sleb)) << log.joined();
	ubifs_scan_destroy(sleb);
}

TEST_F(size_recovery, a_truncation_or_deletion_in_the_journal_leaves_the_size_alone)
{
	const long ops0 = v->flash->op_count;
	// Grown by data, then truncated back below the recorded size.
	ASSERT_EQ(accum(ino(inum), 0, size), 0);
	ASSERT_EQ(accum(data(inum, 20), 0, 20 * 4096 + 10), 0);
	union ubifs_key trun;
	trun.words[0] = (u32)inum;
	trun.words[1] = (u32)UBIFS_KEY_TYPES_CNT << UBIFS_S_KEY_BLOCK_BITS;
	ASSERT_EQ(ubifs_recover_size_accum(c, &trun, 1, size), 0);
	// A deleted inode's entry goes.
	ASSERT_EQ(accum(ino(inum + 1000), 0, 0), 0);
	ASSERT_EQ(accum(data(inum + 1000, 5), 0, 5 * 4096 + 1), 0);
	ASSERT_EQ(accum(ino(inum + 1000), 1, 0), 0);
	ASSERT_EQ(ubifs_recover_size(c, true), 0) << log.joined();
	EXPECT_EQ(inode_size(), size);
	EXPECT_EQ(v->flash->op_count, ops0);
}

TEST_F(size_recovery, data_of_an_inode_without_an_inode_node_is_removed)
{
	ASSERT_GT(data_keys(), 0);
	// The inode node is gone from the index (its deletion reached the flash), its data not.
	union ubifs_key k = ino(inum);
	ASSERT_EQ(ubifs_tnc_delete(c, &k), 0);
	ASSERT_EQ(accum(data(inum, 0), 0, 4096), 0);
	ASSERT_EQ(ubifs_recover_size(c, true), 0) << log.joined();
	EXPECT_EQ(data_keys(), 0);
	EXPECT_EQ(c->size_tree.node, nullptr);

	// When the inode node is found in the index the entry takes its size and nothing is removed.
	ASSERT_EQ(accum(data(UBIFS_ROOT_INO, 0), 0, 1), 0);
	ASSERT_EQ(ubifs_recover_size(c, true), 0) << log.joined();
	EXPECT_EQ(c->size_tree.node, nullptr);
}

} // namespace

#include "rw_test.h"

namespace {

// The GC LEB chosen anew after recovery, on the index image as a read-write mount leaves it for a
// commit; the commits run with the properties and old-index checks on.
struct gc_recovery : rw_suite {
	void SetUp() override
	{
		rw_suite::SetUp();
		load_rw(UBIFS_IMAGE_INDEX);
		// The LEB the index fixture marks full for made-up leaves holds nothing: its record says so
		// again, for the properties check.
		ASSERT_EQ(ubifs_is_mapped(c, leaf_leb), 0);
		ASSERT_EQ(ubifs_change_one_lp(c, leaf_leb, c->leb_size, 0, 0, 0, 0), 0);
		c->lst = sum_tree(c);
		c->need_recovery = 1;
		c->dbg->chk_lprops = 1;
		c->dbg->chk_index = 1;
		settle();
	}
	void TearDown() override
	{
		c->dbg->chk_lprops = 0;
		c->dbg->chk_index = 0;
		rw_suite::TearDown();
	}
};

TEST_F(gc_recovery, an_unpositioned_gc_head_takes_an_empty_leb_and_commits)
{
	unsigned long long cmt_no = c->cmt_no;
	ASSERT_EQ(v->wbuf(GCHD)->lnum, -1);
	ASSERT_EQ(ubifs_rcvry_gc_commit(c), 0) << log.joined();
	ASSERT_GE(c->gc_lnum, c->main_first);
	struct ubifs_lprops lp = lprops(c->gc_lnum);
	EXPECT_EQ(lp.free, c->leb_size);
	EXPECT_EQ(lp.flags & (LPROPS_INDEX | LPROPS_TAKEN), LPROPS_TAKEN);
	EXPECT_EQ(c->cmt_no, cmt_no + 1);
	EXPECT_EQ(ubifs_is_mapped(c, c->gc_lnum), 0);
}

TEST_F(gc_recovery, a_positioned_gc_head_has_a_leb_with_room_collected_and_that_leb_becomes_the_gc_leb)
{
	// The GC head was writing LEB head_lnum when the power went: one node there.
	struct ubifs_wbuf *wbuf = v->wbuf(GCHD);
	int head_lnum = -1;
	for (int lnum = c->leb_cnt - 1; lnum >= c->main_first && head_lnum < 0; lnum--) {
		struct ubifs_lprops lp = lprops(lnum);
		if (lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN))
			head_lnum = lnum;
	}
	ASSERT_GE(head_lnum, 0);
	ASSERT_EQ(ubifs_change_one_lp(c, head_lnum, c->leb_size - 160, 160, LPROPS_TAKEN, 0, 0), 0);
	c->lst = sum_tree(c);
	mutex_lock(&wbuf->io_mutex);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, head_lnum, 0), 0);
	std::vector<u8> node = make_node(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
	ASSERT_EQ(ubifs_wbuf_write_nolock(wbuf, node.data(), (int)node.size()), 0);
	ASSERT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);
	mutex_unlock(&wbuf->io_mutex);
	ASSERT_EQ(wbuf->offs, 160);

	unsigned long long cmt_no = c->cmt_no;
	ASSERT_EQ(ubifs_rcvry_gc_commit(c), 0) << log.joined();
	EXPECT_EQ(c->cmt_no, cmt_no + 1);
	ASSERT_GE(c->gc_lnum, c->main_first);
	EXPECT_NE(c->gc_lnum, head_lnum);
	EXPECT_EQ(ubifs_is_mapped(c, c->gc_lnum), 0);
	EXPECT_EQ(lprops(c->gc_lnum).free, c->leb_size);
	EXPECT_FALSE(log.contains("GC failed"));
}

} // namespace
