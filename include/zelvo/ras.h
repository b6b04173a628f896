/*
 * RAS consumer tracking: whether a user-space daemon is listening for
 * error reports (it holds the debugfs file ras/daemon_active open).
 */
#pragma once

struct dentry;

/* Open instances of ras/daemon_active right now. */
int ras_userspace_consumers(void);
/* The "ras" debugfs directory, null when it could not be made. */
struct dentry *ras_get_debugfs_root(void);
/* Makes ras/daemon_active: 0 or -ENODEV. */
int ras_add_daemon_trace(void);
/* The directory and the file: 0, -ENOENT without the directory, -ENODEV without the file. */
int ras_debugfs_init(void);
