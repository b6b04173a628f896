/*
 * What the overlay's host tests share: the VFS booted with the "overlay"
 * type registered, and a fresh tmpfs per test at /ovN holding the
 * directories a, b, c, u and w, with helpers to mount overlays there and
 * read what a mount shows. Every mount a test makes goes at its end.
 */
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kfeaturefs.h"
#include "support/kfs.h"
#include "support/klog.h"
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/seq_file.h>
#include <zelvo/xattr.h>
#include <uapi/mount.h>

#include "overlay.h"

struct ovl_test : ::testing::Test {
	std::string top;
	std::vector<std::string> mounts;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		struct file_system_type *t = get_fs_type("overlay");
		if (t)
			put_filesystem(t);
		else
			ASSERT_EQ(ovl_module_init(), 0);
		kfeaturefs_register();
	}
	void SetUp() override
	{
		static int n;
		kfeaturefs_lacks = 0;
		top = "/ov" + std::to_string(++n);
		ASSERT_EQ(init_mkdir(top.c_str(), 0755), 0);
		ASSERT_EQ(fs_mount("tmpfs", top), 0);
		for (const char *d : {"a", "b", "c", "u", "w", "m"})
			ASSERT_EQ(init_mkdir(p(d).c_str(), 0755), 0);
	}
	void TearDown() override
	{
		while (!mounts.empty()) {
			EXPECT_EQ(init_umount(mounts.back().c_str(), MNT_DETACH), 0) << mounts.back();
			mounts.pop_back();
		}
		ktest_vfs_settle();
	}
	std::string p(const std::string &name) const { return top + "/" + name; }
	// A file system of type on dir (made when missing), remembered for the end.
	int fs_mount(const char *type, const std::string &dir, unsigned long flags = 0)
	{
		init_mkdir(dir.c_str(), 0755);
		int err = init_mount(type, dir.c_str(), type, flags, nullptr);
		if (!err)
			mounts.push_back(dir);
		return err;
	}
	// An overlay with the option string on dir (top/m by default).
	int ovl_mount(const std::string &options, std::string dir = "")
	{
		if (dir.empty())
			dir = p("m");
		init_mkdir(dir.c_str(), 0755);
		// The mount call's data is a whole page.
		std::vector<char> data(options.size() + 4096, '\0');
		memcpy(data.data(), options.data(), options.size());
		int err = init_mount("overlay", dir.c_str(), "overlay", 0, data.data());
		if (!err)
			mounts.push_back(dir);
		return err;
	}
	void umount_last()
	{
		ASSERT_FALSE(mounts.empty());
		EXPECT_EQ(init_umount(mounts.back().c_str(), 0), 0);
		mounts.pop_back();
		ktest_vfs_settle();
	}
	// The overlay super block mounted on dir (top/m by default).
	struct super_block *sb_at(std::string dir = "")
	{
		struct path path;
		if (kern_path((dir.empty() ? p("m") : dir).c_str(), WALK_FOLLOW, &path))
			return nullptr;
		struct super_block *sb = path.mnt->mnt_sb;
		path_put(&path);
		return sb;
	}
	struct ovl_fs *ofs_at(std::string dir = "")
	{
		struct super_block *sb = sb_at(dir);
		return sb && sb->s_magic == OVL_SUPER_MAGIC ? OVL_FS(sb) : nullptr;
	}
	// What the mount line shows of the overlay's options.
	std::string options_of(std::string dir = "")
	{
		struct super_block *sb = sb_at(dir);
		if (!sb)
			return "<none>";
		static char buf[4096];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		sb->s_op->show_options(&m, sb->s_root);
		return std::string(buf, m.count);
	}
	// The attribute's length on name (a negative error when absent).
	static long xattr_len(const std::string &name, const char *attr)
	{
		struct path path;
		if (kern_path(name.c_str(), 0, &path))
			return -ENOENT;
		long n = vfs_getxattr(mnt_idmap(path.mnt), path.dentry, attr, nullptr, 0);
		path_put(&path);
		return n;
	}
	static bool busy(const std::string &name)
	{
		struct path path;
		if (kern_path(name.c_str(), 0, &path))
			return false;
		bool b = ovl_busy_test(path.dentry);
		path_put(&path);
		return b;
	}
};
