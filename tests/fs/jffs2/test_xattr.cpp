// JFFS2 extended attributes and ACLs through the VFS, every case checked
// again after a remount: one datum node shared by equal attributes, new
// values and removals as reference nodes, the set flags, the size limits,
// the newer of two references left by a cut, listing, the loaded-bytes
// reclaim, the compact ACL form, ACL mode handling and inheritance, and an
// image of the independent mkfs.jffs2 with attributes and ACLs.
#include "dir_env.h"

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/posix_acl.h>

#include "../../../fs/jffs2/acl.h"
#include "../../../fs/jffs2/xattr.h"

namespace {

using namespace jffs2_dir_env;

struct datum_node {
	u32 ofs, xid, version, xprefix;
	std::string name, value;
};
struct xref_node {
	u32 ofs, ino, xid, xseqno;
};

// The intact datum and reference nodes on the flash bytes, in flash order.
std::vector<datum_node> datum_nodes(const std::vector<u8> &bytes)
{
	std::vector<datum_node> out;
	for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_xattr) <= bytes.size(); ofs += 4) {
		const auto *rx = (const struct jffs2_raw_xattr *)(bytes.data() + ofs);
		if (be16_to_cpu(rx->magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(rx->nodetype) != JFFS2_NODETYPE_XATTR ||
		    crc32_le(0, rx, JFFS2_XATTR_CRC_LEN) != be32_to_cpu(rx->node_crc))
			continue;
		const char *name = (const char *)rx->data;
		out.push_back({(u32)ofs, be32_to_cpu(rx->xid), be32_to_cpu(rx->version), rx->xprefix,
			       std::string(name, rx->name_len),
			       std::string(name + rx->name_len + 1, be16_to_cpu(rx->value_len))});
	}
	return out;
}

std::vector<xref_node> xref_nodes(const std::vector<u8> &bytes, u32 ino = 0)
{
	std::vector<xref_node> out;
	for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_xref) <= bytes.size(); ofs += 4) {
		const auto *rr = (const struct jffs2_raw_xref *)(bytes.data() + ofs);
		if (be16_to_cpu(rr->magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(rr->nodetype) != JFFS2_NODETYPE_XREF ||
		    crc32_le(0, rr, JFFS2_XREF_CRC_LEN) != be32_to_cpu(rr->node_crc))
			continue;
		if (ino && be32_to_cpu(rr->ino) != ino)
			continue;
		out.push_back({(u32)ofs, be32_to_cpu(rr->ino), be32_to_cpu(rr->xid), be32_to_cpu(rr->xseqno)});
	}
	return out;
}

std::vector<datum_node> datums_named(const std::vector<u8> &bytes, const std::string &name)
{
	std::vector<datum_node> out;
	for (auto &d : datum_nodes(bytes))
		if (d.name == name)
			out.push_back(d);
	return out;
}

struct jffs2_xattr : mounted {
	void SetUp() override { start(flash_mtd::NOR); }

	// The datum the inode's reference of that name space and name leads to.
	struct jffs2_xattr_datum *datum_of(const std::string &path, int xprefix, const std::string &name)
	{
		struct inode *inode = inode_at(path);
		struct jffs2_xattr_datum *found = nullptr;
		for (auto *ref = jffs2_inode_of(inode)->inocache->xref; ref; ref = ref->next)
			if (ref->xd->xprefix == xprefix && ref->xd->xname && name == ref->xd->xname)
				found = ref->xd;
		iput(inode);
		return found;
	}
	// Both of a case's checks: as set, and after the medium is mounted again.
	template <typename Check> void now_and_after_remount(Check check)
	{
		{
			SCOPED_TRACE("as set");
			check();
		}
		remount_all();
		SCOPED_TRACE("after a remount");
		check();
	}
	struct jffs2_sb_info *c() { return sbi(sb); }
};

TEST_F(jffs2_xattr, equal_attributes_on_two_files_share_one_datum_node)
{
	ASSERT_EQ(create("p"), 0);
	ASSERT_EQ(create("q"), 0);
	ASSERT_EQ(setxattr("p", "user.tag", "v1"), 0);
	ASSERT_EQ(setxattr("q", "user.tag", "v1"), 0);

	now_and_after_remount([&] {
		EXPECT_EQ(getxattr("p", "user.tag"), "v1");
		EXPECT_EQ(getxattr("q", "user.tag"), "v1");
		auto datums = datums_named(medium(), "tag");
		ASSERT_EQ(datums.size(), 1u);
		EXPECT_EQ(datums[0].xprefix, (u32)JFFS2_XPREFIX_USER);
		EXPECT_EQ(datums[0].value, "v1");
		EXPECT_EQ(xref_nodes(medium(), ino_of("p")).size(), 1u);
		EXPECT_EQ(xref_nodes(medium(), ino_of("q")).size(), 1u);
		struct jffs2_xattr_datum *xd = datum_of("p", JFFS2_XPREFIX_USER, "tag");
		ASSERT_NE(xd, nullptr);
		EXPECT_EQ(xd, datum_of("q", JFFS2_XPREFIX_USER, "tag"));
		EXPECT_EQ(atomic_read(&xd->refcnt), 2);
		EXPECT_EQ(xd->xid, datums[0].xid);
	});
}

