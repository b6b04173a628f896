// What the debugfs files share with its inode side.
#pragma once

#include <zelvo/debugfs.h>
#include <zelvo/completion.h>
#include <zelvo/refcount.h>

// A file's guard, made at its first guarded use; until then the dentry's
// private field holds the real operations with bit 0 set.
struct debugfs_file_guard {
	const struct file_operations *real_fops;
	union {
		debugfs_automount_t automount;
		struct {
			refcount_t active_users;
			struct completion active_users_drained;
		};
	};
};

#define DEBUGFS_FSDATA_IS_REAL_FOPS_BIT 1UL

extern const struct file_operations debugfs_noop_fops;
extern const struct file_operations debugfs_open_proxy_fops;
extern const struct file_operations debugfs_full_proxy_fops;
