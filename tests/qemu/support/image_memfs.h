// Test images: a small in-memory file system to open files on until the
// image has a root file system of its own. Its files keep their bytes in
// one page each; a console file writes to the consoles.
#pragma once

#include <zelvo/types.h>

struct file;
struct dentry;
struct vfsmount;

// The file system's root, mounted once on first use (null on failure).
struct dentry *image_memfs_root(void);
// Its mount record (null on failure), for walks that start at its root.
struct vfsmount *image_memfs_mount(void);
// A regular file of the root with mode bits, opened with flags: a file or an error pointer.
struct file *image_memfs_create(const char *name, umode_t mode, int flags);
// A file that writes to the consoles, for descriptors 1 and 2: a file or an error pointer.
struct file *image_console_file(void);
// The console file's write: user bytes to the consoles.
ssize_t image_console_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
