/*
 * What the /proc tests share: the VFS and the /proc tree booted once per
 * program, a mount of "proc" with options, and files opened, read and
 * listed below a mount as the path walk and the open path would.
 * Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/fs_context.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/file.h>
#include <zelvo/cred.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>

static inline void proc_test_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	// init_net first, as start-up makes it: /proc/net is its tree.
	ktest_proc_boot();
}

// A mount of "proc" with "key=value" options (an empty value: a flag), or an error pointer.
static inline struct vfsmount *proc_test_mount(const std::vector<std::pair<std::string, std::string>> &opts = {},
					       int *parse_error = nullptr)
{
	struct fs_context *fc = fs_context_for_mount(&proc_filesystem, 0);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	for (auto &o : opts) {
		int err = vfs_parse_fs_string(fc, o.first.c_str(), o.second.c_str(), o.second.size());
		if (err) {
			if (parse_error)
				*parse_error = err;
			put_fs_context(fc);
			return (struct vfsmount *)ERR_PTR(err);
		}
	}
	struct vfsmount *mnt = fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

static inline void proc_test_umount(struct vfsmount *mnt)
{
	mntput(mnt);
	flush_delayed_fput();
	ktest_vfs_settle();
}

// The walk and the permission check of an open by name, then the open.
static inline struct file *proc_test_open(struct vfsmount *mnt, const char *name, int flags)
{
	struct path path;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW, &path);
	if (err)
		return (struct file *)ERR_PTR(err);
	int mask = PERM_OPEN;
	if ((flags & O_ACCMODE) != O_WRONLY)
		mask |= PERM_READ;
	if ((flags & O_ACCMODE) != O_RDONLY)
		mask |= PERM_WRITE;
	err = inode_permission(mnt_idmap(mnt), d_inode(path.dentry), mask);
	struct file *file = err ? (struct file *)ERR_PTR(err) : dentry_open(&path, flags, current_cred());
	path_put(&path);
	return file;
}

static inline int proc_test_close(struct file *file)
{
	int err = filp_close(file, nullptr);
	flush_delayed_fput();
	return err;
}

// The whole text of a file, or "ERR <n>".
static inline std::string proc_test_read(struct vfsmount *mnt, const char *name)
{
	struct file *file = proc_test_open(mnt, name, O_RDONLY);
	if (IS_ERR(file))
		return "ERR " + std::to_string(PTR_ERR(file));
	std::string text;
	char buf[256];
	loff_t pos = 0;
	for (;;) {
		ssize_t n = kernel_read(file, buf, sizeof(buf), &pos);
		if (n < 0) {
			text = "ERR " + std::to_string(n);
			break;
		}
		if (n == 0)
			break;
		text.append(buf, (size_t)n);
	}
	proc_test_close(file);
	return text;
}

// A file's text read through a mount of its own, or "mount error".
static inline std::string proc_test_read_file(const char *name)
{
	struct vfsmount *mnt = proc_test_mount();
	if (IS_ERR(mnt))
		return "mount error";
	std::string text = proc_test_read(mnt, name);
	proc_test_umount(mnt);
	return text;
}

static inline ssize_t proc_test_write(struct vfsmount *mnt, const char *name, const std::string &text)
{
	struct file *file = proc_test_open(mnt, name, O_WRONLY);
	if (IS_ERR(file))
		return PTR_ERR(file);
	loff_t pos = 0;
	ssize_t n = kernel_write(file, text.data(), text.size(), &pos);
	proc_test_close(file);
	return n;
}

// Directory listings: the names in order, through calls that take at most `per_call` entries.
struct proc_test_dir_ctx {
	struct dir_context ctx;
	std::vector<std::string> *names;
	int room;
};

static inline bool proc_test_filldir(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino,
				     unsigned int type)
{
	auto *c = container_of(ctx, struct proc_test_dir_ctx, ctx);
	if (c->room == 0)
		return false;
	c->room--;
	c->names->push_back(std::string(name, (size_t)len));
	return true;
}

static inline std::vector<std::string> proc_test_list(struct vfsmount *mnt, const char *name, int per_call = 1000,
						      int *calls = nullptr)
{
	std::vector<std::string> names;
	struct file *file = proc_test_open(mnt, name, O_RDONLY | O_DIRECTORY);
	if (IS_ERR(file))
		return {"ERR " + std::to_string(PTR_ERR(file))};
	for (int n = 0; n < 1000; n++) {
		proc_test_dir_ctx c = {};
		c.ctx.actor = proc_test_filldir;
		c.names = &names;
		c.room = per_call;
		size_t before = names.size();
		c.ctx.pos = file->f_pos;
		int err = iterate_dir(file, &c.ctx);
		if (calls)
			(*calls)++;
		if (err < 0 || names.size() == before)
			break;
	}
	proc_test_close(file);
	return names;
}
