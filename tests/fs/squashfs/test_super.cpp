// Squashfs mounts of images made by mksquashfs, whole and patched: the
// super block checks with their messages, the tables, the options, statfs,
// and the inodes an image holds.
#include <unistd.h>

#include "sqfs_test.h"

#include <zelvo/fault_inject.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>
#include <zelvo/statfs.h>
#include <zelvo/stat.h>
#include <zelvo/uidgid.h>

namespace {

using squashfs_super = sqfs_test;

TEST_F(squashfs_super, mounts_on_either_device_block_size)
{
	for (unsigned int devblk : { 1024u, 4096u }) {
		SCOPED_TRACE(devblk);
		struct super_block *sb = nullptr;
		ASSERT_EQ(mount_image(sqfs_image("base"), devblk, &sb), 0);
		struct squashfs_sb_info *msblk = squashfs_sbi(sb);
		EXPECT_TRUE(sb->s_flags & SB_RDONLY);
		EXPECT_EQ(sb->s_magic, 0x73717368u);
		EXPECT_EQ(msblk->devblksize, (int)devblk);
		// Partial device pages are kept only when a device block is a page.
		EXPECT_EQ(msblk->cache_mapping != nullptr, devblk == 4096);
		EXPECT_NE(msblk->fragment_cache, nullptr);
		EXPECT_EQ(msblk->read_page->entries, 1);
		EXPECT_EQ(msblk->block_cache->entries, 8);
		struct inode *root = d_inode(sb->s_root);
		EXPECT_TRUE(S_ISDIR(root->i_mode));
		EXPECT_EQ(root->i_mode & 07777, 0755u);
	}
}

TEST_F(squashfs_super, wrong_magic_is_reported_unless_silent)
{
	sqfs_bytes img = sqfs_image("base");
	sqfs_put(img, SB_MAGIC, 4, 0x73717369);
	KlogCapture log;
	EXPECT_EQ(mount_image(img, 1024, nullptr, {}, SB_SILENT), -EINVAL);
	EXPECT_FALSE(log.contains("Can't find a SQUASHFS superblock"));
	EXPECT_EQ(mount_image(img), -EINVAL);
	EXPECT_TRUE(log.contains("Can't find a SQUASHFS superblock on " + std::string(disk->disk.disk_name)));
}

TEST_F(squashfs_super, versions_other_than_4_0_are_refused)
{
	struct {
		int major, minor;
		const char *message;
		bool update;
	} cases[] = {
		{ 3, 1, "Major/Minor mismatch, older Squashfs 3.1 filesystems are unsupported", false },
		{ 4, 1, "Major/Minor mismatch, trying to mount newer 4.1 filesystem", true },
		{ 5, 0, "Major/Minor mismatch, trying to mount newer 5.0 filesystem", true },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.message);
		sqfs_bytes img = sqfs_image("base");
		sqfs_put(img, SB_MAJOR, 2, (u64)c.major);
		sqfs_put(img, SB_MINOR, 2, (u64)c.minor);
		KlogCapture log;
		EXPECT_EQ(mount_image(img), -EINVAL);
		EXPECT_TRUE(log.contains(c.message)) << log.joined();
		EXPECT_EQ(log.contains("Please update your kernel"), c.update);
	}
	// A negative minor is older than 0: accepted.
	sqfs_bytes img = sqfs_image("base");
	sqfs_put(img, SB_MINOR, 2, 0xffff);
	EXPECT_EQ(mount_image(img), 0);
}

