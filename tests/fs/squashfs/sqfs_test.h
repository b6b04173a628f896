/*
 * What the squashfs tests share: the images made by mksquashfs, a RAM
 * disk holding one (with a device block of 1024 or 4096 bytes), mounts
 * with options, the inodes of an image reached through its export table,
 * and the contents tree's listings, names and files read back through the
 * file system. Include after the system headers.
 */
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
#include <algorithm>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include "sim/ram_bdev.h"

#include <zelvo/blkdev.h>
#include <zelvo/byteorder.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>
#include <zelvo/fs_context.h>
#include <zelvo/user_namespace.h>

#include "squashfs.h"

using sqfs_bytes = std::vector<u8>;

static inline sqfs_bytes sqfs_image(const char *name)
{
	std::string path = std::string(ZELVO_SQUASHFS_IMAGES) + "/" + name + ".img";
	sqfs_bytes out;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return out;
	u8 buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.insert(out.end(), buf, buf + n);
	fclose(f);
	return out;
}

/* Little-endian fields of an image, read and patched in place. */
static inline u64 sqfs_get(const sqfs_bytes &img, size_t at, int width)
{
	u64 v = 0;
	for (int i = width - 1; i >= 0; i--)
		v = (v << 8) | img[at + (size_t)i];
	return v;
}
static inline void sqfs_put(sqfs_bytes &img, size_t at, int width, u64 v)
{
	for (int i = 0; i < width; i++, v >>= 8)
		img[at + (size_t)i] = (u8)v;
}

/* Super block offsets used by the tests. */
enum : size_t {
	SB_MAGIC = 0,
	SB_INODES = 4,
	SB_BLOCK_SIZE = 12,
	SB_COMPRESSION = 20,
	SB_BLOCK_LOG = 22,
	SB_IDS = 26,
	SB_MAJOR = 28,
	SB_MINOR = 30,
	SB_ROOT = 32,
	SB_BYTES_USED = 40,
	SB_ID_TABLE = 48,
	SB_INODE_TABLE = 64,
	SB_DIRECTORY_TABLE = 72,
	SB_LOOKUP_TABLE = 88,
};

struct sqfs_test : ::testing::Test {
	static void SetUpTestSuite()
	{
		// A death test's child boots afresh: the kernel's RAM is shared with a forked one.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		ktest_vfs_boot();
		static bool once;
		if (!once) {
			ASSERT_EQ(squashfs_module_init(), 0);
			once = true;
			warm_up();
		}
	}

	/*
	 * What the first mount sets up for good (the bio caches, the disk
	 * layer's workers and sysfs entries) is there before the first test's
	 * leak check starts counting.
	 */
	static void warm_up()
	{
		struct first : sqfs_test {
			void TestBody() override {}
		} t;
		for (unsigned int devblk : {1024u, 4096u}) {
			ASSERT_EQ(t.mount_image(sqfs_image("plain"), devblk), 0);
			t.release();
		}
	}

	std::unique_ptr<ram_bdev> disk;
	std::vector<struct super_block *> mounted;
	static inline unsigned int next_minor = 0;
	/* Bytes of disk past the image's last whole page. */
	u64 spare = 4096;

	// Each test gives back every page and object it took.
	void SetUp() override { ktest_watch_leaks(); }
	void TearDown() override { release(); }

	/* Unmounts everything and drops the disk. */
	void release()
	{
		for (struct super_block *sb : mounted)
			ktest_fs_umount(sb);
		mounted.clear();
		ktest_vfs_settle();
		disk.reset();
		ktest_vfs_settle();
	}

	/* A new RAM disk holding the image (padded to whole device blocks). */
	ram_bdev &use(const sqfs_bytes &img, unsigned int devblk = 1024)
	{
		release();
		u64 bytes = (img.size() + 4095) / 4096 * 4096 + spare;
		unsigned int minor = next_minor++;
		disk = std::make_unique<ram_bdev>(MKDEV(1, minor), bytes >> SECTOR_SHIFT, 0);
		blk_queue_logical_block_size(disk->queue, devblk);
		memcpy(disk->data.data(), img.data(), img.size());
		return *disk;
	}

	std::string source() const { return "/dev/" + std::string(disk->disk.disk_name); }

	/* Mounts the disk: the super block, or an error pointer. */
	struct super_block *mount(std::vector<std::pair<const char *, const char *>> opts = {}, unsigned int flags = 0)
	{
		struct file_system_type *type = get_fs_type("squashfs");
		EXPECT_NE(type, nullptr);
		struct fs_context *fc = ktest_fs_context(type, flags, source().c_str());
		put_filesystem(type);
		if (!fc)
			return (struct super_block *)ERR_PTR(-ENOMEM);
		for (auto &[key, value] : opts) {
			int err = vfs_parse_fs_string(fc, key, value, value ? strlen(value) : 0);
			if (err) {
				put_fs_context(fc);
				return (struct super_block *)ERR_PTR(err);
			}
		}
		int err = vfs_get_tree(fc);
		if (err) {
			put_fs_context(fc);
			return (struct super_block *)ERR_PTR(err);
		}
		struct super_block *sb = fc->root->d_sb;
		dget(fc->root);
		atomic_inc(&sb->s_active);
		up_write(&sb->s_umount);
		put_fs_context(fc);
		mounted.push_back(sb);
		return sb;
	}

