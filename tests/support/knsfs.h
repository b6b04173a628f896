/*
 * Namespace files for the tests of namespaces: the descriptor tables and
 * pipes of the file tests (whose VFS boot mounts nsfs), the namespace
 * caches and the pid-namespace cache, and descriptors of the current
 * task's namespaces opened as /proc/PID/ns opens them. Include after the
 * system headers.
 */
#pragma once

#include "support/kpipe.h"
#include <zelvo/proc_ns.h>
#include <zelvo/pid_namespace.h>
#include <uapi/fcntl.h>

struct nsfs_files_test : pipe_files_test {
	static void SetUpTestSuite()
	{
		pipe_files_test::SetUpTestSuite();
		ktest_namespace_boot();
		static bool once;
		if (!once) {
			once = true;
			pid_ns_cache_init();
		}
	}
	// A descriptor of the current task's namespace of that kind.
	static int open_ns(const struct namespace_ops *ops)
	{
		struct path p;
		EXPECT_EQ(ns_get_path(&p, current, ops), 0);
		struct file *f = dentry_open(&p, O_RDONLY, current_cred());
		path_put(&p);
		EXPECT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		fd_install((unsigned int)fd, f);
		return fd;
	}
};
