// Superblock and geometry: the default file system's area sizes, the
// volume refusals of the early constants, the default file system written
// onto an erased NAND volume and read back (superblock, master node, root
// inode through the index), the superblock refusals with their numbers
// over the mkfs.ubifs NOR image, growth into a larger volume, and the
// free-space fix-up of a mkfs.ubifs -F image.
#include <functional>
#include <map>

#include "ubifs_test.h"

#include <zelvo/slab.h>

using namespace ubifstest;

namespace {

struct sb_suite : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;

	void TearDown() override
	{
		if (c) {
			kfree(c->sup_node);
			kfree(c->mst_node);
		}
	}
	// A volume as mount opens it: early constants from UBI.
	void open(std::unique_ptr<ubifs_volume> vol)
	{
		v = std::move(vol);
		v->init_info();
		c = v->c;
		mutex_init(&c->lp_mutex);
		spin_lock_init(&c->space_lock);
		c->sbuf = v->sbuf.data();
		ASSERT_EQ(init_constants_early(c), 0) << log.joined();
	}
	// Rewrites the image's superblock changed by patch.
	void patch_sb(const std::function<void(struct ubifs_sb_node *)> &patch)
	{
		std::vector<u8> buf((size_t)ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size), 0);
		auto *sup = (struct ubifs_sb_node *)buf.data();
		ASSERT_EQ(ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0), 0);
		patch(sup);
		ASSERT_EQ(ubifs_write_sb_node(c, sup), 0);
	}
};

TEST_F(sb_suite, default_area_sizes_follow_the_journal_share_and_its_cap)
{
	open(nand_volume());
	struct row {
		int leb_cnt, jnl, log, buds, orph;
	} rows[] = {
		{2048, 102, 6, 96, 2},
		{8192, 264, 11, 253, 2},
		{17, 5, 2, 3, 1},
		{25, 5, 2, 3, 2}, // 8 LEBs above the minimum: no log LEB more yet
		{26, 5, 3, 3, 2},
	};
	c->leb_size = 126976;
	c->ref_node_alsz = 2048;
	for (const row &r : rows) {
		struct ubifs_dflt_geometry g;
		ubifs_dflt_geometry(c, r.leb_cnt, &g);
		EXPECT_EQ(g.jnl_lebs, r.jnl) << r.leb_cnt;
		EXPECT_EQ(g.log_lebs, r.log) << r.leb_cnt;
		EXPECT_EQ(g.max_buds, r.buds) << r.leb_cnt;
		EXPECT_EQ(g.orph_lebs, r.orph) << r.leb_cnt;
		EXPECT_EQ(g.main_lebs, r.leb_cnt - 3 - r.log - r.orph) << r.leb_cnt;
	}
	// The reserved pool: 5 % of the main area up to 5 MiB (825 LEBs the last below, 826 the first capped).
	struct {
		int main_lebs;
		u64 rp;
	} pools[] = {{100, 634880}, {825, 5237760}, {826, 5242880}, {8000, 5242880}};
	for (const auto &p : pools)
		EXPECT_EQ(ubifs_dflt_rp_size(c, p.main_lebs), p.rp) << p.main_lebs;
}

TEST_F(sb_suite, the_volume_is_refused_at_its_limits_and_small_units_become_8)
{
	open(nor_volume());
	EXPECT_EQ(c->min_io_size, 8) << "NOR rounds with 8";
	EXPECT_EQ(c->max_write_size, 64) << "already above 8";
	EXPECT_EQ(c->dead_wm, 56);
	EXPECT_EQ(c->dark_wm, 4256);
	EXPECT_EQ(c->leb_overhead, 65408 % 4144);
	struct row {
		int leb_cnt, leb_size, min_io, max_write;
		const char *msg;
	} rows[] = {
		{16, 15360, 8, 8, "too few LEBs (16), min. is 17"},
		{17, 15360, 8, 8, nullptr},
		{17, 15352, 8, 8, "too small LEBs (15352 bytes), min. is 15360 bytes"},
		{17, 15360, 24, 24, "bad min. I/O size 24"},
		{17, 15360, 16, 8, "bad write buffer size 8 for 16 min. I/O unit"},
		{17, 15360, 16, 48, "bad write buffer size 48 for 16 min. I/O unit"},
	};
	for (const row &r : rows) {
		c->vi.size = r.leb_cnt;
		c->vi.usable_leb_size = r.leb_size;
		c->di.min_io_size = r.min_io;
		c->di.max_write_size = r.max_write;
		log.clear();
		int err = init_constants_early(c);
		if (!r.msg) {
			EXPECT_EQ(err, 0) << log.joined();
			continue;
		}
		EXPECT_EQ(err, -EINVAL) << r.msg;
		EXPECT_TRUE(log.contains(r.msg)) << log.joined();
	}
}

