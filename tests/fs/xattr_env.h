/*
 * The attribute system calls on a ktest tree whose instances carry
 * attributes and ACLs, with the arguments placed in the user range.
 */
#pragma once

#include <string>
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/kcred.h"
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/fs_struct.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <zelvo/xattr.h>
#include <zelvo/posix_acl.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>
#include <arch/uaccess.h>

// Runs the attribute system calls the way a user program would: path, name and value are copied to
// fixed offsets in the user range, a zeroed register frame gets their addresses from gpr[3] on,
// and the sys_ entry point is called directly. Results come back as the raw long, and bytes the
// call wrote are copied out of the value slot. The slots are shared by the helpers, so each call
// overwrites the last one's arguments.
struct xattr_tree_test : ktest_tree_test {
	// User-range layout: the path, the name, then the value or list buffer.
	static constexpr unsigned long PATH = 0, NAME = 1024, VALUE = 8192;
	int saved_umask = 0;

	void SetUp() override
	{
		host_user_reset();
		ktest_fs_reset();
		// Set after the reset and before the tree is built.
		ktest_fs.xattrs = true;
		tree.setup();
		saved_umask = current->fs->umask;
		current->fs->umask = 022;
	}
	void TearDown() override
	{
		current->fs->umask = saved_umask;
		ktest_tree_test::TearDown();
	}
	static unsigned long u(unsigned long off) { return HOST_USER_START + off; }
	static void put(unsigned long off, const void *data, size_t n)
	{
		allow_user_access();
		memcpy((void *)u(off), data, n);
		prevent_user_access();
	}
	static void put_str(unsigned long off, const std::string &s) { put(off, s.c_str(), s.size() + 1); }
	// Takes exactly n bytes, embedded NULs included, so a list of NUL-terminated names stays
	// whole.
	static std::string take(unsigned long off, size_t n)
	{
		allow_user_access();
		std::string s((const char *)u(off), n);
		prevent_user_access();
		return s;
	}
	static long set(const char *path, const std::string &name, const std::string &value, int flags = 0)
	{
		return set_sized(path, name, value.data(), value.size(), flags);
	}
	// A size of 0 copies nothing, so value may then be null; otherwise size bytes must be readable
	// there.
	static long set_sized(const char *path, const std::string &name, const void *value, size_t size, int flags = 0)
	{
		struct pt_regs regs = {};
		put_str(PATH, path);
		put_str(NAME, name);
		if (size)
			put(VALUE, value, size);
		regs.gpr[3] = u(PATH);
		regs.gpr[4] = u(NAME);
		regs.gpr[5] = u(VALUE);
		regs.gpr[6] = size;
		regs.gpr[7] = (unsigned long)flags;
		return sys_setxattr(&regs);
	}
	// The value read with a buffer of size bytes (into *out when positive).
	static long get(const char *path, const std::string &name, size_t size, std::string *out = nullptr)
	{
		struct pt_regs regs = {};
		put_str(PATH, path);
		put_str(NAME, name);
		regs.gpr[3] = u(PATH);
		regs.gpr[4] = u(NAME);
		regs.gpr[5] = u(VALUE);
		regs.gpr[6] = size;
		long n = sys_getxattr(&regs);
		// On an error or an empty value *out keeps its old content.
		if (out && n > 0)
			*out = take(VALUE, (size_t)n);
		return n;
	}
	static long list(const char *path, size_t size, std::string *out = nullptr)
	{
		struct pt_regs regs = {};
		put_str(PATH, path);
		regs.gpr[3] = u(PATH);
		regs.gpr[4] = u(VALUE);
		regs.gpr[5] = size;
		long n = sys_listxattr(&regs);
		if (out && n > 0)
			*out = take(VALUE, (size_t)n);
		return n;
	}
	static long remove(const char *path, const std::string &name)
	{
		struct pt_regs regs = {};
		put_str(PATH, path);
		put_str(NAME, name);
		regs.gpr[3] = u(PATH);
		regs.gpr[4] = u(NAME);
		return sys_removexattr(&regs);
	}
	static struct inode *inode_of(const char *name)
	{
		struct path p;
		if (kern_path(name, WALK_FOLLOW, &p))
			return nullptr;
		struct inode *i = p.dentry->d_inode;
		// The path's reference is dropped here, so the caller gets a borrowed inode and must not
		// iput it.
		path_put(&p);
		return i;
	}
};