TEST_F(jffs2_xattr, a_new_value_takes_a_new_datum_and_the_unshared_old_one_dies)
{
	ASSERT_EQ(create("p"), 0);
	ASSERT_EQ(create("q"), 0);
	ASSERT_EQ(setxattr("p", "user.tag", "v1"), 0);
	ASSERT_EQ(setxattr("q", "user.tag", "v1"), 0);
	struct jffs2_xattr_datum *old = datum_of("p", JFFS2_XPREFIX_USER, "tag");
	u32 old_xid = old->xid;

	ASSERT_EQ(setxattr("p", "user.tag", "v2"), 0);
	struct jffs2_xattr_datum *fresh = datum_of("p", JFFS2_XPREFIX_USER, "tag");
	ASSERT_NE(fresh, old);
	EXPECT_GT(fresh->xid, old_xid);
	// Still b's: alive with one reference.
	EXPECT_EQ(atomic_read(&old->refcnt), 1);
	EXPECT_FALSE(old->flags & JFFS2_XFLAGS_DEAD);
	// The new reference, then the old one's end, so that it cannot come back.
	auto refs = xref_nodes(medium(), ino_of("p"));
	ASSERT_EQ(refs.size(), 3u);
	EXPECT_EQ(refs[2].xid, old_xid);
	EXPECT_TRUE(refs[2].xseqno & XREF_DELETE_MARKER);
	EXPECT_GT(refs[2].xseqno, refs[1].xseqno);
	// The old reference waits on the dead chain with its numbers.
	bool dead_ref = false;
	for (auto *ref = c()->xref_dead_list; ref; ref = ref->next)
		dead_ref |= ref->ino == ino_of("p") && ref->xid == old_xid && jffs2_xattr_ref_is_dead(ref);
	EXPECT_TRUE(dead_ref);

	ASSERT_EQ(setxattr("q", "user.tag", "v3"), 0);
	EXPECT_TRUE(old->flags & JFFS2_XFLAGS_DEAD);
	EXPECT_EQ(old->xname, nullptr);
	bool on_dead_list = false;
	struct jffs2_xattr_datum *xd;
	list_for_each_entry(xd, &c()->xattr_dead_list, xindex)
		on_dead_list |= xd == old;
	EXPECT_TRUE(on_dead_list);

	now_and_after_remount([&] {
		EXPECT_EQ(getxattr("p", "user.tag"), "v2");
		EXPECT_EQ(getxattr("q", "user.tag"), "v3");
		EXPECT_EQ(datums_named(medium(), "tag").size(), 3u);
		EXPECT_EQ(xattr_names("p"), std::vector<std::string>{"user.tag"});
	});
	// Every reference of the first value ended: a mount counts its datum an orphan.
	log.clear();
	remount_all();
	EXPECT_TRUE(log.contains("unchecked, 1 orphan) and")) << log.joined();
}

TEST_F(jffs2_xattr, removal_writes_a_dead_reference_and_the_flags_refuse_without_writing)
{
	ASSERT_EQ(create("p"), 0);
	ASSERT_EQ(setxattr("p", "user.tag", "v1"), 0);
	u32 ino = ino_of("p");

	const struct {
		const char *what;
		const char *name;
		int flags;
		bool remove;
		int expected;
	} refused[] = {
		{"create-only on an existing name", "user.tag", XATTR_CREATE, false, -EEXIST},
		{"replace-only on a missing name", "user.other", XATTR_REPLACE, false, -ENODATA},
		{"removing a missing name", "user.other", 0, true, -ENODATA},
	};
	for (const auto &r : refused) {
		SCOPED_TRACE(r.what);
		auto before = medium();
		u32 free_before = c()->free_size;
		EXPECT_EQ(r.remove ? removexattr("p", r.name) : setxattr("p", r.name, "x", r.flags), r.expected);
		EXPECT_EQ(c()->free_size, free_before);
		EXPECT_TRUE(medium() == before);
	}
	// Both flags pass where they apply.
	EXPECT_EQ(setxattr("p", "user.tag", "v2", XATTR_REPLACE), 0);
	EXPECT_EQ(setxattr("p", "user.new", "n", XATTR_CREATE), 0);

	u32 xid = datum_of("p", JFFS2_XPREFIX_USER, "tag")->xid;
	ASSERT_EQ(removexattr("p", "user.tag"), 0);
	bool dead_node = false;
	for (auto &r : xref_nodes(medium(), ino))
		dead_node |= r.xid == xid && (r.xseqno & XREF_DELETE_MARKER);
	EXPECT_TRUE(dead_node);

	now_and_after_remount([&] {
		EXPECT_EQ(getxattr("p", "user.tag"), "error -61");
		EXPECT_EQ(getxattr("p", "user.new"), "n");
		EXPECT_EQ(removexattr("p", "user.tag"), -ENODATA);
	});
}

TEST_F(jffs2_xattr, a_node_longer_than_a_block_allows_is_refused_before_reserving)
{
	ASSERT_EQ(create("p"), 0);
	// 64 KiB blocks less the clean marker: the padded node may take 65524 bytes.
	const size_t last = c()->sector_size - c()->cleanmarker_size - sizeof(struct jffs2_raw_xattr) - 4;
	ASSERT_EQ(jffs2_xattr_totlen(3, (u32)last), c()->sector_size - c()->cleanmarker_size);
	u32 free_before = c()->free_size;
	auto before = medium();
	EXPECT_EQ(setxattr("p", "user.big", std::string(last + 1, 'x')), -ERANGE);
	EXPECT_EQ(c()->free_size, free_before);
	EXPECT_TRUE(medium() == before);
	ASSERT_EQ(setxattr("p", "user.big", std::string(last, 'y')), 0);

	now_and_after_remount([&] { EXPECT_EQ(getxattr("p", "user.big"), std::string(last, 'y')); });
}

