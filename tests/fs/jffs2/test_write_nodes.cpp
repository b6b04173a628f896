// The node writers and the inodes on a mounted medium: each change is
// made through the writers or the inode operations, the medium unmounted
// and scanned again by a new mount, and the nodes compared byte by byte.
// Data ranges, creation, links and removal with their versions, failed
// writes retried once, names with zero bytes; device numbers, link counts,
// attribute changes that grow, shrink, repeat a link's target or a
// device's number, clamp times, follow set-group-id directories, refuse
// ids the medium cannot hold; and the inodes collection fetches.
#include "vfs_env.h"
#include "support/kwarn.h"

#include <zelvo/cred.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/user_namespace.h>

namespace {

using namespace jffs2_vfs_env;
using jffs2_media::read_file;

// The partition is 4 MiB long. The same number bounds the node search in nodes(), and the offset
// of 1 MiB used in SetUp has to stay below it.
constexpr u64 kPart = 4u << 20;

// Holds one mounted file system at a time. Every remount_fresh replaces sb, so whatever came from
// the old mount (inodes, directory entries, the results of c() and root()) must be released or
// forgotten before it and fetched again after it.
struct jffs2_writers : vfs_suite {
	two_parts f{flash_mtd::NOR, kPart, read_file(JFFS2_VFS_IMAGE)};
	struct super_block *sb = nullptr;
	KlogCapture log;

	// Beside the image, in the next block: the character device 8:300, which needs the 4-byte form.
	void SetUp() override
	{
		// 8:300 in the wide form: 300 is 0x12c, its low byte 0x2c stays at the bottom, the major
		// goes in as 0x800 and the remaining 0x100 is shifted up by 12 to 0x100000. The sum
		// 0x0010082c is stored big-endian. The four bytes are the node's data, yet the inode's
		// size stays 0.
		jffs2_media::inode_fields wide;
		wide.ino = 100;
		wide.mode = S_IFCHR | 0600;
		wide.data = {0x00, 0x10, 0x08, 0x2c};
		wide.isize = 0;
		wide.dsize = 4;
		u8 *at = bytes().data() + (1u << 20);
		auto cm = jffs2_media::cleanmarker(), node = jffs2_media::inode_node(wide),
		     entry = jffs2_media::dirent_node(1, 100, 100, "wide", DT_CHR);
		// A block starts with its 12-byte clean marker, and nodes follow at 4-byte alignment: the
		// inode node of 68 + 4 = 72 bytes lies at 12, the entry at 84.
		memcpy(at, cm.data(), cm.size());
		memcpy(at + 12, node.data(), node.size());
		memcpy(at + 12 + PAD(node.size()), entry.data(), entry.size());
		// The mount comes last because the scan finds the hand-made nodes only if they are already
		// in the flash bytes.
		remount_fresh();
	}
	void TearDown() override
	{
		if (sb)
			umount(sb);
	}
	// Unmounts and mounts again: everything below comes from a new scan.
	void remount_fresh(unsigned int flags = 0)
	{
		if (sb)
			umount(sb);
		sb = mount("mtd:jffs2a", flags);
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
	}
	struct jffs2_sb_info *c() { return sbi(sb); }
	struct inode *root() { return d_inode(sb->s_root); }
	// A reference to the live flash array, not a copy: SetUp writes through it, and the node
	// searches see whatever the writers have put there so far.
	std::vector<u8> &bytes() { return f.flash.contents(); }