	/* Mounts img on a fresh disk: the error, 0 on success (the super block in *out). */
	int mount_image(const sqfs_bytes &img, unsigned int devblk = 1024, struct super_block **out = nullptr,
			std::vector<std::pair<const char *, const char *>> opts = {}, unsigned int flags = 0)
	{
		use(img, devblk);
		struct super_block *sb = mount(opts, flags);
		if (IS_ERR(sb))
			return (int)PTR_ERR(sb);
		if (out)
			*out = sb;
		return 0;
	}

	/* The inode reference of inode number n, from the export table. */
	static u64 inode_ref(struct super_block *sb, unsigned int n)
	{
		struct squashfs_sb_info *msblk = squashfs_sbi(sb);
		u64 bytes = (u64)(n - 1) * 8;
		u64 block = le64_to_cpu(msblk->inode_lookup_table[bytes / 8192]);
		int offset = (int)(bytes % 8192);
		__le64 ref;
		EXPECT_EQ(squashfs_read_meta(sb, &ref, &block, &offset, 8), 8);
		return le64_to_cpu(ref);
	}

	/* Every inode of the image (referenced), by number. */
	static std::vector<struct inode *> all_inodes(struct super_block *sb)
	{
		std::vector<struct inode *> out;
		for (unsigned int n = 1; n <= squashfs_sbi(sb)->inodes; n++) {
			struct inode *inode = squashfs_iget(sb, inode_ref(sb, n), n);
			EXPECT_FALSE(IS_ERR(inode)) << n;
			if (!IS_ERR(inode))
				out.push_back(inode);
		}
		return out;
	}
	static void put_all(std::vector<struct inode *> &inodes)
	{
		for (struct inode *inode : inodes)
			iput(inode);
		inodes.clear();
	}

	/* The dentry of a path below the root (components split at '/'), referenced; or an error pointer. */
	static struct dentry *walk(struct super_block *sb, const std::string &path)
	{
		struct dentry *d = dget(sb->s_root);
		size_t at = 0;
		while (at < path.size()) {
			size_t end = path.find('/', at);
			if (end == std::string::npos)
				end = path.size();
			struct dentry *next = ktest_fs_lookup(d, path.substr(at, end - at).c_str());
			dput(d);
			if (IS_ERR(next))
				return next;
			d = next;
			at = end + 1;
		}
		return d;
	}

	/* The inode of a path that must exist, referenced. */
	static struct inode *path_inode(struct super_block *sb, const std::string &path)
	{
		struct dentry *d = walk(sb, path);
		EXPECT_FALSE(IS_ERR_OR_NULL(d)) << path;
		if (IS_ERR_OR_NULL(d))
			return nullptr;
		EXPECT_NE(d_inode(d), nullptr) << path;
		struct inode *inode = d_inode(d) ? igrab(d_inode(d)) : nullptr;
		dput(d);
		return inode;
	}

	/* One name a listing emitted, with the position it was emitted at. */
	struct listed {
		std::string name;
		loff_t pos;
		u64 ino;
		unsigned int type;
	};

	/* The directory's listing from position pos, at most max names; *end gets the position reached. */
	static std::vector<listed> list_dir(struct inode *dir, loff_t pos = 0, size_t max = ~(size_t)0,
					    loff_t *end = nullptr)
	{
		struct collector {
			struct dir_context ctx;
			std::vector<listed> out;
			size_t max;
		} c{};
		c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t at, u64 ino,
				 unsigned int type) {
			auto *self = reinterpret_cast<collector *>(ctx);
			if (self->out.size() == self->max)
				return false;
			self->out.push_back({ std::string(name, (size_t)len), at, ino, type });
			return true;
		};
		c.ctx.pos = pos;
		c.max = max;
		struct file f {};
		f.f_inode = dir;
		EXPECT_EQ(dir->i_fops->iterate_shared(&f, &c.ctx), 0);
		if (end)
			*end = c.ctx.pos;
		return c.out;
	}

	/* A file's contents read page by page through its page cache; an error ends it (in *err). */
	static sqfs_bytes read_file(struct inode *inode, long *err = nullptr)
	{
		sqfs_bytes out;
		for (unsigned long idx = 0; (s64)idx * 4096 < inode->i_size; idx++) {
			struct folio *folio = read_cache_folio(inode->i_map, idx, nullptr, nullptr);
			if (IS_ERR(folio)) {
				if (err)
					*err = PTR_ERR(folio);
				return out;
			}
			size_t n = (size_t)std::min<s64>(4096, inode->i_size - (s64)idx * 4096);
			const u8 *p = (const u8 *)folio_address(folio);
			out.insert(out.end(), p, p + n);
			put_page(&folio->page);
		}
		if (err)
			*err = 0;
		return out;
	}
};

/* A file of the contents tree the images were made from. */
static inline sqfs_bytes tree_file(const std::string &path)
{
	std::string full = std::string(ZELVO_SQUASHFS_IMAGES) + "/tree/" + path;
	sqfs_bytes out;
	FILE *f = fopen(full.c_str(), "rb");
	if (!f)
		return out;
	u8 buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.insert(out.end(), buf, buf + n);
	fclose(f);
	return out;
}
