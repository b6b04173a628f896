/*
 * JFFS2 directories and files changed through the VFS entry points: a
 * mounted partition of the flash model, names looked up, made, removed and
 * renamed with the directories locked as the VFS requires, listings with
 * their positions, and file data written and read through the page cache.
 */
#pragma once

#include <random>
#include <string>
#include <vector>

#include "vfs_env.h"

#include <zelvo/fs_types.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/stat.h>
#include <zelvo/uio.h>
#include <zelvo/xattr.h>

namespace jffs2_dir_env {

using namespace jffs2_vfs_env;

struct mounted : vfs_suite {
	KlogCapture log;
	std::unique_ptr<two_parts> flash;
	struct super_block *sb = nullptr;
	// What files opened by the tests stand on: no counted mount, only its idmap and flags.
	struct vfsmount mnt = {};

	void SetUp() override { start(flash_mtd::NOR); }
	void TearDown() override
	{
		if (sb)
			umount(sb);
		sb = nullptr;
		flash.reset();
	}
	void start(enum flash_mtd::kind kind, u64 part = 2u << 20, const char *image = JFFS2_VFS_IMAGE,
		   u32 erasesize = jffs2_media::kSector)
	{
		if (sb)
			umount(sb);
		sb = nullptr;
		flash.reset();
		flash = std::make_unique<two_parts>(kind, part, jffs2_media::read_file(image), erasesize);
		remount_all();
	}
	// Unmount and mount the partition again: what the medium holds is all there is.
	void remount_all()
	{
		if (sb)
			umount(sb);
		sb = mount("mtd:jffs2a");
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
		mnt = {sb->s_root, sb, 0, &nop_mnt_idmap};
	}

	// The dentry of a path below the root, referenced (negative when the last name is absent).
	struct dentry *walk(const std::string &path)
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
	struct inode *inode_at(const std::string &path)
	{
		struct dentry *d = walk(path);
		struct inode *inode = IS_ERR(d) ? nullptr : d_inode(d);
		if (inode)
			ihold(inode);
		if (!IS_ERR(d))
			dput(d);
		return inode;
	}
	u32 ino_of(const std::string &path)
	{
		struct inode *inode = inode_at(path);
		u32 ino = inode ? (u32)inode->i_number : 0;
		if (inode)
			iput(inode);
		return ino;
	}
	bool exists(const std::string &path)
	{
		struct inode *inode = inode_at(path);
		if (inode)
			iput(inode);
		return inode != nullptr;
	}

	static std::pair<std::string, std::string> split(const std::string &path)
	{
		size_t slash = path.rfind('/');
		if (slash == std::string::npos)
			return {"", path};
		return {path.substr(0, slash), path.substr(slash + 1)};
	}