	// The number of name in directory dir (0: none).
	u32 lookup(struct inode *dir, const char *name)
	{
		// Walks the entries held in memory. One with number 0 stands for a removed name and is
		// passed over, so a result of 0 means that no live entry has the name.
		for (auto *fd = jffs2_inode_of(dir)->dents; fd; fd = fd->next)
			if (fd->ino && !strcmp((const char *)fd->name, name))
				return fd->ino;
		return 0;
	}
	// The inode, or null (the test has failed) when it cannot be read: callers
	// check for null rather than use an error pointer.
	struct inode *iget(u32 ino)
	{
		// The caller owns the reference and gives it back with iput.
		struct inode *inode = jffs2_iget(sb, ino);
		EXPECT_FALSE(IS_ERR(inode)) << ino;
		return IS_ERR(inode) ? nullptr : inode;
	}
	// A new regular file name in the root, made as the create operation makes one; its number.
	u32 create(const char *name, int *err = nullptr, struct jffs2_raw_inode *out = nullptr)
	{
		struct jffs2_raw_inode ri;
		// The new inode comes back still marked new and with its sem held; both are undone below.
		// On failure there is no inode to release, so the error is passed on and 0 returned.
		struct inode *inode = jffs2_new_inode(root(), S_IFREG | 0644, &ri);
		if (IS_ERR(inode)) {
			if (err)
				*err = (int)PTR_ERR(inode);
			return 0;
		}
		struct jffs2_inode_info *fi = jffs2_inode_of(inode);
		// The writer takes sem after its reservation, as the lock order wants.
		mutex_unlock(&fi->sem);
		struct qstr q = {};
		q.len = (u32)strlen(name);
		q.name = (const unsigned char *)name;
		int ret = jffs2_do_create(c(), jffs2_inode_of(root()), fi, &ri, &q);
		if (err)
			*err = ret;
		// Copied after the writer has run, so the caller sees the header as the writer left it,
		// not as jffs2_new_inode first filled it.
		if (out)
			*out = ri;
		// The number is read before iput, after which the inode may be gone.
		u32 ino = (u32)inode->i_number;
		unlock_new_inode(inode);
		iput(inode);
		return ret ? 0 : ino;
	}
	// Writes data at offset of inode ino as the file write path does; the bytes written.
	u32 write(u32 ino, u32 offset, const std::vector<u8> &data, int *err = nullptr)
	{
		struct inode *inode = iget(ino);
		if (!inode) {
			if (err)
				*err = -EIO;
			return 0;
		}
		// Mode and size are seeded from the inode and the rest starts at zero. The size is the one
		// before this write.
		struct jffs2_raw_inode ri = {};
		ri.mode = cpu_to_be32(inode->i_mode);
		ri.isize = cpu_to_be32((u32)inode->i_size);
		u32 retlen = 0;
		int ret = jffs2_write_inode_range(c(), jffs2_inode_of(inode), &ri, data.data(), offset, (u32)data.size(),
						  &retlen);
		if (err)
			*err = ret;
		// The size only ever grows here: 10000 bytes at offset 100 make it 10100, while a write
		// inside the file leaves it alone. Without this step an inode that stays cached would show
		// later calls the old size.
		if (!ret && offset + retlen > inode->i_size)
			inode->i_size = offset + retlen;
		iput(inode);
		return retlen;
	}
	int setattr(u32 ino, struct iattr ia)
	{
		struct inode *inode = iget(ino);
		if (!inode)
			return -EIO;
		// d_obtain_alias takes over the inode reference, so dput alone releases both; an iput here
		// would drop one reference too many. The iattr is passed by value, which lets a test reuse
		// its own for the next change.
		struct dentry *d = d_obtain_alias(inode);
		int ret = jffs2_setattr(&nop_mnt_idmap, d, &ia);
		dput(d);
		return ret;
	}
	// The file's bytes as a new mount reads them.
	std::vector<u8> contents(u32 ino)
	{
		struct inode *inode = iget(ino);
		if (!inode)
			return {};
		// The buffer starts as 0xa5 so that bytes the read fails to fill cannot pass for the zeros
		// of a hole.
		std::vector<u8> out((size_t)inode->i_size, 0xa5);
		EXPECT_EQ(jffs2_read_inode_range(c(), jffs2_inode_of(inode), out.data(), 0, (u32)out.size()), 0);
		iput(inode);
		return out;
	}
	// Takes in every version still on the flash, superseded ones too, since it searches the bytes
	// and not the mounted state.
	std::vector<raw_inode_node> nodes(u32 ino) { return inode_nodes(bytes(), ino, 0, kPart); }
	raw_inode_node newest(u32 ino)
	{
		auto all = nodes(ino);
		EXPECT_FALSE(all.empty());
		// Versions are big-endian on the medium and must be converted before they are compared.
		// The inode needs at least one node.
		return *std::max_element(all.begin(), all.end(), [](const auto &a, const auto &b) {
			return be32_to_cpu(a.ri.version) < be32_to_cpu(b.ri.version);
		});
	}
};

// The same seed gives the same bytes, and a shorter result is the start of a longer one: noise(10,
// 4) equals the first ten bytes of noise(100, 4), which the shrinking test relies on.
std::vector<u8> noise(size_t n, unsigned seed = 1)
{
	std::mt19937 rng(seed);
	std::vector<u8> v(n);
	for (auto &b : v)
		b = (u8)rng();
	return v;
}

TEST_F(jffs2_writers, create_writes_a_dataless_node_and_a_regular_entry)
{
	struct jffs2_raw_inode ri;
	u32 ino = create("new", nullptr, &ri);
	ASSERT_NE(ino, 0u);
	remount_fresh();
	auto in = nodes(ino);
	ASSERT_EQ(in.size(), 1u);
	EXPECT_EQ(be32_to_cpu(in[0].ri.version), 1u);
	EXPECT_EQ(be32_to_cpu(in[0].ri.dsize), 0u);
	// 68 bytes is the bare inode header: no data follows it.
	EXPECT_EQ(be32_to_cpu(in[0].ri.totlen), 68u);
	EXPECT_EQ(be32_to_cpu(in[0].ri.mode), S_IFREG | 0644u);
	bool found = false;
	for (const auto &rd : dirent_nodes(bytes(), 1))
		if (be32_to_cpu(rd.ino) == ino) {
			found = true;
			EXPECT_EQ(rd.type, DT_REG);
			// Both fields are big-endian, so they compare without conversion. Entry and inode must
			// carry the same creation time.
			EXPECT_EQ(rd.mctime, in[0].ri.ctime);
			EXPECT_EQ(rd.mctime, ri.ctime);
		}
	EXPECT_TRUE(found);
	EXPECT_EQ(lookup(root(), "new"), ino);
	struct inode *inode = iget(ino);
	ASSERT_TRUE(inode);
	EXPECT_EQ(inode->i_size, 0);
	EXPECT_EQ(inode->i_nlink, 1u);
	iput(inode);
}

TEST_F(jffs2_writers, a_range_is_split_at_page_boundaries_with_rising_versions)
{
	u32 ino = create("range");
	ASSERT_NE(ino, 0u);
	auto data = noise(10000);
	EXPECT_EQ(write(ino, 100, data), 10000u);
	remount_fresh();
	auto in = nodes(ino);
	ASSERT_EQ(in.size(), 4u) << "the data-less first node and three data nodes";
	// Offset, length and file size of the data nodes. The first stops at the page end, 100 + 3996
	// = 4096; the lengths add up to 10000; each size is the node's own end, so a cut between two
	// nodes leaves a consistent shorter file.
	const u32 want[][3] = {{100, 3996, 4096}, {4096, 4096, 8192}, {8192, 1908, 10100}};
	for (int i = 0; i < 3; i++) {
		const auto &ri = in[i + 1].ri;
		SCOPED_TRACE(i);
		// Creation used version 1, so the data nodes carry 2, 3 and 4.
		EXPECT_EQ(be32_to_cpu(ri.version), 2u + i);
		EXPECT_EQ(be32_to_cpu(ri.offset), want[i][0]);
		EXPECT_EQ(be32_to_cpu(ri.dsize), want[i][1]);
		EXPECT_EQ(be32_to_cpu(ri.isize), want[i][2]);
		EXPECT_EQ(ri.compr, JFFS2_COMPR_NONE) << "noise does not shrink";
	}
	auto got = contents(ino);
	ASSERT_EQ(got.size(), 10100u);
	// Bytes 0 to 99 were never written and have no node; they must still read as zeros.
	EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 100, [](u8 b) { return b == 0; }));
	EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 100));
	// The first node carried the metadata alone: the data made it obsolete.
	struct inode *inode = iget(ino);
	ASSERT_TRUE(inode);
	EXPECT_EQ(jffs2_inode_of(inode)->metadata, nullptr);
	iput(inode);
}