TEST_F(jffs2_xattr, values_and_names_longer_than_their_length_fields_are_refused)
{
	// 128 KiB blocks: a 65536-byte value would fit the block but not the 16-bit length.
	start(flash_mtd::NOR, 2u << 20, JFFS2_BIG_BLOCKS_IMAGE, 0x20000);
	ASSERT_EQ(c()->sector_size, 0x20000u);
	ASSERT_EQ(create("a"), 0);
	struct inode *inode = inode_at("a");
	std::string value(JFFS2_XATTR_VALUE_MAX + 1, 'v');
	auto before = medium();
	EXPECT_EQ(do_jffs2_setxattr(inode, JFFS2_XPREFIX_USER, "v", value.data(), value.size(), 0), -ERANGE);
	std::string name(JFFS2_XATTR_NAME_MAX + 1, 'n');
	EXPECT_EQ(do_jffs2_setxattr(inode, JFFS2_XPREFIX_USER, name.c_str(), "x", 1, 0), -ERANGE);
	EXPECT_TRUE(medium() == before);
	name.pop_back();
	value.pop_back();
	EXPECT_EQ(do_jffs2_setxattr(inode, JFFS2_XPREFIX_USER, name.c_str(), "x", 1, 0), 0);
	EXPECT_EQ(do_jffs2_setxattr(inode, JFFS2_XPREFIX_USER, "v", value.data(), value.size(), 0), 0);
	iput(inode);

	now_and_after_remount([&] {
		EXPECT_EQ(getxattr("a", "user.v"), value);
		inode = inode_at("a");
		EXPECT_EQ(do_jffs2_getxattr(inode, JFFS2_XPREFIX_USER, name.c_str(), nullptr, 0), 1);
		iput(inode);
	});
}

// Rewrites the sequence numbers of ino's reference nodes on the partition (keeping their CRCs right).
void swap_xseqnos(std::vector<u8> &bytes, const xref_node &x, const xref_node &y)
{
	for (auto [node, xseqno] : {std::pair{x, y.xseqno}, std::pair{y, x.xseqno}}) {
		auto *rr = (struct jffs2_raw_xref *)(bytes.data() + node.ofs);
		rr->xseqno = cpu_to_be32(xseqno);
		rr->node_crc = cpu_to_be32(crc32_le(0, rr, JFFS2_XREF_CRC_LEN));
	}
}

TEST_F(jffs2_xattr, of_two_live_references_with_one_name_the_larger_sequence_number_wins)
{
	ASSERT_EQ(create("p"), 0);
	ASSERT_EQ(setxattr("p", "user.tag", "old"), 0);
	ASSERT_EQ(setxattr("p", "user.tag", "new"), 0);
	u32 ino = ino_of("p");
	auto refs = xref_nodes(medium(), ino);
	ASSERT_EQ(refs.size(), 3u);
	ASSERT_TRUE(refs[2].xseqno & XREF_DELETE_MARKER);
	umount(sb);
	sb = nullptr;

	// A cut before the old reference's end reached the flash: its bytes never written.
	auto bytes = medium();
	memset(bytes.data() + refs[2].ofs, 0xff, sizeof(struct jffs2_raw_xref));
	const struct {
		const char *what;
		bool swapped;
		const char *wins;
	} cases[] = {
		{"as written", false, "new"},
		{"with the two numbers exchanged", true, "old"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		auto cut = bytes;
		if (k.swapped)
			swap_xseqnos(cut, refs[0], refs[1]);
		if (sb)
			umount(sb);
		sb = nullptr;
		memcpy(flash->flash.contents().data(), cut.data(), cut.size());
		remount_all();
		EXPECT_EQ(getxattr("p", "user.tag"), k.wins);
		EXPECT_EQ(xattr_names("p"), std::vector<std::string>{"user.tag"});
		EXPECT_EQ(atomic_read(&datum_of("p", JFFS2_XPREFIX_USER, "tag")->refcnt), 1);
	}
}

TEST_F(jffs2_xattr, a_new_inode_never_takes_the_number_of_one_whose_attribute_nodes_remain)
{
	ASSERT_EQ(create("p"), 0);
	ASSERT_EQ(setxattr("p", "user.tag", "old owner"), 0);
	u32 ino = ino_of("p");
	umount(sb);
	sb = nullptr;
	// The file's own nodes erased before its reference node (the collector got to them first).
	auto bytes = medium();
	for (auto &n : inode_nodes(bytes, ino))
		memset(bytes.data() + n.ofs, 0xff, PAD((u32)(sizeof(struct jffs2_raw_inode) + n.data.size())));
	for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_dirent) <= bytes.size(); ofs += 4) {
		const auto *rd = (const struct jffs2_raw_dirent *)(bytes.data() + ofs);
		if (be16_to_cpu(rd->magic) == JFFS2_MAGIC_BITMASK && be16_to_cpu(rd->nodetype) == JFFS2_NODETYPE_DIRENT &&
		    crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN) == be32_to_cpu(rd->node_crc) && be32_to_cpu(rd->ino) == ino)
			memset(bytes.data() + ofs, 0xff, PAD(be32_to_cpu(rd->totlen)));
	}
	ASSERT_EQ(xref_nodes(bytes, ino).size(), 1u);
	memcpy(flash->flash.contents().data(), bytes.data(), bytes.size());
	remount_all();
	ASSERT_FALSE(exists("p"));

	ASSERT_EQ(create("q"), 0);
	EXPECT_NE(ino_of("q"), ino);
	now_and_after_remount([&] { EXPECT_EQ(getxattr("q", "user.tag"), "error -61"); });
}