TEST_F(squashfs_super, block_size_limits)
{
	// Real images at both ends of the range.
	for (const char *name : { "b4096", "b1m" }) {
		SCOPED_TRACE(name);
		EXPECT_EQ(mount_image(sqfs_image(name)), 0);
	}
	struct {
		u32 size;
		u16 log;
		const char *message;
	} cases[] = {
		{ 2048, 11, "Page size > filesystem block size (4096).  This is currently not supported!" },
		{ 2097152, 21, "squashfs image failed sanity check" },
		{ 131072, 16, "squashfs image failed sanity check" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.size);
		sqfs_bytes img = sqfs_image("base");
		sqfs_put(img, SB_BLOCK_SIZE, 4, c.size);
		sqfs_put(img, SB_BLOCK_LOG, 2, c.log);
		KlogCapture log;
		EXPECT_EQ(mount_image(img), -EINVAL);
		EXPECT_TRUE(log.contains(c.message)) << log.joined();
	}
	// A block log past 20 with a size in range fails without a message.
	sqfs_bytes img = sqfs_image("base");
	sqfs_put(img, SB_BLOCK_LOG, 2, 21);
	KlogCapture log;
	EXPECT_EQ(mount_image(img), -EINVAL);
	EXPECT_FALSE(log.contains("sanity"));
}

// A root reference whose offset is its metadata block's length points past the block's last byte.
TEST_F(squashfs_super, root_offset_at_the_end_of_its_block_cannot_be_read)
{
	sqfs_bytes img = sqfs_image("plain");
	u64 table = sqfs_get(img, SB_INODE_TABLE, 8);
	u64 root = sqfs_get(img, SB_ROOT, 8);
	ASSERT_EQ(root >> 16, 0u) << "the root's record is in the first block";
	u64 length = sqfs_get(img, (size_t)table, 2) & 0x7fff;
	sqfs_put(img, SB_ROOT, 8, length);
	EXPECT_EQ(mount_image(img), -EIO);
}

TEST_F(squashfs_super, root_offset_8192_passes_the_check_and_8193_fails_it)
{
	for (u64 offset : { 8192u, 8193u }) {
		SCOPED_TRACE(offset);
		sqfs_bytes img = sqfs_image("base");
		sqfs_put(img, SB_ROOT, 8, (sqfs_get(img, SB_ROOT, 8) & ~0xffffULL) | offset);
		KlogCapture log;
		int err = mount_image(img);
		EXPECT_EQ(log.contains("squashfs image failed sanity check"), offset == 8193) << log.joined();
		// 8192 lies past the end of the root's metadata block: the inode read fails.
		EXPECT_EQ(err, offset == 8193 ? -EINVAL : -EIO);
	}
}

TEST_F(squashfs_super, extended_attributes_are_ignored)
{
	sqfs_bytes img = sqfs_image("xattrs");
	ASSERT_NE(sqfs_get(img, 56, 8), ~0ULL) << "mksquashfs stored no attribute table";
	KlogCapture log;
	struct super_block *sb = nullptr;
	EXPECT_EQ(mount_image(img, 1024, &sb), 0);
	EXPECT_TRUE(log.contains("Xattrs in filesystem, these will be ignored"));
	EXPECT_TRUE(log.contains("unable to read xattr id index table"));
	ASSERT_NE(sb, nullptr);
	EXPECT_EQ(squashfs_sbi(sb)->xattr_id_table, nullptr);
	// The attribute table bounds the id index: a header that cannot be read fails the mount.
	sqfs_put(img, 56, 8, sqfs_get(img, SB_BYTES_USED, 8) - 8);
	EXPECT_EQ(mount_image(img), -EIO);
}

TEST_F(squashfs_super, id_index_must_fill_the_gap_to_the_next_table)
{
	struct {
		const char *what;
		void (*patch)(sqfs_bytes &);
	} cases[] = {
		// One entry longer than the gap.
		{ "longer", [](sqfs_bytes &img) { sqfs_put(img, SB_ID_TABLE, 8, sqfs_get(img, SB_ID_TABLE, 8) - 8); } },
		// One entry shorter: the image ends 8 bytes past the index.
		{ "shorter", [](sqfs_bytes &img) { sqfs_put(img, SB_BYTES_USED, 8, sqfs_get(img, SB_BYTES_USED, 8) + 8); } },
		{ "no ids", [](sqfs_bytes &img) { sqfs_put(img, SB_IDS, 2, 0); } },
		// The id block must lie below the index, within one metadata block.
		{ "entry above", [](sqfs_bytes &img) {
			  size_t at = (size_t)sqfs_get(img, SB_ID_TABLE, 8);
			  sqfs_put(img, at, 8, at);
		  } },
		{ "entry too far below", [](sqfs_bytes &img) {
			  size_t at = (size_t)sqfs_get(img, SB_ID_TABLE, 8);
			  sqfs_put(img, at, 8, at - 8195);
		  } },
	};
	// The large image: its id table lies well above the first 8 KiB.
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sqfs_bytes img = sqfs_image("plain");
		c.patch(img);
		KlogCapture log;
		EXPECT_EQ(mount_image(img), -EINVAL);
		EXPECT_TRUE(log.contains("unable to read id index table")) << log.joined();
	}
	// At the limit: 8194 below the index still passes its check.
	sqfs_bytes img = sqfs_image("plain");
	size_t at = (size_t)sqfs_get(img, SB_ID_TABLE, 8);
	sqfs_put(img, at, 8, at - 8194);
	KlogCapture log;
	mount_image(img);
	EXPECT_FALSE(log.contains("unable to read id index table"));
}

