// Test image: an xz squashfs made by mksquashfs, in the "rootfs" partition
// split from the board flash's firmware image, mounted read-only through
// its MTD block device by a late start-up call: the mount's statistics
// and root inode, then every inode through the export table and the
// target of each symbolic link. The same partition is then the root
// device the boot mounts.
#include <zelvo/byteorder.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/init.h>
#include <zelvo/mount.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/stat.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>

#include "squashfs.h"
#include "image_squashfs_mount.h"

static void squashfs_image_links(struct super_block *sb)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);

	if (!msblk->inode_lookup_table) {
		pr_info("squashfs: no export table\n");
		return;
	}
	for (unsigned int n = 1; n <= msblk->inodes; n++) {
		u64 bytes = (u64)(n - 1) * 8;
		u64 block = le64_to_cpu(msblk->inode_lookup_table[bytes / 8192]);
		int offset = (int)(bytes % 8192);
		__le64 ref;
		if (squashfs_read_meta(sb, &ref, &block, &offset, sizeof(ref)) < 0) {
			pr_info("squashfs: export entry %u unreadable\n", n);
			continue;
		}
		struct inode *inode = squashfs_iget(sb, le64_to_cpu(ref), n);
		if (IS_ERR(inode)) {
			pr_info("squashfs: inode %u: %ld\n", n, PTR_ERR(inode));
			continue;
		}
		if (S_ISLNK(inode->i_mode)) {
			struct folio *folio = read_cache_folio(inode->i_map, 0, nullptr, nullptr);
			if (IS_ERR(folio)) {
				pr_info("squashfs: link %u: %ld\n", n, PTR_ERR(folio));
			} else {
				pr_info("squashfs: link %u -> %s\n", n, (const char *)folio_address(folio));
				put_page(&folio->page);
			}
		}
		iput(inode);
	}
}

static int squashfs_image_check(void)
{
	struct vfsmount *mnt = image_squashfs_mount();
	struct kstatfs st = {};

	if (!mnt)
		return 0;
	struct super_block *sb = mnt->mnt_sb;
	sb->s_op->statfs(mnt->mnt_root, &st);
	pr_info("squashfs: mounted type 0x%lx root %06o\n", (unsigned long)st.f_type,
		(unsigned int)d_inode(mnt->mnt_root)->i_mode);
	pr_info("squashfs: %llu blocks of %ld bytes, %llu inodes\n", (unsigned long long)st.f_blocks, st.f_bsize,
		(unsigned long long)st.f_files);
	squashfs_image_links(sb);
	mntput(mnt);
	return 0;
}
late_initcall(squashfs_image_check);