const struct cred *drop_caps()
{
	struct cred *cr = prepare_creds();
	cr->cap_effective = CAP_EMPTY_SET;
	const struct cred *old = override_creds(cr);
	put_cred(cr);
	return old;
}

TEST_F(jffs2_xattr, listing_gives_the_length_refuses_a_short_buffer_and_hides_trusted_names)
{
	ASSERT_EQ(create("p"), 0);
	ASSERT_EQ(setxattr("p", "user.one", "1"), 0);
	ASSERT_EQ(setxattr("p", "trusted.t", "2"), 0);
	ASSERT_EQ(setxattr("p", "security.s", "3"), 0);
	ASSERT_EQ(setxattr("p", "user.two", "4"), 0);

	now_and_after_remount([&] {
		const std::string all = std::string("user.one") + '\0' + "trusted.t" + '\0' + "security.s" + '\0' +
					"user.two" + '\0';
		long len = listxattr("p", nullptr, 0);
		EXPECT_EQ(len, (long)all.size());
		std::string buf(all.size(), '#');
		EXPECT_EQ(listxattr("p", buf.data(), buf.size() - 1), -ERANGE);
		// Newest first on the inode's chain.
		auto names = xattr_names("p");
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, (std::vector<std::string>{"security.s", "trusted.t", "user.one", "user.two"}));

		const struct cred *old = drop_caps();
		auto unprivileged = xattr_names("p");
		long short_len = listxattr("p", nullptr, 0);
		revert_creds(old);
		EXPECT_EQ(short_len, (long)(all.size() - sizeof("trusted.t")));
		EXPECT_EQ(std::count(unprivileged.begin(), unprivileged.end(), "trusted.t"), 0);
		EXPECT_EQ(unprivileged.size(), 3u);
		EXPECT_EQ(getxattr("p", "trusted.t"), "2");
	});
}

TEST_F(jffs2_xattr, loading_past_the_threshold_reclaims_to_four_fifths)
{
	const int files = 10;
	const size_t size = 4000;
	for (int i = 0; i < files; i++) {
		std::string name = "f" + std::to_string(i);
		ASSERT_EQ(create(name), 0);
		ASSERT_EQ(setxattr(name, "user.blob", std::string(size, (char)('a' + i))), 0);
	}
	remount_all();
	EXPECT_EQ(c()->xdatum_mem_usage, 0u);
	log.clear();
	for (int i = 0; i < files; i++)
		ASSERT_EQ(getxattr("f" + std::to_string(i), "user.blob"), std::string(size, (char)('a' + i)));

	// Every pass starts once the total reaches the threshold; the last one found loaded data to spare.
	u32 before = 0, after = 0, notices = 0;
	for (auto &t : log.texts())
		if (sscanf(t.c_str(), "jffs2: notice: (%*d) reclaim_xattr_datum: xdatum_mem_usage from %u byte to %u byte",
			   &before, &after) == 2)
			notices++;
	ASSERT_GE(notices, 1u) << log.joined();
	EXPECT_GE(before, c()->xdatum_mem_threshold);
	EXPECT_LE(after, before * 4 / 5);
	EXPECT_LT(after, before);
	EXPECT_LT(c()->xdatum_mem_usage, c()->xdatum_mem_threshold);
	// What was unloaded loads again.
	for (int i = 0; i < files; i++)
		EXPECT_EQ(getxattr("f" + std::to_string(i), "user.blob"), std::string(size, (char)('a' + i)));
}

// Reclaiming starts when the loaded total reaches the threshold, not only past it.
TEST_F(jffs2_xattr, reclaiming_starts_at_the_threshold)
{
	const std::string value(100, 'v');
	ASSERT_EQ(create("t"), 0);
	ASSERT_EQ(setxattr("t", "user.blob", value), 0);
	remount_all();
	ASSERT_EQ(getxattr("t", "user.blob"), value);
	const u32 loaded = c()->xdatum_mem_usage;
	ASSERT_GT(loaded, 0u);
	for (u32 threshold : {loaded + 1, loaded}) {
		SCOPED_TRACE(threshold);
		remount_all();
		ASSERT_EQ(c()->xdatum_mem_usage, 0u);
		c()->xdatum_mem_threshold = threshold;
		log.clear();
		ASSERT_EQ(getxattr("t", "user.blob"), value);
		EXPECT_EQ(log.contains("reclaim_xattr_datum: xdatum_mem_usage from"), threshold == loaded) << log.joined();
	}
}

