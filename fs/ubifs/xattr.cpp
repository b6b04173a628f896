/*
 * Extended attributes. So far what deleting a host inode needs: its
 * attributes' inodes leave the inode cache with it.
 */
#include "misc.h"

void ubifs_evict_xattr_inode(struct ubifs_info *c, unsigned long xattr_inum)
{
	/* Without a mounted super block nothing can be cached. */
	if (!c->vfs_sb)
		return;
	struct inode *inode = ilookup(c->vfs_sb, xattr_inum);
	if (inode) {
		clear_nlink(inode);
		iput(inode);
	}
}