TEST_F(jffs2_writers, a_chunk_the_block_cannot_hold_is_stored_short_and_continued)
{
	u32 ino = create("long");
	ASSERT_NE(ino, 0u);
	// Over three blocks: every block's end cuts a chunk short, unless it lands exactly.
	auto data = noise(3 * kSector, 2);
	EXPECT_EQ(write(ino, 0, data), data.size());
	remount_fresh();
	auto in = nodes(ino);
	// Version order is the order of writing, whichever blocks the nodes went to.
	std::sort(in.begin(), in.end(),
		  [](const auto &a, const auto &b) { return be32_to_cpu(a.ri.version) < be32_to_cpu(b.ri.version); });
	u32 next = 0, cut = 0;
	for (const auto &n : in) {
		u32 ofs = be32_to_cpu(n.ri.offset), dsize = be32_to_cpu(n.ri.dsize);
		if (!dsize)
			continue;
		EXPECT_EQ(ofs, next) << "each node continues where the last stopped";
		// The last byte decides, hence the - 1: a node of 3996 bytes at 100 ends at 4096, but its
		// last byte 4095 is still in page 0.
		EXPECT_EQ(ofs / 4096, (ofs + dsize - 1) / 4096) << "no node crosses a page";
		// Counts nodes that stop inside a page. The piece that completes a cut chunk is also
		// shorter than 4096 but ends on the page boundary, so it is not counted.
		if (dsize < 4096 && (ofs + dsize) % 4096)
			cut++;
		next = ofs + dsize;
	}
	EXPECT_EQ(next, data.size());
	EXPECT_GE(cut, 1u);
	EXPECT_EQ(contents(ino), data);
}

