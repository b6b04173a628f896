/*
 * "ktestmtdfs": a file system on MTD devices for the mount-source tests.
 * Its get-tree is get_tree_mtd and its kill step kill_mtd_super; a mount
 * is an empty root directory. Register it once, then mount it per test.
 */
#pragma once

#include <zelvo/fs.h>

struct ktest_mtd_fs_hooks {
	/* fill_super calls, and what fill_super answers (0: it builds the root). */
	int fills;
	int fill_error;
};
extern struct ktest_mtd_fs_hooks ktest_mtd_fs;
extern struct file_system_type ktest_mtd_fs_type;