TEST_F(squashfs_super, fragment_cache_only_with_fragments)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("nofrag"), 1024, &sb), 0);
	EXPECT_EQ(squashfs_sbi(sb)->fragment_cache, nullptr);
	EXPECT_EQ(squashfs_sbi(sb)->fragment_index, nullptr);
	ASSERT_EQ(mount_image(sqfs_image("base"), 1024, &sb), 0);
	EXPECT_EQ(squashfs_sbi(sb)->fragment_cache->entries, 3);
	// The last fragment is looked up; one past it is refused.
	u64 block = 0;
	unsigned int fragments = squashfs_sbi(sb)->fragments;
	ASSERT_GT(fragments, 0u);
	EXPECT_GE(squashfs_fragment_lookup(sb, fragments - 1, &block), 0);
	EXPECT_EQ(squashfs_fragment_lookup(sb, fragments, &block), -EIO);

	// An index whose first entry is the index itself is refused.
	sqfs_bytes img = sqfs_image("base");
	const size_t SB_FRAGMENT_TABLE = 80;
	size_t at = (size_t)sqfs_get(img, SB_FRAGMENT_TABLE, 8);
	sqfs_put(img, at, 8, at);
	KlogCapture log;
	EXPECT_EQ(mount_image(img), -EINVAL);
	EXPECT_TRUE(log.contains("unable to read fragment index table")) << log.joined();
}

TEST_F(squashfs_super, only_xz_is_supported)
{
	KlogCapture log;
	EXPECT_EQ(mount_image(sqfs_image("gzip")), -EINVAL);
	EXPECT_TRUE(log.contains("Filesystem uses \"zlib\" compression. This is not supported"));
	struct {
		u16 id;
		const char *name;
	} cases[] = { { 2, "lzma" }, { 3, "lzo" }, { 5, "lz4" }, { 6, "zstd" }, { 7, "unknown" }, { 0, "unknown" } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.id);
		sqfs_bytes img = sqfs_image("base");
		sqfs_put(img, SB_COMPRESSION, 2, c.id);
		log.clear();
		EXPECT_EQ(mount_image(img), -EINVAL);
		EXPECT_TRUE(log.contains(std::string("Filesystem uses \"") + c.name + "\" compression"));
	}
}

TEST_F(squashfs_super, options)
{
	use(sqfs_image("base"));
	EXPECT_EQ(PTR_ERR(mount({ { "threads", "1" } })), -EINVAL);
	EXPECT_EQ(PTR_ERR(mount({ { "errors", "sometimes" } })), -EINVAL);

	char buf[64];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	struct super_block *sb = mount({ { "errors", "panic" } });
	ASSERT_FALSE(IS_ERR(sb));
	EXPECT_TRUE(squashfs_sbi(sb)->panic_on_errors);
	ASSERT_EQ(sb->s_op->show_options(&m, sb->s_root), 0);
	EXPECT_EQ(std::string(buf, m.count), ",errors=panic");

	// Reconfiguring takes the new errors value and keeps the mount read-only.
	struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, 0, SB_RDONLY);
	ASSERT_FALSE(IS_ERR(fc));
	ASSERT_EQ(vfs_parse_fs_string(fc, "errors", "continue", 8), 0);
	down_write(&sb->s_umount);
	EXPECT_EQ(reconfigure_super(fc), 0);
	up_write(&sb->s_umount);
	put_fs_context(fc);
	EXPECT_FALSE(squashfs_sbi(sb)->panic_on_errors);
	EXPECT_TRUE(sb->s_flags & SB_RDONLY);
	m.count = 0;
	ASSERT_EQ(sb->s_op->show_options(&m, sb->s_root), 0);
	EXPECT_EQ(std::string(buf, m.count), ",errors=continue");
}