TEST_F(jffs2_writers, a_short_write_is_retried_once_as_a_new_version)
{
	u32 ino = create("retry");
	ASSERT_NE(ino, 0u);
	// Taken before the write, because this is where the failing node will start.
	u32 at = jffs2_write_pos(c(), c()->nextblock);
	// The node is 68 + 1000 = 1068 bytes long; 100 of them let the header and 32 data bytes
	// through before the write fails.
	f.flash.write_budget = 100;
	auto data = noise(1000, 3);
	int err = 0;
	EXPECT_EQ(write(ino, 0, data, &err), 1000u);
	EXPECT_EQ(err, 0);
	EXPECT_TRUE(log.contains(fmt("jffs2: Write of 1068 bytes at 0x%08x failed. returned -5, retlen 100", at)))
		<< log.joined();
	// The partial node is recorded obsolete, so nothing is written over it.
	struct jffs2_eraseblock *jeb = &c()->blocks[at / c()->sector_size];
	struct jffs2_raw_node_ref *partial = nullptr;
	for (auto *ref = jeb->first_node; ref; ref = jffs2_ref_successor(ref))
		if (jffs2_ref_ofs(ref) == at)
			partial = ref;
	ASSERT_NE(partial, nullptr);
	EXPECT_TRUE(jffs2_ref_is_obsolete(partial));
	// The space of the whole intended node is given up, not just the 100 bytes that were written.
	EXPECT_EQ(ref_totlen(c(), jeb, partial), PAD(1068u));
	remount_fresh();
	auto in = nodes(ino);
	// The partial node's header made it out whole, with the version it had.
	ASSERT_EQ(in.size(), 3u);
	EXPECT_EQ(in[1].ofs, at);
	EXPECT_EQ(be32_to_cpu(in[1].ri.version), 2u);
	EXPECT_EQ(be32_to_cpu(in[2].ri.version), 3u);
	EXPECT_EQ(in[2].ofs, at + PAD(1068));
	// Version 3 covers the same range as the broken version 2, so nothing of the partial node
	// shows.
	EXPECT_EQ(contents(ino), data);

	// Nothing reached the flash: nothing is marked, and the retry still lands.
	u32 at2 = jffs2_write_pos(c(), c()->nextblock);
	f.flash.write_budget = 0;
	EXPECT_EQ(write(ino, 1000, data, &err), 1000u);
	EXPECT_TRUE(log.contains(fmt(
		"jffs2: Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero", at2)));
	remount_fresh();
	auto last = newest(ino);
	// Creation, the partial node, its retry and the last retry. The write that failed with nothing
	// on the flash left no node behind.
	EXPECT_EQ(nodes(ino).size(), 4u);
	EXPECT_EQ(last.ofs, at2) << "the retry wrote where nothing had been";
	EXPECT_EQ(be32_to_cpu(last.ri.version), 5u) << "4 was used by the failed write";
}

TEST_F(jffs2_writers, links_and_removal_write_entries_with_the_directory_versions)
{
	u32 ino = create("one");
	ASSERT_NE(ino, 0u);
	struct jffs2_inode_info *rootf = jffs2_inode_of(root());
	// Entries take their versions from the directory's inode: the link gets v + 1 and the deletion
	// v + 2.
	u32 v = rootf->highest_version;
	ASSERT_EQ(jffs2_do_link(c(), rootf, ino, DT_REG, "two", 3, 1234), 0);
	EXPECT_EQ(rootf->highest_version, v + 1);
	struct inode *inode = iget(ino);
	ASSERT_TRUE(inode);
	ASSERT_EQ(jffs2_do_unlink(c(), rootf, "one", 3, jffs2_inode_of(inode), 1235), 0);
	// jffs2_do_link wrote the second entry without raising the inode's count, so the single
	// removal takes it from 1 to 0 although "two" still names the inode. The remount below finds
	// the link from the entries.
	EXPECT_EQ(jffs2_inode_of(inode)->inocache->pino_nlink, 0u) << "one link counted down";
	iput(inode);
	remount_fresh();
	EXPECT_EQ(lookup(root(), "one"), 0u);
	EXPECT_EQ(lookup(root(), "two"), ino);
	bool deletion = false;
	// The deletion entry has inode number 0, so it is recognised by its version and name length
	// instead.
	for (const auto &rd : dirent_nodes(bytes(), 1))
		if (rd.nsize == 3 && be32_to_cpu(rd.version) == v + 2) {
			deletion = true;
			EXPECT_EQ(rd.ino, 0u);
			EXPECT_EQ(rd.type, 0);
			EXPECT_EQ(be32_to_cpu(rd.mctime), 1235u);
		}
	EXPECT_TRUE(deletion);
}

