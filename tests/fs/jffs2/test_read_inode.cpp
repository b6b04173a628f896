// Reading inodes back from a scanned medium: overlapping versions, verbatim
// copies and bad data CRCs, sizes beyond the data, inodes without inode
// nodes, symbolic-link targets, reads across the end of the data, and
// stored lengths that do not match.
#include "mount_env.h"

using namespace jffs2_media;

namespace {

struct jffs2_read_inode : media_suite {};

// Lays a clean marker and the nodes out from the start of block blk; returns their offsets.
std::vector<u32> lay(medium &m, const std::vector<std::vector<u8>> &nodes, u32 blk = 0)
{
	std::vector<u32> at;
	u32 ofs = blk * kSector;
	m.put(ofs, cleanmarker());
	ofs += 12;
	for (auto &n : nodes) {
		at.push_back(ofs);
		m.put(ofs, n);
		ofs += PAD((u32)n.size());
	}
	return at;
}

inode_fields file(u32 version, char fill, u32 len = 100, u32 offset = 0)
{
	inode_fields s;
	s.version = version;
	s.offset = offset;
	s.data.assign(len, (u8)fill);
	return s;
}

std::vector<u8> filled(u32 len, char fill) { return std::vector<u8>(len, (u8)fill); }

TEST_F(jffs2_read_inode, overlapping_versions)
{
	inode_fields v5 = file(5, 'A'), v7 = file(7, 'B'), v5b = file(5, 'B'), bad7 = file(7, 'B');
	// Were its CRC read, the older node would be reported.
	v5.bad_data_crc = true;
	bad7.bad_data_crc = true;
	struct {
		const char *what;
		enum flash_mtd::kind kind;
		std::vector<inode_fields> nodes;
		char want;
		size_t dropped; // index of the node that must end obsolete
		bool crc_notice;
	} cases[] = {
		{"older first, write buffer", flash_mtd::ECC_NOR, {v5, v7}, 'B', 0, false},
		{"newer first, write buffer", flash_mtd::ECC_NOR, {v7, v5}, 'B', 1, false},
		{"older first, no buffer", flash_mtd::NOR, {v5, v7}, 'B', 0, false},
		{"verbatim copy", flash_mtd::NOR, {file(5, 'A'), v5b}, 'B', 0, false},
		{"bad newer", flash_mtd::NOR, {file(5, 'A'), bad7}, 'A', 1, true},
		{"bad newer, write buffer", flash_mtd::ECC_NOR, {file(5, 'A'), bad7}, 'A', 1, true},
	};
	for (auto &t : cases) {
		SCOPED_TRACE(t.what);
		medium m(t.kind, 2 * kSector);
		KlogCapture log;
		std::vector<std::vector<u8>> nodes;
		for (auto &s : t.nodes)
			nodes.push_back(inode_node(s));
		nodes.push_back(dirent_node(1, 2, 1, "f"));
		auto at = lay(m, nodes);
		ASSERT_EQ(m.mount(), 0);
		medium::inode in(&m, 2);
		ASSERT_EQ(in.ret, 0);
		EXPECT_EQ(in.size(), 100u);
		EXPECT_TRUE(in.data(0, 100) == filled(100, t.want));
		EXPECT_EQ(m.live_ref_at(at[t.dropped]), nullptr);
		EXPECT_NE(m.live_ref_at(at[1 - t.dropped]), nullptr);
		EXPECT_EQ(log.contains("wrong data CRC in data node"), t.crc_notice);
		EXPECT_TRUE(m.accounting_adds_up());
	}
}

TEST_F(jffs2_read_inode, a_size_beyond_the_data_is_cut_to_it)
{
	medium m(flash_mtd::NOR, 2 * kSector);
	KlogCapture log;
	inode_fields a = file(1, 'a', 4096, 0), b = file(2, 'b', 4096, 4096);
	a.isize = b.isize = 10000;
	lay(m, {inode_node(a), inode_node(b), dirent_node(1, 2, 3, "f")});
	ASSERT_EQ(m.mount(), 0);
	medium::inode in(&m, 2);
	ASSERT_EQ(in.ret, 0);
	EXPECT_EQ(in.size(), 8192u);
	EXPECT_TRUE(log.contains(
		"Truncating ino #2 to 10000 bytes failed because it only had 8192 bytes to start with!"));
	auto data = in.data(4090, 12);
	EXPECT_TRUE(data == std::vector<u8>({'a', 'a', 'a', 'a', 'a', 'a', 'b', 'b', 'b', 'b', 'b', 'b'}));
}

// A directory's times come from its newest entry only when that entry is newer than its inode node.
TEST_F(jffs2_read_inode, a_directory_takes_the_time_of_an_entry_newer_than_its_inode_node)
{
	for (u32 entry_version : {5u, 6u}) {
		SCOPED_TRACE(entry_version);
		medium m(flash_mtd::NOR, 2 * kSector);
		inode_fields dir = file(5, 0, 0);
		dir.mode = S_IFDIR | 0755;
		std::vector<u8> d = inode_node(dir);
		auto *ri = (struct jffs2_raw_inode *)d.data();
		ri->mtime = ri->ctime = cpu_to_be32(1000);
		ri->node_crc = cpu_to_be32(crc32_le(0, ri, JFFS2_INODE_CRC_LEN));
		std::vector<u8> e = dirent_node(2, 3, entry_version, "x");
		auto *rd = (struct jffs2_raw_dirent *)e.data();
		rd->mctime = cpu_to_be32(2000);
		reseal_dirent(e.data());
		inode_fields x = file(1, 'f', 10);
		x.ino = 3;
		lay(m, {d, e, inode_node(x), dirent_node(1, 2, 1, "d", DT_DIR)});
		ASSERT_EQ(m.mount(), 0);
		medium::inode in(&m, 2);
		ASSERT_EQ(in.ret, 0);
		EXPECT_EQ(be32_to_cpu(in.latest.mtime), entry_version > 5 ? 2000u : 1000u);
		EXPECT_EQ(be32_to_cpu(in.latest.ctime), entry_version > 5 ? 2000u : 1000u);
	}
}

TEST_F(jffs2_read_inode, directories_without_inode_nodes)
{
	{
		medium m(flash_mtd::NOR, 2 * kSector);
		ASSERT_EQ(m.mount(), 0);
		medium::inode root(&m, 1);
		ASSERT_EQ(root.ret, 0);
		EXPECT_EQ(root.mode(), 040755u);
		EXPECT_EQ(root.f->dents, nullptr);
		EXPECT_EQ(root.size(), 0u);
	}
	{
		medium m(flash_mtd::NOR, 2 * kSector);
		KlogCapture log;
		inode_fields f6 = file(1, 'x', 10);
		f6.ino = 6;
		lay(m, {dirent_node(1, 5, 1, "d", DT_DIR), dirent_node(5, 6, 2, "f"), inode_node(f6)});
		ASSERT_EQ(m.mount(), 0);
		medium::inode dir(&m, 5);
		ASSERT_EQ(dir.ret, 0);
		EXPECT_EQ(dir.mode(), 040755u);
		EXPECT_NE(dir.dent("f"), nullptr);
		EXPECT_TRUE(log.contains("no data nodes found for ino #5"));
		EXPECT_TRUE(log.contains("jffs2_do_read_inode_internal: but it has children so we fake some modes for it"));
		// Without entries it cannot be read at all.
		medium::inode absent(&m, 6 + 100);
		EXPECT_EQ(absent.ret, -ENOENT);
	}
}

TEST_F(jffs2_read_inode, symlink_targets_up_to_254_bytes)
{
	for (u32 len : {1u, 254u, 255u}) {
		SCOPED_TRACE(len);
		medium m(flash_mtd::NOR, 2 * kSector);
		inode_fields s = file(1, 't', len);
		s.mode = S_IFLNK | 0777;
		lay(m, {inode_node(s), dirent_node(1, 2, 2, "l", DT_LNK)});
		ASSERT_EQ(m.mount(), 0);
		medium::inode in(&m, 2);
		if (len > 254) {
			EXPECT_EQ(in.ret, -ENAMETOOLONG);
			continue;
		}
		ASSERT_EQ(in.ret, 0);
		ASSERT_NE(in.f->target, nullptr);
		EXPECT_EQ(std::string((const char *)in.f->target), std::string(len, 't'));
		EXPECT_NE(in.f->metadata, nullptr);
	}
}

// A device keeps its number in exactly one node with data.
TEST_F(jffs2_read_inode, a_device_needs_exactly_one_node_with_data)
{
	auto dev = [](u32 version, u32 len, u32 offset = 0) {
		inode_fields s = file(version, 7, len, offset);
		s.mode = S_IFCHR | 0600;
		return inode_node(s);
	};
	struct {
		const char *what;
		std::vector<std::vector<u8>> nodes;
		const char *message; // null: read
	} cases[] = {
		{"one node", {dev(1, 2)}, nullptr},
		{"a node without data", {dev(1, 0)}, "had metadata node"},
		{"two nodes with data", {dev(1, 2), dev(2, 2, 2)}, "had more than one node"},
	};
	for (auto &t : cases) {
		SCOPED_TRACE(t.what);
		medium m(flash_mtd::NOR, 2 * kSector);
		std::vector<std::vector<u8>> nodes = t.nodes;
		nodes.push_back(dirent_node(1, 2, 9, "d", DT_CHR));
		lay(m, nodes);
		ASSERT_EQ(m.mount(), 0);
		KlogCapture log;
		medium::inode in(&m, 2);
		if (!t.message) {
			EXPECT_EQ(in.ret, 0) << log.joined();
			EXPECT_NE(in.f->metadata, nullptr);
			continue;
		}
		EXPECT_EQ(in.ret, -EIO);
		EXPECT_TRUE(log.contains(std::string("Argh. Special inode #2 with mode ") )) << log.joined();
		EXPECT_TRUE(log.contains(t.message)) << log.joined();
	}
}

TEST_F(jffs2_read_inode, reads_past_the_data_give_zeros)
{
	medium m(flash_mtd::NOR, 2 * kSector);
	inode_fields s = file(1, 0, 4096);
	for (u32 i = 0; i < 4096; i++)
		s.data[i] = (u8)(i * 7);
	s.isize = 8192;
	lay(m, {inode_node(s), dirent_node(1, 2, 2, "f")});
	ASSERT_EQ(m.mount(), 0);
	medium::inode in(&m, 2);
	ASSERT_EQ(in.ret, 0);
	int err = 1;
	auto data = in.data(4000, 100, &err);
	EXPECT_EQ(err, 0);
	std::vector<u8> want(s.data.begin() + 4000, s.data.end());
	want.resize(100, 0);
	EXPECT_TRUE(data == want);
}

// A hole the older writer stored (dsize 0, its length in csize) is a hole of
// csize bytes over the older data under it.
TEST_F(jffs2_read_inode, an_old_form_hole_hides_the_older_data_under_it)
{
	medium m(flash_mtd::NOR, 2 * kSector);
	inode_fields hole = file(2, 0, 5, 10);
	hole.compr = JFFS2_COMPR_ZERO;
	hole.dsize = 0;
	hole.isize = 100;
	lay(m, {inode_node(file(1, 'd')), inode_node(hole), dirent_node(1, 2, 3, "f")});
	ASSERT_EQ(m.mount(), 0);
	medium::inode in(&m, 2);
	ASSERT_EQ(in.ret, 0);
	EXPECT_EQ(in.size(), 100u);
	std::vector<u8> want = filled(100, 'd');
	std::fill(want.begin() + 10, want.begin() + 15, 0);
	EXPECT_TRUE(in.data(0, 100) == want);
}

// A read whose node walk fails leaves the inode checked and absent, so that
// the next read may start again.
TEST_F(jffs2_read_inode, a_failed_node_walk_leaves_the_inode_absent)
{
	medium m(flash_mtd::NOR, 2 * kSector);
	lay(m, {inode_node(file(1, 'a')), dirent_node(1, 2, 2, "f")});
	ASSERT_EQ(m.mount(), 0);
	KlogCapture log;
	m.flash.power_lost = true;
	{
		medium::inode in(&m, 2);
		EXPECT_EQ(in.ret, -EIO);
		EXPECT_TRUE(log.contains("cannot read nodes for ino 2, returned error is -5")) << log.joined();
		EXPECT_EQ(in.f->inocache->state, INO_STATE_CHECKEDABSENT);
	}
	m.flash.power_lost = false;
	medium::inode again(&m, 2);
	ASSERT_EQ(again.ret, 0);
	EXPECT_TRUE(again.data(0, 100) == filled(100, 'a'));
}

TEST_F(jffs2_read_inode, stored_lengths_other_than_the_range_are_refused)
{
	// Stored uncompressed, the data must be as long as the range: neither fewer nor more bytes.
	for (long dsize : {100L, 10L}) {
		SCOPED_TRACE(dsize);
		medium m(flash_mtd::NOR, 2 * kSector);
		inode_fields s = file(1, 'u', dsize == 100 ? 10 : 100);
		s.dsize = dsize;
		lay(m, {inode_node(s), dirent_node(1, 2, 2, "f")});
		ASSERT_EQ(m.mount(), 0);
		medium::inode in(&m, 2);
		ASSERT_EQ(in.ret, 0);
		// Exactly the range's size: a longer copy would be caught here.
		std::vector<u8> buf((size_t)dsize, 0xa5);
		EXPECT_EQ(jffs2_read_inode_range(m.c, in.f, buf.data(), 0, (u32)dsize), -EIO);
		EXPECT_TRUE(buf == std::vector<u8>((size_t)dsize, 0));
	}
}

// Every allocation the read makes may fail: the read says -ENOMEM, and a later read gets it all.
// A file with two data nodes, and a symbolic link, whose target the read keeps.
TEST_F(jffs2_read_inode, a_read_without_memory_fails_with_enomem)
{
	for (bool link : {false, true}) {
		SCOPED_TRACE(link ? "symlink" : "file");
		medium m(flash_mtd::NOR, 2 * kSector);
		if (link) {
			inode_fields s = file(1, 't', 20);
			s.mode = S_IFLNK | 0777;
			lay(m, {inode_node(s), dirent_node(1, 2, 3, "l", DT_LNK)});
		} else {
			lay(m, {inode_node(file(1, 'a')), inode_node(file(2, 'b', 50, 100)), dirent_node(1, 2, 3, "f")});
		}
		ASSERT_EQ(m.mount(), 0);
		bool read = false;
		for (unsigned long n = 1; n < 100 && !read; n++) {
			SCOPED_TRACE(n);
			auto *f = (jffs2_inode_info *)kzalloc(sizeof(jffs2_inode_info), GFP_KERNEL);
			ASSERT_NE(f, nullptr);
			mutex_init(&f->sem);
			jffs2_raw_inode latest{};
			int ret;
			bool failed;
			{
				KlogCapture quiet;
				auto fail = ScopedAllocFailure::nth(n);
				mutex_lock(&f->sem);
				ret = jffs2_do_read_inode(m.c, f, 2, &latest);
				mutex_unlock(&f->sem);
				failed = fail.failures() != 0;
			}
			if (failed) {
				EXPECT_EQ(ret, -ENOMEM);
			} else if (link) {
				ASSERT_EQ(ret, 0);
				ASSERT_NE(f->target, nullptr);
				EXPECT_EQ(std::string((const char *)f->target), std::string(20, 't'));
				read = true;
			} else {
				ASSERT_EQ(ret, 0);
				std::vector<u8> got(150, 0xa5);
				EXPECT_EQ(jffs2_read_inode_range(m.c, f, got.data(), 0, 150), 0);
				std::vector<u8> want(100, 'a');
				want.resize(150, 'b');
				EXPECT_TRUE(got == want);
				read = true;
			}
			jffs2_do_clear_inode(m.c, f);
			kfree(f);
		}
		EXPECT_TRUE(read);
	}
}

} // namespace
