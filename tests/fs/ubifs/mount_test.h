// What the mount and read-path tests share: the file system's start-up
// once, a NOR volume holding one of the read-only images (attached, with
// no handle of the test's own, so that the mount opens it), mounts through
// the file-system type with options, and readers of a mounted tree: paths,
// listings through the directory's iterator, files through the page cache.
#pragma once

#include <string>
#include <vector>

#include "support/kfs.h"
#include "support/ktask.h"
#include <crypto/manager.h>
#include <crypto/compress.h>
#include <crypto/templates.h>
#include "ubifs_test.h"

#include <zelvo/dcache.h>
#include <zelvo/fs_context.h>
#include <zelvo/pagemap.h>
#include <zelvo/rwsem.h>

namespace ubifstest {

struct mount_suite : suite {
	static void SetUpTestSuite()
	{
		suite::SetUpTestSuite();
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(crypto_manager_start(), 0);
			ASSERT_EQ(crypto_lzo_start(), 0);
			ASSERT_EQ(crypto_zstd_start(), 0);
			ASSERT_EQ(crypto_deflate_start(), 0);
			ktest_run_tasks();
			ASSERT_EQ(ubifs_init(), 0);
		}
	}
	std::vector<struct super_block *> mounted;
	// Volumes outlive the mounts on them.
	std::vector<std::unique_ptr<ubifs_volume>> volumes;
	void TearDown() override
	{
		for (struct super_block *sb : mounted)
			ktest_fs_umount(sb);
		mounted.clear();
		ktest_vfs_settle();
		volumes.clear();
	}
	// A NOR flash with image attached to UBI; the volume stays closed for the mount to open.
	ubifs_volume *ro_volume(const std::string &image)
	{
		auto v = std::make_unique<ubifs_volume>(flash_mtd::NOR, 64 * 0x10000, 0x10000, image.c_str());
		EXPECT_EQ(v->attach(), 0);
		ubi_close_volume(v->desc);
		v->desc = nullptr;
		volumes.push_back(std::move(v));
		return volumes.back().get();
	}
	void umount(struct super_block *sb)
	{
		for (auto it = mounted.begin(); it != mounted.end(); ++it)
			if (*it == sb) {
				mounted.erase(it);
				break;
			}
		ktest_fs_umount(sb);
		ktest_vfs_settle();
	}
};

inline std::string ro_image(const char *kind) { return std::string(UBIFS_RO_IMAGES) + "/" + kind + ".ubi"; }
inline std::string ro_tree() { return std::string(UBIFS_RO_IMAGES) + "/tree"; }

// The mount (flags, options "a,b=c"), its super block with s_umount released, or an error pointer.
inline struct super_block *mount_ubifs_src(mount_suite *s, const std::string &source, unsigned int flags = SB_RDONLY,
					   const std::vector<std::string> &opts = {})
{
	struct fs_context *fc = ktest_fs_context(&ubifs_fs_type, flags, source.c_str());
	if (!fc)
		return (struct super_block *)ERR_PTR(-ENOMEM);
	for (const std::string &o : opts) {
		size_t eq = o.find('=');
		std::string key = o.substr(0, eq), value = eq == std::string::npos ? "" : o.substr(eq + 1);
		int err = vfs_parse_fs_string(fc, key.c_str(), eq == std::string::npos ? nullptr : value.c_str(),
					      value.size());
		if (err) {
			put_fs_context(fc);
			return (struct super_block *)ERR_PTR(err);
		}
	}
	struct super_block *sb = ktest_fs_mount_context(fc);
	if (!IS_ERR(sb))
		s->mounted.push_back(sb);
	return sb;
}

inline struct ubifs_info *info(struct super_block *sb) { return (struct ubifs_info *)sb->s_fs_info; }

// The dentry of a path below the root, referenced, or an error pointer (null inode: no such name).
inline struct dentry *walk(struct super_block *sb, const std::string &path)
{
	return ktest_fs_walk(sb->s_root, path.c_str());
}

// The inode of a path that must exist, referenced (iput it).
inline struct inode *path_inode(struct super_block *sb, const std::string &path)
{
	struct dentry *d = walk(sb, path);
	EXPECT_FALSE(IS_ERR_OR_NULL(d)) << path;
	if (IS_ERR_OR_NULL(d))
		return nullptr;
	struct inode *inode = d_inode(d) ? igrab(d_inode(d)) : nullptr;
	EXPECT_NE(inode, nullptr) << path;
	dput(d);
	return inode;
}

// One name a listing emitted.
struct listed {
	std::string name;
	loff_t pos;
	u64 ino;
	unsigned int type;
};

// Calls of a directory's iterator on one open file, each taking at most max names.
struct dir_reader {
	struct file f {};
	struct inode *dir;
	// The directory at path (its dentry is held while the reader lives).
	dir_reader(struct super_block *sb, const std::string &path)
	{
		struct dentry *d = walk(sb, path);
		EXPECT_FALSE(IS_ERR_OR_NULL(d)) << path;
		f.f_path.dentry = d;
		dir = d_inode(d);
		f.f_inode = dir;
		f.f_op = dir->i_fops;
	}
	~dir_reader()
	{
		f.f_op->release(dir, &f);
		dput(f.f_path.dentry);
	}
	dir_reader(const dir_reader &) = delete;
	dir_reader &operator=(const dir_reader &) = delete;
	// One call from the file's position; its result in *err.
	std::vector<listed> read(size_t max = ~(size_t)0, int *err = nullptr)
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
			self->out.push_back({std::string(name, (size_t)len), at, ino, type});
			return true;
		};
		c.ctx.pos = f.f_pos;
		c.max = max;
		int r = f.f_op->iterate_shared(&f, &c.ctx);
		if (err)
			*err = r;
		else
			EXPECT_EQ(r, 0);
		f.f_pos = c.ctx.pos;
		return c.out;
	}
	// Every name to the end.
	std::vector<listed> all()
	{
		std::vector<listed> out;
		for (int i = 0; i < 100000 && f.f_pos != 2; i++) {
			auto part = read();
			if (part.empty())
				break;
			out.insert(out.end(), part.begin(), part.end());
		}
		return out;
	}
};

// A file's bytes read page by page through its page cache; an error ends it (in *err).
inline std::vector<u8> read_file(struct inode *inode, long *err = nullptr)
{
	std::vector<u8> out;
	if (err)
		*err = 0;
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
	return out;
}

} // namespace ubifstest