TEST_F(squashfs_super, statfs)
{
	// A 4096-byte image (mksquashfs pads to 4 KiB) with 128 KiB blocks is one block.
	sqfs_bytes img = sqfs_image("base");
	ASSERT_EQ(img.size(), 4096u);
	ASSERT_EQ(sqfs_get(img, SB_BLOCK_LOG, 2), 17u);
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	struct kstatfs st = {};
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_type, 0x73717368);
	EXPECT_EQ(st.f_bsize, 131072);
	EXPECT_EQ(st.f_blocks, 1u);
	EXPECT_EQ(st.f_bfree, 0u);
	EXPECT_EQ(st.f_bavail, 0u);
	EXPECT_EQ(st.f_files, 10u);
	EXPECT_EQ(st.f_ffree, 0u);
	EXPECT_EQ(st.f_namelen, 256);
	dev_t dev = disk->bdev.dev;
	EXPECT_EQ((u32)st.f_fsid.val[0], (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12));
	EXPECT_EQ(st.f_fsid.val[1], 0);
	// Past one block: the large image.
	img = sqfs_image("plain");
	ASSERT_GT(sqfs_get(img, SB_BYTES_USED, 8), 131072u);
	ASSERT_LE(sqfs_get(img, SB_BYTES_USED, 8), 262144u);
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_blocks, 2u);
	// An image larger than its device is refused (the test disk has one page to spare).
	img = sqfs_image("base");
	sqfs_put(img, SB_BYTES_USED, 8, 8192 + 1);
	EXPECT_EQ(mount_image(img), -EINVAL);
	// A size of exactly two blocks is two blocks, not three. The attribute
	// table bounds the id index, so the size can grow without breaking it.
	img = sqfs_image("xattrs");
	sqfs_put(img, SB_BYTES_USED, 8, 2 * 131072);
	spare = 2 * 131072;
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_blocks, 2u);
	EXPECT_EQ(st.f_files, squashfs_sbi(sb)->inodes);
}

TEST_F(squashfs_super, bytes_used_may_reach_the_device_end_but_not_pass_it)
{
	// The attribute table bounds the id index: only the size check looks at bytes_used.
	sqfs_bytes img = sqfs_image("xattrs");
	u64 device = (img.size() + 4095) / 4096 * 4096 + spare;
	// A size of 0 passes the check, and the first table read then fails; a negative one does not.
	for (auto [used, err] : { std::pair<u64, int>{ device, 0 }, { device + 1, -EINVAL }, { 0, -EIO }, { ~0ULL, -EINVAL } }) {
		SCOPED_TRACE(used);
		sqfs_put(img, SB_BYTES_USED, 8, used);
		EXPECT_EQ(mount_image(img), err);
	}
}

// Each table index holds one address for every started metadata block of
// entries: a count filling whole blocks needs no further address.
TEST_F(squashfs_super, index_lengths_step_after_whole_metadata_blocks)
{
	struct {
		size_t at;
		int width;
		u64 count;
		const char *message; // null: the mount succeeds
	} cases[] = {
		{ SB_IDS, 2, 2048, nullptr },
		{ SB_IDS, 2, 2049, "unable to read id index table" },
		{ SB_INODES, 4, 1024, nullptr },
		{ SB_INODES, 4, 1025, "unable to read inode lookup table" },
		{ 16, 4, 512, nullptr },
		{ 16, 4, 513, "unable to read fragment index table" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.at) + " " + std::to_string(c.count));
		sqfs_bytes img = sqfs_image("base");
		ASSERT_LT(sqfs_get(img, c.at, c.width), c.count);
		sqfs_put(img, c.at, c.width, c.count);
		KlogCapture log;
		EXPECT_EQ(mount_image(img), c.message ? -EINVAL : 0) << log.joined();
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << log.joined();
	}
}