TEST_F(jffs2_writers, removing_a_directory_with_live_entries_warns_and_clears_them)
{
	u32 a = lookup(root(), "a");
	ASSERT_NE(a, 0u);
	struct inode *dir = iget(a);
	ASSERT_TRUE(dir);
	// Looked up first, because the removal empties the directory's entry list. Calling the writer
	// directly goes past the emptiness check that a normal rmdir makes.
	u32 x = lookup(dir, "x");
	ASSERT_EQ(jffs2_do_unlink(c(), jffs2_inode_of(root()), "a", 1, jffs2_inode_of(dir), 0), 0);
	EXPECT_TRUE(log.contains(fmt("jffs2: Deleting inode #%u with active dentry \"x\"->ino #%u", a, x))) << log.joined();
	EXPECT_EQ(jffs2_inode_of(dir)->dents, nullptr);
	EXPECT_EQ(jffs2_inode_of(dir)->inocache->pino_nlink, 0u);
	iput(dir);
}

TEST_F(jffs2_writers, a_name_with_a_zero_byte_is_refused)
{
	ktest_expect_warning("fs/jffs2/write_nodes.cpp:");
	u32 dirty = c()->dirty_size, used = c()->used_size;
	// The length 3 is passed explicitly; strlen would stop at the zero byte and report 1.
	EXPECT_EQ(jffs2_do_link(c(), jffs2_inode_of(root()), 2, DT_REG, "a\0b", 3, 0), -EIO);
	EXPECT_TRUE(log.contains("jffs2: Error in jffs2_write_dirent() -- name contains zero bytes!"));
	EXPECT_TRUE(log.contains("jffs2: Directory inode #1, name at *0x")) << log.joined();
	EXPECT_EQ(c()->dirty_size, dirty);
	EXPECT_EQ(c()->used_size, used) << "nothing written";
}

TEST(jffs2_device_numbers, two_bytes_when_they_fit_else_four)
{
	// The short form needs both numbers to fit a byte, so 8:256 and 256:0 are the first past the
	// limit on either side. 256:0 gives 256 << 8 = 0x00010000; the last row is the largest 12-bit
	// major and 20-bit minor.
	const struct {
		unsigned int major, minor;
		std::vector<u8> bytes;
	} cases[] = {
		{8, 1, {0x08, 0x01}},
		{8, 300, {0x00, 0x10, 0x08, 0x2c}},
		{8, 256, {0x00, 0x10, 0x08, 0x00}},
		{255, 255, {0xff, 0xff}},
		{256, 0, {0x00, 0x01, 0x00, 0x00}},
		{0xfff, 0xfffff, {0xff, 0xff, 0xff, 0xff}},
	};
	for (const auto &t : cases) {
		union jffs2_device_node jdev;
		int len = jffs2_encode_dev(&jdev, MKDEV(t.major, t.minor));
		EXPECT_EQ(std::vector<u8>((u8 *)&jdev, (u8 *)&jdev + len), t.bytes) << t.major << ":" << t.minor;
		EXPECT_EQ(jffs2_decode_dev(&jdev, len), MKDEV(t.major, t.minor));
	}
}

