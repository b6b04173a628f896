/*
 * Reading /proc/net files in host tests: /proc/net is the reading task's
 * namespace tree, so the file is opened and read from a task that has a
 * pid. Include after the system headers.
 */
#pragma once

#include <string>

#include "fs/proc/proc_env.h"
#include "support/ktask.h"
#include <arch/uaccess.h>
#include <zelvo/fs.h>

/* The whole text of /proc/net/<name> (read in 1000-byte pieces), or "ERR <n>". */
inline std::string kproc_net_read(struct vfsmount *mnt, const std::string &name)
{
	std::string text, path = "net/" + name;
	struct task_struct *t = ktest_task_create("reader", [&] {
		struct file *f = proc_test_open(mnt, path.c_str(), O_RDONLY);
		if (IS_ERR(f)) {
			text = "ERR " + std::to_string(PTR_ERR(f));
			return;
		}
		loff_t pos = 0;
		ssize_t n;
		while ((n = vfs_read(f, (char __user *)HOST_USER_START, 1000, &pos)) > 0) {
			allow_user_access();
			text.append((const char *)HOST_USER_START, (size_t)n);
			prevent_user_access();
		}
		if (n < 0)
			text += "ERR " + std::to_string(n);
		proc_test_close(f);
	});
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	return text;
}