TEST_F(squashfs_super, inode_table_must_start_before_the_directory_table)
{
	sqfs_bytes img = sqfs_image("base");
	u64 dir = sqfs_get(img, SB_DIRECTORY_TABLE, 8);
	for (u64 inode_table : { dir, dir + 1 }) {
		SCOPED_TRACE(inode_table);
		sqfs_bytes patched = img;
		sqfs_put(patched, SB_INODE_TABLE, 8, inode_table);
		KlogCapture log;
		EXPECT_EQ(mount_image(patched), -EINVAL);
		EXPECT_TRUE(log.contains("squashfs image failed sanity check")) << log.joined();
	}
}

// The inodes of the source tree: files, a link, a FIFO, the devices.
TEST_F(squashfs_super, inodes_match_the_source_tree)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("owners"), 4096, &sb), 0);
	std::vector<struct inode *> inodes = all_inodes(sb);
	int files = 0, links = 0, fifos = 0, chrs = 0;
	for (struct inode *inode : inodes) {
		u32 uid = from_kuid(&init_user_ns, inode->i_owner_uid), gid = from_kgid(&init_user_ns, inode->i_owner_gid);
		EXPECT_EQ(inode->i_mtime_ts.tv_sec, 1700000000);
		if (S_ISREG(inode->i_mode)) {
			files++;
			if (inode->i_size == 0)
				EXPECT_EQ(inode->i_sectors, 0u);
			if (inode->i_size == 1)
				EXPECT_EQ(inode->i_sectors, 1u);
			if (inode->i_size > 4096)
				EXPECT_EQ(inode->i_sectors, (u64)(inode->i_size + 511) / 512);
			EXPECT_EQ(uid, (u32)getuid());
		} else if (S_ISLNK(inode->i_mode)) {
			links++;
			EXPECT_EQ(inode->i_size, 12);
			struct folio *folio = read_cache_folio(inode->i_map, 0, nullptr, nullptr);
			ASSERT_FALSE(IS_ERR(folio));
			EXPECT_STREQ((const char *)folio_address(folio), "dir/sub/file");
			put_page(&folio->page);
		} else if (S_ISFIFO(inode->i_mode)) {
			fifos++;
			if (uid == 1001) {
				EXPECT_EQ(gid, 101u);
				EXPECT_EQ(inode->i_mode & 07777, 0600u);
			} else {
				EXPECT_EQ(uid, (u32)getuid());
			}
		} else if (S_ISCHR(inode->i_mode)) {
			chrs++;
			EXPECT_EQ(uid, 1000u);
			EXPECT_EQ(gid, 100u);
			EXPECT_EQ(inode->i_mode & 07777, 0640u);
			EXPECT_EQ(inode->i_devno, MKDEV(0x56, 0x1234));
		}
	}
	EXPECT_EQ(files, 4);
	EXPECT_EQ(links, 1);
	EXPECT_EQ(fifos, 2);
	EXPECT_EQ(chrs, 1);
	// A second lookup finds the cached inode.
	struct inode *again = squashfs_iget(sb, inode_ref(sb, 1), 1);
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(again, inodes[0]);
	iput(again);
	put_all(inodes);
}

// Patches the inode record of inode number n in the image with uncompressed metadata.
struct plain_inode {
	sqfs_bytes img = sqfs_image("plain");
	size_t at(struct super_block *sb, unsigned int n)
	{
		u64 ref = sqfs_test::inode_ref(sb, n);
		u64 table = sqfs_get(img, SB_INODE_TABLE, 8);
		// One uncompressed metadata block: its 2-byte header, then the records.
		EXPECT_EQ(sqfs::ref_block(ref), 0u);
		EXPECT_TRUE(sqfs_get(img, (size_t)table, 2) & 0x8000);
		return (size_t)(table + 2 + sqfs::ref_offset(ref));
	}
};

