// What the squashfs test images share: a read-only mount of the "rootfs"
// partition's block device from kernel code, or null (the reason printed).
#pragma once

#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>

static inline struct vfsmount *image_squashfs_mount(void)
{
	struct file_system_type *type = get_fs_type("squashfs");
	struct fs_context *fc;
	struct vfsmount *mnt;

	if (!type) {
		pr_info("squashfs: type not registered\n");
		return nullptr;
	}
	fc = fs_context_for_mount(type, SB_RDONLY);
	put_filesystem(type);
	if (IS_ERR(fc)) {
		pr_info("squashfs: context %ld\n", PTR_ERR(fc));
		return nullptr;
	}
	if (vfs_parse_fs_string(fc, "source", "/dev/mtdblock2", 14)) {
		put_fs_context(fc);
		return nullptr;
	}
	mnt = fc_mount(fc);
	put_fs_context(fc);
	if (IS_ERR(mnt)) {
		pr_info("squashfs: mount /dev/mtdblock2: %ld\n", PTR_ERR(mnt));
		return nullptr;
	}
	return mnt;
}