// A pass over every bucket that finds only hot data cools it and unloads
// nothing: no bucket is visited twice. Every bucket holds a datum, so the
// pass's first bucket, wherever the last pass left off, holds one too.
TEST_F(jffs2_xattr, a_reclaim_pass_finding_only_hot_data_unloads_nothing)
{
	// Values that spread over the buckets (the hash is linear in the bytes: "v1", "v2", ... would not).
	const int n = 400;
	auto value = [](int i) { return std::to_string((u32)i * 2654435761u); };
	// A lookup loads every datum of its inode: all but one on "h", the last on "last".
	ASSERT_EQ(create("h"), 0);
	ASSERT_EQ(create("last"), 0);
	for (int i = 0; i + 1 < n; i++)
		ASSERT_EQ(setxattr("h", "user.k" + std::to_string(i), value(i)), 0);
	ASSERT_EQ(setxattr("last", "user.k", value(n)), 0);
	remount_all();
	const u32 threshold = c()->xdatum_mem_threshold;
	c()->xdatum_mem_threshold = ~0u;
	ASSERT_EQ(getxattr("h", "user.k0"), value(0));
	// Loaded data hang in the buckets of their hash.
	for (auto &bucket : c()->xattrindex)
		ASSERT_FALSE(list_empty(&bucket)) << "a bucket without a datum";
	c()->xdatum_mem_threshold = c()->xdatum_mem_usage + 1;
	log.clear();
	ASSERT_EQ(getxattr("last", "user.k"), value(n));
	const std::string loaded = std::to_string(c()->xdatum_mem_usage);
	EXPECT_TRUE(log.contains("xdatum_mem_usage from " + loaded + " byte to " + loaded + " byte (0 byte reclaimed)"))
		<< log.joined();
	c()->xdatum_mem_threshold = threshold;
}

// ---- ACLs ----

struct posix_acl *make_acl(std::initializer_list<std::tuple<int, int, u32>> entries)
{
	struct posix_acl *acl = posix_acl_alloc((u32)entries.size(), GFP_KERNEL);
	u32 i = 0;
	for (auto [tag, perm, id] : entries)
		acl->acl_entries[i++] = {(s16)tag, (u16)perm, id};
	return acl;
}

std::vector<u8> be_acl(u32 version, std::initializer_list<std::tuple<int, int, long>> entries)
{
	std::vector<u8> v;
	auto put16 = [&](u32 x) { v.push_back((u8)(x >> 8)); v.push_back((u8)x); };
	auto put32 = [&](u32 x) { put16(x >> 16); put16(x & 0xffff); };
	put32(version);
	for (auto [tag, perm, id] : entries) {
		put16((u32)tag);
		put16((u32)perm);
		if (id >= 0)
			put32((u32)id);
	}
	return v;
}

std::vector<u8> with_zeros(std::vector<u8> v, size_t n)
{
	v.resize(v.size() + n, 0);
	return v;
}

// Plain conversions, but their records come from the kernel's allocator.
struct jffs2_acl_form : jffs2_vfs_env::vfs_suite {};

TEST_F(jffs2_acl_form, sizes_round_trips_and_refused_values)
{
	const u32 U = ACL_UNDEFINED_ID;
	struct posix_acl *three = make_acl({{ACL_USER_OBJ, 6, U}, {ACL_GROUP_OBJ, 4, U}, {ACL_OTHER, 4, U}});
	struct posix_acl *five = make_acl(
		{{ACL_USER_OBJ, 6, U}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4, U}, {ACL_MASK, 4, U}, {ACL_OTHER, 0, U}});
	struct posix_acl *six = make_acl({{ACL_USER_OBJ, 7, U}, {ACL_GROUP_OBJ, 5, U}, {ACL_GROUP, 1, 77},
					  {ACL_USER, 2, 9}, {ACL_MASK, 7, U}, {ACL_OTHER, 0, U}});
	for (auto [acl, size] : {std::pair{three, 16u}, std::pair{five, 28u}, std::pair{six, 36u}}) {
		SCOPED_TRACE(acl->acl_count);
		size_t len = 0;
		void *value = jffs2_acl_to_medium(acl, &len);
		ASSERT_FALSE(IS_ERR(value));
		EXPECT_EQ(len, size);
		EXPECT_EQ(jffs2_acl_count(len), (int)acl->acl_count);
		struct posix_acl *back = jffs2_acl_from_medium(value, len);
		ASSERT_FALSE(IS_ERR_OR_NULL(back));
		ASSERT_EQ(back->acl_count, acl->acl_count);
		for (u32 i = 0; i < acl->acl_count; i++) {
			EXPECT_EQ(back->acl_entries[i].e_tag, acl->acl_entries[i].e_tag);
			EXPECT_EQ(back->acl_entries[i].e_perm, acl->acl_entries[i].e_perm);
			if (acl->acl_entries[i].e_tag == ACL_USER || acl->acl_entries[i].e_tag == ACL_GROUP)
				EXPECT_EQ(back->acl_entries[i].e_id, acl->acl_entries[i].e_id);
		}
		posix_acl_release(back);
		kfree(value);
	}
	// A tag outside the table cannot be stored.
	struct posix_acl *odd = make_acl({{ACL_USER_OBJ, 6, U}, {0x40, 4, U}});
	size_t len;
	EXPECT_EQ(jffs2_acl_to_medium(odd, &len), ERR_PTR(-EINVAL));
	for (auto *acl : {three, five, six, odd})
		posix_acl_release(acl);

	EXPECT_EQ(jffs2_acl_from_medium(nullptr, 0), nullptr);
	auto header_only = be_acl(1, {});
	EXPECT_EQ(jffs2_acl_from_medium(header_only.data(), header_only.size()), nullptr);

	const struct {
		const char *what;
		std::vector<u8> value;
	} invalid[] = {
		{"shorter than the header", {0, 0, 1}},
		{"22 bytes: 6 after 16 are no whole named entry", with_zeros(be_acl(1, {}), 18)},
		{"a named entry cut short",
		 be_acl(1, {{ACL_USER_OBJ, 6, -1}, {ACL_GROUP_OBJ, 4, -1}, {ACL_OTHER, 0, -1}, {ACL_USER, 4, -1}})},
		{"a tag outside the table", be_acl(1, {{ACL_USER_OBJ, 6, -1}, {0x40, 4, -1}, {ACL_OTHER, 0, -1}})},
		{"trailing bytes after the last entry",
		 be_acl(1, {{ACL_USER_OBJ, 6, -1}, {ACL_GROUP_OBJ, 4, -1}, {ACL_MASK, 4, -1}, {ACL_OTHER, 0, -1},
			    {ACL_OTHER, 0, -1}, {ACL_OTHER, 0, -1}})},
	};
	for (const auto &v : invalid) {
		SCOPED_TRACE(v.what);
		std::vector<u8> value = v.value;
		if (value.size() >= 4 && value.size() != 22)
			ASSERT_GE(jffs2_acl_count(value.size()), 0);
		EXPECT_EQ(jffs2_acl_from_medium(value.data(), value.size()), ERR_PTR(-EINVAL));
	}
	KlogCapture log;
	auto v2 = be_acl(2, {{ACL_USER_OBJ, 6, -1}, {ACL_GROUP_OBJ, 4, -1}, {ACL_OTHER, 4, -1}});
	EXPECT_EQ(jffs2_acl_from_medium(v2.data(), v2.size()), ERR_PTR(-EINVAL));
	EXPECT_TRUE(log.contains("jffs2_acl_from_medium: Invalid ACL version. (=2)")) << log.joined();
}

