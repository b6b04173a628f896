// Access-control lists of new inodes. The medium stores no ACL records
// yet, so a new inode's mode is the requested one less the creator's
// umask, and nothing is written after its first node.
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>

#include "vfs.h"

int jffs2_init_acl_pre(struct inode *dir_i, struct inode *inode, umode_t *i_mode)
{
	(void)dir_i;
	(void)inode;
	// With ACLs enabled on the super block the VFS leaves the umask to the file system.
	*i_mode &= (umode_t)~current_umask();
	return 0;
}

int jffs2_init_acl_post(struct inode *inode)
{
	(void)inode;
	return 0;
}

// No ACL record can be stored yet; with none stored a mode change has nothing to carry over.
int jffs2_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	(void)idmap;
	(void)dentry;
	(void)acl;
	(void)type;
	return -EOPNOTSUPP;
}
