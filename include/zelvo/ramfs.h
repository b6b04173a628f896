/* Ramfs (fs/ramfs/): the memory file system whose tree lives in the dentry cache. */
#pragma once

struct fs_context;

/* A ramfs context: its parameters ("mode") and a new instance per mount. 0 or -ENOMEM. */
int ramfs_init_fs_context(struct fs_context *fc);