struct jffs2_acl : jffs2_xattr {
	int set_acl(const std::string &path, int type, struct posix_acl *acl)
	{
		struct dentry *d = walk(path);
		int ret = set_posix_acl(&nop_mnt_idmap, d, type, acl);
		dput(d);
		posix_acl_release(acl);
		return ret;
	}
	// The ACL as the file system reads it from the medium (the cache bypassed).
	std::string acl_text(const std::string &path, int type)
	{
		struct inode *inode = inode_at(path);
		struct posix_acl *acl = jffs2_get_acl(inode, type, false);
		iput(inode);
		if (IS_ERR(acl))
			return "error " + std::to_string(PTR_ERR(acl));
		if (!acl)
			return "none";
		std::string out;
		for (u32 i = 0; i < acl->acl_count; i++) {
			const auto &e = acl->acl_entries[i];
			char buf[48];
			snprintf(buf, sizeof(buf), "%s%x:%o", out.empty() ? "" : ",", e.e_tag, e.e_perm);
			out += buf;
			if (e.e_tag == ACL_USER || e.e_tag == ACL_GROUP)
				out += ":" + std::to_string(e.e_id);
		}
		posix_acl_release(acl);
		return out;
	}
	umode_t mode_of(const std::string &path)
	{
		struct inode *inode = inode_at(path);
		umode_t mode = inode->i_mode & 07777;
		iput(inode);
		return mode;
	}
	// An ACL in the host's attribute form, as getxattr gives it to programs.
	std::string host_acl_value(const std::string &path, const char *name)
	{
		struct dentry *d = walk(path);
		int len = do_get_acl(&nop_mnt_idmap, d, name, nullptr, 0);
		std::string value(len > 0 ? (size_t)len : 0, '\0');
		if (len > 0)
			len = do_get_acl(&nop_mnt_idmap, d, name, value.data(), value.size());
		dput(d);
		return len < 0 ? "error " + std::to_string(len) : value;
	}
	size_t acl_datums(int xprefix)
	{
		size_t n = 0;
		for (auto &d : datum_nodes(medium()))
			n += d.xprefix == (u32)xprefix;
		return n;
	}
};

constexpr u32 U = ACL_UNDEFINED_ID;

TEST_F(jffs2_acl, an_access_acl_the_mode_expresses_writes_only_the_mode)
{
	ASSERT_EQ(create("f", 0600), 0);
	ASSERT_EQ(set_acl("f", ACL_TYPE_ACCESS,
			  make_acl({{ACL_USER_OBJ, 6, U}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4, U}, {ACL_MASK, 4, U},
				    {ACL_OTHER, 0, U}})),
		  0);
	EXPECT_EQ(acl_datums(JFFS2_XPREFIX_ACL_ACCESS), 1u);
	EXPECT_EQ(mode_of("f"), 0640);
	EXPECT_EQ(acl_text("f", ACL_TYPE_ACCESS), "1:6,2:4:1000,4:4,10:4,20:0");
	auto refs_before = xref_nodes(medium(), ino_of("f")).size();

	ASSERT_EQ(set_acl("f", ACL_TYPE_ACCESS, make_acl({{ACL_USER_OBJ, 7, U}, {ACL_GROUP_OBJ, 5, U}, {ACL_OTHER, 1, U}})),
		  0);
	// The mode says it all: the stored ACL goes (a dead reference) and no new ACL datum is written.
	EXPECT_EQ(acl_datums(JFFS2_XPREFIX_ACL_ACCESS), 1u);
	auto refs = xref_nodes(medium(), ino_of("f"));
	ASSERT_EQ(refs.size(), refs_before + 1);
	EXPECT_TRUE(refs.back().xseqno & XREF_DELETE_MARKER);

	now_and_after_remount([&] {
		EXPECT_EQ(mode_of("f"), 0751);
		EXPECT_EQ(acl_text("f", ACL_TYPE_ACCESS), "none");
		EXPECT_TRUE(xattr_names("f").empty());
	});
}

