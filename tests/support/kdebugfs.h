/*
 * Debugfs in host tests: registered once per program as start-up registers
 * it (after /sys/kernel), and its files read through a mount the way a
 * user read of one page reads them. Include after the system headers.
 */
#pragma once

#include <string>

#include "ktest.h"
#include "support/kfs.h"
#include <zelvo/debugfs.h>
#include <zelvo/kobject.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/file.h>
#include <zelvo/cred.h>
#include <uapi/fcntl.h>
#include <zelvo/err.h>
#include <arch/uaccess.h>

inline void ktest_debugfs_start()
{
	if (!kernel_kobj)
		ASSERT_EQ(kernel_sysfs_init(), 0);
	if (!debugfs_initialized()) {
		debugfs_permits = DBGFS_PERMIT_API | DBGFS_PERMIT_MOUNT;
		ASSERT_EQ(debugfs_fs_setup(), 0);
	}
}

// The file's text from offset 0, at most a page, or "open error".
inline std::string ktest_debugfs_read(struct vfsmount *mnt, struct dentry *d)
{
	struct path p = {mnt, d};
	struct file *f = dentry_open(&p, O_RDONLY, current_cred());
	if (IS_ERR(f))
		return "open error";
	loff_t pos = 0;
	char __user *ubuf = (char __user *)HOST_USER_START;
	ssize_t r = f->f_op->read(f, ubuf, 4096, &pos);
	std::string s;
	if (r > 0) {
		allow_user_access();
		s.assign((const char *)ubuf, (size_t)r);
		prevent_user_access();
	}
	fput(f);
	return s;
}