TEST_F(jffs2_writers, inodes_read_with_link_counts_device_numbers_and_targets)
{
	EXPECT_EQ(root()->i_nlink, 5u) << "2, two subdirectories, and the root's own";
	struct inode *a = iget(lookup(root(), "a")), *b = iget(lookup(root(), "b"));
	ASSERT_TRUE(a && b);
	// Two plus two subdirectories; b has none and stays at 2. The root alone counts one more.
	EXPECT_EQ(a->i_nlink, 4u);
	EXPECT_EQ(b->i_nlink, 2u);
	EXPECT_EQ(a->i_op, &jffs2_dir_inode_operations);
	iput(a);
	iput(b);
	struct inode *dev = iget(lookup(root(), "sda1")), *wide = iget(lookup(root(), "wide"));
	ASSERT_TRUE(dev && wide);
	EXPECT_TRUE(S_ISBLK(dev->i_mode));
	EXPECT_EQ(dev->i_devno, MKDEV(8, 1));
	EXPECT_TRUE(S_ISCHR(wide->i_mode));
	EXPECT_EQ(wide->i_devno, MKDEV(8, 300));
	iput(dev);
	iput(wide);
	struct inode *link = iget(lookup(root(), "link"));
	ASSERT_TRUE(link);
	EXPECT_TRUE(S_ISLNK(link->i_mode));
	EXPECT_STREQ(link->i_special.i_link, "hello");
	iput(link);
	struct inode *hello = iget(lookup(root(), "hello"));
	ASSERT_TRUE(hello);
	EXPECT_EQ(hello->i_size, 21);
	// Counted in 512-byte units, rounded up: 21 bytes take one.
	EXPECT_EQ(hello->i_sectors, 1u);
	EXPECT_EQ(hello->i_map->a_ops, &jffs2_file_address_operations);
	iput(hello);
}

// A link's target and a device's number live in the data of one node. A mode change writes a newer
// node that replaces it, so that node must carry the data again or the next mount would lose it.
TEST_F(jffs2_writers, mode_changes_repeat_a_link_target_and_a_device_number)
{
	for (const char *name : {"link", "wide"}) {
		u32 ino = lookup(root(), name);
		struct inode *inode = iget(ino);
		ASSERT_TRUE(inode);
		struct iattr ia = {};
		ia.ia_valid = ATTR_MODE;
		// The type bits are kept and only the permissions change.
		ia.ia_mode = (umode_t)((inode->i_mode & S_IFMT) | 0600);
		iput(inode);
		ASSERT_EQ(setattr(ino, ia), 0) << name;
		auto n = newest(ino);
		EXPECT_EQ(be32_to_cpu(n.ri.mode) & 07777, 0600u);
		if (!strcmp(name, "link"))
			EXPECT_EQ(std::string(n.data.begin(), n.data.end()), "hello");
		else
			EXPECT_EQ(n.data, (std::vector<u8>{0x00, 0x10, 0x08, 0x2c}));
	}
	remount_fresh();
	struct inode *link = iget(lookup(root(), "link"));
	ASSERT_TRUE(link);
	EXPECT_STREQ(link->i_special.i_link, "hello");
	iput(link);
	struct inode *wide = iget(lookup(root(), "wide"));
	ASSERT_TRUE(wide);
	EXPECT_EQ(wide->i_devno, MKDEV(8, 300));
	EXPECT_EQ(wide->i_mode & 07777, 0600);
	iput(wide);
}

TEST_F(jffs2_writers, growth_is_one_hole_node_and_shrinking_cuts_the_data)
{
	u32 ino = create("sized");
	ASSERT_EQ(write(ino, 0, noise(100, 4)), 100u);
	struct iattr ia = {};
	ia.ia_valid = ATTR_SIZE;
	ia.ia_size = 5000;
	ASSERT_EQ(setattr(ino, ia), 0);
	// The hole runs from the old end to the new one, 5000 - 100 = 4900 bytes, and stores no data,
	// hence csize 0.
	auto n = newest(ino);
	EXPECT_EQ(n.ri.compr, JFFS2_COMPR_ZERO);
	EXPECT_EQ(be32_to_cpu(n.ri.offset), 100u);
	EXPECT_EQ(be32_to_cpu(n.ri.dsize), 4900u);
	EXPECT_EQ(be32_to_cpu(n.ri.csize), 0u);
	EXPECT_EQ(be32_to_cpu(n.ri.isize), 5000u);
	remount_fresh();
	auto got = contents(ino);
	ASSERT_EQ(got.size(), 5000u);
	EXPECT_EQ(std::vector<u8>(got.begin(), got.begin() + 100), noise(100, 4));
	EXPECT_TRUE(std::all_of(got.begin() + 100, got.end(), [](u8 b) { return b == 0; }));

	ia.ia_size = 10;
	ASSERT_EQ(setattr(ino, ia), 0);
	struct inode *inode = iget(ino);
	ASSERT_TRUE(inode);
	EXPECT_EQ(inode->i_size, 10);
	EXPECT_EQ(inode->i_sectors, 1u);
	iput(inode);
	// The cut must hold on the medium too: a fresh scan still meets the node with all 100 bytes
	// and has to stop at 10.
	remount_fresh();
	EXPECT_EQ(contents(ino), noise(10, 4));
}