TEST_F(squashfs_super, symlink_target_sizes)
{
	plain_inode p;
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(p.img, 1024, &sb), 0);
	unsigned int link = 0;
	std::vector<struct inode *> inodes = all_inodes(sb);
	for (struct inode *inode : inodes)
		if (S_ISLNK(inode->i_mode))
			link = (unsigned int)inode->i_number;
	put_all(inodes);
	ASSERT_NE(link, 0u);
	size_t rec = p.at(sb, link);
	ASSERT_EQ(sqfs_get(p.img, rec, 2), 3u);
	for (u32 size : { 4096u, 4097u }) {
		SCOPED_TRACE(size);
		sqfs_bytes img = p.img;
		sqfs_put(img, rec + 20, 4, size);
		ASSERT_EQ(mount_image(img, 1024, &sb), 0);
		KlogCapture log;
		struct inode *inode = squashfs_iget(sb, inode_ref(sb, link), link);
		if (size == 4096) {
			ASSERT_FALSE(IS_ERR(inode));
			EXPECT_EQ(inode->i_size, 4096);
			iput(inode);
		} else {
			EXPECT_EQ(PTR_ERR(inode), -EINVAL);
			EXPECT_TRUE(log.contains("SQUASHFS error: Corrupted symlink"));
		}
	}
}

// A target that runs on into the next metadata block is read from both, and
// the page behind it is zeroed over whatever it held.
TEST_F(squashfs_super, symlink_target_across_metadata_blocks)
{
	sqfs_bytes img = sqfs_image("tree-plain");
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "link");
	ASSERT_NE(inode, nullptr);
	ASSERT_TRUE(S_ISLNK(inode->i_mode));
	// The inode table's first block is a whole uncompressed one: its last 2 bytes, then 14 of the next.
	u64 table = squashfs_sbi(sb)->inode_table;
	ASSERT_EQ(sqfs_get(img, (size_t)table, 2), 0x8000u | 8192);
	u64 next = table + 2 + 8192;
	sqfs_bytes want(img.begin() + (long)(table + 2 + 8190), img.begin() + (long)(table + 2 + 8192));
	want.insert(want.end(), img.begin() + (long)(next + 2), img.begin() + (long)(next + 2 + 14));
	squashfs_inode(inode)->start = table;
	squashfs_inode(inode)->offset = 8190;
	inode->i_size = 16;
	struct folio *stale = __filemap_get_folio(inode->i_map, 0, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(stale));
	memset(folio_address(stale), 0xee, 4096);
	folio_unlock(stale);
	put_page(&stale->page);
	struct folio *folio = read_cache_folio(inode->i_map, 0, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	const u8 *p = (const u8 *)folio_address(folio);
	EXPECT_EQ(memcmp(p, want.data(), 16), 0);
	EXPECT_TRUE(std::all_of(p + 16, p + 4096, [](u8 b) { return b == 0; }));
	put_page(&folio->page);
	iput(inode);
}