TEST_F(jffs2_acl, removals_and_default_acls_on_files)
{
	ASSERT_EQ(create("f"), 0);
	ASSERT_EQ(mkdir("d"), 0);
	auto before = medium();
	EXPECT_EQ(set_acl("f", ACL_TYPE_ACCESS, nullptr), 0);
	EXPECT_EQ(set_acl("d", ACL_TYPE_DEFAULT, nullptr), 0);
	EXPECT_EQ(set_acl("f", ACL_TYPE_DEFAULT, nullptr), 0);
	EXPECT_EQ(set_acl("f", ACL_TYPE_DEFAULT, make_acl({{ACL_USER_OBJ, 6, U}, {ACL_GROUP_OBJ, 4, U}, {ACL_OTHER, 4, U}})),
		  -EACCES);
	// A type that is neither is refused by the file system itself.
	struct dentry *d = walk("f");
	EXPECT_EQ(jffs2_set_acl(&nop_mnt_idmap, d, nullptr, 0), -EINVAL);
	dput(d);
	EXPECT_TRUE(medium() == before);

	// A stored default ACL goes again.
	ASSERT_EQ(set_acl("d", ACL_TYPE_DEFAULT, make_acl({{ACL_USER_OBJ, 7, U}, {ACL_GROUP_OBJ, 5, U}, {ACL_OTHER, 0, U}})),
		  0);
	EXPECT_EQ(acl_text("d", ACL_TYPE_DEFAULT), "1:7,4:5,20:0");
	ASSERT_EQ(set_acl("d", ACL_TYPE_DEFAULT, nullptr), 0);
	now_and_after_remount([&] {
		EXPECT_EQ(acl_text("d", ACL_TYPE_DEFAULT), "none");
		EXPECT_EQ(acl_text("f", ACL_TYPE_DEFAULT), "none");
	});
}

TEST_F(jffs2_acl, new_inodes_take_the_directory_default_acl_written_after_their_inode_node)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(set_acl("d", ACL_TYPE_DEFAULT,
			  make_acl({{ACL_USER_OBJ, 7, U}, {ACL_USER, 5, 1000}, {ACL_GROUP_OBJ, 5, U}, {ACL_MASK, 5, U},
				    {ACL_OTHER, 0, U}})),
		  0);
	ASSERT_EQ(mkdir("d/sub", 0777), 0);
	ASSERT_EQ(create("d/file", 0666), 0);

	// Each new inode's first node, then its attributes, then its name in the directory.
	auto bytes = medium();
	for (auto [path, attrs] : {std::pair{"d/sub", 2u}, std::pair{"d/file", 1u}}) {
		SCOPED_TRACE(path);
		u32 ino = ino_of(path);
		auto nodes = inode_nodes(bytes, ino);
		ASSERT_FALSE(nodes.empty());
		u32 at = nodes.front().ofs + PAD((u32)(sizeof(struct jffs2_raw_inode) + nodes.front().data.size()));
		// A datum equal to one in use is shared: only its reference is new.
		u32 refs = 0;
		for (;;) {
			const auto *un = (const struct jffs2_unknown_node *)(bytes.data() + at);
			if (be16_to_cpu(un->nodetype) == JFFS2_NODETYPE_XREF)
				refs += be32_to_cpu(((const struct jffs2_raw_xref *)un)->ino) == ino;
			else if (be16_to_cpu(un->nodetype) != JFFS2_NODETYPE_XATTR)
				break;
			at += PAD(be32_to_cpu(un->totlen));
		}
		EXPECT_EQ(refs, attrs);
		EXPECT_EQ(be16_to_cpu(((const struct jffs2_unknown_node *)(bytes.data() + at))->nodetype),
			  JFFS2_NODETYPE_DIRENT);
	}

	now_and_after_remount([&] {
		EXPECT_EQ(acl_text("d/sub", ACL_TYPE_DEFAULT), "1:7,2:5:1000,4:5,10:5,20:0");
		EXPECT_EQ(acl_text("d/sub", ACL_TYPE_ACCESS), "1:7,2:5:1000,4:5,10:5,20:0");
		EXPECT_EQ(mode_of("d/sub"), 0750);
		EXPECT_EQ(acl_text("d/file", ACL_TYPE_DEFAULT), "none");
		EXPECT_EQ(acl_text("d/file", ACL_TYPE_ACCESS), "1:6,2:5:1000,4:5,10:4,20:0");
		EXPECT_EQ(mode_of("d/file"), 0640);
		auto names = xattr_names("d/sub");
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, (std::vector<std::string>{"system.posix_acl_access", "system.posix_acl_default"}));
	});
}