	// Runs op on the parent's inode and the child's dentry with the parent locked.
	template <typename Op> int in_parent(const std::string &path, Op op)
	{
		auto [dir, name] = split(path);
		struct dentry *parent = walk(dir);
		if (IS_ERR(parent))
			return (int)PTR_ERR(parent);
		struct dentry *child = ktest_fs_lookup(parent, name.c_str());
		int ret;
		if (IS_ERR(child)) {
			ret = (int)PTR_ERR(child);
		} else {
			inode_lock(d_inode(parent));
			ret = op(d_inode(parent), child);
			inode_unlock(d_inode(parent));
			dput(child);
		}
		dput(parent);
		return ret;
	}
	int mkdir(const std::string &path, umode_t mode = 0755)
	{
		return in_parent(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_mkdir(&nop_mnt_idmap, dir, d, mode);
		});
	}
	int create(const std::string &path, umode_t mode = 0644)
	{
		return in_parent(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_create(&nop_mnt_idmap, dir, d, mode, true);
		});
	}
	int symlink(const std::string &path, const std::string &target)
	{
		return in_parent(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_symlink(&nop_mnt_idmap, dir, d, target.c_str());
		});
	}
	int mknod(const std::string &path, umode_t mode, dev_t dev)
	{
		return in_parent(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_mknod(&nop_mnt_idmap, dir, d, mode, dev);
		});
	}
	int unlink(const std::string &path)
	{
		return in_parent(path, [&](struct inode *dir, struct dentry *d) {
			return d_inode(d) ? vfs_unlink(&nop_mnt_idmap, dir, d, nullptr) : -ENOENT;
		});
	}
	int rmdir(const std::string &path)
	{
		return in_parent(path, [&](struct inode *dir, struct dentry *d) {
			return d_inode(d) ? vfs_rmdir(&nop_mnt_idmap, dir, d) : -ENOENT;
		});
	}
	int link(const std::string &from, const std::string &to)
	{
		struct dentry *old = walk(from);
		// A source that does not resolve is the answer, never handed on.
		if (IS_ERR(old))
			return (int)PTR_ERR(old);
		int ret = in_parent(to, [&](struct inode *dir, struct dentry *d) {
			return vfs_link(old, &nop_mnt_idmap, dir, d, nullptr);
		});
		dput(old);
		return ret;
	}
	int rename(const std::string &from, const std::string &to, unsigned int flags = 0)
	{
		auto [fdir, fname] = split(from);
		auto [tdir, tname] = split(to);
		struct dentry *p1 = walk(fdir), *p2 = walk(tdir);
		struct dentry *trap = lock_rename(p1, p2);
		(void)trap;
		struct dentry *d1 = lookup_one_len(fname.c_str(), p1, (int)fname.size());
		struct dentry *d2 = lookup_one_len(tname.c_str(), p2, (int)tname.size());
		int ret = (int)PTR_ERR_OR_ZERO(d1);
		if (!ret)
			ret = (int)PTR_ERR_OR_ZERO(d2);
		if (!ret) {
			struct rename_request rd = {};
			rd.src_idmap = rd.dst_idmap = &nop_mnt_idmap;
			rd.src_dir = d_inode(p1);
			rd.src_dentry = d1;
			rd.dst_dir = d_inode(p2);
			rd.dst_dentry = d2;
			rd.flags = flags;
			ret = vfs_rename(&rd);
		}
		if (!IS_ERR(d1))
			dput(d1);
		if (!IS_ERR(d2))
			dput(d2);
		unlock_rename(p1, p2);
		dput(p1);
		dput(p2);
		return ret;
	}

	struct listed {
		std::string name;
		loff_t pos;
		u64 ino;
		unsigned int type;
	};
	// A directory's listing from pos, at most max names; *end gets the position reached.
	std::vector<listed> list(const std::string &path, loff_t pos = 0, size_t max = ~(size_t)0, loff_t *end = nullptr)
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
		c.ctx.pos = pos;
		c.max = max;
		struct dentry *d = walk(path);
		struct file f{};
		f.f_inode = d_inode(d);
		f.f_path.dentry = d;
		EXPECT_EQ(d_inode(d)->i_fops->iterate_shared(&f, &c.ctx), 0);
		dput(d);
		if (end)
			*end = c.ctx.pos;
		return c.out;
	}
	std::vector<std::string> names(const std::string &path)
	{
		std::vector<std::string> out;
		for (auto &l : list(path))
			if (l.name != "." && l.name != "..")
				out.push_back(l.name);
		std::sort(out.begin(), out.end());
		return out;
	}
	unsigned int nlink(const std::string &path)
	{
		struct inode *inode = inode_at(path);
		unsigned int n = inode ? inode->i_nlink : ~0u;
		if (inode)
			iput(inode);
		return n;
	}

	// Writes through the file's own write_iter (buffered, page by page, the inode locked there); the bytes written or an error.
	long write(const std::string &path, loff_t pos, const std::vector<u8> &data)
	{
		struct dentry *d = walk(path);
		struct inode *inode = d_inode(d);
		struct file f{};
		f.f_inode = inode;
		f.f_mapping = inode->i_map;
		f.f_path = {&mnt, d};
		f.f_op = inode->i_fops;
		struct kiocb kiocb{};
		kiocb.ki_filp = &f;
		kiocb.ki_pos = pos;
		struct kvec vec = {(void *)data.data(), data.size()};
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_SOURCE, &vec, 1, data.size());
		long ret = (long)inode->i_fops->write_iter(&kiocb, &iter);
		dput(d);
		return ret;
	}
	// A file's bytes through its page cache.
	std::vector<u8> read(const std::string &path)
	{
		std::vector<u8> out;
		struct inode *inode = inode_at(path);
		if (!inode)
			return out;
		for (unsigned long idx = 0; (s64)idx * 4096 < inode->i_size; idx++) {
			struct folio *folio = read_cache_folio(inode->i_map, idx, nullptr, nullptr);
			if (IS_ERR(folio))
				break;
			size_t n = (size_t)std::min<s64>(4096, inode->i_size - (s64)idx * 4096);
			const u8 *p = (const u8 *)folio_address(folio);
			out.insert(out.end(), p, p + n);
			put_page(&folio->page);
		}
		iput(inode);
		return out;
	}
	// Extended attributes by their full names through the VFS: its results.
	int setxattr(const std::string &path, const std::string &name, const std::string &value, int flags = 0)
	{
		struct dentry *d = walk(path);
		int ret = vfs_setxattr(&nop_mnt_idmap, d, name.c_str(), value.data(), value.size(), flags);
		dput(d);
		return ret;
	}
	int removexattr(const std::string &path, const std::string &name)
	{
		struct dentry *d = walk(path);
		int ret = vfs_removexattr(&nop_mnt_idmap, d, name.c_str());
		dput(d);
		return ret;
	}
	// The value, or the error as the text "error N".
	std::string getxattr(const std::string &path, const std::string &name)
	{
		struct dentry *d = walk(path);
		long len = (long)vfs_getxattr(&nop_mnt_idmap, d, name.c_str(), nullptr, 0);
		std::string value(len > 0 ? (size_t)len : 0, '\0');
		if (len > 0)
			len = (long)vfs_getxattr(&nop_mnt_idmap, d, name.c_str(), value.data(), value.size());
		dput(d);
		return len < 0 ? "error " + std::to_string(len) : value.substr(0, (size_t)len);
	}
	long listxattr(const std::string &path, char *buf, size_t size)
	{
		struct dentry *d = walk(path);
		long ret = (long)vfs_listxattr(d, buf, size);
		dput(d);
		return ret;
	}
	// The names listed, in the file system's order.
	std::vector<std::string> xattr_names(const std::string &path)
	{
		std::vector<std::string> out;
		long len = listxattr(path, nullptr, 0);
		if (len <= 0)
			return out;
		std::string buf((size_t)len, '\0');
		EXPECT_EQ(listxattr(path, buf.data(), buf.size()), len);
		for (size_t at = 0; at < buf.size(); at = buf.find('\0', at) + 1)
			out.push_back(buf.c_str() + at);
		return out;
	}

	// The partition's bytes as the flash model holds them.
	std::vector<u8> medium() const
	{
		auto &all = flash->flash.contents();
		return std::vector<u8>(all.begin(), all.begin() + (long)flash->part);
	}
};

inline std::vector<u8> bytes(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(seed + i * 7 + (i >> 8));
	return v;
}

// Bytes no compressor shrinks: data that takes the space it says.
inline std::vector<u8> noise(size_t n, u32 seed)
{
	std::mt19937 rng(seed);
	std::vector<u8> v(n);
	for (auto &b : v)
		b = (u8)rng();
	return v;
}

} // namespace jffs2_dir_env