TEST_F(squashfs_super, unknown_inode_types)
{
	plain_inode p;
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(p.img, 1024, &sb), 0);
	size_t rec = p.at(sb, 1);
	for (u16 type : { 0, 15 }) {
		SCOPED_TRACE(type);
		sqfs_bytes img = p.img;
		sqfs_put(img, rec, 2, type);
		ASSERT_EQ(mount_image(img, 1024, &sb), 0);
		KlogCapture log;
		EXPECT_EQ(PTR_ERR(squashfs_iget(sb, inode_ref(sb, 1), 1)), -EINVAL);
		EXPECT_TRUE(log.contains("Unknown inode type " + std::to_string(type) + " in squashfs_iget!"));
		// Not a read failure: the inode is not named again.
		EXPECT_FALSE(log.contains("Unable to read inode")) << log.joined();
	}
	// Inode number 0 and an owner past the id table are refused too.
	for (auto [off, width, value] : { std::tuple<size_t, int, u64>{ 12, 4, 0 }, { 4, 2, 1 } }) {
		sqfs_bytes img = p.img;
		sqfs_put(img, rec + off, width, value);
		ASSERT_EQ(mount_image(img, 1024, &sb), 0);
		KlogCapture log;
		EXPECT_EQ(PTR_ERR(squashfs_iget(sb, inode_ref(sb, 1), 1)), -EINVAL);
		EXPECT_TRUE(log.contains("Unable to read inode 0x"));
	}
	// A failure inside the typed record names the inode too: a file's fragment past the table.
	unsigned int file = 0;
	ASSERT_EQ(mount_image(p.img, 1024, &sb), 0);
	std::vector<struct inode *> inodes = all_inodes(sb);
	for (struct inode *inode : inodes)
		if (S_ISREG(inode->i_mode) && squashfs_inode(inode)->fragment_block != ~0ULL)
			file = (unsigned int)inode->i_number;
	u32 fragments = squashfs_sbi(sb)->fragments;
	put_all(inodes);
	ASSERT_NE(file, 0u);
	sqfs_bytes img = p.img;
	ASSERT_EQ(sqfs_get(img, p.at(sb, file), 2), sqfs::T_REG);
	sqfs_put(img, p.at(sb, file) + 20, 4, fragments);
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	KlogCapture log;
	char want[64];
	snprintf(want, sizeof(want), "Unable to read inode 0x%llx", (unsigned long long)inode_ref(sb, file));
	EXPECT_EQ(PTR_ERR(squashfs_iget(sb, inode_ref(sb, file), file)), -EIO);
	EXPECT_TRUE(log.contains(want)) << log.joined();
}

// Extended devices, FIFOs and sockets get the empty operation table; basic ones keep the default.
TEST_F(squashfs_super, special_inodes_get_empty_operations_only_when_extended)
{
	plain_inode p;
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(p.img, 1024, &sb), 0);
	struct {
		umode_t type;
		u16 basic, extended;
		unsigned int number = 0;
	} cases[] = { { S_IFIFO, sqfs::T_FIFO, sqfs::T_XFIFO }, { S_IFCHR, sqfs::T_CHRDEV, sqfs::T_XCHRDEV } };
	std::vector<struct inode *> inodes = all_inodes(sb);
	for (auto &c : cases)
		for (struct inode *inode : inodes)
			if ((inode->i_mode & S_IFMT) == c.type)
				c.number = (unsigned int)inode->i_number;
	put_all(inodes);
	for (auto &c : cases) {
		ASSERT_NE(c.number, 0u);
		size_t rec = p.at(sb, c.number);
		ASSERT_EQ(sqfs_get(p.img, rec, 2), c.basic);
		// The extended record is 4 bytes longer: its last field is never used.
		for (u16 type : { c.basic, c.extended }) {
			SCOPED_TRACE(type);
			sqfs_bytes img = p.img;
			sqfs_put(img, rec, 2, type);
			ASSERT_EQ(mount_image(img, 1024, &sb), 0);
			struct inode *inode = squashfs_iget(sb, inode_ref(sb, c.number), c.number);
			ASSERT_FALSE(IS_ERR(inode));
			EXPECT_EQ(inode->i_mode & S_IFMT, c.type);
			EXPECT_EQ(inode->i_nlink, sqfs_get(img, rec + 16, 4));
			EXPECT_EQ(inode->i_op, type == c.basic ? &empty_iops : &squashfs_empty_inode_ops);
			iput(inode);
		}
	}
}

// A link whose target cannot be read leaves its page not up to date: readlink fails.
TEST_F(squashfs_super, symlink_read_error_is_not_a_target)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("base"), 1024, &sb), 0);
	std::vector<struct inode *> inodes = all_inodes(sb);
	for (struct inode *inode : inodes) {
		if (!S_ISLNK(inode->i_mode))
			continue;
		// Point the target past the end of the image.
		squashfs_inode(inode)->start = (u64)squashfs_sbi(sb)->bytes_used + 100;
		KlogCapture log;
		struct folio *folio = read_cache_folio(inode->i_map, 0, nullptr, nullptr);
		EXPECT_EQ(PTR_ERR(folio), -EIO);
		EXPECT_TRUE(log.contains("Unable to read symlink"));
	}
	put_all(inodes);
}