// One failed write that also raises the normal write reserve out of reach: only a deletion retry succeeds.
static int (*real_write)(struct mtd_info *, loff_t, size_t, size_t *, const u8 *);
// Non-null arms one failure. failing_write clears it, so the retry reaches the real driver.
static struct jffs2_sb_info *starve;
static int failing_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	if (starve) {
		// More blocks than the medium has, so no normal reservation can succeed. It is raised
		// during the write and not before, because the first reservation must still pass for the
		// retry to be the one that meets it.
		starve->resv_blocks_write = (u8)(starve->nr_blocks + 1);
		starve = nullptr;
		*retlen = 0;
		return -EIO;
	}
	return real_write(mtd, to, len, retlen, buf);
}

TEST_F(jffs2_writers, truncation_to_nothing_retries_with_the_deletion_reserve)
{
	u32 ino = create("cut");
	ASSERT_EQ(write(ino, 0, noise(100, 5)), 100u);
	struct mtd_info *master = f.flash.mtd();
	real_write = master->write;
	// The hook sits on the master device, under the partition, and stays for both truncations.
	master->write = failing_write;
	u8 resv = c()->resv_blocks_write;

	// To 10: the retry is a normal write, which the raised reserve refuses.
	struct iattr ia = {};
	ia.ia_valid = ATTR_SIZE;
	ia.ia_size = 10;
	starve = c();
	EXPECT_EQ(setattr(ino, ia), -ENOSPC);
	// Put back before anything else needs space.
	c()->resv_blocks_write = resv;
	struct inode *inode = iget(ino);
	ASSERT_TRUE(inode);
	EXPECT_EQ(inode->i_size, 100) << "unchanged";
	iput(inode);

	ia.ia_size = 0;
	starve = c();
	// The same failure and the same raised reserve, yet this succeeds: cutting to zero retries as
	// a deletion, which the write reserve does not hold back.
	EXPECT_EQ(setattr(ino, ia), 0);
	c()->resv_blocks_write = resv;
	master->write = real_write;
	inode = iget(ino);
	ASSERT_TRUE(inode);
	EXPECT_EQ(inode->i_size, 0);
	iput(inode);
	remount_fresh();
	EXPECT_EQ(contents(ino).size(), 0u);
}

TEST_F(jffs2_writers, times_are_clamped_to_32_bits)
{
	u32 ino = lookup(root(), "hello");
	struct iattr ia = {};
	ia.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
	// Below range, above range and the largest value that fits. Plain truncation would turn
	// 0x100000005 into 5; clamping gives 0xffffffff.
	ia.ia_atime.tv_sec = -5;
	ia.ia_mtime.tv_sec = 0x100000005LL;
	ia.ia_ctime.tv_sec = 0xffffffffLL;
	ASSERT_EQ(setattr(ino, ia), 0);
	auto n = newest(ino);
	EXPECT_EQ(be32_to_cpu(n.ri.atime), 0u);
	EXPECT_EQ(be32_to_cpu(n.ri.mtime), 0xffffffffu);
	EXPECT_EQ(be32_to_cpu(n.ri.ctime), 0xffffffffu);
	struct inode *inode = iget(ino);
	ASSERT_TRUE(inode);
	EXPECT_EQ(inode->i_atime_ts.tv_sec, 0);
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, 0xffffffffLL);
	iput(inode);
}

// The calling task's file-system ids for a while.
struct as_ids {
	const struct cred *old;
	struct cred *cred;
	as_ids(uid_t uid, gid_t gid)
	{
		cred = prepare_creds();
		cred->fsuid = make_kuid(&init_user_ns, uid);
		cred->fsgid = make_kgid(&init_user_ns, gid);
		old = override_creds(cred);
	}
	~as_ids()
	{
		revert_creds(old);
		put_cred(cred);
	}
};

