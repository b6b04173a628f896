// Eraseblock summaries: the layout a closed block gets, a block too full
// for one, and reading summaries back as the mount does, with damaged and
// unknown records and the output of the independent sumtool.
#include <fstream>
#include <iterator>

#include "flash_env.h"
#include "support/klog.h"

namespace {

constexpr u32 kSector = 0x10000;

struct jffs2_summary_test : flash_suite {};

static u32 be32_at(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

static std::vector<u8> dirent_node(u32 pino, u32 ino, u32 version, const char *name)
{
	u32 nsize = (u32)strlen(name);
	std::vector<u8> n(sizeof(struct jffs2_raw_dirent) + nsize);
	auto *rd = (struct jffs2_raw_dirent *)n.data();
	rd->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	rd->nodetype = cpu_to_be16(JFFS2_NODETYPE_DIRENT);
	rd->totlen = cpu_to_be32((u32)n.size());
	rd->hdr_crc = cpu_to_be32(crc32_le(0, rd, sizeof(struct jffs2_unknown_node) - 4));
	rd->pino = cpu_to_be32(pino);
	rd->version = cpu_to_be32(version);
	rd->ino = cpu_to_be32(ino);
	rd->nsize = (u8)nsize;
	rd->type = 8;
	memcpy(rd->name, name, nsize);
	return n;
}

// A block with three inode nodes and the entry "abc", closed with its summary.
struct summarised : flash_env {
	static u32 node_len(u32 v) { return v < 3 ? 100 : 40000; }

	jffs2_eraseblock *jeb = nullptr;
	u32 sum_ofs = 0;

	// Closed at once, or (closing=false) once the test has added its own nodes.
	explicit summarised(bool closing = true) : flash_env(flash_mtd::NOR, 8 * kSector, true)
	{
		// The third node leaves under 32 KiB: a summary with more fill than that is not written.
		for (u32 v = 1; v <= 3; v++)
			EXPECT_GT(write_node(inode_node(2, v, node_len(v)), nullptr, JFFS2_SUMMARY_INODE_SIZE), 0);
		EXPECT_GT(write_node(dirent_node(1, 2, 4, "abc"), nullptr, JFFS2_SUMMARY_DIRENT_SIZE(3)), 0);
		if (closing)
			close();
	}

	void close()
	{
		jeb = c->nextblock;
		sum_ofs = c->sector_size - jeb->free_size;
		mutex_lock(&c->alloc_sem);
		EXPECT_EQ(jffs2_sum_write_sumnode(c), 0);
		mutex_unlock(&c->alloc_sem);
	}

	u8 *block() { return flash.contents().data() + jeb->offset; }

	// The block as the mount finds it: nothing known of it yet.
	void forget()
	{
		if (c->nextblock == jeb)
			c->nextblock = nullptr;
		else
			list_del(&jeb->list);
		jffs2_release_block_refs(c, jeb);
		c->used_size -= jeb->used_size;
		c->dirty_size -= jeb->dirty_size;
		c->wasted_size -= jeb->wasted_size;
		c->free_size += c->sector_size - jeb->free_size;
		jeb->used_size = jeb->dirty_size = jeb->wasted_size = jeb->unchecked_size = 0;
		jeb->free_size = c->sector_size;
		c->flags |= JFFS2_SB_FLAG_SCANNING;
	}

	// Puts the CRCs right again after a change to the summary's bytes.
	void reseal()
	{
		auto *s = (struct jffs2_raw_summary *)(block() + sum_ofs);
		u32 len = c->sector_size - sum_ofs;
		s->sum_crc = cpu_to_be32(crc32_le(0, (u8 *)s + sizeof(*s), len - sizeof(*s)));
		s->node_crc = cpu_to_be32(crc32_le(0, s, sizeof(*s) - 8));
	}

	int scan(u32 *rotation = nullptr)
	{
		u32 sum = 0;
		int ret = jffs2_sum_scan_sumnode(c, jeb, (struct jffs2_raw_summary *)(block() + sum_ofs),
						 c->sector_size - sum_ofs, &sum);
		if (rotation)
			*rotation = sum;
		return ret;
	}
};

TEST_F(jffs2_summary_test, a_closed_block_ends_in_its_summary)
{
	summarised e;
	const u8 *s = e.block() + e.sum_ofs;
	u32 totlen = kSector - e.sum_ofs;
	EXPECT_EQ(e.jeb->free_size, 0u);
	EXPECT_EQ(be32_at(s + 4), totlen);
	EXPECT_EQ(be32_at(s + 12), 4u);
	EXPECT_EQ(be32_at(s + 16), 12u);
	// Records: three inodes of 18 bytes, then the entry of 24 + 3.
	const u8 *r = s + 32;
	for (u32 v = 1; v <= 3; v++, r += 18) {
		EXPECT_EQ(r[0], 0xe0);
		EXPECT_EQ(r[1], 0x02);
		EXPECT_EQ(be32_at(r + 2), 2u);
		EXPECT_EQ(be32_at(r + 6), v);
		EXPECT_EQ(be32_at(r + 10), 12 + (v - 1) * 100);
		EXPECT_EQ(be32_at(r + 14), summarised::node_len(v));
	}
	EXPECT_EQ(r[0], 0xe0);
	EXPECT_EQ(r[1], 0x01);
	EXPECT_EQ(r[22], 3);
	EXPECT_EQ(memcmp(r + 24, "abc", 3), 0);
	// Then 0xff fill up to the marker: the summary's own offset and the magic.
	u32 fill = totlen - 32 - (3 * 18 + 27) - 8;
	const u8 *f = r + 27;
	EXPECT_TRUE(std::all_of(f, f + fill, [](u8 b) { return b == 0xff; }));
	EXPECT_EQ(be32_at(e.block() + kSector - 8), e.sum_ofs);
	EXPECT_EQ(memcmp(e.block() + kSector - 4, "\x02\x85\x18\x85", 4), 0);
	EXPECT_EQ(be32_at(s + 24), crc32_le(0, s + 32, totlen - 32));
}

TEST_F(jffs2_summary_test, a_block_too_full_for_its_summary_goes_without)
{
	flash_env e(flash_mtd::NOR, 8 * kSector, true);
	ASSERT_GT(e.write_node(flash_env::inode_node(2, 1, 100), nullptr, JFFS2_SUMMARY_INODE_SIZE), 0);
	// A writer that leaves no room for the summary.
	jffs2_eraseblock *jeb = e.c->nextblock;
	ASSERT_GT(e.write_node(flash_env::inode_node(2, 2, jeb->free_size - 40)), 0);
	KlogCapture log;
	mutex_lock(&e.c->alloc_sem);
	EXPECT_EQ(jffs2_sum_write_sumnode(e.c), 0);
	mutex_unlock(&e.c->alloc_sem);
	EXPECT_TRUE(log.contains("jffs2_sum_write_data: Not enough space for summary, padsize = -36")) << log.joined();
	EXPECT_TRUE(jffs2_sum_is_disabled(e.c->summary));
	EXPECT_EQ(jeb->free_size, 40u);
	EXPECT_EQ(memcmp(e.flash.contents().data() + jeb->offset + kSector - 4, "\xff\xff\xff\xff", 4), 0);
}

TEST_F(jffs2_summary_test, a_summary_needs_its_frame_and_records_to_the_byte)
{
	// The frame is 40 bytes: header, marker; the records are 18 for an
	// inode and 24 + name for an entry. Free space 0 to 4 bytes short.
	const u32 frame = 40;
	struct {
		const char *what;
		bool entry;
		int short_by;
	} cases[] = {
		{"two inodes, exact fit", false, 0},
		{"two inodes, 4 short", false, 4},
		{"an entry and an inode, 1 short", true, 1},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		flash_env e(flash_mtd::NOR, 8 * kSector, true);
		u32 records = JFFS2_SUMMARY_INODE_SIZE;
		if (t.entry) {
			records += JFFS2_SUMMARY_DIRENT_SIZE(3);
			ASSERT_GT(e.write_node(dirent_node(1, 2, 1, "abc"), nullptr, JFFS2_SUMMARY_DIRENT_SIZE(3)), 0);
		} else {
			records += JFFS2_SUMMARY_INODE_SIZE;
			ASSERT_GT(e.write_node(flash_env::inode_node(2, 1, 100), nullptr, JFFS2_SUMMARY_INODE_SIZE), 0);
		}
		jffs2_eraseblock *jeb = e.c->nextblock;
		u32 left = frame + records - (u32)t.short_by;
		ASSERT_EQ(left % 4, 0u);
		ASSERT_GT(e.write_node(flash_env::inode_node(2, 2, jeb->free_size - left)), 0);
		ASSERT_EQ(jeb->free_size, left);
		KlogCapture log;
		mutex_lock(&e.c->alloc_sem);
		EXPECT_EQ(jffs2_sum_write_sumnode(e.c), 0);
		mutex_unlock(&e.c->alloc_sem);
		bool refused = t.short_by > 0;
		EXPECT_EQ(log.contains("Not enough space for summary, padsize = -" + std::to_string(t.short_by)), refused)
			<< log.joined();
		EXPECT_EQ(jffs2_sum_is_disabled(e.c->summary), refused);
		EXPECT_EQ(jeb->free_size, refused ? left : 0u);
		EXPECT_EQ(memcmp(e.flash.contents().data() + jeb->offset + kSector - 4, refused ? "\xff\xff\xff\xff"
													: "\x02\x85\x18\x85",
				 4),
			  0);
	}
}

TEST_F(jffs2_summary_test, a_summary_builds_the_blocks_references)
{
	summarised e;
	e.forget();
	EXPECT_EQ(e.scan(), SCAN_CLEAN);
	jffs2_inode_cache *file = jffs2_get_ino_cache(e.c, 2), *dir = jffs2_get_ino_cache(e.c, 1);
	ASSERT_NE(file, nullptr);
	ASSERT_NE(dir, nullptr);
	int nodes = 0;
	for (auto *r = file->nodes; r != (jffs2_raw_node_ref *)file; r = r->next_in_ino) {
		EXPECT_EQ(jffs2_ref_state(r), (u32)REF_UNCHECKED);
		nodes++;
	}
	EXPECT_EQ(nodes, 3);
	ASSERT_NE(dir->scan_dents, nullptr);
	EXPECT_STREQ((const char *)dir->scan_dents->name, "abc");
	EXPECT_EQ(dir->scan_dents->ino, 2u);
	EXPECT_EQ(e.jeb->free_size, 0u);
	__jffs2_dbg_acct_sanity_check_nolock(e.c, e.jeb);
	jffs2_free_full_dirent(dir->scan_dents);
	dir->scan_dents = nullptr;
}

TEST_F(jffs2_summary_test, a_damaged_summary_is_skipped)
{
	for (u32 at : {4u, 14u, 20u, 40u, 200u}) {
		SCOPED_TRACE(at);
		summarised e;
		e.forget();
		e.block()[e.sum_ofs + at] ^= 0x10;
		KlogCapture log;
		EXPECT_EQ(e.scan(), 0);
		EXPECT_TRUE(log.contains("Summary node crc error, skipping summary information.")) << log.joined();
		EXPECT_EQ(e.jeb->first_node, nullptr);
		EXPECT_EQ(e.jeb->free_size, kSector);
	}
}

TEST_F(jffs2_summary_test, unknown_records_fall_back_or_fail_by_their_compat_bits)
{
	struct {
		const char *what;
		u32 at;
		std::vector<u8> bytes;
		int result;
	} cases[] = {
		{"compatible unknown record", 32 + 18, {0x40, 0x0f}, 0},
		{"incompatible unknown record", 32 + 18, {0xc0, 0x0f}, -EIO},
		{"entry named from a zero byte", 32 + 3 * 18 + 24, {0x00}, -EIO},
		{"record offset not aligned", 32 + 18 + 10 + 3, {0x02}, 0},
		{"record past the summary", 32 + 18 + 10, {0x00, 0x01}, 0},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		summarised e;
		e.forget();
		memcpy(e.block() + e.sum_ofs + t.at, t.bytes.data(), t.bytes.size());
		e.reseal();
		EXPECT_EQ(e.scan(), t.result);
		if (!t.result) {
			// Read node by node instead: the block is as unknown as before.
			EXPECT_EQ(e.jeb->first_node, nullptr);
			EXPECT_EQ(e.jeb->free_size, kSector);
			EXPECT_EQ(e.jeb->used_size + e.jeb->unchecked_size + e.jeb->dirty_size, 0u);
		}
		jffs2_inode_cache *dir = jffs2_get_ino_cache(e.c, 1);
		if (dir && dir->scan_dents) {
			jffs2_free_full_dirent(dir->scan_dents);
			dir->scan_dents = nullptr;
		}
	}
}

static std::vector<u8> xattr_node(u32 xid, u32 version)
{
	std::vector<u8> n(jffs2_xattr_totlen(1, 1), 0);
	auto *rx = (struct jffs2_raw_xattr *)n.data();
	rx->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	rx->nodetype = cpu_to_be16(JFFS2_NODETYPE_XATTR);
	rx->totlen = cpu_to_be32((u32)n.size());
	rx->hdr_crc = cpu_to_be32(crc32_le(0, rx, sizeof(struct jffs2_unknown_node) - 4));
	rx->xid = cpu_to_be32(xid);
	rx->version = cpu_to_be32(version);
	rx->xprefix = JFFS2_XPREFIX_USER;
	rx->name_len = 1;
	rx->value_len = cpu_to_be16(1);
	memcpy(rx->data, "n\0v", 3);
	rx->data_crc = cpu_to_be32(crc32_le(0, rx->data, 3));
	rx->node_crc = cpu_to_be32(crc32_le(0, rx, JFFS2_XATTR_CRC_LEN));
	return n;
}

static std::vector<u8> xref_node(u32 ino, u32 xid)
{
	std::vector<u8> n(sizeof(struct jffs2_raw_xref), 0);
	auto *rr = (struct jffs2_raw_xref *)n.data();
	rr->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	rr->nodetype = cpu_to_be16(JFFS2_NODETYPE_XREF);
	rr->totlen = cpu_to_be32((u32)n.size());
	rr->hdr_crc = cpu_to_be32(crc32_le(0, rr, sizeof(struct jffs2_unknown_node) - 4));
	rr->ino = cpu_to_be32(ino);
	rr->xid = cpu_to_be32(xid);
	rr->xseqno = cpu_to_be32(2);
	rr->node_crc = cpu_to_be32(crc32_le(0, rr, JFFS2_XREF_CRC_LEN));
	return n;
}

// Attribute and reference records make their references without reading
// the nodes: the newer datum copy owns its node and keeps the older one
// behind it, the reference waits for the build on xref_temp.
TEST_F(jffs2_summary_test, attribute_records_make_their_references)
{
	summarised e(false);
	long newer = e.write_node(xattr_node(7, 2), nullptr, JFFS2_SUMMARY_XATTR_SIZE);
	long older = e.write_node(xattr_node(7, 1), nullptr, JFFS2_SUMMARY_XATTR_SIZE);
	long ref_at = e.write_node(xref_node(2, 7), nullptr, JFFS2_SUMMARY_XREF_SIZE);
	ASSERT_GT(newer, 0);
	ASSERT_GT(older, 0);
	ASSERT_GT(ref_at, 0);
	e.close();
	e.forget();
	u32 rotation = 0;
	EXPECT_EQ(e.scan(&rotation), SCAN_CLEAN);

	struct jffs2_xattr_datum *xd = nullptr, *pos;
	list_for_each_entry(pos, &e.c->xattrindex[7 % XATTRINDEX_HASHSIZE], xindex)
		if (pos->xid == 7)
			xd = pos;
	ASSERT_NE(xd, nullptr);
	EXPECT_EQ(xd->version, 2u);
	ASSERT_NE(xd->nodes, nullptr);
	EXPECT_EQ(jffs2_ref_ofs(xd->nodes), (u32)newer);
	EXPECT_EQ(jffs2_ref_state(xd->nodes), (u32)REF_UNCHECKED);
	struct jffs2_raw_node_ref *copy = xd->nodes->next_in_ino;
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(jffs2_ref_ofs(copy), (u32)older);
	EXPECT_EQ(jffs2_ref_state(copy), (u32)REF_UNCHECKED);

	struct jffs2_xattr_ref *ref = e.c->xref_temp;
	ASSERT_NE(ref, nullptr);
	EXPECT_EQ(ref->next, nullptr);
	ASSERT_NE(ref->nodes, nullptr);
	EXPECT_EQ(jffs2_ref_ofs(ref->nodes), (u32)ref_at);
	EXPECT_EQ(ref_totlen(e.c, e.jeb, ref->nodes), 28u);
	// Both datum records count their xid, the reference its flash offset,
	// the inode and entry records before them their versions 1 to 4.
	EXPECT_EQ(rotation, 7u + 7u + ref->nodes->flash_offset + 1 + 2 + 3 + 4);
	__jffs2_dbg_acct_sanity_check_nolock(e.c, e.jeb);
	jffs2_clear_xattr_subsystem(e.c);
}

// The attribute test's summary, rebuilt with some of its records so that
// they end where the marker begins (no fill): the last record, of
// attributes or of a reference, is still read. Nodes left out are a gap.
TEST_F(jffs2_summary_test, a_last_record_may_end_at_the_marker)
{
	// Record offsets in the written summary: inodes 0-53, entry 54-80,
	// attributes 81-98 and 99-116, reference 117-122.
	struct {
		const char *what;
		u32 num;
		std::vector<std::pair<u32, u32>> pieces;
		bool attributes;
	} cases[] = {
		{"reference last", 6, {{0, 54}, {81, 123}}, true},
		{"attributes last", 4, {{0, 54}, {81, 99}}, true},
		{"inodes last", 2, {{0, 36}}, false},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		summarised e(false);
		ASSERT_GT(e.write_node(xattr_node(7, 2), nullptr, JFFS2_SUMMARY_XATTR_SIZE), 0);
		ASSERT_GT(e.write_node(xattr_node(7, 1), nullptr, JFFS2_SUMMARY_XATTR_SIZE), 0);
		ASSERT_GT(e.write_node(xref_node(2, 7), nullptr, JFFS2_SUMMARY_XREF_SIZE), 0);
		e.close();
		e.forget();
		const u8 *old = e.block() + e.sum_ofs;
		std::vector<u8> sum(old, old + 32);
		for (auto [from, to] : t.pieces)
			sum.insert(sum.end(), old + 32 + from, old + 32 + to);
		u32 len = (u32)sum.size() + 8;
		ASSERT_EQ(len % 4, 0u);
		memset(e.block() + e.sum_ofs, 0xff, kSector - e.sum_ofs);
		e.sum_ofs = kSector - len;
		u8 *s = e.block() + e.sum_ofs;
		memcpy(s, sum.data(), sum.size());
		auto *rs = (struct jffs2_raw_summary *)s;
		rs->totlen = cpu_to_be32(len);
		rs->hdr_crc = cpu_to_be32(crc32_le(0, rs, 8));
		rs->sum_num = cpu_to_be32(t.num);
		const u8 marker[8] = {(u8)(e.sum_ofs >> 24), (u8)(e.sum_ofs >> 16), (u8)(e.sum_ofs >> 8), (u8)e.sum_ofs,
				      0x02, 0x85, 0x18, 0x85};
		memcpy(e.block() + kSector - 8, marker, 8);
		e.reseal();
		EXPECT_GT(e.scan(), 0);
		EXPECT_NE(jffs2_get_ino_cache(e.c, 2), nullptr);
		EXPECT_EQ(e.c->xref_temp != nullptr, t.num == 6);
		EXPECT_EQ(!list_empty(&e.c->xattrindex[7 % XATTRINDEX_HASHSIZE]), t.attributes);
		jffs2_clear_xattr_subsystem(e.c);
	}
}

// A failed allocation while the records are read is the scan's -ENOMEM.
TEST_F(jffs2_summary_test, allocation_failures_while_reading_attribute_records)
{
	bool read_once = false;
	for (unsigned long n = 1; n < 100 && !read_once; n++) {
		SCOPED_TRACE(n);
		summarised e(false);
		ASSERT_GT(e.write_node(xattr_node(7, 2), nullptr, JFFS2_SUMMARY_XATTR_SIZE), 0);
		ASSERT_GT(e.write_node(xref_node(2, 7), nullptr, JFFS2_SUMMARY_XREF_SIZE), 0);
		e.close();
		e.forget();
		int ret;
		bool failed;
		{
			KlogCapture quiet;
			auto fail = ScopedAllocFailure::nth(n);
			ret = e.scan();
			failed = fail.failures() != 0;
		}
		if (failed)
			EXPECT_EQ(ret, -ENOMEM);
		else
			EXPECT_EQ(ret, SCAN_CLEAN);
		read_once = !failed;
		jffs2_inode_cache *dir = jffs2_get_ino_cache(e.c, 1);
		if (dir && dir->scan_dents) {
			jffs2_free_full_dirent(dir->scan_dents);
			dir->scan_dents = nullptr;
		}
		jffs2_clear_xattr_subsystem(e.c);
	}
	EXPECT_TRUE(read_once);
}

// A node the summary cannot describe is not written: the summary would hide it from the next mount.
TEST_F(jffs2_summary_test, a_node_whose_record_cannot_be_kept_is_not_written)
{
	summarised e(false);
	u32 num = e.c->summary->sum_num, len = 0;
	auto node = flash_env::inode_node(2, 5, 100);
	ASSERT_EQ(jffs2_reserve_space(e.c, (u32)node.size(), &len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE), 0);
	u32 ofs = jffs2_write_pos(e.c, e.c->nextblock);
	struct kvec vec = {(void *)node.data(), node.size()};
	size_t retlen = 0;
	int ret;
	{
		auto fail = ScopedAllocFailure::all();
		ret = jffs2_flash_writev(e.c, &vec, 1, ofs, &retlen, 0);
	}
	jffs2_complete_reservation(e.c);
	EXPECT_EQ(ret, -ENOMEM);
	EXPECT_EQ(e.c->summary->sum_num, num);
	const u8 *at = e.flash.contents().data() + ofs;
	EXPECT_EQ(std::vector<u8>(at, at + node.size()), std::vector<u8>(node.size(), 0xff));
}

// A node of an unknown kind to be copied as it is has no record: the block
// stops collecting one and is written without a summary.
TEST_F(jffs2_summary_test, an_unknown_node_to_copy_turns_the_summary_off)
{
	summarised e(false);
	std::vector<u8> node(16, 0xa5);
	auto *un = (struct jffs2_unknown_node *)node.data();
	un->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	un->nodetype = cpu_to_be16(JFFS2_FEATURE_RWCOMPAT_COPY | 0x0f);
	un->totlen = cpu_to_be32((u32)node.size());
	un->hdr_crc = cpu_to_be32(crc32_le(0, un, sizeof(*un) - 4));
	u32 len = 0;
	ASSERT_EQ(jffs2_reserve_space(e.c, (u32)node.size(), &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), 0);
	u32 ofs = jffs2_write_pos(e.c, e.c->nextblock);
	struct kvec vec = {(void *)node.data(), node.size()};
	size_t retlen = 0;
	EXPECT_EQ(jffs2_flash_writev(e.c, &vec, 1, ofs, &retlen, 0), 0);
	jffs2_complete_reservation(e.c);
	EXPECT_EQ(retlen, node.size());
	EXPECT_TRUE(jffs2_sum_is_disabled(e.c->summary));
	const u8 *at = e.flash.contents().data() + ofs;
	EXPECT_EQ(std::vector<u8>(at, at + node.size()), node);
}

TEST_F(jffs2_summary_test, sumtool_summaries_are_read)
{
	std::ifstream in(JFFS2_SUMMARY_IMAGE, std::ios::binary);
	std::vector<u8> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	ASSERT_GE(img.size(), 1024u);
	img.resize((img.size() + kSector - 1) / kSector * kSector, 0xff);

	flash_env e(flash_mtd::NOR, img.size());
	memcpy(e.flash.contents().data(), img.data(), img.size());
	int summaries = 0;
	for (auto &b : e.blocks) {
		const u8 *end = img.data() + b.offset + kSector;
		if (be32_at(end - 4) != 0x02851885)
			continue;
		u32 ofs = be32_at(end - 8);
		ASSERT_LT(ofs, kSector);
		// The block as the scan finds it.
		list_del(&b.list);
		e.c->nr_free_blocks--;
		e.c->used_size -= b.used_size;
		e.c->free_size += b.used_size;
		jffs2_release_block_refs(e.c, &b);
		b.used_size = 0;
		b.free_size = kSector;
		u32 rotation = 0;
		int state = jffs2_sum_scan_sumnode(e.c, &b, (struct jffs2_raw_summary *)(e.flash.contents().data() + b.offset + ofs),
						   kSector - ofs, &rotation);
		EXPECT_TRUE(state == SCAN_CLEAN || state == SCAN_PARTDIRTY) << state;
		EXPECT_NE(rotation, 0u);
		// Every inode and entry node before the summary got its reference, with its owner.
		int nodes = 0, owned = 0;
		for (u32 pos = 0; pos + 12 <= ofs;) {
			const u8 *n = img.data() + b.offset + pos;
			if (n[0] != 0x19 || n[1] != 0x85) {
				pos += 4;
				continue;
			}
			u16 type = (u16)(n[2] << 8 | n[3]);
			nodes += type == JFFS2_NODETYPE_INODE || type == JFFS2_NODETYPE_DIRENT;
			pos += PAD(be32_at(n + 4));
		}
		for (auto *r = b.first_node; r; r = jffs2_ref_successor(r))
			owned += r->next_in_ino != nullptr;
		EXPECT_GT(nodes, 0);
		EXPECT_EQ(owned, nodes);
		__jffs2_dbg_acct_sanity_check_nolock(e.c, &b);
		summaries++;
	}
	EXPECT_EQ(summaries, 2);
	// The long file is known from the summaries alone.
	EXPECT_NE(jffs2_get_ino_cache(e.c, e.c->highest_ino), nullptr);
	for (int i = 0; i < e.c->inocache_hashsize; i++)
		for (auto *ic = e.c->inocache_list[i]; ic; ic = ic->next)
			while (ic->scan_dents) {
				auto *next = ic->scan_dents->next;
				jffs2_free_full_dirent(ic->scan_dents);
				ic->scan_dents = next;
			}
}

} // namespace
