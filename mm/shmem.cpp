// Tmpfs: the type, its start-up and the kernel-internal mount. Until tmpfs
// has inodes of its own, with their limits and swap, a tmpfs instance is
// the ramfs tree: an empty root directory that the dentry cache grows.
#include <zelvo/shmem_fs.h>
#include <zelvo/ramfs.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <zelvo/pagemap.h>

struct vfsmount *shmem_internal_mount;

// The operations of tmpfs mappings: what marks a mapping as tmpfs's, whose
// value entries are swap entries to keep, not shadows to drop. Its page
// operations come with tmpfs inodes.
const struct address_space_operations shmem_aops = {};

int shmem_init_mount_context(struct fs_context *fc) { return ramfs_init_fs_context(fc); }

struct file_system_type tmpfs_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT | FS_ALLOW_IDMAP,
	.init_fs_context = shmem_init_mount_context,
	.kill_sb = kill_litter_super,
};

void shmem_init_at_boot(void)
{
	int error = register_filesystem(&tmpfs_fs_type);

	if (error) {
		pr_err("Could not register tmpfs\n");
		goto out;
	}
	shmem_internal_mount = kern_mount(&tmpfs_fs_type);
	if (IS_ERR(shmem_internal_mount)) {
		error = (int)PTR_ERR(shmem_internal_mount);
		pr_err("Could not kern_mount tmpfs\n");
		unregister_filesystem(&tmpfs_fs_type);
		goto out;
	}
	return;
out:
	shmem_internal_mount = (struct vfsmount *)ERR_PTR(error);
}