// Start-up without memory for the inode cache fails, registering nothing.
// In a child: the program's own start-up made the cache, which this one would lose.
TEST_F(squashfs_super, start_up_without_memory_fails_with_enomem)
{
	EXPECT_EXIT(
		{
			int err;
			{
				ScopedAllocFailure fail = ScopedAllocFailure::all();
				err = squashfs_module_init();
			}
			fprintf(stderr, "start-up: %d\n", err);
			_exit(0);
		},
		::testing::ExitedWithCode(0), "start-up: -12\n");
}

// A mount context that cannot get its options record is not made, nor a
// mount that cannot get its own record.
TEST_F(squashfs_super, a_mount_context_without_memory_fails_with_enomem)
{
	struct file_system_type *type = get_fs_type("squashfs");
	ASSERT_NE(type, nullptr);
	for (unsigned long nth = 1;; nth++) {
		alloc_fault_inject_nth(nth);
		struct fs_context *fc = fs_context_for_mount(type, 0);
		bool failed = alloc_fault_inject_count() != 0;
		alloc_fault_inject_reset();
		if (!failed) {
			ASSERT_FALSE(IS_ERR(fc));
			put_fs_context(fc);
			break;
		}
		EXPECT_EQ(PTR_ERR(fc), -ENOMEM) << nth;
		if (!IS_ERR(fc))
			put_fs_context(fc);
		ASSERT_LT(nth, 20u);
	}
	put_filesystem(type);
	// Nor is a mount whose record cannot be allocated.
	bool reached = false;
	for (unsigned long nth = 1; nth < 200 && !reached; nth++) {
		use(sqfs_image("base"));
		KlogCapture log;
		alloc_fault_inject_nth(nth);
		struct super_block *sb = mount();
		alloc_fault_inject_reset();
		reached = log.contains("SQUASHFS error: Failed to allocate squashfs_sb_info");
		if (reached)
			EXPECT_EQ(PTR_ERR(sb), -ENOMEM);
	}
	EXPECT_TRUE(reached);
}

// A mount that fails at any later step leaves no object of its own behind.
TEST_F(squashfs_super, mounts_free_what_they_made)
{
	struct {
		const char *what;
		const char *image;
		size_t at;
		int width;
		u64 value;
	} cases[] = {
		{ "bad magic", "base", SB_MAGIC, 4, 0 },
		{ "options", "dict75", 98, 4, 5u << 16 },
		{ "attribute header", "xattrs", 56, 8, 0xffffff00 },
		{ "id index", "base", SB_IDS, 2, 0 },
		{ "lookup table", "base", SB_LOOKUP_TABLE, 8, 0 },
		{ "fragment index", "base", 16, 4, 0x10000 },
		{ "inode table above directory table", "base", SB_INODE_TABLE, 8, ~0ULL - 1 },
		{ "root inode", "base", SB_ROOT, 8, 0x1f0 },
	};
	for (unsigned int devblk : { 1024u, 4096u }) {
		// The first mount on a disk of the size makes what every later one shares.
		sqfs_bytes warm = sqfs_image("base");
		sqfs_put(warm, SB_IDS, 2, 0);
		EXPECT_LT(mount_image(warm, devblk), 0);
		for (auto &c : cases) {
			SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(devblk));
			sqfs_bytes img = sqfs_image(c.image);
			sqfs_put(img, c.at, c.width, c.value);
			release();
			unsigned long before = ktest_slab_live_objects();
			EXPECT_LT(mount_image(img, devblk), 0);
			release();
			EXPECT_EQ(ktest_slab_live_objects(), before);
		}
		// So does a mount whose inodes and link targets were read, once unmounted.
		release();
		unsigned long before = ktest_slab_live_objects();
		struct super_block *sb = nullptr;
		ASSERT_EQ(mount_image(sqfs_image("owners"), devblk, &sb), 0);
		std::vector<struct inode *> inodes = all_inodes(sb);
		for (struct inode *inode : inodes)
			if (S_ISLNK(inode->i_mode))
				put_page(&read_cache_folio(inode->i_map, 0, nullptr, nullptr)->page);
		put_all(inodes);
		release();
		EXPECT_EQ(ktest_slab_live_objects(), before);
	}
}

} // namespace