TEST_F(sb_suite, an_empty_volume_gets_the_default_file_system_and_mounts_it_back)
{
	auto erased = std::make_unique<ubifs_volume>(flash_mtd::NAND, 64 * 0x20000, 0x20000, UBIFS_IMAGE_EMPTY_VOLUME);
	ASSERT_EQ(erased->attach(), 0);
	open(std::move(erased));
	c->empty = 1;
	ASSERT_EQ(ubifs_read_superblock(c), 0) << log.joined();
	EXPECT_TRUE(log.contains("default file-system created"));
	ASSERT_EQ(init_constants_sb(c), 0) << log.joined();
	const struct ubifs_sb_node *sup = c->sup_node;
	EXPECT_EQ(le32_to_cpu(sup->fmt_version), 5u);
	EXPECT_EQ(le32_to_cpu(sup->flags), (u32)UBIFS_FLG_DOUBLE_HASH);
	EXPECT_EQ(le32_to_cpu(sup->jhead_cnt), 1u);
	EXPECT_EQ(le32_to_cpu(sup->fanout), 8u);
	EXPECT_EQ(le16_to_cpu(sup->default_compr), (u16)UBIFS_COMPR_ZSTD);
	EXPECT_EQ(le16_to_cpu(sup->hash_algo), 0xFFFF);
	EXPECT_EQ(le64_to_cpu(sup->rp_size), (u64)c->main_lebs * c->leb_size * 5 / 100) << "5 % of the main area";
	EXPECT_EQ(c->jhead_cnt, 3);
	EXPECT_EQ(c->leb_cnt, c->vi.size);

	// The master node in both LEBs, the commit start in LEB 3, the index and the root inode.
	ASSERT_EQ(ubifs_read_master(c), 0) << log.joined();
	EXPECT_EQ(c->zroot.lnum, c->main_first);
	EXPECT_EQ(c->ihead_offs, 2048);
	EXPECT_EQ(c->lst.empty_lebs, c->main_lebs - 2);
	EXPECT_EQ(c->lst.total_used, 160);
	EXPECT_EQ(c->highest_inum, (unsigned long)UBIFS_FIRST_INO);
	std::vector<u8> cs = v->leb(UBIFS_LOG_LNUM, 0, UBIFS_CS_NODE_SZ);
	EXPECT_EQ(((const struct ubifs_ch *)cs.data())->node_type, UBIFS_CS_NODE);
	mutex_init(&c->tnc_mutex);
	union ubifs_key key;
	ino_key_init(c, &key, UBIFS_ROOT_INO);
	std::vector<u8> node(UBIFS_MAX_NODE_SZ);
	ASSERT_EQ(ubifs_tnc_find(c, &key, node.data(), nullptr, nullptr), 0) << log.joined();
	const auto *ino = (const struct ubifs_ino_node *)node.data();
	EXPECT_EQ(le32_to_cpu(ino->mode), 0x41EDu);
	EXPECT_EQ(le32_to_cpu(ino->nlink), 2u);
	EXPECT_EQ(le32_to_cpu(ino->flags), (u32)UBIFS_COMPR_FL);
	long freed = ubifs_tnc_free_subtree(c, c->zroot.znode);
	atomic_long_sub(freed, &ubifs_clean_zn_cnt);
	c->zroot.znode = nullptr;
	// Its properties tree reads back.
	ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0) << log.joined();
}

TEST_F(sb_suite, superblock_refusals_come_with_their_numbers_and_messages)
{
	struct row {
		const char *what;
		std::function<void(struct ubifs_sb_node *)> patch;
		int err;
		const char *msg;
	};
	const std::vector<row> rows = {
		{"format 5 without double hash", [](auto *s) { s->fmt_version = cpu_to_le32(5); }, -EINVAL,
		 "bad superblock, error 16"},
		{"format 5 with double hash", [](auto *s) {
			 s->fmt_version = cpu_to_le32(5);
			 s->flags = cpu_to_le32(UBIFS_FLG_DOUBLE_HASH);
		 }, 0, nullptr},
		{"one journal head", [](auto *s) { s->jhead_cnt = cpu_to_le32(0); }, -EINVAL, "bad superblock, error 9"},
		{"format 6, read-write", [](auto *s) { s->fmt_version = cpu_to_le32(6); }, -EROFS,
		 "only R/O mounting is possible"},
		{"format 6, compatibility 1", [](auto *s) {
			 s->fmt_version = cpu_to_le32(6);
			 s->ro_compat_version = cpu_to_le32(1);
		 }, -EINVAL, "on-flash format version is w6/r1, but software only supports up to version w5/r0"},
		{"format 2", [](auto *s) { s->fmt_version = cpu_to_le32(2); }, -EINVAL,
		 "on-flash format version 2 is not supported"},
		{"key format 1", [](auto *s) { s->key_fmt = 1; }, -EINVAL, "unsupported key format"},
		{"unknown hash", [](auto *s) { s->key_hash = 2; }, -EINVAL, "bad superblock, error 2"},
		{"authenticated", [](auto *s) { s->flags = cpu_to_le32(UBIFS_FLG_AUTHENTICATION); }, -EINVAL,
		 "authenticated FS found, but no key given"},
		{"unknown flag", [](auto *s) { s->flags = cpu_to_le32(0x40); }, -EINVAL, "Unknown feature flags found: 0x40"},
		{"encrypted", [](auto *s) { s->flags = cpu_to_le32(UBIFS_FLG_ENCRYPTION); }, -EINVAL,
		 "file system contains encrypted files"},
		{"other I/O unit", [](auto *s) { s->min_io_size = cpu_to_le32(16); }, -EINVAL,
		 "min. I/O unit mismatch: 16 in superblock, 8 real"},
		{"one log LEB", [](auto *s) { s->log_lebs = cpu_to_le32(1); }, -EINVAL, "bad superblock, error 4"},
		{"fanout 2", [](auto *s) { s->fanout = cpu_to_le32(2); }, -EINVAL, "bad superblock, error 10"},
		{"fanout 3", [](auto *s) { s->fanout = cpu_to_le32(3); }, 0, nullptr},
		{"time granularity 0", [](auto *s) { s->time_gran = cpu_to_le32(0); }, -EINVAL, "bad superblock, error 15"},
		{"time granularity 1", [](auto *s) { s->time_gran = cpu_to_le32(1); }, 0, nullptr},
		{"reserved pool above the main area", [](auto *s) { s->rp_size = cpu_to_le64(1ULL << 40); }, -EINVAL,
		 "bad superblock, error 14"},
		{"journal below three LEBs", [](auto *s) { s->max_bud_bytes = cpu_to_le64(3 * 65408 - 8); }, -EINVAL,
		 "too small journal"},
	};
	for (const row &r : rows) {
		open(nor_volume());
		patch_sb(r.patch);
		log.clear();
		EXPECT_EQ(ubifs_read_superblock(c), r.err) << r.what << ": " << log.joined();
		if (r.msg)
			EXPECT_TRUE(log.contains(r.msg)) << r.what << ": " << log.joined();
		kfree(c->sup_node);
		c->sup_node = nullptr;
		v.reset();
		c = nullptr;
	}
}

