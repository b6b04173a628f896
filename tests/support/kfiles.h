/*
 * Open files on the test file system for the tests of the file layer: a
 * memory-backed regular-file operation table that counts its calls, a
 * mount, and a private descriptor table for the test body. Include after
 * the system headers.
 */
#pragma once

#include <map>
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/cred.h>
#include <zelvo/uio.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/sched/signal.h>
#include <zelvo/seq_file.h>
#include <zelvo/poll.h>
#include <arch/uaccess.h>

// What the operation table saw, and what it is to answer.
struct memfile_calls {
	int open, flush, release, fasync, fallocate;
	int fasync_fd = 99, fasync_on = 99;
	int flush_result;
	int open_result;
	// The task that ran the last release.
	struct task_struct *release_task;
};
extern memfile_calls memfile;
extern std::map<const struct inode *, std::string> memfile_data;
extern const struct file_operations memfile_fops;

struct files_test : ::testing::Test {
	struct super_block *sb = nullptr;
	struct vfsmount *mnt = nullptr;
	struct files_struct *saved_files = nullptr;
	std::vector<struct dentry *> dentries;
	unsigned long next_ino = 100;

	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override
	{
		host_user_reset();
		ktest_fs_reset();
		memfile = {};
		memfile_data.clear();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
		mnt = ktest_mount_new(sb, 0);
		saved_files = current->files;
		current->files = dup_fd(&init_files, nullptr);
		ASSERT_FALSE(IS_ERR(current->files));
	}
	void TearDown() override
	{
		put_files_struct(current->files);
		current->files = saved_files;
		settle();
		for (auto *d : dentries)
			dput(d);
		ktest_mount_free(mnt);
		ktest_fs_umount(sb);
		settle();
	}
	static void settle()
	{
		flush_delayed_fput();
		ktest_vfs_settle();
	}
	// A file of the test file system with the memory-backed table.
	struct dentry *make(const char *name, umode_t mode = S_IFREG | 0644, const std::string &data = "")
	{
		ktest_fs_add_entry(sb, 1, name, next_ino++, mode);
		struct dentry *d = ktest_fs_lookup(sb->s_root, name);
		EXPECT_FALSE(IS_ERR_OR_NULL(d)) << name;
		d->d_inode->i_fops = &memfile_fops;
		memfile_data[d->d_inode] = data;
		d->d_inode->i_size = (loff_t)data.size();
		dentries.push_back(d);
		return d;
	}
	struct file *open(struct dentry *d, int flags)
	{
		struct path p = {mnt, d};
		return dentry_open(&p, flags, current_cred());
	}
	// Opens and installs: the descriptor.
	int open_fd(struct dentry *d, int flags)
	{
		struct file *f = open(d, flags);
		EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		int fd = get_unused_fd_flags((unsigned int)flags);
		EXPECT_GE(fd, 0);
		fd_install((unsigned int)fd, f);
		return fd;
	}
	static char __user *user(unsigned long off = 0) { return (char __user *)(HOST_USER_START + off); }
	static void put_user_bytes(unsigned long off, const std::string &s)
	{
		allow_user_access();
		memcpy((void *)(HOST_USER_START + off), s.data(), s.size());
		prevent_user_access();
	}
	static std::string get_user_bytes(unsigned long off, size_t n)
	{
		allow_user_access();
		std::string s((const char *)(HOST_USER_START + off), n);
		prevent_user_access();
		return s;
	}
	// The fdinfo text the descriptor's file adds (at most 511 bytes).
	static std::string fdinfo_text(int fd)
	{
		struct file *f = fget((unsigned int)fd);
		char buf[512] = {};
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		f->f_op->show_fdinfo(&m, f);
		fput(f);
		return std::string(buf, m.count);
	}
	// The events a poll of the descriptor reports now, without waiting.
	static __poll_t poll_now(int fd)
	{
		struct file *f = fget((unsigned int)fd);
		__poll_t m = vfs_poll(f, nullptr);
		fput(f);
		return m;
	}
	static void set_nofile(unsigned long cur)
	{
		current->signal->limits[RLIMIT_NOFILE].rlim_cur = cur;
		if (current->signal->limits[RLIMIT_NOFILE].rlim_max < cur)
			current->signal->limits[RLIMIT_NOFILE].rlim_max = cur;
	}
};