TEST_F(jffs2_writers, new_inodes_follow_a_set_group_id_directory)
{
	struct jffs2_raw_inode ri;
	// Makes an inode and drops it without writing a node or a name. Mode and group are read before
	// iput; ri is shared, so a check on it sees the latest call.
	auto made = [&](umode_t mode) {
		struct inode *inode = jffs2_new_inode(root(), mode, &ri);
		EXPECT_FALSE(IS_ERR(inode));
		umode_t m = inode->i_mode;
		gid_t g = from_kgid(&init_user_ns, inode->i_owner_gid);
		mutex_unlock(&jffs2_inode_of(inode)->sem);
		unlock_new_inode(inode);
		iput(inode);
		return std::make_pair(m, g);
	};
	as_ids ids(7, 9);
	EXPECT_EQ(made(S_IFDIR | 0755).second, 9u) << "the task's group";
	EXPECT_EQ(be16_to_cpu(ri.uid), 7u);

	// Changes the root in memory only; no node is written for it.
	root()->i_mode |= S_ISGID;
	root()->i_owner_gid = make_kgid(&init_user_ns, 100);
	auto file = made(S_IFREG | 0644);
	EXPECT_EQ(file.second, 100u);
	// Both kinds take the directory's group, but the bit passes on to directories alone, so that
	// trees below them keep the group.
	EXPECT_FALSE(file.first & S_ISGID);
	auto dir = made(S_IFDIR | 0755);
	EXPECT_EQ(dir.second, 100u);
	EXPECT_TRUE(dir.first & S_ISGID);
	EXPECT_EQ(be16_to_cpu(ri.gid), 100u);
	root()->i_mode &= ~S_ISGID;
}

TEST_F(jffs2_writers, ids_wider_than_16_bits_are_refused)
{
	u32 ino = lookup(root(), "hello");
	// 65535 is the largest id the 16-bit fields hold; 65536 would be cut to 0, which is root, so
	// it must be refused and not truncated.
	const struct {
		unsigned int valid;
		uid_t uid;
		gid_t gid;
		int result;
	} cases[] = {
		{ATTR_UID, 65535, 0, 0}, {ATTR_UID, 65536, 0, -EOVERFLOW},
		{ATTR_GID, 0, 65535, 0}, {ATTR_GID, 0, 65536, -EOVERFLOW},
	};
	for (const auto &t : cases) {
		struct iattr ia = {};
		ia.ia_valid = t.valid;
		ia.ia_vfsuid = make_kuid(&init_user_ns, t.uid);
		ia.ia_vfsgid = make_kgid(&init_user_ns, t.gid);
		EXPECT_EQ(setattr(ino, ia), t.result) << t.uid << " " << t.gid;
	}
	int err = 0;
	{
		// The inner scopes bound the credentials, so each creation starts from the task's own ids.
		as_ids ids(65535, 65535);
		EXPECT_NE(create("widest-ids", &err), 0u);
		EXPECT_EQ(err, 0);
	}
	{
		as_ids ids(65536, 0);
		EXPECT_EQ(create("wide-owner", &err), 0u);
		EXPECT_EQ(err, -EOVERFLOW);
	}
	{
		as_ids ids(0, 65536);
		EXPECT_EQ(create("wide-group", &err), 0u);
		EXPECT_EQ(err, -EOVERFLOW);
	}
	remount_fresh();
	// The refusal comes before any entry is written, so a new scan finds no such name.
	EXPECT_EQ(lookup(root(), "wide-owner"), 0u);
	struct inode *inode = iget(ino);
	EXPECT_EQ(from_kuid(&init_user_ns, inode->i_owner_uid), 65535u) << "the last accepted owner";
	EXPECT_EQ(from_kgid(&init_user_ns, inode->i_owner_gid), 65535u);
	iput(inode);
}

TEST_F(jffs2_writers, collection_fetches_inodes_without_reading_unlinked_ones)
{
	mutex_lock(&c()->alloc_sem);
	EXPECT_EQ(jffs2_gc_fetch_inode(c(), 9999, 1), nullptr) << "no such number";
	u32 ino = lookup(root(), "hello");
	struct jffs2_inode_cache *ic = jffs2_get_ino_cache(c(), ino);
	ASSERT_NE(ic, nullptr);
	u16 state = ic->state;
	// Makes the number look known but not in memory. For an unlinked inode, reading it in just for
	// the collector is pointless, so the fetch gives null.
	ic->state = INO_STATE_CHECKEDABSENT;
	EXPECT_EQ(jffs2_gc_fetch_inode(c(), (int)ino, 1), nullptr);
	EXPECT_EQ(ilookup(sb, ino), nullptr) << "not read";
	// Restored before the next fetch, which passes 0 for unlinked and does read the inode.
	ic->state = state;
	struct jffs2_inode_info *fi = jffs2_gc_fetch_inode(c(), (int)ino, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(fi));
	EXPECT_EQ(fi->vfs_inode.i_number, ino);
	// In memory now: an unlinked fetch takes it as it is.
	EXPECT_EQ(jffs2_gc_fetch_inode(c(), (int)ino, 1), fi);
	// One release for each of the two fetches that returned the inode.
	jffs2_gc_release_inode(c(), fi);
	jffs2_gc_release_inode(c(), fi);
	mutex_unlock(&c()->alloc_sem);
}

} // namespace