TEST_F(sb_suite, a_newer_format_mounts_read_only_and_a_grown_volume_is_adopted)
{
	open(nor_volume());
	patch_sb([](auto *s) {
		s->fmt_version = cpu_to_le32(6);
		s->flags = cpu_to_le32(UBIFS_FLG_DOUBLE_HASH);
	});
	c->ro_mount = 1;
	ASSERT_EQ(ubifs_read_superblock(c), 0) << log.joined();
	EXPECT_TRUE(c->rw_incompat);
	// mkfs.ubifs recorded the fewest LEBs; the volume offers more, up to the maximum.
	EXPECT_EQ(c->leb_cnt, min(c->vi.size, c->max_leb_cnt));
	EXPECT_TRUE(c->superblock_need_write);
	EXPECT_EQ(le32_to_cpu(c->sup_node->leb_cnt), (u32)c->leb_cnt);
	EXPECT_EQ(c->main_lebs, c->leb_cnt - c->main_first);
	ASSERT_EQ(init_constants_sb(c), 0) << log.joined();
	EXPECT_GE(c->bg_bud_bytes, (long long)(c->jhead_cnt + 1) * c->leb_size + 1);
}

TEST_F(sb_suite, the_free_space_fixup_rewrites_partly_used_lebs_and_every_node_reads_back)
{
	open(nor_volume(UBIFS_IMAGE_FIXUP));
	ASSERT_EQ(ubifs_read_superblock(c), 0) << log.joined();
	ASSERT_TRUE(c->space_fixup);
	ASSERT_EQ(init_constants_sb(c), 0);
	ASSERT_EQ(ubifs_read_master(c), 0) << log.joined();
	ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0) << log.joined();
	c->ltail_lnum = c->lhead_lnum;

	// Every node of every LEB before the fix-up.
	auto all_nodes = [&] {
		std::map<std::pair<int, int>, std::vector<u8>> out;
		for (int lnum = UBIFS_MST_LNUM; lnum < c->leb_cnt; lnum++) {
			if (lnum >= c->lpt_first && lnum <= c->lpt_last)
				continue;
			struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
			EXPECT_FALSE(IS_ERR(sleb)) << lnum;
			if (IS_ERR(sleb))
				continue;
			struct ubifs_scan_node *snod;
			list_for_each_entry(snod, &sleb->nodes, list)
				out[{lnum, snod->offs}] = std::vector<u8>((u8 *)snod->node, (u8 *)snod->node + snod->len);
			ubifs_scan_destroy(sleb);
		}
		return out;
	};
	auto before = all_nodes();
	std::vector<u8> lpt_before = v->leb(c->lpt_first, 0, c->leb_size - c->ltab[0].free);
	ASSERT_GT(before.size(), 40u);
	ASSERT_EQ(ubifs_fixup_free_space(c), 0) << log.joined();
	EXPECT_TRUE(log.contains("start fixing up free space"));
	EXPECT_TRUE(log.contains("free space fixup complete"));
	EXPECT_FALSE(c->space_fixup);
	EXPECT_FALSE(le32_to_cpu(c->sup_node->flags) & UBIFS_FLG_SPACE_FIXUP);
	EXPECT_TRUE(c->superblock_need_write);
	EXPECT_EQ(all_nodes(), before);
	EXPECT_EQ(v->leb(c->lpt_first, 0, (int)lpt_before.size()), lpt_before);
}

} // namespace