// The host's little-endian ACL attribute of the generator's entries.
std::string host_acl(std::initializer_list<std::tuple<int, int, u32>> entries)
{
	std::string v;
	auto put = [&](u32 x, int n) {
		for (int i = 0; i < n; i++)
			v.push_back((char)(x >> (8 * i)));
	};
	put(2, 4);
	for (auto [tag, perm, id] : entries) {
		put((u32)tag, 2);
		put((u32)perm, 2);
		put(id, 4);
	}
	return v;
}

TEST_F(jffs2_acl, an_image_of_the_independent_tool_shows_its_attributes_and_acls)
{
	start(flash_mtd::NOR, 2u << 20, JFFS2_XATTR_IMAGE);

	now_and_after_remount([&] {
		EXPECT_EQ(getxattr("a", "user.tag"), "v1");
		EXPECT_EQ(getxattr("a", "user.color"), "blue");
		EXPECT_EQ(getxattr("b", "user.tag"), "v1");
		EXPECT_EQ(getxattr("d", "user.note"), "dir");
		EXPECT_EQ(acl_text("a", ACL_TYPE_ACCESS), "1:6,2:4:1000,4:4,10:4,20:0");
		EXPECT_EQ(acl_text("d", ACL_TYPE_DEFAULT), "1:7,2:5:1000,4:5,10:5,20:0");
		EXPECT_EQ(acl_text("b", ACL_TYPE_ACCESS), "none");
		// The same bytes the generator set, read back in the host's form.
		EXPECT_EQ(host_acl_value("a", XATTR_NAME_POSIX_ACL_ACCESS),
			  host_acl({{ACL_USER_OBJ, 6, U}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4, U}, {ACL_MASK, 4, U},
				    {ACL_OTHER, 0, U}}));
		auto names = xattr_names("a");
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, (std::vector<std::string>{"system.posix_acl_access", "user.color", "user.tag"}));
	});
	// A new attribute next to the tool's keeps both after a remount.
	ASSERT_EQ(setxattr("b", "user.color", "blue"), 0);
	now_and_after_remount([&] {
		EXPECT_EQ(getxattr("b", "user.color"), "blue");
		EXPECT_EQ(getxattr("a", "user.color"), "blue");
	});
}

// The tool's summary lists the attribute and reference nodes of the first
// block: the mount takes them from there (the datums then wait to be
// checked, which a node read in full never does) and reads the same values.
// A reference that a summary lists but whose node is damaged is dropped at
// the build: the mount goes on without it.
TEST_F(jffs2_acl, a_summary_listed_reference_with_a_bad_node_is_dropped)
{
	start(flash_mtd::NOR, 2u << 20, JFFS2_XATTR_SUM_IMAGE);
	umount(sb);
	sb = nullptr;
	auto &all = flash->flash.contents();
	long at = -1;
	for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_xref) <= flash->part && at < 0; ofs += 4) {
		const auto *rr = (const struct jffs2_raw_xref *)(all.data() + ofs);
		if (be16_to_cpu(rr->magic) == JFFS2_MAGIC_BITMASK && be16_to_cpu(rr->nodetype) == JFFS2_NODETYPE_XREF &&
		    crc32_le(0, rr, JFFS2_XREF_CRC_LEN) == be32_to_cpu(rr->node_crc))
			at = (long)ofs;
	}
	ASSERT_GE(at, 0);
	// Its inode number cleared, as programming over it would: the node CRC no longer matches.
	memset(all.data() + at + offsetof(struct jffs2_raw_xref, ino), 0, 4);
	log.clear();
	remount_all();
	EXPECT_TRUE(log.contains(fmt("node CRC failed at %#08x", (u32)at))) << log.joined();
	// One of the six attributes went with its reference.
	int kept = (getxattr("a", "user.tag") == "v1") + (getxattr("a", "user.color") == "blue") +
		   (getxattr("b", "user.tag") == "v1") + (getxattr("d", "user.note") == "dir") +
		   (acl_text("a", ACL_TYPE_ACCESS) == "1:6,2:4:1000,4:4,10:4,20:0") +
		   (acl_text("d", ACL_TYPE_DEFAULT) == "1:7,2:5:1000,4:5,10:5,20:0");
	EXPECT_EQ(kept, 5);
}

TEST_F(jffs2_acl, summaries_of_attribute_nodes_are_read)
{
	KlogCapture log;
	start(flash_mtd::NOR, 2u << 20, JFFS2_XATTR_SUM_IMAGE);
	EXPECT_TRUE(log.contains("5 of xdatum (5 unchecked, 0 orphan) and 6 of xref (0 dead, 0 orphan) found."))
		<< log.joined();
	EXPECT_FALSE(log.contains("Summary node crc error")) << log.joined();

	now_and_after_remount([&] {
		EXPECT_EQ(getxattr("a", "user.tag"), "v1");
		EXPECT_EQ(getxattr("a", "user.color"), "blue");
		EXPECT_EQ(getxattr("b", "user.tag"), "v1");
		EXPECT_EQ(getxattr("d", "user.note"), "dir");
		EXPECT_EQ(acl_text("a", ACL_TYPE_ACCESS), "1:6,2:4:1000,4:4,10:4,20:0");
		EXPECT_EQ(acl_text("d", ACL_TYPE_DEFAULT), "1:7,2:5:1000,4:5,10:5,20:0");
	});
}

} // namespace
